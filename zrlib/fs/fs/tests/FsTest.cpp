/*
 * Tests the path check, the name clean-up, the quota count and the POSIX storage against real
 * folders. The storage tests call FsPosixStorage with paths relative to its root, then look at the
 * disk through std::filesystem and at the count in FsQuota. Files placed directly on the disk
 * bypass that count, so tests that later truncate or delete them through the storage charge them
 * by hand first. The unzip tests build their archives with python3, which must be installed.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsPosixStorage.h"

namespace fsys = std::filesystem;

namespace {

// A temporary folder with the storage root "root" and a sibling "outside" that no operation on
// the storage may touch.
class FsPosixStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/fs-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fsys::create_directories(root_);
    fsys::create_directories(base_ / "outside");
    Put(base_ / "outside" / "secret", "keep");
  }
  void TearDown() override { fsys::remove_all(base_); }

  static void Put(const fsys::path& p, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the next step looks at it.
    std::ofstream(p, std::ios::binary) << data;
  }
  // Compares the names in the base folder and in "outside" with the expected set, so an added,
  // removed or renamed item shows up. They are sorted because directory order is unspecified. Of
  // "secret" only the length is checked, 4 for "keep"; changes below the root are not looked at.
  bool OutsideUntouched() {
    std::vector<std::string> names;
    for (auto& e : fsys::directory_iterator(base_)) names.push_back(e.path().filename());
    for (auto& e : fsys::directory_iterator(base_ / "outside")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"outside", "root", "secret"} &&
           fsys::file_size(base_ / "outside" / "secret") == 4;
  }
  FsOpenFile Open(FsPosixStorage& s, std::string_view path, FS_E_FILE_DISPOSITION disp,
                  FS_E_RESULT expect = FS_E_RESULT_OK) {
    // The file is opened for both reading and writing. A result other than the expected one is
    // recorded but does not end the test, and f is returned either way.
    FsOpenFile f;
    f.Mode = FS_FILE_MODE_READ | FS_FILE_MODE_WRITE;
    f.Disposition = disp;
    EXPECT_EQ(s.OpenFile(path, f), expect) << path;
    return f;
  }

  fsys::path base_, root_;
};

TEST(FsPathCheckTest, RefusesPathsThatLeaveTheRootByText) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, so that the NUL case is not cut at its NUL. The
    // control case is split into two literals because "b" would otherwise be read as a further hex
    // digit. ".." counts only as a whole path component: "a..b/..c" passes, while "a/.." is
    // refused even though it would lead back to the root.
    std::string path;
    FS_E_RESULT expect;
  } cases[] = {
      {"relative", "a/b.txt", FS_E_RESULT_OK},
      {"root", "", FS_E_RESULT_OK},
      {"dots inside names", "a..b/..c", FS_E_RESULT_OK},
      {"parent", "../x", FS_E_RESULT_INVALID_PATH},
      {"absolute", "/etc/passwd", FS_E_RESULT_INVALID_PATH},
      {"parent deeper", "a/../../x", FS_E_RESULT_INVALID_PATH},
      {"trailing parent", "a/..", FS_E_RESULT_INVALID_PATH},
      {"nul", std::string("a\0b", 3), FS_E_RESULT_INVALID_PATH},
      {"control",
       "a\x1b"
       "b",
       FS_E_RESULT_INVALID_PATH},
      {"1023 bytes", std::string(1023, 'a'), FS_E_RESULT_OK},
      {"1024 bytes is not cut", std::string(1024, 'a'), FS_E_RESULT_INVALID_PATH},
  };
  for (const auto& c : cases) EXPECT_EQ(FsPathCheck(c.path), c.expect) << c.name;
}

TEST(FsNameSanitiseTest, ReplacesReservedCharactersAndStopsAtBadUtf8) {
  struct Case {
    const char* name;
    std::string text;
    // The buffer size including the NUL: 4 leaves room for "abc". With 3, the two-byte character
    // after "a" does not fit whole and is dropped rather than split.
    size_t size;
    std::string expect;
  } cases[] = {
      {"reserved", "a\"*/:<>?\\|b", 64, "a!!!!!!!!!b"},
      {"utf8 kept", "caf\xc3\xa9", 64, "caf\xc3\xa9"},
      {"cut to size", "abcdef", 4, "abc"},
      {"invalid first",
       "\xff"
       "abc",
       64, ""},
      {"invalid later ends it", "ab\xc3(", 64, "ab"},
      {"sequence cut by size", "a\xc3\xa9", 3, "a"},
      {"overlong", "\xc0\xaf", 64, ""},
  };
  for (const auto& c : cases) {
    char buf[64];
    size_t n = FsNameSanitise(buf, c.size, c.text.data(), c.text.size());
    EXPECT_EQ(std::string(buf), c.expect) << c.name;
    // The returned length leaves out the NUL.
    EXPECT_EQ(n, c.expect.size()) << c.name;
  }
}

