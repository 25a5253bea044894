#ifndef VELLORAN_ECHO_ECHO_CHANNEL_H
#define VELLORAN_ECHO_ECHO_CHANNEL_H

#include <cstdint>

#include "echo/probe_message.h"
#include "platform/platform.h"

// The probe target, built in at compile time (VELLORAN_TARGET_HOST): a host name, or a dotted
// IPv4 literal that is used without a name lookup.
extern const char* const TargetHost;

// The record every echo operation works on. The entry point owns the one channel of a run.
struct EchoChannel {
  platform::SOCKET socketHandle = platform::INVALID_SOCKET;
  std::int32_t timeoutMs = 0;         // the reply deadline of a wait
  platform::sockaddr_in target = {};  // family, port 0, address in network order, zero padding
  std::uint32_t fillLength = 0;       // fill bytes at the end of a probe message
  std::int32_t messageLength = 0;     // the whole probe message: 20 bytes + fillLength
};

inline constexpr std::int32_t ChannelTimeoutMs = 1500;
inline constexpr std::uint32_t ChannelFillLength = 12;
// The echo header, the thread identifier and the stamp, then the fill: 32 bytes.
inline constexpr auto ChannelMessageLength =
    static_cast<std::int32_t>(FillOffset + ChannelFillLength);
static_assert(ChannelMessageLength == 32, "the probe message is 32 bytes on the wire");

// Opens the raw ICMP socket, filtered to the probes' identifier and the calling thread where
// the system can, with its receive and send time-outs. Writes nothing; on failure
// the last-error code tells why, and a socket created before a failing option call stays in
// socketHandle, left for the shutdown of the socket layer to release.
bool OpenChannel(EchoChannel& channel);

// Fills channel.target from host (the built-in target unless a test names another): a dotted
// literal directly, anything else through a name lookup. False when the lookup finds nothing.
bool ResolveTarget(EchoChannel& channel, const char* host = TargetHost);

void CloseChannel(EchoChannel& channel);

#endif  // VELLORAN_ECHO_ECHO_CHANNEL_H
