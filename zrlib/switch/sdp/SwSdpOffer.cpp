/*
 * Builds the media descriptions a channel offers or answers, and weighs a peer's description
 * against them. SwSdpStreamNegotiate picks the path by the state's type: a received offer goes to
 * SwSdpStreamAnswer, a sent one to SwSdpStreamOfferFromPeer or SwSdpStreamOfferFromProfile, and
 * SwSdpStreamCodecs then appends the codec groups behind the media IE. The builders write into the
 * state's one growing message, so a raw pointer into it is good until the next append unless its
 * address was handed to the append. SwMediaApplyPeer takes a peer's description into the active
 * record, while SwSdpStreamPeerChanged and SwSdpStreamDiffers compare without changing anything.
 */
#include "zrlib/switch/sdp/SwSdpOffer.h"

#include <cstring>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/sdp/SdpCodecFmtp.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sdp/SwSdpCrypto.h"

namespace {

bool Secure(int32_t p) {
  return p == SDP_E_PROTOCOL_RTP_SAVP || p == SDP_E_PROTOCOL_RTP_SAVPF;
}

// Where the description stood before a builder began, to drop what it appended on failure.
struct Mark {
  // Lengths rather than pointers, since the message can move while it grows.
  uint32_t MessLen;
  int32_t SessionLen;
};
// The state must already have a description with a session IE; both are dereferenced here.
Mark MarkOf(SwSdpState* s) {
  void* session = SwSdpStateSession(s);
  return {s->Desc->Len, KerIeHeader(session)->Len};
}
// Cuts the session IE and the message back together, because the session's length has to agree
// with what the message still holds. Codec groups added since the mark go too. The stream record
// is not rolled back: a port pair it has taken stays with it, and SwSdpStreamAllocAddress uses
// that pair again on the next attempt.
void Rollback(SwSdpState* s, const Mark& m) {
  void* session = SwSdpStateSession(s);
  KerIeHeader(session)->Len = m.SessionLen;
  s->Desc->Len = m.MessLen;
}

// Returns null so that a builder can undo its work, record the reason and leave in one statement.
void* Fail(SwSdpStream* r, const Mark& m, int32_t result) {
  Rollback(r->State, m);
  r->Result = result;
  return nullptr;
}

// The port type is checked before SwSdpPortOf, which needs an SDP port; a profile id of -1 means
// none is chosen.
SwRtpProfile* MptProfile(SwSdpState* s) {
  if (s->MptProfileId == -1 || !s->Port || s->Port->Type != SW_E_PORT_TYPE_SDP) return nullptr;
  return SwMptProfileFind(SwSdpPortOf(s->Port), s->MptProfileId);
}

void* ProfileMedia(SwRtpProfile* p, int32_t type) {
  return p && type >= 0 && type < SDP_E_MEDIA_MAX ? p->View.Media[type].Media : nullptr;
}

void* ViewMedia(const SdpView* v, int32_t type) {
  return v && type >= 0 && type < SDP_E_MEDIA_MAX ? v->Media[type].Media : nullptr;
}

// Starts a media IE at the end of the state's description.
SwSdpBuild BeginMedia(SwSdpState* s, const SDP_S_MEDIA_ATTRIB* attrib) {
  // The build keeps the address of the state's Desc, not its value, so the state itself sees the
  // new message when an append moves it.
  SwSdpBuild b{&s->Desc, SwSdpStateSession(s), nullptr};
  b.Media = KerMessAddChildIe(b.Slot, &b.Session, nullptr, SDP_IE_MEDIA, 0);
  SwSdpBuildAdd(&b, attrib, SDP_IE_MEDIA_ATTRIB, sizeof *attrib);
  return b;
}

// A placeholder that SwSdpStreamAllocAddress later fills in place. It has to be in the media
// before that call, which writes nothing when it finds no connection address.
void AddEmptyConnAddr(SwSdpBuild* b) {
  SDP_S_CONN_ADDR a;
  SdpConnAddrInit(&a, 1);
  SwSdpBuildAdd(b, &a, SDP_IE_MEDIA_CONN_ADDR, SDP_CONN_ADDR_FIXED_SIZE + 1);
}

void AddCopy(SwSdpBuild* b, const void* ie) {
  if (ie)
    SwSdpBuildAdd(b, ie, KerIeHeader(const_cast<void*>(ie))->Type,
                  uint32_t(KerIeHeader(const_cast<void*>(ie))->Len));
}

// Filters a local copy, so the description the feedback came from stays as it was. A record
// shorter than the structure is skipped, as the copy would read past its end.
void AddFeedback(SwSdpStream* r, SwSdpBuild* b, void* media) {
  auto* fb = media ? static_cast<SDP_S_RTCP_FB*>(KerIeFindChild(media, SDP_IE_RTCP_FB)) : nullptr;
  if (!fb || uint32_t(KerIeHeader(fb)->Len) < sizeof(SDP_S_RTCP_FB)) return;
  SDP_S_RTCP_FB copy = *fb;
  SwSdpFeedbackFilter(r->State, &copy);
  SwSdpBuildAdd(b, &copy, SDP_IE_RTCP_FB, sizeof copy);
}

SDP_S_MEDIA_ATTRIB* AttribOf(void* media) {
  return media ? SdpMediaAttrib(media) : nullptr;
}

int32_t CodecId(void* codec) {
  SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(codec);
  return a ? a->Id : -1;
}

// A missing or zero channel count is taken as one, so such an entry ties with an explicit mono
// one.
int32_t Channels(const SDP_S_CODEC_ATTRIB* a) {
  return a->Channels > 0 ? a->Channels : 1;
}

// Of the view's L16 codecs: the fewest channels, then the lowest clock rate above 8000 Hz (else the
// first of them).
void* L16Candidate(void* session, void* media) {
  // Two passes: the first finds the smallest channel count, the second picks a rate among the
  // entries that have it. From 44100/2, 8000/1, 32000/1 and 16000/1 the count is 1, the first
  // match is 8000/1 and the best is 16000/1. With 8000/1 as the sole mono entry that one is
  // returned, and without any L16 the result is null. SwSdpStreamCodecs compares the returned
  // pointer by identity, so it must come from the same view.
  int32_t fewest = INT32_MAX;
  for (void* c = SdpNextCodec(session, media); c; c = SdpNextCodec(session, c))
    if (SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(c); a && a->Id == SDP_E_RTP_CODEC_L16 && Channels(a) < fewest)
      fewest = Channels(a);
  void* first = nullptr;
  void* best = nullptr;
  for (void* c = SdpNextCodec(session, media); c; c = SdpNextCodec(session, c)) {
    SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(c);
    if (!a || a->Id != SDP_E_RTP_CODEC_L16 || Channels(a) != fewest) continue;
    if (!first) first = c;
    if (a->ClockRate > 8000 && (!best || a->ClockRate < SdpCodecAttrib(best)->ClockRate)) best = c;
  }
  return best ? best : first;
}

bool Transcodes(const SwSdpStream* r) {
  return SwSdpMediumTranscodes(r);
}

// Two missing addresses are equal; one missing address differs from any present one.
bool SameAddr(const void* a, const void* b) {
  if (!a || !b) return a == b;
  return !SdpConnAddrDiffers(static_cast<const SDP_S_CONN_ADDR*>(a), static_cast<const SDP_S_CONN_ADDR*>(b));
}

// The first codec of the peer's media, skipping a leading telephone-event of audio.
void* PeerFirstCodec(void* session, void* media, int32_t type) {
  // Null when telephone-event is the sole codec, which makes SwMediaApplyPeer treat the media as
  // unusable.
  void* c = SdpNextCodec(session, media);
  if (type == SDP_E_MEDIA_AUDIO && c && CodecId(c) == SDP_E_RTP_CODEC_TELEPHONE_EVENT)
    c = SdpNextCodec(session, c);
  return c;
}

}  // namespace

