#include "bench/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace bench {
namespace {

// Each test reads an optional only after ASSERT_TRUE(....has_value()), which returns from the
// test when it is empty; clang-tidy's optional check cannot see that return.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

std::vector<std::pair<int, double>> Pairs(const ToolOutput& output) {
  std::vector<std::pair<int, double>> pairs;
  pairs.reserve(output.answers.size());
  for (const Reported& answer : output.answers) {
    pairs.emplace_back(answer.sequence, answer.microseconds);
  }
  return pairs;
}

// ---- Each program's own output ----

TEST(ParseOutputTest, VelloranCountsEverySendLineAndReadsTheTimes) {
  const ToolOutput output = ParseVelloranOutput(
      "Velloran\r\nProbes one Internet host with ICMP echo requests and times every answer.\r\n"
      "-------------------------\r\n"
      "Pinging one.one.one.one [198.51.100.2] with 32 bytes of data:\r\n\r\n"
      "Send: bytes=52. Reply: from: 198.51.100.2; bytes=52; ttl=64; time=0.180ms\r\n"
      "Send: bytes=52. Reply: ERROR (10060)\r\n"
      "Send: ERROR (10051)\r\n"
      "Send: bytes=52. Reply: from: 198.51.100.2; bytes=52; ttl=64; time=1500.001ms\r\n");
  // A request that failed to go out ("Send: ERROR") still counts as a probe and uses up a
  // sequence. The four lines are therefore 0 to 3, and the last answer is 3 although it is only
  // the second one. Milliseconds become microseconds: 0.180 gives 180.
  EXPECT_EQ(output.probes, 4);
  const std::vector<std::pair<int, double>> want{{0, 180}, {3, 1500001}};
  EXPECT_EQ(Pairs(output), want);
}

TEST(ParseOutputTest, IputilsReadsSequencesAndSkipsDuplicates) {
  const ToolOutput output = ParseIputilsOutput(
      "PING 198.51.100.2 (198.51.100.2) 56(84) bytes of data.\n"
      "64 bytes from 198.51.100.2: icmp_seq=1 ttl=64 time=0.073 ms\n"
      "64 bytes from 198.51.100.2: icmp_seq=1 ttl=64 time=0.090 ms (DUP!)\n"
      "From 198.51.100.1 icmp_seq=2 Destination Host Unreachable\n"
      "64 bytes from 198.51.100.2: icmp_seq=3 ttl=64 time=21.4 ms\n"
      "64 bytes from 198.51.100.2: icmp_seq=4 ttl=64 time=150 ms\n"
      "\n--- 198.51.100.2 ping statistics ---\n"
      "5 packets transmitted, 3 received, +1 duplicates, 40% packet loss, time 4005ms\n"
      "rtt min/avg/max/mdev = 0.073/57.157/150.000/66.017 ms\n");
  // The count comes from the summary, since lost probes leave no line of their own: only sequences
  // 1, 3 and 4 have answers here. The unreachable notice for sequence 2 carries an icmp_seq but no
  // time, so it must not become an answer.
  EXPECT_EQ(output.probes, 5);
  const std::vector<std::pair<int, double>> want{{1, 73}, {3, 21400}, {4, 150000}};
  EXPECT_EQ(Pairs(output), want);
}

TEST(ParseOutputTest, FpingCountsLossesAndReadsTheTimes) {
  const ToolOutput output = ParseFpingOutput(
      "198.51.100.2 : [0], 64 bytes, 0.046 ms (0.046 avg, 0% loss)\n"
      "198.51.100.2 : [1], timed out (NaN avg, 50% loss)\n"
      "198.51.100.2 : [2], 64 bytes, 12.3 ms (6.17 avg, 33% loss)\n"
      "\n198.51.100.2 : 0.046 - 12.3\n");
  // The timed-out line counts as a probe without an answer, and the closing line, which has no
  // bracketed number, counts as neither. In the third line the time is 12.3 ms, not the running
  // average of 6.17 in the parentheses.
  EXPECT_EQ(output.probes, 3);
  const std::vector<std::pair<int, double>> want{{0, 46}, {2, 12300}};
  EXPECT_EQ(Pairs(output), want);
}

TEST(ParseOutputTest, ParseOutputPicksTheFormatOfTheTool) {
  EXPECT_EQ(ParseOutput(Tool::Velloran, "Send: bytes=52. Reply: time=0.100ms\r\n").probes, 1);
  // The same line that is one probe to the Velloran parser is none to the iputils one, which finds
  // no "packets transmitted" summary in it. This shows that the tool, not the text, picks the
  // parser.
  EXPECT_EQ(ParseOutput(Tool::Iputils, "Send: bytes=52. Reply: time=0.100ms\r\n").probes, 0);
  EXPECT_EQ(ParseOutput(Tool::Fping, "h : [0], 64 bytes, 0.1 ms (0.1 avg, 0% loss)\n").probes, 1);
  // Variants of our program share one Tool, and so one output format and byte order. The peer goes
  // by "iputils"; its command name "ping" is not accepted.
  EXPECT_EQ(ParseTool("velloran-datagram"), Tool::Velloran);
  EXPECT_EQ(ParseTool("velloran-shared"), Tool::Velloran);
  EXPECT_EQ(ParseTool("iputils"), Tool::Iputils);
  EXPECT_EQ(ParseTool("ping"), std::nullopt);
  EXPECT_EQ(ByteOrderOf(Tool::Velloran), ByteOrder::Little);
  EXPECT_EQ(ByteOrderOf(Tool::Fping), ByteOrder::Network);
}

// ---- The wire ----

TEST(ParseCaptureTest, ReadsIcmpLinesAndSkipsTheRest) {
  const std::vector<WirePacket> packets = ParseCapture(
      "icmp out 8 1024 3 5000 7000 skb\n"
      "# packets 2 icmp 2 dropped 0 clock-offset-drift-ns 0\n"
      "icmp in 0 1024 3 5000 9500 skb\n"
      "icmp sideways 0 1 1 0 1 skb\n"
      "icmp in 0 70000 1 0 1 skb\n"
      "icmp in 0 1024 3\n");
  // Only the first and third lines are kept. The others fail on the leading word, the direction,
  // the identifier (70000 does not fit 16 bits and would wrap to 4464 if it were cut down) and the
  // missing fields. The check is an ASSERT because the lines below index the vector.
  ASSERT_EQ(packets.size(), 2U);
  EXPECT_TRUE(packets[0].outgoing);
  EXPECT_EQ(packets[0].type, 8);
  EXPECT_EQ(packets[0].identifier, 1024);
  EXPECT_EQ(packets[0].sequence, 3);
  EXPECT_EQ(packets[0].stamp, 5000);
  EXPECT_EQ(packets[0].nanoseconds, 7000);
  EXPECT_FALSE(packets[1].outgoing);
  EXPECT_EQ(packets[1].nanoseconds, 9500);
}

TEST(InOrderTest, SwapsOnlyNetworkOrder) {
  EXPECT_EQ(InOrder(0x0400, ByteOrder::Little), 0x0400);
  EXPECT_EQ(InOrder(0x0400, ByteOrder::Network), 0x0004);
  // Swapping the bytes of 0xA139 gives 0x39A1, which is 14753.
  EXPECT_EQ(InOrder(41273, ByteOrder::Network), 14753);  // 0xA139 read little-endian
}

TEST(MatchProbesTest, SplitsOurOverheadAtTheWire) {
  // Stamp at 1,000,000 ns; request departs 46 µs later; the reply arrives 30 µs after that;
  // the program reported 102 µs, so its second reading came 26 µs after the arrival.
  const std::vector<WirePacket> wire{
      {true, 8, 1024, 0, 1'000'000, 1'046'000},
      {false, 0, 1024, 0, 1'000'000, 1'076'000},
      {false, 0, 1024, 0, 1'000'000, 1'090'000},  // a duplicate: not the answer
  };
  // On the wire the probe took 1,076,000 - 1,046,000 ns = 30 µs, so the overhead is 102 - 30 = 72
  // µs. The two parts of the split, 46 before departure and 26 after arrival, add up to it. Taking
  // the later duplicate as the answer would make the wire time 44 µs.
  const Matched matched = MatchProbes({1, {{0, 102}}}, wire, ByteOrder::Little, 1024, true);
  ASSERT_EQ(matched.probes.size(), 1U);
  const Probe& probe = matched.probes[0];
  EXPECT_DOUBLE_EQ(probe.wire, 30);
  EXPECT_DOUBLE_EQ(probe.overhead, 72);
  EXPECT_DOUBLE_EQ(probe.stampToDeparture.value_or(-1), 46);
  EXPECT_DOUBLE_EQ(probe.arrivalToReading.value_or(-1), 26);
  EXPECT_EQ(matched.unmatched, 0);
}

TEST(MatchProbesTest, LearnsAPeersIdentifierAndReadsItsFieldsInNetworkOrder) {
  // Sequences 1 and 2 in network order read little-endian are 256 and 512.
  const std::vector<WirePacket> wire{
      {true, 8, 41273, 256, 0, 10'000},   {false, 0, 41273, 256, 0, 40'000},
      {true, 8, 41273, 512, 0, 100'000},  {false, 0, 41273, 512, 0, 125'000},
      {false, 0, 41274, 512, 0, 101'000},  // another identifier's reply
      {false, 8, 41273, 512, 0, 101'000},  // a request coming in is no answer
  };
  // Both decoys are stamped 101,000 ns, before the true reply at 125,000. A match that overlooked
  // the identifier or the message type would therefore see 1 µs on the wire for sequence 2 instead
  // of 25.
  const Matched matched =
      MatchProbes({2, {{1, 38}, {2, 45}, {3, 50}}}, wire, ByteOrder::Network, std::nullopt, false);
  EXPECT_TRUE(matched.error.empty()) << matched.error;
  // The identifier is handed back in the peer's own byte order, not as the capture holds it.
  EXPECT_EQ(matched.identifier, 14753);
  ASSERT_EQ(matched.probes.size(), 2U);
  EXPECT_DOUBLE_EQ(matched.probes[0].overhead, 8);
  EXPECT_DOUBLE_EQ(matched.probes[1].wire, 25);
  EXPECT_DOUBLE_EQ(matched.probes[1].overhead, 20);
  // Without withStamp the split stays empty. The zero stamps in these packets must not be read as
  // a starting time.
  EXPECT_FALSE(matched.probes[0].stampToDeparture.has_value());
  EXPECT_EQ(matched.unmatched, 1);  // sequence 3 is on no wire
}

TEST(MatchProbesTest, RefusesToGuessBetweenIdentifiers) {
  const std::vector<WirePacket> two{{true, 8, 1, 0, 0, 0}, {true, 8, 2, 0, 0, 0}};
  // Two identifiers among the requests leave no way to tell which is the peer's, and an empty
  // capture offers none at all. Both are reported through error.
  EXPECT_FALSE(
      MatchProbes({1, {{0, 1}}}, two, ByteOrder::Network, std::nullopt, false).error.empty());
  EXPECT_FALSE(
      MatchProbes({1, {{0, 1}}}, {}, ByteOrder::Network, std::nullopt, false).error.empty());
  // Given the identifier, the other one is simply not ours.
  const Matched given = MatchProbes({1, {{0, 1}}}, two, ByteOrder::Little, 2, false);
  EXPECT_TRUE(given.error.empty());
  // The request with identifier 2 is on the wire, but no reply is. An answer needs both to be
  // matched, so it is counted as unmatched and is not an error.
  EXPECT_EQ(given.unmatched, 1);
}

// ---- Statistics ----

TEST(StatisticsTest, MedianAndNearestRank) {
  struct Case {
    std::vector<double> values;
    double median;
    double p90;
  };
  // Several inputs are deliberately out of order, because both functions must give the same result
  // whatever the order of the values.
  const std::vector<Case> cases{
      {{5}, 5, 5},
      {{2, 1}, 1.5, 2},
      {{3, 1, 2}, 2, 3},
      // 90 % of 10 is rank 9 exactly, not 10.
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5.5, 9},
      // 90 % of 11 is 9.9: rank 10.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 10.5, 18},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(Median(c.values), c.median) << ::testing::PrintToString(c.values);
    EXPECT_DOUBLE_EQ(NearestRank(c.values, 90), c.p90) << ::testing::PrintToString(c.values);
  }
  EXPECT_DOUBLE_EQ(NearestRank({4, 1, 3, 2}, 50), 2);
  EXPECT_DOUBLE_EQ(NearestRank({4, 1, 3, 2}, 100), 4);
  // A share of 0 % would mean rank 0, which does not exist, so the lowest rank is the first and
  // the result is the smallest value.
  EXPECT_DOUBLE_EQ(NearestRank({4, 1, 3, 2}, 0), 1);
  // No values give NaN. It has to be tested with isnan because NaN is not equal even to itself.
  EXPECT_TRUE(std::isnan(Median({})));
  EXPECT_TRUE(std::isnan(NearestRank({}, 90)));
}

TEST(StatisticsTest, SummaryAndRatio) {
  // Unlike Median, which gives NaN, a summary of nothing is an empty optional.
  EXPECT_FALSE(Summarize({}).has_value());
  const std::optional<Summary> summary = Summarize({7, 1, 3});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->count, 3U);
  EXPECT_DOUBLE_EQ(summary->median, 3);
  // 90 % of 3 is 2.7, which goes up to rank 3, so in so small a sample the p90 is the maximum.
  EXPECT_DOUBLE_EQ(summary->p90, 7);
  EXPECT_DOUBLE_EQ(summary->max, 7);
  EXPECT_DOUBLE_EQ(Ratio(63.1, 37.8).value_or(0), 63.1 / 37.8);
  // A zero denominator gives no ratio rather than infinity, and a NaN, such as the median of
  // nothing, is not passed on either.
  EXPECT_FALSE(Ratio(1, 0).has_value());
  EXPECT_FALSE(Ratio(NAN, 1).has_value());
}

// ---- Runs ----

TEST(RunTest, ParsesTheCostLine) {
  const std::optional<Cost> cost = ParseCost("15006123456 4830 12 3208\n");
  ASSERT_TRUE(cost.has_value());
  // Fifteen seconds in nanoseconds do not fit 32 bits, so this value also checks the width of the
  // field.
  EXPECT_EQ(cost->wallNs, 15006123456);
  EXPECT_EQ(cost->userUs, 4830);
  EXPECT_EQ(cost->systemUs, 12);
  EXPECT_EQ(cost->maxRssKib, 3208);
  // A line with a missing or unreadable field is refused whole, so that no cost is left at its
  // default of zero and taken for a measurement.
  EXPECT_FALSE(ParseCost("1 2 3\n").has_value());
  EXPECT_FALSE(ParseCost("1 2 x 4\n").has_value());
  EXPECT_FALSE(ParseCost("").has_value());
}

TEST(RunTest, FloorIsPausesAnswersAndTimeouts) {
  ToolOutput answered{10, {}};
  for (std::uint16_t i = 0; i < 10; ++i) {
    answered.answers.push_back({i, 100});
  }
  // Ten pauses of 1.5 s make 15 s, and ten answers of 100 µs add 0.001 s. With no answers, each
  // probe costs the pause and the time-out, 3 s in all, hence the 30 below.
  EXPECT_DOUBLE_EQ(FloorSeconds(answered), 15.001);
  EXPECT_DOUBLE_EQ(FloorSeconds({10, {}}), 30);
  EXPECT_DOUBLE_EQ(FloorSeconds({10, {{4, 20000}}}), 15 + 0.02 + 9 * 1.5);
}

TEST(RunTest, ParsesTheFloodersCount) {
  const std::optional<FloodLog> log = ParseFloodLog(
      "test_host [     0.1 ms] listening\n"
      "test_host [  5602.293 ms] flood to 198.51.100.1: 1679919 sent, 2 failed, 30 skipped\n"
      "test_host [  5602.390 ms] stopping: signal Terminated; 0 request(s) handled\n");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->sent, 1679919U);
  EXPECT_EQ(log->failed, 2U);
  EXPECT_EQ(log->skipped, 30U);
  // The duration must come from the line with the counts: the lines before and after it carry
  // times of their own, 0.1 and 5602.390 ms.
  EXPECT_DOUBLE_EQ(log->milliseconds, 5602.293);
  EXPECT_FALSE(ParseFloodLog("test_host [ 1 ms] stopping\n").has_value());
  EXPECT_FALSE(ParseFloodLog("test_host [ 1 ms] flood to 198.51.100.1: many sent\n").has_value());
}

