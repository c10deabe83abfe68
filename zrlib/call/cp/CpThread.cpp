// The CP thread shell: context and tables, the create, handler and destroy callbacks, the
// call-reference registry and the messages not tied to a connection state.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

const void* ConKey(const void* item) {
  return &static_cast<const CpCon*>(item)->Cr;
}
const void* ConDestKey(const void* item) {
  return &static_cast<const CpCon*>(item)->DestHandle;
}
const void* PortKey(const void* item) {
  return &static_cast<const CpPort*>(item)->Port;
}
const void* ToneGroupKey(const void* item) {
  return &static_cast<const CpQueueToneGroup*>(item)->UserId;
}
// Returns 0 for equal keys and 1 otherwise; it gives no ordering.
int CmpU32(const void* a, const void* b) {
  return *static_cast<const uint32_t*>(a) == *static_cast<const uint32_t*>(b) ? 0 : 1;
}
uint32_t HashU32(const void* key) {
  return *static_cast<const uint32_t*>(key);
}

void FreeCon(void* item) {
  auto* con = static_cast<CpCon*>(item);
  CpConDestroy(con);
  free(con);
}

void FreeToneGroup(void* item) {
  auto* group = static_cast<CpQueueToneGroup*>(item);
  while (auto* con = static_cast<CpCon*>(KerListPopFront(&group->Members))) (void)con;
  free(group);
}

void FreePort(void* item) {
  CpPortFree(static_cast<CpPort*>(item));
}

uint32_t ContextSize() {
  return sizeof(CpCtx);
}

// Copies the init block into the context, so the caller's block is not needed after creation. The
// context address is handed out through Init.Context, if given, before the ports are bound.
void ThreadCreate(void* context, void* init) {
  auto* ctx = static_cast<CpCtx*>(context);
  CpCtxInit(ctx);
  if (init) memcpy(&ctx->Init, init, sizeof ctx->Init);
  if (ctx->Init.Context) *ctx->Init.Context = ctx;
  // Ready once CC, SW, MS and DB are found: the switch and the port stacks wait for a ready CP
  // before they take calls, so a CP that never says so keeps every SIP port down.
  KerPortsCreate(CP_PORT_COUNT, 1);
  KerPortBind(CP_PORT_CC, CP_SERVICE_CC);
  KerPortBind(CP_PORT_SW, CP_SERVICE_SW);
  KerPortBind(CP_PORT_MS, CP_SERVICE_MS);
  KerPortBind(CP_PORT_DB, CP_SERVICE_DB);
  KerServeTypeId(CP_SERVICE_CP, 1);
}

void ThreadDestroy(void* context) {
  CpCtxFree(static_cast<CpCtx*>(context));
}

// ---- messages handled here ----

void OnCrRegistry(CpCtx* ctx, KerMess* m) {
  // Any sender may ask for a number. The reference element is copied into the answer so the
  // requester can match it to its request.
  if (m->Id == CPM_CR_ALLOC_IND) {
    uint32_t cr = CpCrAlloc(ctx);
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP);
    CpAddU32(&r, CP_IE_CR, cr);
    KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
    KerMessSend(r, m->SrcHandle);
    return;
  }
  // Only the switch attaches references: a port stack must not hold a leg alive or let it go.
  if (m->SrcHandle == 0 || m->SrcHandle != KerPortHandle(CP_PORT_SW)) return;
  uint32_t cr = CpReadCrField(m, CP_IE_CR);
  if (!CpCrIsValid(ctx, cr)) return;
  CpCon* con = CpConGet(ctx, cr, nullptr);
  if (m->Id == CPM_CR_ATTACH_IND) {
    con->SwAttachCount++;
  } else if (con->SwAttachCount > 0) {
    con->SwAttachCount--;
  }
  // Tried after either change, since a detach may have removed the last thing keeping the
  // connection.
  CpConTryFree(con);
}

