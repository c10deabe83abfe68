// Datagram time stamps to kernel-clock time: no stamp, software stamps, a stamp ahead of its clock.
#include <gtest/gtest.h>
#include <time.h>

#include "zrlib/net/net_sock_stamp.h"

namespace {

KER_T_TIME_STAMP Filetime(const timespec& t) {
  return uint64_t(t.tv_sec + KER_SECONDS_1601_TO_1970) * 10000000 + uint64_t(t.tv_nsec / 100);
}

TEST(SockStamp, RawStampsBecomeKernelTimeAndNeverLieInTheFuture) {
  ASSERT_EQ(0, KerClockOffset());
  timespec earlier;
  clock_gettime(CLOCK_REALTIME, &earlier);
  earlier.tv_sec -= 2;
  timespec ahead = earlier;
  ahead.tv_sec += 3600;
  const timespec zero{};

  struct Case {
    const char* what;
    int32_t status;
    const timespec* raw;
    bool expectNow;  // else the raw stamp itself
  } cases[] = {
      {"software stamp", NET_E_PTP_STATUS_IEEE_1588_SOFTWARE, &earlier, false},
      {"no stamp", NET_E_PTP_STATUS_IEEE_1588_SOFTWARE, nullptr, true},
      {"zero stamp", NET_E_PTP_STATUS_IEEE_1588_SOFTWARE, &zero, true},
      {"program's own times", NET_E_PTP_STATUS_ZRLIB_HOAX, &earlier, true},
      {"stamp ahead of its clock", NET_E_PTP_STATUS_IEEE_1588_SOFTWARE, &ahead, true},
  };
  for (const Case& c : cases) {
    KER_T_TIME_STAMP before, after;
    KerClockNow(&before);
    KER_T_TIME_STAMP got = NetPvdSockStampToKernel(c.status, c.raw);
    KerClockNow(&after);
    if (c.expectNow) {
      EXPECT_GE(got, before) << c.what;
      EXPECT_LE(got, after) << c.what;
    } else {
      EXPECT_EQ(Filetime(*c.raw), got) << c.what;
    }
  }
}

}  // namespace
