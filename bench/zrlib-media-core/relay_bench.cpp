// Messages through ten linked media relays, beside the kernel's ping-pong in the same run.
//
//   Media_TenRelays/<size>  "sender" sends DATA messages of one segment of <size> bytes into the
//                           primary side of the first of ten pass-through relay elements
//                           (MediaElementRelayClassOpsInit), each linked from its secondary side
//                           to the next one's primary side; the last feeds "receiver", which
//                           acknowledges every message. Each relay forwards a message whole, by
//                           reference, and acknowledges upstream only what downstream acknowledged.
//                           Default windows (128 KiB) and packets (63 KiB). items = messages.
//   Ker_PingPong            two pooled kernel threads bounce one message back and forth;
//                           items = messages (two per round trip).
// Every element is a scheduled object of its own, so they run on different scheduler threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "bench/zrlib-strm/strm_bench_common.h"
#include "zrlib/media/media/MediaElement.h"

namespace {

using strm_bench::AckAll;
using strm_bench::Done;
using strm_bench::EnableAndActivate;

constexpr uint32_t kMessagesPerRun = 200000;
constexpr uint32_t kPingPongMessages = 200000;
constexpr int kRelays = 10;
constexpr uint16_t kGo = 1, kBounce = 2;

struct End {
  StrmObj obj{};
  StrmDataPath path{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
  uint32_t left = 0;  // messages the sender has still to send (its turn only)
  uint32_t size = 0;
};

End g_sender, g_receiver;
Done g_done;
std::atomic<int> g_senderActive{0};
MediaElementDualClassOps g_relayOps;
StrmRelayPvdObj* g_relays[kRelays];

End* EndOf(StrmDataPath* p) {
  return static_cast<End*>(p->Owner);
}

void Produce(End* e) {
  StrmDataPath* p = &e->path;
  while (e->left > 0 && StrmDataPathRxSendable(p) >= e->size) {
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(p, &data, e->size, 0);
    StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
    --e->left;
  }
}

int SenderReady(StrmDataPath* p, uint32_t) {
  End* e = EndOf(p);
  if (e->left == 0 && p->InFlight == 0) {
    g_done.Signal();
    return 0;
  }
  Produce(e);
  return 0;
}

int SenderActive(StrmDataPath*) {
  g_senderActive.store(1);
  return 0;
}

int EndMessage(StrmObj* o, KerMess* m) {
  auto* e = static_cast<End*>(o->Owner);
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kGo) return 0;
  if (m->Len == 0) {
    EnableAndActivate(&e->path);
    return 0;
  }
  memcpy(&e->size, KerMessPayload(m), 4);
  e->left = kMessagesPerRun;
  Produce(e);
  return 0;
}

void CreateEnd(End* e, const char* name, bool sender) {
  e->classOps = *StrmObjBaseOpsDefaults();
  e->classOps.Message = EndMessage;
  e->classOps.PathForLink = [](StrmObj* o, const KerLinkInfo*) { return &static_cast<End*>(o->Owner)->path; };
  StrmDataPathOpsDefaults(&e->ops);
  if (sender) {
    e->ops.RxReady = SenderReady;
    e->ops.RxActive = SenderActive;
  } else {
    e->ops.TxData = AckAll;
  }
  StrmObjDesc d;
  StrmObjDescInit(&d, e, &e->classOps);
  StrmObjDescNameSet(&d, "%s", name);
  d.MessagesPerTurn = 256;
  StrmObjCreate(&e->obj, &d);
  e->obj.ObjFlags |= STRM_OBJ_OPEN;
  StrmDataPathInit(&e->path, e, &e->ops, &e->obj);
}

// A relay element as its provider would open it (locked, configured, enabled).
StrmRelayPvdObj* CreateRelay() {
  StrmRelayPvdObj* r = StrmRelayPvdObjCreate(0, nullptr, nullptr, &g_relayOps);
  r->Obj.Lock.InUse = 1;
  r->Obj.ObjFlags |= STRM_OBJ_OPEN;
  r->Obj.ClassOps->Configure(&r->Obj, nullptr);
  r->Obj.ClassOps->Enable(&r->Obj);
  return r;
}

// Data flows from a (out of its slot) into b (into its slot).
void Link(KER_T_HANDLE a, uint32_t slotA, KER_T_HANDLE b, uint32_t slotB) {
  StrmLinkInfo atA{24, CDRI_E_MODE_RX, slotA, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE};
  StrmLinkInfo atB = atA;
  atB.Mode = CDRI_E_MODE_TX;
  atB.Slot = slotB;
  KerLinkEnd toA{b, int32_t(slotA), sizeof atA, &atA};
  KerLinkEnd toB{a, int32_t(slotB), sizeof atB, &atB};
  KerLinkCreate(&toA, &toB, nullptr);
}

void BM_Media_TenRelays(benchmark::State& state) {
  uint32_t size = uint32_t(state.range(0));
  for (auto _ : state) {
    g_done.Reset();
    KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kGo, 4);
    memcpy(KerMessPayload(m), &size, 4);
    m->Len = 4;
    KerMessSendFrom(m, g_sender.obj.Handle, -1);
    g_done.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessagesPerRun);
}

