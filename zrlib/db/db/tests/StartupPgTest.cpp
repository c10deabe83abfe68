// The DBItf start-up against the test cluster: the first start of a database, a restart that changes
// nothing, data-upgrade steps that fail and run again, the heartbeat and the minute run of the
// schedulers, and start-up messages that do not come from the DBItf thread.
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbItfMng.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbItfUpgrade.h"
#include "zrlib/core/netaddr/NetHostname.h"

namespace {

constexpr uint16_t kSchedGroup = 93;
std::atomic<int> g_schedEvents{0};
std::atomic<int> g_lastEventType{-1};
std::atomic<int> g_lastExtId{-1};

}  // namespace

void DbItfTestExtraRegistrations(DbItf* itf) {
  DbModDesc d{};
  d.Id = kSchedGroup;
  d.Name = "SchedModule";
  d.CtxSize = 8;
  d.Init = [](DbItf* i, void*) { ApiDbItfSchedulerSubscribe(i, 0, 7); };
  d.Handler = [](DbItf*, void*) {
    KerMess* m = ApiDbItfCurrentMess();
    auto* e = static_cast<DBITF_S_SCHEDULER_EVENT*>(KerMessFindIe(m, DBITF_IE_SCHEDULER_EVENT));
    if (m->Id != 7 || !e) return;
    g_lastEventType = e->EventType;
    g_lastExtId = e->Id;
    g_schedEvents++;
  };
  ApiDbItfModuleRegister(itf, &d);
}

namespace {

KER_T_UUID MakeUuid(uint8_t last) {
  return KER_T_UUID{0x0A0B0C0D, 0x1122, 0x4344, 0x8899, {1, 2, 3, 4, 5, last}};
}

std::string UuidText(const KER_T_UUID& u) {
  char text[40];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", u.TimeLow, u.TimeMid,
           u.TimeHiAndVersion, u.ClockSeq, u.Node[0], u.Node[1], u.Node[2], u.Node[3], u.Node[4], u.Node[5]);
  return text;
}

// Step functions count their runs; the second fails on its first run of each start.
std::atomic<int> g_stepRuns[3];
std::atomic<int> g_failNext{0};
void StepA(DbItf* itf) {
  g_stepRuns[0]++;
  ApiDbItfCommandText(itf, "update db_itf_debug_connector_hashes set schemehash=schemehash");
}
void StepB(DbItf*) {
  g_stepRuns[1]++;
  if (g_failNext.exchange(0)) DbModRaise(0);
}
void StepC(DbItf*) {
  g_stepRuns[2]++;
}
// 2021-01-01 00:01:00, 2022-01-01 00:00:00 and 2025-09-29 00:00:00 in 100-ns units since 1601.
constexpr int64_t kStampA = 132539328600000000LL;
constexpr int64_t kStampB = 132854688000000000LL;
constexpr int64_t kStampC = 134035776000000000LL;
const DbItfUpgradeStep kTwoSteps[] = {{StepA, kStampA, nullptr}, {StepB, kStampB, nullptr}, {nullptr, 0, nullptr}};
const DbItfUpgradeStep kThreeSteps[] = {
    {StepA, kStampA, nullptr}, {StepB, kStampB, nullptr}, {StepC, kStampC, nullptr}, {nullptr, 0, nullptr}};

class StartupTest : public DbItfTest {
 protected:
  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    uuid_ = MakeUuid(6);
    KerNodePublishUuid(&uuid_);
    DbItfSetUpgradeSteps(nullptr);
    for (auto& r : g_stepRuns) r = 0;
    g_schedEvents = 0;
    g_lastEventType = -1;
  }
  void TearDown() override {
    DbItfTest::TearDown();
    DbItfSetUpgradeSteps(nullptr);
    KerNodePublishUuid(nullptr);
  }

  std::string Value(const std::string& sql) {
    RawConn db(cluster_, dbName_.c_str());
    return db.Value(sql.c_str());
  }
  bool Exec(const std::string& sql) {
    RawConn db(cluster_, dbName_.c_str());
    return db.Exec(sql.c_str());
  }

  KER_T_UUID uuid_;
};

