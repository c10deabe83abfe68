// zr-media-graph's RTP kinds against ffmpeg as the independent peer: ffmpeg streams a 1 kHz tone
// as RTP into MEDIA_AUDIO_RTP_SOURCE, and a WAV file leaves through MEDIA_AUDIO_CODEC, MEDIA_RTP and
// NET_UDP for ffmpeg to decode from an SDP description.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

// A shell loop that returns once a UDP socket is bound to the loopback port (at most a minute): a
// sender started earlier would lose what it sends.
std::string AwaitUdpPort(int port) {
  return "for i in $(seq 600); do ss -Hlun 'sport = :" + std::to_string(port) +
         "' | grep -q . && break; sleep 0.1; done";
}

// The tone's frequency from the rising zero crossings of the samples after the first sound, and
// their RMS.
std::pair<double, double> ToneOf(std::vector<int16_t> s, int rate) {
  size_t first = 0;
  while (first < s.size() && std::abs(s[first]) < 100) ++first;
  s.erase(s.begin(), s.begin() + long(first));
  if (s.size() < size_t(rate) / 2) return {0, 0};
  int crossings = 0;
  double power = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    crossings += s[i - 1] < 0 && s[i] >= 0;
    power += double(s[i]) * s[i];
  }
  return {crossings * double(rate) / double(s.size()), std::sqrt(power / double(s.size()))};
}

class MediaGraphRtp : public GraphToolTest {
 protected:
  MediaGraphRtp() : GraphToolTest("ffmpeg", "ffmpeg not installed") {}
};

TEST_F(MediaGraphRtp, AnRtpSourcePlaysWhatFfmpegStreamsToItsPort) {
  struct Case {
    const char* name;
    const char* ffmpegCodec;  // what ffmpeg sends
    const char* keys;         // the source's configuration
  } cases[] = {
      {"PCMU", "-ar 8000 -ac 1 -c:a pcm_mulaw", "coding=pcmu clock=off"},
      {"Opus resampled to 8 kHz mono", "-ar 48000 -ac 2 -c:a libopus -payload_type 111",
       "coding=opus rate=8000 channels=1 clock=off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = zrtest::FreeLoopbackPort();
    fs::path out = Path("out.wav");
    fs::remove(out);
    std::string graph = "element src MEDIA_AUDIO_RTP_SOURCE port=" + std::to_string(port) + " " + c.keys +
                        "\nelement dst TEST_ENDPOINT write=" + out.string() + " seconds=2\nlink src dst\n";
    std::ofstream(Path("graph.txt")) << graph;
    // ffmpeg starts once the program listens and sends for six seconds, the program keeps two.
    Result r = Shell("(" + AwaitUdpPort(port) + "; ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=1000:duration=6 " +
                     std::string(c.ffmpegCodec) + " -f rtp rtp://127.0.0.1:" + std::to_string(port) +
                     " >/dev/null 2>&1) & " + MEDIA_GRAPH_TOOL + " --timeout 60 " + Path("graph.txt").string() +
                     " 2>&1; wait");
    EXPECT_EQ(0, r.status) << r.out;
    auto [freq, rms] = ToneOf(Samples(out), 8000);
    EXPECT_NEAR(1000, freq, 5) << r.out;
    EXPECT_GT(rms, 1000) << r.out;
  }
}

TEST_F(MediaGraphRtp, AWavFileLeavesAsPcmuRtpThatFfmpegDecodes) {
  int port = zrtest::FreeLoopbackPort();
  fs::path in = Path("in.wav"), got = Path("got.raw"), sdp = Path("s.sdp");
  ASSERT_EQ(0, Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=8 -ar 8000 -ac 1 "
                     "-c:a pcm_s16le " + in.string()).status);
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tone\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio "
                     << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  std::ofstream(Path("graph.txt")) << "element src TEST_ENDPOINT read=" << in.string()
                                   << "\nelement enc MEDIA_AUDIO_CODEC coding=pcmu\nelement rtp MEDIA_RTP "
                                      "coding=pcmu\nelement udp NET_UDP to=127.0.0.1:"
                                   << port << "\nlink src enc\nlink enc rtp\nlink rtp udp\n";
  // ffmpeg listens first (until it has two seconds, and for its first packet as long as the program
  // may run); the program sends eight unpaced once it does.
  // (Waited for by its process id: a search by name also finds the shell that runs this line.)
  Result r = Shell("timeout 90 ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp -listen_timeout 70 "
                   "-i " + sdp.string() + " -t 2 -ac 1 -ar 8000 -f s16le " + got.string() +
                   " >/dev/null 2>&1 & F=$!; " + AwaitUdpPort(port) + "; " + MEDIA_GRAPH_TOOL +
                   " --timeout 60 " + Path("graph.txt").string() + " 2>&1; s=$?; wait $F; exit $s");
  EXPECT_EQ(0, r.status) << r.out;
  std::string bytes = ReadFile(got);
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
  auto [freq, rms] = ToneOf(s, 8000);
  EXPECT_NEAR(1000, freq, 5) << r.out;
  EXPECT_GT(rms, 1000) << r.out;
}

