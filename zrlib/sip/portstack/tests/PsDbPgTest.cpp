// The port and cause-map tables on the test cluster with their triggers, and the "PsPort" and
// "PsCommon" modules answering port owners and cause-map loaders in a "DBItf" thread.
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"

void DbItfTestExtraRegistrations(DbItf* itf) {
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {PsDbCallControlStandInTables(), PsDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    t.push_back(nullptr);
    return t;
  }();
  DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
  ApiDbItfModuleRegister(itf, PsPortDbModuleDesc());
  ApiDbItfModuleRegister(itf, PsCommonDbModuleDesc());
}

namespace {

using pstest::Double;

class PsDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  std::vector<std::unique_ptr<Double>> doubles_;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
  }
  void TearDown() override {
    DbItfTest::TearDown();
    doubles_.clear();  // after the kernel: they may be called until then
  }
  Double& Owner(const char* name = "PsOwner") {
    doubles_.push_back(std::make_unique<Double>());
    EXPECT_GT(doubles_.back()->Start(name), 0);
    return *doubles_.back();
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }
  std::string Error(const std::string& sql) {
    PGresult* r = PQexec(db_->Pg, sql.c_str());
    std::string e =
        PQresultStatus(r) == PGRES_FATAL_ERROR ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : "";
    PQclear(r);
    return e;
  }
  void Send(Double& from, KerMess* m) { KerMessSendFrom(m, itfHandle_, from.handle); }
  void AskVaddr(Double& from, int32_t phys) {
    KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_GET_VADDR_REQ, nullptr, 32);
    KerMessAddIe(&m, &phys, IE_PS_PHYS_ADDR, 4);
    Send(from, m);
  }
  // The DB_VADDR_ASSIGN_INDs an owner got, as "phys/virt/stack".
  static std::vector<std::string> Assigns(Double& d) {
    std::vector<std::string> out;
    for (KerMess* m : d.Of(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND)) {
      auto v = [&](int32_t id) { return std::to_string(*static_cast<int32_t*>(KerMessFindIe(m, id))); };
      out.push_back(v(IE_PS_PHYS_ADDR) + "/" + v(IE_PS_VIRT_ADDR) + "/" + v(IE_PS_PORT_STACK_ID));
    }
    return out;
  }
  // The n-th indication (from 1) once it came.
  static std::string Assigned(Double& d, size_t n) {
    if (!d.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, n)) return "none";
    return Assigns(d)[n - 1];
  }
  // Whether an indication with these fields comes (change events reach the owners in their own time).
  static bool Gets(Double& d, const std::string& fields) {
    return Eventually([&] {
      auto all = Assigns(d);
      return std::find(all.begin(), all.end(), fields) != all.end();
    });
  }
  void ReportState(Double& from, int32_t addr, uint32_t counter, int32_t state, int32_t attr,
                   const char* text) {
    KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_SET_STATE_REQ, &addr, 320);
    PS_S_PORT_DB_STATE st{state, attr};
    KerMessAddIe(&m, &st, IE_PS_PORT_DB_STATE, sizeof(st));
    if (text) KerMessAddIe(&m, text, IE_PS_PORT_STATE_DESC, uint32_t(strlen(text) + 1));
    KerMessAddIe(&m, &counter, DBITF_IE_STATE_COUNTER, 4);
    Send(from, m);
  }
  // The module handles its requests one after another: an answered one marks the end of those before.
  // Only the answer to this question counts: change events reassign ports in their own time and may
  // come in between.
  void Sync(Double& d) {
    auto answers = [&d] {
      auto all = Assigns(d);
      return std::count_if(all.begin(), all.end(), [](const std::string& a) { return a.rfind("999999/", 0) == 0; });
    };
    const auto before = answers();
    AskVaddr(d, 999999);
    ASSERT_TRUE(Eventually([&] { return answers() > before; }));
  }
  std::string PortState(int32_t virt) {
    return Value(
        "select State||'/'||StateAttr||'/'||coalesce(StateInfo,'null') from PS_PORT_INFO where VirtAddr=" +
        std::to_string(virt));
  }
};

