// The identity provider program picks the authorization routes by its
// authentication provider setting, finds the login page beside itself and
// refuses to start the login page without a product name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/internal/testsupport/free_port.h"
#include "keyfold/internal/testsupport/program.h"

namespace keyfold::authorize {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

using keyfold::testsupport::FreePort;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(KEYFOLD_MAIN_PATH)) GTEST_SKIP() << "the identity provider program is not built";
    dir_ = fs::temp_directory_path() / ("kf-authorize-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "data");
    ASSERT_EQ(std::system(("bash '" KEYFOLD_CERT_SCRIPT "' '" + (dir_ / "certs").string() + "'").c_str()), 0);
    std::ifstream in(dir_ / "certs" / "ca.pem");
    caPem_.assign(std::istreambuf_iterator<char>(in), {});
    port_ = FreePort();
  }
  void TearDown() override {
    program_.Kill();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Start(const std::string& provider, const std::string& productName) {
    std::string certs = (dir_ / "certs").string();
    std::ofstream(dir_ / "iam.yaml") << "idp-oidc:\n  port: " << port_ << "\n  mtlsport: " << FreePort()
                                     << "\n  log-mode: production\n  limit-bucket-size: 100\n"
                                     << "  limit-refill-rate: 10\n  auth-session-expiry: 10m\n  datadir: "
                                     << (dir_ / "data").string()
                                     << "\ncertificates:\n  ca-cert-file: " << certs
                                     << "/ca.pem\n  server-cert-file: " << certs
                                     << "/server.pem\n  server-key-file: " << certs
                                     << "/server.key\nauthentication:\n  provider: " << provider
                                     << "\nlocal-auth:\n  login-attempt-threshold: 5\n"
                                     << "  login-base-modifier: 30s\ntokenizer:\n  port: " << FreePort()
                                     << "\n  jwt-keys-rotation-interval: 24h\n";
    program_.Start({KEYFOLD_MAIN_PATH,
                    {"-conf", (dir_ / "iam.yaml").string()},
                    {"PARENT_APP_PRODUCT_NAME=" + productName},
                    dir_ / "out.txt",
                    dir_ / "err.txt",
                    {}});
  }

  // A connection once the program listens, or none when it ended first.
  std::unique_ptr<oauth2::testing::TlsClient> Connect() {
    if (!program_.WaitHealthy(port_, caPem_)) {
      exitStatus_ = program_.WaitExit(std::chrono::seconds(10)).value_or(-1);
      return nullptr;
    }
    return std::make_unique<oauth2::testing::TlsClient>(port_, caPem_);
  }

  fs::path dir_;
  std::string caPem_;
  std::uint16_t port_ = 0;
  testsupport::Program program_;
  int exitStatus_ = 0;
};

TEST_F(ProgramTest, LoginPageBesideTheProgram) {
  Start("local-auth", "Tarv Video");
  auto client = Connect();
  ASSERT_NE(client, nullptr) << "exit status " << exitStatus_;
  auto css = client->Send(http::verb::get, "/static/login.css");
  EXPECT_EQ(css.result_int(), 200u);
  EXPECT_NE(css.body().find(":root"), std::string::npos);
  auto unknown =
      client->Send(http::verb::get, "/v1/authorize?client_id=44444444-4444-4444-8444-444444444444");
  EXPECT_EQ(nlohmann::json::parse(unknown.body()).value("error", ""), "invalid_client");
}

TEST_F(ProgramTest, LoginPageNeedsAProductName) {
  Start("local-auth", "");
  EXPECT_EQ(Connect(), nullptr);
  EXPECT_EQ(exitStatus_, 1);
  std::ifstream err(dir_ / "err.txt");
  std::string text(std::istreambuf_iterator<char>(err), {});
  EXPECT_NE(text.find("the product name is empty"), std::string::npos) << text;
}

TEST_F(ProgramTest, SmartLaunchHasNoLoginPageAndProviderNamesAreExact) {
  Start("smart-on-fhir", "");
  auto client = Connect();
  ASSERT_NE(client, nullptr) << "exit status " << exitStatus_;
  EXPECT_EQ(client->Send(http::verb::get, "/static/login.css").result_int(), 404u);
  EXPECT_EQ(client->Send(http::verb::get, "/callback").result_int(), 400u);
  program_.Kill();

  Start("Local-Auth", "Tarv Video");
  client = Connect();
  ASSERT_NE(client, nullptr) << "exit status " << exitStatus_;
  EXPECT_EQ(client->Send(http::verb::get, "/v1/authorize").result_int(), 404u);
}

}  // namespace
}  // namespace keyfold::authorize
