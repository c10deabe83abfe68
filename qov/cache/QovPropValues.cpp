// Value sets and their rules. Every entry moved into or out of a pool takes the pool lock for that
// one list operation; the caller holds the graph lock when the set belongs to a node.
#include "qov/cache/QovPropValues.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "qov/cache/QovCache.h"
#include "zrlib/core/util/KerText.h"

namespace {

// The key functions give the address of the key inside an item, which the tree hands to its
// comparer. Here it is the pair {SourceId, PropId}, read by QovKeyCompare as two int32_t in a row.
const void* SourceKeyOf(const void* item) {
  return &static_cast<const QovPropSource*>(item)->Key;
}
const void* SourceOrderKeyOf(const void* item) {
  return static_cast<const QovPropSource*>(item)->OrderKey;
}
const void* CategoryKeyOf(const void* item) {
  return &static_cast<const QovPropCategory*>(item)->CategoryId;
}
// Compares and does not subtract, as INT32_MIN minus 1 would overflow.
int CompareInt(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool IsZone(const QovPropValues* v, int32_t zoneType) {
  return v->Key.Type == DRUMLT_E_QOV_PROP_TYPE_ZONE && v->ZoneType == zoneType;
}
bool IsSite(const QovPropValues* v) {
  return v->Key.Type == DRUMLT_E_QOV_PROP_TYPE_SITE;
}
bool IsSink(const QovPropValues* v) {
  return v->Key.Type == DRUMLT_E_QOV_PROP_TYPE_DEV_SINK;
}
// Zones of sessions and contents: they pass only Enable between each other.
bool IsContentZone(const QovPropValues* v) {
  return IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_CONTENT) || IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_WEB_AUDIO_SESSION) ||
         IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_WEB_LISTEN_SESSION) || IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_PAGING);
}

// The three merge rules of a value taken from v into m.
void OneWins(int32_t* m, int32_t v) {
  // A -1 means unset and is not taken; among set values 1 beats 0 whatever the order: 0 then 1
  // gives 1, and 1 then 0 stays 1.
  if (v != -1 && (*m == -1 || v == 1)) *m = v;
}
void FirstWins(int32_t* m, int32_t v) {
  if (v != -1 && *m == -1) *m = v;
}
// Smallest set value: 7 then 3 gives 3. The tests for -1 keep an unset value from winning as the
// lowest number.
void Minimum(int32_t* m, int32_t v) {
  if (v != -1 && (*m == -1 || v < *m)) *m = v;
}

// Adds in 64 bits and clamps, so extreme values stop at the end of the int32_t range instead of
// overflowing: INT32_MAX and 5 give INT32_MAX.
int32_t SumSaturated(int32_t a, int32_t b) {
  int64_t s = int64_t(a) + b;
  return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : int32_t(s));
}
// Clamps to the volume range, for the steps that join own, parent and category volumes. Sums among
// several parents use SumSaturated instead: clamping to the narrower range at each step could make
// the result depend on the parents' order.
int32_t SumVolume(int32_t a, int32_t b) {
  int64_t s = int64_t(a) + b;
  return s > QOV_VOLUME_MAX ? QOV_VOLUME_MAX : (s < QOV_VOLUME_MIN ? QOV_VOLUME_MIN : int32_t(s));
}

// Pooled entries still hold the values of their last use, so the values are all set again. The
// limits start at the widest range and the volumes at 0, so the first merged parent's limits and
// volumes pass through unchanged.
void InitCategory(QovPropCategory* k, int32_t id) {
  k->CategoryId = id;
  k->Type = DRUMLT_E_QOV_SOURCE_CATEGORY_ANY;
  k->Enable = k->Mute = -1;
  k->MinVolume = INT32_MIN;
  k->MaxVolume = INT32_MAX;
  k->Volume = k->DefVolume = 0;
  k->TextEnable = k->TextProfileId = k->TextSourceId = -1;
}

void InitSource(QovPropSource* s, DRUMLT_S_QOV_SESSION_KEY key, int32_t priority) {
  s->Key = key;
  s->SourceId = key.SourceId;
  s->SessionId = key.PropId;
  s->SourceEnable = 0;
  s->CategoryId = 0;
  s->CategoryType = 0;
  s->Type = 0;
  s->Latency = 0;
  s->Priority = priority;
  s->Enable = s->Mute = -1;
  s->Volume = 0;
  s->TextEnable = s->TextProfileId = s->TextSourceId = -1;
  s->Name[0] = 0;
}

// An empty pool is refilled with a block of entries allocated together, so that the entries of
// nodes loaded one after the other lie together; the blocks go back to the heap with the graph
// (QovPropGraphClear).
constexpr uint32_t kEntryBlock = 32;
constexpr size_t kEntryBlockHeader = 16;
// The graph writer's own lists: refilled from the shared pool this many at a time, and given back
// down to half when they hold more than twice as many.
constexpr uint32_t kWriterBatch = 32, kWriterKeep = 512;

// The cache that this thread is writing, or null. It selects the writer's lists, which are used
// without the pool lock, so at most one thread per cache may have it set at a time.
thread_local const QovCache* t_graphWriter = nullptr;

