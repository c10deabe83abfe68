// Data transfer between two linked data paths on different scheduler threads, against the same
// payloads posted as plain kernel messages with a hand-made 128 KB acknowledgement window.
//
//   Strm_Data/<size>  stream object "sender" sends DATA messages of one segment of <size> bytes
//                     through its data path, paced by the receiver's window (131072 bytes); the
//                     receiver acknowledges every message with CTRL/ACK as it arrives.
//   Strm_Endpoints/<size> the same between two stream endpoints on pooled threads of their own ("eptx",
//                     "eprx"), each linked to its transport at a loopback provider on the pooled
//                     thread "loop" that passes what one transport receives to the other's peer (a
//                     relay: three objects on the way, each way).
//   Ker_Window/<size> scheduled object "kersender" posts messages of <size> payload bytes while at
//                     most 128 KB are unacknowledged; "kerreceiver" answers each with a 4-byte ack.
// items = messages, bytes = payload bytes; 64 MiB per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "strm_bench_common.h"

namespace {

using strm_bench::Done;

constexpr uint64_t kBytesPerRun = 64ull << 20;
constexpr uint32_t kWindow = 131072;
constexpr uint16_t kGo = 1, kAck = 2;

// ---- two data paths ----

struct PathEnd {
  StrmObj obj{};
  StrmDataPath path{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
};
PathEnd g_tx, g_rx;
Done g_done;
uint64_t g_left = 0;   // bytes still to send (sender's turn only)
uint32_t g_size = 0;   // segment size
std::atomic<int> g_active{0};

void Produce(StrmDataPath* p) {
  for (;;) {
    int64_t room = int64_t(p->Window) + p->CreditBytes - p->InFlight;
    if (g_left == 0 || room < int64_t(g_size)) break;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(p, &data, g_size, 0);
    StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
    g_left -= g_size;
  }
}

int TxReady(StrmDataPath* p, uint32_t) {
  if (g_left == 0 && p->InFlight == 0) {
    g_done.Signal();
    return 0;
  }
  Produce(p);
  return 0;
}

int Active(StrmDataPath*) {
  g_active.fetch_add(1);
  return 0;
}

// Set-up and the start of a run travel as messages to the objects, so that every path call runs on
// the path's own turn.
int EndMessage(StrmObj* o, KerMess* m) {
  auto* end = static_cast<PathEnd*>(o->Owner);
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kGo) return 0;
  if (m->Len == 0) {
    strm_bench::EnableAndActivate(&end->path);
    return 0;
  }
  memcpy(&g_size, KerMessPayload(m), 4);
  g_left = kBytesPerRun;
  Produce(&end->path);
  return 0;
}

StrmDataPath* PathForLink(StrmObj* o, const KerLinkInfo*) {
  return &static_cast<PathEnd*>(o->Owner)->path;
}

void CreateEnd(PathEnd* end, const char* name) {
  end->classOps = *StrmObjBaseOpsDefaults();
  end->classOps.Message = EndMessage;
  end->classOps.PathForLink = PathForLink;
  StrmDataPathOpsDefaults(&end->ops);
  end->ops.RxReady = TxReady;
  end->ops.TxData = strm_bench::AckAll;
  end->ops.RxActive = Active;
  end->ops.TxActive = Active;
  StrmObjDesc d;
  StrmObjDescInit(&d, end, &end->classOps);
  StrmObjDescNameSet(&d, "%s", name);
  d.MessagesPerTurn = 256;
  StrmObjCreate(&end->obj, &d);
  end->obj.ObjFlags |= STRM_OBJ_OPEN;
  StrmDataPathInit(&end->path, end, &end->ops, &end->obj);
  // A packet may be a whole 64 KB segment.
  StrmDataPathTxWindowSet(&end->path, 65536, kWindow);
}

// ---- plain kernel messages with a hand-made window ----

struct KerEnd {
  KER_T_HANDLE handle = 0;
  uint64_t left = 0;
  uint32_t inFlight = 0;
};
KerEnd g_ksend, g_krecv;

void KerSendWhileRoom() {
  while (g_ksend.left && g_ksend.inFlight + g_size <= kWindow) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kGo, g_size);
    m->Len = g_size;
    m->TraceId = KER_TRACE_ID_NONE;  // as the data path's messages: no trace-id look-up
    KerMessSendFrom(m, g_krecv.handle, g_ksend.handle);
    g_ksend.inFlight += g_size;
    g_ksend.left -= g_size;
  }
}

int KerSenderMessage(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_QOV) return 0;
  if (m->Id == kGo) {
    g_ksend.left = kBytesPerRun;
  } else if (m->Id == kAck) {
    uint32_t n;
    memcpy(&n, KerMessPayload(m), 4);
    g_ksend.inFlight -= n;
    if (!g_ksend.left && !g_ksend.inFlight) {
      g_done.Signal();
      return 0;
    }
  }
  KerSendWhileRoom();
  return 0;
}

