// Connections: call references, messages held until they may go, timer slots, the user-ready hold,
// the switch channel state machine and the clearing and teardown of a connection.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/sip/portstack/PsConnMedia.h"
#include "zrlib/sip/portstack/PsStack.h"

namespace {

using Chan = APIPSCOMMON_E_CON_CHAN_STATE;
using Clr = APIPSCOMMON_E_CON_CLEARING_STATE;
using Cr = APIPSCOMMON_E_CON_CR_STATE;

// Runs a connection from set-up to teardown as a set of small state machines for call reference,
// switch channel and clearing. Messages made before the call reference is known wait in
// PendingQueue and get the real reference stamped in when PsStackOnCrAllocResp delivers it.
// Channel requests go to the switch, and its confirmations drive the state on, including requests
// that were reversed while an answer was outstanding. Clearing frees the channel first and sends
// the release once it is free. State changes pass through setters that trace the old value before
// storing the new one. PsConnInit must run before the rest, and PsConnTeardown gives back what is
// still held.
void Trace(PsConn* c, int32_t type, int32_t oldState, int32_t newState) {
  PsStack* s = c->Stack;
  if (!s->ConnTraceId || !KerTraceIsOn(s->ConnTraceId)) return;
  APIPSCOMMON_S_TRACE_CON rec{c->Port->VirtAddr, c->Cr, s->StackId, type, s->ConnCount, oldState, newState};
  KerTraceWriteData(s->ConnTraceId, &rec, sizeof(rec));
}

void ReleaseQueue(KerList* q) {
  while (auto* m = static_cast<KerMess*>(KerListPopFront(q))) KerMessRelease(m);
}

// Uses the link inside the message itself, so a message can be in one queue at a time. A dest of 0
// stands for the CP side of the port.
void Enqueue(KerList* q, KerMess* m, KER_T_HANDLE dest) {
  m->DestHandle = dest;
  KerListNodeInit(&m->link, m);
  KerListPushBack(q, &m->link);
}

void FreeIe(void** slot) {
  KerIeFree(*slot);
  *slot = nullptr;
}

// Overwrites the value of the message's first CP_IE_CR.
void SetMsgCr(KerMess* m, CP_CR cr) {
  if (auto* v = static_cast<CP_CR*>(PsMsgIe(m, CP_IE_CR, sizeof(CP_CR)))) *v = cr;
}

bool Assigned(const PsConn* c) {
  return c->CrState == Cr::APIPSCOMMON_E_CON_CR_STATE_ASSIGNED;
}

void StartTimerNow(PsConnTimer* t) {
  t->StartPending = 0;
  KerMessTimerStart(t->Timer);
}

// The channel request's SW_IE_CHANNEL_INFO: the stack's own, or a BASIC select info; the audio info
// with the connection's DTMF modes replaced or appended inside it.
void AddChannelInfo(PsConn* c, KerMess** slot) {
  KerMsgCursor cur;
  KerMsgCursorInit(&cur, slot);
  if (c->RequestChannelInfo) {
    void* copy = KerMsgCursorAddCopy(&cur, c->RequestChannelInfo);
    KerMsgCursorEnterAt(&cur, copy);
  } else {
    KerMsgCursorOpen(&cur, SW_IE_CHANNEL_INFO);
    SW_S_CHANNEL_SELECT_INFO select{};
    select.Type = 2;  // BASIC
    KerMsgCursorAdd(&cur, &select, SW_IE_CHANNEL_SELECT_INFO, sizeof(select));
  }
  SW_S_CHANNEL_AUDIO_INFO audio{c->DtmfMode};
  // An audio info already in the copied element is removed first, so the connection's own DTMF
  // mode does not end up next to an older one.
  if (void* old = KerMsgCursorFind(&cur, SW_IE_CHANNEL_AUDIO_INFO)) KerMsgCursorRemove(&cur, old);
  KerMsgCursorAdd(&cur, &audio, SW_IE_CHANNEL_AUDIO_INFO, sizeof(audio));
  KerMsgCursorLeave(&cur, 0);
}

// The reference may still be -1 here; ToSw then leads to the pending queue, and PsConnFlushQueued
// overwrites it before the message goes out.
KerMess* SwMsg(PsConn* c, uint16_t type) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, type, 128);
  KerMessAddIe(&m, &c->Cr, CP_IE_CR, sizeof(c->Cr));
  return m;
}

void ToSw(PsConn* c, KerMess* m) {
  PsConnPostToPort(c, m, c->Stack->SwPort);
}