// ---- Tables ----

TEST(TableTest, RowsSurviveTheirFile) {
  const ProbeRow probe{"velloran", "kernel", "1", {3, 102, 30, 72, 46, 26}};
  const std::vector<std::vector<std::string>> probeFields =
      ReadRows("# comment\n" + FormatProbeRow(probe) + "\n\n");
  // The comment and the blank lines at the end yield no rows, so only the probe is left.
  ASSERT_EQ(probeFields.size(), 1U);
  const std::optional<ProbeRow> probeBack = ParseProbeRow(probeFields[0]);
  ASSERT_TRUE(probeBack.has_value());
  EXPECT_EQ(probeBack->answerer, "kernel");
  EXPECT_DOUBLE_EQ(probeBack->probe.overhead, 72);
  EXPECT_DOUBLE_EQ(probeBack->probe.arrivalToReading.value_or(-1), 26);

  const ProbeRow peer{"fping", "host", "2", {0, 50, 40, 10, std::nullopt, std::nullopt}};
  const std::optional<ProbeRow> peerBack = ParseProbeRow(ReadRows(FormatProbeRow(peer))[0]);
  ASSERT_TRUE(peerBack.has_value());
  // An absent split has to come back as absent. If it returned as 0, a peer would seem to have
  // been measured there.
  EXPECT_FALSE(peerBack->probe.stampToDeparture.has_value());

  const RunRow run{"iputils",           "kernel", "1", 10, 9, 61.5, std::nullopt,
                   {13500, 1, 2, 2392}, "0.05"};
  const std::optional<RunRow> runBack = ParseRunRow(ReadRows(FormatRunRow(run))[0]);
  ASSERT_TRUE(runBack.has_value());
  EXPECT_EQ(runBack->answers, 9);
  EXPECT_DOUBLE_EQ(runBack->medianReportedUs.value_or(0), 61.5);
  EXPECT_FALSE(runBack->floorSeconds.has_value());
  EXPECT_EQ(runBack->cost.maxRssKib, 2392);
  EXPECT_EQ(runBack->load, "0.05");

  const FloodRow flood{"flood-300000", 300000, 299990, {4500000, 0, 10, 15600}};
  const std::optional<FloodRow> floodBack = ParseFloodRow(ReadRows(FormatFloodRow(flood))[0]);
  ASSERT_TRUE(floodBack.has_value());
  EXPECT_DOUBLE_EQ(floodBack->reached, 299990);
  EXPECT_EQ(floodBack->log.skipped, 10U);

  EXPECT_FALSE(ParseProbeRow({"velloran", "kernel"}).has_value());
  // This row has all twelve fields, with "-" for the two optional figures, so the "x" in place of
  // the probe count is what makes it fail.
  EXPECT_FALSE(ParseRunRow({"a", "b", "c", "x", "1", "-", "-", "1", "1", "1", "1", "0"}));
}

