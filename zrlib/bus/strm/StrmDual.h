// Two-path and multi-link provider transport objects.
//
// A two-path object sits between two links (codecs, filters, media elements): one stream object
// with two data paths, the primary and the secondary, and the provider control part (StrmPvdTrans)
// that opens, enables, disables and closes it for its user. Links choose the path by the link slot
// of their StrmLinkInfo (PRIMARY 1, SECONDARY 2). An empty request arriving on one path's receiving
// half is passed on as an empty request of the other path's sending half, and the upstream
// confirmation waits for the downstream one. With PRIMARY_MPT / SECONDARY_MPT in the transport
// configuration a side becomes a hub (StrmHub.h): every link to it gets a child path of its own.
//
// A multi-link object has no data path of its own: every attached link gets a child data path,
// built by the creator's ChildCreate slot, configured, enabled and disabled with the object.
//
// Class tables are typed records filled once by the provider before its first object, from the
// Init functions below; subclasses then override what they need. Everything runs on the object's
// thread under its lock. Calls the data path, the hub and the provider control part.
#pragma once

#include "zrlib/bus/strm/Strm.h"

enum : uint32_t { STRM_LINK_SLOT_PRIMARY = 1, STRM_LINK_SLOT_SECONDARY = 2 };

// The class table of two-path objects: 61 slots.
struct StrmDualClassOps {
  StrmObjClassOps Obj;        // 0-8
  StrmDataPathOps Primary;    // 9-29
  StrmDataPathOps Secondary;  // 30-50
  StrmPvdTransOps Trans;      // 51-60
};
static_assert(sizeof(StrmDualClassOps) == 61 * sizeof(void*));

// The part every two-path object starts with. The paths' owner is this part.
struct StrmDualPart {
  StrmObj Obj;
  StrmDataPath Primary;
  StrmDataPath Secondary;
  uint32_t DualState;    // the two low bits belong to subclasses; configure and enable clear them
  uint32_t ConfigFlags;  // Flags of the open request's transport configuration
};

struct StrmDualPvdTransObj : StrmDualPart {
  StrmPvdTrans Trans;
};

inline StrmDualPart* StrmDualOf(StrmDataPath* path) {
  return static_cast<StrmDualPart*>(path->Owner);
}
inline StrmDualPart* StrmDualOfObj(StrmObj* o) {
  return reinterpret_cast<StrmDualPart*>(o);
}

// Slots 0-50: path for a link, hub child release, configure, enable, disable, EMPTY chaining.
void StrmDualClassOpsInit(StrmDualClassOps* ops);
// StrmDualClassOpsInit plus the control slots 51-60; a confirmed empty request the user asked for
// is reported to the user before it is confirmed on the other path.
void StrmDualPvdClassOpsInit(StrmDualClassOps* ops);

// StrmObjDescInit plus the resource's type and the resource.
void StrmObjDescInitForResource(StrmPvdTransObjDesc* desc, void* owner, const StrmDualClassOps* classOps,
                                StrmResource* resource);
// size bytes (at least the object), zeroed, freed on destroy, named from the request; null when the
// kernel refused the object.
StrmDualPvdTransObj* StrmDualPvdTransObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                               const StrmDualClassOps* classOps);
// The same for memory the caller allocated (zeroed), from a prepared descriptor.
KER_T_HANDLE StrmDualPvdTransObjInit(StrmDualPvdTransObj* object, const StrmPvdTransObjDesc* desc);
// The destroy routine: 0 when class slot 0 keeps the object, 1 when it was destroyed.
int StrmDualPvdTransObjDestroy(StrmObj* object);

// Shared pieces of the two-path objects (the relay uses them too).
void StrmDualPathsInit(StrmDualPart* dual, const StrmDualClassOps* classOps);
int StrmPvdTransObjConfigureDual(StrmObj* object, KerMess** request);
int StrmPvdTransObjEnableDual(StrmObj* object);
int StrmPvdTransObjDisableDual(StrmObj* object);
StrmDataPath* StrmDualPathForLink(StrmObj* object, const KerLinkInfo* link);
StrmDataPath* StrmDualMptPath(StrmObj* object, KerMess* m);
StrmDataPath* StrmDualOtherPath(StrmDataPath* path);
// txEmptyConfirm of the paths: pass the empty request downstream, or confirm when nothing can go.
void StrmDualTxEmptyForward(StrmDataPath* path);
// RxEmptyConfirmed: confirm upstream on the other path (Invoke: report to the user first when the
// user asked for it).
int StrmDualRxEmptyDone(StrmDataPath* path);
int StrmDualRxEmptyInvoke(StrmDataPath* path);

// ---- multi-link objects ----
struct StrmMultiObj;
struct StrmMultiChild;

// The child table: a data path's slots and three of the child's own.
struct StrmMultiChildOps {
  StrmDataPathOps Path;
  void (*ChildDestroy)(StrmMultiChild*);  // before the child is freed
  void (*ChildEnabled)(StrmMultiChild*);
  void (*ChildDisabled)(StrmMultiChild*);
};

enum : uint32_t { STRM_MULTI_CHILD_NO_ACTIVATE = 1 };

struct StrmMultiChild {
  StrmDataPath Path;  // owner: the child; object: the multi-link object
  KerListNode Entry;  // in the parent's Children
  uint32_t Flags;     // STRM_MULTI_CHILD_NO_ACTIVATE: enabled without activating
  StrmMultiObj* Parent;
};

struct StrmMultiClassOps {
  StrmObjClassOps Obj;
  // Builds a child for a new link (StrmMultiChildInit on memory of its own); null refuses the link.
  StrmMultiChild* (*ChildCreate)(StrmMultiObj*, const KerLinkInfo*);
  StrmPvdTransOps Trans;
};

struct StrmMultiObj {
  StrmObj Obj;
  StrmPvdTrans Trans;
  KerList Children;
};

// Object slots: child for a link, child release, configure, enable, disable; control defaults.
void StrmMultiClassOpsInit(StrmMultiClassOps* ops);
void StrmMultiChildOpsInit(StrmMultiChildOps* ops);
// Prepares a child (memory from malloc, freed by the release) for the parent.
void StrmMultiChildInit(StrmMultiChild* child, StrmMultiObj* parent, const StrmMultiChildOps* ops);
StrmMultiObj* StrmMultiObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                 const StrmMultiClassOps* classOps);
int StrmMultiDestroy(StrmObj* object);