TEST_F(PsDbTest, TriggersGuardThePhysicalAddressAndKeepTheOwnerCount) {
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (1,'a',10,13)");
  EXPECT_EQ(Error("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (2,'b',10,13)"),
            "Duplicit Phys addr");
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (2,'b',-1,13)");
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (3,'c',-1,13)");
  EXPECT_EQ(Error("update PS_VIRT_ADDR set PhysAddr=10 where VirtAddr=2"), "Duplicit Phys addr");
  EXPECT_EQ(Error("update PS_VIRT_ADDR set PhysAddr=11 where VirtAddr=2"), "");

  Exec("insert into PS_PORT_INFO (NodeId,VirtAddr,State,StateAttr,StateInfo) values (1,1,7,2,'up')");
  std::string port = Value("select Id from PS_PORT_INFO where VirtAddr=1");
  Exec("insert into PS_PORT_INFO_OWNERS (NodeId,InfoId,Handle) values (1," + port + ",100),(1," + port +
       ",101)");
  EXPECT_EQ(Value("select OwnerCnt from PS_PORT_INFO where Id=" + port), "2");
  std::string stackOwner = Value("select Id from PS_PORT_INFO_OWNERS where Handle=100");
  Exec("update PS_PORT_INFO set hStackId=" + stackOwner + " where Id=" + port);
  Exec("delete from PS_PORT_INFO_OWNERS where Handle=101");  // not the state's owner: only the count
  EXPECT_EQ(Value("select OwnerCnt||' '||State||' '||hStackId from PS_PORT_INFO where Id=" + port),
            "1 7 " + stackOwner);
  Exec("delete from PS_PORT_INFO_OWNERS where Handle=100");
  EXPECT_EQ(Value("select OwnerCnt||' '||hStackId from PS_PORT_INFO where Id=" + port), "0 -1");
  EXPECT_EQ(PortState(1), "4/0/null");
}

TEST_F(PsDbTest, OwnersLearnTheirVirtualAddressAndAMoveTellsBoth) {
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (4097,'p',10,13)");
  Double& a = Owner("PsOwnerA");
  Double& b = Owner("PsOwnerB");
  AskVaddr(a, 10);
  EXPECT_EQ(Assigned(a, 1), "10/4097/13");
  AskVaddr(a, 10);  // the same owner again: no second owner row
  EXPECT_EQ(Assigned(a, 2), "10/4097/13");
  AskVaddr(b, 11);
  EXPECT_EQ(Assigned(b, 1), "11/-1/-2");
  EXPECT_EQ(Value("select OwnerCnt from PS_PORT_INFO where PhysAddr=10"), "1");
  EXPECT_EQ(PortState(4097), "4/0/null");

  Exec("update PS_VIRT_ADDR set PhysAddr=11 where VirtAddr=4097");
  EXPECT_TRUE(Gets(a, "10/-1/-2"));
  EXPECT_TRUE(Gets(b, "11/4097/13"));
  // The port row may follow the move only after both owners were told.
  EXPECT_TRUE(Eventually([&] { return Value("select PhysAddr from PS_PORT_INFO where VirtAddr=4097") == "11"; }))
      << Value("select PhysAddr from PS_PORT_INFO where VirtAddr=4097");
}

