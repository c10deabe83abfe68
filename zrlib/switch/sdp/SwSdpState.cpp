/*
 * Holds one SDP state of a channel: its description message, its local address, and the stream
 * records with the UDP port pairs they borrow from an interface's pool. SwSdpStateSelect takes the
 * request's type and flags, then SwSdpStateSetLocal sets the address through which the interface
 * is found, and after that a stream can take ports with SwSdpStreamAllocAddress. A pair has one
 * owner at a time: SwSdpStateTakeAddress moves it between states and SwSdpStreamRelease gives it
 * back. SwSdpStreamCopy carries a negotiated medium from the pending to the active state, and the
 * functions at the end turn a record into socket requests and an exported peer group.
 */
#include "zrlib/switch/sdp/SwSdpState.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/NetSockOs.h"
#include "zrlib/sip/sdp/SdpSession.h"

namespace {

// The type check has to come before SwSdpPortOf, which needs an SDP port. Callers take null as "no
// SDP port".
SwSdpPortData* PortData(SwSdpState* s) {
  return s->Port && s->Port->Type == SW_E_PORT_TYPE_SDP ? SwSdpPortOf(s->Port) : nullptr;
}

// The slot is nulled so that a later release does not free the copy a second time.
void FreeCopy(void** slot) {
  KerIeFree(*slot);
  *slot = nullptr;
}

bool IsV4(const NET_S_IP_ADDR* a) {
  return a->Version == NET_E_IP_VERSION_VERSION_4;
}

// Whether the interface's public address comes from STUN for this local address.
bool UsesStun(const SwSdpInterface* itf, const NET_S_IP_ADDR* local) {
  // With the V4_ONLY mode an IPv6 address is not asked for by STUN and is offered as it is.
  return itf->Info.AddrMode == NET_PUBLIC_ADDR_STUN ||
         (itf->Info.AddrMode == NET_PUBLIC_ADDR_STUN_V4_ONLY && IsV4(local));
}

SDP_S_CONN_ADDR* ConnAddrOf(void* media, int32_t id) {
  // A record too short for the fixed part is treated as missing, because callers read and write
  // its fields directly.
  auto* a = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(media, id));
  if (a && uint32_t(KerIeHeader(a)->Len) < SDP_CONN_ADDR_FIXED_SIZE) return nullptr;
  return a;
}

}  // namespace

// The pair back to the pool it came from (not when the interface was rebuilt meanwhile).
static void ReturnPair(SwSdpStream* r) {
  // The pair's index is worked back from the port: with PoolFrom 20000 and RtpPort 20006 it is 3.
  // The generation must match, as in a rebuilt pool the same index may belong to someone else. The
  // interface is found through the state's LocalAddr, so that address must still be set when this
  // runs.
  if (r->PortAllocated) {
    SwSdpInterface* itf = SwSdpStateInterface(r->State);
    if (itf && itf->PoolGeneration == r->Generation && r->RtpPort >= itf->PoolFrom) {
      int32_t pair = (r->RtpPort - itf->PoolFrom) / 2;
      if (uint32_t(pair) < itf->Pool.Pairs) SwSdpPoolFree(&itf->Pool, pair);
    }
  }
  r->PortAllocated = false;
}