// A SuspendCr other than -1 means a suspended channel is waiting, so a resume is sent in place of
// a fresh allocation. Both are answered through OnAllocConf.
void SendAllocReq(PsConn* c) {
  bool resume = c->SuspendCr != -1;
  KerMess* m = SwMsg(c, resume ? KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ : KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ);
  KerMessAddIe(&m, &c->Port->VirtAddr, IE_PS_VIRT_ADDR, sizeof(PS_T_VIRT_ADDR));
  AddChannelInfo(c, &m);
  if (resume) KerMessAddIe(&m, &c->SuspendCr, SW_IE_SUSPEND_CR, sizeof(c->SuspendCr));
  ToSw(c, m);
  PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_ALLOC);
}

void SendOwnChannelReq(PsConn* c, uint16_t type) {
  KerMess* m = SwMsg(c, type);
  KerMessAddIe(&m, &c->OwnChannel, SW_IE_OWN_CHANNEL, sizeof(c->OwnChannel));
  if (type == KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ) KerMessAddIe(&m, &c->Cr, SW_IE_SUSPEND_CR, sizeof(c->Cr));
  ToSw(c, m);
}

void ReportOwn(PsConn* c) {
  KerMess* m = PsConnCpMsgCreate(c, KER_MESS_ENUM_CP_CP_OWN_CHANNEL_INFO_IND);
  KerMessAddIe(&m, &c->OwnChannel, SW_IE_OWN_CHANNEL, sizeof(c->OwnChannel));
  PsConnSendCp(c, m);
}

const IE_S_CAUSE* MsgCause(KerMess* m) {
  return static_cast<const IE_S_CAUSE*>(PsMsgIe(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
}

void ReplaceInfo(PsConn* c, KerMess* m) {
  KerIeCloneReplace(&c->ChannelInfo, KerMessFindIe(m, SW_IE_CHANNEL_INFO));
  KerIeCloneReplace(&c->PeerInfo, KerMessFindIe(m, SW_IE_CHANNEL_PEER_INFO));
}

void DropInfo(PsConn* c) {
  FreeIe(&c->ChannelInfo);
  FreeIe(&c->PeerInfo);
}

// Common end of freeing: the stack is told by a message to itself, and a clearing that was waiting
// for the channel now sends its release.
void ChannelFreed(PsConn* c) {
  PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_FREE);
  PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_FREE, nullptr);
  if (c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_IN_FREE) PsConnSendRelease(c);
}

void SetOwn(PsConn* c, const SW_S_CHANNEL* own) {
  c->OwnChannel = own ? *own : SW_S_CHANNEL{-1, -1};
}

// The channel is in use again, so the suspended call reference is just detached at the CP. Unlike
// PsConnReleaseSuspended, this sends the switch no request to free it.
void DropSuspendAfterAlloc(PsConn* c) {
  if (c->SuspendCr == -1) return;
  PsPortSendCpCr(c->Port, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, c->SuspendCr);
  c->SuspendCr = -1;
}

// An own channel in the confirmation means success and its absence means refusal. The channel
// state then tells whether the allocation is still wanted or was cancelled meanwhile.
void OnAllocConf(PsConn* c, KerMess* m) {
  auto* own = static_cast<const SW_S_CHANNEL*>(PsMsgIe(m, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL)));
  if (own) {
    ReplaceInfo(c, m);
    SetOwn(c, own);
    DropSuspendAfterAlloc(c);
    c->ResumeRefusals = 0;
    if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_ALLOC) {
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC);
      if (c->ReportOwnChannel) ReportOwn(c);
      PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC, nullptr);
      PsConnMediaOnOwnChannel(c);
    } else if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_PENDING_FREE) {
      // The channel arrived after a free was requested. The state must pass through ALLOC, since
      // PsConnChanFree sends the switch request from that state alone.
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC);
      PsConnChanFree(c, -1);
    }
    return;
  }
  SetOwn(c, nullptr);
  if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_ALLOC) {
    // Must be FREE before the retry below, because PsConnChanAlloc sends a request only from FREE.
    PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_FREE);
    // A switch that keeps refusing the resume would be asked for ever: after a few tries the
    // suspended channel is given up and the stack told the allocation failed.
    if (c->SuspendCr != -1 && ++c->ResumeRefusals >= PS_CONN_RESUME_TRIES) {
      PsConnReleaseSuspended(c);
      c->ResumeRefusals = 0;
    }
    if (c->SuspendCr == -1)
      PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC, MsgCause(m));
    else
      PsConnChanAlloc(c);
  } else if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_PENDING_FREE) {
    // The refused allocation was no longer wanted, so there is no channel to free; the suspended
    // one is let go and freeing counts as finished.
    PsConnReleaseSuspended(c);
    ChannelFreed(c);
  }
}

