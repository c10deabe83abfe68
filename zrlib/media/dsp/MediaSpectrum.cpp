#include "zrlib/media/dsp/MediaSpectrum.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "zrlib/core/kernel/KerContainers.h"

uint32_t MediaSpectrumElementBytes(uint32_t elementType) {
  switch (elementType) {
    case MEDIA_SPECTRUM_S16:
      return 2;
    case MEDIA_SPECTRUM_S32:
      return 4;
    case MEDIA_SPECTRUM_FLOAT:
      return 4;
    case MEDIA_SPECTRUM_DOUBLE:
      return 8;
    case MEDIA_SPECTRUM_COMPLEX:
      return 16;
    default:
      return 0;
  }
}

double MediaSpectrumPeakOffset(double left, double peak, double right) {
  return (right - left) * 0.5 / peak;
}

void MediaHammingFill(uint32_t elementType, void* buffer, uint32_t size) {
  for (uint32_t i = 0; i < size; i++) {
    double w = size > 1 ? 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (size - 1)) : 1.0;
    switch (elementType) {
      case MEDIA_SPECTRUM_S16:
        static_cast<int16_t*>(buffer)[i] = static_cast<int16_t>(std::lround(w));
        break;
      case MEDIA_SPECTRUM_S32:
        static_cast<int32_t*>(buffer)[i] = static_cast<int32_t>(std::lround(w));
        break;
      case MEDIA_SPECTRUM_FLOAT:
        static_cast<float*>(buffer)[i] = static_cast<float>(w);
        break;
      case MEDIA_SPECTRUM_DOUBLE:
        static_cast<double*>(buffer)[i] = w;
        break;
      case MEDIA_SPECTRUM_COMPLEX:
        static_cast<double*>(buffer)[2 * i] = w;
        static_cast<double*>(buffer)[2 * i + 1] = 0.0;
        break;
      default:
        break;
    }
  }
}

namespace {
struct HammingCache {
  uint32_t Size;
  std::atomic<bool> Built;
  double* Table;
};
HammingCache hammingCache[4] = {
    {128, false, nullptr}, {256, false, nullptr}, {512, false, nullptr}, {1024, false, nullptr}};
}  // namespace

const double* MediaHammingTable(uint32_t size, uint32_t elementType) {
  if (elementType != MEDIA_SPECTRUM_DOUBLE) return nullptr;
  for (auto& entry : hammingCache) {
    if (entry.Size != size) continue;
    if (!entry.Built.load(std::memory_order_acquire)) {
      KerLockGuard lock;
      if (!entry.Built.load(std::memory_order_relaxed)) {
        // Lives until the process ends, like every cached table.
        auto* table = static_cast<double*>(MediaDspAlloc(sizeof(double) * size));
        if (!table) return nullptr;
        MediaHammingFill(MEDIA_SPECTRUM_DOUBLE, table, size);
        entry.Table = table;
        entry.Built.store(true, std::memory_order_release);
      }
    }
    return entry.Table;
  }
  return nullptr;
}

void MediaSpectrumDestroy(MediaSpectrumAnalyser* analyser) {
  if (!analyser) return;
  MediaDspFree(analyser->Ring);
  if (analyser->WindowOwned) MediaDspFree(analyser->Window);
  MediaDspFree(analyser->Peaks);
  MediaDspFree(analyser->Power);
  MediaDspFree(analyser->FftIn);
  MediaDspFree(analyser->FftOut);
  MediaFftDestroy(analyser->Fft);
  delete analyser;
}

