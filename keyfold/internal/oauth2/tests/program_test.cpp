// The identity provider program end to end: a confidential client in the
// client database, mapped to the local "root" account, gets a token over TLS
// that introspection and user info accept; after a restart the token is
// inactive and the published key id has changed.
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
#include "keyfold/pkg/windows/windows.h"
#include "keyfold/internal/testsupport/free_port.h"
#include "keyfold/internal/testsupport/program.h"

namespace keyfold::oauth2::testing {
namespace {

namespace fs = std::filesystem;
namespace http = net::http;
using namespace std::chrono_literals;

using keyfold::testsupport::FreePort;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testsupport::ProgramPath())) GTEST_SKIP() << "the identity provider program is not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the mapped account's state is read from the shadow file";
    binary_ = testsupport::ProgramPath();
    dir_ = fs::temp_directory_path() / ("kf-program-" + std::to_string(getpid()));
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
                                     << "  port: " << FreePort() << "\n"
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
  testsupport::Program program_;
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
