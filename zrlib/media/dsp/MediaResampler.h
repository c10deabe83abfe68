// Fixed-ratio polyphase resampler of 16-bit samples (one channel): a Kaiser-windowed sinc filter
// of 2 x History - 2 taps per phase, precomputed for every phase of the ratio.
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"

struct MediaResamplerConfig {
  MEDIA_S_AUDIO_FORMAT InputFormat;
  MEDIA_S_AUDIO_FORMAT OutputFormat;
  uint32_t MaxInput;  // bytes the owner appends per call at most
  uint32_t History;   // input samples kept on each side of the read position
  float RollOff;      // cut-off as a fraction of the lower Nyquist frequency
  float Norm;         // output gain
  float Alpha;        // Kaiser window parameter
};

// The AV matrix settings for 16-bit mono at the given rates (History 128, RollOff 0.98, Norm 1,
// Alpha 9), taking up to maxInputFrames frames per call.
MediaResamplerConfig MediaResamplerMatrixConfig(int32_t inRate, int32_t outRate, uint32_t maxInputFrames);

struct MediaResamplerFilter;

struct MediaResampler {
  uint32_t InRate;
  uint32_t OutRate;
  float Norm;
  uint32_t History;
  uint32_t FrameBytes;  // of the input format
  uint32_t BufferSize;  // Capacity + 2 x FrameBytes
  uint32_t MaxInput;    // rounded up to whole frames
  uint32_t Capacity;    // FrameBytes x History x 2 + MaxInput
  uint32_t Fill;        // bytes in Buffer
  double Time;          // read position in input samples
  uint8_t* Buffer;      // aligned; the owner appends input at Buffer + Fill
  MediaResamplerFilter* Spec;
};

// Null when a rate is not positive, History is below 2, a frame is smaller than one 16-bit sample
// (the buffer is read as 16-bit samples, one per frame), the ratio needs more than 4096 filter
// phases, or memory runs out.
MediaResampler* MediaResamplerCreate(const MediaResamplerConfig* config);
void MediaResamplerDestroy(MediaResampler* resampler);
// Upper bound of output bytes per input frame.
uint32_t MediaResamplerOutBytesPerFrame(const MediaResampler* resampler);
// Resamples what the buffer allows into destination; returns output bytes (0 when fewer than
// History samples are buffered past the read position).
uint32_t MediaResamplerRun(MediaResampler* resampler, int16_t* destination);
