// The message heap: where message blocks come from when the optional pool does not serve them.
//
// A message is usually made on one thread and released on another, many senders may feed one
// receiver, and a receiver that falls behind holds millions of messages at once. So blocks of up to
// kLargestBlock bytes come in size classes that fit the common messages tightly (a 104-byte header
// with a small payload takes 128 bytes) and are carved from 1 MB regions mapped straight from the
// system; the C library's heap serves only the larger ones.
//
// A released block goes to a cache of the releasing thread. Whole batches of a cache go to a depot
// shared by all threads, from which a thread with an empty cache takes one batch; a thread carves
// new blocks from its current region only when its cache and the depot have none. A thread that
// ends gives its cache to the depot and the rest of its region to the next thread that carves. A
// block that has gone back to its region serves again only once the region's every block is back
// (a region mixes classes and lifetimes), and one long-lived message (a timer, a kept request)
// keeps a region from ever being empty: so the depot takes every batch, however many, and the
// kernel step gives back to their regions only the blocks that stayed unused for a whole trim
// interval (a class's low water mark) and empty their region; the others stay in the depot to
// serve again. A region whose
// every block has come back is kept for reuse, and the kernel step unmaps the spare regions beyond
// kSpareRegionsKept that stayed unused for a trim interval. So on a steady path blocks only
// circulate between caches, and the memory kept beyond the messages alive is the last interval's
// working set, the free blocks of regions still in use, the thread caches and the spare regions.
//
// May call: the operating system's memory mapping and the C library's heap. Called by KerPool.cpp.
#include <malloc.h>
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/KerInternal.h"

namespace {

// Larger blocks (file data, media frames) are made on one thread and freed on another at a high
// rate. By default the C library hands a freed heap top back to the system once it passes 128 KiB
// (and adapts its mapping threshold), so the next block of the same size faults its pages in and
// has them cleared again: a stream of 64 KiB blocks paid a madvise call and sixteen page faults per
// block. Freed tops up to kHeapKeepBytes stay with the heap, and blocks up to kHeapMmapBytes come
// from it.
//
// The C library also gives a thread that finds the other arenas busy an arena of its own, up to
// eight a processor: a server's hundred threads (the pool threads come and go with the load) had
// 128 arenas, each holding free memory between the blocks still alive in it (the trace cache's
// records, a call's state), memory that only a later thread placed on that arena could use. What
// stayed resident rose with every busy time, by a tenth and more a run of 10^4 calls, until every
// arena had been busy once. kHeapArenas arenas keep the free memory where the next blocks are made;
// the limit must be set before the ninth arena is made (KerInit does it first). MALLOC_ARENA_MAX in
// the environment, when set, stays the operator's choice.
constexpr int kHeapKeepBytes = 64 << 20;
constexpr int kHeapMmapBytes = 4 << 20;
constexpr int kHeapArenas = 4;
void SetUpCHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_TRIM_THRESHOLD, kHeapKeepBytes);
    mallopt(M_MMAP_THRESHOLD, kHeapMmapBytes);
    if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kHeapArenas);  // an operator's setting wins
  });
}

// The C library's heap keeps what its arenas freed inside them (and tops up to kHeapKeepBytes), so
// the resident set stayed at the highest heap a busy time had made (a trace backlog of a loaded
// machine, hundreds of megabytes) and rose with every busier time. A helper thread hands the free
// pages back (malloc_trim) at most every kHeapTrimIntervalMs, when the kernel step asks: it walks
// every arena under its lock and took over 100 ms for 600 MB of small blocks, time the kernel thread
// must not stand still for. The first request starts the thread and the kernel's stop joins it.
constexpr uint32_t kHeapTrimIntervalMs = 4000;
class HeapTrimmer {
 public:
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  static HeapTrimmer& Get() {
    static HeapTrimmer* trimmer = new HeapTrimmer();  // a request may come after static destructors
    return *trimmer;
  }
  void Request() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      wanted_ = true;
    }
    wake_.notify_one();
  }
  // Ends the thread once a trim under way is done; a later request starts it again.
  void Stop() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ending = std::move(thread_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (ending.joinable()) ending.join();
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = false;
    wanted_ = false;
  }

 private:
  HeapTrimmer() = default;
  void Run() {
    pthread_setname_np(pthread_self(), "Heap Trim");
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
      }
      malloc_trim(0);
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;     // guarded by lock_
  bool wanted_ = false;    // guarded by lock_
  bool stopping_ = false;  // guarded by lock_
};

