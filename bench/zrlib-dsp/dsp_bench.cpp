// The real FFT beside FFTW3 (same size, same input, forward real-to-complex), and the resampler
// beside speexdsp quality 5 and libsoxr's 16-bit quality (16-bit mono, same input), all in the same run.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "zrlib/media/dsp/MediaDsp.h"
#include "zrlib/media/dsp/MediaResampler.h"

namespace {

// Times a real FFT and a streaming resampler against library counterparts, each registered with
// the same arguments so the rows compare directly. Inputs come from two repeatable generators,
// fixed-seed noise and a sine, so rival implementations process identical data. Setup and teardown
// stay outside the timed loops. Resampler state lives across iterations, so the same 960-frame
// chunk is fed again and again as one continuous stream. FFT throughput counts input samples,
// resampler throughput counts output samples.
std::vector<double> Noise(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

void BM_Media_Fft(benchmark::State& state) {
  const uint32_t order = static_cast<uint32_t>(state.range(0));
  const uint32_t n = 1u << order;
  // n + 2 doubles is the size of n/2 + 1 complex bins: order 8 gives n = 256, 129 bins, 258
  // doubles.
  std::vector<double> in = Noise(n), out(n + 2);
  MediaFft* fft = MediaFftCreate(order);
  for (auto _ : state) {
    MediaFftForward(fft, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  MediaFftDestroy(fft);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Fftw_Fft(benchmark::State& state) {
  const uint32_t n = 1u << state.range(0);
  auto* in = static_cast<double*>(fftw_malloc(sizeof(double) * n));
  auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
  // Planning with FFTW_MEASURE overwrites both arrays, so the noise must be copied in after this
  // call, not before.
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_MEASURE);
  std::vector<double> noise = Noise(n);
  std::memcpy(in, noise.data(), sizeof(double) * n);
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  state.SetItemsProcessed(state.iterations() * n);
}

constexpr uint32_t kChunk = 960;  // input frames per call

std::vector<int16_t> Sweep(size_t n) {
  std::vector<int16_t> x(n);
  // The phase step grows from 0.3 to about 0.302 radians per sample over the chunk. The 12000 peak
  // stays well inside the int16_t range.
  for (size_t i = 0; i < n; i++) x[i] = static_cast<int16_t>(12000 * std::sin(0.001 * i * i / n + 0.3 * i));
  return x;
}

// items = output samples
void BM_Media_Resample(benchmark::State& state) {
  const int32_t inRate = static_cast<int32_t>(state.range(0)), outRate = static_cast<int32_t>(state.range(1));
  MediaResamplerConfig c = MediaResamplerMatrixConfig(inRate, outRate, kChunk);
  MediaResampler* r = MediaResamplerCreate(&c);
  const std::vector<int16_t> x = Sweep(kChunk);
  std::vector<int16_t> dst(kChunk * MediaResamplerOutBytesPerFrame(r) / 2 + 8);
  int64_t produced = 0;
  for (auto _ : state) {
    // Input goes straight into the resampler's own buffer behind what is already there. Fill
    // counts bytes, so 960 mono samples advance it by 1920.
    std::memcpy(r->Buffer + r->Fill, x.data(), kChunk * 2);
    r->Fill += kChunk * 2;
    produced += MediaResamplerRun(r, dst.data()) / 2;
  }
  MediaResamplerDestroy(r);
  state.SetItemsProcessed(produced);
}

void BM_Speex_Resample(benchmark::State& state) {
  const int32_t inRate = static_cast<int32_t>(state.range(0)), outRate = static_cast<int32_t>(state.range(1));
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, inRate, outRate, 5, &err);
  const std::vector<int16_t> x = Sweep(kChunk);
  // The expected output plus 64 spare samples: 8000 to 48000 gives 5760 + 64 = 5824, and 44100 to
  // 48000 gives 1044 + 64 = 1108.
  std::vector<int16_t> dst(kChunk * outRate / inRate + 64);
  int64_t produced = 0;
  for (auto _ : state) {
    // Both lengths are in-out: speexdsp replaces them with the samples consumed and written, so
    // they must be set again before every call.
    spx_uint32_t inLen = kChunk, outLen = static_cast<spx_uint32_t>(dst.size());
    speex_resampler_process_int(st, 0, x.data(), &inLen, dst.data(), &outLen);
    produced += outLen;
  }
  speex_resampler_destroy(st);
  state.SetItemsProcessed(produced);
}

// libsoxr at its 16-bit quality setting, streaming 16-bit samples.
void BM_Soxr_Resample(benchmark::State& state) {
  const double inRate = static_cast<double>(state.range(0)), outRate = static_cast<double>(state.range(1));
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_error_t err = nullptr;
  soxr_t soxr = soxr_create(inRate, outRate, 1, &err, &io, &quality, nullptr);
  const std::vector<int16_t> x = Sweep(kChunk);
  std::vector<int16_t> dst(static_cast<size_t>(kChunk * outRate / inRate) + 64);
  int64_t produced = 0;
  for (auto _ : state) {
    size_t done = 0, out = 0;
    soxr_process(soxr, x.data(), kChunk, &done, dst.data(), dst.size(), &out);
    produced += static_cast<int64_t>(out);
  }
  soxr_delete(soxr);
  state.SetItemsProcessed(produced);
}

}  // namespace

// The arguments are orders, not sizes: 256, 1024 and 4096 points.
BENCHMARK(BM_Media_Fft)->Arg(8)->Arg(10)->Arg(12);
BENCHMARK(BM_Fftw_Fft)->Arg(8)->Arg(10)->Arg(12);
// One exact ratio of 6 and one fractional ratio of 160/147.
BENCHMARK(BM_Media_Resample)->Args({8000, 48000})->Args({44100, 48000});
BENCHMARK(BM_Speex_Resample)->Args({8000, 48000})->Args({44100, 48000});
BENCHMARK(BM_Soxr_Resample)->Args({8000, 48000})->Args({44100, 48000});
BENCHMARK_MAIN();
