#include "tests/unit/posix_test_support.h"

#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace posix_support {

namespace {

// The handler can reach nothing but globals.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<int> usr1Count{0};
struct sigaction previousUsr1 = {};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

void CountUsr1(int /*signal*/) { usr1Count.fetch_add(1); }

}  // namespace

// Returns the port in host order, or -1 on failure.
int BindToLoopback(std::uintptr_t handle) {
  const int fd = static_cast<int>(handle);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(*-reinterpret-cast): the socket calls take any address as sockaddr.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  socklen_t length = sizeof address;
  // NOLINTNEXTLINE(*-reinterpret-cast): as above.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

std::uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

std::uint32_t NetworkOrder32(std::uint32_t value) { return htonl(value); }

std::uint16_t NetworkOrder16(std::uint16_t value) { return htons(value); }

std::string DescribeSocket(std::uintptr_t handle) {
  const int fd = static_cast<int>(handle);
  int type = 0;
  int protocol = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    return "unreadable";
  }
  length = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) {
    return "unreadable";
  }
  std::string text;
  switch (type) {
    case SOCK_DGRAM:
      text = "dgram ";
      break;
    case SOCK_RAW:
      text = "raw ";
      break;
    case SOCK_STREAM:
      text = "stream ";
      break;
    default:
      text = "other ";
  }
  text += std::to_string(protocol);
  const int descriptorFlags = ::fcntl(fd, F_GETFD);
  if (descriptorFlags != -1 && (descriptorFlags & FD_CLOEXEC) != 0) {
    text += " cloexec";
  }
  return text;
}

bool DescriptorClosed(std::uintptr_t handle) {
  // Only EBADF counts as closed. A number that has since been reused for another file reads as
  // open.
  return ::fcntl(static_cast<int>(handle), F_GETFD) == -1 && errno == EBADF;
}

int OpenDescriptorCount() {
  std::error_code failed;
  int count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", failed), end;
       !failed && entry != end; entry.increment(failed)) {
    ++count;
  }
  return failed ? -1 : count;
}

int SetAside(int fd) {
  // Takes the lowest free number from 10 up, so the copy does not land on a standard descriptor.
  // If this fails, fd stays open and the caller gets -1.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy >= 0) {
    ::close(fd);
  }
  return copy;
}

void PutBack(int copy, int fd) {
  ::dup2(copy, fd);
  ::close(copy);
}

std::string WhatIsOpenAt(int fd) {
  std::array<char, 256> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the string is built from the returned length. Nothing open at
  // fd gives an empty string.
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : "";
}

std::uint32_t ThreadIdOfAForkedChild() {
  // Asked before the fork, so that an id remembered from this call and wrongly kept by the child
  // would show up as equal to the parent's. Failures return this same value, so they cannot pass
  // for a new id.
  const std::uint32_t mine = platform::GetCurrentThreadId();
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) {
    return mine;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const std::uint32_t theirs = platform::GetCurrentThreadId();
    const bool written = ::write(ends[1], &theirs, sizeof theirs) == sizeof theirs;
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::uint32_t theirs = mine;
  if (child < 0 || ::read(ends[0], &theirs, sizeof theirs) != sizeof theirs) {
    theirs = mine;
  }
  ::close(ends[0]);
  if (child > 0) {
    ::waitpid(child, nullptr, 0);
  }
  return theirs;
}

AddrInfoStatuses AddrInfoStatus() {
  AddrInfoStatuses statuses{};
  statuses.noName = EAI_NONAME;
  statuses.tryAgain = EAI_AGAIN;
  statuses.fail = EAI_FAIL;
#ifdef EAI_NODATA
  // Not every C library defines this one and the next; where one is missing, its field keeps the
  // zero from the initializer.
  statuses.noData = EAI_NODATA;
#endif
#ifdef EAI_ADDRFAMILY
  statuses.addressFamily = EAI_ADDRFAMILY;
#endif
  statuses.memory = EAI_MEMORY;
  statuses.system = EAI_SYSTEM;
  statuses.badFlags = EAI_BADFLAGS;
  return statuses;
}

bool InstallCountingUsr1Handler() {
  usr1Count = 0;
  struct sigaction action = {};
  action.sa_handler = CountUsr1;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the signal must interrupt the sleep
  return ::sigaction(SIGUSR1, &action, &previousUsr1) == 0;
}

void RestoreUsr1Handler() { ::sigaction(SIGUSR1, &previousUsr1, nullptr); }

int Usr1Count() { return usr1Count.load(); }

bool SendUsr1(std::thread::native_handle_type thread) {
  // Directed at one thread, so it is that thread's wait that gets interrupted. The thread must not
  // have ended and been joined.
  return ::pthread_kill(thread, SIGUSR1) == 0;
}

std::thread::native_handle_type CurrentThread() { return ::pthread_self(); }

bool SystemStampsArrivals() {
  // Asks on a throwaway socket whether the option is accepted; a socket that cannot be opened
  // counts as no stamps.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int on = 1;
  const bool stamps = ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  ::close(fd);
  return stamps;
}

