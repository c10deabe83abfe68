// The pass-through relay subclass shared by the relay tests and benchmark: forwards the queue of
// the other side onto `out` as credit allows. A queued message not yet read into that fits goes on
// as it is; the rest is copied in chunks. Either way the output is counted in the ledger before
// the input it came from is released.
#pragma once

#include <algorithm>
#include <cstring>

#include "zrlib/bus/strm/StrmRelay.h"

// The oldest queued message when nothing of the queue was read yet and it fits in room, taken out
// without acknowledging it (the caller does, after sending it on); else null.
inline KerMess* TakeWholeHead(StrmDataQueue* q, uint32_t room) {
  StrmLockEnter(q->Lock);
  KerMess* head = q->Messages.first ? static_cast<KerMess*>(q->Messages.first->item) : nullptr;
  uint32_t n = head ? StrmDataCount(head) : 0;
  KerMess* taken = nullptr;
  if (n && n <= room && q->Unread == q->Queued) {
    const StrmDataQueueAckOps* ops = q->AckOps;
    q->AckOps = StrmDataQueueAckOpsDefault();
    taken = StrmDataQueuePop(q);
    q->AckOps = ops;
  }
  StrmLockLeave(q->Lock);
  return taken;
}

inline void RelayPassThroughForward(StrmDataPath* out) {
  StrmRelayObj* r = StrmRelayOf(out);
  StrmDataQueue* q = out == &r->Secondary ? &r->PrimaryInput : &r->SecondaryInput;
  for (;;) {
    uint32_t room = std::min(StrmDataPathRxSendable(out), StrmDataPathRxPeerPacketSizeGet(out));
    if (!room) return;
    if (KerMess* whole = TakeWholeHead(q, room)) {
      uint32_t n = StrmDataCount(whole);
      StrmDataPathRxSend(out, whole, STRM_TRACE_NONE);
      q->AckOps->Acknowledge(q->Owner, n);
      continue;
    }
    uint8_t* data;
    uint32_t n = room;
    KerMess* m = StrmDataQueueReadChunk(q, &data, &n);
    if (!m) return;
    if (!n) continue;
    uint8_t* w;
    KerMess* copy = StrmDataPathNewData(out, &w, n, 0);
    memcpy(w, data, n);
    StrmDataPathRxSend(out, copy, STRM_TRACE_NONE);
    StrmDataQueueReleaseRead(q);
  }
}