MediaSpectrumAnalyser* MediaSpectrumCreate(const MediaSpectrumConfig* config) {
  MediaIppInit();
  const uint32_t n = config->Size;
  const uint32_t elementBytes = MediaSpectrumElementBytes(config->ElementType);
  if (elementBytes == 0 || n == 0 || n > (1u << 30)) return nullptr;
  auto* a = new MediaSpectrumAnalyser{};
  a->Size = n;
  a->ElementType = config->ElementType;
  a->Ring = MediaDspAllocZero(size_t{elementBytes} * n);
  if (config->Window == MEDIA_SPECTRUM_WINDOW_HAMMING) {
    if (const double* cached = MediaHammingTable(n, config->ElementType)) {
      a->Window = const_cast<double*>(cached);
    } else {
      a->Window = MediaDspAlloc(size_t{elementBytes} * n);
      a->WindowOwned = true;
      if (a->Window) MediaHammingFill(config->ElementType, a->Window, n);
    }
  }
  a->PeakThreshold = config->PeakThreshold;
  a->PeakOffset = config->PeakOffset;
  a->Bins = n / 2 + 1;
  a->Peaks = static_cast<MediaSpectrumPeak*>(MediaDspAllocZero(sizeof(MediaSpectrumPeak) * a->Bins));
  a->Power = static_cast<double*>(MediaDspAllocZero(sizeof(double) * a->Bins));
  const double half = n / 2.0;
  a->LevelScale = 4294967296.0 / config->PeakThreshold * 4294967296.0 / (half * half);
  a->FrequencyScale = 4294967296.0 / n;
  uint32_t order = 1;
  while ((1u << order) < n) order++;
  a->FftOrder = order;
  if (n != (1u << order) || !a->Ring || (config->Window == MEDIA_SPECTRUM_WINDOW_HAMMING && !a->Window) ||
      !a->Peaks || !a->Power) {
    MediaSpectrumDestroy(a);
    return nullptr;
  }
  a->Fft = MediaFftCreate(order);
  a->FftIn = static_cast<double*>(MediaDspAllocZero(sizeof(double) * n));
  a->FftOut = static_cast<double*>(MediaDspAllocZero(sizeof(double) * 2 * (n + 1)));
  if (!a->Fft || !a->FftIn || !a->FftOut) {
    MediaSpectrumDestroy(a);
    return nullptr;
  }
  return a;
}

void MediaSpectrumRingCopy(const MediaSpectrumAnalyser* analyser, void* destination) {
  const size_t elementBytes = MediaSpectrumElementBytes(analyser->ElementType);
  const size_t older = size_t{analyser->Size - analyser->RingPos} * elementBytes;
  const size_t newer = size_t{analyser->RingPos} * elementBytes;
  auto* dst = static_cast<uint8_t*>(destination);
  const auto* ring = static_cast<const uint8_t*>(analyser->Ring);
  std::memcpy(dst, ring + newer, older);
  std::memcpy(dst + older, ring, newer);
}

void MediaSpectrumAddPeak(MediaSpectrumAnalyser* analyser, uint32_t index, double left, double right) {
  if (analyser->PeakCount >= analyser->Bins) return;
  const double power = analyser->Power[index];
  double position = index;
  if (left + right > 1e-7 && analyser->PeakOffset) position += analyser->PeakOffset(left, power, right);
  MediaSpectrumPeak& peak = analyser->Peaks[analyser->PeakCount++];
  peak.Level = MediaQ32Round((power + left + right) * analyser->LevelScale);
  peak.Frequency = MediaQ32Round(position * analyser->FrequencyScale);
}

// Element `index` of an array of the given element type as a double; the real part of a complex one.
static double ElementAt(const void* base, uint32_t elementType, uint32_t index) {
  switch (elementType) {
    case MEDIA_SPECTRUM_S16:
      return static_cast<const int16_t*>(base)[index];
    case MEDIA_SPECTRUM_S32:
      return static_cast<const int32_t*>(base)[index];
    case MEDIA_SPECTRUM_FLOAT:
      return static_cast<const float*>(base)[index];
    case MEDIA_SPECTRUM_DOUBLE:
      return static_cast<const double*>(base)[index];
    default:
      return static_cast<const double*>(base)[2 * index];
  }
}

// Every other element type and the case without a window: converted to doubles on the way in.
static double WindowTransformPowerOther(MediaSpectrumAnalyser* a) {
  const uint32_t n = a->Size;
  if (a->ElementType == MEDIA_SPECTRUM_DOUBLE) {
    MediaSpectrumRingCopy(a, a->FftIn);  // no window: windowed doubles take the fast path
  } else {
    for (uint32_t i = 0; i < n; i++) a->FftIn[i] = ElementAt(a->Ring, a->ElementType, (a->RingPos + i) % n);
    if (a->Window)
      for (uint32_t i = 0; i < n; i++) a->FftIn[i] *= ElementAt(a->Window, a->ElementType, i);
  }
  MediaFftForward(a->Fft, a->FftIn, a->FftOut);

  double total = 0.0;
  a->Power[0] = 0.0;
  for (uint32_t k = 1; k < a->Bins; k++) {
    const double re = a->FftOut[2 * k], im = a->FftOut[2 * k + 1];
    a->Power[k] = re * re + im * im;
    total += a->Power[k];
  }
  return total;
}

