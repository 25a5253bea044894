/*
 * Tests one echo exchange in its two halves, SendEchoRequest and AwaitEchoReply, against the fake
 * platform. The fixture fills the channel by hand, a test scripts counter readings, sends and
 * receives, and the checks then cover the status, the output arguments, the last error code and
 * the recorded calls. Most received datagrams come from Datagram, whose default identifier 1024
 * and thread 28 match the program's, so a test changes just the field it is about. Outputs start
 * with marker values, which shows whether a failure left them alone.
 */
#include "echo/echo_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "echo/probe_message.h"
#include "tests/fake/fake_platform.h"
#include "tests/reference/checksum.h"
#include "tests/unit/datagrams.h"
#include "tests/unit/failing_new.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_datagrams::Datagram;
using testing_datagrams::Echo;

const std::uint32_t Target = fake::Address(198, 51, 100, 2);
const std::uint32_t Elsewhere = fake::Address(198, 51, 100, 3);
constexpr std::int64_t Ms = fake::NsPerMs;

// The channel holds what a successful opening and resolving would leave, without making their
// calls, so the record starts with the exchange itself. The message length 32 is 20 bytes of echo
// header, thread and stamp plus the fill of 12.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    failing_new::Reset();
    channel.socketHandle = 100;
    channel.timeoutMs = 1500;
    channel.target.sin_family = platform::AF_INET;
    channel.target.sin_addr.s_addr = Target;
    channel.fillLength = 12;
    channel.messageLength = 32;
  }
  // Disarms a failure that was never used, so that it cannot strike in a later test.
  void TearDown() override { failing_new::Reset(); }

  EchoChannel channel;
};

// ---- Sending ----

using Sender = Exchange;

TEST_F(Sender, SendsTheWholeMessageAndReports52) {
  // Eight different stamp bytes make a wrong byte order or a cut stamp visible in the message.
  fake::script().counterReadings = {0x1122334455667788};
  std::int32_t sentBytes = 0;
  ASSERT_EQ(SendEchoRequest(channel, 0, sentBytes), StatusOk);
  // The count includes the 20-byte IPv4 header, which the program does not send itself: 20 + 32.
  EXPECT_EQ(sentBytes, 52);
  EXPECT_EQ(fake::record().calls,
            (std::vector<std::string>{"PrepareSendTo(100,32,16)", "sendto(100,32,0,16)"}));
  ASSERT_EQ(fake::record().sentMessages.size(), 1U);
  const Bytes& sent = fake::record().sentMessages[0];
  // The checksum bytes are copied from the message itself, so this comparison says nothing about
  // them; the sum further down checks them. The identifier 1024 appears as 00 04 and the thread 28
  // as 1C 00 00 00, both little-endian.
  const Bytes want = {0x08, 0x00, sent[2], sent[3], 0x00, 0x04, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00,
                      0x88, 0x77, 0x66,    0x55,    0x44, 0x33, 0x22, 0x11,  //
                      0xFF, 0xFF, 0xFF,    0xFF,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(sent, want);
  // The checksum was computed with the stamp in place, and holds by the tests' own sum.
  EXPECT_EQ(reference::Checksum(sent), 0);
  EXPECT_EQ(std::memcmp(fake::record().sentTo.data(), &channel.target, sizeof channel.target), 0);
}

TEST_F(Sender, TwoRequestsDifferOnlyInStampAndChecksum) {
  // The stamps begin with the bytes E8 03 and D0 07. With everything else equal, the two checksums
  // must differ as well.
  fake::script().counterReadings = {1000, 2000};
  std::int32_t sentBytes = 0;
  ASSERT_EQ(SendEchoRequest(channel, 4, sentBytes), StatusOk);
  ASSERT_EQ(SendEchoRequest(channel, 4, sentBytes), StatusOk);
  const Bytes& first = fake::record().sentMessages.at(0);
  const Bytes& second = fake::record().sentMessages.at(1);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const bool stampOrChecksum = i == 2 || i == 3 || (i >= 12 && i < 20);
    if (!stampOrChecksum) {
      EXPECT_EQ(first[i], second[i]) << "byte " << i;
    }
  }
  EXPECT_NE(Bytes(first.begin() + 12, first.begin() + 20),
            Bytes(second.begin() + 12, second.begin() + 20));
  EXPECT_NE(Bytes(first.begin() + 2, first.begin() + 4),
            Bytes(second.begin() + 2, second.begin() + 4));
}

