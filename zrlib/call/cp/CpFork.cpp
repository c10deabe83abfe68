// The destination fork: every destination CC names becomes an outgoing leg joined to the offering
// connection and started with CPI_SETUP_REQ; what the offering connection does once its legs are
// gone (ask for the next destination, ring itself, disconnect or release); the missed-call message
// and the AC record of a leg that rang without answer.
#include <cstring>

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/CpInternal.h"

namespace {

// A child field of a destination when it holds at least size bytes.
void* Child(void* container, int32_t id, uint32_t size) {
  void* c = container ? KerIeFindChild(container, id) : nullptr;
  // The sign is checked before the cast, since a length of -1 would turn into 4294967295 and pass
  // the size test.
  return c && KerIeHeader(c)->Len >= 0 && uint32_t(KerIeHeader(c)->Len) >= size ? c : nullptr;
}

// An element that is missing or shorter than 4 bytes counts as having no queue.
bool HasQueue(void* nextDest) {
  return nextDest && KerIeHeader(nextDest)->Len >= 4 && *static_cast<const int32_t*>(nextDest) != 0;
}

// Unlike the disconnect path, this overwrites a cause stored earlier. If the message has none, the
// old cause and its flag stay as they are.
void TakeCause(CpCon* con, KerMess* m) {
  if (auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)))) {
    con->Cause = *c;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
  }
}

void CopyFromSetup(KerMess** slot, CpCon* con, int32_t id) {
  if (void* ie = con->SetupMess ? KerMessFindIe(con->SetupMess, id) : nullptr) KerMessAddIeCopy(slot, ie);
}

// The message must be handled after OfferOne has made the leg, because CpDispatchCpi drops a
// message whose destination reference is unknown. That is why it is posted and not handled on the
// spot.
void PostSetup(CpCon* con, uint32_t cr, void* dest, int admitted, int32_t profile) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CPI, CPI_SETUP_REQ);
  CPI_S_ADR adr{con->Cr, cr};
  KerMessAddIe(&m, &adr, CPI_IE_ADR, sizeof adr);
  void* d = KerMessAddIeCopy(&m, dest);
  // A destination that was not admitted still gets its setup, with the refusal added as a child of
  // the copied destination. The element in CC's own message is not altered.
  if (!admitted) {
    IE_S_CAUSE refusal{};
    refusal.Type = CP_E_CAUSE_TYPE_NONE;
    refusal.Value = CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL;
    KerMessAddChildIe(&m, &d, &refusal, CC_IE_DEST_CAUSE, sizeof refusal);
  }
  CpAddU32(&m, CP_IE_TID, con->Tid);
  CpAddU32(&m, CP_IE_PEER_PORT, uint32_t(con->Port));
  CopyFromSetup(&m, con, CP_IE_PORT_TRAVERSE_ENV);
  CopyFromSetup(&m, con, CP_IE_DSS1_USER_USER);
  if (con->SwitchFlags & CP_SW_OWN_CHANNEL_VALID)
    KerMessAddIe(&m, &con->OwnChannel, SW_IE_PEER_CHANNEL, sizeof con->OwnChannel);
  if (con->TagValid) KerMessAddIe(&m, &con->Tag, CP_IE_TAG, sizeof con->Tag);
  if ((con->AddrFlags & CP_ADDR_HOLD_ADDRESS_SEND) && con->HoldAddress)
    CcCallAddressAppend(&m, con->HoldAddress, CP_IE_CT_RET_ADDRESS);
  if (con->Multipoint) {
    IE_S_MULTIPOINT mp{profile};
    KerMessAddIe(&m, &mp, CP_IE_MULTIPOINT, sizeof mp);
  }
  CpPostToSelf(m);
}

