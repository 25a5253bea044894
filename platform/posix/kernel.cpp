#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

constexpr LONGLONG kNanosecondsPerSecond = 1'000'000'000;
constexpr LONGLONG kNanosecondsPerMillisecond = 1'000'000;

}  // namespace

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::gettid()); }

// The monotonic clock is one counter for every processor, so readings taken on different
// processors compare directly.
BOOL QueryPerformanceCounter(LONGLONG* count) {
  timespec now{};
  if (count == nullptr || ::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  *count = static_cast<LONGLONG>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
  return 1;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  if (frequency == nullptr) {
    return 0;
  }
  *frequency = kNanosecondsPerSecond;
  return 1;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    // Windows gives up the rest of the time slice.
    ::sched_yield();
    return;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<decltype(deadline.tv_sec)>(milliseconds / 1000U);
  deadline.tv_nsec += static_cast<decltype(deadline.tv_nsec)>(milliseconds % 1000U) *
                      static_cast<decltype(deadline.tv_nsec)>(kNanosecondsPerMillisecond);
  if (deadline.tv_nsec >= kNanosecondsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosecondsPerSecond;
  }
  // Windows has no signals to cut a sleep short; an absolute deadline lets a handled signal
  // neither shorten the sleep nor stretch it on the retry.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace platform
