// The connection state machine's three dispatchers (groups CP, CC and CPI) and the handling of CP
// messages that is the same in every state. Every dispatcher ends with the try-free step on the
// connection it worked on; no handler frees a connection itself.
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"

namespace {

void SendCr(CpCon* con, uint16_t group, uint16_t id, KER_T_HANDLE to) {
  KerMess* r = CpMessNew(group, id);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  KerMessSend(r, to);
}

// A negative cause makes a plain acknowledgement without a cause element; zero or above is added
// to the message and turns it into a refusal.
void MediaAck(CpCon* con, int32_t cause) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_MEDIA_CHANGE_ACK_REQ);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  if (cause >= 0) CpAddCause(&r, cause);
  CpSendToPort(con, r);
}

// The leg that asks is marked 1 and its partner, whose port receives the request, is marked 2.
// OnMediaChangeConf later reads these marks to tell who still waits for an answer.
void OnMediaChangeInd(CpCon* a, KerMess* m) {
  CpCon* b = CpConPartner(a);
  void* channel = CcIeFindRecord(m, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL))
                      ? KerMessFindIe(m, SW_IE_OWN_CHANNEL)
                      : nullptr;
  // Both legs must be active with no change under way, so two changes cannot cross on one call. In
  // any other case the asking leg is refused at once and neither mark is touched.
  if (channel && b && a->State == CP_E_CON_STATE_ACTIVE && b->State == CP_E_CON_STATE_ACTIVE &&
      a->MediaChange == 0 && b->MediaChange == 0) {
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_MEDIA_CHANGE_REQ);
    CpAddU32(&r, CP_IE_CR, b->Cr);
    KerMessAddIeCopy(&r, channel);
    CpSendToPort(b, r);
    a->MediaChange = 1;
    b->MediaChange = 2;
    return;
  }
  MediaAck(a, CP_E_CAUSE_INVALID_STATE);
}

// The answer is expected from the leg marked 2. A leg marked 3 gets a refusal and goes back to 0,
// and a leg with another mark has its answer ignored.
void OnMediaChangeConf(CpCon* b, KerMess* m) {
  CpCon* a = CpConPartner(b);
  auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  if (b->MediaChange == 2) {
    // Success needs both an answer without a cause and a partner that still waits with mark 1. If
    // the partner has gone or been reset meanwhile, the change is refused even though the port
    // agreed.
    if (!cause && a && a->MediaChange == 1) {
      MediaAck(b, -1);
      MediaAck(a, -1);
      b->MediaChange = a->MediaChange = 0;
      SW_S_CHANNEL none{-1, -1};
      // With the change agreed, both legs are set to the channel -1, -1, so neither keeps the
      // channel number it had before.
      CpConSetOwnChannel(b, &none);
      CpConSetOwnChannel(a, &none);
      return;
    }
    // Reaching this point without a cause means the partner was not waiting, so the refusal reads
    // as an invalid state.
    int32_t value = cause ? cause->Value : CP_E_CAUSE_INVALID_STATE;
    MediaAck(b, value);
    b->MediaChange = 0;
    if (a && a->MediaChange == 1) {
      MediaAck(a, value);
      a->MediaChange = 0;
    }
  } else if (b->MediaChange == 3) {
    MediaAck(b, CP_E_CAUSE_INVALID_STATE);
    b->MediaChange = 0;
  }
}

// The sender gets its response unless a joined leg objects: one that is active and whose port is
// known but lacks the DISC_ON_CGT login flag. Legs that are not found, not active or without a
// known port do not count, so a connection with no legs responds as well.
void OnCgtDetected(CpCtx* ctx, CpCon* con, KerMess* m) {
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg; leg = CpConNextJoinLeg(con, leg)) {
    CpCon* j = CpConFind(ctx, leg->Cr);
    if (!j || j->State != CP_E_CON_STATE_ACTIVE) continue;
    CpPort* port = CpPortFind(ctx, j->Port);
    if (port && !(port->LoginParams & CP_E_LOGIN_PARAMS_DISC_ON_CGT)) return;
  }
  SendCr(con, KER_MESS_GROUP_CP, CP_CGT_DETECTED_RESP, m->SrcHandle);
}

