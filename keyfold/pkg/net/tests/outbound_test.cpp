#include "keyfold/pkg/net/outbound.h"

#include <gtest/gtest.h>

namespace keyfold::net {
namespace {

// Answers every request with a fixed response and remembers the request.
class FixedClient : public HttpClient {
 public:
  // The answer may be a response or an error, so one class plays both the working and the failing
  // server.
  explicit FixedClient(util::Result<IncomingResponse> answer) : answer_(std::move(answer)) {}
  util::Result<IncomingResponse> Do(const OutgoingRequest& request) override {
    last = request;
    return answer_;
  }
  OutgoingRequest last;

 private:
  util::Result<IncomingResponse> answer_;
};

TEST(OutboundTest, GetAndPostHelpers) {
  FixedClient ok(IncomingResponse{200, "200 OK", {}, "body"});
  EXPECT_EQ(*DoGetBody(ok, "https://h.example/a?secret=1", {{"x-tarv-thing", "v"}}), "body");
  EXPECT_EQ(ok.last.method, "GET");
  // The client sees the canonical header name, as the helper rewrites it before the call.
  EXPECT_EQ(ok.last.headers, (HeaderList{{"X-Tarv-Thing", "v"}}));

  // Without "://" the URL is refused before the client is asked.
  EXPECT_EQ(
      DoGet(ok, "h.example/a?secret=1", {}).error().Text(),
      "failed to construct get request to h.example/a: parse \"h.example/a?secret=1\": missing protocol "
      "scheme");

  EXPECT_EQ(*DoPost(ok, "https://h.example/p", "{}", {}), "body");
  EXPECT_EQ(ok.last.body, "{}");

  FixedClient notFound(IncomingResponse{404, "404 Not Found", {}, "no \"such\" thing"});
  // The body is quoted in the error, hence the escaped inner quotes.
  EXPECT_EQ(DoPost(notFound, "https://h.example/p", "", {}).error().Text(),
            R"(unexpected status code, got status code 404 Not Found with body "no \"such\" thing")");

  FixedClient failing(util::Error("connection refused"));
  EXPECT_EQ(DoPost(failing, "https://h.example/p", "", {}).error().Text(),
            "failed to perform post request to https://h.example/p: connection refused");
  // The same failure has no prefix from DoGet.
  EXPECT_EQ(DoGet(failing, "https://h.example/p", {}).error().Text(), "connection refused");
}

TEST(OutboundTest, CurlClientReportsUnreachableServers) {
  CurlClient client(CurlClientOptions{std::chrono::milliseconds(2000), "", "", "", nullptr});
  // Nothing is expected to listen on port 1; the two-second limit above bounds the wait in any
  // case.
  auto r = DoGet(client, "http://127.0.0.1:1/nothing?q=secret", {});
  ASSERT_FALSE(r);
  // The query must not leak into the error text.
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos);
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
}

}  // namespace
}  // namespace keyfold::net
