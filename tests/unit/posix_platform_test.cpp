/*
 * Exercises a layer that offers Windows socket and kernel calls on Linux, from error numbers and
 * start-up to UDP traffic, address text, name lookup, clock, thread ids and sleep. Many tests walk
 * a local table of cases, and the posix_support helpers look at descriptors, signals and byte
 * order from outside the layer. Tests that need a running layer mostly derive from the Sockets
 * fixture, which pairs WSAStartup with WSACleanup around them. The start count and the last error
 * outlive a single test: every test has to leave the count at zero, because some expect a layer
 * that is not started, and tests reset the last error where a stale code could mislead.
 */
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/error_map.h"
#include "tests/unit/posix_test_support.h"

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

namespace {

using Clock = std::chrono::steady_clock;

// The low byte is the major version and the high byte the minor one. The two are equal here, so
// the order only shows in other values: 0x0102 is 2.1, not 1.2.
constexpr WORD kVersion22 = 0x0202;
constexpr int kAddressLength = sizeof(platform::sockaddr_in);

// The cast drops the fraction, so 199.9 ms counts as 199. A lower bound checked with this value is
// never met by rounding up.
std::int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The value is a 4-byte count of milliseconds, the Windows form, where Linux itself would take a
// timeval. Returns what setsockopt returns, 0 on success.
int SetTimeout(SOCKET s, int option, std::int32_t milliseconds) {
  const char* value = reinterpret_cast<const char*>(&milliseconds);  // NOLINT(*-reinterpret-cast)
  return platform::setsockopt(s, SOL_SOCKET, option, value, sizeof milliseconds);
}

// Takes the port in host order and swaps it here. The IP address comes from the posix_support
// function of the same name and is stored as it is. The braces zero sin_zero as well.
platform::sockaddr_in LoopbackAddress(int port) {
  platform::sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = posix_support::NetworkOrder16(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = posix_support::LoopbackAddress();
  return address;
}

// The result points at the argument itself, so the address has to outlive the call that uses it.
const platform::sockaddr* AsGeneric(const platform::sockaddr_in& address) {
  return reinterpret_cast<const platform::sockaddr*>(&address);  // NOLINT(*-reinterpret-cast)
}

// A period of 251 does not divide 256 or any other power of two, so data shifted by such an amount
// fails to compare equal: byte 256 is 5, not 0.
std::vector<char> Pattern(std::size_t length) {
  std::vector<char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

// Returning a std::string copies the text out of inet_ntoa's per-thread buffer, so it outlives
// both the next call and the thread that made it.
std::string Dotted(std::uint32_t hostOrder) {
  platform::in_addr address{posix_support::NetworkOrder32(hostOrder)};
  return platform::inet_ntoa(address);
}

// ---- Error numbers ------------------------------------------------------------------------

TEST(ErrorMap, EveryRowTranslatesBothWays) {
  const auto rows = posix::ErrnoMappings();
  // With an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(rows.empty());
  for (const posix::ErrnoMapping& row : rows) {
    SCOPED_TRACE("errno " + std::to_string(row.errnoValue));
    EXPECT_NE(wsa::ErrorName(row.wsaCode), nullptr) << "not a socket layer number";
    // A second row for the same errno with another number would make this differ.
    EXPECT_EQ(posix::WsaErrorFromErrno(row.errnoValue), row.wsaCode);
    // The way back may give another errno than the row's, so the codes are compared and not the
    // errnos. EPERM gives 10013, which goes back to EACCES, and that gives 10013 again.
    const int back = posix::ErrnoFromWsaError(row.wsaCode);
    EXPECT_NE(back, 0);
    EXPECT_EQ(posix::WsaErrorFromErrno(back), row.wsaCode);
  }
}

// The codes are written as plain numbers, so a wrong value in the layer's own WSA constants cannot
// cancel itself out. An errno without a row gives 10107, and so do 0 and negative values.
TEST(ErrorMap, ErrnoValuesGiveWindowsNumbers) {
  struct Case {
    int errnoValue;
    int wsaCode;
  };
  const Case cases[] = {
      {EACCES, 10013},
      {EPERM, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},
      {ENOPROTOOPT, 10042},
      {EOPNOTSUPP, 10045},
      {ENOTSUP, 10045},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {ENETUNREACH, 10051},
      {ECONNRESET, 10054},
      {ENOBUFS, 10055},
      {ENOMEM, 10055},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065},
      // Anything the table lacks.
      {ENOENT, 10107},
      {0, 10107},
      {-1, 10107},
      {99999, 10107},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix::WsaErrorFromErrno(c.errnoValue), c.wsaCode) << "errno " << c.errnoValue;
  }
}

// When several errnos share a code the order of the table decides: 10013 gives EACCES rather than
// EPERM, and 10055 gives ENOBUFS rather than ENOMEM. The result 0 means no errno, also for 10107,
// which is the fallback in the other direction.
TEST(ErrorMap, ReverseGivesTheFirstErrnoListedOrNone) {
  struct Case {
    int wsaCode;
    int errnoValue;
  };
  const Case cases[] = {
      {10013, EACCES},    {10035, EAGAIN}, {10040, EMSGSIZE}, {10055, ENOBUFS},
      {10060, ETIMEDOUT}, {10107, 0},      {11001, 0},        {12345, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix::ErrnoFromWsaError(c.wsaCode), c.errnoValue) << "code " << c.wsaCode;
  }
}

TEST(ErrorMap, NameLookupStatusesGiveHostErrors) {
  const posix_support::AddrInfoStatuses status = posix_support::AddrInfoStatus();
  struct Case {
    int status;
    int errnoValue;
    int wsaCode;
  };
  // Only the system status brings errno into play: EMFILE passes through the errno table to
  // WSAEMFILE, while ENOENT has no row and falls back to WSASYSCALLFAILURE. The other statuses are
  // tried with errno 0.
  std::vector<Case> cases = {
      {status.noName, 0, WSAHOST_NOT_FOUND},   {status.tryAgain, 0, WSATRY_AGAIN},
      {status.fail, 0, WSANO_RECOVERY},        {status.memory, 0, WSA_NOT_ENOUGH_MEMORY},
      {status.system, EMFILE, WSAEMFILE},      {status.system, ENOENT, WSASYSCALLFAILURE},
      {status.badFlags, 0, WSASYSCALLFAILURE},
  };
  // Zero is the success value of getaddrinfo and not a failure, so a status given as zero is left
  // out of the cases. The same holds for addressFamily below.
  if (status.noData != 0) {
    cases.push_back({status.noData, 0, WSANO_DATA});
  }
  if (status.addressFamily != 0) {
    cases.push_back({status.addressFamily, 0, WSANO_DATA});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(posix::WsaErrorFromAddrInfo(c.status, c.errnoValue), c.wsaCode)
        << "status " << c.status << ", errno " << c.errnoValue;
  }
}

// ---- Start-up and shutdown ---------------------------------------------------------------

TEST(Startup, GrantsTwoTwoToWhoeverCanTakeIt) {
  struct Case {
    WORD requested;
    int result;
    WORD granted;  // read only on success
  };
  // The major version has to be compared before the minor one. As plain numbers 0x0003 is less
  // than 0x0202, yet it means 3.0 and is granted 2.2, while 0x0102 means 2.1 and is refused.
  const Case cases[] = {
      {0x0202, 0, 0x0202},
      {0x0303, 0, 0x0202},
      {0x0003, 0, 0x0202},              // 3.0
      {0x0102, WSAVERNOTSUPPORTED, 0},  // 2.1
      {0x0002, WSAVERNOTSUPPORTED, 0},  // 2.0
      {0x0101, WSAVERNOTSUPPORTED, 0},
      {0x0001, WSAVERNOTSUPPORTED, 0},
      {0x0100, WSAVERNOTSUPPORTED, 0},  // 0.1
      {0x0000, WSAVERNOTSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("requested " + std::to_string(c.requested));
    // A fresh zeroed record for each case, so the high version checked below must have been
    // written by this very call, even when the request was refused.
    WSADATA data{};
    EXPECT_EQ(platform::WSAStartup(c.requested, &data), c.result);
    EXPECT_EQ(data.wHighVersion, 0x0202);
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, c.granted);
      EXPECT_EQ(platform::WSACleanup(), 0);
    }
    // Exactly one start counted for a success, none for a refusal.
    EXPECT_EQ(platform::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }
}

// Needs a start count of zero on entry. The start-up check has to come before the check of the
// handle: closesocket(0) must report WSANOTINITIALISED here, not WSAENOTSOCK.
TEST(Startup, CallsBeforeStartupFailWithNotInitialised) {
  struct Case {
    const char* call;
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"WSACleanup", [] { return platform::WSACleanup() == SOCKET_ERROR; }},
      {"socket",
       [] { return platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) == INVALID_SOCKET; }},
      {"closesocket", [] { return platform::closesocket(0) == SOCKET_ERROR; }},
      {"gethostbyname", [] { return platform::gethostbyname("localhost") == nullptr; }},
  };
  for (const Case& c : cases) {
    // Each row expects the same code, so without the reset a code left by the row before would let
    // a silent failure pass.
    WSASetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED) << c.call;
  }
}

