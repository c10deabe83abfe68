// The delivery steps of the short-message thread, one handler per message and state.
#include "zrlib/call/ms/MsDeliver.h"

#include <cstring>

#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/cp/CpTypes.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/fs/fs/FsTypes.h"

namespace {

// The AutoCLIP parameters of a message's top sender (CC_IE_AC_INFO).
struct MsAcInfo {
  // UserId and StationId stay -1 when the top record's messages do not carry them.
  int32_t IdParam, UserId, StationId;
};

// Copies a fixed-size record out of a container. A missing or too short field gives false and
// leaves *out untouched; a longer one is accepted and its tail ignored.
template <typename T>
bool ChildRecord(void* container, int32_t id, T* out) {
  void* ie = container ? KerIeFindChild(container, id) : nullptr;
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(T)) return false;
  memcpy(out, ie, sizeof *out);
  return true;
}

void* Child(void* container, int32_t id) {
  return container ? KerIeFindChild(container, id) : nullptr;
}

// A copy of a container's field as a field of the message (top level or inside *inner).
void CopyChild(KerMess** m, void* container, int32_t id, void** inner = nullptr) {
  void* ie = Child(container, id);
  if (!ie) return;
  uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  if (inner)
    KerMessAddChildIe(m, inner, ie, id, len);
  else
    KerMessAddIe(m, ie, id, len);
}

// A missing message or field is simply left out, so callers can copy optional fields without
// testing for them first.
void CopyField(KerMess** m, KerMess* from, int32_t id, void** inner = nullptr) {
  void* ie = from ? KerMessFindIe(from, id) : nullptr;
  if (!ie) return;
  if (inner)
    KerMessAddChildIe(m, inner, ie, id, uint32_t(KerIeHeader(ie)->Len));
  else
    KerMessAddIeCopy(m, ie);
}

void SendOn(int32_t port, KerMess* m) {
  m->Flags &= ~1u;
  KerPortSend(port, m);
}

void SendTo(KER_T_HANDLE to, KerMess* m) {
  m->Flags &= ~1u;
  KerMessSend(m, to);
}

KerMess* New(uint16_t group, uint16_t id, uint32_t size = 256) {
  return KerMessNew(group, id, size);
}

bool DestOf(MsCon* con, CC_S_DEST* out) {
  return ChildRecord(con->Dest, CC_IE_DESTINATION_ID, out);
}

// Asks for a call reference and returns at once. The handle travels as the reference number, and
// the state set here decides in MsCrAllocResp which step follows.
void AllocCr(MsCon* con, int32_t state) {
  KerMess* m = New(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND, 32);
  KerMessAddIe(&m, &con->Handle, IE_REFERENCE, sizeof con->Handle);
  SendOn(MS_PORT_CP, m);
  MsConSetState(con, state);
}

// Reports before the state becomes NULL. The record is not freed here, so the caller may still
// touch it.
void ReportAndEnd(MsCon* con, int32_t result) {
  MsConReport(con, result);
  MsConSetState(con, MS_E_CON_STATE_NULL);
}

// ---- step 2: the sender check ----
void CheckIn(MsCon* con) {
  KerMess* s = con->SetupMess;
  KerMess* m = New(KER_MESS_GROUP_CCD, CCD_IN_MSG_CHECK_REQ, 512);
  KerMessAddIe(&m, &con->Handle, IE_REFERENCE, sizeof con->Handle);
  // Only one identity is sent: the user if the submission names one, else the station, else the
  // calling address with port and terminal.
  if (KerMessFindIe(s, CC_IE_USER_ID)) {
    CopyField(&m, s, CC_IE_USER_ID);
  } else if (KerMessFindIe(s, CC_IE_STATION_ID)) {
    CopyField(&m, s, CC_IE_STATION_ID);
  } else {
    CopyField(&m, s, CP_IE_CALLING_ADDRESS);
    CopyField(&m, s, IE_PS_VIRT_ADDR);
    CopyField(&m, s, CP_IE_TERMINAL);
  }
  SendOn(MS_PORT_DB, m);
  MsConSetState(con, MS_E_CON_STATE_IN_CHECK);
}

MsCon* TopOf(MsCon* con) {
  MsCon* top = con;
  // Climbs by handle, so a parent that is gone ends the climb at the last record found. The guard
  // bounds the number of steps even if the links formed a ring.
  for (int32_t guard = 0; top->ParentHandle != -1 && guard <= kMsMaxDepth + 1; ++guard) {
    MsCon* up = MsConByHandle(con->Ctx, top->ParentHandle);
    if (!up) break;
    top = up;
  }
  return top;
}

