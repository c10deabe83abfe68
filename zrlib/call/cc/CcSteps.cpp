// Where the shell's dispatch hands on to the steps of a call that are not in this thread yet: the
// port-in check, the route answers and the expansion take nothing, and no reserve-user record
// exists, so each answer is dropped as one for an unknown record would be.
#include "zrlib/call/cc/CcInternal.h"

void CcRuOnCallBackDone(CcCtx*, uint32_t, uint32_t) {}

void CcMsgAnswer(CcCtx*, CcTcon*) {}

int CcConnectorRoute(CcCtx*, CcExpandFrame*, CcDest*, KerMess* request) {
  KerMessRelease(request);
  return 0;
}

int CcQueueAdd(CcCtx*, int32_t, CcTcon*, int32_t, KerMess*, CcDest*) {
  return 1;  // not taken: the answer's own destinations are used
}

int CcAcdEnqueue(CcCtx*, CcDest*, KerMess*) {
  return 1;  // no ACD group is known yet
}

int CcCallLegPropsFill(const CC_S_PROP_CALL*, IE_S_CALL_LEG_PROPERTIES*) {
  return 0;
}

int CcDestQueueOnTryEnded(CcDest*, int32_t, const IE_S_CAUSE*, int) {
  return 0;  // no queue item is kept yet
}
