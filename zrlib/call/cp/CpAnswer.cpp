// Alerting, answer and connect: the progress an outgoing leg's port reports goes to the offering
// connection as CPI steps and to CC; the first leg to answer wins, the offering connection releases
// the others, connects its caller and confirms back, and both legs become ACTIVE. An outgoing leg
// that rings without answer is released when its no-answer timer runs out.
#include <cstdlib>

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/CpInternal.h"

namespace {

// Used when the leg has no call-leg properties of its own: 180000 ms are three minutes.
constexpr uint32_t kNoAnswerMs = 180000;

// The slot is emptied as well, because OnLegAlerting starts a timer only where the slot is null.
void DestroyTimer(KerMessTimer** slot) {
  KerMessTimerDestroy(*slot);
  *slot = nullptr;
}

// Seen from an outgoing leg, the first join leg leads to the offering connection. With no leg
// left, nothing is posted.
void PostToFirstLeg(CpCon* con, uint16_t id, const IE_S_CAUSE* cause) {
  if (CpJoinLeg* leg = CpConFirstJoinLeg(con)) CpPostCpi(id, con->Cr, leg->Cr, cause, nullptr);
}

// The address names this connection and the handle its destination. The destination info goes
// along only if the caller asks for it and the connection has it.
void SendDestToCc(CpCon* con, uint16_t id, bool withDestInfo) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CC, id);
  CC_S_ADR adr{con->Cr, con->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  CpAddU32(&m, CP_IE_DESTINATION_HANDLE, con->DestHandle);
  if (withDestInfo && con->DestInfoValid)
    KerMessAddIe(&m, &con->DestInfo, CC_IE_DEST_INFO, sizeof con->DestInfo);
  CpSendToCc(m);
}

// The flag, the memory and the pointer go together. With the pointer null a second call is
// harmless, since free accepts null.
void DropHoldAddress(CpCon* con) {
  con->AddrFlags &= ~CP_ADDR_HOLD_ADDRESS_SEND;
  free(con->HoldAddress);
  con->HoldAddress = nullptr;
}

bool Disa(const CpCon* con) {
  return con->Service.Type == CC_E_DEST_TYPE_DISA;
}

// The caller's port signals alerting; in-band signalling ends there when the port asks for it.
void AlertCaller(CpCon* con) {
  CpConSendToPortId(con, CP_ALERTING_REQ);
  // Three things must hold: properties are present, they ask for the reset at alerting, and
  // in-band is on. Switching is updated after the flag is cleared, and not at all if nothing
  // changed.
  if (con->LegPropsValid && (con->LegProps.ProgressInfo.Flags & CP_E_PROGRESS_INFO_FLAGS_RESET_ALERT) &&
      (con->ToneFlags & CP_TONE_IN_BAND)) {
    con->ToneFlags &= ~CP_TONE_IN_BAND;
    CpConUpdateSwitching(con);
  }
  // Zero means not yet set, so later alertings keep the time of the first.
  if (con->AlertStart == 0) con->AlertStart = CpNowMs(con->Ctx);
  CpConSetState(con, CP_E_CON_STATE_IN_CALL_ALERTING);
}

