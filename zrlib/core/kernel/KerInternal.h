// Layout of the kernel's objects and context, shared by the kernel's own sources (and its tests).
#pragma once

#include <pthread.h>
#include <sched.h>

#include <mutex>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerBackOff.h"

// A counting semaphore. At most two waiters spin before they sleep, so that a pool thread that is
// given work again soon after finishing its last does not pay for a sleep and a wake-up; the others
// sleep at once. How long they spin follows how soon work came after waiters gave up: longer (up
// to 200 µs) while it keeps coming shortly after, briefly (10 µs) while waits are long, so an idle
// or lightly loaded process spins little; a spinner lets other threads ready on its processor run
// every 10 µs, and gives up when it finds it lost its processor. A release wakes a sleeper only for
// tokens that no spinning waiter is there to take, and then the one that went to sleep last: a
// processor that halted a moment ago comes back in a third of the time of one halted for
// milliseconds, and the waker's system call is as much cheaper.
// Every token has a taker that is awake: a spinning waiter, one about to sleep that looks at the
// count once more, a sleeper woken for it, or the thread that added it for itself.
class KerSem {
 public:
  KerSem() = default;
  KerSem(const KerSem&) = delete;
  KerSem& operator=(const KerSem&) = delete;
  void release(int32_t n = 1);
  void acquire();
  // Adds a token without waking anyone, for a caller that calls acquire() next and runs nothing in
  // between: it is the token's taker (or a waiter already awake takes it before).
  void releaseToSelf();

  struct Waiter;  // a sleeping waiter: its own futex word, its place among the sleepers

  // How long a spinning waiter looks for work before it sleeps: the floor while waits are long, up
  // to the ceiling while work comes soon after waiters gave up. A wake-up here costs the waker 6-20
  // µs of system call and the work 9-37 µs until the woken thread runs; beyond the ceiling the
  // processor time spun would outgrow what is saved. A lower ceiling (50 µs) saves processor time
  // where work comes in chains of short hops with longer pauses between them (SIP requests), but a
  // message-bus round trip with one message in flight (gaps of 60-100 µs per node) then pays a
  // wake-up at every hop: 38 µs became 182 µs.
  static constexpr int32_t kSpinFloorNs = 10000;
  static constexpr int32_t kSpinCeilingNs = 200000;

 private:
  bool TryTake();
  bool Spin(int64_t budgetNs);
  void Sleep(Waiter* w);
  void Adapt(int64_t waitedNs);
  std::atomic<uint32_t> count_{0};
  std::atomic<int32_t> spinners_{0};
  std::atomic<int32_t> sleepers_{0};  // on sleeping_, and one deciding under sleepLock_
  std::atomic<int32_t> spinNs_{kSpinFloorNs};
  KerSpin sleepLock_;           // guards sleeping_ and the list fields of its waiters
  Waiter* sleeping_ = nullptr;  // the last to go to sleep first
};

// Tells the semaphores how many processors the process may use: spinning waiters only where the
// releasing thread can run beside them.
void KerSemSetProcessors(int count);

// CLOCK_MONOTONIC in nanoseconds: the kernel's uptime, the semaphore's spin clock, the performance
// counter.
uint64_t KerMonoNs();

struct KerRunQueue {
  KerSpin lock;
  KerList list;
  KerSem* sem;            // shared queue: one release per queued object
  KerSchedObject* owner;  // own queue of an object: woken through the owner
};

enum : uint8_t { KER_RUN_IDLE = 0, KER_RUN_QUEUED = 1, KER_RUN_RUNNING = 2, KER_RUN_UNSCHEDULABLE = 3 };
enum : uint32_t { KER_OPT_ALL_SYSTEM = 2 };
enum : uint32_t { KER_BATCH_DEFAULT = 32, KER_BATCH_MAX = 8192 };

