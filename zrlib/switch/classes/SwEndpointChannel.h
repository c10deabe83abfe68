// The endpoint channel class: what a port of type ENDPOINT (a media graph of the audio application
// standing at the end of a call) chooses for its channels. Its one audio medium is built in
// (capabilities known, VALID, full transcoding EN|EXPL|ACTIVE) and never mixes; both streams start
// at creation (DN first). An allocation takes the audio mode of the call's other side: the active
// SDP direction of the audio of an SDP channel there (RECVONLY 1, SENDONLY 2, SENDRECV 3; anything
// else 0). The mode is reported in the answers' SW_IE_CHANNEL_INFO {Type, Endpoint {AudioMode}};
// the owner hears of each direction's streams by PEER_CHANNEL_CHANGED_IND (an empty direction
// field when none is connected any more) or PEER_CHANNEL_ERROR_IND when every medium failed.
// Switch thread only.
#pragma once

#include <cstdint>

#include "zrlib/switch/sw/SwChannel.h"

struct SwEndpointChannel {
  SwChannelMedia* Audio;
  int32_t AudioMode;  // CDRI_E_MODE, 0 at creation
};

const SwChannelClass* SwEndpointClass();
// The class data of a channel of this class, or null for another channel.
SwEndpointChannel* SwEndpointChannelOf(SwChannel* ch);
// Makes the ENDPOINT port class choose this class (start-up, before the switch thread runs).
void SwEndpointRegister();
