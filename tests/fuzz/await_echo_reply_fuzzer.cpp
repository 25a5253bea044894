// A whole AwaitEchoReply, fed by the scripted platform with datagrams cut from the input, and
// held to a model of the wait: which datagram ends it, with what status, and what it writes.
//
// Input, little-endian: the awaited sequence (2 bytes); the counter when the wait starts, in
// nanoseconds (7 bytes, of which the top two bits are flags: bit 55 the receive buffer cannot
// be allocated, bit 54 the counter's frequency reads 0; the rest up to 208 days of uptime);
// then receives until the input runs out, each a control byte, for a stamped datagram the
// system's arrival stamp (8 bytes, any value), a length (2 bytes, cut to what is left) and that
// many bytes.
// A datagram matches only when its ICMP checksum verifies (not checked for one cut short) and
// it is not an echo request.
// Control bits 0-1: the sender (0 and 1 the target, 2 a neighbour, 3 the target's address with
// its bytes swapped); bits 2-3: 0 a datagram, 1 a datagram with the system's arrival stamp, 2
// a time-out, 3 another socket error; bits 4-7: hundreds of milliseconds that pass before the
// receive returns.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "echo/echo_channel.h"
#include "echo/echo_exchange.h"
#include "echo/probe_message.h"
#include "platform/platform.h"
#include "tests/fake/fake_platform.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/reference/checksum.h"
#include "tests/unit/failing_new.h"

