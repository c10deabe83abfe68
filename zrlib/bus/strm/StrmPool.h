// StrmClientPool: a group of stream clients run as one unit. The pool starts the members active in
// it, holds their transports back from enabling until every counted member is open, reports "all
// opened" and "all enabled" to its owner, stops the whole group when a counted member reports an
// error, and can run the group again after a delay (a pass retry) when all members have stopped.
//
// The members live in a slot array that the pool and every initialised member hold a reference
// to, so that members may outlive the pool. The owner gives members their requests and hears of
// their events through per-member hooks; the pool's own events go to its PoolOps.
//
// Destroying the pool from any callback is safe: each pool operation watches a local int
// (ResultSlot) that StrmClientPoolDestroy increments, and returns 0 at once without touching the
// pool again when it finds it set. A pool and its members run on OwnerHandle's thread; no lock.
//
//   StrmClientPoolInit(&pool, 3);
//   for (uint32_t i = 0; i < 3; ++i) {
//     StrmPoolSlot* s = StrmClientPoolSlot(&pool, i);
//     StrmClientPoolSlotInit(s, &pool, "RTP");  s->Hooks.BuildRequest = BuildRtp;
//     StrmClientPoolActivate(&pool, s);
//   }
//   StrmClientPoolSetRm(&pool, rm);  StrmClientPoolStart(&pool);
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"

struct StrmClientPool;
struct StrmPoolSlot;

enum : uint32_t {
  STRM_POOL_STARTED = 1,
  STRM_POOL_RESTART = 2,  // a start came while the last pass was ending
  STRM_POOL_PASS = 4,     // a pass of member starts ran
  STRM_POOL_ALL_OPENED = 8,
  STRM_POOL_ALL_ENABLED = 0x10,
  STRM_POOL_ERROR = 0x20,  // a member error stopped the pass
  STRM_POOL_RETRY = 0x40,  // the pass timer is armed
};
enum : uint32_t {
  STRM_POOL_MEMBER_MANUAL = 1,  // the pool never starts this member
  STRM_POOL_MEMBER_RESET = 2,   // reset instead of stopped; returns to the idle list
  STRM_POOL_MEMBER_COUNTED = 4,
  STRM_POOL_MEMBER_PREPARED = 8,
};

// The owner's hooks of one member; every one returns 0 by default.
struct StrmPoolMemberHooks {
  int (*Message)(StrmPoolSlot*, KerMess*);
  int (*Stopped)(StrmPoolSlot*);
  int (*BuildRequest)(StrmPoolSlot*, KerMess**);
  int (*Error)(StrmPoolSlot*);
  int (*Opened)(StrmPoolSlot*);
  int (*Closed)(StrmPoolSlot*);
  int (*Enabled)(StrmPoolSlot*);
  int (*Disabled)(StrmPoolSlot*);
  int (*Control)(StrmPoolSlot*, KerMess*);
  StrmClient* (*AcceptChild)(StrmPoolSlot*, KerMess*);
};

struct StrmPoolSlot {
  StrmClient Client;  // free while it has no kernel handle
  KerListNode Node;
  uint32_t MemberFlags;
  StrmPoolMemberHooks Hooks;
  void* User;  // the owner's
};

// The pool's events; every one returns 0 by default.
struct StrmClientPoolOps {
  int (*AllOpened)(StrmClientPool*);
  int (*AllEnabled)(StrmClientPool*);
  int (*Stopped)(StrmClientPool*);  // the group ended without a retry, or a pending retry was cancelled
  int (*RetryScheduled)(StrmClientPool*);
  int (*MemberError)(StrmPoolSlot*);
};

struct StrmPoolSlotArray;

struct StrmClientPool {
  void* Owner;
  const StrmClientPoolOps* PoolOps;
  StrmPoolSlotArray* Slots;
  int* ResultSlot;
  uint32_t Flags;
  KER_T_HANDLE OwnerHandle;
  KER_T_HANDLE RmHandle;
  KerMessTimer* PassTimer;
  char Name[64];
  CDRI_S_TRACE_DESC MemberTraceDesc;
  uint32_t MemberAllocAttempts;
  uint32_t MaxPasses;
  int32_t RetryDelay;  // ms, -1 = none; for members and passes
  int32_t StartDelay;  // ms, 0 = start members at once, -1 = each member's Delay
  uint32_t Passes;
  uint32_t MemberCount, SlotCount;
  uint32_t ActiveCount;
  int32_t StartedCount, OpenCount, EnabledCount;
  KerList IdleList, ActiveList;
};

void StrmClientPoolInit(StrmClientPool* pool, uint32_t n);
StrmPoolSlot* StrmClientPoolSlot(StrmClientPool* pool, uint32_t index);
// The pool of a member; null once the pool was destroyed.
StrmClientPool* StrmPoolSlotPool(StrmPoolSlot* slot);
void StrmClientPoolSlotInit(StrmPoolSlot* slot, StrmClientPool* pool, const char* name);
void StrmClientPoolSetName(StrmClientPool* pool, const char* format, ...) __attribute__((format(printf, 2, 3)));
int StrmClientPoolSetRm(StrmClientPool* pool, KER_T_HANDLE rm);
int StrmClientPoolStart(StrmClientPool* pool);
int StrmClientPoolStop(StrmClientPool* pool);
int StrmClientPoolActivate(StrmClientPool* pool, StrmPoolSlot* slot);
StrmPoolSlot* StrmClientPoolActivateSlot(StrmClientPool* pool, uint32_t index);
int StrmClientPoolProcess(StrmClientPool* pool);
void StrmClientPoolDestroy(StrmClientPool* pool);