std::int64_t ThreadCpuNanoseconds() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  // Time asleep is not counted, so the difference of two readings on the same thread tells a
  // sleeping wait from a spinning one.
  return static_cast<std::int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

int KernelThreadId() { return static_cast<int>(::gettid()); }

bool ThreadAsleep(int kernelThreadId) {
  std::ifstream stat("/proc/self/task/" + std::to_string(kernelThreadId) + "/stat");
  std::string line;
  std::getline(stat, line);
  // pid (command) state ...: the command may hold spaces and parentheses of its own.
  const std::size_t end = line.rfind(')');
  // Searching from the end copes with a name such as "a) b": in "41 (a) b) S 1" the last
  // parenthesis is followed by the state. S is an interruptible sleep; a thread that is gone gives
  // an empty line and false.
  return end != std::string::npos && line.compare(end, 4, ") S ") == 0;
}

std::uint32_t Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return htonl((static_cast<std::uint32_t>(a) << 24U) | (static_cast<std::uint32_t>(b) << 16U) |
               (static_cast<std::uint32_t>(c) << 8U) | d);
}

// Sends without blocking until the kernel refuses, and returns how many datagrams it took. This
// works only towards an address where they stay queued; if 1000 are taken without a refusal, the
// result is -1.
int FillSendBuffer(std::uintptr_t handle, std::uint32_t address, int port) {
  const int fd = static_cast<int>(handle);
  // The kernel raises it to its least.
  const int least = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least) != 0) {
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = address;
  const std::array<char, 1000> datagram{};
  for (int taken = 0; taken < 1000; ++taken) {
    // NOLINTNEXTLINE(*-reinterpret-cast): the socket calls take any address as sockaddr.
    if (::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      // A refusal of the very first datagram is a failure too, since nothing was queued that could
      // later make room.
      return errno == EAGAIN && taken > 0 ? taken : -1;
    }
  }
  return -1;
}

bool AnswerForNeighbour(const char* device, std::uint32_t address) {
  arpreq entry{};
  sockaddr_in protocolAddress{};
  protocolAddress.sin_family = AF_INET;
  protocolAddress.sin_addr.s_addr = address;
  std::memcpy(&entry.arp_pa, &protocolAddress, sizeof protocolAddress);
  entry.arp_ha.sa_family = ARPHRD_ETHER;
  const std::array<char, 6> linkAddress = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x01};  // local
  std::memcpy(entry.arp_ha.sa_data, linkAddress.data(), linkAddress.size());
  // Marks the entry complete, so the kernel stops waiting for an ARP reply and sends what it
  // queued for this address, which frees the sender's buffer.
  entry.arp_flags = ATF_COM;
  std::strncpy(entry.arp_dev, device, sizeof entry.arp_dev - 1);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // The socket only carries the request; changing the table needs CAP_NET_ADMIN in the network
  // namespace.
  const bool answered = ::ioctl(fd, SIOCSARP, &entry) == 0;  // NOLINT(*-vararg)
  ::close(fd);
  return answered;
}

bool IncludeIpHeader(std::uintptr_t handle) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(handle), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) == 0;
}

bool SetPingGroups(std::uint32_t first, std::uint32_t last) {
  std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
  range << first << ' ' << last << '\n';
  // The text is buffered until here, so a refusal by the kernel shows in fail() only after the
  // close.
  range.close();
  return !range.fail();
}

bool EnterNewNetworkNamespace() {
  // Moves only the calling thread, and needs CAP_SYS_ADMIN. Sockets opened earlier stay in the old
  // namespace, so the one for the requests is opened afterwards.
  if (::unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", sizeof loopback.ifr_name - 1);
  // NOLINTBEGIN(*-vararg,*-union-access): the interface requests are a union behind ioctl.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
  // A new namespace starts with its loopback down. The flags just read are kept and IFF_UP is
  // added, as the next request replaces the whole set.
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
  // NOLINTEND(*-vararg,*-union-access)
  ::close(fd);
  return up;
}

std::uint32_t EffectiveGroup() { return ::getegid(); }

int BoundPort(std::uintptr_t handle) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // NOLINTNEXTLINE(*-reinterpret-cast): as above.
  if (::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// Runs body in a forked child and returns its string. Only the calling thread exists there, and a
// gtest failure recorded in the child is lost, so body must put its findings in the string.
std::string InChild(const std::function<std::string()>& body) {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const std::string report = body();
    const ssize_t written = ::write(ends[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  std::string report;
  std::array<char, 256> chunk{};
  // Reads to end of file before waiting for the child: a report larger than the pipe holds would
  // otherwise block the child in write while the parent waits for its exit. The end comes only
  // because the parent has closed its own write end.
  for (ssize_t n = 0; (n = ::read(ends[0], chunk.data(), chunk.size())) > 0;) {
    report.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  // A crash or a short write in the child marks the result as failed, even if part of the report
  // arrived.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "the child failed: " + report;
  }
  return report;
}

}  // namespace posix_support
