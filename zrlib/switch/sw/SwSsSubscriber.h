// The supplementary-services subscriber channel class: what an SS port (the built-in 0x80000 among
// them) chooses for a select info whose CnfBridgeId is -1. Its audio medium is built in; its DN
// stream is recorded on request (CHANNEL_START_RECORD_REQ / CHANNEL_STOP_RECORD_REQ, answered with
// CHANNEL_START_RECORD_CONF and CHANNEL_STOP_RECORD_IND to the owner); an allocation, check,
// suspension or resumption succeeds at once.
//
// Its plays (CHANNEL_START_PLAY_REQ, CHANNEL_STOP_PLAY_REQ) go to the switch thread's extension
// (the progress module), which keeps the channel's player in Player; without one they are ignored.
//
// Not here yet: conference bridges (a select info naming a bridge is refused, as none exist).
#pragma once

#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwRecorder.h"

struct SwSsSubscriber {
  SwRecorder Recorder;
  int32_t AttachMode;  // MEDIA_B_STREAM_MASK: UP 1, DN 2
  void* Player;        // the extension's, or null
};

const SwChannelClass* SwSsSubscriberClass();
SwSsSubscriber* SwSsSubscriberOf(SwChannel* ch);
// The class an SS port chooses for a select info: the subscriber class when it names no bridge
// (CnfBridgeId -1); null (refused) otherwise or without an SS select info.
const SwChannelClass* SwSsChooseClass(const SW_S_CHANNEL_SELECT_INFO* select);
