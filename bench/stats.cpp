#include "bench/stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

namespace bench {

namespace {

// With the timeout below, this gives the least time a run of ours can take. Ten probes without an
// answer cost 10 × (1.5 + 1.5) = 30 s, which is SilentFloorSeconds, so these three values have to
// change together.
constexpr double PauseSeconds = 1.5;
constexpr double TimeoutSeconds = 1.5;
constexpr double MicrosecondsPerSecond = 1e6;
constexpr double NanosecondsPerMicrosecond = 1e3;
// ICMP message types for IPv4, compared with the TYPE word of the capture.
constexpr int EchoRequest = 8;
constexpr int EchoReply = 0;

// The goals the figures are held against.
constexpr double RatioGoal = 0.5;
// The goal titles further down spell these limits out as text, so a changed limit needs its title
// changed as well.
constexpr double SilentGoalSeconds = 30.015;
constexpr double SilentFloorSeconds = 30.0;
constexpr double OverFloorGoalMs = 6.0;
constexpr double CpuGoalMs = 10.0;
constexpr double FloodGoalPerSecond = 300'000;
// The flood goal compares both the answers and the probes with this, so a run that sent 8 and got
// 8 does not pass.
constexpr int ProbesPerRun = 10;
// Run-to-run spread of the median with the same code: a flood that raises our median overhead
// by less than this has not slowed the program down.
constexpr double UnchangedMedianUs = 10.0;

// The views point into `text`, which must outlive them. "a\r\n\r\nb\n" gives "a", "" and "b":
// empty lines inside are kept, while the final line break adds none.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    // The last line may lack its line break. Without this exit end + 1 would wrap round to 0,
    // nothing would be removed, and the loop would not end.
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A run of blanks and tabs counts as one separator, so padding yields no empty words. ReadRows
// differs: there each tab separates.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) {
      break;
    }
    // For the last word the search gives npos, which min brings back to the end of the line.
    const std::size_t end = std::min(line.find_first_of(" \t", begin), line.size());
    words.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// The whole text must be the number: from_chars skips no leading blank and takes no plus sign, and
// the test of `ptr` refuses anything left over. The type sets the range, so "70000" and "-1" both
// fail as std::uint16_t and do not wrap.
template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// The number that starts right after `key` in `line`, up to the first character that cannot
// belong to it.
std::optional<double> NumberAfter(std::string_view line, std::string_view key) {
  // The first occurrence of the key counts. "time=0.046 ms" gives 0.046; "time=-1" gives nullopt,
  // because a minus sign is not in the set and nothing remains to parse.
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(at + key.size());
  const std::size_t end = std::min(rest.find_first_not_of("0123456789."), rest.size());
  return Number<double>(rest.substr(0, end));
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The plus sign is printed too, so a difference reads as one: 1.5 becomes "+1.5".
std::string Signed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.*f", decimals, value);
  return text;
}

// 300025 -> "300,025".
std::string Thousands(double value) {
  // Rounded first, then the commas go in from the right, so that an insertion does not move the
  // places still to come: "1234567" gets one at 4 and one at 1. The index is signed because it
  // runs below zero. With a minus sign the loop stops at 1, so -123456 becomes "-123,456" and not
  // "-,123,456".
  std::string digits = Fixed(std::round(value), 0);
  const std::size_t sign = digits[0] == '-' ? 1 : 0;
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3;
       at > static_cast<std::ptrdiff_t>(sign); at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

std::string Optional(const std::optional<double>& value, int decimals) {
  return value ? Fixed(*value, decimals) : "-";
}

// Reads back what Optional writes. Other text that is not a number also comes back unset, so the
// row parsers do not refuse a row for such a field.
std::optional<double> OptionalField(const std::string& text) {
  if (text == "-") {
    return std::nullopt;
  }
  return Number<double>(text);
}

// Unset is kept apart from false, so a goal without data is not shown as missed.
std::string Verdict(const std::optional<bool>& met) {
  if (!met) {
    return "not measured";
  }
  return *met ? "**met**" : "**not met**";
}

// The title a table gives a name, or the name itself when it has none.
std::string TitleOf(std::string_view name,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> titles) {
  for (const auto& [key, title] : titles) {
    if (key == name) {
      return std::string(title);
    }
  }
  return std::string(name);
}

std::string ProgramTitle(std::string_view program) {
  return TitleOf(program, {{"velloran", "Velloran"},
                           {"velloran-datagram", "Velloran, unprivileged (ICMP datagram socket)"},
                           {"velloran-shared", "Velloran, C++ runtime as shared libraries"},
                           {"iputils", "iputils `ping`"},
                           {"fping", "`fping`"}});
}

std::string AnswererTitle(std::string_view answerer) {
  return TitleOf(answerer, {{"kernel", "peer's kernel echo"},
                            {"host", "test host, at once"},
                            {"silent", "nobody (silent)"},
                            {"flood", "test host, under a flood"}});
}

// The programs in the order the tables show them: ours first, then the peers.
const std::vector<std::string>& ProgramOrder() {
  // The names must equal the program field of the rows. A program absent from this list gets no
  // line in the overhead table, though the table of every run still shows it.
  static const std::vector<std::string> Programs{"velloran", "velloran-datagram", "iputils",
                                                 "fping", "velloran-shared"};
  return Programs;
}

// The answerers whose overheads are compared with the peers'. Silent and flooded runs are left to
// AppendScheduleGoals and AppendFloodGoals.
const std::vector<std::string>& AnswererOrder() {
  static const std::vector<std::string> Answerers{"kernel", "host"};
  return Answerers;
}

// `field` maps a Probe to an optional double. Unset values are dropped, so the column can be
// shorter than the number of matching rows; the peers, for example, have no stamp figures.
template <typename Field>
std::vector<double> Column(const std::vector<ProbeRow>& rows, std::string_view program,
                           std::string_view answerer, Field field) {
  std::vector<double> values;
  for (const ProbeRow& row : rows) {
    if (row.program == program && row.answerer == answerer) {
      if (const std::optional<double> value = field(row.probe)) {
        values.push_back(*value);
      }
    }
  }
  return values;
}

// The overhead is wrapped in an optional because Column expects one. The result is unset when this
// pair of program and answerer has no rows.
std::optional<Summary> OverheadOf(const Report& report, std::string_view program,
                                  std::string_view answerer) {
  return Summarize(Column(report.probes, program, answerer,
                          [](const Probe& p) { return std::optional<double>(p.overhead); }));
}

// An empty answerer matches every one. The pointers lead into report.runs, so they hold only while
// the report exists and its runs are not changed.
std::vector<const RunRow*> RunsOf(const Report& report, std::string_view program,
                                  std::string_view answerer = {}) {
  std::vector<const RunRow*> runs;
  for (const RunRow& run : report.runs) {
    if (run.program == program && (answerer.empty() || run.answerer == answerer)) {
      runs.push_back(&run);
    }
  }
  return runs;
}

// 1e6 × 1e3 is the number of nanoseconds in a second: 30,012,000,000 ns gives 30.012 s.
double WallSeconds(const RunRow& run) {
  return static_cast<double>(run.cost.wallNs) / (MicrosecondsPerSecond * 1e3);
}

// The sum is in microseconds: 4,200 user and 1,300 system give 5.5 ms.
double CpuMs(const RunRow& run) {
  return static_cast<double>(run.cost.userUs + run.cost.systemUs) / 1e3;
}

// A wall time of 15.0075 s over a floor of 15.004 s gives 3.5 ms. Runs without a floor, which are
// those of the peers, give nothing.
std::optional<double> OverFloorMs(const RunRow& run) {
  if (!run.floorSeconds) {
    return std::nullopt;
  }
  return (WallSeconds(run) - *run.floorSeconds) * 1e3;
}

// Our median overhead against the test host without a flood, or under the flood of one run:
// the program's own share of the reported time, whatever the test host's answer cost.
std::optional<double> MedianOverheadUs(const Report& report, std::string_view answerer,
                                       std::string_view run = {}) {
  std::vector<double> overheads;
  for (const ProbeRow& row : report.probes) {
    // The name is compared exactly, so the datagram and shared programs do not count here. An
    // empty `run` pools the probes of all runs against this answerer before the median is taken.
    if (row.program == "velloran" && row.answerer == answerer && (run.empty() || row.run == run)) {
      overheads.push_back(row.probe.overhead);
    }
  }
  if (overheads.empty()) {
    return std::nullopt;
  }
  return Median(overheads);
}

// Returns the first match in file order and does not compare the answerer. The flood figures look
// up their run this way, so a flooded run needs a label that no other run of the same program
// carries.
const RunRow* FindRun(const Report& report, std::string_view program, std::string_view run) {
  for (const RunRow& row : report.runs) {
    if (row.program == program && row.run == run) {
      return &row;
    }
  }
  return nullptr;
}

// Compares up to eight ratios, two answerers by two peers by median and p90, and the goal holds
// when every one of them does. A pair without data is skipped and does not count against it; `all`
// stays unset when no pair could be compared.
void AppendRatioGoals(const Report& report, std::vector<Goal>& goals) {
  std::optional<bool> all;
  std::string worst;
  double worstRatio = -1;
  for (const std::string& answerer : AnswererOrder()) {
    const std::optional<Summary> ours = OverheadOf(report, "velloran", answerer);
    for (const char* peer : {"iputils", "fping"}) {
      const std::optional<Summary> theirs = OverheadOf(report, peer, answerer);
      if (!ours || !theirs) {
        continue;
      }
      for (const bool p90 : {false, true}) {
        const std::optional<double> ratio =
            p90 ? Ratio(ours->p90, theirs->p90) : Ratio(ours->median, theirs->median);
        // An undefined ratio, from a peer whose overhead is zero or negative, counts as not met.
        const bool met = ratio && *ratio <= RatioGoal;
        // The first comparison gives `all` a value; after one failure it stays false.
        all = all.value_or(true) && met;
        // Infinity makes an undefined ratio the worst of all, so it is the one named in the
        // report. worstRatio starts below zero so that a ratio of 0 still replaces it.
        const double value = ratio.value_or(INFINITY);
        if (value > worstRatio) {
          worstRatio = value;
          worst = std::string(p90 ? "p90" : "median") + " against " + ProgramTitle(peer) + ", " +
                  AnswererTitle(answerer);
        }
      }
    }
  }
  // The test on `all` asks whether it is set, not whether it is true, so a missed goal shows its
  // highest ratio as well.
  goals.push_back({"Median and p90 of reported − wire ≤ 0.5 × each peer's, against both answerers",
                   all ? "highest ratio " + Fixed(worstRatio, 2) + " (" + worst + ")" : "-", all});
}

void AppendScheduleGoals(const Report& report, std::vector<Goal>& goals) {
  const std::vector<const RunRow*> silent = RunsOf(report, "velloran", "silent");
  if (silent.empty()) {
    goals.push_back({"Silent run: wall time ≤ 30 s + 15 ms", "-", std::nullopt});
  } else {
    double longest = 0;
    for (const RunRow* run : silent) {
      longest = std::max(longest, WallSeconds(*run));
    }
    goals.push_back(
        {"Silent run: wall time ≤ 30 s + 15 ms",
         Fixed(longest, 3) + " s (" + Signed((longest - SilentFloorSeconds) * 1e3, 1) + " ms)",
         longest <= SilentGoalSeconds});
  }

  std::vector<double> over;
  for (const RunRow& run : report.runs) {
    if (run.program == "velloran" && (run.answerer == "kernel" || run.answerer == "host")) {
      if (const std::optional<double> ms = OverFloorMs(run)) {
        over.push_back(*ms);
      }
    }
  }
  if (over.empty()) {
    goals.push_back({"Answering run: wall time ≤ floor + 6 ms", "-", std::nullopt});
  } else {
    const auto [low, high] = std::ranges::minmax_element(over);
    goals.push_back({"Answering run: wall time ≤ floor + 6 ms",
                     Signed(*low, 1) + " to " + Signed(*high, 1) + " ms over the floor (" +
                         std::to_string(over.size()) + " runs)",
                     *high <= OverFloorGoalMs});
  }
}

void AppendCostGoals(const Report& report, std::vector<Goal>& goals) {
  // The highest peak over all runs of a program, whatever the answerer, or unset when it has no
  // runs. The goal therefore sets highest against highest and does not pair single runs.
  const auto peak = [&](std::string_view program) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> most;
    for (const RunRow* run : RunsOf(report, program)) {
      most = std::max(most.value_or(0), run->cost.maxRssKib);
    }
    return most;
  };
  const std::optional<std::int64_t> ours = peak("velloran");
  const std::optional<std::int64_t> theirs = peak("iputils");
  const std::optional<std::int64_t> shared = peak("velloran-shared");
  std::string measured = "-";
  std::optional<bool> met;
  if (ours && theirs) {
    measured = "Velloran " + Thousands(static_cast<double>(*ours)) + " KiB, iputils `ping` " +
               Thousands(static_cast<double>(*theirs)) + " KiB (highest of their runs)";
    met = *ours <= *theirs;
  }
  // Added to the text for information; the verdict above does not depend on it.
  if (shared) {
    measured += "; with the C++ runtime as shared libraries " +
                Thousands(static_cast<double>(*shared)) + " KiB";
  }
  goals.push_back({"Peak RSS of a whole run ≤ iputils `ping`'s in the same run", measured, met});

  // Every plain velloran run counts here, silent and flooded ones included, and the most expensive
  // one decides.
  std::optional<double> most;
  for (const RunRow* run : RunsOf(report, "velloran")) {
    most = std::max(most.value_or(0), CpuMs(*run));
  }
  goals.push_back({"CPU per run ≤ 10 ms",
                   most ? "highest " + Fixed(*most, 2) + " ms (every run of ours)" : "-",
                   most ? std::optional<bool>(*most <= CpuGoalMs) : std::nullopt});
}

// All three goals rest on a single flood, the one with the highest rate reached; on a tie the
// earlier row wins, because the comparison is strict.
void AppendFloodGoals(const Report& report, std::vector<Goal>& goals) {
  const FloodRow* highest = nullptr;
  for (const FloodRow& flood : report.floods) {
    if (highest == nullptr || flood.reached > highest->reached) {
      highest = &flood;
    }
  }
  // The flood table holds nothing about answers, so the run is looked up by its label. It is null
  // when no flood was recorded or the label has no velloran row.
  const RunRow* run = highest != nullptr ? FindRun(report, "velloran", highest->run) : nullptr;
  goals.push_back({"Foreign traffic at ≥ 300,000/s (the flooder's highest) for 15 s",
                   highest != nullptr ? "highest reached " + Thousands(highest->reached) +
                                            "/s (asked " + Thousands(highest->asked) + "/s)"
                                      : "-",
                   highest != nullptr ? std::optional<bool>(highest->reached >= FloodGoalPerSecond)
                                      : std::nullopt});
  goals.push_back(
      {"… 10 of 10 answered at that rate",
       run != nullptr ? std::to_string(run->answers) + " of " + std::to_string(run->probes) : "-",
       run != nullptr
           ? std::optional<bool>(run->answers == ProbesPerRun && run->probes == ProbesPerRun)
           : std::nullopt});
  const std::string title = "… median unchanged: our overhead not raised by more than 10 µs";
  // The base pools every run against the quiet test host, while the figure under flood comes from
  // the chosen run alone.
  const std::optional<double> before = MedianOverheadUs(report, "host");
  const std::optional<double> during =
      highest != nullptr ? MedianOverheadUs(report, "flood", highest->run) : std::nullopt;
  if (!before || !during) {
    goals.push_back({title, "-", std::nullopt});
    return;
  }
  // Only a rise can miss the goal: from 40.0 to 45.5 µs is +5.5 and met, from 40.0 to 52.0 is
  // +12.0 and not met, and any fall is met.
  const double change = *during - *before;
  goals.push_back({title,
                   Fixed(*during, 1) + " µs against " + Fixed(*before, 1) +
                       " µs without the flood (" + Signed(change, 1) + " µs)",
                   change <= UnchangedMedianUs});
}

}  // namespace

