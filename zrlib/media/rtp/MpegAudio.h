// MPEG-1, MPEG-2 and MPEG-2.5 audio frame headers (layers I-III): frame sync in a byte stream,
// header decode, probing an unknown stream and searching for a frame with known parameters.
// Pure byte logic, resumable across buffers; no allocation.
#pragma once

#include <cstdint>

struct MpegAudioHeader {
  int32_t Version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, -1 no valid header
  int32_t Layer;    // 1, 2 or 3
  int32_t BitRate;  // bit/s
  int32_t SampleRate;
  int32_t FrameSamples;
  int32_t FrameBytes;
  int32_t Mode;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  int32_t Flags;
};

enum : int32_t {
  MPEG_AUDIO_FLAG_NO_MODE_EXT_LOW = 1,  // header bit 4 clear
  MPEG_AUDIO_FLAG_PADDING = 2,
  MPEG_AUDIO_FLAG_NO_EMPHASIS = 8,
  MPEG_AUDIO_FLAG_EMPHASIS_BIT1_CLEAR = 0x10,
  MPEG_AUDIO_FILTER_REWIND = 0x8000,
};

// Scanner states: 0 looking for 0xFF, 1 sync byte seen, 2 and 3 header bytes collected, 4 complete.
struct MpegAudioSync {
  int32_t State;
  uint32_t Accumulator;
};

struct MpegAudioProbe {
  MpegAudioSync Sync;
  int32_t Count;  // start at 0 to accept the first valid header, at -1 to need two
  MpegAudioHeader Header;
};

struct MpegAudioFilter {
  int32_t Version;  // not compared
  int32_t Layer;
  int32_t BitRate;
  int32_t SampleRate;
  int32_t FrameSamples;  // not compared
  int32_t FrameBytes;
  int32_t Mode;
  int32_t Flags;  // header flags that must all be present, and MPEG_AUDIO_FILTER_REWIND
};

// 1 when word is a valid header (fields filled), 0 otherwise (Version -1).
int MpegAudioHeaderDecode(MpegAudioHeader* header, uint32_t word);
// Runs the scanner over n bytes; returns the bytes consumed, stopping right after a complete header
// word (state 4, word in Accumulator). Reset State to 0 to look for the next one.
int32_t MpegAudioSyncScan(MpegAudioSync* sync, const uint8_t* bytes, int32_t n);
// Initialises a probe (count 0, or -1 to need two headers).
void MpegAudioProbeInit(MpegAudioProbe* probe, int32_t count);
// 1 when a header has been accepted (probe->Header), 0 when the buffer ended first; *consumed (when
// not null) gets the bytes used, so the caller resumes behind them.
int MpegAudioStreamProbe(MpegAudioProbe* probe, const uint8_t* bytes, int32_t n, int32_t* consumed = nullptr);
void MpegAudioFilterInit(MpegAudioFilter* filter);
void MpegAudioFilterSetRewind(MpegAudioFilter* filter);
// Offset of the first matching frame header (*found 1), or without a match (*found 0) the bytes
// consumed, less the bytes of a header word still being collected when rewind is set.
int32_t MpegAudioFilterFind(const MpegAudioFilter* filter, const uint8_t* bytes, int32_t n, int* found);
