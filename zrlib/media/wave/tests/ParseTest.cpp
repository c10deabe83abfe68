// The WAVE reader's header walk: the reads it asks for and the codes of headers it cannot use; the
// writer's header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/media/wave/MediaWaveParse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends at the end, low byte first, unlike the parser's Put32, which writes in place.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Copies exactly four characters and no terminator, so "fmt " must be passed with its trailing
// space.
void Tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
}
void Append(Bytes& b, const Bytes& more) {
  for (uint8_t x : more) b.push_back(x);
}
// The size field holds the body length without the fill byte: a body of 3 bytes gives size 3 but a
// chunk of 8 + 3 + 1 = 12 bytes.
Bytes Chunk(const char* id, const Bytes& body) {
  Bytes b;
  Tag(b, id);
  Put32(b, uint32_t(body.size()));
  Append(b, body);
  if (body.size() & 1) b.push_back(0);
  return b;
}
// Integer PCM, mono, 8000 Hz, 16 bits: 2 bytes a block and 16000 bytes a second. The extra field
// is written only from size 18 on.
Bytes Fmt(uint32_t size = 16, uint16_t extra = 0) {
  Bytes b;
  Put16(b, 1);
  Put16(b, 1);
  Put32(b, 8000);
  Put32(b, 16000);
  Put16(b, 2);
  Put16(b, 16);
  if (size >= 18) Put16(b, extra);
  // Fills up with zeros to the size asked for: 17 leaves half an ExtraSize field, and 20 leaves
  // two bytes behind it.
  b.resize(size, 0);
  return b;
}
Bytes Riff(const std::vector<Bytes>& chunks) {
  Bytes body;
  for (const Bytes& c : chunks) Append(body, c);
  Bytes b;
  Tag(b, "RIFF");
  // The 4 covers "WAVE". Without chunks the file is 12 bytes long and its RIFF size is 4.
  Put32(b, uint32_t(body.size() + 4));
  Tag(b, "WAVE");
  Append(b, body);
  return b;
}

// Runs the walk over a file as a file element would serve it: every request gets the bytes the
// file holds there. Returns the reads in order ("size@pos", "size@end-pos") and the error, if any.
struct Walk {
  std::vector<std::string> reads;
  int32_t error = 0;
  // Stays all zero when the walk ends in an error, since WalkFile returns before it copies the
  // reader's header.
  MediaWaveHeader header{};
};
std::string Text(const MediaWaveRequest& q) {
  std::string at = q.Method == CDRI_E_POINTER_METHOD_END ? "@end-" : "@";
  return std::to_string(q.Size) + at + std::to_string(q.Pointer);
}
// The default of -2 stands for the real size of the file; any other value goes to the reader as it
// is, so that -1 can play the unannounced size.
Walk WalkFile(const Bytes& file, int64_t fileSize = -2) {
  Walk w;
  MediaWaveReader r;
  // MediaWaveReaderStart also sets r.State, which the loop condition reads, so it has to run
  // first.
  std::vector<MediaWaveRequest> pending{MediaWaveReaderStart(&r, fileSize == -2 ? int64_t(file.size()) : fileSize)};
  while (!pending.empty() && r.State != MEDIA_WAVE_STATE_DATA) {
    MediaWaveRequest q = pending.front();
    pending.erase(pending.begin());
    w.reads.push_back(Text(q));
    // Both limits imitate the end of a file: a request that crosses it gets fewer bytes, and one
    // beyond it gets none. Method can be ignored here, because a request from the end comes only
    // with the step that enters the data state and stops the loop.
    size_t at = size_t(std::min<int64_t>(q.Pointer, int64_t(file.size())));
    size_t n = std::min<size_t>(q.Size, file.size() - at);
    MediaWaveStep s = MediaWaveReaderFeed(&r, file.data() + at, uint32_t(n));
    if (s.Error) {
      w.error = s.Error;
      return w;
    }
    for (uint32_t i = 0; i < s.Count; ++i) pending.push_back(s.Requests[i]);
  }
  // The two requests of the data state are recorded but not served, as there is nothing left to
  // parse.
  for (const MediaWaveRequest& q : pending) w.reads.push_back(Text(q));
  w.header = r.Header;
  return w;
}