TEST_F(StartupTest, FirstStartRegistersTheNodeAndARestartChangesNothing) {
  ASSERT_TRUE(StartKernel());
  EXPECT_EQ(DbItfState(s_itf), DBITF_E_STATE_READY);
  const std::string uuid = UuidText(uuid_);
  EXPECT_EQ(Value("select instance||','||newdb::text from db_itf_upgrade_lock where id=0"), uuid + ",false");
  EXPECT_EQ(Value("select count(*) from db_itf_upgrade_history"), "1");
  EXPECT_EQ(Value("select appversion from db_itf_upgrade_history"), DbItfAppVersion());
  EXPECT_EQ(std::string(DbItfAppVersion()).rfind("5.0.51-rel ", 0), 0u);
  EXPECT_EQ(Value("select schemehash from db_itf_upgrade_history"), DbItfSchemeId());
  EXPECT_EQ(Value("select length(triggerhash)||','||upgradetimestamps from db_itf_upgrade_history"), "32,");
  char host[256];
  NetHostNameGet(host, sizeof host);
  const std::string node = Value("select id from db_itf_instances where uuid='" + uuid + "'");
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(Value("select name||','||newinstance::text from db_itf_instances where id=" + node),
            std::string(host) + ",false");
  EXPECT_EQ(Value("select count(*) from db_itf_active_instances where id=" + node), "1");
  EXPECT_EQ(std::to_string(KerNodeDbId()), node);
  EXPECT_EQ(std::to_string(ApiDbItfNodeId(s_itf)), node);
  StopKernel();
  // An orderly stop takes the node out of the active list at once.
  EXPECT_EQ(Value("select count(*) from db_itf_active_instances"), "0");

  RawConn db(cluster_, dbName_.c_str());
  ASSERT_TRUE(db.Exec("create table ddl_log(tag text, cmd text)"));
  ASSERT_TRUE(db.Exec("create function log_ddl() returns event_trigger language plpgsql as $$ begin "
                      "insert into ddl_log values (tg_tag, current_query()); end $$"));
  ASSERT_TRUE(db.Exec("create event trigger log_ddl on ddl_command_start execute function log_ddl()"));
  ASSERT_TRUE(StartKernel());
  EXPECT_EQ(db.Value("select coalesce(string_agg(cmd, E'\\n'), '') from ddl_log"), "");
  EXPECT_EQ(Value("select count(*) from db_itf_upgrade_history"), "1");
  EXPECT_EQ(Value("select count(*) from db_itf_instances"), "1");
  EXPECT_EQ(std::to_string(ApiDbItfNodeId(s_itf)), node);
  EXPECT_EQ(Value("select count(*) from db_itf_active_instances where id=" + node), "1");
}