// The digits routing did not use go on to the new leg.
void PostUnusedDigits(CpCon* con, uint32_t cr, void* dest) {
  auto* used = static_cast<const IE_S_ROUTED_NUM_COUNT*>(
      Child(dest, CP_IE_ROUTED_NUM_COUNT, sizeof(IE_S_ROUTED_NUM_COUNT)));
  // With 7 digits buffered and 4 used for routing, the 3 digits from index 4 on are sent. Nothing
  // is sent if the count is missing, negative or covers the whole buffer. The buffer itself is
  // left unchanged, so each destination can work out its own rest.
  if (!used || used->Count < 0 || uint32_t(used->Count) >= con->DigitCount) return;
  KerMess* m = CpMessNew(KER_MESS_GROUP_CPI, CPI_INFO_REQ);
  CPI_S_ADR adr{con->Cr, cr};
  KerMessAddIe(&m, &adr, CPI_IE_ADR, sizeof adr);
  CP_S_CALL_ADDRESS a{};
  memcpy(a.Info, con->Digits + used->Count, con->DigitCount - uint32_t(used->Count));
  CcCallAddressAppend(&m, &a, CP_IE_CALLED_ADDRESS);
  CpPostToSelf(m);
}

// Makes the outgoing leg for one destination and links it with the offering connection. A
// destination without a port skips the admission check, counts as admitted and gets port -1.
void OfferOne(CpCon* con, void* dest, KerMess* m, int32_t profile) {
  CpCtx* ctx = con->Ctx;
  uint32_t cr = CpCrAlloc(ctx);
  auto* port = static_cast<const int32_t*>(Child(dest, IE_PS_VIRT_ADDR, 4));
  // A new offer makes the cause of an earlier attempt out of date.
  con->ClearFlags &= ~CP_CLEAR_CAUSE_VALID;
  int admitted = 1;
  if (port) {
    // The limits that come with the destination are set first so that the admission check right
    // after can use them.
    if (Child(dest, CP_IE_CAC_INFO, sizeof(IE_S_CAC_INFO))) CpPortCacLimitsSet(ctx, *port, m, dest);
    admitted = CpCacAdmit(ctx, con->Tid, con->Port, *port);
  }
  PostSetup(con, cr, dest, admitted, profile);
  auto* handle = static_cast<const uint32_t*>(Child(dest, CP_IE_DESTINATION_HANDLE, 4));
  if (!handle) CpTraceError(CP_E_ERROR_NO_IE, CP_IE_DESTINATION_HANDLE, int32_t(CpMessWord(m)), m->SrcHandle);
  uint32_t h = handle ? *handle : CP_CR_NONE;
  // A missing handle is traced, but the leg is made all the same, only without a handle to find it
  // by.
  CpCon* leg = CpConGet(ctx, cr, handle ? &h : nullptr);
  leg->Port = port ? *port : -1;
  leg->Tid = con->Tid;
  leg->CacEntry.Port = leg->Port;
  CpCacEntrySetKey(ctx, &leg->CacEntry, con->Cr, 0);
  // The join is entered on both sides, since each connection walks its own list to reach the
  // other.
  CpConJoinLegAdd(leg, con->Cr, admitted);
  CpConJoinLegAdd(con, cr, admitted);
  CpSendTidToCcAndSw(CPM_TRANSACTION_ATTACH_REQ, leg->Tid);
  // This is the state in which CpDispatchCpi gives the posted setup to CpConOnCpiSetup.
  CpConSetState(leg, CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE);
  PostUnusedDigits(con, cr, dest);
}

// Each named handle that still belongs to a connection gets a disconnect request, with the cause
// from CC or else normal call clearing. The requests are posted, and handles that are too short or
// unknown are passed over.
void CancelLegs(CpCon* con, KerMess* m) {
  IE_S_CAUSE cause{};
  cause.Type = CP_E_CAUSE_TYPE_NONE;
  cause.Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
  if (auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE))))
    cause = *c;
  for (void* ie = KerMessFindIe(m, CP_IE_DESTINATION_CANCEL); ie;
       ie = KerMessFindNextIe(m, ie, CP_IE_DESTINATION_CANCEL)) {
    if (KerIeHeader(ie)->Len < 4) continue;
    uint32_t h = *static_cast<const uint32_t*>(ie);
    if (auto* x = static_cast<CpCon*>(KerHashFind(&con->Ctx->ConsByDestHandle, &h)))
      CpPostCpi(CPI_DISCONNECT_REQ, con->Cr, x->Cr, &cause, nullptr);
  }
}

// The address and reference are copied back from the request, so CC can match the response to it.
void SendDestinationResp(KerMess* m) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_RESP);
  KerMessAddIeCopy(&r, KerMessFindIe(m, CC_IE_ADR));
  KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
  CpSendToCc(r);
}

