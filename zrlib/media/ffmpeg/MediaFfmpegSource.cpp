// The two source elements: the file source (MEDIA_AUDIO_FILE_SOURCE: RUN, PAUSE, SEEK, play
// positions, metadata, optionally paced by its own clock) and the pass-through network source
// (MEDIA_AUDIO_NET_SOURCE_PT: decodes a network stream as fast as credit allows).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <time.h>

#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/net/net/NetMess.h"

namespace {

enum : uint32_t { kReportNow = 1, kReports = 2, kAutoRun = 4, kRunning = 8, kFinished = 0x10 };
constexpr int64_t kNoPts = INT64_MIN;
constexpr int64_t kOpenTimeoutUs = 10 * 1000 * 1000;
constexpr int64_t kGatherHoldMs = 50;
// Remote input may name only network protocols: an HLS playlist from a radio server cannot make
// the demuxer open local files.
constexpr const char* kNetProtocols = "http,https,httpproxy,tls,tcp,udp,rtp,rtsp,mmsh,mmst,crypto";
constexpr const char* kCaFile = "/etc/ssl/certs/ca-certificates.crt";

struct Source : MediaFfmpegElement {
  bool Net = false;
  int32_t ErrorType = 0;  // the element type its open errors name
  MediaFfmpegCodec Dec{};
  int StreamIndex = -1;
  AVStream* Stream = nullptr;
  AVPacket* Pkt = nullptr;
  // Bytes that may still be sent in this period. Kept in 64 bits: ticks without credit let it grow
  // for as long as the receiver stalls.
  int64_t Budget = 0;
  int32_t StepBytes = 0;
  int32_t Periodicity = -1;
  int32_t Duration = 0;
  int64_t PlayPos = 0, NextReport = 0, ReportStep = 0, FirstPts = kNoPts;
  uint32_t SFlags = 0;
  int64_t HoldSinceMs = -1;  // network source: since when gathered audio waits for the rest of its burst

  ~Source() override {
    MediaFfmpegCodecFree(&Dec);
    av_packet_free(&Pkt);
  }
};

Source* Of(MediaFfmpegElement* e) {
  return static_cast<Source*>(e);
}

// ---- open ----

void OpenError(Source* s, int32_t reason) {
  MediaFfmpegFlagsClear(s, MEDIA_FFMPEG_F_OPENED | MEDIA_FFMPEG_F_RUNNING | MEDIA_FFMPEG_F_ENABLED);
  StrmPvdTransReportError(s->Trans, CDRI3_E_RESULT_OPEN_ERROR, s->ErrorType, reason);
}

const char* FindText(KerMess** request, int32_t id) {
  void* env = StrmReqFindConfigEnv(request);
  if (!env) return nullptr;
  void* ie = StrmIeFindChildSized(env, id, 1);
  // The text must end inside its field.
  if (!ie || !memchr(ie, 0, size_t(KerIeHeader(ie)->Len))) return nullptr;
  return static_cast<const char*>(ie);
}

void AddMetadata(AVDictionary* dict, KerMess** reply, void** props) {
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX))) {
    int32_t id = 0;
    if (!strcasecmp(entry->key, "AUTHOR") || !strcasecmp(entry->key, "ARTIST"))
      id = MEDIA_IE_METADATA_ARTIST;
    else if (!strcasecmp(entry->key, "TITLE"))
      id = MEDIA_IE_METADATA_TITLE;
    else if (!strcasecmp(entry->key, "ALBUM"))
      id = MEDIA_IE_METADATA_ALBUM;
    if (id) KerMessAddChildStr(reply, props, id, entry->value);
  }
}

