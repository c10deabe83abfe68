// The access point's bookkeeping: configuration, MFT commands, telephone events from the line, the
// suppression of detectors started during a digit, and events held back while digits are generated.
#include <cmath>

#include "zrlib/media/pbx/tests/PbxFixture.h"

namespace {

constexpr int32_t kDtmf = CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF;
constexpr int32_t kDetector = CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR;
constexpr int32_t kGenerator = CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR;

// The pair of '5' (770 + 1336 Hz) for ms, then ms of silence, at 8 kHz.
std::vector<int16_t> Five(int ms) {
  std::vector<int16_t> audio(size_t(ms) * 16, 0);
  for (int i = 0; i < ms * 8; i++)
    audio[i] = int16_t(8000 * (std::sin(2 * M_PI * 770 * i / 8000) + std::sin(2 * M_PI * 1336 * i / 8000)));
  return audio;
}

void FeedEvent(ApRecorder& r, int32_t code, int ms) {
  EventField begin(MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, code);
  MediaApLineEvent(&r.ap, begin.get());
  r.Feed(std::vector<int16_t>(size_t(ms) * 8, 0));
  EventField end(MEDIA_E_PBX_EVENT_APPEARANCE_END, code);
  MediaApLineEvent(&r.ap, end.get());
}

}  // namespace

TEST(MediaPbxAp, OpenRefusesAMissingConfigurationOrRateAndSizesTheAnalyser) {
  MediaPbxAp ap;
  const MediaApHost host{};
  MediaApInit(&ap, &host);
  EXPECT_EQ(MediaApOpen(&ap, nullptr), 0);
  const CDRI3_S_MEDIA_PBX_AP_CONFIG zero{{0, 0, 0}, MEDIA_B_PBX_DTMF_MODE_DET_INBAND};
  EXPECT_EQ(MediaApOpen(&ap, &zero), 0);
  MediaApDestroy(&ap);
  EXPECT_EQ(MediaApAnalyserSize(8000), 256u);
  EXPECT_EQ(MediaApAnalyserSize(16000), 512u);
  EXPECT_EQ(MediaApAnalyserSize(44100), 2048u);
  EXPECT_EQ(MediaApAnalyserSize(48000), 2048u);
}

TEST(MediaPbxAp, CommandsKeepOneObjectPerUserAndModeAndRefuseKindsWithoutObject) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_DET_INBAND | MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  EXPECT_EQ(r.StartDetector(1), 1);
  EXPECT_EQ(r.Command(1, CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_FSK, kDetector, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START), 1);
  EXPECT_EQ(r.ap.Objects[kDetector].size(), 1u);
  EXPECT_EQ(r.ap.AnalyserUsers, 1u);

  // No object kind: refused with a CONF report, nothing created.
  EXPECT_EQ(r.Command(2, CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_MFT, kDetector, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START), 0);
  EXPECT_EQ(r.Command(2, kDtmf, 7, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START), 0);
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.reports[0].Cmd.Cmd, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF);
  EXPECT_EQ(r.ap.Objects[kDetector].size(), 1u);

  // A generator stopped without a DATA command ends silently; one holding digits reports CONF.
  r.Command(3, kDtmf, kGenerator, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START);
  r.Command(3, kDtmf, kGenerator, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP);
  EXPECT_EQ(r.reports.size(), 2u);
  r.Command(4, kDtmf, kGenerator, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START);
  const std::string digits = "12";
  r.Command(4, kDtmf, kGenerator, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, &digits);
  EXPECT_EQ(r.ap.RunningGenerators, 1u);
  r.Command(4, kDtmf, kGenerator, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP);
  ASSERT_EQ(r.reports.size(), 3u);
  EXPECT_EQ(r.reports[2].User, 4u);
  EXPECT_EQ(r.reports[2].Cmd.Cmd, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF);
  EXPECT_EQ(r.ap.RunningGenerators, 0u);
  EXPECT_TRUE(r.ap.Objects[kGenerator].empty());

  // The detector's last user takes the analyser with it.
  r.Command(1, kDtmf, kDetector, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP);
  EXPECT_EQ(r.ap.Analyser, nullptr);
  EXPECT_EQ(r.ap.ConsumerCount, 0u);
}

