#include "platform/platform.h"
#include "platform/posix/privileges.h"
// System headers only after it: they define several of its names as macros. None of them
// is a socket header.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/posix_test_support.h"

namespace {

using Sets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

constexpr unsigned NetRawBit = CAP_TO_MASK(CAP_NET_RAW);
// CAP_NET_RAW is number 13 and a word holds 32 capabilities, so it sits in word 13 / 32 = 0 under
// the mask 1 << 13 = 0x2000.
constexpr unsigned NetRawWord = CAP_TO_INDEX(CAP_NET_RAW);

Sets ReadSets() {
  // Pid 0 means the calling thread. Version 3 spreads each set over two 32-bit words, so the
  // kernel fills both elements of the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  Sets sets{};
  ::syscall(SYS_capget, &header, sets.data());
  return sets;
}

bool WriteSets(Sets sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, sets.data()) == 0;
}

bool SameSets(const Sets& a, const Sets& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.at(i).effective != b.at(i).effective || a.at(i).permitted != b.at(i).permitted ||
        a.at(i).inheritable != b.at(i).inheritable) {
      return false;
    }
  }
  return true;
}

// "permitted effective" for CAP_NET_RAW, each "yes" or "no".
std::string NetRaw(const Sets& sets) {
  const __user_cap_data_struct& word = sets.at(NetRawWord);
  return std::string((word.permitted & NetRawBit) != 0 ? "yes" : "no") + " " +
         ((word.effective & NetRawBit) != 0 ? "yes" : "no");
}

// Whether the layer opens a raw ICMP socket, and the error it reports when it does not.
std::string OpenRawSocket() {
  platform::WSADATA data{};
  if (platform::WSAStartup(0x0202, &data) != 0) {
    return "no start";
  }
  const platform::SOCKET s =
      platform::socket(platform::AF_INET, platform::SOCK_RAW, platform::IPPROTO_ICMP);
  // The error is read before WSACleanup can touch it; a socket that did open is left for that
  // cleanup to close.
  std::string outcome = s == platform::INVALID_SOCKET
                            ? "refused " + std::to_string(platform::WSAGetLastError())
                            : "open";
  platform::WSACleanup();
  return outcome;
}

class RawSocketCapability : public testing::Test {
 protected:
  void SetUp() override {
    // A capability can be made effective only while it is permitted, so without this bit the tests
    // that expect a raise could not pass.
    if ((ReadSets().at(NetRawWord).permitted & NetRawBit) == 0) {
      GTEST_SKIP() << "needs CAP_NET_RAW permitted (run as root)";
    }
  }
};

TEST_F(RawSocketCapability, PermittedOnlyIsRaisedAndOpensTheSocket) {
  EXPECT_EQ(posix_support::InChild([] {
              Sets sets = ReadSets();
              sets.at(NetRawWord).effective &= ~NetRawBit;
              if (!WriteSets(sets)) {
                return std::string("could not lower it");
              }
              const std::string before = NetRaw(ReadSets());
              platform::posix::RaiseRawSocketCapability();
              Sets raised = ReadSets();
              const std::string after = NetRaw(raised);
              // Nothing but CAP_NET_RAW changes.
              raised.at(NetRawWord).effective &= ~NetRawBit;
              // sets still holds the state from before the raise, with the bit off. With the bit
              // cleared in raised too, a remaining difference means another capability changed.
              const bool othersKept = SameSets(raised, sets);
              return before + " / " + after + " / " +
                     (othersKept ? "others kept" : "others changed");
            }),
            "yes no / yes yes / others kept");
}

TEST_F(RawSocketCapability, TheLayerRaisesItForARawSocket) {
  EXPECT_EQ(posix_support::InChild([] {
              Sets sets = ReadSets();
              sets.at(NetRawWord).effective &= ~NetRawBit;
              if (!WriteSets(sets)) {
                return std::string("could not lower it");
              }
              // No explicit raise comes first, so an open socket means the layer's own calls did
              // it.
              const std::string opened = OpenRawSocket();
              return opened + " / " + NetRaw(ReadSets());
            }),
            "open / yes yes");
}

