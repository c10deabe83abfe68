// The DBItf thread: module registry, dispatch of request messages to "DbMod" workers, the worker
// pool, the error unwind and rerun of requests, the start-up and shutdown state sequence and the
// connection pool of each connector slot.
#include "zrlib/db/db/DbItf.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/kernel/KerTypes.h"

#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbItfMng.h"
#include "zrlib/db/db/DbItfUpgrade.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

thread_local DbModContext* t_worker = nullptr;
std::atomic<void (*)()> g_stopHook{nullptr};
std::atomic<void (*)(DbItf*)> g_readyHook{nullptr};

// How long a worker that finished a parallel module's request watches the queue (see WatchForNext):
// a lone caller's next request came within 40 us in about nine of ten cases on a loaded machine.
constexpr std::chrono::microseconds kWatchForNext{100};
// Watches after one kind of request that find nothing this many times in a row stop; then only
// every kWatchProbeEvery-th finished request of that kind watches, and its first hit starts them
// again. Requests of many independent callers (a registrar's, each waiting for its own answer and a
// datagram after it) never follow at once: for them each watch was 100 us of spinning for nothing,
// about a tenth of the process's CPU. A registrar's first REGISTER of a dialog asks for the caller's
// user and then stores the binding at once; judged together, the hit after the first request kept
// the watch after every store going.
constexpr uint32_t kWatchMissesInARow = 8;
constexpr uint32_t kWatchProbeEvery = 16;
std::atomic<uint64_t> g_requestRuns{0};  // see ApiDbItfRequestRun

// The DbItfs that ApiDbItfPost may hand a request to on the sender's thread, from their creation
// until their shutdown begins. The lock is held shared while a request is handed over, so a DbItf
// is never ended under a sender.
struct DirectItf {
  KER_T_HANDLE Thread;
  DbItf* Itf;
};
std::shared_mutex g_directLock;
std::vector<DirectItf> g_direct;  // guarded by g_directLock
// The user data of a request that ApiDbItfPost sent through the DBItf thread (see ViaThread).
int g_viaThreadMark;

void DirectOpen(DbItf* itf) {
  std::unique_lock guard(g_directLock);
  g_direct.push_back({itf->Thread, itf});
}

void DirectClose(DbItf* itf) {
  std::unique_lock guard(g_directLock);
  std::erase_if(g_direct, [&](const DirectItf& d) { return d.Itf == itf; });
}

KerMess* NewMess(uint16_t group, uint16_t id) {
  return KerMessNew(group, id, 64);
}

void AddU32(KerMess** m, int32_t ie, uint32_t value) {
  KerMessAddIe(m, &value, ie, sizeof value);
}

uint32_t U32Of(KerMess* m, int32_t ie, uint32_t fallback) {
  void* data = KerMessFindIe(m, ie);
  if (!data) return fallback;
  uint32_t v;
  memcpy(&v, data, sizeof v);
  return v;
}

bool SlotUsed(const DbSlot& s) {
  return s.Ops != nullptr;
}

// ---- trace ----

void TraceModObject(KER_T_HANDLE worker, uint32_t action, const char* name) {
  if (!KerTraceIsOn(DB_TRACE_ID_DB_ITF_MOD_OBJECT)) return;
  uint8_t rec[8 + 64] = {};
  uint32_t id = uint32_t(worker);
  memcpy(rec, &id, 4);
  memcpy(rec + 4, &action, 4);
  size_t n = name ? strnlen(name, 63) : 0;
  if (n) memcpy(rec + 8, name, n);
  KerTraceWriteData(DB_TRACE_ID_DB_ITF_MOD_OBJECT, rec, uint32_t(8 + n + 1));
}

void TraceMsgProc(uint32_t type, uint32_t reference, KER_T_HANDLE worker) {
  if (!KerTraceIsOn(DB_TRACE_ID_DB_ITF_MSG_PROC)) return;
  uint32_t rec[3] = {type, reference, uint32_t(worker)};
  KerTraceWriteData(DB_TRACE_ID_DB_ITF_MSG_PROC, rec, sizeof rec);
}

const char* ModName(const DbModule* m) {
  return m ? m->Name.c_str() : "";
}

// ---- workers ----

void DbModDestroy(void* context) {
  auto* w = static_cast<DbModContext*>(context);
  if (w->Request) KerMessRelease(w->Request);
  DbArenaReset(&w->Arena);
  TraceModObject(w->Handle, DBITF_E_MOD_OBJECT_ACTION_DELETED, "");
  if (!w->Remove && w->Itf) {
    w->Itf->Running.fetch_sub(1);
    std::lock_guard guard(w->Itf->WorkerLock);
    w->Itf->WorkerHandles.erase(w->Handle);
  }
  delete w;
}

void FreeErrorRecord(KerMess* m) {
  if (m && m->UserData) {
    delete static_cast<DbErrorRecord*>(m->UserData);
    m->UserData = nullptr;
  }
}

void DbModFinish(DbModContext* w);
void DbModAbort(DbModContext* w, int code);

// The functions the request left to run after it (see ApiDbItfAfterRequest).
void RunAfter(DbModContext* w) {
  if (w->After.empty()) return;
  std::vector<std::pair<void (*)(void*), void*>> after;
  after.swap(w->After);
  for (auto& [fn, arg] : after) fn(arg);
}

void RunRequest(DbModContext* w) {
  DbItf* itf = w->Itf;
  w->Copy = KerMessCopy(w->Request);
  w->Copy->UserData = w->Request->UserData;  // a rerun shows its error record to the handler
  w->Keep[0] = w->Keep[1] = 0;
  TraceModObject(w->Handle, w->Started ? DBITF_E_MOD_OBJECT_ACTION_START : DBITF_E_MOD_OBJECT_ACTION_INITED,
                 ModName(w->Module));
  w->Started = 1;
  KerMess* m = w->Copy;
  if (m->Group != KER_MESS_GROUP_DB_ITF_MNG) {
    DbModSubscriberBind(w, m);
    TraceMsgProc(DBITF_E_MSG_PROC_TYPE_PROCESING, m->Reference, w->Handle);
    if (w->Module->Desc.Handler) w->Module->Desc.Handler(itf, w->Module->Ctx);
    TraceMsgProc(DBITF_E_MSG_PROC_TYPE_PROCESSED, m->Reference, w->Handle);
  } else if (m->Id == DB_ITF_MNG_MODULE_INIT_REQ) {
    if (w->Module->Desc.Init) w->Module->Desc.Init(itf, w->Module->Ctx);
    w->Module->Inited = 1;
    KerMess* conf = NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_MODULE_INIT_CONF);
    AddU32(&conf, DB_ITF_IE_MODULE_ID, uint32_t(w->Module->Index));
    KerMessSend(conf, w->Module->Registrar);
  } else if (w->Module->Desc.Handler) {
    w->Module->Desc.Handler(itf, w->Module->Ctx);
  }
}

// What a worker does after a request (see TakeNext).
enum class DbNext {
  Run,     // it has its next request
  Rested,  // it put itself among the idle workers: it must not touch its context any more
  Report,  // it tells the DBItf thread (which rests it or ends it)
};

DbNext TakeNext(DbItf* itf, DbModContext* w);

// Run function of a worker on a preemption thread: runs its request, then the next runnable one as
// long as there is one, then rests among the idle workers; it reports to the DBItf thread only when
// it may not rest (too many idle, shutting down) or its request unwound.
int DbModStep(KerSchedObject* object) {
  KerThreadRunSeparateQueue(object);
  auto* w = static_cast<DbModContext*>(KerGetContext());
  if (!w || !w->Module || !w->Request || w->Closing) return 0;
  for (;;) {
    auto* record = static_cast<DbErrorRecord*>(w->Request->UserData);
    if (record && record->Runs > 1) {
      // Back-off before a rerun: 20, 40 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(10u << (record->Runs - 1)));
    }
    t_worker = w;
    DbArenaBind(&w->Arena);
    w->Running = 1;
    w->Run = g_requestRuns.fetch_add(1, std::memory_order_relaxed) + 1;
    w->HandedOff = false;
    int code = -1;
    try {
      RunRequest(w);
    } catch (const DbModUnwind& unwind) {
      code = unwind.Code;
    }
    if (code >= 0) {
      DbModAbort(w, code);
      return 0;
    }
    DbModFinish(w);
    DbNext next = TakeNext(w->Itf, w);
    if (next == DbNext::Rested) return 0;  // another thread may give it work and schedule it already
    if (next == DbNext::Report) break;
  }
  KerMess* done = NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_MOD_OBJECT_FINISHED);
  KerMessSend(done, w->Itf->Thread);  // the last touch: the DBItf thread may reuse the worker at once
  return 0;
}

void EndOpenTransaction(DbModContext* w, bool send) {
  if (w->Depth <= 0) return;
  DbItf* itf = w->Itf;
  w->Depth = 0;
  if (send && itf->State.load() != DBITF_E_STATE_TERMINATE_MODULES) {
    for (uint32_t s = 0; s < 2; ++s) {
      if (!w->Txn[s]) continue;
      try {
        itf->Slots[s].Ops->End(itf->Slots[s].Instance, w->Txn[s], w->RollbackRequested ? 1 : 0);
      } catch (const DbModUnwind&) {
        // The connection is dropped below.
        w->Closing = 1;
      }
    }
  }
  w->Txn[0] = w->Txn[1] = nullptr;
  KerMessHoldEnd();
}

