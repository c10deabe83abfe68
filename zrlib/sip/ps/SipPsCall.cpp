// The call state machine of a SIP-Ps connection: an outgoing call from CP's set-up through the
// user query, fake alerting, the session and its INVITE to the established call and its end; an
// incoming call from the offered session through the call reference, the user query and the
// INVITE to CP's answer; the take-over of an incoming call by a Replaces session; re-INVITEs.
// Which SDP goes where is the media side's (SipPsSdp.cpp).
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/ps/SipPs.h"

namespace {

using Cs = SIP_STACK_PS_E_CON_CALL_STATE;

// Ten seconds for the peer's first request after a session has been accepted. Both OnInUserConf
// and AdoptSession start the timer with it, and its expiry is handled in OnTimer.
enum : int32_t { kInReqMs = 10000 };
// Timers are addressed by slot, not by type. kSlotMain is shared by the fake-alerting timer of an
// outgoing call and the first-request timer of an incoming one, so stopping it ends whichever of
// the two runs. kSlotBuild holds the no-answer timer and kSlotActive the call-length timer.
enum : uint32_t { kSlotMain = 0, kSlotBuild = 1, kSlotActive = 2 };

SipPsPort* PortOf(SipPsConn* c) {
  return static_cast<SipPsPort*>(c->Ps.Port->Self);
}

// An element that is absent or shorter than the structure gives null, so callers must cope with a
// call without configuration. The length test keeps a shorter record from being read past its end.
const SIP_STACK_S_CFG_PS_SHARED* Shared(SipPsConn* c) {
  return c->SharedCfg && KerIeHeader(c->SharedCfg)->Len >= int32_t(sizeof(SIP_STACK_S_CFG_PS_SHARED))
             ? static_cast<const SIP_STACK_S_CFG_PS_SHARED*>(c->SharedCfg)
             : nullptr;
}
const SIP_STACK_S_CFG_PS_USER* UserCfg(SipPsConn* c) {
  return c->UserCfg && KerIeHeader(c->UserCfg)->Len >= int32_t(sizeof(SIP_STACK_S_CFG_PS_USER))
             ? static_cast<const SIP_STACK_S_CFG_PS_USER*>(c->UserCfg)
             : nullptr;
}

void Copy(void** slot, void* ie) {
  KerIeCloneReplace(slot, ie);
}

// Zero or a negative time starts nothing. That makes -1 usable as "no timeout": OnUserConf passes
// it when there is no shared configuration, and without this test the cast would turn it into
// 4294967295 ms.
void StartTimer(SipPsConn* c, uint32_t slot, uint16_t type, int32_t ms) {
  if (ms > 0) PsConnStackTimerStart(&c->Ps, slot, type, uint32_t(ms));
}
void StopTimer(SipPsConn* c, uint32_t slot) {
  PsConnStackTimerStop(&c->Ps, slot);
}

// Clearing: the framework frees the channel and releases toward CP with the release cause.
void GoClearing(SipPsConn* c) {
  // The main slot may still hold the fake-alerting or first-request timer, which has no meaning
  // once the call is being cleared. The release cause must be in place before this function runs,
  // because nothing here sets one.
  StopTimer(c, kSlotMain);
  SipPsUserWaitLeave(c);
  PsConnStartClearing(&c->Ps);
  SipPsSdpClearing(c);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_CLEARING);
}
// The cause is stored first because the clearing below reports it to CP. The SIP side's own cause
// for a Reason header is not touched here, so this suits exits that send no request or response
// with a reason.
void ClearWith(SipPsConn* c, int32_t cause) {
  PsConnSetCauseValue(&c->Ps, cause);
  GoClearing(c);
}

}  // namespace

// A response names its method only in CSeq, so the method is read from there, and is -1 without
// one. The status comes from the message head or, failing that, from a bare status element, and is
// -1 when neither has it. OnResponse drops negative statuses.
int32_t SipPsResponseStatus(KerMess* m, int32_t* method) {
  if (method) {
    auto* cseq = static_cast<const SIP_S_MSG_CSEQ*>(PsMsgIe(m, SIP_IE_MSG_HF_CSEQ, sizeof(SIP_S_MSG_CSEQ)));
    *method = cseq ? cseq->Method : -1;
  }
  // A head whose status is negative is that of a request or carries no status, so the search goes
  // on to the bare status element instead of returning it.
  if (void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD))
    if (auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)))
      if (base->Status >= 0) return base->Status;
  auto* st = static_cast<const int32_t*>(PsMsgIe(m, SIP_IE_MSG_STATUS, 4));
  return st ? *st : -1;
}

// Both ends of the range are included. A negative status is not provisional, so callers that use
// this test to find final responses must have dropped missing statuses beforehand, as OnResponse
// does.
bool SipPsStatusProvisional(int32_t status) {
  return status >= SIP_E_MSG_STATUS_TRYING && status <= SIP_E_MSG_STATUS_SESSION_PROGRESS;
}

namespace {
// Without a readable head the method is -1. That matches no case in the state machine, so such a
// request ends in the default branch of RequestDefault and is answered as one for a call that does
// not exist.
int32_t RequestMethod(KerMess* m) {
  if (void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD))
    if (auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)))
      return base->Method;
  return -1;
}

// SipPsConnSend attaches the SDP on the way out, so INVITE and ACK need no media handling here.
// With reason set, the Reason header is built from the cause kept in the connection, which the
// caller must have stored before.
void Request(SipPsConn* c, int32_t method, bool reason) {
  KerMess* m = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, method);
  if (reason) SipPsReasonAppend(c, &m);
  SipPsConnSend(c, m);
}
// A response to the request being handled (its transaction is named by its trace address).
void Respond(SipPsConn* c, int32_t status, bool reason = false) {
  // SipPsConnMessNew chooses the transaction: the request now being handled, or else the
  // remembered INVITE. That is why the same call works from a peer's request as well as from a CP
  // message or a timer.
  KerMess* m = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, status);
  if (reason) SipPsReasonAppend(c, &m);
  SipPsConnSend(c, m);
}

// The CP cause is translated into the connection's SIP cause, which later feeds the Reason header
// and, in RefuseInvite, the response status. It must therefore run before the request or response
// that is to carry it.
void CauseFromCpMsg(SipPsConn* c, KerMess* m) {
  auto* cause = static_cast<const IE_S_CAUSE*>(PsMsgIe(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  SipPsCauseFromCp(c, cause);
}

// The leg waits for the BYE's final response, but no longer than the port's disconnect time: a
// BYE SIP-Net could not send, or whose transaction ends without a word to us (its dialog or link
// already gone), would otherwise hold the channel, the CR and the session for good.
void ByeWithReason(SipPsConn* c) {
  Request(c, SIP_E_MSG_METHOD_BYE, true);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_BYE);
  // The expiry arrives in SipPsConnOnCommonMsg, which clears the call if it is still in the BYE
  // state. When a final response comes first, OnResponse clears it instead.
  PsConnStartDisconnectTimer(&c->Ps);
}

// Our re-INVITE is cancelled on the way out of the call; its final response brings the BYE, and
// the port's disconnect time sends the BYE when no final response comes.
void ReinviteClearing(SipPsConn* c) {
  // Callers send the CANCEL themselves before coming here. If the timer runs out, ByeWithReason
  // starts it again for the BYE, so leaving the call this way can take up to two disconnect times.
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE_CLEARING);
  PsConnStartDisconnectTimer(&c->Ps);
}

// The user query: the called address, the CR and the terminal CP gave.
void AskUser(SipPsConn* c, KerMess* setup) {
  KerMess* q = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ, 256);
  KerMessAddIe(&q, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  // There is no set-up message when the query is repeated after a registration. It then goes out
  // without the called address, and the CR and the terminal, if known, are what describe the call.
  if (setup)
    if (void* called = KerMessFindIe(setup, PS_CP_IE_CALLED_ADDRESS)) KerMessAddIeCopy(&q, called);
  KerMessAddIe(&q, &c->Ps.Cr, CP_IE_CR, 4);
  if (c->Ps.TerminalKnown) KerMessAddIe(&q, &c->Ps.Terminal, PS_CP_IE_TERMINAL, 4);
  KerPortSendFrom(SIP_PS_PORT_DB, q, c->Ps.Stack->OwnHandle);
}

// The envelope may be present and yet empty, for a known user with no device registered, so its
// first child is tested as well.
bool HasRegistrations(SipPsConn* c) {
  return c->Registrations && KerIeFirstChild(c->Registrations);
}

// The session request: the user, its registrations and the names the peer sees.
void CreateSession(SipPsConn* c) {
  KerMess* m = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ);
  void* ref = KerMessAddIe(&m, nullptr, IE_SIP_STACK_SESSION_REF, 0);
  if (c->Ps.Cr != -1) KerMessAddChildIe(&m, &ref, &c->Ps.Cr, CP_IE_CR, 4);
  // The new number travels in the request and comes back in the confirmation, where
  // OnSessionCreateConf compares it. If session 1 was requested, dropped and followed by request
  // 2, a late confirmation with 1 no longer matches and is not mistaken for the current session.
  ++c->CreateCounter;
  KerMessAddChildIe(&m, &ref, &c->CreateCounter, IE_SIP_STACK_SESSION_CREATE_ID, 4);
  KerMessAddIe(&m, &c->User, IE_SIP_STACK_USER_ID, sizeof c->User);
  KerMessAddIe(&m, &c->SecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  if (c->Registrations) KerMessAddIeCopy(&m, c->Registrations);
  const SIP_STACK_S_CFG_PS_USER* u = UserCfg(c);
  const bool account = c->User.Type == SIP_STACK_E_USER_TYPE_ACCOUNT;
  const char* calling = c->Ps.HasCallingAddress ? c->Ps.CallingAddress.Info : nullptr;
  // An account normally shows its configured local name. With IdentifyByCP set, with no such name,
  // or for another user type, the calling number is used, and "nobody" stands in when that is
  // missing or empty.
  if (account && !(u && u->IdentifyByCP) && c->LocalUserName && *c->LocalUserName)
    KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, c->LocalUserName);
  else
    KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, calling && *calling ? calling : "nobody");
  // An account's destination is the dialled number, put in as the user part of the request URI.
  // The number is known to be present and not empty, because OnSetupReq has already ended calls
  // without one.
  if (account) {
    void* uri = KerMessAddIe(&m, nullptr, IE_SIP_STACK_REQUEST_URI, 0);
    KerMessAddChildStr(&m, &uri, SIP_IE_MSG_USER_INFO, c->Ps.CalledAddress.Info);
  }
  // A forced display name is the calling number, and CP's calling name is then ignored. If the
  // number is missing too, the request carries no display name, even though CP may have given a
  // name.
  if (u && u->ForceDisplayName) {
    if (calling) KerMessAddStr(&m, SIP_IE_MSG_DISPLAY_NAME, calling);
  } else if (c->Ps.CallingName) {
    KerMessAddStr(&m, SIP_IE_MSG_DISPLAY_NAME, c->Ps.CallingName);
  }
  if (u && u->PingDisable) KerMessAddIe(&m, nullptr, IE_SIP_STACK_PING_DISABLE, 0);
  // With no session handle set, SipPsConnSend passes this request to the port's network interface.
  // A handle left from an earlier session would misdirect it, which is why SessionDropped clears
  // the handle first.
  SipPsConnSend(c, m);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_WAIT_SESSION);
}

