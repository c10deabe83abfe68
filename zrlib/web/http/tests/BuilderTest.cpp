/*
 * Checks the message builder by writing through its functions and comparing the finished text byte
 * for byte. Each case runs init, begin with a data message, the writers, then finish, which closes
 * the headers and hands over a message that the test must release. The descriptor attached to that
 * message and the builder's overflow flag are checked where the text alone can't show the result.
 * The last cases go the other way: they parse a text, copy the parsed message into a builder and
 * expect the input back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zrlib/web/http/tests/HttpTestUtil.h"
#include "zrlib/web/http/HttpBuilder.h"

namespace {

// A builder with a fresh message; Finish hands the text out.
struct Built {
  HttpMsgBuilder b;
  explicit Built(uint32_t mode = 0, uint32_t size = 1280) {
    HttpMsgBuilderInit(&b, mode);
    HttpMsgBuilderBegin(&b, StrmDataMessAlloc(size), 0);
  }
  // Runs after Finish and also in tests that never finish, such as the boundary one, so Reset has
  // to cope with both states.
  ~Built() { HttpMsgBuilderReset(&b); }
  // The returned message belongs to the caller, who releases it; Text does so itself after copying
  // the characters out.
  KerMess* Finish() { return HttpMsgBuilderFinish(&b); }
  std::string Text() {
    KerMess* m = Finish();
    std::string t = TextOf(m);
    KerMessRelease(m);
    return t;
  }
};

TEST(HttpBuilder, RequestLineHostAndSizes) {
  Built w;
  HttpMsgBuilderRequestText(&w.b, HTTP_E_MSG_METHOD_GET, "/a?b", -1);
  // Port 80 is the default for plain TCP, so the Host line is expected without a port.
  HttpMsgBuilderHost(&w.b, HttpPortIfNotDefault(HTTP_CDRI_NET_TCP, 80), "example.com", -1);
  KerMess* m = w.Finish();
  std::string text = TextOf(m);
  EXPECT_EQ("GET /a?b HTTP/1.1\r\nHost: example.com\r\n\r\n", text);
  auto* d = static_cast<HTTP_S_MSG_BUILDER_DESC*>(KerMessFindIe(m, HTTP_IE_MSG_BUILDER_DESC));
  // The target starts after "GET ", which is 4 characters, and "/a?b" is itself 4 long.
  EXPECT_EQ(4u, d->UriOffset);
  EXPECT_EQ(4u, d->UriSize);
  // HeadersSize leaves out the CRLF of the closing blank line: the text has 40 characters, so 38
  // is expected.
  EXPECT_EQ(text.size() - 2, d->HeadersSize);
  EXPECT_EQ(HTTP_E_MSG_TYPE_REQUEST, d->Msg.Type);
  char target[8];
  EXPECT_EQ(4u, HttpMsgBuilderGetTarget(m, target, sizeof target));
  EXPECT_STREQ("/a?b", target);
  KerMessRelease(m);
}

TEST(HttpBuilder, TargetCutToTheBuffer) {
  Built w;
  HttpMsgBuilderRequestText(&w.b, HTTP_E_MSG_METHOD_GET, "/0123456789abcdefghi", -1);
  KerMess* m = w.Finish();
  char buf[8];
  // One of the 8 bytes goes to the terminator, and the result is the number of characters stored,
  // not the full target length of 20.
  EXPECT_EQ(7u, HttpMsgBuilderGetTarget(m, buf, sizeof buf));
  EXPECT_STREQ("/012345", buf);
  EXPECT_EQ(0u, HttpMsgBuilderGetTarget(m, buf, 0));
  KerMessRelease(m);
}

TEST(HttpBuilder, StatusLines) {
  struct Case {
    // This is the builder's own status value and not the HTTP code: 20 gives 404 and, further
    // down, 2 gives 200.
    int32_t value;
    const char* want;
  } cases[] = {{39, "HTTP/1.1 505 RTSP Version not supported\r\n"}, {40, "HTTP/1.1 400 Bad Request\r\n"}, {20, "HTTP/1.1 404 Not Found\r\n"}};
  for (auto c : cases) {
    Built w;
    HttpMsgBuilderStatusLine(&w.b, c.value, nullptr, 0);
    // Finish adds the blank line that ends the headers, hence the extra CRLF after the status
    // line.
    EXPECT_EQ(std::string(c.want) + "\r\n", w.Text()) << c.value;
  }
  Built w;
  HttpMsgBuilderStatusLine(&w.b, 2, nullptr, 0);
  HttpMsgBuilderEndHeaders(&w.b);
  HttpMsgBuilderEndHeaders(&w.b);  // a second end writes nothing
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", w.Text());
}

TEST(HttpBuilder, PercentEncodingAndUris) {
  HttpUri u;
  HttpUriInit(&u);
  u.Scheme = HTTP_E_MSG_URI_SCHEME_HTTP;
  // The colon and the at sign below are separators in a URL's user part, so inside a name or
  // password they must come out as %3A and %40.
  u.User = KerStrSliceOfStr("a:b");
  u.Password = KerStrSliceOfStr("p@ss");
  u.Host = KerStrSliceOfStr("h");
  u.Addr.Port = 81;
  u.Path = KerStrSliceOfStr("/x y\xC3%");
  // Slash and question mark are plain characters within a query, so this one is expected
  // unescaped.
  u.Query = KerStrSliceOfStr("q=/?");
  {
    Built w;
    HttpMsgBuilderUri(&w.b, HTTP_URI_ABSOLUTE, &u);
    EXPECT_EQ("http://a%3Ab:p%40ss@h:81/x%20y%C3%25?q=/?\r\n", w.Text());
  }
  {
    // Parts taken from a URL's text keep their escapes; a "%" that starts none is still encoded.
    HttpUri parsed;
    // "%2F" and "%3d" are whole escapes and stay as they are, lower case included. "%zz", "%4" and
    // the final "%" lack two hex digits, so their percent sign becomes "%25".
    HttpUriParse("http://h/a%2Fb%zz%4?q=%3d%", -1, &parsed);
    Built w;
    HttpMsgBuilderUri(&w.b, HTTP_URI_ORIGIN | HTTP_URI_KEEP_ESCAPES, &parsed);
    EXPECT_EQ("/a%2Fb%25zz%254?q=%3d%25\r\n", w.Text());
  }
  HttpUri pathOnly;
  HttpUriInit(&pathOnly);
  pathOnly.Path = KerStrSliceOfStr("/only");
  {
    Built w;
    // With no host set there is nothing to build an absolute form from, so the path alone is
    // written, or "/" when that is empty too.
    HttpMsgBuilderUri(&w.b, HTTP_URI_ABSOLUTE, &pathOnly);
    EXPECT_EQ("/only\r\n", w.Text());
  }
  pathOnly.Path = KerStrSlice{0, nullptr};
  {
    Built w;
    HttpMsgBuilderUri(&w.b, HTTP_URI_ABSOLUTE, &pathOnly);
    EXPECT_EQ("/\r\n", w.Text());
  }
}

TEST(HttpBuilder, ForwardedQuotesIpv6Only) {
  NET_S_TCPUDP_ADDR v6{}, v4{};
  ASSERT_TRUE(NetAddrFromText(&v6.Ip, "::1", -1));
  v6.Port = 8080;
  ASSERT_TRUE(NetAddrFromText(&v4.Ip, "10.0.0.1", -1));
  Built w;
  // The first address becomes "by" and the second "for". The IPv4 port is zero and is left out;
  // the IPv6 address needs brackets, and then quotes around it and its port.
  HttpMsgBuilderForwarded(&w.b, &v4, &v6, nullptr, HTTP_CDRI_NET_TLS_FLT);
  EXPECT_EQ("Forwarded: by=10.0.0.1;for=\"[::1]:8080\";proto=https\r\n\r\n", w.Text());
}

TEST(HttpBuilder, GeneratedBoundaryIs32UpperCaseHexDigits) {
  Built w;
  HttpMsgBuilderSetBoundary(&w.b, nullptr, 0);
  // The first boundary stays once set: taking this one would make the length 7 instead of 32.
  HttpMsgBuilderSetBoundary(&w.b, "ignored", -1);
  std::string boundary(w.b.Boundary, w.b.BoundaryLength);
  ASSERT_EQ(32u, boundary.size());
  for (char c : boundary) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << boundary;
}

TEST(HttpBuilder, DatesAndTypedHeaders) {
  Built w;
  HttpMsgBuilderHeaderName(&w.b, HTTP_E_MSG_HF_DATE);
  // The date is counted in 100-nanosecond ticks since 1601, so the Unix seconds are moved by the
  // 11644473600 seconds between 1601 and 1970 and then scaled.
  HttpMsgBuilderDate(&w.b, (784111777ull + 11644473600ull) * 10000000ull);
  // The date writer adds only the value, so the line end is appended by hand; the typed writers
  // below end their own lines.
  HttpMsgBuilderAppend(&w.b, "\r\n", -1);
  HttpMsgBuilderConnection(&w.b, 1 | 4);
  HTTP_S_MSG_CACHE_CONTROL_PARAMS params{60, 0, 0};
  HttpMsgBuilderCacheControl(&w.b, 1 | (1 << 4), &params);
  HTTP_S_MSG_CONTENT_TYPE_BASE any{-1, -1};
  HttpMsgBuilderAccept(&w.b, &any, 1);
  HttpMsgBuilderContentType(&w.b, 2, 1, ";rate=%d", 8000);
  EXPECT_EQ(
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: keep-alive,upgrade\r\nCache-Control: max-age=60,no-cache\r\n"
      "Accept: */*\r\nContent-Type: audio/l16;rate=8000\r\n\r\n",
      w.Text());
}

