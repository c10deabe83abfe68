// The SIP grammar: start lines, header structure, bodies, keep-alives, stream resynchronisation and
// the caps; then the header value parsers through whole messages.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// Each header in the argument must bring its own "\r\n", because only the empty line that ends the
// head is added here. No Content-Length is added either, so a test that leaves it out is testing
// how the parser copes without one.
std::string Request(const std::string& headers, const std::string& body = "") {
  return "OPTIONS sip:alice@example.com SIP/2.0\r\n" + headers + "\r\n" + body;
}

// A response is expected to have Method -1 and a request Status and StatusCode -1. A code without
// an entry of its own keeps its number in StatusCode, while Status falls back to a general value:
// 299 reads as OK and 700 as BAD_REQUEST. 4294967301 is 2^32 + 5, so a reader that let it wrap in
// 32 bits would see 5 instead of refusing the line.
TEST(SipParser, StartLines) {
  struct Row {
    const char* Name;
    const char* Line;
    int32_t Result;
    int32_t Method, Status, StatusCode;
  } rows[] = {
      {"ringing", "SIP/2.0 180 Ringing", 0, -1, SIP_E_MSG_STATUS_RINGING, 180},
      {"progress", "SIP/2.0 183 Session Progress", 0, -1, SIP_E_MSG_STATUS_SESSION_PROGRESS, 183},
      {"unknown 2xx", "SIP/2.0 299 Fine", 0, -1, SIP_E_MSG_STATUS_OK, 299},
      {"above 6xx", "SIP/2.0 700 Odd", 0, -1, SIP_E_MSG_STATUS_BAD_REQUEST, 700},
      {"empty phrase", "SIP/2.0 100 ", 0, -1, SIP_E_MSG_STATUS_TRYING, 100},
      {"no code", "SIP/2.0 OK", SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE, 0, 0, 0},
      {"huge code", "SIP/2.0 4294967301 Big", SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE, 0, 0, 0},
      {"request", "INVITE sip:bob@example.com SIP/2.0", 0, SIP_E_MSG_METHOD_INVITE, -1, -1},
      {"lower-case method", "invite sip:bob@example.com SIP/2.0", 0, SIP_E_MSG_METHOD_INVITE, -1, -1},
      {"two spaces", "INVITE  sip:bob@example.com SIP/2.0", SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE, 0,
       0, 0},
      {"trailing space", "INVITE sip:bob@example.com SIP/2.0 ", SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE,
       0, 0, 0},
      {"no version", "INVITE sip:bob@example.com", SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE, 0, 0, 0},
      {"bracketed uri", "INVITE <sip:bob@example.com> SIP/2.0", SIP_E_MSG_PARSER_RESULT_INVALID_URI, 0, 0, 0},
      {"bad host", "INVITE sip:bob@-bad.example.com SIP/2.0", SIP_E_MSG_PARSER_RESULT_INVALID_URI, 0, 0, 0},
      {"ipv6 without brackets", "REGISTER sip:2001:db8::10 SIP/2.0", SIP_E_MSG_PARSER_RESULT_INVALID_URI, 0,
       0, 0},
  };
  for (const Row& r : rows) {
    // The rest of the message is the same small valid head for every row, so a bad Result can come
    // from the start line alone.
    Parsed p = ParseDatagram(std::string(r.Line) + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(1u, p.size()) << r.Name;
    EXPECT_EQ(r.Result, Desc(p[0]).Result) << r.Name;
    // A refused start line leaves the type unknown, and the zeros in the last three columns of
    // such rows are placeholders that are never compared.
    if (r.Result) {
      EXPECT_EQ(SIP_E_MSG_TYPE_UNKNOWN, Desc(p[0]).Type) << r.Name;
      continue;
    }
    SIP_S_MSG_HEAD_BASE* h = Head(p[0]);
    ASSERT_NE(nullptr, h) << r.Name;
    EXPECT_EQ(2, h->VersionMaj);
    EXPECT_EQ(r.Method, h->Method) << r.Name;
    EXPECT_EQ(r.Status, h->Status) << r.Name;
    EXPECT_EQ(r.StatusCode, h->StatusCode) << r.Name;
  }
}

// Method -1 alone would lose the name, so the written token is kept as a child of the head, and
// the message still counts as a request with no error.
TEST(SipParser, AnUnknownMethodKeepsItsText) {
  Parsed p = ParseDatagram("NEWMETHOD sip:a@example.com SIP/2.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(-1, Head(p[0])->Method);
  EXPECT_EQ("NEWMETHOD", Text(KerIeFindChild(KerMessFindIe(p[0], SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_METHOD)));
  EXPECT_EQ(SIP_E_MSG_TYPE_REQUEST, Desc(p[0]).Type);
}

// Two Require lines with another header between them must end in one element, not two. The
// Warning, the Call-Info, the unknown X-Foo and the line without a colon leave no element behind,
// and none of them makes the message fail.
TEST(SipParser, SetHeadersMergeAndDroppedHeadersLeaveNothing) {
  Parsed p =
      ParseDatagram(Request("Require: 100rel\r\nWarning: 399 x \"y\"\r\nCall-Info: "
                            "<http://x.example/a>\r\nRequire: timer, nothing\r\n"
                            "X-Foo: bar\r\nno colon here\r\nContent-Length: 0\r\n"));
  ASSERT_EQ(0, Desc(p[0]).Result);
  EXPECT_EQ(1u, CountIe(p[0], SIP_IE_MSG_HF_REQUIRE));
  auto* tags = static_cast<SIP_S_MSG_OPTION_TAG*>(KerMessFindIe(p[0], SIP_IE_MSG_HF_REQUIRE));
  // Three tags are written but just two bits are expected, one in each part. The first line's bit
  // must survive the merge with the second, and a tag without a bit is passed over without an
  // error.
  EXPECT_EQ(1u, tags->Part1);
  EXPECT_EQ(2u, tags->Part2);
  EXPECT_EQ(0u, CountIe(p[0], SIP_IE_MSG_HF_WARNING));
  EXPECT_EQ(0u, CountIe(p[0], SIP_IE_MSG_HF_CALL_INFO));
  EXPECT_EQ(0u, CountIe(p[0], SIP_IE_MSG_HF_UNKNOWN));
}

TEST(SipParser, BodiesOfDatagrams) {
  // Without a Content-Length the body of a datagram runs to the end of the packet.
  Parsed none = ParseDatagram(Request("Content-Type: text/plain\r\n", "hello"));
  EXPECT_EQ(0, Desc(none[0]).Result);
  EXPECT_EQ("hello", Text(KerMessFindIe(none[0], SIP_IE_MSG_BODY)));
  // The stored length is one more than the five characters of "hello", so code that takes Len as
  // the size of the text would be one too far.
  EXPECT_EQ(6, KerIeHeader(KerMessFindIe(none[0], SIP_IE_MSG_BODY))->Len);

  // Ten bytes are promised and four arrive. The result reports the early end, yet the four bytes
  // remain readable in the message.
  Parsed shorter = ParseDatagram(Request("Content-Length: 10\r\n", "abcd"));
  EXPECT_EQ(BNF_PARSER_E_RESULT_UNEXPECTED_END_OF_PACKET, Desc(shorter[0]).Result);
  EXPECT_EQ("abcd", Text(KerMessFindIe(shorter[0], SIP_IE_MSG_BODY)));

  // With a length of 2 and eight bytes present, the six left over are ignored without an error.
  // Had the second header won, the body would be "abcd".
  Parsed extra = ParseDatagram(Request("Content-Length: 2\r\nContent-Length: 4\r\n", "abcdefgh"));
  EXPECT_EQ(0, Desc(extra[0]).Result);
  EXPECT_EQ("ab", Text(KerMessFindIe(extra[0], SIP_IE_MSG_BODY)));  // the first Content-Length counts

  // With nothing after the head there is no body element at all, so readers must expect a null
  // pointer and not an empty text.
  Parsed empty = ParseDatagram(Request(""));
  EXPECT_EQ(nullptr, KerMessFindIe(empty[0], SIP_IE_MSG_BODY));
  // The header line is complete but the empty line after it is missing, so the head never ends and
  // the packet counts as cut short.
  Parsed cut = ParseDatagram("OPTIONS sip:a@example.com SIP/2.0\r\nContent-Length: 0\r\n");
  EXPECT_EQ(BNF_PARSER_E_RESULT_UNEXPECTED_END_OF_PACKET, Desc(cut[0]).Result);
}

// Fed one byte at a time, the parser can't look ahead: one "\r\n" before a start line is a
// keep-alive answer, while "\r\n\r\n" is a keep-alive request. Both come out as messages of their
// own, in order with the two requests, which gives four.
TEST(SipParser, KeepAlivesOnAStream) {
  Parsed p = ParseText(
      "\r\n" + Request("Content-Length: 0\r\n") + "\r\n\r\n" + Request("Content-Length: 0\r\n"), true, 1);
  ASSERT_EQ(4u, p.size());
  EXPECT_EQ(SIP_E_MSG_TYPE_KEEP_ALIVE_ANSW, Desc(p[0]).Type);
  EXPECT_EQ(SIP_E_MSG_TYPE_REQUEST, Desc(p[1]).Type);
  EXPECT_EQ(SIP_E_MSG_TYPE_KEEP_ALIVE_REQ, Desc(p[2]).Type);
  EXPECT_EQ(SIP_E_MSG_TYPE_REQUEST, Desc(p[3]).Type);
  // A keep-alive has no start line and so no head element; code that handles any message must
  // check the type before it reads the head.
  EXPECT_EQ(nullptr, KerMessFindIe(p[0], SIP_IE_MSG_HEAD));
}

// After a bad start line the rest of that head, here "Via: x", is skipped up to the empty line,
// and reading begins anew behind it. The good request's length of 3 matters too: "@@@" stands
// directly behind "abc" and must be taken as a new start line, not as more body.
TEST(SipParser, AStreamResynchronisesAtTheNextEmptyLine) {
  std::string bad = "GARBAGE  LINE\r\nVia: x\r\n\r\n";
  Parsed p =
      ParseText(bad + Request("Content-Length: 3\r\n", "abc") + "@@@\r\n\r\n" + Request("l: 0\r\n"), true);
  ASSERT_EQ(4u, p.size());
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE, Desc(p[0]).Result);
  EXPECT_EQ(0, Desc(p[1]).Result);
  EXPECT_EQ("abc", Text(KerMessFindIe(p[1], SIP_IE_MSG_BODY)));
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE, Desc(p[2]).Result);  // "@" is no keep-alive
  EXPECT_EQ(0, Desc(p[3]).Result);
}

// The unreadable length is dropped like any other bad value. A stream has no packet end to bound a
// body, so the message ends at its empty line and the inner request, meant as its body, is read as
// the second message. In a datagram the same bytes would have no such second reading, since the
// body there runs to the end.
TEST(SipParser, ANonNumericContentLengthOnAStreamLeavesTheBodyToTheNextMessage) {
  Parsed p = ParseText(Request("Content-Length: four\r\n", Request("Content-Length: 0\r\n")), true);
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(nullptr, KerMessFindIe(p[0], SIP_IE_MSG_HF_CONTENT_LENGTH));
  EXPECT_EQ(nullptr, KerMessFindIe(p[0], SIP_IE_MSG_BODY));
  EXPECT_EQ(SIP_E_MSG_TYPE_REQUEST, Desc(p[1]).Type);
}

// This is the peak of the whole process, in KiB on Linux, and not the present use. It never falls
// again, so memory taken by earlier tests in the same run counts as well.
long RssKib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(SipParser, AStreamStopsAtTheBodyAndHeadCaps) {
  // 4000000000 fits an unsigned 32-bit number but not a signed one. The stream must stop on the
  // number itself, without waiting for the bytes, and the valid request behind must not appear as
  // a second message.
  Parsed big = ParseText(Request("Content-Length: 4000000000\r\n", "abc") + Request("l: 0\r\n"), true);
  ASSERT_EQ(1u, big.size());
  EXPECT_EQ(BNF_PARSER_E_RESULT_TOKEN_TOO_LONG, Desc(big[0]).Result);
  EXPECT_TRUE(big.Stopped);

  // These lines add up to about 2.6 million bytes, each one valid by itself, so it is the size of
  // the head as a whole that has to stop the stream.
  std::string many;
  for (int i = 0; i < 70000; ++i) many += "Via: SIP/2.0/UDP h" + std::to_string(i) + ".example.com\r\n";
  Parsed lines = ParseText(Request(many), true, 1400);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(BNF_PARSER_E_RESULT_TOKEN_TOO_LONG, Desc(lines[0]).Result);
  EXPECT_TRUE(lines.Stopped);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory counts too
  // The limit is 64 MiB. The check has to come before the next parse, since a peak raised there
  // could not be told apart from one raised here.
  EXPECT_LT(RssKib(), 64 * 1024);
#endif
  // Fed in one piece, the header lines are read in place one after another: the cap still stops
  // the stream after the line that passed it, and the message behind is never read.
  Parsed whole = ParseText(Request(many) + Request("l: 0\r\n"), true);
  ASSERT_EQ(1u, whole.size());
  EXPECT_EQ(BNF_PARSER_E_RESULT_TOKEN_TOO_LONG, Desc(whole[0]).Result);
  EXPECT_TRUE(whole.Stopped);

  // Under the cap, a long body is read whole however it is cut, the room growing as bytes come.
  std::string body(60000, 'b');
  // The last byte differs from the others, so a body that lost its end, or was put together in the
  // wrong order there, can't pass as equal.
  body[59999] = 'e';
  Parsed grown = ParseText(Request("Content-Length: 60000\r\n", body), true, 1000);
  ASSERT_EQ(1u, grown.size());
  EXPECT_EQ(body, Text(KerMessFindIe(grown[0], SIP_IE_MSG_BODY)));
  // The packet promises 60000 bytes and holds 5000. The expected Len of 5001 is the received text
  // plus one, so the element is sized by what came and not by what the header claims.
  Parsed cut = ParseDatagram(Request("Content-Length: 60000\r\n", body.substr(0, 5000)));
  EXPECT_EQ(BNF_PARSER_E_RESULT_UNEXPECTED_END_OF_PACKET, Desc(cut[0]).Result);
  EXPECT_EQ(5001, KerIeHeader(KerMessFindIe(cut[0], SIP_IE_MSG_BODY))->Len);

  // All 70000 bytes are present, so this is the cap and not a short packet. Together with the
  // 60000 above, which passes, it places the cap between the two numbers for datagrams too.
  Parsed dg = ParseDatagram(Request("Content-Length: 70000\r\n", std::string(70000, 'b')));
  EXPECT_EQ(BNF_PARSER_E_RESULT_TOKEN_TOO_LONG, Desc(dg[0]).Result);
}

// A line that lies whole in the piece is read in place, one cut by the piece's end through the
// token and value rules: both must build the same fields, folds, bare CRs and odd spacing included.
TEST(SipParser, LinesReadInPlaceGiveTheFieldsOfLinesReadInPieces) {
  struct Row {
    const char* Name;
    const char* Headers;
  } rows[] = {
      {"folded Via", "Via: SIP/2.0/UDP a.example.com\r\n ;branch=z9hG4bK1\r\n"},
      {"bare CR in a text", "Subject: one\rtwo\r\n"},
      {"blanks before the colon", "To  \t: <sip:bob@example.com>;tag=9\r\n"},
      {"compact forms", "f: \"A \\\"B\\\"\" <sip:a@example.com>;tag=x\r\ni: id@host\r\nl: 0\r\n"},
      {"escaped URI parts", "Contact: <sip:al%69ce@example.com;x%3Dy=1;transport=TCP>;q=0.5;expires=30\r\n"},
      {"a line without a colon", "Broken line\r\nCSeq: 7 OPTIONS\r\n"},
      {"an unknown header", "X-Whatever: a, b, c\r\nMax-Forwards: 70\r\n"},
  };
  for (const Row& r : rows) {
    std::string text = Request(std::string(r.Headers) + "Content-Length: 0\r\n");
    Parsed whole = ParseDatagram(text);
    // Single bytes force every line to be cut, while the datagram above has each line whole. The
    // stream below uses pieces of 7, so the cuts fall at changing places within the lines.
    Parsed bytes = ParseText(text, false, 1);
    Parsed stream = ParseText(text, true, 7);
    ASSERT_EQ(1u, whole.size()) << r.Name;
    ASSERT_EQ(1u, bytes.size()) << r.Name;
    ASSERT_EQ(1u, stream.size()) << r.Name;
    EXPECT_EQ(0, Desc(whole[0]).Result) << r.Name;
    // The comparison is between two ways of reading and not with fixed values, so a change that
    // alters both alike goes unnoticed here; the SipValues tests check the values themselves.
    EXPECT_EQ(Payload(whole[0]), Payload(bytes[0])) << r.Name;
    EXPECT_EQ(Payload(whole[0]), Payload(stream[0])) << r.Name;
  }
}

// ---- header values, through whole messages ----

KerMess* One(const std::string& headers, Parsed* keep) {
  *keep = ParseDatagram(Request(headers + "Content-Length: 0\r\n"));
  // A bad header value doesn't fail the message, so this holds even for the tests that feed broken
  // headers. Those must look for the missing element instead.
  EXPECT_EQ(0, Desc((*keep)[0]).Result);
  // The message is an element of *keep, so the caller has to hold on to that Parsed while it uses
  // the pointer. A second call with the same Parsed replaces the first message.
  return (*keep)[0];
}

TEST(SipValues, SingleValueHeaders) {
  Parsed k;
  KerMess* m =
      One("Content-Type: application/SDP\r\nCSeq: 0009\r\n  INVITE\r\nMax-Forwards: 4294967290\r\n"
          "Expires: 60 \r\nCall-ID: abc@def\r\nEvent: dialog.winfo;id=7\r\nReason: "
          "Q.850;cause=16;text=\"Normal\"\r\n"
          "Subscription-State: terminated;reason=timeout;retry-after=5\r\nPriority: urgent\r\nAllow: INVITE, "
          "ACK,FOO\r\n"
          "Privacy: id;user\r\nAccept: application/sdp;q=1, text/plain\r\nAuthorization: Digest a=\"b\"\r\n",
          &k);
  EXPECT_EQ(SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP,
            *static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE)));
  // The value is folded over two lines and has leading zeros: "0009", a line break, blanks and
  // "INVITE" must still read as 9 and INVITE.
  auto* cseq = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ));
  EXPECT_EQ(9u, cseq->Sequence);
  EXPECT_EQ(SIP_E_MSG_METHOD_INVITE, cseq->Method);
  // 4294967290 would fit in 32 bits, yet it is refused and the header dropped; it is not cut down
  // to some largest value.
  EXPECT_EQ(nullptr, KerMessFindIe(m, SIP_IE_MSG_HF_MAX_FORWARDS));
  EXPECT_EQ(60u, *static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_EXPIRES)));
  EXPECT_EQ("abc@def", Text(KerMessFindIe(m, SIP_IE_MSG_HF_CALL_ID)));
  auto* ev = static_cast<SIP_S_MSG_EVENT*>(KerMessFindIe(m, SIP_IE_MSG_HF_EVENT));
  EXPECT_EQ(SIP_E_MSG_EVENT_DIALOG, ev->Event);
  // Templates is a set of bits indexed by the event number, so ".winfo" sets the bit at
  // SIP_E_MSG_EVENT_WINFO while the package before the dot goes to Event.
  EXPECT_EQ(1u << SIP_E_MSG_EVENT_WINFO, ev->Templates);
  EXPECT_STREQ("7", ev->Id);
  auto* reason = static_cast<SIP_S_MSG_REASON*>(KerMessFindIe(m, SIP_IE_MSG_HF_REASON));
  EXPECT_EQ(SIP_E_MSG_REASON_PROTOCOL_Q850, reason->Protocol);
  EXPECT_EQ(16, reason->Cause);
  EXPECT_STREQ("Normal", reason->Text);
  auto* ss = static_cast<SIP_S_MSG_SUBSC_STATE*>(KerMessFindIe(m, SIP_IE_MSG_HF_SUBSCRIPTION_STATE));
  EXPECT_EQ(SIP_E_MSG_SUBSC_STATE_TERMINATED, ss->State);
  EXPECT_EQ(SIP_E_MSG_SUBSC_REASON_TIMEOUT, ss->Reason);
  // No expires parameter was written, and -1 marks that, which keeps it apart from a written 0.
  EXPECT_EQ(-1, ss->Expires);
  EXPECT_EQ(5, ss->RetryAfter);
  EXPECT_EQ(SIP_E_MSG_PRIORITY_URGENT, *static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_PRIORITY)));
  // Two bits for three written methods: FOO is unknown and adds none, but it doesn't spoil the
  // header.
  EXPECT_EQ(0x11u, *static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_ALLOW)));
  EXPECT_EQ(0x21u, *static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_PRIVACY)));
  // One bit for each of the two media types; the q=1 on the first is accepted and leaves no trace
  // in the set.
  EXPECT_EQ(0xA0u, static_cast<SIP_S_MSG_ACCEPT*>(KerMessFindIe(m, SIP_IE_MSG_HF_ACCEPT))->Part1);
  EXPECT_EQ("Digest a=\"b\"", Text(KerMessFindIe(m, SIP_IE_MSG_HF_AUTHORIZATION)));
}

