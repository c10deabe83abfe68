// Reserve users: a caller who found a user busy, not answering or queued waits for that user; when
// the user is free, the call-back service connects the two, one waiter at a time. Waiters time out
// after the user's reserve time; the offer itself is a service destination in place of the node
// that failed.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Holds one record per reserved user, with its waiters in order of arrival. A reservation adds a
// waiter and asks the database port for the user's properties; the answer either starts the
// call-back at once or arms the waiter's timer. WaitId is the id of the waiter whose call-back is
// running, or -1, and keeps a second one from starting until CcRuOnCallBackDone clears it. A
// record with no waiters and no running call-back gets deleted, so several functions here can free
// the user they were given.
void Trace(CcRuUser* u, int32_t type) {
  if (!KerTraceIsOn(KER_TRACE_ID_CC_RU_USER)) return;
  CC_RU_USER_CONTENTS c{u->UserId,
                        CC_E_RU_TYPE(type),
                        u->WaitId,
                        int32_t(u->WaitIncoming),
                        int32_t(u->Waiters.count),
                        -1,
                        -1,
                        -1,
                        -1};
  // The trace has room for the first four waiters; slots without a waiter keep the -1 set above,
  // while the count still gives the full number.
  int32_t* users[4] = {&c.User0, &c.User1, &c.User2, &c.User3};
  int i = 0;
  for (KerListNode* l = u->Waiters.first; l && i < 4; l = l->next)
    *users[i++] = static_cast<CcRuWaiter*>(l->item)->SrcUser;
  KerTraceWriteData(KER_TRACE_ID_CC_RU_USER, &c, sizeof c);
}

CcRuUser* Find(CcCtx* ctx, int32_t userId) {
  return static_cast<CcRuUser*>(KerHashFind(&ctx->RuUserTable, &userId));
}

CcRuWaiter* FindWaiter(CcRuUser* u, int32_t id) {
  for (KerListNode* l = u->Waiters.first; l; l = l->next)
    if (static_cast<CcRuWaiter*>(l->item)->Id == id) return static_cast<CcRuWaiter*>(l->item);
  return nullptr;
}

bool HasQueueUser(CcCtx* ctx, int32_t userId) {
  return KerHashFind(&ctx->QueueUserTable, &userId) != nullptr;
}

// Leaves the hash table to the caller, because it serves both UserDelete, which unlinks the record
// first, and the clearing of the whole table.
void UserFree(CcRuUser* u) {
  while (auto* w = static_cast<CcRuWaiter*>(KerListPopFront(&u->Waiters))) {
    KerMessTimerDestroy(w->Timer);
    free(w);
  }
  free(u);
}

void UserDelete(CcRuUser* u) {
  Trace(u, CC_E_RU_TYPE_DELETED);
  KerHashRemove(&u->TableEntry);
  UserFree(u);
}

// The next call-back, unless one runs, the user waits for its incoming activity or is busy.
void NextIfFree(CcRuUser* u) {
  if (u->WaitId == -1 && !u->WaitIncoming && !HasQueueUser(u->Ctx, u->UserId))
    CcRuCallBack(u);
  else
    Trace(u, CC_E_RU_TYPE_DISPOSE_IGNORED);
}

}  // namespace

