// Runs a program for a test: a given environment on top of the test's own,
// standard output and error captured, a time limit, and signals on request.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace keyfold::testproc {

struct Outcome {
  int exitCode = -1;  // -1: killed by a signal or timed out
  std::string out, err;
};

class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::filesystem::path& workDir)
      : outFile_(workDir / (".proc-out-" + std::to_string(NextId()))),
        errFile_(workDir / (".proc-err-" + std::to_string(NextId()))) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(workDir.c_str());
      if (!std::freopen(outFile_.c_str(), "w", stdout) || !std::freopen(errFile_.c_str(), "w", stderr))
        std::_Exit(126);
      for (const auto& [k, v] : env) {
        if (v == "\x01unset") {
          ::unsetenv(k.c_str());
        } else {
          ::setenv(k.c_str(), v.c_str(), 1);
        }
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      std::_Exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int signal) const { ::kill(pid_, signal); }
  // Whether the program has not ended yet; an ended one is reaped and its status kept for Wait.
  bool Running() {
    if (done_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    done_ = true;
    return false;
  }

  Outcome Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    Outcome outcome;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && ::waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done_ = true;
    if (WIFEXITED(status_)) outcome.exitCode = WEXITSTATUS(status_);
    outcome.out = Read(outFile_);
    outcome.err = Read(errFile_);
    return outcome;
  }

  // Output files are per process, so programs running side by side never share one.
  static int NextId() {
    static int id = 0;
    return ++id;
  }

  static std::string Read(const std::filesystem::path& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path outFile_, errFile_;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

// A marker value for env maps: remove the variable.
inline const std::string kUnset = "\x01unset";

}  // namespace keyfold::testproc
