// Format mappings between the media formats and FFmpeg's, and the codec block that every FFmpeg
// element uses for one direction of a codec: open, format settlement, decoding into DATA messages
// of the configured format, encoding into DATA messages of packets.
#include <algorithm>
#include <cstring>

#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"

extern "C" {
#include <libavutil/opt.h>
}

// ---- mappings ----

uint64_t MediaFfmpegLayoutMask(int32_t layout) {
  // Planar and interleaved layouts share a mask, because FFmpeg carries planarity in the sample
  // format. 0 means no mapping, which MediaFfmpegFormatCheck turns into an error.
  switch (layout) {
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO: return AV_CH_FRONT_CENTER;
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO:
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO: return AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT;
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1:
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_THEATER_5_1:
      return AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY | AV_CH_SIDE_LEFT |
             AV_CH_SIDE_RIGHT;
    default: return 0;
  }
}

int32_t MediaFfmpegCodecId(int32_t coding) {
  switch (coding) {
    case MEDIA_E_AUDIO_CODING_G722: return AV_CODEC_ID_ADPCM_G722;
    case MEDIA_E_AUDIO_CODING_MP2: return AV_CODEC_ID_MP2;
    case MEDIA_E_AUDIO_CODING_MP3: return AV_CODEC_ID_MP3;
    case MEDIA_E_AUDIO_CODING_AAC: return AV_CODEC_ID_AAC;
    case MEDIA_E_AUDIO_CODING_VORBIS: return AV_CODEC_ID_VORBIS;
    default: return 0;
  }
}

// Picks the packed format first and swaps it for its planar twin when the layout asks for it: S16
// with a planar stereo layout gives AV_SAMPLE_FMT_S16P. The -1 for an unknown format equals
// AV_SAMPLE_FMT_NONE.
int32_t MediaFfmpegSampleFmt(const MEDIA_S_AUDIO_FORMAT* format) {
  AVSampleFormat f;
  switch (format->SampleFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S8: f = AV_SAMPLE_FMT_U8; break;
    case MEDIA_E_SAMPLE_FORMAT_S16: f = AV_SAMPLE_FMT_S16; break;
    case MEDIA_E_SAMPLE_FORMAT_S32: f = AV_SAMPLE_FMT_S32; break;
    case MEDIA_E_SAMPLE_FORMAT_FLOAT: f = AV_SAMPLE_FMT_FLT; break;
    case MEDIA_E_SAMPLE_FORMAT_DOUBLE: f = AV_SAMPLE_FMT_DBL; break;
    default: return -1;
  }
  if (MediaAudioLayoutIsPlanar(format->ChannelLayout)) f = av_get_planar_sample_fmt(f);
  return f;
}

int32_t MediaFfmpegFromSampleFmt(int32_t avFormat) {
  switch (av_get_packed_sample_fmt(AVSampleFormat(avFormat))) {
    case AV_SAMPLE_FMT_U8: return MEDIA_E_SAMPLE_FORMAT_S8;
    case AV_SAMPLE_FMT_S16: return MEDIA_E_SAMPLE_FORMAT_S16;
    case AV_SAMPLE_FMT_S32: return MEDIA_E_SAMPLE_FORMAT_S32;
    case AV_SAMPLE_FMT_FLT: return MEDIA_E_SAMPLE_FORMAT_FLOAT;
    case AV_SAMPLE_FMT_DBL: return MEDIA_E_SAMPLE_FORMAT_DOUBLE;
    default: return -1;
  }
}

// Both conversions saturate at the ends of their result type instead of wrapping.
int32_t MediaFfmpegTsToMs(AVRational tb, int64_t ts) {
  if (tb.den == 0) return 0;
  // The product is formed in 128 bits, since a 64-bit timestamp times 1000 could overflow. With a
  // time base of 1/44100, ts 88200 gives 88200 * 1000 / 44100 = 2000 ms.
  __int128 v = __int128(ts) * tb.num * 1000 / tb.den;
  return int32_t(std::clamp<__int128>(v, INT32_MIN, INT32_MAX));
}

