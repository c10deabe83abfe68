// Our written SDP read by libosip2, an independent parser: it finds the original's origin,
// connections, media, ports, direction, crypto line and, per codec, rtpmap and fmtp.
#include <osipparser2/sdp_message.h>

#include <cstring>
#include <string>

#include "SdpAnchorFixture.h"

namespace {

using anchor::kKey;
using anchor::Written;

// The value of the first attribute of a media with this name and value prefix, or "".
std::string OsipAttr(sdp_message_t* s, int media, const char* name, const char* prefix) {
  // The walk stops at the first index with no attribute, and the first match wins, so of several
  // crypto lines only the topmost is returned.
  for (int i = 0; sdp_message_a_att_field_get(s, media, i); ++i) {
    const char* field = sdp_message_a_att_field_get(s, media, i);
    const char* value = sdp_message_a_att_value_get(s, media, i);
    // A null prefix accepts any value. With a prefix, an attribute that has no value is passed
    // over before strncmp could read it. Callers end the prefix with a blank so that payload type
    // 9 asks for "9 " and does not stop at "96 opus/48000/2".
    if (strcmp(field, name) == 0 && (!prefix || (value && strncmp(value, prefix, strlen(prefix)) == 0)))
      return value ? value : "";
  }
  // An absent attribute and one without a value both come back as "", so a caller that must tell
  // them apart has to look at the field names itself.
  return "";
}

TEST(SdpAnchor, Libosip2ReadsOurText) {
  std::string text = Written();
  sdp_message_t* s = nullptr;
  ASSERT_EQ(0, sdp_message_init(&s));
  ASSERT_EQ(0, sdp_message_parse(s, text.c_str())) << text;
  EXPECT_STREQ("alice", sdp_message_o_username_get(s));
  EXPECT_STREQ("3905", sdp_message_o_sess_id_get(s));
  EXPECT_STREQ("3906", sdp_message_o_sess_version_get(s));
  EXPECT_STREQ("192.0.2.10", sdp_message_o_addr_get(s));
  // Media index -1 asks for the session-level connection; the video media's own address is read
  // further down with index 1.
  EXPECT_STREQ("192.0.2.10", sdp_message_c_addr_get(s, -1, 0));
  EXPECT_STREQ("audio", sdp_message_m_media_get(s, 0));
  EXPECT_STREQ("20000", sdp_message_m_port_get(s, 0));
  EXPECT_STREQ("RTP/SAVP", sdp_message_m_proto_get(s, 0));
  const char* pts[] = {"96", "9", "0", "8", "101"};
  // The index ties each payload type to its place in the m= line, so a change of codec preference
  // order fails here too.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(pts[i], sdp_message_m_payload_get(s, 0, i)) << i;
  EXPECT_EQ("96 opus/48000/2", OsipAttr(s, 0, "rtpmap", "96 "));
  EXPECT_EQ("9 G722/8000", OsipAttr(s, 0, "rtpmap", "9 "));
  EXPECT_EQ("101 telephone-event/8000", OsipAttr(s, 0, "rtpmap", "101 "));
  // libosip2 hands over the raw attribute value, so the payload type is still in front of the
  // parameters.
  EXPECT_EQ("96 maxaveragebitrate=20000;useinbandfec=1", OsipAttr(s, 0, "fmtp", "96 "));
  EXPECT_EQ("20", OsipAttr(s, 0, "ptime", nullptr));
  EXPECT_EQ("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "|2^20|1:4", OsipAttr(s, 0, "crypto", nullptr));
  bool sendonly = false;
  // The direction line has a name but no value, for which OsipAttr would return "" whether or not
  // it is there. The names are therefore scanned directly.
  for (int i = 0; sdp_message_a_att_field_get(s, 0, i); ++i)
    sendonly |= strcmp(sdp_message_a_att_field_get(s, 0, i), "sendonly") == 0;
  EXPECT_TRUE(sendonly);
  EXPECT_STREQ("video", sdp_message_m_media_get(s, 1));
  EXPECT_STREQ("20002", sdp_message_m_port_get(s, 1));
  EXPECT_STREQ("192.0.2.11", sdp_message_c_addr_get(s, 1, 0));
  EXPECT_EQ("97 profile-level-id=42e01f;packetization-mode=1", OsipAttr(s, 1, "fmtp", "97 "));
  sdp_message_free(s);
}

// Every corpus description, as we write it, against the original, both read by libosip2.
TEST(SdpAnchor, Libosip2FindsTheCorpusOriginalsInOurText) {
  for (const char* name : kCorpus) {
    SCOPED_TRACE(name);
    std::string original = CorpusFile(name);
    Sdp sdp(original);
    // The ASSERT checks leave the whole test at the first failure, so later corpus files are not
    // tried; the EXPECT checks carry on.
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
    std::string ours = sdp.Write();
    sdp_message_t *a = nullptr, *b = nullptr;
    sdp_message_init(&a);
    sdp_message_init(&b);
    ASSERT_EQ(0, sdp_message_parse(a, original.c_str()));
    ASSERT_EQ(0, sdp_message_parse(b, ours.c_str())) << ours;
    EXPECT_STREQ(sdp_message_o_sess_id_get(a), sdp_message_o_sess_id_get(b));
    EXPECT_STREQ(sdp_message_o_sess_version_get(a), sdp_message_o_sess_version_get(b));
    EXPECT_STREQ(sdp_message_o_addr_get(a), sdp_message_o_addr_get(b));
    // EXPECT_STREQ takes two null pointers as equal and a null against a string as a failure, so a
    // connection missing from the original must be missing from ours as well.
    EXPECT_STREQ(sdp_message_c_addr_get(a, -1, 0), sdp_message_c_addr_get(b, -1, 0));
    EXPECT_STREQ(sdp_message_m_media_get(a, 0), sdp_message_m_media_get(b, 0));
    EXPECT_STREQ(sdp_message_m_port_get(a, 0), sdp_message_m_port_get(b, 0));
    EXPECT_STREQ(sdp_message_m_proto_get(a, 0), sdp_message_m_proto_get(b, 0));
    for (int i = 0; sdp_message_m_payload_get(a, 0, i); ++i) {
      std::string pt = sdp_message_m_payload_get(a, 0, i);
      // The null check has to come first, because the next line compares a std::string with this
      // pointer.
      ASSERT_NE(nullptr, sdp_message_m_payload_get(b, 0, i));
      EXPECT_EQ(pt, sdp_message_m_payload_get(b, 0, i));
      // If the original has no rtpmap for a payload type, both sides must yield "", so a line that
      // we added would be caught.
      EXPECT_EQ(OsipAttr(a, 0, "rtpmap", (pt + " ").c_str()), OsipAttr(b, 0, "rtpmap", (pt + " ").c_str()))
          << pt;
      // telephone-event's event list is not kept.
      if (OsipAttr(a, 0, "rtpmap", (pt + " ").c_str()).find("telephone-event") == std::string::npos) {
        EXPECT_EQ(OsipAttr(a, 0, "fmtp", (pt + " ").c_str()), OsipAttr(b, 0, "fmtp", (pt + " ").c_str()))
            << pt;
      }
    }
    EXPECT_EQ(OsipAttr(a, 0, "ptime", nullptr), OsipAttr(b, 0, "ptime", nullptr));
    // The crypto line is compared only when the first media is RTP/SAVP; under another profile it
    // is left unchecked.
    if (std::string(sdp_message_m_proto_get(a, 0)) == "RTP/SAVP") {
      EXPECT_EQ(OsipAttr(a, 0, "crypto", nullptr), OsipAttr(b, 0, "crypto", nullptr));
    }
    sdp_message_free(a);
    sdp_message_free(b);
  }
}

}  // namespace
