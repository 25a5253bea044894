#include "tests/unit/shifted_wall_clock.h"

#include <time.h>  // NOLINT(modernize-deprecated-headers): clockid_t and the C declaration

#include <atomic>

// The linker sends every call to clock_gettime here, and __real_clock_gettime to the C
// library's; the names are the linker's.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" int __real_clock_gettime(clockid_t clock, timespec* time);
extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* time);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

namespace shifted_wall_clock {
namespace {

constexpr std::int64_t NsPerSecond = 1'000'000'000;

std::atomic<std::int64_t> shift{0};
std::atomic<int> readings{0};
std::atomic<int> shifted{0};
thread_local bool watched = false;

}  // namespace

void Watch() {
  readings = 0;
  shifted = 0;
  watched = true;
}

void Step(std::int64_t shiftNs) { shift = shiftNs; }

void Reset() {
  shift = 0;
  watched = false;
}

int Readings() { return readings; }
int ShiftedReadings() { return shifted; }

}  // namespace shifted_wall_clock

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* time) {
  namespace clock_ns = shifted_wall_clock;
  const int result = __real_clock_gettime(clock, time);
  if (result != 0 || clock != CLOCK_REALTIME || !clock_ns::watched) {
    return result;
  }
  ++clock_ns::readings;
  const std::int64_t by = clock_ns::shift;
  if (by == 0) {
    return result;
  }
  ++clock_ns::shifted;
  const std::int64_t ns =
      static_cast<std::int64_t>(time->tv_sec) * clock_ns::NsPerSecond + time->tv_nsec + by;
  time->tv_sec = static_cast<time_t>(ns / clock_ns::NsPerSecond);
  time->tv_nsec = static_cast<long>(ns % clock_ns::NsPerSecond);  // NOLINT(google-runtime-int)
  return result;
}
