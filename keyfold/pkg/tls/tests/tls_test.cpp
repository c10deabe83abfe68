/*
 * Checks that the server and client set-ups refuse bad PEM input in one fixed order and with the
 * same texts, and that they accept a matching set. A script makes the certificates once for the
 * whole suite, and the directory is removed at the end.
 */
#include "keyfold/pkg/tls/tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace keyfold::tls {
namespace {

namespace fs = std::filesystem;

class TlsSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("kf-tls-" + std::to_string(::getpid()));
    std::string command =
        std::string("bash '") + KEYFOLD_TLS_TEST_DIR + "/make-certs.sh' '" + dir_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // A file that cannot be opened gives an empty text, not an error.
  static std::string Pem(const std::string& name) {
    std::stringstream text;
    text << std::ifstream(dir_ / name).rdbuf();
    return text.str();
  }
  static fs::path dir_;
};
fs::path TlsSettingsTest::dir_;

TEST_F(TlsSettingsTest, ChecksInTheirOrder) {
  const std::string cert = Pem("server.pem"), key = Pem("server.key"), ca = Pem("ca.pem");
  struct Case {
    std::string cert, key, ca, expected;
  };
  // The order shows where several inputs are bad: with both key and CA empty, the key is reported.
  // The client's key is well formed but belongs to another certificate.
  std::vector<Case> cases = {
      {"", key, ca, "cert empty"},
      {cert, "", "", "key is empty"},
      {cert, Pem("client.key"), ca, "tls: private key does not match public key"},
      {cert, key, "", "certificate authority is empty"},
      {cert, key, "not a certificate\n", "failed to parse root certificate: \"not a certificate\\n\""},
  };
  for (const auto& c : cases) {
    auto server = SetupServerTLSConfig(c.cert, c.key, c.ca);
    ASSERT_FALSE(server) << c.expected;
    EXPECT_EQ(server.error().Text(), c.expected);
    auto client = SetupClientTLSConfig(c.cert, c.key, c.ca);
    ASSERT_FALSE(client) << c.expected;
    EXPECT_EQ(client.error().Text(), c.expected);
  }
  auto ok = SetupServerTLSConfig(cert, key, ca);
  ASSERT_TRUE(ok);
  // A plain server needs the CA text too, yet does not ask clients for a certificate.
  EXPECT_FALSE(ok->requireClientCert);
  auto mutual = MutualTLSConfig(cert, key, ca);
  ASSERT_TRUE(mutual);
  EXPECT_TRUE(mutual->requireClientCert);
  EXPECT_TRUE(SetupClientTLSConfig(Pem("client.pem"), Pem("client.key"), ca));
}

}  // namespace
}  // namespace keyfold::tls