// ---- the kernel's ping-pong ----
Done g_pingDone;
KER_T_HANDLE g_ping = 0, g_pong = 0;

int BounceHandler(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kBounce) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  uint32_t n;
  memcpy(&n, KerMessPayload(m), 4);
  if (n == 0) {
    g_pingDone.Signal();
    return 0;
  }
  --n;
  KerMess* back = KerMessNew(KER_MESS_GROUP_QOV, kBounce, 4);
  memcpy(KerMessPayload(back), &n, 4);
  back->Len = 4;
  KerMessSend(back, m->SrcHandle);
  return 0;
}

uint32_t ContextSize() {
  return sizeof(void*);
}
void NoCreate(void*, void*) {}

KER_T_HANDLE StartThread(const char* name, int (*handler)(void*, KerMess*), void (*create)(void*, void*)) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Handler = handler;
  d.Create = create ? create : NoCreate;
  d.ContextSize = ContextSize;
  d.Kind = KerThreadKind_POOLED;
  d.Name = name;
  return KerThreadCreate(&d);
}

void BM_Ker_PingPong(benchmark::State& state) {
  for (auto _ : state) {
    g_pingDone.Reset();
    KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kBounce, 4);
    uint32_t n = kPingPongMessages;
    memcpy(KerMessPayload(m), &n, 4);
    m->Len = 4;
    KerMessSendFrom(m, g_pong, g_ping);
    g_pingDone.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPingPongMessages);
}

// The chain is built on a kernel thread of its own (its objects are that thread's).
void CreateChain(void*, void*) {
  MediaElementRelayClassOpsInit(&g_relayOps);
  CreateEnd(&g_sender, "sender", true);
  CreateEnd(&g_receiver, "receiver", false);
  for (StrmRelayPvdObj*& r : g_relays) r = CreateRelay();
  Link(g_sender.obj.Handle, 1, g_relays[0]->Obj.Handle, STRM_LINK_SLOT_PRIMARY);
  for (int i = 0; i + 1 < kRelays; ++i)
    Link(g_relays[i]->Obj.Handle, STRM_LINK_SLOT_SECONDARY, g_relays[i + 1]->Obj.Handle, STRM_LINK_SLOT_PRIMARY);
  Link(g_relays[kRelays - 1]->Obj.Handle, STRM_LINK_SLOT_SECONDARY, g_receiver.obj.Handle, 1);
  for (End* e : {&g_receiver, &g_sender}) KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kGo, 0), e->obj.Handle, -1);
}

}  // namespace

// Alternating: the relay chain at two message sizes, each followed by the ping-pong.
BENCHMARK(BM_Media_TenRelays)->Arg(160)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Ker_PingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Media_TenRelays)->Arg(3840)->UseRealTime()->MinTime(1.0);

void MediaRelayBenchSetUp() {
  g_ping = StartThread("ping", BounceHandler, nullptr);
  g_pong = StartThread("pong", BounceHandler, nullptr);
  StartThread("chain", [](void*, KerMess* m) { return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0; },
              CreateChain);
  while (!g_senderActive.load()) sched_yield();
}