void CcRuOnReserveInd(CcCtx* ctx, KerMess* m) {
  auto* r =
      static_cast<const IE_S_RESERVE_USER*>(CcIeFindRecord(m, CC_IE_RESERVE_USER, sizeof(IE_S_RESERVE_USER)));
  if (!r) {
    CcError(ctx, CC_E_ERROR_NO_IE, CC_IE_RESERVE_USER, m);
    return;
  }
  CcRuUser* u = Find(ctx, r->DstUser);
  if (!u) {
    u = static_cast<CcRuUser*>(calloc(1, sizeof(CcRuUser)));
    u->UserId = r->DstUser;
    u->Ctx = ctx;
    // Taken from the reservation that creates the record; later reservations for the same user do
    // not change it.
    u->WaitIncoming = r->WaitIncoming != 0;
    u->WaitId = -1;
    KerListInit(&u->Waiters);
    KerHashEntryInit(&u->TableEntry, u);
    KerHashInsert(&ctx->RuUserTable, &u->TableEntry);
    Trace(u, CC_E_RU_TYPE_CREATED);
  }
  // A source user waits once per destination user. A repeated reservation is dropped, and the
  // first keeps its place, tone, stations and timer.
  for (KerListNode* l = u->Waiters.first; l; l = l->next)
    if (static_cast<CcRuWaiter*>(l->item)->SrcUser == r->SrcUser) return;
  auto* w = static_cast<CcRuWaiter*>(calloc(1, sizeof(CcRuWaiter)));
  KerListNodeInit(&w->Link, w);
  w->SrcUser = r->SrcUser;
  w->Tone = r->Tone;
  w->SrcStation = r->SrcStation;
  w->DstStation = r->DstStation;
  // Messages name the waiter by user id and this id instead of by pointer, so an answer or timer
  // that arrives after the waiter has gone finds nothing and does no harm.
  w->Id = CcDestHandleNext(ctx);
  KerListPushBack(&u->Waiters, &w->Link);
  Trace(u, CC_E_RU_TYPE_ITEM_ADDED);
  KerMess* q = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_REQ, 64);
  KerMessAddIe(&q, &u->UserId, CC_IE_USER_ID, sizeof u->UserId);
  KerMessAddIe(&q, &w->Id, IE_REFERENCE, sizeof w->Id);
  KerPortSend(CC_PORT_DB, q);
}

void CcRuOnPropConf(CcCtx* ctx, KerMess* m) {
  auto* user = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  auto* ref = static_cast<const int32_t*>(CcIeFindRecord(m, IE_REFERENCE, 4));
  auto* p = static_cast<const CC_IE_S_RESERVE_USER_PROP*>(
      CcIeFindRecord(m, CC_IE_RESERVE_USER_PROP, sizeof(CC_IE_S_RESERVE_USER_PROP)));
  if (!user || !ref || !p) return;
  CcRuUser* u = Find(ctx, *user);
  CcRuWaiter* w = u ? FindWaiter(u, *ref) : nullptr;
  if (!w) return;
  if (w->DstStation == -1) w->DstStation = p->Station;
  // Only the head of the list may be called back here; a later waiter gets a timer even when the
  // user is free. CcRuCallBack frees w, hence the immediate return.
  if (u->Waiters.first->item == w && u->WaitId == -1 && !u->WaitIncoming && !HasQueueUser(ctx, u->UserId)) {
    CcRuCallBack(u);
    return;
  }
  // Minutes; a time beyond the timer's range waits as long as the timer can.
  int64_t ms = int64_t(p->Timeout) * CC_RU_TIMEOUT_UNIT_MS;
  // The product is formed in 64 bits so that it can be clamped before the cast. A negative time
  // becomes 0, and the upper limit of 4294967295 ms is about 49.7 days.
  if (ms < 0) ms = 0;
  if (ms > int64_t(UINT32_MAX)) ms = int64_t(UINT32_MAX);
  // A second answer for the same waiter replaces its timer, so the waiting time starts again.
  KerMessTimerDestroy(w->Timer);
  KerMess* t = KerMessNew(KER_MESS_GROUP_CCI, CCI_RESERVE_USER_TIMER_IND, 64);
  KerMessAddIe(&t, &u->UserId, CC_IE_USER_ID, sizeof u->UserId);
  KerMessAddIe(&t, &w->Id, IE_REFERENCE, sizeof w->Id);
  w->Timer = CcPostAfter(uint32_t(ms), t);
}

