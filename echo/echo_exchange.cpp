#include "echo/echo_exchange.h"

#include <cstddef>
#include <span>

#include "echo/byte_buffer.h"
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

// The end of a round trip: when the answer reached this host, where the system stamped its
// arrival, so that the time the program took to be scheduled and read it does not count;
// otherwise now. A stamp before the request's own is none to trust.
std::int64_t ArrivalReading(const EchoChannel& channel, std::int64_t sentCounter) {
  LONGLONG arrival = 0;
  if (GetArrivalCounter(channel.socketHandle, &arrival) != 0) {
    // The stamp that came back can be any value; compare with wrapping arithmetic.
    const auto since = static_cast<std::int64_t>(static_cast<std::uint64_t>(arrival) -
                                                 static_cast<std::uint64_t>(sentCounter));
    if (since >= 0) {
      return arrival;
    }
  }
  return ReadCounter();
}

}  // namespace

EchoStatus SendEchoRequest(const EchoChannel& channel, std::uint16_t sequence,
                           std::int32_t& sentBytes) {
  const auto length = static_cast<std::size_t>(channel.messageLength);
  const ByteBuffer message(length);
  if (!message) {
    return StatusNoMemory;
  }
  const std::span<std::uint8_t> bytes = message.bytes();
  FillProbeMessage(bytes, sequence, GetCurrentThreadId());

  // NOLINTBEGIN(*-reinterpret-cast): the socket layer takes bytes as char and any address
  // record through its generic form.
  const auto* data = reinterpret_cast<const char*>(message.data());
  const auto* to = reinterpret_cast<const sockaddr*>(&channel.target);
  // NOLINTEND(*-reinterpret-cast)

  // The time from the stamp to the request leaving counts in the reported time. After each
  // pause the system's send path is cold; walking it once first, without sending, leaves the
  // stamped send only the send itself. Whether that worked changes nothing else.
  PrepareSendTo(channel.socketHandle, data, channel.messageLength, to, sizeof channel.target);
  SealProbeMessage(bytes, ReadCounter());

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
  const ByteBuffer buffer(static_cast<std::size_t>(ReceiveBufferLength));
  if (!buffer) {
    return StatusNoMemory;
  }
  // NOLINTBEGIN(*-reinterpret-cast): as in SendEchoRequest.
  auto* data = reinterpret_cast<char*>(buffer.data());
  auto* sender = reinterpret_cast<sockaddr*>(&from);
  // NOLINTEND(*-reinterpret-cast)

  const std::int64_t start = ReadCounter();
  for (;;) {
    int fromLength = sizeof from;
    int received =
        platform::recvfrom(channel.socketHandle, data, ReceiveBufferLength, 0, sender, &fromLength);
    // A datagram longer than the buffer fails the receive, but the part that fitted is there
    // to look at: it ends the wait only if it is the answer.
    const bool cut = received == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE;
    if (cut) {
      received = ReceiveBufferLength;
    } else if (received == SOCKET_ERROR) {
      return StatusOfLastError();
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(received));
    const auto echo = ExamineDatagram(datagram);
    // The answer carries our identifier, this thread and this sequence, and comes from the
    // host we asked: anything else on the raw socket is someone else's traffic. Our own
    // request matches too when it loops back to us (probing this very host) or is reflected:
    // it is no answer, and neither is a message damaged on the way (a cut one cannot be
    // checked).
    if (echo && echo->identifier == ProbeIdentifier && echo->threadId == GetCurrentThreadId() &&
        echo->sequence == sequence && from.sin_addr.s_addr == channel.target.sin_addr.s_addr &&
        echo->type != EchoRequestType && (cut || ChecksumVerifies(datagram))) {
      if (cut) {
        return StatusSocketError;  // the code of the receive, 10040, stands
      }
      if (echo->type != EchoReplyType) {
        return StatusNotEchoReply;
      }
      replyMs = ElapsedMilliseconds(echo->sentCounter, ArrivalReading(channel, echo->sentCounter));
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
