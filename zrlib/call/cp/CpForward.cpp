// Call forwarding of an outgoing leg: the request for the forwarding destination, the no-answer
// forwarding timer, and CC's answer, whose destinations go to the leg's partner to be forked there
// while the forwarding leg leaves the call.
#include "zrlib/call/cp/CpInternal.h"

// The exchange with CC hangs on the leg's state: asking puts it in WAIT_FW_DEST, and
// CpConOnForwardAnswer hands the destinations on in that state, while in another one it just ends
// the leg. They travel as one CPI message through CP's own queue to the first join leg, which
// forks them. The leg's release is posted behind that message, so the partner gets its new
// destinations before it loses this leg.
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
  // The port is released at once, but the leg itself stays in WAIT_FW_DEST until CC answers.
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
    // With release 0 the join legs stay linked, so the caller can go on with the call as it
    // stands.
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

void CpConOnForwardAnswer(KerMess* m, CpCon* con) {
  if (m->Id != CC_GET_CFU_DESTINATION_CONF && m->Id != CC_GET_CFNA_DESTINATION_CONF &&
      m->Id != CC_GET_CFEC_DESTINATION_CONF)
    return;
  if (con->State == CP_E_CON_STATE_WAIT_FW_DEST) CpConOnForwardDest(m, con, 1);
  CpConSendCleared(con);
  CpConSetState(con, CP_E_CON_STATE_NULL);
}
