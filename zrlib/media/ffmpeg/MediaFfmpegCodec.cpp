// The codec elements (G.722, MP2, MP3, AAC, Vorbis) and the MEDIA_AUDIO_CODEC dispatcher. PCM
// travels on the primary path, the coded stream on the secondary path: the encoder turns primary
// input into packets on the secondary path, the decoder secondary input into PCM on the primary.
#include <algorithm>
#include <cstring>

#include "zrlib/bus/strm/StrmDataQueue.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"

namespace {

// Runs FFmpeg audio encoders and decoders as elements with two data paths. The create function
// picks a coding's set-ups from a table and builds the requested directions, while the dispatcher
// forwards a generic request to the coding's own element. Opening makes the codec contexts, after
// which the run functions move data until input, output credit or the running flag gives out. They
// take the object lock for queue operations and release it around the codec calls. A finished
// drain is flagged and kicked, and the drained callbacks rebuild that direction from the kept
// request.
constexpr uint32_t kPacketBufBytes = 32768;
// Spare zeroed bytes behind a buffer, since libavcodec may read past the end of its input.
constexpr uint32_t kPad = 64;

struct CodecElement;
typedef int (*SetupFn)(CodecElement*, KerMess**);

// A null EncSetup or DecSetup makes the create function refuse that direction. DecExtra is called
// without a check, so each row needs one.
struct CodecResource {
  int32_t Coding;
  SetupFn EncSetup;
  SetupFn DecSetup;
  SetupFn DecExtra;  // after the decoder context exists
};

// The encoder and decoder halves are independent and one request may ask for either or both.
// HasEnc and HasDec gate the runs, resets and rebuilds of each half.
struct CodecElement : MediaFfmpegElement {
  const CodecResource* Res = nullptr;
  KerMess* Request = nullptr;  // kept for the set-ups after a drain
  bool HasEnc = false, HasDec = false;
  // encoder
  MediaFfmpegCodec Enc{};
  uint8_t* FrameBuf = nullptr;
  // The first two count bytes over all channels, FrameSamples counts samples per channel: 1152
  // samples of two-channel 16-bit PCM make 4608 bytes.
  uint32_t FrameBufBytes = 0, Filled = 0, FrameSamples = 0;
  uint32_t PlanarTaken = 0;  // samples per plane already taken from the planar message at the head
  bool FixedFrame = false;
  // decoder
  MediaFfmpegCodec Dec{};
  bool (*PacketHook)(CodecElement*) = nullptr;
  // Allocated by the first DecOpen and kept across close and rebuild; the destructor frees it.
  uint8_t* PacketBuf = nullptr;
  uint32_t PacketBytes = 0;    // bytes in PacketBuf waiting for the decoder
  bool PacketPending = false;  // PacketBuf (or the drain packet) still to be sent
  // With Synchronize set, PacketReady is false after each reset until PacketHook finds a frame
  // header, and packets before that are dropped.
  bool Synchronize = false, PacketReady = true;
  MpegAudioFilter Filter{};

  ~CodecElement() override {
    MediaFfmpegCodecFree(&Enc);
    MediaFfmpegCodecFree(&Dec);
    av_freep(&FrameBuf);
    av_freep(&PacketBuf);
    // Null when the factory refused the request, because the reference is taken only after the
    // set-ups have succeeded.
    if (Request) KerMessRelease(Request);
  }
};

CodecElement* Of(MediaFfmpegElement* e) {
  return static_cast<CodecElement*>(e);
}

// ---- set-ups (factory and rebuilds) ----

int EncSetupWith(CodecElement* c, KerMess** request, int32_t ie) {
  MEDIA_S_AUDIO_FORMAT* format;
  int32_t bitRate;
  if (ie == CDRI3_IE_MEDIA_AUDIO_MPEG_ENCODER_CONFIG) {
    auto* cfg = static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG*>(StrmReqFindConfig(request, ie));
    if (!cfg) return AVERROR(EINVAL);
    format = &cfg->Format;
    bitRate = cfg->BitRate;
  } else {
    auto* cfg = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(StrmReqFindConfig(request, ie));
    if (!cfg) return AVERROR(EINVAL);
    format = &cfg->Format;
    bitRate = cfg->BitRate;
  }
  if (bitRate <= 0) return AVERROR(EINVAL);  // the PCM window is computed from it
  c->Enc.Format = *format;
  c->Enc.BitRate = bitRate;
  return MediaFfmpegFormatCheck(&c->Enc);
}

int EncSetupMpeg(CodecElement* c, KerMess** request) {
  return EncSetupWith(c, request, CDRI3_IE_MEDIA_AUDIO_MPEG_ENCODER_CONFIG);
}
int EncSetupG722(CodecElement* c, KerMess** request) {
  return EncSetupWith(c, request, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG);
}

// A null format stands for a config missing from the request, so callers can pass on their lookup
// without a check of their own.
int DecSetupWith(CodecElement* c, const MEDIA_S_AUDIO_FORMAT* format) {
  if (!format) return AVERROR(EINVAL);
  c->Dec.Format = *format;
  c->Dec.Flags |= MEDIA_FFMPEG_CODEC_DECODER;
  return MediaFfmpegFormatCheck(&c->Dec);
}

int DecSetupG722(CodecElement* c, KerMess** request) {
  auto* cfg = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG));
  return DecSetupWith(c, cfg ? &cfg->Format : nullptr);
}
int DecSetupAac(CodecElement* c, KerMess** request) {
  auto* cfg = static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_MPEG_DECODER_CONFIG));
  return DecSetupWith(c, cfg ? &cfg->Format : nullptr);
}
int DecSetupVorbis(CodecElement* c, KerMess** request) {
  auto* cfg = static_cast<CDRI3_S_MEDIA_AUDIO_VORBIS_DECODER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_VORBIS_DECODER_CONFIG));
  return DecSetupWith(c, cfg ? &cfg->Format : nullptr);
}

