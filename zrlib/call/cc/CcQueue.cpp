// User call queues: a call to a busy user waits in the user's queue; the first waiting call tries
// the user's stations, a busy external station pauses before it is tried again, the user rests
// between calls, CP plays the queue tone, and hooked clients hear of every waiting call and may
// reorder, pull forward, cancel or put back calls. A call that ends unanswered after waiting long
// enough sends a short message.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// The short-message thread's submission (MS 0).
constexpr uint16_t kMsSetupInd = 0;
// Order keys are renumbered before they could pass the largest 32-bit value: a queue that never
// empties grows by one step per call.
constexpr int32_t kOrderKeyCeiling = INT32_MAX - CC_QUEUE_ORDER_STEP;

// One client per user: a second hook request for the same user replaces Client in the existing
// entry instead of adding another.
struct CcQueueHook {
  KerHashEntry TableEntry;  // in QueueHookTable; the key follows
  int32_t UserId;
  KER_T_HANDLE Client;
};

// States in which a call no longer waits. CALLING and ACTIVE belong here along with DELETED: a
// hooked client sees them as idle, and Move refuses to reorder them. CREATED is not final.
bool Final(int32_t s) {
  return s == CC_QUEUE_ITEM_CALLING || s == CC_QUEUE_ITEM_ACTIVE || s == CC_QUEUE_ITEM_DELETED;
}

// States in which stations are being tried or paused but the call can still be put back to QUEUED.
bool Trying(int32_t s) {
  return s == CC_QUEUE_ITEM_WAITING_ONE || s == CC_QUEUE_ITEM_TRYING;
}

// A missing cause counts as normal clearing, which is neither busy nor a reject: a try that ends
// without a cause makes its station INVALID instead of being repeated.
int32_t CauseValue(const IE_S_CAUSE* cause) {
  return cause ? cause->Value : CP_E_CAUSE_NORMAL_CALL_CLEARING;
}

// Passing conditions: a station that ends with one of these may be tried again after its
// TryTimeout.
bool BusyLike(int32_t v) {
  return v == CP_E_CAUSE_USER_BUSY || v == CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL ||
         v == CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE;
}

// A refusal by the called side. It ends the tries at all stations of the item, not just at the one
// that refused.
bool Rejected(int32_t v) {
  return v == CP_E_CAUSE_CALL_REJECT || v == CP_E_CAUSE_USER_IN_DND_MODE;
}

// Takes null, so the first or last link of an empty list can be passed straight in.
CcQueueItem* ItemAt(KerListNode* l) {
  return l ? static_cast<CcQueueItem*>(l->item) : nullptr;
}

CcQueueUser* UserFind(CcCtx* ctx, int32_t id) {
  return static_cast<CcQueueUser*>(KerHashFind(&ctx->QueueUserTable, &id));
}

CcQueueHook* HookFind(CcCtx* ctx, int32_t id) {
  return static_cast<CcQueueHook*>(KerHashFind(&ctx->QueueHookTable, &id));
}

// The live node that holds the item, or none.
CcDest* ItemNode(const CcQueueItem* item) {
  CcDest* n = CcDestFind(item->Ctx, uint32_t(item->Dst));
  // The handle can still lead to a node that has let go of this item, for instance after
  // CcDestQueueEnd or when the node was routed again, so the back pointer has to match too.
  return n && n->QueueItem == item ? n : nullptr;
}

// Timers and posts carry Tid and Dst instead of a pointer, so an item freed before the message
// arrives is not touched by it.
KerMess* ItemMess(uint16_t id, const CcQueueItem* item) {
  return CcAdrMessNew(id, item->Tid, item->Dst);
}

void UserTrace(CcQueueUser* u, int32_t from, int32_t to) {
  if (!KerTraceIsOn(KER_TRACE_ID_CC_QUEUE_USER)) return;
  // The lookup compares the object, not just the id: a user that is not in the table is traced
  // with a count of -1.
  bool listed = KerHashFind(&u->Ctx->QueueUserTable, &u->UserId) == u;
  CC_QUEUE_USER_CONTENTS c{u->UserId, from, to, int32_t(u->Items.count),
                           listed ? int32_t(u->Ctx->QueueUserTable.Count) : -1};
  KerTraceWriteData(KER_TRACE_ID_CC_QUEUE_USER, &c, sizeof c);
}

// Traces before assigning, so the record shows the old state as its start.
void UserSetState(CcQueueUser* u, int32_t state) {
  UserTrace(u, u->State, state);
  u->State = state;
}

// Given as both the from and the to value, these mark a trace record that reports changed contents
// and not a step between states.
enum : int32_t { CC_QUEUE_USER_COUNTS_CHANGED = 2, CC_QUEUE_ITEM_STAT_CHANGED = 2 };

// The first item turns a CREATED user to NORMAL; later changes of the item list only leave a
// trace.
void CountsChanged(CcQueueUser* u) {
  if (u->State == CC_QUEUE_USER_CREATED)
    UserSetState(u, CC_QUEUE_USER_NORMAL);
  else
    UserTrace(u, CC_QUEUE_USER_COUNTS_CHANGED, CC_QUEUE_USER_COUNTS_CHANGED);
}

void ItemTrace(const CcQueueItem* item, int32_t from, int32_t to) {
  if (!KerTraceIsOn(KER_TRACE_ID_CC_QUEUE_ITEM)) return;
  struct {
    CC_QUEUE_ITEM_CONTENTS head;
    int32_t stations[64][2];
  } rec{};
  // The record has room for 64 stations; an item with more is traced with its first 64.
  int32_t n = item->StationCount < 64 ? item->StationCount : 64;
  rec.head = {item->QueueUser ? item->QueueUser->UserId : -1, item->Tid, item->Dst, from, to, n};
  for (int32_t i = 0; i < n; ++i) {
    rec.stations[i][0] = item->Stations[i].StationId;
    rec.stations[i][1] = item->Stations[i].State;
  }
  // Writes only the part in use: with 3 stations that is the head plus 24 bytes.
  KerTraceWriteData(KER_TRACE_ID_CC_QUEUE_ITEM, &rec, uint32_t(sizeof rec.head + size_t(n) * 8));
}

// The trace is taken before the assignment, so it shows the station in the state it is leaving.
void StationSetState(CcQueueItem* item, int32_t index, int32_t state) {
  ItemTrace(item, CC_QUEUE_ITEM_STAT_CHANGED, CC_QUEUE_ITEM_STAT_CHANGED);
  item->Stations[index].State = state;
}

// May be called in any user state: only RELAXING returns to NORMAL. The pointer is cleared because
// UserFree and the next StartRelax destroy the timer again.
void StopRelax(CcQueueUser* u) {
  if (u->State == CC_QUEUE_USER_RELAXING) UserSetState(u, CC_QUEUE_USER_NORMAL);
  KerMessTimerDestroy(u->RelaxTimer);
  u->RelaxTimer = nullptr;
}

// Begins the rest anew, dropping one that still runs. The timer message carries the user id, and
// CcOnQueueRelaxTimer looks the user up again, so a user deleted meanwhile does no harm.
void StartRelax(CcQueueUser* u) {
  StopRelax(u);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_QUEUE_RELAX_TIMER_IND, 32);
  KerMessAddIe(&m, &u->UserId, CC_IE_USER_ID, sizeof u->UserId);
  u->RelaxTimer = CcPostAfter(uint32_t(u->RelaxTimeout), m);
  // Without a timer the user must not become RELAXING, as nothing would end that state and
  // UserCheck would return early from then on.
  if (u->RelaxTimer) UserSetState(u, CC_QUEUE_USER_RELAXING);
}

// The tone is wanted while at least one item is QUEUED, otherwise it is -1. CP hears only of
// changes: with tone 5 the first waiting call sends 5, a second sends nothing, and when the last
// one stops waiting -1 is sent.
void ToneUpdate(CcQueueUser* u) {
  int32_t tone = -1;
  for (KerListNode* l = u->Items.first; l; l = l->next)
    if (ItemAt(l)->State == CC_QUEUE_ITEM_QUEUED) tone = u->Tone;
  if (tone == u->CurrentTone) return;
  u->CurrentTone = tone;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_QUEUE_TONE_IND, 64);
  IE_S_CC_QUEUE_TONE qt{u->UserId, tone};
  KerMessAddIe(&m, &qt, CC_IE_QUEUE_TONE, sizeof qt);
  KerPortSend(CC_PORT_CP, m);
}

// Posts to the own thread instead of calling NextDest directly, so the current step finishes
// first. The item may change in between, which is why NextDest checks its state again. The item
// needs a QueueUser.
void PostNextDest(CcQueueItem* item) {
  KerMess* m = ItemMess(CCI_QUEUE_NEXT_DEST_IND, item);
  KerMessAddIe(&m, &item->QueueUser->UserId, CC_IE_USER_ID, sizeof(int32_t));
  KerMessSend(m, KerGetCurrentHandle());
}

