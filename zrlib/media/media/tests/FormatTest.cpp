// Audio format helpers: table lookups, ms/byte arithmetic, comparisons, SDP and HTTP mappings.
#include <gtest/gtest.h>

#include <cstring>

#include "zrlib/media/media/MediaFormat.h"

namespace {

// Nearly every test builds its input here, so the values under test come from MediaAudioFormatSet
// and not from fields written by hand.
MEDIA_S_AUDIO_FORMAT Fmt(int32_t layout, int32_t sampleFormat, int32_t rate) {
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, layout, sampleFormat, rate);
  return f;
}

constexpr int32_t kMono = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, kStereo = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
constexpr int32_t kS16 = MEDIA_E_SAMPLE_FORMAT_S16;

TEST(MediaFormat, TablesGiveZeroOutsideTheirRange) {
  // The index is shifted by one so that layout -1 lands on entry 0; the first and the last two
  // entries probe just outside the valid range 0..4.
  const int32_t channels[] = {0, 1, 2, 6, 2, 6, 0, 0};  // layouts -1..6
  for (int32_t layout = -1; layout <= 6; ++layout)
    EXPECT_EQ(channels[layout + 1], MediaAudioLayoutChannels(layout)) << layout;
  EXPECT_EQ(1, MediaAudioLayoutIsPlanar(MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO));
  EXPECT_EQ(0, MediaAudioLayoutIsPlanar(kStereo));
  EXPECT_EQ(0, MediaAudioLayoutIsPlanar(-1));
  // Shifted by one in the same way: formats 0..5 have a size, and -1 and 6 must give 0.
  const int32_t bytes[] = {0, 1, 2, 3, 4, 4, 8, 0};  // sample formats -1..6
  for (int32_t f = -1; f <= 6; ++f) EXPECT_EQ(bytes[f + 1], MediaSampleFormatBytes(f)) << f;

  // Only the layout is invalid. It has 0 channels, so a frame has 0 bytes, although S16 and 8000
  // are usable by themselves.
  MEDIA_S_AUDIO_FORMAT unset = Fmt(-1, kS16, 8000);
  EXPECT_EQ(0u, MediaAudioFormatFrameBytes(&unset));
  EXPECT_EQ(0u, MediaAudioFormatBytesForMs(&unset, 20));
  EXPECT_EQ(0, MediaAudioFormatIsSet(&unset));
  EXPECT_EQ(0, MediaAudioFormatMsForBytes(&unset, 320));  // no division by zero
}

TEST(MediaFormat, MillisecondsAndBytes) {
  MEDIA_S_AUDIO_FORMAT narrow = Fmt(kMono, kS16, 8000);
  MEDIA_S_AUDIO_FORMAT cd = Fmt(kStereo, kS16, 44100);
  MEDIA_S_AUDIO_FORMAT odd = Fmt(kMono, kS16, 11025);
  // 8000 Hz for 20 ms is 160 frames of 2 bytes.
  EXPECT_EQ(320u, MediaAudioFormatBytesForMs(&narrow, 20));
  EXPECT_EQ(1764u, MediaAudioFormatBytesForMs(&cd, 10));
  EXPECT_EQ(22u, MediaAudioFormatBytesForMs(&odd, 1));  // 11 whole frames, never 11.025
  // Samples are counted per channel: stereo gives 441 here, not 882.
  EXPECT_EQ(441, MediaAudioFormatSamplesForMs(&cd, 10));
  EXPECT_EQ(20, MediaAudioFormatMsForBytes(&narrow, 320));
  // 10 ms are 1764 bytes; the 3 bytes left over are less than one 4-byte frame and add no time.
  EXPECT_EQ(10, MediaAudioFormatMsForBytes(&cd, 1767));  // truncated
}

TEST(MediaFormat, ConvertBytesKeepsWholeFramesAndDoesNotWrap) {
  MEDIA_S_AUDIO_FORMAT from = Fmt(kMono, kS16, 8000);
  MEDIA_S_AUDIO_FORMAT to = Fmt(kStereo, kS16, 48000);
  // 320 bytes are 160 mono frames, or 20 ms; at 48 kHz that is 960 frames of 4 bytes. The last
  // argument caps the result, and here it is out of reach.
  EXPECT_EQ(3840u, MediaAudioFormatConvertBytes(&from, &to, 320, 10000));
  EXPECT_EQ(1000u, MediaAudioFormatConvertBytes(&from, &to, 320, 1000));
  EXPECT_EQ(1000u, MediaAudioFormatConvertBytes(&from, &to, 320, 1003));  // 250 whole frames
  // 100 s of 8 kHz mono to 48 kHz: frames x rate passes 2^32, the result must not wrap.
  uint32_t big = MediaAudioFormatConvertBytes(&from, &to, 1600000, 0xFFFFFFFFu);
  // 800000 frames x 48000 is 38.4 billion, so the product needs 64 bits; divided by 8000 it leaves
  // 4800000 frames of 4 bytes.
  EXPECT_EQ(19200000u, big);
}

