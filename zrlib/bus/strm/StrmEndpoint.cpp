// Stream endpoints: a stream client with a data-path object of its own, linked to the provider
// transport by a standing entry; data-path events become the user's ready, not-ready, produce and
// receive hooks.
#include <cstring>
#include <memory>
#include <vector>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmInternal.h"

namespace {

// The cast holds because Client is the first member of StrmEndpoint; a field placed ahead of it
// would break every adapter slot below.
StrmEndpoint* Ep(StrmClient* c) {
  return reinterpret_cast<StrmEndpoint*>(c);
}
StrmEndpoint* EpOfObj(StrmObj* o) {
  return static_cast<StrmEndpoint*>(o->Owner);
}
StrmEndpoint* EpOfPath(StrmDataPath* p) {
  return static_cast<StrmEndpoint*>(p->Owner);
}

// The transport is enabled and nothing is outstanding at it.
bool EnabledIdle(const StrmEndpoint* ep) {
  uint32_t f = ep->Client.Flags;
  return (f & STRM_CL_PVD_ENABLE) &&
         !(f & (STRM_CL_PVD_CLOSE_REQ | STRM_CL_PVD_ENABLE_REQ | STRM_CL_PVD_DISABLE_REQ));
}

using EarlyList = std::vector<KerMess*>;

// The endpoint's waiting data, now the caller's (null when none waits).
std::unique_ptr<EarlyList> TakeEarlyData(StrmEndpoint* ep) {
  // Clearing the field hands the list over: the unique_ptr frees the vector only, so the caller
  // still has to release the reference held for each message in it.
  std::unique_ptr<EarlyList> early(static_cast<EarlyList*>(ep->EarlyData));
  ep->EarlyData = nullptr;
  return early;
}

void DropEarlyData(StrmEndpoint* ep) {
  if (auto early = TakeEarlyData(ep))
    for (KerMess* m : *early) KerMessRelease(m);
}

// Retry, disable and the loss of either half all come through here. The flag is cleared before the
// hook runs, so one Ready is answered by one NotReady however many of them follow.
void NotReady(StrmEndpoint* ep) {
  if (!(ep->Flags & STRM_EP_READY)) return;
  ep->Flags &= ~STRM_EP_READY;
  ep->Ops->NotReady(ep);
}

// ---- the client adapter ----

}  // namespace

// Reached from the adapter's destroy, the storage stream's destroy and StrmEndpointTeardown; the
// flag turns a second call into a no-op. The link goes first, because the entry points at the data
// object that is destroyed last.
void StrmEndpointTearDownData(StrmEndpoint* ep) {
  if (ep->Flags & STRM_EP_TORN_DOWN) return;
  ep->Flags |= STRM_EP_TORN_DOWN;
  DropEarlyData(ep);
  StrmClientLinkDetach(&ep->Entry);
  StrmDataPathRelease(&ep->Path);
  // The endpoint's memory may go with the client: the kernel must not reach the object afterwards.
  if (ep->DataObj.Handle) KerSchedObjectForgetContext(ep->DataObj.Handle);
  StrmObjDestroy(&ep->DataObj);
}

