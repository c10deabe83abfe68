/*
 * Runs the SDP negotiation of a single call leg from text to text, without a channel around it. A
 * port is made from a configuration and a leg is initialised on it; the leg then answers an offer,
 * or makes one and applies the answer, and SwSdpLegText writes the outcome. The steps share the
 * leg's active state and its three media, and the peer's last description stays in the leg for the
 * text of refused media. An offer made from another leg links the media of both, so an answer on
 * one side decides the other again.
 */
#include "zrlib/switch/sdp/SwSdpLeg.h"

#include <cstring>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/sip/sdp/SdpWriter.h"
#include "zrlib/switch/sdp/SwSdpCrypto.h"
#include "zrlib/switch/sdp/SwSdpMediaPath.h"
#include "zrlib/switch/sdp/SwSdpOffer.h"

namespace {

// The first connection address of a description (session level, else the first media's).
bool PeerAddressOf(void* session, NET_S_IP_ADDR* out) {
  auto* c = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(session, SDP_IE_SESSION_CONN_ADDR));
  if (!c || !c->IpAddr.Version)
    if (void* m = KerIeFindChild(session, SDP_IE_MEDIA))
      c = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(m, SDP_IE_MEDIA_CONN_ADDR));
  if (!c || !c->IpAddr.Version) return false;
  *out = c->IpAddr;
  return true;
}

// Starts the active state anew and settles the local address. Without a given address it is
// derived from the peer's, which takes an offer: SwSdpLegOffer and SwSdpLegOfferFrom pass no
// session, so with a null local they end in cause 12.
bool SetLocal(SwSdpLeg* leg, const SW_S_CHANNEL_SELECT_SDP* select, void* peerSession,
              const NET_S_IP_ADDR* local) {
  SwSdpState* s = &leg->Active;
  SwSdpStateNew(s);
  if (!local) {
    NET_S_IP_ADDR peer{};
    if (!peerSession || !PeerAddressOf(peerSession, &peer)) return false;
    return SwSdpStateFromRequest(s, select, peerSession, &peer) != 0;
  }
  SwSdpStateSelect(s, select, peerSession);
  s->Flags |= SW_SDP_CHANNEL_FLAG_AVPF_EXCLUDE_NACK_PLI;
  return SwSdpStateSetLocal(s, local) != 0;
}

// The cause of the leg from its media: a failed audio medium fails the leg; video or text fail it
// only when nothing succeeded.
int32_t CauseOf(SwSdpLeg* leg) {
  // With good audio and failed video the cause is 0; with failed audio and good video it is the
  // audio's; with failed video alone it is the video's. A leg without any present medium is
  // incompatible.
  int32_t firstFailure = 0;
  bool anyGood = false;
  for (int t = 0; t < 3; ++t) {
    if (!leg->Present[t]) continue;
    // A failure of the active stream goes before the result kept on the medium itself.
    int32_t r = leg->Media[t].Active.Result > SW_RESULT_SUCCESS_MAX ? leg->Media[t].Active.Result
                                                                    : leg->Media[t].Result;
    if (r <= SW_RESULT_SUCCESS_MAX) {
      anyGood = true;
      continue;
    }
    if (t == SW_MEDIA_AUDIO) return SwSdpCauseOfResult(r);
    if (!firstFailure) firstFailure = SwSdpCauseOfResult(r);
  }
  if (!anyGood) return firstFailure ? firstFailure : SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
  return 0;
}

// Opens a new message with the session header; the caller releases *out. Each call uses up a
// version: the first description after SwSdpLegInit carries 1, the next 2, even when nothing
// changed between them.
void* BeginDescription(SwSdpLeg* leg, SwSdpState* s, KerMess** out) {
  *out = KerMessAlloc(1024);
  void* session = KerMessAddIe(out, nullptr, SDP_IE_SESSION, 0);
  SwRtpProfile* p = SwSdpStatePortProfile(s);
  KerStrSlice name;
  if (p && KerIeFindChildStr(p->View.Session, SDP_IE_SESSION_NAME, &name))
    KerMessAddChildStrSlice(out, &session, SDP_IE_SESSION_NAME, name);
  SDP_S_SESSION_ATTRIB a;
  SdpSessionAttribInit(&a);
  a.Version = leg->Version++;
  KerMessAddChildIe(out, &session, &a, SDP_IE_SESSION_ATTRIB, sizeof a);
  SwSdpStateAddOrigin(s, out, &session);
  return session;
}

// Whether the description has a media line of the type, with or without codecs we know.
bool HasMediaType(void* session, int32_t type) {
  for (void* m = KerIeFindChild(session, SDP_IE_MEDIA); m; m = KerIeFindNextChild(session, m, SDP_IE_MEDIA))
    if (SDP_S_MEDIA_ATTRIB* a = SdpMediaAttrib(m); a && a->Type == type) return true;
  return false;
}

}  // namespace

