// Kernel timers: the hierarchical wheel with its three request queues, the timer state machine,
// expiry copies with their withdrawal, message timers on the millisecond wheel and wall-clock alarms
// on the calendar wheel, which follows the kernel clock and re-arms its alarms when the clock jumps.
#include "zrlib/core/kernel/KerTimer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zrlib/core/kernel/KerInternal.h"
#include "zrlib/core/clock/KerClock.h"

namespace {

KerTimerWheel* g_msWheel = nullptr;
KerTimerWheel* g_calWheel = nullptr;

// The timer whose lock the current thread holds while it posts a copy: a copy dropped at once
// (owner gone) runs its drop callback on this thread, which must not take that lock again.
thread_local KerTimer* t_postingTimer = nullptr;

uint32_t FireNothing(void*) {
  return 0;
}
void NoCallback(void*) {}

struct CopyRecord {
  KerListNode node;
  KerMess* copy;
  KER_T_HANDLE dest;
  KerTimer* timer;
};

void QueueInit(KerTimerQueue* q) {
  KerListInit(&q->list);
  q->count.store(0);
}

void QueuePush(KerTimerQueue* q, KerListNode* node) {
  std::lock_guard guard(q->lock);
  KerListPushBack(&q->list, node);
  q->count.fetch_add(1);
}

void QueueRemove(KerTimerQueue* q, KerListNode* node) {
  std::lock_guard guard(q->lock);
  if (node->list == &q->list) {
    KerListRemove(node);
    q->count.fetch_sub(1);
  }
}

KerTimer* QueuePop(KerTimerQueue* q) {
  if (q->count.load() == 0) return nullptr;
  std::lock_guard guard(q->lock);
  auto* t = static_cast<KerTimer*>(KerListPopFront(&q->list));
  if (t) q->count.fetch_sub(1);
  return t;
}

int HighestBit(uint32_t v) {
  return 31 - __builtin_clz(v);
}

// Puts a start-queued timer into its level so that it expires exactly Ticks ticks from now.
void Place(KerTimerWheel* w, KerTimer* t) {
  uint32_t a = t->Ticks ? t->Ticks : 1;
  uint32_t c = w->TickCount;
  int level = HighestBit(a);
  uint64_t placed = uint64_t(a) + (c & ((1u << level) - 1));
  if (placed >= (uint64_t(1) << (level + 1))) {
    if (c & (1u << level)) placed |= uint64_t(1) << level;
    ++level;
  }
  t->Remaining = uint32_t(placed << (31 - level));
  KerListPushBack(&w->levels[level], &t->levelNode);
  t->State = KER_TIMER_IN_WHEEL;
}

void UnlinkLevel(KerTimer* t) {
  if (t->levelNode.list) KerListRemove(&t->levelNode);
}

void Expire(KerTimerWheel* w, KerTimer* t) {
  std::lock_guard guard(t->Lock);
  switch (t->State) {
    case KER_TIMER_IN_WHEEL:
      if (w->Fire(t->User)) {
        t->State = KER_TIMER_START_QUEUED;
        w->Rearmed.push_back(t);
      } else {
        w->Stopped(t->User);
        t->State = KER_TIMER_IDLE;
      }
      break;
    case KER_TIMER_STOP_PENDING:
      QueueRemove(&w->stopQueue, &t->stopNode);
      t->State = KER_TIMER_IDLE;
      break;
    case KER_TIMER_RESTART_PENDING:
      QueueRemove(&w->stopQueue, &t->stopNode);
      t->State = KER_TIMER_START_QUEUED;
      QueuePush(&w->startQueue, &t->startNode);
      break;
    default:
      break;
  }
}

// Empties a level: timers due now expire, the others move down to the level of their next bit.
void ProcessLevel(KerTimerWheel* w, int level) {
  while (auto* t = static_cast<KerTimer*>(KerListPopFront(&w->levels[level]))) {
    if (t->Remaining == 0x80000000u) {
      Expire(w, t);
      continue;
    }
    uint32_t r = t->Remaining << 1;
    int to = level - 1;
    while (!(r & 0x80000000u)) {
      r <<= 1;
      --to;
    }
    t->Remaining = r;
    KerListPushBack(&w->levels[to], &t->levelNode);
  }
}

void Tick(KerTimerWheel* w) {
  w->TickCount += 1;
  ProcessLevel(w, 0);
  for (int i = 0; i < 31 && (w->TickCount & ((uint64_t(2) << i) - 1)) == 0; ++i) ProcessLevel(w, i + 1);
}

void StopPass(KerTimerWheel* w) {
  while (KerTimer* t = QueuePop(&w->stopQueue)) {
    std::lock_guard guard(t->Lock);
    switch (t->State) {
      case KER_TIMER_STOP_PENDING:
        UnlinkLevel(t);
        t->State = KER_TIMER_IDLE;
        break;
      case KER_TIMER_RESTART_PENDING:
        UnlinkLevel(t);
        t->State = KER_TIMER_START_QUEUED;
        QueuePush(&w->startQueue, &t->startNode);
        break;
      case KER_TIMER_DESTROYED:
        UnlinkLevel(t);
        QueuePush(&w->destroyQueue, &t->destroyNode);
        break;
      default:
        break;
    }
  }
}

// Places a timer still waiting for its placement. One that was stopped and started again since it
// was taken off its queue is on the start queue once more, and is placed when it comes off it.
void PlaceIfStillQueued(KerTimerWheel* w, KerTimer* t) {
  std::lock_guard guard(t->Lock);
  if (t->State == KER_TIMER_START_QUEUED && !t->startNode.list) Place(w, t);
}

void StartPass(KerTimerWheel* w) {
  while (KerTimer* t = QueuePop(&w->startQueue)) PlaceIfStillQueued(w, t);
}

// Places the periodic timers that the last tick fired again, so that they keep an exact period.
void RearmPass(KerTimerWheel* w) {
  for (KerTimer* t : w->Rearmed) PlaceIfStillQueued(w, t);
  w->Rearmed.clear();
}

void FreeTimer(KerTimerWheel* w, KerTimer* t) {
  w->Destroy(t->User);
  KerMessRelease(t->Message);
  t->Message = nullptr;
  while (auto* rec = static_cast<CopyRecord*>(KerListPopFront(&t->Copies))) delete rec;
  t->State = KER_TIMER_FREED;
  if (t->FreeMemory) t->FreeMemory(t);
}

// A timer whose copy an owner is taking right now waits for the next step, so that the copy's drop
// callback never meets a freed timer. final: the kernel is stopping and every queue is gone.
void DestroyPass(KerTimerWheel* w, bool final) {
  std::vector<KerTimer*> later;
  while (KerTimer* t = QueuePop(&w->destroyQueue)) {
    bool inFlight = false;
    {
      std::lock_guard guard(t->Lock);
      inFlight = t->Copies.count != 0;
    }
    if (inFlight && !final)
      later.push_back(t);
    else
      FreeTimer(w, t);
  }
  for (KerTimer* t : later) QueuePush(&w->destroyQueue, &t->destroyNode);
}

// Drop callback of an expiry copy: the owner takes it (or the copy is dropped) and the record goes.
int CopyTaken(void* userData) {
  auto* rec = static_cast<CopyRecord*>(userData);
  KerTimer* t = rec->timer;
  // The thread posting this timer's copy holds its lock already (the drop callback can run inside
  // the send); the lock is not recursive.
  std::unique_lock guard(t->Lock, std::defer_lock);
  if (t_postingTimer != t) guard.lock();
  KerListRemove(&rec->node);
  if (guard.owns_lock()) guard.unlock();
  delete rec;
  return 1;
}

// Withdraws the copies still waiting in their owners' queues; the timer lock is held. A copy that an
// owner is taking at this moment is delivered, and its record goes with the drop callback.
void WithdrawCopies(KerTimer* t) {
  KerListNode* n = t->Copies.first;
  while (n) {
    KerListNode* next = n->next;
    auto* rec = static_cast<CopyRecord*>(n->item);
    KerHandleObject* o = KerHandleLookup(rec->dest);
    KerSchedObject* so = KerAsSched(o);
    if (so && KerMessUnqueue(so, rec->copy)) {
      rec->copy->DropCallback = nullptr;
      KerMessRelease(rec->copy);
      KerListRemove(&rec->node);
      delete rec;
    }
    if (o) KerHandleUnref(o);
    n = next;
  }
}

uint32_t LengthToTicks(const KerTimerWheel* w, uint32_t length) {
  uint32_t capped = length < w->Limit ? length : w->Limit;
  uint32_t ticks = (w->Granule - 1 + capped) / w->Granule;
  return ticks ? ticks : 1;
}

// ---- message timers ----

uint32_t MessTimerFire(void* user) {
  auto* t = static_cast<KerMessTimer*>(user);
  if (t->Flags & KER_MESS_TIMER_POST) KerTimerPostCopy(t);
  return t->Flags & KER_MESS_TIMER_PERIODIC;
}

void DeleteMessTimer(KerTimer* t) {
  delete static_cast<KerMessTimer*>(t);
}

// ---- alarms ----

void DeleteAlarm(KerTimer* t) {
  delete static_cast<KerAlarm*>(t);
}

void ReadNow(KerTimerWheel* w, int32_t* now, struct tm* nowTm) {
  std::lock_guard guard(w->nowLock);
  *now = w->Now;
  if (nowTm) *nowTm = w->NowTm;
}

void SetNow(KerTimerWheel* w, int32_t now) {
  time_t t = now;
  struct tm local {};
  localtime_r(&t, &local);
  std::lock_guard guard(w->nowLock);
  w->Now = now;
  w->NowTm = local;
}

int32_t ClockSeconds() {
  KER_T_TIME_STAMP stamp;
  KerClockNow(&stamp);
  return int32_t(int64_t(stamp / 10000000) - KER_SECONDS_1601_TO_1970);
}

// Local seconds since 1970 of calendar fields, or -1 when they are no valid local time within the
// range of 32-bit seconds.
int64_t FieldsToSeconds(const KerCalendarFields& f) {
  if (f.Sec < 0 || f.Sec > 59 || f.Min < 0 || f.Min > 59 || f.Hour < 0 || f.Hour > 23 || f.Month < 0 ||
      f.Month > 11 || f.Year < 70 || f.Day < 1 || f.Day > KerDaysInMonth(f.Month + 1, f.Year + 1900))
    return -1;
  struct tm tm {};
  tm.tm_sec = f.Sec;
  tm.tm_min = f.Min;
  tm.tm_hour = f.Hour;
  tm.tm_mday = f.Day;
  tm.tm_mon = f.Month;
  tm.tm_year = f.Year;
  tm.tm_isdst = f.IsDst;
  time_t s = mktime(&tm);
  if (s == time_t(-1) || s > INT32_MAX) return -1;
  return int64_t(s);
}

// Seconds from `from` to the next daily occurrence of the alarm's time of day after `from`. Worked
// out on the calendar, so that a day with a daylight-saving change keeps the local time of day.
int64_t SecondsToNextDaily(const KerAlarm* a, int32_t from) {
  time_t base = from;
  struct tm day {};
  localtime_r(&base, &day);
  for (int extra = 0; extra < 3; ++extra) {
    struct tm tm = day;
    tm.tm_mday += extra;
    tm.tm_hour = a->Time.Hour;
    tm.tm_min = a->Time.Min;
    tm.tm_sec = a->Time.Sec;
    tm.tm_isdst = -1;
    time_t s = mktime(&tm);
    if (s != time_t(-1) && int64_t(s) > int64_t(from)) return int64_t(s) - from;
  }
  return 86400;
}

bool WeekdayAllowed(const KerAlarm* a, int32_t second) {
  time_t t = second;
  struct tm tm {};
  localtime_r(&t, &tm);
  return (a->WeekDays >> tm.tm_wday) & 1;
}

// Expiry of an alarm on the kernel thread; the wheel's Now is the second before the expiring one.
uint32_t AlarmFire(void* user) {
  auto* a = static_cast<KerAlarm*>(user);
  int32_t now;
  ReadNow(a->Wheel, &now, nullptr);
  int32_t second = now + 1;
  bool post = a->Flags & KER_ALARM_POST;
  uint32_t again = 0;
  if (a->Flags & KER_ALARM_DAILY) {
    post = post && WeekdayAllowed(a, second);
    a->Ticks = uint32_t(SecondsToNextDaily(a, second));
    again = 1;
  }
  if (post) KerTimerPostCopy(a);
  return again;
}

void AlarmStarted(void* user) {
  auto* a = static_cast<KerAlarm*>(user);
  KerTimerQueue* list = &a->Wheel->alarms;
  std::lock_guard guard(list->lock);
  if (!a->alarmNode.list) {
    KerListPushBack(&list->list, &a->alarmNode);
    list->count.fetch_add(1);
  }
}

void AlarmStopped(void* user) {
  auto* a = static_cast<KerAlarm*>(user);
  QueueRemove(&a->Wheel->alarms, &a->alarmNode);
}

// The clock jumped: every alarm is taken off and armed again against the new time.
void CalendarJump(KerTimerWheel* w, int32_t t) {
  std::vector<KerAlarm*> taken;
  {
    std::lock_guard guard(w->alarms.lock);
    while (auto* a = static_cast<KerAlarm*>(KerListPopFront(&w->alarms.list))) taken.push_back(a);
    w->alarms.count.store(0);
  }
  for (KerAlarm* a : taken) KerTimerStop(a);
  SetNow(w, t);
  for (KerAlarm* a : taken) {
    bool daily = a->Flags & KER_ALARM_DAILY;
    // A daily alarm is armed before it posts: a queued copy would make it refuse to arm.
    if (daily || !(a->Flags & KER_ALARM_FIRE_ON_JUMP)) KerAlarmArm(a);
    if (a->Flags & KER_ALARM_FIRE_ON_JUMP) {
      std::lock_guard guard(a->Lock);
      if ((a->Flags & KER_ALARM_POST) && (!daily || WeekdayAllowed(a, t))) KerTimerPostCopy(a);
    }
  }
}

void CalendarStep(KerTimerWheel* w, uint32_t nowMs) {
  if (nowMs - w->LastAdvanceMs < 1000) return;
  int32_t t = ClockSeconds();
  int32_t now;
  ReadNow(w, &now, nullptr);
  int32_t n = t - now;
  if (n == 0) return;
  w->LastAdvanceMs = nowMs;
  if (n >= 1 && n <= 2) {
    for (int32_t i = 0; i < n; ++i) {
      KerTimerWheelRun(w, 1);
      SetNow(w, now + i + 1);
    }
    return;
  }
  CalendarJump(w, t);
}

void MsStep(KerTimerWheel* w, uint32_t nowMs) {
  if (!w->TicksStarted) {
    w->NextTickMs = nowMs - w->Granule / 2;
    w->TicksStarted = true;
  }
  uint32_t ticks = 0;
  while (int32_t(nowMs - w->NextTickMs) >= int32_t(w->Granule)) {
    w->NextTickMs += w->Granule;
    ++ticks;
  }
  KerTimerWheelRun(w, ticks);
}

}  // namespace