// Handles both the confirmation and the rejection of a transaction create.
void OnTransactionAnswer(CpCtx* ctx, KerMess* m) {
  uint32_t tid = CpReadCrField(m, CP_IE_TID);
  if (!CpCrIsValid(ctx, tid)) return;
  CpCon* con = CpConGet(ctx, tid, nullptr);
  if (con->State == CP_E_CON_STATE_WAIT_TRANS_CREATE) {
    CpConOnTransactionCreated(m, con);
  } else if (con->State == CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED) {
    // The leg was released while creates were outstanding, so answers are only counted off; with
    // two pending, the first leaves one and the second moves the leg to the null state.
    con->PendingCreates--;
    if (con->PendingCreates <= 0) CpConSetState(con, CP_E_CON_STATE_NULL);
  }
  CpConTryFree(con);
}

void OnChangeProgressPar(CpCtx* ctx, KerMess* m) {
  uint32_t cr = CpReadCrField(m, CP_IE_CR);
  void* par = KerMessFindIe(m, SW_IE_PROGRESS_PAR_DATA);
  if (!par) {
    CpTraceNoIe(m, SW_IE_PROGRESS_PAR_DATA);
    return;
  }
  if (!CpCrIsValid(ctx, cr)) return;
  CpCon* con = CpConFind(ctx, cr);
  if (!con) return;
  // The parameters are kept on the connection, so later connects carry them too; a tone already
  // playing is updated at once with kind 2.
  KerIeCloneReplace(&con->ProgressPar, par);
  if (con->ProgressToneOn != -1) CpSwProgress(con, 2, con->ProgressToneOn);
}

void OnQueueTone(CpCtx* ctx, KerMess* m) {
  auto* qt =
      static_cast<const IE_S_CC_QUEUE_TONE*>(CcIeFindRecord(m, CC_IE_QUEUE_TONE, sizeof(IE_S_CC_QUEUE_TONE)));
  if (!qt) return;
  // A group is created only when there is a tone to play; a tone of -1 for an unknown user ends
  // here.
  CpQueueToneGroup* group = CpQueueToneGroupGet(ctx, qt->UserId, qt->Tone != -1);
  if (!group) return;
  if (qt->Tone != group->Tone) {
    group->Tone = qt->Tone;
    for (KerListNode* n = group->Members.first; n; n = n->next) {
      auto* con = static_cast<CpCon*>(n->item);
      if (con->QueueTone == qt->Tone) continue;
      // Other members get no message but still have the tone recorded below, and
      // CpConSetOwnChannel starts it when an active leg gets a usable channel.
      if (con->State == CP_E_CON_STATE_ACTIVE && (con->SwitchFlags & CP_SW_OWN_CHANNEL_USABLE)) {
        // The old tone is stopped before the new one starts: a change from 5 to 7 sends both
        // requests, from 5 to -1 just the stop.
        if (con->QueueTone != -1) CpSwProgress(con, 1, con->QueueTone);
        if (qt->Tone != -1) CpSwProgress(con, 0, qt->Tone);
      }
      con->QueueTone = qt->Tone;
    }
  }
  CpQueueToneGroupFreeIfEmpty(ctx, group);
}

// Translates between the two sides: a request arrives with a call reference and goes to CC with
// the destination handle, and the confirmation comes back by handle and goes to the port with the
// call reference.
void OnBackToQueue(CpCtx* ctx, KerMess* m) {
  if (m->Id == CC_BACK_TO_QUEUE_REQ) {
    uint32_t cr = CpReadCrField(m, CP_IE_CR);
    if (!CpCrIsValid(ctx, cr)) return;
    CpCon* con = CpConFind(ctx, cr);
    if (!con || !con->DestInfoValid) return;
    KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_REQ);
    CpAddU32(&r, CP_IE_DESTINATION_HANDLE, con->DestInfo.DstHnd);
    CpSendToCc(r);
    return;
  }
  auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
  if (!h) return;
  auto* con = static_cast<CpCon*>(KerHashFind(&ctx->ConsByDestHandle, h));
  if (!con) return;
  KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_CONF);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  CpSendToPort(con, r);
}

