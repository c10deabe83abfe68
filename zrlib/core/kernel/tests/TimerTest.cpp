#include <algorithm>
#include <ctime>
#include <map>
#include <random>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/core/clock/KerClock.h"

namespace {

constexpr uint16_t kApp = KER_MESS_GROUP_QOV;

// ---- the wheel on its own, stepped by hand ----

// A wheel whose Fire records the tick at which each timer expired.
struct HandWheel {
  KerTimerWheel wheel;
  std::map<KerTimer*, std::vector<uint32_t>> fired;
  std::map<KerTimer*, uint32_t> periodic;  // timers that run again
};

HandWheel* g_hand = nullptr;

uint32_t RecordFire(void* user) {
  auto* t = static_cast<KerTimer*>(user);
  g_hand->fired[t].push_back(g_hand->wheel.TickCount);
  return g_hand->periodic.count(t) ? 1 : 0;
}

class Wheel : public ::testing::Test {
 protected:
  HandWheel hand;
  std::vector<std::unique_ptr<KerTimer>> timers;
  void SetUp() override {
    g_hand = &hand;
    KerTimerWheelInit(&hand.wheel, 1);
    hand.wheel.Fire = RecordFire;
  }
  void TearDown() override { g_hand = nullptr; }
  KerTimer* New(uint32_t ticks, bool periodic = false) {
    timers.push_back(std::make_unique<KerTimer>());
    KerTimer* t = timers.back().get();
    KerTimerInit(t, t, &hand.wheel);
    t->Ticks = ticks;
    if (periodic) hand.periodic[t] = ticks;
    return t;
  }
};

TEST_F(Wheel, TimersExpireExactlyTheirTicksAfterPlacementWhateverTheTickCount) {
  const uint32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 100, 1023, 1024, 1025, 4097, 70000};
  const uint32_t starts[] = {0, 1, 3, 6, 7, 1000, 65535, 0xFFFFFFF0u};
  for (uint32_t start : starts) {
    hand.fired.clear();
    timers.clear();
    hand.wheel.TickCount = start;
    std::vector<KerTimer*> started;
    for (uint32_t n : lengths) {
      started.push_back(New(n));
      ASSERT_EQ(KerTimerStart(started.back()), 1);
    }
    KerTimerWheelRun(&hand.wheel, 0);  // placed in this step
    for (uint32_t i = 0; i < 70001; ++i) KerTimerWheelRun(&hand.wheel, 1);
    for (size_t i = 0; i < started.size(); ++i) {
      ASSERT_EQ(hand.fired[started[i]].size(), 1u) << "start " << start << " length " << lengths[i];
      EXPECT_EQ(hand.fired[started[i]][0], start + lengths[i])
          << "start " << start << " length " << lengths[i];
      EXPECT_EQ(started[i]->State, KER_TIMER_IDLE);
    }
  }
}

TEST_F(Wheel, PeriodicTimersKeepTheirPeriodEvenWhenStepsComeLate) {
  std::mt19937 random(7);
  for (uint32_t period : {1u, 3u, 7u, 64u, 1000u}) {
    hand.fired.clear();
    timers.clear();
    hand.periodic.clear();
    hand.wheel.TickCount = random();
    uint32_t placedAt = hand.wheel.TickCount;
    KerTimer* t = New(period, true);
    KerTimerStart(t);
    KerTimerWheelRun(&hand.wheel, 0);
    uint32_t run = 0;
    while (run < 20000) {
      uint32_t batch = random() % 9;  // steps that bring several ticks at once
      KerTimerWheelRun(&hand.wheel, batch);
      run += batch;
    }
    const auto& f = hand.fired[t];
    ASSERT_EQ(f.size(), run / period) << period;
    for (size_t k = 0; k < f.size(); ++k) ASSERT_EQ(f[k], placedAt + uint32_t(k + 1) * period) << period;
    KerTimerStop(t);
    KerTimerWheelRun(&hand.wheel, 0);
  }
}

