// The common part of a connection's call handling: the CP messages that move its clearing and
// hold states, join groups with the hand-over of a held call, and the end of a message connection.
#include <cstdlib>
#include <cstring>

#include "zrlib/sip/portstack/PsStack.h"

namespace {

using Clr = APIPSCOMMON_E_CON_CLEARING_STATE;
using Hold = APIPSCOMMON_E_CON_HOLD_STATE;
constexpr int32_t kInvalidState = 17;

// Levels only ever rise here: an absent, equal or lower value is ignored. With c at 2, a request
// for 3 sets 3 and a later request for 2 changes nothing. Only c's own level is compared, but the
// new one is written to the whole group, because HoldAccepted reads the level of whichever leg is
// being held.
void SetHoldLevel(PsConn* c, KerMess* m) {
  auto* level = static_cast<const int32_t*>(PsMsgIe(m, CP_IE_HOLD_LEVEL, 4));
  if (!level || *level <= c->HoldLevel) return;
  if (PsConnGroup* g = c->Join.Group) {
    for (PsConn* x = g->First; x; x = x->Join.Next) x->HoldLevel = *level;
  } else {
    c->HoldLevel = *level;
  }
}

// CauseReceived is only ever set here, so a message without a cause leaves an earlier cause and
// its flag in place.
void StoreCause(PsConn* c, KerMess* m) {
  if (auto* cause = static_cast<const IE_S_CAUSE*>(PsMsgIe(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)))) {
    c->ReceivedCause = *cause;
    c->CauseReceived = 1;
  }
}

// The first field of the id when it is at least len bytes long, copied out; 0 when absent or short.
bool ReadRecord(KerMess* m, int32_t id, void* out, uint32_t len) {
  void* ie = PsMsgIe(m, id, len);
  if (!ie) return false;
  memcpy(out, ie, len);
  return true;
}

bool ReadInt(KerMess* m, int32_t id, int32_t* out) {
  return ReadRecord(m, id, out, 4);
}

// The flag is raised only after a successful read and is not cleared otherwise, so a message
// without the field keeps the address learned before.
void KeepAddress(KerMess* m, int32_t id, PsCallAddress* addr, uint8_t* has) {
  if (PsReadCallAddress(m, id, addr)) *has = 1;
}

// The connection owns CallingName as a heap string. The field need not be zero terminated, so the
// scan is bounded by its length: a 10 byte field holding "Bob" and a zero gives n = 3 and a 4 byte
// copy. The previous name is freed, so pointers to it must not be kept across this call.
void KeepCallingName(PsConn* c, KerMess* m) {
  void* ie = KerMessFindIe(m, PS_CP_IE_CALLING_NAME);
  if (!ie) return;
  uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  size_t n = strnlen(static_cast<const char*>(ie), len);
  char* copy = static_cast<char*>(malloc(n + 1));
  memcpy(copy, ie, n);
  copy[n] = 0;
  free(c->CallingName);
  c->CallingName = copy;
}

void KeepRingPattern(PsConn* c, KerMess* m) {
  if (ReadRecord(m, PS_CC_IE_RING_PATTERN, c->RingPattern, PS_RING_PATTERN_SIZE)) c->HasRingPattern = 1;
}

// A setting without a delay or without any pattern does nothing, so it is not kept.
void KeepToneHold(PsConn* c, KerMess* m) {
  // The setting is read into a local first, so a rejected one leaves the connection's earlier
  // setting and flag as they were.
  PsToneHoldEnable t;
  if (!ReadRecord(m, PS_CP_IE_TONE_HOLD_ENABLE, &t, sizeof(t))) return;
  // The last position of each pattern is forced to zero, which bounds it to 8 characters even when
  // the sender filled the whole array.
  t.FlashPat[8] = t.DisconnectPat[8] = 0;
  if (t.Delay == 0 || (!t.FlashPat[0] && !t.DisconnectPat[0])) return;
  c->ToneHoldEnable = t;
  c->ToneHoldConfigured = 1;
}

