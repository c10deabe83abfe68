#include "zrlib/switch/rtp/SwRtpAudioGroup.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/pbx/MediaPbxAp.h"
#include "zrlib/media/pbx/MediaPbxApMess.h"
#include "zrlib/media/rtp/RtpTypes.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/switch/rtp/SwRtpVideoGroup.h"
#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMixer.h"

namespace {

void ClearFormat(MEDIA_S_AUDIO_CODEC_FORMAT* f) {
  f->Base.SampleFormat = f->Base.ChannelLayout = f->Base.SampleRate = -1;
  f->Coding = f->BitRate = -1;
  f->PacketTime = -1;
}

bool SameAddr(const NET_S_TCPUDP_ADDR& a, const NET_S_TCPUDP_ADDR& b) {
  return a.Port == b.Port && NetAddrCompare(&a.Ip, &b.Ip) == 0;
}

// The element of the client's current open is enabled. A client stopped and started again (a hold
// and a quick retrieve) keeps its previous transport, enabled, until that transport confirms its
// close, and only then opens the new one: that transport is on its way out and is never wired, nor
// counted as the socket the peer is told about.
bool IsEnabled(const StrmClient* c) {
  return (c->Flags & (STRM_CL_PVD_ENABLE | STRM_CL_PVD_CLOSE_REQ)) == STRM_CL_PVD_ENABLE;
}

}  // namespace

const SW2_S_SDP_PORT_INFO* SwRtpGroupPortSettings(SwRtpAudioGroup* g) {
  SwPort* p = g->Medium->Active.State->Port;
  // A port being released has given up its SDP data already (its channels are detached one after
  // the other, and a far channel may reopen meanwhile): no settings then.
  return p && p->Type == SW_E_PORT_TYPE_SDP ? SwSdpPortSettings(SwSdpPortOf(p)) : nullptr;
}

// The key copies of the committed state as the session's send and receive keys.
void SwRtpGroupAddKeys(SwRtpAudioGroup* g, KerMess** slot, void** env) {
  const SwSdpCommit* c = &g->Medium->Commit;
  if (c->Suite == -1) return;
  struct {
    int32_t Id;
    void* Key;
  } keys[] = {{SDP_IE_RTP_SECURITY_SEND_KEY, c->SendKey}, {SDP_IE_RTP_SECURITY_RECV_KEY, c->RecvKey}};
  for (auto& k : keys) {
    if (!k.Key) continue;
    uint32_t len = uint32_t(KerIeHeader(k.Key)->Len);
    memcpy(StrmReqAddConfigItem(slot, env, k.Id, len), k.Key, len);
  }
}

void SwRtpAudioGroupInit(SwRtpAudioGroup* g, SwSdpMedium* m, int32_t channelId) {
  memset(g, 0, sizeof *g);
  g->Medium = m;
  g->MediaType = m ? m->Type : SW_MEDIA_AUDIO;
  g->ChannelId = channelId;
  g->Mode = CDRI_E_MODE_RXTX;
  g->Streaming = -1;
  ClearFormat(&g->Format);
}

int SwRtpAudioSocketMapped(SwRtpAudioGroup* g, bool rtcp, const NET_S_TCPUDP_ADDR* mapped) {
  if (!mapped || !mapped->Ip.Version) return 0;
  (rtcp ? g->Rtcp : g->Rtp).Mapped = *mapped;
  if (!g->Rtp.Mapped.Ip.Version || !g->Rtcp.Mapped.Ip.Version) return 0;
  SwMediaPublicAddress(g->Medium, &g->Rtp.Mapped, &g->Rtcp.Mapped);
  if (g->Channel) SwSdpChannelPublicAddress(g->Channel, g->Medium->Type);
  return 1;
}

int SwRtpAudioStreamStats(SwRtpAudioGroup* g, KerMess* m) {
  SW_S_MEDIA_SESSION_INFO& rec = g->Session;
  if (auto* t = static_cast<MEDIA_S_STREAM_TX_STATS*>(
          StrmMessFindSized(m, MEDIA_IE_STREAM_TX_STATS, sizeof(MEDIA_S_STREAM_TX_STATS))))
    rec.TxProcess += t->Process;
  if (auto* r = static_cast<MEDIA_S_STREAM_RX_STATS*>(
          StrmMessFindSized(m, MEDIA_IE_STREAM_RX_STATS, sizeof(MEDIA_S_STREAM_RX_STATS)))) {
    rec.RxProcess += r->Process;
    rec.RxResync += r->Resync;
    rec.RxLost += r->Lost;
    rec.RxError += r->Error;
    rec.RxOverrun += r->Overrun;
    rec.RxUnderrun += r->Underrun;
  }
  auto* st = static_cast<MEDIA_S_STREAM_RX_STATE*>(
      StrmMessFindSized(m, MEDIA_IE_STREAM_RX_STATE, sizeof(MEDIA_S_STREAM_RX_STATE)));
  if (!st || st->Streaming == g->Streaming) return 0;
  g->Streaming = st->Streaming;
  if (g->Channel) SwSdpChannelStreaming(g->Channel, g->Medium->Type, st->Streaming != 0);
  return 1;
}

void SwRtpAudioClientName(const SwRtpAudioGroup* g, int32_t element, char* out, uint32_t size) {
  static const char* parts[] = {"AP", "CODEC", "RTP", "UDP-RTP", "UDP-RTCP"};
  snprintf(out, size, "CH%d.%s.%s", g->ChannelId, g->MediaType == SW_MEDIA_VIDEO ? "VIDEO" : "AUDIO",
           element >= 0 && element < 5 ? parts[element] : "?");
}

