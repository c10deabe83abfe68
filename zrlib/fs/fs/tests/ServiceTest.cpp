// The "Fs" service end to end: a running kernel with a resource manager, the "Fs" thread with its
// folder storages on temporary folders, and storage streams opened at them by a client thread.
#include "zrlib/fs/fs/tests/FsServiceFixture.h"

namespace {

using namespace fstest;
using strmtest::kWaitMs;

TEST_F(FsService, FolderStoragesOpenWithoutDatabaseAndServeTheirOperations) {
  EXPECT_TRUE(KerThreadIsReady(fs_));
  Client& c = Open(0);
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_CREATE_DIR, "d").Result);
  EXPECT_TRUE(fsys::is_directory(L0() / "d"));
  Reply info = c.One(FS_E_STORAGE_OP_GET_INFO, "d");
  EXPECT_EQ(FS_E_RESULT_OK, info.Result);
  EXPECT_EQ(uint32_t(FS_E_STORAGE_ITEM_TYPE_DIR), info.Type);
  // An empty folder answers only the end record.
  Reply end = c.One(FS_E_STORAGE_OP_LIST, "d");
  EXPECT_EQ(FS_E_RESULT_OK, end.Result);
  EXPECT_EQ("", end.Path);
  std::ofstream(L0() / "d" / "a.txt") << "aaa";
  std::ofstream(L0() / "d" / "b.txt") << "bb";
  c.Send(FS_E_STORAGE_OP_LIST, "d");
  auto list = c.Next(3);
  ASSERT_EQ(3u, list.size());
  std::set<std::string> names{list[0].Path, list[1].Path};
  EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt"}), names);
  EXPECT_EQ("", list[2].Path);
  // Rename never replaces.
  EXPECT_EQ(FS_E_RESULT_ALREADY_EXISTS, c.One(FS_E_STORAGE_OP_RENAME, "d/a.txt", "d/b.txt").Result);
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_RENAME, "d/a.txt", "d/c.txt").Result);
  EXPECT_TRUE(fsys::exists(L0() / "d" / "c.txt"));
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_DELETE_DIR_TREE, "d").Result);
  EXPECT_FALSE(fsys::exists(L0() / "d"));
  Reply usage = c.One(FS_E_STORAGE_OP_GET_USAGE, "");
  EXPECT_EQ(FS_E_RESULT_OK, usage.Result);
  struct statvfs v;
  ASSERT_EQ(0, statvfs(L0().c_str(), &v));
  EXPECT_EQ(int64_t(v.f_blocks) * int64_t(v.f_frsize), usage.Total);
  EXPECT_GT(usage.Free, 0);
}

TEST_F(FsService, AThreadThatRegistersForReportsAfterTheStoragesOpenedHearsTheirStatus) {
  // Every storage is open (SetUp saw it); a second info thread registers only now.
  strmtest::MessProbe& late = NewProbe();
  late.Create("FsLateInfo");
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_REGISTER_INFO_THREAD_REQ, 0), fs_, late.handle);
  info_ = &late;
  WaitOpen({0, 1, 2, 4});
}

TEST_F(FsService, RequestsThatDoNotBelongOnAStorageStreamGetNoAnswer) {
  Client& c = Open(0);
  c.Send(FS_E_STORAGE_OP_READ_FILE, "x");
  c.Send(FS_E_STORAGE_OP_GET_INFO, "missing");
  auto r = c.Next(1);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(uint32_t(FS_E_STORAGE_OP_GET_INFO), r[0].Op);
  EXPECT_EQ(FS_E_RESULT_PATH_NOT_FOUND, r[0].Result);
  EXPECT_EQ(uint32_t(FS_E_STORAGE_OP_FORMAT), c.One(FS_E_STORAGE_OP_FORMAT, "").Op);
  c.Send(FS_E_STORAGE_OP_FORMAT, "");
  EXPECT_EQ(FS_E_RESULT_STORAGE_INVALID_FORMAT, c.Next(1).at(0).Result);
}

