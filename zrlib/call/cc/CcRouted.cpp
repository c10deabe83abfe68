// Requests on a routed call: what CP reports per destination (digits, alerting, answer, clearing)
// and asks for (a next destination, a forwarding or transfer destination), with AOC told of each.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"

namespace {

// Handles CP's messages on a call whose destinations form a tree of nodes, where a node may open a
// nested frame with a root of its own. CcOnCcCommon settles simple messages and pushes the
// requests that change routing onto the call's message stack; CcRoutedOnCc carries a request out.
// Progress and clearing climb from the reported node towards the root and are passed on to AOC and
// to connectors. Forwarding, transfer and timer expiry reopen the routing with CcRouteAgain, and a
// path that gives up after that must close it with CcRouteAgainEnd.
constexpr uint32_t kActivatedInfoMask = CC_INFO_CALLED | CC_INFO_CALLING | CC_INFO_ORDER_NUM;  // 131

void AddU32(KerMess** slot, int32_t ie, uint32_t value) {
  KerMessAddIe(slot, &value, ie, sizeof value);
}

// A node can stand in for another towards the outside. ReportHandle then names the destination to
// report, and -1 means the node's own handle.
int32_t Reported(const CcDest* n) {
  return n->ReportHandle != -1 ? n->ReportHandle : n->Handle;
}

// The root of a nested frame has no Parent, so the climb goes on at the node that opened the
// frame. Null marks the top of the whole tree.
CcDest* Above(const CcDest* n) {
  if (n->Parent) return n->Parent;
  return n->Frame ? n->Frame->ParentNode : nullptr;
}

KerMess* AocNew(uint16_t id, const CcTcon* t, int32_t handle) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, id, 256);
  AddU32(&m, CP_IE_TID, t->Tid);
  AddU32(&m, CP_IE_DESTINATION_HANDLE, uint32_t(handle));
  return m;
}

void SendDestInd(CcTcon* t, bool nextDest, int32_t hasQueue) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 128);
  CC_S_ADR adr{t->DestCr, t->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  if (nextDest) KerMessAddIe(&m, &hasQueue, CP_IE_NEXT_DEST, sizeof hasQueue);
  // A nonzero result means the indication is not to be sent now, and the message is released here.
  if (CcDestIndFinish(t, &m)) {
    KerMessRelease(m);
    return;
  }
  KerPortSend(CC_PORT_CP, m);
}

void OnNextDestination(CcCtx* ctx, CcTcon* t) {
  if (t->SentDestInds.count) return;  // CP has a list it has not answered yet
  if (t->Answered) {
    SendDestInd(t, false, 0);
    return;
  }
  bool mark = false;
  if (t->RootFrame && t->RootFrame->Root) {
    // Reset before the call and read after it, so the phase tested below belongs to this expiry
    // and not to an earlier one.
    t->TimeoutPhase = 0;
    CcDestExpireFirst(ctx, t->RootFrame->Root);
    if (t->TimeoutPhase == 2) return;  // the timer's expiry brings the next destinations
    mark = t->TimeoutPhase == 1 || CcTconHasActiveQueueItems(t);
    // A call that only waits in a queue has nothing new for CP: CP already expects a further list
    // (that is why it asks) and keeps waiting without an answer. Answering with the mark alone
    // made CP ask again at once, and the two threads passed the question back and forth for as
    // long as the call waited.
    if (t->TimeoutPhase == 0 && mark && t->CancelCount == 0) return;
  }
  SendDestInd(t, mark, CcTconHasActiveQueueItems(t));
}

