// The FFmpeg elements from the outside, through zr-media-graph: the ffmpeg command-line tool makes
// the fixtures and is the judge of what the file source, the resampler and the codecs produce.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

std::vector<int16_t> RawSamples(const fs::path& p) {
  std::string b = ReadFile(p);
  std::vector<int16_t> s(b.size() / 2);
  if (!s.empty()) memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

struct Match {
  double snr = -1000;  // dB of want against the difference
  int lag = 0;         // got is this many samples ahead of want
  int maxDiff = 0;
  size_t compared = 0;
};

// How got compares with want when got runs lag samples ahead.
Match At(const std::vector<int16_t>& got, const std::vector<int16_t>& want, int lag, size_t most) {
  size_t gi = lag > 0 ? size_t(lag) : 0, wi = lag < 0 ? size_t(-lag) : 0;
  if (gi >= got.size() || wi >= want.size()) return Match{};
  size_t n = std::min({got.size() - gi, want.size() - wi, most});
  double signal = 0, noise = 0;
  int maxDiff = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = double(got[gi + i]) - double(want[wi + i]);
    signal += double(want[wi + i]) * want[wi + i];
    noise += d * d;
    maxDiff = std::max(maxDiff, int(std::fabs(d)));
  }
  return Match{10 * std::log10(signal / std::max(noise, 1e-9)), lag, maxDiff, n};
}

// The best alignment of got against want within maxLag samples (found on the first 16384).
Match Compare(const std::vector<int16_t>& got, const std::vector<int16_t>& want, int maxLag = 2000) {
  Match best;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    Match m = At(got, want, lag, 16384);
    if (m.compared >= 1000 && m.snr > best.snr) best = m;
  }
  return At(got, want, best.lag, SIZE_MAX);
}

std::string Describe(const Match& m) {
  return "snr " + std::to_string(m.snr) + " dB, lag " + std::to_string(m.lag) + ", max diff " +
         std::to_string(m.maxDiff) + ", " + std::to_string(m.compared) + " samples";
}

class FfmpegGraph : public GraphToolTest {
 protected:
  FfmpegGraph() : GraphToolTest("ffmpeg", "ffmpeg not installed") {}
  // Runs the ffmpeg command line quietly; true when it succeeded.
  bool Ffmpeg(const std::string& args) { return Shell("ffmpeg -nostdin -y -loglevel error " + args + " 2>&1").status == 0; }
  // A tagged five-second 440 Hz sine in the given container and codec.
  fs::path Fixture(const std::string& name, const std::string& codec, int rate = 44100) {
    fs::path p = Path(name);
    EXPECT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:duration=5:sample_rate=" + std::to_string(rate) +
                       " -ac 2 -metadata artist=Someone -metadata title=Tune -metadata album=Disc " + codec + " " +
                       p.string()));
    return p;
  }
};