TEST(Startup, LastCleanupClosesEverySocketLeftOpen) {
  WSADATA data{};
  ASSERT_EQ(platform::WSAStartup(kVersion22, &data), 0);
  // Starts are counted, so this second one needs a cleanup of its own. The first cleanup only
  // takes the count from 2 to 1 and must leave both sockets open.
  ASSERT_EQ(platform::WSAStartup(kVersion22, &data), 0);
  const SOCKET first = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const SOCKET second = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_NE(second, INVALID_SOCKET);

  ASSERT_EQ(platform::WSACleanup(), 0);
  EXPECT_FALSE(posix_support::DescriptorClosed(first)) << "one start is still unbalanced";
  EXPECT_FALSE(posix_support::DescriptorClosed(second));

  ASSERT_EQ(platform::WSACleanup(), 0);
  EXPECT_TRUE(posix_support::DescriptorClosed(first));
  EXPECT_TRUE(posix_support::DescriptorClosed(second));

  // The handles are forgotten too, not merely closed.
  ASSERT_EQ(platform::WSAStartup(kVersion22, &data), 0);
  // This comes before any new socket is opened, because the kernel hands out the lowest free
  // descriptor and a new socket could get the same number as the old handle.
  EXPECT_EQ(platform::closesocket(first), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(platform::WSACleanup(), 0);
}

// ---- Sockets -----------------------------------------------------------------------------

class Sockets : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can count on a started
  // layer.
  void SetUp() override {
    WSADATA data{};
    ASSERT_EQ(platform::WSAStartup(kVersion22, &data), 0);
  }
  // Shutting the layer down closes whatever a test left open.
  void TearDown() override { EXPECT_EQ(platform::WSACleanup(), 0); }

  // A UDP socket of the layer bound to 127.0.0.1; the port (host order) goes to *port.
  static SOCKET OpenLoopbackUdp(int* port) {
    const SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
      // ASSERT macros only work in functions that return void, so the failure is recorded and the
      // invalid handle returned. Callers have to check for it; *port is then left unchanged.
      ADD_FAILURE() << "socket: " << WSAGetLastError();
      return s;
    }
    *port = posix_support::BindToLoopback(s);
    EXPECT_GT(*port, 0);
    return s;
  }

  // A receiver and a sender on loopback, and the receiver's address.
  struct Pair {
    SOCKET receiver = INVALID_SOCKET;
    SOCKET sender = INVALID_SOCKET;
    // In host order; it has to be swapped before it is compared with a received sin_port.
    int senderPort = 0;
    platform::sockaddr_in to{};
  };

  // A failed ASSERT leaves only this function, not the test that called it. Callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE so that they stop too.
  static void OpenPair(Pair* pair) {
    int receiverPort = 0;
    pair->receiver = OpenLoopbackUdp(&receiverPort);
    pair->sender = OpenLoopbackUdp(&pair->senderPort);
    ASSERT_NE(pair->receiver, INVALID_SOCKET);
    ASSERT_NE(pair->sender, INVALID_SOCKET);
    // Nothing here should wait; a lost datagram fails the test instead of hanging it.
    ASSERT_EQ(SetTimeout(pair->receiver, SO_RCVTIMEO, 3000), 0);
    pair->to = LoopbackAddress(receiverPort);
  }
};

