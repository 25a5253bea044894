// The datagrams a scenario sends back for one echo request, in the order they go out.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_ANSWERS_H
#define VELLORAN_TESTS_NET_TEST_HOST_ANSWERS_H

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/net/test_host/scenario.h"
#include "tests/net/test_host/wire.h"

namespace test_host {

struct Planned {
  std::string what;  // as the log names it: "reply", "stale", "corrupt", ...
  Bytes datagram;    // a whole IPv4 datagram, addressed to the prober
};

// Everything the scenario sends for request (an ICMP echo request with a valid checksum, at
// least its 8-byte header) that the prober sent to host.
std::vector<Planned> PlanAnswers(const Scenario& scenario, in_addr_t host, in_addr_t prober,
                                 std::span<const std::uint8_t> request);

// "stale/52B+reply/52B": what the log says a plan sends.
std::string DescribePlan(const std::vector<Planned>& plan);

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_ANSWERS_H
