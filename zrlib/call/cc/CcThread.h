// The call-control thread "CC": it decides where calls go. Call processing (CP) opens one CC
// transaction per call and asks CC, by messages of group CC, whether a call may proceed and which
// destinations to offer; CC keeps a call record per transaction with a tree of destination nodes and
// asks its DB modules CCR (routing) and CCD (call-control data) through the DB port. The thread
// serves CC version 1 and binds the client ports DB, CP, AOC, SS and MS in that order; it becomes
// ready, and loads its data, only once all five have found their server.
//
//   KER_T_HANDLE cc = CcThreadStart(nullptr);  // name "CC", kind 0, StartFlag 1
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

struct CcCtx;
struct KerThreadDesc;

// Optional start values (tests and the bench; the server passes none).
struct CcThreadInit {
  uint32_t StartFlag;  // the first init word: 1 for the server; 0 passes the monitor limits unraised
  // Where the thread publishes its context once created (the test bench reads it while the thread is
  // idle); null: not published.
  CcCtx** Context;
  // Milliseconds since kernel start as the reached-destination check counts them; null: the kernel's
  // clock (the test bench passes its virtual clock).
  uint32_t (*NowMs)();
};

// Fills a descriptor of the CC thread; init (may be null: StartFlag 1) must stay alive until
// KerThreadCreate returns.
void CcThreadDescFill(KerThreadDesc* desc, const CcThreadInit* init);
// Creates the CC thread; its handle, 0 on failure.
KER_T_HANDLE CcThreadStart(const CcThreadInit* init);
