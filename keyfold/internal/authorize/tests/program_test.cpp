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
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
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
    std::string conf = (dir_ / "iam.yaml").string();
    std::string env = "PARENT_APP_PRODUCT_NAME=" + productName;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      FILE* out = std::freopen((dir_ / "out.txt").c_str(), "w", stdout);
      FILE* err = std::freopen((dir_ / "err.txt").c_str(), "w", stderr);
      (void)out;
      (void)err;
      ::putenv(env.data());
      ::execl(KEYFOLD_MAIN_PATH, KEYFOLD_MAIN_PATH, "-conf", conf.c_str(), nullptr);
      std::_Exit(127);
    }
  }

  // A connection once the program listens, or none when it ended first.
  std::unique_ptr<oauth2::testing::TlsClient> Connect() {
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return nullptr;
      }
      try {
        return std::make_unique<oauth2::testing::TlsClient>(port_, caPem_);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    return nullptr;
  }

  fs::path dir_;
  std::string caPem_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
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
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);

  Start("Local-Auth", "Tarv Video");
  client = Connect();
  ASSERT_NE(client, nullptr) << "exit status " << exitStatus_;
  EXPECT_EQ(client->Send(http::verb::get, "/v1/authorize").result_int(), 404u);
}

}  // namespace
}  // namespace keyfold::authorize
