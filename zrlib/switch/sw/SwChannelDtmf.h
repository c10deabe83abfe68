// DTMF digits of switch channels: sending one on a channel, and a digit its call stack reported.
//
// A channel sends a digit through its own call stack (STACK_DTMF_SYMBOL_REQ to its owner) when the
// DtmfMode of its audio medium has GEN_STACK, else through the DTMF generator of its audio medium
// (CONTROL_REQ with CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD) when the mode generates in band or as events;
// a channel without an audio medium counts as mode 63. A digit its call stack reports
// (STACK_DTMF_SYMBOL_IND) is logged among the channel's media-session events (32 at most) and
// relayed to the channels that receive this channel's audio over a CONNECT connection: call
// channels send it on, an MFT channel whose element wants a detector hands it to its client
// through the sink the DTMF provider registers. Everything runs on the switch thread.
#pragma once

#include <cstdint>

#include "zrlib/switch/sw/SwMedia.h"

enum : uint32_t { SW_DTMF_MODE_NONE_MEDIUM = 63, SW_MEDIA_SESSION_EVENTS_MAX = 32 };

// What the DTMF provider offers the relay for an MFT channel: whether its element wants a
// detector, and the digit for its client.
struct SwMftDtmfSink {
  bool (*WantsDetector)(SwChannel* mft);
  void (*StackSymbol)(SwChannel* mft, const SW_S_STACK_DTMF_SYMBOL* symbol);
};
// Registered by the provider at start-up; null: MFT channels get no relayed digits.
void SwChannelSetMftDtmfSink(const SwMftDtmfSink* sink);

// The DtmfMode of the channel's audio medium, SW_DTMF_MODE_NONE_MEDIUM without one.
uint32_t SwChannelDtmfMode(SwChannel* ch);
void SwChannelSendDtmf(SwChannel* ch, const SW_S_STACK_DTMF_SYMBOL* symbol);
// STACK_DTMF_SYMBOL_IND for the channel; a message without SW_IE_STACK_DTMF_SYMBOL is ignored.
void SwChannelOnDtmfSymbol(SwChannel* ch, KerMess* m);
// 1 when m is the processing element's confirmation of a digit the thread had it generate (a
// CONTROL_REQ {GENERATOR, CONF} to the thread's own handle): taken without an answer, since the
// registry would answer it as a request for a transport it does not know.
int SwChannelDtmfElementReport(SwContext* c, KerMess* m);
