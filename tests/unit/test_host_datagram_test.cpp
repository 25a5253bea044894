#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/net/test_host/answers.h"
#include "tests/net/test_host/flood.h"
#include "tests/net/test_host/scenario.h"
#include "tests/net/test_host/wire.h"
#include "tests/reference/checksum.h"

namespace test_host {
namespace {

constexpr std::uint16_t ProbeIdentifier = 1024;
constexpr std::uint16_t Sequence = 7;
constexpr std::uint32_t Thread = 0x00012345;
// The bytes differ within each half, so swapped halves or bytes would show. In the message it is
// stored as bc 9a 78 56 34 12 00 00.
constexpr std::uint64_t Stamp = 0x0000123456789ABCULL;

in_addr_t Address(const char* text) { return ParseAddress(text).value(); }

// A 32-byte echo request as the prober sends it: its fields little-endian, 0xFF fill.
Bytes ProbeRequest() {
  Bytes request(32, 0xFF);
  request[0] = EchoRequestType;
  request[1] = 0;
  StoreLe16(request, IdentifierOffset, ProbeIdentifier);
  StoreLe16(request, SequenceOffset, Sequence);
  StoreLe32(request, ThreadIdOffset, Thread);
  // The 64-bit stamp goes out as two 32-bit halves, low half first, which together make one
  // little-endian value.
  StoreLe32(request, StampOffset, static_cast<std::uint32_t>(Stamp));
  StoreLe32(request, StampOffset + 4, static_cast<std::uint32_t>(Stamp >> 32U));
  // Must stay last: the checksum covers the fields stored above, and a later store would leave it
  // stale.
  SealIcmp(request);
  return request;
}

// What the prober would read from a datagram, and whether it could trust it.
struct Seen {
  std::string what{};
  std::size_t size = 0;
  std::string from{};
  int ttl = 0;
  int type = 0;
  int identifier = 0;
  int sequence = 0;
  std::uint32_t thread = 0;
  bool checksumOk = false;

