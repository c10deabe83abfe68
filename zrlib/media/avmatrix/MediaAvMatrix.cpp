// The AV matrix element: see MediaAvMatrix.h.
#include "zrlib/media/avmatrix/MediaAvMatrix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <numeric>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/media/avmatrix/MediaAvAudio.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/gen/MediaToneGen.h"

namespace {

constexpr int32_t kTimeShiftLimitMs = 1000;
constexpr int32_t kCatchUpLimitMs = kTimeShiftLimitMs / 2;  // the most delay a late tick leaves to catch up
constexpr uint32_t kMaxPacket = 268435447;
constexpr int32_t kUpdateHalvesId = 1;
constexpr int32_t kAudio = CDRI3_E_MEDIA_AV_MATRIX_ATTACH_TYPE_AUDIO;
constexpr int32_t kRaw = CDRI3_E_MEDIA_AV_MATRIX_ATTACH_TYPE_VIDEO;

struct Matrix;
struct Endpoint;
struct Port;

struct Connection {
  bool Selected = false;
  bool Active = false;
  uint32_t Priority = 0;
  Endpoint* Source = nullptr;
  Endpoint* Sink = nullptr;
};

// A PBX event of a source, due once a sink's reading reaches its position in the source's audio.
struct QueuedEvent {
  MEDIA_S_PBX_EVENT Event;
  uint64_t At;   // position in the source's audio (bus bytes, counted like UsedBusBytes)
  uint64_t Seq;  // numbered per source, so each sink forwards each once
};

struct Endpoint {
  Matrix* M = nullptr;
  Port* P = nullptr;  // null for the two buses
  int32_t AttachType = kAudio;
  MEDIA_S_AUDIO_FORMAT Format{-1, -1, -1};
  bool Stereo = false;
  bool Mix = false;
  bool Mute = false;
  bool UpActive = false;
  bool DownActive = false;
  bool SourceRequested = false;
  bool RestartSending = false;
  bool Reactivate = false;  // the sending half was deactivated for a restart: activate it once inactive
  bool RestartReceiving = false;
  Endpoint* MixMinus = nullptr;
  std::vector<Connection*> In;   // as sink; the selected one first
  std::vector<Connection*> Out;  // as source
  int32_t ActiveIn = 0;
  int32_t ActiveOut = 0;
  MEDIA_S_STREAM_TIMING UpTiming{-1, -1};
  CDRI3_S_TX_DATA_PATH_CONFIG DnPeer{};  // the downstream peer's receiving settings; Window 0: unknown
  CDRI3_S_TX_DATA_PATH_CONFIG UpPath{};  // the bus: the negotiated settings
  // Audio.
  MediaAvAudioEndpoint Audio;
  bool Configured = false;
  bool Running = false;
  bool DrainPending = false;
  uint32_t Missing = 0;       // downstream bus bytes not sent for lack of room, not yet reported
  std::deque<QueuedEvent> Events;  // as a source: PBX events with the audio
  uint64_t EventSeq = 0;
  const Endpoint* EventSource = nullptr;  // as a sink: the source whose events it forwarded
  uint64_t EventsForwarded = 0;           // up to this Seq of that source
  bool HasOpenEvent = false;              // as a sink: the event left open downstream
  MEDIA_S_PBX_EVENT OpenEvent{};
  uint64_t Received = 0;      // upstream bytes in the endpoint's format
  uint64_t Acked = 0;
  uint64_t UsedBusBytes = 0;  // consumed and dropped, in the bus format
  // Raw.
  uint32_t Unacked = 0;
  uint32_t Outstanding = 0;
  bool Drained = false;
  bool EmptyPending = false;

  bool HasTiming() const { return UpTiming.ClockMode > MEDIA_E_CLOCK_MODE_OFF; }
  bool FormatKnown() const { return AttachType == kRaw || Format.SampleRate > 0; }
};

struct Port {
  StrmMultiChild Base;
  Endpoint* Ep;
};
static_assert(offsetof(Port, Base) == 0);

struct Matrix {
  StrmMultiObj Base;
  CDRI3_S_MEDIA_AV_MATRIX_CONFIG Config;
  KerMessTimer* Timer;
  int32_t Period;
  int32_t Clock;
  int32_t Remainder;
  int32_t LastRun;  // the kernel's time of the last tick that ran
  int32_t RunningCount;
  Endpoint* AudioBus;
  Endpoint* RawBus;
  std::vector<Endpoint*>* Endpoints;  // of the ports, in link order
};
static_assert(offsetof(Matrix, Base) == 0);

Matrix* MatrixOf(StrmObj* o) { return reinterpret_cast<Matrix*>(o); }
Endpoint* EpOf(StrmDataPath* path) { return static_cast<Port*>(path->Owner)->Ep; }
StrmDataPath* PathOf(Endpoint* e) { return e->P ? &e->P->Base.Path : nullptr; }
bool SendingLinked(Endpoint* e) { return e->P && e->P->Base.Path.RxPeer != 0; }
bool ReceivingLinked(Endpoint* e) { return e->P && e->P->Base.Path.TxPeer != 0; }
Endpoint* BusOf(Matrix* m, int32_t type) { return type == kAudio ? m->AudioBus : m->RawBus; }
bool Detect(Matrix* m, uint32_t flag) { return m->Config.Flags & flag; }

// Every endpoint of the matrix of one attach type, the bus first.
std::vector<Endpoint*> EndpointsOfType(Matrix* m, int32_t type) {
  std::vector<Endpoint*> out{BusOf(m, type)};
  for (Endpoint* e : *m->Endpoints)
    if (e->AttachType == type) out.push_back(e);
  return out;
}

MEDIA_S_AUDIO_FORMAT Mono(int32_t rate) {
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, rate);
  return f;
}

// The format the endpoint's peer carries: its own, stereo when the peer is.
MEDIA_S_AUDIO_FORMAT PeerFormat(const Endpoint* e) {
  MEDIA_S_AUDIO_FORMAT f = e->Format;
  if (e->Stereo) f.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  return f;
}

// The format a peer announces: a top-level CDRI3_IE_MEDIA_STREAM_FORMAT or one inside its
// CDRI3_IE_MEDIA_STREAM_PROPS.
const MEDIA_S_FORMAT* AnnouncedFormat(KerMess* msg) {
  void* f = KerMessFindIe(msg, CDRI3_IE_MEDIA_STREAM_FORMAT);
  if (f && KerIeHeader(f)->Len >= int32_t(sizeof(MEDIA_S_FORMAT))) return static_cast<const MEDIA_S_FORMAT*>(f);
  void* props = KerMessFindIe(msg, CDRI3_IE_MEDIA_STREAM_PROPS);
  return props ? static_cast<const MEDIA_S_FORMAT*>(
                     StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)))
               : nullptr;
}

void SetPeriod(Matrix* m, int32_t period);
void UpdateHalves(Endpoint* e);

// ---- trace records of audio endpoints ----

