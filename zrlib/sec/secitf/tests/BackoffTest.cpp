// The per-address back-off of failed logins: the third rejection holds challenges for 5 s, each
// further one doubles the hold up to the cap, another address is not affected, a reconnect (same
// address) keeps the count, and an accepted login clears it.
#include <gtest/gtest.h>

#include "zrlib/sec/secitf/SecAuthBackoff.h"

namespace {

class BackoffTest : public ::testing::Test {
 protected:
  void SetUp() override { SecAuthBackoffReset(); }
  void TearDown() override { SecAuthBackoffReset(); }
};

TEST_F(BackoffTest, TheThirdRejectionHoldsTheAddressAndFurtherOnesDoubleUpToTheCap) {
  uint64_t now = 1000000;
  EXPECT_EQ(0u, SecAuthBackoffFailure("10.0.0.1", "a", now));
  EXPECT_EQ(0u, SecAuthBackoffFailure("10.0.0.1", "b", now));  // another login from the address counts too
  EXPECT_EQ(0u, SecAuthBackoffDelayMs("10.0.0.1", now));
  EXPECT_EQ(5000u, SecAuthBackoffFailure("10.0.0.1", "a", now));
  EXPECT_EQ(5000u, SecAuthBackoffDelayMs("10.0.0.1", now));
  EXPECT_EQ(2000u, SecAuthBackoffDelayMs("10.0.0.1", now + 3000));  // a new channel from it waits too
  EXPECT_EQ(0u, SecAuthBackoffDelayMs("10.0.0.2", now));
  EXPECT_EQ(0u, SecAuthBackoffDelayMs("10.0.0.1", now + 5000));
  struct Step {
    uint32_t hold;
  } steps[] = {{10000}, {20000}, {40000}, {80000}, {160000}, {300000}, {300000}};
  for (const Step& s : steps) {
    now += 400000;
    EXPECT_EQ(s.hold, SecAuthBackoffFailure("10.0.0.1", "a", now));
  }
  SecAuthBackoffSuccess("10.0.0.1");
  EXPECT_EQ(0u, SecAuthBackoffDelayMs("10.0.0.1", now));
  EXPECT_EQ(0u, SecAuthBackoffFailure("10.0.0.1", "a", now));
}

TEST_F(BackoffTest, AnAddressIdleLongEnoughIsForgotten) {
  uint64_t now = 0;
  for (int i = 0; i < 3; ++i) SecAuthBackoffFailure("10.0.0.9", "a", now);
  EXPECT_EQ(5000u, SecAuthBackoffDelayMs("10.0.0.9", now));
  // A failure of another address an hour later prunes the idle one: it starts afresh.
  SecAuthBackoffFailure("10.0.0.8", "a", now + 3600000);
  EXPECT_EQ(0u, SecAuthBackoffFailure("10.0.0.9", "a", now + 3600000));
}

}  // namespace