// ---- wheel ----

void KerTimerWheelInit(KerTimerWheel* w, uint32_t granule) {
  w->Granule = granule ? granule : 1;
  w->Limit = w->Granule <= 1 ? 2147483647u : 4294967295u - w->Granule;
  w->Fire = FireNothing;
  w->Started = NoCallback;
  w->Stopped = NoCallback;
  w->Destroy = NoCallback;
  QueueInit(&w->stopQueue);
  QueueInit(&w->startQueue);
  QueueInit(&w->destroyQueue);
  QueueInit(&w->alarms);
  w->TickCount = 0;
  for (KerList& level : w->levels) KerListInit(&level);
  w->NextTickMs = 0;
  w->TicksStarted = false;
  w->Rearmed.clear();
  w->LastAdvanceMs = 0;
  w->Now = 0;
  memset(&w->NowTm, 0, sizeof w->NowTm);
}

void KerTimerWheelRun(KerTimerWheel* w, uint32_t ticks) {
  StopPass(w);
  for (uint32_t i = 0; i < ticks; ++i) {
    Tick(w);
    RearmPass(w);
  }
  // A late step brings several ticks at once: a timer started meanwhile counts from the last of
  // them, as if started now, instead of firing early by the step's lateness.
  StartPass(w);
  DestroyPass(w, false);
}

