// The records of the CC thread and the routines its parts call on one another. Only the CC thread
// touches them; steps between two nodes of a call are posted to the thread itself as CCI messages.
#pragma once

#include <cstdint>

#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcThread.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/core/kernel/KerTimer.h"

struct CcCtx;
struct CcTcon;
struct CcExpandFrame;

enum : uint32_t { CC_HASH_BUCKETS = 272, CC_DEST_BUCKETS = 1024 };
// Client ports in the order the thread binds them.
enum : int32_t { CC_PORT_DB = 0, CC_PORT_CP = 1, CC_PORT_AOC = 2, CC_PORT_SS = 3, CC_PORT_MS = 4, CC_PORT_COUNT = 5 };
enum : uint32_t {
  CC_SERVICE_DB = 26,
  CC_SERVICE_CP = 34,
  CC_SERVICE_SS = 36,
  CC_SERVICE_CC = 38,
  CC_SERVICE_MS = 39,
  CC_SERVICE_AOC = 40,
};
// Until the first global data: least time between two routings to one destination, and most
// repeated routings of one call to one destination.
enum : uint32_t { CC_DEFAULT_DEST_TIMEOUT_MS = 5000, CC_DEFAULT_DEST_MAX_COUNT = 30 };

enum : uint8_t { CC_DEST_OWN = 1, CC_DEST_EMBEDDED = 2 };

// A destination node: what CP knows as a destination handle.
struct CcDest {
  int32_t Handle;
  KerHashEntry TableEntry;  // in DestTable
  uint8_t Flags;            // CC_DEST_*
  CcTcon* Tcon;
  CC_S_DEST Dest;
  uint32_t Credit;
  CcExpandFrame* Frame;  // the routing step the node came from; none for an own node
  int32_t SubstHandle;   // the handle reported for the node in its stead; -1 none
};

enum : uint32_t { CC_FRAME_NONE = 0, CC_FRAME_FOUND = 1, CC_FRAME_NOT_ENOUGH = 2, CC_FRAME_TIMED = 3 };

// One routing step of a call.
struct CcExpandFrame {
  KerListNode Link;  // in the call's Frames
  int32_t Outstanding;
  uint32_t Result;  // CC_FRAME_*
  CcTcon* Tcon;
};

// A call record: one per CP transaction.
struct CcTcon {
  KerHashEntry TableEntry;  // in TconTable
  uint32_t Tid;
  int32_t State;  // CC_E_TCON_STATE
  CcCtx* Ctx;
  int32_t AttachCount;
  CcDest OwnNode;
  KerList Frames;
  CcExpandFrame RootFrame;
  uint32_t ReqCr;  // the CR of CC_IE_ADR of the last CC message taken for the call
  int32_t AocCallRef;
};

// A port login or logout request waiting behind the one outstanding at the DB (a held reference).
struct CcPendingRequest {
  KerListNode Link;
  KerMess* Mess;
};

// A connector: the client thread that logged it in holds it until it logs out or ends.
struct CcConnector {
  KerHashEntry TableEntry;  // in ConnectorTable
  int32_t Id;
  KER_T_HANDLE Client;  // 0 once the client thread has ended
};

// The thread context; the kernel zeroes it before the create callback.
struct CcCtx {
  uint32_t StartFlag;
  KerList PendingMess;  // CcPendingRequest, in arrival order
  uint32_t PortRequestBusy;
  KerHash TconTable;
  KerHash DestTable;
  KerHash QueueUserTable;
  KerHash QueueHookTable;
  KerHash AcdGroupTable;
  KerAvlTree AcdTrees[3];  // the first with duplicate keys, the third keyed by user id
  KerHash RuUserTable;
  KerHash ConnectorTable;
  uint32_t EmergencyMode;
  uint32_t DisableCalls;
  int32_t NextDestHandle;
  int32_t NextReference;
  uint32_t DestTimeout;
  uint32_t DestMaxCount;
  // Beside the records: the start values, and per CC_E_ERROR how often it was traced (the trace
  // is off in most runs; the count says what the thread dropped).
  CcThreadInit Init;
  uint32_t ErrorCounts[6];
};

// ---- the thread shell ----
void CcCtxInit(CcCtx* ctx, const CcThreadInit* init);
void CcCtxFree(CcCtx* ctx);
int CcHandler(CcCtx* ctx, KerMess* m);
// The next destination handle: never negative, wraps from 0x7FFFFFFF to 0 and passes over handles
// that a live node still holds.
int32_t CcDestHandleNext(CcCtx* ctx);
// Traces CC_ERROR {error, field id, message id, source} and counts it.
void CcError(CcCtx* ctx, CC_E_ERROR error, int32_t ieId, const KerMess* m);
CcTcon* CcTconFind(CcCtx* ctx, uint32_t tid);
CcDest* CcDestFind(CcCtx* ctx, uint32_t handle);

// ---- the first-level handlers of the groups CC, CCD, AOC and CCI ----
void CcOnCc(CcCtx* ctx, KerMess* m);
void CcOnCcd(CcCtx* ctx, KerMess* m);
void CcOnAoc(CcCtx* ctx, KerMess* m);
void CcOnCci(CcCtx* ctx, KerMess* m);
// A thread has ended: the connectors it held are free to be taken over.
void CcOnThreadEnded(CcCtx* ctx, KER_T_HANDLE thread);
void CcConnectorFreeAll(CcCtx* ctx);
// Sends the next waiting port request through the DB port, or marks none outstanding.
void CcPortRequestNext(CcCtx* ctx);

// ---- call records ----
// Writes the CC_TCON trace and stores the state (the attach rule joins with the record's life).
void CcTconSetState(CcTcon* tcon, int32_t state);

// ---- what the later steps of a call take from the shell's dispatch ----
// A CC message for a call, by the call's state, once CC_IE_ADR named it and ReqCr was stored.
void CcTconOnCcMess(CcTcon* tcon, KerMess* m);
// A CCI message for a node, by its call's state.
void CcDestOnCci(CcDest* dest, KerMess* m);
// The port-in check's answer for the call's own node (state CHECK_PORT_IN).
void CcTconOnPortInAnswer(CcTcon* tcon, KerMess* m);
// A route answer for a node of a routing call.
void CcDestOnRouteConf(CcDest* dest, KerMess* m);
// Goes on with the expansion after one outstanding answer of the frame came in.
void CcExpandContinue(CcExpandFrame* frame);
// The reserve-user records' call-back answers (group CB).
void CcRuOnCallBackDone(CcCtx* ctx, uint32_t recordId, uint32_t sequence);
