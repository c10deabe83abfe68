// The media elements the switch opens for an SDP medium it terminates itself (full or network
// transcoding): the UDP sockets for RTP and RTCP, the RTP session, and for audio the codec and the
// audio-processing element, named "CH<id>.AUDIO.<part>". This holds the group's record, its clients
// and their wiring, the element requests (rebuilt at every open from the medium's committed codec,
// suite and keys), the medium-class operations on the group and the relays between groups that
// the switch's stream connections make (the video group, SwRtpVideoGroup.h, shares all but the
// codec, processing element and mixer).
//
// A socket's request connects to the peer's SDP address; when that address is unchanged since the
// last request and the socket has reported the source it heard last, the request connects there and
// no longer sends only to that source (symmetric RTP keeps its peer across a reopen).
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/switch/sdp/SwSdpMediaPath.h"
#include "zrlib/switch/sdp/SwSdpMedium.h"
#include "zrlib/switch/sw/SwMixer.h"

struct SwMixerPort;

// Group flags
enum : uint32_t {
  SW_RTP_GROUP_WANTED = 1,
  SW_RTP_GROUP_WIRED = 2,
  SW_RTP_GROUP_FULL = 4,
  SW_RTP_GROUP_RTP_ONLY = 8,
  SW_RTP_GROUP_BUSY = 16,
  SW_RTP_GROUP_RELAYED = 32,
  SW_RTP_GROUP_NO_AP_LINK = 64,  // the far end is an ENDPOINT channel
  SW_RTP_GROUP_CODEC = 128,      // the committed codec is not linear PCM
};

// The five elements, in the order of the group's clients.
enum : int32_t {
  SW_RTP_AP = 0,
  SW_RTP_CODEC = 1,
  SW_RTP_SESSION = 2,
  SW_RTP_UDP_RTP = 3,
  SW_RTP_UDP_RTCP = 4
};

enum : int32_t {
  SW_RTP_STATS_INTERVAL = 30000,
  SW_RTP_BUFFER_SIZE_MAX = 768000,
  SW_RTP_RTCP_SEND_TYPES = 7,  // SR | RR | SDES
  SW_RTP_RTCP_APP_Z4OS = 65536,
  SW_RTP_AP_STATS_SIZE = 960000,
};

struct SwRtpSocketRecord {
  NET_S_TCPUDP_ADDR LastConnect;  // the connect address of the last request
  NET_S_TCPUDP_ADDR Reported;     // the peer the socket reported (CDRI3_IE_NET_PEER_ADDR)
  NET_S_TCPUDP_ADDR Mapped;       // the public address its STUN inquiry learned (at its enable)
  // The peer's SDP address the open socket connects to: from its request when it is enabled, then
  // what SwMediaPeerAddress told it since.
  SwMediaPeerAddrMemo Told;
};

struct SwRtpAudioGroup {
  SwSdpMedium* Medium;
  int32_t MediaType;  // of the medium: the video group (SwRtpVideoGroup.h) shares this record
  int32_t ChannelId;
  int32_t Mode;  // CDRI_E_MODE
  MEDIA_S_AUDIO_CODEC_FORMAT Format;
  SwRtpSocketRecord Rtp, Rtcp;
  uint32_t Flags;
  uint32_t Relays;
  bool PrimaryMpt;  // other media joined this medium's MPT group (taken at every open)
  // The clients, in the order of the elements above; made by the first open.
  StrmClient Clients[5];
  bool ClientsMade;
  KER_T_HANDLE Rm;
  SwMixerPort* MixerPort;  // the medium's member in its mixer; null: no mixer to join
  SwMixerPort Port;        // the processing element as the port MixerPort names once bound
  int32_t DtmfMode;
  int32_t Result;              // SW_RESULT_* of the last failure, 0 none
  // The relays: the groups this one relayed to (Relays of them, a list through NextRelayed; an MPT
  // group's owner relays to each member) and the group that relayed to this one (marked relayed).
  SwRtpAudioGroup* FirstRelayed;
  SwRtpAudioGroup* NextRelayed;
  SwRtpAudioGroup* RelayedFrom;
  uint32_t Links;              // links made by the wiring, SW_RTP_LINK_*
  // The medium's session record: opened when the wiring completes; its PeerAddr follows the peer
  // the RTP socket reports (where a peer behind NAT really sends from).
  SW_S_MEDIA_SESSION_INFO Session;
  SwChannel* Channel;  // the SDP channel told of streaming changes and failures, or null
  int32_t Streaming;   // the session's last receive state (MEDIA_IE_STREAM_RX_STATE), -1 none yet
  // A progress channel was connected to the medium and went: the medium is paired for good, and a
  // progress channel connected later no longer marks it.
  bool ProgressOver;
};