constexpr uint32_t kLargestBlock = 16384;
constexpr uint32_t kClassStep = 32;  // lookup granule; every class size is a multiple of it
constexpr std::array<uint32_t, 22> kClassBytes = {128,  160,  192,  256,   320,   384,  512,  640,
                                                  768,  1024, 1280, 1536,  2048,  2560, 3072, 4096,
                                                  5120, 6144, 8192, 10240, 12288, 16384};
constexpr uint32_t kClasses = uint32_t(kClassBytes.size());
constexpr size_t kRegionBytes = size_t(1) << 20;
constexpr size_t kRegionHeader = 64;
constexpr size_t kSpareRegionsKept = 16;
constexpr uint32_t kSpareTrimIntervalMs = 1000;
constexpr size_t kSpareUnmapBudget = 8;  // regions unmapped per kernel step
// A region being carved counts this many extra blocks, so that it cannot look empty before its
// carving thread has finished with it and added the true count.
constexpr int64_t kCarvingBias = int64_t(1) << 40;

// Class index of every block size up to kLargestBlock, by size / kClassStep rounded up.
constexpr std::array<uint8_t, kLargestBlock / kClassStep + 1> MakeClassTable() {
  std::array<uint8_t, kLargestBlock / kClassStep + 1> table{};
  uint32_t c = 0;
  for (uint32_t i = 0; i < table.size(); ++i) {
    while (kClassBytes[c] < i * kClassStep) ++c;
    table[i] = uint8_t(c);
  }
  return table;
}
constexpr auto kClassOfSteps = MakeClassTable();

inline uint32_t ClassOf(uint32_t bytes) {
  return kClassOfSteps[(bytes + kClassStep - 1) / kClassStep];
}

// Blocks in a batch handed between a cache and the depot: about 16 KB, at least 4 and at most 64
// blocks. A table: every release looks it up, and a division there cost more than the rest.
constexpr std::array<uint32_t, kClasses> MakeBatchTable() {
  std::array<uint32_t, kClasses> table{};
  for (uint32_t c = 0; c < kClasses; ++c) {
    uint32_t n = 16384 / kClassBytes[c];
    table[c] = n < 4 ? 4 : (n > 64 ? 64 : n);
  }
  return table;
}
constexpr auto kBatchOfClass = MakeBatchTable();

inline uint32_t BatchOf(uint32_t c) {
  return kBatchOfClass[c];
}

struct alignas(64) Region {
  std::atomic<int64_t> outstanding;  // blocks carved and not back, plus kCarvingBias while carved
};
static_assert(sizeof(Region) <= kRegionHeader, "the region header fits before the first block");

inline Region* RegionOf(void* block) {
  return reinterpret_cast<Region*>(uintptr_t(block) & ~uintptr_t(kRegionBytes - 1));
}

// Empty regions, kept for reuse and unmapped by the kernel step once they have stayed unused for a
// whole trim interval: unmapping interrupts every processor the program runs on, which the threads
// that pass messages should not pay for, and a burst of messages is often followed by another.
struct SpareRegions {
  std::mutex lock;
  std::vector<Region*> regions;  // oldest first
  size_t lowWater = 0;           // fewest regions kept since the last check
  size_t toUnmap = 0;
  uint32_t lastCheckMs = 0;
  uint32_t lastHeapTrimMs = 0;
};
SpareRegions& Spares() {
  static SpareRegions* spares = new SpareRegions();  // outlives every thread's cache
  return *spares;
}

std::atomic<uint32_t> g_mappedRegions{0};

