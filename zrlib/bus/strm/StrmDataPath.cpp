// The credit-controlled data path: the RX (sending) half paced by the window its peer announced,
// the TX (receiving) half that acknowledges, demands and confirms empty, their activation handshake
// with deactivation counts, and the receive operations of the data-transfer messages.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmHub.h"
#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// A path starts with this as its StatsSize. StatsStep compares a running 32-bit count with the
// size, so here a periodic record comes due only if the count lands on exactly 0xFFFFFFFF. The
// records written when a half leaves its active state do not depend on it.
constexpr uint32_t kNoStats = 0xFFFFFFFFu;

int16_t HeaderTraceId(uint16_t id) {
  return int16_t(id);  // 0xFFFF reads as -1, none
}

// Clears the slot as well as dropping the reference, so a second call on the same slot does
// nothing. A null slot is accepted.
void Release(KerMess** slot) {
  if (*slot) KerMessRelease(*slot);
  *slot = nullptr;
}

// Sets just Group and Id. Flags, trace id and both handles are filled in by Post when the message
// leaves.
KerMess* NewXfer(StrmDataPath* p, uint16_t id, uint32_t capacity) {
  KerMess* m = KerMessAlloc(capacity);
  m->Group = p->Group;
  m->Id = id;
  return m;
}

// The reference's fields are plain members that StrmDataPathInit clears with memset, so atomic
// access goes through atomic_ref at each use instead of through an atomic member.
std::atomic_ref<KerHandleObject*> HeldObject(StrmPeerRef* ref) {
  return std::atomic_ref<KerHandleObject*>(ref->Object);
}
std::atomic_ref<int> HeldClosed(StrmPeerRef* ref) {
  return std::atomic_ref<int>(ref->Closed);
}

// With close set, the mark is stored before the object is taken out. PostToPeer puts its object
// back first and reads the mark afterwards, so whichever thread comes second sees the other's step
// and the reference is dropped in either order. The mark stays set until the path is initialised
// again.
void PeerRefDrop(StrmPeerRef* ref, bool close) {
  if (close) HeldClosed(ref).store(1);
  if (KerHandleObject* o = HeldObject(ref).exchange(nullptr)) KerHandleUnref(o);
}

// A path built without an object has no lock and counts as not shared.
bool Shared(const StrmDataPath* p) {
  return p->Lock && p->Lock->InUse;
}

// Posts m (addressed to dest) through the half's held peer object; a path that uses its lock (more
// than one thread sends on it), a message to the path's own object and one after the object ended
// take the kernel's look-up. A hub path's loopback goes through the hub.
int PostToPeer(StrmDataPath* p, StrmPeerRef* ref, KerMess* m, KER_T_HANDLE dest) {
  // A path in the plain transfer group may also address itself. It is not diverted here and falls
  // to the kernel look-up on the next line.
  if (dest == p->OwnHandle && p->Group != KER_MESS_GROUP_CDRI3_XFER) return StrmHubLoopbackPost(p, m);
  if (Shared(p) || dest == p->OwnHandle || dest == 0 || HeldClosed(ref).load()) return KerMessPost(m);
  // Taking the object out of the slot makes this call the owner of the reference. A PeerRefDrop
  // running meanwhile finds null and cannot release the object while the post below is still using
  // it.
  KerHandleObject* o = HeldObject(ref).exchange(nullptr);
  // The half was attached to another peer since the object was stored. Posting to the old object
  // would deliver to the wrong receiver, so it is given up and dest is looked up afresh.
  if (o && o->handle != dest) {
    KerHandleUnref(o);
    o = nullptr;
  }
  if (!o) {
    o = KerHandleLookup(dest);
    if (!o) return KerMessPost(m);  // refused as for any unknown handle
  }
  // The result is kept and returned only after the reference has been put back or released, since
  // both outcomes below must happen whether or not the post succeeded.
  int r = KerMessPostTo(o, m);
  // The object goes back only into an empty slot. If another call has stored one meanwhile the
  // exchange fails, and this reference is released instead of overwriting and leaking the other.
  KerHandleObject* none = nullptr;
  // Only local scheduled objects are kept: a remote object's life follows its channel.
  if (o->type != KER_HANDLE_TYPE_SCHED_OBJECT || o->AliveCount.load() == 0 ||
      !HeldObject(ref).compare_exchange_strong(none, o))
    KerHandleUnref(o);
  else if (HeldClosed(ref).load())
    PeerRefDrop(ref, false);  // dropped for good while the post was in progress
  return r;
}

// Posts m to the peer of one half (its held peer reference): dest is that half's peer, read under
// the lock by the caller; the half is named, never found by comparing dest with the peers, which
// other threads change under the lock.
void Post(StrmDataPath* p, StrmPeerRef* half, KerMess* m, KER_T_HANDLE dest, uint16_t traceId) {
  m->Flags &= ~1u;
  m->TraceId = HeaderTraceId(traceId);
  m->SrcHandle = p->OwnHandle;
  m->DestHandle = dest;
  PostToPeer(p, half, m, dest);
}

void PostLinkRef(StrmDataPath* p, StrmPeerRef* half, uint16_t id, KER_T_HANDLE dest, uint16_t traceId,
                 CDRI3_S_LINK_REF ref) {
  // Used for both deactivation messages, whose single field names the link and the sender's new
  // deactivation count.
  KerMess* m = NewXfer(p, id, 16);
  KerMessAddIe(&m, &ref, CDRI3_IE_LINK_REF, sizeof ref);
  Post(p, half, m, dest, traceId);
}

// Writes the statistics record of one half when its control trace id is on.
void WriteStats(StrmDataPath* p, bool rx) {
  uint16_t traceId = rx ? p->RxCtrlTraceId : p->TxCtrlTraceId;
  if (traceId == STRM_TRACE_NONE || !KerTraceIsOn(traceId)) return;
  struct {
    KER_S_TRACE_MESS_HEAD head;
    TIEHeader ie;
    CDRI3_S_XFER_STATS stats;
    uint32_t pad;
  } rec{};
  static_assert(sizeof rec == 44);
  rec.head.Group = KER_MESS_GROUP_CDRI3_TRACE;
  rec.head.Id = rx ? KER_MESS_ENUM_CDRI3_TRACE_RX_XFER_STATS : KER_MESS_ENUM_CDRI3_TRACE_TX_XFER_STATS;
  rec.head.Len = 24;
  rec.head.SrcHandle = uint32_t(rx ? p->RxPeer : p->TxPeer);
  rec.head.DestHandle = uint32_t(p->OwnHandle);
  rec.ie.Type = CDRI3_IE_TRACE_XFER_STATS;
  rec.ie.Len = sizeof(CDRI3_S_XFER_STATS);
  {
    // Accept, lost and acknowledged counts are copied in one hold, so the record cannot mix values
    // from before and after a concurrent send or acknowledgement.
    StrmPathLocked l(p);
    rec.stats = rx ? CDRI3_S_XFER_STATS{p->RxAccept, p->RxLost, p->RxAck}
                   : CDRI3_S_XFER_STATS{p->TxAccept, p->TxLost, p->TxAck};
  }
  KerTraceWriteData(traceId, &rec, sizeof rec);
}

// Adds n to a statistics count; true when a record is due.
bool StatsStep(uint32_t* count, uint32_t n, uint32_t statsSize) {
  *count += n;
  // The count restarts at zero and the excess is not carried over. With a size of 1000, steps of
  // 600 and 600 reach 1200, give one record, and the next record needs another full 1000. A single
  // large step also gives just one record.
  if (*count >= statsSize) {
    *count = 0;
    return true;
  }
  return false;
}

// Under the lock: the RX counters restart; the partial message is handed back for release.
KerMess* RxCountersReset(StrmDataPath* p) {
  p->Window = p->InFlight = p->CreditBytes = p->RxStatsCount = 0;
  KerMess* partial = p->Partial;
  p->Partial = nullptr;
  p->PartialSeg = nullptr;
  p->PartialWrite = nullptr;
  p->PartialFree = 0;
  return partial;
}

// Moves the whole queue to a local list under the lock and releases the messages after it.
// Requests that arrive later go to the now empty queue and are not touched.
void RxDemandDrop(StrmDataPath* p) {
  KerList dropped;
  KerListInit(&dropped);
  {
    StrmPathLocked l(p);
    KerListAppendList(&dropped, &p->DemandQueue);
  }
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&dropped))) KerMessRelease(m);
}

// Bytes the sender may still put in flight, counting credit received but not yet applied. The
// result is signed because a sender can overshoot or the window can shrink: window 4096, credit 0
// and 5000 in flight give -904, and 1000 bytes of credit turn that into 96. The caller holds the
// lock.
int64_t Room(const StrmDataPath* p) {
  return int64_t(p->Window) + int64_t(p->CreditBytes) - int64_t(p->InFlight);
}

// Marks a POINTER field consumed.
void Consume(void* ie) {
  KerIeHeader(ie)->Type = IE_IGNORED;
}

// Posts the half's empty request (RX_EMPTY) when the half is still active in `activation`, the
// activation that made it, and the request still stands; the look and the post are one step under
// the lock. A producer thread may make the request while the object's thread deactivates the half:
// that deactivation either comes after the post, so that the peer takes the request before the
// RX_DEACTIVATE, or it has confirmed the request itself and the request is never posted, where it
// would reach the peer after the deactivation, or after a new RX_ACTIVATE, and stand for the end of
// the next activation's data. False when nothing was posted.
bool PostRxEmpty(StrmDataPath* p, uint32_t activation) {
  // The message is allocated and laid out before the lock is taken, with Flush still 0. Under the
  // lock only the flag value is filled in through the field pointer.
  KerMess* m = NewXfer(p, KER_MESS_ENUM_CDRI3_XFER_RX_EMPTY, 16);
  CDRI3_S_EMPTY e{0};
  KerMessAddIe(&m, &e, CDRI3_IE_EMPTY, sizeof e);
  auto* field = static_cast<CDRI3_S_EMPTY*>(KerMessFindIe(m, CDRI3_IE_EMPTY));
  StrmPathLocked l(p);
  constexpr uint32_t active =
      CDRI3_B_XFER_RX_FLAGS_ENABLE | CDRI3_B_XFER_RX_FLAGS_ATTACH | CDRI3_B_XFER_RX_FLAGS_ACTIVE;
  uint32_t f = p->RxFlags;
  // The activation number is compared as well as the flags, since the half may have gone inactive
  // and active again in between. All the flags could then look right although they belong to a
  // later activation.
  if ((f & active) != active || !(f & CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ) || p->RxActivations != activation) {
    KerMessRelease(m);
    return false;
  }
  field->Flush = (f & CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ) ? 1u : 0u;
  Post(p, &p->RxPeerRef, m, p->RxPeer, p->RxCtrlTraceId);
  return true;
}