// Bytes before the next frame header of the configured layer are dropped from the packet's front.
bool MpegSync(CodecElement* c) {
  int found = 0;
  int32_t at = MpegAudioFilterFind(&c->Filter, c->PacketBuf, int32_t(c->PacketBytes), &found);
  // The offset is subtracted from the unsigned PacketBytes and gives the length of the move, so it
  // must lie inside the packet. With a header at byte 100 of 418, the last 318 bytes move to the
  // front.
  at = std::clamp<int32_t>(at, 0, int32_t(c->PacketBytes));
  memmove(c->PacketBuf, c->PacketBuf + at, c->PacketBytes - uint32_t(at));
  c->PacketBytes -= uint32_t(at);
  return found != 0;
}

int DecSetupMpeg(CodecElement* c, KerMess** request, int32_t layer) {
  int r = DecSetupAac(c, request);
  if (r < 0) return r;
  // DecSetupAac has already failed if this config is absent, so the pointer needs no check here.
  auto* cfg = static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_MPEG_DECODER_CONFIG));
  c->Synchronize = cfg->Flags & CDRI3_B_AUDIO_CODEC_MPEG_FLAGS_SYNCHRONIZE;
  c->PacketHook = MpegSync;
  MpegAudioFilterInit(&c->Filter);
  MpegAudioFilterSetRewind(&c->Filter);
  c->Filter.Layer = layer;
  return 0;
}
int DecSetupMp2(CodecElement* c, KerMess** request) {
  return DecSetupMpeg(c, request, 2);
}
int DecSetupMp3(CodecElement* c, KerMess** request) {
  return DecSetupMpeg(c, request, 3);
}

int DecHeadersVorbis(CodecElement* c, KerMess** request) {
  void* env = StrmReqFindConfigEnv(request);
  // Missing headers are no error at this point; the open then goes ahead without extradata.
  if (!env) return 0;
  uint32_t len = 0;
  void* ie = StrmIeFindChildSized(env, CDRI3_IE_MEDIA_AUDIO_VORBIS_DECODER_HEADERS, 1);
  if (!ie) return 0;
  len = uint32_t(KerIeHeader(ie)->Len);
  // Allocated with FFmpeg's allocator because the codec context takes ownership of extradata and
  // frees it along with itself.
  auto* extra = static_cast<uint8_t*>(av_mallocz(len + kPad));
  if (!extra) return AVERROR(ENOMEM);
  memcpy(extra, ie, len);
  c->Dec.Ctx->extradata = extra;
  c->Dec.Ctx->extradata_size = int(len);
  return 0;
}

int NoExtra(CodecElement*, KerMess**) {
  return 0;
}

const CodecResource kResources[] = {
    {MEDIA_E_AUDIO_CODING_G722, EncSetupG722, DecSetupG722, NoExtra},
    {MEDIA_E_AUDIO_CODING_MP2, EncSetupMpeg, DecSetupMp2, NoExtra},
    {MEDIA_E_AUDIO_CODING_MP3, EncSetupMpeg, DecSetupMp3, NoExtra},
    {MEDIA_E_AUDIO_CODING_AAC, EncSetupMpeg, DecSetupAac, NoExtra},
    {MEDIA_E_AUDIO_CODING_VORBIS, nullptr, DecSetupVorbis, DecHeadersVorbis},
};

// Finds the row by converting its coding with the same function MediaFfmpegInit registers with, so
// the two agree on types. A type outside the table gives null, which the create function refuses.
const CodecResource* ResourceOfType(int32_t type) {
  for (const CodecResource& r : kResources)
    if (StrmCodingToCdriType(r.Coding) == type) return &r;
  return nullptr;
}

// ---- encoder ----