// Preparing comes before the stamp is read, so its cost stays out of the measured round trip. It
// is an optional help: when it fails, the send goes ahead and the error code stays as it was.
TEST_F(Sender, ReadiesTheSendBeforeTheStampAndGoesOnWhateverCameOfIt) {
  for (const bool prepareFails : {false, true}) {
    fake::Reset();
    // Set after the reset, which would clear it; it shows that neither the preparation nor the
    // send touches the code.
    fake::record().lastError = 1234;
    fake::script().prepareFails = prepareFails;
    fake::script().counterReadings = {0x0102030405060708};
    std::int32_t sentBytes = 0;
    ASSERT_EQ(SendEchoRequest(channel, 6, sentBytes), StatusOk) << prepareFails;
    EXPECT_EQ(sentBytes, 52) << prepareFails;
    EXPECT_EQ(platform::WSAGetLastError(), 1234) << prepareFails;
    ASSERT_EQ(fake::record().preparedMessages.size(), 1U);
    ASSERT_EQ(fake::record().sentMessages.size(), 1U);
    // Readied with everything but the stamp and the checksum, which came after it.
    Bytes want = fake::record().sentMessages[0];
    // Blanking the checksum and the stamp in the sent message gives what the preparation must have
    // seen: both fields still zero.
    std::fill(want.begin() + 2, want.begin() + 4, 0);
    std::fill(want.begin() + 12, want.begin() + 20, 0);
    EXPECT_EQ(fake::record().preparedMessages[0], want) << prepareFails;
    EXPECT_EQ(
        std::memcmp(&fake::record().sentMessages[0][12], "\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0)
        << prepareFails;
  }
}

// SendEchoRequest keeps sending the unsent tail until nothing remains, a send fails, or too many
// sends in a row take nothing.
TEST_F(Sender, SendsTheRemainderAfterAPartialSend) {
  struct Case {
    const char* name;
    std::deque<fake::Send> sends;
    EchoStatus status;
    std::int32_t sentBytes;
    std::vector<int> lengths;  // asked of each sendto
  };
  // A byte at a time, and single bytes each after as many sends that took nothing as may
  // come in a row: every byte is progress.
  Case byteByByte{"a byte at a time", {}, StatusOk, 52, {}};
  // Thirty-two sends are asked for 32, 31 and so on down to 1 byte.
  for (int remainder = 32; remainder > 0; --remainder) {
    byteByByte.sends.push_back({.taken = 1});
    byteByByte.lengths.push_back(remainder);
  }
  Case bytesBetweenNothing{"single bytes between sends that take nothing", {}, StatusOk, 52, {}};
  for (const int taken : {1, 1, 30}) {
    // One send short of the limit takes nothing, then one makes progress. The count must start
    // again after each byte taken, or the second round would give up.
    for (int i = 1; i < MaxSendsWithoutProgress; ++i) {
      bytesBetweenNothing.sends.push_back({.taken = 0});
    }
    bytesBetweenNothing.sends.push_back({.taken = taken});
  }
  // Each remainder is asked for as often as the limit allows: the sends that took nothing plus the
  // one that took something.
  for (const int remainder : {32, 31, 30}) {
    bytesBetweenNothing.lengths.insert(bytesBetweenNothing.lengths.end(), MaxSendsWithoutProgress,
                                       remainder);
  }
  // A finished send reports 20 header bytes plus what the sends took, so 10 + 30 gives 60 even
  // though only 22 were asked for. A failure reports the bytes taken before it without the header,
  // here 10.
  const std::vector<Case> cases = {
      {"in two parts", {{.taken = 10}, {.taken = 22}}, StatusOk, 52, {32, 22}},
      {"more than asked", {{.taken = 10}, {.taken = 30}}, StatusOk, 60, {32, 22}},
      {"no progress, then all", {{.taken = 0}, {.taken = 32}}, StatusOk, 52, {32, 32}},
      {"part, then failing",
       {{.taken = 10}, {.error = platform::WSAEHOSTUNREACH}},
       StatusSocketError,
       10,
       {32, 22}},
      byteByByte,
      bytesBetweenNothing,
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::script().sends = c.sends;
    std::int32_t sentBytes = -1;
    EXPECT_EQ(SendEchoRequest(channel, 1, sentBytes), c.status) << c.name;
    EXPECT_EQ(sentBytes, c.sentBytes) << c.name;
    const auto& messages = fake::record().sentMessages;
    // This must stop the test on a mismatch, since the lines below index the first two messages;
    // each case makes at least two sends, a failing one included.
    ASSERT_EQ(messages.size(), c.lengths.size()) << c.name;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(static_cast<int>(messages[i].size()), c.lengths[i]) << c.name;
    }
    // The remainder is the tail of the same message.
    const Bytes& whole = messages[0];
    const Bytes& rest = messages[1];
    // With 10 bytes taken, the second send must equal the last 22 bytes of the first, not a
    // message built anew with another stamp.
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.end() - static_cast<long>(rest.size())))
        << c.name;
  }
}

