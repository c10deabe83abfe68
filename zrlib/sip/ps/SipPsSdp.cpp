// The media side of a SIP-Ps connection: which SDP goes into which SIP message and which switch
// request a received SDP causes. The switch owns the RTP channel and writes and checks SDP; this
// file carries the descriptions between it and the peer: offer and answer of incoming and outgoing
// calls, early media, the short wait before the answer, re-INVITEs both ways and the peer's hold.
#include <cstring>
#include <utility>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/sip/ps/SipPs.h"

namespace {

using Cs = SIP_STACK_PS_E_CON_CALL_STATE;
using Sd = SIP_STACK_PS_E_SDP_STATE;

enum : uint32_t { kSlotMain = 0, kSlotReinvite = 1 };

void Own(void** slot, const void* ie) {
  KerIeCloneReplace(slot, ie);
}
void Drop(void** slot) {
  if (*slot) KerIeFree(*slot);
  *slot = nullptr;
}

const SIP_STACK_S_CFG_PS_SHARED* Shared(SipPsConn* c) {
  return c->SharedCfg && KerIeHeader(c->SharedCfg)->Len >= int32_t(sizeof(SIP_STACK_S_CFG_PS_SHARED))
             ? static_cast<const SIP_STACK_S_CFG_PS_SHARED*>(c->SharedCfg)
             : nullptr;
}

void* SdpOfInfo(void* info) {
  return info ? KerIeFindChild(info, SIP_PS_SDP_IE_SESSION) : nullptr;
}
// Two descriptions that differ at most in the origin's version: the switch repeats the answer it
// gave, its version counted up, when its media settle after the answer has gone out.
bool SameDescription(void* a, void* b) {
  if (!a || !b) return false;
  const TIEHeader* ha = KerIeHeader(a);
  if (memcmp(ha, KerIeHeader(b), sizeof(TIEHeader)) != 0) return false;
  auto* va = static_cast<SIP_PS_S_SDP_ORIGIN*>(KerIeFindChild(a, SIP_PS_SDP_IE_SESSION_ATTRIB));
  auto* vb = static_cast<SIP_PS_S_SDP_ORIGIN*>(KerIeFindChild(b, SIP_PS_SDP_IE_SESSION_ATTRIB));
  if (!va != !vb) return false;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  const size_t len = size_t(ha->Len);
  if (!va) return memcmp(pa, pb, len) == 0;
  // The bytes before the version and those after it.
  const size_t at = size_t(reinterpret_cast<uint8_t*>(&va->Version) - pa);
  if (at != size_t(reinterpret_cast<uint8_t*>(&vb->Version) - pb)) return false;
  const size_t after = at + sizeof va->Version;
  return memcmp(pa, pb, at) == 0 && memcmp(pa + after, pb + after, len - after) == 0;
}

// A change of the switch while the peer holds our answer and no re-INVITE can go yet: kept for
// one once the call is up. The latest description counts, so one that is the answer the peer
// holds again also drops a change kept before it (the switch went back to what the peer has).
void KeepChange(SipPsConn* c, void* s) {
  if (SameDescription(s, c->AnswerCopy))
    Drop(&c->StoredOffer);
  else
    Own(&c->StoredOffer, s);
}

// The switch came back to the description the peer holds before a change it announced went out:
// none goes.
void SettledBack(SipPsConn* c) {
  if (!c->StoredOffer || c->MediaChangeHeld) return;
  PsConnStackTimerStop(&c->Ps, kSlotMain);
  Drop(&c->StoredOffer);
}

// The switch's SDP of its last confirmation (the framework keeps its channel information).
void* ConfSdp(SipPsConn* c) {
  return SdpOfInfo(c->Ps.ChannelInfo);
}

SipPsSdpSelect Select(SipPsConn* c, int32_t type) {
  SipPsSdpSelect s{};
  s.SelectType = SIP_PS_SW_CHANNEL_SELECT_TYPE_SDP;
  s.Type = type;
  s.Flags = SIP_PS_SW_SDP_FLAG_PROGRESS_AV;
  if (c->TermPars.Progress_AV_FullOnly) s.Flags |= SIP_PS_SW_SDP_FLAG_PROGRESS_AV_FULL_ONLY;
  if (c->TermPars.AVPF_Supported) s.Flags |= SIP_PS_SW_SDP_FLAG_AVPF_SUPPORTED;
  if (c->TermPars.AVPF_Exclusive) s.Flags |= SIP_PS_SW_SDP_FLAG_AVPF_EXCLUSIVE;
  if (c->TermPars.SYMM_SEND_Exclusive) s.Flags |= SIP_PS_SW_SDP_FLAG_SYMM_SEND_EXCLUSIVE;
  const SIP_STACK_S_CFG_PS_SHARED* sh = Shared(c);
  s.SrtpMode = sh ? sh->SdpSrtpMode : 0;
  s.MptProfileId = -1;
  s.RecvMonitoring = SIP_PS_RECV_MONITORING_MS;
  return s;
}

void AddChildCopy(KerMess** slot, void** box, const void* ie) {
  auto* h = KerIeHeader(const_cast<void*>(ie));
  const int32_t len = h->Len;
  void* child = KerMessAddChildIe(slot, box, nullptr, h->Type, uint32_t(len));
  memcpy(child, ie, size_t(len));
}

// The channel information of the next ALLOC or REALLOC: the select values, the SDP that goes with
// them, the transport addresses of the SIP message being handled and the user.
void SetChannelInfo(SipPsConn* c, int32_t type, const void* sdp) {
  KerMess* scratch = KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 512);
  void* box = KerMessAddIe(&scratch, nullptr, SW_IE_CHANNEL_INFO, 0);
  SipPsSdpSelect s = Select(c, type);
  KerMessAddChildIe(&scratch, &box, &s, SW_IE_CHANNEL_SELECT_INFO, sizeof s);
  if (sdp && type != SIP_PS_SW_SDP_NO_OFFER && type != SIP_PS_SW_SDP_SEND_OFFER)
    AddChildCopy(&scratch, &box, sdp);
  const std::pair<int32_t, void*> addrs[] = {{SIP_PS_SW_IE_TCPUPD_LOCAL_ADDR, c->SessionLocalAddr},
                                             {SIP_PS_SW_IE_TCPUPD_PEER_ADDR, c->SessionPeerAddr}};
  const int32_t trans[] = {IE_SIP_STACK_TRANS_LOCAL_ADDR, IE_SIP_STACK_TRANS_PEER_ADDR};
  for (int i = 0; i < 2; ++i) {
    void* a = c->Current ? KerMessFindIe(c->Current, trans[i]) : nullptr;
    if (!a) a = addrs[i].second;
    if (!a) continue;
    const int32_t len = KerIeHeader(a)->Len;
    void* child = KerMessAddChildIe(&scratch, &box, nullptr, addrs[i].first, uint32_t(len));
    memcpy(child, a, size_t(len));
  }
  KerMessAddChildIe(&scratch, &box, &c->User, IE_SIP_STACK_USER_ID, sizeof c->User);
  PsConnSetChannelInfo(&c->Ps, KerIeDup(box));
  KerMessRelease(scratch);
}

