// Many threads on one cache at once: profile updates with random notification numbers, lookups,
// re-parenting, own-value loads, snapshots, sessions, streams and control toggles. Afterwards every
// row holds the largest number applied to it, released slots have no holder and every value-set
// entry is either pooled or held by a set. Run under ThreadSanitizer by `make test-thread`.
#include <atomic>
#include <cstring>
#include <random>
#include <shared_mutex>
#include <thread>

#include "qov/cache/QovCtrlTarget.h"
#include "qov/cache/tests/QovPropFixture.h"

using namespace qovtest;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 800;
constexpr int32_t kProfiles = 64;
constexpr int32_t kZones = 200;
constexpr int32_t kSinks = 1800;

void CountStatus(void* arg, const DRUMLT_S_QOV_CONTROL_TARGET_STATUS*, QovCtrlControl*) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
}

class CacheThreads : public PropGraph {
 protected:
  std::atomic<int32_t> largest[kProfiles] = {};

  void Worker(int t) {
    std::mt19937 rng(uint32_t(t) * 7919u + 1);
    auto pick = [&](int32_t n) { return int32_t(rng() % uint32_t(n)); };
    std::atomic<int> notified{0};
    QovCtrlControl key;
    QovCtrlControlInit(&key, t % 2 ? DRUMLT_E_QOV_CONTROL_TYPE_MUTE : DRUMLT_E_QOV_CONTROL_TYPE_VOLUME_UP, t,
                       CountStatus, &notified, 1);
    QovCtrlTargetAttach(&cache, &key, {DRUMLT_E_QOV_CONTROL_TARGET_TYPE_ZONE, t % 4});
    for (int round = 0; round < kRounds; ++round) {
      switch (pick(8)) {
        case 0: {  // a profile refresh with a random number; BitRate records the number
          int32_t id = pick(kProfiles), n = pick(1000);
          QovAudioProfileDbRow r{id, 1, "p", MEDIA_E_AUDIO_CODING_OPUS, n, 48000, 1, 1};
          QovCacheAudioProfileUpdate(&cache, &r, n);
          int32_t seen = largest[id].load();
          while (n > seen && !largest[id].compare_exchange_weak(seen, n)) {
          }
          break;
        }
        case 1: {
          MEDIA_S_AUDIO_CODEC_FORMAT f;
          if (QovCacheAudioProfileFind(&cache, pick(kProfiles), &f)) {
            EXPECT_EQ(f.PacketTime, -1);
          }
          break;
        }
        case 2: {  // re-parent a sink among the zones
          int32_t sink = 1000 + pick(kSinks);
          Bind({SINK, sink}, {{ZONE, 1 + pick(kZones)}, {ZONE, 1 + pick(kZones)}}, round + 10);
          break;
        }
        case 3: {  // re-parent a zone under a lower one (cycles are refused elsewhere)
          int32_t zone = 2 + pick(kZones - 1);
          int32_t parent = 1 + pick(zone > 20 ? 20 : zone - 1);
          Bind({ZONE, zone}, {kSiteKey, {ZONE, parent}}, round + 10);
          break;
        }
        case 4: {
          auto own = OwnRow(ZONE, 1 + pick(kZones), PHYSICAL);
          own.P_ApId = pick(5);
          own.P_Mute = pick(3) - 1;
          Load({own, CategoryRow(own, 1 + pick(3), 1, -pick(1000)), SourceRow(own, 1 + pick(20), pick(9))},
               round + 10);
          break;
        }
        case 5: {
          QovPropValues v;
          if (QovPropSnapshot(&cache, {SINK, 1000 + pick(kSinks)}, &v) >= 0) QovPropValuesRelease(&cache, &v);
          DRUMLT_S_QOV_STREAM_KEY k{1 + pick(20), PropIdOf(SINK, 1000), 0, PropIdOf(SINK, 1000)};
          QovCacheHigherStreamActive(&cache, &k, {SINK, 1000 + pick(kSinks)});
          break;
        }
        case 6: {  // sessions and streams come and go
          DRUMLT_S_QOV_SESSION_KEY sk{pick(50), pick(4)};
          {
            std::lock_guard g(cache.SessionLock);
            if (QovCacheSessionRow* s = QovCacheSessionFind(&cache, sk))
              QovCacheSessionDelete(&cache, s);
            else
              QovCacheSessionCreate(&cache, sk);
          }
          DRUMLT_S_QOV_STREAM_KEY k{1 + pick(20), PropIdOf(SINK, 1000), DRUMLT_E_QOV_STREAM_TYPE_MCAST,
                                    PropIdOf(SINK, 1000)};
          std::lock_guard g(cache.StreamLock);
          QovCacheStreamRow* s = QovCacheStreamFind(&cache, k);
          if (!s) s = QovCacheStreamCreate(&cache, k);
          s->Status = pick(2) ? DRUMLT_E_QOV_SOURCE_STATUS_STREAMING : DRUMLT_E_QOV_SOURCE_STATUS_READY;
          break;
        }
        default:
          QovCtrlTargetsToggle(&cache, &key, {DRUMLT_E_CONTROL_TYPE_BUTTON, 1});
          break;
      }
    }
    QovCtrlControlDetachAll(&cache, &key);
  }

