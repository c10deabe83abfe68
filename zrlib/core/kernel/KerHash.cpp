// KerHash: the intrusive chained hash table (see KerContainers.h).
#include "zrlib/core/kernel/KerContainers.h"

#include <cstdlib>
#include <cstring>

// Keeps items in buckets through entries the caller owns, so inserting and removing allocate
// nothing. Insert holds each chain in ascending Compare order and refuses equal keys; the entry
// remembers its table and bucket, which lets Remove work without the key. No locking happens here.
static int HashDefaultCompare(const void* a, const void* b) {
  return KerCmpIntDiff(a, b);
}

static uint32_t HashBucket(const KerHash* t, const void* key) {
  uint32_t h;
  // Without a Hash function the key's first four bytes serve as the hash, so keys need at least
  // four; 10 in 8 buckets lands in bucket 2.
  if (t->Hash)
    h = t->Hash(key);
  else
    memcpy(&h, key, 4);
  return h % t->BucketCount;
}

int KerHashInit(KerHash* table, uint32_t bucketCount, KerKeyOfFn keyOf, KerCompareFn compare,
                KerHashFn hash) {
  if (bucketCount == 0) bucketCount = 1;
  table->BucketCount = bucketCount;
  table->Count = 0;
  table->Hash = hash;
  table->KeyOf = keyOf;
  table->Compare = compare ? compare : HashDefaultCompare;
  table->buckets = static_cast<KerHashEntry**>(calloc(bucketCount, sizeof(KerHashEntry*)));
  return table->buckets != nullptr;
}

void KerHashEntryInit(KerHashEntry* entry, void* item) {
  memset(entry, 0, sizeof *entry);
  entry->item = item;
}

int KerHashInsert(KerHash* table, KerHashEntry* entry) {
  const void* key = table->KeyOf(entry->item);
  uint32_t b = HashBucket(table, key);
  KerHashEntry* prev = nullptr;
  KerHashEntry* cur = table->buckets[b];
  for (; cur; prev = cur, cur = cur->next) {
    int cmp = table->Compare(table->KeyOf(cur->item), key);
    if (cmp == 0) return 0;
    // The chain ascends, so a larger key proves there is no duplicate further on and marks the
    // place to insert.
    if (cmp > 0) break;
  }
  entry->table = table;
  entry->bucket = b;
  entry->prev = prev;
  entry->next = cur;
  if (prev)
    prev->next = entry;
  else
    table->buckets[b] = entry;
  if (cur) cur->prev = entry;
  table->Count++;
  return 1;
}

void KerHashRemove(KerHashEntry* entry) {
  KerHash* t = entry->table;
  // A null table means the entry is in no table, which makes a second removal harmless.
  if (!t) return;
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    t->buckets[entry->bucket] = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  t->Count--;
  entry->table = nullptr;
  entry->prev = entry->next = nullptr;
}

void* KerHashFind(const KerHash* table, const void* key) {
  for (KerHashEntry* e = table->buckets[HashBucket(table, key)]; e; e = e->next)
    if (table->Compare(table->KeyOf(e->item), key) == 0) return e->item;
  return nullptr;
}

void KerHashForEach(KerHash* table, KerForEachFn fn, void* arg) {
  for (uint32_t b = 0; b < table->BucketCount; ++b) {
    for (KerHashEntry* e = table->buckets[b]; e;) {
      // Read before the callback, which may remove or free the current item, but not the following
      // one.
      KerHashEntry* next = e->next;
      fn(e->item, arg);
      e = next;
    }
  }
}

void KerHashClear(KerHash* table, KerItemFn fn) {
  if (!table->buckets) return;
  for (uint32_t b = 0; b < table->BucketCount; ++b) {
    while (KerHashEntry* e = table->buckets[b]) {
      // Unlinking moves the bucket head on, and doing it before fn lets fn free the item.
      KerHashRemove(e);
      if (fn) fn(e->item);
    }
  }
}

void KerHashFree(KerHash* table) {
  // Entries are detached first, so a later KerHashRemove on one returns early instead of touching
  // the freed buckets.
  KerHashClear(table, nullptr);
  free(table->buckets);
  table->buckets = nullptr;
}