void CcRuOnTimer(CcCtx* ctx, KerMess* m) {
  auto* user = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  auto* ref = static_cast<const int32_t*>(CcIeFindRecord(m, IE_REFERENCE, 4));
  CcRuUser* u = user && ref ? Find(ctx, *user) : nullptr;
  CcRuWaiter* w = u ? FindWaiter(u, *ref) : nullptr;
  if (w) CcRuWaiterRemove(u, w);
}

// Takes the first waiter off the list and asks for a call with two legs: leg 0 to the waiter, leg
// 1 to the reserved user, each with the other side's station as its origin. With no waiter left it
// deletes an idle user instead, so u may be gone on return.
void CcRuCallBack(CcRuUser* u) {
  auto* w = static_cast<CcRuWaiter*>(u->Waiters.first ? u->Waiters.first->item : nullptr);
  if (!w) {
    if (u->WaitId == -1) UserDelete(u);
    return;
  }
  Trace(u, CC_E_RU_TYPE_CALLED);
  CcCbInit init{};
  init.Pars[0].Flags = SS_E_CB_LEG_FLAGS_FORCE_QUEUE | SS_E_CB_LEG_FLAGS_DISABLE_FORWARDING;
  init.Pars[0].StationFrom = w->DstStation;
  init.Pars[0].Dest = CC_S_DEST{CC_E_DEST_TYPE_USER, w->SrcUser};
  init.Pars[0].Tone = w->Tone;
  init.Pars[1].StationFrom = w->SrcStation;
  init.Pars[1].Dest = CC_S_DEST{CC_E_DEST_TYPE_USER, u->UserId};
  init.Pars[1].Tone = -1;
  init.Flags = SS_E_CB_FLAGS_AUTO_ACTIVATE;
  init.SecondStart = CB_E_SECOND_START_ACTIVE;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CB, CB_CREATE_REQ, 512);
  // The same pair comes back to CcRuOnCallBackDone as recordId and sequence.
  int32_t ref[2] = {u->UserId, w->Id};
  KerMessAddIe(&m, ref, IE_REFERENCE, sizeof ref);
  CcCbInitAppend(&m, &init);
  KerPortSend(CC_PORT_SS, m);
  // Must be set before the waiter is removed: with WaitId still -1, removing the last waiter would
  // delete the user while its call-back runs.
  u->WaitId = w->Id;
  Trace(u, CC_E_RU_TYPE_WAIT_ID_CHANGED);
  CcRuWaiterRemove(u, w);
}

// May free u as well, when this was the last waiter and no call-back runs. A null w leaves just
// that check.
void CcRuWaiterRemove(CcRuUser* u, CcRuWaiter* w) {
  if (w) {
    KerListRemove(&w->Link);
    KerMessTimerDestroy(w->Timer);
    free(w);
    Trace(u, CC_E_RU_TYPE_ITEM_REMOVED);
  }
  if (!u->Waiters.count && u->WaitId == -1) UserDelete(u);
}

void CcRuOnCallBackDone(CcCtx* ctx, uint32_t recordId, uint32_t sequence) {
  CcRuUser* u = Find(ctx, int32_t(recordId));
  // A late or repeated report is dropped. With waiters 7 and 8, the end of 7 starts 8 and sets
  // WaitId to 8; a second report for 7 then no longer matches.
  if (!u || u->WaitId == -1 || u->WaitId != int32_t(sequence)) return;
  u->WaitId = -1;
  Trace(u, CC_E_RU_TYPE_WAIT_ID_CHANGED);
  // With no waiter left this call deletes the user. If the user is busy, the record stays until
  // CcRuQueueUserGone.
  if (!u->WaitIncoming && !HasQueueUser(ctx, u->UserId)) CcRuCallBack(u);
}

// Just lifts the block. The next call-back starts from a later event, such as CcRuQueueUserGone or
// a property answer.
void CcRuWaitIncomingEnd(CcCtx* ctx, int32_t userId) {
  CcRuUser* u = Find(ctx, userId);
  if (!u || !u->WaitIncoming) return;
  u->WaitIncoming = 0;
  Trace(u, CC_E_RU_TYPE_WAIT_INCOMING_CHANGED);
}

