// The advice-of-charge thread against the real "AOC" DB module in a "DBItf" thread on the test
// cluster: the call references of the transactions it follows come from AOCT_REFERENCE.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/aoc/AocCreditReload.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocThread.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/tests/PgFixture.h"

// Drives the real charging thread with the messages call control would send and checks what it
// writes to the tables and sends to two probes. This hook adds the AOC module to the database
// thread, and the fixture then creates the tables, starts the peers and waits until the thread is
// ready. A test inserts its ports, plans and credits before the call, announces a transaction,
// waits for its reference and only then reports legs and their events. Results come from other
// threads, so they are mostly polled. The midnight test runs in a child process with a shifted
// clock.
void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, AocDbModuleDesc());
}

namespace {

// Reads a 32-bit element by copying its bytes, so the element need not be aligned. A missing
// element gives -12345, which makes the comparison fail instead of reading through a null pointer.
int32_t Word(KerMess* m, int32_t id) {
  void* f = KerMessFindIe(m, id);
  int32_t v = -12345;
  if (f) memcpy(&v, f, sizeof v);
  return v;
}

// A peer that declares a service type, so that the thread finds all its ports; with a probe, the
// AOC messages it gets go on to the probe.
struct PeerInit {
  uint32_t Type;
  // With 0 the peer only declares its service and drops the AOC messages it gets.
  KER_T_HANDLE Forward;
};
// The callbacks capture nothing, so their values travel in the init block: Create copies it into
// the thread's context, and the handler reads Forward from there. The result is the new thread's
// handle, which callers check against 0.
KER_T_HANDLE StartPeer(const char* name, uint32_t type, KER_T_HANDLE forward = 0) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = name;
  d.Create = [](void* ctx, void* init) {
    memcpy(ctx, init, sizeof(PeerInit));
    KerServeTypeId(static_cast<PeerInit*>(init)->Type, 1);
  };
  d.Handler = [](void* ctx, KerMess* m) {
    // System messages must reach the kernel's default handling, and its result is passed back.
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    const KER_T_HANDLE to = static_cast<PeerInit*>(ctx)->Forward;
    // A copy goes on to the probe. Other groups are dropped here.
    if (m->Group == KER_MESS_GROUP_AOC && to) KerMessSend(KerMessCopy(m), to);
    return 0;
  };
  // The context has to hold a whole PeerInit, since Create writes one there and the handler reads
  // it.
  d.ContextSize = [] { return uint32_t(sizeof(PeerInit)); };
  PeerInit init{type, forward};
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  return KerThreadCreate(&d);
}

// Sets up a fresh database, both peers and the thread for each test. The handle of cc_ is the
// sender of every message sent to the thread, so a test acts as call control.
class AocThreadPg : public DbItfTest {
 protected:
  // The test's own connection, apart from those of the database thread, so it sees only what has
  // been committed.
  std::unique_ptr<RawConn> db_;
  KER_T_HANDLE aoc_ = 0;
  // cc_ collects what the thread tells call control, and cp_ what it tells call processing.
  strmtest::MessProbe cc_, cp_;

  void SetUp() override {
    DbItfTest::SetUp();
    // A skip in the base class does not stop this function, so it has to leave by itself when
    // there is no cluster to work with.
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      // Static, so that the merged list outlives this call and stays valid for the catalog built
      // from it.
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        // Each list ends with a null pointer. The loop leaves those out, and a single one is added
        // after the last table.
        for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables(), AocDbTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        t.push_back(nullptr);
        return t;
      }();
      DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
      // What the module does when the database is ready, now that its tables exist.
      AocDbReferenceEnsure(itf);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    cc_.Create("CcProbe");
    cp_.Create("CpProbe");
    // The peers come before the thread under test, which looks for ports by service type and is
    // not ready until it has found them.
    ASSERT_NE(0, StartPeer("CC", AOC_SERVICE_CC, cc_.handle));
    ASSERT_NE(0, StartPeer("CP", AOC_SERVICE_CP, cp_.handle));
    aoc_ = AocThreadStart();
    ASSERT_NE(0, aoc_);
    // Call control talks to the thread only once it is ready, that is once its ports are found.
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(aoc_) != 0; }));
  }
  // Closes the test's own connection first, so that it is no longer open when the base class takes
  // the database down.
  void TearDown() override {
    db_.reset();
    DbItfTest::TearDown();
  }
  // Sends the transaction number alone. The answer, with the call reference, arrives at cc_, and
  // the tests wait for it before they report legs.
  void Announce(int32_t tid) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND, 64);
    KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
    KerMessSendFrom(m, aoc_, cc_.handle);
  }
  // Sends one event of a transaction. The callback gets the address of the message pointer because
  // KerMessAddIe takes it that way, and the message sent is the one the pointer names after the
  // last element was added.
  template <class F>
  void Send(uint16_t id, int32_t tid, F fields) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, id, 256);
    KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
    fields(&m);
    KerMessSendFrom(m, aoc_, cc_.handle);
  }
  static void U32(KerMess** m, int32_t ie, uint32_t v) { KerMessAddIe(m, &v, ie, sizeof v); }
};

