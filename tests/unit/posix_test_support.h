// The few system calls the tests of the Linux socket layer make themselves. The test file
// includes platform/platform.h and so cannot include the system's socket headers; these
// functions take and return plain integers instead.
#ifndef VELLORAN_TESTS_UNIT_POSIX_TEST_SUPPORT_H
#define VELLORAN_TESTS_UNIT_POSIX_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// How many descriptors this process has open (the entries of /proc/self/fd), or -1.
int OpenDescriptorCount();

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

// The processor time the calling thread has used, user and system together, in nanoseconds.
std::int64_t ThreadCpuNanoseconds();

// The kernel's id of the calling thread, and whether that thread of this process sleeps in
// the kernel now (state S), as one blocked in a wait does.
int KernelThreadId();
bool ThreadAsleep(int kernelThreadId);

// An IPv4 address in network byte order.
std::uint32_t Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// Makes the send buffer of the socket behind handle as small as the kernel allows, then sends
// datagrams of 1000 bytes to address (network order) and port (host order) without waiting
// until the kernel has no room for another. The number it took, or -1 when a send failed
// otherwise or room did not run out.
int FillSendBuffer(std::uintptr_t handle, std::uint32_t address, int port);

// Gives the kernel the neighbour at address (network order) on device a link-layer address,
// as an answer to its query would: what waited for that neighbour leaves.
bool AnswerForNeighbour(const char* device, std::uint32_t address);

// Makes the raw socket behind handle send datagrams whose IPv4 header its caller wrote.
bool IncludeIpHeader(std::uintptr_t handle);

// Opens ICMP echo datagram sockets of this network namespace to the groups first to last
// (net.ipv4.ping_group_range); first above last opens them to none.
bool SetPingGroups(std::uint32_t first, std::uint32_t last);
// Moves the calling process into a network namespace of its own, with loopback up.
bool EnterNewNetworkNamespace();
std::uint32_t EffectiveGroup();

// The port, or for an echo datagram socket the identifier, that the socket behind handle is
// bound to, in host order; -1 when it cannot be read.
int BoundPort(std::uintptr_t handle);

// Runs body in a child process made by fork, so that whatever it changes about the process
// (capabilities given up, the socket layer's state) stays there, and returns what the body
// reported, or why the child gave no report.
std::string InChild(const std::function<std::string()>& body);

}  // namespace posix_support

#endif  // VELLORAN_TESTS_UNIT_POSIX_TEST_SUPPORT_H
