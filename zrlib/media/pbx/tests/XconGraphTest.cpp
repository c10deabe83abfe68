// The cross-connect element from the outside: zr-media-graph links constant sources and a writer to
// it on the real kernel and connects them by control statements; the written file shows the mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

class XconGraph : public GraphToolTest {
 protected:
  XconGraph() : GraphToolTest("true", "") {}

  // An 8 kHz mono S16 WAV file of one constant sample value.
  fs::path Constant(const std::string& name, int16_t value, double seconds) {
    fs::path p = Path(name);
    const uint32_t frames = uint32_t(seconds * 8000), data = frames * 2;
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    std::string wav = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) +
                      le32(8000) + le32(16000) + std::string("\x02\x00\x10\x00", 4) + "data" + le32(data);
    std::string samples(data, '\0');
    for (uint32_t i = 0; i < frames; ++i) std::memcpy(&samples[2 * size_t(i)], &value, 2);
    std::ofstream(p, std::ios::binary) << wav << samples;
    return p;
  }
  // Sources a and b (paced in real time) into one writer of 1.5 s, with the given controls.
  std::vector<int16_t> Run(const fs::path& a, const fs::path& b, const std::string& controls) {
    Result r = RunGraph("element x MEDIA_PBX_XCON rate=8000\n"
                        "element a TEST_ENDPOINT read=" + a.string() + " paced=20\n"
                        "element b TEST_ENDPOINT read=" + b.string() + " paced=20\n"
                        "element dst TEST_ENDPOINT write=" + Path("out.wav").string() + " rate=8000 seconds=1.5\n"
                        "link a x\nlink b x\nlink x dst\n" + controls);
    EXPECT_EQ(0, r.status) << r.out;
    return Samples(Path("out.wav"));
  }
};

TEST_F(XconGraph, TwoStandardSourcesGiveTheirSampleWiseSum) {
  std::vector<int16_t> out = Run(Constant("a.wav", 1000, 2), Constant("b.wav", 2000, 2),
                                 "control x CONNECT STD_STREAM a dst\ncontrol x CONNECT STD_STREAM b dst\n");
  ASSERT_EQ(12000u, out.size());
  // One source alone until the other's link starts; from then on the mix waits for every started
  // link's data, so every sample is the sum.
  auto sum = std::find(out.begin(), out.end(), int16_t(3000));
  ASSERT_NE(out.end(), sum);
  EXPECT_LT(sum - out.begin(), 4000);
  EXPECT_TRUE(std::all_of(sum, out.end(), [](int16_t s) { return s == 3000; }));
}

TEST_F(XconGraph, TwoFullScaleSourcesClipInsteadOfWrapping) {
  fs::path loud = Constant("loud.wav", 30000, 2);
  std::vector<int16_t> out =
      Run(loud, loud, "control x CONNECT STD_STREAM a dst\ncontrol x CONNECT STD_STREAM b dst\n");
  ASSERT_EQ(12000u, out.size());
  auto clipped = std::find(out.begin(), out.end(), int16_t(32767));
  ASSERT_NE(out.end(), clipped);
  EXPECT_TRUE(std::all_of(clipped, out.end(), [](int16_t s) { return s == 32767; }));
  EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](int16_t s) { return s < 0; }));  // a wrapped sum
}

TEST_F(XconGraph, AProgressLinkOverridesTheMixUntilItDrainsAndIsDisconnected) {
  // Half a second of progress tone over a standard source: it replaces the mix (its first
  // milliseconds may be skipped or padded to align it with the output's timeline), then the drained link is
  // disconnected through the element's own control path and the mix returns for good.
  std::vector<int16_t> out = Run(Constant("a.wav", 1000, 2), Constant("p.wav", 2000, 0.5),
                                 "control x CONNECT STD_STREAM a dst\ncontrol x CONNECT PROGRESS b dst\n");
  ASSERT_EQ(12000u, out.size());
  const auto tone = std::count(out.begin(), out.end(), int16_t(2000));
  EXPECT_GE(tone, 3600);
  EXPECT_LE(tone, 4000);
  // Besides, only the mix, and at most 10 ms of the silence that aligns a link that is ahead.
  const auto silence = std::count(out.begin(), out.end(), int16_t(0));
  EXPECT_LE(silence, 80);
  EXPECT_EQ(12000, tone + silence + std::count(out.begin(), out.end(), int16_t(1000)));
  EXPECT_TRUE(std::all_of(out.end() - 4000, out.end(), [](int16_t s) { return s == 1000; }));
}