TEST_F(FsService, PathsFromTheClientNeverLeaveTheStorageRoot) {
  fsys::create_symlink(base_ / "outside", L0() / "out");
  Client& c = Open(0);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"parent", "../outside/keep"},
      {"absolute", (base_ / "outside" / "keep").string()},
      {"parent inside", "a/../../outside/keep"},
      {"link out of the root", "out/keep"},
      {"control character", "a\x01" "b"},
      {"nul inside", std::string("keep\0/../../x", 13)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(FS_E_RESULT_INVALID_PATH, c.One(FS_E_STORAGE_OP_GET_INFO, k.path).Result);
    EXPECT_EQ(FS_E_RESULT_INVALID_PATH, c.One(FS_E_STORAGE_OP_DELETE_FILE, k.path).Result);
    EXPECT_EQ(FS_E_RESULT_INVALID_PATH, c.One(FS_E_STORAGE_OP_DELETE_DIR_TREE, k.path).Result);
    EXPECT_EQ(FS_E_RESULT_INVALID_PATH, c.One(FS_E_STORAGE_OP_RENAME, k.path, "stolen").Result);
    EXPECT_EQ(FS_E_RESULT_INVALID_PATH, c.One(FS_E_STORAGE_OP_CREATE_DIR, k.path + "x").Result);
  }
  EXPECT_TRUE(fsys::exists(base_ / "outside" / "keep"));
  EXPECT_FALSE(fsys::exists(L0() / "stolen"));
  EXPECT_EQ((std::vector<fsys::path>{base_ / "outside" / "keep"}),
            std::vector<fsys::path>(fsys::directory_iterator(base_ / "outside"), fsys::directory_iterator()));
}

// The inotify instances this process holds.
int InotifyInstances() {
  int n = 0;
  for (const auto& e : fsys::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fsys::read_symlink(e.path(), ec) == "anon_inode:inotify";
  }
  return n;
}

TEST_F(FsService, WatchesReportThroughTheStreamAndAreLimitedPerStorage) {
  fsys::create_directories(L0() / "w");
  // Four open storages and no watch yet hold no inotify instance; the first watch of L0 takes one.
  const int instances = InotifyInstances();
  Client& c = Open(0);
  c.Send(FS_E_STORAGE_OP_ADD_NOTIFY, "w", "wav");
  Reply added = c.Next(1).at(0);
  EXPECT_EQ(FS_E_RESULT_OK, added.Result);
  EXPECT_EQ(instances + 1, InotifyInstances());
  // A second watch of the same path on the same stream is refused.
  EXPECT_EQ(FS_E_RESULT_ALREADY_EXISTS, c.One(FS_E_STORAGE_OP_ADD_NOTIFY, "w", "wav").Result);
  std::ofstream(L0() / "w" / "a.txt") << "a";
  fsys::rename(L0() / "w" / "a.txt", L0() / "w" / "b.wav");
  Reply n = c.Next(1).at(0);
  EXPECT_EQ(1u, n.Kind);
  EXPECT_EQ(uint32_t(FS_E_STORAGE_NOTIFY_ACTION_ADD), n.Action);
  EXPECT_EQ("b.wav", n.Path);
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_REMOVE_NOTIFY, "w").Result);
  EXPECT_EQ(FS_E_RESULT_PATH_NOT_FOUND, c.One(FS_E_STORAGE_OP_REMOVE_NOTIFY, "w").Result);
  // 62 watches per storage; the 63rd has no room.
  for (int i = 0; i < 63; ++i) fsys::create_directories(L0() / ("n" + std::to_string(i)));
  for (int i = 0; i < 62; ++i)
    ASSERT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_ADD_NOTIFY, "n" + std::to_string(i)).Result) << i;
  EXPECT_EQ(FS_E_RESULT_NO_RESOURCES, c.One(FS_E_STORAGE_OP_ADD_NOTIFY, "n62").Result);
}

