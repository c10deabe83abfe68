// Throughput and latency of kernel messages, with the same shapes written with an actor library
// (CAF) in the same run for comparison, and the kernel's container operations.
//
//   FanIn/senders:n  n pooled kernel threads (CAF: n event-based actors) each send a sustained
//                    stream of 4M/n messages with a 4-byte payload to one pooled sink, in chunks
//                    of kChunk between which a sender posts itself the rest of its work
//   PingPong*        round trips between two pooled threads (1M) or two own-thread (THREAD_LOOP)
//                    threads; CAF: two event-based or two detached actors
//   Broadcast40      one message to 40 counting threads; the kernel delivers a broadcast to every
//                    thread, so the items are the deliveries KerMessBroadcast reports
// Every message shape writes its payload bytes on the sending side and reads them on the receiving
// side. The kernel and CAF variants of a shape run one after the other, so that several runs of the
// program alternate between them. peak_MB is the growth of the resident set during the benchmark.
#include <benchmark/benchmark.h>
#include <caf/all.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/Ker.h"

namespace {

constexpr uint16_t kGroup = KER_MESS_GROUP_QOV;
constexpr uint16_t kIdData = 1;
constexpr uint16_t kIdWork = 2;
constexpr uint32_t kFanInMessages = 4u << 20;
constexpr uint32_t kChunk = 100;
constexpr uint32_t kPooledRounds = 1u << 20;
constexpr uint32_t kOwnThreadRounds = 4000;

// Counts deliveries; the thread that makes the count reach the target wakes the benchmark thread,
// which sleeps meanwhile instead of taking a processor from the threads it measures.
struct Counter {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> target{UINT64_MAX};
  std::atomic<uint32_t> reached{0};
  std::atomic<uint64_t> payloadSum{0};

  void Add(uint32_t payload) {
    payloadSum.fetch_add(payload, std::memory_order_relaxed);
    if (count.fetch_add(1, std::memory_order_acq_rel) + 1 == target.load(std::memory_order_acquire)) {
      reached.store(1, std::memory_order_release);
      reached.notify_all();
    }
  }
  void Expect(uint64_t more) {
    reached.store(0);
    target.store(count.load() + more);
  }
  void Wait() {
    while (!reached.load(std::memory_order_acquire)) reached.wait(0);
  }
};

// Resident-set growth in MB between the construction and Report.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    start_ = StatusKb("VmRSS:");
  }
  void Report(benchmark::State& state) {
    state.counters["peak_MB"] = double(std::max<int64_t>(0, StatusKb("VmHWM:") - start_)) / 1024;
  }

 private:
  static int64_t StatusKb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string word; in >> word;)
      if (word == key) {
        int64_t kb = 0;
        in >> kb;
        return kb;
      }
    return 0;
  }
  int64_t start_ = 0;
};

// ---- kernel shapes ----

struct KerThreadSet {
  std::vector<KER_T_HANDLE> handles;
  ~KerThreadSet() {
    for (KER_T_HANDLE h : handles) KerRequestExit(h);
  }
};

// What a kernel thread of the benchmark is given: the counter, and for a sender its sink.
struct KerBenchInit {
  Counter* counter;
  KER_T_HANDLE sink;
};

uint32_t InitPtrSize() {
  return sizeof(KerBenchInit*);
}
void StoreInit(void* ctx, void* init) {
  *static_cast<KerBenchInit**>(ctx) = static_cast<KerBenchInit*>(init);
}
KerBenchInit* InitOf(void* ctx) {
  return *static_cast<KerBenchInit**>(ctx);
}

uint32_t ReadU32(KerMess* m) {
  uint32_t v;
  memcpy(&v, KerMessPayload(m), 4);
  return v;
}
KerMess* NewU32(uint16_t id, uint32_t v) {
  KerMess* m = KerMessNew(kGroup, id, 4);
  memcpy(KerMessPayload(m), &v, 4);
  m->Len = 4;
  return m;
}

int CountHandler(void* ctx, KerMess* m) {
  if (m->Group != kGroup) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  InitOf(ctx)->counter->Add(ReadU32(m));
  return 0;
}

