// The device streams and their worker threads: see MediaAlsaStream.h.
#include "zrlib/media/alsa/MediaAlsaStream.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/MediaSmoothBuffer.h"
#include "zrlib/media/alsa/MediaAlsaConverter.h"
#include "zrlib/media/alsa/MediaAlsaPvd.h"
#include "zrlib/media/alsa/MediaAlsaTypes.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/mng/MediaMngTypes.h"

namespace {

constexpr uint32_t kPeriodUs = 10000;  // the device period asked for
constexpr int kMaxPcmFds = 8;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Signal(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}
void Clear(int fd) {
  uint64_t v;
  (void)!read(fd, &v, sizeof v);
}

// ---- formats ----

snd_pcm_format_t AlsaFormatOf(int32_t f) {
  switch (f) {
    case MEDIA_E_SAMPLE_FORMAT_S8:
      return SND_PCM_FORMAT_S8;
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return SND_PCM_FORMAT_S16_LE;
    case MEDIA_E_SAMPLE_FORMAT_S24:
      return SND_PCM_FORMAT_S24_3LE;
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return SND_PCM_FORMAT_S32_LE;
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      return SND_PCM_FORMAT_FLOAT_LE;
    case MEDIA_E_SAMPLE_FORMAT_DOUBLE:
      return SND_PCM_FORMAT_FLOAT64_LE;
    default:
      return SND_PCM_FORMAT_UNKNOWN;
  }
}
int32_t MediaFormatOf(snd_pcm_format_t f) {
  for (int32_t m = 0; m < MEDIA_E_SAMPLE_FORMAT_MAX; ++m)
    if (AlsaFormatOf(m) == f) return m;
  return -1;
}
int32_t LayoutOf(unsigned channels) {
  return channels == 1 ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO
         : channels == 2 ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO
                         : -1;
}
bool FormatSet(const MEDIA_S_AUDIO_FORMAT& f) {
  return f.SampleFormat >= 0 && f.ChannelLayout >= 0 && f.SampleRate > 0;
}

// ---- the stream ----

enum Event { kState, kQueue, kReady, kDevice, kEvents };

struct Stream;
struct StreamObj {
  StrmPvdTransObj Base;
  Stream* S;
};
static_assert(offsetof(StreamObj, Base) == 0);

// A stream class: what its worker does at each step and event.
struct StreamClass {
  bool (*Open)(Stream*);  // false: OPEN_ERROR
  bool (*Enable)(Stream*);
  void (*Disable)(Stream*);
  void (*Timer)(Stream*);
  void (*Message)(Stream*, KerMess*);
  void (*Ready)(Stream*);  // the ready event, or the PCM's descriptors of a capture stream
  void (*Device)(Stream*);  // the device event, or the PCM's descriptors of a render stream
  bool (*WantsPcm)(Stream*);
  void (*Release)(Stream*);  // PCM and buffers, at disable and destroy
};

struct Stream {
  StreamObj* Obj = nullptr;
  const StreamClass* Class = nullptr;
  int32_t Type = 0;
  bool Loopback = false;
  std::string Pcm;
  int PcmOpenError = 0;  // what the last snd_pcm_open said, 0 when it opened
  std::shared_ptr<MediaAlsaTap> Tap;
  KER_T_HANDLE ExitSync = 0;
  int ExitFd = -1;
  int Events[kEvents] = {-1, -1, -1, -1};
  std::mutex QueueLock;
  std::deque<KerMess*> Queue;  // guarded by QueueLock
  bool DestroyRequested = false;  // guarded by QueueLock
  std::thread Worker;
  int32_t TimerPeriod = -1;
  int64_t TimerStart = 0;
  int64_t PumpDue = -1;  // render: when to look at the device again without an event
  std::atomic<bool> Running{false};
  std::atomic<bool> Gone{false};  // the device went away
  // The device event is set and the worker has not yet taken it: further data need not set it.
  std::atomic<bool> DeviceSignalled{false};
  bool RunErrorSent = false;

  MEDIA_S_AUDIO_FORMAT Requested{-1, -1, -1}, DeviceFormat{-1, -1, -1}, StreamFormat{-1, -1, -1};
  MEDIA_S_AUDIO_GAIN Gain{0, 0, 0, 0};
  int64_t BufferMs = 0;
  snd_pcm_t* Handle = nullptr;
  snd_pcm_uframes_t BufferFrames = 0, PeriodFrames = 0;
  snd_pcm_uframes_t KeepFrames = 0;  // render: what the device still holds when the worker looks again
  uint32_t DeviceFrameBytes = 0, StreamFrameBytes = 0;
  MediaAlsaConverter Conv;
  std::vector<uint8_t> Scratch;

  // Capture.
  bool CreditShort = false;
  double CaptureScalar = 1.0;  // the session volume of the stream
  MediaAlsaTapReader Reader;
  MEDIA_S_AUDIO_FORMAT ReaderFormat{-1, -1, -1};

  // Polled streams (the configured format, a 10 ms poll).
  int32_t PeriodTime = 0;  // capture, ms
  bool Playing = false;    // render: the PCM was started
  snd_pcm_uframes_t Queued = 0;  // render: frames written and not yet played

  // Render.
  CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG Render{};
  std::mutex BufferLock;
  MediaSmoothBuffer Buffer{};
  bool Started = false;
  uint32_t HeldCredit = 0;  // consumed bytes not yet acknowledged (see AckSend)
  uint32_t AckStep = 0;     // a quarter of the sender's window (see RenderAck)
  // How many bytes waiting in the smoothing buffer make arriving data wake the worker (guarded by
  // BufferLock, see RenderWakeAfterPump).
  uint32_t WakeBytes = 1;
  bool PlaysAtOnce = false;  // the device held nothing right after it was last written
  uint32_t Writes = 0;
  int32_t Tick = -1;
  uint32_t StatsEvery = 0, DropEvery = 0, StatsCount = 0, DropCount = 0;