// This ends the pretence and the waiting for a registration, but leaves the timer in the main slot
// running. Callers stop that slot themselves where it may still hold the fake-alerting timer.
void FakeAlertingOff(SipPsConn* c) {
  c->FakeAlerting = 0;
  SipPsUserWaitLeave(c);
}

// ---- outgoing call ----

bool SpeechCallType(int32_t type) {
  return type == SIP_PS_CP_CALL_TYPE_VOICE || type == SIP_PS_CP_CALL_TYPE_INTERCOMM ||
         type == SIP_PS_CP_CALL_TYPE_A31KHZ_AUDIO || type == SIP_PS_CP_CALL_TYPE_TELEPHONY ||
         type == SIP_PS_CP_CALL_TYPE_G3_FAX;
}

void OnSetupReq(SipPsConn* c, KerMess* m) {
  // Call types outside the speech family, in which G3 fax is counted, end here before the user
  // database is asked.
  if (!SpeechCallType(c->Ps.CallType)) {
    ClearWith(c, CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
    return;
  }
  PsConnUrHold(&c->Ps);
  PsConnUrRelease(&c->Ps);
  // An empty number is treated like a missing one. CreateSession relies on this when it builds the
  // request URI of an account.
  if (!c->Ps.HasCalledAddress || !c->Ps.CalledAddress.Info[0]) {
    ClearWith(c, CP_E_CAUSE_DESTINATION_UNKNOWN);
    return;
  }
  // This is the default release cause. If CP releases the call while the user query or the session
  // request is still open, the call is cleared without reading a new cause, and this one is
  // reported.
  PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_CALL_REJECT);
  AskUser(c, m);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REGISTRAR_QUERY);
}

// Both call directions take the answer of the user query through here. Secure mode and terminal
// type keep their earlier values when the answer lacks them, while the local user name is dropped
// in that case.
void TakeUser(SipPsConn* c, KerMess* m) {
  Copy(&c->Registrations, KerMessFindIe(m, IE_SIP_STACK_REG_USER_INFO_ENV));
  if (auto* mode = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_USER_SECURE_MODE, 4)))
    c->SecureMode = *mode;
  Copy(&c->UserCfg, KerMessFindIe(m, IE_SIP_STACK_CFG_PS_USER));
  Copy(&c->SharedCfg, KerMessFindIe(m, IE_SIP_STACK_CFG_PS_SHARED));
  KerStrSlice name{};
  // The connection owns its copy of the name, so the old one is freed before the pointer is
  // replaced. The slice is a pointer with a length, hence strndup with that length.
  free(c->LocalUserName);
  c->LocalUserName =
      KerMessFindStr(m, IE_SIP_STACK_LOCAL_USER_NAME, &name) ? strndup(name.ptr, name.len) : nullptr;
  if (auto* tt = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_REG_TERM_TYPE, 4))) {
    c->TermTypeId = *tt;
    if (SipTermTypeCache* cache = SipTermTypeCacheGet()) SipTermTypeParams(cache, *tt, &c->TermPars);
  }
}

void OnUserConf(SipPsConn* c, KerMess* m) {
  auto* user =
      static_cast<const SIP_STACK_S_USER_ID*>(PsMsgIe(m, IE_SIP_STACK_USER_ID, sizeof(SIP_STACK_S_USER_ID)));
  // An answer without a user id means that nobody was found for the called address.
  if (!user) {
    ClearWith(c, CP_E_CAUSE_DESTINATION_UNKNOWN);
    return;
  }
  c->User = *user;
  TakeUser(c, m);
  const SIP_STACK_S_CFG_PS_SHARED* sh = Shared(c);
  const bool aor = c->User.Type == SIP_STACK_E_USER_TYPE_AOR;
  // Fake alerting tells CP that the phone rings before a registered device has been reached. It
  // needs a user of type AOR and either the switch in the shared configuration or the one in the
  // terminal's parameters.
  if (aor && ((sh && sh->FakeAlertingEnable) || c->TermPars.FakeAlerting)) {
    c->FakeAlerting = 1;
    c->UserRegistered = 0;
    // Without shared configuration the time is -1 and no timer starts. Fake alerting then lasts
    // until a real answer, a registration or the end of the call stops it.
    StartTimer(c, kSlotMain, KER_MESS_ENUM_SIP_STACK_PS_FAKE_ALERTING_TIMER, sh ? sh->FakeAlertingTout : -1);
    // Joining here has its counterpart in FakeAlertingOff, in the fake-alerting timer and in
    // GoClearing. A new way out of fake alerting must leave the wait as well.
    SipPsUserWaitJoin(c, &c->User);
    PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_FAKE_ALERTING_IND));
  }
  // Registrations lead to a session at once, also while alerting is being faked, and a user that
  // is not an AOR needs none. An AOR without registrations waits if alerting is faked and is
  // otherwise an unknown destination.
  if (HasRegistrations(c) || !aor)
    CreateSession(c);
  else if (c->FakeAlerting)
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING);
  else
    ClearWith(c, CP_E_CAUSE_DESTINATION_UNKNOWN);
}

// The id is looked for inside the session reference first, which is where CreateSession puts it,
// and then at the top level of the message. The result is -1 when neither place has it.
int32_t CreateIdOf(KerMess* m) {
  if (void* ref = KerMessFindIe(m, IE_SIP_STACK_SESSION_REF))
    if (void* id = KerIeFindChild(ref, IE_SIP_STACK_SESSION_CREATE_ID))
      if (KerIeHeader(id)->Len >= 4) return *static_cast<int32_t*>(id);
  auto* id = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_SESSION_CREATE_ID, 4));
  return id ? *id : -1;
}

// The session is gone under a call that fakes alerting: back to waiting, or a new session once
// the user has registered.
void SessionDropped(SipPsConn* c) {
  // The session flag and handle go first: messages built afterwards carry no old session id, and
  // the next creation request goes to the network interface again.
  c->HasSession = 0;
  c->SessionHandle = 0;
  // The next session may report its own ringing to CP, so the once-per-session mark is taken back.
  c->AlertingSent = 0;
  SipPsSdpReset(c, true);
  // UserRegistered separates the two ways here. It is 0 when the session merely failed, and the
  // call waits on. SipPsConnUserRegistered sets it to 1 before calling, and a new session is then
  // requested at once.
  if (!c->UserRegistered) {
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING);
    return;
  }
  FakeAlertingOff(c);
  StopTimer(c, kSlotMain);
  CreateSession(c);
}

void OnSessionCreateConf(SipPsConn* c, KerMess* m) {
  // This test comes before the one on the call state, so an outdated confirmation is dealt with
  // whatever the call is doing by then.
  if (CreateIdOf(m) != c->CreateCounter) {
    // A stale answer: its dialog must not stay without owner.
    KerMess* d = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
    KerMessAddIe(&d, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
    if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&d, id);
    // The message goes straight to the sender of the confirmation. SipPsConnSend would use the
    // connection's own handle, which may already belong to a newer session.
    KerMessSend(d, m->SrcHandle);
    return;
  }
  // The number matches but the call has moved on, for instance because CP released it, so the
  // confirmation no longer changes the state.
  if (c->Ps.CallState != Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_WAIT_SESSION) return;
  auto* id = static_cast<const SIP_STACK_S_SESSION_ID*>(
      PsMsgIe(m, IE_SIP_STACK_SESSION_ID, sizeof(SIP_STACK_S_SESSION_ID)));
  auto* status = static_cast<const int32_t*>(PsMsgIe(m, SIP_IE_MSG_STATUS, 4));
  // Scheme and transport are kept for the report to CP in AddLegInfo. They are read before success
  // is known, so a refusal updates them too.
  if (auto* scheme = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_URI_SCHEME, 4)))
    c->UriScheme = *scheme;
  if (auto* transport = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_TRANSPORT, 4)))
    c->Transport = *transport;
  SipPsConnTakeSessionAddr(c, m);
  // Success is an id without a status element. If a status is present, the answer counts as a
  // refusal, whatever its value.
  if (id && !status) {
    c->SessionId = *id;
    c->HasSession = 1;
    c->SessionHandle = m->SrcHandle;
    // The state is set before the media work begins because SipPsConnChannelReady acts on the
    // state alone. It is that function which sends the INVITE, once the channel is there.
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_WAIT_CHANNEL);
    SipPsSdpStartOutgoing(c);
    return;
  }
  const int32_t st = status ? *status : -1;
  // While alerting is faked, 404 and 503 mean that no device can be reached just now. The call
  // returns to waiting instead of ending; other refusals end it even then.
  if (c->FakeAlerting && (st == SIP_E_MSG_STATUS_NOT_FOUND || st == SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE)) {
    SessionDropped(c);
    return;
  }
  // With neither an id nor a status, st is -1 and the call ends as an unknown destination. Service
  // unavailable is reported as a network failure instead.
  ClearWith(c, st == SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE ? CP_E_CAUSE_NETWORK_OUT_OF_ORDER
                                                          : CP_E_CAUSE_DESTINATION_UNKNOWN);
}

// The switch is still working on an SDP of the peer.
bool SwitchBusy(SipPsConn* c) {
  return c->SdpState == SIP_STACK_PS_E_SDP_STATE_OUT_CHECK_PEER_ANSWER ||
         c->SdpState == SIP_STACK_PS_E_SDP_STATE_OUT_SET_PEER_OFFER;
}

// CP hears of the first 100, 180 or 183 with the leg's Call-ID; the no-answer timer starts once.
void AddLegInfo(SipPsConn* c, KerMess** slot, KerMess* response) {
  KerStrSlice callId{};
  if (KerMessFindStr(response, SIP_IE_MSG_HF_CALL_ID, &callId))
    KerMessAddStrSlice(slot, SIP_PS_CP_IE_PORT_CALL_LEG_ID, callId);
  // Scheme and transport are given once per connection, in whichever message to CP comes first:
  // proceeding or alerting for an outgoing call, the set-up for an incoming one. A value of -1 is
  // unknown and left out.
  if (!c->StackInfoSent) {
    c->StackInfoSent = 1;
    void* info = KerMessAddIe(slot, nullptr, SIP_PS_CP_IE_CALL_LEG_STACK_INFO, 0);
    if (c->UriScheme != -1) KerMessAddChildIe(slot, &info, &c->UriScheme, IE_SIP_STACK_URI_SCHEME, 4);
    if (c->Transport != -1) KerMessAddChildIe(slot, &info, &c->Transport, IE_SIP_STACK_TRANSPORT, 4);
  }
}
void BuildTimerOnce(SipPsConn* c) {
  if (c->BuildTimerStarted) return;
  // The mark is set even if no timer follows. With a timeout of 60000 ms, a 100 at second 0 and a
  // 180 at second 5, the timer still expires at second 60, because the 180 does not restart it.
  c->BuildTimerStarted = 1;
  const SIP_STACK_S_CFG_PS_SHARED* sh = Shared(c);
  if (sh && sh->AlertingTout != -1)
    StartTimer(c, kSlotBuild, KER_MESS_ENUM_SIP_STACK_PS_OUT_BUILD_TIMER, sh->AlertingTout);
}
// This is reached from 180 and 183, and also from a 200 that came without either, so CP hears of
// alerting before it hears of the answer.
void Alerting(SipPsConn* c, KerMess* response) {
  FakeAlertingOff(c);
  // While the INVITE is out, the main slot can hold nothing but the fake-alerting timer, and a
  // real ringing phone makes that one pointless.
  if (c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING) StopTimer(c, kSlotMain);
  // A repeated 180, or a 180 after a 183, brings no second indication. SessionDropped resets the
  // mark for a new session.
  if (!c->AlertingSent) {
    c->AlertingSent = 1;
    KerMess* a = PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_ALERTING_IND);
    AddLegInfo(c, &a, response);
    PsConnSendCp(&c->Ps, a);
  }
  BuildTimerOnce(c);
}

