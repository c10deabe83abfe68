// The data queue and the acknowledgement ledger.
#include "zrlib/bus/strm/StrmDataQueue.h"

#include <algorithm>
#include <cstring>

namespace {

// Holds received data messages in order, with a read cursor that runs ahead of their release, and
// keeps a ledger matching bytes taken in with bytes passed on. A pushed message is read in chunks
// or whole while it stays queued; releasing read bytes from the front acknowledges them to the
// owner. List, cursor and the Queued and Unread counts change under the queue's lock, which is
// skipped when null. Acknowledgements run after the lock is left, so the owner may call back into
// the queue. The ledger is separate and is fed only by its own calls.
class Guard {
 public:
  explicit Guard(StrmLock* lock) : lock_(lock) {
    if (lock_) StrmLockEnter(lock_);
  }
  ~Guard() {
    if (lock_) StrmLockLeave(lock_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  StrmLock* lock_;
};

void AckNothing(void*, uint32_t) {}
const StrmDataQueueAckOps kAckNothing{AckNothing};

KerMess* MessOf(KerListNode* node) {
  return static_cast<KerMess*>(node->item);
}

void Acknowledge(StrmDataQueue* q, uint32_t bytes) {
  if (bytes) q->AckOps->Acknowledge(q->Owner, bytes);
}

// Messages taken out of the queue under the lock, released after it.
struct Released {
  KerList list;
  Released() { KerListInit(&list); }
  // Declare a Released before the Guard in the same scope: destruction runs in reverse, so the
  // lock is left before the messages are released.
  ~Released() {
    while (auto* m = static_cast<KerMess*>(KerListPopFront(&list))) KerMessRelease(m);
  }
  // Reuses the message's own link, so the message must already be out of the queue's list.
  void Add(KerMess* m) { KerListPushBack(&list, &m->link); }
};

void ClearCursor(StrmDataQueue* q) {
  if (q->Reader.Message) StrmDataReaderFree(&q->Reader);
  q->ReadSeg = nullptr;
  q->ReadInSeg = 0;
  q->ReadInMess = 0;
}

// The cursor at byte off of the message at node (off below its count; 0 = its start, unindexed).
void Seek(StrmDataQueue* q, KerListNode* node, uint32_t off) {
  // With segments of 100 and 50 bytes, off 120 passes the first and ends at ReadInSeg 20 in the
  // second. Unread is left to the caller.
  ClearCursor(q);
  q->ReadPos = node;
  if (!node || off == 0) return;
  KerMess* m = MessOf(node);
  KerMessAddRef(m);
  StrmDataReaderInit(&q->Reader, m);
  q->ReadInMess = off;
  for (CDRI_S_DATA_SEG* s = StrmDataReaderFirst(&q->Reader); s; s = StrmDataReaderNext(&q->Reader, s)) {
    uint32_t valid = StrmDataSegValid(s);
    if (off < valid) {
      q->ReadSeg = s;
      q->ReadInSeg = off;
      return;
    }
    off -= valid;
  }
}

void PassMessage(StrmDataQueue* q) {
  KerListNode* next = q->ReadPos ? q->ReadPos->next : nullptr;
  Seek(q, next, 0);
}

// Takes a message out of the list and fixes the cursor when it pointed at it.
void Unlink(StrmDataQueue* q, KerMess* m) {
  // The cursor must move first, while the node's next pointer still leads into the queue.
  if (q->ReadPos == &m->link) PassMessage(q);
  KerListRemove(&m->link);
  q->Queued -= StrmDataCount(m);
}

// Releases up to n read bytes from the front: the oldest message whole when it holds no more, else
// n bytes of its front. *progress tells whether anything happened.
uint32_t ReleaseFront(StrmDataQueue* q, uint32_t n, Released* out, bool* progress) {
  *progress = false;
  KerListNode* node = q->Messages.first;
  if (!node) return 0;
  KerMess* m = MessOf(node);
  uint32_t count = StrmDataCount(m);
  if (count <= n) {
    // An empty message that the cursor has not passed yet is kept for its reader.
    if (count == 0 && node == q->ReadPos && q->ReadInMess == 0) return 0;
    Unlink(q, m);
    out->Add(m);
    *progress = true;
    return count;
  }
  if (n == 0) return 0;
  // The cursor has this message indexed, so the bytes are consumed through its reader to keep
  // index and cursor in step.
  if (q->Reader.Message == m) {
    uint32_t left = n;
    while (left) {
      CDRI_S_DATA_SEG* s = StrmDataReaderFirst(&q->Reader);
      if (!s) break;
      uint32_t k = std::min(left, StrmDataSegValid(s));
      bool current = s == q->ReadSeg;
      StrmDataReaderSegConsume(&q->Reader, s, k);
      if (current) {
        if (s->Id == STRM_SEG_NONE) {
          q->ReadSeg = StrmDataReaderFirst(&q->Reader);
          q->ReadInSeg = 0;
        } else {
          // ReadInSeg counts from the first unconsumed byte, which has just moved forward by k.
          q->ReadInSeg -= std::min(q->ReadInSeg, k);
        }
      }
      left -= k;
    }
    n -= left;
    q->ReadInMess -= std::min(q->ReadInMess, n);
  } else {
    // Reached when the cursor has no index on the front message, as when 10 bytes are skipped of a
    // 100-byte message already read to its end.
    n = StrmDataRead(m, nullptr, n);
  }
  q->Queued -= n;
  *progress = n > 0;
  return n;
}

// Bytes read but not yet released; they always lie at the front of the queue, before the cursor.
uint32_t ReadBytes(const StrmDataQueue* q) {
  return q->Queued - q->Unread;
}

}  // namespace

const StrmDataQueueAckOps* StrmDataQueueAckOpsDefault() {
  return &kAckNothing;
}

void StrmDataQueueInit(StrmDataQueue* q, StrmLock* lock) {
  memset(q, 0, sizeof *q);
  q->AckOps = &kAckNothing;
  q->Lock = lock;
  KerListInit(&q->Messages);
}

// Takes over the caller's reference. A malformed message is still queued, but with a count of 0,
// so it is handed out as an empty one.
void StrmDataQueuePush(StrmDataQueue* q, KerMess* m) {
  uint32_t count = 0;
  if (!StrmDataMessMeasure(m, &count)) count = 0;
  StrmDataCountSet(m, count);
  KerListNodeInit(&m->link, m);
  Guard g(q->Lock);
  KerListPushBack(&q->Messages, &m->link);
  q->Queued += count;
  q->Unread += count;
  // A null ReadPos means that everything queued was read, so reading resumes at this message.
  if (!q->ReadPos) q->ReadPos = &m->link;
}

// Returns at most *len bytes from a single segment: a request for 120 over segments of 100 and 50
// yields 100. The message stays queued and the caller gets no reference of its own. Null means
// nothing is left to read; an empty message comes back with null data and length 0.
KerMess* StrmDataQueueReadChunk(StrmDataQueue* q, uint8_t** data, uint32_t* len) {
  uint32_t want = *len;
  *len = 0;
  *data = nullptr;
  Guard g(q->Lock);
  for (;;) {
    if (!q->ReadSeg) {
      KerListNode* node = q->ReadPos;
      if (!node) return nullptr;
      KerMess* m = MessOf(node);
      if (StrmDataCount(m) == 0) {
        PassMessage(q);
        return m;
      }
      if (!q->Reader.Message) {
        KerMessAddRef(m);
        StrmDataReaderInit(&q->Reader, m);
      }
      q->ReadSeg = StrmDataReaderFirst(&q->Reader);
      q->ReadInSeg = 0;
      if (!q->ReadSeg) {
        PassMessage(q);
        return m;
      }
    }
    KerMess* m = q->Reader.Message;
    uint32_t available = StrmDataSegValid(q->ReadSeg) - q->ReadInSeg;
    uint8_t* chunk = StrmDataSegBytes(q->ReadSeg) + q->ReadInSeg;
    uint32_t n;
    if (available > want) {
      n = want;
      q->ReadInSeg += want;
      q->ReadInMess += want;
    } else {
      n = available;
      q->ReadInSeg = 0;
      q->ReadInMess += available;
      q->ReadSeg = StrmDataReaderNext(&q->Reader, q->ReadSeg);
      // This drops the reader's reference, but the chunk stays valid because the list still holds
      // the message.
      if (!q->ReadSeg) PassMessage(q);
    }
    q->Unread -= n;
    if (n == 0 && want != 0) continue;  // an empty segment
    *data = chunk;
    *len = n;
    return m;
  }
}

KerMess* StrmDataQueueReadMess(StrmDataQueue* q) {
  Guard g(q->Lock);
  if (!q->ReadPos) return nullptr;
  KerMess* m = MessOf(q->ReadPos);
  // Only the part not yet read is subtracted: with 30 of 100 bytes read, Unread falls by 70.
  q->Unread -= StrmDataCount(m) - std::min(q->ReadInMess, StrmDataCount(m));
  PassMessage(q);
  return m;
}

uint32_t StrmDataQueueRewindMess(StrmDataQueue* q) {
  Guard g(q->Lock);
  if (q->ReadPos && q->ReadInMess) {
    uint32_t n = q->ReadInMess;
    Seek(q, q->ReadPos, 0);
    q->Unread += n;
    return n;
  }
  // At a message's start, or past the last message, the rewind goes to the one before. An empty
  // one yields 0 although the cursor moved.
  KerListNode* prev = q->ReadPos ? q->ReadPos->prev : q->Messages.last;
  if (!prev) return 0;
  uint32_t n = StrmDataCount(MessOf(prev));
  Seek(q, prev, 0);
  q->Unread += n;
  return n;
}

// Steps back message by message, never into released bytes. With messages of 100 and 50 fully
// read, n = 70 takes back the 50, then 20 more, leaving the cursor at byte 80 of the first.
uint32_t StrmDataQueueUnread(StrmDataQueue* q, uint32_t n) {
  Guard g(q->Lock);
  uint32_t done = 0;
  while (done < n && ReadBytes(q) > 0) {
    if (q->ReadPos && q->ReadInMess) {
      uint32_t k = std::min(n - done, q->ReadInMess);
      Seek(q, q->ReadPos, q->ReadInMess - k);
      q->Unread += k;
      done += k;
      continue;
    }
    KerListNode* prev = q->ReadPos ? q->ReadPos->prev : q->Messages.last;
    if (!prev) break;
    uint32_t count = StrmDataCount(MessOf(prev));
    uint32_t k = std::min(n - done, count);
    Seek(q, prev, count - k);
    q->Unread += k;
    done += k;
  }
  return done;
}

uint32_t StrmDataQueueReleaseRead(StrmDataQueue* q) {
  uint32_t total = 0;
  {
    Released out;
    Guard g(q->Lock);
    bool progress = true;
    while (progress) total += ReleaseFront(q, ReadBytes(q), &out, &progress);
  }
  Acknowledge(q, total);
  return total;
}

// Releases only bytes already read; the reading position does not advance over unread data.
uint32_t StrmDataQueueSkip(StrmDataQueue* q, uint32_t n) {
  uint32_t total = 0;
  {
    Released out;
    Guard g(q->Lock);
    bool progress = true;
    while (progress && total < n) total += ReleaseFront(q, std::min(n - total, ReadBytes(q)), &out, &progress);
  }
  Acknowledge(q, total);
  return total;
}

uint32_t StrmDataQueueReleaseMessages(StrmDataQueue* q, uint32_t count) {
  uint32_t total = 0;
  {
    Released out;
    Guard g(q->Lock);
    bool progress = true;
    // A partly read front message uses up a step too, and the next step then finds nothing to
    // release.
    for (uint32_t i = 0; i < count && progress; ++i) total += ReleaseFront(q, ReadBytes(q), &out, &progress);
  }
  Acknowledge(q, total);
  return total;
}

KerMess* StrmDataQueuePop(StrmDataQueue* q) {
  KerMess* m;
  {
    Guard g(q->Lock);
    KerListNode* node = q->Messages.first;
    if (!node) return nullptr;
    m = MessOf(node);
    Unlink(q, m);
    // Read bytes lie at the front, so the clamp is exact: with 30 read of messages of 100 and 50,
    // Unread goes from 120 to 50.
    q->Unread = std::min(q->Unread, q->Queued);
  }
  Acknowledge(q, StrmDataCount(m));
  return m;
}

uint32_t StrmDataQueueFlush(StrmDataQueue* q) {
  uint32_t total = 0;
  // The lock is retaken for each message, so messages pushed meanwhile are flushed too. MarkSeen
  // is set under the same lock that found the list empty.
  for (;;) {
    KerMess* m;
    {
      Guard g(q->Lock);
      KerListNode* node = q->Messages.first;
      if (!node) {
        q->MarkSeen = q->Mark;
        break;
      }
      m = MessOf(node);
      Unlink(q, m);
      q->Unread = std::min(q->Unread, q->Queued);
    }
    total += StrmDataCount(m);
    KerMessRelease(m);
  }
  Acknowledge(q, total);
  return total;
}

// Empties the list without acknowledging anything to the owner.
void StrmDataQueueDrop(StrmDataQueue* q) {
  Released out;
  Guard g(q->Lock);
  ClearCursor(q);
  q->ReadPos = nullptr;
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&q->Messages))) out.Add(m);
}