TEST_F(AocThreadPg, AnAnsweredCallIsStoredAsOneRow) {
  Announce(600);
  size_t cursor = 0;
  // Call control goes on with a call only once its reference is known.
  ASSERT_NE(nullptr, cc_.Next(KER_MESS_GROUP_AOC, &cursor));
  Send(AOC_INCOMING_DESTINATION_CREATED_IND, 600, [](KerMess** m) {
    U32(m, CP_IE_DESTINATION_HANDLE, 1);
    U32(m, CC_IE_USER_ID, 5);
  });
  Send(AOC_OUTGOING_DESTINATION_CREATED_IND, 600, [](KerMess** m) {
    U32(m, CP_IE_DESTINATION_HANDLE, 2);
    U32(m, IE_PS_VIRT_ADDR, 9);
    U32(m, CC_IE_USER_ID, 6);
  });
  // The three events name leg 2, the called side, in the order a normal call has them: ringing,
  // answered, cleared.
  for (uint16_t id :
       {AOC_DESTINATION_ALERTING_IND, AOC_DESTINATION_ACTIVATED_IND, AOC_DESTINATION_CLEARED_IND})
    Send(id, 600, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 2); });
  // The release carries no leg. The row is looked for only after it.
  Send(AOC_TID_RELEASED_IND, 600, [](KerMess**) {});
  const char* query =
      "select CallReference, CallStatus, Calling_Type, Called_Type, Calling_User, Called_User, Called_Port, "
      "DialValid, RecvValid, CallTime >= 1 from AOCT_RECORDS";
  ASSERT_TRUE(Eventually([&] { return !db_->Rows(query).empty(); }));
  // Reference 1 is the first one given out in a fresh database. Users 5 and 6 and port 9 come from
  // the two legs. The last column expects at least one second although answer and clearing follow
  // each other at once.
  EXPECT_EQ("1,0,1,2,5,6,9,t,t,t", db_->Rows(query));
}

TEST_F(AocThreadPg, AnAnsweredCallOnAChargedPortIsChargedFromItsFirstPulse) {
  // Port 10 is charged and has a credit, and so has the calling user 7; one plan: "*" to 10 s steps.
  for (const char* sql :
       {"insert into cct_port_types (id, name, pars_flags_port_is_accounted) values (1, 'plain', 0)",
        "insert into cct_ports (id, porttypeid, pars_flags_port_is_accounted) values (10, 1, 2), (12, 1, 0)",
        "insert into aoct_tarif_names (id, name) values (1, 'plan')",
        "insert into aoct_tarif_descs (id, priority, minutepricemult, paytimeminimal, payinterval, "
        "validtime) "
        "values (5, 1, 60, 0, 10, 0)",
        "insert into aoct_tarifs (id, tarifnameid, tarifdescid, creditid) values (100, 1, 5, 1)",
        "insert into aoct_tarif_crosss (tarifnameid, prefixtype, prefix, tarifid) values (1, 2, '*', 100)",
        "insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 10, 1), (0, 12, 1), (2, 7, 1)",
        "insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) values (0, 10, 1, 100, 30), "
        "(0, 12, 1, 100, 0), (2, 7, 1, 50, 0)"})
    ASSERT_TRUE(db_->Exec(sql)) << sql;
  // Brings a call from user 7 to the given port up to its answer. The called number matters, as
  // the tariff is searched by it; here "*" accepts it.
  auto call = [&](int32_t tid, uint32_t port) {
    Announce(tid);
    size_t cursor = cc_.got.size();
    ASSERT_NE(nullptr, cc_.Next(KER_MESS_GROUP_AOC, &cursor));
    Send(AOC_INCOMING_DESTINATION_CREATED_IND, tid, [](KerMess** m) {
      U32(m, CP_IE_DESTINATION_HANDLE, 1);
      U32(m, CC_IE_USER_ID, 7);
    });
    Send(AOC_OUTGOING_DESTINATION_CREATED_IND, tid, [port](KerMess** m) {
      U32(m, CP_IE_DESTINATION_HANDLE, 2);
      U32(m, IE_PS_VIRT_ADDR, port);
      CP_S_CALL_ADDRESS called{};
      snprintf(called.Info, sizeof called.Info, "0301234");
      CcCallAddressAppend(m, &called, CP_IE_CALLED_ADDRESS);
    });
    Send(AOC_DESTINATION_ACTIVATED_IND, tid, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 2); });
  };
  // A call that stays active pays every 10 s: each is cleared once its first pulse is seen, so that
  // a slow machine does not see the next pulses.
  auto clear = [&](int32_t tid) {
    Send(AOC_DESTINATION_CLEARED_IND, tid, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 2); });
    Send(AOC_TID_RELEASED_IND, tid, [](KerMess**) {});
  };
  const char* spent = "select objtype, objid, spentsec from aoct_credits order by objtype, objid";
  call(700, 10);
  // Ten seconds are booked twice, once for the port (30 + 10) and once for the calling user (0 +
  // 10). Port 12 stays at 0.
  ASSERT_TRUE(Eventually([&] { return db_->Rows(spent) == "0,10,40;0,12,0;2,7,10"; })) << db_->Rows(spent);
  clear(700);
  // Port 12 has a credit but is not charged: neither it nor the caller pays. Then a third call on
  // port 10; once it is charged, the second call has long been answered (a smoke check: the module's
  // workers run in parallel).
  call(701, 12);
  call(702, 10);
  // Only the call on port 10 adds to the credits: the port goes to 50 and the user to 20. Had the
  // call on port 12 been charged to the caller, user 7 would stand at 30.
  ASSERT_TRUE(Eventually([&] { return db_->Rows(spent) == "0,10,50;0,12,0;2,7,20"; })) << db_->Rows(spent);
  clear(701);
  clear(702);
  EXPECT_EQ("0,10,50;0,12,0;2,7,20", db_->Rows(spent));
}

