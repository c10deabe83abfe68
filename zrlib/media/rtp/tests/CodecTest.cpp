/*
 * Compares the G.711 and Opus codec functions with independent command-line codecs, exchanging raw
 * files in a temporary directory that is removed when the test ends. The G.711 test writes its
 * full input range once, lets ffmpeg encode and decode it, and compares the results with the
 * library's own output for each law. The Opus tests first check framing, draining and concealment
 * on their own. The last one feeds the packets of an opusenc file to the library's decoder and
 * compares the samples with ffmpeg's decoding of the same file. ffmpeg, opusenc and libavformat
 * are therefore needed to run them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/MediaOpus.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/rtp-codec-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& name, const void* data, size_t n) {
  std::ofstream(name, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(n));
}

// Returns the status from std::system, which is zero when the command ran and succeeded. The
// redirection is appended to the text, so a command must not end in something that would swallow
// it.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Every 16-bit sample, and every code byte, through ffmpeg's G.711 codecs and ours.
TEST(MediaG711, MatchesTheIndependentCodecForEverySampleAndCode) {
  TempDir dir;
  std::vector<int16_t> samples(65536);
  // The index is the sample's bit pattern: 1000 holds 1000, while 65535 holds -1. The loops below
  // rely on this to get from an index back to its sample.
  for (int32_t i = 0; i < 65536; ++i) samples[size_t(i)] = int16_t(uint16_t(i));
  WriteFile(dir / "pcm.raw", samples.data(), samples.size() * 2);
  std::vector<uint8_t> codes(256);
  for (int32_t i = 0; i < 256; ++i) codes[size_t(i)] = uint8_t(i);
  WriteFile(dir / "codes.raw", codes.data(), codes.size());
  struct Law {
    const char* name;
    void (*encode)(uint8_t*, const int16_t*, int32_t);
    void (*decode)(int16_t*, const uint8_t*, int32_t);
    uint8_t (*reference)(int16_t);
  } laws[] = {{"mulaw", MediaG711UlawEncode, MediaG711UlawDecode, MediaG711UlawFromLinear},
              {"alaw", MediaG711AlawEncode, MediaG711AlawDecode, MediaG711AlawFromLinear}};
  for (auto& law : laws) {
    SCOPED_TRACE(law.name);
    std::string fmt = law.name;
    ASSERT_EQ(Shell("ffmpeg -y -f s16le -ar 8000 -ac 1 -i " + (dir / "pcm.raw") + " -f " + fmt + " " + (dir / "enc.raw")), 0);
    ASSERT_EQ(Shell("ffmpeg -y -f " + fmt + " -ar 8000 -ac 1 -i " + (dir / "codes.raw") + " -f s16le " + (dir / "dec.raw")), 0);
    std::vector<uint8_t> theirs = ReadFile(dir / "enc.raw");
    std::vector<uint8_t> ours(65536);
    // The encoder's count is in PCM bytes, two for each sample, whereas the decoder's count
    // further down is in codes.
    law.encode(ours.data(), samples.data(), 65536 * 2);
    ASSERT_EQ(theirs.size(), ours.size());
    // Ours is the reference encoder; the independent encoder rounds a few boundary samples to the
    // neighbouring code, never further.
    int32_t differ = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      // The low two bits for u-law, or four for A-law, must not affect the code. Pattern 1003 has
      // to encode like 1000 in u-law and like 992 in A-law.
      ASSERT_EQ(ours[i], law.reference(int16_t(i & ~size_t(fmt == "mulaw" ? 3 : 15)))) << i;
      if (ours[i] == theirs[i]) continue;
      differ++;
      int16_t a, b;
      law.decode(&a, &ours[i], 1);
      law.decode(&b, &theirs[i], 1);
      int32_t x = samples[i];
      // The allowed distance grows with the level, as the code steps do: 16 near zero, 1000 for a
      // sample of 8000.
      ASSERT_LE(std::abs(a - b), std::max(16, std::abs(x) / 8)) << i;
    }
    EXPECT_LT(differ, 65536 / 50);
    std::vector<uint8_t> decoded = ReadFile(dir / "dec.raw");
    std::vector<int16_t> ourDecoded(256);
    law.decode(ourDecoded.data(), codes.data(), 256);
    ASSERT_EQ(decoded.size(), 512u);
    EXPECT_EQ(memcmp(decoded.data(), ourDecoded.data(), 512), 0);
  }
}

// The packet time is in units of 100 ns, so 200000 is 20 ms. The complexity of 12 is deliberately
// above what the encoder accepts, and creation has to write 10 back into the config.
MediaOpusEncoderConfig OpusConfig(int64_t packetTime) {
  return {48000, 1, 32000, packetTime, 0, MEDIA_OPUS_APPLICATION_AUDIO, MEDIA_OPUS_VBR_ON, MEDIA_OPUS_FEC_OFF, -1, 12};
}

TEST(MediaOpus, PacketTimesBetweenOpusDurationsEncodeWholeFrames) {
  struct Case {
    int64_t packetTime;
    // 15 ms is raised to a 20 ms frame, 960 samples at 48 kHz, and 150 ms is cut to 120 ms, 5760
    // samples.
    int32_t frameSamples;
  } cases[] = {{150000, 960}, {200000, 960}, {100000, 480}, {25000, 120}, {1500000, 5760}};
  for (auto& k : cases) {
    MediaOpusCodec c;
    MediaOpusEncoderConfig config = OpusConfig(k.packetTime);
    ASSERT_EQ(MediaOpusEncoderCreate(&c, &config), 0);
    EXPECT_EQ(config.Complexity, 10) << "lowered in place";
    EXPECT_EQ(c.FrameSamples, k.frameSamples);
    // One and a half frames make one packet and leave a remainder. For 960 samples, 480 are left
    // over, which is 960 bytes, so the byte count in Collected equals FrameSamples.
    std::vector<int16_t> pcm(size_t(k.frameSamples) * 3 / 2, 1000);
    int packets = 0;
    ASSERT_EQ(MediaOpusEncodePcm(&c, reinterpret_cast<uint8_t*>(pcm.data()), int32_t(pcm.size() * 2), false,
                                 [&](const uint8_t*, int32_t n) { packets += n > 0; }),
              0);
    EXPECT_EQ(packets, 1);
    EXPECT_EQ(c.Collected, k.frameSamples);  // half a frame of 2-byte samples waits
    ASSERT_EQ(MediaOpusEncodePcm(&c, nullptr, 0, true, [&](const uint8_t*, int32_t n) { packets += n > 0; }), 0);
    EXPECT_EQ(packets, 2) << "drain zero-fills the last frame";
  }
}

TEST(MediaOpus, LostSamplesAreConcealed) {
  MediaOpusCodec c;
  ASSERT_EQ(MediaOpusDecoderCreate(&c, 48000, 1), 0);
  std::vector<int16_t> out(5760);
  EXPECT_EQ(MediaOpusDecode(&c, nullptr, 0, out.data(), 480), 480);
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
  EXPECT_LE(MediaOpusDecode(&c, garbage, 3, out.data(), 5760), 0);
}

// Packets of the reference encoder tool, decoded by us and by ffmpeg through libopus.
TEST(MediaOpus, DecodesReferenceEncoderPacketsLikeTheIndependentDecoder) {
  TempDir dir;
  ASSERT_EQ(Shell("ffmpeg -y -f lavfi -i sine=frequency=1000:duration=2:sample_rate=48000 -ac 1 " + (dir / "in.wav")), 0);
  ASSERT_EQ(Shell("opusenc --bitrate 32 " + (dir / "in.wav") + " " + (dir / "in.opus")), 0);
  ASSERT_EQ(Shell("ffmpeg -y -c:a libopus -i " + (dir / "in.opus") + " -f s16le -ac 1 -ar 48000 " + (dir / "ref.raw")), 0);
  std::vector<uint8_t> reference = ReadFile(dir / "ref.raw");

  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, (dir / "in.opus").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
  // Read before the input is closed, which frees the streams. Our decoder's output still contains
  // these leading samples, while ffmpeg has already dropped them, so the comparison shifts ours by
  // this amount.
  int32_t preSkip = format->streams[0]->codecpar->initial_padding;
  MediaOpusCodec c;
  ASSERT_EQ(MediaOpusDecoderCreate(&c, 48000, 1), 0);
  std::vector<int16_t> ours, frame(5760);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    int32_t n = MediaOpusDecode(&c, packet->data, packet->size, frame.data(), 5760);
    ASSERT_GT(n, 0);
    ours.insert(ours.end(), frame.begin(), frame.begin() + n);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);

  ASSERT_GT(preSkip, 0);
  const auto* theirs = reinterpret_cast<const int16_t*>(reference.data());
  size_t count = std::min(reference.size() / 2, ours.size() - size_t(preSkip));
  // Two seconds give about 96000 samples, so a comparison of just a short stretch cannot pass.
  ASSERT_GT(count, 90000u);
  int32_t worst = 0;
  for (size_t i = 0; i < count; ++i) worst = std::max(worst, std::abs(ours[i + size_t(preSkip)] - theirs[i]));
  EXPECT_LE(worst, 2);
}

}  // namespace