  ~Stream() {
    for (int fd : Events)
      if (fd >= 0) close(fd);
  }
  StrmPvdTrans* Trans() { return &Obj->Base.Trans; }
  StrmDataPath* Path() { return &Obj->Base.Path; }
  StrmLock* Lock() { return &Obj->Base.Obj.Lock; }
  void StepDone() { StrmPvdTransPostStateReq(Trans()); }
  void RunError() {
    if (RunErrorSent) return;
    RunErrorSent = true;
    Running = false;
    StrmPvdTransReportError(Trans(), CDRI3_E_RESULT_RUN_ERROR, 0, -1);
  }
  void SetTimer(int32_t ms) {
    TimerPeriod = ms;
    TimerStart = NowMs();
  }
  // Wakes the worker for the device; one write per wake however many messages arrive meanwhile.
  void SignalDevice() {
    if (!DeviceSignalled.exchange(true)) Signal(Events[kDevice]);
  }
  // The worker takes the device event before it looks at the buffer: the descriptor is read first
  // and the flag cleared after, so data put after the read either finds the flag set (the pump that
  // follows sees it) or sets the event again; never a set flag over an empty descriptor.
  void TakeDeviceSignal() {
    Clear(Events[kDevice]);
    DeviceSignalled.exchange(false);
  }
};

Stream* StreamOf(StrmDataPath* path) {
  return reinterpret_cast<StreamObj*>(path->Owner)->S;
}
Stream* StreamOf(StrmPvdTrans* t) {
  return reinterpret_cast<StreamObj*>(t->Object)->S;
}

// ---- the PCM ----

// Opens the PCM and sets its parameters: the requested format when the PCM takes it, else the
// closest it has; without a request its own (S16, two channels and 48 kHz preferred).
bool OpenPcm(Stream* s, snd_pcm_stream_t direction) {
  if ((s->PcmOpenError = snd_pcm_open(&s->Handle, s->Pcm.c_str(), direction, SND_PCM_NONBLOCK)) < 0) {
    s->Handle = nullptr;
    return false;
  }
  s->PcmOpenError = 0;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_t* h = s->Handle;
  if (snd_pcm_hw_params_any(h, hw) < 0 || snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
    return false;
  const MEDIA_S_AUDIO_FORMAT& r = s->Requested;
  snd_pcm_format_t wanted = FormatSet(r) ? AlsaFormatOf(r.SampleFormat) : SND_PCM_FORMAT_S16_LE;
  unsigned channels = FormatSet(r) ? unsigned(MediaAudioLayoutChannels(r.ChannelLayout)) : 2;
  unsigned rate = FormatSet(r) ? unsigned(r.SampleRate) : 48000;
  snd_pcm_format_t chosen = wanted;
  if (wanted == SND_PCM_FORMAT_UNKNOWN || snd_pcm_hw_params_test_format(h, hw, wanted) < 0) {
    chosen = SND_PCM_FORMAT_UNKNOWN;
    for (snd_pcm_format_t f : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE})
      if (chosen == SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_test_format(h, hw, f) == 0) chosen = f;
  }
  if (chosen == SND_PCM_FORMAT_UNKNOWN || snd_pcm_hw_params_set_format(h, hw, chosen) < 0) return false;
  if (channels > 2) channels = 2;
  if (snd_pcm_hw_params_set_channels_near(h, hw, &channels) < 0) return false;
  if (snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr) < 0) return false;
  unsigned period = kPeriodUs;
  snd_pcm_hw_params_set_period_time_near(h, hw, &period, nullptr);
  unsigned buffer = unsigned(std::max<int64_t>(s->BufferMs * 1000, 4 * kPeriodUs));
  snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer, nullptr);
  if (snd_pcm_hw_params(h, hw) < 0) return false;
  snd_pcm_hw_params_get_buffer_size(hw, &s->BufferFrames);
  snd_pcm_hw_params_get_period_size(hw, &s->PeriodFrames, nullptr);
  s->KeepFrames = std::min(s->BufferFrames, std::max(2 * s->PeriodFrames, s->BufferFrames / 2));
  MediaAudioFormatSet(&s->DeviceFormat, LayoutOf(channels), MediaFormatOf(chosen), int32_t(rate));
  if (!FormatSet(s->DeviceFormat)) return false;
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(h, sw);
  snd_pcm_sw_params_set_avail_min(h, sw, s->PeriodFrames);
  snd_pcm_sw_params_set_start_threshold(h, sw, 1);
  snd_pcm_sw_params(h, sw);
  s->DeviceFrameBytes = MediaAudioFormatFrameBytes(&s->DeviceFormat);
  if (!FormatSet(s->StreamFormat)) s->StreamFormat = s->DeviceFormat;
  s->StreamFrameBytes = MediaAudioFormatFrameBytes(&s->StreamFormat);
  return true;
}

void ClosePcm(Stream* s) {
  if (s->Handle) snd_pcm_close(s->Handle);
  s->Handle = nullptr;
}

// An error of the PCM while running: an xrun is recovered, anything else (a device that is gone
// gives -ENODEV) ends the stream's work with one RUN_ERROR.
bool Recover(Stream* s, long error) {
  if (error == -EAGAIN) return true;
  if (error == -EPIPE || error == -ESTRPIPE) {
    if (snd_pcm_prepare(s->Handle) == 0) {
      s->Started = false;
      return true;
    }
  }
  s->RunError();
  return false;
}

void AddOpenReply(Stream* s) {
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(s->Trans(), &props);
  MEDIA_S_AUDIO_CODEC_FORMAT f{};
  f.Base = s->StreamFormat;
  f.Coding = 0;
  f.BitRate = int32_t(MediaAudioFormatFrameBytes(&s->StreamFormat) * uint32_t(s->StreamFormat.SampleRate) * 8);
  f.PacketTime = -1;
  KerMessAddChildIe(&m, &props, &f, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof f);
  StrmPvdTransAddReplyItems(s->Trans(), m);
}

// Scales samples in place by a volume scalar (0..1); 1 leaves them untouched.
template <typename T>
void ScaleAs(double scalar, uint8_t* data, uint32_t bytes) {
  for (uint32_t at = 0; at + sizeof(T) <= bytes; at += sizeof(T)) {
    T v;
    memcpy(&v, data + at, sizeof v);
    if constexpr (std::is_floating_point_v<T>) v = T(v * scalar);
    else v = T(std::lround(double(v) * scalar));
    memcpy(data + at, &v, sizeof v);
  }
}
void ScaleSamples(int32_t sampleFormat, double scalar, uint8_t* data, uint32_t bytes) {
  if (scalar >= 1.0) return;
  switch (sampleFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S8:
      return ScaleAs<int8_t>(scalar, data, bytes);
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return ScaleAs<int16_t>(scalar, data, bytes);
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return ScaleAs<int32_t>(scalar, data, bytes);
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      return ScaleAs<float>(scalar, data, bytes);
    case MEDIA_E_SAMPLE_FORMAT_DOUBLE:
      return ScaleAs<double>(scalar, data, bytes);
    case MEDIA_E_SAMPLE_FORMAT_S24:
      for (uint32_t at = 0; at + 3 <= bytes; at += 3) {
        int32_t v = int32_t(uint32_t(data[at]) << 8 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 24) >> 8;
        v = int32_t(std::lround(double(v) * scalar));
        data[at] = uint8_t(v), data[at + 1] = uint8_t(v >> 8), data[at + 2] = uint8_t(v >> 16);
      }
      return;
  }
}

// ---- capture ----

bool CaptureOpen(Stream* s) {
  if (s->Loopback) {
    if (!FormatSet(s->StreamFormat)) {
      std::lock_guard guard(s->Tap->Lock);
      s->StreamFormat = s->Tap->Format;
    }
    if (!FormatSet(s->StreamFormat)) return false;  // nothing rendered yet and no format asked
    s->StreamFrameBytes = MediaAudioFormatFrameBytes(&s->StreamFormat);
    return true;
  }
  return OpenPcm(s, SND_PCM_STREAM_CAPTURE);
}

bool CaptureEnable(Stream* s) {
  if (s->Loopback) {
    s->ReaderFormat = MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
    std::lock_guard guard(s->Tap->Lock);
    s->Reader.Bytes.clear();
    s->Tap->Readers.push_back(&s->Reader);
    return true;
  }
  if (snd_pcm_prepare(s->Handle) < 0 || snd_pcm_start(s->Handle) < 0) return false;
  return s->Conv.Setup(s->DeviceFormat, s->StreamFormat) == 0;
}

void CaptureRelease(Stream* s) {
  if (s->Loopback) {
    std::lock_guard guard(s->Tap->Lock);
    auto& r = s->Tap->Readers;
    r.erase(std::remove(r.begin(), r.end(), &s->Reader), r.end());
  } else if (s->Handle) {
    snd_pcm_drop(s->Handle);
  }
  s->Conv.Reset();
}

void CaptureDisable(Stream* s) {
  CaptureRelease(s);
}

