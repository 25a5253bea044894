#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "platform/posix/error_map.h"
#include "platform/posix/icmp_datagram.h"
#include "platform/posix/privileges.h"
#include "platform/posix/socket_layer.h"

namespace platform {

namespace {

// The one version the layer offers, as a version word: major in the low byte.
constexpr WORD OfferedVersion = 0x0202;

// Linux's MSG_PROBE, which the C library does not name: a send that stops at the route.
constexpr int MsgProbe = 0x10;

constexpr int AddressLength = static_cast<int>(sizeof(platform::sockaddr_in));
constexpr LONGLONG NanosecondsPerSecond = 1'000'000'000;
constexpr LONGLONG NanosecondsPerMillisecond = 1'000'000;

// What the layer keeps beside each socket it handed out.
struct SocketState {
  // The Windows time-outs, in milliseconds; 0 waits without end. The layer keeps them itself
  // rather than in the kernel, whose time-out starts afresh after every interruption.
  DWORD receiveTimeoutMs = 0;
  DWORD sendTimeoutMs = 0;
  // Timers that end a blocked receive or send at its deadline. A deadline on the monotonic
  // clock outlasts a stop of the process, which a relative wait would not.
  int receiveTimer = -1;
  int sendTimer = -1;
  // When the datagram that the last successful receive delivered arrived, on the counter.
  std::optional<LONGLONG> arrival;
  // An ICMP echo datagram socket standing in for a raw one that was refused for want of
  // privilege; bound, once the program's identifier is known, to that identifier or to the
  // one the kernel picked in its place.
  bool echoDatagram = false;
  std::optional<std::uint16_t> boundIdentifier;
  std::uint16_t ourIdentifier = 0;
};

struct OpenSocket {
  int fd = -1;  // -1: a free row
  SocketState state;
};

struct SocketLayer {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int starts = 0;  // successful WSAStartup calls not balanced
  std::array<OpenSocket, posix::MaxOpenSockets>
      open{};  // descriptors handed out and not yet closed
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the layer's one state.
constinit SocketLayer theLayer;

SocketLayer& Layer() { return theLayer; }

// Holds the layer's mutex for a scope. The C library's mutex as it is: std::mutex would bring
// in the C++ library for an error that a default mutex never reports.
class LayerLock {
 public:
  explicit LayerLock(SocketLayer& layer) noexcept : mutex_(layer.mutex) {
    ::pthread_mutex_lock(&mutex_);
  }
  ~LayerLock() { ::pthread_mutex_unlock(&mutex_); }
  LayerLock(const LayerLock&) = delete;
  LayerLock& operator=(const LayerLock&) = delete;
  LayerLock(LayerLock&&) = delete;
  LayerLock& operator=(LayerLock&&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// The row of a descriptor the layer handed out (for fd -1, a free row), or nullptr; the caller
// holds the lock.
OpenSocket* FindOpen(SocketLayer& layer, int fd) {
  for (OpenSocket& row : layer.open) {
    if (row.fd == fd) {
      return &row;
    }
  }
  return nullptr;
}

int Fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

// A version word has the major number in its low byte; this orders versions as numbers.
int VersionRank(WORD version) {
  return static_cast<int>(((version & 0xffU) << 8U) | (version >> 8U));
}

LONGLONG Nanoseconds(const timespec& time) {
  return static_cast<LONGLONG>(time.tv_sec) * NanosecondsPerSecond + time.tv_nsec;
}

LONGLONG MonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

void CloseState(int fd, SocketState& state) {
  for (const int timer : {state.receiveTimer, state.sendTimer}) {
    if (timer >= 0) {
      ::close(timer);
    }
  }
  ::close(fd);
}

// 0 with the descriptor behind a handle of ours in fd and a copy of its time-outs, or the
// error a call on it reports.
int FindDescriptor(SOCKET s, int& fd, SocketState* copy = nullptr) {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  if (layer.starts == 0) {
    return WSANOTINITIALISED;
  }
  if (s > static_cast<SOCKET>(INT_MAX)) {
    return WSAENOTSOCK;
  }
  const OpenSocket* const found = FindOpen(layer, static_cast<int>(s));
  if (found == nullptr) {
    return WSAENOTSOCK;
  }
  fd = found->fd;
  if (copy != nullptr) {
    *copy = found->state;
  }
  return 0;
}

// The socket's timer for one direction, made when first needed; -1 when none can be had.
int TimerOf(int fd, bool receiving) {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  OpenSocket* const found = FindOpen(layer, fd);
  if (found == nullptr) {
    return -1;
  }
  int& timer = receiving ? found->state.receiveTimer : found->state.sendTimer;
  if (timer < 0) {
    timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  }
  return timer;
}

void RecordArrival(int fd, std::optional<LONGLONG> arrival) {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  if (OpenSocket* const found = FindOpen(layer, fd); found != nullptr) {
    found->state.arrival = arrival;
  }
}

// Binds an echo datagram socket to the program's identifier before anything is sent on it or
// can arrive for it, once: 0, or the socket layer's error code. Raw sockets need nothing.
int BindOnce(int fd, std::uint16_t identifier) {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  OpenSocket* const found = FindOpen(layer, fd);
  if (found == nullptr) {
    return WSAENOTSOCK;
  }
  SocketState& state = found->state;
  if (!state.echoDatagram || state.boundIdentifier) {
    return 0;
  }
  const std::optional<std::uint16_t> bound = posix::BindEchoIdentifier(fd, identifier);
  if (!bound) {
    return posix::WsaErrorFromErrno(errno);
  }
  state.boundIdentifier = bound;
  state.ourIdentifier = identifier;
  return 0;
}

// The identifier of an echo message about to be sent (bytes 4 and 5, in network order), for
// a send that comes before the filter named it; the kernel refuses a message that short.
std::uint16_t IdentifierInMessage(const char* buf, int len) {
  constexpr int IdentifierEnd = 6;
  if (len < IdentifierEnd) {
    return 0;
  }
  const std::span<const char> bytes(buf, static_cast<std::size_t>(len));
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[4]) << 8U) |
                                    static_cast<unsigned char>(bytes[5]));
}

// Waits until fd is ready to receive (or send) or the deadline (on the monotonic clock) has
// passed. 0 when it is time to try the transfer again, or the socket layer's error code.
int AwaitReady(int fd, bool receiving, std::optional<LONGLONG> deadline) {
  const short events = receiving ? POLLIN : POLLOUT;
  std::array<pollfd, 2> waits{{{fd, events, 0}, {-1, POLLIN, 0}}};
  nfds_t count = 1;
  if (deadline) {
    if (MonotonicNow() >= *deadline) {
      return WSAETIMEDOUT;
    }
    const int timer = TimerOf(fd, receiving);
    if (timer < 0) {
      return posix::WsaErrorFromErrno(errno);
    }
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(*deadline / NanosecondsPerSecond);
    at.it_value.tv_nsec = static_cast<long>(*deadline % NanosecondsPerSecond);
    if (::timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
      return posix::WsaErrorFromErrno(errno);
    }
    waits[1].fd = timer;
    count = 2;
  }
  // A handled signal ends the wait early; the caller then tries again against the same
  // deadline. A stop and continue restarts it without a word, and the timer's absolute
  // deadline ends it at once if the stop outlasted it.
  if (::ppoll(waits.data(), count, nullptr, nullptr) < 0 && errno != EINTR) {
    return posix::WsaErrorFromErrno(errno);
  }
  return 0;
}

// Repeats a transfer that never blocks until it goes through, waiting for the socket to be
// ready between tries: the result of the try that went through, or SOCKET_ERROR with the
// code set when one failed or the deadline passed.
template <typename Attempt>
ssize_t UntilDone(int fd, bool receiving, std::optional<LONGLONG> deadline, Attempt attempt) {
  for (;;) {
    const ssize_t done = attempt();
    if (done >= 0) {
      return done;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return Fail(posix::WsaErrorFromErrno(errno));
    }
    if (const int code = AwaitReady(fd, receiving, deadline); code != 0) {
      return Fail(code);
    }
  }
}

std::optional<LONGLONG> Deadline(DWORD timeoutMs) {
  if (timeoutMs == 0) {
    return std::nullopt;
  }
  return MonotonicNow() + static_cast<LONGLONG>(timeoutMs) * NanosecondsPerMillisecond;
}

// How far the offset between the wall clock and the counter may move during a receive before
// the arrival stamp is not trusted. Adjustments of the clock's rate (NTP's slewing) move both
// clocks alike; only a step of the wall clock moves the offset, by the whole step. Beyond
// that, the two readings that make each measure of the offset lie a little apart, by
// microseconds, or more when the thread is preempted between them. A millisecond admits
// that, and a step smaller than it moves a reported time by less than a millisecond.
constexpr LONGLONG OffsetMovedBoundNs = NanosecondsPerMillisecond;

// The wall clock's reading less the counter's, as near the same moment as two calls come.
struct ClockOffset {
  LONGLONG wallLessCounterNs = 0;
  LONGLONG counterNs = 0;  // when it was read
};

ClockOffset ReadClockOffset() {
  timespec wall{};
  timespec monotonic{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
  return ClockOffset{Nanoseconds(wall) - Nanoseconds(monotonic), Nanoseconds(monotonic)};
}

// The kernel stamps an arriving datagram on the wall clock; the counter is the monotonic
// clock. The stamp is moved onto the counter with the offset between the two read after the
// receive; the offset read before it tells whether the wall clock was stepped meanwhile,
// which would move the answer in time by the step. Then, and when the stamp comes out later
// than now, it is not used, and the caller reads the counter itself.
std::optional<LONGLONG> ArrivalOnCounter(const timespec& stamp, const ClockOffset& before) {
  const ClockOffset after = ReadClockOffset();
  const LONGLONG moved = after.wallLessCounterNs - before.wallLessCounterNs;
  if (moved > OffsetMovedBoundNs || moved < -OffsetMovedBoundNs) {
    return std::nullopt;
  }
  const LONGLONG arrival = Nanoseconds(stamp) - after.wallLessCounterNs;
  if (arrival > after.counterNs) {
    return std::nullopt;
  }
  return arrival;
}

std::optional<LONGLONG> ArrivalOf(msghdr& message, const ClockOffset& before) {
  if ((static_cast<unsigned>(message.msg_flags) & static_cast<unsigned>(MSG_CTRUNC)) != 0) {
    return std::nullopt;
  }
  // NOLINTBEGIN(*-reinterpret-cast,*-pro-bounds-pointer-arithmetic,*-cstyle-cast): walking
  // control messages goes through the C library's macros.
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS &&
        part->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
      return ArrivalOnCounter(stamp, before);
    }
  }
  // NOLINTEND(*-reinterpret-cast,*-pro-bounds-pointer-arithmetic,*-cstyle-cast)
  return std::nullopt;
}

// A privileged program must not open a socket on descriptor 0, 1 or 2: text written to a
// closed standard stream would then go into the socket. Anything missing there is opened on
// /dev/null first.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor is this one, since those below it are open.
      const int opened = ::open("/dev/null", O_RDWR);  // NOLINT(*-vararg)
      if (opened >= 0 && opened != fd) {
        ::close(opened);
      }
    }
  }
}

