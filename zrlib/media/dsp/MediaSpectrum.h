// FFT spectrum analyser: a ring of samples, its window, the forward transform buffers, the power
// per bin and the peak list the PBX access point fills from them; the cached Hamming windows.
#pragma once

#include <cstdint>

#include "zrlib/media/dsp/MediaDsp.h"

// Element types of the analyser's buffers.
enum MEDIA_E_SPECTRUM_ELEMENT : uint32_t {
  MEDIA_SPECTRUM_S16 = 0,
  MEDIA_SPECTRUM_S32 = 1,
  MEDIA_SPECTRUM_FLOAT = 2,
  MEDIA_SPECTRUM_DOUBLE = 3,
  MEDIA_SPECTRUM_COMPLEX = 4,
};
uint32_t MediaSpectrumElementBytes(uint32_t elementType);  // 0 for an unknown type

enum MEDIA_E_SPECTRUM_WINDOW : uint32_t { MEDIA_SPECTRUM_WINDOW_NONE = 0, MEDIA_SPECTRUM_WINDOW_HAMMING = 1 };

// Fractional bin offset of a peak from the powers left of it, at it and right of it.
using MediaSpectrumPeakOffsetFn = double (*)(double left, double peak, double right);
double MediaSpectrumPeakOffset(double left, double peak, double right);

struct MediaSpectrumPeak {
  uint32_t Frequency;  // Q32 fraction of the sample rate
  uint32_t Level;      // Q32 fraction of PeakThreshold
};

struct MediaSpectrumConfig {
  uint32_t Size;
  uint32_t ElementType;
  uint32_t Window;
  uint32_t PeakThreshold;
  MediaSpectrumPeakOffsetFn PeakOffset;
};

struct MediaSpectrumAnalyser {
  uint32_t Size;
  uint32_t ElementType;
  void* Ring;        // Size elements; the owner writes samples scaled to -1.0..1.0
  uint32_t RingPos;  // index of the oldest element
  void* Window;      // Size elements, or null without a window
  bool WindowOwned;
  uint32_t PeakThreshold;
  MediaSpectrumPeakOffsetFn PeakOffset;
  uint32_t Bins;  // Size / 2 + 1
  uint32_t PeakCount;
  MediaSpectrumPeak* Peaks;  // Bins entries
  double* Power;             // Bins entries
  double LevelScale;         // 2^32 / PeakThreshold x 2^32 / (Size/2)^2
  double FrequencyScale;     // 2^32 / Size
  uint32_t FftOrder;
  double* FftIn;   // Size doubles
  double* FftOut;  // Size complex doubles, zeroed; the packed spectrum uses the first Size + 2
  MediaFft* Fft;
};

// Null when Size is not a power of two (at least 2), the type is unknown or memory runs out.
MediaSpectrumAnalyser* MediaSpectrumCreate(const MediaSpectrumConfig* config);
void MediaSpectrumDestroy(MediaSpectrumAnalyser* analyser);
// Copies the ring into destination, oldest element first.
void MediaSpectrumRingCopy(const MediaSpectrumAnalyser* analyser, void* destination);
// One analysis over the ring: copy oldest first, window, forward FFT, power per bin (bin 0 set to
// 0), then the peak list rebuilt by segmenting the bins into rise and fall around each peak above a
// floor of a thousandth of the total power.
void MediaSpectrumAnalyse(MediaSpectrumAnalyser* analyser);
// Appends a peak at bin index with the power sums L left and R right of it.
void MediaSpectrumAddPeak(MediaSpectrumAnalyser* analyser, uint32_t index, double left, double right);

// Cached Hamming window of doubles for N in {128, 256, 512, 1024} (built on first use);
// null for other sizes or element types.
const double* MediaHammingTable(uint32_t size, uint32_t elementType);
// w[i] = 0.54 - 0.46 cos(2 pi i / (N - 1)); integer types round and saturate (0 or 1).
void MediaHammingFill(uint32_t elementType, void* buffer, uint32_t size);
