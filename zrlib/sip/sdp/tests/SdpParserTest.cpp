// The SDP parser: result codes by line, codec groups of a media, modes and hold state, addresses,
// crypto keys, and the bound on codec groups for hostile format lists.
#include <cstring>

#include "SdpFixture.h"

namespace {

// Feeds descriptions to the parser and checks three things: the result code, the records it leaves
// in the message and, for crypto and feedback lines, the text the writer makes from them. Most
// tests go through the Sdp fixture and assert the result first, since indexing Media() after a
// failed parse would read past an empty list. One test drives SdpParse directly, because it needs
// a message that already has content. The malformed cases sit in a table whose Name is printed
// when a case fails.
struct ResultCase {
  const char* Name;
  std::string Text;
  int32_t Result;
};

TEST(SdpParse, ResultsOfMalformedDescriptions) {
  const std::string audio = "m=audio 4000 RTP/AVP 0\r\n";
  // The code depends on where a line stands as well as on what is wrong: x= gives INVALID_DESC
  // before the first m= and INVALID_MEDIA_DESC inside an audio media. 18446744073709551616 is
  // 2^64, one more than 64 bits hold, and must be refused instead of wrapping to 0.
  const ResultCase cases[] = {
      {"empty body", "", SDP_E_PARSER_RESULT_INVALID_LINE},
      {"no final line break", Head() + "m=audio 4000 RTP/AVP 0", SDP_E_PARSER_RESULT_INVALID_LINE},
      {"line without =", "v=0\r\nox\r\n", SDP_E_PARSER_RESULT_INVALID_LINE},
      {"m before t", "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\n" + audio + "t=0 0\r\n",
       SDP_E_PARSER_RESULT_MISSING_DESC},
      {"x before m", Head("x=1\r\n") + audio, SDP_E_PARSER_RESULT_INVALID_DESC},
      {"x in audio", Head() + audio + "x=1\r\n", SDP_E_PARSER_RESULT_INVALID_MEDIA_DESC},
      {"port 70000", Head() + "m=audio 70000 RTP/AVP 0\r\n", SDP_E_PARSER_RESULT_INVALID_MEDIA_PORT},
      {"bad port range", Head() + "m=audio 4000/x RTP/AVP 0\r\n",
       SDP_E_PARSER_RESULT_INVALID_MEDIA_PORT_RANGE},
      {"unknown media word", Head() + "m=radio 4000 RTP/AVP 0\r\n", SDP_E_PARSER_RESULT_INVALID_MEDIA_TYPE},
      {"bad version", "v=x\r\n", SDP_E_PARSER_RESULT_INVALID_VERSION},
      {"bad time", "v=0\r\nt=0\r\n", SDP_E_PARSER_RESULT_INVALID_TIME},
      {"bad origin id", "v=0\r\no=- x 2 IN IP4 192.0.2.1\r\n", SDP_E_PARSER_RESULT_INVALID_ORIG_ID},
      {"bad origin version", "v=0\r\no=- 1 -2 IN IP4 192.0.2.1\r\n",
       SDP_E_PARSER_RESULT_INVALID_ORIG_VERSION},
      {"bad origin address", "v=0\r\no=- 1 2 XX IP4 192.0.2.1\r\n", SDP_E_PARSER_RESULT_INVALID_ORIG_IP},
      {"64-bit overflow", "v=0\r\no=- 18446744073709551616 2 IN IP4 192.0.2.1\r\n",
       SDP_E_PARSER_RESULT_INVALID_ORIG_ID},
      {"bad session c", "v=0\r\nc=IN IP5 x\r\n", SDP_E_PARSER_RESULT_INVALID_CONN_IP},
      {"b without colon", "v=0\r\nb=AS\r\n", SDP_E_PARSER_RESULT_INVALID_BANDWIDTH},
      {"bad media b", Head() + audio + "b=AS:x\r\n", SDP_E_PARSER_RESULT_INVALID_MEDIA_BANDWIDTH},
      {"bad ptime", Head() + audio + "a=ptime:20ms\r\n", SDP_E_PARSER_RESULT_INVALID_PTIME},
      {"bad rtcp port", Head() + audio + "a=rtcp:99999\r\n", SDP_E_PARSER_RESULT_INVALID_RTCP_PORT},
      {"bad rtcp address", Head() + audio + "a=rtcp:4001 IN\r\n", SDP_E_PARSER_RESULT_INVALID_RTCP_IP},
      {"bad crypto tag",
       Head() + "m=audio 4000 RTP/SAVP 0\r\na=crypto:x AES_CM_128_HMAC_SHA1_80 inline:QUJD\r\n",
       SDP_E_PARSER_RESULT_INVALID_MEDIA_CRYPTO_TAG},
      {"lines ending CR, LF and CRLF, blank lines",
       "v=0\ro=- 1 2 IN IP4 192.0.2.1\n\n  s=-\r\n\r\nt=0 0\n" + audio, SDP_E_PARSER_RESULT_OK},
  };
  for (const ResultCase& c : cases) {
    // A fresh object for each case keeps the message of one case out of the next.
    Sdp sdp(c.Text);
    EXPECT_EQ(c.Result, sdp.result) << c.Name;
    // After a failure there must be no session group, or a caller could take a half-read
    // description for a whole one.
    if (c.Result != SDP_E_PARSER_RESULT_OK) {
      EXPECT_EQ(nullptr, sdp.Session()) << c.Name;
    }
  }
}

TEST(SdpParse, FailureLeavesTheTargetMessageAsItWas) {
  // The message already holds a string, so the test can see whether a failed parse touches what
  // was there before.
  KerMess* m = KerMessAlloc(64);
  KerMessAddStr(&m, 999, "kept");
  uint32_t len = m->Len;
  SdpParser p;
  SdpParserClear(&p);
  // The head lines are good and the port fails after them, so the parser has already read part of
  // the description when it gives up. The long line of 4000 letters has no = and would be an error
  // too, but the port comes first and decides the code.
  std::string bad = Head() + "m=audio 70000 RTP/AVP 0\r\n" + std::string(4000, 'a') + "\r\n";
  EXPECT_EQ(SDP_E_PARSER_RESULT_INVALID_MEDIA_PORT, SdpParse(&p, &m, bad.data(), uint32_t(bad.size())));
  // The length must be back at its old value, which shows that nothing from the good head lines
  // stays behind.
  EXPECT_EQ(len, m->Len);
  KerStrSlice s;
  ASSERT_TRUE(KerMessFindStr(m, 999, &s));
  EXPECT_EQ(0, memcmp(s.ptr, "kept", 4));
  // Success appends the group at the end.
  std::string good = Head() + "m=audio 4000 RTP/AVP 0\r\n";
  // The same parser runs again with no clear in between, so what the failed run left in it must
  // not disturb this one.
  EXPECT_EQ(SDP_E_PARSER_RESULT_OK, SdpParse(&p, &m, good.data(), uint32_t(good.size())));
  EXPECT_NE(nullptr, KerMessFindIe(m, SDP_IE_SESSION));
  KerMessRelease(m);
}

TEST(SdpParse, TelephoneEventNeedsItsRtpmapAndBadFormatEntriesDropOnlyTheirCodec) {
  Sdp with(Head() +
           "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, with.result);
  ASSERT_EQ(1u, with.Media().size());
  // The codecs come out in the order of the m= line. 101 has a meaning here only through its
  // rtpmap.
  EXPECT_EQ(
      (std::vector<int32_t>{SDP_E_RTP_CODEC_PCMU, SDP_E_RTP_CODEC_PCMA, SDP_E_RTP_CODEC_TELEPHONE_EVENT}),
      with.CodecIds(with.Media()[0]));

  Sdp without(Head() + "m=audio 4000 RTP/AVP 0 8 101\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, without.result);
  // 0 and 8 are static types and need no rtpmap. 101 is dynamic, so without one it is dropped
  // while the media stays.
  EXPECT_EQ((std::vector<int32_t>{SDP_E_RTP_CODEC_PCMU, SDP_E_RTP_CODEC_PCMA}),
            without.CodecIds(without.Media()[0]));

  // fmtp with nothing after the payload type, a type above 127, an unknown encoding.
  Sdp partial(Head() +
              "m=audio 4000 RTP/AVP 0 101 200 102 103\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101\r\n"
              "a=rtpmap:102 nonsense/8000\r\na=rtpmap:103 opus/48000/2\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, partial.result);
  // Two of the five formats remain: 0 is static and 103 has a usable rtpmap. 101 is lost to its
  // empty fmtp, 200 to the limit of 127 and 102 to its encoding, and none of them fails the parse.
  EXPECT_EQ((std::vector<int32_t>{SDP_E_RTP_CODEC_PCMU, SDP_E_RTP_CODEC_OPUS}),
            partial.CodecIds(partial.Media()[0]));
  SDP_S_CODEC_ATTRIB* opus = SdpCodecAttrib(partial.Codecs(partial.Media()[0])[1]);
  EXPECT_EQ(103, opus->PayloadType);
  EXPECT_EQ(48000, opus->ClockRate);
  EXPECT_EQ(2, opus->Channels);
  EXPECT_EQ(SDP_E_MEDIA_AUDIO, opus->MediaType);
}

TEST(SdpParse, FmtpBeforeTheRtpmapOfADynamicTypeHasNoEffect) {
  // When the fmtp line is read, 96 has no encoding yet, so there is no telling which codec's
  // parameters these are. The order of the two lines therefore matters.
  Sdp sdp(Head() + "m=audio 4000 RTP/AVP 96\r\na=fmtp:96 useinbandfec=1\r\na=rtpmap:96 opus/48000/2\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  void* codec = sdp.Codecs(sdp.Media()[0])[0];
  EXPECT_EQ(nullptr, KerIeFindChild(codec, SDP_IE_RTP_OPUS_ATTRIB));
  // The codec record is the first child of its group.
  EXPECT_EQ(SDP_IE_RTP_CODEC_ATTRIB, KerIeHeader(KerIeFirstChild(codec))->Type);
}

TEST(SdpParse, SessionSendonlyHoldsTheAudioMedia) {
  Sdp sdp(Head("a=sendonly\r\n") + "m=audio 4000 RTP/AVP 0\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  // The media has no mode line of its own and takes the one given at session level.
  EXPECT_EQ(SDP_E_MODE_SENDONLY, SdpMediaAttrib(sdp.Media()[0])->Mode);
  auto* hold = static_cast<SDP_S_HOLD_STATE*>(KerIeFindChild(sdp.Session(), SDP_IE_HOLD_STATE));
  ASSERT_NE(nullptr, hold);
  EXPECT_EQ(SDP_E_MODE_SENDONLY, hold->Mode);
  EXPECT_EQ(SDP_E_MODE_SENDONLY, hold->AudioMode);

  Sdp plain(Head() + "m=audio 4000 RTP/AVP 0\r\n");
  EXPECT_EQ(SDP_E_MODE_SENDRECV, SdpMediaAttrib(plain.Media()[0])->Mode);
  // With sendrecv there is no hold record at all, so readers must expect a null here and not a
  // record with a neutral mode.
  EXPECT_EQ(nullptr, KerIeFindChild(plain.Session(), SDP_IE_HOLD_STATE));
}

TEST(SdpParse, AddressesHostNamesAndTheSessionAddressInherited) {
  Sdp sdp(
      "v=0\r\no=alice 1 2 IN IP4 pbx.example.com\r\ns=call\r\nc=IN IP4 224.2.1.1/127/3\r\nt=0 0\r\n"
      "m=audio 4000/2 RTP/AVP 0\r\nm=video 5000 RTP/AVP 34\r\nc=IN IP6 2001:db8::1\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  auto* orig = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(sdp.Session(), SDP_IE_SESSION_ORIG_ADDR));
  // A host name leaves the address version at 0, and the name is read with SdpConnAddrFqdn
  // instead.
  EXPECT_EQ(0u, orig->IpAddr.Version);
  EXPECT_STREQ("pbx.example.com", SdpConnAddrFqdn(orig));
  // The name has 15 characters, so the record is 52 bytes long: its size follows the text.
  EXPECT_EQ(37 + 15, KerIeHeader(orig)->Len);  // 37 + the text length
  auto media = sdp.Media();
  // This media has no c= line, so its record joins the session's address, TTL 127 and range 3 with
  // the port 4000 and port range 2 of its own m= line.
  auto* a = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(media[0], SDP_IE_MEDIA_CONN_ADDR));
  EXPECT_EQ(4u, a->IpAddr.Version);
  EXPECT_EQ(127, a->Ttl);
  EXPECT_EQ(3, a->IpAddrRange);
  EXPECT_EQ(4000, a->Port);
  EXPECT_EQ(2, a->PortRange);
  // The media's own c= line takes the place of the session's address, while the port still comes
  // from the m= line.
  auto* v = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(media[1], SDP_IE_MEDIA_CONN_ADDR));
  EXPECT_EQ(6u, v->IpAddr.Version);
  EXPECT_EQ(5000, v->Port);
  KerStrSlice user;
  ASSERT_TRUE(KerIeFindChildStr(sdp.Session(), SDP_IE_SESSION_USER_NAME, &user));
  EXPECT_EQ(std::string("alice"), std::string(user.ptr, user.len));
}

TEST(SdpParse, UnknownProtocolDropsTheMediaAndItsUnknownLines) {
  // The x= line would fail the parse inside a known audio media. Here it belongs to a media that
  // is being dropped, so it is passed over until the next m= line.
  Sdp sdp(Head() + "m=application 9 UDP/BFCP *\r\nx=anything\r\nm=audio 4000 RTP/AVP 8\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  ASSERT_EQ(1u, sdp.Media().size());
  EXPECT_EQ(SDP_E_MEDIA_AUDIO, SdpMediaAttrib(sdp.Media()[0])->Type);
}

TEST(SdpParse, CryptoKeyLifetimeAndMkiAndSessionParameters) {
  const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";  // 40 characters, 30 bytes
  // Base64 packs 3 bytes into 4 characters, so 40 characters give 30 bytes, the key and salt size
  // of the suite used below.
  ASSERT_EQ(40u, key.size());
  std::string line = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4\r\n";
  Sdp sdp(Head() + "m=audio 4000 RTP/SAVP 0\r\n" + line);
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  void* media = sdp.Media()[0];
  auto* attrib = static_cast<SDP_S_RTP_SECURITY_ATTRIB*>(KerIeFindChild(media, SDP_IE_RTP_SECURITY_ATTRIB));
  ASSERT_NE(nullptr, attrib);
  EXPECT_EQ(1, attrib->Tag);
  EXPECT_EQ(SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80, attrib->Suite);
  void* k = KerIeFindChild(media, SDP_IE_RTP_SECURITY_KEY);
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(30u, SdpSecurityKeyValueLength(k));
  auto* ka = static_cast<SDP_S_RTP_SECURITY_KEY*>(k);
  // The lifetime is stored as a plain count: 2^20 is 1048576.
  EXPECT_EQ(1048576, ka->Attrib.Lifetime);
  // The last field, 1:4, is the MKI value 1 and its length of 4 bytes.
  EXPECT_EQ(1, ka->Attrib.MkiId);
  EXPECT_EQ(4, ka->Attrib.MkiLength);
  // The whole line must come back, so the writer has to turn the stored 1048576 into 2^20 again.
  EXPECT_NE(std::string::npos, sdp.Write().find(line));

  // 2^n above 30 counts as 30; an MKI without a lifetime; two keys; session parameters.
  Sdp more(Head() + "m=audio 4000 RTP/SAVP 0\r\na=crypto:2 AES_256_CM_HMAC_SHA1_32 inline:" + key +
           "|2^48;inline:" + key +
           "|7:2 KDR=3 WSH=128 UNENCRYPTED_SRTCP FEC_ORDER=SRTP_FEC FEC_KEY=inline:" + key + "\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, more.result);
  media = more.Media()[0];
  attrib = static_cast<SDP_S_RTP_SECURITY_ATTRIB*>(KerIeFindChild(media, SDP_IE_RTP_SECURITY_ATTRIB));
  // Kdr keeps the number as it was written, 3, and not a power of two made from it.
  EXPECT_EQ(3, attrib->Kdr);
  EXPECT_EQ(128, attrib->Wsh);
  // An exact comparison, so no other parameter bit may be set by KDR, WSH or the FEC parameters.
  EXPECT_EQ(uint32_t(SDP_B_CRYPTO_PARAM_UNENCRYPTED_SRTCP), attrib->Params);
  EXPECT_EQ(SDP_E_CRYPTO_FEC_ORDER_SRTP_FEC, attrib->FecOrder);
  k = KerIeFindChild(media, SDP_IE_RTP_SECURITY_KEY);
  // 2^48 would not fit a signed 32-bit value; the bound brings it to 2^30, or 1073741824.
  EXPECT_EQ(1 << 30, static_cast<SDP_S_RTP_SECURITY_KEY*>(k)->Attrib.Lifetime);
  k = KerIeFindNextChild(media, k, SDP_IE_RTP_SECURITY_KEY);
  ASSERT_NE(nullptr, k);
  // The second key has only 7:2 after it. The colon marks this as an MKI, so the lifetime stays at
  // -1, meaning none was given.
  EXPECT_EQ(-1, static_cast<SDP_S_RTP_SECURITY_KEY*>(k)->Attrib.Lifetime);
  EXPECT_EQ(7, static_cast<SDP_S_RTP_SECURITY_KEY*>(k)->Attrib.MkiId);
  EXPECT_NE(nullptr, KerIeFindChild(media, SDP_IE_RTP_SECURITY_FEC_KEY));
  // Written back and read again, the media's crypto fields are the same.
  Sdp again(more.Write());
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, again.result);
  void* m2 = again.Media()[0];
  // Only the first record of each type is compared, so the second inline key is not covered by
  // this loop.
  for (int32_t id : {SDP_IE_RTP_SECURITY_ATTRIB, SDP_IE_RTP_SECURITY_KEY, SDP_IE_RTP_SECURITY_FEC_KEY}) {
    void* x = KerIeFindChild(media, id);
    void* y = KerIeFindChild(m2, id);
    ASSERT_NE(nullptr, y) << id;
    // This must stop the test on a mismatch, because the memcmp below reads the first record's
    // length from both records.
    ASSERT_EQ(KerIeHeader(x)->Len, KerIeHeader(y)->Len) << id;
    EXPECT_EQ(0, memcmp(x, y, size_t(KerIeHeader(x)->Len))) << id;
  }
}

TEST(SdpParse, RepeatedPayloadTypesAreReadOnce) {
  // Each entry takes two characters, so the list names payload type 8 as many as 32768 times.
  std::string formats;
  while (formats.size() < 65536) formats += " 8";
  std::string attribs;
  // The 200 lines cover types 0 to 127 once and 0 to 71 a second time, so repeated rtpmap lines
  // are tested too.
  for (int i = 0; i < 200; ++i) attribs += "a=rtpmap:" + std::to_string(i % 128) + " PCMA/8000\r\n";
  Sdp sdp(Head() + "m=audio 4000 RTP/AVP" + formats + " 0 9\r\n" + attribs);
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  // Only the distinct types count: 8, 0 and 9.
  EXPECT_EQ(3u, sdp.Codecs(sdp.Media()[0]).size());

  std::string all;
  // 600 rounds of 128 types make 76800 entries, yet there can be no more codec groups than the 128
  // different types.
  for (int r = 0; r < 600; ++r)
    for (int pt = 0; pt < 128; ++pt) all += " " + std::to_string(pt);
  Sdp many(Head() + "m=audio 4000 RTP/AVP" + all + "\r\n" + attribs);
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, many.result);
  EXPECT_LE(many.Codecs(many.Media()[0]).size(), 128u);
}

TEST(SdpParse, FeedbackAtMediaAndCodecLevel) {
  Sdp sdp(Head() +
          "m=video 5000 RTP/AVPF 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n"
          "a=rtcp-fb:* nack\r\na=rtcp-fb:96 ccm tmmbr smaxpr=120\r\na=rtcp-fb:96 trr-int 100\r\n"
          "a=rtcp-fb:97 nack pli\r\na=rtcp-fb:96 goodbye\r\n");
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  void* media = sdp.Media()[0];
  auto* mfb = static_cast<SDP_S_RTCP_FB*>(KerIeFindChild(media, SDP_IE_RTCP_FB));
  ASSERT_NE(nullptr, mfb);
  // The * line goes to a record on the media itself, while lines with a payload type go to that
  // codec's group.
  EXPECT_EQ(uint32_t(SDP_B_RTCP_FB_VALS_NACK), mfb->Vals);
  // A nack with nothing after it has no subtype, which is kept as -1.
  EXPECT_EQ(-1, mfb->Nack.Type);
  auto codecs = sdp.Codecs(media);
  auto* fb96 = static_cast<SDP_S_RTCP_FB*>(KerIeFindChild(codecs[0], SDP_IE_RTCP_FB));
  ASSERT_NE(nullptr, fb96);
  // The ccm and trr-int lines for 96 are gathered in one record. The unknown "goodbye" sets no bit
  // and doesn't fail the parse, and the media's nack is not copied down to the codec.
  EXPECT_EQ(uint32_t(SDP_B_RTCP_FB_VALS_CCM | SDP_B_RTCP_FB_VALS_TRR_INT), fb96->Vals);
  EXPECT_EQ(120, fb96->Ccm.MaxPr);
  EXPECT_EQ(100, fb96->Trr);
  auto* fb97 = static_cast<SDP_S_RTCP_FB*>(KerIeFindChild(codecs[1], SDP_IE_RTCP_FB));
  EXPECT_EQ(SDP_E_RTCP_FB_NACK_TYPE_PLI, fb97->Nack.Type);
  std::string text = sdp.Write();
  // The line break in the searched text makes sure that nothing follows the plain nack.
  EXPECT_NE(std::string::npos, text.find("a=rtcp-fb:* nack\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("a=rtcp-fb:96 ccm tmmbr smaxpr=120\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("a=rtcp-fb:97 nack pli\r\n")) << text;
}

TEST(SdpParse, ResultTexts) {
  EXPECT_STREQ("SDP OK", SdpResultText(0));
  EXPECT_STREQ("SDP Invalid Line", SdpResultText(2));
  EXPECT_STREQ("SDP Invalid RTCP Feedback Payload Type", SdpResultText(30));
  // Codes on either side of the known range, 31 and -1, must fall back to the general text and not
  // index outside it.
  EXPECT_STREQ("Invalid SDP", SdpResultText(31));
  EXPECT_STREQ("Invalid SDP", SdpResultText(-1));
}

}  // namespace
