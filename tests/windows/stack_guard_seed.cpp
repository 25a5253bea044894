// Writes the stack protector's guard as this process's start-up left it, and the thread that
// seeded it: linked with the program's own guard and seeding (platform/win32/stack_guard.cpp),
// and run under Wine by tests/hardening/test_windows.py, which compares the guards of two
// processes and finds the seeding's call of the system's random source in Wine's trace by
// the thread's identifier.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" std::uintptr_t __stack_chk_guard;

namespace {

// In hexadecimal, every digit, most significant first; by hand, since the C library of old
// Windows reads no length modifier for 64-bit integers.
template <typename T>
void WriteHex(T value, char end) {
  constexpr std::size_t Digits = sizeof(T) * 2;
  char text[Digits + 2] = {};
  for (std::size_t i = 0; i < Digits; ++i) {
    text[i] = "0123456789abcdef"[(value >> (4 * (Digits - 1 - i))) & 0xfU];
  }
  text[Digits] = end;
  std::fputs(text, stdout);
}

}  // namespace

int main() {
  WriteHex(__stack_chk_guard, ' ');
  WriteHex(static_cast<std::uint32_t>(::GetCurrentThreadId()), '\n');
  return std::fflush(stdout) == 0 ? 0 : 1;
}
