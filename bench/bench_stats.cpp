// The benchmark's arithmetic for bench/run, one subcommand per step:
//
//   bench_stats probes --program P --answerer A --run R --output FILE --capture FILE
//       a probes.tsv row per answer of one run, set against the wire
//   bench_stats run --program P --answerer A --run R --output FILE --cost FILE [--load L]
//       the runs.tsv row of one run: answers, median, floor, wall, CPU, peak RSS
//   bench_stats flood --run R --asked N --rx-before N --rx-after N --since S --until S --log FILE
//       the flood.tsv row of one flooded run: the rate reached at the prober, the flooder's count
//   bench_stats report --probes FILE --runs FILE [--floods FILE]
//       the tables of bench/README.md
//
// P is velloran, velloran-datagram, velloran-shared, iputils or fping; A names the answerer
// (kernel, host, silent, flood); S is seconds on any one clock (only a difference counts).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/stats.h"

namespace {

using Options = std::map<std::string, std::string, std::less<>>;

// Returns its status for the caller to pass on, so misuse ends with 2, while the subcommands end
// with 1 when a file is unreadable or malformed.
int Usage() {
  std::fputs(
      "usage: bench_stats probes --program P --answerer A --run R --output FILE --capture FILE\n"
      "       bench_stats run --program P --answerer A --run R --output FILE --cost FILE "
      "[--load L]\n"
      "       bench_stats flood --run R --asked N --rx-before N --rx-after N --since S "
      "--until S --log FILE\n"
      "       bench_stats report --probes FILE --runs FILE [--floods FILE]\n",
      stderr);
  return 2;
}

// Takes the arguments from argv[2] on as name and value pairs. In `run --run 3 --load` the last
// name has no partner, so i + 1 reaches argc and the whole line is refused. A name given twice
// keeps its last value, and an unknown name is stored without complaint.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) {
      return std::nullopt;
    }
    options[std::string(name.substr(2))] = argv[i + 1];
  }
  return options;
}

// Each subcommand calls this before it uses options.at(), which throws on a missing key. all_of
// stops at the first name that is absent, so one missing option is reported at a time.
bool Has(const Options& options, std::initializer_list<std::string_view> names) {
  return std::ranges::all_of(names, [&](std::string_view name) {
    if (options.find(name) != options.end()) {
      return true;
    }
    std::fprintf(stderr, "bench_stats: --%.*s is missing\n", static_cast<int>(name.size()),
                 name.data());
    return false;
  });
}

