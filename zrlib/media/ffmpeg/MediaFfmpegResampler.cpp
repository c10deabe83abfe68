// The resampler element (MEDIA_AUDIO_RESAMPLER): PCM from one format into another with
// libswresample, in the direction the open's Mode chose; equal formats pass through.
#include <algorithm>
#include <cstring>

#include "zrlib/bus/strm/StrmDataQueue.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// kPassThrough sends Run to PassStep instead of ConvertStep. kS24 means the input is widened to 32
// bits before it is converted, and kPlanarIn that each channel has its own plane. kOutPending says
// that the last conversion gave output, so the converter may hold more. Open settles the first
// three; kOutPending changes while the stream runs.
enum : uint32_t { kPassThrough = 1, kS24 = 2, kPlanarIn = 4, kOutPending = 8 };
constexpr uint32_t kExpandBytes = 32768;

// PrimaryFormat and SecondaryFormat belong to the two sides and serve the activation handlers. In
// and Out are the same two formats ordered by direction, and serve Open. Open derives the rates,
// channel counts and frame sizes from them, and the run steps rely on those.
struct Resampler : MediaFfmpegElement {
  SwrContext* Swr = nullptr;
  MEDIA_S_AUDIO_FORMAT PrimaryFormat{}, SecondaryFormat{};
  MEDIA_S_AUDIO_FORMAT In{}, Out{};
  uint32_t InFrameBytes = 0, InChannels = 0;
  int32_t InRate = 0;
  uint32_t OutFrameBytes = 0, OutChannels = 0;
  int32_t OutRate = 0;
  uint32_t RFlags = 0;
  bool Configured = false;  // the request held both formats
  // Holds 24-bit input widened to int32_t samples, hence the alignment. ConvertStep limits its
  // reads so that the widened samples fit.
  alignas(16) uint8_t Expand[kExpandBytes];
  ~Resampler() override { swr_free(&Swr); }
};

Resampler* Of(MediaFfmpegElement* e) {
  return static_cast<Resampler*>(e);
}

// Returns 1, as a successful Open does: the failure travels only in the reported error, not in the
// result.
int Fail(Resampler* r) {
  MediaFfmpegReportError(r, CDRI3_E_RESULT_OPEN_ERROR);
  return 1;
}

int Open(MediaFfmpegElement* e) {
  Resampler* r = Of(e);
  r->RFlags = 0;
  if (!r->Configured || !MediaAudioFormatIsSet(&r->In) || !MediaAudioFormatIsSet(&r->Out)) return Fail(r);
  r->InRate = r->In.SampleRate;
  r->OutRate = r->Out.SampleRate;
  r->InChannels = uint32_t(MediaAudioLayoutChannels(r->In.ChannelLayout));
  r->OutChannels = uint32_t(MediaAudioLayoutChannels(r->Out.ChannelLayout));
  r->OutFrameBytes = MediaAudioFormatFrameBytes(&r->Out);
  // Equal formats are settled before the converter is touched, so they also work where it could
  // not be set up, such as with planar output. Swr then stays uninitialised, which is why Close
  // leaves it alone.
  if (MediaAudioFormatCompare(&r->In, &r->Out) == 0) {
    r->RFlags = kPassThrough;
    r->InFrameBytes = MediaAudioFormatFrameBytes(&r->In);
    return r->InFrameBytes ? 1 : Fail(r);
  }
  SwrContext* s = r->Swr;
  uint64_t outMask = MediaFfmpegLayoutMask(r->Out.ChannelLayout);
  int32_t outFmt = MediaFfmpegSampleFmt(&r->Out);
  // Planar output is refused because ConvertOut gives swr_convert a single destination buffer.
  if (!outMask || outFmt < 0 || av_sample_fmt_is_planar(AVSampleFormat(outFmt))) return Fail(r);
  if (av_opt_set_int(s, "out_channel_layout", int64_t(outMask), 0) < 0 ||
      av_opt_set_int(s, "out_sample_rate", r->OutRate, 0) < 0 || av_opt_set_int(s, "out_sample_fmt", outFmt, 0) < 0)
    return Fail(r);
  uint64_t inMask = MediaFfmpegLayoutMask(r->In.ChannelLayout);
  int32_t inFmt;
  // FFmpeg has no sample format for packed 24-bit samples, so the converter is told 32-bit and
  // ConvertStep widens the data first.
  if (r->In.SampleFormat == MEDIA_E_SAMPLE_FORMAT_S24) {
    inFmt = MediaAudioLayoutIsPlanar(r->In.ChannelLayout) ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    r->RFlags |= kS24;
  } else {
    inFmt = MediaFfmpegSampleFmt(&r->In);
  }
  if (!inMask || inFmt < 0) return Fail(r);
  if (av_sample_fmt_is_planar(AVSampleFormat(inFmt))) r->RFlags |= kPlanarIn;
  if (av_opt_set_int(s, "in_channel_layout", int64_t(inMask), 0) < 0 ||
      av_opt_set_int(s, "in_sample_rate", r->InRate, 0) < 0 || av_opt_set_int(s, "in_sample_fmt", inFmt, 0) < 0)
    return Fail(r);
  // Counts the bytes as they lie in the queue, before widening: a stereo S24 frame is 3 * 2 = 6
  // bytes here, though the converter reads 8.
  r->InFrameBytes = (r->RFlags & kS24) ? 3 * r->InChannels : MediaAudioFormatFrameBytes(&r->In);
  // swr_init comes last because it puts the options set above into effect. A frame size of 0 must
  // fail here, as the run steps divide by both sizes.
  if (!r->InFrameBytes || !r->OutFrameBytes || swr_init(s) < 0) return Fail(r);
  return 1;
}

