/*
 * Turns changes below one registry key into runs of a list of actions, with one thread waiting and
 * another acting. NotifyRegChange gathers a burst of changes and sends an empty error for it, or a
 * filled one when opening or waiting failed; HandleRegChange logs the filled ones and runs the
 * actions for the others. Send returns only when Receive has emptied the slot or a stop came, so a
 * busy handler holds the waiting thread back. Both loops obey ownStop_, which the caller's token
 * and the destructor raise.
 */
#include "renovo/pkg/registry/watcher.h"

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"

namespace renovo::registry {
namespace preg = tarv::platform::registry;

// A wait with a stop token returns the value of its condition, so false means stopped before the
// slot was free or emptied. If the stop comes during the second wait, the report stays in the slot
// but counts as not sent.
bool WatchRoutine::NotifyChannel::Send(errors::Error report, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait(lock, stop, [&] { return !slot_.has_value(); })) return false;
  slot_ = std::move(report);
  cv_.notify_all();
  // Unbuffered: the sender goes on only once the report has been taken.
  return cv_.wait(lock, stop, [&] { return !slot_.has_value(); });
}

WatchRoutine::NotifyChannel::Received WatchRoutine::NotifyChannel::Receive(errors::Error& report,
                                                                           const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The wait also returns true after a stop if a report is present. The second test lets the stop
  // win, so a pending report starts no new cycle.
  if (!cv_.wait(lock, stop, [&] { return slot_.has_value() || closed_; }) || stop.stop_requested()) {
    return Received::kStopped;
  }
  if (!slot_.has_value()) return Received::kClosed;
  report = std::move(*slot_);
  slot_.reset();
  cv_.notify_all();
  return Received::kMessage;
}

void WatchRoutine::NotifyChannel::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

WatchRoutine::WatchRoutine(const Registry& store, std::stop_token stop, WatchActions actions,
                           WatchOptions options)
    : store_(store), actions_(std::move(actions)), options_(options) {
  // With a token that is already stopped, the callback runs right here; ownStop_ is declared
  // before forwardStop_ and so exists by then.
  forwardStop_.emplace(stop, std::function<void()>([this] { ownStop_.request_stop(); }));
  // A failed open is not reported here: firstWatch_ stays null, and the waiting thread tries again
  // and sends the error.
  auto opened = store_.Platform().watch(store_.DeploymentsKey(), preg::WatchScope::subtree);
  if (opened.ok()) firstWatch_ = std::move(opened).value();
  waiting_ = std::thread([this] {
    log::RecoverIfPanicAndExitGracefully("notifyRegChange",
                                         [this] { NotifyRegChange(ownStop_.get_token()); });
  });
  handling_ = std::thread([this] {
    log::RecoverIfPanicAndExitGracefully("handleRegChange",
                                         [this] { HandleRegChange(ownStop_.get_token()); });
  });
}

WatchRoutine::~WatchRoutine() {
  // Must come before the joins, because both loops run until this signal is raised.
  ownStop_.request_stop();
  if (waiting_.joinable()) waiting_.join();
  if (handling_.joinable()) handling_.join();
}

void WatchRoutine::NotifyRegChange(std::stop_token stop) {
  const std::string& key = store_.DeploymentsKey();
  std::unique_ptr<preg::Watcher> watch = std::move(firstWatch_);
  std::mutex sleep_mutex;
  std::condition_variable_any sleep_cv;
  while (true) {
    if (stop.stop_requested()) {
      notifyCh_.Close();
      return;
    }
    if (!watch) {
      auto opened = store_.Platform().watch(key, preg::WatchScope::subtree);
      if (!opened.ok()) {
        notifyCh_.Send(errors::Errorf("failed to open notify key %s: %w", key, FromPlatform(opened.error())),
                       stop);
        std::unique_lock lock(sleep_mutex);
        // Nobody notifies this variable and the condition is constantly false, so the pause lasts
        // the full delay unless a stop cuts it short.
        sleep_cv.wait_for(lock, stop, options_.retryOpenDelay, [] { return false; });
        continue;
      }
      watch = std::move(opened).value();
    }
    auto changes = watch->wait(options_.stopCheckInterval);
    if (!changes.ok()) {
      // The idle case: keep the same watch and go back to look at the stop signal.
      if (changes.error().code == preg::Errc::timeout) continue;
      watch.reset();
      notifyCh_.Send(errors::Errorf("failed to wait for registry change: %w", FromPlatform(changes.error())),
                     stop);
      continue;
    }
    // Each further change starts settleDelay afresh. With 30 ms, changes at 0, 20 and 40 ms end
    // the burst at about 70 ms. maxSettle is checked before each wait, so a steady stream is cut
    // off after at most about maxSettle plus one settleDelay.
    auto settleEnd = std::chrono::steady_clock::now() + options_.maxSettle;
    while (std::chrono::steady_clock::now() < settleEnd) {
      auto more = watch->wait(options_.settleDelay);
      if (!more.ok()) break;
      changes.value().insert(changes.value().end(), more.value().begin(), more.value().end());
    }
    for (const preg::Change& change : changes.value()) {
      // The watched key itself went away: watch it anew (or report it missing) next time.
      if (change.kind == preg::Change::Kind::key_deleted && !store_.Platform().key_exists(key)) watch.reset();
    }
    // Sent even when the watch was just dropped, since the deletion is itself a change; the next
    // pass then opens the key again.
    if (!notifyCh_.Send(errors::Error(), stop)) continue;
    // The cycle that starts now covers every change recorded up to the hand-over.
    if (watch) (void)watch->wait(std::chrono::milliseconds(0));
  }
}

void WatchRoutine::HandleRegChange(std::stop_token stop) {
  log::Debugf("registry watching was started");
  while (true) {
    errors::Error report;
    auto received = notifyCh_.Receive(report, stop);
    if (received == NotifyChannel::Received::kStopped) break;
    if (received == NotifyChannel::Received::kClosed) {
      log::Debugf("registry watching channel was closed");
      if (stop.stop_requested()) break;
      continue;
    }
    if (!report.ok()) {
      log::Errorf("failed to notify registry change: %s", report);
      continue;
    }
    log::Debugf("Registry watching channel received event");
    // The stop signal is not looked at between actions, so a cycle that has begun runs through the
    // whole list. Empty functions are skipped.
    for (const auto* action :
         {&actions_.downloadNewVersions, &actions_.installNewVersions, &actions_.checkScheduling,
          &actions_.checkNotaryConnection, &actions_.checkUnusedWithRetry}) {
      if (*action) (*action)();
    }
  }
  log::Debugf("registry watching was canceled");
}

std::unique_ptr<WatchRoutine> StartWatchRoutine(const Registry& store, std::stop_token stop,
                                                WatchActions actions, WatchOptions options) {
  return std::make_unique<WatchRoutine>(store, std::move(stop), std::move(actions), options);
}

}  // namespace renovo::registry