// A message SIP-Ps builds for the switch itself: CR, own channel, the select info and the SDP.
KerMess* SwMsg(SipPsConn* c, uint16_t type) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, type, 512);
  KerMessAddIe(&m, &c->Ps.Cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &c->Ps.OwnChannel, SW_IE_OWN_CHANNEL, sizeof c->Ps.OwnChannel);
  return m;
}
void AddSelect(SipPsConn* c, KerMess** m, int32_t type, const void* sdp) {
  void* box = KerMessAddIe(m, nullptr, SW_IE_CHANNEL_INFO, 0);
  SipPsSdpSelect s = Select(c, type);
  KerMessAddChildIe(m, &box, &s, SW_IE_CHANNEL_SELECT_INFO, sizeof s);
  if (sdp) AddChildCopy(m, &box, sdp);
}
void ToSw(SipPsConn* c, KerMess* m) {
  PsConnPostToPort(&c->Ps, m, c->Ps.Stack->SwPort);
}

void CheckChannel(SipPsConn* c, int32_t type, const void* sdp) {
  KerMess* m = SwMsg(c, KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ);
  AddSelect(c, &m, type, sdp);
  ToSw(c, m);
}
void MediaChangedConf(SipPsConn* c, const IE_S_CAUSE* cause, int32_t type, const void* sdp) {
  KerMess* m = SwMsg(c, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF);
  if (cause)
    KerMessAddIe(&m, cause, CP_IE_CAUSE, sizeof *cause);
  else
    AddSelect(c, &m, type, sdp);
  ToSw(c, m);
}

void Realloc(SipPsConn* c, int32_t type, const void* sdp) {
  SetChannelInfo(c, type, sdp);
  PsConnChanRealloc(&c->Ps);
}

// The peer's offer goes to the switch; its answer comes with REALLOC_CHANNEL_CONF.
void ApplyOffer(SipPsConn* c) {
  Realloc(c, SIP_PS_SW_SDP_RECV_OFFER, c->PendingPeer);
  Drop(&c->PendingPeer);
  SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_CHECK_OFFER);
}

void PostAnswer(SipPsConn* c) {
  const int32_t status = c->PendingStatus;
  if (status < 0) return;
  SipPsConnRespond(c, status);
  if (status == SIP_E_MSG_STATUS_OK) {
    SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_STORE_CHANGES);
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT);
  }
}

void ProgressInfoInd(SipPsConn* c) {
  KerMess* m = PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_PROGRESS_INFO_IND);
  int32_t info = SIP_PS_CP_PROGRESS_INFO_IN_BAND_AVAILABLE;
  KerMessAddIe(&m, &info, PS_CP_IE_PROGRESS_INFO, 4);
  PsConnSendCp(&c->Ps, m);
}

const IE_S_CAUSE* MsgCause(KerMess* m) {
  return static_cast<const IE_S_CAUSE*>(PsMsgIe(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
}

// The handover offer waited for the channel: it goes now (the request's information is kept).
void RetryHandover(SipPsConn* c) {
  if (PsConnChanRealloc(&c->Ps))
    SipPsSdpSetState(c, c->Ps.CallState == SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT
                            ? Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN_CONNECTED
                            : Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN);
}

void OnAlloc(SipPsConn* c, KerMess* m) {
  if (const IE_S_CAUSE* cause = MsgCause(m)) {
    SipPsConnFail(c, cause);
    return;
  }
  if (c->SdpPhase == SIP_PS_SDP_PHASE_INCOMING &&
      c->SdpState == Sd::SIP_STACK_PS_E_SDP_STATE_IN_PENDING_REALLOC_CHAN) {
    RetryHandover(c);
  } else if (c->SdpPhase == SIP_PS_SDP_PHASE_INCOMING &&
             c->SdpState == Sd::SIP_STACK_PS_E_SDP_STATE_IN_ALLOC_CHAN) {
    if (c->OfferWanted) {
      Own(&c->OfferCopy, ConfSdp(c));
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_HAVE_MY_OFFER);
    } else {
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_MY_ANSWER);
    }
  } else if (c->SdpPhase == SIP_PS_SDP_PHASE_OUTGOING &&
             c->SdpState == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_ALLOC_CHAN) {
    if (c->OfferWanted) {
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_OFFER);
    } else {
      Own(&c->OfferCopy, ConfSdp(c));
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_OFFER);
    }
  }
  SipPsConnChannelReady(c);
}

