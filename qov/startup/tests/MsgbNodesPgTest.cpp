// Two QovPro processes, each with its own database on the test cluster, joined by message-bus
// channels configured with SQL rows: node A listens, node B connects; both record the channel as
// READY and keep the connection with its TCP endpoints; B retries while A is gone (kill -9) and
// connects again once A is back; TLS rows connect through the TLS filter and an untrusted
// certificate is refused when the client verifies its peer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qov/startup/tests/QovNode.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/ctrl/msgbctrl/tests/FwPeer.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/sec/secitf/SecSecret.h"

namespace fs = std::filesystem;

void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

using qovtest::QovNode;

class MsgbNodesTest : public ::testing::Test {
 protected:
  ClusterInfo cluster_;
  fs::path dir_;
  std::string dbA_, dbB_;  // per test: the tests of this file may run at once

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    char tmpl[] = "/tmp/qov-msgb-nodes-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The server runs as "postgres"; the nodes' folders are only for the nodes.
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string tag = std::to_string(std::hash<std::string>{}(test) % 100000);
    dbA_ = "msgb_a_" + tag;
    dbB_ = "msgb_b_" + tag;
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    for (const std::string& db : {dbA_, dbB_}) admin.Exec(("drop database if exists " + db + " with (force)").c_str());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A connection to a node's database once its start-up has made the channel tables.
  std::unique_ptr<RawConn> Db(const char* name) {
    std::unique_ptr<RawConn> c;
    Eventually(
        [&] {
          c = std::make_unique<RawConn>(cluster_, name);
          return c->ok() && c->Value("select count(*) from information_schema.tables where "
                                     "table_name='msgbt_chan_info'") == "1";
        },
        60000);
    return c;
  }
  static bool Becomes(RawConn& c, const std::string& sql, const std::string& want) {
    return Eventually([&] { return c.Value(sql.c_str()) == want; }, 30000);
  }
};

TEST_F(MsgbNodesTest, ServerAndClientRowsConnectTwoNodesThatRecordTheChannelAndTheConnection) {
  uint16_t port = zrtest::FreeLoopbackPort();
  QovNode a(dir_ / "a", cluster_, dbA_), b(dir_ / "b", cluster_, dbB_);
  a.Start();
  b.Start();
  auto da = Db(dbA_.c_str());
  auto db = Db(dbB_.c_str());
  ASSERT_TRUE(da && da->ok());
  ASSERT_TRUE(db && db->ok());
  std::string p = std::to_string(port);
  ASSERT_TRUE(da->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'to B',1);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT) values (1," + p + ");"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)").c_str()));
  ASSERT_TRUE(db->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'to A',2);"
                        "insert into MSGBT_LL_TCPCLN (ID,CFG_REMOTEADDR,CFG_REMOTEPORT,CFG_RECONNECTTOUT) values "
                        "(1,'127.0.0.1'," + p + ",300);"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)").c_str()));
  const std::string state = "select STATE from MSGBT_CHAN_INFO where ID=1";
  const std::string con = "select C.STATE||'|'||C.PROPSTYPE||'|'||P.SRCADDR||'|'||P.DESTADDR from MSGBT_CON_INFO C "
                          "join MSGBT_CON_INFO_TCP_PROPS P on P.ID=C.ID and P.NODEID=C.NODEID where C.CHANID=1";
  EXPECT_TRUE(Becomes(*da, state, "7"));
  EXPECT_TRUE(Becomes(*db, state, "7"));
  EXPECT_TRUE(Becomes(*da, con, "2|9|127.0.0.1|127.0.0.1"));
  EXPECT_TRUE(Becomes(*db, con, "2|9|127.0.0.1|127.0.0.1"));
  EXPECT_EQ(p, db->Value("select DESTPORT from MSGBT_CON_INFO_TCP_PROPS"));

  // A is killed: B loses the connection and retries; A back: connected again.
  a.Kill();
  EXPECT_TRUE(Becomes(*db, "select count(*) from MSGBT_CON_INFO", "0"));
  EXPECT_TRUE(Becomes(*db, state, "8"));
  a.Start();
  EXPECT_TRUE(Becomes(*db, con, "2|9|127.0.0.1|127.0.0.1"));
  EXPECT_TRUE(Becomes(*db, state, "7"));
}

}  // namespace

