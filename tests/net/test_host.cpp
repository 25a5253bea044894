// Scripted ICMP echo host for end-to-end tests. Runs as root inside a network namespace whose
// kernel echo is switched off, reads the echo requests sent to --listen and answers each one
// as the scenario for its sequence number says. Every answer is a whole IPv4 datagram built
// here (IP_HDRINCL), so TTL, options, source address and lengths are exactly as asked.
//
// The prober writes its fields little-endian, so sequence numbers are read that way here.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kEchoReplyType = 0;
constexpr std::uint8_t kEchoRequestType = 8;
constexpr std::uint8_t kTimestampReplyType = 14;
constexpr std::size_t kIpHeaderLength = 20;
constexpr std::size_t kEchoHeaderLength = 8;
// The 8-byte echo header is followed by a 4-byte thread identifier, so a request needs 12 bytes of
// ICMP before that field may be read.
constexpr std::size_t kThreadIdEnd = 12;
// One byte less than kThreadIdEnd, so an answer cut to this length ends inside the thread
// identifier.
constexpr std::size_t kShortIcmpLength = 11;
constexpr std::size_t kMaxDatagramLength = 65535;
// The IPv4 header length is a 4-bit count of 4-byte words: at most 15, of which the fixed header
// takes 5.
constexpr int kMaxOptionWords = 10;
constexpr std::uint16_t kFloodIdentifier = 7777;
constexpr int kDefaultTtl = 64;
constexpr std::size_t kDefaultOversizeTotal = 1200;
constexpr std::uint32_t kPartsPerMillion = 1000000;

// Thrown by the command line and scenario parsers and caught in main, which exits with 2; failures
// at run time go through Fail and exit with 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Bytes ----------------------------------------------------------------------------------

std::uint16_t LoadLe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Bytes 34 12 (hex) give 0x1234. Neither this nor the other loads and stores check bounds, so
  // callers make sure of the length first.
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8U));
}

std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Each byte is widened before it is shifted: a plain uint8_t is promoted to a signed int, which
  // a top byte of 0x80 or more would overflow when shifted by 24.
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8U) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16U) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24U);
}

std::uint16_t LoadBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

void StoreLe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value & 0xFFU);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8U);
}

void StoreLe32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>((value >> (8U * i)) & 0xFFU);
  }
}

void StoreBe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

// RFC 1071 over big-endian words; stored high byte first it is the same wire checksum the
// prober gets by summing little-endian words.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  // 32 bits are enough for the largest datagram: 32768 words of at most 0xFFFF stay below 2^31, so
  // carries can wait for the folding below.
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    sum += (static_cast<std::uint32_t>(bytes[i]) << 8U) | bytes[i + 1];
  }
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (i < bytes.size()) {
    sum += static_cast<std::uint32_t>(bytes[i]) << 8U;
  }
  // One fold may carry again: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and only the second round
  // brings it down to 1.
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  // Summed over a message that already holds its correct checksum, the result is 0, which is how
  // Receive verifies a request.
  return static_cast<std::uint16_t>(~sum & 0xFFFFU);
}

// The field is zeroed first because the checksum is defined over a message with zero in its place.
// Call this after the last change to the message, which must have at least 4 bytes.
void SealIcmp(std::span<std::uint8_t> icmp) {
  icmp[2] = 0;
  icmp[3] = 0;
  StoreBe16(icmp, 2, InternetChecksum(icmp));
}

// The address is in network byte order, as sockaddr_in holds it and ParseAddress returns it.
std::string FormatAddress(in_addr_t address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text.data(), text.size());
  return text.data();
}

std::optional<in_addr_t> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view cut out of a longer argument is not.
  const std::string copy(text);
  in_addr in{};
  if (inet_pton(AF_INET, copy.c_str(), &in) != 1) {
    return std::nullopt;
  }
  return in.s_addr;
}

// Flood traffic is unsolicited, so it may only go to the documentation ranges that test
// namespaces use (RFC 5737), never to a real network.
bool IsTestNetAddress(in_addr_t address) {
  const std::uint32_t host = ntohl(address);
  const std::uint32_t prefix = host & 0xFFFFFF00U;
  return prefix == 0xC0000200U || prefix == 0xC6336400U || prefix == 0xCB007100U;
}

// ---- Log ------------------------------------------------------------------------------------

class Log {
 public:
  explicit Log(Clock::time_point start) : start_(start) {}
  // The log owns its FILE pointer, and a copy would close it a second time.
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }

  bool Open(const std::string& path) {
    // Appending keeps the lines of earlier runs. On failure file_ stays null, and Line then writes
    // to stderr alone.
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
  }

  // The attribute lets the compiler check arguments against the format. The indices are 2 and 3
  // because the hidden this pointer counts as the first argument.
  [[gnu::format(printf, 2, 3)]] void Line(const char* format, ...) {
    // vsnprintf cuts a longer line to 1023 characters and still terminates it. Formatting once
    // into this buffer lets the same text go to both outputs without reading the arguments twice.
    std::array<char, 1024> text{};
    va_list args;
    va_start(args, format);
    // The analyzer loses track of va_start on an array-typed va_list.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    std::fprintf(stderr, "test_host [%10.3f ms] %s\n", ms, text.data());
    if (file_ != nullptr) {
      // Flushed per line so a harness can read the log while the host still runs.
      std::fprintf(file_, "[%10.3f ms] %s\n", ms, text.data());
      std::fflush(file_);
    }
  }

 private:
  Clock::time_point start_;
  std::FILE* file_ = nullptr;
};

