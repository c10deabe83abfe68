/*
 * Carries SDP video through the switch without decoding it, as a thin layer over the audio group's
 * sockets, clients and relays. Turning transcoding on makes the group wanted; the ready operation
 * then opens it on the RTP-only path or, once it is wired, passes on a moved peer address. The
 * session request is built from the medium's committed codec and suite, so it can be made only
 * after a commit.
 */
#include "zrlib/switch/rtp/SwRtpVideoGroup.h"

#include <cstring>

#include "zrlib/sip/sdp/SdpSession.h"

void SwRtpVideoGroupInit(SwRtpVideoGroup* g, SwSdpMedium* m, int32_t channelId) {
  SwRtpAudioGroupInit(g, m, channelId);
}

int SwRtpVideoSessionRequest(SwRtpAudioGroup* g, KerMess** slot) {
  SwSdpMedium* m = g->Medium;
  SDP_S_CODEC_ATTRIB* codec = m->Commit.Codec ? SdpCodecAttrib(m->Commit.Codec) : nullptr;
  // Returns before StrmReqInit, so *slot stays untouched when there is no codec.
  if (!codec) return 0;
  const SW2_S_SDP_PORT_INFO* port = SwRtpGroupPortSettings(g);
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 1548);
  void* env;
  CDRI3_S_TRANS_CONFIG* t = StrmReqAddTransConfig(slot, &env);
  t->Mode = CDRI_E_MODE_RXTX;
  if (m->MemberCount || m->Joined) t->Flags |= CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT;
  CDRI3_S_MEDIA_RTP_ENCODER_CONFIG e{};
  e.Flags = SW_RTP_VIDEO_BYPASS;
  e.PayloadTypes[0] = codec->PayloadType;
  e.PayloadTypes[1] = -1;
  e.CodecType = 0;
  e.ClockRate = SW_RTP_VIDEO_CLOCK_RATE;
  e.StatsInterval = SW_RTP_STATS_INTERVAL;
  // The settings are null while the port is being released; the interval is then -1.
  e.RtcpInterval = port ? port->RtcpReportInterval : -1;
  e.RtcpSendTypes = SW_RTP_RTCP_SEND_TYPES;
  e.CryptoSuite = m->Commit.Suite;
  memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG, sizeof e), &e, sizeof e);
  CDRI3_S_MEDIA_RTP_DECODER_CONFIG d{};
  d.Flags = SW_RTP_VIDEO_BYPASS;
  d.PayloadTypes[0] = codec->PayloadType;
  d.PayloadTypes[1] = -1;
  d.ClockRate = SW_RTP_VIDEO_CLOCK_RATE;
  d.BufferSizeMax = SW_RTP_BUFFER_SIZE_MAX;
  d.MonitorInterval = m->Active.State->RecvMonitoring;
  d.StatsInterval = SW_RTP_STATS_INTERVAL;
  d.LongTermGlitch = -1;
  d.RtcpReportTypes = SW_RTP_VIDEO_RTCP_REPORT_TYPES;
  d.CryptoSuite = m->Commit.Suite;
  d.Ssrc = d.Roc = 0;
  memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG, sizeof d), &d, sizeof d);
  SwRtpGroupAddKeys(g, slot, &env);
  return 1;
}

int SwRtpVideoTranscodingOn(SwRtpVideoGroup* g) {
  // Refused before the audio operation runs, so the group's WANTED flag stays as it was.
  if (g->Medium->FullTrans & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) {
    g->Medium->Result = SW_RESULT_RESOURCE_EXHAUSTED;
    return 0;
  }
  return SwRtpAudioTranscodingOn(g);
}

int SwRtpVideoReady(SwRtpVideoGroup* g, KER_T_HANDLE rm) {
  SwSdpMedium* m = g->Medium;
  SwSdpStream* r = &m->Active;
  if (!m->Commit.Codec || !r->PeerMediaAttrib || !r->PeerConnAddr) return 0;
  int32_t d = r->Mode;
  // For example, SENDRECV gives RXTX, while a receive-only direction gives RX.
  g->Mode = d == SDP_E_MODE_SENDONLY || d == SDP_E_MODE_SENDRECV ? CDRI_E_MODE_RXTX : CDRI_E_MODE_RX;
  // Either kind of transcoding counts. With neither active the group needs no elements, so only
  // the session record is started and the medium is ready at once.
  if (!((m->FullTrans | m->NetTrans) & SW2_CHANNEL_MEDIA_TRANS_ACTIVE)) {
    KER_T_TIME_STAMP now;
    KerClockNow(&now);
    SwMediaSessionStart(m, &g->Session, now, nullptr);
    return 1;
  }
  if (!(g->Flags & SW_RTP_GROUP_WANTED)) {
    m->Result = SW_RESULT_MEDIA_TRANSCODER_FREED;
    return 0;
  }
  if (!(g->Flags & SW_RTP_GROUP_WIRED))
    SwRtpAudioOpen(g, rm, SW_RTP_GROUP_RTP_ONLY);
  else
    SwRtpAudioPeerMoved(g);
  return 1;
}
