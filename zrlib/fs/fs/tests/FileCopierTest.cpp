// The file copier between two file channels on a folder storage, without the "Fs" service: a
// thread of the test is both the storage's worker and the thread the channels' records complete on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsStorage.h"
#include "zrlib/fs/fs/FsStorageStream.h"

namespace fsys = std::filesystem;

namespace {

class FsFileCopierTest : public strmtest::StrmTest {
 protected:
  fsys::path root_;
  strmtest::Runner* fs_ = nullptr;
  FsContext ctx_;
  FsStorage* storage_ = nullptr;
  FsFileCopier copier_;

  static FsFileCopier* CopierOf(FsFileChannel* c) { return static_cast<FsFileCopier*>(c->Owner); }
  // As the shift copier does: the destination is opened once the source has, and only looked for
  // when the source did not open.
  static void Opened(FsFileChannel* c) {
    FsFileCopier* k = CopierOf(c);
    if (c != &k->Source)
      FsFileCopierOpened(k);
    else if (c->Open)
      FsFileChannelOpen(&k->Destination, c->Phy, "copy/" + c->Path, FS_FILE_MODE_READ | FS_FILE_MODE_WRITE,
                        FS_E_FILE_DISPOSITION_CREATE_ALWAYS, 0);
    else
      FsFileChannelOpen(&k->Destination, c->Phy, "copy/" + c->Path, FS_FILE_MODE_READ,
                        FS_E_FILE_DISPOSITION_OPEN_EXISTING, 0);
  }
  static void Closed(FsFileChannel* c) { FsFileCopierClosed(CopierOf(c)); }
  static void Read(FsFileChannel* c, FsStorageOp* op) { FsFileCopierReadDone(CopierOf(c), op); }
  static void Written(FsFileChannel* c, FsStorageOp* op) { FsFileCopierWriteDone(CopierOf(c), op); }
  static constexpr FsFileChannelEvents kEvents{Opened, Closed, Read, Written};

  void SetUp() override {
    StrmTest::SetUp();
    char tmpl[] = "/tmp/fs-copier-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs_ = &NewRunner();
    ASSERT_GT(fs_->Start("FsRig"), 0);
    fs_->Run([&] {
      ctx_.OwnHandle = KerGetCurrentHandle();
      StrmRegistryInit(&ctx_.Registry, &ctx_, nullptr);
      for (auto [provider, type] : {std::pair{&ctx_.StorageProvider, int32_t(CDRI_E_TYPE_FS_STORAGE)},
                                    std::pair{&ctx_.FileProvider, int32_t(CDRI_E_TYPE_FS_FILE)}}) {
        StrmProviderDesc d;
        StrmProviderDescInit(&d, &ctx_, &ctx_.Registry, type);
        d.Flags = STRM_PVD_F_MULTI_TRANS;
        StrmProviderInit(provider, &d);
      }
      FsPhyAddress at = FsPhyStorageAddress(0);
      storage_ =
          FsPosixStorageCreate(&ctx_, &at.Head, FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_ONBOARD, 0});
      storage_->RootPath = root_.string() + "/";
      storage_->ReadyForOps = true;
      FsStorageOp* mount = FsStorageOpAlloc(storage_, nullptr, 0);
      mount->Op = FS_E_STORAGE_OP_MOUNT;
      FsStorageOpSubmit(mount);
      Drain();
    });
    copier_.Owner = copier_.Source.Owner = copier_.Destination.Owner = &copier_;
    copier_.Source.Events = copier_.Destination.Events = &kEvents;
    copier_.Done = [](FsFileCopier*, int) {};  // the outcome stays in the copier
  }
  void TearDown() override {
    fs_->Run([&] {
      FsStorageOp* unmount = FsStorageOpAlloc(storage_, nullptr, 0);
      unmount->Op = FS_E_STORAGE_OP_UNMOUNT;
      FsStorageOpSubmit(unmount);
      Drain();
      storage_->Class->Destroy(storage_);
      StrmProviderDestroy(&ctx_.FileProvider);
      StrmProviderDestroy(&ctx_.StorageProvider);
      StrmRegistryDestroy(&ctx_.Registry);
    });
    StrmTest::TearDown();
    fsys::remove_all(root_);
  }

  // Runs the storage's records until none is left (the storage has no worker of its own here).
  void Drain() {
    for (;;) {
      {
        std::lock_guard<std::recursive_mutex> lock(ctx_.Lock);
        if (storage_->Pending.empty()) return;
      }
      FsStorageRunBatch(storage_);
    }
  }
  // Copies path to "copy/<path>" with options: the copier's outcome.
  int Copy(const std::string& path, uint32_t options) {
    int outcome = -1;
    fs_->Run([&] {
      copier_.Options = options;
      FsFileCopierBegin(&copier_);
      copier_.Source.DeleteEmptyDirs = copier_.Destination.DeleteEmptyDirs = true;
      FsFileChannelOpen(&copier_.Source, storage_, path, FS_FILE_MODE_READ,
                        FS_E_FILE_DISPOSITION_OPEN_EXISTING, 0);
      Drain();
      outcome = copier_.Busy ? -2 : copier_.Outcome;
    });
    return outcome;
  }
  void Put(const std::string& path, const std::string& data) {
    fsys::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << data;
  }
  std::string Get(const std::string& path) {
    std::ifstream in(root_ / path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

TEST_F(FsFileCopierTest, ACompleteCopyDeletesItsSourceOnlyWhenAskedAndAFailedOneNever) {
  std::string big(3 * 16384 + 100, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  const struct {
    const char* Name;
    std::string Data;
    uint32_t Options;
    bool SourceKept;
  } rows[] = {
      {"empty, kept", "", 0, true},
      {"empty, deleted", "", FS_COPIER_DELETE_SOURCE, false},
      {"two halves and more, kept", big, 0, true},
      {"two halves and more, deleted", big, FS_COPIER_DELETE_SOURCE, false},
      {"exactly one half, deleted", std::string(16384, 'x'), FS_COPIER_DELETE_SOURCE, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::string path = "in" + std::to_string(++n) + "/file.bin";
    Put(path, row.Data);
    ASSERT_EQ(0, Copy(path, row.Options));
    EXPECT_EQ(row.Data, Get("copy/" + path));
    EXPECT_EQ(row.SourceKept, fsys::exists(root_ / path));
    // The source's folder goes with it once empty (the channel deletes emptied folders).
    EXPECT_EQ(row.SourceKept, fsys::exists((root_ / path).parent_path()));
  }
  // A source that does not open is not copied, and nothing is made for it.
  EXPECT_EQ(1, Copy("missing/file.bin", FS_COPIER_DELETE_SOURCE));
  EXPECT_FALSE(fsys::exists(root_ / "copy/missing"));
  // A destination that cannot be made ("copy" is a file): the source stays.
  fsys::remove_all(root_ / "copy");
  Put("copy", "a file, no folder");
  Put("in/file.bin", "data");
  EXPECT_EQ(4, Copy("in/file.bin", FS_COPIER_DELETE_SOURCE));
  EXPECT_EQ("data", Get("in/file.bin"));
}

}  // namespace