TEST(MediaPbxAp, TelephoneEventsReportEachDigitOnceBesideItsTones) {
  // Event and tones together: one report; an event-only detector ends each digit with its event.
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_DET_INBAND | MEDIA_B_PBX_DTMF_MODE_DET_EVENT);
  r.StartDetector(1);
  EventField begin(MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 5);
  MediaApLineEvent(&r.ap, begin.get());
  const auto tone = Five(60);
  r.Feed(std::vector<int16_t>(tone.begin(), tone.begin() + 480));
  EventField end(MEDIA_E_PBX_EVENT_APPEARANCE_END, 5);
  MediaApLineEvent(&r.ap, end.get());
  r.Feed(std::vector<int16_t>(tone.begin() + 480, tone.end()));
  r.Feed(Five(60));  // the digit again, in-band only, after the first ended
  EXPECT_EQ(r.Digits(1), "55");

  ApRecorder events(MEDIA_B_PBX_DTMF_MODE_DET_EVENT);
  events.StartDetector(1);
  FeedEvent(events, 5, 50);
  FeedEvent(events, 5, 50);
  FeedEvent(events, 11, 20);  // shorter than the operational time
  FeedEvent(events, 12, 40);
  EXPECT_EQ(events.Digits(1), "55A");
  EXPECT_EQ(events.ap.SuppressionCount, 0u);
}

TEST(MediaPbxAp, ADetectorStartedDuringADigitStaysSilentUntilItEnds) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_DET_INBAND);
  r.StartDetector(1);
  const auto tone = Five(100);
  r.Feed(std::vector<int16_t>(tone.begin(), tone.begin() + 480));  // '5' reported to 1
  r.StartDetector(2);
  r.Feed(std::vector<int16_t>(tone.begin() + 480, tone.end()));
  r.Feed(Five(100));
  EXPECT_EQ(r.Digits(1), "55");
  EXPECT_EQ(r.Digits(2), "5");

  // A delay before STOP keeps the detector until it ran out; a detector started meanwhile stays
  // silent until the delay and every running digit are over.
  const uint32_t delay = 100;
  r.Command(2, kDtmf, kDetector, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DELAY, nullptr, &delay);
  r.Command(2, kDtmf, kDetector, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP);
  EXPECT_EQ(r.ap.Objects[kDetector].size(), 2u);
  r.StartDetector(3);
  r.Feed(Five(100));
  EXPECT_EQ(r.ap.Objects[kDetector].size(), 2u);  // 2 went once its delay ran out
  r.Feed(Five(100));
  EXPECT_EQ(r.Digits(1), "5555");
  EXPECT_EQ(r.Digits(2), "5");
  EXPECT_EQ(r.Digits(3), "5");
  EXPECT_EQ(r.ap.SuppressionCount, 0u);
}

TEST(MediaPbxAp, ALostStreamClearsTheEventDigitAndTheAnalyserHistory) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_DET_INBAND | MEDIA_B_PBX_DTMF_MODE_DET_EVENT);
  r.StartDetector(1);
  EventField begin(MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 3);
  MediaApLineEvent(&r.ap, begin.get());
  r.Feed(std::vector<int16_t>(80, 0));
  const auto tone = Five(20);
  r.Feed(std::vector<int16_t>(tone.begin(), tone.begin() + 160));
  MediaApLineResync(&r.ap);
  EXPECT_FALSE(r.ap.EventDigitOn);
  EXPECT_EQ(r.ap.CurrentEvent, nullptr);
  const auto* ring = static_cast<const double*>(r.ap.Analyser->Ring);
  for (uint32_t i = 0; i < r.ap.Analyser->Size; i++) ASSERT_EQ(ring[i], 0.0) << i;
  r.Feed(std::vector<int16_t>(800, 0));
  EXPECT_EQ(r.Digits(1), "");
}

TEST(MediaPbxAp, APbxEventIsHeldBackWhileDigitsAreGenerated) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  EventField begin(MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 9);
  EXPECT_EQ(MediaApPrimaryEvent(&r.ap, begin.get()), 0);  // passes while nothing is generated
  r.Command(1, kDtmf, kGenerator, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START);
  const std::string digits = "1";
  r.Command(1, kDtmf, kGenerator, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, &digits);
  ASSERT_EQ(r.lineEvents.size(), 1u);  // ended on the line before the first tone
  EXPECT_EQ(r.lineEvents[0].Appearance, MEDIA_E_PBX_EVENT_APPEARANCE_END);
  EventField continued(MEDIA_E_PBX_EVENT_APPEARANCE_CONTINUED, 9);
  EXPECT_EQ(MediaApPrimaryEvent(&r.ap, continued.get()), 1);  // held back
  std::vector<int16_t> audio(1040);
  for (int i = 0; i < 3; i++) MediaApMixGenerators(&r.ap, audio.data(), 2080);
  ASSERT_EQ(r.lineEvents.size(), 2u);  // begun again after the last digit
  EXPECT_EQ(r.lineEvents[1].Appearance, MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN);
  EXPECT_EQ(EventCodeOf(r.lineEvents[1]), 9);
  EXPECT_FALSE(r.ap.Generating);
}
