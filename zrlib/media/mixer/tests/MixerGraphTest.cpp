// The mixer element from the outside: sox makes the inputs, zr-media-graph mixes them on the real
// kernel into a WAV file, and ffmpeg (bandpass and astats) judges levels and peaks.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

// New inputs fade in from silence over 5 x 32767 frames (3.4 s at 48 kHz).
constexpr double kFadeIn = 5.0 * 32767 / 48000;

// The level of the left channel in windows of 100 ms (peak and RMS, dBFS), optionally through a
// bandpass: ffmpeg's astats per window.
constexpr int kWindowFrames = 4800;
struct Window {
  double peak = -999, rms = -999;
};
std::vector<Window> WindowLevels(const fs::path& file, int bandpassHz) {
  std::string band = bandpassHz ? ",bandpass=f=" + std::to_string(bandpassHz) + ":width_type=q:w=20" : "";
  Result r =
      Shell("ffmpeg -hide_banner -nostats -i " + file.string() + " -af \"pan=mono|c0=c0" + band +
            ",asetnsamples=n=" + std::to_string(kWindowFrames) +
            ":p=0,astats=metadata=1:reset=1:measure_overall=none:measure_perchannel=RMS_level+Peak_level,"
            "ametadata=mode=print:file=-\" -f null - 2>/dev/null");
  std::vector<Window> windows;
  std::smatch m;
  std::regex line("^(frame:|lavfi\\.astats\\.1\\.(Peak|RMS)_level=(-?[0-9.]+|-inf))");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (!std::regex_search(l, m, line)) continue;
    if (m[1] == "frame:") {
      windows.emplace_back();
    } else if (!windows.empty()) {
      double db = m[3] == "-inf" ? -999 : std::stod(m[3]);
      (m[2] == "Peak" ? windows.back().peak : windows.back().rms) = db;
    }
  }
  return windows;
}

// A tone's level in the output once its input has faded in. A busy machine may bring an input into
// the mix seconds of audio after the others, or hold one back until it expires (a gap in its tone,
// which its fade-in waits out, for the gain moves only with the frames mixed). So the tone is
// followed from its first appearance (its first window with a peak within 20 dB of the peak it is to
// reach; the input joined by the end of that window): a window below that is a gap, and it and its
// neighbours (each holding part of it) count neither for the fade-in nor for the level. The level is
// read over the rest after a whole fade-in of windows with the tone; `problem` says why there is
// none: the tone never appears, or less than a second of it has settled before the end.
struct Settled {
  double peak = -999, rms = -999;  // dBFS
  std::string where;               // where the tone appeared and settled, for failure messages
  std::string problem;
};
Settled SettledLevels(const fs::path& file, double expectedPeakDb, int bandpassHz = 0) {
  constexpr double kWindowSeconds = double(kWindowFrames) / 48000;
  constexpr double kGapBelow = 20;  // dB
  constexpr size_t kNeeded = 10;    // windows: a second of settled tone
  const size_t fadeWindows = size_t(std::ceil(kFadeIn / kWindowSeconds));
  std::vector<Window> w = WindowLevels(file, bandpassHz);
  std::string tone = bandpassHz ? "the " + std::to_string(bandpassHz) + " Hz tone" : "the output";
  auto tenths = [](double x) {
    char t[32];
    snprintf(t, sizeof t, "%.1f", x);
    return std::string(t);
  };
  auto at = [&](size_t i) { return tenths(double(i) * kWindowSeconds) + " s"; };
  Settled s;
  auto there = [&](size_t i) { return i >= w.size() || w[i].peak >= expectedPeakDb - kGapBelow; };
  auto whole = [&](size_t i) { return i > 0 && there(i - 1) && there(i) && there(i + 1); };
  size_t first = 0;
  while (first < w.size() && !there(first)) ++first;
  if (first == w.size()) {
    double loudest = -999;
    for (const Window& x : w) loudest = std::max(loudest, x.peak);
    s.problem = tone + " never comes within 20 dB of " + tenths(expectedPeakDb) + " dBFS in the " +
                at(w.size()) + " output (its loudest peak is " + tenths(loudest) + " dBFS)";
    return s;
  }
  size_t from = first + 1, faded = 0, gaps = 0;
  for (; from < w.size() && faded < fadeWindows; ++from) {
    if (whole(from))
      ++faded;
    else
      ++gaps;
  }
  ++from;  // a window to spare for a gap shorter than a window
  double sum = 0;
  size_t used = 0;
  for (size_t i = from; i < w.size(); ++i) {
    if (!whole(i)) {
      ++gaps;
      continue;
    }
    sum += std::pow(10, w[i].rms / 10);
    s.peak = std::max(s.peak, w[i].peak);
    ++used;
  }
  s.where = tone + " appears at " + at(first) + " and has settled from " + at(from) + " of the " +
            at(w.size()) + " output (" + std::to_string(gaps) + " windows of gaps left out)";
  if (used < kNeeded) {
    s.problem = s.where + ": less than a second of settled tone to read its level from";
    return s;
  }
  s.rms = 10 * std::log10(sum / double(used));
  return s;
}

