// Numeric ground of the media elements: aligned buffers, the Q32 level and frequency conventions,
// decibel conversion, the radix-2 real FFT and the event-history timeout.
// Calls only the host clock; everything here is plain computation.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- processor dispatch and aligned memory ----

// Selects processor-specific code once per process. Our kernels rely on the compiler's
// vectorisation, so there is nothing to select; the call stays so start-up order is kept.
void MediaIppInit();

// 64-byte aligned allocation (posix_memalign); null on failure. Free with MediaDspFree.
void* MediaDspAlloc(size_t bytes);
void* MediaDspAllocZero(size_t bytes);
void MediaDspFree(void* p);

// ---- Q32 conventions ----
// A frequency is f / rate x 2^32; a level (ratio) is x x 2^32. Conversion rounds to nearest and
// clamps: below 0 gives 0, above 4294967294.5 gives 4294967295.
uint32_t MediaQ32Round(double value);            // value already scaled by 2^32
uint32_t MediaQ32FromFraction(double fraction);  // MediaQ32Round(fraction x 2^32)
// 10^(dB / 20) in Q32; 0 dB and above give 4294967295.
uint32_t MediaDbToQ32(double db);

// ---- real FFT ----
// Forward transform of N = 2^order real doubles (order >= 1), unscaled:
// X[k] = sum x[n] e^(-2 pi i k n / N). The result is packed as N/2 + 1 complex bins,
// re0 im0 re1 im1 ... re(N/2) im(N/2) (N + 2 doubles; im0 and im(N/2) are 0).
struct MediaFft;
MediaFft* MediaFftCreate(uint32_t order);
void MediaFftDestroy(MediaFft* fft);
uint32_t MediaFftSize(const MediaFft* fft);
// in: N doubles; out: N + 2 doubles. in and out must not overlap. Uses the transform's work
// buffer, so one transform object runs on one thread at a time.
void MediaFftForward(MediaFft* fft, const double* in, double* out);

// ---- event history ----
struct MediaEventHistory {
  uint32_t TimeoutMs;
  uint32_t Counters[2];
  int64_t LastMs;
};
// Clears both counters when at least TimeoutMs passed since the previous call; stores the time.
void MediaEventHistoryTimeout(MediaEventHistory* history);
