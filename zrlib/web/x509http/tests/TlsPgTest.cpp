// TLS filter listeners standing on the real certificate store: the default certificate, client
// certificates checked against a trusted CA with CRL checking (CRLs from a loopback http.server),
// users identified from the store, connection records whose owner row closes the live connection,
// and the TLS key logger. The openssl tool is the client.
#include <filesystem>
#include <set>
#include <sstream>

// The kernel fixture under the TLS filter fixture has a waiting helper of the same name as the
// database fixture's: it is renamed here for the headers that use it.
#define Eventually KernelFixtureEventually
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sec/sec/tests/FltFixture.h"
#undef Eventually
#include "zrlib/web/x509http/tests/DownloadFixture.h"

namespace {

using x509test::Listening;
using x509test::Owned;

class X509TlsTest : public x509test::X509DownloadTest {
 protected:
  strmtest::Runner user_;
  strmtest::EventLog log_;
  std::vector<std::unique_ptr<flttest::TlsEp>> eps_;
  int crlPort_ = 0;
  std::string root_;

  // A CA "root" with a database: "good" (CN good) and "bad" (revoked) name the CRL on the
  // http.server; "nobody" is valid but no user has its name.
  // crlPort: where the certificates' CRL point is (0: the http.server started here).
  void MakeCa(int crlPort = 0) {
    crlPort_ = crlPort ? crlPort : ServeCrls();
    std::ofstream(Path("ca.cnf")) << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
                                     "certificate=root.pem\nprivate_key=root.key\nserial=serial\ncrlnumber=crlnumber\n"
                                     "default_md=sha256\ndefault_days=10\ndefault_crl_days=2\npolicy=p\n"
                                     "unique_subject=no\nx509_extensions=leaf\n[p]\ncommonName=supplied\n"
                                     "[leaf]\ncrlDistributionPoints=URI:http://127.0.0.1:"
                                  << crlPort_ << "/crl.der\n";
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj '/CN=Test Root' "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
       "touch index.txt && echo 1000 > serial && echo 1000 > crlnumber && mkdir -p www");
    for (const char* name : {"good", "bad", "nobody"})
      Sh(std::string("openssl req -newkey rsa:2048 -nodes -keyout ") + name + ".key -out " + name + ".csr -subj /CN=" +
         name + " && openssl ca -batch -config ca.cnf -in " + name + ".csr -out " + name + ".pem");
    Sh("openssl ca -config ca.cnf -revoke bad.pem && openssl ca -config ca.cnf -gencrl -out crl.pem && "
       "openssl crl -in crl.pem -outform DER -out www/crl.der");
  }