// A work message carries the number of messages still to send: one chunk goes out now, the rest
// comes back as a work message behind the messages already queued for this sender.
int SendHandler(void* ctx, KerMess* m) {
  if (m->Group != kGroup) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  const uint32_t left = ReadU32(m);
  const uint32_t now = std::min(left, kChunk);
  const KER_T_HANDLE sink = InitOf(ctx)->sink;
  for (uint32_t i = 0; i < now; ++i) KerMessSend(NewU32(kIdData, i), sink);
  if (left > now) KerMessSend(NewU32(kIdWork, left - now), KerGetCurrentHandle());
  return 0;
}

// Bounces a counter back to the sender until it reaches 0.
int BounceHandler(void* ctx, KerMess* m) {
  if (m->Group != kGroup) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  const uint32_t n = ReadU32(m);
  if (n == 0)
    InitOf(ctx)->counter->Add(0);
  else
    KerMessSend(NewU32(kIdData, n - 1), m->SrcHandle);
  return 0;
}

KER_T_HANDLE StartKerThread(int (*handler)(void*, KerMess*), KerBenchInit* init, uint8_t kind,
                            const char* name) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = StoreInit;
  d.Handler = handler;
  d.ContextSize = InitPtrSize;
  d.InitBlock = init;
  d.Kind = kind;
  d.Name = name;
  return KerThreadCreate(&d);
}

void BM_Ker_FanIn(benchmark::State& state) {
  const uint32_t senders = uint32_t(state.range(0));
  Counter c;
  KerThreadSet set;
  KerBenchInit sinkInit{&c, 0};
  KerBenchInit sendInit{&c, StartKerThread(CountHandler, &sinkInit, KerThreadKind_POOLED, "sink")};
  set.handles.push_back(sendInit.sink);
  for (uint32_t i = 0; i < senders; ++i)
    set.handles.push_back(StartKerThread(SendHandler, &sendInit, KerThreadKind_POOLED, "sender"));
  PeakMemory peak;
  for (auto _ : state) {
    c.Expect(kFanInMessages / senders * senders);
    for (uint32_t i = 0; i < senders; ++i)
      KerMessSendFrom(NewU32(kIdWork, kFanInMessages / senders), set.handles[i + 1], -1);
    c.Wait();
  }
  peak.Report(state);
  state.SetItemsProcessed(int64_t(c.count.load()));
}

void KerPingPong(benchmark::State& state, uint8_t kind, uint32_t rounds) {
  Counter c;
  KerThreadSet set;
  KerBenchInit init{&c, 0};
  KER_T_HANDLE a = StartKerThread(BounceHandler, &init, kind, "ping");
  KER_T_HANDLE b = StartKerThread(BounceHandler, &init, kind, "pong");
  set.handles = {a, b};
  for (auto _ : state) {
    c.Expect(1);
    KerMessSendFrom(NewU32(kIdData, 2 * rounds), b, a);
    c.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * rounds);  // round trips
}

void BM_Ker_PingPongPooled(benchmark::State& state) {
  KerPingPong(state, KerThreadKind_POOLED, kPooledRounds);
}
void BM_Ker_PingPongOwnThread(benchmark::State& state) {
  KerPingPong(state, KerThreadKind_THREAD_LOOP, kOwnThreadRounds);
}

void BM_Ker_Broadcast40(benchmark::State& state) {
  Counter c;
  KerThreadSet set;
  KerBenchInit init{&c, 0};
  for (int i = 0; i < 40; ++i)
    set.handles.push_back(StartKerThread(CountHandler, &init, KerThreadKind_POOLED, "bc"));
  int64_t deliveries = 0;
  for (auto _ : state) {
    c.Expect(40);
    deliveries += KerMessBroadcast(NewU32(kIdData, 1));
    c.Wait();
  }
  state.SetItemsProcessed(deliveries);
}

// ---- the same shapes with CAF ----

caf::actor_system* g_caf = nullptr;

struct CafActors {
  std::vector<caf::actor> actors;
  ~CafActors() {
    for (auto& a : actors) caf::anon_send_exit(a, caf::exit_reason::user_shutdown);
  }
};

