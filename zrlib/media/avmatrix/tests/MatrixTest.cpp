// The matrix's pure rules: the tick period from packet durations and the formats an endpoint takes.
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/media/avmatrix/MediaAvMatrix.h"

namespace {

// The divisors behind the rows: 20 and 30 share 10, which stands. 3 and 4 share 1, as do 20, 30
// and 7, so both are raised to the floor of 5. An empty list must give 0, so the floor applies
// only when there is a packet.
TEST(MatrixPeriod, IsTheCommonDivisorOfThePacketsButNeverBelowFiveMilliseconds) {
  struct Case {
    const char* name;
    std::vector<int32_t> packets;
    int32_t period;
  } cases[] = {
      {"20 and 30 ms", {20, 30}, 10},
      {"3 and 4 ms", {3, 4}, 5},
      {"one of 20 ms", {20}, 20},
      {"20, 30 and 7 ms", {20, 30, 7}, 5},
      {"none", {}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.period, MediaAvEndpointPeriod(c.packets.data(), uint32_t(c.packets.size()))) << c.name;
}

TEST(MatrixFormat, TakesSixteenBitMonoOrStereoAtTheListedRatesOnly) {
  // Each rejected row differs from an acceptable format in one property (rate, sample format,
  // layout or type), so a failure points at the check that broke.
  struct Case {
    const char* name;
    MEDIA_S_FORMAT format;
    bool accepted, stereo;
  } cases[] = {
      {"S16 mono 8 kHz", {MEDIA_E_TYPE_AUDIO, {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000}}, true, false},
      {"S16 stereo 48 kHz", {MEDIA_E_TYPE_AUDIO, {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000}}, true, true},
      {"96 kHz", {MEDIA_E_TYPE_AUDIO, {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 96000}}, false, false},
      {"S24", {MEDIA_E_TYPE_AUDIO, {MEDIA_E_SAMPLE_FORMAT_S24, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000}}, false, false},
      {"5.1", {MEDIA_E_TYPE_AUDIO, {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1, 48000}}, false, false},
      {"not audio", {1, {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000}}, false, false},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a stereo result cannot carry over into the next row; rejected
    // formats must leave it false.
    bool stereo = false;
    EXPECT_EQ(c.accepted, MediaAvFormatAccepted(&c.format, &stereo)) << c.name;
    EXPECT_EQ(c.stereo, stereo) << c.name;
  }
}

}  // namespace