// ---- Scenarios ------------------------------------------------------------------------------

struct Scenario {
  // The scenario as it was written, kept for the log and for error messages.
  std::string text;
  bool silent = false;
  bool twice = false;
  bool stale = false;
  bool foreign = false;
  bool reflect = false;
  // The share in parts per million, so that Dropped works in whole numbers: 12.5% is 125000.
  std::uint32_t dropPpm = 0;
  int delayMs = 0;
  int jitterMs = 0;
  int ttl = kDefaultTtl;
  int optionWords = 0;
  std::size_t oversizeTotal = 0;  // 0: no padding
  // When set, a copy of the answer goes out from this address ahead of the real one.
  std::optional<in_addr_t> spoofedFrom;
  // Drops are spread evenly over the requests this scenario sees, from a seeded phase, so a
  // share of N% drops exactly that many of every hundred.
  std::uint64_t dropPhasePpm = 0;
  // Changes with each request that reaches the drop decision, so the scenario must be used in
  // place; a copy would lose its count.
  std::uint64_t dropSeen = 0;
};

// The whole text has to be the number: from_chars stops at the first character it cannot use, so
// "12x" leaves ptr short of end and is refused, as are an empty text and a leading space or plus
// sign. Both bounds are inclusive, and what names the option in the error.
template <typename T>
T ParseNumber(std::string_view text, T low, T high, std::string_view what) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    throw UsageError(std::string(what) + ": bad number '" + std::string(text) + "'");
  }
  return value;
}

// Empty parts are kept: "a,,b" gives three, and an empty text gives one empty part, so callers may
// read parts[0] unchecked. The parts are views into text and are valid no longer than it is.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = text.find(separator, begin);
    parts.push_back(text.substr(begin, at == std::string_view::npos ? at : at - begin));
    if (at == std::string_view::npos) {
      return parts;
    }
    begin = at + 1;
  }
}

// Items are applied from left to right, so a repeated one overrides its earlier value. An empty
// item matches no name and ends in the unknown-item error.
Scenario ParseScenario(std::string_view text) {
  Scenario scenario;
  scenario.text = std::string(text);
  bool anyAnswerItem = false;
  for (const std::string_view item : Split(text, ',')) {
    const std::vector<std::string_view> parts = Split(item, ':');
    const std::string_view name = parts[0];
    const std::size_t argCount = parts.size() - 1;
    // Checks the argument count before parts[1] or parts[2] is read; each branch has to call it
    // first.
    const auto want = [&](std::size_t low, std::size_t high) {
      if (argCount < low || argCount > high) {
        throw UsageError("scenario item '" + std::string(item) + "': wrong number of arguments");
      }
    };
    if (name == "answer") {
      want(0, 0);
    } else if (name == "silent") {
      want(0, 0);
      scenario.silent = true;
      // Skips the note taken at the end of the loop, so silent alone passes, while
      // "silent,delay:5" is caught after the loop.
      continue;
    } else if (name == "delay") {
      want(1, 2);
      // Delay and jitter are each limited to an hour in milliseconds, so their sum fits easily in
      // an int.
      scenario.delayMs = ParseNumber(parts[1], 0, 3600000, "delay");
      if (argCount == 2) {
        scenario.jitterMs = ParseNumber(parts[2], 0, 3600000, "delay jitter");
      }
    } else if (name == "drop") {
      want(1, 1);
      const double percent = ParseNumber(parts[1], 0.0, 100.0, "drop percent");
      // One percent is 10000 parts per million. Rounding rather than truncating keeps a product
      // that lands just under a whole number from losing a part.
      scenario.dropPpm = static_cast<std::uint32_t>(std::lround(percent * 10000.0));
    } else if (name == "twice") {
      want(0, 0);
      scenario.twice = true;
    } else if (name == "stale") {
      want(0, 0);
      scenario.stale = true;
    } else if (name == "foreign") {
      want(0, 0);
      scenario.foreign = true;
    } else if (name == "options") {
      want(1, 1);
      scenario.optionWords = ParseNumber(parts[1], 0, kMaxOptionWords, "options words");
    } else if (name == "oversize") {
      want(0, 1);
      // The total counts the IPv4 header too. An explicit 0 is refused, because 0 stands for no
      // padding.
      scenario.oversizeTotal =
          argCount == 1 ? ParseNumber<std::size_t>(parts[1], 1, kMaxDatagramLength, "oversize")
                        : kDefaultOversizeTotal;
    } else if (name == "reflect") {
      want(0, 0);
      scenario.reflect = true;
    } else if (name == "spoofed") {
      want(1, 1);
      scenario.spoofedFrom = ParseAddress(parts[1]);
      if (!scenario.spoofedFrom) {
        throw UsageError("spoofed: bad IPv4 address '" + std::string(parts[1]) + "'");
      }
    } else if (name == "ttl") {
      want(1, 1);
      scenario.ttl = ParseNumber(parts[1], 0, 255, "ttl");
    } else {
      throw UsageError("unknown scenario item '" + std::string(item) + "'");
    }
    // The item answer changes no setting, so it does not count as something that silent conflicts
    // with.
    anyAnswerItem = anyAnswerItem || name != "answer";
  }
  if (scenario.silent && anyAnswerItem) {
    throw UsageError("scenario '" + scenario.text + "': silent cannot be combined");
  }
  // Plan copies a reflected request as it is and never looks at the padding, so the pair is
  // refused rather than half obeyed.
  if (scenario.reflect && scenario.oversizeTotal != 0) {
    throw UsageError("scenario '" + scenario.text + "': reflect sends the request unchanged");
  }
  return scenario;
}

