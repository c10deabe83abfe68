// Kernel threads: descriptors, creation and refusals, the pooled-thread step, the own-thread loops on
// operating-system threads of their own, thread end and destruction, exit requests and dependency
// records, priorities, names and the small accessors every module uses.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "zrlib/core/kernel/KerInternal.h"

// ---- events ----

static long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, timeout, nullptr, 0);
}

void KerSpinSleep(std::atomic<uint32_t>* state) {
  Futex(state, FUTEX_WAIT_PRIVATE, 2, nullptr);
}

void KerSpinWake(std::atomic<uint32_t>* state) {
  Futex(state, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void KerEvent::Set() {
  if (state.exchange(1) == 0) Futex(&state, FUTEX_WAKE_PRIVATE, manual ? INT32_MAX : 1, nullptr);
}

void KerEvent::Wait() {
  for (;;) {
    if (manual ? state.load() != 0 : state.exchange(0) != 0) return;
    Futex(&state, FUTEX_WAIT_PRIVATE, 0, nullptr);
  }
}

int KerEvent::WaitFor(uint32_t ms) {
  const int64_t end = int64_t(KerMonoNs()) + int64_t(ms) * 1000000;
  for (;;) {
    if (manual ? state.load() != 0 : state.exchange(0) != 0) return 1;
    const int64_t ns = end - int64_t(KerMonoNs());
    if (ns <= 0) return 0;
    timespec rel{time_t(ns / 1000000000), long(ns % 1000000000)};
    Futex(&state, FUTEX_WAIT_PRIVATE, 0, &rel);
  }
}

static constexpr uint32_t kBackOffSpins = 128;
static constexpr uint32_t kBackOffLongestSleepUs = 1000;

void KerBackOff::Wait() {
  if (rounds_++ < kBackOffSpins) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  const uint32_t doublings = std::min(rounds_ - kBackOffSpins - 1, 10u);
  const uint32_t us = std::min(kBackOffLongestSleepUs, 1u << doublings);
  timespec pause{0, long(us) * 1000};
  nanosleep(&pause, nullptr);
}

// Waiters that spin at once; more would only take processors from the threads doing the work.
static constexpr int32_t kSemSpinners = 2;
// A spinner gives its processor to whatever else is ready to run there this often (a system call
// when nothing is): on a busy machine the threads of other processes pinned to the same processors
// would otherwise wait for the end of its time slice, and the machine is slower than with no
// spinning at all.
static constexpr int64_t kSemYieldNs = 10000;
// A spinner that finds a gap this long between two looks at the clock lost its processor: others
// want it, so it sleeps and the spinning shortens.
static constexpr int64_t kSemPreemptedNs = 50000;

// Spinning only helps when the releasing thread can run meanwhile: a process held to one
// processor would spin away the very time slice its releaser needs. Set from the process's set of
// processors when the kernel is made; a scheduler thread's own mask (one processor once it is
// pinned) says nothing about it.
static std::atomic<int32_t> g_semSpinnersAllowed{kSemSpinners};

void KerSemSetProcessors(int count) {
  g_semSpinnersAllowed.store(count < 2 ? 0 : kSemSpinners, std::memory_order_relaxed);
}

static int32_t SemSpinnersAllowed() {
  return g_semSpinnersAllowed.load(std::memory_order_relaxed);
}

// One per thread that has waited, taken from a list that is never freed: a releaser's futex wake-up
// may still reach a record after its thread saw the word set, went on and ended, and then is only
// an early wake-up of whoever has the record next.
struct KerSem::Waiter {
  std::atomic<uint32_t> word{0};  // 1: taken off the sleepers by a release for a token
  std::atomic<int64_t> since{0};  // when this waiter's wait began
  Waiter* next = nullptr;         // among the sleepers, under the semaphore's sleep lock
  Waiter* spare = nullptr;        // in the list of unused records
};

namespace {
std::mutex g_spareLock;
KerSem::Waiter* g_spare = nullptr;

struct WaiterSlot {
  KerSem::Waiter* w = nullptr;
  KerSem::Waiter* get() {
    if (w) return w;
    {
      std::lock_guard guard(g_spareLock);
      if (g_spare) {
        w = g_spare;
        g_spare = w->spare;
      }
    }
    if (!w) w = new KerSem::Waiter();
    return w;
  }
  ~WaiterSlot() {
    if (!w) return;
    std::lock_guard guard(g_spareLock);
    w->spare = g_spare;
    g_spare = w;
  }
};
thread_local WaiterSlot t_waiter;
}  // namespace

bool KerSem::TryTake() {
  uint32_t c = count_.load(std::memory_order_relaxed);
  while (c > 0)
    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire)) return true;
  return false;
}