// Releases what the item owns: its timers, its stations and its reference on the Identity message.
// The caller must have unlinked it from the user's list and cleared the pointer of the node or
// Tcon that held it.
void ItemFree(CcQueueItem* item) {
  KerMessTimerDestroy(item->StateTimer);
  for (int32_t i = 0; i < item->StationCount; ++i) KerMessTimerDestroy(item->Stations[i].StationTimer);
  KerMessRelease(item->Identity);
  free(item->Stations);
  free(item);
}

// Frees the items still listed without state changes or reports, so nodes and Tcons must no longer
// point to them.
void UserFree(CcQueueUser* u) {
  KerMessTimerDestroy(u->RelaxTimer);
  while (auto* item = static_cast<CcQueueItem*>(KerListPopFront(&u->Items))) ItemFree(item);
  free(u);
}

// The tone and the state are reported while the user is still in the table. The context and id are
// copied first because the last two calls come after the user is freed and get only the id. The
// caller must not use u afterwards.
void UserDelete(CcQueueUser* u) {
  ToneUpdate(u);
  UserSetState(u, CC_QUEUE_USER_DELETED);
  KerHashRemove(&u->TableEntry);
  CcCtx* ctx = u->Ctx;
  int32_t id = u->UserId;
  UserFree(u);
  CcRuQueueUserGone(ctx, id);
  CcAcdQueueUserGone(ctx, id);
}

// Decides what the user does next once something has ended. A resting user is left to its timer,
// and one whose first item is not QUEUED is still occupied. A waiting first item is tried at once,
// or after the rest if RelaxTimeout is set. The user may be freed here, so this must be the
// caller's last use of it.
void UserCheck(CcQueueUser* u) {
  if (u->State == CC_QUEUE_USER_RELAXING) return;
  if (CcQueueItem* first = ItemAt(u->Items.first)) {
    if (first->State != CC_QUEUE_ITEM_QUEUED) return;
    if (u->RelaxTimeout == 0)
      PostNextDest(first);
    else
      StartRelax(u);
    return;
  }
  // An empty queue is dropped at once if there is no rest time or queueing is off. Otherwise the
  // user rests first, and since CcQueueAdd treats a resting user as occupied, a call arriving in
  // that time can still queue. The relax timer then deletes the user if nobody came.
  if (u->RelaxTimeout == 0 || !u->QueueEnabled) {
    UserDelete(u);
  } else {
    StartRelax(u);
  }
}

// ---- reports to the hooked client ----

void AddCallState(KerMess** m, const CcQueueItem* item) {
  // WAITING_ONE is shown as queued, not as alerting: its tries were stopped and a station is
  // pausing before the next one.
  int32_t state = Final(item->State)                    ? CTI_E_CALL_STATE_IDLE
                  : item->State == CC_QUEUE_ITEM_TRYING ? CTI_E_CALL_STATE_ALERT
                                                        : CTI_E_CALL_STATE_QUEUED;
  CTI_S_CALL_STATE cs{CTI_E_CALL_DIRECTION_OUT, state, CTI_E_HOLD_ACTIVE};
  KerMessAddIe(m, &cs, CTI_IE_CALL_STATE, sizeof cs);
}

// Notify collects what changed since the last report: 0x02 the state, 0x10 the order key, 0x20 the
// origin address, 0x40 the caller's data, 0x80 the CR. Each part is added only if its bit is set.
void ItemNotify(CcQueueItem* item) {
  uint32_t notify = item->Notify;
  // Cleared before the early returns, so changes made while no client is hooked are dropped, not
  // saved up. Hook asks for a fresh report itself.
  item->Notify = 0;
  // A call that no longer waits is reported only if its state change is part of the report; a mere
  // change of its key is not worth one.
  if (!notify || (Final(item->State) && !(notify & 0x02)) || !item->QueueUser) return;
  CcQueueHook* hook = HookFind(item->Ctx, item->QueueUser->UserId);
  if (!hook) return;
  CcTcon* t = CcTconFind(item->Ctx, item->Tid);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_QUEUE_INFO_IND, 512);
  uint32_t dst = uint32_t(item->Dst);
  KerMessAddIe(&m, &dst, CP_IE_DESTINATION_HANDLE, sizeof dst);
  KerMessAddIe(&m, &item->QueueUser->UserId, CC_IE_USER_ID, sizeof(int32_t));
  if (notify & 0x02) AddCallState(&m, item);
  if (notify & 0x10) KerMessAddIe(&m, &item->OrderKey, CTI_IE_QUEUE_POSITION, sizeof item->OrderKey);
  if ((notify & 0x20) && t) {
    // The origin from the stored message has precedence; the calling address of the root frame
    // stands in when there is none.
    void* origin = t->StoredMess[0] ? KerMessFindIe(t->StoredMess[0], CP_IE_ORIGIN_ADDRESS) : nullptr;
    if (origin)
      KerMessAddIeCopy(&m, origin);
    else if (t->RootFrame)
      CcHeldAddressAppend(&m, &t->RootFrame->CallingAddress, CP_IE_ORIGIN_ADDRESS);
  }
  if (notify & 0x40) {
    CcDest* n = ItemNode(item);
    if (n && !(n->Flags & CC_DEST_OWN) && n->Frame)
      CcReqAddCallInfo(&m, n->Frame, n, CC_INFO_CALLING | CC_INFO_CALLING_NAME);
    if (t && t->CtReq) KerMessAddIeCopy(&m, KerMessFindIe(t->CtReq, CP_IE_CT_RET_ADDRESS));
  }
  if ((notify & 0x80) && t) KerMessAddIe(&m, &t->DestCr, CP_IE_CR, sizeof t->DestCr);
  KerMessSend(m, hook->Client);
}

// Asks the DB who the waiting caller is; the answer becomes the item's Identity.
void AskIdentity(CcQueueItem* item) {
  // QueueDst is the handle of the caller's own node, noted when the item was made. If that node is
  // gone, nobody is asked.
  CcDest* own = CcDestFind(item->Ctx, uint32_t(item->QueueDst));
  if (!own || !own->Tcon) return;
  CcTcon* t = own->Tcon;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_QUEUE_IDENTIFY_NUM_REQ, 512);
  uint32_t dst = uint32_t(item->Dst);
  KerMessAddIe(&m, &dst, CP_IE_DESTINATION_HANDLE, sizeof dst);
  KerMessAddIe(&m, &item->QueueUser->UserId, CC_IE_USER_ID, sizeof(int32_t));
  // On its own node the caller is described by the root frame's calling address and the origin
  // data; on another node by that node's called party.
  if (own->Flags & CC_DEST_OWN) {
    if (t->RootFrame) CcHeldAddressAppend(&m, &t->RootFrame->CallingAddress, CP_IE_CALLING_ADDRESS);
    KerMessAddIe(&m, &t->OriginInfo, CC_IE_DEST_INFO, sizeof t->OriginInfo);
  } else if (own->Frame) {
    CcReqAddCallInfo(&m, own->Frame, own, CC_INFO_CALLED);
    // The party called at that node is the one waiting here, so its address is relabelled as the
    // calling address the DB is asked about.
    if (void* called = KerMessFindIe(m, CP_IE_CALLED_ADDRESS))
      KerIeHeader(called)->Type = CP_IE_CALLING_ADDRESS;
    if (own->DestInfo) KerMessAddIe(&m, own->DestInfo, CC_IE_DEST_INFO, sizeof(IE_S_DEST_INFO));
  }
  KerPortSend(CC_PORT_DB, m);
}

// The bits are copied first because ItemNotify clears them. 0xF2 covers the five parts ItemNotify
// can add. The DB is asked for the caller only when 0x04 is set without 0x40: the 0xFC of a new
// item contains both, so its caller is reported directly.
void ItemChanged(CcQueueItem* item) {
  uint32_t before = item->Notify;
  if (before & 0xF2) ItemNotify(item);
  if ((before & 0x04) && !(before & 0x40) && item->QueueUser) AskIdentity(item);
}

// ---- item states ----

// The queue timer of a waiting item: the longest wait, or, when the caller may reserve the user
// instead, the reserve-user wait (at least 100 ms) for a user the caller dialled directly.
void ItemStartTimer(CcQueueItem* item) {
  // An earlier timer is dropped first, so an item that is queued again starts its wait from the
  // beginning.
  KerMessTimerDestroy(item->StateTimer);
  item->StateTimer = nullptr;
  CcQueueUser* u = item->QueueUser;
  int32_t ms = u ? u->MaxTime : 0;
  uint16_t id = CCI_QUEUE_MAX_TIMER_IND;
  CcDest* n = ItemNode(item);
  if (u && u->ReserveEnabled && n && !(n->Flags & CC_DEST_OWN) && n->Tcon) {
    CcTcon* t = n->Tcon;
    int32_t ru = t->RouteProps.ReserveUserQueueTimeout;
    // The reserve wait is used only if it comes before the longest wait or there is no longest
    // wait. With MaxTime 30000, a reserve time of 20000 gives the reserve timer after 20000 ms,
    // while 40000 keeps the max timer at 30000. With MaxTime 0, a reserve time of 50 gives 100 ms.
    if (!(t->RouteFlags & CC_ROUTE_NO_RESERVE_USER) &&
        t->RouteProps.Flags.RESERVE_USER_QUEUE == CC_E_FLAG_YES && (ru < u->MaxTime || u->MaxTime == 0) &&
        n->Dest.Type != CC_E_DEST_TYPE_RING_GROUP && n->Dest.Type != CC_E_DEST_TYPE_BUNDLE &&
        n->Dest.Type != CC_E_DEST_TYPE_RING_TAB) {
      // Climbs by Parent inside a frame and by ParentNode from frame to frame. The reserve timer
      // is chosen on reaching a frame without a ParentNode, the top of the call.
      CcDest* a = n;
      for (;;) {
        if (a->Parent) {
          a = a->Parent;
          continue;
        }
        if (!a->Frame) break;  // the chain ends at a node without frame: the longest wait stays
        if (!a->Frame->ParentNode) {
          id = CCI_QUEUE_RU_TIMER_IND;
          ms = ru < 100 ? 100 : ru;
          break;
        }
        a = a->Frame->ParentNode;
      }
    }
  }
  // A time of 0 means the call may wait without limit, so no timer is started.
  if (ms <= 0) return;
  item->StateTimer = CcPostAfter(uint32_t(ms), ItemMess(id, item));
}