namespace {

// QovPro itself delivers firmware on a channel with the firmware flag (CFG_FLAGS 128): from the
// folder [Process] Firmware names, byte for byte.
TEST_F(MsgbNodesTest, QovProDeliversAListedFirmwareFileByteForByte) {
  fs::path firmware = dir_ / "firmware";
  fs::create_directories(firmware);
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += char('A' + (i * 7) % 26);
  std::ofstream(firmware / "fw.bin", std::ios::binary) << bytes;
  uint16_t port = zrtest::FreeLoopbackPort();
  QovNode a(dir_ / "a", cluster_, dbA_, "[Process]\r\nFirmware=" + firmware.string() + "\r\n");
  a.Start();
  auto da = Db(dbA_.c_str());
  ASSERT_TRUE(da && da->ok());
  std::string p = std::to_string(port);
  ASSERT_TRUE(da->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE,CFG_FLAGS) values (1,'firmware',1,128);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT) values (1," +
                        p +
                        ");"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)")
                           .c_str()));
  ASSERT_TRUE(Becomes(*da, "select STATE from MSGBT_CHAN_INFO where ID=1", "7"));
  auto console = [&] {
    std::ifstream in(dir_ / "a" / "console.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  {
    // Without the machine's root storage configured the file is refused, and the log says why.
    // The channel's row says READY once its listener was enabled; the row changes that came with
    // it in the same transaction may still make the node set the channel up again: the first
    // peer waits until the listener takes it.
    msgbctrltest::FwPeer early;
    ASSERT_TRUE(Eventually([&] { return early.Connect(port); }));
    ASSERT_TRUE(early.Handshake());
    EXPECT_EQ("AH,fw.bin", early.Command("CH,5.0.40-rel Jan  1 2025 00:00:00,hw-3"));
    EXPECT_EQ("AF,0", early.Command("CF,fw.bin"));
    EXPECT_TRUE(Eventually([&] {
      return console().find("Firmware file " + (firmware / "fw.bin").string() + " refused to the peer: ") !=
             std::string::npos;
    })) << console();
    EXPECT_EQ("AF,0", early.Command("CF,../fw.bin"));
    EXPECT_TRUE(Eventually([&] {
      return console().find("Firmware file \"../fw.bin\" refused to the peer: not a plain file name") !=
             std::string::npos;
    })) << console();
  }
  ASSERT_TRUE(da->Exec("insert into FS_PHYSICAL_STORAGE (Type,Location,Name) values (0,4,'L4')"));
  msgbctrltest::FwPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Handshake());
  EXPECT_EQ("AH,fw.bin", peer.Command("CH,5.0.40-rel Jan  1 2025 00:00:00,hw-3"));
  std::string af, got;
  EXPECT_TRUE(peer.Fetch("fw.bin", &af, [&](const char* data, size_t n) { got.append(data, n); }))
      << af << "\n"
      << console();
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
  // A file that is not there is refused with a line that says so.
  EXPECT_EQ("AF,0", peer.Command("CF,missing.bin"));
  EXPECT_TRUE(Eventually([&] {
    return console().find("Firmware file " + (firmware / "missing.bin").string() +
                          " refused to the peer: ") != std::string::npos;
  })) << console();
}

// A listener whose port another program holds retries quietly, but says so once with the port and
// the reason, and once when it listens after all.
TEST_F(MsgbNodesTest, AListenerWhosePortIsTakenSaysSoOnceAndAgainWhenItListens) {
  uint16_t port = zrtest::FreeLoopbackPort();
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the node
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  QovNode a(dir_ / "a", cluster_, dbA_);
  a.Start();
  auto da = Db(dbA_.c_str());
  ASSERT_TRUE(da && da->ok());
  std::string p = std::to_string(port);
  ASSERT_TRUE(da->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'held',1);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT) values (1," +
                        p +
                        ");"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)")
                           .c_str()));
  const std::string line =
      "MsgB: channel 1 cannot listen on port " + p + ": the port is in use by another program";
  auto console = [&] {
    std::ifstream in(dir_ / "a" / "console.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(Eventually([&] { return console().find(line) != std::string::npos; }, 30000)) << console();
  EXPECT_TRUE(Becomes(*da, "select STATE from MSGBT_CHAN_INFO where ID=1", "8"));
  // Several retries later the line is still there once.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::string text = console();
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  close(holder);
  EXPECT_TRUE(Becomes(*da, "select STATE from MSGBT_CHAN_INFO where ID=1", "7"))
      << da->Value("select STATE from MSGBT_CHAN_INFO where ID=1") << "\n"
      << console();
  EXPECT_TRUE(Eventually([&] {
    return console().find("MsgB: channel 1 can listen on port " + p + " again") != std::string::npos;
  })) << console();
}

}  // namespace

