// Loopback peer processes of the web tests: a child started with argv and ended with the
// object, and whether a loopback TCP port takes connections.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace peertest {

// A child process started with argv (looked up in PATH), sent StopSignal and reaped by Stop or with
// the object.
struct Child {
  pid_t Pid = -1;
  int StopSignal = SIGTERM;
  explicit Child(int stopSignal = SIGTERM) : StopSignal(stopSignal) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(0, posix_spawnp(&Pid, argv[0], nullptr, nullptr, argv.data(), environ));
  }
  void Stop() {
    if (Pid <= 0) return;
    kill(Pid, StopSignal);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  ~Child() { Stop(); }
};

inline bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace peertest