TEST_F(Sender, FailuresKeepTheLayersCode) {
  struct Case {
    int error;
    EchoStatus status;
  };
  // A time-out has a status of its own; other codes share the socket error status, and the code
  // itself stays readable for the caller.
  for (const Case c : {Case{platform::WSAETIMEDOUT, StatusTimedOut},
                       Case{platform::WSAENETUNREACH, StatusSocketError},
                       Case{platform::WSAEACCES, StatusSocketError}}) {
    fake::Reset();
    fake::script().sends = {{.error = c.error}};
    std::int32_t sentBytes = -1;
    EXPECT_EQ(SendEchoRequest(channel, 0, sentBytes), c.status) << c.error;
    EXPECT_EQ(sentBytes, 0) << c.error;
    EXPECT_EQ(platform::WSAGetLastError(), c.error);
    EXPECT_EQ(fake::record().sentMessages.size(), 1U) << "nothing is retried after a failure";
  }
}

TEST_F(Sender, GivesUpOnASocketThatTakesNothing) {
  // The script has to outlast the limit, because an unscripted send takes the whole message and
  // would end the loop with success.
  fake::script().sends.assign(100, fake::Send{.taken = 0});
  std::int32_t sentBytes = -1;
  EXPECT_EQ(SendEchoRequest(channel, 0, sentBytes), StatusSocketError);
  // The scripted sends report no error of their own, so the caller still gets a code that explains
  // the failure.
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOBUFS);
  EXPECT_EQ(fake::record().sentMessages.size(), static_cast<std::size_t>(MaxSendsWithoutProgress));
  EXPECT_EQ(sentBytes, 0);
}

TEST_F(Sender, NoMemoryLeavesSentBytesAndTheCodeAlone) {
  fake::record().lastError = 1234;
  // 32 is the size of the message array, so the failure comes before anything is built or sent.
  failing_new::FailNextArrayOfSize(32);
  std::int32_t sentBytes = 77;
  EXPECT_EQ(SendEchoRequest(channel, 0, sentBytes), StatusNoMemory);
  EXPECT_EQ(sentBytes, 77);
  EXPECT_EQ(platform::WSAGetLastError(), 1234);
  EXPECT_TRUE(fake::record().sentMessages.empty());
}

// ---- Receiving ----

struct Outcome {
  // What one wait gave back. The -1 values are none that a successful wait returns, so they mark
  // outputs that were never written.
  EchoStatus status;
  platform::sockaddr_in from;
  std::int32_t replyBytes = -1;
  double replyMs = -1.0;
  std::int32_t ttl = -1;
};