// Also handles the confirmation of a suspend. The own channel is reset to -1/-1 before it is
// reported, so the CP sees that it is gone.
void OnFreeConf(PsConn* c) {
  SetOwn(c, nullptr);
  DropInfo(c);
  if (c->ReportOwnChannel) ReportOwn(c);
  if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_FREE) {
    ChannelFreed(c);
  } else if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_PENDING_ALLOC) {
    // An allocation was asked for while the free was under way; going to FREE first lets
    // PsConnChanAlloc send it now.
    PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_FREE);
    PsConnChanAlloc(c);
  }
}

// The check result is posted in whatever state the connection is. A free or allocation that
// arrived during the check is carried out afterwards: the free starts from ALLOC, and the
// allocation is answered without a new request, as the channel is already there.
void OnCheckConf(PsConn* c, KerMess* m) {
  ReplaceInfo(c, m);
  PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_CHECK, MsgCause(m));
  switch (c->ChanState) {
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK:
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC);
      break;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK_PENDING_FREE:
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC);
      PsConnChanFree(c, -1);
      break;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK_PENDING_ALLOC:
      PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC, MsgCause(m));
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC);
      break;
    default:
      break;
  }
}

}  // namespace

// ---- life ----

void PsConnInit(PsConn* c) {
  PsStack* s = c->Stack;
  PsPort* p = c->Port;
  c->HeldMessage = nullptr;
  c->Ops = p->Ops;
  KerListInit(&c->PendingQueue);
  KerListInit(&c->DeferredQueue);
  KerListNodeInit(&c->PortNode, c);
  KerListPushBack(&p->PortConns, &c->PortNode);
  KerHashEntryInit(&c->Entry, c);
  KerHashEntryInit(&c->MsgEntry, c);
  c->CrState = Cr::APIPSCOMMON_E_CON_CR_STATE_UNASSIGNED;
  c->Reference = -1;
  if (c->Cr != -1) {
    KerHashInsert(&s->Conns, &c->Entry);
    PsPortSendCpCr(p, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, c->Cr);
    PsConnSetCrState(c, Cr::APIPSCOMMON_E_CON_CR_STATE_ASSIGNED);
  }
  memset(c->MediaSlots, 0, sizeof(c->MediaSlots));
  c->ChanState = Chan::APIPSCOMMON_E_CON_CHAN_STATE_FREE;
  c->OwnChannel = SW_S_CHANNEL{-1, -1};
  c->PeerUpstream = c->PeerDownstream = -1;
  c->SuspendCr = -1;
  c->ChannelInfo = c->PeerInfo = nullptr;
  c->ClrState = Clr::APIPSCOMMON_E_CON_CLEARING_STATE_NULL;
  c->HoldState = 0;
  c->MsgState = 0;
  // These defaults apply if clearing begins before a caller sets its own type or cause.
  c->ReleaseType = KER_MESS_ENUM_CP_CP_RELEASE_IND;
  c->ReleaseCause = IE_S_CAUSE{};
  c->ReleaseCause.Type = CP_E_CAUSE_TYPE_NONE;
  c->ReleaseCause.Value = CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL;
  c->HoldLevel = 2;
  c->GroupActive = 1;
  c->StationId = -1;
  c->Terminal = c->LogicalTerminal = -1;
  c->SavedCause = IE_S_CAUSE{};
  c->SavedCause.Type = CP_E_CAUSE_TYPE_NONE;
  c->SavedCause.Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
  c->Join = PsConnGroupLink{nullptr, nullptr, nullptr};
  if (c->ConnType == APIPSCOMMON_E_CON_TYPE_MSG) {
    c->MsgKey = s->NextMsgKey++;
    KerHashInsert(&s->MsgConns, &c->MsgEntry);
  }
  memset(c->TimerSlots, 0, sizeof(c->TimerSlots));
  // The built-in slots are used when they suffice, and a heap array otherwise. PsConnTeardown
  // compares the two pointers to decide whether to free.
  c->Timers = s->ConnTimerCount <= int32_t(std::size(c->TimerSlots))
                  ? c->TimerSlots
                  : static_cast<PsConnTimer*>(calloc(size_t(s->ConnTimerCount), sizeof(PsConnTimer)));
  c->DisconnectTime = p->DisconnectTime;
  c->DtmfMode = p->DtmfMode;
  c->ResumeRefusals = 0;
  ++s->ConnCount;
  ++p->ConnNumber;
  // Called after both counters have risen; the teardown counterpart passes 0 after they have
  // dropped.
  c->Ops->ConnCountChanged(p, c, 1);
}