using data_atom = caf::atom_constant<caf::atom("data")>;
using work_atom = caf::atom_constant<caf::atom("work")>;

caf::behavior CafCounter(caf::event_based_actor*, Counter* c) {
  return {[=](data_atom, uint32_t v) { c->Add(v); }};
}

caf::behavior CafSender(caf::event_based_actor* self, caf::actor sink) {
  return {[=](work_atom, uint32_t left) {
    const uint32_t now = std::min(left, kChunk);
    for (uint32_t i = 0; i < now; ++i) self->send(sink, data_atom::value, i);
    if (left > now) self->send(self, work_atom::value, left - now);
  }};
}

caf::behavior CafBounce(caf::event_based_actor* self, Counter* c) {
  return {[=](data_atom, uint32_t n) {
    if (n == 0) {
      c->Add(0);
      return;
    }
    self->send(caf::actor_cast<caf::actor>(self->current_sender()), data_atom::value, n - 1);
  }};
}

void BM_Caf_FanIn(benchmark::State& state) {
  const uint32_t senders = uint32_t(state.range(0));
  Counter c;
  CafActors set;
  caf::actor sink = g_caf->spawn(CafCounter, &c);
  set.actors.push_back(sink);
  for (uint32_t i = 0; i < senders; ++i) set.actors.push_back(g_caf->spawn(CafSender, sink));
  PeakMemory peak;
  for (auto _ : state) {
    c.Expect(kFanInMessages / senders * senders);
    for (uint32_t i = 0; i < senders; ++i)
      caf::anon_send(set.actors[i + 1], work_atom::value, kFanInMessages / senders);
    c.Wait();
  }
  peak.Report(state);
  state.SetItemsProcessed(int64_t(c.count.load()));
}

void CafPingPong(benchmark::State& state, bool detached, uint32_t rounds) {
  Counter c;
  CafActors set;
  caf::actor a = detached ? g_caf->spawn<caf::detached>(CafBounce, &c) : g_caf->spawn(CafBounce, &c);
  caf::actor b = detached ? g_caf->spawn<caf::detached>(CafBounce, &c) : g_caf->spawn(CafBounce, &c);
  set.actors = {a, b};
  for (auto _ : state) {
    c.Expect(1);
    caf::send_as(a, b, data_atom::value, 2 * rounds);
    c.Wait();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * rounds);
}

void BM_Caf_PingPongPooled(benchmark::State& state) {
  CafPingPong(state, false, kPooledRounds);
}
void BM_Caf_PingPongOwnThread(benchmark::State& state) {
  CafPingPong(state, true, kOwnThreadRounds);
}

void BM_Caf_Broadcast40(benchmark::State& state) {
  Counter c;
  CafActors set;
  for (int i = 0; i < 40; ++i) set.actors.push_back(g_caf->spawn(CafCounter, &c));
  int64_t deliveries = 0;
  for (auto _ : state) {
    c.Expect(40);
    for (auto& a : set.actors) caf::anon_send(a, data_atom::value, uint32_t(1));
    deliveries += 40;
    c.Wait();
  }
  state.SetItemsProcessed(deliveries);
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

// A whole fan-in or pooled ping-pong run is one iteration: long enough to measure on its own.
#define ONE_RUN Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

// Kernel and CAF variants of a shape one after the other (see the top of the file).
BENCHMARK(BM_Ker_FanIn)->ArgName("senders")->Arg(1)->ONE_RUN;
BENCHMARK(BM_Caf_FanIn)->ArgName("senders")->Arg(1)->ONE_RUN;
BENCHMARK(BM_Ker_FanIn)->ArgName("senders")->Arg(4)->ONE_RUN;
BENCHMARK(BM_Caf_FanIn)->ArgName("senders")->Arg(4)->ONE_RUN;
BENCHMARK(BM_Ker_FanIn)->ArgName("senders")->Arg(16)->ONE_RUN;
BENCHMARK(BM_Caf_FanIn)->ArgName("senders")->Arg(16)->ONE_RUN;
BENCHMARK(BM_Ker_PingPongPooled)->ONE_RUN;
BENCHMARK(BM_Caf_PingPongPooled)->ONE_RUN;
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