void OnDisconnectInd(CpCon* con, KerMess* m) {
  // Set before the state is looked at, so the release is remembered even where the message is
  // otherwise ignored. CpConLegsGone reads it and then asks CC for no further destination.
  con->ClearFlags |= CP_CLEAR_PORT_RELEASED;
  int32_t s = con->State;
  // The range test relies on the enum order: the states numbered from WAIT_CFEC_DEST to
  // WAIT_IMPLICIT_CALL_TRANSFER are left alone here.
  if (s == CP_E_CON_STATE_NULL || s == CP_E_CON_STATE_DISCONNECT_IND || s == CP_E_CON_STATE_RELEASE_REQ ||
      (s >= CP_E_CON_STATE_WAIT_CFEC_DEST && s <= CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER))
    return;
  // The port is released right away, but the legs are not told and the state only records that the
  // release has happened.
  if (s == CP_E_CON_STATE_WAIT_TRANS_CREATE) {
    CpConSendToPortId(con, CP_RELEASE_REQ);
    CpConSetState(con, CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED);
    return;
  }
  // In DISCONNECT_REQ this side is already disconnecting, so the tone and partner steps are
  // skipped and the leg goes straight to the release below.
  if (s != CP_E_CON_STATE_DISCONNECT_REQ) {
    // The handler may take over the message or may itself move the leg to RELEASE_REQ; going on in
    // either case would send a second release.
    if (CpConOnDisconnectInd(con, m) || con->State == CP_E_CON_STATE_RELEASE_REQ) return;
    CpConUpdateInBand(con, CP_E_PROGRESS_INFO_FLAGS_RESET_DISCONNECT, m);
    if (con->LegPropsValid) {
      int32_t g = con->LegProps.ProgressInfo.Generate[CP_E_GENERATE_POSITIONS_CONGESTION];
      // YES plays in any case, while COND plays only if in-band tone is flagged for this leg. The
      // flag is read after CpConUpdateInBand has run on this message.
      bool plays = g == CP_E_GENERATE_VALUES_YES ||
                   (g == CP_E_GENERATE_VALUES_COND && (con->ToneFlags & CP_TONE_IN_BAND));
      CpCon* p = CpConPartner(con);
      if (plays && p && p->LegPropsValid &&
          (p->LegProps.ProgressInfo.Flags & CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION)) {
        // The partner plays its congestion tone before it clears; this leg waits.
        CpConSendCpiToLegs(con, CPI_DISCONNECT_REQ, 0);
        CpConSetState(con, CP_E_CON_STATE_DISCONNECT_IND);
        return;
      }
    }
  }
  // The first cause wins: one stored earlier is kept, and the cause in this message is used only
  // if none is valid yet.
  if (!(con->ClearFlags & CP_CLEAR_CAUSE_VALID)) {
    if (auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)))) {
      con->Cause = *c;
      con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
    }
  }
  CpConSendToPortId(con, CP_RELEASE_REQ);
  CpConSendCpiToLegs(con, CPI_RELEASE_REQ, 1);
  CpConSetState(con, CP_E_CON_STATE_RELEASE_REQ);
}

// Alerting, connect, forwarded destination and the CTFW timer count only while
// CP_ALERT_OP_ALERTING is set on the active connection. The DTMF pause timer is handled without
// that flag.
void OnCpiActive(CpCon* con, KerMess* m) {
  if (m->Id == CPI_ALERTING_REQ && (con->AlertFlags & CP_ALERT_OP_ALERTING)) {
    CpConPlayAlertTone(con);
  } else if (m->Id == CPI_CONNECT_REQ && (con->AlertFlags & CP_ALERT_OP_ALERTING)) {
    CpConOnCpiActiveConnect(con);
  } else if (m->Id == CPI_FORWARDED_DEST_REQ && (con->AlertFlags & CP_ALERT_OP_ALERTING)) {
    CpConOnForwardedDest(con, m);
  } else if (m->Id == CPI_CTFW_TIMER_IND && (con->AlertFlags & CP_ALERT_OP_ALERTING)) {
    CpConAskCtDestination(con->Ctx, con);
  } else if (m->Id == CPI_DTMF_TIMER_IND) {
    // The pointer is cleared along with the timer because CpConStartDialTimer destroys whatever
    // DialTimer holds before it starts the next pause.
    KerMessTimerDestroy(con->DialTimer);
    con->DialTimer = nullptr;
    // State 3 means a pause is running. It must be back at 0 before the call, since CpConSendDtmf
    // returns at once for any other value.
    if (con->DialState == 3) {
      con->DialState = 0;
      CpConSendDtmf(con);
    }
  }
  // Answers of legs offered during an active call and transfer steps join here with their handling.
}

}  // namespace

