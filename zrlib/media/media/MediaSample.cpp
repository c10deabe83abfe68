// Sample kernels: see MediaSample.h. Built with -O3 so that the contiguous loops vectorise.
#include "zrlib/media/media/MediaSample.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// ---- converters ----

// Float to integer: truncate toward zero, saturate, NaN to 0. The product is formed in the source
// precision (exact, the scales are powers of two).
template <typename Int, typename Real>
inline Int Saturate(Real product) {
  constexpr Real lo = static_cast<Real>(static_cast<double>(-(int64_t{1} << (sizeof(Int) * 8 - 1))));
  constexpr double hiExact = static_cast<double>((int64_t{1} << (sizeof(Int) * 8 - 1)) - 1);
  Real v = product == product ? product : Real(0);
  if constexpr (sizeof(Int) == 4 && sizeof(Real) == 4) {
    // 2^31 - 1 is not a float: clip in double.
    double d = static_cast<double>(v);
    d = d > hiExact ? hiExact : d;
    d = d < -2147483648.0 ? -2147483648.0 : d;
    return static_cast<Int>(d);
  } else {
    constexpr Real hi = static_cast<Real>(hiExact);
    v = v > hi ? hi : v;
    v = v < lo ? lo : v;
    return static_cast<Int>(v);
  }
}

template <typename Dst, typename Src>
struct Convert;

#define MEDIA_CONVERT(DST, SRC, EXPR)             \
  template <>                                     \
  struct Convert<DST, SRC> {                      \
    static inline DST One(SRC x) { return EXPR; } \
  };

MEDIA_CONVERT(int8_t, int8_t, x)
MEDIA_CONVERT(int16_t, int8_t, static_cast<int16_t>(x * 256))
MEDIA_CONVERT(int32_t, int8_t, static_cast<int32_t>(x) * 16777216)
MEDIA_CONVERT(float, int8_t, static_cast<float>(x) * 0.0078125f)
MEDIA_CONVERT(double, int8_t, static_cast<double>(x) * 0.0078125)
MEDIA_CONVERT(int8_t, int16_t, static_cast<int8_t>(x / 256))
MEDIA_CONVERT(int16_t, int16_t, x)
MEDIA_CONVERT(int32_t, int16_t, static_cast<int32_t>(x) * 65536)
MEDIA_CONVERT(float, int16_t, static_cast<float>(x) * (1.0f / 32768.0f))
MEDIA_CONVERT(double, int16_t, static_cast<double>(x) * (1.0 / 32768.0))
MEDIA_CONVERT(int8_t, int32_t, static_cast<int8_t>(x / 16777216))
MEDIA_CONVERT(int16_t, int32_t, static_cast<int16_t>(x / 65536))
MEDIA_CONVERT(int32_t, int32_t, x)
MEDIA_CONVERT(float, int32_t, static_cast<float>(x) * (1.0f / 2147483648.0f))
MEDIA_CONVERT(double, int32_t, static_cast<double>(x) * (1.0 / 2147483648.0))
MEDIA_CONVERT(int8_t, float, (Saturate<int8_t, float>(x * 128.0f)))
MEDIA_CONVERT(int16_t, float, (Saturate<int16_t, float>(x * 32768.0f)))
MEDIA_CONVERT(int32_t, float, (Saturate<int32_t, float>(x * 2147483648.0f)))
MEDIA_CONVERT(float, float, x)
MEDIA_CONVERT(double, float, static_cast<double>(x))
MEDIA_CONVERT(int8_t, double, (Saturate<int8_t, double>(x * 128.0)))
MEDIA_CONVERT(int16_t, double, (Saturate<int16_t, double>(x * 32768.0)))
MEDIA_CONVERT(int32_t, double, (Saturate<int32_t, double>(x * 2147483648.0)))
MEDIA_CONVERT(float, double, static_cast<float>(x))
MEDIA_CONVERT(double, double, x)
#undef MEDIA_CONVERT

