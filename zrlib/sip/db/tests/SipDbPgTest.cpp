// The SIP stack's tables with their triggers, changed through a plain client session, and the
// "SIP Stack" module answering SIP thread doubles in a "DBItf" thread.
#include <cstring>
#include <regex>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbNotify.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/secitf/SecItfTypes.h"
#include "zrlib/sec/x509/X509Db.h"
#include "zrlib/sip/db/SipDb.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

// Runs SQL on the SIP stack's tables through a client session and checks both what the triggers
// let through and what the database module sends to threads. Statements go through Exec, Value or
// Error on db_, while requests go from a thread double to the interface handle and their answers
// are read from the messages the double keeps. Changes reach a double only after its login has
// subscribed and assigned it the ports, so tests wait on Assigned before they change rows and poll
// with Eventually afterwards. Tests that count changes exactly first let earlier notifications
// drain with ChangesSoFarHandled. Others take notifications away or make reads fail once, to check
// recovery and message ownership.
void DbItfTestExtraRegistrations(DbItf* itf) {
  // Built on the first call and kept for the life of the process, so the array whose address goes
  // to DbItfTablesWith outlives this function. Later calls reuse it.
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    // Each list is an array of table pointers ended by a null pointer, which stops the inner loop
    // and is not copied. A new list must end the same way.
    for (const DbTable* const* list :
         {NetDbTables(), SecItfTables(), X509DbTables(), PsDbTables(), MediaDbTables(), SipDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    // The joined list needs a null of its own at the end, because only its data pointer is handed
    // on and no length goes with it.
    t.push_back(nullptr);
    return t;
  }();
  DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
  ApiDbItfModuleRegister(itf, PsPortDbModuleDesc());
  SipDbRegister(itf);
}

namespace {

using pstest::Double;

// Gives a test its own database session and a set of thread doubles that send to the module under
// their own handles. The ASSERT checks inside the helpers leave only the helper: the failure is
// recorded, but the test body goes on, so a later error may be the result of an earlier one.
class SipDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  // Held by pointer so that the references handed out by Thread stay valid when a further double
  // makes the vector grow.
  std::vector<std::unique_ptr<Double>> doubles_;

  void SetUp() override {
    DbItfTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before the kernel and the session are used.
    if (IsSkipped()) return;
    // Has to be set before StartKernel is called. Tests that read the term types through
    // SipTermTypeCacheGet need the cache to be registered.
    kernelInitHook_ = [] { SipTermTypeCacheRegister(); };  // the shared term-type table
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
  }
  void TearDown() override {
    // The base is torn down first, so the doubles still exist while it runs; they are destroyed
    // only after it has returned.
    DbItfTest::TearDown();
    doubles_.clear();
  }
  // Starts a further thread double under the name and keeps it until TearDown. The start is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  Double& Thread(const char* name) {
    doubles_.push_back(std::make_unique<Double>());
    EXPECT_GT(doubles_.back()->Start(name), 0);
    return *doubles_.back();
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }
  // Runs a statement that may be refused and gives the primary text of the error, which for an
  // exception raised in a trigger is its message. A statement that succeeds gives an empty string,
  // so a test can expect "" for a change that must be taken.
  std::string Error(const std::string& sql) {
    PGresult* r = PQexec(db_->Pg, sql.c_str());
    std::string e =
        PQresultStatus(r) == PGRES_FATAL_ERROR ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : "";
    // The error text lives inside the result, so it is copied into the string before the result is
    // cleared.
    PQclear(r);
    return e;
  }
  // The double's handle goes in as the sender, which is where the module's answer returns. Callers
  // neither use nor free the message after this.
  void Send(Double& from, KerMess* m) { KerMessSendFrom(m, itfHandle_, from.handle); }
  // Starts a request that names its port. The message pointer is passed by address to every call
  // that adds to it, so only the pointer as it stands after the last call may be used.
  KerMess* Mess(uint16_t id, int32_t port) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 256);
    KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, 4);
    return m;
  }
  // Logs the thread in as a module of the given type. No port is named: the module answers by
  // assigning the SIP ports, one indication for each, which Assigned waits for.
  void Login(Double& d, int32_t type) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN, 32);
    KerMessAddIe(&m, &type, IE_SIP_STACK_MODULE_TYPE, 4);
    Send(d, m);
  }
  // A SIP port: its virtual address row and its configuration.
  void Port(int32_t port, const std::string& columns = "", const std::string& values = "") {
    // StackId 13 is what makes the address a SIP port here; the rows that tests insert with
    // StackId 5 belong to another stack and must not be assigned to a SIP login.
    Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (" + std::to_string(port) +
         ",'sip" + std::to_string(port) + "',-1,13)");
    // The extra columns and values are appended directly behind the port, so both strings must
    // begin with a comma, as in ",Tls_Enable" with ",true". Columns not named take the table's
    // defaults, which some tests check.
    Exec("insert into SIP_STACK_CFG (Port" + columns + ") values (" + std::to_string(port) + values + ")");
  }
  // Inserts a user and returns the Id the database gave it. If no number comes back, std::stoi
  // throws and the test ends there.
  int32_t User(const std::string& columns, const std::string& values) {
    return std::stoi(
        Value("insert into SIP_STACK_USERS (" + columns + ") values (" + values + ") returning Id"));
  }
  // The answer of the given id the thread got after asking (requests of one thread are answered in
  // the order they were sent).
  KerMess* Ask(Double& d, KerMess* req, uint16_t answer) {
    // The count is taken before sending, since the answer could otherwise arrive first and be
    // missed. With two answers already there it waits for a third and returns the one at index 2.
    // The result is null when the wait runs out. The message stays with the double, so the caller
    // must not free it.
    size_t before = d.Count(KER_MESS_GROUP_SIP_STACK, answer);
    Send(d, req);
    if (!d.WaitCount(KER_MESS_GROUP_SIP_STACK, answer, before + 1)) return nullptr;
    return d.Of(KER_MESS_GROUP_SIP_STACK, answer)[before];
  }
  // The port's configuration as the thread got it after asking. A configuration row inserted before
  // the port was assigned can reach its owner by its late notification too: the answer is the
  // next configuration of that port.
  KerMess* Config(Double& d, int32_t port) {
    KerMess* req = Mess(KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG, port);
    // Configurations that arrived before the request are skipped by their number, since they may
    // hold older values of the same port.
    size_t before = d.Count(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND);
    Send(d, req);
    KerMess* answer = nullptr;
    Eventually([&] {
      std::vector<KerMess*> all = d.Of(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND);
      // Stops at the first message of the wanted port. Configurations of other ports that arrive
      // in between are passed over, and each new try starts again at the same index.
      for (size_t i = before; i < all.size() && !answer; ++i)
        if (auto* p = static_cast<int32_t*>(KerMessFindIe(all[i], IE_PS_VIRT_ADDR)); p && *p == port)
          answer = all[i];
      return answer != nullptr;
    });
    // Null when no configuration of the port came in time. The outcome of the wait itself is not
    // checked here, so callers test the pointer.
    return answer;
  }
  // Finds a part of the configuration inside its container element and returns null when either
  // the container or the part is absent. The cast is unchecked, so T must be the structure that
  // belongs to the id.
  template <class T>
  static const T* Child(KerMess* m, int32_t id) {
    void* cfg = KerMessFindIe(m, IE_SIP_STACK_CFG);
    return cfg ? static_cast<const T*>(KerIeFindChild(cfg, id)) : nullptr;
  }
  // The user changes a thread got, as "id:port/user/type".
  static std::vector<std::string> UserEvents(Double& d) {
    std::vector<std::string> out;
    for (KerMess* m : d.Of(KER_MESS_GROUP_SIP_STACK)) {
      auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m, IE_SIP_STACK_USER_ID));
      auto* p = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
      // The answer to SIP-Net's user search carries a port and a user too, but it is no change and
      // would be taken for one. Messages without a port or a user are passed over as well.
      if (!u || !p || m->Id == KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF) continue;
      // For example "37:6/12/2" is message 37 for port 6 about user 12 of type 2, an account.
      out.push_back(std::to_string(m->Id) + ":" + std::to_string(*p) + "/" + std::to_string(u->Id) + "/" +
                    std::to_string(u->Type));
    }
    return out;
  }
  // Is satisfied by one such event, whether it came before or after the call, and does not notice
  // a second. Tests for which the number matters count in UserEvents instead.
  static bool GetsUserEvent(Double& d, const std::string& e) {
    return Eventually([&] {
      auto all = UserEvents(d);
      return std::find(all.begin(), all.end(), e) != all.end();
    });
  }
  // Waits until the two DB modules that follow PS_VIRT_ADDR (the port stack's, which assigns an
  // inserted address to its owners again, and ours, which assigns a new SIP port to every login)
  // have handled every change made so far: a late notification would otherwise assign ports to a
  // login that came after the change. A marker address of another stack, whose physical port a
  // thread of its own asked for first, is inserted last; its owner is told of it once the port
  // stack's module got that far in the changes, and our module, which got the same changes as
  // messages queued no later, answers a request of the marker's owner after them.
  // The change listener hands changes out in commit order, so by then every earlier change of any
  // table has gone to the subscriptions made before it: a first login after this subscribes to
  // none of them late (a late one would reach its ports as one change more).
  void ChangesSoFarHandled() {
    // The virtual address 8 is one that no SIP port in these tests uses, and the row below has
    // StackId 5, so the marker adds nothing to the assignments a SIP login is expected to get.
    const int32_t markerPhys = 77, markerVirt = 8;
    Double& marker = Thread("marker");
    KerMess* ask = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_GET_VADDR_REQ, nullptr, 32);
    KerMessAddIe(&ask, &markerPhys, IE_PS_PHYS_ADDR, 4);
    Send(marker, ask);
    // The request itself is answered with a first assignment, for the physical port. It has to be
    // in before the insert, so that the second one can only come from the inserted address.
    ASSERT_TRUE(Assigned(marker, 1)) << "the marker's physical port";
    Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (" + std::to_string(markerVirt) +
         ",'marker'," + std::to_string(markerPhys) + ",5)");
    ASSERT_TRUE(Assigned(marker, 2)) << "the marker's address";
    // The marker has no configuration row, but a request for such a port is still answered, with
    // an empty container. It is the arrival of the answer that counts here, not its content.
    ASSERT_NE(Config(marker, markerVirt), nullptr);
  }
  // Waits until the thread has every SIP port assigned (the first login subscribes, then assigns).
  static bool Assigned(Double& d, size_t ports) {
    // Counts assignment messages since the thread started, not different ports: one port assigned
    // twice would satisfy a wait for two. A test that rules out repeats checks the exact count
    // afterwards.
    return d.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, ports);
  }
  // The next read of any of the tables fails, once (a raised exception, which the layer answers by
  // running the request again); ReadsFailAgain makes the next one fail again. The tables become
  // views over their renamed rows.
  void ReadsFailOnce(const std::vector<std::string>& tables) {
    // A sequence does not go back when its transaction is rolled back. The first read draws 1 and
    // raises the exception; the rerun draws 2 or more and passes. A counter in a table would be
    // rolled back with the failure and fail for ever. The function is volatile so that it runs
    // while rows are read, and a table without rows therefore fails nothing.
    Exec(
        "create sequence read_fail_seq; create function read_fails_first() returns boolean language "
        "plpgsql volatile as $$ begin if nextval('read_fail_seq') = 1 then raise exception 'first read "
        "fails'; end if; return true; end $$");
    // The rename comes first because the view takes over the table's name. The objects are created
    // once, so a test calls this once and rearms the failure with ReadsFailAgain.
    for (const std::string& t : tables)
      Exec("alter table " + t + " rename to " + t + "_ROWS; create view " + t + " as select * from " + t +
           "_ROWS where read_fails_first()");
  }
  // With false as the third argument the next nextval returns 1 itself instead of 2, so the next
  // read that draws a number is the failing one again.
  void ReadsFailAgain() { Exec("select setval('read_fail_seq', 1, false)"); }
  // After the failing read alone the sequence still stands at 1, just as before it. Only a further
  // draw moves it, so true means that a read failed and a later one went through.
  bool ReadFailed() { return Value("select last_value from read_fail_seq") != "1"; }
  // Messages alive besides those the thread keeps: the fewest of a few looks, as timers come and go.
  static int64_t Unheld(Double& d) {
    // The lock keeps the thread from adding to its list between the two counts. A message received
    // in between would otherwise be subtracted without having been counted, or the other way
    // round.
    std::lock_guard<std::mutex> l(d.mu);
    return KerMessLiveCount() - int64_t(d.got.size());
  }
  static int64_t UnheldLow(Double& d) {
    // Takes ten looks with 20 ms between them, about 200 ms in all, and keeps the lowest. A single
    // look could catch a passing message, and a baseline that is too high would hide one left
    // behind.
    int64_t low = INT64_MAX;
    for (int look = 0; look < 10; ++look, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      low = std::min(low, Unheld(d));
    return low;
  }
  // Polls until the count is back at the earlier low. One moment at or below it is enough, since a
  // message that was really left behind would keep the count above it for good.
  static bool NoneLeftBehind(Double& d, int64_t before) {
    return Eventually([&] { return Unheld(d) <= before; }, 10000);
  }
  // Runs a change whose notification nobody hears, as one committed while the change listener was
  // away: the session's triggers stay off for it.
  void ExecUnheard(const std::string& sql) {
    // In this role PostgreSQL does not fire ordinary triggers, so the row changes but no
    // notification goes out. Whatever else the triggers would do to the row is left out too.
    Exec("set session_replication_role = replica");
    Exec(sql);
    // The role holds for the session, so without this every later change of the test would go
    // unheard as well. It is reached even if the statement fails, because a failed ASSERT leaves
    // only Exec.
    Exec("set session_replication_role = origin");
  }
  // The change listener's server process ends; the listener listens again on a new session and
  // reports the gap.
  void ListenerGap() {
    std::string pid;
    // The listener may not have issued its LISTEN yet, so the process is looked for repeatedly.
    // The pattern has no wildcards and must match the whole query, so this query, which only
    // contains the words, does not find its own session. The newest matching session is taken.
    ASSERT_TRUE(Eventually([&] {
      pid = Value("select pid from pg_stat_activity where datname='" + dbName_ +
                  "' and query ilike 'LISTEN subscribe' order by backend_start desc limit 1");
      return !pid.empty();
    }));
    // Read before the process is ended, so that a gap reported at once still shows as an increase.
    const uint32_t gaps = DbPgListenGapCount();
    ASSERT_EQ(Value("select pg_terminate_backend(" + pid + ")"), "t");
    // Returns only when the gap has been counted. Changes made with ExecUnheard before this call
    // are thus committed before the listener reports it.
    ASSERT_TRUE(Eventually([&] { return DbPgListenGapCount() > gaps; }));
  }
  // How many messages of the id the thread got for the port.
  static size_t OfPort(Double& d, uint16_t group, uint16_t id, int32_t port) {
    // A message that carries no port address is not counted for any port.
    size_t n = 0;
    for (KerMess* m : d.Of(group, id))
      if (auto* p = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR)); p && *p == port) ++n;
    return n;
  }
  // The event and text parameter of every notification the session heard, as "event|text".
  std::vector<std::string> Events(const char* table) {
    std::vector<std::string> out;
    // Takes three parts of a notification: the event number, the table name and the quoted text,
    // in which a backslash protects the character after it. Table names arrive in lower case, so
    // callers pass them that way. The expression is compiled once and shared by later calls.
    static const std::regex e("\"E\":([0-9]+),\"T\":\"([a-z_]+)\".*\"S\":\"((?:[^\"\\\\]|\\\\.)*)\"");
    for (const std::string& n : db_->Notes()) {
      std::smatch mt;
      // The text is itself JSON inside a JSON string, so its quotes come escaped. They are turned
      // back so that the expected values can be written as plain JSON, such as
      // 1|{"Type":0,"OldPort":null,"NewPort":5}.
      if (std::regex_search(n, mt, e) && mt[2] == table)
        out.push_back(mt[1].str() + "|" + std::regex_replace(mt[3].str(), std::regex("\\\\\""), "\""));
    }
    return out;
  }
};

