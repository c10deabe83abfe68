// The audio server's message-passing kernel: handles and object lifetime, kernel messages and their
// fields, kernel threads and scheduled objects on run queues served by pinned scheduler threads and an
// on-demand preemption pool, ports and service types with the SYSTEM group, object links, kernel
// modules, and the kernel's start, step loop and ordered stop.
//
// Every module of the audio server is a kernel thread that talks to others only by kernel messages.
// Operations return 1/0 for done/not done, a handle (0 = none) or a pointer (null = absent); nothing
// throws. Callbacks take the owner's context first. Descriptors and operation tables are cleared by
// their init operation and then filled by the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/core/kernel/KerTypes.h"

// A futex-based event: auto-reset (one waiter passes per Set) unless manual.
struct KerEvent {
  std::atomic<uint32_t> state{0};
  int manual = 0;
  void Set();
  void Reset() { state.store(0); }
  void Wait();
  int WaitFor(uint32_t ms);  // 1 when set, 0 on time-out
};

// =============================================================================================
// Handles (object registry)

// Common header of every registered object.
struct KerHandleObject {
  KER_T_HANDLE handle;
  int32_t type;      // KER_HANDLE_TYPE
  int32_t regFlags;  // bit 0 set by the kernel's creators; bit 1 number the name with the handle
  std::atomic<int32_t> RefCount;
  std::atomic<int32_t> AliveCount;
  char* name;
  KerListNode typeNode;
  KerListNode releaseNode;
  KerSpin lock;        // guards the two counts and the name
  KerList exportList;  // message-bus channels exporting the object (KerHandleExport records)
  void (*Free)(KerHandleObject* object);  // frees the object after its deferred release
};

// A message-bus channel that exports an object to other nodes.
struct KerHandleExport {
  KerListNode node;
  KER_T_HANDLE channel;
};

enum : int32_t { KER_HANDLE_NAME_MAX = 63, KER_REG_KERNEL = 1, KER_REG_NUMBERED = 2 };

KER_T_HANDLE KerHandleRegister(KerHandleObject* object, int32_t type, int32_t flags, const char* name);
KerHandleObject* KerHandleLookup(KER_T_HANDLE handle);
KerHandleObject* KerHandleLookupAlive(KER_T_HANDLE handle);
void KerHandleAddRef(KerHandleObject* object);  // a further reference on an object already held
void KerHandleUnref(KerHandleObject* object);
void KerHandleUnrefById(KER_T_HANDLE handle);
int KerHandleCloseObject(KerHandleObject* object);
int KerHandleClose(KER_T_HANDLE handle);
void KerHandleSetName(KerHandleObject* object, const char* name);
int KerHandleGetName(KER_T_HANDLE handle, char buffer[KER_HANDLE_NAME_MAX + 1]);
KerHandleObject* KerHandleFirst(int32_t type);
KerHandleObject* KerHandleNext(KerHandleObject* object);
void KerHandleIterEnd(int32_t type, KerHandleObject* object);
void KerHandleReapAll(uint32_t deadlineMs);
// Export records, kept by the message bus under the kernel lock.
void KerHandleExportAdd(KerHandleObject* object, KerHandleExport* record, KER_T_HANDLE channel);
void KerHandleExportRemove(KerHandleExport* record);
// Destroy callback of a handle type, called once per object at its deferred release.
void KerHandleSetTypeDestroy(int32_t type, void (*destroy)(KerHandleObject* object));
// Whether creation, renaming and destruction of objects of a type are traced (HANDLE_MNG).
void KerHandleSetTypeTrace(int32_t type, int on);

// =============================================================================================
// Messages

typedef int (*KerDropCallback)(void* userData);

struct KerMess {
  KerListNode link;  // item = the message; list = the queue it is in
  uint32_t Capacity;
  std::atomic<int32_t> RefCount;
  uint32_t Reference;
  void* UserData;
  KerDropCallback DropCallback;
  uint32_t MsgbObject;
  uint16_t MsgbGroup;
  uint8_t reserved1[10];
  KER_T_HANDLE SrcHandle;
  uint32_t Flags;
  KER_T_HANDLE DestHandle;
  int16_t TraceId;
  uint16_t reserved2;
  uint16_t Group;
  uint16_t Id;
  uint32_t Len;
};