// Common part of every kernel thread and scheduled object.
struct KerSchedObject : KerHandleObject {
  KerSpin runLock;  // run state, attachments, queue membership
  KerRunQueue* runQueue;
  int ownQueueMode;
  int ownQueueAtEnd;
  KerListNode runNode;
  uint8_t runState;
  uint32_t options;
  int runAgain;
  int front;
  int preemptive;
  int preemCounted;
  int (*run)(KerSchedObject* object);
  KerSchedObject* owner;
  KerListNode ownerNode;
  KerList attached;
  int attachedCount;
  int acceptsAttach;
  int detaching;
  std::atomic<int> acceptsMessages;
  std::atomic<int> handlesMessages;
  // The message queue. Senders append to the inbox without a lock: one exchange of its tail, then
  // the link from the message before (linked through link.next, oldest first, with the stub standing
  // in when it is empty). The receiver takes from its head under queueLock; the queue list holds
  // messages sent ahead of the queue (and the inbox's messages when one has to be found in it), and
  // is taken first. What every sender writes sits on a cache line of its own, apart from the
  // receiver's fields and from the fields around.
  KerList queue;
  KerSpin queueLock;
  alignas(64) std::atomic<KerListNode*> inboxTail;
  std::atomic<int32_t> queueCount;  // messages queued; a take may run ahead of a sender's count
  std::atomic<int32_t> queueHigh;
  KerListNode inboxStub;
  void (*wake)(KerSchedObject* object);
  alignas(64) KerMess* messInHand;  // back off the senders' cache line
  KerListNode* inboxHead;           // oldest message of the inbox (or the stub); under queueLock
  int32_t takenUncounted;           // taken and not yet subtracted from queueCount; under queueLock
  void* linkInHand;
  KER_T_HANDLE linkInHandFor;
  int16_t traceIdInHand;
  int holdLevel;
  KerList held;
  uint32_t batch;
  KerRunQueue* ownRunQueue;
  std::atomic<int> ownQueueUsers;
  std::atomic<int> ownWorkPending;
  // Links: pending links created by this object, peer links by peer handle, back references.
  uint32_t linkCounter;
  KerList linkList;
  KerList peerLinks;
  KerList backRefs;
  KerSpin backRefLock;
  void* context;
  KerSchedObjectOps ops;
  int isExitSync;
  KerEvent exitEvent;
  int exitFd = -1;  // eventfd made readable with exitEvent, created on first KerExitSyncFd
};

struct KerThreadDependency {
  KerListNode holderNode;
  KerListNode targetNode;
  KerThread* holder;
  KerThread* target;
};

enum : uint16_t {
  KER_THF_READY_WHEN_FOUND = 1,
  KER_THF_READY = 2,
  KER_THF_EXIT_ASKED = 4,
  KER_THF_INIT_NOT_OWNED = 8,
};
enum : uint8_t {
  KER_TH_CREATED = 0,
  KER_TH_STARTING = 1,
  KER_TH_RUNNING = 2,
  KER_TH_ENDING = 3,
  KER_TH_ENDED = 4,
  KER_TH_DESTROYED = 255,
};

struct KerServedType {
  KerListNode node;
  uint32_t typeId;
  uint32_t version;
};

struct KerPortTable {
  uint32_t count;
  uint32_t found;
  uint32_t ready;
  KerPort ports[1];
};

struct KerThread : KerSchedObject {
  int (*Body)(void* context, void* init);
  void (*Create)(void* context, void* init);
  int (*Handler)(void* context, KerMess* m);
  void (*Destroy)(void* context);
  uint8_t Kind;
  uint8_t Priority;
  uint32_t reservedWord;
  void* ctx;
  void* initBlock;
  int ownsInit;
  std::atomic<uint16_t> flags;
  std::atomic<uint8_t> state;
  // Operating-system thread of the own-thread kinds.
  pthread_t os;
  int hasOs;
  KerEvent wakeEvent;
  KerEvent goEvent;
  std::atomic<int> exitCode;
  std::atomic<int> tid;  // the operating-system thread id of the own-thread kinds
  std::atomic<uint8_t> osRunState;
  KerList servedTypes;
  KerList searchList;
  KerList watchList;
  KerPortTable* ports;
  KerList holds;   // records this thread holds on others
  KerList heldBy;  // records others hold on this thread
  KerListNode clockNode;
  std::atomic<uint8_t> exemptFromWatchdog;
};

struct KerModule {
  KerModuleDesc desc;
  KerListNode node;
  int32_t index;
  void* context;
};

struct KerSchedulerStats {
  uint32_t index;
  std::atomic<int> tid;  // operating-system thread id, for the watchdog's abort report
  std::atomic<uint32_t> Busy;
  std::atomic<uint32_t> Turns;
  uint32_t LastSeenTurns;
};