Region* MapRegion() {
  {
    SpareRegions& s = Spares();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.regions.empty()) {
      Region* r = s.regions.back();
      s.regions.pop_back();
      if (s.regions.size() < s.lowWater) s.lowWater = s.regions.size();
      return r;
    }
    s.lowWater = 0;
  }
  // Twice the size, then the unaligned ends go back: the region is found from a block's address.
  void* p = mmap(nullptr, 2 * kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = uintptr_t(p);
  const uintptr_t aligned = (start + kRegionBytes - 1) & ~uintptr_t(kRegionBytes - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t tail = aligned + kRegionBytes;
  if (start + 2 * kRegionBytes > tail) munmap(reinterpret_cast<void*>(tail), start + 2 * kRegionBytes - tail);
  g_mappedRegions.fetch_add(1, std::memory_order_relaxed);
  return new (reinterpret_cast<void*>(aligned)) Region();
}

void KeepEmptyRegion(Region* r) {
  SpareRegions& s = Spares();
  std::lock_guard<std::mutex> guard(s.lock);
  s.regions.push_back(r);
}

// Counts blocks back to their region; the last one of a region no longer carved makes it a spare.
void ReturnToRegion(Region* r, int64_t blocks) {
  if (r->outstanding.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) KeepEmptyRegion(r);
}

// A free block: the next block of its list, and in the first block of a batch the batch's count.
struct FreeBlock {
  FreeBlock* next;
  uint32_t count;
};

// One class of the depot: its batches, newest last. lowWater is the fewest it held since the last
// trim check, so the oldest lowWater batches are those nobody needed for a whole interval; changed
// says whether they may differ from those the last trim looked at.
struct alignas(64) DepotClass {
  std::mutex lock;
  std::vector<FreeBlock*> batches;  // guarded by lock
  size_t lowWater = 0;              // guarded by lock
  bool changed = false;             // guarded by lock
};
DepotClass& Depot(uint32_t c) {
  static DepotClass* depot = new DepotClass[kClasses];  // outlives every thread's cache
  return depot[c];
}

void DepotPush(uint32_t c, FreeBlock* batch) {
  DepotClass& d = Depot(c);
  std::lock_guard<std::mutex> guard(d.lock);
  d.batches.push_back(batch);
  d.changed = true;
}

FreeBlock* DepotPop(uint32_t c) {
  DepotClass& d = Depot(c);
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.batches.empty()) return nullptr;
  FreeBlock* batch = d.batches.back();
  d.batches.pop_back();
  d.lowWater = std::min(d.lowWater, d.batches.size());
  d.changed = true;
  return batch;
}

struct IdleBlock {
  Region* region;
  FreeBlock* block;
  uint32_t c;
};

// The blocks of the depot's batches that stayed unused for a whole interval, taken out of it: at
// most kIdleBlocksPerCheck, as the kernel thread sorts them (the rest waits for the next checks).
constexpr size_t kIdleBlocksPerCheck = size_t(1) << 17;
std::vector<IdleBlock> TakeIdleBlocks() {
  std::vector<IdleBlock> idle;
  for (uint32_t c = 0; c < kClasses; ++c) {
    DepotClass& d = Depot(c);
    std::lock_guard<std::mutex> guard(d.lock);
    const size_t n = std::min(d.lowWater, d.batches.size());
    if (n && d.changed) {
      size_t taken = 0;
      for (; taken < n && idle.size() < kIdleBlocksPerCheck; ++taken)
        for (FreeBlock* b = d.batches[taken]; b; b = b->next) idle.push_back({RegionOf(b), b, c});
      d.batches.erase(d.batches.begin(), d.batches.begin() + ptrdiff_t(taken));
      d.changed = taken < n;
    }
    d.lowWater = d.batches.size();
  }
  return idle;
}

// Puts blocks back as the oldest batches of their class, idle for the next check.
void KeepIdleBlocks(uint32_t c, std::vector<FreeBlock*>& blocks) {
  if (blocks.empty()) return;
  std::vector<FreeBlock*> batches;
  const uint32_t size = BatchOf(c);
  for (size_t i = 0; i < blocks.size(); i += size) {
    const size_t end = std::min(blocks.size(), i + size);
    for (size_t j = i; j + 1 < end; ++j) blocks[j]->next = blocks[j + 1];
    blocks[end - 1]->next = nullptr;
    blocks[i]->count = uint32_t(end - i);
    batches.push_back(blocks[i]);
  }
  DepotClass& d = Depot(c);
  std::lock_guard<std::mutex> guard(d.lock);
  d.batches.insert(d.batches.begin(), batches.begin(), batches.end());
  d.lowWater += batches.size();
}

