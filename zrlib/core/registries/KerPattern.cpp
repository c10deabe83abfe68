// KerPatternTable: entries ordered by literal prefix. A lookup starts at the longest
// prefix of the text that some entry has and follows each entry's ParentLength down to
// shorter prefixes. The cache remembers the result per text; entries without a result
// are evicted least recently used first, entries with a result live until a flush.
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/registries/KerRegistries.h"

namespace {

// Key of the entry tree: a pointer to the slice inside the entry, which ComparePrefix receives.
// The prefix must therefore not change while the entry is in a table.
const void* PrefixOf(const void* item) {
  return &static_cast<const KerPatternEntry*>(item)->Prefix;
}

// Compares bytes first and lets the shorter slice come first on a tie: "12", "123", "13". A prefix
// thus stands directly before its extensions, which ForEachExtension relies on.
int ComparePrefix(const void* a, const void* b) {
  auto* x = static_cast<const KerStrSlice*>(a);
  auto* y = static_cast<const KerStrSlice*>(b);
  uint32_t n = x->len < y->len ? x->len : y->len;
  int r = n ? memcmp(x->ptr, y->ptr, n) : 0;
  if (r) return r < 0 ? -1 : 1;
  return x->len == y->len ? 0 : (x->len < y->len ? -1 : 1);
}

struct CacheKey {
  uint32_t Hash;
  const char* Text;
};

// One block holds the entry and its text: Text[1] provides the byte for the terminator and the
// allocation adds the length. Recent is linked only while Result is null.
struct CacheEntry {
  CacheKey Key;  // first: the tree's key
  KerAvlNode Node;
  KerListNode Recent;
  void* Result;
  char Text[1];
};

const void* CacheKeyOf(const void* item) {
  return &static_cast<const CacheEntry*>(item)->Key;
}

// The hash decides most comparisons cheaply; strcmp settles texts that share one.
int CompareCacheKey(const void* a, const void* b) {
  auto* x = static_cast<const CacheKey*>(a);
  auto* y = static_cast<const CacheKey*>(b);
  if (x->Hash != y->Hash) return x->Hash < y->Hash ? -1 : 1;
  int r = strcmp(x->Text, y->Text);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void FreeCacheEntry(void* item) {
  free(item);
}

KerAvlNode* FindPrefix(const KerPatternTable* table, const char* text, uint32_t length) {
  KerStrSlice key = KerStrSliceOf(text, length);
  return KerAvlFindNode(&table->Entries, &key);
}

// Longest prefix shorter than `length` of the text that an entry of the table has (0 when none).
uint32_t LongestShorterPrefix(const KerPatternTable* table, const char* text, uint32_t length) {
  // The test runs before the decrement, so the lengths tried are length - 1 down to 0, and none
  // for length 0. A result of 0 can mean an entry with an empty prefix or no entry at all;
  // KerPatternNext tells the two apart with another lookup.
  for (uint32_t l = length; l-- > 0;)
    if (FindPrefix(table, text, l)) return l;
  return 0;
}

// Entries whose prefixes begin with `prefix` and are longer: contiguous in prefix order.
template <class Fn>
void ForEachExtension(KerPatternTable* table, const KerStrSlice& prefix, Fn fn) {
  // The lower bound may be an entry with the prefix itself, which is passed over by the length
  // check. For "12" the walk skips "12", visits "120" and "125", and stops at "13".
  for (KerAvlNode* n = KerAvlLowerBound(&table->Entries, &prefix); n; n = KerAvlNext(n)) {
    auto* e = static_cast<KerPatternEntry*>(n->item);
    if (e->Prefix.len < prefix.len || memcmp(e->Prefix.ptr, prefix.ptr, prefix.len) != 0) break;
    if (e->Prefix.len > prefix.len) fn(e);
  }
}

// Takes no lock itself, because KerPatternCacheAdd calls it while it may already hold the mutex.
// The list is reset along with the tree since its nodes lie inside the entries being freed.
void FlushLocked(KerPatternTable* table) {
  KerListInit(&table->Recent);
  KerAvlClear(&table->Cache, FreeCacheEntry);
  table->RecentCount = 0;
  table->ResultCount = 0;
}

}  // namespace

// Multiplies by 33 and adds each byte, wrapping at 32 bits: "a" gives 5381 * 33 + 97 = 177670.
// Bytes are read as signed, so those above 127 add a negative number whatever the platform's plain
// char is.
uint32_t KerPatternHash(const char* text) {
  if (!text) return 0;
  uint32_t h = 5381;
  for (const signed char* p = reinterpret_cast<const signed char*>(text); *p; ++p)
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(*p));
  return h;
}