// Points the frame at samples of the codec's format in data.
int BindFrame(CodecElement* c, uint8_t* data, uint32_t samples, uint32_t bytes) {
  AVFrame* f = c->Enc.Frame;
  // Unreferencing puts the frame back to its defaults, channel layout included, so the fields
  // below have to be set again for each frame.
  av_frame_unref(f);
  f->nb_samples = int(samples);
  f->format = c->Enc.Ctx->sample_fmt;
  if (av_channel_layout_copy(&f->ch_layout, &c->Enc.Ctx->ch_layout) < 0) return AVERROR(ENOMEM);
  // The frame only points at data, which must therefore stay in place until avcodec_send_frame has
  // returned.
  return avcodec_fill_audio_frame(f, int(c->Enc.CodecChannels), c->Enc.Ctx->sample_fmt, data, int(bytes), 1);
}

bool EncOpen(CodecElement* c) {
  MediaFfmpegCodec* b = &c->Enc;
  if (MediaFfmpegEncoderAlloc(b) < 0 || MediaFfmpegEncoderOpen(b) < 0) return false;
  c->FixedFrame = !(b->Codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  // The encoder's frame_size is known only once it is open. An encoder with variable frames gets
  // 10 ms chunks instead, which is 160 samples at 16000 Hz.
  int64_t samples = c->FixedFrame ? b->Ctx->frame_size : MediaAudioFormatSamplesForMs(&b->Format, 10);
  if (samples <= 0) return false;  // a fixed-frame encoder that names no frame size
  c->FrameSamples = uint32_t(samples);
  // Alignment 1 leaves no gap between planes, which the offsets in FillPlanar and the same
  // alignment in BindFrame depend on.
  int bytes = av_samples_get_buffer_size(nullptr, int(b->CodecChannels), int(samples), b->Ctx->sample_fmt, 1);
  if (bytes <= 0) return false;
  c->FrameBufBytes = uint32_t(bytes);
  // With variable frames EncRun binds the queued data directly, so no gathering buffer is needed.
  if (c->FixedFrame) {
    c->FrameBuf = static_cast<uint8_t*>(av_mallocz(c->FrameBufBytes + kPad));
    if (!c->FrameBuf) return false;
  }
  c->Filled = 0;
  return true;
}

void EncFree(CodecElement* c) {
  MediaFfmpegCodecFree(&c->Enc);
  av_freep(&c->FrameBuf);
  c->FrameBufBytes = c->Filled = 0;
}

void EncReset(CodecElement* c) {
  MediaFfmpegCodecReset(&c->Enc);
  {
    MediaFfmpegObjLock lock(c->Object);
    StrmRelayAckPrimary(c->Relay);
  }
  MediaFfmpegFlagsClear(c, MEDIA_FFMPEG_F_PRIMARY_DRAIN);
  c->Filled = 0;
  // A stale count would make FillPlanar skip the start of the next message's planes.
  c->PlanarTaken = 0;
}

void RunError(CodecElement* c) {
  MediaFfmpegReportError(c, CDRI3_E_RESULT_RUN_ERROR);
}

// Copies what fits of a planar message (its planes one after another) into the planes of the frame
// buffer. A message that does not fill the frame is consumed; one that overfills it stays at the
// head of the queue with the samples already taken noted. False on a message of partial frames.
bool FillPlanar(CodecElement* c, StrmDataQueue* q, const uint8_t* data, uint32_t n) {
  uint32_t channels = c->Enc.CodecChannels, sampleBytes = c->Enc.CodecSampleBytes;
  if (n % (channels * sampleBytes)) {
    RunError(c);
    return false;
  }
  uint32_t total = n / (channels * sampleBytes);  // samples per plane of the message
  uint32_t have = c->Filled / (channels * sampleBytes);
  // Takes the smaller of what the message still holds and what the frame still lacks, per plane.
  // With 1000 samples in the message, a frame of 1152 and 500 already there, 652 are copied and
  // 348 wait for the next frame.
  uint32_t k = std::min(total - c->PlanarTaken, c->FrameSamples - have);
  for (uint32_t ch = 0; ch < channels; ++ch)
    memcpy(c->FrameBuf + (size_t(ch) * c->FrameSamples + have) * sampleBytes,
           data + (size_t(ch) * total + c->PlanarTaken) * sampleBytes, size_t(k) * sampleBytes);
  c->Filled += k * channels * sampleBytes;
  c->PlanarTaken += k;
  MediaFfmpegObjLock lock(c->Object);
  if (c->PlanarTaken == total) {
    StrmDataQueueSkip(q, n);
    c->PlanarTaken = 0;
  } else {
    // The read position goes back over the whole message, so the next read returns it entire and
    // the plane offsets still hold; PlanarTaken tells where to resume.
    StrmDataQueueUnread(q, n);
  }
  return true;
}

// Encoder run: PCM from the primary input into packets on the secondary path.
void EncRun(MediaFfmpegElement* e) {
  CodecElement* c = Of(e);
  if (!c->HasEnc || !c->Enc.Ctx) return;
  StrmDataQueue* q = &c->Relay->PrimaryInput;
  StrmDataPath* out = c->Secondary;
  uint32_t cfb = c->Enc.OutFrameBytes;
  while (MediaFfmpegFlagsGet(c) & MEDIA_FFMPEG_F_RUNNING) {
    // Fixed frames are gathered over several reads, so an interleaved read is bounded by the free
    // space and its copy cannot overrun FrameBuf.
    uint32_t room = c->FixedFrame ? c->FrameBufBytes - c->Filled : c->FrameBufBytes;
    uint8_t* data = nullptr;
    // Planar input is read a message at a time: its planes span the whole message.
    uint32_t n = c->FixedFrame && c->Enc.CodecPlanar && c->Enc.CodecChannels > 1 ? UINT32_MAX : room;
    KerMess* m;
    {
      MediaFfmpegObjLock lock(c->Object);
      // Tested again in each round, before anything is read: without output credit the PCM stays
      // queued for a later run.
      if (!StrmDataPathRxIsActive(out) || StrmDataPathRxSendable(out) == 0 || room == 0) return;
      m = StrmDataQueueReadChunk(q, &data, &n);
      if (m && n == 0) {  // in-band items go on in their place
        StrmDataPathRxSendDefault(out, StrmDataQueuePop(q));
        continue;
      }
    }
    int r;
    uint32_t consumed = 0;
    if (m) {
      if (c->FixedFrame && c->Enc.CodecPlanar && c->Enc.CodecChannels > 1) {
        if (!FillPlanar(c, q, data, n)) return;
        if (c->Filled < c->FrameBufBytes) continue;
        r = BindFrame(c, c->FrameBuf, c->FrameSamples, c->FrameBufBytes);
      } else if (c->FixedFrame) {
        memcpy(c->FrameBuf + c->Filled, data, n);
        c->Filled += n;
        MediaFfmpegObjLock lock(c->Object);
        StrmDataQueueSkip(q, n);
        if (c->Filled < c->FrameBufBytes) continue;
        r = BindFrame(c, c->FrameBuf, c->FrameSamples, c->FrameBufBytes);
      } else {
        // Only whole sample frames can be encoded. Of 1003 bytes with 4-byte frames, 1000 are sent
        // and 3 are put back; a chunk shorter than one frame is an error.
        uint32_t whole = n - n % cfb;
        if (whole == 0) {
          RunError(c);
          return;
        }
        if (whole < n) {
          MediaFfmpegObjLock lock(c->Object);
          StrmDataQueueUnread(q, n - whole);
        }
        consumed = whole;
        r = BindFrame(c, data, whole / cfb, whole);
      }
      if (r >= 0) r = avcodec_send_frame(c->Enc.Ctx, c->Enc.Frame);
    } else {
      uint32_t flags = MediaFfmpegFlagsGet(c);
      // Without a drain request a partial frame waits for more PCM. During a drain, one round
      // sends the padded rest and the following round, with Filled at zero, sends the null frame.
      if (!(flags & MEDIA_FFMPEG_F_PRIMARY_DRAIN) || (c->Enc.Flags & MEDIA_FFMPEG_CODEC_EOS)) return;
      if (c->FixedFrame && c->Filled) {  // the last, partial frame leaves padded with silence
        if (c->Enc.CodecPlanar && c->Enc.CodecChannels > 1) {
          uint32_t sb = c->Enc.CodecSampleBytes, have = c->Filled / (c->Enc.CodecChannels * sb);
          // In a planar buffer the silence belongs at the end of each plane, not at the end of the
          // buffer. With 500 of 1152 samples held, 652 are cleared per channel.
          for (uint32_t ch = 0; ch < c->Enc.CodecChannels; ++ch)
            memset(c->FrameBuf + (size_t(ch) * c->FrameSamples + have) * sb, 0, size_t(c->FrameSamples - have) * sb);
        } else {
          memset(c->FrameBuf + c->Filled, 0, c->FrameBufBytes - c->Filled);
        }
        r = BindFrame(c, c->FrameBuf, c->FrameSamples, c->FrameBufBytes);
        if (r >= 0) r = avcodec_send_frame(c->Enc.Ctx, c->Enc.Frame);
      } else {
        r = avcodec_send_frame(c->Enc.Ctx, nullptr);  // starts the encoder's drain
      }
    }
    // The skip waits until after the send because the frame points into the queued message.
    if (consumed) {
      MediaFfmpegObjLock lock(c->Object);
      StrmDataQueueSkip(q, consumed);
    }
    c->Filled = 0;
    if (r == AVERROR_EOF) return;
    if (r < 0) {
      RunError(c);
      return;
    }
    // Finished packets are collected after every frame, so that the next send is not turned away
    // with EAGAIN, which the check above would report as a run error.
    if (MediaFfmpegEncodeOut(&c->Enc, out, c->Primary) < 0) {
      RunError(c);
      return;
    }
    if (c->Enc.Flags & MEDIA_FFMPEG_CODEC_EOS) {  // drained: the encoder is built again
      MediaFfmpegFlagsClear(c, MEDIA_FFMPEG_F_PRIMARY_DRAIN);
      MediaFfmpegFlagsSet(c, MEDIA_FFMPEG_F_PRIMARY_DRAINED);
      MediaFfmpegKick(c, MEDIA_FFMPEG_KICK_STATE);
      return;
    }
  }
}

// ---- decoder ----

bool DecOpen(CodecElement* c) {
  MediaFfmpegCodec* b = &c->Dec;
  if (MediaFfmpegEncoderAlloc(b) < 0) return false;
  // DecExtra attaches headers to the context, so the context must exist first, and the decoder
  // must open afterwards because it reads extradata while opening.
  if (c->Res->DecExtra(c, &c->Request) < 0 || MediaFfmpegDecoderOpen(b) < 0) {
    MediaFfmpegCodecFree(b);
    return false;
  }
  if (!c->PacketBuf) c->PacketBuf = static_cast<uint8_t*>(av_mallocz(kPacketBufBytes + kPad));
  return c->PacketBuf != nullptr;
}

void DecReset(CodecElement* c) {
  MediaFfmpegCodecReset(&c->Dec);
  {
    MediaFfmpegObjLock lock(c->Object);
    StrmRelayAckSecondary(c->Relay);
  }
  MediaFfmpegFlagsClear(c, MEDIA_FFMPEG_F_SECONDARY_DRAIN);
  // A synchronizing decoder has to find a frame header again before it is fed.
  c->PacketReady = !c->Synchronize;
  c->PacketBytes = 0;
  c->PacketPending = false;
}

// A LOST report at the head of the input: silence as credit allows; true when it is used up.
bool Conceal(CodecElement* c, MEDIA_S_STREAM_REPORT* report, uint32_t sendable) {
  uint32_t frame = c->Dec.OutFrameBytes;
  uint64_t want = uint64_t(std::max<int64_t>(report->Samples, 0)) * frame;
  // Silence goes out in whole sample frames only. With 480 samples lost, 4-byte frames and credit
  // for 1000 bytes, 1000 bytes are sent now and 230 samples remain.
  uint32_t n = uint32_t(std::min<uint64_t>(want, sendable - sendable % frame));
  if (n) {
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(c->Primary, &data, n, 0);
    memset(data, 0, n);
    StrmDataPathRxSendDefault(c->Primary, m);
    // The count is lowered inside the queued message itself, so the remainder is still known when
    // the message is read again.
    report->Samples -= n / frame;
  }
  return report->Samples <= 0;
}

// An in-band message at the head of the decoder's input; false when the run stops.
bool DecItems(CodecElement* c, KerMess* m, uint32_t sendable) {
  auto* report = static_cast<MEDIA_S_STREAM_REPORT*>(
      StrmMessFindSized(m, MEDIA_IE_STREAM_REPORT, sizeof(MEDIA_S_STREAM_REPORT)));
  StrmDataQueue* q = &c->Relay->SecondaryInput;
  if (report && report->Event == MEDIA_E_STREAM_REPORT_EVENT_RESYNC) {
    // Called before the lock below because DecReset takes the same lock itself. The report is then
    // passed downstream like other in-band items.
    DecReset(c);
  } else if (report && report->Event == MEDIA_E_STREAM_REPORT_EVENT_LOST && report->Samples > 0) {
    MediaFfmpegObjLock lock(c->Object);
    if (!Conceal(c, report, sendable)) {
      StrmDataQueueRewindMess(q);  // the rest when credit returns
      return false;
    }
    // A fully concealed report ends here, as the silence has taken its place in the output.
    KerMessRelease(StrmDataQueuePop(q));
    return true;
  }
  MediaFfmpegObjLock lock(c->Object);
  StrmDataPathRxSendDefault(c->Primary, StrmDataQueuePop(q));
  return true;
}

// Decoder run: packets from the secondary input into PCM on the primary path.
void DecRun(MediaFfmpegElement* e) {
  CodecElement* c = Of(e);
  if (!c->HasDec || !c->Dec.Ctx) return;
  StrmDataQueue* q = &c->Relay->SecondaryInput;
  StrmDataPath* out = c->Primary;
  while (MediaFfmpegFlagsGet(c) & MEDIA_FFMPEG_F_RUNNING) {
    uint32_t sendable;
    {
      MediaFfmpegObjLock lock(c->Object);
      sendable = StrmDataPathRxIsActive(out) ? StrmDataPathRxSendable(out) : 0;
    }
    // Without room for one sample frame, neither decoded PCM nor concealing silence could move.
    if (sendable < c->Dec.OutFrameBytes) return;
    uint32_t bytes = sendable;
    // Decoded PCM leaves before new input is taken. A nonzero count repeats the round, so a packet
    // is sent only once the decoder has nothing more to hand out.
    if (MediaFfmpegDecodeOut(&c->Dec, out, &bytes) < 0) {
      RunError(c);
      return;
    }
    if (bytes) continue;
    if (!c->PacketPending) {
      uint8_t* data;
      // Caps the chunk at the size of PacketBuf, which the copy below relies on.
      uint32_t n = kPacketBufBytes;
      KerMess* m;
      {
        MediaFfmpegObjLock lock(c->Object);
        m = StrmDataQueueReadChunk(q, &data, &n);
        if (m && n) {
          memcpy(c->PacketBuf, data, n);
          StrmDataQueueSkip(q, n);
        }
      }
      if (m && n == 0) {
        if (!DecItems(c, m, sendable)) return;
        continue;
      }
      if (m) {
        c->PacketBytes = n;
        c->PacketPending = true;
      } else {
        if (!(MediaFfmpegFlagsGet(c) & MEDIA_FFMPEG_F_SECONDARY_DRAIN)) return;
        if (c->Dec.Flags & MEDIA_FFMPEG_CODEC_EOS) {  // drained: confirmed, the decoder is built again
          {
            MediaFfmpegObjLock lock(c->Object);
            StrmDataPathTxEmptyPoll(c->Secondary);
          }
          MediaFfmpegFlagsClear(c, MEDIA_FFMPEG_F_SECONDARY_DRAIN);
          MediaFfmpegFlagsSet(c, MEDIA_FFMPEG_F_SECONDARY_DRAINED);
          MediaFfmpegKick(c, MEDIA_FFMPEG_KICK_STATE);
          return;
        }
        c->PacketBytes = 0;  // the drain packet
        c->PacketPending = true;
        // The empty drain packet has to bypass PacketHook, which would find no header in it and
        // drop it.
        c->PacketReady = true;
      }
    }
    if (!c->PacketReady) {
      // After one success the hook is not called again until a reset, so later packets reach the
      // decoder without a search.
      c->PacketReady = c->PacketHook ? c->PacketHook(c) : true;
      {
        MediaFfmpegObjLock lock(c->Object);
        StrmRelayAckSecondary(c->Relay);
      }
      if (!c->PacketReady) {
        // No header in this chunk: all of it is dropped and the next one is read.
        c->PacketPending = false;
        continue;
      }
    }
    AVPacket* p = c->Dec.Packet;
    av_packet_unref(p);
    // Null data with size zero is libavcodec's signal to start draining.
    p->data = c->PacketBytes ? c->PacketBuf : nullptr;
    p->size = int(c->PacketBytes);
    memset(c->PacketBuf + c->PacketBytes, 0, kPad);
    int r = MediaFfmpegSendPacket(&c->Dec, p);
    // The packet merely borrowed PacketBuf, so the pointer is taken back before the packet is used
    // again.
    p->data = nullptr;
    p->size = 0;
    // PacketPending stays set, so the same packet is offered again on the next run instead of
    // being lost.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) {
      RunError(c);
      return;
    }
    c->PacketPending = false;
  }
}