void KeepMonitor(PsConn* c, KerMess* m) {
  PsMonitorEnable t;
  if (!ReadRecord(m, PS_CP_IE_MONITOR_ENABLE, &t, sizeof(t))) return;
  t.EnablePat[8] = t.DisablePat[8] = 0;
  if (t.Delay == 0 || (!t.EnablePat[0] && !t.DisablePat[0])) return;
  c->MonitorEnable = t;
  c->MonitorConfigured = 1;
}

void KeepTerminal(PsConn* c, KerMess* m) {
  if (ReadInt(m, PS_CP_IE_TERMINAL, &c->Terminal)) c->TerminalKnown = 1;
}

void KeepCallType(PsConn* c, KerMess* m) {
  ReadInt(m, PS_CP_IE_CALL_TYPE, &c->CallType);
}

void KeepStation(PsConn* c, KerMess* m) {
  if (auto* d = static_cast<const uint8_t*>(PsMsgIe(m, PS_CC_IE_DEST_INFO, PS_CC_DEST_INFO_STATION + 4)))
    memcpy(&c->StationId, d + PS_CC_DEST_INFO_STATION, 4);
}

void SendDialingDone(PsConn* c) {
  PsConnSendCpSimple(c, PS_CP_DIALING_DONE_IND);
}

// CP_INFO_REQ: the digits are added to the called number kept so far (at most 254 characters).
void AppendCalled(PsConn* c, KerMess* m) {
  // The first address is taken whole, attributes included; later ones add only their digits, so
  // the attributes of the first remain in force.
  PsCallAddress more;
  if (!PsReadCallAddress(m, PS_CP_IE_CALLED_ADDRESS, &more)) return;
  if (!c->HasCalledAddress) {
    c->CalledAddress = more;
    c->HasCalledAddress = 1;
  } else {
    constexpr size_t kMax = PS_CALL_ADDRESS_INFO_MAX - 1;
    size_t have = strlen(c->CalledAddress.Info);
    size_t add = strlen(more.Info);
    // Cuts the addition to the room left: with 250 characters kept and 10 new ones, 260 exceeds
    // 254, so only 4 are added and the terminator lands at index 254. A full number takes nothing
    // more.
    if (have + add > kMax) add = have < kMax ? kMax - have : 0;
    memcpy(c->CalledAddress.Info + have, more.Info, add);
    c->CalledAddress.Info[have + add] = 0;
  }
  SendDialingDone(c);
}

// Tone hold on disconnect needs three things: it is active and configured, it is enabled for the
// call's direction, and the Ops hook agrees. The release type and cause are then prepared in
// either case, but only while the call is active or in the IN_FREE state.
void OnDisconnectReq(PsConn* c, KerMess* m) {
  StoreCause(c, m);
  if (c->ToneHoldActive && c->ToneHoldConfigured) {
    int32_t enabled =
        c->Outgoing ? c->ToneHoldEnable.OutActiveDiscEnabled : c->ToneHoldEnable.InActiveDiscEnabled;
    if (enabled && c->Ops->DisconnectToneHold(c)) {
      c->DisconnectToneHold = 1;
      // Must come before the reset below, which overwrites the value in ReleaseCause.
      if (c->CauseReceived) c->SavedCause = c->ReleaseCause;
    }
  }
  if (c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE ||
      c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_IN_FREE) {
    c->ReleaseType = KER_MESS_ENUM_CP_CP_RELEASE_IND;
    c->ReleaseCause.Value = CP_E_CAUSE_NONE;
  }
}

void OnSetupReq(PsConn* c, KerMess* m) {
  c->Outgoing = 1;
  PsConnClrActivate(c);
  KeepAddress(m, PS_CP_IE_CALLING_ADDRESS, &c->CallingAddress, &c->HasCallingAddress);
  KeepCallingName(c, m);
  // Dialing done is reported here only when SETUP already carries a called number; otherwise the
  // first CP_INFO_REQ with an address reports it.
  if (PsReadCallAddress(m, PS_CP_IE_CALLED_ADDRESS, &c->CalledAddress)) {
    c->HasCalledAddress = 1;
    SendDialingDone(c);
  }
  KeepCallType(c, m);
  KeepRingPattern(c, m);
  KeepToneHold(c, m);
  KeepMonitor(c, m);
  KeepTerminal(c, m);
  KeepStation(c, m);
  SetHoldLevel(c, m);
  if (KerMessFindIe(m, PS_CP_IE_IS_EMERGENCY)) c->Emergency = 1;
}