// Output-paced, with inputs allowed half a second late before they stop holding the mix back (the
// test machine may be busy; an input that expires comes back out of step with the others).
constexpr const char* kPaced = "clock=off period=500";

// The mixer's report of a step over a second after the one before (RUN_ERROR, the mixer,
// TIME_SHIFT_ERROR).
constexpr char kLateStep[] = "ERROR 33 type 44 reason 21";

class MixerGraph : public GraphToolTest {
 protected:
  MixerGraph() : GraphToolTest("sox ffmpeg", "sox or ffmpeg not installed") {}
  fs::path Sine(const std::string& name, int hz, double db, double seconds) {
    fs::path p = dir_ / name;
    Shell("sox -q -n -r 48000 -c 2 -b 16 " + p.string() + " synth " + std::to_string(seconds) + " sine " +
          std::to_string(hz) + " gain " + std::to_string(db));
    return p;
  }
  // The inputs into one mixer with the given keys, its output into out.wav for `seconds`.
  Result Mix(const std::vector<fs::path>& inputs, const std::string& mixerKeys, double seconds) {
    std::string g = "element mix MEDIA_AUDIO_MIXER " + mixerKeys + "\nelement out TEST_ENDPOINT write=" + Out().string() +
                    " seconds=" + std::to_string(seconds) + "\nlink mix out\n";
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string name = "in" + std::to_string(i);
      g += "element " + name + " TEST_ENDPOINT read=" + inputs[i].string() + "\nlink " + name + " mix\n";
    }
    return RunOnTime(g);
  }
  // Runs the graph again while the mixer reports a step over a second after the one before. The
  // mixer steps on the kernel's pooled scheduler threads, in the time-sharing class: on a loaded
  // machine such a thread can wait in the run queue for seconds, and then the report is the mixer's
  // right answer; the tool ends the run at it, so the run says nothing about the audio. Load comes
  // in bursts that outlast a few runs, hence the number of runs. A mixer that takes on-time steps
  // for late ones reports in every run and still fails; the clock's arithmetic has tests of its own.
  Result RunOnTime(const std::string& graph) {
    int late = 0;
    bool given;
    auto onTime = [&](const Result& run) {
      bool stepsOnTime = run.out.find(kLateStep) == std::string::npos;
      late += !stepsOnTime;
      return stepsOnTime;
    };
    Result r = RunGraphUntilGivenRealTime(graph, onTime, given, "", {}, 10);
    if (late) r.out += "(" + std::to_string(late) + " of the runs had a mixer step over a second late)\n";
    return r;
  }
  fs::path Out() { return dir_ / "out.wav"; }
};

// The fade-in of inputs that join with the output (3.4 s), and a little more.
constexpr double kSettled = 3.6;