// Takes what the device (or the tap) has into the converter; false when nothing came.
bool CaptureFill(Stream* s) {
  if (s->Loopback) {
    std::vector<uint8_t> bytes;
    MEDIA_S_AUDIO_FORMAT f;
    {
      std::lock_guard guard(s->Tap->Lock);
      bytes.swap(s->Reader.Bytes);
      f = s->Reader.Format;
      Clear(s->Reader.EventFd);
    }
    if (bytes.empty()) return false;
    if (memcmp(&f, &s->ReaderFormat, sizeof f) != 0) {
      s->ReaderFormat = f;
      if (s->Conv.Setup(f, s->StreamFormat) < 0) {
        s->RunError();
        return false;
      }
    }
    s->Conv.Put(bytes.data(), uint32_t(bytes.size()));
    return true;
  }
  s->Scratch.resize(size_t(s->PeriodFrames) * s->DeviceFrameBytes);
  snd_pcm_sframes_t got = snd_pcm_readi(s->Handle, s->Scratch.data(), s->PeriodFrames);
  if (got == -EPIPE || got == -ESTRPIPE) {  // an overrun: the stream goes on after the gap
    if (Recover(s, got) && snd_pcm_start(s->Handle) == 0) return true;
    return false;
  }
  if (got < 0) {
    Recover(s, got);
    return false;
  }
  s->Conv.Put(s->Scratch.data(), uint32_t(got) * s->DeviceFrameBytes);
  return got > 0;
}

// Sends converted audio as far as the credit goes, reading the device as needed.
void CapturePump(Stream* s) {
  for (;;) {
    StrmLockEnter(s->Lock());
    uint32_t credit = StrmDataPathRxSendable(s->Path());
    StrmLockLeave(s->Lock());
    s->CreditShort = credit < s->StreamFrameBytes;
    if (s->CreditShort || !s->Running || s->RunErrorSent) return;
    int64_t ready = s->Conv.Available(credit);
    if (ready < 0) {
      s->RunError();
      return;
    }
    if (ready > 0) {
      uint8_t* data;
      StrmLockEnter(s->Lock());
      KerMess* m = StrmDataPathNewData(s->Path(), &data, uint32_t(ready), 0);
      s->Conv.Read(data, uint32_t(ready));
      ScaleSamples(s->StreamFormat.SampleFormat, s->CaptureScalar, data, uint32_t(ready));
      StrmDataPathRxSend(s->Path(), m, s->Path()->RxDataTraceId);
      StrmLockLeave(s->Lock());
      continue;
    }
    if (!CaptureFill(s)) return;
  }
}

bool CaptureWantsPcm(Stream* s) {
  return !s->CreditShort;
}

// Every gain at the top level of the message sets the stream's volume (the last one holds).
void CaptureMessage(Stream* s, KerMess* m) {
  for (void* ie = KerMessFindIe(m, MEDIA_IE_AUDIO_GAIN); ie; ie = KerMessFindNextIe(m, ie, MEDIA_IE_AUDIO_GAIN))
    if (KerIeHeader(ie)->Len >= int32_t(sizeof(MEDIA_S_AUDIO_GAIN)))
      s->CaptureScalar = MediaAlsaGainToScalar(static_cast<MEDIA_S_AUDIO_GAIN*>(ie)->Value);
}

int CaptureActivateOut(StrmDataPath* path, KerMess** m) {
  Stream* s = StreamOf(path);
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  int32_t start = int32_t(KerNowMs());
  KerMessAddChildIe(m, &props, &start, CDRI3_IE_MEDIA_STREAM_START_TIME, 4);
  StrmReqAddStreamFormat(m, &props, &s->StreamFormat);
  MEDIA_S_STREAM_TIMING timing{MEDIA_E_CLOCK_MODE_UNSYNC, -1};
  KerMessAddChildIe(m, &props, &timing, CDRI3_IE_MEDIA_STREAM_TIMING, sizeof timing);
  return 0;
}
int CaptureReadyHook(StrmDataPath* path, uint32_t) {
  Stream* s = StreamOf(path);
  if (s->Running) Signal(s->Events[kReady]);
  return 0;
}
int CaptureActiveHook(StrmDataPath* path) {
  Signal(StreamOf(path)->Events[kReady]);
  return 0;
}

// ---- render ----

uint32_t DeviceToStreamBytes(Stream* s, uint64_t frames) {
  return uint32_t(frames * uint64_t(s->StreamFormat.SampleRate) / uint64_t(s->DeviceFormat.SampleRate) *
                  s->StreamFrameBytes);
}

// Full scale (0) passes the samples untouched instead of scaling them by a factor next to 1.
int32_t BufferGain(int32_t v) {
  return v >= 0 ? MEDIA_GAIN_NONE : std::max(v, -100000);
}

// ALSA has no volume per client of a device: an ENDPOINT_VOLUME gain (a session volume) scales this
// stream only, in the whole dB that volume would have had, instead of the card's mixer that every
// program shares.
int32_t StreamGain(int32_t type, int32_t v) {
  if (type != MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME) return BufferGain(v);
  double scalar = MediaAlsaGainToScalar(v);
  return scalar >= 1.0 ? MEDIA_GAIN_NONE : BufferGain(int32_t(std::lround(20 * std::log10(scalar) * 100000 / 96)));
}

bool RenderOpen(Stream* s) {
  return OpenPcm(s, SND_PCM_STREAM_PLAYBACK);
}

// Bytes in the smoothing buffer that the device may take: those queued while it runs, none before
// it started (caller holds BufferLock).
uint32_t WaitingBytes(const Stream* s) {
  return s->Buffer.State & MEDIA_SMOOTH_RUNNING ? s->Buffer.Buffered : 0;
}

// The device ran dry: the smoothing buffer stops and starts again once it has its start level.
// Audio put after the look that found none, but before the buffer stopped, would have started it had
// it come a moment later; with the sender's window full no more comes to do that, and the stream
// would stall for good, so the buffer is started here. (One that starts on a sender's wall clock
// waits for the next message: its sender never waits for credit.)
void BufferUnderrun(Stream* s) {
  MediaSmoothBufferUnderrun(&s->Buffer);
  std::lock_guard guard(s->BufferLock);
  MediaSmoothBuffer* b = &s->Buffer;
  bool wallClock = (b->Flags & MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_SYNC_WALL_CLOCK) != 0;
  if (!(b->State & MEDIA_SMOOTH_RUNNING) && !wallClock && b->Buffered + b->Lead >= b->StartThreshold)
    MediaSmoothBufferStart(b, b->StartPadding);
}

int32_t Ceil(int32_t a, int32_t b) {
  return (a + b - 1) / b;
}

void RenderTimerSetup(Stream* s) {
  int32_t S = s->Render.StatsPeriod, D = s->Render.DropOutTime;
  s->Writes = s->StatsCount = s->DropCount = 0;
  s->StatsEvery = s->DropEvery = 0;
  s->Tick = -1;
  if (S < 0 && D < 0) return;
  if (S < 0) {
    s->Tick = D, s->DropEvery = 1;
  } else if (D < 0) {
    s->Tick = S, s->StatsEvery = 1;
  } else if (S < D) {
    s->Tick = S, s->StatsEvery = 1, s->DropEvery = uint32_t(Ceil(D, S));
  } else {
    s->Tick = D, s->DropEvery = 1, s->StatsEvery = uint32_t(Ceil(S, D));
  }
  s->SetTimer(std::max(s->Tick, 1));
}

