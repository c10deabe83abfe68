// Clearing: the builders of CP_DISCONNECT_REQ and CP_RELEASE_REQ with their pulse, cause, traverse
// and in-band fields, the CPI clearing requests to the joined legs, the disconnect of an incoming
// leg during setup, and the clearing of connections from its three directions: the port (release
// and disconnect), a joined leg (CPI clearing) and the whole transaction (termination). Clearing
// messages that reach a leg waiting for a forwarding or transfer decision are held back in the
// leg's postponed queue and delivered again when the wait ends.
#include <cstring>
#include <vector>

#include "zrlib/call/cp/CpInternal.h"

namespace {

bool CauseValid(const CpCon* con) {
  return con->ClearFlags & CP_CLEAR_CAUSE_VALID;
}

// A message without a cause leaves an earlier cause and its valid flag alone, so a release without
// one does not wipe out what the disconnect before it reported.
void TakeCause(CpCon* con, KerMess* m) {
  if (auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)))) {
    con->Cause = *c;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
  }
}

}  // namespace

// Builds any port message that needs only the call reference. The clearing fields are added for
// the two clearing requests alone, so a CP_RELEASE_RESP sent through here carries just the
// reference.
void CpConSendToPortId(CpCon* con, uint16_t id) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&m, CP_IE_CR, con->Cr);
  if (id == CP_DISCONNECT_REQ || id == CP_RELEASE_REQ) {
    if (con->TarifPulseValid) {
      IE_S_AOC_TARIF_PULSE pulse{1, con->TarifPulse};
      KerMessAddIe(&m, &pulse, AOC_IE_TARIF_PULSE, sizeof pulse);
      // The pulse goes out once: when a disconnect has carried it, the release that follows finds
      // the flag down and does not report it a second time.
      con->TarifPulseValid = false;
    }
    // Without the valid flag no cause is sent at all. The record is created with a normal clearing
    // value in Cause, and that default must not pass for a received one.
    if (CauseValid(con)) KerMessAddIe(&m, &con->Cause, CP_IE_CAUSE, sizeof con->Cause);
    if (con->TraverseEnv) KerMessAddIeCopy(&m, con->TraverseEnv);
    if (id == CP_DISCONNECT_REQ && con->ProgressTone != -1)
      CpAddU32(&m, CP_IE_PROGRESS_INFO, CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE);
  }
  CpSendToPort(con, m);
}

// Clearing between legs is a message to CP itself, not a direct call, so the other leg handles it
// in its own turn. The cause and the traverse element may both be null and are then left out.
void CpPostCpi(uint16_t id, uint32_t crSrc, uint32_t crDest, const IE_S_CAUSE* cause,
               const void* traverseEnv) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CPI, id);
  CPI_S_ADR adr{crSrc, crDest};
  KerMessAddIe(&m, &adr, CPI_IE_ADR, sizeof adr);
  if (cause) KerMessAddIe(&m, cause, CP_IE_CAUSE, sizeof *cause);
  if (traverseEnv) KerMessAddIeCopy(&m, traverseEnv);
  CpPostToSelf(m);
}

// With cpiId -1 no message is sent and only the detach takes effect, for peers that are clearing
// already or must not be told. With detach set, each leg is freed as the loop goes, so the next
// one has to come from CpConJoinLegRemove and not from the freed node.
void CpConSendCpiToLegs(CpCon* con, int32_t cpiId, int detach) {
  if (detach) CpConClearThroughConnect(con);
  CpJoinLeg* leg = CpConFirstJoinLeg(con);
  while (leg) {
    if (cpiId != -1)
      CpPostCpi(uint16_t(cpiId), con->Cr, leg->Cr, CauseValid(con) ? &con->Cause : nullptr, con->TraverseEnv);
    leg = detach ? CpConJoinLegRemove(con, leg) : CpConNextJoinLeg(con, leg);
  }
}

// The caller must have filled con->Cause beforehand: its value becomes the disconnect cause here,
// and CpConSendToPortId adds it to the message only if CP_CLEAR_CAUSE_VALID is set.
void CpConDisconnectCongestion(CpCon* con) {
  CpConSetDiscCause(con, con->Cause.Value);
  CpConSendToPortId(con, CP_DISCONNECT_REQ);
  CpConSetState(con, CP_E_CON_STATE_DISCONNECT_REQ);
}

