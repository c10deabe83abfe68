// The registry change watcher of the update agent.
//
// Applications drive the agent by writing values below `Deployments`, and the agent
// reports by writing values there too; after every change the watcher runs the update
// engine's five actions in a fixed order. Two threads meet on an unbuffered channel: the
// waiting thread arms a wait on the whole `Deployments` subtree and hands one report over
// per wake-up; the handling thread runs the actions. The next wait counts only changes made
// after the hand-over, so any number of changes during a cycle lead to exactly one more cycle.
//
// Uses: platform/registry change watches and renovo/pkg/log (panic guard, messages).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/registry/registry.h"

namespace renovo::registry {

// The engine's actions, run in this order after every change.
struct WatchActions {
  std::function<void()> downloadNewVersions;
  std::function<void()> installNewVersions;
  std::function<void()> checkScheduling;
  std::function<void()> checkNotaryConnection;
  std::function<void()> checkUnusedWithRetry;
};

struct WatchOptions {
  // Pause after the `Deployments` key could not be watched.
  std::chrono::milliseconds retryOpenDelay = std::chrono::seconds(60);
  // How often a waiting thread looks at the stop signal.
  std::chrono::milliseconds stopCheckInterval = std::chrono::milliseconds(250);
  // One write of another program may touch several files of the store (a new key and its
  // value); a wake-up waits until no further change comes for this long (at most
  // maxSettle) so that such a write leads to one cycle.
  std::chrono::milliseconds settleDelay = std::chrono::milliseconds(30);
  std::chrono::milliseconds maxSettle = std::chrono::milliseconds(1000);
};

// The running watcher. Ends when the stop signal is raised or when it is destroyed; the
// destructor waits for both threads (and for a running action).
class WatchRoutine {
 public:
  WatchRoutine(const Registry& store, std::stop_token stop, WatchActions actions, WatchOptions options);
  ~WatchRoutine();
  WatchRoutine(const WatchRoutine&) = delete;
  WatchRoutine& operator=(const WatchRoutine&) = delete;

 private:
  // One report of the waiting thread: no error for a change, an error for a failed wait.
  class NotifyChannel {
   public:
    enum class Received { kMessage, kClosed, kStopped };
    // Blocks until the report is taken; false when stopped first.
    bool Send(errors::Error report, const std::stop_token& stop);
    Received Receive(errors::Error& report, const std::stop_token& stop);
    void Close();

   private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<errors::Error> slot_;
    bool closed_ = false;
  };

  void NotifyRegChange(std::stop_token stop);
  void HandleRegChange(std::stop_token stop);

  const Registry store_;
  const WatchActions actions_;
  // The first watch, armed before the constructor returns so that no change made after
  // the start is missed; the waiting thread takes it over.
  std::unique_ptr<tarv::platform::registry::Watcher> firstWatch_;
  const WatchOptions options_;
  std::stop_source ownStop_;
  std::optional<std::stop_callback<std::function<void()>>> forwardStop_;
  NotifyChannel notifyCh_;
  std::thread waiting_;
  std::thread handling_;
};

// Starts the watcher on the store's `Deployments` key and returns at once; changes made
// after it returns lead to a cycle.
std::unique_ptr<WatchRoutine> StartWatchRoutine(const Registry& store, std::stop_token stop,
                                                WatchActions actions, WatchOptions options = {});

}  // namespace renovo::registry
