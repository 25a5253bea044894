// The Linux layer's ICMP sockets, in the user and network namespace of posix.sockets, where
// the test is root: the raw socket's kernel filter, fed messages that differ from ours in one
// byte; and, in child processes that give up every capability, each in a network namespace of
// its own, the echo datagram socket that stands in for a refused raw socket: when it is had,
// the identifier it is bound to, its filter, and the answers it hands over as a raw socket
// would.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reference/checksum.h"
#include "tests/unit/posix_layer_test.h"
#include "tests/unit/posix_test_support.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used
using Bytes = std::vector<std::uint8_t>;

// Our identifier and thread field as they lie in a message, and as the filter takes them:
// read in network order.
constexpr std::array<std::uint8_t, 2> OurIdentifier = {0x00, 0x04};
constexpr WORD OurIdentifierValue = 0x0004;
constexpr std::array<std::uint8_t, 4> OurThread = {0x8B, 0xAD, 0xF0, 0x0D};
constexpr DWORD OurThreadValue = 0x8BADF00D;

constexpr std::uint8_t EchoReply = 0;
constexpr std::uint8_t EchoRequest = 8;
constexpr std::size_t IcmpTagOffset = 6;  // the sequence field
// The last message of a test: once it is in, everything sent before it has arrived.
constexpr std::uint16_t LastTag = 0xFFFF;

// An ICMP message, byte by byte. Its sequence field carries a tag that tells the messages of
// a test apart, and that no filter reads.
struct Icmp {
  std::uint8_t type = EchoReply;  // the kernel answers no echo reply
  std::uint8_t code = 0;
  std::array<std::uint8_t, 2> identifier = OurIdentifier;
  std::array<std::uint8_t, 4> thread = OurThread;
  std::size_t length = 32;
};

Bytes Build(const Icmp& message, std::uint16_t tag) {
  Bytes bytes(std::max<std::size_t>(message.length, 12), 0xFF);
  bytes[0] = message.type;
  bytes[1] = message.code;
  std::ranges::copy(message.identifier, bytes.begin() + 4);
  bytes[IcmpTagOffset] = static_cast<std::uint8_t>(tag >> 8U);
  bytes[IcmpTagOffset + 1] = static_cast<std::uint8_t>(tag & 0xFFU);
  std::ranges::copy(message.thread, bytes.begin() + 8);
  bytes.resize(message.length);
  reference::Seal(bytes, 2);
  return bytes;
}

std::string Hex(const Bytes& bytes) {
  std::ostringstream text;
  text << std::hex;
  for (const std::uint8_t b : bytes) {
    text << static_cast<unsigned>(b) / 16 << static_cast<unsigned>(b) % 16 << ' ';
  }
  return text.str();
}

// The message behind an IPv4 header from and to 127.0.0.1 that carries four bytes of IP
// options (three no-ops and the end of the list): 24 bytes, IHL 6. The kernel fills in the
// header's checksum.
Bytes BehindIpOptions(const Bytes& icmp) {
  const std::size_t total = 24 + icmp.size();
  Bytes datagram = {
      0x46, 0, 0, 0,  // version 4, IHL 6, type of service, total length (below)
      0,    0, 0, 0,  // identification and fragment fields: none
      64,   1, 0, 0,  // TTL, ICMP, header checksum (the kernel's)
      127,  0, 0, 1,  // source
      127,  0, 0, 1,  // destination
      1,    1, 1, 0,  // options: three no-ops, the end of the list
  };
  datagram[2] = static_cast<std::uint8_t>(total >> 8U);
  datagram[3] = static_cast<std::uint8_t>(total & 0xFFU);
  datagram.insert(datagram.end(), icmp.begin(), icmp.end());
  return datagram;
}

// Sends message to 127.0.0.1: the count sent, or SOCKET_ERROR.
int SendMessage(SOCKET s, const Bytes& message) {
  const platform::sockaddr_in to = LoopbackAddress(0);
  return platform::sendto(
      s, reinterpret_cast<const char*>(message.data()),  // NOLINT(*-reinterpret-cast)
      static_cast<int>(message.size()), 0, AsGeneric(to), AddressLength);
}

