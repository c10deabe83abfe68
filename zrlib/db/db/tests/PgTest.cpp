// The database interface against a real PostgreSQL server: the test cluster of the CTest fixture.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/tests/PgFixture.h"

namespace {

struct DeviceRec {
  int32_t Id;
  char* Name;
  char* Secret;
  int32_t Count;
};

const DbColumn kDeviceCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(DeviceRec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY,
     -1},
    {DB_COL_VARCHAR, "NAME", offsetof(DeviceRec, Name), 64, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_VARCHAR, "SECRET", offsetof(DeviceRec, Secret), 64, nullptr, nullptr, DB_COLUMN_F_SECRET,
     DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "COUNT", offsetof(DeviceRec, Count), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kDevice = {"DEVICE",    0,       0,       0, sizeof(DeviceRec), &kDeviceCols[0],
                         nullptr,     nullptr, nullptr, 0, nullptr,           4,
                         kDeviceCols, 0,       nullptr, 0, nullptr,           0,
                         nullptr,     {}};
const DbCursorParam kByNameParams[] = {{"NAME", DB_KIND_VALUE, DB_COL_VARCHAR, 64, 0, 0}};
const DbCursor kDeviceByName = {"DEVICE_BY_NAME", &kDevice, nullptr, nullptr, 0, 1, kByNameParams, {}};
const DbCursor kDeviceAll = {"DEVICE_ALL", &kDevice, nullptr, nullptr, 0, 0, nullptr, {}};
const char* kCreateDevice =
    "create table if not exists DEVICE (ID serial primary key, NAME character varying(64) unique, "
    "SECRET character varying(64), COUNT integer)";

struct BigRec {
  int64_t Id;
  int32_t V;
};
const DbColumn kBigCols[] = {
    {DB_COL_BIGINT, "ID", offsetof(BigRec, Id), 8, nullptr, nullptr, 0, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "V", offsetof(BigRec, V), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kBig = {"BIG",    0,       0,       0, sizeof(BigRec), &kBigCols[0],
                      nullptr,  nullptr, nullptr, 0, nullptr,        2,
                      kBigCols, 0,       nullptr, 0, nullptr,        0,
                      nullptr,  {}};
const DbCursor kBigAll = {"BIG_ALL", &kBig, nullptr, nullptr, 0, 0, nullptr, {}};

DeviceRec NewDevice(const char* name, int32_t count, const char* secret = nullptr) {
  return DeviceRec{0, const_cast<char*>(name), const_cast<char*>(secret), count};
}

TEST_F(DbItfTest, MissingDatabaseIsCreatedAndARowGoesThroughItsLife) {
  ASSERT_TRUE(StartKernel());
  int32_t id = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK);
    DeviceRec d = NewDevice("one", 1);
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
    id = d.Id;  // the generated key comes back into the record
    auto* read = static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)));
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read->Name, "one");
    DeviceRec changed = *read;
    changed.Count = 5;
    EXPECT_EQ(ApiDbItfUpdateRecord(itf, &kDevice, read, &changed), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfUpdateRecord(itf, &kDevice, &changed, &changed), DBITF_E_RESULT_OK);  // nothing sent
    auto* byName = static_cast<DeviceRec*>(ApiDbItfGet(itf, &kDeviceByName, 1, "one"));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->Count, 5);
    EXPECT_EQ(ApiDbItfTableExists(itf, &kDevice), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfTableExists(itf, &kBig), DBITF_E_RESULT_NO_SUCH_TABLE);
    EXPECT_EQ(ApiDbItfTableExists(itf, nullptr), DBITF_E_RESULT_NO_SUCH_TABLE);
  }));
  ASSERT_GT(id, 0);
  // Only the changed column was written: a value changed behind the row's back survives.
  {
    RawConn raw(cluster_, dbName_.c_str());
    ASSERT_TRUE(raw.Exec("update DEVICE set NAME='renamed'"));
  }
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* read = static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)));
    ASSERT_NE(read, nullptr);
    DeviceRec asRead = *read;
    asRead.Name = const_cast<char*>("one");
    DeviceRec changed = asRead;
    changed.Count = 6;
    EXPECT_EQ(ApiDbItfUpdateRecord(itf, &kDevice, &asRead, &changed), DBITF_E_RESULT_OK);
  }));
  {
    RawConn raw(cluster_, dbName_.c_str());
    EXPECT_EQ(raw.Value("select NAME || ',' || COUNT from DEVICE"), "renamed,6");
  }
  // The row survives a restart of the program.
  StopKernel();
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* read = static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Count, 6);
    EXPECT_EQ(ApiDbItfDeleteKey(itf, &kDevice, uint64_t(id)), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)), nullptr);
  }));
}

}  // namespace

namespace {

const char* kCreateBig = "create table if not exists BIG (ID bigint primary key, V integer)";

struct Registration {
  int32_t duplicateWithHandler = -1;
  int32_t sameIdWithoutHandler = -1;
  int32_t beyondTable = -1;
};
Registration g_registration;

void NoOp(DbItf*, void*) {}

TEST_F(DbItfTest, NestedRollbackRollsTheWholeTransactionBack) {
  ASSERT_TRUE(StartKernel());
  int runs = 0;
  ASSERT_TRUE(Run(
      [&](DbItf* itf) {
        ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK);
        EXPECT_EQ(ApiDbItfBegin(itf), 1u);
        EXPECT_EQ(ApiDbItfBegin(itf), 2u);
        DeviceRec d = NewDevice("nested", 1);
        EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
        ApiDbItfEnd(itf, 1);
        ApiDbItfEnd(itf, 2);  // the outermost End decides: ROLLBACK
        EXPECT_EQ(ApiDbItfGet(itf, &kDeviceByName, 1, "nested"), nullptr);
        // A failed statement with End(0) rolls back and is no error.
        ApiDbItfBegin(itf);
        DeviceRec a = NewDevice("dup", 1), b = NewDevice("dup", 2);
        EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &a), DBITF_E_RESULT_OK);
        EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &b), DBITF_E_RESULT_BAD_REQUEST);
        ApiDbItfEnd(itf, 0);
        EXPECT_EQ(ApiDbItfGet(itf, &kDeviceByName, 1, "dup"), nullptr);
      },
      &runs));
  EXPECT_EQ(runs, 1);
}

