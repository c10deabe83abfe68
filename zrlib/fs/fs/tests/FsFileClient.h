// A file stream client on a thread of its own, for the tests of file streams: it writes pattern
// bytes as the window allows (or chunks it is given) and keeps what it reads, the errors, the
// progress reports and the file properties at close.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/fs/fs/Fs.h"

namespace fstest {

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
  std::vector<uint32_t> messageSizes;  // of the DATA messages read, in order
  std::vector<FS_S_FILE_PROGRESS> progress;
  FS_S_FILE_PROPS closedProps{0, -1};
  int64_t total = 0, sent = 0;
  uint32_t chunkSize = 65536;
  // Run on the client thread after each DATA message is kept and after each disable completes.
  std::function<void(FileClient&)> afterData, afterDisabled;

  static FileClient* Of(StrmEndpoint* e) { return static_cast<FileClient*>(e->Client.Obj.Owner); }
  static FileClient* Of(StrmClient* c) { return static_cast<FileClient*>(c->Obj.Owner); }
  template <typename Fn>
  void Locked(Fn fn) {
    std::lock_guard<std::mutex> l(mu);
    fn();
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done, int ms = strmtest::kWaitMs) {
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
      ops.Client.Disabled = [](StrmClient* c) {
        FileClient* f = Of(c);
        if (f->afterDisabled) f->afterDisabled(*f);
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
        f->Locked([&] {
          f->received += bytes;
          f->messageSizes.push_back(n);
        });
        if (f->afterData) f->afterData(*f);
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
inline std::function<void(KerMess**)> FileRequest(int32_t location, uint32_t mode, const std::string& name,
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

// A request as FileRequest builds it, with the client's receive window and packet size.
inline std::function<void(KerMess**)> WithWindow(std::function<void(KerMess**)> request, uint32_t window,
                                                 uint32_t packet) {
  return [=](KerMess** slot) {
    request(slot);
    auto* t = static_cast<CDRI3_S_TRANS_CONFIG*>(
        StrmIeFindChildSized(StrmReqFindConfigEnv(slot), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
    t->TxWindow = window;
    t->TxMaxPacketSize = packet;
  };
}

inline std::string PatternBytes(int64_t n) {
  std::string s(size_t(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[size_t(i)] = FileClient::Pattern(i);
  return s;
}

}  // namespace fstest
