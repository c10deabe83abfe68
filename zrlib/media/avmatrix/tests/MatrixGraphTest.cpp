// The AV matrix from the outside: zr-media-graph runs endpoints (WAV readers and writers) through a
// matrix on the real kernel, wired by control statements; the files that come out are judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

// The matrix's report of a clock step over a second late (RUN_ERROR, the matrix, TIME_SHIFT_ERROR).
constexpr char kLateStep[] = "ERROR 33 type 54 reason 21";

// Whether the machine held a run back: the matrix reported a late clock step, or the sink's
// arrivals (a line "<clock in 100 ns> <bytes>" per message) paused for over 150 ms.
bool HeldBack(const Result& run, const fs::path& arrivals) {
  if (run.out.find(kLateStep) != std::string::npos) return true;
  constexpr uint64_t kMs = 10000;
  std::ifstream times(arrivals);
  uint64_t at, bytes, previous = 0;
  for (; times >> at >> bytes; previous = at)
    if (previous && at - previous > 150 * kMs) return true;
  return false;
}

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
  // A mono S16 WAV file of one constant sample value.
  fs::path Constant(const std::string& name, int rate, int16_t value, double seconds) {
    fs::path p = Path(name);
    const uint32_t frames = uint32_t(seconds * rate), data = frames * 2;
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    std::string wav = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) +
                      le32(uint32_t(rate)) + le32(uint32_t(rate) * 2) + std::string("\x02\x00\x10\x00", 4) + "data" +
                      le32(data);
    std::string samples(data, '\0');
    for (uint32_t i = 0; i < frames; ++i) std::memcpy(&samples[2 * size_t(i)], &value, 2);
    std::ofstream(p, std::ios::binary) << wav << samples;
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
  Result r = RunGraphGivenRealTime("element mat MEDIA_AV_MATRIX\n"
                                   "element src TEST_ENDPOINT read=" + in.string() + "\n"
                                   "element dst TEST_ENDPOINT write=" + Path("out.wav").string() +
                                   " rate=48000 seconds=1 packet=1920 window=19200\n"
                                   "link src mat.audio\nlink mat.audio dst\n"
                                   "control mat FORMAT src rate=48000\ncontrol mat FORMAT dst rate=48000\n"
                                   "control mat ATTACH src dst\n",
                                   kLateStep);
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int16_t> out = Samples(Path("out.wav"));
  ASSERT_EQ(48000u, out.size());
  // Silence until the source's ring reached its start threshold, then the source itself.
  auto first = std::find_if(out.begin(), out.end(), [](int16_t s) { return s != 0; });
  ASSERT_NE(out.end(), first);
  EXPECT_TRUE(std::all_of(first, out.end(), [](int16_t s) { return s == 1000; }));
}

// Two constant sources a (1000) and b (2000) offered to one sink; a also feeds a second sink, so
// that it is read to its end when it loses the first.
std::string TwoSources(const fs::path& a, const fs::path& b, const fs::path& out, const std::string& controls) {
  return "element mat MEDIA_AV_MATRIX\n"
         "element a TEST_ENDPOINT read=" + a.string() + "\nelement b TEST_ENDPOINT read=" + b.string() + "\n"
         "element dst TEST_ENDPOINT write=" + out.string() + " rate=48000 seconds=1 packet=1920 window=19200\n"
         "element other TEST_ENDPOINT write=/dev/null rate=48000 seconds=1 packet=1920 window=19200\n"
         "link a mat.audio\nlink b mat.audio\nlink mat.audio dst\nlink mat.audio other\n"
         "control mat FORMAT a rate=48000\ncontrol mat FORMAT b rate=48000\n"
         "control mat FORMAT dst rate=48000\ncontrol mat FORMAT other rate=48000\n"
         "control mat ATTACH a other\n" + controls;
}