// Real alerting takes over from a fake one. The caller's side and CC are told, and the two
// deadlines for an answer start here, not when the call is set up.
void OnLegAlerting(CpCon* con, KerMess* m) {
  con->AlertFlags &= ~CP_ALERT_FAKE_ALERTING;
  PostToFirstLeg(con, CPI_ALERTING_REQ, nullptr);
  SendDestToCc(con, CC_DESTINATION_ALERTING_REQ, true);
  // Both deadlines count from the first alerting.
  if (!con->NaTimer)
    CpConTimerStart(con, &con->NaTimer, CPI_NA_TIMER_IND,
                    con->LegPropsValid ? uint32_t(con->LegProps.NoAnswerTOut) : kNoAnswerMs);
  // This deadline runs only if forwarding on no answer is active, and beside the no-answer timer.
  // If FnrTout is 21000 and the other 180000, the forward is tried long before the leg is given
  // up.
  if ((con->FwTypes & CP_E_FW_TYPES_CFNA) && !con->CfnaTimer)
    CpConTimerStart(con, &con->CfnaTimer, CPI_CFNA_TIMER_IND, uint32_t(con->FnrTout));
  if (con->AlertStart == 0) con->AlertStart = CpNowMs(con->Ctx);
  CpConSetPortCallLegId(con, m);
  CpConUpdateInBand(con, CP_E_PROGRESS_INFO_FLAGS_RESET_ALERT, m);
  CpConSetState(con, CP_E_CON_STATE_OUT_CALL_ALERTING);
}

// The leg does not become active here. It waits in OUT_CALL_CONNECTING until the offering
// connection confirms with CPI_CONNECT_CONF.
void OnLegConnect(CpCon* con, KerMess* m) {
  con->AlertFlags &= ~CP_ALERT_FAKE_ALERTING;
  if (con->DestInfoValid) {
    KerMess* info = CpMessNew(KER_MESS_GROUP_SW_CONTROL, CALL_INFO_REQ);
    CpAddU32(&info, CP_IE_CR, con->Cr);
    KerMessAddIe(&info, &con->DestInfo, CC_IE_DEST_INFO, sizeof con->DestInfo);
    CpSendToSw(info);
  }
  PostToFirstLeg(con, CPI_CONNECT_REQ, nullptr);
  CpConUpdateInBand(con, CP_E_PROGRESS_INFO_FLAGS_RESET_CONNECT, m);
  CpConSetState(con, CP_E_CON_STATE_OUT_CALL_CONNECTING);
  // Both deadlines end with the answer. A no-answer timer left running would release a leg that
  // has been answered.
  DestroyTimer(&con->NaTimer);
  DestroyTimer(&con->CfnaTimer);
  // Only the flag goes now. The held address itself is freed by DropHoldAddress when the
  // confirmation arrives.
  con->AddrFlags &= ~CP_ADDR_HOLD_ADDRESS_SEND;
  if (KerMessFindIe(m, CP_IE_DTMF_DISABLED)) con->AddrFlags |= CP_ADDR_DTMF_DISABLED;
  CpConAcSave(con, nullptr, 0);
}

// Gives up a leg that rang too long: the port is told to release, then the offering connection,
// both with the same cause, and the connection ends in the NULL state.
void OnNoAnswer(CpCon* con) {
  DestroyTimer(&con->NaTimer);
  con->Cause = IE_S_CAUSE{};
  con->Cause.Type = CP_E_CAUSE_TYPE_NONE;
  con->Cause.Value = CP_E_CAUSE_USER_NOT_RESPONDING;
  con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  KerMessAddIe(&r, &con->Cause, CP_IE_CAUSE, sizeof con->Cause);
  CpSendToPort(con, r);
  PostToFirstLeg(con, CPI_RELEASE_REQ, &con->Cause);
  CpConSendCleared(con);
  // The state is tested before the next line sets it to NULL, after which the test could not
  // succeed.
  if (con->State == CP_E_CON_STATE_OUT_CALL_ALERTING) CpConAcSave(con, nullptr, 1);
  CpConSetState(con, CP_E_CON_STATE_NULL);
}

