// The HTTP audio stream sessions of the web proxy. See NetWebStream.h.
#include "zrlib/web/webaudio/NetWebStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/web/http/Http.h"
#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/MediaSmoothBuffer.h"
#include "zrlib/media/rtp/MpegAudio.h"
#include "zrlib/web/webm/Webm.h"
#include "zrlib/web/webproxy/WebProxy.h"
#include "zrlib/web/webproxy/WebProxyRules.h"

namespace {

// Results reported with type NET_WEB_STREAM.
enum : int32_t {
  RESULT_UNSUPPORTED_CODING = 3,
  RESULT_UNSUPPORTED_SAMPLE_RATE = 5,
  RESULT_LONGTERM_STREAM_GLITCH = 15,
  RESULT_TIME_SHIFT_ERROR = 21,
};
enum : int32_t { PLAY_PLAYING = 1, PLAY_BUFFERING = 2 };
enum : uint32_t { CHAIN_DECODER = 1, CHAIN_RESAMPLER = 2 };
constexpr int32_t kFirstRefusedSubtype = 21;
constexpr int32_t kTimeShiftToleranceMs = 1000;
// The stream side's receiving window when the stream is not paced.
constexpr uint32_t kChainPacketMax = 16384, kChainWindow = 131072;

struct WebStream;

// What the transport, its inner objects and its child clients share. Every entry point takes Mu
// first (the proxy's thread is pooled: the objects may run on different scheduler threads at once);
// the last of them to end frees the bond.
struct Bond {
  std::recursive_mutex Mu;
  WebStream* S = nullptr;  // guarded by Mu; null once the transport ends
  std::atomic<int> Refs{1};
};

void BondUnref(Bond* b) {
  if (--b->Refs == 0) delete b;
}

// An inner object of the receiving chain: the HTTP side (its sending half feeds the chain's head)
// or the stream side (its receiving half takes the chain's output). Its own memory, freed when its
// kernel object ends.
struct Inner {
  StrmObj Obj;
  StrmDataPath Path;
  Bond* B;
};

// A decoder or resampler child; its own memory, freed when its kernel object ends.
struct ChildClient {
  StrmClient Client;
  Bond* B;
  uint32_t Bit;  // CHAIN_DECODER or CHAIN_RESAMPLER
};

// A coded frame (or a piece of PCM) on its way into the chain, with the browser's bytes that are
// credited once it went.
struct Frame {
  std::string Bytes;
  uint32_t Credit;
};

struct State {
  int32_t Owner = 0;
  int32_t UserId = -1;
  int32_t Mode = CDRI_E_MODE_NONE;
  int32_t Subtype = -1;
  uint32_t Flags = 0;
  MEDIA_S_AUDIO_CODEC_FORMAT RequestFormat{{-1, -1, -1}, -1, -1, -1};
  MEDIA_S_AUDIO_CODEC_FORMAT StreamFormat{{-1, -1, -1}, -1, -1, -1};
  bool FormatKnown = false;
  bool Announced = false;
  bool Ready = false;  // the user takes audio: body bytes may flow
  bool Released = false;
  bool BodyEnded = false;  // an upload's body is over: the user gets the end of data
  bool EndSent = false;
  int32_t ClockMode = MEDIA_E_CLOCK_MODE_UNSYNC;
  int32_t DropOutTime = -1;
  int32_t KeepAlive = 0;
  uint64_t BytesSinceTick = 0;
  KerMessTimer* Timer = nullptr;
  KerMess* Head = nullptr;  // the backend's answer head, the browser's answer once edited
  int32_t AnswerStatus = 0;
  KER_T_HANDLE Connection = 0;
  KER_T_HANDLE Self = 0;  // our handle as the connection knows it (the object's is gone at destroy)
  uint16_t DataType = NetWebConnMsgData;
  WebmWriter Webm{};
  bool WebmHeadSent = false;
  // Body bytes of the browser held until the user takes audio (the browser's flow control bounds
  // them: they are not credited before). Without a chain only.
  std::deque<KerMess*> Held;
  // Sending: bytes on the wire per user message, so that the browser's credit acknowledges the
  // user's bytes once their wire bytes are taken.
  struct Sent {
    uint64_t Wire;
    uint32_t User;
  };
  std::deque<Sent> InFlight;
  uint64_t WireCredit = 0;

  // The receiving chain: HTTP side -> decoder -> resampler -> stream side.
  Inner* Http = nullptr;
  Inner* Stream = nullptr;
  ChildClient* Children[2] = {nullptr, nullptr};  // decoder, resampler
  uint32_t Chain = 0;    // CHAIN_* bits of the children needed
  uint32_t Pending = 0;  // CHAIN_* bits of the children whose open has not answered
  bool Linked = false;
  bool ChainReady = false;  // the chain's head gave credit
  // Body framing: MPEG frames cut from the body, WebM frames from the reader.
  MpegAudioProbe Probe{};
  bool Probed = false;  // the probe accepted a header
  std::string Mpeg;  // MPEG body bytes not yet cut into frames
  WebmReader Reader{};
  std::deque<Frame> Frames;
  uint32_t Uncredited = 0;  // browser bytes that gave no frame yet

  // Pacing (ClockMode SYNC).
  std::mutex BufferLock;
  MediaSmoothBuffer Buffer{};
  bool BufferReady = false;
  int32_t PlayState = PLAY_PLAYING;
  uint32_t FrameBytes = 0;
  int64_t DropOutBytes = -1;
  uint64_t SilenceBytes = 0;
  uint32_t TimeBase = 0;
  uint64_t Remainder = 0;
};

struct WebStream : StrmPvdTransObj {
  State* St;
  Bond* B;
};

using Guard = std::lock_guard<std::recursive_mutex>;

StrmPvdTransClassOps g_ops;
StrmObjClassOps g_innerOps;
StrmDataPathOps g_httpPathOps, g_streamPathOps;
StrmClientOps g_childOps;
WebmReaderOps g_readerOps;
std::atomic<uint32_t> g_opsReady{0};
int (*g_baseEnable)(StrmObj*) = nullptr;
int (*g_baseConfigure)(StrmObj*, KerMess**) = nullptr;
int (*g_basePeerActivate)(StrmDataPath*, KerMess*) = nullptr;

WebStream* StreamOf(StrmObj* o) { return reinterpret_cast<WebStream*>(o); }
WebStream* StreamOfPath(StrmDataPath* p) { return StreamOf(p->Object); }
Inner* InnerOfPath(StrmDataPath* p) { return reinterpret_cast<Inner*>(p->Object); }
bool Receiving(const State* st) { return (st->Mode & CDRI_E_MODE_RX) != 0; }
bool Sending(const State* st) { return (st->Mode & CDRI_E_MODE_TX) != 0; }
bool Synced(const State* st) { return st->ClockMode == MEDIA_E_CLOCK_MODE_SYNC; }
bool InOpenStep(WebStream* s) {
  StrmLockEnter(&s->Obj.Lock);
  bool open = s->Trans.State == CDRI3_E_PVD_TRANS_STATE_OPEN;
  StrmLockLeave(&s->Obj.Lock);
  return open;
}

// ---- the body format ----

struct SubtypeFormat {
  int32_t Subtype;
  int32_t SampleFormat, Layout, Rate, Coding;
};
constexpr SubtypeFormat kFormats[] = {
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_L8, MEDIA_E_SAMPLE_FORMAT_S8, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000,
     MEDIA_E_AUDIO_CODING_PCM},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_L16, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000,
     MEDIA_E_AUDIO_CODING_PCM},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_L24, MEDIA_E_SAMPLE_FORMAT_S24, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000,
     MEDIA_E_AUDIO_CODING_PCM},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_ULAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ULAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_X_ULAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ULAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_ALAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ALAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_X_ALAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ALAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_G722, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 16000,
     MEDIA_E_AUDIO_CODING_G722},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_MPEG, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 44100,
     MEDIA_E_AUDIO_CODING_MP3},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000,
     MEDIA_E_AUDIO_CODING_OPUS},
};

