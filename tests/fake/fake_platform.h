// A scripted platform for the engine and driver tests: every operation of platform.h replays
// what the test put in the script and records that it was called. Time is virtual: the
// counter reads a clock in nanoseconds that receives and Sleep move forward.
#ifndef VELLORAN_TESTS_FAKE_FAKE_PLATFORM_H
#define VELLORAN_TESTS_FAKE_FAKE_PLATFORM_H

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

inline constexpr std::int64_t NsPerMs = 1'000'000;

// One receive: a datagram from an address, or a failure. Time passes before it returns.
// Every field has its default written out (an empty {} included), so that a designated
// initializer naming only what differs leaves nothing unintended out.
struct Receive {
  std::vector<std::uint8_t> bytes{};  // the datagram; for a failure, what lands in the buffer
  std::uint32_t fromAddress = 0;      // network order
  int error = 0;                      // a failure's code; 0 for a datagram
  bool deliversSender = true;         // whether from is written (a real time-out writes nothing)
  std::int64_t elapsedNs = 0;         // virtual time that passes while waiting for it
  // Instead of bytes: the last request sent, behind a 20-byte IPv4 header with this ttl, and
  // with this ICMP type and its checksum made anew, as an answering host would return it;
  // lengthened with fill to paddedLength bytes when that is longer, and with one byte damaged
  // after the checksum was made when damaged is set.
  bool echoesLastRequest = false;
  std::uint8_t ttl = 64;
  std::uint8_t type = 0;
  std::size_t paddedLength = 0;
  bool damaged = false;
  // The system's arrival stamp of the datagram, in counts; none when it keeps none.
  std::optional<std::int64_t> arrivalNs{};
};

// One send: the count the layer reports taking, or a failure.
struct Send {
  int taken = 0;
  int error = 0;  // non-zero: the send fails with this code
};

struct Script {
  // Start-up.
  int startupResult = 0;
  platform::WORD grantedVersion = 0x0202;
  int cleanupResult = 0;

  // Sockets: socket() fails with socketError when it is non-zero; each setsockopt call takes
  // the next code (0 for success).
  int socketError = 0;
  std::deque<int> setsockoptErrors;
  int filterError = 0;        // the kernel filter refused with this code
  bool prepareFails = false;  // readying a send fails (the last-error code stays as it was)
  bool dropFails = false;     // giving up privilege fails

  // Name lookup: the addresses found (network order); none means the lookup fails.
  std::vector<std::uint32_t> lookupAddresses;
  std::int16_t lookupAddressType = platform::AF_INET;
  int lookupError = platform::WSAHOST_NOT_FOUND;

  // Sends and receives in order. When the sends run out, every send takes everything; when
  // the receives run out, every receive waits 1500 ms and times out, as from a silent host.
  std::deque<Send> sends;
  std::deque<Receive> receives;

  // Kernel services. Readings queued here are returned first, then the virtual clock.
  std::deque<std::int64_t> counterReadings;
  platform::LONGLONG frequency = 1'000'000'000;
  platform::DWORD threadId = 28;
};

struct Record {
  std::vector<std::string> calls;  // every operation but the counter, thread id and error reads
  std::vector<std::vector<std::uint8_t>> sentMessages;
  std::vector<std::vector<std::uint8_t>> preparedMessages;  // as they stood when readied
  std::vector<platform::sockaddr_in> sentTo;
  std::vector<int> sentToLengths;
  std::set<platform::SOCKET> openSockets;
  int socketsOpened = 0;
  int socketsClosed = 0;           // by closesocket
  int socketsClosedByCleanup = 0;  // by the shutdown of the layer
  int counterReads = 0;
  int frequencyReads = 0;
  std::int64_t nowNs = 0;                     // the virtual clock
  std::optional<std::int64_t> lastArrivalNs;  // the stamp of the last datagram received
  int lastError = 0;
};

// The script of the running test and what the fake recorded; Reset() before every test.
Script& script();
Record& record();
void Reset();

// Helpers for building scripts.
std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
Receive TimedOut();
// The answer of a host at address to the last request, arriving after elapsedNs.
Receive Answer(std::uint32_t address, std::uint8_t ttl, std::int64_t elapsedNs);
Receive Failing(int error);

// Stores the ICMP checksum of the message at icmpOffset of datagram, computed as RFC 1071 puts
// it (16-bit words in network order), as any host on the way computes it: independent of the
// engine's own code.
void SealIcmp(std::vector<std::uint8_t>& datagram, std::size_t icmpOffset);

}  // namespace fake

#endif  // VELLORAN_TESTS_FAKE_FAKE_PLATFORM_H
