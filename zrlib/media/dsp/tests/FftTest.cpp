#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zrlib/media/dsp/MediaDsp.h"
#include "zrlib/media/dsp/MediaSpectrum.h"

namespace {

// Largest error of our packed spectrum against the reference, relative to the largest bin.
double RelativeErrorAgainstReference(uint32_t order, const std::vector<double>& input) {
  const uint32_t n = 1u << order;
  MediaFft* fft = MediaFftCreate(order);
  EXPECT_NE(fft, nullptr);
  std::vector<double> ours(n + 2);
  MediaFftForward(fft, input.data(), ours.data());
  MediaFftDestroy(fft);

  std::vector<double> in(input);
  auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out, FFTW_ESTIMATE);
  fftw_execute(plan);
  double largest = 0.0;
  for (uint32_t k = 0; k <= n / 2; k++) largest = std::max(largest, std::hypot(out[k][0], out[k][1]));
  double worst = 0.0;
  for (uint32_t k = 0; k <= n / 2; k++) {
    worst = std::max(worst, std::fabs(ours[2 * k] - out[k][0]));
    worst = std::max(worst, std::fabs(ours[2 * k + 1] - out[k][1]));
  }
  fftw_destroy_plan(plan);
  fftw_free(out);
  return largest > 0 ? worst / largest : worst;
}

}  // namespace

TEST(MediaFft, MatchesReferenceTransform) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  for (uint32_t order = 1; order <= 14; order++) {
    const uint32_t n = 1u << order;
    std::vector<double> x(n);
    for (auto& v : x) v = noise(rng);
    EXPECT_LT(RelativeErrorAgainstReference(order, x), 1e-12) << "noise, N=" << n;
    // A pure tone between bins and a DC offset: energy concentrated in few bins.
    for (uint32_t i = 0; i < n; i++) x[i] = 0.25 + std::sin(2 * M_PI * 22.3 * i / n);
    EXPECT_LT(RelativeErrorAgainstReference(order, x), 1e-12) << "tone, N=" << n;
  }
}

TEST(MediaFft, PackedLayoutAndUnscaledForward) {
  // A cosine at bin 3 of N=16 gives N/2 at bins 3 only; DC of 1 gives N at bin 0.
  const uint32_t n = 16;
  std::vector<double> x(n), out(n + 2);
  for (uint32_t i = 0; i < n; i++) x[i] = 1.0 + std::cos(2 * M_PI * 3 * i / n);
  MediaFft* fft = MediaFftCreate(4);
  MediaFftForward(fft, x.data(), out.data());
  MediaFftDestroy(fft);
  for (uint32_t k = 0; k <= n / 2; k++) {
    double expectedRe = k == 0 ? 16.0 : k == 3 ? 8.0 : 0.0;
    EXPECT_NEAR(out[2 * k], expectedRe, 1e-12) << k;
    EXPECT_NEAR(out[2 * k + 1], 0.0, 1e-12) << k;
  }
  EXPECT_EQ(MediaFftCreate(0), nullptr);
}

