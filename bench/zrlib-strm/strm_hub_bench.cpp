// One source feeding N receivers through a multipoint hub, beside the same copies made over N plain
// point-to-point data paths.
//
//   Strm_Hub/<N>  provider object "hub<N>" configured with PRIMARY_MPT sends DATA messages of one
//                 16 KB segment on its hub path; the hub copies every message to its N receivers
//                 (one child path each) and is credited as its slowest receiver acknowledges.
//   Strm_Fan/<N>  the anchor: stream object "fan<N>" has N data paths, one linked to each of N
//                 receivers, and sends a copy of every message on each of them (KerMessCopy, as the
//                 hub does), as the smallest room of its paths allows.
// Receivers acknowledge every message. Windows 131072 bytes; 16 MiB per receiver per iteration;
// bytes = bytes every receiver got, so the rate is the throughput per receiver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "zrlib/bus/strm/StrmHub.h"
#include "strm_bench_common.h"

namespace {

using strm_bench::Done;

constexpr uint64_t kBytesPerReceiver = 16ull << 20;
constexpr uint32_t kSize = 16384;
constexpr uint32_t kWindow = 131072;
constexpr uint16_t kGo = 1;
constexpr int kCounts[] = {1, 4, 16};

struct Receiver {
  StrmObj obj{};
  StrmDataPath path{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
};

// The hub source: a one-path provider object whose path is the hub.
struct HubSource {
  struct Box {
    StrmPvdTransObj o;
    HubSource* self;
  };
  StrmPvdTransClassOps ops{};
  StrmPvdTransObj* obj = nullptr;
  uint64_t left = 0;  // under the object's lock
  Done done;
  std::vector<Receiver*> receivers;
};

struct FanSource {
  StrmObj obj{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
  std::vector<StrmDataPath> paths;
  uint64_t left = 0;
  Done done;
  std::vector<Receiver*> receivers;
};

HubSource g_hubs[3];
FanSource g_fans[3];
std::atomic<int> g_activeReceivers{0};
int g_expectedReceivers = 0;

// ---- receivers ----

int ReceiverMessage(StrmObj* o, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_QOV && m->Id == kGo)
    strm_bench::EnableAndActivate(&static_cast<Receiver*>(o->Owner)->path);
  return 0;
}
StrmDataPath* ReceiverPath(StrmObj* o, const KerLinkInfo*) {
  return &static_cast<Receiver*>(o->Owner)->path;
}
int ReceiverActive(StrmDataPath*) {
  g_activeReceivers.fetch_add(1);
  return 0;
}

Receiver* NewReceiver(const char* kind, int n, int i) {
  auto* r = new Receiver();
  r->classOps = *StrmObjBaseOpsDefaults();
  r->classOps.Message = ReceiverMessage;
  r->classOps.PathForLink = ReceiverPath;
  StrmDataPathOpsDefaults(&r->ops);
  r->ops.TxData = strm_bench::AckAll;
  r->ops.TxActive = ReceiverActive;
  StrmObjDesc d;
  StrmObjDescInit(&d, r, &r->classOps);
  StrmObjDescNameSet(&d, "%s%d-r%d", kind, n, i);
  d.MessagesPerTurn = 256;
  d.Flags |= STRM_OBJ_F_LOCKED;
  StrmObjCreate(&r->obj, &d);
  r->obj.ObjFlags |= STRM_OBJ_OPEN;
  StrmDataPathInit(&r->path, r, &r->ops, &r->obj);
  StrmDataPathTxWindowSet(&r->path, kSize, kWindow);
  ++g_expectedReceivers;
  return r;
}

// The receiver's link-up is queued first, so the source's activation reaches it after.
void LinkReceiver(KER_T_HANDLE source, uint32_t slot, Receiver* r) {
  StrmLinkInfo forSource{24, CDRI_E_MODE_RX, slot, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE,
                         STRM_TRACE_NONE};
  StrmLinkInfo forReceiver = forSource;
  forReceiver.Mode = CDRI_E_MODE_TX;
  KerLinkEnd toReceiver{source, 1, sizeof forReceiver, &forReceiver};
  KerLinkEnd toSource{r->obj.Handle, 2, sizeof forSource, &forSource};
  KerLinkCreate(&toReceiver, &toSource, nullptr);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kGo, 0), r->obj.Handle, -1);
}