// The three velloran names share one Tool because their output, byte order and stamp are handled
// alike. The rows keep the name as given, so the tables can still tell them apart.
std::optional<Tool> ParseTool(std::string_view name) {
  if (name == "velloran" || name == "velloran-datagram" || name == "velloran-shared") {
    return Tool::Velloran;
  }
  if (name == "iputils") {
    return Tool::Iputils;
  }
  if (name == "fping") {
    return Tool::Fping;
  }
  return std::nullopt;
}

// Not the inverse of ParseTool: "velloran-shared" goes in and "velloran" comes out. Use the row's
// program field where the difference matters.
std::string_view ToolName(Tool tool) {
  switch (tool) {
    case Tool::Velloran:
      return "velloran";
    case Tool::Iputils:
      return "iputils";
    case Tool::Fping:
      return "fping";
  }
  return "?";
}

// Ours writes every field little-endian; the peers write them in network order.
ByteOrder ByteOrderOf(Tool tool) {
  return tool == Tool::Velloran ? ByteOrder::Little : ByteOrder::Network;
}

// Each "Send: " line is one probe, and its place among them, from 0, is its sequence number. A
// third such line ending in "time=0.412ms" gives sequence 2 and 412 µs. A line without a time only
// raises the probe count.
ToolOutput ParseVelloranOutput(std::string_view text) {
  ToolOutput output;
  for (const std::string_view line : Lines(text)) {
    if (!line.starts_with("Send: ")) {
      continue;
    }
    // The count goes up before the time is looked for, so an unanswered probe still uses up its
    // number and the later ones keep matching the wire.
    const auto sequence = static_cast<std::uint16_t>(output.probes++);
    if (const std::optional<double> ms = NumberAfter(line, "time="); ms && line.ends_with("ms")) {
      output.answers.push_back({sequence, *ms * 1e3});
    }
  }
  return output;
}

