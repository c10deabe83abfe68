// zr-media-graph's MEDIA_AUDIO_NET_SOURCE kind against python's http.server: an MP3 file served
// over HTTP plays as ffmpeg decodes it, and a missing one fails the open with the HTTP result.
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

// sox's rough frequency and largest amplitude of the first channel after the first half second.
std::pair<double, double> Stat(const fs::path& wav) {
  Result r = Shell("sox " + wav.string() + " -n trim 0.5 remix 1 stat 2>&1");
  double freq = 0, peak = 0;
  if (size_t at = r.out.find("Rough   frequency:"); at != std::string::npos)
    freq = atof(r.out.c_str() + at + 18);
  if (size_t at = r.out.find("Maximum amplitude:"); at != std::string::npos)
    peak = atof(r.out.c_str() + at + 18);
  return {freq, peak};
}

class NetSourceGraph : public GraphToolTest {
 protected:
  NetSourceGraph() : GraphToolTest("ffmpeg sox", "ffmpeg or sox not installed") {}
  // Runs the graph of one net source at url into got.wav (2 s) beside an http.server of the folder.
  Result Play(int port, const std::string& path) {
    std::ofstream(Path("graph.txt")) << "element src MEDIA_AUDIO_NET_SOURCE url=http://127.0.0.1:" << port
                                     << path
                                     << "\nelement dst TEST_ENDPOINT write=" << Path("got.wav").string()
                                     << " seconds=2\nlink src dst\n";
    std::string wait = "for i in $(seq 300); do ss -Hltn 'sport = :" + std::to_string(port) +
                       "' | grep -q . && break; sleep 0.1; done";
    return Shell("cd " + Path("").string() + " && /usr/bin/python3 -m http.server " + std::to_string(port) +
                 " --bind 127.0.0.1 >/dev/null 2>&1 & H=$!; " + wait + "; " + MEDIA_GRAPH_TOOL +
                 " --timeout 30 " + Path("graph.txt").string() + " 2>&1; s=$?; kill $H; exit $s");
  }
};

TEST_F(NetSourceGraph, AnMp3OverHttpPlaysAsFfmpegDecodesIt) {
  ASSERT_EQ(0,
            Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=6 -ar 44100 -ac 2 "
                  "-c:a libmp3lame -b:a 128k " +
                  Path("tone.mp3").string() + " && ffmpeg -hide_banner -loglevel error -y -i " +
                  Path("tone.mp3").string() + " -t 2.5 " + Path("ref.wav").string())
                .status);
  Result r = Play(zrtest::FreeLoopbackPort(), "/tone.mp3");
  ASSERT_EQ(0, r.status) << r.out;
  auto [freq, peak] = Stat(Path("got.wav"));
  auto [refFreq, refPeak] = Stat(Path("ref.wav"));
  EXPECT_NEAR(1000, freq, 5) << r.out;
  EXPECT_NEAR(refPeak, peak, refPeak * 0.05) << r.out;
}

TEST_F(NetSourceGraph, AMissingStreamFailsTheOpenWithTheHttpResult) {
  Result r = Play(zrtest::FreeLoopbackPort(), "/none.mp3");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("indication src ERROR 29 type 42 reason 28")) << r.out;
}

}  // namespace