// Overflow also marks refused text. A line break or NUL inside a value would let it start a header
// of its own, so the finished message carries its descriptor but no data.
TEST(HttpBuilder, ResponseSplittingSetsOverflowAndDropsTheText) {
  struct Case {
    const char* name;
    void (*write)(HttpMsgBuilder*);
  } cases[] = {
      {"header value with CRLF", [](HttpMsgBuilder* b) { HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_VIA, "x\r\nSet-Cookie: a=b", -1); }},
      {"header value with LF", [](HttpMsgBuilder* b) { HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_VIA, "x\nEvil: 1", -1); }},
      {"header value with NUL", [](HttpMsgBuilder* b) { HttpMsgBuilderHeader(b, HTTP_E_MSG_HF_VIA, "x\0y", 3); }},
      {"target with CR", [](HttpMsgBuilder* b) { HttpMsgBuilderRequestText(b, 0, "/a\r\nHost: evil", -1); }},
      {"formatted target with LF", [](HttpMsgBuilder* b) { HttpMsgBuilderRequestFormat(b, 0, "/%s", "a\nb"); }},
      {"formatted line", [](HttpMsgBuilder* b) { HttpMsgBuilderLine(b, "X-A: %s", "1\r\nX-B: 2"); }},
      {"host", [](HttpMsgBuilder* b) { HttpMsgBuilderHost(b, 0, "h\r\nX: y", -1); }},
  };
  for (const auto& c : cases) {
    Built w;
    c.write(&w.b);
    EXPECT_EQ(1u, w.b.Overflow) << c.name;
    KerMess* m = w.Finish();
    EXPECT_EQ(nullptr, KerMessFindIe(m, CDRI3_IE_DATA)) << c.name;
    EXPECT_NE(nullptr, KerMessFindIe(m, HTTP_IE_MSG_BUILDER_DESC)) << c.name;
    KerMessRelease(m);
  }
  // A CRLF followed by a space continues the same header, so it can't begin a new one and is
  // accepted.
  Built folded;
  HttpMsgBuilderHeader(&folded.b, HTTP_E_MSG_HF_VIA, "a\r\n b", -1);
  EXPECT_EQ(0u, folded.b.Overflow);
}