const SubtypeFormat* RowOf(int32_t subtype) {
  for (const SubtypeFormat& r : kFormats)
    if (r.Subtype == subtype) return &r;
  return nullptr;
}

// ---- reports and messages ----

void ReportError(WebStream* s, int32_t id, int32_t result) {
  StrmPvdTransReportError(&s->Trans, id, CDRI_E_TYPE_NET_WEB_STREAM, result);
}

void SendStatus(WebStream* s) {
  int32_t play = s->St->PlayState;
  CDRI3_S_TRACE_RESULT* result = nullptr;
  KerMess* m = StrmPvdTransNewResultMess(&s->Trans, play, &result);
  if (!m) return;
  KerMessSetId(m, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  if (result) *result = {CDRI3_E_RESULT_OK, CDRI_E_TYPE_NET_WEB_STREAM, play};
  StrmPvdTransSendToUser(&s->Trans, m);
}

void ToConnection(WebStream* s, uint16_t id, KerMess* m) {
  if (!s->St->Connection) {
    KerMessRelease(m);
    return;
  }
  m->Group = KER_MESS_GROUP_PRIVATE;
  m->Id = id;
  KerMessSendFrom(m, s->St->Connection, s->St->Self);
}

void SendCredit(WebStream* s, uint32_t n) {
  if (!n) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgCredit, 0);
  m->UserData = reinterpret_cast<void*>(uintptr_t(n));
  ToConnection(s, NetWebConnMsgCredit, m);
}

// The bytes of a message in a data message of our own (the connection's messages carry its ids).
KerMess* DataCopy(KerMess* m) {
  uint32_t n = StrmDataMessLen(m);
  KerMess* copy = StrmDataMessAlloc(n + 16);
  if (n) StrmDataPeek(m, StrmDataAppend(&copy, n), n);
  return copy;
}

// The transport ends (once): its object goes, and with it the session.
void End(WebStream* s) {
  if (std::exchange(s->St->Released, true)) return;
  StrmObjSchedRelease(&s->Obj);
}

// ---- the answer head ----

bool Skipped(int32_t id, bool content) {
  if (id == HTTP_IE_MSG_END_HEADERS || id == HTTP_IE_MSG_HF_QOV_USER_ID) return true;
  return content && (id == HTTP_IE_MSG_HF_CONTENT_LENGTH || id == HTTP_IE_MSG_HF_CONTENT_TYPE ||
                     id == HTTP_IE_MSG_HF_TRANSFER_ENCODING);
}

// The kept head goes to the connection once, edited: the answer status, and with content the audio
// Content-Type, no length, chunked coding for chunked downloads; always the keep-alive.
void SendHead(WebStream* s, bool content) {
  State* st = s->St;
  KerMess* head = std::exchange(st->Head, nullptr);
  if (!head) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgHead, HttpMsgSizeHint(head) + 256);
  for (void* f = KerMessFirstIe(head); f; f = KerMessNextIe(head, f)) {
    int32_t id = KerIeHeader(f)->Type;
    if (id == HTTP_IE_MSG_END_HEADERS) break;
    if (Skipped(id, content)) continue;
    void* copy = KerMessAddIeCopy(&m, f);
    if (id != HTTP_IE_MSG_HEAD) continue;
    void* base = KerIeFindChild(copy, HTTP_IE_MSG_HEAD_BASE);
    // The builder writes the numeric code: it is set with the value.
    const HttpStatusDesc* row = HttpStatusRow(st->AnswerStatus);
    if (base && row && uint32_t(KerIeHeader(base)->Len) >= sizeof(HTTP_S_MSG_HEAD_BASE))
      static_cast<HTTP_S_MSG_HEAD_BASE*>(base)->Msg.Spec = {row->Code, st->AnswerStatus};
    if (void* reason = KerIeFindChild(copy, HTTP_IE_MSG_REASON_FRASE)) KerIeHeader(reason)->Type = IE_IGNORED;
  }
  if (content) {
    void* group = KerMessAddIe(&m, nullptr, HTTP_IE_MSG_HF_CONTENT_TYPE, 0);
    HTTP_S_MSG_CONTENT_TYPE_BASE ct{HTTP_E_MSG_CONTENT_TYPE_AUDIO, st->Subtype};
    KerMessAddChildIe(&m, &group, &ct, HTTP_IE_MSG_CONTENT_TYPE_BASE, sizeof ct);
    if ((st->Flags & CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED) && st->Owner == NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION) {
      int32_t chunked = HTTP_E_MSG_TRANSFER_ENCODING_CHUNKED;
      KerMessAddIe(&m, &chunked, HTTP_IE_MSG_HF_TRANSFER_ENCODING, sizeof chunked);
    }
  }
  KerMessAddIe(&m, nullptr, HTTP_IE_MSG_END_HEADERS, 0);
  NET_S_PVD_WEB_STREAM_PROPS props{st->KeepAlive};
  KerMessAddIe(&m, &props, NET_IE_PVD_WEB_STREAM_PROPS, sizeof props);
  KerMessRelease(head);
  ToConnection(s, NetWebConnMsgHead, m);
}

// The child is offered to the owner's user once the body's format is known and the head is held.
void Announce(WebStream* s) {
  State* st = s->St;
  if (!st->FormatKnown || !st->Head || st->Announced) return;
  st->Announced = true;
  void* props;
  KerMess* r = StrmPvdTransGetReplyProps(&s->Trans, &props);
  CDRI3_S_NET_WEB_STREAM_PROPS p{st->Owner, st->UserId, st->Mode};
  KerMessAddChildIe(&r, &props, &p, CDRI3_IE_NET_WEB_STREAM_PROPS, sizeof p);
  KerMessAddChildIe(&r, &props, &st->RequestFormat, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof st->RequestFormat);
  StrmPvdTransAddReplyItems(&s->Trans, r);
  StrmPvdTransSendChildOpenInd(&s->Trans);
}

void OnHead(WebStream* s, KerMess* m) {
  State* st = s->St;
  if (st->Head) return;  // one answer per exchange
  KerMessAddRef(m);
  st->Head = m;
  if (auto* uid = static_cast<uint32_t*>(KerMessFindIe(m, HTTP_IE_MSG_HF_QOV_USER_ID));
      uid && uint32_t(KerIeHeader(uid)->Len) >= 4) {
    st->UserId = int32_t(*uid);
    KerIeHeader(uid)->Type = IE_IGNORED;
  }
  HTTP_S_MSG_STATUS status{};
  HttpMsgGetStatus(m, &status);
  if (status.Value == HttpStatusFromCode(101) || status.Value == HttpStatusFromCode(200)) {
    if (st->Owner != NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION) st->FormatKnown = true;
    Announce(s);
    return;
  }
  st->AnswerStatus = status.Value;
  End(s);
}

// ---- the drop-out watchdog and the pacing tick ----

void StopTimer(State* st) {
  if (st->Timer) KerMessTimerStop(st->Timer);
}

void CreateTimer(WebStream* s, uint32_t periodMs) {
  State* st = s->St;
  if (st->Timer) return;
  KerMess* tick = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgTick, 0);
  tick->SrcHandle = tick->DestHandle = s->Obj.Handle;
  KerMessTimerSpec spec{std::max<uint32_t>(periodMs, 1), uint8_t(KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC),
                        s->Obj.Handle, tick};
  st->Timer = KerMessTimerCreate(&spec);
}

