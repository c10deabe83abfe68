// Sample kernels: the loops that touch audio samples one by one.
//  - converters between S8, S16, S32, FLOAT and DOUBLE with independent source and destination steps
//    (one call interleaves or de-interleaves one channel);
//  - the smoothing buffer's write kernels, which copy into its ring and glide over one sample while
//    a frame is inserted or removed for drift correction;
//  - the read (gain) kernels and the conversion of a gain setting into a linear factor.
// Plain loops over caller memory: no allocation, no locks, no failure paths. Selections happen once
// (at configuration); the loops branch on nothing but the contiguous case.
//
// Float to integer conversion truncates toward zero and saturates: +1.0 gives the largest value of
// the target (32767 in S16), anything beyond the range gives the nearest end, NaN gives 0.
//
// Usage:
//   MediaSampleConverter c = MediaSampleConverterGet(MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_SAMPLE_FORMAT_FLOAT);
//   c(right, interleavedFloat + 1, frames, MediaSampleStrides(8, 2));  // channel 1 of stereo float
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"

// (destination, source, samples of one channel, strides); strides: low 16 bits the source step,
// high 16 bits the destination step, both in bytes.
typedef void (*MediaSampleConverter)(void* dst, const void* src, uint32_t count, uint32_t strides);

inline uint32_t MediaSampleStrides(uint32_t srcStep, uint32_t dstStep) {
  return (dstStep << 16) | (srcStep & 0xFFFF);
}

// The converter for the pair, or nullptr when either format is S24, negative or beyond DOUBLE.
MediaSampleConverter MediaSampleConverterGet(int32_t dstFormat, int32_t srcFormat);

// The write kernels' state, kept by the smoothing buffer.
struct MediaSmoothKernelState {
  uint8_t* WritePos;  // where the next call writes
  uint32_t FrameBytes;
  int32_t StepFlag;         // the next call is a frame step (insertion or removal)
  int32_t Direction;        // < 0 stretching ahead of an insertion, > 0 squeezing after a removal
  uint32_t WindowBytes;     // length of the current correction window
  uint32_t RemainingBytes;  // bytes of the window not yet written
  union {
    int16_t S16[2];
    int32_t S32[2];
    float Float[2];
  } LastSample;  // most recent input sample of each channel
};

// Writes byteCount bytes from src at state->WritePos (the caller advances WritePos) and updates
// LastSample; with StepFlag set writes the last sample once more (when byteCount holds a frame) and
// takes the frame at src as LastSample without consuming it.
typedef void (*MediaSmoothWriteKernel)(MediaSmoothKernelState* state, const uint8_t* src, uint32_t byteCount);
// Ramp kernels for S16, S32 and FLOAT in MONO and STEREO; the plain copy for everything else.
MediaSmoothWriteKernel MediaSmoothWriteKernelGet(const MEDIA_S_AUDIO_FORMAT* format);
void MediaSmoothWriteNothing(MediaSmoothKernelState* state, const uint8_t* src, uint32_t byteCount);

enum : int32_t { MEDIA_GAIN_NONE = 2147483647, MEDIA_GAIN_MIN = -100000 };

struct MediaSmoothGain {
  int32_t Gain;       // MEDIA_GAIN_NONE or -100000..0
  double GainFactor;  // MediaGainToLinear(Gain, format)
};
// Copies byteCount bytes (whole samples) from src to dst applying the gain.
typedef void (*MediaSmoothGainKernel)(const MediaSmoothGain* gain, uint8_t* dst, const uint8_t* src,
                                      uint32_t byteCount);
// A plain copy for MEDIA_GAIN_NONE or formats other than S16, S32 and FLOAT.
MediaSmoothGainKernel MediaSmoothGainKernelGet(int32_t sampleFormat, int32_t gain);
void MediaSmoothGainNothing(const MediaSmoothGain* gain, uint8_t* dst, const uint8_t* src,
                            uint32_t byteCount);

// Linear factor of a gain in 1/100000 of the format's dynamic range (clamped to -100000..0), rounded
// to whole decibels and scaled by the format's full scale; 0 for formats without a factor.
double MediaGainToLinear(int32_t gain, int32_t sampleFormat);
