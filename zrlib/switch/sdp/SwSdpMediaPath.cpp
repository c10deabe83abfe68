/*
 * Decides for one medium whether the far ends exchange media directly, whether it is relayed by
 * network transcoding, or whether the switch terminates it with a codec of its own. SwMediaDecide
 * first sorts out media that cannot run, then looks for a shared codec on the linked medium or in
 * the MPT group, and then weighs the transcoding flags. Its outcome stays in the medium (Commit,
 * Flags, FullTrans, NetTrans, Result), from which SwMediaSessionStart later fills the session
 * record. SwMediaPeerAddress works apart from this and needs just the active stream and a memo
 * kept by its caller.
 */
#include "zrlib/switch/sdp/SwSdpMediaPath.h"

#include <cstdio>
#include <cstring>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sdp/SwSdpCrypto.h"
#include "zrlib/switch/sdp/SwSdpOffer.h"

namespace {

void* OwnMedia(SwSdpMedium* m) {
  return SwSdpStreamOwnMedia(&m->Active);
}

// Without a class to stop elements, stopping a medium keeps only its outcome.
void Stop(SwSdpMedium* m, int32_t result) {
  // The EN, EXPL and IMPL bits survive a stop, so the next decision still knows what is allowed
  // and what was demanded.
  m->FullTrans &= ~SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  m->NetTrans &= ~SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_TRANS;
  // A result of 0 leaves the stored outcome alone; callers pass it when they stop one path merely
  // to choose another.
  if (result) m->Result = result;
}

void StopTranscoding(SwSdpMedium* m) {
  if ((m->FullTrans | m->NetTrans) & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) Stop(m, 0);
}

// The linked medium's candidate codec for this one, or null.
void* LinkedCandidate(SwSdpMedium* m) {
  SwSdpMedium* l = m->Linked;
  SwSdpState* s = m->Active.State;
  void* own = OwnMedia(m);
  void* theirs = l ? OwnMedia(l) : nullptr;
  // The link gives nothing while the other medium's last decision failed, it has no own
  // description, or its peer holds the call.
  if (!l || l->Result > SW_RESULT_SUCCESS_MAX || !theirs || l->Active.State->PeerHeld) return nullptr;
  // Keys are settled before a codec is picked, because SwMediaCommitCodec reads the suite and send
  // key to fix the protocol.
  if (!SwCryptoCommit(m, own, l)) return nullptr;
  SdpMediaRef ownRef{SwSdpStateSession(s), own};
  if (s->Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER) {
    // The first source present decides alone: when the linked medium's committed codec matches
    // nothing here, the result is null and the sources below are not tried.
    if (l->Commit.Codec) return SwMediaPickCodecFor(m, &ownRef, l->Commit.Codec, true);
    if (l->Active.SelectedCodec) return SwMediaPickCodecFor(m, &ownRef, l->Active.SelectedCodec, true);
    SdpMediaRef theirRef{SwSdpStateSession(l->Active.State), theirs};
    return SwMediaPickCodec(m, &ownRef, &theirRef, false);
  }
  if (s->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER && m->Active.SelectedCodec) {
    if (l->Commit.Codec) return SwMediaPickCodecFor(m, &ownRef, l->Commit.Codec, true);
    // Our peer's codec is shared only when the other leg has it too; else the two would send
    // each other codecs they never agreed on.
    SdpMediaRef theirRef{SwSdpStateSession(l->Active.State), theirs};
    void* shared = SwMediaPickCodecFor(m, &theirRef, m->Active.SelectedCodec, false);
    if (!shared) return nullptr;
    // This copy merely proved that the other leg has the codec. The one returned is matched
    // against our own description and carries our payload type.
    KerIeFree(shared);
    return SwMediaPickCodecFor(m, &ownRef, m->Active.SelectedCodec, true);
  }
  return nullptr;
}

// The codec of an MPT group, or null: the owner (members joined it, it answered an offer) takes its
// first codec the MPT profile has (its own first codec without a profile); a member that offered
// takes its own codec of what its peer answered.
void* MptCandidate(SwSdpMedium* m) {
  SwSdpState* s = m->Active.State;
  void* own = OwnMedia(m);
  if (!own) return nullptr;
  SdpMediaRef ownRef{SwSdpStateSession(s), own};
  if (m->MemberCount && s->Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER) {
    if (!SwCryptoCommit(m, own, nullptr)) return nullptr;
    SwRtpProfile* p = SwSdpStreamMptProfile(&m->Active);
    // Matching the own description against itself yields its first codec that merges, which is the
    // fallback when the profile lacks this media type.
    if (!p || !p->View.Media[m->Active.MediaType].Media) return SwMediaPickCodec(m, &ownRef, &ownRef, false);
    return SwMediaPickCodec(m, &ownRef, &p->View.Media[m->Active.MediaType], true);
  }
  if (m->Joined && s->Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER && m->Active.SelectedCodec) {
    if (!SwCryptoCommit(m, own, nullptr)) return nullptr;
    return SwMediaPickCodecFor(m, &ownRef, m->Active.SelectedCodec, true);
  }
  return nullptr;
}

// Each far end is told the other's address.
void CopyLinkedAddresses(SwSdpMedium* m) {
  SwSdpMedium* l = m->Linked;
  void* own = OwnMedia(m);
  if (!l || !own) return;
  struct Pair {
    int32_t Id;
    void* From;
  } pairs[] = {{SDP_IE_MEDIA_CONN_ADDR, l->Active.PeerConnAddr},
               {SDP_IE_MEDIA_RTCP_ADDR, l->Active.PeerRtcpAddr}};
  for (const Pair& p : pairs) {
    auto* to = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(own, p.Id));
    auto* from = static_cast<SDP_S_CONN_ADDR*>(p.From);
    // Elements are not added here: a pair with one side missing is skipped, so the RTP address may
    // change while the RTCP address stays.
    if (!to || !from) continue;
    to->IpAddr = from->IpAddr;
    to->Port = from->Port;
  }
}