// The user takes audio: a paced stream starts its time base, an unpaced one its watchdog count.
void StartTimer(WebStream* s) {
  State* st = s->St;
  if (!st->Timer) return;
  if (Synced(st)) {
    st->TimeBase = KerNowMs();
    st->Remainder = 0;
    st->PlayState = PLAY_PLAYING;
  } else {
    st->BytesSinceTick = 0;
  }
  KerMessTimerStop(st->Timer);
  KerMessTimerStart(st->Timer);
}

// Acknowledges audio the user (or the smoothing buffer) is done with to where it came from: the
// chain's end, or without a chain the browser.
void AckUpstream(WebStream* s, uint32_t n) {
  if (!n) return;
  State* st = s->St;
  if (st->Chain && st->Stream)
    StrmDataPathTxAckSend(&st->Stream->Path, int32_t(n));
  else
    SendCredit(s, n);
}

bool BufferRunning(State* st) {
  std::lock_guard<std::mutex> l(st->BufferLock);
  return (st->Buffer.State & MEDIA_SMOOTH_RUNNING) != 0;
}

// One pacing tick: the audio due since the time base leaves, from the buffer while it runs and as
// silence after it stopped.
void SyncTick(WebStream* s) {
  State* st = s->St;
  uint64_t frames = 0;
  if (NetWebStreamFramesDue(KerNowMs(), st->StreamFormat.Base.SampleRate, &st->TimeBase, &st->Remainder, &frames) < 0) {
    ReportError(s, CDRI3_E_RESULT_RUN_ERROR, RESULT_TIME_SHIFT_ERROR);
    return;
  }
  if (!frames || !st->FrameBytes) return;
  int running = 0;
  AckUpstream(s, MediaSmoothBufferTakeConsumed(&st->Buffer, 0, &running));
  if (st->PlayState != PLAY_PLAYING && running) {
    st->PlayState = PLAY_PLAYING;
    st->SilenceBytes = 0;
    SendStatus(s);
  }
  uint64_t due = frames * st->FrameBytes;
  bool fromBuffer = running != 0;
  while (due) {
    uint32_t n = uint32_t(std::min<uint64_t>(due, StrmDataPathRxSendable(&s->Path)));
    n -= n % st->FrameBytes;
    if (!n) break;
    uint8_t* data = nullptr;
    KerMess* m = StrmDataPathNewData(&s->Path, &data, n, 0);
    if (!m) break;
    uint32_t got = fromBuffer ? MediaSmoothBufferGet(&st->Buffer, data, n) : 0;
    got -= got % st->FrameBytes;
    if (got < n) {
      memset(data + got, 0, n - got);
      st->SilenceBytes += n - got;
      fromBuffer = false;
    }
    StrmDataPathRxSend(&s->Path, m, STRM_TRACE_NONE);
    due -= n;
  }
  if (BufferRunning(st)) return;
  if (st->PlayState != PLAY_BUFFERING) {
    st->PlayState = PLAY_BUFFERING;
    SendStatus(s);
  }
  if (st->DropOutBytes >= 0 && st->SilenceBytes >= uint64_t(st->DropOutBytes)) {
    StopTimer(st);
    ReportError(s, CDRI3_E_RESULT_RUN_ERROR, RESULT_LONGTERM_STREAM_GLITCH);
  }
}

void OnTick(WebStream* s) {
  State* st = s->St;
  if (!st->Timer || !st->Ready) return;
  if (Synced(st)) {
    SyncTick(s);
    return;
  }
  if (st->BytesSinceTick == 0) {
    StopTimer(st);
    ReportError(s, CDRI3_E_RESULT_RUN_ERROR, RESULT_LONGTERM_STREAM_GLITCH);
  }
  st->BytesSinceTick = 0;
}

// ---- receiving: the browser's body to the user ----

// Audio for the user: as it is, or into the smoothing buffer of a paced stream.
void Deliver(WebStream* s, KerMess* m) {
  State* st = s->St;
  if (Synced(st) && st->BufferReady) {
    st->SilenceBytes = 0;
    AckUpstream(s, MediaSmoothBufferPut(&st->Buffer, m));
    return;
  }
  st->BytesSinceTick += StrmDataMessLen(m);
  StrmDataPathRxSend(&s->Path, m, STRM_TRACE_NONE);
}

void EndOfAudio(WebStream* s) {
  State* st = s->St;
  if (Synced(st) && st->BufferReady) {
    uint32_t n = MediaSmoothBufferDrain(&st->Buffer);
    if (n && st->Chain && st->Stream) StrmDataPathTxAckWithdraw(&st->Stream->Path, int32_t(n));
    return;
  }
  StopTimer(st);
  StrmDataPathRxEmptyReq(&s->Path, 0);
}

// Without a chain: the held body goes to the user as it is (PCM at the stream format), then the end
// of data. With a chain the end comes out of the chain's tail after its audio (ChainEmpty).
void DeliverHeld(WebStream* s) {
  State* st = s->St;
  while (st->Ready && !st->Held.empty()) {
    KerMess* m = st->Held.front();
    st->Held.pop_front();
    Deliver(s, m);
  }
  if (!st->Chain && st->Ready && st->BodyEnded && st->Held.empty() && st->Frames.empty() &&
      !std::exchange(st->EndSent, true))
    EndOfAudio(s);
}

// The frames cut from the body go into the chain while its head takes them (without a chain to
// the user while it takes audio); the browser is credited with the bytes they came from.
void PumpFrames(WebStream* s) {
  State* st = s->St;
  bool chain = st->Chain && st->Http;
  while (!st->Frames.empty()) {
    if (chain ? !st->ChainReady || !StrmDataPathRxSendable(&st->Http->Path) : !st->Ready) break;
    Frame& f = st->Frames.front();
    uint8_t* data = nullptr;
    KerMess* m = chain ? StrmDataPathNewData(&st->Http->Path, &data, uint32_t(f.Bytes.size()), 0)
                       : StrmDataMessAlloc(uint32_t(f.Bytes.size()) + 16);
    if (!m) break;
    if (!chain) data = StrmDataAppend(&m, uint32_t(f.Bytes.size()));
    memcpy(data, f.Bytes.data(), f.Bytes.size());
    uint32_t credit = f.Credit;
    st->Frames.pop_front();
    if (chain)
      StrmDataPathRxSend(&st->Http->Path, m, STRM_TRACE_NONE);
    else
      Deliver(s, m);
    SendCredit(s, credit);
  }
  if (!st->BodyEnded || !st->Frames.empty() || st->EndSent) return;
  if (chain && st->ChainReady) {
    st->EndSent = true;
    StrmDataPathRxEmptyReq(&st->Http->Path, 0);
  } else if (!chain && st->Ready) {
    DeliverHeld(s);
  }
}

void AddFrame(State* st, const uint8_t* data, uint32_t n) {
  st->Frames.push_back({std::string(reinterpret_cast<const char*>(data), n), std::exchange(st->Uncredited, 0)});
}

// The request format of an MPEG header the probe accepted.
void MpegFormat(State* st, const MpegAudioHeader& h) {
  MEDIA_S_AUDIO_CODEC_FORMAT& f = st->RequestFormat;
  f.Base.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S16;
  f.Coding = h.Layer == 3 ? MEDIA_E_AUDIO_CODING_MP3 : MEDIA_E_AUDIO_CODING_MP2;
  f.Base.SampleRate = h.SampleRate;
  f.BitRate = h.BitRate;
  f.Base.ChannelLayout = h.Mode == 3 ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO : MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
}