int64_t MediaFfmpegMsToTs(AVRational tb, int64_t ms) {
  if (tb.num == 0) return 0;
  __int128 v = __int128(ms) * tb.den / tb.num / 1000;
  return int64_t(std::clamp<__int128>(v, INT64_MIN, INT64_MAX));
}

int32_t MediaFfmpegOpenError(int error) {
  return error == AVERROR(ENOENT) ? MEDIA_FFMPEG_FILE_DOES_NOT_EXIST : MEDIA_FFMPEG_TRANSPORT_FAILED;
}

// Each little-endian 24-bit sample lands in the top three bytes, so its sign bit becomes the sign
// of the result and the low byte is 0: 01 00 00 gives 256, 00 00 80 gives INT32_MIN. src must hold
// 3 * count bytes.
void MediaFfmpegS24ToS32(int32_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 3)
    dst[i] = int32_t(uint32_t(src[0]) << 8 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 24);
}

// ---- the codec block ----

void MediaFfmpegCodecInit(MediaFfmpegCodec* b, void* owner, uint32_t flags) {
  memset(b, 0, sizeof *b);
  b->Owner = owner;
  b->Flags = flags;
  b->Format = MEDIA_S_AUDIO_FORMAT{MEDIA_NOT_SET, MEDIA_NOT_SET, MEDIA_NOT_SET};
}

// The FFmpeg calls accept null and null their pointers, so this may run on a block that is only
// half open, or twice. Format, Codec and Converter survive, which lets the same configuration be
// opened again.
void MediaFfmpegCodecFree(MediaFfmpegCodec* b) {
  av_freep(&b->Staged);
  b->StagedCap = b->StagedStart = b->StagedEnd = 0;
  avcodec_free_context(&b->Ctx);
  av_frame_free(&b->Frame);
  av_packet_free(&b->Packet);
  av_channel_layout_uninit(&b->Layout);
  b->PendingSamples = b->PendingOffset = 0;
  b->Flags &= ~MEDIA_FFMPEG_CODEC_EOS;
}

// Forgets buffered audio but keeps the context open and the staging memory allocated, so work can
// go on with new input.
void MediaFfmpegCodecReset(MediaFfmpegCodec* b) {
  // FFmpeg flushes only an open context, and an encoder only when it declares the flush
  // capability. The open check also has to come before codec is dereferenced.
  if (b->Ctx && avcodec_is_open(b->Ctx) &&
      (av_codec_is_decoder(b->Ctx->codec) || (b->Ctx->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH)))
    avcodec_flush_buffers(b->Ctx);
  if (b->Frame) av_frame_unref(b->Frame);
  if (b->Packet) av_packet_unref(b->Packet);
  b->StagedStart = b->StagedEnd = 0;
  b->PendingSamples = b->PendingOffset = 0;
  b->Flags &= ~MEDIA_FFMPEG_CODEC_EOS;
}

// The end-of-stream flag alone is not enough: the decoder can be finished while staged frames
// still wait for further MediaFfmpegDecodeGather calls.
bool MediaFfmpegCodecEnded(const MediaFfmpegCodec* b) {
  return (b->Flags & MEDIA_FFMPEG_CODEC_EOS) && MediaFfmpegGathered(b) == 0;
}

uint32_t MediaFfmpegGathered(const MediaFfmpegCodec* b) {
  return b->StagedEnd - b->StagedStart;
}