// ---- acknowledgement ledger ----

namespace {

StrmAckLedgerSlot* NextSlot(StrmAckLedger* l, StrmAckLedgerSlot* s) {
  return s + 1 == l->RingEnd ? l->Ring : s + 1;
}

void CloseSlotIfFull(StrmAckLedger* l) {
  StrmAckLedgerSlot* c = l->Current;
  // A slot without input stays open, since acknowledging its output would release nothing. With
  // limit 1024 and shift 2, later slots close above 4096, then 16384.
  if (c->Out <= l->Limit || c->In == 0) return;
  StrmAckLedgerSlot* next = NextSlot(l, c);
  if (next == l->Oldest) return;  // ring full: the current slot keeps accumulating
  *next = StrmAckLedgerSlot{0, 0};
  l->Current = next;
  // Saturate rather than wrap: a wrapped limit would close slots far too early.
  l->Limit = l->Limit > (UINT32_MAX >> l->Shift) ? UINT32_MAX : l->Limit << l->Shift;
}

void Restart(StrmAckLedger* l) {
  l->Current = l->Oldest = l->Ring;
  l->Ring[0] = StrmAckLedgerSlot{0, 0};
  l->Limit = l->Granularity;
  l->Acked = 0;
  l->Owed = 0;
}

}  // namespace

