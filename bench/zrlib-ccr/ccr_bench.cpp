// Number routes, port checks, a cyclic bundle of 10 and a complex router of 100 records through the
// routing module "CCR" on 20 connections, beside a raw
// libpq client running the same statements on 20 connections of its own, alternating in rounds of
// the same run. The program starts a private cluster with scripts/pg-test-cluster, makes the
// telephony tables with a schema pass, writes a number router with 10^4 rows and 1000 logged-in
// ports, and removes the cluster at the end.
//
// The raw side's statements are the module's own: before the rounds the server logs every statement
// (log_statement = all, reloaded) while the module serves one request of each kind, and the bench
// reads them back from the server's log with their parameters; the parameter that held the probe's
// number (or port) takes each request's. A statement the module ran prepared is prepared once per
// raw connection too.
//
//   zrlib_ccr_bench [--routes N] [--checks N] [--rounds R] [--connections N] [--threads]
#include <dirent.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_calls.h"
#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSchema.h"

namespace {

constexpr uint16_t kJobGroup = 92;
constexpr const char* kDb = "ccrbench";
constexpr int kRows = 10000;
constexpr int kPorts = 1000, kFirstPort = 4000;
constexpr int kDigits = 8;  // every number has as many digits: one statement text per kind
// The probes' values, which no other parameter of their statements holds.
constexpr const char* kProbeNumber = "86420975";
constexpr int kProbePort = kFirstPort + 321;

// ---- the module's side: requests posted at once, answers counted by a kernel thread ----

struct Collector {
  std::atomic<int64_t> answers{0}, wrong{0};
  std::atomic<int64_t> target{INT64_MAX};
  uint16_t want = 0;  // the answer id that counts as right
  KER_T_HANDLE handle = 0;

  static int Handler(void* ctx, KerMess* m) {
    Collector* c = *static_cast<Collector**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_CCR || m->Id != c->want) c->wrong++;
    if (c->answers.fetch_add(1) + 1 >= c->target.load()) c->answers.notify_all();
    return 0;
  }
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = [](void* ctx, void* init) { *static_cast<Collector**>(ctx) = static_cast<Collector*>(init); };
    d.Handler = Handler;
    d.ContextSize = []() -> uint32_t { return sizeof(Collector*); };
    d.Kind = KerThreadKind_POOLED;
    d.InitBlock = this;
    d.Name = "CcrBenchCollector";
    handle = KerThreadCreate(&d);
  }
  void WaitFor(int64_t n) {
    target = n;
    for (int64_t a = answers.load(); a < n; a = answers.load()) answers.wait(a);
    target = INT64_MAX;
  }
};

// The four kinds measured: number routes, port checks, a cyclic bundle of 10 members (one bundle:
// its member rows read for update and marked in one transaction per request, so requests queue
// on its rows) and a complex router of 100 records compared with the called number.
enum class Kind { Route, Check, Cyclic, Complex };
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Route:
      return "route";
    case Kind::Check:
      return "check";
    case Kind::Cyclic:
      return "cyclic";
    default:
      return "complex";
  }
}

KerMess* RouteRequest(int32_t router, const char* number, int32_t type = CC_E_DEST_TYPE_ROUTER) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ, 512);
  CCR_S_ADR adr{1, 1, {type, router}};
  KerMessAddIe(&m, &adr, CCR_IE_ADR, sizeof adr);
  CP_S_CALL_ADDRESS a{};
  a.Attr = {CP_E_SCHEME_PHONE_NUMBER, 0, 0, 0, 0};
  snprintf(a.Info, sizeof a.Info, "%s", number);
  CcrCallAddressAppend(&m, &a, CP_IE_CALLED_ADDRESS);
  KerMessAddIe(&m, nullptr, CP_IE_SENDING_COMPLETE, 0);
  return m;
}