// Leaves port 5 with a default account, an UNKNOWN user and an AOR user, and port 6 without users.
// Each case then breaks one rule against that state.
TEST_F(SipDbTest, UserRowsBreakingTheirTypeRulesAreRefusedWithTheirTexts) {
  Port(5);
  Port(6);
  User("Type,Port,AccountName,Account_Default", "2,5,'main',true");
  User("Type,Port", "1,5");
  const int32_t aor = User("Type,Port,UserInfo", "0,5,'1001'");
  // The cases run in this order and build on each other. The default account for port 6 is the one
  // insert that must succeed, and the last case needs that row in order to move it onto port 5.
  // The type change also clears UserInfo, so that the changed type is the only thing left to
  // refuse.
  struct Case {
    const char* name;
    std::string sql;
    std::string error;
  } cases[] = {
      {"AOR without user part", "insert into SIP_STACK_USERS (Type,Port) values (0,5)",
       "UserInfo is null or AccountName is not null"},
      {"AOR with account name",
       "insert into SIP_STACK_USERS (Type,Port,UserInfo,AccountName) values (0,5,'1','a')",
       "UserInfo is null or AccountName is not null"},
      {"AOR as default",
       "insert into SIP_STACK_USERS (Type,Port,UserInfo,Account_Default) values (0,5,'1',true)",
       "invalid default Account type"},
      {"account with user part", "insert into SIP_STACK_USERS (Type,Port,UserInfo) values (2,5,'1')",
       "UserInfo is not null"},
      {"second default account", "insert into SIP_STACK_USERS (Type,Port,Account_Default) values (2,5,true)",
       "Duplicit Default account for port 5"},
      {"default account of another port",
       "insert into SIP_STACK_USERS (Type,Port,Account_Default) values (2,6,true)", ""},
      {"second UNKNOWN user", "insert into SIP_STACK_USERS (Type,Port) values (1,5)",
       "Duplicit UNKNOWN user for port 5"},
      {"UNKNOWN user with a name", "insert into SIP_STACK_USERS (Type,Port,UserInfo) values (1,6,'x')",
       "UserInfo is not null or AccountName is not null"},
      {"unknown type", "insert into SIP_STACK_USERS (Type,Port) values (7,5)", "Unknown Type column 7"},
      {"type changed", "update SIP_STACK_USERS set Type=2, UserInfo=null where Id=" + std::to_string(aor),
       "Cannot modify Type column"},
      {"default moved onto a port that has one", "update SIP_STACK_USERS set Port=5 where Type=2 and Port=6",
       "Duplicit Default account for port 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(c.sql), c.error) << c.name;
}

// Changes one AOR user and one account step by step and compares the notifications in the order of
// the statements.
TEST_F(SipDbTest, UserEventsTellAnIdentityChangeFromAParameterChange) {
  Port(5);
  Port(6);
  // Must come before the users are inserted, as PostgreSQL delivers only notifications committed
  // after the session began to listen.
  Exec("listen subscribe");
  const std::string aor = std::to_string(User("Type,Port,UserInfo", "0,5,'1001'"));
  const std::string acc = std::to_string(User("Type,Port,AccountName", "2,5,'trunk'"));
  Exec("update SIP_STACK_USERS set Descr='front desk' where Id=" + aor);
  Exec("update SIP_STACK_USERS set UserInfo='1002' where Id=" + aor);
  Exec("update SIP_STACK_USERS set Port=6 where Id=" + aor);
  Exec("update SIP_STACK_USERS set Descr='x' where Id=" + acc);
  Exec("delete from SIP_STACK_USERS where Id=" + aor);
  Exec("delete from SIP_STACK_USERS where Id=" + acc);
  // One entry for each statement, in order. For the AOR user the insert gives 1, the new
  // description 2, and the new name, the new port and the delete 256 each. Each change of the
  // account gives 512. OldPort is null on an insert and NewPort on a delete; the move shows 5 and
  // 6, which tells both ports' owners.
  const std::vector<std::string> want = {
      "1|{\"Type\":0,\"OldPort\":null,\"NewPort\":5}",   "512|{\"Type\":2,\"OldPort\":null,\"NewPort\":5}",
      "2|{\"Type\":0,\"OldPort\":5,\"NewPort\":5}",      "256|{\"Type\":0,\"OldPort\":5,\"NewPort\":5}",
      "256|{\"Type\":0,\"OldPort\":5,\"NewPort\":6}",    "512|{\"Type\":2,\"OldPort\":5,\"NewPort\":5}",
      "256|{\"Type\":0,\"OldPort\":6,\"NewPort\":null}", "512|{\"Type\":2,\"OldPort\":5,\"NewPort\":null}",
  };
  EXPECT_EQ(Events("sip_stack_users"), want);
}

// Takes one registration through refresh, new Call-ID, new contact port and end, then changes the
// ended row.
TEST_F(SipDbTest, RegistrarEventsFollowTheRegistrationsLifeNotItsRow) {
  Port(5);
  const std::string user = std::to_string(User("Type,Port,UserInfo", "0,5,'1001'"));
  Exec("listen subscribe");
  // ValidTo holds UTC without a time zone, so the current time is converted before the hour is
  // added. A plain now() would be shifted by the session's time zone.
  const std::string live = "(now() at time zone 'UTC') + interval '1 hour'";
  const std::string row = std::to_string(std::stoll(Value(
      "insert into SIP_STACK_REGISTRAR (UserId,BalancerId,Port,ValidTo,Uri_IpAddr,Uri_Port,CallId) values (" +
      user + ",1,5," + live + ",'10.0.0.1',5060,'a') returning Id")));
  // A connection row that hangs on the registration by its Id. It is expected to be gone once the
  // registration has ended, although nothing here deletes it.
  Exec("insert into SIP_STACK_REGISTRAR_SSL_CON (Id,NodeId,ConId) values (" + row + ",1,77)");
  Exec("update SIP_STACK_REGISTRAR set ValidTo=" + live +
       " + interval '1 minute' where Id=" + row);  // refresh
  Exec("update SIP_STACK_REGISTRAR set CallId='b' where Id=" + row);
  Exec("update SIP_STACK_REGISTRAR set Uri_Port=5070 where Id=" + row);
  // This date marks an ended registration. The row itself stays, which the next update and the two
  // refused ones further down rely on.
  Exec("update SIP_STACK_REGISTRAR set ValidTo='1601-01-01 00:00:00.000' where Id=" + row);
  Exec("update SIP_STACK_REGISTRAR set CallId='c' where Id=" + row);  // a dead row changes
  const std::string json = "{\"UserId\":" + user + ",\"BalancerId\":1,\"Port\":5}";
  const std::vector<std::string> want = {"1024|" + json, "4096|" + json, "1024|" + json, "2048|" + json,
                                         "2048|" + json};
  std::vector<std::string> got;
  // Event 0 is dropped before the comparison, so a change that raises nothing else leaves no
  // trace. The six changes of the row are expected to leave five events.
  for (const std::string& e : Events("sip_stack_registrar"))
    if (e.rfind("0|", 0) != 0) got.push_back(e);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Value("select count(*) from SIP_STACK_REGISTRAR_SSL_CON"), "0");
  // The ended row is still there for these two updates to hit. Without a row they would change
  // nothing, and no error would be raised.
  EXPECT_EQ(Error("update SIP_STACK_REGISTRAR set UserId=UserId+1"), "Cannot modify UserId column");
  EXPECT_EQ(Error("update SIP_STACK_REGISTRAR set BalancerId=2"), "Cannot modify BalancerId column");
}

// Logs one thread in twice, then checks the defaults, the values that are corrected on the way
// out, and a port without configuration.
TEST_F(SipDbTest, ALoginIsAssignedEverySipPortOnceAndTheConfigurationIsSafeByDefault) {
  Port(5, ",Udp_Enable,Tcp_Enable,Tls_Enable,Registrar_MinExpiry,Registrar_MaxExpiry",
       ",true,true,true,7200,600");
  Port(6, ",Udp_Enable,Tcp_Enable,Tls_Enable,Secure_Mode,Tls_PolicyType,Tls_PolicyId",
       ",true,true,true,2,-1,4");
  // An address of another stack. It must not be assigned to the SIP login, which is why two
  // assignments are expected for three addresses.
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (9,'other stack',-1,5)");
  // Without this a late notification of the inserts above could assign a port again after the
  // login, and the exact count of two would fail now and then.
  ChangesSoFarHandled();
  Double& net = Thread("SipNet");
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  ASSERT_TRUE(Assigned(net, 2));

  KerMess* plain = Config(net, 5);  // answered after both logins
  ASSERT_NE(plain, nullptr);
  // The second login of the same thread must add no assignments. Assigned would also be content
  // with more, so the exact number is checked here, after an answer that followed both logins.
  EXPECT_EQ(net.Count(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND), 2u);  // one login
  const auto* n = Child<SIP_STACK_S_CFG_NETITF>(plain, IE_SIP_STACK_CFG_NETITF);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->UdpPort, 5060);
  EXPECT_EQ(n->TcpPort, 5060);
  EXPECT_EQ(n->TlsPort, 5061);
  EXPECT_EQ(n->AuthRequired, 1);
  EXPECT_EQ(n->DigestMD5, 1);
  EXPECT_EQ(n->TransT1, 500);
  EXPECT_EQ(n->TransT2, 4000);
  EXPECT_EQ(n->TransT4, 5000);
  EXPECT_EQ(n->RegistrarMaxExpiry, 600);
  // The row asks for a minimum of 7200 and a maximum of 600. The minimum is brought down to the
  // maximum, so both go out as 600.
  EXPECT_EQ(n->RegistrarMinExpiry, 600);
  EXPECT_EQ(n->IpFilterThreshold, 20);
  EXPECT_EQ(n->IpFilterStartTout, 300000);
  const auto* tls = Child<SIP_STACK_S_CFG_TLS_SRV>(plain, IE_SIP_STACK_CFG_TLS_SRV);
  ASSERT_NE(tls, nullptr);
  // The port names no list of trusted authorities, so this is the value that a configuration
  // without one is sent with.
  EXPECT_EQ(tls->TrustedCAListId, -2);
  const auto* bind = Child<NET_S_IP_ADDR>(plain, IE_SIP_STACK_CFG_BIND_ADDR);
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->Version, NET_E_IP_VERSION_VERSION_4);
  EXPECT_EQ(KerMessFindIe(plain, IE_SIP_STACK_CFG_FORCE), nullptr);

  KerMess* sips = Config(net, 6);
  ASSERT_NE(sips, nullptr);
  n = Child<SIP_STACK_S_CFG_NETITF>(sips, IE_SIP_STACK_CFG_NETITF);
  ASSERT_NE(n, nullptr);
  // UDP and TCP are enabled in the row, but Secure_Mode 2 is the SIPS mode and leaves only TLS. A
  // transport that is not to be used goes out with port 0.
  EXPECT_EQ(n->UdpPort, 0);
  EXPECT_EQ(n->TcpPort, 0);
  EXPECT_EQ(n->TlsPort, 5061);
  EXPECT_EQ(Child<SIP_STACK_S_CFG_COMMON>(sips, IE_SIP_STACK_CFG_COMMON)->SecureMode,
            SIP_STACK_E_SECURE_MODE_SIPS);
  tls = Child<SIP_STACK_S_CFG_TLS_SRV>(sips, IE_SIP_STACK_CFG_TLS_SRV);
  // The row holds policy type -1 with id 4. The type is sent as 0, and the id is set to 0 with it
  // instead of being passed on alone.
  EXPECT_EQ(tls->PolicyType, 0);
  EXPECT_EQ(tls->PolicyId, 0);

  KerMess* none = Config(net, 9);  // no configuration row: an empty container
  ASSERT_NE(none, nullptr);
  ASSERT_NE(KerMessFindIe(none, IE_SIP_STACK_CFG), nullptr);
  EXPECT_EQ(Child<SIP_STACK_S_CFG_NETITF>(none, IE_SIP_STACK_CFG_NETITF), nullptr);

  // A changed row reaches the port's owner.
  Exec("update SIP_STACK_CFG set Tls_Enable=false where Port=5");
  // The configurations of port 5 received so far carry TLS port 5061, so a port of 0 can only come
  // from this update.
  EXPECT_TRUE(Eventually([&] {
    for (KerMess* m : net.Of(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND)) {
      auto* p = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
      auto* c = Child<SIP_STACK_S_CFG_NETITF>(m, IE_SIP_STACK_CFG_NETITF);
      if (p && *p == 5 && c && c->TlsPort == 0) return true;
    }
    return false;
  }));
}