int SwRtpAudioFormat(SwRtpAudioGroup* g) {
  g->Flags &= ~SW_RTP_GROUP_CODEC;
  ClearFormat(&g->Format);
  void* codec = g->Medium->Commit.Codec;
  if (!codec || !MediaCodecFormatFromSdp(&g->Format, codec)) {
    ClearFormat(&g->Format);
    return 0;
  }
  if (g->Format.Coding != MEDIA_E_AUDIO_CODING_PCM) g->Flags |= SW_RTP_GROUP_CODEC;
  return 1;
}

void SwRtpAudioPeerReported(SwRtpAudioGroup* g, bool rtcp, const NET_S_TCPUDP_ADDR* peer) {
  (rtcp ? g->Rtcp : g->Rtp).Reported = *peer;
  if (!rtcp) SwSdpAddrText(&peer->Ip, int32_t(peer->Port), g->Session.PeerAddr, sizeof g->Session.PeerAddr);
}

int SwRtpAudioPeerMoved(SwRtpAudioGroup* g) {
  if (!g->ClientsMade) return 0;
  int told = 0;
  for (bool rtcp : {false, true}) {
    StrmClient* c = &g->Clients[rtcp ? SW_RTP_UDP_RTCP : SW_RTP_UDP_RTP];
    // A socket still opening connects where its request said; it is brought up to date when it is
    // enabled.
    if (!IsEnabled(c)) continue;
    told += SwMediaPeerAddress(g->Medium, c, rtcp, &(rtcp ? g->Rtcp : g->Rtp).Told);
  }
  return told;
}

int SwRtpAudioSocketRequest(SwRtpAudioGroup* g, bool rtcp, KerMess** slot) {
  SwRtpSocketRecord* rec = rtcp ? &g->Rtcp : &g->Rtp;
  CDRI3_S_NET_UDP_CONFIG* u = SwSdpStreamUdpRequest(&g->Medium->Active, slot, rtcp);
  if (SameAddr(u->ConnectAddr, rec->LastConnect) && rec->Reported.Port != 0 &&
      rec->Reported.Ip.Version != 0) {
    u->ConnectAddr = rec->Reported;
    u->Flags &= ~SW_SDP_UDP_SENDTO_SYMMETRICAL_ONLY;
  } else {
    memset(&rec->Reported, 0, sizeof rec->Reported);
    rec->LastConnect = u->ConnectAddr;
  }
  if (g->PrimaryMpt)
    if (auto* t = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(slot, CDRI3_IE_TRANS_CONFIG)))
      t->Flags |= CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT;
  return 1;
}

int SwRtpAudioSessionRequest(SwRtpAudioGroup* g, KerMess** slot) {
  SwSdpMedium* m = g->Medium;
  SwSdpStream* r = &m->Active;
  void* codec = m->Commit.Codec;
  if (!codec) return 0;
  SwRtpAudioFormat(g);
  const SW2_S_SDP_PORT_INFO* port = SwRtpGroupPortSettings(g);
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 1548);
  void* env;
  CDRI3_S_TRANS_CONFIG* t = StrmReqAddTransConfig(slot, &env);
  t->Mode = CDRI_E_MODE_RXTX;
  // The owner of an MPT group relays its session's audio side to every member's: a hub there.
  if (((g->Flags & SW_RTP_GROUP_NO_AP_LINK) && !(g->Flags & SW_RTP_GROUP_CODEC)) ||
      (g->PrimaryMpt && (g->Flags & SW_RTP_GROUP_RTP_ONLY)))
    t->Flags |= CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT;
  CDRI3_S_MEDIA_RTP_ENCODER_CONFIG e{};
  if (!StrmRtpCodecFromSdp(&e, &g->Format, codec)) return 0;
  // G.711 is one byte per sample: packets are cut at the packet time whatever size the audio comes
  // in (a relayed peer may send 128 ms per packet), so every packet's timestamp step matches it.
  if (e.PacketAlign == 0 && (g->Format.Coding == MEDIA_E_AUDIO_CODING_G711_ULAW ||
                             g->Format.Coding == MEDIA_E_AUDIO_CODING_G711_ALAW))
    e.PacketAlign = e.PacketSamples;
  e.PayloadTypes[1] = r->TelephoneEventPt;
  e.StatsInterval = SW_RTP_STATS_INTERVAL;
  e.RtcpInterval = port ? port->RtcpReportInterval : -1;
  e.RtcpSendTypes = SW_RTP_RTCP_SEND_TYPES;
  e.CryptoSuite = m->Commit.Suite;
  memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG, sizeof e), &e, sizeof e);
  CDRI3_S_MEDIA_RTP_DECODER_CONFIG d{};
  StrmRtpDecCodecFromSdp(&d, &g->Format, codec);
  d.PayloadTypes[1] = r->TelephoneEventPt;
  d.BufferSizeMax = SW_RTP_BUFFER_SIZE_MAX;
  d.MonitorInterval = r->State->RecvMonitoring;
  d.StatsInterval = SW_RTP_STATS_INTERVAL;
  d.LongTermGlitch = (g->Mode & CDRI_E_MODE_RX) && port ? port->LongTermGlitch : -1;
  // Toward an endpoint channel nothing reads the reception summary.
  d.RtcpReportTypes = (g->Flags & SW_RTP_GROUP_NO_AP_LINK) ? 0 : SW_RTP_RTCP_APP_Z4OS;
  d.CryptoSuite = m->Commit.Suite;
  d.Ssrc = d.Roc = 0;
  memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG, sizeof d), &d, sizeof d);
  SwRtpGroupAddKeys(g, slot, &env);
  return 1;
}

