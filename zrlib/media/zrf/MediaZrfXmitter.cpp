// The ZRF transmitter: see MediaZrf.h.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/zrf/MediaZrf.h"

namespace {

// Times and durations here count 100 ns steps, so 10000 make a millisecond.
constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr uint32_t kHeaderBytes = sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_HEADER);
// The input keeps pace while the stream time is within 6 us of the wall clock and loses it from
// 12 us on.
constexpr int64_t kSyncThreshold = 60, kUnsyncThreshold = 120;

struct Xmitter;

// One queued input message: the message stays as it arrived, indexed by its reader.
struct Packet {
  // Bytes is the whole message and Units its whole sample frames. Time is the stream time of the
  // first unit, and Seq is the arrival number that outputs use to follow the queue.
  StrmDataReader Reader;
  int64_t Time;
  int64_t Duration;
  uint32_t Seq;
  uint32_t Units;
  uint32_t Bytes;
};

// One link of the hub, either the single input or an output. Base must stay first because hooks
// cast between it and the port. CreatePort zeroes the block, so InTime is false until a receiver
// announcement passes through SetTiming.
struct XPort {
  StrmMultiChild Base;
  Xmitter* X;
  bool IsInput;
  int64_t WallReport;
  int64_t Position;   // stream time the output continues from
  int64_t Allowance;  // how far behind the wall clock the receiver takes frames
  uint32_t Consumed;  // units of the current packet already sent
  // ExpectedSeq counts queued input packets, while FrameSeq numbers the frames sent on this
  // output. The two are unrelated.
  int32_t ExpectedSeq;
  int32_t FrameSeq;
  // True once a queued packet has been picked for this output. FindPacket then goes on by packet
  // number instead of by time.
  bool Following;
  bool InTime;
  int64_t ContinuityJitter;
};

using PacketTree = std::multimap<int64_t, Packet*>;

// Fans one audio input out to many outputs. With TimeWindow 0 each message goes straight to the
// active outputs through SendDirect. Otherwise Input stamps it, puts it in Tree, and SendQueued
// serves each output from its own position, so outputs may lag by different amounts until
// TrimWindow drops the packet.
struct Xmitter {
  StrmMultiObj Base;
  XPort* Input;
  // An output waits in Idle until its path turns active and returns there when it turns inactive.
  // The containers are held by pointer because the object is created by size alone; XmitterDestroy
  // deletes them.
  std::vector<XPort*>* Idle;
  std::vector<XPort*>* Active;
  int32_t ClockMode;
  uint32_t BytesPerSecond;
  uint32_t EquivalentFrameSize;
  uint32_t FrameBytes;
  int64_t TimeWindow;
  int64_t ContinuityJitter;
  int64_t WallClockPeriod;  // -1: none
  std::vector<Packet*>* Free;
  PacketTree* Tree;
  uint32_t QueuedBytes;
  // The part of the last duration division that did not make a full 100 ns, carried into the next
  // packet.
  uint64_t DurationRemainder;
  int64_t StreamTime;  // the time the next input message gets
  int64_t NewestTime;
  int64_t OldestTime;
  bool InputActive;
  uint32_t PacketCounter;
  bool Synced;
};
static_assert(offsetof(Xmitter, Base) == 0);
static_assert(offsetof(XPort, Base) == 0);

XPort* PortOf(StrmDataPath* path) {
  return reinterpret_cast<XPort*>(path->Owner);
}
Xmitter* XmitterOf(StrmObj* o) {
  return reinterpret_cast<Xmitter*>(o);
}

// Does nothing when the port is not listed. The null check covers a port that goes after
// XmitterDestroy has cleared the lists.
void Leave(std::vector<XPort*>* list, XPort* p) {
  if (list) list->erase(std::remove(list->begin(), list->end(), p), list->end());
}

// ---- reports ----

