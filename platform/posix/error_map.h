// The one place where the system's error numbers become the socket layer's. Every call site
// translates right where the system call failed, so that WSAGetLastError never sees an errno.
#ifndef VELLORAN_PLATFORM_POSIX_ERROR_MAP_H
#define VELLORAN_PLATFORM_POSIX_ERROR_MAP_H

#include <span>

namespace platform::posix {

struct ErrnoMapping {
  int errnoValue;
  int wsaCode;
};

// Every row of the table, in the order the reverse look-up searches it.
std::span<const ErrnoMapping> ErrnoMappings();

// The socket layer's number for an errno; WSASYSCALLFAILURE for one the table lacks.
int WsaErrorFromErrno(int errnoValue);

// The first errno listed for a socket layer number, or 0 when none maps to it.
int ErrnoFromWsaError(int wsaCode);

// The socket layer's number for a getaddrinfo status; errnoValue is read for EAI_SYSTEM only.
int WsaErrorFromAddrInfo(int status, int errnoValue);

}  // namespace platform::posix

#endif  // VELLORAN_PLATFORM_POSIX_ERROR_MAP_H