// ---- positions ----

int CodecOpen(MediaFfmpegElement* e) {
  CodecElement* c = Of(e);
  if ((c->HasEnc && !EncOpen(c)) || (c->HasDec && !DecOpen(c))) {
    // A failure in one direction takes down both. The return value is 1 either way; the failure
    // travels in the report.
    EncFree(c);
    MediaFfmpegCodecFree(&c->Dec);
    MediaFfmpegReportError(c, CDRI3_E_RESULT_OPEN_ERROR);
  }
  return 1;
}

int CodecClose(MediaFfmpegElement* e) {
  CodecElement* c = Of(e);
  EncFree(c);
  MediaFfmpegCodecFree(&c->Dec);
  return 1;
}

int CodecResetBoth(MediaFfmpegElement* e) {
  CodecElement* c = Of(e);
  if (c->HasEnc) EncReset(c);
  if (c->HasDec) DecReset(c);
  return 1;
}

void PrimaryDrained(MediaFfmpegElement* e) {
  CodecElement* c = Of(e);
  if (!c->HasEnc) return;
  // A drained encoder accepts no further frames, hence the rebuild. The old buffer must be freed
  // first because EncOpen overwrites FrameBuf.
  EncFree(c);
  if (c->Res->EncSetup(c, &c->Request) < 0 || !EncOpen(c)) {
    MediaFfmpegReportError(c, CDRI3_E_RESULT_OPEN_ERROR);
    return;
  }
  EncReset(c);
}

