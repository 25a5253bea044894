// The Linux layer's sockets: start-up and shutdown, the sockets it opens, their options and
// errors, and datagrams over loopback UDP. Tests of the layer that need sockets on loopback
// (waits, stamps) belong in this binary, in this file or next to it.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/socket_layer.h"
#include "tests/unit/posix_layer_test.h"
#include "tests/unit/posix_test_support.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

// ---- Start-up and shutdown ---------------------------------------------------------------

TEST(Startup, GrantsVersionTwoTwoAndCountsOneStart) {
  WSADATA data{};
  ASSERT_EQ(platform::WSAStartup(Version22, &data), 0);
  EXPECT_EQ(data.wVersion, Version22);
  EXPECT_EQ(data.wHighVersion, Version22);
  EXPECT_EQ(platform::WSACleanup(), 0);
  EXPECT_EQ(platform::WSACleanup(), SOCKET_ERROR) << "a second start was counted";
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Startup, RefusesEveryVersionBeforeTwoTwo) {
  struct Case {
    WORD requested;
    int result;
  };
  const Case cases[] = {
      {0x0303, 0},                   // 3.3: 2.2 is granted
      {0x0003, 0},                   // 3.0
      {0x0102, WSAVERNOTSUPPORTED},  // 2.1
      {0x0002, WSAVERNOTSUPPORTED},  // 2.0
      {0x0101, WSAVERNOTSUPPORTED},
      {0x0000, WSAVERNOTSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("requested " + std::to_string(c.requested));
    WSADATA data{};
    EXPECT_EQ(platform::WSAStartup(c.requested, &data), c.result);
    EXPECT_EQ(data.wHighVersion, Version22);
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, Version22);
      EXPECT_EQ(platform::WSACleanup(), 0);
    }
    // Exactly one start counted for a success, none for a refusal.
    EXPECT_EQ(platform::WSACleanup(), SOCKET_ERROR);
  }
}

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
    WSASetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED) << c.call;
  }
}

