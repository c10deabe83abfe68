// A progress program played to a real SDP leg: the switch thread with its resource manager, the
// socket provider and the media engine (RTP, codec, processing, AV matrix and tone player elements);
// the leg transcodes (A-law with its peer) and its peer (the RTP tests' rtp_peer.py on loopback)
// records what the leg sends. The tone (425 Hz) must be in it, on a leg alone and on one connected to
// its call partner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"
#include "zrlib/media/rtp/tests/UdpPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/progress/SwProgressChannel.h"
#include "zrlib/switch/progress/SwPrompt.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/rtp/tests/SwRtpLegFixture.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

namespace strmtest {
namespace {

using namespace swrtptest;

// The samples of an A-law file.
std::vector<int16_t> ReadAlaw(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  std::vector<int16_t> x;
  x.reserve(b.size());
  for (unsigned char c : b) {
    int v = c ^ 0x55, seg = (v >> 4) & 7, t = (v & 0x0f) << 4;
    t = seg == 0 ? t + 8 : (t + 0x108) << (seg - 1);
    x.push_back(int16_t(v & 0x80 ? t : -t));
  }
  return x;
}
// The power (dB, relative) of hz in samples [from, from + n) at 8000 Hz (Goertzel).
double Power(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
  double k = 2 * std::cos(2 * M_PI * hz / 8000), s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n && i < s.size(); ++i) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 10 * std::log10(s1 * s1 + s2 * s2 - k * s1 * s2 + 1e-9);
}

constexpr uint32_t kTone = 1u << 16, kMark = 3u << 16;

class SwProgressSdpLegTest : public SwRtpLegTest {
 protected:
  SwProgressSdpLegTest()
      : SwRtpLegTest(36000, {{CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER, MediaTonePlayerCreate}}) {}

