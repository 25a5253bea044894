#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

constexpr LONGLONG NanosecondsPerSecond = 1'000'000'000;
constexpr LONGLONG NanosecondsPerMillisecond = 1'000'000;

// A Linux thread id is unique only inside its PID namespace: programs in two containers that
// share a network see each other's datagrams, and both would be thread 1. A value drawn from
// the kernel's random source once per thread tells them apart, as Windows' system-wide thread
// identifiers do.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the identity of a thread.
thread_local DWORD threadId = 0;
thread_local bool threadIdDrawn = false;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

// The C library's once rather than the C++ library's, which the program does without.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
pthread_once_t atForkRegistered = PTHREAD_ONCE_INIT;

void ForgetThreadId() { threadIdDrawn = false; }

void RegisterAtFork() { ::pthread_atfork(nullptr, nullptr, ForgetThreadId); }

DWORD DrawThreadId() {
  DWORD drawn = 0;
  ssize_t got = 0;
  do {
    got = ::getrandom(&drawn, sizeof drawn, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof drawn)) {
    // Without the random source, mix what differs between processes and between moments.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    drawn = static_cast<DWORD>(now.tv_nsec) ^ (static_cast<DWORD>(::getpid()) << 16U) ^
            static_cast<DWORD>(::gettid());
  }
  return drawn;
}

}  // namespace

DWORD GetCurrentThreadId() {
  // The child of a fork is another thread: it draws a value of its own when first asked.
  ::pthread_once(&atForkRegistered, RegisterAtFork);
  if (!threadIdDrawn) {
    threadId = DrawThreadId();
    threadIdDrawn = true;
  }
  return threadId;
}

// The monotonic clock is one counter for every processor, so readings taken on different
// processors compare directly.
BOOL QueryPerformanceCounter(LONGLONG* count) {
  timespec now{};
  if (count == nullptr || ::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  *count = static_cast<LONGLONG>(now.tv_sec) * NanosecondsPerSecond + now.tv_nsec;
  return 1;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  if (frequency == nullptr) {
    return 0;
  }
  *frequency = NanosecondsPerSecond;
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
                      static_cast<decltype(deadline.tv_nsec)>(NanosecondsPerMillisecond);
  if (deadline.tv_nsec >= NanosecondsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= NanosecondsPerSecond;
  }
  // Windows has no signals to cut a sleep short; an absolute deadline lets a handled signal
  // neither shorten the sleep nor stretch it on the retry.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace platform
