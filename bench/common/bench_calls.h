// What the call benchmarks share: the process's CPU time, a pump that keeps a number of calls in
// flight until a count of them is done, and rounds of two sides that alternate which goes first,
// with each side's medians and their ratio.
//
//   BenchCallPump pump;
//   pump.startOne = [&] { port.Send(...); };        // begins one call
//   ... pump.Done() where a call ends (any thread) ...
//   BenchRun r = pump.Run(20000, 32, [&] { TrimRecords(); });
//
// Calls: the C library only.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"

// CPU seconds of the whole process (every thread, the doubles' and drivers' included).
inline double BenchCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One side's figures of one round.
struct BenchCallFigures {
  double perCpuSecond = 0, cpuUsPerCall = 0, messagesPerCall = 0, seconds = 0;
  uint32_t left = 0;  // records (connections, calls) left after the round: must be 0
};

struct BenchRun {
  double cpuSeconds = 0, seconds = 0;
};

// Keeps calls in flight: Run starts `inFlight` calls and every Done starts the next until n have
// started; Run returns once n are done.
class BenchCallPump {
 public:
  std::function<void()> startOne;

  BenchRun Run(uint32_t n, uint32_t inFlight, const std::function<void()>& poll = {}, uint32_t pollMs = 1,
               uint32_t pollEvery = 200) {
    target_ = n;
    started_ = done_ = 0;
    double cpu0 = BenchCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < inFlight && i < n; i++) {
      started_++;
      startOne();
    }
    uint64_t polls = 0;
    while (done_.load() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
      if (poll && ++polls % pollEvery == 0) poll();
    }
    BenchRun r;
    r.cpuSeconds = BenchCpuSeconds() - cpu0;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }
  // One call over (any thread); the next one starts while calls are left to start.
  void Done() {
    ++done_;
    if (started_.fetch_add(1) < target_) startOne();
  }

 private:
  uint32_t target_ = 0;
  std::atomic<uint32_t> started_{0}, done_{0};
};

// A side's medians over the rounds.
struct BenchSideMedians {
  double perCpuSecond = 0, cpuUsPerCall = 0, messagesPerCall = 0;
};

// Runs `rounds` rounds of both sides (side 0 first in odd rounds, side 1 first in even ones) and
// prints one line per side and round; run(side) measures one side afresh. False when a round left
// records behind (the figures of such a run say nothing). `unit` names what is counted ("calls").
inline bool BenchAlternate(uint32_t rounds, const char* const names[2], const char* unit,
                           const std::function<BenchCallFigures(int side)>& run, BenchSideMedians out[2]) {
  std::vector<double> rate[2], us[2], msgs[2];
  for (uint32_t r = 0; r < rounds; r++) {
    for (int k = 0; k < 2; k++) {
      int side = int((r + uint32_t(k)) % 2);
      BenchCallFigures x = run(side);
      printf("round %u %-8s %9.0f %s/CPU-s  %6.1f CPU us each  %5.1f fake msgs each  %.2f s\n", r + 1,
             names[side], x.perCpuSecond, unit, x.cpuUsPerCall, x.messagesPerCall, x.seconds);
      if (x.left) {
        fprintf(stderr, "%u records left after the round of %s\n", x.left, names[side]);
        return false;
      }
      rate[side].push_back(x.perCpuSecond);
      us[side].push_back(x.cpuUsPerCall);
      msgs[side].push_back(x.messagesPerCall);
    }
  }
  for (int side = 0; side < 2; side++)
    out[side] = {BenchMedian(rate[side]), BenchMedian(us[side]), BenchMedian(msgs[side])};
  return true;
}