  void Register() override { SwProgressRegister(); }
  void SetUp() override {
    SwRtpLegTest::SetUp();
    if (HasFatalFailure()) return;
    // The tone {4, 0}: 425 Hz for ever.
    KerMess* tones =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND, 64);
    SW_S_PROGRESS_KEY ever{4, 0};
    uint32_t pattern[] = {kTone | 1000, kMark | 0};
    KerMessAddIe(&tones, &ever, SW_IE_PROGRESS_KEY, sizeof ever);
    KerMessAddIe(&tones, pattern, SW_IE_PROGRESS_TONE_PATTERN, sizeof pattern);
    KerMessSendFrom(tones, sw_, db_.handle);
  }
  // A received offer: the allocation of a leg, or with its own channel id a reallocation.
  KerMess* OfferReq(uint16_t id, int32_t cr, const std::string& sdp, int32_t channel = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, id, 1024);
    int32_t ref = cr, addr = kAddr;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    if (channel != -1) {
      SW_S_CHANNEL own{channel, channel};
      KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    }
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
    auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
    sel->Type = SW_SDP_CHANNEL_TYPE_RECV_OFFER;
    sel->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
    KerMess* parsed = SwSdpLegParse(sdp, nullptr);
    EXPECT_NE(parsed, nullptr);
    void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
    KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
    KerIeFree(s);
    KerMessRelease(parsed);
    return m;
  }
  KerMess* Alloc(int32_t cr, const std::string& sdp) {
    size_t before = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF);
    Send(OfferReq(KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, cr, sdp));
    if (!client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, before + 1))
      return nullptr;
    return client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[before];
  }
  void Connect(int32_t a, int32_t b) {
    for (auto [src, dst] : {std::pair{a, b}, std::pair{b, a}}) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
      SW_S_REF_CHANNEL s{}, d{};
      s.ChannelId = {src, src};
      d.ChannelId = {dst, dst};
      int32_t ref = 1;
      KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
      KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
      KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
      Send(m);
    }
  }
  void Progress(uint16_t id, int32_t leg) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, id, 128);
    SW_S_REF_CHANNEL s{};
    s.Cr = 7;
    s.ChannelId = {leg, leg};
    SW_S_PROGRESS_KEY k{1, 9};
    KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
    KerMessAddIe(&m, &k, SW_IE_PROGRESS_KEY, sizeof k);
    Send(m);
  }
  // The progress channel of the parse request, answered with one command playing tone {4, 0}.
  void AnswerTheParse() {
    ASSERT_TRUE(
        db_.WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ, 1));
    KerMess* req = db_.Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ);
    auto* pc = static_cast<int32_t*>(KerMessFindIe(req, SW_IE_CHANNEL_ID));
    ASSERT_TRUE(pc);
    SwPromptBuilder b{};
    b.Reply = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, 64);
    KerMessAddIe(&b.Reply, pc, SW_IE_CHANNEL_ID, 4);
    SW_S_PROGRESS_CMD_INFO info{{1, 9}, 0};
    KerMessAddIe(&b.Reply, &info, SW_IE_PROGRESS_CMD_INFO, sizeof info);
    b.Env = KerMessAddIe(&b.Reply, nullptr, SW_IE_PROGRESS_ENV, 0);
    b.Sequence = 1;
    SwPromptRow row{1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, -1, 0, 0};
    SW_S_PROGRESS_CMD* c = SwPromptAddCmd(&b, &row, 0);
    c->PlaySource = SW_E_PROGRESS_SOURCE_TONE;
    c->Tone = {4, 0};
    KerMessSendFrom(b.Reply, sw_, db_.handle);
  }

  // Leg A (A-law with its peer), with or without its partner B (mu-law); a progress program of
  // tone {4, 0} on A; A's peer records 2 s and must hear the tone.
  void PeerHearsTheTone(bool partner) {
    Port();
    const uint32_t peerPort = FreeUdpPort(), partnerPort = FreeUdpPort();
    KerMess* a = Alloc(
        1, SwSdpOffer("m=audio " + std::to_string(peerPort) + " RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n"));
    ASSERT_TRUE(a);
    ASSERT_EQ(Cause(a), 0);
    int32_t ida = OwnId(a), idb = -1;
    size_t answers = 1;
    if (partner) {
      KerMess* b = Alloc(
          2, SwSdpOffer("m=audio " + std::to_string(partnerPort) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
      ASSERT_TRUE(b);
      ASSERT_EQ(Cause(b), 0);
      idb = OwnId(b);
      Connect(ida, idb);
      answers = 2;
    }
    Progress(KER_MESS_ENUM_SW_CONTROL_CONNECT_PROGRESS_INFO_REQ, ida);
    AnswerTheParse();
    ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, answers));
    int portA = 0;
    for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
      if (OwnId(ind) == ida) portA = AnswerPort(ind);
    ASSERT_GT(portA, 0);
    ASSERT_TRUE(Eventually([&] { return rtptest::UdpPortBound(uint32_t(portA)); }, kWaitMs));

    char tmpl[] = "/tmp/sw-progress-sdp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, heard = dir + "/a.alaw";
    FILE* peer = popen(("python3 " SW_RTP_TESTS_DIR "/rtp_peer.py " + std::to_string(peerPort) + " " +
                        std::to_string(portA) + " 2 " + heard)
                           .c_str(),
                       "r");
    ASSERT_NE(peer, nullptr);
    char line[16] = {};
    bool ready = fgets(line, sizeof line, peer) && std::string(line) == "ready\n";
    pclose(peer);
    ASSERT_TRUE(ready);
    std::vector<int16_t> got = ReadAlaw(heard);
    std::filesystem::remove_all(dir);
    ASSERT_GE(got.size(), 16000u) << "the leg sent too little: " << got.size() << " samples";
    // The last half second: past the leading pause, inside the tone.
    const size_t n = 4000, from = got.size() - n;
    double sum = 0;
    for (size_t i = from; i < got.size(); ++i) sum += double(got[i]) * got[i];
    ASSERT_GT(std::sqrt(sum / double(n)), 1000) << "the leg sends silence";
    double tone = Power(got, from, n, 425);
    for (double other : {300.0, 550.0, 850.0, 1000.0})
      EXPECT_GT(tone - Power(got, from, n, other), 30) << other;
    Progress(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_REQ, ida);
  }
};