namespace {

using fuzzing::LittleEndian;
using fuzzing::Require;

const std::uint32_t Target = fake::Address(198, 51, 100, 2);
const std::array<std::uint32_t, 4> Senders = {Target, Target, fake::Address(198, 51, 100, 3),
                                              fake::Address(2, 100, 51, 198)};

struct Input {
  std::uint16_t sequence = 0;
  std::int64_t startNs = 0;
  bool bufferFails = false;
  bool frequencyZero = false;
  std::deque<fake::Receive> receives;
};

Input Parse(std::span<const std::uint8_t> data) {
  Input input;
  if (data.size() < 9) {
    return input;
  }
  input.sequence = static_cast<std::uint16_t>(LittleEndian(data, 0, 2));
  const std::uint64_t start = LittleEndian(data, 2, 7);
  input.bufferFails = ((start >> 55U) & 1U) != 0;
  input.frequencyZero = ((start >> 54U) & 1U) != 0;
  input.startNs = static_cast<std::int64_t>(start & ((std::uint64_t{1} << 54U) - 1));
  std::size_t at = 9;
  while (data.size() - at >= 3) {
    const std::uint8_t control = data[at];
    const bool stamped = ((control >> 2U) & 3U) == 1;
    std::optional<std::int64_t> arrivalNs;
    if (stamped) {
      if (data.size() - at < 11) {
        break;
      }
      arrivalNs = static_cast<std::int64_t>(LittleEndian(data, at + 1, 8));
      at += 8;
    }
    const std::size_t length =
        std::min<std::size_t>(LittleEndian(data, at + 1, 2), data.size() - at - 3);
    const auto bytes = data.subspan(at + 3, length);
    at += 3 + length;

    fake::Receive receive{.fromAddress = Senders.at(control & 3U),
                          .elapsedNs = std::int64_t{control >> 4U} * 100 * fake::NsPerMs};
    switch ((control >> 2U) & 3U) {
      case 2:
        // A time-out writes neither bytes nor sender.
        receive.error = platform::WSAETIMEDOUT;
        receive.deliversSender = false;
        break;
      case 3:
        receive.error = platform::WSAENETDOWN;
        receive.deliversSender = false;
        break;
      default:
        receive.bytes.assign(bytes.begin(), bytes.end());
        // As the socket layer does with a datagram longer than the buffer: an error, with its
        // first bytes and its sender delivered all the same.
        if (bytes.size() > static_cast<std::size_t>(ReceiveBufferLength)) {
          receive.error = platform::WSAEMSGSIZE;
        }
        receive.arrivalNs = arrivalNs;
        break;
    }
    input.receives.push_back(std::move(receive));
  }
  return input;
}

// What the wait must do with these receives.
struct Outcome {
  EchoStatus status = StatusTimedOut;
  std::size_t receives = 0;             // recvfrom calls made
  int error = platform::WSAETIMEDOUT;   // the last-error code a failure leaves
  std::optional<std::uint32_t> sender;  // the last sender written to from, if any
  std::size_t replyBytes = 0;
  std::uint8_t ttl = 0;
  std::int64_t sentCounter = 0;
  std::int64_t arrivalNs = 0;
};

Outcome Model(const Input& input, const EchoChannel& channel) {
  Outcome outcome;
  if (input.bufferFails) {
    outcome.status = StatusNoMemory;
    return outcome;
  }
  std::int64_t nowNs = input.startNs;
  for (const fake::Receive& receive : input.receives) {
    ++outcome.receives;
    nowNs += receive.elapsedNs;
    if (receive.deliversSender) {
      outcome.sender = receive.fromAddress;
    }
    // A datagram longer than the buffer is looked at as far as it fitted.
    const bool cut = receive.error == platform::WSAEMSGSIZE;
    if (receive.error != 0 && !cut) {
      outcome.status = receive.error == platform::WSAETIMEDOUT ? StatusTimedOut : StatusSocketError;
      outcome.error = receive.error;
      return outcome;
    }
    const std::span<const std::uint8_t> d(
        receive.bytes.data(),
        std::min(receive.bytes.size(), static_cast<std::size_t>(ReceiveBufferLength)));
    const std::size_t header = d.empty() ? 0 : std::size_t{d[0] & 0x0FU} * 4;
    const bool ours = d.size() >= 40 && header >= 20 && d.size() >= header + 20 &&
                      LittleEndian(d, header + 4, 2) == ProbeIdentifier &&
                      LittleEndian(d, header + 6, 2) == input.sequence &&
                      LittleEndian(d, header + 8, 4) == fake::script().threadId &&
                      receive.fromAddress == channel.target.sin_addr.s_addr &&
                      d[header] != EchoRequestType &&
                      (cut || reference::Checksum(d.subspan(header)) == 0);
    if (ours && cut) {
      outcome.status = StatusSocketError;
      outcome.error = platform::WSAEMSGSIZE;
      return outcome;
    }
    if (ours) {
      outcome.status = d[header] == EchoReplyType ? StatusOk : StatusNotEchoReply;
      outcome.replyBytes = d.size();
      outcome.ttl = d[8];
      outcome.sentCounter = static_cast<std::int64_t>(LittleEndian(d, header + 12, 8));
      outcome.arrivalNs = nowNs;
      // The system's stamp ends the round trip instead, unless it lies before the request's
      // own stamp (counted with wrapping, as the counter does).
      if (receive.arrivalNs &&
          static_cast<std::int64_t>(static_cast<std::uint64_t>(*receive.arrivalNs) -
                                    static_cast<std::uint64_t>(outcome.sentCounter)) >= 0) {
        outcome.arrivalNs = *receive.arrivalNs;
      }
      return outcome;
    }
    // Without a frequency no time is seen to pass, and only the receives end the wait.
    if (!input.frequencyZero &&
        nowNs - input.startNs >= std::int64_t{channel.timeoutMs} * fake::NsPerMs) {
      return outcome;
    }
  }
  // The script has run out: the fake's next receive times out after 1.5 s, as a silent host's.
  ++outcome.receives;
  return outcome;
}

// The milliseconds from one counter reading to another that the engine reports.
double ExpectedMilliseconds(const Input& input, std::int64_t from, std::int64_t to) {
  if (input.frequencyZero) {
    return 0.0;
  }
  std::int64_t elapsedNs = 0;
  if (__builtin_sub_overflow(to, from, &elapsedNs)) {
    elapsedNs = static_cast<std::int64_t>(static_cast<std::uint64_t>(to) -
                                          static_cast<std::uint64_t>(from));
  }
  return static_cast<double>(elapsedNs) / 1e9 * 1000.0;
}

std::size_t ReceivesMade() {
  const auto& calls = fake::record().calls;
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(),
                    [](const std::string& call) { return call == "recvfrom(100,1104,0,16)"; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input = Parse(std::span<const std::uint8_t>(data, size));
  fake::Reset();
  EchoChannel channel;
  Require(OpenChannel(channel) && ResolveTarget(channel, "198.51.100.2"), "the channel opens");
  const Outcome want = Model(input, channel);
  fake::script().receives = std::move(input.receives);
  fake::record().nowNs = input.startNs;
  if (input.frequencyZero) {
    fake::script().frequency = 0;
  }
  failing_new::Reset();
  if (input.bufferFails) {
    failing_new::FailNextArrayOfSize(ReceiveBufferLength);
  }

  // Values the wait has no reason to write, to show what it left alone.
  platform::sockaddr_in from{};
  std::memset(&from, 0x5A, sizeof from);
  const platform::sockaddr_in unwritten = from;
  std::int32_t replyBytes = -1;
  double replyMs = -1.0;
  std::int32_t ttl = -1;
  const EchoStatus status = AwaitEchoReply(channel, input.sequence, from, replyBytes, replyMs, ttl);

  failing_new::Reset();
  Require(status == want.status, "the status of the datagram or failure that ends the wait");
  Require(ReceivesMade() == want.receives,
          "the wait reads up to the receive that ends it, no more");
  if (want.sender) {
    Require(from.sin_family == platform::AF_INET && from.sin_addr.s_addr == *want.sender,
            "from holds the sender of the last datagram received");
  } else {
    Require(std::memcmp(&from, &unwritten, sizeof from) == 0, "from untouched without a sender");
  }
  if (status == StatusOk) {
    Require(replyBytes >= 40 && replyBytes <= ReceiveBufferLength,
            "an answer's size lies between 40 bytes and the buffer's length");
    Require(static_cast<std::size_t>(replyBytes) == want.replyBytes,
            "replyBytes is the size of the answer, its IPv4 header included");
    Require(ttl >= 0 && ttl <= 255 && ttl == want.ttl, "ttl is the answer's time-to-live");
    Require(replyMs == ExpectedMilliseconds(input, want.sentCounter, want.arrivalNs),
            "replyMs runs from the echoed stamp to the answer's arrival");
  } else {
    Require(replyBytes == -1 && replyMs == -1.0 && ttl == -1,
            "replyBytes, replyMs and ttl are left alone when there is no answer");
  }
  if (status == StatusTimedOut || status == StatusSocketError) {
    Require(platform::WSAGetLastError() == want.error, "the last-error code tells why it failed");
  }
  Require(fake::record().sentMessages.empty() && fake::record().socketsClosed == 0,
          "a wait sends nothing and closes nothing");
  return 0;
}
