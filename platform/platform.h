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

inline constexpr SOCKET kInvalidSocket = ~SOCKET{0};
inline constexpr int kSocketError = -1;

inline constexpr int kAfInet = 2;
inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;
inline constexpr int kSockRaw = 3;
inline constexpr int kIpprotoIcmp = 1;
inline constexpr int kIpprotoUdp = 17;
inline constexpr int kSolSocket = 0xffff;
inline constexpr int kSoSndtimeo = 0x1005;
inline constexpr int kSoRcvtimeo = 0x1006;
inline constexpr std::uint32_t kInaddrNone = 0xffffffffU;

// The socket layer's error numbers. Each row: name, number, what a user should read into it.
#define VELLORAN_WSA_ERRORS(X)                                                 \
  X(WSA_NOT_ENOUGH_MEMORY, 8, "not enough memory")                             \
  X(WSAEINTR, 10004, "interrupted function call")                              \
  X(WSAEBADF, 10009, "bad file handle")                                        \
  X(WSAEACCES, 10013, "permission denied")                                     \
  X(WSAEFAULT, 10014, "bad address")                                           \
  X(WSAEINVAL, 10022, "invalid argument")                                      \
  X(WSAEMFILE, 10024, "too many open sockets")                                 \
  X(WSAEWOULDBLOCK, 10035, "resource temporarily unavailable")                 \
  X(WSAEINPROGRESS, 10036, "operation now in progress")                        \
  X(WSAEALREADY, 10037, "operation already in progress")                       \
  X(WSAENOTSOCK, 10038, "socket operation on non-socket")                      \
  X(WSAEDESTADDRREQ, 10039, "destination address required")                    \
  X(WSAEMSGSIZE, 10040, "message too long")                                    \
  X(WSAEPROTOTYPE, 10041, "protocol wrong type for socket")                    \
  X(WSAENOPROTOOPT, 10042, "bad protocol option")                              \
  X(WSAEPROTONOSUPPORT, 10043, "protocol not supported")                       \
  X(WSAESOCKTNOSUPPORT, 10044, "socket type not supported")                    \
  X(WSAEOPNOTSUPP, 10045, "operation not supported")                           \
  X(WSAEPFNOSUPPORT, 10046, "protocol family not supported")                   \
  X(WSAEAFNOSUPPORT, 10047, "address family not supported by protocol family") \
  X(WSAEADDRINUSE, 10048, "address already in use")                            \
  X(WSAEADDRNOTAVAIL, 10049, "cannot assign requested address")                \
  X(WSAENETDOWN, 10050, "network is down")                                     \
  X(WSAENETUNREACH, 10051, "network is unreachable")                           \
  X(WSAENETRESET, 10052, "network dropped connection on reset")                \
  X(WSAECONNABORTED, 10053, "software caused connection abort")                \
  X(WSAECONNRESET, 10054, "connection reset by peer")                          \
  X(WSAENOBUFS, 10055, "no buffer space available")                            \
  X(WSAEISCONN, 10056, "socket is already connected")                          \
  X(WSAENOTCONN, 10057, "socket is not connected")                             \
  X(WSAESHUTDOWN, 10058, "cannot send after socket shutdown")                  \
  X(WSAETOOMANYREFS, 10059, "too many references")                             \
  X(WSAETIMEDOUT, 10060, "connection timed out")                               \
  X(WSAECONNREFUSED, 10061, "connection refused")                              \
  X(WSAELOOP, 10062, "cannot translate name")                                  \
  X(WSAENAMETOOLONG, 10063, "name too long")                                   \
  X(WSAEHOSTDOWN, 10064, "host is down")                                       \
  X(WSAEHOSTUNREACH, 10065, "no route to host")                                \
  X(WSASYSNOTREADY, 10091, "network subsystem is unavailable")                 \
  X(WSAVERNOTSUPPORTED, 10092, "socket layer version out of range")            \
  X(WSANOTINITIALISED, 10093, "socket layer not started")                      \
  X(WSASYSCALLFAILURE, 10107, "system call failure")                           \
  X(WSAHOST_NOT_FOUND, 11001, "host not found")                                \
  X(WSATRY_AGAIN, 11002, "nonauthoritative host not found")                    \
  X(WSANO_RECOVERY, 11003, "this is a nonrecoverable error")                   \
  X(WSANO_DATA, 11004, "valid name, no data record of requested type")

#define VELLORAN_WSA_ERROR_CONSTANT(name, number, text) inline constexpr int k##name = number;
VELLORAN_WSA_ERRORS(VELLORAN_WSA_ERROR_CONSTANT)
#undef VELLORAN_WSA_ERROR_CONSTANT

// The name of an error number ("WSAETIMEDOUT"), or nullptr for a number not in the list.
const char* ErrorName(int code);
// What the error means, or nullptr for a number not in the list.
const char* ErrorText(int code);

}  // namespace wsa

// The Windows spellings, for the engine, the driver and the tests of both.
inline constexpr SOCKET INVALID_SOCKET = wsa::kInvalidSocket;
inline constexpr int SOCKET_ERROR = wsa::kSocketError;
inline constexpr int AF_INET = wsa::kAfInet;
inline constexpr int SOCK_STREAM = wsa::kSockStream;
inline constexpr int SOCK_DGRAM = wsa::kSockDgram;
inline constexpr int SOCK_RAW = wsa::kSockRaw;
inline constexpr int IPPROTO_ICMP = wsa::kIpprotoIcmp;
inline constexpr int IPPROTO_UDP = wsa::kIpprotoUdp;
inline constexpr int SOL_SOCKET = wsa::kSolSocket;
inline constexpr int SO_SNDTIMEO = wsa::kSoSndtimeo;
inline constexpr int SO_RCVTIMEO = wsa::kSoRcvtimeo;
inline constexpr std::uint32_t INADDR_NONE = wsa::kInaddrNone;

#define VELLORAN_WSA_ERROR_NAME(name, number, text) inline constexpr int name = wsa::k##name;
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

// Gives up every capability of the process, permitted and effective alike, so that nothing
// it does from here on runs with privilege. Sockets already open stay usable.
void DropPrivileges();

// Kernel services.
DWORD GetCurrentThreadId();
BOOL QueryPerformanceCounter(LONGLONG* count);
BOOL QueryPerformanceFrequency(LONGLONG* frequency);
void Sleep(DWORD milliseconds);

}  // namespace platform

#endif  // VELLORAN_PLATFORM_PLATFORM_H
