// The ZR_MSGB provider: one-path provider transports whose data path carries a channel's bytes.
#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmReq.h"

namespace {

// A channel's running timers, by MSGB_MNG id.
struct MsgbPvdTimer {
  uint16_t Id;
  KerMessTimer* Timer;
};
enum : uint32_t { MSGB_PVD_TIMERS = 8 };

// One opened transport (zeroed memory from the framework, freed at destroy).
struct MsgbPvdTrans {
  StrmPvdTransObj Base;
  MsgbCoreChan* Chan;  // none before Open and after Close
  MsgbPvdTimer Timers[MSGB_PVD_TIMERS];
  uint32_t AckHeld;  // bytes consumed by the channel and not yet acknowledged on the path
};

StrmPvdTransClassOps g_classOps;
std::atomic<uint32_t> g_classOnce{0};

MsgbPvdTrans* TransOfObj(StrmObj* o) { return reinterpret_cast<MsgbPvdTrans*>(o); }
MsgbPvdTrans* TransOfPath(StrmDataPath* p) { return TransOfObj(p->Object); }
MsgbPvdTrans* TransOfCtrl(StrmPvdTrans* t) { return TransOfObj(t->Object); }
MsgbPvdTrans* TransOfChan(MsgbCoreChan* c) { return static_cast<MsgbPvdTrans*>(c->Init.Provider); }

uint32_t IeLen(void* ie) { return uint32_t(KerIeHeader(ie)->Len); }

// ---- the channel's timers: kernel message timers that post the MSGB_MNG id to the transport ----

MsgbPvdTimer* TimerSlot(MsgbPvdTrans* p, uint16_t id, bool create) {
  MsgbPvdTimer* free = nullptr;
  for (MsgbPvdTimer& t : p->Timers) {
    if (t.Timer && t.Id == id) return &t;
    if (!t.Timer && !free) free = &t;
  }
  return create ? free : nullptr;
}

void TimerStop(MsgbCoreChan* c, uint16_t id) {
  MsgbPvdTimer* t = TimerSlot(TransOfChan(c), id, false);
  if (!t) return;
  KerMessTimerDestroy(t->Timer);  // withdraws an expiry still waiting in the queue
  t->Timer = nullptr;
}

void TimerStart(MsgbCoreChan* c, uint16_t id, uint32_t ms, int periodic) {
  TimerStop(c, id);
  MsgbPvdTimer* t = TimerSlot(TransOfChan(c), id, true);
  if (!t) return;  // more timers than the channel ever runs at once
  KerMessTimerSpec spec{};
  spec.PeriodMs = ms;
  spec.Flags = uint8_t(KER_MESS_TIMER_POST | (periodic ? KER_MESS_TIMER_PERIODIC : 0));
  spec.Owner = c->ChanThread;
  spec.Message = KerMessNew(KER_MESS_GROUP_MSGB_MNG, id, 0);
  t->Timer = KerMessTimerCreate(&spec);
  if (!t->Timer) return;
  t->Id = id;
  KerMessTimerStart(t->Timer);
}

void TimersFree(MsgbPvdTrans* p) {
  for (MsgbPvdTimer& t : p->Timers) {
    KerMessTimerDestroy(t.Timer);
    t.Timer = nullptr;
  }
}

// ---- the pump: the channel's output as data messages ----

// One entry into the channel on its thread: what it queues leaves as the entry ends, or with the
// wrapped messages still waiting for the thread (MsgbCoreChanTurnEnd).
class ChanTurn {
 public:
  explicit ChanTurn(MsgbPvdTrans* p) : p_(p), chan_(p->Chan) {
    if (chan_) MsgbCoreChanTurnBegin(chan_);
  }
  ~ChanTurn() {
    if (chan_ && p_->Chan == chan_) MsgbCoreChanTurnEnd(chan_);
  }
  ChanTurn(const ChanTurn&) = delete;
  ChanTurn& operator=(const ChanTurn&) = delete;