// Gives the regions back the idle blocks that empty them. A block given to a region that still has
// others out could not serve again until the region empties, so the idle blocks of such a region
// stay in the depot, where they serve the next messages of their class.
void DepotTrim() {
  std::vector<IdleBlock> idle = TakeIdleBlocks();
  if (idle.empty()) return;
  std::sort(idle.begin(), idle.end(),
            [](const IdleBlock& a, const IdleBlock& b) { return uintptr_t(a.region) < uintptr_t(b.region); });
  std::vector<std::vector<FreeBlock*>> kept(kClasses);
  for (size_t i = 0; i < idle.size();) {
    size_t end = i;
    while (end < idle.size() && idle[end].region == idle[i].region) ++end;
    const auto count = int64_t(end - i);
    if (idle[i].region->outstanding.load(std::memory_order_acquire) == count) {
      ReturnToRegion(idle[i].region, count);
    } else {
      for (size_t j = i; j < end; ++j) kept[idle[j].c].push_back(idle[j].block);
    }
    i = end;
  }
  for (uint32_t c = 0; c < kClasses; ++c) KeepIdleBlocks(c, kept[c]);
}

// What is left of a region being carved when its thread ended.
struct Carving {
  Region* region;
  char* next;
  char* end;
  int64_t carved;
};
// Carvings of ended threads, taken up by the next carver that needs a region. Pool threads come
// and go with the load; when each left the rest of its region unused, every thread's lifetime cost
// a region, kept mapped as long as one block carved from it was still out.
struct HandedOverCarvings {
  std::mutex lock;
  std::vector<Carving> carvings;  // guarded by lock
};
HandedOverCarvings& HandedOver() {
  static HandedOverCarvings* handedOver = new HandedOverCarvings();  // outlives every thread's cache
  return *handedOver;
}

// Cuts new blocks from a region, one after the other.
class Carver {
 public:
  Carver() = default;
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver() {
    if (!region_) return;
    HandedOverCarvings& h = HandedOver();
    std::lock_guard<std::mutex> guard(h.lock);
    h.carvings.push_back({region_, next_, end_, carved_});
  }

  void* Carve(uint32_t bytes) {
    while (size_t(end_ - next_) < bytes) {  // a carving taken up may be too short as well
      Leave();
      if (TakeUpHandedOver()) continue;
      region_ = MapRegion();
      if (!region_) return nullptr;
      region_->outstanding.store(kCarvingBias, std::memory_order_relaxed);
      next_ = reinterpret_cast<char*>(region_) + kRegionHeader;
      end_ = reinterpret_cast<char*>(region_) + kRegionBytes;
      carved_ = 0;
    }
    void* b = next_;
    next_ += bytes;
    carved_++;
    return b;
  }

 private:
  bool TakeUpHandedOver() {
    HandedOverCarvings& h = HandedOver();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.carvings.empty()) return false;
    const Carving& c = h.carvings.back();
    region_ = c.region;
    next_ = c.next;
    end_ = c.end;
    carved_ = c.carved;
    h.carvings.pop_back();
    return true;
  }

  // Gives up the region: from now on its count says what is still out.
  void Leave() {
    if (!region_) return;
    ReturnToRegion(region_, kCarvingBias - carved_);
    region_ = nullptr;
    next_ = end_ = nullptr;
  }

  Region* region_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  int64_t carved_ = 0;
};

// Carves for threads in their own end, whose cache is gone; rarely used.
std::mutex g_lateLock;
Carver& LateCarver() {  // guarded by g_lateLock
  static Carver* carver = new Carver();
  return *carver;
}

// Set when the thread's cache is gone: blocks released later in the thread's end go to their region.
thread_local bool t_cacheGone = false;

