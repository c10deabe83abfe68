#include "zrlib/media/dsp/MediaResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <immintrin.h>

#include "zrlib/media/dsp/MediaDsp.h"
#include "zrlib/media/media/MediaFormat.h"

// Phase p of Phases holds the taps for a read position p / Phases past a whole input sample.
// Output time advances by Step / Phases input samples per output sample.
struct MediaResamplerFilter {
  uint32_t Phases;  // L = out / gcd
  uint32_t Step;    // M = in / gcd
  uint32_t Taps;    // 2 x History - 2
  uint32_t Stored;  // Taps rounded up to 32, the tail taps zero
  uint32_t TimeWhole;
  uint32_t TimePhase;
  float* Coefficients;  // Phases x Stored, aligned
  float* Input;         // the buffer's samples as floats (+ zeroed read slack), aligned
  uint32_t Converted;   // samples of Input already converted
};

namespace {

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; k++) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

void DesignFilter(MediaResamplerFilter* f, double cutoff, double alpha) {
  const double half = f->Taps / 2.0;
  const double i0Alpha = BesselI0(alpha);
  for (uint32_t p = 0; p < f->Phases; p++) {
    float* taps = f->Coefficients + size_t{p} * f->Stored;
    const double frac = static_cast<double>(p) / f->Phases;
    double sum = 0.0;
    for (uint32_t k = 0; k < f->Taps; k++) {
      // Tap k reads input sample floor(t) - Taps/2 + 1 + k.
      const double x = -half + 1.0 + k - frac;
      const double u = cutoff * x;
      const double sinc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      const double r = x / half;
      const double window = std::fabs(r) >= 1.0 ? 0.0 : BesselI0(alpha * std::sqrt(1.0 - r * r)) / i0Alpha;
      const double h = cutoff * sinc * window;
      taps[k] = static_cast<float>(h);
      sum += h;
    }
    // Unit gain at DC for every phase.
    if (sum != 0.0) {
      for (uint32_t k = 0; k < f->Taps; k++) taps[k] = static_cast<float>(taps[k] / sum);
    }
  }
}

constexpr uint32_t kReadSlack = 32;  // samples

typedef float Floats8 __attribute__((vector_size(32)));

int16_t Saturate16(float v) {
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  // Rounds to nearest even as lrintf does, without the library call.
  return static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(v)));
}

// Each output's dot product keeps thirty-two running sums (sum j takes taps j, j + 32, j + 64 ...)
// and adds them up in one fixed order at the end, whatever the build, so every build gives the same
// bits. A chain of additions per sum makes one dot product wait on the adder's latency; working on
// several outputs at once overlaps their chains. stored is a multiple of 32.

inline __attribute__((always_inline)) float ReduceSums(const Floats8 lane[4]) {
  const Floats8 sum = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}

// Eight floats a vector: sums 0-7, 8-15, 16-23 and 24-31 in lane[0..3].
template <uint32_t Outputs>
inline __attribute__((always_inline)) void Dot8Body(const float* const* h, const float* const* x,
                                                    uint32_t stored, float* out) {
  Floats8 lane[Outputs][4] = {};
  for (uint32_t k = 0; k < stored; k += 32) {
    for (uint32_t o = 0; o < Outputs; o++) {
      for (uint32_t v = 0; v < 4; v++) {
        Floats8 taps, samples;
        std::memcpy(&taps, h[o] + k + 8 * v, sizeof(taps));
        std::memcpy(&samples, x[o] + k + 8 * v, sizeof(samples));
        lane[o][v] += taps * samples;
      }
    }
  }
  for (uint32_t o = 0; o < Outputs; o++) out[o] = ReduceSums(lane[o]);
}

// Outputs that read the same samples (upsampling: several phases per input position) load each
// sample vector once for all of them.
template <uint32_t Outputs>
inline __attribute__((always_inline)) void Dot8Shared(const float* const* h, const float* x, uint32_t stored,
                                                      float* out) {
  Floats8 lane[Outputs][4] = {};
  for (uint32_t k = 0; k < stored; k += 32) {
    for (uint32_t v = 0; v < 4; v++) {
      Floats8 samples;
      std::memcpy(&samples, x + k + 8 * v, sizeof(samples));
      for (uint32_t o = 0; o < Outputs; o++) {
        Floats8 taps;
        std::memcpy(&taps, h[o] + k + 8 * v, sizeof(taps));
        lane[o][v] += taps * samples;
      }
    }
  }
  for (uint32_t o = 0; o < Outputs; o++) out[o] = ReduceSums(lane[o]);
}

