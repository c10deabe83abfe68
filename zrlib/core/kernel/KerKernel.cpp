// The kernel context and its life: KerInit builds it and starts the "Kernel" thread, KerStart brings
// up the pinned scheduler threads, the preemption pool and its reaper "Preem EndMon" and the kernel
// modules, KerStep runs the ordered stop, the deferred releases and the periodic services, and KerStop
// frees everything. Between steps the kernel thread sleeps on an eventfd (kernel event) and a timerfd
// armed for the next step something is due at; work asked of it by other threads sets the event.
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/KerInternal.h"
#include "zrlib/core/kernel/KerTimer.h"

KerContext* g_ker = nullptr;
static KerServices g_services{};
static std::atomic<int32_t> g_moduleIndex{0};

static constexpr size_t kSmallStack = 512 * 1024;

void KerSetServices(const KerServices* s) {
  g_services = s ? *s : KerServices{};
}
const KerServices* KerGetServices() {
  return &g_services;
}

int KerTraceIsOn(uint32_t traceId) {
  return g_services.TraceIsOn ? g_services.TraceIsOn(traceId) : 0;
}

void KerTraceWrite(uint32_t traceId, const void* data, uint32_t len) {
  if (g_services.TraceWrite) g_services.TraceWrite(traceId, data, len);
}

void KerTraceThreadMng(KER_T_HANDLE handle, int32_t event) {
  if (!KerTraceIsOn(KER_TRACE_ID_THREAD_MNG)) return;
  KER_INDEP_CORE_S_TRACE_THREAD_MNG rec{handle, KER_E_TRACE_THREAD_MNG_EVENT(event)};
  KerTraceWrite(KER_TRACE_ID_THREAD_MNG, &rec, sizeof rec);
}

static void TracePreem(int32_t state, const char* name) {
  if (!KerTraceIsOn(KER_TRACE_ID_PREEM_THREAD)) return;
  KER_S_TRACE_PREEM_THREAD rec{};
  rec.State = KER_E_TRACE_PREEM_THREAD_STATE(state);
  {
    std::lock_guard guard(g_ker->preemLock);
    rec.Requsted = g_ker->preemNeeded;
    rec.Actual = g_ker->preemThreads;
  }
  snprintf(rec.Name, sizeof rec.Name, "%s", name ? name : "");
  KerTraceWrite(KER_TRACE_ID_PREEM_THREAD, &rec, sizeof rec);
}

void KerStartParamsInit(KerStartParams* p) {
  memset(p, 0, sizeof *p);
  p->DefaultTraceIds = "Head:EnableAll";
  p->TickMs = 1;
  p->HandleBits = 20;
  p->HandleInitial = 524288;
  p->WatchdogPeriodMs = 30000;
  p->PreemKeep = 64;
}

uint64_t KerMonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint32_t KerNowMs() {
  return g_ker ? uint32_t((KerMonoNs() - g_ker->startNs) / 1000000ull) : 0;
}

int32_t KerGetState() {
  return g_ker ? g_ker->state.load() : KER_E_STATE_INIT;
}

uint32_t KerSchedulerThreadCount() {
  return g_ker ? g_ker->schedCount : 0;
}

void KerKernelEventSet() {
  if (!g_ker) return;
  uint64_t one = 1;
  ssize_t r = write(g_ker->eventFd, &one, sizeof one);
  (void)r;  // a full counter means the event is set already
}

// Timer work can often wait for the step the loop has planned anyway. A stop or a destroy always
// can: the planned step comes no later than the next tick at which any level of the wheel (the
// stopped timer's among them) is looked at, and each step takes the stops before it runs its ticks.
// A start is placed at that step, and counts from there: it is left to it only while that makes
// the timer late by at most a tick, or by 1/256 of its length (a 32-second timer by 125 ms). At a
// thousand transactions a second the kernel thread was otherwise woken five times for each (the
// starts, stops and destroys of their timers), each wake-up a context switch on the kernel thread
// and a system call on the waker's. The loop withdraws its plan before each step (whose passes
// read the queues' counts after that) and publishes the next one after them: a waker that still
// finds the plan of the step before queued its work before this step looked, one that finds none
// wakes the loop, and one that finds the next plan is taken there.
static constexpr uint64_t kStepPlanned = uint64_t(1) << 32;

