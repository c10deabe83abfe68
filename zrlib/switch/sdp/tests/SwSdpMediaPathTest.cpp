// The media path of two linked legs of a call (A answered its peer, B offered to its peer from A's
// description): direct media with each far end told the other's address when they share a codec,
// full transcoding by the switch on both sides when they do not, and no selection when transcoding
// is not allowed.
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/switch/sdp/SwSdpMediaPath.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"

namespace {

const char* kPcmaProfile =
    "v=0\r\no=- 2 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

class SwSdpMediaPathTest : public SwSdpTest {
 protected:
  SwPort* Port(int32_t addr, int32_t flags, const char* profile, int32_t from) {
    SwSdpLegConfig cfg;
    cfg.Profile = profile;
    cfg.PortFlags = flags;
    cfg.VirtAddr = addr;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", from, from + 9));
    std::string error;
    SwPort* p = SwSdpLegPortCreate(&ctx, cfg, &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }
  static std::string Line(const std::string& text, const std::string& start) {
    size_t at = text.find("\n" + start);
    if (at == std::string::npos) return "";
    size_t end = text.find_first_of("\r\n", at + 1);
    return text.substr(at + 1, end - at - 1);
  }
  // A answers "PCMU, PCMA" from 127.0.0.1:4000; B offers from A and its peer answers from :5000.
  void Call(SwSdpLeg* a, SwSdpLeg* b, SwPort* pa, SwPort* pb, const char* answerMedia,
            const char* answerAttrs, const char* offerMedia = "m=audio 4000 RTP/AVP 0 8",
            const char* offerAttrs = "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n") {
    NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
    SwSdpLegInit(a, &ctx, pa);
    SwSdpLegInit(b, &ctx, pb);
    a->Media[SW_MEDIA_AUDIO].ConCount = 0;  // not connected to anything before B comes
    SW_S_CHANNEL_SELECT_SDP in =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    ASSERT_EQ(SwSdpLegAnswer(a, &in, SwSdpOffer(offerMedia, offerAttrs), &local, nullptr), 0);
    SW_S_CHANNEL_SELECT_SDP out =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_SEND_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    ASSERT_EQ(SwSdpLegOfferFrom(b, &out, &local, a), 0);
    bOffer = SwSdpLegText(b, false);
    std::string answer =
        std::string("v=0\r\no=peer 9 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
        answerMedia + "\r\n" + answerAttrs;
    std::string error;
    ASSERT_EQ(SwSdpLegApplyAnswer(b, answer, &error), 0) << error;
  }
  std::string bOffer;
};

TEST_F(SwSdpMediaPathTest, ACommonCodecGivesDirectMediaWithEachFarEndToldTheOthersAddress) {
  SwPort* pa = Port(4097, 16, kSwSdpProfile, SwSdpRtpPort(0));
  SwPort* pb = Port(4098, 16, kSwSdpProfile, SwSdpRtpPort(10));
  SwSdpLeg a, b;
  Call(&a, &b, pa, pb, "m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n");
  // B's offer carries A's far end, and nothing of the switch's.
  EXPECT_EQ(Line(bOffer, "m=").substr(0, 13), "m=audio 4000 ") << bOffer;
  EXPECT_FALSE(b.Media[SW_MEDIA_AUDIO].Active.PortAllocated);
  for (SwSdpLeg* l : {&a, &b}) {
    SwSdpMedium* m = &l->Media[SW_MEDIA_AUDIO];
    EXPECT_EQ(m->Result, 0);
    EXPECT_TRUE(m->Flags & SW2_CHANNEL_MEDIA_FLAG_EXCL);
    EXPECT_EQ((m->FullTrans | m->NetTrans) & (SW2_CHANNEL_MEDIA_TRANS_IMPL | SW2_CHANNEL_MEDIA_TRANS_ACTIVE), 0u)
        << m->FullTrans << " " << m->NetTrans;
    ASSERT_NE(m->Commit.Codec, nullptr);
    EXPECT_EQ(SdpCodecAttrib(m->Commit.Codec)->Id, SDP_E_RTP_CODEC_PCMU);
  }
  // A's answer now names B's far end.
  std::string aSent = SwSdpLegText(&a, true);
  EXPECT_EQ(Line(aSent, "m=").substr(0, 15), "m=audio 5000 RT") << aSent;
  EXPECT_FALSE(a.Media[SW_MEDIA_AUDIO].Active.PortAllocated);
  SwSdpLegRelease(&b);
  SwSdpLegRelease(&a);
}

TEST_F(SwSdpMediaPathTest, WithoutACommonCodecBothLegsTranscodeWithTheirOwnCodecs) {
  SwPort* pa = Port(4097, 16, kSwSdpProfile, SwSdpRtpPort(0));
  SwPort* pb = Port(4098, 16, kPcmaProfile, SwSdpRtpPort(10));
  SwSdpLeg a, b;
  Call(&a, &b, pa, pb, "m=audio 5000 RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n", "m=audio 4000 RTP/AVP 0",
       "a=rtpmap:0 PCMU/8000\r\n");
  // B could not offer A's PCMU: it offers its profile from its own port.
  EXPECT_EQ(Line(bOffer, "m=").substr(0, 14), SwSdpAudioLine(12)) << bOffer;
  struct Want {
    SwSdpLeg* Leg;
    int32_t Codec;
    std::string Media;
  } wants[] = {{&a, SDP_E_RTP_CODEC_PCMU, SwSdpAudioLine(2)}, {&b, SDP_E_RTP_CODEC_PCMA, SwSdpAudioLine(12)}};
  for (const Want& w : wants) {
    SwSdpMedium* m = &w.Leg->Media[SW_MEDIA_AUDIO];
    EXPECT_EQ(m->Result, 0);
    EXPECT_TRUE(m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
    EXPECT_TRUE(m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE);
    EXPECT_TRUE(m->Flags & SW2_CHANNEL_MEDIA_FLAG_PBXSEL);
    ASSERT_NE(m->Commit.Codec, nullptr);
    EXPECT_EQ(SdpCodecAttrib(m->Commit.Codec)->Id, w.Codec);
    EXPECT_EQ(Line(SwSdpLegText(w.Leg, true), "m=").substr(0, 14), w.Media);
  }
  SwSdpLegRelease(&b);
  SwSdpLegRelease(&a);
}

TEST_F(SwSdpMediaPathTest, WithoutTranscodingAllowedALegAloneHasNoSelection) {
  SwPort* pa = Port(4097, 16, kSwSdpProfile, SwSdpRtpPort(0));
  SwSdpLeg a;
  SwSdpLegInit(&a, &ctx, pa);
  a.Media[SW_MEDIA_AUDIO].FullTrans &= ~SW2_CHANNEL_MEDIA_TRANS_EN;
  a.Media[SW_MEDIA_AUDIO].Active.FullTrans &= ~SW2_CHANNEL_MEDIA_TRANS_EN;
  SW_S_CHANNEL_SELECT_SDP in = SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  EXPECT_EQ(SwSdpLegAnswer(&a, &in, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"), &local,
                           nullptr),
            SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE);
  EXPECT_EQ(a.Media[SW_MEDIA_AUDIO].Result, SW_RESULT_MEDIA_NO_SELECTION);
  SwSdpLegRelease(&a);
}

// An MPT group: leg O answered its caller (PCMU, PCMA), leg M (an MPT channel) offered to its
// callee, who answered PCMU. Alone, each transcodes with a codec of the switch; once M has joined
// O's group, O commits the group's codec (its first own one) and M the one its callee answered,
// both for the group (MPTEXCL) and relayed without decoding (network transcoding chosen, no full
// transcoding). Left alone again, O's next decision is its own once more.
TEST_F(SwSdpMediaPathTest, MembersOfAnMptGroupAndItsOwnerCommitTheGroupsCodecsForARelay) {
  const int32_t netFlags = MEDIA_RTP_PORT_FLAG_NET_TRANSCODING | MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING;
  SwPort* po = Port(4097, netFlags, kSwSdpProfile, SwSdpRtpPort(0));
  SwPort* pm = Port(4098, netFlags, kSwSdpProfile, SwSdpRtpPort(10));
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  SwSdpLeg o, m;
  SwSdpLegInit(&o, &ctx, po);
  SwSdpLegInit(&m, &ctx, pm);
  SW_S_CHANNEL_SELECT_SDP in =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_DISABLE);
  ASSERT_EQ(
      SwSdpLegAnswer(
          &o, &in, SwSdpOffer("m=audio 4000 RTP/AVP 0 8", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"),
          &local, nullptr),
      0);
  SW_S_CHANNEL_SELECT_SDP out =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_SEND_OFFER, SW_SDP_CHANNEL_FLAG_MPT, SW_SDP_SECURITY_MODE_DISABLE);
  ASSERT_EQ(SwSdpLegOffer(&m, &out, &local), 0);
  std::string error;
  ASSERT_EQ(SwSdpLegApplyAnswer(&m,
                                "v=0\r\no=peer 9 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
                                &error),
            0)
      << error;
  SwSdpMedium* owner = &o.Media[SW_MEDIA_AUDIO];
  SwSdpMedium* member = &m.Media[SW_MEDIA_AUDIO];
  for (SwSdpMedium* x : {owner, member}) {
    EXPECT_TRUE(x->Flags & SW2_CHANNEL_MEDIA_FLAG_PBXSEL) << "alone, the switch's own codec";
    EXPECT_FALSE(x->Flags & SW2_CHANNEL_MEDIA_FLAG_MPTEXCL);
  }

  SwMediaGroupJoin(member, owner);
  EXPECT_EQ(owner->MemberCount, 1u);
  SwMediaDecide(owner);
  SwMediaDecide(member);
  struct Want {
    SwSdpMedium* Medium;
    int32_t Codec;
  } wants[] = {{owner, SDP_E_RTP_CODEC_PCMA}, {member, SDP_E_RTP_CODEC_PCMU}};
  for (const Want& w : wants) {
    SwSdpMedium* x = w.Medium;
    EXPECT_EQ(x->Result, 0);
    EXPECT_EQ(x->Flags & (SW2_CHANNEL_MEDIA_FLAG_MPTEXCL | SW2_CHANNEL_MEDIA_FLAG_PBXSEL |
                          SW2_CHANNEL_MEDIA_FLAG_EXCL),
              uint32_t(SW2_CHANNEL_MEDIA_FLAG_MPTEXCL));
    EXPECT_TRUE(x->NetTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) << x->NetTrans;
    EXPECT_FALSE(x->FullTrans & (SW2_CHANNEL_MEDIA_TRANS_IMPL | SW2_CHANNEL_MEDIA_TRANS_ACTIVE))
        << x->FullTrans;
    ASSERT_NE(x->Commit.Codec, nullptr);
    EXPECT_EQ(SdpCodecAttrib(x->Commit.Codec)->Id, w.Codec);
  }
  // The MPTEXCL commitment stands while the member is there; once it left (the channel retires it
  // then) the owner decides on its own again.
  SwMediaGroupJoin(member, nullptr);
  EXPECT_EQ(owner->MemberCount, 0u);
  SwMediaCommitRetire(owner);
  SwMediaDecide(owner);
  EXPECT_TRUE(owner->Flags & SW2_CHANNEL_MEDIA_FLAG_PBXSEL);
  EXPECT_TRUE(owner->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE);
  SwSdpLegRelease(&m);
  SwSdpLegRelease(&o);
}

}  // namespace

namespace {

TEST_F(SwSdpMediaPathTest, ASessionRecordNamesBothEndsAndLastsWhatTheClockSays) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.Interfaces.push_back(SwSdpLegInterface(ip, SwSdpRtpPort(0), SwSdpRtpPort(9)));
    std::string error;
    if (port) SwPortDestroy(port);
    port = SwSdpLegPortCreate(&ctx, cfg, &error);
    ASSERT_NE(port, nullptr) << error;
    SwSdpLeg leg;
    SwSdpLegInit(&leg, &ctx, port);
    SW_S_CHANNEL_SELECT_SDP in =
        SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
    NET_S_IP_ADDR local = SwSdpIp(ip);
    ASSERT_EQ(SwSdpLegAnswer(&leg, &in, SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
                             &local, nullptr),
              0);
    SW_S_MEDIA_SESSION_INFO record, ended;
    memset(&record, 0, sizeof record);
    const KER_T_TIME_STAMP start = 133000000000000000ULL;
    EXPECT_EQ(SwMediaSessionStart(&leg.Media[SW_MEDIA_AUDIO], &record, start, &ended), 0);
    const std::string own = std::to_string(SwSdpRtpPort(2));
    EXPECT_EQ(record.OwnAddr, std::string(ip) == "::1" ? "[::1]:" + own : "127.0.0.1:" + own);
    EXPECT_STREQ(record.PeerAddr, "127.0.0.1:4000");
    EXPECT_EQ(record.Codec, SDP_E_RTP_CODEC_PCMU);
    EXPECT_EQ(record.Protocol, SDP_E_PROTOCOL_RTP_AVP);
    EXPECT_EQ(record.CryptoSuite, -1);
    // 90 s later.
    ASSERT_EQ(SwMediaSessionEnd(&record, SW_MEDIA_AUDIO, start + 90ULL * 10000000ULL, &ended), 1);
    EXPECT_EQ(ended.Duration, 90000u);
    EXPECT_EQ(record.Launch, 0u);
    EXPECT_EQ(SwMediaSessionEnd(&record, SW_MEDIA_AUDIO, start, &ended), 0) << "nothing runs any more";
    SwSdpLegRelease(&leg);
  }
}

}  // namespace
