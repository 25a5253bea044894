/*
 * Checks how scenario texts and command lines become Scenario and Config values, and which
 * requests those settings then drop. Accepted scenario texts are parsed and written back by
 * Summary in a fixed order, so one string comparison covers many fields; refused texts and command
 * lines must throw UsageError with the exact message. The drop tests start from a full command
 * line: Dropped parses it, looks up the scenario for each arriving sequence number and asks
 * DropsNext about it. That decision depends on the requests a scenario has already seen, so the
 * order of arrival matters and every run begins with a fresh parse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/net/test_host/command_line.h"
#include "tests/net/test_host/scenario.h"

namespace test_host {
namespace {

// The fields a scenario text set, in a fixed order, with the defaults left out.
std::string Summary(const Scenario& s) {
  // Items are appended in the order of the code below, not in the order they were written, so
  // "corrupt,twice" comes out as "twice corrupt". The expected strings in the tables depend on
  // this order.
  std::string text;
  const auto put = [&](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  const auto flag = [&](bool on, const char* name) {
    if (on) {
      put(name);
    }
  };
  flag(s.silent, "silent");
  flag(s.twice, "twice");
  flag(s.stale, "stale");
  flag(s.foreign, "foreign");
  flag(s.reflect, "reflect");
  flag(s.reflectFirst, "reflect-first");
  flag(s.corrupt, "corrupt");
  flag(s.corruptOnly, "corrupt-only");
  // The share is held in whole parts per million, which keeps fractions of a percent exact: 12.5
  // percent is 125000. A share of zero is left out, so "drop:0" reads the same as a plain answer.
  if (s.dropPpm != 0) {
    put("drop=" + std::to_string(s.dropPpm) + "ppm");
  }
  // Either value being set prints both, so "delay:300" gives "delay=300~0" and a missing jitter
  // shows as zero.
  if (s.delayMs != 0 || s.jitterMs != 0) {
    put("delay=" + std::to_string(s.delayMs) + "~" + std::to_string(s.jitterMs));
  }
  // Compared with the default rather than with zero, because zero is a valid setting here: "ttl:0"
  // has to show up as "ttl=0".
  if (s.ttl != DefaultTtl) {
    put("ttl=" + std::to_string(s.ttl));
  }
  if (s.optionWords != 0) {
    put("options=" + std::to_string(s.optionWords));
  }
  // Zero can stand for "not set" without ambiguity, since the parser refuses "oversize:0". The
  // same holds for the stale total below.
  if (s.oversizeTotal != 0) {
    put("oversize=" + std::to_string(s.oversizeTotal));
  }
  if (s.oversizeStaleTotal != 0) {
    put("oversize-stale=" + std::to_string(s.oversizeStaleTotal));
  }
  if (s.spoofedFrom) {
    put("spoofed=" + FormatAddress(*s.spoofedFrom));
  }
  // A scenario with nothing set gets a visible name, so a parse that lost its items does not show
  // up as an empty string in a failure message.
  return text.empty() ? "(answer)" : text;
}

TEST(ScenarioParser, ReadsEveryItem) {
  struct Case {
    std::string_view text;
    std::string_view summary;
  };
  // The rows cover bare items, both ends of several ranges, and combinations. An oversize item
  // without an argument takes 1200, and a jitter left out is zero. Values that equal the defaults,
  // such as "options:0", must leave no trace in the summary.
  const Case cases[] = {
      {"answer", "(answer)"},
      {"answer,answer", "(answer)"},
      {"silent", "silent"},
      {"drop:30", "drop=300000ppm"},
      {"drop:12.5", "drop=125000ppm"},
      {"drop:0", "(answer)"},
      {"drop:100", "drop=1000000ppm"},
      {"delay:300", "delay=300~0"},
      {"delay:40:15", "delay=40~15"},
      {"delay:0:0", "(answer)"},
      {"ttl:0", "ttl=0"},
      {"ttl:255", "ttl=255"},
      {"options:0", "(answer)"},
      {"options:10", "options=10"},
      {"oversize", "oversize=1200"},
      {"oversize:1105", "oversize=1105"},
      {"oversize:65535", "oversize=65535"},
      {"oversize-stale", "oversize-stale=1200"},
      {"oversize-stale:1500", "oversize-stale=1500"},
      {"reflect", "reflect"},
      {"reflect-first", "reflect-first"},
      {"twice", "twice"},
      {"stale", "stale"},
      {"foreign", "foreign"},
      {"spoofed:198.51.100.3", "spoofed=198.51.100.3"},
      {"corrupt", "corrupt"},
      {"corrupt-only", "corrupt-only"},
      {"corrupt,twice", "twice corrupt"},
      {"reflect-first,reflect", "reflect reflect-first"},
      {"oversize,oversize-stale", "oversize=1200 oversize-stale=1200"},
      {"drop:30,delay:5", "drop=300000ppm delay=5~0"},
      {"ttl:53,delay:40:15,drop:10", "drop=100000ppm delay=40~15 ttl=53"},
      {"ttl:1,ttl:2", "ttl=2"},  // the last item of a kind wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Scenario scenario = ParseScenario(c.text);
    EXPECT_EQ(Summary(scenario), c.summary);
    // The scenario keeps its text as written, even where the fields alone could not tell it apart:
    // "answer,answer" and "answer" have the same summary. The command-line test below identifies
    // scenarios by this text.
    EXPECT_EQ(scenario.text, c.text);
  }
}

TEST(ScenarioParser, RefusesBadSpecificationsSayingWhy) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The number of arguments is checked before their values, and an empty argument still counts as
  // one: "drop" has the wrong number, while "drop:" has a bad number ''. Errors in one item quote
  // that item or its argument; errors about a combination quote the whole text. Item names are
  // case-sensitive.
  const Case cases[] = {
      {"", "unknown scenario item ''"},
      {"answer,", "unknown scenario item ''"},
      {"loud", "unknown scenario item 'loud'"},
      {"Answer", "unknown scenario item 'Answer'"},
      {"answer:1", "scenario item 'answer:1': wrong number of arguments"},
      {"silent:1", "scenario item 'silent:1': wrong number of arguments"},
      {"delay", "scenario item 'delay': wrong number of arguments"},
      {"delay:1:2:3", "scenario item 'delay:1:2:3': wrong number of arguments"},
      {"delay:-1", "delay: bad number '-1'"},
      {"delay:3600001", "delay: bad number '3600001'"},
      {"delay:5ms", "delay: bad number '5ms'"},
      {"delay:5:x", "delay jitter: bad number 'x'"},
      {"drop", "scenario item 'drop': wrong number of arguments"},
      {"drop:101", "drop percent: bad number '101'"},
      {"drop:-1", "drop percent: bad number '-1'"},
      {"drop:", "drop percent: bad number ''"},
      {"drop:30%", "drop percent: bad number '30%'"},
      {"ttl:256", "ttl: bad number '256'"},
      {"options:11", "options words: bad number '11'"},
      {"oversize:0", "oversize: bad number '0'"},
      {"oversize:65536", "oversize: bad number '65536'"},
      {"oversize:1:2", "scenario item 'oversize:1:2': wrong number of arguments"},
      {"oversize-stale:0", "oversize-stale: bad number '0'"},
      {"oversize-stale:big", "oversize-stale: bad number 'big'"},
      {"reflect-first:1", "scenario item 'reflect-first:1': wrong number of arguments"},
      {"corrupt:17", "scenario item 'corrupt:17': wrong number of arguments"},
      {"spoofed", "scenario item 'spoofed': wrong number of arguments"},
      {"spoofed:198.51.100", "spoofed: bad IPv4 address '198.51.100'"},
      {"spoofed:host.example", "spoofed: bad IPv4 address 'host.example'"},
      {"silent,delay:5", "scenario 'silent,delay:5': silent cannot be combined"},
      {"drop:10,silent", "scenario 'drop:10,silent': silent cannot be combined"},
      {"reflect,oversize", "scenario 'reflect,oversize': reflect sends the request unchanged"},
      {"corrupt,corrupt-only",
       "scenario 'corrupt,corrupt-only': corrupt and corrupt-only exclude each other"},
      {"corrupt-only,twice",
       "scenario 'corrupt-only,twice': corrupt-only sends no answer to repeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const Scenario scenario = ParseScenario(c.text);
      // A non-fatal failure, so the remaining rows still run; the summary shows what the wrongly
      // accepted text was taken to mean.
      ADD_FAILURE() << "accepted as " << Summary(scenario);
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string_view(error.what()), c.error);
    }
  }
}

// The vector parameter lets the tests pass braced lists of literals. The arguments are views, so
// the strings behind them must outlive the call.
Config Parse(const std::vector<std::string_view>& arguments) { return ParseCommandLine(arguments); }

TEST(CommandLine, ReadsTheOptionsAsTheScriptsGiveThem) {
  // The end-to-end cases' own command lines.
  const Config scenarios =
      Parse({"--listen", "198.51.100.2", "--ready", "/tmp/r", "--duration", "120", "--seq",
             "0=silent", "--seq", "2=oversize", "--seq", "3-5=ttl:5", "--seq=4=delay:300"});
  EXPECT_EQ(FormatAddress(scenarios.listen), "198.51.100.2");
  EXPECT_EQ(scenarios.readyPath, "/tmp/r");
  EXPECT_EQ(scenarios.durationSeconds, 120);
  EXPECT_FALSE(scenarios.flood.target.has_value());
  // The parsed config is const, so the lookups use a mutable copy, as Dropped does with its own
  // config.
  Config copy = scenarios;
  // Sequences 3 to 5 were given "ttl:5" first, then 4 was given "delay:300": the later option wins
  // for 4 alone, and 3 and 5 keep theirs. Numbers without an option, up to the highest, 65535,
  // fall back to "answer", as no default was given. In "--seq=4=delay:300" the first equals sign
  // ends the option's name and the second ends the sequence number.
  const std::pair<std::uint16_t, std::string_view> bySequence[] = {
      {0, "silent"},    {1, "answer"}, {2, "oversize"}, {3, "ttl:5"},
      {4, "delay:300"}, {5, "ttl:5"},  {6, "answer"},   {65535, "answer"},
  };
  for (const auto& [sequence, text] : bySequence) {
    EXPECT_EQ(ScenarioFor(copy, sequence).text, text) << "sequence " << sequence;
  }

  const Config flood =
      Parse({"--listen=198.51.100.2", "--flood-rate", "20000", "--flood-target", "198.51.100.1"});
  EXPECT_EQ(flood.flood.rate, 20000);
  // With value_or, a missing target fails this comparison instead of throwing and ending the test.
  EXPECT_EQ(FormatAddress(flood.flood.target.value_or(0)), "198.51.100.1");
  EXPECT_FALSE(flood.flood.source.has_value());
  // From here on, the values are the defaults of a flood given just a rate and a target; the next
  // command line overrides them.
  EXPECT_EQ(flood.flood.identifier, 7777);
  EXPECT_EQ(flood.flood.size, 52U);
  EXPECT_EQ(flood.flood.echoType, EchoReplyType);

  const Config shaped = Parse({"--listen", "198.51.100.2", "--flood-rate", "50", "--flood-target",
                               "198.51.100.1", "--flood-identifier", "1024", "--flood-size", "1200",
                               "--flood-type", "request", "--flood-source", "198.51.100.3"});
  EXPECT_EQ(shaped.flood.identifier, 1024);
  EXPECT_EQ(shaped.flood.size, 1200U);
  EXPECT_EQ(shaped.flood.echoType, EchoRequestType);
  EXPECT_EQ(FormatAddress(shaped.flood.source.value_or(0)), "198.51.100.3");
}

TEST(CommandLine, HelpWinsOverWhatFollows) {
  EXPECT_TRUE(Parse({"--help"}).help);
  // Parsing stops at the help option, so the unknown option after it raises no error. Help also
  // lifts the need for --listen, as the line above shows.
  EXPECT_TRUE(Parse({"--listen", "198.51.100.2", "-h", "--no-such-option"}).help);
  EXPECT_FALSE(Parse({"--listen", "198.51.100.2"}).help);
}

TEST(CommandLine, RefusesBadCommandLinesSayingWhy) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view error;
  };
  // Besides single bad values, the rows cover rules between options: a flood needs both rate and
  // target, and its other settings need a flood. In "5-3=silent" the end of the range is the
  // number reported, since it may not lie below the start. Scenario errors come through with the
  // scenario parser's own wording, without the option's name. The flood's addresses can be well
  // formed and still be refused for their range.
  const Case cases[] = {
      {{}, "--listen is required"},
      {{"--listen"}, "--listen wants a value"},
      {{"--listen", "198.51.100.256"}, "--listen: bad IPv4 address"},
      {{"--listen", "198.51.100.2", "--loud", "1"}, "unknown option --loud"},
      {{"--listen", "198.51.100.2", "--seq", "5"}, "--seq wants N=SCENARIO or N-M=SCENARIO"},
      {{"--listen", "198.51.100.2", "--seq", "65536=silent"}, "--seq: bad number '65536'"},
      {{"--listen", "198.51.100.2", "--seq", "5-3=silent"}, "--seq: bad number '3'"},
      {{"--listen", "198.51.100.2", "--seq", "1=bogus"}, "unknown scenario item 'bogus'"},
      {{"--listen", "198.51.100.2", "--default", "silent,ttl:3"},
       "scenario 'silent,ttl:3': silent cannot be combined"},
      {{"--listen", "198.51.100.2", "--count", "0"}, "--count: bad number '0'"},
      {{"--listen", "198.51.100.2", "--duration", "0"}, "--duration: bad number '0'"},
      {{"--listen", "198.51.100.2", "--seed", "-1"}, "--seed: bad number '-1'"},
      {{"--listen", "198.51.100.2", "--flood-rate", "50"},
       "--flood-rate and --flood-target go together"},
      {{"--listen", "198.51.100.2", "--flood-target", "198.51.100.1"},
       "--flood-rate and --flood-target go together"},
      {{"--listen", "198.51.100.2", "--flood-rate", "50", "--flood-target", "10.0.0.1"},
       "--flood-target: want an IPv4 address in a documentation range"},
      {{"--listen", "198.51.100.2", "--flood-rate", "50", "--flood-target", "198.51.100.1",
        "--flood-source", "1.1.1.1"},
       "--flood-source: want an IPv4 address in a documentation range"},
      {{"--listen", "198.51.100.2", "--flood-rate", "0", "--flood-target", "198.51.100.1"},
       "--flood-rate: bad number '0'"},
      {{"--listen", "198.51.100.2", "--flood-identifier", "1024"},
       "the flood's source, identifier, size and type need a flood"},
      {{"--listen", "198.51.100.2", "--flood-size", "1200"},
       "the flood's source, identifier, size and type need a flood"},
      {{"--listen", "198.51.100.2", "--flood-rate", "50", "--flood-target", "198.51.100.1",
        "--flood-identifier", "65536"},
       "--flood-identifier: bad number '65536'"},
      {{"--listen", "198.51.100.2", "--flood-rate", "50", "--flood-target", "198.51.100.1",
        "--flood-size", "31"},
       "--flood-size: bad number '31'"},
      {{"--listen", "198.51.100.2", "--flood-rate", "50", "--flood-target", "198.51.100.1",
        "--flood-type", "8"},
       "--flood-type: want reply or request, not '8'"},
  };
  for (const Case& c : cases) {
    // Joins the arguments into one line, so that a failure names the command line it belongs to.
    std::string line;
    for (const std::string_view argument : c.arguments) {
      line += std::string(argument) + ' ';
    }
    SCOPED_TRACE(line);
    try {
      Parse(c.arguments);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string_view(error.what()), c.error);
    }
  }
}

// The requests among arriving (sequence numbers, in order of arrival) that the command line's
// scenarios drop, by their place in arriving.
std::vector<int> Dropped(const std::vector<std::string_view>& arguments,
                         const std::vector<std::uint16_t>& arriving) {
  // Parsed anew on each call and not const: the drop decisions change with the requests already
  // seen, and a config carried over from an earlier run would shift the results.
  Config config = Parse(arguments);
  std::vector<int> dropped;
  for (std::size_t i = 0; i < arriving.size(); ++i) {
    if (DropsNext(ScenarioFor(config, arriving[i]))) {
      // Records the place and not the sequence number, because a sequence may arrive more than
      // once and the number alone would not say which arrival was dropped.
      dropped.push_back(static_cast<int>(i));
    }
  }
  return dropped;
}

// The sequences dropped when each of 0..count-1 arrives once, in order.
std::vector<int> DroppedSequences(const std::vector<std::string_view>& arguments, int count) {
  // Request i carries sequence i, so the places Dropped returns are the sequence numbers
  // themselves. This holds for counts up to 65536; beyond that the 16-bit cast would wrap.
  std::vector<std::uint16_t> arriving;
  arriving.reserve(static_cast<std::size_t>(count));
  for (int sequence = 0; sequence < count; ++sequence) {
    arriving.push_back(static_cast<std::uint16_t>(sequence));
  }
  return Dropped(arguments, arriving);
}

// Pins the exact placement for seed 1, not just the count. A change to how the seed places the
// drops fails here even if the share stays right.
TEST(DropDecision, TheLossyRunLosesThreeOfItsTenProbes) {
  // The end-to-end lossy case's host: it expects 7 answered lines and 3 time-outs.
  EXPECT_EQ(DroppedSequences(
                {"--listen", "198.51.100.2", "--default", "drop:30,delay:5", "--seed", "1"}, 10),
            (std::vector<int>{2, 5, 8}));
}

TEST(DropDecision, DropsExactlyTheShareOfEveryHundredWhateverTheSeed) {
  struct Case {
    std::string_view scenario;
    int requests;
    std::size_t dropped;
  };
  // Each request count makes the share a whole number: 30 percent of 10 is 3, and 12.5 percent of
  // 8 is 1. An independent random choice per request would meet these counts just on average, not
  // for each seed.
  const Case cases[] = {
      {"drop:0", 100, 0},   {"drop:1", 100, 1},     {"drop:10", 10, 1},  {"drop:30", 10, 3},
      {"drop:50", 2, 1},    {"drop:50", 20, 10},    {"drop:12.5", 8, 1}, {"drop:12.5", 200, 25},
      {"drop:99", 100, 99}, {"drop:100", 100, 100},
  };
  for (const Case& c : cases) {
    for (int seed = 0; seed < 50; ++seed) {
      const std::string seedText = std::to_string(seed);
      const std::vector<int> dropped = DroppedSequences(
          {"--listen", "198.51.100.2", "--default", c.scenario, "--seed", seedText}, c.requests);
      EXPECT_EQ(dropped.size(), c.dropped)
          << c.scenario << " over " << c.requests << " requests, seed " << seed;
    }
  }
}

TEST(DropDecision, TheSeedPlacesTheDropsAndOnlyTheSeed) {
  std::set<std::vector<int>> placements;
  for (int seed = 1; seed <= 20; ++seed) {
    // Needs a name of its own, because the arguments hold a view of it and are used for two
    // parses; a temporary would be gone after the vector is built.
    const std::string seedText = std::to_string(seed);
    const std::vector<std::string_view> arguments = {"--listen", "198.51.100.2", "--default",
                                                     "drop:30",  "--seed",       seedText};
    const std::vector<int> first = DroppedSequences(arguments, 10);
    // The second run parses again, so equal results show that nothing is carried over from the
    // first.
    EXPECT_EQ(DroppedSequences(arguments, 10), first) << "seed " << seed << " twice";
    placements.insert(first);
  }
  // Different seeds may share a placement, so the test asks for no more than two distinct ones
  // among the twenty.
  EXPECT_GT(placements.size(), 1U) << "every seed dropped the same sequences";
}

TEST(DropDecision, EachScenarioCountsItsOwnRequests) {
  // Sequences 0 and 1 arrive by turns, ten of each. Each of their scenarios drops half of the
  // requests it sees; one count shared by both would let the turns decide which sequence
  // loses.
  std::vector<std::uint16_t> arriving;
  arriving.reserve(20);
  for (int i = 0; i < 20; ++i) {
    arriving.push_back(static_cast<std::uint16_t>(i % 2));
  }
  for (int seed = 0; seed < 20; ++seed) {
    const std::string seedText = std::to_string(seed);
    // Sequence 0 gets a scenario of its own, while sequence 1 falls to the default. Both have the
    // same share and the same seed, which leaves separate counting as what is tested.
    const std::vector<int> dropped = Dropped({"--listen", "198.51.100.2", "--seq", "0=drop:50",
                                              "--default", "drop:50", "--seed", seedText},
                                             arriving);
    int ofZero = 0;
    for (const int place : dropped) {
      // Turns a place back into its sequence number: place 6, for example, is an arrival of
      // sequence 0, as are all even places.
      ofZero += arriving[static_cast<std::size_t>(place)] == 0 ? 1 : 0;
    }
    EXPECT_EQ(ofZero, 5) << "seed " << seed;
    // With five of the ten drops on sequence 0, this total leaves exactly five for sequence 1.
    EXPECT_EQ(dropped.size(), 10U) << "seed " << seed;
  }
}

}  // namespace
}  // namespace test_host
