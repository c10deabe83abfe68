// Audio format helpers: see MediaFormat.h.
#include "zrlib/media/media/MediaFormat.h"

#include <cstring>

#include "zrlib/bus/strm/StrmReq.h"

namespace {

// The three tables are indexed directly by the layout or sample format value, so their order must
// follow those enums. Layout 3, for instance, reads as 2 channels, planar. The lookups below check
// only against the enum's MAX, so a new enum value needs its entry here too, or they read past the
// end.
constexpr int32_t kLayoutChannels[] = {1, 2, 6, 2, 6};
constexpr int32_t kLayoutPlanar[] = {0, 0, 0, 1, 1};
constexpr int32_t kSampleBits[] = {8, 16, 24, 32, 32, 64};

// Gives only the sign, since a 64-bit difference may not fit the 32-bit result.
int32_t Sign64(int64_t a, int64_t b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

// First non-zero difference as the audio server has always compared fields (32-bit a - b).
int32_t Diff(int32_t a, int32_t b) {
  // Unsigned subtraction wraps where signed overflow would be undefined. The result is zero only
  // for equal values, but its sign follows their order only while the true difference fits 32
  // bits.
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

// An unknown or negative layout gives 0, which makes the frame size 0; the conversions that divide
// by it test for that.
int32_t MediaAudioLayoutChannels(int32_t layout) {
  return layout >= 0 && layout < MEDIA_E_AUDIO_CHANNEL_LAYOUT_MAX ? kLayoutChannels[layout] : 0;
}

int32_t MediaAudioLayoutIsPlanar(int32_t layout) {
  return layout >= 0 && layout < MEDIA_E_AUDIO_CHANNEL_LAYOUT_MAX ? kLayoutPlanar[layout] : 0;
}

int32_t MediaSampleFormatBytes(int32_t format) {
  return format >= 0 && format < MEDIA_E_SAMPLE_FORMAT_MAX ? (kSampleBits[format] + 7) / 8 : 0;
}

void MediaAudioFormatSet(MEDIA_S_AUDIO_FORMAT* fmt, int32_t layout, int32_t sampleFormat, int32_t rate) {
  fmt->ChannelLayout = layout;
  fmt->SampleFormat = sampleFormat;
  fmt->SampleRate = rate;
}

// Checks only that all three fields were filled in; a value outside its enum still counts as set.
int32_t MediaAudioFormatIsSet(const MEDIA_S_AUDIO_FORMAT* fmt) {
  return fmt->SampleFormat != MEDIA_NOT_SET && fmt->ChannelLayout != MEDIA_NOT_SET &&
         fmt->SampleRate != MEDIA_NOT_SET;
}

// One sample of every channel, so planar and interleaved layouts give the same size: 6 channels of
// 16 bits make 12 bytes.
uint32_t MediaAudioFormatFrameBytes(const MEDIA_S_AUDIO_FORMAT* fmt) {
  return static_cast<uint32_t>(MediaAudioLayoutChannels(fmt->ChannelLayout) *
                               MediaSampleFormatBytes(fmt->SampleFormat));
}

// Widened to 64 bits before the multiplication and rounded down: 5 ms at 44100 Hz is 220 samples,
// not 220.5.
int64_t MediaAudioFormatSamplesForMs(const MEDIA_S_AUDIO_FORMAT* fmt, int64_t ms) {
  return static_cast<int64_t>(fmt->SampleRate) * ms / 1000;
}

// Rounding happens in frames, before the size is applied, so the result always holds whole frames:
// 5 ms of 16-bit stereo at 44100 Hz is 220 frames, 880 bytes.
uint32_t MediaAudioFormatBytesForMs(const MEDIA_S_AUDIO_FORMAT* fmt, int64_t ms) {
  int64_t frames = MediaAudioFormatSamplesForMs(fmt, ms);
  return static_cast<uint32_t>(frames * MediaAudioLayoutChannels(fmt->ChannelLayout) *
                               MediaSampleFormatBytes(fmt->SampleFormat));
}

int64_t MediaAudioFormatMsForBytes(const MEDIA_S_AUDIO_FORMAT* fmt, int64_t bytes) {
  int64_t frame = MediaAudioFormatFrameBytes(fmt);
  // Guards both divisions below. With 8000 Hz 16-bit mono, 320 bytes give 320000 / 2 / 8000 = 20
  // ms.
  if (frame == 0 || fmt->SampleRate <= 0) return 0;
  return bytes * 1000 / frame / fmt->SampleRate;
}

uint32_t MediaAudioFormatConvertBytes(const MEDIA_S_AUDIO_FORMAT* from, const MEDIA_S_AUDIO_FORMAT* to,
                                      uint32_t fromBytes, uint32_t maxToBytes) {
  uint64_t ff = MediaAudioFormatFrameBytes(from);
  uint64_t ft = MediaAudioFormatFrameBytes(to);
  uint64_t fromRate = static_cast<uint32_t>(from->SampleRate);
  if (ff == 0 || ft == 0 || fromRate == 0) return 0;
  // Evaluated left to right: a trailing partial frame is dropped first, then the count is scaled
  // by the rates. 1920 bytes of 16-bit stereo at 48000 Hz are 480 frames, which become 80 frames
  // or 160 bytes of 16-bit mono at 8000 Hz.
  uint64_t frames = fromBytes / ff * static_cast<uint32_t>(to->SampleRate) / fromRate;
  // The limit is also taken in whole frames, so a 101-byte maximum yields 100 bytes of 16-bit
  // mono.
  uint64_t limit = maxToBytes / ft;
  if (frames > limit) frames = limit;
  return static_cast<uint32_t>(frames * ft);
}

int32_t MediaAudioFormatCompare(const MEDIA_S_AUDIO_FORMAT* a, const MEDIA_S_AUDIO_FORMAT* b) {
  if (int32_t d = Diff(a->ChannelLayout, b->ChannelLayout)) return d;
  if (int32_t d = Diff(a->SampleFormat, b->SampleFormat)) return d;
  return Diff(a->SampleRate, b->SampleRate);
}

void MediaCodecFormatClear(MEDIA_S_AUDIO_CODEC_FORMAT* cf) {
  // Fills padding as well, and leaves each signed integer field at -1.
  memset(cf, 0xFF, sizeof *cf);
}

void MediaCodecFormatFromFormat(MEDIA_S_AUDIO_CODEC_FORMAT* cf, const MEDIA_S_AUDIO_FORMAT* fmt,
                                int32_t coding) {
  MediaCodecFormatClear(cf);
  cf->Base = *fmt;
  cf->Coding = coding;
  cf->BitRate = MEDIA_NOT_SET;
  cf->PacketTime = MEDIA_NOT_SET;
}

int32_t MediaCodecFormatCompare(const MEDIA_S_AUDIO_CODEC_FORMAT* a, const MEDIA_S_AUDIO_CODEC_FORMAT* b) {
  if (int32_t d = MediaAudioFormatCompare(&a->Base, &b->Base)) return d;
  if (int32_t d = Diff(a->Coding, b->Coding)) return d;
  if (int32_t d = Diff(a->BitRate, b->BitRate)) return d;
  return Sign64(a->PacketTime, b->PacketTime);
}

// Codecs without a case give MEDIA_NOT_SET, on which MediaCodecFormatFromSdp gives up.
int32_t MediaCodingFromSdpCodec(int32_t codec) {
  switch (codec) {
    case SDP_E_RTP_CODEC_PCMU:
      return MEDIA_E_AUDIO_CODING_G711_ULAW;
    case SDP_E_RTP_CODEC_PCMA:
      return MEDIA_E_AUDIO_CODING_G711_ALAW;
    case SDP_E_RTP_CODEC_G729:
      return MEDIA_E_AUDIO_CODING_G729;
    case SDP_E_RTP_CODEC_L16:
      return MEDIA_E_AUDIO_CODING_PCM;
    case SDP_E_RTP_CODEC_MPEG12:
      return MEDIA_E_AUDIO_CODING_MP2;
    case SDP_E_RTP_CODEC_G722:
      return MEDIA_E_AUDIO_CODING_G722;
    case SDP_E_RTP_CODEC_OPUS:
      return MEDIA_E_AUDIO_CODING_OPUS;
    default:
      return MEDIA_NOT_SET;
  }
}

namespace {

// Used only when the SDP entry carries no positive clock rate.
int32_t DefaultRate(int32_t coding) {
  switch (coding) {
    case MEDIA_E_AUDIO_CODING_PCM:
    case MEDIA_E_AUDIO_CODING_MP2:
    case MEDIA_E_AUDIO_CODING_MP3:
      return 44100;
    case MEDIA_E_AUDIO_CODING_G722:
      return 16000;
    case MEDIA_E_AUDIO_CODING_OPUS:
      return 48000;
    default:
      return 8000;
  }
}

// The two rates can only lower the sample rate, so the smallest wins: 48000 with limits of 24000
// and 16000 ends at 16000. Zero or negative attributes leave the format as it was.
void ApplyOpusAttrib(MEDIA_S_AUDIO_CODEC_FORMAT* cf, const SDP_S_RTP_OPUS_ATTRIB* opus) {
  if (opus->MaxPlaybackRate > 0 && opus->MaxPlaybackRate < cf->Base.SampleRate)
    cf->Base.SampleRate = opus->MaxPlaybackRate;
  if (opus->SpropMaxCaptureRate > 0 && opus->SpropMaxCaptureRate < cf->Base.SampleRate)
    cf->Base.SampleRate = opus->SpropMaxCaptureRate;
  if (opus->Stereo > 0) cf->Base.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  if (opus->MaxAverageBitrate > 0) cf->BitRate = opus->MaxAverageBitrate;
}

}  // namespace

// Returns 1 with the format filled, or 0 with it merely cleared when the attribute is absent or
// its codec has no coding.
int32_t MediaCodecFormatFromSdp(MEDIA_S_AUDIO_CODEC_FORMAT* cf, void* codecIe) {
  MediaCodecFormatClear(cf);
  auto* attrib = static_cast<const SDP_S_CODEC_ATTRIB*>(
      StrmIeFindChildSized(codecIe, SDP_IE_RTP_CODEC_ATTRIB, sizeof(SDP_S_CODEC_ATTRIB)));
  if (!attrib) return 0;
  int32_t coding = MediaCodingFromSdpCodec(attrib->Id);
  if (coding == MEDIA_NOT_SET) return 0;
  cf->Coding = coding;
  cf->Base.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S16;
  cf->Base.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
  cf->Base.SampleRate = attrib->ClockRate > 0 ? attrib->ClockRate : DefaultRate(coding);
  // A packet time of 20 becomes 200000, the same as the default.
  cf->PacketTime = attrib->PacketTime != MEDIA_NOT_SET ? int64_t{attrib->PacketTime} * 10000 : 200000;
  if (attrib->Channels == 2) cf->Base.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  if (attrib->Channels == 6) cf->Base.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1;
  // Applies to every coding; only an Opus average bit rate replaces it.
  cf->BitRate = 64000;
  if (coding == MEDIA_E_AUDIO_CODING_G722) cf->Base.SampleRate = 16000;  // SDP announces G.722 at 8000
  if (coding == MEDIA_E_AUDIO_CODING_OPUS) {
    // Must come after the channel count was applied and before the Opus attributes, whose stereo
    // flag alone may widen it again.
    cf->Base.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;  // every Opus entry says 2 channels
    auto* opus = static_cast<const SDP_S_RTP_OPUS_ATTRIB*>(
        StrmIeFindChildSized(codecIe, SDP_IE_RTP_OPUS_ATTRIB, sizeof(SDP_S_RTP_OPUS_ATTRIB)));
    if (opus) ApplyOpusAttrib(cf, opus);
  }
  return 1;
}

int32_t MediaCodecFormatToHttpAudioType(const MEDIA_S_AUDIO_CODEC_FORMAT* cf) {
  // Matters only for G.711: exactly 16-bit mono at 8000 Hz selects the X_ types, anything else the
  // plain ones.
  bool narrowband = cf->Base.SampleFormat == MEDIA_E_SAMPLE_FORMAT_S16 &&
                    cf->Base.ChannelLayout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO &&
                    cf->Base.SampleRate == 8000;
  switch (cf->Coding) {
    case MEDIA_E_AUDIO_CODING_PCM:
      switch (cf->Base.SampleFormat) {
        case MEDIA_E_SAMPLE_FORMAT_S8:
          return HTTP_E_MSG_CONTENT_AUDIO_TYPE_L8;
        case MEDIA_E_SAMPLE_FORMAT_S16:
          return HTTP_E_MSG_CONTENT_AUDIO_TYPE_L16;
        case MEDIA_E_SAMPLE_FORMAT_S24:
          return HTTP_E_MSG_CONTENT_AUDIO_TYPE_L24;
        default:
          return MEDIA_NOT_SET;
      }
    case MEDIA_E_AUDIO_CODING_G711_ULAW:
      return narrowband ? HTTP_E_MSG_CONTENT_AUDIO_TYPE_X_ULAW : HTTP_E_MSG_CONTENT_AUDIO_TYPE_ULAW;
    case MEDIA_E_AUDIO_CODING_G711_ALAW:
      return narrowband ? HTTP_E_MSG_CONTENT_AUDIO_TYPE_X_ALAW : HTTP_E_MSG_CONTENT_AUDIO_TYPE_ALAW;
    case MEDIA_E_AUDIO_CODING_G722:
      return HTTP_E_MSG_CONTENT_AUDIO_TYPE_G722;
    case MEDIA_E_AUDIO_CODING_MP2:
    case MEDIA_E_AUDIO_CODING_MP3:
      return HTTP_E_MSG_CONTENT_AUDIO_TYPE_MPEG;
    case MEDIA_E_AUDIO_CODING_OPUS:
      return HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM;
    default:
      return MEDIA_NOT_SET;
  }
}