// The place where an item changes state: it keeps the queue timer, the pending report bits and the
// waiting reservations in step. Assigning State directly would leave a timer running or a client
// uninformed.
void ItemSetState(CcQueueItem* item, int32_t state) {
  int32_t old = item->State;
  ItemTrace(item, old, state);
  // Setting the same state again is traced but has no other effect; in particular, the wait of a
  // QUEUED item does not start over.
  if (old == state) return;
  item->State = state;
  if (state == CC_QUEUE_ITEM_ACTIVE && item->QueueUser)
    CcRuWaitIncomingEnd(item->Ctx, item->QueueUser->UserId);
  // The wait timer runs only in QUEUED: it starts on entering that state and is destroyed on
  // leaving it.
  if (state == CC_QUEUE_ITEM_QUEUED) {
    ItemStartTimer(item);
  } else if (old == CC_QUEUE_ITEM_QUEUED) {
    KerMessTimerDestroy(item->StateTimer);
    item->StateTimer = nullptr;
  }
  bool oldFinal = Final(old), newFinal = Final(state);
  // A new item that goes straight to CALLING gets no state bit, so its 0xFC leads to no report: to
  // the client it never waited. Going to QUEUED instead makes 0xFF, a full report. A waiting item
  // that turns final gets 0x03, so the client learns it is over.
  if (old == CC_QUEUE_ITEM_CREATED || oldFinal) {
    if (!newFinal) item->Notify |= 0x03;
  } else {
    item->Notify |= newFinal ? 0x03 : 0x02;
  }
  if (state != CC_QUEUE_ITEM_DELETED) ItemChanged(item);
}

// Ends a pause only: TRYING and INVALID keep their state, while the timer is dropped in every
// case.
void StationStop(CcQueueStation* s) {
  if (s->State == CC_QUEUE_STATION_WAITING) s->State = CC_QUEUE_STATION_IDLE;
  KerMessTimerDestroy(s->StationTimer);
  s->StationTimer = nullptr;
}

// Pauses one station for its TryTimeout. The message names the station by id because StationTimer
// searches for it again when the time is up.
void StationWait(CcQueueItem* item, int32_t index) {
  CcQueueStation* s = &item->Stations[index];
  if (s->State == CC_QUEUE_STATION_WAITING) StationStop(s);
  KerMess* m = ItemMess(CCI_QUEUE_STATION_TIMER_IND, item);
  KerMessAddIe(&m, &s->StationId, CC_IE_STATION_ID, sizeof s->StationId);
  s->StationTimer = CcPostAfter(uint32_t(s->TryTimeout), m);
  StationSetState(item, index, CC_QUEUE_STATION_WAITING);
}

// Tells CP about the call's destination; a value of 0 sends the indication without a cause.
void SendDestIndCause(CcTcon* t, int32_t value) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 128);
  CC_S_ADR adr{t->DestCr, t->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  // A nonzero result means the indication is not to be sent from here, so it is released instead.
  if (CcDestIndFinish(t, &m)) {
    KerMessRelease(m);
    return;
  }
  if (value != 0) {
    IE_S_CAUSE c{CP_E_CAUSE_TYPE_NONE, value, {}};
    KerMessAddIe(&m, &c, CP_IE_CAUSE, sizeof c);
  }
  KerPortSend(CC_PORT_CP, m);
}

// The tries of a waiting item end and it waits again.
void BackToQueued(CcQueueItem* item) {
  // The tries have to be stopped first: that sets the stations back to IDLE, and the next round
  // calls only stations that are IDLE or WAITING.
  if (CcDest* n = ItemNode(item); n && !(n->Flags & CC_DEST_OWN)) CcDestQueueStopCalls(n, 0);
  ItemSetState(item, CC_QUEUE_ITEM_QUEUED);
}

// Finds the user or creates it with defaults: busy signalling on, queueing off through the zeroed
// memory, no tone and no short-message destination. CcQueueAdd then overwrites these if the answer
// brings parameters.
CcQueueUser* UserGet(CcCtx* ctx, int32_t id) {
  if (CcQueueUser* u = UserFind(ctx, id)) return u;
  auto* u = static_cast<CcQueueUser*>(calloc(1, sizeof(CcQueueUser)));
  u->UserId = id;
  u->State = CC_QUEUE_USER_CREATED;
  u->Ctx = ctx;
  u->MaxItems = CC_QUEUE_MAX_ITEMS_DEFAULT;
  u->BusyEnabled = 1;
  u->Tone = -1;
  u->CurrentTone = -1;
  u->SmsDest = CC_S_DEST{CC_E_DEST_TYPE_DISABLED, 0};
  KerListInit(&u->Items);
  KerHashEntryInit(&u->TableEntry, u);
  KerHashInsert(&ctx->QueueUserTable, &u->TableEntry);
  return u;
}

// CC_IE_QUEUE_PARAMS: the fixed record, then the short-message text up to its zero byte inside
// the field (a text without one is taken as empty).
const CC_S_QUEUE_PARAMS* ReadParams(KerMess* m, const char** text) {
  void* ie = KerMessFindIe(m, CC_IE_QUEUE_PARAMS);
  // Too short a field counts as missing, and then text is left alone, so the caller has to preset
  // it. The results point into the message and live no longer than it does.
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(CC_S_QUEUE_PARAMS)) return nullptr;
  const char* t = static_cast<const char*>(ie) + sizeof(CC_S_QUEUE_PARAMS);
  size_t room = size_t(KerIeHeader(ie)->Len) - sizeof(CC_S_QUEUE_PARAMS);
  *text = memchr(t, 0, room) ? t : "";
  return static_cast<const CC_S_QUEUE_PARAMS*>(ie);
}

// The test must stay the same as in the loop of CcQueueAdd that fills Stations: this count sizes
// the array, and a looser test there would write past its end.
int32_t StationDestCount(KerMess* m) {
  int32_t n = 0;
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie))
    if (KerIeHeader(ie)->Type == CC_IE_STATION_DEST &&
        uint32_t(KerIeHeader(ie)->Len) >= sizeof(CcStationDestIe))
      n++;
  return n;
}

// A station's TriedHandle is -1 while no try of it is running.
int32_t StationByHandle(const CcQueueItem* item, int32_t handle) {
  for (int32_t i = 0; i < item->StationCount; ++i)
    if (item->Stations[i].TriedHandle == handle) return i;
  return -1;
}

// Tells whether another station can still take the call; a pausing station counts. With except -1
// all stations are looked at.
bool OtherValid(const CcQueueItem* item, int32_t except) {
  for (int32_t i = 0; i < item->StationCount; ++i)
    if (i != except && item->Stations[i].State != CC_QUEUE_STATION_INVALID) return true;
  return false;
}

// No queue item is made here: the node is flagged busy and gets a child of type PORT with id -1.
void Busy(CcCtx* ctx, CcDest* node, KerMess* answer) {
  node->StateFlags |= CC_DEST_STATE_BUSY;
  CC_S_DEST port{CC_E_DEST_TYPE_PORT, -1};
  CcDestCreate(ctx, node, &port, node->Frame, answer);
}

// At most MaxItems calls may wait: counted from the back, as waiting items gather there.
bool Full(const CcQueueUser* u) {
  // A limit of 0 means no limit. With limit 2, the items ACTIVE, QUEUED, QUEUED are full, while
  // ACTIVE, QUEUED are not: the total reaches 2, but only one of them waits.
  if (u->MaxItems == 0 || int32_t(u->Items.count) < u->MaxItems) return false;
  int32_t queued = 0;
  for (KerListNode* l = u->Items.last; l; l = l->prev)
    if (ItemAt(l)->State == CC_QUEUE_ITEM_QUEUED && ++queued >= u->MaxItems) return true;
  return false;
}

// Spreads the keys evenly again in list order: one step, two steps, three steps. Items whose key
// already fits are left out, so the client hears only of real changes.
void Renumber(CcQueueUser* u) {
  int32_t key = 0;
  for (KerListNode* l = u->Items.first; l; l = l->next) {
    CcQueueItem* item = ItemAt(l);
    key += CC_QUEUE_ORDER_STEP;
    if (item->OrderKey == key) continue;
    item->OrderKey = key;
    item->Notify |= 0x10;
    ItemChanged(item);
  }
}