TEST(Startup, LastCleanupClosesEverySocketLeftOpen) {
  WSADATA data{};
  ASSERT_EQ(platform::WSAStartup(Version22, &data), 0);
  ASSERT_EQ(platform::WSAStartup(Version22, &data), 0);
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
  ASSERT_EQ(platform::WSAStartup(Version22, &data), 0);
  EXPECT_EQ(platform::closesocket(first), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(platform::WSACleanup(), 0);
}

TEST(Startup, OpensAsManySocketsAsItsTableHoldsAndThenRefuses) {
  WSADATA data{};
  ASSERT_EQ(platform::WSAStartup(Version22, &data), 0);
  std::vector<SOCKET> open;
  for (std::size_t i = 0; i < platform::posix::MaxOpenSockets; ++i) {
    const SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET) << "socket " << i << " refused with " << WSAGetLastError();
    open.push_back(s);
  }
  const int descriptorsBefore = posix_support::OpenDescriptorCount();
  EXPECT_EQ(platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
  EXPECT_EQ(posix_support::OpenDescriptorCount(), descriptorsBefore) << "a refused socket leaked";

  // A closed socket's row is free again, and every socket stays usable.
  ASSERT_EQ(platform::closesocket(open[3]), 0);
  const SOCKET again = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(again, INVALID_SOCKET);
  open[3] = again;
  for (const SOCKET s : open) {
    EXPECT_EQ(SetTimeout(s, SO_RCVTIMEO, 5), 0) << s;
  }
  ASSERT_EQ(platform::WSACleanup(), 0);
  for (const SOCKET s : open) {
    EXPECT_TRUE(posix_support::DescriptorClosed(s)) << s;
  }
}

// ---- Sockets -----------------------------------------------------------------------------

TEST_F(Sockets, OpensTheKernelsSocketOrRefusesTheArguments) {
  struct Case {
    int af;
    int type;
    int protocol;
    const char* kernelSocket;  // nullptr: refused
    int error;
  };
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
       [&] { return platform::sendto(s, buffer.data(), 4, 0, AsGeneric(foreign), AddressLength); },
       WSAEAFNOSUPPORT},
      {"recvfrom, 8-byte address",
       [&] {
         int length = 8;
         return platform::recvfrom(s, buffer.data(), 16, 0, fromGeneric, &length);
       },
       WSAEFAULT},
      {"closesocket, stranger", [&] { return platform::closesocket(stranger); }, WSAENOTSOCK},
      {"setsockopt, stranger",
       [&] { return platform::setsockopt(stranger, SOL_SOCKET, SO_RCVTIMEO, value, 4); },
       WSAENOTSOCK},
      {"sendto, stranger",
       [&] {
         return platform::sendto(stranger, buffer.data(), 4, 0, AsGeneric(to), AddressLength);
       },
       WSAENOTSOCK},
      {"recvfrom, stranger",
       [&] {
         int length = AddressLength;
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
  EXPECT_FALSE(posix_support::DescriptorClosed(stranger));
}

// ---- Receiving over loopback: the wait, the datagram, its sender -------------------------

// A socket with a receive time-out of 1.5 s that nothing sends to. A time-out that never
// comes must fail the test, not hang it: 5 s after Watch(), a datagram from a second socket
// ends the wait, unless Returned() came first.
class SilentSocket {
 public:
  SilentSocket()
      : socket_(Sockets::OpenLoopbackUdp(&port_)),
        watchdog_(Sockets::OpenLoopbackUdp(&watchdogPort_)) {}
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  SilentSocket(SilentSocket&&) = delete;
  SilentSocket& operator=(SilentSocket&&) = delete;
  ~SilentSocket() { Returned(); }

  // Fails (fatally, in the caller) where a socket could not be opened or given its time-out.
  void Watch() {
    ASSERT_NE(socket_, INVALID_SOCKET);
    ASSERT_NE(watchdog_, INVALID_SOCKET);
    ASSERT_EQ(SetTimeout(socket_, SO_RCVTIMEO, 1500), 0);
    rescue_ = std::thread([this, done = returned_.get_future()] {
      if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        const platform::sockaddr_in to = LoopbackAddress(port_);
        platform::sendto(watchdog_, "x", 1, 0, AsGeneric(to), AddressLength);
      }
    });
  }
  void Returned() {
    if (rescue_.joinable()) {
      returned_.set_value();
      rescue_.join();
    }
  }
  [[nodiscard]] SOCKET Socket() const { return socket_; }

 private:
  int port_ = 0;
  int watchdogPort_ = 0;
  SOCKET socket_;
  SOCKET watchdog_;
  std::promise<void> returned_;
  std::thread rescue_;
};

TEST_F(Sockets, ReceiveTimeOutEndsTheWaitWithTimedOut) {
  SilentSocket silent;
  ASSERT_NO_FATAL_FAILURE(silent.Watch());
  std::array<char, 64> buffer{};
  platform::sockaddr_in from{};
  int fromLength = AddressLength;
  const Clock::time_point start = Clock::now();
  const int received = platform::recvfrom(
      silent.Socket(), buffer.data(), static_cast<int>(buffer.size()), 0,
      reinterpret_cast<platform::sockaddr*>(&from),  // NOLINT(*-reinterpret-cast)
      &fromLength);
  const std::int64_t elapsed = MillisecondsSince(start);
  const int error = WSAGetLastError();
  silent.Returned();

  EXPECT_EQ(received, SOCKET_ERROR);
  EXPECT_EQ(error, WSAETIMEDOUT);
  EXPECT_GE(elapsed, 1400);
  EXPECT_LT(elapsed, 5000);
}

TEST_F(Sockets, ASilentWaitSleepsInTheKernel) {
  SilentSocket silent;
  ASSERT_NO_FATAL_FAILURE(silent.Watch());
  std::array<char, 64> buffer{};
  const std::int64_t cpuBefore = posix_support::ThreadCpuNanoseconds();
  const Clock::time_point start = Clock::now();
  const int received = platform::recvfrom(silent.Socket(), buffer.data(),
                                          static_cast<int>(buffer.size()), 0, nullptr, nullptr);
  const std::int64_t elapsed = MillisecondsSince(start);
  const std::int64_t cpuMs = (posix_support::ThreadCpuNanoseconds() - cpuBefore) / 1'000'000;
  const int error = WSAGetLastError();
  silent.Returned();

  EXPECT_EQ(received, SOCKET_ERROR);
  EXPECT_EQ(error, WSAETIMEDOUT);
  EXPECT_GE(elapsed, 1500);
  // A wait that polled for the wrong readiness would return at once, again and again, and
  // spin on the processor for all of its 1.5 s with the same result.
  EXPECT_LT(cpuMs, 150) << "milliseconds of processor time in a wait of " << elapsed;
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
                               AsGeneric(to), AddressLength),
              static_cast<int>(c.sent))
        << WSAGetLastError();

    // Guard bytes past the length given, and a sender record wider than needed and dirty.
    std::vector<char> buffer(static_cast<std::size_t>(c.bufferLength) + 64, '\x5a');
    struct {
      platform::sockaddr_in address;
      std::array<char, 8> beyond;
    } from{};
    std::memset(&from, 0xa5, sizeof from);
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
    const auto delivered = static_cast<std::size_t>(c.bufferLength) < c.sent
                               ? static_cast<std::size_t>(c.bufferLength)
                               : c.sent;
    EXPECT_EQ(std::memcmp(buffer.data(), datagram.data(), delivered), 0);
    EXPECT_EQ(buffer[static_cast<std::size_t>(c.bufferLength)], '\x5a') << "wrote past the buffer";
    EXPECT_EQ(fromLength, AddressLength);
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
  ASSERT_EQ(platform::sendto(sender, last.data(), 7, 0, AsGeneric(to), AddressLength), 7);
  std::array<char, 16> buffer{};
  EXPECT_EQ(platform::recvfrom(receiver, buffer.data(), 16, 0, nullptr, nullptr), 7);
}