// Follows one AOR user and one account with a thread of each module type logged in, and checks
// which of the two is told of what.
TEST_F(SipDbTest, UserChangesReachTheOwnersOfTheOldAndTheNewPort) {
  Port(5);
  Port(6);
  Double& net = Thread("SipNet");
  Double& ps = Thread("SipPs");
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  // The first login subscribes before it assigns, so once the ports are assigned the changes below
  // are certain to be heard. The same wait follows the other login.
  ASSERT_TRUE(Assigned(net, 2));
  Login(ps, SIP_STACK_E_MODULE_TYPE_PS);
  ASSERT_TRUE(Assigned(ps, 2));
  const std::string id = std::to_string(User("Type,Port,UserInfo", "0,5,'1001'"));
  Exec("update SIP_STACK_USERS set Descr='desk' where Id=" + id);
  EXPECT_TRUE(GetsUserEvent(net, "29:5/" + id + "/0"));
  Exec("insert into SIP_STACK_REGISTRAR (UserId,BalancerId,Port,ValidTo) values (" + id +
       ",1,5,(now() at time zone 'UTC') + interval '1 hour')");
  // Built from the constant, so the same text serves to expect the event at SIP-Ps and to rule it
  // out at SIP-Net further down.
  std::string reg = std::to_string(KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED) + ":5/" + id + "/0";
  EXPECT_TRUE(GetsUserEvent(ps, reg));

  // The move has to be told on both ports: the owner of 6 gains the user, and the owner of 5 must
  // drop what it holds. The user's registration belonged to the old port, and its row is expected
  // to go too.
  Exec("update SIP_STACK_USERS set Port=6 where Id=" + id);
  EXPECT_TRUE(GetsUserEvent(net, "28:6/" + id + "/0"));
  EXPECT_TRUE(GetsUserEvent(net, "28:5/" + id + "/0"));
  EXPECT_TRUE(GetsUserEvent(ps, "28:5/" + id + "/0"));
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from SIP_STACK_REGISTRAR") == "0"; }));

  const std::string acc = std::to_string(User("Type,Port,AccountName", "2,6,'trunk'"));
  EXPECT_TRUE(GetsUserEvent(net, "37:6/" + acc + "/2"));
  // Taken after the later account event has arrived at SIP-Net, which gives a registration sent
  // there by mistake time to show.
  auto netEvents = UserEvents(net);
  EXPECT_EQ(std::count(netEvents.begin(), netEvents.end(), reg), 0) << "registrations go to SIP-Ps only";
  // Every change of an account is an account change (its trigger raises no plain update).
  Exec("update SIP_STACK_USERS set Descr='x' where Id=" + acc);
  // The insert gave the first of these events and the new description gives the second. Counting
  // is needed, because GetsUserEvent would be satisfied by the first.
  EXPECT_TRUE(Eventually([&] {
    auto all = UserEvents(net);
    return std::count(all.begin(), all.end(), "37:6/" + acc + "/2") == 2;
  }));
}

// Port 5 has two AOR users, one of them disabled, and two accounts, one of them the default. Port
// 6 has only an UNKNOWN user. The thread does not log in: requests are answered without it.
TEST_F(SipDbTest, SipNetFindsItsUserInTheFixedOrder) {
  Port(5);
  Port(6);
  const int32_t alice = User("Type,Port,UserInfo", "0,5,'alice'");
  const int32_t off = User("Type,Port,UserInfo,Disabled", "0,5,'off',true");
  const int32_t first = User("Type,Port,AccountName", "2,5,'first'");
  const int32_t def = User("Type,Port,AccountName,Account_Default", "2,5,'default',true");
  const int32_t unknown = User("Type,Port", "1,6");
  Double& net = Thread("SipNet");
  // A value of -1 or a null name leaves that element out of the request. "bob" and "off" show the
  // difference between a missing and a disabled user: for "bob" the search goes on to the default
  // account, while "off" ends it with nobody. "first" given as user id with the name "alice" finds
  // alice, since the id counts only if its name agrees.
  struct Case {
    const char* name;
    int32_t port;
    int32_t dbUser;  // -1 none
    int32_t user;    // -1 none
    const char* userName;
    int32_t want;  // -1 no user
  } cases[] = {
      {"the DB user id first", 5, first, alice, "alice", first},
      {"the user id with its own name", 5, -1, alice, "alice", alice},
      {"the user id with another name: by the name", 5, -1, first, "alice", alice},
      {"an AOR user by name", 5, -1, -1, "alice", alice},
      {"an unknown name: the default account", 5, -1, -1, "bob", def},
      {"no name: the default account", 5, -1, -1, nullptr, def},
      {"a disabled AOR user ends the search: nobody", 5, -1, -1, "off", -1},
      {"a disabled user by id", 5, off, -1, nullptr, -1},
      {"no account: the UNKNOWN user for a name", 6, -1, -1, "bob", unknown},
      {"no account, no name: nobody", 6, -1, -1, nullptr, -1},
      {"an unknown port", 99, -1, -1, "alice", -1},
  };
  for (const Case& c : cases) {
    KerMess* req = Mess(KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_REQ, c.port);
    if (c.dbUser != -1) KerMessAddIe(&req, &c.dbUser, IE_SIP_STACK_DB_USER_ID, 4);
    if (c.user != -1) {
      // The type stays 0 even where the id is an account's.
      SIP_STACK_S_USER_ID u{c.user, 0};
      KerMessAddIe(&req, &u, IE_SIP_STACK_USER_ID, sizeof u);
    }
    if (c.userName) KerMessAddStr(&req, IE_SIP_STACK_USER_NAME, c.userName);
    KerMess* a = Ask(net, req, KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_PS_VIRT_ADDR)), c.port) << c.name;
    auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(a, IE_SIP_STACK_USER_ID));
    // An answer without a user is still an answer: it carries the port, and the missing element
    // stands for nobody.
    EXPECT_EQ(u ? u->Id : -1, c.want) << c.name;
    if (u) {
      EXPECT_NE(KerMessFindIe(a, IE_SIP_STACK_REG_PERSISTENT), nullptr) << c.name;
      EXPECT_NE(KerMessFindIe(a, IE_SIP_STACK_KEEP_ALIVE), nullptr) << c.name;
    }
  }
}