uint32_t KerTimerWheelTicksToNext(const KerTimerWheel* w) {
  if (w->destroyQueue.count.load() != 0) return 1;  // timers whose copies are still being taken
  uint32_t next = UINT32_MAX;
  for (int level = 0; level < 32; ++level) {
    if (!w->levels[level].first) continue;
    // Level L is processed at every tick whose count is a multiple of 2^L.
    uint32_t span = uint32_t(1) << level;
    uint32_t ticks = span - (w->TickCount & (span - 1));
    if (ticks < next) next = ticks;
  }
  return next;
}

uint32_t KerTimerTicksOf(const KerTimerWheel* w, uint32_t length) {
  return LengthToTicks(w, length);
}

// ---- core ----

int KerTimerInit(KerTimer* t, void* user, KerTimerWheel* wheel) {
  t->User = user;
  t->Wheel = wheel;
  t->State = KER_TIMER_IDLE;
  t->Owner = 0;
  t->Message = nullptr;
  KerListInit(&t->Copies);
  KerListNodeInit(&t->destroyNode, t);
  KerListNodeInit(&t->startNode, t);
  KerListNodeInit(&t->stopNode, t);
  KerListNodeInit(&t->levelNode, t);
  t->Remaining = 0;
  t->Ticks = 1;
  t->FreeMemory = nullptr;
  return 1;
}

