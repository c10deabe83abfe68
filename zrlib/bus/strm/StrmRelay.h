// StrmRelayObj: a two-path object (StrmDual.h) that forwards data between its paths with end-to-end
// flow control. Data received on one path is queued (a StrmDataQueue per direction); a subclass
// reads the queue, sends on the other path and releases what it consumed. Each direction's
// StrmAckLedger pairs the released input with the output sent from it, so the upstream sender is
// acknowledged only as fast as the downstream receiver acknowledges. Peer activations are relayed:
// a sender announcing itself on one side activates the sending half of the other side with its
// activation as the template, and a receiver announcing itself activates the receiving half of the
// other side; a peer that goes flushes the data queued towards it and deactivates the other side.
//
// The plain relay is a stream object of its own (StrmRelayInit); the provider relay adds the
// control part (StrmRelayPvdObj), so that a user opens, enables and closes it as any transport.
// Everything lives under the object's lock. Calls the two-path object, the queue and the ledger.
#pragma once

#include "zrlib/bus/strm/StrmDataQueue.h"
#include "zrlib/bus/strm/StrmDual.h"

struct StrmRelayObj : StrmDualPart {
  StrmDataQueue PrimaryInput;        // received on the primary path, to leave on the secondary
  StrmAckLedger SecondaryOutLedger;  // PrimaryInput releases against secondary output
  StrmDataQueue SecondaryInput;      // received on the secondary path, to leave on the primary
  StrmAckLedger PrimaryOutLedger;    // SecondaryInput releases against primary output
};

struct StrmRelayPvdObj : StrmRelayObj {
  StrmPvdTrans Trans;
};

// The relay's class table is the two-path table.
using StrmRelayClassOps = StrmDualClassOps;
// Fills the relay slots (path for a link, configure, enable, disable, activation coupling, data
// intake, EMPTY chaining); subclasses then override what they need (the RxReady slots to forward).
void StrmRelayClassOpsInit(StrmRelayClassOps* ops);
// StrmRelayClassOpsInit plus the control slots and the report of the user's empty requests.
void StrmRelayPvdClassOpsInit(StrmRelayClassOps* ops);

// Creates the stream object, both paths, queues and ledgers; 0 when the kernel refused it.
KER_T_HANDLE StrmRelayInit(StrmRelayObj* relay, const StrmObjDesc* desc);
// The provider variant on memory the caller allocated (zeroed), from a prepared descriptor.
KER_T_HANDLE StrmRelayPvdCreate(StrmRelayPvdObj* relay, const StrmPvdTransObjDesc* desc);
// size bytes (at least the object), zeroed, freed on destroy; null when not created.
StrmRelayPvdObj* StrmRelayPvdObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                       const StrmRelayClassOps* classOps);
// Configure slot: the two-path configuration (StatsSize, Flags, groups; null: defaults), then the
// send and credit callbacks that feed the ledgers.
int StrmRelayConfigure(StrmObj* object, KerMess** request);
// Drops both queues without acknowledging, releases both paths and destroys the object.
void StrmRelayDestroy(StrmRelayObj* relay);
// The destroy routine of the provider variant: 0 when class slot 0 keeps the object.
int StrmRelayPvdObjDestroy(StrmObj* object);
// Acknowledges upstream everything taken from one side's input at once (input consumed without
// output): Primary acknowledges on the primary path what PrimaryInput released.
void StrmRelayAckPrimary(StrmRelayObj* relay);
void StrmRelayAckSecondary(StrmRelayObj* relay);
// The relay of a path's owner.
inline StrmRelayObj* StrmRelayOf(StrmDataPath* path) {
  return static_cast<StrmRelayObj*>(StrmDualOf(path));
}