void OnRealloc(SipPsConn* c, KerMess* m) {
  if (const IE_S_CAUSE* cause = MsgCause(m)) {
    const bool reinvite = c->SdpPhase == SIP_PS_SDP_PHASE_REINVITE;
    SipPsConnFail(c, cause);
    if (reinvite) {
      SipPsSdpSetActive(c);
      SipPsSdpSendStoredOffer(c);
    }
    return;
  }
  // An outgoing call's answer the switch has announced stays: its media change can overtake the
  // confirmation, which the framework hands on through the connection's own queue.
  void* s = ConfSdp(c);
  if (s && !(c->SdpPhase == SIP_PS_SDP_PHASE_OUTGOING && c->SwitchAnswered)) Own(&c->AnswerCopy, s);
  const uint8_t st = c->SdpState;
  switch (c->SdpPhase) {
    case SIP_PS_SDP_PHASE_INCOMING:
      if (st == Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN)
        SipPsSdpSetState(c, c->ProgressRequested ? Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_ANSWER
                                                 : Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_MY_ANSWER);
      else if (st == Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN_CONNECTED)
        SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_STORE_CHANGES);
      else if (st == Sd::SIP_STACK_PS_E_SDP_STATE_IN_PENDING_REALLOC_CHAN) {
        RetryHandover(c);
        return;
      }
      SipPsConnChannelReady(c);
      return;
    case SIP_PS_SDP_PHASE_OUTGOING:
      if (st != Sd::SIP_STACK_PS_E_SDP_STATE_OUT_SET_PEER_OFFER) return;
      if (c->PendingPeer) {
        c->SwitchAnswered = 0;
        Realloc(c, SIP_PS_SW_SDP_RECV_OFFER, c->PendingPeer);
        Drop(&c->PendingPeer);
        return;
      }
      if (c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS_CHECK) {
        ProgressInfoInd(c);
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS);
        SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_OFFER);
      } else if (c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT_CHECK) {
        SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_ANSWER);
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT);
        PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_CONNECT_IND));
      } else {
        SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_OFFER);
      }
      return;
    case SIP_PS_SDP_PHASE_REINVITE:
      if (st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_CHECK_OFFER) {
        SipPsConnRespond(c, SIP_E_MSG_STATUS_OK);
        SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE_ACK);
        SipPsSdpSetActive(c);
      } else if (st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_TERMINATE) {
        SipPsSdpSetActive(c);
      }
      return;
    default:
      return;
  }
}

void OnCheck(SipPsConn* c, KerMess* m) {
  if (const IE_S_CAUSE* cause = MsgCause(m)) {
    SipPsConnFail(c, cause);
    return;
  }
  const uint8_t st = c->SdpState;
  if (c->SdpPhase == SIP_PS_SDP_PHASE_INCOMING && st == Sd::SIP_STACK_PS_E_SDP_STATE_IN_CHECK_PEER_ANSWER) {
    PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_CONNECT_CONF));
    SipPsConnEnterActive(c);
    return;
  }
  if (c->SdpPhase != SIP_PS_SDP_PHASE_OUTGOING || st != Sd::SIP_STACK_PS_E_SDP_STATE_OUT_CHECK_PEER_ANSWER)
    return;
  if (c->PendingPeer) {
    CheckChannel(c, c->BeforeFinal ? SIP_PS_SW_SDP_RECV_EARLY_ANSWER : SIP_PS_SW_SDP_RECV_ANSWER,
                 c->PendingPeer);
    Drop(&c->PendingPeer);
    return;
  }
  switch (c->Ps.CallState) {
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS_CHECK:
      ProgressInfoInd(c);
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS);
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_ANSWER);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_PROGRESS:
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_ANSWER);
      return;
    case Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT_CHECK:
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_STORE_CHANGES);
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT);
      PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_CONNECT_IND));
      return;
    default:
      return;
  }
}

// The ACK of a 200 that offered goes with the switch's answer; the call is up.
void AckWithAnswer(SipPsConn* c) {
  PsConnStackTimerStop(&c->Ps, kSlotMain);
  c->AckWaiting = 0;
  if (c->Ps.CallState != Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_CONNECT) return;
  SipPsConnRequest(c, SIP_E_MSG_METHOD_ACK, false);
  SipPsConnEnterActive(c);
}

