// zr-sw-probe's answer and offer commands as a child process on the SDP files of
// zrlib/switch/sdp/tests/golden: the answer written for each offer file (origin numbers and key
// values replaced) against probe-<case>.sdp there, and the exit status with the cause of a failed leg.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

namespace {

// Runs the probe binary through the shell and checks its exit status and what it prints on
// standard output. Probe gives both, Stable masks the values that differ from run to run, Read
// loads the stored text, and the golden test joins the three for each row of its table. With
// SW_SDP_GOLDEN_UPDATE set in the environment, that test writes the golden files instead of
// comparing with them.
const std::string kDir = SW_SDP_GOLDEN_DIR;

// Status stays -1 when the shell could not be started or the command did not exit normally.
struct Outcome {
  int Status;
  std::string Out;
};

Outcome Probe(const std::string& args) {
  std::string cmd = std::string(SW_PROBE) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  Outcome o{-1, ""};
  if (!p) return o;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) o.Out.append(buf, n);
  int status = pclose(p);
  o.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// For example "o=- 123 4 IN" becomes "o=- ID VERSION IN", and the base64 text after "inline:"
// becomes KEY.
std::string Stable(const std::string& text) {
  std::string s = std::regex_replace(text, std::regex("o=- [0-9]+ [0-9]+ "), "o=- ID VERSION ");
  return std::regex_replace(s, std::regex("inline:[A-Za-z0-9+/=]+"), "inline:KEY");
}

// A file that cannot be opened reads as an empty string, so a missing golden file fails the
// comparison with whatever the probe printed.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SwProbeSdp, AnswersToOfferFilesMatchTheGoldenFiles) {
  struct Case {
    const char* Name;
    const char* Offer;
    const char* Options;
    int Status;
  } cases[] = {
      {"pcmu-pcma-te-negotiated", "offer-pcmu-pcma-te.sdp", "--negotiated", 0},
      {"pcmu-pcma-te", "offer-pcmu-pcma-te.sdp", "", 0},
      {"srtp-two-tags", "offer-srtp-two-tags.sdp", "--srtp demand", 0},
      {"savpf-without-avpf", "offer-savpf.sdp", "", 0},
      {"savpf-with-avpf", "offer-savpf.sdp", "--avpf", 0},
      {"fixed-nat", "offer-pcmu-pcma-te.sdp", "--nat-fixed 198.51.100.9", 0},
      {"avp-under-demand", "offer-avp.sdp", "--srtp demand", 3},
  };
  for (const Case& c : cases) {
    Outcome o = Probe("answer --profile " + kDir + "/profile.sdp --offer " + kDir + "/" + c.Offer +
                      " --local 127.0.0.1 " + c.Options);
    EXPECT_EQ(o.Status, c.Status) << c.Name;
    std::string path = kDir + "/probe-" + c.Name + ".sdp";
    // The exit status above is still checked in this mode.
    if (getenv("SW_SDP_GOLDEN_UPDATE")) {
      std::ofstream(path, std::ios::binary) << Stable(o.Out);
      continue;
    }
    EXPECT_EQ(Stable(o.Out), Read(path)) << c.Name;
  }
}

TEST(SwProbeSdp, BadArgumentsAndUnreadableFilesHaveTheirOwnStatus) {
  EXPECT_EQ(Probe("answer --profile " + kDir + "/profile.sdp").Status, 2);  // no offer
  EXPECT_EQ(Probe("answer --profile " + kDir + "/profile.sdp --offer x --srtp sometimes").Status, 2);
  EXPECT_EQ(
      Probe("answer --profile /nonexistent --offer " + kDir + "/offer-avp.sdp --local 127.0.0.1").Status, 1);
  EXPECT_EQ(
      Probe("answer --profile " + kDir + "/offer-avp.sdp --offer /nonexistent --local 127.0.0.1").Status, 1);
  EXPECT_NE(Probe("answer --help").Out.find("usage: zr-sw-probe answer"), std::string::npos);
}

}  // namespace
