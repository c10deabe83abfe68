// Call records and destination nodes: creation, the state setter with its attach rule, deletion,
// frames, the destruction and unlinking of nodes, destination timers, the cancel collection and the
// finishing step of every CC_DESTINATION_IND.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// The key is read from the bytes right behind the hash entry, so an item of the reached table must
// begin with its KerHashEntry and have the key follow without a gap.
const void* ReachedKey(const void* item) {
  return static_cast<const uint8_t*>(item) + sizeof(KerHashEntry);
}
// Compares instead of subtracting, since a difference can overflow: for x = -2147483648 and y = 1
// it still returns -1.
int CmpI32(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
uint32_t HashU32(const void* key) {
  return *static_cast<const uint32_t*>(key);
}

void AddU32(KerMess** slot, int32_t ie, uint32_t value) {
  KerMessAddIe(slot, &value, ie, sizeof value);
}

// The element is a parameter because the same tid travels as CP_IE_CR in the attach and detach
// indications to CP, and as CP_IE_TID in the other messages.
KerMess* TidMess(uint16_t group, uint16_t id, int32_t ie, uint32_t tid) {
  KerMess* m = KerMessNew(group, id, 64);
  AddU32(&m, ie, tid);
  return m;
}

void DestroyTimer(KerMessTimer** timer) {
  KerMessTimerDestroy(*timer);
  *timer = nullptr;
}

// RunningTimers counts timers that exist, whether or not they have run out. Since the pointer is
// null afterwards, a second call returns early and the count falls only once per timer;
// CcDestIndFinish relies on that count.
void StopDestTimer(CcDest* dest) {
  if (!dest->DestTimer) return;
  DestroyTimer(&dest->DestTimer);
  if (dest->Tcon) dest->Tcon->RunningTimers--;
}

// A null cause is reported as normal call clearing. Taking CC_TIMER_AOC_KNOWN away at the end
// keeps CcDestDestroy from reporting the same destination a second time.
void AocDestinationCleared(CcDest* dest, const IE_S_CAUSE* cause) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_DESTINATION_CLEARED_IND, 64);
  if (dest->Tcon) AddU32(&m, CP_IE_TID, dest->Tcon->Tid);
  AddU32(&m, CP_IE_DESTINATION_HANDLE, uint32_t(dest->Handle));
  IE_S_CAUSE normal{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_NORMAL_CALL_CLEARING, {}};
  KerMessAddIe(&m, cause ? cause : &normal, CP_IE_CAUSE, sizeof(IE_S_CAUSE));
  KerPortSend(CC_PORT_AOC, m);
  dest->TimerFlags &= ~CC_TIMER_AOC_KNOWN;
}

// Expects zeroed memory and sets only what must not be zero. All links are initialised here
// because CcDestDestroy removes the node from every list without asking whether it ever hung
// there. The handles and indexes get -1 for "none", as 0 would read as a value.
void InitNode(CcDest* dest, CcTcon* tcon) {
  dest->Tcon = tcon;
  KerListInit(&dest->Children);
  KerListNodeInit(&dest->ParentLink, dest);
  KerListNodeInit(&dest->ListLink, dest);
  KerListNodeInit(&dest->QueuedLink, dest);
  KerListNodeInit(&dest->AcdLink, dest);
  KerHashEntryInit(&dest->TableEntry, dest);
  dest->SubstHandle = -1;
  dest->SetIndex = -1;
  dest->DestPar = -1;
  dest->AcKey = -1;
  dest->ReportHandle = -1;
}

}  // namespace

// AttachCount and the table count are read at the moment of the call, so a caller that wants the
// new value traced must change it first.
void CcTconTrace(CcTcon* tcon, int32_t from, int32_t to) {
  if (!KerTraceIsOn(KER_TRACE_ID_CC_TCON)) return;
  CC_TCON_CONTENTS c{tcon->Tid, CC_E_TCON_STATE(from), CC_E_TCON_STATE(to), tcon->AttachCount,
                     tcon->Ctx ? tcon->Ctx->TconTable.Count : 0u};
  KerTraceWriteData(KER_TRACE_ID_CC_TCON, &c, sizeof c);
}

