// Multipoint data paths: hub children, the dispatch of looped-back hub messages, fan-out credit and
// fan-in acknowledgement attribution.
#include "zrlib/bus/strm/StrmHub.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <span>
#include <vector>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmInternal.h"

namespace {

constexpr uint32_t kRxPeerActive =
    CDRI3_B_XFER_RX_FLAGS_ENABLE | CDRI3_B_XFER_RX_FLAGS_ATTACH | CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE;
constexpr uint32_t kRxActive =
    CDRI3_B_XFER_RX_FLAGS_ENABLE | CDRI3_B_XFER_RX_FLAGS_ATTACH | CDRI3_B_XFER_RX_FLAGS_ACTIVE;
constexpr uint32_t kTxPeerActive =
    CDRI3_B_XFER_TX_FLAGS_ENABLE | CDRI3_B_XFER_TX_FLAGS_ATTACH | CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE;

StrmHubChild* Child(StrmDataPath* p) {
  return static_cast<StrmHubChild*>(p->Owner);
}

StrmHubChild* ChildOfNode(KerListNode* n) {
  return static_cast<StrmHubChild*>(n->item);
}

// The children of one hub list, taken under the lock: the actions on them call back into the hub.
std::vector<StrmHubChild*> Children(StrmDataPath* hub, KerList* list) {
  std::vector<StrmHubChild*> out;
  StrmPathLocked l(hub);
  out.reserve(list->count);
  for (KerListNode* n = list->first; n; n = n->next) out.push_back(ChildOfNode(n));
  return out;
}

void Release(KerMess* m) {
  if (m) KerMessRelease(m);
}

std::atomic_ref<int32_t> LoopbackQueued(StrmDataPath* hub) {
  return std::atomic_ref<int32_t>(hub->LoopbackQueued);
}
std::atomic_ref<uint32_t> LoopbackBytes(StrmDataPath* hub) {
  return std::atomic_ref<uint32_t>(hub->LoopbackBytes);
}

// Takes a looped-back message off the hub's count when it goes out of scope (after its work).
class LoopbackTaken {
 public:
  LoopbackTaken(StrmDataPath* hub, KerMess* m)
      : hub_(hub), bytes_(m->Id == KER_MESS_ENUM_CDRI3_XFER_DATA ? StrmDataCount(m) : 0) {}
  ~LoopbackTaken() {
    if (bytes_) LoopbackBytes(hub_).fetch_sub(bytes_);
    LoopbackQueued(hub_).fetch_sub(1);
  }
  LoopbackTaken(const LoopbackTaken&) = delete;
  LoopbackTaken& operator=(const LoopbackTaken&) = delete;