// A late step brings many ticks at once: a timer started meanwhile counts from the last of them,
// while a periodic timer already in the wheel keeps its period through them.
TEST_F(Wheel, ATimerStartedBeforeAStepOfManyTicksCountsFromItsLastTick) {
  KerTimer* periodic = New(3, true);
  KerTimerStart(periodic);
  KerTimerWheelRun(&hand.wheel, 0);
  uint32_t placedAt = hand.wheel.TickCount;
  KerTimer* late = New(5);
  KerTimerStart(late);
  KerTimerWheelRun(&hand.wheel, 400);
  uint32_t stepEnd = hand.wheel.TickCount;
  EXPECT_TRUE(hand.fired[late].empty());
  for (int i = 0; i < 10; ++i) KerTimerWheelRun(&hand.wheel, 1);
  EXPECT_EQ(hand.fired[late], std::vector<uint32_t>{stepEnd + 5});
  ASSERT_EQ(hand.fired[periodic].size(), 410u / 3);
  EXPECT_EQ(hand.fired[periodic].back(), placedAt + 3 * (410u / 3));
  KerTimerStop(periodic);
  KerTimerWheelRun(&hand.wheel, 0);
}

// A kernel that sleeps until the wheel's next piece of work: every step runs the ticks up to it, so
// each timer must fire on the last tick of a step, never inside one (that would be a late expiry).
TEST_F(Wheel, SteppingFromOneWorkTickToTheNextFiresEveryTimerOnItsTick) {
  const uint32_t lengths[] = {1, 2, 3, 5, 8, 9, 100, 1023, 1024, 1025, 70000};
  for (uint32_t start : {0u, 5u, 1000u, 0xFFFFFFF0u}) {
    hand.fired.clear();
    hand.periodic.clear();
    timers.clear();
    hand.wheel.TickCount = start;
    EXPECT_EQ(KerTimerWheelTicksToNext(&hand.wheel), UINT32_MAX) << "an empty wheel has nothing to do";
    for (uint32_t n : lengths) KerTimerStart(New(n));
    KerTimer* periodic = New(7, true);
    KerTimerStart(periodic);
    KerTimerWheelRun(&hand.wheel, 0);
    uint32_t steps = 0;
    while (hand.wheel.TickCount - start < 70007) {
      uint32_t ticks = KerTimerWheelTicksToNext(&hand.wheel);
      ASSERT_GE(ticks, 1u);
      ASSERT_LE(ticks, 65536u);
      KerTimerWheelRun(&hand.wheel, ticks);
      ++steps;
      // Ticks counted from the start, so that the wrap of the tick count does not matter.
      uint32_t stepEnd = hand.wheel.TickCount - start;
      for (const auto& [t, at] : hand.fired) {
        uint32_t firedAt = at.back() - start;
        ASSERT_LE(firedAt, stepEnd);
        if (firedAt > stepEnd - ticks) {
          ASSERT_EQ(firedAt, stepEnd) << "start " << start << ": fired inside a step";
        }
      }
    }
    for (size_t i = 0; i < std::size(lengths); ++i)
      ASSERT_EQ(hand.fired[timers[i].get()], std::vector<uint32_t>{start + lengths[i]}) << lengths[i];
    EXPECT_EQ(hand.fired[periodic].size(), 70007u / 7);
    EXPECT_LT(steps, 70007u / 2) << "steps come only where there is work, not at every tick";
    KerTimerStop(periodic);
    KerTimerWheelRun(&hand.wheel, 0);
  }
}