// Kept apart from MediaFfmpegDecoderOpen, so options can still be set on b->Ctx in between. On an
// error the context stays in the block for MediaFfmpegCodecFree to release.
int MediaFfmpegDecoderAlloc(MediaFfmpegCodec* b, const AVCodec* codec, const AVCodecParameters* par) {
  b->Codec = codec;
  b->Ctx = avcodec_alloc_context3(codec);
  if (!b->Ctx) return AVERROR(ENOMEM);
  b->Ctx->thread_count = 1;
  int r = avcodec_parameters_to_context(b->Ctx, par);
  if (r < 0) return r;
  // A negative format means the sample format is not known yet. The first interleaved one the
  // codec lists is requested, or its first entry when all are planar. This is only a wish;
  // TakeCodecShape reads the format in effect.
  if (par->format < 0 && codec->sample_fmts) {
    AVSampleFormat chosen = AV_SAMPLE_FMT_NONE;
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
      if (!av_sample_fmt_is_planar(*f)) {
        chosen = *f;
        break;
      }
    b->Ctx->request_sample_fmt = chosen != AV_SAMPLE_FMT_NONE ? chosen : codec->sample_fmts[0];
  }
  return 0;
}

namespace {

int Fail(MediaFfmpegCodec* b, int error) {
  avcodec_free_context(&b->Ctx);
  return error;
}

// The codec's own figures, read once it is open.
int TakeCodecShape(MediaFfmpegCodec* b) {
  if (b->Ctx->active_thread_type != 0) return AVERROR(EINVAL);
  b->CodecChannels = uint32_t(b->Ctx->ch_layout.nb_channels);
  b->CodecSampleBytes = uint32_t(av_get_bytes_per_sample(b->Ctx->sample_fmt));
  b->CodecFrameBytes = b->CodecChannels * b->CodecSampleBytes;
  b->CodecPlanar = av_sample_fmt_is_planar(b->Ctx->sample_fmt);
  return b->CodecChannels && b->CodecSampleBytes ? 0 : AVERROR(EINVAL);
}

// Other counts, such as 3 channels, come back as MEDIA_NOT_SET, which MediaFfmpegDecoderOpen then
// rejects. Mono needs no planar form.
int32_t LayoutForChannels(uint32_t channels, bool planar) {
  if (channels == 1) return MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
  if (channels == 2) return planar ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO : MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  if (channels == 6)
    return planar ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_THEATER_5_1 : MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1;
  return MEDIA_NOT_SET;
}

// Derived from b->Format, so it has to run again whenever the format changes. Two channels of
// 2-byte samples give an OutFrameBytes of 4.
void TakeOutputShape(MediaFfmpegCodec* b) {
  b->OutSampleBytes = uint32_t(MediaSampleFormatBytes(b->Format.SampleFormat));
  b->OutChannels = uint32_t(MediaAudioLayoutChannels(b->Format.ChannelLayout));
  b->OutFrameBytes = b->OutSampleBytes * b->OutChannels;
  if (MediaAudioLayoutIsPlanar(b->Format.ChannelLayout))
    b->Flags |= MEDIA_FFMPEG_CODEC_PLANAR_OUT;
  else
    b->Flags &= ~MEDIA_FFMPEG_CODEC_PLANAR_OUT;
}

int AllocFramePacket(MediaFfmpegCodec* b) {
  if (!b->Frame) b->Frame = av_frame_alloc();
  if (!b->Packet) b->Packet = av_packet_alloc();
  b->Flags &= ~MEDIA_FFMPEG_CODEC_EOS;
  b->PendingSamples = b->PendingOffset = 0;
  return b->Frame && b->Packet ? 0 : AVERROR(ENOMEM);
}

}  // namespace

