// Storage operations over a storage stream, and file streams: a running kernel with a resource
// manager and the "Fs" thread serving the bench folder as storage L0, and one client thread with a
// storage stream (and a file stream for the file figures).
// Each figure has its anchor beside it: the plain system calls doing the same work per item.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fs_bench_root.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsPosixStorage.h"
#include "zrlib/fs/fs/tests/FsRequest.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;  // GET_INFO requests per iteration

// The client: a kernel thread that owns a storage stream and counts what comes back.
struct Rig {
  KER_T_HANDLE rm = 0, fs = 0, user = 0, info = 0;
  RmInitBlock rmInit{};
  char rmName[64];
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, open = false;
  uint64_t replies = 0, ends = 0, notes = 0;
  Clock::time_point lastNote;

  void Bump(uint64_t* counter) {
    std::lock_guard<std::mutex> l(mu);
    ++*counter;
    cv.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), pred);
  }
};
Rig* g_rig = nullptr;

// Runs closures posted to the client thread.
int UserHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Len == sizeof(void*)) {
    std::function<void()>* fn;
    memcpy(&fn, KerMessPayload(m), sizeof fn);
    (*fn)();
    delete fn;
    return 0;
  }
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}
void Post(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof p);
  memcpy(KerMessPayload(m), &p, sizeof p);
  m->Len = sizeof p;
  KerMessSend(m, g_rig->user);
}

int InfoMessage(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_FS) return 0;
  for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
    auto* st = static_cast<FS_S_PHY_STORAGE_STATS*>(ie);
    if (st->Key.Location == 0 && st->Status == FS_E_PHY_STORAGE_STATUS_OPEN) {
      std::lock_guard<std::mutex> l(g_rig->mu);
      g_rig->open = true;
      g_rig->cv.notify_all();
    }
  }
  return 0;
}

// One request record: the path at 24, a filter image at 40 (ADD_NOTIFY).
void Send(uint32_t op, const std::string& path, const std::string& filter = "") {
  std::vector<std::pair<uint32_t, std::string>> images{{24, path}};
  if (!filter.empty()) images.push_back({40, filter});
  FsQueueRequest(&g_rig->ep, op, images);
}

void StopKernel() {
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}

// Starts the kernel, "Fs" on the bench folder and the client's stream once per process.
Rig* TheRig() {
  if (g_rig) return g_rig;
  g_rig = new Rig();
  Rig* r = g_rig;
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 4;
  KerInit(&p, nullptr);
  KerWaitStarted();
  RmTypeSetAdd(r->rmInit.SharedTypes, CDRI_E_TYPE_FS_STORAGE);
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &r->rmInit, r->rmName, "FsBench");
  r->rm = KerThreadCreate(&d);
  KerSchedObjectDesc o;
  KerSchedObjectDescInit(&o);
  o.Name = "FsBenchInfo";
  o.Ops.Message = InfoMessage;
  r->info = KerSchedObjectCreate(&o);
  FsInitBlock init{};
  snprintf(init.Folders[0], sizeof init.Folders[0], "%s", FsBenchRoot().c_str());
  FsThreadDescribe(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  r->fs = KerThreadCreate(&d);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_REGISTER_INFO_THREAD_REQ, 0), r->fs, r->info);
  r->Wait([r] { return r->open; });
  KerThreadDescInit(&d);
  d.Handler = UserHandler;
  d.Name = "FsBenchClient";
  r->user = KerThreadCreate(&d);
  Post([r] {
    StrmEndpointOpsDefaults(&r->ops);
    r->ops.Client.BuildRequest = [](StrmClient*, KerMess** slot) {
      StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_FS_STORAGE, 64);
      FsPhyAddress at = FsPhyStorageAddress(0);
      memcpy(StrmReqAddAddr(slot, sizeof at), &at, sizeof at);
      return 0;
    };
    r->ops.Ready = [](StrmEndpoint*) {
      std::lock_guard<std::mutex> l(g_rig->mu);
      g_rig->ready = true;
      g_rig->cv.notify_all();
      return 0;
    };
    r->ops.OpReply = [](StrmEndpoint*, KerMess*, uint8_t* rec) {
      uint64_t path = 0;
      if (rec) memcpy(&path, rec + 32, 8);
      uint32_t word = 0;
      if (rec) memcpy(&word, rec, 4);
      g_rig->Bump((word & 0xFFFFFF) == FS_E_STORAGE_OP_LIST && path ? &g_rig->replies : &g_rig->ends);
      return 0;
    };
    r->ops.OpRecordWithData = [](StrmEndpoint*, KerMess*, uint8_t*) {
      std::lock_guard<std::mutex> l(g_rig->mu);
      g_rig->lastNote = Clock::now();
      ++g_rig->notes;
      g_rig->cv.notify_all();
      return 0;
    };
    StrmEndpointDesc ed;
    StrmEndpointDescInit(&ed, r, &r->ops, r->rm);
    StrmClientDescSetName(&ed.Client, "FsBench");
    StrmEndpointInit(&r->ep, &ed);
    StrmFsStorageStreamInit(&r->ep);
    StrmClientStart(&r->ep.Client);
  });
  r->Wait([r] { return r->ready; });
  uint64_t ends = r->ends;
  Post([] { Send(FS_E_STORAGE_OP_ADD_NOTIFY, "watch", "wav"); });
  r->Wait([r, ends] { return r->ends > ends; });
  std::atexit(StopKernel);
  // Handlers run last-registered first: the bench folder (with its 1 GiB file) goes before the
  // kernel stops, so a stop that hangs or fails never leaves it behind.
  std::atexit([] { std::filesystem::remove_all(FsBenchRoot()); });
  return r;
}