TEST_F(StartupTest, TwoNodesStartingTogetherOnAMissingDatabaseBothComeUp) {
  // Each node is a process of its own; both are let go at the same instant.
  RawConn admin(cluster_, "postgres");
  ASSERT_TRUE(admin.ok());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(admin.Exec(("drop database if exists " + dbName_ + " with (force)").c_str()));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(stdout);
    pid_t nodes[2];
    std::string outs[2];
    for (int n = 0; n < 2; ++n)
      outs[n] = "/tmp/tarv-twonodes-" + std::to_string(getpid()) + "-" + std::to_string(n);
    for (int n = 0; n < 2; ++n) {
      nodes[n] = fork();
      ASSERT_GE(nodes[n], 0);
      if (nodes[n] == 0) {
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 0) _exit(3);  // the parent closes its end to start both
        if (!freopen(outs[n].c_str(), "w", stdout)) _exit(4);
        KER_T_UUID uuid = MakeUuid(uint8_t(20 + n));
        KerNodePublishUuid(&uuid);
        bool up = StartKernel(20, 60000) && DbItfState(s_itf) == DBITF_E_STATE_READY;
        StopKernel();
        fflush(stdout);
        _exit(up ? 0 : 1);
      }
    }
    close(go[0]);
    close(go[1]);
    for (int n = 0; n < 2; ++n) {
      int status = -1;
      ASSERT_EQ(waitpid(nodes[n], &status, 0), nodes[n]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      std::ifstream file(outs[n]);
      std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      unlink(outs[n].c_str());
      // The node that lost the race to create the database finds it there: no error, no retry.
      EXPECT_EQ(out.find("Could not create DB"), std::string::npos) << out;
      EXPECT_EQ(out.find("error"), std::string::npos) << out;
    }
    RawConn db(cluster_, dbName_.c_str());
    EXPECT_EQ(db.Value("select count(*) from db_itf_instances"), "2");
    EXPECT_EQ(db.Value("select count(*) from db_itf_upgrade_history"), "1");
    if (HasFailure()) break;
  }
}

// An application table with a per-node companion table.
struct ParentRec {
  int32_t Id;
};
const DbColumn kCompanionCols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_KEY, -1},
                                   {DB_COL_INTEGER, "NODE", 4, 4, nullptr, nullptr, 0, DB_KIND_NODE, -1}};
const DbTable kCompanion = {"PARENT_NODE", 0, 0, 0, 8, &kCompanionCols[0], nullptr, &kCompanionCols[1], nullptr, 0,
                            nullptr, 2, kCompanionCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbTable* const kFanout[] = {&kCompanion};
const DbColumn kParentCols[] = {
    {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1}};
const DbTable kParent = {"PARENT", 0, 0, 0, sizeof(ParentRec), &kParentCols[0], nullptr, nullptr, nullptr, 1,
                         kFanout, 1, kParentCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbTable* const kAppTables[] = {&kParent, &kCompanion, nullptr};

TEST_F(StartupTest, NodeGetsACompanionRowPerParentRowOnce) {
  ASSERT_TRUE(StartKernel());
  const std::string node = std::to_string(ApiDbItfNodeId(s_itf));
  ASSERT_TRUE(Run([](DbItf* itf) {
    DbItfCatalog(itf)->Tables = DbItfTablesWith(kAppTables);
    ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
  }));
  ASSERT_TRUE(Exec("insert into parent default values"));
  ASSERT_TRUE(Exec("insert into parent default values"));
  ASSERT_TRUE(Exec("delete from parent_node where id=2"));
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(Run([](DbItf* itf) { DbInstanceFanoutFill(itf); }));
    EXPECT_EQ(Value("select string_agg(id||':'||node, ',' order by id) from parent_node"), "1:" + node + ",2:" + node);
  }
}

// With the refuse flag a schema that differs stops the program and changes nothing.
TEST_F(StartupTest, IncompatibleSchemaIsRefusedWhenAskedAndNothingChanges) {
  ASSERT_TRUE(StartKernel());
  StopKernel();
  ASSERT_TRUE(Exec("alter table db_itf_upgrade_history drop column triggerhash"));
  refuseIncompatible_ = 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(StartKernel(20, 3000));
  EXPECT_TRUE(Eventually([]() { return s_stopCalls.load() > 0; }));
  StopKernel();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Incompatible DB Schema \n"), std::string::npos);
  EXPECT_EQ(Value("select count(*) from information_schema.columns where table_name='db_itf_upgrade_history' and "
                  "column_name='triggerhash'"),
            "0");
  EXPECT_EQ(Value("select count(*) from db_itf_upgrade_history"), "1");
}

// Setting the clock back makes the next minute run look at every scheduler again: one whose entries
// all ended stops.
TEST_F(StartupTest, ClockSetBackRechecksEverySchedulerAtTheNextMinuteRun) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([](DbItf* itf) {
    ApiDbItfCommandText(itf,
                        "insert into db_itf_schedulers (started, endscheduler, generateid, enable, name, type, "
                        "extid, negative) values (true, localtimestamp + interval '1 hour', 0, true, 's', 0, 79, "
                        "false)");
    ApiDbItfCommandText(itf,
                        "insert into db_itf_scheduler_calendar (name, schedulerid, timeid, starttime, length, "
                        "deleted, exception) select 'e', id, 0, localtimestamp - interval '2 hours', 10, false, "
                        "false from db_itf_schedulers");
    ApiDbItfCommandText(itf, "insert into db_itf_scheduler_last_trigger values (0, localtimestamp + interval '1 day')");
    DbSchedMinuteRun(itf);
  }));
  EXPECT_EQ(Value("select started::text||','||endscheduler::text from db_itf_schedulers"),
            "false,9999-01-01 00:00:00");
}