// An owner that reads the port's rows the moment it is told must find the assignment committed.
// The module's commit is held back by a deferred trigger that waits on a lock another session
// holds: while it waits, nobody may have been told yet.
TEST_F(PsDbTest, OwnersAreToldOfAnAssignmentOnlyOnceItIsCommitted) {
  Exec(
      "create function ps_test_commit_gate() returns trigger language plpgsql as "
      "$$begin perform pg_advisory_xact_lock(7201); return null; end$$");
  Exec(
      "create constraint trigger ps_test_commit_gate after insert or update on PS_PORT_INFO deferrable "
      "initially deferred for each row execute function ps_test_commit_gate()");
  Double& a = Owner();
  // What the owner reads when told; shared with its thread, which may outlive this test's body.
  struct Reader {
    RawConn conn;
    std::mutex mu;
    std::string sql;
    std::vector<std::string> reads;
    Reader(const ClusterInfo& c, const char* db) : conn(c, db) {}
  };
  auto reader = std::make_shared<Reader>(cluster_, dbName_.c_str());
  ASSERT_TRUE(reader->conn.ok());
  a.answer = [reader](KerMess* m) {
    if (m->Group != KER_MESS_GROUP_PS_PORT || m->Id != KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND) return;
    std::lock_guard<std::mutex> l(reader->mu);
    reader->reads.push_back(reader->conn.Value(reader->sql.c_str()));
  };
  struct Step {
    const char* name;
    std::function<void()> cause;  // what makes the module assign the port
    std::string read, committed;  // what the owner reads when told, and what it must find
  } steps[] = {
      {"the asking owner gets its owner row",
       [&] { AskVaddr(a, 10); },
       "select count(*) from PS_PORT_INFO_OWNERS o join PS_PORT_INFO p on p.Id=o.InfoId where p.PhysAddr=10 "
       "and o.Handle=" + std::to_string(a.handle),
       "1"},
      {"every owner of a port gets the port's new address",
       [&] { Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (4097,'p',10,13)"); },
       "select VirtAddr from PS_PORT_INFO where PhysAddr=10", "4097"},
  };
  uint16_t syncs = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    {
      std::lock_guard<std::mutex> l(reader->mu);
      reader->sql = s.read;
    }
    const size_t before = a.Count(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND);
    RawConn gate(cluster_, dbName_.c_str());
    ASSERT_TRUE(gate.Exec("select pg_advisory_lock(7201)"));
    s.cause();
    ASSERT_TRUE(Eventually(
        [&] { return Value("select count(*) from pg_locks where locktype='advisory' and not granted") == "1"; }));
    // The commit waits. A message of the test queued behind anything sent so far marks when the
    // owner has handled all of it.
    ++syncs;
    KerMessSendFrom(KerMessNew(pstest::kOwnGroup, syncs, 8), a.handle, 0);
    ASSERT_TRUE(a.WaitCount(pstest::kOwnGroup, -1, syncs));
    EXPECT_EQ(a.Count(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND), before);
    ASSERT_TRUE(gate.Exec("select pg_advisory_unlock(7201)"));
    ASSERT_TRUE(a.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, before + 1));
    std::lock_guard<std::mutex> l(reader->mu);
    ASSERT_EQ(reader->reads.size(), before + 1);
    EXPECT_EQ(reader->reads.back(), s.committed);
  }
}

// Within a transaction of the caller's, the owner is told when that transaction ends. The port is
// purely virtual without an address row, so no change event tells anybody else in between.
TEST_F(PsDbTest, AnAssignmentInTheCallersTransactionIsToldAtItsEnd) {
  Double& a = Owner();
  size_t toldInside = 99;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    const size_t syncs = a.Count(pstest::kOwnGroup);
    ApiDbItfBegin(itf);
    PsDbPortAssign(itf, 4097, -1, a.handle, 0);
    KerMessSendFrom(KerMessNew(pstest::kOwnGroup, 1, 8), a.handle, 0);
    ASSERT_TRUE(a.WaitCount(pstest::kOwnGroup, -1, syncs + 1));
    toldInside = a.Count(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND);
    ApiDbItfEnd(itf, 2);
  }));
  EXPECT_EQ(toldInside, 0u);
  EXPECT_EQ(Assigned(a, 1), "-1/4097/-2");
  EXPECT_EQ(Value("select count(*) from PS_PORT_INFO"), "0");
}

TEST_F(PsDbTest, StateReportsNeedAnAssignedPortAndANewerCounter) {
  // The port is assigned by the insert's change event, which resets the state to NOT_LOGGED: were the
  // row inserted before the owner asked, that event could come after the reports below and undo them.
  Double& a = Owner();
  AskVaddr(a, 10);
  ASSERT_EQ(Assigned(a, 1), "10/-1/-2");
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (4097,'p',10,13)");
  ASSERT_TRUE(Gets(a, "10/4097/13"));
  ReportState(a, 4097, 5, PS_PORT_STATE_LOGGED, PS_PORT_STATE_ATTR_OFF, nullptr);
  ReportState(a, 4097, 6, PS_PORT_STATE_READY, PS_PORT_STATE_ATTR_READY, "");
  ReportState(a, 4097, 4, PS_PORT_STATE_CONFIG, PS_PORT_STATE_ATTR_CONFIG, "");  // older: dropped
  Sync(a);
  EXPECT_EQ(PortState(4097), "7/2/");
  // The text is stored as valid UTF-8 of at most 255 characters.
  std::string text(300, 'x');
  text[0] = '\xff';
  ReportState(a, 4097, 7, 20, PS_PORT_STATE_ATTR_ERROR, text.c_str());
  Sync(a);
  EXPECT_EQ(
      Value("select char_length(StateInfo)||' '||left(StateInfo,1) from PS_PORT_INFO where VirtAddr=4097"),
      "255 \xEF\xBF\xBD");
  // A port row in UNASSIGNED takes no report.
  Exec("update PS_PORT_INFO set State=1 where VirtAddr=4097");
  ReportState(a, 4097, 8, PS_PORT_STATE_READY, PS_PORT_STATE_ATTR_READY, "");
  Sync(a);
  EXPECT_EQ(Value("select State from PS_PORT_INFO where VirtAddr=4097"), "1");
}