TEST_F(Wheel, StateMachineOfStopRestartAndDestroy) {
  KerTimer* t = New(5);
  EXPECT_EQ(KerTimerStop(t), 0) << "stopping an idle timer";
  ASSERT_EQ(KerTimerStart(t), 1);
  EXPECT_EQ(KerTimerStart(t), 0) << "starting a queued timer";
  EXPECT_EQ(KerTimerStop(t), 1);
  EXPECT_EQ(t->State, KER_TIMER_IDLE) << "a queued timer is simply taken off the start queue";

  // Stop and start before the next step: nothing fires, and a fresh full period runs afterwards.
  KerTimerStart(t);
  KerTimerWheelRun(&hand.wheel, 3);
  uint32_t restartAt = hand.wheel.TickCount;
  EXPECT_EQ(KerTimerStop(t), 1);
  EXPECT_EQ(t->State, KER_TIMER_STOP_PENDING);
  EXPECT_EQ(KerTimerStart(t), 1);
  EXPECT_EQ(t->State, KER_TIMER_RESTART_PENDING);
  EXPECT_EQ(KerTimerIsActive(t), 1u);
  KerTimerWheelRun(&hand.wheel, 0);
  EXPECT_EQ(t->State, KER_TIMER_IN_WHEEL);
  KerTimerWheelRun(&hand.wheel, 10);
  ASSERT_EQ(hand.fired[t].size(), 1u);
  EXPECT_EQ(hand.fired[t][0], restartAt + 5);

  // A timer stopped while in the wheel and then destroyed goes through the stop pass to the destroy pass.
  static int destroyed;
  destroyed = 0;
  hand.wheel.Destroy = [](void*) { ++destroyed; };
  KerTimerStart(t);
  KerTimerWheelRun(&hand.wheel, 1);
  KerTimerDestroy(t);
  EXPECT_EQ(t->State, KER_TIMER_DESTROYED);
  EXPECT_EQ(KerTimerStart(t), 0) << "a destroyed timer cannot start";
  KerTimerWheelRun(&hand.wheel, 10);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(t->State, KER_TIMER_FREED);
  EXPECT_EQ(hand.fired[t].size(), 1u) << "a stopped timer never fires";
}

TEST_F(Wheel, LengthsBecomeTicks) {
  KerTimerWheel ms10;
  KerTimerWheelInit(&ms10, 10);
  struct Case {
    const KerTimerWheel* wheel;
    uint32_t length;
    uint32_t ticks;
  } cases[] = {
      {&hand.wheel, 0, 1},
      {&hand.wheel, 1, 1},
      {&hand.wheel, 5000, 5000},
      {&hand.wheel, 0xFFFFFFFFu, 2147483647u},
      {&ms10, 0, 1},
      {&ms10, 1, 1},
      {&ms10, 10, 1},
      {&ms10, 11, 2},
      {&ms10, 0xFFFFFFFFu, (0xFFFFFFFFu - 10 + 9) / 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KerTimerTicksOf(c.wheel, c.length), c.ticks) << c.length << " on granule " << c.wheel->Granule;
}

// ---- message timers in a running kernel ----

using MessTimers = KernelTest;

// The timer waits idle with one expiry copy queued at its owner (read under the timer's lock).
bool IdleWithOneCopy(KerTimer* t) {
  std::lock_guard guard(t->Lock);
  bool yes = t->State == KER_TIMER_IDLE && t->Copies.count == 1;
  return yes;
}

KerMessTimer* NewTimer(KER_T_HANDLE owner, uint32_t ms, uint8_t flags, uint16_t id, uint32_t word = 0) {
  KerMessTimerSpec spec{ms, flags, owner, WordMess(kApp, id, word)};
  return KerMessTimerCreate(&spec);
}

TEST_F(MessTimers, OneShotTimersArriveInTheOrderOfTheirExpiry) {
  Probe& p = NewProbe();
  ASSERT_GT(p.Start("owner"), 0);
  KerMessTimer* timers[] = {
      NewTimer(p.handle, 60, KER_MESS_TIMER_POST, 1, 60), NewTimer(p.handle, 20, KER_MESS_TIMER_POST, 1, 20),
      NewTimer(p.handle, 40, KER_MESS_TIMER_POST, 1, 40), NewTimer(p.handle, 0, KER_MESS_TIMER_POST, 1, 0)};
  for (KerMessTimer* t : timers) ASSERT_EQ(KerMessTimerStart(t), 1);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 1) == 4; }));
  std::vector<uint32_t> order;
  for (const Seen& s : p.Of(kApp, 1)) {
    order.push_back(s.word);
    EXPECT_EQ(s.src, -1) << "expiry copies come from the kernel";
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 20, 40, 60}));
  for (KerMessTimer* t : timers) {
    EXPECT_EQ(KerTimerIsActive(t), 0u);
    KerMessTimerDestroy(t);
  }
  StopKernel();
}

