// The device streams run through zr-media-graph against file and null PCMs of a private ALSA
// configuration: rendered audio reaches the PCM's file unchanged and with its gain, a render
// stream starved of audio reports drop-outs and statistics, capture records the PCM's input file,
// and a loopback capture hears what was rendered.
#include <algorithm>
#include <cmath>
#include <map>

#include "zrlib/media/alsa/tests/AlsaFixture.h"
#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace zrlib::media::graphtest {
namespace {

void WriteWav(const fs::path& p, const std::vector<int16_t>& s, int rate = 8000) {
  std::vector<uint8_t> h(44);
  auto put32 = [&](size_t at, uint32_t v) { memcpy(&h[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { memcpy(&h[at], &v, 2); };
  memcpy(&h[0], "RIFF", 4), memcpy(&h[8], "WAVE", 4), memcpy(&h[12], "fmt ", 4), memcpy(&h[36], "data", 4);
  put32(4, uint32_t(36 + s.size() * 2)), put32(16, 16), put16(20, 1), put16(22, 1), put32(24, uint32_t(rate));
  put32(28, uint32_t(rate * 2)), put16(32, 2), put16(34, 16), put32(40, uint32_t(s.size() * 2));
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(h.data()), 44);
  out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
}

std::vector<int16_t> Sine(size_t n, double amplitude = 10000) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * 440 * double(i) / 8000)));
  return s;
}

std::vector<int16_t> Raw(const fs::path& p) {
  std::string b = ReadFile(p);
  std::vector<int16_t> s(b.size() / 2);
  memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

double Rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return std::sqrt(sum / double(s.size()));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DeviceStreams : public GraphToolTest {
 protected:
  DeviceStreams() : GraphToolTest("true", "") {}
  void SetUp() override {
    GraphToolTest::SetUp();
    alsatest::Write(alsatest::DefaultPcm() + alsatest::OutPcm() + alsatest::InPcm());
    fs::remove(alsatest::Path("out.raw"));
  }
  Result Run(const std::string& graph) {
    Result r = RunGraph(graph);
    EXPECT_EQ(0, r.status) << r.out;
    return r;
  }
};

TEST_F(DeviceStreams, RenderedAudioReachesThePcmUnchangedOrWithItsGain) {
  std::vector<int16_t> in = Sine(8000);
  WriteWav(Path("in.wav"), in);
  struct Case {
    const char* name;
    const char* keys;
    double gainDb;
  } cases[] = {{"unity", "", 0}, {"-6 dB", "gain=-6250", -6}, {"-6 dB as a session volume", "gain=-6250 gaintype=endpoint", -6}};
  for (const Case& c : cases) {
    fs::remove(alsatest::Path("out.raw"));
    Run("element src TEST_ENDPOINT read=" + Path("in.wav").string() +
        "\nelement dev MEDIA_AUDIO_RENDER @out rate=8000 channels=1 sample=S16 " + c.keys + "\nlink src dev\n");
    std::vector<int16_t> out = Raw(alsatest::Path("out.raw"));
    ASSERT_EQ(in.size(), out.size()) << c.name;
    if (c.gainDb == 0) {
      EXPECT_EQ(in, out) << c.name;
    }
    EXPECT_NEAR(c.gainDb, 20 * std::log10(Rms(out) / Rms(in)), 0.1) << c.name;
  }
}

// The system's configuration hints its null plugin as "null": a PCM like any other.
TEST_F(DeviceStreams, APcmNamedNullPlaysIntoTheNullPlugin) {
  alsatest::Write(alsatest::DefaultPcm() +
                  "pcm.null { hint { show on description \"Discard all samples\" } }\n");
  WriteWav(Path("in.wav"), Sine(8000));
  Result r = Run("element src TEST_ENDPOINT read=" + Path("in.wav").string() +
                 "\nelement dev MEDIA_AUDIO_RENDER @null rate=8000 channels=1 sample=S16\nlink src dev\n");
  EXPECT_EQ(std::string::npos, r.out.find("ERROR")) << r.out;
}

// A listed PCM that does not open (a card that is gone) fails the open with the element's type and
// the reason, and the log names the PCM.
TEST_F(DeviceStreams, APcmThatDoesNotOpenNamesTheElementAndTheReason) {
  alsatest::Write(alsatest::DefaultPcm() +
                  alsatest::Pcm("gone", "  type hw\n  card 99", "Gone card|IOIDOutput"));
  WriteWav(Path("in.wav"), Sine(8000));
  Result r =
      RunGraph("element src TEST_ENDPOINT read=" + Path("in.wav").string() +
               "\nelement dev MEDIA_AUDIO_RENDER @gone rate=8000 channels=1 sample=S16\nlink src dev\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 39 reason 4")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("the PCM \"gone\" does not open")) << r.out;
}

