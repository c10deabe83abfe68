// File streams of the "Fs" service end to end: clients on their own threads open FS_FILE streams at
// the folder storages and at shares with a quota, write files through them and read them back.
#include <atomic>
#include <functional>

#include "zrlib/fs/fs/tests/FsFileClient.h"
#include "zrlib/fs/fs/tests/FsServiceFixture.h"

namespace {

using namespace fstest;
using strmtest::kWaitMs;

std::string Contents(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FsFileStreams : public FsService {
 protected:
  std::vector<std::unique_ptr<FileClient>> files_;

  void TearDown() override {
    FsService::TearDown();
    files_.clear();
  }
  FileClient& File(std::function<void(KerMess**)> request, int64_t total = 0) {
    files_.push_back(std::make_unique<FileClient>());
    FileClient& f = *files_.back();
    f.total = total;
    f.Start(rm_, std::move(request));
    return f;
  }
  // A share with a quota at the location, open.
  fsys::path QuotaShare(int32_t location, int64_t quota, size_t* cursor) {
    fsys::path share = base_ / ("q" + std::to_string(location));
    fsys::create_directories(share);
    KerMessSend(FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, location}, location,
                                      quota, -1, FS_E_STORAGE_NETWORK_TYPE_CIFS, share.c_str(), nullptr, "Q"),
                fs_);
    EXPECT_TRUE(WaitStatus(location, FS_E_PHY_STORAGE_STATUS_OPEN, cursor));
    return share;
  }
  // Waits for a status report of the location with these used bytes.
  bool WaitUsed(int32_t location, int64_t used, size_t* cursor) {
    for (;;) {
      KerMess* m = info_->Next(KER_MESS_GROUP_FS, cursor);
      if (!m) return false;
      for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
        auto* st = static_cast<FS_S_PHY_STORAGE_STATS*>(ie);
        if (st->Key.Location == location && st->UseSize == used) return true;
      }
    }
  }
};

TEST_F(FsFileStreams, AWrittenFileReadsBackWholeAndAnEmptyFileEndsAtOnce) {
  const int64_t kSize = 300000;  // several windows and packets
  FileClient& w = File(FileRequest(0, CDRI_E_MODE_TX, "rec/a.bin", FS_E_FILE_DISPOSITION_CREATE_ALWAYS), kSize);
  ASSERT_TRUE(w.WaitFor([&] { return w.acked || w.failed; })) << "writes not acknowledged";
  ASSERT_FALSE(w.failed) << w.error.Id << "/" << w.error.TypeSpecificId;
  w.Stop();
  ASSERT_TRUE(w.WaitFor([&] { return w.stopped; }));
  EXPECT_EQ(kSize, w.closedProps.Size);
  EXPECT_EQ(-1, w.closedProps.Id);
  EXPECT_EQ(PatternBytes(kSize), Contents(L0() / "rec" / "a.bin"));

  FileClient& r = File(FileRequest(0, CDRI_E_MODE_RX, "rec/a.bin", FS_E_FILE_DISPOSITION_OPEN_EXISTING));
  ASSERT_TRUE(r.WaitFor([&] { return r.empty || r.failed; }));
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(PatternBytes(kSize), r.received);

  std::ofstream(L0() / "empty.bin").close();
  FileClient& e = File(FileRequest(0, CDRI_E_MODE_RX, "empty.bin", FS_E_FILE_DISPOSITION_OPEN_EXISTING));
  ASSERT_TRUE(e.WaitFor([&] { return e.empty || e.failed; }));
  EXPECT_FALSE(e.failed);
  EXPECT_EQ("", e.received);
}

// A window many chunks wide: many reads are queued and their messages held and sent in batches,
// and still every chunk arrives whole and in order, and RX empty follows the short last one.
TEST_F(FsFileStreams, AWideWindowReadArrivesInWholeChunksInOrder) {
  const uint32_t kPacket = 65536;
  const int64_t kSize = 80 * int64_t(kPacket) + 1234;
  const std::string bytes = PatternBytes(kSize);
  std::ofstream(L0() / "wide.bin", std::ios::binary) << bytes;
  FileClient& r = File(WithWindow(FileRequest(0, CDRI_E_MODE_RX, "wide.bin", FS_E_FILE_DISPOSITION_OPEN_EXISTING),
                                  64 * kPacket, kPacket));
  ASSERT_TRUE(r.WaitFor([&] { return r.empty || r.failed; }));
  ASSERT_FALSE(r.failed) << r.error.Id << "/" << r.error.TypeSpecificId;
  std::lock_guard<std::mutex> l(r.mu);
  EXPECT_TRUE(r.received == bytes) << r.received.size() << " bytes of " << kSize;
  ASSERT_EQ(81u, r.messageSizes.size());
  EXPECT_EQ(std::vector<uint32_t>(80, kPacket), std::vector<uint32_t>(r.messageSizes.begin(), r.messageSizes.end() - 1));
  EXPECT_EQ(1234u, r.messageSizes.back());
}

