// The "MsgB" DB module on the test cluster: a probe thread plays the channel manager (logs in,
// reports states and connections) and the test writes channel rows with SQL.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/ctrl/msgbctrl/MsgbDb.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"

// Checks the "MsgB" DB module against a real PostgreSQL database, with the test in the manager's
// place. This hook adds the module to the DB interface; Start then creates the tables, opens an
// SQL connection and starts the probe thread. After Login the module sends its channel messages to
// the probe, which keeps copies under a mutex while the test thread polls them and reads the
// tables. Row notifications arrive on their own time, so tests wait for a minimum count, for a
// value, or for a marker channel whose deletion shows that earlier notifications are done.
void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, MsgbDbModuleDesc(MsgbAppDbHooks(), 1));
}

namespace {

// What the manager got: the id and a copy of each message.
struct Probe {
  // Guards got, which the probe thread extends while the test thread reads it.
  std::mutex mu;
  // Owned copies, released by the destructor. The list only grows, so counts run from the start of
  // the test.
  std::vector<KerMess*> got;
  KER_T_HANDLE handle = 0;
  ~Probe() {
    for (KerMess* m : got) KerMessRelease(m);
  }
  size_t Count(uint16_t id) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (KerMess* m : got) n += m->Id == id;
    return n;
  }
  // The CHAN_DELETED messages of one channel.
  size_t Deleted(int32_t chan) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (KerMess* m : got) {
      void* ie = KerMessFindIe(m, MSGBDB_IE_CHAN_REF);
      n += m->Id == KER_MESS_ENUM_MSGBDB_CHAN_DELETED && ie && memcmp(ie, &chan, 4) == 0;
    }
    return n;
  }
  // Every message so far as "id:channel", for a failure's message.
  std::string Trail() {
    std::lock_guard<std::mutex> l(mu);
    std::string out;
    for (KerMess* m : got) {
      int32_t chan = -1;
      // A message without a channel reference, such as a connection-independent one, shows as -1.
      if (void* ie = KerMessFindIe(m, MSGBDB_IE_CHAN_REF)) memcpy(&chan, ie, 4);
      out += std::to_string(m->Id) + ":" + std::to_string(chan) + " ";
    }
    return out;
  }
  // A copy of the last message of that id (caller releases), or null.
  KerMess* Last(uint16_t id) {
    std::lock_guard<std::mutex> l(mu);
    // Searches from the newest message back. The result is a copy, so it can be read after the
    // lock is gone.
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if ((*it)->Id == id) return KerMessCopy(*it);
    return nullptr;
  }
};
// The thread's handler is a plain function without captures, so it reaches the probe through this
// pointer.
Probe* g_probe = nullptr;

template <class T>
T* Child(KerMess* m, int32_t id) {
  // Looks inside the configuration element only, and gives null if that element or the child is
  // absent. The result points into m, so it must not be used after m is released.
  void* cfg = KerMessFindIe(m, MSGBDB_IE_CFG);
  return cfg ? static_cast<T*>(KerIeFindChild(cfg, id)) : nullptr;
}

class MsgbDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  std::unique_ptr<Probe> probe_;

  // Called by each test itself, which lets the log test install its services before the kernel
  // starts.
  void Start() {
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      // Static, so the array handed to the catalog outlives this call and is built once for all
      // tests of the process.
      static const std::vector<const DbTable*> tables = [] {
        std::vector<const DbTable*> all;
        for (const DbTable* const* list : {NetDbTables(), SecItfTables(), X509DbTables(), MsgbDbTables()})
          for (const DbTable* const* t = list; *t; ++t) all.push_back(*t);
        // The table lists end with a null entry, as the loop above expects of its inputs.
        all.push_back(nullptr);
        return all;
      }();
      DbCatalog* catalog = DbItfCatalog(itf);
      // The enumerations are derived from the widened table list, and the schema pass works on
      // both, so these steps cannot change places.
      catalog->Tables = DbItfTablesWith(tables.data());
      catalog->Enums = DbEnumsOfTables(catalog->Tables);
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    probe_ = std::make_unique<Probe>();
    // Has to be set before the thread exists, since the handler uses it without a check.
    g_probe = probe_.get();
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.ContextSize = [] { return uint32_t(0); };
    d.Handler = [](void*, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_MSGBDB) {
        std::lock_guard<std::mutex> l(g_probe->mu);
        // The handler stores a copy because the received message is not its to keep.
        g_probe->got.push_back(KerMessCopy(m));
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    d.Name = "Probe";
    probe_->handle = KerThreadCreate(&d);
    ASSERT_GT(probe_->handle, 0);
  }
  void TearDown() override {
    // The kernel stops first, so that no handler can still reach the probe when the pointer is
    // cleared and the copies are released.
    StopKernel();
    g_probe = nullptr;
    probe_.reset();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql.c_str())) << sql; }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  // Polls for up to 20 seconds, for values that change only once a notification has been handled.
  bool Becomes(const std::string& sql, const std::string& want) {
    return Eventually([&] { return Value(sql) == want; }, 20000);
  }
  // With extra left at -1 there is no second number; a given element is copied in, so the caller
  // still owns its own. The probe is named as the sender, which makes confirmations come back to
  // it.
  void Send(uint16_t id, int32_t chan, int extra = -1, int32_t value = 0, void* ie = nullptr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, id, 512);
    KerMessAddIe(&m, &chan, MSGBDB_IE_CHAN_REF, 4);
    if (extra >= 0) KerMessAddIe(&m, &value, extra, 4);
    if (ie) KerMessAddIeCopy(&m, ie);
    KerMessSendFrom(m, itfHandle_, probe_->handle);
  }
  void Login() { KerMessSendFrom(KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CTRL_LOGIN, 0), itfHandle_, probe_->handle); }
  // Gives -1 if no configuration has come yet or the last one is not for a TCP server. The port is
  // read before the release, because srv points into m.
  int32_t LastPort() {
    KerMess* m = probe_->Last(KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED);
    auto* srv = m ? Child<MSGBT_LL_TCPSRV_CFG>(m, MSGBDB_IE_TCPSRV_CFG) : nullptr;
    int32_t port = srv ? srv->Port : -1;
    if (m) KerMessRelease(m);
    return port;
  }
  // Stays at -1 if the check could not run. The tests below expect 1 when the stored enumerations
  // match the program's and 0 when they differ.
  int EnumsCheck() {
    int result = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) { result = DbEnumsCheck(itf); }));
    return result;
  }
  std::string State(int chan) { return Value("select STATE from MSGBT_CHAN_INFO where ID=" + std::to_string(chan)); }
};