// The stored function of the instances table: a wrapping 29-bit state counter compared, true when
// there is no old value or the new one lies less than half the range ahead.
TEST_F(StartupTest, StateCounterCheckComparesTheWrappingCounter) {
  ASSERT_TRUE(StartKernel());
  EXPECT_EQ(Value("select string_agg(zrf_dbitfstatecountercheck(n, o)::text, ',' order by k) from (values "
                  "(1, 7, -1), (2, 7, 7), (3, 12, 7), (4, 2, 7), (5, 3, 536870910)) v(k, n, o)"),
            "true,false,true,false,true");
  // A function that went missing comes back at the next start.
  ASSERT_TRUE(Exec("drop function zrf_dbitfstatecountercheck"));
  StopKernel();
  ASSERT_TRUE(StartKernel());
  EXPECT_EQ(Value("select zrf_dbitfstatecountercheck(12, 7)::text"), "true");
}

TEST_F(StartupTest, FailedDataUpgradeStepRunsAgainFromTheStartAndCommittedStepsAreSkipped) {
  DbItfSetUpgradeSteps(kTwoSteps);
  g_failNext = 1;
  ASSERT_TRUE(StartKernel());
  // The failed run's transaction was abandoned: the first step ran again with the second.
  EXPECT_EQ(g_stepRuns[0].load(), 2);
  EXPECT_EQ(g_stepRuns[1].load(), 2);
  EXPECT_EQ(Value("select count(*) from db_itf_upgrade_history"), "1");
  EXPECT_EQ(Value("select upgradetimestamps from db_itf_upgrade_history"),
            "2021/1/1 0:01:00.000000; 2022/1/1 0:00:00.000000");
  EXPECT_EQ(Value("select acttimestamp::text from db_itf_version where id=0"), "2022-01-01 00:00:00");
  StopKernel();

  DbItfSetUpgradeSteps(kThreeSteps);
  g_failNext = 1;  // the second step is committed: it does not run again
  ASSERT_TRUE(StartKernel());
  EXPECT_EQ(g_stepRuns[0].load(), 2);
  EXPECT_EQ(g_stepRuns[1].load(), 2);
  EXPECT_EQ(g_stepRuns[2].load(), 1);
  EXPECT_EQ(Value("select string_agg(upgradetimestamps, '|' order by id) from db_itf_upgrade_history"),
            "2021/1/1 0:01:00.000000; 2022/1/1 0:00:00.000000|2025/9/29 0:00:00.000000");
  EXPECT_EQ(Value("select acttimestamp::text from db_itf_version where id=0"), "2025-09-29 00:00:00");
}

