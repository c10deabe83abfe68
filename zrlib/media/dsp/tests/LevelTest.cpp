/*
 * Checks the conversion of fractions and decibels to unsigned 32-bit fixed point, scaled by 2^32,
 * and a zero-filling aligned allocator.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zrlib/media/dsp/MediaDsp.h"

TEST(MediaLevel, Q32RoundsAndClamps) {
  struct Case {
    double fraction;
    uint32_t expected;
  } cases[] = {
      {0.0, 0u},
      {-0.25, 0u},
      {0.5, 2147483648u},
      {1.0, 4294967295u},  // 2^32 does not fit
      {4294967294.4 / 4294967296.0, 4294967294u},
      {4294967294.6 / 4294967296.0, 4294967295u},
      {1.5 / 4294967296.0, 2u},  // adds 0.5 and truncates
  };
  // Dividing by 2^32 is exact in a double, so the .4 and .6 remainders reach the rounding intact.
  for (const auto& c : cases) EXPECT_EQ(MediaQ32FromFraction(c.fraction), c.expected) << c.fraction;
  // Converting NaN to an integer is undefined in C++, so range clamping must catch it first.
  EXPECT_EQ(MediaQ32Round(std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(MediaLevel, DbToQ32) {
  // Decibels count as amplitude: 10^(-6/20) = 0.501187, times 2^32 gives 2152582778.
  EXPECT_EQ(MediaDbToQ32(-6.0), 2152582778u);
  EXPECT_EQ(MediaDbToQ32(-8.1), 1690284703u);
  EXPECT_EQ(MediaDbToQ32(0.0), 4294967295u);
  EXPECT_EQ(MediaDbToQ32(12.0), 4294967295u);
  EXPECT_EQ(MediaDbToQ32(-400.0), 0u);
}

TEST(MediaLevel, AlignedAllocation) {
  void* p = MediaDspAllocZero(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  // The last requested byte shows that zeroing covers the full size.
  EXPECT_EQ(static_cast<unsigned char*>(p)[999], 0);
  MediaDspFree(p);
}
