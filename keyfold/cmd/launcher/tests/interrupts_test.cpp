// The launcher's stop-signal forwarding, in this process: a stop request must reach a child the
// launcher watches only after the request came.
#include "keyfold/cmd/launcher/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using keyfold::launcher::ChildProcess;
using keyfold::launcher::InterruptForwarder;
using namespace std::chrono_literals;

bool InterruptPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1;
}

// The interrupt comes after the first child (the database check) ended and before the next one
// is watched, as when it arrives while the identity provider is being started.
TEST(InterruptForwarder, AnInterruptBeforeAChildIsWatchedReachesItAsItIsWatched) {
  InterruptForwarder interrupts;  // first: blocks the stop signals for every thread made after it
  auto ended = ChildProcess::Start("/bin/true", {});
  ASSERT_TRUE(ended.ok());
  std::shared_ptr<ChildProcess> first = std::move(ended).value();
  ASSERT_TRUE(first->Wait().ok());
  interrupts.Watch(first);

  ASSERT_EQ(0, ::kill(::getpid(), SIGINT));
  for (int i = 0; i < 500 && InterruptPending(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(InterruptPending()) << "the forwarder never took the interrupt";

  auto started = ChildProcess::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(started.ok());
  std::shared_ptr<ChildProcess> child = std::move(started).value();
  interrupts.Watch(child);
  std::atomic<bool> done{false}, killed{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done) {
      killed = true;
      child->Signal(SIGKILL);
    }
  });
  auto exitCode = child->Wait();
  done = true;
  watchdog.join();
  EXPECT_FALSE(killed) << "the child never got the interrupt";
  ASSERT_TRUE(exitCode.ok());
  EXPECT_EQ(-1, *exitCode);  // ended by the signal
}

}  // namespace
