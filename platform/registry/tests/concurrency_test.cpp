// Several processes on one store: nothing lost, nothing torn.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <random>
#include <thread>

#include "platform/registry/tests/test_support.h"

namespace tarv::platform::registry {
namespace {

using ConcurrencyTest = TempStore;
constexpr const char* kKey = "HKLM\\SOFTWARE\\Tarv\\Shared";

// Runs `body` in a child process; the child's exit status says whether it succeeded.
template <class Body>
pid_t spawn(Body body) {
  // The child gets a copy of the parent's memory, so whatever `body` captured by reference is
  // still valid there. It leaves through _exit, which skips exit handlers and the flushing of
  // inherited stdio buffers, so the test framework's end-of-run work happens only in the parent.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// Also reaps the child. Death by a signal counts as failure, just like a non-zero exit status.
bool exited_cleanly(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ConcurrencyTest, TwoProcessesWritingOneKeyLoseNothing) {
  ASSERT_TRUE(reg().create_key(kKey).ok());
  constexpr int kWrites = 150;
  auto writer = [&](const std::string& prefix) {
    // `prefix` is copied so that the returned lambda does not depend on the lifetime of the
    // writer's argument.
    return [&, prefix] {
      // A fresh store object, as another program would have.
      auto own = Registry::open(root_);
      if (!own) return false;
      for (int i = 0; i < kWrites; ++i) {
        if (!own->set_value(kKey, prefix + std::to_string(i), Value::dword(i))) return false;
        // Both processes rewrite this one name, so they compete for a single value as well as for
        // the key, and it adds just one entry to the final count.
        if (!own->set_value(kKey, "Counter", Value::sz(prefix))) return false;
      }
      return true;
    };
  };
  pid_t a = spawn(writer("a"));
  pid_t b = spawn(writer("b"));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(exited_cleanly(a));
  EXPECT_TRUE(exited_cleanly(b));

  auto values = reg().list_values(kKey);
  ASSERT_TRUE(values.ok());
  // a0 to a149, b0 to b149 and the shared Counter: 2 * 150 + 1 = 301. A writer that saved a stale
  // copy of the key would drop the other's entries and lower the count.
  EXPECT_EQ(values->size(), 2u * kWrites + 1);
  for (int i = 0; i < kWrites; ++i) {
    for (const char* prefix : {"a", "b"}) {
      auto value = reg().get_number(kKey, prefix + std::to_string(i));
      ASSERT_TRUE(value.ok()) << prefix << i << " lost";
      EXPECT_EQ(*value, static_cast<std::uint64_t>(i));
    }
  }
}

TEST_F(ConcurrencyTest, WriterKilledMidWriteLeavesTheOldOrTheNewValue) {
  constexpr size_t kSize = 1 << 20;
  ASSERT_TRUE(reg().create_key(kKey).ok());
  ASSERT_TRUE(reg().set_values(kKey, std::vector<NamedValue>{{"Blob", Value::sz(std::string(kSize, 'a'))},
                                                             {"Fill", Value::sz("a")}})
                  .ok());
  // The fixed seed repeats the same delays, from 0 to 29999 microseconds, but where in a write the
  // kill lands still depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 15; ++round) {
    pid_t writer = spawn([&] {
      auto own = Registry::open(root_);
      // Even rounds of this loop write 'a' and odd ones 'b'. It ends only when a write fails, so a
      // child that exits by itself signals an error.
      for (unsigned i = 0;; ++i) {
        char fill = "ab"[i % 2];
        if (!own->set_values(kKey, std::vector<NamedValue>{{"Blob", Value::sz(std::string(kSize, fill))},
                                                           {"Fill", Value::sz(std::string(1, fill))}}))
          return false;
      }
    });
    ASSERT_GT(writer, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own in round " << round;

    auto blob = reg().get_string(kKey, "Blob");
    ASSERT_TRUE(blob.ok()) << blob.error().message;
    ASSERT_EQ(blob->size(), kSize);
    EXPECT_TRUE(blob->find_first_not_of((*blob)[0]) == std::string::npos) << "torn value";
    // Both values come from the same write.
    auto fill = reg().get_string(kKey, "Fill");
    ASSERT_TRUE(fill.ok());
    EXPECT_EQ(*fill, std::string(1, (*blob)[0]));
  }
  // The killed writers' lock went with them.
  EXPECT_TRUE(reg().set_value(kKey, "After", Value::sz("ok")).ok());
}

// A child process that tries to hold the store's lock, as `uid` when given. It writes
// 'H' to the pipe when it holds the lock, 'D' when it could not get it and 'E' when it
// could not become `uid`, then waits to be killed.
struct LockHolder {
  pid_t pid = -1;
  char outcome = 0;

  // Returns only once the child has reported, so the lock attempt is over by then. `outcome` stays
  // 0 if the pipe or fork failed or the child died silently. `gid` must be given whenever `uid`
  // is, because it is dereferenced then.
  LockHolder(const std::filesystem::path& root, std::optional<uid_t> uid, std::optional<gid_t> gid) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      // Groups go first and the user ID last: after setuid the process no longer has the privilege
      // to change its groups.
      bool dropped = !uid || (::setgroups(0, nullptr) == 0 && ::setgid(*gid) == 0 && ::setuid(*uid) == 0);
      char said = dropped ? 'D' : 'E';
      std::string lock = (root / ".lock").string();
      // Every way in: read-only as well as for writing.
      for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
        int fd = ::open(lock.c_str(), flags | O_CLOEXEC);
        // flock needs no write access, so a read-only descriptor is enough to take the lock.
        // LOCK_NB turns a busy lock into 'D' instead of a hang.
        if (dropped && fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {  // kept open until killed
          said = 'H';
          break;
        }
      }
      if (::write(ends[1], &said, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ends[1]);
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // rather than blocking forever.
    if (pid > 0 && ::read(ends[0], &outcome, 1) != 1) outcome = 0;
    ::close(ends[0]);
  }
  // The check matters because kill with -1 or 0 would signal many processes. Waiting after the
  // kill ensures that the child's descriptors are closed, and its lock released, before the next
  // statement runs.
  ~LockHolder() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(ConcurrencyTest, WriterGivesUpOnABusyLockNamingTheHolder) {
  ASSERT_TRUE(reg().create_key(kKey).ok());
  // The short wait is set on a copy, so the fixture's own store object keeps its setting.
  Registry waiting = reg();
  waiting.set_lock_wait(std::chrono::milliseconds(300));
  {
    LockHolder holder(root_, std::nullopt, std::nullopt);
    ASSERT_EQ(holder.outcome, 'H');
    auto st = waiting.set_value(kKey, "Late", Value::sz("x"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, Errc::timeout);
    EXPECT_NE(st.error().message.find("locked by another writer (process " + std::to_string(holder.pid) + ")"),
              std::string::npos)
        << st.error().message;
  }
  EXPECT_TRUE(waiting.set_value(kKey, "Late", Value::sz("x")).ok());
}

TEST_F(ConcurrencyTest, AnotherLocalUserCannotBlockTheOwnersWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a throw-away user";
  const std::string user = "tarvreg" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(std::system(("useradd -M -N -s /usr/sbin/nologin " + user).c_str()), 0);
  // Declared before `intruder`, so it is destroyed after it: the user's process is gone by the
  // time userdel runs. It also cleans up when an assertion returns early.
  struct UserRemover {
    std::string name;
    ~UserRemover() { (void)std::system(("userdel " + name + " 2>/dev/null").c_str()); }
  } remover{user};
  struct passwd* account = ::getpwnam(user.c_str());
  ASSERT_NE(account, nullptr);

  // A store anyone may read, with the world-readable lock file an older version made.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  int old_lock = ::open((root_ / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(old_lock, 0);
  // The mode passed to open is reduced by the umask and ignored for an existing file, so 0644 is
  // set explicitly.
  ASSERT_EQ(::fchmod(old_lock, 0644), 0);
  ::close(old_lock);
  ASSERT_TRUE(reg().create_key(kKey).ok());
  struct stat lock_st {};
  ASSERT_EQ(::stat((root_ / ".lock").c_str(), &lock_st), 0);
  // The mask drops the file type bits. The file was 0644 before create_key, so 0600 shows that the
  // write tightened it.
  EXPECT_EQ(lock_st.st_mode & 07777, 0600u);

  LockHolder intruder(root_, account->pw_uid, account->pw_gid);
  // 'E' fails here too, so a child that could not switch user is not mistaken for one that was
  // refused the lock.
  EXPECT_EQ(intruder.outcome, 'D') << "the other user got hold of the lock";
  Registry owner = reg();
  owner.set_lock_wait(std::chrono::seconds(5));
  auto st = owner.set_value(kKey, "Written", Value::sz("yes"));
  EXPECT_TRUE(st.ok()) << st.error().message;
}

}  // namespace
}  // namespace tarv::platform::registry