// Session and media go by address, so the build follows the message when it moves. Pointers the
// caller fetched from the message earlier have to be fetched again.
void* SwSdpBuildAdd(SwSdpBuild* b, const void* data, int32_t id, uint32_t len) {
  return SwSdpMediaAdd(b->Slot, &b->Session, &b->Media, data, id, len);
}

void SwSdpFeedbackFilter(const SwSdpState* s, SDP_S_RTCP_FB* fb) {
  if ((s->Flags & SW_SDP_CHANNEL_FLAG_AVPF_EXCLUDE_NACK_PLI) && (fb->Vals & SDP_B_RTCP_FB_VALS_NACK) &&
      fb->Nack.Type == SDP_E_RTCP_FB_NACK_TYPE_PLI)
    fb->Vals &= ~uint32_t(SDP_B_RTCP_FB_VALS_NACK);
}

int32_t SwSdpCauseOfResult(int32_t result) {
  return result == SW_RESULT_MEDIA_NO_INTERSECTION ? SW_SDP_CAUSE_DESTINATION_DISABLED
                                                   : SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE;
}

SwRtpProfile* SwSdpStreamMptProfile(SwSdpStream* r) {
  return MptProfile(r->State);
}

SwRtpProfile* SwSdpStreamProfile(SwSdpStream* r, bool forCodecs) {
  // The MPT profile comes first, except when codecs are wanted for something other than a sent
  // offer. An MPT channel that answers therefore matches its codecs against the port's profile.
  SwSdpState* s = r->State;
  if (!forCodecs || s->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER)
    if (SwRtpProfile* p = MptProfile(s)) return p;
  return SwSdpStatePortProfile(s);
}