void ReleaseRequestEnd(DbModContext* w, DbArena* bound) {
  w->ErrorText.clear();
  w->ErrorTextSet = 0;
  DbArenaReset(&w->Arena);
  if (w->Copy) {
    w->Copy->UserData = nullptr;
    KerMessRelease(w->Copy);
    w->Copy = nullptr;
  }
  (void)bound;
}

void DbModFinish(DbModContext* w) {
  DbItfCloseIterators(w);
  EndOpenTransaction(w, true);
  for (uint32_t s = 0; s < 2; ++s)
    if (w->Conn[s]) DbItfConnRelease(w, s);
  DbModSubscriberUnbind(w, true);
  ReleaseRequestEnd(w, nullptr);
  KerMess* request = w->Request;
  w->Request = nullptr;
  w->FinishedKind = uint32_t(request->Group) << 16 | request->Id;
  // The request message is released here; its error record, if any, with it.
  FreeErrorRecord(request);
  KerMessRelease(request);
  w->Running = 0;
  t_worker = nullptr;
  DbArenaBind(nullptr);
}

void DbModAbort(DbModContext* w, int code) {
  w->Closing = 1;
  DbItfCloseIterators(w);  // their results are freed on an abort too
  if (w->Depth > 0) {
    w->Depth = 0;
    w->Txn[0] = w->Txn[1] = nullptr;
    KerMessHoldEnd();
  }
  for (uint32_t s = 0; s < 2; ++s) {
    if (w->Conn[s]) {
      DbItfConnRelease(w, s);
    } else if (w->ClassIndex[s] >= 0) {
      DbPoolClass& c = w->Itf->Slots[s].Classes[w->ClassIndex[s]];
      if (c.Sem) c.Sem->release();
      w->ClassIndex[s] = -1;
    }
  }
  DbModSubscriberUnbind(w, false);
  ReleaseRequestEnd(w, nullptr);
  RunAfter(w);
  KerMess* ex = NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_MOD_OBJECT_EXCEPTION);
  uint32_t c = uint32_t(code);
  memcpy(KerMessPayload(ex), &c, 4);
  ex->Len = 4;
  w->Running = 0;
  t_worker = nullptr;
  DbArenaBind(nullptr);
  KerMessSend(ex, w->Itf->Thread);
}

void WorkerScheduleNow(DbModContext* w) {
  TraceModObject(w->Handle, DBITF_E_MOD_OBJECT_ACTION_SCHEDULED, ModName(w->Module));
  if (KerHandleLookup(w->Handle)) KerThreadSchedule(w->Object);
}

// Dispatch lock held (on the DBItf thread): the worker, given its request, is scheduled once the
// lock is let go (see DispatchGuard).
void WorkerSchedule(DbModContext* w) {
  w->Itf->ToSchedule.push_back(w);
}

// Holds the dispatch lock. The workers given work under it are scheduled when the outermost guard
// lets it go: waking a thread often costs the waker its processor, and a DBItf thread that lost it
// while holding the lock held up every worker finishing a request for a scheduling period.
class DispatchGuard {
 public:
  explicit DispatchGuard(DbItf* itf) : itf_(itf) { itf_->Dispatch.lock(); }
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;
  ~DispatchGuard() {
    if (!itf_->Dispatch.Outermost() || itf_->ToSchedule.empty()) {
      itf_->Dispatch.unlock();
      return;
    }
    std::vector<DbModContext*> wake;
    wake.swap(itf_->ToSchedule);
    itf_->Dispatch.unlock();
    for (DbModContext* w : wake) WorkerScheduleNow(w);
  }

 private:
  DbItf* itf_;
};

void WorkerDestroy(DbItf* itf, DbModContext* w) {
  {
    std::lock_guard guard(itf->WorkerLock);
    itf->WorkerHandles.erase(w->Handle);
  }
  w->Remove = 1;
  itf->Running.fetch_sub(1);
  w->Module = nullptr;
  KerHandleClose(w->Handle);
}

// Registers a preemptive scheduling object running `run` on `context`, destroyed by `destroy`;
// returns its handle (0 when registration failed) and the object through `object`.
KER_T_HANDLE RegisterPreemptive(int (*run)(KerSchedObject*), void (*destroy)(void*), void* context,
                                const char* name, KER_T_HANDLE owner, KerSchedObject** object) {
  KerSchedObject* so = KerSchedObjectAlloc();
  KerSchedObjectSetRunFunction(so, run);
  KerSchedObjectOps ops;
  KerSchedObjectOpsInit(&ops);
  ops.Destroy = destroy;
  KerSchedObjectSetOps(so, &ops, context);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = name;
  d.Owner = owner;
  *object = so;
  KER_T_HANDLE h = KerSchedObjectRegister(so, &d);
  if (h) KerSchedObjectSetPreemptive(h);
  return h;
}

DbModContext* WorkerCreate(DbItf* itf) {
  auto* w = new DbModContext();
  DbArenaInit(&w->Arena);
  w->Itf = itf;
  KerSchedObject* so = nullptr;
  // Owned by the DBItf thread also when a sender's post makes it: a worker ends with the layer,
  // never with the object that happened to post.
  KER_T_HANDLE h = RegisterPreemptive(DbModStep, DbModDestroy, w, "DbMod", itf->Thread, &so);
  if (!h) {
    delete w;
    return nullptr;
  }
  w->Handle = h;
  w->Object = so;
  {
    std::lock_guard guard(itf->WorkerLock);
    itf->WorkerHandles.insert(h);
  }
  itf->Running.fetch_add(1);
  TraceModObject(h, DBITF_E_MOD_OBJECT_ACTION_CREATED, "");
  return w;
}

bool PermitWaiters(DbItf* itf);
bool TakeWaiting(DbItf* itf, DbModContext* w);

// The idle workers, last in first out: the worker that rested last is the warmest, and so is the
// connection it takes again (its server process has just run). Taking the oldest instead made a lone
// caller's requests alternate between workers and connections that had each gone cold. Dispatch
// lock held.
void IdlePush(DbItf* itf, DbModContext* w) {
  itf->IdleWorkers.push_front(w);
  itf->IdleCount.fetch_add(1, std::memory_order_seq_cst);
}

DbModContext* IdlePop(DbItf* itf) {
  if (itf->IdleWorkers.empty()) return nullptr;
  DbModContext* w = itf->IdleWorkers.front();
  itf->IdleWorkers.pop_front();
  itf->IdleCount.fetch_sub(1, std::memory_order_relaxed);
  return w;
}

// Starts the first waiting message on an idle or a new worker; false when there was none or no
// worker. Dispatch lock held.
bool StartWaiting(DbItf* itf) {
  DbModContext* w = IdlePop(itf);
  if (!w && (itf->Running.load() >= itf->MaxRunning || !(w = WorkerCreate(itf)))) return false;
  if (!TakeWaiting(itf, w)) {
    IdlePush(itf, w);
    return false;
  }
  w->Closing = 0;
  WorkerSchedule(w);
  return true;
}

// Requests keep their order: a new one goes behind those already waiting. While a worker sleeps
// waiting for a class permit, a request started on another worker would only wait too, so the
// queue waits for the next worker that finishes. The layer's own requests (start-up and shutdown
// steps) go first and start at once.
void DbModWorkerRun(DbItf* itf, DbModule* module, KerMess* m) {
  DispatchGuard lock(itf);
  bool own = module == itf->Own;
  module->Busy++;
  if (own) {
    itf->WaitingOwn.push_front({m, module});
    itf->OwnWaiting.fetch_add(1);
  } else
    itf->Waiting.Push({m, module});
  if (own || !PermitWaiters(itf)) StartWaiting(itf);
}

int DbItfDispatch(DbItf* itf, KerMess* m) {
  DbModule* module = m->Group < kDbModuleTableSize ? itf->Table[m->Group] : nullptr;
  if (!module) return 0;
  KerMessAddRef(m);
  m->UserData = nullptr;
  bool watched = module->Desc.Parallel && itf->Watching.load() > 0;
  if (module->Desc.Parallel && module != itf->Own &&
      (watched || (itf->IdleCount.load() == 0 && itf->Running.load() >= itf->MaxRunning) || PermitWaiters(itf))) {
    // A worker watches the queue, or none would start it now: the watcher or the first to finish
    // takes it. A worker that stopped watching or rested meanwhile (after its last look at the
    // queue) is seen here, or it sees the message: both look after writing. A watcher that takes a
    // message starts workers for those behind it (see WatchForNext).
    module->Busy++;
    itf->Waiting.Push({m, module});
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (itf->Watching.load(std::memory_order_relaxed) == 0 &&
        (itf->IdleCount.load(std::memory_order_relaxed) > 0 || (watched && itf->Running.load() < itf->MaxRunning))) {
      DispatchGuard lock(itf);
      if (!PermitWaiters(itf)) StartWaiting(itf);
    }
    return 1;
  }
  DispatchGuard lock(itf);
  if (module->Busy > 0 && !module->Desc.Parallel)
    module->Pending.push_back(m);
  else
    DbModWorkerRun(itf, module, m);
  return 1;
}

// Posts a management request to the DbItf's own module.
void MngPost(DbItf* itf, uint16_t id, uint32_t slot = UINT32_MAX) {
  KerMess* m = NewMess(KER_MESS_GROUP_DB_ITF_MNG, id);
  if (slot != UINT32_MAX) {
    AddU32(&m, DBITF_IE_CONNECTOR_TYPE, slot);
    AddU32(&m, DB_ITF_IE_CHECK_DB_ACCESIBILITY_MODE, itf->Slots[slot].Mode);
  }
  m->SrcHandle = itf->Thread;
  DbModWorkerRun(itf, itf->Own, m);
}

