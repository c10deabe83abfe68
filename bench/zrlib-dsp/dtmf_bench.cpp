// DTMF detection per core: our detector (the access point's in-band path: analyser of N 256, a step
// every 2 ms, at 8 kHz) beside multimon-ng's DTMF decoder on the same audio, in the same run.
//
// The audio is 80 digits of 65 ms tone and 65 ms pause made by our generator (10.4 s). Ours runs on
// this thread; multimon-ng runs as a child process on the same audio resampled by sox to the
// 22050 Hz it reads, and its CPU time (user + system, from wait4) is what is counted. Each side's
// channels_per_core is seconds of audio decoded per second of CPU: the channels one core keeps up
// with.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/media/pbx/MediaDtmfObj.h"

namespace {

const std::string kDigits = "1234567890*#ABCD";
constexpr int kRepeats = 5;

struct Audio {
  std::vector<int16_t> samples;
  std::string file22k;  // the same audio for multimon-ng
  double seconds = 0;
};

void NoReport(void*, uint64_t, const CDRI3_S_MEDIA_PBX_AP_MFT_CMD*, const char*, uint32_t) {}
void CountReport(void* context, uint64_t, const CDRI3_S_MEDIA_PBX_AP_MFT_CMD* cmd, const char*, uint32_t) {
  if (cmd->Cmd == CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA) ++*static_cast<int*>(context);
}

const Audio& TheAudio() {
  static Audio audio = [] {
    Audio a;
    MediaPbxAp ap;
    const MediaApHost host{nullptr, NoReport, nullptr};
    MediaApInit(&ap, &host);
    const CDRI3_S_MEDIA_PBX_AP_CONFIG config{{0, 0, 8000}, MEDIA_B_PBX_DTMF_MODE_GEN_INBAND};
    MediaApOpen(&ap, &config);
    std::string digits;
    for (int i = 0; i < kRepeats; i++) digits += kDigits;
    const MediaApMftRequest start{{0, 1, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START}, nullptr, 0, nullptr};
    const MediaApMftRequest data{{0, 1, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA}, digits.data(), uint32_t(digits.size()),
                                 nullptr};
    MediaApMftCommand(&ap, 1, &start);
    MediaApMftCommand(&ap, 1, &data);
    while (ap.RunningGenerator) {
      std::vector<int16_t> packet(160, 0);
      MediaApMixGenerators(&ap, packet.data(), 320);
      a.samples.insert(a.samples.end(), packet.begin(), packet.end());
    }
    MediaApDestroy(&ap);
    a.seconds = a.samples.size() / 8000.0;
    char dir[] = "/tmp/dtmf-bench-XXXXXX";
    const std::string base = std::string(mkdtemp(dir)) + "/audio";
    std::ofstream(base + ".raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(a.samples.data()), a.samples.size() * 2);
    a.file22k = base + ".22k.raw";
    const std::string raw = " -t raw -b 16 -e signed-integer -c 1 ";
    std::system(("sox" + raw + "-r 8000 " + base + ".raw" + raw + "-r 22050 " + a.file22k).c_str());
    return a;
  }();
  return audio;
}

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void BM_Pbx_DtmfDetect(benchmark::State& state) {
  const Audio& audio = TheAudio();
  int reported = 0;
  double cpu = 0;
  for (auto _ : state) {
    MediaPbxAp ap;
    const MediaApHost host{&reported, CountReport, nullptr};
    MediaApInit(&ap, &host);
    const CDRI3_S_MEDIA_PBX_AP_CONFIG config{{0, 0, 8000}, MEDIA_B_PBX_DTMF_MODE_DET_INBAND};
    MediaApOpen(&ap, &config);
    const MediaApMftRequest start{{0, 0, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START}, nullptr, 0, nullptr};
    MediaApMftCommand(&ap, 1, &start);
    const double before = ThreadCpuSeconds();
    for (size_t pos = 0; pos + 160 <= audio.samples.size(); pos += 160)
      MediaApFeedAnalyser(&ap, audio.samples.data() + pos, 160);
    cpu += ThreadCpuSeconds() - before;
    MediaApDestroy(&ap);
  }
  if (reported != int(state.iterations()) * kRepeats * int(kDigits.size()))
    state.SkipWithError("the detector missed digits");
  state.counters["channels_per_core"] = audio.seconds * double(state.iterations()) / cpu;
}

void BM_Multimon_DtmfDetect(benchmark::State& state) {
  const Audio& audio = TheAudio();
  double cpu = 0;
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      execlp("multimon-ng", "multimon-ng", "-q", "-a", "DTMF", "-t", "raw", audio.file22k.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("multimon-ng did not run");
      return;
    }
    const double seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                           usage.ru_stime.tv_usec / 1e6;
    cpu += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["channels_per_core"] = audio.seconds * double(state.iterations()) / cpu;
}

}  // namespace

// Alternating, so that both sides see the same load.
BENCHMARK(BM_Pbx_DtmfDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multimon_DtmfDetect)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbx_DtmfDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multimon_DtmfDetect)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