// The Contacts of a redirection go to CP inside the release message.
void KeepRedirection(SipPsConn* c, KerMess* m, int32_t status) {
  // 300, 301, 302 and 305 hand their Contacts on. A 380 instead describes the alternative in its
  // body, so the body goes along with its type and length. Other statuses leave the release
  // message without an envelope.
  const bool contacts = status == SIP_E_MSG_STATUS_MULTIPLE_CHOICES ||
                        status == SIP_E_MSG_STATUS_MOVED_PERMANENTLY ||
                        status == SIP_E_MSG_STATUS_MOVED_TEMPORARILY || status == SIP_E_MSG_STATUS_USE_PROXY;
  const bool alternative = status == SIP_E_MSG_STATUS_ALTERNATIVE_SERVICE;
  if (!contacts && !alternative) return;
  // This message is a mere workspace in which the envelope can grow child by child. It is not sent
  // and is released at the end.
  KerMess* env = KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 512);
  void* box = KerMessAddIe(&env, nullptr, SIP_PS_CP_IE_PORT_TRAVERSE_ENV, 0);
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    bool take = contacts ? id == SIP_IE_MSG_HF_CONTACT
                         : id == SIP_IE_MSG_HF_CONTENT_TYPE || id == SIP_IE_MSG_HF_CONTENT_LENGTH ||
                               id == SIP_IE_MSG_BODY;
    if (!take) continue;
    // The child is created with the length of the source element and no content, and the bytes are
    // copied in afterwards. Repeated Contacts are thus kept one after the other in the order of
    // the response.
    void* child = KerMessAddChildIe(&env, &box, nullptr, id, uint32_t(KerIeHeader(ie)->Len));
    memcpy(child, ie, size_t(KerIeHeader(ie)->Len));
  }
  // The connection gets a duplicate, because the envelope itself lives inside the workspace
  // message that is released on the next line.
  PsConnSetReleaseIe(&c->Ps, KerIeDup(box));
  KerMessRelease(env);
}

void OnInviteResponse(SipPsConn* c, KerMess* m, int32_t status) {
  const uint8_t st = c->Ps.CallState;
  switch (status) {
    case SIP_E_MSG_STATUS_TRYING:
      // A 100 that arrives after early media has begun says nothing new and is ignored.
      if (st != Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING) return;
      {
        KerMess* p = PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_PROCEEDING_IND);
        AddLegInfo(c, &p, m);
        PsConnSendCp(&c->Ps, p);
      }
      BuildTimerOnce(c);
      return;
    case SIP_E_MSG_STATUS_RINGING:
      Alerting(c, m);
      return;
    case SIP_E_MSG_STATUS_SESSION_PROGRESS:
      // The first 183 moves the call out of OUT_INVITING, so later ones end here. Their SDP has
      // already been passed to the media side before this function runs.
      if (st != Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING) return;
      Alerting(c, m);
      // While the switch checks early media, its confirmation moves the call on to OUT_PROGRESS.
      SipPsConnSetCallState(c, SwitchBusy(c) ? Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS_CHECK
                                             : Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS);
      return;
    case SIP_E_MSG_STATUS_OK:
      FakeAlertingOff(c);
      StopTimer(c, kSlotMain);
      // A 200 may be the first word from the peer. CP then gets the alerting indication, with the
      // leg's data, ahead of the connect indication.
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING) Alerting(c, m);
      // This must follow the call to Alerting, which may just have started the no-answer timer. In
      // the other order the timer would run on into the answered call.
      StopTimer(c, kSlotBuild);
      c->BeforeFinal = 0;
      if (SwitchBusy(c)) {
        // CP hears of the answer once the switch has taken the peer's SDP.
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT_CHECK);
        return;
      }
      // The ACK is not sent at this point. It follows when CP confirms the connection, or directly
      // before the BYE if CP releases instead.
      PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_CONNECT_IND));
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT);
      return;
    default:
      break;
  }
  // Further provisional responses change nothing, and the no-answer timer keeps running.
  if (SipPsStatusProvisional(status)) return;
  StopTimer(c, kSlotBuild);
  if (c->FakeAlerting &&
      (status == SIP_E_MSG_STATUS_NOT_FOUND || status == SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE)) {
    // The failed session is left to end by itself: its destroy indication brings SessionDropped.
    // The fake-alerting timer stays in its slot meanwhile, so the total time of faking is not
    // prolonged by failed attempts.
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING_CLEARING);
    return;
  }
  FakeAlertingOff(c);
  StopTimer(c, kSlotMain);
  // The cause and the redirection must both be stored before GoClearing, which releases the call
  // toward CP with them.
  SipPsCauseFromSip(c, m, &c->Ps.ReleaseCause);
  KeepRedirection(c, m, status);
  GoClearing(c);
}

// The call does not end with the CANCEL. It waits in OUT_CLEARING for the final response to the
// INVITE, which may be a 200 that crossed the CANCEL.
void CancelInvite(SipPsConn* c, bool reason) {
  StopTimer(c, kSlotBuild);
  Request(c, SIP_E_MSG_METHOD_CANCEL, reason);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CLEARING);
}

bool IsRelease(uint16_t id) {
  return id == KER_MESS_ENUM_CP_CP_DISCONNECT_REQ || id == KER_MESS_ENUM_CP_CP_RELEASE_REQ;
}

// The peer ends the call.
void PeerBye(SipPsConn* c, KerMess* m) {
  StopTimer(c, kSlotBuild);
  // The 200 goes out before clearing starts, while the session and the transaction of the BYE are
  // still at hand.
  Respond(c, SIP_E_MSG_STATUS_OK);
  SipPsCauseFromSip(c, m, &c->Ps.ReleaseCause);
  GoClearing(c);
}

// These are the answers for requests that the current call state has no use for. An unknown method
// ends in the default branch; ACK is passed over silently because SIP knows no response to it.
void RequestDefault(SipPsConn* c, KerMess* m, int32_t method) {
  switch (method) {
    case SIP_E_MSG_METHOD_ACK:
      return;
    case SIP_E_MSG_METHOD_INFO: {
      auto* type = static_cast<const int32_t*>(PsMsgIe(m, SIP_IE_MSG_HF_CONTENT_TYPE, 4));
      if (!type) {
        Respond(c, SIP_E_MSG_STATUS_BAD_REQUEST);
        return;
      }
      // Key presses of the DTMF bodies go to the switch, one symbol each; other bodies only get
      // their 200.
      if (*type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_BROADSOFT ||
          *type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF ||
          *type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY) {
        // SIP-Net hands the body over as text: its keys are read here, on a copy, since the
        // readers add their fields to the message they read. A body that does not read is 400.
        KerMess* keys = nullptr;
        // The text is parsed when no decoded key element is there yet but a body is. In the other
        // cases the message is read as it is, and keys stays null.
        if (!KerMessFindIe(m, SIP_IE_MSG_BODY_PBX_DTMF) && KerMessFindIe(m, SIP_IE_MSG_BODY)) {
          keys = KerMessCopy(m);
          if (SipPsDtmfBodyRead(&keys, *type) != SIP_E_MSG_STATUS_OK) {
            KerMessRelease(keys);
            Respond(c, SIP_E_MSG_STATUS_BAD_REQUEST);
            return;
          }
        }
        // A parsed copy takes precedence over the message. The elements walked below point into
        // it, so it is released after the loop.
        KerMess* from = keys ? keys : m;
        for (void* ie = KerMessFindIe(from, SIP_IE_MSG_BODY_PBX_DTMF); ie;
             ie = KerMessFindNextIe(from, ie, SIP_IE_MSG_BODY_PBX_DTMF)) {
          // An element shorter than the structure is passed over and the following ones are still
          // delivered.
          if (KerIeHeader(ie)->Len < int32_t(sizeof(SIP_S_MSG_BODY_PBX_DTMF))) continue;
          auto* d = static_cast<const SIP_S_MSG_BODY_PBX_DTMF*>(ie);
          PsConnSendDtmfSymbol(&c->Ps, d->Symbol, d->Duration);
        }
        if (keys) KerMessRelease(keys);
      }
      Respond(c, SIP_E_MSG_STATUS_OK);
      return;
    }
    case SIP_E_MSG_METHOD_OPTIONS: {
      // One content type in Accept: the lowest the peer accepts among ours, else SDP; with SDP the
      // port's media capabilities go along.
      auto* accept =
          static_cast<const SIP_S_MSG_ACCEPT*>(PsMsgIe(m, SIP_IE_MSG_HF_ACCEPT, sizeof(SIP_S_MSG_ACCEPT)));
      int32_t type = SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP;
      // Part1 is a mask indexed by content type. If bits 3 and 5 are set and both lie within the
      // range, the loop stops at 3, and the answer carries the single bit 1 << 3, which is 8.
      // Without an Accept header the loop does not run.
      for (int32_t bit = SIP_E_MSG_CONTENT_TYPE_APPLICATION_DIALOG_INFO_XML;
           accept && bit <= SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN; ++bit)
        if (accept->Part1 & (1u << bit)) {
          type = bit;
          break;
        }
      KerMess* r = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, SIP_E_MSG_STATUS_OK);
      SIP_S_MSG_ACCEPT one{1u << type};
      KerMessAddIe(&r, &one, SIP_IE_MSG_HF_ACCEPT, sizeof one);
      // The content type and the capabilities are added together or not at all, so a port that has
      // no stored capabilities answers with Accept alone.
      if (type == SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP && PortOf(c)->ChannelOptions) {
        KerMessAddIe(&r, &type, SIP_IE_MSG_HF_CONTENT_TYPE, 4);
        KerMessAddIeCopy(&r, PortOf(c)->ChannelOptions);
      }
      SipPsConnSend(c, r);
      return;
    }
    case SIP_E_MSG_METHOD_REFER: {
      KerMess* r =
          SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, SIP_E_MSG_STATUS_NOT_ACCEPTABLE_HERE);
      // A REFER comes here in states where a transfer is not possible. The Via elements are copied
      // one by one to keep their order, which SIP uses to route the response back.
      for (void* via = KerMessFindIe(m, SIP_IE_MSG_HF_VIA); via;
           via = KerMessFindNextIe(m, via, SIP_IE_MSG_HF_VIA))
        KerMessAddIeCopy(&r, via);
      SipPsConnSend(c, r);
      return;
    }
    default:
      Respond(c, SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
      return;
  }
}