// One datagram from s as a raw socket delivers it, IPv4 header first; empty when the receive
// failed (its time-out included).
Bytes ReceiveDatagram(SOCKET s) {
  Bytes buffer(1104);
  const int received =
      platform::recvfrom(s, reinterpret_cast<char*>(buffer.data()),  // NOLINT(*-reinterpret-cast)
                         static_cast<int>(buffer.size()), 0, nullptr, nullptr);
  buffer.resize(received > 0 ? static_cast<std::size_t>(received) : 0);
  return buffer;
}

// The ICMP message behind a datagram's IPv4 header.
Bytes IcmpOf(const Bytes& datagram) {
  const std::size_t header = datagram.empty() ? 0 : (datagram[0] & 0x0FU) * 4U;
  return header < datagram.size()
             ? Bytes(datagram.begin() + static_cast<long>(header), datagram.end())
             : Bytes{};
}

std::uint16_t TagOf(const Bytes& icmp) {
  return static_cast<std::uint16_t>((icmp.at(IcmpTagOffset) << 8U) | icmp.at(IcmpTagOffset + 1));
}

// The tags of what s receives: everything up to the last message, then whatever else comes
// within 200 ms, should the kernel have let something overtake it. The last one is left out.
std::vector<std::uint16_t> TagsReceived(SOCKET s, bool* lastCame) {
  std::vector<std::uint16_t> tags;
  *lastCame = false;
  SetTimeout(s, SO_RCVTIMEO, 5000);
  for (;;) {
    const Bytes icmp = IcmpOf(ReceiveDatagram(s));
    if (icmp.size() < IcmpTagOffset + 2) {
      break;
    }
    if (TagOf(icmp) == LastTag && !*lastCame) {
      *lastCame = true;
      SetTimeout(s, SO_RCVTIMEO, 200);
      continue;
    }
    tags.push_back(TagOf(icmp));
  }
  return tags;
}

// Sends every case's message with its index + 1 as its tag, then the last message, and
// returns the names of the cases whose messages `receiver` got, and what went wrong.
template <typename Case, typename Send>
std::vector<std::string> NamesReceived(const std::vector<Case>& cases, SOCKET receiver, Send send) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!send(cases[i], static_cast<std::uint16_t>(i + 1))) {
      names.push_back(std::string(cases[i].name) + ": not sent");
    }
  }
  if (!send(Case{.name = "the last"}, LastTag)) {
    names.emplace_back("the last: not sent");
  }
  bool lastCame = false;
  for (const std::uint16_t tag : TagsReceived(receiver, &lastCame)) {
    names.emplace_back(tag >= 1 && tag <= cases.size() ? cases[tag - 1].name : "a stranger");
  }
  if (!lastCame) {
    names.emplace_back("the last never came");
  }
  return names;
}

template <typename Case>
std::vector<std::string> NamesKept(const std::vector<Case>& cases) {
  std::vector<std::string> names;
  for (const Case& c : cases) {
    if (c.kept) {
      names.emplace_back(c.name);
    }
  }
  return names;
}

// ---- The raw socket's filter -------------------------------------------------------------

class RawEchoSocket : public Sockets {
 protected:
  static SOCKET OpenRaw() {
    const SOCKET s = platform::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    EXPECT_NE(s, INVALID_SOCKET) << "root of its user namespace, the test may have one: "
                                 << WSAGetLastError();
    return s;
  }
};