enum : uint32_t { KER_MESS_F_BROADCAST = 1, KER_MESS_F_THREAD_HANDLE_IE = 2 };
enum : int16_t { KER_TRACE_ID_UNKNOWN = -2, KER_TRACE_ID_NONE = -1 };

inline uint8_t* KerMessPayload(KerMess* m) {
  return reinterpret_cast<uint8_t*>(m) + sizeof(KerMess);
}
inline void KerMessSetId(KerMess* m, uint16_t group, uint16_t id) {
  m->Group = group;
  m->Id = id;
}

typedef void (*KerBroadcastHook)(void* arg, KerMess* copy, KER_T_HANDLE receiver);

KerMess* KerMessAlloc(uint32_t capacity);
KerMess* KerMessReserve(KerMess* m, uint32_t capacity);
KerMess* KerMessCopy(const KerMess* m);
void KerMessAddRef(KerMess* m);
void KerMessRelease(KerMess* m);
// Messages allocated and not yet released (every thread's, whatever their state).
int64_t KerMessLiveCount();
int KerMessPost(KerMess* m);
// Posts m to an object the caller holds a reference of (from KerHandleLookup) without looking up
// m's DestHandle: a thread's or scheduled object's queue, or the message bus for a remote object. 0
// when the object refuses it; m is then released.
int KerMessPostTo(KerHandleObject* object, KerMess* m);
// The sends take m over: 0 when dest is gone or refuses it, and m is then released (never release
// it again after a failed send).
int KerMessSendFrom(KerMess* m, KER_T_HANDLE dest, KER_T_HANDLE src);
int KerMessSend(KerMess* m, KER_T_HANDLE dest);
int KerMessSendFirstFrom(KerMess* m, KER_T_HANDLE dest, KER_T_HANDLE src);
int KerMessSendFirst(KerMess* m, KER_T_HANDLE dest);
int KerMessBroadcastFrom(KerMess* m, KER_T_HANDLE src, KerBroadcastHook hook, void* hookArg);
int KerMessBroadcast(KerMess* m);
// A new message of group and id with an empty payload room of capacity bytes.
KerMess* KerMessNew(uint16_t group, uint16_t id, uint32_t capacity);
// Appends a message to the queue of a local kernel thread or scheduled object and wakes it; the hook
// (may be null) sees the message and the receiver first. 0 when the object does not accept messages:
// the message is then released as undeliverable.
int KerThreadEnqueueMess(struct KerSchedObject* object, KerMess* m, KerBroadcastHook hook, void* hookArg);
// Hold levels of the current thread around database transactions: the database layer raises the
// level when a transaction begins and may keep messages back on the held list, which the last
// KerMessHoldEnd posts in order.
void KerMessHoldBegin();
void KerMessHoldAdd(KerMess* m);
void KerMessHoldEnd();
KerMess* KerMessWait();
uint16_t KerThreadCurrentTraceId();

// =============================================================================================
// Message fields (IEs)

struct KerStoredIe {
  uint32_t id;
  uint32_t len;
  void* data;
};

inline TIEHeader* KerIeHeader(void* data) {
  return reinterpret_cast<TIEHeader*>(static_cast<uint8_t*>(data) - 8);
}
inline uint32_t KerIePadded(uint32_t len) {
  return 8 + ((len + 7) & ~7u);
}

