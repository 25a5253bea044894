// The test host's account of what it did, one timed line per event, on standard error and
// optionally in a file that a harness reads while the host still runs.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_LOG_H
#define VELLORAN_TESTS_NET_TEST_HOST_LOG_H

#include <chrono>
#include <cstdio>
#include <string>

namespace test_host {

using Clock = std::chrono::steady_clock;

class Log {
 public:
  explicit Log(Clock::time_point start) : start_(start) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  Log(Log&&) = delete;
  Log& operator=(Log&&) = delete;
  ~Log();

  bool Open(const std::string& path);
  [[gnu::format(printf, 2, 3)]] void Line(const char* format, ...);

 private:
  Clock::time_point start_;
  std::FILE* file_ = nullptr;
};

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_LOG_H