void SendStats(Xmitter* x, int32_t state, int64_t shift) {
  KerMess* m = StrmPvdTransNewUserMess(&x->Base.Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  // The division drops fractions of a millisecond: a shift of 120 steps (12 us) is reported as 0,
  // one of 25000 as 2.
  CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_STATS s{state, int32_t(shift / kUnitsPerMs)};
  KerMessAddIe(&m, &s, CDRI3_IE_MEDIA_AUDIO_ZRF_XMITTER_STATS, sizeof s);
  StrmPvdTransSendToUser(&x->Base.Trans, m);
}

// The output is named by the handle of its link's peer.
void SendIoStats(XPort* out, int32_t state, int64_t now) {
  Xmitter* x = out->X;
  KerMess* m = StrmPvdTransNewUserMess(&x->Base.Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddThreadHandleIe(&m, out->Base.Path.RxPeer);
  // The first figure is how far this output lags behind the wall clock, the second the age of the
  // newest input packet.
  CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_IO_STATS s{state, int32_t((now - out->Position) / kUnitsPerMs),
                                             int32_t((now - x->NewestTime) / kUnitsPerMs)};
  KerMessAddIe(&m, &s, CDRI3_IE_MEDIA_AUDIO_ZRF_XMITTER_IO_STATS, sizeof s);
  StrmPvdTransSendToUser(&x->Base.Trans, m);
}

// An in-band stream report: a data message without audio.
void SendReport(XPort* out, int32_t event, int64_t wallClock) {
  StrmDataPath* p = &out->Base.Path;
  KerMess* m = StrmDataPathAllocMess(p, 64);
  MEDIA_S_STREAM_REPORT r{event, uint64_t(wallClock), 0};
  KerMessAddIe(&m, &r, MEDIA_IE_STREAM_REPORT, sizeof r);
  StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
}

// ---- packets ----

void PacketRelease(Xmitter* x, PacketTree::iterator it) {
  Packet* pk = it->second;
  // Capped at zero because ResetClock may have cleared the count while packets were still queued.
  x->QueuedBytes -= std::min(x->QueuedBytes, pk->Bytes);
  x->Tree->erase(it);
  StrmDataReaderFree(&pk->Reader);
  // The struct is kept for Input to reuse; only XmitterDestroy frees it.
  x->Free->push_back(pk);
}

void ReleaseAll(Xmitter* x) {
  while (!x->Tree->empty()) PacketRelease(x, x->Tree->begin());
}

// Leaves the queue, the packet counter and the outputs' positions alone. A caller that wants an
// empty queue runs ReleaseAll first.
void ResetClock(Xmitter* x) {
  x->StreamTime = x->NewestTime = x->OldestTime = MediaZrfNow();
  x->QueuedBytes = 0;
  x->DurationRemainder = 0;
}

// Unit measures: a unit is one sample frame.
int64_t UnitsToTime(const Packet* pk, uint32_t k) {
  // For a 10 ms packet (100000 steps) of 480 units, unit 240 starts 50000 steps in.
  return pk->Units ? int64_t(k) * pk->Duration / pk->Units : 0;
}
uint32_t UnitsToBytes(const Xmitter* x, const Packet* pk, uint32_t k) {
  return std::min(k * x->FrameBytes, pk->Bytes);
}
// Units of the packet from `consumed` on that fit into room bytes.
uint32_t UnitsThatFit(const Xmitter* x, const Packet* pk, uint32_t room, uint32_t consumed) {
  // Needs consumed <= Units, or the subtraction wraps. The result is rounded down to whole units:
  // 1000 bytes of room with 6-byte units give 166.
  uint64_t left = uint64_t(pk->Units - consumed) * x->FrameBytes;
  return uint32_t(std::min<uint64_t>(left, room) / x->FrameBytes);
}

// Copies n bytes from offset `from` of the packet's message.
void CopyOut(Packet* pk, uint32_t from, uint32_t n, uint8_t* to) {
  // Segments wholly before the offset are skipped and their length taken off it. With segments of
  // 100 and 200 bytes, offset 150 and n 60, the first is passed over and 60 bytes are copied from
  // byte 50 of the second.
  for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&pk->Reader); seg && n; seg = StrmDataReaderNext(&pk->Reader, seg)) {
    uint32_t len = StrmDataSegValid(seg);
    if (from >= len) {
      from -= len;
      continue;
    }
    uint32_t c = std::min(len - from, n);
    memcpy(to, StrmDataSegBytes(seg) + from, c);
    to += c;
    n -= c;
    from = 0;
  }
}

