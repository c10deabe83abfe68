#include "zrlib/media/dsp/MediaDsp.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrlib/core/host/KerProcess.h"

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
// (real part) and odd (imaginary part) samples, followed by one split pass. The complex work data and
// the factors are kept as separate real and imaginary arrays, so each butterfly loop runs over
// contiguous doubles and the compiler vectorises it.
struct MediaFft {
  uint32_t Order;
  uint32_t Size;                     // N
  uint32_t Half;                     // M = N / 2
  std::vector<uint32_t> BitReverse;  // M entries
  // Per stage of length L >= 8: e^(-2 pi i j / L), j < L/2, stages one after the other.
  std::vector<double> TwiddleRe, TwiddleIm;
  std::vector<double> SplitRe, SplitIm;  // e^(-2 pi i k / N), k <= M
  double* WorkRe;                        // M entries each, aligned
  double* WorkIm;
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
  // Stages of length 2 and 4 need no table (factors 1 and -i).
  for (uint32_t len = 8; len <= m; len <<= 1) {
    for (uint32_t j = 0; j < len / 2; j++) {
      double a = -2.0 * M_PI * j / len;
      fft->TwiddleRe.push_back(std::cos(a));
      fft->TwiddleIm.push_back(std::sin(a));
    }
  }
  fft->SplitRe.resize(m + 1);
  fft->SplitIm.resize(m + 1);
  for (uint32_t k = 0; k <= m; k++) {
    double a = -2.0 * M_PI * k / fft->Size;
    fft->SplitRe[k] = std::cos(a);
    fft->SplitIm[k] = std::sin(a);
  }
  fft->WorkRe = static_cast<double*>(MediaDspAlloc(sizeof(double) * m));
  fft->WorkIm = static_cast<double*>(MediaDspAlloc(sizeof(double) * m));
  if (!fft->WorkRe || !fft->WorkIm) {
    MediaFftDestroy(fft);
    return nullptr;
  }
  return fft;
}

void MediaFftDestroy(MediaFft* fft) {
  if (!fft) return;
  MediaDspFree(fft->WorkRe);
  MediaDspFree(fft->WorkIm);
  delete fft;
}

uint32_t MediaFftSize(const MediaFft* fft) {
  return fft->Size;
}