TEST_F(Sockets, OpensTheKernelsSocketOrRefusesTheArguments) {
  struct Case {
    int af;
    int type;
    int protocol;
    // What DescribeSocket must report: the type, the protocol number (17 is UDP) and the
    // close-on-exec flag.
    const char* kernelSocket;  // nullptr: refused
    int error;
  };
  // The family and type arguments carry Windows numbers, and each of the three arguments has its
  // own error when refused. Protocol 0 is no refusal: for a datagram socket it ends up as UDP,
  // just like the explicit request.
  const Case cases[] = {
      {AF_INET, SOCK_DGRAM, IPPROTO_UDP, "dgram 17 cloexec", 0},
      {AF_INET, SOCK_DGRAM, 0, "dgram 17 cloexec", 0},
      {23, SOCK_DGRAM, IPPROTO_UDP, nullptr, WSAEAFNOSUPPORT},  // AF_INET6 on Windows
      {AF_INET, 5, 0, nullptr, WSAESOCKTNOSUPPORT},             // SOCK_SEQPACKET on Windows
      {AF_INET, SOCK_DGRAM, 99, nullptr, WSAEPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.af) + "/" + std::to_string(c.type) + "/" +
                 std::to_string(c.protocol));
    WSASetLastError(0);
    const SOCKET s = platform::socket(c.af, c.type, c.protocol);
    if (c.kernelSocket != nullptr) {
      ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
      EXPECT_EQ(posix_support::DescribeSocket(s), c.kernelSocket);
      EXPECT_EQ(platform::closesocket(s), 0);
    } else {
      EXPECT_EQ(s, INVALID_SOCKET);
      EXPECT_EQ(WSAGetLastError(), c.error);
    }
  }
}