// One record in message form (group CDRI3_TRACE): head, then one field, under the matrix's control
// trace id when that is on.
template <typename Record>
void TraceRecord(Endpoint* e, uint16_t id, int32_t ieId, const Record& data) {
  const int16_t traceId = StrmObjCtrlTraceId(&e->M->Base.Obj);
  if (traceId < 0 || !KerTraceIsOn(uint32_t(traceId))) return;
  struct {
    KerTraceMessHead Head;
    int32_t IeId, IeLen;
    Record Data;
  } r{};
  static_assert(sizeof(Record) % 8 == 0);
  r.Head.Group = KER_MESS_GROUP_CDRI3_TRACE;
  r.Head.Id = id;
  r.Head.Len = uint32_t(8 + sizeof(Record));
  StrmDataPath* path = PathOf(e);
  r.Head.SrcHandle = path ? uint32_t(path->TxPeer ? path->TxPeer : path->RxPeer) : 0;
  r.Head.DestHandle = uint32_t(e->M->Base.Obj.Identity.Handle);
  r.IeId = ieId;
  r.IeLen = int32_t(sizeof(Record));
  r.Data = data;
  KerTraceWriteData(uint32_t(traceId), &r, sizeof r);
}

// A direction of an audio endpoint started or stopped (60 bytes).
void TraceAudioState(Endpoint* e) {
  MEDIA_S_AV_MATRIX_AUDIO_STATE state{e->Audio.Format, e->Audio.Bus, e->Audio.TickMs, 0};
  TraceRecord(e, MEDIA_AV_MATRIX_TRACE_AUDIO_STATE, MEDIA_IE_AV_MATRIX_AUDIO_STATE, state);
}
static_assert(sizeof(KerTraceMessHead) + 8 + sizeof(MEDIA_S_AV_MATRIX_AUDIO_STATE) == 60);

// The counters since the last record (68 bytes); they restart.
void TraceStats(Endpoint* e, bool upstreamOnly) {
  TraceRecord(e, MEDIA_AV_MATRIX_TRACE_ENDPOINT_STATS, MEDIA_IE_AV_MATRIX_ENDPOINT_STATS,
              MediaAvAudioStatsTake(&e->Audio, upstreamOnly));
}
static_assert(sizeof(KerTraceMessHead) + 8 + sizeof(MEDIA_S_AV_MATRIX_ENDPOINT_STATS) == 68);
void Negotiate(Endpoint* e);
void NegotiateDownstream(Endpoint* e);

// ---- kind operations (audio, bus, raw) ----

void AudioAckUpstream(Endpoint* e) {
  if (!e->P || e->Received <= e->Acked) return;
  // What the ring used, in the endpoint's format, counted from the start so that rounding never
  // accumulates; never more than arrived.
  const MEDIA_S_AUDIO_FORMAT peer = PeerFormat(e);
  uint64_t frames = e->UsedBusBytes / 2 * uint64_t(peer.SampleRate) / uint64_t(e->Audio.Bus.SampleRate);
  uint64_t target = std::min<uint64_t>(frames * MediaAudioFormatFrameBytes(&peer), e->Received);
  if (target <= e->Acked) return;
  StrmDataPathTxAckSend(PathOf(e), int32_t(target - e->Acked));
  e->Acked = target;
}

void AckAllUpstream(Endpoint* e) {
  if (e->P && e->Received > e->Acked) StrmDataPathTxAckSend(PathOf(e), int32_t(e->Received - e->Acked));
  e->Acked = e->Received;
}

int UpStart(Endpoint* e) {
  if (e->AttachType == kRaw) return 1;
  const bool newRing = e->P && e->Audio.Ring.empty();
  if (e->P && (!e->Configured || !MediaAvAudioUpStart(&e->Audio))) return 0;
  // A new ring counts from here: what arrived before it, unused and acknowledged as it came, is
  // not part of the count its acknowledgements follow. Counted from the activation, they stood
  // ahead of the ring's use by all that was dropped; an upstream that had sent more than its window
  // before a connection used it never got credit again, and its sink heard silence.
  if (newRing) {
    AckAllUpstream(e);
    e->Received = e->Acked = e->UsedBusBytes = 0;
  }
  TraceAudioState(e);
  return 1;
}

void UpStop(Endpoint* e) {
  if (e->AttachType == kRaw) {
    if (e->P && e->Unacked) StrmDataPathTxAckSend(PathOf(e), int32_t(e->Unacked));
    e->Unacked = 0;
    return;
  }
  TraceAudioState(e);
  if (!e->P || e->ActiveOut > 0) return;
  MediaAvAudioUpStop(&e->Audio);
  e->Events.clear();
  AckAllUpstream(e);
}

void CountRunning(Endpoint* e, bool running) {
  if (e->Running == running) return;
  e->Running = running;
  e->M->RunningCount += running ? 1 : -1;
  SetPeriod(e->M, -1);
}

int DownStart(Endpoint* e) {
  if (e->AttachType == kRaw) {
    e->Outstanding = 0;
    e->Drained = false;
    return 1;
  }
  if (e->P) {
    if (!e->Configured || !MediaAvAudioDownStart(&e->Audio)) return 0;
    e->Missing = 0;
  }
  CountRunning(e, true);
  TraceAudioState(e);
  return 1;
}

void RawCredit(Endpoint* sink);

void SendEvent(Endpoint* sink, const MEDIA_S_PBX_EVENT& event) {
  StrmDataPath* path = PathOf(sink);
  KerMess* msg = StrmDataPathAllocMess(path, 64);
  KerMessAddIe(&msg, &event, MEDIA_IE_PBX_EVENT, sizeof event);
  StrmDataPathRxSend(path, msg, STRM_TRACE_NONE);
}

// The open event of a sink is ended downstream (a BEGIN never goes without its END).
void CloseOpenEvent(Endpoint* sink) {
  if (!sink->HasOpenEvent) return;
  MEDIA_S_PBX_EVENT end = sink->OpenEvent;
  end.Appearance = MEDIA_E_PBX_EVENT_APPEARANCE_END;
  sink->HasOpenEvent = false;
  SendEvent(sink, end);
}

// BEGIN ends an open event first and opens its own; END without an open event is dropped;
// CONTINUED opens one when none is.
void ForwardEvent(Endpoint* sink, const MEDIA_S_PBX_EVENT& event) {
  switch (event.Appearance) {
    case MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN:
      CloseOpenEvent(sink);
      sink->OpenEvent = event;
      sink->HasOpenEvent = true;
      SendEvent(sink, event);
      break;
    case MEDIA_E_PBX_EVENT_APPEARANCE_END:
      if (!sink->HasOpenEvent) return;
      sink->HasOpenEvent = false;
      SendEvent(sink, event);
      break;
    default:
      if (!sink->HasOpenEvent) {
        sink->OpenEvent = event;
        sink->HasOpenEvent = true;
      }
      SendEvent(sink, event);
      break;
  }
}

// Forwards the source's events that reading position `at` has reached; returns the bus bytes the
// sink may still read before the next one (UINT64_MAX for none).
uint64_t ForwardDueEvents(Endpoint* sink, const Endpoint* src, uint64_t at) {
  if (sink->EventSource != src) {
    sink->EventSource = src;
    // A new source: the events it still holds are this sink's too.
    sink->EventsForwarded = src->Events.empty() ? src->EventSeq : src->Events.front().Seq - 1;
  }
  for (const QueuedEvent& q : src->Events) {
    if (q.Seq <= sink->EventsForwarded) continue;
    if (q.At > at) return q.At - at;
    ForwardEvent(sink, q.Event);
    sink->EventsForwarded = q.Seq;
  }
  return UINT64_MAX;
}