// A fresh block: its entries pushed onto list (address order), its first returned. The
// allocation count and the block list are the pool lock's.
template <typename Entry>
Entry* NewBlock(QovCache* cache, uint64_t* allocs, KerList* list) {
  static_assert(alignof(Entry) <= kEntryBlockHeader);
  auto* block = static_cast<char*>(::operator new(kEntryBlockHeader + kEntryBlock * sizeof(Entry)));
  auto at = [block](uint32_t i) {
    return reinterpret_cast<Entry*>(block + kEntryBlockHeader + size_t(i) * sizeof(Entry));
  };
  for (uint32_t i = 0; i < kEntryBlock; ++i) {
    auto* e = new (at(i)) Entry();
    // Both links get their pointer back to the entry once, here; they keep it while the entry
    // moves between trees and lists, and a pop returns the entry through it.
    KerAvlNodeInit(&e->link, e);
    KerListNodeInit(&e->poolLink, e);
  }
  {
    std::lock_guard g(cache->PoolLock);
    *reinterpret_cast<void**>(block) = cache->EntryBlocks;
    cache->EntryBlocks = block;
    *allocs += kEntryBlock;
    // A shared list is the pool lock's too; the writer's list is its own.
    for (uint32_t i = kEntryBlock; i-- > 1;) KerListPushFront(list, &at(i)->poolLink);
  }
  return at(0);
}

template <typename Entry>
Entry* Take(QovCache* cache, KerList* pool, KerList* writer, uint64_t* allocs) {
  // The writer takes from its own list without a lock; when that is empty, up to 32 entries are
  // moved over under one lock, and a new block is made only if the pool had none.
  if (t_graphWriter == cache) {
    if (auto* e = static_cast<Entry*>(KerListPopFront(writer))) return e;
    {
      std::lock_guard g(cache->PoolLock);
      for (uint32_t i = 0; i < kWriterBatch; ++i) {
        auto* e = static_cast<Entry*>(KerListPopFront(pool));
        if (!e) break;
        KerListPushFront(writer, &e->poolLink);
      }
    }
    if (auto* e = static_cast<Entry*>(KerListPopFront(writer))) return e;
    return NewBlock<Entry>(cache, allocs, writer);
  }
  {
    // The lock has to end with this block, because NewBlock takes it again to link the new block
    // in.
    std::lock_guard g(cache->PoolLock);
    if (auto* e = static_cast<Entry*>(KerListPopFront(pool))) return e;
  }
  return NewBlock<Entry>(cache, allocs, pool);
}

// n entries at once, for a reader's copy: one pass of the pool lock instead of one per entry.
template <typename Entry>
void TakeMany(QovCache* cache, KerList* pool, KerList* writer, uint64_t* allocs, Entry** out, uint32_t n) {
  if (t_graphWriter == cache) {
    for (uint32_t i = 0; i < n; ++i) out[i] = Take<Entry>(cache, pool, writer, allocs);
    return;
  }
  uint32_t got = 0;
  // Repeats because NewBlock returns one entry and puts 31 on the pool, where other threads can
  // take them before the next pass. From an empty pool, 16 entries need one block if nobody else
  // comes: 1 directly and 15 in the second pass.
  while (got < n) {
    {
      std::lock_guard g(cache->PoolLock);
      while (got < n)
        if (auto* e = static_cast<Entry*>(KerListPopFront(pool)))
          out[got++] = e;
        else
          break;
    }
    if (got < n) out[got++] = NewBlock<Entry>(cache, allocs, pool);
  }
}

template <typename Entry>
void Give(QovCache* cache, KerList* pool, KerList* writer, Entry* e) {
  // The entry leaves its tree first; once it is in the shared pool another thread may take it.
  KerAvlRemove(&e->link);
  if (t_graphWriter == cache) {
    KerListPushFront(writer, &e->poolLink);
    // The surplus goes back only above 1024 entries and then down to 512, so a writer that frees
    // and takes in turn does not need the lock each time: entry 1025 moves 513 at once.
    if (writer->count <= 2 * kWriterKeep) return;
    std::lock_guard g(cache->PoolLock);
    while (writer->count > kWriterKeep)
      KerListPushFront(pool, &static_cast<Entry*>(KerListPopFront(writer))->poolLink);
    return;
  }
  std::lock_guard g(cache->PoolLock);
  KerListPushFront(pool, &e->poolLink);
}

// These four helpers tie each entry type to its own pool, writer list and allocation count; a
// mix-up would give out entries of the wrong type.
QovPropCategory* TakeCategory(QovCache* cache) {
  return Take<QovPropCategory>(cache, &cache->CategoryPool, &cache->WriterCategories, &cache->CategoryAllocs);
}
QovPropSource* TakeSource(QovCache* cache) {
  return Take<QovPropSource>(cache, &cache->SourcePool, &cache->WriterSources, &cache->SourceAllocs);
}
void PoolCategory(QovCache* cache, QovPropCategory* k) {
  Give(cache, &cache->CategoryPool, &cache->WriterCategories, k);
}
void PoolSource(QovCache* cache, QovPropSource* s) {
  Give(cache, &cache->SourcePool, &cache->WriterSources, s);
}

// The insertion number makes the order key unique, so sources of equal priority can stand side by
// side in a snapshot: priorities 5, 5, 3 become {5,0}, {5,1}, {3,2}. The key holds a copy, so a
// later change of Priority does not move the entry.
void InsertSource(QovPropValues* v, QovPropSource* s) {
  s->OrderKey[0] = s->Priority;
  s->OrderKey[1] = v->NextOrder++;
  KerAvlInsert(&v->Sources, &s->link);
}

bool SameCategory(const QovPropCategory* a, const QovPropCategory* b) {
  return a->Type == b->Type && a->Enable == b->Enable && a->Mute == b->Mute && a->MinVolume == b->MinVolume &&
         a->MaxVolume == b->MaxVolume && a->Volume == b->Volume && a->DefVolume == b->DefVolume &&
         a->TextEnable == b->TextEnable && a->TextProfileId == b->TextProfileId &&
         a->TextSourceId == b->TextSourceId;
}

