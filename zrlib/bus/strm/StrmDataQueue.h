// Helpers of objects that sit between two data paths (relays, codecs, filters, media elements):
//
// StrmDataQueue: a first-in-first-out store of received DATA messages with a read cursor. Bytes
// are first read (the cursor advances, the messages stay) and later released (the messages leave);
// every release reports the released byte count to the owner's Acknowledge callback, which
// normally acknowledges them upstream or feeds a ledger.
//
// StrmAckLedger: acknowledges upstream input only after the downstream peer has acknowledged the
// output made from it, in a ring of eight slots whose size limit grows while data is outstanding
// and shrinks as acknowledgements retire the slots.
//
// Both run under the owning object's lock (null: none) and never block otherwise. The queue calls
// Acknowledge after the lock is released, at most once per operation and only for a nonzero total;
// Flush releases its messages outside the lock. Messages are linked through their own queue links,
// so a queued message must be in no other list. The byte count of a message is its user-data word,
// which Push measures from the segment heads (a message that is not sound counts as empty).
//
//   StrmDataQueueInit(&q, &obj->Lock);  q.Owner = relay; q.AckOps = &kRelayAckOps;
//   KerMessAddRef(m); StrmDataQueuePush(&q, m);
//   while (KerMess* m = StrmDataQueueReadChunk(&q, &data, &(n = room)); n) ...; StrmDataQueueReleaseRead(&q);
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/Strm.h"

struct StrmDataQueueAckOps {
  void (*Acknowledge)(void* owner, uint32_t bytes);
};
// Acknowledge does nothing.
const StrmDataQueueAckOps* StrmDataQueueAckOpsDefault();

struct StrmDataQueue {
  void* Owner;
  const StrmDataQueueAckOps* AckOps;
  StrmLock* Lock;
  KerList Messages;      // oldest first; one reference per message
  KerListNode* ReadPos;  // the oldest message not completely read; null when all were read
  uint32_t Unread;       // data bytes not yet read
  uint32_t Queued;       // data bytes held, read or not
  StrmDataReader Reader;     // index of the message at ReadPos while it is being read
  CDRI_S_DATA_SEG* ReadSeg;  // the segment being read
  uint32_t ReadInSeg;        // bytes of ReadSeg already read
  uint32_t ReadInMess;       // bytes of the message at ReadPos already read
  uint64_t Mark, MarkSeen;   // the owner's; Flush sets MarkSeen = Mark
};

void StrmDataQueueInit(StrmDataQueue* q, StrmLock* lock);
// Takes over the caller's reference.
void StrmDataQueuePush(StrmDataQueue* q, KerMess* m);
// The message at the cursor and, through data and *len (in: at most that many), its next run of
// unread bytes. Null and *len 0 when nothing is left; a message without data bytes is returned once
// with *len 0.
KerMess* StrmDataQueueReadChunk(StrmDataQueue* q, uint8_t** data, uint32_t* len);
// The message at the cursor whole; the cursor moves to the next one. The message stays queued.
KerMess* StrmDataQueueReadMess(StrmDataQueue* q);
// Makes the read part of a partly read message unread again, or else steps back one whole message.
uint32_t StrmDataQueueRewindMess(StrmDataQueue* q);
// Moves the cursor back by up to n read-but-unreleased bytes.
uint32_t StrmDataQueueUnread(StrmDataQueue* q, uint32_t n);
// Releases every byte already read.
uint32_t StrmDataQueueReleaseRead(StrmDataQueue* q);
// Releases up to n bytes already read.
uint32_t StrmDataQueueSkip(StrmDataQueue* q, uint32_t n);
// Up to count rounds of releasing what has been read (one message or its read front per round).
uint32_t StrmDataQueueReleaseMessages(StrmDataQueue* q, uint32_t count);
// Removes the oldest message, read or not, and returns it with the queue's reference.
KerMess* StrmDataQueuePop(StrmDataQueue* q);
// Removes and releases every message; MarkSeen = Mark.
uint32_t StrmDataQueueFlush(StrmDataQueue* q);
// Releases every message without acknowledging anything (teardown of the owner).
void StrmDataQueueDrop(StrmDataQueue* q);

struct StrmAckLedgerSlot {
  uint32_t In;   // upstream bytes taken
  uint32_t Out;  // downstream bytes sent while the slot was current
};
enum : uint32_t { STRM_ACK_LEDGER_SLOTS = 8 };

struct StrmAckLedger {
  void* Owner;
  StrmLock* Lock;
  uint32_t Granularity;
  uint32_t Shift;
  uint32_t Acked;  // downstream acknowledgements not yet matched with a slot
  uint32_t Limit;  // the current slot closes when its Out passes this
  uint32_t Owed;   // upstream bytes taken and not yet returned
  StrmAckLedgerSlot* Current;
  StrmAckLedgerSlot* Oldest;
  StrmAckLedgerSlot* RingEnd;
  StrmAckLedgerSlot Ring[STRM_ACK_LEDGER_SLOTS];
};

void StrmAckLedgerInit(StrmAckLedger* ledger, void* owner, StrmLock* lock);
void StrmAckLedgerConfig(StrmAckLedger* ledger, uint32_t granularity, uint32_t window);
void StrmAckLedgerAddIn(StrmAckLedger* ledger, uint32_t n);
void StrmAckLedgerAddOut(StrmAckLedger* ledger, uint32_t n);
// The upstream bytes that a downstream acknowledgement of n bytes releases.
uint32_t StrmAckLedgerAcked(StrmAckLedger* ledger, uint32_t n);
// Returns every owed byte and starts again from one empty slot.
uint32_t StrmAckLedgerReset(StrmAckLedger* ledger);
