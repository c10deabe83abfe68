// The ZRF receiver: see MediaZrf.h.
#include <algorithm>
#include <cstring>
#include <deque>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/zrf/MediaZrf.h"

namespace {

constexpr int64_t kUnitsPerMs = 10000;
constexpr uint32_t kHeaderBytes = sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_HEADER);
constexpr int32_t kIdleTickMs = 1000;
constexpr int32_t kMaxExpiryMs = 30000;
constexpr uint32_t kMinQueueLimit = 100000;

enum : uint32_t {
  kInputActive = 1,
  kEmptyAsked = 2,
  kStatsOn = 4,
  kStatsDue = 8,
  kPeerIsXmitter = 0x10,
  kFirstFrameSeen = 0x20,
  // The input has been active since the output turned active. Until then an inactive input with an
  // empty queue is a stream that has not started, not one that ended.
  kInputStarted = 0x40,
};

struct Receiver : StrmDualPvdTransObj {
  KerMessTimer* Timer;
  bool TimerArmed;
  int32_t ClockMode;
  int64_t ReleasePeriod;
  int64_t ExpiryPeriod;
  int32_t TickPeriodMs;
  int32_t StatsPeriodMs;
  std::deque<KerMess*>* Queue;  // frames (and reports from a transmitter) in release order
  uint32_t QueuedBytes;
  uint32_t QueueLimit;
  uint32_t Unacked;
  uint32_t AckThreshold;
  int32_t PlaceExpectedSeq;
  uint32_t Flags;
  int32_t LastTickMs;
  int32_t ExpiryAccMs;
  int32_t StatsAccMs;
  MEDIA_S_STREAM_RX_STATS Stats;
  MEDIA_S_JITTER_STATS Jitter;
  uint64_t DelaySumMs;
  uint32_t FrameCount;
  uint32_t Intervals;
  int32_t IntervalLimit;
  int32_t LossExpectedSeq;  // -1: none yet
  int32_t LastReleaseMs;    // -1: none yet
};

Receiver* RxOf(StrmDataPath* p) {
  return static_cast<Receiver*>(StrmDualOf(p));
}
Receiver* RxOfObj(StrmObj* o) {
  return static_cast<Receiver*>(StrmDualOfObj(o));
}
int32_t NowMs() {
  return int32_t(KerNowMs());
}

// The header of a frame: a data message whose first 24 bytes start with "ZRFX". False otherwise.
bool ReadHeader(KerMess* m, CDRI3_S_MEDIA_AUDIO_ZRF_HEADER* h) {
  if (StrmDataCount(m) < kHeaderBytes) return false;
  return StrmDataPeek(m, h, kHeaderBytes) == kHeaderBytes && h->Control == MEDIA_ZRF_CONTROL;
}
uint32_t FrameBytes(KerMess* m) {
  return StrmDataCount(m);
}

// ---- announcements and reports ----

CDRI3_S_MEDIA_AUDIO_ZRF_HEADER Announcement(Receiver* r) {
  int64_t now = MediaZrfNow();
  return CDRI3_S_MEDIA_AUDIO_ZRF_HEADER{MEDIA_ZRF_CONTROL, 0, uint64_t(now), uint64_t(now + r->ExpiryPeriod)};
}

void SendAnnouncement(Receiver* r) {
  StrmDataPath* in = &r->Secondary;
  KER_T_HANDLE peer;
  StrmLockEnter(in->Lock);
  peer = in->TxPeer;
  StrmLockLeave(in->Lock);
  if (!peer) return;
  KerMess* m = KerMessAlloc(64);
  m->Group = in->Group;
  m->Id = KER_MESS_ENUM_CDRI3_XFER_TX_DATA_CTRL;
  CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h = Announcement(r);
  KerMessAddIe(&m, &h, CDRI3_IE_MEDIA_AUDIO_ZRF_HEADER, sizeof h);
  KerMessSendFrom(m, peer, in->OwnHandle);
}

