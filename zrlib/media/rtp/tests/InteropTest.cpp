// ffmpeg as the independent RTP peer on loopback UDP: its RTP (and SRTP) streams into our session
// and codecs, and our packets into ffmpeg. The test's own sockets stand in for the UDP element.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/MediaOpus.h"
#include "zrlib/media/rtp/MpegAudio.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/RtpSession.h"
#include "zrlib/media/rtp/tests/AudioMeasure.h"
#include "zrlib/media/rtp/tests/UdpPort.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Socket {
  // Owned by this object, with -1 meaning no socket. Failed binds and moved-from objects both end
  // up there, so callers test it to see whether the port was obtained.
  int fd = -1;
  uint16_t port = 0;
  Socket() = default;
  explicit Socket(uint16_t wanted) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    // The forced size needs a privilege. The result is not checked, because without it the socket
    // still works with the system's default buffer.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t n = sizeof a;
    // When port 0 was wanted the kernel has picked one, and this is how its number becomes known.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // The source is left with -1, so its destructor does not close the descriptor that now belongs
  // here.
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)), port(o.port) {}
  Socket& operator=(Socket&& o) noexcept {
    // Without this test a self-assignment would close the descriptor it is meant to keep.
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = std::exchange(o.fd, -1);
      port = o.port;
    }
    return *this;
  }
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// An RTP port and the RTCP port above it.
struct PortPair {
  Socket rtp, rtcp;
  PortPair() {
    // Ends as soon as the upper port is bound. If 50 attempts fail, rtcp.fd is still -1, which is
    // what the tests check before using the pair.
    for (int attempt = 0; attempt < 50 && rtcp.fd < 0; ++attempt) {
      Socket probe(0);
      // RTP takes the even port and RTCP the odd one above it, for example 40000 and 40001.
      if (probe.port % 2) continue;
      uint16_t port = probe.port;
      // The probe has to release the port before it can be bound again as the RTP socket. Another
      // process may take it in between, in which case the loop tries a new one.
      probe = Socket();
      rtp = Socket(port);
      if (rtp.fd >= 0) rtcp = Socket(uint16_t(port + 1));
    }
  }
};

std::string Base64(const Bytes& b) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. It returns the length
  // without it, so 30 input bytes need 41 bytes of room and end up as 40 characters.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(size_t(n));
  return out;
}

// SRTP master key and salt, 16 and 14 bytes, in one fixed pattern. ffmpeg gets them as Base64 and
// the session through KeyIe, so both sides derive the same session keys.
Bytes Master() {
  Bytes m(30);
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i * 5 + 9);
  return m;
}

// The key item is a zeroed header structure followed directly by the master bytes, and its length
// covers both.
Bytes KeyIe() {
  Bytes ie(sizeof(SDP_S_RTP_SECURITY_KEY), 0);
  Bytes m = Master();
  ie.insert(ie.end(), m.begin(), m.end());
  return ie;
}

// Runs a shell command on a thread while the caller reads its sockets.
struct Background {
  // Set after status has been written, so a reader that sees it true may also read status.
  std::atomic<bool> done{false};
  int status = -1;
  // Declared last so that done and status are initialised before the thread starts to use them.
  std::thread thread;
  explicit Background(const std::string& command)
      : thread([this, command] {
          status = std::system((command + " >/dev/null 2>&1").c_str());
          done = true;
        }) {}
  // Blocks until the command has ended, also when a failed assertion leaves the test early. The
  // captured this therefore stays valid for as long as the thread runs.
  ~Background() { thread.join(); }
};

// Datagrams arriving on either socket until the command is done and the sockets are quiet.
// Datagrams in arrival order; rtcp flags the ones from the RTCP port.
struct Datagram {
  bool rtcp;
  Bytes bytes;
};