TEST_F(FsPosixStorageTest, EveryOperationRefusesPathsOutsideTheRoot) {
  // Both an absolute and a relative link are needed: "out/secret" and "rel/secret" look harmless
  // as text, so they can only be refused when the path is resolved on disk.
  fsys::create_symlink(base_ / "outside", root_ / "out");
  fsys::create_symlink("../outside", root_ / "rel");
  FsQuota quota;
  FsPosixStorage s(root_.string(), &quota);
  ASSERT_TRUE(s.Ok());
  const std::string bad[] = {
      "../x",       "/etc/passwd", "a/../../x",         std::string("x\0y", 3), "out/secret",
      "rel/secret", "out/new",     "../outside/secret", std::string(1024, 'a')};
  for (const auto& p : bad) {
    FsStorageItem item;
    FsOpenFile f;
    f.Mode = FS_FILE_MODE_WRITE;
    // With this disposition a path that got through would truncate "secret" or create "new", which
    // OutsideUntouched would then notice.
    f.Disposition = FS_E_FILE_DISPOSITION_CREATE_ALWAYS;
    std::vector<FsStorageItem> items;
    FsStorageUsage usage;
    EXPECT_EQ(s.GetInfo(p, item), FS_E_RESULT_INVALID_PATH) << p;
    EXPECT_EQ(s.OpenFile(p, f), FS_E_RESULT_INVALID_PATH) << p;
    EXPECT_EQ(s.List(p, items), FS_E_RESULT_INVALID_PATH) << p;
    EXPECT_EQ(s.GetDirTreeUsage(p, usage), FS_E_RESULT_INVALID_PATH) << p;
    // The added letter gives a name that does not exist yet, so a refusal cannot be mistaken for
    // ALREADY_EXISTS.
    EXPECT_EQ(s.CreateDir(p + "d"), FS_E_RESULT_INVALID_PATH) << p;
    EXPECT_EQ(s.DeleteFile(p), FS_E_RESULT_INVALID_PATH) << p;
    // Each end of the rename is tried in turn. "moved" does not exist, yet the result must be
    // INVALID_PATH and not PATH_NOT_FOUND.
    EXPECT_EQ(s.Rename("moved", p), FS_E_RESULT_INVALID_PATH) << p;
    EXPECT_EQ(s.Rename(p, "moved"), FS_E_RESULT_INVALID_PATH) << p;
    EXPECT_EQ(s.DeleteDirTree(p), FS_E_RESULT_INVALID_PATH) << p;
  }
  // A link named as the tree to delete is not followed; one inside a tree is removed, not its target.
  EXPECT_EQ(s.DeleteDirTree("out"), FS_E_RESULT_INVALID_PATH);
  fsys::create_directories(root_ / "tree");
  fsys::create_symlink(base_ / "outside", root_ / "tree" / "link");
  EXPECT_EQ(s.DeleteDirTree("tree"), FS_E_RESULT_OK);
  EXPECT_FALSE(fsys::exists(root_ / "tree"));
  EXPECT_TRUE(OutsideUntouched());
}