void KerSem::releaseToSelf() {
  count_.fetch_add(1, std::memory_order_seq_cst);
}

// A release that has to wake a sleeper judges the spinning by the waiter that went to sleep last:
// had it waited this long in all, would the ceiling have caught the token? Then spinning lengthens
// to twice that wait; else it halves towards the floor.
void KerSem::Adapt(int64_t waitedNs) {
  int32_t budget = spinNs_.load(std::memory_order_relaxed);
  int64_t next;
  if (waitedNs <= kSpinCeilingNs)
    next = std::max<int64_t>(int64_t(budget) * 2, waitedNs * 2);
  else
    next = budget / 2;
  next = std::clamp<int64_t>(next, kSpinFloorNs, kSpinCeilingNs);
  if (next != budget) spinNs_.store(int32_t(next), std::memory_order_relaxed);
}

// A waiter that stops spinning, under the sleep lock, counts itself a sleeper, leaves the spinners
// and looks at the count once more: only when it finds no token does it join the list of sleepers,
// so that every waiter on the list does sleep until a release takes it off. Every access to the
// counts is sequentially consistent, so a release either sees the waiter among the sleepers (and
// then, under the lock, on the list) and wakes it, or the waiter sees the released token and does
// not sleep. Tokens left from an earlier release mean the spinners are not keeping up (or lost
// their processor), so then sleepers are woken whatever the spinners.
void KerSem::release(int32_t n) {
  if (n <= 0) return;
  uint32_t before = count_.fetch_add(uint32_t(n), std::memory_order_seq_cst);
  uint32_t after = before + uint32_t(n);
  int32_t spinning = spinners_.load(std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) <= 0) return;
  uint32_t unclaimed = after;
  if (before == 0 && spinning > 0) unclaimed = after > uint32_t(spinning) ? after - uint32_t(spinning) : 0;
  if (unclaimed == 0) return;
  uint32_t wakes = unclaimed < uint32_t(n) ? unclaimed : uint32_t(n);
  bool first = true;
  while (wakes > 0) {
    Waiter* taken[16];
    uint32_t k = 0;
    sleepLock_.lock();
    for (; k < wakes && k < 16 && sleeping_; ++k) {
      taken[k] = sleeping_;
      sleeping_ = sleeping_->next;
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    sleepLock_.unlock();
    if (k == 0) return;
    if (first) Adapt(int64_t(KerMonoNs()) - taken[0]->since.load(std::memory_order_relaxed));
    first = false;
    for (uint32_t i = 0; i < k; ++i) {
      taken[i]->word.store(1, std::memory_order_release);
      Futex(&taken[i]->word, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
    wakes -= k;
  }
}

// Spins until a token is there (true, the waiter has left the spinners) or the budget is spent. A
// spinner that lost its processor for a while (to another thread, or while it yielded) stops and
// halves the spinning: the machine is busy, and spinning there takes processors from the work.
bool KerSem::Spin(int64_t budgetNs) {
  const int64_t start = int64_t(KerMonoNs());
  int64_t last = start, yielded = start;
  for (uint32_t round = 1;; ++round) {
    if (count_.load(std::memory_order_relaxed) > 0) {
      // Leaves the spinners before taking: a release must never count on a waiter that has
      // already taken its token and gone off to run.
      spinners_.fetch_sub(1, std::memory_order_seq_cst);
      if (TryTake()) return true;
      spinners_.fetch_add(1, std::memory_order_seq_cst);
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (round % 32 != 0) continue;
    int64_t now = int64_t(KerMonoNs());
    if (now - yielded >= kSemYieldNs && now - start < budgetNs) {
      sched_yield();
      now = yielded = int64_t(KerMonoNs());
    }
    if (now - last > kSemPreemptedNs) {
      int32_t budget = spinNs_.load(std::memory_order_relaxed);
      spinNs_.store(std::max(kSpinFloorNs, budget / 2), std::memory_order_relaxed);
      return false;
    }
    if (now - start >= budgetNs) return false;
    last = now;
  }
}

void KerSem::Sleep(Waiter* w) {
  sleepLock_.lock();
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  spinners_.fetch_sub(1, std::memory_order_seq_cst);
  if (count_.load(std::memory_order_seq_cst) != 0) {
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    sleepLock_.unlock();
    return;
  }
  w->word.store(0, std::memory_order_relaxed);
  w->next = sleeping_;
  sleeping_ = w;
  sleepLock_.unlock();
  while (w->word.load(std::memory_order_acquire) == 0) Futex(&w->word, FUTEX_WAIT_PRIVATE, 0, nullptr);
}

void KerSem::acquire() {
  if (TryTake()) return;
  Waiter* w = t_waiter.get();
  w->since.store(int64_t(KerMonoNs()), std::memory_order_relaxed);
  for (;;) {
    int32_t slot = spinners_.fetch_add(1, std::memory_order_seq_cst);
    if (slot < SemSpinnersAllowed()) {
      int64_t budget = spinNs_.load(std::memory_order_relaxed);
      if (Spin(budget)) return;
    }
    Sleep(w);
    if (TryTake()) return;
  }
}

// ---- accessors ----

static KerThread* LookupThread(KER_T_HANDLE handle, bool alive) {
  KerHandleObject* o = alive ? KerHandleLookupAlive(handle) : KerHandleLookup(handle);
  KerThread* t = KerAsThread(o);
  if (!t) KerHandleUnref(o);
  return t;
}

KER_T_HANDLE KerGetCurrentHandle() {
  KerSchedObject* so = t_current;
  return so ? so->handle : -1;
}

KerThread* KerOwnerThread(KerSchedObject* so) {
  while (so) {
    if (so->type == KER_HANDLE_TYPE_THREAD) return static_cast<KerThread*>(so);
    if (!so->ownQueueMode) return nullptr;
    so = so->owner;
  }
  return nullptr;
}

KerThread* KerCurrentThread() {
  KerSchedObject* so = t_current;
  if (!so) return g_ker ? g_ker->kernelThread : nullptr;
  return KerOwnerThread(so);
}

KER_T_HANDLE KerGetThreadHandle() {
  KerThread* t = KerCurrentThread();
  return t ? t->handle : 0;
}

void* KerGetInitData() {
  KerThread* t = KerCurrentThread();
  return t ? t->initBlock : nullptr;
}

void* KerGetContext() {
  KerSchedObject* so = t_current;
  return so ? so->context : nullptr;
}

size_t KerLogEscape(char* out, size_t size, const char* text) {
  if (size == 0) return 0;
  size_t end = strlen(text);
  size_t body = end;
  while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) body--;
  size_t n = 0;
  auto put = [&](const char* s, size_t len) {
    if (n + len >= size) return false;
    memcpy(out + n, s, len);
    n += len;
    return true;
  };
  for (size_t i = 0; i < end; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char escape[5];
    size_t len = 1;
    escape[0] = char(c);
    if (i < body && (c < 0x20 || c == 0x7F)) {
      if (c == '\r' || c == '\n' || c == '\t') {
        escape[0] = '\\';
        escape[1] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        len = 2;
      } else {
        snprintf(escape, sizeof escape, "\\x%02X", c);
        len = 4;
      }
    }
    if (!put(escape, len)) break;
  }
  out[n] = 0;
  return n;
}

char* KerPrintAlloc(const char* format, ...) {
  char raw[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(raw, sizeof raw, format, ap);
  va_end(ap);
  char* text = static_cast<char*>(malloc(256));
  KerLogEscape(text, 256, raw);
  if (KerTraceIsOn(KER_TRACE_ID_LOG)) KerTraceWrite(KER_TRACE_ID_LOG, text, uint32_t(strlen(text)));
  return text;
}

void KerLogText(int error, const char* format, ...) {
  char raw[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(raw, sizeof raw, format, ap);
  va_end(ap);
  char text[512];
  KerLogEscape(text, sizeof text, raw);
  if (auto logText = KerGetServices()->LogText)
    logText(error, text);
  else {
    size_t len = strlen(text);
    bool ended = len > 0 && text[len - 1] == '\n';
    fprintf(stderr, "%s%s%s", error ? "error: " : "", text, ended ? "" : "\n");
  }
}

void KerThreadSetName(const char* name) {
  char shortName[16];  // the system keeps 15 characters; the kernel's records keep the full name
  snprintf(shortName, sizeof shortName, "%s", name && *name ? name : "Ker");
  pthread_setname_np(pthread_self(), shortName);
}

void KerAbortOsThread(int tid) {
  char* text = KerPrintAlloc("ABORTED in thread %d \n", tid);
  KerLogText(1, "%s", text);
  free(text);
  abort();
}

void KerThreadAbort(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookup(handle);
  KerThread* t = KerAsThread(o);
  KerAbortOsThread(t ? t->tid.load() : 0);
}

// Every timer and timed wake-up of a real-time thread expires on the "Kernel" thread's tick. Left in
// the time-sharing class, that thread waits behind busy processes for many milliseconds on a loaded
// machine, and a real-time thread's timer expires that much late: the first thread that gets the
// real-time class takes the "Kernel" thread into it, at the same level.
static void RaiseKernelThread(const sched_param& sp) {
  if (!g_ker || g_ker->kernelRealTime.exchange(1)) return;
  int r = pthread_setschedparam(g_ker->kernelOs, SCHED_FIFO, &sp);
  if (r != 0) KerLogText(0, "Real-time scheduling of the \"Kernel\" thread not permitted (%s)\n", strerror(r));
}

void KerOsThreadSetPriority(KerThread* t) {
  static std::atomic<int> warned{0};
  int nice = 0;
  switch (t->Priority) {
    case KerThreadPriority_AS_CREATED:
      return;
    case KerThreadPriority_BELOW_NORMAL:
      nice = 5;
      break;
    case KerThreadPriority_ABOVE_NORMAL:
      nice = -5;
      break;
    case KerThreadPriority_HIGHEST:
      nice = -10;
      break;
    case KerThreadPriority_TIME_CRITICAL:
      nice = -15;
      break;
    case KerThreadPriority_PRO_AUDIO: {
      sched_param sp{};
      sp.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
      if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) {
        RaiseKernelThread(sp);
        return;
      }
      if (warned.exchange(1) == 0)
        KerLogText(0, "Real-time scheduling of \"%s\" not permitted; running time critical instead\n",
                   t->name ? t->name : "Unknown");
      nice = -15;
      break;
    }
    default:
      nice = 0;
      break;
  }
  if (setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), nice) != 0 && warned.exchange(1) == 0)
    KerLogText(0, "Thread priority %d of \"%s\" not permitted (%s); left as created\n", t->Priority,
               t->name ? t->name : "Unknown", strerror(errno));
}

// ---- creation ----

void KerThreadDescInit(KerThreadDesc* d) {
  memset(d, 0, sizeof *d);
}

int KerThreadDefaultHandler(void*, KerMess* m) {
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

static void FreeThread(KerHandleObject* o) {
  delete static_cast<KerThread*>(o);
}

static void WakeOwnThread(KerSchedObject* so) {
  auto* t = static_cast<KerThread*>(so);
  uint8_t st = t->state.load();
  if (st >= KER_TH_STARTING && st <= KER_TH_ENDING) t->wakeEvent.Set();
}

static void WakeExtern(KerSchedObject* so) {
  if (const KerServices* s = KerGetServices(); s->ExternWake) s->ExternWake();
  static_cast<KerThread*>(so)->wakeEvent.Set();
}

static int PooledStep(KerSchedObject* so);
static void* OsThreadMain(void* arg);

static void FreeThreadBlocks(KerThread* t) {
  free(t->ctx);
  t->ctx = nullptr;
  if (t->ownsInit) free(t->initBlock);
  t->initBlock = nullptr;
}

KER_T_HANDLE KerThreadCreate(const KerThreadDesc* d) {
  if (!g_ker || !d) return 0;
  KerLock();
  int32_t st = g_ker->state.load();
  KerUnlock();
  if (st >= KER_E_STATE_WAIT_THREADS_STOP) return 0;
  uint8_t kind = d->Kind;
  if (kind != KerThreadKind_POOLED && (kind < KerThreadKind_THREAD_LOOP || kind > KerThreadKind_EXTERN))
    return 0;

  auto* t = new KerThread();
  KerSchedObjectInitCommon(t);
  t->Free = FreeThread;
  t->Kind = kind;
  t->Priority = d->Priority;
  t->reservedWord = d->reserved2;
  if (d->ContextSize) t->ctx = calloc(1, d->ContextSize() ?: 1);
  t->context = t->ctx;
  if (d->InitLen > 0 && d->InitBlock) {
    t->initBlock = malloc(d->InitLen);
    memcpy(t->initBlock, d->InitBlock, d->InitLen);
    t->ownsInit = 1;
  } else {
    t->initBlock = d->InitBlock;
    t->flags.store(KER_THF_INIT_NOT_OWNED);
  }
  t->Body = d->Body;
  t->Create = d->Create;
  t->Handler = d->Handler;
  t->Destroy = d->Destroy;
  if (!t->Handler && (kind == KerThreadKind_POOLED || kind == KerThreadKind_THREAD_LOOP))
    t->Handler = KerThreadDefaultHandler;
  KerListInit(&t->servedTypes);
  KerListInit(&t->searchList);
  KerListInit(&t->watchList);
  KerListInit(&t->holds);
  KerListInit(&t->heldBy);
  KerListNodeInit(&t->clockNode, t);
  // Plain fields a sender reads are set before the handle makes the thread visible; the
  // acceptsMessages stores that follow the registration publish them.
  if (kind == KerThreadKind_POOLED) {
    t->run = PooledStep;
  } else {
    t->runState = KER_RUN_UNSCHEDULABLE;
    if (kind == KerThreadKind_EXTERN) {
      t->wake = WakeExtern;
      t->os = g_ker->kernelOs;
    } else {
      t->wake = kind == KerThreadKind_THREAD_BODY ? nullptr : WakeOwnThread;
    }
  }

  KER_T_HANDLE h = KerHandleRegister(t, KER_HANDLE_TYPE_THREAD, KER_REG_KERNEL, d->Name);
  if (!h) {
    FreeThreadBlocks(t);
    delete t;
    return 0;
  }
  if (kind == KerThreadKind_POOLED) {
    t->acceptsMessages.store(1);
    t->handlesMessages.store(1);
    KerTraceThreadMng(h, KER_E_TRACE_THREAD_MNG_EVENT_START);
    KerSchedObjectWake(t);  // Create runs on a scheduler thread
    return h;
  }
  if (kind == KerThreadKind_EXTERN) {
    t->acceptsMessages.store(1);
    t->state.store(KER_TH_STARTING);
    return h;
  }
  if (kind != KerThreadKind_THREAD_BODY) t->acceptsMessages.store(1);
  KerTraceThreadMng(h, KER_E_TRACE_THREAD_MNG_EVENT_START);
  KerHandleAddRef(t);  // the thread may end before its go event has been set
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A thread made by a handler would inherit the one processor its scheduler thread is pinned to
  // and wait for it while others are idle: it gets every processor the process may use.
  if (g_ker->allowedCpuCount > 0) pthread_attr_setaffinity_np(&attr, sizeof g_ker->allowedCpus, &g_ker->allowedCpus);
  int rc = pthread_create(&t->os, &attr, OsThreadMain, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    KerLogText(1, "Unable to start the thread \"%s\"\n", d->Name ? d->Name : "Unknown");
    KerThreadEnd(t);
    KerHandleUnref(t);
    return 0;
  }
  t->hasOs = 1;
  t->goEvent.Set();  // the handle is stored: let it run
  KerHandleUnref(t);
  return h;
}

void KerExternAdopt() {
  if (g_ker && g_ker->externThread) t_current = g_ker->externThread;
}

// ---- running ----

static bool RunStateIs(KerThread* t, uint8_t st) {
  return t->state.load() == st;
}

static int AttachedCount(KerSchedObject* so) {
  so->runLock.lock();
  int n = so->attachedCount;
  so->runLock.unlock();
  return n;
}

static int PooledStep(KerSchedObject* so) {
  auto* t = static_cast<KerThread*>(so);
  if (RunStateIs(t, KER_TH_CREATED) || RunStateIs(t, KER_TH_STARTING)) {
    t->state.store(KER_TH_STARTING);
    if (t->Create) t->Create(t->ctx, t->initBlock);
    t->state.store(KER_TH_RUNNING);
    return KerMessQueued(so);
  }
  if (RunStateIs(t, KER_TH_RUNNING)) {
    if (so->ownWorkPending.load()) KerRunOwnQueue(so);
    for (uint32_t handled = 0; handled <= so->batch;) {
      KerMess* m = KerMessTake(so);
      if (!m) return 0;
      so->messInHand = m;
      int end;
      {
        KerDestCacheScope sends;
        end = t->Handler(t->ctx, m);
      }
      so->messInHand = nullptr;
      so->linkInHand = nullptr;
      KerMessRelease(m);
      ++handled;
      if (end) {
        KerSchedObjectCloseAttachments(so);
        t->state.store(KER_TH_ENDING);
        break;
      }
    }
    if (RunStateIs(t, KER_TH_RUNNING)) {
      return KerMessQueued(so);
    }
  }
  if (RunStateIs(t, KER_TH_ENDING)) {
    if (so->ownWorkPending.load()) KerRunOwnQueue(so);
    if (AttachedCount(so) > 0) return 0;  // the last detaching object wakes it again
    if (t->Destroy) t->Destroy(t->ctx);
    KerThreadEnd(t);
  }
  return 0;
}

// Asks the attached objects to end and waits on the thread's event until all have detached.
static void WaitForAttached(KerThread* t) {
  KerSchedObjectCloseAttachments(t);
  t->state.store(KER_TH_ENDING);
  for (;;) {
    if (t->ownWorkPending.load()) KerRunOwnQueue(t);
    if (AttachedCount(t) == 0) return;
    t->wakeEvent.Wait();
  }
}

static void* OsThreadMain(void* arg) {
  KerRunThreadStart();
  auto* t = static_cast<KerThread*>(arg);
  t_current = t;
  t->tid.store(int(syscall(SYS_gettid)));
  t->goEvent.Wait();
  KerThreadSetName(t->name);
  KerOsThreadSetPriority(t);
  t->osRunState.store(1);
  t->state.store(KER_TH_STARTING);
  int code = -1;
  t->osRunState.store(2);
  switch (t->Kind) {
    case KerThreadKind_THREAD_LOOP: {
      if (t->Create) t->Create(t->ctx, t->initBlock);
      t->state.store(KER_TH_RUNNING);
      for (;;) {
        KerMess* m = KerMessWait();
        t->messInHand = m;
        int end;
        {
          KerDestCacheScope sends;
          end = t->Handler(t->ctx, m);
        }
        t->messInHand = nullptr;
        t->linkInHand = nullptr;
        KerMessRelease(m);
        if (end) break;
      }
      WaitForAttached(t);
      if (t->Destroy) t->Destroy(t->ctx);
      code = 0;
      break;
    }
    case KerThreadKind_THREAD_BODY:
      t->state.store(KER_TH_RUNNING);
      code = t->Body ? t->Body(t->ctx, t->initBlock) : 0;
      break;
    case KerThreadKind_THREAD_BODY_WAIT:
      t->state.store(KER_TH_RUNNING);
      code = t->Body ? t->Body(t->ctx, t->initBlock) : 0;
      WaitForAttached(t);
      break;
    default:
      break;
  }
  t->exitCode.store(code);
  KerThreadEnd(t);
  KerRunModuleThreadExit();
  return reinterpret_cast<void*>(intptr_t(code));
}

int KerThreadExitCode(KER_T_HANDLE handle, int* code) {
  KerThread* t = LookupThread(handle, false);
  if (!t) return 0;
  int ok = t->state.load() >= KER_TH_ENDED;
  if (ok) *code = t->exitCode.load();
  KerHandleUnref(t);
  return ok;
}

// ---- end and destruction ----

static void DropHolds(KerThread* t) {
  KerLock();
  while (auto* d = static_cast<KerThreadDependency*>(KerListPopFront(&t->holds))) {
    KerListRemove(&d->targetNode);
    delete d;
  }
  KerUnlock();
}

void KerThreadEnd(KerThread* t) {
  DropHolds(t);
  KerKernelEventSet();
  t->acceptsMessages.store(0);
  KerLinkEndAll(t);
  KerMessReleaseQueue(t);
  t->state.store(KER_TH_ENDED);
  if (t->flags.load() & KER_THF_READY) KerSetReadyOf(t, 0);
  KerThreadWithdrawTypes(t);
  KerTraceThreadMng(t->handle, KER_E_TRACE_THREAD_MNG_EVENT_STOP);
  KerMessBroadcastFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_THREAD_ENDED, 0), t->handle,
                       nullptr, nullptr);
  KerSetThreadGone();
  KerHandleCloseObject(t);
}