void SecondaryDrained(MediaFfmpegElement* e) {
  CodecElement* c = Of(e);
  if (!c->HasDec) return;
  MediaFfmpegCodecFree(&c->Dec);
  // The set-up is repeated from the kept request; for MP2 and MP3 it also restarts the
  // synchronization filter.
  if (c->Res->DecSetup(c, &c->Request) < 0 || !DecOpen(c)) {
    MediaFfmpegReportError(c, CDRI3_E_RESULT_OPEN_ERROR);
    return;
  }
  DecReset(c);
}

// ---- activation (hosting thread; reads what the factory and the open settled) ----

StrmRelayClassOps g_ops;
std::atomic<uint32_t> g_opsReady{0};
// The relay's own builders, saved by ClassInit; the three overrides below call them first and then
// adjust the outcome.
int (*g_relayPrimaryRxBuild)(StrmDataPath*, KerMess**);
int (*g_relayPrimaryTxBuild)(StrmDataPath*, KerMess**);
int (*g_relaySecondaryTxBuild)(StrmDataPath*, KerMess**);

// Puts the decoder's output format into the stream properties that the relay's builder wrote. If
// the message or either element is absent, nothing is changed.
int FormatOut(StrmDataPath* p, KerMess** m) {
  int r = g_relayPrimaryRxBuild(p, m);
  CodecElement* c = Of(MediaFfmpegElementOfPath(p));
  if (c->HasDec && *m)
    if (void* props = KerMessFindIe(*m, CDRI3_IE_MEDIA_STREAM_PROPS))
      if (auto* f = static_cast<MEDIA_S_FORMAT*>(
              StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT))))
        f->Spec = c->Dec.Format;
  return r;
}

