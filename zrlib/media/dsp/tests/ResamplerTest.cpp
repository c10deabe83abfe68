#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "zrlib/media/dsp/MediaDsp.h"
#include "zrlib/media/dsp/MediaResampler.h"
#include "zrlib/media/media/MediaFormat.h"

namespace {

// Feeds input in chunks of at most MaxInput bytes and collects everything the resampler gives.
std::vector<int16_t> ResampleOurs(int32_t inRate, int32_t outRate, const std::vector<int16_t>& input,
                                  uint32_t chunkFrames) {
  MediaResamplerConfig c = MediaResamplerMatrixConfig(inRate, outRate, chunkFrames);
  MediaResampler* r = MediaResamplerCreate(&c);
  EXPECT_NE(r, nullptr);
  std::vector<int16_t> out;
  std::vector<int16_t> dst(chunkFrames * MediaResamplerOutBytesPerFrame(r) / 2 + 8);
  for (size_t pos = 0; pos < input.size(); pos += chunkFrames) {
    const size_t take = std::min<size_t>(chunkFrames, input.size() - pos);
    EXPECT_LE(r->Fill + take * 2, r->Capacity);
    std::memcpy(r->Buffer + r->Fill, input.data() + pos, take * 2);
    r->Fill += static_cast<uint32_t>(take * 2);
    const uint32_t bytes = MediaResamplerRun(r, dst.data());
    EXPECT_LE(bytes, take * MediaResamplerOutBytesPerFrame(r) + MediaResamplerOutBytesPerFrame(r));
    out.insert(out.end(), dst.begin(), dst.begin() + bytes / 2);
  }
  MediaResamplerDestroy(r);
  return out;
}

std::vector<int16_t> ResampleSpeex(int32_t inRate, int32_t outRate, const std::vector<int16_t>& input) {
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, inRate, outRate, 5, &err);
  EXPECT_EQ(err, 0);
  std::vector<int16_t> out(input.size() * outRate / inRate + 64);
  spx_uint32_t inLen = static_cast<spx_uint32_t>(input.size());
  spx_uint32_t outLen = static_cast<spx_uint32_t>(out.size());
  speex_resampler_process_int(st, 0, input.data(), &inLen, out.data(), &outLen);
  speex_resampler_destroy(st);
  out.resize(outLen);
  return out;
}

struct Sweep {
  double rate, f0, f1, seconds, amplitude;
  double At(double t) const {
    return amplitude * std::sin(2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * seconds)));
  }
  std::vector<int16_t> Samples() const {
    std::vector<int16_t> x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<int16_t>(std::lrint(At(i / rate)));
    return x;
  }
};

// Error of an output stream against the ideal sweep, delayed by a whole number of input samples.
double ErrorAt(const Sweep& s, double outRate, const std::vector<int16_t>& y, size_t j, int delay) {
  return y[j] - s.At(j / outRate - delay / s.rate);
}

// Each resampler has its own latency: the whole input-sample delay that fits its output best.
int BestDelay(const Sweep& s, double outRate, const std::vector<int16_t>& y) {
  int best = 0;
  double bestNoise = 1e300;
  const size_t total = static_cast<size_t>(s.seconds * outRate);
  for (int delay = 0; delay <= 200; delay++) {
    double noise = 0;
    for (size_t j = total / 4; j < total * 3 / 4 && j < y.size(); j += 3) {
      const double e = ErrorAt(s, outRate, y, j, delay);
      noise += e * e;
    }
    if (noise < bestNoise) {
      bestNoise = noise;
      best = delay;
    }
  }
  return best;
}

// SNR in dB over 2^16 output samples from the middle of the sweep. The error between the sweep's
// top frequency and the input's Nyquist frequency holds only the input's own quantisation noise,
// which a resampler may pass or cut as it likes; it is left out. In-band error and images above
// the input's Nyquist frequency count.
double SweepSnr(const Sweep& s, double outRate, const std::vector<int16_t>& y) {
  const int delay = BestDelay(s, outRate, y);
  const uint32_t order = 16, n = 1u << order;
  const size_t first = static_cast<size_t>(s.seconds * outRate) / 2 - n / 2;
  EXPECT_GE(y.size(), first + n);
  std::vector<double> error(n), spectrum(n + 2);
  double signal = 0;
  for (uint32_t i = 0; i < n; i++) {
    const double ref = s.At((first + i) / outRate - delay / s.rate);
    signal += ref * ref;
    error[i] = ErrorAt(s, outRate, y, first + i, delay);
  }
  MediaFft* fft = MediaFftCreate(order);
  MediaFftForward(fft, error.data(), spectrum.data());
  MediaFftDestroy(fft);
  double noise = 0;
  for (uint32_t k = 0; k <= n / 2; k++) {
    const double hz = k * outRate / n;
    if (hz > s.f1 && hz < s.rate / 2) continue;
    const double power = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    noise += (k == 0 || k == n / 2) ? power : 2 * power;
  }
  noise /= n;  // Parseval
  return 10 * std::log10(signal / noise);
}

}  // namespace