void CpConDisconnectPort(KerMess* m, CpCon* con) {
  // In these two early setup states the port gets a proceeding first and the disconnect right
  // after it; in later states the disconnect goes alone.
  if (con->State == CP_E_CON_STATE_CHECK_IN_CALL || con->State == CP_E_CON_STATE_SETUP_ANALYZE) {
    KerMess* p = CpMessNew(KER_MESS_GROUP_CP, CP_PROCEEDING_REQ);
    CpAddU32(&p, CP_IE_CR, con->Cr);
    CpSendToPort(con, p);
  }
  KerMess* d = CpMessNew(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ);
  CpAddU32(&d, CP_IE_CR, con->Cr);
  auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  if (cause) KerMessAddIeCopy(&d, cause);
  // The message and the record may differ: without a cause in m the disconnect carries none, while
  // the leg still notes normal clearing. con->Cause is not touched here.
  CpConSetDiscCause(con, cause ? cause->Value : CP_E_CAUSE_NORMAL_CALL_CLEARING);
  if (con->ProgressTone != -1) CpAddU32(&d, CP_IE_PROGRESS_INFO, CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE);
  CpSendToPort(con, d);
  CpConSetState(con, CP_E_CON_STATE_DISCONNECT_REQ);
}

// ---- the postponed queue ----

void CpConPostpone(CpCon* con, KerMess* m, int atBack) {
  // The caller keeps m; the queue owns a copy. The source handle is set by hand because
  // CpConFlushPostponed delivers the copy under the original sender's name.
  KerMess* copy = KerMessCopy(m);
  copy->SrcHandle = m->SrcHandle;
  // The four clearing messages get an id of their own, so that on redelivery they can be told from
  // fresh ones. Any other message keeps its id.
  if (m->Group == KER_MESS_GROUP_CPI && m->Id == CPI_DISCONNECT_REQ)
    copy->Id = CPI_DISCONNECT_REQ_POSTPONED;
  else if (m->Group == KER_MESS_GROUP_CPI && m->Id == CPI_RELEASE_REQ)
    copy->Id = CPI_RELEASE_REQ_POSTPONED;
  else if (m->Group == KER_MESS_GROUP_CP && m->Id == CP_DISCONNECT_IND)
    copy->Id = CP_DISCONNECT_IND_POSTPONED;
  else if (m->Group == KER_MESS_GROUP_CP && m->Id == CP_RELEASE_IND)
    copy->Id = CP_RELEASE_IND_POSTPONED;
  KerListNodeInit(&copy->link, copy);
  // The flush reverses the queue, so the front means handled last. Example: a disconnect put at
  // the back and then a release put at the front give release, disconnect; the flush sends the
  // release to the head, then the disconnect before it, and the disconnect is handled first.
  if (atBack)
    KerListPushBack(&con->Postponed, &copy->link);
  else
    KerListPushFront(&con->Postponed, &copy->link);
}

void CpConFlushPostponed(CpCon* con) {
  // Each goes to the head of the queue: the one taken last is handled first.
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&con->Postponed)))
    KerMessSendFirstFrom(m, KerGetCurrentHandle(), m->SrcHandle);
}

void CpConDetachCurrentLeg(CpCon* con) {
  if (!con->CurrentLeg) return;
  CpConJoinLegRemove(con, con->CurrentLeg);
  con->CurrentLeg = nullptr;
}

// ---- from the port ----

int CpConOnDisconnectInd(CpCon* con, KerMess* m) {
  TakeCause(con, m);
  CpConKeepTraverseEnv(con, m);
  // Legs still pending for a next destination are released at once, and the flag is dropped so
  // that this happens only once.
  if (con->ClearFlags & CP_CLEAR_NEXT_DEST_LEGS_PENDING) {
    CpConSendCpiToLegs(con, CPI_RELEASE_REQ, 1);
    con->ClearFlags &= ~CP_CLEAR_NEXT_DEST_LEGS_PENDING;
  }
  // A logout skips the transfer and takeover checks below. The flag set here is what later keeps
  // CpConOnReleaseInd from answering a port that is gone.
  if (KerMessFindIe(m, CP_IE_PORT_LOGOUT)) {
    CpConSendCleared(con);
    con->AddrFlags |= CP_ADDR_PORT_LOGOUT;
    return 0;
  }
  switch (con->State) {
    case CP_E_CON_STATE_IN_CALL_PROCEEDING:
    case CP_E_CON_STATE_IN_CALL_ALERTING:
    case CP_E_CON_STATE_ACTIVE:
      // If an implicit transfer starts, the disconnect waits in the queue until that is decided.
      // It goes to the back, so it is handled ahead of a release that arrives meanwhile.
      if (!con->Ctx->MeSwitch && CpConImplicitTransfer(con->Ctx, con)) {
        CpConPostpone(con, m, 1);
        return 1;
      }
      break;
    case CP_E_CON_STATE_OUT_CALL_ALERTING:
      CpConAcSave(con, nullptr, 1);
      [[fallthrough]];
    case CP_E_CON_STATE_OUT_CALL_INIT:
    case CP_E_CON_STATE_OUT_CALL_BUILDING:
    case CP_E_CON_STATE_OUT_CALL_ROUTING:
    case CP_E_CON_STATE_OUT_CALL_CONNECTING:
      if (CpConDisconnectTakenOver(con, m)) return 1;
      break;
    default:
      break;
  }
  CpConSendCleared(con);
  return 0;
}

