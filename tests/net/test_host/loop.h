// The test host's run: its sockets, the flood thread, and the loop that waits for requests,
// due answers and stop signals until the duration or the count is over.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_LOOP_H
#define VELLORAN_TESTS_NET_TEST_HOST_LOOP_H

#include "tests/net/test_host/command_line.h"

namespace test_host {

// Returns the exit status; ends the process with status 1 when a socket cannot be set up.
int Run(Config& config);

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_LOOP_H
