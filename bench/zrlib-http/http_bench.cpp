// Parse to typed fields of three messages (a one-line GET, a 20-header browser request, a chunked
// response) with HttpMsgParser, Boost.Beast's http::parser and libhttp-parser (callbacks only), and
// build a response with HttpMsgBuilder beside Beast's serializer. One core, same messages.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/web/http/HttpParser.h"

namespace http = boost::beast::http;

namespace {

// The smallest request: 18 bytes with no header fields, so its figure is mostly the fixed cost of
// a message.
const std::string kGet = "GET / HTTP/1.1\r\n\r\n";
const std::string kBrowser =
    "GET /app/devices/list?page=2&sort=name HTTP/1.1\r\n"
    "Host: qovpro.example.com:8443\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: https://qovpro.example.com:8443/app/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
    "Cookie: session=5f2b8c0e9a7d4e31b6c2; theme=dark\r\n"
    "If-None-Match: W/\"5e-1b2c3d4e\"\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "DNT: 1\r\n"
    "\r\n";
std::string ChunkedResponse() {
  std::string s =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: qov\r\nCache-Control: no-cache\r\n\r\n";
  for (int i = 0; i < 8; ++i) s += "200\r\n" + std::string(512, char('a' + i)) + "\r\n";
  // The zero-size chunk and the empty line end the body. Without them no parser would report a
  // complete message.
  return s + "0\r\n\r\n";
}
const std::string kChunked = ChunkedResponse();
// The index is the benchmark argument, and the code below compares it with 2 to tell the response
// from the requests, so a reordering has to be carried through there too.
const std::string* kMessages[] = {&kGet, &kBrowser, &kChunked};

// Call it after the timing loop, when the iteration count is final. A run of 1000 iterations over
// kGet counts 1000 items and 18000 bytes.
void Counters(benchmark::State& state, const std::string& msg) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}

// One parser serves the whole run and goes from message to message, as on a connection kept open,
// so its setup and clearing stay outside the timing. Each iteration feeds a whole message and
// pulls exactly one event, which has to be the finished message.
void BM_HttpMsgParser(benchmark::State& state) {
  const std::string& msg = *kMessages[state.range(0)];
  HttpMsgParser p{};
  HttpMsgParserInit(&p, 0, -1);
  for (auto _ : state) {
    HttpMsgParserInput(&p, msg.data(), uint32_t(msg.size()));
    KerMess* m = nullptr;
    int32_t ev = HttpMsgParserPull(&p, &m, nullptr);
    if (ev != HTTP_PARSER_EV_MESSAGE || !m) state.SkipWithError("no message");
    benchmark::DoNotOptimize(m);
    // The release is part of the measured time, and it keeps the messages from piling up over the
    // iterations.
    KerMessRelease(m);
  }
  HttpMsgParserClear(&p);
  Counters(state, msg);
}

// Beast fixes the direction of a message at compile time, so the caller has to pick isRequest to
// match the text.
template <bool isRequest>
void BeastParse(benchmark::State& state, const std::string& msg) {
  for (auto _ : state) {
    // A Beast parser takes a single message, so a new one is built in each iteration and its
    // construction and destruction are timed.
    http::parser<isRequest, http::string_body> parser;
    // With eager set, one put goes on through the body. Otherwise it would stop after the header,
    // and the chunked response would fail the is_done check.
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(msg), ec);
    if (ec || !parser.is_done()) state.SkipWithError("beast parse");
    benchmark::DoNotOptimize(parser.get());
  }
  Counters(state, msg);
}

// Turns the run-time argument into the compile-time direction: 2 is the response, the others are
// requests.
void BM_BeastParser(benchmark::State& state) {
  if (state.range(0) == 2)
    BeastParse<false>(state, kChunked);
  else
    BeastParse<true>(state, *kMessages[state.range(0)]);
}

// Beast's parser with the request target then split into path, query and fragment, as our parser
// splits it into the URI fields, so that both sides hand out the same typed fields.
void BM_BeastParserSplit(benchmark::State& state) {
  const std::string& msg = *kMessages[state.range(0)];
  for (auto _ : state) {
    http::parser<true, http::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(msg), ec);
    if (ec || !parser.is_done()) state.SkipWithError("beast parse");
    std::string_view target = parser.get().target();
    // The fragment is cut off first, because a question mark after the hash belongs to the
    // fragment and must not start a query.
    size_t hash = target.find('#');
    std::string_view beforeHash = target.substr(0, hash);
    size_t query = beforeHash.find('?');
    // For the browser request there is no hash and the question mark is at 17, so the path is
    // /app/devices/list, the query is page=2&sort=name and the fragment is empty. The npos tests
    // matter: npos + 1 wraps to 0, and substr would return the whole text instead of nothing.
    std::string_view parts[] = {beforeHash.substr(0, query),
                                query == std::string_view::npos ? std::string_view() : beforeHash.substr(query + 1),
                                hash == std::string_view::npos ? std::string_view() : target.substr(hash + 1)};
    benchmark::DoNotOptimize(parser.get());
    benchmark::DoNotOptimize(parts);
  }
  Counters(state, msg);
}

