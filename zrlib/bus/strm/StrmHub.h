// Multipoint data paths (hubs): one source feeding many receivers, many senders feeding one consumer.
//
// The owner of a hub transport drives a single StrmDataPath, the hub path, exactly as a point-to-
// point path. The hub path runs on group 13 (primary) or 14 (secondary) with both halves attached to
// its own object, so everything it sends comes back to that object; StrmObjHubDispatch turns each of
// these looped-back messages into the matching action on the children. Every link to the hub's side
// gets a child (StrmHubChild): an ordinary group-12 data path linked to one peer, sharing the hub
// object's lock, thread and handle, whose callbacks report to the hub.
//
// Fan-out: DATA is copied to every active receiving child; the hub is credited only as far as its
// slowest active receiver acknowledged. A receiver joining later is activated with a copy of the
// hub's activation and its configuration is merged (smallest window and packet size, largest
// overhead). Fan-in: each sender's bytes reach the hub's owner as from one peer; the owner's
// acknowledgements go back to the children in delivery order, so every byte is acknowledged to the
// child that delivered it.
//
// Everything runs on the hub object's thread under its lock. Looped-back messages are taken only
// from the object itself: a group-13/14 message from any other sender is dropped. DATA the owner
// sends inside the object's own turn skips the queue when nothing looped back is waiting in it.
#pragma once

#include "zrlib/bus/strm/Strm.h"

struct StrmHubChild {
  StrmDataPath Path;      // owner: the child; object: the hub's object
  StrmDataPath* Parent;   // the hub path
  KerListNode RxEntry;    // in Parent->RxChildren (attached as a receiver of the hub's data)
  KerListNode TxEntry;    // in Parent->TxChildren (attached as a sender to the hub)
  KerListNode PendingEntry;  // in Parent->TxPendingAck
  uint32_t Pending;       // delivered bytes the hub's owner has still to acknowledge, in list order
  uint32_t PendingLater;  // delivered while this child was first in TxPendingAck
};

// The child table (filled once per process).
const StrmDataPathOps* StrmHubChildOps();
StrmHubChild* StrmHubChildOf(StrmDataPath* path);  // null when the path is not a hub child

StrmDataPath* StrmHubChildCreate(StrmDataPath* parent);
void StrmHubChildDestroy(StrmHubChild* child);
// Destroys every child still attached to a hub path (its release runs this).
void StrmHubChildrenRelease(StrmDataPath* hub);

// Class slot 5 of provider objects: destroys the path when it is a hub child.
void StrmPvdTransObjHubChildRelease(StrmObj* object, StrmDataPath* path);
// Routes a group-13/14 message of the object to its hub path (SelectHubPath) and fans it out.
void StrmObjHubDispatch(StrmObj* object, KerMess* m);
// Sends m (addressed to the hub's own object) on the hub path's loopback; returns what KerMessPost
// returns. DATA sent inside the hub object's own turn while none of the path's looped-back messages
// is still queued is fanned out at once, as the object would on taking it back; anything else is
// posted and counted until the object takes it, so that nothing sent later overtakes it.
int StrmHubLoopbackPost(StrmDataPath* hub, KerMess* m);

// Recomputes the hub's readiness from its receiving children (credit, empty, peer).
void StrmHubRxAggregate(StrmDataPath* hub);
// Makes m (a reference is added) the hub's TX_ACTIVATE template and activates every sending child.
void StrmHubTxActivateMessSet(StrmDataPath* hub, KerMess* m);
