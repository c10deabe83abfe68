// The shared set-up of the trigger benches and main(): the cluster, the catalogue, the twins.
#include "bench/qov-db-triggers/TriggerBench.h"

#include <cstdlib>

#include "bench/zrlib-db/bench_cluster.h"
#include "qov/db/QovDb.h"
#include "qov/startup/AppStartup.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbPg.h"
#include "zrlib/fs/fs/FsDbModule.h"
// MsgbDb.h expands its records only when net_addr.h came before it.
// clang-format off
#include "zrlib/core/netaddr/NetAddr.h"
// clang-format on

namespace trigger_bench {

namespace {

// Brings one database up, then times the same statements against pairs of its tables. main() runs
// Setup before the benchmarks: the cluster starts, the DbItf gets its catalogue, two schema passes
// run, and last comes the SQL of the registered twins, which copies tables the passes must have
// made. Setup fills the globals for directory, port, password and handle, so Connect depends on it
// having run. RunPair opens its own connection, and main() stops the cluster at the end.
constexpr uint16_t kJobGroup = 95;
constexpr const char* kDb = "qovtriggerbench";
std::string g_dir, g_port, g_password;
KER_T_HANDLE g_itf = 0;

void RegisterModules(DbItf* itf) {
  DbCatalog* catalog = DbItfCatalog(itf);
  catalog->Tables = DbItfTablesWith(AppDbTables());
  // Derived from the table list stored one line above, so the order of the two matters.
  catalog->Enums = DbEnumsOfTables(catalog->Tables);
  bench_cluster::RegisterJobs(itf, kJobGroup, "QovTriggerBench");
}

int Pass(int mode) { return bench_cluster::SchemaPass(g_itf, kJobGroup, mode); }

// Runs whatever text the statement yields, updates as well as inserts. Building the text is inside
// the timed span, for both tables alike.
double InsertRun(PGconn* pg, const Statement& statement, int64_t first, int* failed) {
  return Seconds([&] {
    for (int64_t i = first; i < first + kRound; ++i) {
      std::string sql = statement(i);
      PGresult* r = PQexec(pg, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        // Only the first failure is printed, while *failed is still 0; later ones are just
        // counted.
        if (!*failed) fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
        ++*failed;
      }
      PQclear(r);
    }
  });
}

bool Setup() {
  if (!bench_cluster::Start(&g_dir, &g_port, &g_password)) return false;
  g_itf = bench_cluster::StartDbItf(g_port, g_password, kDb, 4, RegisterModules);
  if (!g_itf) return false;
  if (Pass(3) != 1 || Pass(0) != 1) return false;
  PGconn* pg = Connect();
  bool ok = PQstatus(pg) == CONNECTION_OK;
  // Once ok is false the loops run on without sending anything, so the first error stays the last
  // one printed.
  for (const Twin& twin : Twins())
    for (const std::string& sql : twin.Sql)
      if (ok && !Exec(pg, sql)) {
        fprintf(stderr, "twin %s could not be set up\n", twin.Name);
        ok = false;
      }
  PQfinish(pg);
  return ok;
}

}  // namespace

// A function-local static exists from its first call, so a TwinAdd in another source file can
// register before main() whatever the initialisation order. Twins from one file keep their order
// of definition.
std::vector<Twin>& Twins() {
  static std::vector<Twin> twins;
  return twins;
}

PGconn* Connect() { return bench_cluster::Connect(g_port, g_password, kDb); }

bool Exec(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "%s: %s\n", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

void RunPair(benchmark::State& state, const Statement& generated, const Statement& hand) {
  PGconn* pg = Connect();
  const Statement* statements[2] = {&generated, &hand};
  double seconds[2] = {0, 0};
  std::vector<double> roundRatio;
  int64_t perTable = 0;
  int failed = 0;
  for (auto _ : state) {
    for (int64_t round = 0; round < state.range(0) / kRound; ++round) {
      double t[2];
      for (int k = 0; k < 2; ++k) {
        // Round 0 runs side 0 then 1, round 1 runs 1 then 0. Times are stored by side, so the
        // ratio below doesn't depend on the order.
        int side = int((round + k) % 2);  // which table goes first alternates
        t[side] = InsertRun(pg, *statements[side], perTable, &failed);
        seconds[side] += t[side];
      }
      roundRatio.push_back(t[1] / t[0]);
      perTable += kRound;
    }
  }
  PQfinish(pg);
  state.counters["generated_per_s"] = double(perTable) / seconds[0];
  state.counters["hand_written_per_s"] = double(perTable) / seconds[1];
  // Both sides sent the same number of statements, so the inverted times give the ratio of rates:
  // 4 s generated against 2 s by hand is 0.5.
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["round_ratio_median"] = Median(roundRatio);
  state.counters["failed"] = failed;
}

}  // namespace trigger_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!trigger_bench::Setup()) {
    fprintf(stderr, "qov_db_triggers_bench: the database could not be set up\n");
    if (!trigger_bench::g_dir.empty()) bench_cluster::Stop(trigger_bench::g_dir, "qov_db_triggers_bench");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_cluster::Stop(trigger_bench::g_dir, "qov_db_triggers_bench");
  return 0;
}
