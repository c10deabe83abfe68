// The advice-of-charge thread against the real "AOC" DB module in a "DBItf" thread on the test
// cluster: the call references of the transactions it follows come from AOCT_REFERENCE.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <map>
#include <set>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocThread.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/tests/PgFixture.h"

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, AocDbModuleDesc());
}

namespace {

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
  KER_T_HANDLE Forward;
};
KER_T_HANDLE StartPeer(const char* name, uint32_t type, KER_T_HANDLE forward = 0) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = name;
  d.Create = [](void* ctx, void* init) {
    memcpy(ctx, init, sizeof(PeerInit));
    KerServeTypeId(static_cast<PeerInit*>(init)->Type, 1);
  };
  d.Handler = [](void* ctx, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    const KER_T_HANDLE to = static_cast<PeerInit*>(ctx)->Forward;
    if (m->Group == KER_MESS_GROUP_AOC && to) KerMessSend(KerMessCopy(m), to);
    return 0;
  };
  d.ContextSize = [] { return uint32_t(sizeof(PeerInit)); };
  PeerInit init{type, forward};
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  return KerThreadCreate(&d);
}

class AocThreadPg : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  KER_T_HANDLE aoc_ = 0;
  strmtest::MessProbe cc_, cp_;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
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
    ASSERT_NE(0, StartPeer("CC", AOC_SERVICE_CC, cc_.handle));
    ASSERT_NE(0, StartPeer("CP", AOC_SERVICE_CP, cp_.handle));
    aoc_ = AocThreadStart();
    ASSERT_NE(0, aoc_);
    // Call control talks to the thread only once it is ready, that is once its ports are found.
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(aoc_) != 0; }));
  }
  void TearDown() override {
    db_.reset();
    DbItfTest::TearDown();
  }
  void Announce(int32_t tid) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND, 64);
    KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
    KerMessSendFrom(m, aoc_, cc_.handle);
  }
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
  for (uint16_t id :
       {AOC_DESTINATION_ALERTING_IND, AOC_DESTINATION_ACTIVATED_IND, AOC_DESTINATION_CLEARED_IND})
    Send(id, 600, [](KerMess** m) { U32(m, CP_IE_DESTINATION_HANDLE, 2); });
  Send(AOC_TID_RELEASED_IND, 600, [](KerMess**) {});
  const char* query =
      "select CallReference, CallStatus, Calling_Type, Called_Type, Calling_User, Called_User, Called_Port, "
      "DialValid, RecvValid, CallTime >= 1 from AOCT_RECORDS";
  ASSERT_TRUE(Eventually([&] { return !db_->Rows(query).empty(); }));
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
  const char* spent = "select objtype, objid, spentsec from aoct_credits order by objtype, objid";
  call(700, 10);
  ASSERT_TRUE(Eventually([&] { return db_->Rows(spent) == "0,10,40;0,12,0;2,7,10"; })) << db_->Rows(spent);
  // Port 12 has a credit but is not charged: neither it nor the caller pays. Then a third call on
  // port 10; once it is charged, the second call has long been answered (a smoke check: the module's
  // workers run in parallel).
  call(701, 12);
  call(702, 10);
  ASSERT_TRUE(Eventually([&] { return db_->Rows(spent) == "0,10,50;0,12,0;2,7,20"; })) << db_->Rows(spent);
  EXPECT_EQ("0,10,50;0,12,0;2,7,20", db_->Rows(spent));
}

TEST_F(AocThreadPg, ThreeCallsGetReferencesOneTwoThreeFromTheTable) {
  EXPECT_EQ("0,0", db_->Rows("select Id, ActCallReference from AOCT_REFERENCE"));
  for (int32_t tid : {501, 502, 503}) Announce(tid);
  std::map<int32_t, int32_t> refByTid;
  size_t cursor = 0;
  for (int i = 0; i < 3; ++i) {
    KerMess* r = cc_.Next(KER_MESS_GROUP_AOC, &cursor);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(AOC_TID_CREATED_RESP, r->Id);
    refByTid[Word(r, CP_IE_TID)] = Word(r, AOC_IE_CALL_REF);
  }
  ASSERT_EQ(3u, refByTid.size()) << "one answer per transaction";
  std::set<int32_t> refs;
  for (auto [tid, ref] : refByTid) refs.insert(ref);
  EXPECT_EQ((std::set<int32_t>{1, 2, 3}), refs);
  EXPECT_EQ("0,3", db_->Rows("select Id, ActCallReference from AOCT_REFERENCE"));
}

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
    return db_->Rows("select count(*) from pg_stat_activity where query ilike 'LISTEN subscribe'") != "0";
  }));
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
  std::lock_guard<std::mutex> l(cc_.mu);
  for (KerMess* m : cc_.got)
    if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_TERMINATE_REQ) {
      IE_S_CAUSE cause{};
      memcpy(&cause, KerMessFindIe(m, CP_IE_CAUSE), sizeof cause);
      EXPECT_EQ(int32_t(CP_E_CAUSE_NO_CREDIT), cause.Value);
    }
}

TEST_F(AocThreadPg, TariffImpulsesOfAChargedCallReachCallProcessingFromTheModulesTimer) {
  for (const char* sql :
       {"insert into cct_port_types (id, name, pars_flags_port_is_accounted) values (1, 'plain', 0)",
        "insert into cct_ports (id, porttypeid, pars_flags_port_is_accounted) values (10, 1, 2)",
        "insert into aoct_tarif_names (id, name) values (1, 'plan')",
        "insert into aoct_tarif_descs (id, priority, minutepricemult, paytimeminimal, payinterval, validtime, "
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
  while (units.size() < 3) {
    KerMess* m = cp_.Next(KER_MESS_GROUP_AOC, &at);
    ASSERT_NE(nullptr, m) << "impulses so far: " << units.size();
    if (m->Id != AOC_TARIFFICATION_IMPULS_IND) continue;
    EXPECT_EQ(900, Word(m, CP_IE_TID));
    IE_S_AOC_TARIF_PULSE p{};
    memcpy(&p, KerMessFindIe(m, AOC_IE_TARIF_PULSE), sizeof p);
    EXPECT_EQ(0, p.Last);
    units.push_back(p.Units);
  }
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), units);
}

}  // namespace