// Returning 0 lets the parser go on. From on_headers_complete it also means that a body is to be
// read as usual.
int Nothing(http_parser*) { return 0; }
int NothingData(http_parser*, const char*, size_t) { return 0; }

void BM_LibHttpParser(benchmark::State& state) {
  const std::string& msg = *kMessages[state.range(0)];
  http_parser_settings settings{};
  // The callbacks do nothing, but setting them makes the parser pay for each call. It keeps no
  // fields itself, so this is the cost of parsing without storing any result.
  settings.on_message_begin = Nothing;
  settings.on_url = NothingData;
  settings.on_status = NothingData;
  settings.on_header_field = NothingData;
  settings.on_header_value = NothingData;
  settings.on_headers_complete = Nothing;
  settings.on_body = NothingData;
  settings.on_message_complete = Nothing;
  http_parser parser;
  for (auto _ : state) {
    http_parser_init(&parser, state.range(0) == 2 ? HTTP_RESPONSE : HTTP_REQUEST);
    size_t n = http_parser_execute(&parser, &settings, msg.data(), msg.size());
    // The parser returns the number of bytes it consumed, so a syntax error shows as a count short
    // of the message size.
    if (n != msg.size()) state.SkipWithError("libhttp-parser");
    benchmark::DoNotOptimize(n);
  }
  Counters(state, msg);
}

// Both response builders send this body, so each has a Content-Length of 100.
const std::string kBody(100, 'b');

void BM_HttpMsgBuilder(benchmark::State& state) {
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  size_t bytes = 0;
  for (auto _ : state) {
    // The builder is reused, but each iteration gives it a fresh message to write into, so
    // allocation and release are timed.
    HttpMsgBuilderBegin(&b, StrmDataMessAlloc(1280), 0);
    HttpMsgBuilderStatusLine(&b, HTTP_E_MSG_STATUS_OK, nullptr, 0);
    HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_SERVER, "qov", 3);
    HttpMsgBuilderContentType(&b, HTTP_E_MSG_CONTENT_TYPE_APPLICATION, 1, nullptr);
    HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_CACHE_CONTROL, "no-cache", 8);
    HttpMsgBuilderContentLength(&b, kBody.size());
    HttpMsgBuilderEndHeaders(&b);
    HttpMsgBuilderAppendBytes(&b, kBody.data(), uint32_t(kBody.size()));
    // Read before KerJsonFinish's counterpart here, HttpMsgBuilderFinish, takes the message out of
    // the builder.
    bytes = b.Length;
    KerMess* m = HttpMsgBuilderFinish(&b);
    benchmark::DoNotOptimize(m);
    KerMessRelease(m);
  }
  state.SetItemsProcessed(state.iterations());
  // All iterations build the same response, so the last length times the iteration count is the
  // total.
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_BeastSerializer(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The 11 is Beast's notation for HTTP version 1.1.
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::server, "qov");
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-cache");
    res.body() = kBody;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    http::serializer<false, http::string_body> sr{res};
    std::string out;
    boost::beast::error_code ec;
    while (!sr.is_done()) {
      sr.next(ec, [&](boost::beast::error_code&, auto const& buffers) {
        size_t n = 0;
        for (auto const& buf : boost::beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(buf.data()), buf.size());
          n += buf.size();
        }
        // Reports the copied bytes as written. Without it the serializer would offer the same
        // buffers again and the loop would not end.
        sr.consume(n);
      });
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

// Arguments: 0 one-line GET, 1 browser request, 2 chunked response. The contenders of one message
// run next to each other; with --benchmark_enable_random_interleaving the repetitions of all of
// them are shuffled, so that a change in the machine's load falls on every side alike.
BENCHMARK(BM_HttpMsgParser)->Arg(0);
BENCHMARK(BM_BeastParser)->Arg(0);
BENCHMARK(BM_BeastParserSplit)->Arg(0);
BENCHMARK(BM_LibHttpParser)->Arg(0);
BENCHMARK(BM_HttpMsgParser)->Arg(1);
BENCHMARK(BM_BeastParser)->Arg(1);
BENCHMARK(BM_BeastParserSplit)->Arg(1);
BENCHMARK(BM_LibHttpParser)->Arg(1);
// The split variant has no run with argument 2, since its parser is compiled for requests only.
BENCHMARK(BM_HttpMsgParser)->Arg(2);
BENCHMARK(BM_BeastParser)->Arg(2);
BENCHMARK(BM_LibHttpParser)->Arg(2);
BENCHMARK(BM_HttpMsgBuilder);
BENCHMARK(BM_BeastSerializer);

}  // namespace

BENCHMARK_MAIN();