KerMess* CheckRequest(int32_t port) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_CHECK_REQ, 512);
  CCR_S_ADR adr{1, 1, {CC_E_DEST_TYPE_PORT, port}};
  KerMessAddIe(&m, &adr, CCR_IE_ADR, sizeof adr);
  CP_S_CALL_ADDRESS a{};
  a.Attr = {CP_E_SCHEME_PHONE_NUMBER, 0, 0, 0, 0};
  snprintf(a.Info, sizeof a.Info, "777");
  CcrCallAddressAppend(&m, &a, CP_IE_CALLING_ADDRESS);
  return m;
}

// ---- where the process's time went: its threads by name ----

// Per thread: run time and run-queue wait (ns, /proc/.../schedstat), voluntary and forced switches.
struct ThreadTimes {
  std::string name;
  double runNs = 0, waitNs = 0, voluntary = 0, forced = 0;
};

std::map<int, ThreadTimes> ThreadSnapshot() {
  std::map<int, ThreadTimes> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadTimes t;
    std::ifstream comm(base + "/comm");
    std::getline(comm, t.name);
    std::ifstream sched(base + "/schedstat");
    sched >> t.runNs >> t.waitNs;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = atof(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.forced = atof(line.c_str() + 27);
    }
    out[tid] = t;
  }
  closedir(d);
  return out;
}