// RTP packets as the relay logged them.
struct Packet {
  int pt, seq;
  uint32_t ts;
  int bytes;
  double ms;
};
std::vector<Packet> Packets(const fs::path& log) {
  std::vector<Packet> out;
  std::ifstream in(log);
  for (Packet p{}; in >> p.pt >> p.seq >> p.ts >> p.bytes >> p.ms;) out.push_back(p);
  return out;
}

// How well the samples after the first sound follow one sine of freq (best phase and amplitude):
// the correlation of the samples with their projection on it.
double ToneCorrelation(const std::vector<int16_t>& s, int rate, double freq) {
  size_t first = 0;
  while (first < s.size() && std::abs(s[first]) < 100) ++first;
  first += size_t(rate) / 10;  // the codec's start
  double a = 0, b = 0, power = 0;
  size_t n = 0;
  for (size_t i = first; i < s.size(); ++i, ++n) {
    double w = 2 * M_PI * freq * double(i) / rate;
    a += s[i] * std::sin(w);
    b += s[i] * std::cos(w);
    power += double(s[i]) * s[i];
  }
  if (n < size_t(rate) / 2 || power == 0) return 0;
  return std::sqrt((a * a + b * b) * 2 / double(n) / power);
}

// Opus RTP runs its clock at 48 kHz whatever rate the encoder takes: a packet of 20 ms steps the
// timestamp by 960, and every rate sends.
TEST_F(MediaGraphRtp, OpusLeavesAsRtpOnA48kHzClockAtEveryEncoderRate) {
  for (int rate : {8000, 16000, 24000, 48000}) {
    SCOPED_TRACE(rate);
    int port = zrtest::FreeLoopbackPort(), relayPort = zrtest::FreeLoopbackPort();
    std::string r_ = std::to_string(rate);
    fs::path in = Path("in" + r_ + ".wav"), got = Path("got" + r_ + ".raw"), sdp = Path("s" + r_ + ".sdp"),
             log = Path("rtp" + r_ + ".log");
    ASSERT_EQ(0, Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=8 -ar " + r_ +
                       " -ac 1 -c:a pcm_s16le " + in.string())
                     .status);
    std::ofstream(sdp)
        << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tone\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << port
        << " RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n";
    std::ofstream(Path("graph.txt")) << "element src TEST_ENDPOINT read=" << in.string()
                                     << "\nelement enc MEDIA_AUDIO_CODEC coding=opus channels=1 rate=" << rate
                                     << "\nelement rtp MEDIA_RTP coding=opus channels=1 rate=" << rate
                                     << "\nelement udp NET_UDP to=127.0.0.1:" << relayPort
                                     << "\nlink src enc\nlink enc rtp\nlink rtp udp\n";
    // ffmpeg listens first, then the relay; the program sends once both do, and the relay ends once
    // the program has (a late start or a pause of the program on a busy machine ends nothing). ffmpeg
    // waits for the first packet as long as the program may run (by itself it gives up within some
    // 20 s without one, leaving an empty capture and exit status 0).
    Result r =
        Shell("timeout 90 ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp -listen_timeout 70 -i " +
              sdp.string() + " -t 2 -ac 1 -ar 48000 -f s16le " + got.string() + " >/dev/null 2>&1 & F=$!; " +
              AwaitUdpPort(port) + "; python3 " + RTP_RELAY_SCRIPT + " " + std::to_string(relayPort) + " " +
              log.string() + " " + std::to_string(port) + " 2 & R=$!; " + AwaitUdpPort(relayPort) + "; " +
              MEDIA_GRAPH_TOOL + " --timeout 60 " + Path("graph.txt").string() +
              " 2>&1; s=$?; touch " + log.string() + ".end; wait $F $R; exit $s");
    EXPECT_EQ(0, r.status) << r.out;
    std::vector<Packet> packets = Packets(log);
    EXPECT_NEAR(400.0, double(packets.size()), 2) << r.out;
    int steps = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
      EXPECT_EQ((packets[i - 1].seq + 1) & 0xffff, packets[i].seq) << i;  // 16 bits: it wraps
      steps += packets[i].ts - packets[i - 1].ts == 960;
    }
    EXPECT_EQ(int(packets.size()) - 1, steps) << "timestamps step by 960";
    std::string bytes = ReadFile(got);
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
    double correlation = ToneCorrelation(s, 48000, 1000);
    EXPECT_GT(correlation, 0.95) << r.out;
  }
}

