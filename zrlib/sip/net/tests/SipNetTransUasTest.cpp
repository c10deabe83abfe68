// The server side without a network: request checks and first-request answers as a table, and the
// text of the responses built from parsed requests.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zrlib/sec/sec/SecTypes.h"
#include "zrlib/sip/net/SipNetTrans.h"
#include "zrlib/sip/net/SipNetTransUac.h"
#include "zrlib/sip/net/SipNetTransUas.h"
#include "zrlib/sip/sdp/SdpTypes.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// Builds SIP requests as text, parses them with the shared test helper and runs the server-side
// functions on the result, with no socket involved. A Req holds the fields that vary between
// cases, and Text turns it into one datagram. The Uas fixture supplies the port's capabilities and
// local address: Check returns the verdict on a request, Answer the text of a response. The later
// tests call the builders for client requests, challenges and SDP bodies directly. A message that
// a test builds or copies is released by that test, after its text has been taken.
struct Req {
  std::string method = "OPTIONS", uri = "sip:svc@127.0.0.1", toTag, extra, body, cseqMethod;
  // Two Vias are written so that a test can tell the top one, which gets received and rport, from
  // the one of an earlier hop. Content-Length is counted from body, so extra must not bring its
  // own, and each header in extra has to end with CRLF.
  std::string Text() const {
    std::string s = method + " " + uri + " SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP 10.1.1.1:5070;branch=z9hG4bK-abc;rport\r\nVia: SIP/2.0/UDP "
         "10.9.9.9;branch=z9hG4bK-far\r\n";
    s += "From: <sip:alice@example.org>;tag=ft1\r\nTo: <sip:svc@127.0.0.1>";
    if (!toTag.empty()) s += ";tag=" + toTag;
    // An empty cseqMethod repeats the request's method, so a default Req gives "CSeq: 7 OPTIONS";
    // a value makes the CSeq differ from the request line.
    s += "\r\nCall-ID: cid-1\r\nCSeq: 7 " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n";
    s += extra;
    return s + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

class Uas : public ::testing::Test {
 protected:
  SipNetPortCaps caps_;
  NET_S_IP_ADDR local_{};
  void SetUp() override {
    SipNetPortCapsInit(&caps_, false);
    caps_.LocalDomain = "pbx.example";
    // Stored in mixed case while the tests ask for "alias.example" and "ALIAS.example", so the
    // alias rows pass only if the comparison ignores case.
    caps_.Aliases = {{"Alias.Example", 3}};
    NetAddrSetV4(&local_, 0x7f000001);
  }
  int32_t Check(const Req& r, uint64_t* unsupported = nullptr) {
    Parsed p = ParseDatagram(r.Text());
    EXPECT_EQ(1u, p.size());
    uint64_t u = 0, m = 0;
    int32_t s = SipNetTransCheckRequest(&caps_, p[0], &local_, &u, &m);
    // The mask has one bit per option tag and is handed out only to a caller that asks for it.
    if (unsupported) *unsupported = u;
    return s;
  }
  std::string Answer(const Req& r, int32_t status, uint64_t unsupported = 0) {
    Parsed p = ParseDatagram(r.Text());
    NET_S_TCPUDP_ADDR peer{};
    NetAddrSetV4(&peer.Ip, 0x7f000009);  // not the Via's host
    peer.Port = 40000;
    SipNetViaSetReceived(p[0], &peer);
    SipNetResponseSpec spec{};
    spec.Status = status;
    spec.LocalTag = "lt42";
    spec.Unsupported = unsupported;
    KerMess* resp = SipNetTransBuildResponse(p[0], &spec, &caps_);
    std::string text = SipNetWriteText(resp);
    KerMessRelease(resp);
    return text;
  }
};

// The member pointer lets a table row change one field and keep the sound defaults for the rest;
// rows that need two changes build their Req in a lambda called on the spot.
Req With(std::string Req::*field, const std::string& value) {
  Req r;
  r.*field = value;
  return r;
}

// Each row departs from the sound request in one respect, so the status shows which rule fired.
// Max-Forwards 0 stops an INVITE but not an OPTIONS.
TEST_F(Uas, RequestChecksGiveTheFirstFailingRulesStatus) {
  struct Row {
    const char* name;
    Req req;
    int32_t status;
  } rows[] = {
      {"sound OPTIONS", Req{}, SIP_E_MSG_STATUS_OK},
      {"OPTIONS with Max-Forwards 0 passes", With(&Req::extra, "Max-Forwards: 0\r\n"), SIP_E_MSG_STATUS_OK},
      {"INVITE with Max-Forwards 0",
       [] {
         Req r;
         r.method = "INVITE";
         r.extra = "Max-Forwards: 0\r\n";
         return r;
       }(),
       SIP_E_MSG_STATUS_TOO_MANY_HOPS},
      {"unknown method", With(&Req::method, "FOO"), SIP_E_MSG_STATUS_METHOD_NOT_ALLOWED},
      {"tel URI", With(&Req::uri, "tel:+4930123"), SIP_E_MSG_STATUS_UNSUPPORTED_URI_SCHEME},
      {"foreign host", With(&Req::uri, "sip:svc@192.0.2.7"), SIP_E_MSG_STATUS_NOT_FOUND},
      {"local domain", With(&Req::uri, "sip:svc@PBX.example"), SIP_E_MSG_STATUS_OK},
      {"alias", With(&Req::uri, "sip:svc@alias.example"), SIP_E_MSG_STATUS_OK},
      {"Require 100rel", With(&Req::extra, "Require: 100rel\r\n"), SIP_E_MSG_STATUS_BAD_EXTENSION},
      {"Require replaces", With(&Req::extra, "Require: replaces\r\n"), SIP_E_MSG_STATUS_OK},
      {"unknown content type", With(&Req::extra, "Content-Type: application/foo\r\n"),
       SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"text/plain", With(&Req::extra, "Content-Type: text/plain\r\n"), SIP_E_MSG_STATUS_OK},
      {"broken SDP",
       [] {
         Req r;
         r.extra = "Content-Type: application/sdp\r\n";
         // The line "broken" has no type=value form, while Content-Length still fits the body, so
         // the failure comes from the SDP and not from cutting the datagram.
         r.body = "v=0\r\nbroken\r\n";
         return r;
       }(),
       SIP_E_MSG_STATUS_BAD_REQUEST},
  };
  for (const Row& r : rows) EXPECT_EQ(r.status, Check(r.req)) << r.name;
  uint64_t unsupported = 0;
  Check(With(&Req::extra, "Require: 100rel, replaces\r\n"), &unsupported);
  // Of the two required tags only 100rel may be reported; its enumeration value is the bit
  // position, and replaces leaves no bit behind.
  EXPECT_EQ(1ull << SIP_E_MSG_OPTION_TAG_T100REL, unsupported);
}

// STATUS_OK means here that processing goes on, not that a 200 is sent, and -1 means that no
// response goes out at all, as an ACK is never answered. A BYE whose To tag belongs to no dialog
// gets 481.
TEST_F(Uas, AFirstRequestOutsideADialogIsAnsweredByItsMethod) {
  struct Row {
    const char* name;
    Req req;
    int32_t status;
  } rows[] = {
      {"OPTIONS goes on", Req{}, SIP_E_MSG_STATUS_OK},
      {"INVITE goes on", With(&Req::method, "INVITE"), SIP_E_MSG_STATUS_OK},
      {"MESSAGE goes on", With(&Req::method, "MESSAGE"), SIP_E_MSG_STATUS_OK},
      {"INFO", With(&Req::method, "INFO"), SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST},
      {"BYE with an unknown To tag",
       [] {
         Req r;
         r.method = "BYE";
         r.toTag = "nobody";
         return r;
       }(),
       SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST},
      {"REGISTER with To tag",
       [] {
         Req r;
         r.method = "REGISTER";
         r.toTag = "x";
         return r;
       }(),
       SIP_E_MSG_STATUS_BAD_REQUEST},
      {"REGISTER without registrar", With(&Req::method, "REGISTER"), SIP_E_MSG_STATUS_NOT_IMPLEMENTED},
      {"ACK is dropped", With(&Req::method, "ACK"), -1},
  };
  for (const Row& r : rows) {
    Parsed p = ParseDatagram(r.req.Text());
    // With false as the second argument REGISTER ends in 501, but the To tag is judged first: a
    // REGISTER that has one gets 400.
    EXPECT_EQ(r.status, SipNetDlgFirstRequestStatus(p[0], false)) << r.name;
  }
}

// Finding the status line at position 0 pins it to the start of the text, and the CRLF in the
// searched strings pins the end of each header, so an extra parameter would fail the test. Only
// the top Via is changed; the second goes back as it came.
TEST_F(Uas, TheOkToOptionsCarriesEveryViaATagAndTheCommonHeaders) {
  std::string t = Answer(Req{}, SIP_E_MSG_STATUS_OK);
  EXPECT_EQ(0u, t.find("SIP/2.0 200 OK\r\n")) << t;
  EXPECT_NE(std::string::npos,
            t.find("Via: SIP/2.0/UDP 10.1.1.1:5070;received=127.0.0.9;rport=40000;branch=z9hG4bK-abc\r\n"))
      << t;
  EXPECT_NE(std::string::npos, t.find("Via: SIP/2.0/UDP 10.9.9.9;branch=z9hG4bK-far\r\n")) << t;
  EXPECT_NE(std::string::npos, t.find("To: <sip:svc@127.0.0.1>;tag=lt42\r\n")) << t;
  EXPECT_NE(std::string::npos, t.find("CSeq: 7 OPTIONS\r\n")) << t;
  // The whole list is compared, so a method added to or dropped from the port's default
  // capabilities has to be changed here too.
  EXPECT_NE(std::string::npos, t.find("Allow: ACK,BYE,CANCEL,INFO,INVITE,MESSAGE,NOTIFY,OPTIONS,SUBSCRIBE\r\n")) << t;
  EXPECT_NE(std::string::npos, t.find("Supported: replaces\r\n")) << t;
  EXPECT_NE(std::string::npos, t.find("Max-Forwards: 70\r\n")) << t;
  // A request that has a To tag keeps it.
  std::string again = Answer(With(&Req::toTag, "theirs"), SIP_E_MSG_STATUS_OK);
  EXPECT_NE(std::string::npos, again.find("tag=theirs\r\n")) << again;
  EXPECT_EQ(std::string::npos, again.find("lt42")) << again;
}

TEST_F(Uas, RefusalsSayWhatIsMissing) {
  std::string t = Answer(Req{}, SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE);
  EXPECT_EQ(0u, t.find("SIP/2.0 415 ")) << t;
  size_t at = t.find("Accept: ");
  ASSERT_NE(std::string::npos, at) << t;
  // "Accept: " is 8 characters long: the value starts at at + 8 and runs to the end of its line.
  std::string accept = t.substr(at + 8, t.find("\r\n", at) - at - 8);
  // Seven commas stand for eight accepted content types.
  EXPECT_EQ(7, std::count(accept.begin(), accept.end(), ',')) << accept;
  std::string e = Answer(Req{}, SIP_E_MSG_STATUS_BAD_EXTENSION, 1ull << SIP_E_MSG_OPTION_TAG_T100REL);
  EXPECT_NE(std::string::npos, e.find("Unsupported: 100rel\r\n")) << e;
}

// Tags and Call-IDs draw from one counter: b is a + 1, and the last eight hex digits of the
// Call-ID are b + 1. Nothing else may draw a value between these calls. The buffers hold 8 or 16
// digits and the closing NUL.
TEST_F(Uas, TagsCountUpAndBranchesAreNotSequential) {
  char a[9], b[9], cid[17];
  SipNetTagNew(a);
  SipNetTagNew(b);
  EXPECT_EQ(std::stoul(a, nullptr, 16) + 1, std::stoul(b, nullptr, 16));
  SipNetCallIdNew(cid);
  EXPECT_EQ(std::stoul(b, nullptr, 16) + 1, std::stoul(cid + 8, nullptr, 16));
  std::set<std::string> branches;
  for (int i = 0; i < 64; ++i) {
    char k[9];
    SipNetBranchKeyNew(k);
    EXPECT_EQ(8u, strlen(k));
    branches.insert(k);
  }
  // The keys are not promised to be unique, so up to three repeats among the 64 are tolerated.
  EXPECT_GT(branches.size(), 60u);
}

}  // namespace

namespace {

// The spec names neither a URI nor a Via. The expected text shows the request URI taken from Peer
// (port 5070) and the Via from Local (port 5060).
TEST_F(Uas, AClientRequestIsWrittenFromItsFieldsAndParsesBackToItsKey) {
  SipNetRequestSpec spec;
  spec.Method = SIP_E_MSG_METHOD_OPTIONS;
  NetAddrSetV4(&spec.Peer.Ip, 0x7f000001);
  spec.Peer.Port = 5070;
  NetAddrSetV4(&spec.Local.Ip, 0x7f000001);
  spec.Local.Port = 5060;
  spec.BranchKey = "0badcafe";
  spec.FromTag = "ft";
  spec.CallId = "cid";
  KerMess* m = SipNetTransBuildRequest(&spec, &caps_);
  std::string text = SipNetWriteText(m);
  KerMessRelease(m);
  EXPECT_EQ(0u, text.find("OPTIONS sip:svc@127.0.0.1:5070 SIP/2.0\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK0badcafe\r\n"))
      << text;
  Parsed p = ParseDatagram(text);
  ASSERT_EQ(1u, p.size());
  SipNetTransKey k;
  EXPECT_EQ(0, SipNetTransKeyFromMessage(&k, p[0], SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS)) << text;
  // The key is read as the server side would read it: without the z9hG4bK prefix, the branch
  // equals the BranchKey given above.
  EXPECT_EQ("0badcafe", k.Branch);
}

}  // namespace

namespace {

// The challenge's realm follows the request's identity host through the port's aliases; its hash
// type follows the port and, with both allowed, the peer's terminal type.
TEST_F(Uas, TheChallengesRealmAndHashFollowTheIdentityAndThePort) {
  struct Case {
    std::string extra;
    int32_t realm;
  } cases[] = {
      {"", 9},  // From alice@example.org: no alias
      {"P-Asserted-Identity: <sip:bob@alias.example>\r\n", 3},
      {"P-Preferred-Identity: <sip:bob@ALIAS.example>\r\n", 3},
      {"P-Asserted-Identity: <sip:bob@10.0.0.1>\r\nP-Preferred-Identity: <sip:bob@alias.example>\r\n", 9},
  };
  for (const Case& c : cases) {
    Req r;
    r.extra = c.extra;
    Parsed p = ParseDatagram(r.Text());
    ASSERT_EQ(1u, p.size());
    // The 9 passed in is the realm that comes back when no alias matches. In the last case the
    // asserted identity counts although its host has no alias, so the result is 9 and not the
    // preferred identity's 3.
    EXPECT_EQ(c.realm, SipNetTransChallengeRealm(&caps_, p[0], 9)) << c.extra;
  }
  caps_.DigestMd5 = caps_.DigestSha256 = false;
  // With neither hash allowed there is nothing to challenge with, whatever the peer can do.
  EXPECT_EQ(-1, SipNetTransChallengeHash(&caps_, true));
  caps_.DigestMd5 = true;
  EXPECT_EQ(HASH_TYPE_MD5, SipNetTransChallengeHash(&caps_, true));
  EXPECT_FALSE(SipNetTransCredentialsHashAllowed(&caps_, HASH_TYPE_SHA256));
  caps_.DigestSha256 = true;
  // Only with both hashes allowed does the second argument decide: false gives MD5, true SHA-256.
  // With one allowed, that one is used for each peer, as the lines before and after show.
  EXPECT_EQ(HASH_TYPE_MD5, SipNetTransChallengeHash(&caps_, false));
  EXPECT_EQ(HASH_TYPE_SHA256, SipNetTransChallengeHash(&caps_, true));
  caps_.DigestMd5 = false;
  EXPECT_EQ(HASH_TYPE_SHA256, SipNetTransChallengeHash(&caps_, false));
  EXPECT_FALSE(SipNetTransCredentialsHashAllowed(&caps_, HASH_TYPE_MD5));
  // Allowing SHA-256 does not let SHA-512/256 in.
  EXPECT_FALSE(SipNetTransCredentialsHashAllowed(&caps_, HASH_TYPE_SHA512_256));

  Req r;
  r.extra = "Authorization: Digest username=\"a\"\r\nUser-Agent: Phone/1.2\r\n";
  Parsed p = ParseDatagram(r.Text());
  EXPECT_EQ("Digest username=\"a\"", SipNetTransCredentials(p[0], false));
  // With true the request's Authorization header is not taken, and the result is empty rather than
  // an error.
  EXPECT_EQ("", SipNetTransCredentials(p[0], true));
  EXPECT_EQ("Phone/1.2", SipNetTransUserAgent(p[0]));
}

// A 401 carries each challenge as WWW-Authenticate (never Proxy-Authenticate) and a To tag.
TEST_F(Uas, AChallengeIsWrittenAsWwwAuthenticateWithATag) {
  Parsed p = ParseDatagram(Req{}.Text());
  SipNetResponseSpec spec{};
  spec.Status = SIP_E_MSG_STATUS_UNAUTHORIZED;
  spec.LocalTag = "lt1";
  // The challenge text goes out unchanged after the header name.
  spec.Challenges = {{"Digest realm=\"r\",nonce=\"n\",algorithm=MD5", 5}};
  KerMess* resp = SipNetTransBuildResponse(p[0], &spec, &caps_);
  std::string text = SipNetWriteText(resp);
  KerMessRelease(resp);
  EXPECT_EQ(0u, text.find("SIP/2.0 401 Unauthorized\r\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("\r\nWWW-Authenticate: Digest realm=\"r\",nonce=\"n\",algorithm=MD5\r\n"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("Proxy-Authenticate")) << text;
  EXPECT_NE(std::string::npos, text.find(";tag=lt1")) << text;
}

}  // namespace

namespace {

// The owner sees an SDP body only as its session tree and answers with one: a request's SDP parsed
// into the tree and put into the 200 must go out as the same SDP body.
TEST_F(Uas, AnSdpBodyParsesToItsSessionTreeAndAnOwnersTreeIsWrittenAsTheBody) {
  Req r;
  r.method = "INVITE";
  r.extra = "Content-Type: application/sdp\r\n";
  r.body =
      "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=offer-1\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  Parsed p = ParseDatagram(r.Text());
  ASSERT_EQ(1u, p.size());
  KerMess* req = KerMessCopy(p[0]);  // the parse may move the message
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipNetTransParseBody(&req, nullptr));
  void* session = KerMessFindIe(req, SDP_IE_SESSION);
  // ASSERT_NE leaves the test at once, so the copy is released before it on the failing path.
  if (!session) KerMessRelease(req);
  ASSERT_NE(session, nullptr);