void* KerMessFindIe(KerMess* m, int32_t id);
void* KerMessFindNextIe(KerMess* m, void* ie, int32_t id);
void* KerMessFirstIe(KerMess* m);
void* KerMessNextIe(KerMess* m, void* ie);
uint32_t KerMessCountIe(KerMess* m, int32_t id);
int KerMessIgnoreIe(KerMess* m, int32_t id);
void* KerMessAddIe(KerMess** slot, const void* data, int32_t id, uint32_t len);
void* KerMessAddIeCopy(KerMess** slot, const void* ie);
uint32_t KerMessAddStr(KerMess** slot, int32_t id, const char* text);
uint32_t KerMessAddStrSlice(KerMess** slot, int32_t id, KerStrSlice text);
int KerMessFindStr(KerMess* m, int32_t id, KerStrSlice* out);
void* KerMessGrowLastIe(KerMess** slot, void** ieSlot, uint32_t extra);
int32_t KerMessSetLastIeLen(KerMess* m, void* ie, uint32_t len);
void KerMessDropLastIe(KerMess* m, void* ie);
void* KerMessAddThreadHandleIe(KerMess** slot, KER_T_HANDLE handle);
void* KerMessAddStoredIe(KerMess** slot, const KerStoredIe* stored);
// The process-wide change stamp: one atomic counter, incremented and masked to 29 bits. The state
// counter IE and every other change stamp of the process (the audio application's prop nodes and
// event keys) draw from it, so that stamps of different kinds compare in one sequence.
uint32_t KerStateCounterNext();
void* KerMessAddStateCounter(KerMess** slot);
void* KerMessFindStateCounter(KerMess* m);

void* KerIeFindChild(void* container, int32_t id);
void* KerIeFindNextChild(void* container, void* child, int32_t id);
void* KerIeFirstChild(void* container);
void* KerIeNextChild(void* container, void* child);
int KerIeFindChildStr(void* container, int32_t id, KerStrSlice* out);
void* KerMessAddChildIe(KerMess** slot, void** containerSlot, const void* data, int32_t id, uint32_t len);
void* KerMessAddGrandchildIe(KerMess** slot, void** outerSlot, void** innerSlot, int32_t id, uint32_t len);
uint32_t KerMessAddChildStr(KerMess** slot, void** containerSlot, int32_t id, const char* text);
uint32_t KerMessAddChildStrSlice(KerMess** slot, void** containerSlot, int32_t id, KerStrSlice text);
uint32_t KerMessAddGrandchildStrSlice(KerMess** slot, void** outerSlot, void** innerSlot, int32_t id,
                                      KerStrSlice text);
int32_t KerMessSetLastChildLen(KerMess* m, void* container, void* child, uint32_t len);
int32_t KerMessSetLastGrandchildLen(KerMess* m, void* outer, void* inner, void* child, uint32_t len);
void KerMessDropLastChildIe(KerMess* m, void* container, void* child);
void KerMessDropLastGrandchildIe(KerMess* m, void* outer, void* inner, void* child);
void* KerIeDup(const void* ie);
void KerIeFree(void* ie);  // frees a copy made by KerIeDup or KerStoredIeDup
// Frees the field copy held in *slot and stores a heap copy of ie (header and data padded to 8),
// or null when ie is null.
void KerIeCloneReplace(void** slot, const void* ie);
void KerStoredIeClear(KerStoredIe* stored);
void* KerStoredIeDup(const KerStoredIe* stored);
// Checks a payload received from another node before it is walked: every length non-negative and
// within its container, nesting at most maxDepth levels deep. 1 when sound.
int KerMessCheckIes(const KerMess* m, uint32_t maxDepth, int (*isContainer)(int32_t id));

