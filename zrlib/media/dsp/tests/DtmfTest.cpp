#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "zrlib/media/dsp/MediaDtmf.h"

namespace {

// The access point's detector settings at 8 kHz.
MediaDtmfDetSettings PbxSettings(MediaSpectrumAnalyser* analyser) {
  return {analyser, 8000, 0.03, -36.0, -12.0, 480.0, 3400.0, -6.0, 30, 20, 30};
}

uint32_t Q32Hz(double hz) {
  return MediaQ32FromFraction(hz / 8000.0);
}

}  // namespace

TEST(MediaDtmfDet, SetupDerivesThresholdsBandsAndDurations) {
  MediaDtmfDetParams p;
  MediaDtmfDetSettings s = PbxSettings(nullptr);
  MediaDtmfDetSetup(&p, &s);
  const double level = std::pow(10.0, -36.0 / 20.0) / 1.115;
  EXPECT_EQ(p.LevelThreshold, MediaQ32FromFraction(level * level));
  EXPECT_EQ(p.TwistThreshold, MediaQ32FromFraction(std::pow(10.0, -1.2)));
  EXPECT_EQ(p.LowEdge, Q32Hz(480));
  EXPECT_EQ(p.HighEdge, Q32Hz(3400));
  EXPECT_EQ(p.SidelobeLevel, MediaQ32FromFraction(std::pow(10.0, -0.6)));
  EXPECT_EQ(p.BandCount, 8u);
  EXPECT_EQ(p.Bands, p.BandTable);
  EXPECT_EQ(p.BandTable[0].Low, Q32Hz(697 * 0.97));
  EXPECT_EQ(p.BandTable[7].High, Q32Hz(1633 * 1.03));
  EXPECT_EQ(p.OperationalSamples, 240u);
  EXPECT_EQ(p.InterruptSamples, 160u);
  EXPECT_EQ(p.PauseSamples, 240u);
  EXPECT_EQ(p.State, 0u);
  // A sidelobe level at or above 0 dB stays just below 1.0.
  s.SidelobeDb = 3.0;
  MediaDtmfDetSetup(&p, &s);
  EXPECT_EQ(p.SidelobeLevel, 4294967295u);
}

