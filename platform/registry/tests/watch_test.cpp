/*
 * Checks how changes to the store reach a watcher, both through blocking wait calls and through a
 * subscription's callback. A test first creates its keys, since a missing key cannot be watched,
 * then starts the watch and only then makes the change it expects to see. Silence is tested by
 * letting a short wait run into its timeout.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/registry/tests/test_support.h"

namespace tarv::platform::registry {
namespace {

using namespace std::chrono_literals;
using WatchTest = TempStore;
constexpr const char* kDeployments = "HKLM\\SOFTWARE\\Tarv\\Agent\\Deployments";
const std::string kApp = std::string(kDeployments) + "\\2f0c8a4e-7f64-4b5c-9a7e-0d7c2a1f9b31";
const std::string kConfig = kApp + "\\UpdateConfiguration";

// Compares the key text exactly, so the expected path must be spelled as the watcher reports it.
bool contains(const std::vector<Change>& changes, Change::Kind kind, const std::string& key) {
  for (const auto& c : changes)
    if (c.kind == kind && c.key == key) return true;
  return false;
}

// Waits until `want` shows up; changes can arrive in several wake-ups.
bool wait_for(Watcher& watcher, Change::Kind kind, const std::string& key) {
  // Gives up after 20 wake-ups or at the first wait that fails, such as one that sees nothing for
  // 2 seconds. Other changes met on the way are dropped, so callers must ask for changes in the
  // order they make them.
  for (int i = 0; i < 20; ++i) {
    auto changes = watcher.wait(2s);
    if (!changes) return false;
    if (contains(*changes, kind, key)) return true;
  }
  return false;
}

TEST_F(WatchTest, SubtreeWatchSeesValuesAndKeysAtAnyDepth) {
  ASSERT_TRUE(reg().create_key(kConfig).ok());
  auto watcher = reg().watch(kDeployments, WatchScope::subtree);
  ASSERT_TRUE(watcher.ok()) << watcher.error().message;
  // The first star unwraps the result, the second the pointer to the watcher inside it.
  Watcher& w = **watcher;

  ASSERT_TRUE(reg().set_value(kConfig, "CheckNow", Value::sz("yes")).ok());
  EXPECT_TRUE(wait_for(w, Change::Kind::values_changed, kConfig));

  // A key registered after the watch started, with parents made on the way, is watched too.
  const std::string fresh = std::string(kDeployments) + "\\New\\Deep\\UpdateConfiguration";
  // Creates New, Deep and UpdateConfiguration in one call, so the watcher has to pick up levels
  // that did not exist when it started.
  ASSERT_TRUE(reg().create_key(fresh).ok());
  EXPECT_TRUE(wait_for(w, Change::Kind::key_created, fresh));
  // Having seen the key created is not enough. This write shows that values inside the new key are
  // followed as well.
  ASSERT_TRUE(reg().set_value(fresh, "UpdateNow", Value::sz("no")).ok());
  EXPECT_TRUE(wait_for(w, Change::Kind::values_changed, fresh));

  ASSERT_TRUE(reg().delete_value(kConfig, "CheckNow").ok());
  EXPECT_TRUE(wait_for(w, Change::Kind::values_changed, kConfig));

  ASSERT_TRUE(reg().delete_key(kApp).ok());
  EXPECT_TRUE(wait_for(w, Change::Kind::key_deleted, kApp));
  // Nothing further is pending.
  auto quiet = w.wait(50ms);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().code, Errc::timeout);
}

TEST_F(WatchTest, KeyWatchIgnoresDeeperChanges) {
  ASSERT_TRUE(reg().create_key(kConfig).ok());
  auto watcher = reg().watch(kDeployments, WatchScope::key);
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(reg().set_value(kConfig, "CheckNow", Value::sz("yes")).ok());
  // Running into the timeout is the expected outcome here: the change lies two levels below the
  // watched key.
  auto changes = (*watcher)->wait(200ms);
  ASSERT_FALSE(changes.ok()) << "change below the key reported";
  EXPECT_EQ(changes.error().code, Errc::timeout);

  // Shows that the watcher was working all along, so the silence before was not that of a dead
  // watch.
  ASSERT_TRUE(reg().set_value(kDeployments, "Marker", Value::dword(1)).ok());
  EXPECT_TRUE(wait_for(**watcher, Change::Kind::values_changed, kDeployments));
}

TEST_F(WatchTest, DeletingTheWatchedKeyIsReportedOnce) {
  ASSERT_TRUE(reg().create_key(kConfig).ok());
  // Values at both levels give the delete several files and folders to remove, which must still
  // add up to one change.
  ASSERT_TRUE(reg().set_value(kConfig, "UpdateNow", Value::sz("yes")).ok());
  ASSERT_TRUE(reg().set_value(kApp, "AppId", Value::sz("QovPro")).ok());
  auto watcher = reg().watch(kApp, WatchScope::subtree);
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(reg().delete_key(kApp).ok());
  std::vector<Change> all;
  // Collects everything until 100 ms pass without news, so extra reports arriving in later
  // wake-ups are counted too.
  while (true) {
    auto changes = (*watcher)->wait(100ms);
    if (!changes) break;
    all.insert(all.end(), changes->begin(), changes->end());
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, Change::Kind::key_deleted);
  EXPECT_EQ(all[0].key, kApp);
}

TEST_F(WatchTest, WatchingAMissingKeyFails) {
  // The failure comes from the watch call itself, not from the first wait.
  auto watcher = reg().watch(kDeployments, WatchScope::subtree);
  ASSERT_FALSE(watcher.ok());
  EXPECT_EQ(watcher.error().code, Errc::not_found);
}

TEST_F(WatchTest, CallbackRunsOncePerWakeUpAndStopsWithTheSubscription) {
  ASSERT_TRUE(reg().create_key(kConfig).ok());
  // These are declared outside the inner block because the callback holds references to them, so
  // they must outlive the subscription.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Change> seen;
  // Atomic because it is read further down without holding the mutex.
  std::atomic<int> calls{0};
  {
    auto subscription = reg().subscribe(kDeployments, WatchScope::subtree,
                                        [&](const std::vector<Change>& changes) {
                                          std::lock_guard lock(mutex);
                                          seen.insert(seen.end(), changes.begin(), changes.end());
                                          ++calls;
                                          cv.notify_all();
                                        });
    ASSERT_TRUE(subscription.ok());
    ASSERT_TRUE(reg().set_value(kConfig, "CheckNow", Value::sz("yes")).ok());
    // Declared after the subscription and therefore released before it. A callback still waiting
    // for the mutex can then finish while the subscription is being torn down.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] {
      return contains(seen, Change::Kind::values_changed, kConfig);
    }));
  }
  // Read once the block has ended the subscription, so callbacks that ran before the stop are
  // already counted.
  int after_stop = calls;
  ASSERT_TRUE(reg().set_value(kConfig, "CheckNow", Value::sz("no")).ok());
  // Leaves time for a stray callback to arrive. Without the pause the comparison could pass too
  // early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, after_stop);
}

}  // namespace
}  // namespace tarv::platform::registry