namespace {

typedef double Doubles4 __attribute__((vector_size(32)));
typedef int64_t Indices4 __attribute__((vector_size(32)));

// One stage of length len >= 8 over the whole work array.
[[gnu::always_inline]] inline void FftStage(double* __restrict re, double* __restrict im, uint32_t m,
                                            uint32_t len, const double* __restrict wr,
                                            const double* __restrict wi) {
  const uint32_t halfLen = len / 2;
  for (uint32_t base = 0; base < m; base += len) {
    double* __restrict loRe = re + base;
    double* __restrict loIm = im + base;
    double* __restrict hiRe = re + base + halfLen;
    double* __restrict hiIm = im + base + halfLen;
    for (uint32_t j = 0; j < halfLen; j++) {
      const double tr = hiRe[j] * wr[j] - hiIm[j] * wi[j];
      const double ti = hiRe[j] * wi[j] + hiIm[j] * wr[j];
      const double ur = loRe[j], ui = loIm[j];
      loRe[j] = ur + tr;
      loIm[j] = ui + ti;
      hiRe[j] = ur - tr;
      hiIm[j] = ui - ti;
    }
  }
}

// The transform's body, built once plainly and once for AVX2 (four doubles a vector). Neither build
// contracts to fused multiply-adds, so both give the same bits.
[[gnu::always_inline]] inline void FftForwardBody(MediaFft* fft, const double* in, double* out) {
  // Plain real arithmetic: complex operators would check for infinities on every product.
  const uint32_t m = fft->Half;
  double* __restrict re = fft->WorkRe;
  double* __restrict im = fft->WorkIm;
  const uint32_t* __restrict reverse = fft->BitReverse.data();
  if (m < 4) {
    for (uint32_t i = 0; i < m; i++) {
      re[reverse[i]] = in[2 * i];
      im[reverse[i]] = in[2 * i + 1];
    }
    if (m == 2) {
      const double tr = re[1], ti = im[1];
      re[1] = re[0] - tr;
      im[1] = im[0] - ti;
      re[0] += tr;
      im[0] += ti;
    }
  } else {
    // The bit-reversed load and the stages of length 2 and 4 in one pass, per group of four: the
    // permutation is its own inverse, so work element j takes input point reverse[j].
    for (uint32_t base = 0; base < m; base += 4) {
      double xr[4], xi[4];
      for (uint32_t j = 0; j < 4; j++) {
        const double* point = in + 2 * size_t{reverse[base + j]};
        xr[j] = point[0];
        xi[j] = point[1];
      }
      double* __restrict r = re + base;
      double* __restrict i = im + base;
      // Length 2.
      const double r0 = xr[0] + xr[1], i0 = xi[0] + xi[1];
      const double r1 = xr[0] - xr[1], i1 = xi[0] - xi[1];
      const double r2 = xr[2] + xr[3], i2 = xi[2] + xi[3];
      const double r3 = xr[2] - xr[3], i3 = xi[2] - xi[3];
      // Length 4: factor 1 for j = 0, -i for j = 1.
      r[0] = r0 + r2;
      i[0] = i0 + i2;
      r[2] = r0 - r2;
      i[2] = i0 - i2;
      const double tr = i3, ti = -r3;
      r[1] = r1 + tr;
      i[1] = i1 + ti;
      r[3] = r1 - tr;
      i[3] = i1 - ti;
    }
  }
  size_t table = 0;
  for (uint32_t len = 8; len <= m; len <<= 1) {
    FftStage(re, im, m, len, fft->TwiddleRe.data() + table, fft->TwiddleIm.data() + table);
    table += len / 2;
  }
  // Split: X[k] = E[k] + W^k O[k], with E = (Z[k] + conj Z[M-k]) / 2 and
  // O = -i (Z[k] - conj Z[M-k]) / 2.
  const double* __restrict splitRe = fft->SplitRe.data();
  const double* __restrict splitIm = fft->SplitIm.data();
  const auto bin = [&](uint32_t k, uint32_t a, uint32_t b) {
    const double ar = re[a], ai = im[a];
    const double br = re[b], bi = -im[b];
    const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    const double or_ = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
    const double wr = splitRe[k], wi = splitIm[k];
    out[2 * k] = er + wr * or_ - wi * oi;
    out[2 * k + 1] = ei + wr * oi + wi * or_;
  };
  // Four bins a step: the same operations as bin() on vectors, the mirrored bins loaded reversed.
  uint32_t k = 1;
  for (; k + 4 <= m; k += 4) {
    const uint32_t mirror = m - k - 3;  // bins m-k-3 .. m-k
    Doubles4 ar, ai, br, bi, wr, wi;
    std::memcpy(&ar, re + k, sizeof(ar));
    std::memcpy(&ai, im + k, sizeof(ai));
    std::memcpy(&br, re + mirror, sizeof(br));
    std::memcpy(&bi, im + mirror, sizeof(bi));
    std::memcpy(&wr, splitRe + k, sizeof(wr));
    std::memcpy(&wi, splitIm + k, sizeof(wi));
    const Indices4 reverse = {3, 2, 1, 0};
    br = __builtin_shuffle(br, reverse);
    bi = -__builtin_shuffle(bi, reverse);
    const Doubles4 er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    const Doubles4 or_ = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
    const Doubles4 outRe = er + wr * or_ - wi * oi;
    const Doubles4 outIm = ei + wr * oi + wi * or_;
    const Indices4 low = {0, 4, 1, 5}, high = {2, 6, 3, 7};
    const Doubles4 first = __builtin_shuffle(outRe, outIm, low);
    const Doubles4 second = __builtin_shuffle(outRe, outIm, high);
    std::memcpy(out + 2 * k, &first, sizeof(first));
    std::memcpy(out + 2 * k + 4, &second, sizeof(second));
  }
  for (; k < m; k++) bin(k, k, m - k);
  bin(0, 0, 0);
  bin(m, 0, 0);
  out[1] = 0.0;
  out[2 * m + 1] = 0.0;
}

void FftForwardDefault(MediaFft* fft, const double* in, double* out) {
  FftForwardBody(fft, in, out);
}

__attribute__((target("avx2"))) void FftForwardAvx2(MediaFft* fft, const double* in, double* out) {
  FftForwardBody(fft, in, out);
}

}  // namespace

void MediaFftForward(MediaFft* fft, const double* in, double* out) {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  (avx2 ? FftForwardAvx2 : FftForwardDefault)(fft, in, out);
}

void MediaEventHistoryTimeout(MediaEventHistory* history) {
  int64_t t = KerTimeMs();
  if (t - history->LastMs >= static_cast<int64_t>(history->TimeoutMs)) {
    history->Counters[0] = 0;
    history->Counters[1] = 0;
  }
  history->LastMs = t;
}