void OnInFirstRequest(SipPsConn* c, KerMess* m, int32_t method);
void SendSetupInd(SipPsConn* c, KerMess* invite, void* calledOverride);

// Every answer to a REFER carries its Via.
void ReferRespond(SipPsConn* c, KerMess* m, int32_t status) {
  KerMess* r = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, status);
  for (void* via = KerMessFindIe(m, SIP_IE_MSG_HF_VIA); via;
       via = KerMessFindNextIe(m, via, SIP_IE_MSG_HF_VIA))
    KerMessAddIeCopy(&r, via);
  SipPsConnSend(c, r);
}

// Both legs go into one message as two elements of the same kind, in the order given. The callers
// put this connection's own CR first and the CR of the other call second.
void SendEct(SipPsConn* c, CP_CR first, CP_CR second) {
  KerMess* e = PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_ECT_IND);
  for (CP_CR cr : {first, second}) {
    SipPsEctLegId leg{cr, SIP_PS_CP_ECT_FLAG_OPONENT};
    KerMessAddIe(&e, &leg, SIP_PS_CP_IE_ECT_LEG_ID, sizeof leg);
  }
  PsConnSendCp(&c->Ps, e);
}

// Transfer: an attended one joins our party with the call SIP-Net found for its Replaces; a blind
// one (established calls only) calls the Refer-To target on a new leg and joins on its answer.
void OnRefer(SipPsConn* c, KerMess* m) {
  void* referTo = KerMessFindIe(m, SIP_IE_MSG_HF_REFER_TO);
  void* uri = referTo ? KerIeFindChild(referTo, SIP_IE_MSG_URI) : nullptr;
  // Exactly one Refer-To with a URI is accepted. A second one would leave the target ambiguous, so
  // it is answered with 400 like a missing one.
  if (!uri || KerMessFindNextIe(m, referTo, SIP_IE_MSG_HF_REFER_TO)) {
    ReferRespond(c, m, SIP_E_MSG_STATUS_BAD_REQUEST);
    return;
  }
  // A Replaces inside the URI marks the attended transfer. This branch comes before the test for
  // an established call, so it also works while the call is still in set-up or waiting for its
  // ACK.
  if (KerIeFindChild(uri, SIP_IE_MSG_HF_REPLACES)) {
    // SIP-Net puts the replaced dialog's session reference (ours: its CR) inside Refer-To when
    // that dialog is the sender's.
    void* ref = KerIeFindChild(referTo, IE_SIP_STACK_SESSION_REF);
    void* other = ref ? KerIeFindChild(ref, CP_IE_CR) : nullptr;
    if (!other || KerIeHeader(other)->Len < int32_t(sizeof(CP_CR))) {
      ReferRespond(c, m, SIP_E_MSG_STATUS_NOT_FOUND);
      return;
    }
    // Our own party is joined with the call the reference names. This leg is not cleared here;
    // that is left to CP or to the peer.
    SendEct(c, c->Ps.Cr, *static_cast<CP_CR*>(other));
    ReferRespond(c, m, SIP_E_MSG_STATUS_ACCEPTED);
    return;
  }
  if (c->Ps.CallState != Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE) {
    ReferRespond(c, m, SIP_E_MSG_STATUS_NOT_ACCEPTABLE_HERE);
    return;
  }
  // The new leg belongs to the same port and starts with the user and configuration of the
  // transferring call, copied because either connection may end before the other.
  SipPsConn* n = SipPsConnCreate(PortOf(c), -1, -1);
  n->User = c->User;
  n->UriScheme = c->UriScheme;
  n->Transport = c->Transport;
  Copy(&n->UserCfg, c->UserCfg);
  Copy(&n->SharedCfg, c->SharedCfg);
  // The new connection uses the REFER again when its CR arrives, long after this handler has
  // returned, so it takes a reference of its own.
  KerMessAddRef(m);
  n->Refer = m;
  // The CR is remembered instead of a pointer to this connection, which may be gone by the time
  // the target answers. SendEct needs nothing more to join the two.
  n->ReferringCr = c->Ps.Cr;
  PsConnRequestCr(&n->Ps);
  SipPsConnSetCallState(n, Cs::SIP_STACK_PS_E_CON_CALL_STATE_REFER_ALLOC_CR);
  ReferRespond(c, m, SIP_E_MSG_STATUS_ACCEPTED);
}

void OnReferCrAssigned(SipPsConn* c) {
  void* referTo = c->Refer ? KerMessFindIe(c->Refer, SIP_IE_MSG_HF_REFER_TO) : nullptr;
  if (!referTo) {
    ClearWith(c, CP_E_CAUSE_DESTINATION_UNKNOWN);
    return;
  }
  // The REFER takes the place of an INVITE: the calling party comes from its From header and the
  // called one from Refer-To. SetupInd is bypassed since there is no offer and no media to start
  // for this leg.
  SendSetupInd(c, c->Refer, referTo);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_REFER_SETUP);
}
void OnReplacesFirstRequest(SipPsConn* c, KerMess* m, int32_t method);

// A case that returns has dealt with the request. A case that breaks passes it on to the REFER
// test below and from there to RequestDefault, so a method that a state does not mention still
// gets its usual answer.
void OnRequest(SipPsConn* c, KerMess* m) {
  const int32_t method = RequestMethod(m);
  switch (c->Ps.CallState) {
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REQ:
      OnInFirstRequest(c, m, method);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT:
      // The missing trace marks that the new session's INVITE has not come yet. Once it has been
      // recorded, further requests in these states are ordinary ones.
      if (!c->HasInviteTrace) {
        OnReplacesFirstRequest(c, m, method);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP:
      if (method == SIP_E_MSG_METHOD_CANCEL) {
        // SIP-Net answers the CANCEL and the INVITE itself.
        SipPsCauseFromSip(c, m, &c->Ps.ReleaseCause);
        GoClearing(c);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT:
      // What the ACK means depends on the SDP. If its answer is being checked, the confirmation of
      // the switch carries the call on; if an answer was due and did not come, the call ends;
      // otherwise it is connected.
      if (method == SIP_E_MSG_METHOD_ACK) {
        if (c->SdpState == SIP_STACK_PS_E_SDP_STATE_IN_CHECK_PEER_ANSWER) return;  // the switch checks it
        if (c->SdpState == SIP_STACK_PS_E_SDP_STATE_IN_WAIT_PEER_ANSWER) {
          // Our 200 carried the offer and the ACK brought no answer: the call has no media.
          SipPsCauseFromCpValue(c, CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
          // There are two causes to set: the line above sets the one for the Reason header of the
          // BYE, and this one goes to CP with the release.
          PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
          Request(c, SIP_E_MSG_METHOD_BYE, true);
          GoClearing(c);
          return;
        }
        PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_CONNECT_CONF));
        SipPsConnEnterActive(c);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CLEARING:
      // CP released the call after our 200 but before the ACK. SIP does not let the called side
      // send a BYE until the ACK has come or its transaction has failed, so the BYE was held back
      // until now.
      if (method == SIP_E_MSG_METHOD_ACK) {
        ByeWithReason(c);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT:
      if (method == SIP_E_MSG_METHOD_BYE) {
        PeerBye(c, m);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE:
      if (method == SIP_E_MSG_METHOD_BYE) {
        PeerBye(c, m);
        return;
      }
      if (method == SIP_E_MSG_METHOD_INVITE) {
        SipPsSdpReinviteIn(c, m);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE_ACK:
      if (method == SIP_E_MSG_METHOD_BYE) {
        PeerBye(c, m);
        return;
      }
      if (method == SIP_E_MSG_METHOD_INVITE) {
        // The previous re-INVITE has not been completed yet. SIP asks for a 500 here, after which
        // the peer tries again later.
        Respond(c, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR);
        return;
      }
      if (method == SIP_E_MSG_METHOD_ACK &&
          c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE_ACK) {
        // The ACK completes the exchange. With the call at rest again, a change on our side that
        // was put off during the peer's re-INVITE can be offered.
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE);
        SipPsSdpSendStoredOffer(c);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE:
      if (method == SIP_E_MSG_METHOD_BYE) {
        StopTimer(c, kSlotBuild);
        PeerBye(c, m);
        return;
      }
      if (method == SIP_E_MSG_METHOD_INVITE) {
        // Both sides offered at once: the peer retries after its random wait.
        Respond(c, SIP_E_MSG_STATUS_REQUEST_PENDING);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_DISCONNECT_TONE:
      if (method == SIP_E_MSG_METHOD_BYE) {
        PeerBye(c, m);
        return;
      }
      if (method == SIP_E_MSG_METHOD_INVITE) {
        Respond(c, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
        return;
      }
      break;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL:
      if (method == SIP_E_MSG_METHOD_REFER) return;
      break;
    default:
      break;
  }
  // In these states CP already knows the call, so there is a party to transfer. Elsewhere a REFER
  // goes on to RequestDefault, which answers it with 488.
  if (method == SIP_E_MSG_METHOD_REFER && (c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP ||
                                           c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT ||
                                           c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE)) {
    OnRefer(c, m);
    return;
  }
  switch (c->Ps.CallState) {
    default:
      break;
  }
  RequestDefault(c, m, method);
}

void OnResponse(SipPsConn* c, KerMess* m) {
  int32_t method;
  const int32_t status = SipPsResponseStatus(m, &method);
  // A message without a status gives -1 and is dropped here, as is a value above the last known
  // status, so the cases below deal with valid statuses alone.
  if (status < 0 || status > SIP_E_MSG_STATUS_NOT_ACCEPTABLE6) return;
  switch (c->Ps.CallState) {
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS_CHECK:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS:
      if (method == SIP_E_MSG_METHOD_INVITE) OnInviteResponse(c, m, status);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CLEARING:
      // The 200 to the CANCEL itself is ignored by the method test. What counts is the final
      // response to the INVITE, normally 487, or a 200 if the peer answered in the same moment.
      if (method != SIP_E_MSG_METHOD_INVITE || SipPsStatusProvisional(status)) return;
      if (status == SIP_E_MSG_STATUS_OK) {
        // The answer crossed our CANCEL: the call exists, so it is acknowledged and ended.
        Request(c, SIP_E_MSG_METHOD_ACK, false);
        ByeWithReason(c);
      } else {
        GoClearing(c);
      }
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_BYE:
      // A status without CSeq is SIP-Net refusing to send the request (its dialog no longer
      // sends): the BYE will get no other answer.
      if ((method == SIP_E_MSG_METHOD_BYE || method < 0) && !SipPsStatusProvisional(status)) GoClearing(c);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE:
      // Provisional responses to a re-INVITE are passed over; the final one decides whether the
      // new media apply.
      if (method == SIP_E_MSG_METHOD_INVITE && !SipPsStatusProvisional(status))
        SipPsSdpReinviteResult(c, m, status);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE_CLEARING:
      if (method != SIP_E_MSG_METHOD_INVITE || SipPsStatusProvisional(status)) return;
      // A refused or cancelled re-INVITE leaves the established call standing, so a BYE follows in
      // both cases. Only the 200 needs our ACK first.
      if (status == SIP_E_MSG_STATUS_OK) Request(c, SIP_E_MSG_METHOD_ACK, false);
      ByeWithReason(c);
      return;
    default:
      return;
  }
}

void OnTimer(SipPsConn* c, KerMess* m) {
  const uint8_t st = c->Ps.CallState;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_PS_OUT_BUILD_TIMER:
      // The comparison relies on the enum order, in which OUT_PROGRESS_CHECK lies between these
      // two states. Outside the range the call has been answered or is ending, and a late expiry
      // is ignored.
      if (st < Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING ||
          st > Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS)
        return;
      SipPsCauseFromCpValue(c, CP_E_CAUSE_USER_NOT_RESPONDING);
      PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_USER_NOT_RESPONDING);
      // The CANCEL goes without a Reason. The SIP cause set above is still of use: if a 200
      // crosses the CANCEL, the BYE that follows carries it.
      CancelInvite(c, false);
      return;
    case KER_MESS_ENUM_SIP_STACK_PS_FAKE_ALERTING_TIMER:
      c->FakeAlerting = 0;
      SipPsUserWaitLeave(c);
      // In the other states a session is being set up or the INVITE is out, so the call goes on.
      // With the flag cleared, a 404 or 503 now ends it instead of returning it to waiting.
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING ||
          st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING_CLEARING)
        ClearWith(c, CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING);
      return;
    case KER_MESS_ENUM_SIP_STACK_PS_IN_REQ_TIMER:
      // CP has not been told of the call yet, so dropping back to NULL is enough. During a
      // take-over CP already has the call, and it must be released with a cause.
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REQ)
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL);
      else if ((st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES ||
                st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT) &&
               !c->HasInviteTrace)
        ClearWith(c, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
      return;
    case KER_MESS_ENUM_SIP_STACK_PS_ACTIVE_TIMER:
      // Our own re-INVITE is still open, so it is cancelled first and the BYE follows its final
      // response.
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE) {
        StopTimer(c, kSlotBuild);
        SipPsCauseFromCpValue(c, CP_E_CAUSE_NORMAL_CALL_CLEARING);
        PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_NORMAL_CALL_CLEARING);
        Request(c, SIP_E_MSG_METHOD_CANCEL, false);
        ReinviteClearing(c);
        return;
      }
      if (st != Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE &&
          st != Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE &&
          st != Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE_ACK)
        return;
      // The peer's re-INVITE still waits for an answer. It gets 487 before the BYE, and the media
      // side is told that this exchange is over.
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE) {
        Respond(c, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
        SipPsSdpSetState(c, SIP_STACK_PS_E_SDP_STATE_RE_IN_TERMINATE);
      }
      SipPsCauseFromCpValue(c, CP_E_CAUSE_NORMAL_CALL_CLEARING);
      PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_NORMAL_CALL_CLEARING);
      ByeWithReason(c);
      return;
    case KER_MESS_ENUM_SIP_STACK_PS_SDP_TIMER:
      SipPsSdpTimer(c);
      return;
    case KER_MESS_ENUM_SIP_STACK_PS_KEEP_ALIVE_TIMER:
      SipPsKaTimer(c);
      return;
    case KER_MESS_ENUM_SIP_STACK_PS_OUT_REINVITE_TIMER:
      // The state stays OUT_REINVITE, so the final response to the cancelled request reaches
      // SipPsSdpReinviteResult and the call itself goes on.
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE) Request(c, SIP_E_MSG_METHOD_CANCEL, false);
      return;
    default:
      return;
  }
}

