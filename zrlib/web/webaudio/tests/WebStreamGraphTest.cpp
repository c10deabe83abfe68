// zr-media-graph's NET_WEB_STREAM kind, the web audio chain: curl and ffmpeg as browsers, the
// python HTTP peer as the proxy's backend. Uploads come out of the element decoded to its format;
// a download takes the element's link as its body and ends as its transfer coding says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

std::string WaitListening(int port) {
  return "for i in $(seq 300); do ss -Hltn 'sport = :" + std::to_string(port) +
         "' | grep -q . && break; sleep 0.1; done";
}

// sox's rough frequency of the first channel after the first half second.
double Frequency(const fs::path& wav) {
  Result r = Shell("sox " + wav.string() + " -n trim 0.5 remix 1 stat 2>&1");
  size_t at = r.out.find("Rough   frequency:");
  return at == std::string::npos ? 0 : atof(r.out.c_str() + at + 18);
}

class WebStreamGraph : public GraphToolTest {
 protected:
  WebStreamGraph() : GraphToolTest("ffmpeg sox curl ss", "ffmpeg, sox, curl or ss not installed") {}
  int proxyPort_ = zrtest::FreeLoopbackPort(), backendPort_ = zrtest::FreeLoopbackPort();

  std::string Keys(const std::string& path) {
    return "listen=" + std::to_string(proxyPort_) + " path=" + path +
           " backend=127.0.0.1:" + std::to_string(backendPort_);
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(proxyPort_) + path; }
  // Runs the graph with the backend, and the browser once the proxy listens; the browser's exit
  // status goes to browser.rc.
  Result Run(const std::string& graph, const std::string& browser) {
    std::ofstream(Path("graph.txt")) << graph;
    return Shell("python3 " + std::string(HTTP_PEER_SCRIPT) + " " + std::to_string(backendPort_) + " " +
                 Path("backend.log").string() + " & B=$!; " + WaitListening(backendPort_) + "; (" +
                 WaitListening(proxyPort_) + "; " + browser + "; echo $? >" + Path("browser.rc").string() +
                 ") & C=$!; " + MEDIA_GRAPH_TOOL + " --timeout 30 " + Path("graph.txt").string() +
                 " 2>&1; s=$?; wait $C; kill $B; exit $s");
  }
  std::string BrowserRc() { return ReadFile(Path("browser.rc").string()); }
};

// An L16 upload and ffmpeg's Opus in WebM: what the element gives is the body's audio at its own
// format (the WebM body through the session's decoder); the end of the body ends the run, and the
// element's close answers the browser.
TEST_F(WebStreamGraph, AnUploadComesOutOfTheElementAtItsFormat) {
  ASSERT_EQ(0,
            Shell("sox -q -n -r 8000 -c 1 -b 16 -e signed " + Path("tone.raw").string() + " synth 2 sine 440")
                .status);
  ASSERT_EQ(0,
            Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=3 -ar 48000 -ac 2 "
                  "-c:a libopus -b:a 64k -frame_duration 20 -live 1 -f webm " +
                  Path("tone.webm").string())
                .status);
  const struct {
    const char* name;
    std::string format;  // the element's and the writer's
    std::string contentType, body;
    double seconds, frequency;
  } cases[] = {
      {"L16", "rate=8000 channels=1", "audio/L16; rate=8000; channels=1", Path("tone.raw").string(), 2, 440},
      {"WebM", "rate=48000 channels=2", "audio/webm", Path("tone.webm").string(), 3, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path got = Path("got.wav");
    fs::remove(got);
    Result r =
        Run("element web NET_WEB_STREAM " + Keys("/echo") + " " + c.format +
                "\nelement dst TEST_ENDPOINT write=" + got.string() + " " + c.format + "\nlink web dst\n",
            "curl -s --max-time 20 -o /dev/null -H '" + ("Content-Type: " + c.contentType) +
                "' --data-binary @" + c.body + " " + Url("/echo"));
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("enabled web session")) << r.out;
    EXPECT_EQ("0\n", BrowserRc());
    Result d = Shell("soxi -D " + got.string());
    EXPECT_NEAR(c.seconds, atof(d.out.c_str()), 0.03) << d.out;
    EXPECT_NEAR(c.frequency, Frequency(got), 5);
  }
}

// A chunked L16 download: the file's audio byte for byte as the body, which ends with its last chunk
// (curl fails a chunked body the connection cuts short).
TEST_F(WebStreamGraph, AChunkedDownloadCarriesTheLinkedAudioAndEnds) {
  fs::path tone = Path("tone.wav"), got = Path("got.raw");
  ASSERT_EQ(0, Shell("sox -q -n -r 8000 -c 1 -b 16 " + tone.string() + " synth 2 sine 1000").status);
  Result r = Run(
      "element src TEST_ENDPOINT read=" + tone.string() + " paced=20\nelement web NET_WEB_STREAM " +
          Keys("/hello") + " direction=download content=l16 chunked=1 rate=8000 channels=1\nlink src web\n",
      "curl -s --max-time 20 -D " + Path("head").string() + " -o " + got.string() + " " + Url("/hello"));
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("0\n", BrowserRc());
  std::string head = ReadFile(Path("head").string());
  EXPECT_NE(std::string::npos, head.find("Transfer-Encoding: chunked")) << head;
  ASSERT_EQ(0, Shell("sox " + tone.string() + " -t raw " + Path("tone.raw").string()).status);
  EXPECT_EQ(32000u, fs::file_size(got));
  EXPECT_TRUE(ReadFile(got) == ReadFile(Path("tone.raw"))) << "the body is not the file's audio";
}

// A graph without the proxy's keys is refused before anything listens.
TEST_F(WebStreamGraph, AnElementWithoutItsListenerIsRefused) {
  Result r = RunGraph("element web NET_WEB_STREAM path=/echo\n");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("give listen=PORT, path=/PATH and backend=HOST:PORT")) << r.out;
}

}  // namespace