SW2_S_SDP_PORT_ITF_INFO SwSdpLegInterface(const char* ip, int32_t from, int32_t to) {
  SW2_S_SDP_PORT_ITF_INFO i{};
  NetAddrFromText(&i.IpAddr, ip, -1);
  i.AddrMode = NET_PUBLIC_ADDR_NONE;
  i.PortFrom = from;
  i.PortTo = to;
  for (int32_t& d : i.Dscp) d = -1;
  return i;
}

// The returned message belongs to the caller. A text that parses without yielding a session fails
// as well, and whatever message the parser left is released.
KerMess* SwSdpLegParse(const std::string& text, std::string* error) {
  SdpParser p;
  SdpParserClear(&p);
  KerMess* m = nullptr;
  int32_t r = SdpParse(&p, &m, text.data(), uint32_t(text.size()));
  SdpParserRelease(&p);
  if (r != SDP_E_PARSER_RESULT_OK || !m || !KerMessFindIe(m, SDP_IE_SESSION)) {
    if (error) *error = SdpResultText(r);
    if (m) KerMessRelease(m);
    return nullptr;
  }
  return m;
}

KerMess* SwSdpLegPortUpdateReq(const SwSdpLegConfig& cfg, KER_T_HANDLE owner, std::string* error) {
  KerMess* profile = SwSdpLegParse(cfg.Profile, error);
  if (!profile) return nullptr;
  void* session = KerMessFindIe(profile, SDP_IE_SESSION);
  auto* sa = static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(session, SDP_IE_SESSION_ATTRIB));
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ, 2048);
  KerMessAddIe(&m, &cfg.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddThreadHandleIe(&m, owner);
  SW_S_PORT_INFO pi{};
  pi.Type = SW_E_PORT_TYPE_SDP;
  KerMessAddIe(&m, &pi, SW_IE_PORT_INFO, sizeof pi);
  SW2_S_SDP_PORT_INFO si{cfg.PortFlags, 60, 200, 180000, 1000, int32_t(uint32_t(sa ? sa->Id : 0))};
  KerMessAddIe(&m, &si, SW2_IE_SDP_PORT_INFO, sizeof si);
  for (const SW2_S_SDP_PORT_ITF_INFO& i : cfg.Interfaces)
    KerMessAddIe(&m, &i, SW2_IE_SDP_PORT_ITF_INFO, sizeof i);
  KerMessAddIeCopy(&m, KerMessFindIe(profile, SDP_IE_SESSION));
  // The session attributes read above point into the profile, so it may go only after its Id and
  // the session have been taken over.
  KerMessRelease(profile);
  SW2_S_SDP_PORT_CRYPTO_INFO ci;
  for (int32_t& s : ci.ValidSuite) s = -1;
  // Unused slots stay -1, which ends the list for the loops over suites: two configured suites
  // fill slots 0 and 1. Twelve leave no -1, which is why those loops also stop at 12.
  for (size_t i = 0; i < cfg.Suites.size() && i < 12; ++i) ci.ValidSuite[i] = cfg.Suites[i];
  KerMessAddIe(&m, &ci, SW2_IE_SDP_PORT_CRYPTO_INFO, sizeof ci);
  return m;
}

// The request is built first, so a profile that does not parse leaves no port behind. Init has to
// come before the update, which fills the port from the message.
SwPort* SwSdpLegPortCreate(SwContext* ctx, const SwSdpLegConfig& cfg, std::string* error) {
  KerMess* m = SwSdpLegPortUpdateReq(cfg, 0, error);
  if (!m) return nullptr;
  SwPort* port = SwPortCreate(ctx, SW_E_PORT_TYPE_SDP, cfg.VirtAddr, SwSdpPortClass());
  port->Class->Init(port);
  SwSdpPortUpdate(port, m);
  KerMessRelease(m);
  return port;
}

// The media are given the addresses of the leg's two states, so the leg must stay where it is from
// here on. Peer is overwritten without a release; a leg already in use has to go through
// SwSdpLegRelease first.
void SwSdpLegInit(SwSdpLeg* leg, SwContext* ctx, SwPort* port) {
  leg->Context = ctx;
  leg->Port = port;
  leg->Version = 1;
  leg->Peer = nullptr;
  SwSdpStateInit(&leg->Active, ctx, port);
  SwSdpStateInit(&leg->Pending, ctx, port);
  const SW2_S_SDP_PORT_INFO* info = SwSdpPortSettings(SwSdpPortOf(port));
  for (int t = 0; t < 3; ++t) {
    SwSdpMediumInit(&leg->Media[t], t, &leg->Active, &leg->Pending, info ? info->Flags : 0);
    // A leg on its own is valid and connected to the switch.
    leg->Media[t].ChannelValid = true;
    leg->Media[t].ConCount = 1;
    leg->Present[t] = false;
  }
}

