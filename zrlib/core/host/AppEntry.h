// Program entry and service control of the audio server. The entry prints a banner,
// looks at the command line and then does one of three things: a service-control
// command (install, uninstall, start, stop, enable, disable, auto-start, query) through
// the platform's service manager (systemd units), the service run under the service
// manager, or the console run.
//
//   no argument          service run when the service manager started the program,
//                        else the console run
//   one argument         the command of that word; "--app-start": console run; any other
//                        word is refused with the help text and exit code 2
//   two or more          console run (the words stay for later readers)
//
// Exit codes (8 bits on this platform; the values that do not fit are mapped):
//   0   success
//   1   a service-control command failed
//   2   an unknown command line word
//   80  a service run ended because the kernel asked the process to stop (service exit
//       value 10048)
//   255 a console run ended by the database layer's terminate request (exit status -1)
//
// Calls: zrlib/core/host (the host process), zrlib/core/install, platform/service.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

#include "zrlib/core/kernel/Ker.h"

namespace tarv::platform::service {
class ServiceManager;
}

constexpr const char* APP_SERVICE_NAME = "QovPro";
constexpr const char* APP_DISPLAY_NAME = "TARV Chorvel Pro";
constexpr const char* APP_VERSION_TEXT = "5.0.51";
constexpr int APP_SERVICE_EXIT_KERNEL_STOP = 10048;

enum : int {
  APP_EXIT_OK = 0,
  APP_EXIT_FAILED = 1,
  APP_EXIT_USAGE = 2,
  APP_EXIT_KERNEL_STOP = 80,
  APP_EXIT_TERMINATED = 255,
};
// The process exit code of an exit status or service exit value.
int AppExitCode(int status);

// What the program hands the entry: the kernel hooks of the start-up.
struct AppEntryHooks {
  void (*InitHook)() = nullptr;
  void (*StartHook)(void* arg) = nullptr;
  void (*WatchdogHook)(void* arg) = nullptr;  // non-null switches the watchdog on
};

// The whole entry; returns the process exit code.
int AppEntryMain(int argc, char** argv, const AppEntryHooks& hooks);
// The service run: reports start-up and readiness to the service manager, runs the
// kernel until the manager asks for a stop (SIGTERM) or the kernel asks the process to
// end, and returns the exit code (0, or 80 after the kernel's request). Call it before
// any thread is started: it blocks the control signals.
int AppServiceMain(const AppEntryHooks& hooks);

// The start values of a run (KerStartParams filled for the kernel).
void AppRunPrepare(KerStartParams* params, const AppEntryHooks& hooks);
// The exit status of the run; the database layer sets -1 for its terminate request.
void AppSetExitStatus(int status);
int AppGetExitStatus();

// Where a service-control command acts and prints.
struct AppServiceControl {
  tarv::platform::service::ServiceManager* Manager = nullptr;
  std::FILE* Out = stdout;
  std::string ProgramPath;  // absolute path of the program the service runs
  // Pause between status queries while waiting; zero: a tenth of the wait hint, clamped
  // to 1..10 s.
  std::chrono::milliseconds Poll{0};
  std::chrono::milliseconds WaitHint{3000};   // how long a pending state may last
  std::chrono::milliseconds StopLimit{5000};  // --svc-stop gives up after this
  // The manager only writes unit files (systemd does not run here): the commands that
  // change the unit say that nothing else happened.
  bool UnitFilesOnly = false;
};

// The command of one word; -1 when the word is no service-control command.
int AppServiceCommand(const std::string& word, AppServiceControl& control);
int AppSvcInstall(AppServiceControl& control);
int AppSvcUninstall(AppServiceControl& control);
int AppSvcStart(AppServiceControl& control);
int AppSvcStop(AppServiceControl& control);
int AppSvcQuery(AppServiceControl& control);
// 2 automatic, 3 demand, 4 disabled.
int AppSvcSetStartType(AppServiceControl& control, int startType);

// The help text.
void AppPrintHelp(std::FILE* out);