// The render smoothing buffer of a stream: mean and deviation in stream bytes, the gain it applies,
// the clock mode's flags.
void ConfigureRenderBuffer(Stream* s, int64_t mean, int64_t dev, int32_t gain) {
  int64_t m = std::max(mean, dev);
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c{};
  c.Format = s->StreamFormat;
  c.Size = int32_t(dev + m);
  c.Mean = int32_t(m);
  c.StartThreshold = int32_t(m);
  c.StopThreshold = int32_t(m - dev);
  c.Deviation = int32_t(dev);
  c.DeviationThreshold = int32_t(dev / 50);
  c.Correction = 131;
  c.LevelMeanTime = 10;
  c.CorrectionMeanTime = 180000;
  c.Gain = gain;
  c.Flags = s->Render.ClockMode == MEDIA_E_CLOCK_MODE_SYNC     ? 3
            : s->Render.ClockMode == MEDIA_E_CLOCK_MODE_UNSYNC ? 1
                                                                : 0;
  MediaSmoothBufferConfigure(&s->Buffer, &c);
}

bool RenderEnable(Stream* s) {
  if (snd_pcm_prepare(s->Handle) < 0) return false;
  if (s->Conv.Setup(s->StreamFormat, s->DeviceFormat) < 0) return false;
  int64_t a = DeviceToStreamBytes(s, s->BufferFrames);
  int64_t mean = s->Render.BufferMean, dev = s->Render.BufferDeviation;
  if (mean + dev < a) {
    dev = a - mean;
    if (mean < dev) mean = dev = a / 2;
  }
  ConfigureRenderBuffer(s, mean, dev, StreamGain(s->Gain.Type, s->Gain.Mute ? -100000 : s->Gain.Value));
  {
    std::lock_guard guard(s->BufferLock);
    s->WakeBytes = 1;
  }
  s->PlaysAtOnce = false;
  s->Started = false;
  RenderTimerSetup(s);
  return true;
}

void RenderAck(Stream* s, uint32_t n, bool now);

void RenderRelease(Stream* s) {
  if (s->Handle) snd_pcm_drop(s->Handle);
  s->Started = false;
  s->HeldCredit = 0;  // flushed audio is not acknowledged
  s->Conv.Reset();
  MediaSmoothBufferFlush(&s->Buffer);
  s->PumpDue = -1;
}

void RenderDisable(Stream* s) {
  RenderAck(s, 0, true);  // what was played before is acknowledged as it always was
  RenderRelease(s);
  s->TimerPeriod = -1;
}

void AckSend(Stream* s, uint32_t n) {
  if (!n) return;
  StrmLockEnter(s->Lock());
  StrmDataPathTxAckSend(s->Path(), int32_t(n));
  StrmLockLeave(s->Lock());
}

// Acknowledges consumed audio in steps of a quarter of the sender's window instead of after every
// pump, so a sender that fills its window sends (and this stream takes) several messages per
// wake-up. Held credit goes at once when the buffer is not running (the sender must reach the
// start level) and when the device ran dry (nothing else would release it): the sender can never
// wait for credit while audio it sent lies consumed here.
void RenderAck(Stream* s, uint32_t n, bool now) {
  s->HeldCredit += n;
  if (!s->HeldCredit) return;
  StrmLockEnter(s->Lock());
  s->AckStep = s->Path()->TxWindow / 4;
  if (now || s->HeldCredit >= s->AckStep) {
    StrmDataPathTxAckSend(s->Path(), int32_t(s->HeldCredit));
    s->HeldCredit = 0;
  }
  StrmLockLeave(s->Lock());
}

// Writes a message taken from the smoothing buffer straight into the device when the formats are
// equal (no conversion, no copy); what the device cannot take now, and a segment that does not hold
// whole frames, goes into the converter to be written next. False after a device error that ended
// the stream.
struct DirectWrite {
  Stream* S;
  snd_pcm_sframes_t* Room;
  uint64_t* Wrote;
  bool Spill = false;  // the rest goes to the converter, in order
  bool Failed = false;
};
void DirectSegment(void* ctx, uint8_t* data, uint32_t n) {
  auto* d = static_cast<DirectWrite*>(ctx);
  Stream* s = d->S;
  const uint32_t frame = s->DeviceFrameBytes;
  if (d->Failed) return;
  if (!d->Spill && *d->Room > 0 && n % frame == 0) {
    auto frames = snd_pcm_uframes_t(std::min<uint64_t>(n / frame, uint64_t(*d->Room)));
    snd_pcm_sframes_t w = snd_pcm_writei(s->Handle, data, frames);
    if (w < 0) {
      if (!Recover(s, w)) {
        d->Failed = true;
        return;
      }
      w = 0;
    }
    if (w > 0) {
      MediaAlsaTapWrite(s->Tap.get(), s->DeviceFormat, data, uint32_t(w) * frame);
      ++s->Writes;
      *d->Wrote += uint64_t(w);
      *d->Room -= w;
    }
    data += uint32_t(w) * frame;
    n -= uint32_t(w) * frame;
    if (!n) return;
  }
  d->Spill = true;
  s->Conv.Put(data, n);
}

// How a fill of the device ended.
enum class Fill {
  kNoAudio,     // the converter and the smoothing buffer have nothing more now
  kDeviceFull,  // the device has no room for another period
  kMore,        // a device that plays at once took kRingsPerPump rings: audio may be left
  kFailed,      // a device error ended the stream
};

// A device that plays at once (the null and file PCMs) has room again as soon as it was written
// and is filled on in the same pump, up to this many rings, before the worker looks at its events
// again.
constexpr uint64_t kRingsPerPump = 16;

// Writes from the converter and the smoothing buffer while the device has room. room: the device's
// free frames, updated; wrote: frames written, added to.
Fill FillDevice(Stream* s, snd_pcm_sframes_t& room, uint64_t& wrote) {
  for (;;) {
    if (room <= 0) {
      snd_pcm_sframes_t again = snd_pcm_avail_update(s->Handle);
      if (again < snd_pcm_sframes_t(s->PeriodFrames)) {  // errors are seen at the next pump
        room = std::max<snd_pcm_sframes_t>(again, 0);
        return Fill::kDeviceFull;
      }
      if (wrote >= kRingsPerPump * s->BufferFrames) return Fill::kMore;
      room = again;
    }
    int64_t ready = s->Conv.Available(uint32_t(room) * s->DeviceFrameBytes);
    if (ready < 0) {
      s->RunError();
      return Fill::kFailed;
    }
    uint32_t frames = uint32_t(ready) / s->DeviceFrameBytes;
    if (!frames) {
      KerMess* m = MediaSmoothBufferGetMess(&s->Buffer);
      if (!m) return Fill::kNoAudio;
      if (s->Conv.Bypass()) {
        DirectWrite d{s, &room, &wrote};
        StrmDataForEach(m, DirectSegment, &d);
        KerMessRelease(m);
        if (d.Failed) return Fill::kFailed;
      } else {
        s->Conv.PutMess(m);
        KerMessRelease(m);
      }
      continue;  // what the device did not take waits in the converter, in order
    }
    s->Scratch.resize(size_t(frames) * s->DeviceFrameBytes);
    s->Conv.Read(s->Scratch.data(), frames * s->DeviceFrameBytes);
    snd_pcm_sframes_t w = snd_pcm_writei(s->Handle, s->Scratch.data(), frames);
    if (w < 0) return Recover(s, w) ? Fill::kDeviceFull : Fill::kFailed;
    if (w > 0) MediaAlsaTapWrite(s->Tap.get(), s->DeviceFormat, s->Scratch.data(), uint32_t(w) * s->DeviceFrameBytes);
    ++s->Writes;
    wrote += uint64_t(w);
    room -= w;
  }
}

