#include "echo/probe_message.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/reference/checksum.h"
#include "tests/unit/datagrams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts a space after each byte, the last one too, so expected texts must end in a space: {0xF6,
// 0xFF} gives "f6 ff ".
std::string Hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    // Seventeen elements because the literal's terminating zero is stored too; a nibble indexes 0
    // to 15 and never reaches it.
    static constexpr std::array<char, 17> HexDigits{"0123456789abcdef"};
    text += HexDigits[b >> 4U];
    text += HexDigits[b & 0x0FU];
    text += ' ';
  }
  return text;
}

Bytes Message(std::uint16_t sequence, std::uint32_t threadId, std::int64_t stamp) {
  // Starts from 0xAA, which the expected layouts do not contain as a byte, so a byte that filling
  // and sealing both leave unwritten shows up as aa.
  Bytes message(32, 0xAA);
  FillProbeMessage(message, sequence, threadId);
  // Sealing comes last because the checksum has to cover the fields filled in above as well as the
  // stamp.
  SealProbeMessage(message, stamp);
  return message;
}

// The expected bytes are type 8 and code 0, two checksum bytes, 00 04 for identifier 1024, then
// sequence at 6, thread at 8, stamp at 12 and 0xFF fill from 20 to 31. Sequence 0xABCD must appear
// as cd ab, and stamp -2 as fe followed by seven ff.
TEST(ProbeMessage, LaysOutEveryFieldLittleEndian) {
  struct Case {
    std::uint16_t sequence;
    std::uint32_t threadId;
    std::int64_t stamp;
    Bytes want;  // with the checksum bytes zeroed
  };
  const std::vector<Case> cases = {
      {0, 28, 0, {0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00,  //
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1, 0x12345678, 0x0102030405060708, {0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00,
                                           0x78, 0x56, 0x34, 0x12,                          //
                                           0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  //
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF}},
      {0xABCD, 0xFFFFFFFF, -2, {0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0xCD, 0xAB,
                                0xFF, 0xFF, 0xFF, 0xFF,                          //
                                0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  //
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes got = Message(c.sequence, c.threadId, c.stamp);
    // The checksum differs from case to case and has tests of its own, so it is blanked here to
    // leave a pure layout comparison.
    got[2] = 0;
    got[3] = 0;
    EXPECT_EQ(Hex(got), Hex(c.want)) << "sequence " << c.sequence;
  }
}

TEST(ProbeMessage, ChecksumMakesTheWordSumAllOnesAndCoversTheStamp) {
  for (const std::int64_t stamp : {std::int64_t{0}, std::int64_t{123456789}, std::int64_t{-1}}) {
    // The reference adds big-endian words while the program adds little-endian ones. Swapping
    // bytes does not change a sum of 0xFFFF, so the same check holds for either order.
    const Bytes message = Message(3, 28, stamp);
    EXPECT_EQ(reference::OnesComplementSum(message), 0xFFFFU) << "stamp " << stamp;
  }
  // The stamp is in the sum: two messages differing only in their stamp differ in checksum.
  const Bytes early = Message(0, 28, 1000);
  const Bytes late = Message(0, 28, 2000);
  EXPECT_NE(early[2] | (early[3] << 8U), late[2] | (late[3] << 8U));
}

// Worked for 01 02 03: 0x0201 + 0x0003 = 0x0204, whose complement is 0xFDFB. Four 0xFF bytes sum
// to 0x1FFFE, which folds to 0xFFFF and complements to 0.
TEST(InternetChecksum, KnownValues) {
  struct Case {
    Bytes bytes;
    std::uint16_t want;
  };
  const std::vector<Case> cases = {
      {{}, 0xFFFF},
      {{0x01}, 0xFFFE},                    // an odd last byte counts by itself
      {{0x01, 0x02}, 0xFDFE},              // little-endian word 0x0201
      {{0x01, 0x02, 0x03}, 0xFDFB},        //
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},  // the carry folds back in
      {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x0D22},  // the RFC's example, swapped
  };
  for (const Case& c : cases) {
    // For the empty case data() may be null, so a length of zero has to give 0xFFFF without any
    // byte being read.
    EXPECT_EQ(InternetChecksum(c.bytes.size(), c.bytes.data()), c.want) << Hex(c.bytes);
  }
}

// The tests' own checksum, summed another way (big-endian words, each carry added back at
// once), as the program returns it: the little-endian word, its two bytes swapped.
std::uint16_t ReferenceChecksum(const Bytes& bytes) {
  const std::uint16_t bigEndian = reference::Checksum(bytes);
  // The shift is done in int, so the cast is what drops the bits above 16: 0x220D becomes 0x220D00
  // | 0x22 and is cut to 0x0D22.
  return static_cast<std::uint16_t>((bigEndian >> 8U) | (bigEndian << 8U));
}

std::string HexWord(std::uint16_t word) {
  // High byte first, so the text reads as a number: 0xFFF6 gives "ff f6 ", the reverse of its
  // order in a message.
  return Hex({static_cast<std::uint8_t>(word >> 8U), static_cast<std::uint8_t>(word & 0xFFU)});
}

// The 32-bit sum of little-endian words folded once: above 0xFFFF, that fold carried again.
std::uint32_t FoldedOnce(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // An odd last byte is paired with a zero high byte, which also keeps the index inside the
    // vector.
    const std::uint32_t high = i + 1 < bytes.size() ? bytes[i + 1] : 0U;
    sum += bytes[i] | (high << 8U);
  }
  return (sum >> 16U) + (sum & 0xFFFFU);
}

// Two all-ones words and a one sum to 0x1FFFF, and the first fold gives 1 + 0xFFFF = 0x10000. The
// carry must be added once more to reach 1 and the answer 0xFFFE; cutting to 16 bits after one
// fold would give 0xFFFF.
TEST(InternetChecksum, AddsTheCarryOfItsFirstFold) {
  Bytes carryingProbe = Message(0xFC00, 0xFFFFFFFF, -1);
  // The checksum is computed with its own field at zero. The words then sum to 0xCFFFC, fold to
  // 0x10008 and again to 0x0009, hence the expected 0xFFF6.
  carryingProbe[2] = 0;
  carryingProbe[3] = 0;
  Bytes manyWords(602, 0xFF);
  manyWords[600] = 0x01;
  manyWords[601] = 0x00;
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint16_t want;
  };
  const std::vector<Case> cases = {
      {"two all-ones words and a one", {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 0xFFFE},
      {"the one as an odd last byte", {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0xFFFE},
      {"300 all-ones words and a one", manyWords, 0xFFFE},
      {"a probe: sequence FC00, thread and stamp all ones", carryingProbe, 0xFFF6},
  };
  for (const Case& c : cases) {
    // Guards the premise: an input whose first fold does not carry would pass even if the second
    // carry were never added.
    ASSERT_GT(FoldedOnce(c.bytes), 0xFFFFU) << c.name << ": its first fold does not carry";
    // Checks the hand-worked value against the reference first, so a mistake in the table is not
    // taken for one in the program.
    ASSERT_EQ(HexWord(ReferenceChecksum(c.bytes)), HexWord(c.want))
        << c.name << ": the reference disagrees";
    EXPECT_EQ(HexWord(InternetChecksum(c.bytes.size(), c.bytes.data())), HexWord(c.want)) << c.name;
  }
  // Sealed, that probe carries it low byte first, and its words sum to all ones.
  const Bytes sealed = Message(0xFC00, 0xFFFFFFFF, -1);
  EXPECT_EQ(Hex({sealed[2], sealed[3]}), "f6 ff ");
  EXPECT_EQ(reference::OnesComplementSum(sealed), 0xFFFFU);

  // Behind k all-ones words, each last word from 1 to k - 1 makes the first fold carry.
  int wrong = 0;
  std::string firstWrong;
  // The sum is k * 0xFFFF + word, and for words from 1 to k - 1 its first fold is 0xFFFF + word.
  // With k = 3 and word 2, 0x2FFFF folds to 0x10001 and then to 2, giving 0xFFFD. The loops try
  // 8128 such pairs.
  for (std::uint16_t k = 2; k <= 128; ++k) {
    const std::size_t last = 2 * static_cast<std::size_t>(k);
    Bytes bytes(last + 2, 0xFF);
    for (std::uint16_t word = 1; word < k; ++word) {
      bytes[last] = static_cast<std::uint8_t>(word & 0xFFU);
      bytes[last + 1] = static_cast<std::uint8_t>(word >> 8U);
      const std::uint16_t got = InternetChecksum(bytes.size(), bytes.data());
      // The increment runs only on a mismatch, and its old value is 0 only for the first, so one
      // text is kept however many pairs fail.
      if (got != ReferenceChecksum(bytes) && wrong++ == 0) {
        firstWrong = std::to_string(k) + " words and " + HexWord(word) + "give " + HexWord(got) +
                     "instead of " + HexWord(ReferenceChecksum(bytes));
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "the first: " << firstWrong;
}

// Memory whose end is followed by a page that may not be touched at all, so that a read one
// byte past the end faults in any build, with or without a sanitizer.
class GuardedEnd {
 public:
  GuardedEnd() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* mapped =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED &&
        ::mprotect(static_cast<std::uint8_t*>(mapped) + page_, page_, PROT_NONE) == 0) {
      base_ = static_cast<std::uint8_t*>(mapped);
    } else if (mapped != MAP_FAILED) {
      ::munmap(mapped, 2 * page_);
    }
  }
  ~GuardedEnd() {
    if (base_ != nullptr) {
      ::munmap(base_, 2 * page_);
    }
  }
  GuardedEnd(const GuardedEnd&) = delete;
  GuardedEnd& operator=(const GuardedEnd&) = delete;

  [[nodiscard]] bool Ready() const { return base_ != nullptr; }
  // The last length bytes before the guard page, holding bytes.
  const std::uint8_t* Place(const Bytes& bytes) {
    std::uint8_t* start = base_ + page_ - bytes.size();
    std::ranges::copy(bytes, start);
    return start;
  }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

TEST(InternetChecksum, ReadsAnOddLengthToItsLastByteAndNoFurther) {
  GuardedEnd guarded;
  ASSERT_TRUE(guarded.Ready()) << "no guard page could be mapped";
  for (const std::size_t length : {1U, 3U, 5U, 21U, 33U, 1103U}) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    // The last byte counts as a word of its own: a byte after it, read, would fault here.
    const std::uint16_t got = InternetChecksum(length, guarded.Place(bytes));
    EXPECT_EQ(HexWord(got), HexWord(ReferenceChecksum(bytes))) << length << " bytes";
  }
}

TEST(ExamineDatagram, ReadsOnlyWhatTheReceivedLengthCovers) {
  using testing_datagrams::Datagram;
  using testing_datagrams::Echo;
  struct Case {
    const char* name;
    Bytes datagram;
    bool examined;
  };
  // The shortest readable datagram is the IPv4 header plus 20 ICMP bytes, up to the end of the
  // stamp: 20 + 20 = 40, with IHL 6 24 + 20 = 44, and with IHL 15 60 + 20 = 80.
  Bytes shortest = Datagram(Echo{.fillLength = 0});  // 40 bytes
  Bytes tooShort = shortest;
  tooShort.pop_back();
  Bytes withOptions = Datagram(Echo{.headerWords = 6, .fillLength = 0});  // 44 bytes
  Bytes optionsCut = withOptions;
  optionsCut.pop_back();
  Bytes longestHeader = Datagram(Echo{.headerWords = 15, .fillLength = 0});  // 80 bytes
  Bytes longestCut = longestHeader;
  longestCut.pop_back();
  Bytes headerTooSmall = Datagram(Echo{});
  // Version 4 with a header length of 4 words, 16 bytes, is under the IPv4 minimum of 20. The
  // length is left as built, so the refusal has to come from the header field.
  headerTooSmall[0] = 0x44;
  const std::vector<Case> cases = {
      {"40 bytes", shortest, true},
      {"39 bytes", tooShort, false},
      {"IHL 6 covered", withOptions, true},
      {"IHL 6 one byte short", optionsCut, false},
      {"IHL 15 covered", longestHeader, true},
      {"IHL 15 one byte short", longestCut, false},
      {"IHL 4", headerTooSmall, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExamineDatagram(c.datagram).has_value(), c.examined) << c.name;
  }
}

TEST(ExamineDatagram, ReadsTheFieldsAtTheHeaderLength) {
  using testing_datagrams::Echo;
  // Options push the ICMP message back by 4 bytes for IHL 6 and by 40 for IHL 15, so reading at a
  // fixed offset of 20 would fail for those two.
  for (const std::uint8_t words : {5, 6, 15}) {
    const Echo echo{.type = 8,
                    .identifier = 0x1234,
                    .sequence = 0xBEEF,
                    .threadId = 0xCAFEF00D,
                    .sentCounter = -42,
                    .ttl = 250,
                    .headerWords = words};
    const std::optional<ReceivedEcho> got = ExamineDatagram(testing_datagrams::Datagram(echo));
    // Fatal, because the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(got.has_value()) << "IHL " << int{words};
    EXPECT_EQ(got->ttl, 250);
    EXPECT_EQ(got->type, 8);
    EXPECT_EQ(got->identifier, 0x1234);
    EXPECT_EQ(got->sequence, 0xBEEF);
    EXPECT_EQ(got->threadId, 0xCAFEF00DU);
    EXPECT_EQ(got->sentCounter, -42);
  }
}

}  // namespace
