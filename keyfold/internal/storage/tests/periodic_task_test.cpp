/*
 * Checks that a periodic task runs repeatedly at its period, that leaving its scope ends the runs,
 * and that stopping a task with a long period returns quickly and may be repeated.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "keyfold/internal/storage/periodic_task.h"

namespace keyfold::storage {
namespace {

TEST(PeriodicTask, RunsEveryPeriodAndStopsWithoutWaitingForTheNext) {
  std::atomic<int> runs{0};
  {
    auto started = std::chrono::steady_clock::now();
    PeriodicTask task(std::chrono::milliseconds(20), [&] { ++runs; });
    while (runs < 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(runs.load(), 3);
    // Three runs at 20 ms need 60 ms only because the first run also waits a full period.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60))
        << "not before its period";
  }
  const int afterStop = runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), afterStop);

  auto started = std::chrono::steady_clock::now();
  PeriodicTask idle(std::chrono::hours(6), [&] { ++runs; });
  idle.Stop();
  idle.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace keyfold::storage
