// Requests of the FFmpeg elements: see FfmpegKinds.h.
#include "zrlib/media/media/tool/FfmpegKinds.h"

#include <cstdlib>
#include <string>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/media/media/tool/TestEndpoint.h"

namespace mediagraph {

// Turns an FFmpeg element's configuration keys into the open request for that element.
// BuildFfmpegRequest picks a case by type. Each case starts the request with RequestWithMode,
// which hands back the envelope position env, then adds configuration items through slot and env.
// The codec types share BuildCodec, and the resampler and the codecs read their audio formats
// through FormatOf. No state is kept between calls: everything comes from the GraphElement or from
// the defaults written here.
const char* const kFileSourceUsage =
    "path=FILE [clock=sync period=20] [info=MS] [metadata=1] [autorun=0]\n"
    "      decodes a file (or URL) and plays it, paced by its own clock with clock=sync; reports play\n"
    "      positions every info ms and the file's ARTIST/TITLE/ALBUM with metadata=1";
const char* const kNetSourceUsage =
    "url=URL [protocol=http|https]\n"
    "      decodes a network stream as fast as its receiver takes it";
const char* const kResamplerUsage =
    "[rate=8000] [channels=1] [sample=S16] [planar=1] out_rate=R [out_channels=C] [out_sample=S] [mode=tx]\n"
    "      converts audio entering its primary side (format of the plain keys) into the out_ format\n"
    "      leaving its secondary side; with mode=tx from the secondary side (out_ keys) to the primary";
const char* const kCodecUsage =
    "mode=encode|decode [rate=8000] [channels=1] [sample=S16] [bitrate=64000] [sync=1]\n"
    "      encode: PCM into the primary side, packets out of the secondary; decode: packets into the\n"
    "      secondary side, PCM out of the primary (link CODEC.secondary / CODEC.primary)";

namespace {

// Reads one audio format from the keys that start with prefix, and takes whatever is not given
// from base. A rate that is not a number becomes 0 through strtol and is passed on unchecked.
MEDIA_S_AUDIO_FORMAT FormatOf(const GraphElement& e, const std::string& prefix, const MEDIA_S_AUDIO_FORMAT& base) {
  const std::string* s = e.Find(prefix + "sample");
  int32_t sample = s ? SampleFormatFromName(*s) : base.SampleFormat;
  const std::string* c = e.Find(prefix + "channels");
  int32_t layout = c ? LayoutForChannels(strtol(c->c_str(), nullptr, 10)) : base.ChannelLayout;
  // Planar is applied after the channel count because it swaps a layout already chosen. Only
  // stereo and 5.1 are swapped; with any other layout, such as mono, planar=1 changes nothing. A
  // planar layout inherited from base stays planar without the key.
  if (Number(e, (prefix + "planar").c_str(), 0) == 1) {
    if (layout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO) layout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO;
    if (layout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1) layout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_THEATER_5_1;
  }
  const std::string* r = e.Find(prefix + "rate");
  int32_t rate = r ? int32_t(strtol(r->c_str(), nullptr, 10)) : base.SampleRate;
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, layout, sample, rate);
  return f;
}

MEDIA_S_AUDIO_FORMAT DefaultFormat() {
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, 8000);
  return f;
}

// Starts a request and sets its transport mode. The returned env must be passed to the later
// StrmReqAddConfigItem and StrmReqAddConfigStr calls on the same slot, so that their items join
// this configuration.
void* RequestWithMode(KerMess** slot, int32_t type, uint32_t mode) {
  StrmReqInit(slot, type, 512);
  void* env = nullptr;
  StrmReqAddTransConfig(slot, &env)->Mode = mode;
  return env;
}