// Settles the transport protocol and stores it in the record; on 0 the record keeps its old one.
// Changing between plain and secure is reserved for a sent offer with EXPL_RTP. For example, a
// peer's RTP_AVPF under DEMAND becomes RTP_SAVPF there, while an answer, or an offer without
// EXPL_RTP, is refused.
int SwSdpStreamProtocol(SwSdpStream* r, int32_t peerProtocol) {
  SwSdpState* s = r->State;
  int32_t p = (r->Update & SW_SDP_STREAM_UPDATE_KEEP_PROTOCOL) ? r->Protocol : peerProtocol;
  // The feedback variants are reduced before the security step, so that step starts from the
  // reduced protocol: without AVPF support RTP_AVPF under DEMAND turns into RTP_AVP, then
  // RTP_SAVP.
  if (!(s->Flags & SW_SDP_CHANNEL_FLAG_AVPF_SUPPORTED)) {
    if (p == SDP_E_PROTOCOL_RTP_AVPF) p = SDP_E_PROTOCOL_RTP_AVP;
    if (p == SDP_E_PROTOCOL_RTP_SAVPF) p = SDP_E_PROTOCOL_RTP_SAVP;
  }
  if (p < 0 || p >= SDP_E_PROTOCOL_MAX) return 0;
  bool answering = s->Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER;
  bool explRtp = r->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP;
  if (s->SrtpMode == SW_SDP_SECURITY_MODE_DEMAND && !Secure(p)) {
    if (answering || !explRtp) return 0;
    p = p == SDP_E_PROTOCOL_RTP_AVP ? SDP_E_PROTOCOL_RTP_SAVP : SDP_E_PROTOCOL_RTP_SAVPF;
  } else if (s->SrtpMode == SW_SDP_SECURITY_MODE_DISABLE && !answering && Secure(p)) {
    if (!explRtp) return 0;
    p = p == SDP_E_PROTOCOL_RTP_SAVP ? SDP_E_PROTOCOL_RTP_AVP : SDP_E_PROTOCOL_RTP_AVPF;
  }
  r->Protocol = p;
  return 1;
}

