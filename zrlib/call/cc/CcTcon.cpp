// Call records: the state setter with its trace and attach rule.
#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

void TraceTcon(CcTcon* tcon, int32_t from, int32_t to) {
  if (!KerTraceIsOn(KER_TRACE_ID_CC_TCON)) return;
  CC_TCON_CONTENTS c{tcon->Tid, CC_E_TCON_STATE(from), CC_E_TCON_STATE(to), tcon->AttachCount,
                     tcon->Ctx ? tcon->Ctx->TconTable.Count : 0u};
  KerTraceWriteData(KER_TRACE_ID_CC_TCON, &c, sizeof c);
}

}  // namespace

void CcTconSetState(CcTcon* tcon, int32_t state) {
  int32_t old = tcon->State;
  TraceTcon(tcon, old, state);
  if (state != old) {
    // While the call routes again it holds its transaction once more; leaving that state drops the
    // hold through the ordinary detach, posted to the thread itself.
    if (state == CC_E_TCON_STATE_ROUTING_AGAIN) {
      tcon->AttachCount++;
      TraceTcon(tcon, old, CC_E_TCON_STATE_ATTACH);
    } else if (old == CC_E_TCON_STATE_ROUTING_AGAIN) {
      KerMess* d = KerMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ, 32);
      uint32_t tid = tcon->Tid;
      KerMessAddIe(&d, &tid, CP_IE_TID, sizeof tid);
      KER_T_HANDLE self = KerGetCurrentHandle();
      KerMessSendFrom(d, self, self);
    }
  }
  tcon->State = state;
}