void DownStop(Endpoint* e) {
  if (e->AttachType == kRaw) {
    e->Outstanding = 0;
    return;
  }
  TraceAudioState(e);
  if (e->P) CloseOpenEvent(e);
  if (e->ActiveIn > 0) return;
  if (e->P) MediaAvAudioDownStop(&e->Audio);
  CountRunning(e, false);
}

// ---- connections ----

void ClearStats(Endpoint* e) {
  e->Audio.Counters.UpProcess = e->Audio.Counters.Overrun = e->Audio.Counters.Underrun = 0;
}

void PostUpdateHalves(Endpoint* e) {
  KerMess* msg = KerMessNew(KER_MESS_GROUP_PRIVATE, kUpdateHalvesId, 16);
  KerMessAddThreadHandleIe(&msg, PathOf(e)->TxPeer);
  KER_T_HANDLE self = e->M->Base.Obj.Identity.Handle;
  KerMessSendFrom(msg, self, self);
}

void ConnectionStart(Connection* c) {
  if (c->Active || !c->Selected) return;
  Endpoint* src = c->Source;
  Endpoint* sink = c->Sink;
  if (src->UpActive) {
    if (!sink->DownActive || sink->RestartSending) return;
    if (!UpStart(src)) return;
    if (!DownStart(sink)) {
      UpStop(src);
      return;
    }
    c->Active = true;
    if (src->ActiveOut++ == 0) ClearStats(src);
    sink->ActiveIn++;
    if (sink->AttachType == kRaw) sink->Drained = false;
    return;
  }
  // A source without timing is asked for its audio once the sink can take it (the mixing bus
  // always can), so that the head of its stream is not dropped.
  const bool sinkReady = sink->Mix || (sink->DownActive && !sink->RestartSending);
  if (!src->HasTiming() && !src->SourceRequested && src->P && sinkReady) {
    src->SourceRequested = true;
    PostUpdateHalves(src);
  }
}

void ConnectionStop(Connection* c) {
  if (!c->Active) return;
  Endpoint* src = c->Source;
  Endpoint* sink = c->Sink;
  c->Active = false;
  src->ActiveOut--;
  sink->ActiveIn--;
  UpStop(src);
  DownStop(sink);
  if (sink->AttachType == kRaw) RawCredit(sink);
  if (src->ActiveOut == 0) {
    TraceStats(src, true);  // no longer in use as a source: its upstream counters restart
    if (!src->HasTiming() && src->SourceRequested) {
      src->SourceRequested = false;
      if (src->P) StrmDataPathTxDeactivate(PathOf(src));
    }
  }
}

void SinkSelect(Endpoint* sink) {
  if (sink->Mix) {
    for (Connection* c : sink->In) {
      c->Selected = true;
      ConnectionStart(c);
    }
    return;
  }
  if (sink->In.empty()) return;
  size_t best = 0;
  for (size_t i = 1; i < sink->In.size(); ++i)
    if (sink->In[i]->Priority > sink->In[best]->Priority) {
      sink->In[best]->Selected = false;
      ConnectionStop(sink->In[best]);
      best = i;
    }
  // Only one stays selected: the others were deselected as they lost (or never won).
  for (size_t i = 0; i < sink->In.size(); ++i)
    if (i != best && sink->In[i]->Selected) {
      sink->In[i]->Selected = false;
      ConnectionStop(sink->In[i]);
    }
  Connection* chosen = sink->In[best];
  sink->In.erase(sink->In.begin() + ptrdiff_t(best));
  sink->In.insert(sink->In.begin(), chosen);
  chosen->Selected = true;
  ConnectionStart(chosen);
}

Connection* FindConnection(Endpoint* src, Endpoint* sink) {
  for (Connection* c : src->Out)
    if (c->Sink == sink) return c;
  return nullptr;
}

void Connect(Endpoint* src, Endpoint* sink, uint32_t priority) {
  if (!src || !sink || FindConnection(src, sink)) return;
  if (src->AttachType != sink->AttachType) return;
  if (!src->Mix && !ReceivingLinked(src)) return;
  if (!sink->Mix && !SendingLinked(sink)) return;
  if (src->AttachType == kRaw && (!src->P || !sink->P)) return;  // the raw bus takes no connection
  auto* c = new Connection;
  c->Priority = priority;
  c->Source = src;
  c->Sink = sink;
  src->Out.push_back(c);
  sink->In.push_back(c);
  SinkSelect(sink);
}

void ConnectionRemove(Connection* c) {
  ConnectionStop(c);
  Endpoint* sink = c->Sink;
  auto& out = c->Source->Out;
  out.erase(std::remove(out.begin(), out.end(), c), out.end());
  sink->In.erase(std::remove(sink->In.begin(), sink->In.end(), c), sink->In.end());
  delete c;
  SinkSelect(sink);
}

void Disconnect(Endpoint* src, Endpoint* sink) {
  if (!src || !sink) return;
  if (Connection* c = FindConnection(src, sink)) ConnectionRemove(c);
}

void RemoveIncoming(Endpoint* e) {
  while (!e->In.empty()) ConnectionRemove(e->In.back());
}
void RemoveOutgoing(Endpoint* e) {
  while (!e->Out.empty()) ConnectionRemove(e->Out.back());
}

// Stops every connection of the endpoint and returns them, to be started again.
std::vector<Connection*> StopAll(Endpoint* e) {
  std::vector<Connection*> stopped;
  for (auto* list : {&e->In, &e->Out})
    for (Connection* c : *list)
      if (c->Active) {
        ConnectionStop(c);
        stopped.push_back(c);
      }
  return stopped;
}
void StartAll(const std::vector<Connection*>& connections) {
  for (Connection* c : connections) ConnectionStart(c);
}

// ---- raw endpoints ----

void RawUpData(Endpoint* src, KerMess* msg) {
  uint32_t bytes = StrmDataMessLen(msg);
  src->Unacked += bytes;
  bool taken = false;
  for (Connection* c : src->Out) {
    if (!c->Active) continue;
    Endpoint* sink = c->Sink;
    StrmDataPath* out = PathOf(sink);
    if (StrmDataPathRxSendable(out) < bytes) continue;
    StrmDataPathRxSend(out, KerMessCopy(msg), STRM_TRACE_NONE);
    sink->Outstanding += bytes;
    taken = true;
  }
  if (!taken) {
    StrmDataPathTxAckSend(PathOf(src), int32_t(bytes));
    src->Unacked -= bytes;
  }
}

// A sink's credit came back: every source feeding it acknowledges down to what its slowest active
// sink still holds.
void RawCredit(Endpoint* sink) {
  for (Connection* in : sink->In) {
    Endpoint* src = in->Source;
    uint32_t held = 0;
    for (Connection* c : src->Out)
      if (c->Active) held = std::max(held, c->Sink->Outstanding);
    if (src->Unacked > held && src->P) {
      StrmDataPathTxAckSend(PathOf(src), int32_t(src->Unacked - held));
      src->Unacked = held;
    }
  }
}

int RawUpEmpty(Endpoint* src, int flush) {
  bool waiting = false;
  for (Connection* c : src->Out) {
    if (!c->Active) continue;
    c->Sink->Drained = false;
    if (StrmDataPathRxEmptyReqFlush(PathOf(c->Sink), flush)) waiting = true;
  }
  src->EmptyPending = waiting;
  return waiting ? 0 : 1;
}

