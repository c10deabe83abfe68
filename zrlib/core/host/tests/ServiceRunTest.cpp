/*
 * Forks a child for each test, runs AppServiceMain in it inside a temporary folder, and judges the
 * run by its exit status and the files it leaves. The start hook decides the scenario: one reports
 * readiness through a pipe so that the parent can send SIGTERM, the other makes the child ask for
 * its own stop.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "zrlib/core/host/AppEntry.h"
#include "zrlib/core/host/KerProcess.h"

namespace fs = std::filesystem;

namespace {

int g_readyFd = -1;

void SignalReady(void*) {
  char c = 'r';
  (void)!write(g_readyFd, &c, 1);
}

void AskTheProcessToStop(void*) {
  // The delay runs on a detached thread, so the hook does not sleep itself.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KerProcessRequestStop();
  }).detach();
}

// The service run in a child process, as the service manager would start it.
class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zrhost-svc-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "QovPro") << "";
    ASSERT_EQ(pipe(ready_), 0);
  }
  void TearDown() override {
    close(ready_[0]);
    close(ready_[1]);
    fs::remove_all(dir_);
  }

  pid_t Start(void (*startHook)(void*)) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(99);
      g_readyFd = ready_[1];
      KerProcessOptions options;
      options.ProgramPath = (dir_ / "bin" / "QovPro").string();
      options.RegistryRoot = (dir_ / "registry").string();
      options.EventSink = std::make_shared<tarv::platform::eventlog::MemorySink>();
      KerProcessSetOptions(options);
      AppEntryHooks hooks;
      hooks.StartHook = startHook;
      // _exit keeps the child from returning into the test runner it was forked from.
      _exit(AppServiceMain(hooks));
    }
    return pid;
  }
  int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path dir_;
  int ready_[2];
};

TEST_F(ServiceRunTest, StopFromTheServiceManagerEndsTheRunWithZero) {
  pid_t pid = Start(SignalReady);
  ASSERT_GT(pid, 0);
  pollfd p{ready_[0], POLLIN, 0};
  // SIGTERM waits for the ready byte, for ten seconds at most.
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the kernel did not start";
  kill(pid, SIGTERM);  // systemd's stop
  EXPECT_EQ(ExitCode(pid), 0);
  EXPECT_TRUE(fs::exists(dir_ / "QovPro.ini"));  // stopped in order: the ini file was saved
}

TEST_F(ServiceRunTest, StopAskedByTheKernelEndsTheRunWithItsExitCode) {
  pid_t pid = Start(AskTheProcessToStop);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitCode(pid), APP_EXIT_KERNEL_STOP);
}

}  // namespace
