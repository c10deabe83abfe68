// Pieces shared by the stream benchmarks: the wake-up of the benchmark thread, the data receivers'
// acknowledge-everything slot and the enabling of a path end, and the data benchmarks' set-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/bus/strm/StrmDataPath.h"

// The data-transfer benchmarks (strm_data_bench.cpp, strm_relay_bench.cpp, strm_hub_bench.cpp).
void StrmDataBenchSetUp(KER_T_HANDLE rm);
int StrmDataBenchReady();
void StrmRelayBenchSetUp();
int StrmRelayBenchReady();
void StrmHubBenchSetUp();
int StrmHubBenchReady();

namespace strm_bench {

struct Done {
  std::atomic<uint32_t> reached{0};
  void Reset() { reached.store(0); }
  void Signal() {
    reached.store(1, std::memory_order_release);
    reached.notify_all();
  }
  void Wait() {
    while (!reached.load(std::memory_order_acquire)) reached.wait(0);
  }
};

// A receiver that acknowledges every message at once.
inline int AckAll(StrmDataPath* p, KerMess* m) {
  StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
  return 0;
}

// Enables both halves of a path end and activates it.
inline void EnableAndActivate(StrmDataPath* p) {
  StrmDataPathRxEnable(p);
  StrmDataPathTxEnable(p);
  StrmDataPathRxPendingActivate(p);
  StrmDataPathTxPendingActivate(p);
  StrmDataPathActivate(p);
}

}  // namespace strm_bench