TEST_F(FfmpegGraph, FileSourceThroughTheResamplerMatchesTheCliAt8kHz) {
  struct Case {
    const char* name;
    const char* file;
    const char* codec;
    const char* decoded;  // the resampler's input: what the file source decodes to
  } cases[] = {
      {"MP3", "x.mp3", "-c:a libmp3lame -b:a 192k", "channels=2 planar=1 sample=FLOAT"},
      {"AAC", "x.m4a", "-c:a aac -b:a 192k", "channels=2 planar=1 sample=FLOAT"},
      {"FLAC", "x.flac", "-c:a flac", "channels=2 sample=S16"},
      {"Vorbis", "x.ogg", "-c:a libvorbis -q:a 6", "channels=2 planar=1 sample=FLOAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = Fixture(c.file, c.codec), out = Path("out.wav"), ref = Path("ref.raw");
    fs::remove(out);
    ASSERT_TRUE(Ffmpeg("-i " + in.string() + " -ar 8000 -ac 1 -f s16le " + ref.string()));
    Result r = RunGraph("element src MEDIA_AUDIO_FILE_SOURCE path=" + in.string() + " info=1000 metadata=1\n" +
                        "element rs MEDIA_AUDIO_RESAMPLER rate=44100 " + c.decoded +
                        " out_rate=8000 out_channels=1 out_sample=S16\n"
                        "element dst TEST_ENDPOINT write=" + out.string() + "\nlink src rs\nlink rs dst\n");
    ASSERT_EQ(0, r.status) << r.out;
    Match m = Compare(Samples(out), RawSamples(ref));
    EXPECT_GE(m.snr, 50) << Describe(m);
    EXPECT_EQ(Samples(out).size(), RawSamples(ref).size());
    EXPECT_NE(std::string::npos, r.out.find("props src DURATION 50")) << r.out;  // 5000 ms and a frame
    for (const char* tag : {"ARTIST Someone", "TITLE Tune", "ALBUM Disc"})
      EXPECT_NE(std::string::npos, r.out.find(std::string("props src ") + tag)) << r.out;
    // A position at the start and then one per second of stream time.
    size_t positions = 0;
    for (size_t at = 0; (at = r.out.find("POSITION", at)) != std::string::npos; ++at) ++positions;
    EXPECT_GE(positions, 5u) << r.out;
    EXPECT_LE(positions, 7u) << r.out;
  }
}

// Clocked (SYNC, 20 ms): 3840 bytes of 48 kHz S16 stereo per tick, so a second of audio takes about
// a second, and the audio is the same as unclocked.
TEST_F(FfmpegGraph, ClockedFileSourcePlaysInRealTime) {
  fs::path in = Path("x.flac"), out = Path("out.wav"), ref = Path("ref.raw");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 -ac 2 -c:a flac " + in.string()));
  ASSERT_TRUE(Ffmpeg("-i " + in.string() + " -f s16le " + ref.string()));
  auto start = std::chrono::steady_clock::now();
  Result r = RunGraph("element src MEDIA_AUDIO_FILE_SOURCE path=" + in.string() + " clock=sync period=20\n" +
                      "element dst TEST_ENDPOINT write=" + out.string() + "\nlink src dst\n");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(Samples(out) == RawSamples(ref));
  EXPECT_GE(took.count(), 900) << "paced by its clock, not by credit";
}

TEST_F(FfmpegGraph, ResamplerIsWithinOneStepOfTheCliSwresample) {
  struct Case {
    const char* name;
    int inRate, outRate, channels;
    const char* sample;  // our name and the CLI's raw format
    const char* cliFormat;
  } cases[] = {
      {"44.1 to 48 kHz stereo", 44100, 48000, 2, "S16", "s16le"},
      {"48 to 8 kHz stereo", 48000, 8000, 2, "S16", "s16le"},
      {"24-bit 48 to 8 kHz", 48000, 8000, 2, "S24", "s24le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ch = std::to_string(c.channels), inRate = std::to_string(c.inRate);
    fs::path in = Path("in.raw"), out = Path("out.wav"), ref = Path("ref.raw");
    fs::remove(out);
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=1000:duration=3:sample_rate=" + inRate + " -ac " + ch + " -f " +
                       c.cliFormat + " " + in.string()));
    ASSERT_TRUE(Ffmpeg("-f " + std::string(c.cliFormat) + " -ar " + inRate + " -ac " + ch + " -i " + in.string() +
                       " -ar " + std::to_string(c.outRate) + " -f s16le " + ref.string()));
    Result r = RunGraph("element src TEST_ENDPOINT read=" + in.string() + " pcm=1 rate=" + inRate + " channels=" + ch +
                        " sample=" + c.sample + "\n" + "element rs MEDIA_AUDIO_RESAMPLER rate=" + inRate +
                        " channels=" + ch + " sample=" + c.sample + " out_rate=" + std::to_string(c.outRate) +
                        " out_sample=S16\nelement dst TEST_ENDPOINT write=" + out.string() +
                        "\nlink src rs\nlink rs dst\n");
    ASSERT_EQ(0, r.status) << r.out;
    Match m = Compare(Samples(out), RawSamples(ref), 16);
    EXPECT_EQ(0, m.lag) << Describe(m);
    EXPECT_LE(m.maxDiff, 1) << Describe(m);
    EXPECT_EQ(Samples(out).size(), RawSamples(ref).size());
  }
}

