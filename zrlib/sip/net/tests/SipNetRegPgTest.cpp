// zr-sip-net run as a registrar with digest credentials, its users and registrations in a database
// of the test cluster through the SIP Stack DB service: REGISTERs of a python client, answers and
// the stored rows.
#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

using sipnettool::Lines;

class Registrar : public ::testing::Test {
 protected:
  ClusterInfo cluster_;
  std::string db_;
  std::unique_ptr<RawConn> sql_;
  sipnettool::ToolProcess tool_;
  uint16_t port_ = 0;
  int32_t alice_ = 0;

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    db_ = "sipreg_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& c : db_) c = char(tolower(c));
    db_ = db_.substr(0, 60);
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    admin.Exec(("drop database if exists " + db_ + " with (force)").c_str());
    ASSERT_TRUE(admin.Exec(("create database " + db_).c_str()));
  }

  // The tool's port 1 as registrar; its AOR user alice with the security user "alice".
  void Start(const std::vector<std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(Run(extra));
    Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (1,'sip1',-1,13)");
    Exec("insert into SIP_STACK_CFG (Port) values (1)");
    alice_ = std::stoi(
        sql_->Value("insert into SIP_STACK_USERS (Type,Port,UserInfo) values (0,1,'alice') returning Id"));
    AddLogin("alice", "secret", alice_);
    ASSERT_TRUE(Eventually([&] { return Client("--reg 3600").find("200 ") == 0; }));
  }
  // The tool alone, on the database as it is.
  void Run(const std::vector<std::string>& extra = {}) {
    if (!port_) port_ = zrtest::FreeLoopbackPort();
    ASSERT_NE(0, port_);
    std::string p = std::to_string(port_);
    std::vector<std::string> args{"--bind",     "127.0.0.1", "--udp",       p,           "--tcp", p,
                                  "--auth",     "md5",       "--registrar", "--db-name", db_,     "--db-port",
                                  cluster_.Port};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string line = tool_.Start(args, "PGPASSWORD=" + cluster_.Password);
    ASSERT_EQ(0u, line.find("ready")) << "zr-sip-net said: " << line;
    sql_ = std::make_unique<RawConn>(cluster_, db_.c_str());
    ASSERT_TRUE(sql_->ok());
  }
  void TearDown() override { tool_.Stop(); }
  void Exec(const std::string& s) { ASSERT_TRUE(sql_->Exec(s.c_str())) << s; }
  std::string Value(const std::string& s) { return sql_->Value(s.c_str()); }

  void AddLogin(const std::string& login, const std::string& password, int ownerId) {
    std::string id = Value("insert into sec_users (Login,Owner_Type,Owner_Id) values ('" + login +
                           "',1114112," + std::to_string(ownerId) + ") returning Id");
    ASSERT_NE("", id);
    std::string a1 = "'" + login + ":ZrLibRealm:" + password + "'";
    Exec("insert into sec_users_digest_hash (UserId,RealmId,hash,sha_256) values (" + id + ",0,md5(" + a1 +
         "),encode(sha256(" + a1 + "::bytea),'hex'))");
  }
  std::string Client(const std::string& args, const std::string& user = "alice") {
    return sipnettool::Sh("timeout 60 python3 " REGISTER_CLIENT " --port " + std::to_string(port_) +
                          " --user " + user + " --password secret " + args);
  }
  int SecondsLeft() {
    std::string v = Value(
        "select round(extract(epoch from ValidTo - (now() at time zone 'UTC')))::int from "
        "SIP_STACK_REGISTRAR");
    return v.empty() ? -99999 : std::stoi(v);
  }
};