namespace {

// The analysis of doubles up to the power per bin, built once plainly and once for AVX2 (as the
// transform is); returns the total power. Local restrict pointers let the copy and the products
// vectorise; the total is summed bin by bin, in order, in both builds.
[[gnu::always_inline]] inline double WindowTransformPowerBody(MediaSpectrumAnalyser* a) {
  const uint32_t n = a->Size;
  double* __restrict in = a->FftIn;
  const auto* __restrict ring = static_cast<const double*>(a->Ring);
  const auto* __restrict window = static_cast<const double*>(a->Window);
  // Pointer offsets and size_t counts: 32-bit indices that might wrap keep loops from vectorising.
  const size_t older = n - a->RingPos;
  const double* __restrict oldest = ring + a->RingPos;
  for (size_t i = 0; i < older; i++) in[i] = oldest[i] * window[i];
  for (size_t i = older; i < n; i++) in[i] = ring[i - older] * window[i];
  MediaFftForward(a->Fft, in, a->FftOut);
  const double* __restrict spectrum = a->FftOut;
  double* __restrict power = a->Power;
  const size_t bins = a->Bins;
  power[0] = 0.0;
  for (size_t k = 1; k < bins; k++)
    power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
  double total = 0.0;
  for (size_t k = 1; k < bins; k++) total += power[k];
  return total;
}

double WindowTransformPowerDefault(MediaSpectrumAnalyser* a) {
  return WindowTransformPowerBody(a);
}

__attribute__((target("avx2"))) double WindowTransformPowerAvx2(MediaSpectrumAnalyser* a) {
  return WindowTransformPowerBody(a);
}

}  // namespace

namespace {

// Digital silence (a window of exact zeros) transforms to zero power in every bin and no peak:
// the transform is skipped and that result written directly. Telephone audio between digits and
// in suppressed silence is often exactly zero.
bool RingSilent(const MediaSpectrumAnalyser* a) {
  if (a->ElementType != MEDIA_SPECTRUM_DOUBLE) return false;
  const double* ring = static_cast<const double*>(a->Ring);
  uint64_t any = 0;
  for (uint32_t i = 0; i < a->Size; i++) {
    uint64_t bits;
    std::memcpy(&bits, &ring[i], sizeof bits);
    any |= bits << 1;  // -0.0 counts as zero too
  }
  return any == 0;
}

}  // namespace

void MediaSpectrumAnalyse(MediaSpectrumAnalyser* a) {
  if (RingSilent(a)) {
    std::fill(a->Power, a->Power + a->Bins, 0.0);
    a->PeakCount = 0;
    return;
  }
  double total = 0.0;
  if (a->ElementType == MEDIA_SPECTRUM_DOUBLE && a->Window) {
    // The access point's case: windowed doubles.
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    total = avx2 ? WindowTransformPowerAvx2(a) : WindowTransformPowerDefault(a);
  } else {
    total = WindowTransformPowerOther(a);
  }
  const double floor = total / 1000.0;

  // Segmentation into rise and fall around each peak, one loop per phase (no phase test per bin;
  // the comparisons are combined so each bin takes one branch).
  a->PeakCount = 0;
  const double* power = a->Power;
  const uint32_t bins = a->Bins;
  double prev = 0.0, left = 0.0, right = 0.0;
  uint32_t i = 0;
  for (;;) {
    for (; i < bins; i++) {  // rising
      if ((power[i] < prev) & (prev >= floor)) break;
      left += power[i];
      prev = power[i];
    }
    if (i == bins) return;
    const uint32_t peak = i - 1;
    left -= prev;
    right = power[i];
    prev = power[i];
    for (i++; i < bins; i++) {  // falling
      if ((power[i] >= prev) & (prev >= floor)) break;
      right += power[i];
      prev = power[i];
    }
    if (i == bins) {
      MediaSpectrumAddPeak(a, peak, left, right);
      return;
    }
    // The valley bin is shared between the two peaks.
    const double half = prev / 2.0;
    right -= half;
    MediaSpectrumAddPeak(a, peak, left, right);
    left = half + power[i];
    prev = power[i];
    i++;
  }
}
