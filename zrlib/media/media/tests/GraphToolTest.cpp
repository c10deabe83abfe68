// zr-media-graph from the outside: sox makes the audio, the program runs it through relays into a
// file, and the file must equal the input byte for byte and satisfy soxi. Also the graph parser's
// refusals and an element's refusal reaching the user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zrlib/media/media/tests/GraphToolFixture.h"
#include "zrlib/media/media/tool/Graph.h"

namespace {

using namespace zrlib::media::graphtest;

class MediaGraphTool : public GraphToolTest {
 protected:
  MediaGraphTool() : GraphToolTest("sox soxi", "sox not installed") {}
  // The program's log stays out of the result: its standard output alone is checked.
  Result RunGraph(const std::string& graph) { return GraphToolTest::RunGraph(graph, false); }
};

TEST_F(MediaGraphTool, WavThroughTwoRelaysComesOutByteForByte) {
  struct Case {
    const char* name;
    const char* soxFormat;
  } cases[] = {
      {"mono S16 8 kHz", "-r 8000 -c 1 -b 16 -e signed-integer"},
      {"stereo FLOAT 48 kHz", "-r 48000 -c 2 -b 32 -e floating-point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = Path("in.wav"), out = Path("out.wav");
    fs::remove(out);
    ASSERT_EQ(0, Shell(std::string("sox -q -n ") + c.soxFormat + " " + in.string() +
                       " synth 3 sine 440 gain -3 2>&1").status);
    Result r = RunGraph("element src TEST_ENDPOINT read=" + in.string() +
                        "\n"
                        "element r1 TEST_FILTER\n"
                        "element r2 TEST_FILTER\n"
                        "element dst TEST_ENDPOINT write=" + out.string() +
                        "  # format from the source\n"
                        "link src r1\nlink r1 r2\nlink r2 dst\n");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("indication src RX_EMPTY")) << r.out;
    std::string a = ReadFile(in), b = ReadFile(out);
    EXPECT_GT(a.size(), 44u);
    EXPECT_TRUE(a == b) << "input " << a.size() << " bytes, output " << b.size();
    EXPECT_EQ(0, Shell("soxi " + out.string() + " >/dev/null 2>&1").status);
  }
}

TEST_F(MediaGraphTool, RawPcmInWavOutTakesTheConfiguredFormat) {
  fs::path raw = Path("in.raw"), out = Path("out.wav");
  ASSERT_EQ(0, Shell("sox -q -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw.string() +
                     " synth 1 sine 1000 2>&1").status);
  Result r = RunGraph("element src TEST_ENDPOINT read=" + raw.string() + " rate=16000\n" +
                      "element f TEST_FILTER\n"
                      "element dst TEST_ENDPOINT write=" + out.string() + "\n" +
                      "link src f\nlink f dst\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("16000\n", Shell("soxi -r " + out.string()).out);
  // The samples are the raw file's.
  std::string w = ReadFile(out);
  EXPECT_EQ(ReadFile(raw), w.substr(44));
}

TEST_F(MediaGraphTool, AnElementThatRefusesFailsTheRunWithItsReason) {
  Result r = RunGraph("element src TEST_ENDPOINT read=" + Path("missing.wav").string() + "\n");
  EXPECT_EQ(2, r.status) << r.out;
  // OPEN_ERROR 29 with the element's type (TEST_ENDPOINT 3) and its reason (cannot open 2).
  EXPECT_NE(std::string::npos, r.out.find("indication src ERROR 29 type 3 reason 2")) << r.out;
}

TEST_F(MediaGraphTool, HelpAndBadCommandLines) {
  Result help = Shell(std::string(MEDIA_GRAPH_TOOL) + " --help");
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("TEST_FILTER"));
  EXPECT_EQ(1, Shell(std::string(MEDIA_GRAPH_TOOL) + " 2>/dev/null").status);
  EXPECT_EQ(1, Shell(std::string(MEDIA_GRAPH_TOOL) + " --bogus x 2>/dev/null").status);
  EXPECT_EQ(1, RunGraph("element a NO_SUCH_TYPE\n").status);
  EXPECT_EQ(1, RunGraph("element a TEST_FILTER @somewhere\n").status);  // takes no address
}

TEST(MediaGraphText, ParsesAndRefusesWithTheLine) {
  mediagraph::Graph g;
  std::string error;
  ASSERT_TRUE(mediagraph::ParseGraph("# a graph\n"
                                     "element a TEST_ENDPOINT @addr read=x.wav pcm=1\n"
                                     "element b TEST_FILTER\n"
                                     "link a b.primary  # comment\n",
                                     &g, &error))
      << error;
  ASSERT_EQ(2u, g.elements.size());
  EXPECT_EQ("addr", g.elements[0].address);
  EXPECT_EQ("x.wav", *g.elements[0].Find("read"));
  ASSERT_EQ(1u, g.links.size());
  EXPECT_EQ(0u, g.links[0].fromSlot);
  EXPECT_EQ(1u, g.links[0].toSlot);

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"element a\n", "line 1: element needs a name and a type"},
      {"element a X\nelement a Y\n", "line 2: element \"a\" named twice"},
      {"element a X k\n", "line 1: expected key=value, got \"k\""},
      {"element a X\nlink a b\n", "line 2: unknown element \"b\""},
      {"element a X\nelement b X\nlink a.left b\n", "line 3: unknown side \"left\" (primary, secondary, rtcp, audio or raw)"},
      {"element a X\nlink a a\n", "line 2: an element cannot be linked to itself"},
      {"connect a b\n", "line 1: unknown statement \"connect\" (element, link or control)"},
      {"# nothing\n", "the graph has no elements"},
  };
  for (const Bad& b : bad) {
    mediagraph::Graph x;
    EXPECT_FALSE(mediagraph::ParseGraph(b.text, &x, &error)) << b.text;
    EXPECT_EQ(b.error, error);
  }
}

}  // namespace

// A hub hands one source to every other link byte for byte, in the packets each receiver takes
// and at the pace of the slower one, and announces the source's format inside the stream
// properties (the writers have no format of their own).
TEST_F(MediaGraphTool, AHubHandsOneSourceToEveryOtherLinkUnchanged) {
  fs::path in = Path("in.wav"), a = Path("a.wav"), b = Path("b.wav");
  ASSERT_EQ(0, Shell("sox -q -n -r 16000 -c 2 -b 16 -e signed-integer " + in.string() + " synth 1 sine 700 2>&1").status);
  Result r = RunGraph("element src TEST_ENDPOINT read=" + in.string() + "\n"
                      "element h TEST_HUB\n"
                      "element a TEST_ENDPOINT write=" + a.string() + " seconds=1\n"
                      "element b TEST_ENDPOINT write=" + b.string() + " seconds=1 packet=100 window=300\n"
                      "link h a\nlink h b\nlink src h\n");
  ASSERT_EQ(0, r.status) << r.out;
  const std::string want = ReadFile(in);
  EXPECT_TRUE(ReadFile(a) == want) << ReadFile(a).size() << " of " << want.size();
  EXPECT_TRUE(ReadFile(b) == want) << ReadFile(b).size() << " of " << want.size();
  EXPECT_EQ("16000\n", Shell("soxi -r " + b.string()).out);
}
