// Program entry, the service run and the service-control commands.
#include "zrlib/core/host/AppEntry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/service/service.h"
#include "zrlib/core/host/KerProcess.h"
#include "zrlib/core/install/AppInstall.h"

namespace svc = tarv::platform::service;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Turns the command line into one of three actions and the outcome into an 8-bit exit code.
// Service-control commands work on the manager and output stream held in AppServiceControl, with
// failures worded by Fail. The service run and the console run both fill their start values
// through AppRunPrepare and then drive the host process. The three atomics carry results back from
// other threads: a console run ends with g_exitStatus, a service run with g_serviceExitValue, and
// both pass through AppExitCode.
std::atomic<int> g_exitStatus{0};
std::atomic<int> g_serviceExitValue{0};
// Set by OnKernelStopRequest and polled by the loop in AppServiceMain, so a stop the kernel asks
// for ends the run without any signal from the manager.
std::atomic<int> g_serviceStopRequested{0};

// An unreadable link gives an empty string, which AppSvcInstall refuses as a program path.
std::string SelfPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// With the error_code overload a missing directory is simply false instead of an exception.
bool SystemdRuns() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

// The message of a failed step: a manager that cannot be reached and a missing service
// are reported as such; every other failure under the step's own message. A second line
// says what went wrong in words.
int Fail(AppServiceControl& c, const svc::Error& error, const char* stepMessage) {
  // The number printed is that of the svc::Errc value, not an errno. stepMessage is used as a
  // printf format, so it must hold exactly one %d.
  const int code = static_cast<int>(error.code);
  if (error.code == svc::Errc::command_failed || error.code == svc::Errc::access_denied)
    std::fprintf(c.Out, "OpenSCManager failed (%d)\n", code);
  else if (error.code == svc::Errc::not_installed)
    std::fprintf(c.Out, "OpenService failed (%d)\n", code);
  else
    std::fprintf(c.Out, stepMessage, code);
  // A refused access prints the same first line as an unreachable manager, but only command_failed
  // is explained by a missing systemd; other errors show their own text.
  if (error.code == svc::Errc::command_failed && !SystemdRuns())
    std::fprintf(c.Out, "  systemd is not running on this machine, so services cannot be controlled\n");
  else if (!error.message.empty())
    std::fprintf(c.Out, "  %s\n", error.message.c_str());
  // The fixed result lets callers write "return Fail(...)". AppSvcQuery and the last wait of
  // AppSvcStart drop it and use Fail for its output alone.
  return APP_EXIT_FAILED;
}

void NoteUnitFilesOnly(AppServiceControl& c) {
  if (c.UnitFilesOnly)
    std::fprintf(c.Out, "  systemd is not running on this machine: only the unit file was changed\n");
}

// With the default hint of 3000 ms a tenth would be 300 ms, which the clamp raises to 1000 ms; a
// hint of 30000 ms gives 3000 ms.
milliseconds PollPause(const AppServiceControl& c) {
  if (c.Poll.count() > 0) return c.Poll;
  return std::clamp(c.WaitHint / 10, milliseconds(1000), milliseconds(10000));
}

// Waits while the service stays in `pending`; the last status, or the error of a query.
svc::Result<svc::ServiceStatus> WaitWhile(AppServiceControl& c, svc::State pending, svc::ServiceStatus status,
                                          bool* timedOut) {
  // The limit is tested before each pause, so the wait can overrun WaitHint by one pause and one
  // query. A timeout is no error: the result still holds the pending status, and the caller has to
  // look at timedOut. A change to any other state ends the wait, not just the hoped-for one.
  const auto start = Clock::now();
  *timedOut = false;
  while (status.state == pending) {
    if (Clock::now() - start > c.WaitHint) {
      *timedOut = true;
      break;
    }
    std::this_thread::sleep_for(PollPause(c));
    auto next = c.Manager->query(APP_SERVICE_NAME);
    if (!next) return next.error();
    status = *next;
  }
  return status;
}

// The exit value is stored before the flag, so once the service loop sees the flag the value is
// already in place.
void OnKernelStopRequest() {
  g_serviceExitValue.store(APP_SERVICE_EXIT_KERNEL_STOP);
  g_serviceStopRequested.store(1);
}