// Builds the request for every codec type. The type is tested before the direction, since G722 and
// Vorbis each have one configuration struct, while the remaining types share an MPEG encoder and
// an MPEG decoder struct.
bool BuildCodec(KerMess** slot, const GraphElement& e, int32_t type) {
  const std::string* m = e.Find("mode");
  // A missing mode means encode, and any word other than exactly "encode" selects decoding.
  bool encode = !m || *m == "encode";
  MEDIA_S_AUDIO_FORMAT f = FormatOf(e, "", DefaultFormat());
  int32_t bitRate = int32_t(Number(e, "bitrate", 64000));
  // Encoding opens the element as RX and decoding as TX, matching the directions in kCodecUsage:
  // packets leave the secondary side when encoding and enter it when decoding.
  void* env = RequestWithMode(slot, type, encode ? CDRI_E_MODE_RX : CDRI_E_MODE_TX);
  if (type == CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G722) {
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(
        StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG)));
    *c = CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG{f, MEDIA_E_AUDIO_CODING_G722, bitRate, 20};
  } else if (type == CDRI_E_TYPE_MEDIA_AUDIO_CODEC_VORBIS) {
    // This struct is given only the format, so bitrate and sync have no effect on a Vorbis
    // element.
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_VORBIS_DECODER_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_MEDIA_AUDIO_VORBIS_DECODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_VORBIS_DECODER_CONFIG)));
    c->Format = f;
  } else if (encode) {
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_MEDIA_AUDIO_MPEG_ENCODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG)));
    c->Format = f;
    c->BitRate = bitRate;
  } else {
    // MP2, MP3 and AAC decoders take no bit rate from the graph; a bitrate key is read above but
    // ends here unused.
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_MEDIA_AUDIO_MPEG_DECODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG)));
    c->Format = f;
    c->Flags = Number(e, "sync", 0) == 1 ? CDRI3_B_AUDIO_CODEC_MPEG_FLAGS_SYNCHRONIZE : 0;
  }
  return true;
}

}  // namespace

// Returns true once the request is filled, which does not mean the values were checked.
bool BuildFfmpegRequest(KerMess** slot, const GraphElement& e, int32_t type) {
  switch (type) {
    case CDRI_E_TYPE_MEDIA_AUDIO_FILE_SOURCE: {
      void* env = RequestWithMode(slot, type, CDRI_E_MODE_RX);
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG)));
      // Auto-run is on unless the key says otherwise, metadata is off unless asked for. With no
      // keys only AUTO_RUN is set; autorun=0 metadata=1 leaves only READ_METADATA.
      c->Flags = (Number(e, "autorun", 1) == 1 ? CDRI3_B_MEDIA_AUDIO_FILE_SOURCE_FLAGS_AUTO_RUN : 0) |
                 (Number(e, "metadata", 0) == 1 ? CDRI3_B_MEDIA_AUDIO_FILE_SOURCE_FLAGS_READ_METADATA : 0);
      const std::string* clock = e.Find("clock");
      // Only the exact word "sync" turns the clock on; a missing key or any other word gives OFF.
      c->ClockMode = clock && *clock == "sync" ? MEDIA_E_CLOCK_MODE_SYNC : MEDIA_E_CLOCK_MODE_OFF;
      c->Periodicity = int32_t(Number(e, "period", 20));
      c->PositionInfoTime = int32_t(Number(e, "info", 0));
      c->OutboundProxyId = 0;
      const std::string* path = e.Find("path");
      // A missing path still produces the item, with length 0, and the build succeeds. The fields
      // of c are all written before this call, which takes slot and env by address and may change
      // them.
      StrmReqAddConfigStr(slot, &env, CDRI3_IE_PATH, KerStrSliceOf(path ? path->c_str() : "", path ? uint32_t(path->size()) : 0));
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT: {
      void* env = RequestWithMode(slot, type, CDRI_E_MODE_RX);
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG)));
      const std::string* protocol = e.Find("protocol");
      // The protocol comes from its own key and is not derived from the url text. The comparison
      // is case-sensitive, so protocol=HTTPS selects HTTP.
      c->Protocol = protocol && *protocol == "https" ? MEDIA_E_SOURCE_PROTOCOL_HTTPS : MEDIA_E_SOURCE_PROTOCOL_HTTP;
      const std::string* url = e.Find("url");
      StrmReqAddConfigStr(slot, &env, CDRI3_IE_URL, KerStrSliceOf(url ? url->c_str() : "", url ? uint32_t(url->size()) : 0));
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_RESAMPLER: {
      const std::string* mode = e.Find("mode");
      void* env = RequestWithMode(slot, type, mode && *mode == "tx" ? CDRI_E_MODE_TX : CDRI_E_MODE_RX);
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_RESAMPLER_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_RESAMPLER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_RESAMPLER_CONFIG)));
      c->PrimaryFormat = FormatOf(e, "", DefaultFormat());
      // PrimaryFormat must be set first because it is the base here. With rate=16000 channels=2
      // out_rate=8000, the secondary side gets 8000 and keeps the two-channel layout and S16 of
      // the primary.
      c->SecondaryFormat = FormatOf(e, "out_", c->PrimaryFormat);
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G722:
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_MP2:
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_MP3:
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_AAC:
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_VORBIS:
      return BuildCodec(slot, e, type);
  }
  // Other types get here with slot untouched, so the caller can still build the request another
  // way.
  return false;
}

}  // namespace mediagraph
