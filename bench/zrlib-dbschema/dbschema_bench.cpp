// Schema synchronisation of an unchanged database of 357 synthetic tables beside pg_dump
// --schema-only of the same database, and inserts into a table with the generated notifying trigger
// beside the same table with a hand-written trigger that sends the same JSON object.
// The program starts a private cluster with scripts/pg-test-cluster and removes it at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbPg.h"

namespace {

constexpr int kSynthetic = 356;  // with the insert benchmark's table: 357 tables
constexpr int kTables = kSynthetic + 1;
constexpr uint16_t kJobGroup = 94;

std::string g_dir, g_port, g_password;
KER_T_HANDLE g_itf = 0;

// ---- synthetic descriptors ----

const int32_t kZero = 0;
// A default is given by address, for a text column the address of the char pointer, so these
// constants must outlive the descriptors.
const char* const kEmpty = "";

// Adds trigger directives to the synthetic tables that notify. It writes nothing when declare is
// set; the second directive acts only on an update that changed V.
void SynAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_event_columns(8,NAME,lower(NOTE))");
  DbGenPrintf(gen, "#if(#update and #changed(V)) #set_parint_from_column(V) #endif");
}
const DbGenCallback kSynAfter[] = {SynAfter};

// One table's descriptor together with the strings and arrays it points to. Table, Index and Fk
// hold addresses of other members, so an object must stay where it was built and must not be
// copied or moved.
struct Synthetic {
  std::string Name;
  std::string IndexName;
  std::string FkTarget;
  DbColumn Cols[8];
  const DbColumn* IndexCols[2];
  uint32_t IndexModes[2] = {3, 2};
  DbIndex Index;
  const DbColumn* FkCols[1];
  const DbColumn* FkRefCols[1];
  DbForeignKey Fk;
  std::unique_ptr<DbTable> Table;
};

// A deque because emplace_back leaves the existing elements in place; a vector would move them and
// break the pointers inside them and the foreign keys that refer to earlier tables.
std::deque<Synthetic> g_synthetic;
std::vector<const DbTable*> g_tableList;

