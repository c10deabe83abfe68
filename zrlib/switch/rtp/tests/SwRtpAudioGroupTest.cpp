// The element requests of a transcoded SDP medium: their configuration values from the committed
// state, and the RTP socket and RTP session opened from them with the socket provider's UDP element
// and the media engine's RTP element, sending SRTP to ffmpeg, which decrypts it with the key of our
// SDP answer alone and must hear the tone we sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/RtpTypes.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"
#include "zrlib/media/rtp/tests/UdpPort.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/switch/rtp/SwRtpAudioGroup.h"
#include "zrlib/switch/rtp/SwRtpVideoGroup.h"
#include "zrlib/switch/rtp/tests/SwRtpLegFixture.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"

namespace strmtest {
namespace {

// A UDP port on loopback whose next port is free too (an RTP port and the RTCP port above it, which
// our legs and ffmpeg bind): the next even port, in turn, of the block of twenty claimed for this
// program below the ephemeral range (SwRtpLegFixture.h) whose pair binds right now, so that no other
// program's socket is handed either port; 0 when none does.
uint32_t FreeUdpPort() {
  static int next = 0;
  const int base = swrtptest::ClaimedPorts(0);
  for (int i = 0; base && i < 10; ++i) {
    const int port = base + 2 * next;
    next = (next + 1) % 10;
    if (swrtptest::Bindable(port) && swrtptest::Bindable(port + 1)) return uint32_t(port);
  }
  return 0;
}

std::vector<int16_t> ReadPcm(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
  std::vector<int16_t> x(b.size() / 2);
  memcpy(x.data(), b.data(), x.size() * 2);
  return x;
}

// A client of one element whose request the test builds.
struct PipeClient {
  StrmClient c{};
  StrmClientOps ops{};
  std::function<void(KerMess**)> build;
  std::atomic<int> enabled{0}, errors{0};
  void Init(KER_T_HANDLE rm, const char* name) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      static_cast<PipeClient*>(c->Obj.Owner)->build(slot);
      return 0;
    };
    ops.Enabled = [](StrmClient* c) {
      ++static_cast<PipeClient*>(c->Obj.Owner)->enabled;
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      ++static_cast<PipeClient*>(c->Obj.Owner)->errors;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d, name);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

const char* kOfferCrypto =
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";

// The requests on a leg of the SDP fixture (no element opened).
class SwRtpRequestTest : public SwSdpTest {};

TEST_F(SwRtpRequestTest, TheSessionRequestCarriesTheCommittedCodecSuiteAndKeys) {
  MakePort();
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DEMAND);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select,
                           SwSdpOffer("m=audio 4000 RTP/SAVP 0 101",
                                      std::string(kOfferCrypto) + "a=rtpmap:101 telephone-event/8000\r\n"),
                           &local, nullptr),
            0);
  leg.Active.RecvMonitoring = 5000;
  SwSdpMedium* m = &leg.Media[SW_MEDIA_AUDIO];
  for (bool endpoint : {false, true}) {
    SwRtpAudioGroup g;
    SwRtpAudioGroupInit(&g, m, 7);
    if (endpoint) g.Flags |= SW_RTP_GROUP_NO_AP_LINK;
    char name[64];
    SwRtpAudioClientName(&g, SW_RTP_UDP_RTCP, name, sizeof name);
    EXPECT_STREQ(name, "CH7.AUDIO.UDP-RTCP");
    KerMess* req = nullptr;
    ASSERT_EQ(SwRtpAudioSessionRequest(&g, &req), 1);
    auto* e = static_cast<CDRI3_S_MEDIA_RTP_ENCODER_CONFIG*>(
        StrmReqFindConfig(&req, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG));
    auto* d = static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
        StrmReqFindConfig(&req, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG));
    ASSERT_NE(e, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(e->PayloadTypes[0], 0);
    EXPECT_EQ(e->PayloadTypes[1], 101);
    EXPECT_EQ(e->StatsInterval, 30000);
    EXPECT_EQ(e->RtcpInterval, 1000);
    EXPECT_EQ(e->RtcpSendTypes, 7);
    EXPECT_EQ(e->PacketAlign, 160);  // G.711 packets of 20 ms whatever size the audio comes in
    EXPECT_EQ(e->CryptoSuite, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80);
    EXPECT_EQ(d->BufferSizeMax, 768000);
    EXPECT_EQ(d->MonitorInterval, 5000);
    EXPECT_EQ(d->LongTermGlitch, 180000);
    EXPECT_EQ(d->RtcpReportTypes, endpoint ? 0 : 65536);
    EXPECT_EQ(d->CryptoSuite, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80);
    void* send = StrmReqFindConfig(&req, SDP_IE_RTP_SECURITY_SEND_KEY);
    void* recv = StrmReqFindConfig(&req, SDP_IE_RTP_SECURITY_RECV_KEY);
    ASSERT_NE(send, nullptr);
    ASSERT_NE(recv, nullptr);
    EXPECT_EQ(KerIeHeader(send)->Len, KerIeHeader(m->Commit.SendKey)->Len);
    EXPECT_EQ(memcmp(send, m->Commit.SendKey, size_t(KerIeHeader(send)->Len)), 0);
    EXPECT_EQ(memcmp(recv, m->Commit.RecvKey, size_t(KerIeHeader(recv)->Len)), 0);
    // PCMU is coded: toward an endpoint the codec element is the primary end, not the session.
    auto* t = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(&req, CDRI3_IE_TRANS_CONFIG));
    EXPECT_EQ(t->Flags & CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT, 0u);
    KerMessRelease(req);
    req = nullptr;
    ASSERT_EQ(SwRtpAudioCodecRequest(&g, &req), 1);
    t = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(&req, CDRI3_IE_TRANS_CONFIG));
    EXPECT_EQ((t->Flags & CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT) != 0, endpoint);
    KerMessRelease(req);
    req = nullptr;
    ASSERT_EQ(SwRtpAudioApRequest(&g, 63, &req), 1);
    t = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(&req, CDRI3_IE_TRANS_CONFIG));
    EXPECT_EQ(t->StatsSize, 960000u);
    KerMessRelease(req);
  }
  SwSdpLegRelease(&leg);
}

// The video group's session passes the payload through (BYPASS) at 90000 Hz with the committed
// payload type, reports RTPFB, PSFB and Z4OS feedback, has no long-term glitch, and is a hub
// (PRIMARY_MPT) while the medium is in an MPT group. Full transcoding is never had for video.
TEST_F(SwRtpRequestTest, TheVideoSessionBypassesThePayloadAndFullTranscodingIsRefused) {
  MakePort(
      27, {0, 1},
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
      "m=video 0 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n");
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DISABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(
                &leg, &select,
                SwSdpOffer("m=audio 4000 RTP/AVP 8",
                           "a=rtpmap:8 PCMA/8000\r\nm=video 4002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n"),
                &local, nullptr),
            0);
  // Alone, the leg has nothing to relay its video to: the profile's codec is committed as a linked
  // leg would have it.
  SwSdpMedium* m = &leg.Media[SW_MEDIA_VIDEO];
  SwRtpProfile* profile = SwSdpStatePortProfile(&leg.Active);
  void* media = profile ? profile->View.Media[m->Active.MediaType].Media : nullptr;
  void* codec = media ? SdpNextCodec(profile->View.Session, media) : nullptr;
  ASSERT_NE(codec, nullptr);
  SwMediaCommitCodec(m, KerIeDup(codec), SW2_CHANNEL_MEDIA_FLAG_EXCL);
  SwSdpMedium other;
  SwSdpMediumInit(&other, SW_MEDIA_VIDEO, nullptr, nullptr, 0);
  for (bool mpt : {false, true}) {
    SwRtpVideoGroup g;
    SwRtpVideoGroupInit(&g, m, 7);
    SwMediaGroupJoin(&other, mpt ? m : nullptr);
    char name[64];
    SwRtpAudioClientName(&g, SW_RTP_SESSION, name, sizeof name);
    EXPECT_STREQ(name, "CH7.VIDEO.RTP");
    KerMess* req = nullptr;
    ASSERT_EQ(SwRtpVideoSessionRequest(&g, &req), 1);
    auto* e = static_cast<CDRI3_S_MEDIA_RTP_ENCODER_CONFIG*>(
        StrmReqFindConfig(&req, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG));
    auto* d = static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
        StrmReqFindConfig(&req, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG));
    auto* t = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(&req, CDRI3_IE_TRANS_CONFIG));
    ASSERT_TRUE(e && d && t);
    EXPECT_EQ(e->Flags, 2u);
    EXPECT_EQ(e->PayloadTypes[0], 99);
    EXPECT_EQ(e->PayloadTypes[1], -1);
    EXPECT_EQ(e->CodecType, 0);
    EXPECT_EQ(e->ClockRate, 90000);
    EXPECT_EQ(e->RtcpSendTypes, 7);
    EXPECT_EQ(e->CryptoSuite, -1);
    EXPECT_EQ(d->Flags, 2u);
    EXPECT_EQ(d->PayloadTypes[0], 99);
    EXPECT_EQ(d->ClockRate, 90000);
    EXPECT_EQ(d->BufferSizeMax, 768000);
    EXPECT_EQ(d->LongTermGlitch, -1);
    EXPECT_EQ(d->RtcpReportTypes, 65632);
    EXPECT_EQ((t->Flags & CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT) != 0, mpt);
    KerMessRelease(req);
  }
  SwMediaGroupJoin(&other, nullptr);
  SwRtpVideoGroup g;
  SwRtpVideoGroupInit(&g, m, 7);
  m->FullTrans |= SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  m->Result = 0;
  EXPECT_EQ(SwRtpVideoTranscodingOn(&g), 0);
  EXPECT_EQ(m->Result, SW_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_FALSE(g.Flags & SW_RTP_GROUP_WANTED);
  SwSdpLegRelease(&leg);
}