void OnCcdMsg(CpCtx* ctx, KerMess* m) {
  if (m->Id == CCD_GLOBAL_DATA_IND) {
    auto* g = static_cast<const IE_S_CC_GLOBAL_DATA*>(
        CcIeFindRecord(m, CC_IE_GLOBAL_DATA, sizeof(IE_S_CC_GLOBAL_DATA)));
    if (!g) return;
    ctx->MeSwitch = g->MESwitch != 0;
    ctx->MaxMonitorCalls = g->MaxMonitorCalls;
    return;
  }
  if (m->Id != CCD_GET_IDENTIFY_NUM_CONF) return;
  auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR)));
  if (!adr) {
    CcTraceError(CC_E_ERROR_NO_ADR, CC_IE_ADR, m);
    return;
  }
  if (!CpCrIsValid(ctx, adr->CR)) return;
  CpCon* con = CpConGet(ctx, adr->CR, nullptr);
  CpConNotify(con, m);
  // Notified first, then counted off, so the connection cannot be freed before it has seen the
  // answer.
  if (con->PendingIdentify > 0) con->PendingIdentify--;
  CpConTryFree(con);
}

void OnAocMsg(CpCtx* ctx, KerMess* m) {
  if (m->Id != AOC_TERMINATE_REQ && m->Id != AOC_TARIFFICATION_IMPULS_IND) return;
  auto* tid = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_TID, 4));
  if (!tid) {
    CpTraceNoIe(m, CP_IE_TID);
    return;
  }
  if (m->Id == AOC_TERMINATE_REQ) {
    auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
    // A missing cause, or one of 0, becomes normal call clearing.
    int32_t value = cause && cause->Value != 0 ? cause->Value : CP_E_CAUSE_NORMAL_CALL_CLEARING;
    CpTerminateTransaction(ctx, *tid, value);
    return;
  }
  CpCon* con = CpConFind(ctx, *tid);
  auto* pulse = static_cast<const IE_S_AOC_TARIF_PULSE*>(
      CcIeFindRecord(m, AOC_IE_TARIF_PULSE, sizeof(IE_S_AOC_TARIF_PULSE)));
  if (!con || !pulse) return;
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_AOC_PULSE_REQ);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  KerMessAddIeCopy(&r, pulse);
  CpSendToPort(con, r);
  con->TarifPulse = pulse->Units;
  con->TarifPulseValid = true;
}

void OnSwMsg(CpCtx* ctx, KerMess* m) {
  auto* cr = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_CR, 4));
  if (!cr) return;
  CpCon* con = CpConFind(ctx, *cr);
  if (!con) return;
  if ((m->Id == PEER_CHANNEL_CHANGED_IND || m->Id == PEER_CHANNEL_ERROR_IND) &&
      con->State != CP_E_CON_STATE_NULL && con->PortThread) {
    // Sending gives a reference away, so one is added for the message this handler is still
    // working on.
    KerMessAddRef(m);
    KerMessSend(m, con->PortThread);
  }
  CpConTryFree(con);
}

void OnSwControlMsg(CpCtx* ctx, KerMess* m) {
  auto* cr = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_CR, 4));
  if (!cr || !CpCrIsValid(ctx, *cr)) return;
  CpCon* con = CpConGet(ctx, *cr, nullptr);
  // A DTMF confirmation counts only in dial state 4. The state is reset before CpConSendDtmf, so
  // that the next digits are not held up by the finished send.
  if (m->Id == SEND_DTMF_CONF && con->DialState == 4) {
    con->DialState = 0;
    CpConSendDtmf(con);
  } else if (m->Id == MONITOR_CHAN_ERROR_IND && con->MonitorOn) {
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_MONITOR_DISABLE_IND);
    CpAddU32(&r, CP_IE_CR, con->Cr);
    CpSendToPort(con, r);
    // Losing the monitor ends the whole transaction if the leg's properties demand it; otherwise
    // the port is just informed.
    if (con->LegPropsValid && con->LegProps.MonitorInfo.Disconnect) {
      auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
      CpTerminateTransaction(ctx, con->Tid, cause ? cause->Value : CP_E_CAUSE_MONITOR_NOT_READY);
    }
  }
  CpConTryFree(con);
}