// Both callers have already cleared the request and set EMPTY under the lock, so this only reports
// a decision that is made and posts without holding the lock.
void PostTxEmpty(StrmDataPath* p) {
  KER_T_HANDLE dest;
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    dest = p->TxPeer;
    traceId = p->TxCtrlTraceId;
  }
  Post(p, &p->TxPeerRef, NewXfer(p, KER_MESS_ENUM_CDRI3_XFER_TX_EMPTY, 0), dest, traceId);
}

// Counts a message that was refused for a missing or short field. Callers return straight
// afterwards without changing any other state.
void Malformed(StrmDataPath* p) {
  StrmPathLocked l(p);
  ++p->Malformed;
}

// Overwrites a field of an outgoing message, or appends it when it is missing or short.
void PutIe(KerMess** slot, int32_t id, const void* data, uint32_t len) {
  void* ie = StrmMessFindSized(*slot, id, len);
  if (ie)
    memcpy(ie, data, len);
  else
    KerMessAddIe(slot, data, id, len);
}

}  // namespace

// ---- defaults ----

namespace {
// These stand in for operations an owner does not provide. The path calls its operations without
// testing for null, so an owner fills the table with them first and then overrides what it needs.
int PathZero(StrmDataPath*) {
  return 0;
}
int PathZeroMess(StrmDataPath*, KerMess*) {
  return 0;
}
int PathZeroSlot(StrmDataPath*, KerMess**) {
  return 0;
}
int PathZeroCount(StrmDataPath*, uint32_t) {
  return 0;
}
int PathZeroFlush(StrmDataPath*, int) {
  return 0;
}
}  // namespace

void StrmDataPathOpsDefaults(StrmDataPathOps* o) {
  o->RxAttached = o->RxDetached = o->RxPeerDeactivated = o->RxActive = o->RxInactive = o->RxNotReady =
      o->RxEmptyConfirmed = o->TxAttached = o->TxDetached = o->TxPeerDeactivated = o->TxActive =
          o->TxInactive = PathZero;
  o->RxPeerActivate = o->RxDataCtrl = o->RxPeerConfigUpdate = o->TxPeerActivate = o->TxData = PathZeroMess;
  o->RxBuildActivate = o->TxBuildActivate = PathZeroSlot;
  o->RxReady = PathZeroCount;
  // The zero result has a meaning here: StrmDataPathTxEmptyReqRecv then does not confirm at once,
  // and the request stays open until StrmDataPathTxEmptyPoll or StrmDataPathTxEmptyConfirm is
  // called.
  o->TxEmptyRequest = PathZeroFlush;
}

// ---- set-up and teardown ----

void StrmDataPathInit(StrmDataPath* p, void* owner, const StrmDataPathOps* ops, StrmObj* object) {
  memset(static_cast<void*>(p), 0, sizeof *p);
  p->Owner = owner;
  p->Ops = ops;
  p->Object = object;
  // Set before StrmDataPathRxInit below, which is the first step here that takes the path's lock.
  p->Lock = object ? &object->Lock : nullptr;
  p->Send = StrmDataPathSendDefault;
  p->Credit = StrmDataPathRxCredit;
  p->TxEmptyConfirmFn = StrmDataPathTxEmptyConfirm;
  if (object) {
    p->ObjectType = uint32_t(object->Identity.Type);
    p->OwnHandle = object->Identity.Handle;
  }
  p->Group = KER_MESS_GROUP_CDRI3_XFER;
  p->StatsSize = kNoStats;
  KerListInit(&p->RxChildren);
  KerListInit(&p->DemandQueue);
  KerListInit(&p->TxChildren);
  KerListInit(&p->TxPendingAck);
  StrmDataPathRxInit(p, 0);
  // The announced configuration is set here and not in StrmDataPathTxInit, so it survives a later
  // StrmDataPathGroupSet, which initialises both halves again.
  p->TxPathFlags = 0;
  p->TxWindow = STRM_DEFAULT_WINDOW;
  p->TxPacketSize = STRM_DEFAULT_PACKET_SIZE;
  p->TxOverhead = STRM_DEFAULT_OVERHEAD;
  StrmDataPathTxInit(p, 0);
}

// Puts the three replaceable functions back to their defaults and starts both halves over, so
// custom functions have to be installed after this call and the halves enabled again. A group
// other than the plain transfer group makes the path its own peer.
void StrmDataPathGroupSet(StrmDataPath* p, uint16_t group) {
  {
    StrmPathLocked l(p);
    p->Send = StrmDataPathSendDefault;
    p->Credit = StrmDataPathRxCredit;
    p->TxEmptyConfirmFn = StrmDataPathTxEmptyConfirm;
    if (p->Object) {
      p->ObjectType = uint32_t(p->Object->Identity.Type);
      p->OwnHandle = p->Object->Identity.Handle;
    }
    p->Group = group;
  }
  int loopback = group != KER_MESS_GROUP_CDRI3_XFER;
  // Called after the lock is released, because attaching in loopback runs the owner's RxAttached
  // and TxAttached operations.
  StrmDataPathRxInit(p, loopback);
  StrmDataPathTxInit(p, loopback);
}

namespace {
StrmLinkInfo SelfLink(StrmDataPath* p, uint32_t mode) {
  return StrmLinkInfo{24, mode, 0, p->ObjectType, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE,
                      STRM_TRACE_NONE};
}
}  // namespace

// Returns the half to its unattached, disabled state and forgets what the last peer announced.
// RxActivations keeps counting, so an activation number that another thread still holds cannot
// match a later activation. A stored activation template is also left in place.
void StrmDataPathRxInit(StrmDataPath* p, int loopback) {
  PeerRefDrop(&p->RxPeerRef, false);
  KerMess* partial;
  {
    StrmPathLocked l(p);
    p->RxPeerType = 0;
    p->RxPeer = 0;
    p->RxAttach = p->RxActivateRef = p->RxDeactivateCount = 0;
    partial = RxCountersReset(p);
    p->RxAccept = p->RxLost = p->RxAck = 0;
    p->RxCtrlTraceId = p->RxDataTraceId = STRM_TRACE_NONE;
    p->RxFlags = 0;
    p->PeerFlags = 0;
    p->PeerWindow = STRM_DEFAULT_WINDOW;
    p->PeerPacketSize = STRM_DEFAULT_PACKET_SIZE;
    p->PeerOverhead = STRM_DEFAULT_OVERHEAD;
  }
  Release(&partial);
  RxDemandDrop(p);
  // The half attaches to the path's own handle with link id 0. No flag but ATTACH is set at that
  // point, so nothing is announced until the owner enables and activates it.
  if (loopback) {
    StrmLinkInfo info = SelfLink(p, CDRI_E_MODE_RX);
    StrmDataPathRxAttach(p, &info, p->OwnHandle, 0);
  }
}

// Clears the counters, peer and flags but not the window, packet size, overhead and path flags,
// which are the owner's settings and not the link's state.
void StrmDataPathTxInit(StrmDataPath* p, int loopback) {
  PeerRefDrop(&p->TxPeerRef, false);
  {
    StrmPathLocked l(p);
    p->TxPeerType = 0;
    p->TxPeer = 0;
    p->TxAttach = p->TxActivateRef = 0;
    p->Unacked = 0;
    p->HeldAck = 0;
    p->Demand = p->TxStatsCount = 0;
    p->TxAccept = p->TxLost = p->TxAck = 0;
    p->TxCtrlTraceId = p->TxDataTraceId = STRM_TRACE_NONE;
    p->TxFlags = 0;
    p->TxDeactivateCount = p->TxActiveDeactivateCount = 0;
  }
  if (loopback) {
    StrmLinkInfo info = SelfLink(p, CDRI_E_MODE_TX);
    StrmDataPathTxAttach(p, &info, p->OwnHandle, 0);
  }
}

void StrmDataPathRxAttach(StrmDataPath* p, const StrmLinkInfo* info, KER_T_HANDLE peer, uint32_t linkId) {
  PeerRefDrop(&p->RxPeerRef, false);
  {
    StrmPathLocked l(p);
    // A half holds one link at a time. A second attach is ignored until StrmDataPathRxDetach has
    // cleared the flag, and RxAttached is not called for it.
    if (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ATTACH) return;
    p->RxCtrlTraceId = info->RxCtrlTraceId;
    p->RxDataTraceId = info->RxDataTraceId;
    p->RxPeerType = info->PeerType;
    p->RxPeer = peer;
    p->RxAttach = linkId;
    // Both counts start from zero for each link. The two ends compare them to recognise
    // activations that crossed a deactivation, so a value left over from an earlier link would
    // make good activations look stale.
    p->RxActivateRef = 0;
    p->RxDeactivateCount = 0;
    p->RxFlags |= CDRI3_B_XFER_RX_FLAGS_ATTACH;
  }
  p->Ops->RxAttached(p);
  // The owner may have activated the half before any link existed. StrmDataPathRxActivate then
  // only recorded the wish, and the announcement goes out from here.
  StrmDataPathRxActivateSend(p);
}

void StrmDataPathTxAttach(StrmDataPath* p, const StrmLinkInfo* info, KER_T_HANDLE peer, uint32_t linkId) {
  PeerRefDrop(&p->TxPeerRef, false);
  {
    StrmPathLocked l(p);
    if (p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ATTACH) return;
    p->TxCtrlTraceId = info->TxCtrlTraceId;
    p->TxDataTraceId = info->TxDataTraceId;
    p->TxPeerType = info->PeerType;
    p->TxPeer = peer;
    p->TxAttach = linkId;
    p->TxActivateRef = 0;
    p->TxDeactivateCount = p->TxActiveDeactivateCount = 0;
    p->TxFlags |= CDRI3_B_XFER_TX_FLAGS_ATTACH;
  }
  p->Ops->TxAttached(p);
  StrmDataPathTxActivateSend(p);
}

// ATTACH is cleared first, so the deactivation that follows runs the owner's callbacks and resets
// the state but posts nothing to the departed peer. The owner's ACTIVATE wish is kept, and the
// next attach announces the half again.
void StrmDataPathRxDetach(StrmDataPath* p) {
  PeerRefDrop(&p->RxPeerRef, false);
  {
    StrmPathLocked l(p);
    p->RxPeer = 0;
    p->RxFlags &= ~CDRI3_B_XFER_RX_FLAGS_ATTACH;
  }
  StrmDataPathRxPeerDeactivated(p);
  p->Ops->RxDetached(p);
}

