// Two-path provider transport objects (class table, creation, configure, enable, disable, EMPTY
// chaining, teardown) and multi-link objects (a child data path per link).
#include "zrlib/bus/strm/StrmDual.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrlib/bus/strm/StrmHub.h"
#include "zrlib/bus/strm/StrmInternal.h"

namespace {

constexpr uint32_t kMptFlags = CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT | CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_MPT;

int ReturnOneOnEmpty(StrmDataPath*, int) {
  return 1;
}

// The transport configuration of an open request, or null.
CDRI3_S_TRANS_CONFIG* ConfigOf(KerMess* const* request) {
  if (!request || !*request) return nullptr;
  return static_cast<CDRI3_S_TRANS_CONFIG*>(
      StrmIeFindChildSized(StrmReqFindConfigEnv(request), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
}

// Adapts the destroy function to the OnDestroy slot, which takes no result.
void DualDestroyCb(StrmObj* o) {
  StrmDualPvdTransObjDestroy(o);
}

// Setting the group puts the default callbacks back, so the EMPTY forwarder has to be installed
// after it, each time.
void PathGroupSet(StrmDataPath* p, uint16_t group) {
  StrmDataPathGroupSet(p, group);
  StrmPathLocked l(p);
  p->TxEmptyConfirmFn = StrmDualTxEmptyForward;
}

}  // namespace

// ---- class tables ----

void StrmDualClassOpsInit(StrmDualClassOps* ops) {
  // The base table is copied whole first, and the slots that differ are then replaced.
  ops->Obj = *StrmObjBaseOpsDefaults();
  ops->Obj.PathForLink = StrmDualPathForLink;
  ops->Obj.PathReleased = StrmPvdTransObjHubChildRelease;
  ops->Obj.Configure = StrmPvdTransObjConfigureDual;
  ops->Obj.Enable = StrmPvdTransObjEnableDual;
  ops->Obj.Disable = StrmPvdTransObjDisableDual;
  for (StrmDataPathOps* p : {&ops->Primary, &ops->Secondary}) {
    StrmDataPathOpsDefaults(p);
    p->RxEmptyConfirmed = StrmDualRxEmptyDone;
    p->TxEmptyRequest = ReturnOneOnEmpty;
  }
  StrmPvdTransOpsDefaults(&ops->Trans);
}

void StrmDualPvdClassOpsInit(StrmDualClassOps* ops) {
  // Runs first because it fills both path tables and would overwrite the slots set below.
  StrmDualClassOpsInit(ops);
  ops->Primary.RxEmptyConfirmed = ops->Secondary.RxEmptyConfirmed = StrmDualRxEmptyInvoke;
}

// ---- creation and teardown ----

void StrmObjDescInitForResource(StrmPvdTransObjDesc* d, void* owner, const StrmDualClassOps* classOps,
                                StrmResource* resource) {
  StrmObjDescInit(&d->Obj, owner, &classOps->Obj);
  d->Obj.Type = resource ? resource->Type : 0;
  d->Options = 0;
  d->Resource = resource;
}

void StrmDualPathsInit(StrmDualPart* d, const StrmDualClassOps* classOps) {
  StrmDataPathInit(&d->Primary, d, &classOps->Primary, &d->Obj);
  StrmDataPathInit(&d->Secondary, d, &classOps->Secondary, &d->Obj);
  d->DualState = 0;
  d->ConfigFlags = 0;
}

// The class table pointer in desc must be the Obj part at the start of a StrmDualClassOps, because
// it is cast back to the whole table. Returns 0 on failure with the lock deleted; the memory stays
// with the caller.
KER_T_HANDLE StrmDualPvdTransObjInit(StrmDualPvdTransObj* d, const StrmPvdTransObjDesc* desc) {
  auto* classOps = reinterpret_cast<const StrmDualClassOps*>(desc->Obj.ClassOps);
  StrmObjDesc od = desc->Obj;
  od.Flags |= StrmResourceLockFlag(desc->Resource);
  // Nobody knows the handle before this returns, so the parts may follow the kernel object.
  KER_T_HANDLE h = StrmObjCreate(&d->Obj, &od);
  if (!h) {
    StrmLockDelete(&d->Obj.Lock);
    return 0;
  }
  StrmDualPathsInit(d, classOps);
  StrmPvdTransInit(&d->Trans, desc->Obj.Owner, &classOps->Trans, &d->Obj, desc->Resource);
  StrmPvdTransObjRouteInstall(&d->Obj, &d->Trans);
  // Set last, since the callback tears down the transport and both paths and needs them
  // initialised.
  d->Obj.OnDestroy = DualDestroyCb;
  return h;
}

// size may be larger than the base type so that a caller can put its own fields behind it; they
// start zeroed. A smaller size is raised to the base type.
StrmDualPvdTransObj* StrmDualPvdTransObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                               const StrmDualClassOps* classOps) {
  if (size < sizeof(StrmDualPvdTransObj)) size = sizeof(StrmDualPvdTransObj);
  auto* d = static_cast<StrmDualPvdTransObj*>(calloc(1, size));
  StrmPvdTransObjDesc desc;
  StrmObjDescInitForResource(&desc, d, classOps, resource);
  if (request && *request) StrmObjDescNameFromRequest(&desc.Obj, request);
  desc.Obj.Flags |= STRM_OBJ_F_FREE;
  // A failed init has already deleted the lock, so only the memory is left to free.
  if (!StrmDualPvdTransObjInit(d, &desc)) {
    free(d);
    return nullptr;
  }
  return d;
}

// Returns 0 when DestroyCheck refuses. The transport is then already detached, but the paths and
// the object still exist and a later call has to finish the work.
int StrmDualPvdTransObjDestroy(StrmObj* o) {
  auto* t = static_cast<StrmPvdTrans*>(o->Control);
  StrmPvdTransDetach(t);
  if (!o->ClassOps->DestroyCheck(o)) return 0;
  StrmPvdTransDestroy(t);
  StrmDualPart* d = StrmDualOfObj(o);
  // The paths were initialised with this object, so they go before it; o must not be used after
  // StrmObjDestroy.
  StrmDataPathRelease(&d->Primary);
  StrmDataPathRelease(&d->Secondary);
  StrmObjDestroy(o);
  return 1;
}

// ---- object slots ----

int StrmPvdTransObjConfigureDual(StrmObj* o, KerMess** request) {
  StrmDualPart* d = StrmDualOfObj(o);
  d->DualState &= ~3u;
  const CDRI3_S_TRANS_CONFIG* c = ConfigOf(request);
  d->ConfigFlags = c ? c->Flags : 0;
  if (c) d->Primary.StatsSize = d->Secondary.StatsSize = c->StatsSize;
  // Lets a message be matched to its path by group, which is how the two paths are told apart when
  // they are split among several links.
  o->SelectHubPath = StrmDualMptPath;
  PathGroupSet(&d->Primary, (d->ConfigFlags & CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT)
                                ? uint16_t(KER_MESS_GROUP_CDRI3_PRIMARY_MPT_XFER)
                                : uint16_t(KER_MESS_GROUP_CDRI3_XFER));
  PathGroupSet(&d->Secondary, (d->ConfigFlags & CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_MPT)
                                  ? uint16_t(KER_MESS_GROUP_CDRI3_SECONDARY_MPT_XFER)
                                  : uint16_t(KER_MESS_GROUP_CDRI3_XFER));
  return 0;
}

int StrmPvdTransObjEnableDual(StrmObj* o) {
  StrmDualPart* d = StrmDualOfObj(o);
  d->DualState &= ~3u;
  // All four halves are enabled before the first pending one is activated, because EMPTY handling
  // on one path calls into the other.
  StrmDataPathTxEnable(&d->Primary);
  StrmDataPathRxEnable(&d->Primary);
  StrmDataPathRxEnable(&d->Secondary);
  StrmDataPathTxEnable(&d->Secondary);
  StrmDataPathRxPendingActivate(&d->Primary);
  StrmDataPathTxPendingActivate(&d->Primary);
  StrmDataPathRxPendingActivate(&d->Secondary);
  StrmDataPathTxPendingActivate(&d->Secondary);
  return 0;
}

int StrmPvdTransObjDisableDual(StrmObj* o) {
  StrmDualPart* d = StrmDualOfObj(o);
  // The halves go down in the pairs that EMPTY chaining connects: secondary transmit with primary
  // receive, then primary transmit with secondary receive.
  StrmDataPathTxDisable(&d->Secondary);
  StrmDataPathRxDisable(&d->Primary);
  StrmDataPathTxDisable(&d->Primary);
  StrmDataPathRxDisable(&d->Secondary);
  return 0;
}

// A path with its MPT flag set gives every link a hub child of its own; without the flag the link
// gets the path itself. Null comes back for an object that is not open, link data that is too
// short, or an unknown slot.
StrmDataPath* StrmDualPathForLink(StrmObj* o, const KerLinkInfo* info) {
  if (!(o->ObjFlags & STRM_OBJ_OPEN)) return nullptr;
  if (!info->UserData || info->UserLen < sizeof(StrmLinkInfo)) return nullptr;
  StrmLinkInfo li;
  // Copied out, so the link data needs no particular alignment.
  memcpy(&li, info->UserData, sizeof li);
  StrmDualPart* d = StrmDualOfObj(o);
  if (li.Slot == STRM_LINK_SLOT_PRIMARY)
    return (d->ConfigFlags & CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT) ? StrmHubChildCreate(&d->Primary)
                                                                      : &d->Primary;
  if (li.Slot == STRM_LINK_SLOT_SECONDARY)
    return (d->ConfigFlags & CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_MPT) ? StrmHubChildCreate(&d->Secondary)
                                                                        : &d->Secondary;
  return nullptr;
}

// A message of the plain transfer group belongs to neither path here and gives null.
StrmDataPath* StrmDualMptPath(StrmObj* o, KerMess* m) {
  StrmDualPart* d = StrmDualOfObj(o);
  if (m->Group == KER_MESS_GROUP_CDRI3_PRIMARY_MPT_XFER) return &d->Primary;
  if (m->Group == KER_MESS_GROUP_CDRI3_SECONDARY_MPT_XFER) return &d->Secondary;
  return nullptr;
}

// p must be one of the two paths inside the dual object, not a hub child: whatever is not Primary
// is answered with Primary.
StrmDataPath* StrmDualOtherPath(StrmDataPath* p) {
  StrmDualPart* d = StrmDualOf(p);
  return p == &d->Primary ? &d->Secondary : &d->Primary;
}

// ---- EMPTY chaining ----

void StrmDualTxEmptyForward(StrmDataPath* p) {
  uint32_t flags;
  {
    // The lock covers only the flag read; the calls into both paths are made after it is left.
    StrmPathLocked l(p);
    flags = (p->TxFlags & CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ) ? uint32_t(CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ)
                                                                 : 0u;
  }
  // A zero result means that no confirmation will follow from the other path, so p is confirmed at
  // once and does not stay waiting.
  if (!StrmDataPathRxEmptyReq(StrmDualOtherPath(p), flags)) StrmDataPathTxEmptyConfirm(p);
}

int StrmDualRxEmptyDone(StrmDataPath* p) {
  StrmDataPathTxEmptyConfirm(StrmDualOtherPath(p));
  return 0;
}

// Like StrmDualRxEmptyDone, but when the take succeeds it first sends the receive EMPTY through
// the transport to the peer. The transmit side of the other path is confirmed in either case.
int StrmDualRxEmptyInvoke(StrmDataPath* p) {
  if (StrmDataPathRxEmptyInvokeTake(p)) {
    KER_T_HANDLE peer;
    {
      StrmPathLocked l(p);
      peer = p->RxPeer;
    }
    StrmPvdTransSendRxEmpty(static_cast<StrmPvdTrans*>(p->Object->Control), peer);
  }
  return StrmDualRxEmptyDone(p);
}

// ---- multi-link objects ----

namespace {

// Valid because Obj is the start of StrmMultiObj.
StrmMultiObj* MultiOf(StrmObj* o) {
  return reinterpret_cast<StrmMultiObj*>(o);
}
// The path's Ops pointer leads to the Path table at the start of a StrmMultiChildOps, so a child
// must have been set up by StrmMultiChildInit.
const StrmMultiChildOps* ChildOpsOf(StrmMultiChild* c) {
  return reinterpret_cast<const StrmMultiChildOps*>(c->Path.Ops);
}

// Without a configuration only the group is set. The size and window values follow the group call,
// which starts both halves afresh.
void ChildConfigure(StrmMultiChild* c, KerMess* const* request, bool capPacket) {
  const CDRI3_S_TRANS_CONFIG* cfg = ConfigOf(request);
  // Default callbacks, the object's type and handle, group 12 and both halves afresh.
  StrmDataPathGroupSet(&c->Path, KER_MESS_GROUP_CDRI3_XFER);
  if (!cfg) return;
  c->Path.StatsSize = cfg->StatsSize;
  // The cap applies when the whole object is configured; a child that joins an open object takes
  // the configured size unchanged.
  uint32_t packet = capPacket ? std::min(cfg->TxMaxPacketSize, STRM_MAX_PACKET_SIZE) : cfg->TxMaxPacketSize;
  StrmDataPathTxWindowSet(&c->Path, packet, cfg->TxWindow);
}

void ChildEnable(StrmMultiChild* c) {
  StrmDataPathRxEnable(&c->Path);
  StrmDataPathTxEnable(&c->Path);
  StrmDataPathRxPendingActivate(&c->Path);
  StrmDataPathTxPendingActivate(&c->Path);
  ChildOpsOf(c)->ChildEnabled(c);
  // Tested after ChildEnabled, so that callback can still set the flag and keep the child from
  // being activated here.
  if (c->Flags & STRM_MULTI_CHILD_NO_ACTIVATE) return;
  StrmDataPathRxActivate(&c->Path);
  StrmDataPathTxActivate(&c->Path);
}

// A copy of the list taken under the lock, so callers can run child callbacks without holding it
// and can unlink children while they loop.
std::vector<StrmMultiChild*> ChildrenOf(StrmMultiObj* m) {
  std::vector<StrmMultiChild*> out;
  StrmLockEnter(&m->Obj.Lock);
  for (KerListNode* n = m->Children.first; n; n = n->next) out.push_back(static_cast<StrmMultiChild*>(n->item));
  StrmLockLeave(&m->Obj.Lock);
  return out;
}

// A link may arrive at any stage, so the new child catches up. If the transport is opened but not
// enabled, the child is configured here from the stored request and enabled later by MultiEnable;
// if it is enabled already, both happen here.
StrmDataPath* MultiChildForLink(StrmObj* o, const KerLinkInfo* info) {
  if (!(o->ObjFlags & STRM_OBJ_OPEN)) return nullptr;
  StrmMultiObj* m = MultiOf(o);
  auto* classOps = reinterpret_cast<const StrmMultiClassOps*>(o->ClassOps);
  StrmMultiChild* c = classOps->ChildCreate(m, info);
  if (!c) return nullptr;
  StrmLockEnter(&o->Lock);
  // The insertion and the flag read share one hold of the lock, so the flags are those in force
  // when the child became visible.
  KerListPushBack(&m->Children, &c->Entry);
  uint32_t flags = m->Trans.Flags;
  StrmLockLeave(&o->Lock);
  if (flags & STRM_PT_OPENED) ChildConfigure(c, &m->Trans.Request, false);
  if (flags & STRM_PT_ENABLED) ChildEnable(c);
  return &c->Path;
}

// ChildDestroy runs first, while the path still works, and must not free the child: that happens
// here. ChildCreate therefore has to return memory from malloc or calloc with the StrmMultiChild
// at its start.
void MultiChildRelease(StrmObj* o, StrmDataPath* path) {
  auto* c = static_cast<StrmMultiChild*>(path->Owner);
  ChildOpsOf(c)->ChildDestroy(c);
  StrmLockEnter(&o->Lock);
  // A child that is in no list is passed over.
  if (c->Entry.list) KerListRemove(&c->Entry);
  StrmLockLeave(&o->Lock);
  StrmDataPathRelease(&c->Path);
  free(c);
}

int MultiConfigure(StrmObj* o, KerMess** request) {
  for (StrmMultiChild* c : ChildrenOf(MultiOf(o))) ChildConfigure(c, request, true);
  return 0;
}

int MultiEnable(StrmObj* o) {
  for (StrmMultiChild* c : ChildrenOf(MultiOf(o))) ChildEnable(c);
  return 0;
}

int MultiDisable(StrmObj* o) {
  for (StrmMultiChild* c : ChildrenOf(MultiOf(o))) {
    StrmDataPathRxDisable(&c->Path);
    StrmDataPathTxDisable(&c->Path);  // deactivates, keeps ATTACH and clears the counters
    // Called once both halves are down, as the counterpart of ChildEnabled.
    ChildOpsOf(c)->ChildDisabled(c);
  }
  return 0;
}

// The default refuses every link; a class replaces it to supply its own children.
StrmMultiChild* NoChild(StrmMultiObj*, const KerLinkInfo*) {
  return nullptr;
}
void ChildNothing(StrmMultiChild*) {}

void MultiDestroyCb(StrmObj* o) {
  StrmMultiDestroy(o);
}

}  // namespace

void StrmMultiClassOpsInit(StrmMultiClassOps* ops) {
  ops->Obj = *StrmObjBaseOpsDefaults();
  ops->Obj.PathForLink = MultiChildForLink;
  ops->Obj.PathReleased = MultiChildRelease;
  ops->Obj.Configure = MultiConfigure;
  ops->Obj.Enable = MultiEnable;
  ops->Obj.Disable = MultiDisable;
  ops->ChildCreate = NoChild;
  StrmPvdTransOpsDefaults(&ops->Trans);
}

void StrmMultiChildOpsInit(StrmMultiChildOps* ops) {
  StrmDataPathOpsDefaults(&ops->Path);
  // Empty functions instead of null, so the calls need no test.
  ops->ChildDestroy = ops->ChildEnabled = ops->ChildDisabled = ChildNothing;
}

// Does not enter the child in the parent's list; MultiChildForLink does that after ChildCreate has
// returned. The node carries c as its item, which ChildrenOf reads back.
void StrmMultiChildInit(StrmMultiChild* c, StrmMultiObj* parent, const StrmMultiChildOps* ops) {
  StrmDataPathInit(&c->Path, c, &ops->Path, &parent->Obj);
  KerListNodeInit(&c->Entry, c);
  c->Flags = 0;
  c->Parent = parent;
}

StrmMultiObj* StrmMultiObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                 const StrmMultiClassOps* classOps) {
  if (size < sizeof(StrmMultiObj)) size = sizeof(StrmMultiObj);
  auto* m = static_cast<StrmMultiObj*>(calloc(1, size));
  StrmObjDesc od;
  StrmObjDescInit(&od, m, &classOps->Obj);
  od.Type = resource ? resource->Type : 0;
  if (request && *request) StrmObjDescNameFromRequest(&od, request);
  od.Flags |= STRM_OBJ_F_FREE;
  od.Flags |= StrmResourceLockFlag(resource);
  KerListInit(&m->Children);
  if (!StrmObjCreate(&m->Obj, &od)) {
    // As in the dual object, a failed creation leaves the lock to be deleted here before the
    // memory goes.
    StrmLockDelete(&m->Obj.Lock);
    free(m);
    return nullptr;
  }
  StrmPvdTransInit(&m->Trans, m, &classOps->Trans, &m->Obj, resource);
  StrmPvdTransObjRouteInstall(&m->Obj, &m->Trans);
  m->Obj.OnDestroy = MultiDestroyCb;
  return m;
}

// Children are released before DestroyCheck is asked, so a refusal (result 0) leaves an object
// that is detached and has lost the children it had at that time.
int StrmMultiDestroy(StrmObj* o) {
  StrmMultiObj* m = MultiOf(o);
  StrmPvdTransDetach(&m->Trans);
  for (StrmMultiChild* c : ChildrenOf(m)) MultiChildRelease(o, &c->Path);
  if (!o->ClassOps->DestroyCheck(o)) return 0;
  StrmPvdTransDestroy(&m->Trans);
  StrmObjDestroy(o);
  return 1;
}
