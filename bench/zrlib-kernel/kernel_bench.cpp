// Throughput and latency of kernel messages, with the same shapes written with an actor library
// (CAF) in the same run for comparison, and the kernel's container operations.
//
//   Producers/<producers>/<payload bytes>: that many OS threads post to one pooled consumer
//   PingPong*: round trips between two pooled threads or two own-thread (THREAD_LOOP) threads
//   Broadcast40: one message to 40 threads
#include <benchmark/benchmark.h>
#include <caf/all.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Ker.h"

namespace {

constexpr uint16_t kGroup = KER_MESS_GROUP_QOV;
constexpr int kMessagesPerProducer = 2000;
constexpr int kRounds = 2000;

void SpinUntil(const std::atomic<uint64_t>& v, uint64_t target) {
  while (v.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// ---- kernel shapes ----

struct Counter {
  std::atomic<uint64_t> count{0};
};

struct KerThreadSet {
  std::vector<KER_T_HANDLE> handles;
  ~KerThreadSet() {
    for (KER_T_HANDLE h : handles) KerRequestExit(h);
  }
};

uint32_t PtrSize() {
  return sizeof(void*);
}
void StoreInit(void* ctx, void* init) {
  *static_cast<void**>(ctx) = init;
}

int CountHandler(void* ctx, KerMess* m) {
  if (m->Group != kGroup) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  (*static_cast<Counter**>(ctx))->count.fetch_add(1, std::memory_order_release);
  return 0;
}

// Bounces a counter back to the sender until it reaches 0.
int BounceHandler(void* ctx, KerMess* m) {
  if (m->Group != kGroup) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  uint32_t n;
  memcpy(&n, KerMessPayload(m), 4);
  if (n == 0) {
    (*static_cast<Counter**>(ctx))->count.fetch_add(1, std::memory_order_release);
    return 0;
  }
  KerMess* r = KerMessNew(kGroup, 1, 4);
  n--;
  memcpy(KerMessPayload(r), &n, 4);
  r->Len = 4;
  KerMessSend(r, m->SrcHandle);
  return 0;
}

KER_T_HANDLE StartKerThread(int (*handler)(void*, KerMess*), Counter* c, uint8_t kind, const char* name) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = StoreInit;
  d.Handler = handler;
  d.ContextSize = PtrSize;
  d.InitBlock = c;
  d.Kind = kind;
  d.Name = name;
  return KerThreadCreate(&d);
}

void BM_Ker_Producers(benchmark::State& state) {
  const int producers = int(state.range(0));
  const uint32_t payload = uint32_t(state.range(1));
  Counter c;
  KerThreadSet set;
  KER_T_HANDLE consumer = StartKerThread(CountHandler, &c, KerThreadKind_POOLED, "consumer");
  set.handles.push_back(consumer);
  uint64_t target = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        for (int i = 0; i < kMessagesPerProducer; ++i) {
          KerMess* m = KerMessNew(kGroup, 1, payload);
          m->Len = payload;
          KerMessSend(m, consumer);
        }
      });
    for (auto& t : threads) t.join();
    target += uint64_t(producers) * kMessagesPerProducer;
    SpinUntil(c.count, target);
  }
  state.SetItemsProcessed(int64_t(target));
}

void KerPingPong(benchmark::State& state, uint8_t kind) {
  Counter c;
  KerThreadSet set;
  KER_T_HANDLE a = StartKerThread(BounceHandler, &c, kind, "ping");
  KER_T_HANDLE b = StartKerThread(BounceHandler, &c, kind, "pong");
  set.handles = {a, b};
  uint64_t done = 0;
  for (auto _ : state) {
    KerMess* m = KerMessNew(kGroup, 1, 4);
    uint32_t n = 2 * kRounds;
    memcpy(KerMessPayload(m), &n, 4);
    m->Len = 4;
    KerMessSendFrom(m, b, a);
    SpinUntil(c.count, ++done);
  }
  state.SetItemsProcessed(int64_t(done) * kRounds);  // round trips
}