namespace {

// When the user's slot returns 0, the endpoint must not be touched again: the owner may have run
// StrmEndpointTeardown and freed the memory.
int AdDestroy(StrmClient* c) {
  int r = Ep(c)->Ops->Client.Destroy(c);
  if (r) StrmEndpointTearDownData(Ep(c));
  return r;
}
int AdMessage(StrmClient* c, KerMess* m) {
  return Ep(c)->Ops->Client.Message(c, m);
}
int AdLinkUp(StrmClient* c, const KerLinkInfo* info, void** user) {
  return Ep(c)->Ops->Client.LinkUp(c, info, user);
}
int AdLinkDown(StrmClient* c, KER_T_HANDLE peer, int32_t kind, void* user) {
  return Ep(c)->Ops->Client.LinkDown(c, peer, kind, user);
}

// The user builds the request first, because the link's direction is read from its transport
// configuration. What is left of the previous attempt (early data, mode and ready flags, the link)
// is then cleared and the entry attached anew. Without a configuration the mode stays 0 and the
// entry does not connect.
int AdBuildRequest(StrmClient* c, KerMess** request) {
  StrmEndpoint* ep = Ep(c);
  int r = ep->Ops->Client.BuildRequest(c, request);
  DropEarlyData(ep);
  ep->Flags &= ~(STRM_EP_TX_MODE | STRM_EP_RX_MODE | STRM_EP_READY);
  StrmClientLinkDetach(&ep->Entry);
  uint32_t mode = 0, flags = 0;
  if (*request) {
    auto* config = static_cast<CDRI3_S_TRANS_CONFIG*>(
        StrmIeFindChildSized(StrmReqFindConfigEnv(request), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
    if (config) {
      mode = config->Mode & 3;
      flags = config->Flags;
    }
  }
  if (mode & CDRI_E_MODE_TX) ep->Flags |= STRM_EP_TX_MODE;
  if (mode & CDRI_E_MODE_RX) ep->Flags |= STRM_EP_RX_MODE;
  StrmObj* first = &ep->Client.Obj;
  StrmObj* second = &ep->DataObj;
  // Slots belong to the positions, not to the objects: after the swap the data object holds slot 1
  // and the client slot 2, the secondary one. Mode is seen from First, so a one-way mode is
  // mirrored too: 1 becomes 2 and 2 becomes 1, while a two-way mode reads the same from both ends.
  if (flags & CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_FILTER_ATTACHMENT) {
    if (mode != CDRI_E_MODE_RXTX) mode ^= 3;
    std::swap(first, second);
  }
  ep->Entry.Mode = mode;
  ep->Entry.First = first;
  ep->Entry.Second = second;
  StrmClientLinkAttach(&ep->Entry);
  return r;
}

// The link is broken and readiness withdrawn before the user decides; a further attempt attaches
// the entry again in AdBuildRequest.
int AdMayRetry(StrmClient* c) {
  StrmEndpoint* ep = Ep(c);
  StrmClientLinkDetach(&ep->Entry);
  NotReady(ep);
  return ep->Ops->Client.MayRetry(c);
}
int AdError(StrmClient* c) {
  return Ep(c)->Ops->Client.Error(c);
}
int AdStopped(StrmClient* c) {
  return Ep(c)->Ops->Client.Stopped(c);
}
int AdOpened(StrmClient* c) {
  return Ep(c)->Ops->Client.Opened(c);
}
int AdClosed(StrmClient* c) {
  return Ep(c)->Ops->Client.Closed(c);
}
int AdEnabled(StrmClient* c) {
  return Ep(c)->Ops->Client.Enabled(c);
}
// The user gets NotReady before Disabled, and early data that was never handed on is released
// unacknowledged.
int AdDisabled(StrmClient* c) {
  DropEarlyData(Ep(c));
  NotReady(Ep(c));
  return Ep(c)->Ops->Client.Disabled(c);
}
int AdControl(StrmClient* c, KerMess* m) {
  return Ep(c)->Ops->Client.Control(c, m);
}
StrmClient* AdAcceptChild(StrmClient* c, KerMess* m) {
  return Ep(c)->Ops->Client.AcceptChild(c, m);
}

// One table serves all endpoints. Its slots find the user's functions through the endpoint's own
// Ops at call time, so nothing specific to one endpoint may be stored here.
StrmClientOps g_adapter;
std::atomic<uint32_t> g_adapterOnce{0};

// The initializer is positional: its 14 entries must stay in the member order of StrmClientOps.
void FillAdapter(void* table) {
  auto* o = static_cast<StrmClientOps*>(table);
  *o = StrmClientOps{AdDestroy, AdMessage,  AdLinkUp,  AdLinkDown,  AdBuildRequest, AdMayRetry,   AdError,
                     AdStopped, AdOpened,   AdClosed,  AdEnabled,   AdDisabled,     AdControl,    AdAcceptChild};
}

// ---- the data-path object's class slots ----

int DataDestroyCheck(StrmObj*) {
  return 0;
}
int DataMessage(StrmObj* o, KerMess* m) {
  StrmEndpoint* ep = EpOfObj(o);
  return ep->Ops->Client.Message(&ep->Client, m);
}
// There is a single path, so the link's info is not looked at; until the object is open no path is
// offered.
StrmDataPath* DataPathForLink(StrmObj* o, const KerLinkInfo*) {
  return (o->ObjFlags & STRM_OBJ_OPEN) ? &EpOfObj(o)->Path : nullptr;
}
// The configuration is optional: without one the statistics size and the sending window keep their
// values, and only the message group is set.
int DataConfigure(StrmObj* o, KerMess** request) {
  StrmDataPath* p = &EpOfObj(o)->Path;
  auto* config = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmIeFindChildSized(
      *request ? StrmReqFindConfigEnv(request) : nullptr, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
  if (config) {
    p->StatsSize = config->StatsSize;
    StrmDataPathTxWindowSet(p, config->TxMaxPacketSize, config->TxWindow);
  }
  StrmDataPathGroupSet(p, KER_MESS_GROUP_CDRI3_XFER);
  return 0;
}
// Both halves are enabled before either pending activation is taken up, and the path's own
// activation comes last.
int DataEnable(StrmObj* o) {
  StrmDataPath* p = &EpOfObj(o)->Path;
  StrmDataPathRxEnable(p);
  StrmDataPathTxEnable(p);
  StrmDataPathRxPendingActivate(p);
  StrmDataPathTxPendingActivate(p);
  StrmDataPathActivate(p);
  return 0;
}
int DataDisable(StrmObj* o) {
  StrmDataPath* p = &EpOfObj(o)->Path;
  StrmDataPathRxDisable(p);
  StrmDataPathTxDisable(p);
  return 0;
}

// ---- the data path's slots ----

void Deliver(StrmEndpoint* ep, KerMess* m) {
  // A result of 0 sends no acknowledgement, so a user that keeps data for later has to acknowledge
  // it on the path itself.
  uint32_t n = ep->Ops->DataReceived(ep, m);
  if (n) StrmDataPathTxAckSend(&ep->Path, int32_t(n));
}

// The receiving half is active and the sending half is on its way: the transport may send at
// once (its own halves are both up), and its data can come before the sending half's activation,
// which makes the endpoint ready. Such data waits, so a user never gets data it cannot answer.
bool WaitsForSendingHalf(const StrmEndpoint* ep) {
  // The flags use the path's terms: the TX half takes data in through TxData, the RX half sends
  // data out. STRM_EP_TX_MODE is the transport's direction and therefore needs the endpoint's RX
  // half.
  uint32_t f = ep->Flags;
  return !(f & STRM_EP_READY) && (f & STRM_EP_TX_ACTIVE) && (f & STRM_EP_TX_MODE) && !(f & STRM_EP_RX_ACTIVE) &&
         EnabledIdle(ep);
}

// The flag is set before the hook, so code called from Ready already sees a ready endpoint. The
// early list is taken only after the hook: if Ready led to a disable, the list has been dropped by
// then and nothing is delivered.
void BecomeReady(StrmEndpoint* ep) {
  ep->Flags |= STRM_EP_READY;
  ep->Ops->Ready(ep);
  auto early = TakeEarlyData(ep);
  if (!early) return;
  // Each delivery can end readiness or deactivate the receiving half, so both flags are checked
  // again for every message; the remaining ones are then only released.
  for (KerMess* m : *early) {
    if ((ep->Flags & (STRM_EP_READY | STRM_EP_TX_ACTIVE)) == (STRM_EP_READY | STRM_EP_TX_ACTIVE)) Deliver(ep, m);
    KerMessRelease(m);
  }
}

// One half became active (flag `active`): the endpoint is ready unless its mode `mode` also needs
// the other half and that half (flag `otherActive`) is not active yet.
int HalfActive(StrmDataPath* p, uint32_t active, uint32_t mode, uint32_t otherActive) {
  // With both modes set, the half that activates second makes the endpoint ready. With TX mode
  // alone, the RX half suffices by itself, whereas an active TX half still waits for the RX half.
  StrmEndpoint* ep = EpOfPath(p);
  ep->Flags |= active;
  if (!(ep->Flags & STRM_EP_READY) && EnabledIdle(ep) && (!(ep->Flags & mode) || (ep->Flags & otherActive)))
    BecomeReady(ep);
  return 0;
}
int PathRxActive(StrmDataPath* p) {
  return HalfActive(p, STRM_EP_RX_ACTIVE, STRM_EP_RX_MODE, STRM_EP_TX_ACTIVE);
}
int PathTxActive(StrmDataPath* p) {
  return HalfActive(p, STRM_EP_TX_ACTIVE, STRM_EP_TX_MODE, STRM_EP_RX_ACTIVE);
}
// The counterpart of HalfActive: the sending half matters only when the transport transmits, so in
// a receive-only mode its loss leaves the endpoint ready.
int PathRxInactive(StrmDataPath* p) {
  StrmEndpoint* ep = EpOfPath(p);
  ep->Flags &= ~STRM_EP_RX_ACTIVE;
  if (ep->Flags & STRM_EP_TX_MODE) NotReady(ep);
  return 0;
}
// Early data came in through this half and can no longer be acknowledged once it is inactive, so
// it is dropped first.
int PathTxInactive(StrmDataPath* p) {
  StrmEndpoint* ep = EpOfPath(p);
  DropEarlyData(ep);
  ep->Flags &= ~STRM_EP_TX_ACTIVE;
  if (ep->Flags & STRM_EP_RX_MODE) NotReady(ep);
  return 0;
}

// Offers the user the demand round by round until none is left or Produce returns 0. The budget is
// computed anew each time, since Produce may have sent data and raised InFlight.
int PathRxReady(StrmDataPath* p, uint32_t credited) {
  StrmEndpoint* ep = EpOfPath(p);
  if (!ep->Ops->MayProduce(ep, credited)) return 0;
  for (;;) {
    StrmDataTake take{};
    StrmLockEnter(p->Lock);
    // The sum is signed because more can be in flight than the window allows: window 1000, credit
    // 0 and 1500 in flight give -500, hence a budget of 0. The lock is left before the hooks run.
    int64_t room = int64_t(p->Window) + p->CreditBytes - p->InFlight;
    take.Budget = room > 0 ? uint32_t(room) : 0;
    StrmLockLeave(p->Lock);
    uint32_t n = StrmDataPathRxDemandTake(p, &take);
    if (take.Request) KerMessRelease(take.Request);
    if (n == 0 || !ep->Ops->Produce(ep, n)) break;
  }
  return 0;
}

int PathRxEmptyConfirmed(StrmDataPath* p) {
  StrmEndpoint* ep = EpOfPath(p);
  return ep->Ops->RxEmptyConfirmed(ep);
}
int PathTxEmptyRequest(StrmDataPath* p, int) {
  StrmEndpoint* ep = EpOfPath(p);
  ep->Ops->EmptyRequest(ep);
  return 1;
}
// A waiting message outlives this call, so the list takes a reference of its own. It is
// acknowledged only when BecomeReady passes it to Deliver.
int PathTxData(StrmDataPath* p, KerMess* m) {
  StrmEndpoint* ep = EpOfPath(p);
  if (WaitsForSendingHalf(ep)) {
    if (!ep->EarlyData) ep->EarlyData = new EarlyList;
    KerMessAddRef(m);
    static_cast<EarlyList*>(ep->EarlyData)->push_back(m);
    return 0;
  }
  Deliver(ep, m);
  return 0;
}

// ---- the user's defaults ----

int UserZero(StrmEndpoint*) {
  return 0;
}
// Adds up what the Segment hook accepts: two segments answered with 100 and 50 acknowledge 150
// bytes. The call goes through the user's table, so replacing Segment alone is enough.
uint32_t UserDataReceived(StrmEndpoint* ep, KerMess* m) {
  struct Sum {
    StrmEndpoint* ep;
    uint32_t n;
  } sum{ep, 0};
  StrmDataForEach(
      m,
      [](void* user, uint8_t* data, uint32_t n) {
        auto* s = static_cast<Sum*>(user);
        s->n += s->ep->Ops->Segment(s->ep, data, n);
      },
      &sum);
  return sum.n;
}
uint32_t UserSegment(StrmEndpoint*, uint8_t*, uint32_t) {
  return 0;
}
int UserMayProduce(StrmEndpoint*, uint32_t) {
  return 1;
}
// Returning 0 ends the loop in PathRxReady after its first round.
int UserProduce(StrmEndpoint*, uint32_t) {
  return 0;
}
int UserRecordZero(StrmEndpoint*, KerMess*, uint8_t*) {
  return 0;
}

}  // namespace

// Writes only the Data and Path parts of the table. The defaults go in first and the endpoint's
// slots over them, so a user's own replacements for these slots must be made after this call.
void StrmEndpointDataOpsInit(StrmEndpointOps* ops) {
  StrmObjClassOpsDefaults(&ops->Data);
  ops->Data.DestroyCheck = DataDestroyCheck;
  ops->Data.Message = DataMessage;
  ops->Data.PathForLink = DataPathForLink;
  ops->Data.Configure = DataConfigure;
  ops->Data.Enable = DataEnable;
  ops->Data.Disable = DataDisable;
  StrmDataPathOpsDefaults(&ops->Path);
  ops->Path.RxActive = PathRxActive;
  ops->Path.RxInactive = PathRxInactive;
  ops->Path.TxActive = PathTxActive;
  ops->Path.TxInactive = PathTxInactive;
  ops->Path.RxReady = PathRxReady;
  ops->Path.RxEmptyConfirmed = PathRxEmptyConfirmed;
  ops->Path.TxEmptyRequest = PathTxEmptyRequest;
  ops->Path.TxData = PathTxData;
}

void StrmEndpointOpsDefaults(StrmEndpointOps* ops) {
  StrmClientOpsDefaults(&ops->Client);
  StrmEndpointDataOpsInit(ops);
  ops->Ready = ops->NotReady = ops->EmptyRequest = ops->RxEmptyConfirmed = UserZero;
  ops->DataReceived = UserDataReceived;
  ops->Segment = UserSegment;
  ops->MayProduce = UserMayProduce;
  ops->Produce = UserProduce;
  ops->OpReply = ops->OpRecord = ops->OpRecordWithData = UserRecordZero;
}

// The client is given the adapter, not the user's table. Only a pointer to the user's table is
// kept, so that table has to outlive the endpoint.
void StrmEndpointDescInit(StrmEndpointDesc* d, void* owner, const StrmEndpointOps* ops, KER_T_HANDLE rm) {
  KerOnceInit(&g_adapterOnce, FillAdapter, &g_adapter);
  StrmClientDescInit(&d->Client, owner, &g_adapter, rm);
  d->Ops = ops;
  d->DataMessagesPerTurn = 0;
  d->SharedPath = 0;
}

const StrmClientOps* StrmEndpointAdapterOps() {
  KerOnceInit(&g_adapterOnce, FillAdapter, &g_adapter);
  return &g_adapter;
}

StrmEndpoint* StrmEndpointOf(StrmClient* c) {
  return Ep(c);
}

// The data side goes first, while the client object its link entry refers to still exists.
void StrmEndpointTeardown(StrmEndpoint* ep) {
  StrmEndpointTearDownData(ep);
  StrmClientTeardown(&ep->Client);
}

KER_T_HANDLE StrmEndpointInit(StrmEndpoint* ep, const StrmEndpointDesc* d) {
  // Set before the client object is created, because every adapter slot reads it. EarlyData is not
  // set here and relies on the caller's zeroed memory.
  ep->Ops = d->Ops;
  ep->Flags = 0;
  KerListInit(&ep->WaitingOps);
  ep->FileProps = FS_S_FILE_PROPS{0, -1};
  KER_T_HANDLE h = StrmClientInit(&ep->Client, &d->Client);
  StrmObjDesc od;
  StrmObjDescInit(&od, ep, &d->Ops->Data);
  od.OwnerHandle = h;
  od.TraceDesc = d->Client.Obj.TraceDesc;
  KerStrCopy(od.Name, d->Client.Obj.Name, sizeof od.Name);
  od.MessagesPerTurn = d->DataMessagesPerTurn;
  od.Flags |= STRM_OBJ_F_OWN_QUEUE;
  if (d->SharedPath) od.Flags |= STRM_OBJ_F_LOCKED;
  StrmObjCreate(&ep->DataObj, &od);
  StrmDataPathInit(&ep->Path, ep, &d->Ops->Path, &ep->DataObj);
  // The two-way mode is only a starting value; AdBuildRequest sets mode and ends from each request
  // before it attaches the entry.
  StrmClientLinkEntryInit(&ep->Entry, CDRI_E_MODE_RXTX, &ep->Client.Obj, 1, &ep->DataObj, 2);
  return h && ep->DataObj.Handle ? h : 0;
}
