// The PBX cross-connect's core: channels (branches, one per data link, and conferences), the links
// between them, production of each destination's output (mix of the standard links, overridden by
// a progress or an immediate link), conference mix-minus and the time alignment of a link at its
// start. The hub element around it hands in activations, received audio and operations, and takes
// the produced output of each branch through MediaXconHost.
//
// Samples are signed 16-bit at the configured format. Internally a message holds 32-bit samples:
// a conference keeps the exact sum of its members, each member gets that sum less its own part,
// and a sample is saturated to 16 bits only where a branch's output is formed. Where no sum
// overflows, the output equals plain 16-bit addition.
//
// Calls: zrlib/media/media (format arithmetic). Everything runs on the element's scheduled object.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/pbx/MediaPbxTypes.h"

enum CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE : int32_t {
  CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_UNKNOWN = 0,
  CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM = 1,
  CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_PROGRESS = 2,
  CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_IMMEDIATELY = 3,
};

enum CDRI3_E_MEDIA_PBX_XCON_OP : int32_t {
  CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT = 0,
  CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT = 1,
  CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_RX = 2,
  CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_TX = 3,
  CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_RX = 4,
  CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_TX = 5,
  CDRI3_E_MEDIA_PBX_XCON_OP_SET_PROGRESS_WINDOW = 6,
  CDRI3_E_MEDIA_PBX_XCON_OP_DELETE_CONFERENCE = 7,
};

// One parsed operation: link ids (0: the conference ConferenceId stands there), the conference id
// (-1 none) and the progress window for SET_PROGRESS_WINDOW.
struct MediaXconOp {
  int32_t Operation;
  int32_t ConnectMode;
  int64_t SourceId;
  int64_t DestinationId;
  int64_t ConferenceId;
  uint32_t ProgressWindowMs;
};

// Time difference at a link's start from which the link is reported (RUN_ERROR's specific id).
constexpr int32_t kMediaXconTimeErrorId = 16;

struct MediaXconLink;

// Other in-band items of a message without audio (stream reports, time offsets): field id and
// contents, passed on as they are.
using MediaXconItems = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;

// Control in order with the audio: a PBX event, the stream's speech-present flag (Speech 0 or 1;
// -1 none), other in-band items.
struct MediaXconControl {
  bool HasEvent = false;
  MEDIA_S_PBX_EVENT Event{};
  int32_t Speech = -1;
  MediaXconItems Items{};
  const MediaXconLink* From = nullptr;  // an event's member link into a conference: not sent back to it
};

// What travels on a link: audio samples, or (without samples) control. The control sits apart so
// that the many audio messages stay small.
struct MediaXconMessage {
  std::vector<int32_t> Samples;
  std::unique_ptr<MediaXconControl> Control{};
  bool IsControl() const { return Samples.empty(); }
};

struct MediaXconChannel;

struct MediaXconLink {
  int32_t ConnectMode = 0;
  MediaXconChannel* Source = nullptr;
  MediaXconChannel* Destination = nullptr;
  bool Started = false;
  bool Ending = false;       // the source announced its end
  bool EndReported = false;  // DISCONNECT posted
  bool Member = false;       // the destination is a conference
  MediaXconLink* Paired = nullptr;  // conference member: the link back
  std::deque<MediaXconMessage> Queue;
  size_t FrontUsed = 0;  // samples of the front message already read
  uint64_t Queued = 0;   // samples queued
  std::deque<int32_t> History;  // what the member put into the conference, to take out again
  uint64_t Skip = 0;             // samples still to skip
  bool Speech = true;            // the source's stream carries speech (member links: else it is not heard)
  bool HasHeldEnd = false;       // an event begun through the link: its END goes to the destination
  MEDIA_S_PBX_EVENT HeldEnd{};   // when the link stops or goes
};

struct MediaPbxXcon;

