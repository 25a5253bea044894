#include "platform/platform.h"
// System headers only after it: they define several of its names as macros (s_addr among
// them, so addresses are copied as bytes rather than named by field).
#include <winsock2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/win32/kept_error.h"

namespace platform {

namespace {

constexpr std::int16_t kIpv4AddressLength = 4;
// Windows' own record holds no more addresses than this, and no longer a name.
constexpr std::size_t kMaxAddresses = 35;
constexpr std::size_t kMaxNameLength = 255;

// A copy of the system's answer in our layout. Fixed arrays, so that nothing is allocated and
// the per-thread copy needs no destructor.
struct HostRecord {
  std::array<char, kMaxNameLength + 1> name;
  std::array<std::array<char, kIpv4AddressLength>, kMaxAddresses> addresses;
  std::array<char*, kMaxAddresses + 1> addressList;  // into addresses, then a null
  std::array<char*, 1> aliases;                      // none: only the null that ends the list
  hostent entry;
};

// As the system's own, the answer belongs to the thread and lasts until its next look-up.
thread_local HostRecord lastHost;

}  // namespace

std::uint32_t inet_addr(const char* text) {
  if (text == nullptr) {
    return wsa::kInaddrNone;
  }
  return static_cast<std::uint32_t>(::inet_addr(text));
}

char* inet_ntoa(in_addr address) {
  ::in_addr system{};
  std::memcpy(&system, &address, sizeof system);
  return ::inet_ntoa(system);
}

hostent* gethostbyname(const char* name) {
  const win32::KeptError kept;
  const ::hostent* found = kept.Unless<const ::hostent*>(nullptr, ::gethostbyname(name));
  if (found == nullptr) {
    return nullptr;
  }
  if (found->h_addrtype != wsa::kAfInet || found->h_length != kIpv4AddressLength) {
    WSASetLastError(wsa::kWSANO_DATA);
    return nullptr;
  }
  HostRecord& record = lastHost;
  std::size_t count = 0;
  while (count < kMaxAddresses && found->h_addr_list[count] != nullptr) {
    std::memcpy(record.addresses[count].data(), found->h_addr_list[count], kIpv4AddressLength);
    record.addressList[count] = record.addresses[count].data();
    ++count;
  }
  if (count == 0) {
    WSASetLastError(wsa::kWSANO_DATA);
    return nullptr;
  }
  record.addressList[count] = nullptr;

  record.name.fill('\0');
  if (found->h_name != nullptr) {
    const std::size_t length = std::min(std::strlen(found->h_name), kMaxNameLength);
    std::memcpy(record.name.data(), found->h_name, length);
  }
  record.aliases[0] = nullptr;
  record.entry.h_name = record.name.data();
  record.entry.h_aliases = record.aliases.data();
  record.entry.h_addrtype = static_cast<std::int16_t>(wsa::kAfInet);
  record.entry.h_length = kIpv4AddressLength;
  record.entry.h_addr_list = record.addressList.data();
  return &record.entry;
}

}  // namespace platform
