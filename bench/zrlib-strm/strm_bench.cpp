// Open-enable-disable-close cycles of a stream client, against the kernel's ping-pong in the same run.
//
//   Strm_Cycle    a client on the pooled thread "user" opens a NULL_ENDPOINT transport through the
//                 resource manager at the pooled thread "provider", enables, disables and closes it;
//                 the next cycle starts when the client reports stopped. items = cycles
//   Ker_PingPong4 the same two threads bounce a counter: four round trips per item, one for each
//                 request and answer of a cycle (open, enable, disable, close). items = 4 round trips
// The benchmark thread sleeps until the last cycle or round trip wakes it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <sched.h>

#include <cstring>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/Strm.h"
#include "strm_bench_common.h"

namespace {

using strm_bench::Done;

constexpr uint32_t kCycles = 2000;
constexpr uint16_t kBounce = 1;
constexpr uint16_t kRestart = 2;

struct Rig {
  KER_T_HANDLE rm = 0, user = 0, provider = 0;
  StrmRegistry registry{};
  StrmProvider nullProvider{};
  StrmClient client{};
  StrmClientOps ops{};
  uint32_t cyclesLeft = 0;
  Done done;
};
Rig g_rig;

// Both threads bounce the counter of the ping-pong; the user thread also restarts the client and
// the provider thread serves its registry.
int Handler(void* ctx, KerMess* m) {
  bool isUser = *static_cast<int*>(ctx) == 1;
  if (m->Group == KER_MESS_GROUP_QOV && m->Id == kBounce) {
    uint32_t left;
    memcpy(&left, KerMessPayload(m), 4);
    if (left == 0) {
      g_rig.done.Signal();
      return 0;
    }
    KerMess* next = KerMessNew(KER_MESS_GROUP_QOV, kBounce, 4);
    --left;
    memcpy(KerMessPayload(next), &left, 4);
    next->Len = 4;
    KerMessSend(next, m->SrcHandle);
    return 0;
  }
  if (isUser && m->Group == KER_MESS_GROUP_QOV && m->Id == kRestart) {
    StrmClientStart(&g_rig.client);
    return 0;
  }
  if (!isUser && m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&g_rig.registry, m);
  if (!isUser && m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&g_rig.registry, m);
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

uint32_t ContextSize() {
  return sizeof(int);
}

void CreateUser(void* ctx, void*) {
  *static_cast<int*>(ctx) = 1;
  Rig& r = g_rig;
  StrmClientOpsDefaults(&r.ops);
  r.ops.BuildRequest = [](StrmClient*, KerMess** slot) {
    StrmReqBuildNullEndpoint(slot);
    return 0;
  };
  r.ops.Enabled = [](StrmClient* c) {
    StrmClientDisable(c);
    return 0;
  };
  r.ops.Disabled = [](StrmClient* c) {
    StrmClientStop(c);
    return 0;
  };
  r.ops.Stopped = [](StrmClient* c) {
    if (--g_rig.cyclesLeft == 0) {
      g_rig.done.Signal();
      return 0;
    }
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kRestart, 0), g_rig.user, c->Obj.Handle);
    return 0;
  };
  StrmClientDesc d;
  StrmClientDescInit(&d, nullptr, &r.ops, r.rm);
  StrmClientInit(&r.client, &d);
}

void CreateProvider(void* ctx, void*) {
  *static_cast<int*>(ctx) = 2;
  Rig& r = g_rig;
  StrmRegistryInit(&r.registry, nullptr, nullptr);
  StrmProviderDesc d;
  StrmProviderDescInit(&d, nullptr, &r.registry, CDRI_E_TYPE_NULL_ENDPOINT);
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(&r.nullProvider, &d);
  StrmProviderAddDefaultResource(&r.nullProvider, StrmNullEndpointOpen);
  StrmRegistrySetRm(&r.registry, r.rm);
}

void CreateDataBench(void* ctx, void*) {
  *static_cast<int*>(ctx) = 3;
  StrmDataBenchSetUp(g_rig.rm);
  StrmRelayBenchSetUp();
  StrmHubBenchSetUp();
}

KER_T_HANDLE StartThread(const char* name, void (*create)(void*, void*)) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = create;
  d.Handler = Handler;
  d.ContextSize = ContextSize;
  d.Kind = KerThreadKind_POOLED;
  d.Name = name;
  return KerThreadCreate(&d);
}

void BM_Strm_Cycle(benchmark::State& state) {
  for (auto _ : state) {
    g_rig.done.Reset();
    g_rig.cyclesLeft = kCycles;
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kRestart, 0), g_rig.user, -1);
    g_rig.done.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCycles);
}

void BM_Ker_PingPong4(benchmark::State& state) {
  for (auto _ : state) {
    g_rig.done.Reset();
    KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kBounce, 4);
    uint32_t messages = 2 * 4 * kCycles;
    memcpy(KerMessPayload(m), &messages, 4);
    m->Len = 4;
    KerMessSendFrom(m, g_rig.provider, g_rig.user);
    g_rig.done.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCycles);
}

BENCHMARK(BM_Strm_Cycle)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Ker_PingPong4)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KerStartParams params;
  KerStartParamsInit(&params);
  params.HandleBits = 16;
  params.HandleInitial = 65536;
  KerInit(&params, nullptr);
  KerWaitStarted();
  static RmInitBlock init{};
  static char name[64];
  KerThreadDesc rm;
  Cdri3RmThreadDesc(&rm, &init, name, "Bench");
  g_rig.rm = KerThreadCreate(&rm);
  g_rig.provider = StartThread("provider", CreateProvider);
  g_rig.user = StartThread("user", CreateUser);
  StartThread("databench", CreateDataBench);
  // The cycles start once the provider's resource is known to the resource manager.
  while (!g_rig.nullProvider.Resources.first ||
         !(__atomic_load_n(&static_cast<StrmResource*>(g_rig.nullProvider.Resources.first->item)->Flags,
                           __ATOMIC_ACQUIRE) & STRM_RES_REGISTERED))
    sched_yield();
  while (!StrmDataBenchReady() || !StrmRelayBenchReady() || !StrmHubBenchReady()) sched_yield();
  benchmark::RunSpecifiedBenchmarks();
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  benchmark::Shutdown();
  return 0;
}