// Tells AOC, then climbs while the node is its parent's sole child. At a parent with several
// children the climb stops, because one alerting branch does not speak for the others, and
// connectors are notified from the node reached.
void OnAlerting(CcCtx* ctx, CcTcon* t, CcDest* n) {
  KerPortSend(CC_PORT_AOC, AocNew(AOC_DESTINATION_ALERTING_IND, t, Reported(n)));
  CcDest* v = n;
  for (;;) {
    CcDest* p = v->Parent;
    if (p) {
      if (p->Children.count > 1) break;
      v = p;
      continue;
    }
    if (!v->Frame || !v->Frame->ParentNode) break;
    v = v->Frame->ParentNode;
  }
  if (v->Flags2 & CC_DEST2_EXT_INFO) CcConnectorNotify(ctx, t, v, CCR_ALERT_IND);
}

void OnActivated(CcCtx* ctx, CcTcon* t, CcDest* n) {
  // Set before the rest because CcRoutedOnCci ignores destination timers once the call is
  // answered; an expiry already under way then cannot route again.
  t->Answered = 1;
  CcAcdCallAnswered(t);
  if (t->RootFrame && t->RootFrame->Root) CcDestStopTimers(ctx, t->RootFrame->Root);
  if (!n) return;
  if (n->Flags & CC_DEST_OWN) {
    KerPortSend(CC_PORT_AOC, AocNew(AOC_DESTINATION_ACTIVATED_IND, t, n->Handle));
    return;
  }
  // The user that answered keeps its item as its active call; the other users' tries are over.
  while (auto* q = static_cast<CcDest*>(KerListPopFront(&t->QueuedNodes))) {
    // The waiting item that CP knows as the answered destination stays as the active call. Every
    // other item is reported to AOC as cleared and loses its known mark before it ends.
    if (q->Handle == n->ReportHandle) {
      CcQueueItemActivate(q);
      continue;
    }
    KerMess* m = AocNew(AOC_DESTINATION_CLEARED_IND, t, q->Handle);
    IE_S_CAUSE unselected{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_UNSELECTED_USER_CLEARING, {}};
    KerMessAddIe(&m, &unselected, CP_IE_CAUSE, sizeof unselected);
    KerPortSend(CC_PORT_AOC, m);
    q->TimerFlags &= ~CC_TIMER_AOC_KNOWN;
    CcDestQueueEnd(q);
  }
  auto activated = [&](int32_t handle) {
    KerMess* m = AocNew(AOC_DESTINATION_ACTIVATED_IND, t, handle);
    if (n->Dest.Type == CC_E_DEST_TYPE_PORT) AddU32(&m, IE_PS_VIRT_ADDR, uint32_t(n->Dest.Id));
    if (n->Frame) CcReqAddCallInfo(&m, n->Frame, n, kActivatedInfoMask);
    KerPortSend(CC_PORT_AOC, m);
  };
  if (n->ReportHandle != -1) {
    // AOC gets two messages here. With Handle 12 and ReportHandle 9, it first hears that 9 was
    // forwarded to 12 and then that 12 is active. Resetting ReportHandle makes a later clearing
    // name 12 too. Without the flag, 9 is activated and stays the reported handle.
    if (n->Flags2 & CC_DEST2_NO_PORT_CALLING_AOC) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_FORWARDED_IND, 256);
      AddU32(&m, CP_IE_TID, t->Tid);
      IE_S_AOC_FW_INFO info{n->ReportHandle, 0};
      KerMessAddIe(&m, &info, AOC_IE_FW_INFO, sizeof info);
      AddU32(&m, CP_IE_DESTINATION_HANDLE, uint32_t(n->Handle));
      if (n->Dest.Type == CC_E_DEST_TYPE_PORT) AddU32(&m, IE_PS_VIRT_ADDR, uint32_t(n->Dest.Id));
      if (n->Frame) CcReqAddCallInfo(&m, n->Frame, n, kActivatedInfoMask);
      KerPortSend(CC_PORT_AOC, m);
      KerPortSend(CC_PORT_AOC, AocNew(AOC_DESTINATION_ACTIVATED_IND, t, n->Handle));
      n->ReportHandle = -1;
    } else {
      activated(n->ReportHandle);
    }
    if (n->Flags2 & CC_DEST2_EXT_INFO) CcConnectorNotify(ctx, t, n, CCR_CONNECT_IND);
    return;
  }
  if (n->Flags2 & CC_DEST2_EXT_INFO) CcConnectorNotify(ctx, t, n, CCR_CONNECT_IND);
  activated(n->Handle);
}

