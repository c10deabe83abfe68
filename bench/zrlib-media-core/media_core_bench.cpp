// Sample conversion and interleaving in samples per second on one core, beside libswresample's
// format-only conversion (same rate, same layout) of the same buffers in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "zrlib/media/MediaSample.h"
#include "zrlib/media/MediaSmoothBuffer.h"

// Every malloc of the statically linked libraries (the media, stream and kernel code) goes through
// here (-Wl,--wrap=malloc), so that a benchmark can count the allocations of a call.
extern "C" void* __real_malloc(size_t n);
static thread_local uint64_t tAllocations = 0;
extern "C" void* __wrap_malloc(size_t n) {
  ++tAllocations;
  return __real_malloc(n);
}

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

// ---- smoothing buffer, correcting mode: one 20 ms packet of 48 kHz stereo S16 in, one out ----
void BM_SmoothBuffer_Correcting(benchmark::State& state) {
  constexpr uint32_t kPacket = 960 * 4;
  std::mutex lock;
  MediaSmoothBuffer b;
  MediaSmoothBufferInit(&b, &lock);
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c{};
  c.Format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};
  c.Size = 20 * kPacket;
  c.Mean = c.StartThreshold = 10 * kPacket;
  c.StopThreshold = -1;
  c.DeviationThreshold = kPacket / 4;
  c.Correction = 131;
  c.Gain = -3000;
  c.Flags = MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_CORRECT;
  uint64_t configure = tAllocations;
  MediaSmoothBufferConfigure(&b, &c);
  configure = tAllocations - configure;  // the ring and the two meters: shows the count is live
  std::vector<int16_t> audio = Noise(kPacket / 2);
  std::vector<uint8_t> out(kPacket);
  for (int i = 0; i < 10; ++i) {  // fill to Mean
    KerMess* m = StrmDataMessAlloc(kPacket + 64);
    memcpy(StrmDataAppend(&m, kPacket), audio.data(), kPacket);
    MediaSmoothBufferPut(&b, m);
  }
  uint64_t allocations = 0, packets = 0;
  for (auto _ : state) {
    KerMess* m = StrmDataMessAlloc(kPacket + 64);
    memcpy(StrmDataAppend(&m, kPacket), audio.data(), kPacket);
    uint64_t before = tAllocations;
    MediaSmoothBufferPut(&b, m);
    MediaSmoothBufferTakeConsumed(&b, 0, nullptr);
    benchmark::DoNotOptimize(MediaSmoothBufferGet(&b, out.data(), kPacket));
    allocations += tAllocations - before;
    ++packets;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
  state.counters["allocs_per_packet"] = double(allocations) / double(packets ? packets : 1);
  state.counters["configure_allocs"] = double(configure);
  MediaSmoothBufferFree(&b);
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
BENCHMARK(BM_SmoothBuffer_Correcting);

}  // namespace

BENCHMARK_MAIN();
