// The Linux layer's recvfrom, from the kernel's recvmsg on: what arrived, cut to the buffer;
// the sender; the control messages, with the arrival stamp read from them and, on the echo
// datagram socket, the IPv4 header rebuilt from them; and what a receive that would block, is
// interrupted or fails becomes. The kernel's side is tests/fuzz/scripted_kernel.cpp's; the
// layer's code runs as the program runs it. Held to a model of what the receive delivers.
//
// Input, little-endian. 11 bytes first: flags (bit 0 the raw socket is refused, so the layer
// opens an echo datagram socket; bit 1 binding identifier 4 fails, so the kernel picks one;
// bit 2 no from record; bit 3 a from record too short; bits 4-5 datagrams queued before the
// filter; bits 6-7 the wall clock set while the layer waits: 1 a second ahead, 2 a second
// back, 3 a millisecond ahead, which is still trusted); the buffer's length (2 bytes, below 2048);
// the identifier the kernel picks (2); the wall clock's lead on the monotonic one in seconds (4);
// the receive time-out in ms (2). Then receives until the input runs out, each a control byte (bits
// 0-1: 0 a datagram, 1 would block, 2 interrupted, 3 failed; bits 2-4: a datagram's bit 2 a sender
// that is not AF_INET and bit 3 an address record of 8 bytes, a blocked receive's wait, a failure's
// errno; bits 5-7: quarter seconds that pass first). A datagram follows with its sender (4
// bytes, network order), port (2), length (2), bytes, and control messages: a count (low 3
// bits), then each a kind byte (low 3 bits the kind, bit 7 a length field below a header), a
// length byte and its data.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scripted_kernel.h"
#include "tests/reference/checksum.h"