// The proxy step: 0 when the open waits for the look-up's answer, 1 to go on (options filled),
// -1 when the open failed (reported).
int ProxyStep(Source* s, int32_t proxyId, const char* url, void* answer, AVDictionary** options, int32_t refusal,
              int32_t requestType) {
  if (proxyId == 0) return 1;
  if (!answer) {
    if (!s->Block || !s->Block->NetHandle) {
      OpenError(s, MEDIA_FFMPEG_TRANSPORT_FAILED);  // no look-up service: never bypass the proxy
      return -1;
    }
    KerMess* m = NetMessProxyGetOutboundUrlReq(proxyId, url, -1);
    if (auto* info = static_cast<NET_S_PROXY_INFO*>(KerMessFindIe(m, NET_IE_PROXY_INFO))) info->Type = requestType;
    m->TraceId = StrmObjCtrlTraceId(s->Object);
    KerMessSendFrom(m, s->Block->NetHandle, s->Object->Handle);
    return 0;
  }
  auto* info = static_cast<NET_S_PROXY_INFO*>(answer);
  if (info->Id == 0) return 1;
  if (info->Type > NET_E_PROXY_TYPE_HTTPS) {
    OpenError(s, refusal);
    return -1;
  }
  uint32_t length = 0;
  const char* host = NetProxyInfoHost(answer, &length);
  char proxy[1024];
  snprintf(proxy, sizeof proxy, "http://%.*s:%d", int(length), host ? host : "", int(info->Port));
  av_dict_set(options, "http_proxy", proxy, 0);
  return 1;
}

// Input, stream and decoder; false when the open failed (reported).
bool OpenDecoder(Source* s, const char* url, AVDictionary** options) {
  s->OpenTimeoutUs = kOpenTimeoutUs;
  int r = MediaFfmpegOpenInput(s, url, options);
  const AVCodec* codec = nullptr;
  if (r >= 0) r = MediaFfmpegFindAudioStream(s, &codec);
  if (r >= 0) {
    s->StreamIndex = r;
    s->Stream = s->Input->streams[r];
    r = MediaFfmpegDecoderAlloc(&s->Dec, codec, s->Stream->codecpar);
  }
  if (r >= 0) r = MediaFfmpegDecoderOpen(&s->Dec);
  if (r >= 0 && !s->Pkt && !(s->Pkt = av_packet_alloc())) r = AVERROR(ENOMEM);
  if (r < 0) {
    MediaFfmpegCodecFree(&s->Dec);
    MediaFfmpegCloseInput(s);
    s->Stream = nullptr;
    OpenError(s, MediaFfmpegOpenError(r));
    return false;
  }
  return true;
}

int32_t DurationMs(Source* s) {
  if (s->Stream->duration != AV_NOPTS_VALUE) return MediaFfmpegTsToMs(s->Stream->time_base, s->Stream->duration);
  if (s->Input->duration != AV_NOPTS_VALUE) return MediaFfmpegTsToMs(AVRational{1, AV_TIME_BASE}, s->Input->duration);
  return 0;  // unknown
}

int FileOpenWith(Source* s, void* answer) {
  KerMess** request = &s->Trans->Request;
  CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG config{};  // a request without one plays unclocked, silently
  if (auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG*>(
          StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_CONFIG)))
    config = *c;
  const char* path = FindText(request, CDRI3_IE_PATH);
  if (!path) {
    OpenError(s, MEDIA_FFMPEG_UNSUPPORTED_CODING);
    return 1;
  }
  if (config.ClockMode == MEDIA_E_CLOCK_MODE_SYNC && config.Periodicity <= 0) {
    OpenError(s, MEDIA_FFMPEG_CONFIG_INVALID);
    return 1;
  }
  AVDictionary* options = nullptr;
  int p = ProxyStep(s, config.OutboundProxyId, path, answer, &options, MEDIA_FFMPEG_UNSUPPORTED_CODING,
                    NET_E_PROXY_TYPE_HTTP);
  if (p <= 0) {
    av_dict_free(&options);
    return p < 0 ? 1 : 0;
  }
  if (!OpenDecoder(s, path, &options)) return 1;
  s->Duration = DurationMs(s);
  s->Periodicity = -1;
  s->StepBytes = 0;
  if (config.ClockMode == MEDIA_E_CLOCK_MODE_SYNC) {
    s->StepBytes = int32_t(MediaAudioFormatBytesForMs(&s->Dec.Format, config.Periodicity));
    s->Periodicity = config.Periodicity;
  }
  s->SFlags = 0;
  if (config.Flags & CDRI3_B_MEDIA_AUDIO_FILE_SOURCE_FLAGS_AUTO_RUN) s->SFlags |= kAutoRun;
  if (config.PositionInfoTime > 0) s->SFlags |= kReports;
  s->ReportStep = MediaFfmpegMsToTs(s->Stream->time_base, config.PositionInfoTime > 0 ? config.PositionInfoTime : INT32_MAX);
  void* props;
  KerMess* reply = StrmPvdTransGetReplyProps(s->Trans, &props);
  CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_PROPS fp{s->Dec.Format, s->Duration};
  KerMessAddChildIe(&reply, &props, &fp, CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_PROPS, sizeof fp);
  if (config.Flags & CDRI3_B_MEDIA_AUDIO_FILE_SOURCE_FLAGS_READ_METADATA) {
    if (s->Input->metadata) AddMetadata(s->Input->metadata, &reply, &props);
    if (s->Stream->metadata) AddMetadata(s->Stream->metadata, &reply, &props);
  }
  StrmPvdTransAddReplyItems(s->Trans, reply);
  return 1;
}