// A run of ten answers of `microseconds` each, with its probes against the wire.
void AddRun(Report& report, const std::string& program, const std::string& answerer,
            const std::string& run, double overhead, double reported, Cost cost) {
  // All ten answers take the same time, so the reported time is also the run's median.
  RunRow row{program, answerer, run, 10, 10, reported, std::nullopt, cost, "0.10"};
  // Only runs of ours have a floor: ten pauses of 1.5 s plus the answers' times. At 60 µs each
  // that is 15.0006 s.
  if (program.starts_with("velloran")) {
    row.floorSeconds = 15 + 10 * reported / 1e6;
  }
  report.runs.push_back(row);
  for (std::uint16_t i = 0; i < 10; ++i) {
    // The wire time is what remains of the reported time, and the overhead is the same for all ten
    // probes, so its median, p90 and maximum coincide. The sequences 0 to 9 let a test alter some
    // of the probes.
    report.probes.push_back(
        {program,
         answerer,
         run,
         {i, reported, reported - overhead, overhead, std::nullopt, std::nullopt}});
  }
}

// Builds a report that meets all eight goals. Tests address its runs by position: 0 and 1 are ours
// against the kernel and the host, 2 to 5 the peers', 6 the silent run and 7 the flood run. A run
// added anywhere but at the end shifts them.
Report GoodReport() {
  Report report;
  const Cost ours{15'005'000'000, 2000, 2000, 1900};
  AddRun(report, "velloran", "kernel", "1", 15, 60, ours);
  AddRun(report, "velloran", "host", "1", 10, 150, ours);
  for (const char* peer : {"iputils", "fping"}) {
    AddRun(report, peer, "kernel", "1", 40, 85, {13'500'000'000, 1000, 1000, 2392});
    AddRun(report, peer, "host", "1", 30, 170, {13'500'000'000, 1000, 1000, 2392});
  }
  // Added by hand because AddRun always makes ten answers. A silent run has no probe rows and no
  // median, and its floor is ten times 3 s.
  report.runs.push_back({"velloran",
                         "silent",
                         "1",
                         10,
                         0,
                         std::nullopt,
                         30,
                         {30'010'000'000, 3000, 0, 1900},
                         "0.20"});
  AddRun(report, "velloran", "flood", "flood-1000000", 10, 155, ours);
  // Carries the same run name as the run added just above, so that the flood's figures and the
  // probes' belong together.
  report.floods.push_back({"flood-1000000", 1e6, 800'000, {12'000'000, 0, 3'000'000, 15600}});
  return report;
}

std::vector<std::optional<bool>> Verdicts(const Report& report) {
  std::vector<std::optional<bool>> verdicts;
  for (const Goal& goal : EvaluateGoals(report)) {
    verdicts.push_back(goal.met);
  }
  return verdicts;
}

TEST(GoalsTest, AllMetWhenEveryFigureIsWithinItsGoal) {
  const std::vector<Goal> goals = EvaluateGoals(GoodReport());
  ASSERT_EQ(goals.size(), 8U);
  for (const Goal& goal : goals) {
    EXPECT_EQ(goal.met, true) << goal.goal << ": " << goal.measured;
  }
  // Against the kernel the ratio is 15 / 40 = 0.375, shown as 0.38. It is higher than the 10 / 30
  // against the host, so it is the one named.
  EXPECT_EQ(goals[0].measured,
            "highest ratio 0.38 (median against iputils `ping`, peer's kernel echo)");
  EXPECT_EQ(goals[1].measured, "30.010 s (+10.0 ms)");
  EXPECT_EQ(goals[5].measured, "highest reached 800,000/s (asked 1,000,000/s)");
}

TEST(GoalsTest, EachGoalFailsOnItsOwnFigure) {
  // The goal is an index into the result of EvaluateGoals, so the cases depend on the order of the
  // goals. The lambdas capture nothing, which lets them convert to a plain function pointer.
  struct Case {
    const char* what;
    std::size_t goal;
    void (*spoil)(Report&);
  };
  const std::vector<Case> cases{
      {"a p90 over half the peer's", 0,
       [](Report& r) {
         for (ProbeRow& p : r.probes) {
           // Two of the ten probes have to be raised: the p90 is rank 9, and with only one raised
           // it would still be 10. At 16 it passes half of the peer's 30, while the median stays
           // at 10.
           if (p.program == "velloran" && p.answerer == "host" && p.probe.sequence >= 8) {
             p.probe.overhead = 16;
           }
         }
       }},
      {"a silent run 16 ms late", 1, [](Report& r) { r.runs[6].cost.wallNs = 30'016'000'000; }},
      {"an answering run 7 ms over its floor", 2,
       [](Report& r) { r.runs[1].cost.wallNs = 15'008'500'000; }},
      {"more memory than iputils ping", 3, [](Report& r) { r.runs[0].cost.maxRssKib = 2400; }},
      {"11 ms of CPU", 4, [](Report& r) { r.runs[7].cost.systemUs = 9001; }},
      {"a flood under 300,000/s", 5, [](Report& r) { r.floods[0].reached = 299'999; }},
      {"an answer lost in the flood", 6, [](Report& r) { r.runs[7].answers = 9; }},
      {"an overhead raised by the flood", 7,
       [](Report& r) {
         for (ProbeRow& p : r.probes) {
           if (p.answerer == "flood") {
             // The flood run is compared with our run against the host, whose overhead is 10, so
             // this is a rise of 10.5 µs. The first goal must stay met, so flood probes may not
             // enter the ratios to the peers.
             p.probe.overhead = 20.5;
           }
         }
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh report, so that one case's change does not carry over into the
    // next.
    Report report = GoodReport();
    c.spoil(report);
    // The whole list is compared, which also catches a change that upsets a goal other than its
    // own.
    std::vector<std::optional<bool>> want(8, true);
    want[c.goal] = false;
    EXPECT_EQ(Verdicts(report), want) << c.what;
  }
}

TEST(GoalsTest, AFloodThatSpeedsTheAnswerUpHasNotSlowedItDown) {
  Report report = GoodReport();
  for (ProbeRow& p : report.probes) {
    if (p.answerer == "flood") {
      p.probe.overhead = -15;
    }
  }
  const std::vector<Goal> goals = EvaluateGoals(report);
  EXPECT_EQ(goals[7].met, true);
  // The difference keeps its sign: -15 - 10 = -25. Judged by size alone, 25 would fail, being more
  // than the 10.5 that fails above.
  EXPECT_EQ(goals[7].measured, "-15.0 µs against 10.0 µs without the flood (-25.0 µs)");
}

TEST(GoalsTest, WhatWasNotRunIsNotMeasured) {
  Report report;
  AddRun(report, "velloran", "kernel", "1", 15, 60, {15'005'000'000, 2000, 2000, 1900});
  const std::vector<std::optional<bool>> verdicts = Verdicts(report);
  // Only the time over the floor (15.005 s against 15.0006 s) and the CPU time can be judged from
  // a single answering run of ours. The others lack a peer, a silent run or a flood and must be
  // empty, not false.
  const std::vector<std::optional<bool>> want{std::nullopt, std::nullopt, true,
                                              std::nullopt, true,         std::nullopt,
                                              std::nullopt, std::nullopt};
  EXPECT_EQ(verdicts, want);
}

TEST(ReportTest, ShowsEachPeerBesideOursWithTheRatio) {
  const std::string report = FormatReport(GoodReport());
  // Ten probes with the same overhead show 40.0 as median, p90 and maximum, and 45.0 is the wire
  // time, 85 - 40. The dashes are the split, which peers do not have. A failure prints the whole
  // report.
  EXPECT_NE(report.find("| peer's kernel echo | iputils `ping` | 10 | 40.0 | 40.0 | 40.0 | 45.0 "
                        "| – | – |\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("| test host, at once | `fping` | 10.0 / 30.0 | 0.33 | 10.0 / 30.0 | "
                        "0.33 |\n"),
            std::string::npos)
      << report;
  // This row joins the flood's figures with those of its run: 0.155 is the reported 155 µs in
  // milliseconds, +0.0 the change from the 10.0 µs measured without the flood, and 4.00 the user
  // and system time together in milliseconds.
  EXPECT_NE(report.find("| 1,000,000 | 800,000 | 12,000,000 / 0 / 3,000,000 in 15.6 s | 10 of 10 "
                        "| 0.155 | 10.0 | +0.0 | 4.00 | 1,900 | 0.10 |\n"),
            std::string::npos)
      << report;
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace bench
