// SIP bodies: DTMF and DTMF relay bodies read into fields and written back, SDP bodies checked and
// written in front of by the SIP writer, the instance node of a Contact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/syntax/SipBody.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// A parsed INFO request carrying body with content type ct.
MessPtr Info(const std::string& ct, const std::string& body) {
  // Content-Length is computed from the body, so a test body may hold line breaks or be empty and
  // still arrive whole.
  std::string text =
      "INFO sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:alice@192.0.2.1>;tag=1\r\nTo: <sip:bob@192.0.2.2>;tag=2\r\nCall-ID: c1\r\n"
      "CSeq: 2 INFO\r\nContent-Type: " +
      ct + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Parsed p = ParseDatagram(text);
  EXPECT_EQ(1u, p.size());
  EXPECT_EQ(0, Desc(p[0]).Result);
  // Ownership of the message moves to the caller; the slot left behind in p is empty when p is
  // destroyed.
  return std::move(p.Messages[0]);
}

struct Digit {
  char Symbol;
  uint32_t Duration;
  bool operator==(const Digit&) const = default;
};

// Keeps message order, so comparing two lists also checks the order of the digits. Flashes are
// stored under another id and do not show up here.
std::vector<Digit> Digits(KerMess* m) {
  std::vector<Digit> out;
  for (void* ie = KerMessFindIe(m, SIP_IE_MSG_BODY_PBX_DTMF); ie; ie = KerMessFindNextIe(m, ie, SIP_IE_MSG_BODY_PBX_DTMF)) {
    auto* d = static_cast<SIP_S_MSG_BODY_PBX_DTMF*>(ie);
    out.push_back({d->Symbol, d->Duration});
  }
  return out;
}

std::string DataText(KerMess* data) {
  std::string s(StrmDataMessLen(data), '\0');
  // Peek copies the bytes without consuming them, so the same data message can be read here and
  // then handed to the writer.
  StrmDataPeek(data, s.data(), uint32_t(s.size()));
  return s;
}

// This body type carries no durations, so each digit gets 250. Blanks before the digits are
// skipped and text after a following blank is ignored. Digits read before an error stay in the
// message: 1E is refused, yet the 1 is there.
TEST(SipBody, DtmfStrings) {
  const struct {
    const char* Body;
    int32_t Status;
    std::vector<Digit> Digits;
  } cases[] = {
      {"12\r\n#", SIP_E_MSG_STATUS_OK, {{'1', 250}, {'2', 250}, {'#', 250}}},
      {"\r\n  *AD  rest ignored\n\n9\r\n", SIP_E_MSG_STATUS_OK, {{'*', 250}, {'A', 250}, {'D', 250}, {'9', 250}}},
      {"1E", SIP_E_MSG_STATUS_BAD_REQUEST, {{'1', 250}}},
      {"5\r\nx", SIP_E_MSG_STATUS_BAD_REQUEST, {{'5', 250}}},
  };
  for (auto& c : cases) {
    MessPtr m = Info("application/dtmf", c.Body);
    // The parse may move the message and store its new address in raw. The MessPtr gives up
    // ownership first, because otherwise the later reset would release the old address.
    KerMess* raw = m.release();
    // Starting from a text that is not null shows that success clears reason rather than leaving
    // it alone.
    const char* reason = "unset";
    EXPECT_EQ(c.Status, SipBodyParseDtmf(&raw, &reason)) << c.Body;
    m.reset(raw);
    EXPECT_EQ(c.Digits, Digits(raw)) << c.Body;
    if (c.Status == SIP_E_MSG_STATUS_OK)
      EXPECT_EQ(nullptr, reason);
    else
      EXPECT_STREQ("Dtmf syntax error", reason);
  }
}

// Enough digits that the message grows (and moves) while they are added: the caller's slot then
// holds the moved message, the only reference.
TEST(SipBody, ManyDigitsGrowTheMessage) {
  MessPtr m = Info("application/dtmf", std::string(3000, '7'));
  KerMess* raw = m.release();
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipBodyParseDtmf(&raw, nullptr));
  m.reset(raw);
  EXPECT_EQ(3000u, CountIe(raw, SIP_IE_MSG_BODY_PBX_DTMF));
  // The body function starts from a null data message here and has to make one itself.
  KerMess* data = nullptr;
  int32_t done = 0;
  SipBodyAddDtmf(&raw, &data, &done, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF);
  // Adding the body may have moved the message again. The old pointer is dropped without releasing
  // it, then m takes over whatever raw now holds.
  m.release();
  m.reset(raw);
  ASSERT_EQ(1, done);
  EXPECT_EQ(std::string(3000, '7') + "\r\n", DataText(data));
  KerMessRelease(data);
}

