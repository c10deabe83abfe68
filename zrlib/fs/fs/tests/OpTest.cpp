// Operation records without a running service: joins of child records and quota reservation.
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/fs/fs/FsStorage.h"

namespace {

// A storage that accepts operations (so no record release finds it idle and reports it).
struct Rig {
  FsContext ctx;
  FsStorage s;
  Rig() {
    s.Context = &ctx;
    s.ReadyForOps = true;
  }
};

std::vector<FsStorageOp*> g_joined;
void Joined(FsStorageOp* last) {
  g_joined.push_back(last);
}

TEST(FsStorageOpTest, AJoinRunsItsCallbackOnceWithTheLastChildOrAtOnceWhenAllAreDone) {
  Rig r;
  // Children that all completed before the join: the callback runs at once.
  g_joined.clear();
  FsStorageOp* parent = FsStorageOpAlloc(&r.s, nullptr, 0);
  FsStorageOp* done = FsStorageOpAlloc(&r.s, parent, 1);
  FsStorageOpComplete(done);
  EXPECT_EQ(0, FsStorageOpJoin(parent, Joined));
  EXPECT_EQ(1u, g_joined.size());
  FsStorageOpRelease(parent);

  // Two pending children: one call, with the second to complete.
  g_joined.clear();
  parent = FsStorageOpAlloc(&r.s, nullptr, 0);
  FsStorageOp* a = FsStorageOpAlloc(&r.s, parent, 1);
  FsStorageOp* b = FsStorageOpAlloc(&r.s, parent, 1);
  EXPECT_EQ(0, FsStorageOpJoin(parent, Joined));
  FsStorageOpComplete(b);
  EXPECT_TRUE(g_joined.empty());
  FsStorageOpComplete(a);
  ASSERT_EQ(1u, g_joined.size());
  EXPECT_EQ(a, g_joined[0]);
  FsStorageOpRelease(parent);

  // No child: the caller goes on at once.
  parent = FsStorageOpAlloc(&r.s, nullptr, 0);
  EXPECT_EQ(1, FsStorageOpJoin(parent, Joined));
  FsStorageOpRelease(parent);
}

TEST(FsStorageOpTest, AReservationGrantsAtMostTheRoomAndNeverANegativeAmount) {
  Rig r;
  r.s.Flags = FS_ST_HAS_QUOTA;
  r.s.Quota = 100;
  struct Case {
    const char* name;
    int64_t used, want, limit, grant, usedAfter;
    bool full;
  };
  const Case cases[] = {
      {"within the room", 0, 60, 1000, 60, 60, false},
      {"short of the room", 60, 60, 1000, 40, 100, true},
      {"the limit is smaller", 0, 60, 10, 10, 10, true},
      {"a limit of 0", 0, 60, 0, 0, 0, true},
      {"already past the quota", 150, 10, 1000, 0, 150, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    r.s.Used = k.used;
    FsStorageOp* op = FsStorageOpAlloc(&r.s, nullptr, 0);
    EXPECT_EQ(k.grant, FsStorageOpReserve(op, k.want, k.limit));
    EXPECT_EQ(k.usedAfter, r.s.Used);
    EXPECT_EQ(k.full, op->Result == FS_E_RESULT_STORAGE_FULL);
    FsStorageOpRelease(op);
  }
}

}  // namespace

// The quota states of a map: full at quota - step, free again only at quota - 2 step.
TEST(FsMapQuotaTest, AMapIsFullAboveItsHighThresholdAndFreeAgainBelowItsLowOne) {
  struct Case {
    int64_t quota, full, free;
  };
  for (Case k : {Case{50000000, 49000000, 48000000}, Case{5000000, 4500000, 4000000}}) {
    SCOPED_TRACE(k.quota);
    FsMapQuota q;
    FsMapQuotaSet(&q, k.quota);
    q.Accounting = true;
    FsMapQuotaAdd(&q, nullptr, k.full - 1);
    EXPECT_FALSE(q.Full);
    FsMapQuotaAdd(&q, nullptr, 1);
    EXPECT_TRUE(q.Full);
    FsMapQuotaAdd(&q, nullptr, k.free - k.full + 1);  // between the thresholds: still full
    EXPECT_TRUE(q.Full);
    FsMapQuotaAdd(&q, nullptr, -1);
    EXPECT_FALSE(q.Full);
  }
}