TEST_F(Registrar, RegisterAnswersAfterTheStoreAndAppliesTheExpiryRules) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out = Client("--call-id reg-a --reg 3600 --reg none --reg h:7200 --reg 10 --reg two --reg 120");
  EXPECT_EQ((std::vector<std::string>{"200 3600 3600 -", "200 3600 3600 -", "200 3600 3600 -", "423 - - 30",
                                      "400 - - -", "200 120 120 -"}),
            Lines(out))
      << out;
  EXPECT_NEAR(120, SecondsLeft(), 2);
  const std::string row = Value("select Id || '|' || CallId || '|' || UA_Name from SIP_STACK_REGISTRAR");
  EXPECT_EQ("reg-a|RegClient/1.0", row.substr(row.find('|') + 1));
  EXPECT_EQ("1", Value("select count(*) from SIP_STACK_REGISTRAR"));
  // A new Call-ID replaces the binding in the same row.
  EXPECT_EQ("200 3600 3600 -\n", Client("--call-id reg-b --reg 3600"));
  EXPECT_EQ(row.substr(0, row.find('|')) + "|reg-b",
            Value("select Id || '|' || CallId from SIP_STACK_REGISTRAR"));
  EXPECT_NEAR(3600, SecondsLeft(), 2);
  // expires=0 ends it: 200 without Contact, ValidTo at 1601.
  EXPECT_EQ("200 - - -\n", Client("--call-id reg-b --reg zero"));
  EXPECT_EQ("1601-01-01 00:00:00", Value("select ValidTo from SIP_STACK_REGISTRAR"));
  // The port's statistics reach the database every second.
  EXPECT_TRUE(
      Eventually([&] { return Value("select UdpCnt from SIP_STACK_REGISTRAR_STATS where Port=1") == "0"; }));
  // A wrong password gets a fresh challenge; nothing is stored.
  EXPECT_EQ("401 - - -\n200 3600 3600 -\n", Client("--call-id reg-c --wrong-password nope --reg 3600"));
}

// An INVITE with the login's credentials and a From user of its own; the final codes it got.
std::string CallerInvite(uint16_t port, const std::string& login, const std::string& from) {
  std::string out =
      sipnettool::Sh("timeout 60 python3 " DIGEST_CLIENT " --port " + std::to_string(port) +
                     " --method INVITE --user " + login + " --password secret --from-user " + from);
  std::string codes;
  for (const std::string& l : Lines(out)) codes += l.substr(0, 3) + " ";
  return codes;
}

TEST_F(Registrar, AnIncomingCallIsTheDbsUserOfItsCallerNameAndOnlyThatUsersCredentialsPass) {
  ASSERT_NO_FATAL_FAILURE(Start());
  int32_t carol =
      std::stoi(Value("insert into SIP_STACK_USERS (Type,Port,UserInfo) values (0,1,'carol') returning Id"));
  AddLogin("carol", "secret", carol);
  // Carol is not registered: the DB names her, and the stand-in's 486 comes back.
  EXPECT_EQ("401 486 ", CallerInvite(port_, "carol", "carol"));
  // Her credentials under alice's name, or under a name no user has.
  EXPECT_EQ("401 400 ", CallerInvite(port_, "carol", "alice"));
  EXPECT_EQ("401 404 ", CallerInvite(port_, "carol", "nobody"));
  Exec("update SIP_STACK_USERS set Disabled=true where Id=" + std::to_string(carol));
  EXPECT_EQ("401 404 ", CallerInvite(port_, "carol", "carol")) << "a disabled user is nobody";
}

// A caller whose user keeps its link alive with OPTIONS (Tout 10: the timer's least, 30 s) is
// probed at the address its call came from, after the call ended.
TEST_F(Registrar, ACallersOptionKeepAliveProbesItsAddressAfterTheCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  int32_t carol =
      std::stoi(Value("insert into SIP_STACK_USERS (Type,Port,UserInfo,KeepAlive_Mode,KeepAlive_Tout) values "
                      "(0,1,'carol',2,10) returning Id"));
  AddLogin("carol", "secret", carol);
  std::string out = sipnettool::Sh("timeout 150 python3 " DIGEST_CLIENT " --port " + std::to_string(port_) +
                                   " --method INVITE --user carol --password secret --await-options 120");
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(3u, lines.size()) << out;
  EXPECT_EQ("486", lines[1]);
  EXPECT_EQ("peer OPTIONS", lines[2]);
}