void SendToUser(Receiver* r, int32_t id, const void* data, uint32_t n) {
  KerMess* m = StrmPvdTransNewUserMess(&r->Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddIe(&m, data, id, n);
  StrmPvdTransSendToUser(&r->Trans, m);
}

void SendStats(Receiver* r) {
  KerMess* m = StrmPvdTransNewUserMess(&r->Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddIe(&m, &r->Stats, MEDIA_IE_STREAM_RX_STATS, sizeof r->Stats);
  if (r->ClockMode != MEDIA_E_CLOCK_MODE_OFF) KerMessAddIe(&m, &r->Jitter, MEDIA_IE_JITTER_STATS, sizeof r->Jitter);
  StrmPvdTransSendToUser(&r->Trans, m);
}

// ---- the queue ----

void Flush(Receiver* r) {
  for (KerMess* m : *r->Queue) KerMessRelease(m);
  r->Queue->clear();
  r->QueuedBytes = 0;
  r->Flags &= ~kFirstFrameSeen;
}

void CountSeq(Receiver* r, const CDRI3_S_MEDIA_AUDIO_ZRF_HEADER& h, KerMess* m) {
  if (h.Sequence != r->LossExpectedSeq) {
    r->Stats.Lost++;  // one per gap, whatever its length
    r->Flags |= kStatsDue;
  }
  r->LossExpectedSeq = h.Sequence + 1;
  r->QueuedBytes -= std::min(r->QueuedBytes, FrameBytes(m));
}

void Enqueue(Receiver* r, KerMess* m, const CDRI3_S_MEDIA_AUDIO_ZRF_HEADER& h) {
  std::deque<KerMess*>& q = *r->Queue;
  if ((r->Flags & kPeerIsXmitter) || h.Sequence == r->PlaceExpectedSeq) {
    q.push_back(m);
    r->PlaceExpectedSeq++;
  } else {
    // Out of sequence: before the run of frames with the same PlayTime at the tail.
    size_t at = q.size();
    while (at > 0) {
      CDRI3_S_MEDIA_AUDIO_ZRF_HEADER t;
      if (ReadHeader(q[at - 1], &t) && t.PlayTime == h.PlayTime) {
        --at;
        continue;
      }
      break;
    }
    q.insert(q.begin() + ptrdiff_t(at), m);
    if (at == 0) r->PlaceExpectedSeq = h.Sequence + 1;
  }
  r->QueuedBytes += FrameBytes(m);
  if (!(r->Flags & kFirstFrameSeen)) {
    r->LastTickMs = NowMs();
    r->ExpiryAccMs = 0;
    r->Flags |= kFirstFrameSeen;
    r->LossExpectedSeq = h.Sequence;
  }
}

void CountReleaseJitter(Receiver* r) {
  int32_t t = NowMs();
  if (r->LastReleaseMs != -1) {
    int32_t d = t - r->LastReleaseMs;
    int i = d <= 5 ? 0 : d <= 10 ? 1 : d <= 20 ? 2 : d <= 30 ? 3 : d <= 50 ? 4 : d <= 100 ? 5 : 6;
    r->Jitter.P[i]++;
  }
  r->LastReleaseMs = t;
}

// The frame's audio as a new message behind its header.
void SendAudio(Receiver* r, KerMess* frame) {
  uint32_t n = FrameBytes(frame);
  if (n <= kHeaderBytes) return;
  uint8_t* data;
  KerMess* out = StrmDataPathNewData(&r->Primary, &data, n - kHeaderBytes, 0);
  StrmDataReader reader;
  KerMessAddRef(frame);
  StrmDataReaderInit(&reader, frame);
  StrmDataReaderSkip(&reader, kHeaderBytes);
  StrmDataReaderRead(&reader, n - kHeaderBytes, data);
  StrmDataReaderFree(&reader);
  StrmDataPathRxSend(&r->Primary, out, STRM_TRACE_NONE);
}

void PeriodicWork(Receiver* r) {
  int32_t now = NowMs();
  int32_t elapsed = now - r->LastTickMs;
  r->LastTickMs = now;
  r->ExpiryAccMs += elapsed;
  if (r->ExpiryAccMs >= r->TickPeriodMs) {
    if (!(r->Flags & kPeerIsXmitter)) Flush(r);
    if (r->ClockMode != MEDIA_E_CLOCK_MODE_OFF) SendAnnouncement(r);
    r->ExpiryAccMs = 0;
  }
  if (!(r->Flags & kStatsOn)) return;
  r->StatsAccMs += elapsed;
  if (r->StatsAccMs < r->StatsPeriodMs) return;
  if (!(r->Flags & kStatsDue) && int32_t(++r->Intervals) >= r->IntervalLimit) r->Flags |= kStatsDue;
  if (r->Flags & kStatsDue) {
    if (r->FrameCount) r->Stats.Delay = uint32_t(r->DelaySumMs / r->FrameCount);
    r->DelaySumMs = 0;
    r->FrameCount = 0;
    SendStats(r);
    r->Flags &= ~kStatsDue;
    r->Intervals = 0;
    r->Stats = MEDIA_S_STREAM_RX_STATS{};
  }
  r->StatsAccMs = 0;
}

// Milliseconds until the periodic work has something due: the tick period (queue flush, timing
// announcement) or the statistics period. The timer wakes the receiver then, so that neither period
// is rounded up to the next idle tick (an ExpiryPeriod of 2500 ms would otherwise give an
// announcement every 3000 ms).
int32_t UntilPeriodicWorkDue(const Receiver* r) {
  int32_t due = r->TickPeriodMs - r->ExpiryAccMs;
  if (r->Flags & kStatsOn) due = std::min(due, r->StatsPeriodMs - r->StatsAccMs);
  return due;
}

// The timer's next tick: after ms, or earlier when periodic work falls due first.
void Rearm(Receiver* r, int32_t ms) {
  ms = std::min(ms, UntilPeriodicWorkDue(r));
  if (!r->Timer) {  // made on first use: the object's handle is known by then
    KER_T_HANDLE self = r->Trans.Identity.Handle;
    KerMess* tick = KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 0);
    tick->SrcHandle = tick->DestHandle = self;
    KerMessTimerSpec spec{uint32_t(kIdleTickMs), KER_MESS_TIMER_POST, self, tick};
    r->Timer = KerMessTimerCreate(&spec);
    if (!r->Timer) return;
  }
  KerMessTimerStartPeriod(r->Timer, uint32_t(std::max(ms, 1)));
  r->TimerArmed = true;
}

// Timed release: hands on the frames that are due; the milliseconds until the next one is.
int32_t ReleaseByTime(Receiver* r) {
  std::deque<KerMess*>& q = *r->Queue;
  StrmDataPath* out = &r->Primary;
  while (!q.empty()) {
    KerMess* head = q.front();
    CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h;
    if (!ReadHeader(head, &h)) {  // a report from the transmitter: not played out by time
      q.pop_front();
      KerMessRelease(head);
      continue;
    }
    int64_t wait = MediaZrfReleaseWaitMs(r->ReleasePeriod, int64_t(h.PlayTime), MediaZrfNow());
    if (wait < 2) {
      if (StrmDataPathRxSendable(out) == 0) return kIdleTickMs;
      CountSeq(r, h, head);
      q.pop_front();
      SendAudio(r, head);
      r->ExpiryAccMs = 0;
      CountReleaseJitter(r);
      KerMessRelease(head);
      continue;
    }
    if (r->QueuedBytes < r->QueueLimit) return int32_t(std::min<int64_t>(wait, INT32_MAX));
    CountSeq(r, h, head);  // over the limit: the oldest goes
    q.pop_front();
    KerMessRelease(head);
    r->Stats.Overrun++;
    r->Flags |= kStatsDue;
  }
  return kIdleTickMs;
}

// Unclocked release: hands on every frame that fits into what the output may send.
void ReleaseAsTaken(Receiver* r) {
  std::deque<KerMess*>& q = *r->Queue;
  StrmDataPath* out = &r->Primary;
  while (!q.empty()) {
    KerMess* head = q.front();
    CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h;
    bool frame = ReadHeader(head, &h);
    uint32_t n = frame ? FrameBytes(head) - kHeaderBytes : 0;
    if (n > StrmDataPathRxSendable(out)) break;
    q.pop_front();
    if (frame) {
      CountSeq(r, h, head);
      StrmDataReader reader;
      StrmDataReaderInit(&reader, head);
      StrmDataReaderSkip(&reader, kHeaderBytes);
      head = StrmDataReaderDetach(&reader);
    }
    StrmDataPathRxSend(out, head, STRM_TRACE_NONE);
  }
}

// The end of the stream goes to the user once the input has ended and its last frame has left,
// while the output is active (a request made on an inactive output would stand for the end of its
// next activation's stream).
void AskEmptyOnceDrained(Receiver* r) {
  if ((r->Flags & (kInputStarted | kInputActive)) != kInputStarted) return;
  if (!r->Queue->empty() || (r->Flags & kEmptyAsked)) return;
  if (!StrmDataPathRxIsActive(&r->Primary)) return;
  r->Flags |= kEmptyAsked;
  StrmDataPathRxEmptyReq(&r->Primary, 0);
}

// Whether the output's empty request still stands (made, not yet confirmed): the path drops the
// data sent meanwhile.
bool OutputEndPending(Receiver* r) {
  StrmDataPath* out = &r->Primary;
  StrmLockEnter(out->Lock);
  bool pending = out->RxFlags & CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ;
  StrmLockLeave(out->Lock);
  return pending;
}

// Hands on what is due; runs whenever the output may take data. While the end of an earlier input
// stream is still on its way to the user, frames of the next one wait: the output would drop them.
void Release(Receiver* r) {
  int32_t next = kIdleTickMs;
  if (!OutputEndPending(r)) {
    if (r->ClockMode != MEDIA_E_CLOCK_MODE_OFF)
      next = ReleaseByTime(r);
    else
      ReleaseAsTaken(r);
  }
  PeriodicWork(r);
  AskEmptyOnceDrained(r);
  Rearm(r, next);
}

// ---- output path (primary) ----

int OutActivateOut(StrmDataPath*, KerMess** m) {
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  int32_t start = NowMs();
  KerMessAddChildIe(m, &props, &start, CDRI3_IE_MEDIA_STREAM_START_TIME, sizeof start);
  StrmReqAddStreamTiming(m, &props, MEDIA_E_CLOCK_MODE_UNSYNC, -1);
  return 0;
}

int OutActive(StrmDataPath* p) {
  Receiver* r = RxOf(p);
  r->LossExpectedSeq = -1;
  r->Stats = MEDIA_S_STREAM_RX_STATS{};
  r->Flags &= ~kStatsDue;
  r->DelaySumMs = 0;
  r->FrameCount = 0;
  r->LastTickMs = NowMs();
  r->ExpiryAccMs = r->StatsAccMs = 0;
  r->LastReleaseMs = -1;
  r->Flags &= ~kInputStarted;  // an input that ended in an earlier activation is not this stream's
  Rearm(r, kIdleTickMs);
  StrmDataPathTxActivate(&r->Secondary);  // frames flow only while the output is active
  return 0;
}

int OutInactive(StrmDataPath* p) {
  Receiver* r = RxOf(p);
  StrmDataPathTxDeactivate(&r->Secondary);
  r->TimerArmed = false;
  if (r->Timer) KerMessTimerStop(r->Timer);
  Flush(r);
  return 0;
}

int OutReady(StrmDataPath* p, uint32_t) {
  Release(RxOf(p));
  return 0;
}

int OutEmptyDone(StrmDataPath* p) {
  Receiver* r = RxOf(p);
  KER_T_HANDLE peer;
  StrmLockEnter(p->Lock);
  peer = p->RxPeer;
  StrmLockLeave(p->Lock);
  StrmPvdTransSendRxEmpty(&r->Trans, peer);
  StrmDataPathRxCredit(p, 0);  // frames of a new input stream may be waiting for this
  return 0;
}

// ---- input path (secondary) ----

int InAttached(StrmDataPath* p) {
  CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_STATE s{1};
  SendToUser(RxOf(p), CDRI3_IE_MEDIA_AUDIO_ZRF_RECEIVER_STATE, &s, sizeof s);
  return 0;
}
int InDetached(StrmDataPath* p) {
  CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_STATE s{0};
  SendToUser(RxOf(p), CDRI3_IE_MEDIA_AUDIO_ZRF_RECEIVER_STATE, &s, sizeof s);
  return 0;
}

int InActivateOut(StrmDataPath* p, KerMess** m) {
  Receiver* r = RxOf(p);
  if (r->ClockMode == MEDIA_E_CLOCK_MODE_OFF) return 0;
  CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h = Announcement(r);
  KerMessAddIe(m, &h, CDRI3_IE_MEDIA_AUDIO_ZRF_HEADER, sizeof h);
  return 0;
}

int InActive(StrmDataPath* p) {
  Receiver* r = RxOf(p);
  if (p->TxPeerType == uint32_t(CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER)) r->Flags |= kPeerIsXmitter;
  else r->Flags &= ~kPeerIsXmitter;
  r->Flags &= ~kEmptyAsked;
  r->Flags |= kInputActive | kInputStarted;
  r->Unacked = 0;
  r->PlaceExpectedSeq = -1;
  uint32_t window = StrmDataPathTxWindowGet(p);
  r->AckThreshold = std::max<uint32_t>(window / 2, 1);
  StrmDataPathRxCredit(&r->Primary, 0);
  return 0;
}

int InInactive(StrmDataPath* p) {
  Receiver* r = RxOf(p);
  r->Flags &= ~kInputActive;
  AskEmptyOnceDrained(r);
  return 0;
}

int InData(StrmDataPath* p, KerMess* m) {
  Receiver* r = RxOf(p);
  // Read before the message may leave: an unclocked receiver sends the frame itself on.
  uint32_t bytes = StrmDataCount(m);
  CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h;
  if (ReadHeader(m, &h)) {
    KerMessAddRef(m);
    Enqueue(r, m, h);
    r->Stats.Process++;
    r->FrameCount++;
    r->DelaySumMs += uint64_t(std::max<int64_t>(0, (MediaZrfNow() - int64_t(h.SendTime)) / kUnitsPerMs));
    StrmDataPathRxCredit(&r->Primary, 0);
  } else if (bytes == 0 && (r->Flags & kPeerIsXmitter)) {
    KerMessAddRef(m);
    r->Queue->push_back(m);
    StrmDataPathRxCredit(&r->Primary, 0);
  }
  r->Unacked += bytes;
  if (r->Unacked >= r->AckThreshold) {
    StrmDataPathTxAckSend(p, int32_t(r->Unacked));
    r->Unacked = 0;
  }
  return 0;
}

// ---- the object ----

int ReceiverMessage(StrmObj* o, KerMess* m) {
  if (!MediaElementIsTick(m)) return 0;
  Receiver* r = RxOfObj(o);
  StrmDataPathRxCredit(&r->Primary, 0);
  if (!r->TimerArmed) {
    PeriodicWork(r);
    Rearm(r, kIdleTickMs);
  }
  return 0;
}

int ReceiverDestroy(StrmObj* o) {
  Receiver* r = RxOfObj(o);
  if (r->Timer) {
    KerMessTimerStop(r->Timer);
    KerMessTimerDestroy(r->Timer);
    r->Timer = nullptr;
  }
  if (r->Queue) Flush(r);
  delete r->Queue;
  r->Queue = nullptr;
  return 1;
}

int ReceiverEnable(StrmObj* o) {
  int done = StrmPvdTransObjEnableDual(o);
  StrmDataPathRxActivate(&RxOfObj(o)->Primary);
  return done;
}

std::atomic<uint32_t> g_ready{0};
MediaElementDualClassOps g_ops;

void FillOps(void*) {
  StrmDualPvdClassOpsInit(&g_ops);
  g_ops.Obj.DestroyCheck = ReceiverDestroy;
  g_ops.Obj.Message = ReceiverMessage;
  g_ops.Obj.Enable = ReceiverEnable;
  g_ops.Primary.RxBuildActivate = OutActivateOut;
  g_ops.Primary.RxActive = OutActive;
  g_ops.Primary.RxInactive = OutInactive;
  g_ops.Primary.RxReady = OutReady;
  g_ops.Primary.RxEmptyConfirmed = OutEmptyDone;
  g_ops.Secondary.TxAttached = InAttached;
  g_ops.Secondary.TxDetached = InDetached;
  g_ops.Secondary.TxBuildActivate = InActivateOut;
  g_ops.Secondary.TxActive = InActive;
  g_ops.Secondary.TxInactive = InInactive;
  g_ops.Secondary.TxEmptyRequest = [](StrmDataPath*, int) { return 0; };
  g_ops.Secondary.TxData = InData;
  g_ops.Trans.Open = [](StrmPvdTrans*) { return 1; };
  g_ops.Trans.ChildOpenResult = [](StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) { return 1; };
}

}  // namespace