TEST_F(RawEchoSocket, TheFilterKeepsOurIdentifierAndThreadWhereverTheHeaderEnds) {
  struct Case {
    const char* name;
    Icmp message{};
    bool withOptions = false;  // behind a header of 24 bytes
    bool kept = false;
  };
  const std::vector<Case> cases = {
      {.name = "ours", .kept = true},
      {.name = "another type and code", .message = {.type = 14, .code = 1}, .kept = true},
      {.name = "identifier, first byte", .message = {.identifier = {0x01, 0x04}}},
      {.name = "identifier, second byte", .message = {.identifier = {0x00, 0x05}}},
      {.name = "identifier in the other order", .message = {.identifier = {0x04, 0x00}}},
      {.name = "thread, byte 8", .message = {.thread = {0x8A, 0xAD, 0xF0, 0x0D}}},
      {.name = "thread, byte 9", .message = {.thread = {0x8B, 0xAC, 0xF0, 0x0D}}},
      {.name = "thread, byte 10", .message = {.thread = {0x8B, 0xAD, 0xF1, 0x0D}}},
      {.name = "thread, byte 11", .message = {.thread = {0x8B, 0xAD, 0xF0, 0x0C}}},
      {.name = "ours behind IP options", .withOptions = true, .kept = true},
      {.name = "identifier behind IP options",
       .message = {.identifier = {0x00, 0x05}},
       .withOptions = true},
      {.name = "thread behind IP options",
       .message = {.thread = {0x8B, 0xAD, 0xF0, 0x0C}},
       .withOptions = true},
      {.name = "12 bytes, the thread field whole", .message = {.length = 12}, .kept = true},
      {.name = "11 bytes, the thread field cut", .message = {.length = 11}},
  };
  const SOCKET filtered = OpenRaw();
  const SOCKET sender = OpenRaw();
  const SOCKET headerSender = OpenRaw();
  ASSERT_NE(filtered, INVALID_SOCKET);
  ASSERT_NE(sender, INVALID_SOCKET);
  ASSERT_NE(headerSender, INVALID_SOCKET);
  ASSERT_EQ(platform::AttachEchoFilter(filtered, OurIdentifierValue, OurThreadValue), 0)
      << WSAGetLastError();
  ASSERT_TRUE(posix_support::IncludeIpHeader(headerSender));

  const std::vector<std::string> received =
      NamesReceived(cases, filtered, [&](const Case& c, std::uint16_t tag) {
        const Bytes message =
            c.withOptions ? BehindIpOptions(Build(c.message, tag)) : Build(c.message, tag);
        return SendMessage(c.withOptions ? headerSender : sender, message) ==
               static_cast<int>(message.size());
      });
  EXPECT_EQ(received, NamesKept(cases));
}

TEST_F(RawEchoSocket, WhatCameBeforeTheFilterIsLetGo) {
  const SOCKET filtered = OpenRaw();
  const SOCKET sender = OpenRaw();
  ASSERT_NE(filtered, INVALID_SOCKET);
  ASSERT_NE(sender, INVALID_SOCKET);
  ASSERT_EQ(SetTimeout(sender, SO_RCVTIMEO, 5000), 0);
  // Queued unfiltered: a stranger's message and one of ours. Every raw socket is handed each
  // message at once, so once the sender's own socket has the second, so has the other.
  for (const auto& [tag, identifier] :
       {std::pair<std::uint16_t, std::array<std::uint8_t, 2>>{1, {0x01, 0x04}},
        {2, OurIdentifier}}) {
    ASSERT_EQ(SendMessage(sender, Build(Icmp{.identifier = identifier}, tag)), 32);
  }
  for (const std::uint16_t tag : {1, 2}) {
    const Bytes icmp = IcmpOf(ReceiveDatagram(sender));
    ASSERT_GE(icmp.size(), 8U) << "message " << tag << " never came";
    ASSERT_EQ(TagOf(icmp), tag);
  }
  ASSERT_EQ(platform::AttachEchoFilter(filtered, OurIdentifierValue, OurThreadValue), 0);
  ASSERT_EQ(SendMessage(sender, Build(Icmp{}, LastTag)), 32);
  bool lastCame = false;
  EXPECT_EQ(TagsReceived(filtered, &lastCame), std::vector<std::uint16_t>{});
  EXPECT_TRUE(lastCame) << "ours, sent after the filter, never came";
}

// ---- The echo datagram socket ------------------------------------------------------------

