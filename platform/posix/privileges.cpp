#include "platform/posix/privileges.h"

#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace platform {

namespace posix {

void RaiseRawSocketCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) {
    return;
  }
  __user_cap_data_struct& word = sets.at(CAP_TO_INDEX(CAP_NET_RAW));
  const unsigned mask = CAP_TO_MASK(CAP_NET_RAW);
  if ((word.permitted & mask) == 0 || (word.effective & mask) != 0) {
    return;
  }
  word.effective |= mask;
  // Raising a permitted capability into the effective set is always allowed; should it fail
  // all the same, opening the socket reports the refusal.
  ::syscall(SYS_capset, &header, sets.data());
}

}  // namespace posix

// The raw socket is the one thing the program needs privilege for; once it is open, every
// capability goes, so that resolving names and reading what the network sends run without.
// Lowering one's own sets cannot be refused, so there is no failure to report.
void DropPrivileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
  ::syscall(SYS_capset, &header, none.data());
}

}  // namespace platform