void RawDrained(Endpoint* sink) {
  sink->Drained = true;
  for (Connection* in : sink->In) {
    Endpoint* src = in->Source;
    if (!src->EmptyPending) continue;
    bool all = true;
    for (Connection* c : src->Out)
      if (c->Active && !c->Sink->Drained) all = false;
    if (all) {
      src->EmptyPending = false;
      StrmDataPathTxEmptyConfirm(PathOf(src));
    }
  }
}

// ---- formats and negotiation ----

// The longest tick the rings can hold: the capacity must take the start threshold, max(Latency,
// tick), and one tick more.
int32_t LongestTickMs(const Matrix* m) {
  const int64_t latency = m->Config.Latency, max = m->Config.MaxLatency;
  return int32_t(std::max<int64_t>(0, std::min(max / 2, max - latency)));
}

// The duration of the downstream peer's packet; an endpoint without a format yet (one that will
// take the bus format) counts at the bus format. A packet is the most a peer takes in one message,
// not what it needs: one longer than the longest tick counts as that tick. A peer that leaves its
// packet at the stream default (a file writer: 64512 bytes, 4 s at 8 kHz) would otherwise set a
// tick no ring can hold, and no endpoint of the matrix would ever run.
int32_t PacketMs(Endpoint* e) {
  MEDIA_S_AUDIO_FORMAT peer = e->FormatKnown() ? PeerFormat(e) : e->M->AudioBus->Format;
  const int32_t ms = int32_t(MediaAudioFormatMsForBytes(&peer, e->DnPeer.PacketSize));
  const int32_t longest = LongestTickMs(e->M);
  return longest > 0 ? std::min(ms, longest) : ms;
}

int32_t PeriodOf(Matrix* m) {
  std::vector<int32_t> ms;
  for (Endpoint* e : *m->Endpoints)
    if (e->AttachType == kAudio && SendingLinked(e) && e->DnPeer.Window) ms.push_back(PacketMs(e));
  return MediaAvEndpointPeriod(ms.data(), uint32_t(ms.size()));
}

void SetFormat(Endpoint* e, const MEDIA_S_FORMAT* f) {
  bool stereo = false;
  if (f && f->Type == e->AttachType && MediaAvFormatAccepted(f, &stereo)) {
    e->Format = Mono(f->Spec.SampleRate);
    e->Stereo = stereo;
  } else {
    e->Format = MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
    e->Stereo = false;
  }
  Negotiate(e);
}

// Configures one endpoint for the bus, the period and its downstream window (algorithm of the
// reconfiguration), then updates its halves.
void Reconfigure(Endpoint* e) {
  Matrix* m = e->M;
  Endpoint* bus = BusOf(m, e->AttachType);
  if (e->AttachType == kRaw) {
    UpdateHalves(e);
    return;
  }
  if (!m->Period || bus->Format.SampleRate <= 0 || !bus->DnPeer.Window) return;
  if (e == bus) {
    std::vector<Connection*> stopped = StopAll(e);
    MediaAvBusConfigure(&e->Audio, bus->Format.SampleRate, uint32_t(m->Period), m->Config.MaxLatency);
    e->Configured = true;
    StartAll(stopped);
    return;
  }
  if (Detect(m, CDRI3_E_MEDIA_AV_MATRIX_FLAGS_DN_FORMAT_DETECTION) && !ReceivingLinked(e) &&
      e->Format.SampleRate != bus->Format.SampleRate) {
    e->Format = bus->Format;
    e->Stereo = false;
    e->RestartSending = StrmDataPathRxIsActive(PathOf(e)) != 0;  // a half not yet active starts afresh anyway
  }
  if (!e->FormatKnown()) {
    UpdateHalves(e);
    return;
  }
  if (Detect(m, CDRI3_E_MEDIA_AV_MATRIX_FLAGS_UP_FORMAT_DETECTION) && !SendingLinked(e) &&
      std::memcmp(&e->DnPeer, &bus->DnPeer, sizeof e->DnPeer) != 0) {
    e->DnPeer = bus->DnPeer;
    e->RestartSending = StrmDataPathRxIsActive(PathOf(e)) != 0;  // a half not yet active starts afresh anyway
  }
  const MEDIA_S_AUDIO_FORMAT peer = PeerFormat(e);
  const MediaAvAudioEndpoint& a = e->Audio;
  bool changed = !e->Configured || MediaAudioFormatCompare(&a.Format, &peer) != 0 ||
                 a.Bus.SampleRate != bus->Format.SampleRate || a.TickMs != uint32_t(m->Period);
  if (changed) {
    std::vector<Connection*> stopped = StopAll(e);
    MediaAvAudioDestroy(&e->Audio);
    e->Audio = MediaAvAudioEndpoint{};
    e->Audio.Muted = e->Mute;
    e->Configured = MediaAvAudioConfigure(&e->Audio, &peer, bus->Format.SampleRate, uint32_t(m->Period),
                                          m->Config.Latency, m->Config.MaxLatency) == 1;
    e->Audio.Timed = e->HasTiming();
    e->Received = e->Acked = e->UsedBusBytes = 0;
    e->Events.clear();
    if (ReceivingLinked(e) && e->Configured) e->RestartReceiving = StrmDataPathTxIsActive(PathOf(e));
    StartAll(stopped);
  }
  UpdateHalves(e);
}

void ReconfigureType(Matrix* m, int32_t type) {
  for (Endpoint* e : EndpointsOfType(m, type)) Reconfigure(e);
}

// The bus format and the tick period from every audio endpoint of known format.
void Negotiate(Endpoint* e) {
  Matrix* m = e->M;
  if (e->AttachType != kAudio) {
    Reconfigure(e);
    return;
  }
  int32_t rate = -1;
  for (Endpoint* x : *m->Endpoints)
    if (x->AttachType == kAudio && x->FormatKnown()) rate = std::max(rate, x->Format.SampleRate);
  if (rate < 0) {
    UpdateHalves(e);
    return;
  }
  Endpoint* bus = m->AudioBus;
  const bool rateChanged = rate != bus->Format.SampleRate;
  if (rateChanged) bus->Format = Mono(rate);  // before the period: sinks without a format count at it
  int32_t period = PeriodOf(m);
  bool periodChanged = period && period != m->Period;
  if (periodChanged) SetPeriod(m, period);
  if (rateChanged || periodChanged) ReconfigureType(m, kAudio);
  else Reconfigure(e);
}

// The downstream settings every endpoint of the type shares: smallest window and packet, largest
// overhead.
void NegotiateDownstream(Endpoint* e) {
  Matrix* m = e->M;
  CDRI3_S_TX_DATA_PATH_CONFIG r{};
  bool any = false;
  for (Endpoint* x : EndpointsOfType(m, e->AttachType)) {
    if (!x->P || !x->DnPeer.Window || !SendingLinked(x)) continue;
    if (!any) r = x->DnPeer;
    r.Window = std::min(r.Window, x->DnPeer.Window);
    r.PacketSize = std::min(r.PacketSize, x->DnPeer.PacketSize);
    r.Overhead = std::max(r.Overhead, x->DnPeer.Overhead);
    any = true;
  }
  if (!any || !r.Window) {
    Reconfigure(e);
    return;
  }
  Endpoint* bus = BusOf(m, e->AttachType);
  if (e->AttachType == kAudio) {
    int32_t period = PeriodOf(m);
    if (period && period != m->Period) SetPeriod(m, period);
  }
  bool changed = std::memcmp(&bus->DnPeer, &r, sizeof r) != 0;
  bus->DnPeer = r;
  bus->UpPath = r;
  if (changed) ReconfigureType(m, e->AttachType);
  else Reconfigure(e);
}