int SwRtpAudioCodecRequest(SwRtpAudioGroup* g, KerMess** slot) {
  if (!SwRtpAudioFormat(g) || !(g->Flags & SW_RTP_GROUP_CODEC)) return 0;
  if (!StrmReqBuildCodecFromSdp(slot, &g->Format, g->Medium->Commit.Codec)) return 0;
  if (g->Flags & SW_RTP_GROUP_NO_AP_LINK)
    if (auto* t = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(slot, CDRI3_IE_TRANS_CONFIG)))
      t->Flags |= CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT;
  return 1;
}

int SwRtpAudioApRequest(SwRtpAudioGroup* g, int32_t dtmfMode, KerMess** slot) {
  if (!SwRtpAudioFormat(g)) return 0;
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_PBX_AP, 1152);
  void* env;
  CDRI3_S_TRANS_CONFIG* t = StrmReqAddTransConfig(slot, &env);
  t->Mode = uint32_t(g->Mode);
  t->StatsSize = SW_RTP_AP_STATS_SIZE;
  CDRI3_S_MEDIA_PBX_AP_CONFIG c{};
  c.AudioFormat = g->Format.Base;
  c.DtmfMode = uint32_t(dtmfMode);
  memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_PBX_AP_CONFIG, sizeof c), &c, sizeof c);
  return 1;
}

// ---- the group's clients ----

