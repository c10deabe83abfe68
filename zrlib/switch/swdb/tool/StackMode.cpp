// zr-sw-probe --stack ADDR: a port stack of the VoIP thread's settings with one purely virtual port
// on the real "PsPort" and "PsCommon" modules, a protocol side that answers the port's stack
// requests, and doubles of call processing (answers the port login) and of the short-message
// service. It brings the port from login to a started port logged in to call processing and prints
// every message the doubles and the protocol side get, the assignments of the port the stack is
// told of, and each state the port's PS_PORT_INFO row takes.
#include "zrlib/switch/swdb/tool/StackMode.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "zrlib/db/db/DbSchema.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/PsStack.h"

namespace {

enum : uint32_t { kTypeDb = 26, kTypeCp = 34, kTypeMs = 39, kTypeSw = 32, kTypeRm = 3 };
enum : uint32_t { kPortDb = 0, kPortCp = 1, kPortMs = 2, kPortSw = 3, kPortRm = 4 };
constexpr int32_t kConfigIe = 1736;  // the VoIP thread's port configuration container
constexpr uint16_t kJobGroup = 94;   // the probe's own worker jobs; no module of the catalogue uses it

PS_T_VIRT_ADDR g_addr = 0;
std::atomic<int> g_cpLogins{0};
std::atomic<int> g_cpLogouts{0};
std::atomic<int> g_msLogins{0};
std::atomic<int> g_stackReady{0};
std::atomic<int> g_configAsked{0};  // the protocol side got STACK_CONFIG_REQ; the run answers it
std::atomic<int> g_assignInds{0};   // DB_VADDR_ASSIGN_IND of the probe's port the stack got
KER_T_HANDLE g_stack = 0;

// ---- jobs on a DB worker ----
struct Job {
  std::function<void(DbItf*)> Fn;
  std::atomic<int> Done{0};
};
void JobHandler(DbItf* itf, void*) {
  Job* job = nullptr;
  memcpy(&job, KerMessPayload(ApiDbItfCurrentMess()), sizeof job);
  job->Fn(itf);
  job->Done = 1;
}
bool RunJob(KER_T_HANDLE itf, std::function<void(DbItf*)> fn) {
  Job job;
  job.Fn = std::move(fn);
  Job* p = &job;
  KerMess* m = KerMessNew(kJobGroup, 1, sizeof p);
  memcpy(KerMessPayload(m), &p, sizeof p);
  m->Len = sizeof p;
  KerMessSendFrom(m, itf, 0);
  for (int i = 0; i < 10000 && !job.Done.load(); ++i) usleep(1000);
  if (job.Done.load()) return true;
  // The worker still holds the job: wait for it rather than leave it a dangling closure.
  while (!job.Done.load()) usleep(1000);
  return false;
}

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kOneInt[] = {kInt};
const DbCursor kPortRow = {"ZR_SW_PROBE_PORT_INFO", &PS_PORT_INFO, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kVirtAddrRow = {"ZR_SW_PROBE_VIRT_ADDR", &PS_VIRT_ADDR, nullptr, nullptr, 0, 1, kOneInt, {}};

std::string PortState(KER_T_HANDLE itf) {
  std::string out = "no row";
  RunJob(itf, [&](DbItf* x) {
    auto* row = static_cast<PS_S_PORT_INFO_ROW*>(
        ApiDbItfGetSql(x, "select * from PS_PORT_INFO where VirtAddr=$1", &kPortRow, 1, g_addr));
    if (row)
      out = std::to_string(row->State) + "/" + std::to_string(row->StateAttr) + "/" +
            (row->StateInfo ? "'" + std::string(row->StateInfo) + "'" : std::string("null"));
  });
  return out;
}

// ---- doubles and the protocol side ----
struct Peer {
  uint32_t Type;
  const char* Tag;
};
uint32_t PeerSize() {
  return sizeof(Peer);
}
void PeerCreate(void* ctx, void* init) {
  memcpy(ctx, init, sizeof(Peer));
  auto* p = static_cast<Peer*>(ctx);
  if (p->Type) KerServeTypeId(p->Type, 1);
  KerSetReady(1);
}
const char* CpName(uint16_t id) {
  switch (id) {
    case KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND:
      return "CPM_VIRTUAL_PORT_LOGIN_IND";
    case KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND:
      return "CPM_VIRTUAL_PORT_LOGOUT_IND";
    default:
      return nullptr;
  }
}
const char* PortName(uint16_t id) {
  switch (id) {
    case KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ:
      return "STACK_CONFIG_REQ";
    case KER_MESS_ENUM_PS_PORT_STACK_START_REQ:
      return "STACK_START_REQ";
    case KER_MESS_ENUM_PS_PORT_STACK_STOP_REQ:
      return "STACK_STOP_REQ";
    default:
      return nullptr;
  }
}
void Answer(KerMess* m, uint16_t type) {
  KerMess* r = PsPortMsgCreate(type, static_cast<PS_T_VIRT_ADDR*>(PsMsgIe(m, IE_PS_VIRT_ADDR, 4)), 16);
  KerMessSend(r, m->SrcHandle);
}
int PeerHandler(void* ctx, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  auto* p = static_cast<Peer*>(ctx);
  std::string line = std::string(p->Tag) + " <- ";
  const char* name = m->Group == KER_MESS_GROUP_MS && m->Id == KER_MESS_ENUM_MS_MS_VIRTUAL_PORT_LOGIN_IND
                         ? "MS_VIRTUAL_PORT_LOGIN_IND"
                     : m->Group == KER_MESS_GROUP_CP      ? CpName(m->Id)
                     : m->Group == KER_MESS_GROUP_PS_PORT ? PortName(m->Id)
                                                          : nullptr;
  line += name ? name : std::to_string(m->Group) + "/" + std::to_string(m->Id);
  if (auto* a = static_cast<int32_t*>(PsMsgIe(m, IE_PS_VIRT_ADDR, 4))) line += " port " + std::to_string(*a);
  if (auto* lp = static_cast<IE_S_PORT_LOGIN_PARAMS*>(PsMsgIe(m, CP_IE_PORT_LOGIN_PARAMS, 4)))
    line += " Flags " + std::to_string(lp->Flags);
  if (auto* r = static_cast<int32_t*>(PsMsgIe(m, MS_IE_RESULT, 4))) line += " result " + std::to_string(*r);
  printf("%s\n", line.c_str());
  fflush(stdout);
  if (m->Group == KER_MESS_GROUP_CP && m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND) {
    KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
    KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
    KerMessSend(r, m->SrcHandle);
    g_cpLogins.fetch_add(1);
  } else if (m->Group == KER_MESS_GROUP_CP && m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND) {
    g_cpLogouts.fetch_add(1);
  } else if (m->Group == KER_MESS_GROUP_MS && m->Id == KER_MESS_ENUM_MS_MS_VIRTUAL_PORT_LOGIN_IND) {
    g_msLogins.fetch_add(1);
  } else if (m->Group == KER_MESS_GROUP_PS_PORT) {
    if (m->Id == KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ) g_configAsked.fetch_add(1);
    if (m->Id == KER_MESS_ENUM_PS_PORT_STACK_START_REQ) Answer(m, KER_MESS_ENUM_PS_PORT_STACK_START_CONF);
    if (m->Id == KER_MESS_ENUM_PS_PORT_STACK_STOP_REQ) Answer(m, KER_MESS_ENUM_PS_PORT_STACK_STOP_CONF);
  }
  return 0;
}
KER_T_HANDLE StartPeer(uint32_t type, const char* tag) {
  Peer p{type, tag};
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = tag;
  d.ContextSize = PeerSize;
  d.Create = PeerCreate;
  d.Handler = PeerHandler;
  d.InitBlock = &p;
  d.InitLen = sizeof p;
  return KerThreadCreate(&d);
}

// ---- the stack ----
struct StackCtx {
  PsStack Ps;
  PsPortOps Ops;
};
uint32_t StackSize() {
  return sizeof(StackCtx);
}
void StackCreate(void* ctx, void*) {
  auto* x = static_cast<StackCtx*>(ctx);
  PsPortOpsInitDefaults(&x->Ops);
  PsStack* s = &x->Ps;
  s->Self = s;
  s->Group = 98;
  s->DbPort = kPortDb;
  s->CpPort = kPortCp;
  s->MsPort = kPortMs;
  s->SwPort = kPortSw;
  s->RmPort = kPortRm;
  s->StackId = PS_PORT_PROTOCOL_STACK_ID_QOV_VOIP;
  s->PortTraceId = PS_TRACE_ID_QOV_VOIP_PORT;
  s->ConnTraceId = PS_TRACE_ID_QOV_VOIP_CONN;
  s->ConfigReqType = 1;
  s->ConfigIeId = kConfigIe;
  s->StackStateOnLogin = 2;
  s->DisconnectTime = 1000;
  s->PortOps = &x->Ops;
  PsStackInit(s);
  KerPortsCreate(5, 1);
  KerPortBind(kPortDb, kTypeDb);
  KerPortBind(kPortCp, kTypeCp);
  KerPortBind(kPortMs, kTypeMs);
  KerPortBind(kPortSw, kTypeSw);
  KerPortBind(kPortRm, kTypeRm);
}
void StackDestroy(void* ctx) {
  PsStackDestroy(&static_cast<StackCtx*>(ctx)->Ps);
}
int StackHandler(void* ctx, KerMess* m) {
  PsStack* s = &static_cast<StackCtx*>(ctx)->Ps;
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      if (m->Id == 13) {
        PsStackOnStart(s);
        g_stackReady.store(1);
      }
      PsStackOnSystemMsg(s, m);
      return PsStackHandlerResult(s);
    case KER_MESS_GROUP_CP:
      if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP) {
        if (PsPort* p = PsStackFindPortByMsg(s, m, nullptr)) PsPortOnCpLoginResp(p);
      } else if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP) {
        PsStackOnCrAllocResp(s, m);
      }
      break;
    case KER_MESS_GROUP_SW:
      PsStackOnSwMsg(s, m);
      break;
    case KER_MESS_GROUP_SW_CONTROL:
      PsStackOnSwControlMsg(s, m);
      break;
    case KER_MESS_GROUP_APIPSCOMMON:
      PsStackOnCommonMsg(s, m);
      break;
    case KER_MESS_GROUP_PS_PORT:
      if (m->Id == KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND) {
        auto* a = static_cast<int32_t*>(PsMsgIe(m, IE_PS_VIRT_ADDR, 4));
        auto* id = static_cast<int32_t*>(PsMsgIe(m, IE_PS_PORT_STACK_ID, 4));
        if (a && *a == g_addr) {
          printf("port stack <- DB_VADDR_ASSIGN_IND port %d stack id %d\n", *a, id ? *id : -1);
          fflush(stdout);
          g_assignInds.fetch_add(1);
        }
      }
      PsStackOnPortMsg(s, m);
      break;
    default:
      break;
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& f, int ms) {
  for (int i = 0; i < ms && !f(); ++i) usleep(1000);
  return f();
}