// ---- Command line ---------------------------------------------------------------------------

struct Config {
  // In network byte order, to be compared directly with the destination field of a received
  // header.
  in_addr_t listen = 0;
  std::vector<Scenario> scenarios;  // [0] is the default
  // Holds indices into scenarios rather than pointers, because the vector moves its elements as it
  // grows.
  std::map<std::uint16_t, std::size_t> bySequence;
  double floodRate = 0;
  std::optional<in_addr_t> floodTarget;
  std::uint64_t count = 0;  // 0: no limit
  double durationSeconds = 60;
  std::uint64_t seed = 1;
  std::string logPath;
  std::string readyPath;
};

constexpr const char* kUsage = R"(usage: test_host --listen ADDR [options]
Answers ICMP echo requests sent to ADDR as scenarios say; run as root in a network namespace
whose kernel echo is off (net.ipv4.icmp_echo_ignore_all=1).

  --listen ADDR          local IPv4 address whose echo requests are answered (required)
  --default SCENARIO     scenario for sequences without their own (default: answer)
  --seq N=SCENARIO       scenario for sequence N, or N-M for a range; repeatable, last wins
                         (sequence read little-endian, as the prober writes it)
  --count N              stop once N requests were handled and their answers sent
  --duration SECONDS     stop after this long (default 60)
  --seed N               seed for drop and jitter (default 1)
  --flood-rate R         send R unrelated ICMP datagrams per second to --flood-target
  --flood-target ADDR    flood destination; must be in 192.0.2/24, 198.51.100/24, 203.0.113/24
  --log FILE             append the per-request lines to FILE too (always on stderr)
  --ready FILE           create FILE once the sockets are open ("ready" also goes to stdout)

SCENARIO is a comma-separated list of items:
  answer | silent | delay:MS[:JITTER_MS] | drop:PERCENT | twice | stale | foreign |
  options:WORDS | oversize[:TOTAL] | reflect | spoofed:ADDR | ttl:N
)";

// All sequences of a range share one scenario and with it one drop count: 0-9=drop:50 drops half
// of the requests of the whole range taken together.
void AssignSequences(Config& config, std::string_view value) {
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) {
    throw UsageError("--seq wants N=SCENARIO or N-M=SCENARIO");
  }
  const std::string_view range = value.substr(0, equals);
  const std::size_t dash = range.find('-');
  const auto first = ParseNumber<std::uint32_t>(range.substr(0, dash), 0, 65535, "--seq");
  // The first number is the lower bound of the second, so a reversed range such as 9-3 is an error
  // and not an empty loop.
  const auto last = dash == std::string_view::npos
                        ? first
                        : ParseNumber<std::uint32_t>(range.substr(dash + 1), first, 65535, "--seq");
  config.scenarios.push_back(ParseScenario(value.substr(equals + 1)));
  // The counter is wider than a sequence number: a 16-bit one would wrap from 65535 to 0 and never
  // pass a range that ends there.
  for (std::uint32_t sequence = first; sequence <= last; ++sequence) {
    // Overwrites an earlier entry, which makes the last --seq win. The scenario it replaces stays
    // in the vector, so other indices keep their meaning.
    config.bySequence[static_cast<std::uint16_t>(sequence)] = config.scenarios.size() - 1;
  }
}

