// Routing rules from an update message, their matching, and the checks and rewriting of a request
// head before it goes to a backend.
#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>

#include <sstream>
#include <string>

#include "zrlib/web/http/HttpParser.h"
#include "zrlib/web/webproxy/WebProxyRules.h"

namespace {

// Packs a fixed record and its text into one element: the record's bytes first, then the text,
// then a NUL. The size passed covers all three, so an empty text still adds one byte and the text
// starts right at offset size.
void AddWithText(KerMess** m, int32_t id, const void* record, uint32_t size, const std::string& text) {
  std::string bytes(static_cast<const char*>(record), size);
  bytes += text;
  bytes += '\0';
  KerMessAddIe(m, bytes.data(), id, uint32_t(bytes.size()));
}

// One routing rule as the tests write it. Methods is a mask with one bit per method, so kGet |
// kPost takes both. A field left at -1 takes that test out of the rule: the plain GET rules below
// match requests with neither a content type nor an upgrade.
struct RuleRow {
  int32_t Client;
  int32_t Type;
  const char* Path;
  uint32_t Methods;
  int32_t ContentType = -1, ContentSubtype = -1, Upgrade = -1;
};

// Builds the update in the order config, rules, clients, so a rule comes before the client it
// names and whoever reads the message has to pair them by id. The caller owns the result and
// releases it.
KerMess* Update(const std::vector<RuleRow>& rules) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_UPDATE_IND, 1024);
  NET_S_PVD_WEB_PROXY_CONFIG config{7, 16, 8080, 8443, 0, 1, 0xF};
  KerMessAddIe(&m, &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
  for (const RuleRow& r : rules) {
    NET_S_PVD_WEB_PROXY_RULE rule{r.Client, 0, r.Type, int32_t(r.Methods), r.ContentType, r.ContentSubtype, r.Upgrade};
    AddWithText(&m, NET_IE_PVD_WEB_PROXY_RULE, &rule, sizeof rule, r.Path);
  }
  // These three clients cover the cases a rule can meet: an address literal, a name, and an empty
  // host. Any other id in a rule, such as 9, names no client at all.
  for (auto [id, host] : {std::pair<int32_t, const char*>{1, "127.0.0.1"}, {2, "backend.example"}, {3, ""}}) {
    // The port follows from the id, so a test can tell which client a rule was joined with: client
    // 1 gives 9001, client 2 gives 9002.
    NET_S_PVD_WEB_PROXY_CLIENT client{id, 9000 + id};
    AddWithText(&m, NET_IE_PVD_WEB_PROXY_CLIENT, &client, sizeof client, host);
  }
  return m;
}

// Returns the first message the parser yields for the text, or null when it yields none. Later
// messages are released here; the returned one belongs to the caller and outlives the parser,
// which is cleared before the return.
KerMess* Parse(const std::string& text) {
  HttpMsgParser p{};
  HttpMsgParserInit(&p, 0, KER_TRACE_ID_NONE);
  HttpMsgParserSetHeadEvent(&p);
  HttpMsgParserInput(&p, text.data(), uint32_t(text.size()));
  KerMess* m = nullptr;
  KerMess* got = nullptr;
  while (HttpMsgParserPull(&p, &m, nullptr)) {
    if (m && !got)
      got = m;
    else if (m)
      KerMessRelease(m);
  }
  HttpMsgParserClear(&p);
  return got;
}

constexpr uint32_t kGet = 1u << HTTP_E_MSG_METHOD_GET;
constexpr uint32_t kPost = 1u << HTTP_E_MSG_METHOD_POST;

