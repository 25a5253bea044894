// Captures the ICMP traffic of one interface with the kernel's own nanosecond timestamps and
// prints a line per ICMP message, for the benchmark to set the program's reported times
// against the wire:
//
//   icmp DIRECTION TYPE IDENTIFIER SEQUENCE STAMP MONOTONIC_NS SOURCE
//
// DIRECTION is out or in; IDENTIFIER, SEQUENCE and STAMP are read little-endian, as the prober
// writes them (STAMP is 0 when the message is too short to hold one); MONOTONIC_NS is the
// packet's timestamp moved onto CLOCK_MONOTONIC, the clock of the prober's counter; SOURCE is
// skb when the timestamp is the one the kernel took as the packet passed the device.
//
// A TPACKET_V3 ring hands packets over in blocks, so the capture wakes up a few times a second
// and not at each packet, where its wake-up would compete with the prober's.
//
// With --identifier N only ICMP messages whose identifier, read little-endian, is N reach the
// ring: a kernel filter drops a flood of other messages before it costs a copy.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t NanosecondsPerSecond = 1'000'000'000;
constexpr unsigned BlockSize = 1U << 16U;
constexpr unsigned BlockCount = 64;
constexpr unsigned FrameSize = 2048;
constexpr unsigned RetireMs = 50;
constexpr std::uint8_t IcmpProtocol = 1;
constexpr std::size_t StampOffset = 12;
constexpr std::size_t StampEnd = 20;

std::atomic<bool> stopRequested{false};

void RequestStop(int /*signal*/) { stopRequested = true; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "wire_capture: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * NanosecondsPerSecond + time.tv_nsec;
}

std::int64_t Now(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return Nanoseconds(time);
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC, from the tightest of a few bracketed readings.
std::int64_t RealtimeOffset() {
  std::int64_t best = 0;
  std::int64_t narrowest = INT64_MAX;
  for (int i = 0; i < 16; ++i) {
    const std::int64_t before = Now(CLOCK_MONOTONIC);
    const std::int64_t real = Now(CLOCK_REALTIME);
    const std::int64_t after = Now(CLOCK_MONOTONIC);
    if (after - before < narrowest) {
      narrowest = after - before;
      best = real - (before + (after - before) / 2);
    }
  }
  return best;
}

std::uint64_t LoadLe(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(bytes[at + i]) << (8U * i);
  }
  return value;
}

struct Options {
  std::string interface;
  std::string readyPath;
  double durationSeconds = 600;
  std::optional<std::uint16_t> identifier;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--interface") {
      options.interface = value;
    } else if (name == "--ready") {
      options.readyPath = value;
    } else if (name == "--duration") {
      options.durationSeconds = std::strtod(value, nullptr);
    } else if (name == "--identifier") {
      options.identifier = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
    } else {
      std::fprintf(stderr, "wire_capture: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (options.interface.empty() || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: wire_capture --interface IF [--ready FILE] [--duration SECONDS] "
                 "[--identifier N]\n");
    std::exit(2);
  }
  return options;
}

// Keeps IPv4 ICMP messages whose identifier bytes are those of `identifier` written
// little-endian; the socket sees each packet from its network header on.
void KeepOnlyIdentifier(int fd, std::uint16_t identifier) {
  // An absolute load reads its bytes in network order: the little-endian field's two bytes
  // read that way give the identifier with its bytes swapped.
  const auto swapped =
      static_cast<std::uint32_t>(((identifier & 0xFFU) << 8U) | (identifier >> 8U));
  std::array<sock_filter, 9> code{{
      // The packet's protocol as the device handed it up: IPv4 only.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 6),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol field of the IPv4 header
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IcmpProtocol, 0, 4),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = header length from its IHL field
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),   // the ICMP identifier field
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, swapped, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  }};
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    Fail("SO_ATTACH_FILTER");
  }
}

class Capture {
 public:
  Capture(std::int64_t offset, std::FILE* out) : offset_(offset), out_(out) {}

  // One packet: its network header on, the direction and the ring's timestamp.
  void Packet(std::span<const std::uint8_t> ip, bool outgoing, const timespec& stamp,
              bool fromDevice) {
    ++packets_;
    if (ip.size() < 20 || (ip[0] >> 4U) != 4 || ip[9] != IcmpProtocol) {
      return;
    }
    const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0FU) * 4;
    if (headerLength < 20 || ip.size() < headerLength + 8) {
      return;
    }
    const std::span<const std::uint8_t> icmp = ip.subspan(headerLength);
    const std::uint64_t counter =
        icmp.size() >= StampEnd ? LoadLe(icmp, StampOffset, StampEnd - StampOffset) : 0;
    std::fprintf(out_, "icmp %s %u %u %u %lld %lld %s\n", outgoing ? "out" : "in", icmp[0],
                 static_cast<unsigned>(LoadLe(icmp, 4, 2)),
                 static_cast<unsigned>(LoadLe(icmp, 6, 2)), static_cast<long long>(counter),
                 static_cast<long long>(Nanoseconds(stamp) - offset_), fromDevice ? "skb" : "late");
    ++icmp_;
  }

  void Summary(std::int64_t offsetAtEnd, unsigned long long dropped) const {
    std::fprintf(out_, "# packets %llu icmp %llu dropped %llu clock-offset-drift-ns %lld\n",
                 packets_, icmp_, dropped, static_cast<long long>(offsetAtEnd - offset_));
  }

 private:
  std::int64_t offset_;
  std::FILE* out_;
  unsigned long long packets_ = 0;
  unsigned long long icmp_ = 0;
};