// The key one step behind the last item, renumbering first when that would pass the ceiling.
int32_t KeyAtBack(CcQueueUser* u) {
  CcQueueItem* last = ItemAt(u->Items.last);
  if (!last) return CC_QUEUE_ORDER_STEP;
  // Above the ceiling, adding a step would overflow. After renumbering, the last key is the number
  // of items times the step, and that is read again for the result.
  if (last->OrderKey > kOrderKeyCeiling) {
    Renumber(u);
    last = ItemAt(u->Items.last);
  }
  return last->OrderKey + CC_QUEUE_ORDER_STEP;
}

// A priority item goes before the first waiting item without priority, so it stays behind running
// tries and earlier priority calls: a priority D joining A trying, B priority, C normal gives A,
// B, D, C. Without priority, or with nobody to overtake, it goes to the back.
void InsertQueued(CcQueueUser* u, CcQueueItem* item) {
  if (item->Priority) {
    for (KerListNode* l = u->Items.first; l; l = l->next) {
      CcQueueItem* other = ItemAt(l);
      if (other->State == CC_QUEUE_ITEM_QUEUED && !other->Priority) {
        KerListInsertBefore(&item->Link, l);
        return;
      }
    }
  }
  KerListPushBack(&u->Items, &item->Link);
}

// Moves a waiting item to just behind the last item at or before position (or CALLING/ACTIVE).
int Move(CcQueueItem* item, int32_t position, int start, int tryNext) {
  CcQueueUser* u = item->QueueUser;
  // 1.
  if (!u || (item->State != CC_QUEUE_ITEM_QUEUED && !Trying(item->State))) return 0;
  // Kept to see at the end whether the client has to hear of a new position.
  int32_t oldKey = item->OrderKey;
  // Taken out before the search, so the item cannot become its own predecessor.
  KerListRemove(&item->Link);
  // 2.
  KerListNode* pred = nullptr;
  for (KerListNode* l = u->Items.first; l; l = l->next) {
    CcQueueItem* other = ItemAt(l);
    // Calls in CALLING or ACTIVE are passed whatever their key, so a position of -1 means directly
    // behind them. The search stops at the first other item with a larger key.
    if (other->OrderKey <= position || other->State == CC_QUEUE_ITEM_CALLING ||
        other->State == CC_QUEUE_ITEM_ACTIVE)
      pred = l;
    else
      break;
  }
  if (pred) {
    CcQueueItem* p = ItemAt(pred);
    KerListInsertAfter(&item->Link, pred);
    CcQueueItem* next = ItemAt(item->Link.next);
    if (next) {
      // The difference is taken in 64 bits so it cannot overflow. Between the keys 100 and 200 the
      // item gets 150; between 100 and 101 there is no room, so the whole list is renumbered.
      if (int64_t(next->OrderKey) - p->OrderKey > 1)
        item->OrderKey = p->OrderKey + (next->OrderKey - p->OrderKey) / 2;
      else
        Renumber(u);
    } else if (p->OrderKey > kOrderKeyCeiling) {
      Renumber(u);
    } else {
      item->OrderKey = p->OrderKey + CC_QUEUE_ORDER_STEP;
    }
    // Behind a call that still waits, this one has lost its turn, so its tries are stopped and it
    // waits again.
    if (p->State == CC_QUEUE_ITEM_QUEUED && Trying(item->State)) BackToQueued(item);
  } else {
    // With no predecessor the item goes to the front and takes half the first key: 100 gives 50. A
    // first key of 1 would give 0, so the list is renumbered instead.
    CcQueueItem* first = ItemAt(u->Items.first);
    KerListPushFront(&u->Items, &item->Link);
    if (!first)
      item->OrderKey = CC_QUEUE_ORDER_STEP;
    else if (first->OrderKey / 2 > 0 && first->OrderKey / 2 < first->OrderKey)
      item->OrderKey = first->OrderKey / 2;
    else
      Renumber(u);
  }
  // 3.
  if (item->OrderKey != oldKey) {
    item->Notify |= 0x10;
    ItemChanged(item);
  }
  // 4.
  for (KerListNode* l = item->Link.next; l;) {
    // Calls now behind the moved item have lost their turn too and return to waiting. The next
    // link is read before the state changes.
    CcQueueItem* behind = ItemAt(l);
    l = l->next;
    if (Trying(behind->State)) BackToQueued(behind);
  }
  // 5.
  CcQueueItem* first = ItemAt(u->Items.first);
  // A rest that is running holds the first call back unless start is set. When a try does begin,
  // the rest is ended first so that its timer cannot set off a second one.
  if (tryNext && first && first->State == CC_QUEUE_ITEM_QUEUED &&
      (u->State != CC_QUEUE_USER_RELAXING || start)) {
    StopRelax(u);
    PostNextDest(first);
  }
  return 1;
}

}  // namespace

// Serves two cases: with a node, a call to the user; without one, the user's own call, which makes
// the user occupied. The result 1 means nothing was queued because the answer lacks the parameters
// or a usable station. The result 0 means the call was dealt with, also when that was by making it
// busy.
int CcQueueAdd(CcCtx* ctx, int32_t userId, CcTcon* t, int32_t handle, KerMess* answer, CcDest* node) {
  // 1.
  const char* smsText = "";
  const CC_S_QUEUE_PARAMS* params = ReadParams(answer, &smsText);
  int32_t stations = node ? StationDestCount(answer) : 0;
  if (node && (!params || stations == 0)) return 1;
  // The user makes a call: its reservations no longer wait for its incoming activity to end.
  if (!node) CcRuWaitIncomingEnd(ctx, userId);
  // A node routed again brings a new answer: its former item must not hold the user any longer.
  if (node && node->QueueItem) CcDestQueueEnd(node);
  // 3.
  CcQueueUser* u = UserGet(ctx, userId);
  // An answer without parameters, possible for the user's own call, leaves the earlier settings as
  // they are.
  if (params) {
    u->MaxItems = params->MaxItems;
    u->RelaxTimeout = params->RelaxTimeout;
    u->MaxTime = params->MaxTime;
    u->QueueEnabled = params->QueueEnabled != 0;
    u->BusyEnabled = params->BusyEnabled != 0;
    u->ReserveEnabled = params->ReserveEnabled != 0;
    u->Tone = params->Tone;
    u->SmsMinAlertTime = params->SmsMinAlertTime;
    u->SmsDest = params->SmsDest;
    strncpy(u->SmsText, smsText, CC_NA_TEXT_MAX);
    // strncpy writes no zero byte if the text fills the bound, so the end is set by hand.
    u->SmsText[CC_NA_TEXT_MAX] = 0;
  }
  // 2. ENABLE forces queueing, NO_CHANGE follows the user, DISABLE (and 3) forbid it.
  int32_t mode = node ? (node->StateFlags & CC_DEST_STATE_QUEUE_MODE) >> 1 : 2;
  bool forced = mode == 1;
  bool allowed = forced || (mode == 0 && u->QueueEnabled);
  // A resting user counts as occupied even with an empty list; otherwise a new call would cut the
  // rest short.
  bool waiting = u->Items.count > 0 || u->State == CC_QUEUE_USER_RELAXING;
  // 4.
  if (node && ((waiting && u->BusyEnabled && !allowed) || (allowed && !forced && Full(u)))) {
    // Two ways lead to busy: the user is occupied and this call may not queue, or the queue is
    // full. A forced call is exempt from the limit.
    Busy(ctx, node, answer);
    return 0;
  }
  // 5.
  auto* item = static_cast<CcQueueItem*>(calloc(1, sizeof(CcQueueItem)));
  KerListNodeInit(&item->Link, item);
  item->State = CC_QUEUE_ITEM_CREATED;
  item->Ctx = ctx;
  item->Tid = t->Tid;
  item->Dst = handle;
  item->QueueDst = t->OwnNode.Handle;
  item->OrderKey = CC_QUEUE_ORDER_STEP;
  // The start of the wait that NoAnswerMessage later compares with the least waiting time.
  item->CreatedMs = ctx->Init.NowMs();
  item->QueueUser = u;
  item->StationCount = stations;
  item->Priority = node && (node->StateFlags & CC_DEST_STATE_QUEUE_FIRST) ? 1 : 0;
  // 6. The user's own call.
  if (!node) {
    if (t->QueueItem) CcTconQueueItemRelease(t);
    // The user's own call goes to the front: UserCheck looks at the first item, so nobody waiting
    // is tried while this call lasts.
    KerListPushFront(&u->Items, &item->Link);
    t->QueueItem = item;
    CountsChanged(u);
    StopRelax(u);
    ItemSetState(item, CC_QUEUE_ITEM_ACTIVE);
    // The user is now talking, so tries still running for other calls are stopped and those calls
    // wait again.
    for (KerListNode* l = u->Items.first; l;) {
      CcQueueItem* other = ItemAt(l);
      l = l->next;
      if (other != item && Trying(other->State)) BackToQueued(other);
    }
    return 0;
  }
  // 7.
  item->Stations = static_cast<CcQueueStation*>(calloc(size_t(stations), sizeof(CcQueueStation)));
  int32_t i = 0;
  for (void* ie = KerMessFirstIe(answer); ie; ie = KerMessNextIe(answer, ie)) {
    if (KerIeHeader(ie)->Type != CC_IE_STATION_DEST ||
        uint32_t(KerIeHeader(ie)->Len) < sizeof(CcStationDestIe))
      continue;
    CcStationDestIe sd;
    memcpy(&sd, ie, sizeof sd);
    item->Stations[i++] =
        CcQueueStation{sd.StationId, sd.IsExternal != 0, sd.TryTimeout, -1, nullptr, CC_QUEUE_STATION_IDLE};
  }
  node->QueueItem = item;
  KerListPushBack(&t->QueuedNodes, &node->QueuedLink);
  // Asks for everything except the two state bits 0x01 and 0x02, which ItemSetState adds when the
  // state is worth a report.
  item->Notify = 0xFC;
  // Somebody is ahead, so the call lines up and no station is called. The key is taken before
  // inserting, while the last item is still one of the others.
  if (waiting && allowed) {
    item->OrderKey = KeyAtBack(u);
    InsertQueued(u, item);
    ItemSetState(item, CC_QUEUE_ITEM_QUEUED);
    ToneUpdate(u);
    CountsChanged(u);
    return 0;
  }
  // Getting here with an occupied user means the call may not queue and busy signalling is off: it
  // is put through beside the other calls and the rest is broken off.
  if (waiting) StopRelax(u);
  KerListPushFront(&u->Items, &item->Link);
  CcQueueItemCallStations(ctx, node, 0);
  // Calling the stations can already end the item, so the pointer is only compared and not
  // followed until it matches. TRYING can still go back to the queue, while CALLING, used when
  // queueing is not allowed or the user was occupied, cannot.
  if (node->QueueItem == item)
    ItemSetState(item, allowed && !waiting ? CC_QUEUE_ITEM_TRYING : CC_QUEUE_ITEM_CALLING);
  CountsChanged(u);
  return 0;
}

