/*
 * Tests the mapping between ids and SIDs, the look-up of users and groups, password logon and the
 * account state flags against the real system databases. The first two tests need only the root
 * account, while those built on LocalAccountTest create a user with two groups and are skipped
 * without root rights. Expected values are mostly built with the same helpers the code uses, such
 * as MachineName and UserSid, so that the tests do not depend on the host's name or machine id.
 */
#include "keyfold/pkg/windows/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "keyfold/pkg/windows/tests/local_account.h"

namespace keyfold::windows {
namespace {

using keyfold::testing::LocalAccount;

// The SID form the video-management server's audit client accepts.
const std::regex kAuditSidPattern(R"(^S-1-[0-59]-\d{2}-\d{8,10}-\d{8,10}-\d{8,10}-[1-9]\d{3})");

TEST(Sid, DerivedSidsMatchTheAuditPatternAndMapBack) {
  EXPECT_EQ(MachineSidFromId("3d1219c7c4c5404aaa1f6d2a48adfda4"),
            MachineSidFromId("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_NE(MachineSidFromId("3d1219c7c4c5404aaa1f6d2a48adfda4"),
            MachineSidFromId("4d1219c7c4c5404aaa1f6d2a48adfda4"));
  for (auto id : {"00000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
                  "3d1219c7c4c5404aaa1f6d2a48adfda4"}) {
    // The bare machine SID lacks the last part the pattern asks for, so a RID of 1000 is appended.
    EXPECT_TRUE(std::regex_search(MachineSidFromId(id) + "-1000", kAuditSidPattern)) << id;
  }
  // Id 0 gives the lowest derived RIDs, 1000 for the user and 1001 for the group, which are just
  // long enough for the pattern's four final digits.
  for (unsigned id : {0u, 1u, 1000u, 65534u}) {
    SCOPED_TRACE(id);
    std::string user = UserSid(id);
    std::string group = GroupSid(id);
    EXPECT_TRUE(std::regex_search(user, kAuditSidPattern)) << user;
    EXPECT_TRUE(std::regex_search(group, kAuditSidPattern)) << group;
    EXPECT_NE(user, group);
    EXPECT_EQ(UidFromSid(user), id);
    EXPECT_EQ(GidFromSid(group), id);
    // User and group RIDs differ in parity, so a derived SID of one kind must not resolve as the
    // other.
    EXPECT_FALSE(GidFromSid(user));
    EXPECT_FALSE(UidFromSid(group));
  }
  EXPECT_FALSE(GidFromSid("S-1-5-32-544"));
}

TEST(LookupUser, NamesLocalAccountsWithTheMachineAsDomain) {
  auto root = LookupUser("root");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->username, MachineName() + "\\root");
  EXPECT_EQ(root->sid, UserSid(0));
  EXPECT_EQ(root->primaryGroupSid, GroupSid(0));
  for (const std::string& name : std::vector<std::string>{".\\root", MachineName() + "\\root"}) {
    auto same = LookupUser(name);
    ASSERT_TRUE(same) << name;
    EXPECT_EQ(same->sid, root->sid);
  }
  // These fail in different ways: an unknown plain name, a foreign domain that is looked up as
  // root@OTHERDOMAIN, and a lone backslash that leaves no account name.
  EXPECT_FALSE(LookupUser("no-such-user-kf"));
  EXPECT_FALSE(LookupUser("OTHERDOMAIN\\root"));
  EXPECT_FALSE(LookupUser("\\"));
}

class LocalAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LocalAccount::CanCreate()) GTEST_SKIP() << "needs root to create a local account";
    // The account lives as long as account_, so its destructor removes the user and groups after
    // each test. The process id in the name keeps parallel test runs apart.
    account_ = std::make_unique<LocalAccount>(LocalAccount::UniqueName("kfw"), "S3cret-pass!");
  }
  std::unique_ptr<LocalAccount> account_;
};

TEST_F(LocalAccountTest, PasswordCheckGroupsAndSids) {
  auto user = LookupUser(account_->name());
  ASSERT_TRUE(user) << user.error().Text();
  // The account is created with the comment "Test User,,,", of which only the part before the
  // first comma is the full name.
  EXPECT_EQ(user->fullName, "Test User");
  EXPECT_FALSE(LookupUser(account_->GroupB())) << "a group is not a user";

  EXPECT_FALSE(LogonUser(account_->name(), ".", "wrong"));
  EXPECT_FALSE(LogonUser(account_->name(), ".", ""));
  auto token = LogonUser(account_->name(), MachineName(), account_->password());
  ASSERT_TRUE(token) << token.error().Text();

  auto a = LookupGroupName(account_->GroupA());
  auto b = LookupGroupName(account_->GroupB());
  ASSERT_TRUE(a && b);
  auto token_sids = GetGlobalGroupsFromToken(*token);
  auto local_sids = GetUserLocalGroups(*user);
  ASSERT_TRUE(local_sids);
  // GroupA is the primary group and GroupB a supplementary one; both have to appear in either
  // list.
  for (const auto& sids : {token_sids, *local_sids}) {
    EXPECT_NE(std::find(sids.begin(), sids.end(), a->sid), sids.end());
    EXPECT_NE(std::find(sids.begin(), sids.end(), b->sid), sids.end());
  }
  EXPECT_EQ(user->primaryGroupSid, a->sid);
  auto resolved = LookupGroupSid(b->sid);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->name, account_->GroupB());

  auto names = GetUserGlobalGroups(account_->name(), "");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
}

TEST_F(LocalAccountTest, ParallelLogonsGetTheirOwnAnswers) {
  std::atomic<int> expected{0}, unexpected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Even threads send the right password and odd ones a wrong one, so an answer that reached
      // the wrong thread would raise the unexpected count.
      bool right = i % 2 == 0;
      auto token =
          LogonUser(account_->name(), ".", right ? account_->password() : "wrong-" + std::to_string(i));
      (token.ok() == right ? expected : unexpected)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(expected, 8);
  EXPECT_EQ(unexpected, 0);
}

TEST_F(LocalAccountTest, AccountStateFollowsLockAndExpiry) {
  EXPECT_EQ(NetUserGetInfo(".", account_->name()).value(), 0u);
  account_->Lock();
  EXPECT_EQ(NetUserGetInfo(".", account_->name()).value(), kAccountLockedOut);
  EXPECT_FALSE(LogonUser(account_->name(), ".", account_->password()));
  account_->Unlock();
  // The account is unlocked first because the flags are combined, and the next check expects the
  // expiry flag alone. Expire sets day 1 after the start of 1970, which is long past.
  account_->Expire();
  EXPECT_EQ(NetUserGetInfo("", account_->name()).value(), kAccountDisabled);
  EXPECT_FALSE(LogonUser(account_->name(), ".", account_->password()));
  auto missing = NetUserGetInfo(".", "no-such-user-kf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "user no-such-user-kf does not exist");
}

}  // namespace
}  // namespace keyfold::windows
