// The pass-through relay subclass shared by the relay tests and benchmark: forwards the queue of
// the other side onto `out` as credit allows.
#pragma once

#include <algorithm>
#include <cstring>

#include "strm/StrmRelay.h"

inline void RelayPassThroughForward(StrmDataPath* out) {
  StrmRelayObj* r = StrmRelayOf(out);
  StrmDataQueue* q = out == &r->Secondary ? &r->PrimaryInput : &r->SecondaryInput;
  for (;;) {
    uint32_t room = std::min(StrmDataPathRxSendable(out), StrmDataPathRxPeerPacketSizeGet(out));
    if (!room) return;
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
