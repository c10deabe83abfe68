// The audio mixer's arithmetic: see MediaMixerCore.h.
#include "zrlib/media/mixer/MediaMixerCore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zrlib/media/MediaSample.h"

namespace {

constexpr uint32_t kStepFrames = 5;  // frames per gain unit without a fade

// One frame of ramp bookkeeping, after the frame was scaled with the current gain.
inline void RampStep(MediaMixerGain* g) {
  if (g->FramesDone >= g->RampLength) return;
  if (++g->StepCounter >= g->StepInterval) {
    g->StepCounter = 0;
    for (int c = 0; c < 2; ++c)
      g->Current[c] += g->Current[c] < g->Target[c] ? 1 : g->Current[c] > g->Target[c] ? -1 : 0;
  }
  if (++g->FramesDone >= g->RampLength) {
    g->StepInterval = g->StepCounter = g->FramesDone = g->RampLength = 0;
    g->Current[0] = g->Target[0];
    g->Current[1] = g->Target[1];
  }
}

}  // namespace

void MediaMixerGainInit(MediaMixerGain* g) {
  *g = MediaMixerGain{};
  g->Control.Flush = 1;
}

int32_t MediaMixerGainFromValue(int32_t value) {
  value = std::clamp(value, -100000, 0);
  if (value <= -100000) return 0;
  return std::clamp(int32_t(std::lround(MediaGainToLinear(value, MEDIA_E_SAMPLE_FORMAT_S16))), 0, kMediaMixerUnity);
}

void MediaMixerApplyCtrl(MediaMixerGain* g, int32_t sampleRate, const CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL* c) {
  // The stored control keeps the value on the gain scale (clamped), so that applying it again, as
  // every new output does with the mixer's, gives the same gain.
  int32_t value = std::clamp(c->Gain.Value, -100000, 0);
  int32_t gain = MediaMixerGainFromValue(value);
  int32_t balance = std::clamp(c->Gain.Balance, -100000, 100000);
  g->StepInterval = g->StepCounter = g->FramesDone = g->RampLength = 0;
  uint64_t fadeFrames = 0;
  if (c->Fade != 0 && (value != g->Control.Gain.Value || c->Gain.Mute != g->Control.Gain.Mute))
    fadeFrames = uint64_t(sampleRate) * c->Fade / 1000;
  g->Control = *c;
  g->Control.Gain.Value = value;
  g->Control.Gain.Balance = balance;
  int64_t t = c->Gain.Mute ? 0 : gain;
  if (balance > 0) {
    g->Target[0] = int32_t(t * (100000 - balance) / 100000);
    g->Target[1] = int32_t(t);
  } else {
    g->Target[0] = int32_t(t);
    g->Target[1] = int32_t(t * (100000 + balance) / 100000);
  }
  uint32_t delta = uint32_t(std::max(std::abs(g->Target[0] - g->Current[0]), std::abs(g->Target[1] - g->Current[1])));
  if (delta > 0) {
    g->StepInterval = uint32_t(fadeFrames / delta) + kStepFrames;
    g->RampLength = g->StepInterval * delta;
  }
}

void MediaMixerReadCtrl(const MediaMixerGain* g, CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL* out) {
  *out = g->Control;
  out->Flush = 0;
  int32_t level = std::clamp(g->Level, 0, kMediaMixerUnity);
  // The level on the gain scale: 1/100000 of the 96 dB range below full scale.
  double db = level > 0 ? 20 * std::log10(double(level) / kMediaMixerUnity) : -96.0;
  out->Gain.Value = std::clamp(int32_t(std::lround(db / 96.0 * 100000)), -100000, 0);
}

void MediaMixerMixInto(MediaMixerGain* g, int32_t* acc, const int16_t* in, uint32_t frames) {
  int64_t sum = 0;
  if (g->FramesDone >= g->RampLength) {
    // No ramp: loops the compiler vectorises; the level comes from the input's magnitude.
    const int32_t gl = g->Current[0], gr = g->Current[1];
    for (uint32_t i = 0; i < frames; ++i) {
      acc[2 * i] += int32_t(in[2 * i]) * gl / kMediaMixerUnity;
      acc[2 * i + 1] += int32_t(in[2 * i + 1]) * gr / kMediaMixerUnity;
    }
    int64_t left = 0, right = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      left += std::abs(int32_t(in[2 * i]));
      right += std::abs(int32_t(in[2 * i + 1]));
    }
    int64_t total = (left * gl + right * gr) / kMediaMixerUnity;
    if (frames) g->Level = int32_t(int64_t(total) / 2 / frames);
    return;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    int32_t l = int32_t(in[2 * i]) * g->Current[0] / kMediaMixerUnity;
    int32_t r = int32_t(in[2 * i + 1]) * g->Current[1] / kMediaMixerUnity;
    acc[2 * i] += l;
    acc[2 * i + 1] += r;
    sum += std::abs(l) + std::abs(r);
    RampStep(g);
  }
  if (frames) g->Level = int32_t(sum / 2 / frames);
}

void MediaMixerPeaks(const int32_t* acc, uint32_t frames, int32_t peak[2]) {
  peak[0] = peak[1] = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    peak[0] = std::max(peak[0], std::abs(acc[2 * i]));
    peak[1] = std::max(peak[1], std::abs(acc[2 * i + 1]));
  }
}

void MediaMixerLimit(MediaMixerGain* g, const int32_t peak[2]) {
  if (g->RampLength) return;
  for (int c = 0; c < 2; ++c) {
    if (peak[c] <= kMediaMixerUnity) continue;
    int32_t limit = int32_t((int64_t(g->Target[c]) << 15) / peak[c]);
    if (limit > 0) --limit;
    g->Current[c] = std::min(g->Current[c], limit);
  }
}

void MediaMixerWriteOutput(MediaMixerGain* g, int16_t* out, const int32_t* acc, uint32_t frames) {
  int64_t sum = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      int64_t v = int64_t(g->Current[c]) * acc[2 * i + c] / kMediaMixerUnity;
      int16_t s = int16_t(std::clamp<int64_t>(v, -32768, 32767));
      out[2 * i + c] = s;
      sum += std::abs(int32_t(s));
    }
    RampStep(g);
  }
  if (frames) g->Level = int32_t(sum / frames / 2);
}

void MediaMixerClockInit(MediaMixerClock* c, int32_t sampleRate, int32_t periodicity, int32_t now) {
  c->Ms = now;
  c->Remainder = 0;
  c->SampleRate = sampleRate;
  c->Periodicity = std::max(periodicity, 1);
  c->PeriodFrames = uint32_t(int64_t(sampleRate) * c->Periodicity / 1000);
  if (!c->PeriodFrames) c->PeriodFrames = 1;
}

int64_t MediaMixerClockSync(MediaMixerClock* c, int32_t now, int64_t available) {
  int32_t d = now - c->Ms;
  if (d < -1000 || d > 1000) return MEDIA_MIXER_TIME_SHIFT;
  if (d < c->Periodicity) return 0;
  int64_t due = int64_t(c->SampleRate) * d / 1000;
  if (available < 0) available = 0;  // no input: silence, in whole periods
  int64_t n = std::max(std::min(available, due), due - due % c->PeriodFrames);
  int64_t t = n * 1000 + c->Remainder;
  c->Ms += int32_t(t / c->SampleRate);
  c->Remainder = int32_t(t % c->SampleRate);
  return n;
}