// What a device that plays at once waits for before data wakes the worker: half the sender's window
// when the smoothing buffer queues messages (the sender can always reach it: the worker holds back
// less than a quarter, see RenderAck); half the ring when it corrects the clock (it holds no more).
// Caller holds BufferLock.
uint32_t BatchBytes(const Stream* s) {
  uint32_t half = s->Render.ClockMode == MEDIA_E_CLOCK_MODE_OFF ? 2 * s->AckStep : s->Buffer.Size / 2;
  return std::max(half, 1u);
}

// Says when arriving data is to wake the worker: at the first byte the device may take, unless a
// look is due anyway (PumpDue); then never while the device is full, and for a device that plays at
// once only once a batch has come (BatchBytes: a wake-up and a pump per message would cost more than
// the audio's own handling). Data put before this is seen here and looked at straight away.
void RenderWakeAfterPump(Stream* s, bool hungry, bool bufferRunning) {
  constexpr uint32_t kNoDataWake = UINT32_MAX;
  std::lock_guard guard(s->BufferLock);
  uint32_t wake = 1;
  if (bufferRunning && s->PumpDue >= 0) wake = !hungry ? kNoDataWake : s->PlaysAtOnce ? BatchBytes(s) : 1;
  s->WakeBytes = wake;
  if (WaitingBytes(s) >= wake) s->PumpDue = 0;
}

// Feeds the device from the converter and the smoothing buffer; starts and stops with the buffer.
void RenderPump(Stream* s) {
  if (!s->Running || s->RunErrorSent) return;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(s->Handle);
  // A device that ran empty while playing reports an underrun (null and file PCMs never do): it ran
  // dry as much as one that shows an empty ring, and the end of a drain is confirmed the same way.
  bool xrun = false;
  if (avail < 0) {
    xrun = s->Started && (avail == -EPIPE || avail == -ESTRPIPE);
    if (!Recover(s, avail)) return;
    avail = snd_pcm_avail_update(s->Handle);
    if (avail < 0) return;
  }
  uint64_t queued = s->BufferFrames > snd_pcm_uframes_t(avail) ? s->BufferFrames - snd_pcm_uframes_t(avail) : 0;
  int running = 0;
  uint32_t credit = MediaSmoothBufferTakeConsumed(&s->Buffer, DeviceToStreamBytes(s, queued), &running);
  uint64_t wrote = 0;
  snd_pcm_sframes_t room = avail;
  Fill fill = running ? FillDevice(s, room, wrote) : Fill::kNoAudio;
  if (fill == Fill::kFailed) return;
  if (wrote && !s->Started) s->Started = true;  // the PCM starts with its first frame
  bool dry = (s->Started || xrun) && !wrote && queued == 0;
  if (dry) {
    // The device ran dry and nothing is left to give it: an underrun (or the end of a drain).
    RenderAck(s, credit, true);
    credit = 0;
    snd_pcm_drop(s->Handle);
    snd_pcm_prepare(s->Handle);
    s->Started = false;
    BufferUnderrun(s);
    StrmLockEnter(s->Lock());
    StrmDataPathTxEmptyPoll(s->Path());
    StrmLockLeave(s->Lock());
  }
  if (s->Started) {
    // Look again when the device is down to what it keeps (half its ring, at least two periods),
    // or, when it holds less, after a period (or what was queued and written): one wake-up for
    // several periods (see RenderWakeAfterPump for data arriving meanwhile).
    snd_pcm_sframes_t left = snd_pcm_avail_update(s->Handle);
    uint64_t held = left >= 0 && snd_pcm_uframes_t(left) < s->BufferFrames ? s->BufferFrames - snd_pcm_uframes_t(left) : 0;
    if (wrote) s->PlaysAtOnce = held == 0;
    uint64_t frames = held > s->KeepFrames ? held - s->KeepFrames : std::min<uint64_t>(queued + wrote, s->PeriodFrames);
    if (s->Render.DropOutTime >= 0) {
      // Every drop-out interval sees the writes of at least one look.
      uint64_t most = uint64_t(s->DeviceFormat.SampleRate) * uint64_t(s->Render.DropOutTime) / 2000;
      frames = std::min(frames, std::max<uint64_t>(most, s->PeriodFrames));
    }
    frames = std::max<uint64_t>(frames, 1);
    s->PumpDue = NowMs() + int64_t(frames * 1000 / uint64_t(s->DeviceFormat.SampleRate)) + 1;
    // A device that plays at once and took all a pump may give it is looked at again straight away.
    if (fill == Fill::kMore) s->PumpDue = 0;
  } else {
    s->PumpDue = -1;
  }
  int stillRunning = 0;
  credit += MediaSmoothBufferTakeConsumed(&s->Buffer, DeviceToStreamBytes(s, s->BufferFrames - std::min<uint64_t>(s->BufferFrames, snd_pcm_uframes_t(std::max<snd_pcm_sframes_t>(room, 0)))), &stillRunning);
  RenderAck(s, credit, dry || !stillRunning);
  RenderWakeAfterPump(s, stillRunning && fill == Fill::kNoAudio, stillRunning);
}

// The worker looks at a playing device when it is due (see RenderPump), not at every period the
// device's descriptors report.
bool RenderWantsPcm(Stream*) {
  return false;
}

void SendToUser(Stream* s, int32_t ie, const void* data, uint32_t len) {
  KerMess* m = StrmPvdTransNewUserMess(s->Trans(), KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddIe(&m, data, ie, len);
  StrmPvdTransSendToUser(s->Trans(), m);
}

void RenderTimer(Stream* s) {
  if (s->DropEvery && ++s->DropCount >= s->DropEvery) {
    if (!s->Writes) SendToUser(s, CDRI3_IE_DATA_DROP_OUT, nullptr, 0);
    s->Writes = 0;
    s->DropCount = 0;
  }
  if (s->StatsEvery && ++s->StatsCount >= s->StatsEvery) {
    s->StatsCount = 0;
    CDRI3_S_MEDIA_AUDIO_RENDER_STATS stats{};
    MediaSmoothBufferGetStats(&s->Buffer, &stats.Smoothing);
    SendToUser(s, CDRI3_IE_MEDIA_AUDIO_RENDER_STATS, &stats, sizeof stats);
  }
  if (s->Tick >= 0) s->SetTimer(std::max(s->Tick, 1));
}

void RenderMessage(Stream* s, KerMess* m) {
  void* ie = KerMessFindIe(m, MEDIA_IE_AUDIO_GAIN);
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(MEDIA_S_AUDIO_GAIN))) return;
  auto* g = static_cast<MEDIA_S_AUDIO_GAIN*>(ie);
  int32_t v = g->Mute ? -100000 : std::clamp(g->Value, -100000, 0);
  MediaSmoothBufferSetGain(&s->Buffer, StreamGain(g->Type, v));
}

int RenderData(StrmDataPath* path, KerMess* m) {
  Stream* s = StreamOf(path);
  if (!s->Running) return 0;
  KerMessAddRef(m);
  uint32_t ack = MediaSmoothBufferPut(&s->Buffer, m);
  if (ack) StrmDataPathTxAckSend(path, int32_t(ack));
  if (s->DeviceSignalled) return 0;  // the worker looks at the buffer after this anyway
  bool wake;
  {
    std::lock_guard guard(s->BufferLock);
    wake = WaitingBytes(s) >= s->WakeBytes;
  }
  if (wake) s->SignalDevice();
  return 0;
}