void CpConOnReleaseInd(KerMess* m, CpCon* con) {
  // A release CP made itself after in-band progress: the port is being released already.
  bool own = KerMessFindIe(m, CP_IE_PROGRESS_CAUSE) != nullptr;
  // A logged-out port is gone; nobody is left to take an answer.
  bool logout = KerMessFindIe(m, CP_IE_PORT_LOGOUT) != nullptr;
  // Set before the state is looked at, so the fact is kept even on the paths that return early or
  // postpone the message.
  con->ClearFlags |= CP_CLEAR_PORT_RELEASED;
  switch (con->State) {
    case CP_E_CON_STATE_NULL:
    case CP_E_CON_STATE_WAIT_FW_DEST:
    case CP_E_CON_STATE_WAIT_FW_DEST_CLEARING:
      // No live port leg is left in these states, so the answer is a copy of the release sent
      // straight back to its sender. Without a source handle there is nobody to answer.
      if (!own && !logout && m->SrcHandle) {
        KerMess* r = KerMessCopy(m);
        r->Id = CP_RELEASE_RESP;
        KerMessSend(r, m->SrcHandle);
      }
      return;
    case CP_E_CON_STATE_WAIT_TRANS_CREATE:
    case CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED:
      if (!own && !logout) CpConSendToPortId(con, CP_RELEASE_RESP);
      // The port side is finished but the transfer is not: the record stays in a state of its own
      // until the transfer is settled. A repeated release is answered again and changes nothing.
      CpConSetState(con, CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED);
      return;
    case CP_E_CON_STATE_WAIT_CFEC_DEST:
    case CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER:
      // At the front, so that it is handled after a disconnect already waiting in the queue.
      CpConPostpone(con, m, 0);
      return;
    case CP_E_CON_STATE_RELEASE_REQ:
      if (!own && !logout) CpConSendToPortId(con, CP_RELEASE_RESP);
      // This leg asked for the release itself and let go of its joined legs at that time, so only
      // call control is still to be told.
      CpConSendCleared(con);
      CpConSetState(con, CP_E_CON_STATE_NULL);
      return;
    case CP_E_CON_STATE_DISCONNECT_IND:
    case CP_E_CON_STATE_DISCONNECT_REQ:
      CpConSetProgress(con, -1, CP_POS_NONE);
      if (!own && !logout) CpConSendToPortId(con, CP_RELEASE_RESP);
      break;
    default:
      // A release without a disconnect before it is first treated as one, which takes the cause,
      // reports to call control and offers the takeover. A result of 1 means the message is
      // postponed or taken over, so nothing may be answered or released here.
      if (CpConOnDisconnectInd(con, m)) return;
      if (!own && !(con->AddrFlags & CP_ADDR_PORT_LOGOUT)) CpConSendToPortId(con, CP_RELEASE_RESP);
      break;
  }
  CpConSendCpiToLegs(con, CPI_RELEASE_REQ, 1);
  // Harmless after CpConOnDisconnectInd has already reported: the prepared message can be sent
  // only once.
  CpConSendCleared(con);
  CpConSetState(con, CP_E_CON_STATE_NULL);
}

// ---- from a joined leg ----

namespace {

void TakeCpiCause(CpCon* con, KerMess* m) {
  auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  if (con->AlertFlags & CP_ALERT_FAKE_ALERTING) {
    // A placeholder leg tells its port why the call went away, not the cause between the legs.
    int32_t value = CP_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP;
    // Example: CP_E_CAUSE_UNSELECTED_USER_CLEARING from the peer is stored as accepted elsewhere,
    // while a normal clearing, or no cause at all, is stored as caller hangs up.
    if (c && c->Value == CP_E_CAUSE_UNSELECTED_USER_CLEARING)
      value = CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE;
    else if (c && c->Value == CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING)
      value = CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING;
    con->Cause = IE_S_CAUSE{};
    con->Cause.Type = CP_E_CAUSE_TYPE_NONE;
    con->Cause.Value = value;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
  } else if (c) {
    con->Cause = *c;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
  }
  CpConKeepTraverseEnv(con, m);
}

}  // namespace