// Signal numbers above 9 map to symbols: 10 is *, 11 is #, 16 is a flash, and 17 is refused. A
// duration of 9999 is cut to 5000, but the seven-digit one is an error. Names ignore case, blanks
// may surround the equals sign, and a Signal without its Duration adds no digit.
TEST(SipBody, DtmfRelayRecords) {
  const struct {
    const char* Body;
    int32_t Status;
    std::vector<Digit> Digits;
    uint32_t Flashes;
  } cases[] = {
      {"Signal= 11\r\nDuration=9999\r\n", SIP_E_MSG_STATUS_OK, {{'#', 5000}}, 0},
      {"signal=5\r\nduration=160\r\nSIGNAL = 10\nDURATION = 0\n", SIP_E_MSG_STATUS_OK, {{'5', 160}, {'*', 0}}, 0},
      {"Signal=16\r\nDuration=100\r\n", SIP_E_MSG_STATUS_OK, {}, 1},
      {"Signal=1\r\nDuration=1234567\r\n", SIP_E_MSG_STATUS_BAD_REQUEST, {}, 0},
      {"Signal=1\r\n", SIP_E_MSG_STATUS_BAD_REQUEST, {}, 0},          // no Duration
      {"Signal=17\r\nDuration=10\r\n", SIP_E_MSG_STATUS_BAD_REQUEST, {}, 0},
      {"Signal=E\r\nDuration=10\r\n", SIP_E_MSG_STATUS_BAD_REQUEST, {}, 0},
      {"Signal=2\r\nDuration=10\r\nbogus\r\n", SIP_E_MSG_STATUS_BAD_REQUEST, {{'2', 10}}, 0},
  };
  for (auto& c : cases) {
    MessPtr m = Info("application/dtmf-relay", c.Body);
    KerMess* raw = m.release();
    const char* reason = "unset";
    EXPECT_EQ(c.Status, SipBodyParseDtmfRelay(&raw, &reason)) << c.Body;
    m.reset(raw);
    EXPECT_EQ(c.Digits, Digits(raw)) << c.Body;
    EXPECT_EQ(c.Flashes, CountIe(raw, SIP_IE_MSG_BODY_PBX_FLASH)) << c.Body;
    if (c.Status == SIP_E_MSG_STATUS_OK)
      EXPECT_EQ(nullptr, reason) << c.Body;
    else
      EXPECT_STREQ("Dtmf relay syntax error", reason) << c.Body;
  }
}

// Digits written as either body type come first in the data message; the writer's head goes in
// front with the Content-Type and Content-Length the body set; read back, the same digits.
TEST(SipBody, DtmfBodiesAreWrittenBehindTheHead) {
  for (int32_t type : {int32_t(SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF), int32_t(SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY)}) {
    MessPtr m = Info("text/plain", "");
    KerMess* raw = m.release();
    // The parsed Content-Type and Content-Length are set aside, so the head shows the values set
    // by the body function. Left in place, the old ones would add a second Content-Length, which
    // the count further down rules out.
    KerMessIgnoreIe(raw, SIP_IE_MSG_HF_CONTENT_TYPE);
    KerMessIgnoreIe(raw, SIP_IE_MSG_HF_CONTENT_LENGTH);
    for (Digit d : {Digit{'1', 250}, Digit{'#', 400}}) {
      SIP_S_MSG_BODY_PBX_DTMF r{};
      r.Symbol = d.Symbol;
      r.Duration = d.Duration;
      // Adding an element can move the message too, which is why the address of raw is passed.
      KerMessAddIe(&raw, &r, SIP_IE_MSG_BODY_PBX_DTMF, sizeof r);
    }
    KerMess* data = StrmDataMessAlloc(64);  // small: the body's segment grows
    int32_t done = 0;
    SipBodyAddDtmf(&raw, &data, &done, type);
    ASSERT_EQ(1, done);
    // The plain form puts all digits on one line and drops their durations. The relay form writes
    // two lines for each digit, and # as the symbol itself rather than as 11.
    const std::string body = type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF
                                 ? "1#\r\n"
                                 : "Signal=1\r\nDuration=250\r\nSignal=#\r\nDuration=400\r\n";
    EXPECT_EQ(body, DataText(data));
    // A done flag that is already 1 means a body has been written, so the call must leave the data
    // untouched.
    int32_t again = 1;
    SipBodyAddDtmf(&raw, &data, &again, type);  // done: nothing more
    EXPECT_EQ(body, DataText(data));

    SipWriter w;
    SipWriterInit(&w, 0, raw);
    // The writer puts its head in front of the bytes already in data, so the body has to be added
    // before this call.
    SipWriterWriteMessage(&w, &data);
    ASSERT_FALSE(w.Overflow);
    std::string text = DataText(data);
    KerMessRelease(data);
    size_t end = text.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end) << text;
    EXPECT_EQ(body, text.substr(end + 4)) << text;
    EXPECT_NE(std::string::npos, text.find("Content-Length: " + std::to_string(body.size()) + "\r\n")) << text;
    EXPECT_EQ(1u, CountIe(raw, SIP_IE_MSG_HF_CONTENT_LENGTH));
    m.reset(raw);

    Parsed back = ParseDatagram(text);
    ASSERT_EQ(1u, back.size());
    KerMess* b = back.Messages[0].release();
    int32_t status = type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF ? SipBodyParseDtmf(&b, nullptr)
                                                                     : SipBodyParseDtmfRelay(&b, nullptr);
    back.Messages[0].reset(b);
    EXPECT_EQ(SIP_E_MSG_STATUS_OK, status);
    // The 400 of # survives the relay form alone; the plain form reads back as the default 250.
    std::vector<Digit> want = {{'1', type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF ? 250u : 250u},
                               {'#', type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF ? 250u : 400u}};
    EXPECT_EQ(want, Digits(b));
  }
}

