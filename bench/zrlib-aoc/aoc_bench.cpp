// The charging module "AOC" beside raw libpq, alternating in rounds of the same run:
//   (a) call records stored per second: AocDbRecordStore on the DB workers (the one read of users
//       and ports that completes a record, then its INSERT) beside a raw client INSERTing the same row, one
//       statement per transaction;
//   (b) pseudo-pulse charges per second: AocDbChargeSide with the tariff cached in the call's state
//       (one UPDATE ... RETURNING a pulse) beside a raw client running the same UPDATE prepared.
// Both sides use the same number of connections: the module's pool holds that many and as many jobs
// run at once, each looping on its worker; the raw side runs one thread per connection. The
// program starts a private cluster with scripts/pg-test-cluster and removes it at the end.
//
//   zrlib_aoc_bench [--records N] [--charges N] [--rounds R] [--connections N]
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_calls.h"
#include "bench/common/bench_stats.h"
#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocRecord.h"
#include "zrlib/call/aoc/AocTarif.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSchema.h"

namespace {

constexpr uint16_t kJobGroup = 93;
constexpr const char* kDb = "aocbench";
constexpr int32_t kFirstChargedPort = 100;

// A finished call between two users over ports 10 and 11 that was not answered and is not a missed
// call (no receiving side): stored with all its reads, and nothing follows it (no charging request,
// no missed-call notice), so each record costs its reads and its INSERT only.
AOCT_S_RECORD Record() {
  AOCT_S_RECORD r{};
  r.DialValid = 1;
  r.CallReference = 9;
  r.Calling.Type = AOC_E_CALL_LEG_TYPE_INCOMING;
  r.Calling.Port = 10;
  r.Calling.User = 7;
  r.Calling.Clip.pInfo = "201";
  r.Called.Type = AOC_E_CALL_LEG_TYPE_OUTGOING;
  r.Called.Port = 11;
  r.Called.User = 8;
  r.Called.Cpn.pInfo = "202";
  r.AlertingTime = 2;
  return r;
}

struct Bench {
  std::string dir, port, password;
  KER_T_HANDLE itf = 0;
  PGconn* admin = nullptr;
  int connections = 8;

  bool Exec(const std::string& sql) {
    PGresult* r = PQexec(admin, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) fprintf(stderr, "zrlib_aoc_bench: %s: %s", sql.substr(0, 80).c_str(), PQerrorMessage(admin));
    PQclear(r);
    return ok;
  }
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(admin, sql.c_str());
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }

