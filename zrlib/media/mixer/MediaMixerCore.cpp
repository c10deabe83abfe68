// The audio mixer's arithmetic: see MediaMixerCore.h.
#include "zrlib/media/mixer/MediaMixerCore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zrlib/media/media/MediaSample.h"

namespace {

constexpr uint32_t kStepFrames = 5;  // frames per gain unit without a fade

// Frames from now on that keep the current gain: all of them without a ramp, else up to and
// including the frame that completes the ramp's step or the ramp itself.
inline uint32_t ConstantRun(const MediaMixerGain* g, uint32_t frames) {
  if (g->FramesDone >= g->RampLength) return frames;
  return std::min({frames, g->StepInterval - g->StepCounter, g->RampLength - g->FramesDone});
}

// The ramp bookkeeping of a run of frames scaled with the current gain (ConstantRun long): the
// gain steps one unit after the run when it completed a step, and takes its target when the run
// completed the ramp.
inline void RampAdvance(MediaMixerGain* g, uint32_t run) {
  if (g->FramesDone >= g->RampLength) return;
  g->StepCounter += run;
  if (g->StepCounter >= g->StepInterval) {
    g->StepCounter = 0;
    for (int c = 0; c < 2; ++c)
      g->Current[c] += g->Current[c] < g->Target[c] ? 1 : g->Current[c] > g->Target[c] ? -1 : 0;
  }
  g->FramesDone += run;
  if (g->FramesDone >= g->RampLength) {
    g->StepInterval = g->StepCounter = g->FramesDone = g->RampLength = 0;
    g->Current[0] = g->Target[0];
    g->Current[1] = g->Target[1];
  }
}

// Sum of absolute samples; 32-bit sums over pieces short enough not to overflow, so the loop
// vectorises.
int64_t AbsSum(const int16_t* x, uint32_t n) {
  int64_t total = 0;
  for (uint32_t at = 0; at < n;) {
    uint32_t piece = std::min<uint32_t>(n - at, 65536);
    int32_t sum = 0;
    for (uint32_t i = 0; i < piece; ++i) sum += std::abs(int32_t(x[at + i]));
    total += sum;
    at += piece;
  }
  return total;
}

// acc += in x gain / 32767 per channel; returns the scaled sum of absolute input samples. Unity
// adds the samples as they are (x * 32767 / 32767 is x), silence adds nothing.
int64_t MixRun(int32_t* acc, const int16_t* in, uint32_t frames, int32_t gl, int32_t gr) {
  if (gl == 0 && gr == 0) return 0;
  if (gl == kMediaMixerUnity && gr == kMediaMixerUnity) {
    for (uint32_t i = 0; i < 2 * frames; ++i) acc[i] += in[i];
    return AbsSum(in, 2 * frames);
  }
  for (uint32_t i = 0; i < frames; ++i) {
    acc[2 * i] += int32_t(in[2 * i]) * gl / kMediaMixerUnity;
    acc[2 * i + 1] += int32_t(in[2 * i + 1]) * gr / kMediaMixerUnity;
  }
  if (gl == gr) return AbsSum(in, 2 * frames) * gl / kMediaMixerUnity;
  int64_t left = 0, right = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    left += std::abs(int32_t(in[2 * i]));
    right += std::abs(int32_t(in[2 * i + 1]));
  }
  return (left * gl + right * gr) / kMediaMixerUnity;
}

// out = clamp(acc x gain / 32767) per channel; returns the sum of absolute output samples.
int64_t WriteRun(int16_t* out, const int32_t* acc, uint32_t frames, int32_t gl, int32_t gr) {
  if (gl == kMediaMixerUnity && gr == kMediaMixerUnity) {
    for (uint32_t i = 0; i < 2 * frames; ++i) out[i] = int16_t(std::clamp(acc[i], -32768, 32767));
  } else {
    for (uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = int16_t(std::clamp<int64_t>(int64_t(gl) * acc[2 * i] / kMediaMixerUnity, -32768, 32767));
      out[2 * i + 1] = int16_t(std::clamp<int64_t>(int64_t(gr) * acc[2 * i + 1] / kMediaMixerUnity, -32768, 32767));
    }
  }
  return AbsSum(out, 2 * frames);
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
  int64_t total = 0;
  for (uint32_t at = 0; at < frames;) {
    uint32_t run = ConstantRun(g, frames - at);
    total += MixRun(acc + 2 * at, in + 2 * at, run, g->Current[0], g->Current[1]);
    RampAdvance(g, run);
    at += run;
  }
  if (frames) g->Level = int32_t(total / 2 / frames);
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
  for (uint32_t at = 0; at < frames;) {
    uint32_t run = ConstantRun(g, frames - at);
    sum += WriteRun(out + 2 * at, acc + 2 * at, run, g->Current[0], g->Current[1]);
    RampAdvance(g, run);
    at += run;
  }
  if (frames) g->Level = int32_t(sum / frames / 2);
}

void MediaMixerClockInit(MediaMixerClock* c, int32_t sampleRate, int32_t periodicity, int32_t now) {
  c->Ms = now;
  c->Remainder = 0;
  c->TimeShifts = 0;
  c->SampleRate = sampleRate;
  c->Periodicity = std::max(periodicity, 1);
  c->PeriodFrames = uint32_t(int64_t(sampleRate) * c->Periodicity / 1000);
  if (!c->PeriodFrames) c->PeriodFrames = 1;
}

void MediaMixerClockRestart(MediaMixerClock* c, int32_t now) {
  c->Ms = now;
  c->Remainder = 0;
  ++c->TimeShifts;
}

int64_t MediaMixerClockSync(MediaMixerClock* c, int32_t now, int64_t available) {
  int32_t d = now - c->Ms;
  if (d < -1000 || d > 1000) {
    MediaMixerClockRestart(c, now);
    return MEDIA_MIXER_TIME_SHIFT;
  }
  if (d < c->Periodicity) return 0;
  int64_t due = int64_t(c->SampleRate) * d / 1000;
  if (available < 0) available = 0;  // no input: silence, in whole periods
  int64_t n = std::max(std::min(available, due), due - due % c->PeriodFrames);
  int64_t t = n * 1000 + c->Remainder;
  c->Ms += int32_t(t / c->SampleRate);
  c->Remainder = int32_t(t % c->SampleRate);
  return n;
}