TEST(WebProxyRules, TheWildcardTakesTheFirstOccurrenceOfEachSegment) {
  const struct {
    const char* Pattern;
    const char* Text;
    bool Matches;
  } rows[] = {
      {"/api/*/status", "/API/one/status", true},    {"/api/*/status", "/api/one/status/x", false},
      {"*.js", "/a.js", true},                        {"*.js", "/a.js/b.js", false},
      {"/static/*", "/static/", true},                {"/static/*", "/stat", false},
      {"/a*b*c", "/aXbYc", true},                     {"/a*b*c", "/aXcYb", false},
      {"/exact", "/EXACT", true},                     {"/exact", "/exact/", false},
      {"**", "", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.Matches, WebProxyWildcardMatch(KerStrSliceOfStr(row.Pattern), KerStrSliceOfStr(row.Text)))
        << row.Pattern << " ~ " << row.Text;
}

TEST(WebProxyRules, TheFirstRuleThatPassesEveryTestWinsAndRulesWithoutAHostAreDropped) {
  KerMess* update = Update({
      {3, WEB_PROXY_RULE_ANY, "", kGet},  // client without a host: dropped
      {9, WEB_PROXY_RULE_ANY, "", kGet},  // no such client: dropped
      {1, WEB_PROXY_RULE_PATH_WILDCARD, "/api/*/status", kGet},
      {2, WEB_PROXY_RULE_PATH_START_WITH, "/upload", kPost, HTTP_E_MSG_CONTENT_TYPE_AUDIO, -1},
      {2, WEB_PROXY_RULE_PATH_EXACT, "/ws", kGet, -1, -1, HTTP_E_MSG_UPGRADE_PROTOCOL_WEBSOCKET},
      {2, WEB_PROXY_RULE_ANY, "", kGet},
  });
  std::vector<WebProxyRule> rules = WebProxyRulesFromUpdate(update);
  // The rules are used long after this release, so they must hold copies of their texts and not
  // point into the update.
  KerMessRelease(update);
  // An ASSERT, because the lines below index into the vector and must not run with fewer rules.
  ASSERT_EQ(4u, rules.size());
  // A literal host is turned into an address, here version 4; a name leaves the version at 0 and
  // is kept as text in ClientHost.
  EXPECT_EQ(4, rules[0].ClientAddr.Version);
  EXPECT_EQ(9001, rules[0].ClientPort);
  EXPECT_EQ(0, rules[1].ClientAddr.Version) << "a name stays a name";
  EXPECT_EQ("backend.example", rules[1].ClientHost);

  // The rows depend on rule order. GET /ws with the upgrade stops at rule 2, and without it falls
  // through to rule 3. The text/plain upload fails rule 1 on its content type, and rule 3 takes
  // only GET, so nothing is left for it.
  const struct {
    const char* Row;
    std::string Request;
    int Rule;  // index, -1 none
  } rows[] = {
      {"wildcard", "GET /API/7/status HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"wildcard with text behind falls through", "GET /api/7/status/x HTTP/1.1\r\nHost: a\r\n\r\n", 3},
      {"a method no rule takes", "DELETE /api/7/status HTTP/1.1\r\nHost: a\r\n\r\n", -1},
      {"content type", "POST /upload/a HTTP/1.1\r\nHost: a\r\nContent-Type: audio/mpeg\r\nContent-Length: 0\r\n\r\n",
       1},
      {"another content type", "POST /upload/a HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       -1},
      {"upgrade", "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 2},
      {"no upgrade", "GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    KerMess* request = Parse(row.Request);
    ASSERT_NE(nullptr, request);
    const WebProxyRule* rule = WebProxyMatchRule(rules, request);
    // Compares addresses, not contents: the match points into the vector itself, so such a pointer
    // holds only while the vector is neither changed nor destroyed.
    EXPECT_EQ(row.Rule < 0 ? nullptr : &rules[size_t(row.Rule)], rule);
    KerMessRelease(request);
  }
}

TEST(WebProxyRules, SmugglingShapesAreRefusedAndTheBrowsersForwardedLinesNeverReachTheBackend) {
  // The stray-byte row splits its literal after \xF8 because a hex escape takes in every hex digit
  // that follows, and the F of "Forwarded" is one.
  const struct {
    const char* Row;
    std::string Head;
    bool Refused;
    int32_t Status = 0;  // the answer owed to the browser (0: closed without one)
  } rows[] = {
      {"plain", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", false},
      {"both lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", true},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n", true},
      {"a stray byte before a name",
       "GET / HTTP/1.1\r\nHost: a\r\n\xF8"
       "Forwarded: for=x\r\n\r\n",
       true},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost: a\r\nForwarded : for=x\r\n\r\n", true},
      {"a bare CR", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\rQovUserId: 1\r\n\r\n", true, 400},
      {"a bare LF", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\nQovUserId: 1\r\n\r\n", true, 400},
      {"a DEL", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\x7F\r\n\r\n", true, 400},
      {"a tab in the request line", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", true, 400},
      {"a tab in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\tb\r\n\r\n", false},
      {"bytes of 128 and above in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: \xC3\xA9\r\n\r\n", false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", false},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", true, 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", true, 505},
      {"RTSP", "GET / RTSP/1.0\r\nHost: a\r\n\r\n", true, 505},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    KerMess* request = Parse(row.Head);
    ASSERT_NE(nullptr, request);
    // Starts at a value no row expects, so the check on Status also proves that the call writes
    // it, even for a head that is accepted.
    int32_t status = -1;
    EXPECT_EQ(row.Refused, WebProxyRequestRefusal(request, row.Head, &status) != nullptr);
    EXPECT_EQ(row.Status, status);
    KerMessRelease(request);
  }

  WebProxyForwardedInfo info;
  NetAddrFromText(&info.For.Ip, "192.0.2.7", -1);
  info.Host = "proxy.example:8443";
  info.Tls = true;
  // The two lines to be dropped are spelt differently on purpose: one in the usual case, one in
  // lower case with a blank before its colon. The new Forwarded line goes last, and its host is
  // quoted because it contains a colon.
  std::string out = WebProxyRewriteHead(
      "GET /x HTTP/1.1\r\nHost: proxy.example:8443\r\nForwarded: for=evil\r\nqovuserid : 1\r\nAccept: */*\r\n\r\n", info);
  EXPECT_EQ(
      "GET /x HTTP/1.1\r\nHost: proxy.example:8443\r\nAccept: */*\r\n"
      "Forwarded: for=192.0.2.7;host=\"proxy.example:8443\";proto=https\r\n\r\n",
      out);
  // A quote inside the host would end the quoted value early, so the expected line has no host
  // part at all. The IPv6 address is put in brackets and quotes.
  info.Host = "bad\"host";
  NetAddrFromText(&info.For.Ip, "2001:db8::1", -1);
  info.Tls = false;
  EXPECT_EQ("GET / HTTP/1.1\r\nForwarded: for=\"[2001:db8::1]\";proto=http\r\n\r\n",
            WebProxyRewriteHead("GET / HTTP/1.1\r\n\r\n", info));
}

}  // namespace

namespace {

// Mutated requests through everything an inbound connection does with a head before any byte goes
// to a backend: parse (keeping raw input), refuse, match, rewrite. Sanitizer builds make this the
// crash test of the inbound path; it also checks that a refused or failed head is never rewritten
// into a forwardable one.
TEST(WebProxyRules, MutatedHeadsNeverCrashAndEveryForwardedHeadIsWellFormed) {
  KerMess* update = Update({{1, WEB_PROXY_RULE_PATH_WILDCARD, "/api/*/status", kGet}, {2, WEB_PROXY_RULE_ANY, "", kGet | kPost}});
  std::vector<WebProxyRule> rules = WebProxyRulesFromUpdate(update);
  KerMessRelease(update);
  // Requests as browsers send them (Chromium and Firefox heads, a form post, a fetch with cookies,
  // a WebSocket upgrade), and the proxy's own edge cases (a folded line, both framings, a
  // QovUserId and a Forwarded of the browser's).
  const std::string seeds[] = {
      "GET /api/1/status HTTP/1.1\r\nHost: a:80\r\nForwarded: for=x\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\nabcd",
      "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\nQovUserId: 3\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Type: "
      "text/plain\r\n\r\n",
      "GET /api/7/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nConnection: keep-alive\r\n"
      "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\nsec-ch-ua-mobile: ?0\r\n"
      "sec-ch-ua-platform: \"Linux\"\r\nUpgrade-Insecure-Requests: 1\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
      "*/*;q=0.8\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
      "Sec-Fetch-Dest: document\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: "
      "en-US,en;q=0.9\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: a\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) "
      "Gecko/20100101 "
      "Firefox/115.0\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 27\r\nOrigin: http://a\r\n"
      "Connection: keep-alive\r\nReferer: http://a/login\r\nCookie: sid=abc; theme=dark\r\n\r\n"
      "user=admin&password=secret1",
      "GET /api/2/status HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nAuthorization: Bearer "
      "eyJhbGciOiJIUzI1NiJ9.e30.x\r\n"
      "Cookie: sid=abc\r\nIf-None-Match: W/\"5-abc\"\r\nCache-Control: no-cache\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0\r\nUpgrade: websocket\r\nOrigin: "
      "http://a\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n",
  };
  // WEBPROXY_FUZZ_RUNS sets the number of mutated heads (100000 by default; 1000000 for the long
  // run under the sanitizers).
  const char* runsText = getenv("WEBPROXY_FUZZ_RUNS");
  // Text that is not a number gives 0 runs; the loop is then skipped and the last check fails,
  // since 0 is not greater than 0.
  const long runs = runsText ? atol(runsText) : 100000;
  // The set holds a NUL, so its length must come from sizeof less the terminator; strlen would
  // stop at that NUL and lose everything behind it. A digit from 0 to 7 placed right after \0
  // would become part of the escape.
  const char alphabet[] = "\r\n :/*%\t\0aZ9-;,=\"";
  // A fixed start gives the same heads on each run, so a failure can be repeated. It must not be
  // zero: shifts and XORs of zero stay zero.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // Each call moves the shared state on, so adding or removing a call changes every head that
  // comes after it.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  WebProxyForwardedInfo info;
  NetAddrFromText(&info.For.Ip, "127.0.0.1", -1);
  info.BackendHost = "127.0.0.1:9001";
  // Counts the heads that got as far as the rewrite. The last check wants more than a tenth of the
  // runs, for example over 10000 of 100000; otherwise the checks in the loop would pass having
  // seen hardly any output.
  long forwarded = 0;
  for (long i = 0; i < runs; ++i) {
    std::string text = seeds[next() % std::size(seeds)];
    // One to four edits, each working on the result of the one before, so the text can shrink to
    // nothing on the way.
    for (int edits = 1 + int(next() % 4); edits > 0; --edits) {
      // Position 0 for an empty text avoids a modulo by zero and is still valid for the insert.
      // Otherwise the position is below the size, so erase cannot throw, and a count reaching past
      // the end is cut short.
      size_t at = text.empty() ? 0 : size_t(next() % text.size());
      switch (next() % 3) {
        case 0:
          if (!text.empty()) text[at] = alphabet[next() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.insert(at, 1, char(next() & 0xFF));
          // Any of the 256 byte values, unlike the overwrite above, which draws from the
          // characters that give a head its structure.
          break;
        default:
          if (!text.empty()) text.erase(at, 1 + next() % 8);
          break;
      }
    }
    HttpMsgParser p{};
    // A new parser for each head, so nothing left by a broken one reaches the next. The head event
    // is not requested here as it is in Parse, and the condition below takes either event.
    HttpMsgParserInit(&p, HTTP_PARSER_OPT_KEEP_RAW, KER_TRACE_ID_NONE);
    KerMess* data = StrmDataMessAlloc(uint32_t(text.size()) + 64);
    if (!text.empty()) memcpy(StrmDataAppend(&data, uint32_t(text.size())), text.data(), text.size());
    HttpMsgParserAppend(&p, data);
    KerMess* m = nullptr;
    int32_t ev = HttpMsgParserPullData(&p, &m, nullptr);
    if (m && (ev == HTTP_PARSER_EV_HEAD || ev == HTTP_PARSER_EV_MESSAGE)) {
      std::string raw;  // what the parser kept of the head, as the inbound connection reads it
      // The kept input may be spread over several messages, so the pieces are joined in list
      // order. This has to happen before the parser is cleared.
      for (KerListNode* n = p.Raw.first; n; n = n->next) {
        auto* kept = static_cast<KerMess*>(n->item);
        std::string bytes(StrmDataMessLen(kept), '\0');
        StrmDataPeek(kept, bytes.data(), uint32_t(bytes.size()));
        raw += bytes;
      }
      if (!WebProxyRequestRefusal(m, raw)) {
        // The result is not needed: matching runs here for its own sake, and a head that no rule
        // takes is rewritten all the same.
        WebProxyMatchRule(rules, m);
        // Feeds mutated bytes in as the host. From the unedited first seed, 40 bytes are the
        // request line and the Host line with both their line breaks, so the rewrite has to keep
        // those out of the Forwarded line.
        info.Host = raw.substr(0, 40);
        std::string out = WebProxyRewriteHead(raw, info);
        ++forwarded;
        // Exactly one line named Forwarded (any case), and it is ours.
        ASSERT_EQ(1u, [&] {
          size_t n = 0;
          // getline splits at LF and leaves the CR on the line. A line counts only if something
          // follows the ten characters of the name and colon.
          std::istringstream lines(out);
          for (std::string line; std::getline(lines, line);)
            if (line.size() > 10 && strncasecmp(line.c_str(), "forwarded:", 10) == 0) ++n;
          return n;
        }()) << testing::PrintToString(text) << " -> " << testing::PrintToString(out);
        // No QovUserId of the browser's goes out (however its name is spelt or spaced).
        ASSERT_EQ(std::string::npos,
                  [&] {
                    std::string lower = out;
                    // The cast matters: a byte of 128 or above can be a negative char, for which
                    // tolower is undefined.
                    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
                    // The leading line feed ties the name to the start of a line, so the same word
                    // in the request line or inside a value does not count.
                    size_t at = lower.find("\nqovuserid");
                    // The searched text is 10 characters long, so at + 10 is the first one behind
                    // the name. Blanks are skipped from there and only a colon makes it a hit; a
                    // longer name such as "qovuserids" is not one.
                    return at != std::string::npos &&
                                   lower.find_first_not_of(" \t", at + 10) != std::string::npos &&
                                   lower[lower.find_first_not_of(" \t", at + 10)] == ':'
                               ? at
                               : std::string::npos;
                  }())
            << testing::PrintToString(text) << " -> " << testing::PrintToString(out);
        // No CR, LF or NUL goes out inside a line.
        ASSERT_EQ(nullptr, WebProxyHeadBytesRefusal(out))
            << testing::PrintToString(text) << " -> " << testing::PrintToString(out);
      }
    }
    // Outside the event check, because a message can also come with an event that is not
    // forwarded.
    if (m) KerMessRelease(m);
    HttpMsgParserClear(&p);
  }
  // Most mutations leave a head the proxy forwards: the checks above ran on them.
  EXPECT_GT(forwarded, runs / 10);
}

}  // namespace