// An account keeping its proxy's path alive with OPTIONS: the first answer (200) is the account's
// keep-alive status, and from then on the link that answered reports its own keep-alive OPTIONS
// (Tout 30), whose 486 replaces it. A retry of the account's own would come after 5 s, not 30.
TEST_F(Registrar, AnAccountsOptionKeepAliveWatchesTheLinkItsProxyAnsweredOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint16_t peer = zrtest::FreeLoopbackPort();
  ASSERT_NE(0, peer);
  std::string out;
  std::thread proxy([&] {
    out = sipnettool::Sh("timeout 120 python3 " OPTIONS_PEER " --port " + std::to_string(peer) +
                         " --statuses '200 486' --count 2");
  });
  struct Joined {
    std::thread& T;
    ~Joined() {
      if (T.joinable()) T.join();  // the peer ends by itself (its timeout at the latest)
    }
  } joined{proxy};
  // The proxy listens before the account's first OPTIONS.
  ASSERT_TRUE(Eventually([&] {
    return sipnettool::Sh("ss -uln 'sport = :" + std::to_string(peer) + "'").find(std::to_string(peer)) !=
           std::string::npos;
  }));
  std::string srv = Value(
      "insert into SIP_STACK_REMOTE_SERVERS (Name,S_pAdr,S_Pars_Udp_Port) values ('proxy','127.0.0.1'," +
      std::to_string(peer) + ") returning Id");
  Exec(
      "insert into SIP_STACK_USERS (Type,Port,AccountName,ProxySrv_Id,Registration_Enable,KeepAlive_Mode,"
      "KeepAlive_Tout) values (2,1,'trunk'," +
      srv + ",false,2,30)");
  tool_.Stop();
  ASSERT_NO_FATAL_FAILURE(Run());
  auto status = [&] {
    return Value("select coalesce(KeepAlive_Status,'-') from SIP_STACK_NETITF_ACCOUNT_STATE");
  };
  EXPECT_TRUE(Eventually([&] { return status() == "200"; })) << status();
  EXPECT_TRUE(Eventually([&] { return status() == "486"; }, 90000)) << status();
  proxy.join();
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(2u, lines.size()) << out;
  EXPECT_EQ(0u, lines[0].find("OPTIONS 200 ")) << out;
  ASSERT_EQ(0u, lines[1].find("OPTIONS 486 ")) << out;
  double first = std::stod(lines[0].substr(12)), second = std::stod(lines[1].substr(12));
  EXPECT_GE(second - first, 25.0) << out;
}

TEST_F(Registrar, ASipsUserMustRegisterASipsContactAndAPeersTextIsStoredClean) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Exec("update SIP_STACK_USERS set Secure_Mode=2 where Id=" + std::to_string(alice_));
  EXPECT_EQ("416 - - -\n200 3600 3600 -\n", Client("--call-id s-1 --reg 3600 --reg sips"));
  Exec("update SIP_STACK_USERS set Secure_Mode=-1 where Id=" + std::to_string(alice_));
  std::string ua(300, 'x');
  ua += "\xff";
  EXPECT_EQ("200 3600 3600 -\n", Client("--call-id s-3 --reg 3600 --user-agent '" + ua + "'"));
  EXPECT_EQ("255", Value("select length(UA_Name) from SIP_STACK_REGISTRAR"));
  // 50 REGISTERs in quick succession show in a second's request rate.
  std::string many = "--call-id s-4";
  for (int i = 0; i < 25; ++i) many += " --reg 3600";  // each one challenged: 50 requests
  EXPECT_EQ(25u, Lines(Client(many)).size());
  EXPECT_TRUE(
      Eventually([&] { return Value("select max(LastReqCnt) >= 1 from SIP_STACK_REGISTRAR_STATS") == "t"; }));
  EXPECT_EQ("1", Value("select UdpCnt from SIP_STACK_REGISTRAR_STATS where Port=1"));
}

