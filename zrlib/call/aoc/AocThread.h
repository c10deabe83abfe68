// The advice-of-charge thread "AOC" (its own operating-system thread, serves AOC 40 v1): it follows
// every call of call control transaction by transaction and leg by leg, hands out the call
// reference of each transaction, starts the pseudo-pulses of answered legs whose port or user is
// charged, relays tariff impulses to call processing, forwards missed-call indications and asks call
// control to clear the calls whose credit ran out.
//
// Three client ports, in order DB (26: the DBItf thread whose "AOC" module serves group 63), CC (38)
// and CP (34). Once all three are found the thread tells the module it is ready
// (AOC_AOC_NB_READY_IND with its own handle); that report is made once until the ports are lost.
//
// A transaction (AocCon) lives from AOC_TID_CREATED_IND to AOC_TID_RELEASED_IND; its call
// reference comes from the module (AOC_GET_CALL_REF_REQ/CONF) and AOC_TID_CREATED_RESP goes to the
// thread that announced the transaction only once that reference has arrived. Every record belongs
// to the thread and is touched only by it; the subscriber list carries its own lock.
//
// Requests that change what the thread does to other calls (credit exhausted, missed-call
// registration) are taken only from threads of this process, never from message-bus proxies.
//
// Calls: the kernel and its registries (zrlib/core), the record definitions of call processing, call
// control and the "AOC" DB module (zrlib/call/cp, zrlib/call/cc, zrlib/call/aoc).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

enum AOC_PORT : int32_t { AOC_PORT_DB = 0, AOC_PORT_CC = 1, AOC_PORT_CP = 2, AOC_PORT_COUNT = 3 };
enum AOC_SERVICE : uint32_t {
  AOC_SERVICE_DB = 26,
  AOC_SERVICE_CP = 34,
  AOC_SERVICE_CC = 38,
  AOC_SERVICE_AOC = 40
};

// Bits of AocCon::Flags (from AOC_IE_INFO).
enum : uint32_t {
  AOC_CON_NO_ACCOUNT = 1,
  AOC_CON_TRANSFER_INCOMING = 2,
  AOC_CON_NO_TRANSFER = 4,
  AOC_CON_PRIVATE_CALL = 8
};
// Bits of AocDest::State.
enum : uint32_t {
  AOC_DEST_CLEAR_SENT = 1,
  AOC_DEST_WRITTEN = 2,
  AOC_DEST_DEFERRED = 4,
  AOC_DEST_JOINED = 8,
  AOC_DEST_TAKEN_OVER = 0x10,
  AOC_DEST_NO_NOTIFY = 0x20,
  AOC_DEST_FAKE_ALERTING = 0x40
};

constexpr uint32_t kAocPulsePeriodMs = 10000;

// What a test may look at of the thread once it is idle.
struct AocThreadCounts {
  uint32_t Calls;    // transactions
  uint32_t Legs;     // legs of every transaction, the incoming ones included
  uint32_t Pulsing;  // legs with a running pseudo-pulse timer
  uint32_t Missed;   // handles registered for missed calls
  uint32_t Ready;    // 1 once the ready report was made
};

struct AocContext;
// The init block: where the thread publishes its context (null: nowhere); cleared when it ends.
struct AocThreadInit {
  AocContext** Context;
};

void AocThreadDescFill(KerThreadDesc* desc, const AocThreadInit* init = nullptr);
// Server form for the start-up table (nothing published).
void AocThreadDescFillServer(KerThreadDesc* desc);
KER_T_HANDLE AocThreadStart(const AocThreadInit* init = nullptr);
// Read only while the thread is idle (a test that has let every thread settle).
AocThreadCounts AocThreadCount(const AocContext* ctx);
