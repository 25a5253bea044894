#include "tests/fuzz/scripted_kernel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

// The wrapped calls' names are the linker's: __wrap_NAME is called in place of NAME, and
// __real_NAME is NAME itself.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_bind(int fd, const sockaddr* address, socklen_t length);
int __real_getsockname(int fd, sockaddr* address, socklen_t* length);
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
ssize_t __real___recv_chk(int fd, void* buffer, size_t length, size_t room, int flags);
int __real_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
int __real___ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask,
                       size_t room);
int __real_timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old);
int __real_clock_gettime(clockid_t clock, timespec* time);
int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** result);
void __real_freeaddrinfo(addrinfo* list);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

namespace scripted_kernel {
namespace {

constexpr std::int64_t NsPerSecond = 1'000'000'000;
constexpr std::int64_t StartNs = 2000 * NsPerSecond;
// Stamps lie within this much of the wall clock, as any the kernel makes do.
constexpr std::int64_t LongestAgeNs = std::int64_t{1} << 40;

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the script is what the
// wrapped calls read, and they can reach nothing else.
Script theScript;
Record theRecord;
std::int64_t monotonicNs = StartNs;
std::size_t controlRoom = 0;
// The wait that the receive which would block has set up, until the layer waits.
std::optional<Wait> pendingWait;
thread_local bool armed = false;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

int ErrnoOf(Failure failure) {
  constexpr std::array<int, FailureCount> Values = {ECONNREFUSED, ENETDOWN, ENOMEM,
                                                    EHOSTUNREACH, EBADF,    EIO};
  return Values.at(static_cast<std::size_t>(failure));
}

struct Label {
  int level;
  int type;
};

Label LabelOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::Ttl:
      return {IPPROTO_IP, IP_TTL};
    case ControlKind::TypeOfService:
      return {IPPROTO_IP, IP_TOS};
    case ControlKind::PacketInfo:
      return {IPPROTO_IP, IP_PKTINFO};
    case ControlKind::Options:
      return {IPPROTO_IP, IP_OPTIONS};
    case ControlKind::ReceivedOptions:
      return {IPPROTO_IP, IP_RECVOPTS};
    case ControlKind::Timestamp:
      return {SOL_SOCKET, SCM_TIMESTAMPNS};
    case ControlKind::OtherSocket:
      return {SOL_SOCKET, SCM_RIGHTS};
    case ControlKind::OtherLevel:
      return {IPPROTO_IPV6, IP_TTL};
  }
  return {IPPROTO_IPV6, 0};
}

std::int64_t LittleEndian64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) {
    value = (value << 8U) | bytes[i];
  }
  return static_cast<std::int64_t>(value);
}

// Writes the control messages as the kernel's put_cmsg does: each after the last, aligned; one
// that does not fit is cut to the room left (its length field saying so) and MSG_CTRUNC set;
// with less room left than a header, nothing more is written.
void WriteControl(msghdr& message, const std::vector<ControlMessage>& parts, std::int64_t wallNs) {
  // NOLINTBEGIN(*-pro-bounds-pointer-arithmetic,*-reinterpret-cast)
  auto* const start = static_cast<std::uint8_t*>(message.msg_control);
  std::size_t room = message.msg_control == nullptr ? 0 : message.msg_controllen;
  std::size_t used = 0;
  for (const ControlMessage& part : parts) {
    if (room < sizeof(cmsghdr)) {
      message.msg_flags |= MSG_CTRUNC;
      break;
    }
    std::vector<std::uint8_t> data = part.data;
    if (part.kind == ControlKind::Timestamp && data.size() >= sizeof(timespec)) {
      const std::int64_t age = std::clamp(LittleEndian64(data), -LongestAgeNs, LongestAgeNs);
      const std::int64_t stampNs = wallNs - age;
      const timespec stamp{static_cast<time_t>(stampNs / NsPerSecond),
                           static_cast<long>(stampNs % NsPerSecond)};
      std::memcpy(data.data(), &stamp, sizeof stamp);
    }
    std::size_t length = CMSG_LEN(data.size());
    if (length > room) {
      message.msg_flags |= MSG_CTRUNC;
      length = room;
    }
    const Label label = LabelOf(part.kind);
    cmsghdr header{};
    header.cmsg_len = part.lengthBelowHeader ? sizeof(cmsghdr) / 2 : length;
    header.cmsg_level = label.level;
    header.cmsg_type = label.type;
    std::uint8_t* at = start + used;
    std::memcpy(at, &header, sizeof header);
    if (length > CMSG_LEN(0)) {
      std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(at)), data.data(), length - CMSG_LEN(0));
    }
    const std::size_t taken = std::min(CMSG_SPACE(data.size()), room);
    used += taken;
    room -= taken;
  }
  // NOLINTEND(*-pro-bounds-pointer-arithmetic,*-reinterpret-cast)
  message.msg_controllen = used;
}

