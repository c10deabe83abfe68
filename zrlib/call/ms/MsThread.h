// The short-message thread "MS" (kind 0, serves MS 39 v1): it keeps the virtual ports that take
// messages, the threads hooked for news of stored messages, and one connection record (MsCon) per
// message in transit at one place of its route, the children of a message that goes to several
// destinations linked below it. Five client ports, in order DB, CP, CC, AOC, SS; the thread is ready
// once all five have found their peer.
//
// Everything runs on the thread's own messages, one at a time: no record is locked. A connection
// holds one reference on each kept message (SetupMess, CheckAnswer, DestMess) and drops it when the
// field is replaced or the connection is released.
//
// Messages from message-bus remote objects are dropped: only threads of this process submit, log
// ports in or hook.
//
// Calls: the kernel (zrlib/core/kernel), the record definitions of call processing, call control and
// the store (zrlib/call/cp, zrlib/call/cc, zrlib/call/ms).
#pragma once

#include <cstdint>

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/ms/MsTypes.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/core/kernel/KerTimer.h"

enum MS_PORT : int32_t {
  MS_PORT_DB = 0,
  MS_PORT_CP = 1,
  MS_PORT_CC = 2,
  MS_PORT_AOC = 3,
  MS_PORT_SS = 4,
  MS_PORT_COUNT = 5
};
enum MS_SERVICE : uint32_t {
  MS_SERVICE_DB = 26,
  MS_SERVICE_CP = 34,
  MS_SERVICE_SS = 36,
  MS_SERVICE_CC = 38,
  MS_SERVICE_MS = 39,
  MS_SERVICE_AOC = 40,
};
constexpr uint32_t kMsHashBuckets = 272;

enum MS_E_CON_STATE : int32_t {
  MS_E_CON_STATE_NULL = 0,
  MS_E_CON_STATE_IN_ALLOC_CR = 1,
  MS_E_CON_STATE_IN_CHECK = 2,
  MS_E_CON_STATE_IN_CC = 3,
  MS_E_CON_STATE_IN_WAIT_CHILDS = 4,
  MS_E_CON_STATE_OUT_PORT_ALLOC_CR = 5,
  MS_E_CON_STATE_OUT_PORT_WAIT_CONF = 6,
  MS_E_CON_STATE_OUT_PORT_WAIT_IND = 7,
  MS_E_CON_STATE_OUT_PORT_CC = 8,
  MS_E_CON_STATE_OUT_PORT_NEXT_TRY = 9,
  MS_E_CON_STATE_OUT_PORT_CHECK_CREDIT = 10,
  MS_E_CON_STATE_OUT_USST_WAIT_CONF = 11,
  MS_E_CON_STATE_OUT_USST_WAIT_CHILDS = 12,
  MS_E_CON_STATE_OUT_SERV_ALLOC_CR = 13,
  MS_E_CON_STATE_OUT_SERV_WAIT_CONF = 14,
  MS_E_CON_STATE_CREATED = 15,
  MS_E_CON_STATE_DELETED = 16,
};

enum MS_CON_FLAG : uint32_t {
  MS_CON_FORKING = 1,
  MS_CON_CANCELLED = 2,
  MS_CON_REPEAT_WANTED = 4,
  MS_CON_STATION_RESUBMIT = 8,
  MS_CON_NO_POSTPONED = 16,
  MS_CON_CREDIT_KNOWN = 32,
};

struct MsCtx;

struct MsCon {
  KerHashEntry ByCr, ByHandle;
  MsCtx* Ctx;
  int32_t State;  // MS_E_CON_STATE
  KerList Children;
  int32_t ChildCount;
  KerListNode ParentLink;
  int32_t Depth;
  int32_t Result;        // MS_E_RESULT
  int32_t ParentHandle;  // -1: a top connection, or one that has reported
  uint32_t Flags;        // MS_CON_FLAG
  int32_t Credit;
  uint32_t Cr;  // -1: none
  int32_t Tid;  // -1: none
  int32_t Handle;
  KerMess* SetupMess;
  KerMess* CheckAnswer;
  const MS_IE_S_PROPERTIES* Properties;  // inside CheckAnswer
  KerMess* DestMess;
  void* Dest;  // the CP_IE_DESTINATION container inside DestMess
  int32_t RepeatTriesLeft;
  KerMessTimer* RepeatTimer;
  bool FileAttached;
  int32_t FileId;
  uint32_t Offered;  // the count the last MS_SETUP_REQ to a port offered
};

struct MsVirtPort {
  KerHashEntry Entry;
  int32_t VirtAddr;
  KER_T_HANDLE Owner;  // the thread that logged it in; messages for the port go there
  int32_t MsState;     // MS_E_RESULT of the login: TRY takes messages now
};

struct MsHook {
  KerHashEntry Entry;
  KER_T_HANDLE Thread;
  KerListNode Link;
};

struct MsCtx {
  KerHash ConsByCr, ConsByHandle;
  int32_t LastHandle;
  KerHash VirtPorts;
  KerHash Hooks;
  KerList HookList;
  int32_t HookCount;
  MsCtx** Published;  // tests: where the context is shown (null: nowhere)
};

// Start parameters (the thread's init block); Context, when set, receives the context pointer.
struct MsThreadInit {
  MsCtx** Context;
};

void MsThreadDescFill(KerThreadDesc* desc, const MsThreadInit* init = nullptr);
KER_T_HANDLE MsThreadStart(const MsThreadInit* init = nullptr);

// ---- the handler and the shared operations on connections ----
int MsHandler(MsCtx* ctx, KerMess* m);
MsCon* MsConGet(MsCtx* ctx, uint32_t cr);
MsCon* MsConByHandle(MsCtx* ctx, int32_t handle);
MsCon* MsConByCr(MsCtx* ctx, uint32_t cr);
void MsConSetState(MsCon* con, int32_t state);
void MsConTryFree(MsCon* con);
void MsConRelease(MsCon* con);
void MsConReleaseCr(MsCon* con);
void MsConLinkChild(MsCon* child, MsCon* parent);
void MsConReport(MsCon* con, int32_t result);
void MsConFinish(MsCon* con, int32_t result);
void MsSendSetupResp(KerMess* setup, int32_t result, uint32_t cr);
void MsConFileDetach(MsCon* con);
void MsConFileCopy(MsCon* child, MsCon* parent);
void MsConAddExtra(MsCon* con, KerMess** mess);
// The final result of a top connection whose children have all reported (the delivery steps).
void MsConChildsDone(MsCon* con);
// The sender is a thread of this process, not a message-bus remote object.
bool MsSenderIsLocal(const KerMess* m);
