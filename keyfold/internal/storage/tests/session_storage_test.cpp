/*
 * Checks the in-memory session storage: an unknown id gives an error, a second put replaces the
 * first, deleting an unknown id does nothing, and expired sessions stay readable until a sweep.
 */
#include <gtest/gtest.h>

#include "keyfold/internal/storage/session_storage.h"

namespace keyfold::storage {
namespace {

// Session with a fixed expiry number, so the sweep can be tested without a clock.
struct FixedSession : Session {
  explicit FixedSession(std::uint64_t at) : at(at) {}
  std::uint64_t ExpiresAt() const override { return at; }
  std::uint64_t at;
};

TEST(AuthSessionMemoryStorage, GetPutDeleteAndSweep) {
  AuthSessionMemoryStorage sessions;
  auto missing = sessions.GetSession("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "session not found nope");

  sessions.PutSession("past", std::make_shared<FixedSession>(99));
  sessions.PutSession("now", std::make_shared<FixedSession>(100));
  sessions.PutSession("later", std::make_shared<FixedSession>(101));
  auto expired = sessions.GetSession("past");
  ASSERT_TRUE(expired.ok()) << "an expired session is returned until the sweep removes it";
  EXPECT_EQ(expired.value()->ExpiresAt(), 99u);

  // With 100 as the current time, 99 is removed while 100 and 101 stay.
  sessions.RemoveExpiredSessions(100);
  EXPECT_FALSE(sessions.GetSession("past").ok());
  EXPECT_TRUE(sessions.GetSession("now").ok()) << "expiring this second is kept";
  EXPECT_TRUE(sessions.GetSession("later").ok());

  sessions.PutSession("later", std::make_shared<FixedSession>(5));
  EXPECT_EQ(sessions.GetSession("later").value()->ExpiresAt(), 5u) << "put replaces";
  sessions.DeleteSession("later");
  sessions.DeleteSession("never there");
  // One is left, "now": "past" was swept and "later" deleted.
  EXPECT_EQ(sessions.Size(), 1u);
}

}  // namespace
}  // namespace keyfold::storage