TEST_F(FsService, ABurstOverflowsAWatchOnceAndThenItStaysSilent) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 200000) GTEST_SKIP() << "inotify queue too long to overflow here";
  fsys::create_directories(L0() / "w");
  fsys::create_directories(L0() / "m");
  Client& c = Open(0);
  ASSERT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_ADD_NOTIFY, "w", "wav").Result);
  auto overflowed = [&] {
    std::lock_guard<std::mutex> l(c.mu);
    return std::count_if(c.got.begin(), c.got.end(), [](const Reply& r) { return r.Result == FS_E_RESULT_OVERFLOW; });
  };
  // One-byte writes alternating between two files: each is a change the watch thread must examine
  // and send. The watch thread may have a processor to itself, so one writer alone may not outrun
  // it; several at once make far more changes than it can read, and the kernel's queue overflows.
  std::atomic<bool> overflowSeen{false};
  std::atomic<int> failedWrites{0};
  auto burst = [&](int writer) {
    std::string n = std::to_string(writer);
    int a = open((L0() / "w" / ("a" + n + ".wav")).c_str(), O_CREAT | O_WRONLY, 0644);
    int b = open((L0() / "w" / ("b" + n + ".wav")).c_str(), O_CREAT | O_WRONLY, 0644);
    for (int i = 0; a >= 0 && b >= 0 && i < 16 * limit && !overflowSeen.load(); ++i) {
      if (pwrite(i % 2 ? a : b, "x", 1, 0) != 1) failedWrites.fetch_add(1);
      if (i % 4096 == 4095 && overflowed() > 0) overflowSeen.store(true);
    }
    if (a < 0 || b < 0) failedWrites.fetch_add(1);
    close(a);
    close(b);
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) writers.emplace_back(burst, w);
  for (auto& w : writers) w.join();
  ASSERT_EQ(0, failedWrites.load());
  for (;;) {
    auto r = c.Next(1);
    ASSERT_FALSE(r.empty()) << "no overflow reported";
    if (r[0].Result == FS_E_RESULT_OVERFLOW) break;
  }
  // Silence: a change in the overflowed folder sends nothing; a watch added afterwards still
  // reports, and its change comes after the first one (one watch thread, in order).
  std::ofstream(L0() / "w" / "late.wav") << "l";
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_ADD_NOTIFY, "m", "wav").Result);
  std::ofstream(L0() / "m" / "marker.wav") << "m";
  for (;;) {
    auto r = c.Next(1);
    ASSERT_FALSE(r.empty()) << "no notification of the new watch";
    EXPECT_NE("late.wav", r[0].Path);
    if (r[0].Path == "marker.wav") break;
  }
  EXPECT_EQ(1, overflowed());
}

TEST_F(FsService, AStalledNetworkStorageIsReportedAndReopened) {
  fsys::create_directories(base_ / "share");
  ASSERT_EQ(0, mkfifo((base_ / "share" / "fifo").c_str(), 0600));
  KerMess* appear = FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 7}, 7, -1, -1,
                                          FS_E_STORAGE_NETWORK_TYPE_CIFS, (base_ / "share").c_str(), nullptr, "N7");
  KerMessSend(appear, fs_);
  size_t cursor = 0;
  ASSERT_TRUE(WaitStatus(7, FS_E_PHY_STORAGE_STATUS_OPEN, &cursor));
  Client& c = Open(7);
  // An archive that is a FIFO holds the worker in its open until a writer comes.
  FsPhyAddress self = FsPhyStorageAddress(7);
  testing::internal::CaptureStdout();
  c.Send(FS_E_STORAGE_OP_UNZIP, "dest", std::string(reinterpret_cast<char*>(&self), sizeof self), "fifo");
  bool stalled = WaitStatus(7, FS_E_PHY_STORAGE_STATUS_ERROR, &cursor);
  int writer = open((base_ / "share" / "fifo").c_str(), O_WRONLY);
  close(writer);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stalled);
  EXPECT_NE(std::string::npos, out.find("FS.N7 get stall after ")) << out;
  // Released, the worker unmounts and the storage opens again on a new worker.
  EXPECT_TRUE(WaitStatus(7, FS_E_PHY_STORAGE_STATUS_OPEN, &cursor));
}