// The order matters: the release and switch requests need the call reference, so they come before
// it is detached. The pending queue is emptied after them, because they may have put messages
// there.
void PsConnTeardown(PsConn* c) {
  PsStack* s = c->Stack;
  PsPort* p = c->Port;
  --s->ConnCount;
  --p->ConnNumber;
  c->Ops->ConnCountChanged(p, c, 0);
  free(c->CallingName);
  c->CallingName = nullptr;
  if (c->MarkedActive) {
    c->MarkedActive = 0;
    // Another connection may have become the active one since, so the port's value is cleared only
    // if it is still this one.
    if (p->ActiveCr == c->Cr) p->ActiveCr = -1;
  }
  if (c->HeldMessage) KerMessRelease(c->HeldMessage);
  c->HeldMessage = nullptr;
  PsConnMsgEnd(c);
  if (c->ConnType == APIPSCOMMON_E_CON_TYPE_MSG && p->MsgConnCount > 0) --p->MsgConnCount;
  PsConnStopToneHold(c);
  PsConnStopVoiceMonitor(c);
  PsConnStopMedia(c);
  c->ToneHoldRunning = c->VoiceMonitorRunning = 0;
  PsConnGroupLeave(c);
  // A clearing that has not yet sent its release sends it now, as no channel confirmation will
  // reach this connection any more.
  if (c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE ||
      c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_IN_FREE)
    PsConnSendRelease(c);
  PsConnMediaDestroyAll(c);
  PsConnReleaseSuspended(c);
  // An allocation still in progress needs no request here: when its confirmation finds no
  // connection, PsStackOnSwMsg returns the channel to the switch.
  if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC)
    SendOwnChannelReq(c, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ);
  DropInfo(c);
  FreeIe(&c->RequestChannelInfo);
  FreeIe(&c->ReleaseIe);
  ReleaseQueue(&c->DeferredQueue);
  if (c->Timers) {
    for (int32_t i = 0; i < s->ConnTimerCount; ++i) KerMessTimerDestroy(c->Timers[i].Timer);
    if (c->Timers != c->TimerSlots) free(c->Timers);
    c->Timers = nullptr;
  }
  if (Assigned(c)) {
    PsPortSendCpCr(p, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, c->Cr);
    PsConnSetCrState(c, Cr::APIPSCOMMON_E_CON_CR_STATE_UNASSIGNED);
    c->Cr = -1;
  }
  ReleaseQueue(&c->PendingQueue);
  KerListRemove(&c->PortNode);
  // Entry may sit in Conns or in CrRequests. Removal from the latter makes a late reference answer
  // find nothing, and PsStackOnCrAllocResp then hands that reference back.
  KerHashRemove(&c->Entry);
  KerHashRemove(&c->MsgEntry);
}

// A call may go if clearing never began or is done, a message connection if MsgState is 0, and
// other types at once. After a result of 1 the connection has been passed to ConnDestroy and must
// not be used.
int PsConnTryDestroy(PsConn* c) {
  bool may = true;
  if (c->ConnType == APIPSCOMMON_E_CON_TYPE_CALL)
    may = c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_NULL ||
          c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_DONE;
  else if (c->ConnType == APIPSCOMMON_E_CON_TYPE_MSG)
    may = c->MsgState == 0;
  if (!may) return 0;
  c->Ops->ConnDestroy(c);
  return 1;
}

// ---- call reference ----

void PsConnRequestCr(PsConn* c) {
  PsStack* s = c->Stack;
  c->Reference = int32_t(s->NextReference++);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND, 16);
  KerMessAddIe(&m, &c->Reference, IE_REFERENCE, 4);
  KerHashInsert(&s->CrRequests, &c->Entry);
  PsConnSetCrState(c, Cr::APIPSCOMMON_E_CON_CR_STATE_WAIT_ASSIGN);
  PsPortSendCp(c->Port, m);
}

