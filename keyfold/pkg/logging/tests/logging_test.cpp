/*
 * Checks the loggers and the rotating file by what they leave behind: lines caught by a writer
 * function, files on disk, and the exit status and output of a child process. The fixture gives
 * each test its own temporary directory, and the log files go into its logs folder. Fatal and Exit
 * end the process, so they run inside EXPECT_EXIT, and the parent then reads the file that the
 * child wrote.
 */
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/logging/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace keyfold::logging {
namespace {

namespace fs = std::filesystem;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("kf-logging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that can't be opened gives an empty list, just as an empty file does.
  std::vector<std::string> FileLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path dir_;
};

// Mode names are case-sensitive, and the error repeats the mode as it was given.
TEST_F(LoggingTest, UnknownModeIsRefusedByName) {
  auto logger = New("Production", dir_.string(), "role", true);
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().Text(), "got mode Production, only production or development is valid");
}

TEST_F(LoggingTest, ProductionWritesJsonLinesFromInfoWithKeysInOrder) {
  std::vector<std::string> lines;
  auto logger = NewToWriter("production", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(logger);
  logger->Debug("hidden");
  // An empty ID still adds its key, so a line without a request has the same keys as one with a
  // request.
  LogWithCorrelationID("", *logger).Info("no request");
  logger->With("correlationID", "abc").Error("failed");
  // Debug is below the production level, so three calls leave two lines.
  ASSERT_EQ(lines.size(), 2u);

  // ordered_json keeps the keys as they were written; plain json would sort them and hide a wrong
  // order.
  auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "correlationID"}));
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["correlationID"], "");
  EXPECT_TRUE(std::regex_match(first["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{5}Z)")));
  EXPECT_TRUE(
      std::regex_match(first["caller"].get<std::string>(), std::regex(R"(tests/logging_test\.cpp:\d+)")));

  auto second = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(second["level"], "error");
  EXPECT_EQ(second["correlationID"], "abc");
  EXPECT_TRUE(second.contains("stacktrace"));
}

TEST_F(LoggingTest, LinesAreEncodedAsTheJsonLibraryWouldWithRepeatedKeysReplacedInPlace) {
  std::vector<std::string> lines;
  auto logger = NewToWriter("production", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(logger);
  // Mixes characters that JSON must escape (quote, backslash, newline, tab, 0x01) with some that
  // it need not (slash, 0x7f), a valid two-byte UTF-8 character and a lone 0xff, which is invalid
  // UTF-8.
  const std::string awkward = "q\"b\\s/\n\t\x01\x7f caf\xc3\xa9 bad\xff end";
  struct Case {
    Logger logger;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<Case> cases = {
      {logger->With("correlationID", "plain"), "plain text", {{"correlationID", "plain"}}},
      {logger->With(awkward, awkward), awkward, {{awkward, awkward}}},
      {logger->With("k", "first").With("k", "second"), "twice", {{"k", "first"}, {"k", "second"}}},
      {logger->With("msg", "field"), "message", {{"msg", "field"}}},
  };
  for (const auto& c : cases) {
    // The loggers of all cases feed the same vector, so it is emptied to count one line per case.
    lines.clear();
    c.logger.Info(c.message);
    ASSERT_EQ(lines.size(), 1u);
    auto written = nlohmann::ordered_json::parse(lines[0]);
    nlohmann::ordered_json expected;
    expected["level"] = "info";
    // Time and caller can't be known beforehand, so they are copied; encoding and key order are
    // what is compared.
    expected["ts"] = written["ts"];
    expected["caller"] = written["caller"];
    expected["msg"] = c.message;
    // Assigning to an existing key replaces its value where it stands: "k" appears once with
    // "second", and the field "msg" takes the message's place, giving "msg":"field".
    for (const auto& [k, v] : c.fields) expected[k] = v;
    EXPECT_EQ(lines[0], expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << c.message;
  }
}

TEST_F(LoggingTest, BatchedLinesReachTheFileInOrderWhenTheOutermostBatchEnds) {
  auto logger = New("production", dir_.string(), "role", false);
  ASSERT_TRUE(logger);
  const fs::path file = dir_ / "logs" / "role.log";
  logger->Info("before");
  {
    BatchedWrites outer;
    logger->Info("one");
    {
      BatchedWrites inner;
      logger->With("correlationID", "c").Warn("two");
    }
    // The inner batch has ended, but only the outermost one writes, so "one" and "two" are still
    // held back.
    EXPECT_EQ(FileLines(file).size(), 1u);  // only "before" so far
    logger->Info("three");
  }
  std::vector<std::string> messages;
  for (const auto& line : FileLines(file)) messages.push_back(nlohmann::json::parse(line)["msg"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"before", "one", "two", "three"}));

  // A fatal entry inside a batch writes the kept lines first.
  EXPECT_EXIT(
      {
        BatchedWrites batch;
        logger->Info("kept");
        logger->Fatal("boom");
      },
      ::testing::ExitedWithCode(1), "");
  // The child appended to the same file, so its two entries come last. Ending the process doesn't
  // unwind the stack, so the destructor of batch never ran there and Fatal had to write "kept"
  // itself.
  auto lines = FileLines(file);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[lines.size() - 2])["msg"], "kept");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["msg"], "boom");
}