// Same order as for the sending half: with ATTACH gone, TxDeactivateSend withdraws the own
// announcement without a message, and TxDetached is the last callback.
void StrmDataPathTxDetach(StrmDataPath* p) {
  PeerRefDrop(&p->TxPeerRef, false);
  {
    StrmPathLocked l(p);
    p->TxPeer = 0;
    p->TxFlags &= ~CDRI3_B_XFER_TX_FLAGS_ATTACH;
  }
  StrmDataPathTxPeerDeactivated(p);
  p->Ops->TxDetached(p);
}

// Closes both references for good. Later posts still work but go through the kernel's look-up each
// time, so the path no longer keeps a peer object alive.
void StrmDataPathForgetPeers(StrmDataPath* p) {
  PeerRefDrop(&p->RxPeerRef, true);
  PeerRefDrop(&p->TxPeerRef, true);
}

// The messages are moved out under the lock and released after it. Neither flags nor attachment
// are changed and no owner operation is called here, so an orderly shutdown disables and detaches
// the halves beforehand.
void StrmDataPathRelease(StrmDataPath* p) {
  StrmDataPathForgetPeers(p);
  KerMess* drop[5];
  {
    StrmPathLocked l(p);
    drop[0] = p->Partial;
    drop[1] = p->RxPeerActivate;
    drop[2] = p->TxPeerActivate;
    drop[3] = p->RxActivateTemplate;
    drop[4] = p->TxActivateTemplate;
    p->Partial = p->RxPeerActivate = p->TxPeerActivate = p->RxActivateTemplate = p->TxActivateTemplate = nullptr;
    p->PartialSeg = nullptr;
    p->PartialWrite = nullptr;
    p->PartialFree = 0;
  }
  for (KerMess*& m : drop) Release(&m);
  RxDemandDrop(p);
  StrmHubChildrenRelease(p);
}

// ---- owner controls ----

void StrmDataPathRxEnable(StrmDataPath* p) {
  StrmPathLocked l(p);
  if (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ENABLE) return;
  p->RxFlags = (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ATTACH) | CDRI3_B_XFER_RX_FLAGS_ENABLE |
               CDRI3_B_XFER_RX_FLAGS_OWN_READY;
}

void StrmDataPathTxEnable(StrmDataPath* p) {
  StrmPathLocked l(p);
  if (p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ENABLE) return;
  p->TxFlags = (p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ATTACH) | CDRI3_B_XFER_TX_FLAGS_ENABLE;
}

// Deactivates while ENABLE is still set, because StrmDataPathRxDeactivate returns at once without
// it and the peer would not be told. The attachment survives, so the half can be enabled again on
// the same link.
void StrmDataPathRxDisable(StrmDataPath* p) {
  StrmDataPathRxDeactivate(p);
  KerMess* partial = nullptr;
  bool wasEnabled;
  {
    StrmPathLocked l(p);
    wasEnabled = p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ENABLE;
    if (wasEnabled) {
      p->RxFlags &= CDRI3_B_XFER_RX_FLAGS_ATTACH;
      partial = RxCountersReset(p);
    }
  }
  Release(&partial);
  if (wasEnabled) RxDemandDrop(p);
}

void StrmDataPathTxDisable(StrmDataPath* p) {
  StrmDataPathTxDeactivate(p);
  StrmPathLocked l(p);
  if (!(p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ENABLE)) return;
  // Anything the owner had not yet acknowledged is forgotten with the counters. The window and
  // packet size stay as configured.
  p->TxFlags &= CDRI3_B_XFER_TX_FLAGS_ATTACH;
  p->Unacked = 0;
  p->HeldAck = 0;
  p->Demand = p->TxStatsCount = 0;
}

namespace {
void RxTryActive(StrmDataPath* p);
void TxTryActive(StrmDataPath* p);
void RxLeaveActive(StrmDataPath* p);
void TxLeaveActive(StrmDataPath* p);
void RxDeactivateSend(StrmDataPath* p);
void TxDeactivateSend(StrmDataPath* p);
}  // namespace

// Records the wish, announces it, then tries to complete. The order of the two ends does not
// matter: if the peer has announced already, RxTryActive finishes here, otherwise the peer's
// TX_ACTIVATE finishes it later through StrmDataPathRxPendingActivate.
void StrmDataPathRxActivate(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    if (!(p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ENABLE) || (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ACTIVATE)) return;
    p->RxFlags |= CDRI3_B_XFER_RX_FLAGS_ACTIVATE;
  }
  StrmDataPathRxActivateSend(p);
  RxTryActive(p);
}

void StrmDataPathTxActivate(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    if (!(p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ENABLE) || (p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ACTIVATE)) return;
    p->TxFlags |= CDRI3_B_XFER_TX_FLAGS_ACTIVATE;
  }
  StrmDataPathTxActivateSend(p);
  // Completes at once when the peer's RX_ACTIVATE has come in before the owner's call. Otherwise
  // it changes nothing further and the arriving message finishes the handshake.
  TxTryActive(p);
}

void StrmDataPathActivate(StrmDataPath* p) {
  StrmDataPathRxActivate(p);
  StrmDataPathTxActivate(p);
}

void StrmDataPathDeactivate(StrmDataPath* p) {
  StrmDataPathRxDeactivate(p);
  StrmDataPathTxDeactivate(p);
}

// The path takes over the caller's reference to m and releases a template that was not used. A
// template serves one announcement: StrmDataPathRxActivateSend takes it out, and later
// announcements are built from scratch unless a new one is set. The Id is sent as given, only
// Group is overwritten.
void StrmDataPathRxActivateMessSet(StrmDataPath* p, KerMess* m) {
  KerMess* old;
  {
    StrmPathLocked l(p);
    old = p->RxActivateTemplate;
    p->RxActivateTemplate = m;
  }
  Release(&old);
}

void StrmDataPathTxActivateMessSet(StrmDataPath* p, KerMess* m) {
  KerMess* old;
  {
    StrmPathLocked l(p);
    old = p->TxActivateTemplate;
    p->TxActivateTemplate = m;
  }
  Release(&old);
}

// The answer holds only for the moment of the call. A producer on another thread that must not
// send after a deactivation uses StrmDataPathRxSendWhileActive, which makes the test and the
// accounting one step.
int StrmDataPathRxIsActive(StrmDataPath* p) {
  constexpr uint32_t all =
      CDRI3_B_XFER_RX_FLAGS_ENABLE | CDRI3_B_XFER_RX_FLAGS_ATTACH | CDRI3_B_XFER_RX_FLAGS_ACTIVE;
  StrmPathLocked l(p);
  return (p->RxFlags & all) == all;
}

int StrmDataPathTxIsActive(StrmDataPath* p) {
  constexpr uint32_t all =
      CDRI3_B_XFER_TX_FLAGS_ENABLE | CDRI3_B_XFER_TX_FLAGS_ATTACH | CDRI3_B_XFER_TX_FLAGS_ACTIVE;
  StrmPathLocked l(p);
  return (p->TxFlags & all) == all;
}

// True once the peer's announcement has been taken, even if this half has not activated itself
// yet.
int StrmDataPathTxIsPeerActive(StrmDataPath* p) {
  constexpr uint32_t all =
      CDRI3_B_XFER_TX_FLAGS_ENABLE | CDRI3_B_XFER_TX_FLAGS_ATTACH | CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE;
  StrmPathLocked l(p);
  return (p->TxFlags & all) == all;
}

// ---- activation ----

void StrmDataPathRxActivateSend(StrmDataPath* p) {
  KerMess* m;
  CDRI3_S_LINK_REF ref;
  bool peerDeactivated;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    // The peer's deactivation voids the earlier announcement, so it has to be repeated although
    // OWN_ACTIVATE is set. The flag is consumed here even when the function then returns early.
    peerDeactivated = f & CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE;
    f &= ~CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE;
    constexpr uint32_t need =
        CDRI3_B_XFER_RX_FLAGS_ENABLE | CDRI3_B_XFER_RX_FLAGS_ATTACH | CDRI3_B_XFER_RX_FLAGS_ACTIVATE;
    if ((f & need) != need) return;
    if ((f & CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE) && !peerDeactivated) return;
    m = p->RxActivateTemplate;
    p->RxActivateTemplate = nullptr;
    // The second value echoes the peer's last deactivation count. After a first TX_DEACTIVATE
    // carrying 1, RxActivateRef is 1 and the new RX_ACTIVATE carries 1, which the peer's count
    // matches. An RX_ACTIVATE that left earlier still carries 0 and is refused there.
    ref = CDRI3_S_LINK_REF{p->RxAttach, p->RxActivateRef};
  }
  if (m) {
    m->Group = p->Group;
  } else {
    m = NewXfer(p, KER_MESS_ENUM_CDRI3_XFER_RX_ACTIVATE, 256);
  }
  PutIe(&m, CDRI3_IE_LINK_REF, &ref, sizeof ref);
  // Runs without the lock and may replace the message through the slot. The reference field is
  // already in place, so the owner only adds its own fields.
  p->Ops->RxBuildActivate(p, &m);
  // The half counts its announcement as made only once it is posted, under the lock: another
  // thread running the object may complete the activation the moment the flag is set, and what
  // it sends then must reach the peer after the announcement.
  StrmPathLocked l(p);
  if ((p->RxFlags & CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE) && !peerDeactivated) {
    KerMessRelease(m);  // another thread announced meanwhile
    return;
  }
  // Flag and post share one hold of the lock, so OWN_ACTIVATE is not visible to RxTryActive on
  // another thread before the announcement is on its way.
  p->RxFlags |= CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE;
  Post(p, &p->RxPeerRef, m, p->RxPeer, p->RxCtrlTraceId);
}