std::optional<int> SystemSocketType(int type) {
  switch (type) {
    case wsa::SockDgram:
      return SOCK_DGRAM;
    case wsa::SockRaw:
      return SOCK_RAW;
    default:
      return std::nullopt;
  }
}

std::optional<int> SystemProtocol(int protocol) {
  switch (protocol) {
    case 0:
      return 0;
    case wsa::IpprotoIcmp:
      return IPPROTO_ICMP;
    case wsa::IpprotoUdp:
      return IPPROTO_UDP;
    default:
      return std::nullopt;
  }
}

bool BadBuffer(const char* buf, int len) { return len < 0 || (buf == nullptr && len > 0); }

// The system's form of a Windows IPv4 address record, or the socket layer's error code.
int SystemTarget(const sockaddr* to, int tolen, ::sockaddr_in& target) {
  if (to == nullptr || tolen < AddressLength) {
    return WSAEFAULT;
  }
  platform::sockaddr_in windowsTarget{};
  std::memcpy(&windowsTarget, to, sizeof windowsTarget);
  if (windowsTarget.sin_family != wsa::AfInet) {
    return WSAEAFNOSUPPORT;
  }
  target = ::sockaddr_in{};
  target.sin_family = AF_INET;
  target.sin_port = windowsTarget.sin_port;
  target.sin_addr.s_addr = windowsTarget.sin_addr.s_addr;
  return 0;
}

}  // namespace

