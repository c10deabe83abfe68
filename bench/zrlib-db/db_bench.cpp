// Key reads and inserts through DB modules (20 connections) beside a raw libpq program running the
// same statements on 20 connections, alternating in rounds of the same run, and the empty-request
// round trip beside a kernel ping-pong. The program starts a private cluster with
// scripts/pg-test-cluster and removes it at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/db/db/DbPg.h"

namespace {
std::string g_dir, g_port, g_password;
KER_T_HANDLE g_itf = 0;

// Connections of both sides; DB_BENCH_CONNECTIONS overrides the 20 of the recorded figures.
int Connections() {
  static const int n = getenv("DB_BENCH_CONNECTIONS") ? atoi(getenv("DB_BENCH_CONNECTIONS")) : 20;
  return n > 0 ? n : 20;
}
// Rounds of the DB / raw comparisons; DB_BENCH_ROUNDS overrides the 7 of the recorded figures.
int Rounds() {
  static const int n = getenv("DB_BENCH_ROUNDS") ? atoi(getenv("DB_BENCH_ROUNDS")) : 7;
  return n > 0 ? n : 7;
}
constexpr int kRows = 100000;
constexpr uint16_t kBenchGroup = 92;
constexpr uint16_t kEchoGroup = 93;

struct BenchRec {
  int32_t Id;
  char* Name;
  int32_t V;
};
const DbColumn kCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(BenchRec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_VARCHAR, "NAME", offsetof(BenchRec, Name), 64, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "V", offsetof(BenchRec, V), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kBench = {"BENCH", 0, 0, 0, sizeof(BenchRec), &kCols[0], nullptr, nullptr, nullptr, 0,
                        nullptr, 3, kCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbTable kBenchIns = {"BENCH_INS", 0, 0, 0, sizeof(BenchRec), &kCols[0], nullptr, nullptr, nullptr, 0,
                           nullptr, 3, kCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

std::atomic<int64_t> g_done{0};
std::atomic<int64_t> g_target{INT64_MAX};  // WaitDone is woken when g_done reaches it
std::atomic<int64_t> g_failed{0};

enum : uint16_t { kRead = 1, kInsert = 2, kSetup = 3 };

void BenchHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  uint32_t key = 0;
  if (m->Len >= 4) memcpy(&key, KerMessPayload(m), 4);
  if (m->Id == kRead) {
    auto* row = static_cast<BenchRec*>(ApiDbItfGetKey(itf, &kBench, key));
    if (!row || row->V != int32_t(key)) g_failed++;
  } else if (m->Id == kInsert) {
    BenchRec r{0, const_cast<char*>("inserted"), int32_t(key)};
    if (ApiDbItfInsertRecord(itf, &kBenchIns, &r) != DBITF_E_RESULT_OK) g_failed++;
  } else if (m->Id == kSetup) {
    ApiDbItfCommandText(itf, "drop table if exists BENCH, BENCH_INS");
    ApiDbItfCommandText(itf, "create table BENCH (ID serial primary key, NAME character varying(64), V integer)");
    ApiDbItfCommandText(itf, "create table BENCH_INS (ID serial primary key, NAME character varying(64), V integer)");
    ApiDbItfCommandText(itf, "insert into BENCH (ID, NAME, V) select g, 'name ' || g, g from generate_series(1, 100000) g");
    ApiDbItfCommandText(itf, "vacuum analyze BENCH");
  }
  if (g_done.fetch_add(1) + 1 >= g_target.load()) g_done.notify_all();
}

void EchoHandler(DbItf* itf, void*) {
  ApiDbItfReply(itf, KerMessNew(kEchoGroup, 1, 0));
}

void RegisterModules(DbItf* itf) {
  DbModDesc d{};
  d.Id = kBenchGroup;
  d.Name = "Bench";
  d.Handler = BenchHandler;
  d.CtxSize = 8;
  d.Parallel = 1;
  ApiDbItfModuleRegister(itf, &d);
  DbModDesc e{};
  e.Id = kEchoGroup;
  e.Name = "Echo";
  e.Handler = EchoHandler;
  e.CtxSize = 8;
  e.Parallel = 1;
  ApiDbItfModuleRegister(itf, &e);
}

// CPU time and thread switches of the whole process (every thread), to compare the two sides' cost
// per item beside their rates.
struct ProcessUsage {
  double cpuUs;
  double switches;
};
ProcessUsage Usage() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
          double(u.ru_nvcsw + u.ru_nivcsw)};
}

void WaitDone(int64_t target) {
  g_target.store(target);
  for (int64_t done = g_done.load(); done < target; done = g_done.load()) g_done.wait(done);
  g_target.store(INT64_MAX);
}

void Send(uint16_t id, uint32_t key) {
  KerMess* m = KerMessNew(kBenchGroup, id, 4);
  memcpy(KerMessPayload(m), &key, 4);
  m->Len = 4;
  KerMessSendFrom(m, g_itf, 0);
}

bool Setup() {
  if (!bench_cluster::Start(&g_dir, &g_port, &g_password)) return false;
  g_itf = bench_cluster::StartDbItf(g_port, g_password, "bench", Connections(), RegisterModules);
  if (!g_itf) return false;
  int64_t target = g_done.load() + 1;
  Send(kSetup, 0);
  WaitDone(target);
  // Open the pool's connections before any timing, as the raw side opens its own before its loop.
  target = g_done.load() + 50 * Connections();
  for (int i = 0; i < 50 * Connections(); ++i) Send(kRead, uint32_t(i % kRows + 1));
  WaitDone(target);
  return true;
}

void Teardown() {
  bench_cluster::Stop(g_dir, "db_bench");
}

PGconn* RawConnect() {
  const char* k[] = {"hostaddr", "port", "user", "password", "dbname", nullptr};
  const char* v[] = {"127.0.0.1", g_port.c_str(), "postgres", g_password.c_str(), "bench", nullptr};
  return PQconnectdbParams(k, v, 0);
}

// ---- one timed run of each side ----

// Wall time, process CPU time and thread switches of one run of n items.
struct Run {
  double seconds;
  double cpuUs;
  double switches;
};

class RunClock {
 public:
  RunClock() : usage_(Usage()), start_(std::chrono::steady_clock::now()) {}
  Run Stop() const {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    ProcessUsage after = Usage();
    return {seconds, after.cpuUs - usage_.cpuUs, after.switches - usage_.switches};
  }

