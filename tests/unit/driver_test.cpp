#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "driver/velloran.h"
#include "tests/fake/fake_platform.h"
#include "tests/unit/failing_new.h"

namespace {

using Calls = std::vector<std::string>;

const std::string Banner =
    "Velloran\r\n"
    "Probes one Internet host with ICMP echo requests and times every answer.\r\n"
    "The Velloran project: source, manual and issues live in its repository.\r\n"
    "-------------------------\r\n";

// Every write that reaches the stream, in the fake's record between the platform calls, so
// that a test sees which fragment was out before which call, and that each was flushed.
ssize_t RecordWrite(void* cookie, const char* bytes, std::size_t size) {
  // The text collects the output alone, for comparing it whole; the record below keeps its place
  // among the calls.
  static_cast<std::string*>(cookie)->append(bytes, size);
  fake::record().calls.push_back("out:" + std::string(bytes, size));
  // Returning the full size tells stdio that nothing is left over; a smaller count would count as
  // a write error.
  return static_cast<ssize_t>(size);
}

// Runs the whole program against the fake and returns everything it wrote.
std::string RunProgram(const char* host, int& status) {
  // Declared before the stream because writes land in it until the stream is closed.
  std::string text;
  cookie_io_functions_t io{};
  io.write = RecordWrite;
  std::FILE* out = fopencookie(&text, "w", io);
  // Fully buffered, as a pipe or a file would be: only a flush brings a fragment out.
  std::setvbuf(out, nullptr, _IOFBF, 4096);
  status = RunVelloran(out, host);
  // Closing pushes out whatever was never flushed. Such a fragment would be recorded after
  // WSACleanup, so a missing flush shows in the order of calls although the text is still
  // complete.
  std::fclose(out);
  return text;
}

// The socket-layer calls, without the probes' own sends, receives and output.
Calls StartAndStop() {
  Calls calls;
  for (const std::string& call : fake::record().calls) {
    if (!call.starts_with("sendto") && !call.starts_with("PrepareSendTo") &&
        !call.starts_with("recvfrom") && !call.starts_with("Sleep") && !call.starts_with("out:")) {
      calls.push_back(call);
    }
  }
  return calls;
}

// The first list is taken by value, so the shared constants stay as they are when an expectation
// is built on top of them.
Calls Then(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// 514 is 0x0202, version 2.2. The filter's 4 is the identifier 1024 with its two bytes swapped,
// and 469762048 is 0x1C000000, the thread 28 with its four bytes reversed. OpenedCalls below
// copies this list, so it has to be defined first.
const Calls OpenCalls = {"WSAStartup(514)", "socket(2,3,1)", "AttachEchoFilter(100,4,469762048)",
                         "setsockopt(100,65535,SO_RCVTIMEO,1500,4)",
                         "setsockopt(100,65535,SO_SNDTIMEO,1500,4)"};

// Once the channel is open, the program holds no privilege any more.
const Calls OpenedCalls = Then(OpenCalls, {"DropPrivileges"});

class Program : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_F(Program, StartUpFailuresLeaveByTheShortestRoad) {
  struct Case {
    const char* name;
    void (*arrange)();
    std::string output;  // after the banner
    Calls calls;
    int socketsClosedByCleanup;
  };
  const std::vector<Case> cases = {
      {"start-up refused",
       [] { fake::script().startupResult = platform::WSASYSNOTREADY; },
       "Initialize WinSock ERROR\r\n",
       {"WSAStartup(514)"},
       0},
      {"version 1.1 granted",
       [] { fake::script().grantedVersion = 0x0101; },
       "Initialize WinSock ERROR\r\n",
       {"WSAStartup(514)", "WSACleanup"},
       0},
      {"version 2.1 granted",
       [] { fake::script().grantedVersion = 0x0102; },
       "Initialize WinSock ERROR\r\n",
       {"WSAStartup(514)", "WSACleanup"},
       0},
      {"socket refused",
       [] { fake::script().socketError = platform::WSAEACCES; },
       "",
       {"WSAStartup(514)", "socket(2,3,1)", "WSACleanup"},
       0},
      {"receive time-out refused",
       [] { fake::script().setsockoptErrors = {platform::WSAENOPROTOOPT}; },
       "",
       {"WSAStartup(514)", "socket(2,3,1)", "AttachEchoFilter(100,4,469762048)",
        "setsockopt(100,65535,SO_RCVTIMEO,1500,4)", "WSACleanup"},
       1},
      {"send time-out refused",
       [] {
         // The receive time-out is taken; the send time-out, set next, is refused.
         fake::script().setsockoptErrors = {0, platform::WSAENOPROTOOPT};
       },
       "", Then(OpenCalls, {"WSACleanup"}), 1},
      // Nothing is resolved or received with privilege held: the open socket goes with the
      // layer, as a channel's that could not open does.
      {"privileges not given up", [] { fake::script().dropFails = true; }, "",
       Then(OpenedCalls, {"WSACleanup"}), 1},
      {"host not found", [] {}, "Host not found\r\n",
       Then(OpenedCalls, {"inet_addr(probe.example)", "gethostbyname(probe.example)",
                          "closesocket(100)", "WSACleanup"}),
       0},
  };
  for (const Case& c : cases) {
    fake::Reset();
    c.arrange();
    int status = -1;
    EXPECT_EQ(RunProgram("probe.example", status), Banner + c.output) << c.name;
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(StartAndStop(), c.calls) << c.name;
    EXPECT_EQ(fake::record().socketsClosedByCleanup, c.socketsClosedByCleanup) << c.name;
    EXPECT_TRUE(fake::record().openSockets.empty()) << c.name;
  }
}

TEST_F(Program, AnnouncesTheHostAsBuiltIn) {
  struct Case {
    const char* host;
    std::vector<std::uint32_t> lookup;
    Calls resolve;
  };
  // A name costs a literal conversion and then a lookup; a dotted address ends at the conversion,
  // so its script needs no addresses.
  const std::vector<Case> cases = {
      {"probe.example",
       {fake::Address(198, 51, 100, 2)},
       {"inet_addr(probe.example)", "gethostbyname(probe.example)"}},
      {"198.51.100.2", {}, {"inet_addr(198.51.100.2)"}},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::script().lookupAddresses = c.lookup;
    int status = -1;
    const std::string output = RunProgram(c.host, status);
    const std::string head = Banner + "Host: " + c.host + "\r\n\r\nSend: ";
    // The comparison stops at the first "Send: ", because what the probes print after it is not
    // this test's matter.
    EXPECT_EQ(output.substr(0, head.size()), head);
    EXPECT_EQ(status, 0);
    const Calls calls = StartAndStop();
    EXPECT_EQ(calls, Then(Then(OpenedCalls, c.resolve), {"closesocket(100)", "WSACleanup"}));
    EXPECT_EQ(fake::record().socketsClosed, 1);
    EXPECT_EQ(fake::record().socketsClosedByCleanup, 0);
  }
}

TEST_F(Program, RunsTheBuiltInTargetByDefault) {
  fake::script().lookupAddresses = {fake::Address(198, 51, 100, 2)};
  // RunProgram always passes a host, so the default argument can be reached only by a direct call.
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(RunVelloran(out), 0);
  std::fclose(out);
  // The six opening calls fill the indexes 0 to 5, so index 6 is the first step of resolving.
  // Using at() makes a run that stopped early throw instead of reading past the end.
  EXPECT_EQ(StartAndStop().at(OpenedCalls.size()), std::string("inet_addr(") + TargetHost + ")");
}

// ---- The probes ----

const std::uint32_t Peer = fake::Address(198, 51, 100, 2);
constexpr std::int64_t Ms = fake::NsPerMs;

std::string Head(const char* host) { return Banner + "Host: " + host + "\r\n\r\n"; }

std::string Lines(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += line;
  }
  return text;
}

int CountOf(const std::string& call) {
  const Calls& calls = fake::record().calls;
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// Adds a host that resolves to the peer and a clean allocation-failure hook. The base set-up goes
// first, since its reset would erase the scripted address.
class Probes : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    failing_new::Reset();
    fake::script().lookupAddresses = {Peer};
  }
  // An armed failure that never fired must not hit an allocation in a later test.
  void TearDown() override { failing_new::Reset(); }
};

