// The audio mixer element: see MediaMixer.h.
#include "zrlib/media/mixer/MediaMixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/MediaSmoothBuffer.h"
#include "zrlib/media/gen/MediaToneGen.h"

namespace {

constexpr uint32_t kFrameBytes = 4;  // S16 stereo
constexpr uint32_t kWindowPackets = 8;
constexpr int32_t kStatsEveryMs = 20000;

enum : uint32_t {
  kPortPropsSent = 1,    // output: stream properties went before the first block
  kPortDropOwed = 2,     // input: frames missed in an underrun are dropped from later data
  kPortIdle = 4,         // input: had nothing at the last level report
  kPortDrain = 8,        // input: its sender asked it to empty
  kPortDrained = 0x10,   // output: its receiver confirmed an empty request
  kPortExpired = 0x20,   // input: silent for longer than a period, no longer holds the mix back
  kPortStatsDue = 0x40,  // input: statistics to send
};

struct Mixer;

struct MixerPort {
  StrmMultiChild Base;
  Mixer* M;
  MediaMixerGain Gain;
  MediaSmoothBuffer Smooth;  // the input's buffer, on the mixer's lock
  StrmDataReader Reader;     // the message being mixed
  MEDIA_S_STREAM_TIMING PeerTiming;
  int32_t LastData;
  uint32_t Owed;  // frames to drop from the next data
  uint32_t Flags;
  uint32_t RxBytes;
  uint32_t UnderrunBytes;
  bool Receives;  // linked with a receiving half
};

struct Mixer {
  StrmMultiObj Base;
  MEDIA_S_AUDIO_FORMAT Format;
  uint32_t Flags;
  int32_t ClockMode;
  MediaMixerClock Clock;
  uint32_t BlockFrames;
  MediaMixerGain Output;
  std::vector<int32_t>* Acc;
  std::vector<int16_t>* Scratch;
  std::vector<MixerPort*>* Idle;
  std::vector<MixerPort*>* Inputs;
  std::vector<MixerPort*>* Outputs;
  std::mutex* BufferLock;  // the inputs' smoothing buffers
  KerMessTimer* Timer;
  bool TimeShiftReported;
  int32_t JitterMs;
  MEDIA_S_JITTER_STATS Jitter;
};
static_assert(offsetof(Mixer, Base) == 0);
static_assert(offsetof(MixerPort, Base) == 0);

MixerPort* PortOf(StrmDataPath* path) {
  return reinterpret_cast<MixerPort*>(path->Owner);
}
Mixer* MixerOf(StrmObj* o) {
  return reinterpret_cast<Mixer*>(o);
}

void Leave(std::vector<MixerPort*>* list, MixerPort* p) {
  if (list) list->erase(std::remove(list->begin(), list->end(), p), list->end());
}
void LeaveAll(MixerPort* p) {
  Leave(p->M->Idle, p);
  Leave(p->M->Inputs, p);
  Leave(p->M->Outputs, p);
}

bool Running(MixerPort* p) {
  std::lock_guard<std::mutex> l(*p->Smooth.Lock);
  return p->Smooth.State & MEDIA_SMOOTH_RUNNING;
}
// Bytes the input can still give: buffered (once its buffer runs) and unread in the message being
// mixed.
uint32_t Unread(MixerPort* p) {
  uint32_t unread = p->Reader.Message ? StrmDataReaderTotal(&p->Reader) : 0;
  std::lock_guard<std::mutex> l(*p->Smooth.Lock);
  return unread + ((p->Smooth.State & MEDIA_SMOOTH_RUNNING) ? p->Smooth.Buffered : 0);
}

void ReleaseReader(MixerPort* p) {
  if (p->Reader.Message) StrmDataReaderFree(&p->Reader);
  memset(&p->Reader, 0, sizeof p->Reader);
}

// Drops the unread input and acknowledges it, so that the peer's credit comes back.
void FlushInput(MixerPort* p) {
  uint32_t n = p->Reader.Message ? StrmDataReaderTotal(&p->Reader) : 0;
  ReleaseReader(p);
  p->Owed = 0;
  n += MediaSmoothBufferFlush(&p->Smooth);
  // What was consumed but not yet acknowledged goes back too.
  n += MediaSmoothBufferTakeConsumed(&p->Smooth, 0, nullptr);
  if (n) StrmDataPathTxAckSend(&p->Base.Path, int32_t(n));
}

// ---- reports ----

void SendInputStats(Mixer* m, MixerPort* p) {
  if (!(p->Flags & kPortStatsDue)) return;
  CDRI3_S_MEDIA_AUDIO_MIXER_INPUT_STATS s{};
  s.Rx = p->RxBytes;
  s.RxUnderruns = p->UnderrunBytes;
  MediaSmoothBufferGetStats(&p->Smooth, &s.Smoothing);
  KerMess* msg = StrmPvdTransNewUserMess(&m->Base.Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddThreadHandleIe(&msg, p->Base.Path.TxPeer);
  KerMessAddIe(&msg, &s, CDRI3_IE_MEDIA_AUDIO_MIXER_INPUT_STATS, sizeof s);
  StrmPvdTransSendToUser(&m->Base.Trans, msg);
  p->Flags &= ~kPortStatsDue;
  p->RxBytes = p->UnderrunBytes = 0;
}

void SendStats(Mixer* m) {
  KerMess* msg = StrmPvdTransNewUserMess(&m->Base.Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddIe(&msg, &m->Jitter, CDRI3_IE_MEDIA_AUDIO_MIXER_STATS, sizeof m->Jitter);
  StrmPvdTransSendToUser(&m->Base.Trans, msg);
}

void CountJitter(Mixer* m, int32_t d) {
  int i = d <= 5 ? 0 : d <= 10 ? 1 : d <= 20 ? 2 : d <= 30 ? 3 : d <= 50 ? 4 : d <= 100 ? 5 : 6;
  m->Jitter.P[i]++;
  m->JitterMs += d;
  if (m->JitterMs < kStatsEveryMs) return;
  if (!m->Inputs->empty()) {
    SendStats(m);
    for (MixerPort* p : *m->Inputs) SendInputStats(m, p);
  }
  m->JitterMs = 0;
  m->Jitter = MEDIA_S_JITTER_STATS{};
}

// ---- one step ----

// The next whole frames of the input into buf, at most k; fewer when it has no more now.
uint32_t TakeFrames(MixerPort* p, int16_t* buf, uint32_t k) {
  uint32_t got = 0;
  while (got < k) {
    CDRI_S_DATA_SEG* seg = p->Reader.Message ? StrmDataReaderFirst(&p->Reader) : nullptr;
    if (!seg) {
      ReleaseReader(p);
      KerMess* next = MediaSmoothBufferGetMess(&p->Smooth);
      if (!next) break;
      StrmDataReaderInit(&p->Reader, next);
      continue;
    }
    uint32_t frames = StrmDataSegValid(seg) / kFrameBytes;
    if (frames == 0) {  // no whole frame left in it
      StrmDataReaderSegRemove(&p->Reader, seg);
      continue;
    }
    if (p->Owed) {  // frames missed in an underrun: the input keeps its timing
      uint32_t drop = std::min(p->Owed, frames);
      p->Owed -= drop;
      if (drop == frames) StrmDataReaderSegRemove(&p->Reader, seg);
      else StrmDataReaderSegConsume(&p->Reader, seg, drop * kFrameBytes);
      continue;
    }
    uint32_t n = std::min(k - got, frames);
    memcpy(buf + 2 * got, StrmDataSegBytes(seg), size_t(n) * kFrameBytes);
    got += n;
    if (n == frames) StrmDataReaderSegRemove(&p->Reader, seg);
    else StrmDataReaderSegConsume(&p->Reader, seg, n * kFrameBytes);
  }
  return got;
}

void MixPort(Mixer* m, MixerPort* p, uint32_t k) {
  p->RxBytes += k * kFrameBytes;
  uint32_t have = TakeFrames(p, m->Scratch->data(), k);
  if (have) {
    MediaMixerMixInto(&p->Gain, m->Acc->data(), m->Scratch->data(), have);
    p->Flags &= ~kPortIdle;
  }
  if (have < k) {
    if (p->Flags & kPortDrain) {
      StrmDataPathTxEmptyPoll(&p->Base.Path);
    } else if (!(p->Flags & kPortIdle) && Running(p)) {  // the rest of the block stays silence
      p->Flags |= kPortStatsDue;
      p->UnderrunBytes += (k - have) * kFrameBytes;
      if (p->Flags & kPortDropOwed) p->Owed += k - have;
      MediaSmoothBufferUnderrun(&p->Smooth);
    }
  }
  uint32_t lead = p->Reader.Message ? StrmDataReaderTotal(&p->Reader) : 0;
  if (uint32_t ack = MediaSmoothBufferTakeConsumed(&p->Smooth, lead, nullptr))
    StrmDataPathTxAckSend(&p->Base.Path, int32_t(ack));
}

void SendStartTime(Mixer* m, MixerPort* out) {
  KerMess* msg = StrmDataPathAllocMess(&out->Base.Path, 64);
  void* props = KerMessAddIe(&msg, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  int32_t start = m->Clock.Ms;
  KerMessAddChildIe(&msg, &props, &start, CDRI3_IE_MEDIA_STREAM_START_TIME, sizeof start);
  StrmDataPathRxSend(&out->Base.Path, msg, STRM_TRACE_NONE);
  out->Flags |= kPortPropsSent;
}

void SendLevels(Mixer* m) {
  bool out = m->Flags & CDRI3_B_MEDIA_AUDIO_MIXER_FLAGS_SEND_OUTPUT_LEVEL_CTRL;
  bool in = m->Flags & CDRI3_B_MEDIA_AUDIO_MIXER_FLAGS_SEND_INPUT_LEVEL_CTRL;
  if (!out && !in) return;
  KerMess* msg = StrmPvdTransNewUserMess(&m->Base.Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL c;
  if (out) {
    KerMessAddThreadHandleIe(&msg, 0);
    MediaMixerReadCtrl(&m->Output, &c);
    KerMessAddIe(&msg, &c, CDRI3_IE_MEDIA_AUDIO_MIXER_IO_CTRL, sizeof c);
  }
  if (in)
    for (MixerPort* p : *m->Inputs) {
      KerMessAddThreadHandleIe(&msg, p->Base.Path.TxPeer);
      MediaMixerReadCtrl(&p->Gain, &c);
      // An input with nothing at hand is idle; Flush says it was so at the last report already.
      bool wasIdle = p->Flags & kPortIdle;
      if (Unread(p) == 0) p->Flags |= kPortIdle;
      c.Flush = (p->Flags & kPortIdle) && wasIdle ? 1 : 0;
      KerMessAddIe(&msg, &c, CDRI3_IE_MEDIA_AUDIO_MIXER_IO_CTRL, sizeof c);
    }
  StrmPvdTransSendToUser(&m->Base.Trans, msg);
}

void MixBlock(Mixer* m, uint32_t k) {
  std::fill(m->Acc->begin(), m->Acc->begin() + 2 * ptrdiff_t(k), 0);
  std::vector<MixerPort*> inputs = *m->Inputs;  // a drained input may leave the list
  for (MixerPort* p : inputs) MixPort(m, p, k);
  MediaMixerPeaks(m->Acc->data(), k, m->Output.Peak);
  m->Output.Level = 0;
  for (MixerPort* out : *m->Outputs) {
    MediaMixerLimit(&out->Gain, m->Output.Peak);
    if (!(out->Flags & kPortPropsSent)) SendStartTime(m, out);
    out->Flags &= ~kPortDrained;
    uint8_t* data;
    KerMess* msg = StrmDataPathNewData(&out->Base.Path, &data, k * kFrameBytes, 0);
    std::vector<int16_t>& s = *m->Scratch;
    MediaMixerWriteOutput(&out->Gain, s.data(), m->Acc->data(), k);
    memcpy(data, s.data(), size_t(k) * kFrameBytes);
    StrmDataPathRxSend(&out->Base.Path, msg, STRM_TRACE_NONE);
    m->Output.Level = out->Gain.Level;
  }
  SendLevels(m);
}

void Process(Mixer* m) {
  int32_t now = int32_t(KerNowMs());
  int32_t d = now - m->Clock.Ms;
  if (d < -1000 || d > 1000) {
    if (!m->TimeShiftReported)
      StrmPvdTransReportError(&m->Base.Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_AUDIO_MIXER,
                              MEDIA_E_MIXER_RESULT_TIME_SHIFT_ERROR);
    m->TimeShiftReported = true;
    // The kernel's time only goes forward: a clock left behind would stay more than a second off
    // for good. It starts again from now (counted), and the mix goes on at the next step.
    MediaMixerClockRestart(&m->Clock, now);
    return;
  }
  m->TimeShiftReported = false;
  // The inputs hold the mix back as far as they lack data; an input without data for longer than
  // a period no longer does. A draining input with audio left still counts, so that its rest is
  // mixed out before the outputs are asked to empty.
  int64_t available = -1;
  bool present = false;
  for (MixerPort* p : *m->Inputs) {
    uint32_t count = Unread(p) / kFrameBytes;
    if (count) {
      present = true;
      p->LastData = now;
      p->Flags &= ~kPortExpired;
      available = available < 0 ? count : std::min<int64_t>(available, count);
    } else if (!(p->Flags & (kPortExpired | kPortDrain))) {
      present = true;
      if (now - p->LastData > m->Clock.Periodicity) p->Flags |= kPortExpired;
      else available = 0;
    }
  }
  int64_t n;
  if (m->ClockMode == MEDIA_E_CLOCK_MODE_SYNC) {
    if (d < m->Clock.Periodicity) return;
    n = MediaMixerClockSync(&m->Clock, now, available);
  } else {
    int64_t room = -1;
    for (MixerPort* out : *m->Outputs) {
      int64_t r = StrmDataPathRxSendable(&out->Base.Path) / kFrameBytes;
      room = room < 0 ? r : std::min(room, r);
    }
    m->Clock.Ms = now;
    n = std::min<int64_t>(std::max<int64_t>(available, 0), std::max<int64_t>(room, 0));
  }
  while (n > 0) {
    uint32_t k = uint32_t(std::min<int64_t>(n, m->BlockFrames));
    MixBlock(m, k);
    n -= k;
  }
  if (m->ClockMode == MEDIA_E_CLOCK_MODE_OFF && !present)
    for (MixerPort* out : *m->Outputs) StrmDataPathRxEmptyReq(&out->Base.Path, 0);
  CountJitter(m, d);
}

// ---- ports ----

int PortRxActivateOut(StrmDataPath* path, KerMess** msg) {
  Mixer* m = PortOf(path)->M;
  MediaStreamPropsAdd(msg, m->Format, m->ClockMode, -1);
  return 0;
}

void UpdateBlockFrames(Mixer* m) {
  m->BlockFrames = m->Clock.PeriodFrames;
  for (MixerPort* out : *m->Outputs) {
    uint32_t packet = StrmDataPathRxPeerPacketSizeGet(&out->Base.Path) / kFrameBytes;
    if (packet) m->BlockFrames = std::min(m->BlockFrames, packet);
  }
}

int PortRxActive(StrmDataPath* path) {
  MixerPort* p = PortOf(path);
  Mixer* m = p->M;
  CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL c = m->Output.Control;
  c.Fade = 0;
  MediaMixerApplyCtrl(&p->Gain, m->Format.SampleRate, &c);
  bool first = m->Outputs->empty();
  m->Outputs->push_back(p);
  UpdateBlockFrames(m);
  if (m->ClockMode == MEDIA_E_CLOCK_MODE_OFF && first) {
    std::vector<MixerPort*> idle = *m->Idle;
    for (MixerPort* in : idle) StrmDataPathTxActivate(&in->Base.Path);
  }
  return 0;
}

int PortRxInactive(StrmDataPath* path) {
  MixerPort* p = PortOf(path);
  Mixer* m = p->M;
  p->Flags &= ~kPortPropsSent;
  Leave(m->Outputs, p);
  UpdateBlockFrames(m);
  if (m->ClockMode == MEDIA_E_CLOCK_MODE_OFF && m->Outputs->empty()) {
    std::vector<MixerPort*> all = *m->Inputs;
    all.insert(all.end(), m->Idle->begin(), m->Idle->end());
    for (MixerPort* in : all) StrmDataPathTxDeactivate(&in->Base.Path);
  }
  return 0;
}

// Every active output confirmed that it emptied: draining inputs may confirm upstream now.
int PortRxEmptyDone(StrmDataPath* path) {
  MixerPort* p = PortOf(path);
  Mixer* m = p->M;
  p->Flags |= kPortDrained;
  if (m->ClockMode != MEDIA_E_CLOCK_MODE_OFF || m->Outputs->empty()) return 0;
  for (MixerPort* out : *m->Outputs)
    if (!(out->Flags & kPortDrained)) return 0;
  std::vector<MixerPort*> inputs = *m->Inputs;
  for (MixerPort* in : inputs)
    if (in->Flags & kPortDrain) StrmDataPathTxEmptyPoll(&in->Base.Path);
  return 0;
}

int PortTxAttached(StrmDataPath* path) {
  MixerPort* p = PortOf(path);
  Mixer* m = p->M;
  KerMess* msg = StrmPvdTransNewUserMess(&m->Base.Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddThreadHandleIe(&msg, path->TxPeer);
  KerMessAddIe(&msg, nullptr, CDRI3_IE_MEDIA_AUDIO_MIXER_INPUT_ADD, 0);
  StrmPvdTransSendToUser(&m->Base.Trans, msg);
  LeaveAll(p);
  m->Idle->push_back(p);
  return 0;
}

int PortTxDetached(StrmDataPath* path) {
  LeaveAll(PortOf(path));
  return 0;
}

// The sender's timing: the first STREAM_TIMING inside the first STREAM_PROPS.
int PortTxPeerActivate(StrmDataPath* path, KerMess* msg) {
  MixerPort* p = PortOf(path);
  void* props = KerMessFindIe(msg, CDRI3_IE_MEDIA_STREAM_PROPS);
  auto* t = props ? static_cast<MEDIA_S_STREAM_TIMING*>(
                        StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_TIMING, sizeof(MEDIA_S_STREAM_TIMING)))
                  : nullptr;
  p->PeerTiming = t ? *t : MEDIA_S_STREAM_TIMING{MEDIA_E_CLOCK_MODE_OFF, -1};
  return 0;
}

int PortTxActivateOut(StrmDataPath* path, KerMess**) {
  Mixer* m = PortOf(path)->M;
  uint32_t packet = m->Clock.PeriodFrames * kFrameBytes;
  StrmDataPathTxWindowSet(path, packet, kWindowPackets * packet);
  return 0;
}

// The input's buffer holds half its receiving window; a sender on a clock of its own gets a
// correcting buffer of 60 ms.
void ConfigureBuffer(Mixer* m, MixerPort* p) {
  uint32_t a = kWindowPackets / 2 * m->Clock.PeriodFrames * kFrameBytes;
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c{};
  uint32_t flags = 0;
  if (m->ClockMode == MEDIA_E_CLOCK_MODE_SYNC) {
    if (p->PeerTiming.ClockMode == MEDIA_E_CLOCK_MODE_SYNC) p->Flags |= kPortDropOwed;
    if (p->PeerTiming.ClockMode == MEDIA_E_CLOCK_MODE_UNSYNC) {
      a = MediaAudioFormatBytesForMs(&m->Format, 60);
      flags = MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_CORRECT;
    }
  }
  c.Format = m->Format;
  c.Size = 2 * a;
  c.Mean = a;
  c.StartThreshold = a;
  c.StopThreshold = -1;
  c.Deviation = a;
  c.DeviationThreshold = a / 50;
  c.Correction = 131;
  c.LevelMeanTime = 10;
  c.CorrectionMeanTime = 180000;
  c.Gain = MEDIA_GAIN_NONE;
  c.Flags = flags;
  MediaSmoothBufferConfigure(&p->Smooth, &c);
}

int PortTxActive(StrmDataPath* path) {
  MixerPort* p = PortOf(path);
  ConfigureBuffer(p->M, p);
  LeaveAll(p);
  p->LastData = int32_t(KerNowMs());
  p->Flags &= ~kPortExpired;
  p->M->Inputs->push_back(p);
  return 0;
}

int PortTxInactive(StrmDataPath* path) {
  MixerPort* p = PortOf(path);
  SendInputStats(p->M, p);
  LeaveAll(p);
  p->M->Idle->push_back(p);
  FlushInput(p);
  return 0;
}

int PortTxEmptyRequest(StrmDataPath* path, int flush) {
  MixerPort* p = PortOf(path);
  if (flush) {
    FlushInput(p);
    return 1;
  }
  // A stream shorter than the buffer's start threshold is mixed out too.
  {
    std::lock_guard<std::mutex> l(*p->Smooth.Lock);
    if (!(p->Smooth.State & MEDIA_SMOOTH_RUNNING)) MediaSmoothBufferStart(&p->Smooth, 0);
  }
  p->Flags |= kPortDrain;  // confirmed once mixed out and acknowledged
  Process(p->M);
  return 0;
}

int PortTxData(StrmDataPath* path, KerMess* msg) {
  MixerPort* p = PortOf(path);
  KerMessAddRef(msg);
  if (uint32_t ack = MediaSmoothBufferPut(&p->Smooth, msg)) {
    StrmDataPathTxAckSend(path, int32_t(ack));
    p->Flags |= kPortStatsDue;
  }
  Process(p->M);
  return 0;
}

void PortDestroy(StrmMultiChild* child) {
  auto* p = reinterpret_cast<MixerPort*>(child);
  if (p->M->Inputs) LeaveAll(p);
  ReleaseReader(p);
  MediaSmoothBufferFree(&p->Smooth);
}

void PortEnabled(StrmMultiChild* child) {
  auto* p = reinterpret_cast<MixerPort*>(child);
  if (p->M->ClockMode != MEDIA_E_CLOCK_MODE_OFF) return;
  StrmDataPathRxActivate(&p->Base.Path);
  if (!p->M->Outputs->empty()) StrmDataPathTxActivate(&p->Base.Path);
}

std::atomic<uint32_t> g_ready{0};
MediaElementHubClassOps g_mixerOps;
MediaElementPortOps g_portOps;

StrmMultiChild* CreatePort(StrmMultiObj* hub, const KerLinkInfo* info) {
  Mixer* m = reinterpret_cast<Mixer*>(hub);
  auto* p = static_cast<MixerPort*>(calloc(1, sizeof(MixerPort)));
  if (!p) abort();
  StrmMultiChildInit(&p->Base, hub, &g_portOps);
  p->M = m;
  MediaSmoothBufferInit(&p->Smooth, m->BufferLock);
  p->PeerTiming = MEDIA_S_STREAM_TIMING{MEDIA_E_CLOCK_MODE_OFF, -1};
  MediaMixerGainInit(&p->Gain);
  if (m->ClockMode == MEDIA_E_CLOCK_MODE_OFF) p->Base.Flags |= STRM_MULTI_CHILD_NO_ACTIVATE;
  StrmLinkInfo link{};
  if (info->UserData && info->UserLen >= sizeof link) memcpy(&link, info->UserData, sizeof link);
  p->Receives = link.Mode & CDRI_E_MODE_TX;
  // A new input fades in from silence unless its user unmutes it.
  if (p->Receives && !(m->Flags & CDRI3_B_MEDIA_AUDIO_MIXER_FLAGS_MUTE_NEW_ATTACHED_INPUT)) {
    CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL unity{{0, 0, 0, 0}, 0, 1};
    MediaMixerApplyCtrl(&p->Gain, m->Format.SampleRate, &unity);
  }
  return &p->Base;
}

// ---- the mixer object ----

int MixerDestroy(StrmObj* o) {
  Mixer* m = MixerOf(o);
  MediaElementTickStop(&m->Timer);
  delete m->Acc;
  delete m->Scratch;
  delete m->Idle;
  delete m->Inputs;
  delete m->Outputs;
  delete m->BufferLock;
  m->BufferLock = nullptr;
  m->Acc = nullptr;
  m->Scratch = nullptr;
  m->Idle = m->Inputs = m->Outputs = nullptr;
  return 1;
}

int MixerMessage(StrmObj* o, KerMess* msg) {
  if (MediaElementIsTick(msg)) Process(MixerOf(o));
  return 0;
}

int MixerEnable(StrmPvdTrans* t) {
  Mixer* m = MixerOf(t->Object);
  MediaElementTickStop(&m->Timer);
  MediaElementTickStart(&m->Timer, t->Identity.Handle, m->Clock.Periodicity / 2);
  MediaMixerClockInit(&m->Clock, m->Format.SampleRate, m->Clock.Periodicity, int32_t(KerNowMs()));
  UpdateBlockFrames(m);
  return 1;
}

int MixerStop(StrmPvdTrans* t) {
  MediaElementTickStop(&MixerOf(t->Object)->Timer);
  return 1;
}

int MixerDisable(StrmPvdTrans* t) {
  SendStats(MixerOf(t->Object));
  return MixerStop(t);
}

// Each IE_THREAD_HANDLE directly followed by a gain control: 0 for the output, else an input's or
// output's link.
int MixerControl(StrmPvdTrans* t, KerMess* msg) {
  Mixer* m = MixerOf(t->Object);
  void* prev = nullptr;
  for (void* ie = KerMessFirstIe(msg); ie; prev = ie, ie = KerMessNextIe(msg, ie)) {
    if (!prev || KerIeHeader(ie)->Type != CDRI3_IE_MEDIA_AUDIO_MIXER_IO_CTRL ||
        KerIeHeader(prev)->Type != IE_THREAD_HANDLE || KerIeHeader(prev)->Len < 4 ||
        KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL)))
      continue;
    KER_T_HANDLE h;
    memcpy(&h, prev, sizeof h);
    auto* c = static_cast<const CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL*>(ie);
    if (h == 0) {
      MediaMixerApplyCtrl(&m->Output, m->Format.SampleRate, c);
      for (MixerPort* out : *m->Outputs) MediaMixerApplyCtrl(&out->Gain, m->Format.SampleRate, c);
      continue;
    }
    KerLinkRecord link;
    if (KerThreadFindLink(h, &link) && link.User) {
      MixerPort* p = PortOf(static_cast<StrmDataPath*>(link.User));
      MediaMixerApplyCtrl(&p->Gain, m->Format.SampleRate, c);
    }
  }
  return 0;
}

void FillOps(void*) {
  StrmMultiClassOpsInit(&g_mixerOps);
  g_mixerOps.Obj.DestroyCheck = MixerDestroy;
  g_mixerOps.Obj.Message = MixerMessage;
  g_mixerOps.ChildCreate = CreatePort;
  g_mixerOps.Trans.Open = [](StrmPvdTrans*) { return 1; };
  g_mixerOps.Trans.Close = MixerStop;
  g_mixerOps.Trans.Enable = MixerEnable;
  g_mixerOps.Trans.Disable = MixerDisable;
  g_mixerOps.Trans.Control = MixerControl;
  g_mixerOps.Trans.ChildOpenResult = [](StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) { return 1; };
  StrmMultiChildOpsInit(&g_portOps);
  g_portOps.Path.RxBuildActivate = PortRxActivateOut;
  g_portOps.Path.RxActive = PortRxActive;
  g_portOps.Path.RxInactive = PortRxInactive;
  g_portOps.Path.RxEmptyConfirmed = PortRxEmptyDone;
  g_portOps.Path.TxPeerActivate = PortTxPeerActivate;
  g_portOps.Path.TxAttached = PortTxAttached;
  g_portOps.Path.TxDetached = PortTxDetached;
  g_portOps.Path.TxBuildActivate = PortTxActivateOut;
  g_portOps.Path.TxActive = PortTxActive;
  g_portOps.Path.TxInactive = PortTxInactive;
  g_portOps.Path.TxEmptyRequest = PortTxEmptyRequest;
  g_portOps.Path.TxData = PortTxData;
  g_portOps.ChildDestroy = PortDestroy;
  g_portOps.ChildEnabled = PortEnabled;
}

// ---- the "Mixer" thread ----

struct MixerThread {
  StrmRegistry Registry;
  StrmSimpleProvider* Provider;
};
constexpr uint32_t kRmThreadType = 3;

void ThreadCreate(void* context, void*) {
  auto* t = new (context) MixerThread();
  KerPortsCreate(1, 1);
  KerPortBind(0, kRmThreadType);
  StrmRegistryInit(&t->Registry, t, nullptr);
  t->Provider = MediaElementRegister(&t->Registry, CDRI_E_TYPE_MEDIA_AUDIO_MIXER, MediaMixerCreate);
}
int ThreadHandler(void* context, KerMess* msg) {
  auto* t = static_cast<MixerThread*>(context);
  switch (msg->Group) {
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&t->Registry, msg);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&t->Registry, msg);
    case KER_MESS_GROUP_SYSTEM:
      if (msg->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) StrmRegistrySetRm(&t->Registry, KerPortHandle(0));
      return KerSystemMessDefault(msg);
  }
  return 0;
}
void ThreadDestroy(void* context) {
  auto* t = static_cast<MixerThread*>(context);
  MediaElementUnregister(t->Provider);
  StrmRegistryDestroy(&t->Registry);
  t->~MixerThread();
}
uint32_t ThreadSize() {
  return sizeof(MixerThread);
}

}  // namespace