// Reads until the peer has finished and 200 ms have passed without a datagram, or until 60 seconds
// are over. In the second case the command may still be running.
void Collect(PortPair& ports, Background& peer, std::vector<Datagram>* got) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{ports.rtp.fd, POLLIN, 0}, {ports.rtcp.fd, POLLIN, 0}};
    int n = poll(fds, 2, 200);
    // Both conditions are needed. A pause alone may be the peer starting up, and a finished peer
    // may have left datagrams in the socket buffers.
    if (n == 0 && peer.done) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Bytes b(2048);
      ssize_t n = recv(fds[i].fd, b.data(), b.size(), 0);
      if (n <= 0) continue;
      b.resize(size_t(n));
      // When both sockets are readable the RTP datagram is stored first, so the order between the
      // two ports is only approximate.
      got->push_back({i == 1, std::move(b)});
    }
  }
}

// Decodes what the session delivers.
struct Player : RtpSessionOutput {
  int32_t coding;  // 0 u-law, 8 A-law, 96 L16, 97 Opus
  MediaOpusCodec opus;
  std::vector<int16_t> pcm;
  std::vector<RtcpParsed> reports;
  explicit Player(int32_t c) : coding(c) {
    if (coding == 97) MediaOpusDecoderCreate(&opus, 48000, 1);
  }
  void RtpSend(const uint8_t*, int32_t) override {}
  void RtcpSend(const uint8_t*, int32_t) override {}
  // Appends one payload's samples to pcm. Together with the silence and loss callbacks this makes
  // pcm a continuous timeline, whose length the test compares with and without losses.
  void AudioData(const RtpRxPacket& p) override {
    const uint8_t* d = p.Payload.data();
    int32_t n = int32_t(p.Payload.size());
    size_t at = pcm.size();
    if (coding == 0 || coding == 8) {
      pcm.resize(at + size_t(n));
      (coding == 0 ? MediaG711UlawDecode : MediaG711AlawDecode)(pcm.data() + at, d, n);
    } else if (coding == 96) {
      pcm.resize(at + size_t(n / 2));
      memcpy(pcm.data() + at, d, size_t(n / 2 * 2));  // already in host order: the decode kernel swapped
    } else {
      // Makes room for the longest Opus packet, 120 ms at 48 kHz, and then cuts back to what was
      // decoded. A decoding error adds nothing.
      pcm.resize(at + 5760);
      int32_t got = MediaOpusDecode(&opus, d, n, pcm.data() + at, 5760);
      pcm.resize(at + size_t(got > 0 ? got : 0));
    }
  }
  void AudioSilence(int32_t bytes) override { pcm.resize(pcm.size() + size_t(bytes / 2), 0); }
  void StreamReport(int32_t event, int64_t, int32_t samples) override {
    if (event != RTP_REPORT_LOST) return;
    // G.711 and L16 losses become zeros of the reported length.
    if (coding != 97) {
      pcm.resize(pcm.size() + size_t(samples), 0);
      return;
    }
    size_t at = pcm.size();
    pcm.resize(at + size_t(samples));
    // A null packet asks the Opus decoder to conceal the gap. It must be the same decoder object
    // that reads the packets, so that its state carries on across the loss.
    int32_t got = MediaOpusDecode(&opus, nullptr, 0, pcm.data() + at, samples);
    pcm.resize(at + size_t(got > 0 ? got : 0));
  }
  void PbxEvent(int32_t, int32_t, int32_t) override {}
  void Rtcp(const RtcpParsed& parsed) override { reports.push_back(parsed); }
};

using rtptest::Frequency;
using rtptest::RmsDb;
using rtptest::UdpPortBound;

struct ReceiveCase {
  const char* name;
  const char* codec;
  int32_t payloadType;
  int32_t rate;
  int32_t packetSamples;
  int32_t suite;  // -1 plain
};

// A receiver without keys, statistics or monitoring, with room for any recording.
RtpDecoderConfig Decoder(int32_t payloadType, int32_t eventType, int32_t clockRate, int32_t frameRate,
                         int32_t packetSamples) {
  // Starts from zeros, and sets to -1 the features that zero would not switch off. Callers then
  // override the fields they need.
  RtpDecoderConfig d{};
  d.PayloadTypes[0] = payloadType;
  d.PayloadTypes[1] = eventType;
  d.EndianFormat = -1;
  d.ClockRate = clockRate;
  d.FrameRate = frameRate;
  d.PacketSamples = packetSamples;
  d.BufferSizeMax = 1 << 20;
  d.MonitorInterval = d.StatsInterval = d.LongTermGlitch = -1;
  d.CryptoSuite = -1;
  return d;
}

