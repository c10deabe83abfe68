/*
 * Runs the reverse line reader over small temporary files with different line counts and block
 * sizes, comparing the lines returned with a table, and checks the error for a missing file.
 */
#include "keyfold/internal/files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The process id separates parallel test runs and the counter separates files within one run.
std::string WriteTemp(const std::string& text) {
  static int n = 0;
  auto path =
      fs::temp_directory_path() / ("kf-files-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(ReadLinesInReverse, TakesTheLastNonEmptyLinesInFileOrder) {
  struct Case {
    std::string text;
    size_t count, block;
    Lines want;
  };
  std::string longLine(100, 'x');
  // In the case with block size 2, each block holds one digit and its line feed. The digit has to
  // be carried over until the line feed of the block before it is read. The 100-character line is
  // likewise joined from more than a dozen 7-byte reads.
  const Case cases[] = {
      {"a\nb\nc\n", 10, 4096, {"a", "b", "c"}},                      // fewer lines than asked
      {"a\n\n  \nb\n\n", 10, 4096, {"a", "b"}},                      // blank lines never count
      {"a\nb\nlast", 10, 4096, {"a", "b", "last"}},                  // no final line feed
      {"1\n2\n3\n4\n5\n", 2, 4096, {"4", "5"}},                      // only the newest
      {"1\n2\n3\n4\n5\n", 3, 2, {"3", "4", "5"}},                    // blocks smaller than lines
      {"  x \n" + longLine + "\ny\n", 10, 7, {"x", longLine, "y"}},  // a line longer than a block, trimmed
      {"", 10, 4096, {}},
  };
  for (const auto& c : cases) {
    auto path = WriteTemp(c.text);
    auto lines = keyfold::files::ReadLinesInReverse(path, c.count, c.block);
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(lines.ok()) << c.text;
    EXPECT_EQ(*lines, c.want) << c.text;
    fs::remove(path);
  }
}

TEST(ReadLinesInReverse, MissingFileIsAnError) {
  auto lines = keyfold::files::ReadLinesInReverse("/nonexistent/kf.log", 10, 4096);
  ASSERT_FALSE(lines.ok());
  EXPECT_NE(lines.error().Text().find("/nonexistent/kf.log"), std::string::npos);
}

}  // namespace