TEST_F(AocThreadPg, ThreeCallsGetReferencesOneTwoThreeFromTheTable) {
  // The table starts with a single row whose counter is 0, put there when the fixture ran
  // AocDbReferenceEnsure.
  EXPECT_EQ("0,0", db_->Rows("select Id, ActCallReference from AOCT_REFERENCE"));
  // The three are announced without waiting in between, so the order of the answers is open. The
  // test therefore files them by transaction and compares the references as a set.
  for (int32_t tid : {501, 502, 503}) Announce(tid);
  std::map<int32_t, int32_t> refByTid;
  size_t cursor = 0;
  for (int i = 0; i < 3; ++i) {
    KerMess* r = cc_.Next(KER_MESS_GROUP_AOC, &cursor);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(AOC_TID_CREATED_RESP, r->Id);
    refByTid[Word(r, CP_IE_TID)] = Word(r, AOC_IE_CALL_REF);
  }
  // Two answers for the same transaction would share a key and leave fewer than three entries.
  ASSERT_EQ(3u, refByTid.size()) << "one answer per transaction";
  std::set<int32_t> refs;
  for (auto [tid, ref] : refByTid) refs.insert(ref);
  EXPECT_EQ((std::set<int32_t>{1, 2, 3}), refs);
  // The counter holds the last reference given out, not the next one.
  EXPECT_EQ("0,3", db_->Rows("select Id, ActCallReference from AOCT_REFERENCE"));
}

