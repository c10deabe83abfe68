// Local-folder storage operations beside the plain system calls that do the same work.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs_bench_root.h"
#include "zrlib/fs/fs/FsPosixNotify.h"
#include "zrlib/fs/fs/FsPosixStorage.h"

namespace {

// Pairs each storage operation with a loop of plain system calls on the same files: listing a
// folder, reading one file's information, and noticing a new file. The benchmarks share one folder
// tree, built on the first call of Root(), and each calls it before its timed loop so that the
// building is not measured. The listings count entries as items, the others count iterations. The
// notification pair creates and removes the same file each time, so every iteration must leave the
// watched folder empty and its events read.
constexpr int kEntries = kFsBenchEntries;

const std::string& Root() {
  return FsBenchRoot();
}

void BM_Fs_List(benchmark::State& state) {
  FsPosixStorage storage(Root(), nullptr);
  std::vector<FsStorageItem> items;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later iterations need not grow it again.
    items.clear();
    if (storage.List("many", items) != FS_E_RESULT_OK) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Fs_List)->Unit(benchmark::kMillisecond);

void BM_Plain_ReaddirStatx(benchmark::State& state) {
  std::string path = Root() + "/many";
  for (auto _ : state) {
    DIR* dir = opendir(path.c_str());
    int64_t sizes = 0;
    while (dirent* e = readdir(dir)) {
      // Skips "." and ".." along with hidden names.
      if (e->d_name[0] == '.') continue;
      struct statx st;
      // Looking up the name relative to the open directory avoids building and resolving a full
      // path per entry. Summing the sizes gives the results a use, so the loop has a value to
      // keep.
      if (statx(dirfd(dir), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0)
        sizes += st.stx_size;
    }
    closedir(dir);
    benchmark::DoNotOptimize(sizes);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Plain_ReaddirStatx)->Unit(benchmark::kMillisecond);

void BM_Fs_GetInfo(benchmark::State& state) {
  FsPosixStorage storage(Root(), nullptr);
  FsStorageItem item;
  for (auto _ : state) {
    if (storage.GetInfo("many/f5000.wav", item) != FS_E_RESULT_OK) state.SkipWithError("failed");
    benchmark::DoNotOptimize(item.Size);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fs_GetInfo);

// The same resolution under the root as the storage does, then statx.
void BM_Plain_Statx(benchmark::State& state) {
  int root = open(Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    int fd = FsOpenAt2(root, "many/f5000.wav", O_PATH, 0);
    struct statx st;
    // With AT_EMPTY_PATH and an empty name, statx describes the file behind fd itself, so the path
    // is resolved only once.
    statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st);
    close(fd);
    benchmark::DoNotOptimize(st.stx_size);
  }
  close(root);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Plain_Statx);

// One iteration: create a file in the watched folder, read the change, remove the file again
// (the removal's change is read too, outside the filter).
void BM_Fs_CreateToNotify(benchmark::State& state) {
  int root = open(Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int64_t seen = 0;
  // The callback captures seen by reference; the counter must outlive notify.
  FsPosixNotify notify(root, [&](const FsNotification&) { ++seen; });
  uint64_t id;
  notify.AddWatch("watch", "wav", 0, 1, "", id);
  std::string file = Root() + "/watch/n.wav";
  for (auto _ : state) {
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    close(fd);
    notify.Dispatch();
    // Removal and its notification are untimed, but still have to happen here: the next open must
    // create the file anew, and a leftover event would be read in the next timed part.
    state.PauseTiming();
    unlink(file.c_str());
    notify.Dispatch();
    state.ResumeTiming();
  }
  // Each iteration must report two changes, the creation and the removal: 1000 iterations need
  // exactly 2000.
  if (seen != 2 * state.iterations()) state.SkipWithError("notifications lost");
  close(root);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fs_CreateToNotify);

void BM_Plain_CreateToInotify(benchmark::State& state) {
  // Non-blocking, so a read with no event queued returns an error at once instead of hanging the
  // benchmark.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::string dir = Root() + "/watch";
  // Opening and closing are not in the mask, so creating the empty file queues a single event.
  inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO);
  std::string file = dir + "/n.wav";
  char buffer[32768];
  for (auto _ : state) {
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    close(fd);
    benchmark::DoNotOptimize(read(in, buffer, sizeof buffer));
    state.PauseTiming();
    unlink(file.c_str());
    benchmark::DoNotOptimize(read(in, buffer, sizeof buffer));
    state.ResumeTiming();
  }
  close(in);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Plain_CreateToInotify);

}  // namespace

BENCHMARK_MAIN();
