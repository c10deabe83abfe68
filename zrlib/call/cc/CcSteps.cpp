// Where the thread's parts hand on to others: no ACD group is known yet, and the leg properties for
// CP are made by the routing module's conversion, so that both sides give CP the same record.
#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"

int CcAcdEnqueue(CcCtx*, CcDest*, KerMess*) {
  return 1;  // no ACD group is known yet
}

int CcCallLegPropsFill(const CC_S_PROP_CALL* props, IE_S_CALL_LEG_PROPERTIES* out) {
  CcrCallLegPropsFromCall(props, out);
  return 1;
}