// The switch produced a new description (its CHANNEL_MEDIA_CHANGED_REQ when request); returns 1
// when the request must wait for a re-INVITE's result.
int SwitchSdp(SipPsConn* c, void* s, bool request) {
  const uint8_t st = c->SdpState;
  switch (c->SdpPhase) {
    case SIP_PS_SDP_PHASE_INCOMING:
      switch (st) {
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN:
          Own(&c->AnswerCopy, s);
          SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN_CONNECTED);
          return 0;
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_ALLOC_CHAN:
          // The switch answers right behind its confirmation, which the framework hands on
          // through the connection's own queue: the answer may come first.
          if (!c->OfferWanted) Own(&c->AnswerCopy, s);
          return 0;
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_MY_ANSWER:
          Own(&c->AnswerCopy, s);
          return 0;
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_ANSWER:
          if (c->EarlyAnswerSent) {
            // The caller has our answer in a provisional response and takes no second one (a 2xx
            // repeats the answer of a 1xx): the change waits for a re-INVITE once the call is up,
            // as between the 200 and the ACK. The switch placing the channel's media while CP's
            // connect is on its way (direct media: the callee's address) comes here.
            KeepChange(c, s);
            return 0;
          }
          Own(&c->AnswerCopy, s);
          PostAnswer(c);
          return 0;
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_CONNECT:
          PsConnStackTimerStop(&c->Ps, kSlotMain);
          Own(&c->AnswerCopy, s);
          PostAnswer(c);
          return 0;
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_STORE_CHANGES:
          // Between our 2xx and its ACK: the answer sent again with a new version is no change to
          // offer (it went out as a re-INVITE the caller did not expect).
          KeepChange(c, s);
          return 0;
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_OFFER:
          Own(&c->StoredOffer, s);
          return 0;
        case Sd::SIP_STACK_PS_E_SDP_STATE_IN_HAVE_MY_OFFER:
          Own(&c->OfferCopy, s);
          return 0;
        default:
          return 0;
      }
    case SIP_PS_SDP_PHASE_OUTGOING:
      if (st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_STORE_CHANGES) {
        Own(&c->StoredOffer, s);
        return 1;
      }
      if (st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_OFFER ||
          st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_SET_PEER_OFFER ||
          st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_ANSWER)
        Own(&c->AnswerCopy, s);
      if (st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_SET_PEER_OFFER ||
          st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_ANSWER)
        c->SwitchAnswered = 1;  // its answer to the peer's offer, not only its confirmation
      if (c->AckWaiting) AckWithAnswer(c);
      return 0;
    case SIP_PS_SDP_PHASE_ACTIVE:
      if (c->Ps.CallState != Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE) return 0;
      // The description the peer holds, sent again with a new version (a tone that joined the
      // channel's mixer and left it), is no change: a re-INVITE would only drop peers that take none.
      if (SameDescription(s, c->AnswerCopy) || SameDescription(s, c->OfferCopy)) {
        SettledBack(c);
        return 0;
      }
      Own(&c->StoredOffer, s);
      if (!request) {
        // An announced change waits a moment (PS_SDP_TIMER) for the next: the switch announces
        // each step while call control disconnects and connects the channels of a call being
        // answered (the channel standing alone, then joined again), and only the latest goes out.
        PsConnStackTimerStart(&c->Ps, kSlotMain, KER_MESS_ENUM_SIP_STACK_PS_SDP_TIMER, SIP_PS_SDP_ANSWER_WAIT_MS);
        return 0;
      }
      c->MediaChangeHeld = 1;
      SipPsSdpSendStoredOffer(c);
      return 1;
    case SIP_PS_SDP_PHASE_REINVITE:
      if (st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_CHECK_OFFER ||
          st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_TERMINATE) {
        Own(&c->AnswerCopy, s);
        return 0;
      }
      if (st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_OUT_POST_OFFER ||
          st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_OUT_WAIT_ANSWER) {
        // Our re-INVITE is out with an earlier description: the change goes in the next one once
        // the peer has answered (the latest counts; none when it is what the peer then holds). A
        // request confirmed now would leave the peer with the earlier description while the switch
        // takes the change as made (direct media: the peer kept sending to the other side's old
        // address).
        Own(&c->StoredOffer, s);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

void MediaError(SipPsConn* c) {
  const uint8_t st = c->Ps.CallState;
  const bool active = st == Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE;
  if (!active && st != Cs::SIP_STACK_PS_E_CON_CALL_STATE_DISCONNECT_TONE &&
      st != Cs::SIP_STACK_PS_E_CON_CALL_STATE_BYE)
    return;
  SipPsCauseFromCpValue(c, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  if (active) SipPsConnRequest(c, SIP_E_MSG_METHOD_BYE, true);
  SipPsConnGoClearing(c);
}

}  // namespace

void SipPsSdpSetState(SipPsConn* c, uint8_t state) {
  if (c->SdpState == state) return;
  PsStack* s = c->Ps.Stack;
  if (s->ConnTraceId && KerTraceIsOn(s->ConnTraceId)) {
    APIPSCOMMON_S_TRACE_CON rec{c->Ps.Port->VirtAddr, c->Ps.Cr,    s->StackId, SIP_PS_CON_STATE_TYPE_SIP_SDP,
                                s->ConnCount,         c->SdpState, state};
    KerTraceWriteData(s->ConnTraceId, &rec, sizeof rec);
  }
  c->SdpState = state;
}

void SipPsSdpSetActive(SipPsConn* c) {
  c->SdpPhase = SIP_PS_SDP_PHASE_ACTIVE;
  SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_ACTIVE);
}

void SipPsSdpStartIncoming(SipPsConn* c, KerMess* invite) {
  void* sdp = KerMessFindIe(invite, SIP_PS_SDP_IE_SESSION);
  c->SdpPhase = SIP_PS_SDP_PHASE_INCOMING;
  c->OfferWanted = sdp ? 0 : 1;
  SetChannelInfo(c, sdp ? SIP_PS_SW_SDP_RECV_OFFER : SIP_PS_SW_SDP_SEND_OFFER, sdp);
  SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_ALLOC_CHAN);
  PsConnChanAlloc(&c->Ps);
}

void SipPsSdpStartOutgoing(SipPsConn* c) {
  const SIP_STACK_S_CFG_PS_SHARED* sh = Shared(c);
  const bool give = sh && sh->SdpGiveOffer;
  c->SdpPhase = SIP_PS_SDP_PHASE_OUTGOING;
  c->OfferWanted = give ? 0 : 1;
  SetChannelInfo(c, give ? SIP_PS_SW_SDP_SEND_OFFER : SIP_PS_SW_SDP_NO_OFFER, nullptr);
  SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_ALLOC_CHAN);
  PsConnChanAlloc(&c->Ps);
}

