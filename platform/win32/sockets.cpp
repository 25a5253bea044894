#include "platform/platform.h"
// System headers only after it: they define several of its names as macros, so from here on
// this file spells them through platform::wsa.
#include <winsock2.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/win32/counter_affinity.h"
#include "platform/win32/kept_error.h"

namespace platform {

// The numbers in platform.h are meant to be Windows' own, so that calls pass them through.
static_assert(wsa::InvalidSocket == INVALID_SOCKET);
static_assert(wsa::SocketError == SOCKET_ERROR);
static_assert(wsa::AfInet == AF_INET);
static_assert(wsa::SockDgram == SOCK_DGRAM);
static_assert(wsa::SockRaw == SOCK_RAW);
static_assert(wsa::IpprotoIcmp == IPPROTO_ICMP);
static_assert(wsa::IpprotoUdp == IPPROTO_UDP);
static_assert(wsa::SolSocket == SOL_SOCKET);
static_assert(wsa::SoSndtimeo == SO_SNDTIMEO);
static_assert(wsa::SoRcvtimeo == SO_RCVTIMEO);
static_assert(wsa::InaddrNone == INADDR_NONE);
static_assert(sizeof(SOCKET) == sizeof(::SOCKET));
#define VELLORAN_WSA_ERROR_MATCHES(name, number) \
  static_assert((name) == (number), #name " differs from the system's");
VELLORAN_WSA_ERRORS(VELLORAN_WSA_ERROR_MATCHES)
#undef VELLORAN_WSA_ERROR_MATCHES

// Our address records are byte for byte Windows' own, so copying one over the other is exact.
static_assert(sizeof(platform::sockaddr) == sizeof(::sockaddr));
static_assert(sizeof(platform::sockaddr_in) == sizeof(::sockaddr_in));
static_assert(offsetof(platform::sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port));
static_assert(offsetof(platform::sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));

namespace {

// Room for any address the system may hand back, IPv4 or not.
struct AddressBuffer {
  ::sockaddr_storage storage{};
  int length = static_cast<int>(sizeof storage);
};

int ClampLength(int length) {
  return std::clamp(length, 0, static_cast<int>(sizeof(::sockaddr_storage)));
}

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
  // The program starts the socket layer once, before its first counter reading: the place to
  // settle, once for the whole run, which processor its thread reads the counter on.
  static bool confined = false;
  if (!confined) {
    win32::ConfineCounterBeforeVista();
    confined = true;
  }
  if (data == nullptr) {
    return WSAEFAULT;
  }
  ::WSADATA granted{};
  const int result = ::WSAStartup(versionRequested, &granted);
  data->wVersion = granted.wVersion;
  data->wHighVersion = granted.wHighVersion;
  return result;
}

int WSACleanup() {
  const win32::KeptError kept;
  return kept.Unless(wsa::SocketError, ::WSACleanup());
}

SOCKET socket(int af, int type, int protocol) {
  const win32::KeptError kept;
  return kept.Unless(wsa::InvalidSocket, static_cast<SOCKET>(::socket(af, type, protocol)));
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  const win32::KeptError kept;
  return kept.Unless(wsa::SocketError, ::setsockopt(s, level, optname, optval, optlen));
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  AddressBuffer target;
  if (to != nullptr) {
    target.length = ClampLength(tolen);
    std::memcpy(&target.storage, to, static_cast<std::size_t>(target.length));
  }
  const win32::KeptError kept;
  return kept.Unless(
      wsa::SocketError,
      ::sendto(s, buf, len, flags,
               to != nullptr ? reinterpret_cast<const ::sockaddr*>(&target.storage) : nullptr,
               to != nullptr ? target.length : tolen));
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  AddressBuffer source;
  if (fromlen != nullptr) {
    source.length = ClampLength(*fromlen);
  }
  const win32::KeptError kept;
  const int received =
      ::recvfrom(s, buf, len, flags,
                 from != nullptr ? reinterpret_cast<::sockaddr*>(&source.storage) : nullptr,
                 fromlen != nullptr ? &source.length : nullptr);
  // A datagram cut short still names its sender.
  if (from != nullptr && fromlen != nullptr &&
      (received != wsa::SocketError || ::WSAGetLastError() == WSAEMSGSIZE)) {
    std::memcpy(from, &source.storage,
                static_cast<std::size_t>(ClampLength(std::min(source.length, *fromlen))));
    *fromlen = source.length;
  }
  return kept.Unless(wsa::SocketError, received);
}

int WSAGetLastError() { return ::WSAGetLastError(); }

void WSASetLastError(int code) { ::WSASetLastError(code); }

int closesocket(SOCKET s) {
  const win32::KeptError kept;
  return kept.Unless(wsa::SocketError, ::closesocket(s));
}

// Windows has no way to filter what a raw socket queues. The error code stays as it was, so
// that a later report reads the same as where the filter is in place.
int AttachEchoFilter(SOCKET /*s*/, WORD /*identifier*/, DWORD /*threadId*/) {
  return wsa::SocketError;
}

// Windows sends without a separate route lookup to warm up, and keeps no arrival stamp that a
// raw socket could read: the engine takes the counter itself.
int PrepareSendTo(SOCKET /*s*/, const char* /*buf*/, int /*len*/, const sockaddr* /*to*/,
                  int /*tolen*/) {
  return wsa::SocketError;
}

BOOL GetArrivalCounter(SOCKET /*s*/, LONGLONG* /*counter*/) { return 0; }

}  // namespace platform
