// The AV matrix from the outside: zr-media-graph runs endpoints (WAV readers and writers) through a
// matrix on the real kernel, wired by control statements; the files that come out are judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zrlib/media/tests/graph_tool_fixture.h"

namespace {

using namespace zrlib::media::graphtest;

class MatrixGraph : public GraphToolTest {
 protected:
  MatrixGraph() : GraphToolTest("sox", "sox not installed") {}

  // A sine of hz at rate and channels for seconds, at -12 dBFS.
  fs::path Sine(const std::string& name, int rate, int channels, int hz, double seconds) {
    fs::path p = Path(name);
    Shell("sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + p.string() +
          " synth " + std::to_string(seconds) + " sine " + std::to_string(hz) + " gain -12");
    return p;
  }
  // A file of one constant sample value.
  fs::path Constant(const std::string& name, int rate, int value, double seconds) {
    fs::path p = Path(name);
    Shell("sox -q -D -n -r " + std::to_string(rate) + " -c 1 -b 16 " + p.string() + " synth " +
          std::to_string(seconds) + " sine 0 dcshift " + std::to_string(value / 32768.0));
    return p;
  }
  // RMS (dBFS) of the tone at hz in the first channel of a WAV file, from `from` seconds on (the
  // correlation with a sine and a cosine over whole seconds).
  static double ToneRms(const std::vector<int16_t>& samples, int rate, int channels, int hz, double from) {
    const size_t first = size_t(from * rate), count = size_t(rate);
    double re = 0, im = 0;
    for (size_t i = 0; i < count && (first + i) * channels < samples.size(); ++i) {
      double x = samples[(first + i) * channels] / 32768.0, w = 2 * M_PI * hz * double(i) / rate;
      re += x * std::cos(w);
      im += x * std::sin(w);
    }
    double amplitude = 2 * std::hypot(re, im) / double(count);
    return amplitude > 0 ? 20 * std::log10(amplitude / std::sqrt(2.0)) : -999;
  }
};

TEST_F(MatrixGraph, AnAttachedSourceReachesItsSinkUnchanged) {
  fs::path in = Constant("in.wav", 48000, 1000, 3);
  Result r = RunGraph("element mat MEDIA_AV_MATRIX\n"
                      "element src TEST_ENDPOINT read=" + in.string() + "\n"
                      "element dst TEST_ENDPOINT write=" + Path("out.wav").string() +
                      " rate=48000 seconds=1 packet=1920 window=19200\n"
                      "link src mat.audio\nlink mat.audio dst\n"
                      "control mat FORMAT src rate=48000\ncontrol mat FORMAT dst rate=48000\n"
                      "control mat ATTACH src dst\n");
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int16_t> out = Samples(Path("out.wav"));
  ASSERT_EQ(48000u, out.size());
  // Silence until the source's ring reached its start threshold, then the source itself.
  auto first = std::find_if(out.begin(), out.end(), [](int16_t s) { return s != 0; });
  ASSERT_NE(out.end(), first);
  EXPECT_TRUE(std::all_of(first, out.end(), [](int16_t s) { return s == 1000; }));
}

// Participants at 8, 16 and 48 kHz and a stereo one at 44.1 kHz, each a microphone (reader) and a
// loudspeaker (writer) on the conference bus: each hears the others, whole, and not itself. The
// 500 Hz tone also shows lost or repeated milliseconds (a half period, which cancels the tone in
// the correlation).
TEST_F(MatrixGraph, AConferenceAcrossRatesGivesEachParticipantTheOthersOnly) {
  struct Participant {
    const char* name;
    int rate, channels, hz;
  } people[] = {{"p8", 8000, 1, 500}, {"p16", 16000, 1, 1000}, {"p48", 48000, 1, 3000}, {"p44", 44100, 2, 2000}};
  std::string g = "element mat MEDIA_AV_MATRIX\n";
  for (const Participant& p : people) {
    std::string n = p.name, rate = std::to_string(p.rate), ch = std::to_string(p.channels);
    uint32_t packet = uint32_t(p.rate / 50 * 2 * p.channels);  // 20 ms
    g += "element mic_" + n + " TEST_ENDPOINT read=" + Sine(n + ".wav", p.rate, p.channels, p.hz, 4).string() + "\n";
    g += "element spk_" + n + " TEST_ENDPOINT write=" + Path("out_" + n + ".wav").string() + " rate=" + rate +
         " channels=" + ch + " seconds=2.5 packet=" + std::to_string(packet) + " window=" + std::to_string(10 * packet) + "\n";
    g += "link mic_" + n + " mat.audio\nlink mat.audio spk_" + n + "\n";
    g += "control mat FORMAT mic_" + n + " rate=" + rate + " channels=" + ch + "\n";
    g += "control mat FORMAT spk_" + n + " rate=" + rate + " channels=" + ch + "\n";
  }
  for (const Participant& p : people) g += "control mat ATTACH_CNF mic_" + std::string(p.name) + " spk_" + p.name + "\n";
  Result r = RunGraph(g);
  ASSERT_EQ(0, r.status) << r.out;
  for (const Participant& listener : people) {
    fs::path out = Path("out_" + std::string(listener.name) + ".wav");
    std::vector<int16_t> s = Samples(out);
    ASSERT_EQ(size_t(listener.rate) * 5 / 2 * size_t(listener.channels), s.size()) << listener.name;
    if (listener.channels == 2) {  // the bus is mono: both channels carry it
      for (size_t i = 0; i + 1 < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << listener.name << " at " << i;
    }
    for (const Participant& talker : people) {
      SCOPED_TRACE(std::string(listener.name) + " hearing " + talker.name);
      double rms = ToneRms(s, listener.rate, listener.channels, talker.hz, 1.4);
      if (&talker == &listener)
        EXPECT_LT(rms, -50);  // a sine of -12 dBFS has an RMS of -15 dBFS
      else
        EXPECT_NEAR(-15, rms, 1.5);
    }
  }
}

}  // namespace