TEST_F(SwRtpRequestTest, TheSessionsStatisticsAreSummedIntoTheRecordCallProcessingGets) {
  MakePort();
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DISABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                           &local, nullptr),
            0);
  SwRtpAudioGroup g;
  SwRtpAudioGroupInit(&g, &leg.Media[SW_MEDIA_AUDIO], 3);
  const KER_T_TIME_STAMP start = 1000000000ull;
  SwMediaSessionStart(g.Medium, &g.Session, start, nullptr);
  // Two reports of the session (what the RTP element sends its user every StatsInterval).
  struct Report {
    MEDIA_S_STREAM_TX_STATS Tx;
    MEDIA_S_STREAM_RX_STATS Rx;
    int32_t Streaming;  // -1: no state in the report
    int Changed;
  } reports[] = {
      {{1500, 0}, {1490, 1, 10, 2, 3, 4, 60}, 1, 1},
      {{1500, 7}, {1500, 0, 0, 0, 0, 1, 40}, 1, 0},  // still streaming: nothing to tell
      {{0, 0}, {0, 0, 0, 0, 0, 0, 0}, 0, 1},
  };
  for (const Report& r : reports) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND, 128);
    KerMessAddIe(&m, &r.Tx, MEDIA_IE_STREAM_TX_STATS, sizeof r.Tx);
    KerMessAddIe(&m, &r.Rx, MEDIA_IE_STREAM_RX_STATS, sizeof r.Rx);
    MEDIA_S_STREAM_RX_STATE st{r.Streaming};
    if (r.Streaming != -1) KerMessAddIe(&m, &st, MEDIA_IE_STREAM_RX_STATE, sizeof st);
    EXPECT_EQ(SwRtpAudioStreamStats(&g, m), r.Changed);
    KerMessRelease(m);
  }
  SW_S_MEDIA_SESSION_INFO ended;
  ASSERT_EQ(SwMediaSessionEnd(&g.Session, SW_MEDIA_AUDIO, start + 90ull * 10000000ull, &ended), 1);
  EXPECT_EQ(ended.Duration, 90000u);
  EXPECT_EQ(ended.TxProcess, 3000u);
  EXPECT_EQ(ended.RxProcess, 2990u);
  EXPECT_EQ(ended.RxResync, 1u);
  EXPECT_EQ(ended.RxLost, 10u);
  EXPECT_EQ(ended.RxError, 2u);
  EXPECT_EQ(ended.RxOverrun, 3u);
  EXPECT_EQ(ended.RxUnderrun, 5u);
  EXPECT_EQ(ended.Codec, SDP_E_RTP_CODEC_PCMU);
  SwSdpLegRelease(&leg);
}

// A socket reopened for an unchanged peer SDP address connects to the source it heard last (a peer
// behind NAT keeps its audio); it latches there again only where the port asks for the latch.
TEST_F(SwRtpRequestTest, ASocketReopenedForTheSamePeerStaysOnTheSourceItHeardLast) {
  for (int32_t portFlags : {27, 59}) {
    MakePort(portFlags, {0, 1}, kSwSdpProfile);
    SwSdpLeg leg;
    SwSdpLegInit(&leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP select = SwSdpLegSelect(
        SW_SDP_CHANNEL_TYPE_RECV_OFFER, SW_SDP_CHANNEL_FLAG_SYMM_SEND_EXCLUSIVE, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                             &local, nullptr),
              0);
    SwRtpAudioGroup g;
    SwRtpAudioGroupInit(&g, &leg.Media[SW_MEDIA_AUDIO], 1);
    auto request = [&](uint32_t* flags) {
      KerMess* req = nullptr;
      SwRtpAudioSocketRequest(&g, false, &req);
      auto* u = static_cast<CDRI3_S_NET_UDP_CONFIG*>(StrmReqFindConfig(&req, CDRI3_IE_NET_UDP_CONFIG));
      uint32_t port = u->ConnectAddr.Port;
      *flags = u->Flags;
      KerMessRelease(req);
      return port;
    };
    const bool latch = portFlags & MEDIA_RTP_PORT_FLAG_SYMM_SEND_RESTRICT;
    uint32_t flags = 0;
    EXPECT_EQ(request(&flags), 4000u) << portFlags;
    EXPECT_TRUE(flags & SW_SDP_UDP_SENDTO_SYMMETRICAL_ONLY) << portFlags;
    EXPECT_EQ((flags & SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT) != 0, latch) << portFlags;
    // Behind a NAT the peer sends from 4444; a socket without the latch may hear 5555 after it.
    NET_S_TCPUDP_ADDR seen{4444, SwSdpIp("127.0.0.1")};
    SwRtpAudioPeerReported(&g, false, &seen);
    if (!latch) {
      seen.Port = 5555;
      SwRtpAudioPeerReported(&g, false, &seen);
    }
    EXPECT_EQ(request(&flags), latch ? 4444u : 5555u) << portFlags;
    EXPECT_FALSE(flags & SW_SDP_UDP_SENDTO_SYMMETRICAL_ONLY) << portFlags;
    EXPECT_EQ((flags & SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT) != 0, latch) << portFlags;
    SwSdpLegRelease(&leg);
  }
}

TEST_F(SwRtpRequestTest, ReadyTakesTheModeFromTheDirectionAndRefusesAFreedTranscoder) {
  MakePort();
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                           &local, nullptr),
            0);
  SwSdpMedium* m = &leg.Media[SW_MEDIA_AUDIO];
  m->FullTrans = m->NetTrans = 0;
  // Own direction -> group mode, mixer port direction (without transcoding: only the record opens).
  const struct {
    int32_t dir;
    int32_t mode;
    uint32_t mixer;
  } cases[] = {{SDP_E_MODE_INACTIVE, CDRI_E_MODE_RX, 0},
               {SDP_E_MODE_RECVONLY, CDRI_E_MODE_RX, 1},
               {SDP_E_MODE_SENDONLY, CDRI_E_MODE_RXTX, 2},
               {SDP_E_MODE_SENDRECV, CDRI_E_MODE_RXTX, 3},
               {7, CDRI_E_MODE_RX, 0}};
  for (const auto& c : cases) {
    SwRtpAudioGroup g;
    SwRtpAudioGroupInit(&g, m, 3);
    m->Active.Mode = c.dir;
    uint32_t mixer = 99;
    EXPECT_EQ(SwRtpAudioReady(&g, 0, false, &mixer), 1) << c.dir;
    EXPECT_EQ(g.Mode, c.mode) << c.dir;
    EXPECT_EQ(mixer, c.mixer) << c.dir;
    EXPECT_NE(g.Session.Launch, 0u);
    EXPECT_FALSE(g.Flags & SW_RTP_GROUP_WIRED);
  }
  // Full transcoding active on a group that is not wanted: the transcoder was freed.
  SwRtpAudioGroup g;
  SwRtpAudioGroupInit(&g, m, 3);
  m->FullTrans = SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  EXPECT_EQ(SwRtpAudioReady(&g, 0, false, nullptr), 0);
  EXPECT_EQ(m->Result, SW_RESULT_MEDIA_TRANSCODER_FREED);
  EXPECT_FALSE(g.Flags & SW_RTP_GROUP_WIRED);
  // Without a committed codec nothing is ready.
  void* codec = m->Commit.Codec;
  m->Commit.Codec = nullptr;
  m->Result = 0;
  EXPECT_EQ(SwRtpAudioReady(&g, 0, false, nullptr), 0);
  EXPECT_EQ(m->Result, 0);
  m->Commit.Codec = codec;
  SwSdpLegRelease(&leg);
}