// ---- step 3: routing through call control ----
void Route(MsCon* con, const CC_S_DEST& dest) {
  KerMess* s = con->SetupMess;
  KerMess* a = con->CheckAnswer;
  // The message's own call reference also serves as its transaction id, which the children made
  // later take over from Tid.
  con->Tid = int32_t(con->Cr);
  KerMess* m = New(KER_MESS_GROUP_CC, CC_MSG_ROUTE_REQ, 1024);
  CC_S_ADR adr{con->Cr, uint32_t(con->Tid)};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  KerMessAddIe(&m, &dest, CC_IE_DESTINATION_ID, sizeof dest);
  CopyField(&m, s, MS_IE_TEXT);
  CopyField(&m, s, IE_PS_VIRT_ADDR);
  CopyField(&m, a, CC_IE_USER_ID);
  CopyField(&m, a, CC_IE_STATION_ID);
  CopyField(&m, s, CP_IE_CALLED_ADDRESS);
  // Properties must be set by now; MsOnCheckAnswer stores it just before it routes.
  if (!con->Properties->Identify) KerMessAddIe(&m, nullptr, CC_IE_DISABLE_IDENTIFY, 0);
  // The address from the sender check has priority over the one submitted.
  CopyField(&m, KerMessFindIe(a, CP_IE_CALLING_ADDRESS) ? a : s, CP_IE_CALLING_ADDRESS);
  MsCon* top = TopOf(con);
  // The parameters come from the top of the tree, so a message submitted again for a station still
  // carries those of the first sender. An ACParam of -1 leaves the field out.
  if (top->SetupMess && top->Properties && top->Properties->ACParam != -1) {
    MsAcInfo info{top->Properties->ACParam, -1, -1};
    MsReadInt(top->SetupMess, CC_IE_USER_ID, &info.UserId);
    MsReadInt(top->CheckAnswer, CC_IE_STATION_ID, &info.StationId);
    KerMessAddIe(&m, &info, CC_IE_AC_INFO, sizeof info);
  }
  SendOn(MS_PORT_CC, m);
  MsConSetState(con, MS_E_CON_STATE_IN_CC);
}

// ---- step 13: charging ----
void AddMsgSrc(MsCon* con, KerMess** m) {
  void* c = KerMessAddIe(m, nullptr, AOC_IE_MSG_SRC, 0);
  CopyField(m, con->SetupMess, CP_IE_CALLED_ADDRESS, &c);
  for (int32_t id : {int32_t(CP_IE_CALLING_ADDRESS), int32_t(CC_IE_USER_ID), int32_t(CC_IE_STATION_ID),
                     int32_t(IE_PS_VIRT_ADDR)}) {
    // The source is chosen for each field separately: the check answer where it has the field,
    // else the submission.
    KerMess* from =
        con->CheckAnswer && KerMessFindIe(con->CheckAnswer, id) ? con->CheckAnswer : con->SetupMess;
    CopyField(m, from, id, &c);
  }
}

// Requests a charge for a user, station or port destination; any other type returns without a
// message.
void Charge(MsCon* con, uint32_t count) {
  CC_S_DEST dest;
  if (!con->SetupMess || !DestOf(con, &dest)) return;
  int32_t fieldId, value = dest.Id;
  IE_S_AOC_CREDIT_DST credit;
  switch (dest.Type) {
    case CC_E_DEST_TYPE_USER:
      fieldId = CC_IE_USER_ID;
      break;
    case CC_E_DEST_TYPE_STATION:
      // A station may have a user who is charged in its place. Station 12 with credit user 5 is
      // charged as user 5; with credit user -1 it is charged as station 12.
      if (ChildRecord(con->Dest, AOC_IE_CREDIT_DST, &credit) && credit.UserId != -1) {
        fieldId = CC_IE_USER_ID;
        value = credit.UserId;
      } else {
        fieldId = CC_IE_STATION_ID;
      }
      break;
    case CC_E_DEST_TYPE_PORT:
      fieldId = IE_PS_VIRT_ADDR;
      break;
    default:
      return;
  }
  KerMess* m = New(KER_MESS_GROUP_AOC, AOC_MESSAGE_REQ, 1024);
  void* c = KerMessAddIe(&m, nullptr, AOC_IE_MSG_DST, 0);
  KerMessAddChildIe(&m, &c, &value, fieldId, sizeof value);
  CopyChild(&m, con->Dest, CP_IE_CALLING_ADDRESS, &c);
  CopyChild(&m, con->Dest, CP_IE_CALLED_ADDRESS, &c);
  AddMsgSrc(con, &m);
  KerMessAddIe(&m, &count, MS_IE_MSG_COUNT, sizeof count);
  SendOn(MS_PORT_AOC, m);
}

// ---- step 6: store for a user or station ----
void Store(MsCon* con) {
  KerMess* m = New(KER_MESS_GROUP_MSD, MSD_STORE_MESSAGE_REQ, 1024);
  KerMessAddIe(&m, &con->Handle, IE_REFERENCE, sizeof con->Handle);
  CopyField(&m, con->SetupMess, CC_IE_USER_ID);
  CopyField(&m, con->SetupMess, IE_TIME_STAMP);
  CopyField(&m, con->SetupMess, MS_IE_SEND_MASK);
  CopyChild(&m, con->Dest, CC_IE_DESTINATION_ID);
  CopyChild(&m, con->Dest, CP_IE_CALLING_ADDRESS);
  CopyChild(&m, con->Dest, MS_IE_TEXT);
  SendOn(MS_PORT_DB, m);
  // The charge is for one message and goes out with the store request, without waiting for the
  // answer.
  Charge(con, 1);
  MsConSetState(con, MS_E_CON_STATE_OUT_USST_WAIT_CONF);
}

