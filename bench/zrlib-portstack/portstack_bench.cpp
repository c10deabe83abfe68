// Connection round trips of the port stack on one scheduler thread: a connection is made, asks the
// CP double for its call reference (CPM_CR_ALLOC_IND), takes the answer (CPM_CR_ALLOC_RESP, the
// attach), and is torn down (CPM_CR_DETACH_IND), then the next one starts. Beside it, in the same
// program and alternating with it, a bare request/answer ping-pong between two kernel threads.
// Heap allocations are counted for the whole timed part of each run.
//
//   zrlib_portstack_bench [RUNS [ROUNDS]]   (default 5 runs of 200000 rounds)
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"
#include "zrlib/sip/portstack/PsStack.h"

// ---- heap allocation counter (the C library's allocator underneath) ----
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Constant-initialised, so allocations made before main can count already. Relaxed order is enough
// for a plain tally.
std::atomic<uint64_t> g_allocs{0};
// Defining malloc, calloc and realloc here replaces the C library's for the whole program,
// including operator new, which allocates through malloc. free needs no counterpart, since the
// blocks still come from the C library's allocator.
extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}
// Each call counts as one allocation, even if the block is resized in place.
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

enum : uint32_t { kTypeDb = 26, kTypeCp = 34, kTypeMs = 39, kTypeSw = 32, kTypeRm = 3 };
enum : uint32_t { kPortDb = 0, kPortCp = 1, kPortMs = 2, kPortSw = 3, kPortRm = 4 };
enum : uint16_t { kGoId = 1, kPingId = 2 };
constexpr PS_T_VIRT_ADDR kAddr = 4097;
// StackCreate gives the stack this id as ConfigIeId, and main sends the configuration text under
// it; the two have to agree.
constexpr int32_t kConfigIe = 1736;

// ---- doubles ----
// A thread serving a type: the CP double answers the port login and each call-reference request;
// the others take what they get.
struct Peer {
  uint32_t Type;
  // Set on the scheduler thread and polled by main through Wait.
  std::atomic<int> LoggedIn{0};
  // Only the CP double uses it: the first request gets 1000, the next 1001.
  CP_CR NextCr = 1000;
};
// The context holds just a pointer. The Peer itself lives in main's array, which therefore has to
// outlast the kernel threads.
uint32_t PeerSize() {
  return sizeof(Peer*);
}
void PeerCreate(void* ctx, void* init) {
  Peer* p = *static_cast<Peer**>(init);
  *static_cast<Peer**>(ctx) = p;
  // Registers the type number that StackCreate binds a port to; main starts the peers before the
  // stack.
  KerServeTypeId(p->Type, 1);
  KerSetReady(1);
}
int PeerHandler(void* ctx, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  Peer* p = *static_cast<Peer**>(ctx);
  if (p->Type != kTypeCp || m->Group != KER_MESS_GROUP_CP) return 0;
  if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND) {
    KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
    KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
    KerMessSend(r, m->SrcHandle);
    // Stored after the answer is sent, which does not mean the stack has handled it; main sleeps a
    // little longer for that reason.
    p->LoggedIn.store(1);
  } else if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND) {
    KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP, 32);
    // The request's reference goes back with the new call reference, since the stack gets nothing
    // but this message to find the waiting connection by.
    KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
    CP_CR cr = p->NextCr++;
    KerMessAddIe(&r, &cr, CP_IE_CR, 4);
    KerMessSend(r, m->SrcHandle);
  }
  return 0;
}
KER_T_HANDLE StartPeer(Peer* p, const char* name) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = name;
  d.ContextSize = PeerSize;
  d.Create = PeerCreate;
  d.Handler = PeerHandler;
  d.InitBlock = &p;
  d.InitLen = sizeof p;
  return KerThreadCreate(&d);
}

