// The RTP elements opened through the resource manager on a provider thread: RTP datagrams into
// the full element leave as audio with their stream reports, audio leaves as RTP packets; the
// server element offers one channel per new sender; the codec dispatcher opens the codec element of
// the requested coding.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "strm/tests/strm_end.h"
#include "strm/tests/strm_fixture.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"
#include "zrlib/rtp/MediaCodecElement.h"
#include "zrlib/rtp/RtpElement.h"
#include "zrlib/rtp/RtpHeader.h"
#include "zrlib/rtp/RtpSession.h"
#include "zrlib/rtp/tests/element_provider.h"

namespace strmtest {
namespace {

// u-law, 20 ms packets at 8 kHz, both ways.
void AddRtpConfig(KerMess** slot, void** env, uint32_t decoderFlags, int32_t statsInterval = -1) {
  auto both = [](auto& c) {
    c.PayloadTypes[0] = 0;
    c.PayloadTypes[1] = -1;
    c.CodecType = CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW;
    c.EndianFormat = -1;
    c.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
    c.ClockRate = c.FrameRate = 8000;
    c.FrameSize = 1;
    c.PacketSamples = 160;
    c.StatsInterval = c.CryptoSuite = -1;
  };
  CDRI3_S_MEDIA_RTP_ENCODER_CONFIG e{};
  both(e);
  e.PacketAlign = 160;
  e.RtcpInterval = -1;
  CDRI3_S_MEDIA_RTP_DECODER_CONFIG d{};
  both(d);
  d.Flags = decoderFlags;
  d.BufferSizeMax = 64000;
  d.MonitorInterval = d.LongTermGlitch = -1;
  d.StatsInterval = statsInterval;
  if (!(decoderFlags & RTP_FLAG_DECODER_SERVER))
    memcpy(StrmReqAddConfigItem(slot, env, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG, sizeof e), &e, sizeof e);
  memcpy(StrmReqAddConfigItem(slot, env, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG, sizeof d), &d, sizeof d);
}

std::vector<uint8_t> Packet(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, int payloadType,
                            const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(12 + payload.size());
  RtpHeaderInfo h{};
  h.Version = 2;
  h.PayloadType = payloadType;
  h.Sequence = sequence;
  h.TimeStamp = timestamp;
  h.Ssrc = ssrc;
  h.HeaderLength = 12;
  RtpHeaderWrite(p.data(), &h);
  std::copy(payload.begin(), payload.end(), p.begin() + 12);
  return p;
}

// The user of the element: opens it with its request, counts the channels a server offers (their
// props) and declines them, but for one child client it may be given to accept the next offer with.
struct RtpUser {
  static inline StrmClient* acceptWith = nullptr;  // user thread only
  StrmClient c{};
  StrmClientOps ops{};
  static inline std::atomic<int> enabled{0};
  static inline uint32_t decoderFlags = 0;
  static inline int32_t statsInterval = -1;
  static inline std::vector<MEDIA_S_STREAM_RX_STATS> stats;  // guarded by mu
  static inline std::mutex mu;
  static inline std::vector<MEDIA_S_RTP_AUDIO_PROPS> offers;  // guarded by mu
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient*, KerMess** slot) {
      StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 64);
      void* env;
      StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
      AddRtpConfig(slot, &env, decoderFlags, statsInterval);
      return 0;
    };
    ops.Enabled = [](StrmClient*) {
      ++enabled;
      return 0;
    };
    ops.Control = [](StrmClient*, KerMess* m) {
      auto* r = static_cast<MEDIA_S_STREAM_RX_STATS*>(StrmMessFindSized(m, MEDIA_IE_STREAM_RX_STATS, 28));
      std::lock_guard<std::mutex> l(mu);
      if (r) stats.push_back(*r);
      return 0;
    };
    ops.AcceptChild = [](StrmClient*, KerMess* m) -> StrmClient* {
      auto* props = static_cast<MEDIA_S_RTP_AUDIO_PROPS*>(Cdri3MessPropsFind(m, MEDIA_IE_RTP_AUDIO_PROPS));
      std::lock_guard<std::mutex> l(mu);
      offers.push_back(props ? *props : MEDIA_S_RTP_AUDIO_PROPS{0, -2, 0, 0, 0, {}});
      return std::exchange(acceptWith, nullptr);
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
  static size_t Offers() {
    std::lock_guard<std::mutex> l(mu);
    return offers.size();
  }
};

// The user's side of an accepted channel: opens it as a u-law decoder.
struct ChannelUser {
  StrmClient c{};
  StrmClientOps ops{};
  static inline std::atomic<int> enabled{0};
  void Init(KER_T_HANDLE rm) {
    enabled = 0;
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient*, KerMess** slot) {
      StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 64);
      void* env;
      StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
      AddRtpConfig(slot, &env, 0);
      return 0;
    };
    ops.Enabled = [](StrmClient*) {
      ++enabled;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

// What an end receives: bytes, message sizes and the stream items in order.
struct Received {
  static inline std::mutex mu;
  static inline std::vector<uint8_t> bytes;
  static inline std::vector<std::vector<uint8_t>> messages;
  static inline std::string items;
  static int TxData(StrmDataPath* p, KerMess* m) {
    uint32_t n = StrmDataCount(m);
    std::vector<uint8_t> got(n);
    StrmDataPeek(m, got.data(), n);
    {
      std::lock_guard<std::mutex> l(mu);
      bytes.insert(bytes.end(), got.begin(), got.end());
      if (n) {
        messages.push_back(got);
        items += "audio" + std::to_string(n) + " ";
      }
      if (auto* r = static_cast<MEDIA_S_STREAM_REPORT*>(KerMessFindIe(m, MEDIA_IE_STREAM_REPORT)))
        items += "report" + std::to_string(r->Event) + " ";
    }
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  static size_t Messages() {
    std::lock_guard<std::mutex> l(mu);
    return messages.size();
  }
};

class RtpElementTest : public StrmTest {
 protected:
  ElementProvider pvd_{"RtpPvd",
                       {{CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, MediaOpusFactory}}};
  Runner user_;
  RtpUser rtpUser_;
  ChannelUser channel_;  // the user's side of an accepted channel
  EventLog log_;
  End source_, sink_;
  MessProbe probe_;
  size_t cursor_ = 0;

  void SetUp() override {
    StrmTest::SetUp();
    RtpUser::enabled = 0;
    RtpUser::decoderFlags = 0;
    RtpUser::statsInterval = -1;
    RtpUser::stats.clear();
    RtpUser::offers.clear();
    RtpUser::acceptWith = nullptr;
    Received::bytes.clear();
    Received::messages.clear();
    Received::items.clear();
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
    user_.Run([&] { probe_.Create("user"); });
  }
  void TearDown() override {
    pvd_.Stop();
    StrmTest::TearDown();
  }
  void OpenElement() {
    user_.Run([&] {
      rtpUser_.Init(rm_);
      StrmClientStart(&rtpUser_.c);
    });
    ASSERT_TRUE(WaitUntil([] { return RtpUser::enabled.load() == 1; }, kWaitMs));
  }
  // Links the sending end on sendSlot and the receiving end on receiveSlot of the element.
  void Connect(uint32_t sendSlot, uint32_t receiveSlot) {
    OpenElement();
    if (HasFatalFailure()) return;
    KER_T_HANDLE h = rtpUser_.c.Obj.Identity.Handle;
    source_.Start("Source", &log_);
    sink_.Start("Sink", &log_);
    sink_.thread.Run([&] { sink_.ops.TxData = Received::TxData; });
    ASSERT_EQ(1, LinkEnd(sink_, h, receiveSlot, CDRI_E_MODE_RX));
    sink_.EnableAndActivate();
    ASSERT_EQ(1, LinkEnd(source_, h, sendSlot, CDRI_E_MODE_TX));
    source_.EnableAndActivate();
    ASSERT_TRUE(WaitUntil([&] {
      uint32_t n = 0;
      source_.thread.Run([&] { n = StrmDataPathRxSendable(&source_.path); });
      return n > 0;
    }));
  }
  void SendFromSource(const std::vector<uint8_t>& bytes) {
    source_.thread.Run([&] {
      StrmLockEnter(&source_.obj.Lock);
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(&source_.path, &data, uint32_t(bytes.size()), 64);
      memcpy(data, bytes.data(), bytes.size());
      StrmDataPathRxSend(&source_.path, m, STRM_TRACE_NONE);
      StrmLockLeave(&source_.obj.Lock);
    });
  }
  // An OPEN_REQ of a codec dispatcher straight to the provider; the OPEN_CONF's result.
  std::string OpenCodec(int32_t coding) {
    KerMess* m = pvd_.OpenRequest(CDRI_E_TYPE_MEDIA_AUDIO_CODEC);
    void* env;
    StrmReqAddTransConfig(&m, &env)->Mode = CDRI_E_MODE_RXTX;
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(StrmReqAddConfigItem(
        &m, &env, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG)));
    *c = {};
    c->Coding = coding;
    c->Format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000};
    auto* o = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG*>(StrmReqAddConfigItem(
        &m, &env, CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG)));
    *o = {};
    o->Format = c->Format;
    o->BitRate = 32000;
    o->PacketTime = 200000;
    o->Bandwidth = -1;
    auto* d = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG*>(StrmReqAddConfigItem(
        &m, &env, CDRI3_IE_MEDIA_AUDIO_OPUS_DECODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG)));
    *d = {};
    d->Format = c->Format;
    return pvd_.Open(m, probe_, &cursor_);
  }
};