void Reset(Resampler* r) {
  MediaFfmpegFlagsClear(r, MEDIA_FFMPEG_F_PRIMARY_DRAIN | MEDIA_FFMPEG_F_SECONDARY_DRAIN);
  r->RFlags &= ~kOutPending;
}

// Serves both transitions: a drain request or pending output from an earlier run must not reach
// the next one.
int EnableOrDisable(MediaFfmpegElement* e) {
  Reset(Of(e));
  return 1;
}

int Close(MediaFfmpegElement* e) {
  Resampler* r = Of(e);
  // swr_close drops the converter's state but keeps the context allocated, so a later Open can set
  // new options on it.
  if (!(r->RFlags & kPassThrough) && r->Swr) swr_close(r->Swr);
  return 1;
}

void Cleanup(MediaFfmpegElement* e) {
  Resampler* r = Of(e);
  Reset(r);
  // swr_free also clears the pointer, so the destructor's own call then does nothing.
  swr_free(&r->Swr);
}

bool DrainRequested(Resampler* r) {
  return MediaFfmpegFlagsGet(r) & (MEDIA_FFMPEG_F_PRIMARY_DRAIN | MEDIA_FFMPEG_F_SECONDARY_DRAIN);
}

// Called once the input queue is empty and, when converting, the converter has nothing left. The
// request flags are cleared first, so one request is confirmed once.
void ConfirmDrain(Resampler* r, StrmDataPath* in) {
  MediaFfmpegFlagsClear(r, MEDIA_FFMPEG_F_PRIMARY_DRAIN | MEDIA_FFMPEG_F_SECONDARY_DRAIN);
  MediaFfmpegObjLock lock(r->Object);
  StrmDataPathTxEmptyPoll(in);
}

// A message without audio goes on unchanged, in its place in the stream.
void ForwardItems(Resampler* r, StrmDataPath* out, StrmDataQueue* q) {
  MediaFfmpegObjLock lock(r->Object);
  StrmDataPathRxSendDefault(out, StrmDataQueuePop(q));
}