void SendRelConf(PsConn* c) {
  PsPortSendCp(c->Port, PsConnCpMsgCreate(c, KER_MESS_ENUM_CP_CP_RELEASE_CONF));
}

// The partner takes the call over: its own parked channel goes back, it takes the given one and is
// offered to CP for retrieval.
void TakeOver(PsConn* partner, CP_CR suspendCr) {
  partner->GroupActive = 1;
  // The partner's own parked channel has to go before SuspendCr is overwritten below, or its
  // reference would be lost.
  PsConnReleaseSuspended(partner);
  if (suspendCr != -1) {
    PsPortSendCpCr(partner->Port, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, suspendCr);
    partner->SuspendCr = suspendCr;
  }
  PsConnSetHoldState(partner, Hold::APIPSCOMMON_E_CON_HOLD_STATE_RETRIEVE_IND);
  PsConnSendCpSimple(partner, KER_MESS_ENUM_CP_CP_RETRIEVE_IND);
}

CP_CR SuspendOwn(PsConn* c) {
  // A Cr of -3 is passed on as -1. The result goes to TakeOver, where -1 means there is no channel
  // to attach.
  return PsConnChanFree(c, c->Cr == -3 ? -1 : c->Cr);
}

// Picks the leg that continues after c is held: the next in the group, or, from the end of the
// list, the first one once the group has as many legs as the hold level. With legs A, B, C and
// level 3, holding C brings back A; with level 4 there is no partner yet and the Ops hook decides.
void HoldAccepted(PsConn* c) {
  PsConnSetHoldState(c, Hold::APIPSCOMMON_E_CON_HOLD_STATE_HOLDED);
  CP_CR s = SuspendOwn(c);
  PsConn* partner = c->Join.Next;
  PsConnGroup* g = c->Join.Group;
  if (!partner && g && g->Count >= c->HoldLevel && g->First != c) partner = g->First;
  // Cleared before TakeOver, which sets it again on the chosen leg; that leg can be c itself, so
  // the reverse order would leave it inactive.
  c->GroupActive = 0;
  if (!partner) {
    // A nonzero answer from the hook ends the handling with c on hold. On zero, c becomes its own
    // partner: it gets its parked channel back and is offered for retrieval at once.
    if (c->Ops->HoldNoPartner(c)) return;
    partner = c;
  }
  TakeOver(partner, s);
}

}  // namespace