  bool Setup() {
    if (!bench_cluster::Start(&dir, &port, &password)) return false;
    itf = bench_cluster::StartDbItf(port, password, kDb, connections, [](DbItf* i) {
      // Parallel, as the charging module is: its jobs run on as many
      // workers at once as there are connections.
      DbModDesc d{};
      d.Id = kJobGroup;
      d.Name = "AocBenchJobs";
      d.Handler = bench_cluster::JobHandler;
      d.CtxSize = 8;
      d.Parallel = 1;
      ApiDbItfModuleRegister(i, &d);
    });
    if (!itf) return false;
    int pass = 0;
    bench_cluster::RunJob(itf, kJobGroup, [&](DbItf* w) {
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables(), AocDbTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        t.push_back(nullptr);
        return t;
      }();
      DbItfCatalog(w)->Tables = DbItfTablesWith(all.data());
      pass = DbSchemaPass(w, 3, nullptr);
    });
    if (pass != 1) return false;
    admin = bench_cluster::Connect(port, password, kDb);
    if (PQstatus(admin) != CONNECTION_OK) return false;
    return Fill();
  }

  // Two users and their ports for the records; a charged port per connection, each with its own
  // unlimited credit on one tariff ("*": 10 s steps at 60 units a minute), so no two charges of a
  // round wait for one row.
  bool Fill() {
    bool ok = Exec(
        "insert into cct_users (id, name, internalnumber) values (7, 'Alice', '201'), (8, 'Bob', '202')");
    ok = ok && Exec("insert into cct_ports (id, pars_flags_port_is_accounted) values (10, 2), (11, 0)");
    ok = ok && Exec("insert into aoct_tarif_names (id, name) values (1, 'plan')");
    ok =
        ok && Exec(
                  "insert into aoct_tarif_descs (id, priority, minutepricemult, paytimeminimal, payinterval, "
                  "validtime) values (5, 1, 60, 0, 10, 0)");
    ok = ok && Exec("insert into aoct_tarifs (id, tarifnameid, tarifdescid, creditid) values (100, 1, 5, 1)");
    ok = ok && Exec(
                   "insert into aoct_tarif_crosss (tarifnameid, prefixtype, prefix, tarifid) values (1, 2, "
                   "'*', 100)");
    const std::string first = std::to_string(kFirstChargedPort),
                      last = std::to_string(kFirstChargedPort + connections - 1);
    ok = ok &&
         Exec("insert into cct_ports (id, pars_flags_port_is_accounted) select g, 2 from generate_series(" +
              first + ", " + last + ") g");
    ok = ok && Exec(
                   "insert into aoct_credit_objs (objtype, objid, tarifnameid) select 0, g, 1 from "
                   "generate_series(" +
                   first + ", " + last + ") g");
    ok = ok &&
         Exec(
             "insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) select 0, g, 1, -1, 0 "
             "from generate_series(" +
             first + ", " + last + ") g");
    return ok && Exec("vacuum analyze");
  }

  // `connections` jobs at once on the workers, each running body(worker, k) until n are taken.
  BenchRun Jobs(int n, const std::function<bool(DbItf*, int)>& body, std::atomic<int64_t>* failed) {
    std::atomic<int> next{0};
    std::vector<std::unique_ptr<bench_cluster::Job>> jobs;
    double cpu0 = BenchCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < connections; k++) {
      jobs.push_back(std::make_unique<bench_cluster::Job>());
      jobs.back()->Fn = [&, k](DbItf* w) {
        while (next.fetch_add(1) < n)
          if (!body(w, k)) (*failed)++;
      };
      bench_cluster::Job* p = jobs.back().get();
      KerMess* m = KerMessNew(kJobGroup, 1, sizeof p);
      memcpy(KerMessPayload(m), &p, sizeof p);
      m->Len = sizeof p;
      KerMessSendFrom(m, itf, 0);
    }
    for (auto& j : jobs)
      while (!j->Done.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return {BenchCpuSeconds() - cpu0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }

  // One thread per connection running body(conn, k) until n are taken.
  BenchRun Raw(std::vector<PGconn*>& conns, int n, const std::function<bool(PGconn*, int)>& body,
               std::atomic<int64_t>* failed) {
    std::atomic<int> next{0};
    double cpu0 = BenchCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < int(conns.size()); k++)
      threads.emplace_back([&, k] {
        while (next.fetch_add(1) < n)
          if (!body(conns[size_t(k)], k)) (*failed)++;
      });
    for (auto& t : threads) t.join();
    return {BenchCpuSeconds() - cpu0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }
};

// Reads every value of a result, as the layer converts the row it reads back into its record.
bool TouchOk(PGresult* r, ExecStatusType want) {
  const bool ok = PQresultStatus(r) == want;
  size_t n = 0;
  for (int row = 0; row < PQntuples(r); row++)
    for (int col = 0; col < PQnfields(r); col++)
      if (!PQgetisnull(r, row, col)) n += strlen(PQgetvalue(r, row, col));
  PQclear(r);
  return ok && n < SIZE_MAX;
}

struct Kind {
  const char* name;
  std::function<BenchRun(std::atomic<int64_t>*)> module, raw;
};