// Raw sockets need a privilege on Linux, so the outcome depends on who runs the test and both are
// accepted. The kernel refuses with EPERM, which the error table turns into the code for access
// denied.
TEST_F(Sockets, RawIcmpSocketOpensOrIsRefusedAsAccessDenied) {
  const SOCKET s = platform::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s == INVALID_SOCKET) {
    EXPECT_EQ(WSAGetLastError(), WSAEACCES) << "without the right to raw sockets";
  } else {
    EXPECT_EQ(posix_support::DescribeSocket(s), "raw 1 cloexec");
  }
}

TEST_F(Sockets, BadArgumentsGiveTheirErrors) {
  int port = 0;
  const SOCKET s = OpenLoopbackUdp(&port);
  ASSERT_NE(s, INVALID_SOCKET);
  const std::int32_t timeout = 1000;
  const char* value = reinterpret_cast<const char*>(&timeout);  // NOLINT(*-reinterpret-cast)
  const platform::sockaddr_in to = LoopbackAddress(port);
  platform::sockaddr_in foreign = to;
  // Only the family differs from the good address, so nothing else about it can cause the error.
  foreign.sin_family = 23;
  std::array<char, 16> buffer{};
  platform::sockaddr_in from{};
  auto* fromGeneric = reinterpret_cast<platform::sockaddr*>(&from);  // NOLINT(*-reinterpret-cast)
  // Descriptor 0 is open, but it is no socket of the layer.
  const SOCKET stranger = 0;

  struct Case {
    const char* call;
    std::function<int()> run;
    int error;
  };
  // The rows for s spoil one argument each and the stranger rows change only the handle, so the
  // expected code points at one cause.
  const Case cases[] = {
      {"setsockopt, 2-byte value",
       [&] { return platform::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, value, 2); }, WSAEFAULT},
      {"setsockopt, no value",
       [&] { return platform::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, nullptr, 4); }, WSAEFAULT},
      {"setsockopt, SO_REUSEADDR",
       [&] { return platform::setsockopt(s, SOL_SOCKET, 0x0004, value, 4); }, WSAENOPROTOOPT},
      {"setsockopt, level IPPROTO_IP",
       [&] { return platform::setsockopt(s, 0, SO_RCVTIMEO, value, 4); }, WSAEINVAL},
      {"sendto, 8-byte address",
       [&] { return platform::sendto(s, buffer.data(), 4, 0, AsGeneric(to), 8); }, WSAEFAULT},
      {"sendto, other family",
       [&] { return platform::sendto(s, buffer.data(), 4, 0, AsGeneric(foreign), kAddressLength); },
       WSAEAFNOSUPPORT},
      {"recvfrom, 8-byte address",
       [&] {
         // No datagram is waiting and s has no time-out, so the short length must be refused
         // before the wait begins; otherwise this call would block.
         int length = 8;
         return platform::recvfrom(s, buffer.data(), 16, 0, fromGeneric, &length);
       },
       WSAEFAULT},
      {"recvfrom, unknown flag",
       [&] {
         int length = kAddressLength;
         return platform::recvfrom(s, buffer.data(), 16, 0x100, fromGeneric, &length);
       },
       WSAEOPNOTSUPP},
      {"closesocket, stranger", [&] { return platform::closesocket(stranger); }, WSAENOTSOCK},
      {"setsockopt, stranger",
       [&] { return platform::setsockopt(stranger, SOL_SOCKET, SO_RCVTIMEO, value, 4); },
       WSAENOTSOCK},
      {"sendto, stranger",
       [&] {
         return platform::sendto(stranger, buffer.data(), 4, 0, AsGeneric(to), kAddressLength);
       },
       WSAENOTSOCK},
      {"recvfrom, stranger",
       [&] {
         int length = kAddressLength;
         return platform::recvfrom(stranger, buffer.data(), 16, 0, fromGeneric, &length);
       },
       WSAENOTSOCK},
      {"closesocket, no socket", [] { return platform::closesocket(INVALID_SOCKET); }, WSAENOTSOCK},
  };
  for (const Case& c : cases) {
    WSASetLastError(0);
    EXPECT_EQ(c.run(), SOCKET_ERROR) << c.call;
    EXPECT_EQ(WSAGetLastError(), c.error) << c.call;
  }
  // One of the rows above asked to close descriptor 0. The refusal must come before the kernel is
  // asked, or the process would lose its standard input.
  EXPECT_FALSE(posix_support::DescriptorClosed(stranger));
}