int PcmLimits(StrmDataPath* p, KerMess** m) {
  int r = g_relayPrimaryTxBuild(p, m);
  CodecElement* c = Of(MediaFfmpegElementOfPath(p));
  if (!c->HasEnc) return r;
  uint32_t packet, window;
  StrmDataPathTxLimitsGet(p, &packet, &window);
  // The window read from the path is taken as coded bytes and converted to the PCM that encodes to
  // that much. A result of zero keeps the relay's limits.
  uint32_t w = MediaFfmpegPcmWindow(c->Enc.Format.SampleRate, c->Enc.OutFrameBytes, c->FrameBufBytes,
                                    c->Enc.BitRate, window);
  if (w) StrmDataPathTxWindowSet(p, c->FrameBufBytes, w);
  return r;
}

int CodedLimits(StrmDataPath* p, KerMess** m) {
  int r = g_relaySecondaryTxBuild(p, m);
  CodecElement* c = Of(MediaFfmpegElementOfPath(p));
  if (!c->HasDec) return r;
  uint32_t packet, window;
  StrmDataPathTxLimitsGet(p, &packet, &window);
  // The reverse of PcmLimits: a PCM window is converted to coded bytes. One value serves as both
  // packet size and window.
  uint32_t a = MediaFfmpegCodedWindow(c->Dec.Format.SampleRate, c->Dec.OutFrameBytes, window);
  if (a) StrmDataPathTxWindowSet(p, a, a);
  return r;
}

