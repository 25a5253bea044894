// The record that gethostbyname hands out, filled from address lists made here: which
// addresses it keeps, the name it carries, and where its fixed size ends.
#include "platform/posix/host_record.h"
// The system's headers only after the layer's: they define several of its names as macros.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace platform_test {
namespace {

using platform::posix::FillHostRecord;
using platform::posix::HostAddressCapacity;
using platform::posix::HostNameCapacity;
using platform::posix::HostRecord;

// One entry of an address list as getaddrinfo links them: family and address length as given,
// an IPv4 address in the last byte of 10.0.0.x.
struct Entry {
  int family;
  std::uint8_t last;
  socklen_t addressLength = sizeof(::sockaddr_in);
};

// A linked list of entries, the first carrying canonical (or none, for nullptr).
class AddressList {
 public:
  AddressList(const std::vector<Entry>& entries, const char* canonical) {
    for (const Entry& entry : entries) {
      ::sockaddr_in& address = addresses_.emplace_back();
      address.sin_family = static_cast<sa_family_t>(entry.family);
      address.sin_addr.s_addr = htonl(0x0a000000U | entry.last);
      addrinfo& node = nodes_.emplace_back();
      node.ai_family = entry.family;
      node.ai_addrlen = entry.addressLength;
      node.ai_addr = reinterpret_cast<::sockaddr*>(&address);  // NOLINT(*-reinterpret-cast)
    }
    for (std::size_t i = 0; i + 1 < nodes_.size(); ++i) {
      nodes_[i].ai_next = &nodes_[i + 1];
    }
    if (canonical != nullptr) {
      canonical_ = canonical;
      nodes_.front().ai_canonname = canonical_.data();
    }
  }
  [[nodiscard]] const addrinfo* Head() const { return &nodes_.front(); }

 private:
  std::deque<::sockaddr_in> addresses_;  // a deque: nothing moves as it grows
  std::deque<addrinfo> nodes_;
  std::string canonical_;
};

// The last bytes of the record's addresses, in its order, up to the null that ends them.
std::vector<int> LastBytes(const HostRecord& record) {
  std::vector<int> bytes;
  for (char* const* item = record.entry.h_addr_list; *item != nullptr; ++item) {
    std::array<unsigned char, 4> address{};
    std::memcpy(address.data(), *item, address.size());
    EXPECT_EQ(address[0], 10);
    bytes.push_back(address[3]);
  }
  return bytes;
}

TEST(HostRecord, KeepsEachIpv4AddressOnceInTheListsOrder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"one", {{AF_INET, 7}}, {7}},
      {"in order", {{AF_INET, 3}, {AF_INET, 1}, {AF_INET, 2}}, {3, 1, 2}},
      {"a repeat dropped", {{AF_INET, 1}, {AF_INET, 2}, {AF_INET, 1}, {AF_INET, 2}}, {1, 2}},
      {"another family skipped", {{AF_INET6, 1}, {AF_INET, 2}}, {2}},
      {"an address too short skipped", {{AF_INET, 1, 8}, {AF_INET, 2}}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AddressList list(c.entries, "host.example");
    HostRecord record;
    ASSERT_EQ(FillHostRecord(record, list.Head(), "asked"), 0);
    EXPECT_EQ(LastBytes(record), c.kept);
    EXPECT_STREQ(record.entry.h_name, "host.example");
    EXPECT_EQ(record.entry.h_addrtype, platform::wsa::AfInet);
    EXPECT_EQ(record.entry.h_length, 4);
    ASSERT_NE(record.entry.h_aliases, nullptr);
    EXPECT_EQ(record.entry.h_aliases[0], nullptr);
  }
}

TEST(HostRecord, AListWithoutAnIpv4AddressIsNoData) {
  const AddressList list({{AF_INET6, 1}, {AF_INET, 2, 4}}, "host.example");
  HostRecord record;
  EXPECT_EQ(FillHostRecord(record, list.Head(), "asked"), platform::WSANO_DATA);
}

TEST(HostRecord, AListLongerThanTheRecordKeepsItsFirstAddresses) {
  std::vector<Entry> entries;
  std::vector<int> first;
  for (int i = 0; i < static_cast<int>(HostAddressCapacity) + 5; ++i) {
    entries.push_back({AF_INET, static_cast<std::uint8_t>(i + 1)});
    if (i < static_cast<int>(HostAddressCapacity)) {
      first.push_back(i + 1);
    }
  }
  // A repeat of an address already kept takes no room.
  entries.insert(entries.begin() + 1, {AF_INET, 1});
  const AddressList list(entries, nullptr);
  HostRecord record;
  ASSERT_EQ(FillHostRecord(record, list.Head(), "asked"), 0);
  EXPECT_EQ(LastBytes(record), first);
}

TEST(HostRecord, CarriesTheCanonicalNameOrTheOneAskedFor) {
  struct Case {
    const char* canonical;
    std::size_t askedLength;
    int result;
    std::size_t nameLength;
  };
  const std::size_t longest = HostNameCapacity - 1;
  const Case cases[] = {
      {"canonical.example", 5, 0, 17},
      {nullptr, 5, 0, 5},
      {nullptr, longest, 0, longest},
      {nullptr, longest + 1, platform::WSANO_RECOVERY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.askedLength));
    const std::string asked(c.askedLength, 'a');
    const AddressList list({{AF_INET, 1}}, c.canonical);
    HostRecord record;
    ASSERT_EQ(FillHostRecord(record, list.Head(), asked.c_str()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(record.entry.h_name),
                c.canonical != nullptr ? std::string(c.canonical) : asked);
      EXPECT_EQ(std::strlen(record.entry.h_name), c.nameLength);
    }
  }
}

// A caller may look up again the name that the last result gave it, which lies in the record.
TEST(HostRecord, TheNameAskedForMayBeTheRecordsOwn) {
  const AddressList first({{AF_INET, 1}}, "first.example");
  HostRecord record;
  ASSERT_EQ(FillHostRecord(record, first.Head(), "asked"), 0);
  const AddressList second({{AF_INET, 2}, {AF_INET, 3}}, nullptr);
  ASSERT_EQ(FillHostRecord(record, second.Head(), record.entry.h_name), 0);
  EXPECT_STREQ(record.entry.h_name, "first.example");
  EXPECT_EQ(LastBytes(record), (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace platform_test
