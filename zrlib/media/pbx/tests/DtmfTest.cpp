// The DTMF detector over PCMU-coded files made by sox, and the generator's audio and events; an
// independent decoder (multimon-ng) listens to the same files where its acceptance agrees with ours.
#include "zrlib/media/pbx/tests/PbxFixture.h"

namespace {

const double kRow[4] = {697, 770, 852, 941};
const double kColumn[4] = {1209, 1336, 1477, 1633};
const char kKeypad[] = "123A456B789C*0#D";

std::string DetectFile(SoxDir& sox, const std::string& file) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_DET_INBAND);
  EXPECT_EQ(r.StartDetector(7), 1);
  r.Feed(sox.Samples(file));
  return r.Digits(7);
}

}  // namespace

TEST(MediaDtmfDetector, EveryDigitOnPcmuByDurationBreakTwistAndThirdTone) {
  SoxDir sox;
  const bool multimon = SoxDir::HaveMultimon();
  struct Case {
    const char* name;
    double seconds;
    double breakSeconds;
    double columnGain;  // relative to the row tone
    double thirdGain;   // a 1100 Hz tone beside the pair, 0 for none
    bool reported;
    bool decoderAgrees;  // the other decoder's acceptance matches ours here
  } cases[] = {
      {"40 ms", 0.04, 0, 1, 0, true, true},
      {"25 ms", 0.025, 0, 1, 0, false, false},
      {"40 ms, 20 ms break, 40 ms", 0.04, 0.02, 1, 0, true, false},
      {"tones 7 dB apart", 0.06, 0, 0.4467, 0, false, true},
      {"third tone 10 dB below", 0.06, 0, 1, 0.3162, false, false},
  };
  for (const auto& c : cases) {
    for (int key = 0; key < 16; key++) {
      const char digit = kKeypad[key];
      std::vector<std::pair<double, double>> tones{{kRow[key / 4], 0.3}, {kColumn[key % 4], 0.3 * c.columnGain}};
      if (c.thirdGain > 0) tones.push_back({1100, 0.3 * c.thirdGain});
      const std::string file = sox.ToneFile("d", tones, c.seconds, c.breakSeconds);
      const std::string expected = c.reported ? std::string(1, digit) : "";
      EXPECT_EQ(DetectFile(sox, file), expected) << c.name << " digit " << digit;
      if (multimon && c.decoderAgrees) {
        EXPECT_EQ(SoxDir::Multimon(file), expected) << c.name << " digit " << digit;
      }
    }
  }
}

TEST(MediaDtmfDetector, ShortestReportedToneLiesBetween25And40Ms) {
  SoxDir sox;
  // Loud and quiet pairs: the tone timing must not depend on the level.
  for (double gain : {0.45, 0.05}) {
    for (double seconds : {0.020, 0.025, 0.028}) {
      const auto file = sox.ToneFile("s", {{852, gain}, {1477, gain}}, seconds);
      EXPECT_EQ(DetectFile(sox, file), "") << seconds << " s at " << gain;
    }
    for (double seconds : {0.036, 0.040, 0.2}) {
      const auto file = sox.ToneFile("l", {{852, gain}, {1477, gain}}, seconds);
      EXPECT_EQ(DetectFile(sox, file), "9") << seconds << " s at " << gain;
    }
  }
}

namespace {

// Runs a generator over outgoing audio in pieces of `piece` bytes (filled with a marker so that
// untouched bytes show); returns the pieces until the generator finished.
std::vector<std::vector<int16_t>> Generate(ApRecorder& r, const std::string& digits, uint32_t piece, size_t maxPieces) {
  EXPECT_EQ(r.Command(3, CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR,
                      CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START),
            1);
  r.Command(3, CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR,
            CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, &digits);
  std::vector<std::vector<int16_t>> pieces;
  while (r.ap.RunningGenerator && pieces.size() < maxPieces) {
    std::vector<int16_t> audio(piece / 2, 1234);
    MediaApMixGenerators(&r.ap, audio.data(), piece);
    pieces.push_back(audio);
  }
  return pieces;
}

int ConfReports(const ApRecorder& r) {
  int n = 0;
  for (const auto& report : r.reports) n += report.Cmd.Cmd == CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF ? 1 : 0;
  return n;
}

bool Silent(const std::vector<int16_t>& samples, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (samples[i] != 0) return false;
  return true;
}

}  // namespace