void OnSessionDestroyInd(SipPsConn* c, KerMess* m) {
  // After a take-over the old session's end may still be reported. Its sender is no longer the
  // current handle, and acting on it would clear the call that has just moved.
  if (!c->SessionHandle || m->SrcHandle != c->SessionHandle) return;
  const uint8_t st = c->Ps.CallState;
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING_CLEARING) {
    SessionDropped(c);
    return;
  }
  // The session is forgotten before the call is cleared. Whatever is still sent for it is then
  // released in SipPsConnSend instead of going to a handle that no longer exists.
  c->HasSession = 0;
  c->SessionHandle = 0;
  // CP has not received a set-up in these states, so there is nothing to release toward it.
  if (st >= Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_ALLOC_CR &&
      st <= Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REQ) {
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL);
    return;
  }
  // The ranges depend on the enum order, so a new call state must be placed with care. States
  // outside them are not cleared with a network cause from here.
  const bool live =
      (st >= Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING &&
       st <= Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT) ||
      (st >= Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES &&
       st <= Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT) ||
      (st >= Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE && st <= Cs::SIP_STACK_PS_E_CON_CALL_STATE_BYE);
  if (live) ClearWith(c, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
}

// A session offered on a port that has not told SIP-Net it takes sessions (not READY) is refused
// at once, so the peer does not wait for a call reference that cannot come.
void RefuseIncoming(SipPsConn* c, KerMess* m) {
  // The cause is stored because SipPsReasonAppend takes the Reason from the connection. The answer
  // goes directly to the offering side, as this connection has adopted no session and stays in its
  // state.
  SipPsCauseFromCpValue(c, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 128);
  KerMessAddIe(&r, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&r, id);
  if (void* ta = KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR)) KerMessAddIeCopy(&r, ta);
  int32_t status = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
  KerMessAddIe(&r, &status, SIP_IE_MSG_STATUS, 4);
  SipPsReasonAppend(c, &r);
  KerMessSend(r, m->SrcHandle);
}

// ---- taking a call over (Replaces) ----

// The caller of a ringing or answered incoming call moves it to a new session: the old one goes,
// the new one is accepted and its INVITE brings the media of the new leg.
void AdoptSession(SipPsConn* c, KerMess* m) {
  // The state is looked at before anything changes: it decides whether an INVITE is still open and
  // which waiting state follows.
  const bool connect = c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT;
  if (!connect) Respond(c, SIP_E_MSG_STATUS_REQUEST_TERMINATED);  // the INVITE still pending
  // This has to go out while the handle still names the old session, and after the 487, which
  // travels through the same session and refers to the old INVITE's remembered transaction.
  if (c->SessionHandle) SipPsConnSend(c, SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ));
  SipPsSessionLeave(c);
  SipPsSdpReset(c, false);
  c->SessionHandle = m->SrcHandle;
  if (auto* id = static_cast<const SIP_STACK_S_SESSION_ID*>(
          PsMsgIe(m, IE_SIP_STACK_SESSION_ID, sizeof(SIP_STACK_S_SESSION_ID))))
    c->SessionId = *id;
  c->HasSession = 1;
  if (auto* scheme = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_URI_SCHEME, 4)))
    c->UriScheme = *scheme;
  if (auto* transport = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_TRANSPORT, 4)))
    c->Transport = *transport;
  // Without a trace, OnRequest treats the next request as the first of the new session. It also
  // keeps later responses from being tied to the old INVITE.
  c->HasInviteTrace = 0;
  SipPsConnTakeSessionAddr(c, m);
  KerMess* r = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP);
  if (void* ta = KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR)) KerMessAddIeCopy(&r, ta);
  void* ref = KerMessAddIe(&r, nullptr, IE_SIP_STACK_SESSION_REF, 0);
  // The CR in the reference ties the session to this call. OnRefer reads such a CR to find the
  // other call of an attended transfer.
  KerMessAddChildIe(&r, &ref, &c->Ps.Cr, CP_IE_CR, 4);
  ++c->CreateCounter;
  KerMessAddChildIe(&r, &ref, &c->CreateCounter, IE_SIP_STACK_SESSION_CREATE_ID, 4);
  SipPsConnSend(c, r);
  StartTimer(c, kSlotMain, KER_MESS_ENUM_SIP_STACK_PS_IN_REQ_TIMER, kInReqMs);
  SipPsConnSetCallState(c, connect ? Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT
                                   : Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES);
}

void OnReplacesFirstRequest(SipPsConn* c, KerMess* m, int32_t method) {
  StopTimer(c, kSlotMain);
  if (method != SIP_E_MSG_METHOD_INVITE) {
    Respond(c, SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL);
    return;
  }
  if (auto* ta = static_cast<const SIP_STACK_S_TRACE_ADDR*>(
          PsMsgIe(m, IE_SIP_STACK_TRACE_ADDR, sizeof(SIP_STACK_S_TRACE_ADDR)))) {
    // The trace lets responses that CP or the switch brings about later name this INVITE. Setting
    // the flag also ends the special handling of a first request and disarms the expiry check in
    // OnTimer.
    c->InviteTrace = *ta;
    c->HasInviteTrace = 1;
  }
  SipPsSdpReplacesInvite(c, m);
}

// ---- incoming call ----

void OnSessionCreateInd(SipPsConn* c, KerMess* m) {
  // Creation is refused before anything is stored in the connection, so a refused offer leaves no
  // trace of a session behind.
  if (c->Ps.Port->StackState != SIP_STACK_PS_E_PORT_STACK_STATE_READY) {
    RefuseIncoming(c, m);
    return;
  }
  auto* id = static_cast<const SIP_STACK_S_SESSION_ID*>(
      PsMsgIe(m, IE_SIP_STACK_SESSION_ID, sizeof(SIP_STACK_S_SESSION_ID)));
  if (!id) return;
  c->SessionId = *id;
  c->HasSession = 1;
  c->SessionHandle = m->SrcHandle;
  SipPsConnTakeSessionAddr(c, m);
  if (auto* user = static_cast<const SIP_STACK_S_USER_ID*>(
          PsMsgIe(m, IE_SIP_STACK_USER_ID, sizeof(SIP_STACK_S_USER_ID))))
    c->User = *user;
  if (auto* scheme = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_URI_SCHEME, 4)))
    c->UriScheme = *scheme;
  if (auto* transport = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_TRANSPORT, 4)))
    c->Transport = *transport;
  if (auto* ta = static_cast<const SIP_STACK_S_TRACE_ADDR*>(
          PsMsgIe(m, IE_SIP_STACK_TRACE_ADDR, sizeof(SIP_STACK_S_TRACE_ADDR)))) {
    // At this stage the trace is that of the offer itself and is returned in the creation
    // response. SetupInd replaces it with the trace of the INVITE.
    c->InviteTrace = *ta;
    c->HasInviteTrace = 1;
  }
  // CP identifies the call by its CR, and the user query carries it too, so both have to wait
  // until it has been assigned.
  PsConnRequestCr(&c->Ps);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_ALLOC_CR);
}