bool SameSource(const QovPropSource* a, const QovPropSource* b) {
  return a->SourceEnable == b->SourceEnable && a->CategoryId == b->CategoryId && a->Type == b->Type &&
         a->Latency == b->Latency && a->Priority == b->Priority && a->Enable == b->Enable &&
         a->Mute == b->Mute && a->Volume == b->Volume && a->TextEnable == b->TextEnable &&
         a->TextProfileId == b->TextProfileId && a->TextSourceId == b->TextSourceId &&
         strcmp(a->Name, b->Name) == 0;
}

// Rule R: a parent's category entry into the merge's entry of the same CategoryId.
void MergeCategories(QovCache* cache, QovPropValues* m, const QovPropValues* v) {
  for (QovPropCategory* k = QovPropCategoryFirst(v); k; k = QovPropCategoryNext(k)) {
    QovPropCategory* e = QovPropCategoryFind(m, k->CategoryId);
    if (!e) e = QovPropCategoryAdd(cache, m, k->CategoryId);
    if (e->Type == 0 && k->Type != 0) e->Type = k->Type;
    OneWins(&e->Enable, k->Enable);
    OneWins(&e->Mute, k->Mute);
    OneWins(&e->TextEnable, k->TextEnable);
    // The range narrows to what all parents allow: -20..10 and -10..20 give -10..10.
    if (k->MinVolume > e->MinVolume) e->MinVolume = k->MinVolume;
    if (k->MaxVolume < e->MaxVolume) e->MaxVolume = k->MaxVolume;
    e->Volume = SumSaturated(e->Volume, k->Volume);
    e->DefVolume = SumSaturated(e->DefVolume, k->DefVolume);
    FirstWins(&e->TextProfileId, k->TextProfileId);
    FirstWins(&e->TextSourceId, k->TextSourceId);
  }
}

}  // namespace

// Orders pairs of int32_t by the first word, then the second: {2,9} comes before {3,1}. Both the
// source key and the order key go through it.
int QovKeyCompare(const void* a, const void* b) {
  auto* x = static_cast<const int32_t*>(a);
  auto* y = static_cast<const int32_t*>(b);
  if (x[0] != y[0]) return x[0] < y[0] ? -1 : 1;
  if (x[1] != y[1]) return x[1] < y[1] ? -1 : 1;
  return 0;
}

// Gives the values that the prop query's coalesce calls put in for missing columns, so a row
// started here has the same marks for unset as one from the database. The zero fill covers the
// rest, such as the name.
void QovPropCursorRowInit(DRUMLT_S_QOV_PROP_CURSOR* r) {
  memset(r, 0, sizeof *r);
  r->Z_Type = -1;
  r->P_Id = r->P_ApId = r->P_EqId = r->P_Enable = r->P_Mute = r->P_Mcast = r->P_Stats = r->P_Crypt = -1;
  r->P_CryptoSuite = 0;
  r->P_TEnable = r->P_TProfileId = r->P_TSourceId = -1;
  r->C_Id = r->C_CategoryId = r->C_Enable = r->C_Mute = r->C_TEnable = r->C_TProfileId = r->C_TSourceId = -1;
  r->C_Type = 0;
  r->C_MinVolume = INT32_MIN;
  r->C_MaxVolume = INT32_MAX;
  r->C_Volume = r->C_DefVolume = 0;
  r->PS_Id = -1;
  r->PS_Priority = 0;
  r->PS_Enable = r->PS_Mute = -1;
  r->PS_Volume = 0;
  r->S_Id = r->S_SessionId = r->S_CategoryId = -1;
  r->S_Enable = 0;
  r->S_Type = r->S_Latency = r->S_Volume = 0;
  r->S_TEnable = r->S_TProfileId = r->S_TSourceId = -1;
}

// Snapshot sets order their sources by {Priority, insertion}, others by the source key;
// QovPropSourceFind therefore serves only the second kind. The trees are set up anew, so a set
// that still holds entries must be released first.
void QovPropValuesInitEmpty(QovPropValues* v, DRUMLT_S_QOV_PROP_KEY key, int snapshot) {
  if (snapshot)
    KerAvlInit(&v->Sources, SourceOrderKeyOf, QovKeyCompare, 1);
  else
    KerAvlInit(&v->Sources, SourceKeyOf, QovKeyCompare, 1);
  KerAvlInit(&v->Categories, CategoryKeyOf, CompareInt, 1);
  v->Key = key;
  v->PropId = -1;
  v->ZoneType = -1;
  // The id -1 marks that no parent was chosen yet; QovPropValuesMergeParentScalars tests it.
  v->ParentKey = {0, -1};
  v->ParentPropId = -1;
  v->ApId = v->EqId = -1;
  v->Enable = v->Mute = v->Mcast = v->Stats = v->Crypt = -1;
  v->CryptoSuite = 0;
  v->TextEnable = v->TextProfileId = v->TextSourceId = -1;
  v->NextOrder = 0;
}

