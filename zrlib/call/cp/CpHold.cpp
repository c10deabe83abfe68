// Hold and retrieve. Without a media-end switch CP holds a call itself: the other party hears its
// hold tone and the pair is no longer switched through. With one (MeSwitch), the request and the
// other port's confirmation are relayed between the two ports, and the switch is left alone.
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/CpInternal.h"

namespace {

void Reply(CpCon* con, uint16_t id, int32_t cause) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  if (cause >= 0) CpAddCause(&r, cause);
  CpSendToPort(con, r);
}

uint16_t RejectOf(int hold) {
  return hold ? CP_HOLD_REJECT_RESP : CP_RETRIEVE_REJECT_RESP;
}

// Only plain calls and the two services that keep a held party may be held.
bool ServiceForbidsHold(const CpCon* partner) {
  const CC_S_DEST& s = partner->Service;
  if (s.Type == CC_E_DEST_TYPE_DEFAULT) return false;
  return !(s.Type == CC_E_DEST_TYPE_SERVICE && (s.Id == 13 || s.Id == 41));
}

void ClearInBand(CpCon* con) {
  if (!con || !(con->ToneFlags & CP_TONE_IN_BAND)) return;
  con->ToneFlags &= ~CP_TONE_IN_BAND;
  CpConUpdateSwitching(con);
}

void Hold(CpCon* con) {
  con->Held = 1;
  ClearInBand(con);
  ClearInBand(CpConPartner(con));
  CpConClearThroughConnect(con);
  CpConOpHoldPartner(con);
  Reply(con, CP_HOLD_ACCEPT_RESP, -1);
}

void Retrieve(CpCon* con) {
  con->Held = 0;
  if (CpCon* partner = CpConPartner(con)) CpConSetProgress(partner, -1, CP_POS_NONE);
  CpConSetThroughConnect(con);
  Reply(con, CP_RETRIEVE_ACCEPT_RESP, -1);
}

void OnRelayed(CpCon* con, KerMess* m) {
  switch (m->Id) {
    case CP_HOLD_IND:
    case CP_RETRIEVE_IND: {
      int hold = m->Id == CP_HOLD_IND;
      if (CpConHoldRelayCheck(con, hold)) CpConHoldRelay(m, con, hold ? CP_HOLD_REQ : CP_RETRIEVE_REQ);
      break;
    }
    case CP_HOLD_ACCEPT_CONF:
      CpConHoldRelay(m, con, CP_HOLD_ACCEPT_RESP);
      break;
    case CP_HOLD_REJECT_CONF:
      CpConHoldRelay(m, con, CP_HOLD_REJECT_RESP);
      break;
    case CP_RETRIEVE_ACCEPT_CONF:
      CpConHoldRelay(m, con, CP_RETRIEVE_ACCEPT_RESP);
      break;
    case CP_RETRIEVE_REJECT_CONF:
      CpConHoldRelay(m, con, CP_RETRIEVE_REJECT_RESP);
      break;
    default:
      break;  // requests and responses are CP's to send, not a port's
  }
}

}  // namespace

int CpConHoldCheck(CpCon* con, int hold) {
  if (!con->LegPropsValid || !con->LegProps.HoldInfo.Enabled) {
    Reply(con, RejectOf(hold), -1);
    return 0;
  }
  bool stateOk =
      con->State == CP_E_CON_STATE_ACTIVE || (!hold && con->State == CP_E_CON_STATE_DISCONNECT_REQ);
  if (!stateOk) {
    Reply(con, RejectOf(hold), CP_E_CAUSE_INVALID_STATE);
    return 0;
  }
  if (con->Held == (hold ? 1 : 0)) {
    Reply(con, RejectOf(hold), -1);
    return 0;
  }
  if (!hold) return 1;
  CpCon* partner = CpConPartner(con);
  if (partner && ServiceForbidsHold(partner)) {
    Reply(con, CP_HOLD_REJECT_RESP, -1);
    return 0;
  }
  return 1;
}

int CpConHoldRelayCheck(CpCon* con, int hold) {
  CpCon* partner = CpConPartner(con);
  if (con->State == CP_E_CON_STATE_ACTIVE && partner && partner->State == CP_E_CON_STATE_ACTIVE) return 1;
  Reply(con, RejectOf(hold), CP_E_CAUSE_INVALID_STATE);
  return 0;
}

void CpConHoldRelay(KerMess* m, CpCon* con, uint16_t id) {
  CpCon* partner = CpConPartner(con);
  if (!partner) return;
  KerMess* copy = KerMessCopy(m);
  copy->Id = id;
  if (auto* cr = static_cast<uint32_t*>(KerMessFindIe(copy, CP_IE_CR))) *cr = partner->Cr;
  CpSendToPort(partner, copy);
}

void CpConOnHoldMsg(CpCtx* ctx, CpCon* con, KerMess* m) {
  // Only the port stack that serves the leg may hold it or answer for it.
  if (!con->PortThread || m->SrcHandle != con->PortThread) return;
  if (ctx->MeSwitch) {
    OnRelayed(con, m);
    return;
  }
  if (m->Id == CP_HOLD_IND) {
    if (CpConHoldCheck(con, 1)) Hold(con);
  } else if (m->Id == CP_RETRIEVE_IND) {
    if (CpConHoldCheck(con, 0)) Retrieve(con);
  }
}