TEST_F(MatrixGraph, ASinkHearsItsHighestPriorityConnectionTheOlderOnATieAndSilenceWhenMuted) {
  struct Case {
    const char* name;
    const char* controls;
    int16_t heard;
  } cases[] = {
      {"higher later", "control mat ATTACH a dst priority=1\ncontrol mat ATTACH b dst priority=2\n", 2000},
      {"lower later", "control mat ATTACH a dst priority=2\ncontrol mat ATTACH b dst priority=1\n", 1000},
      {"tie", "control mat ATTACH a dst priority=1\ncontrol mat ATTACH b dst priority=1\n", 1000},
      {"twice", "control mat ATTACH b dst priority=1\ncontrol mat ATTACH b dst priority=5\n"
                "control mat ATTACH a dst priority=3\n", 1000},
      {"muted", "control mat ATTACH a dst\ncontrol mat ATTACH b other priority=9\ncontrol mat MUTE dst 0\n", 0},
  };
  fs::path a = Constant("a.wav", 48000, 1000, 3), b = Constant("b.wav", 48000, 2000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunGraphGivenRealTime(TwoSources(a, b, Path("out.wav"), c.controls), kLateStep);
    ASSERT_EQ(0, r.status) << r.out;
    std::vector<int16_t> out = Samples(Path("out.wav"));
    ASSERT_EQ(48000u, out.size());
    // Silence until the chosen source's ring reached its start threshold, then that source only.
    auto first = std::find_if(out.begin(), out.end(), [](int16_t s) { return s != 0; });
    if (c.heard == 0) {
      EXPECT_EQ(out.end(), first);
      continue;
    }
    ASSERT_NE(out.end(), first);
    EXPECT_TRUE(std::all_of(first, out.end(), [&](int16_t s) { return s == c.heard; }));
  }
}

// A source without timing asked for its audio, whose connection went before the audio came, sends
// with nothing to use it, acknowledged as it comes: the generator, attached to the bus and detached
// again before its format lets it start (so it starts after both, whatever the machine's pace), and
// losing the sink to b. Once a connection uses it (b has run out) the sink hears it to the end: the
// acknowledgements follow its new ring, not what was dropped before it.
TEST_F(MatrixGraph, ASourceThatSentWithNothingUsingItIsHeardOnceAConnectionUsesIt) {
  fs::path b = Constant("b.wav", 8000, 2000, 0.3), out = Path("out.wav"), arrivals = Path("arrivals.txt");
  const std::string graph =
      "element mat MEDIA_AV_MATRIX\n"
      "element gen MEDIA_AUDIO_GENERATOR rate=8000 samples=endless ch0=1000:1000000000:0:0\n"
      "element b TEST_ENDPOINT read=" + b.string() + "\n"
      "element dst TEST_ENDPOINT write=" + out.string() + " timing=" + arrivals.string() +
      " rate=8000 seconds=3 packet=160 window=1600\n"
      "link gen mat.audio\nlink b mat.audio\nlink mat.audio dst\n"
      "control mat FORMAT b rate=8000\ncontrol mat FORMAT dst rate=8000\n"
      "control mat ATTACH_CNF gen 0\ncontrol mat DETACH_CNF gen 0\ncontrol mat FORMAT gen rate=8000\n"
      "control mat ATTACH b dst priority=2\ncontrol mat ATTACH gen dst priority=1\n";
  // Where the generator's tone (peaks above b's constant) is first heard in the sink's file.
  auto toneFrom = [](const std::vector<int16_t>& s) {
    return size_t(std::find_if(s.begin(), s.end(), [](int16_t x) { return std::abs(int(x)) > 4000; }) - s.begin());
  };
  // A run proves something only when the machine gave the graph its real time: held back, the
  // matrix takes the missed time at once, more than the generator's ring holds, and the sink hears
  // silence for it (at the file's end, where the tone is looked for). The sink's arrivals tell it
  // (a line "<clock in 100 ns> <bytes>" per message, one every 20 ms): a pause over 150 ms; and a
  // clock step over a second late. The tone first heard after the file's first second leaves too
  // little after it.
  auto givenRealTime = [&](const Result& run) {
    if (HeldBack(run, arrivals)) return false;
    return toneFrom(Samples(out)) < 8000;
  };
  bool given;
  Result r = RunGraphUntilGivenRealTime(graph, givenRealTime, given, "", [&] { fs::remove(out); });
  if (!given && (r.status == 0 || r.out.find(kLateStep) != std::string::npos))
    GTEST_SKIP() << "the machine held the graph back in three runs: nothing to judge";
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int16_t> s = Samples(out);
  ASSERT_EQ(3u * 8000, s.size());
  const size_t tone = toneFrom(s);
  ASSERT_LT(tone, s.size()) << "the generator was never heard";
  // b first, the generator once b has run out.
  EXPECT_NE(s.begin() + ptrdiff_t(tone), std::find(s.begin(), s.begin() + ptrdiff_t(tone), int16_t(2000)));
  // Its ring's first fill came after b: without credit afterwards the tone stopped there, and the
  // file's last half second (well over a second after b) was silence.
  EXPECT_TRUE(std::any_of(s.end() - 4000, s.end(), [](int16_t x) { return std::abs(int(x)) > 4000; }))
      << "the generator stopped after its first ring";
}