// Alternating rounds (module first in odd rounds); the medians; false when anything failed.
bool Compare(const Kind& k, int n, uint32_t rounds, double goal) {
  std::atomic<int64_t> failed{0};
  std::vector<double> mod, raw, ratio, modUs, rawUs;
  for (uint32_t r = 0; r < rounds; r++) {
    BenchRun m, w;
    if (r % 2 == 0) {
      m = k.module(&failed);
      w = k.raw(&failed);
    } else {
      w = k.raw(&failed);
      m = k.module(&failed);
    }
    printf(
        "round %u %-13s module %8.0f/s (%5.1f CPU us each)  raw %8.0f/s (%5.1f CPU us each)  ratio %.2f  "
        "load %.1f\n",
        r + 1, k.name, n / m.seconds, m.cpuSeconds * 1e6 / n, n / w.seconds, w.cpuSeconds * 1e6 / n,
        w.seconds / m.seconds, BenchLoadAverage());
    mod.push_back(n / m.seconds);
    raw.push_back(n / w.seconds);
    ratio.push_back(w.seconds / m.seconds);
    modUs.push_back(m.cpuSeconds * 1e6 / n);
    rawUs.push_back(w.cpuSeconds * 1e6 / n);
  }
  const double q = BenchMedian(ratio);
  printf("median %s: module %.0f/s (%.1f CPU us), raw %.0f/s (%.1f CPU us), ratio %.2f (goal %.1f: %s)\n",
         k.name, BenchMedian(mod), BenchMedian(modUs), BenchMedian(raw), BenchMedian(rawUs), q, goal,
         q >= goal ? "met" : "missed");
  if (failed.load()) fprintf(stderr, "zrlib_aoc_bench: %lld %s failed\n", (long long)failed.load(), k.name);
  return failed.load() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 20000, charges = 40000;
  uint32_t rounds = 5;
  Bench b;
  for (int i = 1; i < argc; i++) {
    auto arg = [&](const char* name) { return !strcmp(argv[i], name) && i + 1 < argc; };
    if (!strcmp(argv[i], "--help")) {
      printf(
          "usage: zrlib_aoc_bench [--records N] [--charges N] [--rounds R] [--connections N]\n"
          "  call records stored and pseudo-pulse charges through the charging module beside raw\n"
          "  libpq running the same INSERT or UPDATE, on a private cluster, in alternating rounds\n");
      return 0;
    }
    if (arg("--records"))
      records = atoi(argv[++i]);
    else if (arg("--charges"))
      charges = atoi(argv[++i]);
    else if (arg("--rounds"))
      rounds = uint32_t(atoi(argv[++i]));
    else if (arg("--connections"))
      b.connections = atoi(argv[++i]);
    else {
      fprintf(stderr, "zrlib_aoc_bench: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (records <= 0 || charges <= 0 || rounds == 0 || b.connections <= 0) {
    fprintf(stderr, "zrlib_aoc_bench: counts must be above 0\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("load average at start: %.2f\n", BenchLoadAverage());
  if (!b.Setup()) {
    fprintf(stderr, "zrlib_aoc_bench: the cluster, the DBItf thread or the tables did not start (%s)\n",
            b.dir.c_str());
    if (!b.dir.empty()) bench_cluster::Stop(b.dir, "zrlib_aoc_bench");
    return 1;
  }

  // ---- (a) records ----
  const AOCT_S_RECORD record = Record();
  auto storeOne = [&](DbItf* w, int) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_SAVE_RECORD_REQ, 512);
    CcAocRecordAppend(&m, &record);
    const int32_t ref = AocDbRecordStore(w, m, 0);
    KerMessRelease(m);
    return ref >= 0;
  };
  std::atomic<int64_t> warmFailed{0};
  b.Jobs(50 * b.connections, storeOne, &warmFailed);
  // The raw side inserts the row the module stored, column for column (the key left to its
  // default, as the module leaves it).
  std::string columns, marks;
  std::vector<std::string> values;
  std::vector<bool> nulls;
  {
    PGresult* key = PQexec(b.admin,
                           "select column_name from information_schema.columns where lower(table_name) = "
                           "'aoct_records' and (column_default like 'nextval%' or is_identity = 'YES')");
    std::vector<std::string> keys;
    for (int i = 0; i < PQntuples(key); i++) keys.push_back(PQgetvalue(key, i, 0));
    PQclear(key);
    PGresult* row = PQexec(b.admin, "select * from aoct_records order by 1 desc limit 1");
    for (int c = 0; PQntuples(row) == 1 && c < PQnfields(row); c++) {
      const std::string name = PQfname(row, c);
      bool isKey = false;
      for (const std::string& k : keys) isKey = isKey || k == name;
      if (isKey) continue;
      columns += (columns.empty() ? "" : ", ") + name;
      values.push_back(PQgetvalue(row, 0, c));
      nulls.push_back(PQgetisnull(row, 0, c) != 0);
      marks += (marks.empty() ? "$" : ", $") + std::to_string(values.size());
    }
    PQclear(row);
  }
  const std::string insert = "insert into aoct_records (" + columns + ") values (" + marks + ") returning *";
  std::vector<const char*> params(values.size());
  for (size_t i = 0; i < values.size(); i++) params[i] = nulls[i] ? nullptr : values[i].c_str();
  printf("records: %zu columns a row; the module stores with its reads, the raw side runs\n  %s\n",
         values.size(), insert.substr(0, 160).c_str());
  std::vector<PGconn*> conns;
  for (int k = 0; k < b.connections; k++) conns.push_back(bench_cluster::Connect(b.port, b.password, kDb));
  auto insertOne = [&](PGconn* c, int) {
    return TouchOk(
        PQexecParams(c, insert.c_str(), int(params.size()), nullptr, params.data(), nullptr, nullptr, 0),
        PGRES_TUPLES_OK);
  };
  b.Raw(conns, 50 * b.connections, insertOne, &warmFailed);
  Kind recordKind{"records", [&](std::atomic<int64_t>* f) { return b.Jobs(records, storeOne, f); },
                  [&](std::atomic<int64_t>* f) { return b.Raw(conns, records, insertOne, f); }};
  bool ok = !values.empty() && warmFailed.load() == 0 && Compare(recordKind, records, rounds, 0.5);
  // For where the time goes: the raw side also making the module's read (both users, both ports
  // and their types in one statement) before each INSERT.
  const char* readsSql = AocDbRecordReadsSql();
  for (PGconn* c : conns) PQclear(PQprepare(c, "reads", readsSql, 4, nullptr));
  auto readAndInsertOne = [&](PGconn* c, int k) {
    static const char* const ids[4] = {"7", "8", "10", "11"};
    const bool good = TouchOk(PQexecPrepared(c, "reads", 4, ids, nullptr, nullptr, 0), PGRES_TUPLES_OK);
    return insertOne(c, k) && good;
  };
  Kind readsKind{"records+reads", [&](std::atomic<int64_t>* f) { return b.Jobs(records, storeOne, f); },
                 [&](std::atomic<int64_t>* f) { return b.Raw(conns, records, readAndInsertOne, f); }};
  ok = Compare(readsKind, records, rounds, 0.5) && ok;

  // ---- (b) pseudo-pulse charges ----
  std::vector<AocCreditHlp> calls(size_t(b.connections));
  for (int k = 0; k < b.connections; k++) calls[size_t(k)].Tid = 1000 + k;
  auto pulse = [&](DbItf* w, int k) {
    AocChargeSide side{true, kFirstChargedPort + k, "0049301234", kAocPulseSec};
    return AocDbChargeSide(w, side, &calls[size_t(k)], AocChargeMode::PERIODIC, 0) >= 0;
  };
  const std::string update = AocChargeSql("");
  for (PGconn* c : conns) PQclear(PQprepare(c, "charge", update.c_str(), 5, nullptr));
  auto updateOne = [&](PGconn* c, int k) {
    const std::string port = std::to_string(kFirstChargedPort + k);
    const char* p[5] = {"10", "10", "0", port.c_str(), "1"};
    return TouchOk(PQexecPrepared(c, "charge", 5, p, nullptr, nullptr, 0), PGRES_TUPLES_OK);
  };
  const auto spent = [&] {
    return atoll(b.Value("select coalesce(sum(spentsec), 0) from aoct_credits").c_str());
  };
  const long long before = spent();
  b.Jobs(50 * b.connections, pulse, &warmFailed);
  const long long perPulse = (spent() - before) / (50LL * b.connections);
  b.Raw(conns, 50 * b.connections, updateOne, &warmFailed);
  printf("charges: %lld s charged a pulse by the module (the raw side's UPDATE charges 10 s)\n  %s\n",
         perPulse, update.substr(0, 160).c_str());
  Kind chargeKind{"charges", [&](std::atomic<int64_t>* f) { return b.Jobs(charges, pulse, f); },
                  [&](std::atomic<int64_t>* f) { return b.Raw(conns, charges, updateOne, f); }};
  ok = Compare(chargeKind, charges, rounds, 0.7) && perPulse == 10 && warmFailed.load() == 0 && ok;

  for (PGconn* c : conns) PQfinish(c);
  printf("load average at end: %.2f\n", BenchLoadAverage());
  PQfinish(b.admin);
  bench_cluster::Stop(b.dir, "zrlib_aoc_bench");
  return ok ? 0 : 1;
}