namespace {

using fuzzing::LittleEndian;
using fuzzing::Require;
using scripted_kernel::ControlKind;
using scripted_kernel::ControlMessage;
using scripted_kernel::Failure;
using scripted_kernel::Receive;
using scripted_kernel::Wait;

constexpr std::size_t HeaderBytes = 11;
constexpr std::uint16_t OurIdentifier = 4;
constexpr std::int64_t NsPerMs = 1'000'000;
constexpr std::size_t MaxOptions = 40;

struct Input {
  bool rawRefused = false;
  bool identifierTaken = false;
  bool noFrom = false;
  bool shortFrom = false;
  int queued = 0;
  std::size_t bufferLength = 0;
  std::uint16_t picked = 1;
  std::int64_t wallOffsetNs = 0;
  std::int64_t wallStepNs = 0;
  std::uint32_t timeoutMs = 0;
  std::vector<Receive> receives;
};

// The bytes of data from at on, as many as there are up to count; at moves past them.
std::span<const std::uint8_t> Take(std::span<const std::uint8_t> data, std::size_t& at,
                                   std::size_t count) {
  const std::size_t taken = std::min(count, data.size() - at);
  const auto part = data.subspan(at, taken);
  at += taken;
  return part;
}

Input Parse(std::span<const std::uint8_t> data) {
  Input input;
  if (data.size() < HeaderBytes) {
    return input;
  }
  input.rawRefused = (data[0] & 1U) != 0;
  input.identifierTaken = (data[0] & 2U) != 0;
  input.noFrom = (data[0] & 4U) != 0;
  input.shortFrom = (data[0] & 8U) != 0;
  input.queued = static_cast<int>((data[0] >> 4U) & 3U);
  constexpr std::array<std::int64_t, 4> Steps = {0, 1'000 * NsPerMs, -1'000 * NsPerMs, NsPerMs};
  input.wallStepNs = Steps.at((data[0] >> 6U) & 3U);
  input.bufferLength = LittleEndian(data, 1, 2) % 2048;
  input.picked = static_cast<std::uint16_t>(LittleEndian(data, 3, 2));
  if (input.picked == 0) {
    input.picked = 1;  // the kernel never picks 0
  }
  input.wallOffsetNs = static_cast<std::int64_t>(LittleEndian(data, 5, 4)) * 1'000'000'000;
  input.timeoutMs = static_cast<std::uint32_t>(LittleEndian(data, 9, 2));
  std::size_t at = HeaderBytes;
  while (at < data.size()) {
    const std::uint8_t control = data[at++];
    Receive receive;
    receive.kind = static_cast<Receive::Kind>(control & 3U);
    const unsigned detail = (control >> 2U) & 7U;
    receive.elapsedNs = std::int64_t{control >> 5U} * 250 * NsPerMs;
    switch (receive.kind) {
      case Receive::Kind::Datagram: {
        receive.foreignFamily = (detail & 1U) != 0;
        receive.shortName = (detail & 2U) != 0;
        const auto sender = Take(data, at, 6);
        std::array<std::uint8_t, 6> fields{};
        std::ranges::copy(sender, fields.begin());
        std::memcpy(&receive.sender, fields.data(), 4);
        std::memcpy(&receive.senderPort, &fields[4], 2);
        const auto length = Take(data, at, 2);
        const std::size_t count = length.size() == 2 ? LittleEndian(length, 0, 2) : 0;
        const auto bytes = Take(data, at, count);
        receive.bytes.assign(bytes.begin(), bytes.end());
        const auto parts = Take(data, at, 1);
        const std::size_t partCount = parts.empty() ? 0 : parts[0] & 7U;
        for (std::size_t i = 0; i < partCount && at + 2 <= data.size(); ++i) {
          ControlMessage part;
          part.kind = static_cast<ControlKind>((data[at] & 7U) % scripted_kernel::ControlKindCount);
          part.lengthBelowHeader = (data[at] & 0x80U) != 0;
          const std::size_t size = data[at + 1];
          at += 2;
          const auto bytesOfPart = Take(data, at, size);
          part.data.assign(bytesOfPart.begin(), bytesOfPart.end());
          receive.control.push_back(std::move(part));
        }
        break;
      }
      case Receive::Kind::WouldBlock:
        receive.wait = static_cast<Wait>(detail & 3U);
        break;
      case Receive::Kind::Interrupted:
        break;
      case Receive::Kind::Failed:
        receive.failure = static_cast<Failure>(detail % scripted_kernel::FailureCount);
        break;
    }
    input.receives.push_back(std::move(receive));
  }
  return input;
}

// What the readers of the control messages find: none at all when the kernel cut them short;
// otherwise those that the C library's walk reaches, which stops at a length field below its
// header.
struct Found {
  bool cut = false;
  std::vector<const ControlMessage*> visible;
};

Found Walk(const std::vector<ControlMessage>& parts, std::size_t room) {
  Found found;
  std::size_t used = 0;
  bool walking = true;
  for (const ControlMessage& part : parts) {
    const std::size_t left = room - used;
    if (left < scripted_kernel::ControlHeaderLength() ||
        scripted_kernel::ControlHeaderLength() + part.data.size() > left) {
      found.cut = true;
      return found;
    }
    if (part.lengthBelowHeader) {
      walking = false;
    }
    if (walking) {
      found.visible.push_back(&part);
    }
    used += std::min(scripted_kernel::ControlSpace(part.data.size()), left);
  }
  return found;
}

struct RebuiltHeader {
  std::uint8_t ttl = 0;
  std::uint8_t typeOfService = 0;
  std::uint32_t destination = 0;
  std::span<const std::uint8_t> options;
};

std::optional<RebuiltHeader> HeaderOf(const Found& found) {
  if (found.cut) {
    return std::nullopt;
  }
  RebuiltHeader header;
  bool ttl = false;
  bool destination = false;
  for (const ControlMessage* part : found.visible) {
    const std::vector<std::uint8_t>& d = part->data;
    switch (part->kind) {
      case ControlKind::Ttl:
        if (d.size() >= sizeof(int)) {
          int value = 0;
          std::memcpy(&value, d.data(), sizeof value);
          header.ttl = static_cast<std::uint8_t>(value);
          ttl = true;
        }
        break;
      case ControlKind::TypeOfService:
        if (!d.empty()) {
          header.typeOfService = d[0];
        }
        break;
      case ControlKind::PacketInfo:
        // in_pktinfo: the interface (4 bytes), the local address, then the destination.
        if (d.size() >= 12) {
          std::memcpy(&header.destination, &d[8], 4);
          destination = true;
        }
        break;
      case ControlKind::Options:
      case ControlKind::ReceivedOptions:
        header.options = std::span<const std::uint8_t>(d.data(), std::min(d.size(), MaxOptions));
        break;
      default:
        break;
    }
  }
  if (!ttl || !destination) {
    return std::nullopt;
  }
  return header;
}

// When the stamp says the datagram arrived, on the counter, if it carries one: how long before
// the receive returned (the scripted kernel stamps it so) is all that decides it.
struct Stamp {
  bool present = false;
  std::int64_t ageNs = 0;
};

Stamp StampOf(const Found& found) {
  if (found.cut) {
    return {};
  }
  for (const ControlMessage* part : found.visible) {
    if (part->kind == ControlKind::Timestamp && part->data.size() >= 16) {
      std::uint64_t age = 0;
      for (std::size_t i = 8; i-- > 0;) {
        age = (age << 8U) | part->data[i];
      }
      constexpr std::int64_t Longest = std::int64_t{1} << 40;
      return {true, std::clamp(static_cast<std::int64_t>(age), -Longest, Longest)};
    }
  }
  return {};
}

std::uint16_t Be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

// The IPv4 datagram that an echo datagram socket's message is delivered as.
std::vector<std::uint8_t> Rebuilt(const RebuiltHeader& header, std::uint32_t source,
                                  const std::vector<std::uint8_t>& icmp, std::uint16_t bound) {
  const std::size_t headerLength = 20 + (header.options.size() + 3) / 4 * 4;
  std::vector<std::uint8_t> datagram(headerLength, 0);
  const std::size_t total = headerLength + icmp.size();
  datagram[0] = static_cast<std::uint8_t>(0x40U | (headerLength / 4));
  datagram[1] = header.typeOfService;
  datagram[2] = static_cast<std::uint8_t>((total >> 8U) & 0xFFU);
  datagram[3] = static_cast<std::uint8_t>(total & 0xFFU);
  datagram[8] = header.ttl;
  datagram[9] = 1;
  std::memcpy(&datagram[12], &source, 4);
  std::memcpy(&datagram[16], &header.destination, 4);
  std::ranges::copy(header.options, datagram.begin() + 20);
  reference::Seal(datagram, 10);
  datagram.insert(datagram.end(), icmp.begin(), icmp.end());
  if (bound != OurIdentifier && icmp.size() >= 6) {
    const std::span<std::uint8_t> message(&datagram[headerLength], icmp.size());
    // The checksum moves by what the identifier moved, in ones' complement arithmetic: modulo
    // 0xFFFF, written as the one value of its class below 0xFFFF.
    constexpr std::uint32_t Modulus = 0xFFFF;
    const std::uint32_t moved =
        (Be16(message, 2) + std::uint32_t{bound} + Modulus - OurIdentifier) % Modulus;
    message[2] = static_cast<std::uint8_t>(moved >> 8U);
    message[3] = static_cast<std::uint8_t>(moved & 0xFFU);
    message[4] = static_cast<std::uint8_t>(OurIdentifier >> 8U);
    message[5] = static_cast<std::uint8_t>(OurIdentifier & 0xFFU);
  }
  return datagram;
}

struct Outcome {
  int result = platform::SOCKET_ERROR;
  int error = 0;
  int receiveCalls = 0;
  int waits = 0;
  const Receive* datagram = nullptr;    // the one received, if any
  std::vector<std::uint8_t> delivered;  // what the buffer must begin with
  bool senderWritten = false;
  std::optional<std::int64_t> arrival;  // exactly this, when the stamp can be trusted
  bool stamped = false;                 // some stamp came with the datagram
  bool stampDistrusted = false;         // the wall clock was set meanwhile, by more than 1 ms
};

Outcome Model(const Input& input) {
  Outcome outcome;
  if (!input.noFrom && input.shortFrom) {
    outcome.error = platform::WSAEFAULT;
    return outcome;
  }
  std::int64_t nowNs = scripted_kernel::MonotonicNs();
  const std::optional<std::int64_t> deadline =
      input.timeoutMs == 0 ? std::nullopt
                           : std::optional(nowNs + std::int64_t{input.timeoutMs} * NsPerMs);
  for (const Receive& receive : input.receives) {
    ++outcome.receiveCalls;
    nowNs += receive.elapsedNs;
    switch (receive.kind) {
      case Receive::Kind::Datagram:
        outcome.datagram = &receive;
        return outcome;
      case Receive::Kind::Interrupted:
        continue;
      case Receive::Kind::Failed:
        outcome.error = scripted_kernel::CodeOf(receive.failure);
        return outcome;
      case Receive::Kind::WouldBlock:
        if (deadline && nowNs >= *deadline) {
          outcome.error = platform::WSAETIMEDOUT;
          return outcome;
        }
        if (deadline && receive.wait == Wait::TimerFails) {
          outcome.error = platform::WSAEINVAL;
          return outcome;
        }
        ++outcome.waits;
        if (receive.wait == Wait::Fails) {
          outcome.error = platform::WSAENOBUFS;
          return outcome;
        }
        continue;
    }
  }
  // The script has run out: the kernel's next receive fails, as on a network gone down.
  ++outcome.receiveCalls;
  outcome.error = platform::WSAENETDOWN;
  return outcome;
}

// The rest of the model, once the layer's offer of room for control messages is known.
void ModelDelivery(const Input& input, Outcome& outcome) {
  const Receive& receive = *outcome.datagram;
  const Found found = Walk(receive.control, scripted_kernel::ControlRoom());
  const Stamp stamp = StampOf(found);
  outcome.stamped = stamp.present;
  // A stamp is on the wall clock: one taken across a setting of it is off by the step.
  outcome.stampDistrusted = input.wallStepNs > NsPerMs || input.wallStepNs < -NsPerMs;
  if (stamp.present && stamp.ageNs >= 0 && !outcome.stampDistrusted) {
    outcome.arrival = scripted_kernel::MonotonicNs() - stamp.ageNs;
  }
  const bool nameWhole = !receive.foreignFamily && !receive.shortName;
  const std::size_t length = input.bufferLength;
  std::vector<std::uint8_t> whole = receive.bytes;
  if (input.rawRefused) {
    const std::optional<RebuiltHeader> header = HeaderOf(found);
    if (!header) {
      outcome.error = platform::WSASYSCALLFAILURE;
      return;
    }
    whole = Rebuilt(*header, receive.sender, receive.bytes,
                    input.identifierTaken ? input.picked : OurIdentifier);
  }
  outcome.senderWritten = !input.noFrom && nameWhole;
  outcome.delivered.assign(
      whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), length)));
  if (whole.size() > length) {
    outcome.error = platform::WSAEMSGSIZE;
    return;
  }
  outcome.result = static_cast<int>(whole.size());
}

