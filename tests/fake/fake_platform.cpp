#include "tests/fake/fake_platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "tests/reference/checksum.h"

namespace fake {
namespace {

Script theScript;
Record theRecord;

// Storage behind the lookup's result, rebuilt by every successful lookup.
struct LookupResult {
  std::vector<std::array<char, 4>> addresses;
  std::vector<char*> addressList;
  // One null element: an empty list that is still terminated.
  std::vector<char*> aliases{nullptr};
  std::string name;
  platform::hostent entry{};
};
LookupResult lookup;

std::array<char, 16> addressText{};
platform::SOCKET nextSocket = 100;

void Call(std::string text) { theRecord.calls.push_back(std::move(text)); }

std::string OptionName(int option) {
  if (option == platform::SO_RCVTIMEO) {
    return "SO_RCVTIMEO";
  }
  if (option == platform::SO_SNDTIMEO) {
    return "SO_SNDTIMEO";
  }
  return std::to_string(option);
}

}  // namespace

Script& script() { return theScript; }
Record& record() { return theRecord; }

// Assigns into the same objects, so references already obtained from script() and record() stay
// valid. Handles start at 100 again, which keeps the logged call texts the same from test to test.
void Reset() {
  theScript = Script{};
  theRecord = Record{};
  nextSocket = 100;
}

std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The first octet goes first on the wire and in memory, whatever the processor's order.
  const std::array<std::uint8_t, 4> octets = {a, b, c, d};
  std::uint32_t networkOrder = 0;
  std::memcpy(&networkOrder, octets.data(), sizeof networkOrder);
  return networkOrder;
}

Receive TimedOut() {
  return Receive{
      .error = platform::WSAETIMEDOUT, .deliversSender = false, .elapsedNs = 1500 * NsPerMs};
}

// Leaves bytes empty, since the request to echo is known only when recvfrom runs and builds the
// datagram.
Receive Answer(std::uint32_t address, std::uint8_t ttl, std::int64_t elapsedNs) {
  return Receive{
      .fromAddress = address, .elapsedNs = elapsedNs, .echoesLastRequest = true, .ttl = ttl};
}

Receive Failing(int error) { return Receive{.error = error, .deliversSender = false}; }

void SealIcmp(std::vector<std::uint8_t>& datagram, std::size_t icmpOffset) {
  // The checksum field lies 2 bytes into an ICMP message, after the type and the code.
  reference::Seal(std::span(datagram).subspan(icmpOffset), 2);
}

}  // namespace fake

namespace platform {

using fake::Call;
using fake::theRecord;
using fake::theScript;

int WSAStartup(WORD versionRequested, WSADATA* data) {
  Call("WSAStartup(" + std::to_string(versionRequested) + ")");
  if (theScript.startupResult != 0) {
    return theScript.startupResult;
  }
  data->wVersion = theScript.grantedVersion;
  data->wHighVersion = 0x0202;
  return 0;
}

int WSACleanup() {
  Call("WSACleanup");
  // Sockets still open are counted apart from those closed one by one, so a test can tell which
  // way they went. Closing one of them afterwards fails with WSAENOTSOCK.
  theRecord.socketsClosedByCleanup += static_cast<int>(theRecord.openSockets.size());
  theRecord.openSockets.clear();
  return theScript.cleanupResult;
}

SOCKET socket(int af, int type, int protocol) {
  Call("socket(" + std::to_string(af) + "," + std::to_string(type) + "," +
       std::to_string(protocol) + ")");
  // A refused socket uses up no handle number and is not counted as opened.
  if (theScript.socketError != 0) {
    theRecord.lastError = theScript.socketError;
    return INVALID_SOCKET;
  }
  const SOCKET s = fake::nextSocket++;
  theRecord.openSockets.insert(s);
  ++theRecord.socketsOpened;
  return s;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  std::int32_t value = 0;
  // A shorter option is logged with value 0 instead of being read past its end.
  if (optlen >= 4) {
    std::memcpy(&value, optval, sizeof value);
  }
  Call("setsockopt(" + std::to_string(s) + "," + std::to_string(level) + "," +
       fake::OptionName(optname) + "," + std::to_string(value) + "," + std::to_string(optlen) +
       ")");
  if (!theScript.setsockoptErrors.empty()) {
    // Codes are used up in call order: a queue of 0 and then WSAEINVAL lets the first call succeed
    // and fails the second.
    const int error = theScript.setsockoptErrors.front();
    theScript.setsockoptErrors.pop_front();
    if (error != 0) {
      theRecord.lastError = error;
      return SOCKET_ERROR;
    }
  }
  return 0;
}

std::uint32_t inet_addr(const char* text) {
  Call(std::string("inet_addr(") + text + ")");
  // Four decimal parts of 0 to 255; anything else is no literal.
  std::array<unsigned, 4> parts{};
  auto& [a, b, c, d] = parts;
  char tail = 0;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 ||
      std::ranges::any_of(parts, [](unsigned p) { return p > 255; })) {
    return INADDR_NONE;
  }
  return fake::Address(static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                       static_cast<std::uint8_t>(parts[2]), static_cast<std::uint8_t>(parts[3]));
}

