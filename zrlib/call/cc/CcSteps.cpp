// Where the thread's parts hand on to others: the leg properties for CP are made by the routing module's conversion, so that both sides give CP the same record.
#include <atomic>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"


int CcCallLegPropsFill(const CC_S_PROP_CALL* props, IE_S_CALL_LEG_PROPERTIES* out) {
  CcrCallLegPropsFromCall(props, out);
  return 1;
}


int CcSenderTrusted(KER_T_HANDLE sender) {
  KerHandleObject* o = KerHandleLookup(sender);
  if (!o) return 1;  // a local sender that has gone: its answer goes nowhere either way
  int trusted = 1;
  if (o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) {
    // Another node's object speaks through its channel: only a peer that logged in may steer calls.
    MsgbCoreChan* c = reinterpret_cast<MsgbRemoteObject*>(o)->Channel;
    trusted = c && std::atomic_ref<int>(c->PeerAuthenticated).load(std::memory_order_relaxed) != 0;
  }
  KerHandleUnref(o);
  return trusted;
}