// A reader that disables its stream while reads are queued, held and in flight, and enables it
// again, still gets every byte of the file once and in order: the reopen goes on after the last
// byte the client consumed.
TEST_F(FsFileStreams, AReadDisabledAndEnabledAgainDeliversEveryByteOnce) {
  const uint32_t kPacket = 65536;
  const int64_t kSize = 8 << 20, kStep = 1 << 20;
  // Every 4-byte word holds its own index, so a skipped or repeated stretch cannot look right.
  std::string bytes(size_t(kSize), '\0');
  for (uint32_t word = 0; word < kSize / 4; ++word) memcpy(&bytes[word * 4], &word, 4);
  std::ofstream(L0() / "resume.bin", std::ios::binary) << bytes;

  files_.push_back(std::make_unique<FileClient>());
  FileClient& r = *files_.back();
  int64_t nextDisable = kStep;
  int cycles = 0;
  std::atomic<bool> disabling{false};  // asked and not yet confirmed: the end may come before it
  r.afterData = [&](FileClient& f) {
    if (int64_t(f.received.size()) < nextDisable) return;
    nextDisable += kStep;
    disabling = true;
    StrmClientDisable(&f.ep.Client);
  };
  r.afterDisabled = [&](FileClient& f) {
    // An end reported before the disable may have overtaken data that the disable lost.
    f.Locked([&] {
      ++cycles;
      f.empty = false;
    });
    disabling = false;
    StrmClientEnable(&f.ep.Client);
  };
  r.Start(rm_, WithWindow(FileRequest(0, CDRI_E_MODE_RX, "resume.bin", FS_E_FILE_DISPOSITION_OPEN_EXISTING),
                          64 * kPacket, kPacket));
  r.WaitFor([&] { return (r.empty && r.received.size() >= bytes.size() && !disabling) || r.failed; });
  ASSERT_FALSE(r.failed) << r.error.Id << "/" << r.error.TypeSpecificId;
  std::lock_guard<std::mutex> l(r.mu);
  EXPECT_GE(cycles, 2);
  ASSERT_EQ(bytes.size(), r.received.size());
  EXPECT_TRUE(r.received == bytes) << "first difference at "
                                   << std::mismatch(bytes.begin(), bytes.end(), r.received.begin()).first - bytes.begin();
}

TEST_F(FsFileStreams, SegmentsOfOneMessageFollowItsPointerAndProgressIsReportedPerStep) {
  FileClient& w = File(FileRequest(0, CDRI_E_MODE_TX, "seg.bin", FS_E_FILE_DISPOSITION_CREATE_ALWAYS));
  ASSERT_TRUE(w.WaitFor([&] { return w.ready; }));
  w.Send(Chunk{{"aaa", "bbbb", "cc"}, CDRI_E_POINTER_METHOD_BEGIN, 100});
  // The end of the file, then one more segment right behind what the first message wrote.
  w.Send(Chunk{{"X"}, CDRI_E_POINTER_METHOD_END, 0});
  ASSERT_TRUE(w.WaitFor([&] { return w.acked; }));
  w.Stop();
  ASSERT_TRUE(w.WaitFor([&] { return w.stopped; }));
  EXPECT_EQ(std::string(100, '\0') + "aaabbbbccX", Contents(L0() / "seg.bin"));

  // 10 000 bytes in messages of 1 000 with a step of 4 096: reports at 5 000 and 10 000.
  FileClient& p = File(FileRequest(0, CDRI_E_MODE_TX, "progress.bin", FS_E_FILE_DISPOSITION_CREATE_ALWAYS, 0, 4096));
  ASSERT_TRUE(p.WaitFor([&] { return p.ready; }));
  for (int i = 0; i < 10; ++i) p.Send(Chunk{{std::string(1000, 'p')}});
  ASSERT_TRUE(p.WaitFor([&] { return p.progress.size() >= 2; }));
  EXPECT_EQ(5000, p.progress[0].TxCount);
  EXPECT_EQ(10000, p.progress[1].TxCount);
  EXPECT_EQ(0, p.progress[1].RxCount);
}