void SipPsSdpOnChannel(SipPsConn* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC:
      OnAlloc(c, m);
      return;
    case KER_MESS_ENUM_APIPSCOMMON_CHANNEL_REALLOC:
      OnRealloc(c, m);
      return;
    case KER_MESS_ENUM_APIPSCOMMON_CHANNEL_CHECK:
      OnCheck(c, m);
      return;
    default:
      return;
  }
}

void SipPsSdpOnSw(SipPsConn* c, KerMess* m) {
  switch (m->Id) {
    case SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND:
    case SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ: {
      int held = 0;
      if (void* s = SdpOfInfo(KerMessFindIe(m, SW_IE_CHANNEL_INFO)))
        held = SwitchSdp(c, s, m->Id == SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ);
      if (m->Id == SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ) {
        if (held)
          c->MediaChangeHeld = 1;
        else
          MediaChangedConf(c, nullptr, SIP_PS_SW_SDP_RECV_ANSWER, nullptr);
      }
      if (m->Id == SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ) return;
      [[fallthrough]];
    }
    case SIP_PS_SW_CHANNEL_MEDIA_INFO_IND:
      if (void* info = KerMessFindIe(m, SIP_PS_CP_IE_CALL_LEG_STACK_INFO)) {
        KerMess* i = PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_CALL_LEG_STACK_INFO_IND);
        KerMessAddIeCopy(&i, info);
        PsConnSendCp(&c->Ps, i);
      }
      return;
    case SIP_PS_SW_CHANNEL_MEDIA_ERROR_IND:
      MediaError(c);
      return;
    case SIP_PS_SW_CHANNEL_MEDIA_STATE_IND:
      SipPsKaMediaState(c, m);
      return;
    default:
      return;
  }
}

void SipPsSdpFromSip(SipPsConn* c, KerMess* m) {
  void* s = KerMessFindIe(m, SIP_PS_SDP_IE_SESSION);
  if (!s) return;
  switch (c->SdpState) {
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_PEER_ANSWER:
      CheckChannel(c, SIP_PS_SW_SDP_RECV_ANSWER, s);
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_CHECK_PEER_ANSWER);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_ANSWER:
      CheckChannel(c, c->BeforeFinal ? SIP_PS_SW_SDP_RECV_EARLY_ANSWER : SIP_PS_SW_SDP_RECV_ANSWER, s);
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_CHECK_PEER_ANSWER);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_OUT_CHECK_PEER_ANSWER:
    case Sd::SIP_STACK_PS_E_SDP_STATE_OUT_SET_PEER_OFFER:
    case Sd::SIP_STACK_PS_E_SDP_STATE_ACTIVE:
      Own(&c->PendingPeer, s);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_OFFER:
      c->SwitchAnswered = 0;
      Realloc(c, SIP_PS_SW_SDP_RECV_OFFER, s);
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_SET_PEER_OFFER);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_RE_OUT_WAIT_ANSWER:
      Own(&c->AnswerCopy, s);
      return;
    default:
      return;
  }
}

namespace {
int32_t MethodOf(KerMess* m) {
  if (void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD))
    if (auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)))
      return base->Method;
  return -1;
}

}  // namespace

// Offers and answers go only where they belong: an offer into an INVITE, our answer to a peer's
// offer into the ACK, and into responses only to an INVITE (a response built while no request is
// at hand answers the pending INVITE). A BYE, INFO or OPTIONS meanwhile goes without.
void SipPsSdpAttach(SipPsConn* c, KerMess** slot) {
  KerMess* m = *slot;
  const void* sdp = nullptr;
  const uint8_t st = c->SdpState;
  if (m->Id == KER_MESS_ENUM_SIP_STACK_SEND_REQUEST) {
    const int32_t method = MethodOf(m);
    if (method != SIP_E_MSG_METHOD_INVITE && method != SIP_E_MSG_METHOD_ACK) return;
    if ((method == SIP_E_MSG_METHOD_ACK) != (st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_ANSWER)) return;
    if (st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_OFFER) {
      sdp = c->OfferCopy;
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_OUT_WAIT_PEER_ANSWER);
    } else if (st == Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_ANSWER) {
      sdp = c->AnswerCopy;
    } else if (st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_OUT_POST_OFFER) {
      sdp = c->OfferCopy;
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_RE_OUT_WAIT_ANSWER);
    }
  } else if (m->Id == KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE) {
    if (c->Current && c->Current->Id == KER_MESS_ENUM_SIP_STACK_RECV_REQUEST &&
        MethodOf(c->Current) != SIP_E_MSG_METHOD_INVITE)
      return;
    int32_t status = -1;
    if (void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD))
      if (auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)))
        status = base->Status;
    switch (st) {
      case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_ANSWER:
        if (status == SIP_E_MSG_STATUS_TRYING || status == SIP_E_MSG_STATUS_RINGING ||
            status == SIP_E_MSG_STATUS_SESSION_PROGRESS || status == SIP_E_MSG_STATUS_OK)
          sdp = c->AnswerCopy;
        if (sdp && status != SIP_E_MSG_STATUS_OK) c->EarlyAnswerSent = 1;
        break;
      case Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_CONNECT:
      case Sd::SIP_STACK_PS_E_SDP_STATE_IN_STORE_CHANGES:
      case Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_CHECK_OFFER:
      case Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_TERMINATE:
        sdp = c->AnswerCopy;
        break;
      case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_OFFER:
        sdp = c->OfferCopy;
        break;
      default:
        break;
    }
    // Only a response that can carry a description gets one: a refusal goes without.
    if (status >= SIP_E_MSG_STATUS_MULTIPLE_CHOICES) sdp = nullptr;
  }
  if (sdp) KerMessAddIeCopy(slot, sdp);
}

