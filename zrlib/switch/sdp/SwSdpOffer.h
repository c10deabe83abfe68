// Offer and answer of an SDP channel, medium by medium: the transport protocol (by the channel's
// SRTP mode, AVPF support and whether the switch terminates RTP), the direction mode, the codec list
// against the port's RTP profile (an MPT channel without full transcoding offers one codec; of L16
// only one rate is answered) and the telephone-event payload type. Each builder appends one
// SDP_IE_MEDIA to the state's description and keeps the outcome in the stream record; on failure
// the description is left as it was and the record's result says why (MEDIA_NO_INTERSECTION,
// MEDIA_NO_PREFERENCES, MEDIA_INVALID_SECURITY).
//
//   SwSdpStreamNegotiate(&medium.Pending, &offerView, nullptr, nullptr);   // RECV_OFFER: answer
//   if (medium.Pending.Result != 0) cause = SwSdpCauseOfResult(medium.Pending.Result);
#pragma once

#include <cstdint>

#include "zrlib/switch/sdp/SwSdpMedium.h"

// The media being built: its message, the session and the media IE (updated as the message grows).
struct SwSdpBuild {
  KerMess** Slot;
  void* Session;
  void* Media;
};
// Appends a child to the media being built.
void* SwSdpBuildAdd(SwSdpBuild* b, const void* data, int32_t id, uint32_t len);

int SwSdpStreamProtocol(SwSdpStream* r, int32_t peerProtocol);
void* SwSdpStreamAnswer(SwSdpStream* r, const SdpView* offer);
void* SwSdpStreamOfferFromPeer(SwSdpStream* r, SwSdpStream* other, const SdpView* otherView);
void* SwSdpStreamOfferFromProfile(SwSdpStream* r, const SdpView* otherView);
void SwSdpStreamCodecs(SwSdpStream* r, const SdpView* view);
void SwSdpStreamNegotiate(SwSdpStream* r, const SdpView* request, SwSdpStream* other,
                          const SdpView* otherView);
void* SwSdpStreamAddCodec(SwSdpStream* r, void* codec, KerMess** slot, void** container);
int SwSdpStreamPeerChanged(SwSdpStream* active, const SdpMediaRef* peer, void* committedCodec);
int SwSdpStreamDiffers(SwSdpStream* active, SwSdpStream* pending, void* committedCodec);
enum : int32_t { SW_SDP_APPLY_UNUSABLE = -32768 };
int32_t SwMediaApplyPeer(SwSdpMedium* m, const SdpView* own, const SdpView* peer);

// The RTP profile whose codecs the stream offers (the MPT profile for an MPT offer), or null.
SwRtpProfile* SwSdpStreamProfile(SwSdpStream* r, bool forCodecs);
// The MPT profile of the stream's channel (MptProfileId), or null when none is set or found.
SwRtpProfile* SwSdpStreamMptProfile(SwSdpStream* r);
// The CP cause of a failed medium: 10 for MEDIA_NO_INTERSECTION, 9 for the others.
int32_t SwSdpCauseOfResult(int32_t result);
// A feedback record without its NACK bit when that NACK is PLI and the channel excludes it.
void SwSdpFeedbackFilter(const SwSdpState* s, SDP_S_RTCP_FB* fb);
