#ifndef VELLORAN_ECHO_PERF_CLOCK_H
#define VELLORAN_ECHO_PERF_CLOCK_H

#include <cstdint>

// A reading of the platform's high-resolution performance counter.
std::int64_t ReadCounter();

// The span from one reading to another in milliseconds; negative when to is the earlier one.
// The counter's rate is asked for afresh each time; a rate of 0 (no counter) gives 0.0.
double ElapsedMilliseconds(std::int64_t from, std::int64_t to);

#endif  // VELLORAN_ECHO_PERF_CLOCK_H