// No tariff rows are inserted and the call is never answered, so the credit can only be used up by
// the update further down. The call must be cleared all the same, because its port hangs on that
// credit.
TEST_F(AocThreadPg, ACreditSpentByAnOutsideChangeClearsTheCallsOnIt) {
  for (const char* sql :
       {"insert into cct_port_types (id, name, pars_flags_port_is_accounted) values (1, 'plain', 0)",
        "insert into cct_ports (id, porttypeid, pars_flags_port_is_accounted) values (10, 1, 2)",
        "insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 10, 1)",
        "insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) values (0, 10, 1, 30, 0)"})
    ASSERT_TRUE(db_->Exec(sql)) << sql;
  // What the layer sends once the database is ready: the module subscribes to the credits then.
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_AOC, AOC_DB_READY_IND, 8), itfHandle_, cc_.handle);
  Announce(800);
  size_t cursor = 0;
  ASSERT_NE(nullptr, cc_.Next(KER_MESS_GROUP_AOC, &cursor));
  Send(AOC_INCOMING_DESTINATION_CREATED_IND, 800, [](KerMess** m) {
    U32(m, CP_IE_DESTINATION_HANDLE, 1);
    U32(m, CC_IE_USER_ID, 7);
  });
  Send(AOC_OUTGOING_DESTINATION_CREATED_IND, 800, [](KerMess** m) {
    U32(m, CP_IE_DESTINATION_HANDLE, 2);
    U32(m, IE_PS_VIRT_ADDR, 10);
  });
  // The subscription is in place once the ready step has run; a change before would go unheard.
  ASSERT_TRUE(Eventually([&] {
    // The view shows the last statement of each session. The pattern has no wildcards, so it
    // matches a session that ran exactly this LISTEN and not the query that is asking.
    return db_->Rows("select count(*) from pg_stat_activity where query ilike 'LISTEN subscribe'") != "0";
  }));
  // Returns the transaction of the first terminate request, or -1 while there is none. The probe
  // is filled from another thread, hence the lock, which is given up on return so that polling
  // does not hold messages back.
  const auto terminated = [&] {
    std::lock_guard<std::mutex> l(cc_.mu);
    for (KerMess* m : cc_.got)
      if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_TERMINATE_REQ) return Word(m, CP_IE_TID);
    return -1;
  };
  // Charges are one statement each; here an administrator's client spends the credit.
  ASSERT_TRUE(db_->Exec("update aoct_credits set spentsec=30 where objtype=0 and objid=10"));
  ASSERT_TRUE(Eventually([&] { return terminated() != -1; }));
  EXPECT_EQ(800, terminated());
  // Taken again for the loop below. The lambda must not be called from here on, as it locks the
  // same mutex.
  std::lock_guard<std::mutex> l(cc_.mu);
  for (KerMess* m : cc_.got)
    if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_TERMINATE_REQ) {
      // The element is copied into a zeroed structure before its value is compared.
      IE_S_CAUSE cause{};
      memcpy(&cause, KerMessFindIe(m, CP_IE_CAUSE), sizeof cause);
      EXPECT_EQ(int32_t(CP_E_CAUSE_NO_CREDIT), cause.Value);
    }
}

TEST_F(AocThreadPg, TariffImpulsesOfAChargedCallReachCallProcessingFromTheModulesTimer) {
  // The unit time of 1 turns impulses on, and the limit of -1 keeps the credit from ending the
  // call before three of them have come.
  for (const char* sql :
       {"insert into cct_port_types (id, name, pars_flags_port_is_accounted) values (1, 'plain', 0)",
        "insert into cct_ports (id, porttypeid, pars_flags_port_is_accounted) values (10, 1, 2)",
        "insert into aoct_tarif_names (id, name) values (1, 'plan')",
        "insert into aoct_tarif_descs (id, priority, minutepricemult, paytimeminimal, payinterval, "
        "validtime, "
        "unittime) values (5, 1, 60, 0, 10, 0, 1)",
        "insert into aoct_tarifs (id, tarifnameid, tarifdescid, creditid) values (100, 1, 5, 1)",
        "insert into aoct_tarif_crosss (tarifnameid, prefixtype, prefix, tarifid) values (1, 2, '*', 100)",
        "insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 10, 1)",
        "insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) values (0, 10, 1, -1, 0)"})
    ASSERT_TRUE(db_->Exec(sql)) << sql;
  Announce(900);
  size_t cursor = 0;
  ASSERT_NE(nullptr, cc_.Next(KER_MESS_GROUP_AOC, &cursor));
  Send(AOC_INCOMING_DESTINATION_CREATED_IND, 900, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 1); });
  Send(AOC_OUTGOING_DESTINATION_CREATED_IND, 900, [](KerMess** m) {
    U32(m, CP_IE_DESTINATION_HANDLE, 2);
    U32(m, IE_PS_VIRT_ADDR, 10);
    CP_S_CALL_ADDRESS called{};
    snprintf(called.Info, sizeof called.Info, "0301234");
    CcCallAddressAppend(m, &called, CP_IE_CALLED_ADDRESS);
  });
  Send(AOC_DESTINATION_ACTIVATED_IND, 900, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 2); });
  // A unit time of 1 s: the first impulse with the first pulse, then one per timer message.
  std::vector<int32_t> units;
  size_t at = 0;
  // Reads until three impulses are in. If they stop coming, Next returns null and the test fails
  // with the number seen so far.
  while (units.size() < 3) {
    KerMess* m = cp_.Next(KER_MESS_GROUP_AOC, &at);
    ASSERT_NE(nullptr, m) << "impulses so far: " << units.size();
    // Other AOC messages to call processing may lie in between and are passed over.
    if (m->Id != AOC_TARIFFICATION_IMPULS_IND) continue;
    EXPECT_EQ(900, Word(m, CP_IE_TID));
    IE_S_AOC_TARIF_PULSE p{};
    memcpy(&p, KerMessFindIe(m, AOC_IE_TARIF_PULSE), sizeof p);
    // The call is still up, so no impulse may be marked as the last.
    EXPECT_EQ(0, p.Last);
    units.push_back(p.Units);
  }
  // Units is a running count over the call: the second impulse carries 2, not another 1.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), units);
}

