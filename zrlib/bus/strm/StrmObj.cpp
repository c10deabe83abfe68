// Stream objects: the kernel scheduled object behind every stream user and provider transport, its
// lock, its default routing of messages and link events, and the frame of its data path.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmHub.h"
#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/trace/KerTrace.h"

// ---- locks ----

void StrmLockInit(StrmLock* lock, int inUse) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&lock->Mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  lock->InUse = inUse;
  lock->Nesting = 0;
}

void StrmLockDelete(StrmLock* lock) {
  pthread_mutex_destroy(&lock->Mutex);
}

// Held for a few field updates at a time: a thread that finds the lock taken tries again a number of
// times before it sleeps, since sleeping and being woken cost both sides a system call.
void StrmLockEnter(StrmLock* lock) {
  if (!lock || !lock->InUse) return;
  constexpr int kSpinCount = 128;
  int spin = 0;
  while (pthread_mutex_trylock(&lock->Mutex) != 0) {
    if (++spin == kSpinCount) {
      pthread_mutex_lock(&lock->Mutex);
      break;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  ++lock->Nesting;
}

void StrmLockLeave(StrmLock* lock) {
  if (!lock || !lock->InUse) return;
  --lock->Nesting;
  pthread_mutex_unlock(&lock->Mutex);
}

// ---- trace ----

void StrmTraceAttach(uint16_t traceId, KER_T_HANDLE peer, int32_t kind, uint32_t mode, int32_t result,
                     int detach) {
  if (traceId == STRM_TRACE_NONE || !KerTraceIsOn(traceId)) return;
  struct {
    KER_S_TRACE_MESS_HEAD head;
    TIEHeader ie;
    CDRI3_S_TRACE_ATTACHMENT attachment;
    uint32_t pad;
  } rec{};
  static_assert(sizeof rec == 44);
  rec.head.Group = KER_MESS_GROUP_CDRI3_TRACE;
  rec.head.Id = uint16_t(detach ? CDRI3_E_TRACE_ATTACH_DETACH : CDRI3_E_TRACE_ATTACH_ATTACH);
  rec.head.Len = 24;
  rec.head.SrcHandle = uint32_t(peer);
  rec.head.DestHandle = uint32_t(KerGetCurrentHandle());
  rec.ie.Type = CDRI3_IE_TRACE_ATTACHMENT;
  rec.ie.Len = sizeof(CDRI3_S_TRACE_ATTACHMENT);
  rec.attachment = CDRI3_S_TRACE_ATTACHMENT{uint32_t(kind), mode, result};
  KerTraceWriteData(traceId, &rec, sizeof rec);
}

// ---- class tables ----

namespace {
int ObjReturnOne(StrmObj*) {
  return 1;
}
int ObjReturnZero(StrmObj*) {
  return 0;
}
int ObjMessageZero(StrmObj*, KerMess*) {
  return 0;
}
int ObjLinkUpAccept(StrmObj*, const KerLinkInfo*, void**) {
  return 0;
}
void ObjLinkDownNothing(StrmObj*, KER_T_HANDLE, int32_t, void*) {}
StrmDataPath* ObjNoPath(StrmObj*, const KerLinkInfo*) {
  return nullptr;
}
void ObjPathReleasedNothing(StrmObj*, StrmDataPath*) {}
int ObjConfigureZero(StrmObj*, KerMess**) {
  return 0;
}

StrmObjClassOps g_baseOps;
std::atomic<uint32_t> g_baseOpsOnce{0};

void FillBaseOps(void* table) {
  auto* o = static_cast<StrmObjClassOps*>(table);
  o->DestroyCheck = ObjReturnOne;
  o->Message = ObjMessageZero;
  o->LinkUp = ObjLinkUpAccept;
  o->LinkDown = ObjLinkDownNothing;
  o->PathForLink = ObjNoPath;
  o->PathReleased = ObjPathReleasedNothing;
  o->Configure = ObjConfigureZero;
  o->Enable = ObjReturnZero;
  o->Disable = ObjReturnZero;
}

// ---- default routing ----

int CtrlLinkUpAccept(StrmObj*, const KerLinkInfo*) {
  return 0;
}
void CtrlLinkDownNothing(StrmObj*, KER_T_HANDLE, int32_t) {}

StrmDataPath* PathOfSenderLink(StrmObj*, KerMess*) {
  return static_cast<StrmDataPath*>(KerLinkUserOfSender());
}
StrmDataPath* NoHubPath(StrmObj*, KerMess*) {
  return nullptr;
}
int DefaultOnMessage(StrmObj* o, KerMess* m) {
  return o->ClassOps->Message(o, m);
}

// A peer may send its activation as soon as its own end of a new data link is up, before this
// object has handled the link-up of its end: the activation finds no path yet. It is kept (the
// latest per object, peer and half: a link in both directions brings the peer's RX and TX
// activations, one for each of this end's halves) and handed back at the front of the queue once
// the link is up, so that both ends activate; dropped, it would leave this end waiting and the
// peer's data lost.
std::mutex g_earlyMu;
// (object, peer, activation id), guarded by g_earlyMu
std::map<std::tuple<KER_T_HANDLE, KER_T_HANDLE, uint16_t>, KerMess*> g_early;

void KeepEarlyActivation(StrmObj* o, KerMess* m) {
  KerMessAddRef(m);
  KerMess* old = nullptr;
  {
    std::lock_guard<std::mutex> l(g_earlyMu);
    KerMess*& slot = g_early[{o->Handle, m->SrcHandle, m->Id}];
    old = slot;
    slot = m;
  }
  if (old) KerMessRelease(old);
}

// The activations kept for object from peer, one per half at most.
std::vector<KerMess*> TakeEarlyActivations(KER_T_HANDLE object, KER_T_HANDLE peer) {
  std::vector<KerMess*> taken;
  std::lock_guard<std::mutex> l(g_earlyMu);
  for (auto it = g_early.lower_bound({object, peer, 0});
       it != g_early.end() && std::get<0>(it->first) == object && std::get<1>(it->first) == peer;) {
    taken.push_back(it->second);
    it = g_early.erase(it);
  }
  return taken;
}

void DropEarlyActivations(KER_T_HANDLE object) {
  std::vector<KerMess*> gone;
  {
    std::lock_guard<std::mutex> l(g_earlyMu);
    for (auto it = g_early.lower_bound({object, 0, 0}); it != g_early.end() && std::get<0>(it->first) == object;) {
      gone.push_back(it->second);
      it = g_early.erase(it);
    }
  }
  for (KerMess* m : gone) KerMessRelease(m);
}

void XferDispatch(StrmObj* o, KerMess* m) {
  KerLinkRecord link;
  if (StrmDataPath* path = o->SelectPath(o, m)) {
    StrmDataPathRecv(path, m);
  } else if ((m->Id == KER_MESS_ENUM_CDRI3_XFER_RX_ACTIVATE || m->Id == KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE) &&
             !KerThreadFindLink(m->SrcHandle, &link)) {
    KeepEarlyActivation(o, m);
  }
}

void SchedDestroy(void* context) {
  auto* o = static_cast<StrmObj*>(context);
  o->OnDestroy(o);
}

// The object's handle as its kernel callbacks see it: a provider's teardown may release the object
// on another thread while they run (0 from then on).
KER_T_HANDLE LiveHandle(const StrmObj* o) {
  return __atomic_load_n(&o->Handle, __ATOMIC_RELAXED);
}

int SchedMessage(void* context, KerMess* m) {
  auto* o = static_cast<StrmObj*>(context);
  if (LiveHandle(o) == 0) return 0;
  switch (m->Group) {
    case KER_MESS_GROUP_CDRI3_XFER:
      XferDispatch(o, m);
      return 0;
    case KER_MESS_GROUP_CDRI3_PRIMARY_MPT_XFER:
    case KER_MESS_GROUP_CDRI3_SECONDARY_MPT_XFER:
      StrmObjHubDispatch(o, m);
      return 0;
    default:
      return o->OnMessage(o, m);
  }
}

int SchedLinkUp(void* context, const KerLinkInfo* info, void** user) {
  auto* o = static_cast<StrmObj*>(context);
  if (info->PeerKind >= STRM_LINK_CLASS) return o->ClassOps->LinkUp(o, info, user);
  const KER_T_HANDLE self = LiveHandle(o);
  if (self == 0) return -2;
  if (info->PeerKind >= STRM_LINK_USR) {
    int result = o->OnCtrlLinkUp(o, info);
    StrmTraceAttach(o->TraceDesc.Ids[CDRI_E_TRACE_OBJECT_USR_MSG], info->Peer, info->PeerKind, 0, result, 0);
    return result;
  }
  StrmLinkInfo link{};
  // The ends of a data link carry a whole link info; one without cannot say which halves attach.
  bool sound = info->UserData && info->UserLen >= sizeof link;
  if (sound) memcpy(&link, info->UserData, sizeof link);
  StrmDataPath* path = nullptr;
  int result = info->Exists ? -3 : !sound ? -4 : (path = o->ClassOps->PathForLink(o, info)) ? 0 : -4;
  if (link.Mode & CDRI_E_MODE_RX)
    StrmTraceAttach(link.RxCtrlTraceId, info->Peer, info->PeerKind, link.Mode & 3, result, 0);
  if (link.Mode & CDRI_E_MODE_TX)
    StrmTraceAttach(link.TxCtrlTraceId, info->Peer, info->PeerKind, link.Mode & 3, result, 0);
  if (result) return result;
  *user = path;
  if (link.Mode & CDRI_E_MODE_RX) StrmDataPathRxAttach(path, &link, info->Peer, info->LinkId);
  if (link.Mode & CDRI_E_MODE_TX) StrmDataPathTxAttach(path, &link, info->Peer, info->LinkId);
  // Handled right after this link-up, when the kernel knows the link.
  // Only an activation made for this very link: one left from an earlier link with the same peer is
  // stale.
  for (KerMess* early : TakeEarlyActivations(self, info->Peer)) {
    auto* ref = static_cast<CDRI3_S_LINK_REF*>(StrmMessFindSized(early, CDRI3_IE_LINK_REF, sizeof(CDRI3_S_LINK_REF)));
    if (ref && ref->Attach == info->LinkId)
      KerMessSendFirstFrom(early, self, info->Peer);
    else
      KerMessRelease(early);
  }
  return 0;
}

void SchedLinkDown(void* context, KER_T_HANDLE peer, int32_t kind, void* user) {
  auto* o = static_cast<StrmObj*>(context);
  if (kind >= STRM_LINK_CLASS) {
    o->ClassOps->LinkDown(o, peer, kind, user);
    return;
  }
  if (LiveHandle(o) == 0) {
    // The object ends: its paths let go of the peers they hold, or two ending peers would keep
    // each other.
    if (kind < STRM_LINK_USR && user) StrmDataPathForgetPeers(static_cast<StrmDataPath*>(user));
    return;
  }
  if (kind >= STRM_LINK_USR) {
    StrmTraceAttach(o->TraceDesc.Ids[CDRI_E_TRACE_OBJECT_USR_MSG], peer, kind, 0, 0, 1);
    o->OnCtrlLinkDown(o, peer, kind);
    return;
  }
  auto* path = static_cast<StrmDataPath*>(user);
  if (!path) return;
  // The flags change under the path lock on the threads that feed the path too.
  KER_T_HANDLE rxPeer, txPeer;
  bool rxAttached, txAttached;
  uint16_t rxTrace, txTrace;
  {
    StrmPathLocked l(path);
    rxPeer = path->RxPeer;
    txPeer = path->TxPeer;
    rxAttached = path->RxFlags & CDRI3_B_XFER_RX_FLAGS_ATTACH;
    txAttached = path->TxFlags & CDRI3_B_XFER_TX_FLAGS_ATTACH;
    rxTrace = path->RxCtrlTraceId;
    txTrace = path->TxCtrlTraceId;
  }
  if (rxPeer) StrmTraceAttach(rxTrace, peer, kind, CDRI_E_MODE_RX, 0, 1);
  if (txPeer) StrmTraceAttach(txTrace, peer, kind, CDRI_E_MODE_TX, 0, 1);
  if (peer == rxPeer && rxAttached) StrmDataPathRxDetach(path);
  if (peer == txPeer && txAttached) StrmDataPathTxDetach(path);
  bool released;
  {
    StrmPathLocked l(path);
    released = !path->RxPeer && !path->TxPeer;
  }
  if (released) o->ClassOps->PathReleased(o, path);
}

const KerSchedObjectOps g_schedOps{SchedDestroy, SchedMessage, SchedLinkUp, SchedLinkDown};

}  // namespace

const StrmObjClassOps* StrmObjBaseOpsDefaults() {
  KerOnceInit(&g_baseOpsOnce, FillBaseOps, &g_baseOps);
  return &g_baseOps;
}

void StrmObjClassOpsDefaults(StrmObjClassOps* ops) {
  FillBaseOps(ops);
}

const KerSchedObjectOps* StrmObjSchedOps() {
  return &g_schedOps;
}

// ---- descriptors ----

void StrmObjDescInit(StrmObjDesc* d, void* owner, const StrmObjClassOps* classOps) {
  memset(d, 0, sizeof *d);
  d->Owner = owner;
  d->ClassOps = classOps;
  d->SchedOps = StrmObjSchedOps();
  d->TraceDesc.AttachMode = 1;
  for (auto& id : d->TraceDesc.Ids) id = STRM_TRACE_NONE;
  d->Flags = STRM_OBJ_F_OWN_QUEUE_AT_END;
}

void StrmObjDescNameSet(StrmObjDesc* d, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(d->Name, sizeof d->Name, format, args);
  va_end(args);
}

void StrmObjDescNameFromRequest(StrmObjDesc* d, KerMess* const* request) {
  KerStrCopy(d->Name, StrmReqName(request), sizeof d->Name);
}

void StrmObjDescNameFromOwner(StrmObjDesc* d) {
  KerHandleGetName(d->OwnerHandle, d->Name);
}

uint32_t StrmClampMessagesPerTurn(uint32_t n) {
  return n < 32 ? 32 : n > 8192 ? 8192 : n;
}

// ---- objects ----

KER_T_HANDLE StrmObjCreate(StrmObj* o, const StrmObjDesc* d) {
  o->Owner = d->Owner;
  o->Control = d->Owner;
  o->ClassOps = d->ClassOps ? d->ClassOps : StrmObjBaseOpsDefaults();
  o->SchedOps = d->SchedOps ? d->SchedOps : StrmObjSchedOps();
  o->OnDestroy = StrmObjDestroyCb;
  o->OnMessage = DefaultOnMessage;
  o->OnCtrlLinkUp = CtrlLinkUpAccept;
  o->OnCtrlLinkDown = CtrlLinkDownNothing;
  o->SelectPath = PathOfSenderLink;
  o->SelectHubPath = NoHubPath;
  StrmLockInit(&o->Lock, (d->Flags & STRM_OBJ_F_LOCKED) != 0);
  KerListInit(&o->ClientLinks);
  o->TraceDesc = d->TraceDesc;
  o->DescFlags = d->Flags;
  o->ObjFlags = 0;
  o->Type = d->Type;

  KerSchedObjectDesc k;
  KerSchedObjectDescInit(&k);
  k.Owner = d->OwnerHandle ? d->OwnerHandle : KER_OWNER_CURRENT;
  k.OwnQueue = (d->Flags & STRM_OBJ_F_OWN_QUEUE) != 0;
  k.OwnQueueAtEnd = (d->Flags & STRM_OBJ_F_OWN_QUEUE_AT_END) != 0;
  k.Ops = *o->SchedOps;
  k.Context = o;
  if (d->Name[0]) {
    k.Name = d->Name;
    k.RegFlags |= KER_REG_NUMBERED;
  }
  // The handle is known before the first message can run: the object is ignored until it is set.
  o->Handle = KerSchedObjectCreate(&k);
  if (o->Handle && d->MessagesPerTurn)
    KerSchedObjectSetBatch(o->Handle, StrmClampMessagesPerTurn(d->MessagesPerTurn));
  o->Identity = StrmIdentity{d->Type, o->Handle};
  return o->Handle;
}

void StrmObjSchedRelease(StrmObj* o) {
  StrmLockEnter(&o->Lock);
  KER_T_HANDLE h = o->Handle;
  __atomic_store_n(&o->Handle, KER_T_HANDLE(0), __ATOMIC_RELAXED);
  if (o->Identity.Handle == h) o->Identity.Handle = 0;
  StrmLockLeave(&o->Lock);
  if (h) DropEarlyActivations(h);
  if (h) KerHandleClose(h);
}

void StrmObjDestroy(StrmObj* o) {
  StrmClientLinksDetachAll(o);
  StrmObjSchedRelease(o);
  StrmLockDelete(&o->Lock);
  if (o->DescFlags & STRM_OBJ_F_FREE) free(o);
}

void StrmObjDestroyCb(StrmObj* o) {
  if (o->ClassOps->DestroyCheck(o)) StrmObjDestroy(o);
}

int16_t StrmObjCtrlTraceId(const StrmObj* o) {
  uint16_t id = o->TraceDesc.Ids[CDRI_E_TRACE_OBJECT_USR_MSG];
  return id == STRM_TRACE_NONE ? int16_t(KER_TRACE_ID_NONE) : int16_t(id);
}
