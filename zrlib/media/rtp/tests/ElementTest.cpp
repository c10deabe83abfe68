// The G.711 codec elements opened through the resource manager on a provider thread: PCM from a
// sending end through the element's primary side leaves coded on its secondary side; an empty
// request completes the last packet with silence; the factory's refusals.
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/MediaOpus.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"

namespace strmtest {
namespace {

// The format the G.711 element accepts. Tests change a single field of a copy to provoke a
// refusal, and the Opus configuration raises the sample rate.
MEDIA_S_AUDIO_FORMAT Mono8k() {
  MEDIA_S_AUDIO_FORMAT f{};
  f.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S16;
  f.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
  f.SampleRate = 8000;
  return f;
}

void AddCodecConfig(KerMess** slot, void** env, MEDIA_S_AUDIO_FORMAT format, int32_t packetTime) {
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(StrmReqAddConfigItem(
      slot, env, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG)));
  c->Format = format;
  c->Coding = MEDIA_E_AUDIO_CODING_G711_ULAW;
  // 8000 samples a second at one byte each. The packet time below is in milliseconds here, unlike
  // the 100 ns units of the Opus configuration.
  c->BitRate = 64000;
  c->PacketTime = packetTime;
}

void AddOpusConfig(KerMess** slot, void** env) {
  auto* e = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG*>(StrmReqAddConfigItem(
      slot, env, CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG)));
  *e = {};  // the request's room is not zeroed: a field left unset (PacketLoss) made the library refuse
  e->Format = Mono8k();
  e->Format.SampleRate = 48000;
  e->BitRate = 32000;
  e->PacketTime = 200000;  // 20 ms
  e->Application = MEDIA_E_OPUS_APPLICATION_AUDIO;
  e->Vbr = MEDIA_E_OPUS_VBR_ON;
  e->Fec = MEDIA_E_OPUS_FEC_OFF;
  e->Bandwidth = -1;
  e->Complexity = 5;
  auto* d = static_cast<CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG*>(StrmReqAddConfigItem(
      slot, env, CDRI3_IE_MEDIA_AUDIO_OPUS_DECODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG)));
  *d = {};
  // Both directions use the same 48 kHz mono format, so one request can serve a test that encodes
  // as well as one that decodes.
  d->Format = e->Format;
}