// Each value here is wrong in its own way, for example a port of 65536, one above the largest
// 16-bit number, or a user part of 200 characters. The header is then dropped whole, not kept in
// part, while One still expects the message to have Result 0.
TEST(SipValues, BadValuesDropOnlyTheirHeader) {
  Parsed k;
  KerMess* m =
      One("Content-Type: application/sdp; charset=utf-8\r\nCSeq: 4294967290 INVITE\r\nCall-ID: \r\n"
          "Event: dialog;id=1 x\r\nVia: SIP/2.0/UDP a.example.com:65536\r\nTo: <sip:a@b.example;lr=1>\r\n"
          "From: <sip:" +
              std::string(200, 'u') + "@b.example>\r\nContact: <sip:x@y.example>;q=high\r\n",
          &k);
  for (int32_t id :
       {SIP_IE_MSG_HF_CONTENT_TYPE, SIP_IE_MSG_HF_CSEQ, SIP_IE_MSG_HF_CALL_ID, SIP_IE_MSG_HF_EVENT,
        SIP_IE_MSG_HF_VIA, SIP_IE_MSG_HF_TO, SIP_IE_MSG_HF_FROM, SIP_IE_MSG_HF_CONTACT})
    EXPECT_EQ(nullptr, KerMessFindIe(m, id)) << id;
  // The Content-Type with parameters goes on as written, for a reader that knows them.
  EXPECT_EQ("application/sdp; charset=utf-8", Text(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE_TEXT)));
}