// Typed loop over every SK-th source and DK-th destination element; the compiler vectorises the
// common shapes (packed, interleave, de-interleave) when the steps are constants.
// Whether the processor has AVX2, asked once (not through ifunc resolvers, which run before the
// sanitizer runtimes are ready).
bool HasAvx2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
}

// Loops that store packed runs get an AVX2 build, chosen at run time where the processor has it;
// spread stores gain nothing from it.
template <typename Dst, typename Src, int SK>
__attribute__((target("avx2"))) void PackedLoopAvx2(Dst* __restrict d, const Src* __restrict s,
                                                    uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) d[i] = Convert<Dst, Src>::One(s[i * SK]);
}
template <typename Dst, typename Src, int SK>
void PackedLoopBase(Dst* __restrict d, const Src* __restrict s, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) d[i] = Convert<Dst, Src>::One(s[i * SK]);
}
template <typename Dst, typename Src, int SK>
void PackedLoop(Dst* __restrict d, const Src* __restrict s, uint32_t count) {
  if (HasAvx2()) {
    PackedLoopAvx2<Dst, Src, SK>(d, s, count);
  } else {
    PackedLoopBase<Dst, Src, SK>(d, s, count);
  }
}
template <typename Dst, typename Src, int SK, int DK>
void TypedLoop(Dst* __restrict d, const Src* __restrict s, uint32_t count) {
  if constexpr (DK == 1) {
    PackedLoop<Dst, Src, SK>(d, s, count);
  } else {
    for (uint32_t i = 0; i < count; ++i) d[i * DK] = Convert<Dst, Src>::One(s[i * SK]);
  }
}

#if defined(__SSE2__)
// FLOAT to S16 with saturation, four samples at a time: NaN to 0, clip, truncate, pack.
template <int SK>
uint32_t FloatToS16Sse2(int16_t* d, const float* s, uint32_t count) {
  const __m128 scale = _mm_set1_ps(32768.0f), hi = _mm_set1_ps(32767.0f);
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128 a, b;
    if constexpr (SK == 1) {
      a = _mm_loadu_ps(s + i);
      b = _mm_loadu_ps(s + i + 4);
    } else {
      __m128 p0 = _mm_loadu_ps(s + 2 * i), p1 = _mm_loadu_ps(s + 2 * i + 4);
      __m128 p2 = _mm_loadu_ps(s + 2 * i + 8), p3 = _mm_loadu_ps(s + 2 * i + 12);
      a = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
      b = _mm_shuffle_ps(p2, p3, _MM_SHUFFLE(2, 0, 2, 0));
    }
    a = _mm_mul_ps(a, scale);
    b = _mm_mul_ps(b, scale);
    a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
    b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
    // Below the range the truncation gives INT32_MIN, which the signed pack saturates to -32768.
    a = _mm_min_ps(a, hi);
    b = _mm_min_ps(b, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)));
  }
  return i;
}
#endif

// The same eight samples at a time where the processor has AVX2.
template <int SK>
__attribute__((target("avx2"))) uint32_t FloatToS16Avx2(int16_t* d, const float* s, uint32_t count) {
  const __m256 scale = _mm256_set1_ps(32768.0f), hi = _mm256_set1_ps(32767.0f);
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256 a, b;
    if constexpr (SK == 1) {
      a = _mm256_loadu_ps(s + i);
      b = _mm256_loadu_ps(s + i + 8);
    } else {
      __m256 p0 = _mm256_loadu_ps(s + 2 * i), p1 = _mm256_loadu_ps(s + 2 * i + 8);
      __m256 p2 = _mm256_loadu_ps(s + 2 * i + 16), p3 = _mm256_loadu_ps(s + 2 * i + 24);
      const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
      __m256 e0 = _mm256_permutevar8x32_ps(p0, even), e1 = _mm256_permutevar8x32_ps(p1, even);
      __m256 e2 = _mm256_permutevar8x32_ps(p2, even), e3 = _mm256_permutevar8x32_ps(p3, even);
      a = _mm256_permute2f128_ps(e0, e1, 0x20);
      b = _mm256_permute2f128_ps(e2, e3, 0x20);
    }
    a = _mm256_mul_ps(a, scale);
    b = _mm256_mul_ps(b, scale);
    a = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));
    b = _mm256_and_ps(b, _mm256_cmp_ps(b, b, _CMP_ORD_Q));
    a = _mm256_min_ps(a, hi);
    b = _mm256_min_ps(b, hi);
    __m256i packed = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
    // The pack works per 128-bit lane: put the four 64-bit quarters back in order.
    packed = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), packed);
  }
  return i;
}