  // Compares member by member, so one EXPECT_EQ covers label, size, addressing, fields and
  // checksum state together.
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints values through this operator, so a mismatch shows the fields instead of raw
// object bytes.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.what << ": " << s.size << " bytes from " << s.from << " ttl " << s.ttl << " type "
             << s.type << " id " << s.identifier << " seq " << s.sequence << " thread " << s.thread
             << (s.checksumOk ? " checksum ok" : " checksum BAD");
}

// Reads a planned datagram; the IPv4 header must be sound, or the test fails.
Seen Read(const Planned& planned) {
  const Bytes& d = planned.datagram;
  Seen seen{.what = planned.what, .size = d.size()};
  // A non-fatal failure with an early return, since the fatal ASSERT macros need a function
  // returning void. The caller gets a summary with only label and size set.
  if (d.size() < IpHeaderLength) {
    ADD_FAILURE() << planned.what << ": no IPv4 header";
    return seen;
  }
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, and 0x47, with two words of
  // options, gives 28.
  const std::size_t header = static_cast<std::size_t>(d[0] & 0x0FU) * 4;
  EXPECT_EQ(d[0] >> 4U, 4) << planned.what;
  EXPECT_EQ(LoadBe16(d, 2), d.size()) << planned.what << ": total length";
  EXPECT_EQ(d[9], IPPROTO_ICMP) << planned.what;
  // Summed over a header that contains its own checksum, an intact header gives 0, so the stored
  // value need not be cut out first.
  EXPECT_EQ(reference::Checksum(std::span(d).first(header)), 0) << planned.what << ": IP checksum";
  in_addr_t source = 0;
  in_addr_t destination = 0;
  // Copied byte for byte, so both addresses stay in network order, the form in_addr_t holds.
  std::memcpy(&source, &d[12], 4);
  std::memcpy(&destination, &d[16], 4);
  EXPECT_EQ(FormatAddress(destination), "198.51.100.1") << planned.what << ": to the prober";
  seen.from = FormatAddress(source);
  seen.ttl = d[8];
  const std::span<const std::uint8_t> icmp = std::span(d).subspan(header);
  seen.type = icmp[0];
  // Recorded, not expected, because the corrupt scenarios send a wrong checksum on purpose.
  seen.checksumOk = reference::Checksum(icmp) == 0;
  // Below this length the identifier, sequence and thread all stay 0. The 31-byte "short" datagram
  // has 31 - 20 = 11 ICMP bytes, one less than the thread field needs.
  if (icmp.size() >= ThreadIdEnd) {
    seen.identifier = LoadLe16(icmp, IdentifierOffset);
    seen.sequence = LoadLe16(icmp, SequenceOffset);
    seen.thread = LoadLe32(icmp, ThreadIdOffset);
  }
  return seen;
}

std::vector<Seen> Plan(std::string_view scenario) {
  const Bytes request = ProbeRequest();
  std::vector<Seen> seen;
  for (const Planned& planned : PlanAnswers(ParseScenario(scenario), Address("198.51.100.2"),
                                            Address("198.51.100.1"), request)) {
    seen.push_back(Read(planned));
  }
  return seen;
}

// An echo reply from the host with the prober's fields, as Seen; tests change what differs.
Seen Reply(std::string what = "reply", std::size_t size = 52) {
  // The default size of 52 is a 20-byte IPv4 header without options plus the 32 bytes of the
  // echoed request.
  return {.what = std::move(what),
          .size = size,
          .from = "198.51.100.2",
          .ttl = 64,
          .type = EchoReplyType,
          .identifier = ProbeIdentifier,
          .sequence = Sequence,
          .thread = Thread,
          .checksumOk = true};
}

// Works on a copy, so a shared expectation such as reply stays unchanged. The plain function
// pointer accepts only lambdas without captures; the constants they use are at namespace scope and
// need none.
Seen With(Seen seen, void (*change)(Seen&)) {
  change(seen);
  return seen;
}

TEST(AnswerPlan, SendsWhatEachScenarioSays) {
  const Seen reply = Reply();
  const Seen stale = With(Reply("stale"), [](Seen& s) { s.sequence = Sequence - 1; });
  const Seen oversizeStale =
      With(Reply("oversize-stale", 1200), [](Seen& s) { s.sequence = Sequence - 1; });
  const Seen reflect = With(Reply("reflect"), [](Seen& s) { s.type = EchoRequestType; });
  // Only the checksum state differs: the damage lies in the stamp, which the summary does not
  // hold.
  const Seen corrupt = With(Reply("corrupt"), [](Seen& s) { s.checksumOk = false; });
  struct Case {
    std::string_view scenario;
    std::vector<Seen> sent;
  };
  // Sizes show how items combine: options:2 adds two 4-byte words, 52 + 8 = 60, while an oversize
  // figure is the total, so 1105 stays 1105 with options present. A delay or drop item leaves the
  // planned datagrams as they are. Extra datagrams go before the genuine reply, so the prober
  // meets the misleading ones first.
  const Case cases[] = {
      {"answer", {reply}},
      {"delay:300,drop:30", {reply}},
      {"ttl:5", {With(reply, [](Seen& s) { s.ttl = 5; })}},
      {"options:2", {With(reply, [](Seen& s) { s.size = 60; })}},
      {"oversize", {With(reply, [](Seen& s) { s.size = 1200; })}},
      {"oversize:1105,options:1", {With(reply, [](Seen& s) { s.size = 1105; })}},
      {"twice", {reply, reply}},
      {"reflect", {reflect}},
      {"stale", {stale, reply}},
      {"foreign",
       {With(Reply("other-id"), [](Seen& s) { s.identifier = ProbeIdentifier + 1; }),
        With(Reply("other-thread"), [](Seen& s) { s.thread = Thread + 1; }),
        // Too short to carry a thread field: only its size and type are read.
        {.what = "short", .size = 31, .from = "198.51.100.2", .ttl = 64, .checksumOk = true},
        reply}},
      {"spoofed:198.51.100.3",
       {With(Reply("spoofed-from-198.51.100.3"), [](Seen& s) { s.from = "198.51.100.3"; }), reply}},
      // Identifier and thread the prober's own, another sequence, longer than 1104 bytes.
      {"oversize-stale", {oversizeStale, reply}},
      {"oversize-stale:1300,options:2",
       {With(oversizeStale, [](Seen& s) { s.size = 1300; }),
        With(reply, [](Seen& s) { s.size = 60; })}},
      {"reflect-first", {reflect, reply}},
      {"corrupt", {corrupt, reply}},
      {"corrupt-only", {corrupt}},
      {"corrupt,oversize",
       {With(corrupt, [](Seen& s) { s.size = 1200; }),
        With(reply, [](Seen& s) { s.size = 1200; })}},
      // Every "first" item, in the order they go out.
      {"twice,corrupt,spoofed:198.51.100.3,reflect-first,oversize-stale,stale",
       {stale, oversizeStale, reflect,
        With(Reply("spoofed-from-198.51.100.3"), [](Seen& s) { s.from = "198.51.100.3"; }), corrupt,
        reply, reply}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::vector<Seen> sent = Plan(c.scenario);
    // Fatal, since the loop below indexes both vectors with one counter.
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], c.sent[i]) << "datagram " << i;
    }
  }
}