void BM_Ker_PingPongPooled(benchmark::State& state) {
  KerPingPong(state, KerThreadKind_POOLED);
}
void BM_Ker_PingPongOwnThread(benchmark::State& state) {
  KerPingPong(state, KerThreadKind_THREAD_LOOP);
}

void BM_Ker_Broadcast40(benchmark::State& state) {
  Counter c;
  KerThreadSet set;
  for (int i = 0; i < 40; ++i)
    set.handles.push_back(StartKerThread(CountHandler, &c, KerThreadKind_POOLED, "bc"));
  uint64_t target = 0;
  for (auto _ : state) {
    KerMessBroadcast(KerMessNew(kGroup, 1, 0));
    target += 40;
    SpinUntil(c.count, target);
  }
  state.SetItemsProcessed(int64_t(target));
}

// ---- the same shapes with CAF ----

caf::actor_system* g_caf = nullptr;

struct CafActors {
  std::vector<caf::actor> actors;
  ~CafActors() {
    for (auto& a : actors) caf::anon_send_exit(a, caf::exit_reason::user_shutdown);
  }
};

caf::behavior CafCounter(caf::event_based_actor*, Counter* c) {
  return {
      [=](int) { c->count.fetch_add(1, std::memory_order_release); },
      [=](const std::string&) { c->count.fetch_add(1, std::memory_order_release); },
  };
}

caf::behavior CafBounce(caf::event_based_actor* self, Counter* c) {
  return {[=](int n) {
    if (n == 0) {
      c->count.fetch_add(1, std::memory_order_release);
      return;
    }
    self->send(caf::actor_cast<caf::actor>(self->current_sender()), n - 1);
  }};
}

void BM_Caf_Producers(benchmark::State& state) {
  const int producers = int(state.range(0));
  const size_t payload = size_t(state.range(1));
  Counter c;
  CafActors set;
  caf::actor consumer = g_caf->spawn(CafCounter, &c);
  set.actors.push_back(consumer);
  uint64_t target = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        for (int i = 0; i < kMessagesPerProducer; ++i) {
          if (payload == 0)
            caf::anon_send(consumer, 1);
          else
            caf::anon_send(consumer, std::string(payload, 'x'));
        }
      });
    for (auto& t : threads) t.join();
    target += uint64_t(producers) * kMessagesPerProducer;
    SpinUntil(c.count, target);
  }
  state.SetItemsProcessed(int64_t(target));
}

void CafPingPong(benchmark::State& state, bool detached) {
  Counter c;
  CafActors set;
  caf::actor a = detached ? g_caf->spawn<caf::detached>(CafBounce, &c) : g_caf->spawn(CafBounce, &c);
  caf::actor b = detached ? g_caf->spawn<caf::detached>(CafBounce, &c) : g_caf->spawn(CafBounce, &c);
  set.actors = {a, b};
  uint64_t done = 0;
  for (auto _ : state) {
    caf::send_as(a, b, 2 * kRounds);
    SpinUntil(c.count, ++done);
  }
  state.SetItemsProcessed(int64_t(done) * kRounds);
}

void BM_Caf_PingPongPooled(benchmark::State& state) {
  CafPingPong(state, false);
}
void BM_Caf_PingPongOwnThread(benchmark::State& state) {
  CafPingPong(state, true);
}

void BM_Caf_Broadcast40(benchmark::State& state) {
  Counter c;
  CafActors set;
  for (int i = 0; i < 40; ++i) set.actors.push_back(g_caf->spawn(CafCounter, &c));
  uint64_t target = 0;
  for (auto _ : state) {
    for (auto& a : set.actors) caf::anon_send(a, 1);
    target += 40;
    SpinUntil(c.count, target);
  }
  state.SetItemsProcessed(int64_t(target));
}

