// The one table that turns errno values into the socket layer's numbers, both ways.
#include "platform/platform.h"
// Not one socket header of the system here: they would turn the layer's names into macros.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/error_map.h"
#include "tests/unit/posix_test_support.h"

namespace platform_test {
namespace {

using namespace platform;  // NOLINT(google-build-using-namespace): the Windows names, as used

// Walks every row the table reports, so a new row is covered without touching this test. The way
// back need not end at the row's own errno, because several errno values may share one number; it
// only has to end at an errno that translates to the same number again.
TEST(ErrorMap, EveryRowTranslatesBothWays) {
  const auto rows = posix::ErrnoMappings();
  // With an empty table the loop below would check nothing and still pass.
  ASSERT_FALSE(rows.empty());
  for (const posix::ErrnoMapping& row : rows) {
    SCOPED_TRACE("errno " + std::to_string(row.errnoValue));
    EXPECT_NE(wsa::ErrorName(row.wsaCode), nullptr) << "not a socket layer number";
    // A second row for the same errno with another number would make this differ.
    EXPECT_EQ(posix::WsaErrorFromErrno(row.errnoValue), row.wsaCode);
    // For EPERM this yields EACCES, not EPERM: both give 10013 and EACCES is listed first.
    // Translating EACCES forward gives 10013 again, which is what the last check asks for.
    const int back = posix::ErrnoFromWsaError(row.wsaCode);
    // Zero is the reverse lookup's answer for "no errno".
    EXPECT_NE(back, 0);
    EXPECT_EQ(posix::WsaErrorFromErrno(back), row.wsaCode);
  }
}

TEST(ErrorMap, ErrnoValuesGiveWindowsNumbers) {
  struct Case {
    int errnoValue;
    int wsaCode;
  };
  // The numbers are written out, so the check does not lean on the layer's own constants.
  const Case cases[] = {
      {EACCES, 10013},
      {EPERM, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},
      {ENOPROTOOPT, 10042},
      {EOPNOTSUPP, 10045},
      {ENOTSUP, 10045},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {ENETUNREACH, 10051},
      {ECONNRESET, 10054},
      {ENOBUFS, 10055},
      {ENOMEM, 10055},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065},
      // Anything the table lacks.
      {ENOENT, 10107},
      {0, 10107},
      {-1, 10107},
      {99999, 10107},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix::WsaErrorFromErrno(c.errnoValue), c.wsaCode) << "errno " << c.errnoValue;
  }
}

TEST(ErrorMap, ReverseGivesTheFirstErrnoListedOrNone) {
  struct Case {
    int wsaCode;
    int errnoValue;
  };
  // 10107 is what unlisted errno values become, yet it leads back to none of them: its answer is
  // 0, as for 12345.
  const Case cases[] = {
      {10013, EACCES},    {10035, EAGAIN}, {10040, EMSGSIZE}, {10055, ENOBUFS},
      {10060, ETIMEDOUT}, {10107, 0},      {11001, 0},        {12345, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix::ErrnoFromWsaError(c.wsaCode), c.errnoValue) << "code " << c.wsaCode;
  }
}

TEST(ErrorMap, NameLookupStatusesGiveHostErrors) {
  const posix_support::AddrInfoStatuses status = posix_support::AddrInfoStatus();
  struct Case {
    int status;
    int errnoValue;
    int wsaCode;
  };
  // The errno counts only beside the system status: EMFILE then goes through the table, while
  // ENOENT, which the table lacks, ends as the general failure.
  std::vector<Case> cases = {
      {status.noName, 0, WSAHOST_NOT_FOUND},   {status.tryAgain, 0, WSATRY_AGAIN},
      {status.fail, 0, WSANO_RECOVERY},        {status.memory, 0, WSA_NOT_ENOUGH_MEMORY},
      {status.system, EMFILE, WSAEMFILE},      {status.system, ENOENT, WSASYSCALLFAILURE},
      {status.badFlags, 0, WSASYSCALLFAILURE},
  };
  // A status of 0 gets no row, since 0 is how getaddrinfo reports success.
  if (status.noData != 0) {
    cases.push_back({status.noData, 0, WSANO_DATA});
  }
  if (status.addressFamily != 0) {
    cases.push_back({status.addressFamily, 0, WSANO_DATA});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(posix::WsaErrorFromAddrInfo(c.status, c.errnoValue), c.wsaCode)
        << "status " << c.status << ", errno " << c.errnoValue;
  }
}

}  // namespace
}  // namespace platform_test