// Copies reach the owner in the order they fired, so when it handles the 100th copy of the 7 ms
// timer (700 ticks after the start) the 2 ms and 5 ms timers have fired as often as 700 ticks allow.
// A timer that drifted (re-armed from a late step instead of its due tick) would be behind, however
// loaded the machine is; a late kernel step delays all three alike.
TEST_F(MessTimers, PeriodicTimersDoNotDriftOverManyPeriods) {
  Probe& p = NewProbe();
  std::mutex snapshotMu;
  std::map<uint32_t, uint32_t> snapshot;
  p.onMessage = [&](KerMess* m) {
    if (m->Group == kApp && m->Id == 2) {
      std::map<uint32_t, uint32_t> counts;
      for (const Seen& s : p.Of(kApp, 2)) counts[s.word]++;
      std::lock_guard<std::mutex> l(snapshotMu);
      if (counts[7] == 100 && snapshot.empty()) snapshot = counts;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(p.Start("owner"), 0);
  const uint32_t periods[] = {2, 5, 7};
  std::vector<KerMessTimer*> timers;
  for (uint32_t ms : periods) timers.push_back(NewTimer(p.handle, ms, KER_MESS_TIMER_POST | 1, 2, ms));
  uint32_t startMs = KerNowMs();
  for (KerMessTimer* t : timers) KerMessTimerStart(t);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(snapshotMu);
    return !snapshot.empty();
  }));
  for (KerMessTimer* t : timers) KerMessTimerStop(t);
  uint32_t elapsed = KerNowMs() - startMs;
  {
    std::lock_guard<std::mutex> l(snapshotMu);
    // The timers may have been placed a tick apart.
    EXPECT_NEAR(double(snapshot[2]), 700.0 / 2, 2.0);
    EXPECT_NEAR(double(snapshot[5]), 700.0 / 5, 2.0);
  }
  // Ticks follow the kernel's millisecond clock: never more copies than the elapsed time allows.
  std::map<uint32_t, uint32_t> counts;
  for (const Seen& s : p.Of(kApp, 2)) counts[s.word]++;
  for (uint32_t ms : periods) EXPECT_LE(counts[ms], elapsed / ms + 1) << ms;
  for (KerMessTimer* t : timers) KerMessTimerDestroy(t);
  StopKernel();
}

