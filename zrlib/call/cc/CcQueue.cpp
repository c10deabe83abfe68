// User call queues, as far as a call to a user needs them to ring the user's stations: the busy
// check, an item per offered call (CALLING) and per call the user makes (ACTIVE), the station tries
// below the user's node and what ends them. Calls are not kept waiting yet: a user whose queue is
// enabled is treated as one without a queue, so no item is ever QUEUED, TRYING or WAITING_ONE.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"

namespace {

bool Final(int32_t s) {
  return s == CC_QUEUE_ITEM_CALLING || s == CC_QUEUE_ITEM_ACTIVE || s == CC_QUEUE_ITEM_DELETED;
}

int32_t CauseValue(const IE_S_CAUSE* cause) {
  return cause ? cause->Value : CP_E_CAUSE_NORMAL_CALL_CLEARING;
}

bool BusyLike(int32_t v) {
  return v == CP_E_CAUSE_USER_BUSY || v == CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL || v == CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE;
}

bool Rejected(int32_t v) {
  return v == CP_E_CAUSE_CALL_REJECT || v == CP_E_CAUSE_USER_IN_DND_MODE;
}

void UserSetState(CcQueueUser* u, int32_t state) {
  u->State = state;
}

void CountsChanged(CcQueueUser* u) {
  if (u->State == CC_QUEUE_USER_CREATED) UserSetState(u, CC_QUEUE_USER_NORMAL);
}

void StopRelax(CcQueueUser* u) {
  if (u->State == CC_QUEUE_USER_RELAXING) UserSetState(u, CC_QUEUE_USER_NORMAL);
  KerMessTimerDestroy(u->RelaxTimer);
  u->RelaxTimer = nullptr;
}

void StartRelax(CcQueueUser* u) {
  StopRelax(u);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_QUEUE_RELAX_TIMER_IND, 32);
  KerMessAddIe(&m, &u->UserId, CC_IE_USER_ID, sizeof u->UserId);
  KerMessTimerSpec ts{};
  ts.PeriodMs = uint32_t(u->RelaxTimeout);
  ts.Flags = KER_MESS_TIMER_POST;
  ts.Owner = KerGetCurrentHandle();
  ts.Message = m;
  u->RelaxTimer = KerMessTimerCreate(&ts);
  if (!u->RelaxTimer) return;
  KerMessTimerStart(u->RelaxTimer);
  UserSetState(u, CC_QUEUE_USER_RELAXING);
}

void ToneUpdate(CcQueueUser* u) {
  int32_t tone = -1;
  for (KerListNode* l = u->Items.first; l; l = l->next)
    if (static_cast<CcQueueItem*>(l->item)->State == CC_QUEUE_ITEM_QUEUED) tone = u->Tone;
  if (tone == u->CurrentTone) return;
  u->CurrentTone = tone;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_QUEUE_TONE_IND, 64);
  IE_S_CC_QUEUE_TONE qt{u->UserId, tone};
  KerMessAddIe(&m, &qt, CC_IE_QUEUE_TONE, sizeof qt);
  KerPortSend(CC_PORT_CP, m);
}

void ItemFree(CcQueueItem* item) {
  KerMessTimerDestroy(item->StateTimer);
  for (int32_t i = 0; i < item->StationCount; ++i) KerMessTimerDestroy(item->Stations[i].StationTimer);
  KerMessRelease(item->Identity);
  free(item->Stations);
  free(item);
}

void UserFree(CcQueueUser* u) {
  KerMessTimerDestroy(u->RelaxTimer);
  while (auto* item = static_cast<CcQueueItem*>(KerListPopFront(&u->Items))) ItemFree(item);
  free(u);
}

void UserDelete(CcQueueUser* u) {
  ToneUpdate(u);
  UserSetState(u, CC_QUEUE_USER_DELETED);
  KerHashRemove(&u->TableEntry);
  CcCtx* ctx = u->Ctx;
  int32_t id = u->UserId;
  UserFree(u);
  CcRuQueueUserGone(ctx, id);
}

void UserCheck(CcQueueUser* u) {
  if (u->State == CC_QUEUE_USER_RELAXING) return;
  if (u->Items.count) return;  // a first QUEUED item would be offered here once calls can wait
  if (u->RelaxTimeout == 0 || !u->QueueEnabled) {
    UserDelete(u);
  } else {
    StartRelax(u);
  }
}