// Dot products of count outputs (count <= kDotBatch): output o reads taps h[o] and samples x[o].
constexpr uint32_t kDotBatch = 6;
using DotBatchFn = void (*)(const float* const* h, const float* const* x, uint32_t count, uint32_t stored,
                            float* out);

void DotBatchDefault(const float* const* h, const float* const* x, uint32_t count, uint32_t stored,
                     float* out) {
  for (uint32_t o = 0; o < count; o++) Dot8Body<1>(h + o, x + o, stored, out + o);
}

__attribute__((target("avx2"))) void DotBatchAvx2(const float* const* h, const float* const* x,
                                                  uint32_t count, uint32_t stored, float* out) {
  uint32_t o = 0;
  while (o < count) {
    if (o + 3 <= count && x[o] == x[o + 1] && x[o] == x[o + 2]) {
      Dot8Shared<3>(h + o, x[o], stored, out + o);
      o += 3;
    } else if (o + 2 <= count && x[o] == x[o + 1]) {
      Dot8Shared<2>(h + o, x[o], stored, out + o);
      o += 2;
    } else if (o + 2 <= count) {
      Dot8Body<2>(h + o, x + o, stored, out + o);
      o += 2;
    } else {
      Dot8Body<1>(h + o, x + o, stored, out + o);
      o++;
    }
  }
  if (o < count) Dot8Body<1>(h + o, x + o, stored, out + o);
}

}  // namespace

void MediaResamplerDestroy(MediaResampler* r) {
  if (!r) return;
  MediaDspFree(r->Buffer);
  if (r->Spec) {
    MediaDspFree(r->Spec->Coefficients);
    MediaDspFree(r->Spec->Input);
  }
  delete r->Spec;
  delete r;
}

MediaResampler* MediaResamplerCreate(const MediaResamplerConfig* config) {
  MediaIppInit();
  const int32_t inRate = config->InputFormat.SampleRate;
  const int32_t outRate = config->OutputFormat.SampleRate;
  const uint32_t frameBytes = MediaAudioFormatFrameBytes(&config->InputFormat);
  if (inRate <= 0 || outRate <= 0 || config->History < 2 || config->History > (1u << 16) || frameBytes < 2)
    return nullptr;
  const uint32_t g = std::gcd(static_cast<uint32_t>(inRate), static_cast<uint32_t>(outRate));
  const uint32_t phases = static_cast<uint32_t>(outRate) / g;
  if (phases > 4096) return nullptr;

  auto* r = new MediaResampler{};
  r->InRate = static_cast<uint32_t>(inRate);
  r->OutRate = static_cast<uint32_t>(outRate);
  r->Norm = config->Norm;
  r->History = config->History;
  r->FrameBytes = frameBytes;
  const uint64_t maxInput = (uint64_t{config->MaxInput} + frameBytes - 1) / frameBytes * frameBytes;
  const uint64_t capacity = uint64_t{frameBytes} * config->History * 2 + maxInput;
  if (capacity + 2 * frameBytes > UINT32_MAX) {
    delete r;
    return nullptr;
  }
  r->MaxInput = static_cast<uint32_t>(maxInput);
  r->Capacity = static_cast<uint32_t>(capacity);
  r->BufferSize = r->Capacity + 2 * frameBytes;
  r->Buffer = static_cast<uint8_t*>(MediaDspAlloc(r->BufferSize));
  r->Spec = new MediaResamplerFilter{};
  r->Spec->Phases = phases;
  r->Spec->Step = static_cast<uint32_t>(inRate) / g;
  r->Spec->Taps = 2 * config->History - 2;
  r->Spec->Stored = (r->Spec->Taps + 31) / 32 * 32;
  r->Spec->Coefficients = static_cast<float*>(MediaDspAllocZero(sizeof(float) * phases * r->Spec->Stored));
  // The zero tail taps read up to 31 samples past the input; a zeroed slack keeps them defined.
  r->Spec->Input = static_cast<float*>(MediaDspAllocZero(sizeof(float) * (r->BufferSize / 2 + kReadSlack)));
  if (!r->Buffer || !r->Spec->Coefficients || !r->Spec->Input) {
    MediaResamplerDestroy(r);
    return nullptr;
  }
  const double cutoff = config->RollOff * std::min(1.0, static_cast<double>(outRate) / inRate);
  DesignFilter(r->Spec, cutoff, config->Alpha);

  // The history starts as silence.
  r->Fill = frameBytes * config->History;
  std::memset(r->Buffer, 0, r->Fill);
  r->Spec->TimeWhole = config->History;
  r->Spec->TimePhase = 0;
  r->Time = config->History;
  return r;
}