TEST_F(Sockets, ReceiveTimeOutEndsTheWaitWithTimedOut) {
  int port = 0;
  int watchdogPort = 0;
  const SOCKET s = OpenLoopbackUdp(&port);
  const SOCKET watchdog = OpenLoopbackUdp(&watchdogPort);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_NE(watchdog, INVALID_SOCKET);
  ASSERT_EQ(SetTimeout(s, SO_RCVTIMEO, 1500), 0);

  // A time-out that never comes must fail the test, not hang it: after 5 s a datagram ends
  // the wait.
  std::promise<void> returned;
  // The thread waits on the future, not on a plain sleep, so it ends as soon as the receive has
  // returned and normally sends nothing. It uses the test's locals by reference, which holds
  // because it is joined before they go away.
  std::thread rescue([&, done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      const platform::sockaddr_in to = LoopbackAddress(port);
      platform::sendto(watchdog, "x", 1, 0, AsGeneric(to), kAddressLength);
    }
  });
  std::array<char, 64> buffer{};
  platform::sockaddr_in from{};
  int fromLength = kAddressLength;
  const Clock::time_point start = Clock::now();
  const int received = platform::recvfrom(
      s, buffer.data(), static_cast<int>(buffer.size()), 0,
      reinterpret_cast<platform::sockaddr*>(&from),  // NOLINT(*-reinterpret-cast)
      &fromLength);
  const std::int64_t elapsed = MillisecondsSince(start);
  // Read on the thread that made the call, since the last error is kept per thread, and before any
  // other call of the layer can change it.
  const int error = WSAGetLastError();
  // Has to come before the join: without it the join would last until the 5 seconds are over and
  // the datagram would be sent for nothing.
  returned.set_value();
  rescue.join();

  EXPECT_EQ(received, SOCKET_ERROR);
  EXPECT_EQ(error, WSAETIMEDOUT);
  // The limit was 1500 ms; 100 ms of slack below allows for coarse timers. From 5000 ms on it
  // would be the rescue datagram that ended the wait, not the time-out.
  EXPECT_GE(elapsed, 1400);
  EXPECT_LT(elapsed, 5000);
}

