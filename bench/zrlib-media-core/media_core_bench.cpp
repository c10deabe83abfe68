// Sample conversion and interleaving in samples per second on one core, beside libswresample's
// format-only conversion (same rate, same layout) of the same buffers in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "zrlib/media/MediaSample.h"

namespace {

constexpr int kFrames = 4096;  // per call and channel

std::vector<int16_t> Noise(size_t n) {
  std::vector<int16_t> v(n);
  uint32_t x = 12345;
  for (auto& s : v) s = int16_t((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

SwrContext* FormatOnly(int channels, AVSampleFormat in, AVSampleFormat out) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &layout, out, 48000, &layout, in, 48000, 0, nullptr) < 0 || swr_init(swr) < 0)
    return nullptr;
  return swr;
}

// ---- S16 to FLOAT, mono ----
void BM_Media_S16ToFloat(benchmark::State& state) {
  std::vector<int16_t> in = Noise(kFrames);
  std::vector<float> out(kFrames);
  MediaSampleConverter c = MediaSampleConverterGet(MEDIA_E_SAMPLE_FORMAT_FLOAT, MEDIA_E_SAMPLE_FORMAT_S16);
  for (auto _ : state) {
    c(out.data(), in.data(), kFrames, MediaSampleStrides(2, 4));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
void BM_Swr_S16ToFloat(benchmark::State& state) {
  std::vector<int16_t> in = Noise(kFrames);
  std::vector<float> out(kFrames);
  SwrContext* swr = FormatOnly(1, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT);
  for (auto _ : state) {
    const uint8_t* src[] = {reinterpret_cast<const uint8_t*>(in.data())};
    uint8_t* dst[] = {reinterpret_cast<uint8_t*>(out.data())};
    benchmark::DoNotOptimize(swr_convert(swr, dst, kFrames, src, kFrames));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  swr_free(&swr);
}

// ---- FLOAT to S16, mono ----
void BM_Media_FloatToS16(benchmark::State& state) {
  std::vector<int16_t> orig = Noise(kFrames), out(kFrames);
  std::vector<float> in(kFrames);
  for (int i = 0; i < kFrames; ++i) in[i] = float(orig[i]) / 32768.0f;
  MediaSampleConverter c = MediaSampleConverterGet(MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_SAMPLE_FORMAT_FLOAT);
  for (auto _ : state) {
    c(out.data(), in.data(), kFrames, MediaSampleStrides(4, 2));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
void BM_Swr_FloatToS16(benchmark::State& state) {
  std::vector<int16_t> orig = Noise(kFrames), out(kFrames);
  std::vector<float> in(kFrames);
  for (int i = 0; i < kFrames; ++i) in[i] = float(orig[i]) / 32768.0f;
  SwrContext* swr = FormatOnly(1, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16);
  for (auto _ : state) {
    const uint8_t* src[] = {reinterpret_cast<const uint8_t*>(in.data())};
    uint8_t* dst[] = {reinterpret_cast<uint8_t*>(out.data())};
    benchmark::DoNotOptimize(swr_convert(swr, dst, kFrames, src, kFrames));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  swr_free(&swr);
}

// ---- interleave: two S16 planes into stereo S16 ----
void BM_Media_InterleaveS16(benchmark::State& state) {
  std::vector<int16_t> left = Noise(kFrames), right = Noise(kFrames), out(2 * kFrames);
  MediaSampleConverter c = MediaSampleConverterGet(MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_SAMPLE_FORMAT_S16);
  for (auto _ : state) {
    c(out.data(), left.data(), kFrames, MediaSampleStrides(2, 4));
    c(out.data() + 1, right.data(), kFrames, MediaSampleStrides(2, 4));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kFrames);
}
void BM_Swr_InterleaveS16(benchmark::State& state) {
  std::vector<int16_t> left = Noise(kFrames), right = Noise(kFrames), out(2 * kFrames);
  SwrContext* swr = FormatOnly(2, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16);
  for (auto _ : state) {
    const uint8_t* src[] = {reinterpret_cast<const uint8_t*>(left.data()),
                            reinterpret_cast<const uint8_t*>(right.data())};
    uint8_t* dst[] = {reinterpret_cast<uint8_t*>(out.data())};
    benchmark::DoNotOptimize(swr_convert(swr, dst, kFrames, src, kFrames));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kFrames);
  swr_free(&swr);
}

// ---- de-interleave with conversion: stereo FLOAT into two S16 planes ----
void BM_Media_DeinterleaveFloatToS16(benchmark::State& state) {
  std::vector<int16_t> orig = Noise(2 * kFrames), left(kFrames), right(kFrames);
  std::vector<float> in(2 * kFrames);
  for (int i = 0; i < 2 * kFrames; ++i) in[i] = float(orig[i]) / 32768.0f;
  MediaSampleConverter c = MediaSampleConverterGet(MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_SAMPLE_FORMAT_FLOAT);
  for (auto _ : state) {
    c(left.data(), in.data(), kFrames, MediaSampleStrides(8, 2));
    c(right.data(), in.data() + 1, kFrames, MediaSampleStrides(8, 2));
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kFrames);
}
void BM_Swr_DeinterleaveFloatToS16(benchmark::State& state) {
  std::vector<int16_t> orig = Noise(2 * kFrames), left(kFrames), right(kFrames);
  std::vector<float> in(2 * kFrames);
  for (int i = 0; i < 2 * kFrames; ++i) in[i] = float(orig[i]) / 32768.0f;
  SwrContext* swr = FormatOnly(2, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16P);
  for (auto _ : state) {
    const uint8_t* src[] = {reinterpret_cast<const uint8_t*>(in.data())};
    uint8_t* dst[] = {reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data())};
    benchmark::DoNotOptimize(swr_convert(swr, dst, kFrames, src, kFrames));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kFrames);
  swr_free(&swr);
}

// Alternating pairs, so that load changes hit both sides of a ratio alike.
BENCHMARK(BM_Media_S16ToFloat);
BENCHMARK(BM_Swr_S16ToFloat);
BENCHMARK(BM_Media_FloatToS16);
BENCHMARK(BM_Swr_FloatToS16);
BENCHMARK(BM_Media_InterleaveS16);
BENCHMARK(BM_Swr_InterleaveS16);
BENCHMARK(BM_Media_DeinterleaveFloatToS16);
BENCHMARK(BM_Swr_DeinterleaveFloatToS16);

}  // namespace

BENCHMARK_MAIN();