// The port's profile must have this media type and the offer must carry it, or there is nothing to
// answer. The codecs are not touched here: the caller runs SwSdpStreamCodecs after a non-null
// return.
void* SwSdpStreamAnswer(SwSdpStream* r, const SdpView* offer) {
  SwSdpState* s = r->State;
  Mark mark = MarkOf(s);
  SwRtpProfile* profile = SwSdpStatePortProfile(s);
  void* offerMedia = ViewMedia(offer, r->MediaType);
  SDP_S_MEDIA_ATTRIB* oa = AttribOf(offerMedia);
  if (!ProfileMedia(profile, r->MediaType) || !oa || !SwSdpStreamProtocol(r, oa->Protocol))
    return Fail(r, mark, SW_RESULT_MEDIA_NO_INTERSECTION);
  // Directions are seen from our side, so a sendonly offer is answered with recvonly.
  r->Mode = SdpModeReverse(oa->Mode);
  // Heap copies, since the record needs the peer's data after the offer's message is gone;
  // SwSdpStreamPeerAddress later reads the connect address from them. A failure further down does
  // not take them back.
  KerIeCloneReplace(&r->PeerMediaAttrib, oa);
  KerIeCloneReplace(&r->PeerConnAddr, KerIeFindChild(offerMedia, SDP_IE_MEDIA_CONN_ADDR));
  KerIeCloneReplace(&r->PeerRtcpAddr, KerIeFindChild(offerMedia, SDP_IE_MEDIA_RTCP_ADDR));
  SDP_S_MEDIA_ATTRIB a = *oa;
  a.Protocol = r->Protocol;
  a.Mode = r->Mode;
  SwSdpBuild b = BeginMedia(s, &a);
  AddEmptyConnAddr(&b);
  // Without a transcoding flag no port pair is taken and the address stays empty at this stage.
  if (Transcodes(r) && !SwSdpStreamAllocAddress(r, b.Media))
    return Fail(r, mark, SW_RESULT_MEDIA_NO_INTERSECTION);
  AddFeedback(r, &b, offerMedia);
  if (!SwCryptoAnswer(r, offerMedia, &b)) return Fail(r, mark, SW_RESULT_MEDIA_INVALID_SECURITY);
  // The number comes from the offer, as the answerer follows the offerer's payload types, and is
  // read only when the port's profile has telephone-event itself.
  if (r->MediaType == SDP_E_MEDIA_AUDIO && profile->TelephoneEventPt != -1)
    r->TelephoneEventPt = SdpMediaTelephoneEventPt(&offer->Media[r->MediaType]);
  r->Result = 0;
  return b.Media;
}

// Offers this leg what the other leg already has. The media line comes from the other leg's view,
// the addresses from the peer copies in its record, so both must be present and the peer's address
// must be set before anything is built.
void* SwSdpStreamOfferFromPeer(SwSdpStream* r, SwSdpStream* other, const SdpView* otherView) {
  SwSdpState* s = r->State;
  Mark mark = MarkOf(s);
  SwRtpProfile* profile = SwSdpStreamProfile(r, false);
  void* om = ViewMedia(otherView, r->MediaType);
  SDP_S_MEDIA_ATTRIB* oa = AttribOf(om);
  if (!ProfileMedia(profile, r->MediaType) || !oa || !other || !other->PeerMediaAttrib ||
      !other->PeerConnAddr || !SdpConnAddrIsSet(static_cast<SDP_S_CONN_ADDR*>(other->PeerConnAddr)) ||
      !SwSdpStreamProtocol(r, oa->Protocol))
    return Fail(r, mark, SW_RESULT_MEDIA_NO_INTERSECTION);
  SDP_S_MEDIA_ATTRIB a = *oa;
  a.Protocol = r->Protocol;
  a.Mode = SdpModeReverse(oa->Mode);
  r->Mode = a.Mode;
  SwSdpBuild b = BeginMedia(s, &a);
  // With a transcoding flag the peer is given the switch's own address. Otherwise it gets the
  // other peer's RTP and RTCP addresses, so that the media can run directly between the two.
  if (Transcodes(r)) {
    AddEmptyConnAddr(&b);
    if (!SwSdpStreamAllocAddress(r, b.Media)) return Fail(r, mark, SW_RESULT_MEDIA_NO_INTERSECTION);
  } else {
    AddCopy(&b, other->PeerConnAddr);
    AddCopy(&b, other->PeerRtcpAddr);
  }
  AddFeedback(r, &b, om);
  int ok;
  // With EXPL_RTP the crypto lines do not depend on the other leg. Without it they are worked out
  // from the other leg's media, which cannot succeed when this leg disables SRTP and the other
  // demands it.
  if (r->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP)
    ok = SwCryptoOffer(r, &b);
  else if (s->SrtpMode == SW_SDP_SECURITY_MODE_DISABLE &&
           other->State->SrtpMode == SW_SDP_SECURITY_MODE_DEMAND)
    ok = 0;
  else
    ok = SwCryptoAnswer(r, om, &b);
  if (!ok) return Fail(r, mark, SW_RESULT_MEDIA_INVALID_SECURITY);
  if (r->MediaType == SDP_E_MEDIA_AUDIO && profile->TelephoneEventPt != -1)
    r->TelephoneEventPt = SdpMediaTelephoneEventPt(&otherView->Media[r->MediaType]);
  r->Result = 0;
  return b.Media;
}

