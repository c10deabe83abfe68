// Frames per second through the device streams' converter (S16 stereo 48 kHz to float stereo
// 44.1 kHz, put in 10 ms pieces and read out as it is ready) beside a bare swr_convert loop with
// the same formats, pieces and output buffer, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/alsa/MediaAlsaConverter.h"

namespace {

constexpr int kInRate = 48000, kOutRate = 44100, kPiece = 480;  // frames of 10 ms

std::vector<int16_t> Sine() {
  std::vector<int16_t> s(2 * kPiece * 100);
  for (size_t i = 0; i < s.size() / 2; ++i)
    s[2 * i] = s[2 * i + 1] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 997 * double(i) / kInRate)));
  return s;
}

void BM_MediaAlsa_Convert(benchmark::State& state) {
  std::vector<int16_t> in = Sine();
  MediaAlsaConverter c;
  MEDIA_S_AUDIO_FORMAT from, to;
  MediaAudioFormatSet(&from, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_S16, kInRate);
  MediaAudioFormatSet(&to, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_FLOAT, kOutRate);
  if (c.Setup(from, to) != 0) state.SkipWithError("setup");
  std::vector<uint8_t> out(kPiece * 8 * 2);
  size_t at = 0;
  for (auto _ : state) {
    c.Put(reinterpret_cast<const uint8_t*>(in.data() + at), kPiece * 4);
    at = (at + 2 * kPiece) % in.size();
    for (int64_t n; (n = c.Available(uint32_t(out.size()))) > 0;) c.Read(out.data(), uint32_t(n));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPiece);
}
BENCHMARK(BM_MediaAlsa_Convert);

void BM_Swr_Convert(benchmark::State& state) {
  std::vector<int16_t> in = Sine();
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* s = nullptr;
  swr_alloc_set_opts2(&s, &stereo, AV_SAMPLE_FMT_FLT, kOutRate, &stereo, AV_SAMPLE_FMT_S16, kInRate, 0, nullptr);
  if (!s || swr_init(s) < 0) state.SkipWithError("setup");
  std::vector<uint8_t> out(kPiece * 8 * 2);
  size_t at = 0;
  for (auto _ : state) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data() + at);
    uint8_t* dst = out.data();
    at = (at + 2 * kPiece) % in.size();
    benchmark::DoNotOptimize(swr_convert(s, &dst, int(out.size() / 8), &src, kPiece));
    benchmark::DoNotOptimize(out.data());
  }
  swr_free(&s);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPiece);
}
BENCHMARK(BM_Swr_Convert);

}  // namespace

BENCHMARK_MAIN();
