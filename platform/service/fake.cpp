// The in-memory ServiceManager for tests of programs that control services.
#include "platform/service/service.h"

namespace tarv::platform::service {

namespace {
// Keeps services in a mutex-guarded map, so a program that controls services can be tested without
// starting any process. Each operation takes the lock, looks the name up, answers through this
// helper when it is missing, and otherwise checks and changes the entry on the spot. An entry
// holds both the installed configuration and the status that query reports. set_state can put a
// service into a state that start, stop, pause and resume do not produce themselves, such as
// start_pending.
Error not_installed(std::string_view name) {
  return Error{Errc::not_installed, "service " + std::string(name) + " is not installed"};
}
}  // namespace

Status FakeServiceManager::install(const ServiceConfig& config) {
  if (config.name.empty() || config.command.empty())
    return Error{Errc::invalid_argument, "a service needs a name and a command"};
  std::lock_guard lock(mutex_);
  if (services_.count(config.name))
    return Error{Errc::already_exists, "service " + config.name + " already exists"};
  Entry entry{config, {}};
  // The start type lives in the configuration and in the status; start reads the copy in the
  // status, so the two must agree from the beginning.
  entry.status.start_type = config.start_type;
  services_.emplace(config.name, std::move(entry));
  return {};
}

Status FakeServiceManager::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  // The state is not looked at: a running service goes away together with its entry.
  services_.erase(it);
  return {};
}

Status FakeServiceManager::start(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  auto& status = it->second.status;
  // Tested before the state, so a service disabled while it runs answers disabled here, not
  // already_running.
  if (status.start_type == StartType::disabled)
    return Error{Errc::disabled, "service " + std::string(name) + " is disabled"};
  // Anything but stopped counts as running, including a start_pending or stop_pending set through
  // set_state.
  if (status.state != State::stopped)
    return Error{Errc::already_running, "service " + std::string(name) + " is already running"};
  status.state = State::running;
  return {};
}

Status FakeServiceManager::stop(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  if (it->second.status.state == State::stopped)
    return Error{Errc::not_active, "service " + std::string(name) + " is not running"};
  it->second.status.state = State::stopped;
  return {};
}

Status FakeServiceManager::pause(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  auto& state = it->second.status.state;
  // Pausing a paused service succeeds and changes nothing; the pending states are refused like
  // stopped.
  if (state != State::running && state != State::paused)
    return Error{Errc::not_active, "service " + std::string(name) + " is not running"};
  state = State::paused;
  return {};
}

Status FakeServiceManager::resume(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  auto& state = it->second.status.state;
  if (state != State::running && state != State::paused)
    return Error{Errc::not_active, "service " + std::string(name) + " is not running"};
  state = State::running;
  return {};
}

Status FakeServiceManager::set_start_type(std::string_view name, StartType type) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  // Both copies change together, and the state stays as it is: disabling a running service does
  // not stop it.
  it->second.config.start_type = type;
  it->second.status.start_type = type;
  return {};
}

Result<ServiceConfig> FakeServiceManager::config(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  return it->second.config;
}

Result<ServiceStatus> FakeServiceManager::query(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return not_installed(name);
  return it->second.status;
}

Result<std::vector<std::string>> FakeServiceManager::list() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The map is ordered by name, so the list comes out sorted.
  for (const auto& [name, entry] : services_) names.push_back(name);
  return names;
}

void FakeServiceManager::set_state(std::string_view name, State state) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  // An unknown name is ignored, since there is no result to report it through.
  if (it != services_.end()) it->second.status.state = state;
}

}  // namespace tarv::platform::service