TEST_F(StartupTest, MinuteRunRefreshesThisNodeAndRemovesNodesSilentForThreeMinutes) {
  ASSERT_TRUE(StartKernel());
  const std::string node = std::to_string(ApiDbItfNodeId(s_itf));
  ASSERT_TRUE(Exec("insert into db_itf_instances (uuid, name, appparam, newinstance) values ('x','gone',0,false), "
                   "('y','alive',0,false), ('z','container',0,false)"));
  ASSERT_TRUE(Exec("insert into db_itf_active_instances (id, lastactivity, runincontainer) select id, "
                   "localtimestamp - interval '181 seconds', name='container' from db_itf_instances "
                   "where name in ('gone','container')"));
  ASSERT_TRUE(Exec("insert into db_itf_active_instances (id, lastactivity, runincontainer) select id, "
                   "localtimestamp - interval '170 seconds', false from db_itf_instances where name='alive'"));
  ASSERT_TRUE(Exec("update db_itf_active_instances set lastactivity=lastactivity - interval '1 hour' where id=" +
                   node));
  ASSERT_TRUE(Run([](DbItf* itf) { DbSchedMinuteRun(itf); }));
  EXPECT_EQ(Value("select string_agg(i.name, ',' order by i.name) from db_itf_active_instances a join "
                  "db_itf_instances i on i.id=a.id where a.id<>" + node),
            "alive");
  EXPECT_EQ(Value("select (lastactivity > localtimestamp - interval '1 minute')::text from "
                  "db_itf_active_instances where id=" + node),
            "true");
  // A container instance is forgotten with its active row; the others keep their instance row.
  EXPECT_EQ(Value("select string_agg(name, ',' order by name) from db_itf_instances where uuid<>'" +
                  UuidText(uuid_) + "'"),
            "alive,gone");
}

// The application is told at its start whether the database and its instance are new: both on the
// first start, nothing on a restart; the argument is released once per start either way.
struct AppInitLog {
  std::vector<uint32_t> Bits;
  int Released = 0;
};
const DbItfAppInitOps kAppInitOps = {
    [](DbItf*, void* arg, uint32_t bits) { static_cast<AppInitLog*>(arg)->Bits.push_back(bits); },
    [](void* arg) { static_cast<AppInitLog*>(arg)->Released++; }};

TEST_F(StartupTest, ApplicationStartTellsOfANewDatabaseAndInstanceOnceAndReleasesItsArgument) {
  AppInitLog first, second;
  appInitOps_ = &kAppInitOps;
  appInitArg_ = &first;
  ASSERT_TRUE(StartKernel());
  EXPECT_EQ(first.Bits, std::vector<uint32_t>{3});
  EXPECT_EQ(first.Released, 1);
  StopKernel();
  EXPECT_EQ(first.Released, 1);
  appInitArg_ = &second;
  ASSERT_TRUE(StartKernel());
  EXPECT_TRUE(second.Bits.empty());
  EXPECT_EQ(second.Released, 1);
  StopKernel();
  appInitOps_ = nullptr;
  appInitArg_ = nullptr;
}

