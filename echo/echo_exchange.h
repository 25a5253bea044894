#ifndef VELLORAN_ECHO_ECHO_EXCHANGE_H
#define VELLORAN_ECHO_ECHO_EXCHANGE_H

#include <cstdint>

#include "echo/echo_channel.h"
#include "echo/echo_status.h"
#include "platform/platform.h"

// Sends one echo request with the given sequence to the channel's target, stamped right after
// the send path was readied. sentBytes receives the bytes sent plus 20 (52 for a whole
// message); it is not touched when no buffer could be had. A failure leaves its reason in the
// socket layer's last-error code.
EchoStatus SendEchoRequest(const EchoChannel& channel, std::uint16_t sequence,
                           std::int32_t& sentBytes);

// Waits for the answer to the probe with the given sequence sent by this thread: a message with
// our identifier, this thread and this sequence from the channel's target that is not the
// request itself and whose checksum holds. An echo reply ends the wait with StatusOk, timed to
// its arrival where the system stamped it; another type with StatusNotEchoReply; the answer cut
// short by the buffer with StatusSocketError (10040). Everything else is passed over until the
// reply deadline. from receives the sender of every datagram received; replyBytes (IPv4 header
// included), replyMs and ttl are written only for StatusOk.
EchoStatus AwaitEchoReply(const EchoChannel& channel, std::uint16_t sequence,
                          platform::sockaddr_in& from, std::int32_t& replyBytes, double& replyMs,
                          std::int32_t& ttl);

// The receive buffer of a wait: room for any datagram the program cares about.
inline constexpr int ReceiveBufferLength = 1104;

// How many sends in a row may take no byte before the send gives up: a socket that accepts
// nothing and reports no error would otherwise be asked again without end.
inline constexpr int MaxSendsWithoutProgress = 8;

#endif  // VELLORAN_ECHO_ECHO_EXCHANGE_H
