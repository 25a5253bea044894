// The echo datagram socket's answers as the engine gets them: the IPv4 header rebuilt from
// what the kernel reports, and the identifier given back. No socket is opened here.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/posix/icmp_datagram.h"
#include "tests/reference/checksum.h"

namespace platform_test {
namespace {

using platform::posix::ArrivedHeader;
using Bytes = std::vector<std::uint8_t>;

// An echo reply as the kernel hands it over: identifier bytes 00 04, sequence 3 (low byte
// first, as the program writes it), thread field, stamp and fill, with its checksum.
Bytes Reply(std::uint8_t identifierHigh = 0x00, std::uint8_t identifierLow = 0x04) {
  const std::array<std::uint8_t, 20> head = {0x00,
                                             0x00,
                                             0x00,
                                             0x00,
                                             identifierHigh,
                                             identifierLow,
                                             0x03,
                                             0x00,
                                             0x11,
                                             0x22,
                                             0x33,
                                             0x44,
                                             1,
                                             2,
                                             3,
                                             4,
                                             5,
                                             6,
                                             7,
                                             8};
  Bytes icmp(32, 0xFF);
  std::ranges::copy(head, icmp.begin());
  reference::Seal(icmp, 2);
  return icmp;
}

// Copying the bytes as they stand gives a value whose memory layout is network order on any host,
// the form in which s_addr holds an address.
std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::array<std::uint8_t, 4> bytes = {a, b, c, d};
  std::uint32_t networkOrder = 0;
  std::memcpy(&networkOrder, bytes.data(), sizeof networkOrder);
  return networkOrder;
}

TEST(IcmpDatagram, RebuiltHeaderIsWhatARawSocketDelivers) {
  struct Case {
    const char* name;
    Bytes options;
    std::uint8_t ttl;
    std::uint8_t typeOfService;
    std::size_t headerLength;
  };
  // The header length is 20 plus the options rounded up to a multiple of 4: five option bytes take
  // 8, giving 28. Forty bytes give 60, the most the 4-bit length field can express (15 words).
  const Case cases[] = {
      {"no options", {}, 64, 0, 20},
      {"one word of options (no-ops)", {1, 1, 1, 0}, 5, 0x10, 24},
      {"two words", {1, 1, 1, 1, 1, 1, 1, 0}, 255, 0xB8, 28},
      {"options that end short of a word are padded", {1, 1, 1, 1, 1}, 1, 0, 28},
      {"forty bytes, the most there can be", Bytes(40, 1), 64, 0, 60},
  };
  const Bytes icmp = Reply();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrivedHeader header;
    header.ttl = c.ttl;
    header.typeOfService = c.typeOfService;
    header.options = c.options;
    header.source = Address(198, 51, 100, 2);
    header.destination = Address(198, 51, 100, 1);
    // The buffer is larger than any case needs, and its 0xEE fill shows a write past the end of
    // the datagram.
    Bytes out(1104, 0xEE);
    const std::size_t total = platform::posix::RebuildIpv4Datagram(header, icmp, out);
    ASSERT_EQ(total, c.headerLength + icmp.size());
    // Version 4 sits in the high half of the byte and the header length in 32-bit words in the low
    // half: 24 bytes of header give 0x46, 60 give 0x4F.
    EXPECT_EQ(out[0], 0x40 | (c.headerLength / 4));
    EXPECT_EQ(out[1], c.typeOfService);
    // The total length is stored high byte first; without options it is 52, bytes 00 34.
    EXPECT_EQ((out[2] << 8U) | out[3], total);
    EXPECT_EQ(out[8], c.ttl);
    EXPECT_EQ(out[9], 1);  // ICMP
    // Summed together with its own checksum field, an intact header comes to zero.
    EXPECT_EQ(reference::Checksum(std::span(out).first(c.headerLength)), 0) << "header checksum";
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), (Bytes{198, 51, 100, 2}));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), (Bytes{198, 51, 100, 1}));
    const Bytes options(out.begin() + 20, out.begin() + static_cast<long>(c.headerLength));
    // Expected options are filled up with zero bytes, so five no-ops become five no-ops and three
    // zeros.
    Bytes padded = c.options;
    padded.resize(c.headerLength - 20, 0);
    EXPECT_EQ(options, padded);
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(c.headerLength),
                    out.begin() + static_cast<long>(total)),
              icmp);
    EXPECT_EQ(out[total], 0xEE) << "nothing written beyond the datagram";
  }
}