// An idle kernel sleeps until its next piece of work instead of stepping every tick, and a timer
// started from another thread while it sleeps wakes it, so that the timer fires on its tick.
TEST_F(MessTimers, AnIdleKernelSleepsAndATimerStartedWhileItSleepsFiresOnItsTick) {
  Probe& p = NewProbe();
  std::mutex arrivedMu;
  std::map<uint32_t, uint32_t> arrivedMs;  // by timer length
  p.onMessage = [&](KerMess* m) {
    if (m->Group == kApp && m->Id == 11) {
      uint32_t length = 0;
      memcpy(&length, KerMessPayload(m), 4);
      std::lock_guard<std::mutex> l(arrivedMu);
      arrivedMs[length] = KerNowMs();
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(p.Start("owner"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t turnsBefore = g_ker->loopTurns.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(g_ker->loopTurns.load() - turnsBefore, 20u) << "an idle kernel wakes a handful of times a second";

  // A kernel left asleep would place each timer only at its next look at the clock, up to 1 s
  // later, and so every one of them; a starved test thread delays one now and then. Hence the
  // median of several starts judges the bound, and each start the lower one.
  constexpr int kStarts = 5;
  for (uint32_t length : {1u, 5u, 100u}) {
    SCOPED_TRACE(testing::Message() << length << " ms");
    std::vector<uint32_t> took;
    for (int i = 0; i < kStarts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the kernel is asleep again
      {
        std::lock_guard<std::mutex> l(arrivedMu);
        arrivedMs.erase(length);
      }
      KerMessTimer* t = NewTimer(p.handle, length, KER_MESS_TIMER_POST, 11, length);
      uint32_t startedMs = KerNowMs();
      KerMessTimerStart(t);
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> l(arrivedMu);
        return arrivedMs.count(length) != 0;
      }));
      KerMessTimerDestroy(t);  // a one-shot timer: its only copy has come
      {
        std::lock_guard<std::mutex> l(arrivedMu);
        took.push_back(arrivedMs[length] - startedMs);
      }
      EXPECT_GE(took.back() + 1, length) << "never before its tick";
    }
    std::sort(took.begin(), took.end());
    EXPECT_LE(took[kStarts / 2], length + 150) << testing::PrintToString(took);
  }
  StopKernel();
}

// An owner held busy on a first message, so that expiry copies wait in its queue.
struct BusyOwner {
  Probe& probe;
  std::atomic<bool> gate{false};
  explicit BusyOwner(Probe& p) : probe(p) {
    probe.onMessage = [this](KerMess* m) {
      if (m->Group == kApp && m->Id == 0)
        while (!gate.load()) std::this_thread::yield();
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
  }
  void Hold() {
    KerMessSend(WordMess(kApp, 0, 0), probe.handle);
    Eventually([&] { return probe.Count(kApp, 0) == 1; });
  }
};

TEST_F(MessTimers, StoppingWithdrawsACopyTheOwnerHasNotTaken) {
  Probe& p = NewProbe();
  BusyOwner owner(p);
  ASSERT_GT(p.Start("owner"), 0);
  owner.Hold();
  KerMessTimer* t = NewTimer(p.handle, 1, KER_MESS_TIMER_POST, 3, 1);
  KerMessTimerStart(t);
  ASSERT_TRUE(Eventually([&] { return IdleWithOneCopy(t); }));
  EXPECT_EQ(KerTimerIsActive(t), 1u) << "a queued copy keeps the timer active";
  KerMessTimerSpec other{5, KER_MESS_TIMER_POST, p.handle, WordMess(kApp, 3, 2)};
  EXPECT_EQ(KerMessTimerSet(t, &other), 0) << "no new settings while a copy waits";

  KerMessTimerStop(t);
  EXPECT_EQ(KerTimerIsActive(t), 0u);
  owner.gate.store(true);
  KerMessSend(WordMess(kApp, 9, 0), p.handle);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 9) == 1; }));
  EXPECT_EQ(p.Count(kApp, 3), 0u) << "the withdrawn copy never reaches the owner";
  KerMessTimerDestroy(t);
  StopKernel();
}

TEST_F(MessTimers, ReplacedMessageTakesTheQueuedCopysPlace) {
  Probe& p = NewProbe();
  BusyOwner owner(p);
  ASSERT_GT(p.Start("owner"), 0);
  owner.Hold();
  KerMessTimer* t = NewTimer(p.handle, 1, KER_MESS_TIMER_POST, 4, 1);
  KerMessTimerStart(t);
  ASSERT_TRUE(Eventually([&] { return IdleWithOneCopy(t); }));
  KerMessSend(WordMess(kApp, 9, 0), p.handle);  // behind the copy
  KerTimerReplaceMessage(t, WordMess(kApp, 5, 2));
  owner.gate.store(true);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 9) == 1; }));
  std::vector<uint16_t> ids;
  for (const Seen& s : p.Of(kApp)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 5, 9}));
  KerMessTimerDestroy(t);
  StopKernel();
}

TEST_F(MessTimers, ExpireNowPostsAtOnceAndRestartsAPeriodicTimer) {
  Probe& p = NewProbe();
  ASSERT_GT(p.Start("owner"), 0);
  KerMessTimer* t = NewTimer(p.handle, 100000, KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC, 6);
  KerMessTimerExpireNow(t);
  EXPECT_EQ(p.Count(kApp, 6), 0u) << "an idle timer does not expire";
  KerMessTimerStart(t);
  KerMessTimerExpireNow(t);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 6) == 1; }));
  EXPECT_EQ(KerTimerIsActive(t), 1u);
  KerMessTimerSpec got{};
  KerMessTimerGet(t, &got);
  EXPECT_EQ(got.PeriodMs, 100000u);
  EXPECT_EQ(got.Owner, p.handle);
  KerMessRelease(got.Message);
  KerMessTimerDestroy(t);
  StopKernel();
}