TEST_F(SwRtpRequestTest, TranscodingOnWantsTheGroupOnlyWithAPortPairAndOffKeepsItForRemainingFlags) {
  MakePort();
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                           &local, nullptr),
            0);
  SwSdpMedium* m = &leg.Media[SW_MEDIA_AUDIO];
  SwRtpAudioGroup g;
  SwRtpAudioGroupInit(&g, m, 4);
  bool allocated = m->Active.PortAllocated;
  m->Active.PortAllocated = false;
  m->Result = 0;
  EXPECT_EQ(SwRtpAudioTranscodingOn(&g), 0);
  EXPECT_EQ(m->Result, SW_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_FALSE(g.Flags & SW_RTP_GROUP_WANTED);
  m->Active.PortAllocated = true;
  EXPECT_EQ(SwRtpAudioTranscodingOn(&g), 1);
  EXPECT_TRUE(g.Flags & SW_RTP_GROUP_WANTED);
  g.Flags |= SW_RTP_GROUP_WIRED | SW_RTP_GROUP_RTP_ONLY;
  SwRtpAudioTranscodingOff(&g, SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP);  // some network flags remain
  EXPECT_EQ(g.Flags & (SW_RTP_GROUP_WANTED | SW_RTP_GROUP_WIRED | SW_RTP_GROUP_RTP_ONLY),
            SW_RTP_GROUP_WANTED);
  SwRtpAudioTranscodingOff(&g, 0);
  EXPECT_FALSE(g.Flags & SW_RTP_GROUP_WANTED);
  // Stop: VALID goes; the group stops only while transcoding is active.
  m->Flags |= SW2_CHANNEL_MEDIA_FLAG_VALID;
  g.Flags |= SW_RTP_GROUP_WANTED | SW_RTP_GROUP_WIRED;
  m->FullTrans = m->NetTrans = 0;
  SwRtpAudioStop(&g);
  EXPECT_FALSE(m->Flags & SW2_CHANNEL_MEDIA_FLAG_VALID);
  EXPECT_TRUE(g.Flags & SW_RTP_GROUP_WIRED);
  m->FullTrans = SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  SwRtpAudioStop(&g);
  EXPECT_FALSE(g.Flags & SW_RTP_GROUP_WIRED);
  m->Active.PortAllocated = allocated;
  SwSdpLegRelease(&leg);
}

// The elements themselves, through the resource manager, with ffmpeg as the far end.
struct TestSocket;

class SwRtpMediaTest : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  ElementProvider pvd_{"MediaPvd",
                       {{CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
                        {CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate}}};
  Runner user_;
  EventLog log_;
  End source_;
  PipeClient udp_, rtp_;
  // Further clients: like every client they must outlive the kernel, which destroys their objects
  // through their operations when it stops.
  std::deque<PipeClient> clients_;
  struct RelayLeg {
    SwSdpLeg leg;
    SwRtpAudioGroup g;
  };
  RelayLeg legs_[2];
  std::string dir_;
  SwContext ctx_{};

  SwRtpAudioGroup toneGroup_{};  // the requests of StreamTone's clients (which outlive the test)
  std::string AnswerSrtp(SwSdpLeg* leg, uint32_t peerPort, uint32_t ownPort);
  std::vector<uint8_t> StreamTone(SwSdpLeg* leg, const std::function<bool()>& done, std::string* why);
  void AfterThePeerSpokeFirst(
      int32_t portFlags, const std::function<void(TestSocket& peer, TestSocket& other, uint32_t own)>& then);
  void SetUp() override {
    char tmpl[] = "/tmp/sw-rtp-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The host's own addresses: a socket binds its pool port only on an address the providers know.
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    ASSERT_TRUE(Eventually([] { return NetPvdStateGet() && NetPvdLocalAddrNext(NetPvdStateGet(), nullptr); },
                           kWaitMs));
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
    NetDnsThreadDesc(&d);
    ASSERT_GT(KerThreadCreate(&d), 0);
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(sock, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }, kWaitMs));
    ASSERT_TRUE(swrtptest::WaitForTheSocketProvidersOwnSocket());
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
    SwPortsInit(&ctx_);
  }
  void TearDown() override {
    SwPortsFree(&ctx_);
    pvd_.Stop();
    StopKernel();
    NetPvdSetCollectors(nullptr);
    std::filesystem::remove_all(dir_);
  }
};

// Our leg (RTP pair ownPort) answers an SRTP offer of tags 1 (_32) and 2 (_80) from peerPort under
// DEMAND; the answer's text.
std::string SwRtpMediaTest::AnswerSrtp(SwSdpLeg* leg, uint32_t peerPort, uint32_t ownPort) {
  SwSdpLegConfig cfg;
  cfg.Profile = kSwSdpProfile;
  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(ownPort), int32_t(ownPort) + 1));
  cfg.Suites = {0, 1};
  std::string error;
  SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
  EXPECT_NE(port, nullptr) << error;
  if (!port) return "";
  SwSdpLegInit(leg, &ctx_, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DEMAND);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  EXPECT_EQ(SwSdpLegAnswer(leg, &select,
                           SwSdpOffer("m=audio " + std::to_string(peerPort) + " RTP/SAVP 0", kOfferCrypto),
                           &local, &error),
            0)
      << error;
  return SwSdpLegText(leg, true);
}