// Takes the node's scalars from one row, without its category or source. With rows of the prop
// query it has to be one from the first half, as source rows carry -1 in the profile and switch
// columns.
void QovPropValuesInit(QovPropValues* v, const DRUMLT_S_QOV_PROP_CURSOR* r) {
  QovPropValuesInitEmpty(v, {r->Type, r->Id}, 0);
  v->PropId = r->P_Id;
  v->ZoneType = r->Z_Type;
  v->ApId = r->P_ApId;
  v->EqId = r->P_EqId;
  v->Enable = r->P_Enable;
  v->Mute = r->P_Mute;
  v->Mcast = r->P_Mcast;
  v->Stats = r->P_Stats;
  v->Crypt = r->P_Crypt;
  v->CryptoSuite = r->P_CryptoSuite;
  v->TextEnable = r->P_TEnable;
  v->TextProfileId = r->P_TProfileId;
  v->TextSourceId = r->P_TSourceId;
}

void QovPropValuesAddRow(QovCache* cache, QovPropValues* v, const DRUMLT_S_QOV_PROP_CURSOR* r) {
  // -1 marks a row without a category; the prop query puts a category or a source into a row,
  // never both.
  if (r->C_CategoryId != -1) {
    QovPropCategory* k = QovPropCategoryFind(v, r->C_CategoryId);
    if (!k) k = QovPropCategoryAdd(cache, v, r->C_CategoryId);
    k->Type = r->C_Type;
    k->Enable = r->C_Enable;
    k->Mute = r->C_Mute;
    k->MinVolume = r->C_MinVolume;
    k->MaxVolume = r->C_MaxVolume;
    k->Volume = r->C_Volume;
    k->DefVolume = r->C_DefVolume;
    k->TextEnable = r->C_TEnable;
    k->TextProfileId = r->C_TProfileId;
    k->TextSourceId = r->C_TSourceId;
  }
  if (r->S_Id != -1) {
    // The prop id is part of the key, so the same source attached to two props gives two entries
    // after a merge.
    DRUMLT_S_QOV_SESSION_KEY key{r->S_Id, r->P_Id};
    QovPropSource* s = QovPropSourceFind(v, key);
    if (!s) s = QovPropSourceAdd(cache, v, key, r->PS_Priority);
    s->Priority = r->PS_Priority;
    s->SessionId = r->S_SessionId;
    s->SourceEnable = r->S_Enable;
    s->CategoryId = r->S_CategoryId;
    s->Type = r->S_Type;
    s->Latency = r->S_Latency;
    s->Enable = r->PS_Enable;
    s->Mute = r->PS_Mute;
    s->Volume = SumSaturated(r->S_Volume, r->PS_Volume);
    s->TextEnable = r->S_TEnable;
    s->TextProfileId = r->S_TProfileId;
    s->TextSourceId = r->S_TSourceId;
    KerStrCopy(s->Name, r->Name, sizeof s->Name);
  }
}

// The id has to be set before the insert, since the tree orders by it. Callers look the id up
// first, so that a set has no two entries for one category.
QovPropCategory* QovPropCategoryAdd(QovCache* cache, QovPropValues* v, int32_t categoryId) {
  QovPropCategory* k = TakeCategory(cache);
  InitCategory(k, categoryId);
  KerAvlInsert(&v->Categories, &k->link);
  return k;
}

QovPropSource* QovPropSourceAdd(QovCache* cache, QovPropValues* v, DRUMLT_S_QOV_SESSION_KEY key,
                                int32_t priority) {
  QovPropSource* s = TakeSource(cache);
  InitSource(s, key, priority);
  InsertSource(v, s);
  return s;
}

QovPropCategory* QovPropCategoryFind(const QovPropValues* v, int32_t categoryId) {
  return static_cast<QovPropCategory*>(KerAvlFind(&v->Categories, &categoryId));
}

QovPropSource* QovPropSourceFind(const QovPropValues* v, DRUMLT_S_QOV_SESSION_KEY key) {
  return static_cast<QovPropSource*>(KerAvlFind(&v->Sources, &key));
}

void QovPropCategoryRelease(QovCache* cache, QovPropValues* v) {
  while (KerAvlNode* n = KerAvlFirst(&v->Categories))
    PoolCategory(cache, static_cast<QovPropCategory*>(n->item));
}

// Outside the graph writer the entries go back in one pass of the pool lock.
void QovPropValuesRelease(QovCache* cache, QovPropValues* v) {
  if (t_graphWriter == cache || v->Categories.count + v->Sources.count <= 1) {
    QovPropCategoryRelease(cache, v);
    while (KerAvlNode* n = KerAvlFirst(&v->Sources)) PoolSource(cache, static_cast<QovPropSource*>(n->item));
    return;
  }
  // The entries are collected without the pool lock, which is then held only while they move to
  // the pools. The set ends empty but keeps its scalars.
  KerList categories, sources;
  KerListInit(&categories);
  KerListInit(&sources);
  while (KerAvlNode* n = KerAvlFirst(&v->Categories)) {
    KerAvlRemove(n);
    KerListPushBack(&categories, &static_cast<QovPropCategory*>(n->item)->poolLink);
  }
  while (KerAvlNode* n = KerAvlFirst(&v->Sources)) {
    KerAvlRemove(n);
    KerListPushBack(&sources, &static_cast<QovPropSource*>(n->item)->poolLink);
  }
  std::lock_guard g(cache->PoolLock);
  while (auto* k = static_cast<QovPropCategory*>(KerListPopFront(&categories)))
    KerListPushFront(&cache->CategoryPool, &k->poolLink);
  while (auto* e = static_cast<QovPropSource*>(KerListPopFront(&sources)))
    KerListPushFront(&cache->SourcePool, &e->poolLink);
}

// Each enter needs a leave on the same thread: a mark left behind would let this thread use the
// writer's lists while another one writes.
void QovPropWriterEnter(const QovCache* cache) {
  t_graphWriter = cache;
}
void QovPropWriterLeave() {
  t_graphWriter = nullptr;
}

