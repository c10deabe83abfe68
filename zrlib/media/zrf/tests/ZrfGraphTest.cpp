// ZRF from the outside: a paced counter stream goes through one transmitter to several receivers
// in zr-media-graph on the real kernel clock; each writer logs when every message arrived, so the
// sample numbers tell how each receiver's output lines up with the stream and with the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

constexpr int kRate = 8000;
constexpr const char* kFormat = "pcm=1 rate=8000 channels=1 sample=S32";

std::vector<int32_t> Numbers(const std::string& bytes) {
  std::vector<int32_t> v(bytes.size() / 4);
  if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// The sums of the receive statistics an element reported: Process, Lost, Overrun.
struct RxTotals {
  long process = 0, lost = 0, overrun = 0, reports = 0;
};
RxTotals Totals(const std::string& out, const std::string& element) {
  RxTotals t;
  std::regex line("indication " + element + " CONTROL_IND RX_STATS (\\d+) (\\d+) (\\d+) (\\d+) (\\d+)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    t.process += std::stol((*it)[1]);
    t.lost += std::stol((*it)[3]);
    t.overrun += std::stol((*it)[5]);
    ++t.reports;
  }
  return t;
}

// The mixer's report of a step over a second late (the tool ends the run at it): a machine too busy
// to give the graph its real time.
constexpr char kMixerLateStep[] = "ERROR 33 type 44 reason 21";

class ZrfGraph : public GraphToolTest {
 protected:
  ZrfGraph() : GraphToolTest("true", "") {}

  // A raw S32 file whose samples are their own numbers.
  fs::path Counter(int seconds) {
    std::vector<int32_t> v(size_t(kRate) * seconds);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i);
    fs::path p = Path("counter.raw");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
    return p;
  }
  // The counter, paced at the clock, into the transmitter tx.
  std::string Source(int seconds) {
    return "element src TEST_ENDPOINT read=" + Counter(seconds).string() + " " + kFormat + " paced=10\nlink src tx\n";
  }
  // A receiver rxN with the keys, its output into outN.raw (seconds > 0: that much) with a timing log.
  std::string Receiver(int n, const std::string& keys, double seconds) {
    std::string rx = "rx" + std::to_string(n), out = "out" + std::to_string(n);
    std::string g = "element " + rx + " MEDIA_AUDIO_ZRF_RECEIVER " + keys + "\n";
    g += "element " + out + " TEST_ENDPOINT write=" + Path(out + ".raw").string() + " " + kFormat +
         " timing=" + Path(out + ".log").string();
    if (seconds > 0) g += " seconds=" + std::to_string(seconds);
    return g + "\nlink tx " + rx + ".secondary\nlink " + rx + ".primary " + out + "\n";
  }

  // For every message receiver n handed on: arrival time minus the stream time of its first sample
  // (100 ns), from the writer's log and the sample numbers it wrote.
  std::vector<int64_t> Offsets(int n) {
    std::vector<int32_t> numbers = Numbers(ReadFile(Path("out" + std::to_string(n) + ".raw")));
    std::istringstream log(ReadFile(Path("out" + std::to_string(n) + ".log")));
    std::vector<int64_t> offsets;
    uint64_t at;
    size_t bytes, pos = 0;
    while (log >> at >> bytes && pos / 4 < numbers.size()) {
      offsets.push_back(int64_t(at) - int64_t(numbers[pos / 4]) * 10000000 / kRate);
      pos += bytes;
    }
    return offsets;
  }
};