// The media line comes from the profile; the other leg's view adds its protocol and feedback if it
// has this media type. That makes it usable for a transcoded offer, where the two legs need not
// share a codec.
void* SwSdpStreamOfferFromProfile(SwSdpStream* r, const SdpView* otherView) {
  SwSdpState* s = r->State;
  Mark mark = MarkOf(s);
  SwRtpProfile* profile = SwSdpStreamProfile(r, false);
  SDP_S_MEDIA_ATTRIB* pa = AttribOf(ProfileMedia(profile, r->MediaType));
  if (!pa) return Fail(r, mark, SW_RESULT_MEDIA_NO_INTERSECTION);
  SDP_S_MEDIA_ATTRIB a = *pa;
  // Set from the profile first, so the record is complete even when the other view has no such
  // media.
  r->Protocol = a.Protocol;
  r->Mode = a.Mode;
  SwSdpBuild b = BeginMedia(s, &a);
  AddEmptyConnAddr(&b);
  if (Transcodes(r) && !SwSdpStreamAllocAddress(r, b.Media))
    return Fail(r, mark, SW_RESULT_MEDIA_NO_INTERSECTION);
  if (void* om = ViewMedia(otherView, r->MediaType); SDP_S_MEDIA_ATTRIB* oa = AttribOf(om)) {
    if (!SwSdpStreamProtocol(r, oa->Protocol)) return Fail(r, mark, SW_RESULT_MEDIA_NO_INTERSECTION);
    // The media line was written before the protocol was settled, so it is patched in place. The
    // pointer is taken from the build, which followed the appends in between.
    SdpMediaAttrib(b.Media)->Protocol = r->Protocol;
    AddFeedback(r, &b, om);
  }
  if (!SwCryptoOffer(r, &b)) return Fail(r, mark, SW_RESULT_MEDIA_INVALID_SECURITY);
  if (r->MediaType == SDP_E_MEDIA_AUDIO) r->TelephoneEventPt = profile->TelephoneEventPt;
  r->Result = 0;
  return b.Media;
}

// Filtering is done on the copy, which leaves the profile's codec untouched for other channels.
// The result points at the copy's attributes inside the message and is good until the next append.
void* SwSdpStreamAddCodec(SwSdpStream* r, void* codec, KerMess** slot, void** container) {
  SdpBuildSlots slots{slot, container};
  void* copy = SdpCodecCopy(&slots, codec);
  if (!copy) return nullptr;
  if (auto* fb = static_cast<SDP_S_RTCP_FB*>(KerIeFindChild(copy, SDP_IE_RTCP_FB));
      fb && uint32_t(KerIeHeader(fb)->Len) >= sizeof(SDP_S_RTCP_FB))
    SwSdpFeedbackFilter(r->State, fb);
  return SdpCodecAttrib(copy);
}

