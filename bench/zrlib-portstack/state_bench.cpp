// Port state reports through the "PsPort" module against pgbench running the module's own UPDATE
// on the same cluster with one connection, alternating in one run. A private cluster is started
// with scripts/pg-test-cluster and stopped at the end.
//
//   zrlib_portstack_state_bench [RUNS [REPORTS]]   (default 5 runs of 5000 reports)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"
#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/PsStack.h"

namespace {

constexpr uint16_t kJobGroup = 94;  // a group no module of this catalogue uses
constexpr PS_T_VIRT_ADDR kAddr = 4097;
constexpr int32_t kSyncPhys = 999999;

// The port's owner: counts the answers to its DB_GET_VADDR_REQ for the sync address.
struct Owner {
  std::atomic<int> Syncs{0};
};
Owner g_owner;
uint32_t OwnerSize() {
  return 4;
}
void OwnerCreate(void*, void*) {
  KerSetReady(1);
}
int OwnerHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_PS_PORT && m->Id == KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND) {
    auto* phys = static_cast<int32_t*>(PsMsgIe(m, IE_PS_PHYS_ADDR, 4));
    if (phys && *phys == kSyncPhys) g_owner.Syncs.fetch_add(1);
  }
  return 0;
}

void RegisterModules(DbItf* itf) {
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {PsDbCallControlStandInTables(), PsDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    t.push_back(nullptr);
    return t;
  }();
  DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
  ApiDbItfModuleRegister(itf, PsPortDbModuleDesc());
  ApiDbItfModuleRegister(itf, PsCommonDbModuleDesc());
  bench_cluster::RegisterJobs(itf, kJobGroup, "PsBenchJobs");
}

uint32_t g_counter = 1;

void Report(KER_T_HANDLE itf, KER_T_HANDLE from, int32_t state, int32_t attr) {
  KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_SET_STATE_REQ, &kAddr, 64);
  PS_S_PORT_DB_STATE st{state, attr};
  KerMessAddIe(&m, &st, IE_PS_PORT_DB_STATE, sizeof(st));
  uint32_t c = g_counter++ & 0x1fffffffu;
  KerMessAddIe(&m, &c, DBITF_IE_STATE_COUNTER, 4);
  KerMessSendFrom(m, itf, from);
}

// Every report before it was handled once the module answers this question (it is not parallel).
void Sync(KER_T_HANDLE itf, KER_T_HANDLE from) {
  int before = g_owner.Syncs.load();
  KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_GET_VADDR_REQ, nullptr, 32);
  int32_t phys = kSyncPhys;
  KerMessAddIe(&m, &phys, IE_PS_PHYS_ADDR, 4);
  KerMessSendFrom(m, itf, from);
  while (g_owner.Syncs.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

double ModuleRun(KER_T_HANDLE itf, KER_T_HANDLE owner, int reports) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reports; ++i) Report(itf, owner, i % 2 ? 7 : 6, i % 2 ? 2 : 1);
  Sync(itf, owner);
  return reports / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// pgbench -c 1 with the module's statement, the counter rising by one per statement and the state
// alternating 6/1 and 7/2 as the module's reports do. The module's command runs unprepared with its
// values bound (one parse, bind and execute per report), so pgbench runs it the same way
// (-M extended: the values go as parameters of an unnamed statement); -M prepared is kept as a
// second anchor to show what a prepared command would gain.
double PgbenchRun(const std::string& dir, const std::string& port, int reports, const char* mode) {
  std::string script = dir + "/state.sql";
  {
    std::ofstream f(script);
    f << "\\set c :c + 1\n"
         "\\set v 4097\n"
         "\\set n :c % 536870912\n"
         "\\set s 6 + :c % 2\n"
         "\\set a 1 + :c % 2\n"
         "update PS_PORT_INFO set (StateCounter,State,StateAttr,StateInfo)=(:n,:s,:a,null) "
         "where :v = VirtAddr and zrf_dbitfstatecountercheck(:n,StateCounter) and State > 3;\n";
  }
  std::string cmd = "PGPASSWORD=$(cat " + dir + "/password) pgbench -n -M " + mode + " -c 1 -t " +
                    std::to_string(reports) + " -D c=" + std::to_string(g_counter + 1000000) +
                    " -h 127.0.0.1 -p " + port + " -U postgres -f " + script + " bench 2>&1";
  g_counter += 2000000 + uint32_t(reports);  // the module's next reports stay newer
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  double tps = 0;
  char line[512];
  while (fgets(line, sizeof line, p))
    if (strstr(line, "tps = ")) sscanf(strstr(line, "tps = ") + 6, "%lf", &tps);
  pclose(p);
  return tps;
}