int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(ZrfGraph, ThreeReceiversPlayTheStreamOutTogetherOnTime) {
  std::string g = "element tx MEDIA_AUDIO_ZRF_XMITTER rate=8000 channels=1 sample=S32 window=2000\n" + Source(5);
  for (int n = 1; n <= 3; ++n) g += Receiver(n, "clock=sync release=200 expiry=500 stats=1000", 3);
  Result r = RunGraph(g);
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int64_t> medians;
  for (int n = 1; n <= 3; ++n) {
    std::vector<int32_t> numbers = Numbers(ReadFile(Path("out" + std::to_string(n) + ".raw")));
    ASSERT_EQ(size_t(3 * kRate), numbers.size()) << n;
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i - 1] + 1, numbers[i]) << "receiver " << n << " at " << i;
    std::vector<int64_t> offsets = Offsets(n);
    ASSERT_GT(offsets.size(), 100u);
    int64_t median = Median(offsets);
    medians.push_back(median);
    // Frames are handed on at their play time, not in bursts: most offsets stay near the median.
    // How near (2 ms for nearly all frames) is measured by bench/zrlib-mixer/zrf-timing.sh; here the
    // bound only has to hold on a busy machine too.
    size_t onTime = size_t(std::count_if(offsets.begin(), offsets.end(),
                                         [&](int64_t o) { return std::llabs(o - median) <= 200000; }));
    EXPECT_GE(onTime * 2, offsets.size()) << "receiver " << n << ": " << onTime << " of " << offsets.size();
    RxTotals t = Totals(r.out, "rx" + std::to_string(n));
    EXPECT_GE(t.reports, 2) << r.out;
    EXPECT_EQ(0, t.lost) << r.out;
    EXPECT_EQ(0, t.overrun) << r.out;
  }
  // The receivers line up with each other within 1 ms.
  auto [lo, hi] = std::minmax_element(medians.begin(), medians.end());
  EXPECT_LE(*hi - *lo, 10000) << "medians spread " << (*hi - *lo) / 10000.0 << " ms";
  // Each output was announced in time once and stayed so.
  std::regex sync("indication tx CONTROL_IND XMITTER_IO_STATS 2 ");
  EXPECT_EQ(3, std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), sync), std::sregex_iterator())) << r.out;
}

TEST_F(ZrfGraph, AReceiverOverItsQueueLimitDropsTheOldestFramesAsOverruns) {
  // 2304 bytes a millisecond held for a second: more than the 1536 bytes per millisecond of
  // ExpiryPeriod that the queue may hold.
  const char* wide = "pcm=1 rate=96000 channels=6 sample=S32";
  fs::path file = Path("wide.raw");
  std::ofstream(file, std::ios::binary) << std::string(2304000 * 3, '\x11');
  std::string g = std::string("element tx MEDIA_AUDIO_ZRF_XMITTER ") + wide + " window=6000\n" +
                  "element src TEST_ENDPOINT read=" + file.string() + " " + wide + " paced=10\nlink src tx\n" +
                  "element rx1 MEDIA_AUDIO_ZRF_RECEIVER clock=sync release=1000 expiry=1000 stats=500\n"
                  "element out1 TEST_ENDPOINT write=" + Path("out1.raw").string() + " " + wide + "\n"
                  "link tx rx1.secondary\nlink rx1.primary out1\n";
  Result r = RunGraph(g);
  ASSERT_EQ(0, r.status) << r.out;
  RxTotals t = Totals(r.out, "rx1");
  EXPECT_GT(t.overrun, 10) << r.out;
  // Dropping the oldest frame is no gap; the announcement after a second without release moves
  // the output to the receiver's clock, which the receiver counts as one.
  EXPECT_LE(t.lost, 2) << r.out;
}

TEST_F(ZrfGraph, PassThroughToAnUnclockedReceiverKeepsTheStreamInOrder) {
  std::string g = "element tx MEDIA_AUDIO_ZRF_XMITTER rate=8000 channels=1 sample=S32\n" + Source(3);
  g += Receiver(1, "clock=off", 1);
  Result r = RunGraph(g);
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int32_t> numbers = Numbers(ReadFile(Path("out1.raw")));
  ASSERT_EQ(size_t(kRate), numbers.size());
  // What reached the transmitter before its output was active is not kept.
  EXPECT_LT(numbers[0], kRate);
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i - 1] + 1, numbers[i]) << i;
}

