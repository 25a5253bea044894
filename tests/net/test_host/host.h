// The answering side of the test host: reads each echo request, picks its scenario, and holds
// the datagrams that scenario sends until they are due.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_HOST_H
#define VELLORAN_TESTS_NET_TEST_HOST_HOST_H

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "tests/net/test_host/command_line.h"
#include "tests/net/test_host/log.h"
#include "tests/net/test_host/wire.h"

namespace test_host {

class Host {
 public:
  // Sends through sendFd, a raw IPPROTO_RAW socket.
  Host(Config& config, Log& log, int sendFd);

  [[nodiscard]] std::uint64_t handled() const { return handled_; }
  // --count requests handled: take no more.
  [[nodiscard]] bool Full() const { return config_.count != 0 && handled_ >= config_.count; }
  [[nodiscard]] bool Idle() const { return pending_.empty(); }
  [[nodiscard]] std::optional<Clock::time_point> NextDue() const;

  void SendDue(Clock::time_point now);

  // Reads one received datagram; anything that is not a well-formed echo request for the
  // listen address is ignored.
  void Receive(std::span<const std::uint8_t> datagram, Clock::time_point now);

 private:
  struct Pending {
    std::uint16_t sequence = 0;
    in_addr_t destination = 0;
    std::vector<Bytes> datagrams;
  };

  void Ignore(const char* why, std::size_t length);
  int DelayMs(const Scenario& scenario);
  void Send(const Pending& pending, const Bytes& datagram);

  Config& config_;
  Log& log_;
  int sendFd_;
  std::mt19937_64 jitter_;
  std::multimap<Clock::time_point, Pending> pending_;  // equal times keep arrival order
  std::uint64_t handled_ = 0;
  std::uint64_t ignored_ = 0;
};

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_HOST_H