void UpdateHalves(Endpoint* e) {
  if (!e->P) return;
  StrmDataPath* path = PathOf(e);
  if (SendingLinked(e)) {
    if (e->RestartSending) {
      e->RestartSending = false;
      e->Reactivate = true;
      StrmDataPathRxDeactivate(path);
    }
    if (e->FormatKnown() && (e->AttachType == kRaw || e->Configured)) StrmDataPathRxActivate(path);
  }
  if (ReceivingLinked(e)) {
    if (e->RestartReceiving) {
      e->RestartReceiving = false;
      StrmDataPathTxDeactivate(path);
    }
    bool wanted = e->SourceRequested || (e->HasTiming() && e->ActiveOut == 0 && !e->Out.empty());
    bool sized = e->AttachType == kRaw || e->Configured;
    if (wanted && sized) StrmDataPathTxActivate(path);
  }
}

// ---- the tick ----

void SetPeriod(Matrix* m, int32_t period) {
  if (period >= 0) m->Period = period;
  MediaElementTickStop(&m->Timer);
  if (!m->Period || m->AudioBus->Format.SampleRate <= 0 || m->RunningCount == 0) return;
  m->Clock = int32_t(KerNowMs());
  m->Remainder = 0;
  m->LastRun = m->Clock - m->Period;
  MediaElementTickStart(&m->Timer, m->Base.Obj.Identity.Handle, m->Period);
}

// The source of a sink's selected connection when it runs.
Endpoint* ActiveSource(Endpoint* sink) {
  if (sink->In.empty() || !sink->In.front()->Active) return nullptr;
  return sink->In.front()->Source;
}

// What the peer missed for lack of room, before the next audio.
void SendCongestion(Endpoint* e) {
  StrmDataPath* path = PathOf(e);
  KerMess* msg = StrmDataPathAllocMess(path, 64);
  const MEDIA_S_STREAM_REPORT report{MEDIA_E_STREAM_REPORT_EVENT_CONGESTION, 0, int64_t(e->Missing / e->Audio.FrameBytes)};
  KerMessAddIe(&msg, &report, MEDIA_IE_STREAM_REPORT, sizeof report);
  StrmDataPathRxSend(path, msg, STRM_TRACE_NONE);
  e->Missing = 0;
}

void Produce(Endpoint* e, uint32_t frames) {
  Matrix* m = e->M;
  if (!e->P) {  // the audio bus
    std::vector<const MediaAvAudioEndpoint*> sources;
    for (Connection* c : e->In)
      if (c->Active && c->Source->P) sources.push_back(&c->Source->Audio);
    MediaAvBusProduce(&e->Audio, sources.data(), uint32_t(sources.size()), frames);
    return;
  }
  Endpoint* src = ActiveSource(e);
  const MediaAvAudioEndpoint* source = src ? &src->Audio : nullptr;
  const MediaAvAudioEndpoint* mixMinus = e->MixMinus && e->MixMinus->P && src == m->AudioBus ? &e->MixMinus->Audio : nullptr;
  StrmDataPath* path = PathOf(e);
  // A message per sendable amount, until the tick's frames are spent or the peer has no room.
  const uint32_t frame = e->Stereo ? 4 : 2;
  uint32_t done = 0;
  const bool events = src && src->P && source->Ready;
  // A source not ready gives no audio, but the events its reading has reached (and, once its
  // stream ended and it ran dry, those before its end) still go.
  if (src && src->P && !source->Ready)
    ForwardDueEvents(e, src, src->UsedBusBytes + (src->DrainPending || !src->UpActive ? source->Fill : 0));
  while (done < frames) {
    // Events come out where they stood in the source's audio: due ones first, and no further
    // than the next.
    uint32_t limit = frames - done;
    if (events) {
      const uint64_t until = ForwardDueEvents(e, src, src->UsedBusBytes + uint64_t(done) * source->FrameBytes);
      if (until != UINT64_MAX) limit = uint32_t(std::min<uint64_t>(limit, std::max<uint64_t>(1, until / source->FrameBytes)));
    }
    const uint32_t room = StrmDataPathRxSendable(path) / frame * frame;
    if (room == 0) break;
    std::vector<int16_t> out;
    const uint32_t k = MediaAvAudioDownProduceFrom(&e->Audio, source, mixMinus, done, limit, room, &out);
    if (k == 0) break;
    done += k;
    if (out.empty()) continue;  // the resampler holds it until its next input
    if (e->Missing) SendCongestion(e);
    uint8_t* data;
    const uint32_t bytes = uint32_t(out.size() * 2);
    KerMess* msg = StrmDataPathNewData(path, &data, bytes, 0);
    std::memcpy(data, out.data(), bytes);
    StrmDataPathRxSend(path, msg, STRM_TRACE_NONE);
  }
  // Events standing at the end of what this tick read go now: the source's reading moves past them
  // before the next tick.
  if (events) ForwardDueEvents(e, src, src->UsedBusBytes + uint64_t(done) * source->FrameBytes);
  const uint32_t unspent = (frames - done) * e->Audio.FrameBytes;
  e->Audio.Counters.Congestion += unspent;
  e->Missing += unspent;
}

void Consume(Endpoint* e, uint32_t frames) {
  if (!e->P) {
    MediaAvBusConsume(&e->Audio);
    return;
  }
  MediaAvAudioEndpoint& a = e->Audio;
  if (a.Ring.empty()) return;
  const uint64_t before = a.Counters.Overrun + a.Counters.FramesDropped * a.FrameBytes;
  const uint32_t fill = a.Fill;
  const bool wasReady = a.Ready;
  MediaAvAudioUpConsume(&a, frames);
  const uint64_t dropped = a.Counters.Overrun + a.Counters.FramesDropped * a.FrameBytes - before;
  if (wasReady) e->UsedBusBytes += std::min<uint32_t>(fill, frames * a.FrameBytes) + dropped;
  while (!e->Events.empty() && e->Events.front().At <= e->UsedBusBytes) e->Events.pop_front();
  if (!e->HasTiming()) AudioAckUpstream(e);
  if (e->DrainPending && !a.Ready) {
    e->DrainPending = false;
    AckAllUpstream(e);
    StrmDataPathTxEmptyConfirm(PathOf(e));
    RemoveOutgoing(e);
  }
}