TEST_F(XconGraph, EachOfThreeConferenceMembersHearsTheOtherTwoAndNeverItself) {
  // Two-way members: each plays its constant and records what comes back on the same link. The
  // values are chosen so that every sum of members tells who is in it.
  const int16_t value[3] = {100, 20, 3};
  std::string g = "element x MEDIA_PBX_XCON rate=8000\n";
  for (int i = 0; i < 3; ++i) {
    const std::string n = "m" + std::to_string(i);
    g += "element " + n + " TEST_ENDPOINT read=" + Constant(n + ".wav", value[i], 2).string() +
         " write=" + Path(n + "_heard.wav").string() + " paced=20 seconds=1.5\n";
    g += "link " + n + " x\n";
    g += "control x CONNECT STD_STREAM " + n + " conf:7\ncontrol x CONNECT STD_STREAM conf:7 " + n + "\n";
  }
  Result r = RunGraph(g);
  ASSERT_EQ(0, r.status) << r.out;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    const std::vector<int16_t> heard = Samples(Path("m" + std::to_string(i) + "_heard.wav"));
    ASSERT_EQ(12000u, heard.size());
    const int16_t others = int16_t(value[0] + value[1] + value[2] - value[i]);
    // Until every member's link runs the sum may lack one of the others; it never holds the member.
    for (size_t k = 0; k < heard.size(); ++k) {
      const int16_t s = heard[k];
      ASSERT_TRUE(s == 0 || s == others || ((s == value[0] || s == value[1] || s == value[2]) && s != value[i]))
          << "sample " << k << " is " << s;
    }
    EXPECT_TRUE(std::all_of(heard.end() - 4000, heard.end(), [&](int16_t s) { return s == others; }));
  }
}

TEST_F(XconGraph, TelephoneEventsCrossTheCrossConnectInOrderWithTheAudio) {
  // The detector listens to telephone events only: the digits it reports crossed as events.
  fs::path silence = Constant("pbx.wav", 0, 3);
  Result r = RunGraph("element pbx TEST_ENDPOINT read=" + silence.string() + " paced=20\n"
                      "element gen MEDIA_PBX_AP rate=8000 dtmf=24\n"
                      "element x MEDIA_PBX_XCON rate=8000\n"
                      "element det MEDIA_PBX_AP rate=8000 dtmf=2\n"
                      "element out TEST_ENDPOINT write=" + Path("out.wav").string() + " rate=8000 seconds=2.5\n"
                      "link pbx gen.primary\nlink gen.secondary x\nlink x det.secondary\nlink det.primary out\n"
                      "control x CONNECT STD_STREAM gen det\n"
                      "control det START DTMF DETECTOR\ncontrol gen START DTMF GENERATOR\n"
                      "control gen DATA DTMF GENERATOR 1234*#\n");
  ASSERT_EQ(0, r.status) << r.out;
  std::string digits;
  const std::string mark = "report det DATA DTMF DETECTOR ";
  for (size_t at = r.out.find(mark); at != std::string::npos; at = r.out.find(mark, at + 1))
    digits += r.out[at + mark.size()];
  EXPECT_EQ("1234*#", digits) << r.out;
}

TEST_F(XconGraph, AnOpenWithoutConfigurationIsRefused) {
  Result r = RunGraph("element x MEDIA_PBX_XCON noconfig=1\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 64 reason 16")) << r.out;
}

}  // namespace