// Converts into a new message with room for frames and sends what came out; the result of swr.
int ConvertOut(Resampler* r, StrmDataPath* out, uint32_t frames, const uint8_t** in, int inFrames) {
  CDRI_S_DATA_SEG* seg;
  KerMess* m;
  {
    // The object lock is held for the message calls only; the conversion itself runs without it,
    // so others need not wait for it.
    MediaFfmpegObjLock lock(r->Object);
    m = StrmDataPathNewDataMess(out, &seg, frames * r->OutFrameBytes, 0);
  }
  uint8_t* dst = StrmDataSegBytes(seg);
  int n = swr_convert(r->Swr, &dst, int(frames), in, inFrames);
  // Without output the new message is released unsent. The caller tells 0 (nothing came out) from
  // a negative swr error.
  if (n <= 0) {
    KerMessRelease(m);
    return n;
  }
  MediaFfmpegObjLock lock(r->Object);
  // The message was made for the largest output and is cut to what came out: with room for 480
  // frames of 4 bytes and 441 converted, its length becomes 1764.
  StrmDataSegSetLen(m, seg, uint32_t(n) * r->OutFrameBytes);
  StrmDataPathRxSendDefault(out, m);
  return n;
}

// One pass-through step; false when the run stops.
bool PassStep(Resampler* r, StrmDataPath* out, StrmDataPath* in, StrmDataQueue* q, uint32_t sendable) {
  uint8_t* data;
  uint32_t n = sendable;
  KerMess* m;
  {
    MediaFfmpegObjLock lock(r->Object);
    m = StrmDataQueueReadChunk(q, &data, &n);
  }
  if (!m) {
    if (DrainRequested(r)) ConfirmDrain(r, in);
    return false;
  }
  // A chunk of 0 bytes means that the head of the queue is a message without audio, not that the
  // queue is empty; that case gives no message at all.
  if (n == 0) {
    ForwardItems(r, out, q);
    return true;
  }
  MediaFfmpegObjLock lock(r->Object);
  uint8_t* copy;
  KerMess* c = StrmDataPathNewData(out, &copy, n, 0);
  memcpy(copy, data, n);
  StrmDataPathRxSendDefault(out, c);
  // The bytes leave the queue only after they were copied, since data points into the queued
  // message.
  StrmDataQueueSkip(q, n);
  return true;
}