TEST_F(PsDbTest, AnEndedOwnerLosesItsRows) {
  // Asked first, assigned by the insert's own change event (a row inserted before the ask could
  // have its event handled after the owner's rows were counted).
  Double& a = Owner();
  AskVaddr(a, 10);
  ASSERT_EQ(Assigned(a, 1), "10/-1/-2");
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (4097,'p',10,13)");
  ASSERT_TRUE(Gets(a, "10/4097/13"));
  EXPECT_EQ(Value("select count(*) from PS_PORT_INFO_OWNERS"), "1");
  KerRequestExit(a.handle);
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from PS_PORT_INFO_OWNERS") == "0"; }));
  EXPECT_EQ(Value("select OwnerCnt from PS_PORT_INFO where PhysAddr=10"), "0");
}

// The stack thread owns the port's state (HSTACKID), so it gets the port's cause maps.
TEST_F(PsDbTest, CauseMapsFollowThePortAndItsTypeAndTablesGoToTheirHolders) {
  Double& stack = Owner("PsStackThread");
  Exec(
      "insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values "
      "(1,'a',-1,13),(2,'b',-1,13),(3,'c',-1,13),"
      "(4,'d',-1,13)");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    for (int32_t a : {1, 2, 3, 4}) PsDbPortAssignActive(itf, a, 0, stack.handle);
  }));
  Exec(
      "insert into CCT_PORT_TYPES (Id,Name,Pars_CauseMapCp2Stack,Pars_CauseMapStack2Cp) values (1,'t',7,-1)");
  Exec(
      "insert into CCT_PORTS (Id,PortTypeId,Pars_CauseMapCp2Stack,Pars_CauseMapStack2Cp) values (1,1,-1,-1),"
      "(2,1,5,-1)");
  Exec(
      "insert into CCT_PORTS (Id,PortTypeId,Pars_CauseMapCp2Stack,Pars_CauseMapCp2StackDisabled,"
      "Pars_CauseMapStack2Cp) values (3,1,9,true,-1)");
  auto maps = [&](int32_t addr) {
    size_t n = stack.Count(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND);
    KerMess* m = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_GET_REQ, 16);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    Send(stack, m);
    // The table change events send indications of their own: wait for one for this address.
    std::string found = "none";
    Eventually([&] {
      auto all = stack.Of(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND);
      for (size_t i = n; i < all.size(); ++i)
        if (*static_cast<int32_t*>(KerMessFindIe(all[i], IE_PS_VIRT_ADDR)) == addr) {
          auto* c = static_cast<PS_S_COMMON_CAUSE_MAP*>(KerMessFindIe(all[i], IE_PS_COMMON_CAUSE_MAP));
          found = std::to_string(c->CauseMapCp2Stack) + " " + std::to_string(c->CauseMapStack2Cp);
        }
      return found != "none";
    });
    return found;
  };
  EXPECT_EQ(maps(1), "7 -2");   // inherits the type's 7; the type's -1 gives none
  EXPECT_EQ(maps(2), "5 -2");   // its own value
  EXPECT_EQ(maps(3), "7 -2");   // a disabled own value keeps the type's
  EXPECT_EQ(maps(4), "-2 -2");  // no CCT_PORTS row

  Exec("insert into CPT_CAUSE_MAP (Id,PName) values (7,'m')");
  Exec(
      "insert into CPT_CAUSE_MAP_ITEM (CauseMapId,I_Priority,I_CpCause,I_Flags_Sip_Valid,I_SipCause_Value) "
      "values "
      "(7,5,16,true,500),(7,3,16,true,300)");
  int32_t id = 7;
  for (int i = 0; i < 2; ++i) {  // asked twice by the same thread: one handle row
    KerMess* m =
        KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_GET_REQ, 16);
    KerMessAddIe(&m, &id, IE_PS_COMMON_CAUSE_TABLE_ID, 4);
    Send(stack, m);
  }
  ASSERT_TRUE(
      stack.WaitCount(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND, 2));
  EXPECT_EQ(Value("select count(*) from CPT_CAUSE_MAP_HANDLE"), "1");
  KerMess* table = stack.Last(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND);
  ASSERT_NE(KerMessFindIe(table, IE_PS_COMMON_CAUSE_TABLE_HEAD), nullptr);
  EXPECT_EQ(KerMessCountIe(table, IE_PS_COMMON_CAUSE_TABLE_ITEM), 2u);
  // A changed item sends the table again to its holder (events of the inserts may come first).
  Exec("update CPT_CAUSE_MAP_ITEM set I_SipCause_Value=301 where I_Priority=3");
  auto tables = [&] {
    return stack.Of(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND);
  };
  EXPECT_TRUE(Eventually([&] {
    for (KerMess* t : tables()) {
      void* first = KerMessFindIe(t, IE_PS_COMMON_CAUSE_TABLE_ITEM);
      auto* second = first ? static_cast<PS_S_COMMON_CAUSE_TABLE_ITEM*>(
                                 KerMessFindNextIe(t, first, IE_PS_COMMON_CAUSE_TABLE_ITEM))
                           : nullptr;
      if (second && second->SipValue == 301) return true;
    }
    return false;
  }));
  // An unknown table is answered with its id alone.
  id = 8;
  KerMess* m =
      KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_GET_REQ, 16);
  KerMessAddIe(&m, &id, IE_PS_COMMON_CAUSE_TABLE_ID, 4);
  Send(stack, m);
  KerMess* unknown = nullptr;
  EXPECT_TRUE(Eventually([&] {
    for (KerMess* t : tables())
      if (*static_cast<int32_t*>(KerMessFindIe(t, IE_PS_COMMON_CAUSE_TABLE_ID)) == 8) unknown = t;
    return unknown != nullptr;
  }));
  if (unknown) {
    EXPECT_EQ(KerMessFindIe(unknown, IE_PS_COMMON_CAUSE_TABLE_HEAD), nullptr);
  }
}