// The threads' time between two snapshots, per request, summed by name (digits at the end dropped:
// one line for the pool threads). Threads gone meanwhile are missing from it.
std::string ThreadReport(const std::map<int, ThreadTimes>& before, const std::map<int, ThreadTimes>& after,
                         int n) {
  std::map<std::string, ThreadTimes> byName;
  for (const auto& [tid, a] : after) {
    ThreadTimes b;
    if (auto it = before.find(tid); it != before.end()) b = it->second;
    std::string name = a.name;
    while (!name.empty() && isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    ThreadTimes& t = byName[name];
    t.runNs += a.runNs - b.runNs;
    t.waitNs += a.waitNs - b.waitNs;
    t.voluntary += a.voluntary - b.voluntary;
    t.forced += a.forced - b.forced;
  }
  std::string out;
  char line[160];
  for (const auto& [name, t] : byName) {
    if (t.runNs < 1e-3 * 1e9 && t.voluntary + t.forced < n / 100.0) continue;
    snprintf(line, sizeof line, "    %-16s run %6.1f us  queued %6.1f us  switches %5.2f + forced %5.2f\n",
             name.c_str(), t.runNs / 1e3 / n, t.waitNs / 1e3 / n, t.voluntary / n, t.forced / n);
    out += line;
  }
  return out;
}

// ---- the statements, read back from the server's log ----

struct Statement {
  std::string text;
  bool prepared = false;            // the module ran it as a named prepared statement
  std::vector<std::string> params;  // "\x01" stands for the request's own value
  std::vector<bool> null;
};

// What the server logged after `from` (bytes into the log) on connections other than `skipPid`.
std::vector<Statement> ReadStatements(const std::string& log, std::streamoff from, int skipPid,
                                      const std::string& probe) {
  std::ifstream in(log);
  in.seekg(from);
  std::vector<Statement> out;
  static const std::regex line(R"(\[(\d+)\] (LOG|DETAIL):  (.*))");
  static const std::regex exec(R"(execute ([^:]+): (.*))");
  static const std::regex param(R"(\$(\d+) = ('((?:[^']|'')*)'|NULL))");
  std::string s;
  bool lastKept = false;
  while (std::getline(in, s)) {
    std::smatch m;
    if (!std::regex_search(s, m, line)) continue;
    bool own = atoi(m[1].str().c_str()) == skipPid;
    std::string kind = m[2], body = m[3];
    if (kind == "LOG") {
      lastKept = false;
      if (own) continue;
      std::smatch e;
      Statement st;
      if (std::regex_match(body, e, exec)) {
        st.prepared = e[1] != "<unnamed>";
        st.text = e[2];
      } else if (body.rfind("statement: ", 0) == 0) {
        st.text = body.substr(11);
      } else {
        continue;
      }
      out.push_back(st);
      lastKept = true;
    } else if (lastKept && body.rfind("parameters: ", 0) == 0) {
      Statement& st = out.back();
      for (auto it = std::sregex_iterator(body.begin(), body.end(), param); it != std::sregex_iterator();
           ++it) {
        bool isNull = (*it)[2] == "NULL";
        std::string v = std::regex_replace((*it)[3].str(), std::regex("''"), "'");
        st.params.push_back(!isNull && v == probe ? "\x01" : v);
        st.null.push_back(isNull);
      }
    }
  }
  return out;
}

// ---- the raw side ----

struct RawConn {
  PGconn* pg = nullptr;
  std::map<std::string, std::string> names;  // prepared statement names by text
};

PGresult* RunStatement(RawConn* c, const Statement& st, const std::string& value) {
  std::vector<const char*> values(st.params.size());
  for (size_t i = 0; i < st.params.size(); i++)
    values[i] = st.null[i] ? nullptr : st.params[i] == "\x01" ? value.c_str() : st.params[i].c_str();
  if (st.params.empty() && !st.prepared) return PQexec(c->pg, st.text.c_str());
  if (st.prepared)
    return PQexecPrepared(c->pg, c->names[st.text].c_str(), int(values.size()), values.data(), nullptr,
                          nullptr, 0);
  return PQexecParams(c->pg, st.text.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr,
                      0);
}

// Reads every value of a result, as the layer converts each row it reads into its record.
size_t Touch(PGresult* r) {
  size_t n = 0;
  for (int row = 0; row < PQntuples(r); row++)
    for (int col = 0; col < PQnfields(r); col++)
      if (!PQgetisnull(r, row, col)) n += strlen(PQgetvalue(r, row, col));
  return n;
}

// ---- the bench ----

struct Bench {
  std::string dir, port, password;
  KER_T_HANDLE itf = 0;
  DbItf* dbItf = nullptr;  // for its pool counts
  PGconn* admin = nullptr;
  int32_t router = 0, bundle = 0, complex = 0;
  int connections = 20;
  bool threads = false;  // --threads: each side's time per request by thread name, per round
  Collector collector;
  std::vector<std::string> numbers;
  std::vector<int32_t> ports;

  void Exec(const std::string& sql) {
    PGresult* r = PQexec(admin, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      fprintf(stderr, "zrlib_ccr_bench: %s: %s", sql.substr(0, 80).c_str(), PQerrorMessage(admin));
    PQclear(r);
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
      ApiDbItfModuleRegister(i, CcrModuleDesc());
      bench_cluster::RegisterJobs(i, kJobGroup, "CcrBenchJobs");
    });
    if (!itf) return false;
    int pass = 0, node = -1;
    bench_cluster::RunJob(itf, kJobGroup, [&](DbItf* w) {
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        t.push_back(nullptr);
        return t;
      }();
      DbItfCatalog(w)->Tables = DbItfTablesWith(all.data());
      pass = DbSchemaPass(w, 3, nullptr);
      node = ApiDbItfNodeId(w);
      dbItf = w;
    });
    if (pass != 1) return false;
    admin = bench_cluster::Connect(port, password, kDb);
    if (PQstatus(admin) != CONNECTION_OK) return false;
    Fill(node);
    collector.Start();
    return true;
  }

  // The router with its rows and the logged-in ports; the request lists of the rounds.
  void Fill(int node) {
    std::mt19937 rng(76);
    router = atoi(Value("insert into cct_routers (name, routertype, defaultdest_type, defaultdest_id) values "
                        "('bench', " +
                        std::to_string(CC_E_RT_CALLED_NUMBER) + ", 4, 999) returning id")
                      .c_str());
    std::string values;
    for (int i = 0; i < kRows; i++) {
      std::string prefix;
      for (int n = 2 + int(rng() % 5); n > 0; --n) prefix += char('0' + rng() % 10);
      int after = int(rng() % 4) - 1;
      values += std::string(i ? "," : "") + "(" + std::to_string(router) + ",'" + prefix + "'," +
                std::to_string(after) + "," + std::to_string(rng() % 1000) + ",4," + std::to_string(i) + ")";
    }
    Exec(
        "insert into cct_routers_number (routerid, prefixnum, digitsafter, priority, dest_type, dest_id) "
        "values " +
        values);
    Exec("insert into cct_ports (id) select g from generate_series(" + std::to_string(kFirstPort) + ", " +
         std::to_string(kFirstPort + kPorts - 1) + ") g");
    Exec("insert into cct_port_infos (id, nodeid) select g, " + std::to_string(node) +
         " from generate_series(" + std::to_string(kFirstPort) + ", " +
         std::to_string(kFirstPort + kPorts - 1) + ") g");
    // The cyclic bundle: 10 of the ports as members, by priority.
    bundle =
        atoi(Value("insert into cct_bundles (name, allocstrategy, defaultdest_type, defaultdest_id) values "
                   "('bench cyclic', 1, 4, 999) returning id")
                 .c_str());
    Exec("insert into cct_bundles_records (bundleid, priority, dest_type, dest_id) select " +
         std::to_string(bundle) + ", g, 5, " + std::to_string(kFirstPort) +
         " + g from generate_series(1, 10) g");
    // The complex router: 100 records on the called prefix, patterns of 2-4 digits with now and then
    // an any-digit place or a skip; none matches most numbers, so most requests compare them all.
    complex =
        atoi(Value("insert into cct_complex_routers (cmpflags_called_prefix, changeflags_called_format, "
                   "defaultdest_type, defaultdest_id) values (true, true, 4, 999) returning id")
                 .c_str());
    std::string records;
    for (int i = 0; i < 100; i++) {
      std::string pattern;
      for (int n = 2 + int(rng() % 3); n > 0; --n) pattern += char('0' + rng() % 10);
      if (i % 7 == 3) pattern += "[?]9";
      if (i % 11 == 5) pattern = pattern.substr(0, 1) + "[2]" + pattern.substr(1);
      records += std::string(i ? "," : "") + "(" + std::to_string(complex) + ", 4, " + std::to_string(i) +
                 ", '" + pattern + "', '00[P3-]')";
    }
    Exec(
        "insert into cct_complex_routers_records (complexrouterid, dest_type, dest_id, pcmpcalledprefix, "
        "pchangecalledinfo) values " +
        records);
    Exec("vacuum analyze");
    for (int i = 0; i < 1 << 16; i++) {
      std::string n;
      for (int d = 0; d < kDigits; d++) n += char('0' + rng() % 10);
      numbers.push_back(n);
      ports.push_back(kFirstPort + int32_t(rng() % kPorts));
    }
  }

  // Posts n requests at once and waits for their answers; false when one was not the right one.
  KerMess* Request(Kind kind, size_t k) {
    switch (kind) {
      case Kind::Route:
        return RouteRequest(router, numbers[k].c_str());
      case Kind::Check:
        return CheckRequest(ports[k]);
      case Kind::Cyclic:
        return RouteRequest(bundle, numbers[k].c_str(), CC_E_DEST_TYPE_BUNDLE);
      default:
        return RouteRequest(complex, numbers[k].c_str(), CC_E_DEST_TYPE_COMPLEX_ROUTER);
    }
  }
  // What the raw side puts where the probe's value stood.
  std::string RawValue(Kind kind, size_t k) const {
    return kind == Kind::Check ? std::to_string(ports[k]) : numbers[k];
  }
  BenchRun Module(Kind kind, int n, uint32_t offset) {
    collector.want = kind == Kind::Check ? CCR_PORT_IN_CALL_ACCEPT_CONF : CCR_ROUTE_CONF;
    int64_t target = collector.answers.load() + n;
    double cpu0 = BenchCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
      size_t k = (offset + uint32_t(i)) % numbers.size();
      KerMessSendFrom(Request(kind, k), itf, collector.handle);
    }
    collector.WaitFor(target);
    return {BenchCpuSeconds() - cpu0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }

  // The module's statements for one request of the kind, from the server's log.
  std::vector<Statement> Capture(Kind kind) {
    std::string log = dir + "/server.log";
    Exec("alter system set log_statement = 'all'");
    Exec("select pg_reload_conf()");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::streamoff from;
    {
      std::ifstream in(log, std::ios::ate);
      from = in.tellg();
    }
    collector.want = kind == Kind::Check ? CCR_PORT_IN_CALL_ACCEPT_CONF : CCR_ROUTE_CONF;
    int64_t target = collector.answers.load() + 1;
    KerMess* probe = kind == Kind::Route   ? RouteRequest(router, kProbeNumber)
                     : kind == Kind::Check ? CheckRequest(kProbePort)
                     : kind == Kind::Cyclic
                         ? RouteRequest(bundle, kProbeNumber, CC_E_DEST_TYPE_BUNDLE)
                         : RouteRequest(complex, kProbeNumber, CC_E_DEST_TYPE_COMPLEX_ROUTER);
    KerMessSendFrom(probe, itf, collector.handle);
    collector.WaitFor(target);
    Exec("alter system reset log_statement");
    Exec("select pg_reload_conf()");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ReadStatements(log, from, PQbackendPID(admin),
                          kind == Kind::Check ? std::to_string(kProbePort) : std::string(kProbeNumber));
  }

  std::vector<RawConn> OpenRaw(const std::vector<Statement>& sts) {
    std::vector<RawConn> conns(static_cast<size_t>(connections));
    for (RawConn& c : conns) {
      c.pg = bench_cluster::Connect(port, password, kDb);
      for (const Statement& st : sts) {
        if (!st.prepared || c.names.count(st.text)) continue;
        std::string name = "b" + std::to_string(c.names.size());
        PQclear(PQprepare(c.pg, name.c_str(), st.text.c_str(), int(st.params.size()), nullptr));
        c.names[st.text] = name;
      }
    }
    return conns;
  }

  // The same statements per request from one thread per connection, n requests in all.
  BenchRun Raw(std::vector<RawConn>& conns, const std::vector<Statement>& sts, Kind kind, int n,
               uint32_t offset, std::atomic<int64_t>* failed) {
    std::atomic<int> next{0};
    double cpu0 = BenchCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (RawConn& c : conns) {
      threads.emplace_back([&, conn = &c] {
        for (int i; (i = next.fetch_add(1)) < n;) {
          size_t k = (offset + uint32_t(i)) % numbers.size();
          std::string value = RawValue(kind, k);
          for (const Statement& st : sts) {
            PGresult* r = RunStatement(conn, st, value);
            ExecStatusType s = PQresultStatus(r);
            if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) (*failed)++;
            Touch(r);
            PQclear(r);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    return {BenchCpuSeconds() - cpu0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }
};

// How many of the side's statements the server runs at once, sampled every 2 ms on a connection
// of its own while the side runs: the side's concurrency over the round (first, middle and last
// third).
struct InFlight {
  PGconn* pg = nullptr;
  std::atomic<bool> stop{false};
  std::vector<int> samples;
  std::thread thread;
  explicit InFlight(Bench* b) {
    if (!b) return;
    pg = bench_cluster::Connect(b->port, b->password, kDb);
    thread = std::thread([this] {
      while (!stop.load()) {
        PGresult* r = PQexec(pg,
                             "select count(*) from pg_stat_activity where state = 'active' and "
                             "pid <> pg_backend_pid() and datname = current_database()");
        if (PQntuples(r) == 1) samples.push_back(atoi(PQgetvalue(r, 0, 0)));
        PQclear(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::string Stop() {
    if (!pg) return "";
    stop = true;
    thread.join();
    PQfinish(pg);
    std::string out = "    statements in flight:";
    size_t third = samples.size() / 3;
    for (size_t part = 0; part < 3 && third > 0; part++) {
      double sum = 0;
      for (size_t i = part * third; i < (part + 1) * third; i++) sum += samples[i];
      char text[32];
      snprintf(text, sizeof text, " %.1f", sum / double(third));
      out += text;
    }
    return out + "\n";
  }
};

struct KindResult {
  double moduleRate = 0, rawRate = 0, ratio = 0, moduleUs = 0, rawUs = 0;
  size_t statements = 0;
  bool ok = false;
};

KindResult Compare(Bench& b, Kind kind, int n, uint32_t rounds) {
  KindResult k;
  const char* name = KindName(kind);
  std::vector<Statement> sts = b.Capture(kind);
  k.statements = sts.size();
  printf("%s: %zu statements per request\n", name, sts.size());
  for (const Statement& st : sts)
    printf("  %s%s (%zu parameters)\n", st.prepared ? "[prepared] " : "", st.text.substr(0, 150).c_str(),
           st.params.size());
  if (sts.empty()) {
    fprintf(stderr, "zrlib_ccr_bench: no statements of the %s read from the server's log\n", name);
    return k;
  }
  std::vector<RawConn> conns = b.OpenRaw(sts);
  std::atomic<int64_t> failed{0};
  // Both sides warm: the pool's connections and prepared statements, the raw ones.
  b.Module(kind, 50 * b.connections, 0);
  b.Raw(conns, sts, kind, 50 * b.connections, 0, &failed);
  std::vector<double> mod, raw, ratio, modUs, rawUs;
  int64_t wrong0 = b.collector.wrong.load();
  for (uint32_t r = 0; r < rounds; r++) {
    uint32_t offset = 7919u * (r + 1);
    BenchRun m, w;
    std::string moduleThreads, rawThreads;
    auto runModule = [&] {
      auto t0 = b.threads ? ThreadSnapshot() : std::map<int, ThreadTimes>();
      DbItfPoolCounts c0, c1;
      DbItfPoolCountsGet(b.dbItf, &c0);
      InFlight sampler(b.threads ? &b : nullptr);
      m = b.Module(kind, n, offset);
      DbItfPoolCountsGet(b.dbItf, &c1);
      if (b.threads) {
        char pool[160];
        snprintf(pool, sizeof pool,
                 "    pool: %llu permit waits, %llu hand-offs, %llu rests with requests waiting\n",
                 (unsigned long long)(c1.PermitWaits - c0.PermitWaits),
                 (unsigned long long)(c1.HandOffs - c0.HandOffs),
                 (unsigned long long)(c1.RestsWithWork - c0.RestsWithWork));
        moduleThreads = ThreadReport(t0, ThreadSnapshot(), n) + sampler.Stop() + pool;
      }
    };
    auto runRaw = [&] {
      auto t0 = b.threads ? ThreadSnapshot() : std::map<int, ThreadTimes>();
      InFlight sampler(b.threads ? &b : nullptr);
      w = b.Raw(conns, sts, kind, n, offset, &failed);
      if (b.threads) rawThreads = ThreadReport(t0, ThreadSnapshot(), n) + sampler.Stop();
    };
    if (r % 2 == 0) {
      runModule();
      runRaw();
    } else {
      runRaw();
      runModule();
    }
    printf(
        "round %u %s  module %8.0f/s (%5.1f CPU us each)  raw %8.0f/s (%5.1f CPU us each)  ratio %.2f  load "
        "%.1f\n",
        r + 1, name, n / m.seconds, m.cpuSeconds * 1e6 / n, n / w.seconds, w.cpuSeconds * 1e6 / n,
        w.seconds / m.seconds, BenchLoadAverage());
    if (b.threads)
      printf("  module's threads per request:\n%s  raw threads per request:\n%s", moduleThreads.c_str(),
             rawThreads.c_str());
    mod.push_back(n / m.seconds);
    raw.push_back(n / w.seconds);
    ratio.push_back(w.seconds / m.seconds);
    modUs.push_back(m.cpuSeconds * 1e6 / n);
    rawUs.push_back(w.cpuSeconds * 1e6 / n);
  }
  for (RawConn& c : conns) PQfinish(c.pg);
  k.moduleRate = BenchMedian(mod);
  k.rawRate = BenchMedian(raw);
  k.ratio = BenchMedian(ratio);
  k.moduleUs = BenchMedian(modUs);
  k.rawUs = BenchMedian(rawUs);
  k.ok = failed.load() == 0 && b.collector.wrong.load() == wrong0;
  if (!k.ok)
    fprintf(stderr, "zrlib_ccr_bench: %lld raw statements failed, %lld wrong answers\n",
            (long long)failed.load(), (long long)(b.collector.wrong.load() - wrong0));
  printf("median %s: module %.0f/s (%.1f CPU us), raw %.0f/s (%.1f CPU us), ratio %.2f\n", name, k.moduleRate,
         k.moduleUs, k.rawRate, k.rawUs, k.ratio);
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  int routes = 20000, checks = 10000, cyclic = 5000, complexes = 20000;
  bool onlyGroups = false;
  uint32_t rounds = 5;
  Bench b;
  for (int i = 1; i < argc; i++) {
    auto arg = [&](const char* name) { return !strcmp(argv[i], name) && i + 1 < argc; };
    if (!strcmp(argv[i], "--help")) {
      printf(
          "usage: zrlib_ccr_bench [--routes N] [--checks N] [--cyclic N] [--complex N] [--rounds R]\n"
          "                       [--connections N] [--groups] [--threads]\n"
          "  number routes, port checks, a cyclic bundle of 10 and a complex router of 100 records\n"
          "  through the routing module beside raw libpq running the same statements, on a private\n"
          "  cluster; --groups measures only the bundle and the complex router; --threads prints each\n"
          "  side's time per request by thread name (run, run-queue wait, switches) after every round\n");
      return 0;
    }
    if (arg("--routes"))
      routes = atoi(argv[++i]);
    else if (arg("--checks"))
      checks = atoi(argv[++i]);
    else if (arg("--rounds"))
      rounds = uint32_t(atoi(argv[++i]));
    else if (arg("--connections"))
      b.connections = atoi(argv[++i]);
    else if (arg("--cyclic"))
      cyclic = atoi(argv[++i]);
    else if (arg("--complex"))
      complexes = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--groups"))
      onlyGroups = true;
    else if (!strcmp(argv[i], "--threads"))
      b.threads = true;
    else {
      fprintf(stderr, "zrlib_ccr_bench: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (routes <= 0 || checks <= 0 || cyclic <= 0 || complexes <= 0 || rounds == 0 || b.connections <= 0) {
    fprintf(stderr, "zrlib_ccr_bench: counts must be above 0\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("load average at start: %.2f\n", BenchLoadAverage());
  if (!b.Setup()) {
    fprintf(stderr, "zrlib_ccr_bench: the cluster or the DBItf thread did not start (%s)\n", b.dir.c_str());
    if (!b.dir.empty()) bench_cluster::Stop(b.dir, "zrlib_ccr_bench");
    return 1;
  }
  bool ok = true;
  if (!onlyGroups) {
    ok = Compare(b, Kind::Route, routes, rounds).ok && ok;
    ok = Compare(b, Kind::Check, checks, rounds).ok && ok;
  }
  ok = Compare(b, Kind::Cyclic, cyclic, rounds).ok && ok;
  ok = Compare(b, Kind::Complex, complexes, rounds).ok && ok;
  printf("load average at end: %.2f\n", BenchLoadAverage());
  if (b.admin) PQfinish(b.admin);
  bench_cluster::Stop(b.dir, "zrlib_ccr_bench");
  return ok ? 0 : 1;
}
