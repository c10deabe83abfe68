// Message fields (IEs): flat operations on the top level of a message, appends into the last one or
// two containers, kept-aside IEs, the request sequence IE and the cursor that walks and edits nested
// IEs anywhere in a message. An IE is a TIEHeader {Type, Len} followed by Len data bytes padded to 8.
#include <cstdlib>
#include <cstring>

#include "zrlib/core/kernel/KerInternal.h"

namespace {

inline uint8_t* Payload(KerMess* m) {
  return KerMessPayload(m);
}
inline TIEHeader* HeaderAt(KerMess* m, uint32_t off) {
  return reinterpret_cast<TIEHeader*>(Payload(m) + off);
}
// IEs are handed around as pointers to their data, and the header sits 8 bytes before it. Offsets
// in this file name the header, hence the -8.
inline uint32_t OffsetOf(KerMess* m, const void* data) {
  return uint32_t(static_cast<const uint8_t*>(data) - Payload(m)) - 8;
}
inline bool Inside(KerMess* m, const void* p) {
  auto* b = reinterpret_cast<const uint8_t*>(m);
  auto* q = static_cast<const uint8_t*>(p);
  return q >= b && q < b + sizeof(KerMess) + m->Capacity;
}

// Walks the IEs of one level [start, start + len) of a message or a detached IE block.
inline uint8_t* FindIn(uint8_t* base, uint32_t from, uint32_t end, int32_t id, bool any) {
  for (uint32_t o = from; o + 8 <= end;) {
    auto* h = reinterpret_cast<TIEHeader*>(base + o);
    if (any || h->Type == id) return base + o + 8;
    // The padded size counts the header too: an IE with Len 5 takes 8 + 8 = 16 bytes, so the next
    // header is 16 further on.
    o += KerIePadded(uint32_t(h->Len));
  }
  return nullptr;
}

inline uint32_t NextOffset(uint8_t* base, uint8_t* data) {
  auto* h = reinterpret_cast<TIEHeader*>(data - 8);
  return uint32_t(data - 8 - base) + KerIePadded(uint32_t(h->Len));
}

// Makes room for need more bytes at the end of the message; the slack is added on growth.
void Grow(KerMess** slot, uint32_t need, uint32_t slack) {
  // KerMessReserve may put the message elsewhere, so callers keep offsets across this call and
  // read *slot again. With Capacity 512, Len 500 and need 24 it asks for 500 + 24 + 256 = 780.
  KerMess* m = *slot;
  if (m->Capacity >= m->Len + need) return;
  *slot = KerMessReserve(m, m->Len + need + slack);
}

// Len keeps the exact data length while the bytes up to the padded end are zeroed. The data bytes
// themselves are left untouched for the caller to fill.
void WriteHeader(uint8_t* at, int32_t id, uint32_t len) {
  auto* h = reinterpret_cast<TIEHeader*>(at);
  h->Type = id;
  h->Len = int32_t(len);
  uint32_t padded = KerIePadded(len);
  memset(at + 8 + len, 0, padded - 8 - len);
}

std::atomic<uint32_t> g_stateCounter{0};

}  // namespace

// ---- top level ----

void* KerMessFindIe(KerMess* m, int32_t id) {
  return FindIn(Payload(m), 0, m->Len, id, false);
}

// ie must be a data pointer into this message. The search resumes behind it, using the Len its
// header holds now.
void* KerMessFindNextIe(KerMess* m, void* ie, int32_t id) {
  return FindIn(Payload(m), NextOffset(Payload(m), static_cast<uint8_t*>(ie)), m->Len, id, false);
}

void* KerMessFirstIe(KerMess* m) {
  return FindIn(Payload(m), 0, m->Len, 0, true);
}

void* KerMessNextIe(KerMess* m, void* ie) {
  return FindIn(Payload(m), NextOffset(Payload(m), static_cast<uint8_t*>(ie)), m->Len, 0, true);
}

uint32_t KerMessCountIe(KerMess* m, int32_t id) {
  uint32_t n = 0;
  for (void* ie = KerMessFindIe(m, id); ie; ie = KerMessFindNextIe(m, ie, id)) ++n;
  return n;
}

