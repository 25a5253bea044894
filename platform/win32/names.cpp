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

constexpr std::int16_t Ipv4AddressLength = 4;
// Windows' own record holds no more addresses than this, and no longer a name.
constexpr std::size_t MaxAddresses = 35;
constexpr std::size_t MaxNameLength = 255;

// A copy of the system's answer in our layout. Fixed arrays, so that nothing is allocated and
// the per-thread copy needs no destructor.
struct HostRecord {
  std::array<char, MaxNameLength + 1> name;
  std::array<std::array<char, Ipv4AddressLength>, MaxAddresses> addresses;
  std::array<char*, MaxAddresses + 1> addressList;  // into addresses, then a null
  std::array<char*, 1> aliases;                     // none: only the null that ends the list
  hostent entry;
};

// As the system's own, the answer belongs to the thread and lasts until its next look-up.
thread_local HostRecord lastHost;

}  // namespace

std::uint32_t inet_addr(const char* text) {
  if (text == nullptr) {
    return wsa::InaddrNone;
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
  if (found->h_addrtype != wsa::AfInet || found->h_length != Ipv4AddressLength) {
    WSASetLastError(WSANO_DATA);
    return nullptr;
  }
  HostRecord& record = lastHost;
  std::size_t count = 0;
  while (count < MaxAddresses && found->h_addr_list[count] != nullptr) {
    std::memcpy(record.addresses[count].data(), found->h_addr_list[count], Ipv4AddressLength);
    record.addressList[count] = record.addresses[count].data();
    ++count;
  }
  if (count == 0) {
    WSASetLastError(WSANO_DATA);
    return nullptr;
  }
  record.addressList[count] = nullptr;

  record.name.fill('\0');
  if (found->h_name != nullptr) {
    const std::size_t length = std::min(std::strlen(found->h_name), MaxNameLength);
    std::memcpy(record.name.data(), found->h_name, length);
  }
  record.aliases[0] = nullptr;
  record.entry.h_name = record.name.data();
  record.entry.h_aliases = record.aliases.data();
  record.entry.h_addrtype = static_cast<std::int16_t>(wsa::AfInet);
  record.entry.h_length = Ipv4AddressLength;
  record.entry.h_addr_list = record.addressList.data();
  return &record.entry;
}

}  // namespace platform