void OnCpMsg(CpCtx* ctx, KerMess* m) {
  switch (m->Id) {
    // Postponed messages take back their ordinary id and go straight to the dispatcher, which thus
    // needs no separate case for them.
    case CP_DISCONNECT_IND_POSTPONED:
      m->Id = CP_DISCONNECT_IND;
      CpDispatchCp(ctx, m);
      return;
    case CP_RELEASE_IND_POSTPONED:
      m->Id = CP_RELEASE_IND;
      CpDispatchCp(ctx, m);
      return;
    case CP_GET_CALL_LEGS_INFO_REQ:
      CpOnGetCallLegsInfo(ctx, m);
      return;
    case CP_DTMF_INFO_IND:
      CpOnDtmfInfo(ctx, m);
      return;
    case CP_CHANGE_PROGRESS_PAR_IND:
      OnChangeProgressPar(ctx, m);
      return;
    case CP_DTMF_HW_ENABLE_CONF:
    case CP_DTMF_HW_ENABLE_REJECT_CONF:
    case CP_DTMF_ENABLE_CONF:
    case CP_DTMF_ENABLE_REJECT_CONF:
    case CP_DTMF_DISABLE_CONF:
      // The same message is passed on to CC, so it needs a reference of its own.
      KerMessAddRef(m);
      CpSendToCc(m);
      return;
    case CPM_VIRTUAL_PORT_LOGIN_IND:
    case CPM_VIRTUAL_PORT_LOGIN_CONF:
    case CPM_VIRTUAL_PORT_LOGOUT_IND:
      CpOnPortLoginMsg(ctx, m);
      return;
    case CPM_CR_ALLOC_IND:
    case CPM_CR_ATTACH_IND:
    case CPM_CR_DETACH_IND:
      OnCrRegistry(ctx, m);
      return;
    case CPM_TRANSACTION_CREATE_CONF:
    case CPM_TRANSACTION_CREATE_REJECT_CONF:
      OnTransactionAnswer(ctx, m);
      return;
    default:
      CpDispatchCp(ctx, m);
  }
}

void OnCcMsg(CpCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case CC_BACK_TO_QUEUE_REQ:
    case CC_BACK_TO_QUEUE_CONF:
      OnBackToQueue(ctx, m);
      return;
    case CC_QUEUE_TONE_IND:
      OnQueueTone(ctx, m);
      return;
    default:
      CpDispatchCc(ctx, m);
  }
}

}  // namespace

// ---- context ----

void CpCtxInit(CpCtx* ctx) {
  KerHashInit(&ctx->Ports, CP_HASH_BUCKETS, PortKey, CmpU32, HashU32);
  KerHashInit(&ctx->Cons, CP_HASH_BUCKETS, ConKey, CmpU32, HashU32);
  KerHashInit(&ctx->ConsByDestHandle, CP_HASH_BUCKETS, ConDestKey, CmpU32, HashU32);
  KerHashInit(&ctx->QueueToneGroups, CP_HASH_BUCKETS, ToneGroupKey, CmpU32, HashU32);
  KerListInit(&ctx->ConList);
  ctx->MonitorCount = 0;
  // A starting limit, replaced when CCD_GLOBAL_DATA_IND arrives.
  ctx->MaxMonitorCalls = 20;
}

