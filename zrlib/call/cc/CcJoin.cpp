// Joining two calls after a transfer in CP: the joined call's destination tree, queued and ACD
// nodes, destination timers and unanswered destination lists move into the surviving call, and the
// charging thread hears which legs remain. The joined record stays until its own last detach.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"

namespace {

// Handles remembered while the legs are gone through; later legs compare only with these.
constexpr uint32_t kRememberedMax = 100;

struct Remembered {
  int32_t Handles[kRememberedMax];
  uint32_t Count = 0;
  bool Has(int32_t h) const {
    for (uint32_t i = 0; i < Count; i++)
      if (Handles[i] == h) return true;
    return false;
  }
  void Add(int32_t h) {
    if (Count < kRememberedMax) Handles[Count++] = h;
  }
};

void AddLeg(KerMess** slot, int32_t flags, int32_t tid, int32_t cr, int32_t handle) {
  IE_S_JOIN_LEG_INFO leg{flags, tid, cr, handle};
  KerMessAddIe(slot, &leg, CP_IE_JOIN_LEG_INFO, sizeof leg);
}

// J's own node leaves J's record, which may be freed before S: a free-standing copy takes its place
// in the destination table (and the call's own queue item), and hangs in S's detached nodes.
void MoveOwnNode(CcTcon* s, CcTcon* j, CcDest* own) {
  CcDest* node = own;
  if (own->Flags & CC_DEST_EMBEDDED) {
    node = static_cast<CcDest*>(calloc(1, sizeof(CcDest)));
    *node = *own;
    node->Flags = uint8_t(own->Flags & ~CC_DEST_EMBEDDED);
    KerListInit(&node->Children);
    KerListNodeInit(&node->ParentLink, node);
    KerListNodeInit(&node->ListLink, node);
    KerListNodeInit(&node->QueuedLink, node);
    KerListNodeInit(&node->AcdLink, node);
    KerHashEntryInit(&node->TableEntry, node);
    node->HungIn = nullptr;
    // What the node owns goes with the copy; the embedded one keeps nothing to release twice.
    own->QueueItem = nullptr;
    own->StoredMess = nullptr;
    own->DestInfo = nullptr;
    own->DestTimer = own->SecondTimer = nullptr;
    own->SubFrame = nullptr;
    KerHashRemove(&own->TableEntry);
    KerListRemove(&own->ParentLink);
    own->HungIn = nullptr;
    KerHashInsert(&s->Ctx->DestTable, &node->TableEntry);
  } else {
    KerListRemove(&node->ParentLink);
    node->HungIn = nullptr;
  }
  node->Tcon = s;
  KerListPushBack(&s->DetachedNodes, &node->ParentLink);
  if (j->QueueItem) j->QueueItem->Tid = s->Tid;
}

void MoveTimer(CcTcon* s, CcDest* n) {
  if (!n->DestTimer) return;
  KerMessTimerSpec spec{};
  KerMessTimerGet(n->DestTimer, &spec);
  if (!spec.Message) return;
  KerMess* fresh = KerMessNew(KER_MESS_GROUP_CCI, CCI_DEST_TIMER_IND, 64);
  CCI_S_ADR adr{s->Tid, uint32_t(n->Handle)};
  KerMessAddIe(&fresh, &adr, CCI_IE_ADR, sizeof adr);
  KerMessAddIeCopy(&fresh, KerMessFindIe(spec.Message, CC_IE_BUNDLE_DATA));
  KerMessAddIeCopy(&fresh, KerMessFindIe(spec.Message, CC_IE_RINGTAB_DATA));
  KerMessRelease(spec.Message);
  KerTimerReplaceMessage(n->DestTimer, fresh);
  s->RunningTimers++;
}

}  // namespace

void CcNodesMove(CcCtx* ctx, CcTcon* s, CcExpandFrame* frame, CcDest* n, int32_t origin) {
  CcTcon* from = n->Tcon;
  KerListRemove(&n->ListLink);
  n->Tcon = s;
  n->Frame = frame;
  s->SendingComplete |= 1;
  if (n->QueuedLink.list) {
    KerListRemove(&n->QueuedLink);
    KerListPushBack(&s->QueuedNodes, &n->QueuedLink);
  }
  if (n->QueueItem) {
    n->QueueItem->Tid = s->Tid;
    if (n->QueueItem->QueueDst != origin) {
      n->QueueItem->QueueDst = origin;
      n->QueueItem->Notify = 0x04;
    }
  }
  if (n->AcdItem) n->AcdItem->Tid = s->Tid;
  if (n->AcdLink.list) {
    KerListRemove(&n->AcdLink);
    KerListPushBack(&s->AcdNodes, &n->AcdLink);
  }
  if (CcExpandFrame* sub = n->SubFrame) {
    KerListRemove(&sub->Link);
    KerListPushBack(&s->Frames, &sub->Link);
    sub->Tcon = s;
    sub->ParentFrame = frame;
    if (sub->Root) CcNodesMove(ctx, s, sub, sub->Root, origin);
  }
  if (n->DestTimer) {
    MoveTimer(s, n);
    // The timer counts for the call it now posts to.
    if (from && from != s && from->RunningTimers > 0) from->RunningTimers--;
  }
  for (KerListNode* c = n->Children.first; c; c = c->next) {
    auto* child = static_cast<CcDest*>(c->item);
    // Another call's own node hanging below stays that call's.
    if (!(child->Flags & CC_DEST_OWN)) CcNodesMove(ctx, s, frame, child, origin);
  }
}