 private:
  StrmDataPath* hub_;
  uint32_t bytes_;
};

// A copy of a template message for one child, or null when there is none.
KerMess* CopyOf(KerMess* m) {
  return m ? KerMessCopy(m) : nullptr;
}

// ---- the hub takes a child peer's activation as its own ----
// The child has checked the message against its own link and deactivation count; the hub's counts
// follow its own loopback and say nothing about this peer, so they are not compared again.
void HubTakeRxPeerActivate(StrmDataPath* hub, KerMess* m) {
  auto* config = static_cast<CDRI3_S_TX_DATA_PATH_CONFIG*>(
      StrmMessFindSized(m, CDRI3_IE_TX_DATA_PATH_CONFIG, sizeof(CDRI3_S_TX_DATA_PATH_CONFIG)));
  if (!config) return;
  KerMess* old;
  {
    StrmPathLocked l(hub);
    KerMessAddRef(m);
    old = hub->RxPeerActivate;
    hub->RxPeerActivate = m;
    hub->PeerFlags = config->Flags;
    hub->PeerWindow = config->Window;
    hub->PeerPacketSize = config->PacketSize;
    hub->PeerOverhead = config->Overhead;
    hub->RxFlags |= CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVATE;
  }
  Release(old);
  StrmDataPathRxPendingActivate(hub);
}

void HubTakeTxPeerActivate(StrmDataPath* hub, KerMess* m) {
  KerMess* old;
  {
    StrmPathLocked l(hub);
    KerMessAddRef(m);
    old = hub->TxPeerActivate;
    hub->TxPeerActivate = m;
    hub->TxFlags |= CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVATE;
  }
  Release(old);
  StrmDataPathTxPendingActivate(hub);
}

// A receiver joining a hub that already has one: the hub keeps the smallest window and packet size
// and the largest overhead of its receivers.
void MergeReceiver(StrmHubChild* c, KerMess* m) {
  StrmDataPath* hub = c->Parent;
  auto* config = static_cast<CDRI3_S_TX_DATA_PATH_CONFIG*>(
      StrmMessFindSized(m, CDRI3_IE_TX_DATA_PATH_CONFIG, sizeof(CDRI3_S_TX_DATA_PATH_CONFIG)));
  if (!config) return;
  bool changed = false, emptyPending;
  uint32_t flush;
  {
    StrmPathLocked l(hub);
    uint32_t f = hub->RxFlags;
    bool active = f & CDRI3_B_XFER_RX_FLAGS_ACTIVE;
    // Before activation the window in force is the one the activation will take.
    uint32_t inForce = active ? hub->Window : hub->PeerWindow;
    if (config->Window < inForce) {
      hub->PeerWindow = config->Window;
      if (active) hub->Window = config->Window;
      changed = true;
    }
    if (config->PacketSize < hub->PeerPacketSize) {
      hub->PeerPacketSize = config->PacketSize;
      changed = true;
    }
    if (config->Overhead > hub->PeerOverhead) hub->PeerOverhead = config->Overhead;
    emptyPending = ((f & CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ) && active) || (f & CDRI3_B_XFER_RX_FLAGS_EMPTY);
    flush = f & CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ;
  }
  hub->Ops->RxPeerConfigUpdate(hub, m);
  if (changed) StrmDataPathRxCredit(hub, 0);
  if (emptyPending) StrmDataPathRxEmptyReq(&c->Path, flush);
}

// ---- the child table ----

// Puts a child on one of the hub's lists. When the hub's half (its flags) is activating or active,
// returns true and, in copy, the child's copy of the hub's activation template (null when none).
bool Join(StrmDataPath* hub, KerList* list, KerListNode* entry, const uint32_t& flags, uint32_t activeMask,
          KerMess* const& activateTemplate, KerMess** copy) {
  StrmPathLocked l(hub);
  KerListPushBack(list, entry);
  *copy = nullptr;
  if (!(flags & activeMask)) return false;
  *copy = CopyOf(activateTemplate);
  return true;
}

int ChildRxAttached(StrmDataPath* p) {
  StrmHubChild* c = Child(p);
  StrmDataPath* hub = c->Parent;
  KerMess* copy;
  bool activate =
      Join(hub, &hub->RxChildren, &c->RxEntry, hub->RxFlags,
           CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE | CDRI3_B_XFER_RX_FLAGS_ACTIVE, hub->RxActivateTemplate, &copy);
  StrmDataPathRxEnable(p);
  if (activate) {
    if (copy) StrmDataPathRxActivateMessSet(p, copy);
    StrmDataPathRxActivate(p);
  }
  return 0;
}

int ChildRxDetached(StrmDataPath* p) {
  StrmHubChild* c = Child(p);
  {
    StrmPathLocked l(c->Parent);
    if (c->RxEntry.list) KerListRemove(&c->RxEntry);
  }
  StrmHubRxAggregate(c->Parent);
  return 0;
}

int ChildRxPeerActivate(StrmDataPath* p, KerMess* m) {
  StrmHubChild* c = Child(p);
  StrmDataPath* hub = c->Parent;
  bool hubPeerActive;
  {
    StrmPathLocked l(hub);
    hubPeerActive = (hub->RxFlags & kRxPeerActive) == kRxPeerActive;
  }
  if (!hubPeerActive)
    HubTakeRxPeerActivate(hub, m);  // the first receiver configures the hub
  else
    MergeReceiver(c, m);
  return 0;
}

int ChildRxChanged(StrmDataPath* p) {
  StrmHubRxAggregate(Child(p)->Parent);
  return 0;
}

int ChildRxReady(StrmDataPath* p, uint32_t credited) {
  if (credited) StrmHubRxAggregate(Child(p)->Parent);
  return 0;
}

int ChildTxAttached(StrmDataPath* p) {
  StrmHubChild* c = Child(p);
  StrmDataPath* hub = c->Parent;
  KerMess* copy;
  bool activate =
      Join(hub, &hub->TxChildren, &c->TxEntry, hub->TxFlags,
           CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE | CDRI3_B_XFER_TX_FLAGS_ACTIVE, hub->TxActivateTemplate, &copy);
  StrmDataPathTxEnable(p);
  if (activate) {
    StrmDataPathTxPathConfigCopy(p, hub);
    if (copy) StrmDataPathTxActivateMessSet(p, copy);
    StrmDataPathTxActivate(p);
  }
  return 0;
}

// Unlinks a sender from the acknowledgement order; what it is still owed moves to its neighbour so
// that the owner's later acknowledgements still add up.
void PendingLeave(StrmHubChild* c) {
  StrmDataPath* hub = c->Parent;
  StrmPathLocked l(hub);
  if (c->PendingEntry.list) {
    KerListNode* neighbour = c->PendingEntry.next ? c->PendingEntry.next : c->PendingEntry.prev;
    if (neighbour) ChildOfNode(neighbour)->Pending += c->Pending + c->PendingLater;
    KerListRemove(&c->PendingEntry);
  }
  c->Pending = c->PendingLater = 0;
}

int ChildTxDetached(StrmDataPath* p) {
  StrmHubChild* c = Child(p);
  PendingLeave(c);
  StrmPathLocked l(c->Parent);
  if (c->TxEntry.list) KerListRemove(&c->TxEntry);
  return 0;
}

int ChildTxPeerActivate(StrmDataPath* p, KerMess* m) {
  StrmHubChild* c = Child(p);
  StrmDataPath* hub = c->Parent;
  bool hubPeerActive;
  {
    StrmPathLocked l(hub);
    hubPeerActive = (hub->TxFlags & kTxPeerActive) == kTxPeerActive;
  }
  if (hubPeerActive)
    StrmDataPathTxPathConfigCopy(p, hub);
  else
    HubTakeTxPeerActivate(hub, m);  // the first sender activates the hub's receiving half
  return 0;
}

int ChildTxPeerDeactivated(StrmDataPath* p) {
  StrmHubChild* c = Child(p);
  StrmDataPath* hub = c->Parent;
  PendingLeave(c);
  bool anySender = false;
  {
    StrmPathLocked l(hub);
    for (KerListNode* n = hub->TxChildren.first; n && !anySender; n = n->next)
      anySender = (ChildOfNode(n)->Path.TxFlags & kTxPeerActive) == kTxPeerActive;
  }
  if (!anySender) {
    StrmDataPathTxPeerDeactivated(hub);
    StrmDataPathTxActivateSend(hub);  // announces itself again and waits for a new sender
  }
  return 0;
}

int ChildTxEmptyReq(StrmDataPath* p, int) {
  StrmDataPath* hub = Child(p)->Parent;
  uint32_t ready = 0, total;
  bool flush = false;
  {
    StrmPathLocked l(hub);
    total = hub->TxChildren.count;
    for (KerListNode* n = hub->TxChildren.first; n; n = n->next) {
      uint32_t f = ChildOfNode(n)->Path.TxFlags;
      if ((f & CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ) || !(f & CDRI3_B_XFER_TX_FLAGS_ACTIVE)) ++ready;
      if (f & CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ) flush = true;
    }
  }
  if (ready == total) StrmDataPathTxEmptyReqRecv(hub, flush);
  return 0;  // confirmed when the hub's owner confirms
}

int ChildTxData(StrmDataPath* p, KerMess* m) {
  StrmHubChild* c = Child(p);
  StrmDataPath* hub = c->Parent;
  uint32_t n = StrmDataCount(m);
  bool hubActive;
  {
    StrmPathLocked l(hub);
    hubActive = hub->TxFlags & CDRI3_B_XFER_TX_FLAGS_ACTIVE;
    if (hubActive) {
      if (hub->TxPendingAck.first == &c->PendingEntry) {
        c->PendingLater += n;
      } else {
        c->Pending += n;
        if (!c->PendingEntry.list) KerListPushBack(&hub->TxPendingAck, &c->PendingEntry);
      }
    }
  }
  if (!hubActive) {
    // Nobody will acknowledge these bytes: they are released at once so that the sender goes on.
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  StrmDataPathTxDataRecv(hub, m);
  return 0;
}

StrmDataPathOps g_childOps;
std::atomic<uint32_t> g_childOnce{0};

void FillChildOps(void* table) {
  auto* o = static_cast<StrmDataPathOps*>(table);
  StrmDataPathOpsDefaults(o);
  o->RxAttached = ChildRxAttached;
  o->RxDetached = ChildRxDetached;
  o->RxPeerActivate = ChildRxPeerActivate;
  o->RxPeerDeactivated = ChildRxChanged;
  o->RxReady = ChildRxReady;
  o->RxEmptyConfirmed = ChildRxChanged;
  o->TxAttached = ChildTxAttached;
  o->TxDetached = ChildTxDetached;
  o->TxPeerActivate = ChildTxPeerActivate;
  o->TxPeerDeactivated = ChildTxPeerDeactivated;
  o->TxEmptyRequest = ChildTxEmptyReq;
  o->TxData = ChildTxData;
}

// ---- dispatch of the looped-back messages ----

void FanOutData(StrmDataPath* hub, KerMess* m) {
  uint32_t n;
  if (!StrmDataMessMeasure(m, &n)) {
    StrmPathLocked l(hub);
    ++hub->Malformed;
    return;
  }
  // Most hubs have a few receivers: their list is kept on the stack.
  constexpr size_t kInline = 16;
  StrmHubChild* inlineActive[kInline];
  std::vector<StrmHubChild*> more;
  std::span<StrmHubChild*> active;
  {
    StrmPathLocked l(hub);
    size_t count = 0;
    if (hub->RxChildren.count > kInline) more.resize(hub->RxChildren.count);
    StrmHubChild** out = more.empty() ? inlineActive : more.data();
    for (KerListNode* e = hub->RxChildren.first; e; e = e->next)
      if ((ChildOfNode(e)->Path.RxFlags & kRxActive) == kRxActive) out[count++] = ChildOfNode(e);
    active = std::span<StrmHubChild*>(out, count);
  }
  for (size_t i = 0; i < active.size(); ++i) {
    StrmDataPath* child = &active[i]->Path;
    uint16_t traceId;
    {
      StrmPathLocked l(hub);
      traceId = child->RxDataTraceId;
    }
    // The last child is sent the looped-back message itself (with a reference of its own): the
    // others get copies.
    KerMess* out;
    if (i + 1 == active.size()) {
      KerMessAddRef(m);
      out = m;
    } else {
      out = KerMessCopy(m);
    }
    StrmDataCountSet(out, n);
    StrmDataPathRxSend(child, out, traceId);
  }
}

// The owner acknowledged n bytes: they go to the senders in the order they were delivered.
void SpreadAck(StrmDataPath* hub, uint32_t n) {
  while (n > 0) {
    StrmHubChild* c;
    uint32_t a;
    bool owedMore;
    {
      StrmPathLocked l(hub);
      if (!hub->TxPendingAck.first) return;  // more than was delivered: nothing to attribute
      c = ChildOfNode(hub->TxPendingAck.first);
      a = std::min(c->Pending, n);
      c->Pending -= a;
      n -= a;
      owedMore = c->Pending > 0;
      if (!owedMore) {
        // What the child delivered while it was first comes after everything delivered so far.
        KerListRemove(&c->PendingEntry);
        c->Pending = c->PendingLater;
        c->PendingLater = 0;
        if (c->Pending) KerListPushBack(&hub->TxPendingAck, &c->PendingEntry);
      }
    }
    if (a) StrmDataPathTxAckSend(&c->Path, int32_t(a));
    if (owedMore) return;
  }
}

void RxActivateAll(StrmDataPath* hub, KerMess* m) {
  KerMessAddRef(m);
  StrmDataPathRxActivateMessSet(hub, m);
  for (StrmHubChild* c : Children(hub, &hub->RxChildren)) {
    StrmDataPathRxActivateMessSet(&c->Path, KerMessCopy(m));
    StrmDataPathRxActivate(&c->Path);
  }
}

}  // namespace

// ---- children ----

const StrmDataPathOps* StrmHubChildOps() {
  KerOnceInit(&g_childOnce, FillChildOps, &g_childOps);
  return &g_childOps;
}

StrmHubChild* StrmHubChildOf(StrmDataPath* path) {
  return path && path->Ops == StrmHubChildOps() ? Child(path) : nullptr;
}

StrmDataPath* StrmHubChildCreate(StrmDataPath* parent) {
  auto* c = static_cast<StrmHubChild*>(calloc(1, sizeof(StrmHubChild)));
  StrmDataPathInit(&c->Path, c, StrmHubChildOps(), parent->Object);
  c->Path.ObjectType = parent->ObjectType;
  c->Path.OwnHandle = parent->OwnHandle;
  c->Parent = parent;
  KerListNodeInit(&c->RxEntry, c);
  KerListNodeInit(&c->TxEntry, c);
  KerListNodeInit(&c->PendingEntry, c);
  c->Pending = c->PendingLater = 0;
  return &c->Path;
}

void StrmHubChildDestroy(StrmHubChild* c) {
  {
    StrmPathLocked l(c->Parent);
    for (KerListNode* n : {&c->RxEntry, &c->TxEntry, &c->PendingEntry})
      if (n->list) KerListRemove(n);
  }
  StrmDataPathRelease(&c->Path);
  free(c);
}

void StrmHubChildrenRelease(StrmDataPath* hub) {
  for (;;) {
    StrmHubChild* c = nullptr;
    {
      StrmPathLocked l(hub);
      if (hub->RxChildren.first)
        c = ChildOfNode(hub->RxChildren.first);
      else if (hub->TxChildren.first)
        c = ChildOfNode(hub->TxChildren.first);
    }
    if (!c) return;
    StrmHubChildDestroy(c);
  }
}

void StrmPvdTransObjHubChildRelease(StrmObj*, StrmDataPath* path) {
  if (StrmHubChild* c = StrmHubChildOf(path)) StrmHubChildDestroy(c);
}

// ---- the hub ----

void StrmHubRxAggregate(StrmDataPath* hub) {
  uint32_t idle = 0, total;
  bool anyPeer = false, hubPeer;
  int64_t credit;
  {
    StrmPathLocked l(hub);
    total = hub->RxChildren.count;
    uint32_t slowest = 0;
    for (KerListNode* n = hub->RxChildren.first; n; n = n->next) {
      const StrmDataPath& cp = ChildOfNode(n)->Path;
      bool peer = cp.RxFlags & CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE;
      if (!peer || (cp.RxFlags & CDRI3_B_XFER_RX_FLAGS_EMPTY)) ++idle;
      if (peer) {
        anyPeer = true;
        slowest = std::max(slowest, cp.InFlight);
      }
    }
    // Bytes still on their way back to the object have reached no receiver yet.
    credit = int64_t(hub->InFlight) - int64_t(hub->CreditBytes) - int64_t(slowest) -
             int64_t(LoopbackBytes(hub).load());
    hubPeer = hub->RxFlags & CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE;
  }
  if (idle == total) StrmDataPathRxEmptyConfirmed(hub);
  if (!anyPeer) {
    if (hubPeer) {
      StrmDataPathRxPeerDeactivated(hub);
      StrmDataPathRxActivateSend(hub);  // re-announces itself to the receivers that join later
    }
    return;
  }
  if (credit > 0) hub->Credit(hub, uint32_t(credit));
}

void StrmHubTxActivateMessSet(StrmDataPath* hub, KerMess* m) {
  KerMessAddRef(m);
  StrmDataPathTxActivateMessSet(hub, m);
  for (StrmHubChild* c : Children(hub, &hub->TxChildren)) {
    StrmDataPathTxPathConfigCopy(&c->Path, hub);
    StrmDataPathTxActivateMessSet(&c->Path, KerMessCopy(m));
    StrmDataPathTxActivate(&c->Path);
  }
}

void StrmObjHubDispatch(StrmObj* o, KerMess* m) {
  // Only the hub's own loopback speaks on these groups.
  if (m->SrcHandle != o->Handle) return;
  StrmDataPath* hub = o->SelectHubPath(o, m);
  if (!hub) return;
  LoopbackTaken taken(hub, m);
  if (m->Id != KER_MESS_ENUM_CDRI3_XFER_DATA && !StrmMessCheck(m)) {
    StrmPathLocked l(hub);
    ++hub->Malformed;
    return;
  }
  switch (m->Id) {
    case KER_MESS_ENUM_CDRI3_XFER_DATA:
      FanOutData(hub, m);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_CTRL:
      if (auto* ack = static_cast<CDRI3_S_ACK*>(StrmMessFindSized(m, CDRI3_IE_ACK, sizeof(CDRI3_S_ACK))))
        SpreadAck(hub, ack->AckCount);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_RX_EMPTY: {
      auto* e = static_cast<CDRI3_S_EMPTY*>(StrmMessFindSized(m, CDRI3_IE_EMPTY, sizeof(CDRI3_S_EMPTY)));
      uint32_t flags = e && e->Flush ? uint32_t(CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ) : 0u;
      for (StrmHubChild* c : Children(hub, &hub->RxChildren)) StrmDataPathRxEmptyReq(&c->Path, flags);
      break;
    }
    case KER_MESS_ENUM_CDRI3_XFER_TX_EMPTY:
      for (StrmHubChild* c : Children(hub, &hub->TxChildren)) {
        bool requested;
        {
          StrmPathLocked l(hub);
          requested = c->Path.TxFlags & CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ;
        }
        if (requested) c->Path.TxEmptyConfirmFn(&c->Path);
      }
      break;
    case KER_MESS_ENUM_CDRI3_XFER_RX_ACTIVATE:
      RxActivateAll(hub, m);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE:
      StrmHubTxActivateMessSet(hub, m);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_RX_DEACTIVATE:
      for (StrmHubChild* c : Children(hub, &hub->RxChildren)) StrmDataPathRxDeactivate(&c->Path);
      break;
    case KER_MESS_ENUM_CDRI3_XFER_TX_DEACTIVATE:
      for (StrmHubChild* c : Children(hub, &hub->TxChildren)) StrmDataPathTxDeactivate(&c->Path);
      break;
    default:
      break;
  }
}

int StrmHubLoopbackPost(StrmDataPath* hub, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_CDRI3_XFER_DATA && hub->Object && hub->Object->Handle == hub->OwnHandle &&
      KerGetCurrentHandle() == hub->OwnHandle && LoopbackQueued(hub).load() == 0) {
    FanOutData(hub, m);
    KerMessRelease(m);
    return 1;
  }
  uint32_t bytes = m->Id == KER_MESS_ENUM_CDRI3_XFER_DATA ? StrmDataCount(m) : 0;
  LoopbackQueued(hub).fetch_add(1);
  if (bytes) LoopbackBytes(hub).fetch_add(bytes);
  int r = KerMessPost(m);
  if (!r) {  // refused: the object is ending and will not take it back
    if (bytes) LoopbackBytes(hub).fetch_sub(bytes);
    LoopbackQueued(hub).fetch_sub(1);
  }
  return r;
}