// Walks one retired block of the ring and gives it back to the kernel.
void ReadBlock(std::uint8_t* block, Capture& capture) {
  auto* header = reinterpret_cast<tpacket_block_desc*>(block);  // NOLINT(*-reinterpret-cast)
  const tpacket_hdr_v1& description = header->hdr.bh1;
  std::uint8_t* at = block + description.offset_to_first_pkt;
  for (std::uint32_t i = 0; i < description.num_pkts; ++i) {
    const auto* packet = reinterpret_cast<tpacket3_hdr*>(at);  // NOLINT(*-reinterpret-cast)
    const auto* link = reinterpret_cast<const sockaddr_ll*>(   // NOLINT(*-reinterpret-cast)
        at + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    const timespec stamp{static_cast<time_t>(packet->tp_sec), static_cast<long>(packet->tp_nsec)};
    const bool fromDevice = (packet->tp_status & TP_STATUS_TS_SOFTWARE) != 0;
    if (link->sll_protocol != htons(ETH_P_IP)) {
      at += packet->tp_next_offset;
      continue;
    }
    capture.Packet(std::span<const std::uint8_t>(at + packet->tp_net, packet->tp_snaplen),
                   link->sll_pkttype == PACKET_OUTGOING, stamp, fromDevice);
    at += packet->tp_next_offset;
  }
  std::atomic_thread_fence(std::memory_order_release);
  header->hdr.bh1.block_status = TP_STATUS_KERNEL;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // Every protocol: only a tap on all of them sees the device's outgoing packets too.
  const int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  if (fd < 0) {
    Fail("socket");
  }
  // Asking for nanosecond timestamps switches the kernel's timestamping of every packet on,
  // so the ring gets the time the packet passed the device rather than the time it was copied.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    Fail("SO_TIMESTAMPNS");
  }
  if (options.identifier) {
    KeepOnlyIdentifier(fd, *options.identifier);
  }
  const int version = TPACKET_V3;
  if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
    Fail("PACKET_VERSION");
  }
  tpacket_req3 ring{};
  ring.tp_block_size = BlockSize;
  ring.tp_block_nr = BlockCount;
  ring.tp_frame_size = FrameSize;
  ring.tp_frame_nr = BlockSize / FrameSize * BlockCount;
  ring.tp_retire_blk_tov = RetireMs;
  if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring) != 0) {
    Fail("PACKET_RX_RING");
  }
  const std::size_t ringBytes = static_cast<std::size_t>(BlockSize) * BlockCount;
  void* mapped = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
  if (mapped == MAP_FAILED) {
    Fail("mmap");
  }
  auto* blocks = static_cast<std::uint8_t*>(mapped);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(options.interface.c_str()));
  if (address.sll_ifindex == 0) {
    Fail("interface");
  }
  // NOLINTNEXTLINE(*-reinterpret-cast): bind takes any address through its generic form.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("bind");
  }

  const std::int64_t offset = RealtimeOffset();
  Capture capture(offset, stdout);
  if (!options.readyPath.empty()) {
    std::FILE* ready = std::fopen(options.readyPath.c_str(), "w");
    if (ready != nullptr) {
      std::fclose(ready);
    }
  }
  const std::int64_t deadline =
      Now(CLOCK_MONOTONIC) + static_cast<std::int64_t>(options.durationSeconds * 1e9);
  unsigned next = 0;
  // After a stop request, wait long enough for the block being filled to retire.
  std::int64_t drainUntil = INT64_MAX;
  while (Now(CLOCK_MONOTONIC) < drainUntil) {
    if ((stopRequested || Now(CLOCK_MONOTONIC) >= deadline) && drainUntil == INT64_MAX) {
      drainUntil = Now(CLOCK_MONOTONIC) + static_cast<std::int64_t>(3 * RetireMs) * 1'000'000;
    }
    std::uint8_t* block = blocks + static_cast<std::size_t>(next) * BlockSize;
    auto* header = reinterpret_cast<tpacket_block_desc*>(block);  // NOLINT(*-reinterpret-cast)
    if ((header->hdr.bh1.block_status & TP_STATUS_USER) == 0) {
      pollfd wait{fd, POLLIN | POLLERR, 0};
      poll(&wait, 1, static_cast<int>(RetireMs));
      continue;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    ReadBlock(block, capture);
    next = (next + 1) % BlockCount;
  }
  tpacket_stats_v3 stats{};
  socklen_t statsLength = sizeof stats;
  getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &statsLength);
  capture.Summary(RealtimeOffset(), stats.tp_drops);
  std::fflush(stdout);
  munmap(mapped, ringBytes);
  close(fd);
  return 0;
}
