/*
 * Spawns a program with posix_spawn and turns its end into an exit code, while a reader thread
 * gathers its standard error. Start makes the pipe and hands the read end to the constructor,
 * whose thread reads it until end of file and closes it. Wait reaps the child and then joins that
 * thread, which is why StdErr needs no lock afterwards. Signal and Wait meet at reaped_ under the
 * mutex, and destroying a child that was not waited for kills and reaps it first.
 */
#include "keyfold/cmd/launcher/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace keyfold::launcher {

util::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& path,
                                                                const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return util::Errorf("pipe: {}", std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // dup2 leaves descriptor 2 without close-on-exec, so it survives the exec while both original
  // pipe descriptors close through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  // The launcher blocks its stop signals for its watcher thread; the child starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these three are put back to their default
  // action explicitly.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    return util::Errorf("fork/exec {}: {}", path, std::strerror(rc));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipeFds[0]));
}

ChildProcess::ChildProcess(pid_t pid, int stderrFd) : pid_(pid) {
  drain_ = std::thread([this, stderrFd] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(stderrFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file, reached once no write end is open; Start closes the launcher's own
      // copy for that reason.
      if (n <= 0) break;
      stderr_.append(buffer, static_cast<size_t>(n));
    }
    ::close(stderrFd);
  });
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  if (drain_.joinable()) drain_.join();
}

util::Result<int> ChildProcess::Wait() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // Saved at once, because the lock and the join below may overwrite errno.
  int waitError = errno;
  {
    std::lock_guard lock(mutex_);
    reaped_ = true;
  }
  // The pipe closes when the child and everything it started have let go of it.
  if (drain_.joinable()) drain_.join();
  if (got < 0) return util::Errorf("wait: {}", std::strerror(waitError));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void ChildProcess::Signal(int signal) {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, signal);
}

}  // namespace keyfold::launcher
