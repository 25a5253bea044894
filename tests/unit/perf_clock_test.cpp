#include "echo/perf_clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "tests/fake/fake_platform.h"

namespace {

class PerfClock : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_F(PerfClock, ReadCounterReturnsTheCounter) {
  fake::script().counterReadings = {123456789012345, -5};
  EXPECT_EQ(ReadCounter(), 123456789012345);
  EXPECT_EQ(ReadCounter(), -5);
}

TEST_F(PerfClock, ConvertsSpansToMilliseconds) {
  struct Case {
    std::int64_t frequency;
    std::int64_t from;
    std::int64_t to;
    double want;
  };
  const std::vector<Case> cases = {
      {1'000'000'000, 0, 1'000'000'000, 1000.0},  // one second's worth of counts
      {1'000'000'000, 7, 1'500'000'007, 1500.0},  //
      {3'579'545, 100, 100 + 3'579'545, 1000.0},  // an old-style counter rate
      {1'000'000'000, 1'000'000, 0, -1.0},        // a later stamp gives a negative span
      {0, 0, 1'000'000'000, 0.0},                 // no counter: every span is 0
      {0, 1'000'000'000, 0, 0.0},                 //
      {10, 0, 161, 16100.000000000002},           // divided first, then scaled
      {1'000'000'000, 0, 1234567, 1.234567},      //
      // A stamp from the network at the counter's far end: the difference wraps, as the
      // counter's own arithmetic does, and never overflows.
      {1'000'000'000, INT64_MIN, 0, -9223372036854.777},
      {1'000'000'000, 1, INT64_MIN, 9223372036854.777},
  };
  for (const Case& c : cases) {
    fake::script().frequency = c.frequency;
    EXPECT_EQ(ElapsedMilliseconds(c.from, c.to), c.want)
        << c.frequency << " from " << c.from << " to " << c.to;
  }
}

TEST_F(PerfClock, AsksForTheFrequencyEveryTime) {
  fake::script().frequency = 1000;
  EXPECT_EQ(ElapsedMilliseconds(0, 1000), 1000.0);
  fake::script().frequency = 2000;
  EXPECT_EQ(ElapsedMilliseconds(0, 1000), 500.0);
  EXPECT_EQ(fake::record().frequencyReads, 2);
}

}  // namespace
