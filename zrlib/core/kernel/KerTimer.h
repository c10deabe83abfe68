// Kernel timers on two hierarchical timer wheels that the "Kernel" thread steps: the millisecond
// wheel (one tick per kernel tick) carrying message timers, and the calendar wheel (one tick per
// second of local wall-clock time) carrying wall-clock alarms (KerAlarm).
//
// Timers are started, stopped, restarted and destroyed from any thread; the wheel itself is changed
// only by the kernel thread in its next step, so callers never wait for it. The usual expiry action
// posts a copy of the timer's message to its owner; stopping withdraws copies still waiting in the
// owner's queue. Include with zrlib/ as include root.
#pragma once

#include <ctime>
#include <vector>

#include "zrlib/core/kernel/Ker.h"

struct KerTimerWheel;

enum : int32_t {
  KER_TIMER_FREED = -1,
  KER_TIMER_IDLE = 0,
  KER_TIMER_START_QUEUED = 1,
  KER_TIMER_IN_WHEEL = 2,
  KER_TIMER_STOP_PENDING = 3,
  KER_TIMER_RESTART_PENDING = 4,
  KER_TIMER_DESTROYED = 5,
};

// The common record every timer kind starts with.
struct KerTimer {
  void* User;  // passed to the wheel's callbacks
  KerTimerWheel* Wheel;
  int32_t State;
  KerSpin Lock;  // State, queue memberships and the copy list
  KER_T_HANDLE Owner;
  KerMess* Message;  // expiry message template, owned by the timer (may be null)
  KerList Copies;    // posted copies not yet taken by the owner
  KerListNode destroyNode;
  KerListNode startNode;
  KerListNode stopNode;
  KerListNode levelNode;
  uint32_t Remaining;                   // remaining ticks, left-aligned so that bit 31 stands for the level
  uint32_t Ticks;                       // length of one run in wheel ticks, at least 1
  void (*FreeMemory)(KerTimer* timer);  // frees the record in the destroy pass (null: not freed)
};

enum : uint8_t { KER_MESS_TIMER_PERIODIC = 1, KER_MESS_TIMER_POST = 2 };
enum : uint8_t { KER_ALARM_POST = 0x01, KER_ALARM_DAILY = 0x10, KER_ALARM_FIRE_ON_JUMP = 0x20 };

struct KerMessTimer : KerTimer {
  uint32_t PeriodMs;
  uint8_t Flags;
};

struct KerCalendarFields {
  int32_t Sec, Min, Hour;
  int32_t Day;    // 1-31
  int32_t Month;  // 0-11
  int32_t Year;   // years since 1900
  int32_t WeekDay;
  int32_t YearDay;
  int32_t IsDst;
};

struct KerAlarm : KerTimer {
  KerCalendarFields Time;
  uint8_t WeekDays;  // bit n: weekday n (0 = Sunday)
  uint8_t Flags;
  KerListNode alarmNode;
};

struct KerMessTimerSpec {
  uint32_t PeriodMs;
  uint8_t Flags;
  KER_T_HANDLE Owner;
  KerMess* Message;
};

struct KerAlarmSpec {
  KerCalendarFields Time;
  uint8_t WeekDays;
  uint8_t Flags;
  KER_T_HANDLE Owner;
  KerMess* Message;
};

// A FIFO request queue of a wheel.
struct KerTimerQueue {
  KerList list;
  std::atomic<uint32_t> count;
  KerSpin lock;
};

struct KerTimerWheel {
  uint32_t Granule;              // milliseconds per tick, or 1 for the calendar wheel (a second per tick)
  uint32_t Limit;                // largest length accepted before conversion to ticks
  uint32_t (*Fire)(void* user);  // nonzero: run again
  void (*Started)(void* user);
  void (*Stopped)(void* user);
  void (*Destroy)(void* user);
  KerTimerQueue stopQueue;
  KerTimerQueue startQueue;
  KerTimerQueue destroyQueue;
  uint32_t TickCount;
  KerList levels[32];
  std::vector<KerTimer*> Rearmed;  // periodic timers fired by the tick being run; the stepping thread only
  // Millisecond wheel: the due time the ticks count from (a tick runs once a whole granule has passed
  // since it, and moves it on by a granule), set by the first step.
  uint32_t NextTickMs;
  bool TicksStarted;
  // Calendar wheel: the last advance, Now (seconds since 1970) and its local calendar fields.
  uint32_t LastAdvanceMs;
  int32_t Now;
  struct tm NowTm;
  KerSpin nowLock;  // Now and NowTm, read by callers on any thread
  KerTimerQueue alarms;
};

void KerTimerWheelInit(KerTimerWheel* wheel, uint32_t granule);
// Runs one wheel through a kernel step with the given number of ticks: stop-request pass, each tick
// followed by placing the periodic timers it fired again, then the start-queue pass (timers started
// meanwhile count their ticks from the step's last tick), destroy pass.
void KerTimerWheelRun(KerTimerWheel* wheel, uint32_t ticks);
// Ticks from the wheel's current tick to the next one at which the wheel has work (a timer that
// expires or moves down a level), or UINT32_MAX when no timer is in the wheel. Requests queued by
// other threads are not counted: they wake the kernel thread themselves.
uint32_t KerTimerWheelTicksToNext(const KerTimerWheel* wheel);
uint32_t KerTimerTicksOf(const KerTimerWheel* wheel, uint32_t length);

int KerTimerInit(KerTimer* timer, void* user, KerTimerWheel* wheel);
int KerTimerStart(KerTimer* timer);
int KerTimerStop(KerTimer* timer);
uint32_t KerTimerIsActive(KerTimer* timer);
void KerTimerDestroy(KerTimer* timer);
void KerTimerReplaceMessage(KerTimer* timer, KerMess* message);
// Posts a copy of the timer's message to its owner now; the timer lock is held by the caller.
void KerTimerPostCopy(KerTimer* timer);

// Message timers on the millisecond wheel.
KerMessTimer* KerMessTimerCreate(const KerMessTimerSpec* spec);
int KerMessTimerSet(KerMessTimer* timer, const KerMessTimerSpec* spec);
void KerMessTimerGet(KerMessTimer* timer, KerMessTimerSpec* spec);
int KerMessTimerStart(KerMessTimer* timer);
int KerMessTimerStop(KerMessTimer* timer);
int KerMessTimerRestart(KerMessTimer* timer);
int KerMessTimerStartPeriod(KerMessTimer* timer, uint32_t ms);
void KerMessTimerExpireNow(KerMessTimer* timer);
void KerMessTimerDestroy(KerMessTimer* timer);  // accepts null

// Wall-clock alarms on the calendar wheel.
KerAlarm* KerAlarmCreate(const KerAlarmSpec* spec);
int KerAlarmSet(KerAlarm* alarm, const KerAlarmSpec* spec);
int KerAlarmArm(KerAlarm* alarm);
int KerAlarmSetTime(KerAlarm* alarm, uint64_t time);  // 100-ns units since 1601-01-01 UTC
void KerAlarmDestroy(KerAlarm* alarm);                // accepts null

// The kernel's two wheels (null outside a running kernel).
KerTimerWheel* KerMsWheel();
KerTimerWheel* KerCalendarWheel();

// Kernel side: built by KerInit, stepped by KerStep, freed by KerStop.
void KerTimersInit(uint32_t granuleMs);
void KerTimersStep(uint32_t nowMs);
// Milliseconds from nowMs (the time of the step just run) until the wheels need the next step;
// UINT32_MAX when they need none.
uint32_t KerTimersWaitMs(uint32_t nowMs);
void KerTimersFree();
