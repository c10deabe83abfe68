// The RTP elements opened through the resource manager on a provider thread: RTP datagrams into
// the full element leave as audio with their stream reports, audio leaves as RTP packets; the
// server element offers one channel per new sender; the codec dispatcher opens the codec element of
// the requested coding.
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Before the stream fixtures: they declare the trace check the trace header defines inline.
#include "zrlib/core/trace/KerTrace.h"

#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/RtpHeader.h"
#include "zrlib/media/rtp/RtpSession.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"

namespace strmtest {
namespace {

// u-law, 20 ms packets at 8 kHz, both ways.
// RTCP: the encoder's report interval and kinds, the kinds the decoder passes on to the user.
struct RtcpConfig {
  // AddRtpConfig reads these values when the element's request is built, so a test has to set them
  // before it calls Connect or OpenElement. They are static and outlive a test, which is why SetUp
  // puts them back.
  static inline int32_t interval = -1, sendTypes = 0, reportTypes = 0;
  static inline int32_t monitorInterval = -1;  // the decoder's: RX_STATE reports
};

// Appends the configuration items below the transport configuration that env points to. Both
// directions share one set of coding values, so audio coded by the encoder side would fit the
// decoder side.
void AddRtpConfig(KerMess** slot, void** env, uint32_t decoderFlags, int32_t statsInterval = -1) {
  auto both = [](auto& c) {
    // Payload type 0 is the static RTP number of u-law at 8 kHz. With one byte per sample, 160
    // samples are 20 ms and also 160 bytes.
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
  e.RtcpInterval = RtcpConfig::interval;
  e.RtcpSendTypes = RtcpConfig::sendTypes;
  CDRI3_S_MEDIA_RTP_DECODER_CONFIG d{};
  both(d);
  d.Flags = decoderFlags;
  d.BufferSizeMax = 64000;
  d.MonitorInterval = RtcpConfig::monitorInterval;
  d.LongTermGlitch = -1;
  // This has to come after both(d), which sets the same field to -1 and would otherwise overwrite
  // the caller's interval.
  d.StatsInterval = statsInterval;
  d.RtcpReportTypes = RtcpConfig::reportTypes;
  // A server only receives and hands its senders on to channels, so its request carries the
  // decoder item alone.
  if (!(decoderFlags & RTP_FLAG_DECODER_SERVER))
    memcpy(StrmReqAddConfigItem(slot, env, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG, sizeof e), &e, sizeof e);
  memcpy(StrmReqAddConfigItem(slot, env, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG, sizeof d), &d, sizeof d);
}

// Builds a datagram with the fixed 12-byte header, without contributing sources or an extension.
// The payload therefore starts at byte 12, and the tests that look at sent packets expect the
// same.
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
  // Counts in the user's thread and is polled by the test's thread, hence atomic. OpenElement
  // waits for exactly 1, so it can be used once per test.
  static inline std::atomic<int> enabled{0};
  static inline uint32_t decoderFlags = 0;
  static inline int32_t statsInterval = -1;
  static inline std::vector<MEDIA_S_STREAM_RX_STATS> stats;  // guarded by mu
  static inline std::vector<MEDIA_S_STREAM_TX_STATS> txStats;  // guarded by mu
  static inline std::vector<int32_t> states;                   // RX_STATE reports, guarded by mu
  static inline std::mutex mu;
  static inline std::vector<MEDIA_S_RTP_AUDIO_PROPS> offers;  // guarded by mu
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    // The callbacks capture nothing, so whatever they need from a test lies in the static members.
    // The flags and the interval are read here, at the time of the request.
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
    // One message may carry several kinds of report, so the three are looked up independently and
    // each one found is copied into its list. The lock is needed because the tests read the lists
    // from another thread.
    ops.Control = [](StrmClient*, KerMess* m) {
      auto* r = static_cast<MEDIA_S_STREAM_RX_STATS*>(StrmMessFindSized(m, MEDIA_IE_STREAM_RX_STATS, 28));
      auto* t = static_cast<MEDIA_S_STREAM_TX_STATS*>(StrmMessFindSized(m, MEDIA_IE_STREAM_TX_STATS, 8));
      auto* st = static_cast<MEDIA_S_STREAM_RX_STATE*>(StrmMessFindSized(m, MEDIA_IE_STREAM_RX_STATE, 4));
      std::lock_guard<std::mutex> l(mu);
      if (r) stats.push_back(*r);
      if (t) txStats.push_back(*t);
      if (st) states.push_back(st->Streaming);
      return 0;
    };
    ops.AcceptChild = [](StrmClient*, KerMess* m) -> StrmClient* {
      auto* props = static_cast<MEDIA_S_RTP_AUDIO_PROPS*>(Cdri3MessPropsFind(m, MEDIA_IE_RTP_AUDIO_PROPS));
      std::lock_guard<std::mutex> l(mu);
      // An offer without props is still recorded, with -2 as a mark that does not occur among the
      // expected values. The number of offers thus stays right and a comparison of the props fails
      // visibly.
      offers.push_back(props ? *props : MEDIA_S_RTP_AUDIO_PROPS{0, -2, 0, 0, 0, {}});
      // Hands out the prepared client once and leaves null behind, so the next offer is declined
      // unless a test sets acceptWith again.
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
    // SetUp does not reset this counter, so it is done here, before the client can be enabled.
    enabled = 0;
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient*, KerMess** slot) {
      StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 64);
      void* env;
      StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
      // Flags 0 make this an ordinary decoder, not a server. The statistics interval keeps its
      // default of -1.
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
  // Guards all the lists below. TxData writes them in the thread of the receiving end while the
  // test's thread polls and compares them.
  static inline std::mutex mu;
  static inline std::vector<uint8_t> bytes;
  static inline std::vector<std::vector<uint8_t>> messages;
  static inline std::string items;
  static inline std::vector<std::string> rtcp;  // each MEDIA_IE_RTCP container, its children in words
  // Takes over one message: copies its data, notes what it carried and acknowledges the bytes.
  // More than one end may use it in a test, and then they all write into the same lists.
  static int TxData(StrmDataPath* p, KerMess* m) {
    uint32_t n = StrmDataCount(m);
    std::vector<uint8_t> got(n);
    StrmDataPeek(m, got.data(), n);
    {
      std::lock_guard<std::mutex> l(mu);
      bytes.insert(bytes.end(), got.begin(), got.end());
      // A message without data, such as one that only carries a stream report or an RTCP
      // container, does not count in messages. Waiting for a number of messages thus means waiting
      // for data.
      if (n) {
        messages.push_back(got);
        items += "audio" + std::to_string(n) + " ";
      }
      // The audio of a message is noted before its report. An expected text that starts with
      // report1 audio160 therefore demands that the report comes in a message ahead of the first
      // audio.
      if (auto* r = static_cast<MEDIA_S_STREAM_REPORT*>(KerMessFindIe(m, MEDIA_IE_STREAM_REPORT)))
        items += "report" + std::to_string(r->Event) + " ";
      if (void* box = KerMessFindIe(m, MEDIA_IE_RTCP)) rtcp.push_back(Describe(box));
    }
    // The acknowledgement is sent after the block above has released the lock, and also for a
    // message of 0 bytes.
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  static size_t Messages() {
    std::lock_guard<std::mutex> l(mu);
    return messages.size();
  }
  // "id:word,word,... " per child; containers list their children in brackets; SDES item texts
  // as text.
  static std::string Describe(void* box) {
    // Recursion handles the containers: an SDES or BYE prints its children between brackets in the
    // same form. This lets a test compare a whole tree as one string.
    std::string out;
    for (void* c = KerIeFirstChild(box); c; c = KerIeNextChild(box, c)) {
      int32_t id = KerIeHeader(c)->Type;
      uint32_t len = uint32_t(KerIeHeader(c)->Len);
      out += std::to_string(id) + ":";
      if (id == MEDIA_IE_RTCP_SDES || id == MEDIA_IE_RTCP_BYE) {
        out += "[" + Describe(c) + "]";
      } else if (id == MEDIA_IE_RTCP_SDES_ITEM) {
        // The first word is the item type and the text follows as a zero-terminated string, so
        // type 1 with the text ab gives 1=ab.
        out += std::to_string(*static_cast<uint32_t*>(c)) + "=" + std::string(static_cast<char*>(c) + 4);
      } else {
        // Words are printed as unsigned decimals in host order, for example 0x1111 as 4369. Bytes
        // after the last whole word are left out.
        for (uint32_t k = 0; k + 4 <= len; k += 4) out += std::to_string(static_cast<uint32_t*>(c)[k / 4]) + ",";
      }
      out += " ";
    }
    return out;
  }
};

// Big-endian words of RTCP packets, each header written when the packet ends.
struct RtcpBytes {
  // Used as Begin, then the words of the body, then End, once per packet. Packets written one
  // after the other form a compound in bytes.
  std::vector<uint8_t> bytes;
  size_t start = 0;
  void Word(uint32_t w) {
    for (int k = 3; k >= 0; --k) bytes.push_back(uint8_t(w >> (8 * k)));
  }
  void Begin() {
    start = bytes.size();
    // Reserves the header, whose length is not known until the body is complete. End overwrites
    // it.
    Word(0);
  }
  void End(uint32_t count, uint32_t type) {
    uint32_t words = uint32_t((bytes.size() - start) / 4 - 1);
    // The count is not masked and must stay below 32, since a larger one would run into the
    // padding bit. For the SR below, 13 words in all give a length of 12: count 1 and type 200
    // make 0x81C8000C.
    uint32_t h = 0x80000000u | count << 24 | type << 16 | words;
    for (int k = 0; k < 4; ++k) bytes[start + size_t(k)] = uint8_t(h >> (8 * (3 - k)));
  }
};

// Runs a provider with the RTP and codec factories, a user thread and up to three link ends. The
// clients and ends are members because they have to exist until TearDown is over, when the locals
// of a test body are already gone.
class RtpElementTest : public StrmTest {
 protected:
  // The dispatcher type and the Opus type are registered separately. No element is registered for
  // u-law, and the dispatcher test relies on that.
  ElementProvider pvd_{"RtpPvd",
                       {{CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, MediaOpusFactory}}};
  Runner user_;
  RtpUser rtpUser_;
  ChannelUser channel_;  // the user's side of an accepted channel
  EventLog log_;
  End source_, sink_;
  End rtcp_;  // an RTCP sender or receiver on link kind 3
  MessProbe probe_;
  // Carried from one OpenCodec call to the next together with probe_, so that both belong to one
  // sequence of answers.
  size_t cursor_ = 0;

  // Most of the state that the callbacks use is static and would carry over from the test before.
  // It is cleared before the provider starts and before a user can receive anything.
  void SetUp() override {
    StrmTest::SetUp();
    RtpUser::enabled = 0;
    RtpUser::decoderFlags = 0;
    RtpUser::statsInterval = -1;
    RtpUser::stats.clear();
    RtpUser::txStats.clear();
    RtpUser::states.clear();
    RtcpConfig::monitorInterval = -1;
    RtpUser::offers.clear();
    RtpUser::acceptWith = nullptr;
    Received::bytes.clear();
    Received::messages.clear();
    Received::items.clear();
    Received::rtcp.clear();
    RtcpConfig::interval = -1;
    RtcpConfig::sendTypes = RtcpConfig::reportTypes = 0;
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
    user_.Run([&] { probe_.Create("user"); });
  }
  void TearDown() override {
    // The provider stops first, since it was started on the resource manager of the base fixture,
    // which is torn down after it.
    pvd_.Stop();
    StrmTest::TearDown();
  }
  void OpenElement() {
    // Runs in the user's thread, where the client then gets its callbacks. A failing ASSERT only
    // leaves this function, so callers have to ask HasFatalFailure before they go on.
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
    // The handle is read after the element has been enabled; both links are made to it.
    KER_T_HANDLE h = rtpUser_.c.Obj.Identity.Handle;
    source_.Start("Source", &log_);
    sink_.Start("Sink", &log_);
    sink_.thread.Run([&] { sink_.ops.TxData = Received::TxData; });
    ASSERT_EQ(1, LinkEnd(sink_, h, receiveSlot, CDRI_E_MODE_RX));
    // The receiver is linked and activated before the sender, so output has somewhere to go by the
    // time the first data comes in.
    sink_.EnableAndActivate();
    ASSERT_EQ(1, LinkEnd(source_, h, sendSlot, CDRI_E_MODE_TX));
    source_.EnableAndActivate();
    // Sending may begin only when the path grants room. The value is read in the source's own
    // thread, and Run has to finish before n is looked at.
    ASSERT_TRUE(WaitUntil([&] {
      uint32_t n = 0;
      source_.thread.Run([&] { n = StrmDataPathRxSendable(&source_.path); });
      return n > 0;
    }));
  }
  // Sends the bytes as one message, so one call stands for one datagram on an RTP link. The lock
  // of the sending object is held from the allocation until the message has been handed over.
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
    // All three configurations are present whatever the coding is, so between the calls only
    // Coding differs and it alone decides the result.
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
    // The result comes as text: ok, or a result code followed by two more numbers that tell where
    // the opening failed.
    return pvd_.Open(m, probe_, &cursor_);
  }
};

std::vector<uint8_t> Payload(uint8_t seed) {
  // The bytes count up from the seed and wrap at 256: seed 100 gives 100 to 255 and then 0 to 3.
  // Different seeds give different payloads, and none equals the 160 zero bytes of a concealed
  // packet.
  std::vector<uint8_t> p(160);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(seed + i);
  return p;
}

TEST_F(RtpElementTest, ReceivedPacketsLeaveAsAudioInOrderWithTheGapConcealed) {
  // RTP goes in on the secondary slot and audio comes out on the primary one. The test of the
  // sending direction swaps the two.
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);
  // 101 comes after 102; 103 is lost and is declared so when 104 and 105 have come.
  const uint16_t order[] = {100, 102, 101, 104, 105};
  for (uint16_t seq : order)
    SendFromSource(Packet(0x1234, seq, 8000 + (seq - 100) * 160u, 0, Payload(uint8_t(seq))));
  // Five packets arrive but six messages are due: 100, 101, 102, the filler for 103, then 104 and
  // 105.
  ASSERT_TRUE(WaitUntil([] { return Received::Messages() >= 6; })) << Received::items;
  std::lock_guard<std::mutex> l(Received::mu);
  EXPECT_EQ(Received::items, "report1 audio160 audio160 audio160 audio160 audio160 audio160 ");
  EXPECT_EQ(Received::messages[0], Payload(100));
  EXPECT_EQ(Received::messages[1], Payload(101));
  EXPECT_EQ(Received::messages[2], Payload(102));
  EXPECT_EQ(Received::messages[3], std::vector<uint8_t>(160, 0)) << "the lost packet's time as zero bytes";
  EXPECT_EQ(Received::messages[4], Payload(104));
}

TEST_F(RtpElementTest, TheUserIsToldWhatWasReceivedAndLostAtTheStatisticsIntervalAndWhenPacketsStop) {
  // Both intervals go into the request, so they have to be set before Connect opens the element.
  RtpUser::statsInterval = 300;
  RtcpConfig::monitorInterval = 200;
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);
  // 103 is missing and 105 comes twice. That gives six processed packets, one lost, one surplus
  // and one gap to conceal, and the very first packet counts as a resync.
  for (uint16_t seq : {100, 101, 102, 104, 105, 105})
    SendFromSource(Packet(0x1234, seq, 8000 + (seq - 100) * 160u, 0, Payload(uint8_t(seq))));
  // The counts may be split over several intervals: their sum is what was received.
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(RtpUser::mu);
    uint32_t process = 0;
    for (const MEDIA_S_STREAM_RX_STATS& r : RtpUser::stats) process += r.Process;
    return process >= 6;
  }));
  // The lock is held to the end, so a report that arrives during the comparisons cannot change the
  // lists.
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
  ASSERT_FALSE(RtpUser::txStats.empty()) << "sent-packet statistics beside the received ones";
  // No audio was given to the sending side, so the interval reports exist but count nothing.
  EXPECT_EQ(0u, RtpUser::txStats.back().Process);
  // Only the first state is compared, because a stop may be reported as well before the test gets
  // here.
  EXPECT_EQ(RtpUser::states.front(), 1) << "streaming from the first packet";
}