// The port and its alias both have a null realm. One security user is made for the SIP user and
// then looked up the other way, from the security user back to the SIP user.
TEST_F(SipDbTest, ASecurityUserIsMadeForEveryRealmOfThePortAndVerifiedBack) {
  Port(5, ",RealmId", ",null");
  const int32_t user = User("Type,Port,UserInfo", "0,5,'1001'");
  Exec("insert into SIP_STACK_DOMAIN_ALIASES (Port,DomainName,RealmId) values (5,'alias.example',null)");
  // The ids start with values the calls must overwrite. "none" begins at 0, so the -1 expected
  // below shows that the call sets it even when the user does not exist.
  int32_t secId = -1, result = -1, missing = -1, none = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ApiDbItfBegin(itf);
    result = SipDbUserCreateSecUser(itf, user, "1001", "secret", &secId);
    missing = SipDbUserCreateSecUser(itf, 4711, "x", nullptr, &none);
    ApiDbItfEnd(itf, 2);
  }));
  EXPECT_EQ(result, DBITF_E_RESULT_OK);
  EXPECT_EQ(missing, DBITF_E_RESULT_NO_SUCH_KEY);
  EXPECT_EQ(none, -1);
  ASSERT_GT(secId, 0);
  const std::string sec = std::to_string(secId);
  // The security user points back to its SIP user by an owner type and id. A look-up from the
  // security side can use that link.
  EXPECT_EQ(Value("select Owner_Type||'/'||Owner_Id from SEC_USERS where Id=" + sec),
            std::to_string(kSipDbObjectType) + "/" + std::to_string(user));
  // count(Hash) leaves out null values, so "1/1" means one digest row and a hash in it.
  EXPECT_EQ(Value("select count(*)||'/'||count(Hash) from SEC_USERS_DIGEST_HASH where UserId=" + sec), "1/1");

  Double& net = Thread("SipNet");
  KerMess* req = Mess(KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_REQ, 5);
  KerMessAddIe(&req, &secId, SECITF_IE_USER_ID, 4);
  KerMess* a = Ask(net, req, KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_CONF);
  ASSERT_NE(a, nullptr);
  auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(a, IE_SIP_STACK_USER_ID));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Id, user);
  KerStrSlice name{};
  ASSERT_TRUE(KerMessFindStr(a, IE_SIP_STACK_USER_NAME, &name));

  req = Mess(KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_REQ, 6);  // another port: not this user
  KerMessAddIe(&req, &secId, SECITF_IE_USER_ID, 4);
  a = Ask(net, req, KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_CONF);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(KerMessFindIe(a, IE_SIP_STACK_USER_ID), nullptr);
}

TEST_F(SipDbTest, TermTypesKeepToTheSipStackAndAnyPatternChangeEmptiesTheUserAgentCache) {
  Exec("insert into SIP_STACK_TERM_TYPES (Id,StackId,Regex) values (1,13,'^Phone/([0-9]+)')");
  Exec("insert into SIP_STACK_TERM_TYPES (Id,StackId,Regex) values (2,5,'x')");  // another stack's
  // The insert for the other stack succeeds without an error but leaves no row, so only the type
  // with StackId 13 is found.
  EXPECT_EQ(Value("select string_agg(Id::text,',') from SIP_STACK_TERM_TYPES"), "1");
  // Puts the same stored result back. It is used again after the pattern change has emptied the
  // cache, so that the delete has something to empty.
  auto cache = [&] {
    Exec("insert into SIP_STACK_TERM_TYPES_CACHE (TermId,UserAgent) values (1,'Phone/1')");
  };
  cache();
  Exec("update SIP_STACK_TERM_TYPES set Pars_FakeAlerting=1 where Id=1");  // not the pattern: kept
  EXPECT_EQ(Value("select count(*) from SIP_STACK_TERM_TYPES_CACHE"), "1");
  // Set by hand so that the next statement can show that a new pattern clears the error mark: the
  // old mark says nothing about the new pattern.
  Exec("update SIP_STACK_TERM_TYPES set RegexError=true where Id=1");
  Exec("update SIP_STACK_TERM_TYPES set Regex='^Phone' where Id=1");
  EXPECT_EQ(Value("select RegexError from SIP_STACK_TERM_TYPES where Id=1"), "f");
  EXPECT_EQ(Value("select count(*) from SIP_STACK_TERM_TYPES_CACHE"), "0");
  cache();
  Exec("delete from SIP_STACK_TERM_TYPES where Id=1");
  EXPECT_EQ(Value("select count(*) from SIP_STACK_TERM_TYPES_CACHE"), "0");
}

// Sends user agents that are repeated, too long or not valid UTF-8, and looks at the rows that
// result.
TEST_F(SipDbTest, TheUserAgentCacheTakesOnlyValidTextWithinItsColumn) {
  Double& net = Thread("SipNet");
  auto set = [&](int32_t term, const std::string& ua) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_TERM_MNG_SET_CACHE, 1200);
    KerMessAddIe(&m, &term, IE_SIP_STACK_DB_TERM_MNG_CACHE_ID, 4);
    KerMessAddStr(&m, IE_SIP_STACK_DB_TERM_MNG_CACHE_UA, ua.c_str());
    Send(net, m);
  };
  // These 400 bytes are wider than the column. The stored text has 254 bytes, or 127 characters: a
  // 128th would need 256, and the cut must not split it.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";  // 200 two-byte characters
  // One after another: the module runs a thread's requests in parallel.
  auto stored = [&](int32_t term) {
    return Eventually([&] {
      return Value("select count(*) from SIP_STACK_TERM_TYPES_CACHE where TermId=" + std::to_string(term)) ==
             "1";
    });
  };
  set(1, "Phone/1");
  ASSERT_TRUE(stored(1));
  set(2, "Phone/1");  // the same agent: its row is updated
  ASSERT_TRUE(stored(2));
  set(3, wide);
  ASSERT_TRUE(stored(3));
  set(4, "bad \xff byte");
  ASSERT_TRUE(stored(4));
  // Type 1 is missing because the second message named the same user agent and took over its row.
  // Had it added a row, both 1 and 2 would be listed.
  EXPECT_EQ(Value("select string_agg(TermId::text,',' order by Id) from SIP_STACK_TERM_TYPES_CACHE"),
            "2,3,4");
  EXPECT_EQ(
      Value("select octet_length(UserAgent)||'/'||length(UserAgent) from SIP_STACK_TERM_TYPES_CACHE where "
            "TermId=3"),
      "254/127");
  // The byte that cannot be UTF-8 is replaced by the three bytes of U+FFFD and the rest of the
  // text is kept. PostgreSQL would refuse the raw byte in a UTF-8 database.
  EXPECT_EQ(Value("select UserAgent from SIP_STACK_TERM_TYPES_CACHE where TermId=4"),
            "bad \xef\xbf\xbd byte");
}

TEST_F(SipDbTest, AnAccountComesWithItsServersOnlyOnItsOwnPort) {
  Port(5);
  Port(6);
  const std::string proxy = Value(
      "insert into SIP_STACK_REMOTE_SERVERS (Name,S_pAdr,S_Pars_Udp_Port) values ('p','proxy.example',5070) "
      "returning Id");
  // A server with a name but no address. The account refers to it as its registrar, and it must be
  // left out of the answer.
  const std::string noAddr = Value("insert into SIP_STACK_REMOTE_SERVERS (Name) values ('n') returning Id");
  const int32_t acc =
      User("Type,Port,AccountName,ProxySrv_Id,ProxySrv_Scheme,RegistrarSrv_Id,Registration_Enable",
           "2,5,'trunk'," + proxy + ",1," + noAddr + ",true");
  const int32_t other = User("Type,Port,AccountName", "2,5,'second'");
  Double& net = Thread("SipNet");
  // Asks for an account by port and id, so the same account can be asked for on its own port and
  // on another.
  auto ask = [&](int32_t port, int32_t id) {
    KerMess* req = Mess(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_REQ, port);
    SIP_STACK_S_USER_ID u{id, SIP_STACK_E_USER_TYPE_ACCOUNT};
    KerMessAddIe(&req, &u, IE_SIP_STACK_USER_ID, sizeof u);
    return Ask(net, req, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF);
  };
  KerMess* a = ask(5, acc);
  ASSERT_NE(a, nullptr);
  void* account = KerMessFindIe(a, IE_SIP_STACK_ACCOUNT);
  ASSERT_NE(account, nullptr);
  KerStrSlice name{};
  ASSERT_TRUE(KerIeFindChildStr(account, IE_SIP_STACK_USER_NAME, &name));
  EXPECT_EQ(std::string(name.ptr, name.len), "trunk");
  void* srv = KerIeFindChild(account, IE_SIP_STACK_PROXY_SRV);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(static_cast<SIP_STACK_S_SRV_PARAMS*>(KerIeFindChild(srv, IE_SIP_STACK_SRV_PARAMS))->Udp_Port,
            5070);
  EXPECT_EQ(*static_cast<int32_t*>(KerIeFindChild(srv, IE_SIP_STACK_URI_SCHEME)), 1);
  EXPECT_EQ(KerIeFindChild(account, IE_SIP_STACK_REGISTRAR_SRV), nullptr) << "a server without address";
  // Registration is enabled without an expiry, so 3600 is the column's default.
  EXPECT_EQ(
      static_cast<SIP_STACK_S_REGISTRATION*>(KerIeFindChild(account, IE_SIP_STACK_REGISTRATION))->Expiry,
      3600);

  a = ask(6, acc);  // another port's account
  ASSERT_NE(a, nullptr);
  // The request for another port's account is confirmed with the user id it named, and the missing
  // account element tells that nothing was found.
  EXPECT_NE(KerMessFindIe(a, IE_SIP_STACK_USER_ID), nullptr);
  EXPECT_EQ(KerMessFindIe(a, IE_SIP_STACK_ACCOUNT), nullptr);

  // This request has no single answer: each account of the port is sent as an account change. The
  // thread has not logged in, so the inserts above do not reach it and the two messages come from
  // this request.
  KerMess* all = Mess(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_ALL, 5);
  Send(net, all);
  ASSERT_TRUE(net.WaitCount(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, 2));
  auto events = UserEvents(net);
  EXPECT_NE(std::find(events.begin(), events.end(), "37:5/" + std::to_string(acc) + "/2"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "37:5/" + std::to_string(other) + "/2"), events.end());
}

