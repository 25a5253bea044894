// The benchmark's arithmetic: the reported times read from each program's own output, matched
// to the wire capture by identifier and sequence, the overhead and its split at the wire,
// medians, percentiles by nearest rank, ratios, the schedule's floor and the goals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The programs measured: ours, and the two peers run the same way on the same link.
enum class Tool { Velloran, Iputils, Fping };

std::optional<Tool> ParseTool(std::string_view name);
std::string_view ToolName(Tool tool);
// The order of bytes in which a program writes the identifier and sequence of its requests.
enum class ByteOrder { Little, Network };
ByteOrder ByteOrderOf(Tool tool);

// One answered probe as the program reported it.
struct Reported {
  std::uint16_t sequence = 0;
  double microseconds = 0;
};

// What a program's output says about its run: how many probes it sent, and the time of each
// answer it reported.
struct ToolOutput {
  int probes = 0;
  std::vector<Reported> answers;
};

// Velloran: a "Send: " line per probe, sequences 0, 1, ... in line order, "time=X.XXXms".
ToolOutput ParseVelloranOutput(std::string_view text);
// iputils ping: "... icmp_seq=N ttl=T time=X ms" per answer (duplicates marked "(DUP!)" are
// skipped), and "N packets transmitted" in the summary.
ToolOutput ParseIputilsOutput(std::string_view text);
// fping -C: "HOST : [N], B bytes, X ms (...)" per answer, "HOST : [N], timed out ..." per loss.
ToolOutput ParseFpingOutput(std::string_view text);
ToolOutput ParseOutput(Tool tool, std::string_view text);

// One ICMP message of the capture (bench/wire_capture.cpp): identifier and sequence as read
// little-endian, the counter stamp a probe of ours carries, and the kernel's time on
// CLOCK_MONOTONIC.
struct WirePacket {
  bool outgoing = false;
  int type = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::int64_t stamp = 0;
  std::int64_t nanoseconds = 0;
};

std::vector<WirePacket> ParseCapture(std::string_view text);

std::uint16_t InOrder(std::uint16_t littleEndian, ByteOrder order);

// One answer set against the wire, in microseconds. The split exists for our probes only: they
// carry the counter stamp the reported time starts from.
struct Probe {
  std::uint16_t sequence = 0;
  double reported = 0;
  double wire = 0;
  double overhead = 0;
  std::optional<double> stampToDeparture;
  std::optional<double> arrivalToReading;
};

struct Matched {
  std::vector<Probe> probes;
  std::uint16_t identifier = 0;
  int unmatched = 0;  // answers reported without a request and a reply on the wire
  std::string error;  // set when the identifier could not be told
};

// Sets each reported answer against the first echo request and the first echo reply of its
// identifier and sequence on the wire. Without an identifier given, the requests of the capture
// must all carry one and the same: a peer's run is captured alone.
Matched MatchProbes(const ToolOutput& output, const std::vector<WirePacket>& wire, ByteOrder order,
                    std::optional<std::uint16_t> identifier, bool withStamp);
// The identifier our probes carry.
inline constexpr std::uint16_t VelloranIdentifier = 1024;

// ---- Statistics ----

struct Summary {
  std::size_t count = 0;
  double median = 0;
  double p90 = 0;
  double max = 0;
};

// The middle value, or the mean of the two middle values of an even count.
double Median(std::vector<double> values);
// The smallest value with at least the given share of all values at or below it.
double NearestRank(std::vector<double> values, double percent);
std::optional<Summary> Summarize(const std::vector<double>& values);
std::optional<double> Ratio(double numerator, double denominator);

// ---- Runs ----

// What bench/measure.cpp writes: wall time, CPU time and peak resident set of one run.
struct Cost {
  std::int64_t wallNs = 0;
  std::int64_t userUs = 0;
  std::int64_t systemUs = 0;
  std::int64_t maxRssKib = 0;
};

std::optional<Cost> ParseCost(std::string_view text);

// The time a run of ours cannot beat: a 1.5 s pause after every probe, plus the answer's time,
// or the whole 1.5 s time-out for a probe without one.
double FloorSeconds(const ToolOutput& output);

// The flooder's own count at its end ("flood to ADDR: N sent, N failed, N skipped") and how long
// it ran ("[  T ms]" of the same line).
struct FloodLog {
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  double milliseconds = 0;
};

std::optional<FloodLog> ParseFloodLog(std::string_view text);

// ---- Tables ----

// A tab-separated row per line; lines starting with # are comments.
std::vector<std::vector<std::string>> ReadRows(std::string_view text);

// One probe row of probes.tsv.
struct ProbeRow {
  std::string program;
  std::string answerer;
  std::string run;
  Probe probe;
};

// One run row of runs.tsv.
struct RunRow {
  std::string program;
  std::string answerer;
  std::string run;
  int probes = 0;
  int answers = 0;
  std::optional<double> medianReportedUs;
  std::optional<double> floorSeconds;
  Cost cost;
  std::string load;
};

// One flood row of flood.tsv.
struct FloodRow {
  std::string run;
  double asked = 0;
  double reached = 0;
  FloodLog log;
};

std::string FormatProbeRow(const ProbeRow& row);
std::optional<ProbeRow> ParseProbeRow(const std::vector<std::string>& fields);
std::string FormatRunRow(const RunRow& row);
std::optional<RunRow> ParseRunRow(const std::vector<std::string>& fields);
std::string FormatFloodRow(const FloodRow& row);
std::optional<FloodRow> ParseFloodRow(const std::vector<std::string>& fields);

// The goals of the timing work, with the measured figures and whether each is met.
struct Goal {
  std::string goal;
  std::string measured;
  std::optional<bool> met;  // empty: not measured in this run
};

struct Report {
  std::vector<ProbeRow> probes;
  std::vector<RunRow> runs;
  std::vector<FloodRow> floods;
};

std::vector<Goal> EvaluateGoals(const Report& report);
// Markdown: the overhead of each program beside the others, the ratios, the goals, every run's
// schedule and cost, and the foreign traffic.
std::string FormatReport(const Report& report);

}  // namespace bench
