#include "echo/echo_exchange.h"

#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include "echo/perf_clock.h"
#include "echo/probe_message.h"

using namespace platform;

namespace {

// What a failed socket call means for the caller; the code itself stays with the layer.
EchoStatus StatusOfLastError() {
  return WSAGetLastError() == WSAETIMEDOUT ? StatusTimedOut : StatusSocketError;
}

// The IPv4 header that the socket layer puts in front of the message, counted in sentBytes.
constexpr std::int32_t IpHeaderBytes = 20;

}  // namespace

EchoStatus SendEchoRequest(const EchoChannel& channel, std::uint16_t sequence,
                           std::int32_t& sentBytes) {
  const auto length = static_cast<std::size_t>(channel.messageLength);
  const std::unique_ptr<std::uint8_t[]> message(new (std::nothrow) std::uint8_t[length]);
  if (!message) {
    return StatusNoMemory;
  }
  const std::span<std::uint8_t> bytes(message.get(), length);
  FillProbeMessage(bytes, sequence, GetCurrentThreadId());
  SealProbeMessage(bytes, ReadCounter());

  // NOLINTBEGIN(*-reinterpret-cast): the socket layer takes bytes as char and any address
  // record through its generic form.
  const auto* data = reinterpret_cast<const char*>(message.get());
  const auto* to = reinterpret_cast<const sockaddr*>(&channel.target);
  // NOLINTEND(*-reinterpret-cast)

  sentBytes = 0;
  std::int32_t remainder = channel.messageLength;
  int sendsWithoutProgress = 0;
  for (;;) {
    const int sent = platform::sendto(channel.socketHandle, data + sentBytes, remainder, 0, to,
                                      sizeof channel.target);
    if (sent == SOCKET_ERROR) {
      return StatusOfLastError();
    }
    if (sent >= remainder) {
      sentBytes += sent + IpHeaderBytes;
      return StatusOk;
    }
    if (sent > 0) {
      sendsWithoutProgress = 0;
    } else if (++sendsWithoutProgress == MaxSendsWithoutProgress) {
      WSASetLastError(WSAENOBUFS);
      return StatusSocketError;
    }
    sentBytes += sent;
    remainder = channel.messageLength - sentBytes;
  }
}

EchoStatus AwaitEchoReply(const EchoChannel& channel, std::uint16_t sequence, sockaddr_in& from,
                          std::int32_t& replyBytes, double& replyMs, std::int32_t& ttl) {
  const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow)
                                                   std::uint8_t[ReceiveBufferLength]);
  if (!buffer) {
    return StatusNoMemory;
  }
  // NOLINTBEGIN(*-reinterpret-cast): as in SendEchoRequest.
  auto* data = reinterpret_cast<char*>(buffer.get());
  auto* sender = reinterpret_cast<sockaddr*>(&from);
  // NOLINTEND(*-reinterpret-cast)

  const std::int64_t start = ReadCounter();
  for (;;) {
    int fromLength = sizeof from;
    const int received =
        platform::recvfrom(channel.socketHandle, data, ReceiveBufferLength, 0, sender, &fromLength);
    if (received == SOCKET_ERROR) {
      return StatusOfLastError();
    }
    const auto echo = ExamineDatagram(
        std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(received)));
    // The answer carries our identifier, this thread and this sequence, and comes from the
    // host we asked: anything else on the raw socket is someone else's traffic.
    if (echo && echo->identifier == ProbeIdentifier && echo->threadId == GetCurrentThreadId() &&
        echo->sequence == sequence && from.sin_addr.s_addr == channel.target.sin_addr.s_addr) {
      if (echo->type != EchoReplyType) {
        return StatusNotEchoReply;
      }
      replyMs = ElapsedMilliseconds(echo->sentCounter, ReadCounter());
      replyBytes = received;
      ttl = echo->ttl;
      return StatusOk;
    }
    if (ElapsedMilliseconds(start, ReadCounter()) >= static_cast<double>(channel.timeoutMs)) {
      WSASetLastError(WSAETIMEDOUT);
      return StatusTimedOut;
    }
  }
}
