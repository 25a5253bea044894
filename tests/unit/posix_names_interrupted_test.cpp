// The Linux layer's name lookup when the C library's is interrupted by a signal: tried again,
// as the layer does with every interrupted system call, while no other result is, a success
// least of all. The program installs no handler itself, so this is what the layer promises
// rather than a road a run takes. getaddrinfo here is tests/unit/scripted_lookup.cpp's.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/unit/posix_layer_test.h"
#include "tests/unit/posix_test_support.h"
#include "tests/unit/scripted_lookup.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used
using scripted_lookup::Step;

class InterruptedLookup : public Sockets {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Sockets::SetUp());
    ASSERT_TRUE(posix_support::InstallCountingUsr1Handler());
    // Only the scripted library's wait lets the signal in, so that it interrupts that wait
    // and nothing else.
    sigset_t usr1{};
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask_), 0);
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    posix_support::RestoreUsr1Handler();
    Sockets::TearDown();
  }

 private:
  sigset_t previousMask_{};
};

TEST_F(InterruptedLookup, IsTriedAgainAndNothingElseIs) {
  const posix_support::AddrInfoStatuses eai = posix_support::AddrInfoStatus();
  const Step interrupted{.interrupted = true};
  const Step answered{};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int calls;
    int error;  // 0: found
  };
  const Case cases[] = {
      {"interrupted, then answered", {interrupted, answered}, 2, 0},
      {"interrupted twice, then answered", {interrupted, interrupted, answered}, 3, 0},
      {"interrupted, then no such name",
       {interrupted, {.status = eai.noName}},
       2,
       WSAHOST_NOT_FOUND},
      {"answered, with EINTR left in errno", {{.errnoAfter = EINTR}}, 1, 0},
      {"try again, with EINTR left in errno",
       {{.status = eai.tryAgain, .errnoAfter = EINTR}},
       1,
       WSATRY_AGAIN},
      {"a system call failed otherwise",
       {{.status = eai.system, .errnoAfter = EMFILE}},
       1,
       WSAEMFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto interrupts = static_cast<int>(
        std::count_if(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.interrupted; }));
    scripted_lookup::Script(c.steps);
    const int signalsBefore = posix_support::Usr1Count();
    // One signal for each wait of the library, sent once that wait has begun.
    const std::thread::native_handle_type lookup = posix_support::CurrentThread();
    std::atomic<bool> returned{false};
    std::thread interrupter([&] {
      for (int wait = 1; wait <= interrupts; ++wait) {
        while (scripted_lookup::Waiting() < wait && !returned) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (returned) {
          return;
        }
        posix_support::SendUsr1(lookup);
      }
    });
    WSASetLastError(0);
    const hostent* entry = platform::gethostbyname("198.51.100.7");
    const int error = WSAGetLastError();
    returned = true;
    interrupter.join();

    EXPECT_FALSE(scripted_lookup::SignalMissed()) << "the library waited 30 s for a signal";
    EXPECT_EQ(posix_support::Usr1Count() - signalsBefore, interrupts) << "signals handled";
    EXPECT_EQ(scripted_lookup::Calls(), c.calls) << "calls of the library";
    EXPECT_EQ(error, c.error);
    if (c.error != 0) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->h_addr_list[0], nullptr);
    std::array<unsigned char, 4> address{};
    std::memcpy(address.data(), entry->h_addr_list[0], address.size());
    EXPECT_EQ(address, (std::array<unsigned char, 4>{198, 51, 100, 7}));
  }
}

class ScriptedLookup : public Sockets {};

// A caller walks the address list to its null: the list must end with one, right after the
// addresses. The C library's own answer for a literal is one address.
TEST_F(ScriptedLookup, AddressListEndsWithANull) {
  scripted_lookup::Script({Step{}});
  const hostent* entry = platform::gethostbyname("198.51.100.7");
  ASSERT_NE(entry, nullptr) << WSAGetLastError();
  ASSERT_NE(entry->h_addr_list, nullptr);
  ASSERT_NE(entry->h_addr_list[0], nullptr);
  EXPECT_EQ(entry->h_addr_list[1], nullptr) << "the list of one address ends with a null";
}

}  // namespace
}  // namespace platform_test
