// Relay objects: two data paths, a queue and a ledger per direction, relayed activations and EMPTY
// chaining.
#include "strm/StrmRelay.h"

#include <cstring>

#include "strm/StrmReq.h"

namespace {

StrmRelayObj* RelayOfObj(StrmObj* o) {
  return reinterpret_cast<StrmRelayObj*>(o);
}

// One direction seen from the path data arrives on: its input queue, the ledger of the output
// made from it, and the path that output leaves on.
struct Side {
  StrmDataPath* in;
  StrmDataPath* out;
  StrmDataQueue* input;
  StrmAckLedger* outLedger;  // pairs input releases with output on `out`
  StrmDataQueue* reverseInput;
  StrmAckLedger* reverseLedger;
};
Side SideOf(StrmDataPath* p) {
  StrmRelayObj* r = StrmRelayOf(p);
  if (p == &r->Primary)
    return {&r->Primary, &r->Secondary, &r->PrimaryInput, &r->SecondaryOutLedger, &r->SecondaryInput,
            &r->PrimaryOutLedger};
  return {&r->Secondary, &r->Primary, &r->SecondaryInput, &r->PrimaryOutLedger, &r->PrimaryInput,
          &r->SecondaryOutLedger};
}

// ---- queue acknowledgements feed the ledgers ----
void PrimaryInputReleased(void* owner, uint32_t n) {
  StrmAckLedgerAddIn(&static_cast<StrmRelayObj*>(owner)->SecondaryOutLedger, n);
}
void SecondaryInputReleased(void* owner, uint32_t n) {
  StrmAckLedgerAddIn(&static_cast<StrmRelayObj*>(owner)->PrimaryOutLedger, n);
}
const StrmDataQueueAckOps kPrimaryInputAck{PrimaryInputReleased};
const StrmDataQueueAckOps kSecondaryInputAck{SecondaryInputReleased};

// The ledger of output leaving on path p, and the path its input came from.
StrmAckLedger* OutLedgerOf(StrmDataPath* p) {
  StrmRelayObj* r = StrmRelayOf(p);
  return p == &r->Secondary ? &r->SecondaryOutLedger : &r->PrimaryOutLedger;
}
StrmDataPath* OtherPath(StrmDataPath* p) {
  StrmRelayObj* r = StrmRelayOf(p);
  return p == &r->Primary ? &r->Secondary : &r->Primary;
}

// ---- replaced path callbacks ----
int SendCounted(StrmDataPath* p, KerMess* m) {
  if (uint32_t n = StrmDataCount(m)) StrmAckLedgerAddOut(OutLedgerOf(p), n);
  return StrmDataPathSendDefault(p, m);
}

void CreditRelayed(StrmDataPath* p, uint32_t n) {
  uint32_t upstream = StrmAckLedgerAcked(OutLedgerOf(p), n);
  if (upstream) StrmDataPathTxAckSend(OtherPath(p), int32_t(upstream));
  StrmDataPathRxCredit(p, n);
}

// An empty request on one path's receiving half goes on as an empty request of the other path's
// sending half; upstream is confirmed when downstream confirms, or at once when nothing can go on.
void TxEmptyForward(StrmDataPath* p) {
  uint32_t flags = (p->TxFlags & CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ) ? uint32_t(CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ)
                                                                        : 0u;
  if (!StrmDataPathRxEmptyReq(OtherPath(p), flags)) StrmDataPathTxEmptyConfirm(p);
}

int RxEmptyDone(StrmDataPath* p) {
  StrmDataPathTxEmptyConfirm(OtherPath(p));
  return 0;
}

int TxEmptyAtOnce(StrmDataPath*, int) {
  return 1;
}

// ---- activation coupling ----
void TemplateFrom(KerMess* m, void (*set)(StrmDataPath*, KerMess*), StrmDataPath* p) {
  KerMessAddRef(m);
  set(p, m);
}

int RxDetached(StrmDataPath* p) {
  StrmDataPathRxDeactivate(p);
  StrmDataPathTxDeactivate(OtherPath(p));
  return 0;
}
int TxDetached(StrmDataPath* p) {
  StrmDataPathTxDeactivate(p);
  StrmDataPathRxDeactivate(OtherPath(p));
  return 0;
}
// The receiver on p announced itself: the receiving half on the other side may activate, announcing
// that receiver's configuration upstream.
int RxPeerActivate(StrmDataPath* p, KerMess* m) {
  StrmDataPath* other = OtherPath(p);
  TemplateFrom(m, StrmDataPathTxActivateMessSet, other);
  StrmDataPathTxActivate(other);
  return 0;
}
// The receiver on p went: what was queued towards it is dropped and the other side stops sending.
int RxPeerDeactivated(StrmDataPath* p) {
  Side s = SideOf(p);
  StrmDataQueueFlush(s.reverseInput);
  StrmAckLedgerReset(s.reverseLedger);
  StrmDataPathRxDeactivate(p);
  StrmDataPathTxDeactivate(s.out);
  return 0;
}
// The sender on p announced itself: the sending half on the other side may activate.
// What came in on p and was not yet acknowledged outbound is dropped.
void DropInbound(const Side& s) {
  StrmDataQueueFlush(s.input);
  StrmAckLedgerReset(s.outLedger);
}
int TxPeerActivate(StrmDataPath* p, KerMess* m) {
  Side s = SideOf(p);
  DropInbound(s);
  TemplateFrom(m, StrmDataPathRxActivateMessSet, s.out);
  StrmDataPathRxActivate(s.out);
  return 0;
}
int TxPeerDeactivated(StrmDataPath* p) {
  Side s = SideOf(p);
  DropInbound(s);
  StrmDataPathTxDeactivate(p);
  StrmDataPathRxDeactivate(s.out);
  return 0;
}

// Data in: queued with a reference of its own; the other side is asked to report readiness so
// that the subclass forwards it.
int TxData(StrmDataPath* p, KerMess* m) {
  Side s = SideOf(p);
  KerMessAddRef(m);
  StrmDataQueuePush(s.input, m);
  StrmDataPathRxCredit(s.out, 0);
  return 0;
}

void FillPathOps(StrmDataPathOps* o) {
  StrmDataPathOpsDefaults(o);
  o->RxDetached = RxDetached;
  o->RxPeerActivate = RxPeerActivate;
  o->RxPeerDeactivated = RxPeerDeactivated;
  o->RxEmptyConfirmed = RxEmptyDone;
  o->TxDetached = TxDetached;
  o->TxPeerActivate = TxPeerActivate;
  o->TxPeerDeactivated = TxPeerDeactivated;
  o->TxEmptyRequest = TxEmptyAtOnce;
  o->TxData = TxData;
}

// ---- object slots ----
StrmDataPath* PathForLink(StrmObj* o, const KerLinkInfo* info) {
  if (!info->UserData || info->UserLen < sizeof(StrmLinkInfo)) return nullptr;
  StrmLinkInfo li;
  memcpy(&li, info->UserData, sizeof li);
  StrmRelayObj* r = RelayOfObj(o);
  if (li.Slot == STRM_LINK_SLOT_PRIMARY) return &r->Primary;
  if (li.Slot == STRM_LINK_SLOT_SECONDARY) return &r->Secondary;
  return nullptr;
}

int Enable(StrmObj* o) {
  StrmRelayObj* r = RelayOfObj(o);
  r->DualState &= ~3u;
  StrmDataPathTxEnable(&r->Primary);
  StrmDataPathRxEnable(&r->Primary);
  StrmDataPathRxEnable(&r->Secondary);
  StrmDataPathTxEnable(&r->Secondary);
  StrmDataPathRxPendingActivate(&r->Primary);
  StrmDataPathTxPendingActivate(&r->Primary);
  StrmDataPathRxPendingActivate(&r->Secondary);
  StrmDataPathTxPendingActivate(&r->Secondary);
  return 0;
}

int Disable(StrmObj* o) {
  StrmRelayObj* r = RelayOfObj(o);
  StrmDataPathTxDisable(&r->Secondary);
  StrmDataPathRxDisable(&r->Primary);
  StrmDataPathTxDisable(&r->Primary);
  StrmDataPathRxDisable(&r->Secondary);
  return 0;
}

void DestroyCb(StrmObj* o) {
  if (o->ClassOps->DestroyCheck(o)) StrmRelayDestroy(RelayOfObj(o));
}

int Configure(StrmObj* o, KerMess** request) {
  StrmRelayConfigure(RelayOfObj(o), request);
  return 0;
}

}  // namespace

