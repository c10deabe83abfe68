// The format converter: bypass keeps bytes unchanged, conversions keep a sine clean, formats it
// cannot take are refused.
#include "zrlib/media/alsa/MediaAlsaConverter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "zrlib/media/media/MediaFormat.h"

namespace {

// Takes the sample format first, while MediaAudioFormatSet wants the layout first, so the two
// arguments cross over here.
MEDIA_S_AUDIO_FORMAT Fmt(int32_t sample, int32_t layout, int32_t rate) {
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, layout, sample, rate);
  return f;
}

// Asks before each read how much is ready and grows the result by exactly that. A negative answer
// fails the expectation and also ends the loop.
std::vector<uint8_t> Drain(MediaAlsaConverter& c) {
  std::vector<uint8_t> out;
  for (;;) {
    int64_t n = c.Available(4096);
    EXPECT_GE(n, 0);
    if (n <= 0) return out;
    size_t at = out.size();
    out.resize(at + size_t(n));
    c.Read(out.data() + at, uint32_t(n));
  }
}

TEST(MediaAlsaConverter, EqualFormatsPassBytesUnchanged) {
  MediaAlsaConverter c;
  MEDIA_S_AUDIO_FORMAT f = Fmt(MEDIA_E_SAMPLE_FORMAT_S24, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 44100);
  ASSERT_EQ(0, c.Setup(f, f));
  EXPECT_TRUE(c.Bypass());
  std::vector<uint8_t> in(6000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
  // 2500 bytes is no whole number of stereo frames, whether a sample takes three bytes or four, so
  // the first Put ends inside a frame.
  c.Put(in.data(), 2500);
  c.Put(in.data() + 2500, 3500);
  EXPECT_EQ(in, Drain(c));
}

// The residual after the best fit of a sine of known frequency, against the sine's power.
double SnrDb(const std::vector<float>& y, double freq, double rate) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  // The first and last tenth are left out, so a filter settling at the ends does not count as
  // noise: of 44100 samples, 4410 to 39689 are used.
  size_t from = y.size() / 10, to = y.size() - y.size() / 10;
  for (size_t i = from; i < to; ++i) {
    double s = std::sin(2 * M_PI * freq * double(i) / rate), c = std::cos(2 * M_PI * freq * double(i) / rate);
    ss += s * s, cc += c * c, sc += s * c, ys += y[i] * s, yc += y[i] * c;
  }
  // Solves the two normal equations for a sine and a cosine amplitude; fitting both makes the
  // result independent of the converter's delay.
  double det = ss * cc - sc * sc;
  double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = from; i < to; ++i) {
    double fit = a * std::sin(2 * M_PI * freq * double(i) / rate) + b * std::cos(2 * M_PI * freq * double(i) / rate);
    signal += fit * fit;
    noise += (y[i] - fit) * (y[i] - fit);
  }
  return 10 * std::log10(signal / noise);
}

TEST(MediaAlsaConverter, RateChannelAndSampleConversionKeepsASineClean) {
  MediaAlsaConverter c;
  ASSERT_EQ(0, c.Setup(Fmt(MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000),
                       Fmt(MEDIA_E_SAMPLE_FORMAT_FLOAT, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 44100)));
  EXPECT_FALSE(c.Bypass());
  std::vector<int16_t> in(2 * 48000);
  for (size_t i = 0; i < in.size() / 2; ++i)
    in[2 * i] = in[2 * i + 1] = int16_t(std::lround(16000 * std::sin(2 * M_PI * 997 * double(i) / 48000)));
  for (size_t at = 0; at < in.size(); at += 2 * 480)  // 10 ms pieces
    c.Put(reinterpret_cast<uint8_t*>(in.data() + at), 480 * 4);
  std::vector<uint8_t> out = Drain(c);
  std::vector<float> y(out.size() / 4);
  memcpy(y.data(), out.data(), y.size() * 4);
  // One second goes in, so about 44100 samples are due; the lower bound leaves room for what the
  // converter still holds back, as nothing flushes it.
  ASSERT_GT(y.size(), 40000u);
  // 60 dB means that the noise has at most a millionth of the sine's power.
  EXPECT_GE(SnrDb(y, 997, 44100), 60.0);
}

TEST(MediaAlsaConverter, FormatsItCannotConvertAreRefusedAndLeaveBypass) {
  MEDIA_S_AUDIO_FORMAT s16 = Fmt(MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000);
  // Rate and layout equal the target's, so the sample format alone causes the refusal.
  for (int32_t sample : {MEDIA_E_SAMPLE_FORMAT_DOUBLE, MEDIA_E_SAMPLE_FORMAT_S24, MEDIA_E_SAMPLE_FORMAT_S8}) {
    MediaAlsaConverter c;
    EXPECT_EQ(-EINVAL, c.Setup(Fmt(sample, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000), s16)) << sample;
    EXPECT_TRUE(c.Bypass());
  }
}

}  // namespace