// ---- the stack ----
// Connections come from a free list the stack fills once, so a round allocates no connection.
struct BenchConn {
  // Has to stay the first member: ConnDestroy casts the PsConn pointer straight back to BenchConn.
  PsConn Base;
  // Kept outside Base, so resetting the connection in Round leaves it alone.
  BenchConn* NextFree;
};
struct StackCtx {
  PsStack Ps;
  PsPortOps Ops;
  BenchConn Conns[4];
  BenchConn* Free;
  // Rounds still to finish, loaded from the payload of the kGoId message.
  int64_t Left;
  std::atomic<int>* Done;
};
// The ConnDestroy hook receives only the connection, so it reaches the free list through this
// pointer.
StackCtx* g_stack = nullptr;

// Teardown comes first, because once the connection is on the list the next Round may take and
// overwrite it. The list is last in, first out: with one connection open at a time, the same
// element serves round after round.
void ConnDestroy(PsConn* c) {
  PsConnTeardown(c);
  auto* b = reinterpret_cast<BenchConn*>(c);
  b->NextFree = g_stack->Free;
  g_stack->Free = b;
}

// Starts one round and returns after asking for the call reference. The rest happens in
// StackHandler when the CP double's answer arrives, so successive rounds do not nest on the call
// stack.
void Round(StackCtx* s) {
  BenchConn* b = s->Free;
  s->Free = b->NextFree;
  PsConn* c = &b->Base;
  *c = PsConn{};
  // Set after the reset above, which clears whatever the previous round left in the connection.
  c->Self = c;
  c->Stack = &s->Ps;
  // Looked up in every round, so the hash lookup is part of the measured cost. The port exists by
  // then, because main logs it in before the first kGoId.
  c->Port = static_cast<PsPort*>(KerHashFind(&s->Ps.Ports, &kAddr));
  c->Cr = c->Tid = -1;
  c->ConnType = APIPSCOMMON_E_CON_TYPE_CALL;
  PsConnInit(c);
  PsConnRequestCr(c);
}

uint32_t StackSize() {
  return sizeof(StackCtx);
}
void StackCreate(void* ctx, void*) {
  auto* x = static_cast<StackCtx*>(ctx);
  g_stack = x;
  PsPortOpsInitDefaults(&x->Ops);
  // Has to follow PsPortOpsInitDefaults, which would otherwise put its own default back.
  x->Ops.ConnDestroy = ConnDestroy;
  PsStack* s = &x->Ps;
  s->Self = s;
  s->Group = 98;
  s->DbPort = kPortDb;
  s->CpPort = kPortCp;
  s->MsPort = kPortMs;
  s->SwPort = kPortSw;
  s->RmPort = kPortRm;
  s->StackId = PS_PORT_PROTOCOL_STACK_ID_QOV_VOIP;
  s->ConfigReqType = 1;
  s->ConfigIeId = kConfigIe;
  s->StackStateOnLogin = 2;
  s->DisconnectTime = 1000;
  s->PortOps = &x->Ops;
  PsStackInit(s);
  // Pushes each element at the front, so Conns[3] ends up first and Conns[0] last. Free is read
  // before it is ever assigned, so the list ends in null only if the context memory arrives
  // zeroed.
  for (BenchConn& b : x->Conns) {
    b.NextFree = x->Free;
    x->Free = &b;
  }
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
  auto* x = static_cast<StackCtx*>(ctx);
  PsStack* s = &x->Ps;
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      if (m->Id == 13) PsStackOnStart(s);
      PsStackOnSystemMsg(s, m);
      return PsStackHandlerResult(s);
    case KER_MESS_GROUP_PRIVATE:
      // A message too short to hold the round count is ignored, so no run starts from it.
      if (m->Id == kGoId && m->Len >= sizeof(int64_t)) {
        memcpy(&x->Left, KerMessPayload(m), sizeof(int64_t));
        Round(x);
      }
      break;
    case KER_MESS_GROUP_CP:
      if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP) {
        if (PsPort* p = PsStackFindPortByMsg(s, m, nullptr)) PsPortOnCpLoginResp(p);
      } else if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP) {
        // A null result means no connection took the answer; then nothing is torn down and the
        // round is not counted.
        if (PsConn* c = PsStackOnCrAllocResp(s, m)) {
          x->Ops.ConnDestroy(c);
          // With Left at 3, the answers bring it to 2 and 1, each starting another round, and then
          // to 0, which sets Done: exactly 3 rounds.
          if (--x->Left > 0)
            Round(x);
          else
            x->Done->store(1, std::memory_order_release);
        }
      }
      break;
    case KER_MESS_GROUP_APIPSCOMMON:
      PsStackOnCommonMsg(s, m);
      break;
    case KER_MESS_GROUP_PS_PORT:
      PsStackOnPortMsg(s, m);
      break;
    default:
      break;
  }
  return 0;
}

