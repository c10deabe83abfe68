// zr-sip-net run as a child process for the tests that start it with options of their own (a
// database, TLS): free loopback ports, the start up to its "ready" line, the stop with its exit
// status, and shell commands with their output.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace sipnettool {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A shell command's standard output and error.
inline std::string Sh(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buffer[1024];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  return out;
}

struct ToolProcess {
  pid_t Pid = -1;
  int Out = -1;  // the tool's stdout

  // The next line the tool prints, or empty after ms.
  std::string Line(int ms) {
    std::string line;
    char c;
    pollfd p{Out, POLLIN, 0};
    while (poll(&p, 1, ms) == 1 && read(Out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // "zr-sip-net run" with the arguments (and the environment variable env, "NAME=VALUE", when
  // given); its "ready" line, or what it said instead.
  std::string Start(const std::vector<std::string>& args, const std::string& env = "") {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    Pid = fork();
    if (Pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      if (!env.empty()) putenv(strdup(env.c_str()));
      std::vector<std::string> all{SIP_NET_TOOL, "run"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    Out = out[0];
    return Line(60000);
  }
  // Stops the tool; false (with a failure) unless it ended with status 0.
  void Stop() {
    if (Out >= 0) close(Out);
    Out = -1;
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "zr-sip-net ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
};

}  // namespace sipnettool