TEST_F(DbItfTest, CommitAfterAFailedStatementFailsAndTheRequestIsDroppedAfterFourRuns) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(
      Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  Job failing;
  std::atomic<int> sawRerunRecord{0};
  failing.Fn = [&](DbItf* itf) {
    if (ApiDbItfCurrentMess()->UserData) sawRerunRecord++;
    ApiDbItfBegin(itf);
    DeviceRec a = NewDevice("first", 1), b = NewDevice("first", 2);
    EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &a), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &b), DBITF_E_RESULT_BAD_REQUEST);
    ApiDbItfEnd(itf, 2);  // the server answers ROLLBACK: the request unwinds
    ADD_FAILURE() << "End(2) after a failed statement returned";
  };
  uint32_t droppedBefore = DbItfDroppedRequests(s_itf);
  Post(&failing);
  ASSERT_TRUE(Eventually([&]() { return DbItfDroppedRequests(s_itf) == droppedBefore + 1; }));
  EXPECT_EQ(failing.Runs.load(), 4);
  EXPECT_EQ(sawRerunRecord.load(), 3);
  // Other requests go on, and the earlier insert is not there.
  ASSERT_TRUE(Run([&](DbItf* itf) {
    EXPECT_EQ(ApiDbItfGet(itf, &kDeviceByName, 1, "first"), nullptr);
    EXPECT_EQ(ApiDbItfCount(itf, &kDeviceByName, 0), 0);
  }));
}

// Outside a transaction a select the server refuses is not taken for one that found nothing: the
// request runs again, and is dropped once four runs all failed. A fault of the statement itself
// would only fail again: it reads as no row at once, as before.
TEST_F(DbItfTest, ASelectFailingOutsideATransactionRunsTheRequestAgain) {
  ASSERT_TRUE(StartKernel());
  {
    RawConn raw(cluster_, dbName_.c_str());
    ASSERT_TRUE(raw.Exec("create sequence runs"));
    // Fails while the sequence is below `upTo`; the sequence counts every call, rolled back or not.
    ASSERT_TRUE(raw.Exec("create function flaky(upto bigint) returns bigint language plpgsql as $$ begin "
                         "if nextval('runs') < upto then raise exception 'not yet'; end if; return 7; end $$"));
  }
  struct Case {
    const char* name;
    const char* sql;
    int runs;
    bool dropped;
  };
  const Case cases[] = {
      {"fails once", "select flaky(2) as ID, 1 as V", 2, false},
      {"fails always", "select flaky(1000) as ID, 1 as V", 4, true},
      {"unknown column", "select nosuchcolumn as ID, 1 as V", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    std::atomic<int64_t> read{-1};
    job.Fn = [&](DbItf* itf) {
      auto* row = static_cast<BigRec*>(ApiDbItfGetSql(itf, c.sql, &kBigAll, 0));
      read = row ? row->Id : 0;
    };
    uint32_t droppedBefore = DbItfDroppedRequests(s_itf);
    Post(&job);
    if (c.dropped) {
      ASSERT_TRUE(Eventually([&]() { return DbItfDroppedRequests(s_itf) == droppedBefore + 1; }));
      EXPECT_EQ(read.load(), -1);  // no run went on as if there were no row
    } else {
      ASSERT_TRUE(Eventually([&]() { return job.Done.load() != 0; }));
      EXPECT_EQ(read.load(), c.runs == 1 ? 0 : 7);
      EXPECT_EQ(DbItfDroppedRequests(s_itf), droppedBefore);
    }
    EXPECT_EQ(job.Runs.load(), c.runs);
  }
}

// A failing command marks the transaction, so End(0) rolls back instead of committing into the
// server's ROLLBACK answer (which would unwind and run the request again); a command that only
// returned rows leaves the transaction to commit.
TEST_F(DbItfTest, FailingCommandInATransactionMakesEndRollBack) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(
      Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  struct Case {
    const char* name;
    const char* command;
    const char* kept;  // the count of the inserted row after End(0)
  } cases[] = {{"failing", "insert into NO_SUCH_TABLE values (1)", "0"}, {"rows", "select 1", "1"}};
  RawConn raw(cluster_, dbName_.c_str());
  for (const Case& c : cases) {
    int runs = 0;
    ASSERT_TRUE(Run(
        [&](DbItf* itf) {
          ApiDbItfBegin(itf);
          DeviceRec d = NewDevice(c.name, 1);
          EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
          EXPECT_EQ(ApiDbItfCommandText(itf, c.command), DBITF_E_RESULT_BAD_REQUEST);
          ApiDbItfEnd(itf, 0);
        },
        &runs))
        << c.name;
    EXPECT_EQ(runs, 1) << c.name;
    EXPECT_EQ(raw.Value((std::string("select count(*) from device where name='") + c.name + "'").c_str()),
              c.kept)
        << c.name;
  }
}

TEST_F(DbItfTest, IteratorWithoutOrderColumnYieldsEveryRowOnceAcrossPages) {
  ASSERT_TRUE(StartKernel());
  constexpr int kRows = 250001;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateBig), DBITF_E_RESULT_OK);
    // Stored out of key order, so that only the ORDER BY gives the pages a stable order.
    ASSERT_EQ(ApiDbItfCommandText(itf,
                                  "insert into BIG select (g * 7919) % 250001 + 1, g from "
                                  "generate_series(1, 250001) g"),
              DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfCommandText(itf, "vacuum analyze BIG"), DBITF_E_RESULT_OK);
  }));
  ASSERT_TRUE(Run([&](DbItf* itf) {
    std::vector<char> seen(kRows + 1, 0);
    int rows = 0, repeats = 0;
    DbItfIterator* it = ApiDbItfIterator(itf, &kBigAll, 0);
    for (auto* row = static_cast<BigRec*>(ApiDbItfCurrent(it)); row;
         row = static_cast<BigRec*>(ApiDbItfNext(it))) {
      ASSERT_GE(row->Id, 1);
      ASSERT_LE(row->Id, kRows);
      repeats += seen[size_t(row->Id)]++ ? 1 : 0;
      ++rows;
    }
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(repeats, 0);
    EXPECT_EQ(ApiDbItfCount(itf, &kBigAll, 0), kRows);
  }));
}