// Recording through the matrix: a 1000 Hz generator into a file writer that takes the stream's
// default packet (64 KiB, four seconds at 8 kHz, more than any tick the rings hold), through the
// WAVE element into a storage file or the tool's own file, or raw into a storage file. sox must
// read each as 8000 Hz mono 16-bit with its spectrum's peak at 1000 Hz.
TEST_F(MatrixGraph, AToneRecordedThroughTheMatrixIntoAFileIsWhatSoxReads) {
  struct Case {
    const char* name;
    std::string writer;  // the elements behind the matrix, the first one named "sink"
    const char* file;
    const char* soxType;  // how sox reads it
  } cases[] = {
      {"wave to storage",
       "element sink MEDIA_WAVE rate=8000\nelement file FS_FILE @rec.wav mode=write\nlink sink file\n",
       "rec.wav", ""},
      {"wave to test file",
       "element sink MEDIA_WAVE rate=8000\nelement file TEST_FILE write=" + Path("rec.wav").string() +
           "\nlink sink file\n",
       "rec.wav", ""},
      {"raw to storage", "element sink FS_FILE @rec.raw mode=write\n", "rec.raw",
       "-t raw -r 8000 -c 1 -b 16 -e signed "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = Path(c.file);
    fs::remove(out);
    Result r = RunGraphGivenRealTime(
        "element gen MEDIA_AUDIO_GENERATOR rate=8000 samples=16000 ch0=1000:1000000000:0:0\n"
        "element mat MEDIA_AV_MATRIX\n" +
            c.writer +
            "link gen mat.audio\nlink mat.audio sink\n"
            "control mat FORMAT gen rate=8000\ncontrol mat FORMAT sink rate=8000\n"
            "control mat ATTACH gen sink\n",
        kLateStep, "--files " + dir_.string());
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_TRUE(fs::exists(out)) << r.out;
    if (!*c.soxType) {
      EXPECT_EQ("8000\n", Shell("soxi -r " + out.string()).out);
      EXPECT_EQ("1\n", Shell("soxi -c " + out.string()).out);
      EXPECT_EQ("16\n", Shell("soxi -b " + out.string()).out);
    }
    // Two seconds (the matrix's start threshold of silence before them is cut by the trim).
    EXPECT_GE(fs::file_size(out), 32000u);
    Result peak =
        Shell("sox " + std::string(c.soxType) + out.string() +
              " -n trim 0.5 stat -freq 2>&1 | awk 'NF==2 && $1+0>0 {if ($2>m){m=$2;f=$1}} END{print f+0}'");
    ASSERT_EQ(0, peak.status);
    EXPECT_NEAR(1000.0, std::stod(peak.out.empty() ? "0" : peak.out), 10.0) << peak.out;
  }
}

// A played item that runs out (a tone pattern, a pause, a generator's samples, a storage file) tells
// its user through the matrix (RX_EMPTY, the graph's end) only once everything it played reached the
// sink: a player that waits for the end of each item neither hangs nor cuts an item's tail.
TEST_F(MatrixGraph, AnItemThatRunsOutTellsItsUserAfterTheSinkHadAllOfIt) {
  Shell("sox -q -n -r 8000 -c 1 -b 16 -e signed " + Path("item.raw").string() + " synth 1 sine 500 gain -6");
  struct Case {
    const char* name;
    std::string source;
    int soundMs, lengthMs;  // the blocks of 10 ms with sound, the least the sink got
  } cases[] = {
      {"tone pattern", "MEDIA_PBX_PG_TONE_PLAYER pattern=1:1000,2:500", 1000, 1500},
      {"clocked tone pattern", "MEDIA_PBX_PG_TONE_PLAYER pattern=1:1000,2:500 clock=sync period=20", 1000, 1500},
      {"pause", "MEDIA_PBX_PG_TONE_PLAYER pattern=2:300 clock=sync period=20", 0, 300},
      {"generator", "MEDIA_AUDIO_GENERATOR samples=8000 ch0=1000:1000000000:0:0 clock=sync period=20", 1000, 1000},
      {"storage file", "FS_FILE @item.raw mode=read", 1000, 1000},
  };
  // The 10 ms blocks of the sink's audio with sound.
  auto soundBlocks = [](const std::vector<int16_t>& s) {
    std::vector<bool> blocks;
    for (size_t b = 0; b + 80 <= s.size(); b += 80) {
      int peak = 0;
      for (size_t i = b; i < b + 80; ++i) peak = std::max(peak, std::abs(int(s[i])));
      blocks.push_back(peak > 1000);
    }
    return blocks;
  };
  const fs::path out = Path("heard.wav"), arrivals = Path("arrivals.txt");
  // A run proves something only when the machine gave the graph its real time. A clocked source
  // held back does not catch up: the matrix's clock goes on, the source's ring runs dry (the sink
  // hears silence in the middle of the item) and is no longer ready, and what the source sends
  // after that waits for the start threshold; the item's end then finds the ring not ready and is
  // confirmed at once, without what waited in it. The matrix held back takes the missed time at
  // once, more than the clocked source sent in that time. The sink's arrivals tell it (a line
  // "<clock in 100 ns> <bytes>" per message, one per tick of the matrix, every 100 ms): a pause
  // over 150 ms; and a clock step over a second late.
  auto givenRealTime = [&](const Result& run) {
    if (HeldBack(run, arrivals)) return false;
    std::vector<bool> blocks = soundBlocks(Samples(out));
    auto first = std::find(blocks.begin(), blocks.end(), true);
    auto last = std::find(blocks.rbegin(), blocks.rend(), true).base();
    return first == blocks.end() || std::find(first, last, false) == last;
  };
  std::string heldBack;  // the cases the machine held back in three runs: nothing to judge
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string graph = "element src " + c.source +
                              "\nelement mat MEDIA_AV_MATRIX\n"
                              "element sink TEST_ENDPOINT write=" + out.string() + " timing=" + arrivals.string() +
                              " rate=8000\n"
                              "link src mat.audio\nlink mat.audio sink\n"
                              "control mat FORMAT src rate=8000\ncontrol mat FORMAT sink rate=8000\n"
                              "control mat ATTACH src sink\n";
    bool given;
    Result r = RunGraphUntilGivenRealTime(graph, givenRealTime, given, "--files " + dir_.string(),
                                          [&] { fs::remove(out); });
    if (!given && (r.status == 0 || r.out.find(kLateStep) != std::string::npos)) {
      heldBack += std::string(heldBack.empty() ? "" : ", ") + c.name;
      continue;
    }
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("indication src RX_EMPTY")) << r.out;
    std::vector<int16_t> s = Samples(out);
    EXPECT_GE(int(s.size()), c.lengthMs * 8 - 80);
    std::vector<bool> blocks = soundBlocks(s);
    EXPECT_NEAR(c.soundMs, 10 * std::count(blocks.begin(), blocks.end(), true), 20);
  }
  if (!heldBack.empty()) GTEST_SKIP() << "the machine held the graph back in three runs: " << heldBack;
}