// A leg answered: the other legs are let go and the caller is connected.
void OnAnswered(CpCon* con) {
  con->AddrFlags &= ~CP_ADDR_HOLD_ADDRESS_SEND;
  // Without a current leg the winner is unknown, and the loop below would release every leg. The
  // error is traced and the state stays as it was.
  if (!con->CurrentLeg) {
    CpTraceError(CP_E_ERROR_IE_NOOP, int32_t(con->Cr), con->State, 0);
    return;
  }
  IE_S_CAUSE elsewhere{};
  elsewhere.Type = CP_E_CAUSE_TYPE_NONE;
  elsewhere.Value = CP_E_CAUSE_UNSELECTED_USER_CLEARING;
  // The loop header has no step, because the removal itself yields the next leg. Going on from a
  // removed leg would not work.
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg;) {
    if (leg == con->CurrentLeg) {
      leg = CpConNextJoinLeg(con, leg);
      continue;
    }
    // The release is posted before the removal because it needs the leg's Cr.
    CpPostCpi(CPI_RELEASE_REQ, con->Cr, leg->Cr, &elsewhere, nullptr);
    leg = CpConJoinLegRemove(con, leg);
  }
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_CONNECT_REQ);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  if (con->ToneHoldValid) KerMessAddIe(&r, &con->ToneHold, CP_IE_TONE_HOLD_ENABLE, sizeof con->ToneHold);
  if (con->MonitorEnableValid)
    KerMessAddIe(&r, &con->MonitorEnable, CP_IE_MONITOR_ENABLE, sizeof con->MonitorEnable);
  CpConAppendCallLegInfo(&r, con, 0);
  CpSendToPort(con, r);
  // With a party on hold the partner is put on hold too, in place of being connected through.
  if (con->Held)
    CpConOpHoldPartner(con);
  else
    CpConSetThroughConnect(con);
  CpConSetProgress(con, -1, CP_POS_NONE);
  DestroyTimer(&con->CtfwTimer);
  con->AlertFlags &= ~CP_ALERT_OP_ALERTING;
  // The caller's port has yet to confirm. CpConOnConnectConf completes the step to ACTIVE and
  // confirms the answering leg.
  CpConSetState(con, CP_E_CON_STATE_IN_CALL_CONNECTING);
}

}  // namespace

// Handles what the port of an outgoing leg reports. Apart from CP_MORE_INFO_IND, each report
// handled here is also passed to the offering connection.
void CpConOnOutgoingProgress(KerMess* m, CpCon* con) {
  switch (m->Id) {
    case CP_MORE_INFO_IND:
      // Asking for more digits makes sense only at the start. In a later state the message is
      // dropped whole, its progress information included.
      if (con->State != CP_E_CON_STATE_OUT_CALL_INIT) return;
      CpConSetState(con, CP_E_CON_STATE_OUT_CALL_ROUTING);
      CpConSendDigits(con);
      CpConOnProgressInfo(con, m);
      break;
    case CP_PROCEEDING_IND:
      PostToFirstLeg(con, CPI_PROCEEDING_REQ, nullptr);
      // Only INIT moves on. A leg in ROUTING stays there, so that CPI_INFO_REQ can still pass
      // digits straight to the port.
      if (con->State == CP_E_CON_STATE_OUT_CALL_INIT) CpConSetState(con, CP_E_CON_STATE_OUT_CALL_BUILDING);
      CpConSetPortCallLegId(con, m);
      CpConOnProgressInfo(con, m);
      break;
    case CP_ALERTING_IND:
      OnLegAlerting(con, m);
      break;
    case CP_FAKE_ALERTING_IND:
      // The caller hears of alerting, but the state stays and no deadline starts. That waits for a
      // real CP_ALERTING_IND.
      con->AlertFlags |= CP_ALERT_FAKE_ALERTING;
      PostToFirstLeg(con, CPI_ALERTING_REQ, nullptr);
      SendDestToCc(con, CC_DESTINATION_FAKE_ALERTING_REQ, false);
      break;
    case CP_CONNECT_IND:
      OnLegConnect(con, m);
      break;
    default:
      break;
  }
}

