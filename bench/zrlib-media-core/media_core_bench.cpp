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

#include "zrlib/media/media/MediaSample.h"
#include "zrlib/media/media/MediaSmoothBuffer.h"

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

// The anchor's loop: one swr_convert of kFrames frames from the planes in src to those in dst.
void RunSwr(benchmark::State& state, int channels, AVSampleFormat in, AVSampleFormat out,
            std::vector<const void*> src, std::vector<void*> dst) {
  SwrContext* swr = FormatOnly(channels, in, out);
  std::vector<const uint8_t*> srcPlanes;
  std::vector<uint8_t*> dstPlanes;
  for (const void* p : src) srcPlanes.push_back(static_cast<const uint8_t*>(p));
  for (void* p : dst) dstPlanes.push_back(static_cast<uint8_t*>(p));
  for (auto _ : state) benchmark::DoNotOptimize(swr_convert(swr, dstPlanes.data(), kFrames, srcPlanes.data(), kFrames));
  state.SetItemsProcessed(int64_t(state.iterations()) * channels * kFrames);
  swr_free(&swr);
}

// Noise(n) as FLOAT samples in [-1, 1).
std::vector<float> NoiseFloat(int n) {
  std::vector<int16_t> orig = Noise(n);
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = float(orig[size_t(i)]) / 32768.0f;
  return v;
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
  RunSwr(state, 1, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT, {in.data()}, {out.data()});
}

// ---- FLOAT to S16, mono ----
void BM_Media_FloatToS16(benchmark::State& state) {
  std::vector<float> in = NoiseFloat(kFrames);
  std::vector<int16_t> out(kFrames);
  MediaSampleConverter c = MediaSampleConverterGet(MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_SAMPLE_FORMAT_FLOAT);
  for (auto _ : state) {
    c(out.data(), in.data(), kFrames, MediaSampleStrides(4, 2));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
void BM_Swr_FloatToS16(benchmark::State& state) {
  std::vector<float> in = NoiseFloat(kFrames);
  std::vector<int16_t> out(kFrames);
  RunSwr(state, 1, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16, {in.data()}, {out.data()});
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
  RunSwr(state, 2, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16, {left.data(), right.data()}, {out.data()});
}

// ---- de-interleave with conversion: stereo FLOAT into two S16 planes ----
void BM_Media_DeinterleaveFloatToS16(benchmark::State& state) {
  std::vector<float> in = NoiseFloat(2 * kFrames);
  std::vector<int16_t> left(kFrames), right(kFrames);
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
  std::vector<float> in = NoiseFloat(2 * kFrames);
  std::vector<int16_t> left(kFrames), right(kFrames);
  RunSwr(state, 2, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16P, {in.data()}, {left.data(), right.data()});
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

void MediaRelayBenchSetUp();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KerStartParams params;
  KerStartParamsInit(&params);
  KerInit(&params, nullptr);
  KerWaitStarted();
  MediaRelayBenchSetUp();
  benchmark::RunSpecifiedBenchmarks();
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  benchmark::Shutdown();
  return 0;
}
