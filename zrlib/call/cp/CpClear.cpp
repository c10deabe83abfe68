// Clearing messages to ports and legs: the builders of CP_DISCONNECT_REQ and CP_RELEASE_REQ with
// their pulse, cause, traverse and in-band fields, the CPI clearing requests to the joined legs,
// the disconnect of an incoming leg during setup, and the clearing steps that the forwarding and
// transfer handling later extends (release from the port, CPI clearing, a whole transaction).
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"

namespace {

bool CauseValid(const CpCon* con) {
  return con->ClearFlags & CP_CLEAR_CAUSE_VALID;
}

void TakeCause(CpCon* con, KerMess* m) {
  if (auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)))) {
    con->Cause = *c;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
  }
}

void ReleaseTowardPort(CpCon* con) {
  CpConSendToPortId(con, CP_RELEASE_REQ);
  if (con->State == CP_E_CON_STATE_WAIT_TRANS_CREATE && con->PendingCreates > 0)
    CpConSetState(con, CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED);
  else
    CpConSetState(con, CP_E_CON_STATE_RELEASE_REQ);
}

bool Clearing(int32_t state) {
  return state == CP_E_CON_STATE_NULL || state == CP_E_CON_STATE_RELEASE_REQ ||
         state == CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED;
}

}  // namespace

void CpConSendToPortId(CpCon* con, uint16_t id) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&m, CP_IE_CR, con->Cr);
  if (id == CP_DISCONNECT_REQ || id == CP_RELEASE_REQ) {
    if (con->TarifPulseValid) {
      IE_S_AOC_TARIF_PULSE pulse{1, con->TarifPulse};
      KerMessAddIe(&m, &pulse, AOC_IE_TARIF_PULSE, sizeof pulse);
      con->TarifPulseValid = false;
    }
    if (CauseValid(con)) KerMessAddIe(&m, &con->Cause, CP_IE_CAUSE, sizeof con->Cause);
    if (con->TraverseEnv) KerMessAddIeCopy(&m, con->TraverseEnv);
    if (id == CP_DISCONNECT_REQ && con->ProgressTone != -1)
      CpAddU32(&m, CP_IE_PROGRESS_INFO, CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE);
  }
  CpSendToPort(con, m);
}

void CpPostCpi(uint16_t id, uint32_t crSrc, uint32_t crDest, const IE_S_CAUSE* cause,
               const void* traverseEnv) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CPI, id);
  CPI_S_ADR adr{crSrc, crDest};
  KerMessAddIe(&m, &adr, CPI_IE_ADR, sizeof adr);
  if (cause) KerMessAddIe(&m, cause, CP_IE_CAUSE, sizeof *cause);
  if (traverseEnv) KerMessAddIeCopy(&m, traverseEnv);
  CpPostToSelf(m);
}

void CpConSendCpiToLegs(CpCon* con, int32_t cpiId, int detach) {
  if (detach) CpConClearThroughConnect(con);
  CpJoinLeg* leg = CpConFirstJoinLeg(con);
  while (leg) {
    if (cpiId != -1)
      CpPostCpi(uint16_t(cpiId), con->Cr, leg->Cr, CauseValid(con) ? &con->Cause : nullptr, con->TraverseEnv);
    leg = detach ? CpConJoinLegRemove(con, leg) : CpConNextJoinLeg(con, leg);
  }
}

void CpConDisconnectCongestion(CpCon* con) {
  CpConSetDiscCause(con, con->Cause.Value);
  CpConSendToPortId(con, CP_DISCONNECT_REQ);
  CpConSetState(con, CP_E_CON_STATE_DISCONNECT_REQ);
}

void CpConDisconnectPort(KerMess* m, CpCon* con) {
  if (con->State == CP_E_CON_STATE_CHECK_IN_CALL || con->State == CP_E_CON_STATE_SETUP_ANALYZE) {
    KerMess* p = CpMessNew(KER_MESS_GROUP_CP, CP_PROCEEDING_REQ);
    CpAddU32(&p, CP_IE_CR, con->Cr);
    CpSendToPort(con, p);
  }
  KerMess* d = CpMessNew(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ);
  CpAddU32(&d, CP_IE_CR, con->Cr);
  auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  if (cause) KerMessAddIeCopy(&d, cause);
  CpConSetDiscCause(con, cause ? cause->Value : CP_E_CAUSE_NORMAL_CALL_CLEARING);
  if (con->ProgressTone != -1) CpAddU32(&d, CP_IE_PROGRESS_INFO, CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE);
  CpSendToPort(con, d);
  CpConSetState(con, CP_E_CON_STATE_DISCONNECT_REQ);
}

