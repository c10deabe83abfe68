// The session model's shared operations: the media index, mode reversal, address tests and the
// record initialisers.
#include "SdpFixture.h"

namespace {

// Checks the helpers that other code uses on a session: finding media and codecs, reversing modes,
// comparing addresses and giving records their starting values. SdpViewInit indexes a session's
// media by type in one pass, while SdpFindMedia fills a single reference, which the codec lookups
// then take. Both hold pointers into the message, so the message must stay alive while they are in
// use.
TEST(SdpView, KeepsTheLastMediaOfATypeWhileFindMediaKeepsTheFirst) {
  Sdp sdp(Head() +
          "m=audio 4000 RTP/AVP 0\r\nm=audio 4002 RTP/AVP 8\r\nm=video 5000 RTP/AVP 96\r\n"
          "m=audio 4004 RTP/AVP 101\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  auto media = sdp.Media();
  ASSERT_EQ(4u, media.size());  // the video and the last audio media have no codec
  SdpView v;
  ASSERT_EQ(1, SdpViewInit(&v, sdp.Session()));
  // The last audio media is media[3], but its format 101 has no rtpmap and so no codec. The view
  // passes over it and keeps media[1].
  EXPECT_EQ(media[1], v.Media[SDP_E_MEDIA_AUDIO].Media);
  EXPECT_EQ(nullptr, v.Media[SDP_E_MEDIA_VIDEO].Media);
  SdpMediaRef ref;
  ASSERT_EQ(1, SdpFindMedia(&ref, sdp.Session(), SDP_E_MEDIA_AUDIO));
  EXPECT_EQ(media[0], ref.Media);
  EXPECT_EQ(0, SdpFindMedia(&ref, sdp.Session(), SDP_E_MEDIA_VIDEO));
  // The reference still held the audio media from the call before, so a search that finds nothing
  // must clear it.
  EXPECT_EQ(nullptr, ref.Media);

  // Codec lookups on a media.
  ref = SdpMediaRef{sdp.Session(), media[0]};
  EXPECT_EQ(-1, SdpMediaTelephoneEventPt(&ref));
  EXPECT_EQ(0, SdpMediaLacksCodec(&ref, sdp.Codecs(media[0])[0]));
  // The first media offers PCMU only, so the PCMA codec of the second is missing from it.
  EXPECT_EQ(1, SdpMediaLacksCodec(&ref, sdp.Codecs(media[1])[0]));
  // A null codec counts as not lacking, so callers can pass one without a check.
  EXPECT_EQ(0, SdpMediaLacksCodec(&ref, nullptr));

  // A group without session attributes gives an empty view.
  KerMess* m = KerMessAlloc(64);
  void* bare = KerMessAddIe(&m, nullptr, SDP_IE_SESSION, 0);
  EXPECT_EQ(0, SdpViewInit(&v, bare));
  // The view was filled above; a failed init must not leave the old session in it.
  EXPECT_EQ(nullptr, v.Session);
  KerMessRelease(m);
}

TEST(SdpView, TelephoneEventPayloadType) {
  Sdp sdp(Head() + "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n");
  SdpMediaRef ref;
  ASSERT_EQ(1, SdpFindMedia(&ref, sdp.Session(), SDP_E_MEDIA_AUDIO));
  EXPECT_EQ(101, SdpMediaTelephoneEventPt(&ref));
}

TEST(SdpModel, ModeReverseAndMediaTypes) {
  EXPECT_EQ(SDP_E_MODE_RECVONLY, SdpModeReverse(SDP_E_MODE_SENDONLY));
  EXPECT_EQ(SDP_E_MODE_SENDONLY, SdpModeReverse(SDP_E_MODE_RECVONLY));
  // Only the one-way modes change places; sendrecv and inactive are the same seen from either
  // side.
  EXPECT_EQ(SDP_E_MODE_SENDRECV, SdpModeReverse(SDP_E_MODE_SENDRECV));
  EXPECT_EQ(SDP_E_MODE_INACTIVE, SdpModeReverse(SDP_E_MODE_INACTIVE));
  EXPECT_EQ(1, SdpMediaToMediaType(SDP_E_MEDIA_VIDEO));
  EXPECT_EQ(2, SdpMediaToMediaType(SDP_E_MEDIA_TEXT));
  EXPECT_EQ(0, SdpMediaToMediaType(SDP_E_MEDIA_IMAGE));
  // 5 is the highest valid type, so 6 and -1 test both edges of the range.
  EXPECT_TRUE(SdpMediaTypeIsValid(5));
  EXPECT_FALSE(SdpMediaTypeIsValid(6));
  EXPECT_FALSE(SdpMediaTypeIsValid(-1));
}

TEST(SdpModel, AddressComparisonIgnoresTtl) {
  SDP_S_CONN_ADDR a, b;
  SdpConnAddrInit(&a, 1);
  SdpConnAddrInit(&b, 1);
  EXPECT_EQ(0, SdpConnAddrDiffers(&a, &b));
  EXPECT_FALSE(SdpConnAddrIsSet(nullptr));
  NetAddrFromText(&a.IpAddr, "192.0.2.1", -1);
  a.Port = 4000;
  EXPECT_TRUE(SdpConnAddrIsSet(&a));
  EXPECT_EQ(1, SdpConnAddrDiffers(&a, &b));
  // After a full copy the TTL is the only difference, so the result depends on it alone.
  b = a;
  b.Ttl = 64;
  EXPECT_EQ(0, SdpConnAddrDiffers(&a, &b));
  b.Port = 4002;
  EXPECT_EQ(1, SdpConnAddrDiffers(&a, &b));
}

TEST(SdpModel, CodecAttribFromStaticPayloadTypes) {
  SDP_S_CODEC_ATTRIB a;
  // With an id of -1 the payload type decides: 8 is static and gives PCMA, while 96 is dynamic and
  // leaves -1. An id that is given, as with Opus below, is kept.
  SdpCodecAttribInit(&a, -1, 8);
  EXPECT_EQ(SDP_E_RTP_CODEC_PCMA, a.Id);
  // The clock rate is not filled in from the static type.
  EXPECT_EQ(-1, a.ClockRate);
  SdpCodecAttribInit(&a, -1, 96);
  EXPECT_EQ(-1, a.Id);
  SdpCodecAttribInit(&a, SDP_E_RTP_CODEC_OPUS, 96);
  EXPECT_EQ(SDP_E_RTP_CODEC_OPUS, a.Id);
  SDP_S_RTCP_FB fb;
  SdpRtcpFbInit(&fb);
  EXPECT_EQ(0u, fb.Vals);
  EXPECT_EQ(-1, fb.Ack.Type);
  EXPECT_EQ(-1, fb.Ccm.MaxPr);
}

}  // namespace
