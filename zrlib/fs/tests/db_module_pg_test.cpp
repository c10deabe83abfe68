// The FS DB module in a "DBItf" thread on the test cluster, with the "Fs" thread started with the
// database: the module confirms the subscription, so the storages that waited for it open.
#include <filesystem>
#include <fstream>

#include "db/tests/pg_fixture.h"
#include "strm/Cdri3Rm.h"
#include "strm/tests/strm_fixture.h"
#include "zrlib/fs/Fs.h"
#include "zrlib/fs/FsDbModule.h"

namespace fsys = std::filesystem;

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, FsDbModuleDesc());
}

namespace {

class FsDbModuleTest : public DbItfTest {};

TEST_F(FsDbModuleTest, TheModuleConfirmsTheSubscriptionAndTheWaitingShareOpensAndDeletesFilesBelowItsRoot) {
  ASSERT_TRUE(StartKernel());
  char tmpl[] = "/tmp/fs-db-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  RmInitBlock rmInit{};
  char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "FsDbTest");
  ASSERT_GT(KerThreadCreate(&d), 0);
  FsInitBlock init{};
  init.WithDatabase = 1;
  FsThreadDescribe(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KER_T_HANDLE fs = KerThreadCreate(&d);
  ASSERT_GT(fs, 0);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(fs) != 0; }));
  strmtest::MessProbe info;
  info.Create("FsDbInfo");
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_REGISTER_INFO_THREAD_REQ, 0), fs, info.handle);
  // A share waits for the subscription (no early open): it opens only once the module answers.
  KerMessSend(FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 9}, 9, -1, -1,
                                    FS_E_STORAGE_NETWORK_TYPE_CIFS, share.c_str(), nullptr, "N9"),
              fs);
  bool open = false;
  for (size_t cursor = 0; !open;) {
    KerMess* m = info.Next(KER_MESS_GROUP_FS, &cursor);
    ASSERT_NE(m, nullptr) << "the share never opened";
    for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
      auto* st = static_cast<FS_S_PHY_STORAGE_STATS*>(ie);
      open = open || (st->Key.Location == 9 && st->Status == FS_E_PHY_STORAGE_STATUS_OPEN);
    }
  }
  // FILE_DELETE_IND deletes its paths on the storage, never outside it.
  fsys::create_directories(share / "s");
  std::ofstream(share / "s" / "gone.wav") << "x";
  std::ofstream(share.parent_path() / (share.filename().string() + ".keep")) << "x";
  KerMess* del = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_DELETE_IND, 256);
  FsPhyAddress at = FsPhyStorageAddress(9);
  KerMessAddIe(&del, &at, CDRI3_IE_ADDR, sizeof at);
  KerMessAddStr(&del, FS_IE_PATH, ("../" + share.filename().string() + ".keep").c_str());
  KerMessAddStr(&del, FS_IE_PATH, "s/gone.wav");
  KerMessSend(del, fs);
  EXPECT_TRUE(Eventually([&] { return !fsys::exists(share / "s" / "gone.wav"); }));
  EXPECT_TRUE(fsys::exists(share.parent_path() / (share.filename().string() + ".keep")));
  StopKernel();
  fsys::remove(share.parent_path() / (share.filename().string() + ".keep"));
  fsys::remove_all(share);
}

}  // namespace