// The leg's RTP socket and session opened, and a 1000 Hz tone as u-law sent through them, a little
// faster than real time, until done() (at most 2 s of it). The u-law sent, empty on failure (*why).
std::vector<uint8_t> SwRtpMediaTest::StreamTone(SwSdpLeg* leg, const std::function<bool()>& done,
                                                std::string* why) {
  SwRtpAudioGroup& g = toneGroup_;
  SwRtpAudioGroupInit(&g, &leg->Media[SW_MEDIA_AUDIO], 1);
  udp_.build = [&](KerMess** slot) { SwRtpAudioSocketRequest(&g, false, slot); };
  rtp_.build = [&](KerMess** slot) { SwRtpAudioSessionRequest(&g, slot); };
  user_.Run([&] {
    udp_.Init(rm_, "CH1.AUDIO.UDP-RTP");
    rtp_.Init(rm_, "CH1.AUDIO.RTP");
    StrmClientStart(&udp_.c);
    StrmClientStart(&rtp_.c);
  });
  if (!WaitUntil([&] { return udp_.enabled.load() == 1 && rtp_.enabled.load() == 1; }, kWaitMs)) {
    *why = "udp " + std::to_string(udp_.enabled) + "/" + std::to_string(udp_.errors) + " rtp " +
           std::to_string(rtp_.enabled) + "/" + std::to_string(rtp_.errors);
    return {};
  }
  int linked = 0;
  user_.Run(
      [&] { linked = StrmClientLink(CDRI_E_MODE_RXTX | (STRM_LINK_SLOT_SECONDARY << 2), &rtp_.c, &udp_.c); });
  source_.Start("Audio", &log_);
  if (linked != 1 ||
      LinkEnd(source_, rtp_.c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_TX) != 1) {
    *why = "the session was not linked";
    return {};
  }
  source_.EnableAndActivate();
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = int16_t(12000 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
  std::vector<uint8_t> coded(tone.size());
  MediaG711UlawEncode(coded.data(), tone.data(), int32_t(tone.size() * 2));
  for (size_t at = 0; at + 160 <= coded.size() && !done(); at += 160) {
    source_.thread.Run([&] {
      StrmLockEnter(&source_.obj.Lock);
      if (StrmDataPathRxSendable(&source_.path) >= 160) {
        uint8_t* data;
        KerMess* m = StrmDataPathNewData(&source_.path, &data, 160, 64);
        memcpy(data, coded.data() + at, 160);
        StrmDataPathRxSend(&source_.path, m, STRM_TRACE_NONE);
      }
      StrmLockLeave(&source_.obj.Lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  user_.Run([&] {
    StrmClientStop(&rtp_.c);
    StrmClientStop(&udp_.c);
  });
  return coded;
}

// The best normalised correlation of what was received with what was sent (u-law decoded), over
// lags up to 200 ms.
double BestCorrelation(const std::vector<int16_t>& got, const std::vector<uint8_t>& coded) {
  std::vector<int16_t> want(coded.size());
  MediaG711UlawDecode(want.data(), coded.data(), int32_t(coded.size()));
  double best = 0;
  for (size_t lag = 0; lag < 1600; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < 6000 && i + lag < want.size() && i < got.size(); ++i) {
      xy += double(got[i]) * want[i + lag];
      xx += double(got[i]) * got[i];
      yy += double(want[i + lag]) * want[i + lag];
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

TEST_F(SwRtpMediaTest, FfmpegDecryptsWhatTheSessionSendsWithTheKeyOfOurAnswer) {
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t peerPort = FreeUdpPort();
  SwSdpLeg leg;
  std::string answer = AnswerSrtp(&leg, peerPort, FreeUdpPort());
  std::smatch crypto;
  ASSERT_TRUE(std::regex_search(answer, crypto, std::regex("a=crypto:[^\r\n]+"))) << answer;
  // ffmpeg listens where the offer said, and decrypts with the line of our answer.
  const std::string sdp = dir_ + "/peer.sdp";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=audio " << peerPort << " RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                     << crypto[0].str() << "\r\n";
  const std::string decoded = dir_ + "/decoded.raw";
  std::atomic<bool> ffmpegDone{false};
  std::thread ffmpeg([&] {
    std::system(("ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp,srtp -i " + sdp +
                 " -t 1.2 -ac 1 -ar 8000 -f s16le " + decoded + " >/dev/null 2>&1")
                    .c_str());
    ffmpegDone = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rtptest::UdpPortBound(peerPort) && !ffmpegDone && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!rtptest::UdpPortBound(peerPort)) {
    ffmpeg.join();
    FAIL() << "ffmpeg did not listen";
  }
  std::string why;
  std::vector<uint8_t> coded = StreamTone(
      &leg, [&] { return ffmpegDone.load(); }, &why);
  ffmpeg.join();
  ASSERT_FALSE(coded.empty()) << why;
  std::vector<int16_t> got = ReadPcm(decoded);
  ASSERT_GE(got.size(), 8000u) << "ffmpeg decrypted nothing with our answer's key";
  EXPECT_GE(BestCorrelation(got, coded), 0.99);
  SwSdpLegRelease(&leg);
}

// The answer's key alone decrypts the capture in libsrtp2 (an independent SRTP stack): tag 2 (_80,
// the port's first suite) answered alone with a fresh 40-character key of our own.
TEST_F(SwRtpMediaTest, LibsrtpDecryptsTheCaptureWithTheKeyOfOurAnswerAlone) {
  const uint32_t peerPort = FreeUdpPort();
  SwSdpLeg leg;
  std::string answer = AnswerSrtp(&leg, peerPort, FreeUdpPort());
  std::smatch crypto;
  ASSERT_TRUE(std::regex_search(
      answer, crypto, std::regex("a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]{40})\r\n")))
      << answer;
  EXPECT_EQ(answer.find("a=crypto:1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("RTP/SAVP 0"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos)
      << "the peer's own key";
  const std::string b64 = crypto[1].str();
  uint8_t master[64];
  ASSERT_EQ(KerBase64Decode(b64.data(), uint32_t(b64.size()), master), 30u);

  // The capture: what arrives where the offer said.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(peerPort));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;  // guarded by mu
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t b[2048];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> l(mu);
      packets.emplace_back(b, b + n);
    }
  });
  auto enough = [&] {
    std::lock_guard<std::mutex> l(mu);
    return packets.size() >= 60;
  };
  std::string why;
  std::vector<uint8_t> coded = StreamTone(&leg, enough, &why);
  WaitUntil(enough, kWaitMs);
  stop = true;
  capture.join();
  close(fd);
  ASSERT_FALSE(coded.empty()) << why;

  srtp_init();
  srtp_policy_t policy;
  memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = master;
  policy.window_size = 1024;
  srtp_t rx = nullptr;
  ASSERT_EQ(srtp_create(&rx, &policy), srtp_err_status_ok);
  std::vector<int16_t> got;
  size_t refused = 0;
  for (std::vector<uint8_t>& pkt : packets) {
    int len = int(pkt.size());
    if (srtp_unprotect(rx, pkt.data(), &len) != srtp_err_status_ok || len < 12) {
      ++refused;
      continue;
    }
    size_t header = 12 + 4 * (pkt[0] & 0x0f);
    std::vector<int16_t> pcm(size_t(len) - header);
    MediaG711UlawDecode(pcm.data(), pkt.data() + header, int32_t(pcm.size()));
    got.insert(got.end(), pcm.begin(), pcm.end());
  }
  srtp_dealloc(rx);
  EXPECT_EQ(refused, 0u) << "of " << packets.size();
  ASSERT_GE(got.size(), 6000u);
  EXPECT_GE(BestCorrelation(got, coded), 0.99);
  SwSdpLegRelease(&leg);
}

// What an end on the session's audio side receives (u-law bytes as the session hands them on).
struct Coded {
  static inline std::mutex mu;
  static inline std::vector<uint8_t> bytes;  // guarded by mu
  static int TxData(StrmDataPath* p, KerMess* m) {
    uint32_t n = StrmDataCount(m);
    std::vector<uint8_t> got(n);
    StrmDataPeek(m, got.data(), n);
    {
      std::lock_guard<std::mutex> l(mu);
      bytes.insert(bytes.end(), got.begin(), got.end());
    }
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  static size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return bytes.size();
  }
};

// The share of the signal's energy at one frequency (phase does not matter).
double ToneShare(const std::vector<int16_t>& x, double hz, double rate) {
  double c = 0, s = 0, all = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    c += x[i] * std::cos(2 * M_PI * hz * double(i) / rate);
    s += x[i] * std::sin(2 * M_PI * hz * double(i) / rate);
    all += double(x[i]) * x[i];
  }
  return all > 0 ? 2 * (c * c + s * s) / (double(x.size()) * all) : 0;
}

TEST_F(SwRtpMediaTest, TheSessionDecryptsWhatFfmpegSendsWithTheOfferedKey) {
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  Coded::bytes.clear();
  const uint32_t peerPort = FreeUdpPort();
  const uint32_t ownPort = FreeUdpPort();
  SwSdpLegConfig cfg;
  cfg.Profile = kSwSdpProfile;
  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(ownPort), int32_t(ownPort) + 1));
  cfg.Suites = {0, 1};
  std::string error;
  SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
  ASSERT_NE(port, nullptr) << error;
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx_, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DEMAND);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select,
                           SwSdpOffer("m=audio " + std::to_string(peerPort) + " RTP/SAVP 0", kOfferCrypto),
                           &local, &error),
            0)
      << error;
  SwRtpAudioGroup g;
  SwRtpAudioGroupInit(&g, &leg.Media[SW_MEDIA_AUDIO], 1);
  udp_.build = [&](KerMess** slot) { SwRtpAudioSocketRequest(&g, false, slot); };
  rtp_.build = [&](KerMess** slot) { SwRtpAudioSessionRequest(&g, slot); };
  user_.Run([&] {
    udp_.Init(rm_, "CH1.AUDIO.UDP-RTP");
    rtp_.Init(rm_, "CH1.AUDIO.RTP");
    StrmClientStart(&udp_.c);
    StrmClientStart(&rtp_.c);
  });
  ASSERT_TRUE(WaitUntil([&] { return udp_.enabled.load() == 1 && rtp_.enabled.load() == 1; }, kWaitMs))
      << "udp " << udp_.errors << " rtp " << rtp_.errors;
  int linked = 0;
  user_.Run(
      [&] { linked = StrmClientLink(CDRI_E_MODE_RXTX | (STRM_LINK_SLOT_SECONDARY << 2), &rtp_.c, &udp_.c); });
  ASSERT_EQ(linked, 1);
  source_.Start("Audio", &log_);
  source_.thread.Run([&] { source_.ops.TxData = Coded::TxData; });
  ASSERT_EQ(1, LinkEnd(source_, rtp_.c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RX));
  source_.EnableAndActivate();
  // ffmpeg sends from the offered port with the key of the line we committed (tag 2).
  std::thread ffmpeg([&] {
    std::system(
        ("ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=1000:duration=3 -ar 8000 -ac 1 "
         "-c:a pcm_mulaw -payload_type 0 -srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params "
         "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz -f rtp 'srtp://127.0.0.1:" +
         std::to_string(ownPort) + "?localport=" + std::to_string(peerPort) + "' >/dev/null 2>&1")
            .c_str());
  });
  bool enough = WaitUntil([] { return Coded::Count() >= 16000; }, 30000);
  ffmpeg.join();
  ASSERT_TRUE(enough) << "received " << Coded::Count() << " bytes";
  std::vector<uint8_t> got;
  {
    std::lock_guard<std::mutex> l(Coded::mu);
    got.assign(Coded::bytes.begin() + 1600, Coded::bytes.begin() + 14400);  // past the start
  }
  std::vector<int16_t> pcm(got.size());
  MediaG711UlawDecode(pcm.data(), got.data(), int32_t(got.size()));
  EXPECT_GE(ToneShare(pcm, 1000, 8000), 0.95);
  user_.Run([&] {
    StrmClientStop(&rtp_.c);
    StrmClientStop(&udp_.c);
  });
  SwSdpLegRelease(&leg);
}

// A UDP socket of the test's own on loopback.
struct TestSocket {
  int fd = -1;
  uint32_t port = 0;
  TestSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~TestSocket() { close(fd); }
  void SendTo(uint32_t to, uint16_t seq, uint32_t samples = 160) {
    uint8_t rtp[12 + 1024] = {0x80, 0};  // RTP version 2, PCMU
    rtp[2] = uint8_t(seq >> 8);
    rtp[3] = uint8_t(seq);
    uint32_t ts = seq * samples;
    rtp[4] = uint8_t(ts >> 24);
    rtp[5] = uint8_t(ts >> 16);
    rtp[6] = uint8_t(ts >> 8);
    rtp[7] = uint8_t(ts);
    rtp[11] = 0x42;
    memset(rtp + 12, 0xff, samples);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(to));
    sendto(fd, rtp, 12 + samples, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Datagrams that arrive within ms.
  int Drain(int ms) {
    int n = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return n;
      uint8_t b[2048];
      if (recv(fd, b, sizeof b, 0) > 0) ++n;
      ms = 0;
    }
  }
};

// A leg answered from a port with portFlags, its RTP socket and session linked and sending silence
// every 20 ms. The peer behind NAT (peer) speaks first, from a port its SDP does not name, and the
// audio follows it; then runs with another socket of the test's (other) and the leg's RTP port.
void SwRtpMediaTest::AfterThePeerSpokeFirst(
    int32_t portFlags, const std::function<void(TestSocket& peer, TestSocket& other, uint32_t own)>& then) {
  const uint32_t sdpPort = FreeUdpPort();  // what the peer's SDP says; nobody listens there
  const uint32_t ownPort = FreeUdpPort();
  TestSocket natted, forger;
  SwSdpLegConfig cfg;
  cfg.Profile = kSwSdpProfile;
  cfg.PortFlags = portFlags;
  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(ownPort), int32_t(ownPort) + 1));
  std::string error;
  SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
  ASSERT_NE(port, nullptr) << error;
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx_, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(
                &leg, &select,
                SwSdpOffer("m=audio " + std::to_string(sdpPort) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                &local, &error),
            0)
      << error;
  SwRtpAudioGroup g;
  SwRtpAudioGroupInit(&g, &leg.Media[SW_MEDIA_AUDIO], 1);
  udp_.build = [&](KerMess** slot) { SwRtpAudioSocketRequest(&g, false, slot); };
  rtp_.build = [&](KerMess** slot) { SwRtpAudioSessionRequest(&g, slot); };
  user_.Run([&] {
    udp_.Init(rm_, "CH1.AUDIO.UDP-RTP");
    rtp_.Init(rm_, "CH1.AUDIO.RTP");
    StrmClientStart(&udp_.c);
    StrmClientStart(&rtp_.c);
  });
  ASSERT_TRUE(WaitUntil([&] { return udp_.enabled.load() == 1 && rtp_.enabled.load() == 1; }, kWaitMs));
  int linked = 0;
  user_.Run(
      [&] { linked = StrmClientLink(CDRI_E_MODE_RXTX | (STRM_LINK_SLOT_SECONDARY << 2), &rtp_.c, &udp_.c); });
  ASSERT_EQ(linked, 1);
  source_.Start("Audio", &log_);
  ASSERT_EQ(1, LinkEnd(source_, rtp_.c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RXTX));
  source_.EnableAndActivate();
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<uint8_t> silence(160, 0xff);
    while (!stop) {
      source_.thread.Run([&] {
        StrmLockEnter(&source_.obj.Lock);
        if (StrmDataPathRxSendable(&source_.path) >= 160) {
          uint8_t* data;
          KerMess* m = StrmDataPathNewData(&source_.path, &data, 160, 64);
          memcpy(data, silence.data(), 160);
          StrmDataPathRxSend(&source_.path, m, STRM_TRACE_NONE);
        }
        StrmLockLeave(&source_.obj.Lock);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool followed = false;
  for (uint16_t seq = 1; seq < 200 && !followed; ++seq) {
    natted.SendTo(ownPort, seq);
    followed = natted.Drain(50) > 0;
  }
  EXPECT_TRUE(followed) << "the audio never went to the source that spoke first";
  if (followed) then(natted, forger, ownPort);
  stop = true;
  audio.join();
  user_.Run([&] {
    StrmClientStop(&rtp_.c);
    StrmClientStop(&udp_.c);
  });
  SwSdpLegRelease(&leg);
}

// Once what was on its way has come, the outgoing audio reaches the peer and none the forger.
void ExpectTheAudioGoesToThePeerAlone(TestSocket& natted, TestSocket& forger) {
  natted.Drain(200);
  int toNatted = 0, toForger = 0;
  for (int i = 0; i < 10; ++i) {
    toNatted += natted.Drain(50);
    toForger += forger.Drain(0);
  }
  EXPECT_GT(toNatted, 0);
  EXPECT_EQ(toForger, 0);
}

// Flags 59 (27 with SYMM_SEND_RESTRICT): the RTP socket latches on the first source that sends to it
// and stays there: a datagram from another port takes none of the outgoing audio.
TEST_F(SwRtpMediaTest, AfterLatchingADatagramFromAnotherPortGetsNoAudio) {
  AfterThePeerSpokeFirst(59, [](TestSocket& natted, TestSocket& forger, uint32_t own) {
    for (uint16_t seq = 500; seq < 505; ++seq) forger.SendTo(own, seq);
    ExpectTheAudioGoesToThePeerAlone(natted, forger);
  });
}

// The default Flags 27 do not latch: the socket sends to the latest source. A datagram from another
// port (one that reached the port before the peer's RTP, say) takes the audio only until the peer
// speaks again.
TEST_F(SwRtpMediaTest, WithoutTheLatchTheAudioFollowsTheLatestSource) {
  AfterThePeerSpokeFirst(27, [](TestSocket& natted, TestSocket& forger, uint32_t own) {
    bool taken = false;
    for (uint16_t seq = 500; seq < 700 && !taken; ++seq) {
      forger.SendTo(own, seq);
      taken = forger.Drain(50) > 0;
    }
    ASSERT_TRUE(taken) << "a new source did not take the audio";
    bool back = false;
    for (uint16_t seq = 200; seq < 400 && !back; ++seq) {
      natted.SendTo(own, seq);
      back = natted.Drain(50) > 0;
    }
    ASSERT_TRUE(back) << "the peer speaking again did not bring the audio back";
    forger.Drain(0);
    ExpectTheAudioGoesToThePeerAlone(natted, forger);
  });
}

// Two legs relaying RTP to each other: each leg's session audio side (slot 1) linked to the other's,
// with no codec or processing element in between. What the peer of leg A sends, the peer of leg B
// receives, and back.
TEST_F(SwRtpMediaTest, TwoSessionsLinkedAudioSideToAudioSideRelayBothWays) {
  TestSocket peerA, peerB;
  const uint32_t ownA = FreeUdpPort();
  uint32_t ownB = FreeUdpPort();
  while (ownB == ownA) ownB = FreeUdpPort();
  std::string error;
  struct Leg {
    SwSdpLeg leg;
    SwRtpAudioGroup g;
    PipeClient& udp;
    PipeClient& rtp;
  };
  Leg legs[2] = {{{}, {}, clients_.emplace_back(), clients_.emplace_back()},
                 {{}, {}, clients_.emplace_back(), clients_.emplace_back()}};
  const uint32_t own[2] = {ownA, ownB};
  TestSocket* peer[2] = {&peerA, &peerB};
  for (int i = 0; i < 2; ++i) {
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(own[i]), int32_t(own[i]) + 1));
    cfg.VirtAddr = 4097 + i;  // a port of its own each: two at one address leave one unfreed
    SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
    ASSERT_NE(port, nullptr) << error;
    SwSdpLegInit(&legs[i].leg, &ctx_, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    ASSERT_EQ(SwSdpLegAnswer(&legs[i].leg, &select,
                             SwSdpOffer("m=audio " + std::to_string(peer[i]->port) + " RTP/AVP 0",
                                        "a=rtpmap:0 PCMU/8000\r\n"),
                             &local, &error),
              0)
        << error;
    SwRtpAudioGroupInit(&legs[i].g, &legs[i].leg.Media[SW_MEDIA_AUDIO], uint32_t(i + 1));
    Leg* l = &legs[i];
    l->udp.build = [l](KerMess** slot) { SwRtpAudioSocketRequest(&l->g, false, slot); };
    l->rtp.build = [l](KerMess** slot) { SwRtpAudioSessionRequest(&l->g, slot); };
    char udpName[64], rtpName[64];
    SwRtpAudioClientName(&l->g, SW_RTP_UDP_RTP, udpName, sizeof udpName);
    SwRtpAudioClientName(&l->g, SW_RTP_SESSION, rtpName, sizeof rtpName);
    user_.Run([&] {
      l->udp.Init(rm_, udpName);
      l->rtp.Init(rm_, rtpName);
      StrmClientStart(&l->udp.c);
      StrmClientStart(&l->rtp.c);
    });
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (Leg& l : legs)
          if (l.udp.enabled.load() != 1 || l.rtp.enabled.load() != 1) return false;
        return true;
      },
      kWaitMs));
  int linked[3] = {0, 0, 0};
  user_.Run([&] {
    for (int i = 0; i < 2; ++i)
      linked[i] =
          StrmClientLink(CDRI_E_MODE_RXTX | (STRM_LINK_SLOT_SECONDARY << 2), &legs[i].rtp.c, &legs[i].udp.c);
    linked[2] =
        StrmClientLink(CDRI_E_MODE_RXTX | (STRM_LINK_SLOT_PRIMARY << 2) | (STRM_LINK_SLOT_PRIMARY << 17),
                       &legs[0].rtp.c, &legs[1].rtp.c);
  });
  ASSERT_EQ(linked[0], 1);
  ASSERT_EQ(linked[1], 1);
  ASSERT_EQ(linked[2], 1);
  int atB = 0, atA = 0;
  // Packets of 20 ms and of 128 ms (what ffmpeg sends by default) alike.
  const uint32_t samples = 1024;
  for (uint16_t seq = 1; seq < 300 && (atB < 5 || atA < 5); ++seq) {
    peerA.SendTo(ownA, seq, samples);
    peerB.SendTo(ownB, seq, samples);
    atB += peerB.Drain(20);
    atA += peerA.Drain(0);
  }
  EXPECT_GE(atB, 5) << "nothing relayed from leg A to leg B";
  EXPECT_GE(atA, 5) << "nothing relayed from leg B to leg A";
  user_.Run([&] {
    for (Leg& l : legs) {
      StrmClientStop(&l.rtp.c);
      StrmClientStop(&l.udp.c);
    }
  });
  for (Leg& l : legs) SwSdpLegRelease(&l.leg);
}
}  // namespace
}  // namespace strmtest