// SRTP under an inline key, to ffmpeg reading the key from its SDP's crypto line: the tone arrives
// under both suites, and a receiver with another key decodes nothing.
TEST_F(MediaGraphRtp, PcmuLeavesAsSrtpThatFfmpegDecryptsWithTheSameInlineKey) {
  const std::string key = "OKyLB+aDkHEnjgmK4MNUBize+YHqcAPTPONkmIXP";
  const std::string otherKey = "PKyLB+aDkHEnjgmK4MNUBize+YHqcAPTPONkmIXP";
  fs::path in = Path("in.wav");
  ASSERT_EQ(0, Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=8 -ar 8000 -ac 1 "
                     "-c:a pcm_s16le " +
                     in.string())
                   .status);
  const struct {
    const char* Suite;
    std::string ReceiverKey;
    bool Heard;
  } rows[] = {
      {"AES_CM_128_HMAC_SHA1_80", key, true},
      {"AES_CM_128_HMAC_SHA1_32", key, true},
      {"AES_CM_128_HMAC_SHA1_80", otherKey, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Suite) + (row.Heard ? "" : ", another key"));
    int port = zrtest::FreeLoopbackPort();
    fs::path got = Path("got.raw"), sdp = Path("s.sdp");
    fs::remove(got);
    std::ofstream(sdp)
        << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tone\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << port
        << " RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 " << row.Suite << " inline:" << row.ReceiverKey
        << "\r\n";
    std::ofstream(Path("graph.txt")) << "element src TEST_ENDPOINT read=" << in.string()
                                     << "\nelement enc MEDIA_AUDIO_CODEC coding=pcmu\nelement rtp MEDIA_RTP "
                                        "coding=pcmu srtp="
                                     << row.Suite << " key=" << key
                                     << "\nelement udp NET_UDP to=127.0.0.1:" << port
                                     << "\nlink src enc\nlink enc rtp\nlink rtp udp\n";
    Result r = Shell("timeout 8 ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp -i " +
                     sdp.string() + " -t 2 -ac 1 -ar 8000 -f s16le " + got.string() +
                     " >/dev/null 2>&1 & F=$!; " + AwaitUdpPort(port) + "; " + MEDIA_GRAPH_TOOL +
                     " --timeout 60 " + Path("graph.txt").string() + " 2>&1; s=$?; wait $F; exit $s");
    EXPECT_EQ(0, r.status) << r.out;
    std::string bytes = fs::exists(got) ? ReadFile(got) : std::string();
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) memcpy(samples.data(), bytes.data(), samples.size() * 2);
    auto [freq, rms] = ToneOf(samples, 8000);
    if (row.Heard) {
      EXPECT_NEAR(1000, freq, 5) << r.out;
      EXPECT_GT(rms, 1000) << r.out;
      EXPECT_GT(ToneCorrelation(samples, 8000, 1000), 0.99) << r.out;
    } else {
      EXPECT_LT(rms, 100) << "audio under another key";
    }
  }
}

// A suite it does not know, or a key that is not 30 bytes of base64, is refused at the start.
TEST_F(MediaGraphRtp, AnSrtpSuiteOrKeyItCannotUseIsRefused) {
  const char* rows[] = {"srtp=AES_CM_256 key=OKyLB+aDkHEnjgmK4MNUBize+YHqcAPTPONkmIXP",
                        "srtp=AES_CM_128_HMAC_SHA1_80 key=c2hvcnQ=", "srtp=AES_CM_128_HMAC_SHA1_80",
                        "key=OKyLB+aDkHEnjgmK4MNUBize+YHqcAPTPONkmIXP"};
  for (const char* keys : rows) {
    SCOPED_TRACE(keys);
    Result r = RunGraph(std::string("element rtp MEDIA_RTP coding=pcmu ") + keys + "\n");
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("zr-media-graph: rtp:")) << r.out;
  }
}