// Port 5 has users and settings of its own, port 6 one account that is not the default, and port 7
// no configuration. The rows are chosen so that each step of the search decides one case.
TEST_F(SipDbTest, SipPsFindsTheUserOfACallAndItsSettingsFallBackToThePort) {
  Port(5, ",Alerting_Tout,Sdp_GiveOffer", ",90000,true");
  Port(6);
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (7,'no cfg',-1,13)");
  const int32_t alice = User("Type,Port,UserInfo,Alerting_Tout", "0,5,'1001',5000");
  const int32_t first = User("Type,Port,AccountName", "2,5,'first'");
  const int32_t def = User("Type,Port,AccountName,Account_Default", "2,5,'default',true");
  const int32_t only = User("Type,Port,AccountName", "2,6,'only'");
  // The call-control data's assignment table, as far as the look-up reads it.
  Exec("create table CCT_TERM_ASSIGN (Port integer, TermId integer, TermType integer)");
  Exec("insert into CCT_TERM_ASSIGN values (5," + std::to_string(alice) + ",12)");
  Exec("insert into SIP_STACK_REGISTRAR (UserId,BalancerId,Port,ValidTo) values (" + std::to_string(alice) +
       ",3,5,(now() at time zone 'UTC') + interval '1 hour')");
  Double& ps = Thread("SipPs");
  struct Case {
    const char* name;
    int32_t port, terminal, scheme;
    const char* called;
    int32_t want;
  } cases[] = {
      {"the terminal first", 5, first, -1, "1001", first},
      {"the called AOR user", 5, -1, 0, "1001", alice},
      {"a called number of another scheme: the default account", 5, -1, 3, "1001", def},
      {"an unknown number: the default account", 5, -1, -1, "999", def},
      {"no default account: the first account", 6, -1, -1, "999", only},
      {"a port without configuration: nobody", 7, alice, -1, "1001", -1},
  };
  for (const Case& c : cases) {
    KerMess* req = Mess(KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ, c.port);
    // The element with id 914 carries the terminal, which goes before the called number. It is
    // left out when the case has none.
    if (c.terminal != -1) KerMessAddIe(&req, &c.terminal, 914, 4);
    // The called number goes out as five 32-bit values, the first of them the scheme, followed by
    // the text and a closing zero. For "1001" that makes 20 + 4 + 1 = 25 bytes.
    std::string wire(20, '\0');
    const int32_t attr[5] = {c.scheme, 0, 0, 0, 0};
    memcpy(wire.data(), attr, sizeof attr);
    wire += c.called;
    wire += '\0';
    KerMessAddIe(&req, wire.data(), 955, uint32_t(wire.size()));
    // The answer must bring the same reference back, so that the asking thread can tell which call
    // it belongs to.
    const int32_t cr = 4242;
    KerMessAddIe(&req, &cr, CP_IE_CR, 4);
    KerMess* a = Ask(ps, req, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, CP_IE_CR)), cr) << c.name;
    auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(a, IE_SIP_STACK_USER_ID));
    EXPECT_EQ(u ? u->Id : -1, c.want) << c.name;
    // Only the case that finds alice has a setting of her own, an assigned terminal type and a
    // live registration to check.
    if (c.want == alice) {
      auto* shared = static_cast<SIP_STACK_S_CFG_PS_SHARED*>(KerMessFindIe(a, IE_SIP_STACK_CFG_PS_SHARED));
      ASSERT_NE(shared, nullptr);
      // Her own 5000 wins over the port's 90000. SdpGiveOffer is not set for her and comes from
      // the port, and FakeAlertingTout is set in neither row, so the default is sent.
      EXPECT_EQ(shared->AlertingTout, 5000);  // the user's own
      EXPECT_EQ(shared->SdpGiveOffer, 1);     // the port's
      EXPECT_EQ(shared->FakeAlertingTout, 30000);
      EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(a, IE_SIP_STACK_REG_TERM_TYPE)), 12);
      // The registration is packed in a container of its own. BalancerId 3 is the value of the row
      // inserted above.
      void* env = KerMessFindIe(a, IE_SIP_STACK_REG_USER_INFO_ENV);
      ASSERT_NE(env, nullptr);
      EXPECT_EQ(static_cast<SIP_STACK_S_REG_USER_INFO*>(KerIeFindChild(env, IE_SIP_STACK_REG_USER_INFO))
                    ->BalancerId,
                3);
    }
    if (c.want == def) {
      KerStrSlice name{};
      // When an account is chosen, its name is sent as the local user name.
      ASSERT_TRUE(KerMessFindStr(a, IE_SIP_STACK_LOCAL_USER_NAME, &name)) << c.name;
      EXPECT_EQ(std::string(name.ptr, name.len), "default");
    }
  }
}

// Whether the assignment table is there is asked once, not for every look-up: a table made while
// the server runs is read from the next login of a SIP-Ps thread.
TEST_F(SipDbTest, SipPsReadsTheTermTypeWhereTheAssignmentTableIsThereFromTheNextLogin) {
  Port(5);
  const int32_t alice = User("Type,Port,UserInfo", "0,5,'1001'");
  Double& ps = Thread("SipPs");
  // Asks for alice by her id and gives the terminal type of the answer. The value -2 stands for no
  // answer or no such element, which keeps it apart from the -1 that the module sends for no type.
  auto termType = [&] {
    KerMess* req = Mess(KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ, 5);
    KerMessAddIe(&req, &alice, 914, 4);
    KerMess* a = Ask(ps, req, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF);
    void* t = a ? KerMessFindIe(a, IE_SIP_STACK_REG_TERM_TYPE) : nullptr;
    return t ? *static_cast<int32_t*>(t) : -2;
  };
  EXPECT_EQ(termType(), -1);  // no table: none
  Exec("create table CCT_TERM_ASSIGN (Port integer, TermId integer, TermType integer)");
  Exec("insert into CCT_TERM_ASSIGN values (5," + std::to_string(alice) + ",12)");
  EXPECT_EQ(termType(), -1);  // made after the question
  // A second SIP-Ps thread logs in, while the first one goes on asking. Its next answer has the
  // type, so what the login found out holds for the module and not for one thread.
  Double& again = Thread("SipPs2");
  Login(again, SIP_STACK_E_MODULE_TYPE_PS);
  // The port is assigned by the login, so by now the login has been handled and the next look-up
  // comes after it.
  ASSERT_TRUE(Assigned(again, 1));
  EXPECT_EQ(termType(), 12);
  Exec("update CCT_TERM_ASSIGN set TermType=13");
  EXPECT_EQ(termType(), 13);  // the rows themselves are read on every look-up
}

// Port 5 uses an RTP profile and port 6 has an account with a security client. Changes in those
// other tables must reach the port that refers to them, and no other.
TEST_F(SipDbTest, CodecAndSecurityClientChangesReachThePortsThatUseThem) {
  Port(5);
  Port(6);
  Exec("insert into MEDIA_RTP_PROFILE (Name) values ('p')");
  const std::string profile = Value("select Id from MEDIA_RTP_PROFILE");
  Exec("insert into MEDIA_RTP_PORT (VirtAddr,ProfileId) values (5," + profile + ")");
  const std::string client =
      Value("insert into SEC_USER_CLIENTS (Name,Login) values ('c','trunk') returning Id");
  const int32_t acc = User("Type,Port,AccountName,SecClientId", "2,6,'trunk'," + client);
  // The rows above must reach no port: their notifications are past the listener before the login
  // subscribes, so every change counted below is one made after it.
  ChangesSoFarHandled();
  Double& net = Thread("SipNet");
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  ASSERT_TRUE(Assigned(net, 2));
  auto codecs = [&](int32_t port) {
    // The comparison adds 1 for a message of this port and 0 for one of another.
    size_t n = 0;
    for (KerMess* m : net.Of(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_CODEC_CHANGED))
      n += *static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR)) == port;
    return n;
  };
  Exec("update MEDIA_RTP_PORT set JbDelay=80 where VirtAddr=5");
  EXPECT_TRUE(Eventually([&] { return codecs(5) == 1; })) << codecs(5) << " codec changes of port 5";
  // The new codec row names only the profile. The module has to find port 5 through the
  // MEDIA_RTP_PORT row that uses it.
  Exec("insert into MEDIA_RTP_PROFILE_CODEC (ProfileId) values (" + profile + ")");  // the profile's port
  EXPECT_TRUE(Eventually([&] { return codecs(5) == 2; })) << codecs(5) << " codec changes of port 5";
  EXPECT_EQ(codecs(6), 0u);
  const std::string accountChanged = "37:6/" + std::to_string(acc) + "/2";
  auto events = UserEvents(net);
  // Rules out a late notification of the account's own insert, so the event awaited next can only
  // come from the security client.
  EXPECT_EQ(std::count(events.begin(), events.end(), accountChanged), 0) << "before its client changed";
  Exec("update SEC_USER_CLIENTS set Login='trunk2' where Id=" + client);
  EXPECT_TRUE(GetsUserEvent(net, accountChanged));
}

