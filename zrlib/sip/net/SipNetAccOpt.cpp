// The account OPTIONS keep-alive's logic.
#include "zrlib/sip/net/SipNetAccOpt.h"

#include "zrlib/sip/net/SipNetLink.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

using St = SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE;

// Yields null when the element is absent or shorter than T, so callers test the pointer and never
// read past a short element. A longer element passes, and only its leading part is read as T.
template <class T>
T* Ie(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  return ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(T) ? static_cast<T*>(ie) : nullptr;
}

KerMess* OptMess(SipNetAccOpt* o, uint16_t id, uint32_t capacity) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, capacity);
  KerMessAddIe(&m, &o->VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &o->User, IE_SIP_STACK_USER_ID, sizeof o->User);
  return m;
}

// Dlg doubles as the mark that a session is held, so a repeated call does nothing. Clearing it
// also makes a later SESSION_DESTROY_IND from that dialog fail the handle check, so it can't start
// a second failure.
void ReleaseSession(SipNetAccOpt* o) {
  if (!o->Dlg) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
  KerMessAddIe(&m, &o->Session, IE_SIP_STACK_SESSION_ID, sizeof o->Session);
  o->Io->ToDlg(o, o->Dlg, m);
  o->Dlg = 0;
  o->Session = {0};
}

// Begins a round: the session confirmation leads to SendOptions, a 200 response to attaching the
// link, and the attached link to ACTIVE. The state changes before the request goes out, so a
// confirmation always finds CREATE_SESSION.
void Start(SipNetAccOpt* o) {
  KerMess* m = OptMess(o, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 512);
  int32_t method = SIP_E_MSG_METHOD_OPTIONS;
  KerMessAddIe(&m, &method, IE_SIP_STACK_SESSION_METHOD, 4);
  if (!o->UserName.empty()) KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, o->UserName.c_str());
  KerMessAddIe(&m, &o->SecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  KerMessAddIe(&m, &o->KeepAlive, IE_SIP_STACK_KEEP_ALIVE, sizeof o->KeepAlive);
  // Without a usable proxy the port refuses the session (404) and the retry runs as for any failure.
  SipNetSrvAddrUri(o->Proxy, o->SecureMode, {}, &m, IE_SIP_STACK_REQUEST_URI);
  o->State = St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_CREATE_SESSION;
  o->Io->ToPort(o, m);
}

// Common exit of a broken round. IDLE is the one state in which the timer calls Start again, and
// with Link at 0 a late LINK_FAILED is ignored.
void Fail(SipNetAccOpt* o, int32_t status) {
  o->Io->ReportOpt(o, status);
  ReleaseSession(o);
  o->Link = 0;
  o->State = St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_IDLE;
  o->Io->TimerStart(o, kSipNetAccOptRetryMs);
}

void SendOptions(SipNetAccOpt* o) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 128);
  KerMessAddIe(&m, &o->Session, IE_SIP_STACK_SESSION_ID, sizeof o->Session);
  // The head goes in empty and gets its base as a child, the same nesting StatusOf looks for in a
  // response.
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, SIP_E_MSG_METHOD_OPTIONS, -1, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  o->State = St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_WAIT_RESP;
  o->Io->ToDlg(o, o->Dlg, m);
}

