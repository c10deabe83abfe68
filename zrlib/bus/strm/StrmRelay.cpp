// Relay objects: two data paths, a queue and a ledger per direction, relayed activations; the
// provider variant with its control part.
#include "zrlib/bus/strm/StrmRelay.h"

#include <cstdlib>

#include "zrlib/bus/strm/StrmHub.h"
#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/bus/strm/StrmReq.h"

namespace {

StrmRelayObj* RelayOfObj(StrmObj* o) {
  return static_cast<StrmRelayObj*>(StrmDualOfObj(o));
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
  return StrmDualOtherPath(p);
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
  o->RxDetached = RxDetached;
  o->RxPeerActivate = RxPeerActivate;
  o->RxPeerDeactivated = RxPeerDeactivated;
  o->TxDetached = TxDetached;
  o->TxPeerActivate = TxPeerActivate;
  o->TxPeerDeactivated = TxPeerDeactivated;
  o->TxData = TxData;
}

// ---- object slots ----
void DestroyCb(StrmObj* o) {
  if (o->ClassOps->DestroyCheck(o)) StrmRelayDestroy(RelayOfObj(o));
}

void PvdDestroyCb(StrmObj* o) {
  StrmRelayPvdObjDestroy(o);
}

void InstallRelayCallbacks(StrmDataPath* p) {
  StrmLockEnter(p->Lock);
  p->Send = SendCounted;
  p->Credit = CreditRelayed;
  StrmLockLeave(p->Lock);
}

}  // namespace

void StrmRelayClassOpsInit(StrmRelayClassOps* ops) {
  StrmDualClassOpsInit(ops);
  ops->Obj.Configure = StrmRelayConfigure;
  FillPathOps(&ops->Primary);
  FillPathOps(&ops->Secondary);
}

void StrmRelayPvdClassOpsInit(StrmRelayClassOps* ops) {
  StrmRelayClassOpsInit(ops);
  ops->Primary.RxEmptyConfirmed = ops->Secondary.RxEmptyConfirmed = StrmDualRxEmptyInvoke;
}

KER_T_HANDLE StrmRelayInit(StrmRelayObj* r, const StrmObjDesc* desc) {
  auto* classOps = reinterpret_cast<const StrmRelayClassOps*>(desc->ClassOps);
  KER_T_HANDLE h = StrmObjCreate(&r->Obj, desc);
  if (!h) return 0;
  StrmDualPathsInit(r, classOps);
  StrmAckLedgerInit(&r->SecondaryOutLedger, r, &r->Obj.Lock);
  StrmAckLedgerInit(&r->PrimaryOutLedger, r, &r->Obj.Lock);
  StrmDataQueueInit(&r->PrimaryInput, &r->Obj.Lock);
  r->PrimaryInput.Owner = r;
  r->PrimaryInput.AckOps = &kPrimaryInputAck;
  StrmDataQueueInit(&r->SecondaryInput, &r->Obj.Lock);
  r->SecondaryInput.Owner = r;
  r->SecondaryInput.AckOps = &kSecondaryInputAck;
  StrmRelayConfigure(&r->Obj, nullptr);
  r->Obj.OnDestroy = DestroyCb;
  return h;
}

KER_T_HANDLE StrmRelayPvdCreate(StrmRelayPvdObj* r, const StrmPvdTransObjDesc* desc) {
  StrmObjDesc od = desc->Obj;
  od.Flags |= StrmResourceLockFlag(desc->Resource);
  KER_T_HANDLE h = StrmRelayInit(r, &od);
  if (!h) {
    StrmLockDelete(&r->Obj.Lock);
    return 0;
  }
  auto* classOps = reinterpret_cast<const StrmRelayClassOps*>(desc->Obj.ClassOps);
  StrmPvdTransInit(&r->Trans, desc->Obj.Owner, &classOps->Trans, &r->Obj, desc->Resource);
  StrmPvdTransObjRouteInstall(&r->Obj, &r->Trans);
  r->Obj.OnDestroy = PvdDestroyCb;
  return h;
}

StrmRelayPvdObj* StrmRelayPvdObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                       const StrmRelayClassOps* classOps) {
  if (size < sizeof(StrmRelayPvdObj)) size = sizeof(StrmRelayPvdObj);
  auto* r = static_cast<StrmRelayPvdObj*>(calloc(1, size));
  StrmPvdTransObjDesc desc;
  StrmObjDescInitForResource(&desc, r, classOps, resource);
  if (request && *request) StrmObjDescNameFromRequest(&desc.Obj, request);
  desc.Obj.Flags |= STRM_OBJ_F_FREE;
  if (!StrmRelayPvdCreate(r, &desc)) {
    free(r);
    return nullptr;
  }
  return r;
}

int StrmRelayConfigure(StrmObj* o, KerMess** request) {
  StrmPvdTransObjConfigureDual(o, request);
  StrmRelayObj* r = RelayOfObj(o);
  InstallRelayCallbacks(&r->Primary);
  InstallRelayCallbacks(&r->Secondary);
  return 0;
}

void StrmRelayDestroy(StrmRelayObj* r) {
  StrmDataQueueDrop(&r->PrimaryInput);
  StrmDataQueueDrop(&r->SecondaryInput);
  StrmDataPathRelease(&r->Primary);
  StrmDataPathRelease(&r->Secondary);
  StrmObjDestroy(&r->Obj);
}

int StrmRelayPvdObjDestroy(StrmObj* o) {
  auto* t = static_cast<StrmPvdTrans*>(o->Control);
  StrmPvdTransDetach(t);
  if (!o->ClassOps->DestroyCheck(o)) return 0;
  StrmPvdTransDestroy(t);
  StrmRelayDestroy(RelayOfObj(o));
  return 1;
}

void StrmRelayAckPrimary(StrmRelayObj* r) {
  if (uint32_t n = StrmAckLedgerReset(&r->SecondaryOutLedger)) StrmDataPathTxAckSend(&r->Primary, int32_t(n));
}

void StrmRelayAckSecondary(StrmRelayObj* r) {
  if (uint32_t n = StrmAckLedgerReset(&r->PrimaryOutLedger)) StrmDataPathTxAckSend(&r->Secondary, int32_t(n));
}