// Builds the record in the order its parts need: lists before the root frame, which hangs itself
// into Frames, and the own node before OriginInfo, which takes its handle. The call ends up in
// WAIT_AOC_TRANS_CREATE with one attach held. Without msg, the created indication carries only the
// tid.
CcTcon* CcTconCreate(CcCtx* ctx, uint32_t tid, KerMess* msg) {
  auto* tcon = static_cast<CcTcon*>(calloc(1, sizeof(CcTcon)));
  tcon->Tid = tid;
  tcon->Ctx = ctx;
  KerHashEntryInit(&tcon->TableEntry, tcon);
  KerHashInsert(&ctx->TconTable, &tcon->TableEntry);
  for (KerList* l : {&tcon->SentDestInds, &tcon->FoundList, &tcon->DeadEnds, &tcon->Frames, &tcon->DetachedNodes,
                     &tcon->MessageStack, &tcon->QueuedNodes, &tcon->AcdNodes})
    KerListInit(l);
  CcDest* own = &tcon->OwnNode;
  InitNode(own, tcon);
  own->Handle = CcDestHandleNext(ctx);
  // CC_DEST_EMBEDDED marks a node whose storage is part of the CcTcon; CcDestDestroy and
  // CcDestUnlink must not pass it to free.
  own->Flags = CC_DEST_OWN | CC_DEST_EMBEDDED;
  KerHashInsert(&ctx->DestTable, &own->TableEntry);
  tcon->OriginInfo.DstHnd = own->Handle;
  tcon->OriginInfo.QueueDstHnd = -1;
  tcon->OriginInfo.Station = -1;
  tcon->OriginInfo.Port = -1;
  tcon->TerminalId = -1;
  tcon->ProgressType = -1;
  tcon->Port = -1;
  tcon->QueueDestHandle = -1;
  KerHashInit(&tcon->ReachedTable, CC_REACHED_BUCKETS, ReachedKey, CmpI32, HashU32);
  tcon->RootFrame = CcExpandFrameCreate(tcon);
  // This cause stands until another one is written over it.
  tcon->ClearCause = IE_S_CAUSE{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_DESTINATION_UNKNOWN, {}};
  // CP takes attach indications only from the switch; this one tells it nothing but keeps the order.
  KerPortSend(CC_PORT_CP, TidMess(KER_MESS_GROUP_CP, CPM_CR_ATTACH_IND, CP_IE_CR, tid));
  tcon->AttachCount = 1;
  CcTconTrace(tcon, CC_E_TCON_STATE_CREATE, CC_E_TCON_STATE_NULL);
  tcon->State = CC_E_TCON_STATE_NULL;
  KerMess* created = TidMess(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND, CP_IE_TID, tid);
  if (msg) {
    KerMessAddIeCopy(&created, KerMessFindIe(msg, AOC_IE_INFO));
    KerMessAddIeCopy(&created, KerMessFindIe(msg, CC_IE_SERVICE));
  }
  KerPortSend(CC_PORT_AOC, created);
  CcTconSetState(tcon, CC_E_TCON_STATE_WAIT_AOC_TRANS_CREATE);
  return tcon;
}

// A call that sets the state it already has is traced, but leaves the attach count alone, so the
// hold is taken only on a real change. Example: with AttachCount 1, entering ROUTING_AGAIN makes
// it 2; leaving posts one detach request, and the count is not lowered here but left to the
// handling of that message.
void CcTconSetState(CcTcon* tcon, int32_t state) {
  int32_t old = tcon->State;
  CcTconTrace(tcon, old, state);
  if (state != old) {
    // While the call routes again it holds its transaction once more; leaving that state drops the
    // hold through the ordinary detach, posted to the thread itself.
    if (state == CC_E_TCON_STATE_ROUTING_AGAIN) {
      tcon->AttachCount++;
      CcTconTrace(tcon, old, CC_E_TCON_STATE_ATTACH);
    } else if (old == CC_E_TCON_STATE_ROUTING_AGAIN) {
      // The request names the current thread as both sender and receiver, so this must run on the
      // thread that handles the call's messages.
      KER_T_HANDLE self = KerGetCurrentHandle();
      KerMessSendFrom(TidMess(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ, CP_IE_TID, tcon->Tid), self, self);
    }
  }
  tcon->State = state;
}