TEST_F(DbItfTest, CommandsWithRowsAndUnorderedPagedSqlAreRefused) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateBig), DBITF_E_RESULT_OK);
    ASSERT_EQ(ApiDbItfCommandText(itf, "insert into BIG values (1, 10), (2, 20)"), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfCommandText(itf, "select * from BIG"), DBITF_E_RESULT_BAD_REQUEST);
    EXPECT_STREQ(DbModErrorText(), "Data returned in Command. Use Iterator for data queries.");
    DbItfIterator* unordered = ApiDbItfIteratorSqlTable(itf, 1, "select * from BIG", &kBig);
    EXPECT_EQ(ApiDbItfCurrent(unordered), nullptr);
    DbItfIterator* ordered = ApiDbItfIteratorSqlTable(itf, 1, "select * from BIG order by ID", &kBig);
    auto* first = static_cast<BigRec*>(ApiDbItfCurrent(ordered));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->V, 10);
    auto* second = static_cast<BigRec*>(ApiDbItfNext(ordered));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->V, 20);
    EXPECT_EQ(ApiDbItfNext(ordered), nullptr);
    // Explicit SQL with parameters passed as values, never pasted into the text.
    auto* byV = static_cast<BigRec*>(ApiDbItfGetSql(itf, "select * from BIG where V=$1", &kBigAll, 0));
    EXPECT_EQ(byV, nullptr);  // the descriptor has no parameter: the statement fails
  }));
}

TEST_F(DbItfTest, PasswordWithBlankAndQuotesConnects) {
  std::string role = dbName_ + "_role";
  {
    RawConn admin(cluster_, "postgres");
    admin.Exec(("drop role if exists " + role).c_str());
    ASSERT_TRUE(admin.Exec(("create role " + role + " login createdb password 'pa ss''\"word'").c_str()));
  }
  user_ = role;
  password_ = "pa ss'\"word";
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(
      Run([&](DbItf* itf) { EXPECT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  StopKernel();
  RawConn admin(cluster_, "postgres");
  admin.Exec(("drop database if exists " + dbName_ + " with (force)").c_str());
  admin.Exec(("drop role if exists " + role).c_str());
}

TEST_F(DbItfTest, DatabaseNameThatIsNoIdentifierIsRefusedBeforeAnySql) {
  dbName_ = "qovpro;drop";
  testing::internal::CaptureStdout();
  bool ready = StartKernel(20, 1500);
  StopKernel();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ready);
  EXPECT_NE(out.find("DB conn error:the database name must be a lower-case identifier"), std::string::npos)
      << out;
  RawConn admin(cluster_, "postgres");
  EXPECT_EQ(admin.Value("select count(*) from pg_database where datname like 'qovpro%'"), "0");
}

TEST_F(DbItfTest, TerminatedBackendIsResetAndTheRequestRunsAgain) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(
      Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  std::atomic<int> attempt{0};
  int runs = 0;
  ASSERT_TRUE(Run(
      [&](DbItf* itf) {
        ApiDbItfBegin(itf);
        DeviceRec d = NewDevice("survivor", 1);
        EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
        if (attempt++ == 0)
          ApiDbItfCommandText(itf, "do $$ begin perform pg_terminate_backend(pg_backend_pid()); end $$");
        ApiDbItfEnd(itf, 2);
      },
      &runs));
  EXPECT_EQ(runs, 2);
  RawConn raw(cluster_, dbName_.c_str());
  EXPECT_EQ(raw.Value("select count(*) from DEVICE where NAME='survivor'"), "1");
}

TEST_F(DbItfTest, ServerGoneForGoodStopsTheProgramWithTheFatalText) {
  // A cluster of its own, stopped in the middle of the run: once with a pooled connection (the
  // statement fails and the reset fails), once with none (no connection can be opened).
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled connection" : "no connection");
    std::string dir = std::string(getenv("TARV_PG_TEST_DIR")) + "-gone";
    std::string script = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster";
    ASSERT_EQ(system((script + " start " + dir + " >/dev/null").c_str()), 0);
    std::ifstream portFile(dir + "/port"), passwordFile(dir + "/password");
    std::getline(portFile, port_);
    std::getline(passwordFile, password_);
    ASSERT_TRUE(StartKernel());
    if (pooled) {
      ASSERT_TRUE(
          Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
    }
    ASSERT_EQ(system((script + " stop " + dir).c_str()), 0);
    testing::internal::CaptureStdout();
    Job job;
    job.Fn = [](DbItf* itf) { ApiDbItfGetKey(itf, &kDevice, 1); };
    s_stopCalls = 0;
    Post(&job);
    bool stopped = Eventually([&]() { return s_stopCalls.load() > 0; });
    StopKernel();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stopped);
    EXPECT_NE(out.find("Terminated due to fatal DB error."), std::string::npos) << out;
    EXPECT_EQ(job.Done.load(), 0);
  }
}

TEST_F(DbItfTest, AServerAwayForAFewSecondsIsWaitedForAndTheRequestRunsWhenItIsBack) {
  std::string dir = std::string(getenv("TARV_PG_TEST_DIR")) + "-away";
  std::string script = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster";
  ASSERT_EQ(system((script + " start " + dir + " >/dev/null").c_str()), 0);
  std::ifstream portFile(dir + "/port"), passwordFile(dir + "/password");
  std::getline(portFile, port_);
  std::getline(passwordFile, password_);
  serverAwaySec_ = 60;
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(
      Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  ASSERT_EQ(system((script + " halt " + dir).c_str()), 0);
  testing::internal::CaptureStdout();
  Job job;
  job.Fn = [](DbItf* itf) {
    DeviceRec d = NewDevice("while-away", 1);
    EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
  };
  Post(&job);
  // The request waits for the server (it has run once and found the connection gone).
  ASSERT_TRUE(Eventually([&] { return job.Runs.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the outage itself
  ASSERT_EQ(system((script + " start " + dir + " >/dev/null").c_str()), 0);
  bool done = Eventually([&] { return job.Done.load() != 0; });
  StopKernel();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(done);
  EXPECT_EQ(s_stopCalls.load(), 0);
  EXPECT_EQ(out.find("Terminated due to fatal DB error."), std::string::npos) << out;
  EXPECT_NE(out.find("DB conn: connected again"), std::string::npos) << out;
  RawConn raw(ClusterInfo{port_, password_}, dbName_.c_str());
  EXPECT_EQ(raw.Value("select count(*) from DEVICE where NAME='while-away'"), "1");
  system((script + " stop " + dir).c_str());
}

TEST_F(DbItfTest, FailedStatementShowsNoValuesAndNeverASecret) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK);
    DeviceRec a = NewDevice("name-value", 1, "hunter2-secret");
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &a), DBITF_E_RESULT_OK);
  }));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Run([&](DbItf* itf) {
    DeviceRec b = NewDevice("name-value", 2, "hunter2-secret");
    EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &b), DBITF_E_RESULT_BAD_REQUEST);
  }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(3 parameters)"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2-secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("'name-value'"), std::string::npos) << out;
}