void KerThreadReleaseObject(KerHandleObject* o) {
  auto* t = static_cast<KerThread*>(o);
  if (t->hasOs) {
    pthread_join(t->os, nullptr);
    t->hasOs = 0;
  }
  KerClockSetUnsubscribe(t);
  KerLock();
  while (auto* d = static_cast<KerThreadDependency*>(KerListPopFront(&t->heldBy))) {
    KerListRemove(&d->holderNode);
    delete d;
  }
  KerUnlock();
  DropHolds(t);
  KerPortsFree(t);
  while (auto* st = static_cast<KerServedType*>(KerListPopFront(&t->servedTypes))) delete st;
  KerListInit(&t->searchList);
  KerListInit(&t->watchList);
  KerSchedObjectReleaseCommon(t);
  FreeThreadBlocks(t);
  t->state.store(KER_TH_DESTROYED);
  KerSetThreadGone();
}

// ---- exit requests ----

int KerThreadRequestExit(KerThread* t) {
  KerLock();
  if (t->heldBy.count > 0 || (t->flags.load() & KER_THF_EXIT_ASKED)) {
    KerUnlock();
    return 0;
  }
  t->flags.fetch_or(KER_THF_EXIT_ASKED);
  KerUnlock();
  KerMessSendFirstFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_EXIT, 0), t->handle,
                       KerGetCurrentHandle());
  return 1;
}

