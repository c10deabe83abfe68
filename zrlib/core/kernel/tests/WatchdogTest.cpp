#include <string>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"

namespace {

constexpr uint16_t kApp = KER_MESS_GROUP_QOV;
// Long enough that a loaded machine (sanitizers, parallel tests) does not keep a healthy thread
// from answering within one period.
constexpr uint32_t kPeriodMs = 250;

// Debug prints reach the trace while tracing is up: the tests read them there.
std::mutex g_printLock;
std::string g_printed;
std::atomic<int> g_cyclesDone{0};
std::atomic<int> g_sleepOnce{0};
// A held-up kernel step: the step hook stands still this long once, then gives this thread a long
// message, so that the next pings wait behind it.
std::atomic<int> g_stallMs{0};
std::atomic<KER_T_HANDLE> g_busyAfterStall{0};
constexpr uint32_t kBusyMs = 100;  // well inside a period

std::string Printed() {
  std::lock_guard<std::mutex> l(g_printLock);
  return g_printed;
}

void ClearPrinted() {
  std::lock_guard<std::mutex> l(g_printLock);
  g_printed.clear();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string NotAnswered(KER_T_HANDLE h, const char* name) {
  char line[128];
  snprintf(line, sizeof line, "WATCHDOG - Thread 0x%04x %s did not answer.\n", unsigned(h), name);
  return line;
}

class Watchdog : public KernelTest {
 protected:
  void SetUp() override {
    ClearPrinted();
    g_cyclesDone.store(0);
    KerServices s{};
    s.TraceIsOn = [](uint32_t id) { return id == KER_TRACE_ID_DEBUG ? 1 : 0; };
    s.TraceWrite = [](uint32_t, const void* data, uint32_t len) {
      std::lock_guard<std::mutex> l(g_printLock);
      g_printed.append(static_cast<const char*>(data), len);
    };
    KerSetServices(&s);
    KerStartParams p = TestParams(2, 12);
    p.WatchdogPeriodMs = kPeriodMs;
    p.WatchdogHook = [](void*) { g_cyclesDone.fetch_add(1); };
    p.StepHook = [] {
      if (g_sleepOnce.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(3200));
      if (int ms = g_stallMs.exchange(0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        KerMessSend(KerMessNew(kApp, 1, 0), g_busyAfterStall.load());
      }
    };
    KerInit(&p, nullptr);
    KerWaitStarted();
  }
  void TearDown() override {
    KernelTest::TearDown();
    KerSetServices(nullptr);
  }
};

// A thread whose handler blocks on a gate (message 0) or is busy for a while (message 1);
// preemptive, so that no scheduler thread counts as stuck.
struct Blockable {
  Probe& probe;
  std::atomic<bool> open{true};
  Blockable(Probe& p, const char* name) : probe(p) {
    probe.onMessage = [this](KerMess* m) {
      if (m->Group == kApp && m->Id == 0)
        while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (m->Group == kApp && m->Id == 1) std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs));
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    probe.Start(name);
    KerSchedObjectSetPreemptive(probe.handle);
  }
  void Block() {
    open.store(false);
    KerMessSend(KerMessNew(kApp, 0, 0), probe.handle);
  }
};

TEST_F(Watchdog, ReportsAThreadThatStopsAnsweringAndGoesOnCheckingTheOthers) {
  Blockable first(NewProbe(), "first");
  Blockable second(NewProbe(), "second");
  ASSERT_TRUE(Eventually([] { return g_cyclesDone.load() >= 2; })) << "cycles end when every thread answers";

  first.Block();
  ASSERT_TRUE(Eventually([&] {
    return Occurrences(Printed(), NotAnswered(first.probe.handle, "first")) >= 2;
  })) << Printed();
  // The watchdog still pings the other thread: it is reported once it stops answering too.
  second.Block();
  ASSERT_TRUE(Eventually([&] {
    return Printed().find(NotAnswered(second.probe.handle, "second")) != std::string::npos;
  })) << Printed();

  int before = g_cyclesDone.load();
  first.open.store(true);
  second.open.store(true);
  ASSERT_TRUE(Eventually([&] { return g_cyclesDone.load() > before + 1; }))
      << "cycles end again once both answer";
  ClearPrinted();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPeriodMs));
  EXPECT_EQ(Printed().find("did not answer"), std::string::npos) << Printed();
  StopKernel();
}

