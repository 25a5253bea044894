#include "platform/posix/icmp_datagram.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform::posix {

namespace {

constexpr std::size_t BaseHeaderLength = 20;
constexpr std::size_t MaxOptionsLength = 40;
constexpr std::uint8_t IcmpProtocol = 1;
constexpr std::size_t IdentifierOffset = 4;
constexpr std::size_t ChecksumOffset = 2;

std::uint16_t LoadBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

void StoreBe16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

// Ones' complement addition of 16-bit words, folded.
std::uint16_t OnesSum(std::uint32_t sum) {
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t HeaderChecksum(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at + 1 < header.size(); at += 2) {
    sum += LoadBe16(header, at);
  }
  return static_cast<std::uint16_t>(~OnesSum(sum));
}

void StoreAddress(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t networkOrder) {
  std::memcpy(&bytes[at], &networkOrder, sizeof networkOrder);
}

}  // namespace

int OpenIcmpDatagramSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    return -1;
  }
  // What the rebuilt header is made of. A kernel that refuses one cannot give the engine the
  // datagram it expects, so the socket is not used.
  const int on = 1;
  for (const int option : {IP_RECVTTL, IP_RECVTOS, IP_RECVOPTS, IP_PKTINFO}) {
    if (::setsockopt(fd, IPPROTO_IP, option, &on, sizeof on) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
  }
  return fd;
}

std::optional<std::uint16_t> BindEchoIdentifier(int fd, std::uint16_t identifier) {
  // Echo datagram sockets come with address reuse on, and two that both have it may share an
  // identifier: the kernel then hands each answer to one of them only, and the other run
  // loses it. Without it, a second socket cannot take an identifier that one holds.
  const int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
    return std::nullopt;
  }
  ::sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(identifier);
  // NOLINTBEGIN(*-reinterpret-cast): the socket calls take any address record generically.
  auto* address = reinterpret_cast<::sockaddr*>(&self);
  if (::bind(fd, address, sizeof self) != 0) {
    if (errno != EADDRINUSE) {
      return std::nullopt;
    }
    // Another run in this namespace has it: its answers stay its own, and ours come to us
    // under the identifier the kernel picks.
    self.sin_port = 0;
    if (::bind(fd, address, sizeof self) != 0) {
      return std::nullopt;
    }
  }
  socklen_t length = sizeof self;
  if (::getsockname(fd, address, &length) != 0) {
    return std::nullopt;
  }
  // NOLINTEND(*-reinterpret-cast)
  return ntohs(self.sin_port);
}

int AttachFilter(int fd, std::span<sock_filter> program) {
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return errno;
  }
  return 0;
}

int AttachDatagramFilter(int fd, std::uint32_t threadId) {
  std::array<sock_filter, 4> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8),                // A = thread field, network order
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, threadId, 0, 1),  //
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFU),               // keep all of it
      BPF_STMT(BPF_RET | BPF_K, 0),                         // drop it
  }};
  return AttachFilter(fd, program);
}

std::optional<ArrivedHeader> ReadArrivedHeader(const msghdr& message, std::uint32_t source) {
  if ((static_cast<unsigned>(message.msg_flags) & static_cast<unsigned>(MSG_CTRUNC)) != 0) {
    return std::nullopt;
  }
  ArrivedHeader header;
  header.source = source;
  bool ttlSeen = false;
  bool destinationSeen = false;
  // NOLINTBEGIN(*-reinterpret-cast,*-pro-bounds-pointer-arithmetic,*-cstyle-cast,*-const-cast):
  // walking control messages goes through the C library's macros, which take no const.
  auto& walked = const_cast<msghdr&>(message);
  for (cmsghdr* part = CMSG_FIRSTHDR(&walked); part != nullptr; part = CMSG_NXTHDR(&walked, part)) {
    if (part->cmsg_level != IPPROTO_IP || part->cmsg_len < CMSG_LEN(0)) {
      continue;
    }
    const std::size_t length = part->cmsg_len - CMSG_LEN(0);
    const auto* data = static_cast<const std::uint8_t*>(CMSG_DATA(part));
    if (part->cmsg_type == IP_TTL && length >= sizeof(int)) {
      int ttl = 0;
      std::memcpy(&ttl, data, sizeof ttl);
      header.ttl = static_cast<std::uint8_t>(ttl);
      ttlSeen = true;
    } else if (part->cmsg_type == IP_TOS && length >= 1) {
      header.typeOfService = data[0];
    } else if (part->cmsg_type == IP_PKTINFO && length >= sizeof(in_pktinfo)) {
      in_pktinfo info{};
      std::memcpy(&info, data, sizeof info);
      header.destination = info.ipi_addr.s_addr;
      destinationSeen = true;
    } else if (part->cmsg_type == IP_RECVOPTS || part->cmsg_type == IP_OPTIONS) {
      // The kernel hands the options over as they came, within their 40 bytes.
      header.options = std::span<const std::uint8_t>(
          data, length < MaxOptionsLength ? length : MaxOptionsLength);
    }
  }
  // NOLINTEND(*-reinterpret-cast,*-pro-bounds-pointer-arithmetic,*-cstyle-cast,*-const-cast)
  if (!ttlSeen || !destinationSeen) {
    return std::nullopt;
  }
  return header;
}