  void StartAll() {
    StartWithNet();
    KerThreadDesc d;
    NetOpenSslThreadDesc(&d);
    KER_T_HANDLE tls = KerThreadCreate(&d);
    ASSERT_GT(tls, 0);
    ASSERT_GT(user_.Start("User"), 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(tls) != 0; }));
    Owned stored(Store("root.pem", nullptr, X509_E_STORE_REQ_TYPE_TRUSTED_CA, X509_E_STORE_REQ_FORMAT_PEM));
    ASSERT_TRUE(stored.ok());
    root_ = Value("select Id from x509_certs where Descr='Test Root'");
    ASSERT_TRUE(Exec("update x509_certs set CaFlags=5 where Id=" + root_));  // CRL_ENABLE | CLIENT_CA
    std::string user = Value("insert into sec_users (Login,Owner_Type,Owner_Id) values ('g',0,0) returning Id");
    std::string name = Value("insert into x509_identify_user_dist_names (UserId) values (" + user + ") returning Id");
    ASSERT_TRUE(Exec("insert into x509_identify_user_dist_names_items (NameId,Type,Value) values (" + name + ",0,'good')"));
  }

  flttest::TlsEp& NewEp(const std::string& name, std::function<void(KerMess**)> build) {
    eps_.push_back(std::make_unique<flttest::TlsEp>());
    flttest::TlsEp* e = eps_.back().get();
    e->build = std::move(build);
    user_.Run([&, e] { e->Init(rm_, &log_, name); });
    return *e;
  }
  StrmClient* NewChild() {
    eps_.push_back(std::make_unique<flttest::TlsEp>());
    flttest::TlsEp* e = eps_.back().get();
    e->echo = true;
    e->closeAfterEcho = true;
    e->build = [](KerMess** slot) { StrmReqBuildTlsFlt(slot, nullptr)->Server = 1; };
    e->Init(rm_, &log_, "Ch" + std::to_string(eps_.size()));
    return &e->ep.Client;
  }
  // A listener with the default certificate that verifies clients strictly against every trusted
  // CA and identifies them by common name.
  int StartListener(int32_t peerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, const std::string& name = "Lis") {
    int port = zrtest::FreeLoopbackPort();
    flttest::TlsEp& l = NewEp(name, [port, peerVerify](KerMess** slot) {
      CDRI3_S_NET_TLS_FLT_CONFIG* c = StrmReqBuildTlsFlt(slot, nullptr);
      c->Server = 1;
      c->PeerVerify = peerVerify;
      c->ServerCertId = -1;
      c->TrustedCAListId = -2;
      CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqAddTlsFltTcpServer(slot, port, -1);
      NetAddrFromText(&tcp->BindAddr.Ip, "127.0.0.1", -1);
      StrmReqAddTlsFltIdentifyPolicy(slot, CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_BUILD_IN, 0);
    });
    l.acceptChild = [this](KerMess*) { return NewChild(); };
    user_.Run([&] { StrmClientStart(&l.ep.Client); });
    EXPECT_TRUE(log_.WaitFor(name + ":enabled")) << log_.Joined();
    return port;
  }
  // A client that sends one line and prints only what comes back (TLS 1.3 unless extra says).
  std::string Client(int port, const std::string& cert, const std::string& extra = "") {
    return Sh("echo hello | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " -cert " +
              cert + ".pem -key " + cert + ".key " + extra + " 2>&1");
  }
  // The subject and dates of the certificate the server presents.
  std::string ServerCert(int port) {
    return Sh("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
              " -cert good.pem -key good.key </dev/null 2>/dev/null | openssl x509 -noout -subject -dates");
  }
  flttest::TlsEp* LastChild() { return eps_.back().get(); }
};

TEST_F(X509TlsTest, ClientsAreCheckedAgainstTheStoreAndRevokedOrUnknownOnesFail) {
  MakeCa();
  StartAll();
  int port = StartListener();
  std::string out = Client(port, "good");
  EXPECT_NE(std::string::npos, out.find("hello\n")) << out << log_.Joined() << " err " << LastChild()->errorCode.load();
  std::string user = Value("select UserId from x509_identify_user_dist_names");
  EXPECT_EQ(atoi(user.c_str()), LastChild()->identifiedAs.load());
  // The CRL was fetched once into the store.
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from x509_crl_data") == "1"; }));

  // The default certificate: the product's name, 2022-01-01 to 2072-01-01.
  std::string presented = ServerCert(port);
  EXPECT_NE(std::string::npos, presented.find("CN = TARV Chorvel Pro")) << presented;
  EXPECT_NE(std::string::npos, presented.find("notBefore=Jan  1 00:00:00 2022 GMT")) << presented;
  EXPECT_NE(std::string::npos, presented.find("notAfter=Jan  1 00:00:00 2072 GMT")) << presented;

  out = Client(port, "bad");
  EXPECT_EQ(std::string::npos, out.find("hello\n")) << out;
  EXPECT_TRUE(Eventually([&] { return LastChild()->verifyResult.load() == X509_V_ERR_CERT_REVOKED; }))
      << LastChild()->verifyResult.load();

  // STRICT: a valid certificate whose user is unknown fails too.
  out = Client(port, "nobody");
  EXPECT_EQ(std::string::npos, out.find("hello\n")) << out;
  EXPECT_TRUE(Eventually([&] { return LastChild()->errorCode.load() == NET_E_TLS_FLT_RESULT_CERT; }))
      << LastChild()->errorCode.load();
}

