#include "platform/win32/counter_affinity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using platform::win32::CounterAffinity;

constexpr std::uintptr_t Highest = std::uintptr_t{1}
                                   << (std::numeric_limits<std::uintptr_t>::digits - 1);
constexpr std::uintptr_t All = std::numeric_limits<std::uintptr_t>::max();

// The decision is made when the program starts, before anything can be reported; it must be
// right for the version and the mask alone.
TEST(CounterAffinity, ConfinesOnlyBeforeVistaToTheLowestProcessorOfTheProcess) {
  struct Case {
    const char* system;
    std::uint32_t major;
    std::uintptr_t processMask;
    std::uintptr_t want;
  };
  const std::vector<Case> cases = {
      // Before Vista: the lowest processor the process may use.
      {"XP, two processors", 5, 0b11, 0b01},
      {"XP, one processor", 5, 0b1, 0b1},
      {"XP, a process kept off processor 0", 5, 0b1100, 0b0100},
      {"XP, only the highest processor", 5, Highest, Highest},
      {"XP, every processor", 5, All, 0b1},
      {"Windows 2000 and XP x64 (5.0, 5.2)", 5, 0b1010, 0b0010},
      {"NT 4", 4, 0b110, 0b010},
      // A process with no processor at all cannot be confined to one.
      {"XP, an empty mask", 5, 0, 0},
      // Vista and later keep one counter for all processors: the thread stays free.
      {"Vista and 7 (6.x)", 6, 0b11, 0},
      {"Vista, one processor", 6, 0b1, 0},
      {"Windows 10 and 11", 10, 0b1111, 0},
      {"a version yet to come", 11, All, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CounterAffinity(c.major, c.processMask), c.want)
        << c.system << ": version " << c.major << ", process mask " << c.processMask;
  }
}

// The result is always one processor of the process's own mask, or none.
TEST(CounterAffinity, NeverLeavesTheProcessMaskOrPicksTwo) {
  for (std::uintptr_t mask = 0; mask < 4096; ++mask) {
    const std::uintptr_t chosen = CounterAffinity(5, mask);
    EXPECT_EQ(chosen & ~mask, 0U) << mask;
    EXPECT_EQ(chosen & (chosen - 1), 0U) << mask;
    EXPECT_EQ(chosen == 0, mask == 0) << mask;
  }
}

}  // namespace