// Feeds datagrams through a fresh session; returns its statistics.
RtpRxStats Play(const ReceiveCase& c, const std::vector<Datagram>& datagrams, Player* player,
                uint32_t* reportSsrc = nullptr) {
  RtpSession s;
  s.Output = player;
  RtpDecoderConfig d = Decoder(c.payloadType, -1, c.rate, c.rate, c.packetSamples);
  if (c.payloadType == 96) d.EndianFormat = 1;
  d.FrameSize = c.payloadType == 96 ? 2 : 0;  // coded payloads: losses are reported, not zero-filled
  d.RtcpReportTypes = RTCP_TYPE_SR | RTCP_TYPE_RR | RTCP_TYPE_SDES | RTCP_TYPE_BYE;
  d.CryptoSuite = c.suite;
  Bytes ie = KeyIe();
  // The key is passed even for plain RTP; the suite decides whether it is used. It goes into the
  // receiving side's arguments, and the sending side has no configuration at all.
  EXPECT_EQ(RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, ie.data(), int32_t(ie.size())), 0);
  RtpSessionStart(&s);
  uint32_t now = 0;
  for (const Datagram& d : datagrams) {
    // The session gets a writable pointer, so it works on a copy. The same recording is played a
    // second time and read again for its SSRC.
    Bytes b = d.bytes;
    if (d.rtcp) {
      RtcpReceive(&s, b.data(), int32_t(b.size()), 133000000000000000LL);
      continue;
    }
    RtpRxPacket packet;
    // Only a result of 1 means that the packet should be queued. The drain follows in either case
    // and passes whatever is ready on to the player.
    if (RtpRxParsePacket(&s, b.data(), int32_t(b.size()), now, 0, &packet) == 1) RtpRxInsert(&s, std::move(packet));
    RtpRxDrain(&s, now);
    // A simulated clock that moves 20 ms per RTP datagram, the duration of one packet in these
    // cases. RTCP does not advance it, and the result does not depend on when the datagrams really
    // arrived.
    now += 20;
  }
  if (reportSsrc) *reportSsrc = s.Rtcp.SrSsrc;
  return s.Stats;
}

// Produces the tone that the ffmpeg sender also generates, as S16 samples at the given rate. If
// ffmpeg fails and leaves no file, the result is empty and the comparisons that use it fail.
std::vector<int16_t> SourcePcm(int32_t rate, const std::string& dir) {
  std::string file = dir + "/source.raw";
  std::system(("ffmpeg -y -hide_banner -loglevel error -f lavfi -i sine=frequency=1000:duration=1.5:sample_rate=" +
               std::to_string(rate) + " -f s16le " + file + " >/dev/null 2>&1").c_str());
  std::ifstream in(file, std::ios::binary);
  Bytes b{std::istreambuf_iterator<char>(in), {}};
  std::vector<int16_t> x(b.size() / 2);
  memcpy(x.data(), b.data(), x.size() * 2);
  return x;
}

