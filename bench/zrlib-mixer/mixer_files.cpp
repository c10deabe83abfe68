// Mixes N WAV files (48 kHz stereo S16, 44-byte header) into one output with the mixer's
// arithmetic in 10 ms blocks, as the mixer element does for N inputs and one output (gain ramps,
// no-clip reduction, output writer), and writes the result to a file or /dev/null; prints the
// seconds taken and the input samples mixed per second. The anchors (ffmpeg amix, sox -m) get
// the same files in the same run (see run.sh).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/media/mixer/MediaMixerCore.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) == "--help") {
    fprintf(argc < 3 ? stderr : stdout, "Usage: zrlib_mixer_files OUTPUT INPUT.wav...\n"
            "Mixes 48 kHz stereo S16 WAV files into OUTPUT (raw S16) in 10 ms blocks; prints the time.\n");
    return argc < 3 ? 1 : 0;
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<int16_t>> inputs;
  size_t frames = SIZE_MAX;
  for (int i = 2; i < argc; ++i) {
    FILE* in = fopen(argv[i], "rb");
    if (!in || fseek(in, 0, SEEK_END) != 0) {
      fprintf(stderr, "zrlib_mixer_files: cannot read %s\n", argv[i]);
      return 1;
    }
    long size = ftell(in);
    if (size <= 44) {
      fprintf(stderr, "zrlib_mixer_files: %s: not a WAV file\n", argv[i]);
      return 1;
    }
    std::vector<int16_t> s(size_t(size - 44) / 2);
    fseek(in, 44, SEEK_SET);
    size_t got = fread(s.data(), 2, s.size(), in);
    fclose(in);
    s.resize(got);
    frames = std::min(frames, s.size() / 2);
    inputs.push_back(std::move(s));
  }
  FILE* out = fopen(argv[1], "wb");
  if (!out) return 1;
  constexpr uint32_t kBlock = 480;  // 10 ms at 48 kHz
  std::vector<MediaMixerGain> gains(inputs.size());
  CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL unity{{0, 0, 0, 0}, 0, 1};
  for (MediaMixerGain& g : gains) {
    MediaMixerGainInit(&g);
    MediaMixerApplyCtrl(&g, 48000, &unity);
  }
  MediaMixerGain output;
  MediaMixerGainInit(&output);
  MediaMixerApplyCtrl(&output, 48000, &unity);
  std::vector<int32_t> acc(2 * kBlock);
  std::vector<int16_t> block(2 * kBlock);
  for (size_t at = 0; at < frames; at += kBlock) {
    uint32_t k = uint32_t(std::min<size_t>(kBlock, frames - at));
    std::fill(acc.begin(), acc.begin() + 2 * k, 0);
    for (size_t i = 0; i < inputs.size(); ++i) MediaMixerMixInto(&gains[i], acc.data(), inputs[i].data() + 2 * at, k);
    int32_t peak[2];
    MediaMixerPeaks(acc.data(), k, peak);
    MediaMixerLimit(&output, peak);
    MediaMixerWriteOutput(&output, block.data(), acc.data(), k);
    fwrite(block.data(), 4, k, out);
  }
  fclose(out);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.4f s, %.1f Msamples/s (inputs x frames x 2)\n", s, double(inputs.size()) * double(frames) * 2 / s / 1e6);
  return 0;
}
