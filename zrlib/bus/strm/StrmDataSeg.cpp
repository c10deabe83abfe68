// Data messages: segments of CDRI3_IE_DATA fields chained by their heads, the data byte count kept
// in the message's user-data word, and the reader that indexes a chain. Chain order may differ from
// the order of the fields in the payload: a prepended segment lies last and is linked in front.
#include <algorithm>
#include <cstring>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmTypes.h"

namespace {

constexpr uint32_t kSegHead = sizeof(CDRI_S_DATA_SEG);

// The room a field takes in the payload: its eight-byte header, len bytes and the padding behind
// them. The result is never below len + 8, which the padding memsets rely on.
uint32_t Padded(uint32_t len) {
  return KerIePadded(len);
}

uint8_t* Base(KerMess* m) {
  return reinterpret_cast<uint8_t*>(m);
}

// Positions count from the start of the message, not of the payload. They stay right when a
// reserve moves the message, and 0 can stand for "no segment" because the message head lies there.
uint32_t PosOf(KerMess* m, const CDRI_S_DATA_SEG* seg) {
  return uint32_t(reinterpret_cast<const uint8_t*>(seg) - Base(m));
}

CDRI_S_DATA_SEG* SegAt(KerMess* m, uint32_t pos) {
  return reinterpret_cast<CDRI_S_DATA_SEG*>(Base(m) + pos);
}

// The length word of the field header lies directly before the segment head. It covers the head,
// the consumed bytes and the unread data, but not the padding.
uint32_t& IeLen(CDRI_S_DATA_SEG* seg) {
  return reinterpret_cast<uint32_t*>(seg)[-1];
}

CDRI_S_DATA_SEG* Seg(StrmDataReader* r, uint8_t id) {
  return SegAt(r->Message, r->Index[id]);
}

// Indexes the live segments of a message; 0 when a head is not sound. The reader's message is not
// touched.
int BuildIndex(KerMess* m, StrmDataReader* r, uint32_t* total) {
  // A failure further down can leave UsedIds partly filled, so callers that keep the reader clear
  // it again.
  r->UsedIds = r->First = r->Last = 0;
  *total = 0;
  uint8_t* payload = KerMessPayload(m);
  uint32_t len = m->Len;
  if (len > m->Capacity) return 0;
  uint32_t prevOf[STRM_SEG_MAX];
  uint32_t sum = 0;
  for (uint32_t pos = 0; pos < len;) {
    if (len - pos < 8) return 0;
    uint32_t id, ieLen;
    memcpy(&id, payload + pos, 4);
    memcpy(&ieLen, payload + pos + 4, 4);
    // Compared with what is left instead of being added to pos, so a huge ieLen cannot wrap around
    // and pass.
    if (ieLen > len - pos - 8) return 0;
    uint32_t step = Padded(ieLen);
    // The last field may end without its padding, so the step is cut to the end of the payload.
    if (step > len - pos) step = len - pos;
    if (id == uint32_t(CDRI3_IE_DATA)) {
      if (ieLen < kSegHead) return 0;
      auto* seg = reinterpret_cast<CDRI_S_DATA_SEG*>(payload + pos + 8);
      // A removed segment keeps its field but has STRM_SEG_NONE as its Id; it is stepped over and
      // adds nothing to the sum.
      if (seg->Id != STRM_SEG_NONE) {
        // The ids serve as shift counts and array indexes below, so values out of range must fail
        // here.
        if (seg->Id > STRM_SEG_NONE || seg->Prev > STRM_SEG_NONE || seg->Next > STRM_SEG_NONE) return 0;
        // Keeps the subtraction in the sum from wrapping below zero.
        if (seg->Offset > ieLen - kSegHead) return 0;
        if (r->UsedIds & (1u << seg->Id)) return 0;
        r->UsedIds |= 1u << seg->Id;
        r->Index[seg->Id] = PosOf(m, seg);
        prevOf[seg->Id] = seg->Prev;
        sum += ieLen - kSegHead - seg->Offset;
      }
    }
    pos += step;
  }
  int live = __builtin_popcount(r->UsedIds);
  if (live == 0) return 1;
  // Exactly one first segment, and following Next from it visits every live segment once.
  int firstId = -1;
  for (int i = 0; i < STRM_SEG_MAX; ++i)
    if ((r->UsedIds & (1u << i)) && prevOf[i] == STRM_SEG_NONE) {
      if (firstId >= 0) return 0;
      firstId = i;
    }
  if (firstId < 0) return 0;
  uint8_t cur = uint8_t(firstId);
  // Each step checks the back link as well, and n counts the segments visited. With ids 2, 0, 1 in
  // chain order, n reaches 3 at the end and matches live. A separate ring of segments shows up as
  // n below live, and a loop is stopped by n >= live.
  for (int n = 1;; ++n) {
    uint8_t next = SegAt(m, r->Index[cur])->Next;
    if (next == STRM_SEG_NONE) {
      if (n != live) return 0;
      break;
    }
    if (n >= live || !(r->UsedIds & (1u << next)) || prevOf[next] != cur) return 0;
    cur = next;
  }
  r->First = r->Index[firstId];
  r->Last = r->Index[cur];
  *total = sum;
  return 1;
}

// A reader over a message that it does not own (for the operations without a reader object).
struct TempReader {
  StrmDataReader r{};
  bool sound;
  // Reading through this object changes the message itself (offsets, links, count word), although
  // its reference stays with the caller. A message that is not sound reads as empty.
  explicit TempReader(KerMess* m) {
    uint32_t total;
    sound = BuildIndex(m, &r, &total) != 0;
    if (!sound) r.UsedIds = r.First = r.Last = 0;
    r.Message = m;
    StrmDataCountSet(m, sound ? total : 0);
  }
};

}  // namespace