namespace {

SwRtpAudioGroup* GroupOf(StrmClient* c, int32_t* element) {
  auto* g = static_cast<SwRtpAudioGroup*>(c->Obj.Owner);
  if (element) *element = int32_t(c - g->Clients);
  return g;
}

bool IsOpen(const StrmClient* c) {
  return (c->Flags & STRM_CL_PVD_OPEN) != 0;
}

bool Link(uint32_t mode, StrmClient* a, uint32_t slotA, StrmClient* b, uint32_t slotB) {
  return StrmClientLink(mode | (slotA << 2) | (slotB << 17), a, b) == 1;
}

void Break(StrmClient* a, StrmClient* b) {
  if (a->Obj.Identity.Handle && b->Obj.Identity.Handle)
    KerLinkBreak(a->Obj.Identity.Handle, b->Obj.Identity.Handle);
}

// ---- the medium in its mixer ----

SwRtpAudioGroup* GroupOfStream(SwChannelStream* s) {
  return static_cast<SwRtpAudioGroup*>(s->OpsUser);
}
SwMixerPort* OwnElement(SwChannelStream* s) {
  SwRtpAudioGroup* g = GroupOfStream(s);
  return g && g->Port.Element ? &g->Port : nullptr;
}
SwMixerPort* FarElement(SwChannelStream* far) {
  return far && far->Ops && far->Ops->Element ? far->Ops->Element(far) : nullptr;
}
void StreamConnectNotify(SwChannelStream* s, SwChannelStream*) {
  if (SwRtpAudioGroup* g = GroupOfStream(s)) {
    SwRtpAudioMatrixSync(g);
    SwRtpRelaySync(g);
  }
}
// The relay between this medium and the far one goes with their connection.
void UnrelayPair(SwChannelStream* s, SwChannelStream* far) {
  SwRtpAudioGroup* g = GroupOfStream(s);
  SwRtpAudioGroup* peer = SwRtpGroupOfStream(far);
  if (!g || !peer) return;
  if (peer->RelayedFrom == g) SwRtpAudioUnrelay(g, peer);
  if (g->RelayedFrom == peer) SwRtpAudioUnrelay(peer, g);
}
// The attachment of this pair in the connection's direction goes (the source's port first).
void StreamPeerGone(SwChannelStream* s, SwChannelStream* far) {
  UnrelayPair(s, far);
  SwMixerPort* own = OwnElement(s);
  SwMixerPort* other = FarElement(far);
  if (!own || !other) return;
  if (s->Direction == SW_STREAM_UP)
    SwMixerStreamDetach(own, other);
  else
    SwMixerStreamDetach(other, own);
}
// A channel's digit goes to the processing element, which generates in band or as events.
KER_T_HANDLE ApElement(SwChannelStream* s, const SW_S_STACK_DTMF_SYMBOL*, uint32_t) {
  auto* g = static_cast<SwRtpAudioGroup*>(s->OpsUser);
  return g && g->ClientsMade ? g->Clients[SW_RTP_AP].Obj.Identity.Handle : 0;
}
const SwStreamOps kAudioStream = {SwStreamConnected, SwStreamDisconnected, StreamConnectNotify,
                                  StreamPeerGone,    OwnElement,           nullptr};

void RelayConnectNotify(SwChannelStream* s, SwChannelStream*) {
  if (SwRtpAudioGroup* g = GroupOfStream(s)) SwRtpRelaySync(g);
}
const SwStreamOps kRelayStream = {
    SwStreamConnected, SwStreamDisconnected, RelayConnectNotify, UnrelayPair, nullptr, nullptr};

// A mixer the medium made: each linked element may complete attachments of its members.
void SyncMembers(SwMixer* mx) {
  std::vector<SwChannelMedia*> members = mx->Members;
  for (SwChannelMedia* m : members)
    if (m->Up.Ops == &kAudioStream) SwRtpAudioMatrixSync(GroupOfStream(&m->Up));
}
const SwMixerOps kMixerOps = {nullptr, nullptr, SwMixerDestroy, SyncMembers};

// Before its element is attached the medium joins a mixer: one a connected medium is in, else a
// new one with the media connected to it.
void JoinMixer(SwRtpAudioGroup* g) {
  SwChannelMedia* base = g->Port.Media;
  if (!base || base->Mixer) return;
  for (SwChannelStream* s : {&base->Up, &base->Dn})
    for (SwConEnd* e : s->Cons) {
      SwChannelStream* far = e == &e->Con->Up ? e->Con->Dn.Stream : e->Con->Up.Stream;
      if (far && far->Media->Mixer) {
        SwMediaJoinGroup(base, far->Media->Mixer);
        return;
      }
    }
  if (SwMixer* mx = SwMixerCreate(base)) {
    mx->Ops = &kMixerOps;
    SwMediaJoinGroup(base, mx);
  }
}

// Links what is enabled and not linked yet. The RTP session is a relay: its audio side is slot 1,
// its RTP side slot 2 (the RTP socket) and slot 3 (the RTCP socket). The codec carries PCM on slot
// 1 and the coded stream on slot 2; the processing element's line side is its slot 2.
void Wire(SwRtpAudioGroup* g) {
  if (!(g->Flags & SW_RTP_GROUP_WIRED)) return;
  StrmClient* c = g->Clients;
  StrmClient* session = &c[SW_RTP_SESSION];
  if (!IsEnabled(session)) return;
  uint32_t mode = uint32_t(g->Mode);
  if (g->Flags & SW_RTP_GROUP_FULL) {
    StrmClient* ap = &c[SW_RTP_AP];
    if (!IsEnabled(ap)) return;
    bool codec = g->Flags & SW_RTP_GROUP_CODEC;
    if (codec && !IsEnabled(&c[SW_RTP_CODEC])) return;
    bool apLink = !(g->Flags & SW_RTP_GROUP_NO_AP_LINK);
    if (codec && !(g->Links & SW_RTP_LINK_CODEC) &&
        Link(mode, session, STRM_LINK_SLOT_PRIMARY, &c[SW_RTP_CODEC], STRM_LINK_SLOT_SECONDARY))
      g->Links |= SW_RTP_LINK_CODEC;
    if (apLink && !(g->Links & SW_RTP_LINK_AP) &&
        Link(mode, codec ? &c[SW_RTP_CODEC] : session, STRM_LINK_SLOT_PRIMARY, ap, STRM_LINK_SLOT_SECONDARY))
      g->Links |= SW_RTP_LINK_AP;
  } else if (!(g->Flags & SW_RTP_GROUP_RTP_ONLY)) {
    return;
  }
  if (!(g->Links & SW_RTP_LINK_SOCKETS) && IsEnabled(&c[SW_RTP_UDP_RTP]) && IsEnabled(&c[SW_RTP_UDP_RTCP])) {
    bool rtp = Link(CDRI_E_MODE_RXTX, session, STRM_LINK_SLOT_SECONDARY, &c[SW_RTP_UDP_RTP], 0);
    bool rtcp = Link(CDRI_E_MODE_RXTX, session, 3, &c[SW_RTP_UDP_RTCP], 0);
    if (rtp && rtcp) {
      g->Links |= SW_RTP_LINK_SOCKETS;
      KER_T_TIME_STAMP now;
      KerClockNow(&now);
      SwMediaSessionStart(g->Medium, &g->Session, now, nullptr);
    }
  }
  if ((g->Flags & SW_RTP_GROUP_FULL) && g->MixerPort && !(g->Links & SW_RTP_LINK_MIXER)) {
    JoinMixer(g);
    SwMixerPortAttach(g->MixerPort, uint32_t(g->Mode), &c[SW_RTP_AP]);
    g->Links |= SW_RTP_LINK_MIXER;
    SwRtpAudioMatrixSync(g);
  }
  SwRtpRelaySync(g);
}

int OnBuild(StrmClient* c, KerMess** slot) {
  int32_t e;
  SwRtpAudioGroup* g = GroupOf(c, &e);
  switch (e) {
    case SW_RTP_AP:
      SwRtpAudioApRequest(g, g->DtmfMode, slot);
      break;
    case SW_RTP_CODEC:
      SwRtpAudioCodecRequest(g, slot);
      break;
    case SW_RTP_SESSION:
      if (g->MediaType == SW_MEDIA_VIDEO)
        SwRtpVideoSessionRequest(g, slot);
      else
        SwRtpAudioSessionRequest(g, slot);
      break;
    default:
      SwRtpAudioSocketRequest(g, e == SW_RTP_UDP_RTCP, slot);
  }
  return 0;
}

// The socket connects to the SDP address its request was built from; a peer that moved since is
// told at once. A socket opened before there was a peer (an offer of our own behind STUN) is given
// the peer's SDP address once the answer names one, latching or not: until then it has nowhere to
// send.
void SocketOnPeer(SwRtpAudioGroup* g, bool rtcp) {
  SwRtpSocketRecord* rec = rtcp ? &g->Rtcp : &g->Rtp;
  StrmClient* c = &g->Clients[rtcp ? SW_RTP_UDP_RTCP : SW_RTP_UDP_RTP];
  NET_S_TCPUDP_ADDR peer{};
  if (!rec->LastConnect.Ip.Version && c->Obj.Identity.Handle && g->Medium->Active.PeerConnAddr) {
    SwSdpStreamPeerAddress(&g->Medium->Active, rtcp, &peer);
    if (peer.Ip.Version && peer.Port) {
      KerMess* m = StrmNewControlReq(128);
      int32_t control = CDRI3_E_NET_UDP_CONTROL_CONN_ADDR;
      KerMessAddIe(&m, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
      KerMessAddIe(&m, &peer, CDRI3_IE_NET_PEER_ADDR, sizeof peer);
      StrmClientSendToProvider(c, m);
      rec->LastConnect = peer;
    }
  }
  rec->Told = SwMediaPeerAddrMemo{true, rec->LastConnect};
  SwMediaPeerAddress(g->Medium, c, rtcp, &rec->Told);
}

int OnEnabled(StrmClient* c) {
  int32_t e;
  SwRtpAudioGroup* g = GroupOf(c, &e);
  // An enable confirmed after the group stopped the element (its close is under way) wires nothing.
  if (!IsEnabled(c)) return 0;
  if (e == SW_RTP_UDP_RTP || e == SW_RTP_UDP_RTCP) {
    if (auto* p = static_cast<CDRI3_S_NET_UDP_PROPS*>(StrmClientFindProp(c, CDRI3_IE_NET_UDP_PROPS));
        p && (g->Medium->Active.State->UdpFlags & SW_SDP_UDP_STUN_INQUIRY))
      SwRtpAudioSocketMapped(g, e == SW_RTP_UDP_RTCP, &p->MappedAddr);
    SocketOnPeer(g, e == SW_RTP_UDP_RTCP);
  }
  Wire(g);
  return 0;
}

// The failure may complete a failed allocation, which drops the channel's owner and would free
// this group, and with it the client still running this callback: the channel is held until a
// later turn of the switch.
int OnError(StrmClient* c) {
  SwRtpAudioGroup* g = GroupOf(c, nullptr);
  bool first = !g->Result;
  if (first) g->Result = SW_RESULT_MEDIA_TRANSCODER_ERROR;
  SwRtpAudioStopGroup(g);
  if (first && g->Channel) {
    SwChannel* ch = g->Channel;
    ++ch->RefCount;
    SwSdpChannelMediumFailed(ch, g->Medium->Type, g->Result);
    SwChannelDetachSelf(ch);
  }
  return 0;
}

int OnDisabled(StrmClient* c) {
  int32_t e;
  SwRtpAudioGroup* g = GroupOf(c, &e);
  if (e == SW_RTP_AP && (g->Links & SW_RTP_LINK_MIXER)) {
    SwMixerPortDetach(g->MixerPort);
    g->Links &= ~SW_RTP_LINK_MIXER;
  }
  return 0;
}

int OnClosed(StrmClient* c) {
  SwRtpAudioGroup* g = GroupOf(c, nullptr);
  for (StrmClient& k : g->Clients)
    if (IsOpen(&k)) return 0;
  g->Flags &= ~SW_RTP_GROUP_BUSY;
  return 0;
}

int OnControl(StrmClient* c, KerMess* m) {
  int32_t e;
  SwRtpAudioGroup* g = GroupOf(c, &e);
  if (e == SW_RTP_SESSION) SwRtpAudioStreamStats(g, m);
  if (e == SW_RTP_UDP_RTP || e == SW_RTP_UDP_RTCP)
    if (void* ie = StrmMessFindSized(m, CDRI3_IE_NET_PEER_ADDR, sizeof(NET_S_TCPUDP_ADDR)))
      SwRtpAudioPeerReported(g, e == SW_RTP_UDP_RTCP, static_cast<NET_S_TCPUDP_ADDR*>(ie));
  return 0;
}

const StrmClientOps& ClientOps() {
  static const StrmClientOps ops = [] {
    StrmClientOps o;
    StrmClientOpsDefaults(&o);
    o.BuildRequest = OnBuild;
    o.Enabled = OnEnabled;
    o.Error = OnError;
    o.Disabled = OnDisabled;
    o.Closed = OnClosed;
    o.Control = OnControl;
    return o;
  }();
  return ops;
}

void MakeClients(SwRtpAudioGroup* g) {
  for (int32_t e = 0; e < 5; ++e) {
    char name[64];
    SwRtpAudioClientName(g, e, name, sizeof name);
    StrmClientDesc d;
    StrmClientDescInit(&d, g, &ClientOps(), g->Rm);
    StrmClientDescSetName(&d, name);
    StrmClientDescTraceDataSet(&d, SW_TRACE_ID_SW_TRANS_CHANNEL_DN);
    d.Obj.TraceDesc.AttachMode = CDRI_E_MODE_RXTX;
    d.Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_RX_MSG] = SW_TRACE_ID_SW_TRANS_CHANNEL;
    d.Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_TX_MSG] = SW_TRACE_ID_SW_TRANS_CHANNEL_UP;
    StrmClientInit(&g->Clients[e], &d);
  }
  g->ClientsMade = true;
}

}  // namespace

