// ExamineDatagram, the first reader of every received datagram, on any bytes at all: it reads
// exactly the datagrams that hold every field it takes, and takes each from its place.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echo/probe_message.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/reference/checksum.h"

namespace {

using fuzzing::LittleEndian;
using fuzzing::Require;

void CheckExamination(std::span<const std::uint8_t> datagram) {
  const auto echo = ExamineDatagram(datagram);
  // The IPv4 header's length is in its first byte's low half, in 4-byte words.
  const std::size_t header = datagram.empty() ? 0 : std::size_t{datagram[0] & 0x0FU} * 4;
  const bool complete = datagram.size() >= 40 && header >= 20 && datagram.size() >= header + 20;
  Require(echo.has_value() == complete, "a datagram is read exactly when it holds every field");
  if (!echo) {
    return;
  }
  Require(echo->ttl == datagram[8], "the time-to-live comes from the IPv4 header");
  Require(echo->type == datagram[header], "the type is the first byte after the IPv4 header");
  Require(echo->identifier == LittleEndian(datagram, header + 4, 2), "identifier");
  Require(echo->sequence == LittleEndian(datagram, header + 6, 2), "sequence");
  Require(echo->threadId == LittleEndian(datagram, header + 8, 4), "thread identifier");
  Require(echo->sentCounter == static_cast<std::int64_t>(LittleEndian(datagram, header + 12, 8)),
          "counter stamp");
}

// The checksum is the tests' own, summed another way, as the program stores it (low byte
// first). That of an even number of bytes, stored after them, makes the whole sum to zero; an
// odd count is read to its last byte and no further.
void CheckChecksum(std::span<const std::uint8_t> bytes) {
  const std::uint16_t checksum = InternetChecksum(bytes.size(), bytes.data());
  const std::uint16_t wire = reference::Checksum(bytes);
  Require(checksum == static_cast<std::uint16_t>((wire >> 8U) | (wire << 8U)),
          "the checksum is the reference's");
  if (bytes.size() % 2 != 0) {
    return;
  }
  std::vector<std::uint8_t> sealed(bytes.begin(), bytes.end());
  sealed.push_back(static_cast<std::uint8_t>(checksum & 0xFFU));
  sealed.push_back(static_cast<std::uint8_t>(checksum >> 8U));
  Require(InternetChecksum(sealed.size(), sealed.data()) == 0, "a sealed message sums to zero");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  CheckExamination(datagram);
  CheckChecksum(datagram);
  return 0;
}
