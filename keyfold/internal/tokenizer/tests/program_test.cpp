// The identity provider program with the tokenizer on its local listener: a
// client-credentials access token from the public listener is exchanged for
// a JWT that verifies with the published key of its kid, and the program
// still stops promptly with its key rotation running.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "keyfold/internal/oauth2/tests/fixture.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/pkg/jwt/jwt.h"
#include "keyfold/pkg/windows/windows.h"
#include "keyfold/internal/testsupport/free_port.h"
#include "keyfold/internal/testsupport/program.h"

namespace keyfold::tokenizer::testing {
using namespace oauth2::testing;
namespace {

namespace fs = std::filesystem;
namespace http = net::http;
using namespace std::chrono_literals;

using keyfold::testsupport::FreePort;

class TokenizerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testsupport::ProgramPath())) GTEST_SKIP() << "the identity provider program is not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the mapped account's state is read from the shadow file";
    binary_ = testsupport::ProgramPath();
    dir_ = fs::temp_directory_path() / ("kf-tokenizer-program-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "data");
    pair_ = MakeSelfSignedCertificate();
    std::ofstream(dir_ / "cert.pem") << pair_.certPem;
    std::ofstream(dir_ / "key.pem") << pair_.keyPem;

    auto db =
        storage::NewEmbeddedDatabase((dir_ / "data").string(), std::chrono::hours(24), logging::Logger());
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->AddClient(MakeClient(kClient, false)));
    ASSERT_TRUE((*db)->Close());
    std::ofstream(dir_ / "data" / "client-account.json")
        << R"([{"client_id": ")" << kClient << R"(", "user_name": "root", "domain": ""}])";

    port_ = FreePort();
    std::ofstream(dir_ / "iam.yaml") << "idp-oidc:\n"
                                     << "  port: " << port_ << "\n"
                                     << "  mtlsport: " << FreePort() << "\n"
                                     << "  log-mode: production\n"
                                     << "  max-content-length: 1048576\n"
                                     << "  refresh-token-max-lifetime: 24h\n"
                                     << "  limit-bucket-size: 1000\n"
                                     << "  limit-refill-rate: 100\n"
                                     << "  datadir: " << (dir_ / "data").string() << "\n"
                                     << "certificates:\n"
                                     << "  ca-cert-file: " << (dir_ / "cert.pem").string() << "\n"
                                     << "  server-cert-file: " << (dir_ / "cert.pem").string() << "\n"
                                     << "  server-key-file: " << (dir_ / "key.pem").string() << "\n"
                                     << "tokenizer:\n"
                                     << "  port: " << (localPort_ = FreePort()) << "\n"
                                     << "  jwt-keys-rotation-interval: 24h\n";
  }

  void TearDown() override {
    Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Start() {
    program_.Start({binary_, {"-conf", (dir_ / "iam.yaml").string()}, {}, dir_ / "console.log",
                    dir_ / "console.log", {}});
    if (!program_.WaitHealthy(static_cast<std::uint16_t>(port_), pair_.certPem))
      FAIL() << "the program did not start:\n" << program_.ErrorText();
  }

  void Stop() { program_.Stop(); }


  static constexpr const char* kClient = "44444444-4444-4444-8444-444444444444";
  fs::path binary_;
  fs::path dir_;
  CertificatePair pair_;
  int port_ = 0;
  int localPort_ = 0;
  testsupport::Program program_;
};

TEST_F(TokenizerProgramTest, ExchangesAnIssuedAccessTokenAtTheLocalListener) {
  Start();
  std::vector<std::pair<std::string, std::string>> basic{{"Authorization", BasicHeader(kClient, kSecret)}};
  TlsClient publicClient(static_cast<std::uint16_t>(port_), pair_.certPem);
  auto issued = publicClient.Send(http::verb::post, "/v1/token", "grant_type=client_credentials", basic);
  ASSERT_EQ(issued.result_int(), 200u) << issued.body();
  std::string token = nlohmann::json::parse(issued.body())["access_token"];

  TlsClient local(static_cast<std::uint16_t>(localPort_), pair_.certPem);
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
