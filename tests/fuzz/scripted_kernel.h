// The system calls through which the Linux layer reads what the kernel hands over, answered
// from a script. A fuzz target that links the layer links tests/fuzz/scripted_kernel.cpp with
// the linker's --wrap for each of them (tests/fuzz/CMakeLists.txt), so the layer's own code
// runs unchanged and only the kernel's side of each call is the script's. Everything else the
// layer calls (setsockopt, the timers, close) goes to the real kernel, on a UDP socket that
// nothing sends on or binds.
//
// No system header here: platform/platform.h comes first, as the fuzz targets include it.
#ifndef VELLORAN_TESTS_FUZZ_SCRIPTED_KERNEL_H
#define VELLORAN_TESTS_FUZZ_SCRIPTED_KERNEL_H

#include "platform/platform.h"
// Standard headers only after it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace scripted_kernel {

// The failures a call can end with, each an errno value of the kernel's.
enum class Failure : std::uint8_t {
  ConnectionRefused,
  NetworkDown,
  NoMemory,
  HostUnreachable,
  BadDescriptor,
  InputOutput,  // one the layer's table does not list
};
inline constexpr int FailureCount = 6;

// The socket layer's code for each failure, as Windows numbers them: what the layer must
// report of it.
inline int CodeOf(Failure failure) {
  constexpr std::array<int, FailureCount> Codes = {
      platform::WSAECONNREFUSED, platform::WSAENETDOWN, platform::WSAENOBUFS,
      platform::WSAEHOSTUNREACH, platform::WSAEBADF,    platform::WSASYSCALLFAILURE};
  return Codes.at(static_cast<std::size_t>(failure));
}

// What a control message says, as the kernel labels it (level and type).
enum class ControlKind : std::uint8_t {
  Ttl,              // IPPROTO_IP, IP_TTL: an int
  TypeOfService,    // IPPROTO_IP, IP_TOS: a byte
  PacketInfo,       // IPPROTO_IP, IP_PKTINFO: in_pktinfo, the destination at offset 8
  Options,          // IPPROTO_IP, IP_OPTIONS
  ReceivedOptions,  // IPPROTO_IP, IP_RECVOPTS
  Timestamp,        // SOL_SOCKET, SCM_TIMESTAMPNS: a timespec on the wall clock
  OtherSocket,      // SOL_SOCKET, another type
  OtherLevel,       // IPPROTO_IPV6, IP_TTL's number: a level the layer does not read
};
inline constexpr int ControlKindCount = 8;

struct ControlMessage {
  ControlKind kind = ControlKind::Ttl;
  // For a Timestamp of 16 bytes or more, the first 8 are how long before the receive returns
  // the datagram arrived, in nanoseconds (negative: later), and the kernel writes the stamp
  // there as a timespec; any other data goes as it is.
  std::vector<std::uint8_t> data;
  // Its length field below the length of its own header, which ends the walk over them.
  bool lengthBelowHeader = false;
};

// The wait on the socket (ppoll) after a receive that would block.
enum class Wait : std::uint8_t { Ready, Interrupted, Fails, TimerFails };

struct Receive {
  enum class Kind : std::uint8_t { Datagram, WouldBlock, Interrupted, Failed };
  Kind kind = Kind::Datagram;
  Failure failure = Failure::NetworkDown;  // Failed
  Wait wait = Wait::Ready;                 // WouldBlock
  std::int64_t elapsedNs = 0;              // passes on both clocks before the call returns
  // Datagram: the bytes (cut to the buffer, with MSG_TRUNC, when longer), the sender, and the
  // control messages, written as the kernel writes them: one that does not fit is cut and
  // MSG_CTRUNC set.
  std::vector<std::uint8_t> bytes;
  std::uint32_t sender = 0;  // network order
  std::uint16_t senderPort = 0;
  bool foreignFamily = false;  // the sender's address record is not AF_INET
  bool shortName = false;      // the kernel wrote 8 bytes of it
  std::vector<ControlMessage> control;
};

// One getaddrinfo answer's entry.
struct Entry {
  bool inet = true;           // AF_INET; otherwise AF_INET6
  bool shortAddress = false;  // ai_addrlen below a sockaddr_in
  std::uint32_t address = 0;  // network order
};

enum class LookupStatus : std::uint8_t {
  Found,
  NoName,
  TryAgain,
  Fail,
  NoData,
  AddressFamily,
  Memory,
  System,   // EAI_SYSTEM with the errno of `failure`
  Service,  // a status the layer does not expect of a name lookup
};
inline constexpr int LookupStatusCount = 9;

struct Lookup {
  int interruptions = 0;  // EAI_SYSTEM with EINTR this many times first
  LookupStatus status = LookupStatus::Found;
  Failure failure = Failure::NetworkDown;
  bool canonicalName = false;
  std::string canonical;
  std::vector<Entry> entries;
};

struct Script {
  bool rawRefused = false;             // a raw socket is refused with EPERM
  bool identifierTaken = false;        // binding the echo identifier fails with EADDRINUSE
  std::uint16_t pickedIdentifier = 1;  // what the kernel binds instead (never 0)
  int queuedBeforeFilter = 0;          // datagrams queued before the filter was attached
  std::int64_t wallOffsetNs = 0;       // the wall clock minus the monotonic one
  std::int64_t wallStepNs = 0;         // added to that offset as the first receive begins: a step
  std::deque<Receive> receives;        // then every receive fails with ENETDOWN
  Lookup lookup;
};

struct Record {
  int receiveCalls = 0;     // recvmsg
  int waits = 0;            // ppoll
  int discarded = 0;        // datagrams the layer read and dropped before the filter
  int lookups = 0;          // getaddrinfo
  int listsOut = 0;         // getaddrinfo answers not yet freed
  bool controlCut = false;  // the last datagram's control messages were cut (MSG_CTRUNC)
};

Script& script();
Record& record();
// A new script and record, the monotonic clock at its start (2000 s), and the script in
// force for this thread's calls until Disarm. Outside, and on other threads (libFuzzer's own
// clock readings among them), every call goes to the kernel.
void Reset();
void Disarm();
// The monotonic clock, in nanoseconds.
std::int64_t MonotonicNs();

// The sizes the kernel writes, for the targets' models.
std::size_t ControlHeaderLength();                 // CMSG_LEN(0)
std::size_t ControlSpace(std::size_t dataLength);  // CMSG_SPACE(dataLength)
std::size_t ControlRoom();  // msg_controllen as the layer offers it, learned at the first call

}  // namespace scripted_kernel

#endif  // VELLORAN_TESTS_FUZZ_SCRIPTED_KERNEL_H