 private:
  ProcessUsage usage_;
  std::chrono::steady_clock::time_point start_;
};

// n request messages to the bench module, all posted at once; each handler runs one statement.
Run ThroughModules(uint16_t id, int n, std::mt19937* random) {
  RunClock clock;
  int64_t target = g_done.load() + n;
  for (int i = 0; i < n; ++i) Send(id, uint32_t((*random)() % kRows + 1));
  WaitDone(target);
  return clock.Stop();
}

// The same statements from one thread per connection, n in all.
Run Raw(const std::vector<PGconn*>& conns, bool insert, int n, uint32_t seed, std::atomic<int64_t>* failed) {
  RunClock clock;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < conns.size(); ++c) {
    threads.emplace_back([&, c]() {
      std::mt19937 random(uint32_t(seed + c));
      char key[16];
      while (next.fetch_add(1) < n) {
        snprintf(key, sizeof key, "%u", unsigned(random() % kRows + 1));
        PGresult* r;
        if (insert) {
          const char* values[2] = {"inserted", key};
          r = PQexecParams(conns[c], "insert into public.BENCH_INS (NAME,V) values ($1,$2) returning ID", 2, nullptr,
                           values, nullptr, nullptr, 0);
        } else {
          const char* values[2] = {key, "1"};
          r = PQexecParams(conns[c], "select * from public.BENCH where ID=$1 order by ID limit $2", 2, nullptr,
                           values, nullptr, nullptr, 0);
          if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
            // The same conversion into a record as the layer does.
            BenchRec rec;
            rec.Id = atoi(PQgetvalue(r, 0, 0));
            rec.Name = strdup(PQgetvalue(r, 0, 1));
            rec.V = atoi(PQgetvalue(r, 0, 2));
            free(rec.Name);
          }
        }
        if (PQresultStatus(r) != PGRES_TUPLES_OK) (*failed)++;
        PQclear(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  return clock.Stop();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Each iteration is a round of one run per side; which side goes first alternates. The counters are
// medians over the rounds: each side's rate, CPU time and thread switches per item, and the ratio
// DB / raw of the rounds.
void DbVsRaw(benchmark::State& state, uint16_t id) {
  const int n = int(state.range(0));
  const bool insert = id == kInsert;
  std::vector<PGconn*> conns;
  for (int c = 0; c < Connections(); ++c) conns.push_back(RawConnect());
  std::mt19937 random(7);
  std::atomic<int64_t> rawFailed{0};
  std::vector<double> dbRate, rawRate, ratio, dbCpu, rawCpu, dbSwitches, rawSwitches;
  uint32_t round = 0;
  for (auto _ : state) {
    Run db, raw;
    if (round % 2 == 0) {
      db = ThroughModules(id, n, &random);
      raw = Raw(conns, insert, n, 7 + 100 * round, &rawFailed);
    } else {
      raw = Raw(conns, insert, n, 7 + 100 * round, &rawFailed);
      db = ThroughModules(id, n, &random);
    }
    ++round;
    dbRate.push_back(n / db.seconds);
    rawRate.push_back(n / raw.seconds);
    ratio.push_back(raw.seconds / db.seconds);
    dbCpu.push_back(db.cpuUs / n);
    rawCpu.push_back(raw.cpuUs / n);
    dbSwitches.push_back(db.switches / n);
    rawSwitches.push_back(raw.switches / n);
  }
  for (PGconn* c : conns) PQfinish(c);
  state.counters["db_per_s"] = Median(dbRate);
  state.counters["raw_per_s"] = Median(rawRate);
  state.counters["ratio"] = Median(ratio);
  state.counters["db_cpu_us"] = Median(dbCpu);
  state.counters["raw_cpu_us"] = Median(rawCpu);
  state.counters["db_switches"] = Median(dbSwitches);
  state.counters["raw_switches"] = Median(rawSwitches);
  state.counters["failed"] = double(g_failed.load() + rawFailed.load());
}

void BM_KeyReads_DbVsRaw(benchmark::State& state) {
  DbVsRaw(state, kRead);
}
void BM_Inserts_DbVsRaw(benchmark::State& state) {
  DbVsRaw(state, kInsert);
}

// ---- round trips ----

struct Pinger {
  KER_T_HANDLE peer = 0;  // DBItf (requests of the echo module) or another pinger
  uint16_t group = 0;
  std::atomic<int64_t> left{0};
  std::atomic<int> finished{0};
};

int PingerHandler(void* ctx, KerMess* m) {
  Pinger* p = *static_cast<Pinger**>(ctx);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (p->left.fetch_sub(1) <= 0) {
    p->finished = 1;
    return 0;
  }
  KerMessSend(KerMessNew(p->group, 1, 0), p->peer);
  return 0;
}

KER_T_HANDLE StartPinger(Pinger* p, const char* name) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = [](void* ctx, void* init) { *static_cast<Pinger**>(ctx) = static_cast<Pinger*>(init); };
  d.Handler = PingerHandler;
  d.ContextSize = []() -> uint32_t { return sizeof(Pinger*); };
  d.Kind = KerThreadKind_POOLED;
  d.InitBlock = p;
  d.Name = name;
  return KerThreadCreate(&d);
}

void RoundTrips(benchmark::State& state, bool throughDb) {
  const int n = int(state.range(0));
  static Pinger a, b;
  static KER_T_HANDLE ha = 0, hb = 0;
  if (!ha) {
    ha = StartPinger(&a, "BenchPingA");
    hb = StartPinger(&b, "BenchPingB");
    b.peer = ha;
    b.group = kEchoGroup;
    b.left = INT64_MAX;
  }
  a.peer = throughDb ? g_itf : hb;
  a.group = kEchoGroup;
  for (auto _ : state) {
    a.finished = 0;
    a.left = n;
    KerMessSendFrom(KerMessNew(kEchoGroup, 1, 0), ha, 0);
    while (!a.finished.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Db_EmptyRequestRoundTrip(benchmark::State& state) {
  RoundTrips(state, true);
}
void BM_Kernel_PingPong(benchmark::State& state) {
  RoundTrips(state, false);
}

}  // namespace

BENCHMARK(BM_KeyReads_DbVsRaw)->Arg(40000)->Iterations(Rounds())->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inserts_DbVsRaw)->Arg(20000)->Iterations(Rounds())->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Db_EmptyRequestRoundTrip)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kernel_PingPong)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    fprintf(stderr, "db_bench: the database could not be set up\n");
    if (!g_dir.empty()) Teardown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Teardown();
  return 0;
}