// Returning true ends the handling of the message; false lets CpDispatchCp pass it on to the
// switch over the connection's state. Some messages are worked on here and still return false.
bool CpConCommonMsg(CpCtx* ctx, CpCon* con, KerMess* m) {
  switch (m->Id) {
    case CP_ACTIVE_INFO_IND:
      // The handle sent to CC comes from DestInfo, so without valid destination info nothing is
      // reported, though the message still counts as handled.
      if (con->DestInfoValid) {
        KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_ACTIVE_INFO_IND);
        CC_S_ADR adr{con->Cr, con->Tid};
        KerMessAddIe(&r, &adr, CC_IE_ADR, sizeof adr);
        CpAddU32(&r, CP_IE_DESTINATION_HANDLE, con->DestInfo.DstHnd);
        KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CALLED_ADDRESS));
        CpSendToCc(r);
      }
      return true;
    case CP_DIALING_DONE_IND:
      // State 1 means a run of digits is with the port. For a buffer of 12, the byte 0x83 and 45,
      // the port gets 12 first; this message then lets CpConSendDigits reach 0x83, which starts a
      // pause of 3 seconds and sets state 3.
      if (con->DialState == 1) {
        con->DialState = 0;
        CpConSendDigits(con);
      }
      return true;
    case CP_DISCONNECT_IND:
      OnDisconnectInd(con, m);
      return true;
    case CP_RELEASE_IND:
      CpConOnReleaseInd(m, con);
      return true;
    case CP_OWN_CHANNEL_INFO_IND:
      if (auto* ch =
              static_cast<const SW_S_CHANNEL*>(CcIeFindRecord(m, SW_IE_OWN_CHANNEL, sizeof(SW_S_CHANNEL)))) {
        SW_S_CHANNEL channel = *ch;
        CpConSetOwnChannel(con, &channel);
      } else {
        CpTraceNoIe(m, SW_IE_OWN_CHANNEL);
      }
      // The channel is stored by now, but the two WAIT_OWN_CHANNEL states still have to see this
      // message to go on with the call.
      return false;
    case CP_PROGRESS_INFO_IND:
      CpConOnProgressInfo(con, m);
      return true;
    case CP_CONGESTION_TONE_IND:
      // The tone is worked out from the disconnect cause only when the leg has valid properties;
      // otherwise the fixed progress value 3 is used.
      CpConSetProgress(con, con->LegPropsValid ? CpCongestionTone(con, con->DiscCause) : 3,
                       CP_E_GENERATE_POSITIONS_CONGESTION);
      return true;
    case CP_LOGICAL_TERMINAL_IND:
      if (auto* t = static_cast<const IE_S_LOGICAL_TERMINAL*>(
              CcIeFindRecord(m, CP_IE_LOGICAL_TERMINAL, sizeof(IE_S_LOGICAL_TERMINAL))))
        con->LogicalTerminal = t->Id;
      else
        CpTraceNoIe(m, CP_IE_LOGICAL_TERMINAL);
      return true;
    case CP_ECT_IND:
      CpConOnEctInd(con, m);
      return true;
    case CP_GET_CALL_LEG_DEST_INFO_REQ:
      CpConOnGetCallLegDestInfo(con, m);
      return true;
    case CP_OFF_HOOK_REQ:
    case CP_ON_HOOK_REQ:
      CpConHookRequest(con, m);
      return true;
    case CP_OFF_HOOK_CONF:
    case CP_OFF_HOOK_REJECT_CONF:
    case CP_ON_HOOK_CONF:
    case CP_ON_HOOK_REJECT_CONF:
      CpConHookAnswer(con, m);
      return true;
    case CP_MONITOR_ENABLE_REQ:
    case CP_MONITOR_DISABLE_REQ:
      CpConOnMonitorReq(con, m);
      return true;
    case CP_CGT_DETECTED_IND:
      OnCgtDetected(ctx, con, m);
      return true;
    case CP_DTMF_HW_ENABLE_REQ:
    case CP_DTMF_ENABLE_REQ:
    case CP_DTMF_DISABLE_REQ:
      if (con->PortThread) {
        // The same message is sent on, not a copy, so it needs a reference of its own for the port
        // thread.
        KerMessAddRef(m);
        KerMessSend(m, con->PortThread);
      }
      return false;
    case CP_MEDIA_CHANGE_IND:
      OnMediaChangeInd(con, m);
      return false;
    case CP_MEDIA_CHANGE_CONF:
      OnMediaChangeConf(con, m);
      return false;
    case CP_PUSH_TO_TALK_REQ:
      // The request is built anew because it must carry the partner's reference; only the state
      // element is taken over. Without a partner the message is dropped.
      if (CpCon* p = CpConPartner(con)) {
        KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_PUSH_TO_TALK_REQ);
        CpAddU32(&r, CP_IE_CR, p->Cr);
        KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_PUSH_TO_TALK_STATE));
        CpSendToPort(p, r);
      }
      return true;
    default:
      return false;
  }
}