void StrmDataPathTxActivateSend(StrmDataPath* p) {
  KerMess* m;
  CDRI3_S_LINK_REF ref;
  bool peerDeactivated;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    peerDeactivated = f & CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE;
    f &= ~CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE;
    constexpr uint32_t need =
        CDRI3_B_XFER_TX_FLAGS_ENABLE | CDRI3_B_XFER_TX_FLAGS_ATTACH | CDRI3_B_XFER_TX_FLAGS_ACTIVATE;
    if ((f & need) != need) return;
    if ((f & CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE) && !peerDeactivated) return;
    m = p->TxActivateTemplate;
    p->TxActivateTemplate = nullptr;
    ref = CDRI3_S_LINK_REF{p->TxAttach, p->TxActivateRef};
  }
  CDRI3_S_TX_DATA_PATH_CONFIG config;
  if (m) {
    m->Group = p->Group;
    // A configuration inside the owner's template becomes the path's own. It passes through
    // StrmDataPathTxPathConfigSet, so the packet size is limited before it is written back into
    // the message and announced.
    if (auto* given = static_cast<CDRI3_S_TX_DATA_PATH_CONFIG*>(
            StrmMessFindSized(m, CDRI3_IE_TX_DATA_PATH_CONFIG, sizeof config)))
      StrmDataPathTxPathConfigSet(p, given);
  } else {
    m = NewXfer(p, KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE, 256);
  }
  PutIe(&m, CDRI3_IE_LINK_REF, &ref, sizeof ref);
  StrmDataPathTxPathConfigGet(p, &config);
  PutIe(&m, CDRI3_IE_TX_DATA_PATH_CONFIG, &config, sizeof config);
  // The hook may change the window or packet size through the setters, which is why the
  // configuration is fetched again after it.
  p->Ops->TxBuildActivate(p, &m);
  // The peer learns the values in force when the message leaves.
  StrmDataPathTxPathConfigGet(p, &config);
  PutIe(&m, CDRI3_IE_TX_DATA_PATH_CONFIG, &config, sizeof config);
  // Counted as made only once posted, under the lock (see the sending half).
  StrmPathLocked l(p);
  if ((p->TxFlags & CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE) && !peerDeactivated) {
    KerMessRelease(m);
    return;
  }
  p->TxFlags |= CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE;
  Post(p, &p->TxPeerRef, m, p->TxPeer, p->TxCtrlTraceId);
}

namespace {

// Completes the handshake when both announcements have been made. It may run from the owner's
// activate call and from the peer's message, and the ACTIVE test under the lock lets one of them
// through.
void RxTryActive(StrmDataPath* p) {
  KerMess* partial;
  bool emptyReq;
  uint32_t activation;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    f &= ~CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVATE;
    constexpr uint32_t need = CDRI3_B_XFER_RX_FLAGS_ENABLE | CDRI3_B_XFER_RX_FLAGS_ATTACH |
                              CDRI3_B_XFER_RX_FLAGS_ACTIVATE | CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE |
                              CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE;
    if ((f & CDRI3_B_XFER_RX_FLAGS_ACTIVE) || (f & need) != need) return;
    f |= CDRI3_B_XFER_RX_FLAGS_ACTIVE | CDRI3_B_XFER_RX_FLAGS_ACTIVE_EMPTY;
    // The number identifies this activation to PostRxEmpty, which refuses a request that was made
    // during an earlier one.
    activation = ++p->RxActivations;
    partial = RxCountersReset(p);
    p->RxAccept = p->RxLost = p->RxAck = 0;
    // The window the peer announced becomes the working window at this point. Until then an update
    // changes only PeerWindow.
    p->Window = p->PeerWindow;
    emptyReq = f & CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ;
  }
  Release(&partial);
  RxDemandDrop(p);
  p->Ops->RxActive(p);
  // A credit of zero bytes makes the first readiness report. The counters are fresh, so RxReady
  // follows if the window is above zero and OWN_READY is set. It comes after RxActive, so the
  // owner has been told of the activation first.
  StrmDataPathRxCredit(p, 0);
  // An empty request made while the half was inactive was only noted by StrmDataPathRxEmptyReq and
  // is sent now.
  if (emptyReq) PostRxEmpty(p, activation);
}

void TxTryActive(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    f &= ~CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVATE;
    constexpr uint32_t need = CDRI3_B_XFER_TX_FLAGS_ENABLE | CDRI3_B_XFER_TX_FLAGS_ATTACH |
                              CDRI3_B_XFER_TX_FLAGS_ACTIVATE | CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE |
                              CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE;
    if ((f & CDRI3_B_XFER_TX_FLAGS_ACTIVE) || (f & need) != need) return;
    // Acknowledgements given while inactive are applied without being sent.
    if (p->HeldAck >= 0) {
      p->Unacked -= std::min(uint32_t(p->HeldAck), p->Unacked);
      p->HeldAck = 0;
    }
    p->Demand = 0;
    // Remembers the own deactivation count at the moment of activation. StrmDataPathTxEmptyReqRecv
    // compares the two to tell whether this half has deactivated itself since.
    p->TxActiveDeactivateCount = p->TxDeactivateCount;
    f |= CDRI3_B_XFER_TX_FLAGS_ACTIVE;
    f &= ~(CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ |
           CDRI3_B_XFER_TX_FLAGS_EMPTY_CONF);
  }
  p->Ops->TxActive(p);
}

}  // namespace

// Takes the stored announcement and hands it to the owner before trying to go active, so
// RxPeerActivate comes ahead of RxActive. If the half is not enabled or not attached the message
// stays stored and a later call can still use it.
void StrmDataPathRxPendingActivate(StrmDataPath* p) {
  KerMess* m;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    if (!(f & CDRI3_B_XFER_RX_FLAGS_ENABLE) || !(f & CDRI3_B_XFER_RX_FLAGS_ATTACH) || !p->RxPeerActivate) {
      f &= ~CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVATE;
      return;
    }
    m = p->RxPeerActivate;
    p->RxPeerActivate = nullptr;
    f &= ~CDRI3_B_XFER_RX_FLAGS_OWN_DEACTIVATE;
    f |= CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE;
  }
  p->Ops->RxPeerActivate(p, m);
  // The path's reference ends here, so an owner that needs the message after RxPeerActivate
  // returns has to hold its own.
  KerMessRelease(m);
  RxTryActive(p);
}

void StrmDataPathTxPendingActivate(StrmDataPath* p) {
  KerMess* m;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    // A stored message is kept when the half is not ready for it. Only the pending mark is
    // cleared, which lets StrmDataPathTxDeactivate go ahead.
    if (!(f & CDRI3_B_XFER_TX_FLAGS_ENABLE) || !(f & CDRI3_B_XFER_TX_FLAGS_ATTACH) || !p->TxPeerActivate) {
      f &= ~CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVATE;
      return;
    }
    m = p->TxPeerActivate;
    p->TxPeerActivate = nullptr;
    f &= ~CDRI3_B_XFER_TX_FLAGS_OWN_DEACTIVATE;
    f |= CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE;
  }
  p->Ops->TxPeerActivate(p, m);
  KerMessRelease(m);
  TxTryActive(p);
}

// Handles the peer's TX_ACTIVATE, which activates the sending half here. The configuration is
// mandatory because it carries the window that paces sending.
void StrmDataPathRxPeerActivateRecv(StrmDataPath* p, KerMess* m) {
  auto* ref = static_cast<CDRI3_S_LINK_REF*>(StrmMessFindSized(m, CDRI3_IE_LINK_REF, sizeof(CDRI3_S_LINK_REF)));
  auto* config = static_cast<CDRI3_S_TX_DATA_PATH_CONFIG*>(
      StrmMessFindSized(m, CDRI3_IE_TX_DATA_PATH_CONFIG, sizeof(CDRI3_S_TX_DATA_PATH_CONFIG)));
  if (!ref || !config) {
    Malformed(p);
    return;
  }
  // A message that came over a different link than the one it names belongs to an earlier or
  // foreign attachment and is ignored without being counted as malformed.
  if (ref->Attach != KerLinkIdOfSender()) return;
  KerMess* old;
  {
    StrmPathLocked l(p);
    // The peer echoes the last deactivation it has seen. If this half has sent its second
    // deactivation and the message still says 1, the peer announced before learning of it and will
    // announce again.
    if (ref->Activate != p->RxDeactivateCount) return;  // crossed one of our deactivations
    KerMessAddRef(m);
    // A newer announcement replaces one that has not been taken yet, and the old message is
    // released outside the lock.
    old = p->RxPeerActivate;
    p->RxPeerActivate = m;
    p->PeerFlags = config->Flags;
    p->PeerWindow = config->Window;
    p->PeerPacketSize = config->PacketSize;
    p->PeerOverhead = config->Overhead;
    p->RxFlags |= CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVATE;
  }
  Release(&old);
  StrmDataPathRxPendingActivate(p);
}

void StrmDataPathTxPeerActivateRecv(StrmDataPath* p, KerMess* m) {
  auto* ref = static_cast<CDRI3_S_LINK_REF*>(StrmMessFindSized(m, CDRI3_IE_LINK_REF, sizeof(CDRI3_S_LINK_REF)));
  if (!ref) {
    Malformed(p);
    return;
  }
  if (ref->Attach != KerLinkIdOfSender()) return;
  KerMess* old;
  {
    StrmPathLocked l(p);
    // The same crossing test as on the sending half: an echo that differs from the current count
    // was sent before the peer saw the latest deactivation.
    if (ref->Activate != p->TxDeactivateCount) return;
    KerMessAddRef(m);
    old = p->TxPeerActivate;
    p->TxPeerActivate = m;
    p->TxFlags |= CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVATE;
  }
  Release(&old);
  StrmDataPathTxPendingActivate(p);
}

// ---- deactivation ----

void StrmDataPathRxDeactivate(StrmDataPath* p) {
  bool wasActivating;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    if (!(f & CDRI3_B_XFER_RX_FLAGS_ENABLE)) return;
    wasActivating = f & CDRI3_B_XFER_RX_FLAGS_ACTIVATE;
    if (wasActivating) {
      bool peerDeactivated = f & CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE;
      f &= ~(CDRI3_B_XFER_RX_FLAGS_ACTIVATE | CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE);
      // The peer has already deactivated and with that dropped the announcement of this half.
      // Clearing OWN_ACTIVATE makes RxDeactivateSend return without posting.
      if (peerDeactivated) f &= ~CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE;
    } else {
      // An activation or deactivation from the peer is being worked on, for example when the owner
      // calls this from inside RxPeerActivate or RxPeerDeactivated. The code handling it finishes
      // the state change.
      if (f & (CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVATE | CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE)) return;
      // A half that never announced itself still announces its deactivation.
      f |= CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE;
    }
  }
  if (wasActivating) RxLeaveActive(p);
  RxDeactivateSend(p);
}

void StrmDataPathTxDeactivate(StrmDataPath* p) {
  bool wasActivating;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    if (!(f & CDRI3_B_XFER_TX_FLAGS_ENABLE)) return;
    wasActivating = f & CDRI3_B_XFER_TX_FLAGS_ACTIVATE;
    if (wasActivating) {
      bool peerDeactivated = f & CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE;
      f &= ~(CDRI3_B_XFER_TX_FLAGS_ACTIVATE | CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE);
      if (peerDeactivated) f &= ~CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE;
    } else {
      if (f & (CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVATE | CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE)) return;
      // Set only so that TxDeactivateSend does not return early. It raises the count and clears
      // the flag again, and announcements of the peer that are still under way become stale.
      f |= CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE;
    }
  }
  if (wasActivating) TxLeaveActive(p);
  TxDeactivateSend(p);
}