// True while a worker sleeps waiting for a class permit. A request started on another worker then
// would only wait too: it stays queued until a worker finishes one (each such wait and wake costs
// two thread switches per request once workers outnumber permits).
bool PermitWaiters(DbItf* itf) {
  for (DbSlot& s : itf->Slots)
    for (DbPoolClass& c : s.Classes)
      if (c.Sem && c.Sem->sleepers() > 0) return true;
  return false;
}

// Gives the worker the first waiting message; false when there is none. Dispatch lock held.
bool TakeWaiting(DbItf* itf, DbModContext* w) {
  DbWaitingMess next;
  if (!itf->WaitingOwn.empty()) {
    next = itf->WaitingOwn.front();
    itf->WaitingOwn.pop_front();
    itf->OwnWaiting.fetch_sub(1);
  } else if (!itf->Waiting.Pop(&next)) {
    return false;
  }
  w->Request = next.Mess;
  w->Module = next.Module;
  return true;
}

// On a worker with nothing to run: it rests among the idle workers, without a message to the DBItf
// thread, unless the layer shuts down or enough rest already (then it reports, and the DBItf thread
// ends it). A message queued without the lock while it looked is taken after all. Dispatch lock held.
DbNext Rest(DbItf* itf, DbModContext* w) {
  if (itf->Terminating.load() || itf->Running.load() > itf->MaxIdle) return DbNext::Report;
  TraceModObject(w->Handle, DBITF_E_MOD_OBJECT_ACTION_QUEUED, "");
  IdlePush(itf, w);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!w->HandedOff && TakeWaiting(itf, w)) {
    IdlePop(itf);  // itself: nobody took it while the lock was held
    return DbNext::Run;
  }
  if (!itf->Waiting.Empty()) itf->RestsWithWork.fetch_add(1, std::memory_order_relaxed);
  return DbNext::Rested;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A lone caller's next request follows the answer to its last one within tens of microseconds (its
// thread wakes, takes the answer and posts again). A worker of a parallel module that has just
// finished watches the queue that long before it rests, and senders queue for it instead of starting
// another worker: taking the request here spares waking a pool thread for it, and the request finds
// this worker's connection. The looks after the watch ends pair with the sender's look at Watching
// after its push (see DbItfDispatch): the final one takes a request that came as the watch ended,
// and requests that queued behind the one taken (a burst, which other workers would have started
// at once) get workers of their own.
DbItf::WatchRecord& WatchAfter(DbItf* itf, uint32_t kind) {
  return itf->WatchAfter[((kind >> 16) * 31u + (kind & 0xffffu)) % DbItf::kWatchKinds];
}

bool WatchPays(DbItf::WatchRecord& r) {
  return r.Misses.load(std::memory_order_relaxed) < kWatchMissesInARow ||
         r.Skips.fetch_add(1, std::memory_order_relaxed) % kWatchProbeEvery == 0;
}

bool WatchForNext(DbItf* itf, DbItf::WatchRecord& after, DbWaitingMess* next) {
  itf->Watching.fetch_add(1, std::memory_order_seq_cst);
  auto end = std::chrono::steady_clock::now() + kWatchForNext;
  bool taken = false;
  while (!(taken = itf->Waiting.Pop(next)) && !itf->Terminating.load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now() < end)
    CpuRelax();
  itf->Watching.fetch_sub(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  itf->Watches.fetch_add(1, std::memory_order_relaxed);
  if (taken) {
    itf->WatchHits.fetch_add(1, std::memory_order_relaxed);
    after.Misses.store(0, std::memory_order_relaxed);
  } else {
    after.Misses.fetch_add(1, std::memory_order_relaxed);
  }
  if (!taken && !itf->Waiting.Pop(next)) return false;
  if (!itf->Waiting.Empty()) {
    DispatchGuard lock(itf);
    while (!PermitWaiters(itf) && StartWaiting(itf)) {
    }
  }
  return true;
}

// The functions the request left to run after it, on a worker of a parallel module that looks at
// the queue next: meanwhile it counts as watching, so a request they post (a lone caller's next
// one, answered on this thread) is queued for this worker instead of waking another, and this
// worker takes it at once. Requests queued behind it get workers of their own, as after a watch.
bool RunAfterWatching(DbItf* itf, DbModContext* w, DbWaitingMess* next) {
  if (w->After.empty()) return false;
  itf->Watching.fetch_add(1, std::memory_order_seq_cst);
  RunAfter(w);
  itf->Watching.fetch_sub(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!itf->Waiting.Pop(next)) return false;
  if (!itf->Waiting.Empty()) {
    DispatchGuard lock(itf);
    while (!PermitWaiters(itf) && StartWaiting(itf)) {
    }
  }
  return true;
}

// On the worker after a request: the next message of its module, else the first waiting
// one, else it rests. The module's busy count drops when the worker leaves it.
DbNext TakeNext(DbItf* itf, DbModContext* w) {
  DbModule* module = w->Module;
  bool parallel = module && module->Desc.Parallel && module != itf->Own && itf->OwnWaiting.load() == 0;
  if (!parallel || w->HandedOff || itf->Terminating.load()) RunAfter(w);
  if (itf->Terminating.load()) return DbNext::Report;
  TraceModObject(w->Handle, DBITF_E_MOD_OBJECT_ACTION_FINISHED, ModName(module));
  if (parallel) {
    // A parallel module has no pending queue, and no message of the layer's own comes first: no lock.
    module->Busy--;
    w->Module = nullptr;
    DbWaitingMess next;
    DbItf::WatchRecord& after = WatchAfter(itf, w->FinishedKind);
    if (!w->HandedOff && (RunAfterWatching(itf, w, &next) || itf->Waiting.Pop(&next) ||
                          (WatchPays(after) && WatchForNext(itf, after, &next)))) {
      w->Request = next.Mess;
      w->Module = next.Module;
      return DbNext::Run;
    }
    DispatchGuard lock(itf);
    return Rest(itf, w);
  }
  DispatchGuard lock(itf);
  if (module && !module->Pending.empty()) {
    w->Request = module->Pending.front();
    module->Pending.pop_front();
    return DbNext::Run;
  }
  if (module) module->Busy--;
  w->Module = nullptr;
  // A worker that handed its permit on rests until it is given work.
  if (!w->HandedOff && TakeWaiting(itf, w)) return DbNext::Run;
  return Rest(itf, w);
}

// On the DBItf thread, for a worker that reported FINISHED (its module already left).
void NextWaiting(DbItf* itf, DbModContext* w) {
  DispatchGuard lock(itf);
  if (!w->HandedOff && !PermitWaiters(itf) && TakeWaiting(itf, w)) {
    WorkerSchedule(w);
    return;
  }
  if (itf->Running.load() <= itf->MaxIdle) {
    TraceModObject(w->Handle, DBITF_E_MOD_OBJECT_ACTION_QUEUED, "");
    w->Module = nullptr;
    IdlePush(itf, w);
  } else {
    WorkerDestroy(itf, w);
  }
}

void RequestDropped(DbItf* itf, DbModule* module, KerMess* m, int code) {
  itf->Dropped.fetch_add(1);
  KerLogText(1, "DbItf: request %u/%u of module %s dropped after %u runs\n", unsigned(m->Group), unsigned(m->Id),
             ModName(module), kDbMaxReruns + 1);
  (void)code;
}

void ShutdownStep(DbItf* itf, uint16_t id) {
  if (id == DB_ITF_MNG_UNSUBSCRIBE_ALL_CONF && itf->State.load() == DBITF_E_STATE_SUBSCRIBE_EXIT) {
    itf->State.store(DBITF_E_STATE_TABLES_EXIT);
    MngPost(itf, DB_ITF_MNG_TABLES_EXIT_REQ);
  } else if (id == DB_ITF_MNG_TABLES_EXIT_CONF && itf->State.load() == DBITF_E_STATE_TABLES_EXIT) {
    itf->State.store(DBITF_E_STATE_TERMINATED);
  }
}

void WorkerEvent(DbItf* itf, KerMess* m) {
  DbModContext* w = DbModContextGet(m->SrcHandle);
  if (!w) return;
  DispatchGuard lock(itf);
  DbModule* module = w->Module;
  if (m->Id == DB_ITF_MNG_MOD_OBJECT_FINISHED) {
    if (itf->Terminating.load()) {
      if (module) module->Busy--;
      w->Module = nullptr;
      WorkerDestroy(itf, w);
      return;
    }
    NextWaiting(itf, w);
    return;
  }
  // MOD_OBJECT_EXCEPTION
  uint32_t code = 0;
  if (m->Len >= 4) memcpy(&code, KerMessPayload(m), 4);
  TraceModObject(w->Handle, DBITF_E_MOD_OBJECT_ACTION_EXCEPTION, ModName(module));
  KerMess* request = w->Request;
  w->Request = nullptr;
  if (module) module->Busy--;
  WorkerDestroy(itf, w);
  if (itf->Terminating.load()) {
    FreeErrorRecord(request);
    KerMessRelease(request);
    int32_t state = itf->State.load();
    if (state == DBITF_E_STATE_SUBSCRIBE_EXIT) ShutdownStep(itf, DB_ITF_MNG_UNSUBSCRIBE_ALL_CONF);
    else if (state == DBITF_E_STATE_TABLES_EXIT) ShutdownStep(itf, DB_ITF_MNG_TABLES_EXIT_CONF);
    return;
  }
  if (code == 2) {
    FreeErrorRecord(request);
    KerMessRelease(request);
    DbModFatal(itf);
    return;
  }
  auto* record = static_cast<DbErrorRecord*>(request->UserData);
  if (!record) request->UserData = record = new DbErrorRecord{int32_t(code), 0};
  record->Code = int32_t(code);
  record->Runs++;
  if (code != 0 || record->Runs > kDbMaxReruns) {
    RequestDropped(itf, module, request, int(code));
    DbModSubscriberAbandon(itf, module, request);
    FreeErrorRecord(request);
    KerMessRelease(request);
    return;
  }
  // Run again from the start; a serialised module keeps its order.
  if (module) {
    if (module->Busy > 0 && !module->Desc.Parallel)
      module->Pending.push_front(request);
    else
      DbModWorkerRun(itf, module, request);
  } else {
    KerMessRelease(request);
  }
}

void ReadyEnter(DbItf* itf) {
  itf->State.store(DBITF_E_STATE_READY);
  KerSetReady(1);
  std::vector<DbModule*> ready;
  {
    std::lock_guard lock(itf->Lock);
    ready = itf->ReadyList;
  }
  for (DbModule* module : ready) {
    KerMess* m = NewMess(module->Desc.Id, module->ReadyId);
    KerMessSendFrom(m, itf->Thread, itf->Thread);
  }
  DbItfMinuteTimerStart(itf);
  if (itf->DbTerminate) MngPost(itf, DB_ITF_MNG_SCHEMA_GET_HASH_REQ);
  if (void (*ready)(DbItf*) = g_readyHook.load()) ready(itf);
}

void CheckAccess(DbItf* itf, uint32_t mode) {
  for (DbSlot& s : itf->Slots) {
    if (!SlotUsed(s)) continue;
    s.Mode = mode;
    s.Accessible = 0;
    MngPost(itf, DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_REQ, s.Index);
  }
}

bool AllAccessible(DbItf* itf) {
  for (DbSlot& s : itf->Slots)
    if (SlotUsed(s) && !s.Accessible) return false;
  return true;
}

void RetryLater(DbItf* itf, uint32_t slot) {
  if (slot >= 2) return;
  DbSlot& s = itf->Slots[slot];
  if (!s.Retry) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = 1000;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = itf->Thread;
    spec.Message = NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_RETRY);
    spec.Message->SrcHandle = itf->Thread;
    AddU32(&spec.Message, DBITF_IE_CONNECTOR_TYPE, slot);
    s.Retry = KerMessTimerCreate(&spec);
  }
  if (s.Retry) KerMessTimerStartPeriod(s.Retry, 1000);
}

