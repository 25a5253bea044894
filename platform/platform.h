// The operations of the socket layer and the kernel that the program relies on, under their
// Windows names, in a namespace of their own so that none clashes with the C library's
// `socket` or `sendto`. Exactly one implementation is linked: platform/posix on Linux,
// platform/win32 on Windows, tests/fake for the scripted tests.
//
// Include this header before any system socket header: several of the names below are
// macros there (AF_INET, SOL_SOCKET, INADDR_NONE, ...). Translation units that also need the
// system headers use the spellings in `platform::wsa`, which no system header defines.
#ifndef VELLORAN_PLATFORM_PLATFORM_H
#define VELLORAN_PLATFORM_PLATFORM_H

#include <cstdint>

namespace platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using LONGLONG = std::int64_t;

// A socket handle as the socket layer hands it out; the all-ones value is no socket.
using SOCKET = std::uintptr_t;

namespace wsa {

inline constexpr SOCKET InvalidSocket = ~SOCKET{0};
inline constexpr int SocketError = -1;

inline constexpr int AfInet = 2;
inline constexpr int SockDgram = 2;
inline constexpr int SockRaw = 3;
inline constexpr int IpprotoIcmp = 1;
inline constexpr int IpprotoUdp = 17;
inline constexpr int SolSocket = 0xffff;
inline constexpr int SoSndtimeo = 0x1005;
inline constexpr int SoRcvtimeo = 0x1006;
inline constexpr std::uint32_t InaddrNone = 0xffffffffU;

// The socket layer's error numbers, as Windows numbers them. Each row: name, number.
#define VELLORAN_WSA_ERRORS(X) \
  X(WSA_NOT_ENOUGH_MEMORY, 8)  \
  X(WSAEINTR, 10004)           \
  X(WSAEBADF, 10009)           \
  X(WSAEACCES, 10013)          \
  X(WSAEFAULT, 10014)          \
  X(WSAEINVAL, 10022)          \
  X(WSAEMFILE, 10024)          \
  X(WSAEWOULDBLOCK, 10035)     \
  X(WSAEINPROGRESS, 10036)     \
  X(WSAEALREADY, 10037)        \
  X(WSAENOTSOCK, 10038)        \
  X(WSAEDESTADDRREQ, 10039)    \
  X(WSAEMSGSIZE, 10040)        \
  X(WSAEPROTOTYPE, 10041)      \
  X(WSAENOPROTOOPT, 10042)     \
  X(WSAEPROTONOSUPPORT, 10043) \
  X(WSAESOCKTNOSUPPORT, 10044) \
  X(WSAEOPNOTSUPP, 10045)      \
  X(WSAEPFNOSUPPORT, 10046)    \
  X(WSAEAFNOSUPPORT, 10047)    \
  X(WSAEADDRINUSE, 10048)      \
  X(WSAEADDRNOTAVAIL, 10049)   \
  X(WSAENETDOWN, 10050)        \
  X(WSAENETUNREACH, 10051)     \
  X(WSAENETRESET, 10052)       \
  X(WSAECONNABORTED, 10053)    \
  X(WSAECONNRESET, 10054)      \
  X(WSAENOBUFS, 10055)         \
  X(WSAEISCONN, 10056)         \
  X(WSAENOTCONN, 10057)        \
  X(WSAESHUTDOWN, 10058)       \
  X(WSAETOOMANYREFS, 10059)    \
  X(WSAETIMEDOUT, 10060)       \
  X(WSAECONNREFUSED, 10061)    \
  X(WSAELOOP, 10062)           \
  X(WSAENAMETOOLONG, 10063)    \
  X(WSAEHOSTDOWN, 10064)       \
  X(WSAEHOSTUNREACH, 10065)    \
  X(WSASYSNOTREADY, 10091)     \
  X(WSAVERNOTSUPPORTED, 10092) \
  X(WSANOTINITIALISED, 10093)  \
  X(WSASYSCALLFAILURE, 10107)  \
  X(WSAHOST_NOT_FOUND, 11001)  \
  X(WSATRY_AGAIN, 11002)       \
  X(WSANO_RECOVERY, 11003)     \
  X(WSANO_DATA, 11004)

// The name of an error number ("WSAETIMEDOUT"), or nullptr for a number not in the list.
const char* ErrorName(int code);

}  // namespace wsa

