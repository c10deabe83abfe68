// The optional message pool: blocks of up to 16 KB in 1 KB size classes, kept on free lists after
// their release and trimmed back to each class's cap once per trim interval. It exists only when
// the start parameters ask for it; otherwise every message block comes from and goes to the heap.
//
// The heap side keeps small blocks near at hand. A message is usually released on another thread
// than the one that made it; given straight back to the C library, the block would travel to the
// allocating thread's arena under that arena's lock, and a thread that sends in bursts would see its
// arena shrink and its pages fault in again for every burst. So heap blocks of up to
// kHeapCachedLargest bytes are made in kHeapGranule steps (the message still reports the capacity
// it asked for) and, once released, kept in a small cache of the releasing thread. Full batches of
// a cache go to a depot shared by all threads, whose whole list an allocating thread with an empty
// cache takes; the depot (with the lists taken from it and not yet used) holds at most
// kDepotCapBytes, the rest goes back to the heap, and a thread's cache is given back to the heap
// when the thread ends.
#include <cstdlib>

#include "kernel/KerInternal.h"

namespace {

constexpr uint32_t kHeapGranule = 256;
constexpr uint32_t kHeapCachedLargest = 16384;
constexpr uint32_t kHeapClasses = kHeapCachedLargest / kHeapGranule;
constexpr uint32_t kHeapBatch = 32;  // blocks a thread gathers before it hands them to the depot
constexpr int64_t kDepotCapBytes = int64_t(16) << 20;

inline uint32_t HeapClassOf(uint32_t n) {
  return (n + kHeapGranule - 1) / kHeapGranule - 1;
}
inline uint32_t HeapClassBytes(uint32_t c) {
  return (c + 1) * kHeapGranule;
}

// A free block: the next block of its list, and in the first block of a depot batch the next batch
// and the batch's block count.
struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextBatch;
  uint32_t count;
};

struct alignas(64) Depot {
  std::atomic<FreeBlock*> batches[kHeapClasses];
  alignas(64) std::atomic<int64_t> bytes;
};
Depot g_depot;

void FreeChain(FreeBlock* b) {
  while (b) {
    FreeBlock* next = b->next;
    free(b);
    b = next;
  }
}

// Pushes a batch onto a class of the depot: only whole lists are ever taken from it, so a push
// needs no protection against a top that was taken and put back.
void DepotPush(uint32_t c, FreeBlock* batch) {
  FreeBlock* top = g_depot.batches[c].load(std::memory_order_relaxed);
  do batch->nextBatch = top;
  while (!g_depot.batches[c].compare_exchange_weak(top, batch, std::memory_order_release,
                                                   std::memory_order_relaxed));
}

// Set when the thread's cache is gone: blocks released later in the thread's end go to the heap.
thread_local bool t_cacheGone = false;

struct ThreadCache {
  FreeBlock* head[kHeapClasses] = {};
  uint32_t count[kHeapClasses] = {};
  FreeBlock* spare[kHeapClasses] = {};  // batches taken from the depot, linked through nextBatch

  ~ThreadCache() {
    t_cacheGone = true;
    for (FreeBlock* h : head) FreeChain(h);
    for (uint32_t c = 0; c < kHeapClasses; ++c)
      while (FreeBlock* batch = spare[c]) {
        spare[c] = batch->nextBatch;
        g_depot.bytes.fetch_sub(int64_t(batch->count) * HeapClassBytes(c), std::memory_order_relaxed);
        FreeChain(batch);
      }
  }

  void* Take(uint32_t c) {
    if (!head[c]) {
      // The class's whole depot list, taken in one exchange, is used batch by batch; its blocks
      // count against the depot's cap until they are handed out.
      if (!spare[c] && g_depot.batches[c].load(std::memory_order_relaxed))
        spare[c] = g_depot.batches[c].exchange(nullptr, std::memory_order_acquire);
      FreeBlock* batch = spare[c];
      if (!batch) return nullptr;
      spare[c] = batch->nextBatch;
      g_depot.bytes.fetch_sub(int64_t(batch->count) * HeapClassBytes(c), std::memory_order_relaxed);
      head[c] = batch;
      count[c] = batch->count;
    }
    FreeBlock* b = head[c];
    head[c] = b->next;
    count[c]--;
    return b;
  }

  void Give(uint32_t c, void* block) {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = head[c];
    head[c] = b;
    if (++count[c] < 2 * kHeapBatch) return;
    // Hands the newest kHeapBatch blocks over as one batch.
    FreeBlock* last = b;
    for (uint32_t i = 1; i < kHeapBatch; ++i) last = last->next;
    head[c] = last->next;
    count[c] -= kHeapBatch;
    last->next = nullptr;
    const int64_t bytes = int64_t(kHeapBatch) * HeapClassBytes(c);
    if (g_depot.bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > kDepotCapBytes) {
      g_depot.bytes.fetch_sub(bytes, std::memory_order_relaxed);
      FreeChain(b);
      return;
    }
    b->count = kHeapBatch;
    DepotPush(c, b);
  }
};

thread_local ThreadCache t_cache;

void* HeapAlloc(uint32_t n) {
  if (n > kHeapCachedLargest) return malloc(n);
  uint32_t c = HeapClassOf(n);
  if (!t_cacheGone)
    if (void* b = t_cache.Take(c)) return b;
  return malloc(HeapClassBytes(c));
}