  static constexpr DRUMLT_S_QOV_PROP_KEY kSiteKey{SITE, 1};
};

}  // namespace

TEST_F(CacheThreads, SixteenThreadsLeaveConsistentRowsSlotsAndPools) {
  std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows{OwnRow(SITE, 1)};
  for (int32_t z = 1; z <= kZones; ++z) rows.push_back(OwnRow(ZONE, z, PHYSICAL));
  for (int32_t k = 0; k < kSinks; ++k) rows.push_back(OwnRow(SINK, 1000 + k));
  Load(rows);
  for (int32_t k = 0; k < kSinks; k += 3) QovPropNodeSetListener(&cache, {SINK, 1000 + k}, nullptr, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([this, t] { Worker(t); });
  for (auto& th : threads) th.join();

  for (int32_t id = 0; id < kProfiles; ++id) {
    MEDIA_S_AUDIO_CODEC_FORMAT f;
    if (largest[id].load() == 0 && !QovCacheAudioProfileFind(&cache, id, &f)) continue;
    ASSERT_EQ(QovCacheAudioProfileFind(&cache, id, &f), 1);
    std::shared_lock g(cache.ProfileLock);
    auto* row = static_cast<QovAudioProfileRow*>(KerAvlFind(&cache.AudioProfiles, &id));
    EXPECT_EQ(row->Number, largest[id].load()) << id;
    EXPECT_EQ(row->Format.BitRate, row->Number) << id;
  }
  // Every control detached: no target is left (its slots went with it).
  EXPECT_EQ(cache.ControlTargets.count, 0u);
  // Entries: what the sets hold plus the pools is what was allocated.
  uint64_t held = 0;
  for (KerAvlNode* a = KerAvlFirst(&cache.PropGraph); a; a = KerAvlNext(a)) {
    auto* n = static_cast<QovPropNode*>(a->item);
    for (const QovPropValues* v : {&n->Own, &n->Merge, &n->Effective})
      held += v->Sources.count + v->Categories.count;
  }
  EXPECT_EQ(held, LiveEntries());
  EXPECT_EQ(cache.MergeDepth, 0u);
}

TEST_F(CacheThreads, ReleasedSlotsHaveNoHolder) {
  constexpr DRUMLT_S_QOV_CONTROL_TARGET_KEY zone{DRUMLT_E_QOV_CONTROL_TARGET_TYPE_ZONE, 1};
  std::atomic<int> notified{0};
  std::vector<QovCtrlControl> keys(kThreads);
  QovCtrlControl anchor;  // keeps the target alive while the keys toggle
  QovCtrlControlInit(&anchor, DRUMLT_E_QOV_CONTROL_TYPE_ZONE_TRIGGER, 999, CountStatus, &notified, 0);
  QovCtrlTargetAttach(&cache, &anchor, zone);
  for (int t = 0; t < kThreads; ++t) {
    int32_t type =
        t % 3 == 0 ? DRUMLT_E_QOV_CONTROL_TYPE_ZONE_SOURCE_SELECT
                   : (t % 3 == 1 ? DRUMLT_E_QOV_CONTROL_TYPE_MUTE : DRUMLT_E_QOV_CONTROL_TYPE_VOLUME_DOWN);
    QovCtrlControlInit(&keys[t], type, t, CountStatus, &notified, 1);
    QovCtrlTargetAttach(&cache, &keys[t], zone);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(uint32_t(t) + 3);
      for (int i = 0; i < kRounds; ++i) {
        int32_t v = int32_t(rng() % 3);
        if (rng() % 2)
          QovCtrlTargetsToggle(&cache, &keys[t], {0, v});
        else
          QovCtrlTargetsSetState(&cache, &keys[t], {0, v});
      }
    });
  for (auto& th : threads) th.join();
  auto* target = static_cast<QovCtrlTarget*>(KerAvlFind(&cache.ControlTargets, &zone));
  ASSERT_NE(target, nullptr);
  for (const QovCtrlSlot& s : target->Slots) {
    if (s.Value.Specific == 0) {
      EXPECT_EQ(s.Holder, -1);
    }
    if (s.Value.Type == DRUMLT_E_CONTROL_TYPE_TRIGGER) {
      EXPECT_EQ(s.Value.Specific, 0);
    }
  }
  for (auto& k : keys) QovCtrlControlDetachAll(&cache, &k);
  for (const QovCtrlSlot& s : target->Slots) EXPECT_EQ(s.Holder, -1);
  QovCtrlControlDetachAll(&cache, &anchor);
  EXPECT_EQ(cache.ControlTargets.count, 0u);
  EXPECT_GT(notified.load(), 0);
}