// ---- frames ----

struct Frame {
  // A null Message means no frame is open. FrameFinish returns to that state, so one Frame can be
  // opened again and again.
  KerMess* Message = nullptr;
  CDRI_S_DATA_SEG* Seg = nullptr;
  uint32_t Capacity = 0;  // audio bytes it may hold
  uint32_t Used = 0;
};

void FrameOpen(StrmDataPath* p, Frame* f, uint32_t capacity, int64_t playTime) {
  f->Message = StrmDataPathNewDataMess(p, &f->Seg, kHeaderBytes + capacity, 0);
  f->Capacity = capacity;
  f->Used = 0;
  // Only the play time is known now. Sequence and SendTime stay 0 until FrameFinish fills them in.
  CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h{MEDIA_ZRF_CONTROL, 0, 0, uint64_t(playTime)};
  memcpy(StrmDataSegBytes(f->Seg), &h, sizeof h);
}

void FrameFinish(XPort* out, Frame* f, int64_t now) {
  if (!f->Message) return;
  // The segment was sized for the full capacity, so it is cut to the audio really written before
  // it is sent.
  StrmDataSegSetLen(f->Message, f->Seg, kHeaderBytes + f->Used);
  auto* h = reinterpret_cast<CDRI3_S_MEDIA_AUDIO_ZRF_HEADER*>(StrmDataSegBytes(f->Seg));
  h->Sequence = out->FrameSeq++;
  h->SendTime = uint64_t(now);
  StrmDataPathRxSend(&out->Base.Path, f->Message, STRM_TRACE_NONE);
  f->Message = nullptr;
}

// Skips one frame number so that the receiver can see the break: after frame 7 the next one sent
// is 9. Clearing Consumed makes the output start at the beginning of whichever packet comes next,
// unless the caller sets it again.
void Discontinuity(XPort* out, bool report) {
  out->FrameSeq++;
  out->Consumed = 0;
  if (report) SendReport(out, MEDIA_E_STREAM_REPORT_EVENT_RESYNC, 0);
}

// ---- serving an output from the queue ----

// The packet the output continues with; end() when it has to wait for newer input.
PacketTree::iterator FindPacket(Xmitter* x, XPort* out) {
  PacketTree& tree = *x->Tree;
  // Finds the last packet starting at or before the position. With packets at 0, 100 and 200 and
  // position 150, upper_bound gives 200 and the step back gives 100.
  auto it = tree.upper_bound(out->Position);
  if (it == tree.begin()) {  // the position lies before every packet
    Discontinuity(out, false);
    return tree.begin();
  }
  --it;
  // An output already under way looks for the packet number it expects. On an exact match Consumed
  // is kept, so a half-sent packet goes on where it stopped; a higher number means packets were
  // missed.
  if (out->Following) {
    for (auto at = it; at != tree.end(); ++at) {
      // The signed difference keeps the order right when the counter wraps: number 2 against
      // expected 0xFFFFFFFF is 3 ahead.
      int32_t ahead = int32_t(at->second->Seq - uint32_t(out->ExpectedSeq));
      if (ahead >= 0) {
        if (ahead != 0) Discontinuity(out, false);
        return at;
      }
    }
    // Everything queued was already sent. The output is set to follow the newest packet, and the
    // caller sends nothing until more input arrives.
    Packet* newest = std::prev(tree.end())->second;
    out->Consumed = 0;
    out->ExpectedSeq = int32_t(newest->Seq + 1);
    out->Position = newest->Time + newest->Duration;
    return tree.end();
  }
  Packet* pk = it->second;
  // The first pick goes by time and may start inside a packet, rounded down to a unit. With 480
  // units lasting 100000 steps and a position 50000 in, 240 units are skipped.
  int64_t into = out->Position - pk->Time;
  if (pk->Duration > 0 && into >= 0 && into * pk->Units / pk->Duration < pk->Units) {
    out->Consumed = uint32_t(into * pk->Units / pk->Duration);
    return it;
  }
  // The position lies past the end of this packet. The next one is taken from its start or, if
  // none is queued, this one is.
  auto next = std::next(it);
  Discontinuity(out, false);
  return next != tree.end() ? next : it;
}

