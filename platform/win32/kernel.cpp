#include "platform/platform.h"
// System headers only after it: they define several of its names as macros.
#include <windows.h>

#include <cstdint>

#include "platform/win32/counter_affinity.h"

namespace platform {

static_assert(sizeof(DWORD_PTR) == sizeof(std::uintptr_t));

void win32::ConfineCounterBeforeVista() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (::GetVersionExW(&version) == 0 ||
      ::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) == 0) {
    return;
  }
  const std::uintptr_t mask = CounterAffinity(version.dwMajorVersion, processMask);
  if (mask != 0) {
    ::SetThreadAffinityMask(::GetCurrentThread(), mask);
  }
}

DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

BOOL QueryPerformanceCounter(LONGLONG* count) {
  LARGE_INTEGER now{};
  if (count == nullptr || ::QueryPerformanceCounter(&now) == 0) {
    return 0;
  }
  *count = now.QuadPart;
  return 1;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  LARGE_INTEGER perSecond{};
  if (frequency == nullptr || ::QueryPerformanceFrequency(&perSecond) == 0) {
    return 0;
  }
  *frequency = perSecond.QuadPart;
  return 1;
}

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

// Windows grants raw sockets by membership of Administrators, which a process cannot give up
// for itself the way a Linux one sheds its capabilities: there is nothing to drop.
bool DropPrivileges() { return true; }

}  // namespace platform
