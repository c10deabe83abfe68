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

void MediaIppInit() {
  ippReady.store(true, std::memory_order_release);
}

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

void MediaDspFree(void* p) {
  std::free(p);
}

uint32_t MediaQ32Round(double v) {
  if (!(v >= 0.0)) return 0;  // negative and NaN
  if (v > 4294967294.5) return 4294967295u;
  return static_cast<uint32_t>(v + 0.5);
}

uint32_t MediaQ32FromFraction(double fraction) {
  return MediaQ32Round(fraction * 4294967296.0);
}

uint32_t MediaDbToQ32(double db) {
  return MediaQ32FromFraction(std::pow(10.0, db / 20.0));
}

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

uint32_t MediaFftSize(const MediaFft* fft) {
  return fft->Size;
}

void MediaFftForward(MediaFft* fft, const double* in, double* out) {
  // Plain real arithmetic: complex operators would check for infinities on every product.
  const uint32_t m = fft->Half;
  double* z = reinterpret_cast<double*>(fft->Work);
  const double* tw = reinterpret_cast<const double*>(fft->Twiddle.data());
  for (uint32_t i = 0; i < m; i++) {
    const uint32_t r = fft->BitReverse[i];
    z[2 * r] = in[2 * i];
    z[2 * r + 1] = in[2 * i + 1];
  }
  for (uint32_t len = 2; len <= m; len <<= 1) {
    const uint32_t halfLen = len / 2;
    const uint32_t stride = m / len;
    for (uint32_t base = 0; base < m; base += len) {
      double* lo = z + 2 * base;
      double* hi = z + 2 * (base + halfLen);
      for (uint32_t j = 0; j < halfLen; j++) {
        const double wr = tw[2 * j * stride], wi = tw[2 * j * stride + 1];
        const double tr = hi[2 * j] * wr - hi[2 * j + 1] * wi;
        const double ti = hi[2 * j] * wi + hi[2 * j + 1] * wr;
        const double ur = lo[2 * j], ui = lo[2 * j + 1];
        lo[2 * j] = ur + tr;
        lo[2 * j + 1] = ui + ti;
        hi[2 * j] = ur - tr;
        hi[2 * j + 1] = ui - ti;
      }
    }
  }
  // Split: X[k] = E[k] + W^k O[k], with E = (Z[k] + conj Z[M-k]) / 2 and
  // O = -i (Z[k] - conj Z[M-k]) / 2.
  const double* split = reinterpret_cast<const double*>(fft->Split.data());
  for (uint32_t k = 0; k <= m; k++) {
    const uint32_t a = k == m ? 0 : k;
    const uint32_t b = k == 0 ? 0 : m - k;
    const double ar = z[2 * a], ai = z[2 * a + 1];
    const double br = z[2 * b], bi = -z[2 * b + 1];
    const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    const double or_ = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
    const double wr = split[2 * k], wi = split[2 * k + 1];
    out[2 * k] = er + wr * or_ - wi * oi;
    out[2 * k + 1] = (k == 0 || k == m) ? 0.0 : ei + wr * oi + wi * or_;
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
