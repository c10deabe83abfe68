// The validator as a real process over real stores.
#include "keyfold/cmd/launcher/tests/process_runner.h"
#include "keyfold/cmd/launcher/tests/store_fixture.h"
#include "keyfold/internal/storage/embedded_database.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keyfold::testproc::Process;
namespace storage = keyfold::storage;

// Gives each test its own temporary folder, which is also the validator's working directory, so a
// run without -datapath stays inside it.
class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kf-validator-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  keyfold::testproc::Outcome Validate(std::vector<std::string> args) {
    Process validator(VALIDATOR_PATH, args, {}, root_);
    return validator.Wait();
  }
  fs::path root_;
};

TEST_F(ValidatorTest, ExitCodeIsTheVerdict) {
  auto data = root_ / "data";
  fs::create_directories(data);
  // The data folder exists but has no db folder in it, so stat reports ENOENT and the verdict is
  // 0.
  auto missing = Validate({"-datapath", data.string()});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_NE(missing.err.find("There was no existing database found"), std::string::npos) << missing.err;
  EXPECT_TRUE(fs::exists(data / "logs" / "TARV Keyfold.data-validator.log"));

  fs::create_directories(data / "db");
  EXPECT_EQ(Validate({"-datapath=" + data.string()}).exitCode, 0);  // an empty folder becomes an empty store

  keyfold::teststore::CorruptDatabase(data);
  auto corrupt = Validate({"--datapath", data.string()});
  EXPECT_EQ(corrupt.exitCode, 2);
  // Log lines share standard error with the reason, so the last "error: " is the one that counts.
  // It is 7 characters long, and anything beyond at + 7 is the reason itself.
  auto at = corrupt.err.rfind("error: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(corrupt.err.size(), at + 7);
  EXPECT_EQ(corrupt.err.back() == '\n', false);

  std::ofstream(root_ / "plain-file");
  // With a plain file as the data directory, stat on the path below it fails with ENOTDIR instead
  // of ENOENT, which gives 1 and not 0.
  auto notExaminable = Validate({"-datapath", (root_ / "plain-file").string()});
  EXPECT_EQ(notExaminable.exitCode, 1);
  EXPECT_NE(notExaminable.err.find("error: "), std::string::npos);
}

TEST_F(ValidatorTest, AStoreHeldByAnotherProgramIsNotJudged) {
  auto data = root_ / "data";
  auto held = storage::NewEmbeddedDatabase(data.string(), 24h, {});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(Validate({"-datapath", data.string()}).exitCode, 3);
  ASSERT_TRUE((*held)->Close().ok());
  // The same store passes once it is closed, so the 3 came from the lock and not from its
  // contents.
  EXPECT_EQ(Validate({"-datapath", data.string()}).exitCode, 0);
}

TEST_F(ValidatorTest, WithoutDatapathTheStoreIsDbInTheWorkingFolder) {
  keyfold::teststore::MakeDatabase(root_, {"client"});
  keyfold::teststore::CorruptDatabase(root_);
  // A missing store would give 0, so 2 shows that the corrupted one in the working folder was
  // found.
  EXPECT_EQ(Validate({}).exitCode, 2);
  EXPECT_TRUE(fs::exists(root_ / "logs"));  // the log goes below the working folder, not the root
}

TEST_F(ValidatorTest, FlagErrorsAndHelp) {
  auto help = Validate({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("path to server data directory"), std::string::npos);
  // A flag error also ends with 2, the code of an unopenable database, so the message is checked
  // as well.
  auto unknown = Validate({"-data", "x"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -data"), std::string::npos);
  EXPECT_EQ(Validate({"-datapath"}).exitCode, 2);
}

}  // namespace