TEST_F(Watchdog, ExemptThreadsAreNeverPinged) {
  Blockable quiet(NewProbe(), "quiet");
  ASSERT_EQ(KerWatchdogExempt(quiet.probe.handle), 1);
  EXPECT_EQ(KerWatchdogExempt(0x7777), 0);
  quiet.Block();
  int before = g_cyclesDone.load();
  ASSERT_TRUE(Eventually([&] { return g_cyclesDone.load() >= before + 3; }));
  EXPECT_EQ(Printed().find("did not answer"), std::string::npos) << Printed();
  quiet.open.store(true);
  StopKernel();
}

TEST_F(Watchdog, PowerSuspendSilencesItAndResumeRestartsThePeriod) {
  KerPowerSuspend();
  ASSERT_TRUE(Eventually([] { return Printed().find("WATCHDOG - Suspend\n") != std::string::npos; }));
  int during = g_cyclesDone.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPeriodMs));
  EXPECT_EQ(g_cyclesDone.load(), during) << "no pings while suspended";
  EXPECT_EQ(Occurrences(Printed(), "WATCHDOG - Suspend\n"), 1u);
  KerPowerResume();
  ASSERT_TRUE(
      Eventually([] { return Printed().find("WATCHDOG - Resume suspended\n") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return g_cyclesDone.load() > during; }));
  StopKernel();
}

TEST_F(Watchdog, AGapInTheKernelLoopIsTakenForSleepNotForStuckThreads) {
  Blockable a(NewProbe(), "a");
  ASSERT_TRUE(Eventually([] { return g_cyclesDone.load() >= 1; }));
  g_sleepOnce.store(1);  // the kernel thread stands still for 3.2 s, as in a debugger break
  ASSERT_TRUE(Eventually([] { return Printed().find("WATCHDOG - Sleeping/Break\n") != std::string::npos; }));
  int after = g_cyclesDone.load();
  ASSERT_TRUE(Eventually([&] { return g_cyclesDone.load() > after; }));
  EXPECT_EQ(Printed().find("did not answer"), std::string::npos) << Printed();
  StopKernel();
}

// A kernel step held up for several periods, but less than a gap taken for sleep, starts one cycle
// when it resumes; the next comes a whole period later, not one step later for each period missed,
// which would report a healthy thread (and end the process for one with its own thread) that was
// busy with a message when the pings came.
TEST_F(Watchdog, AHeldUpKernelStepLeavesEveryThreadAWholePeriodToAnswer) {
  Blockable a(NewProbe(), "a");
  ASSERT_TRUE(Eventually([] { return g_cyclesDone.load() >= 1; }));
  g_busyAfterStall.store(a.probe.handle);
  g_stallMs.store(int(6 * kPeriodMs));
  ASSERT_TRUE(Eventually([] { return g_stallMs.load() == 0; }));
  int after = g_cyclesDone.load();
  ASSERT_TRUE(Eventually([&] { return g_cyclesDone.load() >= after + 2; }));
  EXPECT_EQ(Printed().find("did not answer"), std::string::npos) << Printed();
  StopKernel();
}

using WatchdogDeathTest = Watchdog;

TEST_F(WatchdogDeathTest, AnOwnThreadThatStopsAnsweringEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Probe& p = NewProbe();
        p.onMessage = [](KerMess* m) {
          if (m->Group == kApp) std::this_thread::sleep_for(std::chrono::seconds(30));
          return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
        };
        p.Start("loop", KerThreadKind_THREAD_LOOP);
        KerMessSend(KerMessNew(kApp, 0, 0), p.handle);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "ABORTED in thread [1-9][0-9]* ");
  StopKernel();
}

TEST_F(WatchdogDeathTest, ASchedulerThreadStuckInOneObjectEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Probe& p = NewProbe();
        p.onMessage = [](KerMess* m) {
          if (m->Group == kApp) std::this_thread::sleep_for(std::chrono::seconds(30));
          return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
        };
        p.Start("pooled");
        KerMessSend(KerMessNew(kApp, 0, 0), p.handle);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "ABORTED in thread [1-9][0-9]* ");
  StopKernel();
}

}  // namespace