// Only channels 1 and 2 have all they need. Channel 3 is disabled, 4 has no link row, 5 has no
// application row and 6 has no link type, so the login should give two configurations and four
// deletions.
TEST_F(MsgbDbTest, LoginSendsEachRunnableChannelWithItsLinkRowDefaultsAndRecordsItsState) {
  Start();
  Exec("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'server',1),(2,'client',2),(3,'off',1),"
       "(4,'no link row',1),(5,'no app row',1),(6,'none',0)");
  Exec("update MSGBT_CHAN set CFG_ENABLE=false where ID=3");
  Exec("insert into MSGBT_LL_TCPSRV (ID) values (1),(3),(5)");
  Exec("insert into MSGBT_LL_TCPCLN (ID,CFG_REMOTEADDR) values (2,'10.1.2.3')");
  Exec("insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1),(2,0),(3,1),(4,1),(6,1)");
  Login();
  // At least, not exactly: late notifications of the inserts may send a channel again.
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED) >= 2; }));
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_DELETED) >= 4; }));
  struct Case {
    int chan;
    // State 1 is for a channel that was sent, 0 for one that is disabled or has no link type, and
    // 2 for one that lacks a row it needs.
    const char* state;
  } cases[] = {{1, "1"}, {2, "1"}, {3, "0"}, {4, "2"}, {5, "2"}, {6, "0"}};
  for (const Case& c : cases) EXPECT_EQ(c.state, State(c.chan)) << "channel " << c.chan;

  // The configurations carry the table defaults, one bind address (IPv4 any) and the role.
  {
    // Checks resent configurations too, since each one has to be complete. The lock keeps the list
    // from growing under the loop.
    std::lock_guard<std::mutex> l(probe_->mu);
    for (KerMess* m : probe_->got) {
      if (m->Id != KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED) continue;
      int32_t chan = *static_cast<int32_t*>(KerMessFindIe(m, MSGBDB_IE_CHAN_REF));
      auto* cfg = Child<MSGBT_CHAN_CFG>(m, MSGBDB_IE_MSGB_CFG);
      ASSERT_TRUE(cfg);
      EXPECT_EQ(2500, cfg->PollTout);
      EXPECT_EQ(-1, cfg->OutboundUserId);
      auto* bind = Child<NET_S_IP_ADDR>(m, MSGBDB_IE_IP_BIND_ADDRESS);
      ASSERT_TRUE(bind);
      EXPECT_EQ(4u, bind->Version);
      auto* app = Child<DRMK_S_MSGB_CHAN_CFG>(m, IE_DRUMLT_MSGB_CHAN_INFO);
      ASSERT_TRUE(app);
      if (chan == 1) {
        auto* srv = Child<MSGBT_LL_TCPSRV_CFG>(m, MSGBDB_IE_TCPSRV_CFG);
        ASSERT_TRUE(srv);
        EXPECT_EQ(6990, srv->Port);
        EXPECT_EQ(16000, srv->MaxClients);
        EXPECT_EQ(0, srv->Tls_On);
        EXPECT_EQ(-1, srv->Tls_CertId);
        EXPECT_EQ(1, app->Type);
      } else {
        auto* cln = Child<MSGBT_LL_TCPCLN_CFG>(m, MSGBDB_IE_TCPCLN_CFG);
        ASSERT_TRUE(cln);
        // The numeric field stays 0; the address from the row arrives as text in its own child
        // element.
        EXPECT_EQ(0u, cln->RemoteAddr);
        EXPECT_EQ(6990, cln->RemotePort);
        EXPECT_EQ(10000, cln->ReconnectTout);
        KerStrSlice remote{};
        ASSERT_TRUE(KerIeFindChildStr(KerMessFindIe(m, MSGBDB_IE_CFG), MSGBDB_IE_IP_REMOTE_ADDRESS, &remote));
        // The slice comes with a length, so the string is built from both rather than up to a NUL.
        EXPECT_EQ("10.1.2.3", std::string(remote.ptr, remote.len));
        EXPECT_EQ(0, app->Type);
      }
    }
  }
}

// Guards g_log, which the log callback fills from whichever thread is logging.
std::mutex g_logMu;
std::vector<std::string> g_log;

// Channel 1 has TLS off and channel 3 verifies its peer, so only channel 2, with TLS on and
// CFG_TLS_PEERVERIFY 0, may be warned about.
TEST_F(MsgbDbTest, AtLoginEachTlsClientRowThatVerifiesNothingIsWarnedAbout) {
  KerServices services{};
  services.LogText = [](int, const char* text) {
    std::lock_guard<std::mutex> l(g_logMu);
    g_log.emplace_back(text);
  };
  KerSetServices(&services);
  Start();
  Exec("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'plain',2),(2,'tls, default',2),(3,'tls, checked',2)");
  Exec("insert into MSGBT_LL_TCPCLN (ID,CFG_REMOTEADDR,CFG_REMOTEPORT,CFG_TLS_ON,CFG_TLS_PEERVERIFY) values "
       "(1,'10.0.0.1',7001,false,0),(2,'10.0.0.2',7002,true,0),(3,'10.0.0.3',7003,true,1)");
  Exec("insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,0),(2,0),(3,0)");
  Login();
  // The log is searched only after all three channels have been sent, so that the login has
  // reached each row.
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED) >= 3; }));
  KerSetServices(nullptr);
  std::vector<std::string> warned;
  {
    std::lock_guard<std::mutex> l(g_logMu);
    for (const std::string& line : g_log)
      if (line.find("without verifying") != std::string::npos) warned.push_back(line);
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("channel 2 connects to 10.0.0.2:7002"), std::string::npos) << warned[0];
}