// ---- the flat form ----

namespace {

// Words of the flat form: a header, the scalars, then per category its values and per source its
// values, the length of its name and the name's words.
enum : uint32_t { kFlatWords = 0, kFlatCategories, kFlatSources, kFlatHeader };
// The scalars are copied as one block, so the fields from PropId to TextSourceId must stay
// together. The node's key lies outside it, so a decoded set has its key from its initialisation.
constexpr size_t kScalarBytes = offsetof(QovPropValues, TextSourceId) + 4 - offsetof(QovPropValues, PropId);
constexpr size_t kCategoryBytes =
    offsetof(QovPropCategory, TextSourceId) + 4 - offsetof(QovPropCategory, CategoryId);
constexpr size_t kSourceBytes = offsetof(QovPropSource, Name) - offsetof(QovPropSource, Key);
// Stops the build when a field is added or removed, since encoder and decoder copy these blocks
// whole; swapping two fields of equal size does not trip it.
static_assert(kScalarBytes == 16 * 4 && kCategoryBytes == 11 * 4 && kSourceBytes == 18 * 4);
constexpr uint32_t kScalarWords = kScalarBytes / 4, kCategoryWords = kCategoryBytes / 4,
                   kSourceWords = kSourceBytes / 4;

}  // namespace

// Computes the size before writing. When cap is too small, nothing is written and the needed count
// is returned, so the caller can try again with more room. An empty set needs 3 + 16 = 19 words; a
// category adds 11, a source named "abc" 18 + 1 + 1.
uint32_t QovPropValuesEncode(const QovPropValues* v, uint32_t* to, uint32_t cap) {
  uint32_t need = kFlatHeader + kScalarWords + v->Categories.count * kCategoryWords;
  for (QovPropSource* e = QovPropSourceFirst(v); e; e = QovPropSourceNext(e))
    need += kSourceWords + 1 + uint32_t(strnlen(e->Name, sizeof e->Name) + 4) / 4;
  if (need > cap) return need;
  to[kFlatWords] = need;
  to[kFlatCategories] = v->Categories.count;
  to[kFlatSources] = v->Sources.count;
  uint32_t* at = to + kFlatHeader;
  memcpy(at, &v->PropId, kScalarBytes);
  at += kScalarWords;
  for (QovPropCategory* k = QovPropCategoryFirst(v); k; k = QovPropCategoryNext(k)) {
    memcpy(at, &k->CategoryId, kCategoryBytes);
    at += kCategoryWords;
  }
  for (QovPropSource* e = QovPropSourceFirst(v); e; e = QovPropSourceNext(e)) {
    memcpy(at, &e->Key, kSourceBytes);
    at += kSourceWords;
    uint32_t len = uint32_t(strnlen(e->Name, sizeof e->Name));
    // Rounds up: 3 characters take 1 word, 4 take 2.
    uint32_t words = (len + 4) / 4;  // with its terminator
    *at++ = len;
    at[words - 1] = 0;
    memcpy(at, e->Name, len);
    reinterpret_cast<char*>(at)[len] = 0;
    at += words;
  }
  return need;
}

uint32_t QovPropValuesFlatWords(const uint32_t* words) {
  return words[kFlatWords];
}

// The target must be initialised and empty, as entries are inserted without a lookup. The count
// checks come before the first write, so a result of 0 leaves the target unchanged.
int QovPropValuesDecode(QovCache* cache, QovPropValues* to, const uint32_t* words, uint32_t count) {
  if (count < kFlatHeader + kScalarWords || words[kFlatWords] != count) return 0;
  uint32_t categories = words[kFlatCategories], sources = words[kFlatSources];
  // Uses 64 bits because the products could overflow 32. A source takes at least its values, the
  // length word and one name word, hence the + 2.
  if (uint64_t(categories) * kCategoryWords + uint64_t(sources) * (kSourceWords + 2) >
      count - kFlatHeader - kScalarWords)
    return 0;  // not the encoder's words
  const uint32_t* at = words + kFlatHeader;
  memcpy(&to->PropId, at, kScalarBytes);
  at += kScalarWords;
  constexpr uint32_t kBatch = 16;
  QovPropCategory* ks[kBatch];
  for (uint32_t done = 0; done < categories;) {
    uint32_t n = categories - done < kBatch ? categories - done : kBatch;
    TakeMany<QovPropCategory>(cache, &cache->CategoryPool, &cache->WriterCategories, &cache->CategoryAllocs,
                              ks, n);
    for (uint32_t i = 0; i < n; ++i) {
      memcpy(&ks[i]->CategoryId, at, kCategoryBytes);
      at += kCategoryWords;
      KerAvlInsert(&to->Categories, &ks[i]->link);
    }
    done += n;
  }
  QovPropSource* ss[kBatch];
  for (uint32_t done = 0; done < sources;) {
    uint32_t n = sources - done < kBatch ? sources - done : kBatch;
    TakeMany<QovPropSource>(cache, &cache->SourcePool, &cache->WriterSources, &cache->SourceAllocs, ss, n);
    for (uint32_t i = 0; i < n; ++i) {
      QovPropSource* e = ss[i];
      memcpy(&e->Key, at, kSourceBytes);
      at += kSourceWords;
      uint32_t len = *at++;
      memcpy(e->Name, at, len + 1);
      at += (len + 4) / 4;
      e->CategoryType = 0;  // a snapshot's, filled when it is resolved
      InsertSource(to, e);
    }
    done += n;
  }
  return 1;
}