// KerProcessConsole returns only after the kernel has been stopped and cleaned up, so a status set
// during the shutdown still counts.
int ConsoleRun(const AppEntryHooks& hooks) {
  KerStartParams params;
  AppRunPrepare(&params, hooks);
  KerProcessConsole(&params);
  return AppExitCode(g_exitStatus.load());
}

}  // namespace

int AppServiceMain(const AppEntryHooks& hooks) {
  // Threads inherit the signal mask of their creator, so the host has to be opened, which blocks
  // the control signals, before KerProcessStart creates the kernel's threads.
  auto host = svc::ServiceHost::open();
  if (!host) return APP_EXIT_FAILED;
  // Both values are reset before the callback is installed; resetting them later could wipe out a
  // request that has already come in.
  g_serviceExitValue.store(0);
  g_serviceStopRequested.store(0);
  host->report_status("start pending");
  KerStartParams params;
  AppRunPrepare(&params, hooks);
  // Installed ahead of the start, so a request made while the kernel is still starting is kept and
  // ends the loop at its first test.
  KerProcessSetStopRequestCallback(OnKernelStopRequest);
  // Returns only after the kernel reports that it has started, which makes the readiness report
  // that follows true.
  KerProcessStart(&params);
  host->report_running();
  // The flag does not wake the wait, so the 200 ms timeout bounds how long a kernel request goes
  // unnoticed.
  while (!g_serviceStopRequested.load()) {
    auto control = host->wait(milliseconds(200));
    // Two levels are unpacked here: the outer result may be an error, the inner optional may hold
    // no control. Either case, like any control other than stop, just continues the loop.
    if (control && control->has_value() && **control == svc::Control::stop) break;
  }
  host->report_stopping();
  // The stop has to be accepted before the cleanup, because KerProcessCleanup waits for the kernel
  // loop to end.
  while (!KerProcessStop()) {
  }
  while (!KerProcessCleanup()) {
  }
  // Until this point a kernel request still sets the exit value, so one that arrives during the
  // shutdown also turns the result into 80.
  KerProcessSetStopRequestCallback(nullptr);
  return AppExitCode(g_serviceExitValue.load());
}

// The platform keeps only the low 8 bits of an exit code: unmapped, 10048 would arrive as 64, and
// 256 as 0, which reads as success. Here they become 80 and 1.
int AppExitCode(int status) {
  if (status >= 0 && status <= 255) return status;
  if (status == -1) return APP_EXIT_TERMINATED;
  if (status == APP_SERVICE_EXIT_KERNEL_STOP) return APP_EXIT_KERNEL_STOP;
  return APP_EXIT_FAILED;
}

// The last value written before ConsoleRun reads it wins; the service run does not look at it.
void AppSetExitStatus(int status) {
  g_exitStatus.store(status);
}

int AppGetExitStatus() {
  return g_exitStatus.load();
}

void AppRunPrepare(KerStartParams* params, const AppEntryHooks& hooks) {
  // Has to come first, since it fills the whole structure and the lines below replace single
  // values.
  KerStartParamsInit(params);  // tick 1 ms, 2^20 handles, 524288 at start, no pool, 30 s watchdog
  params->StartHook = hooks.StartHook;
  params->InitHook = hooks.InitHook;
  params->ExternThread = 0;
  params->DefaultTraceIds = "Head:EnableAll";
  params->PoolEnable = 0;
  // The period below is set in either case; a null hook is what leaves the watchdog off.
  params->WatchdogHook = hooks.WatchdogHook;
  params->WatchdogPeriodMs = 30000;
  params->PreemKeep = 64;
}

void AppPrintHelp(std::FILE* out) {
  std::fputs(
      "Command line options:\n"
      "  --svc-install     Install service as a unit of the Linux service manager (systemd)\n"
      "  --svc-uninstall   Uninstall service\n"
      "  --svc-start       Start service\n"
      "  --svc-stop        Stop service\n"
      "  --svc-enable      Enable demand start of this service\n"
      "  --svc-disable     Disable start of this service\n"
      "  --svc-enable-auto Enable auto start of this service\n"
      "  --svc-query       Show service current state\n"
      "  --app-start       Start program as console application\n"
      "  --help (-h)       Show this help\n"
      "\n",
      out);
}

