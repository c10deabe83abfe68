// The digest cache's writers race on several DB workers: a handler that read its rows before a change
// must not overwrite what a handler that read after the change has written, whether the earlier one is
// the start-up load or another change handler, and also when the later one removed the entry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zrlib/sec/secitf/SecItfInternal.h"

namespace {

constexpr int32_t kUser = 7;
constexpr int32_t kHash = 70;

// The cache module's context, set up as the kernel would.
class DigestCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SecItfCacheModuleDesc(&desc_);
    context_.resize(desc_.Size());
    desc_.Init(context_.data(), nullptr);
  }
  void TearDown() override { desc_.Free(context_.data()); }

  static void User(const SecItfCacheRead& read, const char* login) {
    SEC_S_USER_OWNER owner{0, 0};
    if (SecItfCacheUserSet(read, kUser, &owner, login)) Hash(read, "loaded with the user");
  }
  static void Hash(const SecItfCacheRead& read, const char* md5) {
    SecItfCacheHashRow row{kHash, 0, md5, nullptr, nullptr};
    SecItfCacheHashSet(read, kUser, kHash, md5 ? &row : nullptr);
  }
  // The MD5 HA1 cached for the login, or "unknown user" / "unknown HA1".
  static std::string Ha1(const char* login) {
    SEC_S_USER_OWNER owner{0, 0};
    char out[65];
    SecItfCacheLockShared();
    int32_t status = SecItfCacheUserHa1(&owner, login, 0, HASH_TYPE_MD5, out, nullptr, nullptr);
    SecItfCacheUnlockShared();
    return status == SECITF_E_STATUS_OK            ? out
           : status == SECITF_E_STATUS_UNKNOWN_USER ? "unknown user"
                                                   : "unknown HA1";
  }

  KerModuleDesc desc_;
  std::vector<char> context_;
};

TEST_F(DigestCacheTest, AWriteFromAnEarlierReadLosesAgainstOneFromALaterRead) {
  struct Case {
    const char* name;
    std::function<void(const SecItfCacheRead& earlier)> earlierWrites;  // after the later read's writes
    std::function<void(const SecItfCacheRead& later)> laterWrites;
    const char* login;
    const char* ha1;
  } cases[] = {
      {"the load read the row before the password change that a handler has written",
       [](auto& r) {
         User(r, "login");
         Hash(r, "old");
       }, [](auto& r) { Hash(r, "new"); }, "login", "new"},
      {"a handler of the row's insert read it before the password was set",
       [](auto& r) { Hash(r, nullptr); }, [](auto& r) { Hash(r, "new"); }, "login", "new"},
      {"the row was deleted after the earlier read",
       [](auto& r) { Hash(r, "old"); }, [](auto& r) { Hash(r, nullptr); }, "login", "unknown HA1"},
      {"the user was deleted after the earlier read",
       [](auto& r) { User(r, "login"); }, [](auto& r) { User(r, nullptr); }, "login", "unknown user"},
      {"a login change read earlier keeps the hash row read later",
       [](auto& r) { User(r, "renamed"); }, [](auto& r) { Hash(r, "new"); }, "renamed", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    {
      SecItfCacheRead setup;
      User(setup, "login");
      Hash(setup, "old");
    }
    SecItfCacheRead earlier;
    SecItfCacheRead later;
    c.laterWrites(later);
    c.earlierWrites(earlier);
    EXPECT_EQ(c.ha1, Ha1(c.login));
  }
}

TEST_F(DigestCacheTest, RealmsKeepTheTextOfTheLaterRead) {
  SecItfCacheRead earlier;
  SecItfCacheRead later;
  SecItfCacheRealmSet(later, 3, "Renamed");
  SecItfCacheRealmSet(earlier, 3, "Old");
  SecItfCacheRealmSet(later, 4, nullptr);
  SecItfCacheRealmSet(earlier, 4, "Deleted");
  SecItfCacheLockShared();
  EXPECT_STREQ("Renamed", SecItfCacheRealmText(3));
  EXPECT_EQ(nullptr, SecItfCacheRealmText(4));
  SecItfCacheUnlockShared();
}

TEST_F(DigestCacheTest, WritesInReadOrderAndAfterEveryReadEndedAreApplied) {
  {
    SecItfCacheRead first;
    User(first, "login");
    Hash(first, "first");
  }
  EXPECT_EQ("first", Ha1("login"));
  {
    SecItfCacheRead second;
    Hash(second, nullptr);
  }
  EXPECT_EQ("unknown HA1", Ha1("login"));
  SecItfCacheRead earlier;
  SecItfCacheRead later;
  Hash(earlier, "earlier");
  Hash(later, "later");
  EXPECT_EQ("later", Ha1("login"));
}

}  // namespace
