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
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/error_map.h"
#include "platform/posix/socket_layer.h"

namespace platform {

namespace {

constexpr std::int16_t Ipv4AddressLength = 4;
using Ipv4Address = std::array<char, Ipv4AddressLength>;

// What gethostbyname hands out. The entry points into the other members, so the record is
// only ever moved through its owning pointer.
struct HostRecord {
  std::string name;
  std::vector<Ipv4Address> addresses;
  std::vector<char*> addressList;  // into addresses, then a null
  std::array<char*, 1> aliases{};  // none: only the null that ends the list
  hostent entry{};
};

// As on Windows, a look-up's result belongs to the thread and lasts until its next look-up.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local std::unique_ptr<HostRecord> lastHost;

// "255.255.255.255" and its terminating null, per thread as on Windows.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local std::array<char, 16> dottedText{};

struct AddrInfoRelease {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

hostent* FailLookup(int code) {
  WSASetLastError(code);
  return nullptr;
}

}  // namespace

std::uint32_t inet_addr(const char* text) {
  if (text == nullptr) {
    return wsa::InaddrNone;
  }
  return ::inet_addr(text);
}

char* inet_ntoa(in_addr address) {
  std::array<unsigned char, Ipv4AddressLength> bytes{};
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
  lastHost.reset();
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
  const std::unique_ptr<addrinfo, AddrInfoRelease> list(found);

  try {
    auto record = std::make_unique<HostRecord>();
    record->name = found->ai_canonname != nullptr ? found->ai_canonname : name;
    for (const addrinfo* item = found; item != nullptr; item = item->ai_next) {
      if (item->ai_family != AF_INET || item->ai_addrlen < sizeof(::sockaddr_in)) {
        continue;
      }
      ::sockaddr_in inet{};
      std::memcpy(&inet, item->ai_addr, sizeof inet);
      Ipv4Address address{};
      std::memcpy(address.data(), &inet.sin_addr.s_addr, address.size());
      if (std::find(record->addresses.begin(), record->addresses.end(), address) ==
          record->addresses.end()) {
        record->addresses.push_back(address);
      }
    }
    if (record->addresses.empty()) {
      return FailLookup(WSANO_DATA);
    }
    for (Ipv4Address& address : record->addresses) {
      record->addressList.push_back(address.data());
    }
    record->addressList.push_back(nullptr);

    record->entry.h_name = record->name.data();
    record->entry.h_aliases = record->aliases.data();
    record->entry.h_addrtype = static_cast<std::int16_t>(wsa::AfInet);
    record->entry.h_length = Ipv4AddressLength;
    record->entry.h_addr_list = record->addressList.data();
    lastHost = std::move(record);
  } catch (const std::bad_alloc&) {
    return FailLookup(WSA_NOT_ENOUGH_MEMORY);
  }
  return &lastHost->entry;
}

}  // namespace platform