// One converting step; false when the run stops.
bool ConvertStep(Resampler* r, StrmDataPath* out, StrmDataPath* in, StrmDataQueue* q, uint32_t frames) {
  // Buffered output goes before new input is read, so it does not pile up in the converter and
  // stays ahead of messages forwarded later.
  if (r->RFlags & kOutPending) {
    int64_t delay = swr_get_delay(r->Swr, r->OutRate);
    if (delay <= 0) {
      r->RFlags &= ~kOutPending;
      return true;
    }
    // Input of no frames (not none, which would flush) takes out what the converter buffered.
    const uint8_t* none[8] = {r->Expand};
    int e = ConvertOut(r, out, uint32_t(std::min<int64_t>(delay, frames)), none, 0);
    // A delay can remain that yields no frames without more input. Clearing the flag on 0 keeps
    // Run from asking for it forever.
    if (e <= 0) r->RFlags &= ~kOutPending;
    if (e < 0) MediaFfmpegReportError(r, CDRI3_E_RESULT_RUN_ERROR);
    return e >= 0;
  }
  // Turns output room into input frames, rounded down: from 8000 to 48000 Hz, room for 480 frames
  // takes 80, and room for 5 takes 0. With 0 the step stops and leaves the input queued until
  // there is more credit.
  uint64_t inFrames = uint64_t(r->InRate) * frames / uint64_t(r->OutRate);
  if (inFrames == 0) return false;
  // No more input than the output room can take, and for 24-bit input no more than the expansion
  // buffer holds.
  uint64_t most = std::max<uint64_t>(inFrames, 1) * r->InFrameBytes;
  // The limit is in 3-byte samples, in steps of four whole frames. For stereo, f4 is 8 and the
  // limit 8 * 1024 * 3 = 24576 bytes: 4096 frames, which widen to exactly 32768 bytes. For six
  // channels it is 24552 bytes, or 1364 frames, which widen to 32736.
  if (r->RFlags & kS24) {
    uint32_t f4 = 4 * r->InChannels;
    most = std::min<uint64_t>(most, uint64_t(f4) * ((kExpandBytes / f4) >> 2) * 3);
  }
  uint8_t* data;
  uint32_t n = uint32_t(std::min<uint64_t>(most, UINT32_MAX));
  KerMess* m;
  {
    MediaFfmpegObjLock lock(r->Object);
    m = StrmDataQueueReadChunk(q, &data, &n);
  }
  if (!m) {
    if (!DrainRequested(r)) return false;
    int e = ConvertOut(r, out, frames, nullptr, 0);  // flushes the converter's delay line
    if (e < 0) MediaFfmpegReportError(r, CDRI3_E_RESULT_RUN_ERROR);
    if (e == 0) ConfirmDrain(r, in);
    // While the flush gives frames, Run comes back with fresh credit for the next part; the drain
    // is confirmed only when a flush gives none.
    return e > 0;
  }
  if (n == 0) {
    ForwardItems(r, out, q);
    return true;
  }
  // Only whole frames can be converted; a remainder would shift all samples after it.
  if (n % r->InFrameBytes) {
    MediaFfmpegReportError(r, CDRI3_E_RESULT_RUN_ERROR);
    return false;
  }
  uint32_t count = n / r->InFrameBytes;
  const uint8_t* planes[8] = {};
  if (r->RFlags & kS24) {
    MediaFfmpegS24ToS32(reinterpret_cast<int32_t*>(r->Expand), data, count * r->InChannels);
    data = r->Expand;
  }
  // The size of one channel's plane after widening: 100 frames of stereo S24 give 8 * 100 / 2 =
  // 400 bytes. Interleaved input has no planes, and the converter reads just the first pointer.
  uint32_t planeBytes = (r->RFlags & kS24 ? 4 * r->InChannels : r->InFrameBytes) * count / r->InChannels;
  for (uint32_t c = 0; c < r->InChannels && c < 8; ++c) planes[c] = (r->RFlags & kPlanarIn) ? data + c * planeBytes : data;
  int e = ConvertOut(r, out, frames, planes, int(count));
  {
    // The input is taken off the queue even when the conversion failed, and only now, because the
    // converter read straight from it unless it was widened.
    MediaFfmpegObjLock lock(r->Object);
    StrmDataQueueSkip(q, n);
  }
  if (e < 0) {
    MediaFfmpegReportError(r, CDRI3_E_RESULT_RUN_ERROR);
    return false;
  }
  // Output now may mean that more is buffered, so the next step asks the converter before it reads
  // input.
  if (e > 0) r->RFlags |= kOutPending;
  return true;
}

// Runs steps until credit, input or the running flag ends. OutFrameBytes is 0 until Open has set
// it, and the check keeps the division below from dividing by it.
void Run(Resampler* r, StrmDataPath* out, StrmDataPath* in, StrmDataQueue* q) {
  if (!r->OutFrameBytes) return;
  while (MediaFfmpegFlagsGet(r) & MEDIA_FFMPEG_F_RUNNING) {
    uint32_t sendable;
    {
      MediaFfmpegObjLock lock(r->Object);
      // Credit is read anew for each step, as each message sent uses some up; an inactive receiver
      // counts as no credit.
      sendable = StrmDataPathRxIsActive(out) ? StrmDataPathRxSendable(out) : 0;
    }
    uint32_t frames = sendable / r->OutFrameBytes;
    if (frames == 0) return;
    bool more = (r->RFlags & kPassThrough) ? PassStep(r, out, in, q, sendable) : ConvertStep(r, out, in, q, frames);
    if (!more) return;
  }
}

// Carries secondary input to the primary side, the direction for which In is the secondary format.
// Rx2 is the reverse, used with modes RX and RXTX.
void Rx1(MediaFfmpegElement* e) {
  Run(Of(e), e->Primary, e->Secondary, &e->Relay->SecondaryInput);
}
void Rx2(MediaFfmpegElement* e) {
  Run(Of(e), e->Secondary, e->Primary, &e->Relay->PrimaryInput);
}

// ---- activation (hosting thread; reads only what the factory settled) ----

StrmRelayClassOps g_ops;
std::atomic<uint32_t> g_opsReady{0};
// The relay's own handlers, index 0 for the primary side and 1 for the secondary. ClassInit saves
// them, and the replacements below call them.
int (*g_relayRxBuild[2])(StrmDataPath*, KerMess**);
int (*g_relayTxBuild[2])(StrmDataPath*, KerMess**);