TEST(MediaFormat, ComparisonsOrderFieldByField) {
  // The two fields pull in opposite directions: mono sorts below stereo but S16 above S8, so a
  // negative result proves that the layout decides first.
  MEDIA_S_AUDIO_FORMAT a = Fmt(kMono, kS16, 8000), b = Fmt(kStereo, MEDIA_E_SAMPLE_FORMAT_S8, 8000);
  EXPECT_LT(MediaAudioFormatCompare(&a, &b), 0);  // layout before sample format
  EXPECT_EQ(0, MediaAudioFormatCompare(&a, &a));
  MEDIA_S_AUDIO_CODEC_FORMAT x, y;
  MediaCodecFormatFromFormat(&x, &a, MEDIA_E_AUDIO_CODING_PCM);
  // A plain format carries neither bit rate nor packet time, so both stay at the unset value -1.
  EXPECT_EQ(-1, x.BitRate);
  EXPECT_EQ(-1, x.PacketTime);
  // With all other fields copied, the packet time alone decides the comparisons below.
  y = x;
  x.PacketTime = 200000;
  y.PacketTime = 200000 + (int64_t{1} << 40);  // a 32-bit difference would be 0
  EXPECT_EQ(-1, MediaCodecFormatCompare(&x, &y));
  EXPECT_EQ(1, MediaCodecFormatCompare(&y, &x));
  EXPECT_EQ(0, MediaCodecFormatCompare(&x, &x));

  MEDIA_S_AUDIO_CODEC_FORMAT cleared;
  MediaCodecFormatClear(&cleared);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&cleared);
  // All bytes 0xFF make each signed field read as -1, the same unset value that a failed SDP
  // conversion leaves.
  for (size_t i = 0; i < sizeof cleared; ++i) ASSERT_EQ(0xFF, bytes[i]) << i;
}

// An SDP_IE_CODEC group built in a kernel message.
struct SdpCodec {
  // The declaration order matters: group's initializer uses m, and members are initialized in the
  // order they are declared. The destructor releases m, so a test may use group only while its
  // SdpCodec is in scope.
  KerMess* m = KerMessAlloc(256);
  void* group = KerMessAddIe(&m, nullptr, SDP_IE_CODEC, 0);
  SdpCodec(int32_t id, int32_t clockRate, int32_t channels, int32_t ptime = -1) {
    // The attribute takes ptime before the clock rate, unlike the constructor's parameters. A
    // ptime of -1 means that the SDP names none.
    SDP_S_CODEC_ATTRIB a{id, SDP_E_MEDIA_AUDIO, 96, ptime, clockRate, channels};
    KerMessAddChildIe(&m, &group, &a, SDP_IE_RTP_CODEC_ATTRIB, sizeof a);
  }
  void Opus(SDP_S_RTP_OPUS_ATTRIB o) { KerMessAddChildIe(&m, &group, &o, SDP_IE_RTP_OPUS_ATTRIB, sizeof o); }
  ~SdpCodec() { KerMessRelease(m); }
};

