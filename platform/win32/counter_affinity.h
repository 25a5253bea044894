// Which processor the program's thread keeps to, decided from the version of Windows: a pure
// function, free of the system's headers, so that the decision is tested on any build machine.
//
// Before Vista, Windows may take the performance counter from each processor's own time-stamp
// counter, and two processors need not agree: a thread that moves to another processor
// between the stamp of a request and the reading after its answer may see time run backwards
// (the negative ping times of early dual-core machines). The stamp and that reading lie on
// either side of a blocking receive, during which the thread may move, so on those systems the
// thread stays on one processor for the whole run. Vista and later keep one counter for all
// processors, and there the thread is left free.
#ifndef VELLORAN_PLATFORM_WIN32_COUNTER_AFFINITY_H
#define VELLORAN_PLATFORM_WIN32_COUNTER_AFFINITY_H

#include <cstdint>

namespace platform::win32 {

// Vista is Windows 6.0; XP is 5.1, its 64-bit edition and Server 2003 are 5.2.
inline constexpr std::uint32_t FirstVersionWithOneCounter = 6;

// The affinity mask to confine the thread to, given the major version that the system
// reports and the process's own affinity mask; 0 to leave the thread as it is. The lowest
// processor the process may use: XP cannot tell a thread which processor it is on.
constexpr std::uintptr_t CounterAffinity(std::uint32_t majorVersion, std::uintptr_t processMask) {
  if (majorVersion >= FirstVersionWithOneCounter) {
    return 0;
  }
  return processMask & (~processMask + 1);
}

// Asks the system for its version and the process's mask and confines the calling thread as
// CounterAffinity decides; failures leave the thread as it is. Called once, before the socket
// layer starts, so that every counter reading of the run comes from the one processor.
void ConfineCounterBeforeVista();

}  // namespace platform::win32

#endif  // VELLORAN_PLATFORM_WIN32_COUNTER_AFFINITY_H