// Leaves out Key, so the target stays the node it was set up as.
void QovPropValuesCopyScalars(QovPropValues* to, const QovPropValues* from) {
  to->PropId = from->PropId;
  to->ZoneType = from->ZoneType;
  to->ParentKey = from->ParentKey;
  to->ParentPropId = from->ParentPropId;
  to->ApId = from->ApId;
  to->EqId = from->EqId;
  to->Enable = from->Enable;
  to->Mute = from->Mute;
  to->Mcast = from->Mcast;
  to->Stats = from->Stats;
  to->Crypt = from->Crypt;
  to->CryptoSuite = from->CryptoSuite;
  to->TextEnable = from->TextEnable;
  to->TextProfileId = from->TextProfileId;
  to->TextSourceId = from->TextSourceId;
}

void QovPropValuesCopy(QovCache* cache, QovPropValues* to, const QovPropValues* from) {
  QovPropValuesCopyScalars(to, from);
  for (QovPropCategory* k = QovPropCategoryFirst(from); k; k = QovPropCategoryNext(k)) {
    QovPropCategory* e = TakeCategory(cache);
    // The assignment below overwrites the whole entry, links included. Unless they are saved and
    // put back, the new entry would carry the links and back pointers of the one it was copied
    // from.
    KerAvlNode link = e->link;
    KerListNode poolLink = e->poolLink;
    *e = *k;
    e->link = link;
    e->poolLink = poolLink;
    KerAvlInsert(&to->Categories, &e->link);
  }
  for (QovPropSource* s = QovPropSourceFirst(from); s; s = QovPropSourceNext(s)) {
    QovPropSource* e = TakeSource(cache);
    KerAvlNode link = e->link;
    KerListNode poolLink = e->poolLink;
    *e = *s;
    e->link = link;
    e->poolLink = poolLink;
    e->CategoryType = 0;  // a snapshot's, filled when it is resolved
    InsertSource(to, e);
  }
}

// The entries merged from a parent depend on the two sets' keys and zone types only, never on
// the other scalars, so the scalars and the entries are merged apart (QovPropValuesMergeParentScalars).
static bool MergesCategories(const QovPropValues* m, const QovPropValues* v) {
  return (IsZone(m, DRUMLT_E_QOV_ZONE_TYPE_VOLUME) && IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_VOLUME)) ||
         ((IsSink(m) || IsZone(m, DRUMLT_E_QOV_ZONE_TYPE_PHYSICAL)) &&
          (IsSite(v) || IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_PHYSICAL) ||
           IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_VOLUME)));
}

void QovPropValuesMergeParentScalars(QovPropValues* m, const QovPropValues* v) {
  // m carries the node's key and zone type.
  bool nodeZone = m->Key.Type == DRUMLT_E_QOV_PROP_TYPE_ZONE;
  // A physical zone always replaces the parent, the site is taken only while there is none: site 1
  // and physical zone 4 give zone 4 in either order. A sink does not record a site as its parent
  // here.
  if ((IsSite(v) && nodeZone && m->ParentKey.Id == -1) || IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_PHYSICAL)) {
    m->ParentKey = v->Key;
    m->ParentPropId = v->PropId;
  }
  if (IsZone(m, DRUMLT_E_QOV_ZONE_TYPE_VOLUME) && IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_VOLUME)) {
    OneWins(&m->Enable, v->Enable);
    OneWins(&m->Mute, v->Mute);
  }
  if ((IsSink(m) || IsZone(m, DRUMLT_E_QOV_ZONE_TYPE_PHYSICAL)) &&
      (IsSite(v) || IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_PHYSICAL) || IsZone(v, DRUMLT_E_QOV_ZONE_TYPE_VOLUME))) {
    Minimum(&m->ApId, v->ApId);
    Minimum(&m->EqId, v->EqId);
    OneWins(&m->Enable, v->Enable);
    OneWins(&m->Mute, v->Mute);
    OneWins(&m->Mcast, v->Mcast);
    OneWins(&m->Stats, v->Stats);
    // The suite must come from the same parent as the switch. Of two parents with Crypt 1, the
    // later one's suite stays.
    if (v->Crypt != -1 && (m->Crypt == -1 || v->Crypt == 1)) {  // one wins, with its suite
      m->Crypt = v->Crypt;
      m->CryptoSuite = v->CryptoSuite;
    }
    OneWins(&m->TextEnable, v->TextEnable);
    FirstWins(&m->TextProfileId, v->TextProfileId);
    FirstWins(&m->TextSourceId, v->TextSourceId);
  }
  if (IsContentZone(m) && (IsSite(v) || IsContentZone(v))) OneWins(&m->Enable, v->Enable);
}

void QovPropValuesMergeParent(QovCache* cache, QovPropValues* m, const QovPropValues* v) {
  QovPropValuesMergeParentScalars(m, v);
  // The two cases exclude each other: a node is a volume zone, or a sink or physical zone.
  if (MergesCategories(m, v)) MergeCategories(cache, m, v);
  for (QovPropSource* e = QovPropSourceFirst(v); e; e = QovPropSourceNext(e)) {
    QovPropSource* s = QovPropSourceFind(m, e->Key);
    if (!s) s = QovPropSourceAdd(cache, m, e->Key, e->Priority);
    s->SourceId = e->SourceId;
    s->SessionId = e->SessionId;
    s->SourceEnable = e->SourceEnable;
    s->CategoryId = e->CategoryId;
    s->Type = e->Type;
    // The lowest latency wins, and one of 0 or less gives way to the next parent's: 20 then 10
    // gives 10.
    if (s->Latency <= 0 || e->Latency < s->Latency) s->Latency = e->Latency;
    if (e->Priority > s->Priority) s->Priority = e->Priority;
    OneWins(&s->Enable, e->Enable);
    OneWins(&s->Mute, e->Mute);
    if (e->Volume < s->Volume) s->Volume = e->Volume;
    OneWins(&s->TextEnable, e->TextEnable);
    FirstWins(&s->TextProfileId, e->TextProfileId);
    FirstWins(&s->TextSourceId, e->TextSourceId);
    memcpy(s->Name, e->Name, sizeof s->Name);
  }
}

