/*
 * Runs the licences handler behind a real router and checks the answer as a client would see it.
 * Serve builds a fresh configuration, limiter and router per call, sends one request and returns
 * the response. One test covers the built-in document, the other passes its own handlers with
 * small documents.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "keyfold/internal/config/config.h"
#include "keyfold/internal/notices/notices.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/pkg/middleware/limiter.h"

namespace keyfold::notices {
namespace {

net::Response Serve(net::http::verb method, LicesenseHandler* handler = nullptr) {
  auto cfg = config::NewConfiguration();
  cfg.Server.MaxContentLength = 1024;
  auto limiter = middleware::NewLimiter(logging::Logger(), 100, std::chrono::seconds(180),
                                        std::chrono::seconds(300), 100);
  auto router = router::New(logging::Logger(), limiter.value(), cfg);
  // The route keeps a bare pointer, so this default handler must live until router->Serve has
  // returned.
  LicesenseHandler builtIn{logging::Logger()};
  if (!handler) handler = &builtIn;
  // The empty method string registers the path for all methods, which the first test relies on for
  // GET, POST and DELETE.
  router->Handle("", "/licenses",
                 [handler](net::Request& req, net::Response& res) { handler->Licenses(req, res); });
  net::Request req;
  req.message.method(method);
  req.message.target("/licenses");
  req.message.version(11);
  req.message.prepare_payload();
  req.remoteAddr = "127.0.0.1:4000";
  net::Response res;
  router->Serve(req, res);
  return res;
}

TEST(Licenses, EveryMethodAnswersTheIndentedNotices) {
  for (auto method : {net::http::verb::get, net::http::verb::post, net::http::verb::delete_}) {
    auto res = Serve(method);
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[net::http::field::content_type], "application/json");
    EXPECT_EQ(res.body().rfind("[\n    {\n        \"key\": ", 0), 0u) << "four spaces per level";
    // The order-keeping type matters: plain nlohmann::json sorts members by name, and the
    // comparison of the key lists below would then fail.
    auto records = nlohmann::ordered_json::parse(res.body());
    // The count is exact, so adding or removing a notice in the built-in document means changing
    // it here too.
    ASSERT_EQ(records.size(), 16u);
    std::set<std::string> keys;
    for (const auto& record : records) keys.insert(record["key"].get<std::string>());
    // Every library linked into the program has its notice.
    for (const char* linked : {"boost", "openssl", "curl", "protobuf", "grpc", "abseil", "c-ares", "rocksdb",
                               "re2", "yaml-cpp", "spdlog", "fmt", "linux-pam", "libxcrypt", "zlib"}) {
      EXPECT_TRUE(keys.count(linked)) << linked;
    }
    for (const auto& record : records) {
      std::vector<std::string> keys;
      for (const auto& item : record.items()) keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"key", "name", "version", "license", "licenseContent",
                                                "repository", "copyright"}));
      EXPECT_GT(record["licenseContent"].get<std::string>().size(), 500u) << record["key"];
      EXPECT_FALSE(record["license"].empty());
    }
  }
}

TEST(Licenses, DropsUnknownMembersKeepsEmptyCopyrightAndReportsBadDocuments) {
  // The handler stores just a view of the document; a string literal lasts for the whole program,
  // while a temporary std::string would be gone before Serve.
  LicesenseHandler handler(logging::Logger(), R"([{"key":"k","extra":1,"license":["MIT License"]}])");
  auto res = Serve(net::http::verb::get, &handler);
  ASSERT_EQ(res.result_int(), 200u);
  auto record = nlohmann::json::parse(res.body())[0];
  EXPECT_FALSE(record.contains("extra"));
  EXPECT_EQ(record["copyright"], "");

  LicesenseHandler broken(logging::Logger(), R"({"not":"a list"})");
  res = Serve(net::http::verb::get, &broken);
  EXPECT_EQ(res.result_int(), 500u);
  // The body is a JSON string, so the quotes are part of it.
  EXPECT_EQ(res.body(), "\"internal server error\"");
}

}  // namespace
}  // namespace keyfold::notices
