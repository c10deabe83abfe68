// Mixes N WAV files (48 kHz stereo S16, 44-byte header) into one output with the mixer's
// arithmetic in 10 ms blocks, as the mixer element does for N inputs and one output (gain ramps,
// no-clip reduction, output writer), and writes the result to a file or /dev/null; prints the
// seconds taken and the input samples mixed per second. The anchors (ffmpeg amix, sox -m) get
// the same files in the same run (see run.sh).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // The files are mapped from the page cache, not copied into buffers of our own.
  struct Mapped {
    void* base;
    size_t size;
  };
  std::vector<Mapped> maps;
  std::vector<const int16_t*> inputs;
  size_t frames = SIZE_MAX;
  for (int i = 2; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
      fprintf(stderr, "zrlib_mixer_files: cannot read %s\n", argv[i]);
      return 1;
    }
    if (st.st_size <= 44) {
      fprintf(stderr, "zrlib_mixer_files: %s: not a WAV file\n", argv[i]);
      return 1;
    }
    void* base = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (base == MAP_FAILED) {
      fprintf(stderr, "zrlib_mixer_files: cannot map %s\n", argv[i]);
      return 1;
    }
    maps.push_back({base, size_t(st.st_size)});
    inputs.push_back(reinterpret_cast<const int16_t*>(static_cast<const uint8_t*>(base) + 44));
    frames = std::min(frames, (size_t(st.st_size) - 44) / 4);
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
    for (size_t i = 0; i < inputs.size(); ++i) MediaMixerMixInto(&gains[i], acc.data(), inputs[i] + 2 * at, k);
    int32_t peak[2];
    MediaMixerPeaks(acc.data(), k, peak);
    MediaMixerLimit(&output, peak);
    MediaMixerWriteOutput(&output, block.data(), acc.data(), k);
    fwrite(block.data(), 4, k, out);
  }
  fclose(out);
  for (const Mapped& m : maps) munmap(m.base, m.size);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.4f s, %.1f Msamples/s (inputs x frames x 2)\n", s, double(inputs.size()) * double(frames) * 2 / s / 1e6);
  return 0;
}
