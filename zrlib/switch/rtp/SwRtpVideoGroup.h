// The media elements the switch opens for an SDP video medium it terminates (network transcoding;
// video is never decoded here): the UDP sockets for RTP and RTCP and an RTP session that passes the
// payload through unchanged, named "CH<id>.VIDEO.UDP-RTP", ".UDP-RTCP", ".RTP". The group is the
// audio group's record with the medium's type (SwRtpAudioGroup.h): its sockets, clients, wiring of
// the RTP-only path and relays, without codec, processing element or mixer.
#pragma once

#include <cstdint>

#include "zrlib/switch/rtp/SwRtpAudioGroup.h"

enum : int32_t {
  SW_RTP_VIDEO_CLOCK_RATE = 90000,
  SW_RTP_VIDEO_BYPASS = 2,                 // the session's Flags: payload passed through
  SW_RTP_VIDEO_RTCP_REPORT_TYPES = 65632,  // RTPFB | PSFB | APP_Z4OS
};

struct SwRtpVideoGroup : SwRtpAudioGroup {};

void SwRtpVideoGroupInit(SwRtpVideoGroup* g, SwSdpMedium* m, int32_t channelId);
// The RTP session's request: encoder and decoder bypassing the payload with the committed codec's
// payload type at 90000 Hz, the committed suite and keys; PRIMARY_MPT while the medium is in an MPT
// group (its owner or a member). 0 without a committed codec.
int SwRtpVideoSessionRequest(SwRtpAudioGroup* g, KerMess** slot);
// Transcoding activated: full transcoding is never had for video (result 16, RESOURCE_EXHAUSTED,
// and 0); otherwise as for audio.
int SwRtpVideoTranscodingOn(SwRtpVideoGroup* g);
// The ready operation: as for audio, with the group opened on the RTP-only path only.
int SwRtpVideoReady(SwRtpVideoGroup* g, KER_T_HANDLE rm);
