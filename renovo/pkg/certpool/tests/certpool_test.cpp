/*
 * Checks the pinned root pools, the host check on a leaf certificate, and both together in a real
 * TLS handshake. Certificates for the last two come from an external signer run through
 * testing::RunSigner, which writes PEM files into a temporary directory that the tests read back.
 * The handshake test starts a local HTTPS server and fetches from it with different pools and host
 * suffixes, so that a failure can be tied to either the chain or the host.
 */
#include "renovo/pkg/certpool/certpool.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "renovo/pkg/notary/tests/test_server.h"

namespace renovo::certpool {
namespace {

// A subject without a common name leaves the zeroed buffer untouched, so the result is then an
// empty string.
std::string CommonNameOf(const std::shared_ptr<X509>& cert) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(CertPools, HoldTheNamedRootsInOrder) {
  const auto letsEncrypt = CreateLetsEncryptCertPool();
  // ASSERT rather than EXPECT: a shorter pool must end the test here, before certs()[1] is read.
  ASSERT_EQ(letsEncrypt.size(), 2u);
  EXPECT_EQ(CommonNameOf(letsEncrypt.certs()[0]), "ISRG Root X1");
  EXPECT_EQ(CommonNameOf(letsEncrypt.certs()[1]), "ISRG Root X2");
  const auto azure = CreateAzureCertPool();
  std::vector<std::string> names;
  for (const auto& c : azure.certs()) names.push_back(CommonNameOf(c));
  EXPECT_EQ(names, (std::vector<std::string>{"Baltimore CyberTrust Root", "DigiCert Global Root G2",
                                             "DigiCert Global Root CA", "D-TRUST Root Class 3 CA 2 2009",
                                             "Microsoft ECC Root Certificate Authority 2017",
                                             "Microsoft RSA Root Certificate Authority 2017"}));
  CertPool pool;
  pool.AppendCertsFromPEM("no certificate here");
  EXPECT_EQ(pool.size(), 0u);
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. dns is a
// comma-separated list and may be empty.
std::shared_ptr<X509> Leaf(const testing::TempDir& dir, const std::string& cn, const std::string& dns) {
  const auto path = dir.path() / "leaf.pem";
  EXPECT_EQ(testing::RunSigner("leaf " + path.string() + " '" + cn + "' '" + dns + "'"), 0);
  const std::string pem = testing::ReadText(path);
  // The BIO reads straight from pem's memory, so pem must outlive it. The parsed certificate is an
  // object of its own and stays valid after BIO_free; the shared_ptr frees it with X509_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<X509>(cert, X509_free);
}

TEST(VerifyCertLeaf, MatchesWholeLabelsOfNameOrDnsNames) {
  testing::TempDir dir;
  struct Case {
    const char* cn;
    const char* dns;
    bool accepted;
  } cases[] = {
      {"IN.APPLICATIONINSIGHTS.EXAMPLE.COM", "", true},
      {"other", "a.test,b.test,west.in.applicationinsights.example.com", true},
      {"applicationinsights.example.com", "", false},  // the suffix is longer than the name
      {"evilin.applicationinsights.example.com", "", false},
      {"other", "a.test,b.test", false},
  };
  const std::string suffix = "in.applicationinsights.example.com";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    // The temporary shared_ptr lives until the end of this full expression, long enough for the
    // raw pointer passed to VerifyCertLeaf.
    const auto err = VerifyCertLeaf(Leaf(dir, c.cn, c.dns).get(), suffix);
    EXPECT_EQ(err.ok(), c.accepted) << err.Text();
    // Converts to std::string so that the text is compared, not the pointers.
    if (!c.accepted && std::string(c.dns) == "a.test,b.test") {
      EXPECT_EQ(err.Text(), "wrong host in leaf certificate: other, [a.test b.test], " + suffix);
    }
  }
}

// A real handshake: the pinned roots must accept the chain and the leaf must name the host.
TEST(PinnedTls, ChecksChainAndLeafHost) {
  testing::TempDir dir;
  ASSERT_EQ(testing::RunSigner("tls " + dir.path().string()), 0);
  testing::HttpsServer server(testing::ReadText(dir.path() / "server.pem"),
                              testing::ReadText(dir.path() / "server.key"),
                              [](const testing::Incoming&) { return testing::Reply(200, {}, "ok"); });
  CertPool testRoots;
  testRoots.AppendCertsFromPEM(testing::ReadText(dir.path() / "ca.pem"));
  auto get = [&](const CertPool& pool, const std::string& suffix) {
    // Declared before the handle is created, so it is still alive during the transfer and the
    // cleanup.
    PinnedTls tls(pool, suffix);
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, server.Url("/track").c_str());
    // The callback reports all bytes as consumed, else curl would fail with a write error. The
    // unary plus turns the lambda into the plain function pointer that a variadic call needs.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    tls.Apply(h);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    return rc;
  };
  EXPECT_EQ(get(testRoots, "localhost"), CURLE_OK);
  // The chain is good here, so only the leaf's host can cause the failure.
  EXPECT_EQ(get(testRoots, "example.com"), CURLE_PEER_FAILED_VERIFICATION);
  // The reverse case: the host fits, but the test CA is not among the Azure roots.
  EXPECT_EQ(get(CreateAzureCertPool(), "localhost"), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace renovo::certpool
