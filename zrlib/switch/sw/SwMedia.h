// Channel media, their streams and the stream connections between them, and the connect
// transactions of CONNECT_CHAN_REQ, RECONNECT_CHAN_REQ and DISCONNECT_CHAN_REQ.
//
// A channel has up to three media (audio, video, text); each has an UP stream (what the channel
// delivers into the switch) and a DN stream (what the switch delivers to it). A connection joins the
// UP stream of a source medium to the DN stream of a destination medium; a stream lists its
// connections by priority (higher first, a new one after those of equal priority) and activates
// at most its active limit of them. A connect transaction answers its request once, when every
// connection it set up is CONNECTED at both ends and every one it tore down has settled.
//
// Connected media share one media group, a mixer (SwMixer.h): a connection between media of two
// groups moves the smaller group over, a medium of no group joins its peer's, and a connection of
// two media without group asks the source's class (else the destination's) for one.
//
// A connection connects only when its two media agree in the ACTIVE bit of their network and of
// their full transcoding flags, and a source in full transcoding inside a group waits for MXRDY. A
// monitoring stream (MONITOR) connected to a medium also hears the peers of that medium's other
// stream, told through its monitor operations (SwStreamMonitorOps).
//
// Not here yet: the SDP part of a medium.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/switch/sw/SwChannel.h"

enum : uint32_t {
  SW2_CHANNEL_MEDIA_FLAG_MXRDY = 1,
  SW2_CHANNEL_MEDIA_FLAG_CAPB = 2,
  SW2_CHANNEL_MEDIA_FLAG_VALID = 4,
  SW2_CHANNEL_MEDIA_FLAG_PBXSEL = 8,
  SW2_CHANNEL_MEDIA_FLAG_EXCL = 16,
  SW2_CHANNEL_MEDIA_FLAG_MPTEXCL = 32,
  SW2_CHANNEL_MEDIA_FLAG_TRANS = 64,
  SW2_CHANNEL_MEDIA_FLAG_RESET = 128,
  SW2_CHANNEL_MEDIA_FLAG_NOTIFY = 256,
  SW2_CHANNEL_MEDIA_FLAG_PROGRESS = 512,
};
// The full and network transcoding flags of a medium (SW2_B_CHANNEL_MEDIA_TRANS_FLAGS).
enum : uint32_t {
  SW2_CHANNEL_MEDIA_TRANS_EN = 1,
  SW2_CHANNEL_MEDIA_TRANS_EXPL = 2,
  SW2_CHANNEL_MEDIA_TRANS_EXPL_RTP = 4,
  SW2_CHANNEL_MEDIA_TRANS_IMPL = 8,
  SW2_CHANNEL_MEDIA_TRANS_ACTIVE = 16,
};
enum : uint32_t {
  SW2_CHANNEL_STREAM_FLAG_ACTIVE = 1,
  SW2_CHANNEL_STREAM_FLAG_CONNECT = 2,
  SW2_CHANNEL_STREAM_FLAG_RECONNECT = 4,
  SW2_CHANNEL_STREAM_FLAG_CONNECTED = 8,
  SW2_CHANNEL_STREAM_FLAG_CONNECTING = 16,
  SW2_CHANNEL_STREAM_FLAG_DISCONNECTING = 32,
  SW2_CHANNEL_STREAM_FLAG_MONITOR = 64,
  SW2_CHANNEL_STREAM_FLAG_MUTE = 128,
  SW2_CHANNEL_STREAM_FLAG_ERROR = 256,
};
enum : uint32_t {
  SW2_CHANNEL_CON_FLAG_VALID = 1,
  SW2_CHANNEL_CON_FLAG_ACTIVE = 2,
  SW2_CHANNEL_CON_FLAG_CONNECT = 4,
  SW2_CHANNEL_CON_FLAG_DESTROY = 8
};
enum : uint32_t { SW2_CHANNEL_CON_STREAM_FLAG_ACTIVE = 1, SW2_CHANNEL_CON_STREAM_FLAG_CONNECT = 2 };
enum : int32_t {
  SW_MEDIA_AUDIO = 0,
  SW_MEDIA_VIDEO = 1,
  SW_MEDIA_TEXT = 2,
  SW_STREAM_UP = 0,
  SW_STREAM_DN = 1
};
enum : int32_t {
  SW_RESULT_OK = 0,
  SW_RESULT_NOT_FOUND = 9,
  SW_RESULT_ALREADY_CONNECTED = 15,
  SW_RESULT_RESOURCE_ERROR = 17,
  SW_RESULT_MEDIA_NO_INTERSECTION = 20,
  SW_RESULT_MEDIA_MATRIX_ERROR = 26
};
enum : uint32_t { SW_CONNECT_PRIORITY = 100, SW_CONNECT_PRIORITY_HIGH = 200 };

