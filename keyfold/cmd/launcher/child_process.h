// Child processes of the launcher: started with standard input and output on
// /dev/null, the launcher's environment and working directory, and standard
// error drained into memory by a thread while the child runs, so a child
// that writes much never blocks on a full pipe.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyfold::launcher {

class ChildProcess {
 public:
  static util::Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                                           const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the end: the exit code, -1 when a signal ended the child, or an
  // error when waiting failed. Standard error is complete afterwards.
  util::Result<int> Wait();
  // Sends the signal unless the child was already reaped; the outcome is ignored.
  void Signal(int signal);
  // What the child wrote to standard error; read after Wait.
  const std::string& StdErr() const { return stderr_; }

 private:
  ChildProcess(pid_t pid, int stderrFd);

  pid_t pid_;
  std::mutex mutex_;  // guards reaped_ against Signal from the interrupt thread
  bool reaped_ = false;
  std::string stderr_;
  std::thread drain_;
};

}  // namespace keyfold::launcher
