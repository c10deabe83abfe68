// The analyser, the pair search, the tone tables and the debouncer together on audio made by sox:
// the in-band DTMF path with the access point's settings (N 256 at 8 kHz, a step every 2 ms).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zrlib/media/dsp/MediaDtmf.h"

namespace {

// Owns one temporary directory for its lifetime. Each Tones call overwrites the same file names
// there, and the returned samples are a copy that outlives the directory.
class SoxDir {
 public:
  SoxDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/dsp-sox-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~SoxDir() { std::system(("rm -rf " + path_).c_str()); }

  // Tones {Hz, linear gain} mixed for `seconds`, with 100 ms of silence either side; 8 kHz S16.
  std::vector<int16_t> Tones(const std::vector<std::pair<double, double>>& tones, double seconds) {
    const std::string raw = " -r 8000 -b 16 -e signed-integer -c 1 -t raw ";
    std::string mix = "sox -m";
    for (size_t i = 0; i < tones.size(); i++) {
      const std::string file = path_ + "/t" + std::to_string(i) + ".raw";
      Run("sox -n" + raw + file + " synth " + std::to_string(seconds) + " sine " +
          std::to_string(tones[i].first));
      // sox applies options to the input that follows them, so each gain and the raw format, which
      // has no header to read it from, are repeated before every file.
      mix += " -v " + std::to_string(tones[i].second) + raw + file;
    }
    const std::string out = path_ + "/mix.raw";
    if (tones.size() == 1) mix += " -v 1" + raw + "/dev/null";  // mixing needs two inputs
    // The trailing 800 samples leave room for the digit end: up to 16 hops to flush the tone from
    // the ring, then 17 hops of pause countdown, 528 samples in all.
    Run(mix + raw + out + " pad 0.1 0.1");
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

 private:
  static void Run(const std::string& command) {
    // ASSERT_EQ needs a function returning void, and a failure leaves only Run, not its caller.
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
  }
  std::string path_;
};

// Runs the in-band path over the audio; returns the reported digits, '-' for each digit end.
std::string Detect(const std::vector<int16_t>& audio) {
  MediaSpectrumConfig config{256, MEDIA_SPECTRUM_DOUBLE, MEDIA_SPECTRUM_WINDOW_HAMMING, MediaDbToQ32(-8.1),
                             MediaSpectrumPeakOffset};
  MediaSpectrumAnalyser* a = MediaSpectrumCreate(&config);
  MediaDtmfDetParams p;
  MediaDtmfDetSettings s{a, 8000, 0.03, -36.0, -12.0, 480.0, 3400.0, -6.0, 30, 20, 30};
  MediaDtmfDetSetup(&p, &s);
  const uint32_t hop = 8000 / 500;
  std::string reported;
  auto* ring = static_cast<double*>(a->Ring);
  // A remainder shorter than one hop is not analysed.
  for (size_t pos = 0; pos + hop <= audio.size(); pos += hop) {
    for (uint32_t i = 0; i < hop; i++) {
      // The new sample replaces the oldest one, and advancing RingPos keeps it on the oldest
      // element, as the analyser expects.
      ring[a->RingPos] = audio[pos + i] / 32768.0;
      a->RingPos = (a->RingPos + 1) % a->Size;
    }
    MediaSpectrumAnalyse(a);
    MediaDtmfPeak pair[2];
    uint32_t digit = 0;
    if (MediaSpectrumFindPair(a, &p, pair)) {
      const uint32_t strong = std::max(pair[0].Level, pair[1].Level);
      const uint32_t weak = std::min(pair[0].Level, pair[1].Level);
      // The levels are Q32 powers, so the product needs 64 bits. At -6 dB the factor is about
      // 0.251: tones 7 dB apart have a power ratio of about 0.2 and give no digit.
      const bool sidelobeOk = weak >= ((uint64_t{strong} * p.SidelobeLevel) >> 32);
      // The string runs column by column: 770 Hz is band 1 and 1336 Hz band 5, so index 1 + 4 * 1
      // = 5 gives '5'.
      if (sidelobeOk && pair[0].Band < 4 && pair[1].Band >= 4)
        digit = static_cast<uint8_t>("147*2580369#ABCD"[pair[0].Band + 4 * (pair[1].Band - 4)]);
    }
    // Called on every hop, even with digit 0, because its countdowns advance by the samples passed
    // here.
    const uint32_t result = MediaDtmfDigitStep(&p, hop, digit);
    if (result == 255)
      reported += '-';
    else if (result != 0)
      reported += static_cast<char>(result);
  }
  MediaSpectrumDestroy(a);
  return reported;
}

const double kRow[4] = {697, 770, 852, 941};
const double kColumn[4] = {1209, 1336, 1477, 1633};
// Row by row, unlike the string in Detect.
const char kKeypad[] = "123A456B789C*0#D";

}  // namespace

TEST(MediaDtmfInBand, EveryDigitOf40MsReportedOnce) {
  SoxDir sox;
  for (int row = 0; row < 4; row++) {
    for (int column = 0; column < 4; column++) {
      const char digit = kKeypad[row * 4 + column];
      const auto audio = sox.Tones({{kRow[row], 0.3}, {kColumn[column], 0.3}}, 0.04);
      EXPECT_EQ(Detect(audio), std::string(1, digit) + "-") << digit;
    }
  }
}

TEST(MediaDtmfInBand, TwistThirdToneLevelAndDuration) {
  SoxDir sox;
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> tones;
    double seconds;
    const char* expected;
  } cases[] = {
      {"row 6 dB below column", {{770, 0.15}, {1336, 0.3}}, 0.06, "5-"},
      {"tones 7 dB apart", {{770, 0.3}, {1336, 0.3 * 0.4467}}, 0.06, ""},
      {"third tone 10 dB below", {{770, 0.3}, {1336, 0.3}, {1100, 0.3 * 0.3162}}, 0.06, ""},
      {"one tone", {{770, 0.5}}, 0.06, ""},
      {"far below the level threshold", {{770, 0.003}, {1336, 0.003}}, 0.06, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(sox.Tones(c.tones, c.seconds)), c.expected) << c.name;
}
