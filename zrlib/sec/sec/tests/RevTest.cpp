// The revocation registry, its checks and the CRL and OCSP primitives, against a CA run with the
// openssl command-line tool.
#include <openssl/x509v3.h>

#include "zrlib/sec/sec/tests/SecFixture.h"
#include "zrlib/sec/sec/tests/TlsFixture.h"

namespace {

using sectest::Sh;
using sectest::TempDir;

struct RevocationCa {
  static void Make() { sectest::MakeRevocationCa(); }
  static X509_CRL* Crl(const std::string& file) {
    std::string bytes = sectest::ReadFile(TempDir() + "/" + file);
    return X509CrlFromBytes(bytes.data(), bytes.size());
  }
};

TEST(Crl, ReadVerifiedAndConsulted) {
  RevocationCa::Make();
  X509* ca = sectest::Cert("ca");
  X509_CRL* pem = RevocationCa::Crl("crl.pem");
  X509_CRL* der = RevocationCa::Crl("crl.der");
  ASSERT_TRUE(pem && der);
  EXPECT_EQ(nullptr, X509CrlFromBytes("junk", 4));
  EXPECT_EQ(1, X509CrlVerify(der, ca));
  EXPECT_EQ(0x1000, X509CrlNumber(der));
  EXPECT_GT(X509CrlNextUpdate(der), X509CrlLastUpdate(der));
  X509* other = sectest::Cert("good");  // not the issuer
  EXPECT_EQ(0, X509CrlVerify(der, other));
  X509_CRL* odd = RevocationCa::Crl("odd.crl");
  ASSERT_NE(nullptr, odd);
  EXPECT_EQ(0, X509CrlVerify(odd, ca));  // an unknown critical extension
  const struct {
    const char* Name;
    int Good;
  } rows[] = {{"good", 1}, {"revoked", 0}, {"removed", 1}, {"unlisted", 1}};
  for (const auto& row : rows) {
    X509* x = sectest::Cert(row.Name);
    EXPECT_EQ(row.Good, X509CrlIsGood(pem, x)) << row.Name;
    X509_free(x);
  }
  X509CrlFree(pem);
  X509CrlFree(der);
  X509CrlFree(odd);
  X509_free(other);
  X509_free(ca);
}

// Answers made by the openssl responder for our query (with its nonce), by file.
int OcspAnswer(X509CaTrust* trust, X509OcspQuery* query, const std::string& extra = "") {
  uint8_t* der = nullptr;
  size_t length = X509OcspQueryToDer(query, &der);
  sectest::WriteFile(TempDir() + "/q.der", std::string(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  Sh("rm -f r.der && openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin q.der "
     "-respout r.der -ndays 1 " +
     extra);
  std::string response = sectest::ReadFile(TempDir() + "/r.der");
  return X509OcspResponseCheck(trust, query, response.data(), response.size());
}

TEST(Ocsp, ResponsesAreCheckedAgainstTheQueryAndTheCa) {
  RevocationCa::Make();
  X509* ca = sectest::Cert("ca");
  X509CaTrust* trust = X509CaTrustNew(ca);
  const struct {
    const char* Name;
    int Answer;
  } rows[] = {{"good", 0}, {"revoked", 1}, {"unlisted", 2}};
  for (const auto& row : rows) {
    X509* x = sectest::Cert(row.Name);
    X509OcspQuery* query = X509OcspQueryNew(trust, x);
    ASSERT_NE(nullptr, query);
    EXPECT_EQ(row.Answer, OcspAnswer(trust, query)) << row.Name;
    X509OcspQueryFree(query);
    X509_free(x);
  }
  // A response to another query (its nonce) is unusable, as is one signed by a stranger.
  X509* good = sectest::Cert("good");
  X509OcspQuery* first = X509OcspQueryNew(trust, good);
  X509OcspQuery* second = X509OcspQueryNew(trust, good);
  OcspAnswer(trust, first);
  std::string response = sectest::ReadFile(TempDir() + "/r.der");
  EXPECT_EQ(2, X509OcspResponseCheck(trust, second, response.data(), response.size()));
  EXPECT_EQ(2, OcspAnswer(trust, first, "-rsigner good.pem -rkey good.key"));
  EXPECT_EQ(2, X509OcspResponseCheck(trust, first, "junk", 4));
  X509OcspQueryFree(first);
  X509OcspQueryFree(second);
  X509_free(good);
  X509CaTrustFree(trust);
  X509_free(ca);
}

TEST(ChainSignatures, AForgedLinkIsFoundBeforeAnyRequest) {
  RevocationCa::Make();
  // A second CA with the same name but its own key signs a leaf that names our responder.
  Sh("mkdir -p forged && openssl req -x509 -newkey rsa:2048 -nodes -keyout forged/ca.key -out forged/ca.pem "
     "-days 30 -subj '/CN=Test ca' -addext basicConstraints=critical,CA:TRUE");
  sectest::MakeIssued("forgedleaf", "forged", "forged/ca",
                      "authorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp");
  X509 *ca = sectest::Cert("ca"), *good = sectest::Cert("good"),
       *forged = sectest::Cert("forgedleaf");
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, good);
  sk_X509_push(chain, ca);
  EXPECT_EQ(1, X509RevChainSignaturesOk(chain));
  sk_X509_set(chain, 0, forged);
  EXPECT_EQ(0, X509RevChainSignaturesOk(chain));
  sk_X509_free(chain);
  X509_free(ca);
  X509_free(good);
  X509_free(forged);
}

// The registry in a running kernel: checks run on a kernel thread and send to a probe that stands
// in for the "X509 Mng" thread.
class Registry : public sectest::RegistryTest {
 protected:
  strmtest::Runner* verifier_ = nullptr;
  size_t cursor_ = 0;

  void SetUp() override {
    RevocationCa::Make();
    StartRegistry("Verifier", &verifier_);
  }
  X509_E_CHECK_RESULT CrlCheck(const char* name, int32_t caId) {
    X509* x = sectest::Cert(name);
    X509_E_CHECK_RESULT r = X509_E_CHECK_RESULT_NONE;
    verifier_->Run([&] { r = X509RevCrlCheck(x, caId, nullptr); });
    X509_free(x);
    return r;
  }
  // The ids of the next n messages the stand-in receives.
  std::vector<int> NextIds(size_t n) {
    std::vector<int> ids;
    for (size_t i = 0; i < n; ++i) {
      KerMess* m = mng_->Next(KER_MESS_GROUP_X509_MNG, &cursor_);
      if (!m) break;
      ids.push_back(m->Id);
    }
    return ids;
  }
};

TEST_F(Registry, CrlChecksAskForWhatIsMissingAndTheLatestCrlDecides) {
  EXPECT_EQ(X509_E_CHECK_RESULT_CRL_NO_DIST_POINT, CrlCheck("bare", 7));
  // Unknown distribution points: one load request each, then the check request.
  EXPECT_EQ(X509_E_CHECK_RESULT_PENDING, CrlCheck("revoked", 7));
  EXPECT_EQ((std::vector<int>{39, 39, 41}), NextIds(3));
  EXPECT_EQ(0u, mng_->Count(KER_MESS_GROUP_X509_MNG) - 3);  // nothing for the certificate without points
  KerMess* check = mng_->got.back();
  EXPECT_EQ(2u, KerMessCountIe(check, X509_IE_CRL_DIST_POINT));
  EXPECT_EQ(1u, KerMessCountIe(check, 1536));

  X509RevCaAdd(7);
  X509RevDpAdd(7, "HTTP://127.0.0.1:9/A.CRL");  // letter case does not matter
  X509RevDpAdd(7, "http://127.0.0.1:9/a.crl");  // the same point again: ignored
  X509RevDpAdd(7, "http://127.0.0.1:9/b.crl");
  X509_CRL* listing = RevocationCa::Crl("crl.pem");
  // An empty CRL of the same CA, made now.
  Sh("cp index.txt index.keep && : > index.txt && openssl ca -config ca.cnf -gencrl -out empty.crl && "
     "mv index.keep index.txt");
  X509_CRL* empty = RevocationCa::Crl("empty.crl");
  ASSERT_TRUE(listing && empty);
  KER_T_TIME_STAMP far = API_NET_OPENSSL_TIME_2072;
  X509RevDpSetExpiry(7, "http://127.0.0.1:9/a.crl", far);
  X509RevDpSetExpiry(7, "http://127.0.0.1:9/b.crl", far);
  X509RevDpSetCrl(7, "http://127.0.0.1:9/a.crl", listing, 200);
  X509RevDpSetCrl(7, "http://127.0.0.1:9/b.crl", empty, 100);
  EXPECT_EQ(X509_E_CHECK_RESULT_REVOKED, CrlCheck("revoked", 7));
  EXPECT_EQ(X509_E_CHECK_RESULT_OK, CrlCheck("good", 7));
  X509RevDpSetCrl(7, "http://127.0.0.1:9/b.crl", empty, 300);
  EXPECT_EQ(X509_E_CHECK_RESULT_OK, CrlCheck("revoked", 7));
  size_t before = mng_->Count(KER_MESS_GROUP_X509_MNG);
  EXPECT_EQ(3u, before);  // the CRLs answered without any request
  // A point whose expiry ends before the certificate asks for a refresh, and still answers.
  X509RevDpSetExpiry(7, "http://127.0.0.1:9/b.crl", 1);
  EXPECT_EQ(X509_E_CHECK_RESULT_OK, CrlCheck("revoked", 7));
  cursor_ = before;
  EXPECT_EQ((std::vector<int>{40}), NextIds(1));
  X509RevCaRemove(7);
  X509CrlFree(listing);
  X509CrlFree(empty);
}

TEST_F(Registry, OcspChecksSendTheAddressesAndSystemQueriesCountDownFromMinusTwo) {
  X509 *good = sectest::Cert("good"), *bare = sectest::Cert("bare"), *ca = sectest::Cert("ca");
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, good);
  sk_X509_push(chain, ca);
  X509_E_CHECK_RESULT none = X509_E_CHECK_RESULT_NONE, first = none, second = none, plain = none;
  verifier_->Run([&] {
    none = X509RevOcspCheck(bare, 5);
    plain = X509RevOcspCheck(good, 5);
    first = X509RevSystemOcspCheck(good, chain, 1);
    second = X509RevSystemOcspCheck(good, chain, 1);
  });
  EXPECT_EQ(X509_E_CHECK_RESULT_OCSP_NO_URL, none);
  EXPECT_EQ(X509_E_CHECK_RESULT_PENDING, plain);
  EXPECT_EQ(X509_E_CHECK_RESULT_PENDING, first);
  EXPECT_EQ(X509_E_CHECK_RESULT_PENDING, second);
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    KerMess* m = mng_->Next(KER_MESS_GROUP_X509_MNG, &cursor_);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(46, m->Id);
    EXPECT_EQ(1u, KerMessCountIe(m, X509_IE_OSCP_URL));
    EXPECT_EQ(i == 0 ? 0u : 1u, KerMessCountIe(m, X509_IE_CERT_ISSUER));
    ids.push_back(*static_cast<int32_t*>(KerMessFindIe(m, X509_IE_CERT_ID)));
  }
  EXPECT_EQ((std::vector<int32_t>{5, -2, -3}), ids);
  sk_X509_free(chain);
  X509_free(good);
  X509_free(bare);
  X509_free(ca);
}

}  // namespace