int MediaFfmpegDecoderOpen(MediaFfmpegCodec* b) {
  int r = avcodec_open2(b->Ctx, b->Codec, nullptr);
  if (r < 0) return Fail(b, r);
  if ((r = TakeCodecShape(b)) < 0) return Fail(b, r);
  // f is a reference: values settled here remain in the block, and a later open treats them as
  // configured unless Format is set back.
  MEDIA_S_AUDIO_FORMAT& f = b->Format;
  if (f.SampleRate == MEDIA_NOT_SET) f.SampleRate = b->Ctx->sample_rate;
  if (f.SampleRate != b->Ctx->sample_rate) return Fail(b, AVERROR(EINVAL));  // no rate conversion here
  if (f.ChannelLayout == MEDIA_NOT_SET) {
    bool planar = b->CodecPlanar && (b->Flags & MEDIA_FFMPEG_CODEC_PLANAR_ALLOWED);
    f.ChannelLayout = LayoutForChannels(b->CodecChannels, planar);
  } else if (uint32_t(MediaAudioLayoutChannels(f.ChannelLayout)) != b->CodecChannels) {
    // No mixing either: the channel counts must agree, which also keeps planes[c] in Convert
    // within the codec's planes.
    return Fail(b, AVERROR(EINVAL));
  }
  int32_t packed = MediaFfmpegFromSampleFmt(b->Ctx->sample_fmt);
  if (f.SampleFormat == MEDIA_NOT_SET) f.SampleFormat = packed;
  if (!MediaAudioFormatIsSet(&f)) return Fail(b, AVERROR(EINVAL));
  TakeOutputShape(b);
  // The converter sees just sample types. Planarity is handled by the strides that Convert gives
  // it, so the packed type is enough for planar codecs too.
  b->Converter = MediaSampleConverterGet(f.SampleFormat, packed);
  if (!b->Converter) return Fail(b, AVERROR(EINVAL));
  if ((r = AllocFramePacket(b)) < 0) return Fail(b, r);
  return 0;
}

// Reads Codec, BitRate, Format and Layout from the block. Layout is filled in by
// MediaFfmpegFormatCheck, so that has to succeed first; the context gets its own copy.
int MediaFfmpegEncoderAlloc(MediaFfmpegCodec* b) {
  b->Ctx = avcodec_alloc_context3(b->Codec);
  if (!b->Ctx) return AVERROR(ENOMEM);
  AVCodecContext* c = b->Ctx;
  c->thread_count = 1;
  c->thread_type = 0;
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->codec_id = b->Codec->id;
  c->bit_rate = b->BitRate;
  c->sample_rate = b->Format.SampleRate;
  c->sample_fmt = AVSampleFormat(MediaFfmpegSampleFmt(&b->Format));
  c->request_sample_fmt = c->sample_fmt;
  return av_channel_layout_copy(&c->ch_layout, &b->Layout);
}

int MediaFfmpegEncoderOpen(MediaFfmpegCodec* b) {
  int r = avcodec_open2(b->Ctx, b->Codec, nullptr);
  if (r < 0) return Fail(b, r);
  if ((r = TakeCodecShape(b)) < 0) return Fail(b, r);
  if ((r = AllocFramePacket(b)) < 0) return Fail(b, r);
  return 0;
}

int MediaFfmpegFormatCheck(MediaFfmpegCodec* b) {
  const MEDIA_S_AUDIO_FORMAT& f = b->Format;
  if (!MediaAudioFormatIsSet(&f)) return AVERROR(EINVAL);
  TakeOutputShape(b);
  if (!b->OutFrameBytes) return AVERROR(EINVAL);
  const AVCodec* c = b->Codec;
  if (c->supported_samplerates) {
    const int* r = c->supported_samplerates;
    while (*r && *r != f.SampleRate) ++r;
    if (!*r) return AVERROR(EINVAL);
  }
  // Skipped for decoders, whose output the converter can turn into the configured sample type. An
  // encoder is fed the configured format directly, so it must list it.
  if (!(b->Flags & MEDIA_FFMPEG_CODEC_DECODER) && c->sample_fmts) {
    AVSampleFormat want = AVSampleFormat(MediaFfmpegSampleFmt(&f));
    const AVSampleFormat* s = c->sample_fmts;
    while (*s != AV_SAMPLE_FMT_NONE && *s != want) ++s;
    if (*s == AV_SAMPLE_FMT_NONE) return AVERROR(EINVAL);
  }
  uint64_t mask = MediaFfmpegLayoutMask(f.ChannelLayout);
  if (!mask) return AVERROR(EINVAL);
  av_channel_layout_uninit(&b->Layout);
  if (c->ch_layouts) {
    // An entry with zero channels ends the list. The mask must match exactly, so 5.1 with back
    // speakers does not satisfy the side-speaker mask used here.
    const AVChannelLayout* l = c->ch_layouts;
    for (; l->nb_channels; ++l)
      if (l->order == AV_CHANNEL_ORDER_NATIVE && l->nb_channels == int(b->OutChannels) && l->u.mask == mask) break;
    if (!l->nb_channels) return AVERROR(EINVAL);
    return av_channel_layout_copy(&b->Layout, l);
  }
  return av_channel_layout_from_mask(&b->Layout, mask);
}

