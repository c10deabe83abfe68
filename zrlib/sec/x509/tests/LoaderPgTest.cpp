// The certificate loader on the test cluster: a request file next to certificate files, imported
// once per change, with the log texts an administrator reads.
#include <sys/stat.h>

#include <filesystem>

#include "zrlib/sec/x509/tests/X509Fixture.h"

namespace {

class X509LoaderTest : public x509test::X509Test {
 protected:
  void SetUp() override {
    X509Test::SetUp();
    if (IsSkipped()) return;
    settings_.LoaderEnabled = 1;
    settings_.LoaderDebug = 1;
    settings_.LoaderRequestFile = Path("certs/CertLoader.req");
  }
  // Runs the loader once and waits for its end.
  void Load() {
    KER_T_HANDLE h = X509LoaderStart();
    ASSERT_NE(0, h);
    ASSERT_TRUE(Eventually([&] {
      KerHandleObject* o = KerHandleLookup(h);
      if (o) KerHandleUnref(o);
      return o == nullptr;
    })) << x509test::LogText();
  }
  std::string Count(const std::string& table) { return Value("select count(*) from " + table); }
};

TEST_F(X509LoaderTest, RequestLinesImportEachChangedFileOnceAndLogWhatTheyDid) {
  MakeChain();
  std::filesystem::create_directories(Path("certs"));
  Sh("cp leaf.p12 root.pem certs/ && cp root.pem certs/crl.pem && cp root.pem certs/odd.pem");
  std::ofstream(Path("certs/CertLoader.req")) << "# certificates of this node\n"
                                                 "  leaf.p12 , pw\n"
                                                 "root.pem, , trusted_ca, pem   # the root\n"
                                                 "crl.pem,,CRL,PEM\n"
                                                 "odd.pem,,CERTIFICATE\n"
                                                 "missing.p12\n";
  Start();
  Load();
  std::string log = x509test::LogText();
  const std::string cert = Value("select Id from x509_certs where Descr='leaf.test'");
  const std::string root = Value("select Id from x509_certs where Descr='Test Root'");
  EXPECT_NE(std::string::npos, log.find("Certificate Loaded (" + cert + ") : leaf.p12 \n")) << log;
  EXPECT_NE(std::string::npos, log.find("Certificate Loaded (" + root + ") : root.pem \n")) << log;
  EXPECT_NE(std::string::npos, log.find("Certificate Load error (UNKNOWN_TYPE) : crl.pem\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Cert Loader unknown type (5) : CERTIFICATE\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Cert Loader cannot open file (6) : " + Path("certs/missing.p12") + "\n"));
  EXPECT_EQ("t", Value("select TrustedCa from x509_certs where Id=" + root));
  EXPECT_TRUE(Eventually([&] { return Count("x509_certs_loader") == "2"; }));
  // Debug mode leaves the sealed parts, never the clear envelope header.
  EXPECT_TRUE(std::filesystem::exists(Path("certs/leaf.p12.rsa")));
  EXPECT_TRUE(std::filesystem::exists(Path("certs/leaf.p12.aes")));
  EXPECT_FALSE(std::filesystem::exists(Path("certs/leaf.p12.head")));
  // The file's time in 100-ns units since 1601, to the second.
  struct stat st {};
  stat(Path("certs/leaf.p12").c_str(), &st);
  EXPECT_EQ(std::to_string(int64_t(st.st_mtime)),
            Value("select extract(epoch from TimeStamp)::bigint from x509_certs_loader where FileName='leaf.p12'"));

  // Unchanged files are skipped; a replaced file's new certificate takes the old one's place.
  {
    std::lock_guard<std::mutex> guard(x509test::g_logLock);
    x509test::g_log.clear();
  }
  Sh("openssl pkcs12 -export -in inter.pem -inkey inter.key -passout pass:pw -out certs/leaf.p12 && "
     "touch -d '+1 minute' certs/leaf.p12");
  Load();
  log = x509test::LogText();
  EXPECT_EQ(std::string::npos, log.find("root.pem")) << log;
  const std::string inter = Value("select Id from x509_certs where Descr='Test Inter'");
  EXPECT_NE(std::string::npos, log.find("Certificate Loaded (" + inter + ") : leaf.p12 \n")) << log;
  // The bookkeeping runs in the database module after the loader has ended.
  EXPECT_TRUE(Eventually([&] { return Value("select CertId from x509_certs_loader where FileName='leaf.p12'") == inter; }));
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from x509_certs where Id=" + cert) == "0"; }));
}

TEST_F(X509LoaderTest, WithoutAMasterKeyNothingIsSent) {
  std::filesystem::create_directories(Path("certs"));
  std::ofstream(Path("certs/CertLoader.req")) << "x.p12\n";
  std::ofstream(Path("certs/x.p12")) << "x";
  settings_.BuiltIn = 0;
  Start();
  EXPECT_EQ(0, ApiNetOpenSslMasterKeyId());
  Load();
  EXPECT_NE(std::string::npos, x509test::LogText().find("Cert Loader Master key error\n"));
  EXPECT_EQ("0", Count("x509_store_req_result"));
}

}  // namespace