// ---- step 5: one child per destination ----
bool Forks(int32_t type) {
  // A type not listed here makes no child. A route answer with only such types therefore ends as
  // DESTINATION_UNKNOWN.
  switch (type) {
    case CC_E_DEST_TYPE_USER:
    case CC_E_DEST_TYPE_STATION:
    case CC_E_DEST_TYPE_PORT:
    case CC_E_DEST_TYPE_SERVICE:
    case CC_E_DEST_TYPE_BIO:
    case 24:  // OBJCALLBACK
    case 31:  // STATUS_CONTROL
    case 37:  // HTTPSMS_CALLBACK
      return true;
    default:
      return false;
  }
}

// Makes a child for one destination and starts its first step. The return value says only that a
// child exists; its outcome arrives later through MsConReport.
bool ForkDest(KerMess* mess, void* container, MsCon* parent) {
  CC_S_DEST dest;
  if (!ChildRecord(container, CC_IE_DESTINATION_ID, &dest) || !Forks(dest.Type)) return false;
  MsCon* child = MsConGet(parent->Ctx, uint32_t(-1));
  child->Result = MS_E_RESULT_DESTINATION_UNKNOWN;
  child->Flags |= parent->Flags & MS_CON_NO_POSTPONED;
  MsConLinkChild(child, parent);
  // Each child attaches to the transaction for itself; MsConTryFree sends the matching detach.
  if (parent->Tid != -1) {
    child->Tid = parent->Tid;
    KerMess* m = New(KER_MESS_GROUP_CP, CPM_TRANSACTION_ATTACH_REQ, 32);
    KerMessAddIe(&m, &child->Tid, CP_IE_TID, sizeof child->Tid);
    SendOn(MS_PORT_CC, m);
  }
  // The messages are shared by reference count, not copied. The child's own reference to
  // CheckAnswer is also what keeps its Properties pointer valid after the parent has gone.
  if ((child->SetupMess = parent->SetupMess)) KerMessAddRef(child->SetupMess);
  if ((child->CheckAnswer = parent->CheckAnswer)) {
    KerMessAddRef(child->CheckAnswer);
    child->Properties = parent->Properties;
  }
  child->RepeatTriesLeft = child->Properties ? child->Properties->RepeatTryCount : 0;
  // Dest points into this message, so the child must hold it for as long as it uses the
  // destination.
  KerMessAddRef(mess);
  child->DestMess = mess;
  child->Dest = container;
  switch (dest.Type) {
    case CC_E_DEST_TYPE_USER:
    case CC_E_DEST_TYPE_STATION:
      MsConFileCopy(child, parent);
      Store(child);
      break;
    case CC_E_DEST_TYPE_PORT:
      MsConFileCopy(child, parent);
      AllocCr(child, MS_E_CON_STATE_OUT_PORT_ALLOC_CR);
      break;
    default:
      AllocCr(child, MS_E_CON_STATE_OUT_SERV_ALLOC_CR);
      break;
  }
  return true;
}

// ---- steps 9 and 11: next destination and the repeat timer ----
bool RepeatCondition(MsCon* con) {
  // A repeat needs all of these: a refusal that was marked as temporary, repeats enabled in the
  // properties, and a try left.
  return (con->Flags & MS_CON_REPEAT_WANTED) && con->Properties && con->Properties->RepeatEnabled &&
         con->RepeatTriesLeft > 0;
}

void StartRepeat(MsCon* con) {
  KerMessTimerDestroy(con->RepeatTimer);
  KerMess* m = New(KER_MESS_GROUP_MS, MS_REPEAT_TIMER_IND, 32);
  KerMessAddIe(&m, &con->Handle, IE_REFERENCE, sizeof con->Handle);
  KerMessTimerSpec spec{};
  int32_t ms = con->Properties ? con->Properties->RepeatTimeout : kMsDefaultRepeatMs;
  // A timeout of zero or less becomes 1 ms, so the timer never gets a zero or negative period.
  spec.PeriodMs = uint32_t(ms > 0 ? ms : 1);
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = KerGetCurrentHandle();
  spec.Message = m;
  con->RepeatTimer = KerMessTimerCreate(&spec);
  if (con->RepeatTimer) KerMessTimerStart(con->RepeatTimer);
}

// Reporting first lets the parent finish without this child, which then goes on alone and whose
// later outcome is not passed up. Under MS_CON_NO_POSTPONED the report is ignored and the parent
// keeps waiting.
void Postpone(MsCon* con) {
  MsConReport(con, MS_E_RESULT_POSTPONED);
  MsConSetState(con, MS_E_CON_STATE_OUT_PORT_NEXT_TRY);
  StartRepeat(con);
}