// Snapshots taken while a writer keeps changing a zone are each one whole state of their node:
// the zone's (from its published copy) and those of the zone and sink below it (marked stale by
// each change, so copied under the graph lock and republished). Change k sets ApId and EqId to k,
// the category volume to -k and the source volume to -k, which every node below inherits; a torn
// copy would mix two of them. A reader never sees a node go back to an older state either.
TEST_F(PropGraph, SnapshotsDuringAMergeStormAreWholeStates) {
  constexpr int kChanges = 3000, kReaders = 6;
  const DRUMLT_S_QOV_PROP_KEY nodes[] = {{ZONE, 1}, {ZONE, 2}, {SINK, 100}};
  auto change = [&](int32_t k) {
    auto own = OwnRow(ZONE, 1, PHYSICAL, "storm");
    own.P_ApId = own.P_EqId = k;
    Load({own, CategoryRow(own, 1, 1, -k), SourceRow(own, 7, k % 5, 1, -k)}, k);
  };
  Load({OwnRow(SITE, 1), OwnRow(ZONE, 2, PHYSICAL), OwnRow(SINK, 100)});
  change(1);
  Bind({ZONE, 1}, {{SITE, 1}});
  Bind({ZONE, 2}, {{ZONE, 1}});
  Bind({SINK, 100}, {{ZONE, 2}});
  for (auto k : nodes) QovPropNodeSetListener(&cache, k, nullptr, 1);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, backwards{0}, taken{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      int32_t last[3] = {0, 0, 0};
      while (!done.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 3; ++i) {
          QovPropValues v;
          if (QovPropSnapshot(&cache, nodes[i], &v) < 0) {
            torn.fetch_add(1);
            continue;
          }
          int32_t k = v.ApId;
          QovPropCategory* cat = QovPropCategoryFind(&v, 1);
          QovPropSource* src = QovPropSourceFirst(&v);
          if (v.EqId != k || !cat || cat->Volume != -k || !src || src->Volume != -2 * k ||
              strcmp(src->Name, "source 7") != 0)
            torn.fetch_add(1);
          if (k < last[i]) backwards.fetch_add(1);
          last[i] = k;
          taken.fetch_add(1, std::memory_order_relaxed);
          QovPropValuesRelease(&cache, &v);
        }
      }
    });
  for (int32_t k = 2; k <= kChanges; ++k) change(k);
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(taken.load(), 0);
  for (auto k : nodes) {
    QovPropValues v = Snap(k);
    EXPECT_EQ(v.ApId, kChanges) << k;
    Drop(&v);
  }
}

// A writer asking for the lock holds off new readers until it has had it, and the lock excludes:
// writers and readers counting under it never see another writer inside.
TEST(RwLock, AWaitingWriterHoldsOffNewReadersAndWritersExclude) {
  QovRwLock lock;
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::lock_guard g(lock);
    wrote = true;
  });
  // Refused as soon as the writer waits; the reader already in keeps the writer out meanwhile.
  while (lock.try_lock_shared()) lock.unlock_shared();
  EXPECT_FALSE(wrote.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  ASSERT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();

  std::atomic<int> inside{0}, overlaps{0};
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          std::lock_guard g(lock);
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++counter;
          inside.fetch_sub(1);
        } else {
          std::shared_lock g(lock);
          if (inside.load() != 0) overlaps.fetch_add(1);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, int64_t(kThreads) * 2000 / 4);
}