struct KerHandleTypeRec {
  KerList live;
  KerList release;
  uint32_t releaseCount;
  void (*destroy)(KerHandleObject* object);
  std::atomic<int> iterating;
  std::atomic<int> traceFlag;
  KerSpin lock;
};

struct KerContext {
  KerStartParams params;
  std::atomic<int32_t> state;
  std::atomic<uint32_t> stopRequested;
  std::atomic<uint32_t> threadGone;
  std::atomic<uint32_t> now;
  int eventFd;
  int timerFd;  // armed for the kernel time of the next step the loop needs
  uint32_t timerDueMs;
  bool timerArmed;
  // The standard loop's next step while it waits for it: kStepPlanned | the kernel time of that
  // step; 0 while a step runs, and under another loop.
  std::atomic<uint64_t> stepPlanned{0};
  std::atomic<uint64_t> loopTurns;  // steps of the kernel loop, read by tests
  int epollFd;
  uint64_t startNs;
  // Handles.
  KerHandleSlots slots;
  KerHandleTypeRec types[5];
  std::atomic<uint32_t> releasesPending;
  // Run queues and pools.
  KerRunQueue schedQueue;
  KerRunQueue preemQueue;
  KerSem schedSem;
  KerSem preemSem;
  std::atomic<int> poolStop;
  std::vector<pthread_t> schedThreads;
  KerSchedulerStats* schedStats;
  uint32_t schedCount;
  std::atomic<uint32_t> schedStatsNext;
  KerSpin preemLock;  // Needed and Threads
  int32_t preemNeeded;
  int32_t preemThreads;
  int32_t preemKeep;
  std::atomic<int32_t> preemSerial;
  std::atomic<int32_t> preemUnreaped;
  std::mutex reapLock;
  std::vector<pthread_t> reapList;
  KerSem reapSem;
  KerEvent reapEvent;
  pthread_t endMon;
  int hasEndMon;
  // Kernel pseudo-thread and the Extern thread.
  KerThread* kernelThread;
  KerThread* externThread;
  // Modules.
  KerList modules;
  std::vector<KerModule*> moduleTable;
  // Clock-set notice list.
  std::mutex clockLock;
  KerList clockList;
  int clockSet;
  // Host side.
  KerBodyFn body;
  pthread_t kernelOs;
  std::atomic<int> kernelRealTime{0};  // the "Kernel" thread has joined the real-time class
  // The processors the process may use, taken when the kernel is made (before its own threads pin
  // themselves): scheduler threads are sized from and pinned inside this set.
  cpu_set_t allowedCpus;
  int allowedCpuCount;
  KerEvent started;
  KerEvent stopped;
  KerEvent released;
  uint32_t lastFlush;
  int firstStep;
};

extern KerContext* g_ker;
extern thread_local KerSchedObject* t_current;

// Internal operations shared by the kernel's sources.
void KerHandlesInit(KerContext* k, uint32_t bits, uint32_t initial, uint32_t grow);
void KerHandlesFree(KerContext* k);
void KerHandleQueueRelease(KerHandleObject* object);
void KerKernelEventSet();
// For work of the timer wheels (starts, stops, destroys): sets the kernel event unless the kernel
// loop waits for a step due within slackMs from now, which takes the work then.
void KerKernelEventSetForTimers(uint32_t slackMs);
void KerSetThreadGone();
int KerTraceIsOn(uint32_t traceId);
void KerTraceWrite(uint32_t traceId, const void* data, uint32_t len);
void KerTraceThreadMng(KER_T_HANDLE handle, int32_t event);

// Marks a handler call: within it, sends keep their last destination found (see KerMess.cpp).
class KerDestCacheScope {
 public:
  KerDestCacheScope();
  ~KerDestCacheScope();
  KerDestCacheScope(const KerDestCacheScope&) = delete;
  KerDestCacheScope& operator=(const KerDestCacheScope&) = delete;
};

