// Packing of records with texts and byte blocks into one contiguous buffer: the fixed part first,
// then each text (with its zero) and each block at the next 8-byte boundary.
#include <cstring>

#include "zrlib/core/util/KerUtil.h"

namespace {

// Measures and builds packed copies of records that hold pointers. A layout lists where the text
// pointers and the block entries lie; KerRecordPackedSize adds up the space, and KerRecordPack
// copies the fixed part and then redirects its pointers to copies in the same buffer. Both walk
// the texts first and then the blocks.
size_t RoundUp8(size_t n) {
  return (n + 7) & ~size_t(7);
}

size_t OffsetOf(int32_t entry) {
  return size_t(entry & KER_RECORD_OFFSET_MASK);
}

const char* TextAt(const void* record, int32_t entry) {
  const char* text;
  memcpy(&text, static_cast<const uint8_t*>(record) + OffsetOf(entry), sizeof text);
  return text;
}

uint32_t BlockLenAt(const void* record, int32_t entry) {
  uint32_t len;
  memcpy(&len, static_cast<const uint8_t*>(record) + OffsetOf(entry), sizeof len);
  return len;
}

// A block entry is a 4-byte length with its data pointer 8 bytes after the start.
const void* BlockDataAt(const void* record, int32_t entry) {
  const void* data;
  memcpy(&data, static_cast<const uint8_t*>(record) + OffsetOf(entry) + 8, sizeof data);
  return data;
}

void SetPointer(void* record, size_t offset, const void* value) {
  memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

}  // namespace

size_t KerRecordPackedSize(const KerRecordLayout* layout, const void* record) {
  size_t extra = 0;
  // (strlen + 8) & ~7 is the length with its zero, rounded up: 7 characters take 8 bytes, 8 take
  // 16.
  if (layout->TextOffsets)
    for (const int32_t* e = layout->TextOffsets; *e != KER_RECORD_LIST_END; ++e)
      if (const char* text = TextAt(record, *e)) extra += (strlen(text) + 8) & ~size_t(7);
  if (layout->BlockOffsets)
    for (const int32_t* e = layout->BlockOffsets; *e != KER_RECORD_LIST_END; ++e)
      extra += RoundUp8(BlockLenAt(record, *e));
  return extra ? RoundUp8(layout->FixedSize) + extra : layout->FixedSize;
}

// The stored pointers are addresses inside buffer, so its bytes cannot simply be moved elsewhere.
// A return of 0 can leave it partly filled.
int KerRecordPack(const KerRecordLayout* layout, const void* record, void* buffer, size_t length) {
  if (length < layout->FixedSize) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  memcpy(out, record, layout->FixedSize);
  size_t at = layout->FixedSize;
  // Places n bytes at the next 8-byte boundary; null when they do not fit.
  auto place = [&](const void* data, size_t n) -> uint8_t* {
    size_t start = RoundUp8(at);
    // Testing start first keeps length - start from wrapping.
    if (start > length || n > length - start) return nullptr;
    memcpy(out + start, data, n);
    at = start + n;
    return out + start;
  };
  if (layout->TextOffsets)
    for (const int32_t* e = layout->TextOffsets; *e != KER_RECORD_LIST_END; ++e) {
      const char* text = TextAt(record, *e);
      if (!text) continue;
      uint8_t* copy = place(text, strlen(text) + 1);
      if (!copy) return 0;
      SetPointer(out, OffsetOf(*e), copy);
    }
  if (layout->BlockOffsets)
    for (const int32_t* e = layout->BlockOffsets; *e != KER_RECORD_LIST_END; ++e) {
      uint32_t len = BlockLenAt(record, *e);
      const void* data = BlockDataAt(record, *e);
      if (len == 0) {
        // The fixed part was copied with its pointers, so an empty block's pointer is cleared
        // rather than left pointing at the source.
        SetPointer(out, OffsetOf(*e) + 8, nullptr);
        continue;
      }
      if (!data) return 0;
      uint8_t* copy = place(data, len);
      if (!copy) return 0;
      SetPointer(out, OffsetOf(*e) + 8, copy);
    }
  return 1;
}