TEST(WaveReader, ACanonicalHeaderIsWalkedInTheDocumentedReads) {
  Bytes audio(1000, 7);
  Walk w = WalkFile(Riff({Chunk("fmt ", Fmt()), Chunk("data", audio)}));
  ASSERT_EQ(0, w.error);
  // The format chunk spans 12 to 36, and the data chunk header at 36 puts the audio at 44 to 1044,
  // the end of the RIFF body. Only then is the format body at 20 read.
  EXPECT_EQ((std::vector<std::string>{"12@0", "8@12", "8@36", "16@20", "1000@44", "1@end-0"}), w.reads);
  EXPECT_EQ(1, w.header.FormatTag);
  EXPECT_EQ(8000u, w.header.SampleRate);
  EXPECT_EQ(16, w.header.BitsPerSample);
  EXPECT_EQ(0xFFFF, w.header.ExtraSize);
}

TEST(WaveReader, UnknownAndOddChunksAreSkippedAndALaterFormatChunkIsFound) {
  // data first, an odd-sized unknown chunk with its fill byte, then the format with ExtraSize 0.
  Walk w = WalkFile(Riff({Chunk("data", Bytes(6, 1)), Chunk("LIST", Bytes(3, 2)), Chunk("fmt ", Fmt(18, 0))}));
  ASSERT_EQ(0, w.error);
  // The data chunk ends at 12 + 8 + 6 = 26, the LIST chunk with its fill byte at 26 + 8 + 3 + 1 =
  // 38, so the format body lies at 46. The audio at 20 is asked for last, although it comes first
  // in the file.
  EXPECT_EQ((std::vector<std::string>{"12@0", "8@12", "8@26", "8@38", "18@46", "6@20", "1@end-0"}), w.reads);
  // An ExtraSize that is present and 0 stays distinct from 0xFFFF, which stands for no such field.
  EXPECT_EQ(0, w.header.ExtraSize);
}

