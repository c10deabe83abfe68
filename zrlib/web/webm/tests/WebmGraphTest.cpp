// zr-media-graph's framing=webm against ffmpeg: Opus frames written as WebM are read by ffprobe and
// ffmpeg, and ffmpeg's live WebM plays back through the reader and the Opus decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zrlib/media/media/tests/GraphToolFixture.h"

namespace {

using namespace zrlib::media::graphtest;

// sox's rough frequency of the first channel after the first half second.
double Frequency(const fs::path& wav) {
  Result r = Shell("sox " + wav.string() + " -n trim 0.5 remix 1 stat 2>&1");
  size_t at = r.out.find("Rough   frequency:");
  return at == std::string::npos ? 0 : atof(r.out.c_str() + at + 18);
}

class WebmGraph : public GraphToolTest {
 protected:
  WebmGraph() : GraphToolTest("ffmpeg ffprobe sox", "ffmpeg or sox not installed") {}
};

TEST_F(WebmGraph, OpusFramesWrittenAsWebmAreWhatFfmpegReads) {
  fs::path in = Path("tone.wav"), webm = Path("tone.webm"), back = Path("back.wav");
  ASSERT_EQ(0,
            Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=3 -ar 48000 -ac 2 "
                  "-c:a pcm_s16le -bitexact " +
                  in.string())
                .status);
  Result r = RunGraph("element src TEST_ENDPOINT read=" + in.string() +
                      "\nelement enc MEDIA_AUDIO_CODEC coding=opus rate=48000 channels=2\n"
                      "element dst TEST_ENDPOINT write=" +
                      webm.string() +
                      " framing=webm rate=48000 channels=2\n"
                      "link src enc\nlink enc dst\n");
  ASSERT_EQ(0, r.status) << r.out;
  Result probe = Shell("ffprobe -hide_banner -show_streams -count_packets " + webm.string() + " 2>&1");
  EXPECT_NE(std::string::npos, probe.out.find("codec_name=opus")) << probe.out;
  EXPECT_NE(std::string::npos, probe.out.find("channels=2")) << probe.out;
  EXPECT_NE(std::string::npos, probe.out.find("nb_read_packets=150")) << probe.out;
  ASSERT_EQ(0,
            Shell("ffmpeg -hide_banner -loglevel error -y -i " + webm.string() + " " + back.string()).status);
  EXPECT_NEAR(1000, Frequency(back), 5);
}

// Unpaced, the reader's end of stream reaches the decoder while most of the blocks still wait in
// its queue: all 3 s must come out all the same, as they do paced.
TEST_F(WebmGraph, FfmpegsLiveWebmPlaysThroughTheReaderAndTheOpusDecoder) {
  fs::path webm = Path("ff.webm"), back = Path("back.wav");
  ASSERT_EQ(0,
            Shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=1000:duration=3 -ar 48000 -ac 2 "
                  "-c:a libopus -b:a 64k -frame_duration 20 -live 1 -f webm " +
                  webm.string())
                .status);
  for (const char* pacing : {"", " paced=20"}) {
    SCOPED_TRACE(*pacing ? pacing : "unpaced");
    fs::remove(back);
    Result r = RunGraph("element src TEST_ENDPOINT read=" + webm.string() + " framing=webm" + pacing +
                        "\n"
                        "element dec MEDIA_AUDIO_CODEC coding=opus rate=48000 channels=2 decode=1\n"
                        "element dst TEST_ENDPOINT write=" +
                        back.string() +
                        " rate=48000 channels=2 sample=S16\n"
                        "link src dec.secondary\nlink dec.primary dst\n");
    ASSERT_EQ(0, r.status) << r.out;
    Result d = Shell("soxi -D " + back.string());
    EXPECT_NEAR(3.0, atof(d.out.c_str()), 0.05) << d.out;
    EXPECT_NEAR(1000, Frequency(back), 5);
  }
}

TEST_F(WebmGraph, AFileThatIsNotWebmIsRefused) {
  std::ofstream(Path("x.webm")) << "not a webm stream";
  Result r = RunGraph("element src TEST_ENDPOINT read=" + Path("x.webm").string() + " framing=webm\n");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR 29 type 3 reason 3")) << r.out;
}

}  // namespace