void SwSdpLegRelease(SwSdpLeg* leg) {
  for (SwSdpMedium& m : leg->Media) SwSdpMediumRelease(&m);
  SwSdpStateReset(&leg->Active);
  SwSdpStateReset(&leg->Pending);
  if (leg->Peer) KerMessRelease(leg->Peer);
  leg->Peer = nullptr;
}

SW_S_CHANNEL_SELECT_SDP SwSdpLegSelect(int32_t type, uint32_t flags, int32_t srtpMode) {
  SW_S_CHANNEL_SELECT_SDP s{};
  s.Type = type;
  s.Flags = flags;
  s.SrtpMode = srtpMode;
  s.MptProfileId = -1;
  s.RecvMonitoring = -1;
  return s;
}

// Returns 0 or a cause; error is set for failures before the media are negotiated, while a cause
// that comes from the media leaves it untouched. A text that does not parse changes nothing in the
// leg, as the old peer is released only afterwards.
int32_t SwSdpLegAnswer(SwSdpLeg* leg, const SW_S_CHANNEL_SELECT_SDP* select, const std::string& offer,
                       const NET_S_IP_ADDR* local, std::string* error) {
  KerMess* peer = SwSdpLegParse(offer, error);
  if (!peer) return SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
  if (leg->Peer) KerMessRelease(leg->Peer);
  leg->Peer = peer;
  SdpView view;
  if (!SdpViewInit(&view, KerMessFindIe(peer, SDP_IE_SESSION))) {
    if (error) *error = "the offer has no session attributes";
    return SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
  }
  if (!SetLocal(leg, select, view.Session, local)) {
    if (error) *error = "no local address with an RTP interface towards the peer";
    return 12;
  }
  bool any = false;
  for (int t = 0; t < 3; ++t) {
    // A medium stays present when its negotiation fails, so that CauseOf counts it and
    // SwSdpLegText can write it as refused.
    leg->Present[t] = HasMediaType(view.Session, t);
    if (!leg->Present[t]) continue;
    any = true;
    SwSdpMedium* m = &leg->Media[t];
    SwSdpStreamNegotiate(&m->Active, &view, nullptr, nullptr);
    if (m->Active.Result != 0) continue;
    SwMediaDecide(m);
  }
  if (!any) {
    if (error) *error = "the offer has no media with codecs";
    return SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
  }
  return CauseOf(leg);
}

// The media offered are those of the port's profile; without a profile nothing is present and the
// leg is incompatible.
int32_t SwSdpLegOffer(SwSdpLeg* leg, const SW_S_CHANNEL_SELECT_SDP* select, const NET_S_IP_ADDR* local) {
  if (!SetLocal(leg, select, nullptr, local)) return 12;
  SwRtpProfile* p = SwSdpStatePortProfile(&leg->Active);
  bool any = false;
  for (int t = 0; t < 3; ++t) {
    leg->Present[t] = p && p->View.Media[t].Media;
    if (!leg->Present[t]) continue;
    any = true;
    SwSdpStreamNegotiate(&leg->Media[t].Active, nullptr, nullptr, nullptr);
  }
  return any ? CauseOf(leg) : SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
}

// Needs an offer made before on the same leg: it reads the present media and the own description
// from the active state. Media that failed in the offer are not tried again.
int32_t SwSdpLegApplyAnswer(SwSdpLeg* leg, const std::string& answer, std::string* error) {
  KerMess* peer = SwSdpLegParse(answer, error);
  if (!peer) return SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
  if (leg->Peer) KerMessRelease(leg->Peer);
  leg->Peer = peer;
  SdpView pv, own;
  SdpViewInit(&pv, KerMessFindIe(peer, SDP_IE_SESSION));
  SdpViewInit(&own, SwSdpStateSession(&leg->Active));
  for (int t = 0; t < 3; ++t) {
    if (!leg->Present[t]) continue;
    SwSdpMedium* m = &leg->Media[t];
    if (m->Active.Result != 0) continue;
    int32_t changes = SwMediaApplyPeer(m, &own, &pv);
    // A negative return without a stated reason is turned into a result, or CauseOf would take the
    // medium for a good one.
    if (changes < 0 && m->Active.Result == 0) m->Active.Result = SW_RESULT_MEDIA_NO_PREFERENCES;
    if (m->Active.Result != 0) continue;
    if (!m->Active.SelectedCodec) {
      m->Active.Result = SW_RESULT_MEDIA_NO_INTERSECTION;
      continue;
    }
    SwMediaDecide(m);
    // The path of the linked medium depends on this one, so it is decided again after the answer.
    if (m->Linked) SwMediaDecide(m->Linked);
  }
  return CauseOf(leg);
}

