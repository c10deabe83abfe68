/*
 * Runs HTTP texts through the parser and compares the events and fields that come out with
 * expected values. The first group uses ParseIn, which hands plain buffers to HttpMsgParserInput
 * and drains them with HttpMsgParserPull. The HttpParserData group builds segmented messages with
 * DataOf and goes through HttpMsgParserAppend and HttpMsgParserPullData instead. Cuts in the input
 * must not change the result, so a whole parse often serves as the reference for a cut one. The
 * data tests also check byte credit and message identity, so there pointers are compared before
 * anything is released.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlib/web/http/tests/HttpTestUtil.h"

namespace {

using Events = std::vector<int32_t>;

// The base record is a child of the head field, so it takes two lookups: first the head in the
// message, then the base inside it. A null message or one without a head gives null, which callers
// that go on to read the record must rule out themselves.
const HTTP_S_MSG_HEAD_BASE* HeadOf(KerMess* m) {
  void* head = m ? KerMessFindIe(m, HTTP_IE_MSG_HEAD) : nullptr;
  return head ? static_cast<const HTTP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, HTTP_IE_MSG_HEAD_BASE)) : nullptr;
}

// Cut positions that leave pieces of one byte each: n = 4 gives 1, 2, 3. Position 0 and n itself
// are left out because ParseIn would ignore them, and n below 2 gives no cuts at all.
std::vector<size_t> EveryByte(size_t n) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

TEST(HttpParser, RequestLineAndTarget) {
  ParseRun r = ParseIn("get /a%20b?c=d#f HTTP/1.0\r\nHost: example.com:81\r\n\r\n", 0);
  // The braces build a list holding the single event 5, not five zeros. Comparing the whole list
  // also proves that no second event followed.
  ASSERT_EQ(Events{5}, r.EventList());
  KerMess* m = r.Last();
  EXPECT_EQ(0, DescOf(m)->Result);
  const HTTP_S_MSG_HEAD_BASE* h = HeadOf(m);
  EXPECT_EQ(HTTP_E_MSG_TYPE_REQUEST, h->Msg.Type);
  EXPECT_EQ(HTTP_E_MSG_METHOD_GET, h->Msg.Spec.Code);
  EXPECT_EQ(1, h->VersionMaj);
  EXPECT_EQ(0, h->VersionMin);
  // The target is a child of the head and not a top-level field. Its raw form keeps the escape,
  // while the path is decoded: "/a%20b" becomes "/a b". Query and fragment come without their '?'
  // and '#'.
  void* uri = KerIeFindChild(KerMessFindIe(m, HTTP_IE_MSG_HEAD), HTTP_IE_MSG_URI);
  EXPECT_EQ("/a%20b?c=d#f", Str(KerIeFindChild(uri, HTTP_IE_MSG_URI_RAW)));
  EXPECT_EQ("/a b", Str(KerIeFindChild(uri, HTTP_IE_MSG_URI_PATH)));
  EXPECT_EQ("c=d", Str(KerIeFindChild(uri, HTTP_IE_MSG_URI_QUERY)));
  EXPECT_EQ("f", Str(KerIeFindChild(uri, HTTP_IE_MSG_URI_FRAGMENT)));
  // Children in the fixed order 655, 656, 658, 659, 657, 660, 661, 662.
  std::vector<int32_t> ids;
  // Walks the children in stored order, since looking them up by id would not notice a changed
  // order.
  for (void* c = KerIeFirstChild(uri); c; c = KerIeNextChild(uri, c)) ids.push_back(KerIeHeader(c)->Type);
  EXPECT_EQ((std::vector<int32_t>{655, 656, 658, 659, 657, 660, 661, 662}), ids);
  EXPECT_TRUE(HttpHfTest(&DescOf(m)->HF, HTTP_E_MSG_HF_HOST));
  HTTP_S_MSG_STATUS st;
  // A request has no status, so the call returns 0 here, whereas the status line cases expect 1.
  EXPECT_EQ(0, HttpMsgGetStatus(m, &st));
}

// Each row gives the expected protocol, major version, numeric code, mapped value and reason. The
// code is kept as received even when the mapped value falls back: 299 stays 299 but maps to 2 as
// 200 does, and both 499 and 99 map to 16. Without a version in the start line the major version
// is -1.
TEST(HttpParser, StatusLines) {
  struct Case {
    const char* name;
    const char* text;
    int32_t protocol, maj, code, value;
    const char* reason;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 1, 200, 2, "OK"},
      {"ICY without version", "ICY 200 OK\r\nContent-Length: 0\r\n\r\n", 1, -1, 200, 2, "OK"},
      {"RTSP 505", "RTSP/1.0 505 RTSP Version not supported\r\nContent-Length: 0\r\n\r\n", 2, 1, 505, 39, "RTSP Version not supported"},
      {"299 falls back to OK", "HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n", 0, 1, 299, 2, "Odd"},
      {"499 falls back to BAD_REQUEST", "HTTP/1.1 499\r\nContent-Length: 0\r\n\r\n", 0, 1, 499, 16, nullptr},
      {"99 falls back to BAD_REQUEST", "HTTP/1.1 99 x\r\nContent-Length: 0\r\n\r\n", 0, 1, 99, 16, "x"},
      {"reason percent-decoded", "HTTP/1.1 204 No%20Content\r\n\r\n", 0, 1, 204, 6, "No Content"},
  };
  // Input is not ended explicitly, so each text must complete by itself. Most rows do so with a
  // zero Content-Length, and the 204 row has no length field at all.
  for (const auto& c : cases) {
    ParseRun r = ParseIn(c.text, 0);
    ASSERT_EQ(Events{5}, r.EventList()) << c.name;
    KerMess* m = r.Last();
    EXPECT_EQ(0, DescOf(m)->Result) << c.name;
    const HTTP_S_MSG_HEAD_BASE* h = HeadOf(m);
    EXPECT_EQ(c.protocol, h->Protocol) << c.name;
    EXPECT_EQ(c.maj, h->VersionMaj) << c.name;
    HTTP_S_MSG_STATUS st;
    ASSERT_EQ(1, HttpMsgGetStatus(m, &st)) << c.name;
    EXPECT_EQ(c.code, st.Code) << c.name;
    EXPECT_EQ(c.value, st.Value) << c.name;
    void* reason = KerIeFindChild(KerMessFindIe(m, HTTP_IE_MSG_HEAD), HTTP_IE_MSG_REASON_FRASE);
    EXPECT_EQ(c.reason ? c.reason : "<none>", Str(reason)) << c.name;
  }
}

TEST(HttpParser, FoldedValuesKeepTheLineBreakWhereverTheInputIsCut) {
  // The two continuation lines start differently, one with two blanks and one with a tab, and both
  // must survive in the value together with the CR LF before them. From follows to show that the
  // folded value ends where the next field starts.
  std::string text = "GET / HTTP/1.1\r\nVia: a\r\n  b\r\n\tc\r\nFrom: x\r\n\r\n";
  // ParseIn ignores a cut at 0, so the first round is the uncut case. The others put the cut at
  // each possible position, including between CR and LF and right before a continuation line.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    ParseRun r = ParseIn(text, 0, {cut});
    ASSERT_EQ(Events{5}, r.EventList()) << cut;
    EXPECT_EQ("a\r\n  b\r\n\tc", Str(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_VIA))) << cut;
    EXPECT_EQ("x", Str(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_FROM))) << cut;
  }
}

TEST(HttpParser, LongLinesAcrossInputsAndTheHeaderBlockCap) {
  // The value makes a header line of 12 + 1100 = 1112 bytes. That is fine while the line lies in
  // one input, but too long once it has to be gathered from two.
  std::string longValue(1100, 'v');
  std::string text = "GET / HTTP/1.1\r\nUser-Agent: " + longValue + "\r\n\r\n";
  ParseRun whole = ParseIn(text, 0);
  EXPECT_EQ(0, DescOf(whole.Last())->Result);
  EXPECT_EQ(longValue, Str(KerMessFindIe(whole.Last(), HTTP_IE_MSG_HF_USER_AGENT)));
  // The last 10 bytes are six of the value and the two line ends, so the cut falls inside the long
  // line and forces it to be gathered across inputs.
  ParseRun split = ParseIn(text, 0, {text.size() - 10});
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_LENGTH, DescOf(split.Events.front().Mess)->Result);
  // A 1023-byte line copied across inputs is still accepted.
  std::string fits = "GET / HTTP/1.1\r\nVia: " + std::string(1023 - 5, 'v') + "\r\n\r\n";
  // "Via: " takes 5 of the 1023 bytes. Cutting 6 bytes before the end leaves two value bytes and
  // the line ends for the second input, so this line is gathered as well.
  ParseRun edge = ParseIn(fits, 0, {fits.size() - 6});
  EXPECT_EQ(0, DescOf(edge.Last())->Result);
  // Many lines in one input: the block is capped at 64 KiB.
  std::string big = "GET / HTTP/1.1\r\n";
  while (big.size() <= 70000) big += "Via: " + std::string(90, 'x') + "\r\n";
  // Each line is only 97 bytes with its line end, so no single line is too long and the total of
  // just over 70000 bytes is what must be refused.
  big += "\r\n";
  ParseRun capped = ParseIn(big, 0);
  ASSERT_FALSE(capped.Events.empty());
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_LENGTH, DescOf(capped.Events.front().Mess)->Result);
  EXPECT_EQ(HTTP_E_MSG_STATUS_BAD_REQUEST, DescOf(capped.Events.front().Mess)->Status);
}

// Rows list the result and status expected in the first event. Chunk sizes are hexadecimal, and in
// the "data after chunk" row a size of 1 covers only 'a', so 'b' stands where the line end is due.
TEST(HttpParser, MalformedInputTable) {
  struct Case {
    const char* name;
    const char* text;
    int32_t result, status;
    const char* body;
  } cases[] = {
      {"TE and CL: chunked wins", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 0, -1, "abcd"},
      {"conflicting CL", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 13, 16, ""},
      {"bad CL", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 13, 16, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 27, 16, ""},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", 27, 16, ""},
      {"chunk size of 16 digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", 27, 16, ""},
      {"data after chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", 28, 16, ""},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 14, 35, ""},
      {"coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 14, 35, ""},
      {"unknown method", "FETCH / HTTP/1.1\r\n\r\n", 8, -1, ""},
      {"bad version", "GET / HTTP/1\r\n\r\n", 9, -1, ""},
      {"no protocol", "GET /\r\n\r\n", 8, -1, ""},
      {"multipart too short", "POST / HTTP/1.1\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Length: 2\r\n\r\nab", 13, 16, ""},
  };
  for (const auto& c : cases) {
    ParseRun r = ParseIn(c.text, 0);
    ASSERT_FALSE(r.Events.empty()) << c.name;
    // Only the first event is compared, because these rows say nothing about what the parser makes
    // of the bytes after an error.
    KerMess* m = r.Events.front().Mess;
    EXPECT_EQ(5, r.Events.front().Event) << c.name;
    EXPECT_EQ(c.result, DescOf(m)->Result) << c.name;
    EXPECT_EQ(c.status, DescOf(m)->Status) << c.name;
    // A body is expected only where parsing succeeds; the empty strings in the error rows are
    // placeholders and are not compared.
    if (c.result == 0) {
      EXPECT_EQ(c.body, BodyOf(m)) << c.name;
    }
  }
}

TEST(HttpParser, ChunkedBodyJoinsOrSplitsByOption) {
  // Sizes are hexadecimal: 12c is 1 * 256 + 2 * 16 + 12 = 300, matching the run of 'p'. The first
  // size carries an extension and the last chunk is followed by a trailer; neither may leak into
  // the body.
  std::string text =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n12c\r\n" + std::string(300, 'p') +
      "\r\n0\r\nX-Trailer: t\r\n\r\n";
  ParseRun joined = ParseIn(text, 0);
  ASSERT_EQ(Events{5}, joined.EventList());
  EXPECT_EQ(1u, KerMessCountIe(joined.Last(), HTTP_IE_MSG_BODY));
  EXPECT_EQ("Wiki" + std::string(300, 'p'), BodyOf(joined.Last()));
  ParseRun perChunk = ParseIn(text, HTTP_PARSER_OPT_CHUNK_FIELDS);
  // One field for the 4-byte chunk and one for the 300-byte chunk; the closing chunk of size 0
  // adds none.
  EXPECT_EQ(2u, KerMessCountIe(perChunk.Last(), HTTP_IE_MSG_BODY));
}

TEST(HttpParser, ResponseWithoutLengthRunsToTheEnd) {
  std::string text = "HTTP/1.0 200 OK\r\nServer: s\r\n\r\nhello";
  // The head is 30 bytes long, so the cuts fall inside "Server" and after "hel". With no length
  // given, only the end of input can tell that "hello" is complete.
  ParseRun r = ParseIn(text, 0, {20, 33}, true);
  ASSERT_EQ(Events{5}, r.EventList());
  EXPECT_EQ("hello", BodyOf(r.Last()));
  // A counted body still missing bytes is not completed by the end of input.
  ParseRun cut = ParseIn("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 0, {}, true);
  EXPECT_TRUE(cut.Events.empty());
  // Single-buffer mode: the rest of the buffer is the body; a cut message is error 5.
  ParseRun single = ParseIn(text, HTTP_PARSER_OPT_SINGLE_BUFFER);
  ASSERT_EQ(Events{5}, single.EventList());
  EXPECT_EQ("hello", BodyOf(single.Last()));
  ParseRun cutSingle = ParseIn("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", HTTP_PARSER_OPT_SINGLE_BUFFER);
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_INVALID_MSG, DescOf(cutSingle.Last())->Result);
}

TEST(HttpParser, HeaderFieldsEmptyUnknownAndWithoutColon) {
  // Three odd lines in one head: a known name without a value, an unknown name, and text without a
  // colon. None of them stops the message.
  ParseRun r = ParseIn("GET / HTTP/1.1\r\nVia:\r\nX-Thing: 1\r\nnonsense\r\n\r\n", 0);
  KerMess* m = r.Last();
  // An empty value leaves neither a field nor its bit in HF, so the two ways of asking for Via
  // must agree.
  EXPECT_EQ(nullptr, KerMessFindIe(m, HTTP_IE_MSG_HF_VIA));
  EXPECT_FALSE(HttpHfTest(&DescOf(m)->HF, HTTP_E_MSG_HF_VIA));
  // The unknown field is kept as its whole line, name included, with Id 0. EXPECT_STREQ relies on
  // the value being zero-terminated.
  auto* inv = static_cast<HTTP_S_MSG_HF_INVALID*>(KerMessFindIe(m, HTTP_IE_MSG_HF_INVALID));
  ASSERT_NE(nullptr, inv);
  EXPECT_EQ(0, inv->Id);
  EXPECT_STREQ("X-Thing: 1", inv->Value);
  // The search continues from the previous hit, which also checks that invalid lines keep their
  // order of arrival.
  inv = static_cast<HTTP_S_MSG_HF_INVALID*>(KerMessFindNextIe(m, inv, HTTP_IE_MSG_HF_INVALID));
  ASSERT_NE(nullptr, inv);
  EXPECT_STREQ("nonsense", inv->Value);
  // IHF is indexed by the Id of the invalid fields, so the two entries with Id 0 set bit 0.
  EXPECT_TRUE(HttpHfTest(&DescOf(m)->IHF, 0));
}

TEST(HttpParser, SameErrorTwiceIsReportedOnce) {
  // The two bad requests give one event with result 8, and the good request after them still gets
  // through with result 0. This shows both that the repeat is suppressed and that the parser finds
  // the next message again.
  ParseRun r = ParseIn("FETCH / HTTP/1.1\r\n\r\nFETCH / HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\n", 0);
  ASSERT_EQ((Events{5, 5}), r.EventList());
  EXPECT_EQ(8, DescOf(r.Events[0].Mess)->Result);
  EXPECT_EQ(0, DescOf(r.Events[1].Mess)->Result);
  // Nothing more after the last message.
  ParseRun empty = ParseIn("", 0);
  EXPECT_TRUE(empty.Events.empty());
}

TEST(HttpParser, HeadEventThenBody) {
  // The head ends after 38 bytes, so the cuts at 10 and 40 split the status line and leave "he" in
  // the second piece. The head event carries the head, and the body arrives with event 5.
  ParseRun r = ParseIn("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", HTTP_PARSER_OPT_HEAD_EVENT, {10, 40});
  ASSERT_EQ((Events{1, 5}), r.EventList());
  EXPECT_NE(nullptr, HeadOf(r.Events[0].Mess));
  EXPECT_EQ("hello", BodyOf(r.Events[1].Mess));
}

// The first part contains "--Xy", a line that starts like the delimiter but is too short, so it
// must stay data. Text after the closing delimiter counts towards Content-Length but belongs to no
// part.
const char* kMultipart =
    "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 121\r\n\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\none\r\n--Xy\r\n"
    "--XyZ\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--XyZ--\r\nepilogue....";

TEST(HttpParser, MultipartWholeAndStreaming) {
  std::string text = kMultipart;
  // Guards the fixed Content-Length: editing the parts without adjusting it would make the later
  // checks fail for the wrong reason.
  ASSERT_EQ(121u, text.size() - text.find("\r\n\r\n") - 4);
  ParseRun whole = ParseIn(text, 0);
  ASSERT_EQ(Events{5}, whole.EventList());
  KerMess* m = whole.Last();
  EXPECT_EQ(0, DescOf(m)->Result);
  EXPECT_NE(nullptr, KerMessFindIe(m, HTTP_IE_MSG_END_HEADERS));
  void* b1 = KerMessFindIe(m, HTTP_IE_MSG_BODY);
  ASSERT_NE(nullptr, b1);
  // The line break before a delimiter belongs to the delimiter, so the part ends at "--Xy" without
  // a trailing CR LF.
  EXPECT_EQ("one\r\n--Xy", std::string(static_cast<char*>(b1), size_t(KerIeHeader(b1)->Len)));
  void* b2 = KerMessFindNextIe(m, b1, HTTP_IE_MSG_BODY);
  ASSERT_NE(nullptr, b2);
  EXPECT_EQ("two", std::string(static_cast<char*>(b2), size_t(KerIeHeader(b2)->Len)));
  EXPECT_NE(nullptr, KerMessFindIe(m, HTTP_IE_MSG_HF_CONTENT_DISPOSITION));

  // The same sequence must appear for one input and for single bytes, where delimiters and part
  // headers are split at all positions.
  for (auto cuts : {std::vector<size_t>{}, EveryByte(text.size())}) {
    ParseRun s = ParseIn(text, HTTP_PARSER_OPT_STREAMING, cuts);
    // How many data events a part gives depends on the cuts, so neighbouring 3s are folded into
    // one before comparing: 1 2 3 3 3 2 3 4 becomes 1 2 3 2 3 4.
    std::vector<int32_t> ev;
    for (int32_t e : s.EventList())
      if (ev.empty() || !(e == 3 && ev.back() == 3)) ev.push_back(e);
    EXPECT_EQ((Events{1, 2, 3, 2, 3, 4}), ev) << cuts.size();
    std::string data;
    for (auto& e : s.Events)
      if (e.Event == 3) data += BodyOf(e.Mess);
    // Joined without a separator, so a delimiter or part header that slipped into the data would
    // show up between the two parts.
    EXPECT_EQ("one\r\n--Xytwo", data) << cuts.size();
  }
}

// Every message of the corpus gives the same fields and events whole, byte by byte and in random
// splits.
TEST(HttpParser, CorpusIsIndependentOfHowTheInputIsCut) {
  const std::string corpus[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyHEAD / HTTP/1.1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "ICY 200 OK\r\nicy-name: radio\r\nicy-br: 128\r\nContent-Type: audio/mpeg\r\nContent-Length: 6\r\n\r\nmpmpmp",
      "HTTP/1.1 301 Moved\r\nLocation: http://u:p@[::1]:8080/a?b#c\r\nETag: \"e\"\r\nCache-Control: max-age=5, public\r\nContent-Length: 0\r\n\r\n",
      "GET / HTTP/1.1\r\nVia: one\r\n two\r\nX-Unknown: v\r\n\r\n",
      std::string(kMultipart),
      // Lines that whole input takes apart in place and a cut input byte by byte: blanks and tabs
      // around values, empty values, a blank before the colon, a line without a colon, a bare LF,
      // an empty line before the start line, chunk sizes with an extension and in upper case.
      "\r\nPOST /u HTTP/1.1\r\nHost:   h\r\nAccept:\r\nX-Empty:\r\nUser-Agent:\tt\tab \r\nFrom : f\r\n"
      "no colon here\r\nReferer: r\nTransfer-Encoding: chunked\r\n\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "C\r\n0123456789AB\r\n0\r\nTrailer: x\r\n\r\n",
      // Request lines whole input splits on its short path beside ones that only just miss it
      // (a colon, an escape, an absolute target, a lower-case method, two blanks, HTTP/2).
      "GET /a?b?c#d?e HTTP/1.1\r\n\r\nHEAD /x#f?g HTTP/1.0\r\n\r\nPUT /0123456789abcdefghij/klmnopq?r=s HTTP/1.9\r\n\r\n"
      "POST /p? HTTP/1.1\r\nContent-Length: 1\r\n\r\nzGET /a:b HTTP/1.1\r\n\r\nGET /a%41?%42 HTTP/1.1\r\n\r\n"
      "GET http://h:81/a HTTP/1.1\r\n\r\nget / HTTP/1.1\r\n\r\nGET  / HTTP/1.1\r\n\r\nGET / HTTP/2.0\r\n\r\n"
      "OPTIONS * HTTP/1.1\r\n\r\nGET /\x80\xff HTTP/1.1\r\n\r\n",
  };
  // A fixed seed gives the same splits on each run, so a failure can be repeated.
  std::mt19937 rng(46);
  for (const std::string& text : corpus) {
    for (uint32_t options : {0u, uint32_t(HTTP_PARSER_OPT_STREAMING), uint32_t(HTTP_PARSER_OPT_HEAD_EVENT)}) {
      // The uncut parse is the reference, not a hand-written expectation. Describe joins
      // neighbouring body pieces, so only real differences in fields, events or bytes count.
      std::string want = Describe(ParseIn(text, options));
      EXPECT_EQ(want, Describe(ParseIn(text, options, EveryByte(text.size())))) << text;
      for (int round = 0; round < 20; ++round) {
        std::vector<size_t> cuts;
        // Cuts about every seventh byte on average, giving pieces of mixed length that neither the
        // whole nor the single-byte run covers.
        for (size_t i = 1; i < text.size(); ++i)
          if (rng() % 7 == 0) cuts.push_back(i);
        ASSERT_EQ(want, Describe(ParseIn(text, options, cuts))) << text;
      }
    }
  }
}

}  // namespace

namespace {

// Data messages of several segments, cut at arbitrary points, parse as the same bytes do.
KerMess* DataOf(const std::string& bytes, size_t segments) {
  // The allocation covers the bytes plus 64 for each segment. The finished message is detached
  // from the reader and belongs to the caller.
  StrmDataReader r;
  StrmDataReaderInit(&r, StrmDataMessAlloc(uint32_t(bytes.size()) + 64 * uint32_t(segments)));
  size_t from = 0;
  for (size_t s = 0; s < segments; ++s) {
    // Each segment takes an equal share of what is left, and the last takes the rest: 10 bytes in
    // 3 segments give 3, 3 and 4. A share of 0 is skipped, so 1 byte in 3 segments ends up as a
    // single segment.
    size_t n = s + 1 == segments ? bytes.size() - from : (bytes.size() - from) / (segments - s);
    if (n) memcpy(StrmDataSegBytes(StrmDataReaderSegAppend(&r, uint32_t(n))), bytes.data() + from, n);
    from += n;
  }
  return StrmDataReaderDetach(&r);
}

TEST(HttpParserData, SegmentedDataMessagesGiveTheSameMessagesAndCredit) {
  std::string text = kMultipart;
  text += "GET /next HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  // The reference comes from the plain buffer calls, so this also compares the two ways of feeding
  // the parser with each other.
  std::string want = Describe(ParseIn(text, 0));
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    HttpMsgParser p{};
    HttpMsgParserInit(&p, 0, -1);
    size_t from = 0;
    ParseRun run;
    while (from < text.size()) {
      // Inputs of 1 to 40 bytes, the last one shortened to what remains, in up to three segments
      // each. Pulling until 0 after each append lets the parser use up what it can before more
      // arrives.
      size_t n = 1 + rng() % 40;
      if (from + n > text.size()) n = text.size() - from;
      HttpMsgParserAppend(&p, DataOf(text.substr(from, n), 1 + rng() % 3));
      from += n;
      KerMess* m;
      while (int32_t ev = HttpMsgParserPullData(&p, &m, nullptr)) run.Events.push_back({ev, m});
    }
    EXPECT_EQ(want, Describe(run));
    uint32_t credit = HttpMsgParserTakeConsumed(&p);
    credit += HttpMsgParserFlush(&p);  // the last input message is still being read
    // The sum must be exactly the bytes put in: less would mean an input was not credited, more
    // that one was counted twice.
    EXPECT_EQ(text.size(), credit);
  }
}

// Streamed body data that is the whole rest of an input data message is that message itself,
// trimmed to the body bytes; other body data is copied. Credit counts every input message once.
TEST(HttpParserData, StreamedBodyHandsOutTheInputMessageWhenItIsAllBody) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n";
  // DataOf splits "hijkl" into "hi" and "jkl". The first input is 39 head bytes and 3 body bytes
  // in two segments of 21, so "abc" lies wholly in the second.
  KerMess* in[] = {DataOf(head + "abc", 2), DataOf("defg", 1), DataOf("hijkl", 2)};
  HttpMsgParser p{};
  HttpMsgParserInit(&p, HTTP_PARSER_OPT_STREAMING, -1);
  struct Out {
    int32_t ev;
    KerMess* m;
    std::string data;
  };
  std::vector<Out> outs;
  for (KerMess* m : in) {
    HttpMsgParserAppend(&p, m);
    KerMess* out;
    // The bytes are copied out at once, but the message pointer is kept as well for the identity
    // checks below.
    while (int32_t ev = HttpMsgParserPullData(&p, &out, nullptr))
      outs.push_back({ev, out, ev == HTTP_PARSER_EV_BODY_DATA ? BodyOf(out) : std::string()});
  }
  ASSERT_EQ(6u, outs.size());
  EXPECT_EQ(HTTP_PARSER_EV_HEAD, outs[0].ev);
  // "abc" ends the first input: that message, its head bytes cut off.
  EXPECT_EQ((std::vector<std::string>{"abc", "defg", "hi", "jkl"}),
            (std::vector<std::string>{outs[1].data, outs[2].data, outs[3].data, outs[4].data}));
  EXPECT_EQ(in[0], outs[1].m);
  // 42 bytes went in and the 39 of the head are cut off, leaving 3.
  EXPECT_EQ(3u, StrmDataMessLen(outs[1].m));
  EXPECT_EQ(in[1], outs[2].m);
  EXPECT_NE(in[2], outs[3].m);  // "hi" is followed by another segment of the same input: a copy
  EXPECT_EQ(in[2], outs[4].m);
  EXPECT_EQ(HTTP_PARSER_EV_STREAM_END, outs[5].ev);
  EXPECT_EQ(head.size() + 12, HttpMsgParserTakeConsumed(&p) + HttpMsgParserFlush(&p));
  // Released only now: freeing a message earlier could let a later one reuse its address, and the
  // pointer comparisons would prove nothing. The inputs that were handed out are among these, so
  // they are not released separately.
  for (const Out& o : outs)
    if (o.m) KerMessRelease(o.m);
}

TEST(HttpParserData, ForwardingKeepsTheRawInput) {
  std::string text = "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET /q HTTP/1.1\r\n\r\n";
  HttpMsgParser p{};
  HttpMsgParserInit(&p, HTTP_PARSER_OPT_KEEP_RAW, -1);
  std::string last = "GET /r HTTP/1.1\r\n\r\n";
  // The first 30 bytes end inside the Content-Length name, so the first message spans two inputs,
  // and the second input also holds all of the following GET.
  KerMess* first = DataOf(text.substr(0, 30), 2);
  KerMess* ending = DataOf(last, 2);  // ends exactly with its message
  HttpMsgParserAppend(&p, first);
  HttpMsgParserAppend(&p, DataOf(text.substr(30), 1));
  HttpMsgParserAppend(&p, ending);
  KerMess* m;
  std::vector<int32_t> events;
  // All three inputs are queued before the first pull, so one drain has to cross the borders
  // between them.
  while (int32_t ev = HttpMsgParserPullData(&p, &m, nullptr)) {
    events.push_back(ev);
    if (ev == HTTP_PARSER_EV_HEAD) {
      EXPECT_EQ(std::string(), BodyOf(m));  // the body is not copied
    }
    if (m) KerMessRelease(m);
  }
  // Three messages give four events: only the POST, which has a body, is announced by a head event
  // before its 5.
  EXPECT_EQ((Events{1, 5, 5, 5}), events);
  std::string raw;
  // BodyOf returns the bytes of a data message, so joining the list shows that raw input is kept
  // complete and in order, across message borders.
  for (KerListNode* n = p.Raw.first; n; n = n->next) raw += BodyOf(static_cast<KerMess*>(n->item));
  EXPECT_EQ(text + last, raw);
  // Inputs consumed whole are kept themselves, also when a message ends exactly with one.
  EXPECT_EQ(first, p.Raw.first->item);
  EXPECT_EQ(ending, p.Raw.last->item);
  // No flush is needed to reach the full count, since the last input ends with its message and
  // nothing is left half read.
  EXPECT_EQ(text.size() + last.size(), HttpMsgParserTakeConsumed(&p));
  // Comes after the checks on the list, because it empties it.
  HttpMsgParserDropRaw(&p);
  EXPECT_EQ(nullptr, p.Raw.first);
  HttpMsgParserClear(&p);
}

}  // namespace