std::vector<uint8_t> Payload(uint8_t seed) {
  std::vector<uint8_t> p(160);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(seed + i);
  return p;
}

TEST_F(RtpElementTest, ReceivedPacketsLeaveAsAudioInOrderWithTheGapConcealed) {
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);
  // 101 comes after 102; 103 is lost and is declared so when 104 and 105 have come.
  const uint16_t order[] = {100, 102, 101, 104, 105};
  for (uint16_t seq : order)
    SendFromSource(Packet(0x1234, seq, 8000 + (seq - 100) * 160u, 0, Payload(uint8_t(seq))));
  ASSERT_TRUE(WaitUntil([] { return Received::Messages() >= 6; })) << Received::items;
  std::lock_guard<std::mutex> l(Received::mu);
  EXPECT_EQ(Received::items, "report1 audio160 audio160 audio160 audio160 audio160 audio160 ");
  EXPECT_EQ(Received::messages[0], Payload(100));
  EXPECT_EQ(Received::messages[1], Payload(101));
  EXPECT_EQ(Received::messages[2], Payload(102));
  EXPECT_EQ(Received::messages[3], std::vector<uint8_t>(160, 0)) << "the lost packet's time as zero bytes";
  EXPECT_EQ(Received::messages[4], Payload(104));
}