TEST_F(Probes, AnAnsweringHost) {
  // The times of the ten answers, and how the report rounds them.
  const std::vector<std::pair<std::int64_t, std::string>> times = {
      {12'345'678, "12.346"}, {999, "0.001"},         {1'000'000, "1.000"},
      {1'500'000, "1.500"},   {0, "0.000"},           {1'234'567'890, "1234.568"},
      {400, "0.000"},         {87'654'321, "87.654"}, {5'000'501, "5.001"},
      {33'333'333, "33.333"},
  };
  std::string want = Head("probe.example");
  std::int64_t elapsed = 0;
  for (const auto& [ns, text] : times) {
    fake::script().receives.push_back(fake::Answer(Peer, 57, ns));
    want += "Send: bytes=52. Reply: from: 198.51.100.2; bytes=52; ttl=57; time=" + text + "ms\r\n";
    elapsed += ns;
  }
  int status = -1;
  EXPECT_EQ(RunProgram("probe.example", status), want);
  EXPECT_EQ(status, 0);

  // Ten probes with the sequences 0 to 9.
  ASSERT_EQ(fake::record().sentMessages.size(), 10U);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(fake::record().sentMessages[i][6], i);
    EXPECT_EQ(fake::record().sentMessages[i][7], 0);
  }
  // Each fragment is out before the call it announces, and the pause follows the line.
  const Calls& calls = fake::record().calls;
  const auto first = std::ranges::find(calls, "out:Send: ");
  ASSERT_NE(first, calls.end());
  EXPECT_EQ(Calls(first, first + 8),
            (Calls{"out:Send: ", "PrepareSendTo(100,32,16)", "sendto(100,32,0,16)", "out:bytes=52.",
                   "out: Reply: ", "recvfrom(100,1104,0,16)",
                   "out:from: 198.51.100.2; bytes=52; ttl=57; time=12.346ms\r\n", "Sleep(1500)"}));
  EXPECT_EQ(Calls(calls.end() - 4, calls.end()),
            (Calls{"out:from: 198.51.100.2; bytes=52; ttl=57; time=33.333ms\r\n", "Sleep(1500)",
                   "closesocket(100)", "WSACleanup"}));
  EXPECT_EQ(CountOf("Sleep(1500)"), 10);
  EXPECT_EQ(fake::record().nowNs, elapsed + Ms * 1500 * 10);
}