// Sends as much of the queue as credit allows. It may be called at any time, for all progress is
// kept in the port: a call that stops early is continued by the next one.
void SendQueued(XPort* out, int64_t now) {
  Xmitter* x = out->X;
  if (!out->InTime || x->Tree->empty()) return;
  // An output that fell too far behind is stopped here and stays stopped until a new announcement
  // lets SetTiming turn InTime on again. An Allowance of INT64_MAX switches the limit off.
  if (now - out->Position > out->Allowance) {
    SendIoStats(out, MEDIA_E_CLOCK_MODE_UNSYNC, now);
    out->InTime = false;
    return;
  }
  StrmDataPath* path = &out->Base.Path;
  Frame f;
  for (auto it = FindPacket(x, out); it != x->Tree->end(); ++it) {
    Packet* pk = it->second;
    // Recorded before anything is sent, so that a return for lack of credit leaves the port
    // pointing at this packet, with Consumed telling how far into it.
    out->Following = true;
    out->ExpectedSeq = int32_t(pk->Seq);
    out->Position = pk->Time;
    while (out->Consumed < pk->Units) {
      // The frame outlives the packet loop, so one frame may hold the end of one packet and the
      // start of the next. Its play time is that of its first unit. The returns below happen only
      // with no frame open, so no copied audio is lost.
      if (!f.Message) {
        uint32_t room = StrmDataPathRxSendable(path);
        if (room <= kHeaderBytes) return;
        if (UnitsThatFit(x, pk, room - kHeaderBytes, out->Consumed) == 0) return;
        FrameOpen(path, &f, room - kHeaderBytes, pk->Time + UnitsToTime(pk, out->Consumed));
      }
      uint32_t k = UnitsThatFit(x, pk, f.Capacity - f.Used, out->Consumed);
      // The open frame has no room for another unit: it is sent, and the next round opens a new
      // one for the same packet.
      if (k == 0) {
        FrameFinish(out, &f, now);
        continue;
      }
      uint32_t from = UnitsToBytes(x, pk, out->Consumed);
      uint32_t n = k * x->FrameBytes;
      CopyOut(pk, from, n, StrmDataSegBytes(f.Seg) + kHeaderBytes + f.Used);
      f.Used += n;
      out->Consumed += k;
    }
    out->Consumed = 0;
    out->ExpectedSeq = int32_t(pk->Seq + 1);
    out->Position = pk->Time + pk->Duration;
  }
  // Sends the last frame even if partly filled, rather than waiting for more input.
  FrameFinish(out, &f, now);
}

// ---- pass-through ----

void SendDirect(XPort* out, KerMess* m, int64_t now) {
  Xmitter* x = out->X;
  StrmDataPath* path = &out->Base.Path;
  // Due only when more than a period has passed since the last report. It goes out ahead of the
  // audio.
  if (x->WallClockPeriod >= 0 && now - out->WallReport > x->WallClockPeriod) {
    SendReport(out, MEDIA_E_STREAM_REPORT_EVENT_WALL_CLOCK, now);
    out->WallReport = now;
  }
  uint32_t total = StrmDataCount(m);
  // A flat copy lets a frame be cut at any byte, whatever the message's segments are.
  std::vector<uint8_t> audio(total);
  total = StrmDataPeek(m, audio.data(), total);
  for (uint32_t at = 0; at < total;) {
    uint32_t n = total - at;
    uint32_t room = StrmDataPathRxSendable(path);
    if (room < n + kHeaderBytes) {
      if (room < kHeaderBytes + 1) {
        Discontinuity(out, true);  // the rest of the message is dropped
        return;
      }
      // With 500 bytes left and room for 124, this frame takes 100 behind the 24-byte header and
      // the loop goes on with 400.
      n = room - kHeaderBytes;
    }
    Frame f;
    // Play time and send time are both now in this mode, also for the later pieces of a split
    // message.
    FrameOpen(path, &f, n, now);
    memcpy(StrmDataSegBytes(f.Seg) + kHeaderBytes, audio.data() + at, n);
    f.Used = n;
    FrameFinish(out, &f, now);
    at += n;
  }
}

