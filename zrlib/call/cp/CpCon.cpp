// The connection record: lookup and creation, state changes and their side effects, join legs, and
// the detach from CC and SW before a finished leg is freed.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Must be called while the record still exists and, on a change, with both states passed in, since
// con->State may hold either one at that moment.
void TraceCon(const CpCon* con, int32_t oldState, int32_t newState) {
  if (!KerTraceIsOn(KER_TRACE_ID_CP_CON)) return;
  CP_CON_CONTENTS c{con->Cr, CP_E_CON_STATE(oldState), CP_E_CON_STATE(newState), con->Ctx->Cons.Count};
  KerTraceWriteData(KER_TRACE_ID_CP_CON, &c, sizeof c);
}

// Clearing the slot makes a second call harmless, which matters because a state change and the
// final teardown can both release the same message.
void ReleaseMess(KerMess** slot) {
  if (*slot) KerMessRelease(*slot);
  *slot = nullptr;
}

void RemoveAllJoinLegs(CpCon* con) {
  CpJoinLeg* leg = CpConFirstJoinLeg(con);
  while (leg) leg = CpConJoinLegRemove(con, leg);
}

void UnlinkQueueToneGroup(CpCon* con) {
  KerList* list = con->toneNode.list;
  if (!list) return;
  // The list's user field holds the group it belongs to, set in CpQueueToneGroupGet, so a member
  // finds its group without a lookup. The group may be freed here if this was its last member.
  auto* group = reinterpret_cast<CpQueueToneGroup*>(list->user);
  KerListRemove(&con->toneNode);
  CpQueueToneGroupFreeIfEmpty(con->Ctx, group);
}

// Comes last: CpConDestroy still needs the record and leaves it in the Cons table.
void FreeRecord(CpCon* con) {
  KerHashRemove(&con->consEntry);
  free(con);
}

}  // namespace

CpQueueToneGroup* CpQueueToneGroupGet(CpCtx* ctx, int32_t userId, int create) {
  auto* group = static_cast<CpQueueToneGroup*>(KerHashFind(&ctx->QueueToneGroups, &userId));
  if (group || !create) return group;
  group = static_cast<CpQueueToneGroup*>(calloc(1, sizeof(CpQueueToneGroup)));
  group->UserId = userId;
  group->Tone = -1;
  KerListInit(&group->Members);
  group->Members.user = reinterpret_cast<uintptr_t>(group);
  KerHashEntryInit(&group->entry, group);
  KerHashInsert(&ctx->QueueToneGroups, &group->entry);
  return group;
}

// A group with a tone is kept even without members, so that a leg linked later still picks the
// tone up. It goes only when it is empty and its tone is -1.
void CpQueueToneGroupFreeIfEmpty(CpCtx* ctx, CpQueueToneGroup* group) {
  (void)ctx;
  if (group->Members.count > 0 || group->Tone != -1) return;
  KerHashRemove(&group->entry);
  free(group);
}

CpCon* CpConGet(CpCtx* ctx, uint32_t cr, const uint32_t* destHandle) {
  // An existing record is returned as it is, and destHandle is ignored for it.
  if (CpCon* found = CpConFind(ctx, cr)) return found;
  auto* con = static_cast<CpCon*>(calloc(1, sizeof(CpCon)));
  con->Ctx = ctx;
  con->Cr = cr;
  // calloc leaves zeros, but 0 can be a real reference, key or tone, so the fields that mean
  // "none" are set explicitly here and below.
  con->Tid = con->RedirectCr = con->DestHandle = con->SimplexPeer = CP_CR_NONE;
  con->Terminal = con->LogicalTerminal = con->AcParam = con->AcUser = con->AcKeyId = -1;
  con->ProgressTone = con->ProgressToneOn = con->QueueTone = con->ProgressType = -1;
  con->ProgressPos = CP_POS_NONE;
  con->DiscCause = CP_E_CAUSE_NORMAL_CALL_CLEARING;
  con->Cause.Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
  con->AudioProfile = 1000;
  con->CtfwStation = con->RingPatternId = -1;
  KerHashEntryInit(&con->consEntry, con);
  KerHashEntryInit(&con->destEntry, con);
  KerListNodeInit(&con->listNode, con);
  KerListNodeInit(&con->portNode, con);
  KerListNodeInit(&con->toneNode, con);
  KerListInit(&con->JoinLegs);
  KerListInit(&con->Postponed);
  CpCacEntryInit(&con->CacEntry);
  KerListPushBack(&ctx->ConList, &con->listNode);
  KerHashInsert(&ctx->Cons, &con->consEntry);
  // Made with the record but filled only when the leg clears: no room is kept for its fields, which
  // every held call would carry.
  con->ClearedMess = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ, 0);
  // Needs destEntry initialised above, because CpConSetDestHandle first removes the entry from its
  // table.
  if (destHandle) CpConSetDestHandle(con, *destHandle);
  TraceCon(con, CP_E_CON_STATE_CREATED, CP_E_CON_STATE_NULL);
  con->State = CP_E_CON_STATE_NULL;
  return con;
}