// Two minute runs at once (two nodes in the same minute): the calendar entry of this minute starts
// its scheduler once and one start notification goes out.
TEST_F(StartupTest, SchedulerWithAnEntryThisMinuteStartsOnceWhenTwoNodesRunTheMinute) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([](DbItf* itf) {
    ApiDbItfCommandText(itf,
                        "insert into db_itf_schedulers (started, endscheduler, generateid, enable, name, type, "
                        "extid, negative) values (false, '9999-01-01', 0, true, 's', 0, 77, false)");
    // The entry begins this local minute and lasts five minutes; the last handled minute is the one
    // before, so only this run's window holds the entry.
    ApiDbItfCommandText(itf,
                        "insert into db_itf_scheduler_calendar (name, schedulerid, timeid, starttime, length, "
                        "deleted, exception) select 'e', id, 0, date_trunc('minute', localtimestamp), 5, false, "
                        "false from db_itf_schedulers");
    ApiDbItfCommandText(itf,
                        "insert into db_itf_scheduler_last_trigger values (0, date_trunc('minute', "
                        "localtimestamp) - interval '1 minute')");
  }));
  RawConn listener(cluster_, dbName_.c_str());
  ASSERT_TRUE(listener.Exec("listen subscribe"));

  Job first, second;
  first.Fn = second.Fn = [](DbItf* itf) { DbSchedMinuteRun(itf); };
  Post(&first);
  Post(&second);
  ASSERT_TRUE(Eventually([&]() { return first.Done.load() && second.Done.load(); }));

  EXPECT_EQ(Value("select started::text||','||(endscheduler=(select starttime from db_itf_scheduler_calendar)+"
                  "interval '5 minutes')::text from db_itf_schedulers"),
            "true,true");
  // Notifications of the scheduler table that carry the start event (256).
  int started = 0;
  auto drain = [&]() {
    PQconsumeInput(listener.Pg);
    while (PGnotify* n = PQnotifies(listener.Pg)) {
      std::string payload = n->extra;
      size_t at = payload.find("\"E\"");
      long event = at == std::string::npos ? 0 : strtol(payload.c_str() + payload.find(':', at) + 1, nullptr, 10);
      if (payload.find("\"db_itf_schedulers\"") != std::string::npos && (event & 256)) started++;
      PQfreemem(n);
    }
  };
  ASSERT_TRUE(Eventually([&]() {
    drain();
    return started > 0;
  }, 5000));
  // A further minute run in the same minute changes nothing.
  ASSERT_TRUE(Run([](DbItf* itf) { DbSchedMinuteRun(itf); }));
  ASSERT_TRUE(Run([](DbItf* itf) { ApiDbItfCommandText(itf, "select pg_notify('subscribe', 'end')"); }));
  ASSERT_TRUE(Eventually([&]() {
    PQconsumeInput(listener.Pg);
    bool end = false;
    while (PGnotify* n = PQnotifies(listener.Pg)) {
      std::string payload = n->extra;
      end = end || payload == "end";
      size_t at = payload.find("\"E\"");
      long event = at == std::string::npos ? 0 : strtol(payload.c_str() + payload.find(':', at) + 1, nullptr, 10);
      if (payload.find("\"db_itf_schedulers\"") != std::string::npos && (event & 256)) started++;
      PQfreemem(n);
    }
    return end;
  }, 5000));
  EXPECT_EQ(started, 1);
}

// The minute run, the calendar entries and the program share one basis: the local wall clock of the
// process (TZ included), which the database session keeps too.
TEST_F(StartupTest, DatabaseTimeIsTheLocalWallClockOfTheProcess) {
  ASSERT_TRUE(StartKernel());
  int64_t database = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) { database = DbItfDatabaseNow(itf); }));
  KER_S_TIME local{};
  KerTimeNowLocal(&local);
  KER_T_TIME_STAMP process = 0;
  KerTimeToFiletime(&local, &process);
  EXPECT_LT(std::llabs(int64_t(process) - database), 60LL * 10000000LL) << "TZ=" << (getenv("TZ") ? getenv("TZ") : "");
}

// A one-shot entry that passed while its scheduler was off is reported as a missed start, once
// across nodes.
TEST_F(StartupTest, PassedOneShotEntryOfAStoppedSchedulerIsAMissedStart) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([](DbItf* itf) {
    ApiDbItfCommandText(itf,
                        "insert into db_itf_schedulers (started, endscheduler, generateid, enable, name, type, "
                        "extid, negative) values (false, '9999-01-01', 0, true, 's', 0, 78, false)");
    ApiDbItfCommandText(itf,
                        "insert into db_itf_scheduler_calendar (name, schedulerid, timeid, starttime, length, "
                        "deleted, exception) select 'e', id, 0, date_trunc('minute', localtimestamp) - interval "
                        "'2 minutes', 0, false, false from db_itf_schedulers");
    ApiDbItfCommandText(itf,
                        "insert into db_itf_scheduler_last_trigger values (0, date_trunc('minute', "
                        "localtimestamp) - interval '3 minutes')");
  }));
  // Two nodes' minute runs at once: the minute is handled once, so the event is posted once.
  Job first, second;
  first.Fn = second.Fn = [](DbItf* itf) { DbSchedMinuteRun(itf); };
  Post(&first);
  Post(&second);
  ASSERT_TRUE(Eventually([&]() { return first.Done.load() && second.Done.load(); }));
  ASSERT_TRUE(Eventually([]() { return g_schedEvents.load() >= 1; }, 5000));
  ASSERT_TRUE(Run([](DbItf*) {}));
  EXPECT_EQ(g_schedEvents.load(), 1);
  EXPECT_EQ(g_lastEventType.load(), DBITF_E_SCHEDULER_EVENT_TYPE_MISSED_START);
  EXPECT_EQ(Value("select started::text from db_itf_schedulers"), "false");
}