TEST_F(LoggingTest, DevelopmentWritesDebugToFileWithShortKeys) {
  // The space and the dot in the role must reach the file name unchanged.
  auto logger = New("development", dir_.string(), "TARV Keyfold.main", true);
  ASSERT_TRUE(logger);
  logger->Debug("visible");
  logger->Warn("careful");
  auto lines = FileLines(dir_ / "logs" / "TARV Keyfold.main.log");
  ASSERT_EQ(lines.size(), 2u);
  auto debug = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(debug["L"], "DEBUG");
  EXPECT_EQ(debug["M"], "visible");
  EXPECT_FALSE(debug.contains("S"));
  EXPECT_TRUE(nlohmann::json::parse(lines[1]).contains("S"));  // stack from warn in development

  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "logs" / "TARV Keyfold.main.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LoggingTest, FileRotatesAtTenMebibytesAndIsContinuedAfterRestart) {
  {
    auto logger = New("production", dir_.string(), "role", false);
    ASSERT_TRUE(logger);
    logger->Info("before restart");
  }
  auto logger = New("production", dir_.string(), "role", false);
  ASSERT_TRUE(logger);
  std::string big(1000, 'x');
  // The message text alone is 10,600,000 bytes, above the limit of 10,485,760, so one rotation is
  // certain. A second would need lines of nearly 2,000 bytes.
  for (int i = 0; i < 10600; ++i) logger->Info(big);  // a little over 10 MiB of lines
  std::vector<std::string> rotated;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    if (e.path().filename() != "role.log") rotated.push_back(e.path().filename().string());
  }
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(role-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")));
  EXPECT_LE(fs::file_size(dir_ / "logs" / rotated[0]), RotatingFile::kMaxSize);
  // The entry of the first logger heads the rotated file, so the second logger appended instead of
  // truncating.
  EXPECT_NE(FileLines(dir_ / "logs" / rotated[0])[0].find("before restart"), std::string::npos);
}