// Only call connections are handled; other types return untouched. Responses count only in the
// state that waits for them, so a late or repeated one changes nothing.
void PsConnOnCpMsg(PsConn* c, KerMess* m) {
  if (c->ConnType != APIPSCOMMON_E_CON_TYPE_CALL) return;
  switch (m->Id) {
    case KER_MESS_ENUM_CP_CP_CONNECT_REQ:
      KeepAddress(m, PS_CP_IE_CONNECTED_ADDRESS, &c->ConnectedAddress, &c->HasConnectedAddress);
      KeepToneHold(c, m);
      KeepMonitor(c, m);
      break;
    case KER_MESS_ENUM_CP_CP_SETUP_REQ:
      OnSetupReq(c, m);
      break;
    case PS_CP_INFO_REQ:
      AppendCalled(c, m);
      break;
    case PS_CP_NOTIFY_REQ:
      KeepAddress(m, PS_CP_IE_CONNECTED_ADDRESS, &c->ConnectedAddress, &c->HasConnectedAddress);
      KeepRingPattern(c, m);
      break;
    case KER_MESS_ENUM_CP_CP_DISCONNECT_REQ:
      OnDisconnectReq(c, m);
      break;
    case KER_MESS_ENUM_CP_CP_RELEASE_RESP:
      if (c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP)
        PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_DONE);
      break;
    case KER_MESS_ENUM_CP_CP_RELEASE_REQ:
      StoreCause(c, m);
      switch (c->ClrState) {
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE:
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_IN_FREE:
          // No confirmation is sent at this point; it is only recorded as the message type for the
          // release.
          c->ReleaseType = KER_MESS_ENUM_CP_CP_RELEASE_CONF;
          c->ReleaseCause.Value = CP_E_CAUSE_NONE;
          break;
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_REQ:
          // CP's release request has crossed our own release, so the call is finished and CP still
          // gets its confirmation.
          PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_DONE);
          SendRelConf(c);
          break;
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP:
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_DONE:
          // A request in these states is confirmed again without a state change; in RELEASE_RESP
          // the connection goes on waiting for CP's response.
          SendRelConf(c);
          break;
        default:
          break;
      }
      break;
    case KER_MESS_ENUM_CP_CP_HOLD_LEVEL_REQ:
      SetHoldLevel(c, m);
      break;
    case KER_MESS_ENUM_CP_CP_OP_HOLDED_REQ:
      c->OperatorHold = 1;
      break;
    case KER_MESS_ENUM_CP_CP_OP_RETRIEVED_REQ:
      c->OperatorHold = 0;
      break;
    case KER_MESS_ENUM_CP_CP_HOLD_ACCEPT_RESP:
      if (c->HoldState == Hold::APIPSCOMMON_E_CON_HOLD_STATE_HOLD_IND) HoldAccepted(c);
      break;
    case KER_MESS_ENUM_CP_CP_HOLD_REJECT_RESP:
      if (c->HoldState == Hold::APIPSCOMMON_E_CON_HOLD_STATE_HOLD_IND)
        PsConnSetHoldState(c, Hold::APIPSCOMMON_E_CON_HOLD_STATE_IDLE);
      break;
    case KER_MESS_ENUM_CP_CP_RETRIEVE_ACCEPT_RESP:
      if (c->HoldState == Hold::APIPSCOMMON_E_CON_HOLD_STATE_RETRIEVE_IND) {
        // An accepted retrieval ends the hold and asks for a channel again, since HoldAccepted
        // gave up the leg's channel. A rejected one falls back to HOLDED, so the leg stays parked.
        PsConnSetHoldState(c, Hold::APIPSCOMMON_E_CON_HOLD_STATE_IDLE);
        PsConnChanAlloc(c);
      }
      break;
    case KER_MESS_ENUM_CP_CP_RETRIEVE_REJECT_RESP:
      if (c->HoldState == Hold::APIPSCOMMON_E_CON_HOLD_STATE_RETRIEVE_IND)
        PsConnSetHoldState(c, Hold::APIPSCOMMON_E_CON_HOLD_STATE_HOLDED);
      break;
    case KER_MESS_ENUM_CP_CP_OFF_HOOK_REQ:
      PsConnSendCpRef(c, KER_MESS_ENUM_CP_CP_OFF_HOOK_REJECT_CONF, m);
      break;
    case KER_MESS_ENUM_CP_CP_ON_HOOK_REQ:
      // With the port flag set, no rejection is sent from here.
      if (!(c->Port->Flags & APIPSCOMMON_E_PORT_FLAG_CP_ON_HOOK_REQ_HANDLED))
        PsConnSendCpRef(c, KER_MESS_ENUM_CP_CP_ON_HOOK_REJECT_CONF, m);
      break;
    default:
      break;
  }
}

// Refuses a hold or retrieve request with the invalid state cause. Messages with other ids are
// ignored, so the caller need not filter them.
void PsConnRejectHoldRetrieve(PsConn* c, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_CP_CP_HOLD_REQ)
    PsConnSendCpCause(c, KER_MESS_ENUM_CP_CP_HOLD_REJECT_CONF, kInvalidState);
  else if (m->Id == KER_MESS_ENUM_CP_CP_RETRIEVE_REQ)
    PsConnSendCpCause(c, KER_MESS_ENUM_CP_CP_RETRIEVE_REJECT_CONF, kInvalidState);
}

