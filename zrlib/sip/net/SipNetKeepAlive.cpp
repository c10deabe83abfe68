// The keep-alive of one user on one link: timer, OPTIONS session, reports.
#include "zrlib/sip/net/SipNetKeepAlive.h"

#include <algorithm>
#include <vector>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/net/SipNetMessBuild.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

// A zero or negative Len counts as 0, so the unsigned size test in Ie cannot take a negative
// length for a huge one.
uint32_t IeLen(const void* ie) {
  int32_t n = KerIeHeader(const_cast<void*>(ie))->Len;
  return n > 0 ? uint32_t(n) : 0;
}

template <typename T>
const T* Ie(KerMess* m, int32_t id) {
  // An element shorter than T is treated like an absent one, so callers test only for null before
  // they read the value.
  auto* v = static_cast<const T*>(KerMessFindIe(m, id));
  return v && IeLen(v) >= sizeof(T) ? v : nullptr;
}

KerMess* New77(uint16_t id, uint32_t capacity) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, capacity);
  return m;
}

void Arm(SipNetKeepAlive* k) {
  uint64_t ms = SipNetKeepAliveTimerMs(k->Settings);
  // With a period of 0 nothing is started, and the object rests in IDLE until NewSettings arms it
  // again.
  if (!ms) {
    k->State = SIP_NET_KA_IDLE;
    return;
  }
  k->Io->TimerStart(k, ms);
  k->State = SIP_NET_KA_WAIT_TIMER;
}

void Release(SipNetKeepAlive* k) {
  if (!k->Dlg) return;
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
  KerMessAddIe(&m, &k->VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &k->Session, IE_SIP_STACK_SESSION_ID, sizeof k->Session);
  k->Io->ToDlg(k, k->Dlg, m);
  // Clearing Dlg makes a second Release do nothing and stops late messages of this dialog from
  // matching in SipNetKeepAliveMessage.
  k->Dlg = 0;
  k->Session = SIP_STACK_S_SESSION_ID{0};
}

void Close(SipNetKeepAlive* k) {
  SipNetKeepAliveFree(k);
  // Closed comes last because the Io may let the object go from then on; callers return without
  // touching k again.
  k->Io->Closed(k);
}

// The OPTIONS goes to the link's peer by its address, over the link's transport, as the user.
void Cycle(SipNetKeepAlive* k) {
  // Arm starts the timer for any positive Mode, so the other modes stop here: Mode 1 with Tout 60
  // waits 60 s, then goes IDLE without sending.
  if (k->Settings.Mode != kSipNetKeepAliveOption) {
    k->State = SIP_NET_KA_IDLE;
    return;
  }
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 512);
  KerMessAddIe(&m, &k->VirtAddr, IE_PS_VIRT_ADDR, 4);
  int32_t method = SIP_E_MSG_METHOD_OPTIONS;
  KerMessAddIe(&m, &method, IE_SIP_STACK_SESSION_METHOD, 4);
  KerMessAddIe(&m, &k->User, IE_SIP_STACK_USER_ID, sizeof k->User);
  void* uri = KerMessAddIe(&m, nullptr, IE_SIP_STACK_REQUEST_URI, 0);
  SIP_S_MSG_URI_BASE base;
  SipUriBaseInit(&base, SIP_E_MSG_URI_SCHEME_SIP);
  base.HostAddr = k->Peer;
  base.Transport = k->Transport;
  KerMessAddChildIe(&m, &uri, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  char host[NET_ADDR_TEXT_SIZE] = {};
  NetAddrToText(&k->Peer.Ip, host, sizeof host);
  KerMessAddChildStr(&m, &uri, SIP_IE_MSG_HOST_NAME, host);
  // Only an AOR user with a known name appears in the request URI; otherwise the URI names the
  // peer's host alone.
  if (k->User.Type == SIP_STACK_E_USER_TYPE_AOR && !k->UserName.empty())
    KerMessAddChildStr(&m, &uri, SIP_IE_MSG_USER_INFO, k->UserName.c_str());
  KerMessAddIe(&m, &k->SecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  if (!k->UserName.empty()) KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, k->UserName.c_str());
  // The probe's own dialog asks for no keep-alive of its own.
  SIP_STACK_S_KEEP_ALIVE none{-2, 0};
  KerMessAddIe(&m, &none, IE_SIP_STACK_KEEP_ALIVE, sizeof none);
  // The state must change before ToPort: when no dialog can be made, KaObj::ToPort delivers a
  // failed SESSION_CREATE_CONF from inside the call. Set afterwards, the state would make that
  // answer be ignored and leave the object waiting for a session that never comes.
  k->State = SIP_NET_KA_WAIT_SESSION;
  k->Io->ToPort(k, m);
}

