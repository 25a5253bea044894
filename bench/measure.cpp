// Runs a command and writes what it cost, at a finer grain than /usr/bin/time prints:
//   WALL_NS USER_US SYSTEM_US MAX_RSS_KIB
// to the file given with --out. Its own exit status is the command's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t Microseconds(const timeval& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000 + time.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "--out") {
    std::fprintf(stderr, "usage: measure --out FILE COMMAND [ARGS...]\n");
    return 2;
  }
  const std::int64_t start = MonotonicNanoseconds();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("measure: fork");
    return 1;
  }
  if (child == 0) {
    execv(argv[3], &argv[3]);
    std::perror("measure: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("measure: wait4");
    return 1;
  }
  const std::int64_t wall = MonotonicNanoseconds() - start;
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror("measure: output");
    return 1;
  }
  std::fprintf(out, "%lld %lld %lld %ld\n", static_cast<long long>(wall),
               static_cast<long long>(Microseconds(usage.ru_utime)),
               static_cast<long long>(Microseconds(usage.ru_stime)), usage.ru_maxrss);
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
