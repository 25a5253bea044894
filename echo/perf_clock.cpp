#include "echo/perf_clock.h"

#include "platform/platform.h"

std::int64_t ReadCounter() {
  platform::LONGLONG count = 0;
  platform::QueryPerformanceCounter(&count);
  return count;
}

double ElapsedMilliseconds(std::int64_t from, std::int64_t to) {
  platform::LONGLONG frequency = 0;
  platform::QueryPerformanceFrequency(&frequency);
  if (frequency == 0) {
    return 0.0;
  }
  // Divide first, then scale: the order fixes the rounding of the printed time.
  const std::int64_t difference = to - from;
  return static_cast<double>(difference) / static_cast<double>(frequency) * 1000.0;
}