using Receiver = Exchange;

Outcome Await(const EchoChannel& channel, std::uint16_t sequence) {
  Outcome outcome{};
  // An address that still reads 0xAAAAAAAA afterwards was not written by the wait.
  std::memset(&outcome.from, 0xAA, sizeof outcome.from);
  outcome.status = AwaitEchoReply(channel, sequence, outcome.from, outcome.replyBytes,
                                  outcome.replyMs, outcome.ttl);
  return outcome;
}

fake::Receive From(std::uint32_t address, const Bytes& bytes, std::int64_t elapsedNs = 0) {
  return fake::Receive{.bytes = bytes, .fromAddress = address, .elapsedNs = elapsedNs};
}

TEST_F(Receiver, TimesTheMatchingReply) {
  fake::script().receives = {
      From(Target, Datagram(Echo{.sequence = 3, .sentCounter = 1000, .ttl = 57}))};
  // The first reading starts the wait and the second ends the round trip. The time runs from the
  // stamp echoed in the datagram, 1000, and not from the start of the wait, 500, so the result is
  // 12'345'678 ns.
  fake::script().counterReadings = {500, 1000 + 12'345'678};
  const Outcome got = Await(channel, 3);
  ASSERT_EQ(got.status, StatusOk);
  EXPECT_EQ(got.replyBytes, 52) << "the IPv4 header counts";
  EXPECT_EQ(got.ttl, 57);
  EXPECT_DOUBLE_EQ(got.replyMs, 12.345678);
  EXPECT_EQ(got.from.sin_addr.s_addr, Target);
  EXPECT_EQ(fake::record().calls, (std::vector<std::string>{"recvfrom(100,1104,0,16)"}));
}

TEST_F(Receiver, AnswersAfterUnrelatedTraffic) {
  // Without a fill the datagram has 20 + 20 bytes. The byte removed is the top byte of a zero
  // stamp, so the checksum still holds and the length alone decides.
  Bytes shortDatagram = Datagram(Echo{.sequence = 2, .fillLength = 0});
  shortDatagram.pop_back();  // 39 bytes, otherwise a perfect match
  Bytes pastItsEnd = Datagram(Echo{.sequence = 2});
  pastItsEnd[0] = 0x4F;  // IHL 15: the echo would start at byte 60 of 52
  struct Case {
    const char* name;
    fake::Receive unrelated;
  };
  // Each datagram fails in a single respect and would otherwise be taken as the answer. The
  // identifier 4 is what 1024 becomes when its two bytes are read in the wrong order.
  const std::vector<Case> cases = {
      {"late reply to the previous probe", From(Target, Datagram(Echo{.sequence = 1}))},
      {"another identifier", From(Target, Datagram(Echo{.identifier = 1025, .sequence = 2}))},
      {"identifier in network order", From(Target, Datagram(Echo{.identifier = 4, .sequence = 2}))},
      {"another thread", From(Target, Datagram(Echo{.sequence = 2, .threadId = 29}))},
      {"39 bytes", From(Target, shortDatagram)},
      {"header length past the end", From(Target, pastItsEnd)},
      {"the right message from another address", From(Elsewhere, Datagram(Echo{.sequence = 2}))},
  };
  for (const Case& c : cases) {
    fake::Reset();
    // The ttl 9 tells the real answer from the unrelated datagram, which carries the default 64.
    fake::script().receives = {c.unrelated, From(Target, Datagram(Echo{.sequence = 2, .ttl = 9}))};
    const Outcome got = Await(channel, 2);
    EXPECT_EQ(got.status, StatusOk) << c.name;
    EXPECT_EQ(got.ttl, 9) << c.name;
    EXPECT_EQ(got.from.sin_addr.s_addr, Target) << c.name;
    // One receive for the discarded datagram and one for the answer; nothing is read after the
    // match.
    EXPECT_EQ(fake::record().calls.size(), 2U) << c.name;
  }
}