// FFmpeg answers AVERROR(EAGAIN) when decoded frames must be taken out first, and then the packet
// has to be sent again. A null packet starts the drain that later sets the end-of-stream flag.
int MediaFfmpegSendPacket(MediaFfmpegCodec* b, AVPacket* packet) {
  return avcodec_send_packet(b->Ctx, packet);
}

namespace {

// Converts n samples of the codec's format (planes, or interleaved in planes[0], from sample
// offset) into the output format at out, whose planes (when the output is planar) are planeBytes
// apart.
void Convert(MediaFfmpegCodec* b, uint8_t* const* planes, uint32_t offset, uint32_t n, uint8_t* out,
             size_t planeBytes) {
  // Works through one channel at a time, with strides hiding the difference between planes and
  // interleaving. For 100 frames of 16-bit stereo going from interleaved to planar with planeBytes
  // 200, channel 1 is read from byte 2 in steps of 4 and written from byte 200 in steps of 2.
  bool planarOut = b->Flags & MEDIA_FFMPEG_CODEC_PLANAR_OUT;
  for (uint32_t c = 0; c < b->OutChannels; ++c) {
    const uint8_t* src;
    uint32_t srcStep;
    if (b->CodecPlanar) {
      src = planes[c] + size_t(offset) * b->CodecSampleBytes;
      srcStep = b->CodecSampleBytes;
    } else {
      src = planes[0] + size_t(offset) * b->CodecFrameBytes + c * b->CodecSampleBytes;
      srcStep = b->CodecFrameBytes;
    }
    uint8_t* dst = planarOut ? out + c * planeBytes : out + c * b->OutSampleBytes;
    uint32_t dstStep = planarOut ? b->OutSampleBytes : b->OutFrameBytes;
    b->Converter(dst, src, n, MediaSampleStrides(srcStep, dstStep));
  }
}

// Converts n samples (as Convert) into one DATA message of the output format and sends it on path.
void SendConverted(MediaFfmpegCodec* b, StrmDataPath* path, uint8_t* const* planes, uint32_t offset, uint32_t n) {
  uint8_t* out;
  KerMess* m;
  {
    MediaFfmpegObjLock lock(path->Object);
    m = StrmDataPathNewData(path, &out, n * b->OutFrameBytes, 0);
  }
  Convert(b, planes, offset, n, out, size_t(n) * b->OutSampleBytes);
  MediaFfmpegObjLock lock(path->Object);
  StrmDataPathRxSendDefault(path, m);
}

uint32_t StagedPlanes(const MediaFfmpegCodec* b) {
  return b->Flags & MEDIA_FFMPEG_CODEC_PLANAR_OUT ? b->OutChannels : 1;
}

// Bytes of one frame in one staged region.
uint32_t StagedFrameBytes(const MediaFfmpegCodec* b) {
  return b->Flags & MEDIA_FFMPEG_CODEC_PLANAR_OUT ? b->OutSampleBytes : b->OutFrameBytes;
}

// Makes room for n more staged frames: the waiting ones move to the front of their regions, and the
// regions grow when that is not enough.
int StageRoom(MediaFfmpegCodec* b, uint32_t n) {
  if (b->StagedEnd + n <= b->StagedCap) return 0;
  // With a capacity of 4096, frames 3000 to 4000 staged and n = 1024, the end would be 5024; the
  // 1000 waiting frames move to the front, since 1000 + 1024 fits.
  uint32_t waiting = MediaFfmpegGathered(b);
  size_t frameBytes = StagedFrameBytes(b);
  uint32_t planes = StagedPlanes(b);
  if (waiting + n <= b->StagedCap) {
    for (uint32_t p = 0; p < planes; ++p) {
      uint8_t* region = b->Staged + p * size_t(b->StagedCap) * frameBytes;
      memmove(region, region + b->StagedStart * frameBytes, waiting * frameBytes);
    }
  } else {
    uint32_t cap = std::max<uint32_t>({waiting + n, b->StagedCap * 2, 4096});
    auto* grown = static_cast<uint8_t*>(av_malloc(size_t(cap) * frameBytes * planes));
    if (!grown) return AVERROR(ENOMEM);
    // Copied region by region because each region starts at a multiple of the capacity, which has
    // changed. With nothing waiting the copy is skipped, as Staged may still be null.
    for (uint32_t p = 0; p < planes && waiting; ++p)
      memcpy(grown + p * size_t(cap) * frameBytes,
             b->Staged + (p * size_t(b->StagedCap) + b->StagedStart) * frameBytes, waiting * frameBytes);
    av_free(b->Staged);
    b->Staged = grown;
    b->StagedCap = cap;
  }
  b->StagedStart = 0;
  b->StagedEnd = waiting;
  return 0;
}

// A received frame must be of the shape the block settled on, with room for all of its samples.
bool FrameFits(MediaFfmpegCodec* b, AVFrame* fr) {
  // A stream can change its format midway, and Convert would then read with the wrong strides or
  // past the planes. For planar audio FFmpeg sets only linesize[0], which holds for each plane.
  int plane = b->CodecPlanar ? fr->nb_samples * int(b->CodecSampleBytes) : fr->nb_samples * int(b->CodecFrameBytes);
  if (fr->ch_layout.nb_channels != int(b->CodecChannels) || fr->format != b->Ctx->sample_fmt || fr->linesize[0] < plane)
    return false;
  if (b->CodecPlanar)
    for (uint32_t c = 0; c < b->CodecChannels; ++c)
      if (!fr->extended_data[c]) return false;
  return true;
}

}  // namespace