TEST_F(MixerGraph, TwoSinesAtMinusSixComeOutSideBySideAtTheirLevel) {
  // On a busy machine one input may become active only after the other's audio has begun to be
  // mixed (or expire before its buffer starts), and join the mix, starting its fade-in, seconds of
  // audio later: each tone is read from where it has settled, with room for an input about 7 s late.
  Result r = Mix({Sine("a.wav", 440, -6.02, 13), Sine("b.wav", 1000, -6.02, 13)}, kPaced, 12);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("indication mix CONTROL_IND")) << r.out;  // inputs announced
  for (int hz : {440, 1000}) {
    SCOPED_TRACE(hz);
    Settled s = SettledLevels(Out(), -6.02, hz);
    ASSERT_EQ("", s.problem);
    EXPECT_NEAR(-6.02, s.rms + 3.01, 0.5) << s.where;  // a sine's peak is its RMS + 3 dB
  }
}

TEST_F(MixerGraph, InPhaseFullScaleInputsStayWithinRangeWithoutWrapping) {
  Result r = Mix({Sine("a.wav", 440, 0, 5), Sine("b.wav", 440, 0, 5)}, kPaced, 4.5);
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int16_t> out = Samples(Out());
  size_t from = size_t(kSettled * 48000) * 2;
  ASSERT_GT(out.size(), from);
  int peak = 0, jump = 0;
  for (size_t i = from; i < out.size(); ++i) {
    peak = std::max(peak, std::abs(int(out[i])));
    // A wrapped sum jumps by about 65000 between samples; the mixed sine moves by under 4000, and an
    // input that stalled and resumes (a busy machine) by at most half of full scale more.
    if (i >= from + 2) jump = std::max(jump, std::abs(int(out[i]) - int(out[i - 2])));
  }
  EXPECT_GT(peak, 10000);
  EXPECT_LT(jump, 40000);
}

TEST_F(MixerGraph, OutputGainMinusFiftyThousandIsMinusFortyEightDecibels) {
  Result r = Mix({Sine("a.wav", 1000, 0, 7)}, std::string(kPaced) + " gain=-50000", 6);
  ASSERT_EQ(0, r.status) << r.out;
  Settled s = SettledLevels(Out(), -48);
  ASSERT_EQ("", s.problem);
  EXPECT_NEAR(-48, s.peak, 0.5) << s.where;
}

TEST_F(MixerGraph, ClockedMixerProducesRealTimeOutput) {
  Result r = Mix({Sine("a.wav", 440, -6, 1.5)}, "clock=sync period=10", 1);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(48000u * 2, Samples(Out()).size());
}

TEST_F(MixerGraph, AnInputShorterThanItsBufferIsMixedOutWholeAndTheStatisticsFollow) {
  // Each input's buffer starts with four periods (400 ms here); the input ends before that.
  fs::path in = Sine("short.wav", 440, -6, 0.25);
  Result r = RunOnTime("element mix MEDIA_AUDIO_MIXER clock=off period=100\n"
                       "element out TEST_ENDPOINT write=" + Out().string() + "\n"
                       "element in0 TEST_ENDPOINT read=" + in.string() + "\n"
                       "link mix out\nlink in0 mix\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(12000u * 2, Samples(Out()).size());
  // The jitter counters of every step go to the user when the mixer is disabled.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("MIXER_STATS (\\d+) (\\d+) (\\d+) (\\d+) (\\d+) (\\d+) (\\d+)")))
      << r.out;
  int steps = 0;
  for (int i = 1; i <= 7; ++i) steps += std::stoi(m[i]);
  EXPECT_GT(steps, 0);
}

// A 48 kHz stereo S16 WAV file of one constant sample value.
void ConstantWav(const fs::path& p, int16_t value, double seconds) {
  uint32_t frames = uint32_t(seconds * 48000), data = frames * 4;
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string wav = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) +
                    le32(48000) + le32(192000) + std::string("\x04\x00\x10\x00", 4) + "data" + le32(data);
  std::string samples(data, '\0');
  for (uint32_t i = 0; i < 2 * frames; ++i) memcpy(&samples[2 * size_t(i)], &value, 2);
  std::ofstream(p, std::ios::binary) << wav << samples;
}