void KerKernelEventSetForTimers(uint32_t slackMs) {
  if (!g_ker) return;
  uint64_t planned = g_ker->stepPlanned.load(std::memory_order_seq_cst);
  if ((planned & kStepPlanned) && int64_t(int32_t(uint32_t(planned) - KerNowMs())) <= int64_t(slackMs))
    return;
  KerKernelEventSet();
}

void KerSetThreadGone() {
  if (!g_ker) return;
  {
    KerLockGuard kernelLock;
    g_ker->threadGone.store(1);
  }
  KerKernelEventSet();
}

static void SetState(int32_t state) {
  int32_t old = g_ker->state.load();
  if (KerTraceIsOn(KER_TRACE_ID_KER_STATE)) {
    KER_STATE_CONTENTS rec{KER_E_STATE(old), KER_E_STATE(state)};
    KerTraceWrite(KER_TRACE_ID_KER_STATE, &rec, sizeof rec);
  }
  g_ker->state.store(state);
}

// ---- modules ----

void KerModuleDescInit(KerModuleDesc* d) {
  d->Size = []() -> uint32_t { return 0; };
  d->Init = [](void*, void*) {};
  d->Stop = [](void*) {};
  d->ThreadValueCreate = [](void*) -> void* { return nullptr; };
  d->ThreadValueDestroy = [](void*, void*) {};
  d->ThreadExit = [](void*) {};
  d->Free = [](void*) {};
  d->Arg = nullptr;
  d->Order = 0;
}

int KerModuleRegister(const KerModuleDesc* desc, int32_t* index) {
  if (!g_ker || !desc || !index) return 0;
  auto* mod = new KerModule();
  mod->desc = *desc;
  mod->index = *index == -1 ? g_moduleIndex.fetch_add(1) : *index;
  *index = mod->index;
  KerListNodeInit(&mod->node, mod);
  KerLockGuard kernelLock;
  // Sorted by Order; equal Orders keep their registration order (they stop in reverse).
  KerListNode* before = nullptr;
  for (KerListNode* n = g_ker->modules.first; n; n = n->next)
    if (static_cast<KerModule*>(n->item)->desc.Order > desc->Order) {
      before = n;
      break;
    }
  if (before)
    KerListInsertBefore(&mod->node, before);
  else
    KerListPushBack(&g_ker->modules, &mod->node);
  if (size_t(mod->index) + 1 > g_ker->moduleTable.size()) g_ker->moduleTable.resize(size_t(mod->index) + 1);
  return 1;
}

void* KerModuleGetContext(int32_t index) {
  if (!g_ker || index < 0 || size_t(index) >= g_ker->moduleTable.size() || !g_ker->moduleTable[index])
    return nullptr;
  return g_ker->moduleTable[index]->context;
}

void KerRunThreadStart() {
  if (g_services.ThreadStart) g_services.ThreadStart();
}

void KerRunModuleThreadExit() {
  if (!g_ker) return;
  for (KerListNode* n = g_ker->modules.first; n; n = n->next) {
    auto* mod = static_cast<KerModule*>(n->item);
    if (mod->context) mod->desc.ThreadExit(mod->context);
  }
}

// ---- operating-system threads of the pools ----

// Pins scheduler thread i to the i-th processor the process may use (round robin), so that a
// process started on a few processors stays on them.
static void PinToProcessor(uint32_t i) {
  const KerContext* k = g_ker;
  if (k->allowedCpuCount <= 0) return;
  uint32_t wanted = i % uint32_t(k->allowedCpuCount);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &k->allowedCpus)) continue;
    if (wanted-- != 0) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    return;
  }
}

static void* SchedulerThreadMain(void* arg) {
  KerRunThreadStart();
  auto index = uint32_t(reinterpret_cast<uintptr_t>(arg));
  t_current = g_ker->kernelThread;
  char name[16];
  snprintf(name, sizeof name, "Scheduler-%02u", index);
  KerThreadSetName(name);
  PinToProcessor(index);
  KerSchedulerStats* st = &g_ker->schedStats[g_ker->schedStatsNext.fetch_add(1)];
  st->index = index;
  st->tid.store(int(gettid()));
  st->Busy.store(0);
  st->Turns.store(0);
  for (;;) {
    g_ker->schedSem.acquire();
    if (g_ker->poolStop.load()) break;
    st->Busy.store(1);
    st->Turns.fetch_add(1);
    KerRunQueueRunOne(&g_ker->schedQueue);
    st->Busy.store(0);
  }
  KerRunModuleThreadExit();
  return nullptr;
}