TEST_F(LoggingTest, RotationKeepsTheNewestTenAndRefusesOversizeWrites) {
  auto file = RotatingFile::Open((dir_ / "logs").string(), "role", 100, 10);
  ASSERT_TRUE(file);
  std::string line(60, 'a');
  for (int i = 0; i < 12; ++i) ASSERT_TRUE((*file)->Write(line + std::to_string(i % 10) + "\n"));
  std::vector<std::string> rotated;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    if (e.path().filename() != "role.log") rotated.push_back(e.path().filename().string());
  }
  std::sort(rotated.begin(), rotated.end());
  ASSERT_EQ(rotated.size(), 10u);
  // Eleven rotations: the oldest (line 0) is gone, the kept ones start at line 1.
  EXPECT_EQ(FileLines(dir_ / "logs" / rotated[0])[0].back(), '1');

  // One byte over the limit is enough to be refused.
  auto st = (*file)->Write(std::string(101, 'b'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 101 exceeds maximum file size 100");
}

TEST_F(LoggingTest, ConcurrentWritersLoseNoLineAndRotateAtLineBoundaries) {
  // Small files so that grouped writes must rotate in the middle of a batch.
  auto file = RotatingFile::Open((dir_ / "logs").string(), "role", 4096, 1000);
  ASSERT_TRUE(file);
  // These make 3,200 lines of 49 bytes. A file of 4,096 bytes takes 83 of them (4,067 bytes), so
  // 39 files result, far fewer than the 1,000 backups allowed, and none is deleted.
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each Write returns with its line already in a file.
        auto st = (*file)->Write(fmt::format("{:02}-{:04}-{}\n", t, i, std::string(40, 'x')));
        EXPECT_TRUE(st);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> seen;
  std::vector<int> next(kThreads, 0);  // lines of one writer stay in order across files
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) files.push_back(e.path());
  // The files must be read from oldest to newest, or the numbering of each writer would seem to
  // jump.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    // Rotated files in name (age) order, the current file last.
    bool aCurrent = a.filename() == "role.log", bCurrent = b.filename() == "role.log";
    return aCurrent != bCurrent ? bCurrent : a < b;
  });
  for (const auto& path : files) {
    EXPECT_LE(fs::file_size(path), 4096u);
    for (const auto& line : FileLines(path)) {
      // 2 + 1 + 4 + 1 + 40 characters, without the line end; another length would mean a torn or
      // mixed line.
      ASSERT_EQ(line.size(), 48u) << line;
      int t = std::stoi(line.substr(0, 2)), i = std::stoi(line.substr(3, 4));
      // Expecting exactly the next number of this writer catches lost, repeated and swapped lines.
      EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
      seen.insert(line);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The pattern is matched against the child's standard error while the console is standard output,
// so it proves the extra copy of a fatal entry. If New failed, the child would not exit with 1 and
// the test would fail.
TEST_F(LoggingTest, FatalIsWrittenEverywhereThenExitsWithOne) {
  EXPECT_EXIT(
      {
        auto logger = New("production", dir_.string(), "role", true);
        if (logger) logger->Fatal("boom");
      },
      ::testing::ExitedWithCode(1), R"("level":"fatal".*"msg":"boom")");
  auto lines = FileLines(dir_ / "logs" / "role.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"msg\":\"boom\""), std::string::npos);
}

// The child sends both streams to files so that the parent can count lines in each. Status 2 sets
// a failed redirection apart from the expected 1.
TEST_F(LoggingTest, ExpectedFailuresAreShownOnceWithoutAStackTrace) {
  const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
  EXPECT_EXIT(
      {
        auto logger = New("production", dir_.string(), "role", true);
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) std::_Exit(2);
        if (logger) logger->Exit("port in use");
      },
      ::testing::ExitedWithCode(1), "");
  // The console is standard output here, yet it must stay empty: a terminal showing both streams
  // would otherwise show the failure twice.
  EXPECT_TRUE(FileLines(out).empty());
  auto shown = FileLines(err);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(R"("level":"fatal")"), std::string::npos);
  EXPECT_NE(shown[0].find(R"("msg":"port in use")"), std::string::npos);
  EXPECT_EQ(shown[0].find("stacktrace"), std::string::npos);
  auto lines = FileLines(dir_ / "logs" / "role.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().find("stacktrace"), std::string::npos);
}

}  // namespace
}  // namespace keyfold::logging