// The kernel is woken only once the timer's lock is let go: woken under it, the kernel thread (on
// the other processor, or taking the waker's) met the lock still held at once, and slept on it
// until the waker came back from its system call, a second pair of context switches.
int KerTimerStart(KerTimer* t) {
  KerTimerWheel* w = t->Wheel;
  int done = 1;
  bool wake = false;
  uint32_t slack = 0;  // the calendar's alarms are placed at once
  {
    std::lock_guard guard(t->Lock);
    switch (t->State) {
      case KER_TIMER_IDLE:
        t->State = KER_TIMER_START_QUEUED;
        QueuePush(&w->startQueue, &t->startNode);
        wake = true;
        if (w == g_msWheel) slack = std::max<uint32_t>(1, uint32_t(uint64_t(t->Ticks) * w->Granule >> 8));
        break;
      case KER_TIMER_STOP_PENDING:
        t->State = KER_TIMER_RESTART_PENDING;
        break;
      default:
        done = 0;
    }
    if (done) w->Started(t->User);
  }
  if (wake) KerKernelEventSetForTimers(slack);
  return done;
}

int KerTimerStop(KerTimer* t) {
  KerTimerWheel* w = t->Wheel;
  int done = 1;
  bool wake = false;
  {
    std::lock_guard guard(t->Lock);
    WithdrawCopies(t);
    switch (t->State) {
      case KER_TIMER_START_QUEUED:
        QueueRemove(&w->startQueue, &t->startNode);
        t->State = KER_TIMER_IDLE;
        break;
      case KER_TIMER_IN_WHEEL:
        t->State = KER_TIMER_STOP_PENDING;
        QueuePush(&w->stopQueue, &t->stopNode);
        wake = true;
        break;
      case KER_TIMER_RESTART_PENDING:
        t->State = KER_TIMER_STOP_PENDING;
        break;
      default:
        done = 0;
    }
    if (done) w->Stopped(t->User);
  }
  if (wake) KerKernelEventSetForTimers(UINT32_MAX);
  return done;
}