TEST_F(Sockets, FlagsAreNotSupported) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(OpenPair(&pair));
  const auto& [receiver, sender, senderPort, to] = pair;
  std::array<char, 16> buffer{};
  for (const int flags : {0x1, 0x2, 0x4, 0x100}) {  // out of band, peek, no routing, unknown
    WSASetLastError(0);
    EXPECT_EQ(platform::sendto(sender, buffer.data(), 4, flags, AsGeneric(to), AddressLength),
              SOCKET_ERROR)
        << flags;
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP) << flags;
    WSASetLastError(0);
    EXPECT_EQ(platform::recvfrom(receiver, buffer.data(), 16, flags, nullptr, nullptr),
              SOCKET_ERROR)
        << flags;
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP) << flags;
  }
}

TEST_F(Sockets, AnInterruptedWaitKeepsItsDeadline) {
  int port = 0;
  const SOCKET s = OpenLoopbackUdp(&port);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(SetTimeout(s, SO_RCVTIMEO, 1500), 0);
  ASSERT_TRUE(posix_support::InstallCountingUsr1Handler());
  // A handled signal 1 s into the wait: the wait goes on for the half second it has left,
  // not for a fresh 1.5 s.
  const std::thread::native_handle_type waiter = posix_support::CurrentThread();
  bool sent = false;
  Clock::time_point signalled;
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    signalled = Clock::now();
    sent = posix_support::SendUsr1(waiter);
  });
  std::array<char, 16> buffer{};
  const Clock::time_point start = Clock::now();
  const int received = platform::recvfrom(s, buffer.data(), 16, 0, nullptr, nullptr);
  const Clock::time_point end = Clock::now();
  const int error = WSAGetLastError();
  interrupter.join();
  posix_support::RestoreUsr1Handler();

  ASSERT_TRUE(sent);
  EXPECT_EQ(posix_support::Usr1Count(), 1) << "the signal must have reached the wait";
  EXPECT_EQ(received, SOCKET_ERROR);
  EXPECT_EQ(error, WSAETIMEDOUT);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count(), 1400);
  // Measured from the signal, which a loaded machine may send late: a wait begun anew would
  // last a whole 1.5 s more, the one that kept its deadline at most what was left of it.
  const auto afterSignal =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - signalled).count();
  EXPECT_LT(afterSignal, 1300) << "the wait started again after the signal";
}