namespace strmtest {
namespace {

// The relay between two network-transcoded legs, each an RTP-only group opened by its own clients:
// ffmpeg sends PCMU to leg A, ffmpeg decodes what leg B sends, and hears what was sent.
TEST_F(SwRtpMediaTest, AudioPassesFromFfmpegThroughTwoRelayedLegsToFfmpeg) {
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t senderPort = FreeUdpPort(), receiverPort = FreeUdpPort();
  const uint32_t own[2] = {FreeUdpPort(), FreeUdpPort()};  // each leg's RTP port, RTCP one above
  // Leg A's peer is behind a NAT: it sends from senderPort, not from the port its offer names.
  const uint32_t peer[2] = {FreeUdpPort(), receiverPort};
  std::string error;
  auto& legs = legs_;
  for (int i = 0; i < 2; ++i) {
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(own[i]), int32_t(own[i]) + 1));
    cfg.VirtAddr = 4097 + i;  // a port of its own each: two at one address leave one unfreed
    SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
    ASSERT_NE(port, nullptr) << error;
    SwSdpLegInit(&legs[i].leg, &ctx_, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    ASSERT_EQ(SwSdpLegAnswer(
                  &legs[i].leg, &select,
                  SwSdpOffer("m=audio " + std::to_string(peer[i]) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                  &local, &error),
              0)
        << error;
    SwRtpAudioGroupInit(&legs[i].g, &legs[i].leg.Media[SW_MEDIA_AUDIO], i + 1);
  }
  int opened = 0;
  user_.Run([&] {
    for (auto& l : legs) opened += SwRtpAudioOpen(&l.g, rm_, SW_RTP_GROUP_RTP_ONLY);
  });
  ASSERT_EQ(opened, 2);
  bool running = WaitUntil(
      [&] {
        int n = 0;
        user_.Run([&] {
          for (auto& l : legs) n += SwRtpAudioRunning(&l.g);
        });
        return n == 2;
      },
      kWaitMs);
  ASSERT_TRUE(running) << "results " << legs[0].g.Result << " " << legs[1].g.Result;
  int relayed = 0, again = 0;
  user_.Run([&] {
    for (auto& l : legs) {  // both media network-transcoded (the switch relays their RTP)
      l.leg.Media[SW_MEDIA_AUDIO].FullTrans = 0;
      l.leg.Media[SW_MEDIA_AUDIO].NetTrans =
          SW2_CHANNEL_MEDIA_TRANS_ACTIVE | SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP;
    }
    relayed = SwRtpAudioConnUp(&legs[0].g, nullptr, &legs[1].g);
    again = SwRtpAudioConnUp(&legs[1].g, nullptr, &legs[0].g);  // B is relayed already: no relay back
  });
  ASSERT_EQ(relayed, 1);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(legs[1].g.Flags & SW_RTP_GROUP_RELAYED);
  EXPECT_EQ(legs[0].g.Relays, 1u);

  // The receiving ffmpeg listens where leg B's offer said; the sender speaks from where leg A's did.
  // (The receiver stops after 2 s of the 4 sent, whatever the start takes.)
  const std::string sdp = dir_ + "/b.sdp", decoded = dir_ + "/b.raw", sent = dir_ + "/sent.raw";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=b\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=audio " << receiverPort << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const std::string signal = "aevalsrc='0.4*sin(2*PI*(300+500*t)*t)+0.2*sin(2*PI*1230*t)':s=8000:d=4";
  ASSERT_EQ(
      std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"" + signal +
                   "\" -ac 1 -c:a pcm_mulaw -f mulaw - | ffmpeg -hide_banner -loglevel error -y -f mulaw "
                   "-ar 8000 -ac 1 -i - -f s16le " +
                   sent + " >/dev/null 2>&1")
                      .c_str()),
      0);
  std::atomic<bool> receiverDone{false};
  std::thread receiver([&] {
    std::system(("timeout -s INT -k 5 40 ffmpeg -hide_banner -loglevel error -y -protocol_whitelist "
                 "file,udp,rtp -i " +
                 sdp + " -t 2 -ac 1 -ar 8000 -f s16le " + decoded + " >/dev/null 2>&1")
                    .c_str());
    receiverDone = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rtptest::UdpPortBound(receiverPort) && !receiverDone && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread sender([&] {
    std::system(("ffmpeg -hide_banner -loglevel error -re -f lavfi -i \"" + signal +
                 "\" -ac 1 -c:a pcm_mulaw -payload_type 0 -f rtp 'rtp://127.0.0.1:" + std::to_string(own[0]) +
                 "?localport=" + std::to_string(senderPort) + "' >/dev/null 2>&1")
                    .c_str());
  });
  sender.join();
  receiver.join();
  std::vector<int16_t> got = ReadPcm(decoded), want = ReadPcm(sent);
  ASSERT_GE(got.size(), 8000u) << "leg B sent nothing ffmpeg could decode";
  // The best aligned correlation of a second of what ffmpeg decoded with what was sent.
  double best = 0;
  const size_t from = 2000, n = 8000;
  ASSERT_GE(got.size(), from + n);
  for (size_t lag = 0; lag + n <= want.size(); ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
      double x = got[from + i], y = want[lag + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GE(best, 0.95);
  // The session records opened with the wiring; leg A's peer is where ffmpeg sent from, as its
  // socket reported it.
  std::string peerA;
  user_.Run([&] { peerA = legs[0].g.Session.PeerAddr; });
  EXPECT_NE(legs[0].g.Session.Launch, 0u);
  EXPECT_NE(legs[1].g.Session.Launch, 0u);
  EXPECT_EQ(peerA, "127.0.0.1:" + std::to_string(senderPort));
  user_.Run([&] {
    SwRtpAudioConnDown(&legs[0].g, nullptr, &legs[1].g);
    for (auto& l : legs) SwRtpAudioStopGroup(&l.g);
  });
  EXPECT_FALSE(legs[1].g.Flags & SW_RTP_GROUP_RELAYED);
  EXPECT_EQ(legs[0].g.Relays, 0u);
  EXPECT_TRUE(WaitUntil(
      [&] { return !(legs[0].g.Flags & SW_RTP_GROUP_BUSY) && !(legs[1].g.Flags & SW_RTP_GROUP_BUSY); },
      kWaitMs));
  user_.Run([&] {
    for (auto& l : legs) SwRtpAudioGroupFree(&l.g);
  });
  for (auto& l : legs) SwSdpLegRelease(&l.leg);
}

// Full transcoding on both legs: RTP session, G.711 codec and processing element each, the two
// processing elements joined: ffmpeg's PCMU into leg A comes out of leg B as PCMA.
TEST_F(SwRtpMediaTest, FullPathsTranscodePcmuOnLegAToPcmaOnLegB) {
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t senderPort = FreeUdpPort(), receiverPort = FreeUdpPort();
  const uint32_t own[2] = {FreeUdpPort(), FreeUdpPort()};  // each leg's RTP port, RTCP one above
  const uint32_t peer[2] = {senderPort, receiverPort};
  std::string error;
  auto& legs = legs_;
  for (int i = 0; i < 2; ++i) {
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(own[i]), int32_t(own[i]) + 1));
    cfg.VirtAddr = 4097 + i;  // a port of its own each: two at one address leave one unfreed
    SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
    ASSERT_NE(port, nullptr) << error;
    SwSdpLegInit(&legs[i].leg, &ctx_, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    ASSERT_EQ(SwSdpLegAnswer(&legs[i].leg, &select,
                             i == 0 ? SwSdpOffer("m=audio " + std::to_string(peer[i]) + " RTP/AVP 0",
                                                 "a=rtpmap:0 PCMU/8000\r\n")
                                    : SwSdpOffer("m=audio " + std::to_string(peer[i]) + " RTP/AVP 8",
                                                 "a=rtpmap:8 PCMA/8000\r\n"),
                             &local, &error),
              0)
        << error;
    SwRtpAudioGroupInit(&legs[i].g, &legs[i].leg.Media[SW_MEDIA_AUDIO], i + 1);
  }
  int opened = 0;
  user_.Run([&] {
    for (auto& l : legs) opened += SwRtpAudioOpen(&l.g, rm_, SW_RTP_GROUP_FULL);
  });
  ASSERT_EQ(opened, 2);
  bool running = WaitUntil(
      [&] {
        int n = 0;
        user_.Run([&] {
          for (auto& l : legs) n += SwRtpAudioRunning(&l.g);
        });
        return n == 2;
      },
      kWaitMs);
  ASSERT_TRUE(running) << "results " << legs[0].g.Result << " " << legs[1].g.Result;
  for (auto& l : legs) {
    EXPECT_TRUE(l.g.Flags & SW_RTP_GROUP_CODEC);
    EXPECT_EQ(l.g.Links & (SW_RTP_LINK_CODEC | SW_RTP_LINK_AP), SW_RTP_LINK_CODEC | SW_RTP_LINK_AP);
  }
  // The two processing elements' switching sides linked directly, where the mixer would join them.
  int joined = 0;
  user_.Run([&] {
    joined = StrmClientLink(CDRI_E_MODE_RXTX | (STRM_LINK_SLOT_PRIMARY << 2) | (STRM_LINK_SLOT_PRIMARY << 17),
                            &legs[0].g.Clients[SW_RTP_AP], &legs[1].g.Clients[SW_RTP_AP]);
  });
  ASSERT_EQ(joined, 1);

  // The receiving ffmpeg (A-law) listens where leg B's offer said; the sender speaks from where leg A's did.
  // (The receiver stops after 2 s of the 4 sent, whatever the start takes.)
  const std::string sdp = dir_ + "/b.sdp", decoded = dir_ + "/b.raw", sent = dir_ + "/sent.raw";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=b\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=audio " << receiverPort << " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
  const std::string signal = "aevalsrc='0.4*sin(2*PI*(300+500*t)*t)+0.2*sin(2*PI*1230*t)':s=8000:d=4";
  ASSERT_EQ(
      std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"" + signal +
                   "\" -ac 1 -c:a pcm_mulaw -f mulaw - | ffmpeg -hide_banner -loglevel error -y -f mulaw "
                   "-ar 8000 -ac 1 -i - -f s16le " +
                   sent + " >/dev/null 2>&1")
                      .c_str()),
      0);
  std::atomic<bool> receiverDone{false};
  std::thread receiver([&] {
    std::system(("timeout -s INT -k 5 40 ffmpeg -hide_banner -loglevel error -y -protocol_whitelist "
                 "file,udp,rtp -i " +
                 sdp + " -t 2 -ac 1 -ar 8000 -f s16le " + decoded + " >/dev/null 2>&1")
                    .c_str());
    receiverDone = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rtptest::UdpPortBound(receiverPort) && !receiverDone && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread sender([&] {
    std::system(("ffmpeg -hide_banner -loglevel error -re -f lavfi -i \"" + signal +
                 "\" -ac 1 -c:a pcm_mulaw -payload_type 0 -f rtp 'rtp://127.0.0.1:" + std::to_string(own[0]) +
                 "?localport=" + std::to_string(senderPort) + "' >/dev/null 2>&1")
                    .c_str());
  });
  sender.join();
  receiver.join();
  std::vector<int16_t> got = ReadPcm(decoded), want = ReadPcm(sent);
  ASSERT_GE(got.size(), 8000u) << "leg B sent nothing ffmpeg could decode";
  // The best aligned correlation of a second of what ffmpeg decoded with what was sent.
  double best = 0;
  const size_t from = 2000, n = 8000;
  ASSERT_GE(got.size(), from + n);
  for (size_t lag = 0; lag + n <= want.size(); ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
      double x = got[from + i], y = want[lag + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GE(best, 0.95);
  user_.Run([&] {
    for (auto& l : legs) SwRtpAudioStopGroup(&l.g);
  });
  EXPECT_TRUE(WaitUntil(
      [&] { return !(legs[0].g.Flags & SW_RTP_GROUP_BUSY) && !(legs[1].g.Flags & SW_RTP_GROUP_BUSY); },
      kWaitMs));
  user_.Run([&] {
    for (auto& l : legs) SwRtpAudioGroupFree(&l.g);
  });
  for (auto& l : legs) SwSdpLegRelease(&l.leg);
}

// Which groups may relay: neither on a full path, both on the same path, the peer neither relayed
// already nor relaying itself. (Refused before any link is made.)
TEST(SwRtpRelayRuleTest, ARelayIsRefusedWhereItWouldChainOrMixPaths) {
  struct Case {
    uint32_t own, peer;
    uint32_t peerRelays;
  } cases[] = {
      {SW_RTP_GROUP_FULL, SW_RTP_GROUP_FULL, 0},
      {SW_RTP_GROUP_RTP_ONLY, SW_RTP_GROUP_FULL, 0},
      {SW_RTP_GROUP_RTP_ONLY, 0, 0},
      {SW_RTP_GROUP_RTP_ONLY, SW_RTP_GROUP_RTP_ONLY | SW_RTP_GROUP_RELAYED, 0},
      {SW_RTP_GROUP_RTP_ONLY, SW_RTP_GROUP_RTP_ONLY, 1},
      {SW_RTP_GROUP_RTP_ONLY | SW_RTP_GROUP_RELAYED, SW_RTP_GROUP_RTP_ONLY, 0},
  };
  for (const Case& c : cases) {
    SwRtpAudioGroup a{}, b{};
    a.Flags = c.own;
    b.Flags = c.peer;
    b.Relays = c.peerRelays;
    a.ClientsMade = b.ClientsMade = true;
    EXPECT_EQ(SwRtpAudioRelay(&a, &b), 0) << c.own << " " << c.peer << " " << c.peerRelays;
    EXPECT_EQ(a.Relays, 0u);
    EXPECT_EQ(b.Flags, c.peer);
  }
}
}  // namespace
}  // namespace strmtest

namespace strmtest {
namespace {

// An element that cannot open (the leg's RTP port taken by another socket after the pool handed
// the pair out and the leg was answered): result 25 once, and the group stops (no longer wired,
// every client closed).
TEST_F(SwRtpMediaTest, AnElementThatCannotOpenGivesResult25AndStopsTheGroup) {
  // The leg's pair comes from this program's claimed block (no other program's socket gets it
  // meanwhile); the squatter takes its RTP port once the leg is answered.
  const uint32_t taken = FreeUdpPort();
  ASSERT_NE(taken, 0u);
  TestSocket squatter;
  close(squatter.fd);
  std::string error;
  SwSdpLegConfig cfg;
  cfg.Profile = kSwSdpProfile;
  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(taken), int32_t(taken) + 1));
  SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
  ASSERT_NE(port, nullptr) << error;
  auto& l = legs_[0];
  SwSdpLegInit(&l.leg, &ctx_, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&l.leg, &select, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                           &local, &error),
            0)
      << error;
  squatter.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(taken));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(squatter.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SwRtpAudioGroupInit(&l.g, &l.leg.Media[SW_MEDIA_AUDIO], 9);
  int opened = 0;
  user_.Run([&] { opened = SwRtpAudioOpen(&l.g, rm_, SW_RTP_GROUP_RTP_ONLY); });
  ASSERT_EQ(opened, 1);
  int32_t result = 0;
  uint32_t flags = 0;
  bool failed = WaitUntil(
      [&] {
        user_.Run([&] {
          result = l.g.Result;
          flags = l.g.Flags;
        });
        return result != 0 && !(flags & SW_RTP_GROUP_BUSY);
      },
      kWaitMs);
  EXPECT_TRUE(failed) << "result " << result << " flags " << flags;
  EXPECT_EQ(result, SW_RESULT_MEDIA_TRANSCODER_ERROR);
  EXPECT_FALSE(flags & SW_RTP_GROUP_WIRED);
  EXPECT_TRUE(flags & SW_RTP_GROUP_WANTED);
  user_.Run([&] { SwRtpAudioGroupFree(&l.g); });
  SwSdpLegRelease(&l.leg);
}
}  // namespace
}  // namespace strmtest

