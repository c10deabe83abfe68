// The language table: built-in rows hashed by language id into 570 buckets on first use.
#include <mutex>

#include "zrlib/core/clock/KerClock.h"

namespace {

struct LangRow {
  uint16_t LangId;
  uint16_t Parent;
  const char* Code;
};

const LangRow kRows[] = {
#include "zrlib/core/clock/LocaleRows.inc"
};

constexpr int kBuckets = 570;
constexpr int kRowCount = sizeof(kRows) / sizeof(kRows[0]);

struct LangHash {
  int16_t Head[kBuckets];
  // Head gives the index of a bucket's first row and Next the row after it, with -1 as the end of
  // the chain. The 16-bit indexes limit kRows to 32768 rows.
  int16_t Next[kRowCount];
};

const LangHash& Table() {
  static LangHash hash;
  static std::once_flag built;
  std::call_once(built, [] {
    for (auto& h : hash.Head) h = -1;
    for (int i = 0; i < kRowCount; ++i) {
      // Ids with the same remainder share a bucket: 463 and 1033 both give 463. A row goes to the
      // front of its chain, so of two rows with one id the later is found.
      int bucket = kRows[i].LangId % kBuckets;
      hash.Next[i] = hash.Head[bucket];
      hash.Head[bucket] = static_cast<int16_t>(i);
    }
  });
  return hash;
}

const LangRow* Find(uint16_t langId) {
  const LangHash& hash = Table();
  for (int i = hash.Head[langId % kBuckets]; i >= 0; i = hash.Next[i])
    if (kRows[i].LangId == langId) return &kRows[i];
  return nullptr;
}

}  // namespace

const char* KerLangIdToCode(uint16_t langId) {
  const LangRow* row = Find(langId);
  return row ? row->Code : "unkn";
}

uint16_t KerLangIdParent(uint16_t langId) {
  // Answered before the lookup, since an id without a row would get KER_LANG_ID_EN.
  if (langId == 0) return 0;
  const LangRow* row = Find(langId);
  return row ? row->Parent : static_cast<uint16_t>(KER_LANG_ID_EN);
}

int KerLangTableSize() {
  return kRowCount;
}