int KerRequestExit(KER_T_HANDLE handle) {
  KerThread* t = LookupThread(handle, false);
  if (!t) return 0;
  int r = t->state.load() == KER_TH_ENDED ? 0 : KerThreadRequestExit(t);
  KerHandleUnref(t);
  return r;
}

int KerRequestExitAll() {
  for (KerHandleObject* o = KerHandleFirst(KER_HANDLE_TYPE_THREAD); o; o = KerHandleNext(o)) {
    auto* t = static_cast<KerThread*>(o);
    if (t == g_ker->externThread) continue;  // the Extern thread is stopped by the kernel step
    KerThreadRequestExit(t);
  }
  KerHandleIterEnd(KER_HANDLE_TYPE_THREAD, nullptr);
  int n = KerThreadCountLive();
  if (n == 0) return 1;
  return n == 1 && g_ker->externThread ? 1 : 0;
}

int KerThreadCountLive() {
  KerHandleTypeRec* t = &g_ker->types[KER_HANDLE_TYPE_THREAD];
  t->lock.lock();
  int n = int(t->live.count);
  t->lock.unlock();
  return n;
}

int KerThreadHold(KER_T_HANDLE holder, KER_T_HANDLE target) {
  KerThread* h = LookupThread(holder, true);
  KerThread* t = LookupThread(target, true);
  int ok = 0;
  if (h && t && h != t) {
    auto* d = new KerThreadDependency();
    d->holder = h;
    d->target = t;
    KerListNodeInit(&d->holderNode, d);
    KerListNodeInit(&d->targetNode, d);
    KerLock();
    KerListPushBack(&h->holds, &d->holderNode);
    KerListPushBack(&t->heldBy, &d->targetNode);
    KerUnlock();
    ok = 1;
  }
  KerHandleUnref(h);
  KerHandleUnref(t);
  return ok;
}