int SwRtpAudioOpen(SwRtpAudioGroup* g, KER_T_HANDLE rm, uint32_t path) {
  if (!g->Medium->Commit.Codec) return 0;
  g->Rm = rm;
  if (!g->ClientsMade) MakeClients(g);
  SwRtpAudioFormat(g);
  g->Flags = (g->Flags & ~(SW_RTP_GROUP_FULL | SW_RTP_GROUP_RTP_ONLY)) | SW_RTP_GROUP_WANTED |
             SW_RTP_GROUP_WIRED | (path & (SW_RTP_GROUP_FULL | SW_RTP_GROUP_RTP_ONLY));
  g->Result = 0;
  g->Links = 0;
  g->PrimaryMpt = g->Medium->MemberCount > 0;
  // The new requests carry the peer's address; what an old transport was told does not count.
  g->Rtp.Told = g->Rtcp.Told = SwMediaPeerAddrMemo{};
  StrmClient* c = g->Clients;
  // Sockets running since before (behind STUN, opened ahead of the rest) keep their transport and
  // public address and are brought to the peer's address now; stopped ones still closing reopen.
  for (bool rtcp : {false, true}) {
    const StrmClient* socket = &c[rtcp ? SW_RTP_UDP_RTCP : SW_RTP_UDP_RTP];
    if ((socket->Flags & STRM_CL_RUN) && IsEnabled(socket)) SocketOnPeer(g, rtcp);
  }
  StrmClientStart(&c[SW_RTP_UDP_RTP]);
  StrmClientStart(&c[SW_RTP_UDP_RTCP]);
  if (path & (SW_RTP_GROUP_FULL | SW_RTP_GROUP_RTP_ONLY)) StrmClientStart(&c[SW_RTP_SESSION]);
  if (path & SW_RTP_GROUP_FULL) {
    if (g->Flags & SW_RTP_GROUP_CODEC) StrmClientStart(&c[SW_RTP_CODEC]);
    StrmClientStart(&c[SW_RTP_AP]);
  }
  g->Flags |= SW_RTP_GROUP_BUSY;
  return 1;
}