namespace {

// Withdraws the own announcement and tells the peer. Without an announcement, or without a link,
// there is nobody to tell and only the flags are tidied.
void RxDeactivateSend(StrmDataPath* p) {
  CDRI3_S_LINK_REF ref;
  KER_T_HANDLE dest;
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    if (!(f & CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE)) {
      f &= ~CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE;
      return;
    }
    if (!(f & CDRI3_B_XFER_RX_FLAGS_ATTACH)) {
      f &= ~(CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE | CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE);
      return;
    }
    // The owner still wants the half active, either because only the peer deactivated or because a
    // callback activated it again. No deactivation is sent, and the caller's next
    // StrmDataPathRxActivateSend repeats the announcement instead.
    if ((f & CDRI3_B_XFER_RX_FLAGS_ENABLE) && (f & CDRI3_B_XFER_RX_FLAGS_ACTIVATE)) return;
    // The raised count is what the peer must echo in its next announcement. It changes in the same
    // hold that clears PEER_ACTIVE, so an older announcement cannot slip in between.
    ++p->RxDeactivateCount;
    // Remembers that the peer was active when this side deactivated. StrmDataPathRxPeerDeactivated
    // uses it to report the peer's own deactivation to the owner even though PEER_ACTIVE is
    // already gone.
    if (f & CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE) f |= CDRI3_B_XFER_RX_FLAGS_OWN_DEACTIVATE;
    f &= ~(CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE | CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE);
    ref = CDRI3_S_LINK_REF{p->RxAttach, p->RxDeactivateCount};
    dest = p->RxPeer;
    traceId = p->RxCtrlTraceId;
  }
  PostLinkRef(p, &p->RxPeerRef, KER_MESS_ENUM_CDRI3_XFER_RX_DEACTIVATE, dest, traceId, ref);
}

void TxDeactivateSend(StrmDataPath* p) {
  CDRI3_S_LINK_REF ref;
  KER_T_HANDLE dest;
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    if (!(f & CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE)) {
      f &= ~CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE;
      return;
    }
    if (!(f & CDRI3_B_XFER_TX_FLAGS_ATTACH)) {
      f &= ~(CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE | CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE);
      return;
    }
    if ((f & CDRI3_B_XFER_TX_FLAGS_ENABLE) && (f & CDRI3_B_XFER_TX_FLAGS_ACTIVATE)) return;
    ++p->TxDeactivateCount;
    // Kept until the peer's deactivation or next activation arrives, so that TxPeerDeactivated is
    // still called for a peer that had been active.
    if (f & CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE) f |= CDRI3_B_XFER_TX_FLAGS_OWN_DEACTIVATE;
    f &= ~(CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE | CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE);
    ref = CDRI3_S_LINK_REF{p->TxAttach, p->TxDeactivateCount};
    dest = p->TxPeer;
    traceId = p->TxCtrlTraceId;
  }
  PostLinkRef(p, &p->TxPeerRef, KER_MESS_ENUM_CDRI3_XFER_TX_DEACTIVATE, dest, traceId, ref);
}

// The ACTIVE test makes this run once per activation, whichever of deactivate, disable, detach or
// the peer's message comes first. The owner then hears RxNotReady, RxEmptyConfirmed and RxInactive
// in that order, the first two only when they apply.
void RxLeaveActive(StrmDataPath* p) {
  KerMess* partial;
  bool ready, emptyReq;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    if (!(f & CDRI3_B_XFER_RX_FLAGS_ACTIVE)) return;
    emptyReq = f & CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ;
    // No TX_EMPTY will be taken for this activation any more, so the open request is confirmed
    // locally. Without this an owner waiting for the confirmation would wait on.
    if (emptyReq) f |= CDRI3_B_XFER_RX_FLAGS_EMPTY;
    ready = f & CDRI3_B_XFER_RX_FLAGS_READY;
    // An owner that sends while READY would otherwise go on sending into a link whose receiver
    // drops everything until both halves are active again.
    f &= ~(CDRI3_B_XFER_RX_FLAGS_ACTIVE | CDRI3_B_XFER_RX_FLAGS_READY | CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ |
           CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ);
    // RxAccept, RxLost and RxAck are kept until the next activation. The record below reports
    // them, and acknowledgements that arrive late still add to RxAck.
    partial = RxCountersReset(p);
  }
  Release(&partial);
  RxDemandDrop(p);
  if (ready) p->Ops->RxNotReady(p);
  if (emptyReq) p->Ops->RxEmptyConfirmed(p);
  p->Ops->RxInactive(p);
  WriteStats(p, true);
}

void TxLeaveActive(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    if (!(f & CDRI3_B_XFER_TX_FLAGS_ACTIVE)) return;
    f &= ~(CDRI3_B_XFER_TX_FLAGS_ACTIVE | CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ |
           CDRI3_B_XFER_TX_FLAGS_EMPTY_CONF);
  }
  p->Ops->TxInactive(p);
  WriteStats(p, false);
  // The counters are cleared in a second hold, after TxInactive and the record have had the final
  // values. Acknowledgements the owner gives inside TxInactive are dropped by this as well.
  StrmPathLocked l(p);
  p->Unacked = 0;
  p->HeldAck = 0;
  p->Demand = p->TxStatsCount = p->TxAccept = p->TxLost = p->TxAck = 0;
}

}  // namespace

// Shared by the peer's message and the detach. The pending announcement is discarded, since it was
// made before the deactivation.
void StrmDataPathRxPeerDeactivated(StrmDataPath* p) {
  KerMess* stored;
  bool wasPeer, enabled;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    stored = p->RxPeerActivate;
    p->RxPeerActivate = nullptr;
    wasPeer = f & (CDRI3_B_XFER_RX_FLAGS_OWN_DEACTIVATE | CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE);
    f &= ~(CDRI3_B_XFER_RX_FLAGS_OWN_DEACTIVATE | CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE);
    f |= CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE;
    enabled = f & CDRI3_B_XFER_RX_FLAGS_ENABLE;
  }
  RxLeaveActive(p);
  RxDeactivateSend(p);
  // The owner is told only if the peer had been active, so a deactivation from a peer that never
  // got that far, or a repeated one, causes no callback.
  if (wasPeer && enabled) p->Ops->RxPeerDeactivated(p);
  Release(&stored);
}

void StrmDataPathTxPeerDeactivated(StrmDataPath* p) {
  KerMess* stored;
  bool wasPeer, enabled;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    stored = p->TxPeerActivate;
    p->TxPeerActivate = nullptr;
    wasPeer = f & (CDRI3_B_XFER_TX_FLAGS_OWN_DEACTIVATE | CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE);
    f &= ~(CDRI3_B_XFER_TX_FLAGS_OWN_DEACTIVATE | CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE);
    f |= CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE;
    enabled = f & CDRI3_B_XFER_TX_FLAGS_ENABLE;
  }
  TxLeaveActive(p);
  TxDeactivateSend(p);
  // Reported last, after the half has left its active state and withdrawn its own announcement, so
  // an owner that reacts here finds the state settled.
  if (wasPeer && enabled) p->Ops->TxPeerDeactivated(p);
  Release(&stored);
}

// ---- sending side ----

void StrmDataPathRxCredit(StrmDataPath* p, uint32_t n) {
  enum { kNothing, kReady, kNotReady } outcome = kNothing;
  uint32_t applied = 0;
  bool due;
  {
    StrmPathLocked l(p);
    uint64_t credit = uint64_t(p->CreditBytes) + n;
    // Credit is limited to what is in flight, so the subtraction below cannot go under zero even
    // if the peer acknowledges too much. The sum is formed in 64 bits to keep it from wrapping
    // first.
    p->CreditBytes = uint32_t(std::min<uint64_t>(credit, p->InFlight));
    p->RxAck += n;
    due = StatsStep(&p->RxStatsCount, n, p->StatsSize);
    if (Room(p) > 0) {
      // Without OWN_READY the credit stays collected in CreditBytes and nothing is reported.
      // StrmDataPathRxOwnReady later applies it in one step.
      if (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_OWN_READY) {
        // RxReady is reported on every call that finds room, not just on the change to ready, so
        // the owner learns of each applied credit.
        p->RxFlags |= CDRI3_B_XFER_RX_FLAGS_READY;
        p->InFlight -= p->CreditBytes;
        applied = p->CreditBytes;
        p->CreditBytes = 0;
        outcome = kReady;
      }
    } else if (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_READY) {
      p->RxFlags &= ~CDRI3_B_XFER_RX_FLAGS_READY;
      outcome = kNotReady;
    }
  }
  if (outcome == kReady)
    p->Ops->RxReady(p, applied);
  else if (outcome == kNotReady)
    p->Ops->RxNotReady(p);
  if (due) WriteStats(p, true);
}

void StrmDataPathRxOwnReady(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    p->RxFlags |= CDRI3_B_XFER_RX_FLAGS_OWN_READY;
  }
  StrmDataPathRxCredit(p, 0);
}

// Returns how many bytes may be sent next, at most one packet, or 0. For a peer that works by
// demand it also takes that much off the oldest request and fills in pointer, method and a
// reference to the request. That reference lives until the next take or until the caller releases
// it.
uint32_t StrmDataPathRxDemandTake(StrmDataPath* p, StrmDataTake* take) {
  {
    StrmPathLocked l(p);
    uint32_t m = std::min(take->Budget, p->PeerPacketSize);
    // A peer that insists on full packets gets nothing while the budget is smaller than one
    // packet.
    if (m < p->PeerPacketSize && (p->PeerFlags & CDRI3_B_DATA_PATH_FLAGS_RX_CONST_PACKET_SIZE)) return 0;
    if (m == 0) return 0;
    if (!(p->PeerFlags & CDRI3_B_DATA_PATH_FLAGS_RX_DEMAND)) return m;
  }
  // The request held from an earlier take is released outside the lock.
  Release(&take->Request);
  StrmPathLocked l(p);
  // Worked out again, because the lock was released in between and an update from the peer may
  // have changed the packet size.
  uint32_t m = std::min(take->Budget, p->PeerPacketSize);
  while (KerListNode* node = p->DemandQueue.first) {
    auto* req = static_cast<KerMess*>(node->item);
    for (void* ie = KerMessFindIe(req, CDRI3_IE_POINTER); ie; ie = KerMessFindIe(req, CDRI3_IE_POINTER)) {
      auto* ptr = static_cast<CDRI3_S_POINTER*>(ie);
      if (ptr->Size == 0) {
        Consume(ie);
        continue;
      }
      // The request fits the budget and is used up whole. Its message stays queued until the next
      // walk finds no POINTER left in it and removes it.
      if (ptr->Size <= m) {
        KerMessAddRef(req);
        take->Request = req;
        take->PointerMethod = ptr->PointerMethod;
        take->Pointer = ptr->Pointer;
        uint32_t size = ptr->Size;
        Consume(ie);
        return size;
      }
      // The request would fit one packet but not the present budget, so it waits for more credit
      // instead of being split. Nothing behind it is served first, which keeps the requests in
      // order.
      if (ptr->Size <= p->PeerPacketSize) return 0;  // served whole only
      KerMessAddRef(req);
      take->Request = req;
      take->PointerMethod = ptr->PointerMethod;
      take->Pointer = ptr->Pointer;
      // A request larger than a packet is served in slices by moving its start forward. With a
      // packet size of 1000 and enough budget, 2500 bytes at 0 give 1000 at 0, 1000 at 1000 and
      // then 500 at 2000. An open-ended request keeps its size and goes on.
      ptr->Pointer += m;
      if (ptr->Size != STRM_POINTER_OPEN_ENDED) ptr->Size -= m;
      return m;
    }
    KerListRemove(node);
    KerMessRelease(req);
  }
  return 0;
}