// The messages and the trace come first because they read the tid, cause and state from the
// record. The contents go before the record itself, since nodes being destroyed still reach the
// call and its context through their Tcon pointer. The caller's pointer is dead afterwards.
void CcTconDelete(CcTcon* tcon) {
  KerPortSend(CC_PORT_CP, TidMess(KER_MESS_GROUP_CP, CPM_CR_DETACH_IND, CP_IE_CR, tcon->Tid));
  KerMess* released = TidMess(KER_MESS_GROUP_AOC, AOC_TID_RELEASED_IND, CP_IE_TID, tcon->Tid);
  if (tcon->ReleaseCauseValid) KerMessAddIe(&released, &tcon->ReleaseCause, CP_IE_CAUSE, sizeof(IE_S_CAUSE));
  KerPortSend(CC_PORT_AOC, released);
  CcTconTrace(tcon, tcon->State, CC_E_TCON_STATE_DELETE);
  CcTconFreeContents(tcon);
  KerHashRemove(&tcon->TableEntry);
  free(tcon);
}

// Empties the record but neither frees it nor takes it out of TconTable; CcTconDelete does both.
// Pointers are cleared as they are freed, because the nodes are destroyed further down and can
// still look into the record.
void CcTconFreeContents(CcTcon* tcon) {
  CcTconQueueItemRelease(tcon);
  // Traced before the loop, while the stack still has its entries.
  if (tcon->MessageStack.count) CcMessStackTrace(tcon, CC_E_MESS_STACK_ACTION_FLUSH);
  while (auto* e = static_cast<CcStackEntry*>(KerListPopFront(&tcon->MessageStack))) {
    KerMessRelease(e->Mess);
    free(e);
  }
  for (KerMess** m : {&tcon->StoredMess[0], &tcon->StoredMess[1], &tcon->CheckInReq, &tcon->MsgReq, &tcon->CtReq,
                      &tcon->PendingReply}) {
    KerMessRelease(*m);
    *m = nullptr;
  }
  free(tcon->CancelList);
  tcon->CancelList = nullptr;
  tcon->CancelCount = tcon->CancelCapacity = 0;
  free(tcon->RouteProps.SmsIn);
  tcon->RouteProps.SmsIn = nullptr;
  free(tcon->FacilityAddress);
  free(tcon->RedirectingAddress);
  tcon->FacilityAddress = tcon->RedirectingAddress = nullptr;
  DestroyTimer(&tcon->OverlapTimer);
  // Each entry is a single block with the message bytes behind its header, so one free is enough.
  while (auto* s = static_cast<CcSentDestInd*>(KerListPopFront(&tcon->SentDestInds))) {
    free(s);
  }
  // These nodes are unlinked rather than destroyed: an embedded one is storage inside a call
  // record and may only leave the table and its list.
  while (auto* own = static_cast<CcDest*>(KerListPopFront(&tcon->DetachedNodes))) {
    own->HungIn = &tcon->DetachedNodes;
    CcDestUnlink(own);
  }
  // Freeing the root frame destroys the whole tree below it, including frames that hang under its
  // nodes.
  if (tcon->RootFrame) {
    CcExpandFrameFree(tcon->RootFrame);
    tcon->RootFrame = nullptr;
  }
  // Frames opened below nodes go with their nodes; any left over go here.
  while (auto* f = static_cast<CcExpandFrame*>(tcon->Frames.first ? tcon->Frames.first->item : nullptr))
    CcExpandFrameFree(f);
  // The own node lives in the record: it only leaves the table and the list it hangs in.
  KerHashRemove(&tcon->OwnNode.TableEntry);
  KerListRemove(&tcon->OwnNode.ParentLink);
  tcon->OwnNode.HungIn = nullptr;
  CcReachedFree(&tcon->ReachedTable);
  KerHashFree(&tcon->ReachedTable);
}


