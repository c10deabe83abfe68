/*
 * Waits on a condition variable between runs, so that Stop wakes the thread at once and then joins
 * it.
 */
#include "keyfold/internal/storage/periodic_task.h"

namespace keyfold::storage {

PeriodicTask::PeriodicTask(std::chrono::nanoseconds period, std::function<void()> work) {
  thread_ = std::thread([this, period, work = std::move(work)] {
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now() + period;
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
      // The lock is free during the work, so Stop can set the flag meanwhile.
      lock.unlock();
      work();
      lock.lock();
      // Adding to the planned time avoids drift; runs missed during slow work follow back to back.
      next += period;
    }
  });
}

void PeriodicTask::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace keyfold::storage