// Entering a final state tells the item's report that the call state changed; the report itself
// goes to hooked clients, which are not served yet.
void ItemSetState(CcQueueItem* item, int32_t state) {
  int32_t old = item->State;
  if (old == state) return;
  item->State = state;
  if (state == CC_QUEUE_ITEM_ACTIVE && item->QueueUser) CcRuWaitIncomingEnd(item->Ctx, item->QueueUser->UserId);
  if (old == CC_QUEUE_ITEM_QUEUED) {
    KerMessTimerDestroy(item->StateTimer);
    item->StateTimer = nullptr;
  }
  bool oldFinal = Final(old), newFinal = Final(state);
  if (old == CC_QUEUE_ITEM_CREATED) {
    if (!newFinal) item->Notify |= 0x03;
  } else if (oldFinal) {
    if (!newFinal) item->Notify |= 0x03;
  } else {
    item->Notify |= newFinal ? 0x03 : 0x02;
  }
}

void StationStop(CcQueueStation* s) {
  if (s->State == CC_QUEUE_STATION_WAITING) s->State = CC_QUEUE_STATION_IDLE;
  KerMessTimerDestroy(s->StationTimer);
  s->StationTimer = nullptr;
}

void StationWait(CcQueueItem* item, int32_t index) {
  CcQueueStation* s = &item->Stations[index];
  if (s->State == CC_QUEUE_STATION_WAITING) StationStop(s);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_QUEUE_STATION_TIMER_IND, 64);
  CCI_S_ADR adr{item->Tid, uint32_t(item->Dst)};
  KerMessAddIe(&m, &adr, CCI_IE_ADR, sizeof adr);
  KerMessAddIe(&m, &s->StationId, CC_IE_STATION_ID, sizeof s->StationId);
  KerMessTimerSpec ts{};
  ts.PeriodMs = uint32_t(s->TryTimeout);
  ts.Flags = KER_MESS_TIMER_POST;
  ts.Owner = KerGetCurrentHandle();
  ts.Message = m;
  s->StationTimer = KerMessTimerCreate(&ts);
  if (s->StationTimer) KerMessTimerStart(s->StationTimer);
  s->State = CC_QUEUE_STATION_WAITING;
}

void SendDestIndCause(CcTcon* t, int32_t value) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 128);
  CC_S_ADR adr{t->DestCr, t->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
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

CcQueueUser* UserGet(CcCtx* ctx, int32_t id) {
  auto* u = static_cast<CcQueueUser*>(KerHashFind(&ctx->QueueUserTable, &id));
  if (u) return u;
  u = static_cast<CcQueueUser*>(calloc(1, sizeof(CcQueueUser)));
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
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(CC_S_QUEUE_PARAMS)) return nullptr;
  const char* t = static_cast<const char*>(ie) + sizeof(CC_S_QUEUE_PARAMS);
  size_t room = size_t(KerIeHeader(ie)->Len) - sizeof(CC_S_QUEUE_PARAMS);
  *text = memchr(t, 0, room) ? t : "";
  return static_cast<const CC_S_QUEUE_PARAMS*>(ie);
}

int32_t StationDestCount(KerMess* m) {
  int32_t n = 0;
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie))
    if (KerIeHeader(ie)->Type == CC_IE_STATION_DEST && uint32_t(KerIeHeader(ie)->Len) >= sizeof(CcStationDestIe)) n++;
  return n;
}

int32_t StationByHandle(const CcQueueItem* item, int32_t handle) {
  for (int32_t i = 0; i < item->StationCount; ++i)
    if (item->Stations[i].TriedHandle == handle) return i;
  return -1;
}

bool OtherValid(const CcQueueItem* item, int32_t except) {
  for (int32_t i = 0; i < item->StationCount; ++i)
    if (i != except && item->Stations[i].State != CC_QUEUE_STATION_INVALID) return true;
  return false;
}

