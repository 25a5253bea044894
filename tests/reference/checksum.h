// The Internet checksum (RFC 1071) of the tests, the test host, the fake and the fuzz targets.
// It is written apart from the program's on purpose, and summed another way: the program adds
// little-endian words into 32 bits and folds the carries in at the end; this adds big-endian
// words and adds each carry back at once, so no carry can wait for a fold that forgets it. A
// carry that the program loses shows as a difference between the two.
#ifndef VELLORAN_TESTS_REFERENCE_CHECKSUM_H
#define VELLORAN_TESTS_REFERENCE_CHECKSUM_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace reference {

// The ones'-complement sum of the bytes as big-endian words, an odd last byte as the high
// half of a word. All ones over a message whose checksum field is right.
inline std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0U;
    sum += (static_cast<std::uint32_t>(bytes[i]) << 8U) | low;
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(sum);
}

// The checksum, high byte first on the wire; 0 over a message whose checksum field is right.
// The same bytes summed as little-endian words, as the program sums them, give this value with
// its two bytes swapped.
inline std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(~OnesComplementSum(bytes));
}

// Writes the checksum of bytes into its two bytes at `at`, which count as zero while it is
// summed.
inline void Seal(std::span<std::uint8_t> bytes, std::size_t at) {
  bytes[at] = 0;
  bytes[at + 1] = 0;
  const std::uint16_t checksum = Checksum(bytes);
  bytes[at] = static_cast<std::uint8_t>(checksum >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(checksum & 0xFFU);
}

}  // namespace reference

#endif  // VELLORAN_TESTS_REFERENCE_CHECKSUM_H