int NetOpenWith(Source* s, void* answer) {
  KerMess** request = &s->Trans->Request;
  auto* config = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG));
  const char* url = FindText(request, CDRI3_IE_URL);
  if (!config || !url) {
    OpenError(s, MEDIA_FFMPEG_HTTP_INVALID_URL);
    return 1;
  }
  AVDictionary* options = nullptr;
  int32_t type = config->Protocol == MEDIA_E_SOURCE_PROTOCOL_HTTPS ? NET_E_PROXY_TYPE_HTTPS : NET_E_PROXY_TYPE_HTTP;
  int p = ProxyStep(s, config->OutboundProxyId, url, answer, &options, MEDIA_FFMPEG_HTTP_INVALID_URL, type);
  if (p <= 0) {
    av_dict_free(&options);
    return p < 0 ? 1 : 0;
  }
  av_dict_set(&options, "protocol_whitelist", kNetProtocols, 0);
  av_dict_set(&options, "tls_verify", "1", 0);
  av_dict_set(&options, "ca_file", kCaFile, 0);
  if (!OpenDecoder(s, url, &options)) return 1;
  void* props;
  KerMess* reply = StrmPvdTransGetReplyProps(s->Trans, &props);
  MEDIA_S_AUDIO_CODEC_FORMAT cf;
  MediaCodecFormatFromFormat(&cf, &s->Dec.Format, MEDIA_E_AUDIO_CODING_PCM);
  cf.BitRate = int32_t(s->Dec.Ctx->bit_rate);
  KerMessAddChildIe(&reply, &props, &cf, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof cf);
  StrmPvdTransAddReplyItems(s->Trans, reply);
  return 1;
}

int SourceOpen(MediaFfmpegElement* e) {
  Source* s = Of(e);
  return s->Net ? NetOpenWith(s, nullptr) : FileOpenWith(s, nullptr);
}

// ---- file source: position, pump, commands ----

void ReportPosition(Source* s) {
  if (!(s->SFlags & kReports)) return;
  KerMess* m = StrmNewControlInd(64);
  int32_t ms = MediaFfmpegTsToMs(s->Stream->time_base, s->PlayPos);
  KerMessAddIe(&m, &ms, CDRI3_IE_MEDIA_POSITION, sizeof ms);
  StrmPvdTransSendToUser(s->Trans, m);
}

bool DecodeError(Source* s, int r, bool read = false) {
  if (r >= 0) return false;
  MediaFfmpegReportError(s, CDRI3_E_RESULT_RUN_ERROR, MediaFfmpegRunError(r, read));
  return true;
}

// Reads the next packet into the decoder; false when the pump stops.
bool ReadPacket(Source* s, bool drainAtEnd) {
  int r = av_read_frame(s->Input, s->Pkt);
  if (r == AVERROR_EOF) {
    if (!drainAtEnd) return false;
    MediaFfmpegSendPacket(&s->Dec, nullptr);  // the decoder drains what it holds
    return true;
  }
  if (r == AVERROR(EAGAIN)) {
    MediaFfmpegTimerOnce(s, 10);
    return false;
  }
  if (DecodeError(s, r, true)) return false;
  if (s->Pkt->stream_index == s->StreamIndex) {
    if (!s->Net) {
      if (s->Pkt->duration != 0) {
        s->PlayPos += s->Pkt->duration;
      } else if (s->Pkt->pts != AV_NOPTS_VALUE) {
        if (s->FirstPts == kNoPts) s->FirstPts = s->Pkt->pts;
        s->PlayPos = s->Pkt->pts - s->FirstPts;
      }
      if (s->FirstPts == kNoPts && s->Pkt->pts != AV_NOPTS_VALUE) s->FirstPts = s->Pkt->pts;
      if ((s->SFlags & kReportNow) || s->PlayPos >= s->NextReport) {
        ReportPosition(s);
        s->NextReport = s->PlayPos + s->ReportStep;
        s->SFlags &= ~kReportNow;
      }
    }
    r = MediaFfmpegSendPacket(&s->Dec, s->Pkt);
    // A packet the decoder refuses as damaged is skipped; anything else ends the stream.
    if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
      av_packet_unref(s->Pkt);
      DecodeError(s, r);
      return false;
    }
  }
  av_packet_unref(s->Pkt);
  return true;
}

