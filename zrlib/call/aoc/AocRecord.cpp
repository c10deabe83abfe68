// The call record's message form: building, checking and reading it.
#include "zrlib/call/aoc/AocRecord.h"

#include <cstring>

namespace {

// The string references in the order their texts follow the fixed part.
const char** Slot(AOCT_S_RECORD* r, int i) {
  // The loops run i from 0 to kSlots-1, and default serves index 7. A new string needs its own
  // case as well as a larger kSlots.
  switch (i) {
    case 0:
      return &r->Calling.Clip.pInfo;
    case 1:
      return &r->Calling.Cpn.pInfo;
    case 2:
      return &r->Called.Clip.pInfo;
    case 3:
      return &r->Called.Cpn.pInfo;
    case 4:
      return &r->Called.pUser;
    case 5:
      return &r->Calling.pUser;
    case 6:
      return &r->Called.pUserNum;
    default:
      return &r->Calling.pUserNum;
  }
}
constexpr int kSlots = 8;
constexpr size_t kMaxText = 255;

}  // namespace

// Values above 32767 come out negative: 40000 is stored as -25536, and a cast to uint16_t restores
// it.
int16_t AocRecordTime16(int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > 65535) return int16_t(-1);
  return int16_t(uint16_t(seconds));
}

void* CcAocRecordAppend(KerMess** slot, const AOCT_S_RECORD* record) {
  // Work on a copy, because the string references are overwritten with offsets below.
  AOCT_S_RECORD fixed = *record;
  size_t total = sizeof fixed;
  size_t lens[kSlots] = {};
  const char* texts[kSlots] = {};
  for (int i = 0; i < kSlots; ++i) {
    texts[i] = *Slot(&fixed, i);
    if (texts[i]) {
      lens[i] = strnlen(texts[i], kMaxText);
      total += lens[i] + 1;
    }
  }
  auto* data = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, AOC_IE_RECORD, uint32_t(total)));
  if (!data) return nullptr;
  size_t at = sizeof fixed;
  for (int i = 0; i < kSlots; ++i) {
    // 0 can stand for "no string" because the first text starts at 272, after the fixed part.
    uint64_t offset = 0;
    if (texts[i]) {
      memcpy(data + at, texts[i], lens[i]);
      data[at + lens[i]] = 0;
      offset = at;
      at += lens[i] + 1;
    }
    memcpy(static_cast<void*>(Slot(&fixed, i)), &offset, sizeof offset);
  }
  memcpy(data, &fixed, sizeof fixed);
  return data;
}

bool CcAocRecordRead(const void* field, uint32_t len, AOCT_S_RECORD* out) {
  memset(out, 0, sizeof *out);
  if (!field || len < sizeof *out) return false;
  const auto* data = static_cast<const uint8_t*>(field);
  AOCT_S_RECORD r;
  // Copying avoids any alignment demand on the field, and out receives the record only after all
  // offsets have passed.
  memcpy(&r, data, sizeof r);
  for (int i = 0; i < kSlots; ++i) {
    uint64_t offset = 0;
    memcpy(&offset, static_cast<const void*>(Slot(&r, i)), sizeof offset);
    const char* text = nullptr;
    if (offset != 0) {
      // The order matters: the range tests come first so that len - offset cannot wrap around
      // before memchr uses it.
      if (offset < sizeof r || offset >= len || !memchr(data + offset, 0, len - offset)) return false;
      text = reinterpret_cast<const char*>(data + offset);
    }
    *Slot(&r, i) = text;
  }
  *out = r;
  return true;
}

bool CcAocRecordFixup(void* field, uint32_t len) {
  AOCT_S_RECORD r;
  if (!CcAocRecordRead(field, len, &r)) return false;
  // From here on the field holds addresses instead of offsets, so it must not be read as a message
  // field again.
  memcpy(field, &r, sizeof r);
  return true;
}