void SwSdpStreamCodecs(SwSdpStream* r, const SdpView* view) {
  // The outer loop walks the profile and the inner one the view, so the profile's order decides
  // the order of the result. Take an MPT channel without full transcoding, a profile of G722, PCMA
  // and telephone-event, and a view of PCMA and telephone-event: G722 finds no partner, PCMA is
  // added and stops further audio codecs, and telephone-event still gets in because it is exempt
  // from the limit.
  SwSdpState* s = r->State;
  SdpCodecFmtpInstall();
  bool mptOffer = s->MptProfileId != -1 && s->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER && MptProfile(s);
  SwRtpProfile* profile = SwSdpStreamProfile(r, true);
  void* pm = ProfileMedia(profile, r->MediaType);
  uint32_t count = 0;
  // The first codec is let through in any case; a second one needs full transcoding or a channel
  // that is not MPT.
  auto more = [&] {
    return count == 0 || (r->FullTrans & (SW2_CHANNEL_MEDIA_TRANS_EXPL | SW2_CHANNEL_MEDIA_TRANS_IMPL)) ||
           !(s->Flags & SW_SDP_CHANNEL_FLAG_MPT);
  };
  bool audio = r->MediaType == SDP_E_MEDIA_AUDIO;
  void* vm = ViewMedia(view, r->MediaType);
  for (void* pc = pm ? SdpNextCodec(profile->View.Session, pm) : nullptr; pc;
       pc = SdpNextCodec(profile->View.Session, pc)) {
    bool te = audio && CodecId(pc) == SDP_E_RTP_CODEC_TELEPHONE_EVENT;
    // Looked up again for each profile codec, because the previous append may have moved the
    // message.
    void* session = SwSdpStateSession(s);
    if (!view) {
      if (te || more()) {
        SwSdpStreamAddCodec(r, pc, &s->Desc, &session);
        if (!te) ++count;
      }
      continue;
    }
    if (!vm) break;
    void* only = CodecId(pc) == SDP_E_RTP_CODEC_L16 ? L16Candidate(view->Session, vm) : nullptr;
    for (void* vc = SdpNextCodec(view->Session, vm); vc; vc = SdpNextCodec(view->Session, vc)) {
      if (only && vc != only) continue;
      if (!te && !more()) break;
      if (CodecId(vc) != CodecId(pc)) continue;
      session = SwSdpStateSession(s);
      SdpBuildSlots slots{&s->Desc, &session};
      // The profile's codec leads for an MPT offer, the view's codec otherwise.
      void* group = mptOffer ? SdpCodecNegotiate(&slots, pc, vc) : SdpCodecNegotiate(&slots, vc, pc);
      if (!group) continue;
      SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(group);
      if (auto* fb = static_cast<SDP_S_RTCP_FB*>(KerIeFindChild(group, SDP_IE_RTCP_FB));
          fb && uint32_t(KerIeHeader(fb)->Len) >= sizeof(SDP_S_RTCP_FB))
        SwSdpFeedbackFilter(s, fb);
      // RTP the switch does not terminate keeps its payload numbers, so the other leg's number
      // wins: with 96 in the profile and 98 in the view, 98 is offered.
      if (mptOffer && !(r->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP) && a)
        a->PayloadType = SdpCodecAttrib(vc)->PayloadType;
      if (!te) ++count;
      if (te) break;  // one telephone-event is enough
    }
  }
  // Telephone-event is not counted, so a match on it alone still ends as no intersection.
  if (count == 0) r->Result = SW_RESULT_MEDIA_NO_INTERSECTION;
}

// Fills the record and the description for one medium; the caller reads the outcome from Result. A
// state that neither sends nor receives an offer gets Result 0 and no media.
void SwSdpStreamNegotiate(SwSdpStream* r, const SdpView* request, SwSdpStream* other,
                          const SdpView* otherView) {
  // Implicit transcoding is decided afresh in each round, so what an earlier round set must not
  // leak into this one.
  r->FullTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
  r->NetTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
  r->Result = 0;
  SwSdpState* s = r->State;
  if (s->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
    if (!(r->FullTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL)) {
      Mark mark = MarkOf(s);
      bool done = false;
      // The direct way is open when neither leg has explicit full transcoding. It succeeds only if
      // the media line and at least one codec both work out.
      if (other && !(other->FullTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL) &&
          SwSdpStreamOfferFromPeer(r, other, otherView)) {
        SwSdpStreamCodecs(r, otherView);
        done = r->Result == 0;
      } else if (r->Result == 0) {
        r->Result = SW_RESULT_MEDIA_NO_INTERSECTION;
      }
      if (done) return;
      if (!(r->FullTrans & SW2_CHANNEL_MEDIA_TRANS_EN)) return;
      // Without a common ground with the other leg the switch transcodes: drop what was tried.
      Rollback(s, mark);
      // Has to be set before the profile offer is built: it makes that builder take a port pair
      // for the switch, and it lifts the one-codec limit in SwSdpStreamCodecs.
      r->FullTrans |= SW2_CHANNEL_MEDIA_TRANS_IMPL;
      r->Result = 0;
    }
    // The null view offers the profile's whole codec list, since with transcoding it need not meet
    // the other leg's.
    if (SwSdpStreamOfferFromProfile(r, otherView)) SwSdpStreamCodecs(r, nullptr);
  } else if (s->Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER) {
    if (SwSdpStreamAnswer(r, request)) SwSdpStreamCodecs(r, request);
  }
}