void OnInCrAssigned(SipPsConn* c) {
  KerMess* q = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ, 64);
  KerMessAddIe(&q, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&q, &c->Ps.Cr, CP_IE_CR, 4);
  // The user is already known from the offered session, so the query names it by its id as
  // terminal, where an outgoing call asks by the called address.
  KerMessAddIe(&q, &c->User.Id, PS_CP_IE_TERMINAL, 4);
  KerPortSendFrom(SIP_PS_PORT_DB, q, c->Ps.Stack->OwnHandle);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REGISTRAR_QUERY);
}

void OnInUserConf(SipPsConn* c, KerMess* m) {
  TakeUser(c, m);
  KerMess* r = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP);
  if (c->HasInviteTrace) KerMessAddIe(&r, &c->InviteTrace, IE_SIP_STACK_TRACE_ADDR, sizeof c->InviteTrace);
  // Both configurations are required for an incoming call. Without them the user counts as not
  // found and the session is refused with 404.
  if (!c->UserCfg || !c->SharedCfg) {
    int32_t status = SIP_E_MSG_STATUS_NOT_FOUND;
    KerMessAddIe(&r, &status, SIP_IE_MSG_STATUS, 4);
    SipPsConnSend(c, r);
    c->SessionHandle = 0;  // the refusal ends the dialog
    c->HasSession = 0;
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL);
    return;
  }
  void* ref = KerMessAddIe(&r, nullptr, IE_SIP_STACK_SESSION_REF, 0);
  KerMessAddChildIe(&r, &ref, &c->Ps.Cr, CP_IE_CR, 4);
  ++c->CreateCounter;
  KerMessAddChildIe(&r, &ref, &c->CreateCounter, IE_SIP_STACK_SESSION_CREATE_ID, 4);
  SipPsConnSend(c, r);
  // If the accepted session brings no request in this time, the connection returns to NULL without
  // CP having heard of it.
  StartTimer(c, kSlotMain, KER_MESS_ENUM_SIP_STACK_PS_IN_REQ_TIMER, kInReqMs);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REQ);
}

}  // namespace

// The user part of the URI inside a header container (or the head), zero attributes before it.
void SipPsAddUriUser(KerMess** slot, int32_t id, void* container) {
  void* uri = container ? KerIeFindChild(container, SIP_IE_MSG_URI) : nullptr;
  KerStrSlice user{};
  // Without a URI or a user part nothing is added, so the receiver sees a missing address, not an
  // empty one.
  if (!uri || !KerIeFindChildStr(uri, SIP_IE_MSG_USER_INFO, &user)) return;
  std::string bytes(PS_CALL_ADDRESS_ATTR_SIZE, '\0');
  // The user part is cut at the longest address allowed and closed with a zero byte. For "123" the
  // element is the attribute bytes, three characters and the zero, PS_CALL_ADDRESS_ATTR_SIZE + 4
  // bytes in all.
  bytes.append(user.ptr, user.len > PS_CALL_ADDRESS_INFO_MAX ? PS_CALL_ADDRESS_INFO_MAX : user.len);
  bytes.push_back('\0');
  KerMessAddIe(slot, bytes.data(), id, uint32_t(bytes.size()));
}

namespace {

void SetupInd(SipPsConn* c, KerMess* invite) {
  if (auto* ta = static_cast<const SIP_STACK_S_TRACE_ADDR*>(
          PsMsgIe(invite, IE_SIP_STACK_TRACE_ADDR, sizeof(SIP_STACK_S_TRACE_ADDR)))) {
    // From here on the remembered transaction is that of the INVITE, so the 180, the 200 or a
    // refusal that CP asks for later goes to the right request.
    c->InviteTrace = *ta;
    c->HasInviteTrace = 1;
  }
  SendSetupInd(c, invite, nullptr);
  // CP hands the routed destinations on only once it knows the caller's switch channel: the
  // channel allocated for the INVITE's offer is reported to it as soon as the switch confirms.
  PsConnReportOwnChannel(&c->Ps);
  // The state is set before the media start, since SipPsConnChannelReady does its work for an
  // incoming call according to this state.
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP);
  SipPsSdpStartIncoming(c, invite);
}

// CP_SETUP_IND from the peer's request; the called party from the request, or from the given
// header (a REFER's Refer-To).
void SendSetupInd(SipPsConn* c, KerMess* invite, void* calledOverride) {
  KerMess* s = PsConnSetupIndCreate(&c->Ps);
  PsConnUrHold(&c->Ps);
  PsAppendCallType(&s, SIP_PS_CP_CALL_TYPE_VOICE);
  SipPsAddUriUser(&s, PS_CP_IE_CALLING_ADDRESS, KerMessFindIe(invite, SIP_IE_MSG_HF_FROM));
  KerStrSlice name{};
  // The first header with a display name that is not empty wins. An asserted identity without a
  // name, for example, does not hide the name given in From.
  for (int32_t id : {int32_t(SIP_IE_MSG_HF_P_ASSERTED_IDENTITY), int32_t(SIP_IE_MSG_HF_P_PREFERRED_IDENTITY),
                     int32_t(SIP_IE_MSG_HF_FROM)}) {
    void* h = KerMessFindIe(invite, id);
    if (h && KerIeFindChildStr(h, SIP_IE_MSG_DISPLAY_NAME, &name) && name.len) {
      KerMessAddStrSlice(&s, PS_CP_IE_CALLING_NAME, name);
      break;
    }
  }
  void* head = KerMessFindIe(invite, SIP_IE_MSG_HEAD);
  void* ruri = head ? KerIeFindChild(head, SIP_IE_MSG_URI) : nullptr;
  KerStrSlice user{};
  // The request URI names the called party, but it may have no user part. Then the To header is
  // used. The head is passed on as container because SipPsAddUriUser looks up the URI inside it by
  // itself.
  const bool ruriUser = ruri && KerIeFindChildStr(ruri, SIP_IE_MSG_USER_INFO, &user);
  if (calledOverride)
    SipPsAddUriUser(&s, PS_CP_IE_CALLED_ADDRESS, calledOverride);
  else
    SipPsAddUriUser(&s, PS_CP_IE_CALLED_ADDRESS, ruriUser ? head : KerMessFindIe(invite, SIP_IE_MSG_HF_TO));
  AddLegInfo(c, &s, invite);
  // The peer's terminal type from its User-Agent text.
  KerStrSlice ua{};
  // This runs before the terminal type is put into the message below. Without a cache or a
  // User-Agent header the type from the user query stays in force.
  if (SipTermTypeCache* cache = SipTermTypeCacheGet();
      cache && KerMessFindStr(invite, SIP_IE_MSG_HF_USER_AGENT, &ua)) {
    const std::string text(ua.ptr, ua.len);
    c->TermTypeId = SipTermTypeMatch(cache, text.c_str(), &c->TermPars);
  }
  const bool aor = c->User.Type == SIP_STACK_E_USER_TYPE_AOR;
  // AOR and account both report a terminal and its type, but the logical terminal further down is
  // set for an AOR alone.
  if (aor || c->User.Type == SIP_STACK_E_USER_TYPE_ACCOUNT) {
    KerMessAddIe(&s, &c->User.Id, PS_CP_IE_TERMINAL, 4);
    KerMessAddIe(&s, &c->TermTypeId, SIP_PS_CP_IE_TERM_TYPE, 4);
  }
  KerMessAddIe(&s, nullptr, SIP_PS_CP_IE_SENDING_COMPLETE, 0);
  PsConnSendCp(&c->Ps, s);
  PsConnClrActivate(&c->Ps);
  if (aor) {
    PsConnSetLogicalTerminal(&c->Ps, c->User.Id);
    PsConnReportLogicalTerminal(&c->Ps);
  }
  PsConnUrRelease(&c->Ps);
}

void OnInFirstRequest(SipPsConn* c, KerMess* m, int32_t method) {
  // The first request has come, so the ten-second limit no longer applies, whatever the method is.
  StopTimer(c, kSlotMain);
  if (method == SIP_E_MSG_METHOD_INVITE) {
    SetupInd(c, m);
    return;
  }
  // INFO and OPTIONS get their normal answers even though no call exists. Since no INVITE opened
  // the session, the connection then returns to NULL, and CP hears nothing of it.
  if (method == SIP_E_MSG_METHOD_INFO || method == SIP_E_MSG_METHOD_OPTIONS)
    RequestDefault(c, m, method);
  else
    Respond(c, SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL);
}

// CP ends an incoming call before it is answered: the INVITE's final response carries the mapped
// status and the Reason.
void RefuseInvite(SipPsConn* c, KerMess* m) {
  CauseFromCpMsg(c, m);
  // The status comes from the cause mapping of the line above. A mapped 486 is sent as it is,
  // while a 200 would be replaced by 500.
  int32_t status = c->SendStatus;
  // A 1xx or 2xx would not end the INVITE.
  if (status < SIP_E_MSG_STATUS_MULTIPLE_CHOICES || status > SIP_E_MSG_STATUS_NOT_ACCEPTABLE6)
    status = SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR;
  KerMess* r = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, status);
  SipPsReasonAppend(c, &r);
  // CP may pass on elements from the other leg, such as the Contacts of a redirection that
  // KeepRedirection packed there. They are unpacked into the response.
  if (void* env = KerMessFindIe(m, SIP_PS_CP_IE_PORT_TRAVERSE_ENV))
    for (void* x = KerIeFirstChild(env); x; x = KerIeNextChild(env, x)) KerMessAddIeCopy(&r, x);
  SipPsConnSend(c, r);
  GoClearing(c);
}

void OnInSetupCp(SipPsConn* c, KerMess* m) {
  switch (m->Id) {
    case SIP_PS_CP_ALERTING_REQ:
      // The request is remembered because a take-over by another session needs the 180 again:
      // SipPsConnChannelReady repeats it on the new INVITE.
      c->AlertRequested = 1;
      Respond(c, SIP_E_MSG_STATUS_RINGING);
      return;
    case KER_MESS_ENUM_CP_CP_CONNECT_REQ:
      c->BeforeFinal = 0;
      SipPsSdpConnect(c);  // the 200 goes with the answer or our offer
      return;
    case SIP_PS_CP_PROGRESS_INFO_REQ:
      // Progress information of other kinds is ignored; early media start only when CP announces
      // tones or speech in band.
      if (auto* info = static_cast<const int32_t*>(PsMsgIe(m, PS_CP_IE_PROGRESS_INFO, 4));
          info && *info == SIP_PS_CP_PROGRESS_INFO_IN_BAND_AVAILABLE)
        SipPsSdpProgress(c);
      return;
    case SIP_PS_CP_REJECT_REQ:
      PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_DESTINATION_DISABLED);
      RefuseInvite(c, m);
      return;
    default:
      if (IsRelease(m->Id)) RefuseInvite(c, m);
      return;
  }
}

}  // namespace

void SipPsConnSetCallState(SipPsConn* c, uint8_t state) {
  const uint8_t old = c->Ps.CallState;
  // Setting the same state again has no effect, so the keep-alive side is told of real changes
  // alone. State changes must come through here, not directly through PsConnSetCallState, or it
  // would miss them.
  if (old == state) return;
  PsConnSetCallState(&c->Ps, state);
  SipPsKaCallStateChanged(c, old, state);
}