TEST_F(ZrfGraph, AQueuedOutputSendsTheEndOfAStreamWithoutWaitingForMoreInput) {
  // The reader sends all at once; beyond the first window (about four seconds of this stream) the
  // output keeps up only as the receiver's credit returns. It starts at the stream time of the wall
  // clock when it turned active, so it skips as much of the stream as its activation took after the
  // input's: up to a second of that is allowed for a busy machine.
  std::string g = "element tx MEDIA_AUDIO_ZRF_XMITTER rate=8000 channels=1 sample=S32 window=10000\n"
                  "element src TEST_ENDPOINT read=" + Counter(8).string() + " " + kFormat + "\nlink src tx\n";
  g += Receiver(1, "clock=off", 6.9);
  Result r = RunGraph(g);
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int32_t> numbers = Numbers(ReadFile(Path("out1.raw")));
  ASSERT_EQ(size_t(6.9 * kRate), numbers.size());
  EXPECT_LT(numbers[0], kRate);
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i - 1] + 1, numbers[i]) << i;
}

TEST_F(ZrfGraph, AReceiverFeedsAClockedMixerThroughACorrectingBuffer) {
  if (Shell("command -v sox ffmpeg >/dev/null 2>&1").status != 0) GTEST_SKIP() << "sox or ffmpeg not installed";
  fs::path in = Path("sine.wav");
  Shell("sox -q -n -r 48000 -c 2 -b 16 " + in.string() + " synth 7 sine 1000 gain -6.02");
  fs::path out = Path("mixed.wav");
  Result r = RunGraphGivenRealTime("element src TEST_ENDPOINT read=" + in.string() + " paced=10\n"
                                   "element tx MEDIA_AUDIO_ZRF_XMITTER rate=48000 channels=2 sample=S16 "
                                   "window=2000\n"
                                   "element rx MEDIA_AUDIO_ZRF_RECEIVER clock=sync release=100 expiry=500\n"
                                   "element mix MEDIA_AUDIO_MIXER clock=sync period=10 rate=48000\n"
                                   "element out TEST_ENDPOINT write=" + out.string() + " seconds=5\n"
                                   "link src tx\nlink tx rx.secondary\nlink rx.primary mix\nlink mix out\n",
                                   kMixerLateStep);
  ASSERT_EQ(0, r.status) << r.out;
  // The receiver announces a clock of its own (UNSYNC): the mixer's buffer for it corrects, so its
  // statistics carry a reload interval (-1 in queue mode).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("MIXER_INPUT_STATS(( \\d+){12}) (\\d+) "))) << r.out;
  EXPECT_NE("4294967295", m[3].str()) << r.out;
  // The sine comes through at its level once the new input has faded in.
  Result level = Shell("ffmpeg -hide_banner -nostats -i " + out.string() +
                       " -af \"atrim=start=3.6,pan=mono|c0=c0,astats=measure_overall=none:measure_perchannel=Peak_level\""
                       " -f null - 2>&1");
  ASSERT_TRUE(std::regex_search(level.out, m, std::regex("Peak level dB: (-?[0-9.]+)"))) << level.out;
  EXPECT_NEAR(-6.02, std::stod(m[1]), 0.5);
}

