// The watchdog: at the end of every kernel step it pings the kernel threads once per period and
// reports those that did not take the previous ping; a thread with its own operating-system thread
// that stops answering, or a scheduler thread that stays a whole period inside one object, ends the
// process so that the service is restarted. Machine sleep (seen as a jump of CLOCK_BOOTTIME against
// CLOCK_MONOTONIC), debugger breaks and power suspend restart the period without a report.
//
// A thread that once fails to answer does not stop the watchdog: it is reported each period until it
// answers, while the other threads go on being pinged in fresh cycles.
#include <cstdint>
#include <ctime>
#include <unordered_set>
#include <vector>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/KerInternal.h"

namespace {

constexpr uint32_t kGapMs = 3000;

// One ping that waits for its answer. Freed by the watchdog once answered.
struct Ping {
  KER_T_HANDLE handle;
  std::atomic<int> answered{0};
  int skipped = 0;  // the thread was found ending: not reported again
};

struct Watchdog {
  uint32_t lastPing = 0;
  uint32_t lastTick = 0;
  int64_t lastSleptMs = 0;
  std::atomic<uint32_t> pending{0};
  std::vector<Ping*> outstanding;  // kernel thread only
  std::unordered_set<KER_T_HANDLE> waiting;
};

Watchdog* g_watchdog = nullptr;
std::atomic<int> g_suspendCount{0};
std::atomic<int> g_resumeFlag{0};

int64_t ClockMs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Time the machine spent asleep since boot: CLOCK_MONOTONIC stands still during a suspend.
int64_t SleptMs() {
  return ClockMs(CLOCK_BOOTTIME) - ClockMs(CLOCK_MONOTONIC);
}

void CycleDone() {
  if (g_ker->params.WatchdogHook) g_ker->params.WatchdogHook(g_ker->params.WatchdogArg);
}

// Runs on the pinged thread as it takes the ping: the answer. The ping itself is dropped.
int Answer(void* userData) {
  auto* ping = static_cast<Ping*>(userData);
  ping->answered.store(1, std::memory_order_release);
  if (g_watchdog->pending.fetch_sub(1) == 1) CycleDone();
  return 0;
}

void PingHook(void* arg, KerMess* copy, KER_T_HANDLE receiver) {
  auto* w = static_cast<Watchdog*>(arg);
  if (w->waiting.count(receiver)) return;  // still owes the previous answer
  KerHandleObject* o = KerHandleLookup(receiver);
  KerThread* t = KerAsThread(o);
  bool exempt = !t || t->exemptFromWatchdog.load();
  if (o) KerHandleUnref(o);
  if (exempt) return;
  auto* ping = new Ping();
  ping->handle = receiver;
  w->outstanding.push_back(ping);
  w->waiting.insert(receiver);
  w->pending.fetch_add(1);
  copy->UserData = ping;
  copy->DropCallback = Answer;
}

void ForgetAnswered(Watchdog* w) {
  size_t kept = 0;
  for (Ping* ping : w->outstanding) {
    if (ping->answered.load(std::memory_order_acquire)) {
      w->waiting.erase(ping->handle);
      delete ping;
    } else {
      w->outstanding[kept++] = ping;
    }
  }
  w->outstanding.resize(kept);
}

void ReportMissing(Watchdog* w) {
  std::vector<Ping*> missing;
  for (Ping* ping : w->outstanding)
    if (!ping->skipped) missing.push_back(ping);
  for (Ping* ping : missing) {
    char name[KER_HANDLE_NAME_MAX + 1];
    if (KerHandleGetName(ping->handle, name))
      KerDebugPrint("WATCHDOG - Thread 0x%04x %s did not answer.\n", unsigned(ping->handle), name);
    else
      KerDebugPrint("WATCHDOG - Thread 0x%04x did not answer.\n", unsigned(ping->handle));
  }
  for (Ping* ping : missing) {
    if (ping->handle == -1) continue;
    KerHandleObject* o = KerHandleLookup(ping->handle);
    KerThread* t = KerAsThread(o);
    bool gone = !t || t->state.load() >= KER_TH_ENDING;
    uint8_t kind = t ? t->Kind : 0;
    if (o) KerHandleUnref(o);
    if (gone) {
      ping->skipped = 1;
      continue;
    }
    if (kind != KerThreadKind_POOLED) KerThreadAbort(ping->handle);
  }
}

void CheckSchedulers() {
  for (uint32_t i = 0; i < g_ker->schedCount; ++i) {
    KerSchedulerStats* st = &g_ker->schedStats[i];
    uint32_t turns = st->Turns.load();
    if (turns == st->LastSeenTurns && st->Busy.load()) {
      KerAbortOsThread(st->tid.load());
    }
    st->LastSeenTurns = turns;
  }
}

}  // namespace

