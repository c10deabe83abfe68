// platform/service: service control for the suite's server programs, on systemd.
//
// Two sides:
//  - ServiceManager installs, removes, starts, stops, pauses, continues, enables and
//    disables services and reports their state. SystemdManager writes a unit file into
//    a configurable folder and drives `systemctl`; FakeServiceManager keeps everything in
//    memory for tests.
//  - ServiceHost is used by a program that runs as a service: it tells whether the
//    process was started by the service manager, reports start-up, running, paused and
//    stopping to it (sd_notify), and turns the manager's requests into Control values
//    (stop: SIGTERM or SIGINT; pause: SIGUSR1; continue: SIGUSR2).
//
// Service names are the programs' own ("QovPro", "TARV Renovo Agent 1.4.3"); the unit
// file name is the name escaped for systemd plus ".service".
// No exception leaves this module: every fallible call returns a Result.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result/result.h"

namespace tarv::platform::service {

// Error numbers follow the service manager's error codes where one fits.
enum class Errc : int {
  access_denied = 5,
  invalid_argument = 87,
  io_error = 1117,
  request_timeout = 1053,   // the service did not reach the wanted state in time
  already_running = 1056,   // start of a service that is not stopped
  disabled = 1058,          // start of a disabled service
  not_active = 1062,        // stop, pause or continue of a service that is not running
  command_failed = 1066,    // systemctl missing or failing
  not_installed = 1060,
  already_exists = 1073,
};

struct Error {
  Errc code;
  std::string message;
};

template <class T>
using Result = BasicResult<T, Error>;
using Status = Result<void>;

// Numbered as the service manager numbers them.
enum class StartType { automatic = 2, demand = 3, disabled = 4 };
enum class State {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  paused = 7,
};

std::string_view state_name(State state);  // "STOPPED", "RUNNING", ...

struct ServiceConfig {
  std::string name;                  // service name, e.g. "QovPro"
  std::string display_name;          // shown to operators (the unit's Description)
  std::vector<std::string> command;  // absolute program path, then its arguments
  StartType start_type = StartType::demand;
  // Restart the program this long after it failed; nullopt: never.
  std::optional<std::chrono::milliseconds> restart_after_failure;
  // Exit statuses that end the program on purpose: no restart follows them.
  std::vector<int> no_restart_exit_statuses;
  // The program reports readiness through ServiceHost::report_running (a start waits
  // for it); otherwise the service counts as running once the program has started.
  bool reports_ready = false;
  std::string user;  // account to run as; empty: root
  std::map<std::string, std::string> environment;
  bool operator==(const ServiceConfig&) const = default;
};

struct ServiceStatus {
  State state = State::stopped;
  StartType start_type = StartType::demand;
  int pid = 0;        // main process, 0 when none
  int exit_code = 0;  // of the last run
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Errc::already_exists when a service of that name is installed.
  virtual Status install(const ServiceConfig& config) = 0;
  // Stops the service when it runs, then removes it. Errc::not_installed when missing.
  virtual Status remove(std::string_view name) = 0;
  // Errc::already_running, Errc::disabled, Errc::not_installed.
  virtual Status start(std::string_view name) = 0;
  // Returns once the service has stopped. Errc::not_active when it does not run.
  virtual Status stop(std::string_view name) = 0;
  // Pause and continue are requests to the program (ServiceHost); they return once sent.
  virtual Status pause(std::string_view name) = 0;
  virtual Status resume(std::string_view name) = 0;
  virtual Status set_start_type(std::string_view name, StartType type) = 0;
  virtual Result<ServiceConfig> config(std::string_view name) const = 0;
  virtual Result<ServiceStatus> query(std::string_view name) const = 0;
  // Names of all services installed through this manager.
  virtual Result<std::vector<std::string>> list() const = 0;
};

struct SystemdOptions {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // Looked up in PATH when it has no slash; then it counts only when systemd runs the
  // machine (a container without systemd has the program but no manager to talk to).
  // Without it, install, remove and set_start_type only write the unit files, and the
  // other operations fail with Errc::command_failed.
  std::filesystem::path systemctl = "systemctl";
};

// Unit files in options.unit_dir; every other operation runs systemctl.
std::unique_ptr<ServiceManager> make_systemd_manager(SystemdOptions options = {});

// The unit file name of a service name: systemd escaping plus ".service".
std::string unit_name(std::string_view service_name);

// In-memory stand-in: state changes happen at once; start runs nothing.
class FakeServiceManager final : public ServiceManager {
 public:
  Status install(const ServiceConfig& config) override;
  Status remove(std::string_view name) override;
  Status start(std::string_view name) override;
  Status stop(std::string_view name) override;
  Status pause(std::string_view name) override;
  Status resume(std::string_view name) override;
  Status set_start_type(std::string_view name, StartType type) override;
  Result<ServiceConfig> config(std::string_view name) const override;
  Result<ServiceStatus> query(std::string_view name) const override;
  Result<std::vector<std::string>> list() const override;

  // Sets a state directly, as a program of its own would (crash, slow start, ...).
  void set_state(std::string_view name, State state);

 private:
  struct Entry {
    ServiceConfig config;
    ServiceStatus status;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> services_;
};

// What the service manager asks of a running service.
enum class Control { stop, pause, resume };

// The running program's side. Create it early in main, before any thread starts: it
// blocks the control signals so that they are delivered to wait() only.
class ServiceHost {
 public:
  static Result<ServiceHost> open();
  ServiceHost(ServiceHost&&) noexcept;
  ServiceHost& operator=(ServiceHost&&) noexcept;
  ~ServiceHost();

  // True when the service manager started this process (not a console run).
  static bool started_by_service_manager();

  // Progress reports to the service manager; ignored in a console run.
  void report_running() const;
  void report_paused() const;
  void report_stopping() const;
  void report_status(std::string_view text) const;

  // Next request, or nullopt when `timeout` passed first (no time-out when nullopt).
  Result<std::optional<Control>> wait(std::optional<std::chrono::milliseconds> timeout) const;
  // Readable when a request is waiting, for callers with their own poll loop.
  int fd() const { return signal_fd_; }

 private:
  explicit ServiceHost(int signal_fd) : signal_fd_(signal_fd) {}
  int signal_fd_ = -1;
};

}  // namespace tarv::platform::service
