// The service program: the command line and the service handler.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "renovo/cmd/agent/agent.h"
#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"

namespace renovo::agent {
namespace svc = tarv::platform::service;
namespace evl = tarv::platform::eventlog;
using namespace std::chrono_literals;

namespace {

// Each event written here carries this one id, so entries differ only in level and text.
constexpr std::uint32_t kEventID = 1;
constexpr auto kControlTimeout = 10s;
// The warning in RunService spells this delay out as "10 minutes", so the two must change
// together.
constexpr auto kUnexpectedErrorDelay = 10min;
constexpr auto kAgentStopTimeout = 30s;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string UsageText(const std::string& message, const std::string& program) {
  return errors::Sprintf(
      "%s\n\nusage: %s <command>\n       where <command> is one of\n       install, remove, debug, start, "
      "stop, "
      "pause or continue.\n",
      message, program);
}

// The standard logger's prefix: date and time.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // With a four-digit year this gives 20 characters, including the trailing space that separates
  // it from the message, so 32 bytes also hold the terminator.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string Text(const svc::Error& e) {
  return e.message;
}

// Settings of the environment that an installed service keeps, so that it finds the same
// registry and folders as the command that installed it.
std::map<std::string, std::string> ServiceEnvironment() {
  std::map<std::string, std::string> env;
  // A variable that is not set is left out instead of being stored as empty. The values are those
  // at the time of the install command.
  for (const char* name :
       {"TARV_REGISTRY_ROOT", "TARV_RENOVO_DATA_DIR", "TARV_RENOVO_LOG_DIR", "TARVRENOVOAGENT_LOG_LEVEL"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// A query that fails for whatever reason counts as "not there yet" and lets the install go on. The
// manager may still answer already_exists, for instance when another install came first, and that
// gets the same text as the early check.
errors::Error InstallService(svc::ServiceManager& m, const std::string& name, const std::string& exePath) {
  if (exePath.empty()) return errors::New("could not find the program's own path");
  if (m.query(name).ok()) return errors::Errorf("service %s already exists", name);
  svc::ServiceConfig config;
  config.name = name;
  config.display_name = std::string(kServiceDescription);
  config.command = {exePath, "is", "auto-started"};
  config.start_type = svc::StartType::demand;
  config.restart_after_failure = kRestartAfterFailure;
  // Matches RunService, which itself reports when it is running, through the service host.
  config.reports_ready = true;
  config.environment = ServiceEnvironment();
  auto st = m.install(config);
  if (!st) {
    if (st.error().code == svc::Errc::already_exists)
      return errors::Errorf("service %s already exists", name);
    return errors::New(Text(st.error()));
  }
  return {};
}

// A failed query is reported as "not installed" whatever its cause, and the service is not stopped
// here before it is removed.
errors::Error RemoveService(svc::ServiceManager& m, const std::string& name) {
  if (!m.query(name).ok()) return errors::Errorf("service %s is not installed", name);
  auto st = m.remove(name);
  if (!st) return errors::New(Text(st.error()));
  return {};
}

errors::Error StartService(svc::ServiceManager& m, const std::string& name) {
  if (auto q = m.query(name); !q) return errors::Errorf("could not access service: %v", Text(q.error()));
  auto st = m.start(name);
  if (!st) return errors::Errorf("could not start service: %v", Text(st.error()));
  return {};
}

// Sends a control and then polls until the service reports the target state, so success means that
// the change has happened, not just that it was asked for. Command 1 stops, 2 pauses and other
// values resume; the number also appears in the error text.
errors::Error ControlService(svc::ServiceManager& m, const std::string& name, int command,
                             svc::State target) {
  if (auto q = m.query(name); !q) return errors::Errorf("could not access service: %v", Text(q.error()));
  svc::Status sent = command == 1 ? m.stop(name) : command == 2 ? m.pause(name) : m.resume(name);
  if (!sent) return errors::Errorf("could not send control=%d: %v", command, Text(sent.error()));
  const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
  for (;;) {
    auto status = m.query(name);
    if (!status) return errors::Errorf("could not retrieve service status: %v", Text(status.error()));
    if (status->state == target) return {};
    // The deadline is checked after the state, so at least one query is made and a target reached
    // during the last sleep still counts. The steady clock keeps the limit of 10 s free of changes
    // to the system time.
    if (std::chrono::steady_clock::now() > deadline) {
      return errors::Errorf("timeout waiting for service to go to state=%d", static_cast<int>(target));
    }
    std::this_thread::sleep_for(300ms);
  }
}

}  // namespace

// Returns 0 on success, 1 when a valid command failed and 2 for wrong usage. args[0] is the
// program name, so the command is args[1]; further words are ignored. The debug command returns
// the exit code of RunService and does not use the manager.
int RunCommandLine(const std::vector<std::string>& args, svc::ServiceManager& manager,
                   const std::string& exePath, std::ostream& err) {
  const std::string program = args.empty() ? "TARVRenovoAgent" : args[0];
  if (args.size() < 2) {
    err << UsageText("no command specified", program);
    return 2;
  }
  // Lower-casing makes "INSTALL" work like "install", and messages show the command in this form.
  const std::string command = Lower(args[1]);
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << UsageText("Runs and manages the " + SvcName() + " service.", program);
    return 0;
  }
  const std::string name = SvcName();
  errors::Error failure;
  if (command == "install") {
    failure = InstallService(manager, name, exePath);
  } else if (command == "remove") {
    failure = RemoveService(manager, name);
  } else if (command == "debug") {
    return RunService(true);
  } else if (command == "start") {
    failure = StartService(manager, name);
  } else if (command == "stop") {
    failure = ControlService(manager, name, 1, svc::State::stopped);
  } else if (command == "pause") {
    failure = ControlService(manager, name, 2, svc::State::paused);
  } else if (command == "continue") {
    failure = ControlService(manager, name, 3, svc::State::running);
  } else {
    err << UsageText(errors::Sprintf("invalid command %s", command), program);
    return 2;
  }
  if (!failure.ok()) {
    err << Now() << errors::Sprintf("failed to %s %s: %v", command, name, failure) << "\n";
    return 1;
  }
  return 0;
}

// Runs the agent on its own thread while this thread answers control requests until a stop request
// or a host error. Returns 0 after a requested stop, and 1 when the host cannot be opened or its
// wait fails.
int RunService(bool debug) {
  const std::string name = SvcName();
  auto sink = debug ? std::shared_ptr<evl::Sink>(std::make_shared<evl::ConsoleSink>(std::cout))
                    : std::shared_ptr<evl::Sink>(std::make_shared<evl::SyslogSink>());
  evl::EventLog elog(name, sink);
  elog.info(kEventID, errors::Sprintf("starting %s service", name));
  // Before any thread starts: the control signals are taken by the host from here on.
  auto host = svc::ServiceHost::open();
  if (!host) {
    elog.error(kEventID, errors::Sprintf("%s service failed: %v", name, host.error().message));
    return 1;
  }

  // The agent thread holds references to stop and elog, so this function must not return while
  // that thread runs: it either joins it or ends the process.
  std::stop_source stop;
  auto agentDone = std::make_shared<std::atomic<bool>>(false);
  std::thread agentThread([&, agentDone] {
    // A std::thread cannot be joined with a time limit, so this flag tells the main thread when
    // joining will be quick. Setting it in a destructor covers early returns and unwinding as
    // well.
    struct MarkDone {
      std::shared_ptr<std::atomic<bool>> done;
      ~MarkDone() { *done = true; }
    } markDone{agentDone};
    log::RecoverIfPanicAndExitGracefully("agent", [&] {
      elog.info(kEventID, "Starting RenovoAgent");
      errors::Error err = Run(stop.get_token());
      if (err.ok()) {
        elog.info(kEventID, "RenovoAgent was stopped");
        log::Infof("RenovoAgent was stopped");
        return;
      }
      const std::string text =
          errors::Sprintf("Unexpected error: %s, will shut down RenovoAgent in 10 minutes...", err);
      elog.warning(kEventID, text);
      log::Warnf("%s", text);
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, so wait_for returns false both after a stop request and after
      // the full delay; stop_requested tells the two apart. The mutex and condition variable are
      // local because nothing else notifies them.
      if (cv.wait_for(lock, stop.get_token(), kUnexpectedErrorDelay, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
      elog.warning(kEventID, "Shutting down RenovoAgent");
      log::Fatal(errors::Sprintf("Shutdown RenovoAgent due to unexpected error: %s", err));
    });
  });

  host->report_running();
  auto tick = 500ms;
  errors::Error failure;
  for (;;) {
    auto request = host->wait(tick);
    if (!request) {
      // A broken host still goes through the orderly shutdown below; the error is kept and
      // reported after the agent has ended.
      failure = errors::New(request.error().message);
      break;
    }
    if (!request->has_value()) continue;
    if (**request == svc::Control::stop) break;
    // Pausing changes the reported state and lengthens the wait from 500 ms to 2 s; the agent
    // thread is not told about it.
    if (**request == svc::Control::pause) {
      host->report_paused();
      tick = 2s;
    } else {
      host->report_running();
      tick = 500ms;
    }
  }
  elog.info(kEventID, name + "-0");
  // Also wakes an agent thread that sits in its ten-minute wait after an error.
  stop.request_stop();
  host->report_stopping();
  // The agent finishes its running pass and flushes its logs. A pass that waits for a program
  // which in turn waits for this service to stop (the agent's own uninstaller) would never
  // finish, so the wait is bounded.
  const auto deadline = std::chrono::steady_clock::now() + kAgentStopTimeout;
  while (!*agentDone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // Returning here would destroy a joinable std::thread, which calls std::terminate, and would
  // take away locals that the thread still uses. _Exit skips destructors and exit handlers, so the
  // logs are waited for first.
  if (!*agentDone) {
    elog.warning(kEventID, "RenovoAgent did not stop in time, ending the process");
    log::WaitForLogging();
    std::_Exit(0);
  }
  agentThread.join();
  if (!failure.ok()) {
    elog.error(kEventID, errors::Sprintf("%s service failed: %v", name, failure));
    return 1;
  }
  elog.info(kEventID, errors::Sprintf("%s service stopped", name));
  return 0;
}

}  // namespace renovo::agent
