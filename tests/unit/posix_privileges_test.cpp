/*
 * Checks when the layer turns CAP_NET_RAW on, using direct capget and capset calls to prepare and
 * read the thread's capability sets. The test bodies run through InChild, in a forked process,
 * because a permitted capability once dropped cannot be taken back and would be missing from the
 * tests that follow. The child lowers or drops the bit, calls the layer and returns what it saw as
 * one string, which the parent compares.
 */
#include "platform/platform.h"
#include "platform/posix/privileges.h"
// System headers only after it: they define several of its names as macros. None of them
// is a socket header.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string>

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

}  // namespace