// The unread bytes of a segment: field length less the head and the Offset already consumed, or 0
// when Offset reaches past the field.
uint32_t StrmDataSegValid(const CDRI_S_DATA_SEG* seg) {
  uint32_t ieLen = reinterpret_cast<const uint32_t*>(seg)[-1];
  return ieLen >= kSegHead + seg->Offset ? ieLen - kSegHead - seg->Offset : 0;
}

// ---- building ----

KerMess* StrmDataMessAlloc(uint32_t capacity) {
  KerMess* m = KerMessAlloc(capacity);
  m->Group = KER_MESS_GROUP_CDRI3_XFER;
  m->Id = KER_MESS_ENUM_CDRI3_XFER_DATA;
  return m;
}

// The new segment has Id 0 and no links, which is a sound chain only while it is alone. Further
// segments go through the reader, which gives each a free id and links it. The data bytes are left
// for the caller to fill.
CDRI_S_DATA_SEG* StrmDataSegAdd(KerMess** slot, uint32_t n) {
  KerMess* m = *slot;
  uint32_t step = Padded(kSegHead + n);
  uint32_t need = m->Len + step;
  if (need > m->Capacity) {
    // The count is read before the reserve and set again after it, so it does not depend on the
    // reserve carrying that word over. The extra 256 bytes let small segments that follow fit
    // without another reserve.
    uint32_t count = StrmDataCount(m);
    m = KerMessReserve(m, need + 256);
    StrmDataCountSet(m, count);
    *slot = m;
  }
  uint8_t* at = KerMessPayload(m) + m->Len;
  uint32_t id = CDRI3_IE_DATA, ieLen = kSegHead + n;
  memcpy(at, &id, 4);
  memcpy(at + 4, &ieLen, 4);
  auto* seg = reinterpret_cast<CDRI_S_DATA_SEG*>(at + 8);
  *seg = CDRI_S_DATA_SEG{0, 0, STRM_SEG_NONE, STRM_SEG_NONE, 0};
  memset(at + 8 + ieLen, 0, step - 8 - ieLen);  // padding
  m->Len += step;
  StrmDataCountSet(m, StrmDataCount(m) + n);
  return seg;
}

