/*
 * Drives the service command words against a fake service manager, and against a systemd one that
 * writes unit files into a temporary folder, comparing exit codes and printed text. RunWord is the
 * common path: it fills an AppServiceControl, captures the output in memory and returns both
 * results. State lives in the manager passed in, not in RunWord, so successive commands act on the
 * same service and their order matters. Short poll and wait times keep the waiting cases fast.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/service/service.h"
#include "zrlib/core/host/AppEntry.h"

namespace fs = std::filesystem;
namespace svc = tarv::platform::service;

namespace {

// Runs one command word and returns what it printed.
struct Command {
  int exit;
  std::string out;
};

// The stream's buffer and size are final only after fclose, so the text is copied after it. The
// buffer is then freed by hand, as open_memstream requires.
Command RunWord(const std::string& word, svc::ServiceManager& manager,
                const std::string& program = "/opt/qov/QovPro", bool unitFilesOnly = false) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  AppServiceControl control;
  control.Manager = &manager;
  control.Out = out;
  control.ProgramPath = program;
  control.Poll = std::chrono::milliseconds(5);
  control.WaitHint = std::chrono::milliseconds(2000);
  control.StopLimit = std::chrono::milliseconds(2000);
  control.UnitFilesOnly = unitFilesOnly;
  int exit = AppServiceCommand(word, control);
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return {exit, text};
}

// The steps form one sequence on one manager, and each expects the state left by those before it;
// moving a row changes the results. A query for a service that is not installed still exits with
// 0, while a start exits with 1.
TEST(ServiceControlTest, CommandsDriveTheServiceWithTheirTextsAndExitCodes) {
  svc::FakeServiceManager manager;
  struct Step {
    const char* word;
    int exit;
    const char* out;
  } steps[] = {
      {"--svc-query", 0, "OpenService failed (1060)\n  service QovPro is not installed\n"},
      {"--svc-start", 1, "OpenService failed (1060)\n  service QovPro is not installed\n"},
      {"--svc-install", 0, "Service installed successfully\n"},
      {"--svc-install", 1, "CreateService failed (1073)\n  service QovPro already exists\n"},
      {"--svc-stop", 1, "Service is already stopped.\n"},
      {"--svc-disable", 0, "Service disabled successfully.\n"},
      {"--svc-start", 1, "StartService failed (1058)\n  service QovPro is disabled\n"},
      {"--svc-enable-auto", 0, "Service auto-start set successfully.\n"},
      {"--svc-enable", 0, "Service enabled successfully.\n"},
      {"--svc-start", 0, "Service start pending...\nService started successfully.\n"},
      {"--svc-start", 1, "Cannot start the service because it is already running\n"},
      {"--svc-stop", 0, "Service stopped successfully\n"},
      {"--svc-uninstall", 0, "Service uninstalled successfully\n"},
      {"--svc-uninstall", 1, "OpenService failed (1060)\n  service QovPro is not installed\n"},
  };
  for (const Step& step : steps) {
    Command c = RunWord(step.word, manager);
    EXPECT_EQ(c.exit, step.exit) << step.word;
    EXPECT_EQ(c.out, step.out) << step.word;
  }
  // -1 tells the caller that the word was not handled here, as distinct from 1 for a service
  // command that failed.
  EXPECT_EQ(RunWord("--app-start", manager).exit, -1);  // not a service command
}

// Checks the stored configuration first, then the same facts as the query prints them: a demand
// start appears as start type 0x3 and the started service as status 0x4.
TEST(ServiceControlTest, InstallRegistersTheProgramWithRestartAfterFailure) {
  svc::FakeServiceManager manager;
  ASSERT_EQ(RunWord("--svc-install", manager).exit, 0);
  auto config = manager.config("QovPro");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->display_name, "TARV Chorvel Pro");
  EXPECT_EQ(config->command, std::vector<std::string>{"/opt/qov/QovPro"});
  EXPECT_EQ(config->start_type, svc::StartType::demand);
  ASSERT_TRUE(config->restart_after_failure.has_value());
  // The count is in milliseconds; the same delay appears as RestartSec=10000ms in the unit file
  // test.
  EXPECT_EQ(config->restart_after_failure->count(), 10000);
  EXPECT_TRUE(config->reports_ready);

  ASSERT_EQ(RunWord("--svc-start", manager).exit, 0);
  Command q = RunWord("--svc-query", manager);
  EXPECT_EQ(q.exit, 0);
  EXPECT_EQ(q.out,
            "QovPro configuration: \n  Type: 0x10\n  Start Type: 0x3\n  Error Control: 0x1\n"
            "  Binary path: \"/opt/qov/QovPro\"\n  Account: root\n\nQovPro status: \n  Status: 0x4\n"
            "  Type: 0x10\n  Process ID: 0\n  Flags: 0x0\n  Exit Code: 0x0\n");
}

TEST(ServiceControlTest, PendingStatesAreWaitedOut) {
  svc::FakeServiceManager manager;
  ASSERT_EQ(RunWord("--svc-install", manager).exit, 0);
  ASSERT_TRUE(manager.start("QovPro").ok());

  // A stop-pending service that stops within the limit.
  manager.set_state("QovPro", svc::State::stop_pending);
  // Acts as the service that finishes stopping in the background: 30 ms is several 5 ms polls, yet
  // far below the 2000 ms limit in RunWord.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    manager.set_state("QovPro", svc::State::stopped);
  });
  Command stop = RunWord("--svc-stop", manager);
  stopper.join();
  EXPECT_EQ(stop.exit, 0);
  // Only the first 24 characters, one whole line, are compared exactly. The final text ends in a
  // period, unlike the one for a service that stops at once.
  EXPECT_EQ(stop.out.substr(0, 24), "Service stop pending...\n");
  EXPECT_NE(stop.out.find("Service stopped successfully.\n"), std::string::npos) << stop.out;

  // A start waits for a stop-pending service to stop first.
  manager.set_state("QovPro", svc::State::stop_pending);
  std::thread settle([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    manager.set_state("QovPro", svc::State::stopped);
  });
  Command start = RunWord("--svc-start", manager);
  settle.join();
  EXPECT_EQ(start.exit, 0);
  EXPECT_EQ(start.out, "Service start pending...\nService started successfully.\n");

  // One that never leaves stop-pending times out.
  manager.set_state("QovPro", svc::State::stop_pending);
  // Set up by hand because RunWord fixes the wait at 2000 ms, while this case needs a short one to
  // time out quickly.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  AppServiceControl control;
  control.Manager = &manager;
  control.Out = out;
  control.Poll = std::chrono::milliseconds(5);
  // No thread changes the state this time, so the start gives up after about 50 ms and must not
  // report a start.
  control.WaitHint = std::chrono::milliseconds(50);
  EXPECT_EQ(AppSvcStart(control), 1);
  fclose(out);
  EXPECT_EQ(std::string(buffer, size), "Timeout waiting for service to stop\n");
  free(buffer);
}

TEST(ServiceControlTest, UnitFileOfTheInstalledService) {
  char pattern[] = "/tmp/zrhost-unit-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  svc::SystemdOptions options;
  options.unit_dir = dir;
  // This path is never created, so the manager has no systemctl to run and can only work on the
  // files in unit_dir.
  options.systemctl = dir / "no-systemctl";  // as on a machine without systemd
  auto manager = svc::make_systemd_manager(options);

  Command install = RunWord("--svc-install", *manager, "/opt/tarv/bin/QovPro", true);
  ASSERT_EQ(install.exit, 0);
  EXPECT_EQ(install.out,
            "Service installed successfully\n"
            "  systemd is not running on this machine: only the unit file was changed\n");
  std::ifstream in(dir / "QovPro.service");
  std::stringstream unit;
  unit << in.rdbuf();
  const std::string text = unit.str();
  for (const char* line :
       {"Description=TARV Chorvel Pro\n", "Type=notify\n", "ExecStart=\"/opt/tarv/bin/QovPro\"\n",
        "Restart=on-failure\n", "RestartSec=10000ms\n", "RestartPreventExitStatus=80\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(text.find("User="), std::string::npos);  // runs as root, like the local system account

  // RunWord is called with its default program path, which differs from the installed one. Finding
  // the old path in the file afterwards shows that the command does not rewrite it.
  ASSERT_EQ(RunWord("--svc-disable", *manager).exit, 0);
  std::ifstream again(dir / "QovPro.service");
  std::stringstream changed;
  changed << again.rdbuf();
  EXPECT_NE(changed.str().find("ExecStart=\"/opt/tarv/bin/QovPro\"\n"),
            std::string::npos);  // only the start type changed

  // Without a service manager to talk to, a start says so clearly and fails.
  Command start = RunWord("--svc-start", *manager);
  EXPECT_EQ(start.exit, 1);
  // Compares just the first line of 28 characters; any detail printed after it is left open.
  EXPECT_EQ(start.out.substr(0, 28), "OpenSCManager failed (1066)\n") << start.out;

  ASSERT_EQ(RunWord("--svc-uninstall", *manager).exit, 0);
  EXPECT_FALSE(fs::exists(dir / "QovPro.service"));
  fs::remove_all(dir);
}

// Statuses from 0 to 255 pass unchanged and -1 becomes 255. Others become 1 rather than their low
// byte, which would be 112 for 70000 and could be 0, a false success, for a multiple of 256. 10048
// has a code of its own, 80, which the unit file names in RestartPreventExitStatus, so that ending
// does not cause a restart.
TEST(ServiceControlTest, ExitCodesFitInEightBits) {
  struct Case {
    int status;
    int code;
  } cases[] = {{0, 0}, {1, 1}, {255, 255}, {-1, 255}, {10048, 80}, {-7, 1}, {70000, 1}};
  for (const Case& c : cases) EXPECT_EQ(AppExitCode(c.status), c.code) << c.status;
}

}  // namespace
