// The access point's messages: commands from a CONTROL_REQ, reports, line-side data and event
// messages, and PBX-side audio the generators write over in place.
#include <cmath>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/pbx/MediaPbxApMess.h"
#include "zrlib/media/pbx/tests/PbxFixture.h"

namespace {

// Builds a request with one MFT command field and, when digits are given, a data field beside it.
// The caller owns the message and releases it after MediaApControl.
KerMess* Command(KER_T_HANDLE user, int32_t mode, int32_t cmd, const char* digits = nullptr) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 64);
  const CDRI3_S_MEDIA_PBX_AP_MFT_CMD c{CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, mode, cmd};
  KerMessAddIe(&m, &c, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD, sizeof c);
  // The length leaves out the terminating zero, so "1" travels as a single byte.
  if (digits) KerMessAddIe(&m, digits, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA, uint32_t(std::strlen(digits)));
  // The access point files its objects and reports under this handle: a START from 77 is read back
  // later with Digits(77).
  m->SrcHandle = user;
  return m;
}

// A data message of the samples.
KerMess* Data(const std::vector<int16_t>& samples) {
  // Two bytes per sample plus 64 spare: 160 samples ask for 384 bytes.
  KerMess* m = StrmDataMessAlloc(uint32_t(samples.size() * 2 + 64));
  std::memcpy(StrmDataAppend(&m, uint32_t(samples.size() * 2)), samples.data(), samples.size() * 2);
  return m;
}

// Only the record goes in, because get() already points past the 8-byte header that EventField
// puts in front of it.
KerMess* EventMess(int32_t appearance, int32_t code) {
  KerMess* m = StrmDataMessAlloc(64);
  EventField field(appearance, code);
  KerMessAddIe(&m, field.get(), MEDIA_IE_PBX_EVENT, sizeof(MEDIA_S_PBX_EVENT));
  return m;
}

}  // namespace

// One access point lives through the whole sequence, so each step builds on the state the last one
// left. The final "8#" holds one digit heard from tones and one signalled by an event.
TEST(MediaPbxApMess, CommandsReportsAndLineSideMessages) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_DET_INBAND | MEDIA_B_PBX_DTMF_MODE_DET_EVENT);
  KerMess* start = Command(77, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START);
  EXPECT_EQ(MediaApControl(&r.ap, start), 1);
  KerMessRelease(start);
  // A request without any command field is refused with 0.
  KerMess* empty = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 0);
  EXPECT_EQ(MediaApControl(&r.ap, empty), 0);
  KerMessRelease(empty);

  // The pair of '8' (852 + 1336 Hz) for 60 ms in 20 ms data messages, then silence.
  std::vector<int16_t> audio(1600, 0);
  // 480 samples are 60 ms at 8 kHz. The two sines together peak below 16000, well inside int16_t,
  // and the remaining 1120 samples stay silent so that the digit can end.
  for (int i = 0; i < 480; i++)
    audio[i] = int16_t(8000 * (std::sin(2 * M_PI * 852 * i / 8000) + std::sin(2 * M_PI * 1336 * i / 8000)));
  // 1600 samples make exactly ten messages of 160, so the end iterator never runs past the buffer.
  for (size_t pos = 0; pos < audio.size(); pos += 160) {
    KerMess* m = Data(std::vector<int16_t>(audio.begin() + pos, audio.begin() + pos + 160));
    MediaApLineMess(&r.ap, m);
    KerMessRelease(m);
  }
  // A telephone event for '#', then a lost stream in the middle of the next one.
  KerMess* begin = EventMess(MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 11);
  MediaApLineMess(&r.ap, begin);
  KerMessRelease(begin);
  // These 400 samples put 50 ms between BEGIN and END. The event needs that time to count as a
  // digit, since one that is too short is not reported.
  KerMess* ticks = Data(std::vector<int16_t>(400, 0));
  MediaApLineMess(&r.ap, ticks);
  KerMessRelease(ticks);
  KerMess* end = EventMess(MEDIA_E_PBX_EVENT_APPEARANCE_END, 11);
  MediaApLineMess(&r.ap, end);
  KerMessRelease(end);
  // No audio follows this BEGIN before the loss, so digit 3 is still open when the stream report
  // arrives.
  KerMess* again = EventMess(MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 3);
  MediaApLineMess(&r.ap, again);
  KerMessRelease(again);
  KerMess* lost = StrmDataMessAlloc(64);
  const MEDIA_S_STREAM_REPORT report{MEDIA_E_STREAM_REPORT_EVENT_LOST, 0, 0};
  KerMessAddIe(&lost, &report, MEDIA_IE_STREAM_REPORT, sizeof report);
  MediaApLineMess(&r.ap, lost);
  KerMessRelease(lost);
  // The loss closes the open event digit without reporting it, which is why no 3 follows "8#".
  EXPECT_FALSE(r.ap.EventDigitOn);
  EXPECT_EQ(r.Digits(77), "8#");

  // A report as it goes to the user.
  const CDRI3_S_MEDIA_PBX_AP_MFT_CMD cmd{CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR,
                                         CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA};
  // The length is passed on its own, and the returned message belongs to the caller, who releases
  // it below.
  KerMess* out = MediaApReportMess(&cmd, "8", 1);
  EXPECT_EQ(out->Id, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ);
  const auto* sent = static_cast<const CDRI3_S_MEDIA_PBX_AP_MFT_CMD*>(KerMessFindIe(out, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD));
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->Cmd, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA);
  void* digit = KerMessFindIe(out, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA);
  ASSERT_NE(digit, nullptr);
  // The field holds one byte and no terminator, so the digit is read as a char and not as a
  // string.
  EXPECT_EQ(KerIeHeader(digit)->Len, 1);
  EXPECT_EQ(*static_cast<const char*>(digit), '8');
  KerMessRelease(out);
}

