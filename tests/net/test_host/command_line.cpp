/*
 * Turns the program's arguments into a Config and finds the scenario that applies to a sequence
 * number. The arguments are walked once, left to right, and a bad one ends parsing with a
 * UsageError; checks that involve several options wait until the walk is over, so options may come
 * in any order. Scenarios sit in one vector whose slot 0 is the default, and bySequence holds
 * indices into it rather than pointers, so the vector can grow while options are still being read.
 */
#include "tests/net/test_host/command_line.h"

#include <cstdint>

namespace test_host {

// Defaults and limits are spelled out by hand in this text, so a change to the parser's bounds or
// to a scenario item has to be repeated here.
const char* const Usage = R"(usage: test_host --listen ADDR [options]
Answers ICMP echo requests sent to ADDR as scenarios say; run as root in a network namespace
whose kernel echo is off (net.ipv4.icmp_echo_ignore_all=1).

  --listen ADDR          local IPv4 address whose echo requests are answered (required)
  --default SCENARIO     scenario for sequences without their own (default: answer)
  --seq N=SCENARIO       scenario for sequence N, or N-M for a range; repeatable, last wins
                         (sequence read little-endian, as the prober writes it)
  --count N              stop once N requests were handled and their answers sent
  --duration SECONDS     stop after this long (default 60)
  --seed N               seed for drop and jitter (default 1)
  --flood-rate R         send R unsolicited ICMP datagrams per second to --flood-target
  --flood-target ADDR    flood destination; must be in 192.0.2/24, 198.51.100/24, 203.0.113/24
  --flood-source ADDR    flood source, in those ranges too (default: the --listen address)
  --flood-identifier N   identifier of the flood's messages (default 7777), written
                         little-endian as the prober writes its own: 1024 is bytes 00 04
  --flood-size BYTES     size of each flood echo datagram, IPv4 header included (default 52,
                         at least 32)
  --flood-type TYPE      reply (default): the flood's echo messages are echo replies;
                         request: echo requests, which the target's kernel answers
  --log FILE             append the per-request lines to FILE too (always on stderr)
  --ready FILE           create FILE once the sockets are open ("ready" also goes to stdout)

The flood cycles through, for each sequence 0 to 9, an echo message laid out as a probe (its
thread field 0xF1000000 plus the sequence, beyond any kernel thread id; a zero stamp; 0xFF
fill) and a 40-byte timestamp reply (type 14), both under the flood's identifier.

SCENARIO is a comma-separated list of items. The answer is the request turned into an echo
reply, sent from ADDR; the items marked "first" send their datagram before it, in the order
listed here, and all of a request's datagrams go out together.
  answer                 the answer alone (the default)
  silent                 nothing at all; combines with no other item
  drop:PERCENT           send nothing for that share of the requests this scenario sees,
                         spread evenly from a phase drawn with --seed (drop:30: exactly 3 of
                         every 10 requests)
  delay:MS[:JITTER]      send MS ms after the request, give or take up to JITTER ms (seeded)
  ttl:N                  time-to-live of everything sent (default 64)
  options:WORDS          WORDS 4-byte NOP options in every IPv4 header sent (at most 10)
  oversize[:TOTAL]       the answer padded with zeros to TOTAL bytes, header included
                         (default 1200)
  reflect                the request itself, unchanged (type 8), instead of the answer
  twice                  the answer twice
  stale                  first: an echo reply to the sequence before
  foreign                first: the echo reply under another identifier, under another
                         thread field, and cut to 11 bytes of ICMP
  oversize-stale[:TOTAL] first: an echo reply to the sequence before, with the prober's
                         identifier and thread field, padded to TOTAL bytes (default 1200)
  reflect-first          first: the request itself, unchanged
  spoofed:ADDR           first: the answer sent from ADDR
  corrupt                first (right before the answer): the answer damaged on the way,
                         one bit of its stamp (ICMP byte 17) flipped and its checksum kept,
                         so that the checksum no longer verifies
  corrupt-only           the damaged answer of corrupt, and no answer
)";