// Fills the gaps in the node's own values t from the parents' merge m; the parent key and prop id
// are taken over as they are.
void QovPropValuesInheritScalars(QovPropValues* t, const QovPropValues* m) {
  t->ParentKey = m->ParentKey;
  t->ParentPropId = m->ParentPropId;
  FirstWins(&t->ApId, m->ApId);
  FirstWins(&t->EqId, m->EqId);
  FirstWins(&t->Enable, m->Enable);
  FirstWins(&t->Mcast, m->Mcast);
  FirstWins(&t->Stats, m->Stats);
  FirstWins(&t->TextEnable, m->TextEnable);
  FirstWins(&t->TextProfileId, m->TextProfileId);
  FirstWins(&t->TextSourceId, m->TextSourceId);
  // Mute differs from the other switches: a parent's 1 beats an own 0, while an own Enable of 1
  // stands against a parent's 0.
  if (t->Mute == -1 || m->Mute == 1) t->Mute = m->Mute;
  if (t->Crypt == -1) {
    t->Crypt = m->Crypt;
    t->CryptoSuite = m->CryptoSuite;
  }
}

void QovPropValuesInherit(QovCache* cache, QovPropValues* t, const QovPropValues* m) {
  QovPropValuesInheritScalars(t, m);
  for (QovPropCategory* k = QovPropCategoryFirst(m); k; k = QovPropCategoryNext(k)) {
    QovPropCategory* e = QovPropCategoryFind(t, k->CategoryId);
    if (!e) e = QovPropCategoryAdd(cache, t, k->CategoryId);
    if (e->Type == 0) e->Type = k->Type;
    if (e->Enable == -1) e->Enable = k->Enable;
    if (e->TextEnable == -1) e->TextEnable = k->TextEnable;
    if (e->TextProfileId == -1) e->TextProfileId = k->TextProfileId;
    if (e->TextSourceId == -1) e->TextSourceId = k->TextSourceId;
    // INT32_MIN and INT32_MAX mark an unset limit; an own limit stays even when the parents' range
    // is narrower.
    if (e->MinVolume == INT32_MIN) e->MinVolume = k->MinVolume;
    if (e->MaxVolume == INT32_MAX) e->MaxVolume = k->MaxVolume;
    if (e->Mute == -1 || k->Mute == 1) e->Mute = k->Mute;
    e->Volume = SumVolume(e->Volume, k->Volume);
    e->DefVolume = SumVolume(e->DefVolume, k->DefVolume);
  }
  for (QovPropSource* e = QovPropSourceFirst(m); e; e = QovPropSourceNext(e)) {
    QovPropSource* s = QovPropSourceFind(t, e->Key);
    if (!s) s = QovPropSourceAdd(cache, t, e->Key, e->Priority);
    s->SourceId = e->SourceId;
    s->SessionId = e->SessionId;
    s->SourceEnable = e->SourceEnable;
    s->CategoryId = e->CategoryId;
    s->Type = e->Type;
    // Latency, priority and volume come from the merge even when the node has its own entry for
    // the key; the switches and text values below follow the same rules as the scalars.
    s->Latency = e->Latency;
    s->Priority = e->Priority;
    s->Volume = e->Volume;
    if (s->Enable == -1) s->Enable = e->Enable;
    if (s->Mute == -1 || e->Mute == 1) s->Mute = e->Mute;
    if (s->TextEnable == -1) s->TextEnable = e->TextEnable;
    if (s->TextProfileId == -1) s->TextProfileId = e->TextProfileId;
    if (s->TextSourceId == -1) s->TextSourceId = e->TextSourceId;
    memcpy(s->Name, e->Name, sizeof s->Name);
  }
  if (IsContentZone(t)) {
    for (QovPropSource* s = QovPropSourceFirst(t); s; s = QovPropSourceNext(s)) {
      // Writes the zone's inherited switches into its entries, which makes the entries depend on
      // the scalars; QovPropValuesEntriesFollowScalars reports this for the same kind of zone.
      if (t->Enable == 0) s->Enable = 0;
      if (t->Mute == 1) s->Mute = 1;
    }
  }
}

int QovPropValuesStoreScalars(QovPropValues* d, const QovPropValues* t) {
  uint32_t changed = 0;
  auto scalar = [&changed](int32_t* to, int32_t from) {
    if (*to != from) ++changed;
    *to = from;
  };
  scalar(&d->PropId, t->PropId);
  scalar(&d->ZoneType, t->ZoneType);
  scalar(&d->ParentKey.Type, t->ParentKey.Type);
  scalar(&d->ParentKey.Id, t->ParentKey.Id);
  scalar(&d->ParentPropId, t->ParentPropId);
  scalar(&d->ApId, t->ApId);
  scalar(&d->EqId, t->EqId);
  scalar(&d->Enable, t->Enable);
  scalar(&d->Mute, t->Mute);
  scalar(&d->Mcast, t->Mcast);
  scalar(&d->Stats, t->Stats);
  scalar(&d->Crypt, t->Crypt);
  scalar(&d->CryptoSuite, t->CryptoSuite);
  scalar(&d->TextEnable, t->TextEnable);
  scalar(&d->TextProfileId, t->TextProfileId);
  scalar(&d->TextSourceId, t->TextSourceId);

  return changed ? 1 : 0;
}