// The INVITE of a Replaces session: its offer takes over the existing channel.
void SipPsSdpReplacesInvite(SipPsConn* c, KerMess* m) {
  void* sdp = KerMessFindIe(m, SIP_PS_SDP_IE_SESSION);
  if (!sdp) {
    IE_S_CAUSE cause{};
    cause.Type = CP_E_CAUSE_TYPE_NONE;
    cause.Value = CP_E_CAUSE_DESTINATION_INCOMPATIBLE;
    SipPsConnFail(c, &cause);
    return;
  }
  c->SdpPhase = SIP_PS_SDP_PHASE_INCOMING;
  c->OfferWanted = 0;
  c->EarlyAnswerSent = 0;  // the replacing dialog has had no answer of ours yet
  SetChannelInfo(c, SIP_PS_SW_SDP_RECV_HANDOVER_OFFER, sdp);
  if (PsConnChanRealloc(&c->Ps))
    SipPsSdpSetState(c, c->Ps.CallState == Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_WAIT_REPLACES_CONNECT
                            ? Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN_CONNECTED
                            : Sd::SIP_STACK_PS_E_SDP_STATE_IN_REALLOC_CHAN);
  else
    SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_PENDING_REALLOC_CHAN);
}

void SipPsSdpConnect(SipPsConn* c) {
  if (c->SdpPhase != SIP_PS_SDP_PHASE_INCOMING) return;
  c->PendingStatus = SIP_E_MSG_STATUS_OK;
  c->ConnectRequested = 1;
  switch (c->SdpState) {
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_ANSWER:
      // Once the caller has our answer in a provisional response the 200 must carry the same one
      // (a later change of the switch goes out as a re-INVITE after the ACK): nothing to wait for.
      if (c->EarlyAnswerSent) {
        PostAnswer(c);
        return;
      }
      [[fallthrough]];
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_MY_ANSWER:
      // The switch may still improve its answer: it gets a moment before the 200 goes.
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_CONNECT);
      PsConnStackTimerStart(&c->Ps, kSlotMain, KER_MESS_ENUM_SIP_STACK_PS_SDP_TIMER,
                            SIP_PS_SDP_ANSWER_WAIT_MS);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_STORE_CHANGES:
      PostAnswer(c);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_HAVE_MY_OFFER:
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_OFFER:
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_OFFER);
      SipPsConnRespond(c, SIP_E_MSG_STATUS_OK);
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_PEER_ANSWER);
      SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_CONNECT);
      return;
    default:
      return;
  }
}

void SipPsSdpProgress(SipPsConn* c) {
  if (c->SdpPhase != SIP_PS_SDP_PHASE_INCOMING) return;
  c->ProgressRequested = 1;
  c->PendingStatus = SIP_E_MSG_STATUS_SESSION_PROGRESS;
  switch (c->SdpState) {
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_MY_ANSWER:
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_ANSWER);
      if (c->AnswerCopy) PostAnswer(c);  // the answer is here already
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_ANSWER:
      PostAnswer(c);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_HAVE_MY_OFFER:
      SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_OFFER);
      SipPsConnRespond(c, SIP_E_MSG_STATUS_SESSION_PROGRESS);
      return;
    case Sd::SIP_STACK_PS_E_SDP_STATE_IN_POST_MY_OFFER:
      SipPsConnRespond(c, SIP_E_MSG_STATUS_SESSION_PROGRESS);
      return;
    default:
      return;
  }
}

// The switch confirms the 200's offer before the channel's media are placed: the description of
// its confirmation names no address of a channel that stands alone (no port, the stream refused),
// and its answer follows as a media change once CP has connected the channel. CP's connect and
// that change come from two threads in either order: an ACK sent before the change carried the
// refusal, and the callee had the answer only by a re-INVITE it did not expect. So the ACK waits
// for the change, PS_SDP_TIMER at most, then goes with what the switch gave.
void SipPsSdpConnectResp(SipPsConn* c) {
  if (c->AckWaiting) return;
  if (c->SdpPhase != SIP_PS_SDP_PHASE_OUTGOING || c->SdpState != Sd::SIP_STACK_PS_E_SDP_STATE_OUT_POST_MY_ANSWER ||
      c->SwitchAnswered) {
    SipPsConnRequest(c, SIP_E_MSG_METHOD_ACK, false);  // with our answer when the 200 offered
    SipPsConnEnterActive(c);
    return;
  }
  c->AckWaiting = 1;
  PsConnStackTimerStart(&c->Ps, kSlotMain, KER_MESS_ENUM_SIP_STACK_PS_SDP_TIMER, SIP_PS_SDP_ANSWER_WAIT_MS);
}

void SipPsSdpTimer(SipPsConn* c) {
  if (c->SdpPhase == SIP_PS_SDP_PHASE_INCOMING && c->SdpState == Sd::SIP_STACK_PS_E_SDP_STATE_IN_WAIT_CONNECT)
    PostAnswer(c);
  else if (c->AckWaiting)
    AckWithAnswer(c);
  else if (c->SdpPhase == SIP_PS_SDP_PHASE_ACTIVE)
    SipPsSdpSendStoredOffer(c);  // the announced change settled
}