void AocCleared(CcTcon* t, int32_t handle, const IE_S_CAUSE* cause, KerMess* req) {
  KerMess* m = AocNew(AOC_DESTINATION_CLEARED_IND, t, handle);
  IE_S_CAUSE normal{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_NORMAL_CALL_CLEARING, {}};
  // A request without a cause is reported as normal clearing, so AOC gets a cause in each cleared
  // message sent here.
  KerMessAddIe(&m, cause ? cause : &normal, CP_IE_CAUSE, sizeof(IE_S_CAUSE));
  KerMessAddIeCopy(&m, KerMessFindIe(req, CP_IE_CALL_LEG_STACK_INFO));
  KerMessAddIeCopy(&m, KerMessFindIe(req, CP_IE_PORT_CALL_LEG_ID));
  KerPortSend(CC_PORT_AOC, m);
}

// Removes the failed node together with the ancestors that have nothing else left to try. The
// climb moves v up to the highest such node, and destroying v ends the whole branch.
void OnCleared(CcCtx* ctx, CcTcon* t, CcDest* n, KerMess* req) {
  auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(req, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  // Noted before anything is removed. CP is sent an indication at the end if timers or queue items
  // were pending on entry and none are left afterwards.
  bool tell = t->RunningTimers > 0 || CcTconHasActiveQueueItems(t);
  if (n && !(n->Flags & CC_DEST_OWN)) {
    int32_t r = Reported(n);
    bool found = false;
    CcDest* v = n;
    for (;;) {
      if (v->Handle == r) {
        v->TimerFlags &= ~CC_TIMER_AOC_KNOWN;
        found = true;
      }
      if (v->Flags2 & CC_DEST2_CONNECTOR_HELD) CcDestConnectorRelease(v, cause);
      CcDest* p = v->Parent;
      if (!p) {
        // Leaves a nested frame only from its root; a node that is not the root ends the climb.
        if (v->Frame && v->Frame->ParentNode && v->Frame->Root == v) {
          p = v->Frame->ParentNode;
        } else {
          break;
        }
      }
      if (p->Flags & CC_DEST_OWN) break;
      // A nonzero result means the queue has dealt with the ended try itself, so v is set to null
      // and nothing is destroyed below.
      if (CcDestQueueOnTryEnded(p, v->Handle, cause, n->Dest.Type == CC_E_DEST_TYPE_PORT && n->Dest.Id == -1)) {
        v = nullptr;
        break;
      }
      if (p->AcdItem) {
        CcAcdOfferCleared(p, v);
        break;
      }
      // A timer that is running or not yet started can still bring destinations, so the parent
      // stays and the branch ends at v.
      bool timer = p->DestTimer && (KerTimerIsActive(p->DestTimer) || !(p->TimerFlags & CC_TIMER_STARTED));
      // A node reached through a nested frame is not in p's child list and is added by hand. One
      // listed child plus such a v gives 2, so p stays.
      uint32_t children = p->Children.count + (v->Parent == p ? 0u : 1u);
      if (timer) break;
      if (children > 1) {
        // A queue whose other tries all stop the path ends with this one.
        uint32_t open = 0;
        for (KerListNode* l = p->Children.first; l; l = l->next)
          if (!(static_cast<CcDest*>(l->item)->Flags2 & CC_DEST2_PATH_STOP)) open++;
        if (p->QueueItem && open <= 1) CcDestQueueEnd(p);
        break;
      }
      v = p;
    }
    if (v) CcDestDestroy(v, cause);
    // AOC is told when the climb passed the reported node. If node 12 reports as 9 and 9 still has
    // another child, 12 goes quietly because 9 lives on. The handle was copied into r at the
    // start, as n may be destroyed by now.
    if (found) AocCleared(t, r, cause, req);
  } else if (n) {
    // For a node marked CC_DEST_OWN the cause is kept as the call's release cause. The node is
    // unlinked, and AOC gets the handle from the origin information.
    if (cause) {
      t->ReleaseCauseValid = 1;
      t->ReleaseCause = *cause;
    }
    CcDestUnlink(n);
    AocCleared(t, int32_t(t->OriginInfo.DstHnd), cause, req);
  } else if (auto* h = static_cast<const uint32_t*>(CcIeFindRecord(req, CP_IE_DESTINATION_HANDLE, 4))) {
    AocCleared(t, int32_t(*h), cause, req);
  }
  if (tell && t->RunningTimers <= 0 && !CcTconHasActiveQueueItems(t)) SendDestInd(t, false, 0);
}

bool IsGroupParent(const CcDest* p) {
  return p->Dest.Type == CC_E_DEST_TYPE_USER || p->Dest.Type == CC_E_DEST_TYPE_RING_GROUP ||
         p->Dest.Type == CC_E_DEST_TYPE_BUNDLE || p->Dest.Type == CC_E_DEST_TYPE_ACD_GROUP;
}

// In ring groups and bundles, children marked done no longer count as tries; for other parents the
// whole child list counts.
uint32_t LiveChildren(const CcDest* p) {
  if (p->Dest.Type != CC_E_DEST_TYPE_RING_GROUP && p->Dest.Type != CC_E_DEST_TYPE_BUNDLE) return p->Children.count;
  uint32_t n = 0;
  for (KerListNode* l = p->Children.first; l; l = l->next)
    if (!(static_cast<CcDest*>(l->item)->StateFlags & CC_DEST_STATE_DONE)) n++;
  return n;
}

// The type k is 1, 2 or 4 and is tested as a bit against a node's activated forwardings. The climb
// from the failed node looks for the nearest node g that has it, gathering the nearest station and
// user on the way. A fresh node then takes g's place and waits for the answer to the forwarding
// request.
void OnForwarding(CcCtx* ctx, CcTcon* t, CcDest* n, KerMess* req, int32_t k, uint16_t answerId) {
  CcReplyBegin(t, answerId, t->ReqCr);
  if (!n || (n->Flags & CC_DEST_OWN)) {
    CcRouteAgainEnd(ctx, t);
    return;
  }
  auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(req, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  // The causes field is a bit string. Cause 17 gives byte 2 and bit 1, mask 0x02. A missing cause
  // or one outside 0 to 40 skips the test, and an activated forwarding then applies whatever the
  // cause.
  bool causeTest = cause && cause->Value >= 0 && cause->Value <= 40;
  uint32_t byte = causeTest ? uint32_t(cause->Value) / 8 : 0;
  uint8_t bit = causeTest ? uint8_t(1u << (cause->Value % 8)) : 0;
  t->FwOldDest = uint32_t(Reported(n));
  CcDest *g = nullptr, *u = nullptr;
  int32_t station = -1, user = -1, port = -1;
  bool msg = (t->MsgCall & 1) != 0;
  int counter = msg ? 5 : 4;
  bool w = true;
  for (CcDest* v = n; v && counter > 0; v = Above(v)) {
    if (!g && k == 4 && v->Parent && v->Parent->QueueItem && CcDestQueueOnClearing(v->Parent, v->Handle, cause)) break;
    if (!g) {
      auto* fw = static_cast<const IE_S_FORWARDING_INFO*>(
          v->StoredMess ? CcIeFindRecord(v->StoredMess, CP_IE_FORWARDING_INFO, sizeof(IE_S_FORWARDING_INFO)) : nullptr);
      if (fw && (fw->ActivatedTypes & k)) {
        if (!causeTest) {
          g = v;
        } else {
          // The causes a forwarding on error applies to: bits by cause value; a field too short for the
          // cause's byte does not say it applies.
          void* causes = KerMessFindIe(v->StoredMess, CC_IE_CFEC_CAUSES);
          // A node without a causes field forwards on each tested cause.
          if (!causes || (uint32_t(KerIeHeader(causes)->Len) > byte && (static_cast<uint8_t*>(causes)[byte] & bit))) {
            g = v;
            counter--;
          }
        }
      }
    }
    // While other members of the group are still being tried, the failure of one ends just that
    // branch and no forwarding takes place. The count includes v itself, hence the comparison with
    // 1.
    if (!g && v->Parent && IsGroupParent(v->Parent) && LiveChildren(v->Parent) > 1) {
      CcDestDestroy(v, cause);
      CcRouteAgainEnd(ctx, t);
      return;
    }
    if (!u && v->Dest.Type == CC_E_DEST_TYPE_USER) u = v;
    if (msg && g && v != g && v->StoredMess) {
      auto* fw = static_cast<const IE_S_FORWARDING_INFO*>(
          CcIeFindRecord(v->StoredMess, CP_IE_FORWARDING_INFO, sizeof(IE_S_FORWARDING_INFO)));
      if (fw && (fw->ActivatedTypes & k)) {
        // A node above g has the same forwarding active, so the restart element of the request is
        // not copied further down.
        w = false;
        counter--;
      }
    }
    if (v->Dest.Id != -1) {
      if (station == -1 && v->Dest.Type == CC_E_DEST_TYPE_STATION) {
        station = v->Dest.Id;
        counter--;
      } else if (user == -1 && v->Dest.Type == CC_E_DEST_TYPE_USER) {
        user = v->Dest.Id;
        counter--;
      } else if (port == -1 && v->Dest.Type == CC_E_DEST_TYPE_PORT) {
        port = v->Dest.Id;
        counter--;
      }
    }
  }
  // An ACD group with an item offers the call to its agents anew instead of forwarding it.
  if (g && k == 4 && g->Dest.Type == CC_E_DEST_TYPE_ACD_GROUP && g->AcdItem) {
    CcAcdRedistribute(ctx, g, cause);
    return;
  }
  if (!CcRouteAgain(t, g, 1, 1)) return;  // no forwarding node: the empty answer went
  // Emptying the table lets destinations this call has already tried be reached again, without the
  // time and count limits of their earlier visits.
  if (k == 2 && g->Dest.Type == CC_E_DEST_TYPE_BUNDLE) CcReachedFree(&t->ReachedTable);
  KerMess* r = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_FW_REQ, 512);
  if (station != -1) AddU32(&r, CC_IE_STATION_ID, uint32_t(station));
  if (user != -1) AddU32(&r, CC_IE_USER_ID, uint32_t(user));
  KerMessAddIeCopy(&r, KerMessFindIe(g->StoredMess, CC_IE_BUNDLE_DATA));
  KerMessAddIeCopy(&r, KerMessFindIe(g->StoredMess, CC_IE_PROP_FORWARD));
  KerMessAddIeCopy(&r, KerMessFindIe(req, CP_IE_CAUSE));
  bool bundle = g->Dest.Type == CC_E_DEST_TYPE_BUNDLE;
  if (bundle && g->Frame) CcReqAddCallInfo(&r, g->Frame, g, CC_INFO_CALLED | CC_INFO_CREDIT_SRC);
  AddU32(&r, CP_IE_FORWARDING_TYPE, uint32_t(k));
  t->FwFlags &= ~CC_FW_BUNDLE;
  t->FwFlags |= CC_FW_FORWARDED | (bundle ? uint32_t(CC_FW_BUNDLE) : 0u);
  t->RouteFlags &= ~CC_ROUTE_RESTART;
  // g is destroyed below, and n, which is g or lies beneath it, can go with it, so everything the
  // fresh node needs is copied out first.
  CcDest* parent = g->Parent;
  CcExpandFrame* frame = g->Frame;
  CC_S_DEST dest = g->Dest;
  int32_t par = g->DestPar;
  int32_t queueBits = n->StateFlags & (CC_DEST_STATE_QUEUE_MODE | CC_DEST_STATE_QUEUE_FIRST);
  CcDestDestroy(g, cause);
  CcDest* fresh = frame ? CcDestCreate(ctx, parent, nullptr, frame, nullptr) : nullptr;
  if (!fresh) {
    KerMessRelease(r);
    CcRouteAgainEnd(ctx, t);
    return;
  }
  fresh->Flags2 |= CC_DEST2_FW_USER;
  fresh->Dest = dest;
  fresh->DestPar = par;
  fresh->Depth = 1;
  // The queue bits come from the node that failed, not from g, so the forwarded try keeps that
  // node's queue mode.
  fresh->StateFlags = (fresh->StateFlags & ~(CC_DEST_STATE_QUEUE_MODE | CC_DEST_STATE_QUEUE_FIRST)) | queueBits;
  if (fresh->StateFlags & CC_DEST_STATE_NO_VOICE_MAIL) KerMessAddIe(&r, nullptr, CC_IE_NO_VOICE_MAIL, 0);
  if (msg) {
    t->MsgCall &= ~2u;
    KerMessAddIe(&r, nullptr, CC_IE_IS_MSG, 0);
    if (w) KerMessAddIeCopy(&r, KerMessFindIe(req, CC_IE_RESTART));
  }
  // The address goes first, as the module's answer names it back.
  KerMess* out = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_FW_REQ, r->Len + 64);
  CCR_S_ADR adr{t->Tid, uint32_t(fresh->Handle), dest};
  KerMessAddIe(&out, &adr, CCR_IE_ADR, sizeof adr);
  for (void* ie = KerMessFirstIe(r); ie; ie = KerMessNextIe(r, ie)) KerMessAddIeCopy(&out, ie);
  KerMessRelease(r);
  // The re-routing set the frame's count for this one answer.
  KerPortSend(CC_PORT_DB, out);
}

