// The records of the DbItf, its modules, slots and workers; shared by DbItf.cpp and DbItfApi.cpp.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <chrono>
#include <string>
#include <vector>

#include "zrlib/db/DbArena.h"
#include "kernel/KerTimer.h"
#include "zrlib/db/DbItf.h"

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
  uint32_t Busy = 0;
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
  std::mutex Lock;
  std::deque<void*> Idle;  // guarded by Lock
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
  // waiting messages. The DBItf thread dispatches; a worker that ends a request takes the next
  // runnable message itself, so a busy pool does not wait for the DBItf thread between requests.
  std::recursive_mutex Dispatch;
  std::deque<DbModContext*> IdleWorkers;
  // Messages that wait for a worker, each with the module it runs in. The module counts it busy from
  // here on, so a serialised module's later messages wait in its pending queue behind it.
  struct WaitingMess {
    KerMess* Mess;
    DbModule* Module;
  };
  std::deque<WaitingMess> Waiting;
  std::atomic<int32_t> NodeId{-1};
  std::atomic<uint32_t> IdCounter{0};
  DbCatalog* Catalog = nullptr;
  uint32_t Standby = 0;
  std::atomic<uint32_t> Fatal{0};
  std::atomic<uint32_t> Dropped{0};
  bool UnsubscribeSent = false;
  DbModule* Own = nullptr;
  void (*ModulesRegister)(DbItf*) = nullptr;
  // Start-up: the refuse-incompatible-schema flag, the data-upgrade step that runs now (written only
  // by the upgrading worker), the trigger digest of the last schema check, and whether this node's
  // active-instance row is removed at shutdown.
  uint32_t RefuseIncompatible = 0;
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
  void* LastConn = nullptr;  // the slot-0 connection of its last statement (compared, never used)
};

// The rerun record of a request message (its UserData after a failed run).
struct DbErrorRecord {
  int32_t Code;
  uint32_t Runs;
};

DbModContext* DbModWorker();  // the worker running on this thread, or null
void DbItfReturnUnkept(DbModContext* worker);
void DbItfCloseIterators(DbModContext* worker);