bool OpAlertingActive(const CpCon* con) {
  return con->State == CP_E_CON_STATE_ACTIVE && (con->AlertFlags & CP_ALERT_OP_ALERTING);
}

// The offering connection rings its caller itself while CC looks for the next destination.
void RingWhileWaiting(CpCon* x) {
  int32_t s = x->State;
  if (s == CP_E_CON_STATE_ROUTING || s == CP_E_CON_STATE_IN_CALL_PROCEEDING) {
    CpConSendToPortId(x, CP_ALERTING_REQ);
    CpConSetState(x, CP_E_CON_STATE_IN_CALL_ALERTING);
    if (x->LegPropsValid && (x->LegProps.ProgressInfo.Flags & CP_E_PROGRESS_INFO_FLAGS_RESET_ALERT) &&
        (x->ToneFlags & CP_TONE_IN_BAND)) {
      // The in-band flag is dropped and the switching updated before the own alert tone starts, so
      // the tone is played on the updated switching.
      x->ToneFlags &= ~CP_TONE_IN_BAND;
      CpConUpdateSwitching(x);
    }
    CpConPlayAlertTone(x);
  } else if (s == CP_E_CON_STATE_IN_CALL_ALERTING || OpAlertingActive(x)) {
    CpConPlayAlertTone(x);
  }
}

// The length must be at least the size of the fixed part, or the room for the text would wrap
// around; MissedCall makes sure of this by asking for one byte more. Station, port and terminal
// are left out when they are -1.
void SendMissedCall(CpCon* x, const IE_S_NA_MESSAGE* na, uint32_t len) {
  const char* text = reinterpret_cast<const char*>(na + 1);
  uint32_t room = len - uint32_t(sizeof *na);
  if (!memchr(text, 0, room)) return;  // a text without its end is not sent half
  KerMess* m = CpMessNew(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_SETUP_IND);
  if (na->SrcStation != -1) KerMessAddIe(&m, &na->SrcStation, CC_IE_STATION_ID, 4);
  if (na->SrcPort != -1) KerMessAddIe(&m, &na->SrcPort, IE_PS_VIRT_ADDR, 4);
  if (na->SrcTerminal != -1) {
    IE_S_TERMINAL t{na->SrcTerminal};
    KerMessAddIe(&m, &t, CP_IE_TERMINAL, sizeof t);
  }
  if (x->CallingValid) CcHeldAddressAppend(&m, &x->Calling, CP_IE_CALLING_ADDRESS);
  if (x->CalledValid) CcHeldAddressAppend(&m, &x->Called, CP_IE_CALLED_ADDRESS);
  KerMessAddStr(&m, MS_IE_TEXT, text);
  CC_S_DEST dest = na->Dest;
  // DEFAULT and ORIGIN are replaced by the port of the leg that rang, so the message names a
  // definite receiver.
  if (dest.Type == CC_E_DEST_TYPE_DEFAULT || dest.Type == CC_E_DEST_TYPE_ORIGIN)
    dest = CC_S_DEST{CC_E_DEST_TYPE_PORT, x->Port};
  KerMessAddIe(&m, &dest, CC_IE_DESTINATION_ID, sizeof dest);
  KerPortSend(CP_PORT_MS, m);
}

void MissedCall(CpCon* x) {
  // Only a leg still in the alerting state counts as missed, so this has to run before the state
  // changes. Clearing as an unselected user is no missed call either.
  if (x->State != CP_E_CON_STATE_OUT_CALL_ALERTING || x->Cause.Value == CP_E_CAUSE_UNSELECTED_USER_CLEARING)
    return;
  void* d = x->SetupMess ? KerMessFindIe(x->SetupMess, CP_IE_DESTINATION) : nullptr;
  if (!d) return;
  if (auto* na =
          static_cast<const IE_S_NA_MESSAGE*>(Child(d, CC_IE_NA_MESSAGE, sizeof(IE_S_NA_MESSAGE) + 1))) {
    // Unsigned subtraction stays right when the clock wraps: a start at 4294967000 and a present
    // time of 200 give 496 ms. A negative minimum time sends the message however short the ringing
    // was.
    uint32_t alerted = CpNowMs(x->Ctx) - x->AlertStart;
    if (na->MinAlertTime < 0 || alerted >= uint32_t(na->MinAlertTime))
      SendMissedCall(x, na, KerIeHeader(const_cast<IE_S_NA_MESSAGE*>(na))->Len);
  }
  // The AC record is tried even if the ringing was too short for a missed-call message.
  CpConAcSave(x, d, 1);
}