void Busy(CcCtx* ctx, CcDest* node, KerMess* answer) {
  node->StateFlags |= CC_DEST_STATE_BUSY;
  CC_S_DEST port{CC_E_DEST_TYPE_PORT, -1};
  CcDestCreate(ctx, node, &port, node->Frame, answer);
}

}  // namespace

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
  // 2. Queueing would be forced by ENABLE and follow the user by NO_CHANGE; until calls can wait
  //    it is never allowed, and the busy and calling paths below are the ones taken.
  // 3.
  CcQueueUser* u = UserGet(ctx, userId);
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
    u->SmsText[CC_NA_TEXT_MAX] = 0;
  }
  bool waiting = u->Items.count > 0 || u->State == CC_QUEUE_USER_RELAXING;
  // 4. A user with a call or at rest is busy to a second call.
  if (node && waiting && u->BusyEnabled) {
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
  item->CreatedMs = ctx->Init.NowMs();
  item->QueueUser = u;
  item->StationCount = stations;
  item->Priority = node && (node->StateFlags & CC_DEST_STATE_QUEUE_FIRST) ? 1 : 0;
  // 6. The user's own call.
  if (!node) {
    if (t->QueueItem) CcTconQueueItemRelease(t);
    KerListPushFront(&u->Items, &item->Link);
    t->QueueItem = item;
    CountsChanged(u);
    StopRelax(u);
    ItemSetState(item, CC_QUEUE_ITEM_ACTIVE);
    return 0;
  }
  // 7. The stations, then the item calls them at the front of the queue.
  item->Stations = static_cast<CcQueueStation*>(calloc(size_t(stations), sizeof(CcQueueStation)));
  int32_t i = 0;
  for (void* ie = KerMessFirstIe(answer); ie; ie = KerMessNextIe(answer, ie)) {
    if (KerIeHeader(ie)->Type != CC_IE_STATION_DEST || uint32_t(KerIeHeader(ie)->Len) < sizeof(CcStationDestIe))
      continue;
    CcStationDestIe sd;
    memcpy(&sd, ie, sizeof sd);
    item->Stations[i++] = CcQueueStation{sd.StationId, sd.IsExternal != 0, sd.TryTimeout, -1, nullptr,
                                         CC_QUEUE_STATION_IDLE};
  }
  node->QueueItem = item;
  KerListPushBack(&t->QueuedNodes, &node->QueuedLink);
  item->Notify = 0xFC;
  if (waiting) StopRelax(u);
  KerListPushFront(&u->Items, &item->Link);
  CcQueueItemCallStations(ctx, node, 0);
  ItemSetState(item, CC_QUEUE_ITEM_CALLING);
  CountsChanged(u);
  return 0;
}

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
    if (c && node->QueueItem == item) {
      s->TriedHandle = c->Handle;
      s->State = CC_QUEUE_STATION_TRYING;
    }
    if (node->QueueItem != item) return;
  }
}

void CcDestQueueStopCalls(CcDest* node, int32_t value) {
  CcTcon* t = node->Tcon;
  CcQueueItem* item = node->QueueItem;
  if (!t || !item) return;
  t->FwFlags &= ~CC_FW_FORWARDED;
  for (KerListNode* l = node->Children.first; l; l = l->next) {
    auto* c = static_cast<CcDest*>(l->item);
    if (c->StateFlags & CC_DEST_STATE_DONE) continue;
    c->StateFlags |= CC_DEST_STATE_DONE;
    CcDestCollectCancel(t->Ctx, t, c, 0);
  }
  SendDestIndCause(t, value);
  for (int32_t i = 0; i < item->StationCount; ++i) {
    CcQueueStation* s = &item->Stations[i];
    s->TriedHandle = -1;
    if (s->State != CC_QUEUE_STATION_INVALID) s->State = CC_QUEUE_STATION_IDLE;
    KerMessTimerDestroy(s->StationTimer);
    s->StationTimer = nullptr;
  }
}

int CcDestQueueOnTryEnded(CcDest* node, int32_t handle, const IE_S_CAUSE* cause, int noRetry) {
  CcQueueItem* item = node->QueueItem;
  // 1.
  if (!item || !node->Tcon) return 0;
  if (item->State == CC_QUEUE_ITEM_QUEUED) return 1;
  int32_t v = CauseValue(cause);
  // 2.
  int32_t k = StationByHandle(item, handle);
  bool other = OtherValid(item, k);
  bool calling = item->State == CC_QUEUE_ITEM_CALLING;
  // 3.
  if (item->State == CC_QUEUE_ITEM_ACTIVE) {
    if (k >= 0) item->Stations[k].State = CC_QUEUE_STATION_INVALID;
    if (!other) CcDestQueueEnd(node);
    return 0;
  }
  // 4.
  if (k < 0) return calling ? 0 : 1;
  CcQueueStation* s = &item->Stations[k];
  s->TriedHandle = -1;
  // 5.
  if (cause && Rejected(v)) {
    CcDestQueueStopCalls(node, v);
    ItemSetState(item, CC_QUEUE_ITEM_CALLING);
    return 0;
  }
  // 6.
  if (s->IsExternal && v == CP_E_CAUSE_USER_BUSY) {
    if (s->TryTimeout > 0 && !calling) {
      CcDestQueueStopCalls(node, 0);
      StationWait(item, k);
      ItemSetState(item, CC_QUEUE_ITEM_WAITING_ONE);
      return 1;
    }
    if (item->QueueUser && item->QueueUser->BusyEnabled) {
      CcDestQueueStopCalls(node, CP_E_CAUSE_USER_BUSY);
      ItemSetState(item, CC_QUEUE_ITEM_CALLING);
      return 0;
    }
  } else if (s->TryTimeout > 0 && !calling && !noRetry && BusyLike(v)) {
    // 7.
    StationWait(item, k);
    return 1;
  }
  // 8.
  s->State = CC_QUEUE_STATION_INVALID;
  if (other) return calling ? 0 : 1;
  ItemSetState(item, CC_QUEUE_ITEM_CALLING);
  return 0;
}

