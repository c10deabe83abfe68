// Routing a routed call again: the pending reply that carries the result, and the message stack
// that holds CP's requests and the call's timer messages meanwhile and replays them in their order
// once the call is ROUTED again.
#include <cstdlib>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/core/trace/KerTrace.h"

// Keeps messages for a call that is being routed a second time and replays them in arrival order
// once it is ROUTED. CcReplyBegin opens the reply, then CcRouteAgain either puts the call into
// ROUTING_AGAIN or goes straight to CcRouteAgainEnd, which sends the reply, restores ROUTED and
// flushes the stack. CcMessStackPush takes its own reference on a message, and the flush gives it
// back.
void CcMessStackTrace(CcTcon* t, int32_t action) {
  if (!KerTraceIsOn(KER_TRACE_ID_CC_MESS_STACK)) return;
  CC_MESS_STACK_CONTENTS c{t->Tid, CC_E_MESS_STACK_ACTION(action), uint16_t(t->MessageStack.count)};
  KerTraceWriteData(KER_TRACE_ID_CC_MESS_STACK, &c, sizeof c);
}

void CcReplyBegin(CcTcon* t, uint16_t id, uint32_t cr) {
  KerMessRelease(t->PendingReply);
  t->PendingReply = KerMessNew(KER_MESS_GROUP_CC, id, 512);
  CC_S_ADR adr{cr, t->Tid};
  KerMessAddIe(&t->PendingReply, &adr, CC_IE_ADR, sizeof adr);
  t->FwFlags &= ~uint32_t(7);
  t->SendingComplete |= 1;
  t->QueueDestHandle = -1;
}

// Returns 1 when a new round has begun. On 0 the reply is already out and the stack flushed; a
// replayed message may have ended the call, so t must be looked up again before use.
int CcRouteAgain(CcTcon* t, CcDest* node, int32_t outstanding, int start) {
  if (node && node->Frame && start) {
    node->Frame->Outstanding = outstanding;
    // Each frame above waits for exactly one thing, the sub-frame below it, whatever its count was
    // before.
    for (CcExpandFrame* f = node->Frame->ParentFrame; f; f = f->ParentFrame) f->Outstanding = 1;
    // Results of the earlier round must not reach the new reply.
    while (KerListPopFront(&t->FoundList)) {
    }
    while (KerListPopFront(&t->DeadEnds)) {
    }
    t->QueueDestHandle = -1;
    CcTconSetState(t, CC_E_TCON_STATE_ROUTING_AGAIN);
    return 1;
  }
  CcRouteAgainEnd(t->Ctx, t);
  return 0;
}

void CcRouteAgainEnd(CcCtx* ctx, CcTcon* t) {
  KerMessRelease(t->CtReq);
  t->CtReq = nullptr;
  if (KerMess* reply = t->PendingReply) {
    t->PendingReply = nullptr;
    CcDestIndFinish(t, &reply);
    if ((t->MsgCall & 1) && t->MsgReq)
      KerMessSend(reply, t->MsgReq->SrcHandle);
    else
      KerPortSend(CC_PORT_CP, reply);
  }
  // ROUTED has to be set before the flush, whose loop does not run in another state.
  if (t->State != CC_E_TCON_STATE_ROUTED) CcTconSetState(t, CC_E_TCON_STATE_ROUTED);
  CcMessStackFlush(ctx, t);
}

// Returns 0 without touching m unless the call is in ROUTING_AGAIN.
int CcMessStackPush(KerMess* m, CcTcon* t) {
  if (t->State != CC_E_TCON_STATE_ROUTING_AGAIN) return 0;
  auto* e = static_cast<CcStackEntry*>(calloc(1, sizeof(CcStackEntry)));
  KerListNodeInit(&e->Link, e);
  KerMessAddRef(m);
  e->Mess = m;
  e->SavedReqCr = t->ReqCr;
  KerListPushBack(&t->MessageStack, &e->Link);
  CcMessStackTrace(t, CC_E_MESS_STACK_ACTION_ADDED);
  return 1;
}

void CcMessStackFlush(CcCtx* ctx, CcTcon* t) {
  uint32_t tid = t->Tid;
  // A replay can start yet another routing; the loop then stops and the remaining entries wait,
  // still in order, for the next flush.
  while (t->State == CC_E_TCON_STATE_ROUTED && t->MessageStack.count) {
    auto* e = static_cast<CcStackEntry*>(KerListPopFront(&t->MessageStack));
    CcMessStackTrace(t, CC_E_MESS_STACK_ACTION_REMOVED);
    // The replayed handler sees the request CR that was current when the message was stacked, not
    // a later one.
    t->ReqCr = e->SavedReqCr;
    KerMess* m = e->Mess;
    free(e);
    KER_T_HANDLE self = KerGetCurrentHandle();
    if (m->Group == KER_MESS_GROUP_CC) {
      auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
      CcDest* node = h ? CcDestFind(ctx, *h) : nullptr;
      if (node && node->Tcon && node->Tcon->Tid == tid) {
        CcRoutedOnCc(ctx, m, t, node);
      } else if (node && node->Tcon) {
        // The node went to another call (a join): dispatched afresh.
        KerMessAddRef(m);
        KerMessSendFrom(m, self, m->SrcHandle);
      }
    } else if (m->Group == KER_MESS_GROUP_CP && m->Id == CPM_TRANSACTION_JOIN_REQ) {
      CcTransactionJoin(ctx, m);
    } else if (m->Group == KER_MESS_GROUP_CCI) {
      auto* adr = static_cast<const CCI_S_ADR*>(CcIeFindRecord(m, CCI_IE_ADR, sizeof(CCI_S_ADR)));
      CcDest* node = adr ? CcDestFind(ctx, adr->Handle) : nullptr;
      if (!adr) {
        CcError(ctx, CC_E_ERROR_NO_IE, CCI_IE_ADR, m);
      } else if (node && !(node->Flags & CC_DEST_OWN) && node->Tcon) {
        if (node->Tcon->Tid == tid)
          CcRoutedOnCci(ctx, m, node);
        else
          KerMessSendFrom(KerMessCopy(m), self, m->SrcHandle);
      }
    }
    // A replay may have ended the call: nothing of it may be touched then.
    bool gone = CcTconFind(ctx, tid) != t;
    KerMessRelease(m);
    if (gone) return;
  }
}
