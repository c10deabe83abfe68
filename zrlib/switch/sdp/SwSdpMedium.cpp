/*
 * Holds what one medium has agreed on: its active and pending streams, its place in an MPT group,
 * and the committed codec and keys. The pick functions return heap copies of a matching codec,
 * SwMediaCommitCodec takes such a copy over, and SwSdpStreamExportCommitted writes the commitment
 * into an outgoing description. Keys must be committed before the codec, since the codec
 * commitment lowers a secure protocol when no key is there. The SDP states, the linked medium and
 * the group hold plain pointers into the medium, so it must stay at its address from
 * SwSdpMediumInit until SwSdpMediumRelease.
 */
#include "zrlib/switch/sdp/SwSdpMedium.h"

#include <cstring>

#include <openssl/crypto.h>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/sdp/SdpCodecFmtp.h"
#include "zrlib/sip/sdp/SdpCrypto.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sdp/SwSdpCrypto.h"
#include "zrlib/switch/sdp/SwSdpOffer.h"

namespace {

void FreeCopy(void** slot, bool secret = false) {
  // Key material is overwritten before its memory goes back; the length comes from the element's
  // own header.
  if (*slot && secret) OPENSSL_cleanse(*slot, uint32_t(KerIeHeader(*slot)->Len));
  KerIeFree(*slot);
  *slot = nullptr;
}

void CommitInit(SwSdpCommit* c) {
  memset(c, 0, sizeof *c);
  // The value -1 means not set; SwMediaCommitRetire and the export test Suite against it.
  c->Protocol = c->Mode = c->Suite = c->Tag = -1;
}

// Merges own with a candidate in a scratch container and returns a heap copy, or null.
void* Merge(SwSdpMedium* m, void* base, void* other) {
  KerMess* scratch = m->Scratch ? m->Scratch : KerMessAlloc(512);
  // The length is noted so that everything the match adds can be cut off again and the scratch
  // message reused.
  uint32_t len = scratch->Len;
  void* container = KerMessAddIe(&scratch, nullptr, SW_IE_CHANNEL_INFO, 0);
  SdpBuildSlots slots{&scratch, &container};
  void* merged = SdpCodecMatch(&slots, base, other);
  void* out = merged ? KerIeDup(merged) : nullptr;
  // This must follow KerIeDup, as the merged codec lies in the part dropped here. The message may
  // have been replaced while growing, hence the pointer is stored back below.
  scratch->Len = len;
  if (m->Scratch)
    m->Scratch = scratch;
  else
    KerMessRelease(scratch);
  return out;
}

void SetPayloadType(void* codec, int32_t pt) {
  if (SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(codec)) a->PayloadType = pt;
}

}  // namespace

void SwMediaGroupJoin(SwSdpMedium* m, SwSdpMedium* group) {
  // Joining the present group again changes nothing, and a medium cannot become a member of
  // itself.
  if (m->Joined == group || group == m) return;
  if (SwSdpMedium* old = m->Joined) {
    // Walking the address of each link removes the first member like any other, without a special
    // case.
    for (SwSdpMedium** at = &old->FirstMember; *at; at = &(*at)->NextMember)
      if (*at == m) {
        *at = m->NextMember;
        --old->MemberCount;
        break;
      }
  }
  m->Joined = group;
  m->NextMember = nullptr;
  if (!group) return;
  // New members go to the front: after A and then B join, the list reads B, A and MemberCount is
  // 2.
  m->NextMember = group->FirstMember;
  group->FirstMember = m;
  ++group->MemberCount;
}

bool SwSdpMediumTranscodes(const SwSdpStream* r) {
  // EN merely permits transcoding and does not count here; ACTIVE is not looked at either.
  return ((r->FullTrans | r->NetTrans) & (SW2_CHANNEL_MEDIA_TRANS_EXPL | SW2_CHANNEL_MEDIA_TRANS_IMPL)) != 0;
}

