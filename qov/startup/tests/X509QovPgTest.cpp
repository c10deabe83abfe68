// QovPro seen from outside with the openssl tool as the peer: its certificate loader imports two CAs
// at start, message-bus TLS listeners configured with SQL rows verify client certificates against
// them, and the revocation manager asks a loopback "python3 -m http.server" for
// CRLs and loopback OCSP responders ("openssl ocsp" behind a small HTTP server) for answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "qov/startup/tests/QovNode.h"

void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

namespace fs = std::filesystem;
using qovtest::QovNode;

class X509QovTest : public ::testing::Test {
 protected:
  ClusterInfo cluster_;
  fs::path dir_;
  std::string db_;
  std::vector<pid_t> tools_;

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    char tmpl[] = "/tmp/qov-x509-XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_ = "qov_x509_" + std::to_string(getpid() % 100000);
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    admin.Exec(("drop database if exists " + db_ + " with (force)").c_str());
  }
  void TearDown() override {
    for (pid_t p : tools_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Sh(const std::string& command) {
    std::string line = "cd '" + dir_.string() + "' && ( " + command + " ) 2>>cmd.log";
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    char buffer[512];
    while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
    if (p) pclose(p);
    return out;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // A loopback server in the test folder on a port of its choosing, its output in log: the port,
  // once it listens.
  int Tool(const std::string& command, const std::string& log) {
    pid_t p = fork();
    if (p == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      std::string line = "exec " + command + " >" + log + " 2>&1";
      execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    tools_.push_back(p);
    int port = 0;
    EXPECT_TRUE(Eventually([&] {
      std::string text = Read(log);
      size_t at = text.find(" port ");
      port = at == std::string::npos ? 0 : atoi(text.c_str() + at + 6);
      return port > 0 && Listening(port);
    })) << Read(log);
    return port;
  }

  // A CA in folder ca (CN name) that issues each leaf with the extension section of the same
  // name in extensions; the leaves listed in revoked are revoked.
  void MakeCa(const std::string& ca, const std::string& name, const std::string& extensions,
              const std::vector<std::string>& leaves, const std::vector<std::string>& revoked) {
    fs::create_directories(dir_ / ca);
    std::ofstream(dir_ / ca / "ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
                                           "certificate=root.pem\nprivate_key=root.key\nserial=serial\n"
                                           "crlnumber=crlnumber\ndefault_md=sha256\ndefault_days=10\n"
                                           "default_crl_days=2\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n"
                                        << extensions;
    std::string in = "cd " + ca + " && ";
    Sh(in + "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj '/CN=" + name +
       "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
       "touch index.txt && echo 1000 > serial && echo 1000 > crlnumber");
    for (const std::string& leaf : leaves)
      Sh(in + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + leaf + ".key -out " + leaf +
         ".csr -subj /CN=" + leaf + " && openssl ca -batch -config ca.cnf -extensions " + leaf + " -in " + leaf +
         ".csr -out " + leaf + ".pem");
    for (const std::string& leaf : revoked) Sh(in + "openssl ca -config ca.cnf -revoke " + leaf + ".pem");
  }

  // The client random (hex) of the first connection in a client's key log, empty while none.
  std::string ClientRandom(const std::string& keyLog) {
    std::istringstream keys(Read(keyLog));
    std::string label, random;
    while (keys >> label && label != "CLIENT_HANDSHAKE_TRAFFIC_SECRET") keys.ignore(1 << 12, '\n');
    keys >> random;
    return random;
  }

  // A TLS 1.3 client with a certificate of ca that logs its secrets in ca/leaf.keys and leaves
  // right after its handshake: what openssl printed and the connection's client random.
  std::pair<std::string, std::string> Connect(int port, const std::string& ca, const std::string& leaf) {
    std::string base = ca + "/" + leaf;
    fs::remove(dir_ / (base + ".keys"));
    std::string out = Sh("timeout 20 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " -cert " +
                         base + ".pem -key " + base + ".key -keylogfile " + base + ".keys </dev/null 2>&1");
    return {out, ClientRandom(base + ".keys")};
  }

  // Such a client that stays connected until Leave or until the server ends the connection: a
  // connection is established (and recorded) only after its user is identified, and a client
  // that leaves at once may be gone before that.
  struct Client {
    pid_t Pid = -1;
    std::string Out, Keys;  // file names in the test folder
  };
  Client Open(int port, const std::string& ca, const std::string& leaf) {
    Client c{-1, ca + "/" + leaf + ".out", ca + "/" + leaf + ".keys"};
    fs::remove(dir_ / c.Out);
    fs::remove(dir_ / c.Keys);
    std::string line = "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " -cert " + ca + "/" +
                       leaf + ".pem -key " + ca + "/" + leaf + ".key -keylogfile " + c.Keys + " < <(sleep 60) >" +
                       c.Out + " 2>&1; echo ended >>" + c.Out;
    c.Pid = fork();
    if (c.Pid == 0) {
      setpgid(0, 0);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      execl("/bin/bash", "bash", "-c", line.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(c.Pid, c.Pid);
    return c;
  }
  bool Ended(const Client& c) { return Read(c.Out).find("ended\n") != std::string::npos; }
  // What openssl printed.
  std::string Leave(Client& c) {
    if (c.Pid > 0) {
      kill(-c.Pid, SIGTERM);
      waitpid(c.Pid, nullptr, 0);
      c.Pid = -1;
    }
    return Read(c.Out);
  }
};

TEST_F(X509QovTest, ClientCertificatesAreCheckedWithCrlsAndOcspThroughAMessageBusTlsListener) {
  // The servers first, each on a port of its own choosing: the certificates name them.
  const std::string script = std::string(X509_TEST_SOURCE_DIR) + "/";
  fs::create_directories(dir_ / "www");
  fs::create_directories(dir_ / "ocsp");
  std::ofstream(dir_ / "ocsp/empty.txt").close();
  const int http = Tool("python3 -u -m http.server --bind 127.0.0.1 --directory www 0", "http.log");
  const int redirector = Tool("python3 " + script + "redirect_server.py 0", "redirect.log");
  const int responder = Tool("python3 " + script + "ocsp_responder.py 0 ocsp/index.txt ocsp/root.pem ocsp/root.key",
                             "ocsp.log");
  const int unknowing = Tool("python3 " + script + "ocsp_responder.py 0 ocsp/empty.txt ocsp/root.pem ocsp/root.key",
                             "unknown.log");
  ASSERT_TRUE(http && redirector && responder && unknowing);
  const int nobody = zrtest::FreeLoopbackPort(), listener = zrtest::FreeLoopbackPort();
  const std::string h = "http://127.0.0.1:" + std::to_string(http), r = "http://127.0.0.1:" + std::to_string(responder),
                    u = "http://127.0.0.1:" + std::to_string(unknowing),
                    via = "http://127.0.0.1:" + std::to_string(redirector) + "/to/";
  // CRL CA: "good" and "bad" (revoked) name crl.der, "twin" copy.der (the same bytes); "moved" and
  // "secure" name points that redirect to a loopback and to an https address.
  MakeCa("crl", "CRL Root",
         "[good]\ncrlDistributionPoints=URI:" + h + "/crl.der\n[bad]\ncrlDistributionPoints=URI:" + h +
             "/crl.der\n[twin]\ncrlDistributionPoints=URI:" + h + "/copy.der\n[moved]\ncrlDistributionPoints=URI:" +
             via + "http%3A%2F%2F127.0.0.1%3A" + std::to_string(http) + "%2Fmoved.der\n[secure]\n" +
             "crlDistributionPoints=URI:" + via + "https%3A%2F%2F127.0.0.1%3A" + std::to_string(http) + "%2Fcrl.der\n",
         {"good", "bad", "twin", "moved", "secure"}, {"bad", "moved", "secure"});
  Sh("cd crl && openssl ca -config ca.cnf -gencrl -out crl.pem && "
     "openssl crl -in crl.pem -outform DER -out ../www/crl.der && cp ../www/crl.der ../www/copy.der && "
     "cp ../www/crl.der ../www/moved.der");
  // OCSP CA: "known" and "revoked" ask a responder that knows no certificate first, then the real
  // one; "unasked" has an address where nothing listens, "refused" an https and a file address
  // (the real responder's port).
  MakeCa("ocsp", "OCSP Root",
         "[known]\nauthorityInfoAccess=OCSP;URI:" + u + "/,OCSP;URI:" + r + "/\n[revoked]\nauthorityInfoAccess=OCSP;URI:" +
             u + "/,OCSP;URI:" + r + "/\n[unasked]\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
             std::to_string(nobody) + "/\n[refused]\nauthorityInfoAccess=OCSP;URI:https://127.0.0.1:" +
             std::to_string(responder) + "/,OCSP;URI:file:///etc/passwd\n",
         {"known", "revoked", "unasked", "refused"}, {"revoked", "unasked", "refused"});
  // The loader imports both CAs at the first start.
  std::ofstream(dir_ / "certs.req") << "# CAs of the clients\ncrl/root.pem, , TRUSTED_CA, PEM\n"
                                       "ocsp/root.pem,,trusted_ca,pem\n";
  QovNode node(
      dir_ / "node", cluster_, db_,
      "[CertLoader]\r\nEnabled=1\r\nDebug=1\r\nRequestFile=" + (dir_ / "certs.req").string() + "\r\n");
  node.Start();
  std::unique_ptr<RawConn> db;
  ASSERT_TRUE(Eventually(
      [&] {
        db = std::make_unique<RawConn>(cluster_, db_.c_str());
        return db->ok() && db->Value("select count(*) from information_schema.tables where "
                                     "table_name='x509_certs'") == "1" &&
               db->Value("select count(*) from x509_certs where TrustedCa") == "2";
      },
      60000))
      << Read("node/console.log");
  std::string crlCa = db->Value("select Id from x509_certs where Descr='CRL Root'");
  std::string ocspCa = db->Value("select Id from x509_certs where Descr='OCSP Root'");
  for (const std::string& line : {"Certificate Loaded (" + crlCa + ") : crl/root.pem \n",
                                   "Certificate Loaded (" + ocspCa + ") : ocsp/root.pem \n"})
    EXPECT_TRUE(Eventually([&] { return Read("node/console.log").find(line) != std::string::npos; }))
        << line << Read("node/console.log");

  // Debug mode leaves each file's two sealed parts beside it.
  for (const char* part : {"crl/root.pem.rsa", "crl/root.pem.aes", "ocsp/root.pem.rsa", "ocsp/root.pem.aes"})
    EXPECT_TRUE(fs::exists(dir_ / part)) << part;

  // The first start made the master key file and stored its public key.
  struct stat st {};
  ASSERT_EQ(0, stat((dir_ / "node/programdata/TARV/TARV Chorvel Pro/Manager/Sec/master.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("1", db->Value("select count(*) from x509_master_public_key"));
  EXPECT_EQ("0", db->Value("select State from x509_master_key_state"));

  // CRL checking for one CA, OCSP for the other, both clients' CAs. The strict listener lets in
  // only a client whose user it identifies by common name (built-in policy 0): every client is a
  // user's, so that only its certificate's check can refuse it.
  ASSERT_TRUE(db->Exec(("update x509_certs set CaFlags=5 where Id=" + crlCa + ";" +
                        "update x509_certs set CaFlags=6 where Id=" + ocspCa).c_str()));
  std::string list = db->Value("insert into x509_trusted_ca_lists (Descr) values ('clients') returning Id");
  ASSERT_TRUE(db->Exec(("insert into x509_trusted_ca_lists_certs (List,CertId) values (" + list + "," + crlCa + "),(" +
                        list + "," + ocspCa + ")")
                           .c_str()));
  std::map<std::string, std::string> names;  // of each client's user
  for (const char* leaf : {"good", "bad", "twin", "moved", "secure", "known", "revoked", "unasked", "refused"}) {
    std::string user = db->Value(
        ("insert into sec_users (Login,Owner_Type,Owner_Id) values ('" + std::string(leaf) + "',0,0) returning Id").c_str());
    names[leaf] =
        db->Value(("insert into x509_identify_user_dist_names (UserId) values (" + user + ") returning Id").c_str());
    ASSERT_TRUE(db->Exec(("insert into x509_identify_user_dist_names_items (NameId,Type,Value) values (" + names[leaf] +
                          ",0,'" + leaf + "')")
                             .c_str()));
  }
  ASSERT_TRUE(db->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'tls clients',1);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT,CFG_TLS_ON,CFG_TLS_PEERVERIFY,CFG_TLS_TRUSTEDCALISTID,"
                        "CFG_TLS_POLICYTYPE,CFG_TLS_POLICYID) values (1," + std::to_string(listener) + ",true,2," + list +
                        ",0,0);"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)").c_str()));
  ASSERT_TRUE(Eventually([&] { return db->Value("select STATE from MSGBT_CHAN_INFO where ID=1") == "7"; }, 30000))
      << db->Value("select STATE from MSGBT_CHAN_INFO where ID=1") << "\n" << Read("node/console.log");

  // Connections are recorded from now on, also on the listener made before (its session keys
  // too): once a connection of a good client has its record, recording runs.
  auto record = [&](const std::string& random) {
    return db->Value(("select count(*) from x509_ssl_con_info where Client_Random='" + random + "'").c_str());
  };
  ASSERT_TRUE(db->Exec("update x509_ssl_con_mng set ConStoreEnable=true, ConExpirySec=600"));
  bool recording = false;
  for (int attempt = 0; attempt < 30 && !recording; ++attempt) {
    Client client = Open(listener, "crl", "good");
    std::string random;
    EXPECT_TRUE(Eventually([&] { return (random = ClientRandom(client.Keys)).size() == 64 || Ended(client); }));
    recording = !random.empty() && Eventually([&] { return record(random) == "1"; }, 1000);
    Leave(client);
  }
  ASSERT_TRUE(recording) << Read("node/console.log");

  // Each connection is known by its client random (from the client's key log): an accepted one
  // gets a connection record, a refused one none. A check answered only after the handshake (CRL
  // or OCSP still loading) ends a refused connection without an alert; an unavailable answer
  // then refuses it too.
  struct Case {
    const char* Ca;
    const char* Leaf;
    bool Accepted;
    const char* Why;
  } cases[] = {
      {"crl", "good", true, "not on the CRL"},
      {"crl", "bad", false, "on the CRL (held already: refused in the handshake)"},
      {"crl", "twin", true, "not on the same CRL from a second point"},
      {"crl", "moved", false, "its point redirects to a loopback address: no CRL"},
      {"crl", "secure", false, "its point redirects to https: no CRL"},
      {"ocsp", "known", true, "unknown at the first responder, good at the second"},
      {"ocsp", "revoked", false, "unknown at the first responder, revoked at the second"},
      {"ocsp", "unasked", false, "no responder answers: unavailable"},
      {"ocsp", "refused", false, "only https and file addresses: unavailable"},
  };
  // An accepted client stays until its record is there; a refused one is ended by the server.
  std::vector<std::pair<const Case*, std::string>> refused;
  for (const Case& c : cases) {
    Client client = Open(listener, c.Ca, c.Leaf);
    std::string random;
    EXPECT_TRUE(Eventually([&] { return (random = ClientRandom(client.Keys)).size() == 64 || Ended(client); }));
    ASSERT_EQ(64u, random.size()) << c.Leaf << "\n" << Leave(client);
    if (c.Accepted) {
      EXPECT_TRUE(Eventually([&] { return record(random) == "1"; })) << c.Leaf << ": " << c.Why << "\n"
                                                                       << Read(client.Out);
      EXPECT_FALSE(Ended(client)) << c.Leaf << ": " << c.Why << "\n" << Read(client.Out);
    } else {
      EXPECT_TRUE(Eventually([&] { return Ended(client); })) << c.Leaf << ": " << c.Why << "\n" << Read(client.Out);
      refused.emplace_back(&c, random);
    }
    std::string out = Leave(client);
    if (std::string(c.Leaf) == "bad") {
      EXPECT_NE(std::string::npos, out.find("alert certificate revoked")) << out;
    }
  }
  // A last accepted connection: its record holds the secrets the client logged. Once it is there,
  // the refused connections have had all the time to leave theirs.
  Client last = Open(listener, "crl", "good");
  std::string random;
  ASSERT_TRUE(Eventually([&] { return (random = ClientRandom(last.Keys)).size() == 64 || Ended(last); }));
  ASSERT_TRUE(Eventually([&] { return record(random) == "1"; })) << Leave(last);
  Leave(last);
  for (auto& [c, r] : refused) EXPECT_EQ("0", record(r)) << c->Leaf << ": " << c->Why;
  std::string keys = db->Value(
      ("select convert_from(Keys,'UTF8') from x509_ssl_con_info where Client_Random='" + random + "'").c_str());
  std::istringstream client(Read("crl/good.keys"));
  int lines = 0;
  for (std::string line; std::getline(client, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++lines;
    EXPECT_NE(std::string::npos, keys.find(line + "\n")) << line;
  }
  EXPECT_EQ(5, lines);

  // Each CRL was downloaded once; the two points share one body; no redirect was followed.
  std::string served = Read("http.log");
  EXPECT_EQ(1u, Count(served, "\"GET /crl.der ")) << served;
  EXPECT_EQ(1u, Count(served, "\"GET /copy.der ")) << served;
  EXPECT_EQ(0u, Count(served, "moved.der")) << served;
  EXPECT_EQ(2u, Count(Read("redirect.log"), "\" 302 ")) << Read("redirect.log");
  EXPECT_EQ("1|2", db->Value("select count(*)||'|'||max(RefCount) from x509_crl_data"));
  EXPECT_EQ("2", db->Value(("select count(*) from x509_crl_dist_point where CertId=" + crlCa).c_str()));
  // The responder that knows nothing was asked first, the real one after it, nothing else.
  EXPECT_EQ(2u, Count(Read("unknown.log"), "\"POST / ")) << Read("unknown.log");
  EXPECT_EQ(2u, Count(Read("ocsp.log"), "\"POST / ")) << Read("ocsp.log");

  // The listener presents the default certificate.
  std::string presented =
      Sh("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(listener) +
         " -cert crl/good.pem -key crl/good.key </dev/null 2>/dev/null | openssl x509 -noout -subject -dates");
  EXPECT_NE(std::string::npos, presented.find("CN = TARV Chorvel Pro")) << presented;
  EXPECT_NE(std::string::npos, presented.find("notBefore=Jan  1 00:00:00 2022 GMT")) << presented;
  EXPECT_NE(std::string::npos, presented.find("notAfter=Jan  1 00:00:00 2072 GMT")) << presented;

  // A second listener of the same kind: "good" is a user's, so its channel greets it; "twin" is
  // nobody's now, and the strict listener closes it ungreeted.
  const int identifying = zrtest::FreeLoopbackPort();
  ASSERT_TRUE(db->Exec(("delete from x509_identify_user_dist_names_items where NameId=" + names["twin"] + ";"
                        "insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (2,'identified clients',1);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT,CFG_TLS_ON,CFG_TLS_PEERVERIFY,CFG_TLS_TRUSTEDCALISTID,"
                        "CFG_TLS_POLICYTYPE,CFG_TLS_POLICYID) values (2," + std::to_string(identifying) + ",true,2," +
                        list + ",0,0);"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (2,1)")
                           .c_str()));
  ASSERT_TRUE(Eventually([&] { return db->Value("select STATE from MSGBT_CHAN_INFO where ID=2") == "7"; }, 30000));
  auto [twinOut, twinRandom] = Connect(identifying, "crl", "twin");
  EXPECT_EQ(std::string::npos, twinOut.find("ZRMSGB,")) << twinOut;
  // The greeted connection stays until its owner row is deleted (the channel itself would wait
  // 20 s for the client's answer).
  std::string held = "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(identifying) +
                     " -cert crl/good.pem -key crl/good.key -keylogfile held.keys < <(sleep 60) >held.out 2>&1;"
                     " echo ended >>held.out";
  pid_t holder = fork();
  if (holder == 0) {
    setpgid(0, 0);
    if (chdir(dir_.c_str()) != 0) _exit(127);
    execl("/bin/bash", "bash", "-c", held.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(Eventually([&] { return Read("held.out").find("ZRMSGB,") != std::string::npos; }, 30000))
      << Read("held.out");
  std::string heldRandom;
  {
    std::istringstream keys(Read("held.keys"));
    std::string label;
    while (keys >> label && label != "CLIENT_HANDSHAKE_TRAFFIC_SECRET") keys.ignore(1 << 12, '\n');
    keys >> heldRandom;
  }
  const std::string owner = "select O.Id from x509_ssl_con_owner O join x509_ssl_con_info I on I.Id=O.Id where "
                            "I.Client_Random='" + heldRandom + "'";
  ASSERT_TRUE(Eventually([&] { return !db->Value(owner.c_str()).empty(); }))
      << db->Value("select string_agg(O.Id||':'||I.Client_Random||':'||I.Close_Ts, ' ') from x509_ssl_con_owner O "
                   "join x509_ssl_con_info I on I.Id=O.Id");
  EXPECT_EQ("1", db->Value("select count(*) from x509_ssl_con_owner"))
      << db->Value("select string_agg(O.Id||':'||I.Client_Random||':'||I.Establish_Ts||':'||I.Close_Ts, ' ') from "
                   "x509_ssl_con_owner O join x509_ssl_con_info I on I.Id=O.Id");
  auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(db->Exec(("delete from x509_ssl_con_owner where Id=" + db->Value(owner.c_str())).c_str()));
  EXPECT_TRUE(Eventually([&] { return Read("held.out").find("ended") != std::string::npos; }, 30000))
      << Read("held.out");
  EXPECT_LT(std::chrono::steady_clock::now() - deleted, std::chrono::seconds(10));
  kill(-holder, SIGTERM);
  waitpid(holder, nullptr, 0);
}

}  // namespace

namespace {

// Nodes sharing one database share the installation's master key: the administrator gives each
// node a copy of the key file. Two nodes starting together on an empty database store the key
// once (the loser of the lock row asks again and is told OK); a node with another key is refused.
TEST_F(X509QovTest, NodesWithACopyOfTheKeyStoreItOnceAndANodeWithAnotherKeyIsInvalid) {
  Sh("openssl genrsa -out master.key 2048 && openssl genrsa -out other.key 2048 && "
     "openssl pkey -in master.key -pubout -outform DER | od -An -tx1 | tr -d ' \\n' > master.pub");
  auto node = [&](const std::string& name, const std::string& key) {
    auto n = std::make_unique<QovNode>(dir_ / name, cluster_, db_);
    fs::path sec = dir_ / name / "programdata/TARV/TARV Chorvel Pro/Manager/Sec";
    fs::create_directories(sec);
    fs::copy_file(dir_ / key, sec / "master.key", fs::copy_options::overwrite_existing);
    fs::permissions(sec / "master.key", fs::perms::owner_read | fs::perms::owner_write);
    return n;
  };
  auto a = node("a", "master.key"), b = node("b", "master.key"), c = node("c", "other.key");
  a->Start();
  b->Start();
  std::unique_ptr<RawConn> db;
  ASSERT_TRUE(Eventually(
      [&] {
        db = std::make_unique<RawConn>(cluster_, db_.c_str());
        return db->ok() &&
               db->Value("select count(*) from information_schema.tables where table_name='x509_master_key_state'") ==
                   "1" &&
               db->Value("select count(*)||'|'||max(State) from x509_master_key_state") == "2|0";
      },
      60000))
      << Read("a/console.log") << Read("b/console.log");
  EXPECT_EQ("1", db->Value("select count(*) from x509_public_keys"));
  EXPECT_EQ("\\x" + Read("master.pub"),
            db->Value("select K.Data from x509_public_keys K join x509_master_public_key M on M.KeyId=K.Id"));
  for (const char* n : {"a/console.log", "b/console.log"})
    EXPECT_NE(std::string::npos, Read(n).find("X509 Mng: the master key is read from")) << Read(n);

  c->Start();
  EXPECT_TRUE(Eventually([&] { return Read("c/console.log").find("Invalid master RSA key\n") != std::string::npos; },
                         60000))
      << Read("c/console.log");
  // What it stops and what the operator does about it (the lines that follow it).
  for (const char* line : {"is not the key this database was sealed with: the default certificate",
                           "TLS listeners on them (message bus, web proxy, SIP) cannot start\n",
                           "X509 Mng: copy master.key from a node of this database to "})
    EXPECT_TRUE(Eventually([&] { return Read("c/console.log").find(line) != std::string::npos; }))
        << line << "\n"
        << Read("c/console.log");
  EXPECT_TRUE(Eventually([&] { return db->Value("select count(*) from x509_master_key_state where State=1") == "1"; }));
  EXPECT_EQ("1", db->Value("select count(*) from x509_public_keys"));
}

}  // namespace