// Only the first match is retyped. The IE keeps its place and size, so other pointers stay valid,
// and walks with KerMessFirstIe and KerMessNextIe still return it.
int KerMessIgnoreIe(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  if (!ie) return 0;
  KerIeHeader(ie)->Type = IE_IGNORED;
  return 1;
}

// Appends at the top level and returns the new data pointer. With null data the bytes are reserved
// but not set. Growth may move the message, so earlier IE pointers have to be found again.
void* KerMessAddIe(KerMess** slot, const void* data, int32_t id, uint32_t len) {
  KerMess* m = *slot;
  uint32_t need = KerIePadded(len);
  // The data may live in the message itself: keep its offset across a re-allocation.
  bool own = data && Inside(m, data);
  // Measured from the start of the message object, not from its payload, because Inside accepts
  // the whole block.
  size_t dataOff = own ? size_t(static_cast<const uint8_t*>(data) - reinterpret_cast<uint8_t*>(m)) : 0;
  Grow(slot, need, 256);
  m = *slot;
  if (own) data = reinterpret_cast<uint8_t*>(m) + dataOff;
  uint8_t* at = Payload(m) + m->Len;
  WriteHeader(at, id, len);
  if (data && len) memmove(at + 8, data, len);
  // The message advances by the padded size although the header holds the exact one: for len 5,
  // Len in the header is 5 and the message grows by 16.
  m->Len += need;
  return at + 8;
}

void* KerMessAddIeCopy(KerMess** slot, const void* ie) {
  if (!ie) return nullptr;
  const TIEHeader* h = KerIeHeader(const_cast<void*>(ie));
  return KerMessAddIe(slot, ie, h->Type, uint32_t(h->Len));
}

// The terminating zero is part of the IE and of the result: "abc" gives Len 4 and returns 4.
uint32_t KerMessAddStrSlice(KerMess** slot, int32_t id, KerStrSlice text) {
  uint32_t len = text.len + 1;
  auto* d = static_cast<char*>(KerMessAddIe(slot, nullptr, id, len));
  if (text.len) memcpy(d, text.ptr, text.len);
  d[text.len] = 0;
  return len;
}

// A null text adds nothing and returns 0, whereas an empty one adds an IE of Len 1 and returns 1.
uint32_t KerMessAddStr(KerMess** slot, int32_t id, const char* text) {
  if (!text) return 0;
  return KerMessAddStrSlice(slot, id, KerStrSliceOfStr(text));
}

// Takes the last byte as the terminator and leaves it out, so Len 4 yields a slice of 3. An IE
// without data counts as no string, and out is then not written. The slice points into the IE;
// nothing is copied.
static int AsStr(void* ie, KerStrSlice* out) {
  if (!ie || KerIeHeader(ie)->Len == 0) return 0;
  out->ptr = static_cast<const char*>(ie);
  out->len = uint32_t(KerIeHeader(ie)->Len) - 1;
  return 1;
}

int KerMessFindStr(KerMess* m, int32_t id, KerStrSlice* out) {
  return AsStr(KerMessFindIe(m, id), out);
}

// Works only for the IE at the very end of the message, as nothing behind it is moved. Growing 5
// bytes by 2 stays within the 16 padded bytes, while growing them by 10 needs 24, so the message
// gains 8. Returns the first added byte, which the caller fills, and updates *ieSlot.
void* KerMessGrowLastIe(KerMess** slot, void** ieSlot, uint32_t extra) {
  KerMess* m = *slot;
  uint32_t off = OffsetOf(m, *ieSlot);
  uint32_t oldLen = uint32_t(HeaderAt(m, off)->Len);
  uint32_t diff = KerIePadded(oldLen + extra) - KerIePadded(oldLen);
  Grow(slot, diff, 256);
  m = *slot;
  TIEHeader* h = HeaderAt(m, off);
  h->Len = int32_t(oldLen + extra);
  m->Len += diff;
  *ieSlot = reinterpret_cast<uint8_t*>(h) + 8;
  return static_cast<uint8_t*>(*ieSlot) + oldLen;
}