// Ten minutes of audio as fast as the sender's credit allows: thousands of hand-overs between the
// element, its worker and the sender, with acknowledgements gathered and the device event set only
// when it is not already pending. A lost wake-up or credit held back for good stalls the stream
// (the tool's time limit); every sample must arrive in order.
TEST_F(DeviceStreams, ALongStreamReachesThePcmWholeAndInOrder) {
  std::vector<int16_t> in(8000 * 600);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i * 7919 % 65521 - 32760);  // no repeating period
  WriteWav(Path("long.wav"), in);
  Run("element src TEST_ENDPOINT read=" + Path("long.wav").string() +
      "\nelement dev MEDIA_AUDIO_RENDER @out rate=8000 channels=1 sample=S16\nlink src dev\n");
  std::vector<int16_t> out = Raw(alsatest::Path("out.raw"));
  ASSERT_EQ(in.size(), out.size());
  EXPECT_TRUE(in == out);
}

// A sender that paces itself (30 ms messages in real time) into a PCM that plays at once: the PCM
// runs dry between messages (an underrun each time), and what arrives between the worker's looks is
// less than the batch that makes data wake it for such a PCM. One second of 48 kHz stereo is more
// than the sender's window, so audio the worker failed to take would stall the sender for good (the
// tool's time limit); every sample must arrive, in order, and the end be confirmed. The smoothing
// buffer may put silence before the last piece (a drain tops a stopped buffer up to its start
// level): the tone stays above zero so that silence can be told from it.
TEST_F(DeviceStreams, AudioSentInRealTimeToAPcmThatPlaysAtOnceArrivesWholeAndInOrder) {
  const std::string gen = "element gen MEDIA_AUDIO_GENERATOR rate=48000 channels=2 samples=48000 period=30 "
                          "ch0=440:536870911:1073741823:0 ch1=440:536870911:1073741823:0";
  Result r = Run(gen + " clock=sync\nelement dev MEDIA_AUDIO_RENDER @out rate=48000 channels=2 sample=S16\nlink gen dev\n");
  EXPECT_NE(std::string::npos, r.out.find("indication gen RX_EMPTY")) << r.out;
  Run(gen + "\nelement keep TEST_ENDPOINT write=" + Path("sent.raw").string() + " pcm=1\nlink gen keep\n");
  std::vector<int16_t> sent = Raw(Path("sent.raw")), played = Raw(alsatest::Path("out.raw"));
  ASSERT_EQ(96000u, sent.size());
  ASSERT_EQ(0, std::count(sent.begin(), sent.end(), 0));
  std::erase(played, 0);
  EXPECT_TRUE(sent == played) << played.size() << " samples played";
}

// A sound server's PCM reports an underrun once the stream's last audio has played (the null and
// file PCMs above never do): the stream must take that as running dry and confirm the end, or the
// reader never hears RX_EMPTY and the tool runs into its time limit.
TEST_F(DeviceStreams, TheEndOfAStreamIsConfirmedOnADeviceThatReportsItsUnderrun) {
  if (!alsatest::Pulse::Installed()) GTEST_SKIP() << "no pulseaudio";
  alsatest::Pulse pulse;
  ASSERT_TRUE(pulse.Start()) << "pulseaudio did not start";
  alsatest::Write(alsatest::DefaultPcm() + pulse.Pcm());
  WriteWav(Path("in.wav"), Sine(4000));  // 0.5 s
  Result r = Run("element src TEST_ENDPOINT read=" + Path("in.wav").string() +
                 "\nelement dev MEDIA_AUDIO_RENDER @pulse rate=8000 channels=1 sample=S16\nlink src dev\n");
  EXPECT_NE(std::string::npos, r.out.find("indication src RX_EMPTY")) << r.out;
}

// "fixed" takes only two channels of float samples and stores them in its file as 16-bit samples: a
// mono 16-bit stream goes through the converter both ways.
TEST_F(DeviceStreams, AStreamInAFormatThePcmLacksIsConvertedWithoutAudibleLoss) {
  alsatest::Write(alsatest::DefaultPcm() + alsatest::FloatStereoPcm());
  std::vector<int16_t> in = Sine(8000);
  WriteWav(Path("in.wav"), in);
  Run("element src TEST_ENDPOINT read=" + Path("in.wav").string() +
      "\nelement dev MEDIA_AUDIO_RENDER @fixed rate=8000 channels=1 sample=S16\nlink src dev\n");
  std::vector<int16_t> stereo = Raw(alsatest::Path("fixed.raw"));
  ASSERT_GE(stereo.size(), 2 * in.size());
  std::vector<int16_t> left(in.size()), right(in.size());
  for (size_t i = 0; i < in.size(); ++i) left[i] = stereo[2 * i], right[i] = stereo[2 * i + 1];
  EXPECT_EQ(left, right);
  // The channel mapping may scale the signal: the noise is what remains after the best fit.
  double xy = 0, xx = 0;
  for (size_t i = 0; i < in.size(); ++i) xy += double(in[i]) * left[i], xx += double(in[i]) * in[i];
  double a = xy / xx, noise = 0;
  for (size_t i = 0; i < in.size(); ++i) noise += std::pow(left[i] - a * in[i], 2);
  EXPECT_GT(a, 0.5);
  EXPECT_GE(10 * std::log10(a * a * xx / std::max(noise, 1e-9)), 60.0);
}

