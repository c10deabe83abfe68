// The optional message pool: blocks of up to 16 KB in 1 KB size classes, kept on free lists after
// their release and trimmed back to each class's cap once per trim interval. It exists only when
// the start parameters ask for it; otherwise every message block comes from and goes to the message
// heap (KerMessHeap.cpp), which also makes the pool's blocks.
#include "zrlib/core/kernel/KerInternal.h"

namespace {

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
      KerMessHeapRelease(b, p->classes[i].blockSize);
    }
  }
  delete[] p->classes;
  delete p;
}

void* KerPoolAlloc(uint32_t n, uint32_t* got) {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (!p || n > p->largest) {
    *got = n;
    return KerMessHeapAlloc(n);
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
    return KerMessHeapAlloc(rounded);
  }
  *got = n;
  return KerMessHeapAlloc(n);
}

void KerPoolRelease(void* block, uint32_t size) {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (!p || size > p->largest || !p->enabled.load() || size % p->granule != 0) {
    KerMessHeapRelease(block, size);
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
  const int heapMore = KerMessHeapTrim(nowMs);
  Pool* p = g_pool.load();
  if (!p) return heapMore;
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
      KerMessHeapRelease(b, c.blockSize);
      c.toFree--;
      budget--;
    }
  }
  p->scanIndex = 0;
  if (nowMs - p->lastTrim <= p->trimIntervalMs) return heapMore;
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
  return work || heapMore ? 1 : 0;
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