TEST_F(Sockets, ADatagramsArrivalLiesBetweenItsSendingAndItsReceipt) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(OpenPair(&pair));
  const auto& [receiver, sender, senderPort, to] = pair;
  LONGLONG arrival = 0;
  EXPECT_EQ(platform::GetArrivalCounter(receiver, &arrival), 0) << "nothing received yet";
  EXPECT_EQ(platform::GetArrivalCounter(INVALID_SOCKET, &arrival), 0);

  LONGLONG before = 0;
  LONGLONG after = 0;
  platform::QueryPerformanceCounter(&before);
  ASSERT_EQ(platform::sendto(sender, "stamp", 5, 0, AsGeneric(to), AddressLength), 5);
  // Read well after it arrived: the stamp must be the arrival, not the reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::array<char, 16> buffer{};
  ASSERT_EQ(platform::recvfrom(receiver, buffer.data(), 16, 0, nullptr, nullptr), 5);
  platform::QueryPerformanceCounter(&after);

  if (!posix_support::SystemStampsArrivals()) {
    // Where the system keeps no stamps (under QEMU's user-mode emulation), the layer must say
    // it has none, so that the caller reads the counter itself.
    EXPECT_EQ(platform::GetArrivalCounter(receiver, &arrival), 0)
        << "the system refuses SO_TIMESTAMPNS here: no stamp can be had";
    return;
  }
  ASSERT_EQ(platform::GetArrivalCounter(receiver, &arrival), 1);
  EXPECT_GE(arrival, before);
  EXPECT_LE(arrival, after);
  EXPECT_GE(after - arrival, 40'000'000) << "the stamp is that of the receive, not the arrival";
}

// ---- Sending into a full buffer --------------------------------------------------------

// The link that tests/harness/userns.py --link makes: no neighbour on it ever answers, so
// what is sent to one waits in the kernel's queue for it and holds the sender's buffer.
constexpr const char* QuietLink = "vel0";

