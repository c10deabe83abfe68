/*
 * Tests account names, the client mapping file, name splitting and the login lock-out. The
 * lock-out tests run the real OSAuthenticater and counter against FakeVerifier and a clock that
 * moves only when a test adds to it, so waits of seconds cost no time. The last fixture logs in to
 * an account created on the machine and is skipped without the rights for it. GoogleTest builds a
 * fixture anew for each test, so counts do not carry over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keyfold/internal/auth/auth.h"
#include "keyfold/pkg/util/util.h"
#include "keyfold/pkg/windows/tests/local_account.h"

namespace keyfold::auth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(NewAccount, RefusesInvalidNamesAndDomains) {
  struct Case {
    std::string name, domain, error;
  } cases[] = {
      {"alice", "", ""},
      {"alice", "CORP", ""},
      {std::string(255, 'a'), std::string(255, 'd'), ""},
      {"", "", "name contains invalid characters"},
      {std::string(256, 'a'), "", "name contains invalid characters"},
      {"al:ice", "", "name contains invalid characters"},
      {"CORP\\alice", "", "name contains invalid characters"},
      {"alice", "CO/RP", "domain contains invalid characters"},
      {"alice", std::string(256, 'd'), "domain contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto account = NewAccount(c.name, c.domain);
    // A success maps to the empty string, so one comparison covers accepted and refused rows. The
    // rows with 255 and 256 characters mark the longest accepted length of both parts.
    EXPECT_EQ(account ? "" : account.error().Text(), c.error) << c.name << " / " << c.domain;
  }
  EXPECT_EQ(NewAccount("alice", "CORP")->String(), "CORP\\alice");
  EXPECT_EQ(NewAccount("alice", "")->String(), "alice");
}

class FileMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kf-mapper-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call replaces the file's text, and the temporary stream closes at the end of the
  // statement, so a mapper reading next sees all of it.
  void Write(const std::string& text) { std::ofstream(dir_ / kClientAccountFile) << text; }
  fs::path dir_;
};

TEST_F(FileMapperTest, CreatesPrivateFileWithOneEmptyRecord) {
  auto mapper = NewFileMapper((dir_ / "." / "").string());
  ASSERT_TRUE(mapper) << mapper.error().Text();
  EXPECT_EQ(mapper->Path(), (dir_ / kClientAccountFile).string());
  std::ifstream in(mapper->Path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"([{"client_id": "", "user_name": "", "domain": ""}])");
  EXPECT_EQ(text.size(), 50u);
  struct stat st {};
  ASSERT_EQ(stat(mapper->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = mapper->GetByClientID("5d6f1c1e-0000-4000-8000-000000000001");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "could not find mapping for 5d6f1c1e-0000-4000-8000-000000000001");
}

TEST_F(FileMapperTest, ReadsEditsWithoutRestartAndNeverRewrites) {
  Write(R"([{"client_id":"c1","user_name":"svc","domain":"","extra":1}])");
  auto mapper = NewFileMapper(dir_.string());
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->GetByClientID("c1")->String(), "svc");

  // The same mapper object must see this text. Of the two "c1" records the first wins, the bad
  // name in "c2" fails the lookup of "c2" but not that of "c1", and "C1" matches nothing because
  // case counts.
  Write(R"([{"client_id":"c1","user_name":"svc","domain":"CORP"},{"client_id":"c1","user_name":"other"},
            {"client_id":"c2","user_name":"bad:name"}])");
  EXPECT_EQ(mapper->GetByClientID("c1")->String(), "CORP\\svc");
  EXPECT_EQ(mapper->GetByClientID("c2").error().Text(), "name contains invalid characters");
  EXPECT_EQ(mapper->GetByClientID("C1").error().Text(), "could not find mapping for C1");
  // Broken JSON must fail the lookup; the mapping read before may not be served in its place.
  Write("{not json");
  EXPECT_FALSE(mapper->GetByClientID("c1"));
}

TEST(PickUsernameDomain, SplitsAtTheFirstBackslash) {
  EXPECT_EQ(PickUsernameDomain("CORP\\alice"), std::make_pair(std::string("alice"), std::string("CORP")));
  EXPECT_EQ(PickUsernameDomain("alice"), std::make_pair(std::string("alice"), std::string(".")));
  EXPECT_EQ(PickUsernameDomain("CORP\\alice\\x"), std::make_pair(std::string("alice"), std::string("CORP")));
}

// In-process accounts: one user "alice" with password "right", found under
// every spelling the account databases accept, and (as they do) only up to a
// NUL.
class FakeVerifier : public OSVerifier {
 public:
  std::atomic<int> verifications{0};
  util::Result<OsUser> Find(const logging::Logger&, std::string_view name) override {
    // Because of this cut, "alice" with a NUL and more text behind it would be found as "alice" if
    // it got this far, which gives the control character test its meaning.
    name = name.substr(0, name.find('\0'));
    for (std::string_view domain : {".\\", "HOST\\", "host\\"}) {
      if (name.starts_with(domain)) name.remove_prefix(domain.size());
    }
    if (name != "alice" && name != "Alice") return util::Error("not found");
    OsUser user;
    user.username = "HOST\\alice";
    user.sid = "S-1-5-21-1-2-3-1000";
    return user;
  }
  util::Result<LogonToken> Verify(const logging::Logger&, const OsUser&, std::string_view password) override {
    // Counted before the password is compared, so the total shows how many logins got past the
    // counter.
    ++verifications;
    if (password != "right") return util::Error("call to LogonUserW failed");
    return LogonToken{};
  }
  util::Result<UserInfo> GetUserInfo(const logging::Logger&, const OsUser& user, const LogonToken*) override {
    return UserInfo{{{"S-1-5-21-1-2-3-1001", "staff"}}, user.sid, user.username};
  }
};

class LockoutTest : public ::testing::Test {
 protected:
  static constexpr const char* kAlice = "HOST\\alice";  // the counter's key for every spelling
  // The counter's lambda reads now_ at each call, so adding to it moves time. attempts_ and
  // verifier_ must stay declared before authenticater_, which copies both pointers while the
  // members are built in order.
  Clock::time_point now_ = Clock::now();
  std::shared_ptr<LoginAttemptsInMemory> attempts_ =
      std::make_shared<LoginAttemptsInMemory>(3, 1s, [this] { return now_; });
  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
  OSAuthenticater authenticater_{attempts_, verifier_};
  logging::Logger log_;

  std::string Login(std::string_view name, std::string_view password) {
    auto result = authenticater_.UsernameAndPassword(log_, name, password);
    if (auto* error = std::get_if<AuthenticationError>(&result)) return error->Message;
    return std::get<UserInfo>(result).Username;
  }
};

TEST_F(LockoutTest, FailuresDoubleTheLockoutWhichEndsAfterItsLength) {
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Login("alice", "wrong"), "invalid user credentials given");
    EXPECT_EQ(attempts_->Count(kAlice), i);
    // The first three failures give 2, 4 and 8 s, since the count is raised before the length is
    // worked out.
    EXPECT_EQ(attempts_->Lockout(kAlice), std::chrono::seconds(1 << i));
  }
  // One second short of the 8 s: even the right password is refused, the count stays 3 and the
  // verifier is not called.
  now_ += 7s;
  EXPECT_EQ(Login("alice", "right"), "the user has tried to log in too many times");
  EXPECT_EQ(attempts_->Count(kAlice), 3);
  EXPECT_EQ(verifier_->verifications, 3);

  now_ += 1s;  // 8 s after the last failure
  EXPECT_EQ(Login("alice", "wrong"), "invalid user credentials given");
  EXPECT_EQ(attempts_->Lockout(kAlice), 16s);
  // Exactly 16 s after the fourth failure the name is free again, and success returns the count to
  // 0 and the length to the base.
  now_ += 16s;
  EXPECT_EQ(Login("alice", "right"), "HOST\\alice");
  EXPECT_EQ(attempts_->Count(kAlice), 0);
  EXPECT_EQ(attempts_->Lockout(kAlice), 1s);
}

TEST_F(LockoutTest, SuccessResetsAndEverySpellingOfAnAccountSharesItsCount) {
  EXPECT_EQ(Login("alice", "wrong"), "invalid user credentials given");
  EXPECT_EQ(Login(".\\alice", "wrong"), "invalid user credentials given");
  EXPECT_EQ(Login("Alice", "wrong"), "invalid user credentials given");
  EXPECT_EQ(attempts_->Count("HOST\\alice"), 3);
  // These refusals are not counted, so the wait below is still 8 s from the third failure.
  for (std::string spelling : {"alice", ".\\alice", "HOST\\alice", "host\\alice", "Alice"}) {
    EXPECT_EQ(Login(spelling, "right"), "the user has tried to log in too many times") << spelling;
  }
  now_ += 8s;
  EXPECT_EQ(Login("host\\alice", "right"), "HOST\\alice");
  EXPECT_EQ(attempts_->Count("HOST\\alice"), 0);
  EXPECT_EQ(Login("nobody", "x"), "invalid user credentials given");
  EXPECT_EQ(attempts_->Count("nobody"), 1);
}

TEST_F(LockoutTest, NamesWithControlCharactersAreRefusedWithoutAPasswordCheck) {
  // The length 14 carries the text past the NUL: 5 + 1 + 8. The last literal is split because the
  // "a" of "alice" would otherwise be read as another hex digit of the escape.
  for (std::string name : {std::string("alice\0anything", 14), std::string("alice\n"), std::string("\x7f" "alice")}) {
    EXPECT_EQ(Login(name, "right"), "invalid user credentials given");
  }
  EXPECT_EQ(verifier_->verifications, 0);
}

TEST_F(LockoutTest, ParallelAttemptsCannotPassTheThreshold) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([this] { Login("alice", "wrong"); });
  for (auto& t : threads) t.join();
  // With the clock standing still no lock-out can run out, so exactly 3 of the 16 logins reach the
  // verifier. Checking and counting in separate steps could let more through.
  EXPECT_EQ(verifier_->verifications, 3);
  EXPECT_EQ(attempts_->Count(kAlice), 3);
}

TEST(LockoutLength, ThresholdMustBePositive) {
  EXPECT_EQ(NewLoginAttemptsInMemory(0, 1s).error().Text(),
            "invalid threshold value got: 0, want greater than 0");
  EXPECT_EQ(NewLoginAttemptsInMemory(-2, 1s).error().Text(),
            "invalid threshold value got: -2, want greater than 0");
  EXPECT_EQ((*NewLoginAttemptsInMemory(1, 1s))->Threshold(), 1);
}

TEST(LockoutLength, StaysFiniteAfterManyFailures) {
  LoginAttemptsInMemory attempts(1, 1s);
  // Increment does not look at the lock-out, so all 200 count. 2^200 s is far beyond what the
  // duration can hold; the result must be the cap and not a wrapped value.
  for (int i = 0; i < 200; ++i) attempts.Increment("x");
  EXPECT_GT(attempts.Lockout("x"), std::chrono::hours(24 * 365));
}

class RealAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so account_ is not used while null.
    if (!testing::LocalAccount::CanCreate()) GTEST_SKIP() << "needs root to create a local account";
    account_ =
        std::make_unique<testing::LocalAccount>(testing::LocalAccount::UniqueName("kfa"), "An0ther-pass");
  }
  std::unique_ptr<testing::LocalAccount> account_;
  std::shared_ptr<LoginHandler> handler_ = std::make_shared<LoginHandler>();
  logging::Logger log_;
};

TEST_F(RealAccountTest, LogsInWithGroupsAndFollowsAccountState) {
  OSAuthenticater authenticater(std::make_shared<LoginAttemptsInMemory>(3, 1s), handler_);
  auto refused = authenticater.UsernameAndPassword(log_, account_->name(), "wrong");
  ASSERT_TRUE(std::holds_alternative<AuthenticationError>(refused));
  auto result = authenticater.UsernameAndPassword(log_, account_->name(), account_->password());
  ASSERT_TRUE(std::holds_alternative<UserInfo>(result)) << std::get<AuthenticationError>(result).Message;
  const auto& info = std::get<UserInfo>(result);
  EXPECT_EQ(info.Username, windows::MachineName() + "\\" + account_->name());
  EXPECT_EQ(info.UserSID, windows::LookupUser(account_->name())->sid);
  std::set<std::string> names;
  for (const auto& group : info.Groups) names.insert(group.Name);
  EXPECT_EQ(names, (std::set<std::string>{account_->GroupA(), account_->GroupB()}));

  // Without a logon token (client credentials) the same groups come from the group database.
  auto user = handler_->Find(log_, info.Username);
  ASSERT_TRUE(user);
  auto again = handler_->GetUserInfo(log_, *user, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Groups.size(), 2u);

  EXPECT_TRUE(handler_->IsUserAccountActive(info.Username).value());
  // The handler looked this account up moments ago, but its state is asked for each time, so the
  // lock must show at once.
  account_->Lock();
  EXPECT_FALSE(handler_->IsUserAccountActive(info.Username).value());
  account_->Unlock();
  account_->Expire();
  EXPECT_FALSE(handler_->IsUserAccountActive(account_->name()).value());
  // Tests the Result itself, without value(): an unknown user is an error, not an inactive
  // account.
  EXPECT_FALSE(handler_->IsUserAccountActive("no-such-user-kf"));
}

TEST_F(RealAccountTest, OtherSpellingsOfALockedAccountAreLockedToo) {
  // Two failures on a base of 1 hour lock for 4 hours, so the lock-out does not end while the test
  // runs.
  OSAuthenticater authenticater(std::make_shared<LoginAttemptsInMemory>(2, std::chrono::hours(1)), handler_);
  const std::string name = account_->name();
  for (int i = 0; i < 2; ++i) {
    auto refused = authenticater.UsernameAndPassword(log_, name, "wrong");
    ASSERT_EQ(std::get<AuthenticationError>(refused).Kind, AuthenticationErrorKind::InvalidCredentials);
  }
  for (const std::string& spelling : {name, ".\\" + name, windows::MachineName() + "\\" + name,
                                      util::ToLower(windows::MachineName()) + "\\" + name,
                                      name + std::string("\0x", 2)}) {
    auto result = authenticater.UsernameAndPassword(log_, spelling, account_->password());
    ASSERT_TRUE(std::holds_alternative<AuthenticationError>(result)) << spelling;
    // The spelling with a NUL is refused as invalid credentials and the others as too many
    // attempts, so the check only rules out the kind that follows an accepted password.
    EXPECT_NE(std::get<AuthenticationError>(result).Kind, AuthenticationErrorKind::UserInfoUnavailable);
  }
}

}  // namespace
}  // namespace keyfold::auth