uint32_t HeaderWord(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(uint8_t(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Cuts the gathered MPEG bytes into whole frames of the probed stream (the decoder takes one frame
// per message); bytes between frames that are no header of the stream are skipped.
void CutMpegFrames(State* st) {
  size_t at = 0;
  const std::string& b = st->Mpeg;
  while (b.size() - at >= 4) {
    MpegAudioHeader h{};
    if (!MpegAudioHeaderDecode(&h, HeaderWord(b, at)) || h.Layer != st->Probe.Header.Layer ||
        h.SampleRate != st->Probe.Header.SampleRate || h.FrameBytes <= 4) {
      ++at;
      continue;
    }
    if (b.size() - at < size_t(h.FrameBytes)) break;
    AddFrame(st, reinterpret_cast<const uint8_t*>(b.data() + at), uint32_t(h.FrameBytes));
    at += size_t(h.FrameBytes);
  }
  st->Mpeg.erase(0, at);
}

void ProbeMpeg(WebStream* s, const std::string& bytes) {
  State* st = s->St;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t left = int32_t(bytes.size());
  while (left > 0 && !st->Probed) {
    int32_t used = 0;
    if (MpegAudioStreamProbe(&st->Probe, p, left, &used)) {
      st->Probed = true;
      if (st->FormatKnown) break;  // known from the configuration (a WebSocket's body)
      MpegFormat(st, st->Probe.Header);
      st->FormatKnown = true;
      Announce(s);
      break;
    }
    if (used <= 0) break;
    p += used;
    left -= used;
  }
}

// The body's bytes: cut into frames for the chain (MPEG, WebM, or PCM for a resampler), or held
// for the user as they are.
void OnData(WebStream* s, KerMess* m) {
  State* st = s->St;
  uint32_t n = StrmDataMessLen(m);
  if (!Receiving(st) || !n) {
    SendCredit(s, n);
    return;
  }
  std::string bytes(n, '\0');
  StrmDataPeek(m, bytes.data(), n);
  st->Uncredited += n;
  switch (st->Subtype) {
    case HTTP_E_MSG_CONTENT_AUDIO_TYPE_MPEG:
      if (!st->Probed) ProbeMpeg(s, bytes);
      st->Mpeg += bytes;
      if (st->Probed) CutMpegFrames(st);
      break;
    case HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM:
      WebmReaderFeed(&st->Reader, reinterpret_cast<const uint8_t*>(bytes.data()), n);
      break;
    default:
      if (!st->Chain) {
        st->Uncredited -= n;  // credited as the user takes it
        st->Held.push_back(DataCopy(m));
        DeliverHeld(s);
        return;
      }
      AddFrame(st, reinterpret_cast<const uint8_t*>(bytes.data()), n);
      break;
  }
  PumpFrames(s);
}

// ---- the WebM reader's callbacks ----

WebStream* StreamOfReader(WebmReader* r) { return static_cast<WebStream*>(r->User); }

void ReaderError(WebmReader* r, int32_t result) {
  ReportError(StreamOfReader(r), CDRI3_E_RESULT_OPEN_ERROR, result);
}

void ReaderFormatReady(WebmReader* r) {
  WebStream* s = StreamOfReader(r);
  State* st = s->St;
  if (st->FormatKnown) return;
  MEDIA_S_AUDIO_CODEC_FORMAT& f = st->RequestFormat;
  f.Coding = r->Coding;
  f.Base = r->Format;
  if (f.Base.SampleFormat == -1) f.Base.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S16;
  if (f.Base.SampleRate == -1) f.Base.SampleRate = 48000;
  if (f.Base.ChannelLayout == -1) f.Base.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
  st->FormatKnown = true;
  Announce(s);
}

uint32_t ReaderAudioFrame(WebmReader* r, const uint8_t* data, uint32_t len) {
  AddFrame(StreamOfReader(r)->St, data, len);
  return len;
}

// ---- the chain's children ----

ChildClient* NewChild(WebStream* s, uint32_t bit) {
  auto* c = static_cast<ChildClient*>(calloc(1, sizeof(ChildClient)));
  if (!c) return nullptr;
  c->B = s->B;
  c->Bit = bit;
  char name[KER_HANDLE_NAME_MAX + 1] = "Unknown";
  KerHandleGetName(s->Obj.Handle, name);
  StrmClientDesc d;
  StrmClientDescInit(&d, c, &g_childOps, s->Trans.Resource->Provider->Registry->RmHandle);
  d.Obj.Flags |= STRM_OBJ_F_FREE;
  d.AllocAttempts = d.OpenAttempts = 1;
  StrmClientDescSetNameFormat(&d, bit == CHAIN_DECODER ? "%s.DEC" : "%s.RES", name);
  d.Obj.TraceDesc = s->Obj.TraceDesc;
  if (!StrmClientInit(&c->Client, &d)) {
    free(c);
    return nullptr;
  }
  ++s->B->Refs;
  return c;
}

void DropChildren(State* st) {
  for (ChildClient*& c : st->Children)
    if (ChildClient* gone = std::exchange(c, nullptr)) {
      StrmClientStop(&gone->Client);
      StrmClientDetach(&gone->Client);
    }
  st->Linked = false;
  st->ChainReady = false;
}

// Locks the bond of a child and finds its transport; null when the transport or this child is gone.
WebStream* ChildOwner(ChildClient* c) {
  WebStream* s = c->B->S;
  if (!s || !s->St) return nullptr;
  int i = c->Bit == CHAIN_DECODER ? 0 : 1;
  return s->St->Children[i] == c ? s : nullptr;
}

int ChildBuildRequest(StrmClient* client, KerMess** slot) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  Guard l(c->B->Mu);
  WebStream* s = ChildOwner(c);
  if (!s) return -1;
  State* st = s->St;
  if (c->Bit == CHAIN_DECODER)
    return StrmReqBuildAudioDecoder(slot, st->RequestFormat.Coding, &st->RequestFormat.Base) ? 0 : -1;
  StrmReqBuildResampler(slot, &st->RequestFormat.Base, &st->StreamFormat.Base);
  return 0;
}

// A child answered: when none is pending any more the open step finishes (with the request format
// when nothing failed).
void ChildAnswered(WebStream* s, uint32_t bit) {
  State* st = s->St;
  if (!(st->Pending & bit)) return;
  st->Pending &= ~bit;
  if (st->Pending || !InOpenStep(s)) return;
  if (!StrmPvdTransIsErrorSent(&s->Trans)) {
    void* props = nullptr;
    KerMess* reply = StrmPvdTransGetReplyProps(&s->Trans, &props);
    KerMessAddChildIe(&reply, &props, &st->RequestFormat, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof st->RequestFormat);
    StrmPvdTransAddReplyItems(&s->Trans, reply);
  }
  StrmPvdTransPostStateReq(&s->Trans);
}

int ChildOpened(StrmClient* client) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  Guard l(c->B->Mu);
  if (WebStream* s = ChildOwner(c)) ChildAnswered(s, c->Bit);
  return 0;
}

int ChildError(StrmClient* client) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  Guard l(c->B->Mu);
  WebStream* s = ChildOwner(c);
  if (!s) return 0;
  // The session's own error says only which child; the child's result says why, and the log says
  // whether the child failed its open or went later, while the session ran (a decoder whose
  // transport ended under it records TRANS_DESTROY, 5).
  CDRI3_S_TRACE_RESULT* r = nullptr;
  StrmClientGetResult(client, &r);
  KerLogText(1, "Web stream session: its %s %s: result %d, type %d, reason %d\n",
             c->Bit == CHAIN_DECODER ? "decoder" : "resampler",
             (s->St->Pending & c->Bit) ? "did not open" : "ended after it opened", r ? int(r->Id) : -1,
             r ? int(r->Type) : -1, r ? int(r->TypeSpecificId) : -1);
  ReportError(s, CDRI3_E_RESULT_OPEN_ERROR,
              c->Bit == CHAIN_DECODER ? RESULT_UNSUPPORTED_CODING : RESULT_UNSUPPORTED_SAMPLE_RATE);
  ChildAnswered(s, c->Bit);
  return 0;
}

int ChildDestroy(StrmClient* client) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  Bond* b = c->B;
  {
    Guard l(b->Mu);
    if (WebStream* s = ChildOwner(c)) s->St->Children[c->Bit == CHAIN_DECODER ? 0 : 1] = nullptr;
  }
  BondUnref(b);
  return 1;
}