// The user of one codec element: u-law with 20 ms packets of 8 kHz mono S16, or Opus with 20 ms
// frames of 48 kHz mono both ways.
struct CodecUser {
  StrmClient c{};
  StrmClientOps ops{};
  // Static because the callbacks below are lambdas without captures, as plain function pointers
  // require, and so cannot reach a CodecUser object. It counts the Enabled callbacks; Connect
  // waits for it to become 1, and SetUp resets it.
  static inline std::atomic<int> enabled{0};
  // The element type to open. BuildRequest reads it when the request is built, so a test that
  // wants Opus must change it before it calls Connect.
  static inline int32_t type = CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW;
  void Init(KER_T_HANDLE rm) {
    // The defaults fill the whole table first; the two callbacks set afterwards replace their
    // entries. In the other order they would be lost.
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient*, KerMess** slot) {
      StrmReqInit(slot, type, 64);
      void* env;
      StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
      if (type == CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS)
        AddOpusConfig(slot, &env);
      else
        AddCodecConfig(slot, &env, Mono8k(), 20);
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

// What the receiving end gets: bytes, message sizes and the in-band items in stream order.
struct CodedSink {
  // Guards the three members below, which are written by the callback on the sink's thread and
  // read by the test's thread. They are static because the callback is a plain function pointer.
  static inline std::mutex mu;
  static inline std::vector<uint8_t> bytes;
  static inline std::vector<uint32_t> messages;
  static inline std::string items;
  // Copies the message's data out, records it together with its in-band items under the lock, then
  // acknowledges the same number of bytes to the path.
  static int TxData(StrmDataPath* p, KerMess* m) {
    uint32_t n = StrmDataCount(m);
    std::vector<uint8_t> got(n);
    StrmDataPeek(m, got.data(), n);
    {
      std::lock_guard<std::mutex> l(mu);
      bytes.insert(bytes.end(), got.begin(), got.end());
      // A message that carries just an item has no data and is left out, so the tests can compare
      // this list with the expected packet sizes.
      if (n) messages.push_back(n);
      // The position is taken after this message's own bytes were appended. An event that arrives
      // without data after one 160-byte packet is noted as "event@160".
      if (KerMessFindIe(m, MEDIA_IE_PBX_EVENT)) items += "event@" + std::to_string(bytes.size()) + " ";
      if (auto* t = static_cast<int32_t*>(KerMessFindIe(m, MEDIA_IE_TIME_OFFSET)))
        items += "offset " + std::to_string(*t) + " ";
      if (auto* r = static_cast<MEDIA_S_STREAM_REPORT*>(KerMessFindIe(m, MEDIA_IE_STREAM_REPORT)))
        items += "report " + std::to_string(r->Event) + " ";
    }
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  static size_t Size() {
    std::lock_guard<std::mutex> l(mu);
    return bytes.size();
  }
};

class G711Element : public StrmTest {
 protected:
  ElementProvider pvd_{"CodecPvd",
                       {{CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, MediaOpusFactory}}};
  Runner user_;
  CodecUser codecUser_;
  EventLog log_;
  End source_, sink_;
  MessProbe probe_;
  // Shared by the opens of one test, so each continues after the messages the previous one has
  // read. Otherwise the second refusal would be compared with the first one's confirmation.
  size_t cursor_ = 0;

  void SetUp() override {
    // The base comes first because the provider registers with the resource manager it supplies.
    StrmTest::SetUp();
    // These statics outlive a single test, so each test has to start from cleared ones. The type
    // is put back as well, since the Opus tests change it.
    CodecUser::enabled = 0;
    CodecUser::type = CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW;
    CodedSink::bytes.clear();
    CodedSink::messages.clear();
    CodedSink::items.clear();
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
    user_.Run([&] { probe_.Create("user"); });
  }
  void TearDown() override {
    // The provider leaves the registry while the base fixture is still up, the reverse of the
    // order in SetUp.
    pvd_.Stop();
    StrmTest::TearDown();
  }
  // An OPEN_REQ straight to the provider; the OPEN_CONF's result as "id type reason".
  std::string OpenWith(int32_t type, MEDIA_S_AUDIO_FORMAT format, int32_t packetTime) {
    // The message is passed by address to the calls that extend it, and then handed to Open, which
    // adds the link reference and sends it.
    KerMess* m = pvd_.OpenRequest(type);
    void* env;
    StrmReqAddTransConfig(&m, &env);
    AddCodecConfig(&m, &env, format, packetTime);
    return pvd_.Open(m, probe_, &cursor_);
  }

  // Opens the u-law element and links a sending end on one side and a receiving end on the other.
  void Connect(uint32_t sendSlot, uint32_t receiveSlot) {
    CodecUser& u = codecUser_;
    user_.Run([&] {
      u.Init(rm_);
      StrmClientStart(&u.c);
    });
    // The ends can be linked to the element only once it is open, because linking uses the handle
    // of the user's object. A failed assertion here returns from Connect but does not end the
    // calling test by itself.
    ASSERT_TRUE(WaitUntil([] { return CodecUser::enabled.load() == 1; }, kWaitMs));
    source_.Start("Source", &log_);
    sink_.Start("Sink", &log_);
    // Replaces the end's own receive callback on the thread that will call it, before the link
    // exists and data can arrive.
    sink_.thread.Run([&] { sink_.ops.TxData = CodedSink::TxData; });
    // The receiving end is linked and activated before the sending one, so coded data already has
    // somewhere to go when the first PCM comes in.
    ASSERT_EQ(1, LinkEnd(sink_, u.c.Obj.Identity.Handle, receiveSlot, CDRI_E_MODE_RX));
    sink_.EnableAndActivate();
    ASSERT_EQ(1, LinkEnd(source_, u.c.Obj.Identity.Handle, sendSlot, CDRI_E_MODE_TX));
    source_.EnableAndActivate();
    // Activation completes asynchronously. Without this wait the first send of a test could happen
    // before the path accepts any data.
    ASSERT_TRUE(WaitUntil([&] { return SourceSendable() > 0; }));
  }
  uint32_t SourceSendable() {
    uint32_t n = 0;
    // The path belongs to the source's thread, so it is queried there. Run returns after the
    // lambda has finished, which makes the captured local valid to return.
    source_.thread.Run([&] { n = StrmDataPathRxSendable(&source_.path); });
    return n;
  }
  // Sends bytes (may be none) with an optional in-band item from the source end.
  void SendFromSource(const std::vector<uint8_t>& bytes, int32_t id = 0, const void* item = nullptr,
                      uint32_t n = 0) {
    source_.thread.Run([&] {
      // The lock is held from creating the message until it is sent, as the test does for the
      // empty requests too.
      StrmLockEnter(&source_.obj.Lock);
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(&source_.path, &data, uint32_t(bytes.size()), 64);
      // With no bytes the message carries just the item. The copy is then skipped, because the
      // vector's data pointer may be null.
      if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
      if (item) KerMessAddIe(&m, item, id, n);
      StrmDataPathRxSend(&source_.path, m, STRM_TRACE_NONE);
      StrmLockLeave(&source_.obj.Lock);
    });
  }
};

TEST_F(G711Element, RefusesFormatsItCannotCode) {
  MEDIA_S_AUDIO_FORMAT stereo = Mono8k(), s32 = Mono8k();
  stereo.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  s32.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S32;
  // The third number tells the refusals apart: 4 for the channel layout, 6 for the sample format,
  // 8 for a packet time of zero. The last open uses the unchanged format, which shows that the
  // altered field caused each refusal.
  EXPECT_EQ(OpenWith(CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, stereo, 20), "29 22 4");
  EXPECT_EQ(OpenWith(CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, s32, 20), "29 23 6");
  EXPECT_EQ(OpenWith(CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, Mono8k(), 0), "29 22 8");
  EXPECT_EQ(OpenWith(CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, Mono8k(), 20), "ok");
}

TEST_F(G711Element, EncodesPcmIntoWholePacketsAndPadsTheLastOnEmpty) {
  Connect(STRM_LINK_SLOT_PRIMARY, STRM_LINK_SLOT_SECONDARY);
  End& source = source_;
  uint32_t peerPacket = 0;
  source.thread.Run([&] { peerPacket = StrmDataPathRxPeerPacketSizeGet(&source.path); });
  // 20 ms at 8 kHz are 160 samples, or 320 bytes of S16.
  EXPECT_EQ(peerPacket, 320u) << "the PCM sender is asked for whole 20 ms packets";
  const uint32_t pcmBytes = 3200 + 100;  // ten packets and 50 samples
  source.Send(pcmBytes);
  // The ten whole packets give 1600 codes without any help. The remaining 50 samples stay in the
  // element until the empty request pushes them out.
  ASSERT_TRUE(WaitUntil([] { return CodedSink::Size() >= 1600; })) << CodedSink::Size();
  source.thread.Run([&] {
    StrmLockEnter(&source.obj.Lock);
    StrmDataPathRxEmptyReq(&source.path, 0);
    StrmLockLeave(&source.obj.Lock);
  });
  ASSERT_TRUE(WaitUntil([] { return CodedSink::Size() >= 1760; })) << CodedSink::Size();
  EXPECT_TRUE(WaitUntil([&] { return source.emptyConfirmed.load() == 1; }));

  // The extra 220 zero bytes bring 3300 up to 3520, which is eleven packets of 320. They stand for
  // the silence the element must add, and their codes are compared along with the rest.
  std::vector<uint8_t> pcm(pcmBytes + 220, 0);
  for (uint32_t i = 0; i < pcmBytes; ++i) pcm[i] = PatternAt(i);
  std::vector<int16_t> samples(pcm.size() / 2);
  memcpy(samples.data(), pcm.data(), pcm.size());
  std::vector<uint8_t> want(samples.size());
  MediaG711UlawEncode(want.data(), samples.data(), int32_t(pcm.size()));
  std::lock_guard<std::mutex> l(CodedSink::mu);
  EXPECT_EQ(CodedSink::bytes, want);
  for (uint32_t n : CodedSink::messages) EXPECT_EQ(n, 160u) << "whole 20 ms packets";
}

TEST_F(G711Element, DecodesAndTurnsALostReportIntoSilence) {
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);
  std::vector<uint8_t> codes(160);
  // The product wraps at 256, so index 86 gives 2. As 3 is odd, the 160 codes are all different,
  // and a shifted or repeated byte would show.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i * 3);
  SendFromSource(codes);
  MEDIA_S_STREAM_REPORT lost{};
  lost.Event = MEDIA_E_STREAM_REPORT_EVENT_LOST;
  lost.Samples = 100;
  SendFromSource({}, MEDIA_IE_STREAM_REPORT, &lost, sizeof lost);
  SendFromSource(codes);
  // The decoder delivers two bytes per sample: 160 decoded, 100 silent and 160 decoded samples
  // make 840 bytes.
  ASSERT_TRUE(WaitUntil([] { return CodedSink::Size() >= 2 * (160 + 100 + 160); })) << CodedSink::Size();
  std::vector<int16_t> pcm(160);
  MediaG711UlawDecode(pcm.data(), codes.data(), 160);
  std::vector<uint8_t> want(pcm.size() * 2);
  memcpy(want.data(), pcm.data(), want.size());
  std::vector<uint8_t> all = want;
  // The 100 lost samples have to appear as 200 zero bytes exactly between the two decoded blocks.
  all.resize(all.size() + 200, 0);
  all.insert(all.end(), want.begin(), want.end());
  std::lock_guard<std::mutex> l(CodedSink::mu);
  EXPECT_EQ(CodedSink::bytes, all);
  EXPECT_EQ(CodedSink::items, "") << "the LOST report is consumed, not forwarded";
}

TEST_F(G711Element, APbxEventLeavesTheEncoderWithTheAudioItPrecedes) {
  Connect(STRM_LINK_SLOT_PRIMARY, STRM_LINK_SLOT_SECONDARY);
  SendFromSource(std::vector<uint8_t>(320 + 100, 0x11));  // a packet and 50 samples
  MEDIA_S_PBX_EVENT event{};
  event.Type = MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT;
  event.Appearance = MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN;
  SendFromSource({}, MEDIA_IE_PBX_EVENT, &event, sizeof event);
  // The event is sent after the audio, so once its item has arrived the first packet's 160 bytes
  // are recorded as well.
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(CodedSink::mu);
    return !CodedSink::items.empty();
  }));
  std::lock_guard<std::mutex> l(CodedSink::mu);
  // 50 samples (100 PCM bytes, 6 ms at 8 kHz) wait in the partial packet behind the event.
  EXPECT_EQ(CodedSink::items, "event@160 offset 6 ");
}

