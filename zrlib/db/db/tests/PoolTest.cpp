// The worker pool's building blocks: the queue of waiting messages (one adder, any number of takers)
// and the idle connections of a slot (a worker's own cell first, else the one idle longest).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "zrlib/db/db/DbItfInternal.h"

namespace {

KerMess* Tag(uintptr_t n) {
  return reinterpret_cast<KerMess*>(n);
}

// More messages than the ring holds: the rest waits in the list, and messages added while the list
// holds any go behind it, also once the ring has room again.
TEST(DbWaitQueueTest, MessagesBeyondTheRingKeepTheirOrder) {
  DbWaitQueue queue;
  uintptr_t added = 0, taken = 0;
  DbWaitingMess m;
  for (; added < 10000; ++added) queue.Push({Tag(added + 1), nullptr});
  for (; taken < 3000; ++taken) {
    ASSERT_TRUE(queue.Pop(&m));
    ASSERT_EQ(m.Mess, Tag(taken + 1));
  }
  for (; added < 12000; ++added) queue.Push({Tag(added + 1), nullptr});  // the ring has room now
  for (; queue.Pop(&m); ++taken) ASSERT_EQ(m.Mess, Tag(taken + 1));
  EXPECT_EQ(taken, added);
  queue.Push({Tag(1), nullptr});  // empty again: through the ring
  ASSERT_TRUE(queue.Pop(&m));
  EXPECT_EQ(m.Mess, Tag(1));
}

// Takers without any lock, while the adder goes on: each message is taken once, none is lost.
TEST(DbWaitQueueTest, TakersAtOnceTakeEveryMessageOnce) {
  DbWaitQueue queue;
  constexpr uintptr_t kCount = 200000;
  std::atomic<uintptr_t> count{0};
  std::vector<std::vector<uintptr_t>> seen(4);
  std::vector<std::thread> takers;
  for (size_t t = 0; t < seen.size(); ++t) {
    takers.emplace_back([&, t]() {
      DbWaitingMess m;
      while (count.load() < kCount)
        if (queue.Pop(&m)) {
          seen[t].push_back(reinterpret_cast<uintptr_t>(m.Mess));
          count++;
        }
    });
  }
  for (uintptr_t i = 1; i <= kCount; ++i) queue.Push({Tag(i), nullptr});
  for (auto& t : takers) t.join();
  std::vector<bool> once(kCount + 1, false);
  for (const auto& list : seen) {
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_FALSE(once[list[i]]) << list[i];
      once[list[i]] = true;
      if (i) {
        ASSERT_LT(list[i - 1], list[i]);  // each taker sees them in order
      }
    }
  }
  EXPECT_EQ(count.load(), kCount);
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