// The return value is the length of the whole datagram, 20 + 32 = 52, however little was written,
// so a caller can tell that the result was cut.
TEST(IcmpDatagram, ABufferTooShortGetsWhatFitsAndTheWholeLength) {
  ArrivedHeader header;
  header.ttl = 64;
  const Bytes icmp = Reply();
  // The sizes cut at different places: nothing at all, inside the IP header, right after it,
  // inside the ICMP message, and one byte short of the whole.
  for (const std::size_t room :
       {std::size_t{0}, std::size_t{10}, std::size_t{20}, std::size_t{30}, std::size_t{51}}) {
    SCOPED_TRACE(room);
    Bytes whole(52);
    ASSERT_EQ(platform::posix::RebuildIpv4Datagram(header, icmp, whole), 52U);
    // Four bytes more than the span passed on, so a write beyond its end lands in the fill and not
    // outside the vector.
    Bytes out(room + 4, 0xEE);
    EXPECT_EQ(platform::posix::RebuildIpv4Datagram(header, icmp,
                                                   std::span<std::uint8_t>(out.data(), room)),
              52U);
    // What fits must be the start of the full datagram, so the length and checksum fields in a cut
    // result still describe the whole.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(room), whole.begin()));
    EXPECT_EQ(out[room], 0xEE) << "nothing written beyond the buffer";
  }
}

TEST(IcmpDatagram, RestoredIdentifierKeepsTheChecksumTrue) {
  // Replies that came under identifiers the kernel picked, ours being bytes 00 04.
  for (const auto& [high, low] :
       {std::array<std::uint8_t, 2>{0x00, 0x04}, std::array<std::uint8_t, 2>{0x9C, 0x41},
        std::array<std::uint8_t, 2>{0xFF, 0xFF}, std::array<std::uint8_t, 2>{0x00, 0x00}}) {
    // The casts make the bytes print as numbers instead of characters.
    SCOPED_TRACE(testing::Message() << int{high} << ' ' << int{low});
    Bytes icmp = Reply(high, low);
    // The identifier is passed as a number whose high byte comes first on the wire: 9C 41 is
    // 0x9C41, and 0x0004 becomes bytes 00 04.
    const auto bound = static_cast<std::uint16_t>((high << 8U) | low);
    platform::posix::RestoreIdentifier(icmp, bound, 0x0004);
    EXPECT_EQ(icmp[4], 0x00);
    EXPECT_EQ(icmp[5], 0x04);
    EXPECT_EQ(reference::Checksum(icmp), 0);
    // Equal bytes ask for more than a zero checksum: the checksum field too must match that of a
    // reply which carried our identifier from the start.
    EXPECT_EQ(icmp, Reply());
  }
}

// The checksum may only be adjusted for the change of identifier. Computing it afresh over the
// message would make the damaged fill look intact. The flipped bit turns byte 20 from 0xFF to
// 0xFE, and that difference has to survive.
TEST(IcmpDatagram, RestoredIdentifierLeavesADamagedMessageDamaged) {
  Bytes icmp = Reply(0x9C, 0x41);
  icmp[20] ^= 0x01;  // one bit of the fill changed on the way
  platform::posix::RestoreIdentifier(icmp, 0x9C41, 0x0004);
  EXPECT_NE(reference::Checksum(icmp), 0);
}

