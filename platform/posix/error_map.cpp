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
#define VELLORAN_POSIX_ERRNO_MAP(X)            \
  X(EINTR, wsa::kWSAEINTR)                     \
  X(EBADF, wsa::kWSAEBADF)                     \
  X(EACCES, wsa::kWSAEACCES)                   \
  X(EPERM, wsa::kWSAEACCES)                    \
  X(EFAULT, wsa::kWSAEFAULT)                   \
  X(EINVAL, wsa::kWSAEINVAL)                   \
  X(EMFILE, wsa::kWSAEMFILE)                   \
  X(ENFILE, wsa::kWSAEMFILE)                   \
  X(EAGAIN, wsa::kWSAEWOULDBLOCK)              \
  X(EINPROGRESS, wsa::kWSAEINPROGRESS)         \
  X(EALREADY, wsa::kWSAEALREADY)               \
  X(ENOTSOCK, wsa::kWSAENOTSOCK)               \
  X(EDESTADDRREQ, wsa::kWSAEDESTADDRREQ)       \
  X(EMSGSIZE, wsa::kWSAEMSGSIZE)               \
  X(EPROTOTYPE, wsa::kWSAEPROTOTYPE)           \
  X(ENOPROTOOPT, wsa::kWSAENOPROTOOPT)         \
  X(EPROTONOSUPPORT, wsa::kWSAEPROTONOSUPPORT) \
  X(ESOCKTNOSUPPORT, wsa::kWSAESOCKTNOSUPPORT) \
  X(EOPNOTSUPP, wsa::kWSAEOPNOTSUPP)           \
  X(EPFNOSUPPORT, wsa::kWSAEPFNOSUPPORT)       \
  X(EAFNOSUPPORT, wsa::kWSAEAFNOSUPPORT)       \
  X(EADDRINUSE, wsa::kWSAEADDRINUSE)           \
  X(EADDRNOTAVAIL, wsa::kWSAEADDRNOTAVAIL)     \
  X(ENETDOWN, wsa::kWSAENETDOWN)               \
  X(ENETUNREACH, wsa::kWSAENETUNREACH)         \
  X(ENETRESET, wsa::kWSAENETRESET)             \
  X(ECONNABORTED, wsa::kWSAECONNABORTED)       \
  X(ECONNRESET, wsa::kWSAECONNRESET)           \
  X(ENOBUFS, wsa::kWSAENOBUFS)                 \
  X(ENOMEM, wsa::kWSAENOBUFS)                  \
  X(EISCONN, wsa::kWSAEISCONN)                 \
  X(ENOTCONN, wsa::kWSAENOTCONN)               \
  X(ESHUTDOWN, wsa::kWSAESHUTDOWN)             \
  X(EPIPE, wsa::kWSAESHUTDOWN)                 \
  X(ETOOMANYREFS, wsa::kWSAETOOMANYREFS)       \
  X(ETIMEDOUT, wsa::kWSAETIMEDOUT)             \
  X(ECONNREFUSED, wsa::kWSAECONNREFUSED)       \
  X(ELOOP, wsa::kWSAELOOP)                     \
  X(ENAMETOOLONG, wsa::kWSAENAMETOOLONG)       \
  X(EHOSTDOWN, wsa::kWSAEHOSTDOWN)             \
  X(EHOSTUNREACH, wsa::kWSAEHOSTUNREACH)

// Linux gives these pairs one number each, so listing one of a pair covers both.
static_assert(EWOULDBLOCK == EAGAIN && ENOTSUP == EOPNOTSUPP);

#define VELLORAN_POSIX_ERRNO_ROW(errnoName, wsaCode) ErrnoMapping{errnoName, wsaCode},
constexpr std::array kErrnoTable = {VELLORAN_POSIX_ERRNO_MAP(VELLORAN_POSIX_ERRNO_ROW)};
#undef VELLORAN_POSIX_ERRNO_ROW
#undef VELLORAN_POSIX_ERRNO_MAP
// NOLINTEND(cppcoreguidelines-macro-usage)

}  // namespace

std::span<const ErrnoMapping> ErrnoMappings() { return kErrnoTable; }

int WsaErrorFromErrno(int errnoValue) {
  for (const ErrnoMapping& row : kErrnoTable) {
    if (row.errnoValue == errnoValue) {
      return row.wsaCode;
    }
  }
  return wsa::kWSASYSCALLFAILURE;
}

int ErrnoFromWsaError(int wsaCode) {
  for (const ErrnoMapping& row : kErrnoTable) {
    if (row.wsaCode == wsaCode) {
      return row.errnoValue;
    }
  }
  return 0;
}

int WsaErrorFromAddrInfo(int status, int errnoValue) {
  switch (status) {
    case EAI_NONAME:
      return wsa::kWSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return wsa::kWSATRY_AGAIN;
    case EAI_FAIL:
      return wsa::kWSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return wsa::kWSANO_DATA;
    case EAI_MEMORY:
      return wsa::kWSA_NOT_ENOUGH_MEMORY;
    case EAI_SYSTEM:
      return WsaErrorFromErrno(errnoValue);
    default:
      return wsa::kWSASYSCALLFAILURE;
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
