// The tone player, generator and test signals from the outside: zr-media-graph runs them on the
// real kernel into WAV files, and ffmpeg (astats) and the samples themselves judge frequency,
// level, DC, phase and cadence.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

// [start, end) in ms of the runs of 10 ms blocks holding sound, of one channel.
std::vector<std::pair<int, int>> Bursts(const std::vector<int16_t>& s, int rate, int channels = 1) {
  int block = rate / 100;
  std::vector<std::pair<int, int>> runs;
  size_t frames = s.size() / size_t(channels);
  bool on = false;
  for (size_t b = 0; b * size_t(block) < frames; ++b) {
    int peak = 0;
    for (size_t i = b * size_t(block); i < std::min(frames, (b + 1) * size_t(block)); ++i)
      peak = std::max(peak, std::abs(int(s[i * size_t(channels)])));
    bool sound = peak > 1000;
    if (sound && !on) runs.push_back({int(b) * 10, 0});
    if (!sound && on) runs.back().second = int(b) * 10;
    on = sound;
  }
  if (on) runs.back().second = int(frames * 1000 / size_t(rate));
  return runs;
}

struct Stats {
  double zeroCrossings = -1, peakDb = 1, rmsDb = 1, dc = 1;
};

// ffmpeg's astats of one channel (0-based) of a file, optionally of a part of it (seconds).
Stats Measure(const fs::path& file, int channel, double from = 0, double length = 0) {
  std::string trim = length > 0 ? "atrim=start=" + std::to_string(from) + ":duration=" + std::to_string(length) + "," : "";
  Result r = Shell("ffmpeg -hide_banner -nostats -i " + file.string() + " -af \"" + trim + "pan=mono|c0=c" +
                   std::to_string(channel) +
                   ",astats=measure_overall=none:measure_perchannel=Zero_crossings+RMS_level+Peak_level+DC_offset\""
                   " -f null - 2>&1");
  Stats s;
  std::smatch m;
  auto grab = [&](const char* label, double* out) {
    if (std::regex_search(r.out, m, std::regex(std::string(label) + ": (-?[0-9.]+|-inf)")))
      *out = m[1] == "-inf" ? -1e9 : std::stod(m[1]);
  };
  grab("Zero crossings", &s.zeroCrossings);
  grab("Peak level dB", &s.peakDb);
  grab("RMS level dB", &s.rmsDb);
  grab("DC offset", &s.dc);
  return s;
}

class Sources : public GraphToolTest {
 protected:
  Sources() : GraphToolTest("ffmpeg", "ffmpeg not installed") {}
  // One source into a writer; the writer's keys end the run (seconds=) or the source ends it.
  Result Record(const std::string& source, const std::string& writerKeys, const fs::path& out) {
    return RunGraph("element src " + source + "\nelement dst TEST_ENDPOINT write=" + out.string() + " " +
                    writerKeys + "\nlink src dst\n");
  }
};

TEST_F(Sources, TonePatternsKeepTheirCadenceAndEndWithRxEmpty) {
  struct Case {
    const char* name;
    const char* pattern;
    std::vector<std::pair<int, int>> bursts;  // ms
    int totalMs;
  } cases[] = {
      {"busy-like cadence three times", "1:1000,2:4000,3:3", {{0, 1000}, {5000, 6000}, {10000, 11000}}, 15000},
      {"three short beeps and a long one", "1:200,2:200,3:3,1:600", {{0, 200}, {400, 600}, {800, 1000}, {1200, 1800}},
       1800},
      {"a silent section is not repeated", "0:0,3:0,1:100,0:100", {{0, 100}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = Path("tone.wav");
    Result r = Record(std::string("MEDIA_PBX_PG_TONE_PLAYER rate=8000 pattern=") + c.pattern, "", out);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("indication src RX_EMPTY")) << r.out;
    std::vector<int16_t> s = Samples(out);
    EXPECT_EQ(size_t(c.totalMs) * 8, s.size());
    auto bursts = Bursts(s, 8000);
    ASSERT_EQ(c.bursts.size(), bursts.size());
    for (size_t i = 0; i < bursts.size(); ++i) {
      EXPECT_NEAR(c.bursts[i].first, bursts[i].first, 10) << "burst " << i;
      EXPECT_NEAR(c.bursts[i].second, bursts[i].second, 10) << "burst " << i;
    }
  }
  // The tone itself: 425 Hz within 1 Hz (850 zero crossings in the first second), full scale.
  Record("MEDIA_PBX_PG_TONE_PLAYER rate=8000 pattern=1:1000", "", Path("one.wav"));
  Stats st = Measure(Path("one.wav"), 0);
  EXPECT_NEAR(850, st.zeroCrossings, 2);
  EXPECT_NEAR(0, st.peakDb, 0.01);
}

// The endless form of that cadence (repeat mark 0) over three cycles: every burst starts on its
// 5 s grid within one 10 ms period and holds the tone's pitch, 425 Hz within 1 Hz.
TEST_F(Sources, AnEndlessCadenceKeepsItsGridAndPitchOverThreeCycles) {
  fs::path out = Path("endless.wav");
  Result r = Record("MEDIA_PBX_PG_TONE_PLAYER rate=8000 pattern=1:1000,2:4000,3:0", "seconds=15", out);
  ASSERT_EQ(0, r.status) << r.out;
  auto bursts = Bursts(Samples(out), 8000);
  ASSERT_EQ(3u, bursts.size());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(5000 * i, bursts[size_t(i)].first, 10);
    EXPECT_NEAR(5000 * i + 1000, bursts[size_t(i)].second, 10);
    EXPECT_NEAR(850, Measure(out, 0, 5.0 * i, 1.0).zeroCrossings, 2);
  }
}

