#include "zrlib/switch/rtp/SwRtpAudioGroup.h"

#include <cstdio>
#include <cstring>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/pbx/MediaPbxAp.h"
#include "zrlib/media/pbx/MediaPbxApMess.h"

namespace {

void ClearFormat(MEDIA_S_AUDIO_CODEC_FORMAT* f) {
  f->Base.SampleFormat = f->Base.ChannelLayout = f->Base.SampleRate = -1;
  f->Coding = f->BitRate = -1;
  f->PacketTime = -1;
}

bool SameAddr(const NET_S_TCPUDP_ADDR& a, const NET_S_TCPUDP_ADDR& b) {
  return a.Port == b.Port && NetAddrCompare(&a.Ip, &b.Ip) == 0;
}

const SW2_S_SDP_PORT_INFO* PortSettings(SwRtpAudioGroup* g) {
  SwPort* p = g->Medium->Active.State->Port;
  return p && p->Type == SW_E_PORT_TYPE_SDP ? SwSdpPortSettings(SwSdpPortOf(p)) : nullptr;
}

// The key copies of the committed state as the session's send and receive keys.
void AddKeys(SwRtpAudioGroup* g, KerMess** slot, void** env) {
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

}  // namespace

void SwRtpAudioGroupInit(SwRtpAudioGroup* g, SwSdpMedium* m, int32_t channelId) {
  memset(g, 0, sizeof *g);
  g->Medium = m;
  g->ChannelId = channelId;
  g->Mode = CDRI_E_MODE_RXTX;
  ClearFormat(&g->Format);
}

void SwRtpAudioClientName(const SwRtpAudioGroup* g, int32_t element, char* out, uint32_t size) {
  static const char* parts[] = {"AP", "CODEC", "RTP", "UDP-RTP", "UDP-RTCP"};
  snprintf(out, size, "CH%d.AUDIO.%s", g->ChannelId, element >= 0 && element < 5 ? parts[element] : "?");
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
  const SW2_S_SDP_PORT_INFO* port = PortSettings(g);
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 1548);
  void* env;
  CDRI3_S_TRANS_CONFIG* t = StrmReqAddTransConfig(slot, &env);
  t->Mode = CDRI_E_MODE_RXTX;
  if ((g->Flags & SW_RTP_GROUP_NO_AP_LINK) && !(g->Flags & SW_RTP_GROUP_CODEC))
    t->Flags |= CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT;
  CDRI3_S_MEDIA_RTP_ENCODER_CONFIG e{};
  if (!StrmRtpCodecFromSdp(&e, &g->Format, codec)) return 0;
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
  AddKeys(g, slot, &env);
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
