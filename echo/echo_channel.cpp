#include "echo/echo_channel.h"

#include <cstring>

#include "echo/probe_message.h"

using namespace platform;

bool OpenChannel(EchoChannel& channel) {
  channel.timeoutMs = ChannelTimeoutMs;
  channel.socketHandle = platform::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (channel.socketHandle == INVALID_SOCKET) {
    return false;
  }
  // A raw ICMP socket is handed every ICMP datagram the host receives. Where the kernel can
  // filter, only messages with the probes' identifier and this thread's identifier (of any
  // type) are queued, so that foreign traffic cannot fill the queue and push out an answer
  // unless it forges both. The program probes from this one thread. Without the filter the
  // receiver still tells them apart, only with less room to spare.
  platform::AttachEchoFilter(channel.socketHandle, ProbeIdentifierInNetworkOrder,
                             InNetworkOrder(static_cast<std::uint32_t>(GetCurrentThreadId())));
  // Both time-outs are a 4-byte count of milliseconds, as the socket layer takes them.
  const std::int32_t timeout = ChannelTimeoutMs;
  const char* value = reinterpret_cast<const char*>(&timeout);  // NOLINT(*-reinterpret-cast)
  if (platform::setsockopt(channel.socketHandle, SOL_SOCKET, SO_RCVTIMEO, value, sizeof timeout) ==
      SOCKET_ERROR) {
    return false;
  }
  if (platform::setsockopt(channel.socketHandle, SOL_SOCKET, SO_SNDTIMEO, value, sizeof timeout) ==
      SOCKET_ERROR) {
    return false;
  }
  channel.fillLength = ChannelFillLength;
  channel.messageLength = ChannelMessageLength;
  return true;
}

bool ResolveTarget(EchoChannel& channel, const char* host) {
  std::memset(&channel.target, 0, sizeof channel.target);
  const std::uint32_t literal = platform::inet_addr(host);
  if (literal != INADDR_NONE) {
    channel.target.sin_addr.s_addr = literal;
    channel.target.sin_family = AF_INET;
    return true;
  }
  const hostent* entry = platform::gethostbyname(host);
  if (entry == nullptr) {
    return false;
  }
  // The lookup yields IPv4 addresses only; never copy more than the 4 bytes the field holds.
  std::memcpy(&channel.target.sin_addr.s_addr, entry->h_addr_list[0],
              sizeof channel.target.sin_addr.s_addr);
  channel.target.sin_family = entry->h_addrtype;
  return true;
}

void CloseChannel(EchoChannel& channel) { platform::closesocket(channel.socketHandle); }