namespace {

// Confines the flood's addresses to the documentation ranges. A malformed address and a
// well-formed one outside those ranges get the same message; option serves only to name the
// culprit in it.
in_addr_t ParseTestNetAddress(std::string_view value, const char* option) {
  const auto address = ParseAddress(value);
  if (!address || !IsTestNetAddress(*address)) {
    throw UsageError(std::string(option) + ": want an IPv4 address in a documentation range");
  }
  return *address;
}

// Handles one --seq value. The split is at the first '=', and the whole range shares a single new
// scenario, so anything kept in that scenario is common to all its sequences.
void AssignSequences(Config& config, std::string_view value) {
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) {
    throw UsageError("--seq wants N=SCENARIO or N-M=SCENARIO");
  }
  const std::string_view range = value.substr(0, equals);
  const std::size_t dash = range.find('-');
  // Without a dash, dash is npos and substr takes the whole text, so a lone number needs no case
  // of its own.
  const auto first = ParseNumber<std::uint32_t>(range.substr(0, dash), 0, 65535, "--seq");
  // Passing first as the lower bound rejects a reversed range such as 7-3, so the loop below runs
  // at least once.
  const auto last = dash == std::string_view::npos
                        ? first
                        : ParseNumber<std::uint32_t>(range.substr(dash + 1), first, 65535, "--seq");
  config.scenarios.push_back(ParseScenario(value.substr(equals + 1)));
  // The counter is wider than a sequence on purpose: with last at 65535, a 16-bit one would wrap
  // to 0 and the loop would not end.
  for (std::uint32_t sequence = first; sequence <= last; ++sequence) {
    // Assignment overwrites an earlier entry, which makes the last option win: 0-9=silent followed
    // by 5=answer leaves 5 answering and the other nine silent.
    config.bySequence[static_cast<std::uint16_t>(sequence)] = config.scenarios.size() - 1;
  }
}

}  // namespace

Config ParseCommandLine(const std::vector<std::string_view>& arguments) {
  Config config;
  // Slot 0 must be filled before any option is read: --seq appends behind it, and --default
  // replaces it in place.
  config.scenarios.push_back(ParseScenario("answer"));
  bool haveListen = false;
  bool floodShaped = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    // Help returns before the closing checks, so this Config may lack a listen address; look at
    // help before using the rest. Options ahead of it have already been parsed and may have
    // thrown.
    if (name == "--help" || name == "-h") {
      config.help = true;
      return config;
    }
    std::string_view value;
    const std::size_t equals = name.find('=');
    // Both "--seq 5=drop:30" and "--seq=5=drop:30" work: the second is cut at its first '=',
    // leaving "5=drop:30" as the value. In the separate form the next argument is consumed
    // whatever it looks like, even if it starts with dashes.
    if (name.starts_with("--") && equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      throw UsageError(std::string(name) + " wants a value");
    }
    FloodSettings& flood = config.flood;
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
      // The lower bound keeps a given rate above zero, which lets the check after the loop read
      // rate > 0 as "the option was given".
      flood.rate = ParseNumber(value, 0.001, 1000000.0, "--flood-rate");
    } else if (name == "--flood-target") {
      flood.target = ParseTestNetAddress(value, "--flood-target");
    } else if (name == "--flood-source") {
      flood.source = ParseTestNetAddress(value, "--flood-source");
      floodShaped = true;
    } else if (name == "--flood-identifier") {
      flood.identifier = ParseNumber<std::uint16_t>(value, 0, UINT16_MAX, "--flood-identifier");
      floodShaped = true;
    } else if (name == "--flood-size") {
      flood.size = ParseNumber(value, MinFloodSize, MaxDatagramLength, "--flood-size");
      floodShaped = true;
    } else if (name == "--flood-type") {
      if (value != "reply" && value != "request") {
        throw UsageError("--flood-type: want reply or request, not '" + std::string(value) + "'");
      }
      flood.echoType = value == "reply" ? EchoReplyType : EchoRequestType;
      floodShaped = true;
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
  // Comparing the two conditions with != is true when exactly one holds, so a rate without a
  // target and a target without a rate are both refused.
  if ((config.flood.rate > 0) != config.flood.target.has_value()) {
    throw UsageError("--flood-rate and --flood-target go together");
  }
  // These options would have no effect without a flood, so they are refused rather than ignored.
  // Testing the target alone is enough, since the check above has tied it to the rate.
  if (floodShaped && !config.flood.target) {
    throw UsageError("the flood's source, identifier, size and type need a flood");
  }
  // Has to follow the loop: --seed may come after the scenarios it affects, and --default may
  // replace slot 0 late.
  SeedDropPhases(config.scenarios, config.seed);
  return config;
}

// Sequences with no entry of their own fall back to slot 0. The result refers into
// config.scenarios, so changes made through it persist for later requests, and adding a scenario
// may invalidate it.
Scenario& ScenarioFor(Config& config, std::uint16_t sequence) {
  const auto found = config.bySequence.find(sequence);
  return config.scenarios[found == config.bySequence.end() ? 0 : found->second];
}

}  // namespace test_host
