// Received datagrams for the tests, built byte by byte: an IPv4 header followed by an echo
// message laid out as the prober writes it.
#ifndef VELLORAN_TESTS_UNIT_DATAGRAMS_H
#define VELLORAN_TESTS_UNIT_DATAGRAMS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fake/fake_platform.h"

namespace testing_datagrams {

struct Echo {
  std::uint8_t type = 0;
  std::uint16_t identifier = 1024;
  std::uint16_t sequence = 0;
  std::uint32_t threadId = 28;
  std::int64_t sentCounter = 0;
  std::uint8_t ttl = 64;
  std::uint8_t headerWords = 5;  // IHL
  std::size_t fillLength = 12;
  bool damaged = false;  // a byte of the stamp changed after the checksum was made
};

inline void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t offset,
                            std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The whole datagram: header of headerWords * 4 bytes (options as NOPs), then 20 + fillLength,
// with the checksum that an answering host computes.
inline std::vector<std::uint8_t> Datagram(const Echo& echo) {
  const std::size_t header = std::size_t{echo.headerWords} * 4;
  std::vector<std::uint8_t> bytes(header + 20 + echo.fillLength, 0x01);
  bytes[0] = static_cast<std::uint8_t>(0x40U | echo.headerWords);
  bytes[8] = echo.ttl;
  bytes[9] = 1;  // ICMP
  bytes[header] = echo.type;
  bytes[header + 1] = 0;
  PutLittleEndian(bytes, header + 4, echo.identifier, 2);
  PutLittleEndian(bytes, header + 6, echo.sequence, 2);
  PutLittleEndian(bytes, header + 8, echo.threadId, 4);
  PutLittleEndian(bytes, header + 12, static_cast<std::uint64_t>(echo.sentCounter), 8);
  for (std::size_t i = header + 20; i < bytes.size(); ++i) {
    bytes[i] = 0xFF;
  }
  fake::SealIcmp(bytes, header);
  if (echo.damaged) {
    bytes[header + 13] ^= 0x40U;
  }
  return bytes;
}

}  // namespace testing_datagrams

#endif  // VELLORAN_TESTS_UNIT_DATAGRAMS_H