// ---- the inner objects ----

Inner* NewInner(WebStream* s, const char* suffix, const StrmDataPathOps* pathOps) {
  auto* in = static_cast<Inner*>(calloc(1, sizeof(Inner)));
  if (!in) return nullptr;
  in->B = s->B;
  char name[KER_HANDLE_NAME_MAX + 1] = "Unknown";
  KerHandleGetName(s->Obj.Handle, name);
  StrmObjDesc od;
  StrmObjDescInit(&od, in, &g_innerOps);
  od.Type = CDRI_E_TYPE_NET_WEB_STREAM;
  // The transport works this object's path from its own turns: the path's lock is used.
  od.Flags |= STRM_OBJ_F_FREE | STRM_OBJ_F_LOCKED;
  od.TraceDesc = s->Obj.TraceDesc;
  StrmObjDescNameSet(&od, "%s.%s", name, suffix);
  if (!StrmObjCreate(&in->Obj, &od)) {
    free(in);
    return nullptr;
  }
  StrmDataPathInit(&in->Path, in, pathOps, &in->Obj);
  StrmDataPathGroupSet(&in->Path, KER_MESS_GROUP_CDRI3_XFER);
  ++s->B->Refs;
  return in;
}

void ReleaseInner(Inner*& in) {
  if (Inner* gone = std::exchange(in, nullptr)) StrmObjSchedRelease(&gone->Obj);
}

StrmDataPath* InnerPathForLink(StrmObj* o, const KerLinkInfo*) {
  return &reinterpret_cast<Inner*>(o)->Path;
}

// The kernel ends the inner objects with the transport that made them (they are its own), possibly
// before the transport's destroy: the transport forgets them here.
int InnerDestroyCheck(StrmObj* o) {
  auto* in = reinterpret_cast<Inner*>(o);
  Bond* b = in->B;
  {
    Guard l(b->Mu);
    if (WebStream* s = b->S; s && s->St) {
      if (s->St->Http == in) s->St->Http = nullptr;
      if (s->St->Stream == in) s->St->Stream = nullptr;
    }
    StrmDataPathRelease(&in->Path);
  }
  BondUnref(b);
  return 1;
}

// The locked transport of an inner object's path; null once it ended.
WebStream* InnerOwner(StrmDataPath* p) {
  WebStream* s = InnerOfPath(p)->B->S;
  return s && s->St ? s : nullptr;
}

// The chain's head takes data: the stream is ready and the frames go.
int HttpReady(StrmDataPath* p, uint32_t) {
  Guard l(InnerOfPath(p)->B->Mu);
  if (WebStream* s = InnerOwner(p)) {
    s->St->ChainReady = true;
    PumpFrames(s);
  }
  return 0;
}

int HttpActive(StrmDataPath* p) { return HttpReady(p, 0); }

int HttpInactive(StrmDataPath* p) {
  Guard l(InnerOfPath(p)->B->Mu);
  if (WebStream* s = InnerOwner(p)) s->St->ChainReady = false;
  return 0;
}

