// Change delivery: committed updates travel through the table's trigger, the connector's change
// listener, the intake's batches, a Parallel DB module's worker and the client queue to a kernel
// thread, beside a raw libpq client that LISTENs on the same channel and receives the same trigger's
// payloads in the same run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSubscribe.h"

namespace {

constexpr uint16_t kModGroup = 92;
constexpr uint16_t kJobId = 1, kNotifyId = 2;
constexpr uint16_t kClientGroup = 1000;
// SetUpOnce inserts this many rows and relies on their generated keys being 1 to kRows, as updates
// and Arrivals both go by key.
constexpr int kRows = 50000;

struct ItemRec {
  int32_t Id;
  int32_t Val;
};
const DbColumn kItemCols[] = {
    {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "VAL", 4, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kItem = {"NOTIFY_ITEM", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(ItemRec), &kItemCols[0], nullptr, nullptr,
                       nullptr, 0, nullptr, 2, kItemCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbTable* const kAppTables[] = {&kItem, nullptr};

using Clock = std::chrono::steady_clock;
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Arrival times by key, one table per receiver; 0 = not yet.
struct Arrivals {
  std::vector<std::atomic<int64_t>> At = std::vector<std::atomic<int64_t>>(kRows + 1);
  std::atomic<int64_t> Count{0};
  // Call this only when no update is still on its way, since a late arrival would count towards
  // the next round.
  void Reset() {
    for (auto& a : At) a.store(0, std::memory_order_relaxed);
    Count.store(0);
  }
  // The time is stored before the release increment of Count, so a thread that reads the new count
  // also sees the time behind it. Keys outside 1 to kRows are dropped before they can index the
  // vector. Count is the number of arrivals, not of distinct keys.
  void Mark(int32_t key, int64_t now) {
    if (key <= 0 || key > kRows) return;
    At[size_t(key)].store(now, std::memory_order_relaxed);
    Count.fetch_add(1, std::memory_order_release);
  }
};
Arrivals g_ours, g_raw;
// 0 while the raw listener is connecting, 1 once its LISTEN has succeeded, -1 when it could not
// connect or listen.
std::atomic<int> g_ready{0};

// A function to run inside the DB module. The object stays on RunJob's stack and the message
// carries only its address.
struct Job {
  void (*Fn)(DbItf*, void*);
  void* Arg;
  std::atomic<int> Done{0};
};

// The module: answers each notification to its client with the keys it carries.
void ModHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  if (m->Id == kJobId) {
    Job* job;
    memcpy(&job, KerMessPayload(m), sizeof job);
    job->Fn(itf, job->Arg);
    // Must be the last use of job, because RunJob returns and its stack object ends as soon as it
    // sees Done.
    job->Done = 1;
    return;
  }
  if (m->Id != kNotifyId) return;
  uint32_t n = KerMessCountIe(m, DBITF_IE_EVENT_KEY);
  KerMess* reply = KerMessNew(kClientGroup, 1, 16 + 16 * n);
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY))
    KerMessAddIe(&reply, ie, 1, 4);  // the key's first four bytes: PrimaryKey
  ApiDbItfSubscriberDone(itf, reply);
}

void Register(DbItf* itf) {
  DbModDesc d{};
  d.Id = kModGroup;
  d.Name = "NotifyBench";
  d.Handler = ModHandler;
  d.CtxSize = 8;
  d.Parallel = 1;
  ApiDbItfModuleRegister(itf, &d);
}

int ClientHandler(void*, KerMess* m) {
  if (m->Group != kClientGroup) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  // One time stands for the whole message, so keys delivered in one batch share an arrival time.
  int64_t now = NowNs();
  for (void* ie = KerMessFindIe(m, 1); ie; ie = KerMessFindNextIe(m, ie, 1)) {
    int32_t key;
    memcpy(&key, ie, 4);
    g_ours.Mark(key, now);
  }
  return 0;
}
uint32_t ClientSize() {
  return sizeof(void*);
}

struct Setup {
  std::string Dir, Port, Password;
  KER_T_HANDLE Itf = 0;
  KER_T_HANDLE Client = 0;
  bool Ok = false;
};
Setup g_setup;

// Posts the job to the DB module and polls Done every millisecond, up to 60000 times, so for at
// least a minute before it returns false.
bool RunJob(void (*fn)(DbItf*, void*), void* arg) {
  Job job{fn, arg};
  Job* p = &job;
  KerMess* m = KerMessNew(kModGroup, kJobId, sizeof p);
  memcpy(KerMessPayload(m), &p, sizeof p);
  m->Len = sizeof p;
  KerMessSendFrom(m, g_setup.Itf, 0);
  for (int i = 0; i < 60000 && !job.Done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return job.Done.load() != 0;
}

PGconn* Connect() {
  const char* k[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* v[] = {"127.0.0.1", g_setup.Port.c_str(), "postgres", g_setup.Password.c_str(), "notifybench", nullptr};
  PGconn* c = PQconnectdbParams(k, v, 0);
  return PQstatus(c) == CONNECTION_OK ? c : nullptr;
}

bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

// The anchor: a raw LISTEN client that takes the key out of each payload.
struct RawListener {
  std::thread Thread;
  std::atomic<bool> Stop{false};
  void Start() {
    Thread = std::thread([this] {
      PGconn* c = Connect();
      if (!c || !Exec(c, "LISTEN subscribe")) {
        g_ready = -1;
        return;
      }
      // Set only after LISTEN has taken effect: PostgreSQL sends a notification only to sessions
      // that listen when it is committed, so an earlier update would never reach this side.
      g_ready = 1;
      while (!Stop.load()) {
        pollfd fd{PQsocket(c), POLLIN, 0};
        // The timeout bounds how long End can wait: without notifications the loop still looks at
        // Stop about every 100 ms.
        poll(&fd, 1, 100);
        if (!PQconsumeInput(c)) break;
        // PQnotifies only hands out what PQconsumeInput has already read, and one read can bring
        // several notifications, so the queue is drained before the next poll.
        while (PGnotify* n = PQnotifies(c)) {
          int64_t now = NowNs();
          const char* k = strstr(n->extra, "\"K\"");
          // Takes the number after the colon that follows the name: a payload with "K" : 17 marks
          // key 17, as strtol skips the space. A payload without the name is ignored.
          if (k) g_raw.Mark(int32_t(strtol(strchr(k, ':') + 1, nullptr, 10)), now);
          PQfreemem(n);
        }
      }
      PQfinish(c);
    });
  }
  void End() {
    Stop = true;
    if (Thread.joinable()) Thread.join();
  }
};
RawListener g_listener;

// Does the setup on the first call and returns at once after a success. The order matters: the
// schema pass needs the table list, the inserts need the table, and the listener starts last so
// that it does not receive anything the inserts send.
bool SetUpOnce() {
  if (g_setup.Ok) return true;
  if (!bench_cluster::Start(&g_setup.Dir, &g_setup.Port, &g_setup.Password)) return false;
  g_setup.Itf = bench_cluster::StartDbItf(g_setup.Port, g_setup.Password, "notifybench", 20, Register);
  if (!g_setup.Itf) return false;
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Handler = ClientHandler;
  d.ContextSize = ClientSize;
  d.Kind = KerThreadKind_POOLED;
  d.Name = "NotifyClient";
  g_setup.Client = KerThreadCreate(&d);
  // Static so that the captureless lambda below can read it; a local variable would need a
  // capture, which RunJob's plain function pointer does not allow.
  static KER_T_HANDLE client = g_setup.Client;
  bool ok = RunJob(
      [](DbItf* itf, void*) {
        DbItfCatalog(itf)->Tables = DbItfTablesWith(kAppTables);
        DbSchemaPass(itf, 3, nullptr);
        ApiDbItfSubscribeValue(itf, &kItem, DBITF_T_EVENT_UPDATE, kNotifyId, client, nullptr);
      },
      nullptr);
  PGconn* c = Connect();
  ok = ok && c && Exec(c, "insert into notify_item (val) select 0 from generate_series(1, " + std::to_string(kRows) + ")");
  PQfinish(c);
  g_listener.Start();
  while (g_ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_setup.Ok = ok && g_ready.load() == 1;
  return g_setup.Ok;
}

// True once both receivers have counted at least count arrivals since the last Reset, false when
// ms runs out. The 200 microsecond polling does not coarsen the results, because the receivers
// stamp the arrivals themselves.
bool WaitAll(int64_t count, int ms = 120000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (g_ours.Count.load() >= count && g_raw.Count.load() >= count) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Nearest rank on a sorted copy: the index is p * (n - 1) rounded. With 500 values, p 0.99 gives
// 494.01 and picks index 494; p 0.5 gives 249.5 and picks index 250, so an even count yields the
// upper middle value, not a mean.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}
double Median(std::vector<double> v) {
  return Percentile(std::move(v), 0.5);
}

// Latency: one single-row update at a time, each committed after both receivers had the last one;
// from just before the statement is sent to the arrival at each receiver.
void BM_CommitToClientLatency(benchmark::State& state) {
  if (!SetUpOnce()) {
    state.SkipWithError("no cluster or DBItf");
    return;
  }
  int n = int(state.range(0));
  PGconn* writer = Connect();
  std::vector<double> ours50, raw50, ours99, raw99;
  for (auto _ : state) {
    g_ours.Reset();
    g_raw.Reset();
    std::vector<int64_t> sent(size_t(n) + 1);
    std::vector<double> ours, raw;
    for (int key = 1; key <= n; ++key) {
      sent[size_t(key)] = NowNs();
      Exec(writer, "update notify_item set val=val+1 where id=" + std::to_string(key));
      // Count grows from Reset on, so after the update of row key both counts must have reached
      // key.
      if (!WaitAll(key, 10000)) {
        state.SkipWithError("an update did not arrive");
        PQfinish(writer);
        return;
      }
      ours.push_back(double(g_ours.At[size_t(key)].load() - sent[size_t(key)]) / 1000.0);
      raw.push_back(double(g_raw.At[size_t(key)].load() - sent[size_t(key)]) / 1000.0);
    }
    ours50.push_back(Percentile(ours, 0.5));
    raw50.push_back(Percentile(raw, 0.5));
    ours99.push_back(Percentile(ours, 0.99));
    raw99.push_back(Percentile(raw, 0.99));
  }
  PQfinish(writer);
  state.counters["ours_p50_us"] = Median(ours50);
  state.counters["raw_p50_us"] = Median(raw50);
  state.counters["ours_p99_us"] = Median(ours99);
  state.counters["raw_p99_us"] = Median(raw99);
  state.counters["p50_gap_us"] = Median(ours50) - Median(raw50);
}

// Throughput: writers commit updates of `perStatement` rows each as fast as they can; each side's
// rate is the keys it received over the time from the first statement to its own last arrival.
void BM_SustainedNotifications(benchmark::State& state) {
  if (!SetUpOnce()) {
    state.SkipWithError("no cluster or DBItf");
    return;
  }
  const int total = kRows;
  const int perStatement = int(state.range(0));
  const int writers = 4;
  std::vector<double> oursRate, rawRate, ratio;
  for (auto _ : state) {
    g_ours.Reset();
    g_raw.Reset();
    // Taken before the writers connect, so their connection time is part of both rates alike.
    int64_t start = NowNs();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
      threads.emplace_back([w, perStatement, total] {
        PGconn* c = Connect();
        // Each writer takes every fourth block, so each row is updated once and no two writers
        // touch the same row. With 50 rows per statement writer 1 updates 51 to 100, then 251 to
        // 300.
        for (int first = 1 + w * perStatement; first <= total; first += writers * perStatement) {
          int last = std::min(total, first + perStatement - 1);
          Exec(c, "update notify_item set val=val+1 where id between " + std::to_string(first) + " and " +
                      std::to_string(last));
        }
        PQfinish(c);
      });
    for (auto& t : threads) t.join();
    if (!WaitAll(total)) {
      state.SkipWithError("updates did not arrive");
      return;
    }
    int64_t oursLast = 0, rawLast = 0;
    for (int key = 1; key <= total; ++key) {
      oursLast = std::max(oursLast, g_ours.At[size_t(key)].load());
      rawLast = std::max(rawLast, g_raw.At[size_t(key)].load());
    }
    double o = total / (double(oursLast - start) / 1e9), r = total / (double(rawLast - start) / 1e9);
    oursRate.push_back(o);
    rawRate.push_back(r);
    ratio.push_back(o / r);
  }
  state.counters["ours_per_s"] = Median(oursRate);
  state.counters["raw_per_s"] = Median(rawRate);
  state.counters["ratio"] = Median(ratio);
}

BENCHMARK(BM_CommitToClientLatency)->Arg(500)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
// The argument is the rows per statement: 1 gives 50000 updates per iteration, the run below with
// 50 gives 1000.
BENCHMARK(BM_SustainedNotifications)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SustainedNotifications)->Arg(50)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Setup runs inside the benchmarks, so a filter that selects none leaves nothing to stop. The
  // listener ends first, while its server still runs.
  if (g_setup.Itf) {
    g_listener.End();
    bench_cluster::Stop(g_setup.Dir, "zrlib_dbnotify_bench");
  }
  return 0;
}