void EndOfData(Source* s) {
  MediaFfmpegObjLock lock(s->Object);
  StrmDataPathRxEmptyReqFlush(s->Primary, 0);
}

// A pump that could run for the whole input gives way to control messages and stops: it goes on
// with the next kick.
bool GiveWay(Source* s) {
  {
    std::lock_guard<std::mutex> g(s->Lock);
    if (s->ControlQueue.empty() && !(s->Flags & MEDIA_FFMPEG_F_STOP)) return false;
  }
  MediaFfmpegKick(s, MEDIA_FFMPEG_KICK_RX1);
  return true;
}

void FilePump(MediaFfmpegElement* e) {
  Source* s = Of(e);
  if (!s->Input || !s->Dec.Ctx) return;
  while (s->SFlags & kRunning) {
    if (GiveWay(s)) return;
    uint32_t sendable;
    {
      MediaFfmpegObjLock lock(s->Object);
      sendable = StrmDataPathRxIsActive(s->Primary) ? StrmDataPathRxSendable(s->Primary) : 0;
    }
    uint32_t bytes = s->StepBytes ? uint32_t(std::clamp<int64_t>(s->Budget, 0, sendable)) : sendable;
    if (bytes < s->Dec.OutFrameBytes) return;
    // Unclocked, decoded frames gather into messages as large as the credit.
    int r = s->StepBytes ? MediaFfmpegDecodeOut(&s->Dec, s->Primary, &bytes)
                         : MediaFfmpegDecodeGather(&s->Dec, s->Primary, &bytes);
    if (DecodeError(s, r)) return;
    if (bytes) {
      if (s->StepBytes) s->Budget -= bytes;
      continue;
    }
    if (MediaFfmpegCodecEnded(&s->Dec)) {
      MediaFfmpegTimerStop(s);
      ReportPosition(s);
      EndOfData(s);
      s->SFlags = (s->SFlags & ~kRunning) | kFinished;
      s->Budget = 0;
      return;
    }
    if (!ReadPacket(s, true)) return;
  }
}

void FileTimer(MediaFfmpegElement* e) {
  Source* s = Of(e);
  s->Budget += s->StepBytes;
  FilePump(e);
}

void Run(Source* s) {
  if (s->SFlags & kFinished) return;
  s->SFlags |= kRunning | kReportNow;
  if (s->Periodicity == -1) {
    FilePump(s);
    return;
  }
  s->Budget = s->StepBytes;
  FilePump(s);
  MediaFfmpegTimerStart(s, s->Periodicity, true);
}

void Pause(Source* s) {
  if (s->SFlags & kFinished) return;
  MediaFfmpegTimerStop(s);
  s->Budget = 0;
  s->SFlags = (s->SFlags & ~kRunning) | kReportNow;
}

void Seek(Source* s, int32_t position) {
  if (!s->Input || !s->Stream) return;
  int64_t target = std::clamp<int64_t>(position, 0, std::max(s->Duration, 0));
  int64_t ts = MediaFfmpegMsToTs(s->Stream->time_base, target);
  if (s->FirstPts != kNoPts) ts += s->FirstPts;
  if (av_seek_frame(s->Input, s->StreamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) return;
  MediaFfmpegCodecReset(&s->Dec);
  s->SFlags = (s->SFlags & ~kFinished) | kRunning | kReportNow;
  s->PlayPos = ts - (s->FirstPts != kNoPts ? s->FirstPts : 0);
  FilePump(s);
}

// A proxy look-up answer resumes the open; returns true when the message was one.
bool ProxyAnswer(Source* s, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_NET || m->Id != NET_MESS_PROXY_GET_OUTBOUND_URL_CONF) return false;
  uint32_t state;
  {
    MediaFfmpegObjLock lock(s->Object);
    state = s->Trans->State;
  }
  if (state != CDRI3_E_PVD_TRANS_STATE_OPEN || s->Input) return true;
  void* info = StrmMessFindSized(m, NET_IE_PROXY_INFO, sizeof(NET_S_PROXY_INFO));
  if (!info) {
    OpenError(s, MEDIA_FFMPEG_TRANSPORT_FAILED);
    MediaFfmpegStepDone(s);
    return true;
  }
  if (s->Net ? NetOpenWith(s, info) : FileOpenWith(s, info)) MediaFfmpegStepDone(s);
  return true;
}

