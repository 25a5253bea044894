// Name lookups of the Linux layer. They run where the hosts file knows only localhost and the
// resolver is one that answers nothing (tests/harness/userns.py --resolver), so no query
// reaches a real name server.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/posix_layer_test.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

class NameLookup : public Sockets {};

std::vector<std::array<unsigned char, 4>> Addresses(const platform::hostent& entry) {
  std::vector<std::array<unsigned char, 4>> addresses;
  for (char** item = entry.h_addr_list; *item != nullptr; ++item) {
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), *item, bytes.size());
    addresses.push_back(bytes);
  }
  return addresses;
}

constexpr std::array<unsigned char, 4> LoopbackBytes = {127, 0, 0, 1};

TEST_F(NameLookup, LocalhostIsTheLoopbackAddress) {
  const platform::hostent* entry = platform::gethostbyname("localhost");
  ASSERT_NE(entry, nullptr) << WSAGetLastError();
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  ASSERT_NE(entry->h_name, nullptr);
  EXPECT_STRNE(entry->h_name, "");
  ASSERT_NE(entry->h_aliases, nullptr);
  EXPECT_EQ(entry->h_aliases[0], nullptr);
  const auto addresses = Addresses(*entry);
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses[0], LoopbackBytes);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (std::size_t j = i + 1; j < addresses.size(); ++j) {
      EXPECT_NE(addresses[i], addresses[j]) << "listed twice";
    }
  }
}

TEST_F(NameLookup, DottedLiteralIsItsOwnAnswer) {
  const platform::hostent* entry = platform::gethostbyname("127.0.0.1");
  ASSERT_NE(entry, nullptr) << WSAGetLastError();
  EXPECT_STREQ(entry->h_name, "127.0.0.1");
  const auto addresses = Addresses(*entry);
  ASSERT_EQ(addresses.size(), 1U);
  EXPECT_EQ(addresses[0], LoopbackBytes);
}

TEST_F(NameLookup, ResultLastsUntilTheSameThreadLooksUpAgain) {
  const platform::hostent* mine = platform::gethostbyname("localhost");
  ASSERT_NE(mine, nullptr);
  const std::string name = mine->h_name;
  bool theirsFound = false;
  std::thread other([&] { theirsFound = platform::gethostbyname("127.0.0.1") != nullptr; });
  other.join();
  EXPECT_TRUE(theirsFound);
  EXPECT_EQ(mine->h_name, name);
  EXPECT_EQ(Addresses(*mine).at(0), LoopbackBytes);
}

TEST_F(NameLookup, ReservedInvalidNameIsNotFound) {
  WSASetLastError(0);
  EXPECT_EQ(platform::gethostbyname("velloran-no-such-host.invalid"), nullptr);
  // Without a reachable name server the resolver can only say "try again".
  const int error = WSAGetLastError();
  EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN) << error;
}

TEST_F(NameLookup, SuccessLeavesTheLastErrorAsItWas) {
  WSASetLastError(WSAEMSGSIZE);
  EXPECT_NE(platform::gethostbyname("localhost"), nullptr);
  EXPECT_NE(platform::gethostbyname("127.0.0.1"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
}

}  // namespace
}  // namespace platform_test