TEST_F(Sources, ClockedTonePlayerStereoKeepsRealTimePace) {
  fs::path out = Path("clocked.wav");
  auto start = std::chrono::steady_clock::now();
  Result r = Record("MEDIA_PBX_PG_TONE_PLAYER rate=16000 channels=2 clock=sync period=10 pattern=1:300,2:200", "", out);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(0, r.status) << r.out;
  // 500 ms of audio paced by a 10 ms timer cannot be done much sooner than that.
  EXPECT_GE(seconds, 0.4);
  std::vector<int16_t> s = Samples(out);
  ASSERT_EQ(size_t(16000 / 2 * 2), s.size());
  for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << "frame " << i / 2;
  EXPECT_NEAR(0, Measure(out, 1).peakDb, 0.01);
}

TEST_F(Sources, RefusedConfigurationsNameTheirReason) {
  struct Case {
    const char* element;
    const char* expected;
  } cases[] = {
      {"MEDIA_PBX_PG_TONE_PLAYER pattern=1:100 rate=12000", "ERROR 29 type 65 reason 5"},
      {"MEDIA_PBX_PG_TONE_PLAYER pattern=1:100 sample=S24", "ERROR 29 type 65 reason 6"},
      {"MEDIA_PBX_PG_TONE_PLAYER pattern=1:100 channels=6", "ERROR 29 type 65 reason 4"},
      {"MEDIA_AUDIO_GENERATOR sample=FLOAT", "ERROR 29 type 37 reason 6"},
      {"MEDIA_AUDIO_GENERATOR sample=S8", "ERROR 29 type 37 reason 6"},
      {"MEDIA_AUDIO_GENERATOR sample=S24", "ERROR 29 type 37 reason 6"},
      {"MEDIA_AUDIO_GENERATOR channels=6", "ERROR 29 type 37 reason 4"},
      {"MEDIA_AUDIO_CAPTURE @\"Test 1kHz\" sample=DOUBLE", "ERROR 29 type 38 reason 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    Result r = RunGraph(std::string("element x ") + c.element + "\n");
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.expected)) << r.out;
  }
}

TEST_F(Sources, TestSignalsGiveTheirFrequencyAndPulses) {
  fs::path khz = Path("1k.wav"), pulses = Path("pulses.wav");
  ASSERT_EQ(0, Record("MEDIA_AUDIO_CAPTURE @\"Test 1kHz\" rate=48000 channels=2",
                      "seconds=1 rate=48000 channels=2", khz).status);
  for (int ch : {0, 1}) {
    Stats s = Measure(khz, ch);
    EXPECT_NEAR(2000, s.zeroCrossings, 2);
    EXPECT_NEAR(0, s.peakDb, 0.01);
  }
  ASSERT_EQ(0, Record("MEDIA_AUDIO_CAPTURE @\"Test 20Hz pulses\" rate=8000", "seconds=3 rate=8000", pulses).status);
  auto bursts = Bursts(Samples(pulses), 8000);
  ASSERT_EQ(3u, bursts.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(i * 1000, bursts[i].first, 10);
    EXPECT_NEAR(i * 1000 + 50, bursts[i].second, 10);
  }
}

TEST_F(Sources, GeneratorChannelsTakeTheirOwnFrequencyLevelPhaseAndDc) {
  fs::path out = Path("gen.wav");
  // Left: 440 Hz at -6 dBFS; right: 440 Hz, 90 degrees ahead, -12 dBFS, DC +1/8 of full scale.
  Result r = Record("MEDIA_AUDIO_GENERATOR rate=16000 channels=2 samples=16000 ch0=440:1073741823:0:0 "
                    "ch1=440:536870911:268435456:90",
                    "", out);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("indication src RX_EMPTY")) << r.out;
  std::vector<int16_t> s = Samples(out);
  ASSERT_EQ(32000u, s.size());
  Stats left = Measure(out, 0), right = Measure(out, 1);
  EXPECT_NEAR(880, left.zeroCrossings, 2);
  EXPECT_NEAR(-6.02, left.peakDb, 0.1);
  EXPECT_NEAR(0, left.dc, 0.001);
  EXPECT_NEAR(0.125, right.dc, 0.002);
  // Right leads by a quarter period: a cosine where the left is a sine (the first sample is one
  // increment on from the initial phase).
  double step = 2 * M_PI * 440 / 16000;
  EXPECT_NEAR(16383 * std::sin(step), s[0], 200);
  EXPECT_NEAR(8191 * std::cos(step) + 4096, s[1], 200);
  // Samples 0 ends the stream at once.
  fs::path none = Path("none.wav");
  r = Record("MEDIA_AUDIO_GENERATOR rate=8000 samples=0", "", none);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(44u, fs::file_size(none));
}

}  // namespace