TEST_F(MessTimers, StartStopAndDestroyFromManyThreads) {
  Probe& p = NewProbe();
  ASSERT_GT(p.Start("owner"), 0);
  std::vector<KerMessTimer*> shared;
  for (int i = 0; i < 8; ++i) shared.push_back(NewTimer(p.handle, 1 + i % 3, KER_MESS_TIMER_POST | 1, 7));
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 random(w);
      for (int i = 0; i < 3000; ++i) {
        KerMessTimer* t = shared[random() % shared.size()];
        switch (random() % 4) {
          case 0:
            KerMessTimerStart(t);
            break;
          case 1:
            KerMessTimerStop(t);
            break;
          case 2:
            KerMessTimerRestart(t);
            break;
          default: {
            KerMessTimer* own = NewTimer(p.handle, random() % 3, KER_MESS_TIMER_POST, 8);
            KerMessTimerStart(own);
            if (random() % 2) std::this_thread::yield();
            KerMessTimerDestroy(own);
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  for (KerMessTimer* t : shared) KerMessTimerStop(t);
  // A copy its owner was taking while the timer stopped is delivered; its record goes a moment later.
  for (KerMessTimer* t : shared) EXPECT_TRUE(Eventually([&] { return KerTimerIsActive(t) == 0; }, 2000));
  for (KerMessTimer* t : shared) KerMessTimerDestroy(t);
  KerMessTimer* last = NewTimer(p.handle, 2, KER_MESS_TIMER_POST, 10);
  KerMessTimerStart(last);
  EXPECT_TRUE(Eventually([&] { return p.Count(kApp, 10) == 1; })) << "the wheel still runs";
  KerMessTimerDestroy(last);
  StopKernel();
}

// ---- alarms on the calendar wheel, with a kernel clock that is moved by its offset ----

class Alarms : public KernelTest {
 protected:
  void SetUp() override {
    KerClockStateInit([](KER_T_TIME_STAMP) { return 0; }, nullptr);  // the system clock stays as it is
    KernelTest::SetUp();
  }
  void TearDown() override {
    KernelTest::TearDown();
    KerClockStateFree();
  }
  static int32_t ClockNow() {
    KER_T_TIME_STAMP s;
    KerClockNow(&s);
    return int32_t(int64_t(s / 10000000) - KER_SECONDS_1601_TO_1970);
  }
  static KerAlarm* At(KER_T_HANDLE owner, int32_t second, uint8_t flags, uint16_t id,
                      uint8_t weekDays = 0x7F) {
    time_t t = second;
    struct tm tm {};
    localtime_r(&t, &tm);
    KerAlarmSpec spec{};
    spec.Time = {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                 tm.tm_year, tm.tm_wday, tm.tm_yday, -1};
    spec.WeekDays = weekDays;
    spec.Flags = flags;
    spec.Owner = owner;
    spec.Message = WordMess(kApp, id, uint32_t(second));
    return KerAlarmCreate(&spec);
  }
};

TEST_F(Alarms, FireAtTheirLocalTimeAcrossAForwardClockJump) {
  Probe& p = NewProbe();
  ASSERT_GT(p.Start("owner"), 0);
  const int32_t hour = 3600, now = ClockNow();
  KerAlarm* passed = At(p.handle, now + hour, KER_ALARM_POST, 1);     // passed by the jump
  KerAlarm* soon = At(p.handle, now + hour + 3, KER_ALARM_POST, 2);   // 3 s after the jump
  KerAlarm* later = At(p.handle, now + 2 * hour, KER_ALARM_POST, 3);  // an hour after it
  KerAlarm* onJump = At(p.handle, now + 2 * hour, KER_ALARM_POST | KER_ALARM_FIRE_ON_JUMP, 4);
  KerAlarm* daily = At(p.handle, now + hour + 3, KER_ALARM_POST | KER_ALARM_DAILY, 5);
  KerAlarm* otherDays = At(p.handle, now + hour + 3, KER_ALARM_POST | KER_ALARM_DAILY, 6, 0);
  for (KerAlarm* a : {passed, soon, later, onJump, daily, otherDays}) ASSERT_EQ(KerAlarmArm(a), 1);
  EXPECT_EQ(KerAlarmArm(passed), 0) << "an armed alarm is not armed twice";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p.Count(kApp), 0u);

  KerClockAdjust(int64_t(hour) * 10000000);
  ASSERT_EQ(KerClockOffset(), int64_t(hour) * 10000000) << "the kernel clock moves by its offset";
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 1) == 1 && p.Count(kApp, 4) == 1; }, 3000));
  EXPECT_EQ(p.Count(kApp, 2), 0u) << "an alarm after the new time waits for its second";
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 2) == 1 && p.Count(kApp, 5) == 1; }, 5000));
  EXPECT_GE(ClockNow(), now + hour + 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(p.Count(kApp, 3), 0u);
  EXPECT_EQ(p.Count(kApp, 4), 1u) << "an alarm fired by the jump does not fire again";
  EXPECT_EQ(p.Count(kApp, 6), 0u) << "a daily alarm posts only on its weekdays";
  EXPECT_EQ(KerTimerIsActive(daily), 1u) << "a daily alarm runs again";
  EXPECT_EQ(KerTimerIsActive(later), 1u);
  for (KerAlarm* a : {passed, soon, later, onJump, daily, otherDays}) KerAlarmDestroy(a);
  StopKernel();
}