TEST_F(FsPosixStorageTest, DirectoryOperationsReportTheMappedResults) {
  FsQuota quota;
  FsPosixStorage s(root_.string(), &quota);
  std::vector<FsStorageItem> items;
  ASSERT_EQ(s.CreateDir("d"), FS_E_RESULT_OK);
  EXPECT_EQ(s.CreateDir("d"), FS_E_RESULT_ALREADY_EXISTS);
  // CreateDir makes only the last component; a missing parent is an error, unlike in OpenFile,
  // which creates the folders on the way.
  EXPECT_EQ(s.CreateDir("missing/d"), FS_E_RESULT_PATH_NOT_FOUND);
  EXPECT_EQ(s.List("d", items), FS_E_RESULT_OK);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(s.List("nothing", items), FS_E_RESULT_PATH_NOT_FOUND);

  Put(root_ / "d" / "a.txt", "12345");
  Put(root_ / "b.txt", "xy");
  EXPECT_EQ(s.DeleteDir("d"), FS_E_RESULT_DIR_NOT_EMPTY);
  // The two mismatches map differently: DeleteDir on a file gives INVALID_PATH, DeleteFile on a
  // folder gives ACCESS_DENIED.
  EXPECT_EQ(s.DeleteDir("b.txt"), FS_E_RESULT_INVALID_PATH);
  EXPECT_EQ(s.DeleteFile("d"), FS_E_RESULT_ACCESS_DENIED);
  EXPECT_EQ(s.List("", items), FS_E_RESULT_OK);
  // An ASSERT, because the lines below index the first two items. The sort is needed since listing
  // order is unspecified.
  ASSERT_EQ(items.size(), 2u);
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  EXPECT_EQ(items[0].Path, "b.txt");
  EXPECT_EQ(items[0].Type, FS_E_STORAGE_ITEM_TYPE_FILE);
  EXPECT_EQ(items[0].Size, 2);
  EXPECT_EQ(items[1].Path, "d");
  EXPECT_EQ(items[1].Type, FS_E_STORAGE_ITEM_TYPE_DIR);
  // A folder reports size 0 even though "d" holds a file of 5 bytes.
  EXPECT_EQ(items[1].Size, 0);

  FsStorageItem info;
  ASSERT_EQ(s.GetInfo("d/a.txt", info), FS_E_RESULT_OK);
  EXPECT_EQ(info.Size, 5);
  EXPECT_GT(info.ModifyTime, 116444736000000000LL);  // after 1970 in file time
  chmod((root_ / "b.txt").c_str(), 0444);
  ASSERT_EQ(s.GetInfo("b.txt", info), FS_E_RESULT_OK);
  EXPECT_EQ(info.Attributes, FS_B_STORAGE_ITEM_ATTRIBUTES_READONLY);

  // Rename never replaces: both files keep their content.
  EXPECT_EQ(s.Rename("b.txt", "d/a.txt"), FS_E_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(fsys::file_size(root_ / "d" / "a.txt"), 5u);
  // The new name comes first: "d/a.txt" becomes "c.txt".
  EXPECT_EQ(s.Rename("c.txt", "d/a.txt"), FS_E_RESULT_OK);
  // Here the source is missing and the target exists; the missing source decides the result.
  EXPECT_EQ(s.Rename("c.txt", "gone"), FS_E_RESULT_PATH_NOT_FOUND);

  FsStorageUsage usage;
  fsys::create_directories(root_ / "d" / "e");
  Put(root_ / "d" / "e" / "f", std::string(300, 'f'));
  Put(root_ / "d" / "g", std::string(20, 'g'));
  ASSERT_EQ(s.GetDirTreeUsage("d", usage), FS_E_RESULT_OK);
  // 300 bytes in the subfolder plus 20 beside it. The folders themselves add nothing, and "a.txt"
  // has already been moved out of "d".
  EXPECT_EQ(usage.Total, 320);
  // These files were written past the storage, so they are charged by hand; deleting the tree then
  // has to bring the count back to exactly 0.
  quota.Charge(320);
  EXPECT_EQ(s.DeleteDirTree("d"), FS_E_RESULT_OK);
  EXPECT_FALSE(fsys::exists(root_ / "d"));
  EXPECT_EQ(quota.Used(), 0);
}

// Makes a file that cannot be unlinked: immutable when the test runs as root, else its folder
// is made read-only. Returns false when neither is possible here.
bool Lock(const fsys::path& file, bool on) {
  // Unlinking needs write permission on the folder, not on the file, so the parent's mode is what
  // changes. Root is not held back by modes and needs the immutable flag instead.
  if (geteuid() != 0) return chmod(file.parent_path().c_str(), on ? 0555 : 0755) == 0;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The flags are read first so that setting or clearing this one keeps the others. If reading
  // fails, as on a file system without such flags, nothing is written and the result is false.
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(FsPosixStorageTest, DeleteDirTreeKeepsTheFoldersAboveAFileItCannotRemove) {
  FsPosixStorage s(root_.string(), nullptr);
  fsys::create_directories(root_ / "t" / "locked");
  Put(root_ / "t" / "locked" / "f", "x");
  if (!Lock(root_ / "t" / "locked" / "f", true)) GTEST_SKIP() << "no way to lock a file here";
  FS_E_RESULT r = s.DeleteDirTree("t");
  // Unlocked before the checks and whatever the result was, or TearDown could not remove the
  // temporary folder.
  Lock(root_ / "t" / "locked" / "f", false);
  EXPECT_EQ(r, FS_E_RESULT_ACCESS_DENIED);
  EXPECT_TRUE(fsys::exists(root_ / "t" / "locked" / "f"));
}

TEST_F(FsPosixStorageTest, UsageOfTheVolumeMatchesDf) {
  FsPosixStorage s(root_.string(), nullptr);
  FsStorageUsage usage;
  ASSERT_EQ(s.GetUsage(usage), FS_E_RESULT_OK);
  // -B1 makes df count in bytes, and tail drops the heading line.
  std::string cmd = "df -B1 --output=size '" + root_.string() + "' | tail -1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  long long size = 0;
  ASSERT_EQ(fscanf(p, "%lld", &size), 1);
  pclose(p);
  EXPECT_EQ(usage.Total, size);
  // Free space can change between two calls as other programs write, so it is only held within
  // bounds, while the total must match exactly.
  EXPECT_GE(usage.Free, 0);
  EXPECT_LE(usage.Free, usage.Total);
}

TEST_F(FsPosixStorageTest, OpenDispositionsCreateFoldersAndKeepTheUsage) {
  FsQuota quota;
  FsPosixStorage s(root_.string(), &quota);
  Put(root_ / "old", std::string(100, 'o'));
  quota.Charge(100);
  FsOpenFile f = Open(s, "old", FS_E_FILE_DISPOSITION_CREATE_ALWAYS);
  EXPECT_EQ(quota.Used(), 0);  // truncated: the 100 bytes are given back
  EXPECT_EQ(s.CloseFile(f), FS_E_RESULT_OK);

  // An existing file gives UNKNOWN here, not the ALREADY_EXISTS that CreateDir reports.
  Open(s, "old", FS_E_FILE_DISPOSITION_CREATE_NEW, FS_E_RESULT_UNKNOWN);
  Open(s, "none", FS_E_FILE_DISPOSITION_OPEN_EXISTING, FS_E_RESULT_PATH_NOT_FOUND);
  Open(s, "none", FS_E_FILE_DISPOSITION_TRUNCATE_EXISTING, FS_E_RESULT_PATH_NOT_FOUND);
  // Neither "a" nor "a/b" exists yet; both are created along with the file.
  f = Open(s, "a/b/c.txt", FS_E_FILE_DISPOSITION_OPEN_ALWAYS);
  EXPECT_TRUE(fsys::is_regular_file(root_ / "a" / "b" / "c.txt"));
  EXPECT_EQ(s.CloseFile(f), FS_E_RESULT_OK);
  Open(s, "a", FS_E_FILE_DISPOSITION_OPEN_EXISTING, FS_E_RESULT_ACCESS_DENIED);
}

TEST_F(FsPosixStorageTest, WritesStopAtTheQuotaWithExactlyTheGrantedBytesOnDisk) {
  constexpr int64_t kQuota = 2 * 1000 * 1000;
  FsQuota quota(kQuota);
  FsPosixStorage s(root_.string(), &quota);
  FsOpenFile f = Open(s, "big", FS_E_FILE_DISPOSITION_CREATE_NEW);
  std::vector<char> chunk(65536, 'z');
  int64_t written = 0;
  FS_E_RESULT r = FS_E_RESULT_OK;
  uint32_t n = 0;
  // The write that hits the limit still reports what it wrote, so n is added before the result is
  // tested. Thirty chunks of 65536 make 1966080 bytes; the next one writes the remaining 33920 and
  // returns STORAGE_FULL.
  while (r == FS_E_RESULT_OK) {
    r = s.WriteFile(f, chunk.data(), static_cast<uint32_t>(chunk.size()), n);
    written += n;
  }
  EXPECT_EQ(r, FS_E_RESULT_STORAGE_FULL);
  EXPECT_EQ(written, kQuota);
  // With no room left nothing is written, and n must be set to 0 rather than keep its previous
  // value.
  EXPECT_EQ(s.WriteFile(f, chunk.data(), 10, n), FS_E_RESULT_STORAGE_FULL);
  EXPECT_EQ(n, 0u);
  // Overwriting charged bytes needs no room.
  EXPECT_EQ(s.WriteFile(f, chunk.data(), 10, n, FS_SEEK_BEGIN, 0), FS_E_RESULT_OK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(s.CloseFile(f), FS_E_RESULT_OK);
  EXPECT_EQ(static_cast<int64_t>(fsys::file_size(root_ / "big")), kQuota);
  EXPECT_EQ(quota.Used(), kQuota);
}

TEST_F(FsPosixStorageTest, SeekPastTheEndChargesTheGapOnceAndGivesBackWhatStaysUnwritten) {
  FsQuota quota(1500);
  FsPosixStorage s(root_.string(), &quota);
  FsOpenFile f = Open(s, "f", FS_E_FILE_DISPOSITION_CREATE_NEW);
  // The file is empty, so this moves to 1000 and charges the 1000 bytes of the gap at once.
  ASSERT_EQ(s.SeekFile(f, FS_SEEK_END, 1000), FS_E_RESULT_OK);
  EXPECT_EQ(quota.Used(), 1000);
  uint32_t n = 0;
  EXPECT_EQ(s.WriteFile(f, "abcd", 4, n), FS_E_RESULT_OK);  // the gap is not charged again
  EXPECT_EQ(quota.Used(), 1004);
  // Moving from 1004 to 2004 needs 1000 more bytes but only 496 are left. Those are taken, which
  // fills the quota to 1500, and the seek reports STORAGE_FULL.
  EXPECT_EQ(s.SeekFile(f, FS_SEEK_CURRENT, 1000), FS_E_RESULT_STORAGE_FULL);
  EXPECT_EQ(quota.Used(), 1500);
  // Closing returns the 496 bytes that were reserved but not written: 1500 goes back to 1004, the
  // real file size.
  EXPECT_EQ(s.CloseFile(f), FS_E_RESULT_OK);
  EXPECT_EQ(fsys::file_size(root_ / "f"), 1004u);
  EXPECT_EQ(quota.Used(), 1004);

  f = Open(s, "f", FS_E_FILE_DISPOSITION_OPEN_EXISTING);
  char buf[8] = {};
  // Only 4 of the 8 requested bytes exist at 1000; a short read still counts as OK and n tells the
  // length.
  EXPECT_EQ(s.ReadFile(f, buf, 8, n, FS_SEEK_BEGIN, 1000), FS_E_RESULT_OK);
  EXPECT_EQ(std::string(buf, n), "abcd");
  EXPECT_EQ(s.CloseFile(f), FS_E_RESULT_OK);
  EXPECT_EQ(s.DeleteFile("f"), FS_E_RESULT_OK);
  EXPECT_EQ(quota.Used(), 0);
}

TEST(FsQuotaTest, ANegativeRoomGrantsNothing) {
  FsQuota quota(100);
  quota.Charge(150);  // bytes that were on disk before the quota was lowered
  // The room is 100 - 150 = -50. It must be treated as 0, since granting -50 would lower the used
  // count.
  EXPECT_EQ(quota.Reserve(10), 0);
  EXPECT_EQ(quota.Used(), 150);
}

}  // namespace

namespace {

// Writes a zip archive through python3's zipfile: each entry is name=content, a name ending in
// "@link" becomes a symbolic link to the content.
void MakeZip(const fsys::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  for (auto& [name, data] : entries) {
    // "@link" has 5 characters; the length test keeps an entry called just "@link" a regular file.
    bool link = name.size() > 5 && name.ends_with("@link");
    std::string n = link ? name.substr(0, name.size() - 5) : name;
    // Names and contents go unescaped into quoted Python strings, so entries must not contain a
    // single quote, a backslash or a line break.
    script += "i=zipfile.ZipInfo(" + std::string("'") + n + "')\n";
    // System 3 marks the entry as made on Unix, so the upper 16 bits of the attributes are read as
    // a file mode, here that of a symbolic link.
    if (link) script += "i.create_system=3\ni.external_attr=0o120777<<16\n";
    script += "z.writestr(i,'" + data + "')\n";
  }
  script += "z.close()\n";
  fsys::path py = zip.parent_path() / "make.py";
  std::ofstream(py) << script;
  // A failure ends only MakeZip; the calling test goes on without a usable archive.
  ASSERT_EQ(std::system(("python3 '" + py.string() + "' '" + zip.string() + "'").c_str()), 0);
  fsys::remove(py);
}

}  // namespace

TEST_F(FsPosixStorageTest, UnzipExtractsOnlyTheEntriesThatStayInTheFolder) {
  MakeZip(root_ / "a.zip", {{"ok.txt", "ok"},
                            {"sub/b.txt", "bb"},
                            {"../x", "bad"},
                            {"/abs", "bad"},
                            {"sub/../../y", "bad"},
                            {"link@link", "/etc/passwd"},
                            {"sub/", ""}});
  FsQuota quota;
  FsPosixStorage s(root_.string(), &quota);
  // The destination comes first, the archive second. Refused entries do not stop the extraction:
  // the good ones are written and the result still reports that some were refused.
  EXPECT_EQ(s.Unzip("dest/in", "a.zip"), FS_E_RESULT_INVALID_PATH);
  EXPECT_EQ(fsys::file_size(root_ / "dest" / "in" / "ok.txt"), 2u);
  EXPECT_EQ(fsys::file_size(root_ / "dest" / "in" / "sub" / "b.txt"), 2u);
  // symlink_status looks at the link itself; a plain exists would follow it and miss a link whose
  // target is absent.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_ / "dest" / "in" / "link")));
  EXPECT_FALSE(fsys::exists(root_ / "dest" / "x"));
  EXPECT_FALSE(fsys::exists(root_ / "y"));
  EXPECT_TRUE(OutsideUntouched());
  // "ok" and "bb" give 2 + 2 bytes. The archive was written past the storage and is not counted.
  EXPECT_EQ(quota.Used(), 4);

  EXPECT_EQ(s.Unzip("d2", "../outside/secret"), FS_E_RESULT_INVALID_PATH);
  EXPECT_EQ(s.Unzip("d2", "missing.zip"), FS_E_RESULT_PATH_NOT_FOUND);
  Put(root_ / "junk.zip", "not a zip");
  EXPECT_EQ(s.Unzip("d2", "junk.zip"), FS_E_RESULT_NO_RESOURCES);
}

TEST_F(FsPosixStorageTest, UnzipLeavesAnExistingFolderAloneAndStopsAtTheQuota) {
  MakeZip(root_ / "a.zip", {{"sub/b.txt", "bb"},
                            {"one", std::string(1000, '1')},
                            {"two", std::string(1000, '2')},
                            {"three", std::string(1000, '3')}});
  // Makes the "sub" folder exist beforehand, so the entry "sub/b.txt" must be left out.
  fsys::create_directories(root_ / "dest" / "sub");
  FsQuota quota(2500);
  FsPosixStorage s(root_.string(), &quota);
  EXPECT_EQ(s.Unzip("dest", "a.zip"), FS_E_RESULT_STORAGE_FULL);
  EXPECT_FALSE(fsys::exists(root_ / "dest" / "sub" / "b.txt"));
  EXPECT_EQ(fsys::file_size(root_ / "dest" / "one"), 1000u);
  EXPECT_EQ(fsys::file_size(root_ / "dest" / "two"), 1000u);
  // 2500 less two files of 1000 leaves 500 for the third, which stays on disk cut short. Had
  // "sub/b.txt" been extracted, its 2 bytes would have left only 498.
  EXPECT_EQ(fsys::file_size(root_ / "dest" / "three"), 500u);
  EXPECT_EQ(quota.Used(), 2500);

  // The size cap stops an archive that the quota would let through.
  FsPosixStorage unlimited(root_.string(), nullptr);
  EXPECT_EQ(unlimited.Unzip("capped", "a.zip", 1500), FS_E_RESULT_STORAGE_FULL);
  FsStorageUsage usage;
  ASSERT_EQ(unlimited.GetDirTreeUsage("capped", usage), FS_E_RESULT_OK);
  // "capped" is a new folder, so "sub/b.txt" is extracted this time. The cap covers the archive as
  // a whole: 2 + 1000 + 498 = 1500.
  EXPECT_EQ(usage.Total, 1500);
}

TEST_F(FsPosixStorageTest, SetInfoWritesTimesAndAttributesThatGetInfoReadsBack) {
  FsPosixStorage s(root_.string(), nullptr);
  Put(root_ / "f", "x");
  FsStorageItem props, info;
  props.ModifyTime = 132000000000000000LL + 1234560;  // a file time in 2019, to 100 ns
  props.AccessTime = 131000000000000000LL;
  props.CreateTime = 5;  // cannot be set; ignored
  props.Attributes = FS_B_STORAGE_ITEM_ATTRIBUTES_READONLY | FS_B_STORAGE_ITEM_ATTRIBUTES_HIDDEN |
                     FS_B_STORAGE_ITEM_ATTRIBUTES_SYSTEM | FS_B_STORAGE_ITEM_ATTRIBUTES_TEMPORARY;
  ASSERT_EQ(s.SetInfo("f", props), FS_E_RESULT_OK);
  ASSERT_EQ(s.GetInfo("f", info), FS_E_RESULT_OK);
  EXPECT_EQ(info.ModifyTime, props.ModifyTime);
  EXPECT_EQ(info.AccessTime, props.AccessTime);
  // READONLY is carried by the file mode, so the owner's write bit must be gone.
  EXPECT_EQ(fsys::status(root_ / "f").permissions() & fsys::perms::owner_write, fsys::perms::none);
  // SYSTEM is kept but not reported; the extended attribute may be refused by the file system.
  EXPECT_TRUE(info.Attributes ==
                  (FS_B_STORAGE_ITEM_ATTRIBUTES_READONLY | FS_B_STORAGE_ITEM_ATTRIBUTES_HIDDEN |
                   FS_B_STORAGE_ITEM_ATTRIBUTES_TEMPORARY) ||
              info.Attributes == FS_B_STORAGE_ITEM_ATTRIBUTES_READONLY)
      << info.Attributes;

  props = FsStorageItem{};  // zero times keep what is there
  ASSERT_EQ(s.SetInfo("f", props), FS_E_RESULT_OK);
  ASSERT_EQ(s.GetInfo("f", info), FS_E_RESULT_OK);
  // Unlike zero times, zero attributes are applied: they clear the flags set above, and this has
  // to work on a file that is read-only at that moment.
  EXPECT_EQ(info.Attributes, 0u);
  EXPECT_EQ(info.ModifyTime, 132000000000000000LL + 1234560);
  EXPECT_EQ(s.SetInfo("missing", props), FS_E_RESULT_PATH_NOT_FOUND);
  // This path leads back to the existing file, but it is refused because it leaves the root on the
  // way.
  EXPECT_EQ(s.SetInfo("../root/f", props), FS_E_RESULT_INVALID_PATH);
}