// Plays four stories one after another and checks the rows only at the end. Each story uses its
// own transaction numbers, and its rows are found by the reference it was given or by a port that
// no other story calls.
TEST_F(AocThreadPg, CallStoriesLeaveTheRowsCallControlChecks) {
  // The call reference of each announced transaction, from the answer call control waits for.
  size_t cursor = 0;
  // Passes over messages that are not the answer for this transaction. Returns -1 when the wait
  // runs out, which the check before the row tests catches.
  auto announce = [&](int32_t tid) {
    Announce(tid);
    for (;;) {
      KerMess* r = cc_.Next(KER_MESS_GROUP_AOC, &cursor);
      if (!r) return -1;
      if (r->Id == AOC_TID_CREATED_RESP && Word(r, CP_IE_TID) == tid) return Word(r, AOC_IE_CALL_REF);
    }
  };
  // Reports a new leg. A negative user or port leaves that element out of the message, which is
  // not the same as sending 0.
  auto leg = [&](uint16_t id, int32_t tid, uint32_t handle, int32_t user, int32_t port) {
    Send(id, tid, [&](KerMess** m) {
      U32(m, CP_IE_DESTINATION_HANDLE, handle);
      if (user >= 0) U32(m, CC_IE_USER_ID, uint32_t(user));
      if (port >= 0) U32(m, IE_PS_VIRT_ADDR, uint32_t(port));
    });
  };
  // Reports an event of an existing leg. Without a cause the element is left out altogether.
  auto event = [&](uint16_t id, int32_t tid, uint32_t handle, int32_t cause = -1) {
    Send(id, tid, [&](KerMess** m) {
      U32(m, CP_IE_DESTINATION_HANDLE, handle);
      if (cause >= 0) {
        IE_S_CAUSE c{};
        c.Value = cause;
        KerMessAddIe(m, &c, CP_IE_CAUSE, sizeof c);
      }
    });
  };
  auto release = [&](int32_t tid) { Send(AOC_TID_RELEASED_IND, tid, [](KerMess**) {}); };

  // Rejected with 603: in the received history, no call time, cause CALL_REJECT.
  const int32_t rejected = announce(1000);
  leg(AOC_INCOMING_DESTINATION_CREATED_IND, 1000, 1, 5, 3);
  leg(AOC_OUTGOING_DESTINATION_CREATED_IND, 1000, 2, 6, 9);
  event(AOC_DESTINATION_ALERTING_IND, 1000, 2);
  event(AOC_DESTINATION_CLEARED_IND, 1000, 2, CP_E_CAUSE_CALL_REJECT);
  release(1000);
  // The caller hangs up before any outgoing leg: no row.
  const int32_t early = announce(1001);
  leg(AOC_INCOMING_DESTINATION_CREATED_IND, 1001, 1, 5, 3);
  release(1001);
  // CFU of user 6 to user 7: the forwarded-from leg takes the call time of the leg it went to.
  const int32_t cfu = announce(1002);
  leg(AOC_INCOMING_DESTINATION_CREATED_IND, 1002, 1, 5, 3);
  leg(AOC_OUTGOING_DESTINATION_CREATED_IND, 1002, 2, 6, 9);
  Send(AOC_OUTGOING_DESTINATION_FORWARDED_IND, 1002, [](KerMess** m) {
    U32(m, CP_IE_DESTINATION_HANDLE, 3);
    U32(m, CC_IE_USER_ID, 7);
    U32(m, IE_PS_VIRT_ADDR, 11);
    IE_S_AOC_FW_INFO fw{2, 0};
    KerMessAddIe(m, &fw, AOC_IE_FW_INFO, sizeof fw);
  });
  event(AOC_DESTINATION_ACTIVATED_IND, 1002, 3);
  event(AOC_DESTINATION_CLEARED_IND, 1002, 3, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  release(1002);
  // A transfer: 1003 (user 5 to port 9) and 1004 (user 6 to port 10) joined, 5 and 10 remain.
  const int32_t p = announce(1003), l = announce(1004);
  leg(AOC_INCOMING_DESTINATION_CREATED_IND, 1003, 1, 5, 3);
  leg(AOC_OUTGOING_DESTINATION_CREATED_IND, 1003, 2, 6, 9);
  leg(AOC_INCOMING_DESTINATION_CREATED_IND, 1004, 11, 6, 9);
  leg(AOC_OUTGOING_DESTINATION_CREATED_IND, 1004, 12, 8, 10);
  event(AOC_DESTINATION_ACTIVATED_IND, 1003, 2);
  event(AOC_DESTINATION_ACTIVATED_IND, 1004, 12);
  // The join is sent for 1003 and names 1004 as its partner. Each leg entry gives the transaction
  // the leg belongs to and its handle there.
  Send(AOC_TRANSACTION_JOIN_IND, 1003, [](KerMess** m) {
    U32(m, CP_IE_JOIN_TRANS_ID, 1004);
    IE_S_JOIN_LEG_INFO a{CP_E_JOIN_LEG_FLAGS_REMAIN, 1003, 0, 1}, b{CP_E_JOIN_LEG_FLAGS_REMAIN, 1004, 0, 12};
    KerMessAddIe(m, &a, CP_IE_JOIN_LEG_INFO, sizeof a);
    KerMessAddIe(m, &b, CP_IE_JOIN_LEG_INFO, sizeof b);
  });
  // Leg 12 was created under 1004 but is cleared under 1003, because it has moved there with the
  // join.
  event(AOC_DESTINATION_CLEARED_IND, 1003, 12, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  release(1003);
  release(1004);
  ASSERT_TRUE(rejected > 0 && early > 0 && cfu > 0 && p > 0 && l > 0);

  // Lists the rows of one call in the order of CallStatus, so that a call with two rows compares
  // the same however the database returns them. A call without rows gives an empty string.
  auto rows = [&](int32_t ref) {
    return db_->Rows(("select CallStatus, Called_User, DialValid, RecvValid, CallTime > 0, CauseValue, "
                      "ParentReference2 from AOCT_RECORDS where CallReference=" +
                      std::to_string(ref) + " order by CallStatus")
                         .c_str());
  };
  // One row for the rejected call, none for the early hang-up, two for the forwarded call and
  // three for the transfer. Waiting for the full number keeps the checks below from reading half a
  // story.
  ASSERT_TRUE(Eventually([&] { return db_->Rows("select count(*) from AOCT_RECORDS") == "6"; }))
      << db_->Rows("select CallReference, CallStatus from AOCT_RECORDS");
  EXPECT_EQ("0,6,t,t,f,5,0", rows(rejected));
  EXPECT_EQ("", rows(early));
  EXPECT_EQ("0,6,t,t,t,0,0;1,7,f,t,t,2,0", rows(cfu)) << "A's row with B's call time, then B's, forwarded";
  // The answer time belongs to leg 3 alone, so equal values show that the row of user 6 took it
  // over.
  EXPECT_EQ(db_->Rows(("select CallTime from AOCT_RECORDS where CallReference=" + std::to_string(cfu) +
                       " and CallStatus=1")
                          .c_str()),
            db_->Rows(("select CallTime from AOCT_RECORDS where CallReference=" + std::to_string(cfu) +
                       " and CallStatus=0")
                          .c_str()));
  // The moved leg's row takes the new transaction's reference once it has come, the old one before.
  EXPECT_EQ("0,6,t,t,t,0,0",
            db_->Rows(("select CallStatus, Called_User, DialValid, RecvValid, CallTime > 0, "
                       "CauseValue, ParentReference2 from AOCT_RECORDS where Called_Port=9 and "
                       "CallReference=" +
                       std::to_string(p))
                          .c_str()))
      << "the leg to port 9 as it stood at the join";
  // Selects by port and not by reference, since either transaction's reference may stand in the
  // moved row. Whether the parent is 1003's call is compared in the database and comes back as t
  // or f.
  const std::string movedSql =
      "select CallStatus, Calling_User, Called_User, ParentReference2 = " + std::to_string(p) +
      " from AOCT_RECORDS where Called_Port=10 order by CallStatus";
  const std::string moved = db_->Rows(movedSql.c_str());
  // The leg to user 8 has two rows: with user 6 as caller up to the join and without a parent in
  // 1003, then with user 5 as caller and 1003's call as parent.
  EXPECT_EQ("0,6,8,f;2,5,8,t", moved) << "the moved leg: TRANSFERED, its caller the leg that remained";
}

TEST_F(AocThreadPg, APortCreditOf30sEndsTheCallAtItsThirdPulse) {
  // Tariff "*" {ValidTime 0, PayTimeMinimal 0, PayInterval 10}: the first pulse charges nothing, each
  // one after 10 s; the credit of 30 s is spent by the pulse at 30 s and the call is cleared.
  for (const char* sql :
       {"insert into cct_port_types (id, name, pars_flags_port_is_accounted) values (1, 'plain', 0)",
        "insert into cct_ports (id, porttypeid, pars_flags_port_is_accounted) values (10, 1, 2)",
        "insert into aoct_tarif_names (id, name) values (1, 'plan')",
        "insert into aoct_tarif_descs (id, priority, minutepricemult, paytimeminimal, payinterval, "
        "validtime) "
        "values (5, 1, 0, 0, 10, 0)",
        "insert into aoct_tarifs (id, tarifnameid, tarifdescid, creditid) values (100, 1, 5, 1)",
        "insert into aoct_tarif_crosss (tarifnameid, prefixtype, prefix, tarifid) values (1, 2, '*', 100)",
        "insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 10, 1)",
        "insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) values (0, 10, 1, 30, 0)"})
    ASSERT_TRUE(db_->Exec(sql)) << sql;
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_AOC, AOC_DB_READY_IND, 8), itfHandle_, cc_.handle);
  Announce(950);
  size_t cursor = 0;
  ASSERT_NE(nullptr, cc_.Next(KER_MESS_GROUP_AOC, &cursor));
  Send(AOC_INCOMING_DESTINATION_CREATED_IND, 950, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 1); });
  Send(AOC_OUTGOING_DESTINATION_CREATED_IND, 950, [](KerMess** m) {
    U32(m, CP_IE_DESTINATION_HANDLE, 2);
    U32(m, IE_PS_VIRT_ADDR, 10);
    CP_S_CALL_ADDRESS called{};
    snprintf(called.Info, sizeof called.Info, "0301234");
    CcCallAddressAppend(m, &called, CP_IE_CALLED_ADDRESS);
  });
  Send(AOC_DESTINATION_ACTIVATED_IND, 950, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 2); });
  KerMess* end = nullptr;
  // Skips other messages until the terminate request comes. The longer wait is needed because the
  // three pulses take thirty seconds of real time.
  for (KerMess* m; !end && (m = cc_.Next(KER_MESS_GROUP_AOC, &cursor, 60000));)
    if (m->Id == AOC_TERMINATE_REQ) end = m;
  ASSERT_NE(nullptr, end) << db_->Rows("select spentsec from aoct_credits");
  EXPECT_EQ(950, Word(end, CP_IE_TID));
  IE_S_CAUSE cause{};
  memcpy(&cause, KerMessFindIe(end, CP_IE_CAUSE), sizeof cause);
  EXPECT_EQ(int32_t(CP_E_CAUSE_NO_CREDIT), cause.Value);
  // Read without polling: the charge that used up the credit must already be stored when the
  // request arrives. 30 also shows that no fourth step was booked.
  EXPECT_EQ("30", db_->Rows("select spentsec from aoct_credits"));
}

