// The Linux layer's gethostbyname from the C library's getaddrinfo on, and the engine's
// ResolveTarget over it: every answer that getaddrinfo can give (its failures, retries after
// an interruption, lists with entries of other families, short addresses, repeated ones, a
// canonical name or none) held to a model of the record the layer hands out. getaddrinfo is
// tests/fuzz/scripted_kernel.cpp's; the layer's code runs as the program runs it.
//
// Input: a flags byte (bit 0 the layer is not started, bit 1 the name is empty so the layer
// asks for this machine's, bit 2 a canonical name comes with the answer, bits 3-5 how often
// the lookup is interrupted first); the status (a byte, one of LookupStatus); the errno of a
// failed system call (a byte, one of Failure); a canonical name's length and bytes, when it
// comes; then entries until the input runs out, each a byte (bit 0 not AF_INET, bit 1 an
// address record too short) and an IPv4 address (4 bytes, network order).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "echo/echo_channel.h"
#include "platform/platform.h"
#include "platform/posix/host_record.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scripted_kernel.h"

namespace {

using fuzzing::Require;
using scripted_kernel::Failure;
using scripted_kernel::LookupStatus;

constexpr const char* Name = "target.example";

struct Input {
  bool started = true;
  bool emptyName = false;
  scripted_kernel::Lookup lookup;
};

Input Parse(std::span<const std::uint8_t> data) {
  Input input;
  if (data.size() < 3) {
    input.lookup.status = LookupStatus::NoName;
    return input;
  }
  input.started = (data[0] & 1U) == 0;
  input.emptyName = (data[0] & 2U) != 0;
  input.lookup.canonicalName = (data[0] & 4U) != 0;
  input.lookup.interruptions = static_cast<int>((data[0] >> 3U) & 7U);
  input.lookup.status = static_cast<LookupStatus>(data[1] % scripted_kernel::LookupStatusCount);
  input.lookup.failure = static_cast<Failure>(data[2] % scripted_kernel::FailureCount);
  std::size_t at = 3;
  if (input.lookup.canonicalName && at < data.size()) {
    const std::size_t length = std::min<std::size_t>(data[at], data.size() - at - 1);
    input.lookup.canonical.assign(
        reinterpret_cast<const char*>(&data[at + 1]),  // NOLINT(*-reinterpret-cast)
        length);
    at += 1 + length;
  }
  for (; at + 5 <= data.size(); at += 5) {
    scripted_kernel::Entry entry;
    entry.inet = (data[at] & 1U) == 0;
    entry.shortAddress = (data[at] & 2U) != 0;
    std::memcpy(&entry.address, &data[at + 1], sizeof entry.address);
    input.lookup.entries.push_back(entry);
  }
  // A lookup that succeeds has found something: the C library never answers with no entry.
  if (input.lookup.status == LookupStatus::Found && input.lookup.entries.empty()) {
    input.lookup.entries.push_back({});
  }
  return input;
}

// The code a failed lookup leaves; 0 when it finds addresses, which are then these.
int ErrorOf(const scripted_kernel::Lookup& lookup, std::vector<std::uint32_t>& addresses) {
  switch (lookup.status) {
    case LookupStatus::Found:
      break;
    case LookupStatus::NoName:
      return platform::WSAHOST_NOT_FOUND;
    case LookupStatus::TryAgain:
      return platform::WSATRY_AGAIN;
    case LookupStatus::Fail:
      return platform::WSANO_RECOVERY;
    case LookupStatus::NoData:
    case LookupStatus::AddressFamily:
      return platform::WSANO_DATA;
    case LookupStatus::Memory:
      return platform::WSA_NOT_ENOUGH_MEMORY;
    case LookupStatus::System:
      return scripted_kernel::CodeOf(lookup.failure);
    case LookupStatus::Service:
      return platform::WSASYSCALLFAILURE;
  }
  for (const scripted_kernel::Entry& entry : lookup.entries) {
    // The record keeps the first of a longer list only.
    if (addresses.size() == platform::posix::HostAddressCapacity) {
      break;
    }
    if (entry.inet && !entry.shortAddress &&
        std::ranges::find(addresses, entry.address) == addresses.end()) {
      addresses.push_back(entry.address);
    }
  }
  return addresses.empty() ? platform::WSANO_DATA : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = Parse(std::span<const std::uint8_t>(data, size));
  scripted_kernel::Reset();
  scripted_kernel::script().lookup = input.lookup;
  std::vector<std::uint32_t> addresses;
  const int wantError =
      input.started ? ErrorOf(input.lookup, addresses) : platform::WSANOTINITIALISED;
  std::string wantName = input.lookup.canonicalName ? input.lookup.canonical.c_str() : Name;
  if (input.emptyName && !input.lookup.canonicalName) {
    std::array<char, 256> host{};
    Require(::gethostname(host.data(), host.size() - 1) == 0, "this machine has a name");
    wantName = host.data();
  }

  platform::WSADATA wsa{};
  if (input.started) {
    Require(platform::WSAStartup(0x0202, &wsa) == 0, "the socket layer starts");
  }
  platform::WSASetLastError(0);
  const platform::hostent* entry = platform::gethostbyname(input.emptyName ? "" : Name);
  const int error = platform::WSAGetLastError();
  const int wantCalls = input.started ? input.lookup.interruptions + 1 : 0;
  Require(scripted_kernel::record().lookups == wantCalls,
          "an interrupted lookup is tried again, and nothing else is");
  Require(scripted_kernel::record().listsOut == 0, "every answer is released");
  if (wantError != 0) {
    Require(entry == nullptr && error == wantError, "a failed lookup's code");
  } else {
    Require(entry != nullptr && error == 0, "a lookup that finds addresses succeeds");
    Require(entry->h_name != nullptr && wantName == entry->h_name,
            "the name is the canonical one, or the one asked for");
    Require(entry->h_aliases != nullptr && entry->h_aliases[0] == nullptr, "no aliases");
    Require(entry->h_addrtype == platform::AF_INET && entry->h_length == 4, "IPv4 addresses");
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // NOLINTNEXTLINE(*-pro-bounds-pointer-arithmetic): the list is the C interface's.
      const char* listed = entry->h_addr_list[i];
      Require(listed != nullptr && std::memcmp(listed, &addresses[i], 4) == 0,
              "each IPv4 address found, once, in the order found");
    }
    // NOLINTNEXTLINE(*-pro-bounds-pointer-arithmetic)
    Require(entry->h_addr_list[addresses.size()] == nullptr, "the address list ends with a null");
  }

  // The engine takes the first address, with the lookup answering as it did.
  if (input.started && !input.emptyName) {
    scripted_kernel::record().lookups = input.lookup.interruptions;
    EchoChannel channel;
    const bool resolved = ResolveTarget(channel, Name);
    Require(resolved == (wantError == 0), "the target resolves when the lookup finds it");
    if (resolved) {
      Require(channel.target.sin_family == platform::AF_INET &&
                  channel.target.sin_addr.s_addr == addresses[0],
              "the target is the first address found");
    }
    Require(scripted_kernel::record().listsOut == 0, "every answer is released");
  }
  if (input.started) {
    Require(platform::WSACleanup() == 0, "the layer shuts down");
  }
  scripted_kernel::Disarm();
  return 0;
}