// ---- the hub ----

HubSource* HubOf(StrmDataPath* p) {
  return reinterpret_cast<HubSource::Box*>(p->Owner)->self;
}

void HubProduce(StrmDataPath* p) {
  HubSource* h = HubOf(p);
  StrmLockEnter(p->Lock);
  for (;;) {
    int64_t room = int64_t(p->Window) + p->CreditBytes - p->InFlight;
    if (h->left == 0 || room < int64_t(kSize)) break;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(p, &data, kSize, 0);
    StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
    h->left -= kSize;
  }
  bool finished = h->left == 0 && p->InFlight == 0;
  StrmLockLeave(p->Lock);
  if (finished) h->done.Signal();
}
int HubReady(StrmDataPath* p, uint32_t) {
  HubProduce(p);
  return 0;
}
int HubMessage(StrmObj* o, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kGo) return 0;
  auto* box = reinterpret_cast<HubSource::Box*>(o);
  StrmLockEnter(&o->Lock);
  box->self->left = kBytesPerReceiver;
  StrmLockLeave(&o->Lock);
  HubProduce(&box->o.Path);
  return 0;
}

void CreateHub(HubSource* h, int n) {
  StrmPvdTransClassOpsInit(&h->ops);
  h->ops.Path.RxReady = HubReady;
  h->ops.Obj.Message = HubMessage;
  h->obj = StrmPvdTransObjCreate(sizeof(HubSource::Box), nullptr, nullptr, &h->ops);
  reinterpret_cast<HubSource::Box*>(h->obj)->self = h;
  h->obj->Obj.Lock.InUse = 1;
  KerSchedObjectSetBatch(h->obj->Obj.Handle, 256);
  KerMess* req = nullptr;
  void* env;
  StrmReqInit(&req, CDRI_E_TYPE_NULL_ENDPOINT, 64);
  StrmReqAddTransConfig(&req, &env)->Flags = CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT;
  h->obj->Obj.ObjFlags |= STRM_OBJ_OPEN;
  h->obj->Obj.ClassOps->Configure(&h->obj->Obj, &req);
  KerMessRelease(req);
  h->obj->Obj.ClassOps->Enable(&h->obj->Obj);
  for (int i = 0; i < n; ++i) {
    h->receivers.push_back(NewReceiver("hub", n, i));
    LinkReceiver(h->obj->Obj.Handle, 1, h->receivers.back());
  }
}

// ---- the anchor: N point-to-point paths ----

FanSource* FanOf(StrmDataPath* p) {
  return static_cast<FanSource*>(p->Owner);
}

