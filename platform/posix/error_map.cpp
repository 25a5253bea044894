#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <netdb.h>

#include <array>
#include <cerrno>

#include "platform/posix/error_map.h"

namespace platform::posix {

namespace {

// errno -> socket layer number. Where several errno values share a number, the one listed
// first is what the reverse look-up gives.
// NOLINTBEGIN(cppcoreguidelines-macro-usage): one list, expanded once into the table.
#define VELLORAN_POSIX_ERRNO_MAP(X)      \
  X(EINTR, WSAEINTR)                     \
  X(EBADF, WSAEBADF)                     \
  X(EACCES, WSAEACCES)                   \
  X(EPERM, WSAEACCES)                    \
  X(EFAULT, WSAEFAULT)                   \
  X(EINVAL, WSAEINVAL)                   \
  X(EMFILE, WSAEMFILE)                   \
  X(ENFILE, WSAEMFILE)                   \
  X(EAGAIN, WSAEWOULDBLOCK)              \
  X(EINPROGRESS, WSAEINPROGRESS)         \
  X(EALREADY, WSAEALREADY)               \
  X(ENOTSOCK, WSAENOTSOCK)               \
  X(EDESTADDRREQ, WSAEDESTADDRREQ)       \
  X(EMSGSIZE, WSAEMSGSIZE)               \
  X(EPROTOTYPE, WSAEPROTOTYPE)           \
  X(ENOPROTOOPT, WSAENOPROTOOPT)         \
  X(EPROTONOSUPPORT, WSAEPROTONOSUPPORT) \
  X(ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT) \
  X(EOPNOTSUPP, WSAEOPNOTSUPP)           \
  X(EPFNOSUPPORT, WSAEPFNOSUPPORT)       \
  X(EAFNOSUPPORT, WSAEAFNOSUPPORT)       \
  X(EADDRINUSE, WSAEADDRINUSE)           \
  X(EADDRNOTAVAIL, WSAEADDRNOTAVAIL)     \
  X(ENETDOWN, WSAENETDOWN)               \
  X(ENETUNREACH, WSAENETUNREACH)         \
  X(ENETRESET, WSAENETRESET)             \
  X(ECONNABORTED, WSAECONNABORTED)       \
  X(ECONNRESET, WSAECONNRESET)           \
  X(ENOBUFS, WSAENOBUFS)                 \
  X(ENOMEM, WSAENOBUFS)                  \
  X(EISCONN, WSAEISCONN)                 \
  X(ENOTCONN, WSAENOTCONN)               \
  X(ESHUTDOWN, WSAESHUTDOWN)             \
  X(EPIPE, WSAESHUTDOWN)                 \
  X(ETOOMANYREFS, WSAETOOMANYREFS)       \
  X(ETIMEDOUT, WSAETIMEDOUT)             \
  X(ECONNREFUSED, WSAECONNREFUSED)       \
  X(ELOOP, WSAELOOP)                     \
  X(ENAMETOOLONG, WSAENAMETOOLONG)       \
  X(EHOSTDOWN, WSAEHOSTDOWN)             \
  X(EHOSTUNREACH, WSAEHOSTUNREACH)

// Linux gives these pairs one number each, so listing one of a pair covers both.
static_assert(EWOULDBLOCK == EAGAIN && ENOTSUP == EOPNOTSUPP);

#define VELLORAN_POSIX_ERRNO_ROW(errnoName, wsaCode) ErrnoMapping{errnoName, wsaCode},
constexpr std::array ErrnoTable = {VELLORAN_POSIX_ERRNO_MAP(VELLORAN_POSIX_ERRNO_ROW)};
#undef VELLORAN_POSIX_ERRNO_ROW
#undef VELLORAN_POSIX_ERRNO_MAP
// NOLINTEND(cppcoreguidelines-macro-usage)

}  // namespace

std::span<const ErrnoMapping> ErrnoMappings() { return ErrnoTable; }

int WsaErrorFromErrno(int errnoValue) {
  for (const ErrnoMapping& row : ErrnoTable) {
    if (row.errnoValue == errnoValue) {
      return row.wsaCode;
    }
  }
  return WSASYSCALLFAILURE;
}

int ErrnoFromWsaError(int wsaCode) {
  for (const ErrnoMapping& row : ErrnoTable) {
    if (row.wsaCode == wsaCode) {
      return row.errnoValue;
    }
  }
  return 0;
}

int WsaErrorFromAddrInfo(int status, int errnoValue) {
  switch (status) {
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSANO_DATA;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_SYSTEM:
      return WsaErrorFromErrno(errnoValue);
    default:
      return WSASYSCALLFAILURE;
  }
}

}  // namespace platform::posix

namespace platform {

namespace {

// Per thread, as on Windows; a successful call leaves it as it was.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local int lastError = 0;

}  // namespace

int WSAGetLastError() { return lastError; }

void WSASetLastError(int code) { lastError = code; }

}  // namespace platform
