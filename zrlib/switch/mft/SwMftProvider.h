// The switch as the stream provider of DTMF (MEDIA_DTMF 57), FSK (MEDIA_FSK 58) and MFT (MEDIA_MFT
// 59) elements: a client opens one through the resource manager with the switch channel it works
// on as a CDRI_S_ADDR of type SW_CHANNEL (the channel id in its first four bytes, in the request or
// in its configuration), and the switch answers with a provider transport (SwMftPvdObj) that
// carries an SwMftTrans.
//
// The transport's class has 49 slots: the 40 of a provider transport (object, data path, control),
// then the kind's own 40 to 48 (SwMftTransOwnOps). Open finds the target channel (else NO_CHANNEL
// 20), reads the configuration (else CONFIG_NOT_SUPPORTED 15) and makes the MFT channel; the
// enable request connects it to the target, the enable activates the data path's halves that have
// a way to go; data the client sends is generated, detected data goes to the client; the disable
// request stops and disconnects; close and destroy release the MFT channel.
//
// The transports are scheduled objects served from the switch thread's own run queue: everything
// here runs on the switch thread, beside its channels.
#pragma once

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/switch/mft/SwMftTrans.h"

struct SwMftTransClassOps {
  StrmPvdTransClassOps Pvd;  // slots 0-39
  SwMftTransOwnOps Own;      // slots 40-48
};
static_assert(sizeof(SwMftTransClassOps) == 49 * sizeof(void*));

struct SwMftPvdObj {
  StrmPvdTransObj Base;
  SwMftTrans* Trans;
  bool EmptyWaits;  // an empty request without flush waits for the generation queue to run dry
};

// The class table of an element type (57, 58, 59), built once per process; null for another type.
const SwMftTransClassOps* SwMftTransClassOf(int32_t type);
// The resources' open: the transport object of the request's type on the registry's switch context.
StrmPvdTrans* SwMftOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The three providers in the switch context's registry (the thread's provider set).
void SwMftProvidersStart(SwContext* c);
// The channel id an open request names (SW_CHANNEL address in the request, else in its
// configuration); -1 when it names none.
int32_t SwMftTargetOf(KerMess* request);
