// FILE_OPEN round trips through the FS DB module beside the plain statements they stand for. On a
// private PostgreSQL cluster, in alternating rounds: a client thread in the place of "Fs" opens a
// stored file by its id (FILE_OPEN_REQ until its FILE_OPEN_CONF) and closes it (FILE_CLOSE_REQ,
// which writes the row's size and place back); the anchor is a libpq connection doing a select of
// the row by id and an update of its size and place, one statement after the other.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"
#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/fs/fs/FsTypes.h"

namespace {

// Measures message round trips through a database module against the equivalent SQL on a direct
// connection. The main thread prepares the cluster, schema and rows, then runs both sides in
// alternating order and reports rates, ratios and medians. The module side is driven by a client
// thread: each open confirmation makes it post a close and then the next open, so one open is
// outstanding at a time. The two threads meet in the client's Left counter, which main sets before
// the first open and polls until it reaches zero.
constexpr uint16_t kJobGroup = 90;
constexpr const char* kDb = "fsdb_bench";
constexpr int kFiles = 100;  // rows opened in turn

struct Settings {
  int Rounds = 5;
  int RoundTrips = 3000;
};

// Handed to StartDbItf as its setup callback. It installs the FS tables and module, and registers
// the job group that Run later uses to reach the DbItf.
void Register(DbItf* itf) {
  DbItfCatalog(itf)->Tables = DbItfTablesWith(FsDbTables());
  ApiDbItfModuleRegister(itf, FsDbModuleDesc());
  bench_cluster::RegisterJobs(itf, kJobGroup, "FsDbBench");
}
void Run(KER_T_HANDLE itf, std::function<void(DbItf*)> fn) {
  bench_cluster::RunJob(itf, kJobGroup, std::move(fn));
}

// Owns one libpq connection and finishes it on destruction. Copying is disabled because two copies
// would finish the same connection twice.
struct Conn {
  PGconn* Pg;
  Conn(const std::string& port, const std::string& password, const char* db) {
    std::string info = "host=127.0.0.1 port=" + port + " user=postgres password=" + password + " dbname=" + db;
    Pg = PQconnectdb(info.c_str());
  }
  ~Conn() { PQfinish(Pg); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool Exec(const char* sql, std::vector<std::string> params = {}) {
    std::vector<const char*> values;
    // These pointers refer to the strings in params, which is taken by value and so lives until
    // the statement has run.
    for (const std::string& v : params) values.push_back(v.c_str());
    PGresult* r = PQexecParams(Pg, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) fprintf(stderr, "fs_db_bench: %s: %s", sql, PQerrorMessage(Pg));
    PQclear(r);
    return ok;
  }
};

// ---- the client in the place of "Fs" ----
struct OpenClient {
  // Confirmations still awaited in the current run. Main sets it and the handler counts it down
  // from the client thread, hence atomic.
  std::atomic<int> Left{0};
  std::atomic<int> Failed{0};
  std::atomic<bool> Subscribed{false};
  KER_T_HANDLE Itf = 0, Handle = 0;
  int32_t FirstId = 0;
  // Not atomic: main uses it only to send the first open of a run, when the handler has no open
  // outstanding, and the handler advances it from then on.
  int Next = 0;
  static uint32_t Size() { return sizeof(void*); }
  // The thread context is a single pointer slot holding the InitBlock, which is this object;
  // Handler reads it back from there.
  static void Create(void* ctx, void* init) { *static_cast<void**>(ctx) = init; }
  void Open() {
    FS_S_DB_CREATE_FILE_DESC d{};
    // The remainder is taken before the addition, so the ids run from FirstId to FirstId + 99 and
    // the 101st open starts over. This needs the seeded rows to have consecutive ids.
    d.FileDesc.Id = FirstId + Next++ % kFiles;
    d.FileDesc.MaxSize = INT64_MAX;
    d.FileDesc.Service = -1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_OPEN_REQ, 2048);
    KerMessAddIe(&m, &Handle, IE_THREAD_HANDLE, sizeof Handle);
    KerMessAddIe(&m, &d, FS_IE_DB_CREATE_FILE_DESC, sizeof d);
    ApiDbItfPost(m, Itf, Handle);  // as the "Fs" thread sends them
  }
  void Close(int32_t id) {
    FS_S_FILE_DB_CONFIG c{};
    c.FileId = id;
    c.Service = 5;
    // Service 5 and the pair 2, 9 repeat the values main seeds into the rows.
    c.PhyStorageKey = FS_S_PHY_STORAGE_KEY{2, 9};
    c.Mode = FS_FILE_MODE_WRITE;
    // Next has already advanced for this open, so the first close carries 1001. A row comes round
    // again 100 opens later with a different size, so the value keeps changing.
    c.Size = 1000 + Next;
    // The zeroed spare bytes supply the path's terminator, and the length sizeof c + 1 below
    // includes exactly that one byte.
    uint8_t field[sizeof c + 8] = {};
    memcpy(field, &c, sizeof c);  // an empty path follows the record
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_CLOSE_REQ, 128);
    KerMessAddIe(&m, field, FS_IE_FILE_DB_CONFIG, sizeof c + 1);
    ApiDbItfPost(m, Itf, Handle);  // as the "Fs" thread sends them
  }
  static int Handler(void* ctx, KerMess* m) {
    auto* self = *static_cast<OpenClient**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_FS) return 0;
    if (m->Id == KER_MESS_ENUM_FS_SUBSCRIBE_CONF) self->Subscribed = true;
    if (m->Id != KER_MESS_ENUM_FS_FILE_OPEN_CONF) return 0;
    auto* d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(KerMessFindIe(m, FS_IE_DB_CREATE_FILE_DESC));
    // A missing record counts as a failure like a bad result does. Nothing is closed then, but the
    // trip is still counted off below, so the waiting main thread is released.
    if (!d || d->Result != FS_E_RESULT_OK) {
      self->Failed++;
    } else {
      // The close is posted ahead of the next open, and its own confirmation is not awaited: a
      // trip counts as done when the open is confirmed.
      self->Close(d->FileDesc.Id);
    }
    // With Left at 3, the confirmations leave 2 and 1, which each send another open, then 0, which
    // stops the chain.
    if (--self->Left > 0) self->Open();
    return 0;
  }
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    // The thread keeps using this object, so it must outlive the thread's work.
    d.InitBlock = this;
    d.Kind = KerThreadKind_POOLED;
    d.Name = "FsDbBenchOpen";
    Handle = KerThreadCreate(&d);
  }
};