// ---- the bare ping-pong ----
struct Pong {
  // main fills this in once both threads exist, since each needs the other's handle, and before
  // the first kGoId is sent.
  KER_T_HANDLE Other;
  int64_t Left;
  std::atomic<int>* Done;
  // Only the starter counts rounds and reports the end; the other side answers every ping.
  bool Starter;
};
uint32_t PongSize() {
  return sizeof(Pong*);
}
void PongCreate(void* ctx, void* init) {
  *static_cast<Pong**>(ctx) = *static_cast<Pong**>(init);
}
// The go message sets Left and falls through to send the first ping. With Left at 2, the first
// answer brings it to 1 and triggers another ping, the second brings it to 0 and ends the run: 2
// round trips, 4 messages.
int PongHandler(void* ctx, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  Pong* p = *static_cast<Pong**>(ctx);
  if (m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  if (m->Id == kGoId) memcpy(&p->Left, KerMessPayload(m), sizeof(int64_t));
  if (p->Starter && m->Id == kPingId && --p->Left <= 0) {
    p->Done->store(1, std::memory_order_release);
    return 0;
  }
  KerMess* r = KerMessNew(KER_MESS_GROUP_PRIVATE, kPingId, 16);
  int32_t v = 1;
  KerMessAddIe(&r, &v, IE_REFERENCE, 4);
  KerMessSend(r, p->Other);
  return 0;
}
KER_T_HANDLE StartPong(Pong* p, const char* name) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = name;
  d.ContextSize = PongSize;
  d.Create = PongCreate;
  d.Handler = PongHandler;
  d.InitBlock = &p;
  d.InitLen = sizeof p;
  return KerThreadCreate(&d);
}

void SendGo(KER_T_HANDLE to, int64_t rounds) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kGoId, sizeof(rounds));
  memcpy(KerMessPayload(m), &rounds, sizeof(rounds));
  // The payload is written directly, so the length is set by hand; StackHandler checks it before
  // reading the count.
  m->Len = sizeof(rounds);
  // main is no kernel thread with a handle of its own, so the receiver is named as sender too.
  KerMessSendFrom(m, to, to);
}