// ---- frames ----

CcExpandFrame* CcExpandFrameCreate(CcTcon* tcon) {
  // The new frame is empty. The call holds it through Frames, and the first node that CcDestNew
  // makes for it without a parent becomes its root.
  auto* f = static_cast<CcExpandFrame*>(calloc(1, sizeof(CcExpandFrame)));
  f->Tcon = tcon;
  KerListNodeInit(&f->Link, f);
  KerListPushBack(&tcon->Frames, &f->Link);
  return f;
}

// The frame leaves the list first, so the loop in CcTconFreeContents that takes the first
// remaining frame moves on. Its nodes are destroyed with no cause, which AOC sees as normal call
// clearing.
void CcExpandFrameFree(CcExpandFrame* frame) {
  KerListRemove(&frame->Link);
  if (frame->Root) CcDestDestroy(frame->Root, nullptr);
  // The back pointers are cleared only if they still name this frame. When CcDestDestroy is the
  // caller, it has already cut the link in both directions.
  if (frame->ParentNode && frame->ParentNode->SubFrame == frame) frame->ParentNode->SubFrame = nullptr;
  if (frame->Tcon && frame->Tcon->RootFrame == frame) frame->Tcon->RootFrame = nullptr;
  // After the nodes: a node that goes may still tell of the call's addresses (a queue's message).
  CcHeldAddressFree(&frame->CalledAddress);
  CcHeldAddressFree(&frame->CallingAddress);
  free(frame);
}

// ---- nodes ----

CcDest* CcDestNew(CcTcon* tcon, CcExpandFrame* frame, CcDest* parent, CC_S_DEST d) {
  // With a parent the node joins the end of its children; without one it becomes the root of a
  // frame that has none. If neither applies, the node is in no tree and can be found only by its
  // handle in DestTable, so the caller has to place it.
  auto* dest = static_cast<CcDest*>(calloc(1, sizeof(CcDest)));
  InitNode(dest, tcon);
  dest->Handle = CcDestHandleNext(tcon->Ctx);
  dest->Dest = d;
  dest->Frame = frame;
  KerHashInsert(&tcon->Ctx->DestTable, &dest->TableEntry);
  if (parent) {
    dest->Parent = parent;
    KerListPushBack(&parent->Children, &dest->ParentLink);
  } else if (frame && !frame->Root) {
    frame->Root = dest;
  }
  return dest;
}