// The message behind the rebuilt header still verifies exactly when it did on arrival: the
// identifier put back is matched by its checksum. Only where the kernel could have delivered
// it: a datagram socket receives only messages that carry the identifier it is bound to.
void CheckRestoredMessage(const Input& input, const Receive& receive,
                          std::span<const std::uint8_t> delivered) {
  const std::size_t headerLength = std::size_t{delivered[0] & 0x0FU} * 4;
  const std::uint16_t bound = input.identifierTaken ? input.picked : OurIdentifier;
  if (delivered.size() < headerLength + receive.bytes.size() || receive.bytes.size() < 6 ||
      Be16(receive.bytes, 4) != bound) {
    return;
  }
  const auto message = delivered.subspan(headerLength, receive.bytes.size());
  Require((reference::Checksum(message) == 0) == (reference::Checksum(receive.bytes) == 0),
          "a message given its identifier back verifies exactly when it did as it arrived");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input = Parse(std::span<const std::uint8_t>(data, size));
  scripted_kernel::Reset();
  scripted_kernel::Script& kernel = scripted_kernel::script();
  kernel.rawRefused = input.rawRefused;
  kernel.identifierTaken = input.identifierTaken;
  kernel.pickedIdentifier = input.picked;
  kernel.queuedBeforeFilter = input.queued;
  kernel.wallOffsetNs = input.wallOffsetNs;
  kernel.wallStepNs = input.wallStepNs;
  kernel.receives.assign(input.receives.begin(), input.receives.end());
  Outcome want = Model(input);

  platform::WSADATA wsa{};
  Require(platform::WSAStartup(0x0202, &wsa) == 0, "the socket layer starts");
  const platform::SOCKET s =
      platform::socket(platform::AF_INET, platform::SOCK_RAW, platform::IPPROTO_ICMP);
  Require(s != platform::INVALID_SOCKET, "the socket opens");
  Require(platform::AttachEchoFilter(s, OurIdentifier, platform::GetCurrentThreadId()) == 0,
          "the filter is attached");
  Require(scripted_kernel::record().discarded == (input.rawRefused ? 0 : input.queued),
          "what a raw socket queued before its filter is read and dropped");
  if (input.timeoutMs != 0) {
    const char* value =
        reinterpret_cast<const char*>(&input.timeoutMs);  // NOLINT(*-reinterpret-cast)
    Require(platform::setsockopt(s, platform::SOL_SOCKET, platform::SO_RCVTIMEO, value,
                                 sizeof input.timeoutMs) == 0,
            "the time-out is set");
  }

  // Sentinels in what the receive has no reason to write.
  std::vector<std::uint8_t> buffer(input.bufferLength, 0xA5);
  platform::sockaddr_in from{};
  std::memset(&from, 0x5A, sizeof from);
  const platform::sockaddr_in unwritten = from;
  int fromLength =
      input.shortFrom ? static_cast<int>(sizeof from) - 1 : static_cast<int>(sizeof from);
  platform::WSASetLastError(0);
  const int got = platform::recvfrom(
      s, reinterpret_cast<char*>(buffer.data()),  // NOLINT(*-reinterpret-cast)
      static_cast<int>(buffer.size()), 0,
      input.noFrom ? nullptr
                   : reinterpret_cast<platform::sockaddr*>(&from),  // NOLINT(*-reinterpret-cast)
      input.noFrom ? nullptr : &fromLength);
  const int error = platform::WSAGetLastError();
  if (want.datagram != nullptr) {
    ModelDelivery(input, want);
  }

  Require(scripted_kernel::record().receiveCalls == want.receiveCalls,
          "the layer receives until a datagram or a failure, no more");
  Require(scripted_kernel::record().waits == want.waits, "it waits after each that would block");
  Require(got == want.result, "the receive's result");
  if (got == platform::SOCKET_ERROR) {
    Require(error == want.error, "the code that tells why it failed");
  }
  const std::span<const std::uint8_t> written(buffer.data(), want.delivered.size());
  Require(std::equal(written.begin(), written.end(), want.delivered.begin()),
          "the buffer holds what arrived, as far as it fits");
  Require(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(want.delivered.size()),
                      buffer.end(), [](std::uint8_t byte) { return byte == 0xA5; }),
          "nothing is written past what arrived");
  if (want.datagram != nullptr && input.rawRefused && !want.delivered.empty()) {
    CheckRestoredMessage(input, *want.datagram, written);
  }
  if (want.senderWritten) {
    Require(fromLength == static_cast<int>(sizeof from) && from.sin_family == platform::AF_INET &&
                from.sin_addr.s_addr == want.datagram->sender &&
                from.sin_port == want.datagram->senderPort,
            "from holds the sender");
  } else if (!input.noFrom) {
    Require(std::memcmp(&from, &unwritten, sizeof from) == 0,
            "from is left alone without an IPv4 sender to write");
  }

  platform::LONGLONG arrival = 0;
  const bool stamped = platform::GetArrivalCounter(s, &arrival) != 0;
  if (want.arrival) {
    Require(stamped && arrival == *want.arrival,
            "the arrival is the kernel's stamp, on the counter");
  } else if (!want.stamped) {
    Require(!stamped, "no arrival without a stamp");
  } else if (want.stampDistrusted) {
    Require(!stamped, "no arrival from a stamp taken across a setting of the wall clock");
  } else if (stamped) {
    Require(arrival <= scripted_kernel::MonotonicNs(), "no arrival later than now");
  }

  Require(platform::closesocket(s) == 0 && platform::WSACleanup() == 0, "the layer shuts down");
  scripted_kernel::Disarm();
  return 0;
}