void Tick(Matrix* m) {
  int32_t now = int32_t(KerNowMs());
  int32_t d = now - m->Clock;
  if (d < -kTimeShiftLimitMs || d > kTimeShiftLimitMs) {
    StrmPvdTransReportError(&m->Base.Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_AV_MATRIX,
                            MEDIA_E_AV_MATRIX_RESULT_TIME_SHIFT_ERROR);
    // The kernel's time only goes forward: a clock left behind would stay off for good. It starts
    // again from now and the next tick runs on.
    m->Clock = now;
    m->Remainder = 0;
    return;
  }
  const int64_t rate = m->AudioBus->Format.SampleRate;
  if (rate <= 0 || d <= 0) return;
  // A late tick (the thread stalled) does not run the whole delay at once: the sources' audio for
  // it is still on its way (their senders stalled too, and catch up a window at a time), and the
  // sinks' windows take about two packets. It runs at most two periods; the rest stays on the clock
  // and the ticks that follow catch it up at twice the pace, so the audio leaves late, not lost.
  // Ticks that queued up behind the stall and come within half a period of the last one run
  // nothing, so the audio queued behind them reaches the rings first. A delay beyond half the
  // time-shift limit is not caught up: the clock leaves the rest behind, so a thread that cannot
  // keep up for long adds at most that much delay and never drifts into a time-shift error.
  if (d > kCatchUpLimitMs) {
    m->Clock = now - kCatchUpLimitMs;
    m->Remainder = 0;
    d = kCatchUpLimitMs;
  }
  if (d > m->Period && now - m->LastRun < m->Period / 2) return;
  m->LastRun = now;
  const int64_t frames = std::min<int64_t>(int64_t(d) * rate / 1000, int64_t(2 * std::max(m->Period, 1)) * rate / 1000);
  if (frames == 0) return;
  // The clock advances by whole frames; the rest of a millisecond is carried.
  int64_t t = frames * 1000 + m->Remainder;
  m->Remainder = int32_t(t % rate);
  m->Clock += int32_t(t / rate);
  const uint32_t n = uint32_t(frames);
  // Every sink reads this tick's upstream audio before any source moves on.
  std::vector<Endpoint*> audio = EndpointsOfType(m, kAudio);
  for (Endpoint* e : audio)
    if (e->Running) Produce(e, n);
  for (Endpoint* e : audio) Consume(e, n);
  // Statistics of the endpoints in use, every 30 s while they overrun, underrun or send.
  for (Endpoint* e : *m->Endpoints)
    if (e->AttachType == kAudio && MediaAvAudioStatsDue(&e->Audio, int64_t(KerNowMs())) &&
        (e->ActiveOut > 0 || e->ActiveIn > 0))
      TraceStats(e, false);
}

// ---- port hooks ----

int PortRxDetached(StrmDataPath* path) {
  Endpoint* e = EpOf(path);
  RemoveIncoming(e);
  e->DnPeer = CDRI3_S_TX_DATA_PATH_CONFIG{};
  if (e->AttachType == kAudio) NegotiateDownstream(e);
  return 0;
}

int PortRxPeerActivate(StrmDataPath* path, KerMess* msg) {
  Endpoint* e = EpOf(path);
  StrmDataPathRxPeerConfigGet(path, &e->DnPeer);
  if (Detect(e->M, CDRI3_E_MEDIA_AV_MATRIX_FLAGS_DN_FORMAT_DETECTION)) {
    if (auto* f = AnnouncedFormat(msg)) SetFormat(e, f);
  }
  NegotiateDownstream(e);
  return 0;
}

int PortRxActivateOut(StrmDataPath* path, KerMess** msg) {
  Endpoint* e = EpOf(path);
  if (e->AttachType != kAudio || !e->FormatKnown()) return 0;
  int32_t period = e->DnPeer.PacketSize ? PacketMs(e) : e->M->Period;
  MediaStreamPropsAdd(msg, PeerFormat(e), MEDIA_E_CLOCK_MODE_SYNC, period);
  return 0;
}

int PortRxActive(StrmDataPath* path) {
  Endpoint* e = EpOf(path);
  e->DownActive = true;
  for (Connection* c : std::vector<Connection*>(e->In))
    if (c->Selected) ConnectionStart(c);
  return 0;
}

int PortRxInactive(StrmDataPath* path) {
  Endpoint* e = EpOf(path);
  e->DownActive = false;
  for (Connection* c : std::vector<Connection*>(e->In)) ConnectionStop(c);
  if (e->Reactivate) {  // our own restart
    e->Reactivate = false;
    UpdateHalves(e);
  } else if (Detect(e->M, CDRI3_E_MEDIA_AV_MATRIX_FLAGS_DN_FORMAT_DETECTION) && e->AttachType == kAudio &&
             !ReceivingLinked(e)) {
    SetFormat(e, nullptr);  // detected again from the next peer
  }
  return 0;
}

int PortRxReady(StrmDataPath* path, uint32_t) {
  Endpoint* e = EpOf(path);
  if (e->AttachType == kRaw) {
    e->Outstanding = 0;
    RawCredit(e);
  }
  return 0;
}

int PortRxEmptyConfirmed(StrmDataPath* path) {
  Endpoint* e = EpOf(path);
  if (e->AttachType == kRaw) RawDrained(e);
  return 0;
}

int PortTxDetached(StrmDataPath* path) {
  RemoveOutgoing(EpOf(path));
  return 0;
}

int PortTxPeerActivate(StrmDataPath* path, KerMess* msg) {
  Endpoint* e = EpOf(path);
  if (!Detect(e->M, CDRI3_E_MEDIA_AV_MATRIX_FLAGS_UP_FORMAT_DETECTION)) return 0;
  void* props = KerMessFindIe(msg, CDRI3_IE_MEDIA_STREAM_PROPS);
  auto* t = props ? static_cast<MEDIA_S_STREAM_TIMING*>(
                        StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_TIMING, sizeof(MEDIA_S_STREAM_TIMING)))
                  : nullptr;
  // A peer that announces nothing (an access point's switching side) keeps the format a control
  // gave the endpoint (the switch's ATTACH); one that announces a format sets it.
  const auto* f = AnnouncedFormat(msg);
  if (!f && e->FormatKnown()) return 0;
  e->UpTiming = t ? *t : MEDIA_S_STREAM_TIMING{-1, -1};
  SetFormat(e, f);
  return 0;
}

int PortTxActivateOut(StrmDataPath* path, KerMess**) {
  Endpoint* e = EpOf(path);
  if (e->AttachType == kAudio && e->Configured)
    StrmDataPathTxWindowSet(path, std::min(e->Audio.UpPacket, kMaxPacket), e->Audio.UpWindow);
  return 0;
}

int PortTxActive(StrmDataPath* path) {
  Endpoint* e = EpOf(path);
  e->UpActive = true;
  e->Received = e->Acked = e->UsedBusBytes = 0;
  e->Events.clear();
  for (Connection* c : std::vector<Connection*>(e->Out))
    if (c->Selected) ConnectionStart(c);
  return 0;
}

int PortTxInactive(StrmDataPath* path) {
  Endpoint* e = EpOf(path);
  e->UpActive = false;
  e->DrainPending = false;
  for (Connection* c : std::vector<Connection*>(e->Out)) ConnectionStop(c);
  if (Detect(e->M, CDRI3_E_MEDIA_AV_MATRIX_FLAGS_UP_FORMAT_DETECTION) && e->AttachType == kAudio && !ReceivingLinked(e))
    SetFormat(e, nullptr);
  return 0;
}

int PortTxEmptyRequest(StrmDataPath* path, int flush) {
  Endpoint* e = EpOf(path);
  if (e->AttachType == kRaw) return RawUpEmpty(e, flush);
  if (!e->Audio.Ready || e->ActiveOut == 0) {
    AckAllUpstream(e);
    return 1;
  }
  e->DrainPending = true;
  return 0;
}

struct UpDataCtx {
  Endpoint* E;
};