namespace posix {

bool SocketLayerStarted() {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  return layer.starts > 0;
}

}  // namespace posix

int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (data == nullptr) {
    return WSAEFAULT;
  }
  // 2.2 is all the program asks for and all the layer offers; a caller that can take a later
  // version is granted 2.2, one that needs an earlier one is refused.
  data->wHighVersion = OfferedVersion;
  if (VersionRank(versionRequested) < VersionRank(OfferedVersion)) {
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = OfferedVersion;
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  ++layer.starts;
  return 0;
}

int WSACleanup() {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  if (layer.starts == 0) {
    return Fail(WSANOTINITIALISED);
  }
  if (--layer.starts == 0) {
    // As on Windows, the last shutdown takes every socket still open with it.
    for (OpenSocket& row : layer.open) {
      if (row.fd >= 0) {
        CloseState(row.fd, row.state);
      }
      row = OpenSocket{};
    }
  }
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  if (layer.starts == 0) {
    Fail(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  if (af != wsa::AfInet) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  const std::optional<int> systemType = SystemSocketType(type);
  if (!systemType) {
    Fail(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  const std::optional<int> systemProtocol = SystemProtocol(protocol);
  if (!systemProtocol) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  OpenSocket* const row = FindOpen(layer, -1);
  if (row == nullptr) {
    Fail(WSAEMFILE);
    return INVALID_SOCKET;
  }
  KeepStandardDescriptorsOpen();
  if (*systemType == SOCK_RAW) {
    posix::RaiseRawSocketCapability();
  }
  // Under the lock, so that a concurrent WSACleanup cannot miss a socket being made.
  int fd = ::socket(AF_INET, *systemType | SOCK_CLOEXEC, *systemProtocol);
  // Where a raw ICMP socket is refused for want of privilege, an echo datagram socket may
  // still be granted (net.ipv4.ping_group_range); where that fails too, the raw socket's
  // refusal is the one reported.
  bool echoDatagram = false;
  if (fd < 0 && *systemType == SOCK_RAW && *systemProtocol == IPPROTO_ICMP &&
      (errno == EPERM || errno == EACCES)) {
    const int refused = errno;
    fd = posix::OpenIcmpDatagramSocket();
    echoDatagram = fd >= 0;
    errno = refused;
  }
  if (fd < 0) {
    Fail(posix::WsaErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  // Every datagram comes with the moment it arrived; a kernel that refuses leaves the
  // receiver to read the counter itself.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  *row = OpenSocket{fd, SocketState{}};
  row->state.echoDatagram = echoDatagram;
  return static_cast<SOCKET>(fd);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int fd = -1;
  if (const int code = FindDescriptor(s, fd); code != 0) {
    return Fail(code);
  }
  if (level != wsa::SolSocket) {
    return Fail(WSAEINVAL);
  }
  if (optname != wsa::SoRcvtimeo && optname != wsa::SoSndtimeo) {
    return Fail(WSAENOPROTOOPT);
  }
  // Windows takes the time-out as a DWORD of milliseconds; 0 means no time-out.
  DWORD milliseconds = 0;
  if (optval == nullptr || optlen < static_cast<int>(sizeof milliseconds)) {
    return Fail(WSAEFAULT);
  }
  std::memcpy(&milliseconds, optval, sizeof milliseconds);
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  OpenSocket* const found = FindOpen(layer, fd);
  if (found == nullptr) {
    return Fail(WSAENOTSOCK);
  }
  (optname == wsa::SoRcvtimeo ? found->state.receiveTimeoutMs : found->state.sendTimeoutMs) =
      milliseconds;
  return 0;
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  int fd = -1;
  SocketState state;
  if (const int code = FindDescriptor(s, fd, &state); code != 0) {
    return Fail(code);
  }
  if (BadBuffer(buf, len)) {
    return Fail(WSAEFAULT);
  }
  if (flags != 0) {
    return Fail(WSAEOPNOTSUPP);
  }
  ::sockaddr_in target{};
  if (const int code = SystemTarget(to, tolen, target); code != 0) {
    return Fail(code);
  }
  if (const int code = BindOnce(fd, IdentifierInMessage(buf, len)); code != 0) {
    return Fail(code);
  }
  const std::optional<LONGLONG> deadline = Deadline(state.sendTimeoutMs);
  // A peer that went away must not raise SIGPIPE in a program that expects an error code.
  return static_cast<int>(UntilDone(fd, false, deadline, [&] {
    return ::sendto(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const ::sockaddr*>(&target),  // NOLINT(*-reinterpret-cast)
                    sizeof target);
  }));
}

int PrepareSendTo(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen) {
  int fd = -1;
  ::sockaddr_in target{};
  const int saved = errno;
  if (FindDescriptor(s, fd) != 0 || BadBuffer(buf, len) || SystemTarget(to, tolen, target) != 0 ||
      BindOnce(fd, IdentifierInMessage(buf, len)) != 0) {
    errno = saved;
    return SOCKET_ERROR;
  }
  // The kernel builds the datagram and looks up the route, then stops short of sending it.
  const ssize_t walked =
      ::sendto(fd, buf, static_cast<size_t>(len), MsgProbe | MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const ::sockaddr*>(&target),  // NOLINT(*-reinterpret-cast)
               sizeof target);
  errno = saved;
  return walked < 0 ? SOCKET_ERROR : 0;
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  int fd = -1;
  SocketState state;
  if (const int code = FindDescriptor(s, fd, &state); code != 0) {
    return Fail(code);
  }
  if (BadBuffer(buf, len) ||
      (from != nullptr && (fromlen == nullptr || *fromlen < AddressLength))) {
    return Fail(WSAEFAULT);
  }
  if (flags != 0) {
    return Fail(WSAEOPNOTSUPP);
  }
  ::sockaddr_in source{};
  // An echo datagram socket hands over the ICMP message alone: it is received aside, then
  // delivered behind the IPv4 header that a raw socket would have put in front of it.
  static thread_local std::array<std::uint8_t, posix::MaxIcmpMessageLength> aside;
  iovec part =
      state.echoDatagram ? iovec{aside.data(), aside.size()} : iovec{buf, static_cast<size_t>(len)};
  alignas(cmsghdr) std::array<char, posix::DatagramControlLength> control{};
  msghdr message{};
  message.msg_name = &source;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const std::optional<LONGLONG> deadline = Deadline(state.receiveTimeoutMs);
  // Before the wait, so that a step of the wall clock at any moment of it shows.
  const ClockOffset offsetBefore = ReadClockOffset();
  // What is queued already is taken at once, even when the deadline has passed: a wait that a
  // stop of the process outlasted ends with the answer if it came meanwhile.
  const ssize_t received = UntilDone(fd, true, deadline, [&] {
    message.msg_namelen = sizeof source;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    return ::recvmsg(fd, &message, MSG_DONTWAIT);
  });
  if (received < 0) {
    return SOCKET_ERROR;
  }
  RecordArrival(fd, ArrivalOf(message, offsetBefore));
  auto length = static_cast<std::size_t>(received);
  bool cut = (static_cast<unsigned>(message.msg_flags) & static_cast<unsigned>(MSG_TRUNC)) != 0;
  if (state.echoDatagram) {
    const std::optional<std::size_t> whole = posix::DeliverAsRaw(
        message, source.sin_addr.s_addr, std::span<std::uint8_t>(aside.data(), length),
        state.boundIdentifier.value_or(state.ourIdentifier), state.ourIdentifier,
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf),  // NOLINT(*-reinterpret-cast)
                                static_cast<std::size_t>(len)));
    if (!whole) {
      return Fail(WSASYSCALLFAILURE);
    }
    length = *whole;
    cut = cut || length > static_cast<std::size_t>(len);
  }
  if (from != nullptr && message.msg_namelen >= sizeof source && source.sin_family == AF_INET) {
    platform::sockaddr_in sender{};
    sender.sin_family = static_cast<std::int16_t>(wsa::AfInet);
    sender.sin_port = source.sin_port;
    sender.sin_addr.s_addr = source.sin_addr.s_addr;
    std::memcpy(from, &sender, sizeof sender);
    *fromlen = AddressLength;
  }
  // Windows reports a datagram cut short as an error, with the part that fitted delivered.
  if (cut) {
    return Fail(WSAEMSGSIZE);
  }
  return static_cast<int>(length);
}

BOOL GetArrivalCounter(SOCKET s, LONGLONG* counter) {
  int fd = -1;
  SocketState state;
  if (counter == nullptr || FindDescriptor(s, fd, &state) != 0 || !state.arrival) {
    return 0;
  }
  *counter = *state.arrival;
  return 1;
}

int AttachEchoFilter(SOCKET s, WORD identifier, DWORD threadId) {
  int fd = -1;
  SocketState state;
  if (const int code = FindDescriptor(s, fd, &state); code != 0) {
    return Fail(code);
  }
  if (state.echoDatagram) {
    // The kernel matches the identifier once the socket is bound to it; nothing arrives for
    // the socket before that, so nothing unfiltered is queued.
    if (const int code = BindOnce(fd, identifier); code != 0) {
      return Fail(code);
    }
    if (const int error = posix::AttachDatagramFilter(fd, threadId); error != 0) {
      return Fail(posix::WsaErrorFromErrno(error));
    }
    return 0;
  }
  // A raw ICMP socket sees each datagram from its IPv4 header on: find the ICMP message
  // behind the header's own length, keep the datagram whole when its identifier and thread
  // fields both match, and drop it otherwise. A datagram too short to hold them is dropped too.
  std::array<sock_filter, 7> program = {{
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                 // X = IHL * 4
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                  // A = identifier, network order
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 3),  //
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 8),                  // A = thread field, network order
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, threadId, 0, 1),    //
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFU),                 // keep all of it
      BPF_STMT(BPF_RET | BPF_K, 0),                           // drop it
  }};
  if (const int error = posix::AttachFilter(fd, program); error != 0) {
    return Fail(posix::WsaErrorFromErrno(error));
  }
  // What arrived between opening the socket and now was queued unfiltered: let it go.
  std::array<char, 1> discard{};
  while (::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
  return 0;
}

int closesocket(SOCKET s) {
  SocketLayer& layer = Layer();
  const LayerLock lock(layer);
  if (layer.starts == 0) {
    return Fail(WSANOTINITIALISED);
  }
  if (s > static_cast<SOCKET>(INT_MAX)) {
    return Fail(WSAENOTSOCK);
  }
  OpenSocket* const found = FindOpen(layer, static_cast<int>(s));
  if (found == nullptr) {
    return Fail(WSAENOTSOCK);
  }
  // Linux releases a descriptor even when close is interrupted, so no close here fails.
  CloseState(found->fd, found->state);
  *found = OpenSocket{};
  return 0;
}

}  // namespace platform