// Returns old minus new length, positive when shrinking. Going from 20 to 5 takes the message down
// by 32 - 16 = 16 and returns 15. The capacity is not raised here, so a longer len must already
// fit.
int32_t KerMessSetLastIeLen(KerMess* m, void* ie, uint32_t len) {
  TIEHeader* h = KerIeHeader(ie);
  uint32_t old = uint32_t(h->Len);
  m->Len = m->Len - KerIePadded(old) + KerIePadded(len);
  h->Len = int32_t(len);
  return int32_t(old) - int32_t(len);
}

void KerMessDropLastIe(KerMess* m, void* ie) {
  m->Len -= KerIePadded(uint32_t(KerIeHeader(ie)->Len));
}

void* KerMessAddThreadHandleIe(KerMess** slot, KER_T_HANDLE handle) {
  void* d = KerMessAddIe(slot, &handle, IE_THREAD_HANDLE, sizeof handle);
  (*slot)->Flags |= KER_MESS_F_THREAD_HANDLE_IE;
  return d;
}

// IE_IGNORED as the id marks an empty slot, the state KerStoredIeClear leaves behind.
void* KerMessAddStoredIe(KerMess** slot, const KerStoredIe* stored) {
  if (!stored || stored->id == uint32_t(IE_IGNORED)) return nullptr;
  return KerMessAddIe(slot, stored->data, int32_t(stored->id), stored->len);
}

// The first value is 1. The mask keeps 29 bits, so 0x1FFFFFFF is followed by 0.
uint32_t KerStateCounterNext() {
  return (g_stateCounter.fetch_add(1) + 1) & 0x1FFFFFFF;
}

void* KerMessAddStateCounter(KerMess** slot) {
  uint32_t v = KerStateCounterNext();
  return KerMessAddIe(slot, &v, DBITF_IE_STATE_COUNTER, sizeof v);
}

void* KerMessFindStateCounter(KerMess* m) {
  return KerMessFindIe(m, DBITF_IE_STATE_COUNTER);
}

// ---- inside containers ----

static uint8_t* ChildBase(void* container) {
  return static_cast<uint8_t*>(container);
}
// A container's data is a run of child IEs, so its Len is where the walk ends. Offsets here count
// from the container's own data and no message is needed, which lets these functions work on a
// KerIeDup block as well.
static uint32_t ChildEnd(void* container) {
  return uint32_t(KerIeHeader(container)->Len);
}

void* KerIeFindChild(void* c, int32_t id) {
  return FindIn(ChildBase(c), 0, ChildEnd(c), id, false);
}
void* KerIeFindNextChild(void* c, void* child, int32_t id) {
  return FindIn(ChildBase(c), NextOffset(ChildBase(c), static_cast<uint8_t*>(child)), ChildEnd(c), id, false);
}
void* KerIeFirstChild(void* c) {
  return FindIn(ChildBase(c), 0, ChildEnd(c), 0, true);
}
void* KerIeNextChild(void* c, void* child) {
  return FindIn(ChildBase(c), NextOffset(ChildBase(c), static_cast<uint8_t*>(child)), ChildEnd(c), 0, true);
}
int KerIeFindChildStr(void* c, int32_t id, KerStrSlice* out) {
  return AsStr(KerIeFindChild(c, id), out);
}

// Appends at the end of the message, inside the containers given by slots (outermost first).
static void* AppendNested(KerMess** slot, void** containers[], int n, const void* data, int32_t id,
                          uint32_t len) {
  KerMess* m = *slot;
  uint32_t offs[2];
  // Offsets are taken before Grow, since the container pointers may not survive it.
  for (int i = 0; i < n; ++i) offs[i] = OffsetOf(m, *containers[i]);
  uint32_t need = KerIePadded(len);
  Grow(slot, need, 256);
  m = *slot;
  uint8_t* at = Payload(m) + m->Len;
  WriteHeader(at, id, len);
  if (data && len) memcpy(at + 8, data, len);
  m->Len += need;
  // The child lands at the end of the message, so each container must be the last IE of its level.
  // Lens rise by the padded size, which keeps a container's Len a multiple of 8 and its end level
  // with the message's end: a child of 5 bytes adds 16 to both.
  for (int i = 0; i < n; ++i) {
    TIEHeader* h = HeaderAt(m, offs[i]);
    h->Len += int32_t(need);
    *containers[i] = reinterpret_cast<uint8_t*>(h) + 8;
  }
  return at + 8;
}