int KerReceiverMessage(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kGo) return 0;
  KerMess* ack = KerMessNew(KER_MESS_GROUP_QOV, kAck, 4);
  memcpy(KerMessPayload(ack), &m->Len, 4);
  ack->Len = 4;
  ack->TraceId = KER_TRACE_ID_NONE;
  KerMessSendFrom(ack, m->SrcHandle, g_krecv.handle);
  return 0;
}

KER_T_HANDLE KerEndCreate(const char* name, int (*message)(void*, KerMess*)) {
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = name;
  d.Ops.Message = message;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  KerSchedObjectSetBatch(h, 256);
  return h;
}

void BM_Strm_Data(benchmark::State& state) {
  uint32_t size = uint32_t(state.range(0));
  for (auto _ : state) {
    g_done.Reset();
    KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kGo, 4);
    memcpy(KerMessPayload(m), &size, 4);
    m->Len = 4;
    KerMessSendFrom(m, g_tx.obj.Handle, -1);
    g_done.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * (kBytesPerRun / size)));
  state.SetBytesProcessed(int64_t(state.iterations() * kBytesPerRun));
}

void BM_Ker_Window(benchmark::State& state) {
  g_size = uint32_t(state.range(0));
  for (auto _ : state) {
    g_done.Reset();
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kGo, 0), g_ksend.handle, -1);
    g_done.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * (kBytesPerRun / g_size)));
  state.SetBytesProcessed(int64_t(state.iterations() * kBytesPerRun));
}

// ---- two endpoints through a loopback provider ----

struct LoopTrans {
  StrmPvdTransObj obj;
  LoopTrans* peer;
};
StrmPvdTransClassOps g_loopOps;
LoopTrans* g_waiting = nullptr;
StrmRegistry g_loopRegistry{};
StrmProvider g_loopProvider{};
KER_T_HANDLE g_rm = 0;

int LoopTxData(StrmDataPath* p, KerMess* m) {
  auto* t = reinterpret_cast<LoopTrans*>(p->Owner);
  KerMessAddRef(m);
  StrmDataPathRxSend(&t->peer->obj.Path, m, STRM_TRACE_NONE);
  return 0;
}
int LoopRxReady(StrmDataPath* p, uint32_t credited) {
  auto* t = reinterpret_cast<LoopTrans*>(p->Owner);
  if (t->peer && credited) StrmDataPathTxAckSend(&t->peer->obj.Path, int32_t(credited));
  return 0;
}
StrmPvdTrans* LoopOpen(StrmResource* r, KerMess** req, uint32_t*) {
  // Both transports of a pair are served inside the provider thread's turn, one after the other, so
  // that each may touch the other's path without a lock.
  auto* t = static_cast<LoopTrans*>(calloc(1, sizeof(LoopTrans)));
  StrmPvdTransObjDesc d;
  StrmPvdTransObjDescInit(&d, t, &g_loopOps, r);
  StrmObjDescNameFromRequest(&d.Obj, req);
  d.Obj.Flags |= STRM_OBJ_F_FREE | STRM_OBJ_F_OWN_QUEUE;
  if (!StrmPvdTransObjInit(&t->obj, &d)) {
    StrmPvdTransDestroy(&t->obj.Trans);
    StrmLockDelete(&t->obj.Obj.Lock);
    free(t);
    return nullptr;
  }
  if (g_waiting) {
    t->peer = g_waiting;
    g_waiting->peer = t;
    g_waiting = nullptr;
  } else {
    g_waiting = t;
  }
  return &t->obj.Trans;
}
int LoopHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&g_loopRegistry, m);
  if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&g_loopRegistry, m);
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}
uint32_t LoopContextSize() {
  return sizeof(int);
}
void LoopCreate(void*, void*) {
  StrmPvdTransClassOpsInit(&g_loopOps);
  g_loopOps.Path.TxData = LoopTxData;
  g_loopOps.Path.RxReady = LoopRxReady;
  StrmRegistryInit(&g_loopRegistry, nullptr, nullptr);
  StrmProviderDesc d;
  StrmProviderDescInit(&d, nullptr, &g_loopRegistry, CDRI_E_TYPE_NET_TCP);
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(&g_loopProvider, &d);
  StrmProviderAddDefaultResource(&g_loopProvider, LoopOpen);
  StrmRegistrySetRm(&g_loopRegistry, g_rm);
}

struct EpEnd {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  uint32_t mode = 0;
};
EpEnd g_epTx, g_epRx;
std::atomic<int> g_epReady{0};
uint64_t g_epLeft = 0, g_epAcked = 0;  // sender's turn only

void EpRequest(KerMess** slot, uint32_t mode) {
  void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_TCP, 64);
  auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
  c->Mode = mode;
  c->TxMaxPacketSize = 65536;  // a packet may be a whole 64 KB segment
}

