/*
 * Checks how single values in HTTP messages are understood: URIs and host:port pairs, the date
 * forms, and the typed fields that the parser makes from header lines. URI and date cases call
 * their functions directly, while header cases go through WithHeader, which wraps one line in a
 * minimal request, and then read the field from the parsed message. Bad values must leave the
 * message usable and turn up as invalid header fields. Each case builds its own input, so the
 * tests depend on no order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zrlib/web/http/tests/HttpTestUtil.h"

namespace {

// A null slice gives an empty string, so a missing part compares equal to "".
std::string Text(KerStrSlice s) { return std::string(s.ptr ? s.ptr : "", s.len); }

// Parses a request with one header line and returns it.
ParseRun WithHeader(const std::string& line) {
  // The empty line ends the head and the request has no body, so the message is complete at once.
  return ParseIn("GET / HTTP/1.1\r\n" + line + "\r\n\r\n", 0);
}

TEST(HttpUri, SplitsTheParts) {
  struct Case {
    const char* name;
    const char* text;
    // 0 is expected for text that begins with a slash, -1 for a host without a scheme, and
    // otherwise the scheme's number, such as 26 for http.
    int32_t scheme;
    const char *user, *host, *path, *query, *fragment;
    // 0 when the text names no port or one that doesn't fit: 70000 is above 65535, so the port is
    // dropped while host and path stay.
    uint32_t port;
    // 4 or 6 when the host is an address literal, and 0 for a name.
    uint32_t ipVersion;
  } cases[] = {
      {"full with IPv6 literal", "http://us:pw@[::1]:8080/a/b?q=1#frag", 26, "us:pw", "[::1]", "/a/b", "q=1", "frag", 8080, 6},
      {"origin form", "/index.html", 0, "", "", "/index.html", "", "", 0, 0},
      {"host and port without scheme", "localhost:8080", -1, "", "localhost", "", "", "", 8080, 0},
      {"port out of range", "http://h:70000/", 26, "", "h", "/", "", "", 0, 0},
      {"IPv4 literal", "ws://10.0.0.1:81", 86, "", "10.0.0.1", "", "", "", 81, 4},
      {"known scheme without authority", "sip:alice@example.com", 65, "", "", "alice@example.com", "", "", 0, 0},
      {"query only", "/a?b", 0, "", "", "/a", "b", "", 0, 0},
      {"unclosed bracket", "http://[::1/x", 26, "", "", "/x", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    HttpUri u;
    // A length of -1 means that the text ends at its NUL.
    HttpUriParse(c.text, -1, &u);
    EXPECT_EQ(c.scheme, u.Scheme) << c.name;
    EXPECT_EQ(c.user, Text(u.User)) << c.name;
    // The parser leaves "us:pw" whole in User and does not split off a password.
    EXPECT_EQ(0u, u.Password.len) << c.name;
    EXPECT_EQ(c.host, Text(u.Host)) << c.name;
    EXPECT_EQ(c.path, Text(u.Path)) << c.name;
    EXPECT_EQ(c.query, Text(u.Query)) << c.name;
    EXPECT_EQ(c.fragment, Text(u.Fragment)) << c.name;
    EXPECT_EQ(c.port, u.Addr.Port) << c.name;
    EXPECT_EQ(c.ipVersion, u.Addr.Ip.Version) << c.name;
    // Raw covers the complete text even where a part was refused, as with the unclosed bracket.
    EXPECT_EQ(strlen(c.text), u.Raw.len) << c.name;
  }
}

// The URI group: raw text, base, then the six parts percent-decoded; a part with a bad escape has no
// field, and the group stays well formed inside an open container.
TEST(HttpUri, GroupFieldsAreDecodedInsideTheirContainer) {
  // In "us%65r" the escape stands for 'e', which gives "user". In "/a%2?ok" the question mark ends
  // the path after one hex digit, so the path has no field, while user and query still do.
  struct Case {
    const char* name;
    const char* text;
    const char* user;  // "<none>": no field
    const char* path;
    const char* query;
  } cases[] = {
      {"plain", "http://u@h/a/b?c", "u", "/a/b", "c"},
      {"escapes", "http://us%65r@h/a%20b?x%3Dy", "user", "/a b", "x=y"},
      {"bad escape drops only that part", "http://u@h/a%2?ok", "u", "<none>", "ok"},
      {"escape cut at the end", "/p?q%4", "", "/p", "<none>"},
  };
  for (const auto& c : cases) {
    HttpUri u;
    HttpUriParse(c.text, -1, &u);
    KerMess* m = KerMessNew(0, 0, 16);  // small, so that the group's room is reserved by growing
    void* outer = KerMessAddIe(&m, nullptr, HTTP_IE_MSG_HEAD, 0);
    // Message and container are passed by address because growing can move the message, which
    // would leave plain pointers behind.
    HttpUriToChildIes(&m, &outer, HTTP_IE_MSG_URI, &u);
    // A three-byte field after the group lets the check below walk past the group's end, where a
    // wrong group length would show.
    KerMessAddIe(&m, nullptr, HTTP_IE_MSG_BODY, 3);
    // The function passed in tells the check which fields are containers, so that it also descends
    // into the group.
    EXPECT_EQ(1, KerMessCheckIes(m, 4, [](int32_t id) { return int(id == HTTP_IE_MSG_HEAD || id == HTTP_IE_MSG_URI); }))
        << c.name;
    void* uri = KerIeFindChild(KerMessFindIe(m, HTTP_IE_MSG_HEAD), HTTP_IE_MSG_URI);
    ASSERT_NE(nullptr, uri) << c.name;
    auto str = [&](int32_t id) {
      KerStrSlice s{0, nullptr};
      return KerIeFindChildStr(uri, id, &s) ? std::string(s.ptr, s.len) : std::string("<none>");
    };
    EXPECT_EQ(c.text, str(HTTP_IE_MSG_URI_RAW)) << c.name;
    EXPECT_EQ(c.user, str(HTTP_IE_MSG_URI_USER)) << c.name;
    EXPECT_EQ(c.path, str(HTTP_IE_MSG_URI_PATH)) << c.name;
    EXPECT_EQ(c.query, str(HTTP_IE_MSG_URI_QUERY)) << c.name;
    KerMessRelease(m);
  }
}

// 17 reports a bracket that isn't closed or is followed by something other than a port, 22 a port
// with a character that is no digit. 65535 is the highest port that still passes.
TEST(HttpUri, HostPortResults) {
  HttpUri u;
  HttpUriInit(&u);
  KerStrSlice host;
  EXPECT_EQ(17, HttpUriParseHostPort(KerStrSliceOfStr("[::1"), 0, &host, &u.Addr));
  EXPECT_EQ(17, HttpUriParseHostPort(KerStrSliceOfStr("[::1]x"), 0, &host, &u.Addr));
  EXPECT_EQ(22, HttpUriParseHostPort(KerStrSliceOfStr("h:12a"), 0, &host, &u.Addr));
  EXPECT_EQ(0, HttpUriParseHostPort(KerStrSliceOfStr("h:65535"), 0, &host, &u.Addr));
  EXPECT_EQ(65535u, u.Addr.Port);
}

TEST(HttpDate, ThreeFormsAndTwoDigitYears) {
  struct Case {
    const char* text;
    // Months count from 1 and weekdays from 0 for Sunday. The weekday is taken from the text, not
    // worked out: 16 Nov 1994 was a Wednesday, yet "Sun" gives 0.
    int year, month, day, hour, dow;
  } good[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1994, 11, 6, 8, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 1994, 11, 6, 8, 0},
      {"Sun Nov 16 08:49:37 1994", 1994, 11, 16, 8, 0},
      {"Friday, 01-Jan-69 00:00:00 GMT", 2069, 1, 1, 0, 5},
      {"Friday, 01-Jan-71 00:00:00 GMT", 1971, 1, 1, 0, 5},
  };
  // A two-digit year is placed in a century: 69 becomes 2069, while 71 becomes 1971 and 94 becomes
  // 1994.
  for (const auto& c : good) {
    KER_S_TIME t;
    ASSERT_GT(HttpDateParse(KerStrSliceOfStr(c.text), 0, &t), 0) << c.text;
    EXPECT_EQ(c.year, t.Year) << c.text;
    EXPECT_EQ(c.month, t.Month) << c.text;
    EXPECT_EQ(c.day, t.Day) << c.text;
    EXPECT_EQ(c.hour, t.Hour) << c.text;
    EXPECT_EQ(c.dow, t.DayOfWeek) << c.text;
  }
  const char* bad[] = {"Sun, 06 Nov 1994 08:49:37", "Sun Nov  6 08:49:37 1994", "Xyz, 06 Nov 1994 08:49:37 GMT",
                       "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49 GMT", ""};
  // Each of these must fail as a whole with -1: a missing zone, an unknown weekday or month,
  // missing seconds and the empty string are not repaired.
  for (const char* b : bad) {
    KER_S_TIME t;
    EXPECT_EQ(-1, HttpDateParse(KerStrSliceOfStr(b), 0, &t)) << b;
  }
}

TEST(HttpValues, TypedFieldsOfHeaders) {
  {
    ParseRun r = ParseIn("GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nConnection: close\r\n\r\n", 0, {}, true);
    // An upgrade request without a length reads to the end of the connection.
    ASSERT_EQ(1u, r.Events.size());
    auto* bits = static_cast<uint32_t*>(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_CONNECTION));
    ASSERT_NE(nullptr, bits);
    // Two Connection lines end up in one field whose bits are joined: 1 | 4 | 2 = 7.
    EXPECT_EQ(1u | 4u | 2u, *bits);
    EXPECT_EQ(1u, KerMessCountIe(r.Last(), HTTP_IE_MSG_HF_CONNECTION));
  }
  {
    ParseRun r = WithHeader("Content-Type: multipart/form-data; boundary=\"abc\"");
    void* ct = KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_CONTENT_TYPE);
    auto* base = static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(KerIeFindChild(ct, HTTP_IE_MSG_CONTENT_TYPE_BASE));
    EXPECT_EQ(1, base->Type);
    EXPECT_EQ(2, base->Subtype);
    // The quotes around the boundary are removed.
    EXPECT_EQ("abc", Str(KerIeFindChild(ct, HTTP_IE_MSG_CONTENT_MULTIPART_BOUNDARY)));
  }
  {
    ParseRun r = WithHeader("Content-Type: audio/L16;rate=8000;channels=1");
    void* ct = KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_CONTENT_TYPE);
    auto* base = static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(KerIeFindChild(ct, HTTP_IE_MSG_CONTENT_TYPE_BASE));
    EXPECT_EQ(2, base->Type);
    EXPECT_EQ(1, base->Subtype);
    auto* f = static_cast<MEDIA_S_AUDIO_FORMAT*>(KerIeFindChild(ct, MEDIA_IE_AUDIO_FORMAT));
    ASSERT_NE(nullptr, f);
    // The type names no sample format, so it stays -1, while rate and channel count come from the
    // parameters.
    EXPECT_EQ(-1, f->SampleFormat);
    EXPECT_EQ(MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, f->ChannelLayout);
    EXPECT_EQ(8000, f->SampleRate);
  }
  {
    ParseRun r = WithHeader("Content-Type: text/html; charset=utf-8");
    void* ct = KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_CONTENT_TYPE);
    auto* base = static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(KerIeFindChild(ct, HTTP_IE_MSG_CONTENT_TYPE_BASE));
    EXPECT_EQ(0, base->Type);
    EXPECT_EQ(1, base->Subtype);
    // A parameter without a typed field of its own, here the charset, adds no child after the
    // base.
    EXPECT_EQ(nullptr, KerIeNextChild(ct, base));
  }
  {
    ParseRun r = WithHeader("Cache-Control: no-cache, max-age=60");
    auto* cc = static_cast<HTTP_S_MSG_CACHE_CONTROL*>(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_CACHE_CONTROL));
    // Directives are kept as bits of one number. A directive with an argument also puts its value
    // in Params, here 60.
    EXPECT_EQ((1u << 4) | 1u, cc->Directives);
    EXPECT_EQ(60u, cc->Params.MaxAge);
  }
  {
    ParseRun r = WithHeader("ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2");
    auto* info = static_cast<HTTP_S_MSG_ICE_AUDIO_INFO*>(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_ICE_AUDIO_INFO));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(44100, info->Format.SampleRate);
    EXPECT_EQ(MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, info->Format.ChannelLayout);
    // The bit rate is given in thousands in the header and stored in single bits per second: 128
    // becomes 128000.
    EXPECT_EQ(128000u, info->BitRate);
  }
  {
    ParseRun r = WithHeader("Upgrade: websocket, h2c/2.0, foo/1");
    void* g = KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_UPGRADE);
    auto* u = static_cast<HTTP_S_MSG_UPGRADE*>(KerIeFindChild(g, HTTP_IE_MSG_UPGRADE));
    // Children keep the order of the header, which is the sender's order of preference. The last
    // one, "foo", is unknown and is kept with protocol -1 instead of being dropped.
    EXPECT_EQ(2, u->Protocol);
    u = static_cast<HTTP_S_MSG_UPGRADE*>(KerIeNextChild(g, u));
    EXPECT_EQ(3, u->Protocol);
    EXPECT_STREQ("2.0", u->Version);
    u = static_cast<HTTP_S_MSG_UPGRADE*>(KerIeNextChild(g, u));
    EXPECT_EQ(-1, u->Protocol);
  }
  {
    ParseRun r = WithHeader("Host: [::1]:8080");
    void* g = KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_HOST);
    // Host is stored with the same child fields as a URI, and the address literal keeps its
    // brackets.
    EXPECT_EQ("[::1]", Str(KerIeFindChild(g, HTTP_IE_MSG_URI_HOST)));
    auto* base = static_cast<HTTP_S_MSG_URI_BASE*>(KerIeFindChild(g, HTTP_IE_MSG_URI_BASE));
    EXPECT_EQ(8080u, base->Addr.Port);
    EXPECT_EQ(6u, base->Addr.Ip.Version);
  }
}

TEST(HttpValues, DatesAndSecondsAndEtags) {
  struct Case {
    const char* line;
    int32_t id;
    // Tells how to read the value: 1 for a date, 0 for a plain number of seconds. "Expires: 0"
    // therefore counts as a number.
    int32_t dateTime;
    int64_t value;  // seconds, or 0 to only check DateTime
  } cases[] = {
      {"Expires: 0", HTTP_IE_MSG_HF_EXPIRES, 0, 0},
      {"Retry-After: 120", HTTP_IE_MSG_HF_RETRY_AFTER, 0, 120},
      {"Expires: Sun, 06 Nov 1994 08:49:37 GMT", HTTP_IE_MSG_HF_EXPIRES, 1, 0},
  };
  for (const auto& c : cases) {
    ParseRun r = WithHeader(c.line);
    auto* f = static_cast<HTTP_S_MSG_DATE_TIME_S64*>(KerMessFindIe(r.Last(), c.id));
    ASSERT_NE(nullptr, f) << c.line;
    EXPECT_EQ(c.dateTime, f->DateTime) << c.line;
    if (!c.dateTime) {
      EXPECT_EQ(c.value, f->TimeStamp) << c.line;
    }
  }
  {
    ParseRun r = WithHeader("Date: Sun, 06 Nov 1994 08:49:37 GMT");
    auto* stamp = static_cast<uint64_t*>(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_DATE));
    ASSERT_NE(nullptr, stamp);
    // 1994-11-06 08:49:37 UTC in 100-ns units since 1601.
    EXPECT_EQ((784111777ull + 11644473600ull) * 10000000ull, *stamp);
  }
  {
    // On the wire the value is W/"x\"y". The prefix sets Weak, and the backslash is gone from the
    // stored text.
    ParseRun r = WithHeader("ETag: W/\"x\\\"y\"");
    auto* e = static_cast<HTTP_S_MSG_ETAG*>(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_ETAG));
    EXPECT_EQ(1, e->Weak);
    // The tag's text starts 8 bytes into the field and ends with a NUL.
    EXPECT_STREQ("x\"y", reinterpret_cast<char*>(e) + 8);
  }
  {
    ParseRun r = WithHeader("ETag: *");
    auto* e = static_cast<HTTP_S_MSG_ETAG*>(KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_ETAG));
    EXPECT_EQ(1, e->Any);
  }
  {
    ParseRun r = WithHeader("If-None-Match: \"a\", W/\"b\"");
    void* g = KerMessFindIe(r.Last(), HTTP_IE_MSG_HF_IF_NONE_MATCH);
    // A list header becomes one container with a child for each tag, so the children are counted
    // by walking them.
    EXPECT_EQ(2u, [&] {
      uint32_t n = 0;
      for (void* c = KerIeFirstChild(g); c; c = KerIeNextChild(g, c)) ++n;
      return n;
    }());
  }
}

// A header whose value can't be read counts as invalid, not as present: its bit is clear in HF and
// set in IHF. The field made for it keeps the header's number, the reason and the value as sent.
TEST(HttpValues, BadValuesBecomeInvalidHeaderFields) {
  struct Case {
    const char* line;
    int32_t header;
    int32_t result;
  } cases[] = {
      {"Content-Length: 12a", HTTP_E_MSG_HF_CONTENT_LENGTH, HTTP_E_MSG_PARSER_RESULT_INVALID_DIGIT},
      {"ETag: abc", HTTP_E_MSG_HF_ETAG, HTTP_E_MSG_PARSER_RESULT_INVALID_QUOTED_STRING},
      {"Date: yesterday", HTTP_E_MSG_HF_DATE, HTTP_E_MSG_PARSER_RESULT_INVALID_DATE_TIME},
      {"ice-audio-info: ice-samplerate=44100;ice-channels=2", HTTP_E_MSG_HF_ICE_AUDIO_INFO, HTTP_E_MSG_PARSER_RESULT_INVALID_DIGIT},
      {"icy-br: -5", HTTP_E_MSG_HF_ICY_BR, HTTP_E_MSG_PARSER_RESULT_INVALID_DIGIT},
      {"Content-Type: multipart/mixed; boundary=\"\"", HTTP_E_MSG_HF_CONTENT_TYPE, HTTP_E_MSG_PARSER_RESULT_INVALID_QUOTED_STRING},
  };
  for (const auto& c : cases) {
    ParseRun r = WithHeader(c.line);
    KerMess* m = r.Last();
    const HTTP_S_MSG_PARSER_DESC* d = DescOf(m);
    EXPECT_FALSE(HttpHfTest(&d->HF, c.header)) << c.line;
    EXPECT_TRUE(HttpHfTest(&d->IHF, c.header)) << c.line;
    auto* inv = static_cast<HTTP_S_MSG_HF_INVALID*>(KerMessFindIe(m, HTTP_IE_MSG_HF_INVALID));
    ASSERT_NE(nullptr, inv) << c.line;
    EXPECT_EQ(c.header, inv->Id) << c.line;
    EXPECT_EQ(c.result, inv->Result) << c.line;
    std::string line = c.line;
    // The expected value starts two characters after the first colon, past the blank: "icy-br: -5"
    // gives "-5".
    EXPECT_EQ(line.substr(line.find(':') + 2), std::string(inv->Value)) << c.line;
  }
}

TEST(HttpValues, ContentLengthWithTrailingBlanksAndRepeats) {
  // Two lengths that agree count as one. The blanks after the first 3 are no part of the number,
  // and the body is cut to three bytes.
  ParseRun r = ParseIn("POST / HTTP/1.1\r\nContent-Length: 3  \r\nContent-Length: 3\r\n\r\nabc", 0);
  ASSERT_EQ(1u, r.Events.size());
  EXPECT_EQ(0, DescOf(r.Last())->Result);
  EXPECT_EQ(1u, KerMessCountIe(r.Last(), HTTP_IE_MSG_HF_CONTENT_LENGTH));
  EXPECT_EQ("abc", BodyOf(r.Last()));
}

}  // namespace
