/*
 * Writes an echo request into a caller's buffer and reads the fields back out of a received
 * datagram. A request is laid out by FillProbeMessage with its checksum zero, then stamped and
 * summed by SealProbeMessage just before it can go out. On the way back, ExamineDatagram checks
 * the lengths that ChecksumVerifies relies on without testing them again. Nothing is kept between
 * calls.
 */
#include "echo/probe_message.h"

#include <algorithm>

namespace {

template <typename T>
void StoreLittleEndian(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  using Unsigned = std::make_unsigned_t<T>;
  auto bits = static_cast<Unsigned>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(bits & 0xFFU);
    bits = static_cast<Unsigned>(bits >> 8U);
  }
}

template <typename T>
T LoadLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset) {
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned bits = 0;
  // Runs from the highest byte down, so each shift makes room for the next lower one: 00 04 gives
  // 0x04, then 0x0400.
  for (std::size_t i = sizeof(T); i-- > 0;) {
    bits = static_cast<Unsigned>((bits << 8U) | bytes[offset + i]);
  }
  return static_cast<T>(bits);
}

}  // namespace

std::uint16_t InternetChecksum(std::size_t length, const std::uint8_t* bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < length; i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8U);
  }
  if (i < length) {
    sum += bytes[i];
  }
  // The first fold can carry again, which the second adds back: 0x1FFFF becomes 0x10000, then
  // 0x10001, and the mask leaves 1 to complement.
  sum = (sum >> 16U) + (sum & 0xFFFFU);
  sum += sum >> 16U;
  return static_cast<std::uint16_t>(~sum & 0xFFFFU);
}

void FillProbeMessage(std::span<std::uint8_t> message, std::uint16_t sequence,
                      std::uint32_t threadId) {
  message[TypeOffset] = EchoRequestType;
  message[CodeOffset] = 0;
  StoreLittleEndian<std::uint16_t>(message, ChecksumOffset, 0);
  StoreLittleEndian(message, IdentifierOffset, ProbeIdentifier);
  StoreLittleEndian(message, SequenceOffset, sequence);
  StoreLittleEndian(message, ThreadIdOffset, threadId);
  StoreLittleEndian<std::int64_t>(message, SentCounterOffset, 0);
  // The message must hold at least FillOffset (20) bytes, or this range would start past its end.
  std::fill(message.begin() + FillOffset, message.end(), FillByte);
}

void SealProbeMessage(std::span<std::uint8_t> message, std::int64_t sentCounter) {
  StoreLittleEndian(message, SentCounterOffset, sentCounter);
  // The sum covers the checksum field itself, so that must still be zero here; refill a message
  // before sealing it again.
  StoreLittleEndian(message, ChecksumOffset, InternetChecksum(message.size(), message.data()));
}

bool ChecksumVerifies(std::span<const std::uint8_t> datagram) {
  const std::size_t headerLength = static_cast<std::size_t>(datagram[0] & 0x0FU) * 4;
  const std::span<const std::uint8_t> icmp = datagram.subspan(headerLength);
  // Summed with its checksum in place, an intact message leaves nothing to complement.
  return InternetChecksum(icmp.size(), icmp.data()) == 0;
}

std::optional<ReceivedEcho> ExamineDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < MinimumDatagramLength) {
    return std::nullopt;
  }
  const std::size_t headerLength = static_cast<std::size_t>(datagram[0] & 0x0FU) * 4;
  // Options raise the minimum: a first byte of 0x46 means a 24-byte header, so 44 bytes are
  // needed.
  if (headerLength < MinimumIpHeaderLength || datagram.size() < headerLength + FillOffset) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> icmp = datagram.subspan(headerLength);
  return ReceivedEcho{
      .ttl = datagram[TtlOffset],
      .type = icmp[TypeOffset],
      .identifier = LoadLittleEndian<std::uint16_t>(icmp, IdentifierOffset),
      .sequence = LoadLittleEndian<std::uint16_t>(icmp, SequenceOffset),
      .threadId = LoadLittleEndian<std::uint32_t>(icmp, ThreadIdOffset),
      .sentCounter = LoadLittleEndian<std::int64_t>(icmp, SentCounterOffset),
  };
}
