// Test fixture: the identity provider program as a child process in a temp
// folder, with a self-signed certificate, one confidential client mapped to
// the local "root" account, and a configuration on free loopback ports.
// Derived tests call Start() and talk to port_ (public) or tokenizerPort_.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "keyfold/internal/oauth2/tests/fixture.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/internal/testsupport/free_port.h"
#include "keyfold/internal/testsupport/program.h"

namespace keyfold::oauth2::testing {

// Prepares the files the child process reads before a test body runs: the certificate pair, the
// client database, the account mapping and iam.yaml, all below dir_. SetUp launches nothing, so a
// derived test calls Start() itself and can follow Stop() with another Start() to relaunch on the
// same data, ports and certificate. TearDown stops the program before it deletes the folder the
// program works in.
class ProgramFixture : public ::testing::Test {
 protected:
  // folderPrefix names the temp folder so that two suites never share one.
  explicit ProgramFixture(std::string folderPrefix) : folderPrefix_(std::move(folderPrefix)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    using testsupport::FreePort;
    // Both skips return before dir_ is set. gtest runs TearDown even then, which is why TearDown
    // checks for an empty path before it removes anything.
    if (!fs::exists(testsupport::ProgramPath())) GTEST_SKIP() << "the identity provider program is not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the mapped account's state is read from the shadow file";
    binary_ = testsupport::ProgramPath();
    dir_ = fs::temp_directory_path() / (folderPrefix_ + std::to_string(getpid()));
    fs::create_directories(dir_ / "data");
    pair_ = MakeSelfSignedCertificate();
    std::ofstream(dir_ / "cert.pem") << pair_.certPem;
    std::ofstream(dir_ / "key.pem") << pair_.keyPem;

    auto db =
        storage::NewEmbeddedDatabase((dir_ / "data").string(), std::chrono::hours(24), logging::Logger());
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->AddClient(MakeClient(kClient, false)));
    // Closed before any launch, so this process no longer holds the data folder when the child
    // opens it.
    ASSERT_TRUE((*db)->Close());
    std::ofstream(dir_ / "data" / "client-account.json")
        << R"([{"client_id": ")" << kClient << R"(", "user_name": "root", "domain": ""}])";

    // The ports are chosen once and written to iam.yaml, so a restarted program listens where the
    // test already looks.
    port_ = FreePort();
    tokenizerPort_ = FreePort();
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
                                     << "  port: " << tokenizerPort_ << "\n"
                                     << "  jwt-keys-rotation-interval: 24h\n";
  }

  void TearDown() override {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Start() {
    program_.Start({binary_, {"-conf", (dir_ / "iam.yaml").string()}, {}, dir_ / "console.log",
                    dir_ / "console.log", {}});
    // pair_.certPem goes along because the server's certificate is self-signed. FAIL() needs a
    // function that returns void, hence Start() has no result and reports through gtest.
    if (!program_.WaitHealthy(static_cast<std::uint16_t>(port_), pair_.certPem))
      FAIL() << "the program did not start:\n" << program_.ErrorText();
  }

  void Stop() { program_.Stop(); }

  // This id ties three places together: the database record, the mapping in client-account.json
  // and the credentials that a derived test sends.
  static constexpr const char* kClient = "44444444-4444-4444-8444-444444444444";
  std::string folderPrefix_;
  std::filesystem::path binary_;
  std::filesystem::path dir_;
  CertificatePair pair_;
  int port_ = 0;
  int tokenizerPort_ = 0;
  testsupport::Program program_;
};

}  // namespace keyfold::oauth2::testing
