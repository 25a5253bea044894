// Behaviour of the Linux layer that the program never calls on: versions other than 2.2 and
// the receive flags. Each suite goes when its function goes.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/posix_layer_test.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

constexpr int kMsgPeek = 0x2;  // Windows' value

TEST(UnusedVersionNegotiation, GrantsVersionsFromOneOneToTwoTwo) {
  struct Case {
    WORD requested;
    int result;
    WORD granted;  // read only on success
  };
  const Case cases[] = {
      {0x0101, 0, 0x0101},
      {0x0201, 0, 0x0201},  // 1.2
      {0x0002, 0, 0x0002},  // 2.0
      {0x0303, 0, 0x0202},
      {0x0003, 0, 0x0202},  // 3.0
      {0x0001, WSAVERNOTSUPPORTED, 0},
      {0x0100, WSAVERNOTSUPPORTED, 0},  // 0.1
      {0x0000, WSAVERNOTSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("requested " + std::to_string(c.requested));
    WSADATA data{};
    EXPECT_EQ(platform::WSAStartup(c.requested, &data), c.result);
    EXPECT_EQ(data.wHighVersion, 0x0202);
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, c.granted);
      EXPECT_EQ(platform::WSACleanup(), 0);
    }
    // Exactly one start counted for a success, none for a refusal.
    EXPECT_EQ(platform::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }
}

class UnusedReceiveFlags : public Sockets {};

TEST_F(UnusedReceiveFlags, PeekLeavesTheDatagramQueued) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(OpenPair(&pair));
  const auto& [receiver, sender, senderPort, to] = pair;
  const std::vector<char> datagram = Pattern(40);
  ASSERT_EQ(platform::sendto(sender, datagram.data(), 40, 0, AsGeneric(to), kAddressLength), 40);

  std::array<char, 64> buffer{};
  EXPECT_EQ(platform::recvfrom(receiver, buffer.data(), 64, kMsgPeek, nullptr, nullptr), 40);
  EXPECT_EQ(platform::recvfrom(receiver, buffer.data(), 64, 0, nullptr, nullptr), 40);
  EXPECT_EQ(std::memcmp(buffer.data(), datagram.data(), 40), 0);
}

TEST_F(UnusedReceiveFlags, UnknownFlagIsNotSupported) {
  int port = 0;
  const SOCKET s = OpenLoopbackUdp(&port);
  ASSERT_NE(s, INVALID_SOCKET);
  // Should the flag be ignored, the receive fails with a time-out rather than hang.
  ASSERT_EQ(SetTimeout(s, SO_RCVTIMEO, 1000), 0);
  std::array<char, 16> buffer{};
  platform::sockaddr_in from{};
  int length = kAddressLength;
  WSASetLastError(0);
  EXPECT_EQ(platform::recvfrom(
                s, buffer.data(), 16, 0x100,
                reinterpret_cast<platform::sockaddr*>(&from),  // NOLINT(*-reinterpret-cast)
                &length),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
}

}  // namespace
}  // namespace platform_test
