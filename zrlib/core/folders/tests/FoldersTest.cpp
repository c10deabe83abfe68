/*
 * Checks the folder lookup for development, installed and plain runs, and the helpers that cut,
 * join, normalize and create paths. The fixture builds a small source tree with its marker file in
 * a temporary directory and fills an AppFolders record by hand, so that each test changes just the
 * flags or folders it is about. Known folders are steered through environment variables, which
 * belong to the whole process and must be cleared again. The last test instead takes its record
 * from the running program.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zrlib/core/folders/AppFolders.h"

namespace fs = std::filesystem;

namespace {

class AppFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zrlib-folders-XXXXXX";
    tmp_ = mkdtemp(pattern);
    // Redirects the program data folder into the temporary directory, so the expected paths do not
    // depend on the machine.
    setenv("TARV_PROGRAMDATA", (tmp_ + "/programdata").c_str(), 1);
    proj_ = tmp_ + "/src/proj";
    fs::create_directories(proj_ + "/bin/x64");
    fs::create_directories(proj_ + "/props");
    std::ofstream(proj_ + "/props/AppRoot.h") << "\n";
    // The program folder lies two levels below the tree root, so the upward search passes bin
    // before it reaches proj.
    f_.InstallFolder = proj_ + "/bin/x64";
    f_.ProgramName = "QovPro";
    f_.StartFolder = tmp_ + "/start";
    f_.TrustedDevRoot = proj_;
  }
  void TearDown() override {
    unsetenv("TARV_PROGRAMDATA");
    fs::remove_all(tmp_);
  }
  // Also checks for each lookup that the returned length matches the terminated text.
  std::string Path(int kind) {
    char buffer[512];
    size_t n = AppFoldersPath(kind, buffer, sizeof buffer, &f_);
    EXPECT_EQ(n, strlen(buffer));
    return buffer;
  }
  std::string tmp_, proj_;
  AppFolders f_;
};

// The ini folder stays in the start folder and the music folders stay under program data even in a
// development run, because they are resolved before the development root is looked up.
TEST_F(AppFoldersTest, DevelopmentTreeLayout) {
  const std::string fsRoot = proj_ + "/FsRoot";
  struct Case {
    int kind;
    std::string path;
  } cases[] = {
      {KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE, tmp_ + "/start"},
      {KER_PROCESS_ZRLIB_FOLDER_LOG_DATA, fsRoot + "/CommonData"},
      {KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX, fsRoot + "/CommonData/Trace/QovPro"},
      {KER_PROCESS_ZRLIB_FOLDER_TRACE_ARCH_FILE_PREFIX, fsRoot + "/CommonData/Trace/QovPro"},
      {KER_PROCESS_ZRLIB_FOLDER_DB_DATA, fsRoot + "/CommonData/Db"},
      {KER_PROCESS_ZRLIB_FOLDER_SEC_DATA, fsRoot + "/CommonData/Sec"},
      {KER_PROCESS_ZRLIB_FOLDER_WEB_HTML, fsRoot + "/ProgramFiles/html"},
      {KER_PROCESS_ZRLIB_FOLDER_AOC, fsRoot + "/CommonData"},
      {APP_FOLDER_FACILITIES_DIR, fsRoot + "/ProgramFiles"},
      {APP_FOLDER_USER_DATA, fsRoot + "/CommonData"},
      {APP_FOLDER_FIRMWARE, fsRoot + "/ProgramFiles/Firmware"},
      {APP_FOLDER_MUSIC_LIBRARY, tmp_ + "/programdata/PublicMusic/Music"},
      {APP_FOLDER_PAGING_LIBRARY, tmp_ + "/programdata/PublicMusic/Paging"},
  };
  // The process key is printed on failure to tell which kind differed; for the ini folder it is
  // empty.
  for (const Case& c : cases) EXPECT_EQ(Path(c.kind), c.path) << AppFoldersProcessKey(c.kind);
}

TEST_F(AppFoldersTest, InstalledLayout) {
  // The marker tree is still in place, but the installed flag alone rules out a development root.
  f_.Flags |= APP_FOLDERS_INSTALLED;
  const std::string root = tmp_ + "/programdata/TARV/TARV Chorvel Pro/Manager";
  EXPECT_EQ(Path(KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE), root);
  EXPECT_EQ(Path(KER_PROCESS_ZRLIB_FOLDER_DB_DATA), root + "/Db");
  EXPECT_EQ(Path(KER_PROCESS_ZRLIB_FOLDER_WEB_HTML), proj_ + "/bin/x64/html");
  EXPECT_EQ(Path(KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX), root + "/Trace/QovPro");
  EXPECT_EQ(Path(APP_FOLDER_FIRMWARE), proj_ + "/bin/x64/Firmware");
  // The version becomes one more level below the product folder.
  f_.Flags |= APP_FOLDERS_ADD_VERSION;
  f_.VersionFolder = "5.0.51-rel";
  EXPECT_EQ(Path(APP_FOLDER_DATA), root + "/5.0.51-rel");

  // Without the program data flag the root comes from XDG_CONFIG_HOME. The version flag is still
  // set, so the version stays at the end of the path.
  f_.Flags &= ~APP_FOLDERS_PROGRAM_DATA;
  setenv("XDG_CONFIG_HOME", (tmp_ + "/cfg").c_str(), 1);
  EXPECT_EQ(Path(KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE),
            tmp_ + "/cfg/TARV/TARV Chorvel Pro/Manager/5.0.51-rel");
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(AppFoldersTest, DevelopmentRootOnlyAboveTheProgramAndOnlyTheTrustedTree) {
  char buffer[512];
  EXPECT_GT(AppFoldersDevRoot(&f_, buffer, sizeof buffer), 0u);
  EXPECT_EQ(std::string(buffer), proj_);

  // A marker inside the install folder itself is not looked at.
  AppFolders inside = f_;
  // The search begins at the parent, tmp_/src, so proj itself is never compared.
  inside.InstallFolder = proj_;
  EXPECT_EQ(AppFoldersDevRoot(&inside, buffer, sizeof buffer), 0u);

  // A marker planted above some other program does not make it a development run.
  AppFolders planted = f_;
  // The search still passes proj with its marker, but no parent equals the expected root, so it
  // climbs to "/" and gives up.
  planted.TrustedDevRoot = tmp_ + "/elsewhere";
  EXPECT_EQ(AppFoldersDevRoot(&planted, buffer, sizeof buffer), 0u);
  f_ = planted;
  // With no development root and no installation, data goes under the start folder, while the web
  // pages stay beside the program.
  EXPECT_EQ(Path(KER_PROCESS_ZRLIB_FOLDER_DB_DATA), tmp_ + "/start/Db");
  EXPECT_EQ(Path(KER_PROCESS_ZRLIB_FOLDER_WEB_HTML), proj_ + "/bin/x64/html");

  AppFolders fromStart = planted;
  fromStart.TrustedDevRoot = proj_;
  // The search now starts from proj/bin, whose first parent is the tree root.
  fromStart.DevSearchStart = 1;
  fromStart.StartFolder = proj_ + "/bin";
  EXPECT_GT(AppFoldersDevRoot(&fromStart, buffer, sizeof buffer), 0u);
}

TEST_F(AppFoldersTest, BuffersAreCutNeverOverrun) {
  char small[8];
  // The fill makes a write beyond the given size visible: only 6 of the 8 bytes are offered, so
  // index 5 holds the terminator and index 6 must keep its x.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(AppFoldersPath(KER_PROCESS_ZRLIB_FOLDER_DB_DATA, small, 6, &f_), 5u);
  EXPECT_EQ(small[5], 0);
  EXPECT_EQ(small[6], 'x');

  char buffer[8] = "/ab";
  // Three characters, a separator and three of the six new ones make 7, leaving the eighth byte
  // for the terminator.
  EXPECT_EQ(AppFoldersAppend(buffer, sizeof buffer, "cdefgh"), 7u);
  EXPECT_STREQ(buffer, "/ab/cde");
  char full[5] = "/abc";
  EXPECT_EQ(AppFoldersAppend(full, sizeof full, "x"), 4u);  // no room for a separator
  EXPECT_STREQ(full, "/abc");
}

TEST_F(AppFoldersTest, DirOfAndCanonical) {
  char buffer[256];
  AppFoldersDirOf("/a/b/c.txt", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/a/b/");
  AppFoldersDirOf("/a/b/", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/a/b/");
  // The path is normalized to "/a/b/c" first, and only then is the last part dropped.
  AppFoldersDirOf("/a/./x/../b/c", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/a/b/");
  EXPECT_EQ(AppFoldersDirOf("", buffer, sizeof buffer), 0u);
  EXPECT_EQ(AppFoldersDirOf(nullptr, buffer, sizeof buffer), 0u);
  AppFoldersCanonical(buffer, sizeof buffer, "/x/y/../z/./w");
  EXPECT_STREQ(buffer, "/x/z/w");
}

TEST_F(AppFoldersTest, CreateDirForFoldersAndFiles) {
  std::string deep = tmp_ + "/a/b/c";
  EXPECT_EQ(AppFoldersCreateDir(deep.c_str(), 1), 1);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(AppFoldersCreateDir(deep.c_str(), 1), 1);  // already there
  // With isFolder 0 the last part is taken as a file name, so d/e is created and file.txt is not.
  std::string file = tmp_ + "/d/e/file.txt";
  EXPECT_EQ(AppFoldersCreateDir(file.c_str(), 0), 1);
  EXPECT_TRUE(fs::is_directory(tmp_ + "/d/e"));
  EXPECT_FALSE(fs::exists(file));
  // A regular file in the place of a parent folder keeps sub from being created, so the result is
  // 0.
  std::ofstream(tmp_ + "/plain") << "x";
  EXPECT_EQ(AppFoldersCreateDir((tmp_ + "/plain/sub").c_str(), 1), 0);
}

// Holds only if the test program runs from inside its build tree, that tree contains
// props/AppRoot.h, and the program file keeps the name expected here.
TEST(AppFoldersProcessTest, RunFromTheBuildTreeIsADevelopmentRun) {
  AppFolders f;
  AppFoldersInitForProcess(&f);
  EXPECT_EQ(f.ProgramName, "zrlib_core_folders_tests");
  char buffer[512];
  ASSERT_GT(AppFoldersDevRoot(&f, buffer, sizeof buffer), 0u);
  // The search returns a normalized path, so the build tree's path is normalized before they are
  // compared.
  EXPECT_EQ(fs::path(buffer), fs::path(AppFoldersBuildTree()).lexically_normal());
}

}  // namespace