MediaResamplerConfig MediaResamplerMatrixConfig(int32_t inRate, int32_t outRate, uint32_t maxInputFrames) {
  MediaResamplerConfig c{};
  MediaAudioFormatSet(&c.InputFormat, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, inRate);
  MediaAudioFormatSet(&c.OutputFormat, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, outRate);
  c.MaxInput = maxInputFrames * 2;
  c.History = 128;
  c.RollOff = 0.98f;
  c.Norm = 1.0f;
  c.Alpha = 9.0f;
  return c;
}

uint32_t MediaResamplerOutBytesPerFrame(const MediaResampler* r) {
  if (r->InRate >= r->OutRate) return r->FrameBytes;
  const uint32_t bytes = r->OutRate * r->FrameBytes / r->InRate + r->FrameBytes;
  return bytes / r->FrameBytes * r->FrameBytes;
}

uint32_t MediaResamplerRun(MediaResampler* r, int16_t* destination) {
  // The AVX2 build of the dot products where the processor has it (chosen once, at first use).
  // A build for sixteen floats a vector (AVX-512) measured slower than this one.
  static const DotBatchFn dotBatch = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? DotBatchAvx2 : DotBatchDefault;
  }();
  MediaResamplerFilter* f = r->Spec;
  const int64_t n = int64_t{r->Fill / r->FrameBytes} - f->TimeWhole - r->History;
  if (n < 1) return 0;
  // Convert what the owner appended since the last call.
  const auto* samples = reinterpret_cast<const int16_t*>(r->Buffer);
  const uint32_t available = r->Fill / r->FrameBytes;
  for (uint32_t i = f->Converted; i < available; i++) f->Input[i] = samples[i];
  f->Converted = available;
  const float* input = f->Input;
  const uint32_t stored = f->Stored;
  const uint32_t firstOffset = f->Taps / 2 - 1;
  // Output times t with t < Time + n; t = whole + phase / Phases input samples.
  const uint64_t endWhole = uint64_t{f->TimeWhole} + static_cast<uint64_t>(n);
  const uint32_t endPhase = f->TimePhase;
  const uint32_t stepWhole = f->Step / f->Phases, stepPhase = f->Step % f->Phases;
  uint64_t whole = f->TimeWhole;
  uint32_t phase = f->TimePhase;
  uint32_t produced = 0;
  const float* taps[kDotBatch];
  const float* reads[kDotBatch];
  float sums[kDotBatch];
  for (;;) {
    uint32_t count = 0;
    while (count < kDotBatch && (whole < endWhole || (whole == endWhole && phase < endPhase))) {
      reads[count] = input + (whole - firstOffset);
      taps[count] = f->Coefficients + size_t{phase} * stored;
      count++;
      whole += stepWhole;
      phase += stepPhase;
      if (phase >= f->Phases) {
        phase -= f->Phases;
        whole++;
      }
    }
    if (count == 0) break;
    dotBatch(taps, reads, count, stored, sums);
    for (uint32_t o = 0; o < count; o++) destination[produced++] = Saturate16(sums[o] * r->Norm);
  }
  f->TimeWhole = static_cast<uint32_t>(whole);
  f->TimePhase = phase;

  const uint32_t consumed = f->TimeWhole - r->History;
  r->Fill -= consumed * r->FrameBytes;
  f->TimeWhole -= consumed;
  std::memmove(r->Buffer, r->Buffer + size_t{consumed} * r->FrameBytes, r->Fill);
  std::memmove(f->Input, f->Input + consumed, sizeof(float) * (f->Converted - consumed));
  f->Converted -= consumed;
  r->Time = f->TimeWhole + static_cast<double>(f->TimePhase) / f->Phases;
  return produced * r->FrameBytes;
}
