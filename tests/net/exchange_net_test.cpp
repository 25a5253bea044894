// One request and its wait over the real platform layer, run by exchange_test.sh inside a
// namespace whose peer (VELLORAN_PEER, with time-to-live VELLORAN_PEER_TTL) either answers
// with the kernel's own echo or has it switched off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "echo/echo_channel.h"
#include "echo/echo_exchange.h"
#include "platform/platform.h"

namespace {

// getenv returns null for an unset name, and a std::string cannot be built from that, so an unset
// variable reads as an empty string.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WSADATA data{};
    ASSERT_EQ(platform::WSAStartup(0x0202, &data), 0);
    ASSERT_TRUE(OpenChannel(channel)) << "error " << platform::WSAGetLastError();
    ASSERT_TRUE(ResolveTarget(channel, peer.c_str()));
  }
  // GoogleTest runs this even when an assertion in SetUp has failed, so CloseChannel can meet a
  // channel that was not fully opened.
  void TearDown() override {
    CloseChannel(channel);
    platform::WSACleanup();
  }

  std::string peer = Env("VELLORAN_PEER");
  EchoChannel channel;
};

TEST_F(KernelPeer, Answers) {
  std::int32_t sentBytes = 0;
  ASSERT_EQ(SendEchoRequest(channel, 0, sentBytes), StatusOk);
  EXPECT_EQ(sentBytes, 52);
  platform::sockaddr_in from{};
  std::int32_t replyBytes = 0;
  std::int32_t ttl = 0;
  double replyMs = 0.0;
  ASSERT_EQ(AwaitEchoReply(channel, 0, from, replyBytes, replyMs, ttl), StatusOk)
      << "error " << platform::WSAGetLastError();
  // The size counts the IPv4 header: 20 bytes of it and 32 of ICMP make 52, as the kernel's echo
  // returns the request's payload at full length.
  EXPECT_EQ(replyBytes, 52);
  EXPECT_EQ(platform::inet_ntoa(from.sin_addr), peer);
  // std::stoi throws on an empty string, so a missing variable fails the test instead of being
  // compared as 0.
  EXPECT_EQ(ttl, std::stoi(Env("VELLORAN_PEER_TTL")));
  EXPECT_GT(replyMs, 0.0);
  EXPECT_LT(replyMs, 1000.0);
}

TEST_F(KernelPeer, StaysSilent) {
  std::int32_t sentBytes = 0;
  ASSERT_EQ(SendEchoRequest(channel, 0, sentBytes), StatusOk);
  platform::sockaddr_in from{};
  std::int32_t replyBytes = 0;
  std::int32_t ttl = 0;
  double replyMs = 0.0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AwaitEchoReply(channel, 0, from, replyBytes, replyMs, ttl), StatusTimedOut);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAETIMEDOUT);
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::milliseconds(3500)) << "a wait lasts 3 s at the most";
  // A wait without an answer leaves its outputs alone, so this is still the 0 set above.
  EXPECT_EQ(replyBytes, 0);
}

}  // namespace