// MediaApPbxMess returns 0 for a message that goes on and 1 for one that is held back. The same
// event code is sent before and during generation to show both answers.
TEST(MediaPbxApMess, GeneratorsWriteOverThePbxSideAudioAndHoldItsEventsBack) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  KerMess* held = EventMess(MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 4);
  // Nothing is being generated yet, so this BEGIN passes.
  EXPECT_EQ(MediaApPbxMess(&r.ap, held), 0);
  KerMessRelease(held);
  KerMess* start = Command(5, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START);
  KerMess* data = Command(5, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, "1");
  // START comes first and creates the generator for user 5; DATA then hands it the digit and sets
  // it running.
  MediaApControl(&r.ap, start);
  MediaApControl(&r.ap, data);
  KerMessRelease(start);
  KerMessRelease(data);
  KerMess* during = EventMess(MEDIA_E_PBX_EVENT_APPEARANCE_CONTINUED, 4);
  EXPECT_EQ(MediaApPbxMess(&r.ap, during), 1);
  KerMessRelease(during);

  // 1040 samples of PBX audio: 520 of tone, then 520 of silence, written in place.
  KerMess* audio = Data(std::vector<int16_t>(1040, 777));
  EXPECT_EQ(MediaApPbxMess(&r.ap, audio), 0);
  std::vector<int16_t> written(1040);
  // Lengths here are in bytes: 1040 samples are 2080.
  ASSERT_EQ(StrmDataPeek(audio, written.data(), 2080), 2080u);
  KerMessRelease(audio);
  // Sample 519 is the last of the tone. The marker 777 shows whether the generator wrote over a
  // place, as silence would not differ from untouched zeros.
  EXPECT_NE(written[519], 777);
  EXPECT_NE(written[100], 0);
  for (size_t i = 520; i < 1040; i++) ASSERT_EQ(written[i], 0) << i;
  // The digit used up exactly 1040 samples, so the generator finds nothing left only when more
  // audio comes. This extra message brings the CONF.
  KerMess* rest = Data(std::vector<int16_t>(100, 777));
  MediaApPbxMess(&r.ap, rest);
  KerMessRelease(rest);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].User, 5u);
  EXPECT_EQ(r.reports[0].Cmd.Cmd, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF);
}

// A switch channel's single digit (CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD without a command) plays on
// the sender's generator like a DATA of one digit; a field too short for the record is refused.
TEST(MediaPbxApMess, ASingleDigitCommandPlaysOnTheSendersGenerator) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  KerMess* bad = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 32);
  // One byte is shorter than the record, so the field is refused before any digit is played.
  KerMessAddIe(&bad, "1", CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD, 1);
  EXPECT_EQ(MediaApControl(&r.ap, bad), 0);
  KerMessRelease(bad);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 32);
  const CDRI3_S_MEDIA_PBX_AP_DTMF_GEN_CMD digit{'1', 100};
  KerMessAddIe(&m, &digit, CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD, sizeof digit);
  m->SrcHandle = 9;
  // No START was sent for user 9, yet the command is accepted and its CONF names that user.
  EXPECT_EQ(MediaApControl(&r.ap, m), 1);
  KerMessRelease(m);
  // 65 ms of tone (520 samples), 65 ms of silence, then the CONF.
  KerMess* audio = Data(std::vector<int16_t>(1140, 777));
  // 1140 samples are 520 of tone, 520 of pause and 100 more, so the end of the digit is reached
  // within this one message and no second one is needed for the CONF.
  MediaApPbxMess(&r.ap, audio);
  std::vector<int16_t> written(1140);
  ASSERT_EQ(StrmDataPeek(audio, written.data(), 2280), 2280u);
  KerMessRelease(audio);
  // Sample 100 lies in the tone, so it is neither marker nor silence; sample 800 lies in the
  // pause, which runs from 520 to 1039.
  EXPECT_NE(written[100], 777);
  EXPECT_NE(written[100], 0);
  EXPECT_EQ(written[800], 0);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].User, 9u);
  EXPECT_EQ(r.reports[0].Cmd.Mode, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR);
  EXPECT_EQ(r.reports[0].Cmd.Cmd, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF);
}

// Each refused row differs from the configured format in a single property, so a failing name
// tells which comparison went wrong.
TEST(ApFormatCheck, AnActivationPassesOnlyWithTheConfiguredFormatOrNone) {
  MEDIA_S_AUDIO_FORMAT configured;
  MediaAudioFormatSet(&configured, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, 8000);
  struct Case {
    const char* name;
    int32_t layout, sample, rate;  // rate 0: no stream properties at all
    bool passes;
  } cases[] = {
      {"same", MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, 8000, true},
      {"16 kHz", MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, 16000, false},
      {"stereo", MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_S16, 8000, false},
      {"S32", MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S32, 8000, false},
      {"none announced", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_XFER, 0, 128);
    // With rate 0 the message carries no stream properties, and an activation that announces no
    // format has to pass.
    if (c.rate) {
      MEDIA_S_AUDIO_FORMAT f;
      MediaAudioFormatSet(&f, c.layout, c.sample, c.rate);
      MediaStreamPropsAdd(&m, f, MEDIA_E_CLOCK_MODE_OFF, -1);
    }
    EXPECT_EQ(c.passes, MediaApFormatMatches(configured, m)) << c.name;
    KerMessRelease(m);
  }
}