void CpConSetDestHandle(CpCon* con, uint32_t handle) {
  // Taken out under the old handle and put back under the new one, so the key never changes while
  // the entry is linked. CP_CR_NONE is not entered, so legs without a handle cannot be found by
  // it.
  KerHashRemove(&con->destEntry);
  con->DestHandle = handle;
  if (handle != CP_CR_NONE) KerHashInsert(&con->Ctx->ConsByDestHandle, &con->destEntry);
}

// May be called at any moment: it frees the leg only in state NULL with no identification pending
// and no switch attachment, and otherwise returns with the record intact. After the call the
// caller must treat con as gone unless it knows that one of these held it back.
void CpConTryFree(CpCon* con) {
  if (con->State != CP_E_CON_STATE_NULL) return;
  if (con->PendingIdentify > 0) {
    CpConStartIdentifyGuard(con);
    return;
  }
  if (con->SwAttachCount > 0) {
    // The switch still holds the reference: let go of the transaction there once and wait for its
    // CPM_CR_DETACH_IND.
    if (con->Tid != CP_CR_NONE && !con->SwTidDetached) {
      KerMess* m = CpMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ);
      CpAddU32(&m, CP_IE_TID, con->Tid);
      CpSendToSw(m);
      con->SwTidDetached = true;
    }
    return;
  }
  CpConSendCleared(con);
  if (con->Tid != CP_CR_NONE) {
    KerMess* cc = CpMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ);
    CpAddU32(&cc, CP_IE_TID, con->Tid);
    CpAddU32(&cc, CP_IE_CR, con->Cr);
    CpSendToCc(cc);
    // Example: with SwAttachCount 1 the first call sends the detach to the switch and returns; a
    // later call with the count at 0 finds SwTidDetached set and detaches from call control only.
    if (!con->SwTidDetached) {
      KerMess* sw = CpMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ);
      CpAddU32(&sw, CP_IE_TID, con->Tid);
      CpSendToSw(sw);
      con->SwTidDetached = true;
    }
  }
  CpConSetProgress(con, -1, CP_POS_NONE);
  CpConClearThroughConnect(con);
  RemoveAllJoinLegs(con);
  TraceCon(con, con->State, CP_E_CON_STATE_DELETED);
  CpConDestroy(con);
  FreeRecord(con);
}

// Gives up all that the record owns or is linked to, except its Cons entry and its memory. It
// repeats steps of CpConTryFree so that it also works alone, but it releases an unsent ClearedMess
// without reporting to call control.
void CpConDestroy(CpCon* con) {
  CpCtx* ctx = con->Ctx;
  CpConSetProgress(con, -1, CP_POS_NONE);
  CpConClearThroughConnect(con);
  // A leg that still listens one way to its caller must not leave that connection in the switch.
  if (con->SimplexPeer != CP_CR_NONE) CpConSimplex(con, 0);
  ReleaseMess(&con->SetupMess);
  ReleaseMess(&con->PendingDestMess);
  ReleaseMess(&con->AlertTonesMess);
  free(con->HoldAddress);
  con->HoldAddress = nullptr;
  free(con->PortCallLegId);
  con->PortCallLegId = nullptr;
  CcHeldAddressFree(&con->Calling);
  CcHeldAddressFree(&con->Called);
  KerMessTimer** timers[] = {&con->NaTimer,   &con->CfnaTimer, &con->CtiTimer,
                             &con->CtfwTimer, &con->DialTimer, &con->IdentifyGuard};
  for (KerMessTimer** t : timers) {
    KerMessTimerDestroy(*t);
    *t = nullptr;
  }
  free(con->DialRest);
  con->DialRest = nullptr;
  ReleaseMess(&con->TraverseMess);
  // The element lies inside TraverseMess, so the pointer is dead once the message is released.
  con->TraverseEnv = nullptr;
  ReleaseMess(&con->ClearedMess);
  KerIeFree(con->ProgressPar);
  con->ProgressPar = nullptr;
  CpConUnlinkPort(con);
  UnlinkQueueToneGroup(con);
  if (con->listNode.list) KerListRemove(&con->listNode);
  KerHashRemove(&con->destEntry);
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&con->Postponed))) KerMessRelease(m);
  RemoveAllJoinLegs(con);
  // The group's list links straight into this record, so the entry must leave it before the memory
  // is freed.
  CpCacEntryRemove(ctx, &con->CacEntry);
  CpConHookRejectAll(con);
  if (con->MonitorOn) {
    con->MonitorOn = false;
    if (ctx->MonitorCount > 0) ctx->MonitorCount--;
  }
  if (ctx->MonitorCount > int32_t(ctx->Cons.Count)) ctx->MonitorCount = int32_t(ctx->Cons.Count);
}