namespace strmtest {
namespace {

// Toward an ENDPOINT channel the full path opens the session, the codec and the processing element
// but links nothing to the processing element.
TEST_F(SwRtpMediaTest, TowardAnEndpointNothingIsLinkedToTheProcessingElement) {
  const uint32_t own = FreeUdpPort();
  std::string error;
  SwSdpLegConfig cfg;
  cfg.Profile = kSwSdpProfile;
  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(own), int32_t(own) + 1));
  SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
  ASSERT_NE(port, nullptr) << error;
  auto& l = legs_[0];
  SwSdpLegInit(&l.leg, &ctx_, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&l.leg, &select, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                           &local, &error),
            0)
      << error;
  SwRtpAudioGroupInit(&l.g, &l.leg.Media[SW_MEDIA_AUDIO], 5);
  l.g.Flags |= SW_RTP_GROUP_NO_AP_LINK;
  user_.Run([&] { SwRtpAudioOpen(&l.g, rm_, SW_RTP_GROUP_FULL); });
  uint32_t links = 0;
  bool enabled = false;
  bool running = WaitUntil(
      [&] {
        user_.Run([&] {
          links = l.g.Links;
          enabled = (l.g.Clients[SW_RTP_AP].Flags & STRM_CL_PVD_ENABLE) != 0;
        });
        return (links & SW_RTP_LINK_SOCKETS) && (links & SW_RTP_LINK_CODEC) && enabled;
      },
      kWaitMs);
  EXPECT_TRUE(running) << "links " << links << " result " << l.g.Result;
  EXPECT_FALSE(links & SW_RTP_LINK_AP);
  int run = 0;
  user_.Run([&] {
    run = SwRtpAudioRunning(&l.g);
    SwRtpAudioStopGroup(&l.g);
  });
  EXPECT_EQ(run, 1);
  WaitUntil([&] { return !(l.g.Flags & SW_RTP_GROUP_BUSY); }, kWaitMs);
  user_.Run([&] { SwRtpAudioGroupFree(&l.g); });
  SwSdpLegRelease(&l.leg);
}