void OnTransfer(CcCtx* ctx, CcTcon* t, CcDest* n, KerMess* req) {
  // Without a usable node the transfer starts from the root of the call's tree.
  CcDest* node = n && !(n->Flags & CC_DEST_OWN) ? n : (t->RootFrame ? t->RootFrame->Root : nullptr);
  auto* station = static_cast<const int32_t*>(CcIeFindRecord(req, CC_IE_STATION_ID, 4));
  if (!node || !CcRouteAgain(t, node, 0, station != nullptr)) return;
  KerMessRelease(t->CtReq);
  // The call keeps the request after this handler returns, so it takes a reference of its own.
  KerMessAddRef(req);
  t->CtReq = req;
  if (t->RootFrame && t->RootFrame->Root) CcDestStopTimers(ctx, t->RootFrame->Root);
  CcReplyBegin(t, CC_GET_CT_DESTINATION_CONF, t->ReqCr);
  node->StateFlags = (node->StateFlags & ~(CC_DEST_STATE_QUEUE_MODE | CC_DEST_STATE_USER_CONTEXT)) | (1 << 1);
  node->Depth = 0;
  CC_S_DEST d{CC_E_DEST_TYPE_STATION, *station};
  CcDest* c = CcDestCreate(ctx, node, &d, node->Frame, nullptr);
  if (!c) return;
  if (auto* used = static_cast<const IE_S_AC_USED*>(CcIeFindRecord(req, CC_IE_AC_USED, sizeof(IE_S_AC_USED)))) {
    c->AcActive = used->Active != 0;
    c->AcKey = used->KeyId;
  }
  // Marked so that OnCleared does not count this child among a queue's open tries.
  c->Flags2 |= CC_DEST2_PATH_STOP;
  CcFrameProgress(ctx, node->Frame);
}

}  // namespace