// Answers come from the reply lines, but the number of probes comes from the "N packets
// transmitted" summary, since a lost probe leaves no reply line. Without a summary the count stays
// 0.
ToolOutput ParseIputilsOutput(std::string_view text) {
  ToolOutput output;
  std::set<std::uint16_t> seen;
  for (const std::string_view line : Lines(text)) {
    if (line.find(" packets transmitted") != std::string_view::npos) {
      const std::vector<std::string_view> words = Words(line);
      output.probes = Number<int>(words.empty() ? "" : words[0]).value_or(0);
      continue;
    }
    const std::optional<double> sequence = NumberAfter(line, "icmp_seq=");
    const std::optional<double> ms = NumberAfter(line, "time=");
    if (!sequence || !ms || line.find("(DUP!)") != std::string_view::npos) {
      continue;
    }
    const auto at = static_cast<std::uint16_t>(*sequence);
    // Only the first reply of a sequence is kept, even where a repeat lacks the "(DUP!)" mark.
    // MatchProbes likewise takes the first reply on the wire.
    if (seen.insert(at).second) {
      output.answers.push_back({at, *ms * 1e3});
    }
  }
  return output;
}

// Expects lines such as "name : [3], 64 bytes, 0.046 ms (0.046 avg, 0% loss)", which gives
// sequence 3 and 46 µs. Lines without the bracketed number, such as a summary, are passed over.
ToolOutput ParseFpingOutput(std::string_view text) {
  ToolOutput output;
  for (const std::string_view line : Lines(text)) {
    const std::size_t open = line.find(" : [");
    // If " : [" was not found, this search starts at npos and finds nothing either, so testing
    // both results afterwards is enough.
    const std::size_t close = line.find("], ", open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      continue;
    }
    const std::optional<int> sequence = Number<int>(line.substr(open + 4, close - (open + 4)));
    if (!sequence) {
      continue;
    }
    // Counted before the rest of the line is examined, so a line that reports a timeout is a probe
    // without an answer.
    ++output.probes;
    const std::vector<std::string_view> words = Words(line.substr(close + 3));
    // "64 bytes, 0.046 ms (0.046 avg, 0% loss)"
    if (words.size() >= 4 && words[1] == "bytes," && words[3] == "ms") {
      if (const std::optional<double> ms = Number<double>(words[2])) {
        output.answers.push_back({static_cast<std::uint16_t>(*sequence), *ms * 1e3});
      }
    }
  }
  return output;
}

