// The RIFF/WAVE framing of the WAVE element, free of the stream framework: the reader's header walk
// as a state machine that names the next part of the file to read, and the canonical 44-byte header
// the writer keeps in front of its audio.
//
// The reader starts with the 12-byte RIFF header at position 0, then walks the chunk headers (any
// order, unknown chunks skipped, odd sizes padded to even), then reads the format body, and ends by
// asking for the data chunk's bytes and for one byte at the end of the file. Each Feed takes the
// bytes that the last request delivered and returns the next requests (or an error code).
//
//   MediaWaveReader r;
//   MediaWaveReaderStart(&r, fileSize);                  // first request: 12 bytes at 0
//   MediaWaveStep s = MediaWaveReaderFeed(&r, bytes, n);  // s.Error, or s.Requests
#pragma once

#include <cstdint>

#include "zrlib/media/wave/MediaWaveTypes.h"

// One read the reader asks for: Size bytes at Pointer, counted from the start (Method BEGIN, 1) or
// from the end (END, 3) of the file.
struct MediaWaveRequest {
  uint32_t Method;
  int64_t Pointer;
  uint32_t Size;
};

enum : uint32_t {
  MEDIA_WAVE_STATE_RIFF = 0,
  MEDIA_WAVE_STATE_CHUNKS = 1,
  MEDIA_WAVE_STATE_FORMAT = 2,
  MEDIA_WAVE_STATE_DATA = 3,
};

// The header fields as the WAVE format lays them out. ExtraSize 0xFFFF: none.
struct MediaWaveHeader {
  uint16_t FormatTag;
  uint16_t Channels;
  uint32_t SampleRate;
  uint32_t ByteRate;
  uint16_t BlockAlign;
  uint16_t BitsPerSample;
  uint16_t ExtraSize;
};

struct MediaWaveReader {
  int64_t FileSize;  // -1: not known (the file side did not say); the size checks are skipped
  uint32_t RiffBody;
  int64_t ChunkStart;
  int64_t FmtPos;
  uint32_t FmtSize;
  int64_t DataPos;
  uint32_t DataSize;
  int64_t Position;
  uint32_t State;
  bool HaveFmt, HaveData;
  MediaWaveHeader Header;
};

struct MediaWaveStep {
  int32_t Error;  // 0, or a MEDIA_E_WAVE_RESULT code
  uint32_t Count;  // requests to send, in order
  MediaWaveRequest Requests[2];
};

// Resets the walk and returns the first request (12 bytes at 0).
MediaWaveRequest MediaWaveReaderStart(MediaWaveReader* reader, int64_t fileSize);
// The bytes the last request delivered. In the data state nothing is parsed (Count 0).
MediaWaveStep MediaWaveReaderFeed(MediaWaveReader* reader, const uint8_t* bytes, uint32_t length);

// The writer's header for a format: FormatTag 1 (PCM), channels and bits from the format tables,
// ExtraSize none. False when the format has no sample size or channel count.
bool MediaWaveHeaderFromFormat(const MEDIA_S_AUDIO_FORMAT* format, MediaWaveHeader* header);
// The 44 bytes in front of dataBytes of audio: RIFF size = dataBytes + 36, data size = dataBytes.
void MediaWaveHeaderWrite(const MediaWaveHeader* header, uint32_t dataBytes, uint8_t out[44]);
