// The worker pool's building blocks: the queue of waiting messages (one adder, takers one at a time)
// and the idle connections of a slot (a worker's own cell first, else the one idle longest).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "zrlib/db/DbItfInternal.h"

namespace {

KerMess* Tag(uintptr_t n) {
  return reinterpret_cast<KerMess*>(n);
}

// Messages come out in the order they went in, across the queue's blocks, while the adder goes on
// adding and several takers take under one lock.
TEST(DbWaitQueueTest, TakersSeeEveryMessageOnceInOrderWhileTheAdderGoesOn) {
  DbWaitQueue queue;
  constexpr uintptr_t kCount = 5000;  // many blocks of the queue
  std::mutex lock;
  std::vector<uintptr_t> seen;
  std::atomic<bool> added{false};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&]() {
      for (;;) {
        std::lock_guard guard(lock);
        DbWaitingMess m;
        if (queue.Pop(&m)) {
          seen.push_back(reinterpret_cast<uintptr_t>(m.Mess));
        } else if (added.load() && seen.size() == kCount) {
          return;
        }
      }
    });
  }
  for (uintptr_t i = 1; i <= kCount; ++i) queue.Push({Tag(i), nullptr});
  added = true;
  for (auto& t : takers) t.join();
  ASSERT_EQ(seen.size(), kCount);
  for (uintptr_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i + 1);
  DbWaitingMess m;
  EXPECT_FALSE(queue.Pop(&m));
}

TEST(DbIdlePoolTest, AWorkerGetsItsOwnConnectionBackElseTheOneIdleLongest) {
  DbIdlePool pool;
  int a = 0, b = 0, c = 0;
  int32_t cellA = -1, cellB = -1, cellC = -1, cellD = -1;
  pool.Put(&a, &cellA);
  pool.Put(&b, &cellB);
  pool.Put(&c, &cellC);
  EXPECT_NE(cellA, cellB);
  EXPECT_EQ(pool.Take(&cellB), &b);  // its own, though a went idle first
  EXPECT_EQ(pool.Take(&cellD), &a);  // a newcomer gets the one idle longest
  EXPECT_EQ(pool.Take(&cellD), &c);  // its cell is empty now: the oldest left
  EXPECT_EQ(pool.Take(&cellD), nullptr);
}

// More idle connections than cells: none is lost, each comes out once, also at the end.
TEST(DbIdlePoolTest, ConnectionsBeyondTheCellsComeBackOnce) {
  DbIdlePool pool;
  std::vector<int> conns(100);
  std::vector<int32_t> cells(conns.size(), -1);
  for (size_t i = 0; i < conns.size(); ++i) pool.Put(&conns[i], &cells[i]);
  std::set<void*> taken;
  int32_t cell = -1;
  for (int i = 0; i < 30; ++i) taken.insert(pool.Take(&cell));
  for (void* conn : pool.TakeAll()) taken.insert(conn);
  EXPECT_EQ(taken.size(), conns.size());
  EXPECT_EQ(taken.count(nullptr), 0u);
  EXPECT_EQ(pool.Take(&cell), nullptr);
}

}  // namespace