ToolOutput ParseOutput(Tool tool, std::string_view text) {
  switch (tool) {
    case Tool::Velloran:
      return ParseVelloranOutput(text);
    case Tool::Iputils:
      return ParseIputilsOutput(text);
    case Tool::Fping:
      return ParseFpingOutput(text);
  }
  return {};
}

// Keeps the identifier and sequence just as the capture prints them; MatchProbes puts them in the
// program's byte order. Lines of another shape are skipped. The source, the eighth word, is not
// used, so seven words are enough.
std::vector<WirePacket> ParseCapture(std::string_view text) {
  std::vector<WirePacket> packets;
  for (const std::string_view line : Lines(text)) {
    const std::vector<std::string_view> words = Words(line);
    // icmp DIRECTION TYPE IDENTIFIER SEQUENCE STAMP MONOTONIC_NS SOURCE
    if (words.size() < 7 || words[0] != "icmp" || (words[1] != "out" && words[1] != "in")) {
      continue;
    }
    const auto type = Number<int>(words[2]);
    const auto identifier = Number<std::uint16_t>(words[3]);
    const auto sequence = Number<std::uint16_t>(words[4]);
    const auto stamp = Number<std::int64_t>(words[5]);
    const auto nanoseconds = Number<std::int64_t>(words[6]);
    if (!type || !identifier || !sequence || !stamp || !nanoseconds) {
      continue;
    }
    packets.push_back({words[1] == "out", *type, *identifier, *sequence, *stamp, *nanoseconds});
  }
  return packets;
}