TEST_F(FsService, AnUnzipIntoAQuotaStopsAtTheGrantAndTheStorageReportsFull) {
  fsys::path share = base_ / "quota";
  fsys::create_directories(share);
  // One stored entry of 3 000 000 bytes, made by python3's zipfile.
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('big.bin', b'x'*3000000)\nz.close()\n";
  std::ofstream(base_ / "mk.py") << script;
  ASSERT_EQ(0, std::system(("python3 '" + (base_ / "mk.py").string() + "' '" + (share / "a.zip").string() + "'").c_str()));
  KerMessSend(FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 8}, 8, 2000000, -1,
                                    FS_E_STORAGE_NETWORK_TYPE_CIFS, share.c_str(), nullptr, "Q8"),
              fs_);
  size_t cursor = 0;
  ASSERT_TRUE(WaitStatus(8, FS_E_PHY_STORAGE_STATUS_OPEN, &cursor));
  Client& c = Open(8);
  FsPhyAddress self = FsPhyStorageAddress(8);
  c.Send(FS_E_STORAGE_OP_UNZIP, "out", std::string(reinterpret_cast<char*>(&self), sizeof self), "a.zip");
  EXPECT_EQ(FS_E_RESULT_STORAGE_FULL, c.Next(1).at(0).Result);
  EXPECT_EQ(2000000u, fsys::file_size(share / "out" / "big.bin"));
  // Used 2 000 000 passes the full threshold (quota - 200 000): the next report says FULL.
  EXPECT_TRUE(WaitStatus(8, FS_E_PHY_STORAGE_STATUS_FULL, &cursor));
}

TEST_F(FsService, ASharePathThatIsMissingOrNotCifsFailsItsOpenWithError) {
  fsys::create_directories(base_ / "nfs");
  struct Case {
    int32_t location;
    int32_t networkType;
    fsys::path share;
  };
  const Case cases[] = {{10, FS_E_STORAGE_NETWORK_TYPE_CIFS, base_ / "missing"},
                        {11, FS_E_STORAGE_NETWORK_TYPE_NFS, base_ / "nfs"}};
  for (const Case& k : cases)
    KerMessSend(FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, k.location},
                                      k.location, -1, -1, k.networkType, k.share.c_str(), nullptr, "N"),
                fs_);
  for (const Case& k : cases) {
    size_t cursor = 0;
    EXPECT_TRUE(WaitStatus(k.location, FS_E_PHY_STORAGE_STATUS_ERROR, &cursor)) << k.location;
  }
}

TEST_F(FsService, AStorageThatDisappearsIsClosedAndDestroyedAndMayAppearAgain) {
  fsys::create_directories(base_ / "share12");
  auto appear = [&] {
    KerMessSend(FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 12}, 12, -1, -1,
                                      FS_E_STORAGE_NETWORK_TYPE_CIFS, (base_ / "share12").c_str(), nullptr, "N12"),
                fs_);
  };
  appear();
  size_t cursor = 0;
  ASSERT_TRUE(WaitStatus(12, FS_E_PHY_STORAGE_STATUS_OPEN, &cursor));
  Client& c = Open(12);
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_CREATE_DIR, "before").Result);
  KerMess* gone = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_PHY_STORAGE_DISAPPEAR_IND, 64);
  FsPhyAddress at = FsPhyStorageAddress(12);
  KerMessAddIe(&gone, &at, CDRI3_IE_ADDR, sizeof at);
  KerMessSend(gone, fs_);
  EXPECT_TRUE(WaitStatus(12, FS_E_PHY_STORAGE_STATUS_CLOSE, &cursor));
  EXPECT_TRUE(WaitStatus(12, FS_E_PHY_STORAGE_STATUS_DETECTED, &cursor));  // destroyed
  appear();
  EXPECT_TRUE(WaitStatus(12, FS_E_PHY_STORAGE_STATUS_OPEN, &cursor));
  Client& again = Open(12);
  EXPECT_EQ(FS_E_RESULT_OK, again.One(FS_E_STORAGE_OP_GET_INFO, "before").Result);
}