 private:
  MsgbPvdTrans* p_;
  MsgbCoreChan* chan_;
};

void Pump(MsgbPvdTrans* p) {
  MsgbCoreChan* c = p->Chan;
  StrmDataPath* path = &p->Base.Path;
  if (!c) return;
  uint32_t packet;
  {
    StrmLockEnter(path->Lock);
    packet = path->PeerPacketSize ? path->PeerPacketSize : STRM_DEFAULT_PACKET_SIZE;
    StrmLockLeave(path->Lock);
  }
  for (;;) {
    StrmLockEnter(path->Lock);
    bool ready = path->RxFlags & CDRI3_B_XFER_RX_FLAGS_READY;
    StrmLockLeave(path->Lock);
    size_t waiting = ready ? MsgbCoreChanTxPending(c) : 0;
    if (!waiting) return;
    // Sized to what waits: a small frame does not take a message block of a whole chunk.
    uint32_t n = uint32_t(std::min<size_t>({packet, MSGB_PVD_CHUNK_MAX, waiting}));
    CDRI_S_DATA_SEG* seg;
    KerMess* m = StrmDataPathNewDataMess(path, &seg, n, 0);
    size_t got = MsgbCoreChanTxBytes(c, StrmDataSegBytes(seg), n);
    if (!got) {
      KerMessRelease(m);
      return;  // only an idle trace subscription was waiting
    }
    if (got < n) StrmDataSegSetLen(m, seg, uint32_t(got));
    StrmDataPathRxSend(path, m, path->RxDataTraceId);
  }
}

void TxKick(MsgbCoreChan* c) { Pump(TransOfChan(c)); }

// ---- errors to the transport's user ----

void PostChannelError(MsgbPvdTrans* p, int32_t code, MsgbCoreChan* c) {
  StrmPvdTrans* t = &p->Base.Trans;
  CDRI3_S_TRACE_RESULT* r;
  KerMess* m = StrmPvdTransNewResultMess(t, code, &r);
  void* env = Cdri3MessResultGet(m, &r);
  uint32_t u = uint32_t(code);
  KerMessAddChildIe(&m, &env, &u, KER_MSGB_IE_ERROR, sizeof u);
  if (c && code == KER_MSGB_CORE_E_ERRORS_HEAD_VERSION)
    KerMessAddChildIe(&m, &env, &c->PeerHeadVersion, KER_MSGB_IE_PEER_HEAD_VERSION, sizeof c->PeerHeadVersion);
  if (c && code == KER_MSGB_CORE_E_ERRORS_FW_VERSION)
    KerMessAddChildStr(&m, &env, KER_MSGB_IE_PEER_FW_VERSION, c->Peer.FwVersion.c_str());
  StrmPvdTransPostError(t, m);
}

void OnError(MsgbCoreChan* c, int32_t code) { PostChannelError(TransOfChan(c), code, c); }

// ---- the channel ----

void ChanFree(MsgbPvdTrans* p) {
  if (!p->Chan) return;
  MsgbCoreChanLinkDown(p->Chan);
  MsgbCoreChanDestroy(p->Chan);
  TimersFree(p);
  delete p->Chan;
  p->Chan = nullptr;
}

struct ChanConfig {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML* Core = nullptr;
  KER_T_HANDLE Owner = 0;
  const uint32_t* ThreadTypes = nullptr;  // Count, then the pairs
  KerStrSlice Identity{};
  KerStrSlice PeerAddress{};
};

// The channel fields of an open request; 0 when the core configuration or the owner is missing.
int ReadConfig(KerMess* const* request, ChanConfig* out) {
  void* env = StrmReqFindConfigEnv(request);
  if (!env) return 0;
  out->Core = static_cast<KER_MSGB_CORE_S_CHAN_CONFIG_XML*>(
      StrmIeFindChildSized(env, CDRI3_IE_MSGB_CONFIG_CORE, sizeof(KER_MSGB_CORE_S_CHAN_CONFIG_XML)));
  auto* owner = static_cast<KER_T_HANDLE*>(StrmIeFindChildSized(env, CDRI3_IE_MSGB_CONFIG_OWNER, sizeof(KER_T_HANDLE)));
  if (!out->Core || !owner || !*owner) return 0;
  out->Owner = *owner;
  if (auto* types = static_cast<uint32_t*>(StrmIeFindChildSized(env, CDRI3_IE_MSGB_CONFIG_THREAD_TYPES, 4))) {
    // Only as many pairs as the field holds.
    if (uint64_t(types[0]) * sizeof(KER_MSGB_S_THREAD_TYPE_PAIR) + 4 <= IeLen(types)) out->ThreadTypes = types;
  }
  KerIeFindChildStr(env, CDRI3_IE_MSGB_CONFIG_APP_IDENTITY, &out->Identity);
  KerIeFindChildStr(env, CDRI3_IE_MSGB_CONFIG_PEER_ADDRESS, &out->PeerAddress);
  return 1;
}

int TransOpen(StrmPvdTrans* t) {
  MsgbPvdTrans* p = TransOfCtrl(t);
  ChanConfig cfg;
  if (!ReadConfig(&t->Request, &cfg)) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_CONFIG_NOT_SET, CDRI_E_TYPE_ZR_MSGB, -1);
    return 1;
  }
  ChanFree(p);  // a second open replaces the channel
  MsgbCoreChanInit init{};
  init.Provider = p;
  init.TxKick = TxKick;
  init.OnError = OnError;
  init.Owner = cfg.Owner;
  init.Config = *cfg.Core;
  init.Config.CodeCfgFlags |= KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_IE;
  init.Config.pThreadTypes = 0;
  init.Config.pIdentify = 0;
  init.Config.ThreadTypeSize = 0;
  init.AuthServer = reinterpret_cast<const MsgbAuthServerOps*>(uintptr_t(cfg.Core->VmTableAuthServer));
  init.AuthClient = reinterpret_cast<const MsgbAuthClientOps*>(uintptr_t(cfg.Core->VmTableAuthClient));
  if (cfg.ThreadTypes) {
    const auto* pairs = reinterpret_cast<const KER_MSGB_S_THREAD_TYPE_PAIR*>(cfg.ThreadTypes + 1);
    init.ThreadTypes.assign(pairs, pairs + cfg.ThreadTypes[0]);
    init.Config.ThreadTypeSize = uint32_t(8 * cfg.ThreadTypes[0]);
  }
  if (cfg.Identity.ptr) init.Identity.assign(cfg.Identity.ptr, cfg.Identity.len);
  init.TimerStart = TimerStart;
  init.TimerStop = TimerStop;
  p->Chan = new MsgbCoreChan();
  MsgbCoreChanCreate(p->Chan, init);
  if (cfg.PeerAddress.ptr) p->Chan->PeerAddress.assign(cfg.PeerAddress.ptr, cfg.PeerAddress.len);
  MsgbCoreChanStart(p->Chan, p->Base.Obj.Handle);
  return 1;
}

