#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include "platform/posix/error_map.h"
#include "platform/posix/host_record.h"
#include "platform/posix/socket_layer.h"

namespace platform {

namespace {

// As on Windows, a look-up's result belongs to the thread and lasts until its next look-up.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local posix::HostRecord lastHost;

// "255.255.255.255" and its terminating null, per thread as on Windows.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local std::array<char, 16> dottedText{};

hostent* FailLookup(int code) {
  WSASetLastError(code);
  return nullptr;
}

}  // namespace

int posix::FillHostRecord(HostRecord& record, const addrinfo* list, const char* name) {
  std::size_t count = 0;
  for (const addrinfo* item = list; item != nullptr && count < record.addresses.size();
       item = item->ai_next) {
    if (item->ai_family != AF_INET || item->ai_addrlen < sizeof(::sockaddr_in)) {
      continue;
    }
    ::sockaddr_in inet{};
    std::memcpy(&inet, item->ai_addr, sizeof inet);
    std::array<char, Ipv4AddressLength> address{};
    std::memcpy(address.data(), &inet.sin_addr.s_addr, address.size());
    const auto kept = std::span(record.addresses).first(count);
    if (std::ranges::find(kept, address) == kept.end()) {
      record.addresses[count++] = address;
    }
  }
  if (count == 0) {
    return WSANO_DATA;
  }
  // The name asked for may be the record's own (the h_name of the last result): it is moved,
  // not copied.
  const char* canonical = list->ai_canonname;
  if (canonical == nullptr) {
    canonical = name != nullptr ? name : "";
  }
  const std::size_t length = std::strlen(canonical);
  if (length >= record.name.size()) {
    return WSANO_RECOVERY;
  }
  std::memmove(record.name.data(), canonical, length + 1);
  std::ranges::fill(record.addressList, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    record.addressList[i] = record.addresses[i].data();
  }
  record.aliases = {};
  record.entry.h_name = record.name.data();
  record.entry.h_aliases = record.aliases.data();
  record.entry.h_addrtype = static_cast<std::int16_t>(wsa::AfInet);
  record.entry.h_length = Ipv4AddressLength;
  record.entry.h_addr_list = record.addressList.data();
  return 0;
}

std::uint32_t inet_addr(const char* text) {
  if (text == nullptr) {
    return wsa::InaddrNone;
  }
  return ::inet_addr(text);
}

char* inet_ntoa(in_addr address) {
  std::array<unsigned char, posix::Ipv4AddressLength> bytes{};
  std::memcpy(bytes.data(), &address.s_addr, bytes.size());
  // NOLINTBEGIN(cppcoreguidelines-pro-bounds-pointer-arithmetic): 16 bytes always suffice.
  char* next = dottedText.data();
  char* const end = next + dottedText.size();
  for (const unsigned char byte : bytes) {
    if (next != dottedText.data()) {
      *next++ = '.';
    }
    next = std::to_chars(next, end, byte).ptr;
  }
  *next = '\0';
  // NOLINTEND(cppcoreguidelines-pro-bounds-pointer-arithmetic)
  return dottedText.data();
}

hostent* gethostbyname(const char* name) {
  if (!posix::SocketLayerStarted()) {
    return FailLookup(WSANOTINITIALISED);
  }
  // Windows answers for this machine when no name is given.
  std::array<char, 256> localName{};
  if (name == nullptr || *name == '\0') {
    if (::gethostname(localName.data(), localName.size() - 1) != 0) {
      return FailLookup(posix::WsaErrorFromErrno(errno));
    }
    name = localName.data();
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type, or every address would come back once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  int status = 0;
  int systemError = 0;
  do {
    status = ::getaddrinfo(name, nullptr, &hints, &found);
    systemError = errno;
  } while (status == EAI_SYSTEM && systemError == EINTR);
  if (status != 0) {
    return FailLookup(posix::WsaErrorFromAddrInfo(status, systemError));
  }
  // The name may lie in the thread's last result, so the record is filled only after the
  // look-up has used it.
  const int code = posix::FillHostRecord(lastHost, found, name);
  ::freeaddrinfo(found);
  if (code != 0) {
    return FailLookup(code);
  }
  return &lastHost.entry;
}

}  // namespace platform