void RetryDestroy(DbSlot& s) {
  KerMessTimerDestroy(s.Retry);
  s.Retry = nullptr;
}

void MngHandle(DbItf* itf, KerMess* m) {
  bool live = !itf->Terminating.load();
  switch (m->Id) {
    case DB_ITF_MNG_LOCAL_SCHEMA_INITED:
      if (!live) break;
      itf->State.store(DBITF_E_STATE_CHECK_DB_ACCESSIBILITY_BEFORE_UPDATE);
      CheckAccess(itf, DBITF_E_CHECK_DB_ACCESSIBILITY_MODE_BEFORE_UPDATE);
      break;
    case DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_OK: {
      uint32_t slot = U32Of(m, DBITF_IE_CONNECTOR_TYPE, 0);
      if (slot < 2) {
        itf->Slots[slot].Accessible = 1;
        RetryDestroy(itf->Slots[slot]);
      }
      if (!live || !AllAccessible(itf)) break;
      if (itf->State.load() == DBITF_E_STATE_CHECK_DB_ACCESSIBILITY_BEFORE_UPDATE) {
        itf->State.store(DBITF_E_STATE_CREATE_FUNDAMENTAL_TABLES);
        MngPost(itf, DB_ITF_MNG_CREATE_FUNDAMENTAL_TABLES_REQ);
      } else if (itf->State.load() == DBITF_E_STATE_CHECK_DB_ACCESSIBILITY_BEFORE_READY) {
        itf->State.store(DBITF_E_STATE_APP_INIT);
        MngPost(itf, DB_ITF_MNG_APP_INIT_REQ);
      }
      break;
    }
    case DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_FAILED:
      if (itf->DbTerminate) {
        DbItfExitStatusSet(-1);
        void (*stop)() = g_stopHook.load();
        if (stop) stop(); else KerRequestStop();
        break;
      }
      RetryLater(itf, U32Of(m, DBITF_IE_CONNECTOR_TYPE, 0));
      break;
    case DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_RETRY: {
      uint32_t slot = U32Of(m, DBITF_IE_CONNECTOR_TYPE, 0);
      if (live && slot < 2) MngPost(itf, DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_REQ, slot);
      break;
    }
    case DB_ITF_MNG_CREATE_FUNDAMENTAL_TABLES_CONF:
      if (!live) break;
      itf->State.store(DBITF_E_STATE_CONN_INIT_SCHEMA);
      MngPost(itf, DB_ITF_MNG_CONN_SCHEMA_INIT_REQ);
      break;
    case DB_ITF_MNG_CONN_SCHEMA_INIT_CONF:
      if (!live) break;
      itf->State.store(DBITF_E_STATE_CONN_CHECK_DATA);
      MngPost(itf, DB_ITF_MNG_CONN_DATA_UPGRADE_REQ);
      break;
    case DB_ITF_MNG_CONN_DATA_UPGRADE_CONF:
      if (!live) break;
      itf->State.store(DBITF_E_STATE_TABLES_INIT);
      MngPost(itf, DB_ITF_MNG_TABLES_INIT_REQ);
      break;
    case DB_ITF_MNG_TABLES_INIT_CONF: {
      if (!live) break;
      itf->State.store(DBITF_E_STATE_INIT_MODULES);
      itf->Index.clear();
      itf->InitsPending = 0;
      for (DbModule* module : itf->Modules) {
        module->Index = int32_t(itf->Index.size());
        itf->Index.push_back(module);
        if (module->Desc.Init) {
          KerMess* req = NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_MODULE_INIT_REQ);
          AddU32(&req, DB_ITF_IE_MODULE_ID, uint32_t(module->Index));
          KerMessSendFrom(req, module->Registrar, itf->Thread);
          itf->InitsPending++;
        } else {
          module->Inited = 1;
        }
      }
      if (!itf->InitsPending) KerMessSendFrom(NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_MODULE_ALL_INITED),
                                              itf->Thread, itf->Thread);
      break;
    }
    case DB_ITF_MNG_MODULE_INIT_REQ: {
      uint32_t index = U32Of(m, DB_ITF_IE_MODULE_ID, UINT32_MAX);
      if (index >= itf->Index.size()) break;
      KerMessAddRef(m);
      m->UserData = nullptr;
      DbModWorkerRun(itf, itf->Index[index], m);
      break;
    }
    case DB_ITF_MNG_MODULE_INIT_CONF:
      if (itf->InitsPending && --itf->InitsPending == 0)
        KerMessSendFrom(NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_MODULE_ALL_INITED), itf->Thread, itf->Thread);
      break;
    case DB_ITF_MNG_MODULE_ALL_INITED:
      if (!live) break;
      itf->State.store(DBITF_E_STATE_SUBSCRIBE_START);
      // With a change listener, its first LISTEN answers SUBSCRIBE_READY.
      if (DbModule* notifier = itf->NotifierModule.load())
        KerMessSendFrom(NewMess(notifier->Desc.Id, itf->NotifierId), itf->Thread, itf->Thread);
      else
        KerMessSendFrom(NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_SUBSCRIBE_READY), itf->Thread, itf->Thread);
      break;
    case DB_ITF_MNG_SUBSCRIBE_READY:
      if (itf->State.load() != DBITF_E_STATE_SUBSCRIBE_START) break;
      for (DbSlot& s : itf->Slots)
        if (SlotUsed(s)) s.Ops->SubscribeReady(s.Instance);
      if (!live) break;
      itf->State.store(DBITF_E_STATE_CHECK_DB_ACCESSIBILITY_BEFORE_READY);
      CheckAccess(itf, DBITF_E_CHECK_DB_ACCESSIBILITY_MODE_BEFORE_READY);
      break;
    case DB_ITF_MNG_APP_INIT_CONF:
      if (live) ReadyEnter(itf);
      break;
    case DB_ITF_MNG_MOD_OBJECT_FINISHED:
    case DB_ITF_MNG_MOD_OBJECT_EXCEPTION:
      WorkerEvent(itf, m);
      break;
    case DB_ITF_MNG_UNSUBSCRIBE_ALL_CONF:
    case DB_ITF_MNG_TABLES_EXIT_CONF:
      ShutdownStep(itf, m->Id);
      break;
    case DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_ON:
    case DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_OFF:
    case DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_DESTROYED:
      DbHandleMonMessage(itf, m);
      break;
    case DB_ITF_MNG_UNSUBSCRIBE_HANDLE_REQ:
      if (!live) break;
      KerMessAddRef(m);
      m->UserData = nullptr;
      DbModWorkerRun(itf, itf->Own, m);
      break;
    case DB_ITF_MNG_SCHEMA_GET_HASH_REQ:
      MngPost(itf, DB_ITF_MNG_SCHEMA_GET_HASH_REQ);
      break;
    case DB_ITF_MNG_MINUTE_TIMER:
      if (live) MngPost(itf, DB_ITF_MNG_MINUTE_TIMER);
      break;
    case DB_ITF_MNG_SCHEMA_GET_HASH_CONF: {
      DbItfSchemeFileWrite(m);
      void (*stop)() = g_stopHook.load();
      if (stop) stop(); else KerRequestStop();
      break;
    }
    default:
      break;
  }
}