TEST_F(DbItfTest, SerialModuleRunsItsMessagesOneAfterAnotherInArrivalOrder) {
  ASSERT_TRUE(StartKernel());
  s_serialActive = 0;
  s_serialMaxActive = 0;
  std::mutex mu;
  std::vector<int> order;
  Job jobs[5];
  for (int i = 0; i < 5; ++i) {
    jobs[i].Fn = [&, i](DbItf*) {
      std::lock_guard lock(mu);
      order.push_back(i);
    };
    Post(&jobs[i], kSerialGroup);
  }
  ASSERT_TRUE(Eventually([&]() { return jobs[4].Done.load() != 0; }));
  EXPECT_EQ(s_serialMaxActive.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Two connections and 32 workers: most requests find their permit taken, and a worker that hands its
// permit to a sleeping one rests; every request must still run, serial ones in their order.
TEST_F(DbItfTest, BurstFarBeyondThePermitsRunsEveryRequest) {
  ASSERT_TRUE(StartKernel(2));
  ASSERT_TRUE(
      Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  constexpr int kJobs = 600;
  std::vector<Job> jobs(kJobs);
  std::atomic<int> readsOk{0};
  std::mutex mu;
  std::vector<int> serialOrder;
  for (int i = 0; i < kJobs; ++i) {
    if (i % 10 == 9) {
      jobs[size_t(i)].Fn = [&, i](DbItf* itf) {
        ApiDbItfCommandText(itf, "select 1");
        std::lock_guard lock(mu);
        serialOrder.push_back(i);
      };
      Post(&jobs[size_t(i)], kSerialGroup);
    } else if (i % 2) {
      jobs[size_t(i)].Fn = [i](DbItf* itf) {
        std::string name = "d" + std::to_string(i);
        DeviceRec r = NewDevice(name.c_str(), i);
        ApiDbItfInsertRecord(itf, &kDevice, &r);
      };
      Post(&jobs[size_t(i)]);
    } else {
      jobs[size_t(i)].Fn = [&, i](DbItf* itf) {
        ApiDbItfGetKey(itf, &kDevice, uint64_t(i));
        if (!DbModErrorText()) readsOk++;
      };
      Post(&jobs[size_t(i)]);
    }
  }
  ASSERT_TRUE(Eventually([&]() {
    return std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.Done.load() != 0; });
  }));
  RawConn raw(cluster_, dbName_.c_str());
  EXPECT_EQ(raw.Value("select count(*) from device"), "240");
  EXPECT_EQ(readsOk.load(), 300);
  EXPECT_TRUE(std::is_sorted(serialOrder.begin(), serialOrder.end()));
  EXPECT_EQ(serialOrder.size(), 60u);
}

// The scheduler state of one of the process's threads ('S' while it sleeps), '?' when it is gone.
char ThreadState(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// A select that waits while the test's own session holds advisory lock `gate` (its own statement
// ends the shared lock it takes).
void GatedSelect(DbItf* itf, int gate) {
  std::string sql = "select 1::bigint as ID, 1 as V from (select pg_advisory_xact_lock_shared(" +
                    std::to_string(gate) + ")) g";
  ApiDbItfGetSql(itf, sql.c_str(), &kBigAll, 0);
}

// Two permits, both held by selects that wait on locks of the test. A's permit goes to C, asleep
// waiting for one; A then sleeps for a permit itself and gets C's when C ends (C rests: it handed
// its last permit on). A's own hand-off was answered by the permit coming back, so A must take the
// request queued meanwhile instead of resting: with B still holding the other permit, nobody else
// would run it.
TEST_F(DbItfTest, AWorkerWhosePermitCameBackTakesTheQueuedRequestInsteadOfResting) {
  ASSERT_TRUE(StartKernel(2));
  RawConn gates(cluster_, dbName_.c_str()), look(cluster_, dbName_.c_str());
  ASSERT_TRUE(gates.Exec("select pg_advisory_lock(1), pg_advisory_lock(2), pg_advisory_lock(3)"));
  auto waitingOnGates = [&](int n) {
    return Eventually([&]() {
      return look.Value("select count(*) from pg_locks where locktype = 'advisory' and not granted") ==
             std::to_string(n);
    });
  };
  // The layer's own minute run takes permits too: the scenario starts after this minute's run, with
  // ten seconds or more before the next.
  ASSERT_TRUE(Eventually(
      [&]() {
        return look.Value("select count(*) from db_itf_scheduler_last_trigger where date_trunc('minute', "
                          "lasttime) = date_trunc('minute', localtimestamp) and "
                          "extract(second from localtimestamp) < 50") == "1";
      },
      90000));
  std::atomic<int> tidA{0}, tidC{0};
  std::atomic<bool> goA{false};
  Job a, b, c, d;
  a.Fn = [&](DbItf* itf) {
    tidA = int(syscall(SYS_gettid));
    GatedSelect(itf, 1);
    while (!goA.load()) std::this_thread::yield();  // awake: its next sleep is the permit's
    ApiDbItfGetSql(itf, "select 1::bigint as ID, 1 as V", &kBigAll, 0);
  };
  b.Fn = [&](DbItf* itf) { GatedSelect(itf, 2); };
  c.Fn = [&](DbItf* itf) {
    tidC = int(syscall(SYS_gettid));
    GatedSelect(itf, 3);
  };
  d.Fn = [](DbItf*) {};
  Post(&a);
  Post(&b);
  ASSERT_TRUE(waitingOnGates(2));
  Post(&c);
  ASSERT_TRUE(Eventually([&]() { return tidC.load() != 0 && ThreadState(tidC.load()) == 'S'; }));
  Post(&d);  // a worker sleeps for a permit: d waits in the queue
  DbItfPoolCounts before, after;
  DbItfPoolCountsGet(s_itf, &before);
  ASSERT_TRUE(gates.Exec("select pg_advisory_unlock(1)"));
  ASSERT_TRUE(waitingOnGates(2));  // b, and c with a's permit
  goA = true;
  ASSERT_TRUE(Eventually([&]() { return ThreadState(tidA.load()) == 'S'; }));
  ASSERT_TRUE(gates.Exec("select pg_advisory_unlock(3)"));
  bool dRan = Eventually([&]() { return d.Done.load() != 0; });
  DbItfPoolCountsGet(s_itf, &after);
  ASSERT_TRUE(gates.Exec("select pg_advisory_unlock(2)"));
  EXPECT_TRUE(dRan);
  // a to c, and c back to a unless a loaded machine let a take its permit back before c slept.
  EXPECT_GE(after.HandOffs - before.HandOffs, 1u);
  // Only c rested with d waiting (the layer's one-second tick would have started d after a rest).
  EXPECT_LE(after.RestsWithWork - before.RestsWithWork, 1u);
  EXPECT_TRUE(Eventually([&]() { return a.Done && b.Done && c.Done && d.Done; }));
}

TEST_F(DbItfTest, RegistrationRefusesDuplicatesLateCallsAndGroupsBeyondTheTable) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([&](DbItf* itf) {
    DbModDesc late{};
    late.Id = 70;
    late.Name = "Late";
    late.Handler = NoOp;
    EXPECT_EQ(ApiDbItfModuleRegister(itf, &late), DBITF_E_RESULT_NOT_ALLOWED_HERE);
    EXPECT_EQ(ApiDbItfReadyNotify(itf, 3), DBITF_E_RESULT_NOT_ALLOWED_HERE);
    uint64_t a = ApiDbItfNewId64(itf), b = ApiDbItfNewId64(itf);
    EXPECT_EQ(a & 0xFFFFFFFFu, 1u);
    EXPECT_EQ(b & 0xFFFFFFFFu, 2u);
    EXPECT_EQ(a >> 32, uint64_t(uint32_t(ApiDbItfNodeId(itf))));
  }));
  EXPECT_EQ(g_registration.duplicateWithHandler, DBITF_E_RESULT_ALREADY_REGISTERED);
  EXPECT_EQ(g_registration.sameIdWithoutHandler, DBITF_E_RESULT_OK);
  EXPECT_EQ(g_registration.beyondTable, DBITF_E_RESULT_BAD_REQUEST);
}

}  // namespace

