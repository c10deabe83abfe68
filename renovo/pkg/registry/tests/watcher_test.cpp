/*
 * Drives the watch routine on a TempRegistry, with changes written by the tarv-reg program in
 * another process and by the test process itself. The tests hand Recorder's five actions to
 * StartWatchRoutine, so a complete cycle appends "discu" to one string, which then shows both the
 * order and the number of cycles. RecordingSink keeps the log lines, where a failed open shows up.
 * Recorder, stop source and latches are declared ahead of the routine, so its destructor joins the
 * threads while these objects still exist.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>

#include "renovo/pkg/log/log.h"
#include "renovo/pkg/registry/tests/test_root.h"
#include "renovo/pkg/registry/watcher.h"

extern char** environ;

namespace renovo::registry {
namespace {

using namespace std::chrono_literals;
using testing::TempRegistry;

// Level name and message are joined by a space, so a test can search for both in one piece. The
// mutex is needed because a line may arrive while the test thread is searching.
class RecordingSink : public logger::Logger {
 public:
  void Log(const logger::LogEntry& e) override {
    std::lock_guard l(mu);
    lines.push_back(std::string(logger::LogLevelName(e.level)) + " " + e.message);
  }
  void Close() override {}
  bool Has(const std::string& text) {
    std::lock_guard l(mu);
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Records the actions of every cycle as one letter each.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::string calls;
  std::function<void()> beforeDownload;

  // The braces fill WatchActions by position, so the letters stand for download, install,
  // scheduling, notary and unused, in that order.
  WatchActions Actions() {
    auto add = [this](char c) {
      return [this, c] {
        // The hook runs before the lock is taken: a test can hold a download here while Calls and
        // WaitFor still get the mutex.
        if (c == 'd' && beforeDownload) beforeDownload();
        std::lock_guard l(mu);
        calls += c;
        cv.notify_all();
      };
    };
    return {add('d'), add('i'), add('s'), add('c'), add('u')};
  }
  std::string Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  // True means n letters or more, false means the time ran out. An exact count needs a look at
  // Calls afterwards.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, [&] { return calls.size() >= n; });
  }
};

std::string TarvReg() {
  const char* build = std::getenv("TARV_BUILD_DIR");
  std::filesystem::path dir = build
                                  ? std::filesystem::path(build) / "bin"
                                  : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../bin";
  return (dir / "tarv-reg").string();
}

// Writes or deletes a value from another process.
int RunTarvReg(const std::filesystem::path& root, std::vector<std::string> args) {
  ::setenv("TARV_REGISTRY_ROOT", root.c_str(), 1);
  std::string program = TarvReg();
  // The pointers lead into `program` and the by-value `args`, which both outlive the child. The
  // list must end with a null pointer, and the child sees the registry root because setenv ran
  // before `environ` is passed on.
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool that did not start or was ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/renovo-watch-log-XXXXXX";
    logDir_ = ::mkdtemp(tmpl);
    ::setenv(log::kLogLevelVariable, "debug", 1);
    log::InitLogging(logDir_, "log.txt", {sink_});
  }
  void TearDown() override {
    // Messages still under way have to be written before their directory is removed.
    log::WaitForLogging();
    std::filesystem::remove_all(logDir_);
  }
  std::string logDir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(WatcherTest, ChangesFromAnotherProcessRunOneCycleInOrder) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  Recorder rec;
  std::stop_source stop;
  // One tool run writes the key and its value one after the other; on a loaded machine the
  // default settle time can end between the two.
  WatchOptions options;
  options.settleDelay = 300ms;
  options.maxSettle = 3s;
  auto routine = StartWatchRoutine(reg.store, stop.get_token(), rec.Actions(), options);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Calls(), "");  // idle: no cycle

  std::string config = reg.store.DeploymentsKey() + "\\app1\\UpdateConfiguration";
  ASSERT_EQ(RunTarvReg(reg.root, {"add", config, "CheckNow", "REG_SZ", "yes"}), 0);
  ASSERT_TRUE(rec.WaitFor(5));
  std::this_thread::sleep_for(300ms);
  // Comparing the whole string checks the order as well as the count: a key and its value written
  // by one tool run must give five letters, not ten.
  EXPECT_EQ(rec.Calls(), "discu");

  // Deleting a value and deleting a subkey are changes too.
  ASSERT_EQ(RunTarvReg(reg.root, {"delete", config, "CheckNow"}), 0);
  ASSERT_TRUE(rec.WaitFor(10));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(RunTarvReg(reg.root, {"delete", reg.store.DeploymentsKey() + "\\app1"}), 0);
  ASSERT_TRUE(rec.WaitFor(15));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Calls(), "discudiscudiscu");

  stop.request_stop();
  // Destroying the routine joins both threads, so the write to app2 below finds no watcher and the
  // count stays at 3 cycles of 5 letters.
  routine.reset();
  ASSERT_TRUE(reg.store.SetValueUpdateConfig("app2", "CheckNow", "yes").ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.Calls().size(), 15u);
  log::WaitForLogging();
  EXPECT_TRUE(sink_->Has("DEBUG registry watching was started"));
  EXPECT_TRUE(sink_->Has("DEBUG Registry watching channel received event"));
  EXPECT_TRUE(sink_->Has("DEBUG registry watching was canceled"));
}

TEST_F(WatcherTest, BurstDuringCycleRunsExactlyOneMoreCycle) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  Recorder rec;
  std::latch inFirstDownload(1), releaseFirstDownload(1);
  std::atomic<int> downloads{0};
  rec.beforeDownload = [&] {
    // The counter is 0 for the first download alone, so later cycles pass through without
    // blocking.
    if (downloads++ == 0) {
      inFirstDownload.count_down();
      releaseFirstDownload.wait();
    }
  };
  std::stop_source stop;
  auto routine = StartWatchRoutine(reg.store, stop.get_token(), rec.Actions());
  ASSERT_TRUE(reg.store.SetValueUpdateConfig("app1", "CheckNow", "yes").ok());
  // From here the handling thread is held inside cycle one, and all 21 writes that follow fall
  // into that cycle.
  inFirstDownload.wait();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(reg.store.SetValueUpdateConfig("app1", "DownloadProgress", std::to_string(i) + "/20").ok());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(reg.store.SetValue("app2", "Version", "1.0.0").ok());
  releaseFirstDownload.count_down();
  ASSERT_TRUE(rec.WaitFor(10));
  // Gives a surplus third cycle time to show up as an eleventh letter.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(rec.Calls(), "discudiscu");
}

TEST_F(WatcherTest, MissingDeploymentsKeyIsReportedAndRunsNothing) {
  TempRegistry reg;
  Recorder rec;
  std::stop_source stop;
  WatchOptions options;
  // The base keys are not created here, so opening the watch fails; a short delay replaces the
  // default minute between tries.
  options.retryOpenDelay = 100ms;
  auto routine = StartWatchRoutine(reg.store, stop.get_token(), rec.Actions(), options);
  // The expected line is built in layers: HandleRegChange puts the first part in front,
  // NotifyRegChange names the key, and the platform error gives the reason.
  std::string report = "ERROR failed to notify registry change: failed to open notify key " +
                       reg.store.DeploymentsKey() + ": No such file or directory";
  for (int i = 0; i < 100 && !sink_->Has(report); ++i) {
    std::this_thread::sleep_for(50ms);
    log::WaitForLogging();
  }
  EXPECT_TRUE(sink_->Has(report));
  EXPECT_EQ(rec.Calls(), "");

  // Once the key exists, changes below it are watched (after the next retry).
  reg.CreateBaseKeys();
  // A write made before the next retry is seen by no watch, so the loop writes a new value each
  // round until a cycle begins, for at most 50 rounds of about 100 ms.
  for (int i = 0; i < 50 && rec.Calls().empty(); ++i) {
    ASSERT_TRUE(reg.store.SetValueUpdateConfig("app1", "CheckNow", std::to_string(i)).ok());
    rec.WaitFor(5, 100ms);
  }
  EXPECT_TRUE(rec.WaitFor(5));
}

}  // namespace
}  // namespace renovo::registry