// A valid reference without a record gets one from CpConGet. In the NULL state only CP_SETUP_IND
// starts a call through the state switch, and the try-free step at the end deals with a record
// that was made for nothing.
void CpDispatchCp(CpCtx* ctx, KerMess* m) {
  uint32_t cr = CpReadCrField(m, CP_IE_CR);
  if (!CpCrIsValid(ctx, cr)) return;
  // The port's confirmation of a release can come after the leg ended on another message (the
  // port's own release, the switch letting go): a record made for it would report to CC the end of
  // a destination it never had.
  if (m->Id == CP_RELEASE_CONF && !CpConFind(ctx, cr)) return;
  CpCon* con = CpConGet(ctx, cr, nullptr);
  // Hold and retrieve messages are recognised by their id range, so their ids must stay together
  // in the enum. They bypass both the common handler and the state switch.
  if (m->Id >= CP_HOLD_REQ && m->Id <= CP_RETRIEVE_REJECT_RESP) {
    CpConOnHoldMsg(ctx, con, m);
  } else if (!CpConCommonMsg(ctx, con, m)) {
    // The state is read after the common handler has run, so a change made there decides which
    // case sees the message.
    switch (con->State) {
      case CP_E_CON_STATE_NULL:
        if (m->Id == CP_SETUP_IND) CpConOnSetupInd(m, con);
        break;
      case CP_E_CON_STATE_OVERLAP_SENDING:
        if (m->Id == CP_INFO_IND) CpConOnInfoOverlap(m, con);
        break;
      case CP_E_CON_STATE_ROUTING_WAIT_OWN_CHANNEL:
      case CP_E_CON_STATE_IN_CALL_PROCEEDING_WAIT_OWN_CHANNEL:
        if (m->Id == CP_OWN_CHANNEL_INFO_IND) CpConOnOwnChannel(m, con);
        break;
      case CP_E_CON_STATE_ROUTING:
        if (m->Id == CP_INFO_IND) CpConOnInfoRouting(m, con);
        break;
      case CP_E_CON_STATE_DISCONNECT_IND:
      case CP_E_CON_STATE_DISCONNECT_REQ:
      case CP_E_CON_STATE_RELEASE_REQ:
        if (m->Id == CP_RELEASE_CONF) {
          CpConSendCleared(con);
          // Only a leg that was releasing returns to NULL. In the two disconnect states the
          // clearing is reported but the state is left as it is.
          if (con->State == CP_E_CON_STATE_RELEASE_REQ) CpConSetState(con, CP_E_CON_STATE_NULL);
        }
        break;
      case CP_E_CON_STATE_IN_CALL_CONNECTING:
        CpConOnConnectConf(m, con);
        break;
      case CP_E_CON_STATE_OUT_CALL_INIT:
      case CP_E_CON_STATE_OUT_CALL_BUILDING:
      case CP_E_CON_STATE_OUT_CALL_ROUTING:
      case CP_E_CON_STATE_OUT_CALL_ALERTING:
        CpConOnOutgoingProgress(m, con);
        break;
      default:
        break;
    }
  }
  CpConTryFree(con);
}