void BM_Stream_List(benchmark::State& state) {
  Rig* r = TheRig();
  for (auto _ : state) {
    uint64_t ends = r->ends;
    Post([] { Send(FS_E_STORAGE_OP_LIST, "many"); });
    if (!r->Wait([r, ends] { return r->ends > ends; })) state.SkipWithError("no end record");
  }
  state.SetItemsProcessed(state.iterations() * kFsBenchEntries);
}
BENCHMARK(BM_Stream_List)->Unit(benchmark::kMillisecond)->UseRealTime();

// kBatch GET_INFO requests in flight at once, each answered with its item.
void BM_Stream_GetInfo(benchmark::State& state) {
  Rig* r = TheRig();
  for (auto _ : state) {
    uint64_t ends = r->ends;
    Post([] {
      for (int i = 0; i < kBatch; ++i) Send(FS_E_STORAGE_OP_GET_INFO, "many/f" + std::to_string(i) + ".wav");
    });
    if (!r->Wait([r, ends] { return r->ends >= ends + kBatch; })) state.SkipWithError("replies missing");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Stream_GetInfo)->UseRealTime();

// The anchor of the batch: the same lookups (resolution under the root, statx) on one thread.
void BM_Plain_StatxBatch(benchmark::State& state) {
  int root = open(FsBenchRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    int64_t sizes = 0;
    for (int i = 0; i < kBatch; ++i) {
      std::string path = "many/f" + std::to_string(i) + ".wav";
      int fd = FsOpenAt2(root, path.c_str(), O_PATH, 0);
      struct statx st;
      statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st);
      close(fd);
      sizes += st.stx_size;
    }
    benchmark::DoNotOptimize(sizes);
  }
  close(root);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Plain_StatxBatch)->UseRealTime();

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Create to notification: from the creation of a file in the watched folder to the notification
// record at the client (watch thread, storage worker, data path, client thread).
void BM_Stream_CreateToNotify(benchmark::State& state) {
  Rig* r = TheRig();
  std::string file = FsBenchRoot() + "/watch/s.wav";
  std::vector<double> us;
  for (auto _ : state) {
    uint64_t notes = r->notes;
    Clock::time_point t0 = Clock::now();
    close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (!r->Wait([r, notes] { return r->notes > notes; })) state.SkipWithError("no notification");
    us.push_back(std::chrono::duration<double, std::micro>(r->lastNote - t0).count());
    state.PauseTiming();
    notes = r->notes;
    unlink(file.c_str());
    r->Wait([r, notes] { return r->notes > notes; });  // the removal's notification
    state.ResumeTiming();
  }
  Percentiles(state, us);
}
BENCHMARK(BM_Stream_CreateToNotify)->UseRealTime();