// Chooses what follows a failed attempt: ask call control for the next destination if there is
// one, else wait for a repeat if allowed, else end as DISABLED. A cause of 0 means that no cause
// is sent.
void NextDest(MsCon* con, int32_t cause) {
  bool repeat = RepeatCondition(con);
  if (Child(con->Dest, CP_IE_NEXT_DEST)) {
    KerMess* m = New(KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_REQ, 256);
    CC_S_ADR adr{con->Cr, uint32_t(con->Tid)};
    KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
    CopyChild(&m, con->Dest, CP_IE_DESTINATION_HANDLE);
    if (cause != 0) {
      IE_S_CAUSE c{};
      c.Type = 0;  // NONE: a cause of our own
      c.Value = cause;
      KerMessAddIe(&m, &c, CP_IE_CAUSE, sizeof c);
    }
    // A possible repeat is offered to call control here. Its answer may carry the same field, and
    // NextDestAnswer then postpones instead of trying at once.
    if (repeat) KerMessAddIe(&m, nullptr, CC_IE_RESTART, 0);
    SendOn(MS_PORT_CC, m);
    MsConSetState(con, MS_E_CON_STATE_OUT_PORT_CC);
  } else if (repeat) {
    Postpone(con);
    // The reference is not kept during the wait; Repeat leads to a new one. In the branch above it
    // has to stay, because the request names it.
    MsConReleaseCr(con);
  } else {
    ReportAndEnd(con, MS_E_RESULT_DISABLED);
  }
}

// ---- step 8: delivery to a port ----
void DeliverPort(MsCon* con) {
  // A cancel that came while the reference was being allocated only set the flag, and takes effect
  // here.
  if (con->Flags & MS_CON_CANCELLED) return ReportAndEnd(con, MS_E_RESULT_USER_CANCELED);
  IE_S_CAUSE cause;
  CC_S_DEST dest;
  // The order of the tests matters: a cause already given with the destination comes first, then a
  // known credit of 0, then a destination without a port, and only then the port itself.
  if (ChildRecord(con->Dest, CC_IE_DEST_CAUSE, &cause)) {
    NextDest(con, cause.Value);
  } else if ((con->Flags & MS_CON_CREDIT_KNOWN) && con->Credit == 0) {
    NextDest(con, CP_E_CAUSE_NO_CREDIT);
  } else if (!DestOf(con, &dest)) {
    return;
  } else if (dest.Id == -1) {
    NextDest(con, 0);
  } else {
    auto* port = static_cast<MsVirtPort*>(KerHashFind(&con->Ctx->VirtPorts, &dest.Id));
    if (port && port->MsState == MS_E_RESULT_TRY) {
      KerMess* m = New(KER_MESS_GROUP_MS, MS_SETUP_REQ, 1024);
      int32_t cr = int32_t(con->Cr);
      KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
      CopyChild(&m, con->Dest, CP_IE_CALLED_ADDRESS);
      CopyChild(&m, con->Dest, CP_IE_CALLING_ADDRESS);
      CopyChild(&m, con->Dest, MS_IE_TEXT);
      CopyChild(&m, con->Dest, CP_IE_TERMINAL);
      // The number of messages offered is the known credit, else the count in the destination,
      // else 1. PortAnswer uses it as the upper limit for the charge.
      uint32_t offered = 0;
      if (con->Flags & MS_CON_CREDIT_KNOWN) {
        offered = uint32_t(con->Credit);
        KerMessAddIe(&m, &offered, MS_IE_MSG_COUNT, sizeof offered);
      } else if (ChildRecord(con->Dest, MS_IE_MSG_COUNT, &offered)) {
        CopyChild(&m, con->Dest, MS_IE_MSG_COUNT);
      } else {
        offered = 1;
      }
      con->Offered = offered;
      KerMessAddIe(&m, &dest.Id, IE_PS_VIRT_ADDR, sizeof dest.Id);
      MsConAddExtra(con, &m);
      SendTo(port->Owner, m);
      MsConSetState(con, MS_E_CON_STATE_OUT_PORT_WAIT_CONF);
    } else {
      // An unknown port and one that says TRY_AGAIN_LATER count as temporary, so a repeat becomes
      // possible. Other states do not ask for one.
      if (!port || port->MsState == MS_E_RESULT_TRY_AGAIN_LATER) con->Flags |= MS_CON_REPEAT_WANTED;
      NextDest(con, CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL);
    }
  }
  // A credit answer is good for one attempt only; the next repeat has to ask again.
  con->Flags &= ~MS_CON_CREDIT_KNOWN;
}