// ---- input ----

void ReadStartTime(Xmitter* x, KerMess* m) {
  auto* start = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_MEDIA_STREAM_START_TIME, sizeof(int32_t)));
  if (!start) return;
  // The start time is in milliseconds of the KerNowMs clock, so only its distance from now is
  // carried over: start 5000 at 4800 puts the stream time 200 ms, or 2000000 steps, ahead. Without
  // the element the stream time stays as it is.
  int32_t ahead = *start - int32_t(KerNowMs());
  x->StreamTime = MediaZrfNow() + int64_t(ahead) * kUnitsPerMs;
}

// Drops packets that start a full window or more before the newest arrival. With a 200 ms window
// and the newest at 1000 ms, one at 800 goes and one at 810 stays.
void TrimWindow(Xmitter* x) {
  while (!x->Tree->empty()) {
    auto oldest = x->Tree->begin();
    x->OldestTime = oldest->second->Time;
    if (x->NewestTime - oldest->second->Time < x->TimeWindow) return;
    PacketRelease(x, oldest);
  }
  ResetClock(x);
}

void Input(Xmitter* x, StrmDataPath* in, KerMess* m) {
  uint32_t bytes = StrmDataCount(m);
  // A message without audio can only set the start time. It is neither acknowledged nor queued.
  if (bytes == 0) {
    ReadStartTime(x, m);
    return;
  }
  StrmDataPathTxAckSend(in, int32_t(bytes));  // the input is never held back
  int64_t now = MediaZrfNow();
  if (x->TimeWindow == 0) {
    // Works on a copy, so that a port changing lists during the sends does not upset the loop.
    std::vector<XPort*> outs = *x->Active;
    for (XPort* out : outs) SendDirect(out, m, now);
    return;
  }
  Packet* pk;
  if (x->Free->empty()) {
    pk = static_cast<Packet*>(calloc(1, sizeof(Packet)));
    if (!pk) abort();
  } else {
    pk = x->Free->back();
    x->Free->pop_back();
  }
  // The queue keeps the message after this call returns, so it needs a reference of its own.
  KerMessAddRef(m);
  StrmDataReaderInit(&pk->Reader, m);
  pk->Bytes = StrmDataReaderTotal(&pk->Reader);
  pk->Units = pk->Bytes / x->FrameBytes;
  if (pk->Units == 0) {  // nothing a unit covers: no effect on the stream time
    StrmDataReaderFree(&pk->Reader);
    x->Free->push_back(pk);
    return;
  }
  // The remainder keeps rounding from adding up. At 176400 bytes per second a 4-byte packet lasts
  // 226 steps with 133600 left over; the next then gets 227, with 90800 left.
  uint64_t d = uint64_t(pk->Bytes) * kUnitsPerSecond + x->DurationRemainder;
  pk->Duration = int64_t(d / x->BytesPerSecond);
  x->DurationRemainder = d % x->BytesPerSecond;
  // Numbered only once the packet is sure to be queued, so a message too short for a unit leaves
  // no gap for the outputs.
  pk->Seq = x->PacketCounter++;
  pk->Time = x->StreamTime;
  x->StreamTime += pk->Duration;
  x->NewestTime = pk->Time;
  x->QueuedBytes += pk->Bytes;
  // Compares the wall clock with the end of this packet, as StreamTime has already moved on.
  // Between the thresholds the state is kept, so a shift of 90 neither gains nor loses sync and
  // reports do not flap.
  int64_t shift = std::abs(now - x->StreamTime);
  if (shift > kSyncThreshold) {
    if (shift >= kUnsyncThreshold && x->Synced) {
      x->Synced = false;
      SendStats(x, MEDIA_E_CLOCK_MODE_UNSYNC, shift);
    }
  } else if (!x->Synced) {
    x->Synced = true;
    SendStats(x, MEDIA_E_CLOCK_MODE_SYNC, shift);
  }
  x->Tree->emplace(pk->Time, pk);
  std::vector<XPort*> outs = *x->Active;
  for (XPort* out : outs) SendQueued(out, now);
  // Trimming comes after the outputs were served, so they get a last chance at packets about to
  // leave the window.
  TrimWindow(x);
}