// Audio leaving the chain.
int ChainData(StrmDataPath* p, KerMess* m) {
  Guard l(InnerOfPath(p)->B->Mu);
  WebStream* s = InnerOwner(p);
  uint32_t n = StrmDataCount(m);
  if (!s || !s->St->Ready) {
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  KerMessAddRef(m);
  Deliver(s, m);
  return 0;
}

int ChainEmpty(StrmDataPath* p, int flush) {
  Guard l(InnerOfPath(p)->B->Mu);
  WebStream* s = InnerOwner(p);
  if (!s) return 1;
  State* st = s->St;
  if (Synced(st) && st->BufferReady && flush) {
    AckUpstream(s, MediaSmoothBufferFlush(&st->Buffer));
    return 1;
  }
  EndOfAudio(s);
  return 0;
}

// ---- the connection's messages ----

// The connection is done with the exchange. For an announced upload that is the end of its body:
// what is held still reaches the user, then the end of data; the user's close ends the transport
// and answers the browser. Otherwise the transport ends now.
void OnGone(WebStream* s) {
  State* st = s->St;
  if (st->Owner == NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION && st->Announced && !st->BodyEnded) {
    st->BodyEnded = true;
    PumpFrames(s);
    if (!st->Chain) DeliverHeld(s);
    return;
  }
  st->Connection = 0;
  End(s);
}

// ---- sending: the user's audio to the browser ----

void ToBrowser(WebStream* s, KerMess* m, uint32_t userBytes) {
  State* st = s->St;
  uint32_t wire = StrmDataMessLen(m);
  if (!wire) {
    KerMessRelease(m);
    if (userBytes) StrmDataPathTxAckSend(&s->Path, int32_t(userBytes));
    return;
  }
  st->InFlight.push_back({wire, userBytes});
  ToConnection(s, st->DataType, m);
}

void SendWebmHead(WebStream* s) {
  State* st = s->St;
  if (st->Subtype != HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM || st->WebmHeadSent) return;
  st->WebmHeadSent = true;
  WebmWriterStart(&st->Webm, st->StreamFormat.Coding, &st->StreamFormat.Base);
  KerMess* head = nullptr;
  WebmWriterFinish(&st->Webm, &head);
  if (head) ToBrowser(s, head, 0);
}

int UserData(StrmDataPath* p, KerMess* m) {
  WebStream* s = StreamOfPath(p);
  State* st = s->St;
  uint32_t n = StrmDataMessLen(m);
  if (!st || !Sending(st) || !st->Connection) {
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  KerMess* out = DataCopy(m);
  if (st->Subtype == HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM) {
    SendWebmHead(s);
    WebmWriterBlock(&st->Webm, &out);
  }
  ToBrowser(s, out, n);
  return 0;
}

// The browser took wire bytes: the user's messages whose bytes are all taken are acknowledged.
void OnCredit(WebStream* s, uint32_t n) {
  State* st = s->St;
  st->WireCredit += n;
  uint32_t ack = 0;
  while (!st->InFlight.empty() && st->InFlight.front().Wire <= st->WireCredit) {
    st->WireCredit -= st->InFlight.front().Wire;
    ack += st->InFlight.front().User;
    st->InFlight.pop_front();
  }
  if (st->InFlight.empty()) st->WireCredit = 0;
  if (ack) StrmDataPathTxAckSend(&s->Path, int32_t(ack));
}

int StreamMessage(StrmObj* o, KerMess* m) {
  WebStream* s = StreamOf(o);
  Guard l(s->B->Mu);
  State* st = s->St;
  if (!st || m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  if (m->Id == NetWebConnMsgTick) {
    OnTick(s);
    return 0;
  }
  if (m->SrcHandle != st->Connection) return 0;
  switch (m->Id) {
    case NetWebConnMsgGone:
      OnGone(s);
      break;
    case NetWebConnMsgHead:
      OnHead(s, m);
      break;
    case NetWebConnMsgData:
      OnData(s, m);
      break;
    case NetWebConnMsgCredit:
      OnCredit(s, uint32_t(reinterpret_cast<uintptr_t>(m->UserData)));
      break;
    default:
      break;
  }
  return 0;
}

// ---- the user's side of the data path ----

// The user takes audio: the chain's end is asked for audio, body bytes flow, the timer runs.
int UserActive(StrmDataPath* p) {
  WebStream* s = StreamOfPath(p);
  Guard l(s->B->Mu);
  State* st = s->St;
  if (!st || !Receiving(st)) return 0;
  st->Ready = true;
  if (st->Stream) StrmDataPathTxActivate(&st->Stream->Path);
  StartTimer(s);
  PumpFrames(s);
  DeliverHeld(s);
  return 0;
}

int UserInactive(StrmDataPath* p) {
  WebStream* s = StreamOfPath(p);
  Guard l(s->B->Mu);
  State* st = s->St;
  if (!st) return 0;
  st->Ready = false;
  StopTimer(st);
  if (st->Stream) StrmDataPathTxDeactivate(&st->Stream->Path);
  if (Synced(st) && st->BufferReady) AckUpstream(s, MediaSmoothBufferFlush(&st->Buffer));
  return 0;
}

int UserCredit(StrmDataPath* p, uint32_t credited) {
  WebStream* s = StreamOfPath(p);
  Guard l(s->B->Mu);
  State* st = s->St;
  // A paced stream acknowledges what its buffer gave out, on the tick.
  if (st && Receiving(st) && !Synced(st)) AckUpstream(s, credited);
  return 0;
}

int UserActivation(StrmDataPath* p, KerMess** m) {
  WebStream* s = StreamOfPath(p);
  Guard l(s->B->Mu);
  State* st = s->St;
  if (!st) return 0;
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  if (st->StreamFormat.Base.SampleRate > 0) StrmReqAddStreamFormat(m, &props, &st->StreamFormat.Base);
  StrmReqAddStreamTiming(m, &props, st->ClockMode, st->StreamFormat.PacketTime > 0 ? st->StreamFormat.PacketTime / 10000 : 0);
  return 0;
}

// The user's activation of its receiving end becomes the stream side's activation towards the
// chain, so that what the user asks of the audio travels up the chain. The window stays the stream
// side's own (a paced stream's is its smoothing buffer).
int UserPeerActivate(StrmDataPath* p, KerMess* m) {
  int r = g_basePeerActivate(p, m);
  WebStream* s = StreamOfPath(p);
  Guard l(s->B->Mu);
  State* st = s->St;
  if (!st || !st->Stream || !Receiving(st)) return r;
  KerMess* copy = KerMessCopy(m);
  if (!copy) return r;
  for (int32_t id : {int32_t(CDRI3_IE_TX_DATA_PATH_CONFIG), int32_t(CDRI3_IE_LINK_REF)})
    if (void* f = KerMessFindIe(copy, id)) KerIeHeader(f)->Type = IE_IGNORED;
  copy->Id = KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE;
  StrmDataPathTxActivateMessSet(&st->Stream->Path, copy);
  return r;
}

int UserDataLocked(StrmDataPath* p, KerMess* m) {
  Guard l(StreamOfPath(p)->B->Mu);
  return UserData(p, m);
}

// ---- the transport ----

// The smoothing buffer of a paced stream: HoldUpTime's bytes as its mean, twice that in all.
void ConfigureBuffer(State* st, int32_t holdUpMs) {
  uint32_t g = MediaAudioFormatBytesForMs(&st->StreamFormat.Base, std::max(holdUpMs, 1));
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG b{};
  b.Format = st->StreamFormat.Base;
  b.Size = 2 * g;
  b.Mean = b.StartThreshold = b.Deviation = g;
  b.StopThreshold = 0;
  b.StartPadding = b.StopPadding = 0;
  b.DeviationThreshold = g / 50;
  b.Correction = 131;
  b.CorrectionPreset = 0;
  b.LevelMeanTime = 10;
  b.CorrectionMeanTime = 180000;
  b.Gain = MEDIA_GAIN_NONE;
  b.Flags = MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_CORRECT;
  b.Owner = 0;
  if (st->BufferReady) MediaSmoothBufferFlush(&st->Buffer);
  MediaSmoothBufferConfigure(&st->Buffer, &b);
  st->BufferReady = true;
}

// The children the body needs to reach the stream format: started now, the open finishes when the
// last one answered.
bool StartChain(WebStream* s) {
  State* st = s->St;
  const MEDIA_S_AUDIO_FORMAT &r = st->RequestFormat.Base, &f = st->StreamFormat.Base;
  uint32_t chain = 0;
  if (st->RequestFormat.Coding != MEDIA_E_AUDIO_CODING_PCM) chain |= CHAIN_DECODER;
  if (r.SampleFormat != f.SampleFormat || r.ChannelLayout != f.ChannelLayout || r.SampleRate != f.SampleRate)
    chain |= CHAIN_RESAMPLER;
  DropChildren(st);
  st->Chain = chain;
  st->Pending = 0;
  if (!chain) return true;
  if (!st->Http) st->Http = NewInner(s, "HTTP", &g_httpPathOps);
  if (!st->Stream) st->Stream = NewInner(s, "STREAM", &g_streamPathOps);
  if (!st->Http || !st->Stream) return false;
  for (uint32_t bit : {CHAIN_DECODER, CHAIN_RESAMPLER}) {
    if (!(chain & bit)) continue;
    ChildClient*& c = st->Children[bit == CHAIN_DECODER ? 0 : 1];
    c = NewChild(s, bit);
    if (!c) return false;
    st->Pending |= bit;
  }
  // PCM that came before the open goes through the chain too.
  for (KerMess* m : st->Held) {
    uint32_t n = StrmDataMessLen(m);
    std::string bytes(n, '\0');
    StrmDataPeek(m, bytes.data(), n);
    st->Frames.push_back({std::move(bytes), n});
    KerMessRelease(m);
  }
  st->Held.clear();
  for (ChildClient* c : st->Children)
    if (c) StrmClientStart(&c->Client);
  return true;
}

// HTTP side -> decoder -> resampler -> stream side, once this transport is open (configured). The
// decoder takes coded audio on its secondary side and gives PCM on its primary side; the resampler
// takes the request format on its primary side and gives the stream format on its secondary side.
void LinkChain(WebStream* s) {
  State* st = s->St;
  if (st->Linked || !st->Chain || !st->Http || !st->Stream || !(s->Obj.ObjFlags & STRM_OBJ_OPEN)) return;
  StrmClient* dec = st->Children[0] ? &st->Children[0]->Client : nullptr;
  StrmClient* res = st->Children[1] ? &st->Children[1]->Client : nullptr;
  if (!dec && !res) return;
  st->Linked = true;
  StrmLinkPeer http{0, uint32_t(CDRI_E_TYPE_NET_WEB_STREAM), st->Http->Obj.Handle};
  StrmLinkPeer stream{0, uint32_t(CDRI_E_TYPE_NET_WEB_STREAM), st->Stream->Obj.Handle};
  StrmClient* head = dec ? dec : res;
  StrmClient* tail = res ? res : dec;
  StrmClientLinkToPeer(CDRI_E_MODE_TX | (dec ? STRM_LINK_SLOT_SECONDARY : STRM_LINK_SLOT_PRIMARY) << 2, head, &http);
  if (dec && res)
    StrmClientLink(CDRI_E_MODE_RX | STRM_LINK_SLOT_PRIMARY << 2 | STRM_LINK_SLOT_PRIMARY << 17, dec, res);
  StrmClientLinkToPeer(CDRI_E_MODE_RX | (res ? STRM_LINK_SLOT_SECONDARY : STRM_LINK_SLOT_PRIMARY) << 2, tail, &stream);
}

int StreamOpen(StrmPvdTrans* t) {
  WebStream* s = StreamOf(t->Object);
  Guard l(s->B->Mu);
  State* st = s->St;
  auto* c = static_cast<CDRI3_S_NET_WEB_STREAM_CONFIG*>(StrmIeFindChildSized(
      StrmReqFindConfigEnv(&t->Request), CDRI3_IE_NET_WEB_STREAM_CONFIG, sizeof(CDRI3_S_NET_WEB_STREAM_CONFIG)));
  CDRI3_S_NET_WEB_STREAM_CONFIG config{};
  if (c) config = *c;
  st->Flags = config.Flags;
  if (st->Subtype == -1) {
    // A body without Content-Type (a WebSocket's): the configured type gives its format.
    st->Subtype = c ? config.AudioContentType : -1;
    if (const SubtypeFormat* row = RowOf(st->Subtype); row && st->RequestFormat.Coding == -1) {
      st->RequestFormat.Base = {row->SampleFormat, row->Layout, row->Rate};
      st->RequestFormat.Coding = row->Coding;
    }
  }
  if (st->Subtype < 0) {
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, RESULT_UNSUPPORTED_CODING);
    return 1;
  }
  st->KeepAlive = NetWebStreamKeepAlive(config.DropOutTime);
  st->StreamFormat = config.AudioFormat;
  MEDIA_S_AUDIO_CODEC_FORMAT& req = st->RequestFormat;
  if (req.Coding == -1) req.Coding = config.AudioFormat.Coding;
  if (req.Base.SampleFormat == -1 || req.Base.ChannelLayout == -1 || req.Base.SampleRate == -1)
    req.Base = config.AudioFormat.Base;
  const MEDIA_S_AUDIO_FORMAT& f = config.AudioFormat.Base;
  if (f.SampleFormat == -1 || f.ChannelLayout == -1 || f.SampleRate == -1) {
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, RESULT_UNSUPPORTED_SAMPLE_RATE);
    return 1;
  }
  st->Webm.Timecode = 0;
  st->Webm.FrameDuration = config.AudioFormat.PacketTime > 0 ? uint64_t(config.AudioFormat.PacketTime) / 10000 : 20;
  if (st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION || st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE)
    st->DataType = NetWebConnMsgDataStream;
  else if (st->Flags & CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED)
    st->DataType = NetWebConnMsgDataChunked;
  else
    st->DataType = NetWebConnMsgData;
  if (!Receiving(st)) return 1;
  st->ClockMode = config.ClockMode;
  st->DropOutTime = config.DropOutTime;
  st->FrameBytes = std::max<uint32_t>(MediaAudioFormatFrameBytes(&f), 1);
  st->DropOutBytes = config.DropOutTime == -1 ? -1 : int64_t(MediaAudioFormatBytesForMs(&f, config.DropOutTime));
  if (Synced(st)) {
    ConfigureBuffer(st, config.HoldUpTime);
    CreateTimer(s, uint32_t(std::max<int64_t>(config.AudioFormat.PacketTime / 10000, 1)));
  } else if (st->DropOutTime > 0) {
    CreateTimer(s, uint32_t(st->DropOutTime));
  }
  if (!StartChain(s)) {
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, RESULT_UNSUPPORTED_CODING);
    return 1;
  }
  return st->Pending ? 0 : 1;
}

