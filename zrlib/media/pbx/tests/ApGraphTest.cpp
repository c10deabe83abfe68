// The access point element from the outside: zr-media-graph runs it between a line and a switching
// side on the real kernel; control statements start its DTMF objects, its reports come back to
// the tool, and an independent decoder (multimon-ng) listens to what it sends towards the line.
#include <gtest/gtest.h>

#include <fstream>

#include <regex>
#include <string>
#include <vector>

#include "zrlib/media/media/tests/GraphToolFixture.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"

namespace {

using namespace zrlib::media::graphtest;

class ApGraph : public GraphToolTest {
 protected:
  ApGraph() : GraphToolTest("sox multimon-ng", "sox or multimon-ng not installed") {}

  // Silence, then each digit as 40 ms of its tone pair and 60 ms of silence, 8 kHz S16 mono.
  fs::path Digits(const std::string& name, const std::string& digits, double leadSeconds) {
    static const char kKeys[] = "123A456B789C*0#D";
    static const int kRows[] = {697, 770, 852, 941}, kCols[] = {1209, 1336, 1477, 1633};
    std::string parts;
    Shell("sox -q -n -r 8000 -c 1 -b 16 " + Path("lead.wav").string() + " trim 0 " + std::to_string(leadSeconds));
    parts += Path("lead.wav").string();
    for (size_t i = 0; i < digits.size(); ++i) {
      int at = int(std::string(kKeys).find(digits[i]));
      fs::path d = Path("d" + std::to_string(i) + ".wav");
      Shell("sox -q -n -r 8000 -c 2 -b 16 " + Path("pair.wav").string() + " synth 0.04 sine " +
            std::to_string(kRows[at / 4]) + " sine " + std::to_string(kCols[at % 4]) + " gain -6");
      Shell("sox -q " + Path("pair.wav").string() + " -c 1 " + d.string() + " pad 0 0.06");
      parts += " " + d.string();
    }
    fs::path out = Path(name);
    Shell("sox -q " + parts + " " + out.string() + " pad 0 0.5");
    return out;
  }
  static std::string Multimon(const fs::path& file) {
    Result r = Shell("multimon-ng -q -a DTMF -t wav " + file.string() + " 2>/dev/null");
    std::string digits;
    for (size_t at = r.out.find("DTMF: "); at != std::string::npos; at = r.out.find("DTMF: ", at + 1))
      digits += r.out[at + 6];
    return digits;
  }
  // The digits of the DATA reports an access point sent its user, in order.
  static std::string Reported(const std::string& out, const std::string& ap) {
    std::string digits;
    std::regex re("report " + ap + " DATA DTMF DETECTOR (.)");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) digits += (*it)[1].str();
    return digits;
  }
};

TEST_F(ApGraph, GeneratedDigitsReachTheLineOverTheSwitchedAudioAndEndWithConf) {
  fs::path silence = Path("pbx.wav");
  Shell("sox -q -n -r 8000 -c 1 -b 16 " + silence.string() + " trim 0 3");
  Result r = RunGraph("element pbx TEST_ENDPOINT read=" + silence.string() + " paced=20\n"
                      "element ap MEDIA_PBX_AP rate=8000 dtmf=8\n"
                      "element line TEST_ENDPOINT write=" + Path("line.wav").string() + " rate=8000\n"
                      "link pbx ap.primary\nlink ap.secondary line\n"
                      "control ap START DTMF GENERATOR\ncontrol ap DATA DTMF GENERATOR 1234567890*#ABCD\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("1234567890*#ABCD", Multimon(Path("line.wav")));
  EXPECT_NE(std::string::npos, r.out.find("report ap CONF DTMF GENERATOR")) << r.out;
}

TEST_F(ApGraph, LineSideDigitsAreReportedOnceEachAndPassOnUnchanged) {
  const std::string digits = "159#D0";
  fs::path line = Digits("line.wav", digits, 0.5);
  ASSERT_EQ(digits, Multimon(line));  // the fixture itself
  Result r = RunGraph("element line TEST_ENDPOINT read=" + line.string() + " paced=20\n"
                      "element ap MEDIA_PBX_AP rate=8000 dtmf=1\n"
                      "element pbx TEST_ENDPOINT write=" + Path("pbx.wav").string() + " rate=8000\n"
                      "link line ap.secondary\nlink ap.primary pbx\n"
                      "control ap START DTMF DETECTOR\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(digits, Reported(r.out, "ap")) << r.out;
  EXPECT_EQ(Samples(line), Samples(Path("pbx.wav")));
}

// A sender in another format than the access point's is not taken: the endpoint announces its
// format inside its stream properties, where the access point looks, so no 16 kHz audio passes as
// 8 kHz. The run does not stall in silence: the access point reports which field differs, and
// logs it.
TEST_F(ApGraph, ASenderInAnotherFormatIsNotTakenAndSaysWhy) {
  struct Case {
    const char* name;
    const char* sox;   // the line's file
    const char* link;  // where the line's audio enters
    const char* error;
    const char* side;
  } cases[] = {
      {"16 kHz line", "-r 16000 -c 1", "link line ap.secondary\nlink ap.primary pbx\n",
       "ERROR 33 type 63 reason 5", "the line side"},
      {"stereo line", "-r 8000 -c 2", "link line ap.secondary\nlink ap.primary pbx\n",
       "ERROR 33 type 63 reason 4", "the line side"},
      {"16 kHz switching side", "-r 16000 -c 1", "link line ap.primary\nlink ap.secondary pbx\n",
       "ERROR 33 type 63 reason 5", "the switching side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path line = Path("line.wav"), out = Path("pbx.wav");
    fs::remove(out);
    Shell(std::string("sox -q -n ") + c.sox + " -b 16 " + line.string() + " synth 1 sine 1000");
    Result r = RunGraph("element line TEST_ENDPOINT read=" + line.string() +
                        "\nelement ap MEDIA_PBX_AP rate=8000 dtmf=1\n"
                        "element pbx TEST_ENDPOINT write=" +
                        out.string() + " rate=8000\n" + c.link);
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.error)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.side)) << r.out;
    EXPECT_TRUE(Samples(out).empty()) << r.out;
  }
}

TEST_F(ApGraph, AnOpenWithoutConfigurationIsRefused) {
  Result r = RunGraph("element ap MEDIA_PBX_AP noconfig=1\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 63 reason 16")) << r.out;
}

}  // namespace
