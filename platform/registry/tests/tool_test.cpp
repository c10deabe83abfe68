// tarv-reg as operators and scripts use it: a real child process per command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry/tests/test_support.h"

namespace tarv::platform::registry {
namespace {

// An exit_code of -1 means the child did not exit by itself, for example because a signal ended
// it.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Finds the tool relative to the running test binary, whatever the working directory: a test at
// build/tests/x leads to build/bin/tarv-reg.
std::string tool_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
          "tarv-reg")
      .string();
}

// Returns when read gives 0, which on a pipe happens only after every copy of the write end has
// been closed.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Starts the tool with its output on the given descriptors and returns without waiting. No shell
// is involved, so backslashes and quotes in the arguments arrive unchanged. If the exec fails, the
// child leaves with 127 through _exit, which skips the exit handlers inherited from the test
// process.
pid_t start(const std::vector<std::string>& args, int out_fd, int err_fd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    std::vector<char*> argv;
    std::string path = tool_path();
    argv.push_back(path.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

class ToolTest : public TempStore {
 protected:
  ToolRun run(std::vector<std::string> args) {
    // Options come before the command, and this one points the tool at the fixture's store, so
    // that reg() and the child see the same keys.
    args.insert(args.begin(), {"--root", root_.string()});
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    // The parent's copies of the write ends are closed right after the start. Otherwise read_all
    // would wait for an end of file that never comes.
    pid_t pid = start(args, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    ToolRun result;
    result.out = read_all(out[0]);
    result.err = read_all(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
};

constexpr const char* kKey = "HKLM\\SOFTWARE\\Tarv\\Tool";

TEST_F(ToolTest, AddQueryDeleteRoundTrip) {
  EXPECT_EQ(run({"add", kKey, "Version", "REG_SZ", "5.0.51"}).exit_code, 0);
  // 0x1f90 is 8080, which is how the queries below print it.
  EXPECT_EQ(run({"add", kKey, "Port", "REG_DWORD", "0x1f90"}).exit_code, 0);
  EXPECT_EQ(run({"add", kKey, "Hosts", "REG_MULTI_SZ", "a\\0b"}).exit_code, 0);
  EXPECT_EQ(run({"add", std::string(kKey) + "\\Sub", "Key", "REG_BINARY", "00ff"}).exit_code, 0);

  ToolRun one = run({"query", "hklm\\software\\tarv\\tool", "PORT"});
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.out, "8080\n");
  EXPECT_EQ(run({"query", kKey, "Hosts"}).out, "a\\0b\n");

  ToolRun all = run({"query", kKey});
  EXPECT_EQ(all.exit_code, 0);
  // Values come sorted by name, not in the order they were added, and subkeys follow as full
  // paths.
  EXPECT_EQ(all.out, std::string(kKey) + "\n"
                         "    Hosts    REG_MULTI_SZ    a\\0b\n"
                         "    Port    REG_DWORD    8080\n"
                         "    Version    REG_SZ    5.0.51\n" +
                         kKey + "\\Sub\n");

  EXPECT_EQ(run({"delete", kKey, "Version"}).exit_code, 0);
  EXPECT_EQ(run({"query", kKey, "Version"}).exit_code, 1);
  // Without a name the whole key goes, including Sub. The check after it looks at the result from
  // this process.
  EXPECT_EQ(run({"delete", kKey}).exit_code, 0);
  EXPECT_FALSE(reg().key_exists(kKey));
}

TEST_F(ToolTest, BadInputGivesAClearErrorAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Exit code 2 means the command line was wrong, 1 that a well-formed command failed. So an
  // unknown type gives 2, while -5 for a REG_DWORD gives 1.
  const Case cases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"add", kKey, "x", "REG_STRING", "1"}, 2, "unknown type \"REG_STRING\""},
      {{"add", kKey, "x", "REG_DWORD", "-5"}, 1, "invalid REG_DWORD data \"-5\""},
      {{"add", kKey, "x"}, 2, "add takes KEY NAME TYPE DATA"},
      {{"query", "HKLM\\Nope", "x"}, 1, "key HKLM\\Nope not found"},
      {{"delete", "HKLM"}, 1, "cannot delete the hive HKLM"},
  };
  for (const auto& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The add cases failed before anything was created, so not even an empty key remains.
  EXPECT_FALSE(reg().key_exists(kKey));
}

TEST_F(ToolTest, HelpDescribesEveryCommand) {
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* word : {"query KEY [NAME]", "add", "delete KEY [NAME]", "watch KEY", "REG_QWORD"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST_F(ToolTest, AddSecretMakesAPrivateKey) {
  EXPECT_EQ(run({"add", "--secret", kKey, "Secret", "REG_SZ", "x"}).exit_code, 0);
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "HKLM" / "SOFTWARE" / "Tarv" / "Tool" / ".values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ToolTest, WatchPrintsALinePerChangeFromAnotherProcess) {
  // App exists before the watch starts, so a write to it is reported as changed and not as
  // created.
  ASSERT_TRUE(reg().create_key(std::string(kKey) + "\\App").ok());
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // Uses start rather than run, because run waits for the child to exit and watch keeps going
  // until it is signalled.
  pid_t watcher = start({"--root", root_.string(), "watch", kKey}, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // The watch arms some time after start; write until it reports.
  std::string line;
  // At most 50 rounds, each one add followed by up to 100 ms of waiting for output. Each round
  // writes the same data again, so the test counts on such a rewrite being reported too.
  for (int i = 0; i < 50 && line.find('\n') == std::string::npos; ++i) {
    ToolRun add = run({"add", std::string(kKey) + "\\App", "CheckNow", "REG_SZ", "yes"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buffer[512];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) line.append(buffer, static_cast<size_t>(n));
    }
  }
  ::kill(watcher, SIGTERM);
  ::waitpid(watcher, nullptr, 0);
  ::close(out[0]);
  ::close(err[0]);
  // Several writes may have been reported by now, so only the first line is compared.
  EXPECT_EQ(line.substr(0, line.find('\n')), "changed " + std::string(kKey) + "\\App");
}

}  // namespace
}  // namespace tarv::platform::registry
