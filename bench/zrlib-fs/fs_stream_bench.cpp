// Storage operations over a storage stream: a running kernel with a resource manager and the "Fs"
// thread serving the bench folder as storage L0, and one client thread with a storage stream.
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
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fs_bench_root.h"
#include "strm/Cdri3Rm.h"
#include "strm/StrmEndpoint.h"
#include "zrlib/fs/Fs.h"
#include "zrlib/fs/FsPosixStorage.h"
#include "zrlib/fs/tests/fs_request.h"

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

}  // namespace