int StreamClose(StrmPvdTrans* t) {
  WebStream* s = StreamOf(t->Object);
  Guard l(s->B->Mu);
  State* st = s->St;
  StopTimer(st);
  st->Ready = false;
  DropChildren(st);
  if (st->BufferReady) AckUpstream(s, MediaSmoothBufferFlush(&st->Buffer));
  MpegAudioProbeInit(&st->Probe, -1);
  st->Probed = false;
  return 1;
}

// The user went during a step: the children stop, and an open step that waits for them ends at
// once (nobody is left to hear its outcome) so that the close can follow.
int StreamAbort(StrmPvdTrans* t) {
  WebStream* s = StreamOf(t->Object);
  Guard l(s->B->Mu);
  State* st = s->St;
  if (!st) return 0;
  bool waiting = st->Pending != 0;
  DropChildren(st);
  st->Pending = 0;
  if (waiting && InOpenStep(s)) StrmPvdTransPostStateReq(&s->Trans);
  return 0;
}

// Enabled: the answer for downloads and WebSockets goes now (uploads get theirs at the end).
int StreamEnable(StrmPvdTrans* t) {
  WebStream* s = StreamOf(t->Object);
  Guard l(s->B->Mu);
  State* st = s->St;
  bool stream =
      st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION || st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE;
  st->AnswerStatus = HttpStatusFromCode(stream ? 101 : 200);
  if (st->Owner != NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION) SendHead(s, true);
  return 1;
}

int StreamDisable(StrmPvdTrans* t) {
  WebStream* s = StreamOf(t->Object);
  Guard l(s->B->Mu);
  State* st = s->St;
  st->Ready = false;
  StopTimer(st);
  if (st->Http) {
    StrmDataPathRxDeactivate(&st->Http->Path);
    StrmDataPathRxDisable(&st->Http->Path);
  }
  if (st->Stream) StrmDataPathTxDisable(&st->Stream->Path);
  return 1;
}

// After the open: the chain is linked, the stream side's window is the smoothing buffer's.
int StreamConfigure(StrmObj* o, KerMess** request) {
  int r = g_baseConfigure(o, request);
  WebStream* s = StreamOf(o);
  Guard l(s->B->Mu);
  State* st = s->St;
  if (st && st->Stream) {
    if (Synced(st) && st->BufferReady)
      StrmDataPathTxWindowSet(&st->Stream->Path, st->Buffer.Mean, st->Buffer.RingSize);
    else
      StrmDataPathTxWindowSet(&st->Stream->Path, kChainPacketMax, kChainWindow);
  }
  if (st) LinkChain(s);
  return r;
}

int StreamEnablePaths(StrmObj* o) {
  int r = g_baseEnable(o);
  WebStream* s = StreamOf(o);
  Guard l(s->B->Mu);
  // Both halves: a user's endpoint that links both ways is ready only with both (what it sends an
  // upload's session is taken and dropped).
  StrmDataPathRxActivate(&s->Path);
  StrmDataPathTxActivate(&s->Path);
  State* st = s->St;
  if (st && st->Http) {
    StrmDataPathRxEnable(&st->Http->Path);
    StrmDataPathRxActivate(&st->Http->Path);
  }
  if (st && st->Stream) {
    StrmDataPathTxEnable(&st->Stream->Path);
    if (st->Ready) StrmDataPathTxActivate(&st->Stream->Path);
  }
  return r;
}

// The end: outstanding credit, the answer when none went yet (an upload's answer comes here),
// Gone to the connection.
int StreamDestroyCheck(StrmObj* o) {
  WebStream* s = StreamOf(o);
  Bond* b = s->B;
  {
    Guard l(b->Mu);
    State* st = s->St;
    if (st) {
      uint64_t held = st->Uncredited;
      for (KerMess* m : st->Held) {
        held += StrmDataMessLen(m);
        KerMessRelease(m);
      }
      st->Held.clear();
      for (const Frame& f : st->Frames) held += f.Credit;
      st->Frames.clear();
      SendCredit(s, uint32_t(held));
      if (!st->AnswerStatus) st->AnswerStatus = HttpStatusFromCode(400);
      SendHead(s, false);
      if (st->Connection)
        ToConnection(s, NetWebConnMsgGone, KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgGone, 0));
      KerMessTimerDestroy(st->Timer);
      st->Timer = nullptr;
      DropChildren(st);
      ReleaseInner(st->Http);
      ReleaseInner(st->Stream);
      WebmWriterReset(&st->Webm);
      WebmReaderFree(&st->Reader);
      if (st->BufferReady) {
        MediaSmoothBufferFlush(&st->Buffer);
        MediaSmoothBufferFree(&st->Buffer);
      }
    }
    b->S = nullptr;
    delete st;
    s->St = nullptr;
  }
  s->B = nullptr;
  BondUnref(b);
  return 1;
}