// Makes one change of each kind while no notification goes out, then lets the listener report a
// gap. The module must find out by itself what has changed and tell the threads what the separate
// changes would have told them.
TEST_F(SipDbTest, ChangesMissedInAListeningGapReachThePortsAsTheirOwnChangesWould) {
  Port(5);
  Port(6, ",Tls_Enable", ",true");
  Exec("insert into MEDIA_RTP_PROFILE (Name) values ('p')");
  const std::string profile = Value("select Id from MEDIA_RTP_PROFILE");
  Exec("insert into MEDIA_RTP_PORT (VirtAddr,ProfileId) values (5," + profile + ")");
  const std::string client =
      Value("insert into SEC_USER_CLIENTS (Name,Login) values ('c','trunk') returning Id");
  const std::string acc = std::to_string(User("Type,Port,AccountName,SecClientId", "2,6,'trunk'," + client));
  const std::string aor = std::to_string(User("Type,Port,UserInfo", "0,5,'1001'"));
  ChangesSoFarHandled();
  Double& net = Thread("SipNet");
  Double& ps = Thread("SipPs");
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  ASSERT_TRUE(Assigned(net, 2));
  Login(ps, SIP_STACK_E_MODULE_TYPE_PS);
  ASSERT_TRUE(Assigned(ps, 2));
  // The configurations of port 6 received so far. Those that follow are judged separately, so an
  // earlier one cannot pass for the result of the gap.
  const size_t configs6 = OfPort(net, KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, 6);

  // From here to the gap nothing is notified. The changes touch the profile's codecs, the security
  // client, the configuration, a user, a new SIP port, a registration, a domain alias and a term
  // type, and each has its own check below.
  ExecUnheard("insert into MEDIA_RTP_PROFILE_CODEC (ProfileId) values (" + profile + ")");
  ExecUnheard("update SEC_USER_CLIENTS set Login='trunk2' where Id=" + client);
  ExecUnheard("update SIP_STACK_CFG set Udp_Port=5070 where Port=6");
  ExecUnheard("update SIP_STACK_USERS set Descr='desk' where Id=" + aor);
  ExecUnheard("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (7,'sip7',-1,13)");
  ExecUnheard("insert into SIP_STACK_REGISTRAR (UserId,BalancerId,Port,ValidTo) values (" + aor +
              ",1,5,(now() at time zone 'UTC') + interval '1 hour')");
  ExecUnheard("insert into SIP_STACK_DOMAIN_ALIASES (Port,DomainName) values (5,'alias.example')");
  ExecUnheard("insert into SIP_STACK_TERM_TYPES (Id,Regex,Pars_AppUaType) values (3,'^Desk/',77)");
  ListenerGap();

  const std::string accountChanged =
      std::to_string(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED) + ":6/" + acc + "/2";
  const std::string aorChanged =
      std::to_string(KER_MESS_ENUM_SIP_STACK_DB_USER_PARAMS_CHANGED) + ":5/" + aor + "/0";
  const std::string registered =
      std::to_string(KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED) + ":5/" + aor + "/0";
  // Gives the number of such events and not just whether there is one, because the user's change
  // must be told exactly once.
  auto has = [](Double& d, const std::string& e) {
    auto all = UserEvents(d);
    return std::count(all.begin(), all.end(), e);
  };
  auto codecs = [&] {
    return OfPort(net, KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_CODEC_CHANGED, 5);
  };
  auto newUdpPort = [&] {
    std::vector<KerMess*> all = net.Of(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND);
    // "seen" counts only configurations of port 6, since it is stepped after the port has matched.
    // With one received before the gap, the first is skipped and the second is the first to be
    // looked at.
    for (size_t i = 0, seen = 0; i < all.size(); ++i)
      if (auto* p = static_cast<int32_t*>(KerMessFindIe(all[i], IE_PS_VIRT_ADDR));
          p && *p == 6 && seen++ >= configs6)
        if (const auto* n = Child<SIP_STACK_S_CFG_NETITF>(all[i], IE_SIP_STACK_CFG_NETITF);
            n && n->UdpPort == 5070)
          return true;
    return false;
  };
  auto assigned7 = [](Double& d) {
    return OfPort(d, KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, 7) > 0;
  };
  // The changes above do not touch certificates, but a gap may have hidden a change of them. The
  // port with TLS enabled therefore gets a configuration that carries the force element.
  auto tlsForced = [&] {
    for (KerMess* m : net.Of(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND))
      if (auto* p = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
          p && *p == 6 && KerMessFindIe(m, IE_SIP_STACK_CFG_FORCE))
        return true;
    return false;
  };
  auto aliasAdded = [&] {
    return OfPort(net, KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_LD_ALIASES_ADDED, 5) > 0;
  };
  SipTermTypeCache* cache = SipTermTypeCacheGet();
  ASSERT_NE(cache, nullptr);
  // The value 77 is held only by the row inserted unheard, so finding it shows that the shared
  // table was read again.
  auto termType = [&] {
    SIP_STACK_S_TERM_TYPE_PARS pars{};
    SipTermTypeParams(cache, 3, &pars);
    return pars.AppUaType == 77;
  };
  // The outcome is ignored on purpose: the checks below repeat each condition, so a failure names
  // the one that is missing.
  Eventually([&] {
    return codecs() > 0 && has(net, accountChanged) && has(net, aorChanged) && newUdpPort() &&
           assigned7(net) && assigned7(ps) && has(ps, registered) && tlsForced() && aliasAdded() &&
           termType();
  });
  EXPECT_GT(codecs(), 0u) << "the profile's codec";
  EXPECT_GT(has(net, accountChanged), 0) << "the account's security client";
  EXPECT_EQ(has(net, aorChanged), 1) << "the AOR user";
  EXPECT_TRUE(newUdpPort()) << "the port's configuration";
  EXPECT_TRUE(assigned7(net) && assigned7(ps)) << "the new SIP port";
  EXPECT_GT(has(ps, registered), 0) << "the registration";
  EXPECT_EQ(has(net, registered), 0) << "registrations go to SIP-Ps only";
  EXPECT_TRUE(tlsForced()) << "the TLS port's certificates";
  EXPECT_TRUE(aliasAdded()) << "the domain alias";
  EXPECT_TRUE(termType()) << "the term type";

  // A change heard after the gap still reaches its port once.
  Exec("update SIP_STACK_USERS set Descr='front desk' where Id=" + aor);
  // One event came from the gap and one comes from this update. A third would mean that the gap
  // had left a second subscription behind.
  EXPECT_TRUE(Eventually([&] { return has(net, aorChanged) == 2; })) << has(net, aorChanged);
}

// The registration and the connection are tied by node 1 and connection 77. Only the owner row is
// deleted, and the module has to remove the registration's connection row.
TEST_F(SipDbTest, AConnectionThatIsGoneTakesItsRegistrationsConnectionRows) {
  Port(5);
  const std::string user = std::to_string(User("Type,Port,UserInfo", "0,5,'1001'"));
  const std::string row = Value("insert into SIP_STACK_REGISTRAR (UserId,BalancerId,Port,ValidTo) values (" +
                                user + ",1,5,(now() at time zone 'UTC') + interval '1 hour') returning Id");
  Exec("insert into SIP_STACK_REGISTRAR_SSL_CON (Id,NodeId,ConId) values (" + row + ",1,77)");
  Exec("insert into X509_SSL_CON_OWNER (Id,NodeId,ConId) values (1,1,77)");
  Double& net = Thread("SipNet");
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  // The module follows the connections only from the first login on, so the delete has to wait for
  // it.
  ASSERT_TRUE(Assigned(net, 1));
  Exec("delete from X509_SSL_CON_OWNER where Id=1");
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from SIP_STACK_REGISTRAR_SSL_CON") == "0"; }));
}

TEST_F(SipDbTest, TheFirstLoginFillsTheSharedTermTypeTableAndItsFreshResultsAreStored) {
  Exec("insert into SIP_STACK_TERM_TYPES (Id,Regex) values (1,'^Phone/')");
  // The stored result contradicts the pattern on purpose: "Known/1" does not match "^Phone/". A
  // result of 1 can therefore only come from the stored row.
  Exec("insert into SIP_STACK_TERM_TYPES_CACHE (TermId,UserAgent) values (1,'Known/1')");
  Double& net = Thread("SipNet");
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  SipTermTypeCache* cache = SipTermTypeCacheGet();
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(Eventually([&] { return SipTermTypeMatch(cache, "Known/1", nullptr) == 1; }))
      << "the stored result";
  // An open bracket alone is no valid expression. The type is marked in the table, and the valid
  // one beside it must stay unmarked.
  Exec("insert into SIP_STACK_TERM_TYPES (Id,Regex) values (2,'(')");
  ASSERT_TRUE(
      Eventually([&] { return Value("select RegexError from SIP_STACK_TERM_TYPES where Id=2") == "t"; }));
  EXPECT_EQ(Value("select RegexError from SIP_STACK_TERM_TYPES where Id=1"), "f");
  // This agent is in no stored row, so the pattern is really tried. The result is then reported
  // and written to the cache table.
  EXPECT_EQ(SipTermTypeMatch(cache, "Phone/7", nullptr), 1);
  EXPECT_TRUE(Eventually([&] {
    return Value("select TermId from SIP_STACK_TERM_TYPES_CACHE where UserAgent='Phone/7'") == "1";
  })) << "a fresh result is stored";
  // Whether the shared table holds type 3 shows in its parameters (a match would be cached, and its
  // report stored, before the type arrives).
  auto entered = [&] {
    SIP_STACK_S_TERM_TYPE_PARS pars{};
    SipTermTypeParams(cache, 3, &pars);
    return pars.AppUaType == 77;
  };
  Exec("insert into SIP_STACK_TERM_TYPES (Id,Regex,Pars_AppUaType) values (3,'^Desk/',77)");
  ASSERT_TRUE(Eventually(entered));
  EXPECT_EQ(SipTermTypeMatch(cache, "Desk/2", nullptr), 3);
  Exec("delete from SIP_STACK_TERM_TYPES where Id=3");
  ASSERT_TRUE(Eventually([&] { return !entered(); }));
  // Asks for an agent that has not been matched before, as "Desk/2" was already given type 3 and
  // this is about the patterns in use now.
  EXPECT_NE(SipTermTypeMatch(cache, "Desk/3", nullptr), 3);
}

}  // namespace

namespace {

// Reads a text element without relying on a closing zero: the length in its header limits the
// search. A missing element gives an empty string.
std::string IeStr(void* ie) {
  return ie ? std::string(static_cast<const char*>(ie), strnlen(static_cast<const char*>(ie), KerIeHeader(ie)->Len))
            : std::string();
}

// A registrar request as SIP-Net's binding sends it; expires -1: an unregistration.
KerMess* RegisterReq(int32_t port, int32_t user, const char* callId, int32_t expires, const char* userAgent,
                     int32_t transport = SIP_E_MSG_TRANSPORT_UDP, uint32_t contactPort = 5062) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_REQ, 512);
  KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_USER_ID u{user, SIP_STACK_E_USER_TYPE_AOR};
  KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
  KerMessAddStr(&m, SIP_IE_MSG_HF_CALL_ID, callId);
  // An unregistration carries only the port, the user and the Call-ID. Contact, link and expiry
  // are left out, and that is how the module tells it from a registration.
  if (expires < 0) return m;
  KerMessAddIe(&m, &expires, IE_SIP_STACK_REG_EXIPIRES, 4);
  // The contact is a container that is added empty and then filled. Both the message and the
  // container pointer are passed by address, so that the calls can update both while the message
  // grows.
  void* uri = KerMessAddIe(&m, nullptr, SIP_IE_MSG_URI, 0);
  SIP_S_MSG_URI_BASE base{};
  base.Scheme = SIP_E_MSG_URI_SCHEME_SIP;
  base.Transport = transport;
  NetAddrFromText(&base.HostAddr.Ip, "127.0.0.1", -1);
  base.HostAddr.Port = contactPort;
  KerMessAddChildIe(&m, &uri, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  KerMessAddChildStr(&m, &uri, SIP_IE_MSG_USER_INFO, "alice");
  SIP_STACK_S_LINK_ID link{40, 7, transport};
  KerMessAddIe(&m, &link, IE_SIP_STACK_LINK_ID, sizeof link);
  NET_S_TCPUDP_ADDR peer{};
  NetAddrFromText(&peer.Ip, "127.0.0.2", -1);
  peer.Port = 5099;
  KerMessAddIe(&m, &peer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof peer);
  int32_t app = 3;
  KerMessAddIe(&m, &app, IE_SIP_STACK_REG_APP_UA_TYPE, 4);
  if (userAgent) KerMessAddStr(&m, SIP_IE_MSG_HF_USER_AGENT, userAgent);
  // The last byte has its high bit set and the first is zero, so the stored text 00:1A:2B:3C:4D:FE
  // shows two unsigned hex digits for each byte.
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
  KerMessAddIe(&m, mac, IE_SIP_STACK_REG_MAC_ADDR, 6);
  KerMessAddStr(&m, SIP_IE_MSG_HOST_NAME, "example.org");
  return m;
}

}  // namespace

