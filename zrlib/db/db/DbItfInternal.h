// The records of the DbItf, its modules, slots and workers; shared by DbItf.cpp and DbItfApi.cpp.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <chrono>
#include <string>
#include <vector>

#include "zrlib/db/db/DbArena.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/db/db/DbItf.h"

constexpr uint32_t kDbModuleTableSize = 101;
constexpr uint32_t kDbMaxReruns = 3;
// A counting semaphore on a futex that wakes one waiter per unit released. (The library's wakes every
// waiter whenever the count was 0: with more workers than permits, each handed-back permit woke
// all of them.)
class DbSemaphore {
 public:
  explicit DbSemaphore(int32_t initial) : count_(initial) {}
  DbSemaphore(const DbSemaphore&) = delete;
  DbSemaphore& operator=(const DbSemaphore&) = delete;
  // Returns how many sleeping threads it woke.
  int32_t release(int32_t n = 1);
  void acquire();
  // false at once when no unit is free.
  bool try_acquire();
  // false when the time passed without a unit.
  bool try_acquire_for(std::chrono::milliseconds timeout);
  // Threads asleep waiting for a unit (a moment's view).
  int32_t sleepers() const { return waiters_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_;
  std::atomic<int32_t> waiters_{0};
};

// A recursive lock that spins a moment before it sleeps. The dispatch state is held for a fraction
// of a microsecond at a time, by every worker between two requests and by the DBItf thread for each
// request it queues: a lock that goes to sleep at once costs a system call on each side and often a
// thread switch for every contended hand-over.
class DbSpinLock {
 public:
  DbSpinLock() = default;
  DbSpinLock(const DbSpinLock&) = delete;
  DbSpinLock& operator=(const DbSpinLock&) = delete;
  void lock();
  void unlock();
  // Whether the holder holds it once only (the next unlock frees it); for the holder only.
  bool Outermost() const { return depth_ == 1; }

 private:
  std::atomic<int32_t> state_{0};  // 0 free, 1 held, 2 held and a thread may sleep on it
  std::atomic<const void*> owner_{nullptr};
  uint32_t depth_ = 0;  // written by the owner only
};

// The idle connections of a slot. Each sits in a cell of its own cache line; a worker puts its
// connection back into the cell it took it from and takes it back from there, so a busy pool hands
// each worker its own connection again without touching a line that another worker writes. A worker
// whose cell is empty takes the connection idle longest. Connections beyond the cells wait in a list
// under a lock.
class DbIdlePool {
 public:
  DbIdlePool() = default;
  DbIdlePool(const DbIdlePool&) = delete;
  DbIdlePool& operator=(const DbIdlePool&) = delete;
  // Puts back an idle connection; *cell is the worker's cell (-1 before its first), updated.
  void Put(void* conn, int32_t* cell);
  // The connection in the worker's cell, else the one idle longest; null when none is idle.
  void* Take(int32_t* cell);
  // Takes every idle connection (at the end).
  std::vector<void*> TakeAll();

 private:
  static constexpr uint32_t kCells = 64;
  struct alignas(64) Cell {
    std::atomic<void*> Conn{nullptr};
    std::atomic<int64_t> Since{0};  // when the connection went idle (see IdleStamp)
  };
  void* TakeOldest(int32_t* cell);
  Cell cells_[kCells];
  alignas(64) std::atomic<uint32_t> used_{0};  // cells [0, used_) have held a connection
  std::atomic<uint32_t> spilled_{0};
  std::mutex lock_;
  std::deque<void*> spill_;  // guarded by lock_
};

struct DbModule;

// A message that waits for a worker, with the module it runs in.
struct DbWaitingMess {
  KerMess* Mess;
  DbModule* Module;
};

// Messages waiting for a worker, in the order they came. Only the DBItf thread adds; any number of
// workers take at once, without a lock while the messages fit the ring. A thread that held a lock
// every worker needs between two requests and lost its processor there stopped them all for a
// scheduling period. What does not fit the ring waits in a list under a lock, and while that list
// holds any message new ones go behind it, so the order stays; a taker that finds the ring empty
// moves the list's messages into it.
class DbWaitQueue {
 public:
  DbWaitQueue();
  ~DbWaitQueue();
  DbWaitQueue(const DbWaitQueue&) = delete;
  DbWaitQueue& operator=(const DbWaitQueue&) = delete;
  void Push(const DbWaitingMess& m);  // one adder at a time (pushLock_)
  bool Pop(DbWaitingMess* m);         // false when none waits
  bool Empty() const;                 // a look: takers and the adder may change it at once

