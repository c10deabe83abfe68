// Background tasks that outlive the call that started them but not their
// owner: the owner's destruction waits for every task still running.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace keyfold::vqs {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { Wait(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void Start(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what the task holds goes before the owner may
      std::lock_guard lock(mu_);
      --running_;
      done_.notify_all();
    }).detach();
  }

  // Waits until no task is running.
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace keyfold::vqs
