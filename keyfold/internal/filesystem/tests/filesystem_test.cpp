/*
 * Checks the file-system helpers against real files in a scratch folder that the fixture creates
 * before each test and deletes after it. The unzip tests build their archives with WriteZip,
 * unpack them with Unzip, and then look at what is on disk as well as at the returned status. Each
 * archive lies beside its destination folder, not in it, because Unzip empties the destination
 * first.
 */
#include "keyfold/internal/filesystem/filesystem.h"
#include "keyfold/internal/filesystem/tests/zip_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keyfold::filesystem::FileSystemHelper;
using keyfold::filesystem::Unzip;

class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs that run side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("kf-fs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  keyfold::logging::Logger log_;
};

// A file that cannot be opened gives an empty text, just as an empty file does, so compare only
// with non-empty content.
std::string Read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

TEST_F(FilesystemTest, GetAllFileNamesWalksTheTreeInLexicalOrder) {
  fs::create_directories(dir_ / "b.zip");
  fs::create_directories(dir_ / "a");
  std::ofstream(dir_ / "a" / "z.zip");
  std::ofstream(dir_ / "c.zip");
  std::ofstream(dir_ / "c.zip.txt");
  std::ofstream(dir_ / "b.zip" / "inner.zip");
  FileSystemHelper helper;
  auto names = helper.GetAllFileNames(dir_.string(), ".zip");
  ASSERT_TRUE(names.ok()) << names.error().Text();
  // A matching folder is listed and still walked: a gives z.zip, then b.zip is followed by its own
  // inner.zip, then c.zip. The name c.zip.txt only contains the suffix and is left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"z.zip", "b.zip", "inner.zip", "c.zip"}));
  EXPECT_FALSE(helper.GetAllFileNames((dir_ / "missing").string(), ".zip").ok());
}

TEST_F(FilesystemTest, IsFolderEmptyAndExists) {
  FileSystemHelper helper;
  EXPECT_TRUE(helper.Exists(dir_.string()));
  EXPECT_FALSE(helper.Exists((dir_ / "missing").string()));
  auto empty = helper.IsFolderEmpty(dir_.string());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty);
  std::ofstream(dir_ / "f");
  EXPECT_FALSE(*helper.IsFolderEmpty(dir_.string()));
  EXPECT_FALSE(helper.IsFolderEmpty((dir_ / "missing").string()).ok());
}

TEST_F(FilesystemTest, UnzipExtractsFoldersAndFilesIntoAnEmptiedDestination) {
  auto zip = (dir_ / "a.zip").string();
  // The archive has no entry for Components/tarv_iam, so that parent folder has to be created
  // during extraction.
  ASSERT_TRUE(keyfold::testzip::WriteZip(
      zip, {{"Components/", ""}, {"Components/tarv_iam/database.bak", "stream"}, {"top.txt", "hello"}}));
  auto dest = dir_ / "out";
  fs::create_directories(dest);
  std::ofstream(dest / "stale");
  ASSERT_TRUE(Unzip(zip, dest.string(), log_).ok());
  EXPECT_EQ(Read(dest / "Components" / "tarv_iam" / "database.bak"), "stream");
  EXPECT_EQ(Read(dest / "top.txt"), "hello");
  EXPECT_FALSE(fs::exists(dest / "stale"));
}

TEST_F(FilesystemTest, UnzipRefusesEntriesThatLeaveTheDestination) {
  // With the destination at sub/out, the first two entries would land in sub, the absolute one
  // directly in the test folder, and the last pair would write through a link that the archive
  // itself brings along.
  const std::vector<keyfold::testzip::Entry> bad[] = {
      {{"../escaped.txt", "x"}},
      {{"Components/../../escaped.txt", "x"}},
      {{(dir_ / "escaped.txt").string(), "x"}},
      {{"link", "/etc", true}, {"link/escaped.txt", "x"}},
  };
  for (const auto& entries : bad) {
    auto zip = (dir_ / "bad.zip").string();
    fs::remove(zip);
    ASSERT_TRUE(keyfold::testzip::WriteZip(zip, entries));
    auto dest = dir_ / "sub" / "out";
    fs::create_directories(dest);
    auto st = Unzip(zip, dest.string(), log_);
    EXPECT_FALSE(st.ok()) << entries[0].name;
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt")) << entries[0].name;
    EXPECT_FALSE(fs::exists(dir_ / "sub" / "escaped.txt")) << entries[0].name;
    EXPECT_FALSE(fs::is_symlink(dest / "link"));
  }
}

TEST_F(FilesystemTest, UnzipReportsADamagedEntryAndAMissingArchive) {
  auto zip = (dir_ / "a.zip").string();
  std::string content(5000, 'q');
  ASSERT_TRUE(keyfold::testzip::WriteZip(zip, {{"data.bin", content}}));
  // Flip one stored byte of the compressed data so that the checksum no longer matches.
  std::string bytes = Read(zip);
  // The first match is the name in the local header, directly before the data. The name is 8 bytes
  // long, so offset 10 hits the third data byte.
  bytes[bytes.find("data.bin") + 10] ^= 0x55;
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_FALSE(Unzip(zip, (dir_ / "out").string(), log_).ok());
  EXPECT_FALSE(Unzip((dir_ / "missing.zip").string(), (dir_ / "out").string(), log_).ok());
}

}  // namespace