TEST_F(Sockets, ReceiveGivesTheLengthOrReportsADatagramCutShort) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(OpenPair(&pair));
  const auto& [receiver, sender, senderPort, to] = pair;

  struct Case {
    std::size_t sent;
    int bufferLength;
    int result;  // the count, or SOCKET_ERROR
    int error;
  };
  // Linux alone cuts a long datagram silently and returns the shorter count. The layer has to
  // notice and fail with WSAEMSGSIZE, even for 1 byte into an empty buffer, while an exact fit of
  // 1104 into 1104 is a success.
  const Case cases[] = {
      {100, 1104, 100, 0},
      {1104, 1104, 1104, 0},
      {2000, 1104, SOCKET_ERROR, WSAEMSGSIZE},
      {1, 0, SOCKET_ERROR, WSAEMSGSIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " bytes into " + std::to_string(c.bufferLength));
    const std::vector<char> datagram = Pattern(c.sent);
    ASSERT_EQ(platform::sendto(sender, datagram.data(), static_cast<int>(datagram.size()), 0,
                               AsGeneric(to), kAddressLength),
              static_cast<int>(c.sent))
        << WSAGetLastError();

    // Guard bytes past the length given, and a sender record wider than needed and dirty.
    std::vector<char> buffer(static_cast<std::size_t>(c.bufferLength) + 64, '\x5a');
    struct {
      platform::sockaddr_in address;
      std::array<char, 8> beyond;
    } from{};
    // The dirty fill shows what the call writes: sin_zero must come back as zeros, and the bytes
    // after the address must still be 0xa5.
    std::memset(&from, 0xa5, sizeof from);
    // Passes the size of the whole record, which is larger than an address. The call must lower it
    // to the size of the address it wrote.
    int fromLength = sizeof from;
    WSASetLastError(0);
    const int received = platform::recvfrom(
        receiver, buffer.data(), c.bufferLength, 0,
        reinterpret_cast<platform::sockaddr*>(&from.address),  // NOLINT(*-reinterpret-cast)
        &fromLength);

    EXPECT_EQ(received, c.result);
    if (c.result == SOCKET_ERROR) {
      EXPECT_EQ(WSAGetLastError(), c.error);
    }
    // The smaller of the two sizes. A cut datagram still delivers its first part along with the
    // error: 2000 bytes into 1104 leaves the first 1104 in the buffer, and 1 into 0 leaves nothing
    // to compare.
    const auto delivered = static_cast<std::size_t>(c.bufferLength) < c.sent
                               ? static_cast<std::size_t>(c.bufferLength)
                               : c.sent;
    EXPECT_EQ(std::memcmp(buffer.data(), datagram.data(), delivered), 0);
    EXPECT_EQ(buffer[static_cast<std::size_t>(c.bufferLength)], '\x5a') << "wrote past the buffer";
    EXPECT_EQ(fromLength, kAddressLength);
    EXPECT_EQ(from.address.sin_family, AF_INET);
    EXPECT_EQ(from.address.sin_port,
              posix_support::NetworkOrder16(static_cast<std::uint16_t>(senderPort)));
    EXPECT_EQ(from.address.sin_addr.s_addr, posix_support::LoopbackAddress());
    const std::array<char, sizeof from.address.sin_zero> zeros{};
    EXPECT_EQ(std::memcmp(from.address.sin_zero, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(from.beyond[0], '\xa5');
  }

  // What did not fit is gone: the next receive gets the next datagram.
  const std::vector<char> last = Pattern(7);
  ASSERT_EQ(platform::sendto(sender, last.data(), 7, 0, AsGeneric(to), kAddressLength), 7);
  std::array<char, 16> buffer{};
  // The sender's address is optional, so both pointers may be null together. Had the byte that did
  // not fit in the last row been kept, this would return 1 and not 7.
  EXPECT_EQ(platform::recvfrom(receiver, buffer.data(), 16, 0, nullptr, nullptr), 7);
}

// ---- Last error --------------------------------------------------------------------------

TEST(LastError, IsKeptPerThread) {
  // The other thread must start at 0 instead of inheriting this value, and its own failure must
  // not overwrite it here.
  WSASetLastError(WSAETIMEDOUT);
  int initial = -1;
  int afterFailure = -1;
  std::thread other([&] {
    initial = WSAGetLastError();
    platform::closesocket(0);  // the layer is not started: WSANOTINITIALISED
    afterFailure = WSAGetLastError();
  });
  other.join();
  EXPECT_EQ(initial, 0);
  EXPECT_EQ(afterFailure, WSANOTINITIALISED);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST(LastError, SuccessfulCallsLeaveItAsItWas) {
  WSADATA data{};
  ASSERT_EQ(platform::WSAStartup(kVersion22, &data), 0);
  // Set after the start and read after the cleanup, so every call in between is covered. The value
  // is not 0, so a success that clears the error shows up as well as one that sets it.
  WSASetLastError(WSAEMSGSIZE);
  const SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(SetTimeout(s, SO_RCVTIMEO, 10), 0);
  EXPECT_NE(platform::gethostbyname("localhost"), nullptr);
  EXPECT_EQ(platform::closesocket(s), 0);
  EXPECT_EQ(platform::WSACleanup(), 0);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
}

// ---- Addresses and names -----------------------------------------------------------------

TEST(Addresses, DottedTextRoundTrips) {
  struct Case {
    const char* text;
    std::uint32_t hostOrder;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001},   {"0.0.0.0", 0x00000000},         {"192.168.1.254", 0xc0a801fe},
      {"10.20.30.40", 0x0a141e28}, {"255.255.255.255", 0xffffffff},
  };
  for (const Case& c : cases) {
    const std::uint32_t address = platform::inet_addr(c.text);
    EXPECT_EQ(address, posix_support::NetworkOrder32(c.hostOrder)) << c.text;
    EXPECT_STREQ(platform::inet_ntoa(platform::in_addr{address}), c.text);
  }
}

TEST(Addresses, ShortAndBasedFormsAreRead) {
  struct Case {
    const char* text;
    const char* dotted;
  };
  // With fewer than four parts the last one fills all the bytes that remain: in 1.2.65535 it is
  // 0xffff and gives 255.255, and 16909060 alone is 0x01020304. A leading 0x means hexadecimal and
  // a leading 0 octal, so 010 is 8.
  const Case cases[] = {
      {"127.1", "127.0.0.1"},      {"1.2.65535", "1.2.255.255"}, {"16909060", "1.2.3.4"},
      {"0x7f.0.0.1", "127.0.0.1"}, {"010.0.0.1", "8.0.0.1"},
  };
  for (const Case& c : cases) {
    const std::uint32_t address = platform::inet_addr(c.text);
    EXPECT_STREQ(platform::inet_ntoa(platform::in_addr{address}), c.dotted) << c.text;
  }
}

TEST(Addresses, MalformedTextGivesNone) {
  // A part must fit its bytes in any base: 0x100 is 256 and fails just like 256.1.1.1. Names are
  // not looked up here, and a null pointer is answered with INADDR_NONE instead of being read.
  const char* const cases[] = {"256.1.1.1", "1.2.3.4.5", "1..2.3",  "0x100.0.0.1",
                               "localhost", "",          "1.2.3.z", nullptr};
  for (const char* text : cases) {
    EXPECT_EQ(platform::inet_addr(text), INADDR_NONE) << (text != nullptr ? text : "(null)");
  }
}

TEST(Addresses, DottedTextBufferBelongsToTheThread) {
  const char* mine =
      platform::inet_ntoa(platform::in_addr{posix_support::NetworkOrder32(0x01020304)});
  std::string theirs;
  std::thread other([&] { theirs = Dotted(0x05060708); });
  other.join();
  EXPECT_EQ(theirs, "5.6.7.8");
  EXPECT_STREQ(mine, "1.2.3.4");
}

// Lookups need a started layer too, so the fixture is reused for its start and cleanup.
class NameLookup : public Sockets {};

// Walks the list up to its null end and copies 4 bytes from each item, so the entry must hold IPv4
// addresses. The copies stay valid when a later lookup replaces the entry.
std::vector<std::array<unsigned char, 4>> Addresses(const platform::hostent& entry) {
  std::vector<std::array<unsigned char, 4>> addresses;
  for (char** item = entry.h_addr_list; *item != nullptr; ++item) {
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), *item, bytes.size());
    addresses.push_back(bytes);
  }
  return addresses;
}

