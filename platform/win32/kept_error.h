// Windows' socket calls may clear the thread's last-error code when they succeed (Wine's
// socket, setsockopt, sendto, recvfrom and gethostbyname set it to 0; its WSACleanup leaves a
// code of its own). The program reads the code after a failure, but also where a wait ended
// on a message it ignores with no call failing, and there it must still be the last failure's,
// as on Linux. So each call of this layer that succeeds leaves the code as it found it.
#ifndef VELLORAN_PLATFORM_WIN32_KEPT_ERROR_H
#define VELLORAN_PLATFORM_WIN32_KEPT_ERROR_H

#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <winsock2.h>

namespace platform::win32 {

class KeptError {
 public:
  KeptError() : saved_(::WSAGetLastError()) {}

  // result as it is; when it is not failure, the code saved at construction is put back.
  template <typename Result>
  Result Unless(Result failure, Result result) const {
    if (result != failure) {
      ::WSASetLastError(saved_);
    }
    return result;
  }

 private:
  int saved_;
};

}  // namespace platform::win32

#endif  // VELLORAN_PLATFORM_WIN32_KEPT_ERROR_H