TEST_F(ZrfGraph, AnIdleReceiverAnnouncesItsTimingEveryTickPeriod) {
  // Each receiver's feed logs the announcements it gets back; nothing is released, so after the one
  // in the activation one follows every max(ExpiryPeriod, 1000) ms. The graph has no end of its own
  // (the receivers keep their feeds' empty requests) and runs into its timeout.
  fs::path empty = Path("empty.raw");
  std::ofstream(empty).close();
  std::string g;
  for (int expiry : {500, 2500}) {
    std::string e = std::to_string(expiry);
    g += "element feed" + e + " TEST_ENDPOINT read=" + empty.string() + " " + kFormat +
         " controls=" + Path("ann" + e + ".log").string() + "\n";
    g += "element rx" + e + " MEDIA_AUDIO_ZRF_RECEIVER clock=sync release=100 expiry=" + e + "\n";
    g += "element sink" + e + " TEST_ENDPOINT write=" + Path("sink" + e + ".raw").string() + " " + kFormat + "\n";
    g += "link feed" + e + " rx" + e + ".secondary\nlink rx" + e + ".primary sink" + e + "\n";
  }
  // Long enough for three whole periods of the slower receiver after the first.
  Result r = RunGraph(g, true, "--timeout 13");
  ASSERT_EQ(3, r.status) << r.out;
  for (int expiry : {500, 2500}) {
    SCOPED_TRACE(expiry);
    std::istringstream log(ReadFile(Path("ann" + std::to_string(expiry) + ".log")));
    std::vector<int64_t> at;
    uint64_t now, send, play;
    while (log >> now >> send >> play) {
      at.push_back(int64_t(now));
      EXPECT_EQ(int64_t(expiry) * 10000, int64_t(play - send));  // PlayTime = SendTime + ExpiryPeriod
    }
    ASSERT_GE(at.size(), 5u);
    // The tick period, not rounded up to whole seconds of the idle timer: that would lengthen every
    // gap, while a starved thread on a busy machine lengthens one now and then (and shortens the
    // next). Hence the median gap judges it; the tolerance is far from the next second.
    const int64_t tick = std::max(expiry, 1000) * int64_t(10000);
    std::vector<int64_t> gaps;
    for (size_t i = 2; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(tick, gaps[gaps.size() / 2], 2000000) << testing::PrintToString(gaps);
  }
}

TEST_F(ZrfGraph, TheServersOwnThreadsServeTransmitterReceiverAndMixer) {
  // With --own-threads only the "ZR Framer" and "Mixer" threads offer these types: the graph opens
  // them there or not at all.
  fs::path quiet = Path("quiet.raw");
  std::ofstream(quiet, std::ios::binary) << std::string(2 * 192000, '\0');  // 2 s of 48 kHz stereo S16
  std::string g = "element tx MEDIA_AUDIO_ZRF_XMITTER rate=8000 channels=1 sample=S32\n" + Source(3);
  g += Receiver(1, "clock=off", 1);
  g += "element mix MEDIA_AUDIO_MIXER clock=off period=500\nelement mixout TEST_ENDPOINT write=" +
       Path("mix.wav").string() + " seconds=1\nelement quiet TEST_ENDPOINT read=" + quiet.string() +
       " pcm=1 rate=48000 channels=2 sample=S16\nlink quiet mix\nlink mix mixout\n";
  Result r = RunGraph(g, true, "--own-threads");
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<int32_t> numbers = Numbers(ReadFile(Path("out1.raw")));
  ASSERT_EQ(size_t(kRate), numbers.size());
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i - 1] + 1, numbers[i]) << i;
  EXPECT_EQ(size_t(44 + 48000 * 4), fs::file_size(Path("mix.wav")));
}

TEST_F(ZrfGraph, OpensWithoutAUsableConfigurationAreRefused) {
  struct Case {
    const char* element;
    const char* reason;
  } cases[] = {
      {"MEDIA_AUDIO_ZRF_XMITTER noconfig=1", "type 46 reason 11"},
      {"MEDIA_AUDIO_ZRF_XMITTER sample=S12", "type 46 reason 6"},
      {"MEDIA_AUDIO_ZRF_RECEIVER noconfig=1", "type 47 reason 11"},
  };
  for (const Case& c : cases) {
    Result r = RunGraph(std::string("element e ") + c.element + "\n");
    EXPECT_EQ(2, r.status) << c.element << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find(std::string("indication e ERROR 29 ") + c.reason)) << c.element << "\n"
                                                                                             << r.out;
  }
}

}  // namespace