void CpConSetState(CpCon* con, int32_t state) {
  int32_t old = con->State;
  TraceCon(con, old, state);
  // The kept traverse element belongs to setup; on becoming active it is dropped, so a later
  // clearing does not send it again.
  if (state == CP_E_CON_STATE_ACTIVE && old != CP_E_CON_STATE_ACTIVE) {
    ReleaseMess(&con->TraverseMess);
    con->TraverseEnv = nullptr;
  }
  // The key is reported once and then forgotten. It counts as used when the call becomes active,
  // or already at alerting if AcActive is not set.
  if (con->AcKeyId != -1 &&
      (state == CP_E_CON_STATE_ACTIVE || (state == CP_E_CON_STATE_OUT_CALL_ALERTING && !con->AcActive))) {
    KerMess* m = CpMessNew(KER_MESS_GROUP_CCD, CCD_AC_USED_REQ);
    CpAddU32(&m, CC_IE_AC_KEY, uint32_t(con->AcKeyId));
    CpSendToCc(m);
    con->AcKeyId = -1;
  }
  con->State = state;
  bool entering = state == CP_E_CON_STATE_ACTIVE && old != CP_E_CON_STATE_ACTIVE;
  bool leaving = state != CP_E_CON_STATE_ACTIVE && old == CP_E_CON_STATE_ACTIVE;
  // Acts only when the leg crosses into or out of ACTIVE, so setting the same state twice does not
  // switch the queue tone again.
  if ((entering || leaving) && con->QueueTone != -1 && (con->SwitchFlags & CP_SW_OWN_CHANNEL_USABLE))
    CpSwProgress(con, entering ? 0 : 1, con->QueueTone);
  if (state != CP_E_CON_STATE_ACTIVE) {
    // A media change cannot go on outside ACTIVE. At 1 the port gets a refusal and the field
    // returns to 0; at 2 nothing is sent and the field moves to 3.
    if (con->MediaChange == 1) {
      KerMess* m = CpMessNew(KER_MESS_GROUP_CP, CP_MEDIA_CHANGE_ACK_REQ);
      CpAddU32(&m, CP_IE_CR, con->Cr);
      CpAddCause(&m, CP_E_CAUSE_INVALID_STATE);
      CpSendToPort(con, m);
      con->MediaChange = 0;
    } else if (con->MediaChange == 2) {
      con->MediaChange = 3;
    }
  }
  CpConMonitorOnStateChange(con);
}

CpJoinLeg* CpConFirstJoinLeg(CpCon* con) {
  return con->JoinLegs.first ? static_cast<CpJoinLeg*>(con->JoinLegs.first->item) : nullptr;
}

CpJoinLeg* CpConNextJoinLeg(CpCon* con, CpJoinLeg* leg) {
  (void)con;
  return leg->node.next ? static_cast<CpJoinLeg*>(leg->node.next->item) : nullptr;
}

CpCon* CpConPartner(CpCon* con) {
  // Only a leg joined to exactly one other has a partner: with 0 or 2 join legs the result is
  // null, and also when the one leg's record is not found.
  if (con->JoinLegs.count != 1) return nullptr;
  return CpConFind(con->Ctx, CpConFirstJoinLeg(con)->Cr);
}