namespace {

// A serialised module that notes the number each request carries.
constexpr uint16_t kOrderGroup = 96;
std::mutex g_orderLock;
std::vector<uint32_t> g_order;  // guarded by g_orderLock

void OrderHandler(DbItf*, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  uint32_t n = 0;
  if (m->Len < sizeof n) return;
  memcpy(&n, KerMessPayload(m), sizeof n);
  std::lock_guard guard(g_orderLock);
  g_order.push_back(n);
}

}  // namespace

// Extra registrations made by every start of the fixture's DBItf (see RegisterModules).
void DbItfTestExtraRegistrations(DbItf* itf) {
  DbModDesc order{};
  order.Id = kOrderGroup;
  order.Name = "OrderModule";
  order.Handler = OrderHandler;
  order.CtxSize = 8;
  ApiDbItfModuleRegister(itf, &order);
  DbModDesc dup{};
  dup.Id = kTestGroup;
  dup.Name = "Duplicate";
  dup.Handler = NoOp;
  g_registration.duplicateWithHandler = ApiDbItfModuleRegister(itf, &dup);
  DbModDesc initOnly{};
  initOnly.Id = kTestGroup;
  initOnly.Name = "InitOnly";
  g_registration.sameIdWithoutHandler = ApiDbItfModuleRegister(itf, &initOnly);
  DbModDesc beyond{};
  beyond.Id = 101;
  beyond.Name = "Beyond";
  beyond.Handler = NoOp;
  g_registration.beyondTable = ApiDbItfModuleRegister(itf, &beyond);
}

namespace {

// Voluntary and forced switches of the threads of this process with the given name.
uint64_t ThreadSwitches(const std::string& name) {
  uint64_t sum = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        sum += strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return sum;
}

// A sender posts from before the layer is ready until after: the early requests go through the
// DBItf thread, the later ones are queued on the sender's own thread. None overtakes another, and
// once ready a request reaches its worker without waking the DBItf thread.
TEST_F(DbItfTest, PostedRequestsKeepTheirOrderAcrossReadyAndThenSkipTheDbItfThread) {
  {
    std::lock_guard guard(g_orderLock);
    g_order.clear();
  }
  std::atomic<uint32_t> posted{0};
  std::thread sender;
  afterCreate_ = [&](KER_T_HANDLE itf) {
    sender = std::thread([&, itf] {
      auto post = [&] {
        uint32_t n = posted.load() + 1;
        KerMess* m = KerMessNew(kOrderGroup, 1, sizeof n);
        memcpy(KerMessPayload(m), &n, sizeof n);
        m->Len = sizeof n;
        ApiDbItfPost(m, itf, 0);
        posted.store(n);
      };
      // Until ready, as fast as the module takes them with a backlog of up to 50000, so that
      // requests are still on their way through the thread when the layer turns ready (those sent
      // before the module exists are not handled); then one more burst.
      auto handled = [] {
        std::lock_guard guard(g_orderLock);
        return uint32_t(g_order.size());
      };
      while (!KerThreadIsReady(itf)) {
        if (posted.load() - handled() < 50000)
          for (int i = 0; i < 1000; ++i) post();
        else
          std::this_thread::yield();
      }
      for (int i = 0; i < 20000; ++i) post();
    });
  };
  bool ready = StartKernel();
  sender.join();
  ASSERT_TRUE(ready);
  uint32_t last = posted.load();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(g_orderLock);
    return std::find(g_order.rbegin(), g_order.rend(), last) != g_order.rend();
  }));
  {
    std::lock_guard guard(g_orderLock);
    EXPECT_TRUE(std::is_sorted(g_order.begin(), g_order.end()));
    EXPECT_EQ(std::adjacent_find(g_order.begin(), g_order.end()), g_order.end());
    EXPECT_GE(g_order.size(), 20000u);
  }

  uint64_t before = ThreadSwitches("DBItf");
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    Job job;
    job.Fn = [](DbItf*) {};
    PostOnSendersThread(&job);
    ASSERT_TRUE(Eventually([&] { return job.Done.load() != 0; }));
  }
  // Through the thread each request woke it at least once.
  EXPECT_LT(ThreadSwitches("DBItf") - before, uint64_t(kRequests / 4));
}

TEST_F(DbItfTest, ALoneSendersRequestsPostedAsTheLastWorkerStopsWatchingAreAllRun) {
  ASSERT_TRUE(StartKernel());
  // Each request goes out a little later after the answer to the last one than the one before:
  // while the worker that ran it still watches the queue, as it stops, and after it rested. None
  // may be left waiting without a worker.
  for (int i = 0; i < 3000; ++i) {
    Job job;
    job.Fn = [](DbItf*) {};
    PostOnSendersThread(&job);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (job.Done.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_NE(0, job.Done.load()) << "request " << i << " was not run";
    auto pause = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 300);
    while (std::chrono::steady_clock::now() < pause) std::this_thread::yield();
  }
}