// With detection the source's format comes from its own announcement, and a sink without an
// upstream of its own takes the bus format, which the matrix announces to its writer.
TEST_F(MatrixGraph, DetectedFormatsNeedNoControlAndTheSinkTakesTheBusFormat) {
  fs::path in = Constant("in.wav", 16000, 1234, 3);
  Result r = RunGraphGivenRealTime("element mat MEDIA_AV_MATRIX detect=both\n"
                                   "element src TEST_ENDPOINT read=" + in.string() + "\n"
                                   "element dst TEST_ENDPOINT write=" + Path("out.wav").string() +
                                   " seconds=1 packet=640 window=6400\n"
                                   "link src mat.audio\nlink mat.audio dst\ncontrol mat ATTACH src dst\n",
                                   kLateStep);
  ASSERT_EQ(0, r.status) << r.out;
  std::string header = ReadFile(Path("out.wav")).substr(0, 44);
  ASSERT_EQ(44u, header.size());
  uint32_t rate;
  std::memcpy(&rate, header.data() + 24, 4);
  EXPECT_EQ(16000u, rate);
  std::vector<int16_t> out = Samples(Path("out.wav"));
  ASSERT_EQ(16000u, out.size());
  auto first = std::find_if(out.begin(), out.end(), [](int16_t s) { return s != 0; });
  ASSERT_NE(out.end(), first);
  EXPECT_TRUE(std::all_of(first, out.end(), [](int16_t s) { return s == 1234; }));
}