bool NoPython() {
  return system("python3 -c pass >/dev/null 2>&1") != 0;
}

// A leg whose only connection is the progress channel sends the tone to its peer.
TEST_F(SwProgressSdpLegTest, ALegAloneSendsTheToneToItsPeer) {
  if (NoPython()) GTEST_SKIP() << "python3 is not installed";
  PeerHearsTheTone(false);
}

// A leg connected to its call partner (another transcoding SDP leg) hears the tone beside it.
TEST_F(SwProgressSdpLegTest, ALegBesideItsPartnerSendsTheToneToItsPeer) {
  if (NoPython()) GTEST_SKIP() << "python3 is not installed";
  PeerHearsTheTone(true);
}

// A port whose profile has video beside audio.
const char* kVideoProfile =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

// Legs A and B of one call with audio and video; a progress program is connected to A before the
// call. While it plays, A's answer tells its audio alone (the video the call agreed waits) and a
// re-offer of B, whose video works with A's, is refused with 17 (A's indications are held back);
// once the program goes, A's answer names its video and B's next re-offer renegotiates A (its
// CHANNEL_MEDIA_CHANGED_REQ).
TEST_F(SwProgressSdpLegTest, WhileAProgramPlaysTheLegTellsOnlyItsAudioAndTheCallRenegotiatesAfterIt) {
  Port(NET_PUBLIC_ADDR_NONE, 27, kVideoProfile);
  auto offer = [](uint32_t audio, uint32_t video) {
    return SwSdpOffer("m=audio " + std::to_string(audio) + " RTP/AVP 8",
                      "a=rtpmap:8 PCMA/8000\r\nm=video " + std::to_string(video) +
                          " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
  };
  const uint32_t audioA = FreeUdpPort(), videoA = FreeUdpPort(), audioB = FreeUdpPort(), videoB = FreeUdpPort();
  KerMess* a = Alloc(1, offer(audioA, videoA));
  KerMess* b = Alloc(2, offer(audioB, videoB));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Cause(a), 0);
  ASSERT_EQ(Cause(b), 0);
  const int32_t ida = OwnId(a), idb = OwnId(b);
  Progress(KER_MESS_ENUM_SW_CONTROL_CONNECT_PROGRESS_INFO_REQ, ida);
  Connect(ida, idb);
  auto answers = [&](int32_t id, const std::string& media) {
    std::vector<int> ports;
    for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
      if (OwnId(ind) == id) ports.push_back(AnswerPort(ind, media));
    return ports;
  };
  ASSERT_TRUE(Eventually([&] { auto v = answers(idb, "video"); return !v.empty() && v.back() > 0; }, kWaitMs))
      << "B's answer names its video";
  auto reoffer = [&](uint32_t video) {
    const size_t before = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF);
    Send(OfferReq(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, 2, offer(audioB, video), idb));
    return before;
  };
  const size_t reallocs = reoffer(videoB + 100);
  KerMess* refused = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, reallocs + 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(Cause(refused), SW_RESULT_RESOURCE_ERROR) << "B's re-offer while A's program plays";
  // Everything before the refusal is answered: A told its audio, never its video.
  std::vector<int> audio = answers(ida, "audio"), video = answers(ida, "video");
  ASSERT_FALSE(audio.empty());
  EXPECT_GT(audio.back(), 0);
  for (int port : video) EXPECT_EQ(port, 0) << "A named its video while its program played";

  Progress(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_REQ, ida);
  EXPECT_TRUE(Eventually([&] { auto v = answers(ida, "video"); return !v.empty() && v.back() > 0; }, kWaitMs))
      << "A's video is told once its program is over";
  const size_t changes = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_REQ);
  reoffer(videoB + 200);
  KerMess* change = Nth(KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_REQ, changes + 1);
  ASSERT_TRUE(change) << "B's re-offer after the program renegotiates A";
  EXPECT_EQ(OwnId(change), ida);
}

}  // namespace
}  // namespace strmtest
