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
// Registers the MFT channels' digit sink with the channel relay (once, at start-up).
void SwMftRegister();