// Moves t's result into d and reports what changed as bits. The entries of t end in d or in a
// pool, so t has none afterwards. With categories 1 and 2 in d, and an equal 2 and a new 3 in t, 1
// goes to the pool, 2 stays and 3 moves in.
int QovPropValuesStoreParts(QovCache* cache, QovPropValues* d, QovPropValues* t) {
  // The entries merged from a set depend on its zone type: a change of it counts as one of them.
  uint32_t changed = 0;
  // Compared before the scalars are stored, which makes the two equal.
  int zoneType = d->ZoneType != t->ZoneType;
  int scalars = QovPropValuesStoreScalars(d, t);
  for (QovPropCategory* k = QovPropCategoryFirst(d); k;) {
    // Fetched first, as k may go back to the pool below.
    QovPropCategory* next = QovPropCategoryNext(k);
    QovPropCategory* fresh = QovPropCategoryFind(t, k->CategoryId);
    if (fresh && SameCategory(k, fresh)) {
      // The old entry stays and the equal new one is given back, so an unchanged entry keeps its
      // address.
      PoolCategory(cache, fresh);
    } else {
      PoolCategory(cache, k);
      ++changed;
      if (fresh) {
        // An entry has one tree link, so it has to leave t before it can enter d.
        KerAvlRemove(&fresh->link);
        KerAvlInsert(&d->Categories, &fresh->link);
      }
    }
    k = next;
  }
  while (KerAvlNode* n = KerAvlFirst(&t->Categories)) {
    KerAvlRemove(n);
    KerAvlInsert(&d->Categories, n);
    ++changed;
  }

  for (QovPropSource* s = QovPropSourceFirst(d); s;) {
    QovPropSource* next = QovPropSourceNext(s);
    QovPropSource* fresh = QovPropSourceFind(t, s->Key);
    if (fresh && SameSource(s, fresh)) {
      PoolSource(cache, fresh);
    } else {
      PoolSource(cache, s);
      ++changed;
      if (fresh) {
        KerAvlRemove(&fresh->link);
        InsertSource(d, fresh);
      }
    }
    s = next;
  }
  while (KerAvlNode* n = KerAvlFirst(&t->Sources)) {
    KerAvlRemove(n);
    InsertSource(d, static_cast<QovPropSource*>(n->item));
    ++changed;
  }
  return (scalars ? QOV_PROP_STORED_SCALARS : 0) | (changed || zoneType ? QOV_PROP_STORED_ENTRIES : 0);
}

int QovPropValuesStore(QovCache* cache, QovPropValues* d, QovPropValues* t) {
  return QovPropValuesStoreParts(cache, d, t) ? 1 : 0;
}

// Replaces unset values in an order that matters: the scalars get defaults, categories fall back
// on the scalars, sources on their category. It must run once per set, because category volumes
// are added to the sources: within the volume range -10 and -5 give -15, and a second run would
// give -25.
void QovPropValuesResolve(QovPropValues* v) {
  auto dflt = [](int32_t* x, int32_t to) {
    if (*x == -1) *x = to;
  };
  dflt(&v->Enable, 0);
  dflt(&v->Mute, 0);
  dflt(&v->Mcast, 1);
  dflt(&v->Stats, 0);
  dflt(&v->Crypt, 0);
  dflt(&v->TextEnable, 0);
  for (QovPropCategory* k = QovPropCategoryFirst(v); k; k = QovPropCategoryNext(k)) {
    dflt(&k->Enable, v->Enable);
    dflt(&k->Mute, v->Mute);
    dflt(&k->TextEnable, v->TextEnable);
    dflt(&k->TextProfileId, v->TextProfileId);
    dflt(&k->TextSourceId, v->TextSourceId);
  }
  for (QovPropSource* s = QovPropSourceFirst(v); s; s = QovPropSourceNext(s)) {
    // An own 1 does not help a source here: a disabled or muted node overrides it, and its
    // category does the same next.
    if (v->Enable == 0) s->Enable = 0;
    if (v->Mute == 1) s->Mute = 1;
    if (QovPropCategory* k = QovPropCategoryFind(v, s->CategoryId)) {
      if (k->Enable == 0) s->Enable = 0;
      if (k->Mute == 1) s->Mute = 1;
      s->CategoryType = k->Type;
      s->Volume = SumVolume(k->Volume, s->Volume);
      dflt(&s->TextEnable, k->TextEnable);
      dflt(&s->TextProfileId, k->TextProfileId);
      dflt(&s->TextSourceId, k->TextSourceId);
    }
    // The default of 1 comes after all these checks, so it only reaches a source that was not
    // disabled by the node, the category or its own switch.
    if (s->SourceEnable == 0) s->Enable = 0;
    dflt(&s->Enable, 1);
    dflt(&s->Mute, 0);
    dflt(&s->TextEnable, 0);
  }
}

// In content zones a change of the scalars alone can change the sources, through the last step of
// QovPropValuesInherit; in other nodes that step does not run.
int QovPropValuesEntriesFollowScalars(const QovPropValues* v) {
  return IsContentZone(v) ? 1 : 0;
}
