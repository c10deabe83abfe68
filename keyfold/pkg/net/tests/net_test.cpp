/*
 * Checks the reply, client-address and URL-decoding helpers on requests and responses built by
 * hand, without a server or socket. Reply bodies are compared as whole texts, so these tests pin
 * the exact formats that clients see.
 */
#include "keyfold/pkg/net/net.h"

#include <gtest/gtest.h>

namespace keyfold::net {
namespace {

Request WithAccept(std::vector<std::string> accepts) {
  Request req;
  // insert adds a field beside those already there, where set would replace them; two entries thus
  // make two Accept headers.
  for (auto& a : accepts) req.message.insert(http::field::accept, a);
  return req;
}

TEST(NetTest, JsonAcceptance) {
  struct Case {
    std::vector<std::string> accept;
    bool json;
  };
  // Header parts are split at commas and trimmed, then must match exactly: a charset parameter or
  // a wildcard does not count, and neither does a missing header.
  std::vector<Case> cases = {
      {{"application/json"}, true},
      {{"text/html , application/json"}, true},
      {{"application/json; charset=utf-8"}, false},
      {{"*/*"}, false},
      {{"text/html", "application/json"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAcceptsJson(WithAccept(c.accept)), c.json) << ::testing::PrintToString(c.accept);
  }
}

TEST(NetTest, ErrorReplyFollowsAccept) {
  Response res;
  SendErrorResponse(logging::Logger(), WithAccept({"text/plain"}), res, "invalid_request", "bad \"thing\"",
                    400);
  EXPECT_EQ(res.result_int(), 400u);
  // Quotes inside the description come out escaped, so the text form keeps its outer quotes
  // unambiguous.
  EXPECT_EQ(res.body(), R"(Error: "invalid_request", description: "bad \"thing\"")");

  Response json;
  SendErrorResponse(logging::Logger(), WithAccept({"application/json"}), json, "server_error", "", 500);
  EXPECT_EQ(json.body(), R"({"error":"server_error"})");  // empty description left out

  Response unauthorized;
  SendUnauthorizedJSON(logging::Logger(), unauthorized, nlohmann::json{{"error", "invalid_client"}}, "Basic");
  EXPECT_EQ(unauthorized.result_int(), 401u);
  EXPECT_EQ(unauthorized[http::field::www_authenticate], R"(Basic realm="Keyfold")");

  // A value that cannot be written as JSON (invalid UTF-8) becomes a plain 500.
  std::vector<std::string> lines;
  // The writer collects the log lines, so that the test can check that the failure is logged
  // exactly once.
  auto logger = *logging::NewToWriter("production", [&](std::string_view l) { lines.emplace_back(l); });
  Response broken;
  SendJSON(logger, broken, nlohmann::json{{"name", "\xFF"}}, 200);
  // The status 200 passed in must not survive the failed serialisation.
  EXPECT_EQ(broken.result_int(), 500u);
  EXPECT_EQ(broken.body(), "server_error\n");
  ASSERT_EQ(lines.size(), 1u);
  // In the raw string \n is a backslash and an n: the line break is escaped within the log line.
  EXPECT_NE(lines[0].find(R"(Failed to encode JSON, stacktrace:\n)"), std::string::npos);

  Response formatted;
  SendFormattedJSON(logging::Logger(), formatted, nlohmann::json{{"a", 1}}, 200);
  EXPECT_EQ(formatted.body(), "{\n    \"a\": 1\n}");
}

TEST(NetTest, ClientAddresses) {
  EXPECT_EQ(GetIpAddressFrom("10.0.0.1:443", ""), "10.0.0.1");
  EXPECT_EQ(GetIpAddressFrom("[::1]:443", ""), "::1");
  // An address without a port that is no IP either comes back as it is.
  EXPECT_EQ(GetIpAddressFrom("pipe", ""), "pipe");
  // "unknown" is skipped as no IP, and the first valid entry wins over the later one.
  EXPECT_EQ(GetIpAddressFrom("10.0.0.1:443", "unknown,203.0.113.5,198.51.100.1"), "203.0.113.5");
  // The blank before the second entry makes it invalid, so the peer address is returned, here with
  // its port.
  EXPECT_EQ(GetIpAddressFrom("10.0.0.1:443", "unknown, 203.0.113.5"), "10.0.0.1:443");  // no trimming

  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(IsLoopback(yes)) << yes;
  // "localhost" is not resolved; only literal addresses count.
  for (const char* no : {"10.0.0.1", "localhost", "", "::2"}) EXPECT_FALSE(IsLoopback(no)) << no;

  Request req;
  req.remoteAddr = "[2001:db8::1]:8443";
  EXPECT_EQ(*GetIPAddress(req), "2001:db8::1");
  req.remoteAddr = "10.0.0.1";
  // GetIPAddress needs a port to split off and fails without one.
  EXPECT_FALSE(GetIPAddress(req));
}

TEST(NetTest, QueryAndFormDecoding) {
  // Both "%20" and "+" decode to a blank, a repeated key keeps its values in order, and "empty="
  // counts as present.
  auto values = ParseQuery("a=1&b=x%20y+z&a=2&empty=");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->Get("b"), "x y z");
  EXPECT_EQ(values->All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(values->Has("empty"));
  EXPECT_FALSE(ParseQuery("a=%zz"));

  Request req;
  req.message.method(http::verb::post);
  // The escaped slash is decoded, so the path gains a segment: "x%2Fy" becomes "x/y".
  req.message.target("/v1/token/x%2Fy?scope=openid");
  req.message.set(http::field::content_type, "application/x-www-form-urlencoded; charset=utf-8");
  req.message.body() = "grant_type=authorization_code&code=abc";
  EXPECT_EQ(req.Path(), "/v1/token/x/y");
  EXPECT_EQ(req.Query().Get("scope"), "openid");
  EXPECT_EQ(req.Form()->Get("code"), "abc");
  // The body has no "scope", so the value must come from the query.
  EXPECT_EQ(req.FormAndQuery().Get("scope"), "openid");
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
}

}  // namespace
}  // namespace keyfold::net
