#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// ctest names the build folder; run by hand, the test falls back to the folder it was built in.
std::string BuildDir() {
  const char* dir = std::getenv("TARV_BUILD_DIR");
  return dir && *dir ? dir : TARV_BUILD_DIR_DEFAULT;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 36 characters of upper-case hexadecimal digits in groups of 8-4-4-4-12.
bool UpperUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The value of [KerNode] Uuid in an ini text; empty when there is none.
std::string NodeUuid(const std::string& ini) {
  size_t at = ini.find("[KerNode]\r\nUuid=");
  return at == std::string::npos ? std::string() : ini.substr(at + 16, 36);
}

// The program QovPro run as a child with its own registry store and program-data folder.
class QovProcess {
 public:
  // withStderr: the error output joins the output that Output() returns.
  QovProcess(const fs::path& home, std::vector<std::string> args, bool withStderr = false) {
    std::string program = BuildDir() + "/bin/QovPro";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "TARV_REGISTRY_ROOT=", 19) && strncmp(*e, "TARV_PROGRAMDATA=", 17)) env.push_back(*e);
    env.push_back("TARV_REGISTRY_ROOT=" + (home / "registry").string());
    env.push_back("TARV_PROGRAMDATA=" + (home / "programdata").string());
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (withStderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~QovProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }

  void Type(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size()));
  }
  void Signal(int signal) { kill(pid_, signal); }
  // No core file from this child whatever the crash settings say.
  void NoCoreFile() {
    rlimit none{0, 0};
    prlimit(pid_, RLIMIT_CORE, &none, nullptr);
  }
  void CloseInput() {
    close(input_);
    input_ = -1;
  }
  // The exit code, or -1 while it still runs after `ms`.
  int WaitExit(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string Output() {
    std::string text;
    char buffer[4096];
    pollfd p{output_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, size_t(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
};

class ConsoleRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qov-console-XXXXXX";
    home_ = mkdtemp(pattern);
    QovProcess install(home_, {"--app-install"});
    ASSERT_EQ(install.WaitExit(10000), 0) << install.Output();
  }
  void TearDown() override {
    QovProcess uninstall(home_, {"--app-uninstall"});
    EXPECT_EQ(uninstall.WaitExit(10000), 0);
    fs::remove_all(home_);
  }
  fs::path Ini() { return home_ / "programdata/TARV/TARV Chorvel Pro/Manager/QovPro.ini"; }

  // Waits until the running program has saved its first ini file.
  bool WaitForIni() {
    for (int i = 0; i < 1000; ++i) {
      if (Slurp(Ini()).find("ConTimeout=") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path home_;
};

TEST_F(ConsoleRunTest, QAloneEndsTheRunAndTheIniListsTheSettingsInUse) {
  QovProcess run(home_, {"--app-start"});
  ASSERT_TRUE(WaitForIni());
  run.Type("quit\n");
  run.Type("x\n");
  EXPECT_EQ(run.WaitExit(500), -1);  // only "q" or "Q" alone ends it
  run.Type("q\n");
  ASSERT_EQ(run.WaitExit(10000), 0);
  EXPECT_EQ(run.Output().rfind("TARV Chorvel Pro 5.0.51\n\n", 0), 0u);

  const std::string ini = Slurp(Ini());
  EXPECT_TRUE(UpperUuid(NodeUuid(ini))) << ini;
  EXPECT_NE(ini.find("[CertLoader]\r\nEnabled=0\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[PostgreSQL]\r\nPort=5432\r\nAddr=127.0.0.1\r\nUser=postgres\r\nPassword=9468\r\n"
                     "DbName=qovpro\r\nMaxCon=20\r\nConTimeout=1\r\n"),
            std::string::npos)
      << ini;
  for (size_t at = ini.find('\n'); at != std::string::npos; at = ini.find('\n', at + 1))
    ASSERT_EQ(ini[at - 1], '\r') << "a line without CR at " << at;
  // It holds the database password: readable by its owner only.
  EXPECT_EQ(fs::status(Ini()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConsoleRunTest, NodeIdentityIsKeptAndEndOfInputEndsTheRun) {
  std::string first;
  {
    QovProcess run(home_, {"--app-start"});
    ASSERT_TRUE(WaitForIni());
    run.Type("Q\n");
    ASSERT_EQ(run.WaitExit(10000), 0);
    first = Slurp(Ini());
  }
  QovProcess again(home_, {"--app-start"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  again.CloseInput();
  ASSERT_EQ(again.WaitExit(10000), 0);
  const std::string node = NodeUuid(first);
  EXPECT_TRUE(UpperUuid(node)) << first;
  EXPECT_EQ(NodeUuid(Slurp(Ini())), node);
}

TEST_F(ConsoleRunTest, OverlongLineOrTerminationSignalEndsTheRun) {
  {
    QovProcess run(home_, {"--app-start"});
    ASSERT_TRUE(WaitForIni());
    run.Type(std::string(200, 'z') + "\n");  // longer than the console buffer
    EXPECT_EQ(run.WaitExit(10000), 0);
  }
  fs::remove(Ini());  // the next run saves a fresh one once it runs
  QovProcess run(home_, {"--app-start"});
  ASSERT_TRUE(WaitForIni());
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10000), 0);  // an orderly stop, not a kill
}

// A program's whole standard output after it ended.
std::string RunTool(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  return text + "\nexit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The files in a folder whose names hold `part`.
std::vector<fs::path> FilesNamed(const fs::path& folder, const std::string& part) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().find(part) != std::string::npos) found.push_back(entry.path());
  return found;
}

class DiagnosticsRunTest : public ConsoleRunTest {
 protected:
  fs::path Manager() { return home_ / "programdata/TARV/TARV Chorvel Pro/Manager"; }
  fs::path TraceFolder() { return Manager() / "Trace"; }

  // The listing of the run's trace file so far (empty while there is none).
  std::string TraceListing() {
    const std::vector<fs::path> traces = FilesNamed(TraceFolder(), ".bin");
    return traces.size() == 1 ? RunTool(BuildDir() + "/bin/qov-trace-read '" + traces[0].string() + "'") : "";
  }

  // Quits once the start has gone through ("QovPro: running") and, when given, once the trace file
  // holds `traced`: the threads go on with their start after that line, and a quit ends them
  // wherever they are.
  void RunAndQuit(const std::string& traced = "") {
    QovProcess run(home_, {"--app-start"});
    std::string said;
    for (int i = 0; i < 6000 && said.find("QovPro: running") == std::string::npos; ++i) {
      said += run.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(said.find("QovPro: running"), std::string::npos) << said;
    if (!traced.empty()) {
      bool seen = false;
      for (int i = 0; i < 300 && !seen; ++i) {
        seen = TraceListing().find(traced) != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(seen) << traced;
    }
    run.Type("q\n");
    ASSERT_EQ(run.WaitExit(10000), 0) << said << run.Output();
  }
};

TEST_F(DiagnosticsRunTest, ConsoleRunLeavesReadableTraceFilesAndTheSwitchFile) {
  RunAndQuit();
  const std::vector<fs::path> traces = FilesNamed(TraceFolder(), ".bin");
  ASSERT_EQ(traces.size(), 1u);
  const std::string name = traces[0].filename().string();
  EXPECT_TRUE(name == "QovPro000.bin" || name == "QovPro001.bin") << name;
  EXPECT_EQ(fs::status(traces[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(TraceFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The file parses to its end, starts with the intro and holds the kernel's state changes.
  const std::string listing = RunTool(BuildDir() + "/bin/qov-trace-read '" +
                                      traces[0].string() + "'");
  EXPECT_NE(listing.find("\nexit=0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\nintro "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" KER_STATE "), std::string::npos) << listing;

  EXPECT_EQ(Slurp(Manager() / "TraceIds.txt"), "Head:EnableAll");
  const std::string ini = Slurp(Ini());
  EXPECT_NE(ini.find("\r\nstore_in_file=1\r\none_file_size=40000000\r\nall_files_size=800000000\r\n"),
            std::string::npos)
      << ini;
  EXPECT_NE(ini.find("\r\nTraceFilePrefix=" + (TraceFolder() / "QovPro").string() + "\r\n"),
            std::string::npos)
      << ini;
}

TEST_F(DiagnosticsRunTest, ResourceManagerStartsSecondWithTheNullEndpointRegistered) {
  RunAndQuit(" CDRI3_RM_RESOURCE CREATE type NULL_ENDPOINT of Cdri3RmQovPro at Cdri3RmQovPro");
  const std::vector<fs::path> traces = FilesNamed(TraceFolder(), ".bin");
  ASSERT_EQ(traces.size(), 1u);
  const std::string listing = RunTool(BuildDir() + "/bin/qov-trace-read '" +
                                      traces[0].string() + "'");
  EXPECT_NE(listing.find("Cdri3RmQovPro"), std::string::npos) << listing;
  // The registration goes out and is confirmed.
  EXPECT_NE(listing.find(" CDRI3_RM.REGISTER_PVD_RESOURCE_REQ "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" CDRI3_RM.REGISTER_PVD_RESOURCE_CONF "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" CDRI3_RM_RESOURCE CREATE type NULL_ENDPOINT of Cdri3RmQovPro at Cdri3RmQovPro"),
            std::string::npos)
      << listing;
}

TEST_F(DiagnosticsRunTest, CrashIsReportedAndPackedAtTheNextStartOnlyOnce) {
  RunAndQuit();       // a trace file from before the crash
  fs::remove(Ini());  // saved anew once the next run runs
  {
    QovProcess run(home_, {"--app-start"});
    run.NoCoreFile();
    ASSERT_TRUE(WaitForIni());
    run.Signal(SIGSEGV);
    ASSERT_EQ(run.WaitExit(20000), 128 + SIGSEGV);  // ends with the original signal
  }
  const fs::path report = TraceFolder() / "QovPro_exception.txt";
  const std::string text = Slurp(report);
  EXPECT_NE(text.find("Modules:\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(report).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  RunAndQuit();
  std::vector<fs::path> archives = FilesNamed(TraceFolder(), "_exception_");
  ASSERT_EQ(archives.size(), 1u);
  // Member names are stored as they are in a zip file.
  const std::string zip = Slurp(archives[0]);
  EXPECT_NE(zip.find("QovPro_exception.txt"), std::string::npos);
  EXPECT_NE(zip.find("QovPro00"), std::string::npos);  // a trace file of the crashed run

  RunAndQuit();  // the same crash is not packed again; a restart archive is written instead
  EXPECT_EQ(FilesNamed(TraceFolder(), "_exception_").size(), 1u);
  EXPECT_FALSE(FilesNamed(TraceFolder(), "_restart_").empty());
}

TEST(ProgramEntryTest, HelpListsTheCommands) {
  char pattern[] = "/tmp/qov-help-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  QovProcess help(home, {"--help"});
  ASSERT_EQ(help.WaitExit(10000), 0);
  const std::string out = help.Output();
  EXPECT_EQ(out.rfind("TARV Chorvel Pro 5.0.51\n\nCommand line options:\n", 0), 0u) << out;
  EXPECT_NE(out.find("  --svc-enable-auto Enable auto start of this service\n"), std::string::npos);
  EXPECT_NE(out.find("  --help (-h)       Show this help\n\n"), std::string::npos);
  EXPECT_NE(out.find("Linux service manager"), std::string::npos);
  fs::remove_all(home);
}

TEST(ProgramEntryTest, UnknownWordsAreRefusedWithTheHelpText) {
  char pattern[] = "/tmp/qov-word-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  for (const char* word : {"--stat", "--svc-restart", "start"}) {
    QovProcess run(home, {word}, true);
    EXPECT_EQ(run.WaitExit(10000), 2) << word;
    const std::string out = run.Output();
    EXPECT_NE(out.find(std::string("unknown command line option ") + word + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Command line options:\n"), std::string::npos) << out;
  }
  fs::remove_all(home);
}

}  // namespace