TEST(RtpInterop, FfmpegStreamsArePlayedAtTheirFrequencyAndLevel) {
  char tmpl[] = "/tmp/rtp-interop-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const ReceiveCase cases[] = {
      {"PCMU", "pcm_mulaw", 0, 8000, 160, -1},
      {"PCMA", "pcm_alaw", 8, 8000, 160, -1},
      {"L16", "pcm_s16be", 96, 8000, 160, -1},
      {"Opus", "libopus -b:a 32k", 97, 48000, 960, -1},
      {"PCMU over SRTP, 80-bit tag", "pcm_mulaw", 0, 8000, 160, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80},
      {"PCMU over SRTP, 32-bit tag", "pcm_mulaw", 0, 8000, 160, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_32},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    PortPair ports;
    ASSERT_GE(ports.rtcp.fd, 0);
    std::string url = std::string(c.suite == -1 ? "rtp" : "srtp") + "://127.0.0.1:" + std::to_string(ports.rtp.port);
    std::string srtp = c.suite == -1 ? ""
                                     : std::string(" -srtp_out_suite ") +
                                           (c.suite == 0 ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32") +
                                           " -srtp_out_params " + Base64(Master());
    std::vector<Datagram> got;
    {
      // The -re option makes ffmpeg send in real time instead of all at once. The
      // samples_per_frame setting makes the source's frames one packet long, so the encoder's
      // packets have the size the session is configured for.
      Background peer("ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=1000:duration=1.5:sample_rate=" +
                      std::to_string(c.rate) + ":samples_per_frame=" + std::to_string(c.packetSamples) + " -ac 1 -c:a " + c.codec + " -payload_type " +
                      std::to_string(c.payloadType) + srtp + " -f rtp " + url);
      Collect(ports, peer, &got);
      // Checked before status, which the other thread may still be about to write if the
      // collection ran into its deadline.
      ASSERT_TRUE(peer.done);
      ASSERT_EQ(peer.status, 0);
    }
    std::vector<Datagram> rtp;
    for (const Datagram& d : got)
      if (!d.rtcp) rtp.push_back(d);
    // 1.5 seconds in packets of 20 ms make about 75.
    ASSERT_GT(rtp.size(), 60u);
    ASSERT_GT(got.size(), rtp.size()) << "RTCP came too";

    Player player(c.payloadType);
    uint32_t reportSsrc = 0;
    RtpRxStats stats = Play(c, got, &player, &reportSsrc);
    EXPECT_EQ(stats.Error, 0u);
    EXPECT_EQ(stats.Lost, 0u);
    EXPECT_EQ(stats.Process, rtp.size());
    // The sender report was authenticated and read (whether it gives a wall clock depends on
    // whether it is read before or after the first packet: two sockets).
    EXPECT_EQ(reportSsrc, RtpLoad32(rtp[0].bytes.data() + 8));
    EXPECT_NEAR(Frequency(player.pcm, c.rate), 1000.0, 1.0);
    std::vector<int16_t> source = SourcePcm(c.rate, dir);
    // The first tenth of a second is left out on both sides, so that a codec's start does not
    // influence the level.
    EXPECT_NEAR(RmsDb(player.pcm, size_t(c.rate / 10)), RmsDb(source, size_t(c.rate / 10)), 0.5);

    // A relay that drops every 20th packet and swaps every 7th pair.
    std::vector<Datagram> relayed;
    uint32_t dropped = 0;
    for (size_t i = 0; i < rtp.size(); ++i) {
      // Drops the packets at 19, 39, 59 and so on, three out of 75. Each lies between two kept
      // packets and can therefore be noticed as a gap.
      if (i % 20 == 19) {
        dropped++;
        continue;
      }
      relayed.push_back(rtp[i]);
      // Swapping at 20 would exchange 20 with 18 across the dropped 19, and swapping at 41 would
      // put 41 directly after the dropped 39. Leaving these pairs alone keeps each gap one packet
      // wide.
      bool besideDrop = i % 20 == 0 || i % 20 == 1;
      // A swapped pair arrives late by one position, which the session has to reorder without
      // counting a loss.
      if (i % 7 == 6 && !besideDrop) std::swap(relayed[relayed.size() - 1], relayed[relayed.size() - 2]);
    }
    Player lossy(c.payloadType);
    stats = Play(c, relayed, &lossy);
    EXPECT_EQ(stats.Lost, dropped);
    EXPECT_EQ(stats.Underrun, dropped);
    EXPECT_EQ(stats.Error, 0u);
    EXPECT_EQ(stats.Resync, 1u);
    EXPECT_EQ(lossy.pcm.size(), player.pcm.size()) << "losses concealed: no gap in time";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Sends what the session builds to a UDP port pair on loopback.
struct UdpOut : RtpSessionOutput {
  // Never bound, so the kernel assigns the source port on the first send.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in rtp{}, rtcp{};
  explicit UdpOut(uint16_t port) {
    rtp.sin_family = rtcp.sin_family = AF_INET;
    rtp.sin_addr.s_addr = rtcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rtp.sin_port = htons(port);
    rtcp.sin_port = htons(uint16_t(port + 1));
  }
  ~UdpOut() override { close(fd); }
  void RtpSend(const uint8_t* p, int32_t n) override {
    // The result is ignored on purpose: ffmpeg stops listening when it has enough, and packets
    // sent after that do not matter.
    sendto(fd, p, size_t(n), 0, reinterpret_cast<const sockaddr*>(&rtp), sizeof rtp);
  }
  void RtcpSend(const uint8_t* p, int32_t n) override {
    sendto(fd, p, size_t(n), 0, reinterpret_cast<const sockaddr*>(&rtcp), sizeof rtcp);
  }
  void AudioData(const RtpRxPacket&) override {}
  void AudioSilence(int32_t) override {}
  void StreamReport(int32_t, int64_t, int32_t) override {}
  void PbxEvent(int32_t, int32_t, int32_t) override {}
  void Rtcp(const RtcpParsed&) override {}
};

// Best normalised correlation and the SNR at that lag of y against the source x.
void Compare(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int32_t maxLag, double* correlation,
             double* snrDb) {
  *correlation = -1;
  // Tries each delay of y against x, because a decoder may add some samples at the start. The lag
  // with the highest correlation wins, and the SNR reported is the one at that lag.
  for (int32_t lag = 0; lag <= maxLag; ++lag) {
    double xy = 0, xx = 0, yy = 0, err = 0;
    // Just the overlapping part counts. A lag beyond the end of y gives no samples and a
    // correlation of 0.
    size_t n = std::min(x.size(), y.size() > size_t(lag) ? y.size() - size_t(lag) : 0);
    for (size_t i = 0; i < n; ++i) {
      double a = x[i], b = y[i + size_t(lag)];
      xy += a * b;
      xx += a * a;
      yy += b * b;
      err += (a - b) * (a - b);
    }
    // Dividing by both energies makes the value independent of a constant gain. The error sum in
    // the SNR is not, so a wrong level shows up there.
    double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (c > *correlation) {
      *correlation = c;
      *snrDb = 10 * std::log10(xx / std::max(err, 1.0));
    }
  }
}

struct SendCase {
  const char* name;
  int32_t payloadType;
  int32_t rate;
  int32_t packetSamples;
  int32_t suite;
  // Goes into the SDP as it is. Opus is written there with 48000 and two channels even when the
  // stream is mono.
  const char* rtpmap;
};

TEST(RtpInterop, OurStreamsAreDecodedByFfmpeg) {
  char tmpl[] = "/tmp/rtp-interop-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const SendCase cases[] = {
      {"PCMU", 0, 8000, 160, -1, "PCMU/8000"},
      {"PCMA", 8, 8000, 160, -1, "PCMA/8000"},
      {"Opus", 97, 48000, 960, -1, "opus/48000/2"},
      {"PCMU over SRTP, 80-bit tag", 0, 8000, 160, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80, "PCMU/8000"},
      {"PCMA over SRTP, 32-bit tag", 8, 8000, 160, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_32, "PCMA/8000"},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the number is kept. The probing pair closes its sockets at the end of the block,
    // because ffmpeg has to bind the same two ports itself.
    uint16_t port;
    {
      PortPair probe;
      ASSERT_GE(probe.rtcp.fd, 0);
      port = probe.rtp.port;
    }
    std::string sdp = dir + "/stream.sdp";
    {
      std::ofstream out(sdp);
      // The description is how ffmpeg learns the port, the payload type and, for SRTP, the suite
      // and the key.
      out << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=audio " << port << (c.suite == -1 ? " RTP/AVP " : " RTP/SAVP ") << c.payloadType << "\r\n"
          << "a=rtpmap:" << c.payloadType << " " << c.rtpmap << "\r\n";
      if (c.suite != -1)
        out << "a=crypto:1 " << (c.suite == 0 ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32")
            << " inline:" << Base64(Master()) << "\r\n";
    }
    // The tone that will be sent. It is kept in memory and compared later with what ffmpeg
    // decoded.
    std::vector<int16_t> source = SourcePcm(c.rate, dir);
    std::string decoded = dir + "/decoded.raw";
    Background peer("ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp,srtp -i " + sdp +
                    " -t 1.2 -ac 1 -ar " + std::to_string(c.rate) + " -f s16le " + decoded);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Datagrams sent before ffmpeg has bound its port would be lost, so sending waits for it. The
    // loop also ends when ffmpeg exits early or 30 seconds pass, and the assertion below catches
    // both.
    while (!UdpPortBound(port) && !peer.done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(UdpPortBound(port));

    // Declared before the session, which keeps a pointer to it, and so destroyed after it.
    UdpOut out(port);
    RtpSession s;
    s.Output = &out;
    RtpEncoderConfig e{};
    e.PayloadTypes[0] = c.payloadType;
    // No payload type for telephone events; the stream carries audio only.
    e.PayloadTypes[1] = -1;
    e.EndianFormat = -1;
    e.ClockRate = c.rate;
    e.FrameRate = c.rate;
    e.FrameSize = 1;
    e.PacketSamples = c.packetSamples;
    e.StatsInterval = -1;
    e.RtcpInterval = 5000;
    e.RtcpSendTypes = RTCP_TYPE_SR | RTCP_TYPE_SDES;
    e.CryptoSuite = c.suite;
    Bytes ie = KeyIe();
    // Here the key belongs to the sending side, and the receiving configuration is null.
    ASSERT_EQ(RtpSessionConfigure(&s, &e, nullptr, ie.data(), int32_t(ie.size()), nullptr, 0), 0);
    RtpSessionStart(&s);
    MediaOpusCodec opus;
    MediaOpusEncoderConfig config{48000, 1, 64000, 200000, 0, MEDIA_OPUS_APPLICATION_AUDIO, MEDIA_OPUS_VBR_ON,
                                  MEDIA_OPUS_FEC_OFF, -1, 10};
    if (c.payloadType == 97) {
      ASSERT_EQ(MediaOpusEncoderCreate(&opus, &config), 0);
    }
    // Paced a little faster than real time, until ffmpeg has what it needs.
    for (size_t at = 0; at + size_t(c.packetSamples) <= source.size() && !peer.done; at += size_t(c.packetSamples)) {
      // One packet's worth of samples per pass. The loop condition leaves out a tail that would
      // not fill a packet.
      const int16_t* pcm = source.data() + at;
      if (c.payloadType == 97) {
        // The configured 20 ms are 960 samples at 48 kHz, the same as packetSamples, so each call
        // completes one frame and sends it through the callback.
        MediaOpusEncodePcm(&opus, reinterpret_cast<const uint8_t*>(pcm), c.packetSamples * 2, false,
                           [&](const uint8_t* p, int32_t n) { RtpTxAudio(&s, p, n, 133000000000000000LL); });
      } else {
        Bytes coded(size_t(c.packetSamples));
        (c.payloadType == 0 ? MediaG711UlawEncode : MediaG711AlawEncode)(coded.data(), pcm, c.packetSamples * 2);
        // G.711 gives one byte per sample, so the sample count is also the payload's length in
        // bytes.
        RtpTxAudio(&s, coded.data(), c.packetSamples, 133000000000000000LL);
      }
      // 15 ms of waiting for 20 ms of audio. The 75 packets take a little over a second, without
      // flooding ffmpeg's socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Gives ffmpeg up to 30 more seconds to write its file and exit, since the file is complete
    // only after that.
    for (int i = 0; i < 3000 && !peer.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(peer.done) << "ffmpeg did not finish";
    std::ifstream in(decoded, std::ios::binary);
    Bytes b{std::istreambuf_iterator<char>(in), {}};
    std::vector<int16_t> theirs(b.size() / 2);
    memcpy(theirs.data(), b.data(), theirs.size() * 2);
    ASSERT_GT(theirs.size(), size_t(c.rate));
    double correlation = 0, snr = 0;
    // One second of the source is searched for within 50 ms of the start of ffmpeg's output. At 8
    // kHz this needs 8000 + 400 samples, and the 1.2 seconds recorded provide 9600.
    Compare(std::vector<int16_t>(source.begin(), source.begin() + c.rate), theirs, c.rate / 20, &correlation, &snr);
    if (c.payloadType == 97) {
      EXPECT_GE(snr, 20.0);
    } else {
      EXPECT_GE(correlation, 0.99);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// RTP payloads of the UDP datagrams in a pcap file with Ethernet framing.
std::vector<Bytes> PcapRtp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  Bytes d{std::istreambuf_iterator<char>(in), {}};
  std::vector<Bytes> out;
  // A capture file begins with a 24-byte header, and each record has 16 bytes in front of its
  // frame.
  for (size_t at = 24; at + 16 <= d.size();) {
    uint32_t length;
    // The captured length at offset 8 of the record header, read in the byte order of this
    // machine.
    memcpy(&length, &d[at + 8], 4);
    const uint8_t* frame = &d[at + 16];
    // Moves on to the next record before the filter below, so that skipped frames are passed over
    // too.
    at += 16 + length;
    // Keeps IPv4 frames, type 0x0800, that carry UDP, protocol 17, and are long enough for the
    // smallest Ethernet, IP and UDP headers together.
    if (length < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 17) continue;
    // The low four bits of the first IP byte count the header in 32-bit words. For 0x45 that is 20
    // bytes, so UDP starts at 34 and the payload at 42.
    size_t udp = 14 + size_t(frame[14] & 0x0F) * 4;
    out.emplace_back(frame + udp + 8, frame + length);
  }
  return out;
}

struct EventLog : RtpSessionOutput {
  // One text per callback, such as "begin 5/10" for code 5 at volume 10, so a whole sequence can
  // be compared at once.
  std::vector<std::string> events;
  void RtpSend(const uint8_t*, int32_t) override {}
  void RtcpSend(const uint8_t*, int32_t) override {}
  void AudioData(const RtpRxPacket&) override {}
  void AudioSilence(int32_t) override {}
  void StreamReport(int32_t, int64_t, int32_t) override {}
  void PbxEvent(int32_t appearance, int32_t code, int32_t volume) override {
    static const char* names[] = {"begin", "end", "continued"};
    // The appearance is used as an index, so it must be 0, 1 or 2.
    events.push_back(std::string(names[appearance]) + " " + std::to_string(code) + "/" + std::to_string(volume));
  }
  void Rtcp(const RtcpParsed&) override {}
};

// The load generator's recorded RFC 4733 digits: one begin and one end each, whatever the repeats.
TEST(RtpInterop, RecordedTelephoneEventsGiveOneBeginAndOneEndPerDigit) {
  const struct {
    const char* file;
    int32_t code;
  } digits[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}, {"6", 6},
                {"7", 7}, {"8", 8}, {"9", 9}, {"star", 10}, {"pound", 11}};
  for (const auto& digit : digits) {
    std::string file = std::string("/usr/share/sip-tester/dtmf_2833_") + digit.file + ".pcap";
    // The first file that is absent skips the whole test, not just this digit.
    if (!std::filesystem::exists(file)) GTEST_SKIP() << file << " is not installed (package sip-tester)";
    SCOPED_TRACE(file);
    EventLog log;
    RtpSession s;
    s.Output = &log;
    RtpDecoderConfig d = Decoder(0, 101, 8000, 8000, 160);
    ASSERT_EQ(RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, nullptr, 0), 0);
    RtpSessionStart(&s);
    std::vector<Bytes> packets = PcapRtp(file);
    ASSERT_GE(packets.size(), 4u);
    // Each packet is parsed, queued and drained at time 0. The expected single begin and end
    // therefore result from the packets' contents and not from any timer.
    for (Bytes& b : packets) {
      RtpRxPacket p;
      if (RtpRxParsePacket(&s, b.data(), int32_t(b.size()), 0, 0, &p) == 1) RtpRxInsert(&s, std::move(p));
      RtpRxDrain(&s, 0);
    }
    std::string code = std::to_string(digit.code);
    EXPECT_EQ(log.events, (std::vector<std::string>{"begin " + code + "/10", "end " + code + "/10"}));
    EXPECT_EQ(s.Stats.Error, 0u);
  }
}

// An MP3 stream (payload type 14) from ffmpeg: the RFC 2250 header is skipped and the probe
// describes the sender.
TEST(RtpInterop, Mp3StreamIsProbedAfterTheMpegAudioHeader) {
  PortPair ports;
  ASSERT_GE(ports.rtcp.fd, 0);
  std::vector<Datagram> got;
  {
    // There is no -re here, so ffmpeg sends the whole second as fast as it can. The collection has
    // to run beside it to keep the socket buffer from filling.
    Background peer("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=1000:duration=1:sample_rate=44100 "
                    "-ac 1 -c:a libmp3lame -b:a 128k -f rtp rtp://127.0.0.1:" + std::to_string(ports.rtp.port));
    Collect(ports, peer, &got);
    ASSERT_EQ(peer.status, 0);
  }
  struct Probe : EventLog {
    MpegAudioProbe probe;
    int accepted = 0;
    Probe() { MpegAudioProbeInit(&probe, 0); }  // a payload starts with a frame header
    void AudioData(const RtpRxPacket& p) override {
      // Probing stops at the first payload that is accepted, so the header values checked below
      // stay those of that frame.
      if (!accepted) accepted = MpegAudioStreamProbe(&probe, p.Payload.data(), int32_t(p.Payload.size()));
    }
  } out;
  RtpSession s;
  s.Output = &out;
  // The RTP timestamps of MPEG audio run at 90 kHz whatever the sample rate, so the clock rate and
  // the frame rate differ here.
  RtpDecoderConfig d = Decoder(14, -1, 90000, 44100, 1152);
  ASSERT_EQ(RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, nullptr, 0), 0);
  RtpSessionStart(&s);
  int rtp = 0;
  for (Datagram& g : got) {
    if (g.rtcp) continue;
    ++rtp;
    RtpRxPacket p;
    // Unlike the other tests, this one requires that each RTP packet is accepted, because ffmpeg's
    // plain stream contains no events or damaged packets.
    ASSERT_EQ(RtpRxParsePacket(&s, g.bytes.data(), int32_t(g.bytes.size()), 0, 0, &p), 1);
    EXPECT_EQ(p.Desc.Header.PayloadType, 14);
    RtpRxInsert(&s, std::move(p));
    RtpRxDrain(&s, 0);
  }
  // Also ensures that the search below for the first RTP datagram finds one before its result is
  // dereferenced.
  ASSERT_GT(rtp, 10);
  ASSERT_EQ(out.accepted, 1);
  // Version and Mode are the two-bit codes from the frame header, where 3 means MPEG-1 and a
  // single channel. Layer is the layer's number.
  EXPECT_EQ(out.probe.Header.Version, 3);
  EXPECT_EQ(out.probe.Header.Layer, 3);
  EXPECT_EQ(out.probe.Header.SampleRate, 44100);
  EXPECT_EQ(out.probe.Header.BitRate, 128000);
  EXPECT_EQ(out.probe.Header.Mode, 3);
  EXPECT_EQ(s.Stats.Error, 0u);

  // What the server element offers for this sender.
  const Datagram& first = *std::find_if(got.begin(), got.end(), [](const Datagram& g) { return !g.rtcp; });
  MEDIA_S_RTP_AUDIO_PROPS props{};
  // Works from a single datagram without a session, so the properties must come from its RTP
  // header and the first audio frame alone.
  ASSERT_TRUE(RtpServerPropsOf(first.bytes.data(), int32_t(first.bytes.size()), &props));
  EXPECT_EQ(props.PayloadType, 14);
  EXPECT_EQ(props.Coding, MEDIA_E_AUDIO_CODING_MP3);
  EXPECT_EQ(props.Format.SampleRate, 44100);
  EXPECT_EQ(props.Format.ChannelLayout, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO);
  EXPECT_EQ(props.PacketSamples, 1152);
  // Without a frame header after the RFC 2250 header, no channel.
  Bytes bare(first.bytes.begin(), first.bytes.begin() + 16);
  // The 16 bytes kept are the 12-byte RTP header and the 4-byte MPEG audio header. The 24 zeros
  // after them contain no frame sync, so no format can be derived.
  bare.resize(40, 0);
  EXPECT_FALSE(RtpServerPropsOf(bare.data(), int32_t(bare.size()), &props));
}

}  // namespace