int SwRtpAudioRunning(const SwRtpAudioGroup* g) {
  if (!(g->Flags & SW_RTP_GROUP_WIRED) || !(g->Links & SW_RTP_LINK_SOCKETS)) return 0;
  if (!(g->Flags & SW_RTP_GROUP_FULL)) return 1;
  bool apLink = !(g->Flags & SW_RTP_GROUP_NO_AP_LINK);
  if ((g->Flags & SW_RTP_GROUP_CODEC) && !(g->Links & SW_RTP_LINK_CODEC)) return 0;
  return !apLink || (g->Links & SW_RTP_LINK_AP) ? 1 : 0;
}

void SwRtpAudioStopGroup(SwRtpAudioGroup* g) {
  // A relay needs both groups: the one left is free to relay again once this one reopens.
  while (g->FirstRelayed) SwRtpAudioUnrelay(g, g->FirstRelayed);
  if (g->RelayedFrom) SwRtpAudioUnrelay(g->RelayedFrom, g);
  if (g->Links & SW_RTP_LINK_MIXER) SwMixerPortDetach(g->MixerPort);
  g->Links = 0;
  if (g->ClientsMade)
    for (int32_t e = 0; e < 5; ++e) StrmClientStop(&g->Clients[e]);
  g->Flags &= ~(SW_RTP_GROUP_WIRED | SW_RTP_GROUP_FULL | SW_RTP_GROUP_RTP_ONLY);
}

void SwRtpAudioGroupFree(SwRtpAudioGroup* g) {
  if (!g->ClientsMade) return;
  for (StrmClient& c : g->Clients) StrmClientReset(&c);
  g->ClientsMade = false;
}

int SwRtpAudioRelay(SwRtpAudioGroup* g, SwRtpAudioGroup* peer) {
  const uint32_t paths = SW_RTP_GROUP_FULL | SW_RTP_GROUP_RTP_ONLY;
  if ((g->Flags | peer->Flags) & SW_RTP_GROUP_FULL) return 0;
  if ((g->Flags & paths) != (peer->Flags & paths)) return 0;
  // No chains: a relayed group relays no further, and a group that relays is relayed by none.
  if ((g->Flags & SW_RTP_GROUP_RELAYED) || (peer->Flags & SW_RTP_GROUP_RELAYED) || peer->Relays ||
      !g->ClientsMade || !peer->ClientsMade)
    return 0;
  StrmClient* a = g->Clients;
  StrmClient* b = peer->Clients;
  bool linked;
  if (g->Flags & SW_RTP_GROUP_RTP_ONLY) {
    linked = Link(CDRI_E_MODE_RXTX, &a[SW_RTP_SESSION], STRM_LINK_SLOT_PRIMARY, &b[SW_RTP_SESSION],
                  STRM_LINK_SLOT_PRIMARY);
  } else {
    linked = Link(CDRI_E_MODE_RXTX, &a[SW_RTP_UDP_RTP], STRM_LINK_SLOT_SECONDARY, &b[SW_RTP_UDP_RTP],
                  STRM_LINK_SLOT_PRIMARY) &&
             Link(CDRI_E_MODE_RXTX, &a[SW_RTP_UDP_RTCP], STRM_LINK_SLOT_SECONDARY, &b[SW_RTP_UDP_RTCP],
                  STRM_LINK_SLOT_PRIMARY);
  }
  if (!linked) return 0;
  ++g->Relays;
  peer->Flags |= SW_RTP_GROUP_RELAYED;
  peer->RelayedFrom = g;
  peer->NextRelayed = g->FirstRelayed;
  g->FirstRelayed = peer;
  return 1;
}