void StrmRelayClassOpsInit(StrmRelayClassOps* ops) {
  ops->Obj = *StrmObjBaseOpsDefaults();
  ops->Obj.PathForLink = PathForLink;
  ops->Obj.Configure = Configure;
  ops->Obj.Enable = Enable;
  ops->Obj.Disable = Disable;
  FillPathOps(&ops->Primary);
  FillPathOps(&ops->Secondary);
}

KER_T_HANDLE StrmRelayInit(StrmRelayObj* r, const StrmObjDesc* desc) {
  auto* classOps = reinterpret_cast<const StrmRelayClassOps*>(desc->ClassOps);
  KER_T_HANDLE h = StrmObjCreate(&r->Obj, desc);
  if (!h) return 0;
  StrmDataPathInit(&r->Primary, r, &classOps->Primary, &r->Obj);
  StrmDataPathInit(&r->Secondary, r, &classOps->Secondary, &r->Obj);
  r->DualState = 0;
  r->ConfigFlags = 0;
  StrmAckLedgerInit(&r->SecondaryOutLedger, r, &r->Obj.Lock);
  StrmAckLedgerInit(&r->PrimaryOutLedger, r, &r->Obj.Lock);
  StrmDataQueueInit(&r->PrimaryInput, &r->Obj.Lock);
  r->PrimaryInput.Owner = r;
  r->PrimaryInput.AckOps = &kPrimaryInputAck;
  StrmDataQueueInit(&r->SecondaryInput, &r->Obj.Lock);
  r->SecondaryInput.Owner = r;
  r->SecondaryInput.AckOps = &kSecondaryInputAck;
  StrmRelayConfigure(r, nullptr);
  r->Obj.OnDestroy = DestroyCb;
  return h;
}