Config ParseCommandLine(int argc, char** argv) {
  Config config;
  // Takes index 0 before any --seq can append. --default later replaces it in place, so the two
  // options may come in either order.
  config.scenarios.push_back(ParseScenario("answer"));
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    // Tested before a value is looked for, as help takes none.
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    std::string_view value;
    // The first equals sign separates name and value: "--seq=5=silent" gives "--seq" and
    // "5=silent", and AssignSequences splits the rest.
    const std::size_t equals = name.find('=');
    if (name.starts_with("--") && equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw UsageError(std::string(name) + " wants a value");
    }
    if (name == "--listen") {
      const auto address = ParseAddress(value);
      if (!address) {
        throw UsageError("--listen: bad IPv4 address");
      }
      config.listen = *address;
      haveListen = true;
    } else if (name == "--default") {
      config.scenarios[0] = ParseScenario(value);
    } else if (name == "--seq") {
      AssignSequences(config, value);
    } else if (name == "--count") {
      config.count = ParseNumber<std::uint64_t>(value, 1, UINT64_MAX, "--count");
    } else if (name == "--duration") {
      config.durationSeconds = ParseNumber(value, 0.001, 86400.0, "--duration");
    } else if (name == "--seed") {
      config.seed = ParseNumber<std::uint64_t>(value, 0, UINT64_MAX, "--seed");
    } else if (name == "--flood-rate") {
      config.floodRate = ParseNumber(value, 0.001, 1000000.0, "--flood-rate");
    } else if (name == "--flood-target") {
      config.floodTarget = ParseAddress(value);
      // The test also covers an address that failed to parse, and it runs here so that no flood
      // can start towards another network.
      if (!config.floodTarget || !IsTestNetAddress(*config.floodTarget)) {
        throw UsageError("--flood-target: want an IPv4 address in a documentation range");
      }
    } else if (name == "--log") {
      config.logPath = std::string(value);
    } else if (name == "--ready") {
      config.readyPath = std::string(value);
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  if (!haveListen) {
    throw UsageError("--listen is required");
  }
  // The rate is 0 unless its option was given, so this finds one option without the other.
  if ((config.floodRate > 0) != config.floodTarget.has_value()) {
    throw UsageError("--flood-rate and --flood-target go together");
  }
  // Drawn after the loop, since --seed may follow the scenarios it affects and --default may
  // replace one. The draws follow the order of the vector, so the same command line gives the same
  // drops.
  std::mt19937_64 phases(config.seed);
  for (Scenario& scenario : config.scenarios) {
    scenario.dropPhasePpm = phases() % kPartsPerMillion;
  }
  return config;
}

// ---- Datagrams ------------------------------------------------------------------------------

struct IpShape {
  int ttl = kDefaultTtl;
  int optionWords = 0;
};

// 20 bytes without options, and 60 with all ten option words.
std::size_t HeaderLength(const IpShape& shape) {
  return kIpHeaderLength + 4 * static_cast<std::size_t>(shape.optionWords);
}

// A whole IPv4 datagram. The kernel refills the total length and header checksum and picks an
// identification for a zero one; the options are NOPs.
Bytes BuildDatagram(in_addr_t source, in_addr_t destination, const IpShape& shape,
                    std::span<const std::uint8_t> icmp) {
  const std::size_t header = HeaderLength(shape);
  Bytes datagram(header + icmp.size(), 0);
  // Version 4 in the high half, the header length in words in the low half: 0x45 for 20 bytes,
  // 0x4F for 60.
  datagram[0] = static_cast<std::uint8_t>(0x40U | (header / 4));
  // The size fits 16 bits because Receive refuses requests that leave no room for the largest
  // header, and padding is reckoned from a total of at most 65535.
  StoreBe16(datagram, 2, static_cast<std::uint16_t>(datagram.size()));
  datagram[8] = static_cast<std::uint8_t>(shape.ttl);
  datagram[9] = IPPROTO_ICMP;
  // Both addresses are in network byte order already and are copied byte for byte.
  std::memcpy(&datagram[12], &source, 4);
  std::memcpy(&datagram[16], &destination, 4);
  std::fill(datagram.begin() + kIpHeaderLength, datagram.begin() + static_cast<long>(header), 1);
  // Comes after every other header field and the options are in place, with the checksum field
  // still zero from the allocation.
  StoreBe16(datagram, 10, InternetChecksum(std::span(datagram).first(header)));
  std::copy(icmp.begin(), icmp.end(), datagram.begin() + static_cast<long>(header));
  return datagram;
}

// The request turned into an echo reply: type 0, code 0, everything after the checksum kept,
// zero padding up to icmpLength.
Bytes EchoReplyTo(std::span<const std::uint8_t> request, std::size_t icmpLength = 0) {
  // The larger of the two lengths, so asking for less than the request holds never cuts it. The
  // default of 0 means no padding.
  Bytes reply(std::max(icmpLength, request.size()), 0);
  std::copy(request.begin(), request.end(), reply.begin());
  reply[0] = kEchoReplyType;
  reply[1] = 0;
  SealIcmp(reply);
  return reply;
}

struct Outgoing {
  Bytes datagram;
  in_addr_t destination = 0;
};

// What one request gets back. The datagrams leave together, in vector order, once the time under
// which the entry is queued has come; the sequence serves to name a failed send in the log.
struct Pending {
  std::uint16_t sequence = 0;
  std::vector<Outgoing> datagrams;
};

// ---- Flood ----------------------------------------------------------------------------------

struct FloodStats {
  // The flood thread adds to these, and Run reads them after joining it. Together the three
  // account for every datagram the schedule has passed.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> skipped{0};
};

// Templates the flood cycles through: echo replies under another identifier, with the
// sequences a prober uses, and timestamp replies (type 14, which draw no answer back).
std::vector<Bytes> FloodTemplates(in_addr_t source, in_addr_t destination) {
  // Ten sequences with two kinds each make 20 templates, all built and sealed once so that the
  // sending loop only points at them.
  std::vector<Bytes> templates;
  const IpShape shape;
  for (std::uint16_t sequence = 0; sequence < 10; ++sequence) {
    // The same 32 bytes of ICMP as a probe carries, so length alone does not tell these replies
    // from a real answer.
    Bytes echo(32, 0xFF);
    echo[0] = kEchoReplyType;
    echo[1] = 0;
    StoreLe16(echo, 4, kFloodIdentifier);
    StoreLe16(echo, 6, sequence);
    // Zeroes the places where a probe has its thread identifier (bytes 8 to 11) and its counter
    // stamp (12 to 19).
    std::fill(echo.begin() + 8, echo.begin() + 20, 0);
    SealIcmp(echo);
    templates.push_back(BuildDatagram(source, destination, shape, echo));

    // An ICMP timestamp message is an 8-byte header and three 4-byte times, here all left at zero.
    Bytes timestamp(20, 0);
    timestamp[0] = kTimestampReplyType;
    StoreLe16(timestamp, 4, kFloodIdentifier);
    StoreLe16(timestamp, 6, sequence);
    SealIcmp(timestamp);
    templates.push_back(BuildDatagram(source, destination, shape, timestamp));
  }
  return templates;
}

// Paced by an absolute schedule checked about once a millisecond and sent in sendmmsg batches,
// so high rates cost few system calls. Falling more than a tenth of a second behind skips the
// debt rather than bursting.
void RunFlood(const std::stop_token& stop, int fd, in_addr_t source, in_addr_t destination,
              double rate, FloodStats& stats) {
  constexpr std::size_t kBatch = 256;
  // The message vectors below point into these buffers, so they must stay unchanged for as long as
  // the loop runs.
  const std::vector<Bytes> templates = FloodTemplates(source, destination);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  std::array<iovec, kBatch> iovecs{};
  std::array<mmsghdr, kBatch> messages{};
  // A tenth of a second's worth, but at least one full batch: 1000 datagrams at a rate of 10000,
  // and 256 at a rate of 100.
  const auto maxDebt = static_cast<std::uint64_t>(std::max(kBatch * 1.0, rate / 10));
  const Clock::time_point start = Clock::now();
  std::uint64_t scheduled = 0;  // sent, failed or skipped
  std::size_t next = 0;
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // Reckoned from the start and not from the last round, so rounding and late wake-ups do not
    // add up to a drift.
    const auto due = static_cast<std::uint64_t>(elapsed * rate);
    // At a rate of 10000 a stall of half a second leaves 5000 due. 4000 of them are counted as
    // skipped, and the last 1000 are still sent.
    if (due > scheduled + maxDebt) {
      stats.skipped += due - scheduled - maxDebt;
      scheduled = due - maxDebt;
    }
    while (scheduled < due && !stop.stop_requested()) {
      const std::size_t batch = std::min<std::uint64_t>(kBatch, due - scheduled);
      for (std::size_t i = 0; i < batch; ++i) {
        const Bytes& datagram = templates[next];
        next = (next + 1) % templates.size();
        // iovec has no const form; sendmmsg only reads through this pointer.
        iovecs[i].iov_base = const_cast<std::uint8_t*>(datagram.data());
        iovecs[i].iov_len = datagram.size();
        // Cleared each time because sendmmsg writes the sent length back into the entry.
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof(to);
        messages[i].msg_hdr.msg_iov = &iovecs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      // Returns how many leading messages were sent, which may be fewer than asked, or -1 when the
      // first one failed.
      const int sent = sendmmsg(fd, messages.data(), static_cast<unsigned>(batch), 0);
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      stats.sent += done;
      // The first unsent datagram failed; count it and move on so a full queue cannot spin.
      const std::size_t counted = done < batch ? done + 1 : done;
      stats.failed += counted - done;
      scheduled += counted;
    }
    // The moment when due reaches scheduled + 1, that is, when the next datagram falls due.
    const auto nextDue =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(scheduled + 1) / rate));
    // At least a millisecond, so high rates gather into batches; at most 50, so a stop request is
    // noticed soon even at a very low rate.
    const auto wake = std::clamp(nextDue, now + std::chrono::milliseconds(1),
                                 now + std::chrono::milliseconds(50));
    std::this_thread::sleep_until(wake);
  }
}