void ReleaseTowardPort(CpCon* x) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
  CpAddU32(&r, CP_IE_CR, x->Cr);
  if (x->ClearFlags & CP_CLEAR_CAUSE_VALID) KerMessAddIe(&r, &x->Cause, CP_IE_CAUSE, sizeof x->Cause);
  if (x->TraverseEnv) KerMessAddIeCopy(&r, x->TraverseEnv);
  CpConSetProgress(x, -1, CP_POS_NONE);
  // Must come before the state is set to RELEASE_REQ below, because MissedCall tests for the
  // alerting state.
  MissedCall(x);
  CpSendToPort(x, r);
  CpConSetState(x, CP_E_CON_STATE_RELEASE_REQ);
}

}  // namespace

// A clock given at initialisation takes the place of the kernel's. Times that are subtracted from
// each other must come from the same one.
uint32_t CpNowMs(CpCtx* ctx) {
  return ctx->Init.NowMs ? ctx->Init.NowMs() : KerNowMs();
}

// A forwarded run only adds legs and expectations. A run that is not forwarded also cancels legs,
// resets the flags for the next destination and answers CC if the message carries a reference.
void CpForkRun(CpCon* con, KerMess* m, int forwarded) {
  if (con->ProgressType != -1 || (con->ToneFlags & CP_TONE_DIAL_TONE)) {
    CpConSetProgress(con, -1, CP_POS_NONE);
    con->ProgressType = -1;
  }
  void* first = KerMessFindIe(m, CP_IE_DESTINATION);
  void* next = KerMessFindIe(m, CP_IE_NEXT_DEST);
  // Without a destination and without the prospect of one, the message's cause is what the
  // clearing will use.
  if (!first && !next) TakeCause(con, m);
  // CC was asked while old legs were still joined. If it has nothing to offer, the call ends in
  // congestion; otherwise the old legs are released before new ones join, so the release cannot
  // hit the new ones.
  if (con->ClearFlags & CP_CLEAR_NEXT_DEST_LEGS_PENDING) {
    con->ClearFlags &= ~CP_CLEAR_NEXT_DEST_LEGS_PENDING;
    if (!first && !next) {
      CpConDisconnectCongestion(con);
      con->Multipoint = false;
      return;
    }
    CpConSendCpiToLegs(con, CPI_RELEASE_REQ, 1);
  }
  // All legs of a multipoint offer share the lowest profile named, with 100 as the ceiling.
  // Profiles of 64, none and 20 give 20, and if none is named the value stays 100.
  int32_t profile = 100;
  if (con->Multipoint)
    for (void* d = first; d; d = KerMessFindNextIe(m, d, CP_IE_DESTINATION))
      if (auto* p = static_cast<const int32_t*>(Child(d, CC_IE_AUDIO_PROFILE, 4)); p && *p < profile)
        profile = *p;
  // The reference counter skips its two reserved values, so every destination gets a reference.
  for (void* d = first; d; d = KerMessFindNextIe(m, d, CP_IE_DESTINATION)) OfferOne(con, d, m, profile);
  if (!forwarded) {
    CancelLegs(con, m);
    // The expectation is rebuilt from this message alone, so what an earlier one announced no
    // longer holds.
    con->ClearFlags &= ~(CP_CLEAR_EXPECT_NEXT_DEST);
    con->ToneFlags &= ~CP_TONE_NEXT_DEST_HAS_QUEUE;
    if (next) {
      con->ClearFlags |= CP_CLEAR_EXPECT_NEXT_DEST;
      if (HasQueue(next)) con->ToneFlags |= CP_TONE_NEXT_DEST_HAS_QUEUE;
    }
    if (KerMessFindIe(m, IE_REFERENCE)) {
      SendDestinationResp(m);
      // CC is asked for the next destination only if this message had a reference. Without one the
      // connection still expects a destination but waits for CC to send it.
      if (next) con->ClearFlags |= CP_CLEAR_NEXT_DEST_TO_ASK;
    }
  } else if (next) {
    con->ClearFlags |= CP_CLEAR_EXPECT_NEXT_DEST | CP_CLEAR_NEXT_DEST_TO_ASK;
    if (HasQueue(next)) con->ToneFlags |= CP_TONE_NEXT_DEST_HAS_QUEUE;
  }
  // With at least one leg joined this returns without further action; otherwise it decides at once
  // how the connection goes on.
  CpConLegsGone(con, 0);
  con->Multipoint = false;
}