int RenderEmpty(StrmDataPath* path, int flush) {
  Stream* s = StreamOf(path);
  if (flush) {
    uint32_t n = MediaSmoothBufferFlush(&s->Buffer);
    if (n) StrmDataPathTxAckSend(path, int32_t(n));
    s->SignalDevice();  // the worker gives back the credit it holds; the confirmation waits for it
    return 1;
  }
  uint32_t n = MediaSmoothBufferDrain(&s->Buffer);
  if (n) StrmDataPathTxAckSend(path, int32_t(n));
  s->SignalDevice();
  return 0;
}

// ---- polled streams ----

// A card's PCM in exactly the configured format (no conversion), its buffer near the given size.
bool PolledOpenPcm(Stream* s, snd_pcm_stream_t direction, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer) {
  const MEDIA_S_AUDIO_FORMAT& f = s->StreamFormat;
  s->PcmOpenError = 0;
  if (!FormatSet(f) ||
      (s->PcmOpenError = snd_pcm_open(&s->Handle, s->Pcm.c_str(), direction, SND_PCM_NONBLOCK)) < 0) {
    s->Handle = nullptr;
    return false;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_t* h = s->Handle;
  bool ok = snd_pcm_hw_params_any(h, hw) == 0 &&
            snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
            snd_pcm_hw_params_set_format(h, hw, AlsaFormatOf(f.SampleFormat)) == 0 &&
            snd_pcm_hw_params_set_channels(h, hw, unsigned(MediaAudioLayoutChannels(f.ChannelLayout))) == 0 &&
            snd_pcm_hw_params_set_rate(h, hw, unsigned(f.SampleRate), 0) == 0;
  if (ok && period) snd_pcm_hw_params_set_period_size_near(h, hw, &period, nullptr);
  if (ok) snd_pcm_hw_params_set_buffer_size_near(h, hw, &buffer);
  if (!ok || snd_pcm_hw_params(h, hw) < 0) {
    ClosePcm(s);
    return false;
  }
  snd_pcm_hw_params_get_buffer_size(hw, &s->BufferFrames);
  snd_pcm_hw_params_get_period_size(hw, &s->PeriodFrames, nullptr);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(h, sw);
  snd_pcm_sw_params_set_start_threshold(h, sw, direction == SND_PCM_STREAM_PLAYBACK ? s->BufferFrames * 2 : 1);
  snd_pcm_sw_params(h, sw);
  s->DeviceFormat = f;
  s->DeviceFrameBytes = s->StreamFrameBytes = MediaAudioFormatFrameBytes(&f);
  return snd_pcm_prepare(h) == 0;
}

bool PolledOpen(Stream* s) {
  s->StreamFrameBytes = MediaAudioFormatFrameBytes(&s->StreamFormat);
  return FormatSet(s->StreamFormat);  // the format is the one configured: there is nothing to ask
}

// Capture: a ring of four periods, started at once.
bool PolledCaptureEnable(Stream* s) {
  int32_t ms = s->PeriodTime > 0 ? s->PeriodTime : 10;
  auto period = snd_pcm_uframes_t(int64_t(s->StreamFormat.SampleRate) * ms / 1000);
  if (!PolledOpenPcm(s, SND_PCM_STREAM_CAPTURE, period, 4 * period) || snd_pcm_start(s->Handle) < 0) {
    ClosePcm(s);
    return false;
  }
  s->PeriodFrames = period;
  s->SetTimer(10);
  return true;
}

void PolledCaptureRelease(Stream* s) {
  if (s->Handle) snd_pcm_drop(s->Handle);
  ClosePcm(s);
}

void PolledCaptureDisable(Stream* s) {
  PolledCaptureRelease(s);
  s->TimerPeriod = -1;
}

// Every 10 ms and at every ready event: what the ring holds, as far as the credit goes; when more
// than a period piled up, only the newest period.
void PolledCapturePoll(Stream* s) {
  s->SetTimer(10);
  if (!s->Handle || !s->Running) return;
  StrmLockEnter(s->Lock());
  uint32_t credit = StrmDataPathRxSendable(s->Path());
  StrmLockLeave(s->Lock());
  if (credit < s->StreamFrameBytes) return;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(s->Handle);
  if (avail == -EPIPE || avail == -ESTRPIPE) {  // overrun: go on after the gap
    if (snd_pcm_prepare(s->Handle) == 0) snd_pcm_start(s->Handle);
    return;
  }
  if (avail <= 0) return;
  if (snd_pcm_uframes_t(avail) > s->PeriodFrames) {
    snd_pcm_forward(s->Handle, snd_pcm_uframes_t(avail) - s->PeriodFrames);
    avail = snd_pcm_sframes_t(s->PeriodFrames);
  }
  auto frames = std::min<snd_pcm_uframes_t>(snd_pcm_uframes_t(avail), credit / s->StreamFrameBytes);
  uint8_t* data;
  StrmLockEnter(s->Lock());
  KerMess* m = StrmDataPathNewData(s->Path(), &data, uint32_t(frames) * s->StreamFrameBytes, 0);
  StrmLockLeave(s->Lock());
  snd_pcm_sframes_t got = snd_pcm_readi(s->Handle, data, frames);
  StrmLockEnter(s->Lock());
  if (got == snd_pcm_sframes_t(frames))
    StrmDataPathRxSend(s->Path(), m, s->Path()->RxDataTraceId);
  else
    KerMessRelease(m);  // retried at the next poll
  StrmLockLeave(s->Lock());
}

bool PolledWantsPcm(Stream*) {
  return false;
}

// Render: a device ring of BufferMean + BufferDeviation bytes behind the smoothing buffer.
bool PolledRenderEnable(Stream* s) {
  int64_t mean = s->Render.BufferMean, dev = s->Render.BufferDeviation;
  auto ring = snd_pcm_uframes_t((mean + dev) / std::max<uint32_t>(s->StreamFrameBytes, 1));
  if (!PolledOpenPcm(s, SND_PCM_STREAM_PLAYBACK, 0, std::max<snd_pcm_uframes_t>(ring, 1))) return false;
  ConfigureRenderBuffer(s, mean, dev,
                        s->Gain.Type == MEDIA_E_CONTROL_TYPE_DEFAULT_VOLUME
                            ? BufferGain(s->Gain.Mute ? -100000 : s->Gain.Value)
                            : 2147483647);
  s->Playing = false;
  s->Queued = 0;
  s->SetTimer(10);
  return true;
}

void PolledRenderRelease(Stream* s) {
  if (s->Handle) snd_pcm_drop(s->Handle);
  ClosePcm(s);
  s->Playing = false;
  MediaSmoothBufferFlush(&s->Buffer);
}

void PolledRenderDisable(Stream* s) {
  PolledRenderRelease(s);
  s->TimerPeriod = -1;
}

// Every 10 ms and at every device event: what was played is acknowledged, the free part of the ring
// is filled from the smoothing buffer, and playback starts once the buffer runs (again after the
// ring ran dry).
void PolledRenderPump(Stream* s) {
  s->SetTimer(10);
  if (!s->Handle || !s->Running) return;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(s->Handle);
  if (s->Playing && (avail < 0 || snd_pcm_state(s->Handle) == SND_PCM_STATE_XRUN ||
                     snd_pcm_uframes_t(avail) >= s->BufferFrames)) {
    // The ring ran dry: playback stops and starts again once the buffer has its start level.
    s->Playing = false;
    s->Queued = 0;
    snd_pcm_drop(s->Handle);
    if (snd_pcm_prepare(s->Handle) < 0) return;
    BufferUnderrun(s);
    StrmLockEnter(s->Lock());
    StrmDataPathTxEmptyPoll(s->Path());
    StrmLockLeave(s->Lock());
    avail = snd_pcm_avail_update(s->Handle);
  }
  if (avail < 0) return;
  s->Queued = s->BufferFrames > snd_pcm_uframes_t(avail) ? s->BufferFrames - snd_pcm_uframes_t(avail) : 0;
  int running = 0;
  AckSend(s, MediaSmoothBufferTakeConsumed(&s->Buffer, uint32_t(s->Queued) * s->StreamFrameBytes, &running));
  if (!running || avail == 0) return;
  s->Scratch.resize(size_t(avail) * s->DeviceFrameBytes);
  uint32_t got = MediaSmoothBufferGet(&s->Buffer, s->Scratch.data(), uint32_t(s->Scratch.size())) / s->DeviceFrameBytes;
  if (!got) return;
  snd_pcm_sframes_t w = snd_pcm_writei(s->Handle, s->Scratch.data(), got);
  if (w <= 0) return;  // retried at the next pump
  s->Queued += snd_pcm_uframes_t(w);
  if (!s->Playing && snd_pcm_start(s->Handle) == 0) s->Playing = true;
}

// ---- the worker ----

const StreamClass kCapture{CaptureOpen, CaptureEnable, CaptureDisable, nullptr, CaptureMessage,
                           CapturePump, nullptr,      CaptureWantsPcm, CaptureRelease};
const StreamClass kRender{RenderOpen,  RenderEnable, RenderDisable, RenderTimer, RenderMessage,
                          nullptr,     RenderPump,   RenderWantsPcm, RenderRelease};
const StreamClass kPolledCapture{PolledOpen,        PolledCaptureEnable, PolledCaptureDisable,
                                 PolledCapturePoll, CaptureMessage,      PolledCapturePoll,
                                 nullptr,           PolledWantsPcm,      PolledCaptureRelease};
const StreamClass kPolledRender{PolledOpen, PolledRenderEnable, PolledRenderDisable, PolledRenderPump, RenderMessage,
                                nullptr,    PolledRenderPump,   PolledWantsPcm,      PolledRenderRelease};

void ReleaseQueued(Stream* s) {
  std::deque<KerMess*> q;
  {
    std::lock_guard guard(s->QueueLock);
    q.swap(s->Queue);
  }
  for (KerMess* m : q) KerMessRelease(m);
}

// Runs the step the element part waits for; false when the worker is to leave.
bool RunStep(Stream* s) {
  switch (s->Trans()->State) {
    case CDRI3_E_PVD_TRANS_STATE_OPEN:
      if (s->Class->Open(s)) {
        AddOpenReply(s);
      } else if (s->PcmOpenError < 0) {
        // Which device and why: a PCM that does not open is a setting to mend, not a fault to guess at.
        KerLogText(1, "ALSA %s: the PCM \"%s\" does not open: %s\n",
                   s->Type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER ? "render" : "capture", s->Pcm.c_str(),
                   snd_strerror(s->PcmOpenError));
        StrmPvdTransReportError(s->Trans(), CDRI3_E_RESULT_OPEN_ERROR, s->Type, MEDIA_ALSA_PCM_NOT_OPENED);
      } else {
        StrmPvdTransReportError(s->Trans(), CDRI3_E_RESULT_OPEN_ERROR, s->Type, -1);
      }
      s->StepDone();
      break;
    case CDRI3_E_PVD_TRANS_STATE_CLOSE:
      s->StepDone();
      break;
    case CDRI3_E_PVD_TRANS_STATE_ENABLE:
      if (s->Class->Enable(s)) {
        s->RunErrorSent = false;
        s->Running = true;
        Signal(s->Events[kReady]);
      } else {
        StrmPvdTransReportError(s->Trans(), CDRI3_E_RESULT_ENABLE_ERROR, s->Type, -1);
      }
      s->StepDone();
      break;
    case CDRI3_E_PVD_TRANS_STATE_DISABLE:
      s->Running = false;
      s->Class->Disable(s);
      ReleaseQueued(s);
      s->StepDone();
      break;
    default:
      break;
  }
  std::lock_guard guard(s->QueueLock);
  return !s->DestroyRequested;
}

// The worker runs in the "Pro Audio" class of the kernel's threads: real-time FIFO scheduling
// where permitted, else the time-critical nice level (as the kernel does for its priority 6).
void RaisePriority() {
  sched_param sp{};
  sp.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return;
  (void)!setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -15);
}