// Returns 1 for a message settled here and 0 for one it does not know. For requests that need the
// routing state the result is that of CcMessStackPush.
int CcOnCcCommon(KerMess* m, CcTcon* t) {
  switch (m->Id) {
    case CC_ACTIVE_INFO_IND: {
      auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR)));
      if (adr) {
        KerMess* a = KerMessNew(KER_MESS_GROUP_AOC, AOC_ACTIVE_INFO_IND, 256);
        AddU32(&a, CP_IE_TID, adr->TID);
        KerMessAddIeCopy(&a, KerMessFindIe(m, CP_IE_DESTINATION_HANDLE));
        KerMessAddIeCopy(&a, KerMessFindIe(m, CP_IE_CALLED_ADDRESS));
        KerPortSend(CC_PORT_AOC, a);
      }
      return 1;
    }
    case CC_DESTINATION_RESP: {
      auto* ref = static_cast<const int32_t*>(CcIeFindRecord(m, IE_REFERENCE, 4));
      // Dropping the answered entry is what lets OnNextDestination respond again, as it stays
      // silent while the list has entries. A response without a reference removes nothing.
      for (KerListNode* l = t->SentDestInds.first; ref && l; l = l->next) {
        auto* s = static_cast<CcSentDestInd*>(l->item);
        if (s->Reference != *ref) continue;
        KerListRemove(&s->Link);
        free(s);
        break;
      }
      return 1;
    }
    case CC_NEXT_DESTINATION_IND:
    case CC_DESTINATION_ALERTING_REQ:
    case CC_DESTINATION_ACTIVATED_REQ:
    case CC_DESTINATION_CLEARED_REQ:
    case CC_GET_CFU_DESTINATION_REQ:
    case CC_GET_CFNA_DESTINATION_REQ:
    case CC_GET_CFEC_DESTINATION_REQ:
    case CC_GET_CT_DESTINATION_REQ:
      return CcMessStackPush(m, t);
    default:
      return 0;
  }
}