// Whether the mixer keeps real-time pace with this many is a question of speed, which the benchmark
// answers; here every output must carry the exact sum.
TEST_F(MixerGraph, SixtyFourInputsAreSummedIntoEachOfEightOutputs) {
  // Constant inputs, so that the sum does not depend on where each input joined the mix: once
  // every input (and the output) has faded in, each output sample is 64 x 100, and not before.
  fs::path in = Path("dc.wav");
  ConstantWav(in, 100, 11);
  std::string g = std::string("element mix MEDIA_AUDIO_MIXER ") + kPaced + "\n";
  for (int i = 0; i < 64; ++i)
    g += "element in" + std::to_string(i) + " TEST_ENDPOINT read=" + in.string() + "\nlink in" + std::to_string(i) +
         " mix\n";
  for (int o = 0; o < 8; ++o)
    g += "element out" + std::to_string(o) + " TEST_ENDPOINT write=" + Path("out" + std::to_string(o) + ".wav").string() +
         " seconds=10\nlink mix out" + std::to_string(o) + "\n";
  Result r = RunOnTime(g);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("ERROR")) << r.out;
  for (int o = 0; o < 8; ++o) {
    SCOPED_TRACE(o);
    std::vector<int16_t> out = Samples(Path("out" + std::to_string(o) + ".wav"));
    ASSERT_EQ(size_t(10 * 48000) * 2, out.size());
    // A busy machine may bring an input into the mix seconds of audio after the others, so the sum
    // is read from its first whole sample on, which must leave two seconds at least. An input that
    // a very busy machine (ThreadSanitizer) holds back for longer than the period is left out until
    // it has data again; the rest of the time every sample is the whole sum.
    auto whole = std::find(out.begin(), out.end(), int16_t(6400));
    size_t from = size_t(whole - out.begin());
    ASSERT_LE(from, size_t(8 * 48000) * 2)
        << "the whole sum first at " << double(from) / 96000 << " s of 10 s";
    size_t summed = size_t(std::count(whole, out.end(), int16_t(6400)));
    EXPECT_GE(summed * 10, (out.size() - from) * 9);
  }
}

// A constant input shows the gain itself: a step of the gain must ramp (a jump of the output between
// two samples is a click), both when the input fades in and when the gain is changed mid-stream.
TEST_F(MixerGraph, AGainStepRampsWithoutAClick) {
  fs::path in = Path("dc.wav");
  ConstantWav(in, 16000, 12);
  // The input is paced on the clock, so that the step comes at about 5.5 s of audio, after the
  // input's fade-in (3.4 s); the mixer follows its input (a clocked mixer would fill a stall of a
  // busy machine with silence, which is a jump of its own).
  Result r = RunOnTime("element mix MEDIA_AUDIO_MIXER clock=off period=500 step=5500:-50000\n"
                       "element out TEST_ENDPOINT write=" + Out().string() + " seconds=11\n"
                       "element in0 TEST_ENDPOINT read=" + in.string() + " paced=10\n"
                       "link mix out\nlink in0 mix\n");
  ASSERT_EQ(0, r.status) << r.out;
  ASSERT_NE(std::string::npos, r.out.find("step mix gain -50000")) << r.out;
  std::vector<int16_t> out = Samples(Out());
  ASSERT_EQ(size_t(11 * 48000) * 2, out.size());
  int jump = 0, settled = 0;
  for (size_t i = 2; i < out.size(); i += 2) {
    jump = std::max(jump, std::abs(int(out[i]) - int(out[i - 2])));
    if (out[i] == 16000) ++settled;
  }
  EXPECT_LE(jump, 2);             // one ramp unit at a time; a switched gain jumps by up to 16000
  EXPECT_GT(settled, 48000 / 2);  // full level reached before the step
  // -48 dB of 16000 at the end.
  EXPECT_NEAR(-48, 20 * std::log10(std::abs(out.back()) / 16000.0), 0.5);
}