// ---- receiver announcements ----

void SetTiming(XPort* out, int64_t now, int64_t playTime, int64_t sendTime) {
  // Play time minus send time is the receiver's buffer. Equal times mean no limit.
  out->Allowance = playTime == sendTime ? INT64_MAX : playTime - sendTime;
  // Leaving Following makes FindPacket search by the new position; a stream already under way also
  // shows the receiver a gap.
  if (out->Following) Discontinuity(out, false);
  out->Following = false;
  out->Position = sendTime;
  // Sent at 1000 ms to play at 1200 gives 200 ms: at 1150 the output is in time, at 1250 it is
  // not. Statistics go out only when the state changes.
  if (out->Allowance < now - sendTime) {
    if (out->InTime) SendIoStats(out, MEDIA_E_CLOCK_MODE_UNSYNC, now);
    out->InTime = false;
  } else {
    if (!out->InTime) SendIoStats(out, MEDIA_E_CLOCK_MODE_SYNC, now);
    out->InTime = true;
  }
}

void SetTimingFrom(XPort* out, KerMess* m) {
  int64_t now = MediaZrfNow();
  auto* h = static_cast<CDRI3_S_MEDIA_AUDIO_ZRF_HEADER*>(
      StrmMessFindSized(m, CDRI3_IE_MEDIA_AUDIO_ZRF_HEADER, sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_HEADER)));
  // Without a header the output starts at the present moment and has no lag limit.
  if (h) SetTiming(out, now, int64_t(h->PlayTime), int64_t(h->SendTime));
  else SetTiming(out, now, now, now);
}

// ---- port hooks ----

int OutPeerActivate(StrmDataPath* path, KerMess* m) {
  XPort* out = PortOf(path);
  // The counters are cleared before SetTimingFrom, which sets the final position and may itself
  // advance FrameSeq.
  out->ExpectedSeq = 0;
  out->FrameSeq = 0;
  out->Position = 0;
  out->Consumed = 0;
  SetTimingFrom(out, m);
  return 0;
}

int OutActive(StrmDataPath* path) {
  XPort* out = PortOf(path);
  Leave(out->X->Idle, out);
  out->X->Active->push_back(out);
  // Starts the period now, so the first wall-clock report is not due at once.
  out->WallReport = MediaZrfNow();
  SendReport(out, MEDIA_E_STREAM_REPORT_EVENT_RESYNC, 0);
  // Credit that came before the output turned active was passed over: a queued-mode output goes
  // on now, for the input may already have sent all it has.
  if (out->X->TimeWindow != 0) SendQueued(out, MediaZrfNow());
  return 0;
}

int OutInactive(StrmDataPath* path) {
  XPort* out = PortOf(path);
  Leave(out->X->Active, out);
  // Leaving Idle as well before the push keeps the port from being listed twice.
  Leave(out->X->Idle, out);
  out->X->Idle->push_back(out);
  return 0;
}

// A queued-mode output goes on from its position at once when it may, so that the end of a stream
// does not wait for input that no longer comes.
void ServeIfActive(XPort* out) {
  Xmitter* x = out->X;
  if (x->TimeWindow == 0 || std::find(x->Active->begin(), x->Active->end(), out) == x->Active->end()) return;
  SendQueued(out, MediaZrfNow());
}

// Credit came back.
int OutReady(StrmDataPath* path, uint32_t) {
  ServeIfActive(PortOf(path));
  return 0;
}