MediaZrfReceiverTiming MediaZrfReceiverTimingOf(CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG* c) {
  // The corrections are written back into the configuration.
  if (c->ExpiryPeriod > kMaxExpiryMs) c->ExpiryPeriod = kMaxExpiryMs;
  if (c->ExpiryPeriod < c->ReleasePeriod) c->ExpiryPeriod = c->ReleasePeriod + 10;
  MediaZrfReceiverTiming t;
  t.ReleasePeriod = int64_t(c->ReleasePeriod) * kUnitsPerMs;
  t.ExpiryPeriod = int64_t(c->ExpiryPeriod) * kUnitsPerMs;
  t.QueueLimit = std::max<uint32_t>(uint32_t(std::max(c->ExpiryPeriod, 0)) * 1536u, kMinQueueLimit);
  t.TickPeriodMs = std::max(c->ExpiryPeriod, kIdleTickMs);
  return t;
}

int64_t MediaZrfReleaseWaitMs(int64_t releasePeriod, int64_t playTime, int64_t now) {
  return (releasePeriod + playTime - now) / kUnitsPerMs;
}

StrmPvdTrans* MediaZrfReceiverCreate(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER;
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG));
  if (!c || KerIeHeader(c)->Len < int32_t(sizeof *c)) return MediaElementRefuse(resultId, type, MEDIA_E_ZRF_RESULT_NO_CONFIG);
  MediaZrfReceiverTiming timing = MediaZrfReceiverTimingOf(c);
  MediaElementClassOnce(&g_ready, FillOps, nullptr);
  auto* r = static_cast<Receiver*>(StrmDualPvdTransObjCreate(sizeof(Receiver), resource, request, &g_ops));
  if (!r) return nullptr;
  r->ClockMode = c->ClockMode;
  if (c->StatsPeriod != -1) {
    r->Flags |= kStatsOn;
    r->IntervalLimit = 1;
    r->StatsPeriodMs = std::max(c->StatsPeriod, 1);
  } else {
    r->IntervalLimit = -1;
  }
  r->ReleasePeriod = timing.ReleasePeriod;
  r->ExpiryPeriod = timing.ExpiryPeriod;
  r->QueueLimit = timing.QueueLimit;
  r->TickPeriodMs = timing.TickPeriodMs;
  r->Queue = new std::deque<KerMess*>();
  r->LossExpectedSeq = -1;
  r->LastReleaseMs = -1;
  return &r->Trans;
}