enum : uint32_t { KER_MSG_CURSOR_DEPTH = 128 };
struct KerMsgCursor {
  KerMess** slot;
  KerMess* mess;
  void* current;
  uint32_t depth;
  int32_t stack[KER_MSG_CURSOR_DEPTH + 1];
};
void KerMsgCursorInit(KerMsgCursor* c, KerMess** slot);
void KerMsgCursorClear(KerMsgCursor* c);
void* KerMsgCursorContainer(KerMsgCursor* c);
void* KerMsgCursorFirst(KerMsgCursor* c);
void* KerMsgCursorNext(KerMsgCursor* c);
void* KerMsgCursorFind(KerMsgCursor* c, int32_t id);
void* KerMsgCursorFindNext(KerMsgCursor* c, int32_t id);
void* KerMsgCursorEnter(KerMsgCursor* c, int32_t id);
void* KerMsgCursorEnterNext(KerMsgCursor* c, int32_t id);
void KerMsgCursorEnterAt(KerMsgCursor* c, void* container);
void KerMsgCursorLeave(KerMsgCursor* c, int32_t n);
void* KerMsgCursorAdd(KerMsgCursor* c, const void* data, int32_t id, uint32_t len);
void* KerMsgCursorAddCopy(KerMsgCursor* c, const void* ie);
void* KerMsgCursorAddStr(KerMsgCursor* c, const char* text, int32_t id);
void* KerMsgCursorOpen(KerMsgCursor* c, int32_t id);
void KerMsgCursorRemove(KerMsgCursor* c, void* ie);
void KerMsgCursorResize(KerMsgCursor* c, void* ie, uint32_t len);
void KerMsgCursorRemoveContainer(KerMsgCursor* c);
int32_t KerMsgCursorRoom(KerMsgCursor* c);

// =============================================================================================
// Scheduled objects and kernel threads

struct KerLinkInfo {
  KER_T_HANDLE Peer;
  uint32_t LinkId;
  int32_t PeerKind;
  const void* UserData;
  uint32_t UserLen;
  int Exists;  // a link with the peer exists already
};

struct KerSchedObjectOps {
  void (*Destroy)(void* context);
  int (*Message)(void* context, KerMess* m);
  int (*LinkUp)(void* context, const KerLinkInfo* info, void** user);
  void (*LinkDown)(void* context, KER_T_HANDLE peer, int32_t peerKind, void* user);
};

enum : KER_T_HANDLE { KER_OWNER_KERNEL_DEFAULT = 0, KER_OWNER_KERNEL = -1, KER_OWNER_CURRENT = -2 };

struct KerSchedObjectDesc {
  int32_t HandleType;
  int32_t RegFlags;
  const char* Name;
  KER_T_HANDLE Owner;
  int32_t OwnQueue;
  int32_t OwnQueueAtEnd;
  KerSchedObjectOps Ops;
  void* Context;
};

struct KerSchedObject;
struct KerThread;

void KerSchedObjectDescInit(KerSchedObjectDesc* desc);
void KerSchedObjectOpsInit(KerSchedObjectOps* ops);
KER_T_HANDLE KerSchedObjectCreate(const KerSchedObjectDesc* desc);
void* KerSchedObjectGetContext(KER_T_HANDLE handle);
void KerSchedObjectUnref(KER_T_HANDLE handle);
int KerSchedObjectSetBatch(KER_T_HANDLE handle, uint32_t n);
KER_T_HANDLE KerSchedObjectOwnerHandle();
// Marks an object preemptive (it runs on the preemption run queue) or front-placed.
int KerSchedObjectSetPreemptive(KER_T_HANDLE handle);
int KerSchedObjectSetFront(KER_T_HANDLE handle, int front);
// Hands the object every SYSTEM message, also those the kernel's default handling consumes (the
// message bus's channel threads follow other objects' notices).
int KerSchedObjectSetAllSystem(KER_T_HANDLE handle);
int KerSchedRunFirstOp(KerSchedObject* object);
// Objects with their own run function (workers of the database layer, flush objects): allocate and
// initialise, adjust, then register. Until registered the object may still be freed with delete.
KerSchedObject* KerSchedObjectAlloc();
void KerThreadObjInit(KerSchedObject* object);
void KerSchedObjectSetRunFunction(KerSchedObject* object, int (*run)(KerSchedObject* object));
void KerSchedObjectSetWake(KerSchedObject* object, void (*wake)(KerSchedObject* object));
void KerSchedObjectSetOps(KerSchedObject* object, const KerSchedObjectOps* ops, void* context);
KER_T_HANDLE KerSchedObjectRegister(KerSchedObject* object, const KerSchedObjectDesc* desc);
// Makes an object runnable: the caller's reference (from a lookup or KerHandleAddRef) passes to it.
void KerThreadSchedule(KerSchedObject* object);
// Runs the objects waiting on the given owner's own run queue once each; the number run.
int KerThreadRunSeparateQueue(KerSchedObject* owner);
// Moves the running scheduled object from its owner's own run queue back to the common queue (no-op
// when it is not on one).
void KerSchedObjectUseCommonQueue();
// Points a scheduled object's callbacks at the defaults and drops its context, so that the owner may
// free the context before the kernel ends the object. Call it on the thread that runs the object.
// 1 when done, 0 for a handle that is not a scheduled object.
int KerSchedObjectForgetContext(KER_T_HANDLE handle);
KER_T_HANDLE KerExitSyncCreate();
KerEvent* KerExitSyncAcquire(KER_T_HANDLE handle);
void KerExitSyncSignal(KER_T_HANDLE handle);
// An eventfd that turns readable (and stays so) once the exit sync is signalled, for threads that
// wait in poll/epoll. Owned by the exit-sync object and closed with it; -1 for another handle.
int KerExitSyncFd(KER_T_HANDLE handle);

