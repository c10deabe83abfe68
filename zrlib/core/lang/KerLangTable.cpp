// The language table: a header, the entries sorted by language id, each entry's text offsets, and
// the texts. Every offset is a position from the start of the table; 0 means "no text".
#include <algorithm>
#include <cstring>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/lang/KerLang.h"

namespace {

// Header and entry are 16 bytes each and lie in shared memory, so a change of layout has to reach
// every user of the table at once.
struct TableHeader {
  uint32_t Magic;
  uint32_t Size;
  uint32_t EntryCount;
  uint32_t reserved;
};
struct TableEntry {
  KER_T_LANG_ID LangId;
  uint16_t Removed;
  uint32_t TextCount;
  uint32_t OffsetsAt;
  uint32_t reserved;
};

constexpr const char* kUnknown = "unknown";
// The locale table's chains are short; the bound only guards against a cycle.
constexpr int kMaxChain = 16;

size_t Align4(size_t n) {
  return (n + 3) & ~size_t(3);
}

const TableHeader* Header(const void* table) {
  return static_cast<const TableHeader*>(table);
}
TableEntry* Entries(void* table) {
  return reinterpret_cast<TableEntry*>(static_cast<uint8_t*>(table) + sizeof(TableHeader));
}
const TableEntry* Entries(const void* table) {
  return reinterpret_cast<const TableEntry*>(static_cast<const uint8_t*>(table) + sizeof(TableHeader));
}

// Binary search, which works only because KerLangTableWrite sorts the entries and
// KerLangTableCheck insists on it. Removed languages are found too, so that their flag can be
// cleared again.
const TableEntry* FindEntry(const void* table, KER_T_LANG_ID langId) {
  const TableEntry* first = Entries(table);
  const TableEntry* last = first + Header(table)->EntryCount;
  const TableEntry* at = std::lower_bound(
      first, last, langId, [](const TableEntry& e, KER_T_LANG_ID id) { return e.LangId < id; });
  return at != last && at->LangId == langId ? at : nullptr;
}

// The text at an offset when it lies, with its zero, inside the table.
const char* TextAt(const void* table, uint32_t offset) {
  uint32_t size = Header(table)->Size;
  if (offset == 0 || offset >= size) return nullptr;
  const char* text = static_cast<const char*>(table) + offset;
  return memchr(text, 0, size - offset) ? text : nullptr;
}

// Null means that this language cannot supply the text: it is missing or removed, the index is
// past its count, or the offset is 0 or bad. KerLangGetText then tries the parent.
const char* OwnText(const void* table, KER_T_LANG_ID langId, uint32_t index) {
  const TableEntry* e = FindEntry(table, langId);
  if (!e || e->Removed || index >= e->TextCount) return nullptr;
  uint32_t offset;
  // Copied bytewise because the check does not require OffsetsAt to be a multiple of 4.
  memcpy(&offset, static_cast<const uint8_t*>(table) + e->OffsetsAt + size_t(index) * 4, 4);
  return TextAt(table, offset);
}

}  // namespace