void CpConOnPortRelease(CpCon* con, KerMess* m) {
  con->ClearFlags |= CP_CLEAR_PORT_RELEASED;
  TakeCause(con, m);
  if (KerMessFindIe(m, CP_IE_PORT_LOGOUT)) con->AddrFlags |= CP_ADDR_PORT_LOGOUT;
  int32_t state = con->State;
  if (state == CP_E_CON_STATE_NULL) return;
  if (state == CP_E_CON_STATE_WAIT_TRANS_CREATE || state == CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED) {
    CpConSetState(con,
                  con->PendingCreates > 0 ? CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED : CP_E_CON_STATE_NULL);
  } else {
    CpConSendCpiToLegs(con, CPI_RELEASE_REQ, 1);
    CpConSendCleared(con);
    CpConSetState(con, CP_E_CON_STATE_NULL);
  }
  // A port that logged out is gone; nobody is left to take the answer.
  if (!(con->AddrFlags & CP_ADDR_PORT_LOGOUT)) CpConSendToPortId(con, CP_RELEASE_RESP);
}

void CpConOnCpiClearing(CpCon* con, KerMess* m) {
  if (con->CurrentLeg && m->Id == CPI_RELEASE_REQ) CpConJoinLegRemove(con, con->CurrentLeg);
  if (Clearing(con->State)) return;
  TakeCause(con, m);
  if (m->Id == CPI_DISCONNECT_REQ) {
    if (con->State != CP_E_CON_STATE_DISCONNECT_REQ && con->State != CP_E_CON_STATE_DISCONNECT_IND)
      CpConDisconnectCongestion(con);
    return;
  }
  // A connection that lost its last partner asks for the next destination, disconnects or releases.
  if (con->State == CP_E_CON_STATE_WAIT_TRANS_CREATE) {
    if (con->JoinLegs.count == 0) ReleaseTowardPort(con);
  } else {
    CpConLegsGone(con, 0);
  }
}

bool CpConDisconnectTakenOver(CpCon* con, KerMess* m) {
  (void)con;
  (void)m;
  return false;  // forwarding on a disconnect (CFEC) takes over here once it exists
}

void CpTerminateTransaction(CpCtx* ctx, uint32_t tid, int32_t cause) {
  if (tid == CP_CR_NONE) return;
  for (KerListNode* n = ctx->ConList.first; n; n = n->next) {
    auto* con = static_cast<CpCon*>(n->item);
    if (con->Tid != tid || Clearing(con->State)) continue;
    con->Cause = IE_S_CAUSE{};
    con->Cause.Value = cause;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
    CpConResetSwitching(con);
    CpConSendCpiToLegs(con, -1, 1);
    ReleaseTowardPort(con);
  }
}

void CpConAskCtDestination(CpCtx* ctx, CpCon* con) {
  if (con->CtfwStation < 0) return;
  KerMessTimerDestroy(con->CtfwTimer);
  con->CtfwTimer = nullptr;
  KerMess* m = CpMessNew(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ);
  CC_S_ADR adr{con->Cr, con->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  CpAddU32(&m, CP_IE_DESTINATION_HANDLE, con->DestHandle);
  KerMessAddIe(&m, &con->CtfwStation, CC_IE_STATION_ID, sizeof con->CtfwStation);
  if (con->DestInfoValid) KerMessAddIe(&m, &con->DestInfo, CC_IE_DEST_INFO, sizeof con->DestInfo);
  // The party the call came from: the caller of an incoming leg, the called party of an outgoing one.
  if (con->Incoming ? con->CallingValid : con->CalledValid)
    CcCallAddressAppend(&m, con->Incoming ? &con->Calling : &con->Called, CP_IE_CALLING_ADDRESS);
  if (con->HoldAddress) CcCallAddressAppend(&m, con->HoldAddress, CP_IE_CT_RET_ADDRESS);
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg; leg = CpConNextJoinLeg(con, leg)) {
    CpCon* other = CpConFind(ctx, leg->Cr);
    if (!other || other->AcKeyId == -1) continue;
    IE_S_AC_USED used{other->AcActive ? 1 : 0, other->AcKeyId};
    KerMessAddIe(&m, &used, CC_IE_AC_USED, sizeof used);
    break;
  }
  CpSendToCc(m);
}

void CpConOnCtDestination(CpCon* con, KerMess* m) {
  IE_S_CAUSE cause{};
  cause.Type = CP_E_CAUSE_TYPE_NONE;
  cause.Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg; leg = CpConJoinLegRemove(con, leg))
    CpPostCpi(CPI_DISCONNECT_REQ, con->Cr, leg->Cr, &cause, nullptr);
  con->AddrFlags |= CP_ADDR_HOLD_ADDRESS_SEND;
  CpConForkDestinations(con, m, 0);
}