// ---- step 15: delivery to a service ----
void DeliverService(MsCon* con) {
  if (con->Flags & MS_CON_CANCELLED) return ReportAndEnd(con, MS_E_RESULT_USER_CANCELED);
  KerMess* m = New(KER_MESS_GROUP_MS, MS_SETUP_REQ, 1024);
  int32_t cr = int32_t(con->Cr);
  KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
  CopyChild(&m, con->Dest, CC_IE_DESTINATION_ID);
  CopyChild(&m, con->Dest, MS_IE_TEXT);
  if (con->SetupMess) AddMsgSrc(con, &m);
  SendOn(MS_PORT_SS, m);
  MsConSetState(con, MS_E_CON_STATE_OUT_SERV_WAIT_CONF);
}

// Asks the owner of the port to cancel and leaves the state as it is: the record ends when the
// port's answer comes. Without a port destination or a known port nothing is sent.
void CancelPort(MsCon* con) {
  CC_S_DEST dest;
  if (!con->DestMess || !DestOf(con, &dest) || dest.Type != CC_E_DEST_TYPE_PORT || dest.Id == -1) return;
  auto* port = static_cast<MsVirtPort*>(KerHashFind(&con->Ctx->VirtPorts, &dest.Id));
  if (!port) return;
  KerMess* m = New(KER_MESS_GROUP_MS, MS_CANCEL_REQ, 64);
  int32_t cr = int32_t(con->Cr);
  KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
  KerMessAddIe(&m, &dest.Id, IE_PS_VIRT_ADDR, sizeof dest.Id);
  SendTo(port->Owner, m);
}

// ---- step 4: the route answer ----
void RouteAnswer(MsCon* con, KerMess* m) {
  if (con->Flags & MS_CON_CANCELLED) return MsConFinish(con, MS_E_RESULT_USER_CANCELED);
  // This is the result if no destination makes a child; otherwise the children's reports replace
  // it.
  con->Result = MS_E_RESULT_DESTINATION_UNKNOWN;
  // Keeps a child's report from finishing this record before the loop has seen all destinations.
  con->Flags |= MS_CON_FORKING;
  for (void* c = KerMessFindIe(m, CP_IE_DESTINATION); c; c = KerMessFindNextIe(m, c, CP_IE_DESTINATION)) {
    ForkDest(m, c, con);
    IE_S_AC_USED used;
    // Use of the entry is reported even for a destination that made no child.
    if (ChildRecord(c, CC_IE_AC_USED, &used)) {
      KerMess* q = New(KER_MESS_GROUP_CCD, CCD_AC_USED_REQ, 64);
      KerMessAddIe(&q, &used.KeyId, CC_IE_AC_KEY, sizeof used.KeyId);
      KerMessAddIe(&q, nullptr, CC_IE_IS_MSG, 0);
      SendOn(MS_PORT_DB, q);
    }
  }
  con->Flags &= ~MS_CON_FORKING;
  if (con->ChildCount == 0) return MsConFinish(con, con->Result);
  MsConSetState(con, MS_E_CON_STATE_IN_WAIT_CHILDS);
  // Only a top record has a submitter to answer. It hears PROCEEDING now and the merged result
  // later from MsConChildsDone.
  if (con->ParentHandle == -1) MsSendSetupResp(con->SetupMess, MS_E_RESULT_PROCEEDING, con->Cr);
}

// ---- step 10: the next-destination answer ----
void NextDestAnswer(MsCon* con, KerMess* m) {
  void* c = KerMessFindIe(m, CP_IE_DESTINATION);
  CC_S_DEST dest;
  // Exactly one destination is accepted; none, an unreadable one or a second one ends the record
  // as DESTINATION_UNKNOWN.
  if (c && ChildRecord(c, CC_IE_DESTINATION_ID, &dest) && !KerMessFindNextIe(m, c, CP_IE_DESTINATION)) {
    if (dest.Type != CC_E_DEST_TYPE_PORT) {
      // A destination other than a port becomes a child, and this record turns into a parent that
      // only waits and passes the result up.
      if (ForkDest(m, c, con)) return MsConSetState(con, MS_E_CON_STATE_OUT_USST_WAIT_CHILDS);
    } else {
      MsConReleaseCr(con);
      // The new message is held before the old one is released, so the step is also right if both
      // are the same message.
      KerMessAddRef(m);
      if (con->DestMess) KerMessRelease(con->DestMess);
      con->DestMess = m;
      con->Dest = c;
      // Without the restart mark the new port is tried at once. With it the list begins again,
      // which has to wait for the repeat timer and uses up a try.
      if (!Child(c, CC_IE_RESTART)) return AllocCr(con, MS_E_CON_STATE_OUT_PORT_ALLOC_CR);
      if (RepeatCondition(con)) return Postpone(con);
      return ReportAndEnd(con, MS_E_RESULT_DISABLED);
    }
  }
  ReportAndEnd(con, MS_E_RESULT_DESTINATION_UNKNOWN);
}