// A CC message never creates a connection: a reference that is valid but unknown is dropped.
// Notify and alert tone messages are handled first and then still go through the state switch.
void CpDispatchCc(CpCtx* ctx, KerMess* m) {
  auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR)));
  if (!adr) {
    CcTraceError(CC_E_ERROR_NO_ADR, CC_IE_ADR, m);
    return;
  }
  if (!CpCrIsValid(ctx, adr->CR)) return;
  CpCon* con = CpConFind(ctx, adr->CR);
  if (!con) return;
  if (m->Id == CC_NOTIFY_IND) {
    CpConNotify(con, m);
  } else if (m->Id == CC_ALERT_TONES_IND) {
    if (auto* t = static_cast<const IE_S_CC_ALERT_TONES*>(
            CcIeFindRecord(m, CC_IE_ALERT_TONES, sizeof(IE_S_CC_ALERT_TONES)))) {
      // A tone of -1 leaves the present one in place. Tones of -1, 5, -1 change only the second
      // entry, to 5.
      for (int i = 0; i < 3; i++)
        if (t->Tones[i] != -1) con->LegProps.ProgressInfo.AlertTones[i] = int16_t(t->Tones[i]);
      if (con->AlertTonesMess) KerMessRelease(con->AlertTonesMess);
      // The message is kept beyond this call, so it takes its own reference, and the one held
      // before has just been released.
      KerMessAddRef(m);
      con->AlertTonesMess = m;
    }
  }
  switch (con->State) {
    case CP_E_CON_STATE_CHECK_IN_CALL:
      CpConOnCheckInCall(m, con);
      break;
    case CP_E_CON_STATE_SETUP_ANALYZE:
      CpConOnSetupAnalyze(m, con);
      break;
    case CP_E_CON_STATE_OVERLAP_SENDING:
      if (m->Id == CC_IN_CALL_DISCONNECT_IND) {
        CpConDisconnectPort(m, con);
      } else if (m->Id == CC_DESTINATION_IND) {
        if (CpConAnalyseDestinations(m, con)) {
          // Legs are offered only once the caller's own channel is known. Until then the
          // destination message is held and the connection waits in ROUTING_WAIT_OWN_CHANNEL.
          if (con->SwitchFlags & CP_SW_OWN_CHANNEL_VALID) {
            CpConForkDestinations(con, m, 0);
          } else {
            // The reference is added before the old message is released, so the order holds even
            // if both are the same message.
            KerMessAddRef(m);
            if (con->PendingDestMess) KerMessRelease(con->PendingDestMess);
            con->PendingDestMess = m;
            CpConSetState(con, CP_E_CON_STATE_ROUTING_WAIT_OWN_CHANNEL);
          }
        }
      } else if (m->Id == CC_PROGRESS_IND) {
        if (auto* t = static_cast<const int32_t*>(CcIeFindRecord(m, CP_IE_PROGRESS_TYPE, 4))) {
          // A progress already running is ended before the new type is recorded and started; -1
          // stands for none.
          if (con->ProgressType != -1) CpConSetProgress(con, -1, CP_POS_NONE);
          con->ProgressType = *t;
          CpConSetProgress(con, *t, CP_POS_NONE);
        }
      }
      break;
    case CP_E_CON_STATE_ROUTING:
    case CP_E_CON_STATE_IN_CALL_PROCEEDING:
    case CP_E_CON_STATE_IN_CALL_ALERTING:
      if (m->Id == CC_DESTINATION_IND)
        CpConForkDestinations(con, m, 0);
      else if (m->Id == CC_GET_CT_DESTINATION_CONF && con->State == CP_E_CON_STATE_IN_CALL_ALERTING)
        CpConOnCtDestination(con, m);
      break;
    case CP_E_CON_STATE_ACTIVE:
      // An active connection takes further destinations only while this flag is set; otherwise
      // they are ignored.
      if (con->AlertFlags & CP_ALERT_OP_ALERTING) {
        if (m->Id == CC_DESTINATION_IND)
          CpConForkDestinations(con, m, 0);
        else if (m->Id == CC_GET_CT_DESTINATION_CONF)
          CpConOnCtDestination(con, m);
      }
      break;
    case CP_E_CON_STATE_WAIT_CFEC_DEST:
    case CP_E_CON_STATE_WAIT_FW_DEST:
    case CP_E_CON_STATE_WAIT_FW_DEST_CLEARING:
      CpConOnForwardAnswer(m, con);
      break;
    default:
      break;
  }
  CpConTryFree(con);
}