void CpCtxFree(CpCtx* ctx) {
  // Teardown without CC_DESTINATION_CLEARED_REQ, detaches or admission reports: the peers are
  // stopping as well. The ports go first, so their admission groups vanish without a report.
  KerHashClear(&ctx->Ports, FreePort);
  KerHashFree(&ctx->Ports);
  KerHashClear(&ctx->Cons, FreeCon);
  KerHashFree(&ctx->Cons);
  // This table is a second index over the connections freed above, so only the table itself is
  // released.
  KerHashFree(&ctx->ConsByDestHandle);
  KerHashClear(&ctx->QueueToneGroups, FreeToneGroup);
  KerHashFree(&ctx->QueueToneGroups);
}

// ---- call references ----

uint32_t CpCrAlloc(CpCtx* ctx) {
  for (;;) {
    uint32_t cr = ctx->NextCr++;
    if (ctx->NextCr >= CP_CR_RESERVED_LOW) {
      ctx->NextCr = 0;
      ctx->CrWrapped = true;
    }
    if (!ctx->CrWrapped || !CpConFind(ctx, cr)) return cr;
  }
}

// Before the wrap only numbers already handed out pass: with NextCr at 5, 4 is valid and 5 is not.
// After it, everything below the reserved range passes. This says nothing about whether a
// connection exists, so CpConFind can still return null. A failure is traced here.
int CpCrIsValid(CpCtx* ctx, uint32_t cr) {
  bool valid = ctx->CrWrapped ? cr < CP_CR_RESERVED_LOW : cr < ctx->NextCr;
  if (!valid) CpTraceError(CP_E_ERROR_INVALID_CR, int32_t(cr), 0, 0);
  return valid ? 1 : 0;
}

CpCon* CpConFind(CpCtx* ctx, uint32_t cr) {
  return static_cast<CpCon*>(KerHashFind(&ctx->Cons, &cr));
}

// ---- traces and field helpers ----

void CpTraceError(CP_E_ERROR error, int32_t p1, int32_t p2, int32_t p3) {
  if (!KerTraceIsOn(KER_TRACE_ID_CP_ERROR)) return;
  CP_ERROR_CONTENTS c{error, p1, p2, p3};
  KerTraceWriteData(KER_TRACE_ID_CP_ERROR, &c, sizeof c);
}

uint32_t CpMessWord(const KerMess* m) {
  // The id fills the upper 16 bits and the group the lower: id 0x12 in group 3 gives 0x00120003.
  return (uint32_t(m->Id) << 16) | m->Group;
}

void CpTraceNoIe(const KerMess* m, int32_t ieId) {
  if (m->Group == KER_MESS_GROUP_CP || m->Group == KER_MESS_GROUP_CPI)
    CpTraceError(CP_E_ERROR_NO_IE, ieId, int32_t(CpMessWord(m)), m->SrcHandle);
  else
    CpTraceError(CP_E_ERROR_IE_NOCP, m->Group, m->Id, m->SrcHandle);
}

// A missing element is traced and yields CP_CR_NONE, so callers must check the result before using
// it as a reference.
uint32_t CpReadCrField(KerMess* m, int32_t ieId) {
  auto* v = static_cast<const uint32_t*>(CcIeFindRecord(m, ieId, 4));
  if (v) return *v;
  CpTraceNoIe(m, ieId);
  return CP_CR_NONE;
}

KerMess* CpMessNew(uint16_t group, uint16_t id) {
  return KerMessNew(group, id, 128);
}

// The expiry arrives as a CPI message carrying the call reference, not a pointer, so it can be
// looked up even if the connection has gone meanwhile. The slot is overwritten, so an earlier
// timer must be dealt with by the caller.
void CpConTimerStart(CpCon* con, KerMessTimer** slot, uint16_t cpiId, uint32_t ms) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CPI, cpiId);
  CPI_S_ADR adr{con->Cr, con->Cr};
  KerMessAddIe(&m, &adr, CPI_IE_ADR, sizeof adr);
  KerMessTimerSpec spec{};
  spec.PeriodMs = ms;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = KerGetCurrentHandle();
  spec.Message = m;
  *slot = KerMessTimerCreate(&spec);
  // Creation can fail and leave null in the slot; the connection then runs without this timer.
  if (*slot) KerMessTimerStart(*slot);
}