TEST_F(RtpElementTest, TheUserIsToldWhenPacketsStopArriving) {
  RtcpConfig::monitorInterval = 200;
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);
  // A single packet starts the stream and nothing follows it, so the monitor has to notice the
  // silence on its own.
  SendFromSource(Packet(0x1234, 100, 8000, 0, Payload(1)));
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(RtpUser::mu);
    return RtpUser::states.size() >= 2;
  }));
  std::lock_guard<std::mutex> l(RtpUser::mu);
  // The comparison is exact: 1 when the stream starts and 0 when it stops. A state repeated at
  // each interval would fail it.
  EXPECT_EQ((std::vector<int32_t>{1, 0}), RtpUser::states);
}

TEST_F(RtpElementTest, AudioLeavesAsRtpPacketsOfThePacketTime) {
  Connect(STRM_LINK_SLOT_PRIMARY, STRM_LINK_SLOT_SECONDARY);
  // 520 bytes make three packets of 160 and a rest of 40. Multiples of 5 repeat only after 256
  // bytes, so the three payloads differ and a mix-up would show.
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
    // The source number, first sequence number and first timestamp are the element's choice, so
    // the later packets are checked relative to the first.
    if (k == 0) first = h;
    EXPECT_EQ(h.PayloadType, 0);
    EXPECT_EQ(h.Ssrc, first.Ssrc);
    // Compared as 16 bits because the sequence may start near its end: 65535 is followed by 0.
    EXPECT_EQ(uint16_t(h.Sequence), uint16_t(first.Sequence + int32_t(k)));
    // The timestamp counts samples, 160 per packet, and may wrap at 32 bits.
    EXPECT_EQ(h.TimeStamp, first.TimeStamp + 160 * uint32_t(k));
    EXPECT_TRUE(std::equal(p.begin() + 12, p.end(), coded.begin() + 160 * ptrdiff_t(k)));
  }
}