TEST_F(G711Element, OpusElementEncodesWholeFramesAndConcealsLostSamples) {
  CodecUser::type = CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS;
  Connect(STRM_LINK_SLOT_PRIMARY, STRM_LINK_SLOT_SECONDARY);
  // One 20 ms frame at 48 kHz is 960 samples or 1920 bytes. The 100 bytes beyond three frames
  // leave a fourth that is completed only by the empty request.
  std::vector<uint8_t> pcm(3 * 1920 + 100);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = PatternAt(i);
  SendFromSource(pcm);
  source_.thread.Run([&] {
    StrmLockEnter(&source_.obj.Lock);
    StrmDataPathRxEmptyReq(&source_.path, 0);
    StrmLockLeave(&source_.obj.Lock);
  });
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(CodedSink::mu);
    return CodedSink::messages.size() >= 4;
  }));
  std::lock_guard<std::mutex> l(CodedSink::mu);
  EXPECT_EQ(CodedSink::messages.size(), 4u) << "three frames and the padded rest";
  // A fresh decoder reads the packets in stream order. Opus packets differ in length, so the
  // recorded message sizes are what separates them in the joined bytes.
  MediaOpusCodec check;
  ASSERT_EQ(MediaOpusDecoderCreate(&check, 48000, 1), 0);
  std::vector<int16_t> out(5760);
  size_t at = 0;
  for (uint32_t n : CodedSink::messages) {
    EXPECT_EQ(MediaOpusDecode(&check, CodedSink::bytes.data() + at, int32_t(n), out.data(), 5760), 960);
    at += n;
  }
}