// The DbItf's own module: the management service on a worker.
void OwnHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  auto reply = [&](uint16_t id, int slot = -1) {
    KerMess* r = NewMess(KER_MESS_GROUP_DB_ITF_MNG, id);
    if (slot >= 0) AddU32(&r, DBITF_IE_CONNECTOR_TYPE, uint32_t(slot));
    KerMessSend(r, itf->Thread);
  };
  if (m->Group == KER_MESS_GROUP_DB_ITF) {
    DbItfDescriptorReply(itf, m);
    return;
  }
  switch (m->Id) {
    case DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_REQ: {
      if (itf->Terminating.load()) return;
      uint32_t slot = U32Of(m, DBITF_IE_CONNECTOR_TYPE, 0);
      if (slot >= 2 || !SlotUsed(itf->Slots[slot])) return;
      int ok = itf->Slots[slot].Ops->CheckAccess(itf->Slots[slot].Instance, 0);
      reply(ok ? DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_OK : DB_ITF_MNG_CHECK_DB_ACCESSIBILITY_FAILED, int(slot));
      return;
    }
    case DB_ITF_MNG_CREATE_FUNDAMENTAL_TABLES_REQ:
      DbItfUpgradeLockCreate(itf);
      reply(DB_ITF_MNG_CREATE_FUNDAMENTAL_TABLES_CONF);
      return;
    case DB_ITF_MNG_CONN_SCHEMA_INIT_REQ:
      for (DbSlot& s : itf->Slots)
        if (SlotUsed(s)) s.Ops->ConnSchemaInit(s.Instance);
      reply(DB_ITF_MNG_CONN_SCHEMA_INIT_CONF);
      return;
    case DB_ITF_MNG_CONN_DATA_UPGRADE_REQ:
      DbItfDataUpgrade(itf);
      return;
    case DB_ITF_MNG_TABLES_INIT_REQ:
      DbNodeRegister(itf);
      DbInstanceFanoutFill(itf);
      for (DbSlot& s : itf->Slots)
        if (SlotUsed(s)) s.Ops->TablesInit(itf, s.Instance);
      reply(DB_ITF_MNG_TABLES_INIT_CONF);
      return;
    case DB_ITF_MNG_APP_INIT_REQ:
      DbItfAppInit(itf);
      return;
    case DB_ITF_MNG_UNSUBSCRIBE_HANDLE_REQ:
      DbUnsubscribeHandle(itf, m);
      return;
    case DB_ITF_MNG_UNSUBSCRIBE_ALL_REQ:
      DbSubscriptionsCloseAll(itf);
      reply(DB_ITF_MNG_UNSUBSCRIBE_ALL_CONF);
      return;
    case DB_ITF_MNG_TABLES_EXIT_REQ:
      for (DbSlot& s : itf->Slots)
        if (SlotUsed(s)) s.Ops->TablesExit(itf, s.Instance);
      DbItfActiveRowRemove(itf);
      reply(DB_ITF_MNG_TABLES_EXIT_CONF);
      return;
    case DB_ITF_MNG_SCHEMA_GET_HASH_REQ:
      DbItfSchemaHashReply(itf, m);
      return;
    case DB_ITF_MNG_MINUTE_TIMER:
      DbSchedMinuteRun(itf);
      return;
    default:
      return;
  }
}

// ---- the thread ----

uint32_t ContextSize() {
  return sizeof(DbItf*);
}

DbItf* ItfOf(void* context) {
  return *static_cast<DbItf**>(context);
}

int DbTerminateArgument() {
  FILE* f = fopen("/proc/self/cmdline", "rb");
  if (!f) return 0;
  char buffer[8192];
  size_t n = fread(buffer, 1, sizeof buffer - 1, f);
  fclose(f);
  buffer[n] = 0;
  for (size_t i = 0; i < n; i += strlen(buffer + i) + 1)
    if (strcmp(buffer + i, "--db-terminate") == 0) return 1;
  return 0;
}

void FlushObjectCreate(DbItf* itf, DbSlot* slot);

void Create(void* context, void* init) {
  auto* itf = new DbItf();
  *static_cast<DbItf**>(context) = itf;
  const auto* block = static_cast<const DbItfInit*>(init);
  itf->Thread = KerGetCurrentHandle();
  itf->DbTerminate = uint32_t(DbTerminateArgument());
  DirectOpen(itf);
  itf->Subs = DbSubStateCreate(itf);
  for (uint32_t i = 0; i < 2; ++i) itf->Slots[i].Index = i;
  itf->State.store(DBITF_E_STATE_ALLOC_CONNECTOR_DATA);
  for (uint32_t i = 0; block && i < block->ConnectorCount && i < 4; ++i) {
    const DbItfConnectorEntry& e = block->Connectors[i];
    if (e.Slot >= 2 || !e.Ops) continue;
    DbSlot& s = itf->Slots[e.Slot];
    s.Ops = e.Ops;
    s.Instance = e.Ops->Create(itf, e.Config);
    if (e.FreeConfig) e.FreeConfig(e.Config);
    FlushObjectCreate(itf, &s);
  }
  if (block) itf->Standby = block->Standby;
  if (block) itf->RefuseIncompatible = block->RefuseIncompatibleSchema;
  if (block && block->AppInitOps) {
    itf->AppInitOps = block->AppInitOps;
    itf->AppInitArg = block->AppInitArg;
  }
  itf->State.store(DBITF_E_STATE_REGISTER_MODULES);
  DbModDesc own{};
  own.Id = KER_MESS_GROUP_DB_ITF;
  own.Name = "DbItf";
  own.Handler = OwnHandler;
  own.CtxSize = 48;
  own.Parallel = 1;
  DbItfModuleAdd(itf, &own);
  itf->Own = itf->Table[KER_MESS_GROUP_DB_ITF];
  for (DbSlot& s : itf->Slots)
    if (SlotUsed(s)) s.Ops->ModuleRegister(itf, s.Instance);
  if (block && block->ModulesRegister) block->ModulesRegister(itf);
  itf->State.store(DBITF_E_STATE_INIT_CONNECTOR);
  for (DbSlot& s : itf->Slots)
    if (SlotUsed(s)) s.Ops->InitConnector(s.Instance, nullptr);
  KerPortsCreate(0, 0);
  KerSetReady(0);
  KerServeTypeId(KER_THREAD_TYPE_DB, 1);
}

void Destroy(void* context) {
  DbItf* itf = ItfOf(context);
  if (!itf) return;
  DirectClose(itf);
  for (DbModule* module : itf->Modules) {
    if (module->Inited && module->Desc.Exit) module->Desc.Exit(module->Ctx);
    for (KerMess* m : module->Pending) KerMessRelease(m);
    free(module->Ctx);
    delete module;
  }
  for (const DbWaitingMess& waiting : itf->WaitingOwn) KerMessRelease(waiting.Mess);
  for (DbWaitingMess waiting; itf->Waiting.Pop(&waiting);) KerMessRelease(waiting.Mess);
  DbSubStateDestroy(itf->Subs);
  DbItfAppInitRelease(itf);
  for (DbSlot& s : itf->Slots) {
    if (!SlotUsed(s)) continue;
    for (void* conn : s.Idle.TakeAll()) s.Ops->ConnClose(s.Instance, conn);
    RetryDestroy(s);
    s.Ops->Destroy(s.Instance);
    for (DbPoolClass& c : s.Classes) delete c.Sem;
  }
  delete itf;
}

void Terminate(DbItf* itf) {
  DirectClose(itf);  // from here on every request comes through this thread (and is refused)
  itf->State.store(DBITF_E_STATE_TERMINATE_MODULES);
  itf->Terminating.store(1);
  KerMessTimerDestroy(itf->MinuteTimer);
  itf->MinuteTimer = nullptr;
  for (DbSlot& s : itf->Slots) {
    if (!SlotUsed(s)) continue;
    s.Ops->Stop(s.Instance);
    uint32_t waiting = s.Waiters.load();
    if (waiting) s.Returned.release(waiting);
    for (DbPoolClass& c : s.Classes)
      if (c.Sem && c.Waiters.load()) c.Sem->release(c.Waiters.load());
  }
}

// Counts a request that ApiDbItfPost sent through this thread as handled once its handling ends
// (it is then queued for its module behind what came before it).
class ViaThreadDone {
 public:
  ViaThreadDone(DbItf* itf, KerMess* m) : itf_(m->UserData == &g_viaThreadMark ? itf : nullptr) {
    if (itf_) m->UserData = nullptr;
  }
  ViaThreadDone(const ViaThreadDone&) = delete;
  ViaThreadDone& operator=(const ViaThreadDone&) = delete;
  ~ViaThreadDone() {
    if (itf_) itf_->ViaThread.fetch_sub(1, std::memory_order_release);
  }

 private:
  DbItf* itf_;
};

