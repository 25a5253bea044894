#include "tests/net/test_host/answers.h"

#include <algorithm>

namespace test_host {

namespace {

// The echo header and the 3 bytes after it: too short for a thread field, so no prober can
// take it for an answer.
constexpr std::size_t ShortIcmpLength = 11;
// Bit 40 of the stamp: a damaged stamp read as the send time is off by about 1,100 s, which no
// printed time can hide.
constexpr std::size_t DamagedByte = StampOffset + 5;

// A copy of the message as a link might damage it: one bit of the stamp changed (the last
// byte, should there be no stamp) and the checksum left as it was, so it no longer verifies.
Bytes Damaged(std::span<const std::uint8_t> icmp) {
  Bytes damaged(icmp.begin(), icmp.end());
  damaged[std::min(DamagedByte, damaged.size() - 1)] ^= 0x01U;
  return damaged;
}

}  // namespace

std::vector<Planned> PlanAnswers(const Scenario& scenario, in_addr_t host, in_addr_t prober,
                                 std::span<const std::uint8_t> request) {
  std::vector<Planned> plan;
  const IpShape shape{scenario.ttl, scenario.optionWords};
  const auto add = [&](std::string what, in_addr_t from, const IpShape& ipShape,
                       std::span<const std::uint8_t> icmp) {
    plan.push_back({std::move(what), BuildDatagram(from, prober, ipShape, icmp)});
  };
  // Padding that brings a reply to total bytes with the scenario's header in front.
  const auto padFor = [&](std::size_t total) {
    const std::size_t header = HeaderLength(shape);
    return total > header ? total - header : 0;
  };
  const auto previousSequence = [&](Bytes& reply) {
    StoreLe16(reply, SequenceOffset,
              static_cast<std::uint16_t>(LoadLe16(request, SequenceOffset) - 1));
    SealIcmp(reply);
  };
  if (scenario.stale) {
    Bytes stale = EchoReplyTo(request);
    previousSequence(stale);
    add("stale", host, shape, stale);
  }
  if (scenario.foreign) {
    Bytes otherId = EchoReplyTo(request);
    StoreLe16(otherId, IdentifierOffset,
              static_cast<std::uint16_t>(LoadLe16(request, IdentifierOffset) + 1));
    SealIcmp(otherId);
    add("other-id", host, shape, otherId);
    if (request.size() >= ThreadIdEnd) {
      Bytes otherThread = EchoReplyTo(request);
      StoreLe32(otherThread, ThreadIdOffset, LoadLe32(request, ThreadIdOffset) + 1);
      SealIcmp(otherThread);
      add("other-thread", host, shape, otherThread);
    }
    // Without options, so the whole datagram stays under the 40 bytes a probe reply needs.
    Bytes truncated = EchoReplyTo(request);
    truncated.resize(std::min(truncated.size(), ShortIcmpLength));
    SealIcmp(truncated);
    add("short", host, IpShape{scenario.ttl, 0}, truncated);
  }
  if (scenario.oversizeStaleTotal != 0) {
    // Identifier and thread are the prober's own; only the sequence tells it apart.
    Bytes large = EchoReplyTo(request, padFor(scenario.oversizeStaleTotal));
    previousSequence(large);
    add("oversize-stale", host, shape, large);
  }
  if (scenario.reflectFirst) {
    add("reflect", host, shape, request);
  }
  Bytes answer;
  if (scenario.reflect) {
    answer.assign(request.begin(), request.end());
  } else {
    answer = EchoReplyTo(request, padFor(scenario.oversizeTotal));
  }
  const char* answerName = scenario.reflect ? "reflect" : "reply";
  if (scenario.spoofedFrom) {
    add("spoofed-from-" + FormatAddress(*scenario.spoofedFrom), *scenario.spoofedFrom, shape,
        answer);
  }
  if (scenario.corrupt || scenario.corruptOnly) {
    add("corrupt", host, shape, Damaged(answer));
  }
  if (scenario.corruptOnly) {
    return plan;
  }
  add(answerName, host, shape, answer);
  if (scenario.twice) {
    add(answerName, host, shape, answer);
  }
  return plan;
}

std::string DescribePlan(const std::vector<Planned>& plan) {
  std::string text;
  for (const Planned& planned : plan) {
    if (!text.empty()) {
      text += '+';
    }
    text += planned.what + '/' + std::to_string(planned.datagram.size()) + 'B';
  }
  return text;
}

}  // namespace test_host