const MEDIA_S_AUDIO_FORMAT& FormatOfPath(Resampler* r, StrmDataPath* p) {
  return p == r->Primary ? r->PrimaryFormat : r->SecondaryFormat;
}

void ReplaceFormat(void* ie, const MEDIA_S_AUDIO_FORMAT& format) {
  auto* f = static_cast<MEDIA_S_FORMAT*>(ie);
  if (f->Type == MEDIA_E_TYPE_AUDIO) f->Spec = format;
}

// Lets the relay build the activation first, then overwrites the audio format in it with that of
// the side it goes out on. The format may stand inside the stream properties or directly in the
// message, so both places are patched.
int FormatOut(StrmDataPath* p, KerMess** m) {
  Resampler* r = Of(MediaFfmpegElementOfPath(p));
  int result = g_relayRxBuild[p == r->Primary ? 0 : 1](p, m);
  if (!*m) return result;
  if (void* props = KerMessFindIe(*m, CDRI3_IE_MEDIA_STREAM_PROPS))
    if (void* f = StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)))
      ReplaceFormat(f, FormatOfPath(r, p));
  if (void* f = StrmMessFindSized(*m, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)))
    ReplaceFormat(f, FormatOfPath(r, p));
  return result;
}

// The receiver's limits on this side, counted in the other side's format.
int Limits(StrmDataPath* p, KerMess** m) {
  Resampler* r = Of(MediaFfmpegElementOfPath(p));
  bool primary = p == r->Primary;
  int result = g_relayTxBuild[primary ? 0 : 1](p, m);
  const MEDIA_S_AUDIO_FORMAT& own = FormatOfPath(r, p);
  const MEDIA_S_AUDIO_FORMAT& other = primary ? r->SecondaryFormat : r->PrimaryFormat;
  // Without both formats there is nothing to convert by, and the limits stay as the relay's
  // handler left them.
  if (!MediaAudioFormatIsSet(&own) || !MediaAudioFormatIsSet(&other)) return result;
  uint32_t packet, window;
  StrmDataPathTxLimitsGet(p, &packet, &window);
  packet = MediaAudioFormatConvertBytes(&other, &own, packet, STRM_MAX_PACKET_SIZE);
  window = MediaAudioFormatConvertBytes(&other, &own, window, UINT32_MAX);
  // A converted limit of 0 is raised to 1, so neither packet nor window is ever set to 0.
  StrmDataPathTxWindowSet(p, std::max<uint32_t>(packet, 1), std::max<uint32_t>(window, 1));
  return result;
}

int (*g_relayPeerActivate[2])(StrmDataPath*, KerMess*);

// The format the sender announces must be the one this side was set for: other samples would be
// read as this side's (S16 as FLOAT, interleaved as planar) and play as noise or at another pitch.
enum : int32_t { kUnsupportedChannelLayout = 4, kUnsupportedSampleRate = 5, kUnsupportedSampleFormat = 6 };
// Looks for the format directly in the message, then in the stream properties. The first
// difference in the order sample format, layout, rate gives the code: S16 at 44100 Hz against
// FLOAT at 48000 Hz reports 6, not 5. An absent, unset or non-audio format is accepted.
int PeerActivate(StrmDataPath* p, KerMess* m) {
  MediaFfmpegElement* e = MediaFfmpegElementOfPath(p);
  Resampler* r = Of(e);
  auto* f = static_cast<MEDIA_S_FORMAT*>(
      StrmMessFindSized(m, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)));
  if (void* props = f ? nullptr : KerMessFindIe(m, CDRI3_IE_MEDIA_STREAM_PROPS))
    f = static_cast<MEDIA_S_FORMAT*>(
        StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)));
  const MEDIA_S_AUDIO_FORMAT& own = FormatOfPath(r, p);
  if (f && f->Type == MEDIA_E_TYPE_AUDIO && MediaAudioFormatIsSet(&f->Spec) && MediaAudioFormatIsSet(&own)) {
    int32_t code = f->Spec.SampleFormat != own.SampleFormat     ? kUnsupportedSampleFormat
                   : f->Spec.ChannelLayout != own.ChannelLayout ? kUnsupportedChannelLayout
                   : f->Spec.SampleRate != own.SampleRate       ? kUnsupportedSampleRate
                                                                : 0;
    if (code) {
      // Clearing the running flag ends Run's loop, so no mismatched audio is converted.
      MediaFfmpegFlagsClear(e, MEDIA_FFMPEG_F_RUNNING | MEDIA_FFMPEG_F_ENABLED);
      StrmPvdTransReportError(e->Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_AUDIO_RESAMPLER, code);
    }
  }
  // The relay's handler runs after a mismatch too; the report, not the result, carries the error.
  return g_relayPeerActivate[p == r->Primary ? 0 : 1](p, m);
}