TEST_F(Receiver, ReadsPastIpOptions) {
  // Six header words put the echo at byte 24 instead of 20, so a fixed offset would miss the
  // identifier. The reported size grows with the header: 24 + 32 = 56.
  fake::script().receives = {
      From(Target, Datagram(Echo{.sequence = 5, .ttl = 33, .headerWords = 6}))};
  const Outcome got = Await(channel, 5);
  ASSERT_EQ(got.status, StatusOk);
  EXPECT_EQ(got.replyBytes, 56);
  EXPECT_EQ(got.ttl, 33);
}

TEST_F(Receiver, EndsTheRoundTripWhereTheSystemStampedTheArrival) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> arrival;
    double replyMs;
  };
  // The request was stamped at 1 s; the wait reads the counter at 1.5 s after the answer.
  const std::vector<Case> cases = {
      {"stamped on arrival", 1'000'000'000 + 20 * Ms, 20.0},
      {"stamped at the request's own stamp", 1'000'000'000, 0.0},
      {"no stamp: the counter after the match", std::nullopt, 500.0},
      {"a stamp before the request's: the counter", 1'000'000'000 - 1, 500.0},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::Receive answer =
        From(Target, Datagram(Echo{.sequence = 4, .sentCounter = 1'000'000'000}));
    answer.arrivalNs = c.arrival;
    fake::script().receives = {answer};
    fake::script().counterReadings = {1'000'000'000, 1'500'000'000};
    const Outcome got = Await(channel, 4);
    ASSERT_EQ(got.status, StatusOk) << c.name;
    EXPECT_DOUBLE_EQ(got.replyMs, c.replyMs) << c.name;
  }
}

TEST_F(Receiver, OurOwnRequestAndDamagedAnswersAreNoAnswer) {
  // The request loops back when the program probes its own host, and a reflecting host sends
  // it back as it is; an answer whose checksum does not hold was damaged on the way.
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const std::vector<Case> cases = {
      {"the request itself", Datagram(Echo{.type = 8, .sequence = 3})},
      {"an answer damaged on the way", Datagram(Echo{.sequence = 3, .damaged = true})},
  };
  for (const Case& c : cases) {
    // Discarded, the wait goes on to the answer...
    fake::Reset();
    fake::script().receives = {From(Target, c.datagram),
                               From(Target, Datagram(Echo{.sequence = 3, .ttl = 9}))};
    Outcome got = Await(channel, 3);
    EXPECT_EQ(got.status, StatusOk) << c.name;
    EXPECT_EQ(got.ttl, 9) << c.name;
    EXPECT_EQ(fake::record().calls.size(), 2U) << c.name;
    // ... unless the deadline has passed by then.
    fake::Reset();
    // Arriving after exactly 1500 ms already counts as past the deadline, so no second receive is
    // tried.
    fake::script().receives = {From(Target, c.datagram, 1500 * Ms)};
    got = Await(channel, 3);
    EXPECT_EQ(got.status, StatusTimedOut) << c.name;
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAETIMEDOUT) << c.name;
    EXPECT_EQ(fake::record().calls.size(), 2U) << c.name << ": a receive, then the code set";
  }
}

// A matching message that is neither an echo reply nor an echo request is final: the wait returns
// without looking for a better one and writes no size, ttl or time.
TEST_F(Receiver, AMatchingMessageOfAnotherTypeEndsTheWaitAtOnce) {
  fake::record().lastError = 4321;
  // The good answer in second place must stay unread; a wait that went on would find it and
  // succeed.
  fake::script().receives = {From(Target, Datagram(Echo{.type = 14, .sequence = 0})),
                             From(Target, Datagram(Echo{.sequence = 0}))};
  const Outcome got = Await(channel, 0);
  EXPECT_EQ(got.status, StatusNotEchoReply);
  EXPECT_EQ(fake::record().calls.size(), 1U) << "the wait ends with the first receive";
  EXPECT_EQ(platform::WSAGetLastError(), 4321) << "the code is not the receiver's to set";
  EXPECT_EQ(got.replyBytes, -1);
  EXPECT_EQ(got.ttl, -1);
  EXPECT_EQ(got.replyMs, -1.0);
}

TEST_F(Receiver, ADatagramCutShortEndsTheWaitOnlyWhenItIsTheAnswer) {
  // The socket layer reports a datagram longer than the buffer as 10040, with the part that
  // fitted delivered; its checksum cannot be checked, everything else can.
  const auto cut = [](std::uint32_t from, Echo echo) {
    // The datagram becomes 20 + 20 + 1200 = 1240 bytes, longer than the 1104-byte receive buffer.
    echo.fillLength = 1200;
    return fake::Receive{
        .bytes = Datagram(echo), .fromAddress = from, .error = platform::WSAEMSGSIZE};
  };
  struct Case {
    const char* name;
    fake::Receive first;
    EchoStatus status;
    int code;
  };
  // A damaged answer that was cut still ends the wait, because its checksum covers bytes that
  // never arrived. Datagrams that fail on sender, identifier, thread, sequence or type are
  // discarded, error code and all, and the wait goes on to the whole answer.
  const std::vector<Case> cases = {
      {"the answer", cut(Target, Echo{.sequence = 2}), StatusSocketError, platform::WSAEMSGSIZE},
      {"the answer, damaged", cut(Target, Echo{.sequence = 2, .damaged = true}), StatusSocketError,
       platform::WSAEMSGSIZE},
      {"another sequence", cut(Target, Echo{.sequence = 3}), StatusOk, 0},
      {"another thread", cut(Target, Echo{.sequence = 2, .threadId = 29}), StatusOk, 0},
      {"another identifier", cut(Target, Echo{.identifier = 9, .sequence = 2}), StatusOk, 0},
      {"another sender", cut(Elsewhere, Echo{.sequence = 2}), StatusOk, 0},
      {"an echo request", cut(Target, Echo{.type = 8, .sequence = 2}), StatusOk, 0},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::script().receives = {c.first, From(Target, Datagram(Echo{.sequence = 2}))};
    const Outcome got = Await(channel, 2);
    EXPECT_EQ(got.status, c.status) << c.name;
    if (c.status == StatusSocketError) {
      EXPECT_EQ(platform::WSAGetLastError(), c.code) << c.name;
      EXPECT_EQ(fake::record().calls.size(), 1U) << c.name;
    } else {
      EXPECT_EQ(fake::record().calls.size(), 2U) << c.name;
    }
  }
  // A stranger's cut datagram at the deadline ends the wait as a time-out.
  fake::Reset();
  // The sequence 7 is not the awaited 2, so the final code must be the time-out and not the 10040
  // of the cut datagram.
  fake::Receive late = cut(Target, Echo{.sequence = 7});
  late.elapsedNs = 1500 * Ms;
  fake::script().receives = {late};
  EXPECT_EQ(Await(channel, 2).status, StatusTimedOut);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAETIMEDOUT);
}

TEST_F(Receiver, ADiscardedDatagramAtTheDeadlineEndsTheWait) {
  struct Case {
    std::int64_t discardedAt;
    EchoStatus status;
  };
  // With a start at 0 the deadline is 1'500'000'000 ns. A datagram discarded at that very reading
  // ends the wait, while one nanosecond less leaves room for another receive.
  for (const Case c : {Case{1'500'000'000, StatusTimedOut}, Case{1'499'999'999, StatusOk},
                       Case{4'000'000'000, StatusTimedOut}}) {
    fake::Reset();
    fake::script().counterReadings = {0, c.discardedAt};
    fake::script().receives = {From(Target, Datagram(Echo{.sequence = 0})),
                               From(Target, Datagram(Echo{.sequence = 7}))};
    const Outcome got = Await(channel, 7);
    EXPECT_EQ(got.status, c.status) << c.discardedAt;
    if (c.status == StatusTimedOut) {
      EXPECT_EQ(platform::WSAGetLastError(), platform::WSAETIMEDOUT);
      // No receive timed out here, so the wait sets the code itself and the caller sees the same
      // 10060 as after a real time-out.
      EXPECT_EQ(fake::record().calls.back(), "WSASetLastError(10060)");
      EXPECT_EQ(got.replyBytes, -1);
    }
  }
}

TEST_F(Receiver, FailedReceives) {
  fake::Receive oversize = fake::Answer(Target, 64, 0);
  oversize.paddedLength = 1200;
  oversize.error = platform::WSAEMSGSIZE;
  struct Case {
    const char* name;
    fake::Receive receive;
    EchoStatus status;
    int code;
    bool fromWritten;
  };
  const std::vector<Case> cases = {
      {"time-out", fake::TimedOut(), StatusTimedOut, platform::WSAETIMEDOUT, false},
      {"the answer, longer than the buffer", oversize, StatusSocketError, platform::WSAEMSGSIZE,
       true},
      {"network down", fake::Failing(platform::WSAENETDOWN), StatusSocketError,
       platform::WSAENETDOWN, false},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::script().receives = {c.receive};
    std::int32_t sentBytes = 0;
    // The fake's answer is made from the last request sent. Without this send the oversized
    // datagram would not match and would be discarded.
    ASSERT_EQ(SendEchoRequest(channel, 0, sentBytes), StatusOk);  // what the answer echoes
    const Outcome got = Await(channel, 0);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(platform::WSAGetLastError(), c.code) << c.name;
    EXPECT_EQ(got.replyBytes, -1) << c.name;
    EXPECT_EQ(got.ttl, -1) << c.name;
    EXPECT_EQ(got.replyMs, -1.0) << c.name;
    // When the first receive fails without a sender, from keeps what the caller had.
    EXPECT_EQ(got.from.sin_addr.s_addr, c.fromWritten ? Target : 0xAAAAAAAAU) << c.name;
  }
}

// The sender's address is written by each receive, discarded datagrams included. After a failure
// it is therefore no proof that the target answered.
TEST_F(Receiver, FromHoldsTheLastSenderAfterAFailure) {
  fake::script().receives = {From(Elsewhere, Datagram(Echo{.identifier = 9})), fake::TimedOut()};
  const Outcome got = Await(channel, 0);
  EXPECT_EQ(got.status, StatusTimedOut);
  EXPECT_EQ(got.from.sin_addr.s_addr, Elsewhere);
}

// A counter frequency of 0 means that time cannot be measured, so the wait has no deadline of its
// own and ends on an answer or a failed receive.
TEST_F(Receiver, WithoutACounterTimesAreZeroAndOnlyTheSocketEndsAWait) {
  fake::script().frequency = 0;
  // Twenty strangers at 400 ms each make 8000 ms, far past the 1500 ms time-out, and the wait
  // still goes on to the 21st receive.
  for (int i = 0; i < 20; ++i) {
    fake::script().receives.push_back(From(Elsewhere, Datagram(Echo{.sequence = 1}), 400 * Ms));
  }
  fake::script().receives.push_back(From(Target, Datagram(Echo{.sequence = 1, .sentCounter = 5})));
  const Outcome got = Await(channel, 1);
  ASSERT_EQ(got.status, StatusOk);
  EXPECT_EQ(got.replyMs, 0.0);
  EXPECT_EQ(fake::record().calls.size(), 21U);
}

TEST_F(Receiver, NoMemoryReceivesNothing) {
  fake::record().lastError = 1234;
  // The buffer is allocated before the first receive, so this failure uses up no datagram and
  // leaves the address and the error code as they were.
  failing_new::FailNextArrayOfSize(ReceiveBufferLength);
  const Outcome got = Await(channel, 0);
  EXPECT_EQ(got.status, StatusNoMemory);
  EXPECT_TRUE(fake::record().calls.empty()) << "no receive, no code set";
  EXPECT_EQ(platform::WSAGetLastError(), 1234);
  EXPECT_EQ(got.from.sin_addr.s_addr, 0xAAAAAAAAU);
}

}  // namespace