// ---- Host -----------------------------------------------------------------------------------

class Host {
 public:
  // Config and log are held by reference and the descriptor is borrowed, so all three must outlive
  // the host. The XOR starts the jitter from another state than the drop phases, which are drawn
  // from the bare seed.
  Host(Config& config, Log& log, int sendFd)
      : config_(config), log_(log), sendFd_(sendFd), jitter_(config.seed ^ 0x9E3779B97F4A7C15U) {}

  [[nodiscard]] std::uint64_t handled() const { return handled_; }
  // A count of 0 sets no limit. Full only stops new requests from being read; answers may still be
  // waiting, which Idle tells.
  [[nodiscard]] bool Full() const { return config_.count != 0 && handled_ >= config_.count; }
  [[nodiscard]] bool Idle() const { return pending_.empty(); }
  [[nodiscard]] std::optional<Clock::time_point> NextDue() const {
    if (pending_.empty()) {
      return std::nullopt;
    }
    // The map is sorted by due time, so its first entry is the earliest.
    return pending_.begin()->first;
  }

  void SendDue(Clock::time_point now) {
    while (!pending_.empty() && pending_.begin()->first <= now) {
      // Moved out before the erase, which would destroy the datagrams still to be sent.
      const Pending pending = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      for (const Outgoing& out : pending.datagrams) {
        Send(pending.sequence, out);
      }
    }
  }

