// Scripted ICMP echo host for end-to-end tests. Runs as root inside a network namespace whose
// kernel echo is switched off, reads the echo requests sent to --listen and answers each one
// as the scenario for its sequence number says. Every answer is a whole IPv4 datagram built
// here (IP_HDRINCL), so TTL, options, source address and lengths are exactly as asked.
//
// The prober writes its fields little-endian, so sequence numbers are read that way here.

#include <cstdio>
#include <string_view>
#include <vector>

#include "tests/net/test_host/command_line.h"
#include "tests/net/test_host/loop.h"

int main(int argc, char** argv) {
  test_host::Config config;
  try {
    config = test_host::ParseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const test_host::UsageError& error) {
    std::fprintf(stderr, "test_host: %s (see --help)\n", error.what());
    return 2;
  }
  if (config.help) {
    std::fputs(test_host::Usage, stdout);
    return 0;
  }
  return test_host::Run(config);
}
