#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zrlib/fs/fs/FsPosixNotify.h"

namespace fsys = std::filesystem;

namespace {

std::string Describe(const FsNotification& n) {
  if (n.Result != FS_E_RESULT_OK) return "RESULT " + std::to_string(n.Result) + " " + n.UserData;
  static const char* kActions[] = {"?", "ADD", "REMOVE", "RENAME", "MODIFY"};
  std::string s = std::string(kActions[n.Action]) + " " + n.Name;
  if (!n.OldName.empty()) s += " <- " + n.OldName;
  return s;
}

class FsPosixNotifyTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs-notify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fsys::create_directories(root_ / "w");
    rootFd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    notify_ = std::make_unique<FsPosixNotify>(rootFd_, [this](const FsNotification& n) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(Describe(n));
      cv_.notify_all();
    });
    ASSERT_TRUE(notify_->Ok());
  }
  void TearDown() override {
    notify_.reset();
    close(rootFd_);
    fsys::remove_all(base_);
  }
  uint64_t Watch(const std::string& path, const std::string& filter, uint32_t flags = 0) {
    uint64_t id = 0;
    EXPECT_EQ(notify_->AddWatch(path, filter, flags, 7, "user", id), FS_E_RESULT_OK);
    return id;
  }
  void Touch(const std::string& rel) { std::ofstream(root_ / rel) << ""; }
  std::vector<std::string> Take() {
    notify_->Dispatch();
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

  fsys::path base_, root_;
  int rootFd_ = -1;
  std::unique_ptr<FsPosixNotify> notify_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;  // guarded by mu_
};

using Strings = std::vector<std::string>;

TEST_F(FsPosixNotifyTest, RenamesAndFoldersAreReportedThroughTheExtensionFilter) {
  Watch("w", "wav,MP3");
  struct Step {
    const char* name;
    std::function<void()> act;
    Strings expect;
  } steps[] = {
      {"new file outside the filter", [&] { Touch("w/a.txt"); }, {}},
      {"renamed into the filter", [&] { fsys::rename(root_ / "w/a.txt", root_ / "w/b.wav"); }, {"ADD b.wav"}},
      {"renamed inside the filter",
       [&] { fsys::rename(root_ / "w/b.wav", root_ / "w/c.WAV"); },
       {"RENAME c.WAV <- b.wav"}},
      {"renamed out of the filter",
       [&] { fsys::rename(root_ / "w/c.WAV", root_ / "w/d.txt"); },
       {"REMOVE c.WAV"}},
      {"new folder", [&] { fsys::create_directory(root_ / "w/sub.wav"); }, {}},
      {"renamed folder",
       [&] { fsys::rename(root_ / "w/sub.wav", root_ / "w/dir"); },
       {"RENAME dir <- sub.wav"}},
      {"file created", [&] { Touch("w/e.mp3"); }, {"ADD e.mp3"}},
      {"file deleted", [&] { fsys::remove(root_ / "w/e.mp3"); }, {"REMOVE e.mp3"}},
      {"moved in",
       [&] {
         Touch("f.wav");
         fsys::rename(root_ / "f.wav", root_ / "w/f.wav");
       },
       {"ADD f.wav"}},
      {"moved out", [&] { fsys::rename(root_ / "w/f.wav", root_ / "g.wav"); }, {"REMOVE f.wav"}},
      {"file in a subfolder (not recursive)", [&] { Touch("w/dir/h.wav"); }, {}},
  };
  for (auto& step : steps) {
    step.act();
    EXPECT_EQ(Take(), step.expect) << step.name;
  }
}

TEST_F(FsPosixNotifyTest, RecursiveWatchesFollowNewSubfoldersAndFullPathAddsOneSeparator) {
  Watch("w", "", FS_B_STORAGE_NOTIFY_FLAGS_RECURSIVE | FS_B_STORAGE_NOTIFY_FLAGS_FULL_PATH);
  fsys::create_directories(root_ / "w/s");
  EXPECT_EQ(Take(), Strings{});
  Touch("w/s/x");
  EXPECT_EQ(Take(), Strings{"ADD w/s/x"});
  fsys::rename(root_ / "w/s", root_ / "w/t");
  Touch("w/t/y");
  EXPECT_EQ(Take(), (Strings{"RENAME w/t <- w/s", "ADD w/t/y"}));
}

TEST_F(FsPosixNotifyTest, AnOverflowIsReportedOnceAndThenTheWatchStaysSilent) {
  uint64_t id = Watch("w", "wav");
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 200000) GTEST_SKIP() << "inotify queue too long to overflow here";
  for (int i = 0; i <= limit; ++i) Touch("w/" + std::to_string(i) + ".txt");
  EXPECT_EQ(Take(), Strings{"RESULT 4 user"});
  Touch("w/late.wav");
  EXPECT_EQ(Take(), Strings{});
  ASSERT_EQ(notify_->RemoveWatch(id), FS_E_RESULT_OK);
  Watch("w", "wav");
  Touch("w/again.wav");
  EXPECT_EQ(Take(), Strings{"ADD again.wav"});
}

TEST_F(FsPosixNotifyTest, WatchesAreLimitedAndStayInsideTheRoot) {
  fsys::create_directories(base_ / "outside");
  fsys::create_symlink(base_ / "outside", root_ / "out");
  uint64_t id;
  for (const char* bad : {"../outside", "/tmp", "out", "w/../.."})
    EXPECT_EQ(notify_->AddWatch(bad, "", 0, 7, "", id), FS_E_RESULT_INVALID_PATH) << bad;
  EXPECT_EQ(notify_->AddWatch("missing", "", 0, 7, "", id), FS_E_RESULT_PATH_NOT_FOUND);
  for (size_t i = 0; i < FS_NOTIFY_MAX_WATCHES; ++i) Watch("w", "");
  EXPECT_EQ(notify_->AddWatch("w", "", 0, 7, "", id), FS_E_RESULT_NO_RESOURCES);
  EXPECT_EQ(notify_->RemoveWatch(12345), FS_E_RESULT_PATH_NOT_FOUND);
}

TEST_F(FsPosixNotifyTest, TheLoopRunsPostedRequestsAndEndsOnTheExitSignal) {
  int exitFd = eventfd(0, EFD_CLOEXEC);
  std::thread loop([&] { notify_->Run(exitFd); });
  notify_->Post([&] { Watch("w", ""); });
  // The watch exists once a later job runs: jobs run in order on the loop thread.
  std::mutex m;
  std::condition_variable cv;
  bool added = false;
  notify_->Post([&] {
    std::lock_guard<std::mutex> lock(m);
    added = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return added; }));
  }
  Touch("w/z");
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !seen_.empty(); }));
    EXPECT_EQ(seen_.front(), "ADD z");
  }
  uint64_t one = 1;
  ASSERT_EQ(write(exitFd, &one, sizeof one), 8);
  loop.join();
  close(exitFd);
}

}  // namespace