// ---- step 14: the port's answer ----
void PortAnswer(MsCon* con, KerMess* m) {
  int32_t result;
  // An answer without a readable result is ignored, and the record goes on waiting in its state.
  if (!MsReadInt(m, MS_IE_RESULT, &result)) return;
  switch (result) {
    case MS_E_RESULT_SENDED: {
      if (con->Dest) {
        // So many records and charges follow: never more than were offered, nor than 255.
        uint32_t count = 1;
        void* f = KerMessFindIe(m, MS_IE_MSG_COUNT);
        if (f && uint32_t(KerIeHeader(f)->Len) >= sizeof count) memcpy(&count, f, sizeof count);
        // With 3 offered, an answer of 5 is charged as 3, and an answer without a count as 1.
        if (count > con->Offered) count = con->Offered;
        if (count > 255) count = 255;
        Charge(con, count);
        CC_S_DEST dest;
        if (DestOf(con, &dest) && dest.Type == CC_E_DEST_TYPE_PORT && Child(con->Dest, CC_IE_AC_PROPERTIES)) {
          KerMess* q = New(KER_MESS_GROUP_CCD, CCD_AC_SAVE_REQ, 256);
          CopyChild(&q, con->Dest, CC_IE_AC_PROPERTIES);
          SendOn(MS_PORT_DB, q);
        }
      }
      return ReportAndEnd(con, MS_E_RESULT_SENDED);
    }
    case MS_E_RESULT_TRY_AGAIN_LATER:
      // The port's refusal is temporary, so a repeat is allowed once the next destinations are
      // used up.
      con->Flags |= MS_CON_REPEAT_WANTED;
      return NextDest(con, CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL);
    case MS_E_RESULT_PROCEEDING:
      if (con->State != MS_E_CON_STATE_OUT_PORT_WAIT_CONF) return;
      // A cancel that came before the port had answered is sent on now. The state stays WAIT_CONF,
      // in which the final answer is still accepted.
      if (con->Flags & MS_CON_CANCELLED) return CancelPort(con);
      return MsConSetState(con, MS_E_CON_STATE_OUT_PORT_WAIT_IND);
    default:
      // Any other result moves on without a cause and without asking for a repeat.
      return NextDest(con, 0);
  }
}

// ---- step 12: a repeat ----
void Repeat(MsCon* con) {
  KerMessTimerDestroy(con->RepeatTimer);
  con->RepeatTimer = nullptr;
  // A try is used up when the timer fires. With RepeatTryCount 2 and no next destination there are
  // at most three deliveries: the first one and two repeats.
  con->RepeatTriesLeft--;
  // Cleared so that only a fresh temporary refusal can lead to another repeat.
  con->Flags &= ~MS_CON_REPEAT_WANTED;
  void* src = Child(con->Dest, AOC_IE_CREDIT_SRC);
  void* dst = Child(con->Dest, AOC_IE_CREDIT_DST);
  void* called = Child(con->Dest, CP_IE_CALLED_ADDRESS);
  // Credit can be checked only with source, destination and called address together; if one is
  // missing the delivery goes ahead without a check.
  if (!src || !dst || !called) return AllocCr(con, MS_E_CON_STATE_OUT_PORT_ALLOC_CR);
  KerMess* m = New(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ, 512);
  KerMessAddIe(&m, &con->Handle, IE_REFERENCE, sizeof con->Handle);
  KerMessAddIe(&m, nullptr, CC_IE_IS_MSG, 0);
  for (int32_t id : {int32_t(AOC_IE_CREDIT_SRC), int32_t(AOC_IE_CREDIT_DST), int32_t(CP_IE_CALLED_ADDRESS)})
    CopyChild(&m, con->Dest, id);
  SendOn(MS_PORT_DB, m);
  MsConSetState(con, MS_E_CON_STATE_OUT_PORT_CHECK_CREDIT);
}

}  // namespace

// ---- step 1: submission ----
void MsSetupInd(MsCtx* ctx, KerMess* m, MsCon* parent, bool resubmit) {
  int32_t cr;
  bool hasCr = MsReadInt(m, CP_IE_CR, &cr);
  // A reference some connection already carries is not taken over by a second submission.
  if (hasCr && MsConByCr(ctx, uint32_t(cr))) return MsSendSetupResp(m, MS_E_RESULT_DISABLED, uint32_t(-1));
  MsCon* con = MsConGet(ctx, hasCr ? uint32_t(cr) : uint32_t(-1));
  if (resubmit) con->Flags |= MS_CON_STATION_RESUBMIT;
  if (KerMessFindIe(m, MS_IE_NO_POSTPONED)) con->Flags |= MS_CON_NO_POSTPONED;
  int32_t file;
  // The attachment that came with the message becomes the record's own, so no attach request is
  // sent here, but a detach will be.
  if (MsReadInt(m, FS_IE_DB_FILE_ID, &file)) {
    con->FileAttached = true;
    con->FileId = file;
  }
  KerMessAddRef(m);
  con->SetupMess = m;
  if (parent) MsConLinkChild(con, parent);
  // A submission that brings its reference is attached to it and checked at once; otherwise the
  // check waits for MsCrAllocResp.
  if (hasCr) {
    KerMess* a = New(KER_MESS_GROUP_CP, CPM_CR_ATTACH_IND, 32);
    KerMessAddIe(&a, &cr, CP_IE_CR, sizeof cr);
    SendOn(MS_PORT_CP, a);
    CheckIn(con);
  } else {
    AllocCr(con, MS_E_CON_STATE_IN_ALLOC_CR);
  }
}

