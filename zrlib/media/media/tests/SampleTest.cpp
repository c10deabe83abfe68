// Sample kernels: the converter table with strides, saturation, the ramp write kernels, the gain
// kernels and the gain factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "zrlib/media/media/MediaSample.h"

namespace {

constexpr int32_t kS8 = MEDIA_E_SAMPLE_FORMAT_S8, kS16 = MEDIA_E_SAMPLE_FORMAT_S16,
                  kS24 = MEDIA_E_SAMPLE_FORMAT_S24, kS32 = MEDIA_E_SAMPLE_FORMAT_S32,
                  kFloat = MEDIA_E_SAMPLE_FORMAT_FLOAT, kDouble = MEDIA_E_SAMPLE_FORMAT_DOUBLE;
// S24 is left out because the library has no converter to or from it; EdgeValuesAndSaturation
// expects null there.
const int32_t kFormats[] = {kS8, kS16, kS32, kFloat, kDouble};

// Formats not named here count as 4 bytes, which is right for S32 and FLOAT; S24 would get 4 as
// well, so pass only members of kFormats.
int SizeOf(int32_t f) {
  return f == kS8 ? 1 : f == kS16 ? 2 : f == kDouble ? 8 : 4;
}
bool IsInt(int32_t f) {
  return f == kS8 || f == kS16 || f == kS32;
}
int Bits(int32_t f) {
  return SizeOf(f) * 8;
}

// An integer format needs v within its range and not NaN, since converting such a double to an
// integer is undefined. The copy by memcpy lets at have any alignment.
void Store(int32_t f, uint8_t* at, double v) {
  switch (f) {
    case MEDIA_E_SAMPLE_FORMAT_S8: {
      int8_t x = int8_t(v);
      memcpy(at, &x, 1);
      break;
    }
    case MEDIA_E_SAMPLE_FORMAT_S16: {
      int16_t x = int16_t(v);
      memcpy(at, &x, 2);
      break;
    }
    case MEDIA_E_SAMPLE_FORMAT_S32: {
      int32_t x = int32_t(v);
      memcpy(at, &x, 4);
      break;
    }
    case MEDIA_E_SAMPLE_FORMAT_FLOAT: {
      float x = float(v);
      memcpy(at, &x, 4);
      break;
    }
    default:
      memcpy(at, &v, 8);
  }
}

// A double holds each value of these formats exactly, so the tests can compare results with == and
// need no tolerance.
double Load(int32_t f, const uint8_t* at) {
  switch (f) {
    case MEDIA_E_SAMPLE_FORMAT_S8: {
      int8_t x;
      memcpy(&x, at, 1);
      return x;
    }
    case MEDIA_E_SAMPLE_FORMAT_S16: {
      int16_t x;
      memcpy(&x, at, 2);
      return x;
    }
    case MEDIA_E_SAMPLE_FORMAT_S32: {
      int32_t x;
      memcpy(&x, at, 4);
      return x;
    }
    case MEDIA_E_SAMPLE_FORMAT_FLOAT: {
      float x;
      memcpy(&x, at, 4);
      return x;
    }
    default: {
      double x;
      memcpy(&x, at, 8);
      return x;
    }
  }
}

// What a conversion must give, worked out in double arithmetic: integers scale by powers of two
// (narrowing truncates toward zero), reals truncate toward zero and saturate, NaN gives 0.
double Expected(int32_t dst, int32_t src, double v) {
  // Widening multiplies: S8 127 becomes 127 x 256 = 32512 in S16. Narrowing drops the fraction:
  // S16 -255 / 256 = -0.996 gives 0 in S8, where an arithmetic shift would give -1.
  if (IsInt(src) && IsInt(dst)) return std::trunc(std::ldexp(v, Bits(dst) - Bits(src)));
  if (IsInt(src)) {
    // Full scale maps to 1.0: S16 -32768 x 2^-15 = -1.0. A FLOAT result is rounded once more, so
    // S32 2147483647 comes out as exactly 1.0.
    double x = std::ldexp(v, 1 - Bits(src));
    return dst == kFloat ? double(float(x)) : x;
  }
  if (!IsInt(dst)) return dst == kFloat ? double(float(v)) : v;
  // This must come before the range checks: both comparisons are false for NaN, which would then
  // be returned as it is.
  if (std::isnan(v)) return 0;
  double hi = std::ldexp(1.0, Bits(dst) - 1);
  double y = std::trunc(std::ldexp(v, Bits(dst) - 1));
  // The limits are uneven: for S16, 1.0 scales to 32768 and is cut to 32767, while -1.0 scales to
  // -32768, which fits and stays.
  return y >= hi ? hi - 1 : (y < -hi ? -hi : y);
}

// NaN is unequal to itself, so real to real conversions of NaN need the second test. The -0.0 that
// truncation can leave in Expected equals 0 under ==.
bool Same(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// The integer inputs sit at the ends of the range and around narrowing steps: S16 255 and 256 fall
// on either side of one S8 step. The real ones add values beyond full scale and NaN.
std::vector<double> Inputs(int32_t f) {
  switch (f) {
    case MEDIA_E_SAMPLE_FORMAT_S8:
      return {-128, -1, 0, 1, 127};
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return {-32768, -256, -255, -1, 255, 256, 32767};
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return {-2147483648.0, -16777216, -65536, -1, 65535, 16777215, 2147483647};
    default:
      return {0.5,        -0.5, 1.0,  -1.0, 0.99999,
              -0.0000001, 2.0,  -3.0, 1e12, std::numeric_limits<double>::quiet_NaN()};
  }
}

TEST(MediaSampleConverter, EveryPairContiguousAndStrided) {
  for (int32_t src : kFormats) {
    for (int32_t dst : kFormats) {
      SCOPED_TRACE(testing::Message() << "src " << src << " dst " << dst);
      // The getter takes the destination first, as the converter itself does, but
      // MediaSampleStrides takes the source stride first.
      MediaSampleConverter c = MediaSampleConverterGet(dst, src);
      ASSERT_NE(nullptr, c);
      std::vector<double> in = Inputs(src);
      uint32_t n = uint32_t(in.size());
      int ss = SizeOf(src), ds = SizeOf(dst);
      // Packed source into packed destination, and the same through every second slot of both.
      std::vector<uint8_t> packedIn(n * ss), wideIn(2 * n * ss, 0xEE), packedOut(n * ds),
          wideOut(2 * n * ds, 0xAB);
      for (uint32_t i = 0; i < n; ++i) {
        Store(src, &packedIn[i * ss], in[i]);
        Store(src, &wideIn[(2 * i + 1) * ss], in[i]);
      }
      c(packedOut.data(), packedIn.data(), n, MediaSampleStrides(ss, ds));
      // Both pointers start one slot in, so the samples lie in the odd slots. The 0xEE filler in
      // the even source slots would show up in the results if the converter read the wrong ones.
      c(wideOut.data() + ds, wideIn.data() + ss, n, MediaSampleStrides(2 * ss, 2 * ds));
      for (uint32_t i = 0; i < n; ++i) {
        // The expectation starts from the stored sample, not from in[i]: 0.99999 changes slightly
        // when stored as FLOAT, and the converter sees only that rounded value.
        double want = Expected(dst, src, Load(src, &packedIn[i * ss]));
        EXPECT_TRUE(Same(want, Load(dst, &packedOut[i * ds]))) << "input " << in[i];
        EXPECT_TRUE(Same(want, Load(dst, &wideOut[(2 * i + 1) * ds]))) << "strided input " << in[i];
        for (int b = 0; b < ds; ++b)
          ASSERT_EQ(0xAB, wideOut[2 * i * ds + b]) << "slot between samples written";
      }
    }
  }
}

TEST(MediaSampleConverter, EdgeValuesAndSaturation) {
  // Converts a single sample; 8 bytes hold the widest format, DOUBLE.
  auto one = [](int32_t dst, int32_t src, double v) {
    uint8_t in[8], out[8];
    Store(src, in, v);
    MediaSampleConverterGet(dst, src)(out, in, 1, MediaSampleStrides(SizeOf(src), SizeOf(dst)));
    return Load(dst, out);
  };
  // Rows name the source first, while one() takes the destination first. FLOAT 0.99999 to S8 gives
  // 127 by truncation of 127.999, not by saturation.
  struct Row {
    int32_t src, dst;
    double in, out;
  } rows[] = {
      {kS8, kS16, -128, -32768},
      {kS8, kS16, 127, 32512},
      {kS16, kS8, -32768, -128},
      {kS16, kS8, -1, 0},
      {kS16, kS8, 255, 0},
      {kS16, kS8, 256, 1},
      {kFloat, kS16, 0.5, 16384},
      {kFloat, kS16, -0.5, -16384},
      // Saturation: +1.0 is the largest value, not a wrap to the most negative.
      {kFloat, kS16, 1.0, 32767},
      {kFloat, kS8, 1.0, 127},
      {kFloat, kS8, -1.0, -128},
      {kFloat, kS8, 0.99999, 127},
      {kDouble, kS32, 2.0, 2147483647},
      {kDouble, kS32, -2.0, -2147483648.0},
      {kFloat, kS32, 1.0, 2147483647},
      {kDouble, kS16, 1e12, 32767},
      {kDouble, kS8, -1e12, -128},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.out, one(r.dst, r.src, r.in)) << r.src << "->" << r.dst << " " << r.in;

  // An unsupported format must be refused on either side of the pair.
  for (int32_t bad : {kS24, -1, 6})
    for (int32_t f : kFormats) {
      EXPECT_EQ(nullptr, MediaSampleConverterGet(bad, f));
      EXPECT_EQ(nullptr, MediaSampleConverterGet(f, bad));
    }
  // S32 and FLOAT copies are one routine.
  EXPECT_EQ(MediaSampleConverterGet(kS32, kS32), MediaSampleConverterGet(kFloat, kFloat));
}

// Scaling by a power of two changes only the exponent, and a float's 24-bit significand holds any
// 16-bit integer, so all 65536 values must survive the round trip.
TEST(MediaSampleConverter, S16ThroughFloatIsBitExactAndInterleaves) {
  std::vector<int16_t> all(65536), back(65536);
  std::vector<float> mid(65536);
  for (int i = 0; i < 65536; ++i) all[i] = int16_t(i - 32768);
  MediaSampleConverterGet(kFloat, kS16)(mid.data(), all.data(), 65536, MediaSampleStrides(2, 4));
  MediaSampleConverterGet(kS16, kFloat)(back.data(), mid.data(), 65536, MediaSampleStrides(4, 2));
  EXPECT_EQ(all, back);

  // A packed mono source into every second 16-bit slot of a stereo destination.
  int16_t mono[3] = {1, 2, 3}, stereo[6] = {9, 9, 9, 9, 9, 9};
  // The strides are packed by hand here: the source's 2 bytes in the low half, the destination's 4
  // in the high half.
  MediaSampleConverterGet(kS16, kS16)(stereo, mono, 3, (4 << 16) | 2);
  EXPECT_EQ((std::vector<int16_t>{1, 9, 2, 9, 3, 9}), std::vector<int16_t>(stereo, stereo + 6));
}

TEST(MediaSampleConverter, LongRunsSaturateLikeSingleSamples) {
  // Long enough for the vector paths, packed and from every second slot, with values beyond the
  // range and NaN scattered through.
  std::vector<float> in(2 * 1001);
  // A fixed seed and wrapping unsigned arithmetic give the same input on each run, so a failing
  // sample number can be reproduced.
  uint32_t x = 7;
  for (size_t i = 0; i < in.size(); ++i) {
    x = x * 1103515245u + 12345u;
    // The shifted value is never negative, so the samples run from 0 to just under 3.0, and those
    // from 1.0 up must saturate.
    in[i] = float(int32_t(x >> 8) % 3000000) / 1000000.0f;
  }
  // The odd step of 97 makes the positions alternate between odd and even (3, 100, 197), so the
  // pass that reads only even slots meets NaN too.
  for (size_t i = 3; i < in.size(); i += 97) in[i] = std::numeric_limits<float>::quiet_NaN();
  in[10] = 1.0f;
  in[12] = -1.0f;
  for (uint32_t step : {4u, 8u}) {
    // The step is in bytes: 4 reads all 2002 floats, 8 reads every second one, 1001 samples.
    // Neither count is a multiple of 4, so a vector loop of four or more samples leaves a
    // remainder to finish.
    uint32_t n = uint32_t(in.size() * 4 / step);
    std::vector<int16_t> out(n);
    MediaSampleConverterGet(kS16, kFloat)(out.data(), in.data(), n, MediaSampleStrides(step, 2));
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_EQ(Expected(kS16, kFloat, in[i * step / 4]), out[i]) << "step " << step << " sample " << i;
  }
}

// Long enough for the vector paths: a channel spread into every second slot of a buffer (either
// channel, the buffer ending at the last frame) writes its slots and not one byte between them.
template <typename T>
void SpreadLeavesTheOtherChannel(int32_t format) {
  constexpr uint32_t n = 1001;
  std::vector<T> in(n);
  // The product wraps modulo 2^32, which scatters the values over both signs; for int16_t the cast
  // keeps the low 16 bits.
  for (uint32_t i = 0; i < n; ++i) in[i] = T(int32_t(i * 2654435761u) >> 8);
  for (uint32_t channel : {0u, 1u}) {
    std::vector<T> out(2 * n, T(-7));
    // For channel 1 the last sample lands in slot 2n - 1, the very end of the buffer, so a vector
    // store that also covered the slot after it would run past the end.
    MediaSampleConverterGet(format, format)(out.data() + channel, in.data(), n,
                                            MediaSampleStrides(sizeof(T), 2 * sizeof(T)));
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(in[i], out[2 * i + channel]) << "channel " << channel << " sample " << i;
      ASSERT_EQ(T(-7), out[2 * i + 1 - channel]) << "channel " << channel << " slot between, frame " << i;
    }
  }
}

TEST(MediaSampleConverter, LongSpreadsWriteOnlyTheirOwnSlots) {
  // The S32 run covers FLOAT copies too, as both formats share one routine.
  SpreadLeavesTheOtherChannel<int16_t>(kS16);
  SpreadLeavesTheOtherChannel<int32_t>(kS32);
}

// The output is a straight run of 32 samples that does not wrap, so a test must write no more than
// that; -7 marks untouched slots. WritePos points into out, so a copied Ring would still write to
// the original's buffer.
struct Ring {
  std::vector<int16_t> out = std::vector<int16_t>(32, -7);
  MediaSmoothKernelState st{};
  MediaSmoothWriteKernel k;
  explicit Ring(int32_t layout) {
    MEDIA_S_AUDIO_FORMAT f{kS16, layout, 8000};
    k = MediaSmoothWriteKernelGet(&f);
    st.WritePos = reinterpret_cast<uint8_t*>(out.data());
    st.FrameBytes = layout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO ? 4 : 2;
  }
  // The kernel leaves WritePos to its caller, which advances it here. bytes counts output, not
  // input: a removal passes one frame with 0 bytes.
  void Write(const std::vector<int16_t>& in, uint32_t bytes) {
    k(&st, reinterpret_cast<const uint8_t*>(in.data()), bytes);
    st.WritePos += bytes;
  }
  std::vector<int16_t> Out(size_t n) const {
    return std::vector<int16_t>(out.begin(), out.begin() + long(n));
  }
};

TEST(MediaSmoothWriteKernel, StretchGlidesThenTheStepRepeatsTheLastSample) {
  Ring r(MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO);
  r.st.Direction = -1;
  // Each output is c + (p - c) x e / D, with c the input, p the input before it (0 at first), D =
  // 5 for four frames and e = 1 to 4: 100 - 100 x 1/5 = 80, then 200 - 100 x 2/5 = 160.
  r.st.WindowBytes = r.st.RemainingBytes = 8;  // four frames
  r.Write({100, 200, 300, 400}, 8);
  r.st.StepFlag = 1;
  r.Write({500}, 2);  // the inserted frame; the 500 is not consumed
  EXPECT_EQ((std::vector<int16_t>{80, 160, 240, 320, 400}), r.Out(5));
  // The step wrote the held 400, yet the last sample is now the 500 that was passed in.
  EXPECT_EQ(500, r.st.LastSample.S16[0]);

  // A removal passes 0 bytes: nothing is written, the skipped frame becomes the last sample.
  r.Write({600}, 0);
  EXPECT_EQ(600, r.st.LastSample.S16[0]);
  EXPECT_EQ(-7, r.out[5]);
}

TEST(MediaSmoothWriteKernel, SqueezeGlidesPerChannelAndCopyKeepsTheLastFrame) {
  Ring r(MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO);
  r.st.LastSample.S16[0] = 1000;
  r.st.LastSample.S16[1] = -1000;
  r.st.Direction = 1;
  r.st.WindowBytes = r.st.RemainingBytes = 8;  // two frames, D = 2
  r.Write({0, 0, 0, 0}, 8);
  // e = 2: c + (p - c) x 2 / 2 = p; then p is the previous input (0).
  EXPECT_EQ((std::vector<int16_t>{1000, -1000, 0, 0}), r.Out(4));
  // Without a direction the frames are copied, but the last one is still recorded, so that a later
  // glide has a point to start from.
  r.st.Direction = 0;
  r.Write({5, 6, 7, 8}, 8);
  EXPECT_EQ(7, r.st.LastSample.S16[0]);
  EXPECT_EQ(8, r.st.LastSample.S16[1]);

  // Other formats and layouts copy and ignore the step flag.
  MEDIA_S_AUDIO_FORMAT s24{kS24, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  MEDIA_S_AUDIO_FORMAT six{kS16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1, 8000};
  EXPECT_EQ(MediaSmoothWriteKernelGet(&s24), MediaSmoothWriteKernelGet(&six));
  EXPECT_NE(MediaSmoothWriteKernelGet(&s24), r.k);
}

TEST(MediaGain, FactorsRoundToWholeDecibels) {
  struct Row {
    int32_t gain, format;
    double factor;
  } rows[] = {
      {-50000, kS16, 130},  // -48 dB, truncated
      {-1, kS16, 32767},    // 0 dB
      {-520, kS16, 32767},  // -0.4992 dB rounds to 0
      {-521, kS16, 29203},  // -0.50016 dB rounds to -1
      {0, kS16, 32767},    {5, kS16, 32767},      {-100000, kS8, 0},
      {-200000, kS16, 0},  {0, kS32, 2147483647}, {0, kFloat, 1},
  };
  // Integer factors are compared without their fraction: -48 dB gives 32767 x 0.003981 = 130.4,
  // hence 130.
  for (const Row& r : rows)
    EXPECT_EQ(r.factor, std::trunc(MediaGainToLinear(r.gain, r.format))) << r.gain << " format " << r.format;
  // The size of a gain unit depends on the format: -5000 means -76.4 dB for FLOAT, but S16 takes
  // 0.00096 dB per unit, which would make it -4.8 dB.
  EXPECT_DOUBLE_EQ(std::pow(10.0, -76.0 / 20), MediaGainToLinear(-5000, kFloat));  // -76.4 dB
  // DOUBLE has no gain factor, so even gain 0 yields 0.
  EXPECT_EQ(0.0, MediaGainToLinear(0, kDouble));
}

TEST(MediaGain, KernelsScaleWholeSamples) {
  auto apply = [](int32_t format, int32_t gain, std::vector<uint8_t> in, uint32_t bytes) {
    MediaSmoothGain g{gain, MediaGainToLinear(gain, format)};
    std::vector<uint8_t> out(in.size(), 0xCC);
    // The kernel is chosen by the gain as well as the format, so both calls must get the same
    // gain. Bytes the kernel does not write keep 0xCC.
    MediaSmoothGainKernelGet(format, gain)(&g, out.data(), in.data(), bytes);
    return out;
  };
  auto s16 = [](std::initializer_list<int16_t> v) {
    std::vector<uint8_t> b(v.size() * 2);
    memcpy(b.data(), v.begin(), b.size());
    return b;
  };
  // The products are 16383.5 and -16383.5, and both round down, so the negative one becomes
  // -16384.
  EXPECT_EQ(s16({16383, -16384}), apply(kS16, 0, s16({16384, -16384}), 4));  // 32767/32768
  // The factor of about 0.52 must lose its fraction before the multiplication; otherwise -32768
  // would round down to -1 instead of 0.
  EXPECT_EQ(s16({0, 0}), apply(kS16, -100000, s16({32767, -32768}), 4));     // -96 dB
  // MEDIA_GAIN_NONE leaves samples untouched, unlike gain 0, which still scales by 32767/32768.
  EXPECT_EQ(s16({32767, -32768}), apply(kS16, MEDIA_GAIN_NONE, s16({32767, -32768}), 4));
  std::vector<uint8_t> odd = apply(kS16, -50000, s16({1000, 1000}), 3);  // a trailing odd byte
  EXPECT_EQ(0xCC, odd[2]);
  float half = 0.5f, out = 0;
  MediaSmoothGain g{-1000, MediaGainToLinear(-1000, kFloat)};
  MediaSmoothGainKernelGet(kFloat, -1000)(&g, reinterpret_cast<uint8_t*>(&out),
                                          reinterpret_cast<uint8_t*>(&half), 4);
  EXPECT_FLOAT_EQ(float(0.5 * std::pow(10.0, -15.0 / 20)), out);  // -15.28 dB rounds to -15
}

}  // namespace