// A paced reader makes the RTP element send in real time, with its sender reports (SR and SDES)
// on the RTCP side. Only lower bounds are checked: a busy machine sends later, never sooner.
TEST_F(MediaGraphRtp, PacedRtpLeavesInRealTimeWithSenderReports) {
  int relayPort = zrtest::FreeLoopbackPort();
  fs::path in = Path("in.wav"), log = Path("rtp.log");
  ASSERT_EQ(0, Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=3 -ar 8000 -ac 1 "
                     "-c:a pcm_s16le " +
                     in.string())
                   .status);
  std::ofstream(Path("graph.txt"))
      << "element src TEST_ENDPOINT read=" << in.string()
      << " paced=20\nelement enc MEDIA_AUDIO_CODEC coding=pcmu\nelement rtp MEDIA_RTP "
         "coding=pcmu rtcp=500\nelement udp NET_UDP to=127.0.0.1:"
      << relayPort << "\nelement rtcp NET_UDP to=127.0.0.1:" << relayPort
      << "\nlink src enc\nlink enc rtp\nlink rtp udp\nlink rtp.rtcp rtcp\n";
  Result r = Shell("python3 " + std::string(RTP_RELAY_SCRIPT) + " " + std::to_string(relayPort) + " " +
                   log.string() + " 0 2 & R=$!; " + AwaitUdpPort(relayPort) + "; " + MEDIA_GRAPH_TOOL +
                   " --timeout 60 " + Path("graph.txt").string() + " 2>&1; s=$?; touch " + log.string() +
                   ".end; wait $R; exit $s");
  EXPECT_EQ(0, r.status) << r.out;
  std::vector<Packet> packets = Packets(log);
  ASSERT_EQ(150u, packets.size()) << r.out;
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(160u, packets[i].ts - packets[i - 1].ts) << i;
  EXPECT_GT(packets.back().ms - packets.front().ms, 2800) << "3 s of audio left in a burst";
  int reports = 0;
  std::ifstream rtcp(log.string() + ".rtcp");
  for (std::string line; std::getline(rtcp, line);) reports += line.find(" 200 202") != std::string::npos;
  EXPECT_GE(reports, 3) << ReadFile(log.string() + ".rtcp");
}

// SRTP from ffmpeg (srtp_out_suite, srtp_out_params) received by MEDIA_RTP under the same inline key
// and decoded: the tone under both suites; under another key nothing is heard.
TEST_F(MediaGraphRtp, SrtpFromFfmpegIsDecryptedUnderTheSameInlineKeyOnly) {
  const std::string key = "OKyLB+aDkHEnjgmK4MNUBize+YHqcAPTPONkmIXP";
  const std::string otherKey = "PKyLB+aDkHEnjgmK4MNUBize+YHqcAPTPONkmIXP";
  const struct {
    const char* Suite;
    std::string ReceiverKey;
    bool Heard;
  } rows[] = {
      {"AES_CM_128_HMAC_SHA1_80", key, true},
      {"AES_CM_128_HMAC_SHA1_32", key, true},
      {"AES_CM_128_HMAC_SHA1_80", otherKey, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Suite) + (row.Heard ? "" : ", another key"));
    int port = zrtest::FreeLoopbackPort();
    fs::path got = Path("got.wav");
    fs::remove(got);
    std::ofstream(Path("graph.txt")) << "element udp NET_UDP bind=0.0.0.0:" << port
                                     << "\nelement rtp MEDIA_RTP coding=pcmu receive=1 in_srtp=" << row.Suite
                                     << " in_key=" << row.ReceiverKey
                                     << "\nelement dec MEDIA_AUDIO_CODEC coding=pcmu decode=1\n"
                                        "element dst TEST_ENDPOINT write=" << got.string()
                                     << " seconds=2 rate=8000 channels=1 sample=S16\n"
                                        "link udp rtp.secondary\nlink rtp.primary dec.secondary\nlink dec.primary dst\n";
    // The program listens first; ffmpeg sends four seconds in real time.
    Result r = Shell(std::string(MEDIA_GRAPH_TOOL) + " --timeout " + (row.Heard ? "30" : "6") + " " +
                     Path("graph.txt").string() + " > " + Path("log").string() + " 2>&1 & G=$!; " +
                     AwaitUdpPort(port) + "; ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=1000:duration=4 "
                     "-ar 8000 -ac 1 -c:a pcm_mulaw -f rtp -srtp_out_suite " + row.Suite + " -srtp_out_params " + key +
                     " srtp://127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1; wait $G; s=$?; cat " +
                     Path("log").string() + "; exit $s");
    std::vector<int16_t> samples = fs::exists(got) ? Samples(got) : std::vector<int16_t>();
    auto [freq, rms] = ToneOf(samples, 8000);
    if (row.Heard) {
      EXPECT_EQ(0, r.status) << r.out;
      EXPECT_NEAR(1000, freq, 5) << r.out;
      EXPECT_GT(rms, 1000) << r.out;
      EXPECT_GT(ToneCorrelation(samples, 8000, 1000), 0.99) << r.out;
    } else {
      EXPECT_EQ(3, r.status) << "the writer never got its two seconds: " << r.out;
      EXPECT_LT(rms, 100) << "audio under another key";
    }
  }
}