enum : uint32_t {
  SW2_CHANNEL_STREAM_STATE_NOTIFY_LOCK = 1,
  SW2_CHANNEL_STREAM_STATE_NOTIFY_REQUEST = 2,
  SW2_CHANNEL_STREAM_STATE_NOTIFY_CONNECT = 4,
  SW2_CHANNEL_STREAM_STATE_NOTIFY_ERROR = 8,
};

struct SwChannelStream;
struct SwStreamCon;
struct SwConnTrans;
struct SwMixer;
struct SwMixerPort;

// The stream class; the default connects and disconnects at once.
struct SwStreamOps {
  void (*Connect)(SwChannelStream* s);
  void (*Disconnect)(SwChannelStream* s);
  void (*ConnectNotify)(SwChannelStream* s, SwChannelStream* far);
  void (*PeerGoneNotify)(SwChannelStream* s, SwChannelStream* far);
  // The mixer port of the stream's endpoint (its element), or null.
  SwMixerPort* (*Element)(SwChannelStream* s);
  // A connected peer's element is in the mixer now (it may have been looked for before it was
  // enabled); may be null, and may come more than once.
  void (*PeerElementReady)(SwChannelStream* s, SwChannelStream* far);
};
// What a monitoring stream (MONITOR) hears of: a stream it now also hears (a peer of the monitored
// medium's other stream), one it no longer hears, and its medium's mixer having linked elements
// (its enable, a member joining or a port attached while enabled; may be null).
struct SwStreamMonitorOps {
  void (*Attach)(SwChannelStream* monitor, SwChannelStream* heard);
  void (*Detach)(SwChannelStream* monitor, SwChannelStream* heard);
  void (*Linked)(SwChannelStream* monitor);
};
const SwStreamOps* SwStreamDefaultOps();

struct SwConEnd {
  SwStreamCon* Con;
  SwChannelStream* Stream;
  uint32_t ConFlags;
};

struct SwStreamCon {
  SwConnTrans* Trans;
  bool InDisconnect;  // in its transaction's disconnect list
  bool Reached;       // reached its transaction's target
  uint32_t Priority;
  uint32_t Flags;
  SwConEnd Up, Dn;
};

struct SwChannelMedia;
struct SwChannelStream {
  int32_t Direction;
  SwChannelMedia* Media;
  SwChannel* Channel;
  const SwStreamOps* Ops;
  void* OpsUser;  // what the stream class keeps (a recorder for its medium's DN stream)
  std::vector<SwConEnd*> Cons;  // by priority, highest first
  uint32_t Flags;
  uint32_t ValidCons, ActiveCons, ConnectCons;
  uint32_t ActiveLimit;  // UINT32_MAX: none
  uint32_t Changes;
  uint32_t MonitorCount;                 // monitoring streams that hear this stream's peers
  const SwStreamMonitorOps* MonitorOps;  // of a MONITOR stream, or null
  // The DTMF generator of the medium (on its DN stream, set by the medium class), or null.
  KER_T_HANDLE (*DtmfGenerator)(SwChannelStream* s, const SW_S_STACK_DTMF_SYMBOL* symbol, uint32_t mode) = nullptr;
};

struct SwMediaOps {
  void (*ConsChanged)(SwChannelMedia* m);
  // A new media group for the medium (SwMixerCreate for a class that mixes), or null for none.
  SwMixer* (*CreateMixer)(SwChannelMedia* m);
};