// GCC 12 takes the intrinsics' deliberately undefined vectors for uninitialised variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// AVX-512 (F and BW), where the processor has it: sixteen lanes, a saturating narrow, and masked
// stores that write every second slot and leave the slots between untouched.
bool HasAvx512() {
  static const bool has =
      (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"));
  return has;
}

// Sixteen FLOAT samples to S32 lanes: NaN to 0 and clip above in one masked minimum, truncate
// (below the range the truncation gives INT32_MIN, which the saturating pack makes -32768).
__attribute__((target("avx512f,avx512bw"))) inline __m512i TruncAvx512(__m512 x) {
  __m512 a = _mm512_mul_ps(x, _mm512_set1_ps(32768.0f));
  return _mm512_cvttps_epi32(_mm512_maskz_min_ps(_mm512_cmp_ps_mask(x, x, _CMP_ORD_Q), a, _mm512_set1_ps(32767.0f)));
}
// Two such vectors packed with saturation into 32 S16 samples in order (the pack works per
// 128-bit lane; one permutation of the eight quadwords puts them back).
__attribute__((target("avx512f,avx512bw"))) inline __m512i PackAvx512(__m512 a, __m512 b) {
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm512_permutexvar_epi64(order, _mm512_packs_epi32(TruncAvx512(a), TruncAvx512(b)));
}

// FLOAT to S16, 32 samples at a time.
template <int SK>
__attribute__((target("avx512f,avx512bw"))) uint32_t FloatToS16Avx512(int16_t* d, const float* s,
                                                                       uint32_t count) {
  uint32_t i = 0;
  if constexpr (SK == 1) {
    for (; i + 32 <= count; i += 32)
      _mm512_storeu_si512(d + i, PackAvx512(_mm512_loadu_ps(s + i), _mm512_loadu_ps(s + i + 16)));
  } else {
    // Every second float: an in-lane pick of the even ones of two vectors leaves lane k holding the
    // pairs k, 4 + k, 8 + k and 12 + k of the output (pairs of samples after the pack), which one
    // permutation of the 32-bit pairs puts in order.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (; i + 32 <= count; i += 32) {
      __m512 a = _mm512_shuffle_ps(_mm512_loadu_ps(s + 2 * i), _mm512_loadu_ps(s + 2 * i + 16), 0x88);
      __m512 b = _mm512_shuffle_ps(_mm512_loadu_ps(s + 2 * i + 32), _mm512_loadu_ps(s + 2 * i + 48), 0x88);
      __m512i packed = _mm512_packs_epi32(TruncAvx512(a), TruncAvx512(b));
      _mm512_storeu_si512(d + i, _mm512_permutexvar_epi32(order, packed));
    }
  }
  return i;
}

// A packed channel into every second slot: each sample widened into the low half of a lane twice
// its width, then a store masked to those low halves.
__attribute__((target("avx512f,avx512bw"))) uint32_t Spread16Avx512(int16_t* d, const int16_t* s,
                                                                     uint32_t count) {
  uint32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m512i a = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    __m512i b = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 16)));
    _mm512_mask_storeu_epi16(d + 2 * i, 0x55555555u, a);
    _mm512_mask_storeu_epi16(d + 2 * i + 32, 0x55555555u, b);
  }
  return i;
}
__attribute__((target("avx512f,avx512bw"))) uint32_t Spread32Avx512(uint32_t* d, const uint32_t* s,
                                                                     uint32_t count) {
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m512i a = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    __m512i b = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 8)));
    _mm512_mask_storeu_epi32(d + 2 * i, 0x5555, a);
    _mm512_mask_storeu_epi32(d + 2 * i + 16, 0x5555, b);
  }
  return i;
}
#pragma GCC diagnostic pop

