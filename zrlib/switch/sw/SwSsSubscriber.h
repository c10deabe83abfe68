// The supplementary-services subscriber channel class: what an SS port (the built-in 0x80000 among
// them) chooses for a select info whose CnfBridgeId is -1 (no bridge) or names a conference bridge
// (SwConfBridge.h). Its audio medium is built in. Without a bridge its DN stream is recorded on
// request (CHANNEL_START_RECORD_REQ / CHANNEL_STOP_RECORD_REQ, answered with
// CHANNEL_START_RECORD_CONF and CHANNEL_STOP_RECORD_IND to the owner); in a bridge its medium is a
// member of the bridge's mixer and the SDP legs connected to it are put on the conference bus in
// the directions of its attach mode. An allocation, check, suspension or resumption succeeds at once.
//
// Its plays (CHANNEL_START_PLAY_REQ, CHANNEL_STOP_PLAY_REQ) go to the switch thread's extension
// (the progress module), which keeps the channel's player in Player; without one they are ignored.
#pragma once

#include <vector>

#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwRecorder.h"

struct SwConfBridge;

// One side of an SDP leg's element put on the conference bus by this subscriber.
struct SwConfAttachment {
  KER_T_HANDLE Element;
  int32_t Direction;  // the subscriber's stream: SW_STREAM_UP (the leg listens), SW_STREAM_DN (it talks)
  uint32_t Epoch;     // the bridge's, when sent
};

struct SwSsSubscriber {
  SwRecorder Recorder;
  int32_t AttachMode;  // MEDIA_B_STREAM_MASK: UP 1, DN 2
  void* Player;        // the extension's, or null
  SwConfBridge* Bridge;  // the bridge it is in (holding a reference on it), or null
  std::vector<SwConfAttachment> Attached;
};

const SwChannelClass* SwSsSubscriberClass();
SwSsSubscriber* SwSsSubscriberOf(SwChannel* ch);
// The class an SS port chooses for a select info: the subscriber class when it names no bridge
// (CnfBridgeId -1) or a bridge of the context that is not being freed; null (refused) otherwise or
// without an SS select info.
const SwChannelClass* SwSsChooseClass(SwContext* c, const SW_S_CHANNEL_SELECT_INFO* select);
// The matrix controls that make the bus match the subscriber's connections now: each connected SDP
// leg whose element is linked to the bridge's enabled matrix is put on it in the directions the
// attach mode allows, each one no longer connected (or allowed) taken off.
void SwSsSubscriberSyncConference(SwChannel* sub);
