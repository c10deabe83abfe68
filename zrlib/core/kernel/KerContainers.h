// Intrusive containers of the kernel: AVL tree, list, sorted list, hash table, named list and the
// handle slot store. The caller embeds the node in its own record; no container allocates per element
// (the hash table allocates only its bucket array). Nothing locks by itself except the named list,
// which runs under the kernel lock, and the handle slots, which carry their own locks.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <mutex>  // KerSpin and the kernel lock are used with std::lock_guard

typedef const void* (*KerKeyOfFn)(const void* item);
typedef int (*KerCompareFn)(const void* keyA, const void* keyB);
typedef uint32_t (*KerHashFn)(const void* key);
typedef void (*KerItemFn)(void* item);
typedef void (*KerForEachFn)(void* item, void* arg);

// ---- kernel lock: one recursive critical section for short kernel-wide updates ----
void KerLock();
void KerUnlock();
// Holds the kernel lock for a scope.
class KerLockGuard {
 public:
  KerLockGuard() { KerLock(); }
  ~KerLockGuard() { KerUnlock(); }
  KerLockGuard(const KerLockGuard&) = delete;
  KerLockGuard& operator=(const KerLockGuard&) = delete;
};

// A small lock for a few fields: it spins 128 times, then sleeps on a futex until the holder lets
// go (a holder that lost its processor is not waited for by yielding in a loop).
void KerSpinSleep(std::atomic<uint32_t>* state);  // sleeps while *state is 2
void KerSpinWake(std::atomic<uint32_t>* state);   // wakes one sleeper
struct KerSpin {
  std::atomic<uint32_t> state{0};  // 0 free, 1 held, 2 held with sleepers
  void lock() {
    uint32_t seen = 0;
    if (state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
    for (unsigned spins = 0; spins < 128; ++spins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      seen = state.load(std::memory_order_relaxed);
      if (seen == 0 && state.compare_exchange_weak(seen, 1, std::memory_order_acquire)) return;
    }
    // From here on the lock is taken as held with sleepers, so that its unlock wakes the next one.
    while (state.exchange(2, std::memory_order_acquire) != 0) KerSpinSleep(&state);
  }
  void unlock() {
    if (state.exchange(0, std::memory_order_release) == 2) KerSpinWake(&state);
  }
};

// ---- key, hash and compare helpers ----
const void* KerKeyFirst(const void* item);  // the item's first field (a pointer-sized value)
const void* KerKeyItem(const void* item);   // the item itself (keys stored at its start)
uint32_t KerHashStr(const void* key);
uint32_t KerHashU16(const void* key);
uint32_t KerHashPairSum(const void* key);
int KerCmpIntDiff(const void* a, const void* b);
int KerCmpU32(const void* a, const void* b);
int KerCmpU16Diff(const void* a, const void* b);
int KerCmpPointer(const void* a, const void* b);
int KerCmpStrCase(const void* a, const void* b);
int KerCmpStr(const void* a, const void* b);
int KerCmpStrNull(const void* a, const void* b);

// ---- KerAvlTree ----
struct KerAvlTree;
struct KerAvlNode {
  KerAvlTree* tree;  // null when not in a tree
  void* item;
  intptr_t Balance;    // height(right) - height(left); a chained duplicate keeps its tree node here
  KerAvlNode* parent;  // next in the duplicate chain for a chained node
  KerAvlNode* left;    // previous in the duplicate chain for a chained node
  KerAvlNode* right;
  KerAvlNode* DupHead;  // first duplicate of a tree node; KER_AVL_DUP for a chained node
};
#define KER_AVL_DUP (reinterpret_cast<KerAvlNode*>(intptr_t(-1)))

struct KerAvlTree {
  KerKeyOfFn KeyOf;
  KerCompareFn Compare;
  int Unique;
  KerAvlNode* root;
  uint32_t count;
  int (*CompareNodes)(const KerAvlTree* tree, const KerAvlNode* a, const KerAvlNode* b);
  int (*CompareKeyNode)(const KerAvlTree* tree, const void* key, const KerAvlNode* node);
};

void KerAvlInit(KerAvlTree* tree, KerKeyOfFn keyOf, KerCompareFn compare, int unique);
void KerAvlNodeInit(KerAvlNode* node, void* item);
int KerAvlInsert(KerAvlTree* tree, KerAvlNode* node);
void KerAvlRemove(KerAvlNode* node);
KerAvlNode* KerAvlFindNode(const KerAvlTree* tree, const void* key);
void* KerAvlFind(const KerAvlTree* tree, const void* key);
KerAvlNode* KerAvlLowerBound(const KerAvlTree* tree, const void* key);
// Iteration in key order over nodes (node->item is the item); equal keys: the tree node, then its
// duplicates from the newest to the oldest.
KerAvlNode* KerAvlFirst(const KerAvlTree* tree);
KerAvlNode* KerAvlLast(const KerAvlTree* tree);
KerAvlNode* KerAvlNext(const KerAvlNode* node);
KerAvlNode* KerAvlPrev(const KerAvlNode* node);
void KerAvlClear(KerAvlTree* tree, KerItemFn fn);
int KerAvlHeight(const KerAvlTree* tree);  // for checks: height of the tree (0 when empty)

// ---- KerList ----
struct KerList;
struct KerListNode {
  void* item;
  KerList* list;  // null when in no list
  KerListNode* prev;
  KerListNode* next;
};
struct KerList {
  KerListNode* first;
  KerListNode* last;
  uintptr_t user;
  uint32_t count;
};

void KerListInit(KerList* list);
void KerListNodeInit(KerListNode* node, void* item);
KerListNode* KerListPushBack(KerList* list, KerListNode* node);
void KerListPushFront(KerList* list, KerListNode* node);
void* KerListPopFront(KerList* list);
void* KerListPopBack(KerList* list);
void KerListRemove(KerListNode* node);
void KerListInsertBefore(KerListNode* node, KerListNode* before);
void KerListInsertAfter(KerListNode* node, KerListNode* after);
void KerListAppendList(KerList* list, KerList* other);
void* KerListFind(const KerList* list, const void* key, KerKeyOfFn keyOf, KerCompareFn compare);
void KerListForEach(KerList* list, KerForEachFn fn, void* arg);
void KerListClear(KerList* list, KerItemFn fn);

// ---- KerSortedList ----
struct KerSortedList {
  KerList list;
  KerKeyOfFn KeyOf;
  KerCompareFn Compare;
};
void KerSortedListInit(KerSortedList* list, KerKeyOfFn keyOf, KerCompareFn compare);
int KerSortedListInsert(KerSortedList* list, KerListNode* node);
void* KerSortedListFind(const KerSortedList* list, const void* key, KerListNode** position);

// ---- KerHash ----
struct KerHash;
struct KerHashEntry {
  void* item;
  KerHash* table;  // null when in no table
  KerHashEntry* prev;
  KerHashEntry* next;
  uint32_t bucket;
};
struct KerHash {
  uint32_t BucketCount;
  uint32_t Count;
  KerHashFn Hash;
  KerKeyOfFn KeyOf;
  KerCompareFn Compare;
  KerHashEntry** buckets;
};
int KerHashInit(KerHash* table, uint32_t bucketCount, KerKeyOfFn keyOf, KerCompareFn compare, KerHashFn hash);
void KerHashEntryInit(KerHashEntry* entry, void* item);
int KerHashInsert(KerHash* table, KerHashEntry* entry);
void KerHashRemove(KerHashEntry* entry);
void* KerHashFind(const KerHash* table, const void* key);
void KerHashForEach(KerHash* table, KerForEachFn fn, void* arg);
void KerHashClear(KerHash* table, KerItemFn fn);
void KerHashFree(KerHash* table);

// ---- KerNamedList (under the kernel lock) ----
struct KerNamedList {
  KerList items;  // first: a node's owner pointer leads back to the named list
  KerList walks;  // walks in progress
};
void KerNamedListInit(KerNamedList* list);
void KerNamedListAdd(KerNamedList* list, KerListNode* node);
void KerNamedListRemove(KerListNode* node);
void* KerNamedListPopFront(KerNamedList* list);
void* KerNamedListFind(KerNamedList* list, const char* name, const char* (*nameOf)(void* item),
                       void (*found)(void* item));
void KerNamedListClear(KerNamedList* list, KerItemFn fn);

// ---- KerHandleSlots ----
struct KerHandleSlot {
  void* value;  // the object while in use; unused while free (the free list uses nextFree)
  uint32_t nextFree;
  std::atomic<int32_t> Handle;    // negative while free: minus the next handle to hand out
  std::atomic<int32_t> UseCount;  // lookups in progress
};
struct KerHandleSlots {
  KerHandleSlot* slots;
  uint32_t freeHead;  // slot index, 0 = empty free list
  uint32_t freeTail;
  std::atomic<uint32_t> SlotCount;
  uint32_t GrowStep;
  uint32_t MaxSlots;  // a power of two
  uint32_t Mask;
  KerSpin tableLock;  // the free list and growth
};
void KerHandleSlotsInit(KerHandleSlots* slots, uint32_t maxSlots, uint32_t growStep);
int KerHandleSlotsGrow(KerHandleSlots* slots, uint32_t n);
// Lookups take no lock: they raise the slot's use count and then check its handle, while a release
// first retires the handle and then waits for the use count to reach 0.
void* KerHandleSlotsLookup(KerHandleSlots* slots, int32_t handle);
void KerHandleSlotsUnref(KerHandleSlots* slots, int32_t handle);
KerHandleSlot* KerHandleSlotsGet(KerHandleSlots* slots, int32_t handle);
// Takes the oldest free slot for value and returns its handle; 0 when no slot is free.
int32_t KerHandleSlotsTake(KerHandleSlots* slots, void* value);
// Returns the slot of handle to the free list with the next generation; 0 while a lookup holds it.
int KerHandleSlotsRelease(KerHandleSlots* slots, int32_t handle);
void KerHandleSlotsFree(KerHandleSlots* slots);