// Links the wiring made (so that a second enabled client does not link again).
enum : uint32_t {
  SW_RTP_LINK_CODEC = 1,    // RTP session slot 2 - codec
  SW_RTP_LINK_AP = 2,       // codec or RTP session - processing element
  SW_RTP_LINK_SOCKETS = 4,  // both sockets - RTP session
  SW_RTP_LINK_MIXER = 8,    // processing element attached to the mixer
};

void SwRtpAudioGroupInit(SwRtpAudioGroup* g, SwSdpMedium* m, int32_t channelId);
// "CH<id>.AUDIO.AP", ".CODEC", ".RTP", ".UDP-RTP", ".UDP-RTCP" ("CH<id>.VIDEO..." for video).
void SwRtpAudioClientName(const SwRtpAudioGroup* g, int32_t element, char* out, uint32_t size);
// The codec format of the committed codec (all fields -1 without one); CODEC set for a coded one.
int SwRtpAudioFormat(SwRtpAudioGroup* g);
// The socket the peer reported (a control indication of the RTP or RTCP socket); for the RTP socket
// also the session record's PeerAddr ("a.b.c.d:port", "[v6]:port").
void SwRtpAudioPeerReported(SwRtpAudioGroup* g, bool rtcp, const NET_S_TCPUDP_ADDR* peer);

// A socket enabled with the public address its STUN inquiry learned (CDRI3_IE_NET_UDP_PROPS):
// once both sockets have theirs, the medium's description takes them (SwMediaPublicAddress) and
// the channel is told. 1 when both are known.
int SwRtpAudioSocketMapped(SwRtpAudioGroup* g, bool rtcp, const NET_S_TCPUDP_ADDR* mapped);

// The RTP session's statistics (a control indication): MEDIA_IE_STREAM_TX_STATS and
// MEDIA_IE_STREAM_RX_STATS are added to the session record's counters (Delay is not kept); a
// MEDIA_IE_STREAM_RX_STATE that differs from the last is kept and told to the channel. 1 when the
// streaming state changed.
int SwRtpAudioStreamStats(SwRtpAudioGroup* g, KerMess* m);

// The peer's SDP address of the medium may have changed (a renegotiation): an open socket that
// inquires STUN without the latch is told the new address (CONN_ADDR) and keeps its transport and
// public mapping; the others are left as they are. The number of sockets told.
int SwRtpAudioPeerMoved(SwRtpAudioGroup* g);

// The settings of the medium's SDP port, or null while the port is being released.
const SW2_S_SDP_PORT_INFO* SwRtpGroupPortSettings(SwRtpAudioGroup* g);
// The committed send and receive keys (625, 624) appended to a request's configuration.
void SwRtpGroupAddKeys(SwRtpAudioGroup* g, KerMess** slot, void** env);

// Element requests into *slot (a new request each); 0 when the element cannot be built (no
// committed codec for the session, no coded codec for the codec element).
int SwRtpAudioSocketRequest(SwRtpAudioGroup* g, bool rtcp, KerMess** slot);
int SwRtpAudioSessionRequest(SwRtpAudioGroup* g, KerMess** slot);
int SwRtpAudioCodecRequest(SwRtpAudioGroup* g, KerMess** slot);
int SwRtpAudioApRequest(SwRtpAudioGroup* g, int32_t dtmfMode, KerMess** slot);

// ---- the group's clients ----

// Opens the group on one path (SW_RTP_GROUP_FULL or SW_RTP_GROUP_RTP_ONLY) through the resource
// manager rm: the two sockets and the RTP session, and on the full path the codec element (for a
// coded codec) and the processing element. Every request is rebuilt from the committed state. The
// clients' operations wire the group as its elements become enabled. Runs on the thread that owns
// the group; 0 when the medium has no committed codec.
int SwRtpAudioOpen(SwRtpAudioGroup* g, KER_T_HANDLE rm, uint32_t path);
// 1 when every element of the group's path and both sockets are enabled and linked.
int SwRtpAudioRunning(const SwRtpAudioGroup* g);
// Stops every client and breaks the group's links (the group stays wanted); detaches from the mixer.
void SwRtpAudioStopGroup(SwRtpAudioGroup* g);
// Frees the clients (after a stop): the kernel no longer reaches the group.
void SwRtpAudioGroupFree(SwRtpAudioGroup* g);