// Starts a try at each station that is idle or pausing, all side by side as children of the node.
// Stations already TRYING or marked INVALID are passed over.
void CcQueueItemCallStations(CcCtx* ctx, CcDest* node, int) {
  CcQueueItem* item = node->QueueItem;
  if (!item) return;
  for (int32_t i = 0; i < item->StationCount; ++i) {
    CcQueueStation* s = &item->Stations[i];
    if (s->State != CC_QUEUE_STATION_IDLE && s->State != CC_QUEUE_STATION_WAITING) continue;
    KerMessTimerDestroy(s->StationTimer);
    s->StationTimer = nullptr;
    CC_S_DEST d{CC_E_DEST_TYPE_STATION, s->StationId};
    CcDest* c = CcDestCreate(ctx, node, &d, node->Frame, node->StoredMess);
    // Creating the child can end the item and free its stations, s included, so nothing of it may
    // be touched before this check.
    if (c && node->QueueItem == item) {
      s->TriedHandle = c->Handle;
      s->State = CC_QUEUE_STATION_TRYING;
    }
    if (node->QueueItem != item) return;
  }
}

// Ends all tries of the node but keeps its item; the caller sets the next item state. A value
// other than 0 is sent to CP as the cause.
void CcDestQueueStopCalls(CcDest* node, int32_t value) {
  CcTcon* t = node->Tcon;
  CcQueueItem* item = node->QueueItem;
  if (!t || !item) return;
  t->FwFlags &= ~CC_FW_FORWARDED;
  for (KerListNode* l = node->Children.first; l; l = l->next) {
    auto* c = static_cast<CcDest*>(l->item);
    // Children already done are skipped, so each is cancelled once.
    if (c->StateFlags & CC_DEST_STATE_DONE) continue;
    c->StateFlags |= CC_DEST_STATE_DONE;
    CcDestCollectCancel(t->Ctx, t, c, 0);
  }
  SendDestIndCause(t, value);
  for (int32_t i = 0; i < item->StationCount; ++i) {
    CcQueueStation* s = &item->Stations[i];
    s->TriedHandle = -1;
    // An INVALID station stays out: once it has failed for good it is not called again for this
    // item, even if the call returns to the queue and gets another turn.
    if (s->State != CC_QUEUE_STATION_INVALID) s->State = CC_QUEUE_STATION_IDLE;
    KerMessTimerDestroy(s->StationTimer);
    s->StationTimer = nullptr;
  }
}

// One try of the node's item ends with a reject; only its station is reset.
static void StopOne(CcDest* node, CcDest* child) {
  CcTcon* t = node->Tcon;
  // BackToQueue may have found no station on its way up and then passes null, which does nothing
  // here.
  if (!t || !child) return;
  t->FwFlags &= ~CC_FW_FORWARDED;
  if (!(child->StateFlags & CC_DEST_STATE_DONE)) {
    child->StateFlags |= CC_DEST_STATE_DONE;
    CcDestCollectCancel(t->Ctx, t, child, 0);
  }
  SendDestIndCause(t, CP_E_CAUSE_CALL_REJECT);
  if (CcQueueItem* item = node->QueueItem) {
    int32_t k = StationByHandle(item, child->Handle);
    if (k >= 0) {
      CcQueueStation* s = &item->Stations[k];
      s->TriedHandle = -1;
      if (s->State != CC_QUEUE_STATION_INVALID) s->State = CC_QUEUE_STATION_IDLE;
      KerMessTimerDestroy(s->StationTimer);
      s->StationTimer = nullptr;
    }
  }
}

// Called when a try at one station ends. The result 1 means the item goes on waiting or has other
// stations left, 0 that the end takes its normal course for the node.
int CcDestQueueOnTryEnded(CcDest* node, int32_t handle, const IE_S_CAUSE* cause, int noRetry) {
  CcQueueItem* item = node->QueueItem;
  // 1.
  if (!item || !node->Tcon) return 0;
  // The tries were stopped because the call went back to the queue, so their end says nothing
  // about the call itself.
  if (item->State == CC_QUEUE_ITEM_QUEUED) return 1;
  int32_t v = CauseValue(cause);
  // 2.
  int32_t k = StationByHandle(item, handle);
  bool other = OtherValid(item, k);
  bool calling = item->State == CC_QUEUE_ITEM_CALLING;
  // 3.
  if (item->State == CC_QUEUE_ITEM_ACTIVE) {
    if (k >= 0) item->Stations[k].State = CC_QUEUE_STATION_INVALID;
    // An active item lasts as long as one of its stations is still valid; the end of the last one
    // ends the item.
    if (!other) CcDestQueueEnd(node);
    return 0;
  }
  // 4.
  if (k < 0) return calling ? 0 : 1;
  // From here on the station has no running try, so its handle is cleared and a second report for
  // the same handle finds nothing.
  CcQueueStation* s = &item->Stations[k];
  s->TriedHandle = -1;
  // 5.
  if (cause && Rejected(v)) {
    // A reject stops the other stations as well, and CALLING takes the call out of the queue for
    // good.
    CcDestQueueStopCalls(node, v);
    ItemSetState(item, CC_QUEUE_ITEM_CALLING);
    return 0;
  }
  // 6.
  if (s->IsExternal && v == CP_E_CAUSE_USER_BUSY) {
    if (s->TryTimeout > 0 && !calling) {
      // This order matters: stopping the calls resets every station and destroys its timer, so a
      // pause begun earlier would be lost.
      CcDestQueueStopCalls(node, 0);
      StationWait(item, k);
      ItemSetState(item, CC_QUEUE_ITEM_WAITING_ONE);
      return 1;
    }
    // With no pause allowed, the call becomes busy if the user signals busy. If not, the station
    // is given up below like one that failed.
    if (item->QueueUser && item->QueueUser->BusyEnabled) {
      CcDestQueueStopCalls(node, CP_E_CAUSE_USER_BUSY);
      ItemSetState(item, CC_QUEUE_ITEM_CALLING);
      return 0;
    }
  } else if (s->TryTimeout > 0 && !calling && !noRetry && BusyLike(v)) {
    // 7.
    StationWait(item, k);
    // Only this station pauses; tries at the others go on.
    return 1;
  }
  // 8.
  StationSetState(item, k, CC_QUEUE_STATION_INVALID);
  // Other stations may still answer. An item that can still wait holds on for them, while one in
  // CALLING reports the end as usual.
  if (other) return calling ? 0 : 1;
  ItemSetState(item, CC_QUEUE_ITEM_CALLING);
  return 0;
}