int AppSvcInstall(AppServiceControl& c) {
  // The path is empty when SelfPath could not read the link; the check keeps a unit without a
  // usable command from being written.
  if (c.ProgramPath.empty() || c.ProgramPath.size() > 4095) {
    std::fprintf(c.Out, "Cannot install service (%d)\n", 2);
    return APP_EXIT_FAILED;
  }
  svc::ServiceConfig config;
  config.name = APP_SERVICE_NAME;
  config.display_name = APP_DISPLAY_NAME;
  config.command = {c.ProgramPath};  // no argument: the program runs as the service
  config.start_type = svc::StartType::demand;
  config.restart_after_failure = milliseconds(10000);
  // The manager sees the process exit code, so the mapped 80 belongs here and not 10048. Without
  // this entry a stop the kernel asked for would be followed by a restart after 10 s.
  config.no_restart_exit_statuses = {APP_EXIT_KERNEL_STOP};  // a stop the kernel asked for
  // Matches the report_running call in AppServiceMain; the two have to change together, or the
  // manager would wait for a report that does not come.
  config.reports_ready = true;
  if (auto st = c.Manager->install(config); !st) return Fail(c, st.error(), "CreateService failed (%d)\n");
  std::fprintf(c.Out, "Service installed successfully\n");
  NoteUnitFilesOnly(c);
  return APP_EXIT_OK;
}

int AppSvcUninstall(AppServiceControl& c) {
  // No query or stop is made here first; a service that still runs is left to the manager's
  // remove.
  if (auto st = c.Manager->remove(APP_SERVICE_NAME); !st)
    return Fail(c, st.error(), "DeleteService failed (%d)\n");
  std::fprintf(c.Out, "Service uninstalled successfully\n");
  NoteUnitFilesOnly(c);
  return APP_EXIT_OK;
}

int AppSvcStart(AppServiceControl& c) {
  auto status = c.Manager->query(APP_SERVICE_NAME);
  if (!status) return Fail(c, status.error(), "QueryServiceStatusEx failed (%d)\n");
  // Every state except these two counts as running, so a service that is still starting is refused
  // as well.
  if (status->state != svc::State::stopped && status->state != svc::State::stop_pending) {
    std::fprintf(c.Out, "Cannot start the service because it is already running\n");
    return APP_EXIT_FAILED;
  }
  // A start given during a stop first waits for that stop to end, within WaitHint.
  if (status->state == svc::State::stop_pending) {
    bool timedOut;
    auto after = WaitWhile(c, svc::State::stop_pending, *status, &timedOut);
    if (!after) return Fail(c, after.error(), "QueryServiceStatusEx failed (%d)\n");
    if (timedOut) {
      std::fprintf(c.Out, "Timeout waiting for service to stop\n");
      return APP_EXIT_FAILED;
    }
  }
  if (auto st = c.Manager->start(APP_SERVICE_NAME); !st)
    return Fail(c, st.error(), "StartService failed (%d)\n");
  std::fprintf(c.Out, "Service start pending...\n");
  // The earlier status dates from before the start, so a fresh one is needed for the wait to begin
  // from.
  status = c.Manager->query(APP_SERVICE_NAME);
  if (!status) return Fail(c, status.error(), "QueryServiceStatusEx failed (%d)\n");
  svc::ServiceStatus last = *status;
  bool timedOut;
  auto after = WaitWhile(c, svc::State::start_pending, last, &timedOut);
  if (!after)
    Fail(c, after.error(), "QueryServiceStatusEx failed (%d)\n");  // ends the waiting only
  else
    last = *after;
  // A timed-out wait has no message of its own: last is then still start_pending and is reported
  // below as not started. The same holds when a query failed during the wait.
  if (last.state == svc::State::running) {
    std::fprintf(c.Out, "Service started successfully.\n");
    return APP_EXIT_OK;
  }
  std::fprintf(c.Out, "Service not started. \n");
  std::fprintf(c.Out, "  Current State: %d\n", static_cast<int>(last.state));
  std::fprintf(c.Out, "  Exit Code: %d\n", last.exit_code);
  std::fprintf(c.Out, "  Check Point: %d\n", 0);
  std::fprintf(c.Out, "  Wait Hint: %d\n", 0);
  return APP_EXIT_FAILED;
}