// Follows one channel through a changed port, the loss of its link row and its own deletion.
TEST_F(MsgbDbTest, RowChangesResendTheChannelAndADeletionEndsIt) {
  Start();
  Exec("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (7,'server',1)");
  Exec("insert into MSGBT_LL_TCPSRV (ID) values (7)");
  Exec("insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (7,1)");
  Login();
  // (Notifications of the inserts may still come after the login and resend the channel.)
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED) >= 1; }));
  Exec("update MSGBT_LL_TCPSRV set CFG_PORT=7000 where ID=7");
  // Waits for the content of the last message, not for a count: a late insert notification would
  // raise the count while still carrying the default port 6990.
  ASSERT_TRUE(Eventually([&] {
    KerMess* m = probe_->Last(KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED);
    auto* srv = m ? Child<MSGBT_LL_TCPSRV_CFG>(m, MSGBDB_IE_TCPSRV_CFG) : nullptr;
    bool moved = srv && srv->Port == 7000;
    if (m) KerMessRelease(m);
    return moved;
  }));
  // Without its link row the channel cannot run.
  Exec("delete from MSGBT_LL_TCPSRV where ID=7");
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_DELETED) >= 1; }));
  EXPECT_TRUE(Becomes("select STATE from MSGBT_CHAN_INFO where ID=7", "2"));
  // Losing the link row has already produced a deletion, so the removal of the channel row has to
  // be seen as one more.
  size_t deleted = probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_DELETED);
  Exec("delete from MSGBT_CHAN where ID=7");
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_DELETED) > deleted; }));
  EXPECT_TRUE(Becomes("select count(*) from MSGBT_CHAN_INFO", "0"));
}

// Changes rows so that no notification tells of it, then shows that a reload alone brings the
// manager up to date: channel 7 comes with its new port and channel 8 is ended.
TEST_F(MsgbDbTest, AReloadNoticeResendsEveryChannelAndEndsOneWhoseRowWentUnheard) {
  Start();
  Exec("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (7,'server',1),(8,'other',1)");
  Exec("insert into MSGBT_LL_TCPSRV (ID) values (7),(8)");
  Exec("insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (7,1),(8,1)");
  Login();
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED) >= 2; }));
  ASSERT_TRUE(Becomes("select count(*) from MSGBT_CHAN_INFO", "2"));
  // The inserts' notifications may still come after the login; handled among the unheard changes
  // below, one would end channel 8 itself (its link row gone, its channel row not yet). Notifications
  // come in commit order: a channel without link type, which only its own insert's notification
  // ends, marks the point where they are done.
  Exec("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (9,'marker',0)");
  ASSERT_TRUE(Eventually([&] { return probe_->Deleted(9) >= 1; })) << probe_->Trail();
  // Changes that no notification announces, as those committed while the change listener was away.
  Exec("set session_replication_role = replica");
  Exec("update MSGBT_LL_TCPSRV set CFG_PORT=7100 where ID=7");
  // In replica mode PostgreSQL skips ordinary triggers, including those behind foreign keys. No
  // cascade would run, so the rows of channel 8 are deleted table by table.
  Exec("delete from MSGBT_LL_TCPSRV where ID=8");
  Exec("delete from MSGBT_DRMK_APP where ID=8");
  Exec("delete from MSGBT_CHAN where ID=8");
  // The role belongs to this session, so it is put back for later statements on the same
  // connection.
  Exec("set session_replication_role = origin");
  // Shows that the deletion really went unheard; otherwise the check after the reload would prove
  // nothing.
  ASSERT_EQ(probe_->Deleted(8), 0u) << probe_->Trail();
  ASSERT_TRUE(Run([](DbItf* itf) { EXPECT_GE(DbTableReloadNotify(itf, 1000), 3u); }));
  // The reload ends the channels that went before it sends the others again.
  EXPECT_TRUE(Eventually([&] { return LastPort() == 7100; })) << probe_->Trail();
  // As deletions precede the resends, port 7100 means that the one for channel 8 is in, and its
  // exact count needs no further wait. Channel 7 must not be ended on the way to its new
  // configuration.
  EXPECT_EQ(probe_->Deleted(8), 1u) << probe_->Trail();
  EXPECT_EQ(probe_->Deleted(7), 0u) << probe_->Trail();
}