int PortTxData(StrmDataPath* path, KerMess* msg) {
  Endpoint* e = EpOf(path);
  if (e->AttachType == kRaw) {
    RawUpData(e, msg);
    return 0;
  }
  uint32_t bytes = StrmDataMessLen(msg);
  if (bytes == 0) {
    // In-band PBX events travel with the audio while the endpoint is in use as a source.
    if (e->ActiveOut == 0) return 0;
    for (void* ie = KerMessFindIe(msg, MEDIA_IE_PBX_EVENT); ie; ie = KerMessFindNextIe(msg, ie, MEDIA_IE_PBX_EVENT))
      if (KerIeHeader(ie)->Len >= int32_t(sizeof(MEDIA_S_PBX_EVENT))) {
        QueuedEvent q{};
        std::memcpy(&q.Event, ie, sizeof q.Event);
        q.At = e->UsedBusBytes + e->Audio.Fill;
        q.Seq = ++e->EventSeq;
        e->Events.push_back(q);
      }
    return 0;
  }
  e->Received += bytes;
  if (e->ActiveOut == 0 || e->Audio.Ring.empty()) {
    AckAllUpstream(e);  // used by no connection: dropped
    return 0;
  }
  UpDataCtx ctx{e};
  StrmDataForEach(
      msg,
      [](void* user, uint8_t* data, uint32_t n) {
        Endpoint* ep = static_cast<UpDataCtx*>(user)->E;
        const uint32_t frame = ep->Stereo ? 4 : 2;
        n -= n % frame;
        if (n) MediaAvAudioUpData(&ep->Audio, reinterpret_cast<const int16_t*>(data), n);
      },
      &ctx);
  if (e->HasTiming()) AckAllUpstream(e);
  return 0;
}

void PortDestroy(StrmMultiChild* child) {
  auto* p = reinterpret_cast<Port*>(child);
  Endpoint* e = p->Ep;
  if (!e) return;
  Matrix* m = e->M;
  RemoveOutgoing(e);
  RemoveIncoming(e);
  for (Endpoint* x : *m->Endpoints)
    if (x->MixMinus == e) x->MixMinus = nullptr;
  m->Endpoints->erase(std::remove(m->Endpoints->begin(), m->Endpoints->end(), e), m->Endpoints->end());
  CountRunning(e, false);
  MediaAvAudioDestroy(&e->Audio);
  delete e;
  p->Ep = nullptr;
}

std::atomic<uint32_t> g_ready{0};
MediaElementHubClassOps g_matrixOps;
MediaElementPortOps g_portOps;

StrmMultiChild* CreatePort(StrmMultiObj* hub, const KerLinkInfo* info) {
  Matrix* m = reinterpret_cast<Matrix*>(hub);
  StrmLinkInfo link{};
  if (info->UserData && info->UserLen >= sizeof link) std::memcpy(&link, info->UserData, sizeof link);
  if (link.Slot > 1) return nullptr;
  auto* p = static_cast<Port*>(calloc(1, sizeof(Port)));
  if (!p) abort();
  StrmMultiChildInit(&p->Base, hub, &g_portOps);
  p->Base.Flags |= STRM_MULTI_CHILD_NO_ACTIVATE;
  p->Ep = new Endpoint;
  p->Ep->M = m;
  p->Ep->P = p;
  p->Ep->AttachType = link.Slot == 0 ? kAudio : kRaw;
  m->Endpoints->push_back(p->Ep);
  return &p->Base;
}

// ---- control ----

Endpoint* EndpointOf(Matrix* m, KER_T_HANDLE h, bool* missing) {
  if (h == 0) return nullptr;
  KerLinkRecord link;
  if (!KerThreadFindLink(h, &link) || !link.User) {
    *missing = true;
    return nullptr;
  }
  auto* path = static_cast<StrmDataPath*>(link.User);
  if (path->Object != &m->Base.Obj || !path->Owner) {
    *missing = true;
    return nullptr;
  }
  return EpOf(path);
}

// The mix-minus source of a listener: the given microphone, or the listener's own upstream.
Endpoint* OwnPart(Endpoint* mic, Endpoint* listener) {
  if (mic) return mic;
  return ReceivingLinked(listener) ? listener : nullptr;
}

void ApplyCtrl(Matrix* m, const CDRI3_S_MEDIA_AV_MATRIX_CTRL* c, KER_T_HANDLE ha, KER_T_HANDLE hb) {
  if (ha == hb) return;
  bool missing = false;
  Endpoint* a = EndpointOf(m, ha, &missing);
  Endpoint* b = EndpointOf(m, hb, &missing);
  if (missing || (a && b && a->AttachType != b->AttachType)) return;
  Endpoint* bus = BusOf(m, a ? a->AttachType : b ? b->AttachType : kAudio);
  switch (c->Op) {
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_ATTACH:
      if (a && b) Connect(a, b, c->Priority);
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DETACH:
      Disconnect(a, b);
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_CONNECT:
      if (a && b) {
        Connect(a, b, c->Priority);
        Connect(b, a, c->Priority);
      }
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DISCONNECT:
      Disconnect(a, b);
      Disconnect(b, a);
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_MUTE:
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_UNMUTE:
      for (Endpoint* e : {a, b})
        if (e) e->Mute = e->Audio.Muted = c->Op == CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_MUTE;
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_ATTACH_CNF:
      if (a) Connect(a, bus, 0);
      if (b) {
        b->MixMinus = OwnPart(a, b);
        Connect(bus, b, 0);
      }
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DETACH_CNF:
      if (a) Disconnect(a, bus);
      if (b) {
        Disconnect(bus, b);
        b->MixMinus = nullptr;
      }
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_CONNECT_CNF:
      if (a) {
        Connect(a, bus, 0);
        a->MixMinus = ReceivingLinked(a) ? a : nullptr;
        Connect(bus, a, 0);
      }
      if (b) {
        Connect(b, bus, 0);
        b->MixMinus = ReceivingLinked(b) ? b : nullptr;
        Connect(bus, b, 0);
      }
      break;
    case CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DISCONNECT_CNF:
      for (Endpoint* e : {a, b})
        if (e) {
          Disconnect(e, bus);
          Disconnect(bus, e);
          e->MixMinus = nullptr;
        }
      break;
  }
}

KER_T_HANDLE HandleOf(void* ie) {
  KER_T_HANDLE h = 0;
  if (ie && KerIeHeader(ie)->Type == IE_THREAD_HANDLE && KerIeHeader(ie)->Len >= int32_t(sizeof h))
    std::memcpy(&h, ie, sizeof h);
  return h;
}