void SwRtpAudioUnrelay(SwRtpAudioGroup* g, SwRtpAudioGroup* peer) {
  if (peer->RelayedFrom != g || !g->Relays || !(peer->Flags & SW_RTP_GROUP_RELAYED)) return;
  --g->Relays;
  peer->Flags &= ~SW_RTP_GROUP_RELAYED;
  peer->RelayedFrom = nullptr;
  for (SwRtpAudioGroup** at = &g->FirstRelayed; *at; at = &(*at)->NextRelayed)
    if (*at == peer) {
      *at = peer->NextRelayed;
      break;
    }
  peer->NextRelayed = nullptr;
  StrmClient* a = g->Clients;
  StrmClient* b = peer->Clients;
  if (g->Flags & SW_RTP_GROUP_RTP_ONLY) {
    Break(&a[SW_RTP_SESSION], &b[SW_RTP_SESSION]);
  } else {
    Break(&a[SW_RTP_UDP_RTP], &b[SW_RTP_UDP_RTP]);
    Break(&a[SW_RTP_UDP_RTCP], &b[SW_RTP_UDP_RTCP]);
  }
}

int SwRtpAudioReady(SwRtpAudioGroup* g, KER_T_HANDLE rm, bool farIsEndpoint, uint32_t* mixerDir) {
  SwSdpMedium* m = g->Medium;
  SwSdpStream* r = &m->Active;
  if (!m->Commit.Codec || !r->PeerMediaAttrib || !r->PeerConnAddr) return 0;
  int32_t d = r->Mode;
  bool sends = d == SDP_E_MODE_SENDONLY || d == SDP_E_MODE_SENDRECV;
  g->Mode = sends ? CDRI_E_MODE_RXTX : CDRI_E_MODE_RX;
  uint32_t dir = d >= SDP_E_MODE_RECVONLY && d <= SDP_E_MODE_SENDRECV ? uint32_t(d) : 0;
  if (mixerDir) *mixerDir = dir;
  // The element sends into the matrix what the peer sends us (RX) and takes what we send it (TX).
  g->Port.Direction = dir;
  bool full = m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  bool net = m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  KER_T_TIME_STAMP now;
  if (!full && !net) {
    KerClockNow(&now);
    SwMediaSessionStart(m, &g->Session, now, nullptr);
    return 1;
  }
  if (!(g->Flags & SW_RTP_GROUP_WANTED)) {
    m->Result = SW_RESULT_MEDIA_TRANSCODER_FREED;
    return 0;
  }
  if (!(g->Flags & SW_RTP_GROUP_WIRED)) {
    uint32_t path = 0;
    if (!net)
      path = SW_RTP_GROUP_FULL;
    else if (m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP)
      path = SW_RTP_GROUP_RTP_ONLY;
    if (farIsEndpoint) g->Flags |= SW_RTP_GROUP_NO_AP_LINK;
    SwRtpAudioOpen(g, rm, path);
  } else {
    SwRtpAudioPeerMoved(g);
  }
  return 1;
}

int SwRtpAudioStartTranscoding(SwRtpAudioGroup* g, KER_T_HANDLE rm) {
  const SwSdpStream* r = &g->Medium->Active;
  if (!(r->State->UdpFlags & SW_SDP_UDP_STUN_INQUIRY)) return 1;
  StrmClient* c = g->Clients;
  if (g->Flags & SW_RTP_GROUP_WIRED) return IsEnabled(&c[SW_RTP_UDP_RTP]) && IsEnabled(&c[SW_RTP_UDP_RTCP]);
  // Without a port pair there is nothing to open: transcoding fails when it is activated (16).
  if (!r->PortAllocated) return 1;
  g->Rm = rm;
  if (!g->ClientsMade) MakeClients(g);
  g->Result = 0;
  g->Rtp.Told = g->Rtcp.Told = SwMediaPeerAddrMemo{};
  StrmClientStart(&c[SW_RTP_UDP_RTP]);
  StrmClientStart(&c[SW_RTP_UDP_RTCP]);
  g->Flags |= SW_RTP_GROUP_BUSY;
  return 0;
}

void SwRtpAudioConnChanged(SwRtpAudioGroup* g, SwChannelMedia* base) {
  constexpr uint32_t kSearch = SW_MEDIA_FIND_NOT_EXPL | SW_MEDIA_FIND_DTMF;
  if (!g->ProgressOver) {
    bool progress = false;
    // The connections the active limit takes count (a connection connects only once the media
    // agree on the decision this pairing leads to).
    for (SwConEnd* e : base->Dn.Cons) {
      SwChannelStream* far = e->Con->Up.Stream;
      if ((e->Con->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE) && far && far->Channel->Type == SW_E_CHANNEL_TYPE_PROGRESS)
        progress = true;
    }
    if (progress) {
      base->Flags |= SW2_CHANNEL_MEDIA_FLAG_PROGRESS;
      SwMediaPairWithPeer(base, kSearch);
      return;
    }
    if (base->Flags & SW2_CHANNEL_MEDIA_FLAG_PROGRESS) {
      g->ProgressOver = true;
      base->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_PROGRESS;
      base->Channel->Flags &= ~SW2_CHANNEL_FLAG_NOTIFY_DISABLE;
    }
  }
  SwMediaPairWithPeer(base, kSearch);
}

int SwRtpAudioTranscodingOn(SwRtpAudioGroup* g) {
  if (g->Flags & SW_RTP_GROUP_WANTED) return 1;
  if (!g->Medium->Active.PortAllocated) {
    g->Medium->Result = SW_RESULT_RESOURCE_EXHAUSTED;
    return 0;
  }
  g->Flags |= SW_RTP_GROUP_WANTED;
  return 1;
}