void ClassInit(void*) {
  MediaFfmpegTwoOpsInit(&g_ops);
  // The originals are saved before they are replaced; in the other order each override would end
  // up calling itself.
  g_relayPrimaryRxBuild = g_ops.Primary.RxBuildActivate;
  g_relayPrimaryTxBuild = g_ops.Primary.TxBuildActivate;
  g_relaySecondaryTxBuild = g_ops.Secondary.TxBuildActivate;
  g_ops.Primary.RxBuildActivate = FormatOut;
  g_ops.Primary.TxBuildActivate = PcmLimits;
  g_ops.Secondary.TxBuildActivate = CodedLimits;
}

const MediaFfmpegOps* ElementOps() {
  static const MediaFfmpegOps ops = [] {
    MediaFfmpegOps o;
    MediaFfmpegOpsDefaults(&o);
    o.Open = CodecOpen;
    o.Close = CodecClose;
    // Enabling and disabling both clear the two directions, so partial frames and pending packets
    // do not carry over into the next activation.
    o.Enable = CodecResetBoth;
    o.Disable = CodecResetBoth;
    o.PrimaryDrained = PrimaryDrained;
    o.SecondaryDrained = SecondaryDrained;
    o.Rx1 = DecRun;
    o.Rx2 = EncRun;
    return o;
  }();
  return &ops;
}

}  // namespace

// Gives the PCM bytes that play as long as window coded bytes at bitRate, rounded up to whole
// frame buffers and at least two of them. At 48000 Hz, 4-byte frames, 128000 bit/s and a 4608-byte
// buffer, a window of 1000 gives 12000, rounded to 13824; a window of 100 gives 1200, raised to
// 9216. Zero means that an input was unusable.
uint32_t MediaFfmpegPcmWindow(int32_t rate, uint32_t frameBytes, uint32_t frameBufBytes, int32_t bitRate,
                              uint32_t window) {
  if (rate <= 0 || bitRate <= 0 || frameBufBytes == 0) return 0;
  uint64_t x = uint64_t(rate) * frameBytes * window * 8 / uint64_t(bitRate);
  x = (x + frameBufBytes - 1) / frameBufBytes * frameBufBytes;
  if (x <= frameBufBytes) x = 2ull * frameBufBytes;
  return uint32_t(std::min<uint64_t>(x, UINT32_MAX));
}