TEST(MediaSpectrum, CreateChecksSizeAndSetsScales) {
  for (uint32_t bad : {0u, 1u, 3u, 100u, 257u}) {
    MediaSpectrumConfig config{bad, MEDIA_SPECTRUM_DOUBLE, MEDIA_SPECTRUM_WINDOW_HAMMING, MediaDbToQ32(-8.1),
                               MediaSpectrumPeakOffset};
    EXPECT_EQ(MediaSpectrumCreate(&config), nullptr) << bad;
  }
  MediaSpectrumConfig config{256, MEDIA_SPECTRUM_DOUBLE, MEDIA_SPECTRUM_WINDOW_HAMMING, MediaDbToQ32(-8.1),
                             MediaSpectrumPeakOffset};
  MediaSpectrumAnalyser* a = MediaSpectrumCreate(&config);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Bins, 129u);
  EXPECT_EQ(a->FftOrder, 8u);
  EXPECT_EQ(a->FrequencyScale, 16777216.0);
  EXPECT_DOUBLE_EQ(a->LevelScale, 4294967296.0 / config.PeakThreshold * 4294967296.0 / (128.0 * 128.0));
  // The cached window is shared, not owned.
  EXPECT_FALSE(a->WindowOwned);
  EXPECT_EQ(a->Window, MediaHammingTable(256, MEDIA_SPECTRUM_DOUBLE));
  const double* w = static_cast<const double*>(a->Window);
  EXPECT_NEAR(w[0], 0.08, 1e-15);
  EXPECT_NEAR(w[255], 0.08, 1e-15);
  EXPECT_GT(w[127], 0.99);

  // A peak at bin 22 with the offset function giving +0.3 lands at round(22.3 x 2^24).
  a->Power[22] = 1.0;
  MediaSpectrumAddPeak(a, 22, 0.2, 0.8);
  ASSERT_EQ(a->PeakCount, 1u);
  EXPECT_EQ(a->Peaks[0].Frequency, static_cast<uint32_t>(22.3 * 16777216.0 + 0.5));
  EXPECT_EQ(a->Peaks[0].Level, MediaQ32Round(2.0 * a->LevelScale));
  // Tiny side sums keep the bin itself.
  a->Power[40] = 1.0;
  MediaSpectrumAddPeak(a, 40, 1e-9, 1e-9);
  EXPECT_EQ(a->Peaks[1].Frequency, 40u * 16777216u);
  MediaSpectrumDestroy(a);
}

TEST(MediaSpectrum, RingCopyIsOldestFirstAndOtherTypesOwnTheirWindow) {
  MediaSpectrumConfig config{8, MEDIA_SPECTRUM_S16, MEDIA_SPECTRUM_WINDOW_HAMMING, 1u << 31, nullptr};
  MediaSpectrumAnalyser* a = MediaSpectrumCreate(&config);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->WindowOwned);
  // Integer windows round to 0 or 1.
  const auto* w = static_cast<const int16_t*>(a->Window);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[4], 1);
  auto* ring = static_cast<int16_t*>(a->Ring);
  for (int i = 0; i < 8; i++) ring[i] = static_cast<int16_t>(i);
  a->RingPos = 5;
  int16_t copy[8];
  MediaSpectrumRingCopy(a, copy);
  const int16_t expected[8] = {5, 6, 7, 0, 1, 2, 3, 4};
  for (int i = 0; i < 8; i++) EXPECT_EQ(copy[i], expected[i]) << i;
  MediaSpectrumDestroy(a);
}

TEST(MediaSpectrum, PeaksPartitionThePowerAmongThemselves) {
  // Three tones on bin centres over strong noise, no window: every bin goes to exactly one peak (a valley
  // bin half to each side), so the peaks' levels add up to the total power. The tone at bin 31 makes
  // the spectrum end falling, which closes the last peak.
  const uint32_t n = 64;
  MediaSpectrumConfig config{n, MEDIA_SPECTRUM_DOUBLE, MEDIA_SPECTRUM_WINDOW_NONE, 4294967295u,
                             MediaSpectrumPeakOffset};
  MediaSpectrumAnalyser* a = MediaSpectrumCreate(&config);
  ASSERT_NE(a, nullptr);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> noise(-0.2, 0.2);  // valleys mostly above the floor
  for (uint32_t seed = 0; seed < 20; seed++) {
    auto* ring = static_cast<double*>(a->Ring);
    for (uint32_t i = 0; i < n; i++) {
      ring[i] = noise(rng);
      for (uint32_t bin : {6u, 20u, 31u}) ring[i] += 0.25 * std::cos(2 * M_PI * bin * i / n + seed);
    }
    a->RingPos = seed % n;
    MediaSpectrumAnalyse(a);
    double total = 0;
    for (uint32_t k = 0; k < a->Bins; k++) total += a->Power[k];
    double levels = 0;
    for (uint32_t p = 0; p < a->PeakCount; p++) levels += a->Peaks[p].Level;
    EXPECT_GE(a->PeakCount, 3u) << seed;
    EXPECT_NEAR(levels, total * a->LevelScale, a->PeakCount + 1.0) << seed;
  }
  MediaSpectrumDestroy(a);
}