TEST_F(RtpElementTest, TheUserIsToldWhatWasReceivedAndLostAtTheStatisticsInterval) {
  RtpUser::statsInterval = 300;
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);
  for (uint16_t seq : {100, 101, 102, 104, 105, 105})
    SendFromSource(Packet(0x1234, seq, 8000 + (seq - 100) * 160u, 0, Payload(uint8_t(seq))));
  // The counts may be split over several intervals: their sum is what was received.
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(RtpUser::mu);
    uint32_t process = 0;
    for (const MEDIA_S_STREAM_RX_STATS& r : RtpUser::stats) process += r.Process;
    return process >= 6;
  }));
  std::lock_guard<std::mutex> l(RtpUser::mu);
  MEDIA_S_STREAM_RX_STATS sum{};
  for (const MEDIA_S_STREAM_RX_STATS& r : RtpUser::stats) {
    sum.Process += r.Process;
    sum.Resync += r.Resync;
    sum.Lost += r.Lost;
    sum.Overrun += r.Overrun;
    sum.Underrun += r.Underrun;
  }
  EXPECT_EQ(sum.Process, 6u);
  EXPECT_EQ(sum.Resync, 1u);
  EXPECT_EQ(sum.Lost, 1u);
  EXPECT_EQ(sum.Overrun, 1u) << "the duplicate";
  EXPECT_EQ(sum.Underrun, 1u) << "the concealed gap";
}

TEST_F(RtpElementTest, AudioLeavesAsRtpPacketsOfThePacketTime) {
  Connect(STRM_LINK_SLOT_PRIMARY, STRM_LINK_SLOT_SECONDARY);
  std::vector<uint8_t> coded(3 * 160 + 40);
  for (size_t i = 0; i < coded.size(); ++i) coded[i] = uint8_t(i * 5);
  SendFromSource(coded);
  ASSERT_TRUE(WaitUntil([] { return Received::Messages() >= 3; }));
  std::lock_guard<std::mutex> l(Received::mu);
  ASSERT_EQ(Received::messages.size(), 3u) << "the last 40 bytes wait for a whole packet";
  RtpHeaderInfo first{};
  for (size_t k = 0; k < 3; ++k) {
    const std::vector<uint8_t>& p = Received::messages[k];
    RtpHeaderInfo h{};
    ASSERT_EQ(RtpHeaderParse(p.data(), int32_t(p.size()), &h), 12);
    if (k == 0) first = h;
    EXPECT_EQ(h.PayloadType, 0);
    EXPECT_EQ(h.Ssrc, first.Ssrc);
    EXPECT_EQ(uint16_t(h.Sequence), uint16_t(first.Sequence + int32_t(k)));
    EXPECT_EQ(h.TimeStamp, first.TimeStamp + 160 * uint32_t(k));
    EXPECT_TRUE(std::equal(p.begin() + 12, p.end(), coded.begin() + 160 * ptrdiff_t(k)));
  }
}