int MatrixControl(StrmPvdTrans* t, KerMess* msg) {
  Matrix* m = MatrixOf(t->Object);
  for (void* ie = KerMessFirstIe(msg); ie; ie = KerMessNextIe(msg, ie)) {
    const int32_t type = KerIeHeader(ie)->Type;
    const int32_t len = KerIeHeader(ie)->Len;
    if (type == CDRI3_IE_MEDIA_AV_MATRIX_CTRL && len >= int32_t(sizeof(CDRI3_S_MEDIA_AV_MATRIX_CTRL))) {
      CDRI3_S_MEDIA_AV_MATRIX_CTRL c;
      std::memcpy(&c, ie, sizeof c);
      void* ia = KerMessNextIe(msg, ie);
      void* ib = ia ? KerMessNextIe(msg, ia) : nullptr;
      KER_T_HANDLE ha = HandleOf(ia), hb = HandleOf(ib);
      void* props = ib ? KerMessNextIe(msg, ib) : nullptr;
      if (props && KerIeHeader(props)->Type == CDRI3_IE_MEDIA_STREAM_PROPS) {
        bool missing = false;
        auto* f = static_cast<MEDIA_S_FORMAT*>(
            StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)));
        if (Endpoint* a = EndpointOf(m, ha, &missing)) {
          if (auto* tm = static_cast<MEDIA_S_STREAM_TIMING*>(
                  StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_TIMING, sizeof(MEDIA_S_STREAM_TIMING))))
            a->UpTiming = *tm;
          SetFormat(a, f);
        }
        // A sink whose peer announces nothing (an access point's switching side) and that is no
        // source of any attachment yet would otherwise never learn a format: the matrix would never
        // send to it, and a leg that only hears a tone would send nothing at all.
        if (Endpoint* b = EndpointOf(m, hb, &missing); b && f && !b->FormatKnown()) SetFormat(b, f);
      }
      ApplyCtrl(m, &c, ha, hb);
      ie = props ? props : ib ? ib : ia ? ia : ie;
      if (!ie) break;
    } else if (type == CDRI3_IE_MEDIA_AV_MATRIX_EP_CTRL && len >= int32_t(sizeof(MEDIA_S_FORMAT))) {
      MEDIA_S_FORMAT f;
      std::memcpy(&f, ie, sizeof f);
      void* ih = KerMessNextIe(msg, ie);
      bool missing = false;
      if (Endpoint* e = EndpointOf(m, HandleOf(ih), &missing)) SetFormat(e, &f);
      if (!ih) break;
      ie = ih;
    }
  }
  return 0;
}

// ---- the matrix object ----

Endpoint* NewBus(Matrix* m, int32_t type) {
  auto* e = new Endpoint;
  e->M = m;
  e->AttachType = type;
  e->Mix = true;
  e->UpActive = e->DownActive = true;
  return e;
}

void FreeBus(Endpoint*& bus) {
  if (!bus) return;
  RemoveIncoming(bus);
  RemoveOutgoing(bus);
  MediaAvAudioDestroy(&bus->Audio);
  delete bus;
  bus = nullptr;
}

int MatrixDestroy(StrmObj* o) {
  Matrix* m = MatrixOf(o);
  MediaElementTickStop(&m->Timer);
  FreeBus(m->AudioBus);
  FreeBus(m->RawBus);
  delete m->Endpoints;
  m->Endpoints = nullptr;
  return 1;
}

Endpoint* FindByPeer(Matrix* m, KER_T_HANDLE h) {
  for (Endpoint* e : *m->Endpoints)
    if (e->P && (e->P->Base.Path.TxPeer == h || e->P->Base.Path.RxPeer == h)) return e;
  return nullptr;
}

int MatrixMessage(StrmObj* o, KerMess* msg) {
  Matrix* m = MatrixOf(o);
  if (MediaElementIsTick(msg)) {
    Tick(m);
  } else if (msg->Group == KER_MESS_GROUP_PRIVATE && msg->Id == kUpdateHalvesId) {
    if (Endpoint* e = FindByPeer(m, HandleOf(KerMessFirstIe(msg)))) UpdateHalves(e);
  }
  return 0;
}

int MatrixOpen(StrmPvdTrans* t) {
  Matrix* m = MatrixOf(t->Object);
  if (!m->AudioBus) m->AudioBus = NewBus(m, kAudio);
  if (!m->RawBus) m->RawBus = NewBus(m, kRaw);
  return 1;
}

int MatrixStop(StrmPvdTrans* t) {
  MediaElementTickStop(&MatrixOf(t->Object)->Timer);
  return 1;
}

void FillOps(void*) {
  StrmMultiClassOpsInit(&g_matrixOps);
  g_matrixOps.Obj.DestroyCheck = MatrixDestroy;
  g_matrixOps.Obj.Message = MatrixMessage;
  g_matrixOps.ChildCreate = CreatePort;
  g_matrixOps.Trans.Open = MatrixOpen;
  g_matrixOps.Trans.Close = MatrixStop;
  g_matrixOps.Trans.Enable = [](StrmPvdTrans*) { return 1; };
  g_matrixOps.Trans.Disable = MatrixStop;
  g_matrixOps.Trans.Control = MatrixControl;
  g_matrixOps.Trans.ChildOpenResult = [](StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) { return 1; };
  StrmMultiChildOpsInit(&g_portOps);
  g_portOps.Path.RxDetached = PortRxDetached;
  g_portOps.Path.RxPeerActivate = PortRxPeerActivate;
  g_portOps.Path.RxBuildActivate = PortRxActivateOut;
  g_portOps.Path.RxActive = PortRxActive;
  g_portOps.Path.RxInactive = PortRxInactive;
  g_portOps.Path.RxReady = PortRxReady;
  g_portOps.Path.RxEmptyConfirmed = PortRxEmptyConfirmed;
  g_portOps.Path.TxDetached = PortTxDetached;
  g_portOps.Path.TxPeerActivate = PortTxPeerActivate;
  g_portOps.Path.TxBuildActivate = PortTxActivateOut;
  g_portOps.Path.TxActive = PortTxActive;
  g_portOps.Path.TxInactive = PortTxInactive;
  g_portOps.Path.TxEmptyRequest = PortTxEmptyRequest;
  g_portOps.Path.TxData = PortTxData;
  g_portOps.ChildDestroy = PortDestroy;
}

}  // namespace

int32_t MediaAvEndpointPeriod(const int32_t* packetMs, uint32_t count) {
  int32_t period = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (packetMs[i] <= 0) continue;
    period = std::max(5, period ? std::gcd(period, packetMs[i]) : packetMs[i]);
  }
  return period;
}

bool MediaAvFormatAccepted(const MEDIA_S_FORMAT* f, bool* stereo) {
  static constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
  if (f->Type != MEDIA_E_TYPE_AUDIO || f->Spec.SampleFormat != MEDIA_E_SAMPLE_FORMAT_S16) return false;
  if (f->Spec.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO &&
      f->Spec.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO)
    return false;
  if (std::find(std::begin(kRates), std::end(kRates), f->Spec.SampleRate) == std::end(kRates)) return false;
  *stereo = f->Spec.ChannelLayout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  return true;
}

StrmPvdTrans* MediaAvMatrixCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_AV_MATRIX;
  void* ie = StrmReqFindConfig(request, CDRI3_IE_MEDIA_AV_MATRIX_CONFIG);
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_AV_MATRIX_CONFIG)))
    return MediaElementRefuse(resultId, type, CDRI3_E_RESULT_CONFIG_INVALID);
  CDRI3_S_MEDIA_AV_MATRIX_CONFIG c;
  std::memcpy(&c, ie, sizeof c);
  if (c.MaxLatency == 0 || c.MaxLatency <= c.Latency || c.MaxLatency > 60000)
    return MediaElementRefuse(resultId, type, CDRI3_E_RESULT_CONFIG_INVALID);
  MediaElementClassOnce(&g_ready, FillOps, nullptr);
  StrmMultiObj* o = StrmMultiObjCreate(sizeof(Matrix), r, request, &g_matrixOps);
  if (!o) return nullptr;
  Matrix* m = reinterpret_cast<Matrix*>(o);
  m->Config = c;
  m->Endpoints = new std::vector<Endpoint*>();
  return &o->Trans;
}
