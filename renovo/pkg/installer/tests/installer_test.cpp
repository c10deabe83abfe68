/*
 * Drives the runner end to end with small shell scripts that act as installers and as the package
 * tool, so real child processes are started. Each script writes the arguments it received to
 * args.txt in a temporary directory owned by the fixture, which lets a test compare what the
 * runner returned with what the child really got. The watchdog and left-over child tests also pass
 * process ids through files to look at, or end, processes that the runner did not start itself.
 * The last two tests call the log naming and decoding functions directly, without a process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/installer/installer.h"

namespace renovo::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty vector, because the first getline fails. An argument
// that held a newline would come back as two entries.
std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array. The returned pointer refers to that array and is copied into dir_ before it goes out
    // of scope.
    char tmpl[] = "/tmp/renovo-installer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    logDir_ = dir_ / "InstallLogs";  // created by the runner
    uninstallLogDir_ = dir_ / "UninstallLogs";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell-script installer that records its arguments one per line in args.txt.
  fs::path Script(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    // The script empties args.txt before recording, so Args() shows only the latest run, and an
    // existing but empty file means a run without arguments. Recording comes before the body, so
    // the arguments survive a body that fails or hangs. The temporary stream closes at the end of
    // this statement; Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n: > '" << (dir_ / "args.txt").string()
                        << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir_ / "args.txt").string()
                        << "'; done\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::vector<std::string> Args() { return ReadLines(dir_ / "args.txt"); }

  fs::path dir_, logDir_, uninstallLogDir_;
};

TEST_F(InstallerTest, DirectInstallerGetsSubstitutedArgumentsAndLogArgument) {
  // The doubled backslashes leave the escapes for the shell's printf, which prints real CRLF line
  // ends. The log expected below has plain newlines, so the carriage returns must be dropped on
  // the way.
  fs::path setup = Script("setup.exe", "printf 'line one\\r\\nline two\\r\\n'\nexit 0");
  Installer runner(logDir_, uninstallLogDir_);
  auto result =
      runner.Install(setup,
                     {"/VERYSILENT", "{installerfilepath}", "x{installerfilepath}y{installerfilepath}",
                      "--log={logfilepath}", "{logfilepath}{installerfilepath}"},
                     "digest");
  EXPECT_TRUE(result.err.ok()) << result.err.Text();
  EXPECT_EQ(result.log, "line one\nline two\n");

  auto args = Args();
  // Five arguments were passed in; the sixth is the "/LOG=" one that a direct run appends.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "/VERYSILENT");
  EXPECT_EQ(args[1], setup.string());
  // Only the first placeholder of an argument is replaced, so the second one reaches the installer
  // as literal text.
  EXPECT_EQ(args[2], "x" + setup.string() + "y{installerfilepath}");
  std::string logName = R"(setup_[a-zA-Z0-9]{12}\.txt)";
  std::string logDir = logDir_.string();
  EXPECT_TRUE(std::regex_match(args[3], std::regex("--log=" + logDir + "/" + logName))) << args[3];
  // When an argument holds both placeholders the log path wins, and the installer placeholder
  // stays as it is.
  EXPECT_TRUE(std::regex_match(args[4], std::regex(logDir + "/" + logName + R"(\{installerfilepath\})")))
      << args[4];
  EXPECT_TRUE(std::regex_match(args[5], std::regex("/LOG=" + logDir + "/" + logName))) << args[5];
  EXPECT_TRUE(fs::is_directory(logDir_));
}

TEST_F(InstallerTest, FailureExitCodeIsExecuteInstallerError) {
  fs::path setup = Script("setup", "echo 'cannot install' >&2\nexit 3");  // no extension: run directly
  Installer runner(logDir_, uninstallLogDir_);
  auto result = runner.Install(setup, {}, "");
  // The script wrote this to its error stream, which shows that both streams are captured.
  EXPECT_EQ(result.log, "cannot install\n");
  EXPECT_EQ(result.err.Text(), "ExecuteInstallerError: exit status 3");
  EXPECT_EQ(cloud::GetErrorType(result.err), cloud::ErrorType::ExecuteInstallerErrorType);
  EXPECT_EQ(Args().back().substr(0, 5), "/LOG=");

  auto missing = runner.Install((dir_ / "missing.exe").string(), {}, "");
  EXPECT_FALSE(missing.err.ok());
  EXPECT_EQ(cloud::GetErrorType(missing.err), cloud::ErrorType::OtherErrorType);  // no text obtained
  EXPECT_NE(missing.log.find("Failed to read and decode installer logs from file"), std::string::npos);

  auto relative = runner.Install("setup.exe", {}, "");
  EXPECT_NE(relative.err.Text().find("is not absolute"), std::string::npos);
}

TEST_F(InstallerTest, SilentInstallerLogFileIsRead) {
  // The installer prints nothing and writes its log as UTF-16LE with a byte-order mark.
  fs::path setup =
      Script("setup.exe",
             "log=''; for a in \"$@\"; do case \"$a\" in /LOG=*) log=\"${a#/LOG=}\";; esac; done\n"
             "printf '\\377\\376o\\000k\\000\\r\\000\\n\\000\\351\\000' > \"$log\"\nexit 1");
  Installer runner(logDir_, uninstallLogDir_);
  auto result = runner.Install(setup, {}, "");
  // The octal bytes are the mark FF FE followed by o, k, CR, LF and E9 00. U+00E9 becomes C3 A9 in
  // UTF-8, and the CR is removed just as it is for captured output.
  EXPECT_EQ(result.log, "ok\n\xC3\xA9");
  EXPECT_EQ(cloud::GetErrorType(result.err), cloud::ErrorType::ExecuteInstallerErrorType);
}

TEST_F(InstallerTest, PackageFilesRunThroughThePackageTool) {
  fs::path tool = Script("fake-dpkg", "exit 0");
  Options options;
  options.packageTool = tool;
  Installer runner(logDir_, uninstallLogDir_, options);
  // The upper-case name checks that the extension's case does not matter, and "app.msix" that a
  // longer extension starting with ".msi" also goes to the package tool.
  for (std::string name : {"app.deb", "APP.MSI", "app.msix"}) {
    fs::path package = dir_ / name;
    std::ofstream(package) << "package";
    auto result = runner.Install(package, {"-i", "{installerfilepath}"}, "");
    EXPECT_TRUE(result.err.ok());
    EXPECT_EQ(result.log, "");  // printed nothing, no log placeholder
    EXPECT_EQ(Args(), (std::vector<std::string>{"-i", package.string()})) << name;  // nothing added
  }

  fs::path failing = Script("failing-dpkg", "exit 2");
  // The first runner holds its own copy of the options, so changing the tool here affects only
  // runners built afterwards.
  options.packageTool = failing;
  Installer failingRunner(logDir_, uninstallLogDir_, options);
  auto result = failingRunner.Install(dir_ / "app.deb", {"-i", "{installerfilepath}"}, "");
  EXPECT_EQ(result.err.Text(), "exit status 2");  // no text: left unclassified
  EXPECT_EQ(cloud::GetErrorType(result.err), cloud::ErrorType::OtherErrorType);
}

TEST_F(InstallerTest, UninstallRemovesPackageByName) {
  fs::path tool = Script("fake-dpkg", "echo removed");
  Options options;
  options.packageTool = tool;
  Installer runner(logDir_, uninstallLogDir_, options);
  std::string id = "5b8f2a3c-1d4e-4f6a-9b7c-2e1d3f4a5b6c";
  auto result = runner.UninstallMSI("TARV Renovo Agent", id);
  EXPECT_TRUE(result.err.ok()) << result.err.Text();
  EXPECT_EQ(result.log, "removed\n");
  auto args = Args();
  ASSERT_EQ(args.size(), 3u);
  // The application name has no dot, so it counts as a single part and the random text goes in
  // front. Its spaces do not split the argument, as the count of three shows.
  EXPECT_TRUE(std::regex_match(args[0], std::regex("--log=" + uninstallLogDir_.string() +
                                                   R"(/[a-zA-Z0-9]{12}TARV Renovo Agent\.txt)")))
      << args[0];
  EXPECT_EQ(args[1], "--remove");
  EXPECT_EQ(args[2], id);

  // With the earlier record deleted, args.txt can exist again only if one of the refused calls
  // below started the tool.
  fs::remove(dir_ / "args.txt");
  // The first two rows have a bad package id: one that the tool would read as an option, and one
  // with an upper-case letter. The other three have application names that could lead the log file
  // out of its folder.
  for (auto [name, pkg] : std::vector<std::pair<std::string, std::string>>{
           {"App", "--force-all"}, {"App", "Upper"}, {"../etc/x", id}, {"a/b", id}, {"..", id}}) {
    EXPECT_FALSE(runner.UninstallMSI(name, pkg).err.ok()) << name << " " << pkg;
  }
  EXPECT_FALSE(fs::exists(dir_ / "args.txt"));  // nothing ran

  options.packageTool = "dpkg";  // looked up nowhere: only absolute paths run
  Installer relative(logDir_, uninstallLogDir_, options);
  EXPECT_NE(relative.UninstallMSI("App", id).err.Text().find("not an absolute path"), std::string::npos);
  EXPECT_NE(relative.Install(dir_ / "app.deb", {}, "").err.Text().find("not an absolute path"),
            std::string::npos);
}

TEST_F(InstallerTest, LeftOverChildHoldingTheOutputDoesNotHoldTheRun) {
  std::string pidFile = (dir_ / "pid.txt").string();
  // The background loop inherits the output pipe and keeps it open after the script exits, so a
  // runner that waited for end of file would not return.
  fs::path setup = Script("setup.exe", "(while true; do echo tick; sleep 0.05; done) &\necho $! > '" +
                                           pidFile + "'\necho done\nexit 0");
  Installer runner(logDir_, uninstallLogDir_);
  auto started = std::chrono::steady_clock::now();
  auto result = runner.Install(setup, {}, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(result.err.ok());
  EXPECT_NE(result.log.find("done\n"), std::string::npos);
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  // The pid stays 0 if the file could not be read, and kill with 0 would signal the test's own
  // process group.
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Signal 0 only tests whether the process exists. A killed process that its parent has not yet
// reaped still passes that test, so the state in /proc decides, and a zombie (Z) counts as dead.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain one, so the last is searched. In
  // "12 (sleep) S 1" the state is two characters after it.
  size_t close = line.rfind(')');
  return close != std::string::npos && line[close + 2] != 'Z';
}

TEST_F(InstallerTest, WatchdogKillsTheWholeTree) {
  // The first pid is written with ">" before the second process starts, so it cannot erase the
  // appended one. setsid moves the second out of the installer's process group, where a kill of
  // the group alone would miss it, and exec keeps the pid that was just recorded.
  std::string pids = (dir_ / "pids.txt").string();
  // The installer starts a child and a grandchild in a new session, then hangs.
  fs::path setup =
      Script("setup.exe", "sleep 60 & echo $! > '" + pids + "'\n" + "setsid sh -c 'echo $$ >> " + pids +
                              "; exec sleep 60' &\n"
                              "echo started\nsleep 60");
  Options options;
  options.timeout = 500ms;
  Installer runner(logDir_, uninstallLogDir_, options);
  auto started = std::chrono::steady_clock::now();
  auto result = runner.Install(setup, {}, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(cloud::GetErrorType(result.err), cloud::ErrorType::TimeoutErrorType) << result.err.Text();
  EXPECT_EQ(result.err.Text(), "TimeoutError: signal: Killed");
  // Text printed before the kill is still returned.
  EXPECT_EQ(result.log, "started\n");
  auto children = ReadLines(pids);
  ASSERT_EQ(children.size(), 2u);
  // A kill takes effect asynchronously, so the processes get a moment to end before their state is
  // read.
  std::this_thread::sleep_for(100ms);
  for (const auto& pid : children) EXPECT_FALSE(Alive(std::stoi(pid))) << pid;
}

TEST(LogFilePathTest, Names) {
  struct Case {
    std::string file, pattern;
  } cases[] = {{"setup.exe", R"(/logs/setup_[a-zA-Z0-9]{12}\.txt)"},
               {"App.Setup.2.exe", R"(/logs/[a-zA-Z0-9]{12}App\.Setup\.2\.exe\.txt)"},
               {"noext", R"(/logs/[a-zA-Z0-9]{12}noext\.txt)"}};
  for (const auto& c : cases) {
    auto path = GetLogFilePath("/logs", c.file);
    ASSERT_TRUE(path.ok());
    EXPECT_TRUE(std::regex_match(path.value(), std::regex(c.pattern))) << path.value();
  }
  EXPECT_FALSE(GetLogFilePath("/logs", "..").ok());
  EXPECT_FALSE(GetLogFilePath("/logs", "a/b.exe").ok());
}

TEST(DecodeLogTest, ByteOrderMarks) {
  char tmpl[] = "/tmp/renovo-decode-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // Inputs with NUL bytes are built with an explicit length, since a plain literal would stop at
  // the first NUL. In the last row the units D83D and DE00 combine to U+1F600, which is F0 9F 98
  // 80 in UTF-8.
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"\xFF\xFE" + std::string("h\0i\0", 4), "hi"},
      {"\xFE\xFF" + std::string("\0h\0i", 4), "hi"},
      {std::string("\0h\0i", 4), "hi"},  // no mark, not UTF-8: UTF-16BE
      {"\xEF\xBB\xBFplain \xC3\xA9", "plain \xC3\xA9"},
      {"plain \xC3\xA9", "plain \xC3\xA9"},                                   // no mark, valid UTF-8
      {"\xFF\xFE" + std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},  // surrogate pair
  };
  for (const auto& c : cases) {
    // The temporary stream is flushed and closed at the end of the statement, so the decoder sees
    // the complete bytes of this case and none of the previous one.
    std::ofstream(dir / "log.txt", std::ios::binary | std::ios::trunc) << c.bytes;
    auto text = DecFileUTF16ToUTF8(dir / "log.txt");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), c.want);
  }
  EXPECT_FALSE(DecFileUTF16ToUTF8(dir / "missing.txt").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace renovo::installer