// The mixer's clock runs on the kernel's millisecond time; a stop of the whole process for 1.5 s is
// a forward jump of over a second at its next step, reported to the user. The step gives no audio: the
// mixer starts its clock again and goes on in real time from there (the tool ends a run at any error).
TEST_F(MixerGraph, AClockJumpOverASecondIsReportedAsATimeShiftError) {
  fs::path in = Path("dc.wav");
  ConstantWav(in, 1000, 10);
  std::ofstream(Path("graph.txt")) << "element mix MEDIA_AUDIO_MIXER clock=sync period=10\n"
                                      "element out TEST_ENDPOINT write=" + Out().string() + " seconds=8 timing=" +
                                          Path("timing").string() + "\n"
                                      "element in0 TEST_ENDPOINT read=" + in.string() + "\nlink mix out\nlink in0 mix\n";
  // Stopped once a second of audio is written. Printed before the log: the file's size once every
  // thread of the process has stopped, and the time (ns since 1970) just before it goes on; "ended"
  // instead when the run ended before the stop.
  std::string out = Out().string();
  std::string script = std::string(MEDIA_GRAPH_TOOL) + " --timeout 30 " + Path("graph.txt").string() + " > " +
                       Path("log").string() + " 2>&1 & pid=$!\n"
                       "alive() { ps -o stat= -p $pid | grep -q '^[^Z]'; }\n"
                       "while [ $(stat -c %s " + out + " 2>/dev/null || echo 0) -le 192044 ] && alive; do sleep 0.05; done\n"
                       "kill -STOP $pid\n"
                       "while ps -L -o stat= -p $pid | grep -q '^[^TZ]'; do sleep 0.01; done\n"
                       "if alive; then stat -c %s " + out + "; else echo ended; fi\n"
                       "sleep 1.5; date +%s%N; kill -CONT $pid; wait $pid; st=$?; cat " + Path("log").string() +
                       "; exit $st";
  // A machine that holds the mixer's thread back for over a second before the stop has the mixer
  // report that step (rightly), and the run ends there: such a run is made again.
  Result r = Shell(script);
  for (int early = 1; r.out.rfind("ended", 0) == 0 && r.out.find(kLateStep) != std::string::npos && early < 5; ++early)
    r = Shell(script);
  ASSERT_NE(0u, r.out.rfind("ended", 0)) << r.out;
  EXPECT_EQ(2, r.status) << r.out;  // an element failed
  EXPECT_NE(std::string::npos, r.out.find("indication mix ERROR 33 type 44 reason 21")) << r.out;
  uint64_t before = 0, goesOnNs = 0;
  std::istringstream(r.out) >> before >> goesOnNs;
  ASSERT_GT(before, 192044u) << r.out;
  // The last message the writer received (kernel clock: 100 ns since 1601).
  uint64_t at = 0, lastAt = 0, n;
  for (std::ifstream timing(Path("timing")); timing >> at >> n;) lastAt = at;
  constexpr uint64_t k1601To1970Ms = 11644473600000ull;
  ASSERT_GT(lastAt / 10000, k1601To1970Ms);
  int64_t receivedAfterMs = std::max<int64_t>(0, int64_t(lastAt / 10000 - k1601To1970Ms) - int64_t(goesOnNs / 1000000));
  // The run ended at the report: what the writer had buffered at the stop, and the audio due from
  // the restart on while the writer still received (the tool takes its time to end a run on a busy
  // machine); the stopped 1.5 s itself must not come out.
  EXPECT_LE(fs::file_size(Out()), before + 8192 + 192 * uint64_t(receivedAfterMs))
      << "the writer received until " << receivedAfterMs << " ms after the stop; " << r.out;
}

TEST_F(MixerGraph, UnsupportedConfigurationsAreRefusedWithTheirResult) {
  struct Case {
    const char* keys;
    const char* expected;
  } cases[] = {
      {"clock=unsync", "ERROR 29 type 44 reason 10"},
      {"sample=S8", "ERROR 29 type 44 reason 6"},
      {"sample=S24", "ERROR 29 type 44 reason 6"},
      {"channels=1", "ERROR 29 type 44 reason 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Result r = Mix({}, c.keys, 1);
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.expected)) << r.out;
  }
}

}  // namespace