void* KerMessAddChildIe(KerMess** slot, void** containerSlot, const void* data, int32_t id, uint32_t len) {
  void** cs[] = {containerSlot};
  return AppendNested(slot, cs, 1, data, id, len);
}

void* KerMessAddGrandchildIe(KerMess** slot, void** outerSlot, void** innerSlot, int32_t id, uint32_t len) {
  void** cs[] = {outerSlot, innerSlot};
  return AppendNested(slot, cs, 2, nullptr, id, len);
}

static uint32_t AppendStr(KerMess** slot, void** cs[], int n, int32_t id, KerStrSlice text) {
  uint32_t len = text.len + 1;
  auto* d = static_cast<char*>(AppendNested(slot, cs, n, nullptr, id, len));
  if (text.len) memcpy(d, text.ptr, text.len);
  d[text.len] = 0;
  return len;
}

uint32_t KerMessAddChildStr(KerMess** slot, void** containerSlot, int32_t id, const char* text) {
  if (!text) return 0;
  void** cs[] = {containerSlot};
  return AppendStr(slot, cs, 1, id, KerStrSliceOfStr(text));
}

uint32_t KerMessAddChildStrSlice(KerMess** slot, void** containerSlot, int32_t id, KerStrSlice text) {
  void** cs[] = {containerSlot};
  return AppendStr(slot, cs, 1, id, text);
}

uint32_t KerMessAddGrandchildStrSlice(KerMess** slot, void** outerSlot, void** innerSlot, int32_t id,
                                      KerStrSlice text) {
  void** cs[] = {outerSlot, innerSlot};
  return AppendStr(slot, cs, 2, id, text);
}

// The container changes by the difference of padded sizes, the child by exact bytes: from 5 to 6
// the container stays as it is. The difference must be worked out before KerMessSetLastIeLen
// overwrites the child's old Len.
int32_t KerMessSetLastChildLen(KerMess* m, void* container, void* child, uint32_t len) {
  uint32_t old = uint32_t(KerIeHeader(child)->Len);
  int32_t diff = int32_t(KerIePadded(len)) - int32_t(KerIePadded(old));
  KerIeHeader(container)->Len += diff;
  return KerMessSetLastIeLen(m, child, len);
}

int32_t KerMessSetLastGrandchildLen(KerMess* m, void* outer, void* inner, void* child, uint32_t len) {
  uint32_t old = uint32_t(KerIeHeader(child)->Len);
  int32_t diff = int32_t(KerIePadded(len)) - int32_t(KerIePadded(old));
  KerIeHeader(outer)->Len += diff;
  KerIeHeader(inner)->Len += diff;
  return KerMessSetLastIeLen(m, child, len);
}

// The child must be the last IE in the container and in the message, because dropping it just
// moves the ends back.
void KerMessDropLastChildIe(KerMess* m, void* container, void* child) {
  KerIeHeader(container)->Len -= int32_t(KerIePadded(uint32_t(KerIeHeader(child)->Len)));
  KerMessDropLastIe(m, child);
}

void KerMessDropLastGrandchildIe(KerMess* m, void* outer, void* inner, void* child) {
  int32_t size = int32_t(KerIePadded(uint32_t(KerIeHeader(child)->Len)));
  KerIeHeader(outer)->Len -= size;
  KerIeHeader(inner)->Len -= size;
  KerMessDropLastIe(m, child);
}

// The block starts with the header, but the result points at the data behind it, like an IE in a
// message. The caller owns it and must release it with KerIeFree, which steps back to the start of
// the block.
void* KerIeDup(const void* ie) {
  if (!ie) return nullptr;
  const TIEHeader* h = KerIeHeader(const_cast<void*>(ie));
  uint32_t padded = KerIePadded(uint32_t(h->Len));
  auto* block = static_cast<uint8_t*>(malloc(padded));
  memcpy(block, h, 8 + uint32_t(h->Len));
  memset(block + 8 + h->Len, 0, padded - 8 - uint32_t(h->Len));
  return block + 8;
}

void KerIeFree(void* ie) {
  if (ie) free(static_cast<uint8_t*>(ie) - 8);
}

