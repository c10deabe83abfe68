#include "keyfold/cmd/launcher/interrupts.h"

#include <signal.h>

#include <ctime>

namespace keyfold::launcher {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptForwarder::InterruptForwarder() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Loop(); });
}

InterruptForwarder::~InterruptForwarder() {
  stop_ = true;
  thread_.join();
}

void InterruptForwarder::Watch(std::shared_ptr<ChildProcess> child) {
  std::lock_guard lock(mutex_);
  // A stop request that came before this child was watched (while it was being started, or
  // between two children) is passed on at once, or the child would never hear of it.
  if (received_ != 0) child->Signal(received_);
  watched_.push_back({std::move(child), received_ != 0});
}

void InterruptForwarder::Loop() {
  const sigset_t set = StopSignals();
  const timespec poll{0, 200'000'000};
  while (!stop_) {
    int signal = ::sigtimedwait(&set, nullptr, &poll);
    if (signal <= 0) continue;
    std::lock_guard lock(mutex_);
    if (watched_.empty()) {
      // Nothing to pass it on to yet: the signal ends the launcher as it would without the watcher.
      ::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(signal);
    }
    if (received_ == 0) received_ = signal;
    for (auto& w : watched_) {
      if (w.forwarded) continue;
      w.forwarded = true;
      w.child->Signal(signal);  // a child that has ended is left alone
    }
  }
}

}  // namespace keyfold::launcher