// The relay between two network-transcoded media: links the two RTP sessions' audio sides (both
// RTP-only paths) or, with neither session open, the sockets pairwise. 1 when linked; 0 when either
// group has a full path, they differ in path, this group is relayed, the peer is relayed already or
// relayed itself.
int SwRtpAudioRelay(SwRtpAudioGroup* g, SwRtpAudioGroup* peer);
// Undoes the relay this group made toward peer.
void SwRtpAudioUnrelay(SwRtpAudioGroup* g, SwRtpAudioGroup* peer);
// The relays of the switch's stream connections: toward the group of each medium that a connected
// connection of this medium's streams leads to, while both media are network transcoded (a relay
// the peer made already, or one refused, is left). Runs when a connection comes and when the
// group's elements are wired, so whichever of the two groups is ready last makes the relay; the
// relay between an MPT group's owner and a member always goes from the owner, whichever syncs.
void SwRtpRelaySync(SwRtpAudioGroup* g);
// The group behind a stream of an SDP medium the groups were bound to (SwRtpAudioBind,
// SwRtpRelayBind), or null.
SwRtpAudioGroup* SwRtpGroupOfStream(SwChannelStream* s);
// The switch core's medium of a group that only relays (no mixer, no element of its own): its
// streams connect at once, and their connections make and break the relay.
void SwRtpRelayBind(SwRtpAudioGroup* g, SwChannelMedia* base);

// The ready operation of the audio medium: 0 unless the medium has a committed codec and the active
// stream the peer's medium and connection address. Takes the group's mode from the own SDP
// direction (RXTX for sendonly and sendrecv, else RX) and the mixer port's direction (*mixerDir: the
// direction 1-3, else 0). Without full or network transcoding active it only opens the session
// record. A group not wanted gets result 24 (MEDIA_TRANSCODER_FREED) and 0. A group not wired opens
// on the full path (network transcoding inactive) or the RTP-only path (network transcoding with
// EXPL_RTP), without a processing-element link when the far end is an ENDPOINT channel. A group
// wired already keeps its sockets on the peer's SDP address (SwRtpAudioPeerMoved).
int SwRtpAudioReady(SwRtpAudioGroup* g, KER_T_HANDLE rm, bool farIsEndpoint, uint32_t* mixerDir);

// Transcoding is required as the medium is negotiated: 1 when its description is ready now. Behind
// STUN (the channel's sockets inquire) a group not wired opens its two sockets only, through the
// resource manager rm, and 0 is returned: the description is ready once both have their public
// addresses (SwRtpAudioSocketMapped), or the medium fails with their failure (25). A wired group is
// ready once both sockets are enabled.
int SwRtpAudioStartTranscoding(SwRtpAudioGroup* g, KER_T_HANDLE rm);

// The connection-count change of the audio medium base: while a connection of its DN stream leads
// from a progress channel the medium is marked PROGRESS; once none does any more the mark goes, the
// channel's NOTIFY_DISABLE is cleared and the medium stays paired (a later progress channel does
// not mark it again). Each time the medium is paired with the other leg's (SwMediaPairWithPeer,
// not while its full transcoding is EXPL, with the DTMF check).
void SwRtpAudioConnChanged(SwRtpAudioGroup* g, SwChannelMedia* base);

// Transcoding activated: a group not wanted becomes wanted when the active stream holds an RTP port
// pair, else the medium gets result 16 (RESOURCE_EXHAUSTED) and 0 is returned.
int SwRtpAudioTranscodingOn(SwRtpAudioGroup* g);
// Transcoding deactivated, with the network transcoding flags that remain: with none a wanted group
// is stopped and no longer wanted; with some it is stopped and stays wanted.
void SwRtpAudioTranscodingOff(SwRtpAudioGroup* g, uint32_t netRemaining);
// The stop operation: the medium loses VALID; a wanted group is stopped while full or network
// transcoding is active.
void SwRtpAudioStop(SwRtpAudioGroup* g);

// A connection came up toward a far endpoint: with full transcoding active the own processing
// element hears the far mixer port's element (a matrix ATTACH, when the far port sends and the own
// one receives); with network transcoding active the relay toward the peer group. 1 when made.
int SwRtpAudioConnUp(SwRtpAudioGroup* g, SwMixerPort* far, SwRtpAudioGroup* peer);
// The switch core's medium of the group (its channel's audio medium): its streams get the group's
// operations (connections attach the processing elements inside the matrix, the element is the
// streams' endpoint) and the processing element becomes its mixer port. The medium counts for
// nothing among its mixer's users: the matrix runs while the element is attached.
void SwRtpAudioBind(SwRtpAudioGroup* g, SwChannelMedia* base);
// Inside the mixer, each connected stream of the medium attached to the far endpoint's element in
// its direction (the matrix takes an attachment it has once): after a connection came, and after
// elements were linked to the matrix.
void SwRtpAudioMatrixSync(SwRtpAudioGroup* g);
// Undoes it: the matrix DETACH, or the relay this group made toward peer.
void SwRtpAudioConnDown(SwRtpAudioGroup* g, SwMixerPort* far, SwRtpAudioGroup* peer);