uint8_t* StrmDataAppend(KerMess** slot, uint32_t n) {
  return StrmDataSegBytes(StrmDataSegAdd(slot, n));
}

// Makes at least n unread bytes available in the segment and counts the added ones as data at
// once. Both slots are updated when the message moves, so the caller must drop older pointers into
// it. Null means that another field follows and nothing was changed.
uint8_t* StrmDataSegReserve(KerMess** slot, CDRI_S_DATA_SEG** segSlot, uint32_t n) {
  KerMess* m = *slot;
  CDRI_S_DATA_SEG* seg = *segSlot;
  uint32_t valid = StrmDataSegValid(seg);
  if (valid >= n) return StrmDataSegBytes(seg);
  uint32_t ieLen = IeLen(seg);
  uint32_t pos = PosOf(m, seg);
  // Only the last field of the payload can grow in place.
  if (pos - 8 + Padded(ieLen) != uint32_t(sizeof(KerMess)) + m->Len) return nullptr;
  // With 10 unread bytes and n = 16, missing is 6. The payload grows only by the difference of the
  // padded sizes, which is 0 when the old padding has room for them.
  uint32_t missing = n - valid;
  uint32_t newLen = ieLen + missing;
  uint32_t grow = Padded(newLen) - Padded(ieLen);
  if (m->Len + grow > m->Capacity) {
    uint32_t count = StrmDataCount(m);
    m = KerMessReserve(m, m->Len + grow + 256);
    StrmDataCountSet(m, count);
    *slot = m;
    seg = SegAt(m, pos);
    *segSlot = seg;
  }
  IeLen(seg) = newLen;
  memset(reinterpret_cast<uint8_t*>(seg) + newLen, 0, Padded(newLen) - 8 - newLen);
  m->Len += grow;
  StrmDataCountSet(m, StrmDataCount(m) + missing);
  return StrmDataSegBytes(seg);
}

// n counts from the end of the head, consumed bytes included: with Offset 4 and n = 10, 6 bytes
// stay unread; with n = 3, Offset drops to 3 and none do. The segment must be the last field,
// since m->Len changes and nothing behind it is moved.
void StrmDataSegSetLen(KerMess* m, CDRI_S_DATA_SEG* seg, uint32_t n) {
  uint32_t oldLen = IeLen(seg);
  uint32_t oldValid = StrmDataSegValid(seg);
  uint32_t room = m->Capacity - m->Len + Padded(oldLen) - 8;  // bytes the field may span
  if (kSegHead + n > room) n = room - kSegHead;
  if (seg->Offset > n) seg->Offset = n;
  uint32_t newLen = kSegHead + n;
  IeLen(seg) = newLen;
  m->Len = m->Len - Padded(oldLen) + Padded(newLen);
  StrmDataCountSet(m, StrmDataCount(m) - oldValid + StrmDataSegValid(seg));
}

// ---- reading without a reader object ----

int StrmDataMessCheck(KerMess* m) {
  StrmDataReader r;
  uint32_t total;
  return BuildIndex(m, &r, &total);
}

int StrmDataMessMeasure(KerMess* m, uint32_t* total) {
  StrmDataReader r;
  return BuildIndex(m, &r, total);
}

uint32_t StrmDataMessLen(KerMess* m) {
  StrmDataReader r;
  uint32_t total;
  return BuildIndex(m, &r, &total) ? total : 0;
}

// Visits the data in chain order and consumes nothing; empty segments are not reported.
uint32_t StrmDataForEach(KerMess* m, void (*fn)(void*, uint8_t*, uint32_t), void* user) {
  TempReader t(m);
  uint32_t total = 0;
  for (CDRI_S_DATA_SEG* s = StrmDataReaderFirst(&t.r); s; s = StrmDataReaderNext(&t.r, s)) {
    uint32_t n = StrmDataSegValid(s);
    if (!n) continue;
    fn(user, StrmDataSegBytes(s), n);
    total += n;
  }
  return total;
}

