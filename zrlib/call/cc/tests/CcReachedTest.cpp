// The reached-destination check on a call's table, with the clock under the test's hand.
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"

namespace {

// Milliseconds. The fixture hands the clock over as a lambda without captures, so the time has to
// live outside the fixture object. SetUp puts it back to 0 so that no test starts at another's
// time.
uint32_t g_now = 0;

class CcReachedTest : public ::testing::Test {
 protected:
  CcCtx ctx{};
  KerHash table{};
  void SetUp() override {
    CcThreadInit init{1, nullptr, [] { return g_now; }};
    CcCtxInit(&ctx, &init);
    // The key is the Id alone, so records that differ only in kind, terminal or address share a
    // key, and CcReachedCheck has to tell them apart. The hash reads the id as unsigned: -1 hashes
    // as 4294967295.
    KerHashInit(&table, CC_REACHED_BUCKETS, [](const void* item) -> const void* {
      return &static_cast<const CcReachedEntry*>(item)->Id;
    }, [](const void* a, const void* b) { return *static_cast<const int32_t*>(a) - *static_cast<const int32_t*>(b); },
                [](const void* key) { return *static_cast<const uint32_t*>(key); });
    g_now = 0;
  }
  void TearDown() override {
    // The entries are freed while the table that leads to them still stands.
    CcReachedFree(&table);
    KerHashFree(&table);
    CcCtxFree(&ctx);
  }
  // True means accepted. An acceptance changes the record, so the order of the checks within a
  // test matters.
  bool Check(uint32_t kind, int32_t id, uint32_t sub = uint32_t(-1), const CP_S_CALL_ADDRESS* a = nullptr,
             int force = 0) {
    return CcReachedCheck(&ctx, &table, kind, id, sub, a, force) != nullptr;
  }
};

TEST_F(CcReachedTest, AgainTooSoonOrTooOftenIsRefused) {
  ASSERT_TRUE(Check(CC_E_DEST_TYPE_USER, 4));
  g_now = 3000;
  EXPECT_FALSE(Check(CC_E_DEST_TYPE_USER, 4));
  // This is 6000 ms after the acceptance at 0 but only 3000 after the refusal, so passing shows
  // that a refusal does not move the time.
  g_now = 6000;
  EXPECT_TRUE(Check(CC_E_DEST_TYPE_USER, 4));
  g_now = 10999;
  EXPECT_FALSE(Check(CC_E_DEST_TYPE_USER, 4)) << "5000 ms from the last acceptance, not from the refusal";
  // 29 more repeats, 5 s apart, make 30; the next is refused however late.
  for (int i = 0; i < 29; i++) {
    // Runs from 11000 to 151000; a gap of exactly 5000 ms is enough.
    g_now = 6000 + 5000u * uint32_t(i + 1);
    ASSERT_TRUE(Check(CC_E_DEST_TYPE_USER, 4)) << i;
  }
  // The gap is now far above 5000 ms, so only the count can refuse.
  g_now += 60000;
  EXPECT_FALSE(Check(CC_E_DEST_TYPE_USER, 4));
  EXPECT_TRUE(Check(CC_E_DEST_TYPE_STATION, 4)) << "another kind is another record";
}

TEST_F(CcReachedTest, TheTimeSinceTheLastRoutingCountsAcrossTheClocksWrap) {
  // 4096 ms before the 32-bit clock wraps to 0.
  g_now = 0xFFFFF000u;
  ASSERT_TRUE(Check(CC_E_DEST_TYPE_PORT, 9));
  g_now = 0x100;  // 4352 ms later
  EXPECT_FALSE(Check(CC_E_DEST_TYPE_PORT, 9));
  g_now = 0x800;  // 6144 ms later
  EXPECT_TRUE(Check(CC_E_DEST_TYPE_PORT, 9));
}

TEST_F(CcReachedTest, ForceAcceptsAndKeepsTheCountButMovesTheTime) {
  ASSERT_TRUE(Check(CC_E_DEST_TYPE_USER, 4));
  for (uint32_t t : {100u, 200u, 300u}) {
    g_now = t;
    ASSERT_TRUE(Check(CC_E_DEST_TYPE_USER, 4, uint32_t(-1), nullptr, 1));
  }
  auto* r = CcReachedCheck(&ctx, &table, CC_E_DEST_TYPE_USER, 4, uint32_t(-1), nullptr, 1);
  EXPECT_EQ(r->Count, 0u);
  // 4900 ms after 300; measured from the first acceptance at 0 it would pass.
  g_now = 5200;
  EXPECT_FALSE(Check(CC_E_DEST_TYPE_USER, 4)) << "LastTime moved to 300";
  g_now = 5300;
  EXPECT_TRUE(Check(CC_E_DEST_TYPE_USER, 4));
}

TEST_F(CcReachedTest, PortsDifferByTerminalAndUrlsMatchAcrossNumberTypes) {
  CP_S_CALL_ADDRESS a{}, b{};
  snprintf(a.Info, sizeof a.Info, "%s", "sip:x@y");
  b = a;
  a.Attr.Scheme = b.Attr.Scheme = CP_E_SCHEME_URL;
  a.Attr.Type = 1;
  b.Attr.Type = 2;
  // The clock stays at 0 here, so a repeat passes only if it gets a record of its own.
  ASSERT_TRUE(Check(CC_E_DEST_TYPE_PORT, 7, 1, &a));
  EXPECT_TRUE(Check(CC_E_DEST_TYPE_PORT, 7, 2, &a)) << "another terminal";
  EXPECT_FALSE(Check(CC_E_DEST_TYPE_PORT, 7, 1, &b)) << "a URL matches whatever its type";
  CP_S_CALL_ADDRESS n1{}, n2{};
  snprintf(n1.Info, sizeof n1.Info, "%s", "123");
  n2 = n1;
  n2.Attr.Type = 1;
  ASSERT_TRUE(Check(CC_E_DEST_TYPE_PORT, 8, 1, &n1));
  EXPECT_TRUE(Check(CC_E_DEST_TYPE_PORT, 8, 1, &n2)) << "a number of another type is another address";
}

TEST_F(CcReachedTest, DestinationsThatShareABucketStayApart) {
  // Ids a bucket count apart land in one bucket; many more destinations than buckets, some negative.
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < 200; i++) ids.push_back(3 + int32_t(CC_REACHED_BUCKETS) * i);
  for (int32_t i = 1; i <= 40; i++) ids.push_back(-i);
  for (int32_t id : ids) ASSERT_TRUE(Check(CC_E_DEST_TYPE_USER, id)) << id;
  EXPECT_EQ(table.Count, ids.size());
  // Below 5000 ms, so an id whose record was not found would be accepted as new.
  g_now = 1000;
  for (int32_t id : ids) EXPECT_FALSE(Check(CC_E_DEST_TYPE_USER, id)) << id << " again too soon";
  EXPECT_TRUE(Check(CC_E_DEST_TYPE_USER, 3 + int32_t(CC_REACHED_BUCKETS) * 200)) << "a new one beside them";
}

}  // namespace
