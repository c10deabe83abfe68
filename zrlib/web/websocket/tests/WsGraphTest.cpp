// zr-media-graph's NET_WEB_SOCKET kind against the python websockets peer: a file's audio goes out
// as binary messages and the peer's echo is recorded; a URL that is not ws:// is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

// Runs the graph tool as a process of its own and judges it by exit status, printed text and the
// files it leaves. The echo test makes a sine file, starts the peer, waits for its port and then
// lets the tool play the file into a WebSocket element whose echo is recorded. The refusal test
// needs no peer, as the tool turns the URL down by itself.
class WsGraph : public GraphToolTest {
 protected:
  WsGraph() : GraphToolTest("ffmpeg", "ffmpeg not installed") {}
};

TEST_F(WsGraph, AFileGoesOutAndItsEchoComesBackWhole) {
  int port = zrtest::FreeLoopbackPort();
  fs::path in = Path("in.wav"), out = Path("out.wav"), log = Path("peer.log");
  // Two seconds at 8000 Hz are 16000 samples, more than the 1.5 s the graph plays, so the source
  // does not run dry first.
  ASSERT_EQ(0, Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=2 -ar 8000 -ac 1 "
                     "-c:a pcm_s16le -bitexact " +
                     in.string())
                   .status);
  std::ofstream(Path("graph.txt")) << "element src TEST_ENDPOINT read=" << in.string()
                                   << " write=" << out.string()
                                   << " seconds=1.5 rate=8000 channels=1 sample=S16 paced=20\n"
                                      "element ws NET_WEB_SOCKET url=ws://127.0.0.1:"
                                   << port
                                   << "/echo?from=graph\n"
                                      "link src ws\n";
  // Polls for a listener up to 300 times, 0.1 s apart. If none appears the tool still runs, and
  // the failure shows in its status.
  std::string wait = "for i in $(seq 300); do ss -Hltn 'sport = :" + std::to_string(port) +
                     "' | grep -q . && break; sleep 0.1; done";
  // s keeps the tool's exit status, which kill would otherwise replace.
  Result r = Shell("/usr/bin/python3 " + std::string(WS_PEER_SCRIPT) + " " + std::to_string(port) + " " +
                   log.string() + " >/dev/null 2>&1 & P=$!; " + wait + "; " + MEDIA_GRAPH_TOOL +
                   " --timeout 30 " + Path("graph.txt").string() + " 2>&1; s=$?; kill $P; exit $s");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("indication ws ERROR"))
      << "the closing handshake is no fault: " << r.out;
  EXPECT_EQ("/echo?from=graph\n", ReadFile(log));
  // The echo is the file's first 1.5 s, sample for sample.
  std::vector<int16_t> sent = Samples(in), got = Samples(out);
  // 1.5 s at 8000 Hz. This must stop the test, since the resize below would make a short echo look
  // complete.
  ASSERT_EQ(12000u, got.size()) << r.out;
  sent.resize(got.size());
  EXPECT_TRUE(sent == got);
}

TEST_F(WsGraph, AUrlThatIsNotWsIsRefused) {
  Result r = RunGraph("element ws NET_WEB_SOCKET url=http://127.0.0.1:1/\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("zr-media-graph: ws: url= takes a ws:// URL")) << r.out;
}

}  // namespace