TEST_F(FfmpegGraph, ResamplerOpenedForTxConvertsTheSecondaryFormatIntoThePrimary) {
  fs::path in = Path("in.raw"), out = Path("out.raw"), ref = Path("ref.raw");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=1000:duration=2:sample_rate=48000 -f s16le " + in.string()));
  ASSERT_TRUE(Ffmpeg("-f s16le -ar 48000 -ac 1 -i " + in.string() + " -ar 16000 -f s16le " + ref.string()));
  Result r = RunGraph("element src TEST_ENDPOINT read=" + in.string() + " pcm=1 rate=48000\n" +
                      "element rs MEDIA_AUDIO_RESAMPLER mode=tx rate=16000 out_rate=48000\n"
                      "element dst TEST_ENDPOINT write=" + out.string() +
                      " pcm=1 rate=16000\nlink src rs.secondary\nlink rs.primary dst\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(ReadFile(ref) == ReadFile(out));
}

TEST_F(FfmpegGraph, ResamplerWithEqualFormatsPassesTheAudioThroughUnchanged) {
  fs::path in = Path("in.raw"), out = Path("out.raw");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=1000:duration=2:sample_rate=16000 -f s16le " + in.string()));
  Result r = RunGraph("element src TEST_ENDPOINT read=" + in.string() + " pcm=1 rate=16000\n" +
                      "element rs MEDIA_AUDIO_RESAMPLER rate=16000\n"
                      "element dst TEST_ENDPOINT write=" + out.string() + " pcm=1 rate=16000\nlink src rs\nlink rs dst\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(ReadFile(in) == ReadFile(out));
}

// A resampler set for other samples than its sender announces would read them wrongly (noise, or
// another pitch): it refuses them with the error of what differs.
TEST_F(FfmpegGraph, ResamplerSetForAnotherFormatThanItsSenderAnnouncesRefusesIt) {
  fs::path in = Path("in.raw");
  ASSERT_TRUE(
      Ffmpeg("-f lavfi -i sine=frequency=1000:duration=1:sample_rate=16000 -ac 2 -f s16le " + in.string()));
  const struct {
    const char* Row;
    const char* Keys;
    const char* Error;
  } rows[] = {
      {"FLOAT against S16", "rate=16000 channels=2 sample=FLOAT", "ERROR 33 type 45 reason 6"},
      {"planar against interleaved", "rate=16000 channels=2 sample=S16 planar=1",
       "ERROR 33 type 45 reason 4"},
      {"8 kHz against 16 kHz", "rate=8000 channels=2 sample=S16", "ERROR 33 type 45 reason 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    Result r = RunGraph("element src TEST_ENDPOINT read=" + in.string() +
                        " pcm=1 rate=16000 channels=2 sample=S16\n" + "element rs MEDIA_AUDIO_RESAMPLER " +
                        row.Keys +
                        " out_rate=48000 out_channels=2 out_sample=S16\nelement dst TEST_ENDPOINT write=" +
                        Path("out.raw").string() + " pcm=1\nlink src rs\nlink rs dst\n");
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("indication rs " + std::string(row.Error))) << r.out;
  }
}

// A network stream cut off half-way through its announced length: the source reports which kind
// of element failed and why, and the WAV file written up to the cut counts the audio it holds.
TEST_F(FfmpegGraph, ANetworkStreamCutMidwayNamesTheSourceAndTheReasonAndLeavesAWholeFile) {
  fs::path in = Path("in.wav"), out = Path("out.wav"), port = Path("port");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=1000:duration=4:sample_rate=16000 -ac 1 -c:a pcm_s16le " +
                     in.string()));
  // The server picks its port; the graph gets it once the server listens.
  std::ofstream(Path("graph.txt"))
      << "element src MEDIA_AUDIO_NET_SOURCE_PT url=http://127.0.0.1:PORT/in.wav\n"
      << "element dst TEST_ENDPOINT write=" << out.string()
      << " rate=16000 channels=1 sample=S16\nlink src dst\n";
  Result r = Shell("python3 " + std::string(CUT_STREAM_SCRIPT) + " " + in.string() + " " + port.string() +
                   " & S=$!; for i in $(seq 100); do [ -s " + port.string() +
                   " ] && break; sleep 0.1; done; " + "sed -i \"s/PORT/$(cat " + port.string() + ")/\" " +
                   Path("graph.txt").string() + "; " + MEDIA_GRAPH_TOOL + " --timeout 60 " +
                   Path("graph.txt").string() + " 2>&1; s=$?; kill $S 2>/dev/null; exit $s");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("indication src ERROR 33 type 43 reason 17")) << r.out;
  std::string wav = ReadFile(out);
  ASSERT_GT(wav.size(), 44u + 32000) << "less than a second arrived before the cut";
  uint32_t dataSize = 0;
  memcpy(&dataSize, wav.data() + 40, 4);
  EXPECT_EQ(wav.size() - 44, dataSize);
  double seconds = std::stod("0" + Shell("soxi -D " + out.string()).out);
  EXPECT_NEAR(double(wav.size() - 44) / 32000, seconds, 0.01);
}