TEST(MediaFormat, CodecFormatFromSdp) {
  MEDIA_S_AUDIO_CODEC_FORMAT cf;
  {
    // Without an Opus attribute the defaults apply: mono, 64000 bit/s and 20 ms, which is 200000
    // because packet times count 10000 per millisecond.
    SdpCodec opus(SDP_E_RTP_CODEC_OPUS, 48000, 2);
    ASSERT_EQ(1, MediaCodecFormatFromSdp(&cf, opus.group));
    EXPECT_EQ(MEDIA_E_AUDIO_CODING_OPUS, cf.Coding);
    EXPECT_EQ(kS16, cf.Base.SampleFormat);
    EXPECT_EQ(kMono, cf.Base.ChannelLayout);  // the 2 of every Opus entry is ignored
    EXPECT_EQ(48000, cf.Base.SampleRate);
    EXPECT_EQ(64000, cf.BitRate);
    EXPECT_EQ(200000, cf.PacketTime);
    // Added to the same group, the attribute overrides the defaults on the second conversion:
    // 16000 becomes the sample rate, 32000 the bit rate, and mono turns into stereo.
    opus.Opus({16000, 0, 32000, 1, 0, 0, 0, 0});
    ASSERT_EQ(1, MediaCodecFormatFromSdp(&cf, opus.group));
    EXPECT_EQ(kStereo, cf.Base.ChannelLayout);
    EXPECT_EQ(16000, cf.Base.SampleRate);
    EXPECT_EQ(32000, cf.BitRate);
  }
  {
    // SDP gives G.722 an RTP clock of 8000 although the audio is sampled at 16000, so the clock
    // rate must not be copied. The ptime of 30 ms becomes 300000.
    SdpCodec g722(SDP_E_RTP_CODEC_G722, 8000, 1, 30);
    ASSERT_EQ(1, MediaCodecFormatFromSdp(&cf, g722.group));
    EXPECT_EQ(16000, cf.Base.SampleRate);
    EXPECT_EQ(300000, cf.PacketTime);
  }
  {
    // A clock rate of 0 falls back to 44100, while the channel count is honoured, unlike for Opus.
    SdpCodec l16(SDP_E_RTP_CODEC_L16, 0, 2);
    ASSERT_EQ(1, MediaCodecFormatFromSdp(&cf, l16.group));
    EXPECT_EQ(44100, cf.Base.SampleRate);
    EXPECT_EQ(kStereo, cf.Base.ChannelLayout);
  }
  {
    // Telephone events are no audio coding. cf still holds the L16 result here, so the -1 values
    // show that a failure clears it.
    SdpCodec dtmf(SDP_E_RTP_CODEC_TELEPHONE_EVENT, 8000, 1);
    EXPECT_EQ(0, MediaCodecFormatFromSdp(&cf, dtmf.group));
    EXPECT_EQ(-1, cf.Coding);
    EXPECT_EQ(-1, cf.PacketTime);
  }
}

TEST(MediaFormat, HttpAudioTypes) {
  // For PCM the sample format picks the type. G.711 has a type of its own only for 8 kHz mono:
  // u-law gives 19 there but 3 at 16 kHz, and A-law in stereo gives 4 instead of 20. A type of -1
  // means that no HTTP type fits, as for float PCM and FLAC.
  struct Row {
    const char* name;
    int32_t coding, sampleFormat, layout, rate, type;
  } rows[] = {
      {"pcm s8", MEDIA_E_AUDIO_CODING_PCM, MEDIA_E_SAMPLE_FORMAT_S8, kMono, 8000, 0},
      {"pcm s16", MEDIA_E_AUDIO_CODING_PCM, kS16, kStereo, 44100, 1},
      {"pcm s24", MEDIA_E_AUDIO_CODING_PCM, MEDIA_E_SAMPLE_FORMAT_S24, kMono, 48000, 2},
      {"pcm float", MEDIA_E_AUDIO_CODING_PCM, MEDIA_E_SAMPLE_FORMAT_FLOAT, kMono, 48000, -1},
      {"ulaw narrowband", MEDIA_E_AUDIO_CODING_G711_ULAW, kS16, kMono, 8000, 19},
      {"ulaw wideband", MEDIA_E_AUDIO_CODING_G711_ULAW, kS16, kMono, 16000, 3},
      {"alaw narrowband", MEDIA_E_AUDIO_CODING_G711_ALAW, kS16, kMono, 8000, 20},
      {"alaw stereo", MEDIA_E_AUDIO_CODING_G711_ALAW, kS16, kStereo, 8000, 4},
      {"g722", MEDIA_E_AUDIO_CODING_G722, kS16, kMono, 16000, 5},
      {"mp3", MEDIA_E_AUDIO_CODING_MP3, kS16, kStereo, 44100, 7},
      {"opus", MEDIA_E_AUDIO_CODING_OPUS, kS16, kMono, 48000, 16},
      {"flac", MEDIA_E_AUDIO_CODING_FLAC, kS16, kMono, 48000, -1},
  };
  for (const Row& r : rows) {
    MEDIA_S_AUDIO_FORMAT f = Fmt(r.layout, r.sampleFormat, r.rate);
    MEDIA_S_AUDIO_CODEC_FORMAT cf;
    MediaCodecFormatFromFormat(&cf, &f, r.coding);
    EXPECT_EQ(r.type, MediaCodecFormatToHttpAudioType(&cf)) << r.name;
  }
}

}  // namespace