StrmPvdTrans* MediaMixerCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_AUDIO_MIXER;
  void* ie = StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_MIXER_CONFIG);
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_AUDIO_MIXER_CONFIG)))
    return MediaElementRefuse(resultId, type, MEDIA_E_MIXER_RESULT_NO_CONFIG);
  auto* c = static_cast<const CDRI3_S_MEDIA_AUDIO_MIXER_CONFIG*>(ie);
  if (c->ClockMode != MEDIA_E_CLOCK_MODE_OFF && c->ClockMode != MEDIA_E_CLOCK_MODE_SYNC)
    return MediaElementRefuse(resultId, type, MEDIA_E_MIXER_RESULT_UNSUPPORTED_CLOCK_MODE);
  if (c->Format.SampleFormat != MEDIA_E_SAMPLE_FORMAT_S16)
    return MediaElementRefuse(resultId, type, MEDIA_E_MIXER_RESULT_UNSUPPORTED_SAMPLE_FORMAT);
  if (c->Format.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO)
    return MediaElementRefuse(resultId, type, MEDIA_E_MIXER_RESULT_UNSUPPORTED_CHANNEL_LAYOUT);
  if (c->Format.SampleRate <= 0 || c->Format.SampleRate > 768000)
    return MediaElementRefuse(resultId, type, MEDIA_E_MIXER_RESULT_UNSUPPORTED_SAMPLE_FORMAT);
  MediaElementClassOnce(&g_ready, FillOps, nullptr);
  StrmMultiObj* o = StrmMultiObjCreate(sizeof(Mixer), r, request, &g_mixerOps);
  if (!o) return nullptr;
  Mixer* m = reinterpret_cast<Mixer*>(o);
  m->Format = c->Format;
  m->Flags = c->Flags;
  m->ClockMode = c->ClockMode;
  MediaMixerClockInit(&m->Clock, c->Format.SampleRate, c->Periodicity, int32_t(KerNowMs()));
  m->BlockFrames = m->Clock.PeriodFrames;
  m->Acc = new std::vector<int32_t>(2 * size_t(m->Clock.PeriodFrames));
  m->Scratch = new std::vector<int16_t>(2 * size_t(m->Clock.PeriodFrames));
  m->Idle = new std::vector<MixerPort*>();
  m->Inputs = new std::vector<MixerPort*>();
  m->Outputs = new std::vector<MixerPort*>();
  m->BufferLock = new std::mutex();
  MediaMixerGainInit(&m->Output);
  MediaMixerApplyCtrl(&m->Output, c->Format.SampleRate, &c->Control);
  return &o->Trans;
}

void MediaMixerThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Kind = KerThreadKind_THREAD_LOOP;
  d->Priority = 6;  // the "Pro Audio" class
  d->Name = "Mixer";
}
