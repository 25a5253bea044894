#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>

#include "platform/posix/error_map.h"
#include "platform/posix/privileges.h"
#include "platform/posix/socket_layer.h"

namespace platform {

namespace {

constexpr WORD kLowestVersion = 0x0101;
constexpr WORD kHighestVersion = 0x0202;

// The flag bits that Windows gives sendto and recvfrom.
constexpr int kMsgOob = 0x1;
constexpr int kMsgPeek = 0x2;
constexpr int kMsgDontroute = 0x4;

constexpr int kAddressLength = static_cast<int>(sizeof(platform::sockaddr_in));

struct SocketLayer {
  std::mutex mutex;
  int starts = 0;                // successful WSAStartup calls not yet balanced
  std::unordered_set<int> open;  // descriptors handed out and not yet closed
};

SocketLayer& Layer() {
  static SocketLayer layer;
  return layer;
}

int Fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

// A version word has the major number in its low byte; this orders versions as numbers.
int VersionRank(WORD version) {
  return static_cast<int>(((version & 0xffU) << 8U) | (version >> 8U));
}

// 0 with the descriptor behind a handle of ours in fd, or the error a call on it reports.
int FindDescriptor(SOCKET s, int& fd) {
  SocketLayer& layer = Layer();
  const std::lock_guard lock(layer.mutex);
  if (layer.starts == 0) {
    return wsa::kWSANOTINITIALISED;
  }
  if (s > static_cast<SOCKET>(INT_MAX) || !layer.open.contains(static_cast<int>(s))) {
    return wsa::kWSAENOTSOCK;
  }
  fd = static_cast<int>(s);
  return 0;
}

std::optional<int> SystemSocketType(int type) {
  switch (type) {
    case wsa::kSockStream:
      return SOCK_STREAM;
    case wsa::kSockDgram:
      return SOCK_DGRAM;
    case wsa::kSockRaw:
      return SOCK_RAW;
    default:
      return std::nullopt;
  }
}

std::optional<int> SystemProtocol(int protocol) {
  switch (protocol) {
    case 0:
      return 0;
    case wsa::kIpprotoIcmp:
      return IPPROTO_ICMP;
    case wsa::kIpprotoUdp:
      return IPPROTO_UDP;
    default:
      return std::nullopt;
  }
}

// The system's spelling of Windows message flags, or nothing when a bit is not one we know.
std::optional<int> SystemMessageFlags(int flags) {
  if ((flags & ~(kMsgOob | kMsgPeek | kMsgDontroute)) != 0) {
    return std::nullopt;
  }
  int system = 0;
  system |= (flags & kMsgOob) != 0 ? MSG_OOB : 0;
  system |= (flags & kMsgPeek) != 0 ? MSG_PEEK : 0;
  system |= (flags & kMsgDontroute) != 0 ? MSG_DONTROUTE : 0;
  return system;
}

bool BadBuffer(const char* buf, int len) { return len < 0 || (buf == nullptr && len > 0); }

}  // namespace

namespace posix {

bool SocketLayerStarted() {
  SocketLayer& layer = Layer();
  const std::lock_guard lock(layer.mutex);
  return layer.starts > 0;
}

}  // namespace posix

int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (data == nullptr) {
    return wsa::kWSAEFAULT;
  }
  data->wHighVersion = kHighestVersion;
  if (VersionRank(versionRequested) < VersionRank(kLowestVersion)) {
    return wsa::kWSAVERNOTSUPPORTED;
  }
  data->wVersion = VersionRank(versionRequested) > VersionRank(kHighestVersion) ? kHighestVersion
                                                                                : versionRequested;
  SocketLayer& layer = Layer();
  const std::lock_guard lock(layer.mutex);
  ++layer.starts;
  return 0;
}

