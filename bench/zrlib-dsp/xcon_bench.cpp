// Conference members per core in the cross-connect core: M members of one conference each deliver
// 20 ms of 8 kHz audio per round and hear the others' mix back; members_per_core is the number of
// members one core keeps up with in real time (member-seconds of audio per CPU second).
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "zrlib/media/pbx/MediaXcon.h"

namespace {

void NoOutput(void*, MediaXconChannel*, const int16_t*, uint32_t) {}

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void BM_Xcon_Conference(benchmark::State& state) {
  const int members = int(state.range(0));
  constexpr int kRounds = 50;  // 1 s of audio per iteration
  MediaPbxXcon x;
  const MediaXconHost host{nullptr, NoOutput, nullptr, nullptr};
  const MEDIA_S_AUDIO_FORMAT format{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  MediaXconOpen(&x, &host, &format);
  MediaXconChannel* conf = MediaXconConf(&x, 1);
  std::vector<MediaXconChannel*> branches;
  for (int i = 0; i < members; i++) {
    MediaXconChannel* b = MediaXconBranchCreate(&x, i + 1);
    MediaXconSourceActivate(b, 0, true);
    MediaXconDestActivate(b, 0);
    MediaXconConnect(&x, b, conf, CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM);
    MediaXconConnect(&x, conf, b, CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM);
    branches.push_back(b);
  }
  std::vector<int16_t> packet(160, 1000);
  double cpu = 0;
  for (auto _ : state) {
    const double before = ThreadCpuSeconds();
    for (int round = 0; round < kRounds; round++) {
      for (MediaXconChannel* b : branches) MediaXconDeliver(b, packet.data(), 160);
      MediaXconRun(&x);
    }
    cpu += ThreadCpuSeconds() - before;
  }
  state.counters["members_per_core"] = double(members) * double(state.iterations()) / cpu;
}

}  // namespace

BENCHMARK(BM_Xcon_Conference)->Arg(3)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