template <typename Dst, typename Src, int SK, int DK>
void Typed(void* dst, const void* src, uint32_t count) {
  auto* d = static_cast<Dst*>(dst);
  auto* s = static_cast<const Src*>(src);
  uint32_t done = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Dst, int16_t> && std::is_same_v<Src, float> && DK == 1) {
    done = HasAvx512() ? FloatToS16Avx512<SK>(d, s, count)
           : HasAvx2() ? FloatToS16Avx2<SK>(d, s, count)
                       : FloatToS16Sse2<SK>(d, s, count);
  }
  // Interleaving copies: a channel of 16- or 32-bit samples into every second slot.
  if constexpr (std::is_same_v<Dst, Src> && SK == 1 && DK == 2 && sizeof(Dst) == 2) {
    if (HasAvx512()) done = Spread16Avx512(reinterpret_cast<int16_t*>(d), reinterpret_cast<const int16_t*>(s), count);
  }
  if constexpr (std::is_same_v<Dst, Src> && SK == 1 && DK == 2 && sizeof(Dst) == 4) {
    if (HasAvx512())
      done = Spread32Avx512(reinterpret_cast<uint32_t*>(d), reinterpret_cast<const uint32_t*>(s), count);
  }
#endif
  TypedLoop<Dst, Src, SK, DK>(d + done * DK, s + done * SK, count - done);
}

template <typename Dst, typename Src>
void ConvertLoop(void* dst, const void* src, uint32_t count, uint32_t strides) {
  uint32_t srcStep = strides & 0xFFFF;
  uint32_t dstStep = strides >> 16;
  bool aligned = reinterpret_cast<uintptr_t>(dst) % alignof(Dst) == 0 &&
                 reinterpret_cast<uintptr_t>(src) % alignof(Src) == 0;
  if (aligned) {
    bool s1 = srcStep == sizeof(Src), s2 = srcStep == 2 * sizeof(Src);
    bool d1 = dstStep == sizeof(Dst), d2 = dstStep == 2 * sizeof(Dst);
    if (s1 && d1) return Typed<Dst, Src, 1, 1>(dst, src, count);
    if (s1 && d2) return Typed<Dst, Src, 1, 2>(dst, src, count);
    if (s2 && d1) return Typed<Dst, Src, 2, 1>(dst, src, count);
  }
  const uint8_t* s = static_cast<const uint8_t*>(src);
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (uint32_t i = 0; i < count; ++i, s += srcStep, d += dstStep) {
    Src x;
    memcpy(&x, s, sizeof x);
    Dst y = Convert<Dst, Src>::One(x);
    memcpy(d, &y, sizeof y);
  }
}

// Same-size copies share one routine per width.
template <typename Word>
void CopyLoop(void* dst, const void* src, uint32_t count, uint32_t strides) {
  ConvertLoop<Word, Word>(dst, src, count, strides);
}

template <typename Dst>
MediaSampleConverter FromSource(int32_t srcFormat) {
  switch (srcFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S8:
      return &ConvertLoop<Dst, int8_t>;
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return &ConvertLoop<Dst, int16_t>;
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return &ConvertLoop<Dst, int32_t>;
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      return &ConvertLoop<Dst, float>;
    case MEDIA_E_SAMPLE_FORMAT_DOUBLE:
      return &ConvertLoop<Dst, double>;
    default:
      return nullptr;
  }
}

// ---- write kernels ----

