#include "tests/net/test_host/scenario.h"

#include <cmath>
#include <random>

namespace test_host {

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

Scenario ParseScenario(std::string_view text) {
  Scenario scenario;
  scenario.text = std::string(text);
  bool anyAnswerItem = false;
  for (const std::string_view item : Split(text, ',')) {
    const std::vector<std::string_view> parts = Split(item, ':');
    const std::string_view name = parts[0];
    const std::size_t argCount = parts.size() - 1;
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
      continue;
    } else if (name == "delay") {
      want(1, 2);
      scenario.delayMs = ParseNumber(parts[1], 0, 3600000, "delay");
      if (argCount == 2) {
        scenario.jitterMs = ParseNumber(parts[2], 0, 3600000, "delay jitter");
      }
    } else if (name == "drop") {
      want(1, 1);
      const double percent = ParseNumber(parts[1], 0.0, 100.0, "drop percent");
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
      scenario.optionWords = ParseNumber(parts[1], 0, MaxOptionWords, "options words");
    } else if (name == "oversize" || name == "oversize-stale") {
      want(0, 1);
      const std::size_t total = argCount == 1
                                    ? ParseNumber<std::size_t>(parts[1], 1, MaxDatagramLength, name)
                                    : DefaultOversizeTotal;
      (name == "oversize" ? scenario.oversizeTotal : scenario.oversizeStaleTotal) = total;
    } else if (name == "reflect") {
      want(0, 0);
      scenario.reflect = true;
    } else if (name == "reflect-first") {
      want(0, 0);
      scenario.reflectFirst = true;
    } else if (name == "corrupt") {
      want(0, 0);
      scenario.corrupt = true;
    } else if (name == "corrupt-only") {
      want(0, 0);
      scenario.corruptOnly = true;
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
    anyAnswerItem = anyAnswerItem || name != "answer";
  }
  const auto refuse = [&](const char* why) {
    throw UsageError("scenario '" + scenario.text + "': " + why);
  };
  if (scenario.silent && anyAnswerItem) {
    refuse("silent cannot be combined");
  }
  if (scenario.reflect && scenario.oversizeTotal != 0) {
    refuse("reflect sends the request unchanged");
  }
  if (scenario.corrupt && scenario.corruptOnly) {
    refuse("corrupt and corrupt-only exclude each other");
  }
  if (scenario.corruptOnly && scenario.twice) {
    refuse("corrupt-only sends no answer to repeat");
  }
  return scenario;
}

void SeedDropPhases(std::vector<Scenario>& scenarios, std::uint64_t seed) {
  std::mt19937_64 phases(seed);
  for (Scenario& scenario : scenarios) {
    scenario.dropPhasePpm = phases() % PartsPerMillion;
  }
}

bool DropsNext(Scenario& scenario) {
  if (scenario.dropPpm == 0) {
    return false;
  }
  const std::uint64_t before = scenario.dropPhasePpm + scenario.dropSeen * scenario.dropPpm;
  ++scenario.dropSeen;
  const std::uint64_t after = before + scenario.dropPpm;
  return after / PartsPerMillion != before / PartsPerMillion;
}

}  // namespace test_host