// Every element a group opened is gone once the group is stopped and freed: legs opened and ended
// one after another leave no provider transport behind (sockets, session, codec, processing element).
TEST_F(SwRtpMediaTest, GroupsOpenedAndEndedLeaveNoElementBehind) {
  const int64_t before = StrmPvdTransLiveCount();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t own = FreeUdpPort();
    std::string error;
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(own), int32_t(own) + 1));
    cfg.VirtAddr = 4097 + round;
    SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
    ASSERT_NE(port, nullptr) << error;
    auto& l = legs_[0];
    l = RelayLeg{};
    SwSdpLegInit(&l.leg, &ctx_, port);
    SW_S_CHANNEL_SELECT_SDP select =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    ASSERT_EQ(
        SwSdpLegAnswer(&l.leg, &select, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                       &local, &error),
        0)
        << error;
    SwRtpAudioGroupInit(&l.g, &l.leg.Media[SW_MEDIA_AUDIO], uint32_t(round + 1));
    l.g.Flags |= SW_RTP_GROUP_NO_AP_LINK;
    const uint32_t path = round % 2 ? SW_RTP_GROUP_RTP_ONLY : SW_RTP_GROUP_FULL;
    user_.Run([&] { SwRtpAudioOpen(&l.g, rm_, path); });
    uint32_t links = 0;
    bool running = WaitUntil(
        [&] {
          user_.Run([&] { links = l.g.Links; });
          return (links & SW_RTP_LINK_SOCKETS) == SW_RTP_LINK_SOCKETS &&
                 (path == SW_RTP_GROUP_RTP_ONLY || (links & SW_RTP_LINK_CODEC));
        },
        kWaitMs);
    EXPECT_TRUE(running) << "links " << links << " result " << l.g.Result;
    EXPECT_GT(StrmPvdTransLiveCount(), before);
    user_.Run([&] { SwRtpAudioStopGroup(&l.g); });
    EXPECT_TRUE(WaitUntil([&] { return !(l.g.Flags & SW_RTP_GROUP_BUSY); }, kWaitMs));
    user_.Run([&] { SwRtpAudioGroupFree(&l.g); });
    SwSdpLegRelease(&l.leg);
    EXPECT_TRUE(WaitUntil([&] { return StrmPvdTransLiveCount() == before; }, kWaitMs))
        << StrmPvdTransLiveCount() - before << " transports left";
  }
}