// Called when the node is about to be cleared; kept is the handle of the child whose end caused
// it. As in CcDestQueueOnTryEnded, 1 means the item still has a chance and 0 lets the clearing go
// on.
int CcDestQueueOnClearing(CcDest* node, int32_t kept, const IE_S_CAUSE* cause) {
  CcQueueItem* item = node->QueueItem;
  CcTcon* t = node->Tcon;
  if (!item || !t) return 0;
  int32_t v = CauseValue(cause);
  bool trying = item->State == CC_QUEUE_ITEM_WAITING_ONE || item->State == CC_QUEUE_ITEM_TRYING;
  bool busy = item->QueueUser && item->QueueUser->BusyEnabled && v == CP_E_CAUSE_USER_BUSY;
  if (!trying && !(item->State == CC_QUEUE_ITEM_CALLING && (Rejected(v) || busy))) return 0;
  // Without a reject, the call holds on while a station is left. A busy station stays valid for
  // another try; one that ended otherwise is marked INVALID before the rest are counted.
  if (trying && !Rejected(v)) {
    int32_t k = StationByHandle(item, kept);
    if (k >= 0 && item->Stations[k].State != CC_QUEUE_STATION_INVALID) {
      if (BusyLike(v)) return 1;
      StationSetState(item, k, CC_QUEUE_STATION_INVALID);
    }
    return OtherValid(item, k) ? 1 : 0;
  }
  // A copy, so that destroying the children below cannot take the cause away while it is still in
  // use.
  IE_S_CAUSE c = cause ? *cause : IE_S_CAUSE{CP_E_CAUSE_TYPE_NONE, v, {}};
  for (KerListNode* l = node->Children.first; l;) {
    auto* child = static_cast<CcDest*>(l->item);
    // The next link is read first because the child is destroyed in this round.
    l = l->next;
    if (child->Handle == kept) continue;
    child->StateFlags |= CC_DEST_STATE_DONE;
    CcDestCollectCancel(t->Ctx, t, child, 0);
    CcDestDestroy(child, &c);
  }
  // CP hears of do-not-disturb as such; the other causes that lead here, busy included, are sent
  // as a call reject.
  SendDestIndCause(t,
                   v == CP_E_CAUSE_USER_IN_DND_MODE ? CP_E_CAUSE_USER_IN_DND_MODE : CP_E_CAUSE_CALL_REJECT);
  if (node->QueueItem == item) ItemSetState(item, CC_QUEUE_ITEM_CALLING);
  return 0;
}

// Once ACTIVE, the item can no longer be reordered, and its end sends no short message.
void CcQueueItemActivate(CcDest* node) {
  if (node->QueueItem) ItemSetState(node->QueueItem, CC_QUEUE_ITEM_ACTIVE);
}

// The common end of an item. Its holder must have dropped the pointer before, as CcDestQueueEnd
// and CcTconQueueItemRelease do, because the item is freed here.
void CcQueueItemRemove(CcQueueItem* item) {
  CcQueueUser* u = item->QueueUser;
  // The end of a call that was more than waiting starts a new rest: a rest still running is
  // stopped, as UserCheck would otherwise leave everything to the old timer.
  if (item->State != CC_QUEUE_ITEM_QUEUED && u) StopRelax(u);
  ItemSetState(item, CC_QUEUE_ITEM_DELETED);
  KerListRemove(&item->Link);
  ItemFree(item);
  if (!u) return;
  ToneUpdate(u);
  CountsChanged(u);
  // Has to come last, since it may delete the user.
  UserCheck(u);
}

namespace {

// The short message to the user's destination when a call waited long enough and went unanswered.
void NoAnswerMessage(CcDest* node, CcQueueItem* item) {
  CcTcon* t = node->Tcon;
  CcQueueUser* u = item->QueueUser;
  if (!t || !u) return;
  const char* text = u->SmsText;
  int32_t minMs = u->SmsMinAlertTime;
  CC_S_DEST dest = u->SmsDest;
  // A route with its own text replaces the text, least time and destination together; the user's
  // settings are not mixed in.
  if (t->HasRouteProps && t->RouteProps.Flags.SEND_IN_SMS == CC_E_FLAG_YES && t->RouteProps.SmsIn) {
    text = t->RouteProps.SmsIn;
    minMs = t->RouteProps.SmsInMinAlertTime;
    dest = t->RouteProps.SmsInDest;
  }
  // No text means no message.
  if (!text[0]) return;
  // The unsigned difference stays right when the millisecond counter wraps: created at 4294967000
  // and ended at 704 gives 1000 ms.
  uint32_t waited = item->Ctx->Init.NowMs() - item->CreatedMs;
  if (int64_t(waited) < int64_t(minMs)) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MS, kMsSetupInd, 1024);
  if (t->OriginInfo.Station != -1)
    KerMessAddIe(&m, &t->OriginInfo.Station, CC_IE_STATION_ID, sizeof(int32_t));
  if (t->Port != -1) KerMessAddIe(&m, &t->Port, IE_PS_VIRT_ADDR, sizeof(int32_t));
  if (t->TerminalId != -1) KerMessAddIe(&m, &t->TerminalId, CP_IE_TERMINAL, sizeof(int32_t));
  if (node->Frame)
    CcReqAddCallInfo(&m, node->Frame, node, CC_INFO_CALLED | CC_INFO_CALLING | CC_INFO_CALLING_NAME);
  // Name and number are read back from the message just built, so the text shows the same caller
  // as the fields sent with it.
  void* nameIe = KerMessFindIe(m, CP_IE_CALLING_NAME);
  const char* name = nameIe ? CcIeText(nameIe) : nullptr;
  CP_S_CALL_ADDRESS calling{};
  CcMessReadCallAddress(m, CP_IE_CALLING_ADDRESS, &calling);
  // The template is cut to its bound before it is expanded.
  char pattern[CC_NA_TEXT_MAX + 1];
  snprintf(pattern, sizeof pattern, "%s", text);
  char expanded[CC_NA_TEXT_MAX + 1];
  CcSmsTextExpand(expanded, pattern, name, calling.Info);
  // The length includes the zero byte that ends the text.
  KerMessAddIe(&m, expanded, MS_IE_TEXT, uint32_t(strlen(expanded) + 1));
  // ORIGIN stands for the owner of the queue here, so the message goes to the user who was called.
  if (dest.Type == CC_E_DEST_TYPE_ORIGIN) dest = {CC_E_DEST_TYPE_USER, u->UserId};
  KerMessAddIe(&m, &dest, CC_IE_DESTINATION_ID, sizeof dest);
  KerPortSend(CC_PORT_MS, m);
}

}  // namespace

void CcDestQueueEnd(CcDest* node) {
  CcQueueItem* item = node->QueueItem;
  if (!item) return;
  // Only a call that was still waiting or being tried counts as unanswered. The message has to be
  // built now, while the item and its creation time still exist.
  if (item->State != CC_QUEUE_ITEM_CALLING && item->State != CC_QUEUE_ITEM_ACTIVE)
    NoAnswerMessage(node, item);
  // The node lets go before the item is removed, so ItemNode no longer finds a node for an item
  // that is being deleted.
  node->QueueItem = nullptr;
  KerListRemove(&node->QueuedLink);
  CcQueueItemRemove(item);
}

// The counterpart of CcDestQueueEnd for the user's own call, which hangs on the Tcon and not on a
// node.
void CcTconQueueItemRelease(CcTcon* t) {
  CcQueueItem* item = t->QueueItem;
  if (!item) return;
  t->QueueItem = nullptr;
  CcQueueItemRemove(item);
}

// The rest is over. A waiting first call is tried, and an empty queue is deleted. If the first
// item is occupied, nothing happens here: its removal leads to UserCheck.
void CcOnQueueRelaxTimer(CcCtx* ctx, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  if (!id) return;
  CcQueueUser* u = UserFind(ctx, *id);
  if (!u) return;
  StopRelax(u);
  if (CcQueueItem* first = ItemAt(u->Items.first)) {
    if (first->State == CC_QUEUE_ITEM_QUEUED) PostNextDest(first);
  } else {
    UserDelete(u);
  }
}

// Tells whether the call still has a chance somewhere. Cancel and MaxTimer ask it before telling
// CP that the destination has ended. Items in CALLING or ACTIVE do not count as waiting.
int CcTconHasActiveQueueItems(CcTcon* t) {
  for (KerListNode* l = t->QueuedNodes.first; l; l = l->next) {
    auto* n = static_cast<CcDest*>(l->item);
    if ((n->StateFlags & CC_DEST_STATE_DONE) || !n->QueueItem) continue;
    int32_t s = n->QueueItem->State;
    if (s == CC_QUEUE_ITEM_QUEUED || s == CC_QUEUE_ITEM_WAITING_ONE || s == CC_QUEUE_ITEM_TRYING) return 1;
  }
  // A call waiting in an ACD group waits as one in a user's queue does.
  for (KerListNode* l = t->AcdNodes.first; l; l = l->next) {
    auto* n = static_cast<CcDest*>(l->item);
    if (!(n->StateFlags & CC_DEST_STATE_DONE) && n->AcdItem && n->AcdItem->State != CC_ACD_ITEM_ACTIVE &&
        n->AcdItem->State != CC_ACD_ITEM_DELETED)
      return 1;
  }
  return 0;
}