int TransClose(StrmPvdTrans* t) {
  ChanFree(TransOfCtrl(t));
  return 1;
}

int ObjDestroyCheck(StrmObj* o) {
  ChanFree(TransOfObj(o));
  return 1;
}

// Received bytes are acknowledged in batches (StrmDataPathTxAckDue): one acknowledgement per small
// frame doubled the hand-overs of a round trip.
void AckConsumed(MsgbPvdTrans* p, uint32_t n) {
  StrmDataPath* path = &p->Base.Path;
  p->AckHeld += n;
  if (!StrmDataPathTxAckDue(path, p->AckHeld)) return;
  StrmDataPathTxAckSend(path, int32_t(p->AckHeld));
  p->AckHeld = 0;
}

int PathTxData(StrmDataPath* path, KerMess* m) {
  MsgbPvdTrans* p = TransOfPath(path);
  ChanTurn turn(p);
  uint32_t total = 0;
  if (MsgbCoreChan* c = p->Chan) {
    // Segments in chain order, each handed over whole; the channel copies them once.
    total = StrmDataForEach(
        m, [](void* user, uint8_t* data, uint32_t n) { MsgbCoreChanRxChunk(static_cast<MsgbCoreChan*>(user), data, n); },
        c);
    c->SilentTicks = 0;
  } else {
    total = StrmDataMessLen(m);
  }
  AckConsumed(p, total);
  return 0;
}

int PathTxActive(StrmDataPath* path) {
  MsgbPvdTrans* p = TransOfPath(path);
  p->AckHeld = 0;  // the half's counters restart at every activation
  if (MsgbCoreChan* c = p->Chan) MsgbCoreChanLinkUp(c);
  return 0;
}

// The half is empty once every byte is acknowledged: what is held goes first, then the request is
// confirmed at once as for any provider transport.
int PathTxEmptyRequest(StrmDataPath* path, int) {
  MsgbPvdTrans* p = TransOfPath(path);
  if (p->AckHeld) StrmDataPathTxAckSend(path, int32_t(p->AckHeld));
  p->AckHeld = 0;
  return 1;
}

int PathLinkDown(StrmDataPath* path) {
  MsgbPvdTrans* p = TransOfPath(path);
  MsgbCoreChan* c = p->Chan;
  if (!c || c->RxState == MSGB_RX_IDLE || c->RxState == MSGB_RX_UNUSABLE) return 0;
  int32_t pending = c->PendingError;
  int32_t ended = c->EndCode;
  MsgbCoreChanLinkDown(c);
  if (ended == KER_MSGB_CORE_E_ERRORS_HEAD_VERSION || ended == KER_MSGB_CORE_E_ERRORS_FW_VERSION ||
      pending == KER_MSGB_CORE_E_ERRORS_HEAD_VERSION || pending == KER_MSGB_CORE_E_ERRORS_FW_VERSION)
    PostChannelError(p, ended >= 0 ? ended : pending, c);
  else
    PostChannelError(p, KER_MSGB_CORE_E_ERRORS_LL_DISCONNECT, nullptr);
  return 0;
}

