// Call forwarding of an outgoing leg: the request for the forwarding destination.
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