void SwRtpAudioTranscodingOff(SwRtpAudioGroup* g, uint32_t netRemaining) {
  if (!(g->Flags & SW_RTP_GROUP_WANTED)) return;
  SwRtpAudioStopGroup(g);
  if (!netRemaining) g->Flags &= ~SW_RTP_GROUP_WANTED;
}

void SwRtpAudioStop(SwRtpAudioGroup* g) {
  SwSdpMedium* m = g->Medium;
  m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_VALID;
  bool active = (m->FullTrans | m->NetTrans) & SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  if ((g->Flags & SW_RTP_GROUP_WANTED) && active) SwRtpAudioStopGroup(g);
}

void SwRtpAudioBind(SwRtpAudioGroup* g, SwChannelMedia* base) {
  g->Port = {};
  g->Port.Media = base;
  g->Port.Direction = SW_MIXER_PORT_RX | SW_MIXER_PORT_TX;
  // The processing element's switching side (its line side faces the codec or the session).
  g->Port.Slot = STRM_LINK_SLOT_PRIMARY;
  g->MixerPort = &g->Port;
  base->Weight = 0;
  base->Up.Ops = base->Dn.Ops = &kAudioStream;
  base->Up.OpsUser = base->Dn.OpsUser = g;
  base->Dn.DtmfGenerator = ApElement;
}

void SwRtpAudioMatrixSync(SwRtpAudioGroup* g) {
  SwMixerPort* own = g->Port.Element ? &g->Port : nullptr;
  SwChannelMedia* base = g->Port.Media;
  if (!own || !base || !base->Mixer || !(base->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY)) return;
  for (SwChannelStream* s : {&base->Up, &base->Dn})
    for (SwConEnd* e : s->Cons) {
      if (!(e->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT)) continue;
      bool up = s == &base->Up;
      SwChannelStream* peer = up ? e->Con->Dn.Stream : e->Con->Up.Stream;
      // A peer that attaches its own streams (a progress player, whose streams come and go with its
      // program) may have looked for this element before it was enabled, and would not look again.
      if (peer && peer->Ops && peer->Ops->PeerElementReady) peer->Ops->PeerElementReady(peer, s);
      SwMixerPort* far = FarElement(peer);
      if (!far || !far->Media->Mixer || far->Media->Mixer != base->Mixer ||
          !(far->Media->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY))
        continue;
      // The source's port first: what it sends reaches the other.
      if (up)
        SwMixerStreamAttach(own, far);
      else
        SwMixerStreamAttach(far, own);
    }
}

SwRtpAudioGroup* SwRtpGroupOfStream(SwChannelStream* s) {
  return s && (s->Ops == &kAudioStream || s->Ops == &kRelayStream) ? GroupOfStream(s) : nullptr;
}

void SwRtpRelayBind(SwRtpAudioGroup* g, SwChannelMedia* base) {
  g->Port = {};
  g->Port.Media = base;
  g->MixerPort = nullptr;
  base->Weight = 0;
  base->Up.Ops = base->Dn.Ops = &kRelayStream;
  base->Up.OpsUser = base->Dn.OpsUser = g;
}

void SwRtpRelaySync(SwRtpAudioGroup* g) {
  SwChannelMedia* base = g->Port.Media;
  const SwSdpMedium* m = g->Medium;
  if (!base || !g->ClientsMade || !(g->Flags & SW_RTP_GROUP_WIRED) ||
      (m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) || !(m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE))
    return;
  for (SwChannelStream* s : {&base->Up, &base->Dn})
    for (SwConEnd* e : s->Cons) {
      if (!(e->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT)) continue;
      SwRtpAudioGroup* peer = SwRtpGroupOfStream(s == &base->Up ? e->Con->Dn.Stream : e->Con->Up.Stream);
      if (!peer || peer == g || !(peer->Flags & SW_RTP_GROUP_WIRED) || peer->RelayedFrom == g ||
          g->RelayedFrom == peer)
        continue;
      const SwSdpMedium* pm = peer->Medium;
      if ((pm->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) ||
          !(pm->NetTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE))
        continue;
      // The owner of an MPT group relays to each member (its sockets or session are the hub). A
      // member wired after the owner's last sync makes the owner's relay toward it now: the owner
      // is not told of the member's wiring and would not look again.
      if (g->Medium->Joined == pm)
        SwRtpAudioRelay(peer, g);
      else
        SwRtpAudioRelay(g, peer);
    }
}

int SwRtpAudioConnUp(SwRtpAudioGroup* g, SwMixerPort* far, SwRtpAudioGroup* peer) {
  SwSdpMedium* m = g->Medium;
  if (m->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) {
    SwMixerPort* own = g->MixerPort;
    if (!own || !far || !far->Element || !(far->Direction & SW_MIXER_PORT_TX) || !own->Element ||
        !(own->Direction & SW_MIXER_PORT_RX))
      return 0;
    return SwMixerStreamAttach(own, far);
  }
  if ((m->NetTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) && peer) return SwRtpAudioRelay(g, peer);
  return 0;
}

void SwRtpAudioConnDown(SwRtpAudioGroup* g, SwMixerPort* far, SwRtpAudioGroup* peer) {
  if (g->Medium->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) {
    if (g->MixerPort && far) SwMixerStreamDetach(g->MixerPort, far);
    return;
  }
  if (peer) SwRtpAudioUnrelay(g, peer);
}
