// ServiceHost: the control requests arrive as signals (read through a signalfd) and the
// progress reports leave through sd_notify.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/service/service.h"

namespace tarv::platform::service {

namespace {
// Turns process signals into control requests and passes progress texts on to systemd. open blocks
// the control signals and creates a signalfd for the same set, wait reads one signal at a time
// from it, and the report functions send sd_notify messages. This set is used for both steps
// because a signalfd only yields signals that are blocked; an unblocked one would take its normal
// effect, which for these four ends the process.
sigset_t control_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) ::sigaddset(&set, sig);
  return set;
}

// Without a notification socket in the environment sd_notify does nothing. The 0 keeps that
// variable set, so later reports still get through.
void notify(const std::string& message) { ::sd_notify(0, message.c_str()); }
}  // namespace

Result<ServiceHost> ServiceHost::open() {
  sigset_t set = control_signals();
  // The mask applies to the calling thread and is inherited by threads it starts afterwards.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return Error{Errc::io_error, std::string("cannot block control signals: ") + std::strerror(err)};
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Error{Errc::io_error, std::string("signalfd: ") + std::strerror(errno)};
  return ServiceHost(fd);
}

// -1 marks the moved-from host as owning nothing, so its destructor closes nothing.
ServiceHost::ServiceHost(ServiceHost&& other) noexcept
    : signal_fd_(std::exchange(other.signal_fd_, -1)) {}

ServiceHost& ServiceHost::operator=(ServiceHost&& other) noexcept {
  // The descriptor held before ends up in the other host, whose destructor closes it.
  std::swap(signal_fd_, other.signal_fd_);
  return *this;
}

ServiceHost::~ServiceHost() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

bool ServiceHost::started_by_service_manager() {
  // systemd gives every service process an invocation id; a program started from a
  // shell inside a service would inherit it, but its parent is not the manager.
  const char* id = std::getenv("INVOCATION_ID");
  return id && *id && ::getppid() == 1;
}

void ServiceHost::report_running() const { notify("READY=1\nSTATUS=running"); }
void ServiceHost::report_paused() const { notify("STATUS=paused"); }
void ServiceHost::report_stopping() const { notify("STOPPING=1\nSTATUS=stopping"); }
void ServiceHost::report_status(std::string_view text) const {
  notify("STATUS=" + std::string(text));
}

Result<std::optional<Control>> ServiceHost::wait(
    std::optional<std::chrono::milliseconds> timeout) const {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  while (true) {
    // Reading comes before the deadline check, so a waiting request is returned even with a
    // time-out of 0. Equal signals that arrive before a read merge into one.
    signalfd_siginfo info{};
    ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      switch (info.ssi_signo) {
        case SIGUSR1:
          return std::optional<Control>(Control::pause);
        case SIGUSR2:
          return std::optional<Control>(Control::resume);
        default:
          return std::optional<Control>(Control::stop);
      }
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return Error{Errc::io_error, std::string("signalfd: ") + std::strerror(errno)};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return std::optional<Control>{};
      wait_ms = static_cast<int>(left.count());
    }
    // The result of poll is not needed: after a signal, a time-out or an interruption the loop
    // reads again and measures the time left against the fixed deadline.
    pollfd p{signal_fd_, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
}

}  // namespace tarv::platform::service