TEST_F(RtpElementTest, TheServerOffersOneChannelPerSenderUpToItsLimit) {
  // The flag also makes AddRtpConfig leave out the encoder item, so it has to be set before the
  // element is opened.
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
  // 0xB already holds one place, so 64 of these 70 senders fit: 0x100 to 0x13F. The remaining six
  // get no offer.
  for (uint32_t k = 0; k < 70; ++k) SendFromSource(Packet(0x100 + k, 1, 0, 0, Payload(0)));
  ASSERT_TRUE(WaitUntil([] { return RtpUser::Offers() >= 65; }));
  // The 66th and later senders find the table full (65 channels) and get none.
  SendFromSource(Packet(0xB, 3, 320, 100, Payload(0)));
  // An empty job waits until the source's thread is free again after the last packet.
  source_.thread.Run([] {});
  std::lock_guard<std::mutex> l(RtpUser::mu);
  // 0xB sent three packets and was declined, yet it appears once. A declined sender stays known
  // and is not offered again.
  ASSERT_EQ(RtpUser::offers.size(), 65u);
  const MEDIA_S_RTP_AUDIO_PROPS& dynamic = RtpUser::offers[0];
  EXPECT_EQ(dynamic.Ssrc, 0xBu);
  EXPECT_EQ(dynamic.PayloadType, 100);
  // Type 100 lies in the dynamic range, where the number alone does not tell the coding.
  EXPECT_EQ(dynamic.Coding, -1);
  const MEDIA_S_RTP_AUDIO_PROPS& ulaw = RtpUser::offers[1];
  EXPECT_EQ(ulaw.Ssrc, 0x100u);
  EXPECT_EQ(ulaw.PayloadType, 0);
  // The offer names 240 samples, 30 ms at 8 kHz, although the packets here carry 160. The value
  // does not follow the size of the received payload.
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
  // Done in the user's thread, where acceptWith is also consumed, and before the element opens, so
  // the client is ready for the first offer.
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
  // The first packet brings the offer; the other two belong to the same sender and must not bring
  // another one.
  for (uint16_t seq = 10; seq < 13; ++seq)
    SendFromSource(Packet(0x77, seq, seq * 160u, 0, Payload(uint8_t(seq))));
  ASSERT_TRUE(WaitUntil([] { return ChannelUser::enabled.load() == 1; }, kWaitMs));
  // Only now does the channel's output get a receiver: the three packets wait for it.
  sink_.Start("Sink", &log_);
  sink_.thread.Run([&] { sink_.ops.TxData = Received::TxData; });
  // The sink is linked to the channel's handle, not to the server's, because the audio of an
  // accepted sender leaves through its channel.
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
  // A known coding without a registered element and an unknown coding fail differently: the first
  // as a missing resource with its type, the second as an address that was not found.
  EXPECT_EQ(OpenCodec(MEDIA_E_AUDIO_CODING_G711_ULAW),
            std::to_string(CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND) + " " +
                std::to_string(CDRI_E_TYPE_MEDIA_AUDIO_CODEC) + " 3")
      << "no u-law element is registered here";
  EXPECT_EQ(OpenCodec(16), std::to_string(CDRI3_E_RESULT_ADDR_NOT_FOUND) + " 0 -1");
}