struct KerThreadDesc {
  int (*Body)(void* context, void* init);
  void (*Create)(void* context, void* init);
  int (*Handler)(void* context, KerMess* m);
  void (*Destroy)(void* context);
  uint32_t (*ContextSize)();
  uint8_t Kind;
  uint8_t reserved0;
  uint8_t Priority;
  uint8_t reserved1;
  uint32_t reserved2;
  uint32_t InitLen;
  void* InitBlock;
  const char* Name;
};

void KerThreadDescInit(KerThreadDesc* desc);
KER_T_HANDLE KerThreadCreate(const KerThreadDesc* desc);
// Makes the calling operating-system thread the kernel's "Extern" thread (start parameter
// ExternThread), which then reads its messages with KerMessWait.
void KerExternAdopt();
KER_T_HANDLE KerGetCurrentHandle();
KER_T_HANDLE KerGetThreadHandle();
KerThread* KerOwnerThread(KerSchedObject* object);
void* KerGetInitData();
void* KerGetContext();  // context block of the current thread or scheduled object
int KerThreadRequestExit(KerThread* thread);
int KerRequestExit(KER_T_HANDLE handle);
int KerRequestExitAll();
// Dependency records: while holder holds target, target is not sent an exit request.
int KerThreadHold(KER_T_HANDLE holder, KER_T_HANDLE target);
char* KerPrintAlloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
int KerThreadExitCode(KER_T_HANDLE handle, int* code);  // exit code of an ended own-thread kind

// =============================================================================================
// Ports, service types, watches and the SYSTEM group

struct KerWatch;
struct KerWatchOps {
  int (*Ready)(KerWatch* watch);
  int (*Unready)(KerWatch* watch);
  void (*Exit)(KerWatch* watch);
  int (*TypeIdRemoved)(KerWatch* watch, uint32_t typeId);
  int (*TypeIdFound)(KerWatch* watch, KER_T_HANDLE handle);
};
struct KerWatchDesc {
  uintptr_t user[2];
  const KerWatchOps* ops;
};
struct KerWatch {
  uintptr_t user[2];
  const KerWatchOps* ops;
  KerListNode node;
  uint32_t target;  // followed handle or searched type id
};
struct KerPort {
  KerWatch watch;
  KerThread* thread;
  uint32_t flags;  // bit 0 peer found, bit 1 peer READY
  uint32_t typeId;
};
enum : uint32_t { KER_PORT_UNBOUND = 0xFFFFFFFF, KER_PORT_NO_RESEARCH = 0xFFFFFFFE };