// Completes PsConnRequestCr: moves the connection to the table searched by call reference, then
// catches up on timers and messages that waited. Returns null if there is no reference or no
// connection for it.
PsConn* PsStackOnCrAllocResp(PsStack* s, KerMess* m) {
  auto* ref = static_cast<const int32_t*>(PsMsgIe(m, IE_REFERENCE, 4));
  auto* cr = static_cast<const CP_CR*>(PsMsgIe(m, CP_IE_CR, sizeof(CP_CR)));
  if (!cr) return nullptr;
  auto* c = ref ? static_cast<PsConn*>(KerHashFind(&s->CrRequests, ref)) : nullptr;
  if (!c) {
    // The connection went meanwhile: the call reference goes back at once.
    KerMess* d = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 16);
    KerMessAddIe(&d, cr, CP_IE_CR, sizeof(CP_CR));
    KerPortSendFrom(int32_t(s->CpPort), d, s->OwnHandle);
    return nullptr;
  }
  // The same Entry serves both tables, so it has to leave CrRequests before it can join Conns.
  KerHashRemove(&c->Entry);
  c->Reference = -1;
  c->Cr = c->Tid = *cr;
  KerHashInsert(&s->Conns, &c->Entry);
  PsConnSetCrState(c, Cr::APIPSCOMMON_E_CON_CR_STATE_ASSIGNED);
  for (int32_t i = 0; i < s->ConnTimerCount; ++i) {
    PsConnTimer* t = &c->Timers[i];
    if (!t->Timer) continue;
    KerMessTimerSpec spec;
    KerMessTimerGet(t->Timer, &spec);
    if (spec.Message) {
      // The timer's message was built while Cr was -1; without this its expiry could not be
      // matched to the connection.
      SetMsgCr(spec.Message, c->Cr);
      KerMessRelease(spec.Message);
    }
    if (t->StartPending) StartTimerNow(t);
  }
  PsConnFlushQueued(c);
  // The connection may have been marked active before it had a reference, so the port learns the
  // real value here.
  if (c->MarkedActive) c->Port->ActiveCr = c->Cr;
  return c;
}

// ---- sending and holding ----

void PsConnPostTo(PsConn* c, KerMess* m, KER_T_HANDLE dest) {
  switch (c->CrState) {
    case Cr::APIPSCOMMON_E_CON_CR_STATE_UNASSIGNED:
      PsConnRequestCr(c);
      Enqueue(&c->PendingQueue, m, dest);
      break;
    case Cr::APIPSCOMMON_E_CON_CR_STATE_WAIT_ASSIGN:
      Enqueue(&c->PendingQueue, m, dest);
      break;
    default:
      if (dest)
        KerMessSendFrom(m, dest, c->Stack->OwnHandle);
      else
        PsPortSendCp(c->Port, m);
      break;
  }
}

void PsConnPostToPort(PsConn* c, KerMess* m, uint32_t portIndex) {
  KER_T_HANDLE dest = KerPortHandle(int32_t(portIndex));
  if (!dest) {
    // The message is owned here, so with no destination it must be released rather than dropped.
    KerMessRelease(m);
    return;
  }
  PsConnPostTo(c, m, dest);
}

// Main way for call messages to the CP. The checks have an order: a missing reference first, then
// the user-ready hold, both using PendingQueue, and Deferred last with its own queue.
void PsConnSendCp(PsConn* c, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_CP && m->Id == PS_CP_SETUP_IND) PsConnSetupIndRecord(c, &m);
  if (!Assigned(c)) {
    PsConnPostTo(c, m, 0);
  } else if (c->UrHold) {
    Enqueue(&c->PendingQueue, m, 0);
  } else if (c->Deferred) {
    Enqueue(&c->DeferredQueue, m, 0);
  } else {
    PsPortSendCp(c->Port, m);
  }
}

void PsConnFlushQueued(PsConn* c) {
  if (c->Cr == -1 || c->Cr == -3) return;
  // The count is taken once because held messages go back to the end of the same queue; looping
  // until empty would not finish. With A and C for the CP, B for the switch and the hold on, B is
  // sent and A, C remain in order.
  uint32_t n = c->PendingQueue.count;
  for (uint32_t i = 0; i < n; ++i) {
    auto* m = static_cast<KerMess*>(KerListPopFront(&c->PendingQueue));
    if (!m) break;
    SetMsgCr(m, c->Cr);
    KER_T_HANDLE dest = m->DestHandle;
    if (dest) {
      KerMessSendFrom(m, dest, c->Stack->OwnHandle);
    } else if (c->UrHold) {
      Enqueue(&c->PendingQueue, m, 0);
    } else if (c->Deferred) {
      Enqueue(&c->DeferredQueue, m, 0);
    } else {
      m->DestHandle = 0;
      PsPortSendCp(c->Port, m);
    }
  }
}

KerMess* PsConnCpMsgCreate(PsConn* c, uint16_t type) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, type, 64);
  KerMessAddIe(&m, &c->Cr, CP_IE_CR, sizeof(c->Cr));
  return m;
}

KerMess* PsConnCommonMsgCreate(PsConn* c, uint16_t type) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, type, 64);
  KerMessAddIe(&m, &c->Cr, CP_IE_CR, sizeof(c->Cr));
  return m;
}