// The program's catalog: the real PS_ tables in place of the media stand-ins, the media tables
// pointing at them, and the media query over the port rows.
TEST_F(PsDbTest, MediaTablesStandOnThePortTables) {
  ASSERT_TRUE(Run([](DbItf* itf) {
    static const std::vector<const DbTable*> all = [] {
      std::vector<const DbTable*> t;
      for (const DbTable* const* list : {NetDbTables(), PsDbCallControlStandInTables(), PsDbTables(),
                                         MediaDbTables()})
        for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
      t.push_back(nullptr);
      return t;
    }();
    DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
    ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
  }));
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (4097,'p',-1,13)");
  Exec("insert into PS_PORT_INFO (NodeId,VirtAddr,State) values (1,4097,7)");
  Exec("insert into MEDIA_RTP_PROFILE (Name) values ('p')");
  Exec("insert into MEDIA_RTP_PORT (VirtAddr,ProfileId) select 4097,Id from MEDIA_RTP_PROFILE");
  std::string profile = Value("select Id from MEDIA_RTP_PROFILE");
  int32_t rows = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    rows = 0;
    DbItfIterator* it = MediaRtpProfilePorts(itf, std::stoi(profile));
    for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
      rows += static_cast<PS_S_PORT_INFO_ROW*>(r)->VirtAddr == 4097;
  }));
  EXPECT_EQ(rows, 1);
}