// The port's stored counter and state, read with psql: shows that both sides really update the row.
std::string Stored(const std::string& dir, const std::string& port) {
  std::string cmd =
      "PGPASSWORD=$(cat " + dir + "/password) psql -XAtq -h 127.0.0.1 -p " + port +
      " -U postgres -d bench -c \"select StateCounter||'/'||State||'/'||StateAttr from PS_PORT_INFO "
      "where VirtAddr=4097\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    printf(
        "usage: zrlib_portstack_state_bench [RUNS [REPORTS]]\n"
        "Alternates port state reports through the \"PsPort\" module and pgbench -c 1 running the\n"
        "same UPDATE on a private test cluster; prints each run, the medians, the ratio and the\n"
        "load average.\n");
    return 0;
  }
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  int reports = argc > 2 ? atoi(argv[2]) : 5000;
  if (runs < 1 || reports < 1) {
    fprintf(stderr, "zrlib_portstack_state_bench: RUNS and REPORTS must be positive\n");
    return 2;
  }
  std::string dir, port, password;
  if (!bench_cluster::Start(&dir, &port, &password)) {
    fprintf(stderr, "zrlib_portstack_state_bench: the cluster did not start\n");
    return 1;
  }
  KER_T_HANDLE itf = bench_cluster::StartDbItf(port, password, "bench", 2, RegisterModules);
  if (!itf) {
    fprintf(stderr, "zrlib_portstack_state_bench: the database layer did not start\n");
    bench_cluster::Stop(dir, "zrlib_portstack_state_bench");
    return 1;
  }
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = "PsBenchOwner";
  d.ContextSize = OwnerSize;
  d.Create = OwnerCreate;
  d.Handler = OwnerHandler;
  KER_T_HANDLE owner = KerThreadCreate(&d);
  // A purely virtual port, assigned to the owner as its stack.
  bench_cluster::RunJob(itf, kJobGroup, [&](DbItf* x) {
    ApiDbItfCommandText(
        x, "insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (4097,'bench',-1,983040)");
    PsDbPortAssignActive(x, kAddr, 0, owner);
  });
  ModuleRun(itf, owner, reports / 10);  // warm-up of both
  printf("after the module's reports: counter/state/attr %s (last sent %u)\n", Stored(dir, port).c_str(),
         (g_counter - 1) & 0x1fffffffu);
  PgbenchRun(dir, port, reports / 10, "extended");
  printf("after pgbench: %s\n", Stored(dir, port).c_str());
  std::vector<double> module, pgb, prep, ratio, ratioPrep;
  printf("run  PsPort reports/s  pgbench -M extended tps  ratio  pgbench -M prepared tps  ratio\n");
  for (int r = 0; r < runs; ++r) {
    double a = ModuleRun(itf, owner, reports);
    double b = PgbenchRun(dir, port, reports, "extended");
    double c = PgbenchRun(dir, port, reports, "prepared");
    module.push_back(a);
    pgb.push_back(b);
    prep.push_back(c);
    ratio.push_back(b > 0 ? a / b : 0);
    ratioPrep.push_back(c > 0 ? a / c : 0);
    printf("%3d  %16.0f  %23.0f  %5.2f  %23.0f  %5.2f\n", r + 1, a, b, b > 0 ? a / b : 0, c, c > 0 ? a / c : 0);
    fflush(stdout);
  }
  printf("median  %12.0f  %23.0f  %5.2f  %23.0f  %5.2f   load average %.2f\n", BenchMedian(module),
         BenchMedian(pgb), BenchMedian(ratio), BenchMedian(prep), BenchMedian(ratioPrep), BenchLoadAverage());
  printf("after the runs: %s\n", Stored(dir, port).c_str());
  bench_cluster::Stop(dir, "zrlib_portstack_state_bench");
  return 0;
}
