// Net DB benchmark. Blocking sources through zrf_NET_INSERT_IP_FILTER_RULE (8 pgbench clients, each
// call a new source) beside plain INSERTs of the same rows by pgbench on the same cluster, in
// alternating rounds, with two references in the same rounds: the plain INSERT under the function's
// exclusive table lock (the most a function holding that lock can reach), and a one-column insert with
// and without a lock (the cost of callers taking turns); then ADDR_CONTAINER_ALLOC_REQ / FREE_REQ
// round trips through the module.
#include <libpq-fe.h>
#include <unistd.h>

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
#include "zrlib/net/netdb/NetDb.h"

namespace {

constexpr uint16_t kJobGroup = 90;
constexpr const char* kDb = "netdb_bench";

struct Settings {
  int Rounds = 7;
  int Clients = 8;
  int Transactions = 1000;  // per client and round
  int RoundTrips = 5000;
  int Prefill = 20000;  // rules of other sources in the chain before the rounds
  bool Keep = false;  // leave the cluster running (its folder is printed) for a closer look
  bool Prepared = false;  // every side as a prepared statement (pgbench -M prepared), as the module calls
};

void Register(DbItf* itf) {
  DbItfCatalog(itf)->Tables = DbItfTablesWith(NetDbTables());
  ApiDbItfModuleRegister(itf, NetDbModuleDesc());
  bench_cluster::RegisterJobs(itf, kJobGroup, "NetDbBench");
}
void Run(KER_T_HANDLE itf, std::function<void(DbItf*)> fn) {
  bench_cluster::RunJob(itf, kJobGroup, std::move(fn));
}

// ---- SQL and pgbench ----
struct Conn {
  PGconn* Pg;
  Conn(const std::string& port, const std::string& password, const char* db) {
    std::string info = "host=127.0.0.1 port=" + port + " user=postgres password=" + password + " dbname=" + db;
    Pg = PQconnectdb(info.c_str());
  }
  ~Conn() { PQfinish(Pg); }
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(Pg, sql.c_str());
    std::string v;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) v = PQgetvalue(r, 0, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
      fprintf(stderr, "net_db_bench: %s: %s", sql.c_str(), PQerrorMessage(Pg));
    PQclear(r);
    return v;
  }
};

// The source of the n-th call: 10.x.y.z, a new one for every value of the sequence.
const char kSource[] = "(select '10.'||(v>>16&255)||'.'||(v>>8&255)||'.'||(v&255) from nextval('bench_src') v)";

// Transactions per second (without connection time) that pgbench reports for the script.
double PgBench(const std::string& port, const std::string& password, const std::string& script, const Settings& s) {
  char path[] = "/tmp/net-db-bench-XXXXXX.sql";
  int fd = mkstemps(path, 4);
  if (fd < 0) return 0;
  if (write(fd, script.data(), script.size()) != ssize_t(script.size())) {
    close(fd);
    return 0;
  }
  close(fd);
  std::string cmd = "PGPASSWORD=" + password + " pgbench -n -h 127.0.0.1 -p " + port + " -U postgres -c " +
                    std::to_string(s.Clients) + " -j " + std::to_string(s.Clients) + " -t " +
                    std::to_string(s.Transactions) + (s.Prepared ? " -M prepared" : "") + " -f " + path + " " + kDb + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  double tps = 0;
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    if (const char* at = strstr(line, "tps = ")) tps = atof(at + 6);
    if (strstr(line, "error") || strstr(line, "ERROR")) fputs(line, stderr);
  }
  if (p) pclose(p);
  unlink(path);
  return tps;
}

// ---- ALLOC / FREE round trips ----
struct AllocClient {
  std::atomic<int> Left{0};
  std::atomic<int> Failed{0};
  KER_T_HANDLE Itf = 0, Handle = 0;
  int32_t Container = 0;
  static uint32_t Size() { return sizeof(void*); }
  static void Create(void* ctx, void* init) { *static_cast<void**>(ctx) = init; }
  void Alloc() {
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_ALLOC_REQ, 64);
    NET_S_ADDR_CONTAINER_DESC d{Container, NET_E_ADDR_RANGE_TYPE_PORT, 1};
    KerMessAddIe(&m, &d, NET_IE_ADDR_CONTAINER_DESC, sizeof d);
    KerMessSendFrom(m, Itf, Handle);
  }
  // Each answer gives its port back and asks for the next one.
  static int Handler(void* ctx, KerMess* m) {
    auto* self = *static_cast<AllocClient**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_NET || m->Id != NET_MESS_ADDR_CONTAINER_ALLOC_CONF) return 0;
    auto* port = static_cast<int32_t*>(KerMessFindIe(m, NET_IE_TCPUDP_PORT));
    if (!port) {
      self->Failed++;
    } else {
      KerMess* f = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_FREE_REQ, 64);
      NET_S_ADDR_CONTAINER_DESC d{self->Container, NET_E_ADDR_RANGE_TYPE_PORT, 1};
      KerMessAddIe(&f, &d, NET_IE_ADDR_CONTAINER_DESC, sizeof d);
      KerMessAddIe(&f, port, NET_IE_TCPUDP_PORT, 4);
      KerMessSendFrom(f, self->Itf, self->Handle);
    }
    if (--self->Left > 0) self->Alloc();
    return 0;
  }
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Kind = KerThreadKind_POOLED;
    d.Name = "NetDbBenchAlloc";
    Handle = KerThreadCreate(&d);
  }
};