int WSACleanup() {
  SocketLayer& layer = Layer();
  const std::lock_guard lock(layer.mutex);
  if (layer.starts == 0) {
    return Fail(wsa::kWSANOTINITIALISED);
  }
  if (--layer.starts == 0) {
    // As on Windows, the last shutdown takes every socket still open with it.
    for (const int fd : layer.open) {
      ::close(fd);
    }
    layer.open.clear();
  }
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  SocketLayer& layer = Layer();
  const std::lock_guard lock(layer.mutex);
  if (layer.starts == 0) {
    Fail(wsa::kWSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  if (af != wsa::kAfInet) {
    Fail(wsa::kWSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  const std::optional<int> systemType = SystemSocketType(type);
  if (!systemType) {
    Fail(wsa::kWSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  const std::optional<int> systemProtocol = SystemProtocol(protocol);
  if (!systemProtocol) {
    Fail(wsa::kWSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  if (*systemType == SOCK_RAW) {
    posix::RaiseRawSocketCapability();
  }
  // Under the lock, so that a concurrent WSACleanup cannot miss a socket being made.
  const int fd = ::socket(AF_INET, *systemType | SOCK_CLOEXEC, *systemProtocol);
  if (fd < 0) {
    Fail(posix::WsaErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  try {
    layer.open.insert(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    Fail(wsa::kWSAENOBUFS);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int fd = -1;
  if (const int code = FindDescriptor(s, fd); code != 0) {
    return Fail(code);
  }
  if (level != wsa::kSolSocket) {
    return Fail(wsa::kWSAEINVAL);
  }
  int systemOption = 0;
  if (optname == wsa::kSoRcvtimeo) {
    systemOption = SO_RCVTIMEO;
  } else if (optname == wsa::kSoSndtimeo) {
    systemOption = SO_SNDTIMEO;
  } else {
    return Fail(wsa::kWSAENOPROTOOPT);
  }
  // Windows takes the time-out as a DWORD of milliseconds, the kernel as a timeval; 0 means
  // no time-out to both.
  DWORD milliseconds = 0;
  if (optval == nullptr || optlen < static_cast<int>(sizeof milliseconds)) {
    return Fail(wsa::kWSAEFAULT);
  }
  std::memcpy(&milliseconds, optval, sizeof milliseconds);
  timeval timeout{};
  timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(milliseconds / 1000U);
  timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(milliseconds % 1000U * 1000U);
  if (::setsockopt(fd, SOL_SOCKET, systemOption, &timeout, sizeof timeout) != 0) {
    return Fail(posix::WsaErrorFromErrno(errno));
  }
  return 0;
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  int fd = -1;
  if (const int code = FindDescriptor(s, fd); code != 0) {
    return Fail(code);
  }
  if (BadBuffer(buf, len)) {
    return Fail(wsa::kWSAEFAULT);
  }
  const std::optional<int> systemFlags = SystemMessageFlags(flags);
  if (!systemFlags) {
    return Fail(wsa::kWSAEOPNOTSUPP);
  }
  ::sockaddr_in target{};
  const ::sockaddr* targetAddress = nullptr;
  socklen_t targetLength = 0;
  if (to != nullptr) {
    if (tolen < kAddressLength) {
      return Fail(wsa::kWSAEFAULT);
    }
    platform::sockaddr_in windowsTarget{};
    std::memcpy(&windowsTarget, to, sizeof windowsTarget);
    if (windowsTarget.sin_family != wsa::kAfInet) {
      return Fail(wsa::kWSAEAFNOSUPPORT);
    }
    target.sin_family = AF_INET;
    target.sin_port = windowsTarget.sin_port;
    target.sin_addr.s_addr = windowsTarget.sin_addr.s_addr;
    targetAddress = reinterpret_cast<const ::sockaddr*>(&target);  // NOLINT(*-reinterpret-cast)
    targetLength = sizeof target;
  }
  ssize_t sent = 0;
  do {
    // A peer that went away must not raise SIGPIPE in a program that expects an error code.
    sent = ::sendto(fd, buf, static_cast<size_t>(len), *systemFlags | MSG_NOSIGNAL, targetAddress,
                    targetLength);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return Fail(posix::WsaErrorFromTransferErrno(errno));
  }
  return static_cast<int>(sent);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  int fd = -1;
  if (const int code = FindDescriptor(s, fd); code != 0) {
    return Fail(code);
  }
  if (BadBuffer(buf, len) ||
      (from != nullptr && (fromlen == nullptr || *fromlen < kAddressLength))) {
    return Fail(wsa::kWSAEFAULT);
  }
  const std::optional<int> systemFlags = SystemMessageFlags(flags);
  if (!systemFlags) {
    return Fail(wsa::kWSAEOPNOTSUPP);
  }
  ::sockaddr_in source{};
  iovec part{buf, static_cast<size_t>(len)};
  msghdr message{};
  message.msg_name = &source;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t received = 0;
  do {
    message.msg_namelen = sizeof source;
    received = ::recvmsg(fd, &message, *systemFlags);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    return Fail(posix::WsaErrorFromTransferErrno(errno));
  }
  if (from != nullptr && message.msg_namelen >= sizeof source && source.sin_family == AF_INET) {
    platform::sockaddr_in sender{};
    sender.sin_family = static_cast<std::int16_t>(wsa::kAfInet);
    sender.sin_port = source.sin_port;
    sender.sin_addr.s_addr = source.sin_addr.s_addr;
    std::memcpy(from, &sender, sizeof sender);
    *fromlen = kAddressLength;
  }
  // Windows reports a datagram cut short as an error, with the part that fitted delivered.
  if ((static_cast<unsigned>(message.msg_flags) & static_cast<unsigned>(MSG_TRUNC)) != 0) {
    return Fail(wsa::kWSAEMSGSIZE);
  }
  return static_cast<int>(received);
}

int AttachEchoFilter(SOCKET s, WORD identifier, DWORD threadId) {
  int fd = -1;
  if (const int code = FindDescriptor(s, fd); code != 0) {
    return Fail(code);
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
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return Fail(posix::WsaErrorFromErrno(errno));
  }
  return 0;
}

int PrepareSendTo(SOCKET /*s*/, const char* /*buf*/, int /*len*/, const sockaddr* /*to*/,
                  int /*tolen*/) {
  return SOCKET_ERROR;
}

BOOL GetArrivalCounter(SOCKET /*s*/, LONGLONG* /*counter*/) { return 0; }

int closesocket(SOCKET s) {
  SocketLayer& layer = Layer();
  const std::lock_guard lock(layer.mutex);
  if (layer.starts == 0) {
    return Fail(wsa::kWSANOTINITIALISED);
  }
  if (s > static_cast<SOCKET>(INT_MAX) || layer.open.erase(static_cast<int>(s)) == 0) {
    return Fail(wsa::kWSAENOTSOCK);
  }
  // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
  if (::close(static_cast<int>(s)) != 0 && errno != EINTR) {
    return Fail(posix::WsaErrorFromErrno(errno));
  }
  return 0;
}

}  // namespace platform
