// Loopback peer processes of the web tests: a child started with argv and ended with the
// object, and whether a loopback TCP port takes connections.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peertest {

// The live processes of a session (from /proc).
inline std::vector<pid_t> SessionMembers(pid_t session) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (!proc) return members;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    // Read with plain calls: a process that ends between the open and the read fails the read
    // (ESRCH), which a stream buffer's iterator would throw out of the caller.
    int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) continue;
    std::string stat(buf, size_t(n));
    size_t commEnd = stat.rfind(')');
    if (commEnd == std::string::npos) continue;
    // After "pid (comm) ": state ppid pgrp session.
    std::istringstream fields(stat.substr(commEnd + 2));
    std::string state;
    long ppid = 0, group = 0, sid = 0;
    if (fields >> state >> ppid >> group >> sid && state != "Z" && sid == session) members.push_back(pid_t(pid));
  }
  closedir(proc);
  return members;
}

// A child process started with argv (looked up in PATH), sent StopSignal and reaped by Stop or with
// the object. Started with StartSession it leads a session of its own (a browser driver and its
// browser stay in it): Stop then waits up to graceMs for it to end by itself, signals its process
// group, gives it up to 30 s to end, ends whatever of the session is still alive after it with
// SIGKILL and returns how many such processes there were.
struct Child {
  pid_t Pid = -1;
  bool OwnSession = false;
  int StopSignal = SIGTERM;
  explicit Child(int stopSignal = SIGTERM) : StopSignal(stopSignal) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Start(const std::vector<std::string>& args) { Spawn(args, false); }
  void StartSession(const std::vector<std::string>& args) { Spawn(args, true); }
  int Stop(int graceMs = 0) {
    if (Pid <= 0) return 0;
    if (!OwnSession) {
      kill(Pid, StopSignal);
      waitpid(Pid, nullptr, 0);
      Pid = -1;
      return 0;
    }
    const pid_t session = Pid;
    auto reaped = [&] { return waitpid(session, nullptr, WNOHANG) == session; };
    bool ended = WaitGone(reaped, graceMs);
    if (!ended) {
      kill(-session, StopSignal);
      ended = WaitGone(reaped, 30000);
    }
    if (!ended) {
      kill(-session, SIGKILL);
      waitpid(session, nullptr, 0);
    }
    Pid = -1;
    std::vector<pid_t> left = SessionMembers(session);
    for (pid_t p : left) kill(p, SIGKILL);
    WaitGone([&] { return SessionMembers(session).empty(); }, 10000);
    return int(left.size());
  }
  ~Child() { Stop(); }

 private:
  void Spawn(const std::vector<std::string>& args, bool ownSession) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    int rc = posix_spawnp(&Pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    OwnSession = ownSession;
    ASSERT_EQ(0, rc);
  }
  // Polls done until it holds or timeoutMs passed (a safety net for processes that hang).
  template <typename F>
  static bool WaitGone(F done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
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