static void* PreemThreadMain(void*) {
  KerRunThreadStart();
  t_current = g_ker->kernelThread;
  char name[32];
  snprintf(name, sizeof name, "Preem - %d", g_ker->preemSerial.fetch_add(1) + 1);
  KerThreadSetName(name);
  TracePreem(KER_E_TRACE_PREEM_THREAD_STATE_INIT, name);
  for (;;) {
    g_ker->preemSem.acquire();
    if (g_ker->poolStop.load()) {
      {
        std::lock_guard guard(g_ker->preemLock);
        g_ker->preemThreads--;
      }
      break;
    }
    KerRunQueueRunOne(&g_ker->preemQueue);
    bool retire = false;
    {
      std::lock_guard guard(g_ker->preemLock);
      retire = g_ker->preemThreads > g_ker->preemKeep && g_ker->preemThreads > g_ker->preemNeeded;
      if (retire) g_ker->preemThreads--;
    }
    if (retire) break;
  }
  TracePreem(KER_E_TRACE_PREEM_THREAD_STATE_EXIT, name);
  {
    std::lock_guard<std::mutex> lock(g_ker->reapLock);
    g_ker->reapList.push_back(pthread_self());
  }
  g_ker->reapSem.release();
  g_ker->reapEvent.Set();
  KerRunModuleThreadExit();
  return nullptr;
}

int KerPreemStartThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t th;
  g_ker->preemUnreaped.fetch_add(1);
  int rc = pthread_create(&th, &attr, PreemThreadMain, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_ker->preemUnreaped.fetch_sub(1);
    return 0;
  }
  TracePreem(KER_E_TRACE_PREEM_THREAD_STATE_START, "");
  return 1;
}

static void* EndMonMain(void*) {
  KerRunThreadStart();
  t_current = g_ker->kernelThread;
  KerThreadSetName("Preem EndMon");
  for (;;) {
    g_ker->reapSem.acquire();
    for (;;) {
      pthread_t th;
      {
        std::lock_guard<std::mutex> lock(g_ker->reapLock);
        if (g_ker->reapList.empty()) break;
        th = g_ker->reapList.front();
        g_ker->reapList.erase(g_ker->reapList.begin());
      }
      pthread_join(th, nullptr);
      g_ker->preemUnreaped.fetch_sub(1);
    }
    if (g_ker->poolStop.load() && g_ker->preemUnreaped.load() == 0) break;
  }
  KerRunModuleThreadExit();
  return nullptr;
}

// ---- init, start, step, stop ----