void PsConnSendCpCause(PsConn* c, uint16_t type, int32_t value) {
  KerMess* m = PsConnCpMsgCreate(c, type);
  IE_S_CAUSE cause{};
  cause.Type = CP_E_CAUSE_TYPE_NONE;
  cause.Value = value;
  KerMessAddIe(&m, &cause, CP_IE_CAUSE, sizeof(cause));
  PsConnSendCp(c, m);
}

// The answer carries a copy of the request's reference field, which lets CP match it to the
// request.
void PsConnSendCpRef(PsConn* c, uint16_t type, KerMess* request) {
  KerMess* m = PsConnCpMsgCreate(c, type);
  KerMessAddIeCopy(&m, KerMessFindIe(request, IE_REFERENCE));
  PsConnSendCp(c, m);
}

// A group object lives on with a single member after others leave, so having a group pointer is
// not enough; the count must exceed one.
int PsConnInGroup(const PsConn* c) {
  return c->Join.Group && c->Join.Group->Count > 1;
}

int PsConnGroupWaiting(const PsConn* c) {
  return !c->GroupActive && c->Join.Group && c->Join.Group->Count != 1;
}

// Places added directly after existing in the group, creating the group if there is none. That
// position matters: Join.Next is the first choice when a held leg looks for its partner.
void PsConnJoin(PsConn* added, PsConn* existing, CP_CR suspendCr) {
  // The new leg continues the existing one's call: its calling party is the party the existing
  // leg talks to.
  const PsCallAddress* from = nullptr;
  // For an outgoing call to 200 the new leg's calling address becomes 200; for an incoming call
  // from 100 it becomes 100. When that address is unknown, the new leg keeps its own.
  if (existing->Outgoing && existing->HasCalledAddress)
    from = &existing->CalledAddress;
  else if (!existing->Outgoing && existing->HasCallingAddress)
    from = &existing->CallingAddress;
  if (from) {
    added->CallingAddress = *from;
    added->HasCallingAddress = 1;
  }
  added->CallType = existing->CallType;
  added->StationId = existing->StationId;
  added->Terminal = existing->Terminal;
  added->TerminalKnown = existing->TerminalKnown;
  added->HoldLevel = existing->HoldLevel;
  added->SlotUseShared = existing->SlotUseShared;
  if (existing->LogicalTerminalKnown && !added->LogicalTerminalKnown)
    PsConnSetLogicalTerminal(added, existing->LogicalTerminal);
  added->ToneHoldEnable = existing->ToneHoldEnable;
  added->ToneHoldConfigured = existing->ToneHoldConfigured;
  added->MonitorEnable = existing->MonitorEnable;
  added->MonitorConfigured = existing->MonitorConfigured;
  // As in TakeOver, a channel parked on the new leg is released before the handed-over one
  // replaces it.
  PsConnReleaseSuspended(added);
  if (suspendCr != -1) {
    PsPortSendCpCr(added->Port, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, suspendCr);
    added->SuspendCr = suspendCr;
  }
  PsConnGroup* g = existing->Join.Group;
  if (!g) {
    g = static_cast<PsConnGroup*>(calloc(1, sizeof(PsConnGroup)));
    g->First = g->Last = existing;
    g->Count = 1;
    existing->Join = PsConnGroupLink{g, nullptr, nullptr};
  }
  // The new leg leaves its old group before it is linked. Join.Next of existing is read only
  // afterwards, because leaving the same group can change it, and the group survives since
  // existing is still a member.
  PsConnGroupLeave(added);
  added->Join = PsConnGroupLink{g, existing, existing->Join.Next};
  if (existing->Join.Next)
    existing->Join.Next->Join.Prev = added;
  else
    g->Last = added;
  existing->Join.Next = added;
  ++g->Count;
  // Both legs need a call reference of their own, so it is requested for whichever still has none.
  for (PsConn* x : {existing, added})
    if (x->CrState == APIPSCOMMON_E_CON_CR_STATE_UNASSIGNED) PsConnRequestCr(x);
}