ssize_t Deliver(const Receive& receive, msghdr& message) {
  message.msg_flags = 0;
  std::size_t copied = 0;
  if (message.msg_iovlen > 0) {
    const iovec& part = message.msg_iov[0];
    copied = std::min(receive.bytes.size(), part.iov_len);
    if (copied > 0) {
      std::memcpy(part.iov_base, receive.bytes.data(), copied);
    }
    if (copied < receive.bytes.size()) {
      message.msg_flags |= MSG_TRUNC;
    }
  }
  if (message.msg_name != nullptr) {
    sockaddr_in sender{};
    sender.sin_family = receive.foreignFamily ? AF_UNSPEC : AF_INET;
    sender.sin_port = receive.senderPort;
    sender.sin_addr.s_addr = receive.sender;
    const socklen_t written = receive.shortName ? sizeof sender / 2 : sizeof sender;
    std::memcpy(message.msg_name, &sender, std::min(written, message.msg_namelen));
    message.msg_namelen = written;
  }
  controlRoom = message.msg_controllen;
  WriteControl(message, receive.control, monotonicNs + theScript.wallOffsetNs);
  theRecord.controlCut = (static_cast<unsigned>(message.msg_flags) & MSG_CTRUNC) != 0;
  return static_cast<ssize_t>(copied);
}

ssize_t ReceiveMessage(msghdr* message) {
  if (++theRecord.receiveCalls == 1) {
    // Someone sets the wall clock while the layer waits for the datagram.
    theScript.wallOffsetNs += theScript.wallStepNs;
  }
  if (theScript.receives.empty()) {
    errno = ENETDOWN;
    return -1;
  }
  const Receive receive = theScript.receives.front();
  theScript.receives.pop_front();
  monotonicNs += receive.elapsedNs;
  switch (receive.kind) {
    case Receive::Kind::Datagram:
      return Deliver(receive, *message);
    case Receive::Kind::WouldBlock:
      errno = EAGAIN;
      pendingWait = receive.wait;
      return -1;
    case Receive::Kind::Interrupted:
      errno = EINTR;
      return -1;
    case Receive::Kind::Failed:
      errno = ErrnoOf(receive.failure);
      return -1;
  }
  return -1;
}

// The wait after a receive that would block, as that receive's script says.
int WaitOnSocket() {
  ++theRecord.waits;
  const Wait wait = pendingWait.value_or(Wait::Ready);
  pendingWait.reset();
  switch (wait) {
    case Wait::Interrupted:
      errno = EINTR;
      return -1;
    case Wait::Fails:
      errno = ENOMEM;
      return -1;
    case Wait::Ready:
    case Wait::TimerFails:
      return 1;
  }
  return 1;
}

bool TimerFails() { return pendingWait == Wait::TimerFails; }

addrinfo* Answer(const Lookup& lookup) {
  addrinfo* first = nullptr;
  addrinfo** next = &first;
  for (const Entry& entry : lookup.entries) {
    // One block per entry, its address inside it, as the C library allocates them.
    void* block = std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6));
    if (block == nullptr) {
      break;
    }
    auto* item = static_cast<addrinfo*>(block);
    // NOLINTNEXTLINE(*-pro-bounds-pointer-arithmetic): the address follows the entry.
    auto* address = reinterpret_cast<sockaddr*>(item + 1);  // NOLINT(*-reinterpret-cast)
    item->ai_family = entry.inet ? AF_INET : AF_INET6;
    item->ai_socktype = SOCK_DGRAM;
    item->ai_addr = address;
    if (entry.inet) {
      sockaddr_in inet{};
      inet.sin_family = AF_INET;
      inet.sin_addr.s_addr = entry.address;
      std::memcpy(address, &inet, sizeof inet);
      item->ai_addrlen = entry.shortAddress ? sizeof inet / 2 : sizeof inet;
    } else {
      sockaddr_in6 inet6{};
      inet6.sin6_family = AF_INET6;
      std::memcpy(&inet6.sin6_addr, &entry.address, sizeof entry.address);
      std::memcpy(address, &inet6, sizeof inet6);
      item->ai_addrlen = sizeof inet6;
    }
    if (first == nullptr && lookup.canonicalName) {
      item->ai_canonname = ::strdup(lookup.canonical.c_str());
    }
    *next = item;
    next = &item->ai_next;
  }
  return first;
}

int LookupStatusValue(LookupStatus status) {
  switch (status) {
    case LookupStatus::Found:
      return 0;
    case LookupStatus::NoName:
      return EAI_NONAME;
    case LookupStatus::TryAgain:
      return EAI_AGAIN;
    case LookupStatus::Fail:
      return EAI_FAIL;
    case LookupStatus::NoData:
      return EAI_NODATA;
    case LookupStatus::AddressFamily:
      return EAI_ADDRFAMILY;
    case LookupStatus::Memory:
      return EAI_MEMORY;
    case LookupStatus::System:
      return EAI_SYSTEM;
    case LookupStatus::Service:
      return EAI_SERVICE;
  }
  return EAI_FAIL;
}

}  // namespace

Script& script() { return theScript; }

Record& record() { return theRecord; }