struct SwChannelMedia {
  SwChannel* Channel;
  const SwMediaOps* Ops;
  int32_t Type;
  SwChannelStream Up, Dn;
  uint32_t Flags;
  uint32_t ConCount;
  int32_t Result;
  int32_t DtmfMode;
  SwMixer* Mixer;  // the media group it joined, or null
  uint32_t Weight;  // what it counts among the group's users (1 unless its class says otherwise)
  std::vector<SwMixerPort*> MixerPorts;  // the elements it offers to its group

  // The full and the network transcoding flags (SW2_CHANNEL_MEDIA_TRANS_*), 0 at creation.
  uint32_t FullTransFlags, NetTransFlags;
};

// A medium of the type in its channel's slot (the channel frees it when it goes).
SwChannelMedia* SwMediaCreate(SwChannel* ch, int32_t type, const SwMediaOps* ops);
// A built-in medium (the switch's own channel classes): created with its capabilities known (CAPB,
// with the completion check), VALID, full transcoding EN|EXPL|ACTIVE. Null when the slot is taken.
SwChannelMedia* SwMediumSetupBuiltIn(SwChannel* ch, int32_t type, const SwMediaOps* ops);
void SwMediaActivateStreams(SwChannelMedia* m);
void SwMediaDeactivateStreams(SwChannelMedia* m);
void SwMediaConsChanged(SwChannelMedia* m);
void SwMediaSetCapb(SwChannelMedia* m);
// Joins the group, then every medium reachable through connections that has no group; evaluates
// the streams of each.
void SwMediaJoinGroup(SwChannelMedia* m, SwMixer* group);
// Leaves the group, then every connected medium that is in a group leaves too.
void SwMediaLeaveGroup(SwChannelMedia* m);
// Every connection of the channel's media goes; then the media themselves (channel destruction).
void SwMediaReleaseChannel(SwChannel* ch);

SwStreamCon* SwStreamConCreate(uint32_t priority, SwChannelMedia* src, SwChannelMedia* dst);
void SwStreamConDestroy(SwStreamCon* con);
void SwStreamConSetPriority(SwStreamCon* con, uint32_t priority);
void SwStreamConPrioritise(SwChannelStream* s);
void SwStreamEvaluate(SwChannelStream* s);
void SwStreamDropConnected(SwChannelStream* s);
void SwStreamReleaseAll(SwChannelStream* s);
void SwStreamConnected(SwChannelStream* s);
void SwStreamDisconnected(SwChannelStream* s);
void SwStreamFail(SwChannelStream* s, int32_t result);
// The end in this stream of the connection whose far end is in the channel with that id.
SwConEnd* SwStreamFindCon(SwChannelStream* s, int32_t channelId);

// What a peer search asks: none while the medium's full transcoding is EXPL (SwMediaFindPeer), and
// the DTMF check of connections to a DTMF channel.
enum : uint32_t { SW_MEDIA_FIND_NOT_EXPL = 1, SW_MEDIA_FIND_DTMF = 2 };
// The one far stream of the stream's connections that count, or null when there is none or more
// than one. A connection counts when it is ACTIVE (taken by the active limit: the far medium's
// transcoding flags, which a connection waits for before it connects, are decided from this very
// search) and does not lead to a DTMF channel. *error is set (never cleared) for a second counting
// connection, and with SW_MEDIA_FIND_DTMF for a DTMF channel connected while the medium's DtmfMode
// lacks stack detection (UP stream) or stack generation (DN stream).
SwChannelStream* SwStreamSinglePeer(SwChannelStream* s, uint32_t flags, bool* error);

// The stream indication of a channel's direction to its owner: once every expected medium is
// connected, again when none is any more, and once when all its media failed.
void SwStreamNotify(SwChannel* ch, int32_t direction);

// ---- connect transactions ----
// SW_CONTROL CONNECT_CHAN_REQ, RECONNECT_CHAN_REQ, DISCONNECT_CHAN_REQ; 1 when handled.
int SwConnectRequest(SwContext* c, KerMess* m);
// The audio of A to the audio of B outside any transaction; 0 when either has no audio.
int SwConnectAudio(uint32_t priority, SwChannel* a, SwChannel* b);
void SwDisconnectAudio(SwChannel* a, int32_t channelIdB);
