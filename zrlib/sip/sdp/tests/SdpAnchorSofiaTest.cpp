// Our written SDP read by sofia-sip, an independent parser: it finds the original's origin,
// connections, media, ports, direction, crypto line and, per codec, payload type, rtpmap and fmtp.
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <string>

#include "SdpAnchorFixture.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

using anchor::kKey;
using anchor::Written;

TEST(SdpAnchor, SofiaSipReadsOurText) {
  std::string text = Written();
  // The home owns what the parser allocates. The session and everything reached through it live as
  // long as the parser, so all checks come before sdp_parser_free, and the home is released last.
  su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* parser = sdp_parse(home, text.c_str(), int(text.size()), 0);
  sdp_session_t* s = sdp_session(parser);
  // sdp_session gives null when the text did not parse; the parser object still exists then and
  // supplies the error message.
  ASSERT_NE(nullptr, s) << sdp_parsing_error(parser) << "\n" << text;
  ASSERT_NE(nullptr, s->sdp_origin);
  EXPECT_STREQ("alice", s->sdp_origin->o_username);
  // sofia-sip turns the session id and version into numbers, where the libosip2 test compares them
  // as strings.
  EXPECT_EQ(3905u, s->sdp_origin->o_id);
  EXPECT_EQ(3906u, s->sdp_origin->o_version);
  EXPECT_STREQ("192.0.2.10", s->sdp_origin->o_address->c_address);
  ASSERT_NE(nullptr, s->sdp_connection);
  EXPECT_STREQ("192.0.2.10", s->sdp_connection->c_address);
  sdp_media_t* audio = s->sdp_media;
  ASSERT_NE(nullptr, audio);
  EXPECT_EQ(sdp_media_audio, audio->m_type);
  EXPECT_EQ(20000u, audio->m_port);
  // sofia-sip folds the a=sendonly line into the media's mode, so there is no attribute to search
  // for.
  EXPECT_EQ(sdp_sendonly, audio->m_mode);
  // The rows follow the payload order of the m= line, 96 9 0 8 101, because the loop below walks
  // the rtpmap list in step with them. A null Fmtp demands that no fmtp was written: 101 has one
  // in the offer ("0-16"), but its event list does not come back.
  const struct {
    unsigned Pt;
    const char* Name;
    unsigned Rate;
    const char* Fmtp;
  } want[] = {{96, "opus", 48000, "maxaveragebitrate=20000;useinbandfec=1"},
              {9, "G722", 8000, nullptr},
              {0, "PCMU", 8000, nullptr},
              {8, "PCMA", 8000, nullptr},
              {101, "telephone-event", 8000, nullptr}};
  sdp_rtpmap_t* rm = audio->m_rtpmaps;
  for (auto& w : want) {
    // Stops the test when the list is shorter than the table, before the lines below read through
    // a null pointer.
    ASSERT_NE(nullptr, rm) << w.Pt;
    EXPECT_EQ(w.Pt, rm->rm_pt);
    EXPECT_STREQ(w.Name, rm->rm_encoding);
    EXPECT_EQ(w.Rate, rm->rm_rate);
    if (w.Fmtp) {
      EXPECT_STREQ(w.Fmtp, rm->rm_fmtp);
    } else {
      EXPECT_EQ(nullptr, rm->rm_fmtp) << w.Pt;
    }
    rm = rm->rm_next;
  }
  sdp_attribute_t* crypto = sdp_attribute_find(audio->m_attributes, "crypto");
  ASSERT_NE(nullptr, crypto);
  // crypto stays a plain attribute in sofia-sip, so its value is the whole text after "crypto:",
  // with tag, suite, key, lifetime and MKI in one string.
  EXPECT_EQ("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "|2^20|1:4", std::string(crypto->a_value));
  sdp_media_t* video = audio->m_next;
  ASSERT_NE(nullptr, video);
  EXPECT_EQ(sdp_media_video, video->m_type);
  EXPECT_EQ(20002u, video->m_port);
  // A media's own c= line is kept in its own list, apart from the session's connection checked
  // above.
  ASSERT_NE(nullptr, video->m_connections);
  EXPECT_STREQ("192.0.2.11", video->m_connections->c_address);
  ASSERT_NE(nullptr, video->m_rtpmaps);
  // sofia-sip files the fmtp under its rtpmap and strips the payload type, so unlike in the
  // libosip2 test the string starts at the first parameter.
  EXPECT_STREQ("profile-level-id=42e01f;packetization-mode=1", video->m_rtpmaps->rm_fmtp);
  sdp_parser_free(parser);
  su_home_unref(home);
}

// Every corpus description, as we write it, against the original, both read by sofia-sip.
TEST(SdpAnchor, SofiaSipFindsTheCorpusOriginalsInOurText) {
  for (const char* name : kCorpus) {
    SCOPED_TRACE(name);
    std::string original = CorpusFile(name);
    Sdp sdp(original);
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
    std::string ours = sdp.Write();
    su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
    sdp_parser_t* pa = sdp_parse(home, original.c_str(), int(original.size()), 0);
    sdp_parser_t* pb = sdp_parse(home, ours.c_str(), int(ours.size()), 0);
    // Both sessions belong to their own parser but share one home, so each parser is freed before
    // the home is let go.
    sdp_session_t *a = sdp_session(pa), *b = sdp_session(pb);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b) << sdp_parsing_error(pb);
    EXPECT_EQ(a->sdp_origin->o_id, b->sdp_origin->o_id);
    EXPECT_EQ(a->sdp_origin->o_version, b->sdp_origin->o_version);
    EXPECT_STREQ(a->sdp_origin->o_address->c_address, b->sdp_origin->o_address->c_address);
    EXPECT_STREQ(a->sdp_connection->c_address, b->sdp_connection->c_address);
    sdp_media_t *ma = a->sdp_media, *mb = b->sdp_media;
    ASSERT_NE(nullptr, mb);
    EXPECT_EQ(ma->m_type, mb->m_type);
    EXPECT_EQ(ma->m_port, mb->m_port);
    // sofia-sip gives a media without a direction line the mode sendrecv, so an omitted line and
    // an explicit a=sendrecv compare equal.
    EXPECT_EQ(ma->m_mode, mb->m_mode);
    sdp_rtpmap_t* rb = mb->m_rtpmaps;
    // The two lists advance together, so codec order counts as well as content. The step through
    // rb is sound because the body has already asserted that rb is not null.
    for (sdp_rtpmap_t* ra = ma->m_rtpmaps; ra; ra = ra->rm_next, rb = rb->rm_next) {
      ASSERT_NE(nullptr, rb) << ra->rm_pt;
      EXPECT_EQ(ra->rm_pt, rb->rm_pt);
      EXPECT_STREQ(ra->rm_encoding, rb->rm_encoding);
      EXPECT_EQ(ra->rm_rate, rb->rm_rate);
      // The parameters are what follows the clock rate, such as the "2" of opus/48000/2. Where
      // neither side has any, both pointers are null and pass as equal.
      EXPECT_STREQ(ra->rm_params, rb->rm_params) << ra->rm_pt;
      if (std::string(ra->rm_encoding) != "telephone-event") {
        EXPECT_STREQ(ra->rm_fmtp, rb->rm_fmtp) << ra->rm_pt;
      }
    }
    sdp_parser_free(pa);
    sdp_parser_free(pb);
    su_home_unref(home);
  }
}