int KerServeTypeId(uint32_t typeId, uint32_t version);
void KerSetReady(int ready);
void KerWatchDescInit(KerWatchDesc* desc, const KerWatchOps* ops);
void KerWatchInit(KerWatch* watch, const KerWatchDesc* desc);
KerList* KerWatchUnlink(KerWatch* watch);
void KerWatchHandle(KerWatch* watch, KER_T_HANDLE handle);
void KerPortSearch(KerWatch* watch, uint32_t typeId);
void KerPortsCreate(uint32_t n, int readyWhenAllFound);
void KerPortBind(int32_t index, uint32_t typeId);
KER_T_HANDLE KerPortHandle(int32_t index);
int KerPortSendFrom(int32_t index, KerMess* m, KER_T_HANDLE src);
int KerPortSend(int32_t index, KerMess* m);
void KerPortsFree(KerThread* thread);
void KerSendReadyQuery(KER_T_HANDLE handle);
int KerSystemMessDefault(KerMess* m);
void KerClockSetNotify();
void KerClockSetSubscribe(KerThread* thread);
void KerClockSetUnsubscribe(KerThread* thread);
// Puts the calling kernel thread on the clock-wait list: it gets SYSTEM CLOCK_SET (22) once the
// kernel clock has been set, at once when it already has been. Outside a kernel thread, nothing.
void KerClockWait();
int KerThreadIsReady(KER_T_HANDLE handle);

// =============================================================================================
// Object links

struct KerLinkEnd {
  KER_T_HANDLE Handle;
  int32_t Kind;
  uint32_t UserLen;
  const void* UserData;
};
struct KerLinkOutcome {
  KER_T_HANDLE B;
  KER_T_HANDLE A;
  int32_t ResultB;
  int32_t ResultA;
};
struct KerLinkOptions {
  void* User;
  void (*Established)(void* user);
  void (*Refused)(void* user, const KerLinkOutcome* outcome);
};

void KerLinkEndInit(KerLinkEnd* end, KER_T_HANDLE handle);
int KerLinkCreate(const KerLinkEnd* a, const KerLinkEnd* b, const KerLinkOptions* options);
void KerLinkBreak(KER_T_HANDLE a, KER_T_HANDLE b);
int KerLinkExists(KER_T_HANDLE handle);
uint32_t KerLinkIdOfSender();
void* KerLinkUserOfSender();
// The current object's link to a peer, as its LinkUp stored it.
struct KerLinkRecord {
  KER_T_HANDLE Peer;
  int32_t PeerKind;
  uint32_t LinkId;
  void* User;
};
int KerThreadFindLink(KER_T_HANDLE peer, KerLinkRecord* out);  // 1 and the record, 0 when not linked

// =============================================================================================
// Kernel start, step and stop; kernel modules

struct KerPoolSettings {
  uint32_t LargestBlock;
  uint32_t Granule;
  uint32_t TrimIntervalMs;
  uint32_t TotalCap;
};

struct KerStartParams {
  void (*InitDoneHook)(void* arg);
  void (*StartHook)(void* arg);
  void (*StepHook)();
  void (*StopHook)();
  void* HookArg;
  void (*InitHook)();
  uint32_t ExternThread;
  uint32_t (*ExternContextSize)();
  const char* DefaultTraceIds;
  uint32_t TickMs;
  uint32_t HandleBits;
  uint32_t HandleInitial;
  uint32_t HandleGrow;
  void (*PoolHook)(KerPoolSettings* settings);
  uint32_t PoolEnable;
  void (*WatchdogHook)(void* arg);
  void* WatchdogArg;
  uint32_t WatchdogPeriodMs;
  uint32_t PreemKeep;
  uint32_t SchedulerThreads;  // 0: one per processor the process may use
};
void KerStartParamsInit(KerStartParams* params);  // the host's values

struct KerModuleDesc {
  uint32_t (*Size)();
  void (*Init)(void* context, void* arg);
  void (*Stop)(void* context);
  void* (*ThreadValueCreate)(void* context);
  void (*ThreadValueDestroy)(void* context, void* value);
  void (*ThreadExit)(void* context);
  void (*Free)(void* context);
  void* Arg;
  int32_t Order;
};
void KerModuleDescInit(KerModuleDesc* desc);
int KerModuleRegister(const KerModuleDesc* desc, int32_t* index);
void* KerModuleGetContext(int32_t index);