TEST_F(DeviceStreams, AStarvedRenderStreamReportsDropOutsAndStatisticsOnItsTicks) {
  WriteWav(Path("short.wav"), Sine(800));  // 0.1 s, then nothing more
  Result r = Run("element src TEST_ENDPOINT read=" + Path("short.wav").string() +
                 "\nelement dev MEDIA_AUDIO_RENDER @out rate=8000 channels=1 dropout=100 stats=200"
                 "\nelement gen MEDIA_AUDIO_GENERATOR rate=8000 clock=sync samples=endless ch0=440:1000:0:0"
                 "\nelement keep TEST_ENDPOINT write=" + Path("keep.raw").string() + " pcm=1 seconds=1"
                 "\nlink src dev\nlink gen keep\n");
  EXPECT_GE(Count(r.out, "indication dev CONTROL_IND DROP_OUT"), 3u) << r.out;
  EXPECT_GE(Count(r.out, "indication dev CONTROL_IND RENDER_STATS"), 2u) << r.out;
}

TEST_F(DeviceStreams, CaptureRecordsThePcmsInputFile) {
  std::vector<int16_t> in = Sine(8000, 3000);
  std::ofstream(alsatest::Path("in.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * 2));
  Run("element mic MEDIA_AUDIO_CAPTURE @in rate=8000 channels=1 sample=S16\nelement rec TEST_ENDPOINT write=" +
      Path("rec.raw").string() + " pcm=1 rate=8000 seconds=0.5\nlink mic rec\n");
  std::vector<int16_t> got = Raw(Path("rec.raw"));
  ASSERT_EQ(4000u, got.size());
  EXPECT_EQ(std::vector<int16_t>(in.begin(), in.begin() + 4000), got);
}

TEST_F(DeviceStreams, CaptureGainScalesTheRecordedAudioInWholeDecibels) {
  std::vector<int16_t> in = Sine(8000, 3000);
  std::ofstream(alsatest::Path("in.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * 2));
  struct Case {
    const char* gain;
    double db;
  } cases[] = {{"-6250", -6}, {"-50000", -48}};
  for (const Case& c : cases) {
    Run(std::string("element mic MEDIA_AUDIO_CAPTURE @in rate=8000 channels=1 sample=S16 gain=") + c.gain +
        "\nelement rec TEST_ENDPOINT write=" + Path("rec.raw").string() + " pcm=1 rate=8000 seconds=0.5\nlink mic rec\n");
    std::vector<int16_t> got = Raw(Path("rec.raw"));
    ASSERT_EQ(4000u, got.size()) << c.gain;
    EXPECT_NEAR(c.db, 20 * std::log10(Rms(got) / Rms(std::vector<int16_t>(in.begin(), in.begin() + 4000))), 0.1)
        << c.gain;
  }
}

TEST_F(DeviceStreams, LoopbackCaptureHearsWhatWasRendered) {
  std::vector<int16_t> in = Sine(8000);
  WriteWav(Path("in.wav"), in);
  Run("element src TEST_ENDPOINT read=" + Path("in.wav").string() +
      "\nelement dev MEDIA_AUDIO_RENDER @out rate=8000 channels=1 sample=S16"
      "\nelement tap MEDIA_AUDIO_CAPTURE @out rate=8000 channels=1 sample=S16"
      "\nelement rec TEST_ENDPOINT write=" + Path("tap.raw").string() + " pcm=1 rate=8000 seconds=0.9"
      "\nlink src dev\nlink tap rec\n");
  std::vector<int16_t> got = Raw(Path("tap.raw"));
  ASSERT_EQ(7200u, got.size());
  EXPECT_EQ(std::vector<int16_t>(in.begin(), in.begin() + 7200), got);
}

// A stream opened without an address goes to the "default" PCM's device; without one the open is
// refused with PVD_RESOURCE_NOT_FOUND (9).
TEST_F(DeviceStreams, TheDefaultDeviceIsTheDefaultPcmsAndMissingItRefusesTheOpen) {
  WriteWav(Path("in.wav"), Sine(800));
  std::string graph = "element src TEST_ENDPOINT read=" + Path("in.wav").string() +
                      "\nelement dev MEDIA_AUDIO_RENDER rate=8000 channels=1\nlink src dev\n";
  Run(graph);
  alsatest::Write(alsatest::OutPcm() + alsatest::InPcm());
  Result r = RunGraph(graph);
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(r.out.find("indication dev ERROR 9 "), std::string::npos) << r.out;
}

// The PCM goes away while a stream plays into it: the device is dropped, its stream ends with an
// error to its user, and the run ends instead of hanging in the stream's destruction.
TEST_F(DeviceStreams, APcmRemovedUnderARunningStreamEndsItWithoutAHang) {
  fs::path g = Path("graph.txt");
  std::ofstream(g) << "element gen MEDIA_AUDIO_GENERATOR rate=8000 clock=sync samples=endless ch0=440:1000:0:0\n"
                      "element dev MEDIA_AUDIO_RENDER @out rate=8000 channels=1\nlink gen dev\n";
  FILE* p = popen((std::string(MEDIA_GRAPH_TOOL) + " --timeout 30 " + g.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    out += line;
    if (std::string(line).rfind("linked gen dev", 0) == 0) break;
  }
  alsatest::Write(alsatest::DefaultPcm() + alsatest::InPcm());
  while (fgets(line, sizeof line, p)) out += line;
  int st = pclose(p);
  EXPECT_EQ(2, WIFEXITED(st) ? WEXITSTATUS(st) : -1) << out;  // an element failed, not a time-out
  EXPECT_NE(out.find("indication dev ERROR"), std::string::npos) << out;
}

// No PCM is listed, so the cards of --cards are offered by UUID: their streams keep the
// configured format (no conversion) and move audio on the 10 ms poll.
TEST_F(DeviceStreams, ACardsPcmOfferedByUuidPlaysAndRecordsInTheConfiguredFormat) {
  alsatest::Write("pcm.null { type null }\npcm.card0 {\n  type file\n  slave.pcm \"null\"\n  file \"" +
                  alsatest::Path("card0.out") + "\"\n  infile \"" + alsatest::Path("in.raw") + "\"\n  format \"raw\"\n}\n");
  std::ofstream(Path("cards.txt")) << "card 0 Test - Test card\npcm 0 both card0\n";
  std::vector<int16_t> in = Sine(8000);
  WriteWav(Path("in.wav"), in);
  std::ofstream(alsatest::Path("in.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * 2));
  auto run = [&](const std::string& graph) {
    fs::path g = Path("graph.txt");
    std::ofstream(g) << graph;
    std::string out;
    FILE* p = popen((std::string(MEDIA_GRAPH_TOOL) + " --timeout 30 --cards " + Path("cards.txt").string() + " " +
                     g.string() + " 2>&1").c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) out += line;
    int st = p ? pclose(p) : -1;
    EXPECT_EQ(0, WIFEXITED(st) ? WEXITSTATUS(st) : -1) << out;
  };
  run("element src TEST_ENDPOINT read=" + Path("in.wav").string() +
      "\nelement dev MEDIA_AUDIO_RENDER @uuid:Test,0 rate=8000 channels=1 sample=S16\nlink src dev\n");
  // A renderer whose input comes late on a busy machine keeps the card fed with silence: leading
  // zeros and runs of zero samples (the sine has none) are taken out of both; every other sample
  // of the file comes once, in order.
  auto sound = [](const std::vector<int16_t>& v) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < v.size();) {
      size_t zeros = 0;
      while (i + zeros < v.size() && v[i + zeros] == 0) ++zeros;
      if (zeros >= 16 || (zeros && out.empty())) {
        i += zeros;
        continue;
      }
      const size_t n = std::max<size_t>(zeros, 1);
      out.insert(out.end(), v.begin() + std::ptrdiff_t(i), v.begin() + std::ptrdiff_t(i + n));
      i += n;
    }
    return out;
  };
  std::vector<int16_t> want = sound(in), played = sound(Raw(alsatest::Path("card0.out")));
  ASSERT_GE(played.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), played.begin()))
      << "first difference at sample " << std::mismatch(want.begin(), want.end(), played.begin()).first - want.begin()
      << " of " << want.size();

  run("element mic MEDIA_AUDIO_CAPTURE @uuid:Test,0 rate=8000 channels=1 sample=S16\nelement rec TEST_ENDPOINT write=" +
      Path("rec.raw").string() + " pcm=1 rate=8000 seconds=0.5\nlink mic rec\n");
  std::vector<int16_t> got = Raw(Path("rec.raw"));
  ASSERT_EQ(4000u, got.size());
  EXPECT_EQ(std::vector<int16_t>(in.begin(), in.begin() + 4000), got);
}

}  // namespace
}  // namespace zrlib::media::graphtest