  // Reads one received datagram; anything that is not a well-formed echo request for the
  // listen address is ignored.
  void Receive(std::span<const std::uint8_t> datagram, Clock::time_point now) {
    // The size is tested first, because the fields read below lie within the first 20 bytes.
    if (datagram.size() < kIpHeaderLength || (datagram[0] >> 4U) != 4) {
      return Ignore("not an IPv4 datagram", datagram.size());
    }
    // The low half of the first byte counts 4-byte words, so 5 means 20 bytes.
    const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0FU) * 4;
    const std::size_t total = LoadBe16(datagram, 2);
    if (header < kIpHeaderLength || header > datagram.size() || total < header) {
      return Ignore("bad IPv4 header", datagram.size());
    }
    // Drops bytes beyond the stated total: a total of 52 in a read of 60 leaves 52. A total larger
    // than the read is cut to what arrived.
    const std::span<const std::uint8_t> ip = datagram.first(std::min(total, datagram.size()));
    if (ip[9] != IPPROTO_ICMP) {
      return Ignore("not ICMP", ip.size());
    }
    in_addr_t source = 0;
    in_addr_t destination = 0;
    // Copied rather than read through a cast pointer, as a byte buffer gives no promise of
    // alignment.
    std::memcpy(&source, &ip[12], 4);
    std::memcpy(&destination, &ip[16], 4);
    if (destination != config_.listen) {
      return Ignore("for another address", ip.size());
    }
    const std::span<const std::uint8_t> icmp = ip.subspan(header);
    if (icmp.size() < kEchoHeaderLength || icmp[0] != kEchoRequestType) {
      return Ignore("not an echo request", ip.size());
    }
    // Room for the largest header an answer may get in front of it.
    if (icmp.size() + kIpHeaderLength + std::size_t{4} * kMaxOptionWords > kMaxDatagramLength) {
      // Up to 60 bytes of header may go in front, so the longest ICMP message accepted is 65535 -
      // 60 = 65475 bytes.
      return Ignore("too long to answer", ip.size());
    }
    const std::uint16_t sequence = LoadLe16(icmp, 6);
    const std::uint16_t identifier = LoadLe16(icmp, 4);
    // A request too short to hold a thread identifier is still answered, and is logged with 0.
    const std::uint32_t threadId = icmp.size() >= kThreadIdEnd ? LoadLe32(icmp, 8) : 0;
    const auto found = config_.bySequence.find(sequence);
    // A reference, not a copy, since Dropped advances the scenario's counter. A sequence without
    // an entry of its own gets scenario 0.
    Scenario& scenario = config_.scenarios[found == config_.bySequence.end() ? 0 : found->second];
    // Counted before the checksum, silence and drop decisions, so requests that get no answer use
    // up --count as well.
    ++handled_;
    char prefix[512];
    std::snprintf(prefix, sizeof(prefix),
                  "request %llu seq=%u id=%u thread=%u from=%s len=%zu scenario=%s",
                  static_cast<unsigned long long>(handled_), sequence, identifier, threadId,
                  FormatAddress(source).c_str(), ip.size(), scenario.text.c_str());
    if (InternetChecksum(icmp) != 0) {
      return log_.Line("%s -> ignored: bad ICMP checksum", prefix);
    }
    if (scenario.silent) {
      return log_.Line("%s -> silent", prefix);
    }
    // Asked only for requests that would be answered, so a damaged one does not use up a place in
    // the drop pattern.
    if (Dropped(scenario)) {
      return log_.Line("%s -> dropped", prefix);
    }
    Pending pending{sequence, {}};
    std::string actions;
    Plan(scenario, source, icmp, pending, actions);
    const int delayMs = DelayMs(scenario);
    log_.Line("%s -> %s after %d ms", prefix, actions.c_str(), delayMs);
    // Measured from the time the request was read, so the work of building the answers does not
    // lengthen the delay.
    const Clock::time_point due = now + std::chrono::milliseconds(delayMs);
    pending_.emplace(due, std::move(pending));
    // Sends an answer without delay at once, instead of after the rest of the batch that Run is
    // reading. The clock is read afresh, so anything that fell due meanwhile goes too.
    SendDue(Clock::now());
  }

 private:
  void Ignore(const char* why, std::size_t length) {
    // Bounded, so a stray stream cannot flood the log.
    if (++ignored_ <= 20) {
      log_.Line("ignored %zu-byte datagram: %s", length, why);
    }
  }

  static bool Dropped(Scenario& scenario) {
    if (scenario.dropPpm == 0) {
      return false;
    }
    // The running total grows by the share with each request, and a request is dropped when the
    // total passes a multiple of a million. At 25% from a phase of 100000 it goes 350000, 600000,
    // 850000, 1100000: the fourth is dropped, and then every fourth after it. At 100% each step
    // crosses.
    const std::uint64_t before = (scenario.dropPhasePpm + scenario.dropSeen * scenario.dropPpm);
    ++scenario.dropSeen;
    const std::uint64_t after = before + scenario.dropPpm;
    return after / kPartsPerMillion != before / kPartsPerMillion;
  }

  int DelayMs(const Scenario& scenario) {
    // Returns without drawing, so scenarios without jitter do not shift the random values that
    // others get.
    if (scenario.jitterMs == 0) {
      return scenario.delayMs;
    }
    std::uniform_int_distribution<int> spread(-scenario.jitterMs, scenario.jitterMs);
    // Jitter reaches both ways but never before the request: with delay 20 and jitter 50 the draw
    // runs from -30 to 70, and what is below 0 becomes 0.
    return std::max(0, scenario.delayMs + spread(jitter_));
  }

  // Lays out every datagram the scenario sends for one request, in wire order.
  void Plan(const Scenario& scenario, in_addr_t prober, std::span<const std::uint8_t> request,
            Pending& pending, std::string& actions) const {
    const IpShape shape{scenario.ttl, scenario.optionWords};
    // Queues one datagram and notes it for the log, so that a request's line reads like
    // "stale/52B+reply/52B", the sizes being those of whole datagrams.
    const auto add = [&](const char* what, in_addr_t from, const IpShape& ipShape,
                         std::span<const std::uint8_t> icmp) {
      pending.datagrams.push_back({BuildDatagram(from, prober, ipShape, icmp), prober});
      if (!actions.empty()) {
        actions += '+';
      }
      actions += what;
      actions += '/' + std::to_string(pending.datagrams.back().datagram.size()) + 'B';
    };
    if (scenario.stale) {
      Bytes stale = EchoReplyTo(request);
      // The previous sequence number, wrapping from 0 to 65535. All else matches the request, so a
      // prober can tell this reply only by its sequence.
      StoreLe16(stale, 6, static_cast<std::uint16_t>(LoadLe16(request, 6) - 1));
      // EchoReplyTo sealed the message before the change. Without a new checksum the prober could
      // discard it as damaged, and the sequence test would go untried.
      SealIcmp(stale);
      add("stale", config_.listen, shape, stale);
    }
    if (scenario.foreign) {
      Bytes otherId = EchoReplyTo(request);
      // Wrong in the identifier alone; the reply after it is wrong in the thread identifier alone,
      // so each of the prober's comparisons is tried by itself.
      StoreLe16(otherId, 4, static_cast<std::uint16_t>(LoadLe16(request, 4) + 1));
      SealIcmp(otherId);
      add("other-id", config_.listen, shape, otherId);
      if (request.size() >= kThreadIdEnd) {
        Bytes otherThread = EchoReplyTo(request);
        StoreLe32(otherThread, 8, LoadLe32(request, 8) + 1);
        SealIcmp(otherThread);
        add("other-thread", config_.listen, shape, otherThread);
      }
      // Without options, so the whole datagram stays under the 40 bytes a probe reply needs.
      Bytes truncated = EchoReplyTo(request);
      // The minimum matters for a request of 8 to 10 bytes, which resize would otherwise lengthen.
      truncated.resize(std::min(truncated.size(), kShortIcmpLength));
      SealIcmp(truncated);
      add("short", config_.listen, IpShape{scenario.ttl, 0}, truncated);
    }
    Bytes answer;
    if (scenario.reflect) {
      // Keeps type 8 and the request's own checksum, which is still right because no byte changes.
      // Delay, options and time-to-live apply as for a reply.
      answer.assign(request.begin(), request.end());
    } else {
      const std::size_t header = HeaderLength(shape);
      // The padding target is for the ICMP part alone: 1200 in all leaves 1180 behind a plain
      // header and 1140 behind one with ten option words.
      const std::size_t padTo =
          scenario.oversizeTotal > header ? scenario.oversizeTotal - header : 0;
      answer = EchoReplyTo(request, padTo);
    }
    const char* answerName = scenario.reflect ? "reflect" : "reply";
    // Goes ahead of the real answer, so a prober that did not compare the sender would take this
    // one first.
    if (scenario.spoofedFrom) {
      const std::string name = "spoofed-from-" + FormatAddress(*scenario.spoofedFrom);
      add(name.c_str(), *scenario.spoofedFrom, shape, answer);
    }
    add(answerName, config_.listen, shape, answer);
    if (scenario.twice) {
      add(answerName, config_.listen, shape, answer);
    }
  }

  void Send(std::uint16_t sequence, const Outgoing& out) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = out.destination;
    // Does not block: a full send queue costs this datagram, which is logged and not retried,
    // instead of holding up the loop and the other answers.
    const ssize_t sent = sendto(sendFd_, out.datagram.data(), out.datagram.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // The size is made signed for the comparison, so that a result of -1 counts as a mismatch.
    if (sent != static_cast<ssize_t>(out.datagram.size())) {
      log_.Line("seq=%u: sending %zu bytes to %s failed: %s", sequence, out.datagram.size(),
                FormatAddress(out.destination).c_str(), std::strerror(errno));
    }
  }

  Config& config_;
  Log& log_;
  int sendFd_;
  std::mt19937_64 jitter_;
  std::multimap<Clock::time_point, Pending> pending_;  // equal times keep arrival order
  std::uint64_t handled_ = 0;
  std::uint64_t ignored_ = 0;
};