// A new announcement may bring the output back in time or move its position: either way it is
// served now, for the input may have sent all it has and the credit may all be back already.
int OutDataCtrl(StrmDataPath* path, KerMess* m) {
  if (!StrmMessFindSized(m, CDRI3_IE_MEDIA_AUDIO_ZRF_HEADER, sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_HEADER)))
    return 0;
  SetTimingFrom(PortOf(path), m);
  ServeIfActive(PortOf(path));
  return 0;
}

int InPeerActivate(StrmDataPath* path, KerMess* m) {
  Xmitter* x = PortOf(path)->X;
  // A new stream drops what the old one queued. The packet counter runs on, so numbers expected by
  // the outputs stay comparable.
  ReleaseAll(x);
  x->StreamTime = MediaZrfNow();
  ReadStartTime(x, m);
  return 0;
}

int InActive(StrmDataPath* path) {
  Xmitter* x = PortOf(path)->X;
  x->InputActive = true;
  // A copy is needed because OutActive takes ports out of Idle.
  std::vector<XPort*> idle = *x->Idle;
  for (XPort* out : idle) StrmDataPathRxActivate(&out->Base.Path);
  return 0;
}

int InInactive(StrmDataPath* path) {
  Xmitter* x = PortOf(path)->X;
  x->InputActive = false;
  // Copied because OutInactive edits Active. Packets already queued are not released here.
  std::vector<XPort*> active = *x->Active;
  for (XPort* out : active) StrmDataPathRxDeactivate(&out->Base.Path);
  return 0;
}

int InData(StrmDataPath* path, KerMess* m) {
  Input(PortOf(path)->X, path, m);
  return 0;
}

// Takes the port off both lists before it goes, so no loop meets a dead pointer. Clearing Input
// lets CreatePort accept a new input.
void PortDestroy(StrmMultiChild* child) {
  auto* p = reinterpret_cast<XPort*>(child);
  Xmitter* x = p->X;
  Leave(x->Idle, p);
  Leave(x->Active, p);
  if (x->Input == p) x->Input = nullptr;
}

void PortEnabled(StrmMultiChild* child) {
  auto* p = reinterpret_cast<XPort*>(child);
  p->Following = false;
  p->ContinuityJitter = p->X->ContinuityJitter;
  // The input may start at once, but an output only while the input is active. One enabled earlier
  // waits in Idle until InActive starts it.
  if (p->IsInput) StrmDataPathTxActivate(&p->Base.Path);
  else if (p->X->InputActive) StrmDataPathRxActivate(&p->Base.Path);
}

std::atomic<uint32_t> g_ready{0};
MediaElementHubClassOps g_ops;
MediaElementPortOps g_portOps;

StrmMultiChild* CreatePort(StrmMultiObj* hub, const KerLinkInfo* info) {
  Xmitter* x = reinterpret_cast<Xmitter*>(hub);
  // Zeroed first, so missing or short user data leaves Mode 0 and the link becomes an output.
  StrmLinkInfo link{};
  if (info->UserData && info->UserLen >= sizeof link) memcpy(&link, info->UserData, sizeof link);
  bool input = link.Mode & CDRI_E_MODE_TX;
  if (input && x->Input) return nullptr;  // one input only
  auto* p = static_cast<XPort*>(calloc(1, sizeof(XPort)));
  if (!p) abort();
  StrmMultiChildInit(&p->Base, hub, &g_portOps);
  p->Base.Flags |= STRM_MULTI_CHILD_NO_ACTIVATE;  // the transmitter decides when halves activate
  p->X = x;
  p->IsInput = input;
  if (input) x->Input = p;
  else x->Idle->push_back(p);
  return &p->Base;
}

// ---- the transmitter object ----

int XmitterDestroy(StrmObj* o) {
  Xmitter* x = XmitterOf(o);
  // Must come before the Free loop: ReleaseAll moves the queued packets onto Free, and the loop
  // then frees them all.
  if (x->Tree) ReleaseAll(x);
  if (x->Free)
    for (Packet* pk : *x->Free) free(pk);
  delete x->Tree;
  delete x->Free;
  delete x->Idle;
  delete x->Active;
  x->Tree = nullptr;
  x->Free = nullptr;
  x->Idle = x->Active = nullptr;
  return 1;
}