// Plays the manager's side of the reports: a channel state first, then the life of one connection
// from its properties to its deletion.
TEST_F(MsgbDbTest, ReportsAreWrittenAndConfirmedAndConnectionPropsMakeTheirRows) {
  Start();
  Exec("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (3,'server',1)");
  Exec("insert into MSGBT_LL_TCPSRV (ID) values (3)");
  Exec("insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (3,1)");
  Login();
  // The inserts' notifications may still resend the channel after the login, each with the row as
  // it is when handled (an insert's may already carry the changed port), each setting the channel's
  // state back to CREATING. Notifications come in commit order: a channel without link type, which
  // only its own insert's notification ends, marks the point where those before it are done.
  Exec("update MSGBT_LL_TCPSRV set CFG_PORT=6991 where ID=3");
  Exec("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (9,'marker',0)");
  ASSERT_TRUE(Eventually([&] { return probe_->Deleted(9) >= 1; })) << probe_->Trail();
  // No wait is needed: the marker's deletion came after the port change in commit order.
  EXPECT_EQ(6991, LastPort());
  Send(KER_MESS_ENUM_MSGBDB_CHAN_STATE, 3, MSGBDB_IE_CHAN_STATE, MSGB_E_CHAN_DB_STATE_READY);
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CHAN_STATE_CONF) == 1; }));
  // Read without polling, since the confirmation is expected only after the state is written; 7 is
  // READY.
  EXPECT_EQ("7", State(3));

  // CON_PROPS before CON_CREATE makes the connection's row itself.
  KerMess* props = KerMessNew(0, 0, 512);
  void* env = KerMessAddIe(&props, nullptr, KER_MSGB_IE_LL_PROPS_ENV, 0);
  CDRI3_S_PROPS type{CDRI_E_TYPE_NET_TCP};
  KerMessAddChildIe(&props, &env, &type, CDRI3_IE_PROPS, sizeof type);
  CDRI3_S_NET_TCP_PROPS tcp{};
  NetAddrFromText(&tcp.SrcAddr.Ip, "127.0.0.1", -1);
  tcp.SrcAddr.Port = 6990;
  NetAddrFromText(&tcp.DstAddr.Ip, "127.0.0.2", -1);
  tcp.DstAddr.Port = 40000;
  KerMessAddChildIe(&props, &env, &tcp, CDRI3_IE_NET_TCP_PROPS, sizeof tcp);
  Send(KER_MESS_ENUM_MSGBDB_CON_PROPS, 3, MSGBDB_IE_CON_REF, 4711, KerMessFindIe(props, KER_MSGB_IE_LL_PROPS_ENV));
  KerMessRelease(props);
  Send(KER_MESS_ENUM_MSGBDB_CON_CREATE, 3, MSGBDB_IE_CON_REF, 4711);
  Send(KER_MESS_ENUM_MSGBDB_CON_CONNECTED, 3, MSGBDB_IE_CON_REF, 4711);
  // One acknowledgement for each of the three reports, which all name connection 4711.
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CON_MESS_ACK) == 3; }));
  // Channel 3, state 1 and properties type 9 (TCP) come from the connection row, and the two
  // addresses with their ports from the joined properties row. The later CON_CREATE must not have
  // made a second row.
  EXPECT_EQ("3|1|9|127.0.0.1|6990|127.0.0.2|40000",
            Value("select C.CHANID||'|'||C.STATE||'|'||C.PROPSTYPE||'|'||P.SRCADDR||'|'||P.SRCPORT||'|'||P.DESTADDR||"
                  "'|'||P.DESTPORT from MSGBT_CON_INFO C join MSGBT_CON_INFO_TCP_PROPS P on P.ID=C.ID where "
                  "C.CONID=4711"));
  Send(KER_MESS_ENUM_MSGBDB_CON_DELETE, 3, MSGBDB_IE_CON_REF, 4711);
  ASSERT_TRUE(Eventually([&] { return probe_->Count(KER_MESS_ENUM_MSGBDB_CON_MESS_ACK) == 4; }));
  // Deleting the connection has to take its properties row with it.
  EXPECT_EQ("0", Value("select count(*) from MSGBT_CON_INFO_TCP_PROPS"));
}

