/*
 * Tests random strings, file removal with retries and time formatting against the real file system
 * and clock. The permission case spans two tests: the parent prepares a directory as root and
 * re-executes this binary with a filter for the child test, which gives up its privileges and
 * attempts the removal. The child's exit status carries the verdict back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "renovo/pkg/fileops/fileops.h"
#include "renovo/pkg/prettyprint/prettyprint.h"
#include "renovo/pkg/random/random.h"

namespace renovo {
namespace {

namespace fs = std::filesystem;

TEST(RandomTest, GenerateDrawsFromAllCharacters) {
  EXPECT_EQ(random::Generate(0), "");
  std::set<char> seen;
  // 200 strings of 15 make 3000 draws, about 48 for each of the 62 characters, so a missing one
  // points to the generator and not to chance.
  for (int i = 0; i < 200; ++i) {
    std::string s = random::Generate(15);
    ASSERT_EQ(s.size(), 15u);
    seen.insert(s.begin(), s.end());
  }
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_TRUE(seen.count('9'));
  EXPECT_TRUE(seen.count('a'));
}

TEST(RetryRemoveTest, MissingRemovedAndRetried) {
  char tmpl[] = "/tmp/renovo-fileops-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path file = dir / "installer.exe";
  std::ofstream(file) << "x";

  EXPECT_TRUE(
      fileops::RetryRemove(file, 0, std::chrono::milliseconds(1)).ok());  // zero attempts: nothing done
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fileops::RetryRemove(file, 5, std::chrono::milliseconds(1)).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fileops::RetryRemove(file, 5, std::chrono::milliseconds(1)).ok());  // missing is success

  // A failure that is not about permissions is retried and the last one returned.
  fs::create_directory(dir / "sub");
  auto started = std::chrono::steady_clock::now();
  errors::Error err = fileops::RetryRemove(dir / "sub", 3, std::chrono::milliseconds(20));
  // Three attempts have two pauses between them, 2 x 20 ms = 40 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("remove " + (dir / "sub").string()), std::string::npos);
  fs::remove_all(dir);
}

// Runs in a child of PermissionFailureIsNotRetried as an unprivileged user.
TEST(RetryRemoveChild, Unprivileged) {
  const char* path = std::getenv("RENOVO_RETRY_REMOVE_PATH");
  // The variable is set only by the forking test, so an ordinary run skips this one.
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of RetryRemoveTest";
  // The group goes first: once the user id is no longer root, the process may not change its
  // group.
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  auto started = std::chrono::steady_clock::now();
  errors::Error err = fileops::RetryRemove(path, 5, std::chrono::milliseconds(500));
  // A single pause would last 500 ms, so finishing within 400 ms shows that there was no second
  // attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));  // no retry
  EXPECT_TRUE(errors::HasCode(err, EACCES)) << err.Text();
}

TEST(RetryRemoveTest, PermissionFailureIsNotRetried) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  char tmpl[] = "/tmp/renovo-fileops-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // mkdtemp creates the directory for its owner alone. Others get read and search access so that
  // they can reach the file, but no write access, and it is the directory's write permission that
  // decides whether a file in it may be removed.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::path file = dir / "installer.exe";
  std::ofstream(file) << "x";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RENOVO_RETRY_REMOVE_PATH", file.c_str(), 1);
    ::execl("/proc/self/exe", "helpers_test", "--gtest_filter=RetryRemoveChild.Unprivileged",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec leaves with 127, so it cannot pass for success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(file));
  fs::remove_all(dir);
}

// The zone is fixed to UTC because the expected text contains the offset and zone name; tzset
// makes the C library pick up the change.
TEST(PrettyPrintTest, NextActivationAndDurations) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto text = prettyprint::FormatTime("0 0 3 * * *");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_NE(text.value().find(" 03:00:00 +0000 UTC"), std::string::npos) << text.value();
  EXPECT_FALSE(prettyprint::FormatTime("not cron").ok());
  EXPECT_EQ(prettyprint::FormatDuration(std::chrono::hours(1)), "1h0m0s");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace renovo
