#ifndef VELLORAN_ECHO_PROBE_MESSAGE_H
#define VELLORAN_ECHO_PROBE_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The one wire format of the program: a 32-byte ICMP echo request that carries the sending
// thread's identifier and a counter stamp, which the answering host echoes back.
//
// Every multi-byte field is written in the host's little-endian order, not network order: the
// identifier 1024 leaves as bytes 00 04. The checksum is summed over little-endian words too,
// which comes out right in network order as well, so no side swaps bytes.

inline constexpr std::uint16_t ProbeIdentifier = 1024;
// A field written little-endian, as a reader in network order sees its bytes: the identifier
// 1024 leaves as 00 04, which such a reader takes for 4.
constexpr std::uint16_t InNetworkOrder(std::uint16_t value) {
  return static_cast<std::uint16_t>(((value & 0xFFU) << 8U) | (value >> 8U));
}
constexpr std::uint32_t InNetworkOrder(std::uint32_t value) {
  return (static_cast<std::uint32_t>(InNetworkOrder(static_cast<std::uint16_t>(value))) << 16U) |
         InNetworkOrder(static_cast<std::uint16_t>(value >> 16U));
}
inline constexpr std::uint16_t ProbeIdentifierInNetworkOrder = InNetworkOrder(ProbeIdentifier);
inline constexpr std::uint8_t FillByte = 0xFF;
inline constexpr std::uint8_t EchoRequestType = 8;
inline constexpr std::uint8_t EchoReplyType = 0;

// Offsets inside the ICMP message: the 8-byte echo header, the thread identifier, the stamp,
// then the fill.
inline constexpr std::size_t TypeOffset = 0;
inline constexpr std::size_t CodeOffset = 1;
inline constexpr std::size_t ChecksumOffset = 2;
inline constexpr std::size_t IdentifierOffset = 4;
inline constexpr std::size_t SequenceOffset = 6;
inline constexpr std::size_t EchoHeaderLength = 8;
inline constexpr std::size_t ThreadIdOffset = EchoHeaderLength;
inline constexpr std::size_t SentCounterOffset = ThreadIdOffset + sizeof(std::uint32_t);
inline constexpr std::size_t FillOffset = SentCounterOffset + sizeof(std::int64_t);

// The IPv4 header in front of every received datagram.
inline constexpr std::size_t MinimumIpHeaderLength = 20;
inline constexpr std::size_t TtlOffset = 8;
// The shortest datagram worth a look: a bare IPv4 header plus echo header, thread and stamp.
inline constexpr std::size_t MinimumDatagramLength = MinimumIpHeaderLength + FillOffset;

// RFC 1071 checksum over little-endian 16-bit words; an odd last byte counts by itself.
std::uint16_t InternetChecksum(std::size_t length, const std::uint8_t* bytes);

// Lays out a request in message (its size is the message length): the echo header with a
// zero checksum, the thread identifier, a zero stamp and the fill.
void FillProbeMessage(std::span<std::uint8_t> message, std::uint16_t sequence,
                      std::uint32_t threadId);

// Stores the stamp, then the checksum over the whole message, stamp included.
void SealProbeMessage(std::span<std::uint8_t> message, std::int64_t sentCounter);

// Whether the ICMP message of a received datagram (everything behind its IPv4 header) sums up
// as the checksum it carries says it should. Call only for a datagram that ExamineDatagram read.
bool ChecksumVerifies(std::span<const std::uint8_t> datagram);

// The fields the receiver reads back from a datagram with its IPv4 header in front.
struct ReceivedEcho {
  std::uint8_t ttl;
  std::uint8_t type;
  std::uint16_t identifier;
  std::uint16_t sequence;
  std::uint32_t threadId;
  std::int64_t sentCounter;
};

// Reads a received datagram, or nothing when it is too short to hold what is read: under 40
// bytes, an IHL under 5, or a length that does not reach IHL * 4 + 20. Reading such a datagram
// would take fields from past its end, which is leftover memory of the buffer.
std::optional<ReceivedEcho> ExamineDatagram(std::span<const std::uint8_t> datagram);

#endif  // VELLORAN_ECHO_PROBE_MESSAGE_H