TEST(MediaDtmfGenerator, TwoDigitsAreFourPiecesOf65MsThenConf) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  const auto pieces = Generate(r, "12", 1040, 10);
  // Four full pieces (tone, pause, tone, pause); the fifth call finds nothing left and passes the
  // audio through untouched.
  ASSERT_EQ(pieces.size(), 5u);
  for (int i = 0; i < 4; i++) {
    const bool tone = i % 2 == 0;
    EXPECT_EQ(Silent(pieces[i], 0, 520), !tone) << i;
    if (tone) {
      EXPECT_NE(pieces[i][519], 0) << i;  // the tone fills its piece to the end
    }
  }
  EXPECT_EQ(pieces[4][0], 1234);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].Cmd.Cmd, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF);
  EXPECT_EQ(r.reports[0].User, 3u);
}

TEST(MediaDtmfGenerator, AllDigitsDecodeWith65MsToneAndPause) {
  SoxDir sox;
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  const std::string digits = "1234567890*#ABCD";
  const auto pieces = Generate(r, digits, 320, 1000);  // 20 ms packets: phases do not align with them
  std::vector<int16_t> audio;
  for (const auto& p : pieces) audio.insert(audio.end(), p.begin(), p.end());
  // Each digit: 520 samples of tone then 520 of silence, exactly.
  for (size_t d = 0; d < digits.size(); d++) {
    const size_t start = d * 1040;
    EXPECT_FALSE(Silent(audio, start + 519, start + 520)) << d;
    EXPECT_TRUE(Silent(audio, start + 520, start + 1040)) << d;
  }
  EXPECT_EQ(audio[digits.size() * 1040], 1234);  // the rest of the last packet passes
  EXPECT_EQ(ConfReports(r), 1);

  // Our own detector and the independent decoder both hear the string.
  ApRecorder listener(MEDIA_B_PBX_DTMF_MODE_DET_INBAND);
  listener.StartDetector(1);
  audio.resize(digits.size() * 1040);
  audio.insert(audio.end(), 800, 0);
  listener.Feed(audio);
  EXPECT_EQ(listener.Digits(1), digits);
  if (SoxDir::HaveMultimon()) {
    EXPECT_EQ(SoxDir::Multimon(sox.WriteWav("gen", audio)), digits);
  }
}

TEST(MediaDtmfGenerator, EventsLowerCaseAndCharactersOutsideTheKeypad) {
  // With events and no in-band tones: BEGIN before each tone, END before its pause, silence all along;
  // 'a' signals as 'A', 'x' plays silence and signals nothing.
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_GEN_EVENT);
  const auto pieces = Generate(r, "5ax", 1040, 10);
  ASSERT_EQ(pieces.size(), 7u);
  for (int i = 0; i < 6; i++) EXPECT_TRUE(Silent(pieces[i], 0, 520)) << i;
  ASSERT_EQ(r.lineEvents.size(), 4u);
  const int32_t expected[4][2] = {{MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 5},
                                  {MEDIA_E_PBX_EVENT_APPEARANCE_END, 5},
                                  {MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN, 12},
                                  {MEDIA_E_PBX_EVENT_APPEARANCE_END, 12}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(r.lineEvents[i].Appearance, expected[i][0]) << i;
    EXPECT_EQ(EventCodeOf(r.lineEvents[i]), expected[i][1]) << i;
  }

  // In-band, 'a' plays exactly the samples of 'A', 'x' 65 ms of silence.
  ApRecorder upper(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND), lower(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND),
      other(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  EXPECT_EQ(Generate(upper, "A", 1040, 5)[0], Generate(lower, "a", 1040, 5)[0]);
  EXPECT_TRUE(Silent(Generate(other, "x", 1040, 5)[0], 0, 520));
}

TEST(MediaDtmfGenerator, CodesOfTheKeypadOnly) {
  const struct {
    char digit;
    int32_t code;
  } cases[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'D', 15}, {'b', 13}, {'x', -1}, {'E', -1}, {'\0', -1}};
  for (const auto& c : cases) EXPECT_EQ(MediaDtmfEventCode(c.digit), c.code) << int(c.digit);
}
