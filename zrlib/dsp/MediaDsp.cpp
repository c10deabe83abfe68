#include "zrlib/dsp/MediaDsp.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrlib/host/ker_process.h"

namespace {
std::atomic<bool> ippReady{false};
}  // namespace

void MediaIppInit() { ippReady.store(true, std::memory_order_release); }

void* MediaDspAlloc(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 64, bytes == 0 ? 64 : bytes) != 0) return nullptr;
  return p;
}

void* MediaDspAllocZero(size_t bytes) {
  void* p = MediaDspAlloc(bytes);
  if (p) std::memset(p, 0, bytes);
  return p;
}

void MediaDspFree(void* p) { std::free(p); }

uint32_t MediaQ32Round(double v) {
  if (!(v >= 0.0)) return 0;  // negative and NaN
  if (v > 4294967294.5) return 4294967295u;
  return static_cast<uint32_t>(v + 0.5);
}

uint32_t MediaQ32FromFraction(double fraction) { return MediaQ32Round(fraction * 4294967296.0); }

uint32_t MediaDbToQ32(double db) { return MediaQ32FromFraction(std::pow(10.0, db / 20.0)); }

// The real transform of N points runs as a complex transform of M = N/2 points over the even
// (real part) and odd (imaginary part) samples, followed by one split pass.
struct MediaFft {
  uint32_t Order;
  uint32_t Size;                              // N
  uint32_t Half;                              // M = N / 2
  std::vector<uint32_t> BitReverse;           // M entries
  std::vector<std::complex<double>> Twiddle;  // e^(-2 pi i j / M), j < M/2
  std::vector<std::complex<double>> Split;    // e^(-2 pi i k / N), k <= M
  std::complex<double>* Work;                 // M entries, aligned
};

MediaFft* MediaFftCreate(uint32_t order) {
  if (order < 1 || order > 30) return nullptr;
  auto* fft = new MediaFft{};
  fft->Order = order;
  fft->Size = 1u << order;
  fft->Half = fft->Size / 2;
  const uint32_t m = fft->Half;
  fft->BitReverse.resize(m);
  const uint32_t bits = order - 1;
  for (uint32_t i = 0; i < m; i++) {
    uint32_t r = 0;
    for (uint32_t b = 0; b < bits; b++) r |= ((i >> b) & 1u) << (bits - 1 - b);
    fft->BitReverse[i] = r;
  }
  fft->Twiddle.resize(m / 2 > 0 ? m / 2 : 1);
  for (uint32_t j = 0; j < m / 2; j++) {
    double a = -2.0 * M_PI * j / m;
    fft->Twiddle[j] = {std::cos(a), std::sin(a)};
  }
  fft->Split.resize(m + 1);
  for (uint32_t k = 0; k <= m; k++) {
    double a = -2.0 * M_PI * k / fft->Size;
    fft->Split[k] = {std::cos(a), std::sin(a)};
  }
  fft->Work = static_cast<std::complex<double>*>(MediaDspAlloc(sizeof(std::complex<double>) * m));
  if (!fft->Work) {
    delete fft;
    return nullptr;
  }
  return fft;
}

void MediaFftDestroy(MediaFft* fft) {
  if (!fft) return;
  MediaDspFree(fft->Work);
  delete fft;
}

uint32_t MediaFftSize(const MediaFft* fft) { return fft->Size; }

void MediaFftForward(MediaFft* fft, const double* in, double* out) {
  const uint32_t m = fft->Half;
  std::complex<double>* z = fft->Work;
  for (uint32_t i = 0; i < m; i++) z[fft->BitReverse[i]] = {in[2 * i], in[2 * i + 1]};
  for (uint32_t len = 2; len <= m; len <<= 1) {
    const uint32_t halfLen = len / 2;
    const uint32_t stride = m / len;
    for (uint32_t base = 0; base < m; base += len) {
      for (uint32_t j = 0; j < halfLen; j++) {
        std::complex<double> t = z[base + j + halfLen] * fft->Twiddle[j * stride];
        std::complex<double> u = z[base + j];
        z[base + j] = u + t;
        z[base + j + halfLen] = u - t;
      }
    }
  }
  // Split: X[k] = E[k] + W^k O[k], with E and O recovered from Z[k] and conj(Z[M-k]).
  for (uint32_t k = 0; k <= m; k++) {
    std::complex<double> a = z[k == m ? 0 : k];
    std::complex<double> b = std::conj(z[k == 0 ? 0 : m - k]);
    std::complex<double> even = 0.5 * (a + b);
    std::complex<double> odd = std::complex<double>(0.0, -0.5) * (a - b);
    std::complex<double> x = even + fft->Split[k] * odd;
    out[2 * k] = x.real();
    out[2 * k + 1] = (k == 0 || k == m) ? 0.0 : x.imag();
  }
}

void MediaEventHistoryTimeout(MediaEventHistory* history) {
  int64_t t = KerTimeMs();
  if (t - history->LastMs >= static_cast<int64_t>(history->TimeoutMs)) {
    history->Counters[0] = 0;
    history->Counters[1] = 0;
  }
  history->LastMs = t;
}
