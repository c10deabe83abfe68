// Shared between the stream framework's own files; not for its users.
#pragma once

#include "zrlib/bus/strm/Strm.h"

void StrmTraceAttach(uint16_t traceId, KER_T_HANDLE peer, int32_t kind, uint32_t mode, int32_t result,
                     int detach);
void StrmObjClassOpsDefaults(StrmObjClassOps* ops);
// An object going away detaches every client link entry it is in and frees those marked OWNED.
void StrmClientLinksDetachAll(StrmObj* o);
// A new message of the group and id with the header trace id, capacity bytes of room.
KerMess* StrmNewMess(uint16_t group, uint16_t id, uint32_t capacity, int16_t traceId);
// Reads a 32-bit field of at least 4 bytes; 0 when absent.
int StrmMessFindU32(KerMess* m, int32_t id, uint32_t* out);

struct StrmEndpoint;
struct StrmClientOps;
// The endpoint's client adapter table, which the storage and file variants extend.
const StrmClientOps* StrmEndpointAdapterOps();
// Detaches the link entry, releases the data path and destroys the data-path object, once.
void StrmEndpointTearDownData(StrmEndpoint* endpoint);

// Scoped hold of the path's lock (the owning object's; nothing when it is not in use).
struct StrmPathLocked {
  StrmLock* lock;
  explicit StrmPathLocked(StrmDataPath* p) : lock(p->Lock) { StrmLockEnter(lock); }
  ~StrmPathLocked() { StrmLockLeave(lock); }
  StrmPathLocked(const StrmPathLocked&) = delete;
  StrmPathLocked& operator=(const StrmPathLocked&) = delete;
};

// STRM_OBJ_F_LOCKED when the resource's provider has its objects use their locks; 0 otherwise.
inline uint32_t StrmResourceLockFlag(const StrmResource* r) {
  return r && r->Provider && (r->Provider->Flags & STRM_PVD_F_LOCKED) ? uint32_t(STRM_OBJ_F_LOCKED) : 0u;
}