// Services that later parts of the kernel and the message bus plug in; all may stay null. The kernel
// calls each at its place in KerInit, KerStart, KerStep and KerStop.
struct KerServices {
  // Trace (emission, the "Trace" threads, trace-id switches, the trace client).
  int (*TraceIsOn)(uint32_t traceId);
  void (*TraceWrite)(uint32_t traceId, const void* data, uint32_t len);
  void (*TraceMess)(KerMess* m, KER_T_HANDLE receiver);
  void (*TraceInit)();                                // KerInit: creates the trace threads
  void (*TraceLoadIds)(const char* defaultTraceIds);  // KerStart
  void (*TraceClientStart)();                         // KerStart, when the trace client is enabled
  void (*TraceFlush)();                               // KerStep, every 100 ms
  void (*TraceStop)();                                // KerStop
  // Timer wheels, clock, locale table and the service-type search table.
  void (*TimersInit)(uint32_t granuleMs);  // KerInit
  void (*TimerStep)(uint32_t nowMs);       // KerStep
  void (*TimersFree)();                    // KerStop
  void (*ClockInit)();                     // KerInit, with the service-type search table
  void (*ClockFree)();                     // KerStop
  // The ini store.
  void (*IniLoad)();          // KerInit
  void (*IniStartWriter)();   // KerStart: the "Ini File Stdlib Writer" thread
  void (*IniWriteAndFree)();  // KerStop
  // The watchdog.
  void (*WatchdogStart)(uint32_t nowMs);  // KerInit, when the start parameters name a watchdog hook
  void (*WatchdogStep)(uint32_t nowMs);   // KerStep
  void (*ExternWake)();
  // The message bus.
  void (*MsgbInit)();  // KerInit: remote-object ids and release callbacks
  void (*MsgbFree)();  // KerStop
  int (*MsgbRemoteSend)(KerHandleObject* remote, KerMess* m);
  int (*MsgbBroadcast)(KerMess* m, KerBroadcastHook hook, void* hookArg);
  int (*MsgbRemoteLinkable)(KerHandleObject* remote);
  // Called first on every operating-system thread the kernel starts: the "Kernel" thread, scheduler
  // and preemption threads, "Preem EndMon" and the threads of own-thread kinds.
  void (*ThreadStart)();
  // Where KerLogText's reports go (error: 1 for an error, 0 for a notice); stderr when null.
  void (*LogText)(int error, const char* text);
};
void KerSetServices(const KerServices* services);  // before KerInit
const KerServices* KerGetServices();

typedef void (*KerBodyFn)();
void KerInit(const KerStartParams* params, KerBodyFn body);  // body null: the standard kernel loop
void KerStart();
uint32_t KerStep();
void KerStop();
void KerKernelLoop();  // the standard kernel loop run by the "Kernel" thread
// The host side of the kernel loop.
void KerWaitStarted();
int KerRequestStop();  // 0 while the kernel is still starting
void KerWaitStopped();
void KerReleaseAndJoin();  // lets the loop run KerStop and waits for the "Kernel" thread
int32_t KerGetState();
uint32_t KerNowMs();
uint32_t KerSchedulerThreadCount();
// The kernel's own reports, printf-style: to the LogText service when one is set, else to stderr.
// Control characters inside the formatted text (outside texts such as a peer's login name among
// them) arrive escaped, so no report can add a line of its own to the console or the event log;
// only the line ends that close the report stay.
void KerLogText(int error, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Copies text into out (size bytes, always terminated) with every control character but a closing
// run of CR and LF written as an escape: \r, \n, \t or \xNN. Returns the length written.
size_t KerLogEscape(char* out, size_t size, const char* text);
void KerThreadSetName(const char* name);
// Ends the process from the watchdog after printing which operating-system thread it was in.
[[noreturn]] void KerThreadAbort(KER_T_HANDLE handle);