TEST_F(RawSocketCapability, NotPermittedStaysOffAndTheSocketIsRefused) {
  EXPECT_EQ(posix_support::InChild([] {
              Sets sets = ReadSets();
              sets.at(NetRawWord).effective &= ~NetRawBit;
              // Both bits go in the same capset call: the kernel refuses an effective capability
              // that is not permitted.
              sets.at(NetRawWord).permitted &= ~NetRawBit;
              if (!WriteSets(sets)) {
                return std::string("could not drop it");
              }
              platform::posix::RaiseRawSocketCapability();
              const std::string after = NetRaw(ReadSets());
              return after + " / " + OpenRawSocket();
            }),
            "no no / refused 10013");
}

TEST_F(RawSocketCapability, DroppingLeavesNothingToRaise) {
  EXPECT_EQ(posix_support::InChild([] {
              platform::DropPrivileges();
              platform::posix::RaiseRawSocketCapability();
              return NetRaw(ReadSets()) + " / " + OpenRawSocket();
            }),
            "no no / refused 10013");
}

// ---- Giving up privilege ---------------------------------------------------------------

constexpr unsigned Nobody = 65534;

// Whether id lies in one of the ranges of a user namespace's map file (/proc/self/uid_map).
bool Mapped(const char* mapFile, unsigned id) {
  std::ifstream map(mapFile);
  unsigned inside = 0;
  unsigned outside = 0;
  unsigned count = 0;
  while (map >> inside >> outside >> count) {
    if (id >= inside && id - inside < count) {
      return true;
    }
  }
  return false;
}

// The lines of a /proc/PID/status that say what the process may do: its users, groups,
// supplementary groups, capabilities and no_new_privs, as "Name: values" joined by " / ".
const std::vector<std::string> AllRights = {"Uid",    "Gid",    "Groups",
                                            "CapPrm", "CapEff", "NoNewPrivs"};

std::string Rights(std::istream& status, const std::vector<std::string>& wanted = AllRights) {
  std::string rights;
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    for (const std::string& name : wanted) {
      if (line.compare(0, colon, name) == 0) {
        std::istringstream values(line.substr(colon + 1));
        std::string joined;
        for (std::string value; values >> value;) {
          joined += (joined.empty() ? "" : " ") + value;
        }
        rights += (rights.empty() ? "" : " / ") + name + ":";
        rights += (joined.empty() ? "" : " ") + joined;
      }
    }
  }
  return rights;
}

std::string OwnRights() {
  std::ifstream status("/proc/self/status");
  return Rights(status);
}

// What a program this process executes starts with: its own /proc/self/status, read by cat.
std::string ExecutedRights() {
  std::FILE* cat = ::popen("exec cat /proc/self/status", "r");
  if (cat == nullptr) {
    return "no cat";
  }
  std::string text;
  std::array<char, 512> chunk{};
  for (std::size_t n = 0; (n = std::fread(chunk.data(), 1, chunk.size(), cat)) > 0;) {
    text.append(chunk.data(), n);
  }
  ::pclose(cat);
  std::istringstream status(text);
  return Rights(status);
}

// "written", or "refused" with the error, for opening path to write.
std::string Write(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // NOLINT(*-vararg)
  if (fd < 0) {
    return "refused " + std::to_string(errno);
  }
  ::close(fd);
  return "written";
}