uint32_t KerTimerIsActive(KerTimer* t) {
  std::lock_guard guard(t->Lock);
  uint32_t active = 0;
  switch (t->State) {
    case KER_TIMER_START_QUEUED:
    case KER_TIMER_IN_WHEEL:
    case KER_TIMER_RESTART_PENDING:
      active = 1;
      break;
    case KER_TIMER_IDLE:
    case KER_TIMER_STOP_PENDING:
      active = t->Copies.count != 0;
      break;
    default:
      break;
  }
  return active;
}

void KerTimerDestroy(KerTimer* t) {
  KerTimerStop(t);
  KerTimerWheel* w = t->Wheel;
  {
    std::lock_guard guard(t->Lock);
    if (t->State == KER_TIMER_STOP_PENDING) {
      t->State = KER_TIMER_DESTROYED;  // the stop-request pass moves it on to the destroy queue
      return;
    }
    if (t->State != KER_TIMER_IDLE) return;
    t->State = KER_TIMER_DESTROYED;
    QueuePush(&w->destroyQueue, &t->destroyNode);
  }
  KerKernelEventSetForTimers(UINT32_MAX);  // the timer may be freed from here on: only the kernel is touched
}

void KerTimerPostCopy(KerTimer* t) {
  if (!t->Message) return;
  KerMess* copy = KerMessCopy(t->Message);
  auto* rec = new CopyRecord{};
  KerListNodeInit(&rec->node, rec);
  rec->copy = copy;
  rec->dest = t->Owner;
  rec->timer = t;
  KerListPushBack(&t->Copies, &rec->node);
  copy->DropCallback = CopyTaken;
  copy->UserData = rec;
  KerTimer* outer = t_postingTimer;
  t_postingTimer = t;
  uint32_t before = t->Copies.count;
  // A copy refused without its drop callback (a remote object that could not take it) leaves its
  // record behind: it goes here.
  if (!KerMessSendFrom(copy, t->Owner, -1) && t->Copies.count == before) {
    KerListRemove(&rec->node);
    delete rec;
  }
  t_postingTimer = outer;
}

