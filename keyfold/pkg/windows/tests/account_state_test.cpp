/*
 * Checks when AccountStateCache may answer from memory and when it has to call its reader again.
 * The fixture gives each test its own directory with three account files, and its Get helper
 * counts reader calls in reads_, so the tests judge caching by that count. Most caches here use a
 * settle time of zero, since the files are written just before the look-up and would otherwise be
 * too fresh to be remembered.
 */
#include "keyfold/pkg/windows/account_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace keyfold::windows {
namespace {

namespace fs = std::filesystem;

// Account files of our own; the state "NSS" reports is what the reader says.
class AccountStateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories of tests running at the same time
    // apart.
    dir_ = fs::temp_directory_path() / ("kf-account-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    files_ = {(dir_ / "nsswitch.conf").string(), (dir_ / "passwd").string(), (dir_ / "shadow").string()};
    // The "systemd" after "files" is a further source and not an action in brackets, so this line
    // still lets the files decide.
    Write(files_.nsswitch, "passwd: files systemd\nshadow:   files  # local only\n");
    Write(files_.passwd, "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n");
    // The eighth field of alice's line, 20000, is the expiry day that alice_ and aliceLocked_
    // expect; a reported state that differs from the file would not be remembered.
    Write(files_.shadow, "root:*:19000:0:99999:7:::\nalice:$y$hash:19000:0:99999:7::20000:\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaced through a new file, as the account tools do.
  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // it is renamed.
    std::ofstream(path + ".new") << text;
    fs::rename(path + ".new", path);
  }

  // The cache, asked for alice with a reader that reports `reported` and counts its calls.
  util::Result<std::optional<AccountState>> Get(AccountStateCache& cache, std::optional<AccountState> reported) {
    return cache.Get("alice", [&]() -> util::Result<std::optional<AccountState>> {
      ++reads_;
      return reported;
    });
  }

  fs::path dir_;
  AccountStateCache::Files files_;
  int reads_ = 0;
  const AccountState alice_{false, 20000};
  const AccountState aliceLocked_{true, 20000};
};

TEST_F(AccountStateCacheTest, RemembersWhileTheFilesAreUnchangedAndRereadsAfterAnyChange) {
  AccountStateCache cache(files_, std::chrono::seconds(0));
  EXPECT_EQ(Get(cache, alice_).value(), alice_);
  EXPECT_EQ(Get(cache, alice_).value(), alice_);
  EXPECT_EQ(reads_, 1);

  // Locking rewrites the shadow file: the next look-up sees it.
  Write(files_.shadow, "root:*:19000:0:99999:7:::\nalice:!$y$hash:19000:0:99999:7::20000:\n");
  // The reported state has to change along with the file, because the cache remembers only an
  // answer that the shadow file confirms.
  EXPECT_EQ(Get(cache, aliceLocked_).value(), aliceLocked_);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(Get(cache, aliceLocked_).value(), aliceLocked_);
  EXPECT_EQ(reads_, 2);

  // A change in place (appended line) and a new nsswitch.conf count too.
  std::ofstream(files_.passwd, std::ios::app) << "bob:x:1001:1001::/home/bob:/bin/sh\n";
  (void)Get(cache, aliceLocked_);
  EXPECT_EQ(reads_, 3);
  Write(files_.nsswitch, "passwd: files\nshadow: files\n");
  (void)Get(cache, aliceLocked_);
  (void)Get(cache, aliceLocked_);
  // Two look-ups add one read: the first sees the new stamp and the second is answered from
  // memory.
  EXPECT_EQ(reads_, 4);
}

TEST_F(AccountStateCacheTest, ReadsEveryTimeWhenTheFilesDoNotDecideAlone) {
  struct Case {
    const char* what;
    std::string nsswitch;
    std::string shadow;
    std::optional<AccountState> reported;
  };
  const std::string aliceShadow = "alice:$y$hash:19000:0:99999:7::20000:\n";
  // Each case breaks one condition for remembering: the first three the nsswitch.conf order, the
  // next two the match with the shadow file, and the last has no state to store.
  const Case cases[] = {
      {"shadow asks a directory first", "passwd: files\nshadow: sss files\n", aliceShadow, alice_},
      {"files may continue past a hit", "passwd: files [SUCCESS=continue] sss\nshadow: files\n", aliceShadow, alice_},
      {"no shadow line", "passwd: files\n", aliceShadow, alice_},
      {"not listed in the shadow file", "passwd: files\nshadow: files\n", "root:*:19000:0:99999:7:::\n", alice_},
      {"NSS and the file disagree", "passwd: files\nshadow: files\n", aliceShadow, aliceLocked_},
      {"no shadow entry at all", "passwd: files\nshadow: files\n", aliceShadow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(files_.nsswitch, c.nsswitch);
    Write(files_.shadow, c.shadow);
    AccountStateCache cache(files_, std::chrono::seconds(0));
    reads_ = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(cache, c.reported).value(), c.reported);
    EXPECT_EQ(reads_, 3);
  }
}

TEST_F(AccountStateCacheTest, FreshlyChangedFilesAndReadErrorsAreNotRemembered) {
  // With 3600 seconds to settle, files written moments ago yield no stamp, so both look-ups reach
  // the reader.
  AccountStateCache settling(files_, std::chrono::seconds(3600));  // every file counts as just changed
  (void)Get(settling, alice_);
  (void)Get(settling, alice_);
  EXPECT_EQ(reads_, 2);

  AccountStateCache cache(files_, std::chrono::seconds(0));
  int failures = 0;
  auto failing = [&]() -> util::Result<std::optional<AccountState>> {
    ++failures;
    return util::Error("cannot read account state: Permission denied");
  };
  // An error is handed on but not stored, so the second call runs the reader again.
  EXPECT_FALSE(cache.Get("alice", failing));
  EXPECT_FALSE(cache.Get("alice", failing));
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace keyfold::windows