std::size_t RebuildIpv4Datagram(const ArrivedHeader& header, std::span<const std::uint8_t> icmp,
                                std::span<std::uint8_t> out) {
  // A header is whole 4-byte words; options that end short of one are padded with zeros
  // (end of options), as the sender's header was.
  const std::size_t optionsLength = (header.options.size() + 3) / 4 * 4;
  const std::size_t headerLength = BaseHeaderLength + optionsLength;
  std::array<std::uint8_t, BaseHeaderLength + MaxOptionsLength> built{};
  const std::span<std::uint8_t> bytes(built.data(), headerLength);
  const std::size_t total = headerLength + icmp.size();
  bytes[0] = static_cast<std::uint8_t>(0x40U | (headerLength / 4));
  bytes[1] = header.typeOfService;
  // A raw socket reports what the header says; a datagram this long cannot arrive, but the
  // field keeps its low 16 bits as a header would.
  StoreBe16(bytes, 2, static_cast<std::uint16_t>(total & 0xFFFFU));
  bytes[8] = header.ttl;
  bytes[9] = IcmpProtocol;
  StoreAddress(bytes, 12, header.source);
  StoreAddress(bytes, 16, header.destination);
  if (!header.options.empty()) {
    std::memcpy(&bytes[BaseHeaderLength], header.options.data(), header.options.size());
  }
  StoreBe16(bytes, 10, HeaderChecksum(bytes));

  const std::size_t headerCopied = headerLength < out.size() ? headerLength : out.size();
  // A receive into no buffer at all (null, length 0) is a valid one that only learns the size.
  if (headerCopied > 0) {
    std::memcpy(out.data(), bytes.data(), headerCopied);
  }
  const std::size_t room = out.size() - headerCopied;
  const std::size_t messageCopied = icmp.size() < room ? icmp.size() : room;
  if (messageCopied > 0) {
    std::memcpy(&out[headerCopied], icmp.data(), messageCopied);
  }
  return total;
}

void RestoreIdentifier(std::span<std::uint8_t> icmp, std::uint16_t bound, std::uint16_t ours) {
  if (bound == ours || icmp.size() < IdentifierOffset + 2) {
    return;
  }
  StoreBe16(icmp, IdentifierOffset, ours);
  // Incremental update of the checksum for one changed word: ~(~old + ~bound + ours).
  const std::uint16_t old = LoadBe16(icmp, ChecksumOffset);
  const std::uint32_t sum = static_cast<std::uint16_t>(~old) +
                            static_cast<std::uint32_t>(static_cast<std::uint16_t>(~bound)) + ours;
  StoreBe16(icmp, ChecksumOffset, static_cast<std::uint16_t>(~OnesSum(sum)));
}

std::optional<std::size_t> DeliverAsRaw(const msghdr& message, std::uint32_t source,
                                        std::span<std::uint8_t> icmp, std::uint16_t bound,
                                        std::uint16_t ours, std::span<std::uint8_t> out) {
  const std::optional<ArrivedHeader> header = ReadArrivedHeader(message, source);
  if (!header) {
    return std::nullopt;
  }
  RestoreIdentifier(icmp, bound, ours);
  return RebuildIpv4Datagram(*header, icmp, out);
}

}  // namespace platform::posix
