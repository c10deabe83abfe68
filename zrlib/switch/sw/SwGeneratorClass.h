// A channel class whose audio medium mixes and offers a real MEDIA_AUDIO_GENERATOR (1000 Hz,
// S16 mono 8000 Hz, paced in 20 ms) as its mixer port: what an ENDPOINT port chooses in the probe
// and the tests until the endpoint channels come. A channel of it completes at once; its generator
// is opened through the switch's resource manager when the channel is made and joins the mixer of
// the medium's group when that is enabled. Everything runs on the switch thread.
#pragma once

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMixer.h"

struct SwGenerator {
  SwMixerPort Port;
  StrmClient Client;
};

const SwChannelClass* SwGeneratorClass();
// The generator of a channel of the class (or of a class built on it), null for others.
SwGenerator* SwGeneratorOf(SwChannel* ch);

// The class's operations, for a class built on it (its own Message, a recorder beside).
void SwGeneratorInit(SwChannel* ch);
void SwGeneratorDestroy(SwChannel* ch);
void SwGeneratorAllocate(SwChannel* ch, void* channelInfo);
