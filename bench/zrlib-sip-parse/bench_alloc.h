// Allocation counting and alternating timing rounds for the SIP benchmarks. Every malloc, calloc
// and realloc of the process (the anchors' shared libraries and operator new included) goes through
// the definitions in the benchmark's translation unit that includes this with SIP_BENCH_ALLOC_IMPL.
// Calls: the C library only.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/bench_stats.h"

extern thread_local uint64_t tSipBenchAllocs;

#ifdef SIP_BENCH_ALLOC_IMPL
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
thread_local uint64_t tSipBenchAllocs = 0;
extern "C" void* malloc(size_t n) {
  ++tSipBenchAllocs;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  ++tSipBenchAllocs;
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  ++tSipBenchAllocs;
  return __libc_realloc(p, n);
}
#endif

inline double SipBenchNowNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

struct SipBenchCase {
  std::string Name;
  std::function<void()> Op;  // one operation (one message, one description, one verification)
  std::vector<double> NsPerOp;
  double AllocsPerOp = 0;
};

// Rounds of all cases one after another, the order turned by one each round, iterations ops per
// sample; the allocations per op counted once beforehand. Thread CPU time, so per core.
inline void SipBenchRun(std::vector<SipBenchCase>& cases, int rounds, int iterations) {
  for (SipBenchCase& c : cases) {
    for (int i = 0; i < 100; ++i) c.Op();  // warm
    uint64_t before = tSipBenchAllocs;
    for (int i = 0; i < 100; ++i) c.Op();
    c.AllocsPerOp = double(tSipBenchAllocs - before) / 100;
  }
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < cases.size(); ++k) {
      SipBenchCase& c = cases[(k + size_t(r)) % cases.size()];
      double t0 = SipBenchNowNs();
      for (int i = 0; i < iterations; ++i) c.Op();
      c.NsPerOp.push_back((SipBenchNowNs() - t0) / iterations);
    }
}