void CcRuQueueUserGone(CcCtx* ctx, int32_t userId) {
  if (CcRuUser* u = Find(ctx, userId)) NextIfFree(u);
}

void CcRuRemovePair(CcCtx* ctx, int32_t a, int32_t b) {
  CcRuUser* u = Find(ctx, a);
  if (!u) return;
  for (KerListNode* l = u->Waiters.first; l;) {
    auto* w = static_cast<CcRuWaiter*>(l->item);
    // The link lies inside the waiter, so the next node is read before the free. CcRuWaiterRemove
    // is not used in this loop because it could delete u, which is still read below.
    l = l->next;
    if (w->SrcUser != b) continue;
    KerListRemove(&w->Link);
    KerMessTimerDestroy(w->Timer);
    free(w);
    Trace(u, CC_E_RU_TYPE_ITEM_REMOVED);
  }
  if (!u->Waiters.count && u->WaitId == -1) UserDelete(u);
}

int CcRuOffer(CcCtx* ctx, CcDest* n, int32_t type) {
  CcTcon* t = n->Tcon;
  if (!t) return 0;
  // 1. The user and, when the answer or the queue item names exactly one, the station.
  int32_t user = n->Dest.Id, station = -1;
  // With several stations, or none, station stays -1 and the offer names the user alone.
  if (n->StoredMess && KerMessCountIe(n->StoredMess, CC_IE_STATION_DEST) == 1) {
    if (auto* sd = static_cast<const CcStationDestIe*>(
            CcIeFindRecord(n->StoredMess, CC_IE_STATION_DEST, sizeof(CcStationDestIe))))
      station = sd->StationId;
  } else if (n->QueueItem && n->QueueItem->StationCount == 1) {
    station = n->QueueItem->Stations[0].StationId;
  }
  // 2. The call routes again for the one answer of the offer.
  if (!CcRouteAgain(t, n, 1, 1)) return 0;
  // 3.
  t->FwFlags = (t->FwFlags | CC_FW_FORWARDED) & ~uint32_t(CC_FW_BUNDLE);
  t->RouteFlags &= ~uint32_t(CC_ROUTE_RESTART);
  // The new node takes the old one's place in the tree, so its parent, frame and parameter are
  // read before CcDestDestroy ends n.
  CcDest* parent = n->Parent;
  CcExpandFrame* frame = n->Frame;
  int32_t par = n->DestPar;
  CcDestDestroy(n, nullptr);
  // 4.
  CcDest* r = CcDestCreate(ctx, parent, nullptr, frame, nullptr);
  if (!r) {
    CcRouteAgainEnd(ctx, t);
    return 0;
  }
  r->Dest = CC_S_DEST{CC_E_DEST_TYPE_SERVICE, CC_SS_SERVICE_RESERVE_USER};
  r->StateFlags =
      (r->StateFlags | CC_DEST_STATE_SERVICE) & ~(CC_DEST_STATE_QUEUE_MODE | CC_DEST_STATE_QUEUE_FIRST);
  r->Flags2 |= CC_DEST2_FW_USER;
  r->DestPar = par;
  r->Depth = 1;
  // 5. The service is asked through SS with the reservation in its extra parameters.
  KerMess* q = CcRouteReqNew(t, r);
  IE_S_SS_RESERVE_USER ru{SS_E_RESERVE_USER_TYPE(type), user, station};
  void* extra = KerMessAddIe(&q, nullptr, SS_IE_EXTRA_PARAMETERS, 0);
  KerMessAddChildIe(&q, &extra, &ru, SS_IE_RESERVE_USER, sizeof ru);
  KerPortSend(CC_PORT_SS, q);
  return 1;
}

void CcRuFreeAll(CcCtx* ctx) {
  KerHashClear(&ctx->RuUserTable, [](void* item) { UserFree(static_cast<CcRuUser*>(item)); });
}