hostent* gethostbyname(const char* name) {
  Call(std::string("gethostbyname(") + name + ")");
  if (theScript.lookupAddresses.empty()) {
    theRecord.lastError = theScript.lookupError;
    return nullptr;
  }
  auto& result = fake::lookup;
  // Frees the previous answer, so pointers from an earlier lookup are dead from here on.
  result = fake::LookupResult{};
  result.name = name;
  for (const std::uint32_t address : theScript.lookupAddresses) {
    std::array<char, 4> bytes{};
    std::memcpy(bytes.data(), &address, bytes.size());
    result.addresses.push_back(bytes);
  }
  // A separate pass, because push_back in the loop above may move the arrays and would leave
  // pointers taken there dangling.
  for (auto& bytes : result.addresses) {
    result.addressList.push_back(bytes.data());
  }
  result.addressList.push_back(nullptr);
  result.entry = hostent{.h_name = result.name.data(),
                         .h_aliases = result.aliases.data(),
                         .h_addrtype = theScript.lookupAddressType,
                         .h_length = 4,
                         .h_addr_list = result.addressList.data()};
  return &result.entry;
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  Call("sendto(" + std::to_string(s) + "," + std::to_string(len) + "," + std::to_string(flags) +
       "," + std::to_string(tolen) + ")");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf);  // NOLINT(*-reinterpret-cast)
  // Stored before the outcome is decided, so even a send that fails becomes the request that a
  // later echo returns.
  theRecord.sentMessages.emplace_back(bytes, bytes + len);
  sockaddr_in target{};
  // Reads a whole sockaddr_in whatever tolen says, so to must point to at least that much.
  std::memcpy(&target, to, sizeof target);
  theRecord.sentTo.push_back(target);
  theRecord.sentToLengths.push_back(tolen);
  if (theScript.sends.empty()) {
    return len;
  }
  const fake::Send send = theScript.sends.front();
  theScript.sends.pop_front();
  if (send.error != 0) {
    theRecord.lastError = send.error;
    return SOCKET_ERROR;
  }
  return send.taken;
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  Call("recvfrom(" + std::to_string(s) + "," + std::to_string(len) + "," + std::to_string(flags) +
       "," + std::to_string(*fromlen) + ")");
  fake::Receive receive = fake::TimedOut();
  if (!theScript.receives.empty()) {
    receive = theScript.receives.front();
    theScript.receives.pop_front();
  }
  theRecord.nowNs += receive.elapsedNs;
  theRecord.lastArrivalNs.reset();
  if (receive.error == 0) {
    theRecord.lastArrivalNs = receive.arrivalNs;
  }
  if (receive.echoesLastRequest && !theRecord.sentMessages.empty()) {
    receive.bytes.assign(20, 0);
    receive.bytes[0] = 0x45;
    receive.bytes[8] = receive.ttl;
    receive.bytes[9] = 1;
    const auto& request = theRecord.sentMessages.back();
    receive.bytes.insert(receive.bytes.end(), request.begin(), request.end());
    if (receive.bytes.size() < receive.paddedLength) {
      receive.bytes.resize(receive.paddedLength, 0xFF);
    }
    receive.bytes[20] = receive.type;
    fake::SealIcmp(receive.bytes, 20);
    if (receive.damaged) {
      receive.bytes[20 + 13] ^= 0x40U;  // a byte of the stamp
    }
  }
  const auto copied = std::min(receive.bytes.size(), static_cast<std::size_t>(len));
  std::copy_n(receive.bytes.begin(), copied, buf);
  if (receive.deliversSender) {
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = receive.fromAddress;
    std::memcpy(from, &sender, sizeof sender);
    *fromlen = sizeof sender;
  }
  if (receive.error != 0) {
    theRecord.lastError = receive.error;
    return SOCKET_ERROR;
  }
  return static_cast<int>(copied);
}

