// Datagram time stamps to kernel-clock time: no stamp, software stamps, a stamp ahead of its clock.
#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>

#include "zrlib/net/net/NetSockStamp.h"

namespace {

// Moves the seconds from the 1970 to the 1601 epoch and counts in 100 ns ticks. The division drops
// any remainder, so 250 ns adds 2 ticks.
KER_T_TIME_STAMP Filetime(const timespec& t) {
  return uint64_t(t.tv_sec + KER_SECONDS_1601_TO_1970) * 10000000 + uint64_t(t.tv_nsec / 100);
}

TEST(SockStamp, RawStampsBecomeKernelTimeAndNeverLieInTheFuture) {
  // Filetime adds no clock offset, so the exact comparison below holds only while the kernel clock
  // runs at offset 0.
  ASSERT_EQ(0, KerClockOffset());
  timespec earlier;
  clock_gettime(CLOCK_REALTIME, &earlier);
  // Two seconds back keeps the raw stamp clearly apart from the current time, so a wrong fallback
  // to now would show.
  earlier.tv_sec -= 2;
  timespec ahead = earlier;
  // Counted from the stamp already set back, this lies about 3598 s in the future.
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
    // A result of "now" has no fixed value, so the clock is read on both sides of the call and the
    // result must fall between the readings.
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

TEST(SockStamp, CapabilitiesGiveTheBestStatusForTheSocketsVersion) {
  NetPvdStampCaps sw{};
  sw.SwRxAll = sw.SwTxTagged = 1;
  // Built on the software set, so the cases that lose hardware stamping still have software to
  // fall back to.
  NetPvdStampCaps hwV4 = sw;
  hwV4.HwRxV4Event = hwV4.HwTxV4Event = hwV4.CrossStamps = 1;
  NetPvdStampCaps hwNoCross = hwV4;
  hwNoCross.CrossStamps = 0;
  NetPvdStampCaps none{};
  const int32_t HOAX = NET_E_PTP_STATUS_ZRLIB_HOAX, SW = NET_E_PTP_STATUS_IEEE_1588_SOFTWARE,
                HW = NET_E_PTP_STATUS_IEEE_1588_HARDWARE;
  struct Case {
    const char* what;
    // The status held before the evaluation: with no capabilities at all, both HOAX and HARDWARE
    // come back unchanged.
    int32_t status;
    const NetPvdStampCaps* caps;
    int version;
    int crossOk;
    int32_t expect;
  } cases[] = {
      {"software only", HOAX, &sw, 4, 1, SW},
      {"hardware for IPv4", HOAX, &hwV4, 4, 1, HW},
      {"IPv6 ignores IPv4 hardware", HOAX, &hwV4, 6, 1, SW},
      {"no cross stamps: software", HOAX, &hwNoCross, 4, 1, SW},
      {"cross stamp capture failed: software", HOAX, &hwV4, 4, 0, SW},
      {"nothing", HOAX, &none, 4, 1, HOAX},
      {"hardware stays", HW, &none, 4, 1, HW},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, NetPvdStampEvaluate(c.status, c.caps, c.version, c.crossOk)) << c.what;

  // The loopback interface answers the capability query.
  NetPvdStampCaps lo;
  ASSERT_EQ(1, NetPvdStampCapsRead("lo", &lo));
  EXPECT_EQ(0, lo.HwRxAll);
  EXPECT_LT(lo.PhcIndex, 0);  // loopback has no clock of its own
  // Comes last because it passes the same struct, whose loopback values are checked above.
  EXPECT_EQ(0, NetPvdStampCapsRead("no-such-if0", &lo));
}

// A hardware stamp is placed by its age on the adapter's clock, read beside the kernel clock.
TEST(SockStamp, HardwareStampsAreAgedOnTheAdaptersClock) {
  const KER_T_TIME_STAMP now = 133000000000000000ull;
  // The adapter clock reads 5000.25 s. A raw stamp of 5000.2485 s is 1.5 ms older, which is 15000
  // ticks before now; one of 5001 s would have a negative age and gives now itself.
  const timespec phc{5000, 250000000};
  struct Case {
    const char* what;
    timespec raw;
    KER_T_TIME_STAMP expect;
  } cases[] = {
      {"taken 1.5 ms before the reading", {5000, 248500000}, now - 15000},
      {"taken 2 s before", {4998, 250000000}, now - 20000000},
      {"taken at the reading", phc, now},
      {"after the reading (clock reset)", {5001, 0}, now},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, NetPvdStampHwToKernel(c.raw, phc, now)) << c.what;
  // Without a readable adapter clock the time is now.
  const timespec raw{1, 0};
  KER_T_TIME_STAMP before, after;
  KerClockNow(&before);
  KER_T_TIME_STAMP got = NetPvdSockStampToKernel(NET_E_PTP_STATUS_IEEE_1588_HARDWARE, &raw, 999);
  KerClockNow(&after);
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  timespec reading;
  EXPECT_EQ(0, NetPvdStampCrossCapture(999, &reading));
  // Checked straight after the capture, since later library calls may overwrite errno.
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