void KerPowerSuspend() {
  g_suspendCount.fetch_add(1);
  KerKernelEventSet();
}

void KerPowerResume() {
  g_resumeFlag.fetch_add(1);
  KerKernelEventSet();
}

int KerWatchdogExempt(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookupAlive(handle);
  KerThread* t = KerAsThread(o);
  int done = t && t->state.load() < KER_TH_ENDING;
  if (done) t->exemptFromWatchdog.store(1);
  if (o) KerHandleUnref(o);
  return done;
}

void KerWatchdogStart(uint32_t nowMs) {
  g_watchdog = new Watchdog();
  g_watchdog->lastPing = nowMs;
  g_watchdog->lastTick = nowMs;
  g_watchdog->lastSleptMs = SleptMs();
}

void KerWatchdogStep(uint32_t stepNow) {
  Watchdog* w = g_watchdog;
  if (!w) return;
  if (g_resumeFlag.load()) {
    if (g_suspendCount.load() != 0) KerDebugPrint("WATCHDOG - Resume suspended\n");
    g_suspendCount.store(0);
    g_resumeFlag.store(0);
    w->lastPing = stepNow;
  }
  if (int suspended = g_suspendCount.load()) {
    if (suspended != -1) {
      KerDebugPrint("WATCHDOG - Suspend\n");
      g_suspendCount.store(-1);
    }
    return;
  }
  uint32_t t = KerNowMs();
  uint32_t gap = t - w->lastTick;
  w->lastTick = t;
  int64_t slept = SleptMs();
  int64_t sleptGap = slept - w->lastSleptMs;
  w->lastSleptMs = slept;
  if (gap >= kGapMs || t - stepNow >= kGapMs || sleptGap >= kGapMs) {
    KerDebugPrint("WATCHDOG - Sleeping/Break\n");
    g_resumeFlag.store(1);
    return;
  }
  if (stepNow - w->lastPing <= g_ker->params.WatchdogPeriodMs) return;
  ForgetAnswered(w);
  ReportMissing(w);
  w->pending.fetch_add(1);  // guard: the cycle cannot end while the pings go out
  KerMessBroadcastFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_WATCHDOG_PING, 0), -1, PingHook,
                       w);
  if (w->pending.fetch_sub(1) == 1) CycleDone();
  CheckSchedulers();
  // The next period counts from this cycle, so that every thread has a whole period to answer. On
  // a fixed beat (last ping plus one period) a kernel step held up for a period or more, but less
  // than a gap, ran one cycle per missed period a step apart: threads that had no time to answer
  // were reported, and a scheduler thread in the middle of a message taken for stuck.
  w->lastPing = stepNow;
}

uint32_t KerWatchdogWaitMs(uint32_t stepNow) {
  Watchdog* w = g_watchdog;
  if (!w) return UINT32_MAX;
  if (g_resumeFlag.load()) return 0;
  if (g_suspendCount.load()) return UINT32_MAX;  // the resume wakes the kernel thread
  // The next cycle starts once a whole period has passed since the last ping (kernel clock, wrapping).
  int32_t wait = int32_t(w->lastPing + g_ker->params.WatchdogPeriodMs + 1 - stepNow);
  return wait <= 0 ? 0 : uint32_t(wait);
}

void KerWatchdogFree() {
  Watchdog* w = g_watchdog;
  if (!w) return;
  for (Ping* ping : w->outstanding) delete ping;
  g_watchdog = nullptr;
  delete w;
}