// The keep argument is the number of legs that may remain and still count as gone. With keep 1,
// two legs return 1 straight away, while a single leg lets the next step begin. The result is 0
// when the connection waits or disconnects with congestion, and 1 when legs remain or the port was
// released.
int CpConLegsGone(CpCon* x, uint32_t keep) {
  int32_t s = x->State;
  bool waits = s == CP_E_CON_STATE_ROUTING_WAIT_OWN_CHANNEL || s == CP_E_CON_STATE_ROUTING ||
               s == CP_E_CON_STATE_IN_CALL_PROCEEDING_WAIT_OWN_CHANNEL ||
               s == CP_E_CON_STATE_IN_CALL_PROCEEDING || s == CP_E_CON_STATE_IN_CALL_ALERTING ||
               OpAlertingActive(x);
  // Outside the waiting states a further destination could not be used, so the expectation is
  // dropped even if legs remain.
  if (!waits) x->ClearFlags &= ~CP_CLEAR_EXPECT_NEXT_DEST;
  if (x->JoinLegs.count > keep) return 1;
  if ((x->ClearFlags & CP_CLEAR_EXPECT_NEXT_DEST) && !(x->ClearFlags & CP_CLEAR_PORT_RELEASED)) {
    if (x->ClearFlags & CP_CLEAR_NEXT_DEST_TO_ASK) {
      KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_NEXT_DESTINATION_IND);
      CC_S_ADR adr{x->Cr, x->Tid};
      KerMessAddIe(&r, &adr, CC_IE_ADR, sizeof adr);
      CpSendToCc(r);
      // Cleared after asking, so a later call rings again but does not ask CC twice. Legs still
      // joined are marked here for CpForkRun to release or clear when the answer comes.
      x->ClearFlags &= ~CP_CLEAR_NEXT_DEST_TO_ASK;
      if (x->JoinLegs.count > 0) x->ClearFlags |= CP_CLEAR_NEXT_DEST_LEGS_PENDING;
    }
    RingWhileWaiting(x);
    return 0;
  }
  if (s == CP_E_CON_STATE_ROUTING || s == CP_E_CON_STATE_IN_CALL_PROCEEDING ||
      s == CP_E_CON_STATE_IN_CALL_ALERTING || s == CP_E_CON_STATE_IN_CALL_CONNECTING ||
      s == CP_E_CON_STATE_ACTIVE) {
    CpConDisconnectCongestion(x);
    return 0;
  }
  ReleaseTowardPort(x);
  return 1;
}

// An AcParam of -1 means there is nothing to save. It is set to -1 after sending, so a record goes
// out once even if several clearing paths come through here.
void CpConAcSave(CpCon* x, void* dest, int unanswered) {
  if (x->AcParam == -1) return;
  if (!dest && x->SetupMess) dest = KerMessFindIe(x->SetupMess, CP_IE_DESTINATION);
  auto* a =
      static_cast<CC_IE_S_AC_PROPERTIES*>(Child(dest, CC_IE_AC_PROPERTIES, sizeof(CC_IE_S_AC_PROPERTIES)));
  if (!a) return;
  // Without a user and without a number the record would name nobody, so it is not sent.
  if (x->AcUser == -1 && a->Cpn.Info[0] == 0) return;
  // The fields are filled in directly in the destination element and then copied into the request.
  a->UserId = x->AcUser;
  a->IdACParam = uint32_t(x->AcParam);
  a->Unanswered = unanswered;
  KerMess* r = CpMessNew(KER_MESS_GROUP_CCD, CCD_AC_SAVE_REQ);
  KerMessAddIe(&r, a, CC_IE_AC_PROPERTIES, sizeof *a);
  CpSendToCc(r);
  x->AcParam = -1;
}