void KerPatternTableDefaults(KerPatternTableConfig* config) {
  config->LockFlag = 0;
  config->CacheLimit = 4096;
}

void KerPatternTableInit(KerPatternTable* table, const KerPatternTableConfig* config) {
  table->LockFlag = config->LockFlag;
  table->CacheLimit = config->CacheLimit;
  KerAvlInit(&table->Entries, PrefixOf, ComparePrefix, 0);
  table->MaxPrefixLength = 0;
  KerAvlInit(&table->Cache, CacheKeyOf, CompareCacheKey, 1);
  KerListInit(&table->Recent);
  table->RecentCount = 0;
  table->ResultCount = 0;
}

// Releases the cache only. Entries belong to the caller and keep pointing to the table while they
// are added, so remove them before the table goes away.
void KerPatternTableFree(KerPatternTable* table) {
  KerPatternCacheFlush(table);
}

// Must run before the first KerPatternSet, which begins by freeing whatever the entry's fields
// hold.
void KerPatternEntryInit(KerPatternEntry* entry, void* user) {
  memset(entry, 0, sizeof *entry);
  KerAvlNodeInit(&entry->Node, entry);
  entry->User = user;
}

// Takes the entry out of its table first, so it has to be added again afterwards. If the pattern
// does not compile, the entry stays empty and KerPatternAdd ignores it.
int KerPatternSet(KerPatternEntry* entry, const char* pattern) {
  KerPatternFree(entry);
  std::string anchored = std::string("^") + pattern;
  entry->Regex = KerRegexCompile(anchored.c_str());
  if (!entry->Regex) return 0;
  std::string prefix;
  for (const char* p = pattern; *p; ++p) {
    char c = *p;
    if (strchr("$()*+.?[^|", c)) break;
    // A brace opens a repeat count only before a digit; in "a{b" it is an ordinary character and
    // joins the prefix.
    if (c == '{' && p[1] >= '0' && p[1] <= '9') break;
    if (c == '\\') {
      if (!p[1]) break;
      c = *++p;
    }
    prefix += c;
  }
  char* copy = static_cast<char*>(malloc(prefix.size() + 1));
  memcpy(copy, prefix.c_str(), prefix.size() + 1);
  entry->Prefix = KerStrSliceOf(copy, static_cast<uint32_t>(prefix.size()));
  return 1;
}

void KerPatternFree(KerPatternEntry* entry) {
  // Removal comes first because it still needs the prefix, for the tree and for the entries that
  // refer to its length.
  if (entry->Table) KerPatternRemove(entry);
  KerRegexFree(entry->Regex);
  entry->Regex = nullptr;
  free(const_cast<char*>(entry->Prefix.ptr));
  entry->Prefix = KerStrSliceOf(nullptr, 0);
}

