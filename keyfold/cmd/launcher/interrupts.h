// Forwarding the launcher's stop signals to its children. Once a child is
// watched, an interrupt (SIGINT) or termination request (SIGTERM) no longer
// ends the launcher: the first one is passed on to every watched child that
// has not had one yet, and the launcher goes on waiting for its children.
// A child watched later gets that first signal as it is watched. Later signals
// are swallowed; one that comes before any child is watched ends the launcher.
#pragma once

#include "keyfold/cmd/launcher/child_process.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace keyfold::launcher {

class InterruptForwarder {
 public:
  // Blocks the stop signals in the calling thread; construct it before any other thread starts.
  InterruptForwarder();
  ~InterruptForwarder();
  InterruptForwarder(const InterruptForwarder&) = delete;
  InterruptForwarder& operator=(const InterruptForwarder&) = delete;

  void Watch(std::shared_ptr<ChildProcess> child);

 private:
  void Loop();

  struct Watched {
    std::shared_ptr<ChildProcess> child;
    bool forwarded = false;
  };
  std::mutex mutex_;
  std::vector<Watched> watched_;
  int received_ = 0;  // the first stop signal, passed on to every child watched after it too
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace keyfold::launcher