TEST_F(Registrar, ATcpRegistrationOutlivesItsConnectionOnlyWhenPersistent) {
  for (const char* persistent : {"0", "1"}) {
    SCOPED_TRACE(persistent);
    tool_.Stop();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_NO_FATAL_FAILURE(Start({"--reg-tcp-persistent", persistent}));
    // The client's connection closes when it ends.
    EXPECT_EQ("200 3600 3600 -\n", Client("--tcp --call-id t-1 --reg 3600"));
    if (persistent[0] == '0') {
      EXPECT_TRUE(Eventually(
          [&] { return Value("select ValidTo from SIP_STACK_REGISTRAR") == "1601-01-01 00:00:00"; }));
    } else {
      // Stored again without its link, with the time it had left.
      EXPECT_TRUE(
          Eventually([&] { return Value("select Link_Transport from SIP_STACK_REGISTRAR") == "-1"; }));
      EXPECT_NEAR(3600, SecondsLeft(), 3);
    }
  }
}

// At a restart every stored contact is probed with OPTIONS: the one that answers keeps its
// registration, the silent one's is ended once its probe times out.
// The same node in both runs: a node reloads its own registrations.
constexpr const char* kNode = "6b1f0c2e-4d8a-4a57-9b1e-3f2a7c9d0e11";

TEST_F(Registrar, ARestartProbesTheStoredContactsAndKeepsOnlyAnsweredOnes) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  ASSERT_NO_FATAL_FAILURE(Start({"--t1", "50", "--node-uuid", kNode}));
  const int32_t bob =
      std::stoi(Value("insert into SIP_STACK_USERS (Type,Port,UserInfo) values (0,1,'bob') returning Id"));
  AddLogin("bob", "secret", bob);
  uint16_t live = zrtest::FreeLoopbackPort(), dead = zrtest::FreeLoopbackPort();
  ASSERT_TRUE(live && dead);
  EXPECT_EQ("200 3600 3600 -\n",
            Client("--call-id live-1 --reg 3600 --contact-port " + std::to_string(live)));
  ASSERT_TRUE(Eventually([&] {
    return Client("--call-id dead-1 --reg 3600 --contact-port " + std::to_string(dead), "bob") ==
           "200 3600 3600 -\n";
  }));
  tool_.Stop();
  // The live contact: sipp answering one OPTIONS on its port.
  std::string sipp = std::string("timeout 60 ") + SIPP + " -sf " + SIPP_DIR +
                     "/reg-contact-uas.xml -m 1 -t u1 -i 127.0.0.1 -p " + std::to_string(live) +
                     " >/dev/null 2>&1";
  int sippRc = -1;
  std::thread contact([&] { sippRc = system(sipp.c_str()); });
  // sipp listens before the tool starts probing.
  ASSERT_TRUE(Eventually([&] {
    return !sipnettool::Sh("ss -uln 'sport = :" + std::to_string(live) + "'").empty() &&
           sipnettool::Sh("ss -uln 'sport = :" + std::to_string(live) + "'").find(std::to_string(live)) !=
               std::string::npos;
  }));
  ASSERT_NO_FATAL_FAILURE(Run({"--t1", "50", "--node-uuid", kNode}));
  const std::string liveRow =
      "select ValidTo > now() at time zone 'UTC' from SIP_STACK_REGISTRAR where UserId=";
  EXPECT_TRUE(Eventually([&] { return Value(liveRow + std::to_string(bob)) == "f"; }));
  EXPECT_EQ("t", Value(liveRow + std::to_string(alice_)));
  // sipp answered its OPTIONS and ended (-m 1).
  contact.join();
  EXPECT_EQ(0, sippRc);
}

// Kamailio as the registrar of an account "trunk" of the tool's port (fixed password).
class AccountAtKamailio : public Registrar {
 protected:
  std::string dir_, pid_;