template <typename T>
T& Last(MediaSmoothKernelState* st, int channel);
template <>
int16_t& Last<int16_t>(MediaSmoothKernelState* st, int channel) {
  return st->LastSample.S16[channel];
}
template <>
int32_t& Last<int32_t>(MediaSmoothKernelState* st, int channel) {
  return st->LastSample.S32[channel];
}
template <>
float& Last<float>(MediaSmoothKernelState* st, int channel) {
  return st->LastSample.Float[channel];
}

// One glided sample: from + (to - from) x e / D.
template <typename T>
inline T Glide(T from, T to, int64_t e, int64_t d) {
  if constexpr (std::is_floating_point_v<T>) {
    float diff = to - from;
    return static_cast<T>(static_cast<double>(from) + static_cast<double>(diff) * static_cast<double>(e) / d);
  } else {
    int32_t diff =
        static_cast<int32_t>(static_cast<uint32_t>(int32_t{to}) - static_cast<uint32_t>(int32_t{from}));
    int64_t step = int64_t{diff} * e / d;
    return static_cast<T>(
        static_cast<int32_t>(static_cast<uint32_t>(int32_t{from}) + static_cast<uint32_t>(step)));
  }
}

template <typename T, int C>
void RampKernel(MediaSmoothKernelState* st, const uint8_t* src, uint32_t byteCount) {
  constexpr uint32_t frame = sizeof(T) * C;
  uint32_t n = byteCount / frame;
  T* out = reinterpret_cast<T*>(st->WritePos);
  if (st->StepFlag) {
    if (n >= 1)
      for (int c = 0; c < C; ++c) memcpy(out + c, &Last<T>(st, c), sizeof(T));
    for (int c = 0; c < C; ++c) memcpy(&Last<T>(st, c), src + c * sizeof(T), sizeof(T));
    return;
  }
  if (n == 0) return;
  if (st->Direction == 0) {
    memcpy(out, src, size_t{n} * frame);
    for (int c = 0; c < C; ++c) memcpy(&Last<T>(st, c), src + (n - 1) * frame + c * sizeof(T), sizeof(T));
    return;
  }
  int64_t e = st->RemainingBytes / frame;
  int64_t d = st->WindowBytes / frame + (st->Direction < 0 ? 1 : 0);
  if (d <= 0) d = 1;
  for (uint32_t i = 0; i < n; ++i, --e) {
    for (int c = 0; c < C; ++c) {
      T p = Last<T>(st, c);
      T x;
      memcpy(&x, src + i * frame + c * sizeof(T), sizeof(T));
      T y = st->Direction < 0 ? Glide<T>(p, x, e, d) : Glide<T>(x, p, e, d);
      memcpy(out + i * C + c, &y, sizeof(T));
      Last<T>(st, c) = x;
    }
  }
}

void CopyKernel(MediaSmoothKernelState* st, const uint8_t* src, uint32_t byteCount) {
  if (byteCount) memcpy(st->WritePos, src, byteCount);
}

// ---- gain kernels ----

void GainCopy(const MediaSmoothGain*, uint8_t* dst, const uint8_t* src, uint32_t byteCount) {
  if (byteCount && dst != src) memmove(dst, src, byteCount);
}

void GainS16(const MediaSmoothGain* g, uint8_t* dst, const uint8_t* src, uint32_t byteCount) {
  int32_t f = static_cast<int16_t>(static_cast<int32_t>(g->GainFactor));
  uint32_t n = byteCount / 2;
  for (uint32_t i = 0; i < n; ++i) {
    int16_t x;
    memcpy(&x, src + 2 * i, 2);
    int16_t y = static_cast<int16_t>((f * x) >> 15);
    memcpy(dst + 2 * i, &y, 2);
  }
}

void GainS32(const MediaSmoothGain* g, uint8_t* dst, const uint8_t* src, uint32_t byteCount) {
  int64_t f = static_cast<int32_t>(g->GainFactor);
  uint32_t n = byteCount / 4;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t x;
    memcpy(&x, src + 4 * i, 4);
    int32_t y = static_cast<int32_t>((f * x) >> 31);
    memcpy(dst + 4 * i, &y, 4);
  }
}