void Usage() {
  puts("net_db_bench [--rounds N] [--clients N] [--transactions N] [--round-trips N] [--prefill N] [--prepared] [--keep]\n"
       "  Starts a private PostgreSQL cluster, creates the Net DB tables and measures, in alternating\n"
       "  rounds, zrf_NET_INSERT_IP_FILTER_RULE calls/s (each call blocks a new source) against plain\n"
       "  INSERTs of the same rows, both by pgbench with N clients, beside the same INSERT under the\n"
       "  function's table lock and a one-column insert with and without a lock; then ADDR_CONTAINER_ALLOC_REQ /\n"
       "  FREE_REQ round trips/s through the module. The chain holds N rules of other sources first.\n"
       "  Defaults: 7 rounds, 8 clients, 1000 transactions per client and round, 5000 round trips,\n"
       "  20000 rules. --prepared runs every side as a prepared statement.");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? atoi(argv[++i]) : 0; };
    if (a == "--rounds") {
      s.Rounds = next();
    } else if (a == "--clients") {
      s.Clients = next();
    } else if (a == "--transactions") {
      s.Transactions = next();
    } else if (a == "--round-trips") {
      s.RoundTrips = next();
    } else if (a == "--prefill") {
      s.Prefill = next();
    } else if (a == "--keep") {
      s.Keep = true;
    } else if (a == "--prepared") {
      s.Prepared = true;
    } else if (a.rfind("--benchmark_", 0) == 0) {
      // the options `make bench` gives every program
    } else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (s.Rounds < 1 || s.Clients < 1 || s.Transactions < 1 || s.RoundTrips < 1 || s.Prefill < 0) {
    Usage();
    return 2;
  }
  std::string dir, port, password;
  if (!bench_cluster::Start(&dir, &port, &password)) {
    fprintf(stderr, "net_db_bench: the cluster did not start\n");
    return 1;
  }
  {
    Conn admin(port, password, "postgres");
    admin.Value(std::string("create database ") + kDb);
  }
  KER_T_HANDLE itf = bench_cluster::StartDbItf(port, password, kDb, s.Clients + 2, Register);
  if (!itf) {
    fprintf(stderr, "net_db_bench: the DB interface did not start\n");
    bench_cluster::Stop(dir, "net_db_bench");
    return 1;
  }
  int32_t node = 0;
  Run(itf, [&](DbItf* i) {
    DbSchemaPass(i, 3, nullptr);
    node = ApiDbItfNodeId(i);
  });
  std::string n = std::to_string(node);
  Conn db(port, password, kDb);
  db.Value("create sequence bench_src");
  // The chain layout and a first rule that keeps the sub-chain between rounds.
  db.Value("select zrf_NET_INSERT_IP_FILTER_RULE(" + n + ",1,2,false,3,17,'192.0.2.1',32,0,null,0,5060)");
  std::string chain = db.Value("select Id from NET_IP_FILTER_CHAIN where Name='SIP/UDP/5060'");
  const std::string ours = "select zrf_NET_INSERT_IP_FILTER_RULE(" + n + ",1,2,false,3,17," + kSource +
                           ",32,0,null,0,5060);\n";
  // The row the function inserts: the sub-chain, the next sequence, DROP, UDP, the source /32, and
  // an expiry that the trigger sets from the chain's lifetime. `v` is the source's sequence value.
  const std::string ruleInsert =
      "insert into NET_IP_FILTER_RULE (NodeId,ChainId,Sequence,Temporary,ExpiryTime,Policy,Protocol,SrcIpAddr,"
      "SrcIpPrefixLength,SrcPort,DstIpAddr,DstIpPrefixLength) select " + n + "," + chain +
      ",1+v,false,'-infinity',3,17,'10.'||(v>>16&255)||'.'||(v>>8&255)||'.'||(v&255),32,0,null,0";
  const std::string anchor = ruleInsert + " from nextval('bench_src') v;\n";
  // What any function holding the rule table's exclusive lock can reach: nothing but the anchor's
  // insert under that lock. And the same for a one-column table without triggers or look-ups: the
  // cost of callers taking turns against the same insert side by side.
  db.Value("create function bench_locked_rule_insert(v bigint) returns void language plpgsql as $$ begin "
           "lock table NET_IP_FILTER_RULE in exclusive mode; " + ruleInsert + "; end $$");
  db.Value("create table bench_cycle (Id serial primary key, V integer)");
  db.Value("create function bench_locked_cycle() returns void language plpgsql as $$ begin "
           "lock table bench_cycle in exclusive mode; insert into bench_cycle (V) values (1); end $$");
  struct Side {
    const char* Name;
    std::string Script;
    std::vector<double> Tps;
  };
  Side sides[] = {{"function", ours, {}},
                  {"plain insert", anchor, {}},
                  {"plain insert under the lock", "select bench_locked_rule_insert(nextval('bench_src'));\n", {}},
                  {"one-column insert under a lock", "select bench_locked_cycle();\n", {}},
                  {"one-column insert", "insert into bench_cycle (V) values (1);\n", {}}};
  constexpr int kSides = sizeof sides / sizeof sides[0];
  // A node with a long block list: rules of other sources that stay through the rounds, so that
  // both sides insert into a table of that size and the planner's statistics show it.
  db.Value("insert into NET_IP_FILTER_RULE (NodeId,ChainId,Sequence,Temporary,ExpiryTime,Policy,Protocol,SrcIpAddr,"
           "SrcIpPrefixLength,SrcPort,DstIpAddr,DstIpPrefixLength) select " + n + "," + chain + ",1000000+v,false,"
           "'-infinity',3,17,'11.'||(v>>16&255)||'.'||(v>>8&255)||'.'||(v&255),32,0,null,0 from generate_series(1," +
           std::to_string(s.Prefill) + ") v");
  db.Value("vacuum analyze NET_IP_FILTER_RULE");
  auto reset = [&] {
    db.Value("delete from NET_IP_FILTER_RULE where ChainId=" + chain + " and SrcIpAddr like '10.%'");
    db.Value("select setval('bench_src',1)");
    db.Value("truncate bench_cycle");
    db.Value("vacuum NET_IP_FILTER_RULE");
  };
  printf("net_db_bench: %d rounds, %d clients, %d transactions per client and round, %s statements, load %.1f\n",
         s.Rounds, s.Clients, s.Transactions, s.Prepared ? "prepared" : "simple", BenchLoadAverage());
  std::vector<double> ratios, bounds;
  for (int r = 0; r < s.Rounds; ++r) {
    // Each round starts with the next side, so no side always runs first or last.
    for (int k = 0; k < kSides; ++k) {
      Side& side = sides[(r + k) % kSides];
      reset();
      side.Tps.push_back(PgBench(port, password, side.Script, s));
    }
    double o = sides[0].Tps.back(), a = sides[1].Tps.back(), locked = sides[2].Tps.back();
    ratios.push_back(a > 0 ? o / a : 0);
    bounds.push_back(a > 0 ? locked / a : 0);
    printf("round %d (%s first): function %.0f/s, plain insert %.0f/s, ratio %.2f (under the lock %.0f/s, %.2f); "
           "one-column insert %.0f/s, under a lock %.0f/s; load %.1f\n",
           r + 1, sides[r % kSides].Name, o, a, ratios.back(), locked, bounds.back(), sides[4].Tps.back(),
           sides[3].Tps.back(), BenchLoadAverage());
  }
  std::vector<double>& oursTps = sides[0].Tps;
  std::vector<double>& anchorTps = sides[1].Tps;
  printf("median: function %.0f calls/s, plain insert %.0f rows/s, ratio %.2f; plain insert under the lock %.0f/s, "
         "ratio %.2f; one-column insert %.0f/s, under a lock %.0f/s\n",
         BenchMedian(oursTps), BenchMedian(anchorTps), BenchMedian(ratios), BenchMedian(sides[2].Tps),
         BenchMedian(bounds), BenchMedian(sides[4].Tps), BenchMedian(sides[3].Tps));
  if (const char* summary = getenv("TARV_BENCH_SUMMARY")) {
    if (FILE* f = fopen(summary, "a")) {
      fprintf(f, "net-db\tblocking sources, %d clients\t%.0f calls/s\tplain INSERT of the rows by pgbench\t%.0f rows/s\t%.2f\n",
              s.Clients, BenchMedian(oursTps), BenchMedian(anchorTps), BenchMedian(ratios));
      fclose(f);
    }
  }

  // ALLOC / FREE: one port at a time from a 100-port range.
  std::string container = db.Value("insert into NET_ADDR_CONTAINER (OwnerType,OwnerId) values (983041,1) returning Id");
  db.Value("insert into NET_ADDR_RANGE (ContainerId,Type,Base,Size) values (" + container + ",1,'40000',100)");
  std::vector<double> trips;
  AllocClient client;
  client.Itf = itf;
  client.Container = atoi(container.c_str());
  client.Start();
  for (int r = 0; r < s.Rounds; ++r) {
    client.Failed = 0;
    client.Left = s.RoundTrips;
    auto t0 = std::chrono::steady_clock::now();
    client.Alloc();
    while (client.Left > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    trips.push_back(s.RoundTrips / secs);
    printf("round %d: %.0f ALLOC/FREE round trips/s (%d failed), load %.1f\n", r + 1, trips.back(),
           client.Failed.load(), BenchLoadAverage());
  }
  printf("median: %.0f ALLOC/FREE round trips/s\n", BenchMedian(trips));
  if (s.Keep) {
    printf("cluster kept in %s (database %s; stop it with scripts/pg-test-cluster stop %s)\n", dir.c_str(), kDb,
           dir.c_str());
    fflush(stdout);
    _exit(0);
  }
  bench_cluster::Stop(dir, "net_db_bench");
  return 0;
}