void PsConnSendCpSimple(PsConn* c, uint16_t type) {
  PsConnSendCp(c, PsConnCpMsgCreate(c, type));
}

// Goes directly to the stack's own handle, past the pending queue and the holds, so state reports
// are not delayed by them.
void PsConnPostSelf(PsConn* c, uint16_t type, const IE_S_CAUSE* cause) {
  KerMess* m = PsConnCommonMsgCreate(c, type);
  if (cause) KerMessAddIe(&m, cause, CP_IE_CAUSE, sizeof(*cause));
  KerMessSendFrom(m, c->Stack->OwnHandle, c->Stack->OwnHandle);
}

// ---- user-ready hold ----

void PsConnUrHold(PsConn* c) {
  c->UrCount = 1;
  c->UrHold = 1;
}

// Each call takes one off the count and the last lifts the hold: from 2, the first call leaves 1
// and returns, the second reaches 0. A count of 0 lifts it at once, and a negative one keeps it.
void PsConnUrRelease(PsConn* c) {
  if (!c->UrHold) return;
  if (c->UrCount < 0) return;
  if (c->UrCount > 0 && --c->UrCount > 0) return;
  // Cleared before the flush, which would otherwise put the CP messages straight back into the
  // queue.
  c->UrHold = 0;
  PsConnFlushQueued(c);
  PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_MANDATORY_UR_READY, nullptr);
}

// ---- timers ----

void PsConnTimerStart(PsConn* c, uint32_t slot, uint16_t group, uint16_t type, uint32_t ms) {
  if (ms == 0 || slot >= uint32_t(c->Stack->ConnTimerCount)) return;
  PsConnTimer* t = &c->Timers[slot];
  if (t->Timer) {
    // Re-armed with the same message: a fresh timer takes it over, so no expiry of the old time
    // can still come (destroying recalls one not yet handled).
    KerMessTimerSpec spec;
    KerMessTimerGet(t->Timer, &spec);
    KerMessTimerDestroy(t->Timer);
    spec.PeriodMs = ms;
    if (spec.Message) KerMessSetId(spec.Message, group, type);
    t->Timer = KerMessTimerCreate(&spec);
  } else {
    KerMess* m = KerMessNew(group, type, 32);
    KerMessAddIe(&m, &c->Cr, CP_IE_CR, sizeof(c->Cr));
    // Lets the stack add its own elements when the message is first made. A re-armed timer reuses
    // that message, so the hook is not called again.
    c->Ops->ConnTimerMsgCreated(c, &m);
    KerMessTimerSpec spec{ms, 2, c->Stack->OwnHandle, m};
    t->Timer = KerMessTimerCreate(&spec);
  }
  if (Assigned(c)) {
    StartTimerNow(t);
    return;
  }
  // Started later by PsStackOnCrAllocResp, once the message can carry a real reference; if none
  // has been requested yet, that happens here.
  t->StartPending = 1;
  if (c->CrState == Cr::APIPSCOMMON_E_CON_CR_STATE_UNASSIGNED) PsConnRequestCr(c);
}

// Stack timer n uses slot n + 3, so timer 0 is slot 3; the lower slots stay apart, with the
// disconnect timer in slot 1.
void PsConnStackTimerStart(PsConn* c, uint32_t n, uint16_t type, uint32_t ms) {
  PsConnTimerStart(c, n + 3, c->Stack->Group, type, ms);
}

void PsConnStackTimerStop(PsConn* c, uint32_t n) {
  if (n + 3 >= uint32_t(c->Stack->ConnTimerCount)) return;
  PsConnTimer* t = &c->Timers[n + 3];
  // Without this, a timer stopped before the reference arrived would still be started on
  // assignment. The timer object is kept for the next start.
  t->StartPending = 0;
  if (t->Timer) KerMessTimerStop(t->Timer);
}

void PsConnStartDisconnectTimer(PsConn* c) {
  PsConnTimerStart(c, 1, KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_TIMER_DISCONNECT_REQ,
                   c->DisconnectTime);
}

// ---- switch channel ----

void PsConnChanAlloc(PsConn* c) {
  switch (c->ChanState) {
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_FREE:
      SendAllocReq(c);
      break;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC:
      // The channel is already there, so the caller gets the same success message as after a real
      // allocation.
      PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC, nullptr);
      break;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_FREE:
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_PENDING_ALLOC);
      break;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_PENDING_FREE:
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_ALLOC);
      break;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK:
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK_PENDING_FREE:
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK_PENDING_ALLOC);
      break;
    default:
      break;
  }
}