// Gives the coded bytes that cover a PCM window at 384000 bits per second, rounding up at each
// division. At 48000 Hz with 4-byte frames, a window of 16384 gives 131072, then 32768, then 4096.
// The lower clamp keeps zero free to mean unusable input, and the upper one keeps the value valid
// as a packet size.
uint32_t MediaFfmpegCodedWindow(int32_t rate, uint32_t outFrameBytes, uint32_t window) {
  if (rate <= 0 || outFrameBytes == 0) return 0;
  auto ceilDiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  uint64_t a = ceilDiv(ceilDiv(ceilDiv(uint64_t(window) * 384000, uint64_t(rate)), outFrameBytes), 8);
  return uint32_t(std::clamp<uint64_t>(a, 1, STRM_MAX_PACKET_SIZE));
}

StrmPvdTrans* MediaFfmpegCodecCreate(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  int32_t type = resource->Type;
  const CodecResource* res = ResourceOfType(type);
  auto* trans = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(request, CDRI3_IE_TRANS_CONFIG));
  if (!res || !trans) return MediaElementRefuse(resultId, type, MEDIA_FFMPEG_CONFIG_INVALID);
  // Has to come before g_ops is handed to MediaFfmpegTwoCreate below, since this call fills it.
  MediaElementClassOnce(&g_opsReady, ClassInit, nullptr);
  auto* c = new CodecElement();
  c->Res = res;
  c->Ops = ElementOps();
  c->WatchdogWatched = 1;
  MediaFfmpegCodecInit(&c->Enc, c, 0);
  MediaFfmpegCodecInit(&c->Dec, c, MEDIA_FFMPEG_CODEC_DECODER);
  AVCodecID id = AVCodecID(MediaFfmpegCodecId(res->Coding));
  int32_t reason = 0;
  // The mode bits choose the halves: receive builds the encoder, transmit the decoder, and both
  // bits build both.
  if (trans->Mode & CDRI_E_MODE_RX) {
    c->Enc.Codec = avcodec_find_encoder(id);
    c->HasEnc = true;
    if (!c->Enc.Codec || !res->EncSetup)
      reason = MEDIA_FFMPEG_UNSUPPORTED_CODING;
    else if (res->EncSetup(c, request) < 0)
      reason = MEDIA_FFMPEG_CONFIG_INVALID;
  }
  if (!reason && (trans->Mode & CDRI_E_MODE_TX)) {
    c->Dec.Codec = avcodec_find_decoder(id);
    c->HasDec = true;
    if (!c->Dec.Codec || !res->DecSetup)
      reason = MEDIA_FFMPEG_UNSUPPORTED_CODING;
    else if (res->DecSetup(c, request) < 0)
      reason = MEDIA_FFMPEG_CONFIG_INVALID;
  }
  if (!reason && !c->HasEnc && !c->HasDec) reason = MEDIA_FFMPEG_CONFIG_INVALID;
  if (reason) {
    // The destructor frees whatever the set-ups made. Request is still null here, so the caller's
    // reference is left alone.
    delete c;
    return MediaElementRefuse(resultId, type, reason);
  }
  // This reference belongs to the element and is released by its destructor.
  KerMessAddRef(*request);
  c->Request = *request;
  // Can be settled only now, because the decoder set-up decides Synchronize.
  c->PacketReady = !c->Synchronize;
  MediaFfmpegTwoObj* o = MediaFfmpegTwoCreate(c, resource, request, &g_ops);
  return o ? &o->Trans : nullptr;
}

StrmPvdTrans* MediaFfmpegCodecDispatch(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  CDRI_S_ADDR* address = StrmReqFindAddr(request);
  CDRI3_S_TRACE_RESULT* result = StrmOpenResult(resultId);
  if (!address) {
    result->Id = CDRI3_E_RESULT_ADDR_NOT_FOUND;
    return nullptr;
  }
  auto* cfg = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG));
  // The coding's own element, whichever block serves it: the G.711 elements come from the codec
  // block beside this one, and the switch's SDP channels ask for them by the generic type.
  StrmResource* target = nullptr;
  const int32_t type = cfg ? StrmCodingToCdriType(cfg->Coding) : -1;
  // The generic type is excluded here and the resource itself below, because opening either would
  // lead back into this function. A missing config gives type -1 and ends in the same refusal.
  if (type > 0 && type != CDRI_E_TYPE_MEDIA_AUDIO_CODEC && resource->Provider)
    target = StrmRegistryFindResource(resource->Provider->Registry, type, address);
  if (!target || !target->Ops || !target->Ops->Open || target == resource) {
    *result = CDRI3_S_TRACE_RESULT{CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND, uint32_t(CDRI_E_TYPE_MEDIA_AUDIO_CODEC),
                                   MEDIA_FFMPEG_UNSUPPORTED_CODING};
    return nullptr;
  }
  // The request goes on unchanged, and from here the target fills in resultId.
  return target->Ops->Open(target, request, resultId);
}