int MediaFfmpegDecodeGather(MediaFfmpegCodec* b, StrmDataPath* path, uint32_t* bytes) {
  // Rounds the request down to whole frames; on return *bytes is what was sent.
  uint32_t frames = b->OutFrameBytes ? *bytes / b->OutFrameBytes : 0;
  *bytes = 0;
  if (frames == 0) return 0;
  // Each decoded frame is converted once, into the staging regions; a message copies it once more.
  while (MediaFfmpegGathered(b) < frames && !(b->Flags & MEDIA_FFMPEG_CODEC_EOS)) {
    int r = avcodec_receive_frame(b->Ctx, b->Frame);
    // A partly filled request sends nothing: the frames stay staged until more input is decoded,
    // so messages are full-sized up to the end of the stream.
    if (r == AVERROR(EAGAIN)) return 0;
    if (r == AVERROR_EOF) {
      b->Flags |= MEDIA_FFMPEG_CODEC_EOS;
      break;
    }
    if (r < 0) return r;
    uint32_t n = uint32_t(std::max(b->Frame->nb_samples, 0));
    bool fits = FrameFits(b, b->Frame);
    if (fits) r = StageRoom(b, n);
    if (fits && r == 0) {
      size_t frameBytes = StagedFrameBytes(b);
      Convert(b, b->Frame->extended_data, 0, n, b->Staged + b->StagedEnd * frameBytes,
              size_t(b->StagedCap) * frameBytes);
      b->StagedEnd += n;
    }
    av_frame_unref(b->Frame);
    if (!fits) return AVERROR_INVALIDDATA;
    if (r < 0) return r;
  }
  // With 1024 frames asked for and decoder frames of 1152 samples, the first call sends 1024 and
  // keeps 128; the next decodes one more, has 1280, sends 1024 and keeps 256.
  uint32_t n = std::min(frames, MediaFfmpegGathered(b));
  if (n == 0) return 0;
  uint8_t* out;
  KerMess* m;
  {
    MediaFfmpegObjLock lock(path->Object);
    m = StrmDataPathNewData(path, &out, n * b->OutFrameBytes, 0);
  }
  size_t frameBytes = StagedFrameBytes(b);
  // Planes lie StagedCap frames apart in staging but n frames apart in the message, so each is
  // copied separately.
  for (uint32_t p = 0; p < StagedPlanes(b); ++p)
    memcpy(out + p * size_t(n) * frameBytes, b->Staged + (p * size_t(b->StagedCap) + b->StagedStart) * frameBytes,
           n * frameBytes);
  b->StagedStart += n;
  if (b->StagedStart == b->StagedEnd) b->StagedStart = b->StagedEnd = 0;
  {
    MediaFfmpegObjLock lock(path->Object);
    StrmDataPathRxSendDefault(path, m);
  }
  *bytes = n * b->OutFrameBytes;
  return 0;
}