int Handler(void* context, KerMess* m) {
  DbItf* itf = ItfOf(context);
  ViaThreadDone via(itf, m);
  if (DbItfFromMessageBus(m)) return 0;  // the layer's own groups never come from another node
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    for (DbSlot& s : itf->Slots)
      if (SlotUsed(s)) s.Ops->OnSystemMess(s.Instance, m);
    if (KerSystemMessDefault(m) && !itf->Terminating.load()) Terminate(itf);
  } else if (m->Group == KER_MESS_GROUP_DB_ITF) {
    if (!itf->Terminating.load()) {
      if (m->Id == DB_ITF_GET_RECORD_DESC_REQ || m->Id == DB_ITF_GET_PARAMS_DESC_REQ) {
        DbItfDispatch(itf, m);
      } else {
        for (DbSlot& s : itf->Slots)
          if (SlotUsed(s) && s.Ops->OnItfMess(s.Instance, m)) break;
      }
    }
  } else if (m->Group == KER_MESS_GROUP_DB_ITF_MNG) {
    if (DbItfMngSenderTrusted(itf, m)) MngHandle(itf, m);
  } else if (!itf->Terminating.load()) {
    if (!DbItfDispatch(itf, m))
      for (DbSlot& s : itf->Slots)
        if (SlotUsed(s) && s.Ops->OnMess(s.Instance, m)) break;
  }
  if (!itf->Terminating.load()) return 0;
  DispatchGuard lock(itf);
  int32_t state = itf->State.load();
  if (state == DBITF_E_STATE_TERMINATE_MODULES && itf->IdleWorkers.size() == itf->Running.load()) {
    itf->State.store(DBITF_E_STATE_SUBSCRIBE_EXIT);
    if (!itf->UnsubscribeSent) {
      itf->UnsubscribeSent = true;
      MngPost(itf, DB_ITF_MNG_UNSUBSCRIBE_ALL_REQ);
    }
  } else if (state == DBITF_E_STATE_TERMINATED) {
    while (DbModContext* w = IdlePop(itf)) WorkerDestroy(itf, w);
    if (itf->Running.load() == 0) {
      // The flush objects close the idle connections; the slots must outlive them.
      for (DbSlot& s : itf->Slots)
        if (SlotUsed(s) && s.FlushObject) s.Flush.release();
      for (DbSlot& s : itf->Slots)
        if (SlotUsed(s) && s.FlushObject) s.FlushDone.try_acquire_for(std::chrono::seconds(30));
      return 1;
    }
  }
  return 0;
}

// "DbConFlush": waits until the DbItf ends, then closes the slot's idle connections.
struct FlushContext {
  DbItf* Itf;
  DbSlot* Slot;
  int Done;
};

int FlushStep(KerSchedObject*) {
  auto* f = static_cast<FlushContext*>(KerGetContext());
  if (!f || f->Done) return 0;
  f->Slot->Flush.acquire();
  f->Done = 1;
  for (void* conn : f->Slot->Idle.TakeAll()) f->Slot->Ops->ConnClose(f->Slot->Instance, conn);
  f->Slot->FlushObject = 0;
  f->Slot->FlushDone.release();  // the last touch of the slot
  KerHandleClose(KerGetCurrentHandle());
  return 0;
}

void FlushDestroy(void* context) {
  delete static_cast<FlushContext*>(context);
}

void FlushObjectCreate(DbItf* itf, DbSlot* slot) {
  auto* f = new FlushContext{itf, slot, 0};
  KerSchedObject* so = nullptr;
  KER_T_HANDLE h = RegisterPreemptive(FlushStep, FlushDestroy, f, "DbConFlush", KER_OWNER_KERNEL, &so);
  if (!h) {
    delete f;
    return;
  }
  slot->FlushObject = 1;
  if (KerHandleLookup(h)) KerThreadSchedule(so);
}

}  // namespace

// ---- semaphore ----

namespace {
long Futex(std::atomic<int32_t>* word, int op, int32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<int32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}
}  // namespace

int32_t DbSemaphore::release(int32_t n) {
  count_.fetch_add(n);
  if (waiters_.load() == 0) return 0;
  long woken = Futex(&count_, FUTEX_WAKE, n, nullptr);
  return woken > 0 ? int32_t(woken) : 0;
}

void DbSemaphore::acquire() {
  for (;;) {
    int32_t c = count_.load();
    if (c > 0) {
      if (count_.compare_exchange_weak(c, c - 1)) return;
      continue;
    }
    waiters_.fetch_add(1);
    Futex(&count_, FUTEX_WAIT, c, nullptr);  // sleeps only while the count is still c
    waiters_.fetch_sub(1);
  }
}

bool DbSemaphore::try_acquire() {
  for (int32_t c = count_.load(); c > 0;)
    if (count_.compare_exchange_weak(c, c - 1)) return true;
  return false;
}

bool DbSemaphore::try_acquire_for(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int32_t c = count_.load();
    if (c > 0) {
      if (count_.compare_exchange_weak(c, c - 1)) return true;
      continue;
    }
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    waiters_.fetch_add(1);
    Futex(&count_, FUTEX_WAIT, c, &ts);
    waiters_.fetch_sub(1);
  }
}

// ---- dispatch lock ----

namespace {
thread_local const char t_lockOwner = 0;  // its address names the thread
constexpr int kLockSpins = 64;
}  // namespace

