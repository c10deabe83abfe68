/*
 * Checks the WebM writer and reader in memory first, then against ffmpeg's tools. Stream collects
 * the head and one cluster per frame in its bytes; tests compare these with expected bytes or feed
 * them to a Reader, whose callbacks record errors, format and frames in Seen. Feeding the same
 * input whole and byte by byte must give the same record. The last test needs ffmpeg and ffprobe
 * on the path and writes its files to a temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zrlib/web/webm/Webm.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes DataOf(KerMess* m) {
  Bytes out(StrmDataMessLen(m));
  StrmDataPeek(m, out.data(), uint32_t(out.size()));
  return out;
}

// The caller owns the returned message. An empty frame skips the copy, since memcpy must not be
// given the null pointer an empty vector may return.
KerMess* FrameMess(const Bytes& frame) {
  KerMess* m = StrmDataMessAlloc(uint32_t(frame.size()) + 64);
  if (!frame.empty()) memcpy(StrmDataAppend(&m, uint32_t(frame.size())), frame.data(), frame.size());
  return m;
}

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const MEDIA_S_AUDIO_FORMAT kOpusStereo{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};

// A writer that has produced the stream head and then one cluster per frame.
struct Stream {
  WebmWriter w{};
  Bytes bytes;
  explicit Stream(int32_t coding, const MEDIA_S_AUDIO_FORMAT& f = kOpusStereo) {
    WebmWriterStart(&w, coding, &f);
    KerMess* head;
    WebmWriterFinish(&w, &head);
    bytes = DataOf(head);
    KerMessRelease(head);
    // Set once the head is finished, so it applies to the blocks: the first is stamped 0, the next
    // 20, then 40.
    w.FrameDuration = 20;
  }
  // Returns this frame's cluster alone, while bytes keeps the whole stream so far. The writer gets
  // the address of m, so the result is read and released through m after the call.
  Bytes Block(const Bytes& frame) {
    KerMess* m = FrameMess(frame);
    WebmWriterBlock(&w, &m);
    Bytes out = DataOf(m);
    KerMessRelease(m);
    bytes.insert(bytes.end(), out.begin(), out.end());
    return out;
  }
};

// Everything a reader reported, in order.
struct Seen {
  std::vector<int32_t> errors;
  std::vector<Bytes> frames;
  int formatReady = 0;
  MEDIA_S_AUDIO_FORMAT format{};
  int32_t coding = -1;
  uint32_t keep = 0;  // bytes of each frame the callback does not finish with
};

// The callbacks capture nothing, so they can be plain function pointers; each finds its Seen
// through User, which Reader's constructor passes in.
const WebmReaderOps kOps = {
    [](WebmReader* r, int32_t result) { static_cast<Seen*>(r->User)->errors.push_back(result); },
    [](WebmReader* r) {
      auto* s = static_cast<Seen*>(r->User);
      ++s->formatReady;
      s->format = r->Format;
      s->coding = r->Coding;
    },
    [](WebmReader* r, const uint8_t* data, uint32_t len) {
      auto* s = static_cast<Seen*>(r->User);
      s->frames.emplace_back(data, data + len);
      // The result is the number of bytes finished with. The min stops the subtraction from
      // wrapping: with keep 100, a 5-byte frame returns 0.
      return len - std::min(len, s->keep);
    },
    nullptr,
};

// The reader holds a pointer to the member seen, so a Reader must stay where it was built: a copy
// would still report into the first one.
struct Reader {
  WebmReader r{};
  Seen seen;
  Reader() { WebmReaderInit(&r, &kOps, &seen); }
  ~Reader() { WebmReaderFree(&r); }
  uint32_t Feed(const Bytes& b) { return WebmReaderFeed(&r, b.data(), uint32_t(b.size())); }
  // Splits each ID, size and value longer than one byte across calls, so the reader has to carry
  // its state from one feed to the next.
  void FeedBytewise(const Bytes& b) {
    for (uint8_t c : b) WebmReaderFeed(&r, &c, 1);
  }
};

Bytes Frame(uint32_t n, uint8_t seed) {
  Bytes f(n);
  // Wraps modulo 256: Frame(3, 1) is 1, 8, 15. Neighbouring bytes differ, so a shifted or lost
  // byte shows up in a comparison.
  for (uint32_t i = 0; i < n; ++i) f[i] = uint8_t(seed + i * 7);
  return f;
}

TEST(WebmWriter, OpusHeadCarriesCodecChannelsDepthAndRate) {
  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  EXPECT_TRUE(Contains(s.bytes, {0x86, 0x86, 'A', '_', 'O', 'P', 'U', 'S'}));
  // The rate is a four-byte big-endian float: 0x473B8000 is 48000.
  EXPECT_TRUE(Contains(s.bytes, {0xB5, 0x84, 0x47, 0x3B, 0x80, 0x00}));
  EXPECT_TRUE(Contains(s.bytes, {0x9F, 0x81, 0x02}));
  EXPECT_TRUE(Contains(s.bytes, {0x62, 0x64, 0x81, 0x10}));
  EXPECT_TRUE(Contains(s.bytes, {0x18, 0x53, 0x80, 0x67, 0xFF}));  // open-ended Segment
}

TEST(WebmWriter, UnsupportedCodingGivesHeadWithoutTracks) {
  Stream s(MEDIA_E_AUDIO_CODING_G722);
  EXPECT_TRUE(Contains(s.bytes, {0x15, 0x49, 0xA9, 0x66}));
  EXPECT_FALSE(Contains(s.bytes, {0x16, 0x54, 0xAE, 0x6B}));
}

TEST(WebmWriter, ClusterSizesCoverTheFrameThatFollowsInItsOwnSegment) {
  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  Bytes frame = Frame(300, 1);
  Bytes out = s.Block(frame);
  // The cluster size 0x4136 is 310 without its length marker: 3 bytes of timestamp element, 3 of
  // block ID and size, 4 of block header and the 300 of the frame. The block size 0x4130 is 304,
  // the header and the frame.
  Bytes head = {0x1F, 0x43, 0xB6, 0x75, 0x41, 0x36, 0xE7, 0x81, 0x00, 0xA3, 0x41, 0x30, 0x81, 0x00, 0x00, 0x80};
  ASSERT_EQ(out.size(), head.size() + frame.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + long(head.size())), head);
  EXPECT_EQ(Bytes(out.begin() + long(head.size()), out.end()), frame);
}

TEST(WebmWriter, TimestampsAdvanceByFrameDuration) {
  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  EXPECT_TRUE(Contains(s.Block(Frame(10, 0)), {0xE7, 0x81, 0}));
  EXPECT_TRUE(Contains(s.Block(Frame(10, 0)), {0xE7, 0x81, 20}));
  EXPECT_TRUE(Contains(s.Block(Frame(10, 0)), {0xE7, 0x81, 40}));
}

TEST(WebmWriter, EmptyFrameIsLeftUntouched) {
  WebmWriter w{};
  KerMess* m = FrameMess({});
  KerMess* before = m;
  // An empty frame yields 0 and no cluster; the message stays the caller's to release.
  EXPECT_EQ(WebmWriterBlock(&w, &m), 0u);
  EXPECT_EQ(m, before);
  KerMessRelease(m);
}

// A size of n bytes has 7n value bits, and all ones means unknown size. So 127, which would be
// 0xFF in one byte, takes two (0x40 0x7F), and 16383 takes three.
TEST(WebmWriter, SizesNeverUseTheUnknownPattern) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {{0, {0x80}}, {126, {0xFE}}, {127, {0x40, 0x7F}}, {16382, {0x7F, 0xFE}}, {16383, {0x20, 0x3F, 0xFF}}};
  for (const Case& c : cases) {
    WebmWriter w{};
    WebmWriterSize(&w, c.value);
    EXPECT_EQ(Bytes(w.Start, w.Start + w.Length), c.bytes) << c.value;
    WebmWriterReset(&w);
  }
}

TEST(WebmWriter, MasterGrowsItsSizeFieldWhenTheContentOutgrowsOneByte) {
  WebmWriter w{};
  WebmWriterBeginMaster(&w, 0x1549A966);
  std::string text(200, 'x');
  WebmWriterString(&w, 0x4D80, text.c_str());
  WebmWriterEndMaster(&w, 0);
  KerMess* m;
  WebmWriterFinish(&w, &m);
  Bytes b = DataOf(m);
  KerMessRelease(m);
  // Content: 2-byte ID, 2-byte size, 200 bytes = 204 = 0x40CC.
  ASSERT_EQ(b.size(), 4u + 2 + 204);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x15, 0x49, 0xA9, 0x66, 0x40, 0xCC}));
  // The size is known only at the end of the master, when its field needs a second byte; the last
  // text byte shows that none of the content was lost.
  EXPECT_EQ(b.back(), 'x');
}

TEST(WebmReader, ReadsOurStreamTheSameWholeAndByteByByte) {
  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  // With 4 bytes of block header, these frames need block sizes of two, one and three bytes.
  std::vector<Bytes> frames = {Frame(300, 1), Frame(5, 2), Frame(70000, 3)};
  for (const Bytes& f : frames) s.Block(f);
  Bytes next = Frame(1, 9);
  s.Block(next);  // the last frame is delivered once the stream ends with a complete block

  Reader whole, bytewise;
  EXPECT_EQ(whole.Feed(s.bytes), s.bytes.size());
  bytewise.FeedBytewise(s.bytes);
  for (Reader* r : {&whole, &bytewise}) {
    EXPECT_TRUE(r->seen.errors.empty());
    EXPECT_EQ(r->seen.formatReady, 1);
    EXPECT_EQ(r->seen.coding, MEDIA_E_AUDIO_CODING_OPUS);
    EXPECT_EQ(r->seen.format.SampleRate, 48000);
    EXPECT_EQ(r->seen.format.ChannelLayout, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO);
    EXPECT_EQ(r->seen.format.SampleFormat, MEDIA_E_SAMPLE_FORMAT_S16);
    // Stops the test here on a wrong count, before the loop indexes the frames.
    ASSERT_EQ(r->seen.frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(r->seen.frames[i], frames[i]);
  }
}

TEST(WebmReader, HeldFrameBytesAreNotCredited) {
  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  Reader r;
  r.Feed(s.bytes);
  r.seen.keep = 100;
  Bytes block = s.Block(Frame(100, 4));
  // The callback keeps all 100 bytes, so only the 14 bytes of cluster and block headers around the
  // frame are credited.
  EXPECT_EQ(r.Feed(block), block.size() - 100);
  EXPECT_EQ(r.Feed({0x00}), 1u);  // the held bytes were settled by the previous feed
}

TEST(WebmReader, ErrorsAreReportedAndTheReaderStartsOver) {
  // An empty header and an open-ended Segment: the shortest prefix that brings the reader to the
  // elements under test.
  const Bytes ebml = {0x1A, 0x45, 0xDF, 0xA3, 0x80};
  const Bytes segment = {0x18, 0x53, 0x80, 0x67, 0xFF};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The limits are passed by the smallest step: 0x09 and four zero bytes encode 2^32, one more
  // than 32 bits hold, and 0x10 0x10 0x00 0x01 encodes 1048577, which is 1 MiB plus one.
  struct Case {
    const char* name;
    Bytes input;
    std::vector<int32_t> errors;
  } cases[] = {
      {"garbage and a stray 0x1A before the header", join({{0x00, 0x1A, 0x99, 0x1A, 0x45, 0xDF, 0xA3, 0x80}}), {38}},
      {"eight-byte ID", join({ebml, segment, {0x01, 0x80}}), {39}},
      {"size byte zero", join({ebml, segment, {0xE7, 0x00}}), {41}},
      {"value of unknown size", join({ebml, segment, {0x1F, 0x43, 0xB6, 0x75, 0xFF}, {0xE7, 0xFF}}), {42}},
      {"size above 32 bits", join({ebml, segment, {0xEC, 0x09, 0x00, 0x00, 0x00, 0x00}}), {43}},
      {"value above 1 MiB", join({ebml, segment, {0x1F, 0x43, 0xB6, 0x75, 0xFF}, {0xA3, 0x10, 0x10, 0x00, 0x01}}),
       {43}},
  };
  for (const Case& c : cases) {
    Reader r;
    r.Feed(c.input);
    EXPECT_EQ(r.seen.errors, c.errors) << c.name;
    // After the error the reader finds the next stream and reads it.
    Stream s(MEDIA_E_AUDIO_CODING_OPUS);
    s.Block(Frame(10, 5));
    s.Block(Frame(1, 5));
    r.Feed(s.bytes);
    // Compared again because the valid stream must add no error to the list.
    EXPECT_EQ(r.seen.errors, c.errors) << c.name;
    EXPECT_EQ(r.seen.frames.size(), 2u) << c.name;
  }
}

TEST(WebmReader, ShortBlocksDeliverNothing) {
  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  Bytes b = s.bytes;
  // The first block is 4 bytes long, just its header with no frame behind it; the second has 5, so
  // its single frame byte 7 is delivered.
  Bytes cluster = {0x1F, 0x43, 0xB6, 0x75, 0xFF, 0xA3, 0x84, 0x81, 0x00, 0x00, 0x80, 0xA3, 0x85, 0x81, 0, 0, 0x80, 7};
  b.insert(b.end(), cluster.begin(), cluster.end());
  Reader r;
  r.Feed(b);
  ASSERT_EQ(r.seen.frames.size(), 1u);
  EXPECT_EQ(r.seen.frames[0], Bytes{7});
}

// Deterministic fuzzing: random and mutated streams fed in random pieces never crash and keep the
// value buffer within its cap.
TEST(WebmReader, MutatedStreamsKeepMemoryBounded) {
  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  for (int i = 0; i < 20; ++i) s.Block(Frame(uint32_t(1 + i * 37), uint8_t(i)));
  uint64_t seed = 88172645463325252ull;
  auto next = [&seed] {
    // A xorshift step. The fixed seed makes each run repeatable, and it must not be 0, which these
    // steps would map to 0 forever.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const int runs = std::getenv("WEBM_FUZZ_RUNS") ? std::atoi(std::getenv("WEBM_FUZZ_RUNS")) : 20000;
  // One reader serves all runs, so whatever state a damaged or cut stream leaves behind meets the
  // start of the next one.
  Reader r;
  for (int run = 0; run < runs; ++run) {
    Bytes b = s.bytes;
    int flips = int(next() % 8);
    for (int i = 0; i < flips; ++i) b[next() % b.size()] = uint8_t(next());
    // About one stream in four is cut to a random shorter length, possibly to nothing.
    if (next() % 4 == 0) b.resize(next() % b.size());
    size_t at = 0;
    while (at < b.size()) {
      size_t n = std::min<size_t>(b.size() - at, 1 + next() % 64);
      WebmReaderFeed(&r.r, b.data() + at, uint32_t(n));
      at += n;
    }
    ASSERT_LE(r.r.ValueCapacity, WEBM_READER_VALUE_MAX + 4096u);
    ASSERT_LE(r.r.Depth, uint32_t(WEBM_READER_DEPTH_MAX));
    // Drops the recorded frames so that the test's own memory does not grow with the number of
    // runs.
    r.seen.frames.clear();
  }
}

// ---- against ffmpeg's own WebM ----

struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/webm-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// Collects standard output only and drops the exit status. A command that cannot be started gives
// an empty string, so callers must check the text.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Keeps the first comma-separated field of each line and skips empty ones: "12,\n\n34" gives 12
// and 34. A last line without a newline counts too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    line = line.substr(0, line.find(','));  // packets with side data end in a comma
    if (!line.empty()) out.push_back(line);
    at = end + 1;
  }
  return out;
}

TEST(WebmInterop, FfmpegLiveStreamReadAndWrittenBackPassesFfprobeAndMkvinfo) {
  TempDir dir;
  std::string in = dir.path + "/in.webm", out = dir.path + "/out.webm";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=2 -ac 2 -ar 48000 "
                         "-c:a libopus -f webm -live 1 -cluster_size_limit 1000 " + in).c_str()),
            0);
  std::vector<std::string> sizes =
      Lines(Capture("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 " + in));
  // Two seconds in 20 ms packets make about 100. The bound keeps an empty ffprobe output from
  // matching a reader that found nothing.
  ASSERT_GT(sizes.size(), 50u);

  Bytes input = ReadFile(in);
  Reader whole, bytewise;
  whole.Feed(input);
  bytewise.FeedBytewise(input);
  for (Reader* r : {&whole, &bytewise}) {
    EXPECT_TRUE(r->seen.errors.empty());
    EXPECT_EQ(r->seen.coding, MEDIA_E_AUDIO_CODING_OPUS);
    EXPECT_EQ(r->seen.format.SampleRate, 48000);
    EXPECT_EQ(r->seen.format.ChannelLayout, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO);
    ASSERT_EQ(r->seen.frames.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(std::to_string(r->seen.frames[i].size()), sizes[i]);
  }

  Stream s(MEDIA_E_AUDIO_CODING_OPUS);
  for (const Bytes& f : whole.seen.frames) s.Block(f);
  {
    // The stream lives in its own block so that it is closed, and the file complete, before
    // ffprobe opens it.
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.bytes.data()), std::streamsize(s.bytes.size()));
  }
  std::string stream =
      Capture("ffprobe -v error -select_streams a -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 " + out);
  // ffprobe prints the fields in its own order, with the rate before the channels, not in the
  // order requested.
  EXPECT_EQ(stream, "opus,48000,2\n");
  EXPECT_EQ(Lines(Capture("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 " + out)), sizes);
  // mkvinfo is optional: without it the test ends with ffprobe's verdict.
  if (std::system("command -v mkvinfo >/dev/null") == 0) {
    std::string info = Capture("mkvinfo " + out + " 2>&1");
    EXPECT_NE(info.find("A_OPUS"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
  }
}

}  // namespace