void KerTimerReplaceMessage(KerTimer* t, KerMess* message) {
  std::lock_guard guard(t->Lock);
  KerMessRelease(t->Message);
  t->Message = message;
  for (KerListNode* n = t->Copies.first; n && message; n = n->next) {
    auto* rec = static_cast<CopyRecord*>(n->item);
    KerHandleObject* o = KerHandleLookupAlive(rec->dest);
    KerSchedObject* so = KerAsSched(o);
    if (so) {
      KerMess* fresh = KerMessCopy(message);
      fresh->SrcHandle = rec->copy->SrcHandle;
      fresh->DestHandle = rec->copy->DestHandle;
      fresh->DropCallback = CopyTaken;
      fresh->UserData = rec;
      if (KerMessReplaceQueued(so, rec->copy, fresh)) {
        rec->copy->DropCallback = nullptr;
        KerMessRelease(rec->copy);
        rec->copy = fresh;
      } else {
        KerMessRelease(fresh);
      }
    }
    if (o) KerHandleUnref(o);
  }
}

// ---- message timers ----

KerMessTimer* KerMessTimerCreate(const KerMessTimerSpec* spec) {
  if (!g_msWheel) {
    if (spec) KerMessRelease(spec->Message);
    return nullptr;
  }
  auto* t = new KerMessTimer();
  KerTimerInit(t, t, g_msWheel);
  t->FreeMemory = DeleteMessTimer;
  t->PeriodMs = 0;
  t->Flags = 0;
  if (spec) KerMessTimerSet(t, spec);
  return t;
}