int CcDestQueueOnClearing(CcDest* node, int32_t kept, const IE_S_CAUSE* cause) {
  CcQueueItem* item = node->QueueItem;
  CcTcon* t = node->Tcon;
  if (!item || !t) return 0;
  int32_t v = CauseValue(cause);
  bool trying = item->State == CC_QUEUE_ITEM_WAITING_ONE || item->State == CC_QUEUE_ITEM_TRYING;
  bool busy = item->QueueUser && item->QueueUser->BusyEnabled && v == CP_E_CAUSE_USER_BUSY;
  if (!trying && !(item->State == CC_QUEUE_ITEM_CALLING && (Rejected(v) || busy))) return 0;
  if (trying && !Rejected(v)) {
    int32_t k = StationByHandle(item, kept);
    if (k >= 0 && item->Stations[k].State != CC_QUEUE_STATION_INVALID) {
      if (BusyLike(v)) return 1;
      item->Stations[k].State = CC_QUEUE_STATION_INVALID;
    }
    return OtherValid(item, k) ? 1 : 0;
  }
  IE_S_CAUSE c = cause ? *cause : IE_S_CAUSE{CP_E_CAUSE_TYPE_NONE, v, {}};
  for (KerListNode* l = node->Children.first; l;) {
    auto* child = static_cast<CcDest*>(l->item);
    l = l->next;
    if (child->Handle == kept) continue;
    child->StateFlags |= CC_DEST_STATE_DONE;
    CcDestCollectCancel(t->Ctx, t, child, 0);
    CcDestDestroy(child, &c);
  }
  SendDestIndCause(t, v == CP_E_CAUSE_USER_IN_DND_MODE ? CP_E_CAUSE_USER_IN_DND_MODE : CP_E_CAUSE_CALL_REJECT);
  if (node->QueueItem == item) ItemSetState(item, CC_QUEUE_ITEM_CALLING);
  return 0;
}

void CcQueueItemActivate(CcDest* node) {
  if (node->QueueItem) ItemSetState(node->QueueItem, CC_QUEUE_ITEM_ACTIVE);
}

void CcQueueItemRemove(CcQueueItem* item) {
  CcQueueUser* u = item->QueueUser;
  if (item->State != CC_QUEUE_ITEM_QUEUED && u) StopRelax(u);
  ItemSetState(item, CC_QUEUE_ITEM_DELETED);
  KerListRemove(&item->Link);
  ItemFree(item);
  if (!u) return;
  ToneUpdate(u);
  CountsChanged(u);
  UserCheck(u);
}

void CcDestQueueEnd(CcDest* node) {
  CcQueueItem* item = node->QueueItem;
  if (!item) return;
  // The no-answer short message of a call that waited comes with the waiting itself.
  node->QueueItem = nullptr;
  KerListRemove(&node->QueuedLink);
  CcQueueItemRemove(item);
}

void CcTconQueueItemRelease(CcTcon* t) {
  CcQueueItem* item = t->QueueItem;
  if (!item) return;
  t->QueueItem = nullptr;
  CcQueueItemRemove(item);
}

void CcOnQueueRelaxTimer(CcCtx* ctx, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  if (!id) return;
  auto* u = static_cast<CcQueueUser*>(KerHashFind(&ctx->QueueUserTable, id));
  if (!u) return;
  StopRelax(u);
  if (!u->Items.count) UserDelete(u);
}

int CcTconHasActiveQueueItems(CcTcon* t) {
  for (KerListNode* l = t->QueuedNodes.first; l; l = l->next) {
    auto* n = static_cast<CcDest*>(l->item);
    if ((n->StateFlags & CC_DEST_STATE_DONE) || !n->QueueItem) continue;
    int32_t s = n->QueueItem->State;
    if (s == CC_QUEUE_ITEM_QUEUED || s == CC_QUEUE_ITEM_WAITING_ONE || s == CC_QUEUE_ITEM_TRYING) return 1;
  }
  return 0;
}

void CcQueueFreeAll(CcCtx* ctx) {
  KerHashForEach(
      &ctx->QueueUserTable,
      [](void* p, void* c) {
        auto* u = static_cast<CcQueueUser*>(p);
        for (KerListNode* l = u->Items.first; l; l = l->next) {
          auto* item = static_cast<CcQueueItem*>(l->item);
          CcDest* n = CcDestFind(static_cast<CcCtx*>(c), uint32_t(item->Dst));
          if (n && n->QueueItem == item) n->QueueItem = nullptr;
          if (CcTcon* t = CcTconFind(static_cast<CcCtx*>(c), item->Tid); t && t->QueueItem == item) t->QueueItem = nullptr;
        }
      },
      ctx);
  KerHashClear(&ctx->QueueUserTable, [](void* p) { UserFree(static_cast<CcQueueUser*>(p)); });
}