CpJoinLeg* CpConJoinLegAdd(CpCon* con, uint32_t cr, int withPeerPort) {
  if (con->SwitchFlags & CP_SW_PARTNER_CONNECTED) CpConBreakPartnerConnection(con);
  auto* leg = static_cast<CpJoinLeg*>(calloc(1, sizeof(CpJoinLeg)));
  leg->Cr = cr;
  KerListNodeInit(&leg->node, leg);
  KerListPushBack(&con->JoinLegs, &leg->node);
  CpConUpdateSwitching(con);
  CpCon* joined = CpConFind(con->Ctx, cr);
  CpCacEntryInit(&leg->CacEntry);
  // Only zero or nonzero matters, since the admission key turns any nonzero owner into 1. A
  // PeerPort of -1 below makes CpCacEntryAdd skip the entry, so the leg is not counted yet.
  leg->CacEntry.Owner = (con->TidFlags & CP_TID_OWNER) ? -1 : 0;
  leg->CacEntry.Tid = con->Tid;
  leg->CacEntry.Port = con->Port;
  leg->CacEntry.PeerPort = withPeerPort && joined ? joined->Port : -1;
  CpCacEntryAdd(con->Ctx, &leg->CacEntry);
  // Looked up after the new leg is in the list. The first leg can yield a partner whose values are
  // taken over; a second leg makes the count 2, the partner null, and both fields go back to -1.
  CpCon* partner = CpConPartner(con);
  if (partner && partner->LegPropsValid && partner->DestInfoValid) {
    con->AcParam = partner->LegProps.ACParam;
    con->AcUser = partner->DestInfo.User;
  } else {
    con->AcParam = con->AcUser = -1;
  }
  return leg;
}

// Frees the leg and returns the one after it, so callers can loop on the result. CurrentLeg is
// cleared if it was this leg, and the admission entry leaves its group while its memory is still
// valid.
CpJoinLeg* CpConJoinLegRemove(CpCon* con, CpJoinLeg* leg) {
  if (con->SwitchFlags & CP_SW_PARTNER_CONNECTED) CpConBreakPartnerConnection(con);
  CpJoinLeg* next = CpConNextJoinLeg(con, leg);
  if (con->CurrentLeg == leg) con->CurrentLeg = nullptr;
  KerListRemove(&leg->node);
  CpCacEntryRemove(con->Ctx, &leg->CacEntry);
  free(leg);
  CpConUpdateSwitching(con);
  return next;
}

void CpConLinkQueueToneGroup(CpCon* con) {
  if (!con->DestInfoValid || con->DestInfo.User == -1) return;
  CpQueueToneGroup* group = CpQueueToneGroupGet(con->Ctx, con->DestInfo.User, 1);
  if (con->toneNode.list) {
    // Already in the right group: only the tone is refreshed. For another user the old membership
    // is dropped first, because toneNode can be in one list at a time.
    if (reinterpret_cast<CpQueueToneGroup*>(con->toneNode.list->user) == group) {
      con->QueueTone = group->Tone;
      return;
    }
    UnlinkQueueToneGroup(con);
  }
  KerListPushBack(&group->Members, &con->toneNode);
  con->QueueTone = group->Tone;
}

void CpConSetPortCallLegId(CpCon* con, KerMess* m) {
  const char* id = CcIeText(KerMessFindIe(m, CP_IE_PORT_CALL_LEG_ID));
  // A message without an id, or with the same one, keeps the present copy. The record owns its
  // string, so the text may go with the message.
  if (!id || (con->PortCallLegId && strcmp(id, con->PortCallLegId) == 0)) return;
  free(con->PortCallLegId);
  con->PortCallLegId = strdup(id);
}

void CpConKeepTraverseEnv(CpCon* con, KerMess* m) {
  void* env = KerMessFindIe(m, CP_IE_PORT_TRAVERSE_ENV);
  if (!env) return;
  ReleaseMess(&con->TraverseMess);
  // The element is not copied: a reference on the whole message keeps the memory that TraverseEnv
  // points into.
  KerMessAddRef(m);
  con->TraverseMess = m;
  con->TraverseEnv = env;
}

void CpConSendCleared(CpCon* con) {
  // The prepared message doubles as the once-only mark: taking it out of the record makes every
  // later call return here, so the clearing paths may all call this without reporting twice.
  if (!con->ClearedMess) return;
  KerMess* m = con->ClearedMess;
  con->ClearedMess = nullptr;
  CC_S_ADR adr{con->Cr, con->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  CpAddU32(&m, CP_IE_DESTINATION_HANDLE, con->DestHandle);
  if (con->ClearFlags & CP_CLEAR_CAUSE_VALID) KerMessAddIe(&m, &con->Cause, CP_IE_CAUSE, sizeof con->Cause);
  if (con->DestInfoValid) KerMessAddIe(&m, &con->DestInfo, CC_IE_DEST_INFO, sizeof con->DestInfo);
  if (con->PortCallLegId) KerMessAddStr(&m, CP_IE_PORT_CALL_LEG_ID, con->PortCallLegId);
  CpSendToCc(m);
}
