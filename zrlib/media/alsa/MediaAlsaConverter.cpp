// The format converter of the device streams: see MediaAlsaConverter.h.
#include "zrlib/media/alsa/MediaAlsaConverter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/media/media/MediaFormat.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

AVSampleFormat AvFormatOf(int32_t f) {
  switch (f) {
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return AV_SAMPLE_FMT_S16;
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return AV_SAMPLE_FMT_S32;
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      return AV_SAMPLE_FMT_FLT;
    default:  // S8 (unsigned in the resampler), S24 (packed) and DOUBLE are not converted
      return AV_SAMPLE_FMT_NONE;
  }
}

bool LayoutOf(const MEDIA_S_AUDIO_FORMAT& f, AVChannelLayout* out) {
  int channels = MediaAudioLayoutChannels(f.ChannelLayout);
  if (channels <= 0) return false;
  av_channel_layout_default(out, channels);
  return true;
}

bool Equal(const MEDIA_S_AUDIO_FORMAT& a, const MEDIA_S_AUDIO_FORMAT& b) {
  return a.SampleFormat == b.SampleFormat && a.ChannelLayout == b.ChannelLayout && a.SampleRate == b.SampleRate;
}

}  // namespace

MediaAlsaConverter::~MediaAlsaConverter() {
  Reset();
}

int MediaAlsaConverter::Setup(const MEDIA_S_AUDIO_FORMAT& from, const MEDIA_S_AUDIO_FORMAT& to) {
  Reset();
  OutFrame = MediaAudioFormatFrameBytes(&to);
  if (Equal(from, to)) return 0;
  AVChannelLayout inLayout, outLayout;
  AVSampleFormat inFormat = AvFormatOf(from.SampleFormat), outFormat = AvFormatOf(to.SampleFormat);
  if (inFormat == AV_SAMPLE_FMT_NONE || outFormat == AV_SAMPLE_FMT_NONE || !LayoutOf(from, &inLayout) ||
      !LayoutOf(to, &outLayout) || from.SampleRate <= 0 || to.SampleRate <= 0)
    return -EINVAL;
  SwrContext* s = nullptr;
  int r = swr_alloc_set_opts2(&s, &outLayout, outFormat, to.SampleRate, &inLayout, inFormat, from.SampleRate, 0,
                              nullptr);
  if (r >= 0) r = swr_init(s);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (r < 0) {
    swr_free(&s);
    return r;
  }
  Swr = s;
  InFrame = MediaAudioFormatFrameBytes(&from);
  InRate = from.SampleRate;
  OutRate = to.SampleRate;
  return 0;
}

void MediaAlsaConverter::Reset() {
  if (Swr) swr_free(&Swr);
  InLen = OutLen = OutRead = 0;
  Error = 0;
}

void MediaAlsaConverter::Reserve(std::vector<uint8_t>& buffer, size_t bytes) {
  if (buffer.size() < bytes) buffer.resize(std::max(bytes, 2 * buffer.size()));
}

void MediaAlsaConverter::Put(const uint8_t* data, uint32_t n) {
  if (!Swr) {
    if (OutRead == OutLen) OutRead = OutLen = 0;
    Reserve(Out, OutLen + n);
    memcpy(Out.data() + OutLen, data, n);
    OutLen += n;
    return;
  }
  Reserve(In, InLen + n);
  memcpy(In.data() + InLen, data, n);
  InLen += n;
}

void MediaAlsaConverter::PutMess(KerMess* m) {
  StrmDataForEach(
      m, [](void* self, uint8_t* data, uint32_t n) { static_cast<MediaAlsaConverter*>(self)->Put(data, n); }, this);
}

void MediaAlsaConverter::Convert() {
  uint32_t frames = InFrame ? uint32_t(InLen / InFrame) : 0;
  if (!frames) return;
  int room = swr_get_out_samples(Swr, int(frames));
  if (room <= 0) return;
  if (OutRead) {  // keep the unread output at the front
    memmove(Out.data(), Out.data() + OutRead, OutLen - OutRead);
    OutLen -= OutRead;
    OutRead = 0;
  }
  Reserve(Out, OutLen + size_t(room) * OutFrame);
  uint8_t* out = Out.data() + OutLen;
  const uint8_t* in = In.data();
  int made = swr_convert(Swr, &out, room, &in, int(frames));
  if (made < 0) {
    Error = made;
    return;
  }
  OutLen += size_t(made) * OutFrame;
  size_t used = size_t(frames) * InFrame;
  memmove(In.data(), In.data() + used, InLen - used);
  InLen -= used;
}

int64_t MediaAlsaConverter::Available(uint32_t room) {
  if (Swr) Convert();
  if (Error) return Error;
  size_t ready = OutLen - OutRead;
  if (ready > room) ready = room;
  if (OutFrame) ready -= ready % OutFrame;
  return int64_t(ready);
}

uint32_t MediaAlsaConverter::Read(uint8_t* dst, uint32_t n) {
  size_t ready = OutLen - OutRead;
  if (n > ready) n = uint32_t(ready);
  memcpy(dst, Out.data() + OutRead, n);
  OutRead += n;
  if (OutRead == OutLen) OutRead = OutLen = 0;
  return n;
}
