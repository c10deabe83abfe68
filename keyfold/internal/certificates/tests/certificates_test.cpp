/*
 * Runs the certificate loader on files made by a shell script in a folder named after the process
 * id, and checks the parsed subject and the exact error texts.
 */
#include "keyfold/internal/certificates/certificates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace keyfold::certificates {
namespace {

namespace fs = std::filesystem;

TEST(CertificatesTest, LoadsTheFirstBlockAndRefusesOthers) {
  fs::path dir = fs::temp_directory_path() / ("kf-certs-" + std::to_string(::getpid()));
  std::string command = std::string("bash '") + KEYFOLD_CERT_SCRIPT + "' '" + dir.string() + "'";
  // The script must succeed first, since the checks below read server.pem and server.key from this
  // folder.
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto cert = LoadX509Certificate((dir / "server.pem").string());
  ASSERT_TRUE(cert);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert->get()), name, sizeof name);
  EXPECT_STREQ(name, "/CN=server");

  std::ofstream(dir / "empty.pem") << "nothing here\n";
  EXPECT_EQ(LoadX509Certificate((dir / "empty.pem").string()).error().Text(),
            "no PEM data found in " + (dir / "empty.pem").string());
  // A key file does have a PEM marker, so it passes the text check and fails later, when no
  // certificate can be parsed.
  EXPECT_FALSE(LoadX509Certificate((dir / "server.key").string()));
  EXPECT_EQ(LoadX509Certificate((dir / "missing.pem").string()).error().Text(),
            "open " + (dir / "missing.pem").string() + ": No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keyfold::certificates
