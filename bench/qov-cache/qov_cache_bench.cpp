// The audio cache (AVL trees under writer-preferring reader-writer locks, merges that stop where
// nothing changed) beside a baseline holding the same data in std::map under one std::shared_mutex
// per kind (profiles, graph, streams) that recomputes a changed node and all its descendants. Both
// sides run the same value-set code (QovPropValues.h) on the same graph: a site, 1000 zones three
// deep (100, 300, 600) and 9000 sinks (15 under each lowest zone), each top zone with a source.
//   (a) lookups/s of 15 threads (profile, snapshot, QovCacheHigherStreamActive) beside one writer
//       paced to the same number of changes on both sides;
//   (b) own-value changes of random zones, each followed by the zone's snapshot, from 16 threads;
//   (c) one change of the site's own values, merged through all 10,001 nodes.
// Each benchmark alternates the two sides round by round (which goes first alternates too) and
// reports per-side rates and the median of the per-round ratios (cache / baseline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "qov/cache/QovCache.h"
#include "qov/cache/QovPropGraph.h"

namespace {

constexpr int32_t SITE = DRUMLT_E_QOV_PROP_TYPE_SITE, ZONE = DRUMLT_E_QOV_PROP_TYPE_ZONE,
                  SINK = DRUMLT_E_QOV_PROP_TYPE_DEV_SINK;
constexpr int32_t kTop = 100, kMid = 300, kLow = 600, kZones = kTop + kMid + kLow, kSinksPerLow = 15,
                  kSinks = kLow * kSinksPerLow, kProfiles = 100;
constexpr int kReaders = 15, kThreads = 16;

int32_t PropIdOf(int32_t type, int32_t id) {
  return type * 100000 + id;
}
// Zones 1..100 top, 101..400 middle (three under each top), 401..1000 low (two under each middle);
// sinks 10000.. under the low zones.
int32_t ParentZone(int32_t z) {
  return z <= kTop ? 0 : z <= kTop + kMid ? 1 + (z - kTop - 1) / 3 : kTop + 1 + (z - kTop - kMid - 1) / 2;
}
int32_t SinkZone(int32_t k) {
  return kTop + kMid + 1 + (k - 10000) / kSinksPerLow;
}

DRUMLT_S_QOV_PROP_CURSOR OwnRow(int32_t type, int32_t id) {
  DRUMLT_S_QOV_PROP_CURSOR r;
  QovPropCursorRowInit(&r);
  r.Type = type;
  r.Id = id;
  r.Z_Type = type == ZONE ? int32_t(DRUMLT_E_QOV_ZONE_TYPE_PHYSICAL) : -1;
  r.P_Id = PropIdOf(type, id);
  snprintf(r.Name, sizeof r.Name, "n%d", id);
  // Every second sink decides Stats itself, so a change above stops there.
  if (type == SINK && id % 2 == 0) r.P_Stats = 0;
  return r;
}
std::vector<DRUMLT_S_QOV_PROP_CURSOR> NodeRows(int32_t type, int32_t id, int32_t volume, int32_t stats,
                                               int32_t apId) {
  DRUMLT_S_QOV_PROP_CURSOR own = OwnRow(type, id);
  if (stats != -2) own.P_Stats = stats;
  own.P_ApId = apId;
  std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows{own};
  DRUMLT_S_QOV_PROP_CURSOR cat = own;
  cat.C_Id = cat.C_CategoryId = 1;
  cat.C_Type = 1;
  cat.C_Volume = volume;
  rows.push_back(cat);
  if (type == ZONE && id <= kTop) {
    DRUMLT_S_QOV_PROP_CURSOR s;
    QovPropCursorRowInit(&s);
    s.Type = type;
    s.Id = id;
    s.Z_Type = own.Z_Type;
    s.P_Id = own.P_Id;
    s.PS_Id = id;
    s.PS_Priority = id % 7;
    s.S_Id = id;
    s.S_SessionId = own.P_Id;
    s.S_CategoryId = 1;
    s.S_Enable = 1;
    s.PS_Enable = 1;
    rows.push_back(s);
  }
  return rows;
}

struct Edge {
  DRUMLT_S_QOV_PROP_KEY Parent, Child;
};
std::vector<Edge> Edges() {
  std::vector<Edge> e;
  for (int32_t z = 1; z <= kZones; ++z)
    e.push_back({ParentZone(z) ? DRUMLT_S_QOV_PROP_KEY{ZONE, ParentZone(z)} : DRUMLT_S_QOV_PROP_KEY{SITE, 1},
                 {ZONE, z}});
  for (int32_t k = 10000; k < 10000 + kSinks; ++k) e.push_back({{ZONE, SinkZone(k)}, {SINK, k}});
  return e;
}

// ---- the cache side ----

struct CacheSide {
  QovCache cache;
  CacheSide() {
    for (int32_t p = 1; p <= kProfiles; ++p) {
      QovAudioProfileDbRow r{p, 1, "p", MEDIA_E_AUDIO_CODING_OPUS, 64000, 48000, 1, 1};
      QovCacheAudioProfileUpdate(&cache, &r, 0);
    }
    Load(SITE, 1, -10000, -1, 4, 0);
    for (int32_t z = 1; z <= kZones; ++z) Load(ZONE, z, -1000, -2, -1, 0);
    for (int32_t k = 10000; k < 10000 + kSinks; ++k) Load(SINK, k, 0, -2, -1, 0);
    for (const Edge& e : Edges()) {
      DRUMLT_S_QOV_PROP_BIND_CURSOR r{e.Parent.Type, e.Parent.Id, e.Child.Type, e.Child.Id};
      QovPropLoadBindRows(&cache, &r, 1, 0);
    }
    for (int32_t k = 10000; k < 10000 + kSinks; ++k) QovPropNodeSetListener(&cache, {SINK, k}, nullptr, 1);
    for (int32_t z = 1; z <= kZones; ++z) QovPropNodeSetListener(&cache, {ZONE, z}, nullptr, 1);
    std::lock_guard g(cache.StreamLock);
    for (int32_t z = 1; z <= kTop; z += 2) {
      QovCacheStreamRow* s = QovCacheStreamCreate(
          &cache, {z, PropIdOf(ZONE, z), DRUMLT_E_QOV_STREAM_TYPE_MCAST, PropIdOf(ZONE, z)});
      s->Status = DRUMLT_E_QOV_SOURCE_STATUS_STREAMING;
    }
  }
  ~CacheSide() { QovPropGraphClear(&cache); }
  void Load(int32_t type, int32_t id, int32_t volume, int32_t stats, int32_t apId, int32_t s) {
    std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows = NodeRows(type, id, volume, stats, apId);
    QovPropLoadRows(&cache, rows.data(), uint32_t(rows.size()), s);
  }
  int32_t Snapshot(DRUMLT_S_QOV_PROP_KEY key) {
    QovPropValues v;
    if (QovPropSnapshot(&cache, key, &v) < 0) return 0;
    int32_t apId = v.ApId;
    QovPropValuesRelease(&cache, &v);
    return apId;
  }
  int32_t Profile(int32_t id) {
    MEDIA_S_AUDIO_CODEC_FORMAT f;
    return QovCacheAudioProfileFind(&cache, id, &f) ? f.BitRate : 0;
  }
  int32_t Higher(int32_t sink) {
    DRUMLT_S_QOV_STREAM_KEY k{0, 0, 0, 0};
    return QovCacheHigherStreamActive(&cache, &k, {SINK, sink});
  }
  void SetProfile(int32_t id, int32_t n) {
    QovAudioProfileDbRow r{id, 1, "p", MEDIA_E_AUDIO_CODING_OPUS, 64000 + n, 48000, 1, 1};
    QovCacheAudioProfileUpdate(&cache, &r, n);
  }
};

// ---- the baseline: the same data in std::map, one std::shared_mutex per kind ----

struct BaseNode {
  DRUMLT_S_QOV_PROP_KEY Key;
  QovPropValues Own, Merge, Effective;
  std::vector<BaseNode*> Parents, Children;
};

uint64_t KeyOf(DRUMLT_S_QOV_PROP_KEY k) {
  return uint64_t(uint32_t(k.Type)) << 32 | uint32_t(k.Id);
}

struct BaseSide {
  QovCache pools;  // owns the value-set entry pools only
  std::shared_mutex profileMu, graphMu, streamMu;
  std::map<int32_t, MEDIA_S_AUDIO_CODEC_FORMAT> profiles;
  std::map<uint64_t, BaseNode> nodes;
  std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> streams;

