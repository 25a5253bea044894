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

// Seeded as the Windows C runtimes of XP's time seeded their own stack cookie, from what
// differs between runs without a system random source that XP's kernel exports: the clock,
// the counter, the process and thread, and (where the system moves them) addresses. Run by
// the C runtime before main, with no protected frame of ours on the stack; the function
// itself is left unprotected, since it changes the guard its own check would read.
__attribute__((constructor(101), no_stack_protector)) void SeedStackGuard() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  std::uint64_t seed = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) ^ now.dwLowDateTime;
  seed ^= static_cast<std::uint64_t>(counter.QuadPart);
  seed ^= static_cast<std::uint64_t>(::GetCurrentProcessId()) << 16;
  seed ^= static_cast<std::uint64_t>(::GetCurrentThreadId()) << 40;
  seed ^= reinterpret_cast<std::uintptr_t>(&now);
  seed ^= reinterpret_cast<std::uintptr_t>(&SeedStackGuard) << 12;
  // Mixed (splitmix64's finaliser), so that each bit of the guard depends on every bit above.
  seed ^= seed >> 30;
  seed *= 0xbf58476d1ce4e5b9ULL;
  seed ^= seed >> 27;
  seed *= 0x94d049bb133111ebULL;
  seed ^= seed >> 31;
  // Its first byte zero, as the C library's on Linux: a string copy that runs over a frame
  // ends at a zero byte, so it cannot get past the guard and leave it whole.
  const auto guard = static_cast<std::uintptr_t>(seed) & ~static_cast<std::uintptr_t>(0xff);
  if (guard != 0) {
    __stack_chk_guard = guard;
  }
}

}  // namespace
