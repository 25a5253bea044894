#include "driver/velloran.h"

#include <cstdarg>

#include "echo/echo_channel.h"
#include "platform/platform.h"

using namespace platform;

namespace {

constexpr WORD RequestedVersion = 0x0202;

// Every fragment is flushed as it is written, so that a pipe or a file shows the same
// progress as a console and nothing already reported is lost when a run is interrupted.
[[gnu::format(printf, 2, 3)]] void Write(std::FILE* out, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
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
  if (!OpenChannel(channel)) {
    // Shutting the layer down releases a socket that was opened half-way.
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

  CloseChannel(channel);
  WSACleanup();
  return 0;
}