KerMess* KerMessTake(KerSchedObject* object);
bool KerMessQueued(KerSchedObject* object);  // whether messages wait in the object's queue
int KerMessQueue(KerSchedObject* object, KerMess* m, int front);
void KerMessReleaseQueue(KerSchedObject* object);
int KerMessUnqueue(KerSchedObject* object, KerMess* m);
int KerMessReplaceQueued(KerSchedObject* object, KerMess* old, KerMess* fresh);
void KerMessReleaseHeld(KerSchedObject* object);

void KerSchedObjectInitCommon(KerSchedObject* object);
void KerSchedObjectAttach(KerSchedObject* object, KER_T_HANDLE owner);
void KerSchedObjectCloseAttachments(KerSchedObject* object);
void KerSchedObjectFinalDestruction(KerSchedObject* object);
void KerSchedObjectReleaseCommon(KerSchedObject* object);
void KerSchedObjectWake(KerSchedObject* object);
void KerRunQueueInit(KerRunQueue* q, KerSem* sem, KerSchedObject* owner);
void KerRunQueueRunOne(KerRunQueue* q);
// Runs a scheduled object with the standard message loop once more, so that it sees that it ended.
void KerSchedObjectWakeToEnd(KerSchedObject* so);
int KerRunOwnQueue(KerSchedObject* object);
void KerRunQueueDrain(KerRunQueue* q);
void KerPreemLeave(KerSchedObject* object);
int KerSchedSystemMessage(KerSchedObject* object, KerMess* m);

int KerThreadDefaultHandler(void* context, KerMess* m);
void KerThreadEnd(KerThread* thread);
void KerThreadReleaseObject(KerHandleObject* object);
void KerSchedObjectReleaseObject(KerHandleObject* object);
int KerThreadCountLive();
void KerOsThreadSetPriority(KerThread* thread);
void KerRunModuleThreadExit();
// Calls the ThreadStart service on the calling operating-system thread, first thing it does.
void KerRunThreadStart();
int KerPreemStartThread();

void KerWatchDispatch(KerThread* thread, KerMess* m);
void KerThreadWithdrawTypes(KerThread* thread);
void KerSetReadyOf(KerThread* thread, int ready);

int KerLinkMessage(KerSchedObject* object, KerMess* m);
void KerLinkFreeAll(KerSchedObject* object);
void KerLinkEndAll(KerSchedObject* object);  // takes every peer link down as the object ends

// The message heap: blocks in size classes from per-thread caches (the block size is the header
// plus the capacity; a block is released with the size it was asked for).
void* KerMessHeapAlloc(uint32_t bytes);
void KerMessHeapRelease(void* block, uint32_t bytes);
// The size of the block an allocation of bytes takes from the message heap; 0 above its largest
// class (such blocks come from the C heap).
uint32_t KerMessHeapBlockBytes(uint32_t bytes);
int KerMessHeapTrim(uint32_t nowMs);  // unmaps long unused memory; 1 while there is more to do
uint32_t KerMessHeapMappedRegions();  // 1 MB regions the message heap holds
void KerMessHeapInit();               // sets up the C library's heap (KerInit, before any thread)
void KerMessHeapStop();               // joins the heap's helper thread (KerStop)

// The optional message pool (built when the start parameters ask for it).
void KerPoolCreate(KerPoolSettings settings);
void KerPoolDisable();  // from the start of the stop on, released blocks go to the heap
void KerPoolFree();
void* KerPoolAlloc(uint32_t bytes, uint32_t* got);  // got: the block size obtained
void KerPoolRelease(void* block, uint32_t bytes);
int KerPoolTrim(uint32_t nowMs);  // 1 while there is trimming left to do
uint32_t KerPoolFreeCount(uint32_t classIndex);

inline KerSchedObject* KerAsSched(KerHandleObject* o) {
  return (o && (o->type == KER_HANDLE_TYPE_THREAD || o->type == KER_HANDLE_TYPE_SCHED_OBJECT))
             ? static_cast<KerSchedObject*>(o)
             : nullptr;
}
inline KerThread* KerAsThread(KerHandleObject* o) {
  return (o && o->type == KER_HANDLE_TYPE_THREAD) ? static_cast<KerThread*>(o) : nullptr;
}
KerThread* KerCurrentThread();  // the thread whose turn runs the caller (see KerGetThreadHandle)
[[noreturn]] void KerAbortOsThread(int tid);  // "ABORTED in thread %d", then abort