const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

TEST(SipBody, SdpBodiesAreCheckedAndWritten) {
  MessPtr m = Info("application/sdp", kSdp);
  KerMess* raw = m.release();
  const char* reason = "unset";
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipBodyCheckSdp(&raw, &reason));
  EXPECT_EQ(nullptr, reason);
  // The check also leaves the parsed description in the message, and the writing below builds on
  // it.
  ASSERT_NE(nullptr, KerMessFindIe(raw, SDP_IE_SESSION));

  // Written: the SDP text as the body, the head in front, and it reads back as SDP again.
  KerMessIgnoreIe(raw, SIP_IE_MSG_BODY);
  // The raw body has just been set aside, so the text written has to be built from the parsed
  // description.
  KerMess* data = nullptr;
  int32_t done = 0;
  SipBodyAddSdp(&raw, &data, &done);
  ASSERT_EQ(1, done);
  SipWriter w;
  SipWriterInit(&w, 0, raw);
  SipWriterWriteMessage(&w, &data);
  std::string text = DataText(data);
  KerMessRelease(data);
  m.reset(raw);
  EXPECT_NE(std::string::npos, text.find("Content-Type: application/sdp\r\n")) << text;
  Parsed back = ParseDatagram(text);
  ASSERT_EQ(1u, back.size());
  ASSERT_EQ(0, Desc(back[0]).Result) << text;
  KerMess* b = back.Messages[0].release();
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipBodyCheckSdp(&b, nullptr)) << text;
  back.Messages[0].reset(b);
  EXPECT_NE(nullptr, KerMessFindIe(b, SDP_IE_SESSION));

  // A broken description: 400 with the parser's text; no body: OK.
  std::string bad = kSdp;
  bad.pop_back();
  bad.pop_back();  // the last line without its line end
  // Content-Length is computed from the shortened text, so the message itself is well formed and
  // the refusal comes from the SDP check.
  MessPtr e = Info("application/sdp", bad);
  raw = e.release();
  EXPECT_EQ(SIP_E_MSG_STATUS_BAD_REQUEST, SipBodyCheckSdp(&raw, &reason));
  e.reset(raw);
  EXPECT_STREQ(SdpResultText(SDP_E_PARSER_RESULT_INVALID_LINE), reason);
  MessPtr none = Info("application/sdp", "");
  raw = none.release();
  // A Content-Type without any body is accepted, and there is then no description to look at.
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipBodyCheckSdp(&raw, &reason));
  none.reset(raw);
  // This check answers 415 even though the body is empty.
  EXPECT_EQ(SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE, SipBodyCheckUnsupported(&raw, &reason));
}

TEST(SipBody, ContactInstanceNode) {
  Parsed p = ParseDatagram(
      "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK2\r\n"
      "From: <sip:a@example.com>;tag=1\r\nTo: <sip:a@example.com>\r\nCall-ID: r1\r\nCSeq: 1 REGISTER\r\n"
      "Contact: <sip:a@192.0.2.1>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-0011223344ff>\"\r\n"
      "Contact: <sip:b@192.0.2.1>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(1u, p.size());
  void* first = KerMessFindIe(p[0], SIP_IE_MSG_HF_CONTACT);
  ASSERT_NE(nullptr, first);
  uint8_t node[6] = {};
  ASSERT_EQ(1, SipContactInstanceNode(first, node));
  // The node is the last group of the UUID, 0011223344ff, read as six bytes: 00 11 22 33 44 ff.
  EXPECT_EQ(0x00, node[0]);
  EXPECT_EQ(0x11, node[1]);
  EXPECT_EQ(0xFF, node[5]);
  // The second Contact has no instance parameter, so the result is 0.
  EXPECT_EQ(0, SipContactInstanceNode(KerMessFindNextIe(p[0], first, SIP_IE_MSG_HF_CONTACT), node));
}

}  // namespace