struct MediaXconChannel {
  MediaPbxXcon* Xcon = nullptr;
  bool Conference = false;
  int64_t Id = 0;  // link id of a branch, conference id of a conference
  // Source side.
  bool FormatValid = false;
  bool SourceActive = false;
  int64_t StartMs = 0;
  uint64_t Received = 0;  // samples
  int32_t ConnectMode = 0;
  uint32_t ProgressWindow = 80;
  bool MuteTx = false;
  std::vector<MediaXconLink*> Outgoing;
  // Destination side.
  int32_t AnnouncedType = -1;
  int64_t AnnouncedStartMs = 0;
  bool DestActive = false;
  bool MuteRx = false;
  std::vector<MediaXconLink*> Standard;
  std::deque<MediaXconLink*> Progress;
  MediaXconLink* Immediate = nullptr;
  uint64_t Produced = 0;  // samples
  bool HasOutput = false;
  MediaXconMessage Output;  // under construction
  int Stage = 0;
  std::deque<MediaXconMessage> ReadyOutput;  // control items to send before any mix
  // Conference: the receive limits its members' senders get (bytes; 0 not set), and the smallest
  // 20 ms byte count it was ever set with, which bounds its packets from then on.
  uint32_t ConfPacket = 0, ConfWindow = 0, ConfSmallest20Ms = 0;
};

struct MediaXconHost {
  void* Context;
  // A branch's output, saturated to 16 bits.
  void (*Output)(void* context, MediaXconChannel* branch, const int16_t* samples, uint32_t count);
  // DISCONNECT of a drained progress or immediate link, posted to the element's own control path.
  void (*PostDisconnect)(void* context, MediaXconChannel* source, MediaXconChannel* destination);
  // RUN_ERROR with the type-specific id.
  void (*Error)(void* context, int32_t typeSpecificId);
  // A conference lost its last link: DELETE_CONFERENCE, posted to the element's own control path
  // (it frees the conference only when no link came back meanwhile). May be null.
  void (*Orphaned)(void* context, int64_t conferenceId) = nullptr;
  // A PBX event leaving a branch, in order with its audio. May be null.
  void (*OutputEvent)(void* context, MediaXconChannel* branch, const MEDIA_S_PBX_EVENT* event) = nullptr;
  // A step worth tracing (operations kept, dropped and run; links made, started, aligned, stopped
  // and deleted); XCon is left to the host. May be null.
  void (*Trace)(void* context, MEDIA_S_PBX_TRACE_XCON_OP_DATA* record) = nullptr;
  // Other in-band items leaving a branch, in order with its audio. May be null.
  void (*OutputItems)(void* context, MediaXconChannel* branch, const MediaXconItems* items) = nullptr;
};

struct MediaPbxXcon {
  MediaXconHost Host{};
  MEDIA_S_AUDIO_FORMAT Format{};
  uint32_t Channels = 1;
  std::vector<std::unique_ptr<MediaXconChannel>> Branches;
  std::map<int64_t, std::unique_ptr<MediaXconChannel>> Conferences;
  std::vector<std::unique_ptr<MediaXconLink>> Links;
  std::vector<MediaXconOp> Pending;  // operations waiting for a branch, in arrival order
};

// 0 unless the format is S16 with a known layout and a rate.
int MediaXconOpen(MediaPbxXcon* xcon, const MediaXconHost* host, const MEDIA_S_AUDIO_FORMAT* format);
MediaXconChannel* MediaXconBranchCreate(MediaPbxXcon* xcon, int64_t linkId);
// The branch's link went: every link from and to it is deleted and the branch freed.
void MediaXconBranchDestroy(MediaPbxXcon* xcon, MediaXconChannel* branch);
// Found, or created by the first operation that names it.
MediaXconChannel* MediaXconConf(MediaPbxXcon* xcon, int64_t conferenceId);

// An operation from the user: run now, or kept until the branches it names are linked (CONNECT,
// the mutes and SET_PROGRESS_WINDOW; a later CONNECT or DISCONNECT of the same addresses, or the
// opposite mute, drops a kept one). DELETE_CONFERENCE frees a conference without links.
void MediaXconOperation(MediaPbxXcon* xcon, const MediaXconOp* op);
// A branch got linked: the kept operations naming it run when all their branches exist.
void MediaXconBranchLinked(MediaPbxXcon* xcon, MediaXconChannel* branch);
MediaXconChannel* MediaXconFindBranch(MediaPbxXcon* xcon, int64_t linkId);