// The fixture stack thread on the real modules: its port's state reports reach PS_PORT_INFO, its
// cause maps come from PsCommon, and the CP login goes only after them.
TEST_F(PsDbTest, AStackPortReportsItsStatesAndLogsInAfterItsCauseMaps) {
  Exec("insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (4097,'p',-1,983040)");
  Exec("insert into CCT_PORT_TYPES (Id,Name,Pars_CauseMapCp2Stack,Pars_CauseMapStack2Cp) values (1,'t',7,7)");
  Exec("insert into CCT_PORTS (Id,PortTypeId) values (4097,1)");
  Exec("insert into CPT_CAUSE_MAP (Id,PName) values (7,'m')");
  Double& proto = Owner("PsProto");
  for (uint32_t t : {39u, 32u, 3u}) {
    doubles_.push_back(std::make_unique<Double>());
    doubles_.back()->typeId = t;
    ASSERT_GT(doubles_.back()->Start("PsPeer"), 0);
  }
  Double& cpServed = *doubles_.emplace_back(std::make_unique<Double>());
  cpServed.typeId = 34;
  cpServed.answer = [](KerMess* m) {
    if (m->Id != KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND) return;
    KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
    KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
    KerMessSend(r, m->SrcHandle);
  };
  ASSERT_GT(cpServed.Start("PsCpServed"), 0);
  auto stack = std::make_unique<pstest::Stack>();
  ASSERT_GT(stack->Start(), 0);
  ASSERT_TRUE(Eventually([&] { return stack->ready.load() == 1; }));
  ASSERT_TRUE(Run([&](DbItf* itf) { PsDbPortAssignActive(itf, 4097, 0, stack->handle); }));
  EXPECT_EQ(PortState(4097), "4/0/null");

  PS_T_VIRT_ADDR a = 4097;
  auto send = [&](uint16_t type, const char* cfg = nullptr) {
    KerMess* m = PsPortMsgCreate(type, &a, 64);
    if (cfg) KerMessAddIe(&m, cfg, pstest::kConfigIe, uint32_t(strlen(cfg) + 1));
    KerMessSendFrom(m, stack->handle, proto.handle);
  };
  send(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND);
  EXPECT_TRUE(Eventually([&] { return PortState(4097) == "5/0/null"; }));
  send(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, "cfg");
  EXPECT_TRUE(Eventually([&] { return PortState(4097) == "6/1/"; }));
  send(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF);
  send(KER_MESS_ENUM_PS_PORT_STACK_START_CONF);
  EXPECT_TRUE(Eventually([&] { return PortState(4097) == "7/2/"; }));
  // Table 7 exists without items: the port logs in once it came.
  ASSERT_TRUE(cpServed.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 1));
  EXPECT_EQ(Value("select count(*) from CPT_CAUSE_MAP_HANDLE where CauseMapId=7"), "1");
  bool loggedIn = false;
  ASSERT_TRUE(Eventually([&] {
    stack->Run([&] { loggedIn = stack->Port(4097)->CpLogState == APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN; });
    return loggedIn;
  }));
  StopKernel();  // before the stack object goes
}

TEST(PsDbAssignEvent, ReadsBothIntegersWithBounds) {
  struct Case {
    const char* name;
    std::string text;
    int ok;
    int32_t phys, virt;
  } cases[] = {
      {"numbers", R"({"NewPhysAddr" : 11, "OldVirtAddr" : 4097})", 1, 11, 4097},
      {"texts", R"({"NewPhysAddr":"-1","OldVirtAddr":"12"})", 1, -1, 12},
      {"missing member", R"({"NewPhysAddr":3})", 0, 3, -1},
      {"out of range and not a number", R"({"NewPhysAddr":99999999999,"OldVirtAddr":"1x"})", 1, -1, -1},
      {"not an object", "[1,2]", 0, -1, -1},
      {"empty", "", 0, -1, -1},
  };
  for (const Case& c : cases) {
    int32_t phys = 0, virt = 0;
    EXPECT_EQ(PsDbAssignEventRead(c.text.c_str(), uint32_t(c.text.size() + 1), &phys, &virt), c.ok) << c.name;
    EXPECT_EQ(phys, c.phys) << c.name;
    EXPECT_EQ(virt, c.virt) << c.name;
  }
  // The length bounds the read: a text without its zero inside the length is read only so far.
  const char text[] = R"({"NewPhysAddr":5,"OldVirtAddr":6})";
  int32_t phys = 0, virt = 0;
  PsDbAssignEventRead(text, 17, &phys, &virt);
  EXPECT_EQ(phys, -1);
}

}  // namespace