void KerInit(const KerStartParams* params, KerBodyFn body) {
  KerMessHeapInit();
  auto* k = new KerContext();
  g_ker = k;
  k->params = *params;
  k->state.store(KER_E_STATE_INIT);
  k->stopRequested.store(0);
  k->startNs = KerMonoNs();
  CPU_ZERO(&k->allowedCpus);
  if (sched_getaffinity(0, sizeof k->allowedCpus, &k->allowedCpus) != 0) {
    long online = std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, long(CPU_SETSIZE));
    for (long c = 0; c < online; ++c) CPU_SET(int(c), &k->allowedCpus);
  }
  k->allowedCpuCount = CPU_COUNT(&k->allowedCpus);
  KerSemSetProcessors(k->allowedCpuCount);
  k->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  k->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  k->epollFd = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {k->eventFd, k->timerFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(k->epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
  if (k->eventFd < 0 || k->timerFd < 0 || k->epollFd < 0) {
    KerLogText(1, "Unable to create the kernel event and tick timer\n");
    abort();
  }
  if (params->PoolEnable) {
    KerPoolSettings pool{16384, 1024, 1000, 0x10000000};
    if (params->PoolHook) params->PoolHook(&pool);
    KerPoolCreate(pool);
  }
  KerHandlesInit(k, params->HandleBits, params->HandleInitial, params->HandleGrow);
  KerHandleSetTypeDestroy(KER_HANDLE_TYPE_SHARED_MEMORY, KerShmDestroy);
  KerRunQueueInit(&k->schedQueue, &k->schedSem, nullptr);
  KerRunQueueInit(&k->preemQueue, &k->preemSem, nullptr);
  KerListInit(&k->modules);
  KerListInit(&k->clockList);
  k->preemKeep = int32_t(std::max<uint32_t>(params->PreemKeep, 8));

  auto* kt = new KerThread();
  KerSchedObjectInitCommon(kt);
  kt->handle = -1;
  kt->type = KER_HANDLE_TYPE_THREAD;
  kt->RefCount.store(1);
  kt->AliveCount.store(1);
  kt->name = strdup("Kernel");
  kt->Kind = KerThreadKind_KERNEL;
  kt->state.store(KER_TH_RUNNING);
  kt->runState = KER_RUN_UNSCHEDULABLE;
  kt->wake = nullptr;
  KerListInit(&kt->servedTypes);
  KerListInit(&kt->searchList);
  KerListInit(&kt->watchList);
  KerListInit(&kt->holds);
  KerListInit(&kt->heldBy);
  KerListNodeInit(&kt->clockNode, kt);
  k->kernelThread = kt;

  if (params->WatchdogHook) {
    KerWatchdogStart(0);
    if (g_services.WatchdogStart) g_services.WatchdogStart(0);
  }
  if (g_services.ClockInit) g_services.ClockInit();
  KerTimersInit(std::max<uint32_t>(params->TickMs, 1));
  if (g_services.TimersInit) g_services.TimersInit(std::max<uint32_t>(params->TickMs, 1));
  if (params->InitDoneHook) params->InitDoneHook(params->HookArg);
  if (g_services.IniLoad) g_services.IniLoad();
  if (g_services.MsgbInit) g_services.MsgbInit();
  if (g_services.TraceInit) g_services.TraceInit();
  k->started.manual = 1;
  k->stopped.manual = 1;
  k->released.manual = 1;
  k->body = body ? body : KerKernelLoop;
  pthread_create(
      &k->kernelOs, nullptr,
      [](void*) -> void* {
        KerRunThreadStart();
        t_current = g_ker->kernelThread;
        KerThreadSetName("Kernel");
        g_ker->body();
        return nullptr;
      },
      nullptr);
}

void KerStart() {
  KerContext* k = g_ker;
  uint32_t n = k->params.SchedulerThreads ? k->params.SchedulerThreads
                                          : uint32_t(std::clamp(k->allowedCpuCount, 1, 64));
  k->schedCount = n;
  k->schedStats = new KerSchedulerStats[n]();
  for (uint32_t i = 0; i < n; ++i) {
    pthread_t th;
    if (pthread_create(&th, nullptr, SchedulerThreadMain, reinterpret_cast<void*>(uintptr_t(i))) != 0) {
      KerLogText(1, "Unable to start scheduler thread\n");
      exit(-1);
    }
    k->schedThreads.push_back(th);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  k->hasEndMon = pthread_create(&k->endMon, &attr, EndMonMain, nullptr) == 0;
  pthread_attr_destroy(&attr);

  if (k->params.ExternThread) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Kind = KerThreadKind_EXTERN;
    d.ContextSize = k->params.ExternContextSize;
    d.Name = "Extern";
    KER_T_HANDLE h = KerThreadCreate(&d);
    KerHandleObject* o = KerHandleLookupAlive(h);
    k->externThread = KerAsThread(o);  // the kernel keeps this reference until KerStop
    if (o && !k->externThread) KerHandleUnref(o);
  }
  if (g_services.TraceLoadIds) g_services.TraceLoadIds(k->params.DefaultTraceIds);
  if (k->params.InitHook) k->params.InitHook();
  for (KerListNode* node = k->modules.first; node; node = node->next) {
    auto* mod = static_cast<KerModule*>(node->item);
    uint32_t size = mod->desc.Size();
    mod->context = malloc(size ? size : 1);
    k->moduleTable[mod->index] = mod;
    mod->desc.Init(mod->context, mod->desc.Arg);
  }
  if (g_services.IniStartWriter) g_services.IniStartWriter();
  if (g_services.TraceClientStart) g_services.TraceClientStart();
  if (k->params.StartHook) k->params.StartHook(k->params.HookArg);
  SetState(KER_E_STATE_RUN);
}

static int KernelAttachedCount() {
  KerThread* kt = g_ker->kernelThread;
  std::lock_guard guard(kt->runLock);
  int n = kt->attachedCount;
  return n;
}

uint32_t KerStep() {
  KerContext* k = g_ker;
  uint32_t now = KerNowMs();
  k->now.store(now);
  switch (k->state.load()) {
    case KER_E_STATE_RUN:
      if (k->stopRequested.load()) {
        KerPoolDisable();
        KerMessBroadcastFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_EMPTY, 0), -1, nullptr,
                             nullptr);
        if (KerRequestExitAll()) {
          KerSchedObjectCloseAttachments(k->kernelThread);
          SetState(KER_E_STATE_WAIT_OBJECTS_STOP);
        } else {
          SetState(KER_E_STATE_WAIT_THREADS_STOP);
        }
      }
      break;
    case KER_E_STATE_WAIT_THREADS_STOP: {
      if (KerThread* ext = k->externThread) {
        if (KerMessQueued(ext)) {
          KerMessReleaseQueue(ext);
          KerMessSendFirstFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_EXIT, 0), ext->handle,
                               -1);
        }
      }
      uint32_t gone = 0;
      {
        KerLockGuard kernelLock;
        gone = k->threadGone.exchange(0);
      }
      if (gone && KerRequestExitAll()) {
        KerSchedObjectCloseAttachments(k->kernelThread);
        SetState(KER_E_STATE_WAIT_OBJECTS_STOP);
      }
      break;
    }
    case KER_E_STATE_WAIT_OBJECTS_STOP:
      if (KernelAttachedCount() == 0) {
        SetState(KER_E_STATE_STOP);
        return 1;
      }
      break;
    case KER_E_STATE_STOP:
      return 1;
    default:
      break;
  }
  uint32_t tick = std::max<uint32_t>(k->params.TickMs, 1);
  KerHandleReapAll(k->state.load() == KER_E_STATE_RUN ? now + tick : 0);
  if (now - k->lastFlush >= 100) {
    k->lastFlush = now;
    if (g_services.TraceFlush) g_services.TraceFlush();
  }
  KerTimersStep(now);
  if (g_services.TimerStep) g_services.TimerStep(now);
  if (KerPoolTrim(now)) KerKernelEventSet();
  KerWatchdogStep(now);
  if (g_services.WatchdogStep) g_services.WatchdogStep(now);
  if (k->params.StepHook) k->params.StepHook();
  return 0;
}