// Keeps the ParentLength links correct on both sides. Adding "12" to a table with "1" and "123"
// gives the new entry parent length 1 and raises that of "123" from 1 to 2. An entry already in a
// table or without a regex is left alone.
void KerPatternAdd(KerPatternTable* table, KerPatternEntry* entry) {
  if (entry->Table || !entry->Regex) return;
  // A new entry can change the result of texts already cached, including those cached as having
  // none.
  KerPatternCacheFlush(table);
  const KerStrSlice prefix = entry->Prefix;
  entry->ParentLength = LongestShorterPrefix(table, prefix.ptr, prefix.len);
  ForEachExtension(table, prefix, [&](KerPatternEntry* e) {
    if (e->ParentLength < prefix.len) e->ParentLength = prefix.len;
  });
  KerAvlNodeInit(&entry->Node, entry);
  KerAvlInsert(&table->Entries, &entry->Node);
  entry->Table = table;
  // Only grows, as removal does not lower it. It is an upper bound, and a value that is too high
  // costs just a few more lookups.
  if (prefix.len > table->MaxPrefixLength) table->MaxPrefixLength = prefix.len;
}

void KerPatternRemove(KerPatternEntry* entry) {
  KerPatternTable* table = entry->Table;
  if (!table) return;
  KerPatternCacheFlush(table);
  KerAvlRemove(&entry->Node);
  entry->Table = nullptr;
  const KerStrSlice prefix = entry->Prefix;
  // The entry has already left the tree, so a hit here is another entry with the same prefix, and
  // links to this length stay valid. Otherwise the extensions that pointed here move on: without
  // "12", "123" goes back to "1".
  if (!FindPrefix(table, prefix.ptr, prefix.len)) {
    ForEachExtension(table, prefix, [&](KerPatternEntry* e) {
      if (e->ParentLength == prefix.len)
        e->ParentLength = LongestShorterPrefix(table, e->Prefix.ptr, prefix.len);
    });
  }
}

// Keeps its own copy of the text, which KerPatternCursorFree releases. The table is not copied and
// must not change while the cursor is in use.
void KerPatternCursorInit(KerPatternCursor* cursor, KerPatternTable* table, const char* text) {
  cursor->Table = table;
  cursor->Text = strdup(text ? text : "");
  cursor->Candidate = nullptr;
  cursor->CandidateLength = 0;
  cursor->Best = nullptr;
  cursor->Started = 0;
  cursor->Done = 0;
}

void KerPatternCursorFree(KerPatternCursor* cursor) {
  free(cursor->Text);
  cursor->Text = nullptr;
}

// Returns the User of the next entry whose regex matches, longest prefixes first, or null when the
// walk is over. A caller that accepts a match still gets the other entries of that prefix, but no
// shorter ones.
void* KerPatternNext(KerPatternCursor* cursor, KerRegexCapture* captures, int count) {
  KerPatternTable* table = cursor->Table;
  const uint32_t textLength = static_cast<uint32_t>(strlen(cursor->Text));
  while (!cursor->Done) {
    KerAvlNode* next = nullptr;
    if (!cursor->Started) {
      cursor->Started = 1;
      // Neither a prefix longer than the text nor one longer than the longest entry can be found,
      // so the search starts at the smaller length and counts down to 0.
      uint32_t l = textLength < table->MaxPrefixLength ? textLength : table->MaxPrefixLength;
      for (;; --l) {
        if ((next = FindPrefix(table, cursor->Text, l)) || l == 0) break;
      }
      cursor->CandidateLength = l;
    } else {
      // The next entry of the same prefix, else the next shorter prefix.
      next = KerAvlNext(cursor->Candidate);
      KerStrSlice group = KerStrSliceOf(cursor->Text, cursor->CandidateLength);
      // The next node in order may belong to another prefix, which ends the group.
      if (next && ComparePrefix(&static_cast<KerPatternEntry*>(next->item)->Prefix, &group) != 0)
        next = nullptr;
      if (!next) {
        auto* current = static_cast<KerPatternEntry*>(cursor->Candidate->item);
        uint32_t shorter = current->ParentLength;
        // A parent length of 0 counts only if an entry with an empty prefix exists. At candidate
        // length 0 the comparison fails and the walk ends instead of repeating.
        bool hasShorter =
            shorter < cursor->CandidateLength && (shorter > 0 || FindPrefix(table, cursor->Text, 0));
        if (cursor->Best || !hasShorter) {
          cursor->Done = 1;  // once a best is accepted, shorter prefixes are not visited
          break;
        }
        next = FindPrefix(table, cursor->Text, shorter);
        cursor->CandidateLength = shorter;
      }
    }
    if (!next) {
      cursor->Done = 1;
      break;
    }
    cursor->Candidate = next;
    auto* entry = static_cast<KerPatternEntry*>(next->item);
    // The shared prefix only selects candidates; the regex decides.
    if (KerRegexMatch(entry->Regex, cursor->Text, captures, count)) return entry->User;
  }
  return nullptr;
}