TEST(HttpBuilder, GrowthAndOverflowAtTheTextLimit) {
  Built w(0, 256);
  std::string chunk(100000, 'x');
  for (int i = 0; i < 30; ++i) HttpMsgBuilderAppend(&w.b, chunk.data(), int32_t(chunk.size()));
  EXPECT_EQ(0u, w.b.Overflow);
  EXPECT_EQ(3000000u, w.b.Length);
  // About 268 million bytes on top of the 3 million already written are refused with null, and
  // Length stays as it was.
  EXPECT_EQ(nullptr, HttpMsgBuilderReserve(&w.b, 0xFFFFFF7u));
  EXPECT_EQ(1u, w.b.Overflow);
  HttpMsgBuilderAppend(&w.b, "y", 1);  // smaller writes still fit
  EXPECT_EQ(3000001u, w.b.Length);
  KerMess* m = w.Finish();
  // The flag outlasts the later write that succeeded, so Finish still drops the whole text.
  EXPECT_EQ(nullptr, KerMessFindIe(m, CDRI3_IE_DATA));
  KerMessRelease(m);
}

TEST(HttpBuilder, ChunkWrap) {
  KerMess* data = StrmDataMessAlloc(512);
  memset(StrmDataAppend(&data, 300), 'z', 300);
  KerMess* chunk = HttpChunkWrap(data);
  // Chunk sizes are hexadecimal: 300 is 12c. Only the wrapped message is released, as the wrap
  // takes over the data message.
  EXPECT_EQ("12c\r\n" + std::string(300, 'z') + "\r\n", TextOf(chunk));
  KerMessRelease(chunk);
}