// Whether another socket of this host holds the UDP port on the local address (or on every
// address): then our socket could not bind it. Any other failure of the probe (an address not
// on this host yet, no descriptor left) is not held against the port.
static bool UdpPortHeld(const NET_S_IP_ADDR* local, int32_t port) {
  if (local->Version != 4 && local->Version != 6) return false;
  int fd = NetPvdSockOpenFd(local->Version, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return false;
  NET_S_TCPUDP_ADDR addr{};
  addr.Ip = *local;
  addr.Port = uint32_t(port);
  // The errno test is done before close, which may change errno.
  bool held = NetPvdSockBind(fd, &addr, 0) != 0 && errno == EADDRINUSE;
  close(fd);
  return held;
}

// The next free pair of the interface whose RTP and RTCP ports can both be bound. A pair held by
// another socket goes back to the end of the free list, so it is tried again only after every
// other free pair; -1 when no free pair can be bound.
static int32_t TakeBindablePair(SwSdpInterface* itf, const NET_S_IP_ADDR* local) {
  // The number of tries is fixed at the start, since a rejected pair goes back to the pool and
  // would keep the loop alive. With three free pairs, all held elsewhere, it makes three tries and
  // returns -1.
  for (uint32_t tries = itf->Pool.Free; tries > 0; --tries) {
    int32_t pair = SwSdpPoolAlloc(&itf->Pool);
    if (pair < 0) return -1;
    int32_t rtp = itf->PoolFrom + 2 * pair;
    if (!UdpPortHeld(local, rtp) && !UdpPortHeld(local, rtp + 1)) return pair;
    KerLogText(1, "SW: RTP ports %d/%d held by another socket, pair %d left for later\n", rtp, rtp + 1, pair);
    SwSdpPoolFree(&itf->Pool, pair);
  }
  return -1;
}

// ---- helpers on descriptions ----

void* SwSdpSessionAdd(KerMess** slot, void** session, const void* data, int32_t id, uint32_t len) {
  // The data may live in the message that grows: copy it out first.
  void* copy = nullptr;
  // The range covers the message header and its full capacity. Data found inside it would dangle
  // once the append moves the message.
  const uint8_t* base = reinterpret_cast<const uint8_t*>(*slot);
  const auto* d = static_cast<const uint8_t*>(data);
  if (d && d >= base && d < base + sizeof(KerMess) + (*slot)->Capacity) {
    // At least one byte is asked for, because malloc(0) may return null.
    copy = malloc(len ? len : 1);
    memcpy(copy, data, len);
    data = copy;
  }
  // The session pointer is updated through its address; the returned IE is good until the next
  // append.
  void* ie = KerMessAddChildIe(slot, session, data, id, len);
  free(copy);
  return ie;
}

// Adds inside a media IE, so both enclosing pointers are updated when the message moves. The new
// IE is made first and filled afterwards; null data leaves the filling to the caller.
void* SwSdpMediaAdd(KerMess** slot, void** session, void** media, const void* data, int32_t id,
                    uint32_t len) {
  void* copy = nullptr;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(*slot);
  const auto* d = static_cast<const uint8_t*>(data);
  if (d && d >= base && d < base + sizeof(KerMess) + (*slot)->Capacity) {
    copy = malloc(len ? len : 1);
    memcpy(copy, data, len);
    data = copy;
  }
  void* ie = KerMessAddGrandchildIe(slot, session, media, id, len);
  if (data && len) memcpy(ie, data, len);
  free(copy);
  return ie;
}

void* SwViewMediaAttrib(const SdpView* v, int32_t type) {
  if (!v || type < 0 || type >= SDP_E_MEDIA_MAX || !v->Media[type].Media) return nullptr;
  return SdpMediaAttrib(v->Media[type].Media);
}

// Gives the address only when its record is long enough for the fixed fields, and points into the
// view's own message.
void* SwViewMediaConnAddr(const SdpView* v, int32_t type) {
  if (!v || type < 0 || type >= SDP_E_MEDIA_MAX || !v->Media[type].Media) return nullptr;
  return ConnAddrOf(v->Media[type].Media, SDP_IE_MEDIA_CONN_ADDR);
}

void* SwProfileSessionAttrib(SwRtpProfile* p) {
  return p && p->View.Session ? KerIeFindChild(p->View.Session, SDP_IE_SESSION_ATTRIB) : nullptr;
}

// ---- the state ----

void SwSdpStateInit(SwSdpState* s, SwContext* c, SwPort* port) {
  // Clears the stream slots too, so the records have to be joined to the state after this call.
  memset(s, 0, sizeof *s);
  s->Context = c;
  s->Port = port;
  // MptProfile tests for -1, so a zero left by memset would read as a chosen profile.
  s->MptProfileId = -1;
  s->RecvMonitoring = -1;
}

// Searched anew on each call rather than cached, because appends can move the message. Null while
// there is no description.
void* SwSdpStateSession(SwSdpState* s) {
  return s->Desc ? KerMessFindIe(s->Desc, SDP_IE_SESSION) : nullptr;
}

// Null until a local address is set, so no stream can take a new port pair before
// SwSdpStateSetLocal.
SwSdpInterface* SwSdpStateInterface(SwSdpState* s) {
  SwSdpPortData* d = PortData(s);
  if (!d || s->LocalAddr.Version == 0) return nullptr;
  return SwSdpPortInterfaceFind(d, &s->LocalAddr);
}

SwRtpProfile* SwSdpStatePortProfile(SwSdpState* s) {
  SwSdpPortData* d = PortData(s);
  if (!d) return nullptr;
  const SW2_S_SDP_PORT_INFO* info = SwSdpPortSettings(d);
  for (SwRtpProfile* p : SwSdpPortProfiles(d))
    if (info && p->Id == info->ProfileId) return p;
  return nullptr;
}

const int32_t* SwSdpStateSuites(SwSdpState* s) {
  SwSdpPortData* d = PortData(s);
  const SW2_S_SDP_PORT_CRYPTO_INFO* c = d ? SwSdpPortSuites(d) : nullptr;
  return c ? c->ValidSuite : nullptr;
}

// The streams go first: returning their port pairs needs the interface, which is found through the
// LocalAddr cleared below. Slots without a record are skipped. MptProfileId, RecvMonitoring and
// PeerHeld are left for SwSdpStateSelect to set.
void SwSdpStateReset(SwSdpState* s) {
  for (SwSdpStream* r : s->Streams)
    if (r) SwSdpStreamRelease(r);
  if (s->Desc) KerMessRelease(s->Desc);
  s->Desc = nullptr;
  NetAddrClear(&s->LocalAddr);
  s->UdpFlags = 0;
  s->Type = SW_SDP_CHANNEL_TYPE_NO_OFFER;
  s->Flags = 0;
  s->SrtpMode = SW_SDP_SECURITY_MODE_ENABLE;
}

// Leaves the state with an empty session IE, which the media builders rely on when they append or
// note a mark.
void SwSdpStateNew(SwSdpState* s) {
  SwSdpStateReset(s);
  s->Desc = KerMessAlloc(SW_SDP_DESCRIPTION_SIZE);
  KerMessAddIe(&s->Desc, nullptr, SDP_IE_SESSION, 0);
}

void SwSdpStateSelect(SwSdpState* s, const SW_S_CHANNEL_SELECT_SDP* select, void* peerSession) {
  s->Type = select->Type;
  s->Flags = select->Flags;
  s->SrtpMode = select->SrtpMode;
  s->MptProfileId = select->MptProfileId;
  s->RecvMonitoring = select->RecvMonitoring;
  s->PeerHeld = false;
  if (!s->Desc) SwSdpStateNew(s);
  void* session = SwSdpStateSession(s);
  // When we are not answering, the session attributes are our own: the port profile's, or defaults
  // when it has none.
  if (s->Type != SW_SDP_CHANNEL_TYPE_RECV_OFFER) {
    if (void* sa = SwProfileSessionAttrib(SwSdpStatePortProfile(s))) {
      SwSdpSessionAdd(&s->Desc, &session, sa, SDP_IE_SESSION_ATTRIB, uint32_t(KerIeHeader(sa)->Len));
    } else {
      SDP_S_SESSION_ATTRIB a;
      SdpSessionAttribInit(&a);
      SwSdpSessionAdd(&s->Desc, &session, &a, SDP_IE_SESSION_ATTRIB, sizeof a);
    }
    return;
  }
  if (!peerSession) return;
  // An answer takes these from the peer's session. An IE the peer did not send is passed over, and
  // a hold state also marks the peer as held.
  for (int32_t id :
       {int32_t(SDP_IE_SESSION_ATTRIB), int32_t(SDP_IE_SESSION_NAME), int32_t(SDP_IE_HOLD_STATE)}) {
    void* ie = KerIeFindChild(peerSession, id);
    if (!ie) continue;
    SwSdpSessionAdd(&s->Desc, &session, ie, id, uint32_t(KerIeHeader(ie)->Len));
    if (id == SDP_IE_HOLD_STATE) s->PeerHeld = true;
  }
}

// Needs the channel flags from SwSdpStateSelect, as one of them decides on exclusive symmetric
// sending. UDP flags are added to those already there and are cleared by SwSdpStateReset. On 0 the
// address stays stored even though no interface was found for it.
int SwSdpStateSetLocal(SwSdpState* s, const NET_S_IP_ADDR* local) {
  s->LocalAddr = *local;
  SwSdpPortData* d = PortData(s);
  if (!d || local->Version == 0) return 0;
  const SW2_S_SDP_PORT_INFO* info = SwSdpPortSettings(d);
  int32_t portFlags = info ? info->Flags : 0;
  if (portFlags & MEDIA_RTP_PORT_FLAG_SYMM_SEND) {
    s->UdpFlags |= SW_SDP_UDP_STUN_RESPONSE | SW_SDP_UDP_SENDTO_SYMMETRICAL;
    // Symmetric sending follows the latest source; only a port that asks for it (SYMM_SEND_RESTRICT)
    // latches on the first one. A latch for every port would hand the call's audio for good to a
    // stray datagram that reaches the port between its bind and the peer's first RTP.
    if (portFlags & MEDIA_RTP_PORT_FLAG_SYMM_SEND_RESTRICT)
      s->UdpFlags |= SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT;
    if (s->Flags & SW_SDP_CHANNEL_FLAG_SYMM_SEND_EXCLUSIVE) s->UdpFlags |= SW_SDP_UDP_SENDTO_SYMMETRICAL_ONLY;
  }
  SwSdpInterface* itf = SwSdpStateInterface(s);
  if (!itf) return 0;
  if (UsesStun(itf, &s->LocalAddr)) s->UdpFlags |= SW_SDP_UDP_STUN_INQUIRY;
  return 1;
}

int SwSdpStateFromRequest(SwSdpState* s, const SW_S_CHANNEL_SELECT_SDP* select, void* peerSession,
                          const NET_S_IP_ADDR* peer) {
  SwSdpStateSelect(s, select, peerSession);
  // Has to follow the select, which overwrites Flags; set earlier it would be lost.
  s->Flags |= SW_SDP_CHANNEL_FLAG_AVPF_EXCLUDE_NACK_PLI;
  SwSdpPortData* d = PortData(s);
  if (!d || !peer) return 0;
  NET_S_IP_ADDR local{};
  // The local address is chosen from the port's bind addresses to suit this peer, so a port with
  // several networks describes the one the peer is reached by.
  if (!NetPvdBindAddrChooseSource(SwSdpPortBindAddrs(d), peer, &local, nullptr)) return 0;
  return SwSdpStateSetLocal(s, &local);
}

// Moves the address and port pairs of another state here, so a renegotiation can keep its sockets'
// ports. Nothing happens when the other state has no address or when the two addresses differ.
void SwSdpStateTakeAddress(SwSdpState* s, SwSdpState* other) {
  if (other->LocalAddr.Version == 0) return;
  if (s->LocalAddr.Version != 0 && NetAddrCompare(&s->LocalAddr, &other->LocalAddr) != 0) return;
  s->UdpFlags = other->UdpFlags;
  s->LocalAddr = other->LocalAddr;
  for (int i = 0; i < 3; ++i) {
    SwSdpStream* mine = s->Streams[i];
    SwSdpStream* theirs = other->Streams[i];
    if (!mine || !theirs || !theirs->PortAllocated) continue;
    // A pair this record still held is given back first, so that it is not lost.
    if (mine->PortAllocated && (mine->RtpPort != theirs->RtpPort || mine->Generation != theirs->Generation))
      ReturnPair(mine);
    mine->PortAllocated = true;
    mine->Generation = theirs->Generation;
    mine->RtpPort = theirs->RtpPort;
    mine->Dscp = theirs->Dscp;
    mine->StunRtpAddr = theirs->StunRtpAddr;
    mine->StunRtpPort = theirs->StunRtpPort;
    mine->StunRtcpAddr = theirs->StunRtcpAddr;
    mine->StunRtcpPort = theirs->StunRtcpPort;
    // Ownership passes on here; with both records marked, the pair would be returned to the pool
    // twice.
    theirs->PortAllocated = false;
  }
}

// The origin shows the address the peer can see: the fixed NAT address, or the one the audio
// stream learned by STUN. Until STUN has delivered one, the local address is used. Returns 0 and
// adds nothing without an interface.
int SwSdpStateAddOrigin(SwSdpState* s, KerMess** slot, void** container) {
  SwSdpInterface* itf = SwSdpStateInterface(s);
  if (!itf) return 0;
  SDP_S_CONN_ADDR a;
  SdpConnAddrInit(&a, 1);
  a.IpAddr = s->LocalAddr;
  a.Port = 0;
  if (itf->Info.AddrMode == NET_PUBLIC_ADDR_FIXED) {
    a.IpAddr = itf->Info.NatIpAddr;
  } else if (UsesStun(itf, &s->LocalAddr)) {
    SwSdpStream* audio = s->Streams[SDP_E_MEDIA_AUDIO];
    if (audio && audio->StunRtpAddr.Version) a.IpAddr = audio->StunRtpAddr;
  }
  KerMessAddChildIe(slot, container, &a, SDP_IE_SESSION_ORIG_ADDR, SDP_CONN_ADDR_FIXED_SIZE + 1);
  return 1;
}

// ---- stream records ----

void SwSdpStreamInit(SwSdpStream* r, SwSdpState* s, int32_t mediaType, uint32_t fullTrans,
                     uint32_t netTrans) {
  // The zeroed record lets the release below find no pair and no copies, so it merely sets the
  // defaults. A record that already holds a pair or copies must be released before it comes here,
  // or they are lost.
  memset(r, 0, sizeof *r);
  r->State = s;
  r->MediaType = mediaType;
  r->FullTrans = fullTrans;
  r->NetTrans = netTrans;
  r->CryptoSuite = r->CryptoTag = -1;
  r->TelephoneEventPt = -1;
  SwSdpStreamRelease(r);
}

// The pointer leads into the state's message and has to be fetched again after an append.
void* SwSdpStreamOwnMedia(SwSdpStream* r) {
  SdpView v;
  if (!SdpViewInit(&v, SwSdpStateSession(r->State))) return nullptr;
  return v.Media[r->MediaType].Media;
}

// A pair is taken once and kept: a second call, such as one after a rolled-back builder, writes
// the same ports again. Null media reserves the pair without writing an address. Returns 0 when
// there is no interface or no pair can be bound.
int SwSdpStreamAllocAddress(SwSdpStream* r, void* media) {
  SwSdpState* s = r->State;
  SwSdpInterface* itf = SwSdpStateInterface(s);
  if (!r->PortAllocated) {
    if (!itf) return 0;
    int32_t pair = TakeBindablePair(itf, &s->LocalAddr);
    if (pair < 0) return 0;
    // Each pair covers two ports, the even offset for RTP and the next for RTCP: PoolFrom 20000
    // and pair 3 give 20006 and 20007.
    r->RtpPort = itf->PoolFrom + 2 * pair;
    r->Dscp = r->MediaType >= 0 && r->MediaType < 6 ? itf->Info.Dscp[r->MediaType] : -1;
    r->Generation = itf->PoolGeneration;
    r->PortAllocated = true;
  }
  if (!media) return 1;
  SDP_S_CONN_ADDR* conn = ConnAddrOf(media, SDP_IE_MEDIA_CONN_ADDR);
  SDP_S_CONN_ADDR* rtcp = ConnAddrOf(media, SDP_IE_MEDIA_RTCP_ADDR);
  if (!conn) return 1;
  // The public address goes out with the local port number, so the NAT in front has to forward
  // ports unchanged.
  if (itf && itf->Info.AddrMode == NET_PUBLIC_ADDR_FIXED) {
    conn->IpAddr = itf->Info.NatIpAddr;
    conn->Port = r->RtpPort;
  } else if (itf && UsesStun(itf, &s->LocalAddr)) {
    // These are empty until the sockets have learned them, so the description needs another call
    // once they are known.
    conn->IpAddr = r->StunRtpAddr;
    conn->Port = r->StunRtpPort;
    if (rtcp) {
      rtcp->IpAddr = r->StunRtcpAddr;
      rtcp->Port = r->StunRtcpPort;
    }
  } else {
    conn->IpAddr = s->LocalAddr;
    conn->Port = r->RtpPort;
  }
  return 1;
}

// Drops what was agreed with the peer but keeps its media attributes and addresses, which
// SwSdpStreamRelease frees itself. SwMediaApplyPeer uses it when a peer's medium turns out
// unusable.
void SwSdpStreamClearPeer(SwSdpStream* r) {
  FreeCopy(&r->CryptoKey);
  FreeCopy(&r->SelectedCodec);
  FreeCopy(&r->PeerFeedback);
  r->CryptoSuite = r->CryptoTag = -1;
  r->TelephoneEventPt = -1;
}

// The pair is returned before its port and generation are zeroed, since both are needed to find
// its place in the pool. Explicit transcoding flags survive, while implicit ones belong to a
// single negotiation and go.
void SwSdpStreamRelease(SwSdpStream* r) {
  ReturnPair(r);
  r->Generation = 0;
  r->RtpPort = 0;
  r->Dscp = -1;
  NetAddrClear(&r->StunRtpAddr);
  NetAddrClear(&r->StunRtcpAddr);
  r->StunRtpPort = r->StunRtcpPort = 0;
  r->FullTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
  r->NetTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
  r->Update &= ~(SW_SDP_STREAM_UPDATE_RENEGOTIATE | SW_SDP_STREAM_UPDATE_KEEP_PROTOCOL);
  r->Protocol = SDP_E_PROTOCOL_RTP_AVP;
  r->Mode = SDP_E_MODE_SENDRECV;
  r->Result = 0;
  FreeCopy(&r->PeerMediaAttrib);
  FreeCopy(&r->PeerConnAddr);
  FreeCopy(&r->PeerRtcpAddr);
  SwSdpStreamClearPeer(r);
}

// The port pair is not copied, because two records would then own it; SwSdpStateTakeAddress moves
// it instead. Peer data is cloned, so either record can be released on its own.
void SwSdpStreamCopy(SwSdpStream* active, SwSdpStream* pending) {
  active->Protocol = pending->Protocol;
  active->TelephoneEventPt = pending->TelephoneEventPt;
  active->FullTrans = pending->FullTrans;
  active->NetTrans = pending->NetTrans;
  KerIeCloneReplace(&active->PeerMediaAttrib, pending->PeerMediaAttrib);
  KerIeCloneReplace(&active->PeerConnAddr, pending->PeerConnAddr);
  KerIeCloneReplace(&active->PeerRtcpAddr, pending->PeerRtcpAddr);
  active->CryptoSuite = pending->CryptoSuite;
  active->CryptoTag = pending->CryptoTag;
  KerIeCloneReplace(&active->CryptoKey, pending->CryptoKey);
  active->Result = pending->Result;
  void* media = SwSdpStreamOwnMedia(pending);
  SwSdpState* a = active->State;
  if (!media || !a->Desc) return;
  // Copy the media and its codec groups out first: the two descriptions are separate messages,
  // but the active one grows while we append.
  void* pendingSession = SwSdpStateSession(pending->State);
  void* session = SwSdpStateSession(a);
  void* m = KerIeDup(media);
  void* added = KerMessAddChildIe(&a->Desc, &session, m, SDP_IE_MEDIA, uint32_t(KerIeHeader(m)->Len));
  (void)added;
  KerIeFree(m);
  // Codec groups are siblings that follow their media IE within the session, so duplicating the
  // media does not bring them along. They are appended right behind it, in order, where
  // SdpNextCodec looks for them.
  for (void* c = SdpNextCodec(pendingSession, media); c; c = SdpNextCodec(pendingSession, c)) {
    void* copy = KerIeDup(c);
    KerMessAddChildIe(&a->Desc, &session, copy, SDP_IE_CODEC, uint32_t(KerIeHeader(copy)->Len));
    KerIeFree(copy);
  }
}

// Gives the numeric address in out and the host name, if the peer used one, as the return value.
// The name points into the record's copy and lives as long as that does. Null therefore does not
// mean failure; without a peer address out stays zero.
const char* SwSdpStreamPeerAddress(SwSdpStream* r, bool rtcp, NET_S_TCPUDP_ADDR* out) {
  memset(out, 0, sizeof *out);
  auto* conn = static_cast<SDP_S_CONN_ADDR*>(r->PeerConnAddr);
  if (!conn) return nullptr;
  out->Ip = conn->IpAddr;
  out->Port = uint32_t(conn->Port);
  const char* host = SdpConnAddrFqdn(conn)[0] ? SdpConnAddrFqdn(conn) : nullptr;
  if (!rtcp) return host;
  // RTCP defaults to the port after RTP, so 5004 gives 5005. A separate RTCP address overrides
  // just the parts it fills in: one with a port alone keeps the RTP address.
  out->Port = uint32_t(conn->Port + 1);
  if (auto* a = static_cast<SDP_S_CONN_ADDR*>(r->PeerRtcpAddr)) {
    if (a->IpAddr.Version) out->Ip = a->IpAddr;
    if (a->Port) out->Port = uint32_t(a->Port);
    if (SdpConnAddrFqdn(a)[0]) host = SdpConnAddrFqdn(a);
  }
  return host;
}

CDRI3_S_NET_UDP_CONFIG* SwSdpStreamUdpRequest(SwSdpStream* r, KerMess** slot, bool rtcp) {
  void* env = nullptr;
  CDRI3_S_NET_UDP_CONFIG* c = StrmReqBuildUdp(slot, &env);
  SwSdpState* s = r->State;
  c->BindAddr.Ip = s->LocalAddr;
  // The RTCP socket takes the second port of the pair, the one TakeBindablePair has probed along
  // with the first.
  c->BindAddr.Port = uint32_t(r->RtpPort + (rtcp ? 1 : 0));
  c->Flags = (c->Flags | s->UdpFlags) & ~SW_SDP_UDP_RECVFROM_ADDR;
  c->Dscp = r->Dscp;
  const char* host = SwSdpStreamPeerAddress(r, rtcp, &c->ConnectAddr);
  if (host) {
    std::string text(host);  // the peer copy is outside the message, but keep the text whole
    KerMessAddChildIe(slot, &env, text.c_str(), CDRI3_IE_NET_CONNECT_URL_ADDR, uint32_t(text.size() + 1));
    // Appending the name may have moved the message, so the configuration is looked up again
    // before it is returned.
    c = static_cast<CDRI3_S_NET_UDP_CONFIG*>(KerIeFindChild(env, CDRI3_IE_NET_UDP_CONFIG));
  }
  return c;
}

// The group is added even when nothing is known of the peer, and then stays empty. Container and
// group go by address, as they can move with each IE added.
void SwSdpStreamExportPeer(SwSdpStream* r, KerMess** slot, void** container) {
  void* group = KerMessAddChildIe(slot, container, nullptr, SDP_IE_PEER_MEDIA, 0);
  for (void* ie : {r->PeerMediaAttrib, r->PeerConnAddr, r->PeerRtcpAddr, r->CryptoKey}) {
    if (!ie) continue;
    int32_t id = ie == r->CryptoKey ? int32_t(SDP_IE_RTP_SECURITY_KEY) : KerIeHeader(ie)->Type;
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    void* d = KerMessAddGrandchildIe(slot, container, &group, id, len);
    memcpy(d, ie, len);
  }
}
