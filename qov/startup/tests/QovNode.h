// A QovPro console run under its own folder with its own database on the test cluster, for tests
// that use the program from outside: its ini file, install, start and kill.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/bus/msgb/tests/NodeProcess.h"

namespace qovtest {

namespace fs = std::filesystem;

// One node: a QovPro console run under its own folder with its own database.
class QovNode {
 public:
  // extraIni: further ini sections, lines ended by "\r\n".
  QovNode(const fs::path& home, const ClusterInfo& cluster, const std::string& db, const std::string& extraIni = "")
      : home_(home), db_(db) {
    fs::create_directories(home_);
    fs::path ini = home_ / "programdata" / "TARV" / "TARV Chorvel Pro" / "Manager" / "QovPro.ini";
    fs::create_directories(ini.parent_path());
    std::ofstream(ini) << "[PostgreSQL]\r\nAddr=127.0.0.1\r\nPort=" << cluster.Port << "\r\nUser=postgres\r\nPassword="
                       << cluster.Password << "\r\nDbName=" << db << "\r\n[MsgB]\r\nStoreConInfo=1\r\n" << extraIni;
    Run({"--app-install"}, true);
  }
  ~QovNode() { Kill(); }

  void Start() { Run({"--app-start"}, false); }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

 private:
  fs::path home_;
  std::string db_;
  pid_t pid_ = -1;
  int stdin_ = -1;

  void Run(const std::vector<std::string>& args, bool wait) {
    std::string program = QOVPRO_PROGRAM;
    int in[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      int log = open((home_ / "console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      chdir(home_.c_str());
      setenv("TARV_REGISTRY_ROOT", (home_ / "registry").c_str(), 1);
      setenv("TARV_PROGRAMDATA", (home_ / "programdata").c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    if (wait) {
      close(in[1]);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "QovPro --app-install";
      return;
    }
    pid_ = pid;
    stdin_ = in[1];  // held open: the console run ends at the end of its input
  }
};

}  // namespace qovtest
