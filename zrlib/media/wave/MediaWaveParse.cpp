// The WAVE reader's header walk and the writer's header: see MediaWaveParse.h.
#include "zrlib/media/wave/MediaWaveParse.h"

#include <cstring>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/media/media/MediaFormat.h"

namespace {

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of p
// matters. Callers check the delivered length before they read.
uint32_t Get16(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t Get32(const uint8_t* p) {
  // Get16 returns uint32_t, so the shift by 16 stays unsigned even when the top bit of the upper
  // half is set.
  return Get16(p) | Get16(p + 2) << 16;
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// Count stays 0 from the zero initialization, so an error step never carries a request.
MediaWaveStep Fail(int32_t code) {
  MediaWaveStep s{};
  s.Error = code;
  return s;
}
MediaWaveStep Ask(uint32_t size, int64_t at) {
  MediaWaveStep s{};
  s.Count = 1;
  s.Requests[0] = {CDRI_E_POINTER_METHOD_BEGIN, at, size};
  return s;
}

MediaWaveStep RiffHeader(MediaWaveReader* r, const uint8_t* b, uint32_t n) {
  // A file shorter than the 12-byte RIFF header delivers less than was asked for.
  if (n < 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0)
    return Fail(MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR);
  // The RIFF size counts what follows its own field: the 4 bytes of "WAVE", then the chunks. Below
  // 4 the subtraction for RiffBody would wrap around.
  uint32_t riffSize = Get32(b + 4);
  if (riffSize <= 3) return Fail(MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR);
  if (r->FileSize >= 0 && (r->FileSize <= 7 || int64_t(riffSize) > r->FileSize))
    return Fail(MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR);
  r->RiffBody = riffSize - 4;
  r->Position = r->ChunkStart = r->Position + 12;
  // A RIFF size of 12 leaves 8 bytes behind "WAVE", room for one empty chunk header at most, so no
  // usable format can follow.
  if (riffSize <= 12) return Fail(MEDIA_E_WAVE_RESULT_WAVE_FMT_MISSING);
  r->State = MEDIA_WAVE_STATE_CHUNKS;
  return Ask(8, r->Position);
}

MediaWaveStep ChunkHeader(MediaWaveReader* r, const uint8_t* b, uint32_t n) {
  if (n != 8) return Fail(MEDIA_E_WAVE_RESULT_WAVE_HEADER_ERROR);
  uint32_t size = Get32(b + 4);
  // The sums are made in 64 bits: in 32 bits a chunk size near 4 GiB plus 8 would wrap to a small
  // number and pass the check below.
  int64_t bodyEnd = r->ChunkStart + int64_t(r->RiffBody);
  // The chunk must fit in what is left of the RIFF body.
  if (bodyEnd - r->Position < int64_t(size) + 8) return Fail(MEDIA_E_WAVE_RESULT_WAVE_CHUNK_ERROR);
  // Only place and size are noted, because the chunks come in any order. A later chunk with the
  // same id replaces the earlier one.
  if (memcmp(b, "fmt ", 4) == 0) {
    r->FmtPos = r->Position + 8;
    r->FmtSize = size;
    r->HaveFmt = true;
  } else if (memcmp(b, "data", 4) == 0) {
    r->DataPos = r->Position + 8;
    r->DataSize = size;
    r->HaveData = true;
  }
  // The fill byte is not counted in size: a size of 3 advances by 12. The fit check ignores it
  // too, so Position may end one past bodyEnd after a last odd chunk.
  r->Position += 8 + int64_t(size) + (size & 1);
  // Strictly less: a chunk header that would end exactly at bodyEnd is not read, so an empty data
  // chunk in last place counts as missing.
  if (r->Position + 8 < bodyEnd) return Ask(8, r->Position);
  if (!r->HaveFmt) return Fail(MEDIA_E_WAVE_RESULT_WAVE_FMT_MISSING);
  if (!r->HaveData) return Fail(MEDIA_E_WAVE_RESULT_WAVE_DATA_MISSING);
  r->Position = r->FmtPos;
  r->State = MEDIA_WAVE_STATE_FORMAT;
  return Ask(r->FmtSize, r->FmtPos);
}

MediaWaveStep FormatBody(MediaWaveReader* r, const uint8_t* b, uint32_t n) {
  // Fewer bytes than FmtSize mean that the file ended inside the format body. The fixed fields
  // read below take 16 bytes.
  if (n != r->FmtSize || n < 16) return Fail(MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR);
  MediaWaveHeader& h = r->Header;
  h.FormatTag = uint16_t(Get16(b));
  h.Channels = uint16_t(Get16(b + 2));
  h.SampleRate = Get32(b + 4);
  h.ByteRate = Get32(b + 8);
  h.BlockAlign = uint16_t(Get16(b + 12));
  h.BitsPerSample = uint16_t(Get16(b + 14));
  h.ExtraSize = 0xFFFF;
  // Audio without channels, sample bits or rate has no meaning: played, it would be noise.
  if (!h.Channels || !h.BitsPerSample || !h.SampleRate) return Fail(MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR);
  // A 16-byte body has no ExtraSize, and 17 bytes hold only half of the field. From 18 on, the
  // announced extra bytes must fit: a 20-byte body allows at most 2.
  if (n > 16) {
    if (n < 18) return Fail(MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR);
    h.ExtraSize = uint16_t(Get16(b + 16));
    if (18u + h.ExtraSize > n) return Fail(MEDIA_E_WAVE_RESULT_WAVE_FMT_ERROR);
  }
  r->State = MEDIA_WAVE_STATE_DATA;
  r->Position = r->DataPos;
  MediaWaveStep s{};
  s.Count = 2;
  s.Requests[0] = {CDRI_E_POINTER_METHOD_BEGIN, r->DataPos, r->DataSize};
  s.Requests[1] = {CDRI_E_POINTER_METHOD_END, 0, 1};
  return s;
}

}  // namespace

// Zeroing also sets State to MEDIA_WAVE_STATE_RIFF and Position to 0, from which RiffHeader
// advances by 12.
MediaWaveRequest MediaWaveReaderStart(MediaWaveReader* r, int64_t fileSize) {
  *r = MediaWaveReader{};
  r->FileSize = fileSize;
  r->Header.ExtraSize = 0xFFFF;
  return {CDRI_E_POINTER_METHOD_BEGIN, 0, 12};
}

// After an error the walk has to begin again with MediaWaveReaderStart: State is unchanged then,
// but Position may already have moved.
MediaWaveStep MediaWaveReaderFeed(MediaWaveReader* r, const uint8_t* bytes, uint32_t length) {
  switch (r->State) {
    case MEDIA_WAVE_STATE_RIFF: return RiffHeader(r, bytes, length);
    case MEDIA_WAVE_STATE_CHUNKS: return ChunkHeader(r, bytes, length);
    case MEDIA_WAVE_STATE_FORMAT: return FormatBody(r, bytes, length);
    default: return MediaWaveStep{};
  }
}

// The header is written only after the checks, so it keeps its old content on false. 16-bit stereo
// at 48000 Hz gives BlockAlign 4 and ByteRate 192000.
bool MediaWaveHeaderFromFormat(const MEDIA_S_AUDIO_FORMAT* f, MediaWaveHeader* h) {
  uint32_t channels = uint32_t(MediaAudioLayoutChannels(f->ChannelLayout));
  uint32_t bytes = uint32_t(MediaSampleFormatBytes(f->SampleFormat));
  if (!channels || !bytes || f->SampleRate <= 0) return false;
  // Floating-point samples are tagged as such (3); as integer PCM (1) every reader would misread them.
  bool isFloat = f->SampleFormat == MEDIA_E_SAMPLE_FORMAT_FLOAT || f->SampleFormat == MEDIA_E_SAMPLE_FORMAT_DOUBLE;
  h->FormatTag = isFloat ? 3 : 1;
  h->Channels = uint16_t(channels);
  h->SampleRate = uint32_t(f->SampleRate);
  h->BitsPerSample = uint16_t(bytes * 8);
  h->ByteRate = h->SampleRate * bytes * channels;
  h->BlockAlign = uint16_t(channels * bytes);
  h->ExtraSize = 0xFFFF;
  return true;
}

void MediaWaveHeaderWrite(const MediaWaveHeader* h, uint32_t dataBytes, uint8_t out[44]) {
  memcpy(out, "RIFF", 4);
  // 36 is the 44-byte header less "RIFF" and the size field itself, which this size does not
  // count.
  Put32(out + 4, dataBytes + 36);
  memcpy(out + 8, "WAVEfmt ", 8);
  // The format body written is the 16-byte form, so ExtraSize does not reach the file.
  Put32(out + 16, 16);
  Put16(out + 20, h->FormatTag);
  Put16(out + 22, h->Channels);
  Put32(out + 24, h->SampleRate);
  Put32(out + 28, h->ByteRate);
  Put16(out + 32, h->BlockAlign);
  Put16(out + 34, h->BitsPerSample);
  memcpy(out + 36, "data", 4);
  Put32(out + 40, dataBytes);
}