std::uint16_t InOrder(std::uint16_t littleEndian, ByteOrder order) {
  if (order == ByteOrder::Little) {
    return littleEndian;
  }
  // Swaps the two bytes: 256 (0x0100) becomes 1. The operands are widened to int before the shift,
  // so the cast is needed to drop what moved above bit 15.
  return static_cast<std::uint16_t>((littleEndian >> 8U) | (littleEndian << 8U));
}

// Joins each reported answer to its request and reply on the wire by sequence number, after
// setting aside packets of other identifiers. An answer lacking either packet is counted in
// `unmatched` and yields no probe. A non-empty `error` means that no matching was done.
// `withStamp` is for programs whose requests carry their send time.
Matched MatchProbes(const ToolOutput& output, const std::vector<WirePacket>& wire, ByteOrder order,
                    std::optional<std::uint16_t> identifier, bool withStamp) {
  Matched matched;
  if (!identifier) {
    std::set<std::uint16_t> seen;
    for (const WirePacket& packet : wire) {
      if (packet.outgoing && packet.type == EchoRequest) {
        seen.insert(InOrder(packet.identifier, order));
      }
    }
    // With no identifier, or with several, it is impossible to say which requests belong to the
    // program, so the capture is refused rather than guessed at.
    if (seen.size() != 1) {
      matched.error = "the capture holds echo requests of " + std::to_string(seen.size()) +
                      " identifiers, want exactly one";
      return matched;
    }
    identifier = *seen.begin();
  }
  matched.identifier = *identifier;
  // The first request and the first reply of each sequence: a duplicate is not the answer.
  std::map<std::uint16_t, const WirePacket*> requests;
  std::map<std::uint16_t, const WirePacket*> replies;
  for (const WirePacket& packet : wire) {
    if (InOrder(packet.identifier, order) != *identifier) {
      continue;
    }
    const std::uint16_t sequence = InOrder(packet.sequence, order);
    if (packet.outgoing && packet.type == EchoRequest) {
      // emplace leaves an existing entry alone, which is what keeps the first packet; assigning
      // through [] would keep the last. The pointers lead into `wire` and are used only within
      // this call.
      requests.emplace(sequence, &packet);
    } else if (!packet.outgoing && packet.type == EchoReply) {
      replies.emplace(sequence, &packet);
    }
  }
  for (const Reported& answer : output.answers) {
    const auto request = requests.find(answer.sequence);
    const auto reply = replies.find(answer.sequence);
    if (request == requests.end() || reply == replies.end()) {
      ++matched.unmatched;
      continue;
    }
    Probe probe;
    probe.sequence = answer.sequence;
    probe.reported = answer.microseconds;
    // A request at 1,000,000 ns and its reply at 1,400,000 ns give 400 µs on the wire. If the
    // program reported 412 µs, its overhead is 12 µs.
    probe.wire = static_cast<double>(reply->second->nanoseconds - request->second->nanoseconds) /
                 NanosecondsPerMicrosecond;
    probe.overhead = probe.reported - probe.wire;
    // Splits the overhead at the wire. With the figures above and a stamp of 994,000 ns, the
    // request left 6 µs after the stamp; the reply came 406 µs after it, and 412 − 406 leaves 6 µs
    // until the reading. The two parts add up to the overhead of 12 µs. This needs the stamp and
    // the capture to use the same clock.
    if (withStamp) {
      const auto stamp = static_cast<double>(request->second->stamp);
      probe.stampToDeparture =
          (static_cast<double>(request->second->nanoseconds) - stamp) / NanosecondsPerMicrosecond;
      probe.arrivalToReading =
          probe.reported -
          (static_cast<double>(reply->second->nanoseconds) - stamp) / NanosecondsPerMicrosecond;
    }
    matched.probes.push_back(probe);
  }
  return matched;
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  if (n == 0) {
    return NAN;
  }
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double NearestRank(std::vector<double> values, double percent) {
  std::ranges::sort(values);
  if (values.empty()) {
    return NAN;
  }
  // The rank is ceil(percent / 100 × n), counted from 1; computed in whole numbers so that
  // 90 % of 10 is rank 9 and not 10 by a rounding error.
  const auto n = static_cast<long long>(values.size());
  const auto hundredths = std::llround(percent * 100);
  long long rank = (hundredths * n + 9999) / 10000;
  rank = std::clamp(rank, 1LL, n);
  return values[static_cast<std::size_t>(rank - 1)];
}

std::optional<Summary> Summarize(const std::vector<double>& values) {
  if (values.empty()) {
    return std::nullopt;
  }
  return Summary{values.size(), Median(values), NearestRank(values, 90),
                 *std::ranges::max_element(values)};
}

// An overhead is a difference and can come out at zero or below. Dividing by it would mislead: 20
// against -10 is -2, which would count as meeting a goal of at most 0.5. A negative numerator is
// allowed.
std::optional<double> Ratio(double numerator, double denominator) {
  if (denominator <= 0 || std::isnan(numerator) || std::isnan(denominator)) {
    return std::nullopt;
  }
  return numerator / denominator;
}

// Reads the one line that bench/measure.cpp writes: wall nanoseconds, user and system
// microseconds, peak RSS in KiB. Exactly four whole numbers are required, and later lines are
// ignored.
std::optional<Cost> ParseCost(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  const std::vector<std::string_view> words = Words(lines.empty() ? "" : lines[0]);
  if (words.size() != 4) {
    return std::nullopt;
  }
  const auto wall = Number<std::int64_t>(words[0]);
  const auto user = Number<std::int64_t>(words[1]);
  const auto system = Number<std::int64_t>(words[2]);
  const auto rss = Number<std::int64_t>(words[3]);
  if (!wall || !user || !system || !rss) {
    return std::nullopt;
  }
  return Cost{*wall, *user, *system, *rss};
}

// The least time the schedule allows: one pause per probe, plus each answer's own time, plus a
// full timeout for each probe left unanswered. Ten probes with nine answers of 400 µs give 15 +
// 0.0036 + 1.5 = 16.5036 s.
double FloorSeconds(const ToolOutput& output) {
  double floor = output.probes * PauseSeconds;
  for (const Reported& answer : output.answers) {
    floor += answer.microseconds / MicrosecondsPerSecond;
  }
  // The size is cast to int so that the subtraction is signed and does not wrap.
  floor +=
      static_cast<double>(output.probes - static_cast<int>(output.answers.size())) * TimeoutSeconds;
  return floor;
}

// Looks for a line shaped like "[15000.250 ms] flood to NAME: 10 sent, 0 failed, 0 skipped". The
// first line with the marker decides: if the rest of it does not fit, the result is nullopt and no
// later line is tried.
std::optional<FloodLog> ParseFloodLog(std::string_view text) {
  for (const std::string_view line : Lines(text)) {
    const std::size_t flood = line.find("] flood to ");
    if (flood == std::string_view::npos) {
      continue;
    }
    FloodLog log;
    // Searching backwards from the marker finds the nearest bracket, so an earlier bracketed
    // prefix on the line does no harm.
    const std::size_t open = line.rfind('[', flood);
    const std::vector<std::string_view> time =
        Words(open == std::string_view::npos ? "" : line.substr(open + 1, flood - open - 1));
    const std::vector<std::string_view> words = Words(line.substr(line.find(": ", flood) + 2));
    // "N sent, N failed, N skipped"
    if (time.size() != 2 || time[1] != "ms" || words.size() != 6 || words[1] != "sent," ||
        words[3] != "failed," || words[5] != "skipped") {
      return std::nullopt;
    }
    const auto ms = Number<double>(time[0]);
    const auto sent = Number<std::uint64_t>(words[0]);
    const auto failed = Number<std::uint64_t>(words[2]);
    const auto skipped = Number<std::uint64_t>(words[4]);
    if (!ms || !sent || !failed || !skipped) {
      return std::nullopt;
    }
    log.milliseconds = *ms;
    log.sent = *sent;
    log.failed = *failed;
    log.skipped = *skipped;
    return log;
  }
  return std::nullopt;
}

// Every tab separates, so "a\t\tb" gives "a", "" and "b", and an empty field does not shift those
// after it. That matters because the row parsers go by position and by an exact count. Lines
// starting with # can serve as headings.
std::vector<std::vector<std::string>> ReadRows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string_view line : Lines(text)) {
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    std::vector<std::string> fields;
    std::size_t begin = 0;
    while (true) {
      const std::size_t tab = line.find('\t', begin);
      // When no tab is left, a length of npos takes the rest of the line, so N tabs give N + 1
      // fields.
      fields.emplace_back(line.substr(begin, tab == std::string_view::npos ? tab : tab - begin));
      if (tab == std::string_view::npos) {
        break;
      }
      begin = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Nine fields, in the order ParseProbeRow reads them. Times are in microseconds, so three decimals
// keep whole nanoseconds.
std::string FormatProbeRow(const ProbeRow& row) {
  const Probe& p = row.probe;
  return row.program + '\t' + row.answerer + '\t' + row.run + '\t' + std::to_string(p.sequence) +
         '\t' + Fixed(p.reported, 3) + '\t' + Fixed(p.wire, 3) + '\t' + Fixed(p.overhead, 3) +
         '\t' + Optional(p.stampToDeparture, 3) + '\t' + Optional(p.arrivalToReading, 3);
}

// The last two fields may be "-", as a peer's row has no stamp figures; the other numbers must
// parse or the row is refused. The overhead is taken as stored and not worked out again from the
// two times.
std::optional<ProbeRow> ParseProbeRow(const std::vector<std::string>& fields) {
  if (fields.size() != 9) {
    return std::nullopt;
  }
  const auto sequence = Number<std::uint16_t>(fields[3]);
  const auto reported = Number<double>(fields[4]);
  const auto wire = Number<double>(fields[5]);
  const auto overhead = Number<double>(fields[6]);
  if (!sequence || !reported || !wire || !overhead) {
    return std::nullopt;
  }
  return ProbeRow{
      fields[0],
      fields[1],
      fields[2],
      {*sequence, *reported, *wire, *overhead, OptionalField(fields[7]), OptionalField(fields[8])}};
}

// Twelve fields, in the order ParseRunRow reads them. The floor keeps six decimals, a microsecond,
// because OverFloorMs subtracts it from the wall time and compares the result with a limit of a
// few milliseconds.
std::string FormatRunRow(const RunRow& row) {
  return row.program + '\t' + row.answerer + '\t' + row.run + '\t' + std::to_string(row.probes) +
         '\t' + std::to_string(row.answers) + '\t' + Optional(row.medianReportedUs, 1) + '\t' +
         Optional(row.floorSeconds, 6) + '\t' + std::to_string(row.cost.wallNs) + '\t' +
         std::to_string(row.cost.userUs) + '\t' + std::to_string(row.cost.systemUs) + '\t' +
         std::to_string(row.cost.maxRssKib) + '\t' + row.load;
}

// The initialisers are positional and follow the order of the struct's members, so a new member
// must be placed alike in the struct, here and in FormatRunRow. The load stays text, which lets
// "-" through to the table.
std::optional<RunRow> ParseRunRow(const std::vector<std::string>& fields) {
  if (fields.size() != 12) {
    return std::nullopt;
  }
  const auto probes = Number<int>(fields[3]);
  const auto answers = Number<int>(fields[4]);
  const auto wall = Number<std::int64_t>(fields[7]);
  const auto user = Number<std::int64_t>(fields[8]);
  const auto system = Number<std::int64_t>(fields[9]);
  const auto rss = Number<std::int64_t>(fields[10]);
  if (!probes || !answers || !wall || !user || !system || !rss) {
    return std::nullopt;
  }
  return RunRow{fields[0],
                fields[1],
                fields[2],
                *probes,
                *answers,
                OptionalField(fields[5]),
                OptionalField(fields[6]),
                {*wall, *user, *system, *rss},
                fields[11]};
}

// The rates are stored as whole numbers, so the goal is judged on the rounded value: 299,999.6 is
// written and read back as 300000. The flooder's own time comes last, after its three counts.
std::string FormatFloodRow(const FloodRow& row) {
  return row.run + '\t' + Fixed(row.asked, 0) + '\t' + Fixed(row.reached, 0) + '\t' +
         std::to_string(row.log.sent) + '\t' + std::to_string(row.log.failed) + '\t' +
         std::to_string(row.log.skipped) + '\t' + Fixed(row.log.milliseconds, 3);
}

// The counts are parsed as unsigned, so a negative one makes the row malformed and does not turn
// into a huge number.
std::optional<FloodRow> ParseFloodRow(const std::vector<std::string>& fields) {
  if (fields.size() != 7) {
    return std::nullopt;
  }
  const auto asked = Number<double>(fields[1]);
  const auto reached = Number<double>(fields[2]);
  const auto sent = Number<std::uint64_t>(fields[3]);
  const auto failed = Number<std::uint64_t>(fields[4]);
  const auto skipped = Number<std::uint64_t>(fields[5]);
  const auto ms = Number<double>(fields[6]);
  if (!asked || !reached || !sent || !failed || !skipped || !ms) {
    return std::nullopt;
  }
  return FloodRow{fields[0], *asked, *reached, {*sent, *failed, *skipped, *ms}};
}

// The order of these calls is the order of the rows in the report. Together they give eight goals
// whatever the data, with `met` unset where something was not measured.
std::vector<Goal> EvaluateGoals(const Report& report) {
  std::vector<Goal> goals;
  AppendRatioGoals(report, goals);
  AppendScheduleGoals(report, goals);
  AppendCostGoals(report, goals);
  AppendFloodGoals(report, goals);
  return goals;
}

// Builds the whole report as one string. The tables draw on the same helpers as the goals, so a
// figure and its verdict come from the same rows. A column added to a heading must also be added
// to its alignment line and to the code that fills the rows.
std::string FormatReport(const Report& report) {
  std::string out;
  out +=
      "**Reported time against the wire** (µs; overhead = reported − wire, every probe of every "
      "run; Velloran's overhead splits at the wire into stamp → request departs and answer "
      "arrives → second counter reading, which only our probes carry the stamp for):\n\n"
      "| answered by | program | probes | overhead median | p90 | max | wire median | "
      "stamp → departure (median) | arrival → reading (median) |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const std::string& answerer : AnswererOrder()) {
    for (const std::string& program : ProgramOrder()) {
      const std::optional<Summary> overhead = OverheadOf(report, program, answerer);
      if (!overhead) {
        continue;
      }
      // Takes any of the fields below; a column without values prints a dash, as the two stamp
      // columns do for the peers. The medians of the two parts need not add up to the median
      // overhead, since each is taken separately.
      const auto median = [&](auto field) {
        const std::vector<double> values = Column(report.probes, program, answerer, field);
        return values.empty() ? std::string("–") : Fixed(Median(values), 1);
      };
      out += "| " + AnswererTitle(answerer) + " | " + ProgramTitle(program) + " | " +
             std::to_string(overhead->count) + " | " + Fixed(overhead->median, 1) + " | " +
             Fixed(overhead->p90, 1) + " | " + Fixed(overhead->max, 1) + " | " +
             median([](const Probe& p) { return std::optional<double>(p.wire); }) + " | " +
             median([](const Probe& p) { return p.stampToDeparture; }) + " | " +
             median([](const Probe& p) { return p.arrivalToReading; }) + " |\n";
    }
  }

  out +=
      "\n**Velloran beside each peer** (ratio = Velloran's overhead ÷ the peer's, in this run; "
      "goal ≤ 0.5 for the median and the p90):\n\n"
      "| answered by | peer | median: ours / theirs µs | ratio | p90: ours / theirs µs | ratio "
      "|\n|---|---|---:|---:|---:|---:|\n";
  // Covers the same pairs as AppendRatioGoals. The ratios are rounded to two decimals here but
  // judged unrounded there, so 0.504 prints as 0.50 and still misses the goal.
  for (const std::string& answerer : AnswererOrder()) {
    const std::optional<Summary> ours = OverheadOf(report, "velloran", answerer);
    for (const char* peer : {"iputils", "fping"}) {
      const std::optional<Summary> theirs = OverheadOf(report, peer, answerer);
      if (!ours || !theirs) {
        continue;
      }
      out += "| " + AnswererTitle(answerer) + " | " + ProgramTitle(peer) + " | " +
             Fixed(ours->median, 1) + " / " + Fixed(theirs->median, 1) + " | " +
             Optional(Ratio(ours->median, theirs->median), 2) + " | " + Fixed(ours->p90, 1) +
             " / " + Fixed(theirs->p90, 1) + " | " + Optional(Ratio(ours->p90, theirs->p90), 2) +
             " |\n";
    }
  }

  out += "\n**Goals**:\n\n| goal | measured | |\n|---|---|---|\n";
  for (const Goal& goal : EvaluateGoals(report)) {
    out += "| " + goal.goal + " | " + goal.measured + " | " + Verdict(goal.met) + " |\n";
  }

  out +=
      "\n**Every run** (wall time from start to exit; the floor of a run of ours is 15 s of "
      "pauses + the answers' times + 1.5 s per probe without one; CPU = user + system from "
      "wait4; load = 1-minute load average as the run started):\n\n"
      "| program | answered by | run | answers | wall s | floor s | over floor ms | CPU ms | "
      "peak RSS KiB | load |\n|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
  // Lists each run in file order, silent, flooded and variant programs included. The two floor
  // columns show a dash where no floor was recorded.
  for (const RunRow& run : report.runs) {
    const std::optional<double> over = OverFloorMs(run);
    out += "| " + ProgramTitle(run.program) + " | " + AnswererTitle(run.answerer) + " | " +
           run.run + " | " + std::to_string(run.answers) + " of " + std::to_string(run.probes) +
           " | " + Fixed(WallSeconds(run), 3) + " | " +
           (run.floorSeconds ? Fixed(*run.floorSeconds, 3) : "–") + " | " +
           (over ? Signed(*over, 1) : "–") + " | " + Fixed(CpuMs(run), 2) + " | " +
           Thousands(static_cast<double>(run.cost.maxRssKib)) + " | " + run.load + " |\n";
  }

  if (!report.floods.empty()) {
    // The quiet base for the change column. It is unset when no velloran probes against the test
    // host exist; the sentence then omits the figure and each change prints a dash.
    const std::optional<double> before = MedianOverheadUs(report, "host");
    out +=
        "\n**Foreign traffic** (the test host answers at once while its flooder sends echo and "
        "timestamp replies of another identifier to the prober; \"reached\" is counted at the "
        "prober's interface during our run, \"sent\" by the flooder over its whole life; the "
        "wire is captured for our identifier only; the change is against our median overhead "
        "without a flood";
    out += before ? ", " + Fixed(*before, 1) + " µs" : std::string();
    out +=
        "):\n\n| asked /s | reached /s | flooder sent / failed / skipped | answers | median time "
        "ms | overhead median µs | change µs | CPU ms | peak RSS KiB | load |\n"
        "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|\n";
    // Each flood is joined to its velloran run by label. If the run is missing, the flooder's own
    // figures still appear and the run's columns hold dashes.
    for (const FloodRow& flood : report.floods) {
      const RunRow* run = FindRun(report, "velloran", flood.run);
      const std::string median = run != nullptr && run->medianReportedUs
                                     ? Fixed(*run->medianReportedUs / 1e3, 3)
                                     : std::string("–");
      // Limited to the probes of this one run, so each line shows the effect of its own flood and
      // not an average over several.
      const std::optional<double> overhead = MedianOverheadUs(report, "flood", flood.run);
      out += "| " + Thousands(flood.asked) + " | " + Thousands(flood.reached) + " | " +
             Thousands(static_cast<double>(flood.log.sent)) + " / " +
             Thousands(static_cast<double>(flood.log.failed)) + " / " +
             Thousands(static_cast<double>(flood.log.skipped)) + " in " +
             Fixed(flood.log.milliseconds / 1e3, 1) + " s | " +
             (run != nullptr ? std::to_string(run->answers) + " of " + std::to_string(run->probes)
                             : "–") +
             " | " + median + " | " + (overhead ? Fixed(*overhead, 1) : "–") + " | " +
             (overhead && before ? Signed(*overhead - *before, 1) : "–") + " | " +
             (run != nullptr ? Fixed(CpuMs(*run), 2) : "–") + " | " +
             (run != nullptr ? Thousands(static_cast<double>(run->cost.maxRssKib)) : "–") + " | " +
             (run != nullptr ? run->load : "–") + " |\n";
    }
  }
  return out;
}

}  // namespace bench