// On a demand path this is more than a look: the returned bytes are taken off the queue, so the
// caller is expected to send them.
uint32_t StrmDataPathRxSendable(StrmDataPath* p) {
  StrmDataTake take{};
  {
    StrmPathLocked l(p);
    take.Budget = uint32_t(std::max<int64_t>(0, Room(p)));
  }
  uint32_t n = StrmDataPathRxDemandTake(p, &take);
  Release(&take.Request);
  return n;
}

// Calls the producer once per packet until it returns 0 or nothing more may be sent. With room for
// 2500 and packets of 1000 it is asked for 1000, 1000 and 500. The producer runs without the lock
// and sends the bytes itself, which lowers the room for the next round.
void StrmDataPathRxProduce(StrmDataPath* p, int (*producer)(StrmDataPath*, uint32_t)) {
  StrmDataTake take{};
  int64_t remaining;
  {
    StrmPathLocked l(p);
    // The room at the start limits the whole run. Acknowledgements arriving meanwhile enlarge Room
    // but not this amount, so a fast peer cannot keep the loop going without end.
    remaining = std::max<int64_t>(0, Room(p));
  }
  for (;;) {
    {
      StrmPathLocked l(p);
      take.Budget = uint32_t(std::max<int64_t>(0, std::min(Room(p), remaining)));
    }
    uint32_t n = StrmDataPathRxDemandTake(p, &take);
    remaining = int64_t(take.Budget) - n;
    if (n == 0 || !producer(p, n)) break;
  }
  Release(&take.Request);
}

// Adds the overhead the peer announced to the capacity, so the receiver finds the spare space it
// asked for in the message.
KerMess* StrmDataPathAllocMess(StrmDataPath* p, uint32_t n) {
  uint32_t overhead;
  {
    StrmPathLocked l(p);
    overhead = p->PeerOverhead;
  }
  KerMess* m = KerMessAlloc(n + overhead);
  m->TraceId = KER_TRACE_ID_UNKNOWN;
  m->Group = p->Group;
  m->Id = KER_MESS_ENUM_CDRI3_XFER_DATA;
  return m;
}

// The segment is sized for exactly n bytes, and extra reserves space for fields the caller appends
// later.
KerMess* StrmDataPathNewDataMess(StrmDataPath* p, CDRI_S_DATA_SEG** seg, uint32_t n, uint32_t extra) {
  KerMess* m = StrmDataPathAllocMess(p, KerIePadded(sizeof(CDRI_S_DATA_SEG) + n) + extra);
  *seg = StrmDataSegAdd(&m, n);
  return m;
}

KerMess* StrmDataPathNewData(StrmDataPath* p, uint8_t** data, uint32_t n, uint32_t extra) {
  CDRI_S_DATA_SEG* seg;
  KerMess* m = StrmDataPathNewDataMess(p, &seg, n, extra);
  *data = StrmDataSegBytes(seg);
  return m;
}

// The POINTER field, at offset 0 from the beginning, is added ahead of the data segment, and the
// capacity covers both with their padding.
KerMess* StrmDataPathNewPointerData(StrmDataPath* p, CDRI_S_DATA_SEG** seg, uint32_t n) {
  KerMess* m = StrmDataPathAllocMess(p, KerIePadded(sizeof(CDRI3_S_POINTER)) +
                                            KerIePadded(sizeof(CDRI_S_DATA_SEG) + n));
  CDRI3_S_POINTER ptr{CDRI_E_POINTER_METHOD_BEGIN, 0, 0, 0, 0};
  KerMessAddIe(&m, &ptr, CDRI3_IE_POINTER, sizeof ptr);
  *seg = StrmDataSegAdd(&m, n);
  return m;
}

namespace {
// 0 when onlyActive and the half is not active (m untouched), else 1.
int RxSendData(StrmDataPath* p, KerMess* m, uint16_t traceId, bool onlyActive) {
  constexpr uint32_t active =
      CDRI3_B_XFER_RX_FLAGS_ENABLE | CDRI3_B_XFER_RX_FLAGS_ATTACH | CDRI3_B_XFER_RX_FLAGS_ACTIVE;
  uint32_t n = StrmDataCount(m);
  bool due = false, dropped = false;
  {
    StrmPathLocked l(p);
    if (onlyActive && (p->RxFlags & active) != active) return 0;
    // The stream was declared finished, and data after that would contradict the request the peer
    // may already have. It is counted as lost and released.
    if (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ) {
      p->RxLost += n;
      due = StatsStep(&p->RxStatsCount, n, p->StatsSize);
      dropped = true;
    } else {
      m->Id = KER_MESS_ENUM_CDRI3_XFER_DATA;
      m->Group = p->Group;
      p->RxAccept += n;
      // Counted before the message leaves. The acknowledgement may arrive on another thread at
      // once, and credit beyond InFlight is cut off in StrmDataPathRxCredit, so counting later
      // would lose it.
      p->InFlight += n;
      // Fresh data ends the confirmed-empty state. Otherwise the next StrmDataPathRxEmptyReq would
      // return early and no request would follow this data.
      p->RxFlags &= ~(CDRI3_B_XFER_RX_FLAGS_EMPTY | CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ |
                      CDRI3_B_XFER_RX_FLAGS_ACTIVE_EMPTY);
    }
  }
  if (dropped) {
    KerMessRelease(m);
    if (due) WriteStats(p, true);
    return 1;
  }
  m->TraceId = HeaderTraceId(traceId);
  p->Send(p, m);
  return 1;
}
}  // namespace

void StrmDataPathRxSend(StrmDataPath* p, KerMess* m, uint16_t traceId) {
  RxSendData(p, m, traceId, false);
}

// For producers on other threads. On 0 the half was not active, nothing was counted and the caller
// still owns m.
int StrmDataPathRxSendWhileActive(StrmDataPath* p, KerMess* m, uint16_t traceId) {
  return RxSendData(p, m, traceId, true);
}

int StrmDataPathRxSendDefault(StrmDataPath* p, KerMess* m) {
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    traceId = p->RxDataTraceId;
  }
  StrmDataPathRxSend(p, m, traceId);
  return 1;
}

// Hands out the write position in the partial message and returns the bytes free there. If a
// message is already begun, n is ignored and the result may be smaller than n. The position is
// valid until the message is full or the half is reset, since both give the message up.
uint32_t StrmDataPathRxSendBuf(StrmDataPath* p, uint8_t** write, uint32_t n) {
  bool none;
  {
    StrmPathLocked l(p);
    none = !p->Partial;
  }
  if (none) {
    CDRI_S_DATA_SEG* seg;
    KerMess* m = StrmDataPathNewDataMess(p, &seg, n, 0);
    StrmPathLocked l(p);
    // The allocation happened without the lock, so another thread may have stored its message
    // first. That one is then used, and the one allocated here is released below.
    if (!p->Partial) {
      p->Partial = m;
      p->PartialSeg = seg;
      p->PartialWrite = StrmDataSegBytes(seg);
      p->PartialFree = n;
      m = nullptr;
    }
    *write = p->PartialWrite;
    uint32_t free = p->PartialFree;
    Release(&m);
    return free;
  }
  StrmPathLocked l(p);
  *write = p->PartialWrite;
  return p->PartialFree;
}

uint32_t StrmDataPathRxSendBufUsed(StrmDataPath* p) {
  StrmPathLocked l(p);
  // The segment's full size less what is free: a buffer of 1000 bytes with 700 free holds 300.
  return p->Partial ? StrmDataSegValid(p->PartialSeg) - p->PartialFree : 0;
}

// Sends the message only when it is completely filled and returns the bytes sent, else 0. With a
// buffer of 1000, commits of 300 and 700 return 0 and then 1000. A partly filled message simply
// stays until more is committed.
uint32_t StrmDataPathRxSendBufCommit(StrmDataPath* p, uint32_t n) {
  KerMess* full = nullptr;
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    if (!p->Partial) return 0;
    // A commit larger than the free space is cut to it, so the write position cannot leave the
    // segment.
    n = std::min(n, p->PartialFree);
    p->PartialFree -= n;
    p->PartialWrite += n;
    if (p->PartialFree) return 0;
    full = p->Partial;
    p->Partial = nullptr;
    p->PartialSeg = nullptr;
    p->PartialWrite = nullptr;
    traceId = p->RxDataTraceId;
  }
  uint32_t count = StrmDataCount(full);
  StrmDataPathRxSend(p, full, traceId);
  return count;
}

// The default Send function. It fills in the same header fields as Post except the trace id, which
// RxSendData has set already.
int StrmDataPathSendDefault(StrmDataPath* p, KerMess* m) {
  KER_T_HANDLE dest;
  {
    StrmPathLocked l(p);
    dest = p->RxPeer;
  }
  m->Flags &= ~1u;
  m->SrcHandle = p->OwnHandle;
  m->DestHandle = dest;
  return PostToPeer(p, &p->RxPeerRef, m, dest);
}