TEST_F(G711Element, OpusElementDecodesPacketsAndConcealsALostReport) {
  CodecUser::type = CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS;
  Connect(STRM_LINK_SLOT_SECONDARY, STRM_LINK_SLOT_PRIMARY);
  MediaOpusCodec encoder;
  MediaOpusEncoderConfig config{
      48000, 1, 32000, 200000, 0, MEDIA_OPUS_APPLICATION_AUDIO, MEDIA_OPUS_VBR_ON, MEDIA_OPUS_FEC_OFF, -1, 5};
  ASSERT_EQ(MediaOpusEncoderCreate(&encoder, &config), 0);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int16_t> tone(1920);
  // A sawtooth that repeats every 48 samples, which is 1000 Hz at 48 kHz, with a peak of 47 * 200
  // = 9400.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i % 48) * 200);
  // 3840 bytes are 1920 samples, exactly two frames, so nothing is left waiting and no drain is
  // needed.
  ASSERT_EQ(MediaOpusEncodePcm(&encoder, reinterpret_cast<uint8_t*>(tone.data()), 3840, false,
                               [&](const uint8_t* p, int32_t n) { packets.emplace_back(p, p + n); }),
            0);
  ASSERT_EQ(packets.size(), 2u);
  SendFromSource(packets[0]);
  MEDIA_S_STREAM_REPORT lost{};
  lost.Event = MEDIA_E_STREAM_REPORT_EVENT_LOST;
  // Half a frame, so that the concealed length must come from the report and not from the usual
  // 960 samples. It shows up as the 960-byte message between the two of 1920 bytes.
  lost.Samples = 480;
  SendFromSource({}, MEDIA_IE_STREAM_REPORT, &lost, sizeof lost);
  SendFromSource(packets[1]);
  ASSERT_TRUE(WaitUntil([] { return CodedSink::Size() >= 2 * (960 + 480 + 960); })) << CodedSink::Size();
  std::lock_guard<std::mutex> l(CodedSink::mu);
  EXPECT_EQ(CodedSink::messages, (std::vector<uint32_t>{1920, 960, 1920})) << "480 samples of concealment";
}

}  // namespace
}  // namespace strmtest