void SwSdpMediumInit(SwSdpMedium* m, int32_t type, SwSdpState* active, SwSdpState* pending,
                     int32_t portFlags) {
  memset(m, 0, sizeof *m);
  m->Type = type;
  // Full transcoding is enabled for audio alone. For other types the port's full transcoding flag
  // is turned into explicit network transcoding below.
  m->FullTrans = type == SW_MEDIA_AUDIO ? uint32_t(SW2_CHANNEL_MEDIA_TRANS_EN) : 0u;
  m->NetTrans = SW2_CHANNEL_MEDIA_TRANS_EN;
  if (portFlags & MEDIA_RTP_PORT_FLAG_FULL_TRANSCODING) {
    if (type == SW_MEDIA_AUDIO)
      m->FullTrans = SW2_CHANNEL_MEDIA_TRANS_EN | SW2_CHANNEL_MEDIA_TRANS_EXPL;
    else
      m->NetTrans = SW2_CHANNEL_MEDIA_TRANS_EN | SW2_CHANNEL_MEDIA_TRANS_EXPL;
  } else if (portFlags & MEDIA_RTP_PORT_FLAG_NET_TRANSCODING) {
    m->NetTrans = SW2_CHANNEL_MEDIA_TRANS_EN | SW2_CHANNEL_MEDIA_TRANS_EXPL;
  }
  if (portFlags & MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING) m->NetTrans |= SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP;
  // The states index their streams by SDP media type, whereas the channel's Media array uses the
  // switch's own type.
  int32_t sdpType = SdpMediaToMediaType(type);
  SwSdpStreamInit(&m->Active, active, sdpType, m->FullTrans, m->NetTrans);
  SwSdpStreamInit(&m->Pending, pending, sdpType, m->FullTrans, m->NetTrans);
  if (active) active->Streams[sdpType] = &m->Active;
  if (pending) pending->Streams[sdpType] = &m->Pending;
  CommitInit(&m->Commit);
  CommitInit(&m->Previous);
}

SwChannelMedia* SwSdpMediaInit(SwSdpMedium* m, const SwMediaOps* ops, SwChannel* ch) {
  if (m->Type < 0 || m->Type > SW_MEDIA_TEXT) return nullptr;
  SwChannelMedia* b = ch->Media[m->Type];
  if (!b) {
    b = SwMediaCreate(ch, m->Type, ops);
    b->FullTransFlags = m->FullTrans;
    b->NetTransFlags = m->NetTrans;
  }
  // Media that already exists keeps its flags, and is refused with null when it was created with
  // other operations.
  return b->Ops == ops ? b : nullptr;
}

void SwSdpMediumRelease(SwSdpMedium* m) {
  // The other side is cleared only if it points back here, so a link it has since made elsewhere
  // survives.
  if (m->Linked && m->Linked->Linked == m) m->Linked->Linked = nullptr;
  m->Linked = nullptr;
  // The medium leaves its own group first. The loop then takes the head off its member list until
  // none is left, so that no member keeps a Joined pointer to it.
  SwMediaGroupJoin(m, nullptr);
  while (m->FirstMember) SwMediaGroupJoin(m->FirstMember, nullptr);
  SwSdpStreamRelease(&m->Active);
  SwSdpStreamRelease(&m->Pending);
  if (m->Active.State) m->Active.State->Streams[m->Active.MediaType] = nullptr;
  if (m->Pending.State) m->Pending.State->Streams[m->Pending.MediaType] = nullptr;
  SwMediaCommitClear(&m->Commit);
  SwMediaCommitClear(&m->Previous);
}

void SwMediaCommitClear(SwSdpCommit* c) {
  FreeCopy(&c->Codec);
  FreeCopy(&c->Feedback);
  FreeCopy(&c->RecvKey, true);
  FreeCopy(&c->SendKey, true);
  CommitInit(c);
}

