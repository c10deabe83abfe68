// Starting test node processes on loopback: a free port and a node whose stdout comes back on a pipe.
// Shared by the two-node test and the message-bus benchmark.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace msgbtest {

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  close(fd);
  return ntohs(sa.sin_port);
}

// Runs args (the program first) with its stdout on a pipe whose read end goes to *out, and its
// stderr to /dev/null when quiet; -1 when no pipe could be made.
inline pid_t SpawnNode(const std::vector<std::string>& args, int* out, bool quiet) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    if (quiet) dup2(open("/dev/null", O_WRONLY), 2);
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