class ThreadCache {
 public:
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // The blocks go to the depot, where other threads take them again: given back to their regions,
  // they could serve only once every other block of the region was back, and a region that holds
  // one long-lived message never is. Pool threads come and go with the load, and every thread
  // that ended left its cache behind that way.
  ~ThreadCache() {
    t_cacheGone = true;
    for (uint32_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* batch = head_[c]) {
        uint32_t n = 1;
        FreeBlock* last = batch;
        for (; n < BatchOf(c) && last->next; ++n) last = last->next;
        head_[c] = last->next;
        last->next = nullptr;
        batch->count = n;
        DepotPush(c, batch);
      }
    }
  }

  void* Take(uint32_t c) {
    if (!head_[c] && !Refill(c)) return carver_.Carve(kClassBytes[c]);
    FreeBlock* b = head_[c];
    head_[c] = b->next;
    count_[c]--;
    return b;
  }

  void Give(uint32_t c, void* block) {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = head_[c];
    head_[c] = b;
    const uint32_t batch = BatchOf(c);
    if (++count_[c] < 2 * batch) return;
    // Hands the newest batch over to the depot.
    FreeBlock* last = b;
    for (uint32_t i = 1; i < batch; ++i) last = last->next;
    head_[c] = last->next;
    count_[c] -= batch;
    last->next = nullptr;
    b->count = batch;
    DepotPush(c, b);
  }

 private:
  bool Refill(uint32_t c) {
    FreeBlock* batch = DepotPop(c);
    if (!batch) return false;
    head_[c] = batch;
    count_[c] = batch->count;
    return true;
  }

  FreeBlock* head_[kClasses] = {};
  uint32_t count_[kClasses] = {};
  Carver carver_;
};

thread_local ThreadCache t_cache;

}  // namespace

// Under the address sanitizer only the bytes asked for are usable, and a free block is poisoned but
// for the list fields the caches keep in it.
uint32_t KerMessHeapBlockBytes(uint32_t bytes) {
  return bytes > kLargestBlock ? 0 : kClassBytes[ClassOf(bytes)];
}

void* KerMessHeapAlloc(uint32_t bytes) {
  if (bytes > kLargestBlock) {
    SetUpCHeap();
    return malloc(bytes);
  }
  const uint32_t c = ClassOf(bytes);
  void* block;
  if (!t_cacheGone) {
    block = t_cache.Take(c);
  } else {
    std::lock_guard<std::mutex> guard(g_lateLock);
    block = LateCarver().Carve(kClassBytes[c]);
  }
  if (block) {
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, kClassBytes[c] - bytes);
  }
  return block;
}

void KerMessHeapRelease(void* block, uint32_t bytes) {
  if (bytes > kLargestBlock) {
    free(block);
    return;
  }
  const uint32_t c = ClassOf(bytes);
  ASAN_POISON_MEMORY_REGION(block, kClassBytes[c]);
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
  if (t_cacheGone) {
    ReturnToRegion(RegionOf(block), 1);
    return;
  }
  t_cache.Give(c, block);
}

void KerMessHeapInit() {
  SetUpCHeap();
}

void KerMessHeapStop() {
  HeapTrimmer::Get().Stop();
}

uint32_t KerMessHeapMappedRegions() {
  return g_mappedRegions.load(std::memory_order_relaxed);
}

int KerMessHeapTrim(uint32_t nowMs) {
  std::vector<Region*> unmap;
  bool more;
  {
    SpareRegions& s = Spares();
    std::unique_lock<std::mutex> guard(s.lock);
    if (s.toUnmap == 0 && nowMs - s.lastCheckMs > kSpareTrimIntervalMs) {
      s.lastCheckMs = nowMs;
      // Unused depot batches go first: the regions they empty become spares of the next check.
      guard.unlock();
      DepotTrim();
      guard.lock();
      if (nowMs - s.lastHeapTrimMs >= kHeapTrimIntervalMs) {
        s.lastHeapTrimMs = nowMs;
        HeapTrimmer::Get().Request();
      }
      s.toUnmap = s.lowWater > kSpareRegionsKept ? s.lowWater - kSpareRegionsKept : 0;
      s.lowWater = s.regions.size();
    }
    size_t n = std::min({s.toUnmap, kSpareUnmapBudget, s.regions.size()});
    unmap.assign(s.regions.begin(), s.regions.begin() + ptrdiff_t(n));
    s.regions.erase(s.regions.begin(), s.regions.begin() + ptrdiff_t(n));
    if (s.regions.size() < s.lowWater) s.lowWater = s.regions.size();
    s.toUnmap = s.regions.empty() ? 0 : s.toUnmap - n;
    more = s.toUnmap > 0;
  }
  for (Region* r : unmap) {
    ASAN_UNPOISON_MEMORY_REGION(r, kRegionBytes);  // the addresses may serve something else next
    munmap(r, kRegionBytes);
    g_mappedRegions.fetch_sub(1, std::memory_order_relaxed);
  }
  return more ? 1 : 0;
}
