/*
 * Tests the logging package, from single formatting helpers up to whole processes. The handler
 * tests push entries through Handler into a sink, either RecordingSink in memory or a real
 * FileLogger, and call WaitForLogging before they look at the result. Tests of the global log
 * functions point them at a TempDir and read the file back. Code that ends its process can't run
 * inside the test itself, so RunChild starts this executable again with one PanicGuardChild test,
 * and the parent checks the exit code and the log file. Several tests change environment
 * variables, which the whole process shares.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "renovo/pkg/log/log.h"

namespace renovo::logger {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/renovo-log-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened gives an empty string, just as an empty file does. Binary mode keeps
// the \r\n line ends as they were written.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps messages in the order of arrival. The mutex lets Log run on another thread than the one on
// which a test reads the list.
class RecordingSink : public Logger {
 public:
  void Log(const LogEntry& e) override {
    // The pause makes the sink slow: 1800 entries take at least 36 ms, so the writers can get
    // ahead and leave entries waiting when WaitForLogging is called.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    std::lock_guard l(mu);
    messages.push_back(e.message);
  }
  void Close() override { closed = true; }
  std::mutex mu;
  std::vector<std::string> messages;
  bool closed = false;
};

// Level names match whatever their letter case, as "Debug" and "WARN" show. An unknown name, an
// empty value and an unset variable give the fallback passed as second argument.
TEST(LogLevelTest, FromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    LogLevel want;
  } cases[] = {{"Debug", LogLevel::Debug},  {"WARN", LogLevel::Warn}, {"error", LogLevel::Error},
               {"verbose", LogLevel::Info}, {"", LogLevel::Info},     {nullptr, LogLevel::Info}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("RENOVO_TEST_LEVEL", c.value, 1);
    } else {
      ::unsetenv("RENOVO_TEST_LEVEL");
    }
    EXPECT_EQ(GetLogLevelFromEnviron("RENOVO_TEST_LEVEL", LogLevel::Info), c.want)
        << (c.value ? c.value : "unset");
  }
}

TEST(HandlerTest, QueueKeepsOrderDropsBelowLevelAndWaits) {
  auto sink = std::make_shared<RecordingSink>();
  Handler handler(LogLevel::Info, {sink});
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 600; ++i) {
        handler.Log(LogLevel::Info, std::to_string(t) + ":" + std::to_string(i),
                    std::source_location::current());
        handler.Log(LogLevel::Debug, "dropped", std::source_location::current());
      }
    });
  }
  for (auto& w : writers) w.join();
  handler.WaitForLogging();
  {
    std::lock_guard l(sink->mu);
    // 3 threads times 600 Info entries make 1800; a Debug entry that got through would raise the
    // count.
    ASSERT_EQ(sink->messages.size(), 1800u);
    // Threads may interleave in any way, but the entries of one thread must keep their order.
    // Message "2:17" belongs to thread 2 and is right only if next[2] is 17 at that point.
    int next[3] = {0, 0, 0};
    for (const auto& m : sink->messages) {
      int t = m[0] - '0';
      EXPECT_EQ(m.substr(2), std::to_string(next[t]++));
    }
  }
  handler.Close();
  EXPECT_TRUE(sink->closed);
  handler.Log(LogLevel::Error, "after close", std::source_location::current());
  handler.Close();  // second close does nothing
  // The count is still 1800, so the entry logged after Close did not reach the sink.
  EXPECT_EQ(sink->messages.size(), 1800u);
}

TEST(FileLoggerTest, LineFormatAndRotation) {
  TempDir dir;
  // An earlier log.txt.1 is put in place so that the test can tell when rotation replaces it.
  std::ofstream(dir.path / "log.txt.1") << "old copy";
  // The first line takes fewer than 80 bytes and stays below the limit of 150. The second carries
  // 100 x characters, which brings the file above 200 bytes and sets off the rotation.
  auto file = FileLogger::New(dir.path, "log.txt", 150, 2);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  {
    Handler handler(LogLevel::Debug, {file.value()});
    handler.Log(LogLevel::Info, "hello", std::source_location::current());
    handler.WaitForLogging();
    std::string line = ReadFile(dir.path / "log.txt");
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d) )"
                                          R"(INFO pkg/log/tests/log_test\(\d+\) hello\r\n)")))
        << line;
    EXPECT_EQ(ReadFile(dir.path / "log.txt.1"), "old copy");

    // The write that crosses the limit lands in log.txt, which then becomes log.txt.1.
    handler.Log(LogLevel::Warn, std::string(100, 'x'), std::source_location::current());
    handler.WaitForLogging();
    std::string rotated = ReadFile(dir.path / "log.txt.1");
    EXPECT_NE(rotated.find(" hello\r\n"), std::string::npos);
    EXPECT_NE(rotated.find(std::string(100, 'x') + "\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile(dir.path / "log.txt"), "");

    handler.Log(LogLevel::Error, "fresh", std::source_location::current());
    handler.WaitForLogging();
  }
  EXPECT_NE(ReadFile(dir.path / "log.txt").find(" ERROR "), std::string::npos);
  // The old copy was overwritten instead of moving up to log.txt.2.
  EXPECT_FALSE(fs::exists(dir.path / "log.txt.2"));
  // The mask picks the read, write and execute bits of users outside owner and group; none of them
  // may be set.
  EXPECT_EQ(fs::status(dir.path / "log.txt").permissions() & fs::perms::others_all, fs::perms::none);
}

// New does not create a missing folder but hands back the system's error text.
TEST(FileLoggerTest, MissingFolderIsAnError) {
  auto file = FileLogger::New("/nonexistent/renovo", "log.txt", -1, 2);
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().Text().find("No such file or directory"), std::string::npos);
}

TEST(ConsoleLoggerTest, LineFormat) {
  TempDir dir;
  std::string out_path = dir.path / "stdout";
  // Bytes still waiting in the stdio buffer would otherwise land in the file and break the match,
  // which covers the whole text.
  std::fflush(stdout);
  // The duplicate keeps the real stdout open while descriptor 1 points at the file, so that it can
  // be put back afterwards.
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ConsoleLogger console;
  console.Log({std::chrono::system_clock::now(), LogLevel::Warn, "pkg/x/y(3)", "careful"});
  ::dup2(saved, STDOUT_FILENO);
  ::close(fd);
  ::close(saved);
  // The file is read after stdout is restored, so a failure message goes to the real output.
  std::string line = ReadFile(out_path);
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ WARN pkg/x/y\(3\): careful\n)")))
      << line;
}

// User information before the @ and the query after the ? each become ***, while host, path and
// fragment stay readable. The last case has two URLs in one text: the @ of the second must not be
// taken for part of the first.
TEST(MaskSecretsTest, UserInformationAndQueries) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"proxy http://user:pw@proxy:8080 used", "proxy http://***@proxy:8080 used"},
      {"GET https://repo/x?token=abc#frag done", "GET https://repo/x?***#frag done"},
      {"no url here", "no url here"},
      {"\"https://a/b\", https://c@d/e?f", "\"https://a/b\", https://***@d/e?***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want);
}

TEST(TimeFormatTest, UtcAndFraction) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1709288130 is 2024-03-01 10:15:30 UTC. The extra 500 ms print as .5, without trailing zeros.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709288130)) +
           std::chrono::milliseconds(500);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-01T10:15:30.5Z");
  EXPECT_EQ(FormatConsoleTime(t), "2024-03-01 10:15:30.5 +0000 UTC");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // POSIX TZ strings count hours west of UTC, so CET-1 lies one hour east and 10:15:30 shows as
  // 11:15:30 with +01:00.
  EXPECT_EQ(FormatRFC3339(t), "2024-03-01T11:15:30.5+01:00");
  ::unsetenv("TZ");
  ::tzset();
}

// Runs this test executable again with only the given test and an environment variable.
int RunChild(const std::string& test, const std::string& dir) {
  // The variable is set in the child alone, so the PanicGuardChild tests skip themselves when the
  // parent runs without it.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RENOVO_LOG_CHILD_DIR", dir.c_str(), 1);
    std::string filter = "--gtest_filter=" + test;
    ::execl("/proc/self/exe", "log_test", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec gives 127 and a child killed by a signal gives -1, so neither can pass for the
  // expected 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PanicGuardChild, Panic) {
  const char* dir = std::getenv("RENOVO_LOG_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of PanicGuardTest";
  log::InitLogging(dir, "log.txt");
  // The exception is thrown on a worker thread, so the guard has to end the whole process and not
  // just that thread.
  std::thread worker([] {
    log::RecoverIfPanicAndExitGracefully(
        "testRoutine", [] { throw std::runtime_error("boom"); }, std::chrono::milliseconds(50));
  });
  worker.join();
  std::_Exit(0);  // not reached: the guard ends the process
}

TEST(PanicGuardChild, Fatal) {
  const char* dir = std::getenv("RENOVO_LOG_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of PanicGuardTest";
  log::InitLogging(dir, "log.txt");
  log::RecoverIfPanicAndExitGracefully(
      "Main", [] { log::Fatal("bad value", 3); }, std::chrono::milliseconds(50));
  // Reached only if the guard returns; exit code 0 then fails the parent's check for 1.
  std::_Exit(0);
}

TEST(InitLoggingTest, LevelFileAndLibraryLog) {
  TempDir dir;
  ::setenv(log::kLogLevelVariable, "Debug", 1);
  log::InitLogging(dir.path, "log.txt");
  log::Debugf("visible %d", 1);
  // A blank goes between two neighbouring values when neither is text, which gives "values2
  // 3text4".
  log::Info("values", 2, 3, "text", 4);
  // Text written to std::clog also ends up in the log, marked "stdlog:". The newline from
  // std::endl stays part of the message, so \n comes before the usual \r\n.
  std::clog << "curl: connection reset" << std::endl;
  log::WaitForLogging();
  // This variable does not hide the namespace in the log:: calls below, because a name before ::
  // is looked up among namespaces and types only.
  std::string log = ReadFile(dir.path / "log.txt");
  EXPECT_NE(log.find(" INFO pkg/log/log("), std::string::npos) << log;
  EXPECT_NE(log.find("Logging was initialized at level 0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" DEBUG pkg/log/tests/log_test("), std::string::npos) << log;
  EXPECT_NE(log.find("visible 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("values2 3text4\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stdlog: curl: connection reset\n\r\n"), std::string::npos) << log;

  ::setenv(log::kLogLevelVariable, "verbose", 1);
  log::InitLogging(dir.path, "log.txt");  // closes the previous handler after writing it out
  log::Debugf("hidden");
  log::WaitForLogging();
  log = ReadFile(dir.path / "log.txt");
  // "verbose" is no known level, so the level falls back to the one numbered 1, at which Debug
  // entries are dropped.
  EXPECT_NE(log.find("Logging was initialized at level 1\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  ::unsetenv(log::kLogLevelVariable);
}

TEST(PanicGuardTest, PanicAndFatalEndTheProcessWithExitCodeOne) {
  {
    TempDir dir;
    EXPECT_EQ(RunChild("PanicGuardChild.Panic", dir.path), 1);
    std::string log = ReadFile(dir.path / "log.txt");
    EXPECT_NE(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_NE(log.find("Panic while in testRoutine: boom"), std::string::npos) << log;
  }
  {
    TempDir dir;
    EXPECT_EQ(RunChild("PanicGuardChild.Fatal", dir.path), 1);
    std::string log = ReadFile(dir.path / "log.txt");
    EXPECT_NE(log.find(" ERROR pkg/log/tests/log_test("), std::string::npos) << log;
    EXPECT_NE(log.find("bad value3\r\n"), std::string::npos) << log;
    // Values print Go-style: no blank next to text. The guard's own entry comes after Close and is dropped.
    EXPECT_EQ(log.find("Panic while in"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace renovo::logger