TEST(MediaDtmfDet, FindPairCases) {
  MediaSpectrumConfig config{256, MEDIA_SPECTRUM_DOUBLE, MEDIA_SPECTRUM_WINDOW_HAMMING, MediaDbToQ32(-8.1),
                             MediaSpectrumPeakOffset};
  MediaSpectrumAnalyser* a = MediaSpectrumCreate(&config);
  ASSERT_NE(a, nullptr);
  MediaDtmfDetParams p;
  MediaDtmfDetSettings s = PbxSettings(a);
  MediaDtmfDetSetup(&p, &s);
  const uint32_t strong = 1u << 30;
  const uint32_t weak = p.LevelThreshold / 2;  // below the absolute threshold
  struct Case {
    const char* name;
    std::vector<MediaSpectrumPeak> peaks;  // {Frequency, Level}
    int expected;
    uint32_t low, high;  // bands of a found pair
  } cases[] = {
      {"770+1336", {{Q32Hz(770), strong}, {Q32Hz(1336), strong / 2}}, 1, 1, 5},
      {"edges ignore what lies outside",
       {{Q32Hz(300), strong * 2}, {Q32Hz(697), strong}, {Q32Hz(1209), strong}, {Q32Hz(3500), strong * 3}},
       1,
       0,
       4},
      {"third tone far below twist",
       {{Q32Hz(697), strong}, {Q32Hz(1000), strong / 64}, {Q32Hz(1477), strong}},
       1,
       0,
       6},
      {"one peak", {{Q32Hz(941), strong}}, 0, 0, 0},
      {"three peaks above the twist level",
       {{Q32Hz(697), strong}, {Q32Hz(852), strong / 2}, {Q32Hz(1209), strong}},
       0,
       0,
       0},
      {"strong peak between bands", {{Q32Hz(697), strong}, {Q32Hz(1100), strong}}, 0, 0, 0},
      {"both below the level threshold", {{Q32Hz(697), weak}, {Q32Hz(1209), weak}}, 0, 0, 0},
      {"frequency just outside the tolerance",
       {{Q32Hz(697 * 1.035), strong}, {Q32Hz(1209), strong}},
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    a->PeakCount = static_cast<uint32_t>(c.peaks.size());
    for (size_t i = 0; i < c.peaks.size(); i++) a->Peaks[i] = c.peaks[i];
    MediaDtmfPeak out[2] = {};
    EXPECT_EQ(MediaSpectrumFindPair(a, &p, out), c.expected) << c.name;
    if (c.expected == 1) {
      EXPECT_EQ(out[0].Band, c.low) << c.name;
      EXPECT_EQ(out[1].Band, c.high) << c.name;
    }
  }
  MediaSpectrumDestroy(a);
}

TEST(MediaDtmfDet, DigitStepDebounces) {
  MediaDtmfDetParams p;
  MediaDtmfDetSettings s = PbxSettings(nullptr);
  MediaDtmfDetSetup(&p, &s);  // operational 240, interrupt 160, pause 240 samples
  const uint32_t five = '5';
  // 16-sample hops: the digit is confirmed once its countdown of 240 goes below 0.
  EXPECT_EQ(MediaDtmfDigitStep(&p, 16, five), 0u);  // starts
  uint32_t reported = 0, hops = 0;
  while (reported == 0 && hops < 100) {
    reported = MediaDtmfDigitStep(&p, 16, five);
    hops++;
  }
  EXPECT_EQ(reported, five);
  EXPECT_EQ(hops * 16, 256u);                                                    // more than 240 samples
  for (int i = 0; i < 50; i++) EXPECT_EQ(MediaDtmfDigitStep(&p, 16, five), 0u);  // reported once
  // Another digit does not end the current one; silence does, after more than the pause.
  EXPECT_EQ(MediaDtmfDigitStep(&p, 16, '7'), 0u);
  uint32_t end = 0;
  hops = 0;
  while (end == 0 && hops < 100) {
    end = MediaDtmfDigitStep(&p, 16, 0);
    hops++;
  }
  EXPECT_EQ(end, 255u);
  EXPECT_EQ(hops, 17u);  // countdown set by the first silent hop, then 16 hops of 16 to pass 240

  // A 100-sample dropout while confirming does not restart the digit.
  EXPECT_EQ(MediaDtmfDigitStep(&p, 16, five), 0u);
  EXPECT_EQ(MediaDtmfDigitStep(&p, 120, five), 0u);   // countdown 120
  EXPECT_EQ(MediaDtmfDigitStep(&p, 100, 0), 0u);      // interrupted: countdown 20, interruption 60
  EXPECT_EQ(MediaDtmfDigitStep(&p, 40, five), five);  // back with the countdown below 0
  // A dropout longer than the interruption time forgets the digit.
  MediaDtmfDetSetup(&p, &s);
  EXPECT_EQ(MediaDtmfDigitStep(&p, 0, five), 0u);
  EXPECT_EQ(MediaDtmfDigitStep(&p, 100, 0), 0u);  // interruption countdown 160
  EXPECT_EQ(MediaDtmfDigitStep(&p, 100, 0), 0u);  // 60
  EXPECT_EQ(p.State, 2u);
  EXPECT_EQ(MediaDtmfDigitStep(&p, 100, 0), 0u);  // below 0
  EXPECT_EQ(p.State, 0u);
  EXPECT_EQ(MediaDtmfDigitStep(&p, 1000, five), 0u);  // starts afresh, not confirmed at once
}

TEST(MediaDtmfTone, SineTableShape) {
  std::vector<int16_t> t(8192);
  MediaSineTableBuild(t.data(), 13);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[2048], 32767);
  EXPECT_EQ(t[4096], 0);
  EXPECT_EQ(t[6144], -32767);
  for (int i = 0; i < 8192; i += 7) EXPECT_NEAR(t[i], 32767.0 * std::sin(2 * M_PI * i / 8192), 2.0) << i;
  for (int i = 1; i < 2048; i++) EXPECT_EQ(t[2048 - i], t[2048 + i]) << i;  // mirrored
  // k = 8: every point of the quarter table.
  std::vector<int16_t> s(256);
  MediaSineTableBuild(s.data(), 8);
  for (int i = 0; i < 64; i++) EXPECT_EQ(s[i], t[i * 32]) << i;
  EXPECT_EQ(s[64], 32767);
  EXPECT_EQ(s[192], -32767);
}