// Hands c's channel to another leg without waiting for a hold answer. Unlike HoldAccepted, the
// wrap to the first leg needs only two members and ignores the hold level. Returns 0 with nothing
// changed when there is no partner, 1 after the hand-over.
int PsConnSwapToPartner(PsConn* c, int32_t cause) {
  PsConnGroup* g = c->Join.Group;
  if (!g) return 0;
  PsConn* partner = c->Join.Next;
  if (!partner && g->Count >= 2 && g->First != c) partner = g->First;
  if (!partner) return 0;
  c->GroupActive = 0;
  // A nonzero cause tells CP that c is disconnected; zero swaps without that message. The stored
  // release value is then reset, as the cause has been reported.
  if (cause) {
    PsConnSendCpCause(c, KER_MESS_ENUM_CP_CP_DISCONNECT_IND, cause);
    c->ReleaseCause.Value = CP_E_CAUSE_NONE;
  }
  TakeOver(partner, SuspendOwn(c));
  return 1;
}

// Unlinks c and repairs the neighbours or the ends of the list. The last member to leave frees the
// group, so a group pointer or c's links read before the call must not be relied on afterwards.
// Calling it without a group is harmless.
void PsConnGroupLeave(PsConn* c) {
  PsConnGroup* g = c->Join.Group;
  if (!g) return;
  if (c->Join.Prev)
    c->Join.Prev->Join.Next = c->Join.Next;
  else
    g->First = c->Join.Next;
  if (c->Join.Next)
    c->Join.Next->Join.Prev = c->Join.Prev;
  else
    g->Last = c->Join.Prev;
  c->Join = PsConnGroupLink{nullptr, nullptr, nullptr};
  if (--g->Count <= 0) free(g);
}

// The state decides the closing message: an unanswered send request gets a setup confirmation, a
// message under way a result indication, both with "try again later", and a cancelled one reports
// the user's cancel. In other states nothing is sent.
void PsConnMsgEnd(PsConn* c) {
  if (c->ConnType != APIPSCOMMON_E_CON_TYPE_MSG) return;
  uint16_t type = 0;
  int32_t result = 0;
  switch (c->MsgState) {
    case APIPSCOMMON_E_CON_MSG_STATE_SEND_REQ:
      type = KER_MESS_ENUM_MS_MS_SETUP_CONF;
      result = MS_E_RESULT_TRY_AGAIN_LATER;
      break;
    case APIPSCOMMON_E_CON_MSG_STATE_PROCEEDING:
      type = KER_MESS_ENUM_MS_MS_RESULT_IND;
      result = MS_E_RESULT_TRY_AGAIN_LATER;
      break;
    case APIPSCOMMON_E_CON_MSG_STATE_CANCEL_REQ:
      type = KER_MESS_ENUM_MS_MS_RESULT_IND;
      result = MS_E_RESULT_USER_CANCELED;
      break;
    default:
      return;
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_MS, type, 32);
  KerMessAddIe(&m, &c->Cr, CP_IE_CR, sizeof(c->Cr));
  KerMessAddIe(&m, &result, MS_IE_RESULT, sizeof(result));
  PsConnPostToPort(c, m, c->Stack->MsPort);
}

// ---- call data and builders ----

int PsReadCallAddress(KerMess* m, int32_t id, PsCallAddress* out) {
  void* ie = PsMsgIe(m, id, PS_CALL_ADDRESS_ATTR_SIZE);
  if (!ie) return 0;
  // Cannot wrap below zero, because PsMsgIe has already required at least the attribute bytes. The
  // rest is text that may lack a terminator, so the scan below is bounded; an empty rest gives an
  // empty string.
  uint32_t len = uint32_t(KerIeHeader(ie)->Len) - PS_CALL_ADDRESS_ATTR_SIZE;
  memcpy(out->Attr, ie, PS_CALL_ADDRESS_ATTR_SIZE);
  const char* info = static_cast<const char*>(ie) + PS_CALL_ADDRESS_ATTR_SIZE;
  size_t n = strnlen(info, len < PS_CALL_ADDRESS_INFO_MAX ? len : PS_CALL_ADDRESS_INFO_MAX);
  memcpy(out->Info, info, n);
  out->Info[n] = 0;
  return 1;
}