// With the RTP path's receive trace id on, the receiving side writes what happened to which packet:
// the first packet's RESYNC and the accepted gap before 104.
TEST_F(RtpElementTest, ResyncsAndAcceptedGapsAreTracedWithTheirPacket) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rtp_trace_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  KerTraceSettings settings;
  settings.TraceIdsPath = (dir / "TraceIds.txt").string();
  KerTraceConfigure(settings);
  KerTraceInit();
  KerTraceIdsApply("Head:DisableAll CDRI3_RM_RESOURCE", nullptr);
  KerTraceReaderDesc rd;
  rd.Cache = KerTraceGlobalCache();
  // The reader is created before the element is opened, so it is in place when the traced packets
  // arrive.
  KerTraceReader* reader = KerTraceReaderCreate(&rd);
  OpenElement();
  KER_T_HANDLE h = rtpUser_.c.Obj.Identity.Handle;
  source_.Start("Source", &log_);
  sink_.Start("Sink", &log_);
  sink_.thread.Run([&] { sink_.ops.TxData = Received::TxData; });
  ASSERT_EQ(1, LinkEnd(sink_, h, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RX));
  sink_.EnableAndActivate();
  // The RTP sender's link names the trace id the element's RTP path receives with.
  StrmLinkInfo forObj{24, CDRI_E_MODE_TX, STRM_LINK_SLOT_SECONDARY, 0, STRM_TRACE_NONE, STRM_TRACE_NONE,
                      STRM_TRACE_NONE, KER_TRACE_ID_CDRI3_RM_RESOURCE};
  // Both sides get the same slots and trace ids but opposite modes: TX in the element's copy, RX
  // in that of the source. The link is built by hand here because the LinkEnd helper is given no
  // trace ids.
  StrmLinkInfo forEnd = forObj;
  forEnd.Mode = CDRI_E_MODE_RX;
  KerLinkEnd toObj{source_.obj.Handle, 1, sizeof forObj, &forObj};
  KerLinkEnd toEnd{h, 2, sizeof forEnd, &forEnd};
  int linked = 0;
  source_.thread.Run([&] { linked = KerLinkCreate(&toEnd, &toObj, nullptr); });
  ASSERT_EQ(1, linked);
  source_.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t n = 0;
    source_.thread.Run([&] { n = StrmDataPathRxSendable(&source_.path); });
    return n > 0;
  }));
  // 104 is two ahead of the expected 102. Four packets and at least one filler for the gap make
  // the five messages waited for below.
  for (uint16_t seq : {100, 101, 104, 105})
    SendFromSource(Packet(0x1234, seq, 8000 + (seq - 100) * 160u, 0, Payload(uint8_t(seq))));
  ASSERT_TRUE(WaitUntil([] { return Received::Messages() >= 5; })) << Received::items;
  // Records may still lie in buffers; they have to be moved on before the reader can see them all.
  KerTracePreemBufDrain();
  std::vector<MEDIA_S_RTP_TRACE_DESC> traced;
  while (KerTraceRec* rec = KerTraceReaderNext(reader, nullptr, nullptr)) {
    const uint8_t* data = KerTraceRecData(rec);
    TIEHeader ie;
    // The length is tested first, and only then is the header copied and its type compared.
    // Copying with memcpy avoids reading the structures at an address that may not be aligned for
    // them.
    if (rec->Head.Len == 60 && (memcpy(&ie, data + sizeof(KER_S_TRACE_MESS_HEAD), sizeof ie), ie.Type == MEDIA_IE_RTP_TRACE_DESC)) {
      traced.emplace_back();
      memcpy(&traced.back(), data + sizeof(KER_S_TRACE_MESS_HEAD) + sizeof ie, sizeof traced.back());
    }
    // Every record taken from the reader is released, also those that were skipped.
    KerTraceRecRelease(rec);
  }
  KerTraceReaderDestroy(reader);
  // Tracing is stopped and the directory removed before the comparisons, because a failing ASSERT
  // returns at once and would leave both behind.
  KerTraceStop();
  std::filesystem::remove_all(dir);
  std::string kinds;
  for (const MEDIA_S_RTP_TRACE_DESC& t : traced)
    kinds += std::to_string(t.Type) + "@" + std::to_string(t.Sequence) + "/" + std::to_string(t.DeltaSeq) + " ";
  ASSERT_EQ(2u, traced.size()) << kinds;
  EXPECT_EQ(MEDIA_E_RTP_TRACE_TYPE_RESYNC, traced[0].Type);
  EXPECT_EQ(0x1234u, traced[0].Ssrc);
  EXPECT_EQ(100, traced[0].Sequence);
  EXPECT_EQ(MEDIA_E_RTP_TRACE_TYPE_OUT_SEQUENCE, traced[1].Type);
  EXPECT_EQ(104, traced[1].Sequence);
  EXPECT_EQ(2, traced[1].DeltaSeq) << "102 and 103 missing";
}

