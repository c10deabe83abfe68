// SRTP protect + unprotect of one RTP packet with a 160-byte payload (AES_CM_128_HMAC_SHA1_80),
// ours beside libsrtp2: same key, same packets, one sender and one receiver context per side.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/MediaOpus.h"
#include "zrlib/media/rtp/RtpSession.h"
#include "zrlib/media/rtp/Srtp.h"

namespace {

// Compares three media paths with a bare counterpart each: SRTP with libsrtp2, G.711 reception
// with plain datagram transfer, and Opus encoding with direct opus_encode calls. Contexts, sockets
// and encoders are set up outside the timed loops; only a sequence number or sample position
// carries on from one iteration to the next. Both SRTP sides take their packets from FillPacket
// and their key from Master. Both G.711 sides share Loopback and Batch, and ours then passes each
// datagram through the session, which delivers the audio to Decoding. Both Opus sides step through
// the same Tone buffer.
constexpr int32_t kPayload = 160;

// AES_CM_128 takes a 16-byte key and a 14-byte salt, 30 bytes together. The fixed pattern gives
// both libraries the same material in every run.
std::vector<uint8_t> Master() {
  std::vector<uint8_t> m(30);
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i * 11 + 5);
  return m;
}

// Rewrites the whole packet, because protection encrypts the payload in place. The sequence number
// is cut to 16 bits while the timestamp runs on: packet 65536 carries sequence 0 and timestamp
// 10485760. Each step of 160 is 20 ms at 8 kHz.
void FillPacket(uint8_t* p, RtpHeaderInfo* h, int32_t sequence) {
  h->PayloadType = 0;
  h->Sequence = sequence & 0xFFFF;
  h->TimeStamp = uint32_t(sequence) * 160u;
  h->Ssrc = 0x1234;
  h->HeaderLength = 12;
  RtpHeaderWrite(p, h);
  memset(p + 12, 0x55, kPayload);
}