void CcRoutedOnCc(CcCtx* ctx, KerMess* m, CcTcon* t, CcDest* node) {
  // Null for nodes marked CC_DEST_OWN, which alerting and forwarding do not serve. Activation,
  // clearing and transfer get the node itself because they treat that case on their own.
  CcDest* live = node && !(node->Flags & CC_DEST_OWN) ? node : nullptr;
  switch (m->Id) {
    case CC_INFO_IND: {
      void* ie = KerMessFindIe(m, CP_IE_CALLED_ADDRESS);
      CP_S_CALL_ADDRESS a;
      if (!ie || !CcIeReadCallAddress(ie, &a) || a.Attr.Scheme != CP_E_SCHEME_PHONE_NUMBER) return;
      size_t have = strlen(t->Digits);
      // Digits beyond the free room are cut off here, while AOC still receives the element as it
      // came.
      size_t len = strnlen(a.Info, CC_DIGITS_MAX - have);
      memcpy(t->Digits + have, a.Info, len);
      t->Digits[have + len] = 0;
      KerMess* n = KerMessNew(KER_MESS_GROUP_AOC, AOC_INFO_IND, 512);
      AddU32(&n, CP_IE_TID, t->Tid);
      KerMessAddIeCopy(&n, ie);
      KerPortSend(CC_PORT_AOC, n);
      return;
    }
    case CC_NEXT_DESTINATION_IND:
      OnNextDestination(ctx, t);
      return;
    case CC_DESTINATION_ALERTING_REQ:
      if (live) OnAlerting(ctx, t, live);
      return;
    case CC_DESTINATION_FAKE_ALERTING_REQ:
      if (live) KerPortSend(CC_PORT_AOC, AocNew(AOC_DESTINATION_FAKE_ALERTING_IND, t, Reported(live)));
      return;
    case CC_DESTINATION_ACTIVATED_REQ:
      OnActivated(ctx, t, node);
      return;
    case CC_DESTINATION_CLEARED_REQ:
      OnCleared(ctx, t, node, m);
      return;
    case CC_GET_CFU_DESTINATION_REQ:
      OnForwarding(ctx, t, live, m, 1, CC_GET_CFU_DESTINATION_CONF);
      return;
    case CC_GET_CFNA_DESTINATION_REQ:
      OnForwarding(ctx, t, live, m, 2, CC_GET_CFNA_DESTINATION_CONF);
      return;
    case CC_GET_CFEC_DESTINATION_REQ:
      OnForwarding(ctx, t, live, m, 4, CC_GET_CFEC_DESTINATION_CONF);
      return;
    case CC_GET_CT_DESTINATION_REQ:
      OnTransfer(ctx, t, node, m);
      return;
    default:
      return;
  }
}