// Requests that never follow at once (each sent 2 ms after the last one's answer) stop the watching
// after eight watches in vain, but for a probe every 16th request, and every request is still run.
TEST_F(DbItfTest, WatchingStopsForRequestsThatNeverFollowAtOnce) {
  ASSERT_TRUE(StartKernel());
  constexpr uint64_t kRequests = 64;
  DbItfPoolCounts before, after;
  DbItfPoolCountsGet(s_itf, &before);
  for (uint64_t i = 0; i < kRequests; ++i) {
    Job job;
    job.Fn = [](DbItf*) {};
    PostOnSendersThread(&job);
    ASSERT_TRUE(Eventually([&] { return job.Done.load() != 0; })) << "request " << i << " was not run";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  DbItfPoolCountsGet(s_itf, &after);
  // Up to eight in a row in vain (fewer when earlier requests missed already), then the probes. A
  // worker held up past the pause (a loaded machine) may still be watching when the next request
  // comes: such a hit starts the watching again, up to eight more.
  const uint64_t hits = after.WatchHits - before.WatchHits, watches = after.Watches - before.Watches;
  EXPECT_LE(hits, kRequests / 16);
  EXPECT_GE(watches, kRequests / 16 - 1);
  EXPECT_LE(watches, 8 + kRequests / 16 + 1 + 8 * hits);
}

// What a request leaves to run after it runs once the request has ended, on its worker, and a
// request it posts is taken by that worker (a lone caller answered on the worker goes on there),
// many times in a row; after a serial module's request it runs too.
TEST_F(DbItfTest, WorkLeftForAfterTheRequestRunsOnItsWorkerWhichTakesWhatItPosts) {
  ASSERT_TRUE(StartKernel());
  static constexpr int kChain = 200;
  struct Chain {
    KER_T_HANDLE Itf = 0;
    Job Jobs[kChain];
    std::thread::id Threads[kChain];
    int Next = 1;
    std::atomic<int> AfterTheRequest{0};
  };
  auto post = [](KER_T_HANDLE itf, Job* job) {
    KerMess* m = KerMessNew(kTestGroup, 1, sizeof job);
    memcpy(KerMessPayload(m), &job, sizeof job);
    m->Len = sizeof job;
    ApiDbItfPost(m, itf, 0);
  };
  static void (*s_post)(KER_T_HANDLE, Job*) = post;
  // Runs a chain; the number of times it went on on another thread.
  auto runChain = [&]() -> int {
    auto chain = std::make_unique<Chain>();
    chain->Itf = itfHandle_;
    for (int i = 0; i < kChain; ++i) {
      chain->Jobs[i].Fn = [c = chain.get(), i](DbItf*) {
        c->Threads[i] = std::this_thread::get_id();
        if (i + 1 == kChain) return;
        ApiDbItfAfterRequest(
            [](void* arg) {
              auto* c = static_cast<Chain*>(arg);
              int next = c->Next++;
              // The request has ended: there is no current message, and its job counts as done.
              if (ApiDbItfCurrentMess() == nullptr && c->Jobs[next - 1].Done.load() == 1)
                c->AfterTheRequest++;
              s_post(c->Itf, &c->Jobs[next]);
            },
            c);
      };
    }
    post(itfHandle_, &chain->Jobs[0]);
    EXPECT_TRUE(Eventually([&] { return chain->Jobs[kChain - 1].Done.load() != 0; }));
    EXPECT_EQ(kChain - 1, chain->AfterTheRequest.load());
    int moved = 0;
    for (int i = 1; i < kChain; ++i) moved += chain->Threads[i] != chain->Threads[i - 1];
    return moved;
  };
  // The first chain may meet the layer's own requests of its start (a worker that finds one of
  // them waiting takes it first); the second one runs alone.
  runChain();
  EXPECT_EQ(0, runChain());

  std::atomic<int> serialAfter{0};
  Job serial;
  serial.Fn = [&](DbItf*) {
    ApiDbItfAfterRequest([](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &serialAfter);
  };
  Post(&serial, kSerialGroup);
  ASSERT_TRUE(Eventually([&] { return serialAfter.load() == 1; }));
}

TEST_F(DbItfTest, APreparedSelectIsPreparedOncePerConnectionAndOutlivesATableChangeAndAReset) {
  ASSERT_TRUE(StartKernel(1));  // one connection: each request finds what the last one prepared
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK);
    DeviceRec d = NewDevice("a", 7);
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
  }));
  auto read = [&](int* runs = nullptr) {
    std::string out = "not run";
    EXPECT_TRUE(Run(
        [&](DbItf* itf) {
          auto* d = static_cast<DeviceRec*>(
              ApiDbItfGetSqlPrepared(itf, "select * from DEVICE where NAME=$1", &kDeviceByName, 1, "a"));
          out = d && d->Name ? std::string(d->Name) + ":" + std::to_string(d->Count) : "none";
        },
        runs));
    return out;
  };
  auto preparedOnTheConnection = [&] {
    int32_t n = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      auto* d = static_cast<DeviceRec*>(ApiDbItfGetSql(
          itf, "select count(*)::integer as COUNT from pg_prepared_statements where statement ilike '%device%'",
          &kDeviceAll, 0));
      if (d) n = d->Count;
    }));
    return n;
  };
  EXPECT_EQ("a:7", read());
  EXPECT_EQ("a:7", read());
  EXPECT_EQ(1, preparedOnTheConnection());

  // "select *" no longer fits the prepared statement's result: the select runs again unprepared.
  RawConn raw(cluster_, dbName_.c_str());
  ASSERT_TRUE(raw.Exec("alter table DEVICE add column EXTRA integer"));
  EXPECT_EQ("a:7", read());

  // A connection the server ended is reset and forgets its statements: found before use (the
  // backend already closed it) or by the failing statement (the request runs again), the statement
  // is prepared afresh.
  ASSERT_TRUE(
      raw.Exec("select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
               "and pid <> pg_backend_pid() and backend_type = 'client backend'"));
  int runs = 0;
  EXPECT_EQ("a:7", read(&runs));
  EXPECT_LE(runs, 2);
  EXPECT_EQ(1, preparedOnTheConnection());
}