// Destroys the node with everything below it, depth first. The steps depend on their order:
// children and the lower frame go while this node's fields are intact, and the messages to AOC and
// the connector's client are built before the memory is freed. The cause reaches the children, but
// not the frame below, which is freed without one.
void CcDestDestroy(CcDest* dest, const IE_S_CAUSE* cause) {
  // 0. A member's offer below an ACD node ends with the node, also when the call has left the
  // group meanwhile (the node no longer holds its item, the member still names the node).
  if (dest->Parent) CcAcdTryEnded(dest, cause);
  // 1. The frame forgets its root; the destination information no longer names a port.
  if (dest->Frame && dest->Frame->Root == dest) dest->Frame->Root = nullptr;
  if (dest->DestInfo && dest->DestInfo->Port != -1) const_cast<IE_S_DEST_INFO*>(dest->DestInfo)->Port = -1;
  // 2. Children from the front: an own node of another call is unlinked, the others destroyed.
  while (auto* child = static_cast<CcDest*>(KerListPopFront(&dest->Children))) {
    // With Parent cleared, the child's own destruction skips the CcAcdTryEnded step; the offer is
    // settled by CcAcdOfferCleared instead.
    child->Parent = nullptr;
    if (child->Flags & CC_DEST_OWN) {
      child->HungIn = nullptr;
      CcDestUnlink(child);
    } else {
      // A member offered this node's call is free again without rest.
      CcAcdOfferCleared(dest, child);
      CcDestDestroy(child, cause);
    }
  }
  // 3. Out of every list and the table; the frame below it goes too.
  KerListRemove(&dest->ParentLink);
  KerListRemove(&dest->ListLink);
  KerListRemove(&dest->QueuedLink);
  KerListRemove(&dest->AcdLink);
  KerHashRemove(&dest->TableEntry);
  if (dest->SubFrame) {
    // Both directions are cut first, so CcExpandFrameFree has no way back to this half-destroyed
    // node.
    CcExpandFrame* sub = dest->SubFrame;
    dest->SubFrame = nullptr;
    sub->ParentNode = nullptr;
    CcExpandFrameFree(sub);
  }
  // 4. Timers.
  StopDestTimer(dest);
  // The second timer is not part of RunningTimers, so it is destroyed without touching the count.
  DestroyTimer(&dest->SecondTimer);
  // 5. AOC hears of every destination it was told of.
  if (dest->TimerFlags & CC_TIMER_AOC_KNOWN) AocDestinationCleared(dest, cause);
  // 6. The user's queue forgets the node; a held connector is given back.
  if (dest->QueueItem) CcDestQueueEnd(dest);
  if (dest->AcdItem) CcAcdItemRelease(dest);
  CcDestConnectorRelease(dest, nullptr);
  // 7. The route answer and the node.
  KerMessRelease(dest->StoredMess);
  dest->StoredMess = nullptr;
  dest->DestInfo = nullptr;
  if (!(dest->Flags & CC_DEST_EMBEDDED)) free(dest);
}

// Returns the list an embedded node hung in, so the caller can tell where it was; null means the
// node was freed and must not be used again. HungIn takes precedence over the link's own list, and
// both are read before the removal. Children and timers are not touched, so this is for own nodes
// only.
KerList* CcDestUnlink(CcDest* own) {
  KerList* in = own->HungIn ? own->HungIn : own->ParentLink.list;
  KerHashRemove(&own->TableEntry);
  KerListRemove(&own->ParentLink);
  own->HungIn = nullptr;
  if (own->Flags & CC_DEST_EMBEDDED) return in;
  free(own);
  return nullptr;
}

// Covers the node, its children and the frame below each of them. Only DestTimer is stopped;
// SecondTimer stays.
void CcDestStopTimers(CcCtx* ctx, CcDest* dest) {
  StopDestTimer(dest);
  for (KerListNode* n = dest->Children.first; n; n = n->next) CcDestStopTimers(ctx, static_cast<CcDest*>(n->item));
  if (dest->SubFrame && dest->SubFrame->Root) CcDestStopTimers(ctx, dest->SubFrame->Root);
}

// Searches the node, then its children, then the frame below, and expires at most one timer per
// call. A timer that was started and has run out is passed over, so repeated calls advance through
// the tree. Example: if the first node's timer has run out and its child's was never started, the
// child's is started and expired at once, and the result is 1.
int CcDestExpireFirst(CcCtx* ctx, CcDest* dest) {
  CcTcon* tcon = dest->Tcon;
  if (dest->DestTimer && (KerTimerIsActive(dest->DestTimer) || !(dest->TimerFlags & CC_TIMER_STARTED))) {
    // Phase 1 means a candidate timer was met, 2 that one was expired. If every candidate is
    // skipped, the phase stays 1 and the result is 0.
    if (tcon->TimeoutPhase == 0) tcon->TimeoutPhase = 1;
    bool skip = dest->TimerInvoke == CC_TIMER_INVOKE_NEVER ||
                (dest->TimerInvoke == CC_TIMER_INVOKE_NO_QUEUE && CcTconHasActiveQueueItems(tcon));
    if (!skip) {
      if (!(dest->TimerFlags & CC_TIMER_STARTED)) {
        KerMessTimerStart(dest->DestTimer);
        dest->TimerFlags |= CC_TIMER_STARTED;
      }
      KerMessTimerExpireNow(dest->DestTimer);
      tcon->TimeoutPhase = 2;
      return 1;
    }
  }
  for (KerListNode* n = dest->Children.first; n; n = n->next)
    if (CcDestExpireFirst(ctx, static_cast<CcDest*>(n->item))) return 1;
  if (dest->SubFrame && dest->SubFrame->Root) return CcDestExpireFirst(ctx, dest->SubFrame->Root);
  return 0;
}