TEST(WaveReader, HeadersItCannotUseGiveTheirCodes) {
  // 144 bytes: RIFF header 12, format chunk 24, data chunk header 8, audio 100. The RIFF size is
  // 136, and the offsets patched below rely on this layout.
  Bytes canonical = Riff({Chunk("fmt ", Fmt()), Chunk("data", Bytes(100, 0))});
  Bytes foreign = canonical;
  memcpy(foreign.data(), "RIFX", 4);
  Bytes notWave = canonical;
  memcpy(notWave.data() + 8, "AVI ", 4);
  Bytes truncated(canonical.begin(), canonical.begin() + 40);  // cut inside the data chunk header
  Bytes riffTooLong = canonical;
  // 144 - 8 + 9 = 145. Patching the low byte is enough, because the RIFF size is below 256 and its
  // other bytes are 0.
  riffTooLong[4] = uint8_t(canonical.size() - 8 + 9);  // RIFF size one above the file size
  Bytes overlong = canonical;
  // The low byte of the data size goes from 100 to 255. The chunk then needs 263 bytes where 144 -
  // 36 = 108 are left.
  overlong[40] = 0xFF;  // data chunk larger than the RIFF body
  auto fmtWith = [](size_t at, uint32_t zeroBytes) {  // a format body with one field zeroed
    Bytes f = Fmt();
    // Offsets within the format body: 2 is Channels, 4 SampleRate and 14 BitsPerSample.
    memset(f.data() + at, 0, zeroBytes);
    return Riff({Chunk("fmt ", f), Chunk("data", Bytes(4, 0))});
  };
  // Two codes follow from the reader's limits: a bare RIFF header has size 4, valid in itself but
  // too small for a format, and the empty data chunk's header ends exactly at the end of the body,
  // where the walk no longer reads it.
  struct Case {
    const char* name;
    Bytes file;
    int32_t code;
  } cases[] = {
      {"seven bytes", Bytes(canonical.begin(), canonical.begin() + 7), MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR},
      {"ten bytes: short RIFF header", Bytes(canonical.begin(), canonical.begin() + 10),
       MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR},
      {"not RIFF", foreign, MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR},
      {"not WAVE", notWave, MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR},
      {"RIFF size beyond the file", riffTooLong, MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR},
      {"truncated chunk header", truncated, MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR},
      {"chunk beyond the body", overlong, MEDIA_E_WAVE_RESULT_WAVE_CHUNK_ERROR},
      {"format body of 17 bytes", Riff({Chunk("fmt ", Fmt(17)), Chunk("data", Bytes(4, 0))}),
       MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR},
      {"extra size beyond the body", Riff({Chunk("fmt ", Fmt(20, 4)), Chunk("data", Bytes(4, 0))}),
       MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR},
      {"format body of 14 bytes", Riff({Chunk("fmt ", Bytes(14, 0)), Chunk("data", Bytes(4, 0))}),
       MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR},
      {"no channels", fmtWith(2, 2), MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR},
      {"sample rate 0", fmtWith(4, 4), MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR},
      {"0 bits a sample", fmtWith(14, 2), MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR},
      {"only the RIFF header", Riff({}), MEDIA_E_WAVE_RESULT_WAVE_FMT_MISSING},
      {"no format chunk", Riff({Chunk("data", Bytes(4, 0))}), MEDIA_E_WAVE_RESULT_WAVE_FMT_MISSING},
      {"empty data chunk", Riff({Chunk("fmt ", Fmt()), Chunk("data", {})}),
       MEDIA_E_WAVE_RESULT_WAVE_DATA_MISSING},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, WalkFile(c.file).error) << c.name;
  // A file whose size the file side did not announce is checked by what its reads deliver.
  EXPECT_EQ(0, WalkFile(canonical, -1).error);
  // With no announced size, the first read shows the fault: it delivers 7 of the 12 bytes.
  EXPECT_EQ(MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR, WalkFile(Bytes(canonical.begin(), canonical.begin() + 7), -1).error);
}

TEST(WaveWriter, TheHeaderCarriesTheSizesOfTheAudioPassed) {
  MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};
  MediaWaveHeader h;
  ASSERT_TRUE(MediaWaveHeaderFromFormat(&f, &h));
  uint8_t out[44];
  MediaWaveHeaderWrite(&h, 1000, out);
  Bytes file(out, out + 44);
  // The audio must be there for the walk below: with 44 bytes alone, the RIFF size of 1036 would
  // exceed the file size and be refused.
  file.resize(44 + 1000, 0);
  uint32_t riff, data, rate, byteRate;
  // memcpy takes the fields in the host's byte order, so the expected values hold on a
  // little-endian host.
  memcpy(&riff, out + 4, 4);
  memcpy(&data, out + 40, 4);
  memcpy(&rate, out + 24, 4);
  memcpy(&byteRate, out + 28, 4);
  EXPECT_EQ(1036u, riff);
  EXPECT_EQ(1000u, data);
  EXPECT_EQ(48000u, rate);
  // 48000 frames of 2 channels with 2 bytes each.
  EXPECT_EQ(192000u, byteRate);
  Walk w = WalkFile(file);  // and the reader takes it back
  EXPECT_EQ(0, w.error);
  EXPECT_EQ(2, w.header.Channels);
  EXPECT_EQ(4, w.header.BlockAlign);

  MEDIA_S_AUDIO_FORMAT floats{MEDIA_E_SAMPLE_FORMAT_FLOAT, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  ASSERT_TRUE(MediaWaveHeaderFromFormat(&floats, &h));
  EXPECT_EQ(3, h.FormatTag);
  EXPECT_EQ(32, h.BitsPerSample);
  // Layout and rate are valid here, so only the missing sample size can make the call return
  // false.
  MEDIA_S_AUDIO_FORMAT none{-1, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  EXPECT_FALSE(MediaWaveHeaderFromFormat(&none, &h));
}

}  // namespace