// The parsed message is only read here and stays with the caller.
std::string Copy(KerMess* parsed, uint32_t mode = 0) {
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, mode);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(HttpMsgSizeHint(parsed)), 0);
  HttpMsgBuilderCopyMessage(&b, parsed);
  KerMess* m = HttpMsgBuilderFinish(&b);
  std::string t = TextOf(m);
  KerMessRelease(m);
  return t;
}

TEST(HttpBuilder, CopiesOfParsedMessagesComeOutAsTheSameText) {
  const std::string same[] = {
      "GET /a%20b?c=d HTTP/1.1\r\nHost: example.com:81\r\nUser-Agent: t/1\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: 4\r\nX-Unknown: v\r\nETag: W/\"e\"\r\nCache-Control: max-age=5,public\r\n\r\nbody",
      "ICY 200 OK\r\nicy-br: 128\r\nContent-Type: audio/mpeg\r\nContent-Length: 2\r\n\r\nmp",
      "HTTP/1.1 301 Moved\r\nLocation: http://u:p@[::1]:8080/a?b#c\r\nContent-Length: 0\r\n\r\n",
      "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data;boundary=\"XyZ\"\r\nContent-Length: 71\r\n\r\n"
      "--XyZ\r\nContent-Disposition: a\r\n\r\none\r\n--XyZ\r\nVia: v\r\n\r\ntwo\r\n--XyZ--\r\n",
  };
  // One body field per chunk keeps the chunk sizes.
  for (const std::string& text : same) {
    ParseRun r = ParseIn(text, HTTP_PARSER_OPT_CHUNK_FIELDS);
    ASSERT_EQ(1u, r.Events.size()) << text;
    ASSERT_EQ(0, DescOf(r.Last())->Result) << text;
    // The multipart text is only parsed in this loop; copying it is compared in the part-by-part
    // test below.
    if (text.find("multipart") == std::string::npos) {
      EXPECT_EQ(text, Copy(r.Last())) << text;
    }
  }
  // Raw mode leaves a chunked body open.
  ParseRun chunked = ParseIn(same[1], HTTP_PARSER_OPT_CHUNK_FIELDS);
  // The five characters cut off are "0", CRLF, CRLF, the last chunk that ends a chunked body.
  EXPECT_EQ(same[1].substr(0, same[1].size() - 5), Copy(chunked.Last(), HTTP_BUILDER_MODE_RAW));
}

TEST(HttpBuilder, MultipartCopyPartByPart) {
  std::string text = "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data;boundary=\"XyZ\"\r\nContent-Length: 71\r\n\r\n"
                     "--XyZ\r\nContent-Disposition: a\r\n\r\none\r\n--XyZ\r\nVia: v\r\n\r\ntwo\r\n--XyZ--\r\n";
  ParseRun r = ParseIn(text, HTTP_PARSER_OPT_STREAMING);
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(1280), 0);
  // Streaming hands the message out in pieces. They go in order into one builder, between a single
  // begin and finish, so they join into one text; events without a message add nothing.
  for (auto& e : r.Events) {
    if (e.Mess) CopyHandedOut(&b, e);
  }
  KerMess* m = HttpMsgBuilderFinish(&b);
  EXPECT_EQ(text, TextOf(m));
  KerMessRelease(m);
}

}  // namespace