int AppSvcStop(AppServiceControl& c) {
  // Taken once at entry, so StopLimit covers the pending loop, the manager's stop call and the
  // final loop together.
  const auto start = Clock::now();
  auto status = c.Manager->query(APP_SERVICE_NAME);
  if (!status) return Fail(c, status.error(), "QueryServiceStatusEx failed (%d)\n");
  // Nothing to stop counts as a failure with exit code 1, whereas a stop already under way that
  // completes below gives 0.
  if (status->state == svc::State::stopped) {
    std::fprintf(c.Out, "Service is already stopped.\n");
    return APP_EXIT_FAILED;
  }
  // While an earlier stop is pending no second one is sent. If the service leaves that state
  // without being stopped, the loop ends and the stop call below is made.
  while (status->state == svc::State::stop_pending) {
    std::fprintf(c.Out, "Service stop pending...\n");
    std::this_thread::sleep_for(PollPause(c));
    status = c.Manager->query(APP_SERVICE_NAME);
    if (!status) return Fail(c, status.error(), "QueryServiceStatusEx failed (%d)\n");
    if (status->state == svc::State::stopped) {
      std::fprintf(c.Out, "Service stopped successfully.\n");
      return APP_EXIT_OK;
    }
    if (Clock::now() - start > c.StopLimit) {
      std::fprintf(c.Out, "Service stop timed out.\n");
      return APP_EXIT_FAILED;
    }
  }
  // The manager's stop returns once the service has stopped (or failed to).
  if (auto st = c.Manager->stop(APP_SERVICE_NAME); !st)
    return Fail(c, st.error(), "ControlService failed (%d)\n");
  // Success is reported only once a query shows the stopped state. If the stop call alone used up
  // StopLimit, the first pass gives up without a pause.
  for (;;) {
    status = c.Manager->query(APP_SERVICE_NAME);
    if (!status) return Fail(c, status.error(), "QueryServiceStatusEx failed (%d)\n");
    if (status->state == svc::State::stopped) break;
    if (Clock::now() - start > c.StopLimit) {
      std::fprintf(c.Out, "Wait timed out\n");
      return APP_EXIT_FAILED;
    }
    std::this_thread::sleep_for(PollPause(c));
  }
  std::fprintf(c.Out, "Service stopped successfully\n");
  return APP_EXIT_OK;
}

int AppSvcQuery(AppServiceControl& c) {
  auto config = c.Manager->config(APP_SERVICE_NAME);
  // The exit code of this command is 0 even when a query fails; only the printed text tells the
  // difference.
  if (!config) {
    Fail(c, config.error(), "QueryServiceConfig failed (%d)");
    return APP_EXIT_OK;
  }
  // Queried early but judged after the configuration is printed, so a failed status query does not
  // hide the configuration.
  auto status = c.Manager->query(APP_SERVICE_NAME);
  std::string binary;
  // Each word gets its own quotes, so a command of /opt/a and x prints as "/opt/a" "x" and paths
  // with spaces stay readable.
  for (const auto& word : config->command) binary += (binary.empty() ? "\"" : " \"") + word + "\"";
  std::fprintf(c.Out, "%s configuration: \n", APP_SERVICE_NAME);
  std::fprintf(c.Out, "  Type: 0x%x\n", 0x10u);
  std::fprintf(c.Out, "  Start Type: 0x%x\n", static_cast<unsigned>(config->start_type));
  std::fprintf(c.Out, "  Error Control: 0x%x\n", 1u);
  std::fprintf(c.Out, "  Binary path: %s\n", binary.c_str());
  // A system unit that names no user runs as root.
  std::fprintf(c.Out, "  Account: %s\n", config->user.empty() ? "root" : config->user.c_str());
  if (!status) {
    Fail(c, status.error(), "QueryServiceStatusEx failed (%d)\n");
    return APP_EXIT_OK;
  }
  std::fprintf(c.Out, "\n");
  std::fprintf(c.Out, "%s status: \n", APP_SERVICE_NAME);
  std::fprintf(c.Out, "  Status: 0x%x\n", static_cast<unsigned>(status->state));
  std::fprintf(c.Out, "  Type: 0x%x\n", 0x10u);
  std::fprintf(c.Out, "  Process ID: %d\n", status->pid);
  std::fprintf(c.Out, "  Flags: 0x%x\n", 0u);
  std::fprintf(c.Out, "  Exit Code: 0x%x\n", static_cast<unsigned>(status->exit_code));
  return APP_EXIT_OK;
}

