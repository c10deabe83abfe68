// Where the thread's parts hand on to the ones not built yet: no ACD group is known, and the leg
// properties for CP are not made from the call's properties here.
#include "zrlib/call/cc/CcInternal.h"

int CcAcdEnqueue(CcCtx*, CcDest*, KerMess*) {
  return 1;  // no ACD group is known yet
}

int CcCallLegPropsFill(const CC_S_PROP_CALL*, IE_S_CALL_LEG_PROPERTIES*) {
  return 0;
}