// Answers 0 when both sides lack the medium, or when addresses, direction and crypto lines are as
// before and the peer still lists the committed codec. Anything that cannot be confirmed, such as
// a null committed codec, counts as a change.
int SwSdpStreamPeerChanged(SwSdpStream* active, const SdpMediaRef* peer, void* committedCodec) {
  void* own = SwSdpStreamOwnMedia(active);
  void* pm = peer ? peer->Media : nullptr;
  if (!own && !pm) return 0;
  if (!own || !pm) return 1;
  if (!active->PeerMediaAttrib) return 1;
  if (!SameAddr(active->PeerConnAddr, KerIeFindChild(pm, SDP_IE_MEDIA_CONN_ADDR)) ||
      !SameAddr(active->PeerRtcpAddr, KerIeFindChild(pm, SDP_IE_MEDIA_RTCP_ADDR)))
    return 1;
  SDP_S_MEDIA_ATTRIB* oa = SdpMediaAttrib(own);
  SDP_S_MEDIA_ATTRIB* pa = SdpMediaAttrib(pm);
  if (oa && pa && oa->Mode == SdpModeReverse(pa->Mode) && committedCodec &&
      !SdpMediaLacksCodec(peer, committedCodec) && !SwCryptoLinesChanged(active, own, pm))
    return 0;
  return 1;
}

// Both media are our own descriptions here, so the modes are compared directly and not reversed as
// in SwSdpStreamPeerChanged. The committed codec has to appear in the pending description.
int SwSdpStreamDiffers(SwSdpStream* active, SwSdpStream* pending, void* committedCodec) {
  void* a = SwSdpStreamOwnMedia(active);
  void* p = SwSdpStreamOwnMedia(pending);
  if (!a && !p) return 0;
  if (a && p && active->PeerMediaAttrib && pending->PeerMediaAttrib &&
      SameAddr(active->PeerConnAddr, pending->PeerConnAddr) &&
      SameAddr(active->PeerRtcpAddr, pending->PeerRtcpAddr)) {
    SDP_S_MEDIA_ATTRIB* aa = SdpMediaAttrib(a);
    SDP_S_MEDIA_ATTRIB* pa = SdpMediaAttrib(p);
    SdpMediaRef ref{SwSdpStateSession(pending->State), p};
    if (aa && pa && aa->Mode == pa->Mode && committedCodec && !SdpMediaLacksCodec(&ref, committedCodec) &&
        !SwCryptoLinesDiffer(a, p))
      return 0;
  }
  return 1;
}

