#include "tests/net/test_host/host.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "tests/net/test_host/answers.h"
#include "tests/reference/checksum.h"

namespace test_host {

namespace {

// Every request is logged as it came off the wire, so that a test can compare the bytes that
// two programs (or two builds) send; up to this many.
constexpr std::size_t MaxWireBytesLogged = 128;

std::string HexOf(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<char, 16> Digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += Digits.at(byte >> 4U);
    text += Digits.at(byte & 0x0FU);
  }
  return text;
}

}  // namespace

Host::Host(Config& config, Log& log, int sendFd)
    : config_(config), log_(log), sendFd_(sendFd), jitter_(config.seed ^ 0x9E3779B97F4A7C15U) {}

std::optional<Clock::time_point> Host::NextDue() const {
  if (pending_.empty()) {
    return std::nullopt;
  }
  return pending_.begin()->first;
}

void Host::SendDue(Clock::time_point now) {
  while (!pending_.empty() && pending_.begin()->first <= now) {
    const Pending pending = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    for (const Bytes& datagram : pending.datagrams) {
      Send(pending, datagram);
    }
  }
}

void Host::Receive(std::span<const std::uint8_t> datagram, Clock::time_point now) {
  if (datagram.size() < IpHeaderLength || (datagram[0] >> 4U) != 4) {
    Ignore("not an IPv4 datagram", datagram.size());
    return;
  }
  const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0FU) * 4;
  const std::size_t total = LoadBe16(datagram, 2);
  if (header < IpHeaderLength || header > datagram.size() || total < header) {
    Ignore("bad IPv4 header", datagram.size());
    return;
  }
  const std::span<const std::uint8_t> ip = datagram.first(std::min(total, datagram.size()));
  if (ip[9] != IPPROTO_ICMP) {
    Ignore("not ICMP", ip.size());
    return;
  }
  in_addr_t source = 0;
  in_addr_t destination = 0;
  std::memcpy(&source, &ip[12], 4);
  std::memcpy(&destination, &ip[16], 4);
  if (destination != config_.listen) {
    Ignore("for another address", ip.size());
    return;
  }
  const std::span<const std::uint8_t> icmp = ip.subspan(header);
  if (icmp.size() < EchoHeaderLength || icmp[0] != EchoRequestType) {
    Ignore("not an echo request", ip.size());
    return;
  }
  // Room for the largest header an answer may get in front of it.
  if (icmp.size() + IpHeaderLength + std::size_t{4} * MaxOptionWords > MaxDatagramLength) {
    Ignore("too long to answer", ip.size());
    return;
  }
  const std::uint16_t sequence = LoadLe16(icmp, SequenceOffset);
  const std::uint16_t identifier = LoadLe16(icmp, IdentifierOffset);
  const std::uint32_t threadId = icmp.size() >= ThreadIdEnd ? LoadLe32(icmp, ThreadIdOffset) : 0;
  Scenario& scenario = ScenarioFor(config_, sequence);
  ++handled_;
  std::array<char, 768> prefix{};
  std::snprintf(prefix.data(), prefix.size(),
                "request %llu seq=%u id=%u thread=%u from=%s len=%zu scenario=%s wire=%s",
                static_cast<unsigned long long>(handled_), sequence, identifier, threadId,
                FormatAddress(source).c_str(), ip.size(), scenario.text.c_str(),
                HexOf(ip.first(std::min(ip.size(), MaxWireBytesLogged))).c_str());
  if (reference::Checksum(icmp) != 0) {
    log_.Line("%s -> ignored: bad ICMP checksum", prefix.data());
    return;
  }
  if (scenario.silent) {
    log_.Line("%s -> silent", prefix.data());
    return;
  }
  if (DropsNext(scenario)) {
    log_.Line("%s -> dropped", prefix.data());
    return;
  }
  Pending pending{sequence, source, {}};
  const std::vector<Planned> plan = PlanAnswers(scenario, config_.listen, source, icmp);
  for (const Planned& planned : plan) {
    pending.datagrams.push_back(planned.datagram);
  }
  const int delayMs = DelayMs(scenario);
  log_.Line("%s -> %s after %d ms", prefix.data(), DescribePlan(plan).c_str(), delayMs);
  const Clock::time_point due = now + std::chrono::milliseconds(delayMs);
  pending_.emplace(due, std::move(pending));
  SendDue(Clock::now());
}

void Host::Ignore(const char* why, std::size_t length) {
  // Bounded, so a stray stream cannot flood the log.
  if (++ignored_ <= 20) {
    log_.Line("ignored %zu-byte datagram: %s", length, why);
  }
}

int Host::DelayMs(const Scenario& scenario) {
  if (scenario.jitterMs == 0) {
    return scenario.delayMs;
  }
  std::uniform_int_distribution<int> spread(-scenario.jitterMs, scenario.jitterMs);
  return std::max(0, scenario.delayMs + spread(jitter_));
}

void Host::Send(const Pending& pending, const Bytes& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = pending.destination;
  const ssize_t sent = sendto(sendFd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (sent != static_cast<ssize_t>(datagram.size())) {
    log_.Line("seq=%u: sending %zu bytes to %s failed: %s", pending.sequence, datagram.size(),
              FormatAddress(pending.destination).c_str(), std::strerror(errno));
  }
}

}  // namespace test_host
