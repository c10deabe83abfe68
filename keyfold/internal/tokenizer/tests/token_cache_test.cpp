/*
 * Checks the expiry rules of the token cache with hand-fed time points, then the background
 * sweeper with the real clock. The first test needs no sleeping, because Get, Set and Sweep accept
 * the current time as an argument.
 */
#include "keyfold/internal/tokenizer/token_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace keyfold::tokenizer {
namespace {

using namespace std::chrono_literals;

TEST(TokenCache, EntriesLiveFromTheirFirstInsertionAndNeverOutliveIt) {
  TokenCache<std::string> cache(60s);
  auto t0 = SteadyClock::now();
  cache.Set("a", "first", t0);
  cache.Set("a", "second", t0 + 30s);  // replaces the value, keeps the expiry
  cache.Set("b", "other", t0 + 10s);

  EXPECT_EQ(*cache.Get("a", t0 + 59s), "second");
  EXPECT_EQ(cache.Get("a", t0 + 60s), nullptr) << "expired even before a sweep";
  EXPECT_EQ(cache.Get("missing", t0), nullptr);

  // The first "a" expires at t0+60s and "b" at t0+70s, so this sweep stops at "b".
  EXPECT_EQ(cache.Sweep(t0 + 60s), 1u);
  EXPECT_EQ(cache.Size(), 1u);
  cache.Set("a", "again", t0 + 61s);  // a new entry after expiry starts a new lifetime
  EXPECT_EQ(cache.Sweep(t0 + 70s), 1u) << "b";
  EXPECT_EQ(*cache.Get("a", t0 + 120s), "again");
  EXPECT_EQ(cache.Sweep(t0 + 121s), 1u);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(CacheSweeper, OneThreadFreesExpiredEntriesOfEveryCache) {
  auto local = std::make_shared<TokenCache<int>>(50ms);
  auto cloud = std::make_shared<TokenCache<int>>(50ms);
  CacheSweeper sweeper({local, cloud}, 20ms);
  for (int i = 0; i < 1000; ++i) {
    local->Set("token-" + std::to_string(i), i);
    cloud->Set("token-" + std::to_string(i), i);
  }
  auto deadline = SteadyClock::now() + 2s;
  // Size counts expired entries until a sweep erases them, so reaching zero proves the thread ran;
  // the deadline bounds a failing run.
  while ((local->Size() > 0 || cloud->Size() > 0) && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(local->Size(), 0u);
  EXPECT_EQ(cloud->Size(), 0u);
}

}  // namespace
}  // namespace keyfold::tokenizer