void FillOps(void*) {
  // The defaults go in first and the lines below replace single hooks, so this call has to stay
  // ahead of them.
  StrmMultiClassOpsInit(&g_ops);
  g_ops.Obj.DestroyCheck = XmitterDestroy;
  g_ops.ChildCreate = CreatePort;
  g_ops.Trans.Open = [](StrmPvdTrans*) { return 1; };
  g_ops.Trans.Enable = [](StrmPvdTrans* t) {
    ResetClock(XmitterOf(t->Object));
    return 1;
  };
  g_ops.Trans.Disable = [](StrmPvdTrans* t) {
    // The queue is emptied before the clock is reset, so the byte count and times restart with
    // nothing queued.
    ReleaseAll(XmitterOf(t->Object));
    ResetClock(XmitterOf(t->Object));
    return 1;
  };
  g_ops.Trans.ChildOpenResult = [](StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) { return 1; };
  StrmMultiChildOpsInit(&g_portOps);
  g_portOps.Path.RxPeerActivate = OutPeerActivate;
  g_portOps.Path.RxActive = OutActive;
  g_portOps.Path.RxInactive = OutInactive;
  g_portOps.Path.RxDataCtrl = OutDataCtrl;
  g_portOps.Path.RxReady = OutReady;
  g_portOps.Path.TxPeerActivate = InPeerActivate;
  g_portOps.Path.TxActive = InActive;
  g_portOps.Path.TxInactive = InInactive;
  g_portOps.Path.TxEmptyRequest = [](StrmDataPath*, int) { return 1; };
  g_portOps.Path.TxData = InData;
  g_portOps.ChildDestroy = PortDestroy;
  g_portOps.ChildEnabled = PortEnabled;
}

}  // namespace

int64_t MediaZrfNow() {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  return int64_t(now);
}

StrmPvdTrans* MediaZrfXmitterCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER;
  auto* c = static_cast<const CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_ZRF_XMITTER_CONFIG));
  // The length is checked before any field is read, so a short element is refused like a missing
  // one.
  if (!c || KerIeHeader(const_cast<CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG*>(c))->Len < int32_t(sizeof *c))
    return MediaElementRefuse(resultId, type, MEDIA_E_ZRF_RESULT_NO_CONFIG);
  // Without a frame size a packet has no duration.
  uint32_t frameBytes = MediaAudioFormatFrameBytes(&c->Format);
  // Also keeps FrameBytes and BytesPerSecond from being zero here; both are used as divisors
  // later.
  if (frameBytes == 0 || c->Format.SampleRate <= 0)
    return MediaElementRefuse(resultId, type, MEDIA_E_ZRF_RESULT_UNSUPPORTED_SAMPLE_FORMAT);
  MediaElementClassOnce(&g_ready, FillOps, nullptr);
  StrmMultiObj* o = StrmMultiObjCreate(sizeof(Xmitter), r, request, &g_ops);
  if (!o) return nullptr;
  Xmitter* x = reinterpret_cast<Xmitter*>(o);
  x->ClockMode = c->ClockMode;
  x->ContinuityJitter = int64_t(c->ContinuityJitter) * kUnitsPerMs;
  // Zero selects pass-through; any other value selects the queue.
  x->TimeWindow = int64_t(c->TimeWindow) * kUnitsPerMs;
  x->EquivalentFrameSize = uint32_t(c->EquivalentFrameSize);
  x->FrameBytes = frameBytes;
  // For example 4-byte units at 48000 Hz give 192000.
  x->BytesPerSecond = frameBytes * uint32_t(c->Format.SampleRate);
  // Any negative period becomes -1, which turns the reports off. Zero stays valid and means a
  // report whenever the clock has moved on.
  x->WallClockPeriod = c->WallClockPeriod < 0 ? -1 : int64_t(c->WallClockPeriod) * kUnitsPerMs;
  x->Idle = new std::vector<XPort*>();
  x->Active = new std::vector<XPort*>();
  x->Free = new std::vector<Packet*>();
  x->Tree = new PacketTree();
  ResetClock(x);
  return &o->Trans;
}
