// Where the shell's dispatch hands on to the steps of a call that are not in this thread yet: the
// port-in check, the route answers and the expansion take nothing, and no reserve-user record
// exists, so each answer is dropped as one for an unknown record would be.
#include "zrlib/call/cc/CcInternal.h"

void CcRuOnCallBackDone(CcCtx*, uint32_t, uint32_t) {}



int CcAcdEnqueue(CcCtx*, CcDest*, KerMess*) {
  return 1;  // no ACD group is known yet
}

int CcCallLegPropsFill(const CC_S_PROP_CALL*, IE_S_CALL_LEG_PROPERTIES*) {
  return 0;
}