void StrmAckLedgerInit(StrmAckLedger* l, void* owner, StrmLock* lock) {
  memset(l, 0, sizeof *l);
  l->Owner = owner;
  l->Lock = lock;
  l->Granularity = 1;
  l->Shift = 2;
  l->RingEnd = l->Ring + STRM_ACK_LEDGER_SLOTS;
  Restart(l);
}

void StrmAckLedgerConfig(StrmAckLedger* l, uint32_t granularity, uint32_t window) {
  Guard g(l->Lock);
  l->Granularity = l->Limit = granularity;
  uint32_t q = granularity ? window / granularity : 0;
  // The floor of log2 of the ratio; q below 2 is handled apart because __builtin_clz(0) is
  // undefined. Window 131072 with granularity 1 gives i = 17 and shift 2; with granularity 1024, i
  // = 7 and shift 1.
  uint32_t i = q < 2 ? 0 : 31u - uint32_t(__builtin_clz(q));
  l->Shift = i < 8 ? 1 : i / 8;
}

void StrmAckLedgerAddIn(StrmAckLedger* l, uint32_t n) {
  Guard g(l->Lock);
  l->Current->In += n;
  l->Owed += n;
  CloseSlotIfFull(l);
}

void StrmAckLedgerAddOut(StrmAckLedger* l, uint32_t n) {
  Guard g(l->Lock);
  l->Current->Out += n;
  CloseSlotIfFull(l);
}

// Input is released by whole slots. For a slot with Out 1000 and In 800, acknowledging 600 returns
// 0; 500 more returns 800 and carries 100 over in Acked.
uint32_t StrmAckLedgerAcked(StrmAckLedger* l, uint32_t n) {
  Guard g(l->Lock);
  l->Acked += n;
  uint32_t released = 0;
  StrmAckLedgerSlot* s = l->Oldest;
  while (l->Acked >= s->Out) {
    l->Acked -= s->Out;
    released += s->In;
    *s = StrmAckLedgerSlot{0, 0};
    // The current slot is emptied but stays in use; stepping past it would put Oldest ahead of
    // Current.
    if (s == l->Current) break;
    l->Limit >>= l->Shift;
    s = NextSlot(l, s);
  }
  l->Oldest = s;
  l->Owed -= std::min(l->Owed, released);
  return released;
}

// Returns the input not yet released, so that the caller can still settle it; granularity and
// shift are kept.
uint32_t StrmAckLedgerReset(StrmAckLedger* l) {
  Guard g(l->Lock);
  uint32_t owed = l->Owed;
  Restart(l);
  return owed;
}
