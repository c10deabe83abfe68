/*
 * Checks the decoding of a 32-bit MPEG audio header and three ways of finding one in a byte
 * stream. The sync scan and the probe keep their progress in a struct of the caller, so a header
 * may be split over two calls. The filter in rewind mode instead returns the offset from which an
 * unfinished header has to be presented again. Within a test, later calls depend on the state that
 * the earlier ones left.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/media/rtp/MpegAudio.h"

namespace {

TEST(MpegAudioHeader, DecodesTheReferenceHeadersAndRefusesReservedValues) {
  struct Case {
    const char* name;
    uint32_t word;
    int valid;
    MpegAudioHeader want;
  } cases[] = {
      {"MPEG-1 layer III joint stereo", 0xFFFB9064, 1, {3, 3, 128000, 44100, 1152, 417, 1, 0}},
      {"MPEG-2 layer III single channel", 0xFFF390C4, 1, {2, 3, 80000, 22050, 576, 261, 3, 0}},
      {"MPEG-1 layer II padded", 0xFFFD9264, 1, {3, 2, 160000, 44100, 1152, 523, 1, 0}},
      {"MPEG-1 layer I", 0xFFFF9064, 1, {3, 1, 288000, 44100, 384, 312, 1, 0}},
      {"MPEG-2.5 layer III 8 kHz", 0xFFE38804, 1, {0, 3, 64000, 8000, 576, 576, 0, 0}},
      {"bit-rate index 15", 0xFFFBF064, 0, {-1, 0, 0, 0, 0, 0, 0, 0}},
      {"bit-rate index 0 (free format)", 0xFFFB0064, 0, {-1, 0, 0, 0, 0, 0, 0, 0}},
      {"sample-rate index 3", 0xFFFB9C64, 0, {-1, 0, 0, 0, 0, 0, 0, 0}},
      {"reserved version", 0xFFEB9064, 0, {-1, 0, 0, 0, 0, 0, 0, 0}},
      {"layer bits 0", 0xFFF99064, 0, {-1, 0, 0, 0, 0, 0, 0, 0}},
      {"emphasis 2", 0xFFFB9066, 0, {-1, 0, 0, 0, 0, 0, 0, 0}},
      {"no sync", 0xFFDB9064, 0, {-1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    MpegAudioHeader h;
    EXPECT_EQ(MpegAudioHeaderDecode(&h, c.word), c.valid) << c.name;
    EXPECT_EQ(h.Version, c.want.Version) << c.name;
    // A refused word must leave Version at -1; the other fields are not compared then.
    if (!c.valid) continue;
    EXPECT_EQ(h.Layer, c.want.Layer) << c.name;
    EXPECT_EQ(h.BitRate, c.want.BitRate) << c.name;
    EXPECT_EQ(h.SampleRate, c.want.SampleRate) << c.name;
    EXPECT_EQ(h.FrameSamples, c.want.FrameSamples) << c.name;
    EXPECT_EQ(h.FrameBytes, c.want.FrameBytes) << c.name;
    EXPECT_EQ(h.Mode, c.want.Mode) << c.name;
  }
}

TEST(MpegAudioSync, FindsElevenOnesAtTheFirstSyncByteAndResumesAcrossBuffers) {
  const uint8_t bytes[] = {0x12, 0xFF, 0xFF, 0xFB, 0x90};
  MpegAudioSync s{};
  EXPECT_EQ(MpegAudioSyncScan(&s, bytes, 3), 3);
  // 0x12 does not count, the two 0xFF do. The sync begins at the first 0xFF, so the finished word
  // below is 0xFFFFFB90.
  EXPECT_EQ(s.State, 2);
  EXPECT_EQ(MpegAudioSyncScan(&s, bytes + 3, 2), 2);
  EXPECT_EQ(s.State, 4);
  EXPECT_EQ(s.Accumulator, 0xFFFFFB90u);
}

TEST(MpegAudioProbe, AcceptsTheFirstHeaderOrTwoWhenStartedAtMinusOne) {
  std::vector<uint8_t> stream = {0x00, 0x01, 0xFF, 0xFD, 0x92, 0x64};  // layer II
  stream.resize(6 + 523, 0);
  stream.insert(stream.end(), {0xFF, 0xFD, 0x90, 0x64});
  MpegAudioProbe p;
  MpegAudioProbeInit(&p, 0);
  int32_t used = 0;
  ASSERT_EQ(MpegAudioStreamProbe(&p, stream.data(), 4, &used), 0);  // ends mid-header
  // The first call took all four bytes and kept FF FD in the probe, so this one needs only 92 64.
  // The count in used covers a single call.
  ASSERT_EQ(MpegAudioStreamProbe(&p, stream.data() + used, int32_t(stream.size()) - used, &used), 1);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(p.Header.Layer, 2);

  MpegAudioProbeInit(&p, -1);
  EXPECT_EQ(MpegAudioStreamProbe(&p, stream.data(), int32_t(stream.size()) - 4, &used), 0) << "one header";
  EXPECT_EQ(MpegAudioStreamProbe(&p, stream.data() + used, 4, &used), 1) << "the second agrees";
  EXPECT_EQ(used, 4);
  stream[stream.size() - 2] = 0x94;  // 48 kHz: a second header that does not agree
  MpegAudioProbeInit(&p, -1);
  EXPECT_EQ(MpegAudioStreamProbe(&p, stream.data(), int32_t(stream.size()), &used), 0);
}

TEST(MpegAudioFilter, FindsAMatchingFrameOrRewindsToAnUnfinishedHeader) {
  MpegAudioFilter f;
  MpegAudioFilterInit(&f);
  f.Layer = 3;
  MpegAudioFilterSetRewind(&f);
  int found = -1;
  const uint8_t tail[] = {0x00, 0x00, 0xFF, 0xFB};
  // Bytes 2 and 3 could begin a header, so the scan stops in front of them.
  EXPECT_EQ(MpegAudioFilterFind(&f, tail, 4, &found), 2);
  EXPECT_EQ(found, 0);

  const uint8_t layer2Then3[] = {0xFF, 0xFD, 0x92, 0x64, 0x00, 0xFF, 0xFB, 0x90, 0x64, 0x00};
  EXPECT_EQ(MpegAudioFilterFind(&f, layer2Then3, 10, &found), 5);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(MpegAudioFilterFind(&f, layer2Then3, 4, &found), 0) << "a whole word that does not match";
  EXPECT_EQ(found, 0);
  // Without the flag the same tail counts as consumed, all 4 bytes.
  f.Flags &= ~MPEG_AUDIO_FILTER_REWIND;
  EXPECT_EQ(MpegAudioFilterFind(&f, tail, 4, &found), 4);
}

}  // namespace