struct Result {
  double PerSecond;
  double AllocsPerRound;
};
// Clears the flag before the go message, or the previous run's 1 would end the wait at once. The
// end is noticed only at the next 200 microsecond poll, so a very small round count looks slower
// than it is.
Result Timed(KER_T_HANDLE to, int64_t rounds, std::atomic<int>* done) {
  done->store(0);
  uint64_t a0 = g_allocs.load();
  auto t0 = std::chrono::steady_clock::now();
  SendGo(to, rounds);
  while (!done->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Counts allocations from all threads, the go message included: 400000 during 200000 rounds give
  // 2.0 per round.
  return {double(rounds) / s, double(g_allocs.load() - a0) / double(rounds)};
}

// Gives up after 5000 sleeps of 1 ms, so at least 5 s, then reads the flag once more for the
// result.
bool Wait(std::atomic<int>& flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load() != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    printf(
        "usage: zrlib_portstack_bench [RUNS [ROUNDS]]\n"
        "Alternates a bare two-thread kernel ping-pong and port-stack connection round trips\n"
        "(create, call reference from the CP double, attach, teardown) on one scheduler thread;\n"
        "prints each run, the medians, the ratio and the load average.\n");
    return 0;
  }
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  int64_t rounds = argc > 2 ? atoll(argv[2]) : 200000;
  // atoi and atoll return 0 for text that is no number, so this rejects such arguments as well.
  if (runs < 1 || rounds < 1) {
    fprintf(stderr, "zrlib_portstack_bench: RUNS and ROUNDS must be positive\n");
    return 2;
  }
  KerStartParams p;
  KerStartParamsInit(&p);
  // One scheduler thread for both measurements, so neither gains from running its two sides in
  // parallel.
  p.SchedulerThreads = 1;
  KerInit(&p, nullptr);
  KerWaitStarted();

  // The order matters: the login wait below reads peers[1], the CP double.
  Peer peers[5] = {{kTypeDb}, {kTypeCp}, {kTypeMs}, {kTypeSw}, {kTypeRm}};
  for (Peer& peer : peers)
    if (StartPeer(&peer, "BenchPeer") <= 0) return 1;
  std::atomic<int> done{0};
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = "BenchStack";
  d.ContextSize = StackSize;
  d.Create = StackCreate;
  d.Destroy = StackDestroy;
  d.Handler = StackHandler;
  KER_T_HANDLE stack = KerThreadCreate(&d);
  while (!g_stack) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_stack->Done = &done;
  // The port: logged in, configured, started, without cause maps, logged in to the CP double.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto portMsg = [&](uint16_t type, const char* cfg) {
    KerMess* m = PsPortMsgCreate(type, &kAddr, 64);
    // The length includes the terminating zero, so "cfg" goes out as 4 bytes.
    if (cfg) KerMessAddIe(&m, cfg, kConfigIe, uint32_t(strlen(cfg) + 1));
    KerMessSendFrom(m, stack, stack);
  };
  portMsg(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND, nullptr);
  portMsg(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, "cfg");
  portMsg(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF, nullptr);
  portMsg(KER_MESS_ENUM_PS_PORT_STACK_START_CONF, nullptr);
  KerMess* maps = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND, 48);
  KerMessAddIe(&maps, &kAddr, IE_PS_VIRT_ADDR, 4);
  PS_S_COMMON_CAUSE_MAP none{PS_CAUSE_MAP_NONE, PS_CAUSE_MAP_NONE};
  KerMessAddIe(&maps, &none, IE_PS_COMMON_CAUSE_MAP, sizeof(none));
  KerMessSendFrom(maps, stack, stack);
  if (!Wait(peers[1].LoggedIn)) {
    fprintf(stderr, "zrlib_portstack_bench: the port did not log in\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the login answer is handled

  Pong a{0, 0, &done, true}, b{0, 0, &done, false};
  KER_T_HANDLE ha = StartPong(&a, "BenchPing"), hb = StartPong(&b, "BenchPong");
  a.Other = hb;
  b.Other = ha;

  // With fewer than 10 rounds this passes 0, yet both sides still run one round before they test
  // the count, so the flag is set and the wait ends.
  Timed(ha, rounds / 10, &done);  // warm-up of both
  Timed(stack, rounds / 10, &done);
  std::vector<double> bare, conn, ratio, allocs;
  printf("run  ping-pong/s  connection round trips/s  ratio  heap allocations per round\n");
  for (int r = 0; r < runs; ++r) {
    Result x = Timed(ha, rounds, &done);
    Result y = Timed(stack, rounds, &done);
    bare.push_back(x.PerSecond);
    conn.push_back(y.PerSecond);
    // The ratio is taken within each pair of neighbouring runs, so slow drift in machine load
    // largely cancels out; the summary shows the median of these ratios.
    ratio.push_back(y.PerSecond / x.PerSecond);
    allocs.push_back(y.AllocsPerRound);
    printf("%3d  %11.0f  %24.0f  %5.2f  %.3f\n", r + 1, x.PerSecond, y.PerSecond, y.PerSecond / x.PerSecond,
           y.AllocsPerRound);
  }
  printf("median  %9.0f  %24.0f  %5.2f  %.3f   load average %.2f\n", BenchMedian(bare), BenchMedian(conn),
         BenchMedian(ratio), BenchMedian(allocs), BenchLoadAverage());
  // The kernel is stopped and joined before main returns, because its threads hold pointers to
  // peers, done, a and b on this stack frame.
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  return 0;
}