void Usage() {
  puts("zrlib_fs_db_bench [--rounds N] [--round-trips N]\n"
       "  Starts a private PostgreSQL cluster with the FS tables and measures, in alternating rounds,\n"
       "  FILE_OPEN round trips/s through the FS DB module (each opened file closed again, which\n"
       "  writes its size and place back) against a plain libpq select of the row and update of its\n"
       "  size and place. Defaults: 5 rounds of 3000 round trips.");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument. A missing or non-numeric value becomes 0, which the range
    // check after the loop rejects.
    auto next = [&] { return i + 1 < argc ? atoi(argv[++i]) : 0; };
    if (a == "--rounds") {
      s.Rounds = next();
    } else if (a == "--round-trips") {
      s.RoundTrips = next();
    } else if (a.rfind("--benchmark_", 0) == 0) {
      // the options `make bench` gives every program
    } else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (s.Rounds < 1 || s.RoundTrips < 1) {
    Usage();
    return 2;
  }
  std::string dir, port, password;
  if (!bench_cluster::Start(&dir, &port, &password)) {
    fprintf(stderr, "zrlib_fs_db_bench: the cluster did not start\n");
    return 1;
  }
  {
    // Connects to the "postgres" database because the benchmark's own does not exist yet. The
    // block closes this connection before the DB interface starts.
    Conn admin(port, password, "postgres");
    admin.Exec((std::string("create database ") + kDb).c_str());
  }
  KER_T_HANDLE itf = bench_cluster::StartDbItf(port, password, kDb, 4, Register);
  if (!itf) {
    fprintf(stderr, "zrlib_fs_db_bench: the DB interface did not start\n");
    bench_cluster::Stop(dir, "zrlib_fs_db_bench");
    return 1;
  }
  // The schema pass has to come before the insert, which needs FS_FILE to exist.
  Run(itf, [](DbItf* i) { DbSchemaPass(i, 3, nullptr); });
  Conn db(port, password, kDb);
  db.Exec(("insert into FS_FILE (Service,FullName,ValidTime,Type,Location) select 5,'f'||v||'.wav',"
           "localtimestamp+interval '1 day',2,9 from generate_series(1," + std::to_string(kFiles) + ") v").c_str());
  // Both sides count upwards from the lowest id, so they work on the same 100 rows.
  PGresult* first = PQexec(db.Pg, "select min(Id) from FS_FILE");
  int32_t firstId = PQntuples(first) > 0 ? atoi(PQgetvalue(first, 0, 0)) : 0;
  PQclear(first);

  OpenClient client;
  client.Itf = itf;
  client.FirstId = firstId;
  client.Start();
  // Sent in the client's name so that the confirmation reaches its handler, which sets Subscribed.
  // The wait below is bounded at 30000 naps of 1 ms.
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_REQ, 0), itf, client.Handle);
  for (int i = 0; i < 30000 && !client.Subscribed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto trips = [&](int n) {
    // Must be set before the open is sent, since the handler may count it down at once.
    client.Left = n;
    client.Open();
    while (client.Left > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  auto ours = [&] {
    // The anchor's updates come back to the module as row changes, each read again; they are let
    // through first (the module handles its messages one at a time) so they are not timed here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One untimed trip: its confirmation shows that the module is answering again before the clock
    // starts.
    trips(1);
    auto t0 = std::chrono::steady_clock::now();
    trips(s.RoundTrips);
    // The 200 microsecond polling in trips can delay the end of the whole run slightly, not each
    // single trip.
    return s.RoundTrips / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto anchor = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < s.RoundTrips; ++i) {
      std::string id = std::to_string(firstId + i % kFiles);
      db.Exec("select Id,Service,FullName,ValidTime,Type,Location,Size,CreateTime from FS_FILE where Id=$1", {id});
      db.Exec("update FS_FILE set Size=$1,Type=2,Location=9 where Id=$2", {std::to_string(1000 + i), id});
    }
    return s.RoundTrips / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  printf("zrlib_fs_db_bench: %d rounds of %d round trips, load %.1f\n", s.Rounds, s.RoundTrips, BenchLoadAverage());
  std::vector<double> oursRate, anchorRate, ratios;
  for (int r = 0; r < s.Rounds; ++r) {
    double o = 0, a = 0;
    // Even rounds start with the module and odd ones with the anchor, so drift in the machine's
    // load does not favour one side.
    if (r % 2 == 0) {
      o = ours();
      a = anchor();
    } else {
      a = anchor();
      o = ours();
    }
    oursRate.push_back(o);
    anchorRate.push_back(a);
    // Above 1 means the module was faster: 3000/s against 2000/s gives 1.50.
    ratios.push_back(a > 0 ? o / a : 0);
    printf("round %d (%s first): FILE_OPEN %.0f/s (%d failed), select+update %.0f/s, ratio %.2f, load %.1f\n", r + 1,
           r % 2 == 0 ? "FILE_OPEN" : "select+update", o, client.Failed.load(), a, ratios.back(), BenchLoadAverage());
    // Reset so that each line reports only its own round's failures.
    client.Failed = 0;
  }
  // The ratio is the median of the per-round ratios, so it need not equal the quotient of the two
  // median rates.
  printf("median: FILE_OPEN %.0f round trips/s, select+update %.0f pairs/s, ratio %.2f\n", BenchMedian(oursRate),
         BenchMedian(anchorRate), BenchMedian(ratios));
  if (const char* summary = getenv("TARV_BENCH_SUMMARY")) {
    // Opened for appending, so lines already in the summary are kept.
    if (FILE* f = fopen(summary, "a")) {
      fprintf(f, "zrlib-fs\tFILE_OPEN round trips through the FS DB module\t%.0f/s\tlibpq select+update pair\t%.0f/s\t%.2f\n",
              BenchMedian(oursRate), BenchMedian(anchorRate), BenchMedian(ratios));
      fclose(f);
    }
  }
  bench_cluster::Stop(dir, "zrlib_fs_db_bench");
  return 0;
}