int PathRxReady(StrmDataPath* path, uint32_t) {
  Pump(TransOfPath(path));
  return 0;
}

int SecItf(MsgbCoreChan* c, KerMess* m) {
  auto* ref = static_cast<uint32_t*>(StrmMessFindSized(m, IE_REFERENCE, 4));
  bool toServer = KerMessFindIe(m, KER_MSGB_IE_SECITF_SERVER) || (ref && *ref);
  if (toServer) {
    if (c->Init.AuthServer && c->Init.AuthServer->OnSecItfMessage) c->Init.AuthServer->OnSecItfMessage(c, m);
  } else if (c->Init.AuthClient && c->Init.AuthClient->OnSecItfMessage) {
    c->Init.AuthClient->OnSecItfMessage(c, m);
  }
  return 0;
}

int ObjMessage(StrmObj* o, KerMess* m) {
  MsgbPvdTrans* p = TransOfObj(o);
  MsgbCoreChan* c = p->Chan;
  if (!c) return 0;
  ChanTurn turn(p);
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      MsgbCoreChanSystemMessage(c, m);
      break;
    case KER_MESS_GROUP_MSGB_CHAN:
      KerMessAddRef(m);  // the channel takes a wrapped message; the kernel releases its own
      MsgbCoreChanLocalMessage(c, m);
      break;
    case KER_MESS_GROUP_MSGB_MNG:
      MsgbCoreChanMngMessage(c, m);
      break;
    case KER_MESS_GROUP_SECITF:
      SecItf(c, m);
      break;
    default:
      break;
  }
  return 0;
}

void ClassOpsFill(void*) {
  StrmPvdTransClassOpsInit(&g_classOps);
  g_classOps.Obj.DestroyCheck = ObjDestroyCheck;
  g_classOps.Obj.Message = ObjMessage;
  g_classOps.Path.RxInactive = PathLinkDown;
  g_classOps.Path.TxPeerDeactivated = PathLinkDown;
  g_classOps.Path.RxReady = PathRxReady;
  g_classOps.Path.TxActive = PathTxActive;
  g_classOps.Path.TxData = PathTxData;
  g_classOps.Path.TxEmptyRequest = PathTxEmptyRequest;
  g_classOps.Trans.Open = TransOpen;
  g_classOps.Trans.Close = TransClose;
}

}  // namespace

StrmPvdTrans* MsgbPvdOpen(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  ChanConfig cfg;
  if (!ReadConfig(request, &cfg)) {
    CDRI3_S_TRACE_RESULT* r = StrmOpenResult(resultId);
    r->Id = CDRI3_E_RESULT_CONFIG_NOT_SET;
    r->Type = CDRI_E_TYPE_ZR_MSGB;
    r->TypeSpecificId = -1;
    return nullptr;
  }
  KerOnceInit(&g_classOnce, ClassOpsFill, nullptr);
  StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(MsgbPvdTrans), resource, request, &g_classOps);
  return o ? &o->Trans : nullptr;
}

void MsgbPvdRegister(StrmRegistry* registry) {
  static StrmSimpleProviderCallbacks callbacks;
  StrmResourceCallbacksInit(&callbacks);
  callbacks.Open = MsgbPvdOpen;
  StrmSimpleProviderDesc desc;
  StrmSimpleProviderDescInit(&desc, &callbacks, registry, CDRI_E_TYPE_ZR_MSGB);
  desc.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmSimpleProviderCreate(&desc);
}


void MsgbPvdReqAddIdentity(KerMess** request, const char* identity) {
  void* env = StrmReqFindConfigEnv(request);
  if (env) KerMessAddChildStr(request, &env, CDRI3_IE_MSGB_CONFIG_APP_IDENTITY, identity);
}

void MsgbPvdReqAddPeerAddress(KerMess** request, const char* host) {
  void* env = StrmReqFindConfigEnv(request);
  if (env) KerMessAddChildStr(request, &env, CDRI3_IE_MSGB_CONFIG_PEER_ADDRESS, host);
}

void MsgbPvdReqAddThreadTypes(KerMess** request, const uint32_t* pairs, uint32_t count) {
  void* env = StrmReqFindConfigEnv(request);
  if (!env) return;
  auto* field = static_cast<uint32_t*>(StrmReqAddConfigItem(request, &env, CDRI3_IE_MSGB_CONFIG_THREAD_TYPES,
                                                            4 + 8 * count));
  field[0] = count;
  std::memcpy(field + 1, pairs, 8 * size_t(count));
}
