// The SDP state of a switch channel of the SDP port type: two per channel (active and pending), each
// with the description under construction (one SDP_IE_SESSION in a message of its own), the select
// values of the request, the local address towards the peer, the UDP flags of the channel's sockets
// and one stream record per medium (audio, video, text). A stream record holds the medium's RTP port
// pair, its public (STUN) addresses, the negotiated protocol and mode, and owned heap copies of what
// the peer said (media attribute, addresses, chosen crypto line, selected codec, feedback).
//
// RTP port pairs come from the FIFO pool of the interface of the local address (SwSdpPort.h): pair i
// is RTP port PortFrom + 2i and RTCP port PortFrom + 2i + 1. A record returns its pair only to the
// pool generation it came from, and the pool itself ignores a second release of a free pair.
//
// Switch thread only. A state's description pointer becomes invalid whenever its message grows: reach
// the session through SwSdpStateSession after every append.
#pragma once

#include <cstdint>

#include "zrlib/switch/sdp/SwSdpTypes.h"
#include "zrlib/switch/sw/SwSdpPort.h"

struct SwSdpState;

struct SwSdpStream {
  SwSdpState* State;
  int32_t MediaType;  // SDP_E_MEDIA
  int32_t Protocol;   // SDP_E_PROTOCOL of the own side
  int32_t Mode;       // SDP_E_MODE of the own side
  int32_t TelephoneEventPt;
  uint32_t FullTrans, NetTrans;  // copies of the medium's transcoding flags
  // The port pair.
  bool PortAllocated;
  uint32_t Generation;  // the pool generation of the interface it came from
  int32_t Dscp;
  int32_t RtpPort;  // RTCP is RtpPort + 1
  // Public addresses learned by the RTP and RTCP sockets (STUN).
  NET_S_IP_ADDR StunRtpAddr;
  int32_t StunRtpPort;
  NET_S_IP_ADDR StunRtcpAddr;
  int32_t StunRtcpPort;
  int32_t Result;   // SW_E_RESULT of the last operation
  uint32_t Update;  // SW_SDP_STREAM_UPDATE_*
  // Owned copies (KerIeDup) of the peer's fields, or null.
  void* PeerMediaAttrib;
  void* PeerConnAddr;
  void* PeerRtcpAddr;
  int32_t CryptoSuite, CryptoTag;  // the chosen crypto line, -1 and -1 when none
  void* CryptoKey;                 // its key (the peer's, or the switch's own when it terminates SRTP)
  void* SelectedCodec;             // codec group selected from the peer's last description
  void* PeerFeedback;              // the peer's media-level SDP_IE_RTCP_FB
};

enum : uint32_t { SW_SDP_STREAM_UPDATE_RENEGOTIATE = 1, SW_SDP_STREAM_UPDATE_KEEP_PROTOCOL = 2 };
enum : uint32_t { SW_SDP_DESCRIPTION_SIZE = 512 };

struct SwSdpState {
  SwContext* Context;
  SwPort* Port;   // type SDP, or null
  KerMess* Desc;  // one SDP_IE_SESSION, or null
  int32_t Type;   // SW_E_SDP_CHANNEL_TYPE
  uint32_t Flags;
  int32_t SrtpMode;
  int32_t MptProfileId;
  int32_t RecvMonitoring;
  NET_S_IP_ADDR LocalAddr;  // Version 0: not chosen
  bool PeerHeld;
  uint32_t UdpFlags;
  SwSdpStream* Streams[3];  // by SDP_E_MEDIA AUDIO, VIDEO, TEXT; owned by the channel's media
};

// ---- the state ----
void SwSdpStateInit(SwSdpState* s, SwContext* c, SwPort* port);
void SwSdpStateReset(SwSdpState* s);
void SwSdpStateNew(SwSdpState* s);
void* SwSdpStateSession(SwSdpState* s);  // the description's SDP_IE_SESSION data, or null
// Takes the select values and starts the session part of the description from the peer's session
// (RECV_OFFER) or the port's profile.
void SwSdpStateSelect(SwSdpState* s, const SW_S_CHANNEL_SELECT_SDP* select, void* peerSession);
// Select, then the local address for the peer (the providers' source selection over the port's bind
// addresses) and the UDP flags; 0 when no local address is found or the port has no interface for it.
int SwSdpStateFromRequest(SwSdpState* s, const SW_S_CHANNEL_SELECT_SDP* select, void* peerSession,
                          const NET_S_IP_ADDR* peer);
// The local address part of SwSdpStateFromRequest, for a chosen address; 0 without its interface.
int SwSdpStateSetLocal(SwSdpState* s, const NET_S_IP_ADDR* local);
void SwSdpStateTakeAddress(SwSdpState* s, SwSdpState* other);
int SwSdpStateAddOrigin(SwSdpState* s, KerMess** slot, void** container);
// The interface of the local address, or null.
SwSdpInterface* SwSdpStateInterface(SwSdpState* s);
// The port's own RTP profile, or null.
SwRtpProfile* SwSdpStatePortProfile(SwSdpState* s);
// The SRTP suites of the port (ended by -1), or null.
const int32_t* SwSdpStateSuites(SwSdpState* s);

// ---- stream records ----
void SwSdpStreamInit(SwSdpStream* r, SwSdpState* s, int32_t mediaType, uint32_t fullTrans, uint32_t netTrans);
// Fills the media's addresses in the state's own description (the media IE given must be one of it),
// allocating the pair first when none is held; 0 without interface or free pair.
int SwSdpStreamAllocAddress(SwSdpStream* r, void* media);
void SwSdpStreamRelease(SwSdpStream* r);
void SwSdpStreamClearPeer(SwSdpStream* r);
// Pending outcome into the active record, and the pending description's media of this type with its
// codec groups into the active description.
void SwSdpStreamCopy(SwSdpStream* active, SwSdpStream* pending);
// The peer's RTP (or RTCP) transport address; the host text when the peer named one, else null.
const char* SwSdpStreamPeerAddress(SwSdpStream* r, bool rtcp, NET_S_TCPUDP_ADDR* out);
// The UDP transport request of the RTP or RTCP socket, appended to *slot.
CDRI3_S_NET_UDP_CONFIG* SwSdpStreamUdpRequest(SwSdpStream* r, KerMess** slot, bool rtcp);
void SwSdpStreamExportPeer(SwSdpStream* r, KerMess** slot, void** container);
// The media of the state's description of the record's type (the LAST one), or null.
void* SwSdpStreamOwnMedia(SwSdpStream* r);

// ---- small helpers on descriptions ----
void* SwViewMediaAttrib(const SdpView* v, int32_t type);
void* SwViewMediaConnAddr(const SdpView* v, int32_t type);
void* SwProfileSessionAttrib(SwRtpProfile* p);
// Appends a copy of ie as the last child of the session (a container at the top of *slot).
void* SwSdpSessionAdd(KerMess** slot, void** session, const void* data, int32_t id, uint32_t len);
// Appends ie into media, which must be the last child of the session.
void* SwSdpMediaAdd(KerMess** slot, void** session, void** media, const void* data, int32_t id, uint32_t len);