// Takes one user through registration, refresh, a new Call-ID and the end, and checks that the
// same row is used throughout.
TEST_F(SipDbTest, ARegistrationIsOneRowPerUserAndNodeEndedAt1601) {
  Port(5);
  const int32_t alice = User("Type,Port,UserInfo", "0,5,'alice'");
  Double& net = Thread("SipNet");
  const uint16_t conf = KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_CONF;
  // Compares with the current time in UTC, as ValidTo is stored that way. The checks allow two
  // seconds for the time that passes between the request and the query.
  const std::string secondsLeft =
      "select round(extract(epoch from ValidTo - (now() at time zone 'UTC')))::int from SIP_STACK_REGISTRAR";
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, "call-1", 3600, "Phone/1.0"), conf));
  EXPECT_NEAR(3600, std::stoi(Value(secondsLeft)), 2);
  const std::string id = Value("select Id from SIP_STACK_REGISTRAR");
  // The columns come from different elements of the request: the contact from the URI, the peer's
  // address from the transport. Both transports are 0, the value for UDP.
  EXPECT_EQ("127.0.0.1|5062|0|alice|3|Phone/1.0|00:1A:2B:3C:4D:FE|example.org|0|127.0.0.2|5099|call-1",
            Value("select concat_ws('|',Uri_IpAddr,Uri_Port,Uri_Transport,Uri_UserInfo,UA_Type,UA_Name,UA_Mac,"
                  "Remote_HostName,Link_Transport,Link_IpAddr,Link_Port,CallId) from SIP_STACK_REGISTRAR"));
  // A refresh moves the same row; a new Call-ID takes the row over.
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, "call-1", 60, "Phone/1.0"), conf));
  EXPECT_NEAR(60, std::stoi(Value(secondsLeft)), 2);
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, "call-2", 120, "Phone/1.0"), conf));
  EXPECT_EQ(id + "|call-2", Value("select Id || '|' || CallId from SIP_STACK_REGISTRAR"));
  // An unregistration names its Call-ID: the old one's ends nothing.
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, "call-1", -1, nullptr), conf));
  // The row now belongs to "call-2", so the late unregistration of "call-1" must leave its 120
  // seconds alone. Otherwise a phone that restarts could be ended by its own old call.
  EXPECT_NEAR(120, std::stoi(Value(secondsLeft)), 2);
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, "call-2", -1, nullptr), conf));
  EXPECT_EQ("1601-01-01 00:00:00", Value("select ValidTo from SIP_STACK_REGISTRAR"));
  // Ending sets the date and keeps the row, so the next registration of the user finds it again.
  EXPECT_EQ("1", Value("select count(*) from SIP_STACK_REGISTRAR"));
  // A peer's texts too long or not UTF-8 are stored cut and mended, not refused.
  std::string longUa(300, 'u');
  std::string badUa = "Bad\xff\xfePhone";
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, "call-3", 3600, longUa.c_str()), conf));
  EXPECT_EQ("255", Value("select length(UA_Name) from SIP_STACK_REGISTRAR"));
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, badUa.c_str(), 3600, badUa.c_str()), conf));
  // The same bytes are sent as user agent and as Call-ID. Both must be mended in the same way, and
  // the valid text around the bad bytes stays.
  EXPECT_EQ("t", Value("select UA_Name like 'Bad%Phone' and CallId = UA_Name from SIP_STACK_REGISTRAR"));
  // A request of an unknown user is still confirmed (the binding waits for it).
  EXPECT_NE(nullptr, Ask(net, RegisterReq(5, 999999, "call-x", 3600, "Phone/1.0"), conf));
}

// Registers four users: one over UDP, two over TCP, of which one is marked persistent, and one
// that unregisters again. Only the UDP one and the persistent one may come back.
TEST_F(SipDbTest, TheReloadSendsTheLiveRegistrationsAfterEndingNonPersistentTcpOnes) {
  Port(5);
  const int32_t udp = User("Type,Port,UserInfo,KeepAlive_Mode,KeepAlive_Tout", "0,5,'udp',2,10");
  const int32_t tcp = User("Type,Port,UserInfo", "0,5,'tcp'");  // Registrar_TcpPersistent -1, port's off
  const int32_t keep = User("Type,Port,UserInfo,Registrar_TcpPersistent", "0,5,'keep',1");
  const int32_t gone = User("Type,Port,UserInfo", "0,5,'gone'");
  Double& net = Thread("SipNet");
  const uint16_t conf = KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_CONF;
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, udp, "c-udp", 3600, "A"), conf));
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, tcp, "c-tcp", 3600, "B", SIP_E_MSG_TRANSPORT_TCP), conf));
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, keep, "c-keep", 3600, "C", SIP_E_MSG_TRANSPORT_TCP), conf));
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, gone, "c-gone", 3600, "D"), conf));
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, gone, "c-gone", -1, nullptr), conf));
  // All records come in one message, one element each, so a single answer is awaited and then
  // walked through.
  KerMess* records = Ask(net, Mess(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_GET_ALL, 5),
                         KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_RECORDS);
  ASSERT_NE(nullptr, records);
  std::vector<std::string> got;
  for (void* r = KerMessFindIe(records, IE_SIP_STACK_REG_RECORD); r;
       r = KerMessFindNextIe(records, r, IE_SIP_STACK_REG_RECORD)) {
    auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerIeFindChild(r, IE_SIP_STACK_USER_ID));
    auto* left = static_cast<int32_t*>(KerIeFindChild(r, IE_SIP_STACK_REG_EXIPIRES));
    auto* ka = static_cast<SIP_STACK_S_KEEP_ALIVE*>(KerIeFindChild(r, IE_SIP_STACK_KEEP_ALIVE));
    void* uri = KerIeFindChild(r, SIP_IE_MSG_URI);
    auto* base = uri ? static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE)) : nullptr;
    // The contact's base is looked for only if there is a URI, so this check also covers the URI
    // pointer used below.
    ASSERT_TRUE(u && left && ka && base);
    EXPECT_NEAR(3600, *left, 3);
    EXPECT_EQ(5062u, base->HostAddr.Port);
    // Puts a record into one line: name, whether it is the UDP user, keep-alive mode, Call-ID,
    // host and contact user. The first is "udp/1/2/..." with the mode 2 set above; "keep" has no
    // mode of its own and shows -1.
    got.push_back(IeStr(KerIeFindChild(r, IE_SIP_STACK_USER_NAME)) + "/" + std::to_string(u->Id == udp) + "/" +
                  std::to_string(ka->Mode) + "/" + IeStr(KerIeFindChild(r, SIP_IE_MSG_HF_CALL_ID)) + "/" +
                  IeStr(KerIeFindChild(r, SIP_IE_MSG_HOST_NAME)) + "/" + IeStr(KerIeFindChild(uri, SIP_IE_MSG_USER_INFO)));
  }
  EXPECT_EQ((std::vector<std::string>{"udp/1/2/c-udp/example.org/alice", "keep/0/-1/c-keep/example.org/alice"}), got);
  // The TCP registration is not just left out of the answer: asking for the records has ended it
  // in the table.
  EXPECT_EQ("1601-01-01 00:00:00",
            Value("select ValidTo from SIP_STACK_REGISTRAR where UserId=" + std::to_string(tcp)));
  // A port without configuration row gets one empty answer.
  KerMess* none = Ask(net, Mess(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_GET_ALL, 77),
                      KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_RECORDS);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(nullptr, KerMessFindIe(none, IE_SIP_STACK_REG_RECORD));
}

