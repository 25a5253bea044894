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
  // The stamp of a reply comes from the network, so the span may be anything: the difference
  // wraps around as the counter's two's-complement arithmetic does, instead of overflowing.
  const auto difference =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from));
  // Divide first, then scale: the order fixes the rounding of the printed time.
  return static_cast<double>(difference) / static_cast<double>(frequency) * 1000.0;
}