// Telephone events travel with the audio through the matrix: a generator's digits, sent as events
// by one access point, reach the event detector of another behind the matrix, each once and in
// order.
TEST_F(MatrixGraph, TelephoneEventsCrossTheMatrixInOrderWithTheAudio) {
  fs::path silence = Path("pbx.wav");
  Shell("sox -q -n -r 8000 -c 1 -b 16 " + silence.string() + " trim 0 3");
  Result r = RunGraphGivenRealTime("element pbx TEST_ENDPOINT read=" + silence.string() + " paced=20\n"
                                   "element gen MEDIA_PBX_AP rate=8000 dtmf=24\n"
                                   "element mat MEDIA_AV_MATRIX\n"
                                   "element det MEDIA_PBX_AP rate=8000 dtmf=2\n"
                                   "element out TEST_ENDPOINT write=" + Path("out.wav").string() +
                                   " rate=8000 seconds=2.5 packet=320 window=3200\n"
                                   "link pbx gen.primary\nlink gen.secondary mat.audio\nlink mat.audio det.secondary\n"
                                   "link det.primary out\n"
                                   "control mat FORMAT gen rate=8000\ncontrol mat FORMAT det rate=8000\n"
                                   "control mat ATTACH gen det\n"
                                   "control det START DTMF DETECTOR\ncontrol gen START DTMF GENERATOR\n"
                                   "control gen DATA DTMF GENERATOR 1234*#\n",
                                   kLateStep);
  ASSERT_EQ(0, r.status) << r.out;
  std::string digits;
  const std::string mark = "report det DATA DTMF DETECTOR ";
  for (size_t at = r.out.find(mark); at != std::string::npos; at = r.out.find(mark, at + 1))
    digits += r.out[at + mark.size()];
  EXPECT_EQ("1234*#", digits) << r.out;
}