TEST_F(FsService, ARemovableStorageClosesAndOpensOnRequestOthersIgnoreThem) {
  auto request = [&](uint16_t id, int32_t location) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, id, 64);
    FsPhyAddress at = FsPhyStorageAddress(location);
    KerMessAddIe(&m, &at, CDRI3_IE_ADDR, sizeof at);
    KerMessSend(m, fs_);
  };
  // L0 is ONBOARD: a close request does nothing to it.
  request(KER_MESS_ENUM_FS_PHY_STORAGE_CLOSE_REQ, 0);
  // L2 announced again as REMOVABLE: the open storage closes and reopens with the new setup.
  KerMessSend(FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_REMOVABLE, 2}, 2, -1, -1, 0,
                                    nullptr, (base_ / "l2").c_str(), "R2"),
              fs_);
  size_t cursor = 0;
  ASSERT_TRUE(WaitStatus(2, FS_E_PHY_STORAGE_STATUS_CLOSE, &cursor));
  ASSERT_TRUE(WaitStatus(2, FS_E_PHY_STORAGE_STATUS_OPEN, &cursor));
  request(KER_MESS_ENUM_FS_PHY_STORAGE_CLOSE_REQ, 2);
  ASSERT_TRUE(WaitStatus(2, FS_E_PHY_STORAGE_STATUS_CLOSE, &cursor));
  request(KER_MESS_ENUM_FS_PHY_STORAGE_OPEN_REQ, 2);
  ASSERT_TRUE(WaitStatus(2, FS_E_PHY_STORAGE_STATUS_OPEN, &cursor));
  // L0 never left: a stream still opens and works there.
  EXPECT_EQ(FS_E_RESULT_OK, Open(0).One(FS_E_STORAGE_OP_GET_INFO, "").Result);
}

TEST_F(FsService, TwoStreamsWatchTheSamePathAndSetInfoReachesTheFile) {
  fsys::create_directories(L0() / "w");
  Client& a = Open(0);
  Client& b = Open(0);
  EXPECT_EQ(FS_E_RESULT_OK, a.One(FS_E_STORAGE_OP_ADD_NOTIFY, "w", "txt").Result);
  EXPECT_EQ(FS_E_RESULT_OK, b.One(FS_E_STORAGE_OP_ADD_NOTIFY, "w", "txt").Result);
  std::ofstream(L0() / "w" / "x.txt") << "x";
  EXPECT_EQ("x.txt", a.Next(1).at(0).Path);
  EXPECT_EQ("x.txt", b.Next(1).at(0).Path);
  // SET_INFO: READONLY takes the write bits away.
  std::string props(32, '\0');
  uint32_t readOnly = FS_B_STORAGE_ITEM_ATTRIBUTES_READONLY;
  memcpy(props.data(), &readOnly, 4);
  a.SendRaw(FS_E_STORAGE_OP_SET_INFO, "w/x.txt", props);
  EXPECT_EQ(FS_E_RESULT_OK, a.NextReply().Result);
  EXPECT_EQ(fsys::perms::none, fsys::status(L0() / "w" / "x.txt").permissions() & fsys::perms::owner_write);
}

TEST_F(FsService, MediumRequestsComeBackWithTheirResult) {
  strmtest::MessProbe& sender = NewProbe();
  sender.Create("FsMedium");
  struct Case {
    int32_t location;
    uint16_t id;
    int32_t result;
  };
  for (Case k : {Case{3, KER_MESS_ENUM_FS_MEDIUM_FORMAT_QUERY, FS_E_RESULT_STORAGE_NOT_FOUND},
                 Case{0, KER_MESS_ENUM_FS_MEDIUM_READ_PAGE, FS_E_RESULT_STORAGE_UNSUPPORTED_OP},
                 Case{0, KER_MESS_ENUM_FS_MEDIUM_MOUNT, FS_E_RESULT_STORAGE_UNSUPPORTED_OP}}) {
    CDRI3_S_FS_MEDIUM_MESS_DESC desc{};
    desc.Addr = CDRI_S_ADDR{4, CDRI_E_ADDR_TYPE_FS_PHY_STORAGE};
    desc.AddrValue = k.location;
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS_MEDIUM, k.id, 64);
    KerMessAddIe(&m, &desc, FS_IE_MEDIUM_DESC, sizeof desc);
    KerMessSendFrom(m, fs_, sender.handle);
  }
  size_t cursor = 0;
  for (int32_t want : {FS_E_RESULT_STORAGE_NOT_FOUND, FS_E_RESULT_STORAGE_UNSUPPORTED_OP,
                       FS_E_RESULT_STORAGE_UNSUPPORTED_OP}) {
    KerMess* m = sender.Next(KER_MESS_GROUP_FS_MEDIUM, &cursor);
    ASSERT_NE(m, nullptr);
    auto* desc = static_cast<CDRI3_S_FS_MEDIUM_MESS_DESC*>(KerMessFindIe(m, FS_IE_MEDIUM_DESC));
    EXPECT_EQ(want, desc->Base.Result);
  }
}

}  // namespace
