// The Linux layer's arrival stamps when the wall clock is stepped during a receive: the kernel
// stamps a datagram on the wall clock, the layer moves the stamp onto the counter, and a step
// between the two must not move the answer in time. The wall clock is stepped as the layer
// reads it (tests/unit/shifted_wall_clock.h); the datagrams go over loopback UDP in a network
// namespace of the test's own (tests/harness/userns.py).
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/unit/posix_layer_test.h"
#include "tests/unit/posix_test_support.h"
#include "tests/unit/shifted_wall_clock.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

constexpr std::int64_t NsPerMs = 1'000'000;
// What an answer's time must come within of the real one when its stamp is used.
constexpr std::int64_t WithinNs = NsPerMs;
// How long the peer holds the answer: long enough that a stamp and a reading of the counter
// after a late wake-up cannot be mistaken for each other by much.
constexpr auto Hold = std::chrono::milliseconds(100);

LONGLONG Counter() {
  LONGLONG now = 0;
  platform::QueryPerformanceCounter(&now);
  return now;
}

double Ms(LONGLONG ns) { return static_cast<double>(ns) / NsPerMs; }

class ClockStep : public Sockets {
 protected:
  void TearDown() override {
    shifted_wall_clock::Reset();
    Sockets::TearDown();
  }
};

TEST_F(ClockStep, AStepBetweenArrivalAndReadingNeverMovesTheAnswer) {
  if (!posix_support::SystemStampsArrivals()) {
    GTEST_SKIP() << "the system stamps no arrivals here (SO_TIMESTAMPNS refused)";
  }
  struct Case {
    const char* name;
    std::int64_t stepNs;
    bool stampUsed;  // or the caller falls back on the counter
  };
  const Case cases[] = {
      {"no step", 0, true},
      // Below the bound: the time moves by less than a millisecond, and the stamp stands.
      {"+0.5 ms", NsPerMs / 2, true},
      {"+40 ms", 40 * NsPerMs, false},
      {"+150 ms", 150 * NsPerMs, false},
      {"-40 ms", -40 * NsPerMs, false},
  };
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(OpenPair(&pair));
  const SOCKET receiver = pair.receiver;
  const int waiter = posix_support::KernelThreadId();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shifted_wall_clock::Reset();
    shifted_wall_clock::Watch();
    LONGLONG sentBefore = 0;
    LONGLONG sentAfter = 0;
    bool waited = false;
    int sent = 0;
    // The peer: once the receive waits, it holds the answer, then the wall clock steps and the
    // answer goes. The kernel stamps it on the real wall clock, and every reading the layer
    // makes from then on is on the stepped one.
    std::thread peer([&] {
      for (int i = 0; i < 5000 && !waited; ++i) {
        waited = posix_support::ThreadAsleep(waiter);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(Hold);
      shifted_wall_clock::Step(c.stepNs);
      sentBefore = Counter();
      sent = platform::sendto(pair.sender, "answer", 6, 0, AsGeneric(pair.to), AddressLength);
      sentAfter = Counter();
    });
    const LONGLONG start = Counter();
    std::array<char, 16> buffer{};
    const int received = platform::recvfrom(receiver, buffer.data(), 16, 0, nullptr, nullptr);
    const LONGLONG readAfter = Counter();
    peer.join();
    ASSERT_TRUE(waited) << "the receive never waited";
    ASSERT_EQ(sent, 6);
    ASSERT_EQ(received, 6) << WSAGetLastError();
    EXPECT_GE(shifted_wall_clock::Readings(), 1) << "the layer never read the wall clock";
    LONGLONG arrival = 0;
    const bool stamped = platform::GetArrivalCounter(receiver, &arrival) != 0;
    // What the program reports: the stamp, or the counter read after the receive.
    const LONGLONG end = stamped ? arrival : readAfter;
    std::printf("%-8s time=%.3fms real=%.3f..%.3fms %s\n", c.name, Ms(end - start),
                Ms(sentBefore - start), Ms(sentAfter - start),
                stamped ? "(the stamp)" : "(the counter after the receive)");
    EXPECT_EQ(stamped, c.stampUsed)
        << "time=" << Ms(end - start) << "ms, real " << Ms(sentBefore - start) << "ms";
    if (stamped) {
      EXPECT_GE(arrival, sentBefore - WithinNs) << Ms(arrival - sentBefore) << " ms";
      EXPECT_LE(arrival, sentAfter + WithinNs) << Ms(arrival - sentAfter) << " ms";
    } else {
      EXPECT_GE(end, sentBefore);
    }
  }
}

}  // namespace
}  // namespace platform_test