int KerMessTimerSet(KerMessTimer* t, const KerMessTimerSpec* spec) {
  if (KerTimerIsActive(t)) {
    KerMessRelease(spec->Message);
    return 0;
  }
  std::lock_guard guard(t->Lock);
  KerMessRelease(t->Message);
  t->PeriodMs = spec->PeriodMs;
  t->Flags = spec->Flags;
  t->Owner = spec->Owner;
  t->Message = spec->Message;
  t->Ticks = LengthToTicks(t->Wheel, t->PeriodMs);
  return 1;
}

void KerMessTimerGet(KerMessTimer* t, KerMessTimerSpec* spec) {
  std::lock_guard guard(t->Lock);
  spec->PeriodMs = t->PeriodMs;
  spec->Flags = t->Flags;
  spec->Owner = t->Owner;
  spec->Message = t->Message;
  if (t->Message) KerMessAddRef(t->Message);
}

int KerMessTimerStart(KerMessTimer* t) {
  return KerTimerStart(t);
}

int KerMessTimerStop(KerMessTimer* t) {
  return KerTimerStop(t);
}

int KerMessTimerRestart(KerMessTimer* t) {
  KerTimerStop(t);
  return KerTimerStart(t);
}

int KerMessTimerStartPeriod(KerMessTimer* t, uint32_t ms) {
  KerTimerStop(t);
  {
    std::lock_guard guard(t->Lock);
    t->PeriodMs = ms;
    t->Ticks = LengthToTicks(t->Wheel, ms);
  }
  return KerTimerStart(t);
}

void KerMessTimerExpireNow(KerMessTimer* t) {
  if (!KerTimerStop(t)) return;
  {
    std::lock_guard guard(t->Lock);
    if (t->Flags & KER_MESS_TIMER_POST) KerTimerPostCopy(t);
  }
  if (t->Flags & KER_MESS_TIMER_PERIODIC) KerTimerStart(t);
}

void KerMessTimerDestroy(KerMessTimer* t) {
  if (t) KerTimerDestroy(t);
}

// ---- alarms ----

KerAlarm* KerAlarmCreate(const KerAlarmSpec* spec) {
  if (!g_calWheel) {
    if (spec) KerMessRelease(spec->Message);
    return nullptr;
  }
  auto* a = new KerAlarm();
  KerTimerInit(a, a, g_calWheel);
  a->FreeMemory = DeleteAlarm;
  KerListNodeInit(&a->alarmNode, a);
  if (spec) KerAlarmSet(a, spec);
  return a;
}

int KerAlarmSet(KerAlarm* a, const KerAlarmSpec* spec) {
  if (KerTimerIsActive(a)) {
    KerMessRelease(spec->Message);
    return 0;
  }
  std::lock_guard guard(a->Lock);
  KerMessRelease(a->Message);
  a->Time = spec->Time;
  a->WeekDays = spec->WeekDays;
  a->Flags = spec->Flags;
  a->Owner = spec->Owner;
  a->Message = spec->Message;
  return 1;
}

int KerAlarmArm(KerAlarm* a) {
  if (KerTimerIsActive(a)) return 0;
  int32_t now;
  ReadNow(a->Wheel, &now, nullptr);
  {
    std::lock_guard guard(a->Lock);
    int64_t d;
    if (a->Flags & KER_ALARM_DAILY) {
      if (a->Time.Hour < 0 || a->Time.Hour > 23 || a->Time.Min < 0 || a->Time.Min > 59 || a->Time.Sec < 0 ||
          a->Time.Sec > 59)
        return 0;
      d = SecondsToNextDaily(a, now);
    } else {
      int64_t at = FieldsToSeconds(a->Time);
      if (at < 0) return 0;
      d = at - now;
    }
    if (d <= 0) {
      AlarmFire(a);  // one-shot alarms whose time has passed expire at once
      return 1;
    }
    a->Ticks = LengthToTicks(a->Wheel, uint32_t(d));
  }
  KerTimerStart(a);  // takes the timer's lock itself
  return 1;
}