// The longest sleep between two steps: the calendar looks at the clock once a second anyway.
static constexpr uint32_t kLongestSleepMs = 1000;

// Milliseconds from the step at `now` to the next step. Every tick while the kernel stops and while
// a step hook or a step service follows the ticks; else until the next timer, calendar look, trace
// flush or watchdog cycle.
static uint32_t StepWaitMs(uint32_t now) {
  KerContext* k = g_ker;
  uint32_t tick = std::clamp<uint32_t>(k->params.TickMs, 1, 1000);
  if (k->state.load() != KER_E_STATE_RUN || k->params.StepHook || g_services.TimerStep ||
      g_services.WatchdogStep)
    return tick;
  uint32_t wait = kLongestSleepMs;
  if (g_services.TraceFlush) wait = std::min(wait, 100 - std::min<uint32_t>(now - k->lastFlush, 100));
  wait = std::min(wait, KerTimersWaitMs(now));
  wait = std::min(wait, KerWatchdogWaitMs(now));
  return std::max<uint32_t>(wait, 1);
}

// Arms the timerfd for kernel time dueMs, unless it is armed for it already. A due time that has
// passed makes it readable at once. The timer is armed for the time left, not for an absolute time:
// a clock shifted for this process only (a test's preloaded fake clock) shifts what clock_gettime
// reports but not the timerfd's own clock, and an absolute time taken from the one would be
// hours or years away on the other, or long past, leaving the kernel asleep or spinning.
static void ArmStepTimer(KerContext* k, uint32_t dueMs) {
  if (k->timerArmed && k->timerDueMs == dueMs) return;
  uint64_t nowNs = KerMonoNs() - k->startNs;
  int64_t nowMs = int64_t(nowNs / 1000000ull);
  int64_t dueFull = std::max<int64_t>(nowMs + int32_t(dueMs - uint32_t(nowMs)), 0);  // the kernel clock wraps
  uint64_t dueNs = uint64_t(dueFull) * 1000000ull;
  uint64_t left = dueNs > nowNs ? dueNs - nowNs : 1;  // a zero value would disarm the timer
  itimerspec spec{};
  spec.it_value.tv_sec = time_t(left / 1000000000ull);
  spec.it_value.tv_nsec = long(left % 1000000000ull);
  timerfd_settime(k->timerFd, 0, &spec, nullptr);
  k->timerDueMs = dueMs;
  k->timerArmed = true;
}