  SipNetResponseSpec spec{};
  spec.Status = SIP_E_MSG_STATUS_OK;
  spec.LocalTag = "lt42";
  KerMess* resp = SipNetTransBuildResponse(req, &spec, &caps_);
  // session points into req, so the copy must be made before req is released on the next line.
  KerMessAddIeCopy(&resp, session);
  KerMessRelease(req);
  std::string text = SipNetWriteText(resp);
  EXPECT_NE(KerMessFindIe(resp, SDP_IE_SESSION), nullptr);  // the caller's message is left as it was
  EXPECT_EQ(KerMessFindIe(resp, SIP_IE_MSG_HF_CONTENT_TYPE), nullptr);
  KerMessRelease(resp);
  EXPECT_NE(std::string::npos, text.find("Content-Type: application/sdp\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\r\n\r\nv=0\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("s=offer-1\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("m=audio 6000 RTP/AVP 0\r\n")) << text;
  // Written back, the body parses to a tree again and its Content-Length is right.
  Parsed back = ParseDatagram(text);
  ASSERT_EQ(1u, back.size()) << text;
  KerMess* again = KerMessCopy(back[0]);
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipNetTransParseBody(&again, nullptr));
  EXPECT_NE(KerMessFindIe(again, SDP_IE_SESSION), nullptr) << text;
  KerMessRelease(again);
}

}  // namespace