void SwMediaCommitRetire(SwSdpMedium* m) {
  if (m->Commit.Codec || m->Commit.Suite != -1) {
    SwMediaCommitClear(&m->Previous);
    // The pointers move to Previous, which now owns them. Commit is therefore initialised and not
    // cleared, as clearing would free what Previous holds.
    m->Previous = m->Commit;
    CommitInit(&m->Commit);
  }
  m->Flags &= ~(SW2_CHANNEL_MEDIA_FLAG_PBXSEL | SW2_CHANNEL_MEDIA_FLAG_EXCL | SW2_CHANNEL_MEDIA_FLAG_MPTEXCL);
}

void SwMediaCommitCodec(SwSdpMedium* m, void* codec, uint32_t mediaFlag) {
  // Only a committed codec is retired here: keys committed just before belong to this commitment.
  if (m->Commit.Codec) {
    SwMediaCommitRetire(m);
  }
  m->Flags |= mediaFlag;
  SwSdpCommit* c = &m->Commit;
  ++c->Count;
  c->Protocol = m->Active.Protocol;
  c->Mode = m->Active.Mode;
  FreeCopy(&c->Codec);
  // The medium owns the codec from here on, and SwMediaCommitClear frees it.
  c->Codec = codec;
  if (!(mediaFlag & SW2_CHANNEL_MEDIA_FLAG_EXCL) || !m->Linked) return;
  SwSdpMedium* l = m->Linked;
  // What the other leg sends is what this one receives, so its mode is turned round.
  c->Mode = SdpModeReverse(l->Active.Mode);
  if (m->Active.State->Type != SW_SDP_CHANNEL_TYPE_RECV_OFFER) return;
  int32_t lp = l->Active.Protocol;
  // A feedback protocol is lowered when the linked leg has none: SAVPF here against SAVP there
  // becomes SAVP, and without a suite or send key the next step makes it AVP.
  if (c->Protocol != lp && !(m->Active.State->Flags & SW_SDP_CHANNEL_FLAG_AVPF_EXCLUSIVE) &&
      (lp == SDP_E_PROTOCOL_RTP_AVP || lp == SDP_E_PROTOCOL_RTP_SAVP)) {
    if (c->Protocol == SDP_E_PROTOCOL_RTP_AVPF) c->Protocol = SDP_E_PROTOCOL_RTP_AVP;
    if (c->Protocol == SDP_E_PROTOCOL_RTP_SAVPF) c->Protocol = SDP_E_PROTOCOL_RTP_SAVP;
  }
  if (c->Suite == -1 || !c->SendKey) {
    if (c->Protocol == SDP_E_PROTOCOL_RTP_SAVP) c->Protocol = SDP_E_PROTOCOL_RTP_AVP;
    if (c->Protocol == SDP_E_PROTOCOL_RTP_SAVPF) c->Protocol = SDP_E_PROTOCOL_RTP_AVPF;
  }
  // Commit needs a copy of its own, since SwMediaCommitClear frees Feedback while the linked
  // stream goes on using the original.
  KerIeCloneReplace(&c->Feedback, l->Active.PeerFeedback);
  m->Active.TelephoneEventPt = l->Active.TelephoneEventPt;
}

void* SwMediaPickCodec(SwSdpMedium* m, const SdpMediaRef* own, const SdpMediaRef* candidates,
                       bool baseOnCandidate) {
  SdpCodecFmtpInstall();
  if (!own || !own->Media || !candidates || !candidates->Media) return nullptr;
  // Our own order decides: with A, B here and B, A as candidates, A is taken. The baseOnCandidate
  // argument changes which codec the merge starts from, not this order.
  for (void* oc = SdpNextCodec(own->Session, own->Media); oc; oc = SdpNextCodec(own->Session, oc))
    for (void* cc = SdpNextCodec(candidates->Session, candidates->Media); cc;
         cc = SdpNextCodec(candidates->Session, cc)) {
      void* out = baseOnCandidate ? Merge(m, cc, oc) : Merge(m, oc, cc);
      if (!out) continue;
      if (baseOnCandidate && (m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP))
        SetPayloadType(out, SdpCodecAttrib(oc)->PayloadType);
      SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(out);
      // Two channels of 16-bit samples at 48000 Hz make 960 bytes in 5 ms; 10 ms would make 1920,
      // more than an ordinary Ethernet frame carries.
      if (a && a->Id == SDP_E_RTP_CODEC_L16 && a->Channels > 1 && a->ClockRate >= 44100) a->PacketTime = 5;
      return out;
    }
  return nullptr;
}