constexpr std::array<unsigned char, 4> kLoopbackBytes = {127, 0, 0, 1};

TEST_F(NameLookup, LocalhostIsTheLoopbackAddress) {
  const platform::hostent* entry = platform::gethostbyname("localhost");
  ASSERT_NE(entry, nullptr) << WSAGetLastError();
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  ASSERT_NE(entry->h_name, nullptr);
  EXPECT_STRNE(entry->h_name, "");
  ASSERT_NE(entry->h_aliases, nullptr);
  // The alias list is empty but present, so a caller can walk it without testing the pointer
  // first.
  EXPECT_EQ(entry->h_aliases[0], nullptr);
  const auto addresses = Addresses(*entry);
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses[0], kLoopbackBytes);
  // Compares each pair once, so a repeated address is found even when the two copies are not
  // neighbours.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (std::size_t j = i + 1; j < addresses.size(); ++j) {
      EXPECT_NE(addresses[i], addresses[j]) << "listed twice";
    }
  }
}

TEST_F(NameLookup, DottedLiteralIsItsOwnAnswer) {
  const platform::hostent* entry = platform::gethostbyname("127.0.0.1");
  ASSERT_NE(entry, nullptr) << WSAGetLastError();
  EXPECT_STREQ(entry->h_name, "127.0.0.1");
  const auto addresses = Addresses(*entry);
  ASSERT_EQ(addresses.size(), 1U);
  EXPECT_EQ(addresses[0], kLoopbackBytes);
}

