// The test host's command line: its options, its usage text, and the checks that refuse a
// command line it could not run as meant.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_COMMAND_LINE_H
#define VELLORAN_TESTS_NET_TEST_HOST_COMMAND_LINE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/net/test_host/flood.h"
#include "tests/net/test_host/scenario.h"

namespace test_host {

struct Config {
  bool help = false;  // --help: print the usage and do nothing else
  in_addr_t listen = 0;
  std::vector<Scenario> scenarios;  // [0] is the default
  std::map<std::uint16_t, std::size_t> bySequence;
  FloodSettings flood;
  std::uint64_t count = 0;  // 0: no limit
  double durationSeconds = 60;
  std::uint64_t seed = 1;
  std::string logPath;
  std::string readyPath;
};

extern const char* const Usage;

// The arguments after the program's name; throws UsageError.
Config ParseCommandLine(const std::vector<std::string_view>& arguments);

// The scenario that answers a sequence number.
Scenario& ScenarioFor(Config& config, std::uint16_t sequence);

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_COMMAND_LINE_H