// Checks the stored enumeration items first, then damages them and shows that a schema pass
// repairs both the items and the states that refer to them.
TEST_F(MsgbDbTest, TheChannelEnumerationsAreKeptInSqlEnumsAndStoredStatesFollowARenumbering) {
  Start();
  // Gives each enumeration with its number of items, ordered by name, so an added or lost item
  // changes the text.
  EXPECT_EQ("CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY:3,CDRI3_E_NET_TLS_FLT_PEER_VERIFY:3,CDRI3_E_NET_TLS_FLT_PROTOCOL:6,"
            "DRMK_SRV_E_MSGB_CHAN_TYPE:2,MSGB_E_CHAN_DB_STATE:9,MSGB_E_CON_DB_STATE:4,MSGB_E_LL_TYPE:3",
            Value("select string_agg(ENUMNAME||':'||n, ',' order by ENUMNAME) from (select ENUMNAME, count(*) n from "
                  "SQL_ENUMS group by ENUMNAME) e"));
  EXPECT_EQ(1, EnumsCheck());

  // As an older version left it: READY stored as 9, and an item 10 this version no longer has.
  Exec("update SQL_ENUMS set VALUE=9 where ENUMNAME='MSGB_E_CHAN_DB_STATE' and ITEMNAME='READY'");
  Exec("insert into SQL_ENUMS (ENUMNAME,ITEMNAME,VALUE) values ('MSGB_E_CHAN_DB_STATE','GONE',10)");
  Exec("insert into MSGBT_CHAN (ID,NAME) values (1,'a'),(2,'b'),(3,'c')");
  // A state row needs a node, so the lowest active instance is used. Channel 1 gets the old READY
  // (9), channel 2 the vanished item (10) and channel 3 a value whose meaning has not changed (2).
  Exec("insert into MSGBT_CHAN_INFO (ID,NODEID,STATE) select c.ID, (select min(ID) from DB_ITF_ACTIVE_INSTANCES), "
       "s.STATE from (values (1,9),(2,10),(3,2)) s(CHAN,STATE) join MSGBT_CHAN c on c.ID=s.CHAN");
  EXPECT_EQ(0, EnumsCheck());
  ASSERT_TRUE(Run([](DbItf* itf) { ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1); }));
  // The pass translates by item name: the stored 9 meant READY, which is now 7; the 10 has no item
  // left and falls to 0; the 2 stays.
  EXPECT_EQ("1:7,2:0,3:2", Value("select string_agg(ID||':'||STATE, ',' order by ID) from MSGBT_CHAN_INFO"));
  // A single 7 shows that READY has its new value and that the row of GONE was removed.
  EXPECT_EQ("7", Value("select string_agg(VALUE::text, ',') from SQL_ENUMS where ENUMNAME='MSGB_E_CHAN_DB_STATE' and "
                       "ITEMNAME in ('READY','GONE')"));
  EXPECT_EQ(1, EnumsCheck());
}

}  // namespace