void CpConOnCpiClear(KerMess* m, CpCon* con) {
  bool release = m->Id == CPI_RELEASE_REQ;
  TakeCpiCause(con, m);
  // The cause is taken before this check, so it is kept even if the leg that sent the message is
  // no longer joined.
  if (!con->CurrentLeg) return;
  switch (con->State) {
    case CP_E_CON_STATE_NULL:
    case CP_E_CON_STATE_WAIT_TRANS_CREATE:
    case CP_E_CON_STATE_RELEASE_REQ:
      return;
    case CP_E_CON_STATE_DISCONNECT_IND:
      // The port has disconnected already, so the next step is the release. The peers are dropped
      // without a message, and the answer from the port then arrives in
      // CP_E_CON_STATE_RELEASE_REQ.
      CpConSendToPortId(con, CP_RELEASE_REQ);
      CpConSendCpiToLegs(con, -1, 1);
      CpConSetState(con, CP_E_CON_STATE_RELEASE_REQ);
      return;
    case CP_E_CON_STATE_DISCONNECT_REQ:
      // After a disconnect the peer is still to send its release, so the legs stay joined until
      // then.
      if (release) CpConSendCpiToLegs(con, -1, 1);
      return;
    case CP_E_CON_STATE_WAIT_CFEC_DEST:
    case CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER:
      CpConPostpone(con, m, 0);
      return;
    case CP_E_CON_STATE_WAIT_FW_DEST:
      // A peer that sent a disconnect still needs a release as its answer; one that sent a release
      // is done and is only detached.
      CpConSendCpiToLegs(con, release ? -1 : CPI_RELEASE_REQ, 1);
      CpConSetState(con, CP_E_CON_STATE_WAIT_FW_DEST_CLEARING);
      return;
    default:
      break;
  }
  // On a release the leg goes first and the rest of the call is settled without it. On a
  // disconnect the leg stays until CpConLegsGone has decided; a nonzero result must leave
  // CurrentLeg set, because its reference is read for the answer.
  if (release) {
    CpConDetachCurrentLeg(con);
    CpConLegsGone(con, 0);
  } else if (CpConLegsGone(con, 1)) {
    CpPostCpi(CPI_RELEASE_REQ, con->Cr, con->CurrentLeg->Cr, CauseValid(con) ? &con->Cause : nullptr,
              con->TraverseEnv);
    CpConDetachCurrentLeg(con);
  }
}

// ---- the whole transaction ----

void CpTerminateTransaction(CpCtx* ctx, uint32_t tid, int32_t cause) {
  // New records carry CP_CR_NONE as their transaction, so without this check the call would end
  // every leg not yet assigned to one.
  if (tid == CP_CR_NONE) return;
  // Collected first and cleared second. An emergency leg found late in the list thus still spares
  // the legs before it, and CpConTryFree below can take a record off ConList without breaking the
  // walk.
  std::vector<CpCon*> chain;
  for (KerListNode* n = ctx->ConList.first; n; n = n->next) {
    auto* con = static_cast<CpCon*>(n->item);
    if (con->Tid != tid) continue;
    con->Cause = IE_S_CAUSE{};
    con->Cause.Type = CP_E_CAUSE_TYPE_NONE;
    con->Cause.Value = cause;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
    // An emergency call is never cut from outside.
    if (con->TidFlags & CP_TID_EMERGENCY) return;
    chain.push_back(con);
  }
  for (CpCon* con : chain) {
    CpConResetSwitching(con);
    // The peers get no message: those of the same transaction are in the chain and are cleared by
    // their own turn of the loop.
    CpConSendCpiToLegs(con, -1, 1);
    switch (con->State) {
      case CP_E_CON_STATE_NULL:
      case CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED:
      case CP_E_CON_STATE_RELEASE_REQ:
      case CP_E_CON_STATE_WAIT_CFEC_DEST:
      case CP_E_CON_STATE_WAIT_FW_DEST:
      case CP_E_CON_STATE_WAIT_FW_DEST_CLEARING:
      case CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER:
      case CP_E_CON_STATE_WAIT_DONE:
        break;
      case CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE:
        CpConSetState(con, CP_E_CON_STATE_NULL);
        // May free the record, so con must not be used after this call.
        CpConTryFree(con);
        break;
      case CP_E_CON_STATE_DISCONNECT_IND: {
        CpConSetState(con, CP_E_CON_STATE_RELEASE_REQ);
        KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
        CpAddU32(&r, CP_IE_CR, con->Cr);
        // A cause of 0 means none: the element is left out of the message, though the value is
        // still stored in the record.
        if (cause != 0) CpAddCause(&r, cause);
        CpSendToPort(con, r);
        break;
      }
      case CP_E_CON_STATE_DISCONNECT_REQ:
        // The port has its disconnect already, so only the noted cause changes and no second
        // request is sent.
        CpConSetDiscCause(con, cause);
        break;
      default: {
        CpConSetState(con, CP_E_CON_STATE_DISCONNECT_REQ);
        CpConSetDiscCause(con, cause);
        KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ);
        CpAddU32(&r, CP_IE_CR, con->Cr);
        if (con->ProgressTone != -1) CpAddU32(&r, CP_IE_PROGRESS_INFO, CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE);
        if (cause != 0) CpAddCause(&r, cause);
        CpSendToPort(con, r);
        break;
      }
    }
  }
}