TEST(SipValues, AContentTypeWithoutParametersLeavesNoWrittenText) {
  Parsed k;
  KerMess* m = One("Content-Type: text/plain  \r\n", &k);
  EXPECT_EQ(SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN,
            *static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE)));
  EXPECT_EQ(nullptr, KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE_TEXT));
  // The pair to the case above: with a parameter the number is absent and the text is present, so
  // exactly one of the two elements is found. Blanks at the end are trimmed in both cases.
  m = One("Content-Type: text/plain;charset=UTF-8 \t\r\n", &k);
  EXPECT_EQ(nullptr, KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE));
  EXPECT_EQ("text/plain;charset=UTF-8", Text(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE_TEXT)));
}

TEST(SipValues, ViaElements) {
  Parsed k;
  KerMess* m =
      One("Via: SIP / 2.0 / udp first.example.com:5070;branch=z9hG4bK;rport=5071;received=192.0.2.9;ttl=3,"
          "SIP/2.0/FOO [2001:db8::1];branch=z9hG4bKabc;rport\r\nv: SIP/2.0/TLS 10.0.0.1;maddr=224.0.0.1\r\n",
          &k);
  // Two header lines give three elements, because the comma in the first starts a new Via and "v"
  // is the compact name of the same header.
  ASSERT_EQ(3u, CountIe(m, SIP_IE_MSG_HF_VIA));
  void* v1 = KerMessFindIe(m, SIP_IE_MSG_HF_VIA);
  auto* b1 = static_cast<SIP_S_MSG_VIA_BASE*>(KerIeFindChild(v1, SIP_IE_MSG_VIA_BASE));
  EXPECT_EQ(SIP_E_MSG_TRANSPORT_UDP, b1->Transport);
  EXPECT_EQ(5070u, b1->HostAddr.Port);
  // Version 0 says that the sent-by is a name and not an address; the text itself is then found in
  // the host name child.
  EXPECT_EQ(0u, b1->HostAddr.Ip.Version);
  EXPECT_EQ("first.example.com", ChildText(v1, SIP_IE_MSG_HOST_NAME));
  EXPECT_TRUE(b1->Rport);
  // The value of rport lands as the port of ReceivedAddr, beside the address from "received", and
  // doesn't touch the sent-by port 5070.
  EXPECT_EQ(5071u, b1->ReceivedAddr.Port);
  EXPECT_EQ(4u, b1->ReceivedAddr.Ip.Version);
  EXPECT_EQ(3, b1->Ttl);
  auto* br1 = static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(v1, SIP_IE_MSG_BRANCH));
  EXPECT_EQ(0u, br1->Unique);  // the bare magic cookie
  void* v2 = KerMessFindNextIe(m, v1, SIP_IE_MSG_HF_VIA);
  auto* b2 = static_cast<SIP_S_MSG_VIA_BASE*>(KerIeFindChild(v2, SIP_IE_MSG_VIA_BASE));
  // FOO is no known transport. The element stays in the list with -1, so code that uses Transport
  // as an index must check it first.
  EXPECT_EQ(-1, b2->Transport);
  EXPECT_EQ(6u, b2->HostAddr.Ip.Version);
  EXPECT_EQ("2001:db8::1", ChildText(v2, SIP_IE_MSG_HOST_NAME));
  // Text after the "z9hG4bK" cookie makes the branch count as unique; the first Via, with nothing
  // behind the cookie, got 0.
  EXPECT_EQ(1u, static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(v2, SIP_IE_MSG_BRANCH))->Unique);
  void* v3 = KerMessFindNextIe(m, v2, SIP_IE_MSG_HF_VIA);
  EXPECT_EQ("224.0.0.1", ChildText(v3, SIP_IE_MSG_MADDR));
}

