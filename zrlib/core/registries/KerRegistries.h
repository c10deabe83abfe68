// Framework containers shared by several modules:
//  - KerSubscribers: the handles of the threads subscribed to a thread's indications;
//  - KerPatternTable: regular expressions indexed by their literal prefix, looked up
//    from the longest matching prefix to the shortest, with a cache of recent lookups;
//  - KerIndexPool: small integers handed out from a free chain, with reservation;
//  - helpers for captured numbers, packed list entries and counted texts.
//
// Calls: the kernel (containers, counted strings, messages), zrlib/core/regex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/core/regex/KerRegex.h"

// ---- subscriber lists ----
struct KerSubscribers;
struct KerSubscribersOps {
  void (*NewSubscriber)(KerSubscribers* list, uint32_t handle);  // after a handle was added
};
struct KerSubscribersDesc {
  void* User;
  const KerSubscribersOps* Ops;  // null: no hooks
};
struct KerSubscribers {
  std::shared_mutex Lock;
  KerList Entries;
  uint32_t Count;
  void* User;
  KerSubscribersOps Ops;
};

enum : uint32_t { KER_SUBSCRIBE = 0, KER_UNSUBSCRIBE = 1 };

KerSubscribers* KerSubscribersCreate(const KerSubscribersDesc* desc);
// A subscription message: id 0 adds its sender, id 1 removes it; the message stays the caller's.
void KerSubscribersUpdate(KerSubscribers* list, const KerMess* message);
int KerSubscribersHas(KerSubscribers* list);
// Posts the message (taken over) to every subscriber, from the calling thread's handle.
void KerSubscribersSend(KerSubscribers* list, KerMess* message);
void KerSubscribersFree(KerSubscribers* list);

// ---- pattern tables ----
struct KerPatternTable;

struct KerPatternEntry {
  KerAvlNode Node;
  KerPatternTable* Table;  // null when in no table
  KerRegex* Regex;         // "^" followed by the pattern
  KerStrSlice Prefix;      // the pattern's literal prefix (owned)
  uint32_t ParentLength;   // longest strictly shorter prefix of another entry that begins this one
  void* User;
};

struct KerPatternTableConfig {
  int LockFlag;         // 0: the caller serialises; 1: the table guards its cache itself
  uint32_t CacheLimit;  // cache entries without a result kept at most
};

struct KerPatternTable {
  int LockFlag;
  KerAvlTree Entries;  // by prefix, byte order, equal prefixes allowed
  uint32_t MaxPrefixLength;
  KerAvlTree Cache;  // by (hash, text)
  KerList Recent;    // cache entries without result, least recent first
  uint32_t RecentCount;
  uint32_t ResultCount;
  uint32_t CacheLimit;
  std::mutex CacheLock;
};

struct KerPatternCursor {
  KerPatternTable* Table;
  char* Text;
  KerAvlNode* Candidate;
  uint32_t CandidateLength;
  void* Best;
  int Started;
  int Done;
};

void KerPatternTableDefaults(KerPatternTableConfig* config);
void KerPatternTableInit(KerPatternTable* table, const KerPatternTableConfig* config);
void KerPatternTableFree(KerPatternTable* table);
void KerPatternEntryInit(KerPatternEntry* entry, void* user);
int KerPatternSet(KerPatternEntry* entry, const char* pattern);
void KerPatternFree(KerPatternEntry* entry);
void KerPatternAdd(KerPatternTable* table, KerPatternEntry* entry);
void KerPatternRemove(KerPatternEntry* entry);
void KerPatternCacheFlush(KerPatternTable* table);
void KerPatternCursorInit(KerPatternCursor* cursor, KerPatternTable* table, const char* text);
void KerPatternCursorFree(KerPatternCursor* cursor);
void* KerPatternNext(KerPatternCursor* cursor, KerRegexCapture* captures, int count);
void KerPatternAccept(KerPatternCursor* cursor);
void* KerPatternBest(const KerPatternCursor* cursor);
int KerPatternCacheFind(KerPatternTable* table, const char* text, void** result);
void KerPatternCacheAdd(KerPatternTable* table, void* result, const char* text);
uint32_t KerPatternHash(const char* text);

// ---- helpers ----
// The captured substring as a signed 32-bit decimal: 1 and the number, else 0 and -1.
int KerCaptureNumber(const KerRegexCapture* capture, const char* text, int32_t* number);
uint32_t KerPackedSet8(void* entry, uint32_t value);
uint32_t KerPackedSet16(void* entry, uint32_t value);
uint32_t KerPackedSet24(void* entry, uint32_t value);
struct KerCountedText {
  uint32_t Length;
  const char* Text;
};
int KerCountedTextCompare(const KerCountedText* a, const KerCountedText* b);
struct KerNamedValue {
  char* Name;
  int64_t Value;
};
void KerNamedValueFree(KerNamedValue* value);

// ---- index pools ----
struct KerIndexPool {
  uint32_t* Entries;
  uint32_t Length;
  uint32_t Step;
  uint32_t FreeCount;
  uint32_t FirstFree;  // KER_INDEX_POOL_NONE when none is free
};
constexpr uint32_t KER_INDEX_POOL_NONE = 0x0FFFFFFF;

void KerIndexPoolInit(KerIndexPool* pool, uint32_t length, uint32_t step);
int KerIndexPoolReserve(KerIndexPool* pool, uint32_t index);
void KerIndexPoolFree(KerIndexPool* pool);
