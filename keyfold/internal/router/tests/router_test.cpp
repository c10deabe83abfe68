/*
 * Sends hand-built requests through a full router, without sockets, and checks the answers. Make
 * builds the router with the real middleware chain and two extra client routes, and Call runs one
 * request through Serve and returns the response. The configuration must be changed before Make,
 * because the router takes its values when it is built.
 */
#include "keyfold/internal/router/router.h"

#include <gtest/gtest.h>

namespace keyfold::router {
namespace {

using namespace std::chrono_literals;
namespace http = net::http;

class RouterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Router> Make(int bucket = 100, double rate = 1) {
    // Kept in the fixture as well, so that a test can read the visitor count of the limiter the
    // router uses.
    limiter_ = *middleware::NewLimiter(logging::Logger(), bucket, 180s, 300s, rate);
    auto router = New(logging::Logger(), limiter_, cfg_);
    router->Handle("POST", "/v1/clients", [](net::Request&, net::Response& res) {
      res.result(201);
      res.prepare_payload();
    });
    router->Handle("DELETE", "/v1/clients/{id}", [](net::Request& req, net::Response& res) {
      res.result(204);
      res.set("X-Id", req.PathParam("id"));
      res.prepare_payload();
    });
    return router;
  }

  // Calls with the default peer count as one client for the rate limit; a test passes another
  // address to act as someone else.
  net::Response Call(Router& router, http::verb method, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string remote = "192.0.2.10:5555") {
    net::Request req;
    req.message.method(method);
    req.message.target(target);
    req.message.version(11);
    for (auto& [k, v] : headers) req.message.set(k, v);
    req.remoteAddr = remote;
    // Starts as 200, so a handler that sets no status, such as the static one below, answers 200.
    net::Response res{http::status::ok, 11};
    router.Serve(req, res);
    return res;
  }

  config::Configuration cfg_ = config::NewConfiguration();
  std::shared_ptr<middleware::Limiter> limiter_;
};

TEST_F(RouterTest, HealthPassesTheWholeChain) {
  auto router = Make();
  auto res = Call(*router, http::verb::get, "/v1/health");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), R"({"status":"OK"})");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  // 36 characters with a 4 at index 14 fit the text form of a version 4 UUID: 8 digits, a hyphen,
  // 4 digits, a hyphen, then the version digit.
  EXPECT_EQ(res["X-Tarv-Correlation-Id"].size(), 36u);
  EXPECT_EQ(res["X-Tarv-Correlation-Id"][14], '4');
  EXPECT_EQ(res["Strict-Transport-Security"], "max-age=31536000; includeSubDomains");
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
  EXPECT_NE(res["Content-Security-Policy"].find("frame-ancestors 'none';"), std::string::npos);
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res[http::field::pragma], "no-cache");
  EXPECT_TRUE(res["Access-Control-Allow-Origin"].empty());

  // The query string plays no part in route matching, and an id sent by the caller is kept instead
  // of a new one.
  auto echoed = Call(*router, http::verb::get, "/v1/health?x=1", {{"X-Tarv-Correlation-Id", "given-id"}});
  EXPECT_EQ(echoed["X-Tarv-Correlation-Id"], "given-id");
}

// Dispatch writes the 404 and 405 answers outside the chain, so the headers the chain would add
// are absent.
TEST_F(RouterTest, UnknownPathAndMethodBypassTheChain) {
  auto router = Make();
  auto missing = Call(*router, http::verb::get, "/nothing");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  EXPECT_TRUE(missing["X-Tarv-Correlation-Id"].empty());
  EXPECT_TRUE(missing["Strict-Transport-Security"].empty());

  // The path belongs to a GET route, so the answer is 405 and not 404.
  auto wrongMethod = Call(*router, http::verb::put, "/v1/health");
  EXPECT_EQ(wrongMethod.result_int(), 405u);
  EXPECT_TRUE(wrongMethod.body().empty());
  EXPECT_TRUE(wrongMethod["X-Tarv-Correlation-Id"].empty());

  auto deleted = Call(*router, http::verb::delete_, "/v1/clients/abc-1");
  EXPECT_EQ(deleted.result_int(), 204u);
  EXPECT_EQ(deleted["X-Id"], "abc-1");
}

TEST_F(RouterTest, CrossOriginHeaders) {
  struct Case {
    std::vector<std::string> configured;
    std::string origin, expected;
  };
  // In turn: a listed origin is echoed even beside "*", another one gets "*", an unlisted one gets
  // nothing without "*", and an empty list gives no header.
  std::vector<Case> cases = {
      {{"https://a.example", "*"}, "https://a.example", "https://a.example"},
      {{"https://a.example", "*"}, "https://b.example", "*"},
      {{"https://a.example"}, "https://b.example", ""},
      {{}, "https://a.example", ""},
  };
  for (const auto& c : cases) {
    cfg_.Server.AccessControlAllowOrigin.Origins = c.configured;
    auto router = Make();
    auto res = Call(*router, http::verb::get, "/v1/health", {{"Origin", c.origin}});
    EXPECT_EQ(res["Access-Control-Allow-Origin"], c.expected) << c.origin;
    // The allowed headers follow from whether origins are configured, not from whether the
    // request's origin matched.
    EXPECT_EQ(res["Access-Control-Allow-Headers"].empty(), c.configured.empty());
  }
}