TEST(SipValues, AddressesUrisAndContacts) {
  Parsed k;
  KerMess* m =
      One("From: Bob <sip:bob%20x@example.com:5080;transport=tcp;user=phone?Subject=hi>;tag=88\r\n"
          "To: cid:abc@example.com\r\nReferred-By: <sip:r@example.com>;cid=\"c1\"\r\n"
          "Contact: \"A\" "
          "<sip:a@[2001:db8::2];ob>;expires=30;q=0.7;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-"
          "AABBCCDDEEFF>\","
          " sip:b@example.com;expires=5\r\nReplaces: 12345@host;to-tag=t1;from-tag=f1;early-only\r\n"
          "P-Asserted-Identity: <sip:p@example.com>, <tel:+123>\r\n",
          &k);
  void* from = KerMessFindIe(m, SIP_IE_MSG_HF_FROM);
  // An unquoted display name keeps the blank before "<".
  EXPECT_EQ("Bob ", ChildText(from, SIP_IE_MSG_DISPLAY_NAME));
  EXPECT_EQ("88", ChildText(from, SIP_IE_MSG_TAG));
  void* uri = KerIeFindChild(from, SIP_IE_MSG_URI);
  auto* base = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE));
  EXPECT_EQ(SIP_E_MSG_URI_SCHEME_SIP, base->Scheme);
  EXPECT_EQ(SIP_E_MSG_TRANSPORT_TCP, base->Transport);
  EXPECT_EQ(5080u, base->HostAddr.Port);
  EXPECT_EQ("bob x", ChildText(uri, SIP_IE_MSG_USER_INFO));
  // transport was taken out into the base above; what has no field there stays as text, with its
  // leading semicolon.
  EXPECT_EQ(";user=phone", ChildText(uri, SIP_IE_MSG_URI_OTHER_PARAMS));
  EXPECT_EQ("hi", ChildText(uri, SIP_IE_MSG_HF_SUBJECT));  // a header embedded in the URI

  void* to = KerMessFindIe(m, SIP_IE_MSG_HF_TO);
  void* toUri = KerIeFindChild(to, SIP_IE_MSG_URI);
  EXPECT_EQ("cid", ChildText(toUri, SIP_IE_MSG_SCHEME));
  // A scheme other than sip is not taken apart: the part before the colon and all the text behind
  // it are kept, and the "@" has no meaning here.
  EXPECT_EQ("abc@example.com", ChildText(toUri, SIP_IE_MSG_ABSOLUTE_URI));
  EXPECT_EQ("c1", ChildText(KerMessFindIe(m, SIP_IE_MSG_HF_REFERRED_BY), SIP_IE_MSG_CID));

  ASSERT_EQ(2u, CountIe(m, SIP_IE_MSG_HF_CONTACT));
  void* c1 = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT);
  auto* cb = static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(c1, SIP_IE_MSG_CONTACT_BASE));
  EXPECT_EQ(30, cb->Expires);
  EXPECT_DOUBLE_EQ(0.7, cb->Q);
  auto* inst = static_cast<SIP_S_MSG_SIP_INSTANCE*>(KerIeFindChild(c1, SIP_IE_MSG_SIP_INSTANCE));
  ASSERT_NE(nullptr, inst);
  // The last of the 16 bytes comes from the final "FF" of the written UUID, which shows that the
  // text was turned into binary to its end.
  EXPECT_EQ(0xFF, inst->Uuid[15]);
  EXPECT_EQ(";ob", ChildText(KerIeFindChild(c1, SIP_IE_MSG_URI), SIP_IE_MSG_URI_OTHER_PARAMS));
  void* c2 = KerMessFindNextIe(m, c1, SIP_IE_MSG_HF_CONTACT);
  // This contact has no angle brackets, so its ";expires=5" belongs to the contact and not to the
  // URI.
  EXPECT_EQ(5, static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(c2, SIP_IE_MSG_CONTACT_BASE))->Expires);

  void* rep = KerMessFindIe(m, SIP_IE_MSG_HF_REPLACES);
  // Inside Replaces the call id is a child with the same id as the Call-ID header, so it has to be
  // looked up under this element and not in the message.
  EXPECT_EQ("12345@host", ChildText(rep, SIP_IE_MSG_HF_CALL_ID));
  EXPECT_EQ("t1", ChildText(rep, SIP_IE_MSG_TO_TAG));
  EXPECT_EQ("f1", ChildText(rep, SIP_IE_MSG_FROM_TAG));
  EXPECT_NE(nullptr, KerIeFindChild(rep, SIP_IE_MSG_EARLY_ONLY));
  EXPECT_EQ(2u, CountIe(m, SIP_IE_MSG_HF_P_ASSERTED_IDENTITY));
}