// The descriptor selects (by key, by cursor, counts) run prepared too: their texts carry no value.
TEST_F(DbItfTest, DescriptorSelectsRunPreparedAndFollowATableChangeInAndOutsideATransaction) {
  ASSERT_TRUE(StartKernel(1));
  int32_t id = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK);
    DeviceRec d = NewDevice("a", 7);
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
    id = d.Id;
  }));
  // Each read as "name:count" or "none"; the key select and the cursor select both, then FOR UPDATE
  // and a count inside a transaction.
  auto read = [&](int* runs = nullptr) {
    std::string out = "not run";
    EXPECT_TRUE(Run(
        [&](DbItf* itf) {
          auto text = [](const DeviceRec* d) {
            return d && d->Name ? std::string(d->Name) + ":" + std::to_string(d->Count) : std::string("none");
          };
          out = text(static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id))));
          out += " " + text(static_cast<DeviceRec*>(ApiDbItfGet(itf, &kDeviceByName, 1, "a")));
          ApiDbItfBegin(itf);
          out += " " + text(static_cast<DeviceRec*>(ApiDbItfGetKeyForUpdate(itf, &kDevice, uint64_t(id))));
          out += " " + std::to_string(ApiDbItfCount(itf, &kDeviceByName, 1, "a"));
          ApiDbItfEnd(itf, 2);
        },
        runs));
    return out;
  };
  auto prepared = [&] {
    int32_t n = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      auto* d = static_cast<DeviceRec*>(ApiDbItfGetSql(
          itf, "select count(*)::integer as COUNT from pg_prepared_statements where statement ilike '%device%'",
          &kDeviceAll, 0));
      if (d) n = d->Count;
    }));
    return n;
  };
  EXPECT_EQ("a:7 a:7 a:7 1", read());
  EXPECT_EQ("a:7 a:7 a:7 1", read());
  EXPECT_EQ(4, prepared());

  // A NULL value writes "is null" into the text: that select is built per request, not prepared.
  ASSERT_TRUE(Run([&](DbItf* itf) {
    EXPECT_EQ(ApiDbItfGet(itf, &kDeviceByName, 1, static_cast<const char*>(nullptr)), nullptr);
  }));
  EXPECT_EQ(4, prepared());

  // "select *" no longer fits: outside a transaction the select runs again unprepared at once, inside
  // one the transaction runs again; both are prepared afresh.
  RawConn raw(cluster_, dbName_.c_str());
  ASSERT_TRUE(raw.Exec("alter table DEVICE add column EXTRA integer"));
  int runs = 0;
  EXPECT_EQ("a:7 a:7 a:7 1", read(&runs));
  EXPECT_LE(runs, 2);
  EXPECT_EQ("a:7 a:7 a:7 1", read(&runs));
  EXPECT_EQ(1, runs);
}

TEST_F(DbItfTest, RowSurvivesARestartOfTheServerAndBrokenConnectionsAreReset) {
  std::string dir = std::string(getenv("TARV_PG_TEST_DIR")) + "-restart";
  std::string script = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster";
  ASSERT_EQ(system((script + " start " + dir + " >/dev/null").c_str()), 0);
  std::ifstream portFile(dir + "/port"), passwordFile(dir + "/password");
  std::getline(portFile, port_);
  std::getline(passwordFile, password_);
  ASSERT_TRUE(StartKernel());
  int32_t id = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK);
    DeviceRec d = NewDevice("kept", 3);
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
    id = d.Id;
  }));
  ASSERT_EQ(system((script + " restart " + dir).c_str()), 0);
  int runs = 0;
  ASSERT_TRUE(Run(
      [&](DbItf* itf) {
        auto* read = static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->Count, 3);
      },
      &runs));
  EXPECT_EQ(runs, 1);  // the pooled connection died with the server: found before use and reset
  StopKernel();
  system((script + " stop " + dir).c_str());
}

TEST_F(DbItfTest, AfterARestartEveryStalePooledConnectionIsCheckedAndTheCommitIsApplied) {
  // Six connections in the pool when the server restarts: each rerun of a request runs on a new
  // worker, which would take the next stale connection, so the pool is checked before reuse.
  std::string dir = std::string(getenv("TARV_PG_TEST_DIR")) + "-stale";
  std::string script = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster";
  ASSERT_EQ(system((script + " start " + dir + " >/dev/null").c_str()), 0);
  std::ifstream portFile(dir + "/port"), passwordFile(dir + "/password");
  std::getline(portFile, port_);
  std::getline(passwordFile, password_);
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(
      Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  constexpr int kHolders = 6;
  std::atomic<int> holding{0};
  Job holders[kHolders];
  for (Job& job : holders) {
    job.Fn = [&](DbItf* itf) {
      ApiDbItfBegin(itf);  // holds a connection until End
      ApiDbItfCommandText(itf, "select 1");
      holding++;
      while (holding.load() < kHolders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ApiDbItfEnd(itf, 2);
    };
    Post(&job);
  }
  ASSERT_TRUE(Eventually([&]() {
    return std::all_of(std::begin(holders), std::end(holders),
                       [](const Job& j) { return j.Done.load() != 0; });
  }));
  ASSERT_EQ(system((script + " restart " + dir).c_str()), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int runs = 0;
    std::string name = "after-restart-" + std::to_string(round);
    ASSERT_TRUE(Run(
        [&](DbItf* itf) {
          ApiDbItfBegin(itf);
          DeviceRec d = NewDevice(name.c_str(), round);
          EXPECT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
          ApiDbItfEnd(itf, 2);
        },
        &runs));
    EXPECT_EQ(runs, 1);  // the stale connections were found before a statement failed on them
  }
  {
    ClusterInfo own{port_, password_};
    RawConn raw(own, dbName_.c_str());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.Value("select count(*) from DEVICE where NAME like 'after-restart-%'"), "3");
    // A server process ended under a pooled connection while the others stay: the request that
    // meets it runs once more at most, and is never dropped.
    ASSERT_TRUE(
        raw.Exec("select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
                 "and pid <> pg_backend_pid() and backend_type = 'client backend'"));
  }
  int runs = 0;
  ASSERT_TRUE(
      Run([&](DbItf* itf) { EXPECT_EQ(ApiDbItfCommandText(itf, "do $$ begin end $$"), DBITF_E_RESULT_OK); },
          &runs));
  EXPECT_LE(runs, 2);
  StopKernel();
  system((script + " stop " + dir).c_str());
}

struct ParentRec {
  int32_t Id;
};
struct ChildRec {
  int32_t Id;
  int32_t Parent;
  int32_t Plain;
};
const int32_t kSeven = 7;
const DbColumn kParentCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(ParentRec, Id), 4, nullptr, nullptr, 0, DB_KIND_KEY, -1}};
const DbTable kParent = {"PARENT",    0,       0,       0, sizeof(ParentRec), &kParentCols[0],
                         nullptr,     nullptr, nullptr, 0, nullptr,           1,
                         kParentCols, 0,       nullptr, 0, nullptr,           0,
                         nullptr,     {}};
