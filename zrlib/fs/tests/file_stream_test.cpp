// File streams of the "Fs" service end to end: clients on their own threads open FS_FILE streams at
// the folder storages and at shares with a quota, write files through them and read them back.
#include <functional>

#include "zrlib/fs/tests/fs_service_fixture.h"

namespace {

using namespace fstest;
using strmtest::kWaitMs;

// One DATA message to send: its segments and an optional pointer.
struct Chunk {
  std::vector<std::string> Segments;
  uint32_t Method = CDRI_E_POINTER_METHOD_IGNORE;
  int64_t Pointer = 0;
};

// A file stream client on its own thread. Writers send Total pattern bytes as the window allows,
// then any queued chunks; readers keep what they receive.
struct FileClient {
  strmtest::Runner thread;
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  std::function<void(KerMess**)> build;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, empty = false, stopped = false, failed = false, acked = false;
  CDRI3_S_TRACE_RESULT error{};
  std::string received;
  std::vector<FS_S_FILE_PROGRESS> progress;
  FS_S_FILE_PROPS closedProps{0, -1};
  int64_t total = 0, sent = 0;
  uint32_t chunkSize = 65536;

  static FileClient* Of(StrmEndpoint* e) { return static_cast<FileClient*>(e->Client.Obj.Owner); }
  static FileClient* Of(StrmClient* c) { return static_cast<FileClient*>(c->Obj.Owner); }
  template <typename Fn>
  void Locked(Fn fn) {
    std::lock_guard<std::mutex> l(mu);
    fn();
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), done);
  }

  static char Pattern(int64_t i) { return char('a' + i % 26); }

  // Sends pattern bytes while the window has room (client thread).
  void Feed() {
    while (sent < total && !failed) {
      uint32_t room = StrmDataPathRxSendable(&ep.Path);
      if (room == 0) return;
      uint32_t n = uint32_t(std::min<int64_t>({int64_t(room), int64_t(chunkSize), total - sent}));
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(&ep.Path, &data, n, 0);
      for (uint32_t i = 0; i < n; ++i) data[i] = uint8_t(Pattern(sent + i));
      sent += n;
      StrmDataPathRxSend(&ep.Path, m, ep.Path.RxDataTraceId);
    }
  }
  void CheckAcked() {
    if (sent == total && ep.Path.InFlight == 0) Locked([&] { acked = true; });
  }

  void Start(KER_T_HANDLE rm, std::function<void(KerMess**)> builder) {
    build = std::move(builder);
    ASSERT_GT(thread.Start("FileClient"), 0);
    thread.Run([&] {
      StrmEndpointOpsDefaults(&ops);
      ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
        Of(c)->build(slot);
        return 0;
      };
      ops.Client.MayRetry = [](StrmClient*) { return 0; };
      ops.Client.Error = [](StrmClient* c) {
        FileClient* f = Of(c);
        f->Locked([&] {
          f->failed = true;
          f->error = c->Result;
        });
        return 0;
      };
      ops.Client.Stopped = [](StrmClient* c) {
        FileClient* f = Of(c);
        f->Locked([&] { f->stopped = true; });
        return 0;
      };
      ops.Client.Closed = [](StrmClient* c) {
        FileClient* f = Of(c);
        f->Locked([&] { f->closedProps = f->ep.FileProps; });
        return 0;
      };
      ops.Client.Control = [](StrmClient* c, KerMess* m) {
        FileClient* f = Of(c);
        if (auto* p = static_cast<FS_S_FILE_PROGRESS*>(StrmMessFindSized(m, FS_IE_FILE_PROGRESS, sizeof(FS_S_FILE_PROGRESS))))
          f->Locked([&] { f->progress.push_back(*p); });
        return 0;
      };
      ops.Ready = [](StrmEndpoint* e) {
        FileClient* f = Of(e);
        f->Locked([&] { f->ready = true; });
        f->Feed();
        return 0;
      };
      ops.MayProduce = [](StrmEndpoint* e, uint32_t) {
        FileClient* f = Of(e);
        f->Feed();
        f->CheckAcked();
        return 0;
      };
      ops.DataReceived = [](StrmEndpoint* e, KerMess* m) {
        FileClient* f = Of(e);
        uint32_t n = StrmDataMessLen(m);
        std::string bytes(n, '\0');
        StrmDataPeek(m, bytes.data(), n);
        f->Locked([&] { f->received += bytes; });
        return n;
      };
      ops.EmptyRequest = [](StrmEndpoint* e) {
        FileClient* f = Of(e);
        f->Locked([&] { f->empty = true; });
        return 0;
      };
      StrmEndpointDesc d;
      StrmEndpointDescInit(&d, this, &ops, rm);
      StrmClientDescSetName(&d.Client, "FileClient");
      ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
      StrmFsFileStreamInit(&ep);
      StrmClientStart(&ep.Client);
    });
  }

  // Sends one message of chunk's segments (client thread; the window is not asked).
  void Send(const Chunk& chunk) {
    thread.Run([&] {
      uint32_t bytes = 256;
      for (const std::string& s : chunk.Segments) bytes += KerIePadded(8 + uint32_t(s.size())) + 8;
      KerMess* m = StrmDataPathAllocMess(&ep.Path, bytes);
      if (chunk.Method != CDRI_E_POINTER_METHOD_IGNORE) {
        CDRI3_S_POINTER ptr{chunk.Method, 0, chunk.Pointer, 0, 0};
        KerMessAddIe(&m, &ptr, CDRI3_IE_POINTER, sizeof ptr);
      }
      Locked([&] { acked = false; });
      StrmDataReader r;
      StrmDataReaderInit(&r, m);
      for (const std::string& s : chunk.Segments)
        memcpy(StrmDataSegBytes(StrmDataReaderSegAppend(&r, uint32_t(s.size()))), s.data(), s.size());
      StrmDataPathRxSend(&ep.Path, StrmDataReaderDetach(&r), ep.Path.RxDataTraceId);
    });
  }
  void Stop() {
    thread.Run([&] { StrmClientStop(&ep.Client); });
  }
};

// A request for the file at a physical storage.
std::function<void(KerMess**)> FileRequest(int32_t location, uint32_t mode, const std::string& name,
                                           int32_t disposition, uint32_t flags = 0, uint32_t progress = 0,
                                           int32_t id = -1, int32_t service = -1) {
  return [=](KerMess** slot) {
    FsPhyAddress at = FsPhyStorageAddress(location);
    CDRI3_S_FS_FILE_CONFIG* c = StrmReqBuildFsFileRead(slot, reinterpret_cast<const CDRI_S_ADDR*>(&at), name.c_str());
    c->Disposition = disposition;
    c->Flags = flags;
    c->ProgressCounter = progress;
    c->FileDesc.Id = id;
    c->FileDesc.Service = service;
    static_cast<CDRI3_S_TRANS_CONFIG*>(
        StrmIeFindChildSized(StrmReqFindConfigEnv(slot), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)))
        ->Mode = mode;
  };
}

std::string PatternBytes(int64_t n) {
  std::string s(size_t(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[size_t(i)] = FileClient::Pattern(i);
  return s;
}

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