void Reset() {
  theScript = Script{};
  theRecord = Record{};
  monotonicNs = StartNs;
  pendingWait.reset();
  armed = true;
}

void Disarm() { armed = false; }

std::int64_t MonotonicNs() { return monotonicNs; }

std::size_t ControlHeaderLength() { return CMSG_LEN(0); }

std::size_t ControlSpace(std::size_t dataLength) { return CMSG_SPACE(dataLength); }

std::size_t ControlRoom() { return controlRoom; }

}  // namespace scripted_kernel

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" {

using scripted_kernel::armed;
using scripted_kernel::theRecord;
using scripted_kernel::theScript;

// A raw socket or an echo datagram socket becomes a UDP socket that nothing binds or sends
// on: the options the layer sets on it are real, and nothing reaches any network.
int __wrap_socket(int domain, int type, int protocol) {
  if (!armed || domain != AF_INET) {
    return __real_socket(domain, type, protocol);
  }
  if ((static_cast<unsigned>(type) & 0xFU) == SOCK_RAW && theScript.rawRefused) {
    errno = EPERM;
    return -1;
  }
  return __real_socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

int __wrap_bind(int fd, const sockaddr* address, socklen_t length) {
  if (!armed) {
    return __real_bind(fd, address, length);
  }
  sockaddr_in asked{};
  std::memcpy(&asked, address, std::min<std::size_t>(length, sizeof asked));
  if (asked.sin_port != 0 && theScript.identifierTaken) {
    errno = EADDRINUSE;
    return -1;
  }
  return 0;
}

int __wrap_getsockname(int fd, sockaddr* address, socklen_t* length) {
  if (!armed) {
    return __real_getsockname(fd, address, length);
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(theScript.identifierTaken ? theScript.pickedIdentifier : 4);
  std::memcpy(address, &bound, std::min<std::size_t>(*length, sizeof bound));
  *length = sizeof bound;
  return 0;
}

ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags) {
  if (!armed) {
    return __real_recvmsg(fd, message, flags);
  }
  return scripted_kernel::ReceiveMessage(message);
}

// What the layer reads and drops before its filter is in place.
ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
  if (!armed) {
    return __real_recv(fd, buffer, length, flags);
  }
  if (theScript.queuedBeforeFilter == 0) {
    errno = EAGAIN;
    return -1;
  }
  --theScript.queuedBeforeFilter;
  ++theRecord.discarded;
  std::memset(buffer, 0x45, std::min<size_t>(length, 1));
  return 52;
}

ssize_t __wrap___recv_chk(int fd, void* buffer, size_t length, size_t room, int flags) {
  if (!armed) {
    return __real___recv_chk(fd, buffer, length, room, flags);
  }
  return __wrap_recv(fd, buffer, std::min(length, room), flags);
}

int __wrap_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  if (!armed) {
    return __real_ppoll(fds, count, timeout, mask);
  }
  return scripted_kernel::WaitOnSocket();
}

int __wrap___ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask,
                       size_t room) {
  if (!armed) {
    return __real___ppoll_chk(fds, count, timeout, mask, room);
  }
  return scripted_kernel::WaitOnSocket();
}

int __wrap_timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  if (armed && scripted_kernel::TimerFails()) {
    scripted_kernel::pendingWait.reset();
    errno = EINVAL;
    return -1;
  }
  return __real_timerfd_settime(fd, flags, value, old);
}

int __wrap_clock_gettime(clockid_t clock, timespec* time) {
  if (!armed || (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME)) {
    return __real_clock_gettime(clock, time);
  }
  const std::int64_t ns =
      scripted_kernel::monotonicNs + (clock == CLOCK_REALTIME ? theScript.wallOffsetNs : 0);
  time->tv_sec = static_cast<time_t>(ns / scripted_kernel::NsPerSecond);
  time->tv_nsec = static_cast<long>(ns % scripted_kernel::NsPerSecond);
  return 0;
}

int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** result) {
  if (!armed) {
    return __real_getaddrinfo(node, service, hints, result);
  }
  const scripted_kernel::Lookup& lookup = theScript.lookup;
  if (theRecord.lookups++ < lookup.interruptions) {
    errno = EINTR;
    return EAI_SYSTEM;
  }
  const int status = scripted_kernel::LookupStatusValue(lookup.status);
  if (status != 0) {
    errno = status == EAI_SYSTEM ? scripted_kernel::ErrnoOf(lookup.failure) : 0;
    return status;
  }
  *result = scripted_kernel::Answer(lookup);
  ++theRecord.listsOut;
  return 0;
}

void __wrap_freeaddrinfo(addrinfo* list) {
  if (!armed) {
    __real_freeaddrinfo(list);
    return;
  }
  --theRecord.listsOut;
  while (list != nullptr) {
    addrinfo* const next = list->ai_next;
    std::free(list->ai_canonname);  // NOLINT(*-no-malloc,*-owning-memory)
    std::free(list);                // NOLINT(*-no-malloc,*-owning-memory)
    list = next;
  }
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
