// Kernel timers: the wheel's cost per start, stop and expiry with 10^6 timers (a wheel stepped by
// hand, as the kernel thread steps it), and the jitter of a 1 ms periodic message timer in a running
// kernel, measured at the receiving thread.
//
//   Wheel_Start: 10^6 KerTimerStart calls and the start-queue pass that places them
//   Wheel_Stop: 10^6 KerTimerStop calls on placed timers and the stop-request pass
//   Wheel_Expiry: 10^6 timers of 1 to 4096 ticks run until every one has expired
//   Periodic1ms: 5000 periods of a 1 ms timer; counters give the interval's mean, deviation and tails
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"

namespace {

constexpr size_t kTimers = 1000000;

// A plain integer is enough here: CountFire runs inside KerTimerWheelRun, on the benchmark thread
// that also reads the count.
uint64_t g_expired = 0;

uint32_t CountFire(void*) {
  ++g_expired;
  return 0;
}

// A wheel with its own million timers, driven only by explicit KerTimerWheelRun calls. Each timer
// is initialised with the address of the wheel member, so the object has to stay where it was
// built; the benchmarks hold it through a unique_ptr.
struct HandWheel {
  KerTimerWheel wheel;
  std::unique_ptr<KerTimer[]> timers{new KerTimer[kTimers]};
  explicit HandWheel(uint32_t seed) {
    KerTimerWheelInit(&wheel, 1);
    wheel.Fire = CountFire;
    std::mt19937 random(seed);
    for (size_t i = 0; i < kTimers; ++i) {
      KerTimerInit(&timers[i], &timers[i], &wheel);
      // The remainder runs from 0 to 4095, so adding 1 gives 1 to 4096 ticks and never 0. The
      // fixed seed repeats the same spread in every iteration.
      timers[i].Ticks = 1 + random() % 4096;
    }
  }
};

void Wheel_Start(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto hand = std::make_unique<HandWheel>(1);
    state.ResumeTiming();
    for (size_t i = 0; i < kTimers; ++i) KerTimerStart(&hand->timers[i]);
    // Zero ticks handle the queued starts without advancing time, so placement is measured with no
    // expiries mixed in.
    KerTimerWheelRun(&hand->wheel, 0);
    state.PauseTiming();
    // Freeing a million timers happens while the clock is paused, so it does not count towards the
    // starts.
    hand.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTimers));
}
BENCHMARK(Wheel_Start)->Unit(benchmark::kMillisecond)->Iterations(3);

void Wheel_Stop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto hand = std::make_unique<HandWheel>(2);
    for (size_t i = 0; i < kTimers; ++i) KerTimerStart(&hand->timers[i]);
    // Places the timers before timing resumes; otherwise the stops would meet timers still waiting
    // in the start queue.
    KerTimerWheelRun(&hand->wheel, 0);
    state.ResumeTiming();
    for (size_t i = 0; i < kTimers; ++i) KerTimerStop(&hand->timers[i]);
    KerTimerWheelRun(&hand->wheel, 0);
    state.PauseTiming();
    hand.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTimers));
}
BENCHMARK(Wheel_Stop)->Unit(benchmark::kMillisecond)->Iterations(3);

void Wheel_Expiry(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto hand = std::make_unique<HandWheel>(3);
    for (size_t i = 0; i < kTimers; ++i) KerTimerStart(&hand->timers[i]);
    KerTimerWheelRun(&hand->wheel, 0);
    // The counter is global and still holds 1000000 after an earlier iteration, which would end
    // the expiry loop before its first tick.
    g_expired = 0;
    state.ResumeTiming();
    while (g_expired < kTimers) KerTimerWheelRun(&hand->wheel, 1);
    state.PauseTiming();
    hand.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTimers));
}
BENCHMARK(Wheel_Expiry)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- a 1 ms periodic timer in a running kernel ----

constexpr int kPeriods = 5000;

// Written by the kernel thread's handler and read by the benchmark thread, so every access to ns
// after the thread starts takes the lock.
struct Arrivals {
  std::mutex lock;
  std::vector<int64_t> ns;
};

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t PtrSize() {
  return sizeof(void*);
}

void Periodic1ms(benchmark::State& state) {
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 12;
  p.HandleInitial = 4096;
  KerInit(&p, nullptr);
  KerWaitStarted();
  Arrivals arrivals;
  // The 5001 timestamps that are evaluated fit without a reallocation, which would otherwise
  // disturb the intervals. Clearing the vector later keeps this capacity.
  arrivals.ns.reserve(kPeriods + 16);
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.ContextSize = PtrSize;
  // The thread's context is a single pointer, which is why PtrSize is its size; it receives
  // InitBlock, the address of arrivals, for the handler to read back.
  d.Create = [](void* ctx, void* init) { *static_cast<void**>(ctx) = init; };
  d.Handler = [](void* ctx, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_QOV) {
      auto* a = *static_cast<Arrivals**>(ctx);
      std::lock_guard<std::mutex> l(a->lock);
      a->ns.push_back(MonoNs());
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  d.Kind = KerThreadKind_THREAD_LOOP;
  d.Priority = KerThreadPriority_AS_CREATED;
  d.InitBlock = &arrivals;
  d.Name = "jitter";
  KER_T_HANDLE owner = KerThreadCreate(&d);
  std::vector<double> intervals;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> l(arrivals.lock);
      // Drops earlier timestamps so that no interval spans the gap between two iterations.
      arrivals.ns.clear();
    }
    KerMessTimerSpec spec{1, KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC, owner,
                          KerMessNew(KER_MESS_GROUP_QOV, 1, 0)};
    KerMessTimer* timer = KerMessTimerCreate(&spec);
    KerMessTimerStart(timer);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard<std::mutex> l(arrivals.lock);
      // 5000 intervals need 5001 timestamps, hence greater than rather than equal. Leaving the
      // loop also releases the lock, which is taken again below.
      if (arrivals.ns.size() > size_t(kPeriods)) break;
    }
    KerMessTimerDestroy(timer);
    // Messages already posted may still be handled after the timer is destroyed, so the lock is
    // still needed; arrivals beyond the first 5001 are ignored.
    std::lock_guard<std::mutex> l(arrivals.lock);
    for (size_t i = 1; i <= size_t(kPeriods); ++i)
      intervals.push_back(double(arrivals.ns[i] - arrivals.ns[i - 1]) / 1e3);
  }
  std::vector<double> sorted = intervals;
  std::sort(sorted.begin(), sorted.end());
  double mean = 0, var = 0;
  for (double v : intervals) mean += v;
  mean /= double(intervals.size());
  for (double v : intervals) var += (v - mean) * (v - mean);
  // Picks an existing sample by truncating the index, without interpolation: with 5000 intervals,
  // 0.01 gives 49.99 and so index 49, and 0.99 gives 4949.01 and so index 4949.
  auto at = [&](double q) { return sorted[size_t(q * double(sorted.size() - 1))]; };
  state.counters["mean_us"] = mean;
  state.counters["stddev_us"] = std::sqrt(var / double(intervals.size()));
  state.counters["p1_us"] = at(0.01);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = sorted.back();
  state.counters["min_us"] = sorted.front();
  // The kernel is shut down before this function returns, because the receiving thread holds a
  // pointer to the local arrivals.
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}
BENCHMARK(Periodic1ms)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