namespace {

// TLS rows: the server presents its node's default certificate. Without peer verification the client
// connects through the TLS filter; with it, the untrusted certificate is refused and B keeps retrying.
TEST_F(MsgbNodesTest, TlsRowsConnectAndAnUntrustedCertificateIsRefusedWithPeerVerification) {
  uint16_t port = zrtest::FreeLoopbackPort(), checked = zrtest::FreeLoopbackPort();
  QovNode a(dir_ / "a", cluster_, dbA_), b(dir_ / "b", cluster_, dbB_);
  a.Start();
  b.Start();
  auto da = Db(dbA_.c_str());
  auto db = Db(dbB_.c_str());
  ASSERT_TRUE(da && da->ok());
  ASSERT_TRUE(db && db->ok());
  std::string p = std::to_string(port), q = std::to_string(checked);
  ASSERT_TRUE(da->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'tls',1),(2,'tls checked',1);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT,CFG_TLS_ON) values (1," + p + ",true),(2," + q +
                        ",true);"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1),(2,1)").c_str()));
  ASSERT_TRUE(db->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'tls',2),(2,'tls checked',2);"
                        "insert into MSGBT_LL_TCPCLN (ID,CFG_REMOTEADDR,CFG_REMOTEPORT,CFG_RECONNECTTOUT,CFG_TLS_ON,"
                        "CFG_TLS_PEERVERIFY) values (1,'127.0.0.1'," + p + ",300,true,0),(2,'127.0.0.1'," + q +
                        ",300,true,2);"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1),(2,1)").c_str()));
  EXPECT_TRUE(Becomes(*da, "select STATE from MSGBT_CHAN_INFO where ID=1", "7"));
  EXPECT_TRUE(Becomes(*db, "select C.STATE||'|'||C.PROPSTYPE from MSGBT_CON_INFO C where C.CHANID=1", "2|14"));
  EXPECT_TRUE(Becomes(*db, "select STATE from MSGBT_CHAN_INFO where ID=2", "8"));
  EXPECT_EQ("0", db->Value("select count(*) from MSGBT_CON_INFO where CHANID=2 and STATE=2"));
}

}  // namespace

