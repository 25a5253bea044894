// What gethostbyname hands out, kept in a record of fixed size: the layer needs no heap and
// nothing of the C++ library for it. Its entry points into its other members, so a record is
// filled where it stays.
#ifndef VELLORAN_PLATFORM_POSIX_HOST_RECORD_H
#define VELLORAN_PLATFORM_POSIX_HOST_RECORD_H

#include <array>
#include <cstddef>

#include "platform/platform.h"

struct addrinfo;

namespace platform::posix {

// The C library's bound for a host name it gives back (NI_MAXHOST), its null included; a DNS
// name is at most 253 characters.
inline constexpr std::size_t HostNameCapacity = 1025;
// A DNS answer that fits the 512 bytes of a plain UDP reply holds 30 IPv4 addresses at most;
// beyond 32 the rest of a longer list (a hosts file, a larger answer) is left out, as callers
// take the first.
inline constexpr std::size_t HostAddressCapacity = 32;
inline constexpr int Ipv4AddressLength = 4;

struct HostRecord {
  std::array<char, HostNameCapacity> name{};
  std::array<std::array<char, Ipv4AddressLength>, HostAddressCapacity> addresses{};
  std::array<char*, HostAddressCapacity + 1> addressList{};  // into addresses, then a null
  std::array<char*, 1> aliases{};                            // none: only the null that ends it
  hostent entry{};
};

// Fills record with the distinct IPv4 addresses of list, in its order, under list's canonical
// name, or under name where the list carries none. 0, or the socket layer's code for a list
// without an IPv4 address (WSANO_DATA) or a name longer than the record holds (WSANO_RECOVERY).
int FillHostRecord(HostRecord& record, const addrinfo* list, const char* name);

}  // namespace platform::posix

#endif  // VELLORAN_PLATFORM_POSIX_HOST_RECORD_H