void FileControl(MediaFfmpegElement* e, KerMess* m) {
  Source* s = Of(e);
  if (ProxyAnswer(s, m)) return;
  if (m->Group != KER_MESS_GROUP_CDRI3_PVD_CTRL) return;
  auto* cmd = static_cast<CDRI3_S_MEDIA_CTRL_COMMAND*>(
      StrmMessFindSized(m, CDRI3_IE_MEDIA_CTRL_COMMAND, sizeof(CDRI3_S_MEDIA_CTRL_COMMAND)));
  if (!cmd) return;
  switch (cmd->Command) {
    case MEDIA_E_CTRL_COMMAND_RUN: Run(s); break;
    case MEDIA_E_CTRL_COMMAND_PAUSE: Pause(s); break;
    case MEDIA_E_CTRL_COMMAND_SEEK: Seek(s, cmd->Position); break;
    default: break;
  }
}

int FileEnable(MediaFfmpegElement* e) {
  Source* s = Of(e);
  MediaFfmpegCodecReset(&s->Dec);
  s->SFlags &= ~(kRunning | kFinished);
  s->PlayPos = 0;
  s->NextReport = 0;
  s->FirstPts = kNoPts;
  return 1;
}

int FileDisable(MediaFfmpegElement* e) {
  Source* s = Of(e);
  MediaFfmpegCodecReset(&s->Dec);
  s->SFlags &= ~(kRunning | kFinished);
  s->PlayPos = 0;
  MediaFfmpegTimerStop(s);
  s->Budget = 0;
  return 1;
}

int SourceClose(MediaFfmpegElement* e) {
  Source* s = Of(e);
  s->Budget = 0;
  MediaFfmpegTimerStop(s);
  MediaFfmpegCodecFree(&s->Dec);
  s->Stream = nullptr;
  return 1;
}

void SourceCleanup(MediaFfmpegElement* e) {
  Source* s = Of(e);
  MediaFfmpegCodecFree(&s->Dec);
  av_packet_free(&s->Pkt);
  s->Stream = nullptr;
}

// ---- network source ----

int64_t ClockUs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A pump's turn: 10 ms of the worker's processor time, so the time a read waits for the server does
// not end it. Processor time is a system call to read, while the monotonic clock is not; as the
// first never runs ahead of the second, it is read only once enough wall time went by to have used
// up what is left of the turn.
class WorkTurn {
 public:
  WorkTurn() : wallMark_(ClockUs(CLOCK_MONOTONIC)), workMark_(ClockUs(CLOCK_THREAD_CPUTIME_ID)) {}
  bool Over() {
    int64_t wall = ClockUs(CLOCK_MONOTONIC);
    if (wall - wallMark_ < left_) return false;
    int64_t work = ClockUs(CLOCK_THREAD_CPUTIME_ID);
    left_ -= work - workMark_;
    wallMark_ = wall;
    workMark_ = work;
    return left_ <= 0;
  }

 private:
  int64_t left_ = 10000;
  int64_t wallMark_, workMark_;
};

// Sends the decoded audio the network source gathered, as far as the credit goes.
void NetFlush(Source* s) {
  uint32_t have = MediaFfmpegGathered(&s->Dec);
  if (!have) return;
  uint32_t sendable;
  {
    MediaFfmpegObjLock lock(s->Object);
    sendable = StrmDataPathRxIsActive(s->Primary) ? StrmDataPathRxSendable(s->Primary) : 0;
  }
  uint32_t bytes = std::min(sendable, have * s->Dec.OutFrameBytes);
  if (bytes >= s->Dec.OutFrameBytes) DecodeError(s, MediaFfmpegDecodeGather(&s->Dec, s->Primary, &bytes));
}