// The Windows spellings, for the engine, the driver and the tests of both.
inline constexpr SOCKET INVALID_SOCKET = wsa::InvalidSocket;
inline constexpr int SOCKET_ERROR = wsa::SocketError;
inline constexpr int AF_INET = wsa::AfInet;
inline constexpr int SOCK_DGRAM = wsa::SockDgram;
inline constexpr int SOCK_RAW = wsa::SockRaw;
inline constexpr int IPPROTO_ICMP = wsa::IpprotoIcmp;
inline constexpr int IPPROTO_UDP = wsa::IpprotoUdp;
inline constexpr int SOL_SOCKET = wsa::SolSocket;
inline constexpr int SO_SNDTIMEO = wsa::SoSndtimeo;
inline constexpr int SO_RCVTIMEO = wsa::SoRcvtimeo;
inline constexpr std::uint32_t INADDR_NONE = wsa::InaddrNone;

#define VELLORAN_WSA_ERROR_NAME(name, number) inline constexpr int name = number;
VELLORAN_WSA_ERRORS(VELLORAN_WSA_ERROR_NAME)
#undef VELLORAN_WSA_ERROR_NAME

// The layouts that the socket layer reads and fills; the same sizes and order as Windows'.
struct in_addr {
  std::uint32_t s_addr;  // network byte order
};

struct sockaddr {
  std::uint16_t sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  std::int16_t sin_family;
  std::uint16_t sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");
static_assert(sizeof(sockaddr) == sizeof(sockaddr_in), "both address records have one size");

struct hostent {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;
};

// Only the granted versions are carried; the rest of the Windows record is never read.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

// Socket layer.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
SOCKET socket(int af, int type, int protocol);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
std::uint32_t inet_addr(const char* text);
hostent* gethostbyname(const char* name);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int WSAGetLastError();
void WSASetLastError(int code);
char* inet_ntoa(in_addr address);
int closesocket(SOCKET s);

// Beyond the Windows operations: what Linux offers a raw socket and its process, and Windows
// has no counterpart of (there these do nothing).

// Asks the kernel to queue on s only ICMP messages whose identifier field (2 bytes at offset 4)
// and thread field (the 4 bytes at offset 8, behind the sequence), each read in network order,
// equal identifier and threadId; everything else is dropped before it takes room in the
// socket's queue. 0 when the filter is in place, SOCKET_ERROR when the system has none or
// refuses it.
int AttachEchoFilter(SOCKET s, WORD identifier, DWORD threadId);

// Walks the system's path for sending len bytes of buf to `to` as far as the route, without
// sending anything, so that the send that follows finds it warm. 0 when it was done,
// SOCKET_ERROR when the system has no such thing or it failed; the last-error code is left as
// it stood either way, since nothing here is a failure the caller reports.
int PrepareSendTo(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen);

// The moment the datagram that the last successful recvfrom on s delivered reached the host,
// as the system stamped it on arrival, in the counter's counts (QueryPerformanceCounter). TRUE
// with the reading in counter; FALSE when the system keeps no such stamp, the datagram came
// without one, or the stamp could not be trusted (it lay after the moment it was read).
BOOL GetArrivalCounter(SOCKET s, LONGLONG* counter);

// Gives up every privilege of the process, so that nothing it does from here on runs with
// privilege and nothing it executes gains any: on Linux root becomes user and group nobody,
// every capability goes, and no_new_privs is set. Sockets already open stay usable. FALSE
// when any of it failed: the process may then hold part of what it had, and must not go on.
bool DropPrivileges();

// Kernel services.
DWORD GetCurrentThreadId();
BOOL QueryPerformanceCounter(LONGLONG* count);
BOOL QueryPerformanceFrequency(LONGLONG* frequency);
void Sleep(DWORD milliseconds);

}  // namespace platform

#endif  // VELLORAN_PLATFORM_PLATFORM_H