TEST_F(NameLookup, ResultLastsUntilTheSameThreadLooksUpAgain) {
  const platform::hostent* mine = platform::gethostbyname("localhost");
  ASSERT_NE(mine, nullptr);
  // A copy of the text, because comparing h_name with itself later would not reveal that it had
  // been overwritten.
  const std::string name = mine->h_name;
  bool theirsFound = false;
  // The result leaves the thread in a flag that is read only after the join, which orders the
  // write before the read.
  std::thread other([&] { theirsFound = platform::gethostbyname("127.0.0.1") != nullptr; });
  other.join();
  EXPECT_TRUE(theirsFound);
  EXPECT_EQ(mine->h_name, name);
  EXPECT_EQ(Addresses(*mine).at(0), kLoopbackBytes);
}

// The top-level name "invalid" is reserved and never registered, so no lookup of it can succeed.
TEST_F(NameLookup, ReservedInvalidNameIsNotFound) {
  WSASetLastError(0);
  EXPECT_EQ(platform::gethostbyname("velloran-no-such-host.invalid"), nullptr);
  // Without a reachable name server the resolver can only say "try again".
  const int error = WSAGetLastError();
  EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN) << error;
}

// ---- Kernel services ---------------------------------------------------------------------

TEST(Kernel, CounterCountsNanosecondsOfOneMonotonicClock) {
  LONGLONG frequency = 0;
  EXPECT_NE(platform::QueryPerformanceFrequency(&frequency), 0);
  // One tick is one nanosecond, which lets the test compare counter differences with nanosecond
  // counts directly.
  EXPECT_EQ(frequency, 1'000'000'000);

  LONGLONG previous = 0;
  ASSERT_NE(platform::QueryPerformanceCounter(&previous), 0);
  for (int i = 0; i < 10000; ++i) {
    LONGLONG now = 0;
    ASSERT_NE(platform::QueryPerformanceCounter(&now), 0);
    // Two readings in a row may be equal, but the counter must not go back.
    ASSERT_GE(now, previous);
    previous = now;
  }

  // A span of the steady clock lies inside the counter's span around it.
  LONGLONG before = 0;
  LONGLONG after = 0;
  platform::QueryPerformanceCounter(&before);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  platform::QueryPerformanceCounter(&after);
  // The counter is read outside both steady clock readings, so its span cannot be the shorter one
  // if the two run alike. The 100 ms above it leave room for the thread being suspended between
  // the readings.
  EXPECT_GE(after - before, steady.count());
  EXPECT_LT(after - before, steady.count() + 100'000'000);
}

TEST(Kernel, ThreadIdIsDrawnOncePerThread) {
  // Random 32-bit values: two threads drawing the same one is a chance of one in 2^32.
  const DWORD mine = platform::GetCurrentThreadId();
  EXPECT_EQ(platform::GetCurrentThreadId(), mine) << "the same for the thread's whole life";
  // Starts out equal to mine, so the check below fails unless the thread really stored another id.
  DWORD theirs = mine;
  std::thread other([&] { theirs = platform::GetCurrentThreadId(); });
  other.join();
  EXPECT_NE(theirs, mine);
  // A forked child begins with a copy of the parent's memory, including any id already drawn, so
  // the layer has to discard that copy.
  EXPECT_NE(posix_support::ThreadIdOfAForkedChild(), mine) << "a child of fork draws anew";
  EXPECT_EQ(platform::GetCurrentThreadId(), mine);
}

TEST(Kernel, SleepLastsItsWholeTimeThroughASignal) {
  // The handler must be in place before the signal is sent, as the default action of SIGUSR1 ends
  // the process.
  ASSERT_TRUE(posix_support::InstallCountingUsr1Handler());
  // Taken here and not inside the lambda, where it would name the interrupting thread.
  const std::thread::native_handle_type sleeper = posix_support::CurrentThread();
  bool sent = false;
  const Clock::time_point start = Clock::now();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sent = posix_support::SendUsr1(sleeper);
  });
  platform::Sleep(200);
  const std::int64_t elapsed = MillisecondsSince(start);
  // The join makes sent readable and ensures the signal has been sent before the handler is taken
  // away. The handler is restored before the ASSERT below, which could leave the test early.
  interrupter.join();
  posix_support::RestoreUsr1Handler();

  ASSERT_TRUE(sent);
  EXPECT_EQ(posix_support::Usr1Count(), 1) << "the signal must have reached the sleeper";
  // No slack below: a sleep cut short by the signal would end after about 60 ms, so the layer has
  // to go on sleeping for the time that is left, about 140 ms.
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 5000);
}

}  // namespace
