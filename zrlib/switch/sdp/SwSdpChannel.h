// The SDP channel class (channel type SDP, 18): what an SDP port chooses for every channel. A SIP
// line or the VoIP thread allocates the channel with the peer's offer (RECV_OFFER) or lets the switch
// offer (SEND_OFFER); a reallocation brings a new offer, a check the peer's answer. Each request is
// negotiated medium by medium on the channel's pending or active SDP state, the media path of each
// medium is decided against the other leg's medium (found through the switch's connections), and the
// channel tells its owner what it now sends: the own description in its confirmations
// (SW_IE_CHANNEL_SESSION_INFO), CHANNEL_MEDIA_CHANGED_IND with the committed answer of a received
// offer, CHANNEL_MEDIA_INFO_IND for an offer of its own, CHANNEL_MEDIA_CHANGED_REQ when the switch
// itself must renegotiate. The switch's own RTP elements of a medium are driven through the medium
// class registered for its type (SwSdpChannelSetMediumClass; the RTP element groups register the
// audio one); without one the decisions are kept and nothing is opened.
//
// Switch thread only.
//
//   SwSdpChannelRegister();                 // at start-up, before the switch thread runs
//   SwRtpRegisterMediumClasses();           // zrlib/switch/rtp: the elements of transcoded media
#pragma once

#include <cstdint>

#include "zrlib/switch/sdp/SwSdpMediaPath.h"
#include "zrlib/switch/sdp/SwSdpMedium.h"

// The operations of a medium's element group (a medium class); a null one does nothing.
struct SwSdpMediumClass {
  uint32_t GroupSize;  // of the group record the channel keeps per medium
  void (*Init)(void* group, SwSdpMedium* m, SwChannel* ch);
  void (*Release)(void* group);  // the channel goes: stop every element and free the clients
  void (*Stop)(void* group);
  // Transcoding became active; 0 when the group cannot be had (the medium's result says why).
  int (*TranscodingOn)(void* group);
  void (*TranscodingOff)(void* group, uint32_t netRemaining);
  // The decision holds (again): open or reopen what the path needs; 1 when the elements are opening.
  int (*Ready)(void* group, KER_T_HANDLE rm, bool farIsEndpoint);
  // The session record the group keeps while its elements run, or null.
  SW_S_MEDIA_SESSION_INFO* (*Session)(void* group);
  // The switch core's medium was made (the medium takes part): the group's stream operations and
  // the element it offers to the medium's mixer go on it.
  void (*Bind)(void* group, SwChannelMedia* base);
  // The medium was negotiated with transcoding required (EXPL): 1 when its description is ready now,
  // 0 when it waits for the elements (sockets behind STUN learning their public addresses; those
  // addresses, SwSdpChannelPublicAddress, or the elements' failure, SwSdpChannelMediumFailed, make
  // it ready).
  int (*StartTranscoding)(void* group, KER_T_HANDLE rm);
  // The medium's connections changed: the class pairs it with the other leg's medium
  // (SwMediaPairWithPeer with the search flags of its kind). Null: paired without flags.
  void (*ConsChanged)(void* group, SwChannelMedia* base);
};

enum : int32_t { SW_SDP_CHANNEL_MEDIA = 2 };  // audio and video

struct SwSdpChannel {
  SwChannel* Channel;
  SwSdpMedium Media[SW_SDP_CHANNEL_MEDIA];
  bool Present[SW_SDP_CHANNEL_MEDIA];  // the medium takes part in the negotiation
  const SwSdpMediumClass* Classes[SW_SDP_CHANNEL_MEDIA];
  void* Groups[SW_SDP_CHANNEL_MEDIA];
  uint64_t Version;   // of the next own description
  bool ReuseVersion;  // the next description repeats the last version (one answer, two copies)
  KerMess* Desc;      // reused for the own description
  SwSdpState Active, Pending;
  int32_t RelatedId;     // the channel negotiated against during a reallocation, -1 none
  KerMess* CallLegInfo;  // CP_CALL_LEG_STACK_INFO_IND under construction, or null
  KerMess* Scratch;      // codec merges
  SW_S_MEDIA_SESSION_INFO Sessions[SW_SDP_CHANNEL_MEDIA];  // the records of media without group
  bool Streaming[SW_SDP_CHANNEL_MEDIA];                    // what each medium's session last said it receives
  bool ReportedStreaming;                                  // what the owner was last told
};

const SwChannelClass* SwSdpChannelClass();
// Makes the SDP port class choose this class (start-up; tests).
void SwSdpChannelRegister();
void SwSdpChannelSetMediumClass(int32_t type, const SwSdpMediumClass* cls);

// The class data of a channel of this class, or null for another channel.
SwSdpChannel* SwSdpChannelOf(SwChannel* ch);

// The own description of the state (SDP_IE_SESSION data in the channel's reused message): the
// profile's session name, Version = the counter (then incremented), the origin, and per medium the
// peer copies (SDP_IE_PEER_MEDIA) and the own media with their codecs.
void* SwSdpChannelDescription(SwSdpChannel* c, SwSdpState* s);
// The same header with each medium of the mask (bit i = medium type i, -1 all) as committed, a
// medium without commitment as its media line with port 0.
void* SwSdpChannelDescriptionMasked(SwSdpChannel* c, SwSdpState* s, int32_t mask);

// The media search through the connections of both streams (SwStreamSinglePeer each): the one
// medium they lead to, of a channel of the same type, or null. Flags SW_MEDIA_FIND_*.
SwChannelMedia* SwMediaFindPeer(SwChannelMedia* m, uint32_t flags);

// The medium and the other leg's medium it finds with the flags (SW_MEDIA_FIND_*), when that one
// finds it back, work directly with each other; an MPT channel's medium joins the other's group
// instead; a medium without such a partner becomes a member of its down-stream peer's group. The
// decisions that follow are the caller's (the connection-count change of the channel).
void SwMediaPairWithPeer(SwChannelMedia* b, uint32_t flags);

// A medium's session receives (or no longer does): the owner gets CHANNEL_MEDIA_STATE_IND with the
// channel's select info and SW_IE_MEDIA_STATE_INFO when the channel's value (audio or video
// streaming) changes.
void SwSdpChannelStreaming(SwChannel* ch, int32_t type, bool streaming);

// The medium's sockets learned their public addresses (STUN): the description changed and is ready
// (CAPB: an allocation waiting for it is confirmed), and the owner hears of it (the indication of a
// received offer waits for them).
void SwSdpChannelPublicAddress(SwChannel* ch, int32_t type);

// The medium's elements failed (SwMediaSetResultNotify): the result is kept once, its streams fail,
// an idle channel reports the failed audio medium, and a description not ready yet completes the
// channel's request with the failure. Nothing while the channel goes.
void SwSdpChannelMediumFailed(SwChannel* ch, int32_t type, int32_t result);

// The record of a medium's media session closed into the channel's call-leg information
// (CP_CALL_LEG_STACK_INFO_IND to call processing, sent at once).
void SwSdpChannelSessionEnded(SwSdpChannel* c, const SW_S_MEDIA_SESSION_INFO* ended);