// The anchor: create, then a blocking read of the raw inotify descriptor on another thread is
// replaced by a poll-free blocking read on this one.
void BM_Plain_CreateToInotifyLatency(benchmark::State& state) {
  int in = inotify_init1(IN_CLOEXEC);
  std::string dir = FsBenchRoot() + "/watch";
  inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO);
  std::string file = dir + "/p.wav";
  char buffer[32768];
  std::vector<double> us;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    benchmark::DoNotOptimize(read(in, buffer, sizeof buffer));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    unlink(file.c_str());
    benchmark::DoNotOptimize(read(in, buffer, sizeof buffer));
    state.ResumeTiming();
  }
  close(in);
  Percentiles(state, us);
}
BENCHMARK(BM_Plain_CreateToInotifyLatency)->UseRealTime();

// ---- file streams ----
// A file of kFileBytes written and read back through FS_FILE streams at L0 in 64 KiB DATA
// messages, beside dd with bs=64k and cat on the same folder, the same run. Write-through
// (O_DSYNC, every chunk waits for the disk) moves kSyncBytes, beside dd with oflag=dsync.
constexpr int64_t kFileBytes = int64_t(1) << 30;
constexpr int64_t kSyncBytes = int64_t(128) << 20;
constexpr uint32_t kChunk = 65536, kWindow = 64 * kChunk;

// What one file stream run moves: its mode, file, size and file flags (FS_B_FILE_FLAGS).
struct FileRun {
  uint32_t mode;
  const char* name;
  int64_t bytes;
  uint32_t flags;
};
constexpr FileRun kWrite{CDRI_E_MODE_TX, "big.bin", kFileBytes, 0};
constexpr FileRun kRead{CDRI_E_MODE_RX, "big.bin", kFileBytes, 0};
constexpr FileRun kWriteThrough{CDRI_E_MODE_TX, "sync.bin", kSyncBytes, FS_B_FILE_FLAGS_WRITE_THROUGH};

struct FileRig {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  FileRun run = kRead;
  int64_t sent = 0, received = 0;
  bool ready = false, done = false, stopped = false, failed = false;
};
FileRig* g_file = nullptr;

void FileSignal(bool FileRig::*flag) {
  std::lock_guard<std::mutex> l(g_rig->mu);
  g_file->*flag = true;
  g_rig->cv.notify_all();
}

void FileFeed() {
  FileRig* f = g_file;
  while (f->sent < f->run.bytes && !f->failed) {
    uint32_t room = StrmDataPathRxSendable(&f->ep.Path);
    if (room < kChunk) break;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&f->ep.Path, &data, kChunk, 0);
    memset(data, 'x', kChunk);
    f->sent += kChunk;
    StrmDataPathRxSend(&f->ep.Path, m, f->ep.Path.RxDataTraceId);
  }
  if (f->sent == f->run.bytes && f->ep.Path.InFlight == 0 && !f->done) FileSignal(&FileRig::done);
}