void CcQueueFreeAll(CcCtx* ctx) {
  // Runs before the users are freed: nodes and Tcons may outlive the items, so their pointers are
  // cleared while the items can still be read.
  KerHashForEach(
      &ctx->QueueUserTable,
      [](void* p, void* c) {
        auto* u = static_cast<CcQueueUser*>(p);
        for (KerListNode* l = u->Items.first; l; l = l->next) {
          auto* item = static_cast<CcQueueItem*>(l->item);
          CcDest* n = CcDestFind(static_cast<CcCtx*>(c), uint32_t(item->Dst));
          if (n && n->QueueItem == item) n->QueueItem = nullptr;
          if (CcTcon* t = CcTconFind(static_cast<CcCtx*>(c), item->Tid); t && t->QueueItem == item)
            t->QueueItem = nullptr;
        }
      },
      ctx);
  // Frees users and items without reports, tone messages or a next try.
  KerHashClear(&ctx->QueueUserTable, [](void* p) { UserFree(static_cast<CcQueueUser*>(p)); });
  KerHashClear(&ctx->QueueHookTable, [](void* p) { free(p); });
}

// ---- the queue requests ----
namespace {

// Echoes the reference and the destination handle, by which the client can match the answer to its
// request.
void Answer(KerMess* req, uint16_t id) {
  KerMess* a = KerMessNew(KER_MESS_GROUP_CC, id, 64);
  KerMessAddIeCopy(&a, KerMessFindIe(req, IE_REFERENCE));
  KerMessAddIeCopy(&a, KerMessFindIe(req, CP_IE_DESTINATION_HANDLE));
  KerMessSend(a, req->SrcHandle);
}

void Hook(CcCtx* ctx, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  if (!id) return;
  CcQueueHook* h = HookFind(ctx, *id);
  if (!h) {
    h = static_cast<CcQueueHook*>(calloc(1, sizeof(CcQueueHook)));
    h->UserId = *id;
    KerHashEntryInit(&h->TableEntry, h);
    KerHashInsert(&ctx->QueueHookTable, &h->TableEntry);
  }
  // The latest client takes the hook over from an earlier one.
  h->Client = m->SrcHandle;
  if (CcQueueUser* u = UserFind(ctx, *id))
    for (KerListNode* l = u->Items.first; l; l = l->next) {
      CcQueueItem* item = ItemAt(l);
      if (Final(item->State)) continue;
      // Gives the new client a full picture of the calls still waiting or being tried, since
      // changes from before the hook were not kept. 0x04 is left out, so the DB is not asked.
      item->Notify = 0xF2;
      ItemChanged(item);
    }
}

void Unhook(CcCtx* ctx, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  if (!id) return;
  CcQueueHook* h = HookFind(ctx, *id);
  // A client that has lost the hook to another can no longer remove it.
  if (!h || h->Client != m->SrcHandle) return;
  KerHashRemove(&h->TableEntry);
  free(h);
}

// The walk up from a node without item: the first node that holds one, and the first STATION node
// passed on the way while no node with two or more children was passed.
CcDest* ItemAbove(CcDest* n, CcDest** station) {
  bool remember = true;
  for (CcDest* p = n; p;) {
    if (p->QueueItem) return p;
    if (remember && p->Dest.Type == CC_E_DEST_TYPE_STATION && !*station) *station = p;
    if (p->Children.count >= 2) remember = false;
    // At the top of a frame the walk goes on at the node that holds the frame, so an item several
    // frames up is found too.
    p = p->Parent ? p->Parent : (p->Frame ? p->Frame->ParentNode : nullptr);
  }
  return nullptr;
}

void BackToQueue(CcDest* n) {
  CcDest* station = nullptr;
  // The node named in the request may itself hold the item or lie below the node that does.
  CcDest* holder = n->QueueItem ? n : ItemAbove(n, &station);
  if (!holder) {
    // No queue is involved, so just the station try found on the way is rejected; without one
    // nothing happens.
    StopOne(n, station);
    return;
  }
  CcQueueItem* item = holder->QueueItem;
  if (Trying(item->State)) {
    CcQueueUser* u = item->QueueUser;
    if (holder->Tcon) CcDestQueueStopCalls(holder, 0);
    KerListRemove(&item->Link);
    // The call goes before the first waiting one and so keeps its turn, but stays behind calls
    // that are under way. If nobody waits it goes to the back.
    KerListNode* before = nullptr;
    for (KerListNode* l = u->Items.first; l && !before; l = l->next)
      if (ItemAt(l)->State == CC_QUEUE_ITEM_QUEUED) before = l;
    if (before)
      KerListInsertBefore(&item->Link, before);
    else
      KerListPushBack(&u->Items, &item->Link);
    ItemSetState(item, CC_QUEUE_ITEM_QUEUED);
    ToneUpdate(u);
  } else if (item->State != CC_QUEUE_ITEM_QUEUED) {
    // The call can no longer wait, so the item stays as it is and only the station passed on the
    // way up is stopped.
    StopOne(holder, station);
  }
}

// 1 when the cancel went; 0 refused.
int Cancel(CcCtx* ctx, CcDest* n, KerMess* m) {
  CcQueueItem* item = n->QueueItem;
  // Stations are already being called: the tries end and the item leaves the queue, but the node
  // stays. A call in CALLING or ACTIVE cannot be cancelled here.
  if (item->State != CC_QUEUE_ITEM_QUEUED && n->Children.count) {
    if (!Trying(item->State)) return 0;
    CcDestQueueStopCalls(n, 0);
    ItemSetState(item, CC_QUEUE_ITEM_CALLING);
    return 1;
  }
  // Read before the node is destroyed, as the Tcon is needed afterwards.
  CcTcon* t = n->Tcon;
  auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  CcDestDestroy(n, cause);
  // CP is told only if this was the last chance of the call: no timer is running and no other item
  // waits. It gets the cause the client gave.
  if (t && t->RunningTimers <= 0 && !CcTconHasActiveQueueItems(t)) {
    KerMess* ind = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 128);
    CC_S_ADR adr{t->DestCr, t->Tid};
    KerMessAddIe(&ind, &adr, CC_IE_ADR, sizeof adr);
    if (CcDestIndFinish(t, &ind)) {
      KerMessRelease(ind);
    } else {
      KerMessAddIeCopy(&ind, KerMessFindIe(m, CP_IE_CAUSE));
      KerPortSend(CC_PORT_CP, ind);
    }
  }
  (void)ctx;
  return 1;
}

// Going back to the queue has no refusal of its own here, so it is answered with the same
// confirmation as a success.
uint16_t RejectOf(uint16_t id) {
  switch (id) {
    case CC_CHANGE_QUEUE_ORDER_REQ:
      return CC_CHANGE_QUEUE_ORDER_REJECT_CONF;
    case CC_PROCEED_QUEUED_REQ:
    case CC_PROCEED_QUEUED_FORCE_REQ:
      return CC_PROCEED_QUEUED_REJECT_CONF;
    case CC_CANCEL_QUEUED_REQ:
      return CC_CANCEL_QUEUED_REJECT_CONF;
    default:
      return CC_BACK_TO_QUEUE_CONF;
  }
}

void Request(CcCtx* ctx, KerMess* m) {
  auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
  if (!h) {
    CcError(ctx, CC_E_ERROR_NO_IE, CP_IE_DESTINATION_HANDLE, m);
    return;
  }
  CcDest* n = CcDestFind(ctx, *h);
  // A handle that leads to no routed node gets no answer at all.
  if (!n || (n->Flags & CC_DEST_OWN) || !n->Tcon) return;
  if (!CcSenderTrusted(m->SrcHandle)) {
    Answer(m, RejectOf(m->Id));
    return;
  }
  if (m->Id == CC_BACK_TO_QUEUE_REQ) {
    BackToQueue(n);
    Answer(m, CC_BACK_TO_QUEUE_CONF);
    return;
  }
  CcQueueItem* item = n->QueueItem;
  // The requests below act on the item of exactly this node; unlike BackToQueue, they do not
  // search further up.
  if (!item) {
    Answer(m, RejectOf(m->Id));
    return;
  }
  switch (m->Id) {
    case CC_CHANGE_QUEUE_ORDER_REQ: {
      auto* pos = static_cast<const int32_t*>(CcIeFindRecord(m, CTI_IE_QUEUE_POSITION, 4));
      // Without a position, -1 puts the call right behind those under way. A rest that is running
      // is kept here, because start is 0.
      Answer(m, Move(item, pos ? *pos : -1, 0, 1) ? CC_CHANGE_QUEUE_ORDER_CONF
                                                  : CC_CHANGE_QUEUE_ORDER_REJECT_CONF);
      return;
    }
    case CC_PROCEED_QUEUED_REQ:
      // Moves the call to the front of the waiting ones and, with start set, breaks off the rest.
      Answer(m, Move(item, -1, 1, 1) ? CC_PROCEED_QUEUED_CONF : CC_PROCEED_QUEUED_REJECT_CONF);
      return;
    case CC_PROCEED_QUEUED_FORCE_REQ:
      // Posts the next try for this very item even if another stands before it. Move gets tryNext
      // 0, as it would otherwise post a try for the first item as well. An item still being tried
      // after the move is refused.
      if (Move(item, -1, 1, 0) && item->State == CC_QUEUE_ITEM_QUEUED) {
        StopRelax(item->QueueUser);
        PostNextDest(item);
        Answer(m, CC_PROCEED_QUEUED_CONF);
      } else {
        Answer(m, CC_PROCEED_QUEUED_REJECT_CONF);
      }
      return;
    case CC_CANCEL_QUEUED_REQ:
      // The item may be freed by the cancel, so the answer is built from the request alone.
      Answer(m, Cancel(ctx, n, m) ? CC_CANCEL_QUEUED_CONF : CC_CANCEL_QUEUED_REJECT_CONF);
      return;
    default:
      return;
  }
}

}  // namespace