void KerKernelLoop() {
  KerContext* k = g_ker;
  KerStart();
  k->started.Set();
  for (;;) {
    k->stepPlanned.store(0, std::memory_order_seq_cst);
    if (KerStep()) break;
    k->loopTurns.fetch_add(1, std::memory_order_relaxed);
    if (k->state.load() == KER_E_STATE_WAIT_THREADS_STOP && k->threadGone.load()) continue;
    uint32_t stepNow = k->now.load();
    uint32_t due = stepNow + StepWaitMs(stepNow);
    ArmStepTimer(k, due);
    k->stepPlanned.store(kStepPlanned | due, std::memory_order_seq_cst);
    epoll_event ev[2];
    int n = epoll_wait(k->epollFd, ev, 2, -1);
    for (int i = 0; i < n; ++i) {
      uint64_t v;
      ssize_t r = read(ev[i].data.fd, &v, sizeof v);
      (void)r;
    }
  }
  k->stopped.Set();
  k->released.Wait();
  KerStop();
}

void KerStop() {
  KerContext* k = g_ker;
  if (KerThread* ext = k->externThread) {
    if (ext->state.load() < KER_TH_ENDED) KerThreadEnd(ext);
    k->externThread = nullptr;
    KerHandleUnref(ext);
  }
  if (k->params.StopHook) k->params.StopHook();
  for (KerListNode* n = k->modules.last; n; n = n->prev) {  // in reverse of the start order
    auto* mod = static_cast<KerModule*>(n->item);
    if (mod->context) mod->desc.Stop(mod->context);
  }
  k->poolStop.store(1);
  k->schedSem.release(std::ptrdiff_t(k->schedThreads.size()));
  for (pthread_t th : k->schedThreads) pthread_join(th, nullptr);
  k->schedThreads.clear();
  for (;;) {
    int32_t threads = 0;
    {
      std::lock_guard guard(k->preemLock);
      threads = k->preemThreads;
    }
    if (threads <= 0) break;
    k->preemSem.release(threads);
    k->reapEvent.WaitFor(1000);
  }
  if (k->hasEndMon) {
    k->reapSem.release();
    pthread_join(k->endMon, nullptr);
  }
  KerPortsFree(k->kernelThread);
  KerRunQueueDrain(&k->schedQueue);
  KerRunQueueDrain(&k->preemQueue);
  if (g_services.TraceStop) g_services.TraceStop();
  if (g_services.MsgbFree) g_services.MsgbFree();
  if (g_services.IniWriteAndFree) g_services.IniWriteAndFree();
  if (g_services.TimersFree) g_services.TimersFree();
  if (g_services.ClockFree) g_services.ClockFree();
  k->releasesPending.store(1);
  KerHandleReapAll(0);
  KerTimersFree();  // after every queue is gone, so that no expiry copy still refers to a timer
  KerWatchdogFree();
  KerTypeSearchFree();
  KerHandlesFree(k);
  delete[] k->schedStats;
  KerPoolFree();
  KerMessHeapStop();
  while (auto* mod = static_cast<KerModule*>(KerListPopFront(&k->modules))) {
    if (mod->context) {
      mod->desc.ThreadExit(mod->context);
      mod->desc.Free(mod->context);
      free(mod->context);
    }
    delete mod;
  }
  close(k->epollFd);
  close(k->eventFd);
  close(k->timerFd);
}

// ---- host side ----

void KerWaitStarted() {
  g_ker->started.Wait();
}

int KerRequestStop() {
  if (!g_ker) return 0;
  bool starting = false;
  {
    KerLockGuard kernelLock;
    starting = g_ker->state.load() == KER_E_STATE_INIT;
    if (!starting) g_ker->stopRequested.store(1);
  }
  if (starting) {
    sched_yield();
    return 0;
  }
  KerKernelEventSet();
  return 1;
}

void KerWaitStopped() {
  g_ker->stopped.Wait();
}

void KerReleaseAndJoin() {
  KerContext* k = g_ker;
  k->released.Set();
  pthread_join(k->kernelOs, nullptr);
  t_current = nullptr;  // the host thread may have been the Extern thread
  KerThread* kt = k->kernelThread;
  free(kt->name);
  delete kt;
  g_ker = nullptr;
  delete k;
  g_moduleIndex.store(0);
}