// Frees the channel, or suspends it when suspendCr is not -1. It returns suspendCr only if the
// suspend request was issued; -1 tells the caller that nothing was suspended.
CP_CR PsConnChanFree(PsConn* c, CP_CR suspendCr) {
  switch (c->ChanState) {
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_FREE:
      PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_FREE, nullptr);
      return -1;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_ALLOC:
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_PENDING_FREE);
      return -1;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC:
      // Media is told while the channel is still owned, before the request to give it up.
      PsConnMediaOnFree(c);
      SendOwnChannelReq(
          c, suspendCr == -1 ? KER_MESS_ENUM_SW_FREE_CHANNEL_REQ : KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ);
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_FREE);
      return suspendCr;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_PENDING_ALLOC:
      // The free is already out, so dropping the queued allocation is enough.
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_FREE);
      return -1;
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK:
    case Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK_PENDING_ALLOC:
      PsConnSetChanState(c, Chan::APIPSCOMMON_E_CON_CHAN_STATE_IN_CHECK_PENDING_FREE);
      return -1;
    default:
      return -1;
  }
}

void PsConnChanFreeNoSuspend(PsConn* c) {
  PsConnChanFree(c, -1);
}

// Changes the channel in place, so the state stays ALLOC and the answer comes back as a
// CHANNEL_REALLOC message. Returns 0 without a request in other states.
int PsConnChanRealloc(PsConn* c) {
  if (c->ChanState != Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC) return 0;
  KerMess* m = SwMsg(c, KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ);
  KerMessAddIe(&m, &c->OwnChannel, SW_IE_OWN_CHANNEL, sizeof(c->OwnChannel));
  AddChannelInfo(c, &m);
  ToSw(c, m);
  return 1;
}

// Switches reporting on for good. An existing channel is reported now, later changes by the
// allocation and free confirmations.
void PsConnReportOwnChannel(PsConn* c) {
  if (c->ReportOwnChannel) return;
  c->ReportOwnChannel = 1;
  if (c->ChanState == Chan::APIPSCOMMON_E_CON_CHAN_STATE_ALLOC) ReportOwn(c);
}

// Takes ownership of the element. Requests put in a copy, so it stays for repeated allocations
// until it is replaced or the connection is torn down.
void PsConnSetChannelInfo(PsConn* c, void* ownedIe) {
  KerIeFree(c->RequestChannelInfo);
  c->RequestChannelInfo = ownedIe;
}

// Gives up the suspended channel at the switch and its call reference at the CP. Resetting
// SuspendCr makes repeated calls harmless and turns the next allocation into a fresh one.
void PsConnReleaseSuspended(PsConn* c) {
  if (c->SuspendCr == -1) return;
  KerMess* m = SwMsg(c, KER_MESS_ENUM_SW_FREE_SUSPENDED_CHANNEL_REQ);
  KerMessAddIe(&m, &c->SuspendCr, SW_IE_SUSPEND_CR, sizeof(c->SuspendCr));
  KerMessAddIe(&m, &c->Port->VirtAddr, IE_PS_VIRT_ADDR, sizeof(PS_T_VIRT_ADDR));
  ToSw(c, m);
  PsPortSendCpCr(c->Port, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, c->SuspendCr);
  c->SuspendCr = -1;
}

void PsStackOnSwMsg(PsStack* s, KerMess* m) {
  PsConn* c = PsStackFindConnByMsg(s, m, nullptr);
  if (!c) {
    // A channel the switch gave to a connection that is gone goes back to it.
    if (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF || m->Id == KER_MESS_ENUM_SW_RESUME_CHANNEL_CONF) {
      if (void* own = PsMsgIe(m, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL))) {
        KerMess* f = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 32);
        KerMessAddIe(&f, own, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL));
        KerPortSendFrom(int32_t(s->SwPort), f, s->OwnHandle);
      }
    }
    return;
  }
  switch (m->Id) {
    case KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF:
    case KER_MESS_ENUM_SW_RESUME_CHANNEL_CONF:
      OnAllocConf(c, m);
      break;
    case KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF:
      ReplaceInfo(c, m);
      SetOwn(c, static_cast<const SW_S_CHANNEL*>(PsMsgIe(m, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL))));
      PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_REALLOC, MsgCause(m));
      break;
    case KER_MESS_ENUM_SW_FREE_CHANNEL_CONF:
    case KER_MESS_ENUM_SW_SUSPEND_CHANNEL_CONF:
      OnFreeConf(c);
      break;
    case KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF:
      OnCheckConf(c, m);
      break;
    case KER_MESS_ENUM_SW_PEER_CHANNEL_CHANGED_IND:
      // The connection's own media follows the change first, then the stack's hook runs on the
      // updated state.
      PsConnMediaOnPeerChanged(c, m);
      c->Ops->PeerChannelChanged(c, m);
      break;
    case KER_MESS_ENUM_SW_PEER_CHANNEL_ERROR_IND:
      PsConnPostSelf(c, KER_MESS_ENUM_APIPSCOMMON_CHANNEL_PEER_ERROR, nullptr);
      break;
    case KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ:
      c->Ops->DtmfSymbol(c, m);
      break;
    default:
      break;
  }
}

