#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace platform {

// The raw socket is the one thing the program needs privilege for; once it is open, every
// capability goes, so that resolving names and reading what the network sends run without.
// Lowering one's own sets cannot be refused, so there is no failure to report.
void DropPrivileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
  ::syscall(SYS_capset, &header, none.data());
}

}  // namespace platform