// Converts straight from the decoder's frame, which stays in b->Frame between calls until used up:
// 1152 samples with 500 frames asked for give messages of 500, 500 and 152. Not to be mixed with
// MediaFfmpegDecodeGather on one stream, as its receive call would drop the rest of that frame.
int MediaFfmpegDecodeOut(MediaFfmpegCodec* b, StrmDataPath* path, uint32_t* bytes) {
  uint32_t frames = b->OutFrameBytes ? *bytes / b->OutFrameBytes : 0;
  *bytes = 0;
  if (frames == 0) return 0;
  AVFrame* fr = b->Frame;
  if (b->PendingSamples == 0) {
    int r = avcodec_receive_frame(b->Ctx, fr);
    if (r == AVERROR(EAGAIN)) return 0;
    if (r == AVERROR_EOF) {
      b->Flags |= MEDIA_FFMPEG_CODEC_EOS;
      return 0;
    }
    if (r < 0) return r;
    if (!FrameFits(b, fr)) {
      av_frame_unref(fr);
      return AVERROR_INVALIDDATA;
    }
    b->PendingSamples = fr->nb_samples;
    b->PendingOffset = 0;
    if (b->PendingSamples == 0) {
      av_frame_unref(fr);
      return 0;
    }
  }
  uint32_t n = std::min<uint32_t>(frames, uint32_t(b->PendingSamples - b->PendingOffset));
  SendConverted(b, path, fr->extended_data, uint32_t(b->PendingOffset), n);
  b->PendingOffset += int32_t(n);
  if (b->PendingOffset >= b->PendingSamples) {
    av_frame_unref(fr);
    b->PendingSamples = b->PendingOffset = 0;
  }
  *bytes = n * b->OutFrameBytes;
  return 0;
}

// Sends one message per packet until the encoder wants more input. drained may be null; otherwise
// its path is polled at the end of the stream, under the lock of its own object.
int MediaFfmpegEncodeOut(MediaFfmpegCodec* b, StrmDataPath* path, StrmDataPath* drained) {
  for (;;) {
    int r = avcodec_receive_packet(b->Ctx, b->Packet);
    if (r == AVERROR(EAGAIN)) return 0;
    if (r == AVERROR_EOF) {
      b->Flags |= MEDIA_FFMPEG_CODEC_EOS;
      if (drained) {
        MediaFfmpegObjLock lock(drained->Object);
        StrmDataPathTxEmptyPoll(drained);
      }
      return 0;
    }
    if (r < 0) return r;
    if (b->Packet->size <= 0) {
      av_packet_unref(b->Packet);
      return 0;
    }
    uint8_t* data;
    MediaFfmpegObjLock lock(path->Object);
    KerMess* m = StrmDataPathNewData(path, &data, uint32_t(b->Packet->size), 0);
    memcpy(data, b->Packet->data, size_t(b->Packet->size));
    av_packet_unref(b->Packet);
    StrmDataPathRxSendDefault(path, m);
  }
}