// Starts a file stream on the client thread and waits until it has moved the whole file.
bool RunFileStream(const FileRun& run) {
  Rig* r = TheRig();
  if (!g_file) {
    g_file = new FileRig();
    Post([] {
      FileRig* f = g_file;
      StrmEndpointOpsDefaults(&f->ops);
      f->ops.Client.BuildRequest = [](StrmClient*, KerMess** slot) {
        FsPhyAddress at = FsPhyStorageAddress(0);
        const FileRun& run = g_file->run;
        CDRI3_S_FS_FILE_CONFIG* c =
            StrmReqBuildFsFileRead(slot, reinterpret_cast<const CDRI_S_ADDR*>(&at), run.name);
        bool write = run.mode == CDRI_E_MODE_TX;
        c->Disposition = write ? FS_E_FILE_DISPOSITION_CREATE_ALWAYS : FS_E_FILE_DISPOSITION_OPEN_EXISTING;
        c->Flags = run.flags;
        auto* t = static_cast<CDRI3_S_TRANS_CONFIG*>(
            StrmIeFindChildSized(StrmReqFindConfigEnv(slot), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
        t->Mode = run.mode;
        t->TxMaxPacketSize = kChunk;  // 64 KiB DATA messages
        t->TxWindow = kWindow;
        return 0;
      };
      f->ops.Client.MayRetry = [](StrmClient*) { return 0; };
      f->ops.Client.Error = [](StrmClient*) {
        FileSignal(&FileRig::failed);
        return 0;
      };
      f->ops.Client.Stopped = [](StrmClient*) {
        FileSignal(&FileRig::stopped);
        return 0;
      };
      f->ops.Ready = [](StrmEndpoint*) {
        FileSignal(&FileRig::ready);
        if (g_file->run.mode == CDRI_E_MODE_TX) FileFeed();
        return 0;
      };
      f->ops.MayProduce = [](StrmEndpoint*, uint32_t) {
        if (g_file->run.mode == CDRI_E_MODE_TX) FileFeed();
        return 0;
      };
      f->ops.DataReceived = [](StrmEndpoint*, KerMess* m) {
        uint32_t n = StrmDataCount(m);
        g_file->received += n;
        return n;
      };
      f->ops.EmptyRequest = [](StrmEndpoint*) {
        FileSignal(&FileRig::done);
        return 0;
      };
      StrmEndpointDesc ed;
      StrmEndpointDescInit(&ed, g_file, &f->ops, g_rig->rm);
      StrmClientDescSetName(&ed.Client, "FsBenchFile");
      StrmEndpointInit(&f->ep, &ed);
      StrmFsFileStreamInit(&f->ep);
    });
  }
  {
    // Set before the start is posted: the wait below must not see the last run's outcome.
    std::lock_guard<std::mutex> l(r->mu);
    FileRig* f = g_file;
    f->run = run;
    f->sent = f->received = 0;
    f->ready = f->done = f->stopped = f->failed = false;
  }
  Post([] { StrmClientStart(&g_file->ep.Client); });
  bool ok = r->Wait([] { return g_file->done || g_file->failed; }) && !g_file->failed;
  Post([] { StrmClientStop(&g_file->ep.Client); });
  r->Wait([] { return g_file->stopped; });
  return ok && (run.mode == CDRI_E_MODE_TX || g_file->received == run.bytes);
}

std::string BenchFile(const FileRun& run) {
  return FsBenchRoot() + "/" + run.name;
}
std::string BigFile() {
  return BenchFile(kRead);
}

// One whole-file transfer of bytes per iteration (run returns false on failure), counted in bytes.
template <class Run>
void Transfers(benchmark::State& state, Run run, const char* error, int64_t bytes = kFileBytes) {
  for (auto _ : state)
    if (!run()) state.SkipWithError(error);
  state.SetBytesProcessed(state.iterations() * bytes);
}
bool Shell(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

void BM_Stream_FileWrite(benchmark::State& state) {
  Transfers(state, [] { return RunFileStream(kWrite); }, "file stream failed");
}
BENCHMARK(BM_Stream_FileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dd_Write(benchmark::State& state) {
  std::string cmd = "dd if=/dev/zero of='" + BigFile() + "' bs=64k count=" + std::to_string(kFileBytes / kChunk) +
                    " status=none";
  Transfers(state, [&] { return Shell(cmd); }, "dd failed");
}
BENCHMARK(BM_Dd_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream_FileWriteThrough(benchmark::State& state) {
  Transfers(state, [] { return RunFileStream(kWriteThrough); }, "file stream failed", kSyncBytes);
}
BENCHMARK(BM_Stream_FileWriteThrough)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dd_WriteThrough(benchmark::State& state) {
  std::string cmd = "dd if=/dev/zero of='" + BenchFile(kWriteThrough) + "' bs=64k count=" +
                    std::to_string(kSyncBytes / kChunk) + " oflag=dsync status=none";
  Transfers(state, [&] { return Shell(cmd); }, "dd failed", kSyncBytes);
}
BENCHMARK(BM_Dd_WriteThrough)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream_FileRead(benchmark::State& state) {
  Transfers(state, [] { return RunFileStream(kRead); }, "file stream failed");
}
BENCHMARK(BM_Stream_FileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dd_Read(benchmark::State& state) {
  std::string cmd = "dd if='" + BigFile() + "' of=/dev/null bs=64k status=none";
  Transfers(state, [&] { return Shell(cmd); }, "dd failed");
}
BENCHMARK(BM_Dd_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cat_Read(benchmark::State& state) {
  std::string cmd = "cat '" + BigFile() + "' > /dev/null";
  Transfers(state, [&] { return Shell(cmd); }, "cat failed");
}
BENCHMARK(BM_Cat_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