// Control messages as a receive fills them in, built here.
class Control {
 public:
  // Takes the length from the value's type, so a plain number such as the TTL goes in as a whole
  // int. Data of another length uses the overload below.
  template <typename Value>
  void Add(int level, int type, const Value& value) {
    Add(level, type, &value, sizeof value);
  }
  void Add(int level, int type, const void* data, std::size_t length) {
    // CMSG_SPACE counts the padding after the data, so the next message starts aligned; cmsg_len
    // below holds CMSG_LEN, which leaves that padding out.
    const std::size_t at = used_;
    used_ += CMSG_SPACE(length);
    // A failed assertion returns from here, before anything is copied beyond the buffer.
    ASSERT_LE(used_, buffer_.size());
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(length);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(&buffer_.at(at), &header, sizeof header);
    // CMSG_LEN(0) is the aligned size of the header alone, hence the offset at which the data
    // begins.
    std::memcpy(&buffer_.at(at + CMSG_LEN(0)), data, length);
  }
  // The result points into this object's buffer, so the object must outlive it, and messages added
  // later are not counted in its length.
  msghdr Message(int flags = 0) {
    msghdr message{};
    message.msg_control = buffer_.data();
    message.msg_controllen = used_;
    message.msg_flags = flags;
    return message;
  }

 private:
  // Aligned for cmsghdr, because the CMSG macros walk the buffer through pointers to that type.
  // Its size is the layer's own constant, so the messages added by a test must fit what the layer
  // provides.
  alignas(cmsghdr) std::array<unsigned char, platform::posix::DatagramControlLength> buffer_{};
  std::size_t used_ = 0;
};

TEST(IcmpDatagram, HeaderFieldsAreReadFromTheControlMessages) {
  Control control;
  const timespec stamp{1, 2};
  // The timestamp fills no field checked below; the messages behind it must still be found.
  control.Add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
  in_pktinfo info{};
  info.ipi_addr.s_addr = Address(198, 51, 100, 1);
  control.Add(IPPROTO_IP, IP_PKTINFO, info);
  control.Add(IPPROTO_IP, IP_TTL, 53);
  // The type of service travels as a single byte, unlike the TTL, which is an int.
  const std::uint8_t typeOfService = 0x28;
  control.Add(IPPROTO_IP, IP_TOS, &typeOfService, 1);
  const std::array<std::uint8_t, 8> options = {1, 1, 1, 1, 1, 1, 1, 0};
  control.Add(IPPROTO_IP, IP_RECVOPTS, options.data(), options.size());
  const msghdr message = control.Message();

  // The sender's address is handed in separately, since none of these control messages carries it.
  const auto header = platform::posix::ReadArrivedHeader(message, Address(198, 51, 100, 2));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->ttl, 53);
  EXPECT_EQ(header->typeOfService, 0x28);
  EXPECT_EQ(header->source, Address(198, 51, 100, 2));
  EXPECT_EQ(header->destination, Address(198, 51, 100, 1));
  EXPECT_EQ(Bytes(header->options.begin(), header->options.end()),
            Bytes(options.begin(), options.end()));
}

// A header needs both a TTL and a destination. Each block leaves out one condition and keeps the
// others, so a refusal can have only one cause.
TEST(IcmpDatagram, WithoutTtlDestinationOrWholeControlMessagesThereIsNoHeader) {
  in_pktinfo info{};
  info.ipi_addr.s_addr = Address(198, 51, 100, 1);
  {
    Control control;
    control.Add(IPPROTO_IP, IP_PKTINFO, info);
    const msghdr message = control.Message();
    EXPECT_FALSE(platform::posix::ReadArrivedHeader(message, 0).has_value()) << "no TTL";
  }
  {
    Control control;
    control.Add(IPPROTO_IP, IP_TTL, 64);
    const msghdr message = control.Message();
    EXPECT_FALSE(platform::posix::ReadArrivedHeader(message, 0).has_value()) << "no destination";
  }
  {
    Control control;
    control.Add(IPPROTO_IP, IP_TTL, 64);
    control.Add(IPPROTO_IP, IP_PKTINFO, info);
    // Both needed messages are present here; the flag alone, by which the kernel reports that
    // control data was cut off, must bring the refusal.
    const msghdr message = control.Message(MSG_CTRUNC);
    EXPECT_FALSE(platform::posix::ReadArrivedHeader(message, 0).has_value()) << "cut short";
  }
}

}  // namespace
}  // namespace platform_test