TEST_F(FsFileStreams, WritesStopAtTheQuotaWithExactlyTheGrantedBytesOnDisk) {
  size_t cursor = 0;
  fsys::path share = QuotaShare(8, 2000000, &cursor);
  FileClient& w = File(FileRequest(8, CDRI_E_MODE_TX, "big.bin", FS_E_FILE_DISPOSITION_CREATE_ALWAYS), 3000000);
  ASSERT_TRUE(w.WaitFor([&] { return w.failed; }));
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_RUN_ERROR), w.error.Id);
  EXPECT_EQ(uint32_t(CDRI_E_TYPE_FS_STORAGE), w.error.Type);
  EXPECT_EQ(int32_t(FS_E_RESULT_STORAGE_FULL), w.error.TypeSpecificId);
  ASSERT_TRUE(w.WaitFor([&] { return w.stopped; }));
  EXPECT_EQ(2000000u, fsys::file_size(share / "big.bin"));
  EXPECT_EQ(PatternBytes(2000000), Contents(share / "big.bin"));
}

TEST_F(FsFileStreams, ASeekPastTheEndChargesTheGapToTheQuota) {
  size_t cursor = 0;
  fsys::path share = QuotaShare(9, 2000000, &cursor);
  FileClient& gap = File(FileRequest(9, CDRI_E_MODE_TX, "gap.bin", FS_E_FILE_DISPOSITION_CREATE_ALWAYS));
  ASSERT_TRUE(gap.WaitFor([&] { return gap.ready; }));
  gap.Send(Chunk{{}, CDRI_E_POINTER_METHOD_END, 1000});
  ASSERT_TRUE(WaitUsed(9, 1000, &cursor));
  // What is left for another file is the quota less the gap.
  FileClient& w = File(FileRequest(9, CDRI_E_MODE_TX, "rest.bin", FS_E_FILE_DISPOSITION_CREATE_ALWAYS), 2000000);
  ASSERT_TRUE(w.WaitFor([&] { return w.failed; }));
  EXPECT_EQ(int32_t(FS_E_RESULT_STORAGE_FULL), w.error.TypeSpecificId);
  ASSERT_TRUE(w.WaitFor([&] { return w.stopped; }));
  EXPECT_EQ(1999000u, fsys::file_size(share / "rest.bin"));
  // The gap never written is given back when its file closes.
  gap.Stop();
  ASSERT_TRUE(gap.WaitFor([&] { return gap.stopped; }));
  EXPECT_TRUE(WaitUsed(9, 1999000, &cursor));
}

TEST_F(FsFileStreams, OpensThatCannotFindTheirFileFailWithTheStorageResult) {
  std::ofstream(base_ / "outside" / "secret") << "s";
  struct Case {
    const char* name;
    std::function<void(KerMess**)> request;
    uint32_t id;
    FS_E_RESULT result;
  };
  const uint32_t open = CDRI3_E_RESULT_OPEN_ERROR;
  const uint32_t db = FS_B_FILE_FLAGS_DB_EVIDENCE;
  const Case cases[] = {
      {"missing", FileRequest(0, CDRI_E_MODE_RX, "missing.bin", FS_E_FILE_DISPOSITION_OPEN_EXISTING), open,
       FS_E_RESULT_PATH_NOT_FOUND},
      {"no name", FileRequest(0, CDRI_E_MODE_RX, "", FS_E_FILE_DISPOSITION_OPEN_EXISTING), open,
       FS_E_RESULT_PATH_NOT_FOUND},
      {"outside the root", FileRequest(0, CDRI_E_MODE_RX, "../outside/secret", FS_E_FILE_DISPOSITION_OPEN_EXISTING),
       open, FS_E_RESULT_INVALID_PATH},
      {"database file without id or name", FileRequest(0, CDRI_E_MODE_RX, "", FS_E_FILE_DISPOSITION_OPEN_EXISTING, db),
       open, FS_E_RESULT_PATH_NOT_FOUND},
      {"database file without a database",
       FileRequest(0, CDRI_E_MODE_RX, "", FS_E_FILE_DISPOSITION_OPEN_EXISTING, db, 0, 5), open,
       FS_E_RESULT_STORAGE_NOT_FOUND},
      {"new database file of a service without its storage",
       FileRequest(0, CDRI_E_MODE_TX, "n.bin", FS_E_FILE_DISPOSITION_CREATE_ALWAYS, db, 0, -1, 3), open,
       FS_E_RESULT_STORAGE_NOT_FOUND},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FileClient& f = File(k.request);
    ASSERT_TRUE(f.WaitFor([&] { return f.failed; }));
    EXPECT_EQ(k.id, f.error.Id);
    EXPECT_EQ(uint32_t(CDRI_E_TYPE_FS_STORAGE), f.error.Type);
    EXPECT_EQ(int32_t(k.result), f.error.TypeSpecificId);
  }
}

}  // namespace