// Run only in the child that AocMidnightUnderFaketime starts at a faked 23:59:50: the module's
// alarm for a reload day of tomorrow fires at the faked midnight on the kernel's own calendar.
TEST_F(AocThreadPg, AReloadDayOfTomorrowZeroesTheSpentSecondsAtMidnight) {
  if (!getenv("AOC_FAKED_MIDNIGHT")) GTEST_SKIP() << "run under faketime by AocMidnightUnderFaketime";
  // Clock and time zone are those the parent process set for this run, so the local time here is
  // the faked one.
  const time_t start = time(nullptr);
  struct tm local {};
  localtime_r(&start, &local);
  // Started at another hour, the test would wait in vain for midnight, so it stops with the time
  // it found.
  ASSERT_TRUE(local.tm_hour == 23 && local.tm_min == 59)
      << "not started at a faked 23:59: " << local.tm_hour << ":" << local.tm_min;
  // One day later by the clock, which falls on the next date because this day has no change to or
  // from summer time.
  const int32_t tomorrow = AocDateOf(start + 86400).Day;
  // The last reload is stamped with the start time, so the credit is not already due when the
  // module looks at it. The 30 spent seconds must stay until the date changes.
  for (const std::string& sql :
       {std::string("insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 10, 1)"),
        "insert into aoct_credits (objtype, objid, creditid, mode, limitsecmon, limitsec, spentsec, "
        "reloadmonthday, lastreloadtime) values (0, 10, 1, 2, 100, 100, 30, " +
            std::to_string(tomorrow) + ", " + std::to_string(AocStampOf(start)) + ")"})
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql;
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_AOC, AOC_DB_READY_IND, 8), itfHandle_, cc_.handle);
  ASSERT_TRUE(Eventually([&] {
    return db_->Rows("select count(*) from pg_stat_activity where query ilike 'LISTEN subscribe'") != "0";
  }));
  const time_t ready = time(nullptr);
  localtime_r(&ready, &local);
  // Checked only while it is still before midnight. On a slow machine the set-up can take longer
  // than the ten seconds left, and then a reload is already right.
  if (local.tm_hour == 23) {
    EXPECT_EQ("30", db_->Rows("select spentsec from aoct_credits")) << "reloaded at the ready step already";
  }
  // Polls well past the faked midnight, as the alarm has its own delay and the update runs in
  // another thread.
  ASSERT_TRUE(Eventually([&] { return db_->Rows("select spentsec from aoct_credits") == "0"; }, 120000))
      << "still " << db_->Rows("select spentsec from aoct_credits");
  const time_t reloaded = time(nullptr);
  localtime_r(&reloaded, &local);
  // The hour shows that the reload did not come before midnight, and the day that it came on the
  // reload day itself.
  EXPECT_EQ(0, local.tm_hour) << "reloaded before the faked midnight";
  EXPECT_EQ(tomorrow, local.tm_mday);
}