TEST(MediaResampler, SweepSnrAtLeastReferenceQuality5) {
  struct Case {
    int32_t inRate, outRate;
    double f1;
  } cases[] = {{8000, 48000, 3400}, {44100, 48000, 20000}};
  for (const auto& c : cases) {
    const Sweep sweep{static_cast<double>(c.inRate), 50.0, c.f1, 2.0, 16000.0};
    const std::vector<int16_t> x = sweep.Samples();
    const double ours = SweepSnr(sweep, c.outRate, ResampleOurs(c.inRate, c.outRate, x, 441));
    const double reference = SweepSnr(sweep, c.outRate, ResampleSpeex(c.inRate, c.outRate, x));
    std::printf("%d -> %d Hz: SNR ours %.2f dB, reference quality 5 %.2f dB\n", c.inRate, c.outRate, ours,
                reference);
    EXPECT_GE(ours, reference) << c.inRate << " -> " << c.outRate;
    EXPECT_GT(ours, 60.0);
  }
}

TEST(MediaResampler, ChunkingDoesNotChangeTheOutput) {
  const Sweep sweep{44100.0, 100.0, 15000.0, 0.5, 12000.0};
  const std::vector<int16_t> x = sweep.Samples();
  const std::vector<int16_t> whole = ResampleOurs(44100, 48000, x, 22050);
  for (uint32_t chunk : {1u, 7u, 147u, 1000u}) {
    const std::vector<int16_t> pieces = ResampleOurs(44100, 48000, x, chunk);
    const size_t common = std::min(whole.size(), pieces.size());
    ASSERT_GT(common, 20000u) << chunk;
    for (size_t i = 0; i < common; i++) ASSERT_EQ(whole[i], pieces[i]) << "chunk " << chunk << " at " << i;
  }
}

TEST(MediaResampler, NeedsHistoryBeforeOutputAndKeepsDcAndBounds) {
  MediaResamplerConfig c = MediaResamplerMatrixConfig(8000, 48000, 512);
  MediaResampler* r = MediaResamplerCreate(&c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Fill, 256u);  // History frames of silence
  EXPECT_EQ(r->Time, 128.0);
  EXPECT_EQ(r->MaxInput, 1024u);
  EXPECT_EQ(r->Capacity, 2u * 128 * 2 + 1024);
  EXPECT_EQ(MediaResamplerOutBytesPerFrame(r), 14u);  // (48000 x 2 / 8000 + 2) rounded to frames
  std::vector<int16_t> dst(4096);
  EXPECT_EQ(MediaResamplerRun(r, dst.data()), 0u);
  // Exactly History more frames: still nothing; one more frame gives one input sample's output.
  std::vector<int16_t> dc(512, 10000);
  std::memcpy(r->Buffer + r->Fill, dc.data(), 256);
  r->Fill += 256;
  EXPECT_EQ(MediaResamplerRun(r, dst.data()), 0u);
  std::memcpy(r->Buffer + r->Fill, dc.data(), 2);
  r->Fill += 2;
  EXPECT_EQ(MediaResamplerRun(r, dst.data()), 12u);  // six output samples per input sample
  // After the step into the constant signal settles, DC comes out at unit gain.
  for (int round = 0; round < 4; round++) {
    std::memcpy(r->Buffer + r->Fill, dc.data(), 1024);
    r->Fill += 1024;
    uint32_t bytes = MediaResamplerRun(r, dst.data());
    EXPECT_EQ(bytes, 512u * 12);
    if (round == 3) {
      for (uint32_t i = 0; i < bytes / 2; i++) ASSERT_NEAR(dst[i], 10000, 1) << i;
    }
  }
  MediaResamplerDestroy(r);

  // Downsampling gives at most one frame per input frame.
  c = MediaResamplerMatrixConfig(48000, 8000, 480);
  r = MediaResamplerCreate(&c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MediaResamplerOutBytesPerFrame(r), 2u);
  MediaResamplerDestroy(r);

  struct Bad {
    int32_t in, out;
    uint32_t history;
  } bad[] = {{0, 48000, 128}, {8000, -1, 128}, {8000, 48000, 1}, {44100, 48001, 128}};
  for (const auto& b : bad) {
    c = MediaResamplerMatrixConfig(b.in, b.out, 480);
    c.History = b.history;
    EXPECT_EQ(MediaResamplerCreate(&c), nullptr) << b.in << " " << b.out << " " << b.history;
  }
  // One-byte frames would make the 16-bit reads run past the buffer.
  c = MediaResamplerMatrixConfig(8000, 48000, 480);
  c.InputFormat.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S8;
  EXPECT_EQ(MediaResamplerCreate(&c), nullptr);
}