uint32_t StrmDataPeek(KerMess* m, void* buffer, uint32_t n) {
  TempReader t(m);
  uint32_t done = 0;
  for (CDRI_S_DATA_SEG* s = StrmDataReaderFirst(&t.r); s && done < n; s = StrmDataReaderNext(&t.r, s)) {
    uint32_t k = std::min(StrmDataSegValid(s), n - done);
    memcpy(static_cast<uint8_t*>(buffer) + done, StrmDataSegBytes(s), k);
    done += k;
  }
  return done;
}

// Progress is stored in the message, so the next call goes on where this one stopped even though
// its reader is gone.
uint32_t StrmDataRead(KerMess* m, void* buffer, uint32_t n) {
  TempReader t(m);
  return StrmDataReaderRead(&t.r, n, buffer);
}

// ---- reader ----

int StrmDataReaderInit(StrmDataReader* r, KerMess* m) {
  memset(r, 0, sizeof *r);
  uint32_t total = 0;
  int sound = BuildIndex(m, r, &total);
  if (!sound) r->UsedIds = r->First = r->Last = 0;
  StrmDataCountSet(m, sound ? total : 0);
  r->Message = m;
  return sound;
}

void StrmDataReaderFree(StrmDataReader* r) {
  if (r->Message) KerMessRelease(r->Message);
  memset(r, 0, sizeof *r);
}

KerMess* StrmDataReaderDetach(StrmDataReader* r) {
  KerMess* m = r->Message;
  memset(r, 0, sizeof *r);
  return m;
}

uint32_t StrmDataReaderTotal(const StrmDataReader* r) {
  return r->Message ? StrmDataCount(r->Message) : 0;
}

CDRI_S_DATA_SEG* StrmDataReaderFirst(StrmDataReader* r) {
  return r->Message && r->First ? SegAt(r->Message, r->First) : nullptr;
}

// A caller that removes segments while walking must fetch the next one first, because removal
// wipes the links.
CDRI_S_DATA_SEG* StrmDataReaderNext(StrmDataReader* r, CDRI_S_DATA_SEG* seg) {
  if (!seg || seg->Next >= STRM_SEG_NONE || !(r->UsedIds & (1u << seg->Next))) return nullptr;
  return Seg(r, seg->Next);
}

namespace {
CDRI_S_DATA_SEG* ReaderAdd(StrmDataReader* r, uint32_t n, bool front) {
  if (!r->Message) return nullptr;
  // The lowest free id is taken: with ids 0 and 2 in use the new segment gets 1. Ids of removed
  // segments come back this way, but their payload space does not.
  uint8_t id = 0;
  while (id < STRM_SEG_MAX && (r->UsedIds & (1u << id))) ++id;
  if (id == STRM_SEG_MAX) return nullptr;
  // This may move the message, so the neighbours are looked up from their positions only
  // afterwards.
  CDRI_S_DATA_SEG* seg = StrmDataSegAdd(&r->Message, n);
  seg->Id = id;
  uint32_t pos = PosOf(r->Message, seg);
  if (!r->First) {
    r->First = r->Last = pos;
  } else if (front) {
    CDRI_S_DATA_SEG* first = SegAt(r->Message, r->First);
    seg->Next = first->Id;
    first->Prev = id;
    r->First = pos;
  } else {
    CDRI_S_DATA_SEG* last = SegAt(r->Message, r->Last);
    seg->Prev = last->Id;
    last->Next = id;
    r->Last = pos;
  }
  r->UsedIds |= 1u << id;
  r->Index[id] = pos;
  return seg;
}
}  // namespace

CDRI_S_DATA_SEG* StrmDataReaderSegPrepend(StrmDataReader* r, uint32_t n) {
  return ReaderAdd(r, n, true);
}

CDRI_S_DATA_SEG* StrmDataReaderSegAppend(StrmDataReader* r, uint32_t n) {
  return ReaderAdd(r, n, false);
}