// A file that root owns and only root may write (0644), in a folder everyone may enter.
class RootsFile : public testing::Test {
 protected:
  void SetUp() override {
    std::array<char, 32> folder{"/tmp/velloran-rights.XXXXXX"};
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder.data();
    path_ = folder_ + "/roots";
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    std::ofstream(path_) << "root's\n";
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  std::string folder_;
  std::string path_;
};

// What giving up privilege leaves: the result, the process's own rights, whether root's file
// can still be written, and what an executed program starts with.
std::string AfterTheDrop(const std::string& rootsFile) {
  const bool dropped = platform::DropPrivileges();
  return std::string(dropped ? "dropped" : "refused") + "\n" + OwnRights() + "\n" +
         "root's file: " + Write(rootsFile) + "\n" + "executed: " + ExecutedRights();
}

// Root of the machine, or of a user namespace where user and group 65534 exist: the user id
// goes with the capabilities, so root's own files are closed to it, and nothing it executes
// gets back what it gave up. A user holding the raw-socket capability (the installed file's
// road) keeps its user and gives up the capability.
TEST_F(RootsFile, DroppingLeavesNoUserIdCapabilityOrWayBack) {
  if (::geteuid() != 0 || !Mapped("/proc/self/uid_map", Nobody) ||
      !Mapped("/proc/self/gid_map", Nobody)) {
    GTEST_SKIP() << "needs root where user and group 65534 exist (tests/e2e/test_layer.py)";
  }
  const std::string nobody =
      "Uid: 65534 65534 65534 65534 / Gid: 65534 65534 65534 65534 / "
      "Groups: / CapPrm: 0000000000000000 / CapEff: 0000000000000000";
  struct Case {
    const char* name;
    // Makes the child what the case starts from; an empty string when it could.
    std::string (*become)();
    std::string want;
  };
  const Case cases[] = {
      {"root", [] { return std::string(); },
       "dropped\n" + nobody + " / NoNewPrivs: 1\nroot's file: refused 13\nexecuted: " + nobody +
           " / NoNewPrivs: 1"},
      {"user 65534 with the raw-socket capability permitted",
       [] {
         // Keeping capabilities across the change of user, then all but the one.
         if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
             ::setresgid(Nobody, Nobody, Nobody) != 0 || ::setresuid(Nobody, Nobody, Nobody) != 0) {
           return std::string("could not become user 65534");
         }
         Sets sets{};
         sets.at(NetRawWord).permitted = NetRawBit;
         return WriteSets(sets) ? std::string() : std::string("could not keep CAP_NET_RAW");
       },
       "dropped\n" + nobody + " / NoNewPrivs: 1\nroot's file: refused 13\nexecuted: " + nobody +
           " / NoNewPrivs: 1"},
  };
  // Before anything is dropped, root may write its file: that is what the drop must end.
  EXPECT_EQ(Write(path_), "written");
  for (const Case& c : cases) {
    EXPECT_EQ(posix_support::InChild([&] {
                const std::string became = c.become();
                return became.empty() ? AfterTheDrop(path_) : became;
              }),
              c.want)
        << c.name;
  }
}

// Root of a user namespace that maps no other user, as `unshare --map-root-user` makes: there
// is no user 65534 to become. The drop says so, and gives up what it can all the same.
TEST(DropPrivileges, RootWithNoUserToBecomeIsRefusedAndStillLosesItsCapabilities) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root (of a user namespace at least)";
  }
  const std::string report = posix_support::InChild([] {
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER) != 0) {
      return "no user namespace: " + std::to_string(errno);
    }
    // Only our own user and group, the one thing a user namespace may map without privilege.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::geteuid() != 0) {
      return std::string("not root of the new user namespace");
    }
    const bool dropped = platform::DropPrivileges();
    // Not the supplementary groups: setgroups is denied here, so they stay what they were.
    std::ifstream status("/proc/self/status");
    return std::string(dropped ? "dropped" : "refused") + "\n" +
           Rights(status, {"Uid", "Gid", "CapPrm", "CapEff", "NoNewPrivs"});
  });
  if (report == "no user namespace: " + std::to_string(EINVAL)) {
    // A process with threads of its own may not make one: QEMU's user-mode emulation runs
    // the program in such a process.
    GTEST_SKIP() << "this process may not make a user namespace (EINVAL): emulated?";
  }
  EXPECT_EQ(report,
            "refused\nUid: 0 0 0 0 / Gid: 0 0 0 0 / CapPrm: 0000000000000000 / "
            "CapEff: 0000000000000000 / NoNewPrivs: 1");
}

}  // namespace
