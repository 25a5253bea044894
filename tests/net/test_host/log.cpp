#include "tests/net/test_host/log.h"

#include <array>
#include <cstdarg>

namespace test_host {

Log::~Log() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool Log::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void Log::Line(const char* format, ...) {
  std::array<char, 1024> text{};
  va_list args;
  va_start(args, format);
  // The analyzer loses track of va_start on an array-typed va_list.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  std::fprintf(stderr, "test_host [%10.3f ms] %s\n", ms, text.data());
  if (file_ != nullptr) {
    // Flushed per line so a harness can read the log while the host still runs.
    std::fprintf(file_, "[%10.3f ms] %s\n", ms, text.data());
    std::fflush(file_);
  }
}

}  // namespace test_host