// Whether faketime is on the PATH.
bool HaveFaketime() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  // The bound includes the length itself, and each step goes one past the colon or the end, so the
  // loop also stops after the last entry or an empty string.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = dirs.substr(at, end - at) + "/faketime";
    if (end > at && access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// This binary's midnight test in a child under faketime from 23:59:50 local time (Europe/Berlin),
// with CLOCK_MONOTONIC shifted as well (faketime's default) and with it left alone.
TEST(AocMidnightUnderFaketime, TheReloadAlarmFiresAtTheFakedMidnight) {
  // The child inherits the variable, so this keeps it from starting children of its own.
  if (getenv("AOC_FAKED_MIDNIGHT")) GTEST_SKIP() << "the child itself";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "faketime preloads its library before AddressSanitizer's runtime, which must come first";
#endif
  if (!HaveFaketime()) GTEST_SKIP() << "faketime is not installed";
  // Without a cluster the child would skip its test, and the search for the OK line below would
  // fail.
  if (!getenv("TARV_PG_TEST_DIR")) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
  // The alarm must work in both settings, so the child runs once for each, with its own pipe and
  // its own output in the failure text.
  for (const bool fakeMonotonic : {true, false}) {
    SCOPED_TRACE(fakeMonotonic ? "monotonic clock faked" : "FAKETIME_DONT_FAKE_MONOTONIC=1");
    int out[2];
    ASSERT_EQ(0, pipe(out));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // Normal output and errors go into the same pipe, so the parent can show both when the child
      // fails.
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      // Set between fork and exec, so that the variables reach the new program but not the parent
      // or the tests that follow.
      setenv("AOC_FAKED_MIDNIGHT", "1", 1);
      setenv("TZ", "Europe/Berlin", 1);
      if (fakeMonotonic)
        unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
      else
        setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
      char exe[4096];
      // readlink does not end the path with a zero, so one byte is kept free for it.
      const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      // _exit leaves the child at once, without running the exit handlers and buffered output
      // copied from the parent.
      if (n <= 0) _exit(126);
      exe[n] = 0;
      // The filter limits the child to the midnight test. The time is read in the zone set above,
      // ten seconds before the date changes.
      execlp("faketime", "faketime", "2027-03-14 23:59:50", exe,
             "--gtest_filter=AocThreadPg.AReloadDayOfTomorrowZeroesTheSpentSecondsAtMidnight", nullptr);
      // Reached only if exec fails. The status is not 0, so the parent reports it.
      _exit(127);
    }
    // The parent must give up its writing end, or the read loop would never see the end of the
    // output.
    close(out[1]);
    std::string text;
    char buf[4096];
    // The output is read to its end before waitpid. The other way round, a child with much to
    // print would block on a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // A skipped test also exits with 0, so the status is not enough: the line that reports the
    // test as passed must be in the output.
    EXPECT_NE(std::string::npos,
              text.find("[       OK ] AocThreadPg.AReloadDayOfTomorrowZeroesTheSpentSecondsAtMidnight"))
        << text;
  }
}

}  // namespace