// A received compound reaches the user as one MEDIA_IE_RTCP message on the audio path: the SR's
// report block, the SDES chunk with its items, the BYE list and a feedback packet, in that order.
TEST_F(RtpElementTest, ReceivedRtcpReachesTheUserAsOneContainerOfItsParts) {
  // Names each kind of packet that the compound below contains, so that all of its parts can
  // appear in the container.
  RtcpConfig::reportTypes = RTCP_TYPE_SR | RTCP_TYPE_SDES | RTCP_TYPE_BYE | RTCP_TYPE_RTPFB;
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);  // the RTP sender activates the audio output
  End& rtcp = rtcp_;
  rtcp.Start("Rtcp", &log_);
  ASSERT_EQ(1, LinkEnd(rtcp, rtpUser_.c.Obj.Identity.Handle, 3, CDRI_E_MODE_TX));
  rtcp.EnableAndActivate();
  RtcpBytes c;
  c.Begin();  // SR with one report block
  for (uint32_t w : {0x1111u, 0xE0000000u, 0u, 8000u, 10u, 1600u}) c.Word(w);
  // The second word holds two values, the fraction 3 and the loss 7. The six words of the block
  // thus become seven numbers in the expected text.
  for (uint32_t w : {0x2222u, (3u << 24) | 7u, 1234u, 55u, 0xABCDu, 9u}) c.Word(w);
  c.End(1, 200);
  c.Begin();  // SDES: CNAME "ab", TOOL "t"
  c.Word(0x1111);
  // Each item is a type, a length and its text: 01 02 then ab, and 06 01 then t. The last zero
  // byte ends the list.
  for (uint32_t w : {0x01026162u, 0x06017400u}) c.Word(w);
  c.End(1, 202);
  c.Begin();  // BYE of two sources
  c.Word(0x1111);
  c.Word(0x3333);
  c.End(2, 203);
  c.Begin();  // generic NACK: format 1, one FCI word
  for (uint32_t w : {0x1111u, 0x2222u, 0x00640003u}) c.Word(w);
  c.End(1, 205);
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t n = 0;
    rtcp.thread.Run([&] { n = StrmDataPathRxSendable(&rtcp.path); });
    // The compound is 96 bytes long and must go out as a single message, so there has to be room
    // for all of it and not just for some bytes.
    return n >= c.bytes.size();
  }));
  rtcp.thread.Run([&] {
    StrmLockEnter(&rtcp.obj.Lock);
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&rtcp.path, &data, uint32_t(c.bytes.size()), 0);
    memcpy(data, c.bytes.data(), c.bytes.size());
    StrmDataPathRxSend(&rtcp.path, m, STRM_TRACE_NONE);
    StrmLockLeave(&rtcp.obj.Lock);
  });
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(Received::mu);
    return !Received::rtcp.empty();
  }));
  std::lock_guard<std::mutex> l(Received::mu);
  // One compound gives one container, not one message for each packet. The sender information of
  // the SR is not among its children; only the report block is.
  ASSERT_EQ(1u, Received::rtcp.size());
  EXPECT_EQ("457:8738,3,7,1234,55,43981,9, "
            "453:[455:4369, 458:1=ab 458:6=t ] "
            "454:[455:4369, 455:13107, ] "
            "460:4369,8738,1,6553603, ",
            Received::rtcp[0]);
}