// ---- containers ----

struct Item {
  int32_t key;
  KerAvlNode avl;
  KerHashEntry entry;
  KerListNode node;
};

std::vector<Item> MakeItems(int n) {
  std::vector<Item> items;
  items.resize(size_t(n));
  std::mt19937 rng(1);
  for (int i = 0; i < n; ++i) items[size_t(i)].key = int32_t(rng());
  return items;
}

void BM_AvlInsertFindRemove(benchmark::State& state) {
  auto items = MakeItems(int(state.range(0)));
  KerAvlTree t;
  KerAvlInit(&t, KerKeyItem, KerCmpIntDiff, 0);
  for (auto _ : state) {
    for (auto& it : items) {
      KerAvlNodeInit(&it.avl, &it);
      KerAvlInsert(&t, &it.avl);
    }
    for (auto& it : items) benchmark::DoNotOptimize(KerAvlFind(&t, &it.key));
    for (auto& it : items) KerAvlRemove(&it.avl);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * 3);
}

void BM_HashInsertFindRemove(benchmark::State& state) {
  auto items = MakeItems(int(state.range(0)));
  KerHash h;
  KerHashInit(&h, uint32_t(state.range(0)), KerKeyItem, nullptr, nullptr);
  for (auto _ : state) {
    for (auto& it : items) {
      KerHashEntryInit(&it.entry, &it);
      KerHashInsert(&h, &it.entry);
    }
    for (auto& it : items) benchmark::DoNotOptimize(KerHashFind(&h, &it.key));
    for (auto& it : items) KerHashRemove(&it.entry);
  }
  KerHashFree(&h);
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * 3);
}

void BM_ListPushPop(benchmark::State& state) {
  auto items = MakeItems(int(state.range(0)));
  KerList l;
  KerListInit(&l);
  for (auto& it : items) KerListNodeInit(&it.node, &it);
  for (auto _ : state) {
    for (auto& it : items) KerListPushBack(&l, &it.node);
    while (KerListPopFront(&l)) {
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

void BM_StrParseInt(benchmark::State& state) {
  KerStrSlice s = KerStrSliceOfStr("-2147483648");
  int32_t v;
  for (auto _ : state) benchmark::DoNotOptimize(KerStrSliceParseInt(s, 0, &v));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void ProducerArgs(benchmark::internal::Benchmark* b) {
  for (int producers : {1, 4, 16})
    for (int payload : {0, 256, 4096}) b->Args({producers, payload});
  b->ArgNames({"producers", "bytes"})->UseRealTime()->MinTime(0.3);
}

BENCHMARK(BM_Ker_Producers)->Apply(ProducerArgs);
BENCHMARK(BM_Caf_Producers)->Apply(ProducerArgs);
BENCHMARK(BM_Ker_PingPongPooled)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_Caf_PingPongPooled)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_Ker_PingPongOwnThread)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_Caf_PingPongOwnThread)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_Ker_Broadcast40)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_Caf_Broadcast40)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_AvlInsertFindRemove)->Arg(1024)->Arg(65536);
BENCHMARK(BM_HashInsertFindRemove)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ListPushPop)->Arg(1024);
BENCHMARK(BM_StrParseInt);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KerStartParams params;
  KerStartParamsInit(&params);
  params.HandleBits = 16;
  params.HandleInitial = 65536;
  // The host runs without the message pool; ZRLIB_KERNEL_BENCH_POOL=1 measures with it.
  const char* pool = getenv("ZRLIB_KERNEL_BENCH_POOL");
  params.PoolEnable = pool && *pool == '1';
  KerInit(&params, nullptr);
  KerWaitStarted();
  {
    caf::actor_system_config cfg;
    caf::actor_system system{cfg};
    g_caf = &system;
    benchmark::RunSpecifiedBenchmarks();
    g_caf = nullptr;
  }
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  benchmark::Shutdown();
  return 0;
}
