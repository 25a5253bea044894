// Unsolicited ICMP traffic at a steady rate, sent from a thread of its own while the host
// answers: what a busy network puts in front of the prober's raw socket.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_FLOOD_H
#define VELLORAN_TESTS_NET_TEST_HOST_FLOOD_H

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "tests/net/test_host/wire.h"

namespace test_host {

constexpr std::uint16_t DefaultFloodIdentifier = 7777;
// IPv4 header and a 32-byte echo message, as large as a probe.
constexpr std::size_t DefaultFloodSize = 52;
// The header, the echo header and the thread field: the least that carries all it must.
constexpr std::size_t MinFloodSize = IpHeaderLength + ThreadIdEnd;
// Beyond every kernel thread id (at most 2^22), so no prober whose thread field is its kernel
// thread id can meet its own; a drawn one only by a chance of 1 in 2^28.
constexpr std::uint32_t FloodThreadBase = 0xF1000000U;
// A prober's sequences: the flood's messages differ from its answers in the thread field alone.
constexpr std::uint16_t FloodSequences = 10;

struct FloodSettings {
  double rate = 0;  // datagrams a second; 0: no flood
  std::optional<in_addr_t> target{};
  std::optional<in_addr_t> source{};  // none: the listen address
  std::uint16_t identifier = DefaultFloodIdentifier;
  std::size_t size = DefaultFloodSize;  // of each echo datagram, IPv4 header included
  std::uint8_t echoType = EchoReplyType;
};

struct FloodStats {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> skipped{0};
};

// The datagrams the flood cycles through, in order: for each sequence 0 to 9 an echo message
// of the settings' type, identifier and size, then a timestamp reply (type 14, which draws no
// answer) under the same identifier.
std::vector<Bytes> FloodTemplates(const FloodSettings& settings, in_addr_t source);

// Sends the templates round and round to destination at rate a second through fd (a raw
// IPPROTO_RAW socket) until stop is requested.
void RunFlood(const std::stop_token& stop, int fd, const std::vector<Bytes>& templates,
              in_addr_t destination, double rate, FloodStats& stats);

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_FLOOD_H