// A user's request in the audio input leaves in the next report on the RTCP path: a Z4OS summary
// becomes an APP packet, a feedback request a PSFB packet of its format and FCI.
TEST_F(RtpElementTest, TheUsersRtcpRequestsLeaveInTheNextReport) {
  RtcpConfig::interval = 60000;  // the timer's own reports come much later
  RtcpConfig::sendTypes = RTCP_TYPE_SR | RTCP_TYPE_RR;
  Connect(STRM_LINK_SLOT_PRIMARY, STRM_LINK_SLOT_SECONDARY);  // nothing is said, no RTP leaves
  End& rtcp = rtcp_;
  rtcp.Start("Rtcp", &log_);
  // The sink writes into the same lists, but no RTP leaves in this test, so the first message can
  // only be the report.
  rtcp.thread.Run([&] { rtcp.ops.TxData = Received::TxData; });
  ASSERT_EQ(1, LinkEnd(rtcp, rtpUser_.c.Obj.Identity.Handle, 3, CDRI_E_MODE_RX));
  rtcp.EnableAndActivate();
  source_.thread.Run([&] {
    StrmLockEnter(&source_.obj.Lock);
    uint8_t* data;
    // The message has no audio, just the container with the requests, and 256 bytes of extra room
    // are asked for it.
    KerMess* m = StrmDataPathNewData(&source_.path, &data, 0, 256);
    void* box = KerMessAddIe(&m, nullptr, MEDIA_IE_RTCP, 0);
    MEDIA_S_RTCP_Z4OS z{1, 12, 34, 56, 78};
    KerMessAddChildIe(&m, &box, &z, MEDIA_IE_RTCP_Z4OS, sizeof z);
    // Two source numbers, the format and the control word, in the order in which received feedback
    // is handed to the user.
    uint32_t fb[] = {0, 0, 4, 0xCAFE};
    KerMessAddChildIe(&m, &box, fb, MEDIA_IE_RTCP_PSFB, sizeof fb);
    // A bare source number is no request. The exact size check below proves that it adds nothing
    // to the report.
    uint32_t ignored = 7;
    KerMessAddChildIe(&m, &box, &ignored, MEDIA_IE_RTCP_SSRC, 4);
    StrmDataPathRxSend(&source_.path, m, STRM_TRACE_NONE);
    StrmLockLeave(&source_.obj.Lock);
  });
  ASSERT_TRUE(WaitUntil([] { return Received::Messages() >= 1; }));
  std::lock_guard<std::mutex> l(Received::mu);
  const std::vector<uint8_t>& p = Received::messages[0];
  auto word = [&](size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
  };
  // APP Z4OS (24 bytes), then PSFB format 4 with the one FCI word.
  ASSERT_EQ(24u + 16u, p.size());
  // Type 204 with a length of 24 / 4 - 1 = 5. The feedback packet further down has format 4 in the
  // count field, type 206 and a length of 3.
  EXPECT_EQ(0x80CC0005u, word(0));
  EXPECT_EQ(0, memcmp(p.data() + 8, "Z4OS", 4));
  EXPECT_EQ((12u << 24) | 34u, word(12));
  EXPECT_EQ(56u, word(16));
  EXPECT_EQ(78u, word(20));
  EXPECT_EQ(0x84CE0003u, word(24));
  // The feedback packet starts at byte 24. Its header and the two source numbers take 12 bytes,
  // which puts the control word at 36.
  EXPECT_EQ(0xCAFEu, word(36));
}

}  // namespace
}  // namespace strmtest
