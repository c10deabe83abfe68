// Conference bridges: a channel of type SS_CNF_BRIDGE (11), without port or owner thread, whose
// mixer ("MX<id>", rank 1, so every medium connected to a member moves into it) the subscriber
// channels of the built-in SS port join when their select info names the bridge. The supplementary
// services make a bridge (CONF_BRIDGE_ALLOC_REQ, answered once the matrix runs, or with cause 12
// when it cannot be opened), merge bridges and move subscribers between them
// (CONF_BRIDGE_REARRANGE_REQ) and end it (CONF_BRIDGE_FREE_REQ, answered when the bridge goes: the
// last subscriber's reference with it).
//
// Inside the matrix each SDP leg connected to a subscriber is put on the conference bus: its
// talking side when the subscriber hears it (the subscriber's DN stream, attach mode UP), its
// listening side when the subscriber talks to it (UP stream, attach mode DN); a listener hears the
// bus without its own part. Switch thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMixer.h"

struct SwConfBridge {
  SwChannel* Channel;
  SwMixer* Mixer;                        // owned; lives as long as the bridge
  std::vector<SwChannel*> Subscribers;   // each holds one reference on the bridge
  uint32_t Epoch;                        // counts the matrix element's enablings and failures
};

const SwChannelClass* SwConfBridgeClass();
// The bridge data of a bridge channel, or null for any other channel.
SwConfBridge* SwConfBridgeOf(SwChannel* ch);
// The bridge with that channel id, or null (no channel, another type, or one being freed).
SwConfBridge* SwConfBridgeFind(SwContext* c, int32_t id);

// CONF_BRIDGE_ALLOC_REQ (48/29), CONF_BRIDGE_REARRANGE_REQ (48/31), CONF_BRIDGE_FREE_REQ (48/33);
// 1 when the message was one of them.
int SwConfBridgeRequest(SwContext* c, KerMess* m);

// The subscriber goes into this bridge (nothing when it is there): its audio medium and the media
// connected to it leave the old mixer and, while the subscriber is VALID, join this one; the
// reference on the old bridge goes back (which may end that bridge).
void SwConfBridgeMoveSubscriber(SwConfBridge* b, SwChannel* sub);
// Every subscriber of the other bridge moves into this one; the other stays, empty.
void SwConfBridgeTakeSubscribers(SwConfBridge* b, SwConfBridge* other);