// Each answer is made before the statements that fill it. The first read of the port's configuration
// and users fails here; the answer the failed run had begun must go with it, and the rerun answers
// once.
TEST_F(SipDbTest, ARequestWhoseReadFailsOnceAnswersOnceAndLeavesNoMessageBehind) {
  Port(5);
  const int32_t alice = User("Type,Port,UserInfo", "0,5,'alice'");
  const int32_t trunk = User("Type,Port,AccountName", "2,5,'trunk'");
  Double& net = Thread("SipNet");
  // Gives the reload a record to send, so that its answer is partly filled from rows and not
  // empty.
  ASSERT_NE(nullptr, Ask(net, RegisterReq(5, alice, "c-1", 3600, "A"),
                         KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_CONF));
  ReadsFailOnce({"SIP_STACK_CFG", "SIP_STACK_USERS"});
  struct Case {
    const char* name;
    uint16_t request;
    uint16_t group, answer;
  };
  // Each request must read one of the two tables that fail. A new case needs that too, or
  // ReadFailed would not hold.
  const Case cases[] = {
      {"the stored registrations", KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_GET_ALL, KER_MESS_GROUP_SIP_STACK,
       KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_RECORDS},
      {"the port's configuration", KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG, KER_MESS_GROUP_PS_PORT,
       KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND},
      {"SIP-Ps's user", KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ, KER_MESS_GROUP_SIP_STACK,
       KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF},
      {"SIP-Net's user", KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_REQ, KER_MESS_GROUP_SIP_STACK,
       KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF},
      {"an account", KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_REQ, KER_MESS_GROUP_SIP_STACK,
       KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured before the failure is armed, so that a read going on in the background cannot use
    // it up during the looks.
    const int64_t before = UnheldLow(net);
    ReadsFailAgain();
    KerMess* req = Mess(c.request, 5);
    // Every kind of request gets the same elements. The DB user id serves SIP-Net's search and the
    // account id the account request.
    KerMessAddIe(&req, &alice, IE_SIP_STACK_DB_USER_ID, 4);
    SIP_STACK_S_USER_ID account{trunk, SIP_STACK_E_USER_TYPE_ACCOUNT};
    KerMessAddIe(&req, &account, IE_SIP_STACK_USER_ID, sizeof account);
    const size_t answers = net.Count(c.group, c.answer);
    Send(net, req);
    ASSERT_TRUE(net.WaitCount(c.group, c.answer, answers + 1));
    // Makes sure that the case tested something: the sequence has moved on only if one read failed
    // and a later one went through.
    EXPECT_TRUE(ReadFailed());
    EXPECT_TRUE(NoneLeftBehind(net, before)) << Unheld(net) - before << " messages left behind";
    // Checked last, after the messages have settled, so a second answer from the failed run would
    // have arrived by now.
    EXPECT_EQ(answers + 1, net.Count(c.group, c.answer));
  }
}

// A change for a port's owners is made before they are read: a failed read of the owners releases
// it, and the rerun tells them once.
TEST_F(SipDbTest, AChangeWhoseOwnersReadFailsOnceReachesThemOnceAndLeavesNoMessageBehind) {
  Port(5);
  Double& net = Thread("SipNet");
  // The login comes before the tables are prepared. It puts the thread among the owners, and the
  // failing read needs such a row to fail on.
  Login(net, SIP_STACK_E_MODULE_TYPE_NETITF);
  ASSERT_TRUE(Assigned(net, 1));
  ReadsFailOnce({"PS_PORT_INFO_OWNERS"});
  const int64_t before = UnheldLow(net);
  ReadsFailAgain();
  const std::string id = std::to_string(User("Type,Port,AccountName", "2,5,'trunk'"));
  const std::string changed = std::to_string(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED) + ":5/" + id + "/2";
  ASSERT_TRUE(GetsUserEvent(net, changed));
  EXPECT_TRUE(ReadFailed());
  EXPECT_TRUE(NoneLeftBehind(net, before)) << Unheld(net) - before << " messages left behind";
  auto events = UserEvents(net);
  // The event has already been waited for. This rules out that both the failed run and its rerun
  // told the thread.
  EXPECT_EQ(1, std::count(events.begin(), events.end(), changed));
}

TEST_F(SipDbTest, AnAccountsStateKeepsOnlyReportsNotOlderThanTheStoredOne) {
  Port(5);
  const int32_t acc = User("Type,Port,AccountName", "2,5,'trunk'");
  Double& net = Thread("SipNet");
  // Sends a report with its counter. A status or error of -2 leaves the element out, which differs
  // from sending -1: an absent status keeps the stored one, and -1 clears it.
  auto state = [&](uint32_t counter, int32_t st, int32_t status, int32_t error) {
    KerMess* m = Mess(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_STATE, 5);
    SIP_STACK_S_USER_ID u{acc, SIP_STACK_E_USER_TYPE_ACCOUNT};
    KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
    KerMessAddIe(&m, &counter, DBITF_IE_STATE_COUNTER, 4);
    KerMessAddIe(&m, &st, IE_SIP_STACK_DB_NETITF_ACCOUNT_STATE, 4);
    if (status != -2) KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
    if (error != -2) KerMessAddIe(&m, &error, IE_SIP_STACK_DB_NETITF_ERROR, 4);
    Send(net, m);
  };
  // concat_ws drops null values, so a missing Reg_Status is written as "-" to keep its place
  // between the slashes.
  const std::string row = "select concat_ws('/',StateCounter,State,coalesce(Reg_Status,'-'),Error) from "
                          "SIP_STACK_NETITF_ACCOUNT_STATE where Id=" + std::to_string(acc);
  state(10, 3, SIP_E_MSG_STATUS_OK, -2);
  EXPECT_TRUE(Eventually([&] { return Value(row) == "10/3/200/-1"; })) << Value(row);
  state(9, 4, SIP_E_MSG_STATUS_NOT_FOUND, 7);  // older: dropped
  // Reports may be handled side by side, but 9 is older than both 10 and 11 and so loses in either
  // order. The expected "11/2/200/5" has the new state and error with the status of report 10.
  state(11, 2, -2, 5);                          // no status: Reg_Status stays
  EXPECT_TRUE(Eventually([&] { return Value(row) == "11/2/200/5"; })) << Value(row);
  state(12, 0, -1, -2);  // status -1: none
  // The status is cleared, while the error 5 stays because this report carries none.
  EXPECT_TRUE(Eventually([&] { return Value(row) == "12/0/-/5"; })) << Value(row);
  // A port without configuration row stores nothing.
  KerMess* m = Mess(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_OPT_STATE, 99);
  SIP_STACK_S_USER_ID u{acc, SIP_STACK_E_USER_TYPE_ACCOUNT};
  KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
  uint32_t c = 13;
  KerMessAddIe(&m, &c, DBITF_IE_STATE_COUNTER, 4);
  int32_t st = SIP_E_MSG_STATUS_NOT_FOUND;
  KerMessAddIe(&m, &st, SIP_IE_MSG_STATUS, 4);
  Send(net, m);
  KerMess* opt = Mess(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_OPT_STATE, 5);
  KerMessAddIe(&opt, &u, IE_SIP_STACK_USER_ID, sizeof u);
  c = 14;
  KerMessAddIe(&opt, &c, DBITF_IE_STATE_COUNTER, 4);
  KerMessAddIe(&opt, &st, SIP_IE_MSG_STATUS, 4);
  Send(net, opt);
  // The options report fills a column of its own in the same row, and the count below shows that
  // no second row was made.
  EXPECT_TRUE(Eventually([&] {
    return Value("select KeepAlive_Status from SIP_STACK_NETITF_ACCOUNT_STATE where Id=" + std::to_string(acc)) == "404";
  }));
  EXPECT_EQ("1", Value("select count(*) from SIP_STACK_NETITF_ACCOUNT_STATE"));
}

TEST_F(SipDbTest, AnAttackBlocksTheSourceOnEveryEnabledTransportAndItsStopUnblocksIt) {
  // UDP and TLS on, TCP off: two rules; port 98 without configuration: nothing, all -1.
  Port(6, ",Udp_Port,Tcp_Enable,Tls_Enable,Tls_Port", ",5070,false,true,5071");
  Double& net = Thread("SipNet");
  NET_S_IP_ADDR src{};
  ASSERT_TRUE(NetAddrFromText(&src, "192.0.2.9", -1));
  // Reports a packet and returns the rules made for it. The value -9 stands for no answer, to keep
  // it apart from the -1 that means no rule for that transport.
  auto detected = [&](int32_t port, const std::string& packet) {
    KerMess* m = Mess(KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_DETECTED, port);
    KerMessAddIe(&m, &src, IE_SIP_STACK_ATTACK_ADDR, sizeof src);
    if (uint8_t* d = StrmDataAppend(&m, uint32_t(packet.size()))) memcpy(d, packet.data(), packet.size());
    KerMess* a = Ask(net, m, KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_BLOCKED);
    auto* r = a ? static_cast<SIP_STACK_NETITF_S_ATTACK_RULES*>(KerMessFindIe(a, IE_SIP_STACK_ATTACK_RULES)) : nullptr;
    return r ? *r : SIP_STACK_NETITF_S_ATTACK_RULES{-9, -9, -9, -9};
  };
  // A packet longer than the column, ending in a cut two-byte character and a bad byte.
  std::string packet = "INVITE sip:1@h SIP/2.0\r\n" + std::string(2020, 'x') + "\xff" + "\xc3\xa9\xc3\xa9";
  SIP_STACK_NETITF_S_ATTACK_RULES r = detected(6, packet);
  EXPECT_GT(r.UdpId, 0);
  EXPECT_EQ(-1, r.TcpId);
  EXPECT_GT(r.TlsId, 0);
  ASSERT_GT(r.LogId, 0);
  // Each rule sits in the chain of its protocol and port.
  EXPECT_EQ("17 SIP/UDP/5070,6 SIP/TCP/5071",
            Value("select string_agg(r.Protocol||' '||split_part(c.Name,'/',1)||'/'||split_part(c.Name,'/',2)||'/'||"
                  "split_part(c.Name,'/',3), ',' order by r.Id) from NET_IP_FILTER_RULE r join NET_IP_FILTER_CHAIN c "
                  "on c.Id=r.ChainId and c.NodeId=r.NodeId where r.SrcIpAddr='192.0.2.9'"));
  const std::string log = "from SIP_STACK_ATTACK_LOG where Id=" + std::to_string(r.LogId);
  // While it goes on, the log entry has a start within the last minute and a stop date before
  // 1970, which stands for not stopped yet.
  EXPECT_EQ("6|192.0.2.9|t|t", Value("select concat_ws('|',SipPortId,SourceIp,Start > now() - interval '1 minute',"
                                     "Stop < '1970-01-01') " + log));
  const std::string stored = Value("select SourcePacket " + log);
  EXPECT_LE(stored.size(), 2047u);
  EXPECT_EQ(0u, stored.rfind("INVITE sip:1@h", 0));
  EXPECT_EQ("t", Value("select octet_length(SourcePacket) <= 2047 " + log));
  SIP_STACK_NETITF_S_ATTACK_RULES none = detected(98, "x");
  EXPECT_EQ(-1, none.UdpId);
  EXPECT_EQ(-1, none.TlsId);
  EXPECT_EQ(-1, none.LogId);

  KerMess* stop = Mess(KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_STOPPED, 6);
  // The rule ids from the first answer go back unchanged. They name the rules to remove and the
  // log entry whose stop time is to be set.
  KerMessAddIe(&stop, &r, IE_SIP_STACK_ATTACK_RULES, sizeof r);
  Send(net, stop);
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from NET_IP_FILTER_RULE where SrcIpAddr='192.0.2.9'") == "0"; }));
  EXPECT_TRUE(Eventually([&] { return Value("select Stop > '1970-01-01' " + log) == "t"; }));
}

TEST_F(SipDbTest, APortsStateKeepsTheLatestReportItsErrorsAndGoesWithDelete) {
  Port(7);
  Double& net = Thread("SipNet");
  // Reports a state with its counter. Without the last argument no error element is sent.
  auto state = [&](int32_t port, int32_t st, int32_t counter, int32_t error = -2) {
    KerMess* m = Mess(KER_MESS_ENUM_SIP_STACK_DB_PORT_NETITF_STATE, port);
    KerMessAddIe(&m, &st, IE_SIP_STACK_DB_NETITF_STATE, 4);
    uint32_t c = uint32_t(counter);
    KerMessAddIe(&m, &c, DBITF_IE_STATE_COUNTER, 4);
    if (error != -2) KerMessAddIe(&m, &error, IE_SIP_STACK_DB_NETITF_ERROR, 4);
    Send(net, m);
  };
  // Shows the state, its counter and the number of stored errors in one text, so that one wait
  // covers both tables.
  const std::string row = "select concat_ws('/',State,StateCounter,(select count(*) from SIP_STACK_NETITF_ERROR "
                          "where Port=7)) from SIP_STACK_NETITF_STATE where Port=7";
  state(7, SIP_STACK_NETITF_E_DB_STATE_ERROR, 10, SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG);
  // State 5 is ERROR, stored with counter 10 and one error row.
  EXPECT_TRUE(Eventually([&] { return Value(row) == "5/10/1"; })) << Value(row);
  EXPECT_EQ(std::to_string(SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG),
            Value("select Error from SIP_STACK_NETITF_ERROR where Port=7"));
  // The module handles reports side by side, so each one's effect is awaited before the next goes:
  // a report still being handled after the delete would store the port's row again. The older
  // report's state is dropped; like every report but ERROR it clears the port's errors, which shows
  // that it has been handled.
  state(7, SIP_STACK_NETITF_E_DB_STATE_CONFIGURE, 9);
  EXPECT_TRUE(Eventually([&] { return Value(row) == "5/10/0"; })) << Value(row);
  state(7, SIP_STACK_NETITF_E_DB_STATE_IDLE, 11);  // newer: taken
  EXPECT_TRUE(Eventually([&] {
    return Value(row) == std::to_string(SIP_STACK_NETITF_E_DB_STATE_IDLE) + "/11/0";
  })) << Value(row);
  state(99, SIP_STACK_NETITF_E_DB_STATE_IDLE, 12);  // no configuration row: nothing stored
  state(7, SIP_STACK_NETITF_E_DB_STATE_DELETE, 13);
  // Counts the rows of all ports, so it also covers the report for port 99, which has no
  // configuration and must have stored nothing.
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from SIP_STACK_NETITF_STATE") == "0"; }))
      << Value("select string_agg(concat_ws('/',Port,State,StateCounter),' ') from SIP_STACK_NETITF_STATE");

  // An object monitor row with the kernel clock's creation time (100 ns since 1601).
  KerMess* mon = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE, 64);
  int32_t type = SIP_STACK_E_OBJECT_MON_TYPE_DLG;
  // There are 11644473600 seconds from 1601 to 1970. Adding the Unix time 1700000000 and
  // multiplying by 10000000 gives units of 100 ns, and 1234560 more of them are 0.123456 seconds.
  uint64_t created = (uint64_t(11644473600) + 1700000000) * 10000000 + 1234560;  // 2023-11-14 22:13:20.123456
  SIP_STACK_S_OBJ_MON_ADDR addr{7, 8, 9};
  KerMessAddIe(&mon, &type, IE_SIP_STACK_OBJ_MON_TYPE, 4);
  KerMessAddIe(&mon, &created, IE_SIP_STACK_OBJ_MON_CREATE_TIME, 8);
  KerMessAddIe(&mon, &addr, IE_SIP_STACK_OBJ_MON_ADDR, sizeof addr);
  Send(net, mon);
  const std::string m = "select concat_ws('/',Type,hTrans,hDlg,CR,Created) from SIP_STACK_OBJECT_MONITOR";
  // The three numbers of the address end up in hTrans, hDlg and CR in that order, and the time
  // keeps its microseconds.
  EXPECT_TRUE(Eventually([&] { return Value(m) == "1/7/8/9/2023-11-14 22:13:20.123456"; })) << Value(m);
}
