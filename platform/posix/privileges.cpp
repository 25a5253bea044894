#include "platform/posix/privileges.h"

#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace platform {

namespace posix {

void RaiseRawSocketCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) {
    return;
  }
  // Its word chosen when compiling: at() would reach into the C++ library for its error.
  __user_cap_data_struct& word = std::get<CAP_TO_INDEX(CAP_NET_RAW)>(sets);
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

namespace {

// User and group "nobody" / "nogroup" by number, as every Linux system has them: a lookup by
// name would read the user database as root, the very thing the switch is meant to prevent.
constexpr uid_t NobodyUser = 65534;
constexpr gid_t NobodyGroup = 65534;

bool AnyIsRoot() {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  if (::getresuid(&real, &effective, &saved) != 0) {
    return true;
  }
  return real == 0 || effective == 0 || saved == 0;
}

bool IsNobody() {
  std::array<uid_t, 3> users{};
  std::array<gid_t, 3> groups{};
  if (::getresuid(users.data(), &users[1], &users[2]) != 0 ||
      ::getresgid(groups.data(), &groups[1], &groups[2]) != 0 || ::getgroups(0, nullptr) != 0) {
    return false;
  }
  return std::ranges::all_of(users, [](uid_t id) { return id == NobodyUser; }) &&
         std::ranges::all_of(groups, [](gid_t id) { return id == NobodyGroup; });
}

// Root's user id is privilege by itself, capabilities or not: it owns the system's files, and
// a program it executes gets every capability back. So root becomes nobody, groups first,
// since changing them needs the capabilities that giving up the user id takes away.
bool LeaveRoot() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(NobodyGroup, NobodyGroup, NobodyGroup) == 0 &&
         ::setresuid(NobodyUser, NobodyUser, NobodyUser) == 0 && IsNobody();
}

bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
  return ::syscall(SYS_capset, &header, none.data()) == 0;
}

}  // namespace

// The raw socket is the one thing the program needs privilege for; once it is open, the
// privilege goes, so that resolving names and reading what the network sends run without.
// No new privilege can come back either: not through a setuid file or a file capability that
// something executed would carry.
bool DropPrivileges() {
  const bool leftRoot = !AnyIsRoot() || LeaveRoot();
  // Whatever came of the switch, the capabilities go, so that a caller that does not stop at
  // a failure at least goes on without them.
  const bool dropped = DropCapabilities();
  const bool noNew = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  return leftRoot && dropped && noNew;
}

}  // namespace platform