  BaseSide() {
    for (int32_t p = 1; p <= kProfiles; ++p) SetProfile(p, 0);
    Node({SITE, 1});
    for (int32_t z = 1; z <= kZones; ++z) Node({ZONE, z});
    for (int32_t k = 10000; k < 10000 + kSinks; ++k) Node({SINK, k});
    for (const Edge& e : Edges()) {
      BaseNode* p = Node(e.Parent);
      BaseNode* c = Node(e.Child);
      p->Children.push_back(c);
      c->Parents.push_back(p);
    }
    SetOwn(SITE, 1, -10000, -1, 4);
    for (int32_t z = 1; z <= kZones; ++z) SetOwn(ZONE, z, -1000, -2, -1);
    for (int32_t k = 10000; k < 10000 + kSinks; ++k) SetOwn(SINK, k, 0, -2, -1);
    for (int32_t z = 1; z <= kTop; z += 2)
      streams[{z, PropIdOf(ZONE, z), DRUMLT_E_QOV_STREAM_TYPE_MCAST, PropIdOf(ZONE, z)}] =
          DRUMLT_E_QOV_SOURCE_STATUS_STREAMING;
  }
  ~BaseSide() {
    for (auto& [k, n] : nodes) {
      QovPropValuesRelease(&pools, &n.Own);
      QovPropValuesRelease(&pools, &n.Merge);
      QovPropValuesRelease(&pools, &n.Effective);
    }
    QovPropGraphClear(&pools);
  }
  BaseNode* Node(DRUMLT_S_QOV_PROP_KEY key) {
    auto [it, added] = nodes.try_emplace(KeyOf(key));
    if (added) {
      it->second.Key = key;
      QovPropValuesInitEmpty(&it->second.Own, key, 0);
      QovPropValuesInitEmpty(&it->second.Merge, key, 0);
      QovPropValuesInitEmpty(&it->second.Effective, key, 0);
    }
    return &it->second;
  }
  // The node and every descendant, recomputed whether or not anything changed.
  void Recompute(BaseNode* n) {
    QovPropValues m;
    QovPropValuesInitEmpty(&m, n->Key, 0);
    m.PropId = n->Own.PropId;
    m.ZoneType = n->Own.ZoneType;
    for (BaseNode* p : n->Parents) QovPropValuesMergeParent(&pools, &m, &p->Effective);
    QovPropValuesStore(&pools, &n->Merge, &m);
    QovPropValuesRelease(&pools, &m);
    QovPropValues t;
    QovPropValuesInitEmpty(&t, n->Key, 0);
    QovPropValuesCopy(&pools, &t, &n->Own);
    QovPropValuesInherit(&pools, &t, &n->Merge);
    QovPropValuesStore(&pools, &n->Effective, &t);
    QovPropValuesRelease(&pools, &t);
    for (BaseNode* c : n->Children) Recompute(c);
  }
  void SetOwn(int32_t type, int32_t id, int32_t volume, int32_t stats, int32_t apId) {
    std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows = NodeRows(type, id, volume, stats, apId);
    QovPropValues t;
    QovPropValuesInit(&t, &rows[0]);
    for (const auto& r : rows) QovPropValuesAddRow(&pools, &t, &r);
    std::lock_guard g(graphMu);
    BaseNode* n = &nodes.find(KeyOf({type, id}))->second;
    QovPropValuesStore(&pools, &n->Own, &t);
    QovPropValuesRelease(&pools, &t);
    Recompute(n);
  }
  void Load(int32_t type, int32_t id, int32_t volume, int32_t stats, int32_t apId, int32_t) {
    SetOwn(type, id, volume, stats, apId);
  }
  int32_t Snapshot(DRUMLT_S_QOV_PROP_KEY key) {
    QovPropValues v;
    {
      std::shared_lock g(graphMu);
      auto it = nodes.find(KeyOf(key));
      if (it == nodes.end()) return 0;
      QovPropValuesInitEmpty(&v, key, 1);
      QovPropValuesCopy(&pools, &v, &it->second.Effective);
    }
    QovPropValuesResolve(&v);
    int32_t apId = v.ApId;
    QovPropValuesRelease(&pools, &v);
    return apId;
  }
  int32_t Profile(int32_t id) {
    std::shared_lock g(profileMu);
    auto it = profiles.find(id);
    return it == profiles.end() ? 0 : it->second.BitRate;
  }
  int32_t Higher(int32_t sink) {
    QovPropValues snap;
    {
      std::shared_lock g(graphMu);
      auto it = nodes.find(KeyOf({SINK, sink}));
      if (it == nodes.end()) return 1;
      QovPropValuesInitEmpty(&snap, {SINK, sink}, 1);
      QovPropValuesCopy(&pools, &snap, &it->second.Effective);
    }
    QovPropValuesResolve(&snap);
    int32_t type = snap.Mcast == 1 ? DRUMLT_E_QOV_STREAM_TYPE_MCAST : DRUMLT_E_QOV_STREAM_TYPE_UCAST;
    uint32_t active = 0;
    for (KerAvlNode* n = KerAvlLast(&snap.Sources); n; n = KerAvlPrev(n)) {
      auto* e = static_cast<QovPropSource*>(n->item);
      if (e->Enable != 1) continue;
      std::shared_lock g(streamMu);
      auto s = streams.find({e->SourceId, e->Key.PropId, type, e->Key.PropId});
      if (s != streams.end() && s->second == DRUMLT_E_QOV_SOURCE_STATUS_STREAMING) ++active;
    }
    QovPropValuesRelease(&pools, &snap);
    return active > 0;
  }
  void SetProfile(int32_t id, int32_t n) {
    MEDIA_S_AUDIO_CODEC_FORMAT f{};
    f.Coding = MEDIA_E_AUDIO_CODING_OPUS;
    f.BitRate = 64000 + n;
    std::lock_guard g(profileMu);
    profiles[id] = f;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.empty() ? 0 : v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}
double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
// The processor time of the calling thread: for a benchmark of one thread on a shared machine,
// the work done without the time the thread waited for a processor.
double CpuSeconds(const std::function<void()>& fn) {
  double start = ThreadSeconds();
  fn();
  return ThreadSeconds() - start;
}

CacheSide* g_cache;
BaseSide* g_base;
std::atomic<int64_t> g_sink{0};  // keeps results alive

// Runs the two sides of a round in alternating order; per-round rates (ops/s) into the vectors.
// oneThread: the sides run on this thread alone, and the medians of their processor time are
// reported beside (cpu_*).
template <typename RunC, typename RunB>
void Rounds(benchmark::State& state, double ops, RunC runCache, RunB runBase, bool oneThread = false) {
  std::vector<double> c, b, ratio, cc, cb, cratio;
  int round = 0;
  for (auto _ : state) {
    double tc = 0, tb = 0, pc = 0, pb = 0;
    auto cache = [&] { pc = CpuSeconds([&] { tc = Seconds(runCache); }); };
    auto base = [&] { pb = CpuSeconds([&] { tb = Seconds(runBase); }); };
    if (round++ % 2) {
      base();
      cache();
    } else {
      cache();
      base();
    }
    c.push_back(ops / tc);
    b.push_back(ops / tb);
    ratio.push_back(tb / tc);
    cc.push_back(ops / pc);
    cb.push_back(ops / pb);
    cratio.push_back(pb / pc);
  }
  state.counters["cache_per_s_median"] = Median(c);
  state.counters["baseline_per_s_median"] = Median(b);
  state.counters["ratio_median"] = Median(ratio);
  if (oneThread) {
    state.counters["cpu_cache_per_s_median"] = Median(cc);
    state.counters["cpu_baseline_per_s_median"] = Median(cb);
    state.counters["cpu_ratio_median"] = Median(cratio);
  }
}

// ---- (a) lookups beside one writer ----

// The writer is paced by the readers' progress: one change (a profile and a sink's own values)
// per kLookupsPerWrite lookups done, kWrites in all, so that both sides do the same work whatever
// their locks let the writer get done meanwhile. A round ends when the readers and the writer
// have finished; what the writer still had to do when the readers ended is its lag.
constexpr int kLookupsPerReader = 30000, kLookupsPerWrite = 150, kProgressStep = 50;
constexpr int kWrites = kReaders * kLookupsPerReader / kLookupsPerWrite;

// The writer's changes left when the readers were done.
template <typename Side>
int64_t Lookups(Side* side) {
  std::atomic<int64_t> progress{0};
  std::atomic<bool> readersDone{false};
  int64_t lag = -1;
  std::thread writer([&] {
    std::mt19937 rng(7);
    for (int32_t n = 1; n <= kWrites; ++n) {
      while (progress.load(std::memory_order_relaxed) < int64_t(n - 1) * kLookupsPerWrite &&
             !readersDone.load(std::memory_order_relaxed))
        std::this_thread::yield();
      if (lag < 0 && readersDone.load(std::memory_order_relaxed)) lag = kWrites - n + 1;
      side->SetProfile(1 + int32_t(rng() % kProfiles), n);
      int32_t k = 10000 + int32_t(rng() % kSinks);
      side->Load(SINK, k, -int32_t(rng() % 1000), -2, -1, n);
    }
    if (lag < 0) lag = 0;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([side, t, &progress] {
      std::mt19937 rng(uint32_t(t) + 100);
      int64_t sum = 0;
      for (int i = 0; i < kLookupsPerReader; ++i) {
        switch (i % 3) {
          case 0:
            sum += side->Profile(1 + int32_t(rng() % kProfiles));
            break;
          case 1:
            sum += side->Snapshot({SINK, 10000 + int32_t(rng() % kSinks)});
            break;
          default:
            sum += side->Higher(10000 + int32_t(rng() % kSinks));
            break;
        }
        if ((i + 1) % kProgressStep == 0) progress.fetch_add(kProgressStep, std::memory_order_relaxed);
      }
      g_sink += sum;
    });
  for (auto& r : readers) r.join();
  readersDone = true;
  writer.join();
  return lag;
}

void BM_Lookups_OneWriter(benchmark::State& state) {
  std::vector<double> lc, lb;
  Rounds(
      state, double(kReaders) * kLookupsPerReader, [&] { lc.push_back(double(Lookups(g_cache))); },
      [&] { lb.push_back(double(Lookups(g_base))); });
  state.counters["writes_per_round"] = kWrites;
  state.counters["cache_writer_lag_median"] = Median(lc);
  state.counters["baseline_writer_lag_median"] = Median(lb);
}

// ---- (b) own-value changes with snapshots ----

constexpr int kChangesPerThread = 200;

template <typename Side>
void Changes(Side* side, int round) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([side, t, round] {
      std::mt19937 rng(uint32_t(t) * 31u + uint32_t(round));
      int64_t sum = 0;
      for (int i = 0; i < kChangesPerThread; ++i) {
        int32_t z = 1 + int32_t(rng() % kZones);
        int32_t stats = int32_t(rng() % 3) - 1, volume = -int32_t(rng() % 1000);
        side->Load(ZONE, z, volume, stats, -1, round * 1000 + i + 1);
        sum += side->Snapshot({ZONE, z});
      }
      g_sink += sum;
    });
  for (auto& t : threads) t.join();
}

void BM_Merges_OwnValueChanges(benchmark::State& state) {
  int round = 0;
  Rounds(
      state, double(kThreads) * kChangesPerThread, [&] { Changes(g_cache, ++round); },
      [&] { Changes(g_base, round); });
}

// ---- (c) a site change through every node ----

void BM_SiteChange_10000Nodes(benchmark::State& state) {
  int32_t apC = 4, apB = 4, n = 1 << 20;
  Rounds(
      state, 1.0,
      [&] {
        apC = apC == 4 ? 5 : 4;
        g_cache->Load(SITE, 1, -10000, -1, apC, ++n);
      },
      [&] {
        apB = apB == 4 ? 5 : 4;
        g_base->Load(SITE, 1, -10000, -1, apB, n);
      },
      true);
  state.counters["nodes"] = 1 + kZones + kSinks;
  state.counters["check_cache_sink_apid"] = g_cache->Snapshot({SINK, 10001});
  state.counters["check_baseline_sink_apid"] = g_base->Snapshot({SINK, 10001});
}

}  // namespace

BENCHMARK(BM_Lookups_OneWriter)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Merges_OwnValueChanges)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SiteChange_10000Nodes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CacheSide cache;
  BaseSide base;
  g_cache = &cache;
  g_base = &base;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
