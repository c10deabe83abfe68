// The mixer's arithmetic: levels of mixed inputs, the no-clip reduction, gain values in decibels,
// click-free ramps, balance and mute, and the clock's handling of short inputs and time jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zrlib/media/mixer/MediaMixerCore.h"

namespace {

constexpr int kRate = 48000;

std::vector<int16_t> Sine(double hz, double dbfs, int frames, double phase = 0) {
  std::vector<int16_t> s(2 * size_t(frames));
  double a = 32767 * std::pow(10, dbfs / 20);
  for (int i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = int16_t(std::lround(a * std::sin(2 * M_PI * hz * i / kRate + phase)));
  return s;
}

// Amplitude (dBFS) of one frequency in the left channel (a single DFT bin over whole periods).
double LevelAt(const std::vector<int16_t>& s, double hz) {
  size_t frames = s.size() / 2;
  double re = 0, im = 0;
  for (size_t i = 0; i < frames; ++i) {
    re += s[2 * i] * std::cos(2 * M_PI * hz * double(i) / kRate);
    im += s[2 * i] * std::sin(2 * M_PI * hz * double(i) / kRate);
  }
  return 20 * std::log10(2 * std::hypot(re, im) / double(frames) / 32767);
}

CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL Ctrl(int32_t value, int32_t balance = 0, int32_t mute = 0, uint32_t fade = 0) {
  return CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL{{0, value, balance, mute}, fade, 1};
}

// A gain state at its target at once (the ramp run off on silence).
MediaMixerGain Settled(int32_t value, int32_t balance = 0, int32_t mute = 0) {
  MediaMixerGain g;
  MediaMixerGainInit(&g);
  auto c = Ctrl(value, balance, mute);
  MediaMixerApplyCtrl(&g, kRate, &c);
  std::vector<int32_t> acc(2 * 200000);
  std::vector<int16_t> zero(2 * 200000);
  MediaMixerMixInto(&g, acc.data(), zero.data(), 200000);
  return g;
}

// Mixes the inputs at their gains and writes the output at unity with the no-clip reduction.
std::vector<int16_t> Mix(std::vector<std::pair<std::vector<int16_t>, int32_t>> inputs, MediaMixerGain* out) {
  size_t frames = inputs[0].first.size() / 2;
  std::vector<int32_t> acc(2 * frames, 0);
  for (auto& [samples, value] : inputs) {
    MediaMixerGain g = Settled(value);
    MediaMixerMixInto(&g, acc.data(), samples.data(), uint32_t(frames));
  }
  int32_t peak[2];
  MediaMixerPeaks(acc.data(), uint32_t(frames), peak);
  MediaMixerLimit(out, peak);
  std::vector<int16_t> result(2 * frames);
  MediaMixerWriteOutput(out, result.data(), acc.data(), uint32_t(frames));
  return result;
}

TEST(MixerCore, TwoSinesAtMinusSixKeepTheirLevelsSideBySide) {
  MediaMixerGain out = Settled(0);
  auto mixed = Mix({{Sine(440, -6, kRate), 0}, {Sine(1000, -6, kRate), 0}}, &out);
  EXPECT_NEAR(-6, LevelAt(mixed, 440), 0.5);
  EXPECT_NEAR(-6, LevelAt(mixed, 1000), 0.5);
}

TEST(MixerCore, InPhaseFullScaleInputsAreReducedNotWrapped) {
  MediaMixerGain out = Settled(0);
  auto a = Sine(440, 0, 4800);
  auto mixed = Mix({{a, 0}, {a, 0}}, &out);
  int peak = 0;
  for (size_t i = 0; i < mixed.size(); ++i) {
    peak = std::max(peak, std::abs(int(mixed[i])));
    if (std::abs(a[i]) > 100) {
      EXPECT_EQ(a[i] > 0, mixed[i] > 0) << "sample " << i;  // no wrap
    }
  }
  EXPECT_LE(peak, 32767);
  EXPECT_GT(peak, 32000);
  // The reduction stays: target x 32768 / peak - 1 until a later control.
  EXPECT_EQ(32767 * 32768 / (2 * 32767) - 1, out.Current[0]);
  EXPECT_EQ(kMediaMixerUnity, out.Target[0]);
}

TEST(MixerCore, GainValuesAreDecibelsOfTheSixteenBitRange) {
  struct Case {
    int32_t value;
    double db;
  } cases[] = {{0, 0}, {10000, 0}, {-50000, -48}, {-25000, -24}, {-6250, -6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MediaMixerGain out = Settled(0);
    auto mixed = Mix({{Sine(1000, 0, kRate / 10), c.value}}, &out);
    EXPECT_NEAR(c.db, LevelAt(mixed, 1000), 0.5);
  }
  EXPECT_EQ(0, MediaMixerGainFromValue(-100000));
  EXPECT_EQ(0, MediaMixerGainFromValue(-200000));
}

TEST(MixerCore, AGainStepRampsOneUnitAtATime) {
  MediaMixerGain g = Settled(0);
  auto c = Ctrl(-6000);  // about -6 dB: Δ ~ 16000 units, 5 frames each
  MediaMixerApplyCtrl(&g, kRate, &c);
  int32_t delta = kMediaMixerUnity - g.Target[0];
  EXPECT_EQ(uint32_t(5 * delta), g.RampLength);
  uint32_t frames = g.RampLength + 10;
  std::vector<int16_t> dc(2 * size_t(frames), 32767);
  std::vector<int32_t> acc(2 * size_t(frames), 0);
  MediaMixerMixInto(&g, acc.data(), dc.data(), frames);
  int32_t largestStep = 0;
  for (uint32_t i = 1; i < frames; ++i) largestStep = std::max(largestStep, std::abs(acc[2 * i] - acc[2 * i - 2]));
  EXPECT_LE(largestStep, 1);  // no click: the DC level glides
  EXPECT_EQ(g.Target[0], g.Current[0]);
  EXPECT_EQ(0u, g.RampLength);
  // A fade of F ms for Δ units: Δ x (SampleRate x F / 1000 / Δ + 5) frames.
  auto f = Ctrl(0, 0, 0, 1000);  // back to unity, faded
  MediaMixerApplyCtrl(&g, kRate, &f);
  EXPECT_EQ(uint32_t(delta) * (kRate / delta + 5), g.RampLength);
}

// The ramp frame by frame: each frame scaled with the current gain, then the step counter, the
// one-unit step when it reaches the interval, and the end of the ramp.
struct RampModel {
  int32_t cur[2], target[2];
  uint32_t interval, counter = 0, done = 0, length;
  explicit RampModel(const MediaMixerGain& g)
      : cur{g.Current[0], g.Current[1]}, target{g.Target[0], g.Target[1]}, interval(g.StepInterval),
        counter(g.StepCounter), done(g.FramesDone), length(g.RampLength) {}
  void Step() {
    if (done >= length) return;
    if (++counter >= interval) {
      counter = 0;
      for (int c = 0; c < 2; ++c) cur[c] += cur[c] < target[c] ? 1 : cur[c] > target[c] ? -1 : 0;
    }
    if (++done >= length) {
      length = 0;
      cur[0] = target[0];
      cur[1] = target[1];
    }
  }
};

TEST(MixerCore, RampsTakenInRunsOfConstantGainMatchTheFrameByFrameRamp) {
  const uint32_t calls[] = {1, 7, 480, 3, 4801, 999, 52000, 13};
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "output" : "input");
    MediaMixerGain g = Settled(-20000, 30000);
    auto c = Ctrl(-3000, -20000, 0, 150);  // a faded change of gain and balance
    MediaMixerApplyCtrl(&g, kRate, &c);
    ASSERT_GT(g.RampLength, 0u);
    RampModel model(g);
    std::vector<int16_t> in = Sine(997, -1, 70000);
    std::vector<int32_t> acc(in.begin(), in.end());
    for (int32_t& a : acc) a *= 2;  // sums beyond full scale, for the output's clamp
    size_t at = 0;
    for (uint32_t n : calls) {
      std::vector<int32_t> mixed(2 * size_t(n), 5);
      std::vector<int16_t> written(2 * size_t(n));
      if (output) MediaMixerWriteOutput(&g, written.data(), acc.data() + 2 * at, n);
      else MediaMixerMixInto(&g, mixed.data(), in.data() + 2 * at, n);
      for (uint32_t i = 0; i < n; ++i, ++at) {
        for (int ch = 0; ch < 2; ++ch) {
          if (output) {
            int64_t v = std::clamp<int64_t>(int64_t(model.cur[ch]) * acc[2 * at + ch] / kMediaMixerUnity, -32768, 32767);
            ASSERT_EQ(v, written[2 * i + ch]) << "frame " << at;
          } else {
            ASSERT_EQ(5 + int32_t(in[2 * at + ch]) * model.cur[ch] / kMediaMixerUnity, mixed[2 * i + ch]) << "frame " << at;
          }
        }
        model.Step();
      }
    }
    EXPECT_EQ(model.cur[0], g.Current[0]);
    EXPECT_EQ(model.cur[1], g.Current[1]);
  }
}

TEST(MixerCore, BalanceAndMuteSetTheChannelTargets) {
  struct Case {
    int32_t balance, mute;
    int32_t left, right;
  } cases[] = {
      {0, 0, 32767, 32767}, {100000, 0, 0, 32767}, {-100000, 0, 32767, 0}, {50000, 0, 16383, 32767},
      {200000, 0, 0, 32767}, {0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.balance);
    MediaMixerGain g = Settled(0, c.balance, c.mute);
    EXPECT_EQ(c.left, g.Target[0]);
    EXPECT_EQ(c.right, g.Target[1]);
    EXPECT_EQ(0, g.Control.Gain.Value);  // mute keeps the stored value
  }
}

TEST(MixerCore, ClockProducesWholePeriodsAndStartsAgainAfterJumpsOverASecond) {
  MediaMixerClock c;
  MediaMixerClockInit(&c, 8000, 10, 1000);
  EXPECT_EQ(0, MediaMixerClockSync(&c, 1005, -1));   // less than a period due
  EXPECT_EQ(160, MediaMixerClockSync(&c, 1025, 50));  // short input: the two whole periods due anyway
  EXPECT_EQ(1020, c.Ms);
  EXPECT_EQ(0, MediaMixerClockSync(&c, 1025, 1000));  // the rest waits for a period
  EXPECT_EQ(120, MediaMixerClockSync(&c, 1035, 1000));  // what is due, as input allows
  EXPECT_EQ(1035, c.Ms);
  // A step of more than a second either way: the clock starts again from now, counted, and runs
  // on from there.
  EXPECT_EQ(MEDIA_MIXER_TIME_SHIFT, MediaMixerClockSync(&c, 2500, 100000));
  EXPECT_EQ(2500, c.Ms);
  EXPECT_EQ(1u, c.TimeShifts);
  EXPECT_EQ(160, MediaMixerClockSync(&c, 2520, 100000));
  EXPECT_EQ(MEDIA_MIXER_TIME_SHIFT, MediaMixerClockSync(&c, 0, 100000));
  EXPECT_EQ(2u, c.TimeShifts);
  EXPECT_EQ(8000, MediaMixerClockSync(&c, 1000, 100000));
}

}  // namespace