TEST(MediaDtmfTone, LookupGivesPairsAndSilence) {
  MediaDtmfTonePair pair;
  EXPECT_EQ(MediaDtmfToneLookup(&pair, 8000, '5'), 1);
  EXPECT_EQ(pair.Low.Increment, MediaQ32FromFraction(770.0 / 8000));
  EXPECT_EQ(pair.High.Increment, MediaQ32FromFraction(1336.0 / 8000));
  EXPECT_EQ(pair.Low.Phase + pair.Low.Increment, 0u);  // the first step lands on phase 0
  EXPECT_EQ(pair.Low.Shift, 19u);
  EXPECT_EQ(pair.Low.Amplitude, 16566);
  EXPECT_EQ(pair.High.Amplitude, 20855);
  EXPECT_EQ(pair.Low.Table, MediaWaveTableGet(&MediaSineTable));

  EXPECT_EQ(MediaDtmfToneLookup(&pair, 8000, 'x'), 0);
  EXPECT_EQ(pair.Low.Increment, 0u);
  EXPECT_EQ(pair.High.Amplitude, 0);
  EXPECT_EQ(pair.Low.Table, MediaWaveTableGet(&MediaSilenceTable));

  // Lower-case letters, the keypad grid, and a rate without a cached table.
  struct Case {
    char c;
    double low, high;
  } cases[] = {{'b', 770, 1633}, {'*', 941, 1209}, {'#', 941, 1477}, {'0', 941, 1336}, {'C', 852, 1633}};
  for (const auto& c : cases) {
    for (uint32_t rate : {8000u, 16000u, 11025u}) {
      ASSERT_EQ(MediaDtmfToneLookup(&pair, rate, c.c), 1) << c.c;
      EXPECT_EQ(pair.Low.Increment, MediaQ32FromFraction(c.low / rate)) << c.c << rate;
      EXPECT_EQ(pair.High.Increment, MediaQ32FromFraction(c.high / rate)) << c.c << rate;
    }
  }
}

TEST(MediaDtmfTone, OscillatorPairHasItsTwoFrequencies) {
  // Run the oscillators as the generator does and look at the spectrum: two lines, nothing else.
  MediaDtmfTonePair pair;
  ASSERT_EQ(MediaDtmfToneLookup(&pair, 8000, '9'), 1);
  const uint32_t n = 8000;  // one second: bins are 1 Hz apart
  std::vector<double> x(8192, 0.0), out(8194);
  for (uint32_t i = 0; i < n; i++) {
    int32_t sample = 0;
    for (MediaToneOsc* o : {&pair.Low, &pair.High}) {
      o->Phase += o->Increment;
      sample += (o->Table[o->Phase >> o->Shift] * o->Amplitude) >> 16;
    }
    x[i] = sample;
  }
  MediaFft* fft = MediaFftCreate(13);
  MediaFftForward(fft, x.data(), out.data());
  MediaFftDestroy(fft);
  auto powerAt = [&](double hz) {
    uint32_t k = static_cast<uint32_t>(std::lround(hz * 8192 / 8000));
    double best = 0;
    for (uint32_t j = k - 2; j <= k + 2; j++) best = std::max(best, std::hypot(out[2 * j], out[2 * j + 1]));
    return best;
  };
  const double low = powerAt(852), high = powerAt(1477);
  EXPECT_NEAR(high / low, 20855.0 / 16566.0, 0.05);
  for (double hz : {697.0, 770.0, 941.0, 1209.0, 1336.0, 1633.0}) EXPECT_LT(powerAt(hz), low / 100) << hz;
}

TEST(MediaDtmfTone, TablesBuiltOnceUnderConcurrentFirstUse) {
  // Several threads ask for the cached tables at once; all see the same complete tables.
  std::vector<std::thread> threads;
  std::vector<MediaDtmfTonePair> pairs(8);
  std::vector<const double*> windows(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      MediaDtmfToneLookup(&pairs[i], 16000, '#');
      windows[i] = MediaHammingTable(1024, MEDIA_SPECTRUM_DOUBLE);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(pairs[i].High.Increment, MediaQ32FromFraction(1477.0 / 16000)) << i;
    EXPECT_EQ(pairs[i].Low.Table[2048], 32767) << i;
    EXPECT_EQ(windows[i], windows[0]) << i;
    EXPECT_NEAR(windows[i][512], 0.54 - 0.46 * std::cos(2 * M_PI * 512 / 1023), 1e-15) << i;
  }
}
