// Where the shell's dispatch hands on to the steps of a call that are not in this thread yet: the
// port-in check, the route answers and the expansion take nothing, and no reserve-user record
// exists, so each answer is dropped as one for an unknown record would be.
#include "zrlib/call/cc/CcInternal.h"

void CcTconOnPortInAnswer(CcTcon*, KerMess*) {}

void CcDestOnRouteConf(CcDest*, KerMess*) {}

void CcExpandContinue(CcExpandFrame*) {}

void CcRuOnCallBackDone(CcCtx*, uint32_t, uint32_t) {}

void CcTconOnCcMess(CcTcon*, KerMess*) {}

void CcDestOnCci(CcDest*, KerMess*) {}

void CcTconDeliver(CcCtx*, CcTcon*) {}

void CcRouteAgainEnd(CcCtx*, CcTcon*) {}

void CcMsgAnswer(CcCtx*, CcTcon*) {}

int CcConnectorRoute(CcCtx*, CcExpandFrame*, CcDest*, KerMess* request) {
  KerMessRelease(request);
  return 0;
}