// The relay's handlers must be saved before they are replaced, or the replacements would call
// themselves without end. Runs once, as the tables are shared by all resamplers.
void ClassInit(void*) {
  MediaFfmpegTwoOpsInit(&g_ops);
  g_relayPeerActivate[0] = g_ops.Primary.TxPeerActivate;
  g_relayPeerActivate[1] = g_ops.Secondary.TxPeerActivate;
  g_ops.Primary.TxPeerActivate = PeerActivate;
  g_ops.Secondary.TxPeerActivate = PeerActivate;
  g_relayRxBuild[0] = g_ops.Primary.RxBuildActivate;
  g_relayRxBuild[1] = g_ops.Secondary.RxBuildActivate;
  g_relayTxBuild[0] = g_ops.Primary.TxBuildActivate;
  g_relayTxBuild[1] = g_ops.Secondary.TxBuildActivate;
  g_ops.Primary.RxBuildActivate = FormatOut;
  g_ops.Secondary.RxBuildActivate = FormatOut;
  g_ops.Primary.TxBuildActivate = Limits;
  g_ops.Secondary.TxBuildActivate = Limits;
}

// The table is built on the first call and shared by all resamplers, so it must hold nothing that
// belongs to one element.
const MediaFfmpegOps* ElementOps() {
  static const MediaFfmpegOps ops = [] {
    MediaFfmpegOps o;
    MediaFfmpegOpsDefaults(&o);
    o.Cleanup = Cleanup;
    o.Open = Open;
    o.Close = Close;
    o.Enable = EnableOrDisable;
    o.Disable = EnableOrDisable;
    o.Rx1 = Rx1;
    o.Rx2 = Rx2;
    return o;
  }();
  return &ops;
}

}  // namespace

StrmPvdTrans* MediaFfmpegResamplerCreate(StrmResource* resource, KerMess** request, uint32_t*) {
  SwrContext* swr = swr_alloc();
  if (!swr) return nullptr;
  // Must come before MediaFfmpegTwoCreate, which is given g_ops.
  MediaElementClassOnce(&g_opsReady, ClassInit, nullptr);
  auto* r = new Resampler();
  r->Swr = swr;
  r->Ops = ElementOps();
  r->WatchdogWatched = 1;
  auto* config = static_cast<CDRI3_S_MEDIA_AUDIO_RESAMPLER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_RESAMPLER_CONFIG));
  auto* trans = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(request, CDRI3_IE_TRANS_CONFIG));
  // A request without the configuration still creates the element; Configured stays false and Open
  // reports the error.
  if (config) {
    r->Configured = true;
    r->PrimaryFormat = config->PrimaryFormat;
    r->SecondaryFormat = config->SecondaryFormat;
    // RX and RXTX convert from primary to secondary. Another mode, or a request without a
    // transport configuration, converts from secondary to primary.
    bool rx = trans && (trans->Mode == CDRI_E_MODE_RX || trans->Mode == CDRI_E_MODE_RXTX);
    r->In = rx ? r->PrimaryFormat : r->SecondaryFormat;
    r->Out = rx ? r->SecondaryFormat : r->PrimaryFormat;
  }
  MediaFfmpegTwoObj* o = MediaFfmpegTwoCreate(r, resource, request, &g_ops);
  return o ? &o->Trans : nullptr;
}