// CONNECT and DISCONNECT. 0 when the CONNECT created nothing (UNKNOWN mode, or a mode other than
// the one the source keeps for its outgoing links).
int MediaXconConnect(MediaPbxXcon* xcon, MediaXconChannel* source, MediaXconChannel* destination, int32_t mode);
void MediaXconDisconnect(MediaPbxXcon* xcon, MediaXconChannel* source, MediaXconChannel* destination);

// A branch's source side: its sender activated (with the stream's start time and whether its format
// equals the configured one) or went; audio it received; its end (an empty request).
void MediaXconSourceActivate(MediaXconChannel* branch, int64_t startMs, bool formatValid);
void MediaXconSourceDeactivate(MediaXconChannel* branch);
void MediaXconDeliver(MediaXconChannel* branch, const int16_t* samples, uint32_t count);
void MediaXconSourceEnding(MediaXconChannel* branch);
// A message without audio that a branch received: a PBX event (a BEGIN through a link makes the
// link hold its END, which the destination gets when the link stops or goes, so an event begun is
// always ended), or the speech-present flag of its stream (a member whose flag is 0 is not heard
// in its conference).
void MediaXconDeliverEvent(MediaXconChannel* branch, const MEDIA_S_PBX_EVENT* event);
void MediaXconDeliverSpeech(MediaXconChannel* branch, bool speech);
// Other in-band items of a message without audio: a branch passes them on only from its one
// standard source, or from the progress or immediate link whose audio it sends; a mix of several
// sources and a conference drop them.
void MediaXconDeliverItems(MediaXconChannel* branch, MediaXconItems items);
// A branch's destination side: its receiver became active (nowMs: the clock, for a destination
// without active standard sources) or went.
void MediaXconDestActivate(MediaXconChannel* branch, int64_t nowMs);
void MediaXconDestDeactivate(MediaXconChannel* branch);

// The limits of a source's receiving half, given the smallest packet size and window of the peers
// of the destinations it feeds (0: not set): a PROGRESS or IMMEDIATELY source takes at most its
// ProgressWindow in whole 20 ms steps (one at least) as window and 20 ms as packet. The packet
// never exceeds the window.
void MediaXconSourceLimits(const MediaXconChannel* source, uint32_t* packet, uint32_t* window);

// The limits a destination puts on the sources feeding it (bytes, 0: not set): a branch those of
// its running peer (peer, given by the host), a conference its stored ones. Each value only lowers
// *packet and *window.
using MediaXconPeerLimits = void (*)(void* context, const MediaXconChannel* branch, uint32_t* packet, uint32_t* window);
void MediaXconDestinationLimits(const MediaXconChannel* destination, MediaXconPeerLimits peer, void* context,
                                uint32_t* packet, uint32_t* window);
// A conference's limits set as those of a source: stored; its packet is bounded by the smallest 20
// ms byte count it was given (a packet of 0 counts as 20 ms). True when what it passes on changed.
bool MediaXconConfLimitsSet(MediaXconChannel* conference, uint32_t packet, uint32_t window);
// Every conference takes the limits of the destinations it feeds and of its own connect mode (a
// progress or immediate conference is held to its progress window), repeated while a conference
// feeding another changes them. True when one changed.
bool MediaXconConfLimitsUpdate(MediaPbxXcon* xcon, MediaXconPeerLimits peer, void* context);

// The start time a destination announces to its peer: the earliest stream time of the active
// STD_STREAM sources feeding it (standard links, the head progress link, the immediate link), or
// nowMs without one.
int64_t MediaXconAnnouncedStart(const MediaXconChannel* destination, int64_t nowMs);

// The element was enabled or disabled: every link (with its queued and unsent output), every kept
// operation and every conference go; the branches stay.
void MediaXconReset(MediaPbxXcon* xcon);

// One output message of a destination; false when it lacks data.
bool MediaXconProduce(MediaXconChannel* destination);
// Produces on every active destination until none can.
void MediaXconRun(MediaPbxXcon* xcon);
