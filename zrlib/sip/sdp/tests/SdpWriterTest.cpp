// The SDP writer: the exact text of a description, media without codecs, and a description written
// and read again giving the same codec groups.
#include "SdpFixture.h"

namespace {

// Checks the writer in two ways. Where order and defaults matter, its output is compared with an
// exact text; where the wording may differ from the input, the output is parsed again and the
// codec groups of both sessions are compared. Such a round trip keeps both Sdp objects alive,
// because the compared groups lie in their messages. Other tests build a group by hand, call the
// writer without a session or read the corpus files.
TEST(SdpWrite, ExactTextOfAnOffer) {
  Sdp sdp(
      "v=0\r\no=- 100 200 IN IP4 192.0.2.1\r\ns= \r\nc=IN IP4 192.0.2.1\r\nb=AS:64\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0 101\r\na=ptime:20\r\na=sendonly\r\na=rtcp:4001\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  // The text is not a copy of the input. The session's bandwidth is repeated under the media,
  // ptime appears for the media and again for each of the two codecs, and the event range 0-15 is
  // not written.
  EXPECT_EQ(
      "v=0\r\no=- 100 200 IN IP4 192.0.2.1\r\ns= \r\nc=IN IP4 192.0.2.1\r\nb=AS:64\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0 101\r\nb=AS:64\r\na=sendonly\r\na=ptime:20\r\na=rtcp:4001\r\n"
      "a=ptime:20\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:20\r\n",
      sdp.Write());
}

TEST(SdpWrite, MediaWithoutCodecsOrAddressWritesPortZeroAndFormatZero) {
  KerMess* m = KerMessAlloc(256);
  void* s = KerMessAddIe(&m, nullptr, SDP_IE_SESSION, 0);
  SDP_S_SESSION_ATTRIB sa;
  SdpSessionAttribInit(&sa);
  sa.Id = sa.Version = 7;
  KerMessAddChildIe(&m, &s, &sa, SDP_IE_SESSION_ATTRIB, sizeof sa);
  void* media = KerMessAddChildIe(&m, &s, nullptr, SDP_IE_MEDIA, 0);
  SDP_S_MEDIA_ATTRIB ma;
  SdpMediaAttribInit(&ma);
  ma.Type = SDP_E_MEDIA_AUDIO;
  ma.Protocol = SDP_E_PROTOCOL_RTP_AVP;
  ma.Mode = SDP_E_MODE_SENDRECV;
  // The add can change the pointer it is given, so from here on the media is reached through
  // mediaCopy.
  void* mediaCopy = media;
  KerMessAddGrandchildIe(&m, &s, &mediaCopy, SDP_IE_MEDIA_ATTRIB, sizeof ma);
  // The add above only makes room for the record; its content is filled in here.
  memcpy(KerIeFindChild(mediaCopy, SDP_IE_MEDIA_ATTRIB), &ma, sizeof ma);
  // Missing parts are left out or replaced: o= ends after the version, there is no c= line, and
  // port and format are 0 so that the m= line stays complete. Sendrecv gets no line of its own.
  EXPECT_EQ("v=0\r\no=- 7 7\r\ns= \r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n", Sdp::WriteGroup(s));
  KerMessRelease(m);
}

TEST(SdpWrite, WrittenAndReadAgainGivesTheSameCodecGroups) {
  const std::string offer =
      "v=0\r\no=alice 3905 3906 IN IP4 192.0.2.10\r\ns=talk\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
      "m=audio 20000 RTP/SAVP 96 9 0 8 18 101\r\na=rtpmap:96 opus/48000/2\r\n"
      "a=fmtp:96 maxaveragebitrate=20000; useinbandfec=1\r\na=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\na=rtcp:20001\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
      "m=video 20002 RTP/AVP 97 98\r\nc=IN IP4 192.0.2.11\r\na=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\na=rtpmap:98 H265/90000\r\n"
      "a=fmtp:98 profile-id=1\r\n";
  Sdp first(offer);
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, first.result);
  std::string text = first.Write();
  // The offer has a space after the semicolon and the writer leaves it out, so comparing the
  // output with the offer itself would fail.
  EXPECT_NE(std::string::npos, text.find("a=fmtp:96 maxaveragebitrate=20000;useinbandfec=1\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("a=fmtp:18 annexb=no\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("a=fmtp:98 profile-id=1\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("c=IN IP4 192.0.2.11\r\n")) << text;
  // The telephone-event range is dropped here as well, although the codec is kept.
  EXPECT_EQ(std::string::npos, text.find("0-16")) << text;
  Sdp second(text);
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, second.result) << text;
  auto a = first.Media(), b = second.Media();
  // The sizes must agree before the loop, since the index into a is used for b too.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    auto ca = first.Codecs(a[i]), cb = second.Codecs(b[i]);
    ASSERT_EQ(ca.size(), cb.size()) << i;
    for (size_t j = 0; j < ca.size(); ++j) EXPECT_EQ(0, SdpIeCompare(ca[j], cb[j])) << i << " " << j;
  }
  // Differences in wording are settled by the first write, so writing the second session must
  // repeat the text exactly.
  EXPECT_EQ(text, second.Write());
}

TEST(SdpWrite, GrowsPastTheFirstSegmentAndNoSessionWritesNothing) {
  std::string media;
  // Each line has 26 characters, so 400 of them make 10400. The fixture starts with a data message
  // of 256, which makes the writer extend it many times.
  for (int i = 0; i < 400; ++i) media += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 0 8\r\n";
  Sdp sdp(Head() + media);
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  std::string text = sdp.Write();
  EXPECT_GT(text.size(), 8000u);
  Sdp again(text);
  // Counting the media after another parse shows that none was lost or damaged where the message
  // grew.
  EXPECT_EQ(400u, again.Media().size());

  SdpWriter w;
  SdpWriterInit(&w, 0, nullptr);
  KerMess* data = StrmDataMessAlloc(64);
  // No session is a valid input for the writer and gives 0 bytes.
  EXPECT_EQ(0u, SdpWrite(&w, &data));
  KerMessRelease(data);
}

// The offer and answer of sipp's built-in uac and uas scenarios (recorded with -trace_msg on
// loopback): read, written and read again with the same origin, connection, media and codec.
TEST(SdpWrite, SippOfferAndAnswerRoundTrip) {
  for (const char* port : {"6004", "6000"}) {
    std::string body =
        std::string(
            "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\nm=audio ") +
        port + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    Sdp sdp(body);
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
    auto* attrib = static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(sdp.Session(), SDP_IE_SESSION_ATTRIB));
    EXPECT_EQ(53655765u, attrib->Id);
    // This version is above 2147483647, the signed 32-bit limit, so it would show a number read
    // into too small a type.
    EXPECT_EQ(2353687637u, attrib->Version);
    SDP_S_CODEC_ATTRIB* pcmu = SdpCodecAttrib(sdp.Codecs(sdp.Media()[0])[0]);
    EXPECT_EQ(SDP_E_RTP_CODEC_PCMU, pcmu->Id);
    // The rate comes from the rtpmap line; a static type alone leaves it at -1.
    EXPECT_EQ(8000, pcmu->ClockRate);
    // Written back byte for byte.
    EXPECT_EQ(body, sdp.Write());
  }
}

TEST(SdpWrite, CorpusOfRealOffersReadWrittenAndReadAgain) {
  for (const char* name : kCorpus) {
    SCOPED_TRACE(name);
    std::string body = CorpusFile(name);
    // CorpusFile returns an empty string for a file it can't open, and this stops the test before
    // that looks like a parser error.
    ASSERT_FALSE(body.empty());
    Sdp first(body);
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, first.result);
    ASSERT_EQ(1u, first.Media().size());
    void* media = first.Media()[0];
    auto ids = first.CodecIds(media);
    EXPECT_EQ(SDP_E_RTP_CODEC_PCMU, ids.at(0));
    // The file name tells whether a key is expected, so an offer without SRTP must also have no
    // key record.
    bool srtp = std::string(name).find("srtp") != std::string::npos;
    void* key = KerIeFindChild(media, SDP_IE_RTP_SECURITY_KEY);
    EXPECT_EQ(srtp, key != nullptr);
    if (key) {
      EXPECT_EQ(30u, SdpSecurityKeyValueLength(key));
    }
    Sdp second(first.Write());
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, second.result);
    auto a = first.Codecs(media), b = second.Codecs(second.Media()[0]);
    // Equal counts are needed before the loop indexes both lists.
    ASSERT_EQ(a.size(), b.size());
    for (size_t j = 0; j < a.size(); ++j) EXPECT_EQ(0, SdpIeCompare(a[j], b[j])) << j;
  }
  Sdp baresip(CorpusFile("baresip-1.0-offer.sdp"));
  EXPECT_EQ((std::vector<int32_t>{SDP_E_RTP_CODEC_PCMU, SDP_E_RTP_CODEC_PCMA, SDP_E_RTP_CODEC_G722,
                                  SDP_E_RTP_CODEC_OPUS, SDP_E_RTP_CODEC_TELEPHONE_EVENT}),
            baresip.CodecIds(baresip.Media()[0]));
  // Index 3 is Opus in the list checked just above.
  auto* opus = static_cast<SDP_S_RTP_OPUS_ATTRIB*>(
      KerIeFindChild(baresip.Codecs(baresip.Media()[0])[3], SDP_IE_RTP_OPUS_ATTRIB));
  ASSERT_NE(nullptr, opus);
  EXPECT_EQ(1, opus->Stereo);
  EXPECT_EQ(1, opus->SpropStereo);
}

}  // namespace