// The input is about to read from the network. A burst of a live stream comes in several TCP
// segments a millisecond or two apart, and each read that needs more bytes asks here first: the
// audio decoded so far waits for the rest of the burst, so that the burst goes out as one message
// instead of one per segment (each a wake-up of the transport's thread). Whether this read will
// wait for the server cannot be told, but a waiting read asks again every 100 ms (FFmpeg's polling
// step): gathered audio goes once it has waited kGatherHoldMs, at most about 150 ms after it was
// decoded.
void NetBeforeInputRead(MediaFfmpegElement* e) {
  Source* s = Of(e);
  if (MediaFfmpegGathered(&s->Dec) == 0) {
    s->HoldSinceMs = -1;
    return;
  }
  int64_t now = ClockUs(CLOCK_MONOTONIC) / 1000;
  if (s->HoldSinceMs < 0) s->HoldSinceMs = now;
  if (now - s->HoldSinceMs < kGatherHoldMs) return;
  s->HoldSinceMs = -1;
  NetFlush(s);
}

// A live stream arrives in bursts of frames. Decoded frames gather while the packets come from
// bytes already read and go out as one message before the input reads the network again (or when
// the credit is full, the pump stops, or the stream ends): one message per burst instead of one
// per frame, with no audio held back while the input waits.
void NetPump(MediaFfmpegElement* e) {
  Source* s = Of(e);
  if (!s->Input || !s->Dec.Ctx) return;
  WorkTurn turn;
  while (MediaFfmpegFlagsGet(s) & MEDIA_FFMPEG_F_RUNNING) {
    if (GiveWay(s)) break;
    uint32_t sendable;
    {
      MediaFfmpegObjLock lock(s->Object);
      sendable = StrmDataPathRxIsActive(s->Primary) ? StrmDataPathRxSendable(s->Primary) : 0;
    }
    if (sendable < s->Dec.OutFrameBytes) return;
    uint32_t bytes = sendable;
    if (DecodeError(s, MediaFfmpegDecodeGather(&s->Dec, s->Primary, &bytes))) return;
    if (bytes) continue;
    if (s->Dec.Flags & MEDIA_FFMPEG_CODEC_EOS) {
      NetFlush(s);
      EndOfData(s);
      return;
    }
    if (turn.Over()) {  // after 10 ms of work, let the hosting side breathe: go on in 10 ms
      MediaFfmpegTimerOnce(s, 10);
      break;
    }
    s->BeforeInputRead = NetBeforeInputRead;
    int r = av_read_frame(s->Input, s->Pkt);
    s->BeforeInputRead = nullptr;
    if (r == AVERROR_EOF) {  // the end of a stream is not drained: what is left is stale
      NetFlush(s);
      EndOfData(s);
      return;
    }
    if (r == AVERROR(EAGAIN)) {
      MediaFfmpegTimerOnce(s, 10);
      break;
    }
    if (DecodeError(s, r, true)) return;
    if (s->Pkt->stream_index == s->StreamIndex) {
      r = MediaFfmpegSendPacket(&s->Dec, s->Pkt);
      if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
        av_packet_unref(s->Pkt);
        DecodeError(s, r);
        return;
      }
    }
    av_packet_unref(s->Pkt);
  }
  NetFlush(s);
}

void NetControl(MediaFfmpegElement* e, KerMess* m) {
  ProxyAnswer(Of(e), m);
}

int NetEnable(MediaFfmpegElement* e) {
  MediaFfmpegCodecReset(&Of(e)->Dec);
  return 1;
}

int NetDisable(MediaFfmpegElement* e) {
  MediaFfmpegTimerStop(e);
  MediaFfmpegCodecReset(&Of(e)->Dec);
  return 1;
}

// ---- class positions (hosting thread) ----

StrmPvdTransClassOps g_fileOps, g_netOps;
std::atomic<uint32_t> g_fileOpsReady{0}, g_netOpsReady{0};

void AddStreamProps(KerMess** m, const MEDIA_S_AUDIO_FORMAT& format, int32_t clockMode, int32_t periodicity) {
  int32_t now = int32_t(KerNowMs());
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  KerMessAddChildIe(m, &props, &now, CDRI3_IE_MEDIA_STREAM_START_TIME, sizeof now);
  StrmReqAddStreamFormat(m, &props, &format);
  StrmReqAddStreamTiming(m, &props, clockMode, periodicity);
}

