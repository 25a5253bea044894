#include "echo/echo_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fake/fake_platform.h"

namespace {

using Calls = std::vector<std::string>;

class Channel : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_F(Channel, OpensARawIcmpSocketWithBothTimeOuts) {
  // The kernel filter is asked for the identifier and the thread (28: bytes 1C 00 00 00) as
  // a reader in network order sees them; a system without one opens the channel all the same.
  for (const int filterError : {0, platform::WSAEOPNOTSUPP}) {
    fake::Reset();
    fake::script().filterError = filterError;
    EchoChannel channel;
    ASSERT_TRUE(OpenChannel(channel)) << filterError;
    EXPECT_EQ(fake::record().calls, (Calls{"socket(2,3,1)", "AttachEchoFilter(100,4,469762048)",
                                           "setsockopt(100,65535,SO_RCVTIMEO,1500,4)",
                                           "setsockopt(100,65535,SO_SNDTIMEO,1500,4)"}));
    EXPECT_EQ(channel.socketHandle, 100U);
    EXPECT_EQ(channel.timeoutMs, 1500);
    EXPECT_EQ(channel.fillLength, 12U);
    EXPECT_EQ(channel.messageLength, 32);
  }
}

TEST_F(Channel, OpeningFailsWithoutSettingTheLengths) {
  struct Case {
    const char* name;
    int socketError;
    std::deque<int> optionErrors;
    bool socketLeftOpen;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"socket refused", platform::WSAEACCES, {}, false, 1},
      {"receive time-out refused", 0, {platform::WSAENOPROTOOPT}, true, 3},
      {"send time-out refused", 0, {0, platform::WSAEINVAL}, true, 4},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::script().socketError = c.socketError;
    fake::script().setsockoptErrors = c.optionErrors;
    EchoChannel channel;
    EXPECT_FALSE(OpenChannel(channel)) << c.name;
    EXPECT_EQ(channel.timeoutMs, 1500) << c.name;
    EXPECT_EQ(channel.fillLength, 0U) << c.name;
    EXPECT_EQ(channel.messageLength, 0) << c.name;
    EXPECT_EQ(fake::record().calls.size(), c.calls) << c.name;
    // A socket created before a refused option stays in the record, open.
    EXPECT_EQ(channel.socketHandle != platform::INVALID_SOCKET, c.socketLeftOpen) << c.name;
    EXPECT_EQ(fake::record().openSockets.size(), c.socketLeftOpen ? 1U : 0U) << c.name;
  }
}

// The 16 bytes of an address record, for comparing whole records.
std::vector<unsigned char> RecordBytes(const platform::sockaddr_in& address) {
  std::vector<unsigned char> bytes(sizeof address);
  std::memcpy(bytes.data(), &address, sizeof address);
  return bytes;
}

// The record that a resolved target must be: the family AF_INET (in the processor's order),
// port 0, the address's four octets as on the wire, zero padding.
std::vector<unsigned char> TargetRecord(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                        std::uint8_t d) {
  platform::sockaddr_in record{};
  record.sin_family = platform::AF_INET;
  record.sin_addr.s_addr = fake::Address(a, b, c, d);
  return RecordBytes(record);
}

TEST_F(Channel, ResolvesADottedLiteralWithoutALookup) {
  EchoChannel channel;
  std::memset(&channel.target, 0xAB, sizeof channel.target);
  ASSERT_TRUE(ResolveTarget(channel, "198.51.100.7"));
  EXPECT_EQ(fake::record().calls, (Calls{"inet_addr(198.51.100.7)"}));
  EXPECT_EQ(RecordBytes(channel.target), TargetRecord(198, 51, 100, 7));
}

TEST_F(Channel, ResolvesANameToItsFirstAddress) {
  fake::script().lookupAddresses = {fake::Address(198, 51, 100, 9),
                                    fake::Address(198, 51, 100, 10)};
  EchoChannel channel;
  std::memset(&channel.target, 0xAB, sizeof channel.target);
  ASSERT_TRUE(ResolveTarget(channel, "probe.example"));
  EXPECT_EQ(fake::record().calls,
            (Calls{"inet_addr(probe.example)", "gethostbyname(probe.example)"}));
  // Port 0 and zero padding after the lookup, the family taken from the result.
  EXPECT_EQ(RecordBytes(channel.target), TargetRecord(198, 51, 100, 9));
}

TEST_F(Channel, TheAllOnesLiteralGoesToTheLookup) {
  // 255.255.255.255 converts to the same value as "no literal", so the name is looked up.
  fake::script().lookupAddresses = {fake::Address(198, 51, 100, 1)};
  EchoChannel channel;
  ASSERT_TRUE(ResolveTarget(channel, "255.255.255.255"));
  EXPECT_EQ(fake::record().calls,
            (Calls{"inet_addr(255.255.255.255)", "gethostbyname(255.255.255.255)"}));
  EXPECT_EQ(channel.target.sin_addr.s_addr, fake::Address(198, 51, 100, 1));
}

TEST_F(Channel, AFailedLookupFails) {
  EchoChannel channel;
  EXPECT_FALSE(ResolveTarget(channel, "nowhere.invalid"));
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAHOST_NOT_FOUND);
}

TEST_F(Channel, ResolvesTheBuiltInTargetByDefault) {
  fake::script().lookupAddresses = {fake::Address(198, 51, 100, 2)};
  EchoChannel channel;
  ASSERT_TRUE(ResolveTarget(channel));
  EXPECT_EQ(fake::record().calls.front(), std::string("inet_addr(") + TargetHost + ")");
}

TEST_F(Channel, CloseChannelClosesTheSocket) {
  EchoChannel channel;
  ASSERT_TRUE(OpenChannel(channel));
  CloseChannel(channel);
  EXPECT_EQ(fake::record().calls.back(), "closesocket(100)");
  EXPECT_TRUE(fake::record().openSockets.empty());
}

}  // namespace