namespace {

// A server that asks its peers to log in and requires the administration permission of its channel's
// role: node B logs in with its outbound account (password stored under B's own key) as a user of A
// granted QOV_ADMIN, and its channel goes binary.
TEST_F(MsgbNodesTest, APeerGrantedTheRequiredPermissionLogsInAndGoesBinary) {
  uint16_t port = zrtest::FreeLoopbackPort();
  QovNode a(dir_ / "a", cluster_, dbA_), b(dir_ / "b", cluster_, dbB_);
  a.Start();
  b.Start();
  auto da = Db(dbA_.c_str());
  auto db = Db(dbB_.c_str());
  ASSERT_TRUE(da && da->ok());
  ASSERT_TRUE(db && db->ok());
  // A: the channel user (any owner id of the channel-login owner type) with its MD5 digest hash in
  // the default realm, and a role granting QOV_ADMIN.
  ASSERT_TRUE(da->Exec("insert into SEC_DIGEST_REALMS (ID,OWNER_TYPE,OWNER_ID,REALM) values (0,0,0,'ZrLibRealm') "
                       "on conflict do nothing"));
  std::string user = da->Value("insert into SEC_USERS (LOGIN,OWNER_TYPE,OWNER_ID) values ('peer',1048576,0) returning ID");
  ASSERT_FALSE(user.empty());
  ASSERT_TRUE(da->Exec(("insert into SEC_USERS_DIGEST_HASH (USERID,REALMID,HASH) values (" + user +
                        ",0,md5('peer:ZrLibRealm:peer-pw'))").c_str()));
  std::string role = da->Value("insert into SEC_ROLES (NAME) values ('bus peers') returning ID");
  ASSERT_TRUE(da->Exec(("insert into SEC_ROLE_MAPS (SRCTYPE,SRCID,OBJTYPE,OBJID,ROLEID) values (1," + user +
                        ",0,null," + role + ")").c_str()));
  ASSERT_TRUE(da->Exec(("insert into SEC_ROLE_PERMISSIONS (ROLEID,TYPE,PARS) values (" + role + ",983040,null)").c_str()));
  // B: the outbound account, its password encoded under B's scrambler key.
  fs::path key = dir_ / "b" / "programdata" / "TARV" / "TARV Chorvel Pro" / "Manager" / "Sec" / "scrambler.key";
  ASSERT_TRUE(Eventually([&] { return fs::exists(key) && fs::file_size(key) > 0; }, 30000));
  ASSERT_EQ(1, SecSecretConfigure(key.c_str(), nullptr));
  char stored[300];
  ASSERT_GT(SecSecretEncode("peer-pw", stored), 0);
  SecSecretReset();
  std::string client = db->Value(("insert into SEC_USER_CLIENTS (NAME,LOGIN,PASSWORD) values ('to A','peer','" +
                                  std::string(stored) + "') returning ID").c_str());
  ASSERT_FALSE(client.empty());
  std::string p = std::to_string(port);
  ASSERT_TRUE(da->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE,CFG_FLAGS) values (1,'login',1,2);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT) values (1," + p + ");"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)").c_str()));
  ASSERT_TRUE(db->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE,CFG_OUTBOUNDUSERID) values (1,'login',2," +
                        client + ");"
                        "insert into MSGBT_LL_TCPCLN (ID,CFG_REMOTEADDR,CFG_REMOTEPORT,CFG_RECONNECTTOUT) values "
                        "(1,'127.0.0.1'," + p + ",300);"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)").c_str()));
  EXPECT_TRUE(Becomes(*db, "select count(*) from MSGBT_CON_INFO where CHANID=1 and STATE=2", "1"));
  EXPECT_TRUE(Becomes(*da, "select count(*) from MSGBT_CON_INFO where CHANID=1 and STATE=2", "1"));
}

}  // namespace

namespace {

// A server that asks its peers to log in refuses node B, which presents no account: B's channel ends
// with the refusal and B does not connect again, so its channel stays in ERROR_LL_RESOURCE.
TEST_F(MsgbNodesTest, ARefusedLoginEndsTheChannelAndStopsTheReconnects) {
  uint16_t port = zrtest::FreeLoopbackPort();
  QovNode a(dir_ / "a", cluster_, dbA_), b(dir_ / "b", cluster_, dbB_);
  a.Start();
  b.Start();
  auto da = Db(dbA_.c_str());
  auto db = Db(dbB_.c_str());
  ASSERT_TRUE(da && da->ok());
  ASSERT_TRUE(db && db->ok());
  std::string p = std::to_string(port);
  ASSERT_TRUE(da->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE,CFG_FLAGS) values (1,'login',1,2);"
                        "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT) values (1," + p + ");"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)").c_str()));
  EXPECT_TRUE(Becomes(*da, "select STATE from MSGBT_CHAN_INFO where ID=1", "7"));
  ASSERT_TRUE(db->Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'login',2);"
                        "insert into MSGBT_LL_TCPCLN (ID,CFG_REMOTEADDR,CFG_REMOTEPORT,CFG_RECONNECTTOUT) values "
                        "(1,'127.0.0.1'," + p + ",100);"
                        "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)").c_str()));
  const std::string state = "select STATE from MSGBT_CHAN_INFO where ID=1";
  ASSERT_TRUE(Becomes(*db, state, "5"));
  // A reconnect would report the link active again (READY) within a reconnect time-out of 100 ms, so
  // the state must stay 5 for 2 s. The inserted rows may reach B's manager as more than one
  // configuration, each of which starts the bridge anew: the state then comes back to 5 and stays.
  auto staysRefused = [&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < until;) {
      if (db->Value(state.c_str()) != "5") return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  EXPECT_TRUE(Eventually(staysRefused, 20000));
  EXPECT_EQ("0", da->Value("select count(*) from MSGBT_CON_INFO where CHANID=1 and STATE=2"));
}

}  // namespace