void CpAddU32(KerMess** slot, int32_t ieId, uint32_t value) {
  KerMessAddIe(slot, &value, ieId, 4);
}

void CpAddCause(KerMess** slot, int32_t value) {
  IE_S_CAUSE c{};
  c.Type = CP_E_CAUSE_TYPE_NONE;
  c.Value = value;
  KerMessAddIe(slot, &c, CP_IE_CAUSE, sizeof c);
}

void CpSendToCc(KerMess* m) {
  KerPortSend(CP_PORT_CC, m);
}
void CpSendToSw(KerMess* m) {
  KerPortSend(CP_PORT_SW, m);
}

// Takes over the message in either case: without a port thread it is released here, so callers
// must not touch it afterwards.
void CpSendToPort(CpCon* con, KerMess* m) {
  if (!con->PortThread) {
    KerMessRelease(m);
    return;
  }
  KerMessSend(m, con->PortThread);
}

// Goes through the thread's own queue, so it is handled after the current message and not inside
// it.
void CpPostToSelf(KerMess* m) {
  KerMessSend(m, KerGetCurrentHandle());
}

void CpSendTidToCcAndSw(uint16_t id, uint32_t tid) {
  KerMess* a = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&a, CP_IE_TID, tid);
  // Copied before the first send, because a no longer belongs to this function after it.
  KerMess* b = KerMessCopy(a);
  CpSendToCc(a);
  CpSendToSw(b);
}

// ---- the handler ----

int CpHandler(void* context, KerMess* m) {
  auto* ctx = static_cast<CpCtx*>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      // The ports-ready notice ends here, while a thread-ended notice is acted on and still gets
      // the default system handling.
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) return 0;
      if (m->Id == KER_MESS_ENUM_SYSTEM_THREAD_ENDED) CpOnStackThreadEnded(ctx, m->SrcHandle);
      return KerSystemMessDefault(m);
    case KER_MESS_GROUP_SW:
      OnSwMsg(ctx, m);
      return 0;
    case KER_MESS_GROUP_SW_CONTROL:
      OnSwControlMsg(ctx, m);
      return 0;
    case KER_MESS_GROUP_CP:
      OnCpMsg(ctx, m);
      return 0;
    case KER_MESS_GROUP_CC:
      OnCcMsg(ctx, m);
      return 0;
    case KER_MESS_GROUP_CCD:
      OnCcdMsg(ctx, m);
      return 0;
    case KER_MESS_GROUP_AOC:
      OnAocMsg(ctx, m);
      return 0;
    case KER_MESS_GROUP_CPI:
      // The id is rewritten before dispatch, so a postponed request takes the same path as a
      // direct one.
      if (m->Id == CPI_RELEASE_REQ_POSTPONED) m->Id = CPI_RELEASE_REQ;
      if (m->Id == CPI_DISCONNECT_REQ_POSTPONED) m->Id = CPI_DISCONNECT_REQ;
      CpDispatchCpi(ctx, m);
      return 0;
    default:
      return 0;
  }
}

void CpThreadDescFill(KerThreadDesc* desc, const CpThreadInit* init) {
  KerThreadDescInit(desc);
  desc->Create = ThreadCreate;
  desc->Handler = CpHandler;
  desc->Destroy = ThreadDestroy;
  desc->ContextSize = ContextSize;
  desc->Kind = KerThreadKind_POOLED;
  desc->Name = "CP";
  if (init) {
    // Only the pointer is stored, so the block must outlive the descriptor's use. The cast is
    // harmless to the caller's data because ThreadCreate just reads from it.
    desc->InitBlock = const_cast<CpThreadInit*>(init);
    desc->InitLen = sizeof *init;
  }
}

KER_T_HANDLE CpThreadStart(const CpThreadInit* init) {
  KerThreadDesc d;
  CpThreadDescFill(&d, init);
  return KerThreadCreate(&d);
}