// A renegotiation that moves the peer while the group runs: a socket that inquires STUN without the
// latch keeps its transport and sends to the new address; a latching one is left on the old.
TEST_F(SwRtpMediaTest, AWiredGroupsSocketFollowsAMovedPeerWithoutReopening) {
  TestSocket first, second, third;
  const uint32_t own = FreeUdpPort();
  std::string error;
  SwSdpLegConfig cfg;
  cfg.Profile = kSwSdpProfile;
  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(own), int32_t(own) + 1));
  SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
  ASSERT_NE(port, nullptr) << error;
  auto& l = legs_[0];
  SwSdpLegInit(&l.leg, &ctx_, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&l.leg, &select,
                           SwSdpOffer("m=audio " + std::to_string(first.port) + " RTP/AVP 0",
                                      "a=rtpmap:0 PCMU/8000\r\n"),
                           &local, &error),
            0)
      << error;
  SwSdpMedium* m = &l.leg.Media[SW_MEDIA_AUDIO];
  // The socket opens without a STUN inquiry (no STUN server here); the flags it is judged by
  // afterwards are the SDP state's.
  m->Active.State->UdpFlags &= ~uint32_t(SW_SDP_UDP_STUN_INQUIRY | SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT);
  m->NetTrans |= SW2_CHANNEL_MEDIA_TRANS_ACTIVE | SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP;
  SwRtpAudioGroupInit(&l.g, m, 7);
  l.g.Flags |= SW_RTP_GROUP_WANTED;
  uint32_t dir = 0;
  int ready = 0;
  user_.Run([&] { ready = SwRtpAudioReady(&l.g, rm_, false, &dir); });
  ASSERT_EQ(ready, 1);
  uint32_t links = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        user_.Run([&] { links = l.g.Links; });
        return (links & SW_RTP_LINK_SOCKETS) != 0;
      },
      kWaitMs))
      << "links " << links << " result " << l.g.Result;
  StrmClient* rtp = &l.g.Clients[SW_RTP_UDP_RTP];
  StrmClient* session = &l.g.Clients[SW_RTP_SESSION];
  EXPECT_TRUE(l.g.Rtp.Told.Sent);
  EXPECT_EQ(l.g.Rtp.Told.Addr.Port, first.port);
  EXPECT_EQ(l.g.Rtcp.Told.Addr.Port, first.port + 1);
  const KER_T_HANDLE socket = rtp->Obj.Identity.Handle;
  const uint32_t opens = rtp->OpenCount;

  source_.Start("Audio", &log_);
  ASSERT_EQ(1, LinkEnd(source_, session->Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_TX));
  source_.EnableAndActivate();
  std::vector<uint8_t> silence(160, 0xff);
  // Where the session's packets go now: which of the three peers hears them.
  const auto heard = [&] {
    for (int i = 0; i < 4; ++i)
      source_.thread.Run([&] {
        StrmLockEnter(&source_.obj.Lock);
        if (StrmDataPathRxSendable(&source_.path) >= 160) {
          uint8_t* data;
          KerMess* d = StrmDataPathNewData(&source_.path, &data, 160, 64);
          memcpy(data, silence.data(), 160);
          StrmDataPathRxSend(&source_.path, d, STRM_TRACE_NONE);
        }
        StrmLockLeave(&source_.obj.Lock);
      });
    int n[3] = {first.Drain(100), second.Drain(20), third.Drain(20)};
    return (n[0] ? 1 : 0) | (n[1] ? 2 : 0) | (n[2] ? 4 : 0);
  };
  int at = 0;
  for (int i = 0; i < 50 && !at; ++i) at = heard();
  ASSERT_EQ(at, 1);

  auto* conn = static_cast<SDP_S_CONN_ADDR*>(m->Active.PeerConnAddr);
  struct Case {
    const char* what;
    uint32_t udpFlags;
    uint32_t peerPort;
    int to;  // the peer that hears the socket afterwards (bit as in heard)
  } cases[] = {
      {"STUN without the latch: the socket is told the new address", SW_SDP_UDP_STUN_INQUIRY, second.port, 2},
      {"a latching socket is not told", SW_SDP_UDP_STUN_INQUIRY | SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT,
       third.port, 2},
      {"unlatched again: told where the peer is now", SW_SDP_UDP_STUN_INQUIRY, third.port, 4},
  };
  for (const Case& c : cases) {
    user_.Run([&] {
      m->Active.State->UdpFlags = c.udpFlags;
      conn->Port = int32_t(c.peerPort);
      ready = SwRtpAudioReady(&l.g, rm_, false, &dir);
    });
    EXPECT_EQ(ready, 1) << c.what;
    // The socket reconnects on its own turn: packets already on their way may reach the old peer.
    for (int i = 0; i < 50 && (at = heard()) != c.to; ++i) {
    }
    EXPECT_EQ(at, c.to) << c.what;
    EXPECT_EQ(heard(), c.to) << c.what;
    EXPECT_EQ(rtp->Obj.Identity.Handle, socket) << c.what;
    EXPECT_EQ(rtp->OpenCount, opens) << c.what;
  }
  EXPECT_EQ(l.g.Rtcp.Told.Addr.Port, third.port + 1);
  user_.Run([&] { SwRtpAudioStopGroup(&l.g); });
  EXPECT_TRUE(WaitUntil([&] { return !(l.g.Flags & SW_RTP_GROUP_BUSY); }, kWaitMs));
  user_.Run([&] { SwRtpAudioGroupFree(&l.g); });
  SwSdpLegRelease(&l.leg);
}
}  // namespace
}  // namespace strmtest