// Each test runs the layer in a child, in a network namespace of the child's own where the
// echo datagram socket is open to the child's group or to none, and where it gives up every
// capability, so that its raw socket is refused as an unprivileged program's is.
class EchoDatagramSocket : public Sockets {
 protected:
  // The raw socket the layer opens for a program without privilege, with our filter, as the
  // echo channel opens it; with what it is, or why there is none, in *opened.
  static SOCKET OpenUnprivileged(std::string* opened) {
    const SOCKET s = platform::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s == INVALID_SOCKET) {
      *opened = "refused " + std::to_string(WSAGetLastError());
      return s;
    }
    *opened = posix_support::DescribeSocket(s);
    if (platform::AttachEchoFilter(s, OurIdentifierValue, OurThreadValue) != 0) {
      *opened += ", no filter: " + std::to_string(WSAGetLastError());
    }
    return s;
  }

  // Runs body without privilege, and returns what it reported. wire, opened before the
  // capabilities went, is a raw socket that sees everything that passes loopback.
  static std::string Unprivileged(bool openToOurGroup,
                                  const std::function<std::string(SOCKET wire)>& body) {
    return posix_support::InChild([&] {
      if (!posix_support::EnterNewNetworkNamespace()) {
        return std::string("no network namespace");
      }
      const std::uint32_t ours = posix_support::EffectiveGroup();
      if (openToOurGroup && !posix_support::SetPingGroups(ours, ours)) {
        return std::string("not opened to our group");
      }
      WSADATA data{};
      if (platform::WSAStartup(Version22, &data) != 0) {
        return std::string("no start");
      }
      const SOCKET wire = platform::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      if (wire == INVALID_SOCKET) {
        return "no raw socket with privilege: " + std::to_string(WSAGetLastError());
      }
      platform::DropPrivileges();
      return body(wire);
    });
  }
};

TEST_F(EchoDatagramSocket, StandsInForARawSocketRefusedOnlyWhereOurGroupMayHaveOne) {
  struct Case {
    const char* name;
    bool openToUs;
    const char* want;
  };
  const Case cases[] = {
      {"open to our group", true, "dgram 1 cloexec"},
      // The raw socket's refusal is the one reported.
      {"open to no group", false, "refused 10013"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unprivileged(c.openToUs,
                           [](SOCKET /*wire*/) {
                             std::string opened;
                             OpenUnprivileged(&opened);
                             return opened;
                           }),
              c.want)
        << c.name;
  }
}

// What a run reports of its answer: "answered" when it is the kernel's echo of the request,
// delivered as a raw socket would: a 20-byte IPv4 header, and our identifier given back.
std::string Answer(const Bytes& request, const Bytes& datagram) {
  Bytes want = request;
  want[0] = EchoReply;
  Bytes icmp = IcmpOf(datagram);
  const bool verifies = !icmp.empty() && reference::Checksum(icmp) == 0;
  if (icmp.size() == want.size()) {
    // The checksum changes with the type; whether it holds was seen above.
    std::copy(icmp.begin() + 2, icmp.begin() + 4, want.begin() + 2);
  }
  if (datagram.size() == 20 + request.size() && datagram[0] == 0x45 && datagram[9] == 1 &&
      verifies && icmp == want) {
    return "answered";
  }
  return "not answered: " + Hex(datagram);
}