  void StartKamailio() {
    if (access(KAMAILIO, X_OK) != 0) GTEST_SKIP() << "kamailio is not installed (scripts/install-deps)";
    char tmpl[] = "/tmp/sipreg-kamailio-XXXXXX";
    dir_ = mkdtemp(tmpl);
    kport_ = zrtest::FreeLoopbackPort();
    std::ifstream in(KAMAILIO_CFG);
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = std::regex_replace(text.str(), std::regex("@PORT@"), std::to_string(kport_));
    cfg = std::regex_replace(cfg, std::regex("@MIN@"), "1");
    cfg = std::regex_replace(cfg, std::regex("@MAX@"), "3600");
    cfg = std::regex_replace(cfg, std::regex("@MODULES@"), "/usr/lib/x86_64-linux-gnu/kamailio/modules/");
    std::ofstream(dir_ + "/kamailio.cfg") << cfg;
    pid_ = sipnettool::Sh(std::string(KAMAILIO) + " -f " + dir_ + "/kamailio.cfg -DD -E -w " + dir_ +
                          " -m 32 -M 8 >" + dir_ + "/out 2>" + dir_ + "/log & echo $!");
    std::ofstream(dir_ + "/login") << "trunk:secret\n";
  }
  // The account with that expiry; accounts are read when the port becomes ready.
  void AddAccountAndRestart(int expiry, const std::vector<std::string>& extra = {}) {
    std::string srv = Value(
        "insert into SIP_STACK_REMOTE_SERVERS (Name,S_pAdr,S_Pars_Udp_Port) values "
        "('kamailio','127.0.0.1'," +
        std::to_string(kport_) + ") returning Id");
    Exec(
        "insert into SIP_STACK_USERS (Type,Port,AccountName,RegistrarSrv_Id,Registration_Enable,"
        "Registration_Expiry,Registration_RetryTout) values (2,1,'trunk'," +
        srv + ",true," + std::to_string(expiry) + ",2)");
    tool_.Stop();
    std::vector<std::string> args{"--session-account", dir_ + "/login"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(Run(args));
  }
  // An account that does not register and keeps its proxy's path alive with OPTIONS.
  void AddOptionAccountAndRestart() {
    std::string srv = Value(
        "insert into SIP_STACK_REMOTE_SERVERS (Name,S_pAdr,S_Pars_Udp_Port) values "
        "('kamailio','127.0.0.1'," +
        std::to_string(kport_) + ") returning Id");
    Exec(
        "insert into SIP_STACK_USERS (Type,Port,AccountName,ProxySrv_Id,Registration_Enable,"
        "KeepAlive_Mode,KeepAlive_Tout) values (2,1,'trunk'," +
        srv + ",false,2,30)");
    tool_.Stop();
    ASSERT_NO_FATAL_FAILURE(Run({"--session-account", dir_ + "/login"}));
  }
  size_t OptionsSeen() {
    std::string all = Log();
    std::regex line("OPT \\S+");
    return size_t(std::distance(std::sregex_iterator(all.begin(), all.end(), line), std::sregex_iterator()));
  }
  std::string Log() {
    std::ifstream f(dir_ + "/log");
    std::stringstream t;
    t << f.rdbuf();
    return t.str();
  }
  // "REG <Call-ID> <Contact> <Authorization>", one per REGISTER Kamailio saw.
  std::vector<std::string> Regs() {
    std::vector<std::string> out;
    std::string all = Log();
    std::regex line("REG (\\S+) (<[^>]*>;expires=[0-9]+) ([^\\n]*)");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[0]);
    return out;
  }
  static std::string CallId(const std::string& l) { return l.substr(4, l.find(' ', 4) - 4); }
  std::string AccountState() {
    return Value("select State || '/' || coalesce(Reg_Status,'-') from SIP_STACK_NETITF_ACCOUNT_STATE");
  }
  void TearDown() override {
    tool_.Stop();
    if (!pid_.empty()) kill(pid_t(std::stoi(pid_)), SIGTERM);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  uint16_t kport_ = 0;
};

// The challenge is answered with qop=auth, nc=00000001 and a cnonce, in the same dialog, with the
// configured expiry.
TEST_F(AccountAtKamailio, AnAccountRegistersAtItsRegistrar) {
  ASSERT_NO_FATAL_FAILURE(StartKamailio());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddAccountAndRestart(600));
  EXPECT_TRUE(Eventually([&] { return Regs().size() >= 2; })) << Log();
  std::vector<std::string> r = Regs();
  ASSERT_GE(r.size(), 2u) << Log();
  EXPECT_NE(std::string::npos, r[0].find(";expires=600 <null>")) << r[0];
  EXPECT_NE(std::string::npos, r[1].find(";expires=600 Digest")) << r[1];
  for (const char* part : {"qop=auth", "nc=00000001", "cnonce=", "username=\"trunk\""})
    EXPECT_NE(std::string::npos, r[1].find(part)) << part << " in " << r[1];
  EXPECT_EQ(CallId(r[0]), CallId(r[1]));
  // The account's state in the database: REGISTERED (3) with Reg_Status "200".
  EXPECT_TRUE(Eventually([&] { return AccountState() == "3/200"; })) << AccountState();
}