void FillOps(void*) {
  StrmPvdTransClassOpsInit(&g_ops);
  g_baseEnable = g_ops.Obj.Enable;
  g_ops.Obj.Enable = StreamEnablePaths;
  g_baseConfigure = g_ops.Obj.Configure;
  g_ops.Obj.Configure = StreamConfigure;
  g_ops.Obj.Message = StreamMessage;
  g_ops.Obj.DestroyCheck = StreamDestroyCheck;
  g_ops.Path.RxActive = UserActive;
  g_ops.Path.RxInactive = UserInactive;
  g_ops.Path.RxReady = UserCredit;
  g_ops.Path.RxBuildActivate = UserActivation;
  g_basePeerActivate = g_ops.Path.RxPeerActivate;
  g_ops.Path.RxPeerActivate = UserPeerActivate;
  g_ops.Path.TxData = UserDataLocked;
  g_ops.Trans.Open = StreamOpen;
  g_ops.Trans.Close = StreamClose;
  g_ops.Trans.Enable = StreamEnable;
  g_ops.Trans.Disable = StreamDisable;
  g_ops.Trans.Abort = StreamAbort;

  g_innerOps = *StrmObjBaseOpsDefaults();
  g_innerOps.PathForLink = InnerPathForLink;
  g_innerOps.DestroyCheck = InnerDestroyCheck;
  StrmDataPathOpsDefaults(&g_httpPathOps);
  g_httpPathOps.RxActive = HttpActive;
  g_httpPathOps.RxReady = HttpReady;
  g_httpPathOps.RxInactive = HttpInactive;
  StrmDataPathOpsDefaults(&g_streamPathOps);
  g_streamPathOps.TxData = ChainData;
  g_streamPathOps.TxEmptyRequest = ChainEmpty;

  StrmClientOpsDefaults(&g_childOps);
  g_childOps.BuildRequest = ChildBuildRequest;
  g_childOps.Opened = ChildOpened;
  g_childOps.Error = ChildError;
  g_childOps.Destroy = ChildDestroy;

  g_readerOps.Error = ReaderError;
  g_readerOps.FormatReady = ReaderFormatReady;
  g_readerOps.AudioFrame = ReaderAudioFrame;
  g_readerOps.VideoFrame = [](WebmReader*, const uint8_t*, uint32_t len) { return len; };
}

const char* DirectionWords(const WebProxyRule* rule) { return rule->Path.c_str(); }

KerStrSlice UriPath(KerMess* request) {
  void* uri = KerMessFindIe(request, HTTP_IE_MSG_URI);
  KerStrSlice path{};
  if (uri && KerIeFindChildStr(uri, HTTP_IE_MSG_URI_PATH, &path)) return path;
  return KerStrSliceOfStr("");
}

}  // namespace

int NetWebStreamFramesDue(uint32_t now, int32_t rate, uint32_t* timeBase, uint64_t* remainder, uint64_t* frames) {
  *frames = 0;
  int32_t off = int32_t(now - *timeBase);
  if (off > kTimeShiftToleranceMs || off < -kTimeShiftToleranceMs) {
    // Reported once per shift: the stream goes on from now instead of failing every tick after.
    *timeBase = now;
    *remainder = 0;
    return -1;
  }
  if (off <= 0 || rate <= 0) return 0;
  uint64_t scaled = uint64_t(off) * uint64_t(rate) + *remainder;
  *frames = scaled / 1000;
  if (!*frames) return 0;
  *remainder = scaled % 1000;
  *timeBase = now;
  return 0;
}

int NetWebStreamBodyFormat(void* contentType, MEDIA_S_AUDIO_CODEC_FORMAT* format, int32_t* subtype) {
  *format = {{-1, -1, -1}, -1, -1, -1};
  *subtype = -1;
  auto* base = contentType ? static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(
                                 KerIeFindChild(contentType, HTTP_IE_MSG_CONTENT_TYPE_BASE))
                           : nullptr;
  if (!base || uint32_t(KerIeHeader(base)->Len) < sizeof *base || base->Type != HTTP_E_MSG_CONTENT_TYPE_AUDIO)
    return 0;
  if (base->Subtype < 0 || base->Subtype >= kFirstRefusedSubtype) return -1;
  const SubtypeFormat* row = RowOf(base->Subtype);
  if (!row) return -1;
  format->Base = {row->SampleFormat, row->Layout, row->Rate};
  format->Coding = row->Coding;
  if (auto* given = static_cast<MEDIA_S_AUDIO_FORMAT*>(KerIeFindChild(contentType, MEDIA_IE_AUDIO_FORMAT));
      given && uint32_t(KerIeHeader(given)->Len) >= sizeof *given) {
    if (given->SampleFormat != -1) format->Base.SampleFormat = given->SampleFormat;
    if (given->ChannelLayout != -1) format->Base.ChannelLayout = given->ChannelLayout;
    if (given->SampleRate != -1) format->Base.SampleRate = given->SampleRate;
  }
  *subtype = base->Subtype;
  return 1;
}

int32_t NetWebStreamMode(int32_t owner, const char* direction) {
  switch (owner) {
    case NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION:
      return CDRI_E_MODE_RX;
    case NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION:
      return CDRI_E_MODE_TX;
    case NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION:
    case NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE:
      if (!direction) return CDRI_E_MODE_NONE;
      if (strstr(direction, "sendrecv")) return CDRI_E_MODE_RXTX;
      if (strstr(direction, "send")) return CDRI_E_MODE_RX;
      if (strstr(direction, "recv")) return CDRI_E_MODE_TX;
      return CDRI_E_MODE_NONE;
    default:
      return CDRI_E_MODE_NONE;
  }
}

KER_T_HANDLE NetWebStreamCreateChild(StrmPvdTrans* owner, const WebProxyRule* rule, KerMess* request,
                                     KER_T_HANDLE connection) {
  MEDIA_S_AUDIO_CODEC_FORMAT format;
  int32_t subtype;
  int found = NetWebStreamBodyFormat(KerMessFindIe(request, HTTP_IE_MSG_HF_CONTENT_TYPE), &format, &subtype);
  if (found < 0) return 0;
  int32_t mode = NetWebStreamMode(rule->Owner, DirectionWords(rule));
  if (mode == CDRI_E_MODE_NONE) return 0;
  if (rule->Owner == NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION && found == 0) return 0;
  if (!StrmPvdTransReserveChild(owner)) return 0;
  MediaElementClassOnce(&g_opsReady, FillOps, nullptr);
  auto* s = reinterpret_cast<WebStream*>(
      StrmPvdTransObjCreate(sizeof(WebStream), owner->Resource, nullptr, &g_ops));
  if (!s) {
    StrmPvdTransAttachChild(owner, nullptr, 0);
    return 0;
  }
  StrmPvdTransObjNoAutoActivate(s);
  // The inner objects' turns send on the transport's own path (and its turns on theirs), on other
  // scheduler threads of the pooled thread: the path's lock is used whatever the provider says.
  s->Obj.Lock.InUse = 1;
  s->St = new State();
  s->B = new Bond();
  s->B->S = s;
  State* st = s->St;
  MpegAudioProbeInit(&st->Probe, -1);  // two consistent frame headers
  WebmReaderInit(&st->Reader, &g_readerOps, s);
  MediaSmoothBufferInit(&st->Buffer, &st->BufferLock);
  st->Owner = rule->Owner;
  st->Mode = mode;
  st->Subtype = subtype;
  st->RequestFormat = format;
  st->Connection = connection;
  st->Self = s->Obj.Handle;
  // A body whose format its Content-Type tells is known now; MPEG and WebM bodies tell theirs in
  // their bytes.
  if (found > 0 && subtype != HTTP_E_MSG_CONTENT_AUDIO_TYPE_MPEG && subtype != HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM)
    st->FormatKnown = true;
  void* props;
  KerMess* r = StrmPvdTransGetReplyProps(&s->Trans, &props);
  KerStrSlice path = UriPath(request);
  KerMessAddChildStrSlice(&r, &props, NET_IE_PATH, path);
  StrmPvdTransAddReplyItems(&s->Trans, r);
  StrmPvdTransAttachChild(owner, &s->Trans, 0);
  return s->Obj.Handle;
}