 private:
  static constexpr uint64_t kRing = 4096;
  struct Cell {
    std::atomic<uint64_t> Seq;  // the position it holds a message of, plus one, when filled
    DbWaitingMess Mess;
  };
  bool RingPush(const DbWaitingMess& m);
  bool RingPop(DbWaitingMess* m);
  Cell* ring_;
  alignas(64) std::atomic<uint64_t> in_{0};
  alignas(64) std::atomic<uint64_t> out_{0};
  alignas(64) std::atomic<uint32_t> spilled_{0};
  std::mutex pushLock_;  // the DBItf thread and senders posting on their own thread add
  std::mutex spillLock_;
  std::deque<DbWaitingMess> spill_;  // guarded by spillLock_
};

// The unwind of a worker: thrown by DbModRaise and caught by the worker's run function only.
struct DbModUnwind {
  int Code;
};

struct DbModule {
  DbModDesc Desc{};
  std::string Name;
  std::vector<uint8_t> UserDataCopy;
  int32_t Index = -1;
  uint32_t Inited = 0;
  std::atomic<uint32_t> Busy{0};  // of a serialised module changed under the dispatch lock only
  void* Ctx = nullptr;
  DbItf* Itf = nullptr;
  KER_T_HANDLE Registrar = 0;
  std::deque<KerMess*> Pending;
  uint16_t ReadyId = 0;
  bool ReadyRequested = false;
};

struct DbPoolClass {
  uint32_t Permits = 0;  // 0 = no limit
  DbSemaphore* Sem = nullptr;
  std::atomic<uint32_t> Waiters{0};
};

struct DbSlot {
  uint32_t Index = 0;
  const DbItfConnectorOps* Ops = nullptr;
  void* Instance = nullptr;
  int32_t ClassCount = -1;
  DbPoolClass Classes[2];
  uint32_t MaxCon = 2;
  std::atomic<uint32_t> Open{0};
  DbIdlePool Idle;
  DbSemaphore Returned{0};
  std::atomic<uint32_t> Waiters{0};
  DbSemaphore Flush{0};
  DbSemaphore FlushDone{0};
  std::atomic<int> FlushObject{0};  // a "DbConFlush" object waits on Flush
  int Initialised = 0;
  int Accessible = 0;
  uint32_t Mode = 0;
  KerMessTimer* Retry = nullptr;  // the accessibility retry, made on the first failure
};

// A scheduler subscription: events of Type go to the module of Group as message Id.
struct DbSchedSub {
  int32_t Type;
  uint16_t Group;
  uint16_t Id;
};

struct DbItfUpgradeStep;
struct DbSubState;
struct DbSubscriberQueue;

struct DbItf {
  KER_T_HANDLE Thread = 0;
  std::atomic<uint32_t> Terminating{0};
  uint32_t DbTerminate = 0;
  DbSlot Slots[2];
  std::atomic<int32_t> State{0};
  std::vector<DbModule*> Modules;
  std::mutex Lock;                    // guards ReadyList
  std::vector<DbModule*> ReadyList;
  DbModule* Table[kDbModuleTableSize] = {};
  std::vector<DbModule*> Index;
  uint32_t InitsPending = 0;
  uint32_t MaxRunning = 32;
  uint32_t MaxIdle = 32;
  std::atomic<uint32_t> Running{0};
  uint32_t SumMaxCon = 0;
  // Guards the dispatch state: module busy counts and pending queues, the idle workers and the
  // taking of waiting messages. The DBItf thread dispatches; a worker that ends a request takes the
  // next runnable message itself, so a busy pool does not wait for the DBItf thread between
  // requests, and one with nothing left rests among the idle workers itself. While every worker is
  // busy, the DBItf thread queues a parallel module's message without the lock.
  DbSpinLock Dispatch;
  std::deque<DbModContext*> IdleWorkers;
  std::atomic<uint32_t> IdleCount{0};  // its size, read without the lock
  // Workers that have just finished a parallel module's request and watch the queue for the next
  // one before they rest (see WatchForNext).
  std::atomic<uint32_t> Watching{0};
  // By the kind of the request that finished (its group and id, hashed): watches in a row that
  // ended without a request, and the finished requests since watching was given up (see
  // WatchPays). Callers whose requests never follow at once stop paying for it, and a caller that
  // sends one request at once after another but nothing after the second stops watching after the
  // second only (a registrar: the caller's user, then its binding's store).
  struct WatchRecord {
    std::atomic<uint32_t> Misses{0};
    std::atomic<uint32_t> Skips{0};
  };
  static constexpr uint32_t kWatchKinds = 32;
  WatchRecord WatchAfter[kWatchKinds];
  std::atomic<uint64_t> Watches{0}, WatchHits{0};  // see DbItfPoolCounts
  // Requests of ApiDbItfPost on their way through the DBItf thread: while any is, later ones take
  // the same way, so one sender's requests keep their order.
  std::atomic<uint32_t> ViaThread{0};
  std::vector<DbModContext*> ToSchedule;  // given work under the lock, scheduled once it is let go
  // Messages that wait for a worker. The module counts each busy from here on, so a serialised
  // module's later messages wait in its pending queue behind it. The layer's own go first.
  std::deque<DbWaitingMess> WaitingOwn;
  std::atomic<uint32_t> OwnWaiting{0};  // its size, read without the lock
  DbWaitQueue Waiting;
  std::atomic<int32_t> NodeId{-1};
  std::atomic<uint32_t> IdCounter{0};
  DbCatalog* Catalog = nullptr;
  uint32_t Standby = 0;
  std::atomic<uint32_t> Fatal{0};
  std::atomic<uint32_t> Dropped{0};
  // See DbItfPoolCounts; each counts a slow path only (a sleep, a wake-up, a rest).
  std::atomic<uint64_t> PermitWaits{0};
  std::atomic<uint64_t> HandOffs{0};
  std::atomic<uint64_t> RestsWithWork{0};
  bool UnsubscribeSent = false;
  DbModule* Own = nullptr;
  void (*ModulesRegister)(DbItf*) = nullptr;
  // Start-up: the refuse-incompatible-schema flag, the data-upgrade step that runs now (written only
  // by the upgrading worker), the trigger digest of the last schema check, and whether this node's
  // active-instance row is removed at shutdown.
  uint32_t RefuseIncompatible = 0;
  // The app-init notification, until it has been released (DBItf thread at creation, then the
  // worker of the application start; one at a time).
  const DbItfAppInitOps* AppInitOps = nullptr;
  void* AppInitArg = nullptr;
  std::atomic<const DbItfUpgradeStep*> CurrentStep{nullptr};
  std::atomic<int32_t> CurrentStepIndex{-1};
  std::string TriggerHash;
  std::atomic<uint32_t> ActiveInstance{0};
  KerMessTimer* MinuteTimer = nullptr;
  std::mutex WorkerLock;  // guards WorkerHandles
  std::set<KER_T_HANDLE> WorkerHandles;
  std::mutex SchedLock;  // guards SchedSubs
  std::vector<DbSchedSub> SchedSubs;
  DbSubState* Subs = nullptr;  // change subscriptions, client queues and the handle monitor
  // The module that wants NOTIFIER_START once all modules are initialised (the connector's change
  // listener), and its message id; the listener's first LISTEN then posts SUBSCRIBE_READY.
  std::atomic<DbModule*> NotifierModule{nullptr};
  uint16_t NotifierId = 0;
};


struct DbOpenIter {
  void* Iter;
  uint32_t Slot;
};

struct DbModContext {
  KER_T_HANDLE Handle = 0;
  KerSchedObject* Object = nullptr;
  int Started = 0;
  int Remove = 0;
  DbItf* Itf = nullptr;
  DbModule* Module = nullptr;
  KerMess* Request = nullptr;
  KerMess* Copy = nullptr;
  DbArena Arena;
  void* Txn[2] = {nullptr, nullptr};
  int32_t Depth = 0;
  uint32_t RollbackRequested = 0;
  std::vector<DbOpenIter> Iters;
  int Closing = 0;
  int Running = 0;
  uint64_t Run = 0;  // the number of the request's current run (ApiDbItfRequestRun)
  uint32_t FinishedKind = 0;  // the group and id of the last request it finished (see WatchPays)
  void* Conn[2] = {nullptr, nullptr};
  int32_t ClassIndex[2] = {-1, -1};
  int32_t Keep[2] = {0, 0};
  std::string ErrorText;
  int ErrorTextSet = 0;
  // The client queue this request is bound to, its notification number, whether the request is a
  // forwarded one, and the messages it forwards (posted when it ends).
  DbSubscriberQueue* Bound = nullptr;
  int32_t Num = 0;
  uint32_t Forwarded = 0;
  std::vector<KerMess*> Forwards;
  // The request handed a class permit to a worker asleep waiting for it: that worker goes on, so this
  // one takes no further request and rests instead (see TakeNext).
  bool HandedOff = false;
  int32_t IdleCell = -1;  // its cell of slot 0's idle connections (see DbIdlePool)
  std::vector<std::pair<void (*)(void*), void*>> After;  // see ApiDbItfAfterRequest
};

// The rerun record of a request message (its UserData after a failed run).
struct DbErrorRecord {
  int32_t Code;
  uint32_t Runs;
};

DbModContext* DbModWorker();  // the worker running on this thread, or null
void DbItfReturnUnkept(DbModContext* worker);
void DbItfCloseIterators(DbModContext* worker);
