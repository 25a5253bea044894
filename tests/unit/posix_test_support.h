// The few system calls the tests of the Linux socket layer make themselves. The test file
// includes platform/platform.h and so cannot include the system's socket headers; these
// functions take and return plain integers instead.
#ifndef VELLORAN_TESTS_UNIT_POSIX_TEST_SUPPORT_H
#define VELLORAN_TESTS_UNIT_POSIX_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <thread>

namespace posix_support {

// Binds the descriptor behind a layer handle to 127.0.0.1 on a port the kernel picks.
// Returns that port in host order, or -1.
int BindToLoopback(std::uintptr_t handle);

// 127.0.0.1 as a 32-bit address in network byte order.
std::uint32_t LoopbackAddress();
std::uint32_t NetworkOrder32(std::uint32_t value);
std::uint16_t NetworkOrder16(std::uint16_t value);

// The kernel's view of the socket behind a layer handle: "dgram", "raw", "stream" or "other",
// then its protocol number, then "cloexec" when it closes on exec: "dgram 17 cloexec".
std::string DescribeSocket(std::uintptr_t handle);

// True when the descriptor is no longer open (fcntl F_GETFD fails with EBADF).
bool DescriptorClosed(std::uintptr_t handle);

// Closes descriptor fd and returns a copy of what it was (or -1); PutBack restores it.
int SetAside(int fd);
void PutBack(int copy, int fd);

// What descriptor fd of this process is open on ("/dev/null", "socket:[...]"), or "".
std::string WhatIsOpenAt(int fd);

// The thread identifier that the layer gives a child made by fork, as the child reports it;
// the parent's own value when the child could not report one.
std::uint32_t ThreadIdOfAForkedChild();

// getaddrinfo's status numbers, which the test file cannot name.
struct AddrInfoStatuses {
  int noName;
  int tryAgain;
  int fail;
  int noData;         // EAI_NODATA, or 0 where the C library has none
  int addressFamily;  // EAI_ADDRFAMILY, or 0 where the C library has none
  int memory;
  int system;
  int badFlags;
};
AddrInfoStatuses AddrInfoStatus();

// A SIGUSR1 handler that only counts, installed without SA_RESTART so that it interrupts
// blocking calls. Install returns false on failure; Restore puts the previous one back.
bool InstallCountingUsr1Handler();
void RestoreUsr1Handler();
int Usr1Count();

// Whether the system stamps a datagram's arrival when a socket asks it to (SO_TIMESTAMPNS).
// QEMU's user-mode emulation, for one, refuses: the layer then has no stamps to give.
bool SystemStampsArrivals();
bool SendUsr1(std::thread::native_handle_type thread);
std::thread::native_handle_type CurrentThread();

}  // namespace posix_support

#endif  // VELLORAN_TESTS_UNIT_POSIX_TEST_SUPPORT_H