// The ICMP message of a planned datagram.
std::span<const std::uint8_t> Icmp(const Planned& planned) {
  // The span views the bytes held by planned, which must outlive it; callers therefore keep the
  // plan in a named variable.
  return std::span(planned.datagram)
      .subspan(static_cast<std::size_t>(planned.datagram[0] & 0x0FU) * 4);
}

TEST(AnswerPlan, AnswerEchoesTheRequestAfterItsChecksum) {
  const Bytes request = ProbeRequest();
  const std::vector<Planned> plan = PlanAnswers(
      ParseScenario("oversize:100"), Address("198.51.100.2"), Address("198.51.100.1"), request);
  ASSERT_EQ(plan.size(), 1U);
  const std::span<const std::uint8_t> icmp = Icmp(plan[0]);
  // 100 bytes less the 20-byte header leave 80 for ICMP: the 32 of the request and 48 of zero
  // padding.
  ASSERT_EQ(icmp.size(), 80U);
  // The comparison skips the first four bytes, since a reply has another type and therefore
  // another checksum.
  EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), icmp.begin() + 4));
  for (std::size_t i = request.size(); i < icmp.size(); ++i) {
    EXPECT_EQ(icmp[i], 0) << "padding byte " << i;
  }
}

TEST(AnswerPlan, DamageIsOneBitOfTheStampAndTheChecksumStays) {
  const Bytes request = ProbeRequest();
  const std::vector<Planned> plan = PlanAnswers(ParseScenario("corrupt"), Address("198.51.100.2"),
                                                Address("198.51.100.1"), request);
  ASSERT_EQ(plan.size(), 2U);
  const std::span<const std::uint8_t> damaged = Icmp(plan[0]);
  const std::span<const std::uint8_t> answer = Icmp(plan[1]);
  ASSERT_EQ(damaged.size(), answer.size());
  for (std::size_t i = 0; i < answer.size(); ++i) {
    // Byte 17 is the sixth byte of the stamp, which starts at 12. Equality everywhere else
    // includes bytes 2 and 3, so the damaged copy still carries the checksum of the intact one.
    EXPECT_EQ(damaged[i] ^ answer[i], i == 17 ? 0x01 : 0x00) << "byte " << i;
  }
  // Read as the send time, the stamp is off by 2^40 counts: some 1,100 s of nanoseconds.
  const auto stamp = [](std::span<const std::uint8_t> icmp) {
    // The upper half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(LoadLe32(icmp, StampOffset)) |
           (static_cast<std::uint64_t>(LoadLe32(icmp, StampOffset + 4)) << 32U);
  };
  // Five whole stamp bytes lie below the damaged one, so its lowest bit is bit 5 * 8 = 40.
  EXPECT_EQ(stamp(damaged) ^ stamp(answer), std::uint64_t{1} << 40U);
}

TEST(AnswerPlan, LogDescribesEveryDatagramWithItsSize) {
  const Bytes request = ProbeRequest();
  // Sizes are those of whole datagrams, and "twice" lists the reply two times instead of giving a
  // count.
  EXPECT_EQ(DescribePlan(PlanAnswers(ParseScenario("stale,oversize-stale,twice"),
                                     Address("198.51.100.2"), Address("198.51.100.1"), request)),
            "stale/52B+oversize-stale/1200B+reply/52B+reply/52B");
}

