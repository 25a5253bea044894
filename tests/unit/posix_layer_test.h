// What the tests of the Linux layer share: small helpers, and for the socket tests the layer
// started for each test and UDP sockets of the layer on loopback. The socket tests run in a
// network namespace of their own (tests/harness/userns.py), so their loopback is theirs.
//
// Include no system socket header with this: they would turn the layer's names into macros.
#ifndef VELLORAN_TESTS_UNIT_POSIX_LAYER_TEST_H
#define VELLORAN_TESTS_UNIT_POSIX_LAYER_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "tests/unit/posix_test_support.h"

namespace platform_test {

using Clock = std::chrono::steady_clock;

inline constexpr platform::WORD Version22 = 0x0202;
inline constexpr int AddressLength = sizeof(platform::sockaddr_in);

inline std::int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sets SO_RCVTIMEO or SO_SNDTIMEO the Windows way: 4 bytes of milliseconds.
inline int SetTimeout(platform::SOCKET s, int option, std::int32_t milliseconds) {
  const char* value = reinterpret_cast<const char*>(&milliseconds);  // NOLINT(*-reinterpret-cast)
  return platform::setsockopt(s, platform::SOL_SOCKET, option, value, sizeof milliseconds);
}

inline platform::sockaddr_in LoopbackAddress(int port) {
  platform::sockaddr_in address{};
  address.sin_family = platform::AF_INET;
  address.sin_port = posix_support::NetworkOrder16(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = posix_support::LoopbackAddress();
  return address;
}

inline const platform::sockaddr* AsGeneric(const platform::sockaddr_in& address) {
  return reinterpret_cast<const platform::sockaddr*>(&address);  // NOLINT(*-reinterpret-cast)
}

// Bytes that differ from their neighbours, so a shifted or cut copy shows.
inline std::vector<char> Pattern(std::size_t length) {
  std::vector<char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

// The socket layer started for each test and shut down after it.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WSADATA data{};
    ASSERT_EQ(platform::WSAStartup(Version22, &data), 0);
  }
  // Shutting the layer down closes whatever a test left open.
  void TearDown() override { EXPECT_EQ(platform::WSACleanup(), 0); }

 public:
  // A UDP socket of the layer bound to 127.0.0.1; the port (host order) goes to *port.
  static platform::SOCKET OpenLoopbackUdp(int* port) {
    const platform::SOCKET s =
        platform::socket(platform::AF_INET, platform::SOCK_DGRAM, platform::IPPROTO_UDP);
    if (s == platform::INVALID_SOCKET) {
      ADD_FAILURE() << "socket: " << platform::WSAGetLastError();
      return s;
    }
    *port = posix_support::BindToLoopback(s);
    EXPECT_GT(*port, 0);
    return s;
  }

 protected:
  // A receiver and a sender on loopback, and the receiver's address.
  struct Pair {
    platform::SOCKET receiver = platform::INVALID_SOCKET;
    platform::SOCKET sender = platform::INVALID_SOCKET;
    int senderPort = 0;
    platform::sockaddr_in to{};
  };

  static void OpenPair(Pair* pair) {
    int receiverPort = 0;
    pair->receiver = OpenLoopbackUdp(&receiverPort);
    pair->sender = OpenLoopbackUdp(&pair->senderPort);
    ASSERT_NE(pair->receiver, platform::INVALID_SOCKET);
    ASSERT_NE(pair->sender, platform::INVALID_SOCKET);
    // Nothing here should wait; a lost datagram fails the test instead of hanging it.
    ASSERT_EQ(SetTimeout(pair->receiver, platform::SO_RCVTIMEO, 3000), 0);
    pair->to = LoopbackAddress(receiverPort);
  }
};

}  // namespace platform_test

#endif  // VELLORAN_TESTS_UNIT_POSIX_LAYER_TEST_H