void Work(Stream* s) {
  pthread_setname_np(pthread_self(), "MediaMng");
  RaisePriority();
  for (;;) {
    int64_t now = NowMs();
    int timeout = -1;
    for (int64_t due : {s->TimerPeriod >= 0 ? s->TimerStart + s->TimerPeriod : -1, s->PumpDue}) {
      if (due < 0) continue;
      int wait = int(std::max<int64_t>(due - now, 0));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    pollfd fds[1 + kEvents + kMaxPcmFds + 1];
    int n = 0;
    fds[n++] = {s->ExitFd, POLLIN, 0};
    for (int fd : s->Events) fds[n++] = {fd, POLLIN, 0};
    int pcmFirst = n, pcmCount = 0;
    if (s->Running && !s->RunErrorSent && s->Class->WantsPcm(s)) {
      if (s->Loopback) {
        fds[n++] = {s->Reader.EventFd, POLLIN, 0};
      } else if (s->Handle) {
        pcmCount = snd_pcm_poll_descriptors(s->Handle, fds + n, kMaxPcmFds);
        n += std::max(pcmCount, 0);
      }
    }
    int r = poll(fds, nfds_t(n), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      s->RunError();
      break;
    }
    if (fds[0].revents) break;
    if (fds[1 + kState].revents) {
      Clear(s->Events[kState]);
      if (!RunStep(s)) break;
    }
    if (fds[1 + kQueue].revents) {
      Clear(s->Events[kQueue]);
      for (;;) {
        KerMess* m;
        {
          std::lock_guard guard(s->QueueLock);
          if (s->Queue.empty()) break;
          m = s->Queue.front();
          s->Queue.pop_front();
        }
        s->Class->Message(s, m);
        KerMessRelease(m);
      }
    }
    bool ready = fds[1 + kReady].revents != 0, device = fds[1 + kDevice].revents != 0;
    if (ready) Clear(s->Events[kReady]);
    if (device) s->TakeDeviceSignal();
    bool pcm = false;
    if (s->Loopback && n > pcmFirst) {
      pcm = fds[pcmFirst].revents != 0;
    } else if (pcmCount > 0) {
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(s->Handle, fds + pcmFirst, unsigned(pcmCount), &revents);
      pcm = revents != 0;
    }
    if (s->Gone && !s->RunErrorSent) {
      s->RunError();
      s->Class->Release(s);
      ClosePcm(s);
    }
    now = NowMs();
    bool pumpDue = s->PumpDue >= 0 && now >= s->PumpDue;
    if (s->Running) {
      if (s->Class->Ready && (ready || pcm)) s->Class->Ready(s);
      if (s->Class->Device && (device || pcm || pumpDue)) s->Class->Device(s);
    }
    if (s->TimerPeriod >= 0 && now - s->TimerStart >= s->TimerPeriod) {
      s->TimerPeriod = -1;
      if (s->Class->Timer) s->Class->Timer(s);
    }
  }
  s->Running = false;
  KerHandleUnrefById(s->ExitSync);
}

// ---- element positions (on the "MediaMng" thread) ----

int StreamOpenStep(StrmPvdTrans* t) {
  Stream* s = StreamOf(t);
  if (!s->Worker.joinable()) {
    if (!s->ExitSync || !KerExitSyncAcquire(s->ExitSync)) {
      StrmPvdTransReportError(t, CDRI3_E_RESULT_OPEN_ERROR, 0, -1);
      return 1;
    }
    s->ExitFd = KerExitSyncFd(s->ExitSync);
    s->Worker = std::thread(Work, s);
  }
  Signal(s->Events[kState]);
  return 0;
}

int StreamCloseStep(StrmPvdTrans* t) {
  Stream* s = StreamOf(t);
  if (!s->Worker.joinable()) return 1;
  Signal(s->Events[kState]);
  return 0;
}

int StreamSignal(StrmPvdTrans* t) {
  Signal(StreamOf(t)->Events[kState]);
  return 0;
}

int StreamQueue(StrmPvdTrans* t, KerMess* m) {
  Stream* s = StreamOf(t);
  KerMessAddRef(m);
  {
    std::lock_guard guard(s->QueueLock);
    s->Queue.push_back(m);
  }
  Signal(s->Events[kQueue]);
  return 0;
}

// The element goes: the worker is told and joined (it never blocks but in its wait), then the
// stream is freed here, whichever side ended first.
int StreamDestroy(StrmObj* o) {
  Stream* s = reinterpret_cast<StreamObj*>(o)->S;
  if (!s) return 1;
  {
    std::lock_guard guard(s->QueueLock);
    s->DestroyRequested = true;
  }
  Signal(s->Events[kState]);
  if (s->Worker.joinable()) s->Worker.join();
  s->Running = false;
  s->Class->Release(s);
  ClosePcm(s);
  if (s->Type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER) MediaSmoothBufferFree(&s->Buffer);
  ReleaseQueued(s);
  if (s->Reader.EventFd >= 0) close(s->Reader.EventFd);
  reinterpret_cast<StreamObj*>(o)->S = nullptr;
  delete s;
  return 1;
}

std::atomic<uint32_t> g_ready{0};
StrmPvdTransClassOps g_captureOps, g_renderOps;

void FillCommon(StrmPvdTransClassOps* ops) {
  StrmPvdTransClassOpsInit(ops);
  ops->Obj.DestroyCheck = StreamDestroy;
  ops->Trans.Open = StreamOpenStep;
  ops->Trans.Close = StreamCloseStep;
  ops->Trans.Enable = StreamSignal;
  ops->Trans.Disable = StreamSignal;
  ops->Trans.Control = StreamQueue;
}

void FillClasses(void*) {
  FillCommon(&g_captureOps);
  g_captureOps.Path.RxBuildActivate = CaptureActivateOut;
  g_captureOps.Path.RxReady = CaptureReadyHook;
  g_captureOps.Path.RxActive = CaptureActiveHook;
  FillCommon(&g_renderOps);
  g_renderOps.Path.TxData = RenderData;
  g_renderOps.Path.TxEmptyRequest = RenderEmpty;
}

}  // namespace

