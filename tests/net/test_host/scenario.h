// What the test host does with one echo request: the scenario items of the command line, and
// the seeded decision that drops a given share of the requests a scenario sees.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_SCENARIO_H
#define VELLORAN_TESTS_NET_TEST_HOST_SCENARIO_H

#include <netinet/in.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/net/test_host/wire.h"

namespace test_host {

// A command line that cannot be run; the text says why.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::size_t DefaultOversizeTotal = 1200;
constexpr std::uint32_t PartsPerMillion = 1000000;

struct Scenario {
  std::string text;
  bool silent = false;
  bool twice = false;
  bool stale = false;
  bool foreign = false;
  bool reflect = false;
  bool reflectFirst = false;
  bool corrupt = false;
  bool corruptOnly = false;
  std::uint32_t dropPpm = 0;
  int delayMs = 0;
  int jitterMs = 0;
  int ttl = DefaultTtl;
  int optionWords = 0;
  std::size_t oversizeTotal = 0;       // 0: no padding
  std::size_t oversizeStaleTotal = 0;  // 0: none sent
  std::optional<in_addr_t> spoofedFrom;
  // Drops are spread evenly over the requests this scenario sees, from a seeded phase, so a
  // share of N% drops exactly that many of every hundred.
  std::uint64_t dropPhasePpm = 0;
  std::uint64_t dropSeen = 0;
};

// A comma-separated list of items ("drop:30,delay:5"); throws UsageError.
Scenario ParseScenario(std::string_view text);

// Gives each scenario its drop phase, drawn in order from a generator seeded with seed.
void SeedDropPhases(std::vector<Scenario>& scenarios, std::uint64_t seed);

// Whether the scenario drops the request it now sees; counts that request.
bool DropsNext(Scenario& scenario);

// A whole number, or a decimal one for floating-point T, within [low, high]; throws UsageError
// naming what.
template <typename T>
T ParseNumber(std::string_view text, T low, T high, std::string_view what) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    throw UsageError(std::string(what) + ": bad number '" + std::string(text) + "'");
  }
  return value;
}

std::vector<std::string_view> Split(std::string_view text, char separator);

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_SCENARIO_H
