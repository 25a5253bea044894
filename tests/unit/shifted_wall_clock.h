// A clock_gettime of the tests' own, linked into a test binary with -Wl,--wrap=clock_gettime
// in front of the C library's, so that a test can step the wall clock as the Linux layer reads
// it without setting the machine's. The kernel's own stamps stay on the real wall clock:
// stepping the readings from a moment on is a step of the wall clock at that moment, as far
// as anything stamped before it is concerned.
//
// No system header here: the test that uses it includes platform/platform.h.
#ifndef VELLORAN_TESTS_UNIT_SHIFTED_WALL_CLOCK_H
#define VELLORAN_TESTS_UNIT_SHIFTED_WALL_CLOCK_H

#include <cstdint>

namespace shifted_wall_clock {

// The calling thread's readings of CLOCK_REALTIME are the ones that steps shift; no other
// thread's, and no other clock's.
void Watch();
// From now on, those readings are shifted by shiftNs (all steps so far together).
void Step(std::int64_t shiftNs);
// No shift any more, and no thread watched.
void Reset();
// How many readings of CLOCK_REALTIME the watched thread made since Watch, and how many of
// them were shifted.
int Readings();
int ShiftedReadings();

}  // namespace shifted_wall_clock

#endif  // VELLORAN_TESTS_UNIT_SHIFTED_WALL_CLOCK_H