void GainFloat(const MediaSmoothGain* g, uint8_t* dst, const uint8_t* src, uint32_t byteCount) {
  double f = g->GainFactor;
  uint32_t n = byteCount / 4;
  for (uint32_t i = 0; i < n; ++i) {
    float x;
    memcpy(&x, src + 4 * i, 4);
    float y = static_cast<float>(static_cast<double>(x) * f);
    memcpy(dst + 4 * i, &y, 4);
  }
}

}  // namespace

MediaSampleConverter MediaSampleConverterGet(int32_t dstFormat, int32_t srcFormat) {
  if (dstFormat == srcFormat) {
    switch (dstFormat) {
      case MEDIA_E_SAMPLE_FORMAT_S8:
        return &CopyLoop<int8_t>;
      case MEDIA_E_SAMPLE_FORMAT_S16:
        return &CopyLoop<int16_t>;
      case MEDIA_E_SAMPLE_FORMAT_S32:
      case MEDIA_E_SAMPLE_FORMAT_FLOAT:
        return &CopyLoop<int32_t>;
      case MEDIA_E_SAMPLE_FORMAT_DOUBLE:
        return &CopyLoop<double>;
      default:
        return nullptr;
    }
  }
  switch (dstFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S8:
      return FromSource<int8_t>(srcFormat);
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return FromSource<int16_t>(srcFormat);
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return FromSource<int32_t>(srcFormat);
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      return FromSource<float>(srcFormat);
    case MEDIA_E_SAMPLE_FORMAT_DOUBLE:
      return FromSource<double>(srcFormat);
    default:
      return nullptr;
  }
}

MediaSmoothWriteKernel MediaSmoothWriteKernelGet(const MEDIA_S_AUDIO_FORMAT* format) {
  bool mono = format->ChannelLayout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
  bool stereo = format->ChannelLayout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  if (!mono && !stereo) return &CopyKernel;
  switch (format->SampleFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return mono ? &RampKernel<int16_t, 1> : &RampKernel<int16_t, 2>;
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return mono ? &RampKernel<int32_t, 1> : &RampKernel<int32_t, 2>;
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      return mono ? &RampKernel<float, 1> : &RampKernel<float, 2>;
    default:
      return &CopyKernel;
  }
}

void MediaSmoothWriteNothing(MediaSmoothKernelState*, const uint8_t*, uint32_t) {}

MediaSmoothGainKernel MediaSmoothGainKernelGet(int32_t sampleFormat, int32_t gain) {
  if (gain == MEDIA_GAIN_NONE) return &GainCopy;
  switch (sampleFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S16:
      return &GainS16;
    case MEDIA_E_SAMPLE_FORMAT_S32:
      return &GainS32;
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      return &GainFloat;
    default:
      return &GainCopy;
  }
}

void MediaSmoothGainNothing(const MediaSmoothGain*, uint8_t*, const uint8_t*, uint32_t) {}

double MediaGainToLinear(int32_t gain, int32_t sampleFormat) {
  int64_t range;
  double fullScale;
  switch (sampleFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S8:
      range = 48, fullScale = 127.0;
      break;
    case MEDIA_E_SAMPLE_FORMAT_S16:
      range = 96, fullScale = 32767.0;
      break;
    case MEDIA_E_SAMPLE_FORMAT_S24:
      range = 144, fullScale = 8388607.0;
      break;
    case MEDIA_E_SAMPLE_FORMAT_S32:
      range = 192, fullScale = 2147483647.0;
      break;
    case MEDIA_E_SAMPLE_FORMAT_FLOAT:
      range = 1528, fullScale = 1.0;
      break;
    default:
      return 0.0;
  }
  int64_t g = gain > 0 ? 0 : (gain < MEDIA_GAIN_MIN ? MEDIA_GAIN_MIN : gain);
  // The numerator is never negative, so the division is the floor.
  int64_t db = (g * range + 100000 * range + 50000) / 100000 - range;
  return std::pow(10.0, static_cast<double>(db) / 20.0) * fullScale;
}