namespace {
// Walks the demand queue: requests that do not hold the sender up (IGNORE, open-ended) are consumed;
// 1 when none bounded is left, else 0 and the empty request is withdrawn.
int RxDemandIdle(StrmDataPath* p) {
  StrmPathLocked l(p);
  while (KerListNode* node = p->DemandQueue.first) {
    auto* req = static_cast<KerMess*>(node->item);
    for (void* ie = KerMessFindIe(req, CDRI3_IE_POINTER); ie; ie = KerMessFindIe(req, CDRI3_IE_POINTER)) {
      auto* ptr = static_cast<CDRI3_S_POINTER*>(ie);
      // Such requests have no end that could be reached, so the data can be called complete while
      // they are queued.
      if (ptr->PointerMethod == CDRI_E_POINTER_METHOD_IGNORE || ptr->Size == STRM_POINTER_OPEN_ENDED) {
        Consume(ie);
        continue;
      }
      // A bounded demand is still unserved, so the stream is not finished. The request is taken
      // back, and the owner has to make it again after serving the demand.
      p->RxFlags &= ~(CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ |
                      CDRI3_B_XFER_RX_FLAGS_EMPTY | CDRI3_B_XFER_RX_FLAGS_EMPTY_INVOKE);
      return 0;
    }
    KerListRemove(node);
    KerMessRelease(req);
  }
  return 1;
}
}  // namespace

// Asks the peer to confirm that everything sent has been consumed. Returns 1 only if RX_EMPTY was
// posted now. A request on an inactive half is remembered and sent by RxTryActive, and one that is
// already open or confirmed is not repeated until new data has been sent.
int StrmDataPathRxEmptyReq(StrmDataPath* p, uint32_t flags) {
  uint32_t activation;
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    if (!(f & CDRI3_B_XFER_RX_FLAGS_ENABLE) || (f & (CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_RX_FLAGS_EMPTY)))
      return 0;
    f |= CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ |
         (flags & (CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ | CDRI3_B_XFER_RX_FLAGS_EMPTY_INVOKE));
    if (!(f & CDRI3_B_XFER_RX_FLAGS_ACTIVE)) return 0;
    activation = p->RxActivations;
  }
  if (!RxDemandIdle(p)) return 0;
  return PostRxEmpty(p, activation) ? 1 : 0;
}

int StrmDataPathRxEmptyReqFlush(StrmDataPath* p, int flush) {
  return StrmDataPathRxEmptyReq(p, flush ? uint32_t(CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ) : 0u);
}

// Reads and clears the mark in one hold, so of several callers just one receives it.
uint32_t StrmDataPathRxEmptyInvokeTake(StrmDataPath* p) {
  StrmPathLocked l(p);
  uint32_t bit = p->RxFlags & CDRI3_B_XFER_RX_FLAGS_EMPTY_INVOKE;
  p->RxFlags &= ~CDRI3_B_XFER_RX_FLAGS_EMPTY_INVOKE;
  return bit;
}

uint32_t StrmDataPathRxPeerWindowGet(StrmDataPath* p) {
  StrmPathLocked l(p);
  return p->PeerWindow;
}

uint32_t StrmDataPathRxPeerPacketSizeGet(StrmDataPath* p) {
  StrmPathLocked l(p);
  return p->PeerPacketSize;
}

void StrmDataPathRxPeerConfigGet(StrmDataPath* p, CDRI3_S_TX_DATA_PATH_CONFIG* out) {
  StrmPathLocked l(p);
  *out = CDRI3_S_TX_DATA_PATH_CONFIG{p->PeerFlags, p->PeerOverhead, p->PeerWindow, p->PeerPacketSize};
}

// ---- receiving side ----

bool StrmDataPathTxAckDue(StrmDataPath* p, uint32_t held, uint32_t share) {
  if (held == 0) return false;
  StrmPathLocked l(p);
  return held >= p->TxWindow / std::max<uint32_t>(share, 1) || (p->TxFlags & CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ);
}

// A negative n acknowledges everything outstanding. Otherwise n is added to the held balance,
// which a withdrawal may have made negative: after withdrawing 300, a call with 100 sends nothing
// and leaves -200, and a call with 500 then sends 300.
void StrmDataPathTxAckSend(StrmDataPath* p, int32_t n) {
  int64_t a;
  uint32_t unacked;
  bool due = false, emptyDue = false;
  KER_T_HANDLE dest;
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    a = n < 0 ? int64_t(p->Unacked) : int64_t(n) + p->HeldAck;
    // No more can be acknowledged than was received, so the subtraction from Unacked below cannot
    // wrap.
    if (a > int64_t(p->Unacked)) a = p->Unacked;
    p->HeldAck = int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, a)));
    // On an inactive half the amount remains in HeldAck, and TxTryActive settles it against
    // Unacked without a message.
    if (!(p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ACTIVE)) return;
    if (a < 0) {
      a = 0;
    } else {
      p->HeldAck = 0;
      p->Unacked -= uint32_t(a);
    }
    p->TxAck += uint32_t(a);
    due = StatsStep(&p->TxStatsCount, uint32_t(a), p->StatsSize);
    // The owner confirmed empty earlier while bytes were still unacknowledged. This
    // acknowledgement covers the last of them, so the delayed confirmation becomes due.
    if ((p->TxFlags & CDRI3_B_XFER_TX_FLAGS_EMPTY_CONF) && p->Unacked == 0) {
      p->TxFlags &= ~(CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ |
                      CDRI3_B_XFER_TX_FLAGS_EMPTY_CONF);
      p->TxFlags |= CDRI3_B_XFER_TX_FLAGS_EMPTY;
      emptyDue = true;
    }
    unacked = p->Unacked;
    dest = p->TxPeer;
    traceId = p->TxDataTraceId;
  }
  if (a != 0) {
    KerMess* m = NewXfer(p, KER_MESS_ENUM_CDRI3_XFER_CTRL, 24);
    CDRI3_S_ACK ack{uint32_t(a), unacked, 0};
    KerMessAddIe(&m, &ack, CDRI3_IE_ACK, sizeof ack);
    Post(p, &p->TxPeerRef, m, dest, traceId);
  }
  // Posted after the ACK, so the sender gets its credit before it is told that all data has been
  // consumed.
  if (emptyDue) PostTxEmpty(p);
  if (due) WriteStats(p, false);
}

// Takes back n bytes by driving the held balance down, below zero if need be. Later
// acknowledgements make up the difference before anything is sent.
void StrmDataPathTxAckWithdraw(StrmDataPath* p, int32_t n) {
  StrmPathLocked l(p);
  p->HeldAck -= n;
}

void StrmDataPathTxPointerReq(StrmDataPath* p, uint32_t size, uint32_t method, int64_t pointer) {
  KER_T_HANDLE dest;
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    // Raised before the request leaves, because the data answering it lowers Demand in
    // StrmDataPathTxDataRecv and could arrive first.
    p->Demand += size;
    dest = p->TxPeer;
    traceId = p->TxDataTraceId;
  }
  KerMess* m = NewXfer(p, KER_MESS_ENUM_CDRI3_XFER_CTRL, 32);
  CDRI3_S_POINTER ptr{method, 0, pointer, size, 0};
  KerMessAddIe(&m, &ptr, CDRI3_IE_POINTER, sizeof ptr);
  Post(p, &p->TxPeerRef, m, dest, traceId);
}

void StrmDataPathTxEmptyPoll(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    if (!(p->TxFlags & CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ)) return;
  }
  // Goes through the replaceable function, so a path with its own rule for being empty is asked
  // instead of the default.
  p->TxEmptyConfirmFn(p);
}

void StrmDataPathTxEmptyConfirm(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    if (!(f & CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ)) return;
    // Stays set when bytes are still unacknowledged. StrmDataPathTxAckSend then completes the
    // confirmation with the last acknowledgement. Both places clear the flags under the lock, so
    // TX_EMPTY is posted by one of them.
    f |= CDRI3_B_XFER_TX_FLAGS_EMPTY_CONF;
    if (p->Unacked != 0) return;
    f &= ~(CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ |
           CDRI3_B_XFER_TX_FLAGS_EMPTY_CONF);
    f |= CDRI3_B_XFER_TX_FLAGS_EMPTY;
  }
  PostTxEmpty(p);
}

void StrmDataPathTxPathConfigGet(StrmDataPath* p, CDRI3_S_TX_DATA_PATH_CONFIG* out) {
  StrmPathLocked l(p);
  *out = CDRI3_S_TX_DATA_PATH_CONFIG{p->TxPathFlags, p->TxOverhead, p->TxWindow, p->TxPacketSize};
}

void StrmDataPathTxPathConfigSet(StrmDataPath* p, const CDRI3_S_TX_DATA_PATH_CONFIG* c) {
  StrmPathLocked l(p);
  p->TxPathFlags = c->Flags;
  p->TxOverhead = c->Overhead;
  p->TxWindow = c->Window;
  // Only the packet size is limited. The window is taken as given, unlike in
  // StrmDataPathTxWindowSet.
  p->TxPacketSize = std::min(c->PacketSize, STRM_MAX_PACKET_SIZE);
}

// Copies through a local, so the locks of the two paths are not held together and no order between
// them is needed.
void StrmDataPathTxPathConfigCopy(StrmDataPath* p, StrmDataPath* from) {
  CDRI3_S_TX_DATA_PATH_CONFIG c;
  StrmDataPathTxPathConfigGet(from, &c);
  StrmDataPathTxPathConfigSet(p, &c);
}

void StrmDataPathTxWindowSet(StrmDataPath* p, uint32_t maxPacketSize, uint32_t window) {
  StrmPathLocked l(p);
  p->TxPacketSize = std::min(maxPacketSize, STRM_MAX_PACKET_SIZE);
  // A window smaller than a packet would stop a sender that must fill whole packets. If the limit
  // allows a packet of 4000, asking for a window of 1000 gives 4000. The peer is not told here,
  // that takes StrmDataPathTxConfigAnnounce.
  p->TxWindow = std::max(window, p->TxPacketSize);
}

uint32_t StrmDataPathTxWindowGet(StrmDataPath* p) {
  StrmPathLocked l(p);
  return p->TxWindow;
}

void StrmDataPathTxLimitsGet(StrmDataPath* p, uint32_t* packet, uint32_t* window) {
  StrmPathLocked l(p);
  *packet = p->TxPacketSize;
  *window = p->TxWindow;
}

// Sends the current configuration to an active peer. On an inactive half nothing is sent, because
// the next TX_ACTIVATE carries the values anyway.
void StrmDataPathTxConfigAnnounce(StrmDataPath* p) {
  constexpr uint32_t all = CDRI3_B_XFER_TX_FLAGS_ENABLE | CDRI3_B_XFER_TX_FLAGS_ATTACH | CDRI3_B_XFER_TX_FLAGS_ACTIVE;
  KER_T_HANDLE dest;
  uint16_t traceId;
  {
    StrmPathLocked l(p);
    if ((p->TxFlags & all) != all) return;
    dest = p->TxPeer;
    traceId = p->TxCtrlTraceId;
  }
  CDRI3_S_TX_DATA_PATH_CONFIG config;
  StrmDataPathTxPathConfigGet(p, &config);
  KerMess* m = NewXfer(p, KER_MESS_ENUM_CDRI3_XFER_TX_DATA_PATH_UPDATE, 64);
  PutIe(&m, CDRI3_IE_TX_DATA_PATH_CONFIG, &config, sizeof config);
  Post(p, &p->TxPeerRef, m, dest, traceId);
}