TEST_F(RtpElementTest, TheServerOffersOneChannelPerSenderUpToItsLimit) {
  RtpUser::decoderFlags = RTP_FLAG_DECODER_SERVER;
  OpenElement();
  ASSERT_FALSE(HasFatalFailure());
  source_.Start("Net", &log_);
  ASSERT_EQ(1, LinkEnd(source_, rtpUser_.c.Obj.Identity.Handle, 1, CDRI_E_MODE_TX));
  source_.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t n = 0;
    source_.thread.Run([&] { n = StrmDataPathRxSendable(&source_.path); });
    return n > 0;
  }));
  SendFromSource(Packet(0xA, 1, 0, 3, Payload(0)));  // GSM: no coding the server knows
  SendFromSource(Packet(0xB, 1, 0, 100, Payload(0)));
  SendFromSource(Packet(0xB, 2, 160, 100, Payload(0)));  // the same sender again
  for (uint32_t k = 0; k < 70; ++k) SendFromSource(Packet(0x100 + k, 1, 0, 0, Payload(0)));
  ASSERT_TRUE(WaitUntil([] { return RtpUser::Offers() >= 65; }));
  // The 66th and later senders find the table full (65 channels) and get none.
  SendFromSource(Packet(0xB, 3, 320, 100, Payload(0)));
  source_.thread.Run([] {});
  std::lock_guard<std::mutex> l(RtpUser::mu);
  ASSERT_EQ(RtpUser::offers.size(), 65u);
  const MEDIA_S_RTP_AUDIO_PROPS& dynamic = RtpUser::offers[0];
  EXPECT_EQ(dynamic.Ssrc, 0xBu);
  EXPECT_EQ(dynamic.PayloadType, 100);
  EXPECT_EQ(dynamic.Coding, -1);
  const MEDIA_S_RTP_AUDIO_PROPS& ulaw = RtpUser::offers[1];
  EXPECT_EQ(ulaw.Ssrc, 0x100u);
  EXPECT_EQ(ulaw.PayloadType, 0);
  EXPECT_EQ(ulaw.PacketSamples, 240);
  EXPECT_EQ(ulaw.EndianFormat, -1);
  EXPECT_EQ(ulaw.Coding, MEDIA_E_AUDIO_CODING_G711_ULAW);
  EXPECT_EQ(ulaw.Format.SampleFormat, MEDIA_E_SAMPLE_FORMAT_S16);
  EXPECT_EQ(ulaw.Format.ChannelLayout, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO);
  EXPECT_EQ(ulaw.Format.SampleRate, 8000);
  EXPECT_EQ(RtpUser::offers.back().Ssrc, 0x100u + 63);
}

TEST_F(RtpElementTest, AnAcceptedChannelPlaysWhatItHeldOnceItsOutputIsActive) {
  RtpUser::decoderFlags = RTP_FLAG_DECODER_SERVER;
  ChannelUser& channel = channel_;
  user_.Run([&] {
    channel.Init(rm_);
    RtpUser::acceptWith = &channel.c;
  });
  OpenElement();
  ASSERT_FALSE(HasFatalFailure());
  source_.Start("Net", &log_);
  ASSERT_EQ(1, LinkEnd(source_, rtpUser_.c.Obj.Identity.Handle, 1, CDRI_E_MODE_TX));
  source_.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t n = 0;
    source_.thread.Run([&] { n = StrmDataPathRxSendable(&source_.path); });
    return n > 0;
  }));
  for (uint16_t seq = 10; seq < 13; ++seq)
    SendFromSource(Packet(0x77, seq, seq * 160u, 0, Payload(uint8_t(seq))));
  ASSERT_TRUE(WaitUntil([] { return ChannelUser::enabled.load() == 1; }, kWaitMs));
  // Only now does the channel's output get a receiver: the three packets wait for it.
  sink_.Start("Sink", &log_);
  sink_.thread.Run([&] { sink_.ops.TxData = Received::TxData; });
  ASSERT_EQ(1, LinkEnd(sink_, channel.c.Obj.Identity.Handle, 0, CDRI_E_MODE_RX));
  sink_.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([] { return Received::Messages() >= 3; })) << Received::items;
  std::lock_guard<std::mutex> l(Received::mu);
  EXPECT_EQ(Received::items, "report1 audio160 audio160 audio160 ");
  EXPECT_EQ(Received::messages[0], Payload(10));
  EXPECT_EQ(Received::messages[2], Payload(12));
  EXPECT_EQ(RtpUser::Offers(), 1u);
}

TEST_F(RtpElementTest, TheCodecDispatcherOpensTheElementOfTheCodingAtTheAddress) {
  EXPECT_EQ(OpenCodec(MEDIA_E_AUDIO_CODING_OPUS), "ok");
  EXPECT_EQ(OpenCodec(MEDIA_E_AUDIO_CODING_G711_ULAW),
            std::to_string(CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND) + " " +
                std::to_string(CDRI_E_TYPE_MEDIA_AUDIO_CODEC) + " 3")
      << "no u-law element is registered here";
  EXPECT_EQ(OpenCodec(16), std::to_string(CDRI3_E_RESULT_ADDR_NOT_FOUND) + " 0 -1");
}

}  // namespace
}  // namespace strmtest
