// Bytes on the wire for the test host: the prober's little-endian fields, the network's
// big-endian ones, the checksum, IPv4 addresses, and whole IPv4 datagrams built field by field.
#ifndef VELLORAN_TESTS_NET_TEST_HOST_WIRE_H
#define VELLORAN_TESTS_NET_TEST_HOST_WIRE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_host {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t EchoReplyType = 0;
constexpr std::uint8_t EchoRequestType = 8;
constexpr std::uint8_t TimestampReplyType = 14;
constexpr std::size_t IpHeaderLength = 20;
constexpr std::size_t EchoHeaderLength = 8;
// Offsets in the prober's ICMP message, after the echo header's identifier and sequence.
constexpr std::size_t IdentifierOffset = 4;
constexpr std::size_t SequenceOffset = 6;
constexpr std::size_t ThreadIdOffset = 8;
constexpr std::size_t ThreadIdEnd = 12;
constexpr std::size_t StampOffset = 12;
constexpr std::size_t MaxDatagramLength = 65535;
constexpr int MaxOptionWords = 10;
constexpr int DefaultTtl = 64;

// The prober writes its fields little-endian; the IPv4 header and the checksum are big-endian.
std::uint16_t LoadLe16(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint16_t LoadBe16(std::span<const std::uint8_t> bytes, std::size_t at);
void StoreLe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value);
void StoreLe32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value);
void StoreBe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value);

// Writes the checksum of an ICMP message into its bytes 2 and 3 (tests/reference/checksum.h
// sums it).
void SealIcmp(std::span<std::uint8_t> icmp);

std::string FormatAddress(in_addr_t address);
std::optional<in_addr_t> ParseAddress(std::string_view text);
// 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24 (RFC 5737), which test namespaces use and
// no real network routes.
bool IsTestNetAddress(in_addr_t address);

// What an IPv4 header looks like apart from its addresses.
struct IpShape {
  int ttl = DefaultTtl;
  int optionWords = 0;
};

std::size_t HeaderLength(const IpShape& shape);

// A whole IPv4 datagram around an ICMP message, with NOP options as the shape asks.
Bytes BuildDatagram(in_addr_t source, in_addr_t destination, const IpShape& shape,
                    std::span<const std::uint8_t> icmp);

// The request turned into an echo reply: type 0, code 0, everything after the checksum kept,
// zero padding up to icmpLength, sealed.
Bytes EchoReplyTo(std::span<const std::uint8_t> request, std::size_t icmpLength = 0);

}  // namespace test_host

#endif  // VELLORAN_TESTS_NET_TEST_HOST_WIRE_H