int SipPsSdpReinviteIn(SipPsConn* c, KerMess* m) {
  if (!c->PendingPeer) {
    SipPsConnRespond(c, SIP_E_MSG_STATUS_BAD_REQUEST);
    return 0;
  }
  const bool hold = KerIeFindChild(c->PendingPeer, SIP_PS_SDP_IE_HOLD_STATE) != nullptr;
  if (c->HeldByPeer && hold) {
    // Already held: a second hold changes nothing the peer could mean.
    Drop(&c->PendingPeer);
    SipPsConnRespond(c, SIP_E_MSG_STATUS_BAD_REQUEST);
    return 0;
  }
  c->SdpPhase = SIP_PS_SDP_PHASE_REINVITE;
  // Its answer may come after CP's or the switch's: it names this INVITE's transaction.
  if (auto* ta = static_cast<const SIP_STACK_S_TRACE_ADDR*>(
          PsMsgIe(m, IE_SIP_STACK_TRACE_ADDR, sizeof(SIP_STACK_S_TRACE_ADDR)))) {
    c->InviteTrace = *ta;
    c->HasInviteTrace = 1;
  }
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_IN_REINVITE);
  if (!c->HeldByPeer && !hold) {
    ApplyOffer(c);
  } else if (hold) {
    PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, SIP_PS_CP_HOLD_IND));
    SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_PENDING_HOLD);
  } else {
    PsConnSendCp(&c->Ps, PsConnCpMsgCreate(&c->Ps, KER_MESS_ENUM_CP_CP_RETRIEVE_IND));
    SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_PENDING_RETRIEVE);
  }
  return 1;
}

void SipPsSdpHoldResp(SipPsConn* c, KerMess* m) {
  const uint8_t st = c->SdpState;
  const bool hold = st == Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_PENDING_HOLD;
  if (!hold && st != Sd::SIP_STACK_PS_E_SDP_STATE_RE_IN_PENDING_RETRIEVE) return;
  const bool accept = hold ? m->Id == KER_MESS_ENUM_CP_CP_HOLD_ACCEPT_RESP
                           : m->Id == KER_MESS_ENUM_CP_CP_RETRIEVE_ACCEPT_RESP;
  const bool reject = hold ? m->Id == KER_MESS_ENUM_CP_CP_HOLD_REJECT_RESP
                           : m->Id == KER_MESS_ENUM_CP_CP_RETRIEVE_REJECT_RESP;
  if (accept) {
    c->HeldByPeer = hold ? 1 : 0;
    ApplyOffer(c);
  } else if (reject) {
    // The refused change leaves the media as they were: the call is back where it stood, so
    // the peer's next re-INVITE is served instead of meeting 500 until the call ends.
    SipPsConnRespond(c, SIP_E_MSG_STATUS_NOT_ACCEPTABLE_HERE);
    Drop(&c->PendingPeer);
    SipPsSdpSetActive(c);
    SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE);
  }
}

void SipPsSdpSendStoredOffer(SipPsConn* c) {
  if (!c->StoredOffer) return;
  if (c->Ps.CallState != Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE) {
    Drop(&c->StoredOffer);
    return;
  }
  // A kept change that is the description the peer holds (our answer or offer, at most its
  // version counted up) is none: no re-INVITE, and a switch request held for it is confirmed.
  if (SameDescription(c->StoredOffer, c->AnswerCopy) || SameDescription(c->StoredOffer, c->OfferCopy)) {
    Drop(&c->StoredOffer);
    if (c->MediaChangeHeld) {
      c->MediaChangeHeld = 0;
      MediaChangedConf(c, nullptr, SIP_PS_SW_SDP_RECV_ANSWER, nullptr);
    }
    return;
  }
  PsConnStackTimerStop(&c->Ps, kSlotMain);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_OUT_REINVITE);
  c->SdpPhase = SIP_PS_SDP_PHASE_REINVITE;
  SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_RE_OUT_POST_OFFER);
  Drop(&c->OfferCopy);
  Drop(&c->AnswerCopy);  // the peer's answer to this offer replaces it, or the 200 brought none
  c->OfferCopy = c->StoredOffer;
  c->StoredOffer = nullptr;
  c->ReinviteForRequest = c->MediaChangeHeld;
  SipPsConnRequest(c, SIP_E_MSG_METHOD_INVITE, false);
  PsConnStackTimerStart(&c->Ps, kSlotReinvite, KER_MESS_ENUM_SIP_STACK_PS_OUT_REINVITE_TIMER,
                        SIP_PS_REINVITE_MS);
}

void SipPsSdpReinviteResult(SipPsConn* c, KerMess* m, int32_t status) {
  PsConnStackTimerStop(&c->Ps, kSlotReinvite);
  // A request of the switch that came while this re-INVITE was out is answered by the next one.
  if (c->ReinviteForRequest || !c->MediaChangeHeld) {
    if (status == SIP_E_MSG_STATUS_OK) {
      MediaChangedConf(c, nullptr, SIP_PS_SW_SDP_RECV_ANSWER, c->AnswerCopy);
    } else {
      IE_S_CAUSE cause{};
      SipPsCauseFromSip(c, m, &cause);
      MediaChangedConf(c, &cause, 0, nullptr);
    }
    c->MediaChangeHeld = 0;
  }
  c->ReinviteForRequest = 0;
  SipPsSdpSetActive(c);
  if (status == SIP_E_MSG_STATUS_OK) SipPsConnRequest(c, SIP_E_MSG_METHOD_ACK, false);
  SipPsConnSetCallState(c, Cs::SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE);
  // A request kept meanwhile goes at once (the switch waits for it), an announced change once it
  // has settled.
  if (c->MediaChangeHeld)
    SipPsSdpSendStoredOffer(c);
  else if (c->StoredOffer)
    PsConnStackTimerStart(&c->Ps, kSlotMain, KER_MESS_ENUM_SIP_STACK_PS_SDP_TIMER, SIP_PS_SDP_ANSWER_WAIT_MS);
}