const DbColumn kChildCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(ChildRec, Id), 4, nullptr, nullptr, 0, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "PARENT", offsetof(ChildRec, Parent), 4, nullptr, nullptr, 0, DB_KIND_REFERENCE, -1},
    {DB_COL_INTEGER, "PLAIN", offsetof(ChildRec, Plain), 4, &kSeven, nullptr, 0, DB_KIND_DEFAULT, -1},
};
const DbColumn* const kChildFkCols[] = {&kChildCols[1]};
const DbColumn* const kParentKeyCols[] = {&kParentCols[0]};
const DbForeignKey kChildFks[] = {{1, kChildFkCols, &kParent, kParentKeyCols, 0}};
const DbTable kChild = {"CHILD",    0,       0,         0, sizeof(ChildRec), &kChildCols[0],
                        nullptr,    nullptr, nullptr,   0, nullptr,          3,
                        kChildCols, 1,       kChildFks, 0, nullptr,          0,
                        nullptr,    {}};
const DbTable* const kFamily[] = {&kParent, &kChild, nullptr};

TEST_F(DbItfTest, ReferencedRowsRecordDefaultsAndIteratorMovesAcrossTheRing) {
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([&](DbItf* itf) {
    DbItfCatalog(itf)->Tables = kFamily;
    ASSERT_EQ(ApiDbItfCommandText(itf, "create table PARENT (ID integer primary key)"), DBITF_E_RESULT_OK);
    ASSERT_EQ(ApiDbItfCommandText(itf,
                                  "create table CHILD (ID integer primary key, PARENT integer references "
                                  "PARENT(ID), PLAIN integer)"),
              DBITF_E_RESULT_OK);
    ASSERT_EQ(ApiDbItfCommandText(itf, "insert into PARENT select g from generate_series(1, 12) g"),
              DBITF_E_RESULT_OK);
    ChildRec c{};
    ApiDbItfRecordInit(itf, &kChild, &c);
    EXPECT_EQ(c.Parent, -1);  // a reference without default is NULL
    EXPECT_EQ(c.Plain, 7);
    c.Id = 1;
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kChild, &c), DBITF_E_RESULT_OK);  // PARENT travels as NULL
    c.Id = 2;
    c.Parent = 5;
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kChild, &c), DBITF_E_RESULT_OK);
    EXPECT_NE(ApiDbItfExistsKey(itf, &kParent, 5), 0);
    EXPECT_EQ(ApiDbItfExistsKey(itf, &kParent, 6), 0);
    EXPECT_EQ(ApiDbItfExistsKey(itf, &kChild, 1), 0);  // nothing references CHILD: no statement
    auto* nullParent = static_cast<ChildRec*>(ApiDbItfGetKey(itf, &kChild, 1));
    ASSERT_NE(nullParent, nullptr);
    EXPECT_EQ(nullParent->Parent, -1);

    DbItfIterator* it = ApiDbItfIteratorTable(itf, &kParent);
    auto* first = static_cast<ParentRec*>(ApiDbItfCurrent(it));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Id, 1);
    EXPECT_EQ(ApiDbItfIteratorFetch(it, 1), nullptr);  // previous of the first row
    std::vector<ParentRec*> rows{first};
    for (int i = 0; i < 8; ++i) rows.push_back(static_cast<ParentRec*>(ApiDbItfNext(it)));
    EXPECT_EQ(rows[8], rows[0]);  // the ninth row reuses the record of the first
    EXPECT_EQ(rows[8]->Id, 9);
    EXPECT_EQ(static_cast<ParentRec*>(ApiDbItfIteratorFetch(it, 1))->Id, 8);
    EXPECT_EQ(static_cast<ParentRec*>(ApiDbItfFirst(it))->Id, 1);
    DbItfCatalog(itf)->Tables = nullptr;
  }));
}

}  // namespace

namespace {

TEST_F(DbItfTest, ReadyNotificationReachesTheModuleOnceAtReadyAndClientsFindTheService) {
  ASSERT_TRUE(StartKernel());
  EXPECT_TRUE(Eventually([&]() { return s_readyMessage.load() == 5; }));
  EXPECT_EQ(s_readyFirst.load(), DBITF_E_RESULT_OK);
  EXPECT_EQ(s_readySecond.load(), DBITF_E_RESULT_ALREADY_REGISTERED);
  // A client looks the database service up by its type once the thread is ready.
  KER_T_HANDLE found = 0;
  EXPECT_TRUE(Eventually([&]() {
    if (!Run([&](DbItf*) { found = KerTypeSearchFindDb(KerNotifyId{kTestGroup, 99}); })) return false;
    return found == itfHandle_;
  }));
}

TEST_F(DbItfTest, StopWithWorkersWaitingForAConnectionEndsEveryRequest) {
  ASSERT_TRUE(StartKernel(2));  // two connections
  ASSERT_TRUE(
      Run([&](DbItf* itf) { ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK); }));
  std::atomic<int> holding{0}, release{0}, unwound{0};
  Job jobs[4];
  for (Job& job : jobs) {
    job.Fn = [&](DbItf* itf) {
      struct Count {
        std::atomic<int>& n;
        bool done = false;
        ~Count() {
          if (!done) n++;  // left by an unwind
        }
      } count{unwound};
      ApiDbItfBegin(itf);  // holds a connection until End
      holding++;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ApiDbItfCommandText(itf, "select 1");
      ApiDbItfEnd(itf, 2);
      count.done = true;
    };
    Post(&job);
  }
  // Two hold the connections; at least one more worker waits for a connection. The last request
  // may stay queued instead: a worker started for it would only wait too, so it waits for a worker
  // that finishes, and the stop ends it without running it.
  auto started = [&]() {
    int n = 0;
    for (Job& job : jobs) n += job.Runs.load();
    return n;
  };
  ASSERT_TRUE(Eventually([&]() { return holding.load() == 2 && started() >= 3; }));
  DbItf* itf = s_itf;
  std::thread stopper([&]() { StopKernel(); });
  // The holders keep the DbItf alive until they are released.
  EXPECT_TRUE(Eventually([&]() { return DbItfState(itf) >= DBITF_E_STATE_TERMINATE_MODULES; }));
  release = 1;
  stopper.join();                        // the kernel ends: no worker stays waiting
  EXPECT_EQ(unwound.load(), started());  // every request that ran was ended by the stop
}

}  // namespace