TEST_F(Sockets, ASendIntoAFullBufferWaitsForRoomUntilTheSendTimeOut) {
  struct Case {
    const char* name;
    std::uint8_t neighbour;  // 198.51.100.x
    bool roomComes;          // the neighbour answers once the send waits
    std::int32_t sendTimeoutMs;
    int result;  // the count, or SOCKET_ERROR
    int error;
  };
  const Case cases[] = {
      // Room comes long before the time-out, and the send goes at once.
      {"room comes", 98, true, 10000, 32, 0},
      {"no room within the time-out", 99, false, 1500, SOCKET_ERROR, WSAETIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    ASSERT_EQ(SetTimeout(s, SO_SNDTIMEO, c.sendTimeoutMs), 0);
    // Another receive time-out, so that a send that waited by it shows.
    ASSERT_EQ(SetTimeout(s, SO_RCVTIMEO, 200), 0);
    platform::sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = posix_support::NetworkOrder16(9);
    to.sin_addr.s_addr = posix_support::Ipv4Address(198, 51, 100, c.neighbour);
    ASSERT_GT(posix_support::FillSendBuffer(s, to.sin_addr.s_addr, 9), 0)
        << "no room to fill: the test runs under tests/harness/userns.py --link";

    // The neighbour answers once the send has gone to sleep waiting for room, not before.
    const int sender = posix_support::KernelThreadId();
    std::atomic<bool> sending{false};
    std::atomic<bool> returned{false};
    bool sawItWait = false;
    bool answered = false;
    std::thread neighbour([&] {
      if (!c.roomComes) {
        return;
      }
      const Clock::time_point looking = Clock::now();
      while (!returned && Clock::now() - looking < std::chrono::seconds(30)) {
        if (sending && posix_support::ThreadAsleep(sender)) {
          sawItWait = true;
          answered = posix_support::AnswerForNeighbour(QuietLink, to.sin_addr.s_addr);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const std::vector<char> message = Pattern(32);
    WSASetLastError(0);
    const std::int64_t cpuBefore = posix_support::ThreadCpuNanoseconds();
    const Clock::time_point start = Clock::now();
    sending = true;
    const int sent = platform::sendto(s, message.data(), 32, 0, AsGeneric(to), AddressLength);
    const std::int64_t elapsed = MillisecondsSince(start);
    const std::int64_t cpuMs = (posix_support::ThreadCpuNanoseconds() - cpuBefore) / 1'000'000;
    const int error = WSAGetLastError();
    returned = true;
    neighbour.join();

    if (c.roomComes) {
      ASSERT_TRUE(sawItWait) << "the send never waited for room";
      ASSERT_TRUE(answered) << "the neighbour could not be given an answer";
      EXPECT_LT(elapsed, c.sendTimeoutMs / 2) << "it went when room came, not at its time-out";
    } else {
      EXPECT_GE(elapsed, c.sendTimeoutMs);
      EXPECT_LT(elapsed, c.sendTimeoutMs + 3500);
    }
    EXPECT_EQ(sent, c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_LT(cpuMs, 150) << "milliseconds of processor time in a wait of " << elapsed;
    EXPECT_EQ(platform::closesocket(s), 0);
  }
}

TEST_F(Sockets, ReadyingASendSendsNothingAndLeavesTheCodeAlone) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(OpenPair(&pair));
  const auto& [receiver, sender, senderPort, to] = pair;
  ASSERT_EQ(SetTimeout(receiver, SO_RCVTIMEO, 200), 0);
  const std::vector<char> message = Pattern(32);
  WSASetLastError(1234);
  EXPECT_EQ(platform::PrepareSendTo(sender, message.data(), 32, AsGeneric(to), AddressLength), 0);
  EXPECT_EQ(platform::PrepareSendTo(sender, message.data(), 32, AsGeneric(to), 8), SOCKET_ERROR);
  EXPECT_EQ(
      platform::PrepareSendTo(INVALID_SOCKET, message.data(), 32, AsGeneric(to), AddressLength),
      SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 1234);
  std::array<char, 64> buffer{};
  EXPECT_EQ(platform::recvfrom(receiver, buffer.data(), 64, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT) << "something was sent";
}

TEST_F(Sockets, NoSocketTakesAStandardDescriptor) {
  // Text written to a closed standard stream must not end up in a socket.
  const int saved = posix_support::SetAside(0);
  ASSERT_GE(saved, 0);
  const SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const std::string standardInput = posix_support::WhatIsOpenAt(0);
  posix_support::PutBack(saved, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_GT(s, 2U);
  EXPECT_EQ(standardInput, "/dev/null");
}

// ---- Last error --------------------------------------------------------------------------

TEST(LastError, IsKeptPerThread) {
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
  ASSERT_EQ(platform::WSAStartup(Version22, &data), 0);
  WSASetLastError(WSAEMSGSIZE);
  const SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(SetTimeout(s, SO_RCVTIMEO, 10), 0);
  EXPECT_EQ(platform::closesocket(s), 0);
  EXPECT_EQ(platform::WSACleanup(), 0);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
}

}  // namespace
}  // namespace platform_test
