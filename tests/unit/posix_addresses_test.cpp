// Dotted address text, both ways; no name is looked up.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "tests/unit/posix_test_support.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

std::string Dotted(std::uint32_t hostOrder) {
  const platform::in_addr address{posix_support::NetworkOrder32(hostOrder)};
  return platform::inet_ntoa(address);
}

TEST(Addresses, DottedTextRoundTrips) {
  struct Case {
    const char* text;
    std::uint32_t hostOrder;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001},   {"0.0.0.0", 0x00000000},         {"192.168.1.254", 0xc0a801fe},
      {"10.20.30.40", 0x0a141e28}, {"255.255.255.255", 0xffffffff},
  };
  for (const Case& c : cases) {
    const std::uint32_t address = platform::inet_addr(c.text);
    EXPECT_EQ(address, posix_support::NetworkOrder32(c.hostOrder)) << c.text;
    EXPECT_STREQ(platform::inet_ntoa(platform::in_addr{address}), c.text);
  }
}

TEST(Addresses, ShortAndBasedFormsAreRead) {
  struct Case {
    const char* text;
    const char* dotted;
  };
  // The last part fills all the bytes left over: 65535 is 0xFFFF, hence 255.255, and 16909060 is
  // 0x01020304. A leading 0x means hexadecimal and a leading 0 octal, so 010 is 8.
  const Case cases[] = {
      {"127.1", "127.0.0.1"},      {"1.2.65535", "1.2.255.255"}, {"16909060", "1.2.3.4"},
      {"0x7f.0.0.1", "127.0.0.1"}, {"010.0.0.1", "8.0.0.1"},
  };
  for (const Case& c : cases) {
    const std::uint32_t address = platform::inet_addr(c.text);
    EXPECT_STREQ(platform::inet_ntoa(platform::in_addr{address}), c.dotted) << c.text;
  }
}

TEST(Addresses, MalformedTextGivesNone) {
  // 256 and 0x100 are each one more than a byte holds.
  const char* const cases[] = {"256.1.1.1", "1.2.3.4.5", "1..2.3",  "0x100.0.0.1",
                               "localhost", "",          "1.2.3.z", nullptr};
  for (const char* text : cases) {
    EXPECT_EQ(platform::inet_addr(text), INADDR_NONE) << (text != nullptr ? text : "(null)");
  }
}

TEST(Addresses, DottedTextBufferBelongsToTheThread) {
  const char* mine =
      platform::inet_ntoa(platform::in_addr{posix_support::NetworkOrder32(0x01020304)});
  std::string theirs;
  std::thread other([&] { theirs = Dotted(0x05060708); });
  // Joined first, so that the other thread's call is over and theirs can be read without a race.
  other.join();
  EXPECT_EQ(theirs, "5.6.7.8");
  EXPECT_STREQ(mine, "1.2.3.4");
}

}  // namespace
}  // namespace platform_test
