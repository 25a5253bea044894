#include "tests/unit/scripted_lookup.h"

#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <utility>

namespace scripted_lookup {
namespace {

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the script outlives the
// calls that read it, and getaddrinfo can reach nothing else.
std::mutex mutex;
std::vector<Step> script;
std::atomic<int> calls{0};
std::atomic<int> waiting{0};
std::atomic<bool> missed{false};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

int LibraryAnswer(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  // The next definition after this program's own: the C library's, or a sanitizer's wrapper.
  // NOLINTNEXTLINE(*-reinterpret-cast): dlsym hands functions out as data pointers.
  static const auto Library = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (Library == nullptr) {
    return EAI_FAIL;
  }
  return Library(node, service, hints, result);
}

// Waits until a handled SIGUSR1 interrupts the wait, or 30 s. True when it was interrupted.
bool WaitForSignal() {
  sigset_t open{};
  ::pthread_sigmask(SIG_SETMASK, nullptr, &open);
  sigdelset(&open, SIGUSR1);
  const timespec limit{30, 0};
  waiting.fetch_add(1);
  return ::ppoll(nullptr, 0, &limit, &open) < 0 && errno == EINTR;
}

}  // namespace

void Script(std::vector<Step> steps) {
  const std::lock_guard lock(mutex);
  script = std::move(steps);
  calls = 0;
  waiting = 0;
  missed = false;
}

int Calls() { return calls.load(); }

int Waiting() { return waiting.load(); }

bool SignalMissed() { return missed.load(); }

}  // namespace scripted_lookup

// Defined here, it takes the place of the C library's for every caller in this program. The
// library's header names the parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using namespace scripted_lookup;  // NOLINT(google-build-using-namespace)
  const auto call = static_cast<std::size_t>(calls.fetch_add(1));
  Step step;
  {
    const std::lock_guard lock(mutex);
    if (call >= script.size()) {
      errno = 0;
      return EAI_FAIL;
    }
    step = script[call];
  }
  if (step.interrupted) {
    if (WaitForSignal()) {
      errno = EINTR;
      return EAI_SYSTEM;
    }
    missed = true;
    errno = 0;
    return EAI_FAIL;
  }
  const int status = step.status == 0 ? LibraryAnswer(node, service, hints, result) : step.status;
  errno = step.errnoAfter;
  return status;
}