// A notifying table with nothing but the generated notification (the insert benchmark).
const DbColumn kNotifiedCols[] = {
    {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_VARCHAR, "NAME", 0, 64, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "V", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kNotified = {"NOTIFIED", DB_TABLE_F_SUBSCRIBABLE, 0, 0, 16, &kNotifiedCols[0], nullptr, nullptr,
                           nullptr, 0, nullptr, 3, kNotifiedCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

// Builds SYN_000 to SYN_355 with varied features: the 178 even ones notify and carry kSynAfter,
// and every table but the first references the one before it.
void BuildTables() {
  for (int i = 0; i < kSynthetic; ++i) {
    Synthetic& s = g_synthetic.emplace_back();
    char name[32];
    snprintf(name, sizeof name, "SYN_%03d", i);
    s.Name = name;
    s.IndexName = s.Name + "_NAME";
    s.Cols[0] = {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1};
    s.Cols[1] = {DB_COL_VARCHAR, "NAME", 0, 64, &kEmpty, nullptr, 0, DB_KIND_VALUE, -1};
    s.Cols[2] = {DB_COL_INTEGER, "V", 0, 4, &kZero, nullptr, 0, DB_KIND_DEFAULT, -1};
    s.Cols[3] = {DB_COL_BIGINT, "BIG", 0, 8, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
    s.Cols[4] = {DB_COL_TIMESTAMP, "CREATED", 0, 8, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_VALUE, -1};
    s.Cols[5] = {DB_COL_BOOLEAN, "FLAG", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
    s.Cols[6] = {DB_COL_VARCHAR, "NOTE", 0, 255, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
    s.Cols[7] = {DB_COL_INTEGER, "PARENT", 0, 4, nullptr, nullptr, 0, DB_KIND_REFERENCE, -1};
    s.IndexCols[0] = &s.Cols[1];
    s.IndexCols[1] = &s.Cols[2];
    s.Index = {nullptr, s.IndexName.c_str(), 2, s.IndexCols, s.IndexModes, uint32_t(i % 2)};
    bool withFk = i > 0;
    if (withFk) {
      // The parent was completed in the previous pass of the loop, so its Table and key column
      // already have their final addresses: SYN_007 references the ID of SYN_006.
      const Synthetic& parent = g_synthetic[size_t(i - 1)];
      s.FkCols[0] = &s.Cols[7];
      s.FkRefCols[0] = &parent.Cols[0];
      s.Fk = {1, s.FkCols, parent.Table.get(), s.FkRefCols, uint32_t(i % 3 == 0)};
    }
    bool notifies = i % 2 == 0;
    s.Table.reset(new DbTable{s.Name.c_str(), notifies ? uint32_t(DB_TABLE_F_SUBSCRIBABLE) : 0u, 0, 0, 64,
                              &s.Cols[0], nullptr, nullptr, nullptr, 0, nullptr, 8, s.Cols,
                              withFk ? 1u : 0u, withFk ? &s.Fk : nullptr, 1, &s.Index, 0, nullptr, {},
                              notifies ? 1u : 0u, notifies ? kSynAfter : nullptr});
    g_tableList.push_back(s.Table.get());
  }
  g_tableList.push_back(&kNotified);
  g_tableList.push_back(nullptr);
}

// ---- the benchmark's DB module: runs a function carried by the message ----

void RegisterModules(DbItf* itf) {
  bench_cluster::RegisterJobs(itf, kJobGroup, "SchemaBench");
}

// Runs one schema pass as a job in the module registered above, which is why both use kJobGroup.
// Callers take 1 as success.
int Pass(int mode) { return bench_cluster::SchemaPass(g_itf, kJobGroup, mode); }

PGconn* Connect() { return bench_cluster::Connect(g_port, g_password, "schemabench"); }

bool Exec(PGconn* pg, const char* sql) {
  PGresult* r = PQexec(pg, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "%s: %s\n", sql, PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// ---- (a) unchanged database: sync beside pg_dump ----

void BM_SchemaSync_Unchanged(benchmark::State& state) {
  int failed = 0;
  // A pass that does not return 1 is counted and the loop goes on, so read the time together with
  // the failed counter.
  for (auto _ : state) failed += Pass(3) != 1;
  state.counters["tables"] = kTables;
  state.counters["failed"] = failed;
}

void BM_PgDump_SchemaOnly(benchmark::State& state) {
  // The password goes through the environment, so pg_dump does not prompt, and the output is
  // dropped. The measured time includes starting the shell and pg_dump and opening a connection.
  std::string cmd = "PGPASSWORD='" + g_password + "' pg_dump --schema-only -h 127.0.0.1 -p " + g_port +
                    " -U postgres schemabench > /dev/null";
  int failed = 0;
  for (auto _ : state) failed += system(cmd.c_str()) != 0;
  state.counters["tables"] = kTables;
  state.counters["failed"] = failed;
}

// ---- (b) inserts through the generated trigger beside a hand-written one ----

double InsertRun(PGconn* pg, const std::string& sql, int count, int* failed) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const char* values[1] = {"name"};
    PGresult* r = PQexecParams(pg, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      if (!*failed) fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
      ++*failed;
    }
    PQclear(r);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  // Tests for empty first, as the other branches would index out of range. An even count gives the
  // mean of the two middle values: 1, 2, 3, 10 gives 2.5.
  return v.empty() ? 0 : v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Rounds of 100 inserts alternate between the tables, so that a change of the machine's load falls
// on all of them; the counters give each table's rate and the ratios.
constexpr int kRound = 100;

void BM_Insert_GeneratedVsHandWritten(benchmark::State& state) {
  PGconn* pg = Connect();
  // The position is the table's number in seconds and t: 0 generated, 1 hand-written, 2
  // hand-written with the definer clauses.
  const std::string texts[3] = {"insert into notified (name, v) values ($1, 1)",
                                "insert into hand (name, v) values ($1, 1)",
                                "insert into hand_definer (name, v) values ($1, 1)"};
  double seconds[3] = {0, 0, 0};
  std::vector<double> roundRatio, roundRatioDefiner;
  int64_t perTable = 0;
  int failed = 0;
  for (auto _ : state) {
    // The argument is inserts per table, in whole rounds: 15000 gives 150 rounds, and 45000
    // inserts over the three tables.
    for (int64_t round = 0; round < state.range(0) / kRound; ++round) {
      double t[3];
      for (int k = 0; k < 3; ++k) {
        // Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Over 150 rounds
        // each table goes first 50 times.
        int table = int((round + k) % 3);  // which table goes first rotates too
        t[table] = InsertRun(pg, texts[table], kRound, &failed);
        seconds[table] += t[table];
      }
      // Hand-written time over generated time, which equals the generated rate over the
      // hand-written rate: 0.020 s against 0.025 s gives 0.8, so below 1 the generated trigger is
      // the slower one.
      roundRatio.push_back(t[1] / t[0]);
      roundRatioDefiner.push_back(t[2] / t[0]);
      perTable += kRound;
    }
  }
  PQfinish(pg);
  state.counters["generated_per_s"] = double(perTable) / seconds[0];
  state.counters["hand_written_per_s"] = double(perTable) / seconds[1];
  state.counters["hand_definer_per_s"] = double(perTable) / seconds[2];
  // Ratio of the summed times, which a single slow round can shift; the medians below barely react
  // to one.
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["ratio_definer"] = seconds[2] / seconds[0];
  state.counters["round_ratio_median"] = Median(roundRatio);
  state.counters["round_ratio_definer_median"] = Median(roundRatioDefiner);
  state.counters["failed"] = failed;
}

bool Setup() {
  if (!bench_cluster::Start(&g_dir, &g_port, &g_password)) return false;
  BuildTables();
  g_itf = bench_cluster::StartDbItf(g_port, g_password, "schemabench", 4, RegisterModules);
  if (!g_itf) return false;
  // Both passes must return 1, and the second runs only after the first did. The hand tables below
  // are copied from NOTIFIED, so it must exist by then.
  if (Pass(3) != 1 || Pass(0) != 1) return false;
  // The same table with a hand-written trigger that sends the same object with one pg_notify.
  PGconn* pg = Connect();
  // LIKE INCLUDING ALL copies columns, defaults and indexes but not triggers, so hand gets only
  // its own trigger. The && chain stops at the first failure, and each function has to precede the
  // trigger that names it.
  bool ok = Exec(pg, "create table hand (like notified including all)") &&
            Exec(pg,
                 "create function hand_notify() returns trigger as $$ begin perform pg_notify('subscribe', "
                 "json_build_object('N',-1,'E',1,'T',TG_RELNAME,'C',0,'K',NEW.ID,'I',0,'S','','J','')::text); "
                 "return NEW; end $$ language plpgsql") &&
            Exec(pg, "create trigger hand_notify after insert on hand for each row execute function hand_notify()") &&
            // The same with the clauses every generated function carries.
            Exec(pg, "create table hand_definer (like notified including all)") &&
            Exec(pg,
                 "create function hand_definer_notify() returns trigger as $$ begin perform pg_notify('subscribe', "
                 "json_build_object('N',-1,'E',1,'T',TG_RELNAME,'C',0,'K',NEW.ID,'I',0,'S','','J','')::text); "
                 "return NEW; end $$ language plpgsql security definer set search_path = public, pg_temp") &&
            Exec(pg, "create trigger hand_definer_notify after insert on hand_definer for each row execute function "
                     "hand_definer_notify()");
  PQfinish(pg);
  return ok;
}

void Teardown() {
  bench_cluster::Stop(g_dir, "dbschema_bench");
}

}  // namespace

// Wall time is used because the work is done in other threads and processes, which the CPU time of
// the benchmark's own thread would miss.
BENCHMARK(BM_SchemaSync_Unchanged)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PgDump_SchemaOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Insert_GeneratedVsHandWritten)->Arg(15000)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    fprintf(stderr, "dbschema_bench: the database could not be set up\n");
    // An empty g_dir means that no cluster directory was recorded, and then there is nothing to
    // stop.
    if (!g_dir.empty()) Teardown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Teardown();
  return 0;
}
