// Starting test node processes on loopback: a node whose stdout comes back on a pipe.
// Shared by the two-node test and the message-bus benchmark.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace msgbtest {

// Runs args (the program first) with its stdout on a pipe whose read end goes to *out, and its
// stderr to /dev/null when quiet, on the processors of cpus when given; -1 when no pipe could be made.
inline pid_t SpawnNode(const std::vector<std::string>& args, int* out, bool quiet, const cpu_set_t* cpus = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    if (quiet) dup2(open("/dev/null", O_WRONLY), 2);
    if (cpus) sched_setaffinity(0, sizeof *cpus, cpus);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  *out = fds[0];
  return pid;
}

}  // namespace msgbtest