// Sums of the RX_STATS words a run printed: {processed, error}.
std::pair<long, long> RxStats(const std::string& out) {
  long processed = 0, errors = 0;
  for (size_t at = out.find(" RX_STATS "); at != std::string::npos; at = out.find(" RX_STATS ", at + 1)) {
    long w[4] = {};
    if (sscanf(out.c_str() + at, " RX_STATS %ld %ld %ld %ld", &w[0], &w[1], &w[2], &w[3]) == 4) {
      processed += w[0];
      errors += w[3];
    }
  }
  return {processed, errors};
}

// SRTP from ffmpeg through a relay that spoils it: a packet whose tag no longer matches, or one
// that arrives a second time, is refused and counted as an error. Flipped, nothing is heard; each
// packet replayed, the tone is heard once, as sent.
TEST_F(MediaGraphRtp, AFlippedOrReplayedSrtpPacketIsRefusedAndCounted) {
  const std::string key = "OKyLB+aDkHEnjgmK4MNUBize+YHqcAPTPONkmIXP";
  for (const char* mode : {"flip", "replay"}) {
    SCOPED_TRACE(mode);
    bool heard = std::string(mode) == "replay";
    int relayPort = zrtest::FreeLoopbackPort(), port = zrtest::FreeLoopbackPort();
    fs::path got = Path("got.wav"), log = Path("rtp.log");
    fs::remove(got);
    std::ofstream(Path("graph.txt"))
        << "element udp NET_UDP bind=0.0.0.0:" << port
        << "\nelement rtp MEDIA_RTP coding=pcmu receive=1 stats=500 "
           "in_srtp=AES_CM_128_HMAC_SHA1_80 in_key="
        << key
        << "\nelement dec MEDIA_AUDIO_CODEC coding=pcmu decode=1\n"
           "element dst TEST_ENDPOINT write="
        << got.string()
        << " seconds=2 rate=8000 channels=1 sample=S16\n"
           "link udp rtp.secondary\nlink rtp.primary dec.secondary\nlink dec.primary dst\n";
    Result r = Shell(
        std::string(MEDIA_GRAPH_TOOL) + " --timeout " + (heard ? "30" : "6") + " " +
        Path("graph.txt").string() + " > " + Path("log").string() + " 2>&1 & G=$!; " + AwaitUdpPort(port) +
        "; python3 " + RTP_RELAY_SCRIPT + " " + std::to_string(relayPort) + " " + log.string() + " " +
        std::to_string(port) + " 2 " + mode + " & R=$!; " + AwaitUdpPort(relayPort) +
        "; ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=1000:duration=3 -ar 8000 -ac 1 "
        "-c:a pcm_mulaw -f rtp -srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " +
        key + " srtp://127.0.0.1:" + std::to_string(relayPort) +
        " >/dev/null 2>&1; touch " + log.string() + ".end; wait $G; s=$?; wait $R; cat " + Path("log").string() +
        "; exit $s");
    std::vector<int16_t> samples = fs::exists(got) ? Samples(got) : std::vector<int16_t>();
    auto [freq, rms] = ToneOf(samples, 8000);
    auto [processed, errors] = RxStats(r.out);
    if (heard) {
      EXPECT_EQ(0, r.status) << r.out;
      EXPECT_NEAR(1000, freq, 5) << r.out;
      EXPECT_GT(rms, 1000) << r.out;
      // One refused copy for every packet taken (as far as the reports of the run go).
      EXPECT_GE(errors, 50) << r.out;
      EXPECT_NEAR(double(processed), double(errors), 2) << r.out;
    } else {
      EXPECT_EQ(3, r.status) << "the writer never got its two seconds: " << r.out;
      EXPECT_LT(rms, 100) << "audio from spoilt packets";
      EXPECT_GE(errors, 100) << r.out;
      EXPECT_EQ(0, processed) << r.out;
    }
  }
}

}  // namespace