// ---- Setup ----------------------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // A copy would close the same descriptor twice, the second time perhaps after the number had
  // been given to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // 0 is a valid descriptor; only a negative value means there is nothing to close.
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Prints the text for errno, so it has to be called straight after the call that failed, before
// anything else can change it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test_host: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Receives ICMP echo requests only: the kernel filters out every other type.
int OpenReceiver(in_addr_t listen) {
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    Fail("raw ICMP socket (needs root or CAP_NET_RAW)");
  }
  icmp_filter filter{};
  // A set bit blocks its ICMP type, so all bits are set but the one for type 8. This also keeps
  // the host from reading its own kind of replies.
  filter.data = ~(1U << kEchoRequestType);
  if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) != 0) {
    Fail("ICMP_FILTER");
  }
  const int bufferBytes = 1 << 20;
  // The result is not needed: the kernel may grant less than the 1 MiB asked for, and the buffer
  // only has to ride out bursts between two reads.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = listen;
  // Bound to the address, the socket gets only datagrams sent to it. Some may have been queued
  // between socket and bind, and Receive compares the destination for those.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    Fail("binding to the listen address (is it on this host?)");
  }
  return fd;
}

// IPPROTO_RAW implies IP_HDRINCL: whole datagrams go out as built.
int OpenSender() {
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) {
    Fail("raw IP socket");
  }
  // 100000 microseconds. It bounds how long the flood's sendmmsg can block on a full queue, and
  // with it how long Run waits to join that thread; the host's own sends do not block at all.
  const timeval timeout{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

void SignalReady(const std::string& path) {
  std::fputs("ready\n", stdout);
  // Stdout is buffered when it goes to a pipe, so without the flush a waiting harness would not
  // see the line.
  std::fflush(stdout);
  if (path.empty()) {
    return;
  }
  // Written aside and renamed, so a watcher never sees a half-written file.
  const std::string aside = path + ".tmp";
  std::FILE* file = std::fopen(aside.c_str(), "w");
  // The result of fclose counts too, since buffered bytes may meet a full disk only when they are
  // flushed there.
  if (file == nullptr || std::fputs("ready\n", file) < 0 || std::fclose(file) != 0 ||
      std::rename(aside.c_str(), path.c_str()) != 0) {
    Fail("writing the ready file");
  }
}

// Rounded up, so a wake-up never comes before the answer it is for is due.
int MillisecondsUntil(Clock::time_point now, Clock::time_point wake) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  // A time already past gives 0. The cap of a minute keeps the value well within an int, and an
  // early wake-up just makes Run go round its loop again.
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

int Run(Config& config) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(config.durationSeconds));
  Log log(start);
  if (!config.logPath.empty() && !log.Open(config.logPath)) {
    Fail("opening the log file");
  }

  // Signals are blocked (before any thread starts, so all inherit it) and read from a
  // descriptor, so a stop request cannot slip in between a check and a wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Once blocked, these signals stay pending and signalfd can deliver them; unblocked, they would
  // end the process before the closing log lines.
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    Fail("blocking signals");
  }
  const Fd signals(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signals.get() < 0) {
    Fail("signalfd");
  }
  const Fd receiver(OpenReceiver(config.listen));
  const Fd sender(OpenSender());

  // Declared ahead of the thread that uses them, as is the descriptor below: locals are destroyed
  // in reverse order, so the jthread stops and joins first.
  FloodStats floodStats;
  std::optional<Fd> floodFd;
  std::jthread flood;
  if (config.floodTarget) {
    // The flood has a socket of its own, so the host's answers do not share a send buffer with it.
    floodFd.emplace(OpenSender());
    // jthread passes its stop token as the first argument of RunFlood. The other arguments are
    // copied, so the statistics need std::ref.
    flood = std::jthread(RunFlood, floodFd->get(), config.listen, *config.floodTarget,
                         config.floodRate, std::ref(floodStats));
  }

  Host host(config, log, sender.get());
  log.Line("listening on %s; %zu scenario(s), default '%s'", FormatAddress(config.listen).c_str(),
           config.scenarios.size(), config.scenarios[0].text.c_str());
  // Comes after the receiver is bound: a request sent on this signal waits in the socket buffer
  // even if the loop has not started.
  SignalReady(config.readyPath);

  std::string reason;
  std::array<std::uint8_t, kMaxDatagramLength + 1> buffer{};
  while (true) {
    const Clock::time_point now = Clock::now();
    // Runs before both stop tests, so an answer that is due now still goes out in the last round.
    // Answers due after the deadline are given up.
    host.SendDue(now);
    if (now >= deadline) {
      reason = "duration over";
      break;
    }
    // With the count reached no more requests are read, but the loop goes on until the delayed
    // answers have left.
    if (host.Full() && host.Idle()) {
      reason = "count reached";
      break;
    }
    Clock::time_point wake = deadline;
    if (const auto due = host.NextDue()) {
      wake = std::min(wake, *due);
    }
    // Once the count is reached the receiver is polled for no events; otherwise unread requests
    // would wake poll at once, time after time, while the last answers wait.
    std::array<pollfd, 2> fds{{{signals.get(), POLLIN, 0},
                               {receiver.get(), static_cast<short>(host.Full() ? 0 : POLLIN), 0}}};
    // An interrupted poll leaves the zero revents set above, so both tests below fail and the loop
    // starts again.
    if (poll(fds.data(), fds.size(), MillisecondsUntil(now, wake)) < 0 && errno != EINTR) {
      Fail("poll");
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(signals.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        reason = std::string("signal ") + strsignal(static_cast<int>(info.ssi_signo));
        break;
      }
    }
    if ((fds[1].revents & POLLIN) == 0) {
      continue;
    }
    // A bounded batch, so due answers are not held up behind a stream of requests.
    for (int i = 0; i < 64 && !host.Full(); ++i) {
      const ssize_t length = recv(receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      // A negative length usually means the queue is empty, which ends the batch quietly; other
      // errors are logged, and the host carries on.
      if (length < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          log.Line("receive failed: %s", std::strerror(errno));
        }
        break;
      }
      // The clock is read for each datagram, so a request late in the batch has its delay counted
      // from its own arrival here.
      host.Receive(std::span(buffer).first(static_cast<std::size_t>(length)), Clock::now());
    }
  }

  // False when no flood was asked for. Joining before the log line makes the figures final.
  if (flood.joinable()) {
    flood.request_stop();
    flood.join();
    log.Line("flood to %s: %llu sent, %llu failed, %llu skipped",
             FormatAddress(*config.floodTarget).c_str(),
             static_cast<unsigned long long>(floodStats.sent.load()),
             static_cast<unsigned long long>(floodStats.failed.load()),
             static_cast<unsigned long long>(floodStats.skipped.load()));
  }
  log.Line("stopping: %s; %llu request(s) handled", reason.c_str(),
           static_cast<unsigned long long>(host.handled()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  try {
    // Only the parsing is inside the try block, so an exit status of 2 stands for a bad command
    // line. Run gets the configuration as non-const because requests advance the drop counters in
    // it.
    config = ParseCommandLine(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "test_host: %s (see --help)\n", error.what());
    return 2;
  }
  return Run(config);
}
