// Call forwarding of an outgoing leg: the request for the forwarding destination, the no-answer
// forwarding timer, and CC's answer, whose destinations go to the leg's partner to be forked there
// while the forwarding leg leaves the call. A leg whose port disconnects before the answer holds the
// disconnect back while CC looks for its error-cause destination.
#include "zrlib/call/cp/CpInternal.h"

void CpConAskForwardDest(CpCon* con, uint16_t id, int32_t cause) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CC, id);
  CC_S_ADR adr{con->Cr, con->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  CpAddU32(&m, CP_IE_DESTINATION_HANDLE, con->DestHandle);
  if (cause != -1) CpAddCause(&m, cause);
  CpSendToCc(m);
  CpConSetState(con, CP_E_CON_STATE_WAIT_FW_DEST);
}

void CpConOnForwardedDest(CpCon* con, KerMess* m) {
  if (con->JoinLegs.count >= 2) CpConSendToPortId(con, CP_NOTIFY_REQ);
  CpConForkDestinations(con, m, 1);
}

void CpConOnCfnaTimer(CpCon* con) {
  KerMessTimerDestroy(con->CfnaTimer);
  con->CfnaTimer = nullptr;
  CpConAskForwardDest(con, CC_GET_CFNA_DESTINATION_REQ, -1);
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  CpAddCause(&r, CP_E_CAUSE_USER_NOT_RESPONDING);
  CpSendToPort(con, r);
}

void CpConOnForwardDest(KerMess* m, CpCon* con, int release) {
  if (con->JoinLegs.count == 0) return;
  void* first = KerMessFindIe(m, CP_IE_DESTINATION);
  void* next = KerMessFindIe(m, CP_IE_NEXT_DEST);
  if (!first && !next) {
    if (release) CpConSendCpiToLegs(con, CPI_RELEASE_REQ, 1);
    return;
  }
  KerMess* f = CpMessNew(KER_MESS_GROUP_CPI, CPI_FORWARDED_DEST_REQ);
  CPI_S_ADR adr{con->Cr, CpConFirstJoinLeg(con)->Cr};
  KerMessAddIe(&f, &adr, CPI_IE_ADR, sizeof adr);
  for (void* d = first; d; d = KerMessFindNextIe(m, d, CP_IE_DESTINATION)) KerMessAddIeCopy(&f, d);
  if (next) KerMessAddIeCopy(&f, next);
  CpPostToSelf(f);
  CpConSendCpiToLegs(con, CPI_RELEASE_REQ, 1);
}

bool CpConDisconnectTakenOver(CpCon* con, KerMess* m) {
  if (!(con->FwTypes & CP_E_FW_TYPES_CFEC)) return false;
  CpConPostpone(con, m, 1);
  KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_REQ);
  CC_S_ADR adr{con->Cr, con->Tid};
  KerMessAddIe(&r, &adr, CC_IE_ADR, sizeof adr);
  CpAddU32(&r, CP_IE_DESTINATION_HANDLE, con->DestHandle);
  // The cause goes as the port gave it: CC tests its value against the destination's cause set.
  if (con->ClearFlags & CP_CLEAR_CAUSE_VALID) KerMessAddIe(&r, &con->Cause, CP_IE_CAUSE, sizeof con->Cause);
  CpSendToCc(r);
  // The port has gone: nothing rings any more, and a late timer must not ask CC a second time.
  KerMessTimerDestroy(con->NaTimer);
  con->NaTimer = nullptr;
  KerMessTimerDestroy(con->CfnaTimer);
  con->CfnaTimer = nullptr;
  CpConSetState(con, CP_E_CON_STATE_WAIT_CFEC_DEST);
  return true;
}

void CpConOnForwardAnswer(KerMess* m, CpCon* con) {
  if (m->Id != CC_GET_CFU_DESTINATION_CONF && m->Id != CC_GET_CFNA_DESTINATION_CONF &&
      m->Id != CC_GET_CFEC_DESTINATION_CONF)
    return;
  if (con->State == CP_E_CON_STATE_WAIT_CFEC_DEST) {
    // The leg keeps its partner link when CC found nothing: the held-back disconnect clears it then.
    CpConOnForwardDest(m, con, 0);
    CpConSetState(con, CP_E_CON_STATE_WAIT_DONE);
    CpConFlushPostponed(con);
    return;
  }
  if (con->State == CP_E_CON_STATE_WAIT_FW_DEST) CpConOnForwardDest(m, con, 1);
  CpConSendCleared(con);
  CpConSetState(con, CP_E_CON_STATE_NULL);
}