// Call it right after KerPatternNext has returned a match, because Candidate also moves over
// entries whose regex failed. A later call replaces the earlier choice.
void KerPatternAccept(KerPatternCursor* cursor) {
  if (!cursor->Candidate) return;
  cursor->Best = static_cast<KerPatternEntry*>(cursor->Candidate->item)->User;
}

void* KerPatternBest(const KerPatternCursor* cursor) {
  return cursor->Best;
}

// Locks whatever LockFlag says, so it must not be called with the mutex held.
void KerPatternCacheFlush(KerPatternTable* table) {
  std::lock_guard<std::mutex> lock(table->CacheLock);
  FlushLocked(table);
}

// Returns 1 with a null result when the text is known to have no match, and 0 when nothing is
// cached. Without LockFlag the caller must keep threads apart, since even a lookup reorders the
// recent list.
int KerPatternCacheFind(KerPatternTable* table, const char* text, void** result) {
  std::unique_lock<std::mutex> lock(table->CacheLock, std::defer_lock);
  if (table->LockFlag) lock.lock();
  CacheKey key{KerPatternHash(text), text ? text : ""};
  auto* entry = static_cast<CacheEntry*>(KerAvlFind(&table->Cache, &key));
  if (!entry) return 0;
  // Only entries without a result are on the recent list; moving one to the back makes it the last
  // to be evicted.
  if (!entry->Result) {
    KerListRemove(&entry->Recent);
    KerListPushBack(&table->Recent, &entry->Recent);
  }
  *result = entry->Result;
  return 1;
}

void KerPatternCacheAdd(KerPatternTable* table, void* result, const char* text) {
  std::unique_lock<std::mutex> lock(table->CacheLock, std::defer_lock);
  if (table->LockFlag) lock.lock();
  if (!text) text = "";
  CacheKey key{KerPatternHash(text), text};
  // A text already cached keeps its first result until it is evicted or flushed.
  if (KerAvlFind(&table->Cache, &key)) return;
  // Entries with a result are bounded too: past the limit the cache starts afresh.
  if (result && table->ResultCount >= table->CacheLimit) FlushLocked(table);
  size_t length = strlen(text);
  auto* entry = static_cast<CacheEntry*>(malloc(sizeof(CacheEntry) + length));
  if (!entry) return;
  memcpy(entry->Text, text, length + 1);
  // The key must point to the entry's own copy, because the caller's text may be gone by the next
  // lookup.
  entry->Key = {key.Hash, entry->Text};
  entry->Result = result;
  KerAvlNodeInit(&entry->Node, entry);
  KerListNodeInit(&entry->Recent, entry);
  KerAvlInsert(&table->Cache, &entry->Node);
  if (result) {
    ++table->ResultCount;
    return;
  }
  KerListPushBack(&table->Recent, &entry->Recent);
  ++table->RecentCount;
  // At a limit of 4096 the 4097th entry without a result pushes out the one at the front, the
  // least recently used. It leaves the tree before its memory is freed.
  while (table->RecentCount > table->CacheLimit) {
    auto* oldest = static_cast<CacheEntry*>(KerListPopFront(&table->Recent));
    KerAvlRemove(&oldest->Node);
    free(oldest);
    --table->RecentCount;
  }
}
