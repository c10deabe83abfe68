// The MFT channel (type 16) a DTMF, FSK or MFT element makes to reach its target channel's audio: a
// mixing audio medium whose DN stream starts the detector and whose UP stream starts the generator
// in the processing element of the endpoint they connect to.
#pragma once

#include "zrlib/switch/mft/SwMftTrans.h"

extern const SwChannelClass SwMftChannelClass;

// The transport of an MFT channel, or null (another class, or the transport went).
SwMftTrans* SwMftTransOf(SwChannel* ch);
// A channel for the transport on its context, with its medium built and its wanted streams active;
// null when none could be made (the open then reports SW_MFT_NO_CHANNEL).
SwChannel* SwMftChannelCreate(SwMftTrans* t);
// The element's enable: the target's audio to the MFT channel when a detector is wanted, then the
// MFT channel's to the target when a generator is wanted (and the first connection was made or
// none was wanted), priority 100. 0 when the target is gone or a wanted connection was not made.
int SwMftConnect(SwMftTrans* t);
// The element's disable: both stopped, the queue flushed, the sending half off, the connections gone.
void SwMftDisconnect(SwMftTrans* t);
// The transport's close: the channel no longer names it and its owner reference is dropped.
void SwMftChannelForget(SwMftTrans* t);
// Registers the MFT channels' digit sink with the channel relay and the three providers with the
// switch thread (once, at start-up, before any switch thread runs).
void SwMftRegister();
