#include "tests/net/test_host/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "tests/reference/checksum.h"

namespace test_host {

std::uint16_t LoadLe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8U));
}

std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8U) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16U) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24U);
}

std::uint16_t LoadBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

void StoreLe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value & 0xFFU);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8U);
}

void StoreLe32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>((value >> (8U * i)) & 0xFFU);
  }
}

void StoreBe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

void SealIcmp(std::span<std::uint8_t> icmp) { reference::Seal(icmp, 2); }

std::string FormatAddress(in_addr_t address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text.data(), text.size());
  return text.data();
}

std::optional<in_addr_t> ParseAddress(std::string_view text) {
  // The view need not end in a zero byte, which inet_pton requires, so it gets a copy.
  const std::string copy(text);
  in_addr in{};
  if (inet_pton(AF_INET, copy.c_str(), &in) != 1) {
    return std::nullopt;
  }
  return in.s_addr;
}

bool IsTestNetAddress(in_addr_t address) {
  const std::uint32_t host = ntohl(address);
  const std::uint32_t prefix = host & 0xFFFFFF00U;
  return prefix == 0xC0000200U || prefix == 0xC6336400U || prefix == 0xCB007100U;
}

std::size_t HeaderLength(const IpShape& shape) {
  return IpHeaderLength + 4 * static_cast<std::size_t>(shape.optionWords);
}

// The kernel refills the total length and header checksum and picks an identification for a
// zero one.
Bytes BuildDatagram(in_addr_t source, in_addr_t destination, const IpShape& shape,
                    std::span<const std::uint8_t> icmp) {
  const std::size_t header = HeaderLength(shape);
  Bytes datagram(header + icmp.size(), 0);
  datagram[0] = static_cast<std::uint8_t>(0x40U | (header / 4));
  StoreBe16(datagram, 2, static_cast<std::uint16_t>(datagram.size()));
  datagram[8] = static_cast<std::uint8_t>(shape.ttl);
  datagram[9] = IPPROTO_ICMP;
  std::memcpy(&datagram[12], &source, 4);
  std::memcpy(&datagram[16], &destination, 4);
  std::fill(datagram.begin() + IpHeaderLength, datagram.begin() + static_cast<long>(header), 1);
  reference::Seal(std::span(datagram).first(header), 10);
  std::ranges::copy(icmp, datagram.begin() + static_cast<long>(header));
  return datagram;
}

Bytes EchoReplyTo(std::span<const std::uint8_t> request, std::size_t icmpLength) {
  Bytes reply(std::max(icmpLength, request.size()), 0);
  std::ranges::copy(request, reply.begin());
  reply[0] = EchoReplyType;
  reply[1] = 0;
  SealIcmp(reply);
  return reply;
}

}  // namespace test_host