void SipPsSdpClearing(SipPsConn* c) {
  PsConnStackTimerStop(&c->Ps, kSlotMain);
  SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_CLEARING);
}

void SipPsSdpReset(SipPsConn* c, bool freeChannel) {
  if (freeChannel) PsConnChanFreeNoSuspend(&c->Ps);
  SipPsSdpFree(c);
  c->PendingStatus = -1;
  c->EarlyAnswerSent = 0;
  c->SwitchAnswered = c->AckWaiting = 0;
  c->ReinviteForRequest = 0;
  c->SdpPhase = SIP_PS_SDP_PHASE_NONE;
  SipPsSdpSetState(c, Sd::SIP_STACK_PS_E_SDP_STATE_IDLE);
}

void SipPsSdpFree(SipPsConn* c) {
  for (void** copy : {&c->StoredOffer, &c->PendingPeer, &c->OfferCopy, &c->AnswerCopy}) Drop(copy);
}

// ---- media keep-alive ----

namespace {

enum : uint32_t { kSlotKeepAlive = 3 };

void KaSet(SipPsConn* c, uint8_t state) {
  if (c->KaState == state) return;
  PsStack* s = c->Ps.Stack;
  if (s->ConnTraceId && KerTraceIsOn(s->ConnTraceId)) {
    APIPSCOMMON_S_TRACE_CON rec{c->Ps.Port->VirtAddr, c->Ps.Cr,   s->StackId, SIP_PS_CON_STATE_TYPE_SIP_KA,
                                s->ConnCount,         c->KaState, state};
    KerTraceWriteData(s->ConnTraceId, &rec, sizeof rec);
  }
  c->KaState = state;
}

// A silent call is asked whether the peer is still there.
void Probe(SipPsConn* c) {
  KaSet(c, SIP_PS_KA_PENDING_OPTIONS);
  PsConnStackTimerStart(&c->Ps, kSlotKeepAlive, KER_MESS_ENUM_SIP_STACK_PS_KEEP_ALIVE_TIMER,
                        SIP_PS_KA_PROBE_MS);
  SipPsConnRequest(c, SIP_E_MSG_METHOD_OPTIONS, false);
  ++c->PendingOptions;
}

void PeerGone(SipPsConn* c) {
  SipPsCauseFromCpValue(c, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  SipPsConnGoClearing(c);
}

}  // namespace

void SipPsKaCallStateChanged(SipPsConn* c, uint8_t oldState, uint8_t newState) {
  const uint8_t active = SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE;
  if (newState == active && oldState != active) {
    if (c->MediaStreaming) {
      KaSet(c, SIP_PS_KA_ACTIVE);
    } else {
      KaSet(c, SIP_PS_KA_WAIT_STREAM);
      PsConnStackTimerStart(&c->Ps, kSlotKeepAlive, KER_MESS_ENUM_SIP_STACK_PS_KEEP_ALIVE_TIMER,
                            SIP_PS_KA_WAIT_STREAM_MS);
    }
  } else if (oldState == active && newState != active) {
    PsConnStackTimerStop(&c->Ps, kSlotKeepAlive);
    KaSet(c, SIP_PS_KA_IDLE);
  }
}

void SipPsKaMediaState(SipPsConn* c, KerMess* m) {
  void* info = KerMessFindIe(m, SW_IE_CHANNEL_INFO);
  void* st = info ? KerIeFindChild(info, SIP_PS_SW_IE_MEDIA_STATE_INFO) : nullptr;
  if (!st) st = KerMessFindIe(m, SIP_PS_SW_IE_MEDIA_STATE_INFO);
  const bool streaming = st && KerIeHeader(st)->Len >= 4 && *static_cast<int32_t*>(st) != 0;
  if (streaming) {
    if (c->MediaStreaming) return;
    c->MediaStreaming = 1;
    if (c->KaState == SIP_PS_KA_WAIT_STREAM || c->KaState == SIP_PS_KA_PENDING_OPTIONS ||
        c->KaState == SIP_PS_KA_TIMING) {
      KaSet(c, SIP_PS_KA_ACTIVE);
      PsConnStackTimerStop(&c->Ps, kSlotKeepAlive);
    }
    return;
  }
  if (!c->MediaStreaming) return;
  c->MediaStreaming = 0;
  if (c->KaState == SIP_PS_KA_ACTIVE) Probe(c);
}

void SipPsKaTimer(SipPsConn* c) {
  if (c->Ps.CallState != SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE) return;
  if (c->KaState == SIP_PS_KA_WAIT_STREAM || c->KaState == SIP_PS_KA_TIMING)
    Probe(c);
  else if (c->KaState == SIP_PS_KA_PENDING_OPTIONS)
    PeerGone(c);  // no answer: the peer is gone, and a BYE would find nobody
}

// Only answers to our OPTIONS count; of those only the ones that say the dialog is gone (408, 481)
// end the call: a peer that does not support OPTIONS in a dialog (405, 501) is still there.
int SipPsKaResponse(SipPsConn* c, int32_t method, int32_t status) {
  if (c->PendingOptions <= 0 || method != SIP_E_MSG_METHOD_OPTIONS) return 0;
  if (status < SIP_E_MSG_STATUS_OK) return 1;
  if (--c->PendingOptions > 0) return 1;
  if (status == SIP_E_MSG_STATUS_REQUEST_TIMEOUT || status == SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST) {
    if (c->Ps.CallState == SIP_STACK_PS_E_CON_CALL_STATE_ACTIVE) PeerGone(c);
    return 1;
  }
  if (c->KaState == SIP_PS_KA_PENDING_OPTIONS) KaSet(c, SIP_PS_KA_TIMING);  // the running timer probes again
  return 1;
}