TEST(Flood, TemplatesCarryTheIdentifierAskedForAndAnotherThread) {
  struct Case {
    const char* name;
    FloodSettings settings;
    // Identifier 1024 is 0x0400 and leaves as 00 04, low byte first.
    std::array<std::uint8_t, 2> identifierBytes;  // at ICMP offset 4, as they leave
  };
  const in_addr_t prober = Address("198.51.100.1");
  const Case cases[] = {
      {"default", {.rate = 50, .target = prober}, {0x61, 0x1E}},
      {"the prober's identifier",
       {.rate = 20000, .target = prober, .identifier = 1024},
       {0x00, 0x04}},
      {"large pings",
       {.rate = 50,
        .target = prober,
        .identifier = 1024,
        .size = 1200,
        .echoType = EchoRequestType},
       {0x00, 0x04}},
      {"smallest", {.rate = 50, .target = prober, .size = MinFloodSize}, {0x61, 0x1E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> templates = FloodTemplates(c.settings, Address("198.51.100.3"));
    // There are two templates for each sequence number, an echo at the even index and a timestamp
    // reply after it: index 5 is the timestamp with sequence 2.
    ASSERT_EQ(templates.size(), 2U * FloodSequences);
    for (std::size_t i = 0; i < templates.size(); ++i) {
      const bool echo = i % 2 == 0;
      const Seen seen = Read({echo ? "echo" : "timestamp", templates[i]});
      // Views the stored template, not the temporary passed to Read, which is gone by now. The
      // fixed offset holds because these headers carry no options.
      const std::span<const std::uint8_t> icmp = std::span(templates[i]).subspan(IpHeaderLength);
      // The size setting applies to the echoes; a timestamp reply is 20 header bytes plus the 20
      // of its ICMP message.
      EXPECT_EQ(seen.size, echo ? c.settings.size : 40U) << i;
      EXPECT_EQ(seen.from, "198.51.100.3") << i;
      EXPECT_EQ(seen.ttl, 64) << i;
      EXPECT_EQ(seen.type, echo ? c.settings.echoType : TimestampReplyType) << i;
      EXPECT_TRUE(seen.checksumOk) << i;
      EXPECT_EQ(icmp[4], c.identifierBytes[0]) << i;
      EXPECT_EQ(icmp[5], c.identifierBytes[1]) << i;
      EXPECT_EQ(seen.sequence, static_cast<int>(i / 2)) << i;
      if (echo) {
        EXPECT_EQ(seen.thread, FloodThreadBase + i / 2) << i;
        // Linux caps thread ids at 2^22, so a larger value cannot match the thread of a real
        // prober.
        EXPECT_GT(seen.thread, 1U << 22U) << "a kernel thread id";
        // The fill begins after the 8-byte stamp, at ICMP byte 20. The fatal check stops at the
        // first wrong byte instead of reporting hundreds.
        for (std::size_t at = StampOffset + 8; at < icmp.size(); ++at) {
          ASSERT_EQ(icmp[at], 0xFF) << "fill byte " << at;
        }
      }
    }
  }
}

TEST(Wire, ChecksumOfTheRfc1071Example) {
  const Bytes bytes = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The big-endian words sum to 0x2DDF0, fold to 0xDDF2 and complement to 0x220D.
  EXPECT_EQ(reference::Checksum(bytes), 0x220D);
  const Bytes odd = {0x00, 0x01, 0xF2};  // a last byte alone counts as its high half
  // The complement is taken in int and is negative; the cast keeps the low 16 bits, 0x0DFE for the
  // sum 0xF201.
  EXPECT_EQ(reference::Checksum(odd), static_cast<std::uint16_t>(~(0x0001 + 0xF200)));
  Bytes sealed = ProbeRequest();
  EXPECT_EQ(reference::Checksum(sealed), 0);
  // Flips the top bit of a big-endian word, which moves the sum by 0x8000. That is no multiple of
  // 0xFFFF, so the change cannot cancel out.
  sealed[20] ^= 0x80U;
  EXPECT_NE(reference::Checksum(sealed), 0);
}

TEST(Wire, OnlyDocumentationRangesAreTestNetAddresses) {
  struct Case {
    const char* address;
    bool testNet;
  };
  const Case cases[] = {
      {"192.0.2.0", true},      {"192.0.2.255", true}, {"198.51.100.1", true},
      {"203.0.113.9", true},    {"192.0.3.1", false},  {"198.51.101.1", false},
      {"203.0.112.255", false}, {"127.0.0.1", false},  {"1.1.1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTestNetAddress(Address(c.address)), c.testNet) << c.address;
  }
}

}  // namespace
}  // namespace test_host