void CpConOnCpiOutgoing(KerMess* m, CpCon* con) {
  switch (m->Id) {
    case CPI_INFO_REQ: {
      // Digits go directly to the port when it is taking them and no dialling step is pending.
      // Otherwise they are stored, along with whether the number is complete.
      if (con->State == CP_E_CON_STATE_OUT_CALL_ROUTING && con->DialState == 0) {
        KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_INFO_REQ);
        CpAddU32(&r, CP_IE_CR, con->Cr);
        if (void* a = KerMessFindIe(m, CP_IE_CALLED_ADDRESS)) KerMessAddIeCopy(&r, a);
        if (void* s = KerMessFindIe(m, CP_IE_SENDING_COMPLETE)) KerMessAddIeCopy(&r, s);
        CpSendToPort(con, r);
      } else {
        CpConAddDigits(con, m);
        con->SendingComplete = KerMessFindIe(m, CP_IE_SENDING_COMPLETE) != nullptr;
      }
      CP_S_CALL_ADDRESS a;
      // The stored called address grows until the leg alerts: the first part sets it and later
      // parts are appended, so "12" and then "3" give "123".
      if (con->State != CP_E_CON_STATE_OUT_CALL_ALERTING &&
          CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &a)) {
        if (con->CalledValid)
          CcHeldAddressAppendDigits(&con->Called, a.Info);
        else
          CcHeldAddressSet(&con->Called, &a);
        con->CalledValid = true;
      }
      break;
    }
    case CPI_NUMBER_TIMER_IND:
      DestroyTimer(&con->DialTimer);
      // The timer counts only in dial state 3. The state returns to 0 before the stored digits are
      // sent.
      if (con->DialState == 3) {
        con->DialState = 0;
        CpConSendDigits(con);
      }
      break;
    case CPI_NA_TIMER_IND:
      OnNoAnswer(con);
      break;
    case CPI_CFNA_TIMER_IND:
      CpConOnCfnaTimer(con);
      break;
    default:
      break;
  }
}

// Final step of an outgoing leg: the offering connection has its caller connected, so the port
// gets its response and the leg becomes ACTIVE. DTMF is sent after that.
void CpConOnCpiConnectConf(KerMess* m, CpCon* con) {
  if (m->Id != CPI_CONNECT_CONF) return;
  CpConSendToPortId(con, CP_CONNECT_RESP);
  CpConSetState(con, CP_E_CON_STATE_ACTIVE);
  DropHoldAddress(con);
  con->DialState = 0;
  CpConSendDtmf(con);
  SendDestToCc(con, CC_DESTINATION_ACTIVATED_REQ, true);
}

void CpConOnCpiRouting(KerMess* m, CpCon* con) {
  switch (m->Id) {
    case CPI_PROCEEDING_REQ:
      CpConSendToPortId(con, CP_PROCEEDING_REQ);
      CpConSetState(con, CP_E_CON_STATE_IN_CALL_PROCEEDING);
      break;
    case CPI_ALERTING_REQ:
      // No state check is needed here as it is in CpConOnCpiInCall: this is the step that moves
      // the caller to alerting.
      AlertCaller(con);
      if (!Disa(con)) CpConPlayAlertTone(con);
      break;
    case CPI_CONNECT_REQ:
      // A leg may answer before it reported any progress while the caller still dials (overlap
      // without a known end): the answer connects the call as it would after proceeding. Leaving
      // it unanswered would keep the leg waiting for a confirmation that never comes.
      OnAnswered(con);
      break;
    case CPI_FORWARDED_DEST_REQ:
      CpConOnForwardedDest(con, m);
      break;
    default:
      break;
  }
}

void CpConOnCpiInCall(KerMess* m, CpCon* con) {
  switch (m->Id) {
    case CPI_ALERTING_REQ:
      // When a second leg rings, the caller is already alerting and its port is not signalled
      // again. The tone request is still made, except for DISA.
      if (con->State == CP_E_CON_STATE_IN_CALL_PROCEEDING) AlertCaller(con);
      if (!Disa(con)) CpConPlayAlertTone(con);
      break;
    case CPI_CONNECT_REQ:
      OnAnswered(con);
      break;
    case CPI_FORWARDED_DEST_REQ:
      CpConOnForwardedDest(con, m);
      break;
    case CPI_CTFW_TIMER_IND:
      // The timer may run out after the call has moved on, so it has an effect only while the
      // caller still hears alerting.
      if (con->State == CP_E_CON_STATE_IN_CALL_ALERTING) CpConAskCtDestination(con->Ctx, con);
      break;
    default:
      break;
  }
}

