// The format mappings between the media formats and FFmpeg's, time conversions, 24-bit expansion
// and the windows the codec element asks of its senders.
#include <gtest/gtest.h>

#include "zrlib/media/ffmpeg/MediaFfmpeg.h"

namespace {

MEDIA_S_AUDIO_FORMAT Format(int32_t layout, int32_t sample, int32_t rate = 48000) {
  return MEDIA_S_AUDIO_FORMAT{sample, layout, rate};
}

TEST(MediaFfmpegMapping, LayoutsSampleFormatsAndCodecs) {
  EXPECT_EQ(MediaFfmpegLayoutMask(MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO), 4u);
  EXPECT_EQ(MediaFfmpegLayoutMask(MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO), 3u);
  EXPECT_EQ(MediaFfmpegLayoutMask(MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1), 1551u);
  EXPECT_EQ(MediaFfmpegLayoutMask(7), 0u);
  struct {
    MEDIA_S_AUDIO_FORMAT format;
    int32_t av;
  } formats[] = {
      {Format(MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_S8), AV_SAMPLE_FMT_U8},
      {Format(MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16), AV_SAMPLE_FMT_S16},
      {Format(MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO, MEDIA_E_SAMPLE_FORMAT_FLOAT), AV_SAMPLE_FMT_FLTP},
      {Format(MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_THEATER_5_1, MEDIA_E_SAMPLE_FORMAT_S32), AV_SAMPLE_FMT_S32P},
      {Format(MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_DOUBLE), AV_SAMPLE_FMT_DBL},
      {Format(MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_S24), -1},
  };
  for (auto& f : formats) EXPECT_EQ(MediaFfmpegSampleFmt(&f.format), f.av) << f.format.SampleFormat;
  EXPECT_EQ(MediaFfmpegFromSampleFmt(AV_SAMPLE_FMT_FLTP), MEDIA_E_SAMPLE_FORMAT_FLOAT);
  EXPECT_EQ(MediaFfmpegFromSampleFmt(AV_SAMPLE_FMT_S64), -1);
  EXPECT_EQ(MediaFfmpegCodecId(MEDIA_E_AUDIO_CODING_G722), 69660);
  EXPECT_EQ(MediaFfmpegCodecId(MEDIA_E_AUDIO_CODING_VORBIS), 86021);
  EXPECT_EQ(MediaFfmpegCodecId(MEDIA_E_AUDIO_CODING_OPUS), 0);
  EXPECT_EQ(MediaFfmpegOpenError(AVERROR(ENOENT)), MEDIA_FFMPEG_FILE_DOES_NOT_EXIST);
  EXPECT_EQ(MediaFfmpegOpenError(AVERROR_INVALIDDATA), MEDIA_FFMPEG_TRANSPORT_FAILED);
}

TEST(MediaFfmpegMapping, TimeConversionsSaturateInsteadOfWrapping) {
  AVRational tb{1, 44100};
  EXPECT_EQ(MediaFfmpegTsToMs(tb, 44100), 1000);
  EXPECT_EQ(MediaFfmpegTsToMs(tb, -44100), -1000);
  EXPECT_EQ(MediaFfmpegTsToMs(tb, INT64_MAX / 2), INT32_MAX);
  EXPECT_EQ(MediaFfmpegTsToMs(tb, INT64_MIN / 2), INT32_MIN);
  EXPECT_EQ(MediaFfmpegMsToTs(tb, 1000), 44100);
  EXPECT_EQ(MediaFfmpegMsToTs(AVRational{1, 14112000}, 30000), 423360000);
  EXPECT_EQ(MediaFfmpegMsToTs(AVRational{1, INT32_MAX}, INT64_MAX), INT64_MAX);
}

TEST(MediaFfmpegMapping, S24SamplesBecomeLeftAlignedS32) {
  const uint8_t in[] = {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80};
  int32_t out[3];
  MediaFfmpegS24ToS32(out, in, 3);
  EXPECT_EQ(out[0], 0x03020100);
  EXPECT_EQ(out[1], -256);
  EXPECT_EQ(out[2], INT32_MIN);
}

TEST(MediaFfmpegMapping, CodecWindowsFollowTheBitRate) {
  // MP2 at 48 kHz S16 stereo, 128 kbit/s: frames of 4608 bytes; a PCM window of 960 bytes.
  EXPECT_EQ(MediaFfmpegPcmWindow(48000, 4, 4608, 128000, 960), 13824u);
  // A small result still allows two frames.
  EXPECT_EQ(MediaFfmpegPcmWindow(48000, 4, 4608, 128000, 10), 9216u);
  // A decoder at 48 kHz S16 stereo with a coded window of 3840 bytes.
  EXPECT_EQ(MediaFfmpegCodedWindow(48000, 4, 3840), 960u);
  // Configurations that cannot give a window leave the sender's as it is.
  EXPECT_EQ(MediaFfmpegPcmWindow(48000, 4, 4608, 0, 960), 0u);
  EXPECT_EQ(MediaFfmpegPcmWindow(48000, 4, 0, 128000, 960), 0u);
  EXPECT_EQ(MediaFfmpegCodedWindow(48000, 0, 3840), 0u);
}

}  // namespace
