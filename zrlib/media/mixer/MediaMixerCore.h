// The arithmetic of the audio mixer, apart from its element: gain states with their ramps and
// balance, the mixing of one input into 32-bit accumulators, the no-clip reduction and the output
// writer, level reports, and the mixer clock that decides how many frames a step produces.
//
// Integer only, S16 stereo frames (left, right). A gain state's current gain moves one unit
// (of 32767) toward its target every StepInterval frames while a ramp runs; the output's current
// gain is cut below its target when a block's sum would clip, and stays there until a later control
// ramps it back. Gain values are in 1/100000 of the 96 dB range of 16-bit audio (0 = unity,
// -50000 = -48 dB, -100000 = silence), the scale the rest of the media engine uses.
//
// No locks, no allocation: the element calls these on its own thread.
#pragma once

#include <cstdint>

#include "zrlib/media/mixer/MediaMixerTypes.h"

constexpr int32_t kMediaMixerUnity = 32767;

struct MediaMixerGain {
  CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL Control;  // the control last applied (Value and Balance clamped)
  int32_t Current[2];
  int32_t Target[2];
  int32_t Peak[2];  // largest absolute sum of the last block (output state)
  int32_t Level;    // mean absolute sample of the last block
  uint32_t StepInterval;
  uint32_t StepCounter;
  uint32_t FramesDone;
  uint32_t RampLength;  // 0: no ramp
};

void MediaMixerGainInit(MediaMixerGain* g);  // silent: current and target 0, Flush 1
// Takes a control: clamps Value to -100000..0 and Balance to -100000..100000, computes the targets
// and starts a ramp of 5 frames per unit, longer when Fade (ms) asks for it.
void MediaMixerApplyCtrl(MediaMixerGain* g, int32_t sampleRate, const CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL* control);
// The stored control with Flush 0 and Value = the measured level on the gain scale.
void MediaMixerReadCtrl(const MediaMixerGain* g, CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL* out);
// Linear gain (0..32767) of a gain value.
int32_t MediaMixerGainFromValue(int32_t value);

// Adds frames of in (interleaved S16 stereo) into acc (two int32 a frame) scaled by the gain, and
// sets the gain's level.
void MediaMixerMixInto(MediaMixerGain* g, int32_t* acc, const int16_t* in, uint32_t frames);
void MediaMixerPeaks(const int32_t* acc, uint32_t frames, int32_t peak[2]);
// No-clip reduction: a channel whose peak exceeds 32767 gets current = min(current, target*32768/peak - 1).
void MediaMixerLimit(MediaMixerGain* g, const int32_t peak[2]);
// Writes the scaled, clamped sum as S16 stereo; sets the gain's level.
void MediaMixerWriteOutput(MediaMixerGain* g, int16_t* out, const int32_t* acc, uint32_t frames);

// The mixer clock (ms of the kernel clock) and the frames a step produces.
struct MediaMixerClock {
  int32_t Ms;
  int32_t Remainder;  // in 1/SampleRate ms
  int32_t SampleRate;
  int32_t Periodicity;  // ms, at least 1
  uint32_t PeriodFrames;
  uint32_t TimeShifts;  // steps of the kernel clock of more than a second the clock resynchronised to
};
enum : int64_t { MEDIA_MIXER_TIME_SHIFT = -1 };
void MediaMixerClockInit(MediaMixerClock* c, int32_t sampleRate, int32_t periodicity, int32_t now);
// Clocked (SYNC) step: MEDIA_MIXER_TIME_SHIFT when now is more than a second from the clock (the
// clock then starts again from now and TimeShifts counts the step: a forward gap would otherwise
// never close), 0 while less than a period is due; else the frames to produce (at least the whole
// periods due, at most what is due, as far as available allows; available < 0: no input limits) and
// the clock advances by them.
int64_t MediaMixerClockSync(MediaMixerClock* c, int32_t now, int64_t available);
// Starts the clock again from now after a step of the kernel clock, counted in TimeShifts.
void MediaMixerClockRestart(MediaMixerClock* c, int32_t now);
