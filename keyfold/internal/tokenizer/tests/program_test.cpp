// The identity provider program with the tokenizer on its local listener: a
// client-credentials access token from the public listener is exchanged for
// a JWT that verifies with the published key of its kid, and the program
// still stops promptly with its key rotation running.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "keyfold/internal/oauth2/tests/program_fixture.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/internal/testsupport/free_port.h"
#include "keyfold/pkg/jwt/jwt.h"
#include "keyfold/pkg/windows/windows.h"

namespace keyfold::tokenizer::testing {
using namespace oauth2::testing;
namespace {

namespace http = net::http;
using namespace std::chrono_literals;

class TokenizerProgramTest : public ProgramFixture {
 protected:
  TokenizerProgramTest() : ProgramFixture("kf-tokenizer-program-") {}

  // Starts the program and waits until both listeners this test talks to
  // answer. The ports were free when they were chosen, but nothing holds them
  // until the program binds them: a process of a test running beside this one
  // may take one first, and the program then ends on the occupied port, its
  // public listener perhaps having answered already. Such a start is made
  // again on fresh ports (given in the environment, which overrides the
  // file); any other end of the program fails the test.
  void StartServing() {
    std::vector<std::string> ports;
    for (int attempt = 1;; ++attempt) {
      program_.Start({binary_, {"-conf", (dir_ / "iam.yaml").string()}, ports, dir_ / "console.log",
                      dir_ / "console.log", {}});
      // The limit is only a safety net: each wait ends when the listener
      // answers or the program ends, and a loaded machine may start it slowly.
      const char* silent = nullptr;
      if (!program_.WaitHealthy(static_cast<std::uint16_t>(port_), pair_.certPem, 120s))
        silent = "public";
      else if (!program_.WaitHealthy(static_cast<std::uint16_t>(tokenizerPort_), pair_.certPem, 120s))
        silent = "local";
      if (silent == nullptr) return;
      std::string console = program_.ErrorText();
      bool portTaken = console.find("the port is already occupied") != std::string::npos ||
                       console.find("address already in use") != std::string::npos;
      if (program_.Running() || !portTaken || attempt == 5)
        FAIL() << "the program's " << silent << " listener did not answer (start " << attempt << ", program "
               << (program_.Running() ? "still running" : "ended") << "):\n"
               << console;
      std::cerr << "a port was taken before the program bound it; starting again on fresh ports\n";
      int mtlsPort = 0;
      do {
        port_ = testsupport::FreePort();
        tokenizerPort_ = testsupport::FreePort();
        mtlsPort = testsupport::FreePort();
      } while (port_ == tokenizerPort_ || port_ == mtlsPort || tokenizerPort_ == mtlsPort);
      ports = {"IDP_OIDC_PORT=" + std::to_string(port_), "IDP_OIDC_MTLS_PORT=" + std::to_string(mtlsPort),
               "TOKENIZER_PORT=" + std::to_string(tokenizerPort_)};
    }
  }

  // A failure says how the program fared: a connection it cut shows on the
  // client only as a truncated stream.
  void TearDown() override {
    if (HasFailure() && !binary_.empty()) {
      bool running = program_.Running();
      std::cerr << "the program " << (running ? "was still running" : "had ended") << "; its console:\n"
                << program_.ErrorText() << "\n";
    }
    ProgramFixture::TearDown();
  }
};

TEST_F(TokenizerProgramTest, ExchangesAnIssuedAccessTokenAtTheLocalListener) {
  ASSERT_NO_FATAL_FAILURE(StartServing());
  std::vector<std::pair<std::string, std::string>> basic{{"Authorization", BasicHeader(kClient, kSecret)}};
  TlsClient publicClient(static_cast<std::uint16_t>(port_), pair_.certPem);
  auto issued = publicClient.Send(http::verb::post, "/v1/token", "grant_type=client_credentials", basic);
  ASSERT_EQ(issued.result_int(), 200u) << issued.body();
  std::string token = nlohmann::json::parse(issued.body())["access_token"];

  TlsClient local(static_cast<std::uint16_t>(tokenizerPort_), pair_.certPem);
  auto exchanged = local.Send(http::verb::get, "/v1/auth", "", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(exchanged.result_int(), 200u);
  const std::string& jwtText = exchanged.body();
  auto headerBytes = jwt::Base64UrlDecode(jwtText.substr(0, jwtText.find('.')));
  std::string kid = nlohmann::json::parse(headerBytes->begin(), headerBytes->end())["kid"];

  auto set = nlohmann::json::parse(local.Send(http::verb::get, "/v1/jwks").body());
  ASSERT_EQ(set["keys"].size(), 1u);
  ASSERT_EQ(set["keys"][0]["kid"], kid);
  jwt::Jwk jwk;
  jwk.n = set["keys"][0]["n"];
  jwk.e = set["keys"][0]["e"];
  auto verified = jwt::VerifyRS256(*jwt::RsaPublicKeyFromJwk(jwk), jwtText);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->payload["client_id"], kClient);
  EXPECT_EQ(verified->payload["uid"], windows::UserSid(0));

  EXPECT_EQ(local.Send(http::verb::get, "/v1/auth").result_int(), 403u);
  EXPECT_EQ(publicClient.Send(http::verb::get, "/v1/jwks").result_int(), 404u) << "local listener only";

  auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(program_.Stop(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

}  // namespace
}  // namespace keyfold::tokenizer::testing
