// Receiving trace frames: record heads and bodies, local core numbers, re-injection or the owner.
#include "zrlib/bus/msgb/MsgbTrace.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbInternal.h"
#include "zrlib/core/trace/KerTrace.h"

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

enum : uint32_t { kMapCreate = 0, kMapDelete = 1 };

// The preamble a peer that re-injects records gets: the cores, their names, handles and numbers. A
// peer with CodeCfgFlags TRACE_RX_VIEW_HEAD shows the stream to a viewer and also gets the time zone
// and the version.
constexpr uint32_t kPreambleShort = KER_TRACE_VIEW_INTRO_CORES | KER_TRACE_VIEW_INTRO_CORE_TRACENAME;

// A MSGB_CORE_MAP_ID_MNG record of this node: Action, LocalId, RemoteId, Chan (the channel thread).
void TraceMap(MsgbCoreChan* c, uint32_t action, uint16_t local, uint16_t remote) {
  if (!c->Init.TraceInject && !KerTraceIsOn(KER_TRACE_ID_MSGB_CORE_MAP_ID_MNG)) return;
  uint8_t data[16] = {};
  uint32_t chan = c->ChanThread;
  std::memcpy(data, &action, 4);
  std::memcpy(data + 4, &local, 2);
  std::memcpy(data + 8, &remote, 2);
  std::memcpy(data + 12, &chan, 4);
  Inject(c, 0, KER_TRACE_ID_MSGB_CORE_MAP_ID_MNG, data, sizeof data);
}

