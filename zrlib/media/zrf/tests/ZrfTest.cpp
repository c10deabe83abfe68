// The receiver's timing arithmetic: the corrected ExpiryPeriod, the queue limit, the tick period and
// the 2 ms release threshold.
#include <gtest/gtest.h>

#include "zrlib/media/zrf/MediaZrf.h"

namespace {

TEST(ZrfReceiverTiming, ExpiryIsCorrectedAndGivesTheQueueLimitAndTick) {
  struct Case {
    const char* name;
    int32_t release, expiry;
    int32_t wantExpiry;
    uint32_t wantLimit;
    int32_t wantTick;
  } cases[] = {
      {"expiry below release", 200, 100, 210, 210 * 1536, 1000},
      {"expiry above 30 s", 100, 60000, 30000, 30000 * 1536, 30000},
      {"65 ms: the limit's floor", 0, 65, 65, 100000, 1000},
      {"66 ms: above it", 0, 66, 66, 66 * 1536, 1000},
      {"release and expiry equal", 500, 500, 500, 500 * 1536, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG config{0, 2, c.release, c.expiry, -1};
    MediaZrfReceiverTiming t = MediaZrfReceiverTimingOf(&config);
    EXPECT_EQ(c.wantExpiry, config.ExpiryPeriod);  // written back
    EXPECT_EQ(int64_t(c.wantExpiry) * 10000, t.ExpiryPeriod);
    EXPECT_EQ(int64_t(c.release) * 10000, t.ReleasePeriod);
    EXPECT_EQ(c.wantLimit, t.QueueLimit);
    EXPECT_EQ(c.wantTick, t.TickPeriodMs);
  }
}

TEST(ZrfReceiverTiming, AFrameLessThanTwoMillisecondsAheadIsDueNow) {
  const int64_t now = 134420280612809471, release = 200 * 10000;
  EXPECT_LT(MediaZrfReleaseWaitMs(release, now - release + 10000, now), 2);      // 1 ms ahead: now
  EXPECT_LT(MediaZrfReleaseWaitMs(release, now - release + 19999, now), 2);      // just under 2 ms
  EXPECT_EQ(3, MediaZrfReleaseWaitMs(release, now - release + 30000, now));      // 3 ms ahead waits 3
  EXPECT_LT(MediaZrfReleaseWaitMs(release, now - release - 500000, now), 2);     // late: at once
}

}  // namespace
