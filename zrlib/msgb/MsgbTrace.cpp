// Receiving trace frames: record heads and bodies, local core numbers, re-injection or the owner.
#include "msgb/MsgbTrace.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "msgb/MsgbCoreChan.h"
#include "msgb/MsgbInternal.h"
#include "trace/ker_trace.h"

namespace {

std::mutex g_numbersLock;
std::vector<uint32_t> g_numbers = std::vector<uint32_t>(16, 0);  // reference counts; entry 0 is ours

void Inject(MsgbCoreChan* c, uint16_t core, uint16_t traceId, const uint8_t* data, uint32_t len) {
  if (c->Init.TraceInject) {
    c->Init.TraceInject(c, core, traceId, data, len);
    return;
  }
  KerTraceRec* rec = KerTraceRecMake(traceId, core, KerTraceNextStamp(), data, len);
  if (rec) KerTraceRecQueue(rec);
}

void RecordDone(MsgbCoreChan* c) {
  uint16_t remote = c->TraceRxCore;
  auto it = c->TraceIdMap.find(remote);
  uint16_t local = 0;
  if (it != c->TraceIdMap.end()) {
    local = it->second;
  } else if ((local = MsgbTraceCoreNumberTake()) != 0) {
    c->TraceIdMap.emplace(remote, local);
  }
  if (local) Inject(c, local, c->TraceRxId, c->TraceRxRec.data(), uint32_t(c->TraceRxRec.size()));
}

void NextRecordOrFrame(MsgbCoreChan* c) {
  c->RxHave = 0;
  if (c->TraceRxLeft == 0) {
    c->RxState = MSGB_RX_FRAME_HEAD;
    c->RxNeed = 12;
  } else if (c->TraceRxLeft < kMsgbTraceRecHeadLen) {
    MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);  // not even a record head left
  } else {
    c->RxState = MSGB_RX_TRACE_REC_HEAD;
    c->RxNeed = kMsgbTraceRecHeadLen;
  }
}

}  // namespace

uint16_t MsgbTraceCoreNumberTake() {
  std::lock_guard<std::mutex> lock(g_numbersLock);
  for (size_t i = 1; i < g_numbers.size(); ++i)
    if (g_numbers[i] == 0) {
      g_numbers[i] = 1;
      return uint16_t(i);
    }
  if (g_numbers.size() + 16 > 0xFFFF) return 0;
  size_t first = g_numbers.size();
  g_numbers.resize(first + 16, 0);
  g_numbers[first] = 1;
  return uint16_t(first);
}

void MsgbTraceCoreNumberDrop(uint16_t number) {
  std::lock_guard<std::mutex> lock(g_numbersLock);
  if (number && number < g_numbers.size() && g_numbers[number]) --g_numbers[number];
}

void MsgbTraceMapFree(MsgbCoreChan* c) {
  for (auto& [remote, local] : c->TraceIdMap) MsgbTraceCoreNumberDrop(local);
  c->TraceIdMap.clear();
}

void MsgbTraceRxBegin(MsgbCoreChan* c, uint32_t bodyLen) {
  c->TraceRxLeft = bodyLen;
  c->RxState = MSGB_RX_TRACE_HEAD;
  c->RxHave = 0;
  c->RxNeed = 28;  // the rest of the frame head, not used
}

size_t MsgbTraceRxBytes(MsgbCoreChan* c, const uint8_t* data, size_t n) {
  size_t take = std::min<size_t>(n, c->RxNeed - c->RxHave);
  switch (c->RxState) {
    case MSGB_RX_TRACE_HEAD:
      c->RxHave += uint32_t(take);
      if (c->RxHave == c->RxNeed) NextRecordOrFrame(c);
      return take;
    case MSGB_RX_TRACE_REC_HEAD:
      std::memcpy(c->Scratch + c->RxHave, data, take);
      c->RxHave += uint32_t(take);
      if (c->RxHave == c->RxNeed) {
        KerTraceRecHead head;
        std::memcpy(&head, c->Scratch, sizeof head);
        // A record longer than what is left of its frame would run into the next frame.
        if (head.Len > c->TraceRxLeft - kMsgbTraceRecHeadLen) {
          MsgbChanFail(c, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
          return take;
        }
        c->TraceRxLeft -= kMsgbTraceRecHeadLen + head.Len;
        c->TraceRxCore = head.CoreId;
        c->TraceRxId = head.TraceId;
        c->TraceRxRec.resize(head.Len);
        c->RxHave = 0;
        c->RxNeed = head.Len;
        c->RxState = MSGB_RX_TRACE_REC_BODY;
        if (head.Len == 0) {
          RecordDone(c);
          NextRecordOrFrame(c);
        }
      }
      return take;
    case MSGB_RX_TRACE_REC_BODY:
      std::memcpy(c->TraceRxRec.data() + c->RxHave, data, take);
      c->RxHave += uint32_t(take);
      if (c->RxHave == c->RxNeed) {
        RecordDone(c);
        NextRecordOrFrame(c);
      }
      return take;
    default:
      return n;
  }
}

void MsgbTraceToOwner(MsgbCoreChan* c, KerMess* m) {
  if (!c->Init.Owner) {
    KerMessRelease(m);
    return;
  }
  KerMess* n = MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_TRACE_RECORD, m->Len + 16);
  // The records as they came become one field, with the channel field behind it.
  n->Len = 0;
  KerMessAddIe(&n, KerMessPayload(m), KER_MSGB_IE_TRACE_DATA, m->Len);
  KER_MSGB_S_CHAN_DESC d{c->ChanThread};
  KerMessAddIe(&n, &d, KER_MSGB_IE_CHAN_DESC, sizeof d);
  n->TraceId = KER_TRACE_ID_NONE;
  KerMessRelease(m);
  MsgbChanNotifyOwner(c, n);
}