// linphone's audio + video offer: every media keeps type, port and direction, and every codec of
// the codec table (Speex and VP8 are not in it) its payload type, rtpmap and fmtp, bar
// telephone-event's list; H.264's profile-level-id is hex and comes back in lower case.
TEST(SdpAnchor, SofiaSipFindsLinphonesAudioAndVideoInOurText) {
  std::string original = CorpusFile("linphone-5.1-offer-video.sdp");
  Sdp sdp(original);
  ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
  std::string ours = sdp.Write();
  su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* pa = sdp_parse(home, original.c_str(), int(original.size()), 0);
  sdp_parser_t* pb = sdp_parse(home, ours.c_str(), int(ours.size()), 0);
  sdp_session_t *a = sdp_session(pa), *b = sdp_session(pb);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b) << sdp_parsing_error(pb);
  EXPECT_STREQ(a->sdp_origin->o_address->c_address, b->sdp_origin->o_address->c_address);
  EXPECT_STREQ(a->sdp_connection->c_address, b->sdp_connection->c_address);
  int media = 0, codecs = 0;
  sdp_media_t* mb = b->sdp_media;
  // mb advances only after the body has asserted it, so a description of ours with fewer media
  // fails instead of reading through null.
  for (sdp_media_t* ma = a->sdp_media; ma; ma = ma->m_next, mb = mb->m_next, ++media) {
    ASSERT_NE(nullptr, mb) << media;
    EXPECT_EQ(ma->m_type, mb->m_type);
    EXPECT_EQ(ma->m_port, mb->m_port);
    EXPECT_EQ(ma->m_mode, mb->m_mode);
    for (sdp_rtpmap_t* ra = ma->m_rtpmaps; ra; ra = ra->rm_next) {
      // A name that the codec table does not know gives null here, and that codec is not expected
      // in our text.
      if (!SdpRtpCodecByName(ra->rm_encoding)) continue;
      // Since unknown codecs are missing from our list, the two lists cannot be walked in step as
      // in the corpus test. Each codec is searched for by payload type from the head of the list.
      sdp_rtpmap_t* rb = mb->m_rtpmaps;
      while (rb && rb->rm_pt != ra->rm_pt) rb = rb->rm_next;
      ASSERT_NE(nullptr, rb) << ra->rm_encoding << " " << ra->rm_pt << "\n" << ours;
      ++codecs;
      EXPECT_STREQ(ra->rm_encoding, rb->rm_encoding);
      EXPECT_EQ(ra->rm_rate, rb->rm_rate);
      if (std::string(ra->rm_encoding) != "telephone-event") {
        // A missing fmtp becomes "", so that two missing ones compare equal and no std::string is
        // built from null.
        std::string fa = ra->rm_fmtp ? ra->rm_fmtp : "", fb = rb->rm_fmtp ? rb->rm_fmtp : "";
        // Only the original is lowered: profile-level-id=42E01F becomes 42e01f, while ours must
        // already be in lower case. The cast to uint8_t keeps the argument of tolower from being
        // negative.
        for (char& c : fa) c = char(tolower(uint8_t(c)));
        EXPECT_EQ(fa, fb) << ra->rm_encoding;
      }
    }
  }
  EXPECT_EQ(2, media);
  // The lower bound keeps the test from passing merely because the table lookup skipped every
  // codec.
  EXPECT_GE(codecs, 8);  // Opus, PCMU, PCMA, G.729, three telephone-events, H.264
  sdp_parser_free(pa);
  sdp_parser_free(pb);
  su_home_unref(home);
}

}  // namespace