// CurrentLeg points to the join entry of the sender while the handlers run and is null outside
// that time. It also stays null when the sender is not joined to this connection, so handlers have
// to expect that.
void CpDispatchCpi(CpCtx* ctx, KerMess* m) {
  auto* adr = static_cast<const CPI_S_ADR*>(CcIeFindRecord(m, CPI_IE_ADR, sizeof(CPI_S_ADR)));
  if (!adr) {
    CpTraceNoIe(m, CPI_IE_ADR);
    return;
  }
  CPI_S_ADR a = *adr;
  if (!CpCrIsValid(ctx, a.CRDest) || !CpCrIsValid(ctx, a.CRSrc)) return;
  CpCon* con = CpConFind(ctx, a.CRDest);
  if (!con) return;
  con->CurrentLeg = nullptr;
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg; leg = CpConNextJoinLeg(con, leg))
    if (leg->Cr == a.CRSrc) con->CurrentLeg = leg;
  // Clearing runs before the state is read below, so the message is then dispatched by the state
  // that the clearing left behind.
  if (m->Id == CPI_DISCONNECT_REQ || m->Id == CPI_RELEASE_REQ) CpConOnCpiClear(m, con);
  if (m->Id == CPI_IDENTIFY_GUARD_IND) CpConOnIdentifyGuard(con);
  int32_t s = con->State;
  if (s == CP_E_CON_STATE_ACTIVE) {
    OnCpiActive(con, m);
  } else if (s == CP_E_CON_STATE_ROUTING) {
    CpConOnCpiRouting(m, con);
  } else if (s == CP_E_CON_STATE_IN_CALL_PROCEEDING || s == CP_E_CON_STATE_IN_CALL_ALERTING) {
    CpConOnCpiInCall(m, con);
  } else if (s == CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE) {
    CpConOnCpiSetup(m, con);
  } else if (s >= CP_E_CON_STATE_OUT_CALL_INIT && s <= CP_E_CON_STATE_OUT_CALL_ALERTING) {
    CpConOnCpiOutgoing(m, con);
  } else if (s == CP_E_CON_STATE_OUT_CALL_CONNECTING) {
    CpConOnCpiConnectConf(m, con);
  } else if (s == CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER) {
    if (m->Id == CPI_CTI_TIMER_IND) {
      KerMessTimerDestroy(con->CtiTimer);
      con->CtiTimer = nullptr;
      CpConUnlinkPort(con);
      // The port is unlinked and the state set before the postponed messages are flushed, so the
      // flush already finds the connection in WAIT_DONE.
      CpConSetState(con, CP_E_CON_STATE_WAIT_DONE);
      CpConFlushPostponed(con);
    }
  } else {
    if (m->Id == CPI_FORWARDED_DEST_REQ && con->RedirectCr != CP_CR_NONE) {
      // The leg was replaced by a transfer: the request goes on to the leg that took its place.
      KerMess* copy = KerMessCopy(m);
      // The address is changed in a copy, which leaves the received message as it was. The element
      // is known to be present and large enough, because it was checked on entry.
      static_cast<CPI_S_ADR*>(KerMessFindIe(copy, CPI_IE_ADR))->CRDest = con->RedirectCr;
      CpPostToSelf(copy);
    }
  }
  // Cleared again so that no pointer to a join entry outlives this message; the entry may be
  // removed later.
  con->CurrentLeg = nullptr;
  CpConTryFree(con);
}