void MsCrAllocResp(MsCon* con, KerMess* m) {
  int32_t cr;
  if (!MsReadInt(m, CP_IE_CR, &cr)) return;
  // The entry leaves the table before Cr changes, since Cr is the key it is found by.
  if (con->ByCr.table) KerHashRemove(&con->ByCr);
  con->Cr = uint32_t(cr);
  KerHashInsert(&con->Ctx->ConsByCr, &con->ByCr);
  switch (con->State) {
    case MS_E_CON_STATE_IN_ALLOC_CR:
      // Port and service deliveries test the cancel flag themselves; the sender check does not, so
      // it is tested here.
      if (con->Flags & MS_CON_CANCELLED) return MsConFinish(con, MS_E_RESULT_USER_CANCELED);
      return CheckIn(con);
    case MS_E_CON_STATE_OUT_PORT_ALLOC_CR:
      return DeliverPort(con);
    case MS_E_CON_STATE_OUT_SERV_ALLOC_CR:
      return DeliverService(con);
    // In any other state the reference is just kept, and MsConTryFree gives it back.
    default:
      return;
  }
}

// Takes the result of the sender check and picks the destination to route to. A denial and an
// acceptance without readable properties both end as DISABLED.
void MsOnCheckAnswer(MsCon* con, KerMess* m) {
  if (con->State != MS_E_CON_STATE_IN_CHECK) return;
  if (m->Id == CCD_IN_MSG_DENY_CONF) return MsConFinish(con, MS_E_RESULT_DISABLED);
  if (m->Id != CCD_IN_MSG_ACCEPT_CONF) return;
  if (con->Flags & MS_CON_CANCELLED) return MsConFinish(con, MS_E_RESULT_USER_CANCELED);
  auto* props =
      static_cast<const MS_IE_S_PROPERTIES*>(CcIeFindRecord(m, MS_IE_PROPERTIES, sizeof(MS_IE_S_PROPERTIES)));
  if (!props) return MsConFinish(con, MS_E_RESULT_DISABLED);
  if (con->CheckAnswer) KerMessRelease(con->CheckAnswer);
  KerMessAddRef(m);
  con->CheckAnswer = m;
  // Points into the answer, which is why the answer was given a reference above.
  con->Properties = props;
  // The sender's default destination applies unless the message is a resubmission, which uses
  // NoPortDest, or the submission names a destination of its own.
  CC_S_DEST dest = props->OutDest;
  bool always = false;
  if (con->Flags & MS_CON_STATION_RESUBMIT) {
    dest = props->NoPortDest;
  } else if (auto* d = static_cast<const CC_S_DEST*>(
                 CcIeFindRecord(con->SetupMess, CC_IE_DESTINATION_ID, sizeof(CC_S_DEST)))) {
    dest = *d;
    always = true;
  }
  // Types 0 and 1 are refused when they come from the properties, but are routed when the
  // submission asked for them. The cast makes a negative type large, so it is not refused here.
  if (!always && uint32_t(dest.Type) <= 1) return MsConFinish(con, MS_E_RESULT_DESTINATION_UNKNOWN);
  Route(con, dest);
}

// An answer counts only in the state that asked for it; a late or unexpected one is dropped.
void MsOnCc(MsCon* con, KerMess* m) {
  if (con->State == MS_E_CON_STATE_IN_CC && m->Id == CC_MSG_ROUTE_CONF) return RouteAnswer(con, m);
  if (con->State == MS_E_CON_STATE_OUT_PORT_CC && m->Id == CC_GET_CFEC_DESTINATION_CONF)
    NextDestAnswer(con, m);
}