// Raw AAC packets (each behind its 4-byte length) as an ADTS stream the CLI reads: a 7-byte head
// (MPEG-4, no CRC, AAC LC, the rate's index, the channel count, the frame length) before each.
bool LengthFramedToAdts(const fs::path& in, const fs::path& out, int rate, int channels) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  int index = -1;
  for (int i = 0; i < 12; ++i)
    if (kRates[i] == rate) index = i;
  const std::string text = ReadFile(in);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  std::ofstream o(out, std::ios::binary);
  size_t pos = 0, frames = 0;
  while (index >= 0 && pos + 4 <= bytes.size()) {
    uint32_t n = uint32_t(bytes[pos]) | uint32_t(bytes[pos + 1]) << 8 | uint32_t(bytes[pos + 2]) << 16 |
                 uint32_t(bytes[pos + 3]) << 24;
    pos += 4;
    if (n > bytes.size() - pos) return false;
    const uint32_t len = n + 7;
    const uint8_t head[7] = {0xFF, 0xF1, uint8_t(1 << 6 | index << 2 | (channels >> 2 & 1)),
                             uint8_t((channels & 3) << 6 | (len >> 11 & 3)), uint8_t(len >> 3 & 0xFF),
                             uint8_t((len & 7) << 5 | 0x1F), 0xFC};
    o.write(reinterpret_cast<const char*>(head), 7);
    o.write(reinterpret_cast<const char*>(bytes.data() + pos), n);
    pos += n;
    ++frames;
  }
  return frames > 0 && pos == bytes.size() && bool(o);
}

