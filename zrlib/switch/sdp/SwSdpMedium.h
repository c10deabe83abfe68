// The SDP part of a channel medium: its transcoding flags, its two stream records (one in the
// channel's active SDP state, one in the pending), the codec, crypto suite and keys it committed for
// the switch's own RTP session (and the previous commitment), and its link to the medium of the other
// leg of the call.
//
// A committed state owns heap copies (KerIeDup) of its codec group, feedback and keys; an empty one
// has Protocol, Mode, Suite and Tag -1 and no copies. Switch thread only.
#pragma once

#include <cstdint>

#include "zrlib/switch/sdp/SwSdpState.h"
#include "zrlib/switch/sw/SwMedia.h"

struct SwSdpCommit {
  int32_t Protocol, Mode;
  void* Codec;     // SDP_IE_CODEC group
  void* Feedback;  // media-level SDP_IE_RTCP_FB
  int32_t Suite, Tag;
  void* RecvKey;  // SDP_IE_RTP_SECURITY_KEY copies
  void* SendKey;
  uint32_t Count;
};

struct SwSdpMedium {
  int32_t Type;    // MEDIA_E_TYPE: AUDIO 0, VIDEO 1, TEXT 2
  uint32_t Flags;  // SW2_B_CHANNEL_MEDIA_FLAGS
  uint32_t FullTrans, NetTrans;
  int32_t Result;
  uint32_t ConCount;  // connections of both streams
  bool ChannelValid;  // the channel has VALID
  SwSdpStream Active, Pending;
  SwSdpCommit Commit, Previous;
  SwSdpMedium* Linked;  // the other leg's medium this one works directly with
  // MPT groups: the medium whose group this one joined (or null), and the media that joined this
  // one's group (a list through NextMember, MemberCount long).
  SwSdpMedium* Joined;
  SwSdpMedium* FirstMember;
  SwSdpMedium* NextMember;
  uint32_t MemberCount;
  uint32_t FailedAnswers;
  KerMess* Scratch;  // the channel's scratch message for codec merges
};

// Flags from the port's MEDIA_B_RTP_PORT_FLAGS; the stream records join the two states' slots.
void SwSdpMediumInit(SwSdpMedium* m, int32_t type, SwSdpState* active, SwSdpState* pending,
                     int32_t portFlags);
// The switch core's medium of an SDP medium whose SDP part is set up (SwSdpMediumInit): made in the
// channel's slot of the type with the class operations when missing, and given the SDP part's
// transcoding flags at once, so no connection is ever weighed against flags the port did not give.
// The core's medium is made only once the medium takes part in the channel's media (a channel
// waits for every core medium to complete). Null when the slot holds a medium of another kind.
SwChannelMedia* SwSdpMediaInit(SwSdpMedium* m, const SwMediaOps* ops, SwChannel* ch);
void SwSdpMediumRelease(SwSdpMedium* m);
bool SwSdpMediumTranscodes(const SwSdpStream* r);  // EXPL or IMPL in either flag set

// The medium joins another's MPT group (leaving the one it was in), or leaves it with null.
void SwMediaGroupJoin(SwSdpMedium* m, SwSdpMedium* group);

void SwMediaCommitClear(SwSdpCommit* c);
void SwMediaCommitRetire(SwSdpMedium* m);
void SwMediaCommitCodec(SwSdpMedium* m, void* codec, uint32_t mediaFlag);
void SwMediaCommitCrypto(SwSdpCommit* c, const SDP_S_RTP_SECURITY_ATTRIB* attrib, const void* keyA,
                         const void* keyB);
// First own codec (own order) matched by a candidate codec (candidate order); a heap copy or null.
void* SwMediaPickCodec(SwSdpMedium* m, const SdpMediaRef* own, const SdpMediaRef* candidates,
                       bool baseOnCandidate);
// First own codec matched with the given one; the result is based on the given codec.
void* SwMediaPickCodecFor(SwSdpMedium* m, const SdpMediaRef* own, void* codec, bool takeOwnPayloadType);

// The switch terminates the medium's RTP itself (no linked leg): the codec of the switch's RTP
// session from the own and the port profile's codecs, and the crypto keys; 0 and the result
// MEDIA_NO_SELECTION or MEDIA_INVALID_SECURITY when none can be committed.
int SwSdpMediumCommitOwn(SwSdpMedium* m);

// The public addresses the RTP and RTCP sockets learned by STUN: kept and offered when the sockets
// inquire and the switch terminates the medium; then the medium's description is ready (CAPB).
void SwMediaPublicAddress(SwSdpMedium* m, const NET_S_TCPUDP_ADDR* rtp, const NET_S_TCPUDP_ADDR* rtcp);

// The committed description of the medium (the SDP answer sent to the peer) appended to the session.
int SwSdpStreamExportCommitted(SwSdpMedium* m, const SdpView* view, KerMess** slot, void** session);