// Returns the number of changes taken over, or SW_SDP_APPLY_UNUSABLE. Read it together with
// Result: 0 also comes back when our own description lacks the medium, and the unusable value
// comes with Result 0 when the selected codec was replaced or no longer fits the committed one.
int32_t SwMediaApplyPeer(SwSdpMedium* m, const SdpView* own, const SdpView* peer) {
  SwSdpStream* r = &m->Active;
  SwSdpState* s = r->State;
  void* ownMedia = ViewMedia(own, r->MediaType);
  if (!ownMedia) {
    r->Result = SW_RESULT_MEDIA_NO_PREFERENCES;
    return 0;
  }
  void* pm = ViewMedia(peer, r->MediaType);
  SDP_S_MEDIA_ATTRIB* pa = AttribOf(pm);
  void* first = pm ? PeerFirstCodec(peer->Session, pm, r->MediaType) : nullptr;
  auto* conn = pm ? static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(pm, SDP_IE_MEDIA_CONN_ADDR)) : nullptr;
  auto unusable = [&] {
    SwSdpStreamClearPeer(r);
    r->Result = SW_RESULT_MEDIA_NO_PREFERENCES;
    return int32_t(SW_SDP_APPLY_UNUSABLE);
  };
  // In SDP a port of 0 means the medium is refused; an inactive direction is handled the same way.
  if (!pa || !first || !conn || conn->Port == 0 || pa->Mode == SDP_E_MODE_INACTIVE) return unusable();
  r->Mode = SdpModeReverse(pa->Mode);
  int32_t changes = 0;
  auto* stored = static_cast<SDP_S_MEDIA_ATTRIB*>(r->PeerMediaAttrib);
  if (!stored || stored->Mode != pa->Mode) changes = 1;
  // Under DEMAND and DISABLE the record keeps its protocol and the peer merely has to be on the
  // right side of secure or plain. In the remaining mode the peer's protocol is adopted, except
  // for a step from plain to secure: our RTP_SAVP against a peer's RTP_AVP becomes RTP_AVP and
  // counts as a change.
  if (pa->Protocol != r->Protocol) {
    bool peerSecure = Secure(pa->Protocol), ownSecure = Secure(r->Protocol);
    if (s->SrtpMode == SW_SDP_SECURITY_MODE_DEMAND) {
      if (!peerSecure) return unusable();
    } else if (s->SrtpMode == SW_SDP_SECURITY_MODE_DISABLE) {
      if (peerSecure) return unusable();
    } else {
      if (peerSecure && !ownSecure) return unusable();
      r->Protocol = pa->Protocol;
      ++changes;
    }
  }
  if (changes) KerIeCloneReplace(&r->PeerMediaAttrib, pa);
  void* rtcp = KerIeFindChild(pm, SDP_IE_MEDIA_RTCP_ADDR);
  if (!SameAddr(r->PeerConnAddr, conn)) {
    KerIeCloneReplace(&r->PeerConnAddr, conn);
    ++changes;
  }
  if (!SameAddr(r->PeerRtcpAddr, rtcp)) {
    KerIeCloneReplace(&r->PeerRtcpAddr, rtcp);
    ++changes;
  }
  // New feedback replaces the old without counting as a change; a peer that sends none leaves the
  // stored record.
  if (void* fb = KerIeFindChild(pm, SDP_IE_RTCP_FB)) KerIeCloneReplace(&r->PeerFeedback, fb);
  if (SwCryptoTakePeer(m, ownMedia, pm)) ++changes;
  // Followed only when our own description carries telephone-event. A peer that drops it (-1)
  // leaves the stored number in place.
  if (r->MediaType == SDP_E_MEDIA_AUDIO && SdpMediaTelephoneEventPt(&own->Media[r->MediaType]) != -1) {
    int32_t pt = SdpMediaTelephoneEventPt(&peer->Media[r->MediaType]);
    if (pt != -1 && pt != r->TelephoneEventPt) {
      r->TelephoneEventPt = pt;
      ++changes;
    }
  }
  // The peer still leads with the selected codec, so the change count alone is the answer.
  if (r->SelectedCodec && SdpIeCompare(r->SelectedCodec, first) == 0) {
    r->Result = 0;
    return changes;
  }
  int32_t value = changes;
  if (r->SelectedCodec) {
    KerIeFree(r->SelectedCodec);
    r->SelectedCodec = nullptr;
    value = SW_SDP_APPLY_UNUSABLE;
  }
  // Our codecs are tried in order against the peer's leading codec. The merged group lives in the
  // scratch message, so it has to be duplicated before that message is released.
  for (void* oc = SdpNextCodec(own->Session, ownMedia); oc; oc = SdpNextCodec(own->Session, oc)) {
    KerMess* scratch = KerMessAlloc(512);
    void* container = KerMessAddIe(&scratch, nullptr, SW_IE_CHANNEL_INFO, 0);
    SdpBuildSlots slots{&scratch, &container};
    void* merged = SdpCodecMatch(&slots, first, oc);
    if (merged) r->SelectedCodec = KerIeDup(merged);
    KerMessRelease(scratch);
    if (merged) break;
  }
  if (m->Commit.Codec && r->SelectedCodec && SdpCodecCompare(r->SelectedCodec, m->Commit.Codec) != 0)
    value = SW_SDP_APPLY_UNUSABLE;
  r->Result = 0;
  return value;
}