TEST(SipValues, WildcardContactAndRecordRouteRawText) {
  Parsed k;
  KerMess* m = One("Contact: *\r\nRecord-Route: <sip:a.example;lr>,<sip:b.example;lr>\r\n", &k);
  void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT);
  // The wildcard is stored as a URI whose host is "*", so code that wants real addresses must test
  // for it before it uses the host.
  EXPECT_EQ("*", ChildText(KerIeFindChild(c, SIP_IE_MSG_URI), SIP_IE_MSG_HOST_NAME));
  EXPECT_EQ(-1, static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(c, SIP_IE_MSG_CONTACT_BASE))->Expires);
  ASSERT_EQ(2u, CountIe(m, SIP_IE_MSG_HF_RECORD_ROUTE));
  void* rr1 = KerMessFindIe(m, SIP_IE_MSG_HF_RECORD_ROUTE);
  void* raw = KerIeFindChild(rr1, SIP_IE_MSG_HF_INNER_TEXT);
  ASSERT_NE(nullptr, raw);
  // Len covers exactly the text here, without the extra one seen on bodies, so the string is built
  // from pointer and length.
  EXPECT_EQ("<sip:a.example;lr>,<sip:b.example;lr>",
            std::string(static_cast<char*>(raw), size_t(KerIeHeader(raw)->Len)));
  // The raw text holds the whole line with both routes, and just the first element carries it.
  // Were it on the second too, a reader collecting the raw texts would get each route twice.
  EXPECT_EQ(nullptr,
            KerIeFindChild(KerMessFindNextIe(m, rr1, SIP_IE_MSG_HF_RECORD_ROUTE), SIP_IE_MSG_HF_INNER_TEXT));
}

}  // namespace