void StrmRelayConfigure(StrmRelayObj* r, KerMess* const* request) {
  r->DualState &= ~3u;
  void* env = request && *request ? StrmReqFindConfigEnv(request) : nullptr;
  auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(
      env ? StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)) : nullptr);
  if (c) {
    r->ConfigFlags = c->Flags;
    r->Primary.StatsSize = r->Secondary.StatsSize = c->StatsSize;
  }
  for (StrmDataPath* p : {&r->Primary, &r->Secondary}) {
    StrmDataPathGroupSet(p, KER_MESS_GROUP_CDRI3_XFER);
    StrmLockEnter(&r->Obj.Lock);
    p->Send = SendCounted;
    p->Credit = CreditRelayed;
    p->TxEmptyConfirmFn = TxEmptyForward;
    StrmLockLeave(&r->Obj.Lock);
  }
}

void StrmRelayDestroy(StrmRelayObj* r) {
  StrmDataQueueDrop(&r->PrimaryInput);
  StrmDataQueueDrop(&r->SecondaryInput);
  StrmDataPathRelease(&r->Primary);
  StrmDataPathRelease(&r->Secondary);
  StrmObjDestroy(&r->Obj);
}

void StrmRelayAckPrimary(StrmRelayObj* r) {
  if (uint32_t n = StrmAckLedgerReset(&r->SecondaryOutLedger)) StrmDataPathTxAckSend(&r->Primary, int32_t(n));
}

void StrmRelayAckSecondary(StrmRelayObj* r) {
  if (uint32_t n = StrmAckLedgerReset(&r->PrimaryOutLedger)) StrmDataPathTxAckSend(&r->Secondary, int32_t(n));
}
