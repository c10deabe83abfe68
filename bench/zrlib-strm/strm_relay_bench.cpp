// Data through a pass-through relay object, beside the same transfer over one point-to-point link.
//
//   Strm_Relay/<size>  stream object "rsender" sends DATA messages of one segment of <size> bytes to
//                      the primary path of relay "relay", which copies what it queued onto its
//                      secondary path towards "rreceiver" as the receiver's window allows; the
//                      receiver acknowledges every message, and the relay acknowledges the sender
//                      only what the receiver acknowledged (its ledger).
//   Strm_Direct/<size> "dsender" sends the same messages straight to "dreceiver".
// Every object is a scheduled object, so they run on different scheduler threads; windows 131072
// bytes, packets up to 64 KB. items = messages, bytes = payload bytes; 64 MiB per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "zrlib/bus/strm/StrmRelay.h"
#include "zrlib/bus/strm/tests/RelayForward.h"
#include "strm_bench_common.h"

namespace {

using strm_bench::Done;

constexpr uint64_t kBytesPerRun = 64ull << 20;
constexpr uint32_t kWindow = 131072;
constexpr uint32_t kPacket = 65536;
constexpr uint16_t kGo = 1;

struct End {
  StrmObj obj{};
  StrmDataPath path{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
  uint64_t left = 0;  // sender's turn only
  uint32_t size = 0;
  Done* done = nullptr;
};

End g_rsend, g_rrecv, g_dsend, g_drecv;
Done g_relayDone, g_directDone;
std::atomic<int> g_active{0};

struct RelayBox {
  StrmRelayObj relay{};
  StrmRelayClassOps ops{};
} g_relay;

void Produce(End* e) {
  StrmDataPath* p = &e->path;
  for (;;) {
    int64_t room = int64_t(p->Window) + p->CreditBytes - p->InFlight;
    if (e->left == 0 || room < int64_t(e->size)) break;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(p, &data, e->size, 0);
    StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
    e->left -= e->size;
  }
}

End* EndOf(StrmDataPath* p) {
  return static_cast<End*>(p->Owner);
}

int SenderReady(StrmDataPath* p, uint32_t) {
  End* e = EndOf(p);
  if (e->left == 0 && p->InFlight == 0) {
    e->done->Signal();
    return 0;
  }
  Produce(e);
  return 0;
}

int Active(StrmDataPath*) {
  g_active.fetch_add(1);
  return 0;
}

int EndMessage(StrmObj* o, KerMess* m) {
  auto* e = static_cast<End*>(o->Owner);
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kGo) return 0;
  if (m->Len == 0) {
    strm_bench::EnableAndActivate(&e->path);
    return 0;
  }
  memcpy(&e->size, KerMessPayload(m), 4);
  e->left = kBytesPerRun;
  Produce(e);
  return 0;
}

StrmDataPath* PathForLink(StrmObj* o, const KerLinkInfo*) {
  return &static_cast<End*>(o->Owner)->path;
}

void CreateEnd(End* e, const char* name, Done* done, bool sender) {
  e->done = done;
  e->classOps = *StrmObjBaseOpsDefaults();
  e->classOps.Message = EndMessage;
  e->classOps.PathForLink = PathForLink;
  StrmDataPathOpsDefaults(&e->ops);
  if (sender) {
    e->ops.RxReady = SenderReady;
    e->ops.RxActive = Active;
  } else {
    e->ops.TxData = strm_bench::AckAll;
  }
  StrmObjDesc d;
  StrmObjDescInit(&d, e, &e->classOps);
  StrmObjDescNameSet(&d, "%s", name);
  d.MessagesPerTurn = 256;
  StrmObjCreate(&e->obj, &d);
  e->obj.ObjFlags |= STRM_OBJ_OPEN;
  StrmDataPathInit(&e->path, e, &e->ops, &e->obj);
  StrmDataPathTxWindowSet(&e->path, kPacket, kWindow);
}


int RelayForward(StrmDataPath* p, uint32_t) {
  RelayPassThroughForward(p);
  return 0;
}
int RelayForwardActive(StrmDataPath* p) {
  RelayPassThroughForward(p);
  return 0;
}

void CreateRelay() {
  StrmRelayClassOpsInit(&g_relay.ops);
  for (StrmDataPathOps* p : {&g_relay.ops.Primary, &g_relay.ops.Secondary}) {
    p->RxReady = RelayForward;
    p->RxActive = RelayForwardActive;
  }
  StrmObjDesc d;
  StrmObjDescInit(&d, &g_relay, &g_relay.ops.Obj);
  StrmObjDescNameSet(&d, "relay");
  d.MessagesPerTurn = 256;
  StrmRelayInit(&g_relay.relay, &d);
  g_relay.relay.Obj.ObjFlags |= STRM_OBJ_OPEN;
  StrmDataPathTxWindowSet(&g_relay.relay.Primary, kPacket, kWindow);
  StrmDataPathTxWindowSet(&g_relay.relay.Secondary, kPacket, kWindow);
  g_relay.relay.Obj.ClassOps->Enable(&g_relay.relay.Obj);
}

void Link(KER_T_HANDLE a, KER_T_HANDLE b, uint32_t slot) {
  StrmLinkInfo info{24, CDRI_E_MODE_RXTX, slot, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE,
                    STRM_TRACE_NONE};
  KerLinkEnd toA{b, 1, sizeof info, &info};
  KerLinkEnd toB{a, 2, sizeof info, &info};
  KerLinkCreate(&toA, &toB, nullptr);
}

void Run(benchmark::State& state, End* sender, Done* done) {
  uint32_t size = uint32_t(state.range(0));
  for (auto _ : state) {
    done->Reset();
    KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kGo, 4);
    memcpy(KerMessPayload(m), &size, 4);
    m->Len = 4;
    KerMessSendFrom(m, sender->obj.Handle, -1);
    done->Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * (kBytesPerRun / size)));
  state.SetBytesProcessed(int64_t(state.iterations() * kBytesPerRun));
}

void BM_Strm_Relay(benchmark::State& state) {
  Run(state, &g_rsend, &g_relayDone);
}
void BM_Strm_Direct(benchmark::State& state) {
  Run(state, &g_dsend, &g_directDone);
}

BENCHMARK(BM_Strm_Relay)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Strm_Direct)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(1.0);

}  // namespace

// Creates the objects on the calling kernel thread, links and activates them.
void StrmRelayBenchSetUp() {
  CreateEnd(&g_rsend, "rsender", &g_relayDone, true);
  CreateEnd(&g_rrecv, "rreceiver", &g_relayDone, false);
  CreateEnd(&g_dsend, "dsender", &g_directDone, true);
  CreateEnd(&g_drecv, "dreceiver", &g_directDone, false);
  CreateRelay();
  Link(g_rsend.obj.Handle, g_relay.relay.Obj.Handle, STRM_LINK_SLOT_PRIMARY);
  Link(g_rrecv.obj.Handle, g_relay.relay.Obj.Handle, STRM_LINK_SLOT_SECONDARY);
  Link(g_dsend.obj.Handle, g_drecv.obj.Handle, STRM_LINK_SLOT_PRIMARY);
  for (End* e : {&g_rrecv, &g_rsend, &g_drecv, &g_dsend})
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kGo, 0), e->obj.Handle, -1);
}

// Both senders' sending halves are active.
int StrmRelayBenchReady() {
  return g_active.load() >= 2;
}