int KerAlarmSetTime(KerAlarm* a, uint64_t time) {
  KerTimerStop(a);
  time_t second = time_t(int64_t(time / 10000000) - KER_SECONDS_1601_TO_1970 + 1);
  struct tm tm {};
  localtime_r(&second, &tm);
  {
    std::lock_guard guard(a->Lock);
    if (a->Copies.count == 0)
      a->Time = KerCalendarFields{tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                                  tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst};
  }
  return KerAlarmArm(a);
}

void KerAlarmDestroy(KerAlarm* a) {
  if (a) KerTimerDestroy(a);
}

// ---- kernel side ----

KerTimerWheel* KerMsWheel() {
  return g_msWheel;
}

KerTimerWheel* KerCalendarWheel() {
  return g_calWheel;
}

void KerTimersInit(uint32_t granuleMs) {
  g_msWheel = new KerTimerWheel();
  KerTimerWheelInit(g_msWheel, granuleMs);
  g_msWheel->Fire = MessTimerFire;
  g_calWheel = new KerTimerWheel();
  KerTimerWheelInit(g_calWheel, 1);
  g_calWheel->Fire = AlarmFire;
  g_calWheel->Started = AlarmStarted;
  g_calWheel->Stopped = AlarmStopped;
  SetNow(g_calWheel, ClockSeconds());
}

void KerTimersStep(uint32_t nowMs) {
  if (g_msWheel) MsStep(g_msWheel, nowMs);
  if (g_calWheel) CalendarStep(g_calWheel, nowMs);
}

namespace {

uint32_t MsUntil(uint64_t dueMs, uint32_t nowMs) {
  int64_t wait = int64_t(dueMs) - int64_t(nowMs);
  return wait <= 0 ? 0 : wait >= INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(wait);
}

uint32_t MsWheelWaitMs(const KerTimerWheel* w, uint32_t nowMs) {
  if (!w->TicksStarted) return 0;
  uint32_t ticks = KerTimerWheelTicksToNext(w);
  if (ticks == UINT32_MAX) return UINT32_MAX;
  // NextTickMs is the due time of the last tick run; a wrapped kernel clock is unwrapped around now.
  uint64_t lastDue = uint64_t(nowMs) - uint32_t(nowMs - w->NextTickMs);
  return MsUntil(lastDue + uint64_t(ticks) * w->Granule, nowMs);
}

// The calendar looks at the clock a second after its last advance; once that second is over and the
// clock has not turned yet, it looks again when the clock's current second ends.
uint32_t CalendarWaitMs(const KerTimerWheel* w, uint32_t nowMs) {
  uint32_t sinceAdvance = nowMs - w->LastAdvanceMs;
  if (sinceAdvance < 1000) return 1000 - sinceAdvance;
  KER_T_TIME_STAMP stamp;
  KerClockNow(&stamp);
  return uint32_t(1000 - (stamp / 10000) % 1000);
}

}  // namespace

uint32_t KerTimersWaitMs(uint32_t nowMs) {
  uint32_t wait = UINT32_MAX;
  if (g_msWheel) wait = std::min(wait, MsWheelWaitMs(g_msWheel, nowMs));
  if (g_calWheel) wait = std::min(wait, CalendarWaitMs(g_calWheel, nowMs));
  return wait;
}

void KerTimersFree() {
  for (KerTimerWheel** slot : {&g_msWheel, &g_calWheel}) {
    KerTimerWheel* w = *slot;
    if (!w) continue;
    StopPass(w);
    DestroyPass(w, true);
    *slot = nullptr;
    delete w;
  }
}