// Walks the tree and gathers the handles of childless port nodes in CancelList, which
// CcDestIndFinish later writes into a message. With withAoc set, childless user nodes go to
// DeadEnds and are reported cleared. Destination timers are stopped on the way, which lowers
// RunningTimers and so affects whether a next destination is announced.
void CcDestCollectCancel(CcCtx* ctx, CcTcon* tcon, CcDest* dest, int withAoc) {
  bool leaf = dest->Children.count == 0;
  if (leaf && dest->Dest.Type == CC_E_DEST_TYPE_PORT) {
    if (tcon->CancelCount == tcon->CancelCapacity) {
      uint32_t capacity = tcon->CancelCapacity + CC_CANCEL_STEP;
      // The result goes into a separate pointer first, because a failed realloc leaves the old
      // block valid and the record must keep it. For the first entry the list is null and realloc
      // acts like malloc.
      auto* grown = static_cast<int32_t*>(realloc(tcon->CancelList, capacity * sizeof(int32_t)));
      if (!grown) return;
      tcon->CancelList = grown;
      tcon->CancelCapacity = capacity;
    }
    tcon->CancelList[tcon->CancelCount++] = dest->Handle;
    StopDestTimer(dest);
    return;
  }
  if (leaf && dest->Dest.Type == CC_E_DEST_TYPE_USER && withAoc) {
    // ListLink can hang in one list at a time, so it leaves its present list before joining
    // DeadEnds. The node stays in the tree, which still owns it.
    KerListRemove(&dest->ListLink);
    KerListPushBack(&tcon->DeadEnds, &dest->ListLink);
    AocDestinationCleared(dest, nullptr);
    StopDestTimer(dest);
    return;
  }
  for (KerListNode* n = dest->Children.first; n; n = n->next)
    CcDestCollectCancel(ctx, tcon, static_cast<CcDest*>(n->item), withAoc);
  if (dest->SubFrame && dest->SubFrame->Root) CcDestCollectCancel(ctx, tcon, dest->SubFrame->Root, withAoc);
  StopDestTimer(dest);
}

// Sends the disconnect only for a connector node marked as held whose connector still has a
// client. The mark is cleared before sending, so a later call, such as the one in CcDestDestroy,
// does nothing.
void CcDestConnectorRelease(CcDest* dest, const IE_S_CAUSE* cause) {
  if (!(dest->Flags2 & CC_DEST2_CONNECTOR_HELD) || dest->Dest.Type != CC_E_DEST_TYPE_CONNECTOR || !dest->Tcon) return;
  int32_t id = dest->Dest.Id;
  auto* c = static_cast<CcConnector*>(KerHashFind(&dest->Tcon->Ctx->ConnectorTable, &id));
  if (!c || !c->Client) return;
  dest->Flags2 &= ~CC_DEST2_CONNECTOR_HELD;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, CCR_DISCONNECT_IND, 64);
  CCR_S_ADR adr{dest->Tcon->Tid, uint32_t(dest->Handle), dest->Dest};
  KerMessAddIe(&m, &adr, CCR_IE_ADR, sizeof adr);
  if (cause) KerMessAddIe(&m, cause, CP_IE_CAUSE, sizeof(IE_S_CAUSE));
  KerMessSend(m, c->Client);
}