// The slot owns its copy. A null ie frees the old copy and leaves the slot null.
void KerIeCloneReplace(void** slot, const void* ie) {
  void* copy = KerIeDup(ie);  // copied first: ie may be the slot's own copy
  KerIeFree(*slot);
  *slot = copy;
}

// Forgets the data pointer without freeing what it points to.
void KerStoredIeClear(KerStoredIe* s) {
  s->id = IE_IGNORED;
  s->len = 0;
  s->data = nullptr;
}

// Gives a block of the same form as KerIeDup, also released with KerIeFree. As it comes from
// calloc, a stored length without data reads as zeros.
void* KerStoredIeDup(const KerStoredIe* s) {
  if (!s || s->id == uint32_t(IE_IGNORED)) return nullptr;
  uint32_t padded = KerIePadded(s->len);
  auto* block = static_cast<uint8_t*>(calloc(1, padded));
  WriteHeader(block, int32_t(s->id), s->len);
  if (s->len && s->data) memcpy(block + 8, s->data, s->len);
  return block + 8;
}

// ---- checks of received payloads ----

static bool CheckLevel(const uint8_t* base, uint32_t len, uint32_t depth, uint32_t maxDepth,
                       int (*isContainer)(int32_t id)) {
  uint32_t o = 0;
  while (o < len) {
    if (len - o < 8) return false;
    const auto* h = reinterpret_cast<const TIEHeader*>(base + o);
    // Must come before the cast to unsigned below, which would turn a negative Len into a huge
    // one.
    if (h->Len < 0) return false;
    uint64_t padded = KerIePadded(uint32_t(h->Len));
    // The padding has to be present too: an IE with Len 5 passes with 16 bytes left and fails with
    // 13.
    if (uint64_t(len - o) < padded) return false;
    // Without isContainer only the top level is checked. Top-level containers already need a
    // maxDepth of 1, so 0 refuses them.
    if (isContainer && isContainer(h->Type)) {
      if (depth + 1 > maxDepth) return false;
      if (!CheckLevel(base + o + 8, uint32_t(h->Len), depth + 1, maxDepth, isContainer)) return false;
    }
    o += uint32_t(padded);
  }
  return true;
}

// Len is compared with Capacity first, so that the walk keeps to bytes the message has. An empty
// message passes.
int KerMessCheckIes(const KerMess* m, uint32_t maxDepth, int (*isContainer)(int32_t id)) {
  if (m->Len > m->Capacity) return 0;
  return CheckLevel(KerMessPayload(const_cast<KerMess*>(m)), m->Len, 0, maxDepth, isContainer) ? 1 : 0;
}

// ---- cursor ----

namespace {
inline void LevelBounds(KerMsgCursor* c, uint32_t* start, uint32_t* end) {
  if (c->depth == 0) {
    *start = 0;
    *end = c->mess->Len;
    return;
  }
  // The stack holds header offsets, not pointers, so open containers survive a re-allocation. The
  // end is worked out from the current Len each time and thus follows edits.
  uint32_t off = uint32_t(c->stack[c->depth]);
  *start = off + 8;
  *end = *start + uint32_t(HeaderAt(c->mess, off)->Len);
}

// stack[1] to stack[depth] are the open containers, outermost first. stack[0] repeats the
// innermost, or is -1 at the top level, and so must be refreshed whenever depth changes.
inline void SetTop(KerMsgCursor* c) {
  c->stack[0] = c->depth ? c->stack[c->depth] : -1;
}

// Grows the message for need more bytes (cursor slack) and keeps the current IE valid.
void CursorGrow(KerMsgCursor* c, uint32_t need) {
  KerMess* m = c->mess;
  if (m->Capacity >= m->Len + need) return;
  // The offset is saved while the old message still exists; -1 stands for no current IE.
  int64_t cur = c->current ? int64_t(OffsetOf(m, c->current)) : -1;
  *c->slot = KerMessReserve(m, m->Len + (need > 256 ? need : 256));
  c->mess = *c->slot;
  if (cur >= 0) c->current = Payload(c->mess) + cur + 8;
}

// Open containers start before the edited place, so their offsets stay right and only their Lens
// change. The edit must therefore lie at the cursor's present level.
void AddToContainers(KerMsgCursor* c, int32_t delta) {
  c->mess->Len = uint32_t(int64_t(c->mess->Len) + delta);
  for (uint32_t i = 1; i <= c->depth; ++i) HeaderAt(c->mess, uint32_t(c->stack[i]))->Len += delta;
}
}  // namespace

