#include "driver/velloran.h"

#include <cstdarg>

#include "echo/echo_channel.h"
#include "echo/echo_exchange.h"
#include "platform/platform.h"

using namespace platform;

namespace {

constexpr WORD RequestedVersion = 0x0202;
constexpr int ProbeCount = 10;
constexpr DWORD PauseMs = 1500;

// Every fragment is flushed as it is written, so that a pipe or a file shows the same
// progress as a console and nothing already reported is lost when a run is interrupted.
[[gnu::format(printf, 2, 3)]] void Write(std::FILE* out, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // The analyzer loses track of va_start on an array-typed va_list.
  std::vfprintf(out, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  std::fflush(out);
}

// Ten probes, one report line each, and a pause after every one of them, the last included.
void RunProbes(std::FILE* out, const EchoChannel& channel) {
  sockaddr_in from = {};
  for (int i = 0; i < ProbeCount; ++i) {
    const auto sequence = static_cast<std::uint16_t>(i);
    std::int32_t sentBytes = 0;
    std::int32_t replyBytes = 0;
    Write(out, "Send: ");
    bool answered = false;
    if (SendEchoRequest(channel, sequence, sentBytes) == StatusOk) {
      Write(out, "bytes=%d.", static_cast<int>(sentBytes));
      double replyMs = 0.0;
      std::int32_t ttl = 0;
      Write(out, " Reply: ");
      if (AwaitEchoReply(channel, sequence, from, replyBytes, replyMs, ttl) == StatusOk) {
        Write(out, "from: %s; bytes=%d; ttl=%d; time=%.3fms\r\n", inet_ntoa(from.sin_addr),
              static_cast<int>(replyBytes), static_cast<int>(ttl), replyMs);
        answered = true;
      }
    }
    if (!answered) {
      // The code of whichever call failed last: a failed wait or send sets it; running out of
      // memory or meeting a reflected request leaves the earlier one standing.
      Write(out, "ERROR (%d)\r\n", WSAGetLastError());
    }
    Sleep(PauseMs);
  }
}

}  // namespace

int RunVelloran(std::FILE* out, const char* host) {
  // The banner is the format itself, with no conversion in it.
  std::fprintf(out,
               "Velloran\r\n"
               "Probes one Internet host with ICMP echo requests and times every answer.\r\n"
               "The Velloran project: source, manual and issues live in its repository.\r\n"
               "-------------------------\r\n");
  std::fflush(out);

  WSADATA data = {};
  if (WSAStartup(RequestedVersion, &data) != 0) {
    Write(out, "Initialize WinSock ERROR\r\n");
    return 0;
  }
  const unsigned major = data.wVersion & 0xFFU;
  const unsigned minor = (data.wVersion >> 8U) & 0xFFU;
  if (major != 2 || minor != 2) {
    WSACleanup();
    Write(out, "Initialize WinSock ERROR\r\n");
    return 0;
  }

  EchoChannel channel;
  // The raw socket was the one thing that needed privilege. A run that could not give all of
  // it up goes no further than one whose channel could not open.
  if (!OpenChannel(channel) || !DropPrivileges()) {
    // Shutting the layer down releases a socket that was opened, fully or half-way.
    WSACleanup();
    return 0;
  }
  if (!ResolveTarget(channel, host)) {
    Write(out, "Host not found\r\n");
    CloseChannel(channel);
    WSACleanup();
    return 0;
  }
  Write(out, "Host: %s\r\n\r\n", host);
  RunProbes(out, channel);

  CloseChannel(channel);
  WSACleanup();
  return 0;
}
