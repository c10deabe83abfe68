// A background task that runs its work every period on a thread of its own,
// the first time one period after the start, until Stop (or destruction).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace keyfold::storage {

class PeriodicTask {
 public:
  PeriodicTask(std::chrono::nanoseconds period, std::function<void()> work);
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the task; a run in progress finishes first. Safe to call more than once.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace keyfold::storage