// The CRL point is a loopback port where nothing listens, so every check ends unavailable: the
// first connection's while the point is still being loaded (the answer comes after OpenSSL's
// handshake), the second's from the point already known without a CRL. STRICT refuses both, CHECK
// lets both through, and each verdict is logged once.
TEST_F(X509TlsTest, AnUnreachableRevocationSourceGetsTheVerdictThePeerVerificationAsks) {
  MakeCa(zrtest::FreeLoopbackPort());
  StartAll();
  struct Case {
    int32_t PeerVerify;
    const char* Name;
    bool Accepted;
    const char* Line;
  } cases[] = {
      {CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, "Strict", false, "refused, peer verification STRICT"},
      {CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK, "Check", true, "accepted, peer verification CHECK"},
  };
  const std::string line = "good\": revocation status unavailable (no CRL): ";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int port = StartListener(c.PeerVerify, c.Name);
    for (int round = 1; round <= 2; ++round) {
      std::string out = Client(port, "good");
      EXPECT_EQ(c.Accepted, out.find("hello\n") != std::string::npos) << round << ": " << out;
      if (!c.Accepted) {
        EXPECT_TRUE(Eventually([&] { return LastChild()->verifyResult.load() == X509_V_ERR_UNABLE_TO_GET_CRL; }))
            << round << ": " << LastChild()->verifyResult.load();
      }
      EXPECT_TRUE(Eventually([&] { return count(x509test::LogText(), line + c.Line) == size_t(round); }))
          << round << ": " << x509test::LogText();
    }
  }
  EXPECT_EQ(0u, count(x509test::LogText(), "revocation status unavailable (no OCSP answer)"));
}

TEST_F(X509TlsTest, RecordsKeepTheSessionKeysAndDeletingTheOwnerClosesTheConnection) {
  MakeCa();
  settings_.KeyLoggerEnabled = 1;
  settings_.KeyLoggerFile = Path("log/TlsKeys");
  StartAll();
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_mng") == "1"; }));
  ASSERT_TRUE(Exec("update x509_ssl_con_mng set ConStoreEnable=true, ConExpirySec=600 where Id=0"));
  int port = StartListener();
  // Every secret the client logged is in the key log and in the connection's record: the five
  // secrets of TLS 1.3 and the master secret of TLS 1.2.
  struct Case {
    const char* Version;
    int Lines;
  } cases[] = {{"-tls1_3", 5}, {"-tls1_2", 1}};
  int records = 0;
  for (const Case& c : cases) {
    std::string keyFile = std::string("client") + c.Version + ".keys";
    std::string out = Client(port, "good", std::string(c.Version) + " -keylogfile " + keyFile);
    ASSERT_NE(std::string::npos, out.find("hello\n")) << c.Version << ": " << out;
    ++records;
    ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_info") == std::to_string(records); }));
    std::ifstream client(Path(keyFile));
    std::string keys = Value("select convert_from(Keys,'UTF8') from x509_ssl_con_info order by Id desc limit 1");
    int lines = 0;
    for (std::string line; std::getline(client, line);) {
      if (line.empty() || line[0] == '#') continue;
      ++lines;
      EXPECT_TRUE(Eventually([&] { return Read(Path("log/TlsKeys0.txt")).find(line + "\n") != std::string::npos; }))
          << c.Version << " " << line;
      EXPECT_NE(std::string::npos, keys.find(line + "\n")) << c.Version << " " << line;
    }
    EXPECT_EQ(c.Lines, lines) << c.Version;
  }

  // A live connection whose owner row is deleted is closed.
  std::string held = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " -cert good.pem -key good.key < <(sleep 60) >held.out 2>&1; echo ended >>held.out";
  pid_t p = fork();
  if (p == 0) {
    setpgid(0, 0);
    if (chdir(x509test::Folder().c_str()) != 0) _exit(127);
    execl("/bin/bash", "bash", "-c", held.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from x509_ssl_con_owner") == "1"; }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Exec("delete from x509_ssl_con_owner"));
  EXPECT_TRUE(Eventually([&] { return Read(Path("held.out")).find("ended") != std::string::npos; }, 20000))
      << Read(Path("held.out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  kill(-p, SIGTERM);
  waitpid(p, nullptr, 0);
}

}  // namespace