TEST_F(Probes, ASilentHost) {
  int status = -1;
  EXPECT_EQ(RunProgram("probe.example", status),
            Head("probe.example") + Lines("Send: bytes=52. Reply: ERROR (10060)\r\n", 10));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CountOf("Sleep(1500)"), 10);
  // Each probe: a receive time-out, then the pause.
  EXPECT_EQ(fake::record().nowNs, Ms * 3000 * 10);
  const Calls& calls = fake::record().calls;
  EXPECT_EQ(Calls(calls.end() - 4, calls.end()),
            (Calls{"out:ERROR (10060)\r\n", "Sleep(1500)", "closesocket(100)", "WSACleanup"}));
}

// The printed number is the socket layer's last error at that moment, not one that belongs to the
// probe's own failure. Probe 2 fails without setting a code and shows the 10065 left by probe 1;
// probes 4 and 5 run out of memory and show the 10040 left by probe 3.
TEST_F(Probes, FailuresShowTheCodeStandingAtTheTime) {
  const std::string answer =
      "Send: bytes=52. Reply: from: 198.51.100.2; bytes=52; ttl=64; time=2.000ms\r\n";
  fake::Receive otherType = fake::Answer(Peer, 64, 0);
  otherType.type = 14;  // a timestamp reply with our fields
  fake::Receive cut = fake::Answer(Peer, 64, 0);
  cut.paddedLength = 1200;
  cut.error = platform::WSAEMSGSIZE;
  // The first byte 0x45 reads as an IPv4 header of five words, so the datagram is long enough and
  // well shaped, but its identifier 0x4545 is not the program's.
  const fake::Receive foreign{.bytes = std::vector<std::uint8_t>(60, 0x45), .fromAddress = Peer};
  fake::Receive late = foreign;
  // 1600 ms is past the 1500 ms time-out, so once this datagram is discarded no time is left for
  // another receive.
  late.elapsedNs = 1600 * Ms;

  fake::script().sends = {{.taken = 32},
                          {.error = platform::WSAEHOSTUNREACH},
                          {.taken = 32},
                          {.taken = 32},
                          {.taken = 32}};
  // Probes 1, 4 and 5 never reach a receive and so use no entry; probe 7 uses two. Adding or
  // removing an entry shifts the answers of all later probes.
  fake::script().receives = {
      fake::Answer(Peer, 64, 2 * Ms),  // 0
      otherType,                       // 2
      cut,                             // 3
      fake::TimedOut(),                // 6
      foreign,
      fake::Answer(Peer, 64, 2 * Ms),  // 7
      late,                            // 8
      fake::Answer(Peer, 64, 2 * Ms),  // 9
  };
  // The counts follow the allocations actually made. Probe 1 never waits, so the waits of probes
  // 0, 2, 3 and 4 make probe 4 the fourth; all probes allocate a message, so the sixth is probe 5.
  failing_new::FailNthArrayOfSize(1104, 4);  // the wait of probe 4
  failing_new::FailNthArrayOfSize(32, 6);    // the send of probe 5

  int status = -1;
  EXPECT_EQ(RunProgram("probe.example", status),
            Head("probe.example") +                           //
                answer +                                      // 0
                "Send: ERROR (10065)\r\n"                     // 1: the send failed
                "Send: bytes=52. Reply: ERROR (10065)\r\n"    // 2: an answer of another type
                "Send: bytes=52. Reply: ERROR (10040)\r\n"    // 3: too long for the buffer
                "Send: bytes=52. Reply: ERROR (10040)\r\n"    // 4: no memory to wait
                "Send: ERROR (10040)\r\n"                     // 5: no memory to send
                "Send: bytes=52. Reply: ERROR (10060)\r\n" +  // 6: nothing came
                answer +                                      // 7: after foreign traffic
                "Send: bytes=52. Reply: ERROR (10060)\r\n" +  // 8: the deadline passed
                answer);                                      // 9
  EXPECT_EQ(status, 0);
  // A failed probe pauses like an answered one, including those that sent nothing.
  EXPECT_EQ(CountOf("Sleep(1500)"), 10);
}

}  // namespace