void NewSettings(SipNetKeepAlive* k, KerMess* m) {
  const auto* ka = Ie<SIP_STACK_S_KEEP_ALIVE>(m, IE_SIP_STACK_KEEP_ALIVE);
  if (!ka) return;
  // Repeated requests with equal settings must not restart a running period. HasSettings lets the
  // first settings through even if they equal the initial values.
  if (k->HasSettings && ka->Mode == k->Settings.Mode && ka->Tout == k->Settings.Tout) return;
  k->HasSettings = true;
  k->Settings = *ka;
  k->Io->TimerStop(k);
  // While a session is being made or a response is awaited, neither branch runs: the probe goes
  // on, and the stored settings count when its session is confirmed or the timer is next armed.
  if (k->State == SIP_NET_KA_IDLE)
    Arm(k);
  else if (k->State == SIP_NET_KA_WAIT_TIMER)
    Cycle(k);
}

void SessionConf(SipNetKeepAlive* k, KerMess* m) {
  // Dlg is overwritten below, so a session still held has to be destroyed first or its handle
  // would be lost.
  Release(k);
  const auto* st = Ie<int32_t>(m, SIP_IE_MSG_STATUS);
  // A confirmation without a status counts as success. A refusal costs one period and is tried
  // again, unless the object was only waiting for this answer to close.
  if (st && *st != SIP_E_MSG_STATUS_OK) {
    if (k->State == SIP_NET_KA_WAIT_SESSION)
      Arm(k);
    else
      Close(k);
    return;
  }
  k->Dlg = m->SrcHandle;
  if (const auto* sid = Ie<SIP_STACK_S_SESSION_ID>(m, IE_SIP_STACK_SESSION_ID)) k->Session = *sid;
  // Dlg and Session are already stored here, so Close also destroys the session that has just been
  // made.
  if (k->State == SIP_NET_KA_CLOSING) {
    Close(k);
    return;
  }
  if (k->Settings.Mode != kSipNetKeepAliveOption) {
    Release(k);
    k->State = SIP_NET_KA_IDLE;
    return;
  }
  KerMess* r = New77(KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 256);
  KerMessAddIe(&r, &k->VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&r, &k->Session, IE_SIP_STACK_SESSION_ID, sizeof k->Session);
  void* head = KerMessAddIe(&r, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE b{2, 0, SIP_E_MSG_METHOD_OPTIONS, -1, -1};
  KerMessAddChildIe(&r, &head, &b, SIP_IE_MSG_HEAD_BASE, sizeof b);
  k->State = SIP_NET_KA_WAIT_RESPONSE;
  k->Io->ToDlg(k, k->Dlg, r);
}

int32_t ResponseStatus(KerMess* m) {
  if (const auto* s = Ie<int32_t>(m, SIP_IE_MSG_STATUS)) return *s;
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* b = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  // An answer with no readable status counts as a time-out, so the probe still ends and the next
  // one is armed.
  return b && IeLen(b) >= sizeof *b ? b->Status : SIP_E_MSG_STATUS_REQUEST_TIMEOUT;
}

void Response(SipNetKeepAlive* k, KerMess* m) {
  int32_t status = ResponseStatus(m);
  // A provisional answer says nothing of the link yet.
  if (status >= 0 && status <= SIP_E_MSG_STATUS_SESSION_PROGRESS) return;
  if (k->Subscriber) {
    KerMess* r = New77(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_STATUS, 64);
    KerMessAddIe(&r, &k->VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessAddIe(&r, &k->User, IE_SIP_STACK_USER_ID, sizeof k->User);
    KerMessAddIe(&r, &status, SIP_IE_MSG_STATUS, 4);
    k->Io->ToSubscriber(k, k->Subscriber, r);
  }
  Release(k);
  if (k->State == SIP_NET_KA_WAIT_SESSION || k->State == SIP_NET_KA_WAIT_RESPONSE) Arm(k);
}

}  // namespace

uint64_t SipNetKeepAliveTimerMs(SIP_STACK_S_KEEP_ALIVE ka) {
  if (ka.Mode <= 0 || ka.Tout <= 0) return 0;
  // Tout 10 gives 30,000 ms, and 5,000,000 gives 4,000,000,000 ms, which still fits the 32 bits
  // KaObj narrows the period to.
  return uint64_t(std::clamp<int64_t>(ka.Tout, 30, 4000000)) * 1000u;
}

void SipNetKeepAliveMessage(SipNetKeepAlive* k, KerMess* m) {
  if (k->State == SIP_NET_KA_DESTROYED || m->Group != KER_MESS_GROUP_SIP_STACK) return;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REQ:
    case KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF:
      // Only a link request updates the secure mode and the user name; the DB answer changes the
      // settings alone.
      if (m->Id == KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REQ) {
        if (const auto* mode = Ie<int32_t>(m, IE_SIP_STACK_USER_SECURE_MODE)) k->SecureMode = *mode;
        KerStrSlice name{};
        if (KerMessFindStr(m, IE_SIP_STACK_USER_NAME, &name)) k->UserName.assign(name.ptr, name.len);
      }
      NewSettings(k, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_TIMER:
      // The timer posts its message, so one queued before TimerStop can still arrive; the state
      // check drops it.
      if (k->State == SIP_NET_KA_WAIT_TIMER) Cycle(k);
      break;
    case KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REPORT_REQ:
      // There is one subscriber: a later asker replaces the earlier one.
      k->Subscriber = m->SrcHandle;
      break;
    case KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_DESTROY:
      // The new dialog's handle is known only from its SESSION_CREATE_CONF, so closing waits for
      // that answer; otherwise nobody could destroy the session.
      if (k->State == SIP_NET_KA_WAIT_SESSION)
        k->State = SIP_NET_KA_CLOSING;
      else
        Close(k);
      break;
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF:
      if (k->State == SIP_NET_KA_WAIT_SESSION || k->State == SIP_NET_KA_CLOSING) SessionConf(k, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE:
      if (m->SrcHandle == k->Dlg) Response(k, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
      if (m->SrcHandle != k->Dlg) break;
      // The dialog has ended by itself, so its handle is just forgotten, with no
      // SESSION_DESTROY_REQ.
      k->Dlg = 0;
      k->Session = SIP_STACK_S_SESSION_ID{0};
      if (k->State == SIP_NET_KA_WAIT_SESSION || k->State == SIP_NET_KA_WAIT_RESPONSE) Arm(k);
      break;
    default:
      break;
  }
}

void SipNetKeepAliveFree(SipNetKeepAlive* k) {
  // KaObj's destroy handler calls this again after a Close, so a second call must do nothing.
  if (k->State == SIP_NET_KA_DESTROYED) return;
  k->Io->TimerStop(k);
  Release(k);
  k->State = SIP_NET_KA_DESTROYED;
}

void SipNetKeepAliveUsersAdd(SipNetKeepAliveUsers* r, SIP_STACK_S_USER_ID user, KER_T_HANDLE ka) {
  std::lock_guard<std::mutex> g(r->Mu);
  r->ByUser[user.Id].push_back(ka);
}

void SipNetKeepAliveUsersRemove(SipNetKeepAliveUsers* r, SIP_STACK_S_USER_ID user, KER_T_HANDLE ka) {
  std::lock_guard<std::mutex> g(r->Mu);
  auto it = r->ByUser.find(user.Id);
  if (it == r->ByUser.end()) return;
  std::erase(it->second, ka);
  // SipNetKeepAliveUsersHas looks only for the key, so an empty list left behind would still
  // report the user as present.
  if (it->second.empty()) r->ByUser.erase(it);
}

bool SipNetKeepAliveUsersHas(SipNetKeepAliveUsers* r, SIP_STACK_S_USER_ID user) {
  std::lock_guard<std::mutex> g(r->Mu);
  return r->ByUser.count(user.Id) != 0;
}

std::vector<KER_T_HANDLE> SipNetKeepAliveUsersOf(SipNetKeepAliveUsers* r, KerMess* m) {
  const auto* user = Ie<SIP_STACK_S_USER_ID>(m, IE_SIP_STACK_USER_ID);
  if (!user) return {};
  std::lock_guard<std::mutex> g(r->Mu);
  auto it = r->ByUser.find(user->Id);
  // The list is returned as a copy, so the caller can send to the handles without holding Mu.
  return it != r->ByUser.end() ? it->second : std::vector<KER_T_HANDLE>{};
}
