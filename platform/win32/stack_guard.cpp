// The guard and the failure routine of GCC's stack protector (-fstack-protector-strong), in
// place of those of GCC's libssp, which seeds its guard through ADVAPI32's CryptGenRandom: an
// import from a library the program does not otherwise load. Linked into the program itself,
// so the linker never reaches libssp for them.
#include <windows.h>

#include <cstdint>

extern "C" {

// Its value until the seeding below replaces it, before main.
std::uintptr_t __stack_chk_guard = static_cast<std::uintptr_t>(0x2f8c4d19a7e3b561ULL);

// The frame that failed cannot be trusted to return through, nor the C library to run: the
// process ends at once, with the status that Windows itself gives an overrun stack buffer.
[[noreturn]] void __stack_chk_fail() {
  ::TerminateProcess(::GetCurrentProcess(), 0xC0000409U);  // STATUS_STACK_BUFFER_OVERRUN
  for (;;) {
  }
}

}  // extern "C"

namespace {

// RtlGenRandom: the system's random source, which every Windows from XP on exports from
// advapi32.dll under this name.
using SystemRandom = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);

// Fills guard from the system's random source. The library is loaded here, at run time, so
// that it stays out of the program's imports; it stays loaded, as an import would.
__attribute__((no_stack_protector)) bool FromSystemRandom(std::uintptr_t& guard) {
  const HMODULE advapi = ::LoadLibraryA("advapi32.dll");
  if (advapi == nullptr) {
    return false;
  }
  // Through the generic function type, which converts to any other without a warning.
  const auto generate = reinterpret_cast<SystemRandom>(
      reinterpret_cast<void (*)()>(::GetProcAddress(advapi, "SystemFunction036")));
  return generate != nullptr && generate(&guard, sizeof guard) != FALSE;
}

// Only where the system's random source is missing or fails: what differs between runs, from
// the clock, the process and (where the system moves them) addresses. Neither the thread's
// identifier nor the performance counter: every request the program sends carries both. Weak,
// and known to be: it is better than the constant.
__attribute__((no_stack_protector)) std::uintptr_t FromMix() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  std::uint64_t seed = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) ^ now.dwLowDateTime;
  seed ^= static_cast<std::uint64_t>(::GetCurrentProcessId()) << 16;
  seed ^= reinterpret_cast<std::uintptr_t>(&now);
  seed ^= reinterpret_cast<std::uintptr_t>(&FromMix) << 12;
  // Mixed (splitmix64's finaliser), so that each bit of the guard depends on every bit above.
  seed ^= seed >> 30;
  seed *= 0xbf58476d1ce4e5b9ULL;
  seed ^= seed >> 27;
  seed *= 0x94d049bb133111ebULL;
  seed ^= seed >> 31;
  return static_cast<std::uintptr_t>(seed);
}

// Run by the C runtime before main, with no protected frame of ours on the stack; the
// functions here are left unprotected, since they change the guard their own checks would
// read.
__attribute__((constructor(101), no_stack_protector)) void SeedStackGuard() {
  // Its first byte zero, as the C library's on Linux: a string copy that runs over a frame
  // ends at a zero byte, so it cannot get past the guard and leave it whole.
  constexpr auto KeptBits = ~static_cast<std::uintptr_t>(0xff);
  std::uintptr_t guard = 0;
  if (!FromSystemRandom(guard) || (guard & KeptBits) == 0) {
    guard = FromMix();
  }
  guard &= KeptBits;
  if (guard != 0) {
    __stack_chk_guard = guard;
  }
}

}  // namespace