std::optional<std::string> ReadFile(const std::string& path) {
  const std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench_stats: cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// std::stod stops at the first character it cannot use, so "12abc" would pass as 12; comparing
// `used` (2) with the size (5) refuses it. Text without a number and values out of range throw,
// and both become nullopt.
std::optional<double> ParseDouble(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    return used == text.size() ? std::optional<double>(value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checks the program name before it touches the file. Once this has returned a value, Probes and
// Run can dereference a second ParseTool of the same name without a test.
std::optional<bench::ToolOutput> ReadOutput(const Options& options) {
  const std::optional<bench::Tool> tool = bench::ParseTool(options.at("program"));
  if (!tool) {
    std::fprintf(stderr, "bench_stats: unknown program %s\n", options.at("program").c_str());
    return std::nullopt;
  }
  const std::optional<std::string> text = ReadFile(options.at("output"));
  if (!text) {
    return std::nullopt;
  }
  return bench::ParseOutput(*tool, *text);
}

int Probes(const Options& options) {
  if (!Has(options, {"program", "answerer", "run", "output", "capture"})) {
    return Usage();
  }
  // ReadOutput names a program it does not know; the tool is read once more here.
  const std::optional<bench::ToolOutput> output = ReadOutput(options);
  const std::optional<bench::Tool> program = bench::ParseTool(options.at("program"));
  const std::optional<std::string> capture = ReadFile(options.at("capture"));
  if (!output || !program || !capture) {
    return 1;
  }
  const bench::Tool tool = *program;
  const bool ours = tool == bench::Tool::Velloran;
  const bench::Matched matched = bench::MatchProbes(
      *output, bench::ParseCapture(*capture), bench::ByteOrderOf(tool),
      ours ? std::optional<std::uint16_t>(bench::VelloranIdentifier) : std::nullopt, ours);
  if (!matched.error.empty()) {
    std::fprintf(stderr, "bench_stats: %s: %s\n", options.at("capture").c_str(),
                 matched.error.c_str());
    return 1;
  }
  if (matched.unmatched > 0) {
    std::fprintf(stderr, "bench_stats: %s run %s: %d answer(s) not found on the wire\n",
                 options.at("program").c_str(), options.at("run").c_str(), matched.unmatched);
  }
  for (const bench::Probe& probe : matched.probes) {
    std::cout << bench::FormatProbeRow(
                     {options.at("program"), options.at("answerer"), options.at("run"), probe})
              << '\n';
  }
  return 0;
}

int Run(const Options& options) {
  if (!Has(options, {"program", "answerer", "run", "output", "cost"})) {
    return Usage();
  }
  const std::optional<bench::ToolOutput> output = ReadOutput(options);
  const std::optional<bench::Tool> tool = bench::ParseTool(options.at("program"));
  const std::optional<std::string> costText = ReadFile(options.at("cost"));
  if (!output || !tool || !costText) {
    return 1;
  }
  const std::optional<bench::Cost> cost = bench::ParseCost(*costText);
  if (!cost) {
    std::fprintf(stderr, "bench_stats: %s: not a cost line\n", options.at("cost").c_str());
    return 1;
  }
  bench::RunRow row;
  row.program = options.at("program");
  row.answerer = options.at("answerer");
  row.run = options.at("run");
  row.probes = output->probes;
  row.answers = static_cast<int>(output->answers.size());
  if (!output->answers.empty()) {
    std::vector<double> times;
    times.reserve(output->answers.size());
    for (const bench::Reported& answer : output->answers) {
      times.push_back(answer.microseconds);
    }
    row.medianReportedUs = bench::Median(times);
  }
  if (*tool == bench::Tool::Velloran) {
    row.floorSeconds = bench::FloorSeconds(*output);
  }
  row.cost = *cost;
  const auto load = options.find("load");
  row.load = load != options.end() ? load->second : "-";
  std::cout << bench::FormatRunRow(row) << '\n';
  return 0;
}

int Flood(const Options& options) {
  if (!Has(options, {"run", "asked", "rx-before", "rx-after", "since", "until", "log"})) {
    return Usage();
  }
  const std::optional<double> asked = ParseDouble(options.at("asked"));
  const std::optional<double> before = ParseDouble(options.at("rx-before"));
  const std::optional<double> after = ParseDouble(options.at("rx-after"));
  const std::optional<double> since = ParseDouble(options.at("since"));
  const std::optional<double> until = ParseDouble(options.at("until"));
  const std::optional<std::string> logText = ReadFile(options.at("log"));
  // An interval of zero or less is refused here because the rate below divides by it.
  if (!asked || !before || !after || !since || !until || !logText || *until <= *since) {
    std::fputs("bench_stats: flood: bad figures\n", stderr);
    return 1;
  }
  const std::optional<bench::FloodLog> log = bench::ParseFloodLog(*logText);
  if (!log) {
    std::fprintf(stderr, "bench_stats: %s: no flooder count\n", options.at("log").c_str());
    return 1;
  }
  // The rate is packets gained over seconds passed: a counter going from 1,000 to 4,501,000 in 15
  // s gives 300,000 per second.
  std::cout << bench::FormatFloodRow(
                   {options.at("run"), *asked, (*after - *before) / (*until - *since), *log})
            << '\n';
  return 0;
}

// Row is deduced from the parser and the vector, which must therefore agree. Rows are appended in
// file order, which is the order the report's tables of runs and floods show. The first malformed
// row ends the read; rows before it stay in `rows`, so a caller must give up on false, as Report
// does.
template <typename Row>
bool ReadTable(const std::string& path,
               std::optional<Row> (*parse)(const std::vector<std::string>&),
               std::vector<Row>& rows) {
  const std::optional<std::string> text = ReadFile(path);
  if (!text) {
    return false;
  }
  for (const std::vector<std::string>& fields : bench::ReadRows(*text)) {
    std::optional<Row> row = parse(fields);
    if (!row) {
      std::fprintf(stderr, "bench_stats: %s: a malformed row\n", path.c_str());
      return false;
    }
    rows.push_back(std::move(*row));
  }
  return true;
}

int Report(const Options& options) {
  if (!Has(options, {"probes", "runs"})) {
    return Usage();
  }
  bench::Report report;
  if (!ReadTable(options.at("probes"), bench::ParseProbeRow, report.probes) ||
      !ReadTable(options.at("runs"), bench::ParseRunRow, report.runs)) {
    return 1;
  }
  // Without --floods the list stays empty: the flood goals then read "not measured" and the table
  // of foreign traffic is left out.
  const auto floods = options.find("floods");
  if (floods != options.end() && !ReadTable(floods->second, bench::ParseFloodRow, report.floods)) {
    return 1;
  }
  std::cout << bench::FormatReport(report);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return Usage();
  }
  // Options are parsed before the command is looked at, so an odd argument list gives the usage
  // text whatever the command is.
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    return Usage();
  }
  const std::string_view command = argv[1];
  if (command == "probes") {
    return Probes(*options);
  }
  if (command == "run") {
    return Run(*options);
  }
  if (command == "flood") {
    return Flood(*options);
  }
  if (command == "report") {
    return Report(*options);
  }
  return Usage();
}