// Takes effect at the peer with the next activation: TX_ACTIVATE delivers the flags, while the
// handler of an update takes over the window, packet size and overhead alone.
void StrmDataPathTxPathFlagsAdd(StrmDataPath* p, uint32_t bits) {
  StrmPathLocked l(p);
  p->TxPathFlags |= bits;
}

// ---- receive operations ----

void StrmDataPathTxDataRecv(StrmDataPath* p, KerMess* m) {
  uint32_t n;
  if (!StrmDataMessMeasure(m, &n)) {
    Malformed(p);
    return;
  }
  bool deliver, due = false;
  {
    StrmPathLocked l(p);
    deliver = p->TxFlags & CDRI3_B_XFER_TX_FLAGS_ACTIVE;
    if (deliver) {
      p->TxAccept += n;
      p->Unacked += n;
      // More data after an empty request means the request no longer describes the end of the
      // stream, so it is dropped before the owner sees the data.
      p->TxFlags &= ~(CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_TX_FLAGS_EMPTY);
      // Stops at zero, since a sender may deliver more than was asked for.
      p->Demand = p->Demand > n ? p->Demand - n : 0;
    } else {
      // An inactive half does not pass data to the owner and does not add it to Unacked, so it is
      // not acknowledged later either.
      p->TxLost += n;
      due = StatsStep(&p->TxStatsCount, n, p->StatsSize);
    }
  }
  if (deliver) {
    StrmDataCountSet(m, n);
    p->Ops->TxData(p, m);
  } else if (due) {
    WriteStats(p, false);
  }
}

void StrmDataPathRxCtrlRecv(StrmDataPath* p, KerMess* m) {
  void* ackIe = KerMessFindIe(m, CDRI3_IE_ACK);
  bool hasPointer = false;
  bool sound = !ackIe || uint32_t(KerIeHeader(ackIe)->Len) >= sizeof(CDRI3_S_ACK);
  // Every POINTER field is checked before any part of the message is used. The demand queue later
  // reads these fields without looking at their length again, and a bad field must not leave the
  // ACK half applied.
  for (void* ie = KerMessFindIe(m, CDRI3_IE_POINTER); ie && sound; ie = KerMessFindNextIe(m, ie, CDRI3_IE_POINTER)) {
    hasPointer = true;
    sound = uint32_t(KerIeHeader(ie)->Len) >= sizeof(CDRI3_S_POINTER);
  }
  if (!sound) {
    Malformed(p);
    return;
  }
  {
    StrmPathLocked l(p);
    if (!(p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ACTIVE)) {
      // Acknowledgements of data the peer consumed before it saw the deactivation give no credit,
      // but still count: a provider that resumes a transfer goes on after what was consumed.
      if (ackIe) p->RxAck += static_cast<CDRI3_S_ACK*>(ackIe)->AckCount;
      return;
    }
  }
  // Goes through the replaceable Credit function, ahead of the demands in the same message, so
  // they are served with the room already updated.
  if (ackIe) p->Credit(p, static_cast<CDRI3_S_ACK*>(ackIe)->AckCount);
  if (!hasPointer) return;
  {
    StrmPathLocked l(p);
    // Looked at again because the credit above may have run owner callbacks that deactivated the
    // half. Requests from a peer that did not ask to work by demand are ignored.
    if (!(p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ACTIVE) || !(p->PeerFlags & CDRI3_B_DATA_PATH_FLAGS_RX_DEMAND)) return;
    // The peer wants more data, so an open or confirmed empty state no longer holds.
    p->RxFlags &= ~(CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ |
                    CDRI3_B_XFER_RX_FLAGS_EMPTY);
    KerMessAddRef(m);
    KerListPushBack(&p->DemandQueue, &m->link);
  }
  // Brings RxReady to the owner if there is room, since a sender waiting for a demand has no other
  // event to wake it.
  StrmDataPathRxCredit(p, 0);
}

void StrmDataPathTxEmptyReqRecv(StrmDataPath* p, int flush) {
  {
    StrmPathLocked l(p);
    uint32_t& f = p->TxFlags;
    if (!(f & CDRI3_B_XFER_TX_FLAGS_ATTACH)) return;
    // A request the sender made before this half was disabled or deactivated itself is stale: the
    // owner has given that stream up, and the sender confirmed the request itself when the
    // deactivation reached it. Reported now, it would reach an owner after its disable, or stand
    // for the end of the next activation's data.
    if (!(f & CDRI3_B_XFER_TX_FLAGS_ENABLE)) return;
    // A request may come while the half is inactive, and it is accepted if the peer alone
    // deactivated. If the count was 2 at activation and is 3 now, this half has deactivated itself
    // since and the request is dropped.
    if (!(f & CDRI3_B_XFER_TX_FLAGS_ACTIVE) && p->TxDeactivateCount != p->TxActiveDeactivateCount) return;
    f &= ~CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ;
    f |= CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ;
    if (flush) f |= CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ;
  }
  // A non-zero answer asks for confirmation now. With zero the request stays open, and the owner
  // calls the poll or confirm function once it has drained its data.
  if (p->Ops->TxEmptyRequest(p, flush)) StrmDataPathTxEmptyPoll(p);
}

void StrmDataPathRxEmptyConfirmed(StrmDataPath* p) {
  {
    StrmPathLocked l(p);
    uint32_t& f = p->RxFlags;
    // A confirmation without an open request is ignored. The request may have been withdrawn by a
    // new demand or already confirmed locally when the half went inactive.
    if (!(f & CDRI3_B_XFER_RX_FLAGS_ENABLE) || !(f & CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ)) return;
    f &= ~(CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ);
    f |= CDRI3_B_XFER_RX_FLAGS_EMPTY;
  }
  p->Ops->RxEmptyConfirmed(p);
}

// Names in the messages are from the sender's point of view: what the peer's RX half sends goes to
// the TX half here, and the other way round. Unknown ids are ignored.
void StrmDataPathRecv(StrmDataPath* p, KerMess* m) {
  // Data paths can be linked to objects of another node: nothing is read before the fields are
  // known to lie inside the message.
  if (m->Id != KER_MESS_ENUM_CDRI3_XFER_DATA && !StrmMessCheck(m)) {
    Malformed(p);
    return;
  }
  switch (m->Id) {
    case KER_MESS_ENUM_CDRI3_XFER_DATA:
      StrmDataPathTxDataRecv(p, m);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_CTRL:
      StrmDataPathRxCtrlRecv(p, m);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_RX_EMPTY: {
      auto* e = static_cast<CDRI3_S_EMPTY*>(StrmMessFindSized(m, CDRI3_IE_EMPTY, sizeof(CDRI3_S_EMPTY)));
      if (!e) {
        Malformed(p);
        break;
      }
      StrmDataPathTxEmptyReqRecv(p, e->Flush != 0);
      break;
    }
    case KER_MESS_ENUM_CDRI3_XFER_TX_EMPTY:
      StrmDataPathRxEmptyConfirmed(p);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_RX_ACTIVATE:
      StrmDataPathTxPeerActivateRecv(p, m);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE:
      StrmDataPathRxPeerActivateRecv(p, m);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_RX_DEACTIVATE:
    case KER_MESS_ENUM_CDRI3_XFER_TX_DEACTIVATE: {
      auto* ref =
          static_cast<CDRI3_S_LINK_REF*>(StrmMessFindSized(m, CDRI3_IE_LINK_REF, sizeof(CDRI3_S_LINK_REF)));
      if (!ref) {
        Malformed(p);
        break;
      }
      if (ref->Attach != KerLinkIdOfSender()) break;
      if (m->Id == KER_MESS_ENUM_CDRI3_XFER_RX_DEACTIVATE) {
        {
          StrmPathLocked l(p);
          // Stored before the deactivation is processed, because an owner callback in there may
          // activate the half again and that announcement must already echo the new count.
          p->TxActivateRef = ref->Activate;
        }
        StrmDataPathTxPeerDeactivated(p);
        // If the owner still wants the half active, the announcement is repeated at once, so the
        // link recovers as soon as the peer activates again.
        StrmDataPathTxActivateSend(p);
      } else {
        {
          StrmPathLocked l(p);
          p->RxActivateRef = ref->Activate;
        }
        StrmDataPathRxPeerDeactivated(p);
        // Does nothing if the announcement was already repeated from a callback, since that
        // consumed the PEER_DEACTIVATE mark and left OWN_ACTIVATE set.
        StrmDataPathRxActivateSend(p);
      }
      break;
    }
    case KER_MESS_ENUM_CDRI3_XFER_TX_DATA_CTRL: {
      bool active;
      {
        StrmPathLocked l(p);
        active = p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ACTIVE;
      }
      if (active) p->Ops->RxDataCtrl(p, m);
      break;
    }
    case KER_MESS_ENUM_CDRI3_XFER_TX_DATA_PATH_UPDATE: {
      void* ie = KerMessFindIe(m, CDRI3_IE_TX_DATA_PATH_CONFIG);
      // The configuration may be missing, in which case the owner is still told of the update. A
      // field that is present but short is refused before anything is changed.
      if (ie && uint32_t(KerIeHeader(ie)->Len) < sizeof(CDRI3_S_TX_DATA_PATH_CONFIG)) {
        Malformed(p);
        break;
      }
      {
        StrmPathLocked l(p);
        if (!(p->RxFlags & CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE)) break;
        if (ie) {
          auto* c = static_cast<CDRI3_S_TX_DATA_PATH_CONFIG*>(ie);
          p->PeerWindow = c->Window;
          p->PeerPacketSize = c->PacketSize;
          p->PeerOverhead = c->Overhead;
          // An active half works with the new window from now on. An inactive one picks up
          // PeerWindow when it next goes active.
          if (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_ACTIVE) p->Window = c->Window;
        }
      }
      p->Ops->RxPeerConfigUpdate(p, m);
      // A changed window can turn readiness either way. With 3000 bytes in flight, going from 4000
      // to 2000 leaves room at -1000 and reports RxNotReady if the half was READY.
      if (ie) StrmDataPathRxCredit(p, 0);
      break;
    }
    default:
      break;
  }
}