void RecordDone(MsgbCoreChan* c) {
  uint16_t local = MsgbTraceMapFind(c, c->TraceRxCore);
  if (!local) local = MsgbTraceMapAdd(c, c->TraceRxCore);
  if (!local) return;  // no number left: the record is dropped
  const std::vector<uint8_t>& rec = c->TraceRxRec;
  Inject(c, local, c->TraceRxId, rec.data(), uint32_t(rec.size()));
  // The peer dropped one of the cores behind it: so do we.
  uint32_t action;
  uint16_t peerLocal;
  if (c->TraceRxId == KER_TRACE_ID_MSGB_CORE_MAP_ID_MNG && rec.size() >= 16) {
    std::memcpy(&action, rec.data(), 4);
    std::memcpy(&peerLocal, rec.data() + 4, 2);
    if (action == kMapDelete && peerLocal != 0) MsgbTraceMapDelete(c, peerLocal);
  }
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

uint16_t MsgbTraceMapFind(MsgbCoreChan* c, uint16_t remote) {
  auto it = c->TraceIdMap.find(remote);
  return it == c->TraceIdMap.end() ? 0 : it->second;
}

uint16_t MsgbTraceMapAdd(MsgbCoreChan* c, uint16_t remote) {
  uint16_t local = MsgbTraceCoreNumberTake();
  if (!local) return 0;
  c->TraceIdMap.emplace(remote, local);
  TraceMap(c, kMapCreate, local, remote);
  return local;
}

void MsgbTraceMapDelete(MsgbCoreChan* c, uint16_t remote) {
  auto it = c->TraceIdMap.find(remote);
  if (it == c->TraceIdMap.end()) return;
  uint16_t local = it->second;
  c->TraceIdMap.erase(it);
  MsgbTraceCoreNumberDrop(local);
  TraceMap(c, kMapDelete, local, remote);
}

void MsgbTraceMapFree(MsgbCoreChan* c) {
  while (!c->TraceIdMap.empty()) MsgbTraceMapDelete(c, c->TraceIdMap.begin()->first);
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

// ---- sending ----

namespace {

void TraceNotice(KerTraceReader*, uint32_t, void* user) {
  auto* c = static_cast<MsgbCoreChan*>(user);
  if (c->TraceQueuedNotice.exchange(1) == 0)
    MsgbChanPost(c, MsgbMngMessAlloc(c, KER_MESS_ENUM_MSGB_MNG_TRACE_RECORD_QUEUED, 0), c->ChanThread);
}

void Append(std::vector<uint8_t>& b, const void* p, size_t n) {
  const auto* u = static_cast<const uint8_t*>(p);
  b.insert(b.end(), u, u + n);
}

uint32_t Slots(const MsgbCoreChan* c) {
  uint32_t size = c->Init.Config.TraceSizeTriger;
  if (size < 256) return 16;
  return std::min<uint32_t>(256, std::max<uint32_t>(16, size / 16));
}

// Packs the next trace frame; false when no record waits.
bool Fill(MsgbCoreChan* c) {
  std::vector<uint8_t>& b = c->TraceTxBuf;
  b.assign(40, 0);
  uint32_t body = 0, count = 0, slots = Slots(c);
  bool more = false;
  // The preamble first: what a stream starts with (description, cores, handles, core numbers).
  while (count < slots && c->TraceHead) {
    KerTraceRec* rec = c->TraceHeadCarry ? c->TraceHeadCarry : KerTraceIntroNext(c->TraceHead);
    c->TraceHeadCarry = nullptr;
    if (!rec) {
      KerTraceIntroFree(c->TraceHead);
      c->TraceHead = nullptr;
      break;
    }
    if (rec->Head.Len >= kMsgbTraceFrameBodyMax) {  // never fits a frame: reported as lost
      ++c->TraceLostSum;
    } else if (body + rec->Head.Len > kMsgbTraceFrameBodyMax) {
      c->TraceHeadCarry = rec;  // the next frame starts with it
      more = true;
      break;
    } else {
      Append(b, &rec->Head, sizeof rec->Head);
      Append(b, KerTraceRecData(rec), rec->Head.Len);
      body += kMsgbTraceRecHeadLen + rec->Head.Len;
      ++count;
    }
    KerTraceRecRelease(rec);
    KerTraceIntroAdvance(c->TraceHead);
  }
  while (count < slots && !more) {
    KerTraceRec* rec = c->TraceCarry;
    uint32_t lost = c->TraceCarryLost;
    uint64_t lostTime = c->TraceCarryLostTime;
    c->TraceCarry = nullptr;
    if (!rec) rec = KerTraceReaderNext(c->TraceReader, &lost, &lostTime);
    if (!rec) break;
    if (rec->Head.Len >= kMsgbTraceFrameBodyMax) {  // never fits a frame: reported as lost
      c->TraceLostSum += lost + 1;
      KerTraceRecRelease(rec);
      continue;
    }
    if (body + rec->Head.Len > kMsgbTraceFrameBodyMax) {
      c->TraceCarry = rec;
      c->TraceCarryLost = lost;
      c->TraceCarryLostTime = lostTime;
      more = true;
      break;
    }
    uint32_t lostAll = lost + c->TraceLostSum;
    if (lostAll) {
      KerTraceRecHead loss{4, 0, 0, lostTime};
      Append(b, &loss, sizeof loss);
      Append(b, &lostAll, 4);
      body += 20;
      c->TraceLostSum = 0;
    }
    Append(b, &rec->Head, sizeof rec->Head);
    Append(b, KerTraceRecData(rec), rec->Head.Len);
    body += kMsgbTraceRecHeadLen + rec->Head.Len;
    KerTraceRecRelease(rec);
    ++count;
  }
  if (count == slots) more = true;
  if (more) TraceNotice(nullptr, 0, c);
  if (body == 0) {
    b.clear();
    return false;
  }
  uint32_t frameLen = body + 40, zero = 0;
  int16_t traceId = -1;
  uint16_t group = KER_MESS_GROUP_MSGB_CHAN, id = KER_MESS_ENUM_MSGB_CHAN_TRACE_RECORD;
  std::memcpy(&b[0], &frameLen, 4);
  std::memcpy(&b[4], &zero, 4);
  b[8] = 1;
  std::memcpy(&b[28], &traceId, 2);
  std::memcpy(&b[32], &group, 2);
  std::memcpy(&b[34], &id, 2);
  std::memcpy(&b[36], &body, 4);
  c->TraceTxPos = 0;
  return true;
}

}  // namespace

void MsgbTraceTxSetup(MsgbCoreChan* c) {
  const auto& cfg = c->Init.Config;
  if (!(cfg.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_TX_ENABLE)) return;
  const bool toOwner = (cfg.CodeCfgFlags | c->PeerCodeCfgFlags) & KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_TO_OWNER;
  if (!(c->PeerDbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE) ||
      ((c->PeerDbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_TX_ENABLE) &&
       (cfg.DbCfgFlags & KER_MSGB_CHAN_DB_CFG_FLAGS_TRACE_RX_ENABLE) && !toOwner))
    MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE);
  if (!(c->RunFlags & KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE) || c->TraceReader) return;
  KerTraceReaderDesc d;
  d.User = c;
  d.Cache = c->Init.TraceCache ? c->Init.TraceCache : KerTraceGlobalCache();
  d.Notify = TraceNotice;
  d.PeriodMs = cfg.TraceTimeTriger;
  d.Threshold = cfg.TraceSizeTriger;
  d.StartAtEnd = 1;
  d.KeepState = 1;  // the state at this point is what the preamble replays
  if (!d.Cache) return;  // no trace in this process
  c->TraceReader = KerTraceReaderCreate(&d);
  if (!c->TraceReader) return;
  c->TraceTxState = 1;
  // A peer that shows the stream to a viewer gets the long preamble, one that re-injects the short.
  const bool viewHead = c->PeerCodeCfgFlags & KER_MSGB_CHAN_CODE_CFG_FLAGS_TRACE_RX_VIEW_HEAD;
  c->TraceHead = KerTraceIntroStart(c->TraceReader, viewHead ? KER_TRACE_VIEW_INTRO_ALL : kPreambleShort);
  TraceNotice(nullptr, 0, c);  // the preamble goes out without waiting for a new record
}

bool MsgbTraceTxBusy(const MsgbCoreChan* c) { return c->TraceTxPos < c->TraceTxBuf.size(); }

size_t MsgbTraceTxBytes(MsgbCoreChan* c, uint8_t* out, size_t max) {
  if (!MsgbTraceTxBusy(c) && (!c->TraceTxState || !Fill(c))) return 0;
  size_t take = std::min(max, c->TraceTxBuf.size() - c->TraceTxPos);
  std::memcpy(out, c->TraceTxBuf.data() + c->TraceTxPos, take);
  c->TraceTxPos += take;
  return take;
}

void MsgbTraceTxStop(MsgbCoreChan* c) {
  if (c->TraceCarry) KerTraceRecRelease(c->TraceCarry);
  c->TraceCarry = nullptr;
  if (c->TraceHeadCarry) KerTraceRecRelease(c->TraceHeadCarry);
  c->TraceHeadCarry = nullptr;
  KerTraceIntroFree(c->TraceHead);
  c->TraceHead = nullptr;
  if (c->TraceReader) KerTraceReaderDestroy(c->TraceReader);
  c->TraceReader = nullptr;
  c->TraceTxState = 0;
  c->TraceTxBuf.clear();
  c->TraceTxPos = 0;
  c->TraceLostSum = 0;
  MsgbChanRunFlags(c, 0, KER_MSGB_CHAN_UNLOCKED_FLAGS_TRACE_TX_ENABLE);
}