// The slot is kept so that growth can hand the new message to its owner. If the message is
// replaced by other means, the cursor must be set up again, as it keeps its own pointer.
void KerMsgCursorInit(KerMsgCursor* c, KerMess** slot) {
  memset(c, 0, sizeof *c);
  c->slot = slot;
  c->mess = *slot;
  c->stack[0] = -1;
}

void KerMsgCursorClear(KerMsgCursor* c) {
  memset(c, 0, sizeof *c);
  c->stack[0] = -1;
}

void* KerMsgCursorContainer(KerMsgCursor* c) {
  return c->depth ? Payload(c->mess) + c->stack[c->depth] + 8 : nullptr;
}

void* KerMsgCursorFirst(KerMsgCursor* c) {
  uint32_t s, e;
  LevelBounds(c, &s, &e);
  c->current = FindIn(Payload(c->mess), s, e, 0, true);
  return c->current;
}

// Past the last IE current becomes null, and further calls return null until a new walk starts.
void* KerMsgCursorNext(KerMsgCursor* c) {
  if (!c->current) return nullptr;
  uint32_t s, e;
  LevelBounds(c, &s, &e);
  c->current =
      FindIn(Payload(c->mess), NextOffset(Payload(c->mess), static_cast<uint8_t*>(c->current)), e, 0, true);
  return c->current;
}

void* KerMsgCursorFind(KerMsgCursor* c, int32_t id) {
  uint32_t s, e;
  LevelBounds(c, &s, &e);
  c->current = FindIn(Payload(c->mess), s, e, id, false);
  return c->current;
}

// Without a current IE the search starts at the beginning of the level. A loop can therefore begin
// with this call, but calling it again after a null result starts over.
void* KerMsgCursorFindNext(KerMsgCursor* c, int32_t id) {
  if (!c->current) return KerMsgCursorFind(c, id);
  uint32_t s, e;
  LevelBounds(c, &s, &e);
  c->current =
      FindIn(Payload(c->mess), NextOffset(Payload(c->mess), static_cast<uint8_t*>(c->current)), e, id, false);
  return c->current;
}

// Clearing current makes the next KerMsgCursorFindNext start with the container's first child.
void KerMsgCursorEnterAt(KerMsgCursor* c, void* container) {
  if (c->depth >= KER_MSG_CURSOR_DEPTH) return;  // deeper nesting is not supported
  c->stack[++c->depth] = int32_t(OffsetOf(c->mess, container));
  SetTop(c);
  c->current = nullptr;
}

void* KerMsgCursorEnter(KerMsgCursor* c, int32_t id) {
  void* ie = KerMsgCursorFind(c, id);
  if (ie) KerMsgCursorEnterAt(c, ie);
  return ie;
}

// Pairs with KerMsgCursorLeave(c, 1), which makes the container just left the current IE:
// alternating the two visits the containers with this id one after another.
void* KerMsgCursorEnterNext(KerMsgCursor* c, int32_t id) {
  void* ie = KerMsgCursorFindNext(c, id);
  if (ie) KerMsgCursorEnterAt(c, ie);
  return ie;
}

void KerMsgCursorLeave(KerMsgCursor* c, int32_t n) {
  if (c->depth == 0) return;
  // At depth 3, n = 1 leads to depth 2, while n = 0 or n = 3 leads to the top level.
  uint32_t target = (n <= 0 || uint32_t(n) >= c->depth) ? 0 : c->depth - uint32_t(n);
  // The container left at the new level becomes the current IE, so a walk can go on after it.
  c->current = Payload(c->mess) + c->stack[target + 1] + 8;
  c->depth = target;
  SetTop(c);
}

