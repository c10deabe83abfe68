#include "zrlib/switch/mft/SwMftProvider.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/switch/mft/SwMftChannel.h"
#include "zrlib/switch/sw/SwThread.h"

namespace {

constexpr int32_t kTypes[3] = {CDRI_E_TYPE_MEDIA_DTMF, CDRI_E_TYPE_MEDIA_FSK, CDRI_E_TYPE_MEDIA_MFT};
SwMftTransClassOps g_classes[3];
std::atomic<uint32_t> g_ready[3];

SwMftPvdObj* ObjOf(StrmObj* o) {
  return static_cast<SwMftPvdObj*>(o->Owner);
}
SwMftPvdObj* ObjOf(StrmPvdTrans* t) {
  return static_cast<SwMftPvdObj*>(t->Owner);
}
SwMftPvdObj* ObjOf(StrmDataPath* p) {
  return static_cast<SwMftPvdObj*>(p->Owner);
}
StrmDataPath* PathOf(SwMftTrans* t) {
  return &static_cast<SwMftPvdObj*>(t->User)->Base.Path;
}

// ---- the data path halves the transport works through ----

void Ack(SwMftTrans* t, uint32_t n) {
  StrmDataPathTxAckSend(PathOf(t), int32_t(n));
}
void Deliver(SwMftTrans* t, KerMess* m) {
  StrmDataPathRxSend(PathOf(t), m, STRM_TRACE_NONE);
}
void Activate(SwMftTrans* t, bool sending, bool on) {
  StrmDataPath* p = PathOf(t);
  if (sending)
    on ? StrmDataPathRxActivate(p) : StrmDataPathRxDeactivate(p);
  else
    on ? StrmDataPathTxActivate(p) : StrmDataPathTxDeactivate(p);
}
const SwMftTransIo kIo = {Ack, Deliver, Activate, nullptr};

// An empty request that waited for the generation queue is confirmed once nothing is left in it.
void ConfirmEmptyWhenDry(SwMftPvdObj* p) {
  SwMftTrans* t = p->Trans;
  if (!p->EmptyWaits || !t->GenQueue.empty() || t->InFlight) return;
  p->EmptyWaits = false;
  StrmDataPathTxEmptyConfirm(&p->Base.Path);
}

// The open cannot go on: the error is merged into the OPEN_CONF, which follows it.
int Refuse(StrmPvdTrans* pt, int32_t code) {
  StrmPvdTransReportError(pt, code, pt->Type, -1);
  StrmPvdTransPostStateReq(pt);
  return 0;
}

// ---- slots ----

// 0: destroy.
int (*g_baseDestroyCheck)(StrmObj*) = nullptr;
int DestroyCheck(StrmObj* o) {
  SwMftPvdObj* p = ObjOf(o);
  if (SwMftTrans* t = p->Trans) {
    SwMftChannelForget(t);
    delete t;
    p->Trans = nullptr;
  }
  return g_baseDestroyCheck(o);
}

// 7: enable. A half is activated at once when what it carries has a way to go already.
int Enable(StrmObj* o) {
  SwMftPvdObj* p = ObjOf(o);
  StrmDataPath* path = &p->Base.Path;
  StrmDataPathRxEnable(path);
  StrmDataPathTxEnable(path);
  StrmDataPathRxPendingActivate(path);
  StrmDataPathTxPendingActivate(path);
  if (p->Base.Options & 1) StrmDataPathActivate(path);
  SwMftTrans* t = p->Trans;
  if (t->DetWanted && (!t->DetThroughElement || t->DetPeer)) StrmDataPathRxActivate(path);
  if (t->GenWanted && (!t->GenThroughElement || t->GenPeer)) StrmDataPathTxActivate(path);
  return 0;
}

// 16: the sending half may send: the detector's reports go to the client.
int Produce(StrmDataPath* path, uint32_t) {
  SwMftProduce(ObjOf(path)->Trans);
  return 0;
}

// 28: an empty request; with flush the queue goes at once (a DATA in flight then confirms nothing).
int EmptyRequest(StrmDataPath* path, int flush) {
  SwMftPvdObj* p = ObjOf(path);
  SwMftTrans* t = p->Trans;
  if (flush) {
    while (!t->GenQueue.empty()) {
      KerMess* m = t->GenQueue.front();
      t->GenQueue.pop_front();
      Ack(t, StrmDataMessLen(m));
      KerMessRelease(m);
    }
    if (t->InFlight) t->Discard = true;
  }
  if (t->GenQueue.empty()) return 1;
  p->EmptyWaits = true;
  return 0;
}

// 29: data to generate.
int DataReceived(StrmDataPath* path, KerMess* m) {
  SwMftPvdObj* p = ObjOf(path);
  SwMftDataReceived(p->Trans, m);
  ConfirmEmptyWhenDry(p);
  return 0;
}

// 30: open.
int Open(StrmPvdTrans* pt) {
  SwMftTrans* t = ObjOf(pt)->Trans;
  t->Target = SwMftTargetOf(pt->Request);
  SwChannel* target = t->Target >= 0 && t->Context ? SwChannelFind(t->Context, t->Target) : nullptr;
  if (!target) return Refuse(pt, SW_MFT_NO_CHANNEL);
  if (int32_t code = SwMftReadConfig(t, pt->Request)) return Refuse(pt, code);
  SwMftApplyDtmfMode(t, target);
  if (!SwMftChannelCreate(t)) return Refuse(pt, SW_MFT_NO_CHANNEL);
  return 1;
}

// 31: close.
int Close(StrmPvdTrans* pt) {
  SwMftChannelForget(ObjOf(pt)->Trans);
  return 1;
}

// 32: enable request: the connections to the target (the streams start the element's side as
// they come up).
int EnableRequest(StrmPvdTrans* pt) {
  SwMftConnect(ObjOf(pt)->Trans);
  return 1;
}

// 33: disable request.
int DisableRequest(StrmPvdTrans* pt) {
  SwMftDisconnect(ObjOf(pt)->Trans);
  return 1;
}

// 36: the processing element's confirmations and reports.
int Control(StrmPvdTrans* pt, KerMess* m) {
  SwMftPvdObj* p = ObjOf(pt);
  SwMftTrans* t = p->Trans;
  const size_t queued = t->DetQueue.size();
  SwMftControl(t, m);
  if (t->DetQueue.size() > queued) StrmDataPathRxCredit(&p->Base.Path, 0);
  ConfirmEmptyWhenDry(p);
  return 0;
}

void Fill(void* table) {
  auto* c = static_cast<SwMftTransClassOps*>(table);
  const int32_t type = kTypes[c - g_classes];
  StrmPvdTransClassOpsInit(&c->Pvd);
  g_baseDestroyCheck = c->Pvd.Obj.DestroyCheck;
  c->Pvd.Obj.DestroyCheck = DestroyCheck;
  c->Pvd.Obj.Enable = Enable;
  c->Pvd.Path.RxReady = Produce;
  c->Pvd.Path.TxEmptyRequest = EmptyRequest;
  c->Pvd.Path.TxData = DataReceived;
  c->Pvd.Trans.Open = Open;
  c->Pvd.Trans.Close = Close;
  c->Pvd.Trans.Enable = EnableRequest;
  c->Pvd.Trans.Disable = DisableRequest;
  c->Pvd.Trans.Control = Control;
  c->Own = *SwMftOwnOpsOf(type - CDRI_E_TYPE_MEDIA_DTMF);
}

int32_t ChannelOf(const void* ie) {
  if (!ie || !StrmAddrFieldValid(ie)) return -1;
  const auto* a = static_cast<const CDRI_S_ADDR*>(ie);
  if (a->Type != CDRI_E_ADDR_TYPE_SW_CHANNEL || a->Size < 4) return -1;
  int32_t id;
  std::memcpy(&id, reinterpret_cast<const uint8_t*>(a) + sizeof *a, sizeof id);
  return id;
}

const StrmSimpleProviderCallbacks kCallbacks = {nullptr, nullptr, SwMftOpen};

}  // namespace