// Returns 0 when the message is complete, and 1 when the call is still ROUTING, the message names
// no destination and neither a timer nor a queue item is left to bring one. In that second case no
// reference is given and no copy is kept.
int CcDestIndFinish(CcTcon* tcon, KerMess** slot) {
  int queued = CcTconHasActiveQueueItems(tcon);
  if (!(tcon->FwFlags & CC_FW_FORWARDED)) {
    for (uint32_t i = 0; i < tcon->CancelCount; i++)
      KerMessAddIe(slot, &tcon->CancelList[i], CP_IE_DESTINATION_CANCEL, sizeof(int32_t));
    // Only the count is reset; the array is kept for the next collection. For a forwarded call the
    // handles stay in the list.
    tcon->CancelCount = 0;
  }
  if (tcon->RunningTimers > 0 || queued) {
    // The element's presence says that more may follow, its value whether a queue is involved:
    // with two running timers and no active queue item it is added with value 0.
    int32_t hasQueue = queued;
    KerMessAddIe(slot, &hasQueue, CP_IE_NEXT_DEST, sizeof hasQueue);
  } else if (tcon->State == CC_E_TCON_STATE_ROUTING && !KerMessFindIe(*slot, CP_IE_DESTINATION)) {
    return 1;
  }
  if ((*slot)->Id == CC_DESTINATION_IND && tcon->Ctx) {
    // The reference is added before the copy is made, so the kept copy carries it too.
    int32_t reference = tcon->Ctx->NextReference++;
    KerMessAddIe(slot, &reference, IE_REFERENCE, sizeof reference);
    CcSentDestInd* sent = CcSentDestIndNew(*slot, reference);
    KerListPushBack(&tcon->SentDestInds, &sent->Link);
  }
  return 0;
}

// Copies the header fields and m->Len payload bytes into one block, so the copy stays usable after
// the message is sent and released. The caller owns the block.
CcSentDestInd* CcSentDestIndNew(const KerMess* m, int32_t reference) {
  auto* sent = static_cast<CcSentDestInd*>(malloc(sizeof(CcSentDestInd) + m->Len));
  KerListNodeInit(&sent->Link, sent);
  sent->Reference = reference;
  sent->Len = m->Len;
  sent->MessReference = m->Reference;
  sent->MessFlags = m->Flags;
  sent->SrcHandle = m->SrcHandle;
  sent->TraceId = m->TraceId;
  sent->Group = m->Group;
  sent->Id = m->Id;
  memcpy(sent->Fields, KerMessPayload(const_cast<KerMess*>(m)), m->Len);
  return sent;
}

// Makes a fresh message from the kept copy and leaves the copy as it is, so it can be called
// repeatedly. Len is set by hand because the size given to KerMessNew only reserves room.
KerMess* CcSentDestIndMess(const CcSentDestInd* sent) {
  KerMess* m = KerMessNew(sent->Group, sent->Id, sent->Len);
  m->SrcHandle = sent->SrcHandle;
  m->Flags = sent->MessFlags;
  m->Reference = sent->MessReference;
  m->TraceId = sent->TraceId;
  m->Len = sent->Len;
  memcpy(KerMessPayload(m), sent->Fields, sent->Len);
  return m;
}

// The kept record must be zeroed or filled by an earlier call, since its old SmsIn is freed first.
// The text gets its own copy, or null when empty, so props may go away afterwards;
// CcTconFreeContents frees the copy.
void CcCallPropsKeep(CcCallProps* kept, const CC_S_PROP_CALL* props) {
  free(kept->SmsIn);
  kept->Flags = props->Flags;
  kept->PortFlagsOverlap = props->PortFlagsOverlap;
  kept->PortFirstDigitTout = props->PortFirstDigitTout;
  kept->PortNextDigitTout = props->PortNextDigitTout;
  kept->PortSChInCpn = props->PortSChInCpn;
  kept->ReserveUserQueueTimeout = props->ReserveUserQueueTimeout;
  kept->OutDest = props->OutDest;
  kept->OutServDest = props->OutServDest;
  kept->SmsInMinAlertTime = props->SmsInMinAlertTime;
  kept->SmsInDest = props->SmsInDest;
  // The field need not end in a zero byte.
  kept->SmsIn = props->SmsIn[0] ? strndup(props->SmsIn, sizeof props->SmsIn) : nullptr;
}