// Every message block of up to kHeapCachedLargest bytes is at least its size rounded up to the
// granule: heap blocks are made so and pool blocks are whole kilobytes.
void HeapRelease(void* block, uint32_t n) {
  if (n > kHeapCachedLargest || t_cacheGone) {
    free(block);
    return;
  }
  t_cache.Give(HeapClassOf(n), block);
}

struct PoolClass {
  KerSpin lock;
  uint32_t blockSize;
  void* freeList;  // linked through the first word of each free block
  uint32_t freeCount;
  uint32_t lowWater;  // smallest free count since the last trim check
  uint32_t cap;
  uint32_t toFree;
};

struct Pool {
  uint32_t classCount;
  uint32_t granule;
  uint32_t largest;
  uint32_t trimIntervalMs;
  uint32_t lastTrim;
  uint32_t scanIndex;
  uint32_t budget;
  std::atomic<int> enabled;
  PoolClass* classes;
};

std::atomic<Pool*> g_pool{nullptr};

}  // namespace

void KerPoolCreate(KerPoolSettings settings) {
  if (settings.Granule == 0 || (settings.Granule & (settings.Granule - 1)) != 0) settings.Granule = 1024;
  if (settings.LargestBlock < settings.Granule) settings.LargestBlock = settings.Granule;
  auto* p = new Pool();
  p->granule = settings.Granule;
  p->classCount = settings.LargestBlock / settings.Granule;
  p->largest = p->classCount * p->granule;
  p->trimIntervalMs = settings.TrimIntervalMs;
  p->budget = 256;
  p->classes = new PoolClass[p->classCount]();
  for (uint32_t i = 0; i < p->classCount; ++i) {
    PoolClass& c = p->classes[i];
    c.blockSize = (i + 1) * p->granule;
    c.cap = settings.TotalCap / p->classCount / c.blockSize;
  }
  p->enabled.store(1);
  g_pool.store(p);
}

void KerPoolDisable() {
  if (Pool* p = g_pool.load()) p->enabled.store(0);
}

void KerPoolFree() {
  Pool* p = g_pool.exchange(nullptr);
  if (!p) return;
  for (uint32_t i = 0; i < p->classCount; ++i) {
    while (void* b = p->classes[i].freeList) {
      p->classes[i].freeList = *static_cast<void**>(b);
      free(b);
    }
  }
  delete[] p->classes;
  delete p;
}

void* KerPoolAlloc(uint32_t n, uint32_t* got) {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (!p || n > p->largest) {
    *got = n;
    return HeapAlloc(n);
  }
  uint32_t rounded = (n + p->granule - 1) & ~(p->granule - 1);
  PoolClass& c = p->classes[rounded / p->granule - 1];
  c.lock.lock();
  void* b = c.freeList;
  if (b) {
    c.freeList = *static_cast<void**>(b);
    if (--c.freeCount < c.lowWater) c.lowWater = c.freeCount;
  }
  c.lock.unlock();
  if (b) {
    *got = rounded;
    return b;
  }
  if (p->enabled.load()) {
    *got = rounded;
    return malloc(rounded);
  }
  *got = n;
  return HeapAlloc(n);
}

void KerPoolRelease(void* block, uint32_t size) {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (!p || size > p->largest || !p->enabled.load() || size % p->granule != 0) {
    HeapRelease(block, size);
    return;
  }
  PoolClass& c = p->classes[size / p->granule - 1];
  c.lock.lock();
  *static_cast<void**>(block) = c.freeList;
  c.freeList = block;
  c.freeCount++;
  c.lock.unlock();
}

int KerPoolTrim(uint32_t nowMs) {
  Pool* p = g_pool.load();
  if (!p) return 0;
  uint32_t budget = p->budget;
  for (uint32_t i = p->scanIndex; i < p->classCount; ++i) {
    PoolClass& c = p->classes[i];
    while (c.toFree) {
      if (budget == 0) {
        p->scanIndex = i;
        return 1;
      }
      c.lock.lock();
      void* b = c.freeList;
      if (b) {
        c.freeList = *static_cast<void**>(b);
        c.freeCount--;
        if (c.lowWater > c.freeCount) c.lowWater = c.freeCount;
      }
      c.lock.unlock();
      if (!b) {
        c.toFree = 0;  // an empty list ends the class's debt
        break;
      }
      free(b);
      c.toFree--;
      budget--;
    }
  }
  p->scanIndex = 0;
  if (nowMs - p->lastTrim <= p->trimIntervalMs) return 0;
  p->lastTrim = nowMs;
  bool work = false;
  for (uint32_t i = 0; i < p->classCount; ++i) {
    PoolClass& c = p->classes[i];
    c.lock.lock();
    uint32_t low = c.lowWater;
    c.lowWater = c.freeCount;
    c.lock.unlock();
    if (low > c.cap) {
      c.toFree = low - c.cap;
      if (!work) p->scanIndex = i;
      work = true;
    }
  }
  return work ? 1 : 0;
}

uint32_t KerPoolFreeCount(uint32_t classIndex) {
  Pool* p = g_pool.load();
  if (!p || classIndex >= p->classCount) return 0;
  PoolClass& c = p->classes[classIndex];
  c.lock.lock();
  uint32_t n = c.freeCount;
  c.lock.unlock();
  return n;
}
