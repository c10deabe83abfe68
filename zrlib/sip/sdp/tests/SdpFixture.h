// Small verbs shared by the SDP tests: parse a text into a message, walk its groups, write it back.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zrlib/sip/sdp/SdpCodecFmtp.h"
#include "zrlib/sip/sdp/SdpCrypto.h"
#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/sip/sdp/SdpWriter.h"
#include "zrlib/bus/strm/StrmDataPath.h"

// Turns a description text into a message and back, so that a test can work with one object. Parse
// runs a short-lived parser that fills the message, the accessors walk the session group in it,
// and WriteGroup renders that group, or one built elsewhere, as text. The object owns the message
// and releases it at the end, so pointers from Session, Media and Codecs must not outlive it.
// Copying is deleted because two owners would release the same message.
struct Sdp {
  KerMess* m = nullptr;
  // Stays -1 until a parse has stored its result code.
  int32_t result = -1;
  Sdp() = default;
  explicit Sdp(const std::string& text) { Parse(text); }
  ~Sdp() {
    if (m) KerMessRelease(m);
  }
  Sdp(const Sdp&) = delete;
  Sdp& operator=(const Sdp&) = delete;

  int32_t Parse(const std::string& text) {
    SdpParser p;
    SdpParserClear(&p);
    result = SdpParse(&p, &m, text.data(), uint32_t(text.size()));
    SdpParserRelease(&p);
    return result;
  }
  void* Session() { return KerMessFindIe(m, SDP_IE_SESSION); }
  std::vector<void*> Media() {
    std::vector<void*> out;
    void* s = Session();
    // Without a session group the loop starts at null and the list is empty.
    for (void* c = s ? KerIeFindChild(s, SDP_IE_MEDIA) : nullptr; c;
         c = KerIeFindNextChild(s, c, SDP_IE_MEDIA))
      out.push_back(c);
    return out;
  }
  std::vector<void*> Codecs(void* media) {
    std::vector<void*> out;
    // The search starts from the media itself and then goes on from the codec found last.
    for (void* c = SdpNextCodec(Session(), media); c; c = SdpNextCodec(Session(), c)) out.push_back(c);
    return out;
  }
  std::vector<int32_t> CodecIds(void* media) {
    std::vector<int32_t> out;
    for (void* c : Codecs(media)) out.push_back(SdpCodecAttrib(c)->Id);
    return out;
  }
  std::string Write() { return WriteGroup(Session()); }
  static std::string WriteGroup(void* session) {
    SdpWriter w;
    SdpWriterInit(&w, 0, session);
    KerMess* data = StrmDataMessAlloc(256);
    uint32_t n = SdpWrite(&w, &data);
    std::string text(StrmDataMessLen(data), '\0');
    StrmDataPeek(data, text.data(), uint32_t(text.size()));
    // The count SdpWrite returns must match the bytes that really are in the data message.
    EXPECT_EQ(n, text.size());
    KerMessRelease(data);
    return text;
  }
};

// A file of the corpus of real descriptions (tests/corpus).
inline std::string CorpusFile(const std::string& name) {
  std::ifstream in(std::string(SDP_CORPUS_DIR) + "/" + name, std::ios::binary);
  // A file that can't be opened gives an empty string, so callers should check for that.
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The corpus test expects a key exactly in the files with "srtp" in their name, so a new name must
// follow this.
inline const char* const kCorpus[] = {"baresip-1.0-offer.sdp", "baresip-1.0-offer-srtp-best-effort.sdp",
                                      "baresip-1.0-offer-srtp.sdp", "sipp-uac-offer.sdp",
                                      "sipp-uas-answer.sdp"};

// A minimal session part; media lines follow.
inline std::string Head(const std::string& extra = "") {
  // The extra lines go between c= and t=, which makes them session lines ahead of the first media.
  return "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\n" + extra + "t=0 0\r\n";
}