int EpProduce(StrmEndpoint* ep, uint32_t amount) {
  while (g_epLeft && amount >= g_size) {
    uint8_t* data;
    StrmDataPathRxSend(&ep->Path, StrmDataPathNewData(&ep->Path, &data, g_size, 0), STRM_TRACE_NONE);
    g_epLeft -= g_size;
    amount -= g_size;
  }
  return 0;  // the next acknowledgement calls again
}

int EpMayProduce(StrmEndpoint*, uint32_t credited) {
  g_epAcked += credited;
  if (g_epAcked == kBytesPerRun) g_done.Signal();
  return 1;
}

int EpMessage(StrmClient* c, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kGo || m->Len < 4) return 0;
  memcpy(&g_size, KerMessPayload(m), 4);
  g_epLeft = kBytesPerRun;
  g_epAcked = 0;
  StrmDataPathRxCredit(&StrmEndpointOf(c)->Path, 0);  // reports the room, which starts the produce loop
  return 0;
}

void EpStart(EpEnd* end, uint32_t mode, const char* name) {
  end->mode = mode;
  StrmEndpointOpsDefaults(&end->ops);
  end->ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
    EpRequest(slot, reinterpret_cast<EpEnd*>(StrmEndpointOf(c))->mode);
    return 0;
  };
  end->ops.Client.Message = EpMessage;
  end->ops.Ready = [](StrmEndpoint*) {
    g_epReady.fetch_add(1);
    return 0;
  };
  end->ops.Segment = [](StrmEndpoint*, uint8_t*, uint32_t n) { return n; };
  end->ops.Produce = EpProduce;
  end->ops.MayProduce = EpMayProduce;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, end, &end->ops, g_rm);
  StrmClientDescSetName(&d.Client, name);
  d.Client.AllocAttempts = 1000;
  d.Client.Delay = 10;
  d.DataMessagesPerTurn = 256;
  StrmEndpointInit(&end->ep, &d);
  StrmClientStart(&end->ep.Client);
}

void EpThread(const char* name, void (*create)(void*, void*)) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = create;
  d.ContextSize = LoopContextSize;
  d.Kind = KerThreadKind_POOLED;
  d.Name = name;
  KerThreadCreate(&d);
}

void BM_Strm_Endpoints(benchmark::State& state) {
  uint32_t size = uint32_t(state.range(0));
  for (auto _ : state) {
    g_done.Reset();
    KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kGo, 4);
    memcpy(KerMessPayload(m), &size, 4);
    m->Len = 4;
    KerMessSendFrom(m, g_epTx.ep.Client.Obj.Handle, -1);
    g_done.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * (kBytesPerRun / size)));
  state.SetBytesProcessed(int64_t(state.iterations() * kBytesPerRun));
}

BENCHMARK(BM_Strm_Data)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Strm_Endpoints)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Ker_Window)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(1.0);

}  // namespace

// Creates the pairs on the calling kernel thread, links the data paths and activates them; the
// endpoints open their transports at the loopback provider through the resource manager rm.
void StrmDataBenchSetUp(KER_T_HANDLE rm) {
  g_rm = rm;
  KerThreadDesc loop;
  KerThreadDescInit(&loop);
  loop.Create = LoopCreate;
  loop.Handler = LoopHandler;
  loop.ContextSize = LoopContextSize;
  loop.Kind = KerThreadKind_POOLED;
  loop.Name = "loop";
  KerThreadCreate(&loop);
  // Each endpoint on a pooled thread of its own, as the two kernel objects of the plain window run
  // wherever a scheduler thread is free. A refused or early open is retried.
  EpThread("eprx", [](void*, void*) { EpStart(&g_epRx, CDRI_E_MODE_RX, "EpRx"); });
  EpThread("eptx", [](void*, void*) { EpStart(&g_epTx, CDRI_E_MODE_TX, "EpTx"); });
  CreateEnd(&g_tx, "sender");
  CreateEnd(&g_rx, "receiver");
  StrmLinkInfo forTx{24, CDRI_E_MODE_RX, 1, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE};
  StrmLinkInfo forRx = forTx;
  forRx.Mode = CDRI_E_MODE_TX;
  forRx.Slot = 2;
  KerLinkEnd toTx{g_rx.obj.Handle, 1, sizeof forTx, &forTx};
  KerLinkEnd toRx{g_tx.obj.Handle, 2, sizeof forRx, &forRx};
  KerLinkCreate(&toTx, &toRx, nullptr);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kGo, 0), g_tx.obj.Handle, -1);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kGo, 0), g_rx.obj.Handle, -1);
  g_ksend.handle = KerEndCreate("kersender", KerSenderMessage);
  g_krecv.handle = KerEndCreate("kerreceiver", KerReceiverMessage);
}

int StrmDataBenchReady() {
  return g_active.load() >= 2 && g_epReady.load() >= 2;
}
