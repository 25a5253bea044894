// The kernel services of the Linux layer: the counter, thread identity, sleeping.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "tests/unit/posix_layer_test.h"
#include "tests/unit/posix_test_support.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

TEST(Kernel, CounterCountsNanosecondsOfOneMonotonicClock) {
  LONGLONG frequency = 0;
  EXPECT_NE(platform::QueryPerformanceFrequency(&frequency), 0);
  EXPECT_EQ(frequency, 1'000'000'000);

  LONGLONG previous = 0;
  ASSERT_NE(platform::QueryPerformanceCounter(&previous), 0);
  for (int i = 0; i < 10000; ++i) {
    LONGLONG now = 0;
    ASSERT_NE(platform::QueryPerformanceCounter(&now), 0);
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
  EXPECT_GE(after - before, steady.count());
  EXPECT_LT(after - before, steady.count() + 100'000'000);
}

TEST(Kernel, ThreadIdIsDrawnOncePerThread) {
  // Random 32-bit values: two threads drawing the same one is a chance of one in 2^32.
  const DWORD mine = platform::GetCurrentThreadId();
  EXPECT_EQ(platform::GetCurrentThreadId(), mine) << "the same for the thread's whole life";
  DWORD theirs = mine;
  std::thread other([&] { theirs = platform::GetCurrentThreadId(); });
  other.join();
  EXPECT_NE(theirs, mine);
  EXPECT_NE(posix_support::ThreadIdOfAForkedChild(), mine) << "a child of fork draws anew";
  EXPECT_EQ(platform::GetCurrentThreadId(), mine);
}

TEST(Kernel, SleepLastsItsWholeTimeThroughASignal) {
  ASSERT_TRUE(posix_support::InstallCountingUsr1Handler());
  const std::thread::native_handle_type sleeper = posix_support::CurrentThread();
  bool sent = false;
  const Clock::time_point start = Clock::now();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sent = posix_support::SendUsr1(sleeper);
  });
  platform::Sleep(200);
  const std::int64_t elapsed = MillisecondsSince(start);
  interrupter.join();
  posix_support::RestoreUsr1Handler();

  ASSERT_TRUE(sent);
  EXPECT_EQ(posix_support::Usr1Count(), 1) << "the signal must have reached the sleeper";
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 5000);
}

TEST(Kernel, SleepNeverEndsBeforeItsTimeByTheMonotonicClock) {
  // The deadline is the start plus whole seconds plus the rest in nanoseconds, which carries
  // into the seconds when the sleep begins late in a second of the clock: one sleep begins
  // early in a second, one late.
  struct Case {
    const char* name;
    long fromNs;
    long toNs;
  };
  const Case cases[] = {
      {"begun early in a second", 0, 400'000'000},
      {"begun late in a second, the rest carried", 600'000'000, 950'000'000},
  };
  for (const Case& c : cases) {
    const Clock::time_point looking = Clock::now();
    timespec now{};
    for (;;) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_nsec >= c.fromNs && now.tv_nsec < c.toNs) ||
          Clock::now() - looking > std::chrono::seconds(10)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(now.tv_nsec >= c.fromNs && now.tv_nsec < c.toNs)
        << c.name << ": the clock never came to that part of a second";
    const Clock::time_point start = Clock::now();
    platform::Sleep(1500);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // Not one nanosecond short; late only as far as a busy machine may make it.
    EXPECT_GE(elapsed, 1'500'000'000) << c.name;
    EXPECT_LT(elapsed, 5'000'000'000) << c.name;
  }
}

}  // namespace
}  // namespace platform_test