// ---- the identification guard ----

void CpConStartIdentifyGuard(CpCon* con) {
  // One guard per leg: CpConTryFree comes here each time it is blocked by a pending
  // identification, and a new start must not extend the wait.
  if (con->IdentifyGuard) return;
  CpConTimerStart(con, &con->IdentifyGuard, CPI_IDENTIFY_GUARD_IND, CP_IDENTIFY_GUARD_MS);
}

void CpConOnIdentifyGuard(CpCon* con) {
  KerMessTimerDestroy(con->IdentifyGuard);
  con->IdentifyGuard = nullptr;
  // An answer lost to a database error must not keep the leg forever; a late one finds no leg.
  if (con->State == CP_E_CON_STATE_NULL && con->PendingIdentify > 0) {
    // With the count at zero, the next CpConTryFree gets past its identification check.
    con->PendingIdentify = 0;
  }
}

void CpConAskCtDestination(CpCtx* ctx, CpCon* con) {
  // A negative station means that no forwarding target is set for this leg, so there is nothing to
  // ask and the timer is left alone.
  if (con->CtfwStation < 0) return;
  KerMessTimerDestroy(con->CtfwTimer);
  con->CtfwTimer = nullptr;
  KerMess* m = CpMessNew(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ);
  CC_S_ADR adr{con->Cr, con->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  CpAddU32(&m, CP_IE_DESTINATION_HANDLE, con->DestHandle);
  KerMessAddIe(&m, &con->CtfwStation, CC_IE_STATION_ID, sizeof con->CtfwStation);
  if (con->DestInfoValid) KerMessAddIe(&m, &con->DestInfo, CC_IE_DEST_INFO, sizeof con->DestInfo);
  // The party the call came from: the caller of an incoming leg, the called party of an outgoing one.
  if (con->Incoming ? con->CallingValid : con->CalledValid)
    CcHeldAddressAppend(&m, con->Incoming ? &con->Calling : &con->Called, CP_IE_CALLING_ADDRESS);
  if (con->HoldAddress) CcCallAddressAppend(&m, con->HoldAddress, CP_IE_CT_RET_ADDRESS);
  // Only the first joined leg with a key still unreported is passed on; legs whose record is gone
  // or whose key is -1 are skipped.
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg; leg = CpConNextJoinLeg(con, leg)) {
    CpCon* other = CpConFind(ctx, leg->Cr);
    if (!other || other->AcKeyId == -1) continue;
    IE_S_AC_USED used{other->AcActive ? 1 : 0, other->AcKeyId};
    KerMessAddIe(&m, &used, CC_IE_AC_USED, sizeof used);
    break;
  }
  CpSendToCc(m);
}

void CpConOnCtDestination(CpCon* con, KerMess* m) {
  IE_S_CAUSE cause{};
  cause.Type = CP_E_CAUSE_TYPE_NONE;
  cause.Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
  // The leg is read in the body and freed in the step expression, so the message is built while
  // its reference is still valid. The old partners are gone before the new destinations are
  // forked.
  for (CpJoinLeg* leg = CpConFirstJoinLeg(con); leg; leg = CpConJoinLegRemove(con, leg))
    CpPostCpi(CPI_DISCONNECT_REQ, con->Cr, leg->Cr, &cause, nullptr);
  con->AddrFlags |= CP_ADDR_HOLD_ADDRESS_SEND;
  CpConForkDestinations(con, m, 0);
}
