/*
 * Checks the limiter's settings, refill, idle clean-up and eviction, then the rate-limit key and
 * the request ids. Most limiter tests pass their own time points, so hours go by without waiting;
 * one lets the background thread run in real time. Their 180 s clean-up interval keeps that thread
 * from interfering.
 */
#include "keyfold/pkg/middleware/limiter.h"
#include "keyfold/pkg/middleware/middleware.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace keyfold::middleware {
namespace {

using namespace std::chrono_literals;

TEST(LimiterTest, RefusesBadSettings) {
  auto noRate = NewLimiter(logging::Logger(), 5, 180s, 300s, 0);
  ASSERT_FALSE(noRate);
  EXPECT_EQ(noRate.error().Text(), "Limiter: RefillRate must be larger than zero.");
  auto negative = NewLimiter(logging::Logger(), -1, 180s, 300s, 1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "Limiter: BucketSize must be >= zero.");
}

TEST(LimiterTest, BucketOfFiveRefillsOnePerSecond) {
  auto limiter = *NewLimiter(logging::Logger(), 5, 180s, 300s, 1);
  auto t0 = Clock::now();
  auto visitor = limiter->GetVisitorAt("10.0.0.1/v1/health", t0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(visitor->IsAllowedAt(t0));
  EXPECT_FALSE(visitor->IsAllowedAt(t0));
  // The refused call still credits its 0.5 token, so the next one, at 1 s, finds exactly 1.0.
  EXPECT_FALSE(visitor->IsAllowedAt(t0 + 500ms));  // half a token
  EXPECT_TRUE(visitor->IsAllowedAt(t0 + 1s));
  EXPECT_FALSE(visitor->IsAllowedAt(t0 + 1s));
  // Never more than the capacity, however long it waits.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(visitor->IsAllowedAt(t0 + 1h));
  // An hour at one token per second would give 3600, but the cap leaves 5, all taken by the loop
  // above.
  EXPECT_FALSE(visitor->IsAllowedAt(t0 + 1h));

  // Capacity 0 is accepted, and the cap then holds the bucket at 0 whatever the refill, so each
  // take is refused.
  auto empty = *NewLimiter(logging::Logger(), 0, 180s, 300s, 1);
  EXPECT_FALSE(empty->GetVisitorAt("k", t0)->IsAllowedAt(t0 + 10s));
}

TEST(LimiterTest, IdleVisitorsAreForgottenAndComeBackFull) {
  // At 0.001 tokens per second, 302 s restore only 0.302. The last take for "a" can therefore
  // succeed only with a new bucket.
  auto limiter = *NewLimiter(logging::Logger(), 1, 180s, 300s, 0.001);
  auto t0 = Clock::now();
  EXPECT_TRUE(limiter->GetVisitorAt("a", t0)->IsAllowedAt(t0));
  limiter->GetVisitorAt("b", t0 + 200s);
  limiter->CleanupVisitors(t0 + 300s);
  EXPECT_EQ(limiter->VisitorCount(), 2u);  // not idle for more than 300 s yet
  // Now "a" has been idle for 301 s and goes, while "b", seen at 200 s, has been idle for 101 s
  // and stays.
  limiter->CleanupVisitors(t0 + 301s);
  EXPECT_EQ(limiter->VisitorCount(), 1u);
  EXPECT_TRUE(limiter->GetVisitorAt("a", t0 + 302s)->IsAllowedAt(t0 + 302s));
}

TEST(LimiterTest, AFullTableDropsTheVisitorsSeenLeastRecently) {
  // The slow rate restores just 0.003 tokens in 3 s, so a successful take at the end would mean
  // that "busy" had been evicted and made anew.
  auto limiter = *NewLimiter(logging::Logger(), 1, 180s, 300s, 0.001, 8);
  auto t0 = Clock::now();
  EXPECT_TRUE(limiter->GetVisitorAt("busy", t0)->IsAllowedAt(t0));
  for (int i = 0; i < 1000; ++i) {
    // "busy" is touched right before each flood insert, which makes it the newest entry whenever
    // an eviction of 2 out of 8 happens.
    limiter->GetVisitorAt("busy", t0 + std::chrono::milliseconds(2 * i + 1));
    limiter->GetVisitorAt("flood-" + std::to_string(i), t0 + std::chrono::milliseconds(2 * i + 2));
    ASSERT_LE(limiter->VisitorCount(), 8u);
  }
  // The visitor seen throughout kept its (empty) bucket.
  EXPECT_FALSE(limiter->GetVisitorAt("busy", t0 + 3s)->IsAllowedAt(t0 + 3s));
}

TEST(VisitorKey, AddressOrForwardedClientThenRoute) {
  EXPECT_EQ(VisitorKey("192.0.2.1", "198.51.100.7", "/v1/token"), "192.0.2.1/v1/token");
  EXPECT_EQ(VisitorKey("127.0.0.1", "", "/v1/token"), "127.0.0.1/v1/token");
  EXPECT_EQ(VisitorKey("127.0.0.1", " 198.51.100.7 , 10.0.0.1", "/static/*"), "198.51.100.7/static/*");
  EXPECT_EQ(VisitorKey("::1", std::string(100000, 'x'), "/v1/token"), std::string(45, 'x') + "/v1/token");
}

TEST(LimiterTest, CleanupTaskRunsOnItsInterval) {
  auto limiter = *NewLimiter(logging::Logger(), 1, 20ms, 1ms, 1);
  limiter->GetVisitor("a");
  // Polls for about a second at most, so a slow machine gets many 20 ms intervals and a fast one
  // finishes early.
  for (int i = 0; i < 100 && limiter->VisitorCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(limiter->VisitorCount(), 0u);
}

}  // namespace
}  // namespace keyfold::middleware

namespace keyfold::middleware {
namespace {

// Ids come from a per-thread batch of random bytes: across several refills
// they keep the version-4 form and never repeat.
TEST(RequestIdTest, VersionFourFormAndDistinctAcrossBatches) {
  std::set<std::string> seen;
  // 500 ids use 8000 bytes, which takes about eight batches of 1024.
  for (int i = 0; i < 500; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[at])) && !std::isupper(id[at])) << id;
      }
    }
    // In the 8-4-4-4-12 layout, position 14 is the version digit and position 19 the variant
    // digit.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

}  // namespace
}  // namespace keyfold::middleware