const SwMftTransClassOps* SwMftTransClassOf(int32_t type) {
  for (int i = 0; i < 3; ++i)
    if (kTypes[i] == type) {
      KerOnceInit(&g_ready[i], Fill, &g_classes[i]);
      return &g_classes[i];
    }
  return nullptr;
}

int32_t SwMftTargetOf(KerMess* request) {
  if (!request) return -1;
  // Through the resource manager the request's own address is the resource's: the channel is
  // then named in the configuration.
  int32_t id = ChannelOf(KerMessFindIe(request, CDRI3_IE_ADDR));
  if (id < 0) id = ChannelOf(StrmReqFindConfig(&request, CDRI3_IE_ADDR));
  return id;
}

StrmPvdTrans* SwMftOpen(StrmResource* r, KerMess** request, uint32_t*) {
  const SwMftTransClassOps* ops = SwMftTransClassOf(r->Type);
  if (!ops) return nullptr;
  auto* p = static_cast<SwMftPvdObj*>(calloc(1, sizeof(SwMftPvdObj)));
  if (!p) return nullptr;
  StrmPvdTransObjDesc d;
  StrmPvdTransObjDescInit(&d, p, &ops->Pvd, r);
  StrmObjDescNameFromRequest(&d.Obj, request);
  // Served by the switch thread itself: the transport works on the thread's channels.
  d.Obj.Flags |= STRM_OBJ_F_FREE | STRM_OBJ_F_OWN_QUEUE;
  d.Options = 0;  // the halves activate by what they carry (the enable slot)
  auto* t = new SwMftTrans(r->Type - CDRI_E_TYPE_MEDIA_DTMF, &kIo, 0);
  t->Own = &ops->Own;
  t->User = p;
  t->Context = static_cast<SwContext*>(r->Provider->Registry->Owner);
  p->Trans = t;
  const KER_T_HANDLE h = StrmPvdTransObjInit(&p->Base, &d);
  if (!h) {
    StrmPvdTransDestroy(&p->Base.Trans);
    StrmLockDelete(&p->Base.Obj.Lock);
    delete t;
    free(p);
    return nullptr;
  }
  t->Self = h;
  return &p->Base.Trans;
}

void SwMftProvidersStart(SwContext* c) {
  for (int32_t type : kTypes) {
    auto* sp = new (calloc(1, sizeof(StrmSimpleProvider))) StrmSimpleProvider();
    StrmSimpleProviderDesc d;
    StrmSimpleProviderDescInit(&d, &kCallbacks, &c->Registry, type);
    d.Owner = c;
    d.Flags = STRM_PVD_F_MULTI_TRANS;
    StrmSimpleProviderInit(sp, &d);
    sp->Flags |= 1;  // the registry frees it at the thread's end
  }
}
