#include "driver/velloran.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fake/fake_platform.h"

namespace {

using Calls = std::vector<std::string>;

const std::string Banner =
    "Velloran\r\n"
    "Probes one Internet host with ICMP echo requests and times every answer.\r\n"
    "The Velloran project: source, manual and issues live in its repository.\r\n"
    "-------------------------\r\n";

// Runs the whole program against the fake and returns everything it wrote.
std::string RunProgram(const char* host, int& status) {
  std::FILE* out = std::tmpfile();
  status = RunVelloran(out, host);
  std::string text;
  std::rewind(out);
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) {
    text += static_cast<char>(c);
  }
  std::fclose(out);
  return text;
}

// The socket-layer calls, without the probes' own sends and receives.
Calls StartAndStop() {
  Calls calls;
  for (const std::string& call : fake::record().calls) {
    if (call.rfind("sendto", 0) != 0 && call.rfind("recvfrom", 0) != 0 &&
        call.rfind("Sleep", 0) != 0) {
      calls.push_back(call);
    }
  }
  return calls;
}

const Calls OpenCalls = {"WSAStartup(514)", "socket(2,3,1)",
                         "setsockopt(100,65535,SO_RCVTIMEO,1500,4)",
                         "setsockopt(100,65535,SO_SNDTIMEO,1500,4)"};

Calls Then(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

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
       {"WSAStartup(514)", "socket(2,3,1)", "setsockopt(100,65535,SO_RCVTIMEO,1500,4)",
        "WSACleanup"},
       1},
      {"send time-out refused",
       [] { fake::script().setsockoptErrors = {0, platform::WSAENOPROTOOPT}; },
       "",
       Then(OpenCalls, {"WSACleanup"}),
       1},
      {"host not found",
       [] {},
       "Host not found\r\n",
       Then(OpenCalls, {"inet_addr(probe.example)", "gethostbyname(probe.example)",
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
    EXPECT_EQ(output, Banner + "Host: " + c.host + "\r\n\r\n");
    EXPECT_EQ(status, 0);
    const Calls calls = StartAndStop();
    EXPECT_EQ(calls, Then(Then(OpenCalls, c.resolve), {"closesocket(100)", "WSACleanup"}));
    EXPECT_EQ(fake::record().socketsClosed, 1);
    EXPECT_EQ(fake::record().socketsClosedByCleanup, 0);
  }
}

TEST_F(Program, RunsTheBuiltInTargetByDefault) {
  fake::script().lookupAddresses = {fake::Address(198, 51, 100, 2)};
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(RunVelloran(out), 0);
  std::fclose(out);
  EXPECT_EQ(fake::record().calls.at(4), std::string("inet_addr(") + TargetHost + ")");
}

}  // namespace
