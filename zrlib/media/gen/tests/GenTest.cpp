// The arithmetic of the self-driven sources: the seamless 425 Hz buffers and the generator's
// per-channel amplitude, phase, DC shift and frequency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "zrlib/media/gen/MediaToneGen.h"

namespace {

TEST(ToneBuffer, EveryRateHoldsSeventeenFullScalePeriodsThatLoopWithoutASeam) {
  for (int32_t rate : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    uint32_t n = 0;
    const int16_t* b = MediaToneBufferGet(rate, &n);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(uint32_t(rate / 25), n);
    EXPECT_EQ(32767, *std::max_element(b, b + n));
    EXPECT_GE(-32767, *std::min_element(b, b + n));  // the shift rounds toward minus infinity
    EXPECT_LE(-32768, *std::min_element(b, b + n));
    int upward = 0;  // rising zero crossings, counted around the loop (seam included)
    for (uint32_t k = 0; k < n; ++k) upward += b[k] < 0 && b[(k + 1) % n] >= 0;
    EXPECT_EQ(17, upward);
    // The step across the seam is no larger than a step inside the buffer.
    int maxStep = 0;
    for (uint32_t k = 1; k < n; ++k) maxStep = std::max(maxStep, std::abs(b[k] - b[k - 1]));
    EXPECT_LE(std::abs(b[0] - b[n - 1]), maxStep);
  }
  uint32_t n = 0;
  EXPECT_EQ(nullptr, MediaToneBufferGet(12000, &n));
}

struct Peaks {
  int32_t min, max;
};

Peaks Generate(CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL c, uint32_t bits, int32_t rate = 48000, int frames = 4800) {
  MediaGenSine s;
  MediaGenSineInit(&s, &c, bits, rate);
  Peaks p{INT32_MAX, INT32_MIN};
  for (int i = 0; i < frames; ++i) {
    int32_t v = MediaGenSineSample(&s);
    p.min = std::min(p.min, v);
    p.max = std::max(p.max, v);
  }
  return p;
}

TEST(GeneratorSine, AmplitudeDcAndWidthGiveTheConfiguredPeaks) {
  struct Case {
    const char* name;
    CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL channel;
    uint32_t bits;
    int32_t min, max;
  } cases[] = {
      {"full scale S16", {1000, 2147483647, 0, 0}, 16, -32767, 32767},
      {"full scale S32", {1000, 2147483647, 0, 0}, 32, -2147483647, 2147483647},
      {"-6 dB S16", {1000, 1073741823, 0, 0}, 16, -16383, 16383},
      {"-12 dB S16", {1000, 536870911, 0, 0}, 16, -8191, 8191},
      {"-12 dB S32", {1000, 536870911, 0, 0}, 32, -536870911, 536870911},
      {"half scale with a quarter DC", {1000, 1073741823, 536870912, 0}, 16, -16383 + 8192, 16383 + 8192},
      {"full scale and DC stop at the end", {1000, 2147483647, 1073741824, 0}, 16, -16383 + 16384, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peaks p = Generate(c.channel, c.bits);
    EXPECT_NEAR(c.min, p.min, std::abs(c.min) / 1000 + 2);
    EXPECT_NEAR(c.max, p.max, std::abs(c.max) / 1000 + 2);
  }
}

TEST(GeneratorSine, PhaseShiftInDegreesAndTheSmallestIncrement) {
  CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL ref{100, 2147483647, 0, 0}, quarter{100, 2147483647, 0, 90},
      half{100, 2147483647, 0, -180};
  MediaGenSine a, b, c;
  MediaGenSineInit(&a, &ref, 16, 48000);
  MediaGenSineInit(&b, &quarter, 16, 48000);
  MediaGenSineInit(&c, &half, 16, 48000);
  // 90 degrees ahead: a cosine; 180 degrees: the negated sine (the table has 1024 steps a turn, about
  // 200 at the zero crossing, and the first sample is one increment on).
  int32_t s0 = MediaGenSineSample(&a), s1 = MediaGenSineSample(&b), s2 = MediaGenSineSample(&c);
  EXPECT_NEAR(0, s0, 610);
  EXPECT_NEAR(32767, s1, 50);
  EXPECT_NEAR(-s0, s2, 2);
  // Frequency 0 still moves the phase by one step per sample: DC at the initial phase's value.
  CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL dc{0, 2147483647, 0, 90};
  MediaGenSine d;
  MediaGenSineInit(&d, &dc, 16, 8000);
  EXPECT_EQ(1u, d.Increment);
  Peaks p = Generate(dc, 16, 8000, 8000);
  EXPECT_EQ(p.min, p.max);
  EXPECT_NEAR(32767, p.max, 2);
}

}  // namespace