int WSAGetLastError() { return theRecord.lastError; }

void WSASetLastError(int code) {
  Call("WSASetLastError(" + std::to_string(code) + ")");
  theRecord.lastError = code;
}

char* inet_ntoa(in_addr address) {
  // The octets in the order they lie in memory, which is the wire's on any processor.
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), &address.s_addr, octets.size());
  std::snprintf(fake::addressText.data(), fake::addressText.size(), "%u.%u.%u.%u", octets[0],
                octets[1], octets[2], octets[3]);
  return fake::addressText.data();
}

int AttachEchoFilter(SOCKET s, WORD identifier, DWORD threadId) {
  Call("AttachEchoFilter(" + std::to_string(s) + "," + std::to_string(identifier) + "," +
       std::to_string(threadId) + ")");
  if (theScript.filterError != 0) {
    theRecord.lastError = theScript.filterError;
    return SOCKET_ERROR;
  }
  return 0;
}

int PrepareSendTo(SOCKET s, const char* buf, int len, const sockaddr* /*to*/, int tolen) {
  Call("PrepareSendTo(" + std::to_string(s) + "," + std::to_string(len) + "," +
       std::to_string(tolen) + ")");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf);  // NOLINT(*-reinterpret-cast)
  // A copy, so changes the caller makes to the buffer before sending show up as a difference from
  // sentMessages.
  theRecord.preparedMessages.emplace_back(bytes, bytes + len);
  return theScript.prepareFails ? SOCKET_ERROR : 0;
}

BOOL GetArrivalCounter(SOCKET /*s*/, LONGLONG* counter) {
  // Reading does not use the stamp up; it stays until the next receive. Without one, counter is
  // left unwritten.
  if (!theRecord.lastArrivalNs) {
    return 0;
  }
  *counter = *theRecord.lastArrivalNs;
  return 1;
}

bool DropPrivileges() {
  Call("DropPrivileges");
  return !theScript.dropFails;
}

int closesocket(SOCKET s) {
  Call("closesocket(" + std::to_string(s) + ")");
  // Nothing is erased for a handle that was never opened or is already closed, so a double close
  // fails and leaves socketsClosed alone.
  if (theRecord.openSockets.erase(s) == 0) {
    theRecord.lastError = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  ++theRecord.socketsClosed;
  return 0;
}

DWORD GetCurrentThreadId() { return theScript.threadId; }

BOOL QueryPerformanceCounter(LONGLONG* count) {
  ++theRecord.counterReads;
  // Queued readings do not move the clock, so once they run out the counter falls back to nowNs,
  // which may be lower than the last one queued.
  if (!theScript.counterReadings.empty()) {
    *count = theScript.counterReadings.front();
    theScript.counterReadings.pop_front();
  } else {
    *count = theRecord.nowNs;
  }
  return 1;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  ++theRecord.frequencyReads;
  *frequency = theScript.frequency;
  // A scripted frequency of 0 reports failure. The clock counts nanoseconds, which matches the
  // default of 1,000,000,000; at 10,000,000 a Sleep(1) would read as 100 ms.
  return theScript.frequency != 0 ? 1 : 0;
}

// Returns at once: Sleep(1000) only adds 1,000,000,000 to the clock.
void Sleep(DWORD milliseconds) {
  Call("Sleep(" + std::to_string(milliseconds) + ")");
  theRecord.nowNs += static_cast<std::int64_t>(milliseconds) * fake::NsPerMs;
}

}  // namespace platform