// Three programs at once in one network namespace, each with its datagram socket: the first
// has our identifier, and the kernel picks a free one, another each time, for the others; each
// gets its own answer, with our identifier given back.
TEST_F(EchoDatagramSocket, ThreeAtOnceTheKernelPicksFreeIdentifiersForTheSecondAndThird) {
  // A line per run: what it opened, the identifier it is bound to (host order), its answer,
  // the identifier its request carried on the wire.
  const std::string report = Unprivileged(true, [](SOCKET wire) {
    std::array<SOCKET, 3> runs{};
    std::array<std::string, 3> opened;
    std::array<std::string, 3> answers;
    // All three are bound before any of them sends.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      runs.at(i) = OpenUnprivileged(&opened.at(i));
      SetTimeout(runs.at(i), SO_RCVTIMEO, 5000);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Bytes request = Build(Icmp{.type = EchoRequest}, static_cast<std::uint16_t>(i + 1));
      answers.at(i) = SendMessage(runs.at(i), request) == static_cast<int>(request.size())
                          ? Answer(request, ReceiveDatagram(runs.at(i)))
                          : "not sent: " + std::to_string(WSAGetLastError());
    }
    std::array<std::string, 3> sentUnder;
    SetTimeout(wire, SO_RCVTIMEO, 200);
    for (Bytes icmp = IcmpOf(ReceiveDatagram(wire)); icmp.size() >= 8;
         icmp = IcmpOf(ReceiveDatagram(wire))) {
      const std::uint16_t tag = TagOf(icmp);
      if (icmp[0] == EchoRequest && tag >= 1 && tag <= sentUnder.size()) {
        sentUnder.at(tag - 1U) = Hex({icmp[4], icmp[5]});
      }
    }
    std::string lines;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      lines += opened.at(i) + '|' + std::to_string(posix_support::BoundPort(runs.at(i))) + '|' +
               answers.at(i) + '|' + sentUnder.at(i) + '\n';
    }
    return lines;
  });

  std::vector<std::array<std::string, 4>> runs;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::array<std::string, 4> fields;
    std::istringstream parts(line);
    for (std::string& field : fields) {
      std::getline(parts, field, '|');
    }
    runs.push_back(fields);
  }
  ASSERT_EQ(runs.size(), 3U) << report;
  std::vector<int> bound;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const auto& [opened, identifier, answer, onTheWire] = runs[i];
    EXPECT_EQ(opened, "dgram 1 cloexec");
    EXPECT_EQ(answer, "answered");
    bound.push_back(std::atoi(identifier.c_str()));
    EXPECT_EQ(onTheWire, Hex({static_cast<std::uint8_t>(bound[i] >> 8U),
                              static_cast<std::uint8_t>(bound[i] & 0xFF)}))
        << "the request went out under the identifier its socket is bound to";
  }
  EXPECT_EQ(bound[0], 4) << "the first has our identifier, bytes 00 04";
  EXPECT_NE(bound[1], 4) << "the second cannot share it";
  EXPECT_NE(bound[2], 4) << "the third cannot share it";
  EXPECT_NE(bound[1], bound[2]) << "the kernel picks a free one each time";
}

TEST_F(EchoDatagramSocket, ItsFilterKeepsAnswersWithOurThreadOnly) {
  // Requests that differ from ours in one byte, or in their length: the kernel's answers echo
  // them, and the filter sees each answer from its ICMP header on, with no IPv4 header.
  struct Case {
    const char* name;
    Icmp message{};
    bool kept = false;
  };
  const std::vector<Case> cases = {
      {.name = "ours", .kept = true},
      {.name = "thread, byte 8", .message = {.thread = {0x8A, 0xAD, 0xF0, 0x0D}}},
      {.name = "thread, byte 9", .message = {.thread = {0x8B, 0xAC, 0xF0, 0x0D}}},
      {.name = "thread, byte 10", .message = {.thread = {0x8B, 0xAD, 0xF1, 0x0D}}},
      {.name = "thread, byte 11", .message = {.thread = {0x8B, 0xAD, 0xF0, 0x0C}}},
      {.name = "12 bytes, the thread field whole", .message = {.length = 12}, .kept = true},
      {.name = "11 bytes, the thread field cut", .message = {.length = 11}},
  };
  const std::string report = Unprivileged(true, [&](SOCKET /*wire*/) {
    std::string opened;
    const SOCKET s = OpenUnprivileged(&opened);
    if (opened != "dgram 1 cloexec") {
      return opened;
    }
    std::string names;
    for (const std::string& name : NamesReceived(cases, s, [&](Case c, std::uint16_t tag) {
           c.message.type = EchoRequest;
           const Bytes message = Build(c.message, tag);
           return SendMessage(s, message) == static_cast<int>(message.size());
         })) {
      names += name + "; ";
    }
    return names;
  });
  std::string want;
  for (const std::string& name : NamesKept(cases)) {
    want += name + "; ";
  }
  EXPECT_EQ(report, want);
}

}  // namespace
}  // namespace platform_test
