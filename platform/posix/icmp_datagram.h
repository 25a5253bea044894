// The ICMP echo datagram socket, which Linux grants without privilege to the groups that
// net.ipv4.ping_group_range names, made to look to the engine like the raw socket it asked
// for: the same requests on the wire, and every answer delivered as a whole IPv4 datagram.
#ifndef VELLORAN_PLATFORM_POSIX_ICMP_DATAGRAM_H
#define VELLORAN_PLATFORM_POSIX_ICMP_DATAGRAM_H

#include <linux/filter.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::posix {

// Opens an ICMP echo datagram socket with the control messages that rebuilding an answer's
// IPv4 header needs switched on: the descriptor, or -1 with errno set.
int OpenIcmpDatagramSocket();

// Binds the socket to the echo identifier `identifier`, as its two bytes on the wire read in
// network order (the program's 00 04 is 4). The kernel writes the bound identifier into
// every request and hands the socket only the answers that carry it. When another socket in
// this network namespace holds that identifier, the kernel picks a free one instead: the
// requests then carry that one, and RestoreIdentifier gives each answer ours back. The
// identifier bound, or nothing with errno set.
std::optional<std::uint16_t> BindEchoIdentifier(int fd, std::uint16_t identifier);

// Attaches a kernel (classic BPF) filter program to a socket, raw or datagram: each of the
// layer's ICMP sockets gets its filter this way. 0, or the errno of the refusal.
int AttachFilter(int fd, std::span<sock_filter> program);

// Where a datagram socket filters: its queue sees the ICMP message from its first byte on
// (no IPv4 header), and the kernel has matched the identifier already. Keeps a message whose
// thread field (4 bytes at offset 8, read in network order) equals threadId and drops the
// rest, a message too short to hold it among them, as the raw socket's filter does. 0, or
// the errno of the refusal.
int AttachDatagramFilter(int fd, std::uint32_t threadId);

// What the kernel reports of an arrived datagram beside its ICMP message.
struct ArrivedHeader {
  std::uint8_t ttl = 0;
  std::uint8_t typeOfService = 0;
  std::span<const std::uint8_t> options;  // within the control messages it was read from
  std::uint32_t source = 0;               // network order
  std::uint32_t destination = 0;          // network order
};

// Room for every control message the socket is asked for, the arrival stamp included.
inline constexpr std::size_t DatagramControlLength = 256;
// The longest ICMP message that an IPv4 datagram can carry.
inline constexpr std::size_t MaxIcmpMessageLength = 65535 - 20;

// Reads TTL, type of service, IP options and the destination address from the control
// messages of a receive; the source is the sender's address. Nothing when one that every
// answer carries (TTL, destination) is missing or the control messages were cut short.
std::optional<ArrivedHeader> ReadArrivedHeader(const msghdr& message, std::uint32_t source);

// Writes the IPv4 datagram that carried icmp into out as a raw socket would deliver it:
// version 4, the header length that the options need, type of service, total length, no
// fragment fields, TTL, protocol 1, a correct header checksum and both addresses, followed
// by the message. Writes no more than out holds; returns the datagram's whole length.
std::size_t RebuildIpv4Datagram(const ArrivedHeader& header, std::span<const std::uint8_t> icmp,
                                std::span<std::uint8_t> out);

// Puts identifier `ours` (read in network order, like BindEchoIdentifier's) back into an ICMP
// message that arrived with `bound`, updating its checksum to match, so that a message that
// arrived intact still verifies and a damaged one still does not.
void RestoreIdentifier(std::span<std::uint8_t> icmp, std::uint16_t bound, std::uint16_t ours);

// All of the above for one receive: the ICMP message that arrived on a socket bound to
// identifier `bound`, given back ours and written into out behind its rebuilt IPv4 header.
// The datagram's whole length, of which out holds what fits; nothing when the control
// messages lack what the header needs.
std::optional<std::size_t> DeliverAsRaw(const msghdr& message, std::uint32_t source,
                                        std::span<std::uint8_t> icmp, std::uint16_t bound,
                                        std::uint16_t ours, std::span<std::uint8_t> out);

}  // namespace platform::posix

#endif  // VELLORAN_PLATFORM_POSIX_ICMP_DATAGRAM_H
