/*
 * Checks the name tables behind the HTTP code in both directions: text to number, number to text,
 * and header or status rows by each of their keys. Small case tables pair texts that must be found
 * with near misses that must give -1 or a null row. Further tests walk whole tables to prove that
 * a name leads back to its own value, probe the first value outside a range, and check the port
 * and transport helpers. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zrlib/web/http/Http.h"

namespace {

KerStrSlice S(const char* t) { return KerStrSliceOfStr(t); }
std::string Text(KerStrSlice s) { return s.ptr ? std::string(s.ptr, s.len) : "<none>"; }

TEST(HttpTables, ReverseLookupsIgnoreCaseAndRefuseNearMisses) {
  struct Case {
    const char* name;
    // The lookup under test is part of the case, so one loop can cover functions for quite
    // different tables.
    int32_t (*lookup)(KerStrSlice);
    const char* text;
    // -1 stands for text that names nothing. The empty scheme is the exception: it gives 0, while
    // an empty method or content type gives -1.
    int32_t want;
  } cases[] = {
      {"method mixed case", HttpMethodFromText, "gEt", 0},
      {"method with a letter added", HttpMethodFromText, "GETS", -1},
      {"patch", HttpMethodFromText, "PATCH", 8},
      {"scheme rtsps", HttpUriSchemeFromText, "rtsps", 60},
      {"scheme MMS", HttpUriSchemeFromText, "MMS", 95},
      {"scheme unknown", HttpUriSchemeFromText, "foo", -1},
      {"scheme empty", HttpUriSchemeFromText, "", 0},
      {"status 200", HttpStatusFromText, "200", 2},
      {"status without row", HttpStatusFromText, "299", -1},
      {"status short", HttpStatusFromText, "20", -1},
      {"short day before long", HttpDayFromText, "Fri", 5},
      {"long day", HttpDayFromText, "FRIDAY", 12},
      {"dtmf before dtmf-relay", HttpAppTypeFromText, "dtmf", 7},
      {"dtmf-relay", HttpAppTypeFromText, "dtmf-relay", 8},
      {"audio L16", HttpAudioTypeFromText, "L16", 1},
      {"multipart param", HttpMultipartParamFromText, "Boundary", 0},
      {"upgrade websocket", HttpUpgradeProtocolFromText, "WebSocket", 2},
      {"cache dir", HttpCacheDirFromText, "stale-while-revalidate", 13},
      {"method same length", HttpMethodFromText, "GEX", -1},
      {"method longer than a word", HttpMethodFromText, "CONNECTED", -1},
      {"method empty", HttpMethodFromText, "", -1},
      {"protocol lower case", HttpProtocolFromText, "http", 0},
      {"protocol ICY", HttpProtocolFromText, "ICY", 1},
      {"protocol with a letter added", HttpProtocolFromText, "HTTPS", -1},
      {"content type empty", HttpContentTypeFromText, "", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.lookup(S(c.text))) << c.name;
}

// The loop limits are the table sizes, so a new row needs its limit raised here. Two rows with the
// same name would fail, because a lookup can return only one of the two values.
TEST(HttpTables, EveryNameLooksUpToItsOwnValue) {
  for (int32_t v = 0; v < 96; ++v) EXPECT_EQ(v, HttpUriSchemeFromText(HttpUriSchemeName(v))) << v;
  for (int32_t v = 0; v < 35; ++v) EXPECT_EQ(v, HttpAudioTypeFromText(HttpAudioTypeName(v))) << v;
  for (int32_t v = 0; v < 23; ++v) EXPECT_EQ(v, HttpAppTypeFromText(HttpAppTypeName(v))) << v;
  for (int32_t v = 0; v < 14; ++v) EXPECT_EQ(v, HttpDayFromText(HttpDayName(v))) << v;
  for (int32_t v = 0; v < 40; ++v) {
    const HttpStatusDesc* row = HttpStatusRow(v);
    // An assertion rather than an expectation, since the next lines read through the pointer.
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(v, HttpStatusFromText(row->CodeText));
    EXPECT_EQ(v, HttpStatusFromCode(uint32_t(row->Code)));
  }
  uint32_t count;
  const HttpHeaderDesc* rows = HttpHeaderTable(&count);
  ASSERT_EQ(73u, count);
  for (uint32_t i = 1; i < count; ++i) {
    // The addresses are compared, not the contents: a lookup must return the row inside the table
    // itself.
    EXPECT_EQ(&rows[i], HttpHeaderByName(rows[i].Name)) << Text(rows[i].Name);
    EXPECT_EQ(&rows[i], HttpHeaderById(rows[i].Number));
    // Field ids run in step with header numbers: number 72 gives 666 + 72 = 738.
    EXPECT_EQ(&rows[i], HttpHeaderByIe(666 + rows[i].Number));
  }
}

// Probes the edges: methods end at 8, status rows at 39 and headers at 72, so field ids end at
// 738, and 739 and 665 lie just outside.
TEST(HttpTables, NameLookupsOutOfRangeGiveNone) {
  EXPECT_EQ(nullptr, HttpMethodText(9));
  EXPECT_EQ(nullptr, HttpMethodName(-1).ptr);
  EXPECT_STREQ("PATCH", HttpMethodText(8));
  EXPECT_EQ(nullptr, HttpStatusRow(40));
  EXPECT_EQ(nullptr, HttpHeaderById(73));
  EXPECT_EQ(nullptr, HttpHeaderByIe(739));
  EXPECT_EQ(nullptr, HttpHeaderByIe(665));
}

// A numeric code without a row falls back to a value for its class: 299 gives 2, the value of 200,
// whereas the text "299" gives -1 above. 99 and 599 get the same value as 499, and 404 has its own
// row.
TEST(HttpTables, StatusRowsAndClassFallback) {
  const HttpStatusDesc* rtsp = HttpStatusRow(39);
  EXPECT_EQ(505, rtsp->Code);
  EXPECT_EQ("RTSP Version not supported", Text(rtsp->Reason));
  struct {
    uint32_t code;
    int32_t value;
  } cases[] = {{299, 2}, {499, 16}, {99, 16}, {150, 0}, {399, 9}, {599, 16}, {404, 20}};
  for (auto c : cases) EXPECT_EQ(c.value, HttpStatusFromCode(c.code)) << c.code;
}

TEST(HttpTables, HeaderByNameFindsAnyCaseAndRefusesUnknown) {
  EXPECT_EQ(2, HttpHeaderByName(S("content-length"))->Number);
  EXPECT_EQ(72, HttpHeaderByName(S("QOVUSERID"))->Number);
  EXPECT_EQ(738, HttpHeaderByName(S("QovUserId"))->IeId);
  EXPECT_EQ(nullptr, HttpHeaderByName(S("")));
  EXPECT_EQ(nullptr, HttpHeaderByName(S("X-Unknown")));
  EXPECT_EQ(nullptr, HttpHeaderByName(S("Content-Lengt")));
  // Names of eight bytes or more are compared a word at a time: a difference in the first word, in
  // the overlapping last word or only in case, and bytes that merely fold alike.
  EXPECT_EQ(54, HttpHeaderByName(S("sEC-wEBsOCKET-aCCEPT"))->Number);
  EXPECT_EQ(53, HttpHeaderByName(S("SEC-WEBSOCKET-EXTENSIONS"))->Number);
  // Twenty bytes like the real name, with the difference at byte 18, which only the last word,
  // bytes 12 to 19, covers.
  EXPECT_EQ(nullptr, HttpHeaderByName(S("Sec-WebSocket-Acceqt")));
  EXPECT_EQ(nullptr, HttpHeaderByName(S("Xontent-Length")));
  EXPECT_EQ(nullptr, HttpHeaderByName(S("Content\rLength")));  // CR | 0x20 would be '-'
  // 0xC5 is 'E' with the top bit set, so a comparison that masked off too much would take it for a
  // letter.
  EXPECT_EQ(nullptr, HttpHeaderByName(S("Content-L\xc5ngth")));
  EXPECT_EQ(nullptr, HttpHeaderByName(S("Sec-WebSocket-Extensions-And-More-Than-32")));
  // The length is given by hand because a NUL sits inside the name.
  EXPECT_EQ(nullptr, HttpHeaderByName(KerStrSlice{4, "Da\0e"}));
}

TEST(HttpTables, PortHelpers) {
  EXPECT_EQ(443, HttpPortIfNotDefault(HTTP_CDRI_NET_TCP, 443));
  // A port that is the transport's default comes back as 0, meaning it need not be written.
  // Transport 17 has no default, so 80 is kept below.
  EXPECT_EQ(0, HttpPortIfNotDefault(HTTP_CDRI_NET_TLS_FLT, 443));
  EXPECT_EQ(0, HttpPortIfNotDefault(HTTP_CDRI_NET_TCP, 80));
  EXPECT_EQ(80, HttpPortIfNotDefault(17, 80));
  EXPECT_EQ(443, HttpPortOrDefault(HTTP_CDRI_NET_TLS_FLT, 0));
  EXPECT_EQ(0, HttpPortOrDefault(17, 0));
  EXPECT_EQ(8080, HttpPortOrDefault(HTTP_CDRI_NET_TCP, 8080));
  // -7 is the fallback argument, chosen to be no transport, so the last line shows when it is
  // returned.
  EXPECT_EQ(HTTP_CDRI_NET_TLS_FLT, HttpSchemeTransport(HTTP_E_MSG_URI_SCHEME_WSS, -7));
  EXPECT_EQ(HTTP_CDRI_NET_TCP, HttpSchemeTransport(HTTP_E_MSG_URI_SCHEME_HTTP, -7));
  EXPECT_EQ(-7, HttpSchemeTransport(HTTP_E_MSG_URI_SCHEME_SIP, -7));
}

}  // namespace