int32_t SwSdpLegOfferFrom(SwSdpLeg* leg, const SW_S_CHANNEL_SELECT_SDP* select, const NET_S_IP_ADDR* local,
                          SwSdpLeg* other) {
  if (!SetLocal(leg, select, nullptr, local)) return 12;
  SdpView ov;
  SdpViewInit(&ov, SwSdpStateSession(&other->Active));
  bool any = false;
  for (int t = 0; t < 3; ++t) {
    // Only what the other leg has negotiated successfully is offered on, so that leg must have
    // been through its own negotiation first.
    leg->Present[t] = other->Present[t] && other->Media[t].Active.Result == 0;
    if (!leg->Present[t]) continue;
    any = true;
    SwSdpMedium* m = &leg->Media[t];
    SwSdpStreamNegotiate(&m->Active, nullptr, &other->Media[t].Active, &ov);
    // Takes over just the IMPL bit from the stream: a medium with EXPL and IMPL whose stream has
    // no IMPL keeps EXPL alone.
    m->FullTrans =
        (m->FullTrans & ~SW2_CHANNEL_MEDIA_TRANS_IMPL) | (m->Active.FullTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
    // The two legs point into each other from here, so neither may go while the other is still
    // negotiated.
    m->Linked = &other->Media[t];
    other->Media[t].Linked = m;
    m->ConCount = other->Media[t].ConCount = 1;
  }
  return any ? CauseOf(leg) : SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
}

std::string SwSdpText(void* session) {
  SdpWriter w;
  SdpWriterInit(&w, 0, session);
  KerMess* data = StrmDataMessAlloc(1024);
  SdpWrite(&w, &data);
  std::string text(StrmDataMessLen(data), '\0');
  StrmDataPeek(data, text.data(), uint32_t(text.size()));
  KerMessRelease(data);
  SdpWriterRelease(&w);
  return text;
}

std::string SwSdpLegText(SwSdpLeg* leg, bool committed) {
  SwSdpState* s = &leg->Active;
  KerMess* out = nullptr;
  void* session = BeginDescription(leg, s, &out);
  SdpView own;
  SdpViewInit(&own, SwSdpStateSession(s));
  for (int t = 0; t < 3; ++t) {
    if (!leg->Present[t]) continue;
    SwSdpMedium* m = &leg->Media[t];
    void* media = own.Media[t].Media;
    // In committed mode a medium without a committed codec, or whose export fails, drops through
    // to the refused line below.
    if (committed && media && (m->Commit.Codec) && SwSdpStreamExportCommitted(m, &own, &out, &session))
      continue;
    if (!committed && media) {
      // The media with every codec group after it, as negotiated.
      void* copy = KerIeDup(media);
      KerMessAddChildIe(&out, &session, copy, SDP_IE_MEDIA, uint32_t(KerIeHeader(copy)->Len));
      KerIeFree(copy);
      for (void* c = SdpNextCodec(own.Session, media); c; c = SdpNextCodec(own.Session, c))
        SwSdpStreamAddCodec(&m->Active, c, &out, &session);
      continue;
    }
    // A refused medium: the peer's media line with port 0 and its first codec (the format list of
    // an m= line may not be empty).
    SdpView pv;
    // Without a peer description of this type the own media serves as the model; with neither, the
    // medium gets no line.
    if (!leg->Peer || !SdpViewInit(&pv, KerMessFindIe(leg->Peer, SDP_IE_SESSION)) || !pv.Media[t].Media) {
      if (!media) continue;
      pv = own;
    }
    SDP_S_MEDIA_ATTRIB a = *SdpMediaAttrib(pv.Media[t].Media);
    void* group = KerMessAddChildIe(&out, &session, nullptr, SDP_IE_MEDIA, 0);
    void* d = KerMessAddGrandchildIe(&out, &session, &group, SDP_IE_MEDIA_ATTRIB, sizeof a);
    memcpy(d, &a, sizeof a);
    SDP_S_CONN_ADDR c;
    SdpConnAddrInit(&c, 1);
    c.IpAddr = s->LocalAddr;
    d = KerMessAddGrandchildIe(&out, &session, &group, SDP_IE_MEDIA_CONN_ADDR, SDP_CONN_ADDR_FIXED_SIZE + 1);
    memcpy(d, &c, SDP_CONN_ADDR_FIXED_SIZE + 1);
    if (void* first = SdpNextCodec(pv.Session, pv.Media[t].Media))
      SwSdpStreamAddCodec(&m->Active, first, &out, &session);
  }
  // The session lies inside the message, so the text has to be written before the release.
  std::string text = SwSdpText(session);
  KerMessRelease(out);
  return text;
}