// Climbs for as long as nodes carry CC_DEST2_EXT_INFO and sends the event to each held connector
// that has a client. Nodes in between that hold none are passed over; the first node without the
// flag ends the climb.
void CcConnectorNotify(CcCtx* ctx, CcTcon* t, CcDest* n, uint16_t id) {
  for (CcDest* v = n; v && (v->Flags2 & CC_DEST2_EXT_INFO); v = Above(v)) {
    if (!(v->Flags2 & CC_DEST2_CONNECTOR_HELD) || v->Dest.Type != CC_E_DEST_TYPE_CONNECTOR) continue;
    int32_t cid = v->Dest.Id;
    auto* c = static_cast<CcConnector*>(KerHashFind(&ctx->ConnectorTable, &cid));
    if (!c || !c->Client) continue;
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, id, 64);
    CCR_S_ADR adr{t->Tid, uint32_t(v->Handle), v->Dest};
    KerMessAddIe(&m, &adr, CCR_IE_ADR, sizeof adr);
    KerMessSend(m, c->Client);
  }
}

// ---- the timers of a routed call ----

void CcRoutedOnCci(CcCtx* ctx, KerMess* m, CcDest* n) {
  CcTcon* t = n->Tcon;
  // Queue and ACD see the message first; the rest handles a destination timer on a call not yet
  // answered.
  if (CcQueueOnRoutedCci(ctx, m, n) || CcAcdOnRoutedCci(ctx, m, n)) return;
  if (m->Id != CCI_DEST_TIMER_IND || !t || t->Answered) return;
  // The timer is cleared and taken off the count in one step, because OnCleared reads
  // RunningTimers to decide whether something is still to come.
  if (n->DestTimer) {
    KerMessTimerDestroy(n->DestTimer);
    n->DestTimer = nullptr;
    t->RunningTimers--;
  }
  CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
  if (!CcRouteAgain(t, n, 1, 1)) return;
  // The node is about to get a new answer, so the old message goes, and the pointers kept beside
  // it are cleared so that none outlives it.
  KerMessRelease(n->StoredMess);
  n->StoredMess = nullptr;
  n->DestInfo = nullptr;
  n->CalledIe = n->CallingIe = n->TextIe = nullptr;
  KerMess* r = CcRouteReqNew(t, n);
  KerMessAddIeCopy(&r, KerMessFindIe(m, CC_IE_BUNDLE_DATA));
  KerMessAddIeCopy(&r, KerMessFindIe(m, CC_IE_RINGTAB_DATA));
  // An empty element whose presence alone marks the request as following a timer.
  KerMessAddIe(&r, nullptr, CC_IE_WAS_DESTINATION_TIMER, 0);
  if (n->Dest.Type == CC_E_DEST_TYPE_BUNDLE && n->Frame) CcReqAddCallInfo(&r, n->Frame, n, CC_INFO_CALLED | CC_INFO_CREDIT_SRC);
  // The re-routing set the frame's count for this one answer.
  KerPortSend(CC_PORT_DB, r);
  (void)ctx;
}