void SessionConf(SipNetAccOpt* o, KerMess* m) {
  // The session is taken over before the state is looked at, so that even a closed object knows
  // what it has to release. The confirmation's sender becomes the dialog for later requests.
  if (auto* s = Ie<SIP_STACK_S_SESSION_ID>(m, IE_SIP_STACK_SESSION_ID)) {
    o->Session = *s;
    o->Dlg = m->SrcHandle;
  }
  // Second half of a close that had to wait, see SipNetAccOptClose. The object is not touched
  // after Closed, which may free it.
  if (o->State == St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_TERMINATED) {
    ReleaseSession(o);
    o->Io->Closed(o);
    return;
  }
  if (o->State != St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_CREATE_SESSION) return;
  // A missing status counts as success, and then the dialog handle decides: a 404 fails with 404,
  // while no status and no session fails with 503.
  auto* st = Ie<int32_t>(m, SIP_IE_MSG_STATUS);
  if (st && *st != SIP_E_MSG_STATUS_OK)
    Fail(o, *st);
  else if (!o->Dlg)
    Fail(o, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
  else
    SendOptions(o);
}

// The status in the message head wins over the separate status element; -1 means neither gave one.
int32_t StatusOf(KerMess* m) {
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* base = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  if (base && base->Status >= 0) return base->Status;
  auto* st = Ie<int32_t>(m, SIP_IE_MSG_STATUS);
  return st ? *st : -1;
}

void Response(SipNetAccOpt* o, KerMess* m) {
  if (o->State != St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_WAIT_RESP) return;
  int32_t status = StatusOf(m);
  // Provisional answers up to 183 keep the object waiting: 180 returns here, 200 goes on, 404
  // fails as 404, and a missing status (-1) fails as 503.
  if (status >= 0 && status <= SIP_E_MSG_STATUS_SESSION_PROGRESS) return;
  if (status != SIP_E_MSG_STATUS_OK) {
    Fail(o, status < 0 ? SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE : status);
    return;
  }
  o->Io->ReportOpt(o, SIP_E_MSG_STATUS_OK);
  // Success is already reported here, so a missing link or a refused Attach sends a 503 report
  // right after the 200.
  auto* link = Ie<SIP_STACK_S_LINK_ID>(m, IE_SIP_STACK_LINK_ID);
  if (!link || !link->Id || !o->Io->Attach(o, KER_T_HANDLE(link->Id))) {
    Fail(o, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
    return;
  }
  // LinkAttached compares with this handle and state, so the attached message has to be handled
  // after this point, not from within Attach.
  o->Link = KER_T_HANDLE(link->Id);
  o->State = St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_WAIT_LINK;
}

void LinkAttached(SipNetAccOpt* o, KerMess* m) {
  if (o->State != St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_WAIT_LINK || m->SrcHandle != o->Link) return;
  o->Io->ToLink(o, o->Link, OptMess(o, KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REPORT_REQ, 64));
  o->State = St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_ACTIVE;
}

}  // namespace

// The session request goes out through io before the pointer is returned, so io must be ready to
// serve an object its caller doesn't hold yet.
SipNetAccOpt* SipNetAccOptCreate(SipNetAccOptIo* io, int32_t virtAddr, int32_t accountId,
                                 const std::string& userName, int32_t secureMode, const SipNetSrvAddr& proxy,
                                 SIP_STACK_S_KEEP_ALIVE keepAlive) {
  auto* o = new SipNetAccOpt;
  o->Io = io;
  o->VirtAddr = virtAddr;
  o->User = {accountId, SIP_STACK_E_USER_TYPE_ACCOUNT};
  o->UserName = userName;
  o->SecureMode = secureMode;
  o->Proxy = proxy;
  o->KeepAlive = keepAlive;
  o->State = St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_IDLE;
  Start(o);
  return o;
}

// Link and dialog events count only when their sender is the current Link or Dlg, which drops
// leftovers of an earlier round.
void SipNetAccOptMessage(SipNetAccOpt* o, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE) {
    if (m->Id == SIP_NET_PRIVATE_LINK_ATTACHED) {
      LinkAttached(o, m);
    } else if (m->Id == SIP_NET_PRIVATE_LINK_FAILED && o->Link && m->SrcHandle == o->Link &&
               o->State != St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_TERMINATED) {
      Fail(o, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
    }
    return;
  }
  if (m->Group != KER_MESS_GROUP_SIP_STACK) return;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF:
      SessionConf(o, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE:
      Response(o, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_STATUS:
      // A bad status is only passed on and the object stays ACTIVE; a failed link or a destroyed
      // session is what ends the round.
      if (o->State == St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_ACTIVE && m->SrcHandle == o->Link)
        if (auto* st = Ie<int32_t>(m, SIP_IE_MSG_STATUS)) o->Io->ReportOpt(o, *st);
      break;
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
      if (!o->Dlg || m->SrcHandle != o->Dlg) break;
      // Cleared before Fail, so that its ReleaseSession sends no destroy request to a dialog that
      // has already ended.
      o->Dlg = 0;
      o->Session = {0};
      // Without its session the object has no dialog left to ask through: it starts afresh.
      if (o->State != St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_IDLE &&
          o->State != St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_TERMINATED)
        Fail(o, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
      break;
    case KER_MESS_ENUM_SIP_STACK_ACCOUNT_OPT_TIMER:
      if (o->State == St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_IDLE) Start(o);
      break;
    default:
      break;
  }
}

// True means the caller can free the object now. False means a session confirmation is still due:
// the object must live and get its messages until Closed, or the new session would have no one to
// release it. Call it once, as a second call finds TERMINATED and returns true.
bool SipNetAccOptClose(SipNetAccOpt* o) {
  bool waits = o->State == St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_CREATE_SESSION;
  o->State = St::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_TERMINATED;
  return !waits;
}

// Accepts null. An open session is still given back through Io, which therefore has to outlive the
// object.
void SipNetAccOptFree(SipNetAccOpt* o) {
  if (!o) return;
  ReleaseSession(o);
  o->State = -1;
  delete o;
}