// Inserts at the end of the current level, which may be in the middle of the message, and shifts
// what follows. The current IE stays the same.
void* KerMsgCursorAdd(KerMsgCursor* c, const void* data, int32_t id, uint32_t len) {
  uint32_t need = KerIePadded(len);
  bool own = data && Inside(c->mess, data);
  size_t dataOff = own ? size_t(static_cast<const uint8_t*>(data) - reinterpret_cast<uint8_t*>(c->mess)) : 0;
  CursorGrow(c, need);
  if (own) data = reinterpret_cast<uint8_t*>(c->mess) + dataOff;
  uint32_t s, e;
  LevelBounds(c, &s, &e);
  uint8_t* p = Payload(c->mess);
  uint32_t tail = c->mess->Len - e;
  // Data behind the insertion point travels with the tail. With e = 48 and need = 16, a source at
  // payload offset 64 is found at 80 after the memmove below.
  if (own && static_cast<const uint8_t*>(data) >= p + e) data = static_cast<const uint8_t*>(data) + need;
  memmove(p + e + need, p + e, tail);
  AddToContainers(c, int32_t(need));
  // Written only after the tail has moved, or it would overwrite the IE that followed.
  WriteHeader(p + e, id, len);
  if (data && len) memmove(p + e + 8, data, len);
  return p + e + 8;
}

void* KerMsgCursorAddCopy(KerMsgCursor* c, const void* ie) {
  if (!ie) return nullptr;
  const TIEHeader* h = KerIeHeader(const_cast<void*>(ie));
  return KerMsgCursorAdd(c, ie, h->Type, uint32_t(h->Len));
}

void* KerMsgCursorAddStr(KerMsgCursor* c, const char* text, int32_t id) {
  if (!text) return nullptr;
  uint32_t n = uint32_t(strlen(text));
  auto* d = static_cast<char*>(KerMsgCursorAdd(c, nullptr, id, n + 1));
  memcpy(d, text, n);
  d[n] = 0;
  return d;
}

// The container starts with Len 0 and is entered at once. Later adds raise its Len through
// AddToContainers, so leaving it needs no closing step.
void* KerMsgCursorOpen(KerMsgCursor* c, int32_t id) {
  void* ie = KerMsgCursorAdd(c, nullptr, id, 0);
  KerMsgCursorEnterAt(c, ie);
  return ie;
}

// ie must be at the cursor's level, because the open containers shrink by its size. IEs behind it
// move down, so pointers to them have to be found again.
void KerMsgCursorRemove(KerMsgCursor* c, void* ie) {
  uint8_t* p = Payload(c->mess);
  uint32_t o = OffsetOf(c->mess, ie);
  uint32_t size = KerIePadded(uint32_t(HeaderAt(c->mess, o)->Len));
  uint32_t after = o + size;
  memmove(p + o, p + after, c->mess->Len - after);
  AddToContainers(c, -int32_t(size));
  if (c->current == ie) c->current = nullptr;
}

void KerMsgCursorResize(KerMsgCursor* c, void* ie, uint32_t len) {
  uint32_t o = OffsetOf(c->mess, ie);
  uint32_t old = uint32_t(HeaderAt(c->mess, o)->Len);
  int32_t d = int32_t(KerIePadded(len)) - int32_t(KerIePadded(old));
  // If the padded size is unchanged, for example from 5 to 7 bytes, nothing moves and only Len is
  // rewritten.
  if (d != 0) {
    if (d > 0) CursorGrow(c, uint32_t(d));
    uint8_t* p = Payload(c->mess);
    // The first byte behind the IE, from its old length. With o = 32 and a change from 5 to 20
    // bytes, d is 16 and the bytes from 48 on move to 64.
    uint32_t from = o + KerIePadded(old);
    memmove(p + int64_t(from) + d, p + from, c->mess->Len - from);
    AddToContainers(c, d);
  }
  HeaderAt(c->mess, o)->Len = int32_t(len);
}

void KerMsgCursorRemoveContainer(KerMsgCursor* c) {
  if (c->depth == 0) return;
  void* container = Payload(c->mess) + c->stack[c->depth] + 8;
  // The level is left first, so that KerMsgCursorRemove shrinks only the containers around the
  // removed one.
  c->depth--;
  SetTop(c);
  c->current = nullptr;
  KerMsgCursorRemove(c, container);
}

// The data bytes that still fit in one more IE without growth: Capacity 512 and Len 480 give 24.
// The result is negative when not even a header fits.
int32_t KerMsgCursorRoom(KerMsgCursor* c) {
  return int32_t(c->mess->Capacity) - int32_t(c->mess->Len) - 8;
}
