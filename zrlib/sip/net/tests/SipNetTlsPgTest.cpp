// zr-sip-net run with a TLS port on a database of the test cluster: client certificates of a CA the
// store trusts, identified by common name as security users, and those users mapped to SIP users
// by the SIP Stack DB service. Under STRICT only a certificate of a SIP user of the port gets in;
// one of a security user that is no SIP user, or of nobody, is refused. Without STRICT a security
// user that is no SIP user gets in too.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

using sipnettool::Sh;

class TlsUsers : public ::testing::Test {
 protected:
  ClusterInfo cluster_;
  std::string db_, dir_;
  std::unique_ptr<RawConn> sql_;
  sipnettool::ToolProcess tool_;
  uint16_t port_ = 0, tls_ = 0;

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    db_ = "siptls_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& c : db_) c = char(tolower(c));
    db_ = db_.substr(0, 60);
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    admin.Exec(("drop database if exists " + db_ + " with (force)").c_str());
    ASSERT_TRUE(admin.Exec(("create database " + db_).c_str()));
    char pattern[] = "/tmp/sip-net-tlspg-XXXXXX";
    dir_ = mkdtemp(pattern);
    port_ = zrtest::FreeLoopbackPort();
    tls_ = zrtest::FreeLoopbackPort();
    ASSERT_TRUE(port_ && tls_ && port_ != tls_);
  }
  void TearDown() override {
    tool_.Stop();
    if (!dir_.empty()) Sh("rm -rf '" + dir_ + "'");
  }

  void Run(const std::string& verify) {
    std::string p = std::to_string(port_);
    std::string line =
        tool_.Start({"--bind", "127.0.0.1", "--udp", p, "--tcp", p, "--tls", std::to_string(tls_),
                     "--tls-verify", verify, "--state-dir", dir_ + "/state", "--close-delay", "1000",
                     "--registrar", "--db-name", db_, "--db-port", cluster_.Port},
                    "PGPASSWORD=" + cluster_.Password);
    ASSERT_EQ(0u, line.find("ready")) << "zr-sip-net said: " << line;
    sql_ = std::make_unique<RawConn>(cluster_, db_.c_str());
    ASSERT_TRUE(sql_->ok());
  }
  void Exec(const std::string& s) { ASSERT_TRUE(sql_->Exec(s.c_str())) << s; }
  std::string Value(const std::string& s) { return sql_->Value(s.c_str()); }

  // A CA and client certificates of it named by their common names.
  void MakeCertificates(const std::vector<std::string>& names) {
    Sh("cd '" + dir_ +
       "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 5 -subj '/CN=Client "
       "CA' "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    for (const std::string& n : names)
      Sh("cd '" + dir_ + "' && openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
         ".csr -subj /CN=" + n + " && openssl x509 -req -in " + n +
         ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + n + ".pem -days 2");
  }
  // The CA as a trusted client CA of the store (X509_CERT_FLAGS CA | CA_ROOT, X509_CA_FLAGS CLIENT_CA).
  void TrustCa() {
    std::string der =
        Sh("openssl x509 -in '" + dir_ + "/ca.pem' -outform DER | od -An -v -tx1 | tr -d ' \\n'");
    std::string sha1 =
        Sh("openssl x509 -in '" + dir_ + "/ca.pem' -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\\n'");
    ASSERT_EQ(40u, sha1.size()) << sha1;
    std::string sql =
        "insert into X509_CERTS (Descr,Flags,TrustedCa,CaFlags,Fingerprint,ValidFrom,ValidTo,Data) values "
        "('Client CA',3,true,4,decode('" +
        sha1 + "','hex'),now() - interval '1 day',now() + interval '5 days',decode('" + der + "','hex'))";
    ASSERT_TRUE(sql_->Exec(sql.c_str())) << sql_->Rows(sql.c_str());
  }
  // A security user of the owner, identified by the common name of its certificate.
  void CertUser(const std::string& cn, int ownerType, int ownerId) {
    std::string id = Value("insert into sec_users (Login,Owner_Type,Owner_Id) values ('" + cn + "'," +
                           std::to_string(ownerType) + "," + std::to_string(ownerId) + ") returning Id");
    ASSERT_NE("", id);
    std::string name =
        Value("insert into x509_identify_user_dist_names (UserId) values (" + id + ") returning Id");
    Exec("insert into x509_identify_user_dist_names_items (NameId,Type,Value) values (" + name + ",0,'" + cn +
         "')");
  }
  // One OPTIONS over the openssl tool's client with the certificate; everything it printed.
  std::string Options(const std::string& cert) {
    std::ofstream(dir_ + "/options.txt") << "OPTIONS sip:svc@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS "
                                            "127.0.0.1:5999;branch=z9hG4bK-tlspg-" +
                                                cert +
                                                "\r\nFrom: <sip:alice@127.0.0.1>;tag=f1\r\nTo: "
                                                "<sip:svc@127.0.0.1>\r\nCall-ID: tlspg-" +
                                                cert + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    return Sh("cd '" + dir_ + "' && timeout 20 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" +
              std::to_string(tls_) + " -cert " + cert + ".pem -key " + cert + ".key <options.txt");
  }
  // The store, the port and the users: alice (a SIP user of port 1), bob (a security user of no SIP
  // user), carol (a valid certificate nobody is identified by).
  void Prepare() {
    MakeCertificates({"alice", "bob", "carol"});
    ASSERT_NO_FATAL_FAILURE(Run("none"));  // makes the tables
    ASSERT_NO_FATAL_FAILURE(TrustCa());
    Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (1,'sip1',-1,13)");
    Exec("insert into SIP_STACK_CFG (Port) values (1)");
    int alice = std::stoi(
        Value("insert into SIP_STACK_USERS (Type,Port,UserInfo) values (0,1,'alice') returning Id"));
    ASSERT_NO_FATAL_FAILURE(CertUser("alice", 0x110000, alice));
    ASSERT_NO_FATAL_FAILURE(CertUser("bob", 0, 0));
    tool_.Stop();
  }
};

TEST_F(TlsUsers, StrictLetsInOnlyACertificateOfASipUser) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Run("strict"));
  struct Case {
    const char* cert;
    bool answered;
  };
  for (const Case& c : {Case{"alice", true}, Case{"bob", false}, Case{"carol", false}}) {
    std::string out = Options(c.cert);
    EXPECT_EQ(c.answered, out.find("SIP/2.0 200 OK\r\n") != std::string::npos) << c.cert << ": " << out;
  }
}

TEST_F(TlsUsers, WithoutStrictASecurityUserOfNoSipUserGetsIn) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Run("check"));
  for (const char* cert : {"alice", "bob"})
    EXPECT_NE(std::string::npos, Options(cert).find("SIP/2.0 200 OK\r\n")) << cert;
}

}  // namespace