void FanProduce(FanSource* f) {
  StrmLockEnter(&f->obj.Lock);
  for (;;) {
    int64_t room = INT64_MAX;
    uint32_t inFlight = 0;
    for (StrmDataPath& p : f->paths) {
      room = std::min(room, int64_t(p.Window) + p.CreditBytes - p.InFlight);
      inFlight = std::max(inFlight, p.InFlight);
    }
    if (f->left == 0 || room < int64_t(kSize)) {
      bool finished = f->left == 0 && inFlight == 0;
      StrmLockLeave(&f->obj.Lock);
      if (finished) f->done.Signal();
      return;
    }
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&f->paths[0], &data, kSize, 0);
    for (size_t i = 1; i < f->paths.size(); ++i) {
      KerMess* copy = KerMessCopy(m);
      StrmDataCountSet(copy, kSize);
      StrmDataPathRxSend(&f->paths[i], copy, STRM_TRACE_NONE);
    }
    StrmDataPathRxSend(&f->paths[0], m, STRM_TRACE_NONE);
    f->left -= kSize;
  }
}
int FanReady(StrmDataPath* p, uint32_t) {
  FanProduce(FanOf(p));
  return 0;
}
int FanMessage(StrmObj* o, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_QOV || m->Id != kGo) return 0;
  auto* f = static_cast<FanSource*>(o->Owner);
  if (m->Len == 0) {
    for (StrmDataPath& p : f->paths) strm_bench::EnableAndActivate(&p);
    return 0;
  }
  StrmLockEnter(&o->Lock);
  f->left = kBytesPerReceiver;
  StrmLockLeave(&o->Lock);
  FanProduce(f);
  return 0;
}
StrmDataPath* FanPath(StrmObj* o, const KerLinkInfo* info) {
  StrmLinkInfo li;
  memcpy(&li, info->UserData, sizeof li);
  auto* f = static_cast<FanSource*>(o->Owner);
  return li.Slot < f->paths.size() ? &f->paths[li.Slot] : nullptr;
}

void CreateFan(FanSource* f, int n) {
  f->classOps = *StrmObjBaseOpsDefaults();
  f->classOps.Message = FanMessage;
  f->classOps.PathForLink = FanPath;
  StrmDataPathOpsDefaults(&f->ops);
  f->ops.RxReady = FanReady;
  f->paths.resize(size_t(n));
  StrmObjDesc d;
  StrmObjDescInit(&d, f, &f->classOps);
  StrmObjDescNameSet(&d, "fan%d", n);
  d.MessagesPerTurn = 256;
  d.Flags |= STRM_OBJ_F_LOCKED;
  StrmObjCreate(&f->obj, &d);
  f->obj.ObjFlags |= STRM_OBJ_OPEN;
  for (StrmDataPath& p : f->paths) StrmDataPathInit(&p, f, &f->ops, &f->obj);
  for (int i = 0; i < n; ++i) {
    f->receivers.push_back(NewReceiver("fan", n, i));
    LinkReceiver(f->obj.Handle, uint32_t(i), f->receivers.back());
  }
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_QOV, kGo, 0), f->obj.Handle, -1);
}

int IndexOf(int n) {
  return n == 1 ? 0 : n == 4 ? 1 : 2;
}

void Go(KER_T_HANDLE h, Done* done) {
  done->Reset();
  KerMess* m = KerMessNew(KER_MESS_GROUP_QOV, kGo, 4);
  m->Len = 4;
  KerMessSendFrom(m, h, -1);
  done->Wait();
}

void BM_Strm_Hub(benchmark::State& state) {
  HubSource& h = g_hubs[IndexOf(int(state.range(0)))];
  for (auto _ : state) Go(h.obj->Obj.Handle, &h.done);
  state.SetBytesProcessed(int64_t(state.iterations() * kBytesPerReceiver));
  state.SetItemsProcessed(int64_t(state.iterations() * (kBytesPerReceiver / kSize)));
}
void BM_Strm_Fan(benchmark::State& state) {
  FanSource& f = g_fans[IndexOf(int(state.range(0)))];
  for (auto _ : state) Go(f.obj.Handle, &f.done);
  state.SetBytesProcessed(int64_t(state.iterations() * kBytesPerReceiver));
  state.SetItemsProcessed(int64_t(state.iterations() * (kBytesPerReceiver / kSize)));
}

BENCHMARK(BM_Strm_Hub)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Strm_Fan)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->MinTime(1.0);

}  // namespace

void StrmHubBenchSetUp() {
  for (int n : kCounts) {
    CreateHub(&g_hubs[IndexOf(n)], n);
    CreateFan(&g_fans[IndexOf(n)], n);
  }
}

// Every receiver's receiving half is active.
int StrmHubBenchReady() {
  return g_activeReceivers.load() >= g_expectedReceivers;
}