void* SwMediaPickCodecFor(SwSdpMedium* m, const SdpMediaRef* own, void* codec, bool takeOwnPayloadType) {
  SdpCodecFmtpInstall();
  if (!own || !own->Media || !codec) return nullptr;
  for (void* oc = SdpNextCodec(own->Session, own->Media); oc; oc = SdpNextCodec(own->Session, oc)) {
    // The merge starts from the given codec; ours serves as the match and, when asked for,
    // supplies the payload type.
    void* out = Merge(m, codec, oc);
    if (!out) continue;
    if (takeOwnPayloadType || (m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP))
      SetPayloadType(out, SdpCodecAttrib(oc)->PayloadType);
    return out;
  }
  return nullptr;
}

int SwSdpMediumCommitOwn(SwSdpMedium* m) {
  SwSdpStream* r = &m->Active;
  SwSdpState* s = r->State;
  // Retiring comes before anything can fail, so a former codec has moved to Previous and PBXSEL is
  // cleared even when 0 is returned.
  SwMediaCommitRetire(m);
  SdpView own;
  if (!SdpViewInit(&own, SwSdpStateSession(s)) || !own.Media[r->MediaType].Media) {
    m->Result = SW_RESULT_OK_NOT_DESC;
    return 0;
  }
  if (!SwCryptoCommit(m, own.Media[r->MediaType].Media, nullptr)) {
    m->Result = SW_RESULT_MEDIA_INVALID_SECURITY;
    return 0;
  }
  void* codec = nullptr;
  // Answering, we match our description with the port's profile. After our own offer, the codec
  // the peer selected is used and its payload type is not forced to ours.
  if (s->Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER) {
    SwRtpProfile* p = SwSdpStatePortProfile(s);
    if (p) codec = SwMediaPickCodec(m, &own.Media[r->MediaType], &p->View.Media[r->MediaType], false);
  } else if (s->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER && r->SelectedCodec) {
    codec = SwMediaPickCodecFor(m, &own.Media[r->MediaType], r->SelectedCodec, false);
  }
  // A codec is of no use without an allocated port. No commitment has taken the copy yet, so it is
  // freed here.
  if (!codec || !r->PortAllocated) {
    KerIeFree(codec);
    m->Result = SW_RESULT_MEDIA_NO_SELECTION;
    return 0;
  }
  SwMediaCommitCodec(m, codec, SW2_CHANNEL_MEDIA_FLAG_PBXSEL);
  m->Result = 0;
  return 1;
}

