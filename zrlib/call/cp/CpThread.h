// The call-processing thread "CP": every call leg is a connection (CpCon) named by a call reference
// that CP hands out; CP takes port logins and offered calls from the port stacks, opens each call's
// transaction at call control (CC) and the switch (SW), has CC admit and route it, and switches
// channels and tones in SW. The thread serves CP version 1 and binds the client ports CC, SW, MS and
// DB in that order; every other thread reaches it by messages only.
//
//   KerThreadDesc d;
//   CpThreadDescFill(&d, nullptr);   // name "CP", kind 0, no init block
//   KER_T_HANDLE cp = KerThreadCreate(&d);
#pragma once

#include <cstdint>

#include "zrlib/call/cp/CpTypes.h"

struct CpCon;
struct CpCtx;
struct KerThreadDesc;

// Optional start values of the thread (tests and the bench; the server passes none).
struct CpThreadInit {
  // Called where the destination fork takes over a destination list (connection, CC_DESTINATION_IND,
  // forwarded flag); the fork itself belongs to the outgoing-leg handling.
  void (*Fork)(void* user, CpCon* con, KerMess* destinations, int forwarded);
  void* ForkUser;
  // Where the thread publishes its context once created (the test bench reads the tables while the
  // thread is idle); null: not published.
  CpCtx** Context;
  // The thread's millisecond clock; null: the kernel's.
  uint32_t (*NowMs)();
};

// Fills a thread descriptor of the CP thread; init (may be null) is copied into the descriptor's
// init block storage the caller keeps alive until KerThreadCreate returns.
void CpThreadDescFill(KerThreadDesc* desc, const CpThreadInit* init);
// Creates the CP thread (KerThreadCreate with CpThreadDescFill); its handle, 0 on failure.
KER_T_HANDLE CpThreadStart(const CpThreadInit* init);