// Our encoders' packets decode with the CLI; our decoders, fed those packets, come within one step
// of the CLI's decode of the same packets.
TEST_F(FfmpegGraph, CodecsRoundTripAgainstTheCli) {
  fs::path pcm = Path("pcm.raw"), pcm16k = Path("pcm16k.raw"), mp3 = Fixture("src.mp3", "-c:a libmp3lame -b:a 192k");
  fs::path mp3Pcm = Path("src.raw");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:duration=3:sample_rate=48000 -ac 2 -f s16le " + pcm.string()));
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:duration=3:sample_rate=16000 -f s16le " + pcm16k.string()));
  ASSERT_TRUE(Ffmpeg("-i " + mp3.string() + " -f s16le " + mp3Pcm.string()));
  struct Case {
    const char* name;
    const char* type;
    std::string source;     // graph words of the PCM source
    fs::path original;      // the source's audio as S16
    const char* codecKeys;  // format and bit rate
    const char* cliIn;      // how the CLI reads the coded file
    int rate, channels;
    bool adts = false;  // raw packets: the CLI reads them in ADTS frames
  } cases[] = {
      {"MP2", "MEDIA_AUDIO_CODEC_MP2", "TEST_ENDPOINT read=" + pcm.string() + " pcm=1 rate=48000 channels=2", pcm,
       "rate=48000 channels=2 sample=S16 bitrate=128000", "", 48000, 2},
      {"G.722", "MEDIA_AUDIO_CODEC_G722", "TEST_ENDPOINT read=" + pcm16k.string() + " pcm=1 rate=16000", pcm16k,
       "rate=16000 channels=1 sample=S16 bitrate=64000", "-f g722", 16000, 1},
      {"MP3", "MEDIA_AUDIO_CODEC_MP3", "MEDIA_AUDIO_FILE_SOURCE path=" + mp3.string(), mp3Pcm,
       "rate=44100 channels=2 planar=1 sample=FLOAT bitrate=128000", "", 44100, 2},
      {"AAC", "MEDIA_AUDIO_CODEC_AAC", "MEDIA_AUDIO_FILE_SOURCE path=" + mp3.string(), mp3Pcm,
       "rate=44100 channels=2 planar=1 sample=FLOAT bitrate=128000", "-f aac", 44100, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path coded = Path("coded.bin"), ours = Path("ours.wav"), cliDec = Path("cli.raw");
    fs::remove(coded);
    fs::remove(ours);
    std::string ch = std::to_string(c.channels), rate = std::to_string(c.rate);
    if (!c.cliIn) {
      Result r = RunGraph("element src " + c.source + "\nelement enc " + c.type + " mode=encode " + c.codecKeys +
                          "\nelement dec " + c.type + " mode=decode rate=" + rate + " channels=" + ch +
                          " sample=S16\nelement dst TEST_ENDPOINT write=" + ours.string() +
                          "\nlink src enc\nlink enc dec.secondary\nlink dec.primary dst\n");
      ASSERT_EQ(0, r.status) << r.out;
      Match m = Compare(Samples(ours), RawSamples(c.original), 4000);
      EXPECT_GE(m.snr, 20) << "our round trip: " << Describe(m);
      continue;
    }
    fs::path written = c.adts ? Path("coded.len32") : coded;
    Result r = RunGraph("element src " + c.source + "\nelement enc " + c.type + " mode=encode " + c.codecKeys +
                        "\nelement dst TEST_ENDPOINT write=" + written.string() + " pcm=1" +
                        (c.adts ? " framing=len32" : "") + "\nlink src enc\nlink enc dst\n");
    ASSERT_EQ(0, r.status) << r.out;
    if (c.adts) {
      ASSERT_TRUE(LengthFramedToAdts(written, coded, c.rate, c.channels));
    }
    ASSERT_TRUE(Ffmpeg(std::string(c.cliIn) + " -i " + coded.string() + " -ac " + ch + " -f s16le " + cliDec.string()));
    Match m = Compare(RawSamples(cliDec), RawSamples(c.original), 4000);
    EXPECT_GE(m.snr, 20) << "the CLI's decode of our packets: " << Describe(m);

    // The same packets through our decoder (encoder and decoder chained: one packet per message).
    r = RunGraph("element src " + c.source + "\nelement enc " + c.type + " mode=encode " + c.codecKeys +
                 "\nelement dec " + c.type + " mode=decode rate=" + rate + " channels=" + ch +
                 " sample=S16\nelement dst TEST_ENDPOINT write=" + ours.string() +
                 "\nlink src enc\nlink enc dec.secondary\nlink dec.primary dst\n");
    ASSERT_EQ(0, r.status) << r.out;
    m = Compare(Samples(ours), RawSamples(cliDec), 4000);
    EXPECT_LE(m.maxDiff, 1) << "our decode against the CLI's: " << Describe(m);
    EXPECT_GT(m.compared, size_t(c.rate) * c.channels);
  }
}

TEST_F(FfmpegGraph, OpenErrorsNameTheFileSourceAndTheReason) {
  Result r = RunGraph("element src MEDIA_AUDIO_FILE_SOURCE path=" + Path("missing.mp3").string() +
                      "\nelement dst TEST_ENDPOINT write=" + Path("o.wav").string() + "\nlink src dst\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 40 reason 13")) << r.out;
  std::ofstream(Path("junk.mp3")) << "not audio at all";
  r = RunGraph("element src MEDIA_AUDIO_FILE_SOURCE path=" + Path("junk.mp3").string() +
               "\nelement dst TEST_ENDPOINT write=" + Path("o.wav").string() + "\nlink src dst\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 40 reason 17")) << r.out;
  r = RunGraph("element src MEDIA_AUDIO_FILE_SOURCE path=" + Path("junk.mp3").string() +
               " clock=sync period=0\nelement dst TEST_ENDPOINT write=" + Path("o.wav").string() + "\nlink src dst\n");
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 40 reason 16")) << r.out;
  // Codec elements refuse at their factory: no Vorbis encoder (3); a bit rate of 0, from which the
  // PCM window would be divided (16).
  r = RunGraph("element dec MEDIA_AUDIO_CODEC_VORBIS mode=encode rate=44100 channels=2\n");
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 34 reason 3")) << r.out;
  r = RunGraph("element enc MEDIA_AUDIO_CODEC_MP2 mode=encode rate=48000 channels=2 bitrate=0\n");
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 30 reason 16")) << r.out;
}

}  // namespace