// Prints each new state of the row until it reads `want` or the time is up.
bool Watch(KER_T_HANDLE itf, const std::string& want, std::string* last, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    std::string now = PortState(itf);
    if (now != *last) {
      printf("PS_PORT_INFO %d: State/StateAttr/StateInfo %s\n", g_addr, now.c_str());
      fflush(stdout);
      *last = now;
    }
    if (now.rfind(want, 0) == 0) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

void StackModeRegister(DbItf* itf) {
  ApiDbItfModuleRegister(itf, PsPortDbModuleDesc());
  ApiDbItfModuleRegister(itf, PsCommonDbModuleDesc());
  DbModDesc d{};
  d.Id = kJobGroup;
  d.Name = "SwProbeJobs";
  d.Handler = JobHandler;
  d.CtxSize = 8;
  ApiDbItfModuleRegister(itf, &d);
}

int StackModeRun(KER_T_HANDLE itf, int32_t addr) {
  g_addr = addr;
  KER_T_HANDLE proto = StartPeer(0, "protocol side");
  for (auto [type, tag] : {std::pair{kTypeCp, "CP double"}, std::pair{kTypeMs, "MS double"},
                           std::pair{kTypeSw, "SW double"}, std::pair{kTypeRm, "RM double"}})
    if (StartPeer(type, tag) <= 0) return 1;
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = "SwProbeStack";
  d.ContextSize = StackSize;
  d.Create = StackCreate;
  d.Destroy = StackDestroy;
  d.Handler = StackHandler;
  g_stack = KerThreadCreate(&d);
  if (proto <= 0 || g_stack <= 0 || !WaitFor([] { return g_stackReady.load() == 1; }, 5000)) {
    fprintf(stderr, "zr-sw-probe: the port stack did not start\n");
    return 1;
  }
  // A purely virtual port of the VoIP stack, its row assigned to the stack as its owner. The state
  // rows a killed earlier run left (the database outlives the probe) go first, so that the states
  // read are this run's. A PS_VIRT_ADDR row the run adds is a change the port module is told of:
  // its handler assigns the port again (the row back to NOT_LOGGED, the owners told once more). Run
  // after the login it would put the row back from LOGGED, so the row is added in the assignment's
  // own transaction, where that handler is sure to find the port assigned, and the run goes on only
  // when the stack has heard of both assignments.
  int assignments = 1;
  RunJob(itf, [&](DbItf* x) {
    ApiDbItfBegin(x);
    char sql[256];
    snprintf(sql, sizeof sql,
             "delete from PS_PORT_INFO_OWNERS where InfoId in (select Id from PS_PORT_INFO where VirtAddr=%d)", addr);
    ApiDbItfCommandText(x, sql);
    snprintf(sql, sizeof sql, "delete from PS_PORT_INFO where VirtAddr=%d", addr);
    ApiDbItfCommandText(x, sql);
    if (!ApiDbItfGetSql(x, "select * from PS_VIRT_ADDR where VirtAddr=$1 for update", &kVirtAddrRow, 1, addr)) {
      snprintf(sql, sizeof sql,
               "insert into PS_VIRT_ADDR (VirtAddr,Name,PhysAddr,StackId) values (%d,'zr-sw-probe %d',-1,%d)",
               addr, addr, int32_t(PS_PORT_PROTOCOL_STACK_ID_QOV_VOIP));
      ApiDbItfCommandText(x, sql);
      assignments = 2;
    }
    PsDbPortAssignActive(x, addr, 0, g_stack);
    ApiDbItfEnd(x, 2);
  });
  bool ok = WaitFor([assignments] { return g_assignInds.load() >= assignments; }, 10000);
  if (!ok)
    fprintf(stderr, "zr-sw-probe: the stack heard of %d of %d assignments of port %d\n", g_assignInds.load(),
            assignments, addr);
  std::string last;
  ok = Watch(itf, "4/0", &last, 2000) && ok;
  auto send = [&](uint16_t type, const char* cfg) {
    KerMess* m = PsPortMsgCreate(type, &addr, 64);
    if (cfg) KerMessAddIe(&m, cfg, kConfigIe, uint32_t(strlen(cfg) + 1));
    KerMessSendFrom(m, g_stack, proto);
  };
  printf("protocol side -> STACK_LOGIN_IND port %d\n", addr);
  send(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND, nullptr);
  ok = Watch(itf, "5/0", &last, 5000) && ok;
  printf("configuration service -> DB_STACK_CONFIG_IND port %d\n", addr);
  send(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, "zr-sw-probe");
  // The configuration is answered only once the row shows it, so CONFIG is seen before READY.
  auto configured = [&](int asked) {
    bool fine = WaitFor([asked] { return g_configAsked.load() == asked; }, 5000);
    fine = Watch(itf, "6/1", &last, 5000) && fine;
    printf("protocol side -> STACK_CONFIG_CONF port %d\n", addr);
    fflush(stdout);
    send(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF, nullptr);
    return Watch(itf, "7/2", &last, 5000) && fine;
  };
  ok = configured(1) && ok;
  ok = WaitFor([] { return g_cpLogins.load() >= 1; }, 5000) && ok;
  // A changed configuration of the READY port: it logs out, is configured and started again and
  // logs in again.
  printf("configuration service -> DB_STACK_CONFIG_IND port %d (changed)\n", addr);
  send(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, "zr-sw-probe changed");
  ok = configured(2) && ok;
  ok = WaitFor([] { return g_cpLogins.load() >= 2; }, 5000) && ok;
  usleep(100000);  // a further login would show here
  printf(
      "CP double: %d CPM_VIRTUAL_PORT_LOGIN_IND, %d CPM_VIRTUAL_PORT_LOGOUT_IND; MS double: %d "
      "MS_VIRTUAL_PORT_LOGIN_IND\n",
      g_cpLogins.load(), g_cpLogouts.load(), g_msLogins.load());
  fflush(stdout);
  return ok && g_cpLogins.load() == 2 && g_cpLogouts.load() == 1 && g_msLogins.load() == 1 ? 0 : 1;
}