// Returns 1 if the message belongs to the queue, even if it was refused or ignored, and 0 to leave
// it to others.
int CcQueueOnCc(CcCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case CC_QUEUE_HOOK_USER_REQ:
    case CC_QUEUE_UNHOOK_USER_REQ:
      // Hooks carry no answer: one from an untrusted peer is ignored.
      if (CcSenderTrusted(m->SrcHandle)) (m->Id == CC_QUEUE_HOOK_USER_REQ ? Hook : Unhook)(ctx, m);
      return 1;
    case CC_CHANGE_QUEUE_ORDER_REQ:
    case CC_PROCEED_QUEUED_REQ:
    case CC_PROCEED_QUEUED_FORCE_REQ:
    case CC_CANCEL_QUEUED_REQ:
    case CC_BACK_TO_QUEUE_REQ:
      Request(ctx, m);
      return 1;
    default:
      return 0;
  }
}

int CcQueueOnCcd(CcCtx* ctx, KerMess* m) {
  if (m->Id == CCD_GET_QUEUE_IDENTIFY_NUM_CONF) {
    auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
    CcDest* n = h ? CcDestFind(ctx, *h) : nullptr;
    CcQueueItem* item = n ? n->QueueItem : nullptr;
    // The answer can come after the call stopped waiting; then it is taken but not used.
    if (!item || Final(item->State)) return 1;
    KerMessRelease(item->Identity);
    // The item keeps the message itself and needs its own reference on it, which ItemFree or the
    // next answer gives back.
    KerMessAddRef(m);
    item->Identity = m;
    // The client learns the caller in a further report, as the DB answers later than the first one
    // went out.
    if (CcQueueHook* hook = HookFind(ctx, item->QueueUser->UserId)) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_CC, CC_QUEUE_INFO_IND, 512);
      uint32_t dst = uint32_t(item->Dst);
      KerMessAddIe(&r, &dst, CP_IE_DESTINATION_HANDLE, sizeof dst);
      KerMessAddIe(&r, &item->QueueUser->UserId, CC_IE_USER_ID, sizeof(int32_t));
      KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CALLING_ADDRESS));
      KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CALLING_NAME));
      KerMessSend(r, hook->Client);
    }
    return 1;
  }
  if (m->Id == CCD_GET_NO_OPONENT_IDENTIFY_REQ) {
    auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR)));
    auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
    CcTcon* t = adr ? CcTconFind(ctx, adr->TID) : nullptr;
    // The search needs the root of the call's frame; without it the request ends here.
    if (!t || !h || !t->RootFrame || !t->RootFrame->Root) return 1;
    CcDest* found = CcDestFindQueued(t->RootFrame->Root, int32_t(*h));
    if (!found) return 1;
    // Passes the question on to the DB, adding the user whose queue holds the call. The item can
    // be followed without a check because CcDestFindQueued returns only nodes with a QUEUED item.
    KerMess* r = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_REQ, 256);
    KerMessAddIeCopy(&r, KerMessFindIe(m, CC_IE_ADR));
    KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_DESTINATION_HANDLE));
    KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
    KerMessAddIeCopy(&r, KerMessFindIe(m, CC_IE_STATION_ID));
    KerMessAddIe(&r, &found->QueueItem->QueueUser->UserId, CC_IE_USER_ID, sizeof(int32_t));
    KerPortSend(CC_PORT_DB, r);
    return 1;
  }
  return 0;
}

// Finds the node waiting in a queue on behalf of the caller with this handle. Single children and
// subframes are followed in the loop, branches by recursion in order, and the first match wins.
// The depth limit counts anew in each recursion.
CcDest* CcDestFindQueued(CcDest* n, int32_t handle) {
  for (int depth = 0; n && depth < 4 * CC_DEPTH_LIMIT; ++depth) {
    if (n->QueueItem && n->QueueItem->State == CC_QUEUE_ITEM_QUEUED && n->QueueItem->QueueDst == handle)
      return n;
    if (n->Children.count > 1) {
      for (KerListNode* l = n->Children.first; l; l = l->next)
        if (CcDest* f = CcDestFindQueued(static_cast<CcDest*>(l->item), handle)) return f;
      return nullptr;
    }
    if (n->Children.count == 1)
      n = static_cast<CcDest*>(n->Children.first->item);
    else
      n = n->SubFrame ? n->SubFrame->Root : nullptr;
  }
  return nullptr;
}

// ---- timers of a routed call's queue items ----
namespace {

void StationTimer(CcDest* n, KerMess* m) {
  CcQueueItem* item = n->QueueItem;
  CcTcon* t = n->Tcon;
  if (!item || !Trying(item->State) || !t || !n->Frame) return;
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_STATION_ID, 4));
  if (!id) return;
  int32_t k = -1;
  for (int32_t i = 0; i < item->StationCount && k < 0; ++i)
    if (item->Stations[i].StationId == *id) k = i;
  if (k < 0) return;
  CcQueueStation* s = &item->Stations[k];
  // Noted before StationStop, which turns WAITING into IDLE. A timer that comes for a station no
  // longer pausing starts no try.
  bool wasWaiting = s->State == CC_QUEUE_STATION_WAITING;
  StationStop(s);
  if (!wasWaiting || !CcRouteAgain(t, n, 0, 1)) return;
  CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
  CC_S_DEST d{CC_E_DEST_TYPE_STATION, s->StationId};
  CcDest* c = CcDestCreate(t->Ctx, n, &d, n->Frame, n->StoredMess);
  // As in CcQueueItemCallStations, the new child may already have ended the item, and with it the
  // station array.
  if (c && n->QueueItem == item) {
    item->Stations[k].TriedHandle = c->Handle;
    n->Flags2 |= CC_DEST2_NO_DEST_CHECK;
    StationSetState(item, k, CC_QUEUE_STATION_TRYING);
  }
}

// The turn of a waiting call has come. The message was posted, so user and item are looked up
// again and may have changed since.
void NextDest(CcCtx* ctx, CcDest* n, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  CcQueueUser* u = id ? UserFind(ctx, *id) : nullptr;
  if (!u) return;
  CcQueueItem* item = n->QueueItem;
  // The call is already being tried or put through, so this turn is out of date.
  if (item && item->State != CC_QUEUE_ITEM_QUEUED) return;
  CcTcon* t = n->Tcon;
  if (item && t && CcRouteAgain(t, n, 0, 1)) {
    CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
    t->QueueDestHandle = n->Handle;
    CcQueueItemCallStations(ctx, n, 0);
    // Only if the item outlived the calls to its stations does it become TRYING; this also ends
    // its wait timer.
    if (n->QueueItem == item) ItemSetState(item, CC_QUEUE_ITEM_TRYING);
    ToneUpdate(u);
    if (n->Frame) CcFrameProgress(ctx, n->Frame);
    return;
  }
  // The node has lost its item or could not be routed again, so the user looks afresh for what
  // comes next.
  UserCheck(u);
}

// The longest wait is over: the node is destroyed, and CP is told without a cause if the call has
// nothing else left to wait for.
void MaxTimer(CcDest* n) {
  CcQueueItem* item = n->QueueItem;
  CcTcon* t = n->Tcon;
  if (!item || item->State != CC_QUEUE_ITEM_QUEUED || !t) return;
  KerMessTimerDestroy(item->StateTimer);
  item->StateTimer = nullptr;
  CcDestDestroy(n, nullptr);
  if (t->RunningTimers <= 0 && !CcTconHasActiveQueueItems(t)) SendDestIndCause(t, 0);
}

// The caller may now reserve the user. The item itself stays QUEUED; only the timer that has run
// out is dropped.
void RuTimer(CcCtx* ctx, CcDest* n) {
  CcQueueItem* item = n->QueueItem;
  CcTcon* t = n->Tcon;
  if (!item || item->State != CC_QUEUE_ITEM_QUEUED || !t) return;
  KerMessTimerDestroy(item->StateTimer);
  item->StateTimer = nullptr;
  t->ReqCr = t->DestCr;
  CcRuOffer(ctx, n, SS_E_RESERVE_USER_TYPE_QUEUE);
}

}  // namespace

// Hands the item timers and the next-try message to their handlers. Each checks the item state
// itself, since the message may arrive after the item has moved on.
int CcQueueOnRoutedCci(CcCtx* ctx, KerMess* m, CcDest* n) {
  switch (m->Id) {
    case CCI_QUEUE_NEXT_DEST_IND:
      NextDest(ctx, n, m);
      return 1;
    case CCI_QUEUE_STATION_TIMER_IND:
      StationTimer(n, m);
      return 1;
    case CCI_QUEUE_MAX_TIMER_IND:
      MaxTimer(n);
      return 1;
    case CCI_QUEUE_RU_TIMER_IND:
      RuTimer(ctx, n);
      return 1;
    default:
      return 0;
  }
}
