// The identity provider program end to end: a confidential client in the
// client database, mapped to the local "root" account, gets a token over TLS
// that introspection and user info accept; after a restart the token is
// inactive and the published key id has changed.
#include <gtest/gtest.h>

#include "keyfold/internal/oauth2/tests/program_fixture.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/pkg/windows/windows.h"

namespace keyfold::oauth2::testing {
namespace {

namespace http = net::http;
using namespace std::chrono_literals;

class ProgramTest : public ProgramFixture {
 protected:
  ProgramTest() : ProgramFixture("kf-program-") {}
};

TEST_F(ProgramTest, TokensWorkUntilRestartAndTheKeyIdChanges) {
  Start();
  std::vector<std::pair<std::string, std::string>> basic{{"Authorization", BasicHeader(kClient, kSecret)}};
  std::string token;
  std::string kid;
  {
    TlsClient client(static_cast<std::uint16_t>(port_), pair_.certPem);
    auto issued = client.Send(http::verb::post, "/v1/token", "grant_type=client_credentials", basic);
    ASSERT_EQ(issued.result_int(), 200u) << issued.body();
    token = nlohmann::json::parse(issued.body())["access_token"];

    auto intro = nlohmann::json::parse(
        client.Send(http::verb::post, "/v1/introspect", "token=" + token, basic).body());
    EXPECT_EQ(intro["active"], true);
    EXPECT_EQ(intro["sub"], windows::MachineName() + "\\root");
    EXPECT_EQ(intro["userSID"], windows::UserSid(0));
    auto info = client.Send(http::verb::get, "/v1/userinfo", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(info.result_int(), 200u);
    kid = nlohmann::json::parse(client.Send(http::verb::get, "/v1/keys").body())["keys"][0]["kid"];
    auto docs = client.Send(http::verb::get, "/v1/service-documentation");
    EXPECT_EQ(docs.result_int(), 200u);
    EXPECT_NE(docs.body().find("127.0.0.1:" + std::to_string(port_)), std::string::npos);
  }
  Stop();
  Start();
  TlsClient client(static_cast<std::uint16_t>(port_), pair_.certPem);
  auto after = client.Send(http::verb::post, "/v1/introspect", "token=" + token, basic);
  EXPECT_EQ(after.body(), R"({"active":false})");
  std::string newKid =
      nlohmann::json::parse(client.Send(http::verb::get, "/v1/keys").body())["keys"][0]["kid"];
  EXPECT_EQ(newKid.size(), 64u);
  EXPECT_NE(newKid, kid);
}

}  // namespace
}  // namespace keyfold::oauth2::testing