int AppSvcSetStartType(AppServiceControl& c, int startType) {
  // The number is cast without a range check, so the svc::StartType values must agree with the 2,
  // 3 and 4 that AppServiceCommand passes.
  const auto type = static_cast<svc::StartType>(startType);
  if (auto st = c.Manager->set_start_type(APP_SERVICE_NAME, type); !st)
    return Fail(c, st.error(), "ChangeServiceConfig failed (%d)\n");
  if (type == svc::StartType::demand)
    std::fprintf(c.Out, "Service enabled successfully.\n");
  else if (type == svc::StartType::disabled)
    std::fprintf(c.Out, "Service disabled successfully.\n");
  else
    std::fprintf(c.Out, "Service auto-start set successfully.\n");
  NoteUnitFilesOnly(c);
  return APP_EXIT_OK;
}

int AppServiceCommand(const std::string& word, AppServiceControl& c) {
  if (word == "--svc-install") return AppSvcInstall(c);
  if (word == "--svc-uninstall") return AppSvcUninstall(c);
  if (word == "--svc-start") return AppSvcStart(c);
  if (word == "--svc-stop") return AppSvcStop(c);
  if (word == "--svc-enable") return AppSvcSetStartType(c, 3);
  if (word == "--svc-disable") return AppSvcSetStartType(c, 4);
  if (word == "--svc-enable-auto") return AppSvcSetStartType(c, 2);
  if (word == "--svc-query") return AppSvcQuery(c);
  // The commands return 0 or 1, so -1 cannot be mistaken for a result.
  return -1;
}

int AppEntryMain(int argc, char** argv, const AppEntryHooks& hooks) {
  std::printf("%s %s\n\n", APP_DISPLAY_NAME, APP_VERSION_TEXT);
  // Flushed so that the banner comes before anything written to stderr when stdout is buffered
  // into a file or pipe.
  std::fflush(stdout);
  // The service run blocks its control signals before any thread starts.
  if (argc <= 1 && svc::ServiceHost::started_by_service_manager()) return AppServiceMain(hooks);
  if (argc == 2) {
    const std::string word = argv[1];
    if (word == "--help" || word == "-h") {
      AppPrintHelp(stdout);
      return APP_EXIT_OK;
    }
    int installExit;
    // The installer sees the word before the service commands do; when it takes the word, its exit
    // code ends the program.
    if (AppInstallHook(argc, argv, &installExit)) return installExit;
    if (word.rfind("--svc-", 0) == 0) {
      auto manager = svc::make_systemd_manager();
      AppServiceControl control;
      // The pointer is borrowed: manager owns the object and must outlive the command.
      control.Manager = manager.get();
      control.ProgramPath = SelfPath();
      control.UnitFilesOnly = !SystemdRuns();
      int code = AppServiceCommand(word, control);
      if (code >= 0) return code;
    }
    // An unknown word such as --svc-foo got -1 above and is refused here, while --db-terminate
    // goes on to a console run just like --app-start.
    if (word != "--app-start" && word != "--db-terminate") {
      std::fprintf(stderr, "QovPro: unknown command line option %s\n\n", word.c_str());
      AppPrintHelp(stderr);
      return APP_EXIT_USAGE;
    }
  }
  return ConsoleRun(hooks);
}