// A held stream keeps its port (a media line with port 0 would refuse it): on direct media the
// far end is still told the other far end's address, otherwise our own.
void KeepHeldAddress(SwSdpMedium* m) {
  void* own = OwnMedia(m);
  auto* addr = own ? static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(own, SDP_IE_MEDIA_CONN_ADDR)) : nullptr;
  // An address that is already set is kept, so repeated decisions during a hold do not change the
  // description.
  if (!addr || SdpConnAddrIsSet(addr)) return;
  SwSdpMedium* l = m->Linked;
  if (l && (m->Flags & SW2_CHANNEL_MEDIA_FLAG_EXCL) && m->Commit.Codec &&
      SdpConnAddrIsSet(static_cast<SDP_S_CONN_ADDR*>(l->Active.PeerConnAddr))) {
    CopyLinkedAddresses(m);
    return;
  }
  SwSdpStreamAllocAddress(&m->Active, own);
}

}  // namespace

void SwMediaDecide(SwSdpMedium* m) {
  SwSdpStream* r = &m->Active;
  SwSdpState* s = r->State;
  m->Result = 0;
  if (!m->ChannelValid) {
    m->Result = SW_RESULT_OK_NOT_VALID;
    return;
  }
  if (!OwnMedia(m)) {
    m->Result = SW_RESULT_OK_NOT_DESC;
    return;
  }
  // Hold is tested before the peer's address, so a held stream is reported as held even if that
  // address is not set.
  if (s->PeerHeld) {
    m->Result = SW_RESULT_OK_BUT_HELD;
    KeepHeldAddress(m);
    return;
  }
  // When we answer an offer the codec is still ours to choose, so SelectedCodec is required just
  // for the other channel types.
  if (!r->PeerMediaAttrib || !SdpConnAddrIsSet(static_cast<SDP_S_CONN_ADDR*>(r->PeerConnAddr)) ||
      (s->Type != SW_SDP_CHANNEL_TYPE_RECV_OFFER && !r->SelectedCodec)) {
    m->Result = SW_RESULT_OK_NOT_SPECIFIED;
    return;
  }
  void* k = nullptr;
  // An exclusive commitment is kept and not searched for again. If its flag is set but the codec
  // is gone, k stays null and the commitment is retired further down.
  if (m->Flags & (SW2_CHANNEL_MEDIA_FLAG_EXCL | SW2_CHANNEL_MEDIA_FLAG_MPTEXCL)) {
    k = m->Commit.Codec;
  } else if ((k = LinkedCandidate(m))) {
    Stop(m, 0);
    SwMediaCommitCodec(m, k, SW2_CHANNEL_MEDIA_FLAG_EXCL);
  } else if (!m->Linked && (k = MptCandidate(m))) {
    Stop(m, 0);
    SwMediaCommitCodec(m, k, SW2_CHANNEL_MEDIA_FLAG_MPTEXCL);
  }
  // A shared codec may already be committed here; without a connection only the choice of the
  // transcoding path is put off.
  if (m->ConCount == 0) {
    m->Result = SW_RESULT_OK_NOT_CONNECTED;
    return;
  }
  // IMPL is worked out anew in each decision that gets this far, while EN and EXPL are taken as
  // given.
  m->FullTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
  m->NetTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
  if (!k) {
    if (m->Flags & (SW2_CHANNEL_MEDIA_FLAG_EXCL | SW2_CHANNEL_MEDIA_FLAG_MPTEXCL)) {
      Stop(m, 0);
      SwMediaCommitRetire(m);
    }
    if ((m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_EN) && SwSdpStreamAllocAddress(r, OwnMedia(m)))
      m->FullTrans |= SW2_CHANNEL_MEDIA_TRANS_IMPL;
  } else if ((m->Flags & SW2_CHANNEL_MEDIA_FLAG_MPTEXCL) && (m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EN) &&
             SwSdpStreamAllocAddress(r, OwnMedia(m))) {
    m->NetTrans |= SW2_CHANNEL_MEDIA_TRANS_IMPL;
  }
  // The stream keeps its own copy of the flags, and SwSdpMediumTranscodes reads that copy, so IMPL
  // must be carried over in both directions, set or cleared.
  r->FullTrans =
      (r->FullTrans & ~SW2_CHANNEL_MEDIA_TRANS_IMPL) | (m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
  r->NetTrans = (r->NetTrans & ~SW2_CHANNEL_MEDIA_TRANS_IMPL) | (m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
  if (m->FullTrans & (SW2_CHANNEL_MEDIA_TRANS_EXPL | SW2_CHANNEL_MEDIA_TRANS_IMPL)) {
    if (m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) StopTranscoding(m);
    if (!(m->Flags & SW2_CHANNEL_MEDIA_FLAG_PBXSEL)) {
      // The switch's own RTP session: its own codec and keys.
      if (!SwSdpStreamAllocAddress(r, OwnMedia(m)) || !SwSdpMediumCommitOwn(m)) {
        // A precise failure such as MEDIA_INVALID_SECURITY is kept. A result of 0, left when no
        // address could be allocated, becomes MEDIA_NO_SELECTION.
        if (m->Result == 0 || m->Result == SW_RESULT_OK_NOT_DESC) m->Result = SW_RESULT_MEDIA_NO_SELECTION;
        Stop(m, m->Result);
        return;
      }
    }
    m->FullTrans |= SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
    return;
  }
  if (!(m->Flags & (SW2_CHANNEL_MEDIA_FLAG_EXCL | SW2_CHANNEL_MEDIA_FLAG_MPTEXCL))) {
    Stop(m, SW_RESULT_MEDIA_NO_SELECTION);
    return;
  }
  // IMPL is set above just for an MPT commitment, so a linked pair is relayed here only when EXPL
  // asks for it.
  if (m->NetTrans & (SW2_CHANNEL_MEDIA_TRANS_EXPL | SW2_CHANNEL_MEDIA_TRANS_IMPL)) {
    if (m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) StopTranscoding(m);
    m->NetTrans |= SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
    return;
  }
  StopTranscoding(m);
  // What remains is direct media. A medium without a link leaves its description untouched in this
  // call.
  CopyLinkedAddresses(m);
}

void SwSdpAddrText(const NET_S_IP_ADDR* ip, int32_t port, char* out, uint32_t size) {
  char t[NET_ADDR_TEXT_SIZE] = "";
  // An address without a version leaves the text empty, so port 20000 comes out as ":20000".
  if (ip->Version) NetAddrToText(ip, t, sizeof t);
  if (ip->Version == NET_E_IP_VERSION_VERSION_6)
    snprintf(out, size, "[%s]:%d", t, port);
  else
    snprintf(out, size, "%s:%d", t, port);
}

static void SessionReset(SW_S_MEDIA_SESSION_INFO* r, int32_t type) {
  memset(r, 0, sizeof *r);
  r->Type = type;
  r->Codec = r->Protocol = r->CryptoSuite = -1;
}

int SwMediaSessionEnd(SW_S_MEDIA_SESSION_INFO* record, int32_t type, KER_T_TIME_STAMP now,
                      SW_S_MEDIA_SESSION_INFO* ended) {
  if (!record->Launch) return 0;
  if (ended) {
    *ended = *record;
    // The division turns time stamp units into ms: a difference of 25,000,000 gives 2500. A clock
    // that did not advance gives 0 instead of a huge unsigned value.
    ended->Duration = now > record->Launch ? uint32_t((now - record->Launch) / 10000) : 0;
  }
  SessionReset(record, type);
  return 1;
}

int SwMediaSessionStart(SwSdpMedium* m, SW_S_MEDIA_SESSION_INFO* record, KER_T_TIME_STAMP now,
                        SW_S_MEDIA_SESSION_INFO* ended) {
  int closed = SwMediaSessionEnd(record, m->Type, now, ended);
  // SwMediaSessionEnd leaves a record that is not running untouched, so the fields are reset here
  // for that case too.
  SessionReset(record, m->Type);
  // Launch 0 means that no session runs, so a time of 0 is stored as 1.
  record->Launch = now ? now : 1;
  SDP_S_CODEC_ATTRIB* c = m->Commit.Codec ? SdpCodecAttrib(m->Commit.Codec) : nullptr;
  record->Codec = c ? c->Id : -1;
  record->Protocol = m->Commit.Protocol;
  record->CryptoSuite = m->Commit.Suite;
  SwSdpStream* r = &m->Active;
  SwSdpAddrText(&r->State->LocalAddr, r->RtpPort, record->OwnAddr, sizeof record->OwnAddr);
  if (auto* peer = static_cast<SDP_S_CONN_ADDR*>(r->PeerConnAddr))
    SwSdpAddrText(&peer->IpAddr, peer->Port, record->PeerAddr, sizeof record->PeerAddr);
  return closed;
}

int SwMediaPeerAddress(SwSdpMedium* m, StrmClient* transport, bool rtcp, SwMediaPeerAddrMemo* last) {
  int sent = 0;
  // A transport that went took what it was told with it: the next one is told anew.
  if (!transport->Obj.Identity.Handle) *last = SwMediaPeerAddrMemo{};
  const uint32_t flags = m->Active.State ? m->Active.State->UdpFlags : 0;
  // Zeroed first because the whole structure is compared bytewise with the memo.
  NET_S_TCPUDP_ADDR want{};
  if ((flags & SW_SDP_UDP_STUN_INQUIRY) && !(flags & SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT) &&
      transport->Obj.Identity.Handle && m->Active.PeerConnAddr) {
    SwSdpStreamPeerAddress(&m->Active, rtcp, &want);
    // A peer named by host name only is resolved when the socket opens: no address to send yet.
    if (want.Ip.Version && (!last->Sent || memcmp(&last->Addr, &want, sizeof want) != 0)) {
      KerMess* c = StrmNewControlReq(128);
      int32_t control = CDRI3_E_NET_UDP_CONTROL_CONN_ADDR;
      KerMessAddIe(&c, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
      KerMessAddIe(&c, &want, CDRI3_IE_NET_PEER_ADDR, sizeof want);
      StrmClientSendToProvider(transport, c);
      *last = SwMediaPeerAddrMemo{true, want};
      sent = 1;
    }
  }
  // Reached whether or not an address was sent; a control request, if there is one, is handed over
  // before the open.
  if (!(transport->Flags & STRM_CL_PVD_OPEN)) StrmClientOpen(transport);
  return sent;
}
