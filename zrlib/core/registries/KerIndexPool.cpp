// KerIndexPool: entries in use hold a value with bit 31 clear; free entries have bit 31
// set and chain to the next free index in their low 28 bits, bit 30 ending the chain.
#include <cstdlib>

#include "zrlib/core/registries/KerRegistries.h"

namespace {

constexpr uint32_t kFree = 0x80000000u;
constexpr uint32_t kEnd = 0x40000000u;
constexpr uint32_t kNextMask = 0x0FFFFFFFu;

uint32_t FreeEntry(uint32_t next) {
  return next == KER_INDEX_POOL_NONE ? (kFree | kEnd) : (kFree | next);
}
uint32_t NextOf(uint32_t entry) {
  return entry & kEnd ? KER_INDEX_POOL_NONE : entry & kNextMask;
}

// Appends `count` free entries chained in index order before the current chain.
bool Grow(KerIndexPool* pool, uint32_t count) {
  uint32_t length = pool->Length + count;
  if (length > kNextMask) return false;
  auto* entries = static_cast<uint32_t*>(realloc(pool->Entries, sizeof(uint32_t) * length));
  if (!entries) return false;
  for (uint32_t i = pool->Length; i + 1 < length; ++i) entries[i] = FreeEntry(i + 1);
  entries[length - 1] = FreeEntry(pool->FirstFree);
  pool->FirstFree = pool->Length;
  pool->FreeCount += count;
  pool->Entries = entries;
  pool->Length = length;
  return true;
}

}  // namespace

void KerIndexPoolInit(KerIndexPool* pool, uint32_t length, uint32_t step) {
  pool->Entries = nullptr;
  pool->Length = 0;
  pool->Step = step;
  pool->FreeCount = 0;
  pool->FirstFree = KER_INDEX_POOL_NONE;
  if (length) Grow(pool, length);
}

int KerIndexPoolReserve(KerIndexPool* pool, uint32_t index) {
  if (index >= pool->Length) {
    if (pool->Step == 0) return 0;
    uint32_t steps = (index - pool->Length) / pool->Step + 1;
    if (!Grow(pool, steps * pool->Step)) return 0;
  }
  uint32_t entry = pool->Entries[index];
  if (!(entry & kFree)) return 0;
  if (pool->FirstFree == index) {
    pool->FirstFree = NextOf(entry);
  } else {
    uint32_t at = pool->FirstFree;
    while (at != KER_INDEX_POOL_NONE && NextOf(pool->Entries[at]) != index) at = NextOf(pool->Entries[at]);
    if (at == KER_INDEX_POOL_NONE) return 0;  // not on the chain: a damaged pool
    pool->Entries[at] = FreeEntry(NextOf(entry));
  }
  pool->Entries[index] = 1;
  --pool->FreeCount;
  return 1;
}

void KerIndexPoolFree(KerIndexPool* pool) {
  free(pool->Entries);
  pool->Entries = nullptr;
  pool->Length = pool->FreeCount = 0;
  pool->FirstFree = KER_INDEX_POOL_NONE;
}