void MediaAlsaTapWrite(MediaAlsaTap* tap, const MEDIA_S_AUDIO_FORMAT& format, const uint8_t* data, uint32_t n) {
  std::lock_guard guard(tap->Lock);
  tap->Format = format;
  for (MediaAlsaTapReader* r : tap->Readers) {
    if (memcmp(&r->Format, &format, sizeof format) != 0) {
      r->Bytes.clear();  // a new format starts a new stretch
      r->Format = format;
    }
    r->Bytes.insert(r->Bytes.end(), data, data + n);
    Signal(r->EventFd);
  }
}

void MediaAlsaStreamDeviceGone(StrmPvdTrans* t, void*) {
  Stream* s = StreamOf(t);
  if (!s) return;
  s->Gone = true;
  s->SignalDevice();
}

void MediaAlsaStreamClassesInit() {
  MediaElementClassOnce(&g_ready, FillClasses, nullptr);
}

StrmPvdTrans* MediaAlsaStreamOpen(StrmResource* r, KerMess** request, uint32_t* resultId) {
  auto* device = reinterpret_cast<MediaAlsaDevice*>(r);
  const int32_t type = r->Type;
  auto s = std::make_unique<Stream>();
  s->Type = type;
  s->Pcm = device->Pcm;
  s->Loopback = (device->Kind & MEDIA_ALSA_LOOPBACK) != 0;
  const bool polled = (device->Kind & MEDIA_ALSA_POLLED) != 0;
  s->ExitSync = MediaAlsaExitSync(device);
  if (type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER) {
    void* ie = StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_RENDER_CONFIG);
    if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG)))
      return MediaElementRefuse(resultId, type, MEDIA_ALSA_NO_CONFIG);
    s->Render = *static_cast<CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG*>(ie);
    // Without a format the buffer time of a render stream is undefined.
    if (!FormatSet(s->Render.Format) || !MediaAudioFormatFrameBytes(&s->Render.Format))
      return MediaElementRefuse(resultId, type, MEDIA_ALSA_FORMAT_NOT_SET);
    s->Requested = s->StreamFormat = s->Render.Format;
    s->Gain = s->Render.Gain;
    uint32_t frame = MediaAudioFormatFrameBytes(&s->Render.Format);
    s->BufferMs = (int64_t(s->Render.BufferMean) + s->Render.BufferDeviation) * 1000 / frame /
                  s->Render.Format.SampleRate;
    s->Class = polled ? &kPolledRender : &kRender;
    if (!polled) s->Tap = MediaAlsaDeviceTap(device);
  } else {
    void* ie = StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_CAPTURE_CONFIG);
    if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG)))
      return MediaElementRefuse(resultId, type, MEDIA_ALSA_NO_CONFIG);
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG*>(ie);
    if (FormatSet(c->Format)) s->Requested = s->StreamFormat = c->Format;
    s->Gain = c->Gain;
    // The session volume of the stream, from the configured Value alone (Type, Balance and Mute
    // are not used).
    s->CaptureScalar = MediaAlsaGainToScalar(c->Gain.Value == 2147483647 ? 0 : c->Gain.Value);
    s->BufferMs = 4 * int64_t(std::max(c->PeriodTime, 0));
    s->Class = polled ? &kPolledCapture : &kCapture;
    s->PeriodTime = c->PeriodTime;
    if (s->Loopback) {
      MediaAlsaDevice* render = MediaAlsaRenderDeviceOf(device);
      if (!render) return MediaElementRefuse(resultId, type, MEDIA_ALSA_NO_RENDER_DEVICE);
      s->Tap = MediaAlsaDeviceTap(render);
      s->Reader.EventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
  }
  if (s->Gain.Value == 2147483647) s->Gain.Value = 0;
  for (int& fd : s->Events) fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER) MediaSmoothBufferInit(&s->Buffer, &s->BufferLock);
  MediaAlsaStreamClassesInit();
  StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StreamObj), r, request,
                                             type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER ? &g_renderOps : &g_captureOps);
  if (!o) {
    if (type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER) MediaSmoothBufferFree(&s->Buffer);
    if (s->Reader.EventFd >= 0) close(s->Reader.EventFd);
    return nullptr;
  }
  auto* obj = reinterpret_cast<StreamObj*>(o);
  s->Obj = obj;
  obj->S = s.release();
  return &o->Trans;
}

double MediaAlsaGainToScalar(int32_t gain) {
  int64_t v = std::clamp(gain, -100000, 0);
  int64_t db = (96 * v + 9650000) / 100000;
  if ((96 * v + 9650000) % 100000 < 0) --db;  // floor
  db -= 96;
  return std::clamp(std::pow(10.0, double(db) / 20.0), 0.0, 1.0);
}