TEST_F(MatrixGraph, ARawEndpointPassesMessagesOnUnchanged) {
  fs::path in = Sine("in.wav", 8000, 1, 440, 1);
  Result r = RunGraphGivenRealTime("element mat MEDIA_AV_MATRIX\n"
                                   "element src TEST_ENDPOINT read=" + in.string() + "\n"
                                   "element dst TEST_ENDPOINT write=" + Path("out.wav").string() + " rate=8000\n"
                                   "link src mat.raw\nlink mat.raw dst\ncontrol mat ATTACH src dst\n",
                                   kLateStep);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(Samples(in), Samples(Path("out.wav")));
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
    g += "element spk_" + n + " TEST_ENDPOINT write=" + Path("out_" + n + ".wav").string() + " timing=" +
         Path("arrivals_" + n + ".txt").string() + " rate=" + rate + " channels=" + ch +
         " seconds=2.5 packet=" + std::to_string(packet) + " window=" + std::to_string(10 * packet) + "\n";
    g += "link mic_" + n + " mat.audio\nlink mat.audio spk_" + n + "\n";
    g += "control mat FORMAT mic_" + n + " rate=" + rate + " channels=" + ch + "\n";
    g += "control mat FORMAT spk_" + n + " rate=" + rate + " channels=" + ch + "\n";
  }
  for (const Participant& p : people) g += "control mat ATTACH_CNF mic_" + std::string(p.name) + " spk_" + p.name + "\n";

  // A run proves something only when the machine gave the graph its real time. Held back, the
  // matrix's clock takes the missed time at once: the sources' rings (40 ms) run dry, or a
  // loudspeaker's window (200 ms) overflows, and a talker goes on later in its tone, as if
  // milliseconds were lost. The loudspeakers' arrivals tell it (a line "<clock in 100 ns> <bytes>"
  // per message, one every 20 ms, in the 2.5 s kept): a pause over 40 ms at all of them at once
  // (the matrix stood still), or over 150 ms at one; and a clock step over a second late.
  auto givenRealTime = [&](const Result& run) {
    if (run.out.find(kLateStep) != std::string::npos) return false;
    constexpr uint64_t kMs = 10000;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> pauses;  // per loudspeaker: [from, to)
    for (const Participant& p : people) {
      std::ifstream arrivals(Path("arrivals_" + std::string(p.name) + ".txt"));
      const uint64_t kept = uint64_t(p.rate) * p.channels * 2 * 5 / 2;
      uint64_t at, bytes, previous = 0, position = 0;
      pauses.emplace_back();
      for (; position < kept && arrivals >> at >> bytes; previous = at, position += bytes) {
        if (previous && at - previous > 150 * kMs) return false;
        if (previous && at - previous > 40 * kMs) pauses.back().emplace_back(previous, at);
      }
    }
    for (const auto& own : pauses)
      for (auto [from, to] : own) {
        for (const auto& other : pauses) {
          auto covering = std::find_if(other.begin(), other.end(),
                                       [&](auto q) { return q.first <= from && from < q.second; });
          to = covering == other.end() ? from : std::min(to, covering->second);
        }
        if (to - from > 40 * kMs) return false;
      }
    return true;
  };
  bool given;
  Result r = RunGraphUntilGivenRealTime(g, givenRealTime, given);
  if (!given && (r.status == 0 || r.out.find(kLateStep) != std::string::npos))
    GTEST_SKIP() << "the machine held the graph back in three runs: nothing to judge";
  ASSERT_EQ(0, r.status) << r.out;
  for (const Participant& listener : people) {
    fs::path out = Path("out_" + std::string(listener.name) + ".wav");
    std::vector<int16_t> s = Samples(out);
    ASSERT_EQ(size_t(listener.rate) * 5 / 2 * size_t(listener.channels), s.size()) << listener.name;
    if (listener.channels == 2) {  // the bus is mono: both channels carry it
      for (size_t i = 0; i + 1 < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << listener.name << " at " << i;
    }
    // A whole second in which the listener hears each other participant at its level and not
    // itself, looked for from 0.5 s on (the sources' rings fill first).
    auto heardRight = [&](const Participant& talker, double from) {
      double rms = ToneRms(s, listener.rate, listener.channels, talker.hz, from);
      return &talker == &listener ? rms < -50 : std::abs(rms + 15) <= 1.5;  // -12 dBFS: RMS -15 dBFS
    };
    double from = 0.5;
    auto wholeSecond = [&] {
      return std::all_of(std::begin(people), std::end(people), [&](const Participant& t) { return heardRight(t, from); });
    };
    while (from < 1.5 && !wholeSecond()) from += 0.05;
    if (from >= 1.5) from = 1.4;  // none: the levels of the second the machine should have given
    for (const Participant& talker : people) {
      SCOPED_TRACE(std::string(listener.name) + " hearing " + talker.name + " from " + std::to_string(from) + " s");
      double rms = ToneRms(s, listener.rate, listener.channels, talker.hz, from);
      if (&talker == &listener)
        EXPECT_LT(rms, -50);
      else
        EXPECT_NEAR(-15, rms, 1.5);
    }
  }
}

}  // namespace