void MsOnStoreAnswer(MsCon* con, KerMess* m) {
  if (con->State != MS_E_CON_STATE_OUT_USST_WAIT_CONF || m->Id != MSD_STORE_MESSAGE_CONF) return;
  int32_t result;
  // The store's result is the starting value for the merge. If it is SENDED, a forwarding child
  // that fails later does not change it.
  if (MsReadInt(m, MS_IE_RESULT, &result)) con->Result = result;
  // Forwarding makes records one level deeper each time, so the depth limit ends a chain of
  // stations that forward to each other. At the limit the store's result stands.
  if (con->Depth < kMsMaxDepth && !(con->Flags & MS_CON_CANCELLED)) {
    con->Flags |= MS_CON_FORKING;
    void* text = Child(con->Dest, MS_IE_TEXT);
    // The text found with the destination has priority over the submitted one.
    if (!text && con->SetupMess) text = KerMessFindIe(con->SetupMess, MS_IE_TEXT);
    for (void* c = KerMessFindIe(m, CP_IE_DESTINATION); c; c = KerMessFindNextIe(m, c, CP_IE_DESTINATION)) {
      CC_S_DEST dest;
      if (!ChildRecord(c, CC_IE_DESTINATION_ID, &dest)) continue;
      void* called = Child(c, CP_IE_CALLED_ADDRESS);
      // A station with a called address sends the message on in its own name: a new submission is
      // built that goes through sender check and routing again as a child of this record. A port
      // destination needs no such detour.
      if (dest.Type == CC_E_DEST_TYPE_STATION && called) {
        KerMess* s = New(KER_MESS_GROUP_MS, MS_SETUP_IND, 1024);
        KerMessAddIe(&s, &dest.Id, CC_IE_STATION_ID, sizeof dest.Id);
        KerMessAddIe(&s, called, CP_IE_CALLED_ADDRESS, uint32_t(KerIeHeader(called)->Len));
        if (text) KerMessAddIe(&s, text, MS_IE_TEXT, uint32_t(KerIeHeader(text)->Len));
        MsConAddExtra(con, &s);
        s->SrcHandle = KerGetCurrentHandle();
        MsSetupInd(con->Ctx, s, con, true);
        // MsSetupInd took a reference of its own if it kept the message, so ours is given up here.
        KerMessRelease(s);
      } else if (dest.Type == CC_E_DEST_TYPE_PORT) {
        ForkDest(m, c, con);
      }
    }
    con->Flags &= ~MS_CON_FORKING;
  }
  if (con->ChildCount == 0) return ReportAndEnd(con, con->Result);
  MsConSetState(con, MS_E_CON_STATE_OUT_USST_WAIT_CHILDS);
}

void MsOnCreditAnswer(MsCon* con, KerMess* m) {
  if (con->State != MS_E_CON_STATE_OUT_PORT_CHECK_CREDIT) return;
  con->Flags |= MS_CON_CREDIT_KNOWN;
  // A missing or too short answer counts as no credit, and DeliverPort then moves on with the
  // cause NO_CREDIT.
  con->Credit = 0;
  void* f = KerMessFindIe(m, AOC_IE_CREDIT_ANS);
  if (f && uint32_t(KerIeHeader(f)->Len) >= sizeof(IE_S_AOC_CREDIT_ANS))
    con->Credit = static_cast<const IE_S_AOC_CREDIT_ANS*>(f)->Credit;
  AllocCr(con, MS_E_CON_STATE_OUT_PORT_ALLOC_CR);
}

// Cancels by state: a waiting parent passes it to its children, a port that has taken the message
// is asked to cancel, and elsewhere only a flag is set for a later step. A record waiting for its
// repeat therefore ends in DeliverPort after the timer has fired.
void MsConCancel(MsCon* con) {
  switch (con->State) {
    case MS_E_CON_STATE_IN_WAIT_CHILDS:
    case MS_E_CON_STATE_OUT_USST_WAIT_CHILDS:
      // Every child, and none is taken out of the list: each still counts down once, when it reports.
      for (KerListNode* n = con->Children.first; n; n = n->next) MsConCancel(static_cast<MsCon*>(n->item));
      return;
    case MS_E_CON_STATE_OUT_PORT_WAIT_IND:
      return CancelPort(con);
    default:
      con->Flags |= MS_CON_CANCELLED;
      return;
  }
}

void MsConMessage(MsCon* con, KerMess* m) {
  switch (m->Id) {
    case MS_CANCEL_IND:
      // A cancel from outside is heeded only while the record waits for its children; in other
      // states it is dropped without setting the flag.
      if (con->State == MS_E_CON_STATE_IN_WAIT_CHILDS) MsConCancel(con);
      return;
    case MS_SETUP_CONF:
    case MS_RESULT_IND:
      if (con->State == MS_E_CON_STATE_OUT_PORT_WAIT_CONF || con->State == MS_E_CON_STATE_OUT_PORT_WAIT_IND)
        return PortAnswer(con, m);
      // A service has a single answer, MS_SETUP_CONF, and its result is final: there is no next
      // destination and no repeat.
      if (con->State == MS_E_CON_STATE_OUT_SERV_WAIT_CONF && m->Id == MS_SETUP_CONF) {
        int32_t result;
        if (!MsReadInt(m, MS_IE_RESULT, &result)) return;
        con->Result = result;
        return ReportAndEnd(con, result);
      }
      return;
    case MS_REPEAT_TIMER_IND:
      // A timer message that arrives after the record has left the waiting state is ignored, so no
      // try is lost.
      if (con->State == MS_E_CON_STATE_OUT_PORT_NEXT_TRY) Repeat(con);
      return;
    default:
      return;
  }
}

// Reads a 32-bit field and accepts a null message. On failure *out keeps its value, which Route
// relies on for its -1 defaults.
bool MsReadInt(KerMess* m, int32_t id, int32_t* out) {
  void* ie = m ? KerMessFindIe(m, id) : nullptr;
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(int32_t)) return false;
  memcpy(out, ie, sizeof *out);
  return true;
}