void CcTransactionJoin(CcCtx* ctx, KerMess* m) {
  auto* sTid = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_TID, 4));
  auto* jTid = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_JOIN_TRANS_ID, 4));
  CcTcon* s = sTid ? CcTconFind(ctx, *sTid) : nullptr;
  CcTcon* j = jTid ? CcTconFind(ctx, *jTid) : nullptr;
  if (!s || !j || s == j) return;
  if (KerMessFindIe(m, CP_IE_USE_JOIN_CLIP) && s->RootFrame && j->RootFrame)
    CcHeldAddressCopy(&s->RootFrame->CallingAddress, &j->RootFrame->CallingAddress);
  if (s->State != CC_E_TCON_STATE_ROUTED) {
    CcMessStackPush(m, s);
    return;
  }
  if (j->State != CC_E_TCON_STATE_ROUTED) {
    CcMessStackPush(m, j);
    return;
  }

  KerMess* aoc = KerMessNew(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND, 256);
  KerMessAddIe(&aoc, &s->Tid, CP_IE_TID, 4);
  KerMessAddIe(&aoc, &j->Tid, CP_IE_JOIN_TRANS_ID, 4);
  CcReachedFree(&s->ReachedTable);
  CcReachedFree(&j->ReachedTable);

  if (j->RootFrame && j->RootFrame->Root && s->RootFrame) {
    int32_t origin = s->OriginInfo.DstHnd;
    int moved = 0;
    Remembered seen;
    for (void* ie = KerMessFindIe(m, CP_IE_JOIN_LEG_INFO); ie;
         ie = KerMessFindNextIe(m, ie, CP_IE_JOIN_LEG_INFO)) {
      if (uint32_t(KerIeHeader(ie)->Len) < sizeof(IE_S_JOIN_LEG_INFO)) continue;
      IE_S_JOIN_LEG_INFO g;
      memcpy(&g, ie, sizeof g);
      if (g.Flags & CP_E_JOIN_LEG_FLAGS_INCOMING) {
        s->Answered = 0;
        s->DestCr = uint32_t(g.CR);
        origin = g.DestHandle;
      }
      CcDest* node = CcDestFind(ctx, uint32_t(g.DestHandle));
      if (node && !(node->Flags & CC_DEST_OWN) && node->ReportHandle != -1) {
        // Legs reported under one handle (a user's stations) are one leg to charging.
        if (!seen.Has(node->ReportHandle)) {
          AddLeg(&aoc, g.Flags, g.TID, g.CR, node->ReportHandle);
          seen.Add(node->ReportHandle);
        }
        continue;
      }
      if (node && (node->Flags & CC_DEST_OWN) && node->Tcon == j && (g.Flags & CP_E_JOIN_LEG_FLAGS_REMAIN)) {
        MoveOwnNode(s, j, node);
        moved = 1;
      }
      seen.Add(g.DestHandle);
      KerMessAddIe(&aoc, &g, CP_IE_JOIN_LEG_INFO, sizeof g);
    }
    for (KerListNode* q = j->QueuedNodes.first; q;) {
      auto* n = static_cast<CcDest*>(q->item);
      q = q->next;
      if (seen.Has(n->Handle)) continue;
      AddLeg(&aoc, moved ? 0 : CP_E_JOIN_LEG_FLAGS_REMAIN, int32_t(j->Tid), -1, n->Handle);
      if (moved) CcDestQueueEnd(n);
    }
    CcDest* root = j->RootFrame->Root;
    j->RootFrame->Root = nullptr;
    KerListRemove(&root->ParentLink);
    if (CcDest* sRoot = s->RootFrame->Root) {
      root->Parent = sRoot;
      KerListPushBack(&sRoot->Children, &root->ParentLink);
    } else {
      root->Parent = nullptr;
      s->RootFrame->Root = root;
    }
    root->Flags2 |= CC_DEST2_PATH_STOP;
    CcNodesMove(ctx, s, s->RootFrame, root, origin);

    while (auto* sent = static_cast<CcSentDestInd*>(KerListPopFront(&j->SentDestInds))) {
      KerMess* again = CcSentDestIndMess(sent);
      if (auto* adr =
              static_cast<CC_S_ADR*>(const_cast<void*>(CcIeFindRecord(again, CC_IE_ADR, sizeof(CC_S_ADR))))) {
        *adr = CC_S_ADR{s->DestCr, s->Tid};
        memcpy(sent->Fields, KerMessPayload(again), sent->Len);  // the kept list goes under S's name
      }
      KerListPushBack(&s->SentDestInds, &sent->Link);
      KerPortSend(CC_PORT_CP, again);
    }
  }
  KerPortSend(CC_PORT_AOC, aoc);
}
