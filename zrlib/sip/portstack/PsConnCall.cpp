// The common part of a connection's call handling: the CP messages that move its clearing and
// hold states, join groups with the hand-over of a held call, and the end of a message connection.
#include <cstdlib>
#include <cstring>

#include "zrlib/sip/portstack/PsStack.h"

namespace {

using Clr = APIPSCOMMON_E_CON_CLEARING_STATE;
using Hold = APIPSCOMMON_E_CON_HOLD_STATE;
constexpr int32_t kInvalidState = 17;

void SetHoldLevel(PsConn* c, KerMess* m) {
  auto* level = static_cast<const int32_t*>(PsMsgIe(m, CP_IE_HOLD_LEVEL, 4));
  if (!level || *level <= c->HoldLevel) return;
  if (PsConnGroup* g = c->Join.Group) {
    for (PsConn* x = g->First; x; x = x->Join.Next) x->HoldLevel = *level;
  } else {
    c->HoldLevel = *level;
  }
}

void StoreCause(PsConn* c, KerMess* m) {
  if (auto* cause = static_cast<const IE_S_CAUSE*>(PsMsgIe(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)))) {
    c->ReceivedCause = *cause;
    c->CauseReceived = 1;
  }
}

void SendRelConf(PsConn* c) {
  PsPortSendCp(c->Port, PsConnCpMsgCreate(c, KER_MESS_ENUM_CP_CP_RELEASE_CONF));
}

// The partner takes the call over: its own parked channel goes back, it takes the given one and is
// offered to CP for retrieval.
void TakeOver(PsConn* partner, CP_CR suspendCr) {
  partner->GroupActive = 1;
  PsConnReleaseSuspended(partner);
  if (suspendCr != -1) {
    PsPortSendCpCr(partner->Port, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, suspendCr);
    partner->SuspendCr = suspendCr;
  }
  PsConnSetHoldState(partner, Hold::APIPSCOMMON_E_CON_HOLD_STATE_RETRIEVE_IND);
  PsConnSendCpSimple(partner, KER_MESS_ENUM_CP_CP_RETRIEVE_IND);
}

CP_CR SuspendOwn(PsConn* c) {
  return PsConnChanFree(c, c->Cr == -3 ? -1 : c->Cr);
}

void HoldAccepted(PsConn* c) {
  PsConnSetHoldState(c, Hold::APIPSCOMMON_E_CON_HOLD_STATE_HOLDED);
  CP_CR s = SuspendOwn(c);
  PsConn* partner = c->Join.Next;
  PsConnGroup* g = c->Join.Group;
  if (!partner && g && g->Count >= c->HoldLevel && g->First != c) partner = g->First;
  c->GroupActive = 0;
  if (!partner) {
    if (c->Ops->HoldNoPartner(c)) return;
    partner = c;
  }
  TakeOver(partner, s);
}

}  // namespace

void PsConnOnCpMsg(PsConn* c, KerMess* m) {
  if (c->ConnType != APIPSCOMMON_E_CON_TYPE_CALL) return;
  switch (m->Id) {
    case KER_MESS_ENUM_CP_CP_SETUP_REQ:
      c->Outgoing = 1;
      PsConnClrActivate(c);
      SetHoldLevel(c, m);
      break;
    case KER_MESS_ENUM_CP_CP_DISCONNECT_REQ:
      StoreCause(c, m);
      if (c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE ||
          c->ClrState == Clr::APIPSCOMMON_E_CON_CLEARING_STATE_IN_FREE) {
        c->ReleaseType = KER_MESS_ENUM_CP_CP_RELEASE_IND;
        c->ReleaseCause.Value = CP_E_CAUSE_NONE;
      }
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
          c->ReleaseType = KER_MESS_ENUM_CP_CP_RELEASE_CONF;
          c->ReleaseCause.Value = CP_E_CAUSE_NONE;
          break;
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_REQ:
          PsConnSetClrState(c, Clr::APIPSCOMMON_E_CON_CLEARING_STATE_DONE);
          SendRelConf(c);
          break;
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP:
        case Clr::APIPSCOMMON_E_CON_CLEARING_STATE_DONE:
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
      if (!(c->Port->Flags & APIPSCOMMON_E_PORT_FLAG_CP_ON_HOOK_REQ_HANDLED))
        PsConnSendCpRef(c, KER_MESS_ENUM_CP_CP_ON_HOOK_REJECT_CONF, m);
      break;
    default:
      break;
  }
}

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

void PsConnSendCpRef(PsConn* c, uint16_t type, KerMess* request) {
  KerMess* m = PsConnCpMsgCreate(c, type);
  KerMessAddIeCopy(&m, KerMessFindIe(request, IE_REFERENCE));
  PsConnSendCp(c, m);
}

int PsConnInGroup(const PsConn* c) {
  return c->Join.Group && c->Join.Group->Count > 1;
}

int PsConnGroupWaiting(const PsConn* c) {
  return !c->GroupActive && c->Join.Group && c->Join.Group->Count != 1;
}

void PsConnJoin(PsConn* added, PsConn* existing, CP_CR suspendCr) {
  added->HoldLevel = existing->HoldLevel;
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
  PsConnGroupLeave(added);
  added->Join = PsConnGroupLink{g, existing, existing->Join.Next};
  if (existing->Join.Next)
    existing->Join.Next->Join.Prev = added;
  else
    g->Last = added;
  existing->Join.Next = added;
  ++g->Count;
  for (PsConn* x : {existing, added})
    if (x->CrState == APIPSCOMMON_E_CON_CR_STATE_UNASSIGNED) PsConnRequestCr(x);
}

int PsConnSwapToPartner(PsConn* c, int32_t cause) {
  PsConnGroup* g = c->Join.Group;
  if (!g) return 0;
  PsConn* partner = c->Join.Next;
  if (!partner && g->Count >= 2 && g->First != c) partner = g->First;
  if (!partner) return 0;
  c->GroupActive = 0;
  if (cause) {
    PsConnSendCpCause(c, KER_MESS_ENUM_CP_CP_DISCONNECT_IND, cause);
    c->ReleaseCause.Value = CP_E_CAUSE_NONE;
  }
  TakeOver(partner, SuspendOwn(c));
  return 1;
}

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