// Copies the call data of an outgoing SETUP indication into the connection, then adds routing info
// naming the station, unless the station is unknown (-1) or the message already has such a field.
void PsConnSetupIndRecord(PsConn* c, KerMess** slot) {
  KerMess* m = *slot;
  KeepAddress(m, PS_CP_IE_CALLING_ADDRESS, &c->CallingAddress, &c->HasCallingAddress);
  KeepAddress(m, PS_CP_IE_CALLED_ADDRESS, &c->CalledAddress, &c->HasCalledAddress);
  KeepCallingName(c, m);
  KeepCallType(c, m);
  KeepTerminal(c, m);
  if (c->StationId == -1 || KerMessFindIe(m, PS_CC_IE_ROUTING_INFO)) return;
  PsRoutingInfo ri{};
  ri.StationId = c->StationId;
  ri.OrigPortId = -1;
  ri.DestType = 0;
  ri.DestId = -1;
  // The field is added through the caller's slot and not the local m, so that a change of the
  // message pointer reaches the caller.
  KerMessAddIe(slot, &ri, PS_CC_IE_ROUTING_INFO, sizeof(ri));
}

// Only builds the message; the caller adds further fields and sends it.
KerMess* PsConnSetupIndCreate(PsConn* c) {
  KerMess* m = PsConnCpMsgCreate(c, PS_CP_SETUP_IND);
  KerMessAddIe(&m, &c->Port->VirtAddr, IE_PS_VIRT_ADDR, sizeof(PS_T_VIRT_ADDR));
  return m;
}

void PsConnSendProgressInfo(PsConn* c, int32_t progressInfo) {
  KerMess* m = PsConnCpMsgCreate(c, PS_CP_PROGRESS_INFO_IND);
  KerMessAddIe(&m, &progressInfo, PS_CP_IE_PROGRESS_INFO, sizeof(progressInfo));
  PsConnSendCp(c, m);
}

void PsAppendCallType(KerMess** slot, int32_t callType) {
  KerMessAddIe(slot, &callType, PS_CP_IE_CALL_TYPE, sizeof(callType));
}

namespace {
void SendLogicalTerminal(PsConn* c) {
  KerMess* m = PsConnCpMsgCreate(c, PS_CP_LOGICAL_TERMINAL_IND);
  KerMessAddIe(&m, &c->LogicalTerminal, PS_CP_IE_LOGICAL_TERMINAL, sizeof(c->LogicalTerminal));
  PsConnSendCp(c, m);
}
}  // namespace

// The first id wins and later ones are ignored. Together with PsConnReportLogicalTerminal this
// sends one indication once both the id and the wish to report exist, whichever comes first.
void PsConnSetLogicalTerminal(PsConn* c, int32_t id) {
  if (c->LogicalTerminalKnown) return;
  c->LogicalTerminal = id;
  c->LogicalTerminalKnown = 1;
  if (c->LogicalTerminalReport) SendLogicalTerminal(c);
}

// Asking for reports before the id is known only sets the flag; PsConnSetLogicalTerminal then
// sends the indication.
void PsConnReportLogicalTerminal(PsConn* c) {
  if (c->LogicalTerminalReport) return;
  c->LogicalTerminalReport = 1;
  if (c->LogicalTerminalKnown) SendLogicalTerminal(c);
}

// The symbol goes to the switch port and not to CP, so the message carries both the call reference
// and the own channel to identify the connection.
void PsConnSendDtmfSymbol(PsConn* c, char symbol, uint32_t durationMs) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND, 64);
  KerMessAddIe(&m, &c->Cr, CP_IE_CR, sizeof(c->Cr));
  KerMessAddIe(&m, &c->OwnChannel, SW_IE_OWN_CHANNEL, sizeof(c->OwnChannel));
  SW_S_STACK_DTMF_SYMBOL sym{};
  sym.Symbol = symbol;
  sym.Duration = durationMs;
  KerMessAddIe(&m, &sym, SW_IE_STACK_DTMF_SYMBOL, sizeof(sym));
  PsConnPostToPort(c, m, c->Stack->SwPort);
}