// The refresh comes 5 s before the expiry, after the UDP link of the dialog went idle (5 s): it
// must still reach the registrar, in the same dialog.
TEST_F(AccountAtKamailio, ARefreshAfterTheLinkWentIdleReachesTheRegistrar) {
  ASSERT_NO_FATAL_FAILURE(StartKamailio());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddAccountAndRestart(12));
  EXPECT_TRUE(Eventually([&] { return Regs().size() >= 3; }, 30000)) << Log();
  std::vector<std::string> r = Regs();
  ASSERT_GE(r.size(), 3u) << Log();
  EXPECT_EQ(CallId(r[0]), CallId(r[2])) << "the refresh keeps the dialog";
  EXPECT_TRUE(Eventually([&] { return AccountState() == "3/200"; })) << AccountState();
}

// The account's OPTIONS keep-alive: its proxy answers 404, which the database shows as the
// account's keep-alive status, and the OPTIONS is sent again (every 5 s) for as long as it fails.
TEST_F(AccountAtKamailio, AnAccountsRefusedOptionsKeepAliveIsReportedAndRetried) {
  ASSERT_NO_FATAL_FAILURE(StartKamailio());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddOptionAccountAndRestart());
  auto status = [&] {
    return Value("select coalesce(KeepAlive_Status,'-') from SIP_STACK_NETITF_ACCOUNT_STATE");
  };
  EXPECT_TRUE(Eventually([&] { return status() == "404"; })) << status() << Log();
  EXPECT_TRUE(Eventually([&] { return OptionsSeen() >= 2; }, 30000)) << Log();
  EXPECT_EQ("404", status());
  EXPECT_TRUE(Regs().empty()) << "an account without registration does not register";
}

// A new configuration takes the port down: its registered account unregisters first (expires=0,
// while the servers still run), and once the port is ready again the account registers anew.
TEST_F(AccountAtKamailio, APortTakenDownUnregistersItsAccountAndRegistersItAgainWhenReady) {
  ASSERT_NO_FATAL_FAILURE(StartKamailio());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string cfg = dir_ + "/port.cfg";
  std::ofstream(cfg) << "# the command line's settings\n";
  ASSERT_NO_FATAL_FAILURE(AddAccountAndRestart(600, {"--config", cfg}));
  ASSERT_TRUE(Eventually([&] { return AccountState() == "3/200"; })) << AccountState() << Log();
  const size_t before = Regs().size();
  const std::string first = CallId(Regs().front());
  std::ofstream(cfg + ".new") << "domain=other.example\n";
  ASSERT_EQ(0, rename((cfg + ".new").c_str(), cfg.c_str()));
  kill(tool_.Pid, SIGHUP);
  EXPECT_EQ("port unready", tool_.Line(20000));
  EXPECT_EQ("port ready", tool_.Line(60000));
  EXPECT_TRUE(Eventually(
      [&] {
        std::vector<std::string> r = Regs();
        return r.size() > before && r.back().find(";expires=600") != std::string::npos &&
               CallId(r.back()) != first;
      },
      30000))
      << Log();
  std::vector<std::string> r = Regs();
  bool unregistered = false;
  for (size_t i = before; i < r.size() && !unregistered; ++i)
    unregistered = CallId(r[i]) == first && r[i].find(";expires=0 ") != std::string::npos;
  EXPECT_TRUE(unregistered) << "the old registration is removed in its own dialog\n" << Log();
  EXPECT_TRUE(Eventually([&] { return AccountState() == "3/200"; })) << AccountState();
}

}  // namespace