void StrmDataReaderSegRemove(StrmDataReader* r, CDRI_S_DATA_SEG* seg) {
  if (!seg || seg->Id >= STRM_SEG_NONE) return;
  KerMess* m = r->Message;
  uint8_t id = seg->Id;
  // Only a segment that this reader has indexed at this very place is unlinked. A second removal
  // already ends at the Id test above.
  if (!(r->UsedIds & (1u << id)) || r->Index[id] != PosOf(m, seg)) return;
  uint8_t prev = seg->Prev, next = seg->Next;
  if (prev != STRM_SEG_NONE)
    Seg(r, prev)->Next = next;
  else
    r->First = next != STRM_SEG_NONE ? r->Index[next] : 0;
  if (next != STRM_SEG_NONE)
    Seg(r, next)->Prev = prev;
  else
    r->Last = prev != STRM_SEG_NONE ? r->Index[prev] : 0;
  // Must come before the head is wiped: a zero Offset would make consumed bytes look unread and
  // take them off the count twice.
  StrmDataCountSet(m, StrmDataCount(m) - StrmDataSegValid(seg));
  r->UsedIds &= ~(1u << id);
  *seg = CDRI_S_DATA_SEG{0, STRM_SEG_NONE, STRM_SEG_NONE, STRM_SEG_NONE, 0};
}

void StrmDataReaderSegConsume(StrmDataReader* r, CDRI_S_DATA_SEG* seg, uint32_t n) {
  uint32_t valid = StrmDataSegValid(seg);
  // A fully consumed segment leaves the chain, and so does an empty one with n = 0, which keeps
  // the read loop moving.
  if (n >= valid) {
    StrmDataReaderSegRemove(r, seg);
    return;
  }
  seg->Offset += n;
  StrmDataCountSet(r->Message, StrmDataCount(r->Message) - n);
}

void StrmDataReaderSegSetLen(StrmDataReader* r, CDRI_S_DATA_SEG* seg, uint32_t n) {
  StrmDataSegSetLen(r->Message, seg, n);
}

// With segments of 5 and 8 bytes, reading 7 removes the first and advances the second by 2,
// leaving 6. A null buffer discards the bytes; a short result means the chain ran out.
uint32_t StrmDataReaderRead(StrmDataReader* r, uint32_t n, void* buffer) {
  uint32_t done = 0;
  while (done < n) {
    CDRI_S_DATA_SEG* s = StrmDataReaderFirst(r);
    if (!s) break;
    uint32_t valid = StrmDataSegValid(s);
    uint32_t k = std::min(valid, n - done);
    if (buffer) memcpy(static_cast<uint8_t*>(buffer) + done, StrmDataSegBytes(s), k);
    done += k;
    StrmDataReaderSegConsume(r, s, k);
  }
  return done;
}

uint32_t StrmDataReaderSkip(StrmDataReader* r, uint32_t n) {
  return StrmDataReaderRead(r, n, nullptr);
}

// Only the data bytes, Group and Id go to the new message; other fields of the old one are not
// copied. Earlier segment pointers end with the old message. An empty chain or a single segment is
// returned as it stands.
CDRI_S_DATA_SEG* StrmDataReaderFlatten(StrmDataReader* r) {
  CDRI_S_DATA_SEG* first = StrmDataReaderFirst(r);
  if (!first || r->First == r->Last) return first;
  KerMess* old = r->Message;
  uint32_t total = StrmDataCount(old);
  // Sized for exactly one field, so the add below needs no reserve.
  KerMess* m = KerMessAlloc(Padded(kSegHead + total));
  m->Group = old->Group;
  m->Id = old->Id;
  CDRI_S_DATA_SEG* seg = StrmDataSegAdd(&m, total);
  uint8_t* out = StrmDataSegBytes(seg);
  for (CDRI_S_DATA_SEG* s = first; s; s = StrmDataReaderNext(r, s)) {
    uint32_t n = StrmDataSegValid(s);
    memcpy(out, StrmDataSegBytes(s), n);
    out += n;
  }
  KerMessRelease(old);
  // The old reference was released just above, so the reader can simply be overwritten.
  StrmDataReaderInit(r, m);
  return StrmDataReaderFirst(r);
}
