// StrmRelayObj: a stream object with two data paths, the primary and the secondary, that forwards
// data between them with end-to-end flow control. Data received on one path is queued (a
// StrmDataQueue per direction); a subclass reads the queue, sends on the other path and releases
// what it consumed. Each direction's StrmAckLedger pairs the released input with the output sent
// from it, so the upstream sender is acknowledged only as fast as the downstream receiver
// acknowledges. Peer activations are relayed: a sender announcing itself on one side activates the
// sending half of the other side with its activation as the template, and a receiver announcing
// itself activates the receiving half of the other side; a peer that goes flushes the data queued
// towards it and deactivates the other side.
//
// Links choose the path by the link slot of their StrmLinkInfo: PRIMARY (1) or SECONDARY (2).
// Everything lives under the object's lock. Calls the data path, the queue and the ledger.
#pragma once

#include "strm/Strm.h"
#include "strm/StrmDataQueue.h"

enum : uint32_t { STRM_LINK_SLOT_PRIMARY = 1, STRM_LINK_SLOT_SECONDARY = 2 };

struct StrmRelayObj {
  StrmObj Obj;
  StrmDataPath Primary;
  StrmDataPath Secondary;
  uint32_t DualState;    // the two low bits belong to subclasses; configure and enable clear them
  uint32_t ConfigFlags;  // Flags of the open request's transport configuration
  StrmDataQueue PrimaryInput;        // received on the primary path, to leave on the secondary
  StrmAckLedger SecondaryOutLedger;  // PrimaryInput releases against secondary output
  StrmDataQueue SecondaryInput;      // received on the secondary path, to leave on the primary
  StrmAckLedger PrimaryOutLedger;    // SecondaryInput releases against primary output
};

// The class table: object slots, then the primary and the secondary path's slots.
struct StrmRelayClassOps {
  StrmObjClassOps Obj;
  StrmDataPathOps Primary;
  StrmDataPathOps Secondary;
};
// Fills the relay slots (path for a link, enable, disable, activation coupling, data intake,
// EMPTY chaining); subclasses then override what they need (the RxReady slots to forward).
void StrmRelayClassOpsInit(StrmRelayClassOps* ops);

// Creates the stream object, both paths, queues and ledgers; 0 when the kernel refused it.
KER_T_HANDLE StrmRelayInit(StrmRelayObj* relay, const StrmObjDesc* desc);
// Applies a transport configuration (StatsSize, Flags; null: defaults) and installs the send and
// credit callbacks that feed the ledgers.
void StrmRelayConfigure(StrmRelayObj* relay, KerMess* const* request);
// Drops both queues without acknowledging, releases both paths and destroys the object.
void StrmRelayDestroy(StrmRelayObj* relay);
// Acknowledges upstream everything taken from one side's input at once (input consumed without
// output): Primary acknowledges on the primary path what PrimaryInput released.
void StrmRelayAckPrimary(StrmRelayObj* relay);
void StrmRelayAckSecondary(StrmRelayObj* relay);
// The relay of a path's owner.
inline StrmRelayObj* StrmRelayOf(StrmDataPath* path) {
  return static_cast<StrmRelayObj*>(path->Owner);
}