// The caller's port confirms the connect, and both sides can become ACTIVE. OnAnswered has already
// removed the losing legs, so the first join leg is the one that answered.
void CpConOnConnectConf(KerMess* m, CpCon* con) {
  if (m->Id != CP_CONNECT_CONF) return;
  if (CpJoinLeg* leg = CpConFirstJoinLeg(con)) {
    // The answering leg is confirmed before anything else already queued can reach it.
    KerMess* conf = CpMessNew(KER_MESS_GROUP_CPI, CPI_CONNECT_CONF);
    CPI_S_ADR adr{con->Cr, leg->Cr};
    KerMessAddIe(&conf, &adr, CPI_IE_ADR, sizeof adr);
    KER_T_HANDLE self = KerGetCurrentHandle();
    // The message goes to the front of this task's own queue, ahead of what already waits there.
    KerMessSendFirstFrom(conf, self, self);
  }
  CpConUpdateInBand(con, CP_E_PROGRESS_INFO_FLAGS_RESET_CONNECT, m);
  CpConSetState(con, CP_E_CON_STATE_ACTIVE);
  DropHoldAddress(con);
  SendDestToCc(con, CC_DESTINATION_ACTIVATED_REQ, true);
}

// An answer that reaches a connection which is itself already active. Its port needs no connect
// request, so the winner is confirmed at once without waiting for CP_CONNECT_CONF.
void CpConOnCpiActiveConnect(CpCon* con) {
  con->AlertFlags &= ~CP_ALERT_OP_ALERTING;
  if (con->LoginParams & CP_E_LOGIN_PARAMS_ACTIVE_ALERT) CpConSendToPortId(con, CP_OP_NOT_ALERTING_REQ);
  DestroyTimer(&con->CtfwTimer);
  if (!con->CurrentLeg) {
    CpTraceError(CP_E_ERROR_IE_NOOP, int32_t(con->Cr), con->State, 0);
    return;
  }
  // This comes after the check for a current leg, so the held address is kept when no winner is
  // known.
  DropHoldAddress(con);
  IE_S_CAUSE elsewhere{};
  elsewhere.Type = CP_E_CAUSE_TYPE_NONE;
  elsewhere.Value = CP_E_CAUSE_UNSELECTED_USER_CLEARING;
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg;) {
    if (leg == con->CurrentLeg) {
      leg = CpConNextJoinLeg(con, leg);
      continue;
    }
    CpPostCpi(CPI_RELEASE_REQ, con->Cr, leg->Cr, &elsewhere, nullptr);
    leg = CpConJoinLegRemove(con, leg);
  }
  // The loop has left the winner as the only leg. It goes on to ACTIVE when it receives this
  // confirmation.
  if (CpJoinLeg* leg = CpConFirstJoinLeg(con))
    CpPostCpi(CPI_CONNECT_CONF, con->Cr, leg->Cr, nullptr, nullptr);
  if (con->LegPropsValid && (con->LegProps.ProgressInfo.Flags & CP_E_PROGRESS_INFO_FLAGS_RESET_CONNECT) &&
      (con->ToneFlags & CP_TONE_IN_BAND)) {
    con->ToneFlags &= ~CP_TONE_IN_BAND;
    CpConUpdateSwitching(con);
  }
  CpConSetState(con, CP_E_CON_STATE_ACTIVE);
  if (con->Held)
    CpConOpHoldPartner(con);
  else
    CpConSetThroughConnect(con);
  CpConSetProgress(con, -1, CP_POS_NONE);
}