void BM_Srtp_ProtectUnprotect(benchmark::State& state) {
  std::vector<uint8_t> ie(sizeof(SDP_S_RTP_SECURITY_KEY), 0);
  auto master = Master();
  // The master key and salt follow directly after the zeroed SDP_S_RTP_SECURITY_KEY structure, and
  // the keying calls get the combined size.
  ie.insert(ie.end(), master.begin(), master.end());
  SrtpContext tx, rx;
  SrtpContextInit(&tx);
  SrtpContextInit(&rx);
  if (SrtpContextKeyRtp(&tx, 0, ie.data(), int32_t(ie.size())) != 0 ||
      SrtpContextKeyRtp(&rx, 0, ie.data(), int32_t(ie.size())) != 0) {
    state.SkipWithError("keying failed");
    return;
  }
  // The same SSRC as FillPacket writes into each header.
  SrtpContextSetSource(&tx, 0x1234, 0, 0);
  uint8_t packet[1600];
  RtpHeaderInfo h{};
  int32_t sequence = 0;
  for (auto _ : state) {
    FillPacket(packet, &h, sequence++);
    // The 172 bytes grow by the 10-byte tag to 182, which the buffer has ample room for. n then
    // carries the protected length into Unprotect.
    int32_t n = tx.Protect(&tx, packet, 12 + kPayload, sizeof packet, &h);
    if (rx.Unprotect(&rx, packet, &n, &h) != 0) {
      state.SkipWithError("unprotect failed");
      break;
    }
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  SrtpContextClear(&tx);
  SrtpContextClear(&rx);
}
BENCHMARK(BM_Srtp_ProtectUnprotect);

void BM_Libsrtp_ProtectUnprotect(benchmark::State& state) {
  srtp_init();
  auto master = Master();
  srtp_policy_t policy;
  // Zeroing also leaves the policy's next pointer null, which ends the list srtp_create walks.
  memset(&policy, 0, sizeof policy);
  // libsrtp's default for RTP is AES_CM_128_HMAC_SHA1_80, the suite our side is measured with.
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.key = master.data();
  policy.window_size = 128;
  srtp_t tx = nullptr, rx = nullptr;
  // One policy serves both sessions; only the direction changes between the two srtp_create calls.
  policy.ssrc.type = ssrc_any_outbound;
  srtp_create(&tx, &policy);
  policy.ssrc.type = ssrc_any_inbound;
  srtp_create(&rx, &policy);
  uint8_t packet[1600];
  RtpHeaderInfo h{};
  int32_t sequence = 0;
  for (auto _ : state) {
    FillPacket(packet, &h, sequence++);
    int n = 12 + kPayload;
    // Updates n in place, from 172 to 182; srtp_unprotect brings it back to 172.
    srtp_protect(tx, packet, &n);
    if (srtp_unprotect(rx, packet, &n) != srtp_err_status_ok) {
      state.SkipWithError("unprotect failed");
      break;
    }
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  srtp_dealloc(tx);
  srtp_dealloc(rx);
}
BENCHMARK(BM_Libsrtp_ProtectUnprotect);

// ---- G.711 streams over loopback -----------------------------------------------------------------
// One item = one 20 ms G.711 packet sent over loopback UDP in batches of 64 (sendmmsg) and
// received (recvmmsg). Ours then runs every datagram through the session (parse, reorder queue,
// delivery) and decodes its 160 samples; the anchor only moves the datagrams. Streams per core =
// items per second / 50.

constexpr int kBatch = 64;

struct Loopback {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  Loopback() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname then writes it into
    // to, which Batch uses as the destination.
    bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t n = sizeof to;
    getsockname(rx, reinterpret_cast<sockaddr*>(&to), &n);
    // A batch is sent completely before the first receive, so the socket has to hold all 64
    // datagrams. The 4 MiB request needs CAP_NET_ADMIN; without it the default size stays.
    int size = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~Loopback() {
    close(rx);
    close(tx);
  }
};

// The message headers point into this object's own arrays and at the Loopback's address, so a
// Batch must not be copied or moved, and the Loopback has to outlive it.
struct Batch {
  // 12 header bytes plus 160 samples of one byte each.
  uint8_t out[kBatch][172];
  uint8_t in[kBatch][2048];
  mmsghdr send[kBatch]{}, recv[kBatch]{};
  iovec sendIov[kBatch], recvIov[kBatch];
  explicit Batch(Loopback* l) {
    for (int i = 0; i < kBatch; ++i) {
      sendIov[i] = {out[i], sizeof out[i]};
      send[i].msg_hdr.msg_iov = &sendIov[i];
      send[i].msg_hdr.msg_iovlen = 1;
      send[i].msg_hdr.msg_name = &l->to;
      send[i].msg_hdr.msg_namelen = sizeof l->to;
      recvIov[i] = {in[i], sizeof in[i]};
      recv[i].msg_hdr.msg_iov = &recvIov[i];
      recv[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Writes the next kBatch packets of the stream, sends and receives them; the count received.
  int Cycle(Loopback* l, int32_t* sequence) {
    for (int i = 0; i < kBatch; ++i) {
      RtpHeaderInfo h{};
      h.PayloadType = 0;
      h.Sequence = *sequence & 0xFFFF;
      h.TimeStamp = uint32_t(*sequence) * 160u;
      h.Ssrc = 0x1234;
      RtpHeaderWrite(out[i], &h);
      memset(out[i] + 12, 0xD5, 160);
      ++*sequence;
    }
    sendmmsg(l->tx, send, kBatch, 0);
    int got = 0;
    while (got < kBatch) {
      // Goes on behind the datagrams already received, so a short return does not overwrite them.
      int n = recvmmsg(l->rx, recv + got, unsigned(kBatch - got), 0, nullptr);
      if (n <= 0) break;
      got += n;
    }
    return got;
  }
};

// The session reports through this interface; only received audio matters here, so the other
// callbacks are empty.
struct Decoding : RtpSessionOutput {
  int16_t pcm[160];
  void RtpSend(const uint8_t*, int32_t) override {}
  void RtcpSend(const uint8_t*, int32_t) override {}
  void AudioData(const RtpRxPacket& p) override {
    // G.711 has one byte per sample, so a payload may hold at most 160 bytes to fit pcm.
    MediaG711UlawDecode(pcm, p.Payload.data(), int32_t(p.Payload.size()));
    benchmark::DoNotOptimize(pcm);
  }
  void AudioSilence(int32_t) override {}
  void StreamReport(int32_t, int64_t, int32_t) override {}
  void PbxEvent(int32_t, int32_t, int32_t) override {}
  void Rtcp(const RtcpParsed&) override {}
};

void BM_Rtp_G711Receive(benchmark::State& state) {
  Loopback l;
  Batch b(&l);
  Decoding out;
  RtpSession s;
  // Set before the session is started, so that delivered audio has somewhere to go.
  s.Output = &out;
  RtpDecoderConfig d{};
  d.PayloadTypes[0] = 0;
  d.PayloadTypes[1] = -1;
  d.EndianFormat = -1;
  d.ClockRate = d.FrameRate = 8000;
  // 160 samples at 8000 per second are 20 ms, in step with the timestamps Cycle writes.
  d.PacketSamples = 160;
  d.BufferSizeMax = 1 << 20;
  d.MonitorInterval = d.StatsInterval = d.LongTermGlitch = -1;
  d.CryptoSuite = -1;
  RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, nullptr, 0);
  RtpSessionStart(&s);
  int32_t sequence = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    int got = b.Cycle(&l, &sequence);
    for (int i = 0; i < got; ++i) {
      RtpRxPacket p;
      // Only a datagram that parses with result 1 enters the queue, and the packet is moved in.
      // The drain below runs for every datagram and hands over what is ready.
      if (RtpRxParsePacket(&s, b.in[i], int32_t(b.recv[i].msg_len), 0, 0, &p) == 1) RtpRxInsert(&s, std::move(p));
      RtpRxDrain(&s, 0);
    }
    packets += got;
  }
  state.SetItemsProcessed(packets);
  // A stream sends 50 packets a second, so a rate of 500000 packets per second shows as 10000
  // streams.
  state.counters["streams_per_core"] = benchmark::Counter(double(packets) / 50, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rtp_G711Receive);

void BM_Mmsg_Loop(benchmark::State& state) {
  Loopback l;
  Batch b(&l);
  int32_t sequence = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    packets += b.Cycle(&l, &sequence);
    benchmark::DoNotOptimize(b.in);
  }
  state.SetItemsProcessed(packets);
  state.counters["streams_per_core"] = benchmark::Counter(double(packets) / 50, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mmsg_Loop);

// ---- Opus encode ---------------------------------------------------------------------------------
// One item = one 20 ms frame of 48 kHz mono encoded at 32 kbit/s (complexity 10, VBR): ours
// through the codec core (frame collection and the packet callback), the anchor a bare
// opus_encode loop with the same settings on the same input.

std::vector<int16_t> Tone() {
  std::vector<int16_t> x(48000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = int16_t(8000 * __builtin_sin(double(i) * 2 * 3.14159265 * 440 / 48000));
  return x;
}

void BM_Opus_Encode(benchmark::State& state) {
  MediaOpusCodec c;
  MediaOpusEncoderConfig config{48000, 1, 32000, 200000, 0, MEDIA_OPUS_APPLICATION_AUDIO, MEDIA_OPUS_VBR_ON,
                                MEDIA_OPUS_FEC_OFF, -1, 10};
  MediaOpusEncoderCreate(&c, &config);
  std::vector<int16_t> x = Tone();
  size_t at = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // The length is in bytes: 960 samples of 2 bytes, one full 20 ms frame per call.
    MediaOpusEncodePcm(&c, reinterpret_cast<const uint8_t*>(x.data() + at), 960 * 2, false,
                       [&](const uint8_t*, int32_t n) { bytes += n; });
    // 48000 samples are exactly 50 frames, so the position returns to 0 after the last one and no
    // slice reaches past the end.
    at = (at + 960) % x.size();
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Opus_Encode);

void BM_Opus_BareEncode(benchmark::State& state) {
  int error = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(e, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
  opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  // Unconstrained VBR. These settings have to stay in line with the configuration in
  // BM_Opus_Encode, or the two encoders do different work.
  opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0));
  std::vector<int16_t> x = Tone();
  size_t at = 0;
  int64_t bytes = 0;
  // Holds the largest single Opus frame, 1275 bytes, plus its leading TOC byte.
  uint8_t out[1276];
  for (auto _ : state) {
    bytes += opus_encode(e, x.data() + at, 960, out, sizeof out);
    at = (at + 960) % x.size();
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(bytes);
  opus_encoder_destroy(e);
}
BENCHMARK(BM_Opus_BareEncode);

}  // namespace

BENCHMARK_MAIN();