KerMess* SipPsConnMessNew(SipPsConn* c, uint16_t type, int32_t methodOrStatus) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, type, 512);
  KerMessAddIe(&m, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  if (c->HasSession) KerMessAddIe(&m, &c->SessionId, IE_SIP_STACK_SESSION_ID, sizeof c->SessionId);
  if (c->Ps.Cr != -1) KerMessAddIe(&m, &c->Ps.Cr, CP_IE_CR, 4);
  if (type == KER_MESS_ENUM_SIP_STACK_SEND_REQUEST || type == KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE) {
    // A response names the transaction of the request being answered.
    const bool response = type == KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE;
    // The request being handled takes precedence over the remembered INVITE. An INFO arriving
    // while the INVITE is still open is thus answered on its own transaction.
    void* current = response && c->Current && c->Current->Id == KER_MESS_ENUM_SIP_STACK_RECV_REQUEST
                        ? KerMessFindIe(c->Current, IE_SIP_STACK_TRACE_ADDR)
                        : nullptr;
    if (current) {
      KerMessAddIeCopy(&m, current);
    } else if (response && c->HasInviteTrace) {
      // No request is being handled, so a CP message, a timer or the switch is behind this
      // response, and it belongs to the remembered INVITE.
      KerMessAddIe(&m, &c->InviteTrace, IE_SIP_STACK_TRACE_ADDR, sizeof c->InviteTrace);
    } else {
      SIP_STACK_S_TRACE_ADDR ta{0, 0, uint32_t(c->SessionHandle)};
      KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
    }
    void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
    const bool request = type == KER_MESS_ENUM_SIP_STACK_SEND_REQUEST;
    // Method and status exclude each other. A request has its method and status -1, and a response
    // such as 180 has method -1 and status 180. SipPsResponseStatus relies on the negative value
    // to tell that a head has no status.
    SIP_S_MSG_HEAD_BASE base{2, 0, request ? methodOrStatus : -1, request ? -1 : methodOrStatus, -1};
    KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  }
  return m;
}

// The message is handed over in each of the three branches, so callers must not use or release it
// afterwards.
void SipPsConnSend(SipPsConn* c, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_SIP_STACK_SEND_REQUEST || m->Id == KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE)
    SipPsSdpAttach(c, &m);
  if (c->SessionHandle) {
    KerMessSendFrom(m, c->SessionHandle, c->Ps.Stack->OwnHandle);
  } else if (m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ && PortOf(c)->NetItf) {
    KerMessSendFrom(m, PortOf(c)->NetItf, c->Ps.Stack->OwnHandle);
  } else {
    // Without a session there is nobody to send to. Callers may therefore send without checking; a
    // BYE lost in this way is covered by the disconnect timer.
    KerMessRelease(m);
  }
}

void SipPsConnOnSipMsg(SipPsConn* c, KerMess* m) {
  if (c->Ps.ConnType == APIPSCOMMON_E_CON_TYPE_MSG) {
    SipPsMsgOutOnSip(c, m);
    return;
  }
  const uint8_t st = c->Ps.CallState;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_DLG_ID: {
      KerStrSlice callId{}, from{}, to{};
      // A dialog is identified by its Call-ID and both tags together, so an incomplete set is
      // ignored and the previous key stays.
      if (!KerMessFindStr(m, SIP_IE_MSG_HF_CALL_ID, &callId) ||
          !KerMessFindStr(m, SIP_IE_MSG_FROM_TAG, &from) || !KerMessFindStr(m, SIP_IE_MSG_TO_TAG, &to))
        return;
      std::string a(callId.ptr, callId.len), b(from.ptr, from.len), d(to.ptr, to.len);
      SipPsSessionSetKey(c, a.c_str(), b.c_str(), d.c_str());
      return;
    }
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND:
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL) OnSessionCreateInd(c, m);
      return;
    case KER_MESS_ENUM_SIP_STACK_SESSION_REPLACE_IND: {
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP ||
          st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT) {
        AdoptSession(c, m);
        return;
      }
      // SIP answers a Replaces for a call that has ended with 603 and one that matches no suitable
      // call with 481. The second comparison counts the states from OUT_REINVITE_CLEARING on as
      // ending, by their order in the enum.
      const bool ending = st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CLEARING ||
                          st >= Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE_CLEARING;
      KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 128);
      KerMessAddIe(&r, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
      if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&r, id);
      if (void* ta = KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR)) KerMessAddIeCopy(&r, ta);
      int32_t status = ending ? SIP_E_MSG_STATUS_DECLINE : SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST;
      KerMessAddIe(&r, &status, SIP_IE_MSG_STATUS, 4);
      // The refusal goes to the session that asked. The connection's own handle belongs to the
      // running call, which goes on undisturbed.
      KerMessSend(r, m->SrcHandle);
      return;
    }
    case KER_MESS_ENUM_SIP_STACK_TRANS_UAS_FAILED:
      // Our 200 was not acknowledged in time. The failed transaction permits the BYE without an
      // ACK, and clearing does not wait for the response to it.
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT) {
        SipPsCauseFromCpValue(c, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
        PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
        Request(c, SIP_E_MSG_METHOD_BYE, true);
        GoClearing(c);
      } else if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CLEARING) {
        // CP's cause was stored when the call entered this state, so it is not overwritten here
        // and the BYE carries it.
        Request(c, SIP_E_MSG_METHOD_BYE, true);
        GoClearing(c);
      } else if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE_ACK) {
        // The re-INVITE's ACK will not come: the media stand as answered.
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE);
        SipPsSdpSendStoredOffer(c);
      }
      return;
    case KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF:
      if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REGISTRAR_QUERY) {
        OnInUserConf(c, m);
      } else if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REGISTRAR_QUERY) {
        OnUserConf(c, m);
      } else if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING) {
        // This is the repeated query after a registration. Only the registrations are taken from
        // it; the configuration and names of the first answer stay.
        Copy(&c->Registrations, KerMessFindIe(m, IE_SIP_STACK_REG_USER_INFO_ENV));
        if (HasRegistrations(c)) {
          FakeAlertingOff(c);
          StopTimer(c, kSlotMain);
          CreateSession(c);
        } else {
          // Gone again before the answer: wait for the next registration.
          c->UserRegistered = 0;
          SipPsUserWaitJoin(c, &c->User);
        }
      }
      return;
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF:
      // No state is tested before this call, because an outdated confirmation has to be dealt with
      // in whatever state the call is.
      OnSessionCreateConf(c, m);
      return;
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
      OnSessionDestroyInd(c, m);
      return;
    case KER_MESS_ENUM_SIP_STACK_RECV_REQUEST:
      // The media side reads the message first. OnRequest decides by the resulting SDP state, for
      // instance what an ACK to our 200 means.
      SipPsSdpFromSip(c, m);
      OnRequest(c, m);
      return;
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE: {
      // A final answer to our INVITE makes its SDP the answer, not an early one.
      int32_t method;
      const int32_t status = SipPsResponseStatus(m, &method);
      // Responses to keep-alive requests are consumed here and must not reach the call state
      // machine, which would take them for its own.
      if (SipPsKaResponse(c, method, status)) return;
      if (method == SIP_E_MSG_METHOD_INVITE && status >= SIP_E_MSG_STATUS_OK) c->BeforeFinal = 0;
      // The SDP is taken before the status is acted on, because OnInviteResponse asks SwitchBusy
      // whether the peer's SDP is still being checked.
      SipPsSdpFromSip(c, m);
      OnResponse(c, m);
      return;
    }
    default:
      // Timers are recognised by their id range. A new timer whose id lies outside these two
      // bounds would not reach OnTimer.
      if (m->Id >= KER_MESS_ENUM_SIP_STACK_PS_SDP_TIMER &&
          m->Id <= KER_MESS_ENUM_SIP_STACK_PS_KEEP_ALIVE_TIMER)
        OnTimer(c, m);
      return;
  }
}

