// The codec plug-ins through the parser and writer: G.729 annexb, Opus, H.264 and H.265 parameters,
// and the offer/answer tests Compare, Negotiate and Merge.
#include "SdpFixture.h"

namespace {

// One audio or video codec parsed from its rtpmap and fmtp lines.
struct Codec : Sdp {
  // A null rtpmap or fmtp leaves its line out. For example ("audio", 18, nullptr, "annexb=no")
  // gives "m=audio 4000 RTP/AVP 18" and "a=fmtp:18 annexb=no", so the codec has to be recognised
  // from the static payload type alone.
  Codec(const char* media, int pt, const char* rtpmap, const char* fmtp)
      : Sdp(Head() + "m=" + media + " 4000 RTP/AVP " + std::to_string(pt) + "\r\n" +
            (rtpmap ? std::string("a=rtpmap:") + std::to_string(pt) + " " + rtpmap + "\r\n" : std::string()) +
            (fmtp ? std::string("a=fmtp:") + std::to_string(pt) + " " + fmtp + "\r\n" : std::string())) {
    EXPECT_EQ(SDP_E_PARSER_RESULT_OK, result);
  }
  // The description has one media with one payload type, so the first codec of the first media is
  // the one under test.
  void* Group() { return Codecs(Media()[0])[0]; }
  template <typename T>
  T* Rec(int32_t id) {
    // The cast is unchecked: T must be the record type that belongs to id.
    return static_cast<T*>(KerIeFindChild(Group(), id));
  }
  std::string Fmtp() {
    std::string text = Write();
    size_t at = text.find("a=fmtp:");
    // Returns the line with its CR LF, hence the 2 added to the position of the line end. "" means
    // that no fmtp line was written at all, which differs from a line without parameters.
    return at == std::string::npos ? "" : text.substr(at, text.find("\r\n", at) + 2 - at);
  }
};

// The values are matched case-sensitively. "No" is neither yes nor no, so the record exists with
// no capability bit set, and the writer then leaves the line out.
TEST(SdpG729, AnnexbIsExactAndWrittenBack) {
  Codec no("audio", 18, nullptr, "annexb=no");
  EXPECT_EQ(uint32_t(SDP_B_RTP_CODEC_G729_CAPABILITY_B_DENY),
            no.Rec<SDP_S_RTP_G729_ATTRIB>(SDP_IE_RTP_G729_ATTRIB)->Capability);
  EXPECT_EQ("a=fmtp:18 annexb=no\r\n", no.Fmtp());
  Codec capital("audio", 18, nullptr, "annexb=No");
  EXPECT_EQ(0u, capital.Rec<SDP_S_RTP_G729_ATTRIB>(SDP_IE_RTP_G729_ATTRIB)->Capability);
  EXPECT_EQ("", capital.Fmtp());
  Codec yes("audio", 96, "G729A/8000", "annexb=yes");
  // G729A on a dynamic payload type is mapped by its name to the same codec id as G729.
  EXPECT_EQ(SDP_E_RTP_CODEC_G729, SdpCodecAttrib(yes.Group())->Id);
  EXPECT_EQ(uint32_t(SDP_B_RTP_CODEC_G729_CAPABILITY_B),
            yes.Rec<SDP_S_RTP_G729_ATTRIB>(SDP_IE_RTP_G729_ATTRIB)->Capability);

  // A record holding only A writes the payload type and a blank.
  yes.Rec<SDP_S_RTP_G729_ATTRIB>(SDP_IE_RTP_G729_ATTRIB)->Capability = SDP_B_RTP_CODEC_G729_CAPABILITY_A;
  EXPECT_EQ("a=fmtp:96 \r\n", yes.Fmtp());
}

TEST(SdpG729, CompareIsOneSidedAndCombineMergesCapabilities) {
  Codec offer("audio", 18, nullptr, "annexb=no");
  Codec answer("audio", 18, nullptr, "annexb=yes");
  // The order of arguments matters: a first group with annexb=no refuses a second with annexb=yes,
  // while the reverse is accepted.
  EXPECT_NE(0, SdpG729Compare(offer.Group(), answer.Group()));
  EXPECT_EQ(0, SdpG729Compare(answer.Group(), offer.Group()));
  // The match takes null for all its arguments and answers null.
  EXPECT_EQ(nullptr, SdpCodecMatch(nullptr, nullptr, nullptr));

  KerMess* m = KerMessAlloc(64);
  // The slots hold the address of m, not its value, so the release at the end acts on whatever
  // message m names by then. It comes after the last read of a record.
  SdpBuildSlots slots{&m, nullptr};
  void* g = SdpG729Combine(&slots, answer.Group(), offer.Group());
  ASSERT_NE(nullptr, g);
  auto* rec = static_cast<SDP_S_RTP_G729_ATTRIB*>(KerIeFindChild(g, SDP_IE_RTP_G729_ATTRIB));
  // Combining yes with no leaves just the deny bit; the yes does not survive beside it.
  EXPECT_EQ(uint32_t(SDP_B_RTP_CODEC_G729_CAPABILITY_B_DENY), rec->Capability);
  // A group without a record gets one.
  Codec bare("audio", 18, nullptr, nullptr);
  g = SdpG729Combine(&slots, bare.Group(), bare.Group());
  rec = static_cast<SDP_S_RTP_G729_ATTRIB*>(KerIeFindChild(g, SDP_IE_RTP_G729_ATTRIB));
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(0u, rec->Capability);
  KerMessRelease(m);
}

TEST(SdpOpus, ParametersAndTheirWrittenForm) {
  // The blank after the first semicolon is tolerated, the unknown name is skipped, and stereo=x is
  // not a number, so Stereo keeps -1, the mark for not given. The written line holds only the two
  // parameters that were read.
  Codec opus("audio", 111, "opus/48000/2", "maxaveragebitrate=20000; useinbandfec=1;bogus=3;stereo=x");
  auto* rec = opus.Rec<SDP_S_RTP_OPUS_ATTRIB>(SDP_IE_RTP_OPUS_ATTRIB);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(20000, rec->MaxAverageBitrate);
  EXPECT_EQ(1, rec->UseInbandFec);
  EXPECT_EQ(-1, rec->Stereo);
  EXPECT_EQ("a=fmtp:111 maxaveragebitrate=20000;useinbandfec=1\r\n", opus.Fmtp());
  Codec none("audio", 111, "opus/48000/2", "nothing=1");
  // With no known parameter there is nothing to write, so the whole line is dropped.
  EXPECT_EQ("", none.Fmtp());
}

TEST(SdpTelephoneEvent, NeverMerged) {
  Codec a("audio", 101, "telephone-event/8000", "0-15");
  EXPECT_EQ(1u, KerIeHeader(a.Group())->Len > 0);
  // The group itself is not empty, yet the event list 0-15 is not written back.
  EXPECT_EQ("", a.Fmtp());
  KerMess* m = KerMessAlloc(64);
  SdpBuildSlots slots{&m, nullptr};
  // Even a group matched against itself yields null, so this codec never comes out of the match.
  EXPECT_EQ(nullptr, SdpCodecMatch(&slots, a.Group(), a.Group()));
  KerMessRelease(m);
}

// The first byte of profile-level-id decides: 42 against 4d fails both tests, while 42e01f against
// 42001f differs only in the middle byte and passes. Different packetization modes fail Compare
// but still negotiate. A profile given on one side only is no conflict.
TEST(SdpH264, ProfileIdcDecidesAndPacketizationModeOnlyInCompare) {
  struct {
    const char *A, *B;
    bool Compatible, Negotiates;
  } cases[] = {
      {"profile-level-id=42e01f", "profile-level-id=4d401f", false, false},
      {"profile-level-id=42e01f", "profile-level-id=42001f", true, true},
      {"packetization-mode=0", "packetization-mode=1", false, true},
      {"profile-level-id=42e01f", "max-fs=3600", true, true},
  };
  for (auto& c : cases) {
    Codec a("video", 96, "H264/90000", c.A);
    Codec b("video", 96, "H264/90000", c.B);
    EXPECT_EQ(c.Compatible, SdpH264Compare(a.Group(), b.Group()) == 0) << c.A << " " << c.B;
    // Each case gets a fresh message, so nothing built for one pair can affect the next.
    KerMess* m = KerMessAlloc(64);
    SdpBuildSlots slots{&m, nullptr};
    EXPECT_EQ(c.Negotiates, SdpH264Negotiate(&slots, a.Group(), b.Group()) != nullptr) << c.A << " " << c.B;
    KerMessRelease(m);
  }
  Codec a("video", 96, "H264/90000", "profile-level-id=42E01F;packetization-mode=1;max-mbps=40500");
  // The value is read as hexadecimal in either case and kept as a number, which is why 42E01F is
  // written back as 42e01f.
  EXPECT_EQ(0x42e01f, a.Rec<SDP_S_RTP_H264_ATTRIB>(SDP_IE_RTP_H264_ATTRIB)->ProfileLevelId);
  EXPECT_EQ("a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;max-mbps=40500\r\n", a.Fmtp());
  Codec low("video", 96, "H264/90000", "profile-level-id=1f");
  // The writer pads to six hex digits, so 1f comes back as 00001f.
  EXPECT_EQ("a=fmtp:96 profile-level-id=00001f\r\n", low.Fmtp());

  // Merge appends an empty record when the first group has none.
  Codec bare("video", 96, "H264/90000", nullptr);
  KerMess* m = KerMessAlloc(64);
  SdpBuildSlots slots{&m, nullptr};
  void* g = SdpH264Merge(&slots, bare.Group(), a.Group());
  ASSERT_NE(nullptr, g);
  auto* rec = static_cast<SDP_S_RTP_H264_ATTRIB*>(KerIeFindChild(g, SDP_IE_RTP_H264_ATTRIB));
  ASSERT_NE(nullptr, rec);
  // The second group does carry 42e01f, but its values are not copied: the appended record holds
  // -1, not given.
  EXPECT_EQ(-1, rec->ProfileLevelId);
  KerMessRelease(m);
}

TEST(SdpH265, AlwaysWritesItsLineAndKeepsTextParameters) {
  Codec bare("video", 98, "H265/90000", nullptr);
  // H.265 writes its line even with no parameters, and without the trailing blank that G.729
  // leaves in the same situation.
  EXPECT_EQ("a=fmtp:98\r\n", bare.Fmtp());
  Codec full("video", 98, "H265/90000",
             "profile-id=1;sprop-vps=QAEMAf//;dec-parallel-cap={a:1,b:2};tx-mode=MRST;level-id=93");
  auto* rec = full.Rec<SDP_S_RTP_H265_ATTRIB>(SDP_IE_RTP_H265_ATTRIB);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(1, rec->ProfileId);
  EXPECT_EQ(93, rec->LevelId);
  EXPECT_EQ(SDP_E_FMTP_H265_TX_MODE_MRST, rec->TxMode);
  KerStrSlice cap;
  // The braces are not part of the stored text; the writer puts them back. The slice is a pointer
  // and a length, so the string is built from both.
  ASSERT_TRUE(KerIeFindChildStr(full.Group(), SDP_IE_RTP_H265_DEC_PARALLEL_CAP, &cap));
  EXPECT_EQ("a:1,b:2", std::string(cap.ptr, cap.len));
  // The order is the writer's, not the input's: level-id came last and is written second, and the
  // text parameters follow the numeric ones and tx-mode.
  EXPECT_EQ(
      "a=fmtp:98 profile-id=1;level-id=93;tx-mode=MRST;sprop-vps=QAEMAf//;dec-parallel-cap={a:1,b:2}\r\n",
      full.Fmtp());
  Codec other("video", 98, "H265/90000", "profile-id=2");
  EXPECT_NE(0, SdpH265Compare(full.Group(), other.Group()));
  // A group without a profile does not conflict with profile 1, whereas profile 2 does.
  EXPECT_EQ(0, SdpH265Compare(full.Group(), bare.Group()));
  KerMess* m = KerMessAlloc(64);
  SdpBuildSlots slots{&m, nullptr};
  EXPECT_EQ(nullptr, SdpH265Negotiate(&slots, full.Group(), other.Group()));
  // Unlike the H.264 merge above, which succeeds with an empty record, this one refuses profiles 1
  // and 2; with no profile in the first group it goes through.
  EXPECT_EQ(nullptr, SdpH265Merge(&slots, full.Group(), other.Group()));
  EXPECT_NE(nullptr, SdpH265Merge(&slots, bare.Group(), other.Group()));
  KerMessRelease(m);
}

}  // namespace