// A database that cannot be reached at start is tried again every second until it answers.
TEST_F(StartupTest, UnreachableDatabaseIsTriedAgainUntilItAnswers) {
  RawConn admin(cluster_, "postgres");
  admin.Exec("drop role if exists late_user");
  user_ = "late_user";
  EXPECT_FALSE(StartKernel(20, 2500));
  EXPECT_EQ(DbItfState(s_itf), DBITF_E_STATE_CHECK_DB_ACCESSIBILITY_BEFORE_UPDATE);
  ASSERT_TRUE(admin.Exec(("create role late_user login superuser password '" + password_ + "'").c_str()));
  EXPECT_TRUE(Eventually([&]() { return KerThreadIsReady(itfHandle_) != 0; }));
  StopKernel();
  admin.Exec(("drop database if exists " + dbName_ + " with (force)").c_str());
  admin.Exec("drop role if exists late_user");
}

// The start and end that the scheduler table's trigger announces reach the modules that subscribed
// to the scheduler's type; other types are dropped.
TEST_F(StartupTest, SchedulerStartAndEndReachTheSubscribersOfItsType) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([](DbItf* itf) {
    DbSchedTriggerEvent(itf, 3, 5, "{\"Type\" : 0, \"ExtId\" : 77}");  // no start or end bit
    DbSchedTriggerEvent(itf, 258, 5, "{\"Type\" : 4, \"ExtId\" : 77}");  // nobody takes type 4
    DbSchedTriggerEvent(itf, 258, 5, "{\"Type\" : 0, \"ExtId\" : 77}");
  }));
  ASSERT_TRUE(Eventually([]() { return g_schedEvents.load() == 1; }, 5000));
  EXPECT_EQ(g_lastEventType.load(), DBITF_E_SCHEDULER_EVENT_TYPE_STARTED);
  ASSERT_TRUE(Run([](DbItf* itf) { DbSchedTriggerEvent(itf, 514, 5, "{\"Type\" : 0, \"ExtId\" : 77}"); }));
  ASSERT_TRUE(Eventually([]() { return g_schedEvents.load() == 2; }, 5000));
  EXPECT_EQ(g_lastEventType.load(), DBITF_E_SCHEDULER_EVENT_TYPE_ENDED);
  EXPECT_EQ(g_lastExtId.load(), 77);
}

// Start-up messages that did not come from the DBItf thread or its workers, and the layer's groups
// delivered by the message bus, are dropped: they neither write the schema-hash file nor stop the
// program.
TEST_F(StartupTest, ForgedStartupMessagesAreDropped) {
  ASSERT_TRUE(StartKernel());
  std::string file = DbItfSchemeFileFolder() + "DbScheme.txt";
  std::remove(file.c_str());
  KerMess* forged = KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_SCHEMA_GET_HASH_CONF, 64);
  KerMessSendFrom(forged, itfHandle_, 0);
  KerMess* bridged = KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_SCHEMA_GET_HASH_REQ, 64);
  bridged->MsgbObject = 5;
  KerMessSendFrom(bridged, itfHandle_, itfHandle_);
  KerMess* stop = KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_FAILED, 64);
  KerMessSendFrom(stop, itfHandle_, 0);
  ASSERT_TRUE(Run([](DbItf*) {}));  // the thread has handled what came before
  EXPECT_EQ(s_stopCalls.load(), 0);
  FILE* f = fopen(file.c_str(), "r");
  EXPECT_EQ(f, nullptr);
  if (f) fclose(f);
  EXPECT_EQ(DbItfState(s_itf), DBITF_E_STATE_READY);
}