void DbSpinLock::lock() {
  const void* self = &t_lockOwner;
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  bool held = false;
  for (int spin = 0; spin < kLockSpins && !held; ++spin) {
    int32_t free = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      held = true;
    } else {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  if (!held) {
    // Marked as possibly slept on, so the unlock that frees it wakes one sleeper.
    while (state_.exchange(2, std::memory_order_acquire) != 0) Futex(&state_, FUTEX_WAIT, 2, nullptr);
  }
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

void DbSpinLock::unlock() {
  if (--depth_ > 0) return;
  owner_.store(nullptr, std::memory_order_relaxed);
  if (state_.exchange(0, std::memory_order_release) == 2) Futex(&state_, FUTEX_WAKE, 1, nullptr);
}

// ---- waiting messages ----

DbWaitQueue::DbWaitQueue() : ring_(new Cell[kRing]) {
  for (uint64_t i = 0; i < kRing; ++i) ring_[i].Seq.store(i, std::memory_order_relaxed);
}

DbWaitQueue::~DbWaitQueue() {
  delete[] ring_;
}

// A cell is free for position p when its Seq is p, and holds the message of position p when its Seq
// is p + 1; the taker of position p frees it for position p + kRing. One thread at a time puts in:
// the adder while the list is empty, else a taker moving the list's messages under its lock.
bool DbWaitQueue::RingPush(const DbWaitingMess& m) {
  uint64_t pos = in_.load(std::memory_order_relaxed);
  Cell& cell = ring_[pos % kRing];
  if (cell.Seq.load(std::memory_order_acquire) != pos) return false;  // full
  cell.Mess = m;
  in_.store(pos + 1, std::memory_order_relaxed);
  cell.Seq.store(pos + 1, std::memory_order_release);
  return true;
}

bool DbWaitQueue::RingPop(DbWaitingMess* m) {
  uint64_t pos = out_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = ring_[pos % kRing];
    uint64_t seq = cell.Seq.load(std::memory_order_acquire);
    if (seq == pos + 1) {
      if (out_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        *m = cell.Mess;
        cell.Seq.store(pos + kRing, std::memory_order_release);
        return true;
      }
    } else if (seq < pos + 1) {
      return false;  // empty
    } else {
      pos = out_.load(std::memory_order_relaxed);  // another taker took it
    }
  }
}

bool DbWaitQueue::Empty() const {
  uint64_t pos = out_.load(std::memory_order_relaxed);
  return ring_[pos % kRing].Seq.load(std::memory_order_acquire) != pos + 1 &&
         spilled_.load(std::memory_order_acquire) == 0;
}

void DbWaitQueue::Push(const DbWaitingMess& m) {
  std::lock_guard adder(pushLock_);
  if (spilled_.load(std::memory_order_acquire) == 0 && RingPush(m)) return;
  std::lock_guard guard(spillLock_);
  spill_.push_back(m);
  spilled_.fetch_add(1, std::memory_order_release);
}

bool DbWaitQueue::Pop(DbWaitingMess* m) {
  // The ring's messages came before any of the list's: the list fills only while the ring is full,
  // and the ring again only once the list is empty. So while the lock is held and the list holds
  // any, the ring gets no more, and what it still holds goes first (it may have filled again since
  // the look above).
  if (RingPop(m)) return true;
  if (spilled_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard guard(spillLock_);
  if (RingPop(m)) return true;
  if (spill_.empty()) return false;
  *m = spill_.front();
  spill_.pop_front();
  // What follows moves into the ring, where the other takers find it without the lock. The adder
  // puts nothing into the ring meanwhile: it sees the list's count above 0 until all has moved.
  uint32_t moved = 1;
  for (; !spill_.empty() && RingPush(spill_.front()); ++moved) spill_.pop_front();
  spilled_.fetch_sub(moved, std::memory_order_release);
  return true;
}

// ---- idle connections ----

namespace {
// Orders the idle connections by when they went idle. Read at every statement, so the processor's
// cycle counter where there is one (the clock costs a system call on some virtual machines); a
// counter a little off between processors only changes which idle connection goes out first.
int64_t IdleStamp() {
#if defined(__x86_64__)
  return int64_t(__builtin_ia32_rdtsc());
#else
  return std::chrono::steady_clock::now().time_since_epoch().count();
#endif
}
}  // namespace

void DbIdlePool::Put(void* conn, int32_t* cell) {
  int64_t now = IdleStamp();
  auto claim = [&](uint32_t i) {
    void* empty = nullptr;
    if (!cells_[i].Conn.compare_exchange_strong(empty, conn)) return false;
    cells_[i].Since.store(now, std::memory_order_relaxed);
    // Sequentially consistent with the slot's waiter count: a worker that announced itself as
    // waiting finds this connection, or the one putting it back sees the waiter.
    uint32_t used = used_.load();
    while (used < i + 1 && !used_.compare_exchange_weak(used, i + 1)) {
    }
    *cell = int32_t(i);
    return true;
  };
  if (*cell >= 0 && claim(uint32_t(*cell))) return;
  for (uint32_t i = 0; i < kCells; ++i)
    if (cells_[i].Conn.load(std::memory_order_relaxed) == nullptr && claim(i)) return;
  std::lock_guard guard(lock_);
  spill_.push_back(conn);
  spilled_.fetch_add(1, std::memory_order_release);
}

void* DbIdlePool::Take(int32_t* cell) {
  if (*cell >= 0) {
    std::atomic<void*>& own = cells_[*cell].Conn;
    if (own.load(std::memory_order_relaxed) != nullptr) {
      if (void* conn = own.exchange(nullptr, std::memory_order_acquire)) return conn;
    }
  }
  if (void* conn = TakeOldest(cell)) return conn;
  if (spilled_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard guard(lock_);
  if (spill_.empty()) return nullptr;
  void* conn = spill_.front();
  spill_.pop_front();
  spilled_.fetch_sub(1, std::memory_order_relaxed);
  return conn;
}

void* DbIdlePool::TakeOldest(int32_t* cell) {
  for (;;) {
    uint32_t used = used_.load();
    int32_t oldest = -1;
    int64_t since = INT64_MAX;
    for (uint32_t i = 0; i < used; ++i) {
      if (cells_[i].Conn.load() == nullptr) continue;
      int64_t t = cells_[i].Since.load(std::memory_order_relaxed);
      if (oldest < 0 || t < since) {
        oldest = int32_t(i);
        since = t;
      }
    }
    if (oldest < 0) return nullptr;
    if (void* conn = cells_[oldest].Conn.exchange(nullptr, std::memory_order_acquire)) {
      *cell = oldest;
      return conn;
    }
    // Taken by another worker between the look and the exchange: look again.
  }
}

std::vector<void*> DbIdlePool::TakeAll() {
  std::vector<void*> all;
  for (Cell& c : cells_)
    if (void* conn = c.Conn.exchange(nullptr, std::memory_order_acquire)) all.push_back(conn);
  std::lock_guard guard(lock_);
  all.insert(all.end(), spill_.begin(), spill_.end());
  spill_.clear();
  spilled_.store(0, std::memory_order_relaxed);
  return all;
}

// ---- public ----

void DbItfThreadDesc(KerThreadDesc* desc) {
  KerThreadDescInit(desc);
  desc->Create = Create;
  desc->Handler = Handler;
  desc->Destroy = Destroy;
  desc->ContextSize = ContextSize;
  desc->Kind = KerThreadKind_THREAD_LOOP;
  desc->Name = "DBItf";
}

void DbItfSetStopHook(void (*stop)()) {
  g_stopHook.store(stop);
}

void DbItfSetReadyHook(void (*ready)(DbItf*)) {
  g_readyHook.store(ready);
}

int32_t DbItfState(const DbItf* itf) {
  return itf->State.load();
}
void DbItfSetState(DbItf* itf, int32_t state) {
  itf->State.store(state);
}
KER_T_HANDLE DbItfThreadHandle(const DbItf* itf) {
  return itf->Thread;
}
DbCatalog* DbItfCatalog(DbItf* itf) {
  return itf->Catalog;
}
void DbItfSetCatalog(DbItf* itf, DbCatalog* catalog) {
  itf->Catalog = catalog;
}
uint32_t DbItfDroppedRequests(const DbItf* itf) {
  return itf->Dropped.load();
}
void DbItfPoolCountsGet(const DbItf* itf, DbItfPoolCounts* out) {
  out->PermitWaits = itf->PermitWaits.load(std::memory_order_relaxed);
  out->HandOffs = itf->HandOffs.load(std::memory_order_relaxed);
  out->RestsWithWork = itf->RestsWithWork.load(std::memory_order_relaxed);
  out->Watches = itf->Watches.load(std::memory_order_relaxed);
  out->WatchHits = itf->WatchHits.load(std::memory_order_relaxed);
}
uint32_t DbItfMaxRunningWorkers(const DbItf* itf) {
  return itf->MaxRunning;
}

void DbItfSlotSetup(DbItf* itf, uint32_t slot, uint32_t classCount, const uint32_t* permits, uint32_t maxCon) {
  DbSlot& s = itf->Slots[slot];
  s.ClassCount = int32_t(classCount > 2 ? 2 : classCount);
  for (int32_t i = 0; i < s.ClassCount; ++i) {
    s.Classes[i].Permits = permits[i];
    delete s.Classes[i].Sem;
    s.Classes[i].Sem = permits[i] ? new DbSemaphore(permits[i]) : nullptr;
  }
  s.MaxCon = maxCon;
  itf->SumMaxCon += maxCon;
  if (itf->SumMaxCon > itf->MaxRunning) {
    itf->MaxRunning = itf->SumMaxCon;
    itf->MaxIdle = itf->SumMaxCon < 128 ? itf->SumMaxCon : 128;
  }
}

void DbItfSlotInitialised(DbItf* itf, uint32_t slot) {
  itf->Slots[slot].Initialised = 1;
  for (DbSlot& s : itf->Slots)
    if (SlotUsed(s) && !s.Initialised) return;
  itf->State.store(DBITF_E_STATE_INIT_SCHEMA);
  for (DbSlot& s : itf->Slots)
    if (SlotUsed(s)) s.Ops->LocalSchemaInited(s.Instance);
  KerMessSendFrom(NewMess(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_LOCAL_SCHEMA_INITED), itf->Thread, itf->Thread);
}

int32_t DbItfModuleAdd(DbItf* itf, const DbModDesc* desc) {
  if (desc->Handler && desc->Id >= kDbModuleTableSize) return DBITF_E_RESULT_BAD_REQUEST;
  if (desc->Handler && itf->Table[desc->Id]) return DBITF_E_RESULT_ALREADY_REGISTERED;
  if (desc->Name)
    for (DbModule* m : itf->Modules)
      if (m->Desc.Name && m->Name == desc->Name) return DBITF_E_RESULT_ALREADY_REGISTERED;
  auto* module = new DbModule();
  module->Desc = *desc;
  module->Name = desc->Name ? desc->Name : "DbMod - noname";
  module->Desc.Name = desc->Name ? module->Name.c_str() : nullptr;
  if (desc->UserDataSize && desc->UserData) {
    auto* bytes = static_cast<const uint8_t*>(desc->UserData);
    module->UserDataCopy.assign(bytes, bytes + desc->UserDataSize);
    module->Desc.UserData = module->UserDataCopy.data();
  }
  module->Ctx = malloc(desc->CtxSize ? desc->CtxSize : 1);
  module->Itf = itf;
  module->Registrar = itf->Thread;
  if (desc->Handler) itf->Table[desc->Id] = module;
  itf->Modules.push_back(module);
  return DBITF_E_RESULT_OK;
}

int32_t ApiDbItfModuleRegister(DbItf* itf, const DbModDesc* desc) {
  if (itf->State.load() != DBITF_E_STATE_REGISTER_MODULES) return DBITF_E_RESULT_NOT_ALLOWED_HERE;
  return DbItfModuleAdd(itf, desc);
}

int32_t ApiDbItfReadyNotify(DbItf* itf, uint16_t messageId) {
  if (itf->State.load() != DBITF_E_STATE_INIT_MODULES) return DBITF_E_RESULT_NOT_ALLOWED_HERE;
  DbModContext* w = DbModWorker();
  if (!w || !w->Module) return DBITF_E_RESULT_NOT_ALLOWED_HERE;
  std::lock_guard lock(itf->Lock);
  if (w->Module->ReadyRequested) return DBITF_E_RESULT_ALREADY_REGISTERED;
  w->Module->ReadyRequested = true;
  w->Module->ReadyId = messageId;
  itf->ReadyList.push_back(w->Module);
  return DBITF_E_RESULT_OK;
}

KER_T_HANDLE ApiDbItfModuleProcess() {
  DbModContext* w = DbModWorker();
  return w ? w->Itf->Thread : 0;
}

KerMess* ApiDbItfCurrentMess() {
  DbModContext* w = DbModWorker();
  return w ? w->Copy : nullptr;
}

uint64_t ApiDbItfRequestRun() {
  DbModContext* w = DbModWorker();
  return w && w->Running ? w->Run : 0;
}

const DbModDesc* ApiDbItfCurrentModule() {
  DbModContext* w = DbModWorker();
  return w && w->Module ? &w->Module->Desc : nullptr;
}

namespace {

// Queues a module's request on the sender's thread as the DBItf thread's handler would; false when
// it has to go through the thread (not ready yet, shutting down, a request of this kind that the
// thread handles, or requests posted earlier still on their way through it). g_directLock held.
bool DispatchDirect(DbItf* itf, KerMess* m) {
  if (itf->State.load() != DBITF_E_STATE_READY || itf->Terminating.load() ||
      itf->ViaThread.load(std::memory_order_acquire) != 0 || DbItfFromMessageBus(m))
    return false;
  DbModule* module = m->Group < kDbModuleTableSize ? itf->Table[m->Group] : nullptr;
  if (!module || module == itf->Own || m->Group == KER_MESS_GROUP_SYSTEM || m->Group == KER_MESS_GROUP_DB_ITF ||
      m->Group == KER_MESS_GROUP_DB_ITF_MNG)
    return false;
  if (KerDropCallback cb = m->DropCallback) {  // asked when taken, as the thread's queue does
    m->DropCallback = nullptr;
    if (cb(m->UserData) == 0) {
      KerMessRelease(m);
      return true;
    }
  }
  if (m->TraceId == KER_TRACE_ID_UNKNOWN) m->TraceId = KerMessTraceIdOf(m->Group, m->Id);
  const KerServices* services = KerGetServices();
  if (services->TraceMess && m->TraceId >= 0) services->TraceMess(m, itf->Thread);
  m->TraceId = KER_TRACE_ID_UNKNOWN;
  DbItfDispatch(itf, m);  // as the thread's handler would; the dispatch keeps a reference of its own
  KerMessRelease(m);
  return true;
}

}  // namespace

int ApiDbItfPost(KerMess* m, KER_T_HANDLE dbItf, KER_T_HANDLE src) {
  m->Flags &= ~KER_MESS_F_BROADCAST;
  m->SrcHandle = src;
  m->DestHandle = dbItf;
  {
    std::shared_lock guard(g_directLock);
    auto found = std::find_if(g_direct.begin(), g_direct.end(), [&](const DirectItf& d) { return d.Thread == dbItf; });
    if (found != g_direct.end()) {
      DbItf* itf = found->Itf;
      if (DispatchDirect(itf, m)) return 1;
      // Through the thread: later requests follow it there until it has been handled, so none
      // overtakes it. (One with a drop callback keeps its user data for the callback: unmarked.)
      // The module table is not read here: modules may still be registering on the DBItf thread.
      // A group without a module counts too; the thread counts it handled all the same.
      if (!m->DropCallback && m->Group < kDbModuleTableSize) {
        itf->ViaThread.fetch_add(1, std::memory_order_relaxed);
        m->UserData = &g_viaThreadMark;
      }
    }
  }
  return KerMessSendFrom(m, dbItf, src);
}

void ApiDbItfAfterRequest(void (*fn)(void*), void* arg) {
  DbModContext* w = DbModWorker();
  if (!w || !w->Copy) {
    fn(arg);
    return;
  }
  w->After.emplace_back(fn, arg);
}

int ApiDbItfReply(DbItf*, KerMess* m) {
  DbModContext* w = DbModWorker();
  if (!w || !w->Copy) {
    KerMessRelease(m);
    return 0;
  }
  return KerMessSend(m, w->Copy->SrcHandle);
}

namespace {
enum class Sender { kNone, kLocal, kRemote };

// Where the current request came from: none when there is no request or its sender's handle is
// gone.
Sender SenderOfRequest() {
  DbModContext* w = DbModWorker();
  if (!w || !w->Copy) return Sender::kNone;
  // The handler's copy does not carry the message-bus fields: look at the request as it arrived.
  const KerMess* arrived = w->Request ? w->Request : w->Copy;
  if (arrived->MsgbObject != 0) return Sender::kRemote;
  if (w->Copy->SrcHandle <= 0) return Sender::kNone;
  KerHandleObject* o = KerHandleLookup(w->Copy->SrcHandle);
  if (!o) return Sender::kNone;
  bool remote = o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT;
  KerHandleUnref(o);
  return remote ? Sender::kRemote : Sender::kLocal;
}
}  // namespace

int ApiDbItfRequestIsRemote() {
  return SenderOfRequest() == Sender::kRemote ? 1 : 0;
}

int ApiDbItfSenderIsLocal() {
  return SenderOfRequest() == Sender::kLocal ? 1 : 0;
}

DbModContext* DbModWorker() {
  return t_worker;
}

DbModContext* DbModCurrent() {
  return t_worker;
}

DbModContext* DbModContextGet(KER_T_HANDLE handle) {
  if (handle == KerGetCurrentHandle() && t_worker) return t_worker;
  void* context = KerSchedObjectGetContext(handle);
  if (!context) return nullptr;
  KerSchedObjectUnref(handle);
  return static_cast<DbModContext*>(context);
}

void DbModRaise(int code) {
  throw DbModUnwind{code};
}

void DbModSetError(const char* text) {
  DbModContext* w = DbModWorker();
  if (!w) return;
  w->ErrorText = text ? text : "";
  w->ErrorTextSet = 1;
}

const char* DbModErrorText() {
  DbModContext* w = DbModWorker();
  return w && w->ErrorTextSet ? w->ErrorText.c_str() : nullptr;
}

const char* DbModCurrentName() {
  DbModContext* w = DbModWorker();
  return w && w->Module ? w->Module->Name.c_str() : "";
}

uint32_t DbModCurrentReference() {
  DbModContext* w = DbModWorker();
  if (!w || !w->Copy || w->Itf->Terminating.load()) return 0;
  return w->Copy->Reference;
}

void DbModFatal(DbItf* itf) {
  const char* text = "Terminated due to fatal DB error.\n";
  if (KerGetServices() && KerGetServices()->LogText) {
    KerLogText(1, "%s", text);
  } else {
    fputs(text, stdout);
    fflush(stdout);
  }
  if (itf) itf->Fatal.store(1);
  if (void (*stop)() = g_stopHook.load())
    stop();
  else
    KerRequestStop();
}

void* DbModHeldConnection(uint32_t slot) {
  DbModContext* w = DbModWorker();
  return w ? w->Conn[slot] : nullptr;
}

int32_t DbModTransactionDepth() {
  DbModContext* w = DbModWorker();
  return w ? w->Keep[0] : 0;
}

void DbModTransactionDepthAdd(int32_t delta) {
  if (DbModContext* w = DbModWorker()) w->Keep[0] += delta;
}

void* DbItfConnAcquire(DbModContext* w, int32_t classIndex) {
  DbItf* itf = w->Itf;
  DbSlot& s = itf->Slots[0];
  if (w->Conn[0]) return w->Conn[0];
  auto terminating = [&]() { return itf->State.load() == DBITF_E_STATE_TERMINATE_MODULES; };
  DbPoolClass* c = classIndex >= 0 && classIndex < s.ClassCount ? &s.Classes[classIndex] : nullptr;
  if (c && c->Sem) {
    // Only a worker that may have to sleep announces itself (the terminate step wakes those).
    bool permit = !terminating() && c->Sem->try_acquire();
    if (!permit) {
      c->Waiters.fetch_add(1);
      itf->PermitWaits.fetch_add(1, std::memory_order_relaxed);
      if (!terminating()) {
        c->Sem->acquire();
        permit = true;
      }
      c->Waiters.fetch_sub(1);
    }
    if (terminating()) {
      if (permit) c->Sem->release();
      DbModRaise(1);
    }
    // A permit this request handed on between two of its statements came back to it: the worker it
    // woke and this one both run on, so this one must not rest for it at the end. Only the hand-off
    // of a request's last permit leaves a worker too many; counting every earlier one made as many
    // workers rest as there had been hand-offs, and a burst queued at once (which no arrival starts
    // workers for again) went on with one or two.
    w->HandedOff = false;
  }
  w->ClassIndex[0] = c && c->Sem ? classIndex : -1;
  // The connection this worker used last when it is idle (its server process and socket stay warm
  // on the same thread), else the one idle longest.
  auto takeIdle = [&]() -> void* { return s.Idle.Take(&w->IdleCell); };
  // An idle connection, else a new one while the slot has room, else wait for one to come back.
  // When none is open and none can be opened, nothing will come back: after three attempts a second
  // apart the database counts as lost for good.
  void* conn = nullptr;
  int failures = 0;
  for (;;) {
    conn = takeIdle();
    if (conn || terminating()) break;
    uint32_t before = s.Open.fetch_add(1);
    if (before + 1 <= s.MaxCon) {
      if (s.Ops->ConnOpen(s.Instance, &conn, before) && conn) break;
      conn = nullptr;
      s.Open.fetch_sub(1);
      if (s.Open.load() == 0 && ++failures >= 3) {
        if (w->ClassIndex[0] >= 0) {
          s.Classes[w->ClassIndex[0]].Sem->release();
          w->ClassIndex[0] = -1;
        }
        DbModRaise(2);
      }
    } else {
      s.Open.fetch_sub(1);
    }
    if (itf->Terminating.load() && s.Open.load() == 0) break;
    s.Waiters.fetch_add(1);
    conn = takeIdle();  // returned between the look above and the announcement
    if (!conn) s.Returned.try_acquire_for(std::chrono::milliseconds(1000));
    s.Waiters.fetch_sub(1);
    if (conn) break;
  }
  if (!conn) {
    if (w->ClassIndex[0] >= 0) {
      s.Classes[w->ClassIndex[0]].Sem->release();
      w->ClassIndex[0] = -1;
    }
    DbModRaise(1);
  }
  w->Conn[0] = conn;
  return conn;
}

void DbItfConnRelease(DbModContext* w, uint32_t slot) {
  DbItf* itf = w->Itf;
  DbSlot& s = itf->Slots[slot];
  void* conn = w->Conn[slot];
  int32_t classIndex = w->ClassIndex[slot];
  w->ClassIndex[slot] = -1;
  w->Conn[slot] = nullptr;
  w->Keep[slot] = 0;
  if (conn) {
    bool keep = !w->Closing && itf->State.load() != DBITF_E_STATE_TERMINATE_MODULES;
    // A kept connection stays counted as open.
    if (keep && s.Ops->ConnKeep(s.Instance, conn, s.Open.load() - 1)) {
      s.Idle.Put(conn, &w->IdleCell);
      // Only a waiter needs the count; it looks at the idle list after announcing itself.
      if (s.Waiters.load() > 0) s.Returned.release();
    } else {
      s.Open.fetch_sub(1);
      s.Ops->ConnClose(s.Instance, conn);
    }
  }
  if (classIndex >= 0 && s.Classes[classIndex].Sem && s.Classes[classIndex].Sem->release() > 0) {
    w->HandedOff = true;
    itf->HandOffs.fetch_add(1, std::memory_order_relaxed);
  }
}