TEST_F(RouterTest, PostBodyLengthIsChecked) {
  // With a limit of 0, a length of 1 is already too large while 0 still passes.
  cfg_.Server.MaxContentLength = 0;
  auto router = Make();
  // No Content-Length is sent; the Accept list names application/json, so the error comes as JSON.
  auto chunkedJson = Call(*router, http::verb::post, "/v1/clients",
                          {{"Transfer-Encoding", "chunked"}, {"Accept", "text/html, application/json"}});
  EXPECT_EQ(chunkedJson.result_int(), 400u);
  EXPECT_EQ(chunkedJson.body(),
            R"({"error":"missing-header","error_description":"Missing Content-Length header"})");
  EXPECT_EQ(chunkedJson[http::field::cache_control], "no-store");  // earlier steps have run

  // With a charset parameter attached, application/json does not select the JSON form, and the
  // error is plain text.
  auto chunkedText =
      Call(*router, http::verb::post, "/v1/clients", {{"Accept", "application/json;charset=utf-8"}});
  EXPECT_EQ(chunkedText.body(), R"(Error: "missing-header", description: "Missing Content-Length header")");
  EXPECT_EQ(chunkedText[http::field::content_type], "text/plain; charset=utf-8");

  auto tooLarge = Call(*router, http::verb::post, "/v1/clients", {{"Content-Length", "1"}});
  EXPECT_EQ(tooLarge.body(), R"(Error: "too_large_request_body", description: "Request body is too large")");

  auto empty = Call(*router, http::verb::post, "/v1/clients", {{"Content-Length", "0"}});
  EXPECT_EQ(empty.result_int(), 201u);
}

TEST_F(RouterTest, BlockingRoutesAreKnownBeforeTheyRun) {
  auto router = Make();
  router->MarkBlocking("/v1/clients/{id}");
  auto request = [](http::verb method, const std::string& target) {
    net::Request req;
    req.message.method(method);
    req.message.target(target);
    return req;
  };
  EXPECT_TRUE(router->IsBlocking(request(http::verb::delete_, "/v1/clients/abc")));
  // The pattern is marked, but its only route is for DELETE, so Find returns null for GET.
  EXPECT_FALSE(router->IsBlocking(request(http::verb::get, "/v1/clients/abc"))) << "no such route";
  EXPECT_FALSE(router->IsBlocking(request(http::verb::post, "/v1/clients")));
  EXPECT_FALSE(router->IsBlocking(request(http::verb::get, "/v1/health")));
  // Here the answer depends on the request: the same POST is blocking only once the header is set.
  router->MarkBlocking("/v1/clients", [](const net::Request& req) { return req.Header("X-Slow") == "1"; });
  auto slow = request(http::verb::post, "/v1/clients");
  EXPECT_FALSE(router->IsBlocking(slow));
  slow.message.set("X-Slow", "1");
  EXPECT_TRUE(router->IsBlocking(slow));
}

TEST_F(RouterTest, RateLimitPerClientAndPathAndForwardedClientBehindLoopback) {
  auto router = Make(5, 1);
  // Uses up the bucket of five, so the sixth request is refused.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call(*router, http::verb::get, "/v1/health").result_int(), 200u);
  auto refused = Call(*router, http::verb::get, "/v1/health", {{"Accept", "application/json"}});
  EXPECT_EQ(refused.result_int(), 429u);
  EXPECT_EQ(refused.body(), R"({"error":"rate_limit","error_description":"Too Many Requests"})");
  EXPECT_FALSE(refused["X-Tarv-Correlation-Id"].empty());
  EXPECT_TRUE(refused["Strict-Transport-Security"].empty());

  // Another path of the same client has its own bucket.
  EXPECT_EQ(Call(*router, http::verb::delete_, "/v1/clients/x").result_int(), 204u);

  // Behind a loopback proxy each forwarded client has its own bucket.
  for (const char* client : {"198.51.100.1", "198.51.100.2"}) {
    // Five each makes ten from one peer address; a bucket shared by both clients would refuse the
    // sixth.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Call(*router, http::verb::get, "/v1/health", {{"X-Forwarded-For", client}}, "127.0.0.1:4000")
                    .result_int(),
                200u);
    }
  }
  // Paths below one route share the route's bucket, so no flood of distinct
  // paths grows the limiter's table.
  router->Handle("GET", "/static/*", [](net::Request&, net::Response& res) { res.prepare_payload(); });
  // The 200 distinct long paths may add just one visitor, since the limiter counts by route
  // pattern and not by path.
  std::size_t before = limiter_->VisitorCount();
  for (int i = 0; i < 200; ++i) Call(*router, http::verb::get, "/static/" + std::string(1000, 'a') + std::to_string(i));
  EXPECT_EQ(limiter_->VisitorCount(), before + 1);
  // The loop has spent the shared bucket, so even a path not seen before is refused.
  EXPECT_EQ(Call(*router, http::verb::get, "/static/other").result_int(), 429u);

  // A request without a port in its peer address cannot be keyed.
  EXPECT_EQ(Call(*router, http::verb::get, "/v1/health", {}, "no-port").result_int(), 500u);
}

}  // namespace
}  // namespace keyfold::router
