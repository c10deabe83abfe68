// The audio server's whole catalogue (the tables QovPro's start-up creates) in a private cluster:
// (a) a full schema pass over the unchanged database beside pg_dump --schema-only of it, alternated
// round by round; (b) single-row autocommit inserts into QOV_CATEGORY, whose generated AFTER trigger
// sends the change notification, beside the same table with a hand-written trigger sending the same
// JSON object with one pg_notify, alternated in rounds of 100. Medians of the rounds are reported.
// The program starts the cluster with scripts/pg-test-cluster and removes it at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

namespace {

constexpr uint16_t kJobGroup = 94;
std::string g_dir, g_port, g_password;
KER_T_HANDLE g_itf = 0;

void RegisterModules(DbItf* itf) {
  DbCatalog* catalog = DbItfCatalog(itf);
  catalog->Tables = DbItfTablesWith(AppDbTables());
  catalog->Enums = DbEnumsOfTables(catalog->Tables);
  bench_cluster::RegisterJobs(itf, kJobGroup, "QovSchemaBench");
}

int Pass(int mode) { return bench_cluster::SchemaPass(g_itf, kJobGroup, mode); }

PGconn* Connect() { return bench_cluster::Connect(g_port, g_password, "qovschemabench"); }

bool Exec(PGconn* pg, const char* sql) {
  PGresult* r = PQexec(pg, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "%s: %s\n", sql, PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.empty() ? 0 : v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int CountTables() {
  PGconn* pg = Connect();
  PGresult* r = PQexec(pg, "select count(*) from pg_tables where schemaname='public'");
  int n = PQresultStatus(r) == PGRES_TUPLES_OK ? atoi(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(pg);
  return n;
}

// ---- (a) a pass over the unchanged catalogue beside pg_dump, alternating which goes first ----

void BM_SchemaPass_VsPgDump(benchmark::State& state) {
  std::string dump = "PGPASSWORD='" + g_password + "' pg_dump --schema-only -h 127.0.0.1 -p " + g_port +
                     " -U postgres qovschemabench > /dev/null";
  std::vector<double> pass, pgdump, ratio;
  int failed = 0, round = 0;
  for (auto _ : state) {
    double p = 0, d = 0;
    auto runPass = [&] { p = Seconds([&] { failed += Pass(3) != 1; }); };
    auto runDump = [&] { d = Seconds([&] { failed += system(dump.c_str()) != 0; }); };
    if (round++ % 2) {
      runDump();
      runPass();
    } else {
      runPass();
      runDump();
    }
    pass.push_back(p);
    pgdump.push_back(d);
    ratio.push_back(p / d);
  }
  state.counters["pass_ms_median"] = Median(pass) * 1e3;
  state.counters["pg_dump_ms_median"] = Median(pgdump) * 1e3;
  state.counters["ratio_median"] = Median(ratio);
  state.counters["pass_per_s"] = 1 / Median(pass);
  state.counters["pg_dump_per_s"] = 1 / Median(pgdump);
  state.counters["tables"] = CountTables();
  state.counters["failed"] = failed;
}

// ---- (b) inserts through QOV_CATEGORY's generated trigger beside a hand-written one ----

double InsertRun(PGconn* pg, const char* sql, int count, int* failed) {
  return Seconds([&] {
    for (int i = 0; i < count; ++i) {
      PGresult* r = PQexec(pg, sql);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        if (!*failed) fprintf(stderr, "%s: %s", sql, PQresultErrorMessage(r));
        ++*failed;
      }
      PQclear(r);
    }
  });
}

constexpr int kRound = 100;

void BM_CategoryInsert_GeneratedVsHandWritten(benchmark::State& state) {
  PGconn* pg = Connect();
  const char* texts[2] = {"insert into qov_category (siteid, name) values (1, 'c')",
                          "insert into qov_category_hand (siteid, name) values (1, 'c')"};
  double seconds[2] = {0, 0};
  std::vector<double> roundRatio;
  int64_t perTable = 0;
  int failed = 0;
  for (auto _ : state) {
    for (int64_t round = 0; round < state.range(0) / kRound; ++round) {
      double t[2];
      for (int k = 0; k < 2; ++k) {
        int table = int((round + k) % 2);  // which table goes first alternates
        t[table] = InsertRun(pg, texts[table], kRound, &failed);
        seconds[table] += t[table];
      }
      roundRatio.push_back(t[1] / t[0]);
      perTable += kRound;
    }
  }
  PQfinish(pg);
  state.counters["generated_per_s"] = double(perTable) / seconds[0];
  state.counters["hand_written_per_s"] = double(perTable) / seconds[1];
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["round_ratio_median"] = Median(roundRatio);
  state.counters["failed"] = failed;
}

bool Setup() {
  if (!bench_cluster::Start(&g_dir, &g_port, &g_password)) return false;
  g_itf = bench_cluster::StartDbItf(g_port, g_password, "qovschemabench", 4, RegisterModules);
  if (!g_itf) return false;
  if (Pass(3) != 1 || Pass(0) != 1) return false;
  // QOV_CATEGORY's twin: same columns, defaults, keys and indexes, and a hand-written trigger that
  // sends the payload the generated one sends, {"N":-1,"E":1,"T":"qov_category","C":0,"K":Id,...}.
  PGconn* pg = Connect();
  bool ok = Exec(pg, "insert into qov_site (id, name) values (1, 'bench')") &&
            Exec(pg, "create table qov_category_hand (like qov_category including all)") &&
            Exec(pg, "alter table qov_category_hand add foreign key (siteid) references qov_site(id) on delete cascade "
                     "on update cascade") &&
            Exec(pg,
                 "create function qov_category_hand_notify() returns trigger as $$ begin perform "
                 "pg_notify('subscribe', json_build_object('N',-1,'E',1,'T','qov_category','C',0,'K',NEW.Id,'I',0,"
                 "'S','','J','')::text); return NEW; end $$ language plpgsql") &&
            Exec(pg, "create trigger qov_category_hand_notify after insert on qov_category_hand for each row "
                     "execute function qov_category_hand_notify()");
  PQfinish(pg);
  return ok;
}

}  // namespace

BENCHMARK(BM_SchemaPass_VsPgDump)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_CategoryInsert_GeneratedVsHandWritten)->Arg(15000)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    fprintf(stderr, "qov_db_schema_bench: the database could not be set up\n");
    if (!g_dir.empty()) bench_cluster::Stop(g_dir, "qov_db_schema_bench");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_cluster::Stop(g_dir, "qov_db_schema_bench");
  return 0;
}
