// What tracing costs a module: testing a switched-off id, and emitting a 32-byte record (allocate,
// fill, stamp, queue) while the "Trace Preem Buf" thread moves records into the cache.
#include <benchmark/benchmark.h>

#include "zrlib/core/trace/KerTrace.h"

namespace {

struct TraceStarted {
  TraceStarted() {
    KerTraceSettings s;  // no files, no switch file
    KerTraceConfigure(s);
    KerTraceInit();
    KerTraceIdsApply("Head:DisableAll LOG", nullptr);
  }
  ~TraceStarted() { KerTraceStop(); }
};

TraceStarted& Trace() {
  static TraceStarted started;
  return started;
}

void BM_IsOnWhenOff(benchmark::State& state) {
  Trace();
  uint32_t id = KER_TRACE_DEBUG;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(KerTraceIsOn(id));
  }
}
BENCHMARK(BM_IsOnWhenOff);

void BM_EmitRecord(benchmark::State& state) {
  Trace();
  const char data[32] = "a record of thirty-two bytes...";
  for (auto _ : state) {
    if (KerTraceIsOn(KER_TRACE_LOG)) KerTraceWriteData(KER_TRACE_LOG, data, sizeof data);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EmitRecord)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
