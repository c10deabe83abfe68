// Starting test node processes on loopback: a free port and a node whose stdout comes back on a pipe.
// Shared by the two-node test and the message-bus benchmark.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace msgbtest {

// A loopback port that was free a moment ago, taken below the kernel's range of ephemeral ports:
// there the port of some other test's outgoing connection could take it before the node listens.
inline uint16_t FreePort() {
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = uint16_t(20000 + random() % 12000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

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
