// A getaddrinfo of the tests' own, linked into a test binary in place of the C library's, so
// that a test can give the Linux layer's name lookup results that the library gives only
// rarely: a call interrupted by a signal, a success that leaves errno as it found it.
//
// No system header here: the test that uses it includes platform/platform.h.
#ifndef VELLORAN_TESTS_UNIT_SCRIPTED_LOOKUP_H
#define VELLORAN_TESTS_UNIT_SCRIPTED_LOOKUP_H

#include <vector>

namespace scripted_lookup {

// What one call does, in the order of the calls.
struct Step {
  // Waits, with SIGUSR1 let through, until a handled signal ends the wait; then fails as the
  // C library does when a system call it made was interrupted: EAI_SYSTEM with errno EINTR.
  bool interrupted = false;
  // Otherwise: 0 for the C library's own answer for the name, else this status.
  int status = 0;
  // errno as the call leaves it (for an answer too: nothing obliges a library to clear it).
  int errnoAfter = 0;
};

// Starts a script afresh. A call beyond its steps fails with EAI_FAIL and errno 0.
void Script(std::vector<Step> steps);

// Calls made since the script started, and how many of them have begun waiting for a signal.
int Calls();
int Waiting();

// Whether an interrupted step waited 30 s without any signal and gave up.
bool SignalMissed();

}  // namespace scripted_lookup

#endif  // VELLORAN_TESTS_UNIT_SCRIPTED_LOOKUP_H