// Adds up header, entries, four bytes per text index and each text with its zero. One language
// with the texts "Hi" and null needs 16 + 16 + 8 + 3 = 43 bytes, rounded up to 44.
size_t KerLangTableSize(const KerLangTexts* langs, uint32_t count) {
  size_t size = sizeof(TableHeader) + size_t(count) * sizeof(TableEntry);
  std::vector<KER_T_LANG_ID> ids;
  for (uint32_t i = 0; i < count; ++i) {
    if (langs[i].Count > KER_LANG_MAX_TEXTS) return 0;
    ids.push_back(langs[i].LangId);
    size += size_t(langs[i].Count) * 4;
    for (uint32_t t = 0; t < langs[i].Count; ++t)
      if (langs[i].Texts[t]) size += strlen(langs[i].Texts[t]) + 1;
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return 0;
  size = Align4(size);
  // Offsets and the header's Size are 32-bit, so a larger table cannot be expressed.
  return size <= UINT32_MAX ? size : 0;
}

int KerLangTableWrite(void* table, size_t size, const KerLangTexts* langs, uint32_t count) {
  size_t need = KerLangTableSize(langs, count);
  if (need == 0 || size < need) return 0;
  // The zeroing gives absent texts their offset 0 and marks every language as present.
  memset(table, 0, need);
  std::vector<const KerLangTexts*> order;
  for (uint32_t i = 0; i < count; ++i) order.push_back(&langs[i]);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->LangId < b->LangId; });

  auto* base = static_cast<uint8_t*>(table);
  size_t at = sizeof(TableHeader) + size_t(count) * sizeof(TableEntry);
  TableEntry* entries = Entries(table);
  // First pass: reserves the offset arrays one after another behind the entries. Afterwards at
  // stands where the first text goes; for the 44-byte example the array is at 32 and "Hi" at 40.
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].LangId = order[i]->LangId;
    entries[i].TextCount = order[i]->Count;
    entries[i].OffsetsAt = uint32_t(at);
    at += size_t(order[i]->Count) * 4;
  }
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t t = 0; t < order[i]->Count; ++t) {
      const char* text = order[i]->Texts[t];
      if (!text) continue;
      size_t len = strlen(text) + 1;
      memcpy(base + at, text, len);
      uint32_t offset = uint32_t(at);
      memcpy(base + entries[i].OffsetsAt + size_t(t) * 4, &offset, 4);
      at += len;
    }
  auto* header = static_cast<TableHeader*>(table);
  header->Magic = KER_LANG_TABLE_MAGIC;
  header->Size = uint32_t(need);
  header->EntryCount = count;
  return 1;
}

int KerLangTableCheck(const void* table, size_t size) {
  if (!table || size < sizeof(TableHeader)) return 0;
  const TableHeader* h = Header(table);
  if (h->Magic != KER_LANG_TABLE_MAGIC || h->Size > size) return 0;
  size_t fixed = sizeof(TableHeader) + size_t(h->EntryCount) * sizeof(TableEntry);
  if (fixed > h->Size) return 0;
  const TableEntry* e = Entries(table);
  for (uint32_t i = 0; i < h->EntryCount; ++i) {
    // Strictly rising ids rule out duplicates as well as disorder, either of which would mislead
    // the binary search.
    if (i && e[i].LangId <= e[i - 1].LangId) return 0;
    // OffsetsAt is compared with Size first, so the subtraction cannot wrap. The single text
    // offsets are not looked at here; TextAt tests each one when it is used.
    if (e[i].OffsetsAt < fixed || e[i].OffsetsAt > h->Size ||
        size_t(e[i].TextCount) * 4 > h->Size - e[i].OffsetsAt)
      return 0;
  }
  return 1;
}

// The table must already have passed KerLangTableCheck, since the search reads its entries without
// further tests.
int KerLangTableSetRemoved(void* table, KER_T_LANG_ID langId, int removed) {
  KerLockGuard kernelLock;
  auto* e = const_cast<TableEntry*>(FindEntry(table, langId));
  if (e) e->Removed = removed ? 1 : 0;
  return e ? 1 : 0;
}

const char* KerLangGetText(const void* table, KER_T_LANG_ID langId, uint32_t index) {
  if (!table) return kUnknown;
  const char* text = nullptr;
  {
    // One lock spans the whole chain, so no removed flag changes between a language and its
    // parent. The text is returned in place, not copied, and is valid only while the table stays
    // mapped.
    KerLockGuard kernelLock;
    for (int step = 0; step < kMaxChain && !text; ++step) {
      text = OwnText(table, langId, index);
      if (text) break;
      langId = KerLangIdParent(langId);
      if (langId == 0) break;
    }
  }
  return text ? text : kUnknown;
}