// Record descriptor: size, length, two unused fields, then the text and the image column offsets,
// each list ended by 0xFFFFFFFF; built once.
TEST(DbItfRecordDesc, ListsTextThenImageOffsetsAnd44BytesForTwoTextsAndOneImage) {
  const DbColumn cols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_KEY, -1},
                           {DB_COL_VARCHAR, "NAME", 8, 8, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                           {DB_COL_IMAGE, "PIC", 16, 16, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                           {DB_COL_JSONB, "DOC", 32, 8, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
  static const DbTable table = {"DESC_T", 0, 0, 0, 40, &cols[0], nullptr, nullptr, nullptr, 0, nullptr, 4, cols, 0,
                                nullptr, 0, nullptr, 0, nullptr, {}};
  const std::vector<uint8_t>& desc = DbItfRecordDesc(&table);
  ASSERT_EQ(desc.size(), 44u);
  std::vector<uint32_t> words(desc.size() / 4);
  memcpy(words.data(), desc.data(), desc.size());
  EXPECT_EQ(words, (std::vector<uint32_t>{40, 44, 0, 0, 0, 0, 8, 32, 0xFFFFFFFF, 16, 0xFFFFFFFF}));
  EXPECT_EQ(&DbItfRecordDesc(&table), &desc);
}

// Parameter descriptor: record size, length, an unused pointer, offset and size code per parameter
// (each in an 8-aligned place from offset 8), 8 zero bytes; built once.
TEST(DbItfParamsDesc, PlacesEachParameterOnEightBytesWithItsSizeCode) {
  static const DbCursorParam params[] = {{"ID", DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0},
                                         {"NAME", DB_KIND_VALUE, DB_COL_VARCHAR, 256, 0, 0},
                                         {"PIC", DB_KIND_VALUE, DB_COL_IMAGE, 16, 0, 0},
                                         {"BIG", DB_KIND_VALUE, DB_COL_BIGINT, 8, 0, 0},
                                         {"DOC", DB_KIND_VALUE, DB_COL_JSONB, 0, 0, 0},
                                         {"ODD", DB_KIND_VALUE, DB_COL_SMALLINT, 2, 0, 0}};
  static const DbCursor cursor = {"DESC_Q", nullptr, nullptr, nullptr, 0, 6, params, {}};
  const std::vector<uint8_t>& desc = DbItfParamsDesc(&cursor);
  ASSERT_EQ(desc.size(), 24u + 8 * 6);
  std::vector<uint32_t> words(desc.size() / 4);
  memcpy(words.data(), desc.data(), desc.size());
  const uint32_t text = uint32_t(-1), image = uint32_t(-2);
  EXPECT_EQ(words, (std::vector<uint32_t>{64, 72, 0, 0,      //
                                          8, 4, 16, text,    // ID, NAME
                                          24, image, 40, 8,  // PIC, BIG
                                          48, text, 56, 2,   // DOC, ODD
                                          0, 0}));
  EXPECT_EQ(&DbItfParamsDesc(&cursor), &desc);
  static const DbCursor none = {"NONE_Q", nullptr, nullptr, nullptr, 0, 0, nullptr, {}};
  EXPECT_EQ(DbItfParamsDesc(&none).size(), 24u);
  uint32_t size;
  memcpy(&size, DbItfParamsDesc(&none).data(), 4);
  EXPECT_EQ(size, 8u);
}

}  // namespace