int FileActivateOut(StrmDataPath* p, KerMess** m) {
  Source* s = Of(MediaFfmpegElementOfPath(p));
  AddStreamProps(m, s->Dec.Format, s->Periodicity == -1 ? MEDIA_E_CLOCK_MODE_OFF : MEDIA_E_CLOCK_MODE_SYNC,
                 s->Periodicity);
  return 0;
}

int NetActivateOut(StrmDataPath* p, KerMess** m) {
  Source* s = Of(MediaFfmpegElementOfPath(p));
  AddStreamProps(m, s->Dec.Format, MEDIA_E_CLOCK_MODE_UNSYNC, -1);
  return 0;
}

// With AUTO_RUN the source starts itself once its receiver is there.
int FileAutoRun(StrmDataPath* p) {
  Source* s = Of(MediaFfmpegElementOfPath(p));
  if (!(s->SFlags & kAutoRun)) return 0;
  KerMess* m = StrmNewControlReq(64);
  CDRI3_S_MEDIA_CTRL_COMMAND cmd{MEDIA_E_CTRL_COMMAND_RUN, 0};
  KerMessAddIe(&m, &cmd, CDRI3_IE_MEDIA_CTRL_COMMAND, sizeof cmd);
  StrmPvdTransPostToSelf(s->Trans, m);
  return 0;
}

void FileClassInit(void*) {
  MediaFfmpegOneOpsInit(&g_fileOps);
  g_fileOps.Path.RxBuildActivate = FileActivateOut;
  g_fileOps.Path.RxActive = FileAutoRun;
}

void NetClassInit(void*) {
  MediaFfmpegOneOpsInit(&g_netOps);
  g_netOps.Path.RxBuildActivate = NetActivateOut;
}

const MediaFfmpegOps* FileOps() {
  static const MediaFfmpegOps ops = [] {
    MediaFfmpegOps o;
    MediaFfmpegOpsDefaults(&o);
    o.Cleanup = SourceCleanup;
    o.Control = FileControl;
    o.Timer = FileTimer;
    o.Open = SourceOpen;
    o.Close = SourceClose;
    o.Enable = FileEnable;
    o.Disable = FileDisable;
    o.Rx1 = FilePump;
    return o;
  }();
  return &ops;
}

const MediaFfmpegOps* NetOps() {
  static const MediaFfmpegOps ops = [] {
    MediaFfmpegOps o;
    MediaFfmpegOpsDefaults(&o);
    o.Cleanup = SourceCleanup;
    o.Control = NetControl;
    o.Timer = NetPump;
    o.Open = SourceOpen;
    o.Close = SourceClose;
    o.Enable = NetEnable;
    o.Disable = NetDisable;
    o.Rx1 = NetPump;
    return o;
  }();
  return &ops;
}

StrmPvdTrans* CreateSource(StrmResource* resource, KerMess** request, bool net) {
  MediaElementClassOnce(net ? &g_netOpsReady : &g_fileOpsReady, net ? NetClassInit : FileClassInit, nullptr);
  auto* s = new Source();
  s->Net = net;
  s->ErrorType = net ? CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE : CDRI_E_TYPE_MEDIA_AUDIO_FILE_SOURCE;
  s->Ops = net ? NetOps() : FileOps();
  s->WatchdogWatched = net ? 0 : 1;
  MediaFfmpegCodecInit(&s->Dec, s, net ? 0 : MEDIA_FFMPEG_CODEC_PLANAR_ALLOWED | MEDIA_FFMPEG_CODEC_DECODER);
  s->Dec.Flags |= MEDIA_FFMPEG_CODEC_DECODER;
  MediaFfmpegOneObj* o = MediaFfmpegOneCreate(s, resource, request, net ? &g_netOps : &g_fileOps);
  return o ? &o->Trans : nullptr;
}

}  // namespace

StrmPvdTrans* MediaFfmpegFileSourceCreate(StrmResource* resource, KerMess** request, uint32_t*) {
  return CreateSource(resource, request, false);
}

StrmPvdTrans* MediaFfmpegNetSourcePtCreate(StrmResource* resource, KerMess** request, uint32_t*) {
  return CreateSource(resource, request, true);
}