int SwSdpStreamExportCommitted(SwSdpMedium* m, const SdpView* view, KerMess** slot, void** session) {
  SwSdpStream* r = &m->Active;
  void* vm = view ? view->Media[r->MediaType].Media : nullptr;
  SDP_S_MEDIA_ATTRIB* va = vm ? SdpMediaAttrib(vm) : nullptr;
  if (!va) return 0;
  SwSdpCommit* c = &m->Commit;
  SDP_S_MEDIA_ATTRIB a = *va;
  a.Protocol = c->Protocol;
  // Without a commitment the mode is -1. The test below keeps it out of the masking, where -1 has
  // all bits set and would turn into our own mode.
  a.Mode = c->Mode;
  // Our own description bounds the direction the committed path allows: the answer to a peer that
  // holds the call (sendonly, inactive) stays recvonly or inactive.
  if (a.Mode >= 0 && va->Mode >= 0) a.Mode &= va->Mode;
  a.Bandwith = -1;
  // Adding elements can move the growing message, so the slot is passed by address and the session
  // pointer is handed back before codecs are added.
  SwSdpBuild b{slot, *session, nullptr};
  b.Media = KerMessAddChildIe(b.Slot, &b.Session, nullptr, SDP_IE_MEDIA, 0);
  SwSdpBuildAdd(&b, &a, SDP_IE_MEDIA_ATTRIB, sizeof a);
  for (int32_t id : {int32_t(SDP_IE_MEDIA_CONN_ADDR), int32_t(SDP_IE_MEDIA_RTCP_ADDR)}) {
    // Refind in the view each time: the view's message is not the one that grows.
    if (void* ie = KerIeFindChild(vm, id)) SwSdpBuildAdd(&b, ie, id, uint32_t(KerIeHeader(ie)->Len));
  }
  if (auto* fb = static_cast<SDP_S_RTCP_FB*>(c->Feedback)) {
    // The filter works on a copy, which leaves the committed feedback complete for later exports.
    SDP_S_RTCP_FB copy = *fb;
    SwSdpFeedbackFilter(r->State, &copy);
    SwSdpBuildAdd(&b, &copy, SDP_IE_RTCP_FB, sizeof copy);
  }
  // A suite without a send key writes no crypto line. RecvKey is not written, as the peer learns
  // just the key we send with.
  if (c->Suite != -1 && c->SendKey) {
    SDP_S_RTP_SECURITY_ATTRIB sa;
    SdpSecurityAttribInit(&sa, c->Tag, c->Suite);
    SwSdpBuildAdd(&b, &sa, SDP_IE_RTP_SECURITY_ATTRIB, sizeof sa);
    SwSdpBuildAdd(&b, c->SendKey, SDP_IE_RTP_SECURITY_KEY, uint32_t(KerIeHeader(c->SendKey)->Len));
  }
  *session = b.Session;
  if (c->Codec) SwSdpStreamAddCodec(r, c->Codec, slot, session);
  if (r->MediaType == SDP_E_MEDIA_AUDIO && r->TelephoneEventPt != -1) {
    SDP_S_CODEC_ATTRIB te;
    SdpCodecAttribInit(&te, SDP_E_RTP_CODEC_TELEPHONE_EVENT, r->TelephoneEventPt);
    te.PacketTime = 20;
    te.ClockRate = 8000;
    te.MediaType = SDP_E_MEDIA_AUDIO;
    void* group = KerMessAddChildIe(slot, session, nullptr, SDP_IE_CODEC, 0);
    void* d = KerMessAddGrandchildIe(slot, session, &group, SDP_IE_RTP_CODEC_ATTRIB, sizeof te);
    // Copied at once, because the pointer leads into the message and a further addition could move
    // it.
    memcpy(d, &te, sizeof te);
  }
  return 1;
}

void SwMediaPublicAddress(SwSdpMedium* m, const NET_S_TCPUDP_ADDR* rtp, const NET_S_TCPUDP_ADDR* rtcp) {
  SwSdpStream* r = &m->Active;
  // With direct media the description carries the far end's address, so a public address found for
  // our own socket must not be stored for it.
  if ((r->State->UdpFlags & SW_SDP_UDP_STUN_INQUIRY) && SwSdpMediumTranscodes(r)) {
    if (rtp) {
      r->StunRtpAddr = rtp->Ip;
      r->StunRtpPort = int32_t(rtp->Port);
    }
    if (rtcp) {
      r->StunRtcpAddr = rtcp->Ip;
      r->StunRtcpPort = int32_t(rtcp->Port);
    }
    SwSdpStreamAllocAddress(r, SwSdpStreamOwnMedia(r));
  }
  // Set in either case, also when no address was taken over.
  m->Flags |= SW2_CHANNEL_MEDIA_FLAG_CAPB;
}