// ---- clearing ----

void PsConnSetCause(PsConn* c, const IE_S_CAUSE* cause) {
  c->ReleaseCause = *cause;
}
void PsConnSetCauseValue(PsConn* c, int32_t value) {
  c->ReleaseCause.Value = value;
}
void PsConnSetReleaseIe(PsConn* c, void* ownedIe) {
  KerIeFree(c->ReleaseIe);
  c->ReleaseIe = ownedIe;
}

// Arms clearing from NULL alone, so a late call cannot set back a clearing that is already running
// or done.
void PsConnClrActivate(PsConn* c) {
  if (c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_NULL)
    PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE);
}

// Stops what the call was doing and begins the release. A second call repeats the stops but ends
// at the ACTIVE check, so no second release is sent.
void PsConnStartClearing(PsConn* c) {
  if (c->UrHold) {
    // A count of 0 makes the next call lift the hold whatever it was before. The held messages
    // thus go out ahead of the release, which does not use the queue.
    c->UrCount = 0;
    PsConnUrRelease(c);
  }
  PsConnStopToneHold(c);
  PsConnStopVoiceMonitor(c);
  PsConnStopMedia(c);
  if (c->MarkedActive) {
    c->MarkedActive = 0;
    c->Port->ActiveCr = -1;
  }
  if (c->ClrState != Clr::APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE) return;
  if (c->ChanState != Chan::APIPSCOMMON_E_CON_CHAN_STATE_FREE) {
    PsConnChanFree(c, -1);
    // The release now waits for the channel; ChannelFreed sends it when it sees this state.
    PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_IN_FREE);
  } else {
    PsConnSendRelease(c);
  }
}

// Sends the release straight to the port and sets the clearing state by its type. With the default
// RELEASE_IND the state becomes RELEASE_RESP, in which PsConnTryDestroy still refuses a call;
// RELEASE_CONF expects no answer and goes to DONE.
void PsConnSendRelease(PsConn* c) {
  KerMess* m = PsConnCpMsgCreate(c, c->ReleaseType);
  if (c->ReleaseCause.Value != CP_E_CAUSE_NONE)
    KerMessAddIe(&m, &c->ReleaseCause, CP_IE_CAUSE, sizeof(IE_S_CAUSE));
  if (c->ReleaseIe) {
    KerMessAddIeCopy(&m, c->ReleaseIe);
    // Freed after use, so the element goes out with one release message and not with a later one.
    FreeIe(&c->ReleaseIe);
  }
  PsPortSendCp(c->Port, m);
  switch (c->ReleaseType) {
    case KER_MESS_ENUM_CP_CP_DISCONNECT_IND:
      PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_REQ);
      break;
    case KER_MESS_ENUM_CP_CP_RELEASE_IND:
      PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP);
      break;
    case KER_MESS_ENUM_CP_CP_RELEASE_CONF:
      PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_DONE);
      break;
    default:
      break;
  }
}

void PsConnSendCongestionTone(PsConn* c) {
  PsConnSendCpSimple(c, KER_MESS_ENUM_CP_CP_CONGESTION_TONE_IND);
}

// ---- traced states ----

void PsConnSetCrState(PsConn* c, uint8_t st) {
  Trace(c, APIPSCOMMON_E_CON_STATE_TYPE_CR, c->CrState, st);
  c->CrState = st;
}
void PsConnSetChanState(PsConn* c, uint8_t st) {
  Trace(c, APIPSCOMMON_E_CON_STATE_TYPE_CHAN, c->ChanState, st);
  c->ChanState = st;
}
void PsConnSetClrState(PsConn* c, uint8_t st) {
  Trace(c, APIPSCOMMON_E_CON_STATE_TYPE_CLR, c->ClrState, st);
  c->ClrState = st;
}
void PsConnSetHoldState(PsConn* c, uint8_t st) {
  Trace(c, APIPSCOMMON_E_CON_STATE_TYPE_HOLD, c->HoldState, st);
  c->HoldState = st;
}
void PsConnSetCallState(PsConn* c, uint8_t st) {
  Trace(c, APIPSCOMMON_E_CON_STATE_TYPE_CALL, c->CallState, st);
  c->CallState = st;
}