TEST_F(Alarms, AClockSetBackReplansEveryAlarm) {
  Probe& p = NewProbe();
  ASSERT_GT(p.Start("owner"), 0);
  const int32_t hour = 3600, now = ClockNow();
  KerAlarm* plain = At(p.handle, now + 30, KER_ALARM_POST, 1);
  KerAlarm* onJump = At(p.handle, now + 30, KER_ALARM_POST | KER_ALARM_FIRE_ON_JUMP, 2);
  KerAlarm* daily = At(p.handle, now + 30, KER_ALARM_POST | KER_ALARM_DAILY | KER_ALARM_FIRE_ON_JUMP, 3);
  for (KerAlarm* a : {plain, onJump, daily}) ASSERT_EQ(KerAlarmArm(a), 1);
  KerClockAdjust(-int64_t(hour) * 10000000);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 2) == 1 && p.Count(kApp, 3) == 1; }, 3000));
  EXPECT_EQ(p.Count(kApp, 1), 0u) << "an alarm an hour and a half minute away waits";
  EXPECT_EQ(KerTimerIsActive(plain), 1u);
  EXPECT_EQ(KerTimerIsActive(onJump), 0u) << "a one-shot alarm fired by the jump stays stopped";
  EXPECT_EQ(KerTimerIsActive(daily), 1u) << "a daily alarm is armed again";
  for (KerAlarm* a : {plain, onJump, daily}) KerAlarmDestroy(a);
  StopKernel();
}

TEST_F(Alarms, InvalidTimesAreNotArmedAndSetTimeArmsTheNextSecond) {
  Probe& p = NewProbe();
  ASSERT_GT(p.Start("owner"), 0);
  KerAlarm* a = At(p.handle, ClockNow() + 100, KER_ALARM_POST, 1);
  KerAlarmSpec spec{};
  spec.Time = {0, 0, 12, 31, 1, 125, 0, 0, -1};  // 31 February
  spec.Flags = KER_ALARM_POST;
  spec.Owner = p.handle;
  EXPECT_EQ(KerAlarmSet(a, &spec), 1);
  EXPECT_EQ(KerAlarmArm(a), 0);
  spec.Time = {0, 0, 12, 1, 0, 139, 0, 0, -1};  // 2039, beyond 32-bit seconds
  KerAlarmSet(a, &spec);
  EXPECT_EQ(KerAlarmArm(a), 0);

  KER_T_TIME_STAMP stamp;
  KerClockNow(&stamp);
  ASSERT_EQ(KerAlarmSetTime(a, stamp - 50000000ull), 1) << "a time just past expires at once";
  spec.Message = WordMess(kApp, 2, 0);
  spec.Time = {0, 0, 12, 1, 0, 125, 0, 0, -1};
  KerAlarmSet(a, &spec);
  ASSERT_EQ(KerAlarmSetTime(a, stamp - 50000000ull), 1);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 2) == 1; }, 3000));
  KerAlarmDestroy(a);
  StopKernel();
}

}  // namespace