void SipPsConnOnCpMsg(SipPsConn* c, KerMess* m) {
  const uint8_t st = c->Ps.CallState;
  if (m->Id == KER_MESS_ENUM_CP_CP_HOLD_REQ || m->Id == KER_MESS_ENUM_CP_CP_RETRIEVE_REQ) {
    // Hold and retrieve requested by CP are refused whatever the state. The responses below belong
    // to the other direction, a hold that came with the peer's re-INVITE.
    PsConnRejectHoldRetrieve(&c->Ps, m);
    return;
  }
  if (m->Id == KER_MESS_ENUM_CP_CP_HOLD_ACCEPT_RESP || m->Id == KER_MESS_ENUM_CP_CP_HOLD_REJECT_RESP ||
      m->Id == KER_MESS_ENUM_CP_CP_RETRIEVE_ACCEPT_RESP ||
      m->Id == KER_MESS_ENUM_CP_CP_RETRIEVE_REJECT_RESP) {
    if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE) SipPsSdpHoldResp(c, m);
    return;
  }
  if (m->Id == KER_MESS_ENUM_CP_CP_SETUP_REQ) {
    if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_NULL) OnSetupReq(c, m);
    return;
  }
  if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP) {
    // Both tests use the state read on entry, so the change made by the first handler cannot set
    // off the second.
    if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_ALLOC_CR) OnInCrAssigned(c);
    if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_REFER_ALLOC_CR) OnReferCrAssigned(c);
    return;
  }
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_REFER_SETUP) {
    // Alerting at the transfer target is enough to join the two calls. This auxiliary leg has then
    // done its work and is cleared.
    if (m->Id == SIP_PS_CP_ALERTING_REQ || m->Id == KER_MESS_ENUM_CP_CP_CONNECT_REQ) {
      SendEct(c, c->Ps.Cr, c->ReferringCr);
      GoClearing(c);
    } else if (IsRelease(m->Id)) {
      GoClearing(c);
    }
    return;
  }
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_REFER_ALLOC_CR) {
    if (IsRelease(m->Id)) GoClearing(c);
    return;
  }
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP) {
    OnInSetupCp(c, m);
    return;
  }
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES) {
    if (m->Id == SIP_PS_CP_ALERTING_REQ) {
      // No INVITE is open at this moment, so a 180 cannot be sent. The wish is kept until the new
      // session's channel is ready.
      c->AlertRequested = 1;
    } else if (m->Id == KER_MESS_ENUM_CP_CP_CONNECT_REQ) {
      c->BeforeFinal = 0;
      c->ConnectRequested = 1;
      // CP has answered during the take-over. From here only a release from CP still matters, and
      // the 200 follows once the new leg has its channel.
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT);
    } else if (m->Id == SIP_PS_CP_PROGRESS_INFO_REQ || m->Id == SIP_PS_CP_REJECT_REQ || IsRelease(m->Id)) {
      OnInSetupCp(c, m);
    }
    return;
  }
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT) {
    if (IsRelease(m->Id)) OnInSetupCp(c, m);
    return;
  }
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT) {
    if (IsRelease(m->Id)) {
      CauseFromCpMsg(c, m);
      // The 200 has been sent but not acknowledged, so no BYE may go yet. The ACK, or the failure
      // of the transaction, sends it from IN_CLEARING.
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CLEARING);
    }
    return;
  }
  if (st >= Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REGISTRAR_QUERY &&
      st <= Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_WAIT_SESSION) {
    // No INVITE has been sent in these states, so nothing has to be cancelled toward the peer.
    if (IsRelease(m->Id)) GoClearing(c);
    return;
  }
  switch (st) {
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS_CHECK:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS:
      if (IsRelease(m->Id)) {
        // The cause must be read before the CANCEL is built, since its Reason header is taken from
        // it.
        CauseFromCpMsg(c, m);
        CancelInvite(c, true);
      }
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT_CHECK:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT:
      if (m->Id == SIP_PS_CP_CONNECT_RESP) {
        SipPsSdpConnectResp(c);
      } else if (IsRelease(m->Id)) {
        // The 200 has not been acknowledged yet, as CP did not confirm the connection. The ACK
        // completes the INVITE before the BYE ends the call.
        Request(c, SIP_E_MSG_METHOD_ACK, false);
        CauseFromCpMsg(c, m);
        ByeWithReason(c);
      }
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE:
      if (IsRelease(m->Id)) {
        CauseFromCpMsg(c, m);
        // CP plays a disconnect tone in band first where the user wants to hear it.
        auto* progress = static_cast<const int32_t*>(PsMsgIe(m, PS_CP_IE_PROGRESS_INFO, 4));
        const SIP_STACK_S_CFG_PS_USER* u = UserCfg(c);
        if (m->Id == KER_MESS_ENUM_CP_CP_DISCONNECT_REQ && progress &&
            *progress == SIP_PS_CP_PROGRESS_INFO_IN_BAND_AVAILABLE && u && u->DisconnectTone) {
          // The timer limits the tone. When it expires, or when CP sends its release, the BYE goes
          // out; the peer's own BYE may come earlier.
          PsConnStartDisconnectTimer(&c->Ps);
          SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_DISCONNECT_TONE);
          return;
        }
        ByeWithReason(c);
      }
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_DISCONNECT_TONE:
      // The disconnect has already been received and started the tone, so the release alone is
      // awaited now.
      if (m->Id == KER_MESS_ENUM_CP_CP_RELEASE_REQ) ByeWithReason(c);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE:
      if (IsRelease(m->Id)) {
        CauseFromCpMsg(c, m);
        // The peer's open re-INVITE needs a final response before the dialog is ended.
        Respond(c, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
        SipPsSdpSetState(c, SIP_STACK_PS_E_SDP_STATE_RE_IN_TERMINATE);
        ByeWithReason(c);
      }
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE_ACK:
      if (IsRelease(m->Id)) {
        CauseFromCpMsg(c, m);
        ByeWithReason(c);
      }
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE:
      if (IsRelease(m->Id)) {
        StopTimer(c, kSlotBuild);
        CauseFromCpMsg(c, m);
        // The BYE is not sent here. It follows the final response to the cancelled re-INVITE or
        // the disconnect timer.
        Request(c, SIP_E_MSG_METHOD_CANCEL, false);
        ReinviteClearing(c);
      }
      return;
    default:
      return;
  }
}

void SipPsConnOnCommonMsg(SipPsConn* c, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_APIPSCOMMON_TIMER_DISCONNECT_REQ) {
    // The one timer has three meanings, told apart by the state. In the first two a BYE is due,
    // and ByeWithReason arms the timer again to limit the wait for its answer.
    if (c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_DISCONNECT_TONE ||
        c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE_CLEARING)
      ByeWithReason(c);
    else if (c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_BYE)
      GoClearing(c);  // the BYE went unanswered: CP hears the release cause the BYE carried
    return;
  }
  if (m->Id == KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC ||
      m->Id == KER_MESS_ENUM_APIPSCOMMON_CHANNEL_REALLOC || m->Id == KER_MESS_ENUM_APIPSCOMMON_CHANNEL_CHECK)
    SipPsSdpOnChannel(c, m);
}

void SipPsConnChannelReady(SipPsConn* c) {
  switch (c->Ps.CallState) {
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_WAIT_CHANNEL:
      // CP gets our channel before the INVITE leaves, so it knows the switch side by the time the
      // first response is reported.
      PsConnReportOwnChannel(&c->Ps);
      Request(c, SIP_E_MSG_METHOD_INVITE, false);  // with our offer unless the peer is to make one
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES:
      if (!c->ConnectRequested) {
        // The take-over is complete and CP's messages are handled as in a normal set-up again. The
        // state goes first, and then what CP asked for meanwhile is made up for on the new INVITE.
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP);
        if (c->AlertRequested) Respond(c, SIP_E_MSG_STATUS_RINGING);
        if (c->ProgressRequested) SipPsSdpProgress(c);
        return;
      }
      // CP connected in the meantime, so ringing and progress are skipped and the answer is given
      // directly.
      SipPsSdpConnect(c);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT:
      SipPsSdpConnect(c);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP:
      // CP may have asked for early media or answered before the switch gave the channel.
      if (c->ConnectRequested)
        SipPsSdpConnect(c);
      else if (c->ProgressRequested)
        SipPsSdpProgress(c);
      return;
    default:
      return;
  }
}

void SipPsConnFail(SipPsConn* c, const IE_S_CAUSE* cause) {
  // The failure is stored for the SIP side and, in the next line, for CP, before the state decides
  // how the call ends.
  SipPsCauseFromCp(c, cause);
  PsConnSetCause(&c->Ps, cause);
  const uint8_t st = c->Ps.CallState;
  switch (st) {
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_WAIT_CHANNEL:
      // No INVITE has been sent yet, so the peer need not be told of the failure.
      GoClearing(c);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_INVITING:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS_CHECK:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS:
      CancelInvite(c, true);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT_CHECK:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT:
      // The peer has answered and counts the call as established, so it takes an ACK and a BYE to
      // end it, even though our side could not use the media.
      Request(c, SIP_E_MSG_METHOD_ACK, false);
      ByeWithReason(c);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT:
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_SETUP:
      // Media the switch cannot serve are refused as such, so the peer may offer others.
      Respond(c, SIP_E_MSG_STATUS_NOT_ACCEPTABLE_HERE, true);
      GoClearing(c);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT:
      // As with a release from CP, the BYE has to wait for the peer's ACK.
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CLEARING);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE:
      Respond(c, SIP_E_MSG_STATUS_NOT_ACCEPTABLE_HERE, true);
      // A failed change of media does not end the call. The re-INVITE is refused with 488 and the
      // call returns to the established state.
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE:
      StopTimer(c, kSlotBuild);
      // The state is kept, so the media side still receives the final response to the cancelled
      // re-INVITE.
      Request(c, SIP_E_MSG_METHOD_CANCEL, false);
      return;
    default:
      return;
  }
}

void SipPsConnGoClearing(SipPsConn* c) {
  GoClearing(c);
}
void SipPsConnRequest(SipPsConn* c, int32_t method, bool reason) {
  Request(c, method, reason);
}
void SipPsConnRespond(SipPsConn* c, int32_t status, bool reason) {
  Respond(c, status, reason);
}

// Connected: the call-length timer, the media at rest, and a change the switch made meanwhile.
void SipPsConnEnterActive(SipPsConn* c) {
  if (const SIP_STACK_S_CFG_PS_SHARED* sh = Shared(c))
    if (sh->ActiveTout != -1)
      StartTimer(c, kSlotActive, KER_MESS_ENUM_SIP_STACK_PS_ACTIVE_TIMER, sh->ActiveTout);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE);
  SipPsSdpSetActive(c);
  SipPsSdpSendStoredOffer(c);
}

void SipPsConnOnSwMsg(SipPsConn* c, KerMess* m) {
  SipPsSdpOnSw(c, m);
}

void SipPsConnUserRegistered(SipPsConn* c) {
  const uint8_t st = c->Ps.CallState;
  if (st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_FAKE_ALERTING) {
    // The mark is set before the query. If the answer then shows no registration, it is taken back
    // and the connection waits again.
    c->UserRegistered = 1;
    AskUser(c, nullptr);
    return;
  }
  // An INVITE to earlier registrations is already under way while alerting is faked. It is given
  // up in favour of a new session that includes the device just registered. The range relies on
  // the enum order.
  if (!c->FakeAlerting || st < Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_WAIT_CHANNEL ||
      st > Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS)
    return;
  c->UserRegistered = 1;
  StopTimer(c, kSlotBuild);
  if (c->HasSession) {
    // Both messages need the session handle, so they must go before SessionDropped clears it. With
    // UserRegistered set, that function then requests the new session.
    Request(c, SIP_E_MSG_METHOD_CANCEL, false);
    SipPsConnSend(c, SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ));
  }
  SessionDropped(c);
}

// Key presses of the switch go to the peer as INFO, one each, in order; outside an established call
// they are dropped.
void SipPsConnDtmfSymbol(PsConn* conn, KerMess* m) {
  auto* c = static_cast<SipPsConn*>(conn->Self);
  if (c->Ps.CallState != Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE) return;
  for (void* ie = KerMessFindIe(m, SW_IE_STACK_DTMF_SYMBOL); ie;
       ie = KerMessFindNextIe(m, ie, SW_IE_STACK_DTMF_SYMBOL)) {
    // A record that is too short is skipped; the keys after it are still sent.
    if (KerIeHeader(ie)->Len < int32_t(sizeof(SW_S_STACK_DTMF_SYMBOL))) continue;
    auto* sym = static_cast<const SW_S_STACK_DTMF_SYMBOL*>(ie);
    KerMess* info = SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, SIP_E_MSG_METHOD_INFO);
    int32_t type = SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY;
    KerMessAddIe(&info, &type, SIP_IE_MSG_HF_CONTENT_TYPE, 4);
    // The key travels twice: as a structured element here and as the text of the body below.
    SIP_S_MSG_BODY_PBX_DTMF d{};
    d.Symbol = sym->Symbol;
    d.Duration = sym->Duration;
    KerMessAddIe(&info, &d, SIP_IE_MSG_BODY_PBX_DTMF, sizeof d);
    // SIP-Net writes only an SDP tree as body: the relay record goes as its text.
    const std::string body =
        std::string("Signal=") + sym->Symbol + "\r\nDuration=" + std::to_string(sym->Duration) + "\r\n";
    // The length is that of the finished text. Symbol 5 with duration 160 gives "Signal=5" and
    // "Duration=160", each with its line end, which is 10 + 14 = 24 bytes.
    const uint32_t len = uint32_t(body.size());
    KerMessAddIe(&info, &len, SIP_IE_MSG_HF_CONTENT_LENGTH, 4);
    KerMessAddIe(&info, body.data(), SIP_IE_MSG_BODY, int32_t(len));
    KerMessAddIe(&info, nullptr, IE_SIP_STACK_NO_RESPONSE, 0);
    SipPsConnSend(c, info);
  }
}
