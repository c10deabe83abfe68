// DTMF pieces: the two-peak search over an analyser's peak list, the detector parameters, the
// digit debouncer, and the tone tables and wave tables of the tone generator.
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/media/dsp/MediaSpectrum.h"

// The eight DTMF frequencies in Hz: four rows, then four columns.
extern const double MediaDtmfFrequencies[8];

struct MediaDtmfBand {
  uint32_t Low;   // Q32 frequency
  uint32_t High;  // Q32 frequency
};

struct MediaDtmfDetParams {
  MediaSpectrumAnalyser* Analyser;
  uint32_t LevelThreshold;  // Q32 power
  uint32_t TwistThreshold;  // Q32 power ratio
  uint32_t LowEdge;         // Q32 frequency
  uint32_t HighEdge;        // Q32 frequency
  uint32_t BandCount;       // 8
  const MediaDtmfBand* Bands;
  MediaDtmfBand BandTable[8];
  uint32_t SidelobeLevel;  // Q32 power ratio
  uint32_t OperationalSamples;
  uint32_t InterruptSamples;
  uint32_t PauseSamples;
  // Debouncer state.
  uint32_t State;
  uint32_t Digit;
  int64_t Countdown;
  int64_t InterruptCountdown;
};

struct MediaDtmfDetSettings {
  MediaSpectrumAnalyser* Analyser;
  uint32_t SampleRate;
  double FrequencyTolerance;  // fraction, e.g. 0.03
  double ThresholdDb;
  double TwistDb;
  double LowEdgeHz;
  double HighEdgeHz;
  double SidelobeDb;
  uint32_t OperationalMs;
  uint32_t InterruptMs;
  uint32_t PauseMs;
};

// One peak of a found pair.
struct MediaDtmfPeak {
  uint32_t Band;  // 0-3 rows, 4-7 columns
  uint32_t Frequency;
  uint32_t Level;
};

void MediaDtmfDetSetup(MediaDtmfDetParams* params, const MediaDtmfDetSettings* settings);
void MediaDtmfBandsSetup(MediaDtmfBand* bands, const MediaDtmfDetSettings* settings);
// 1 with the two peaks (in frequency order) when exactly two peaks stand above the twist level,
// both inside DTMF bands, and they pass the level threshold; else 0.
int MediaSpectrumFindPair(const MediaSpectrumAnalyser* analyser, const MediaDtmfDetParams* params,
                          MediaDtmfPeak out[2]);
// elapsed: samples since the previous call; detected: digit code or 0. Returns the confirmed
// digit once, 255 when it ended, else 0.
uint32_t MediaDtmfDigitStep(MediaDtmfDetParams* params, uint32_t elapsed, uint32_t detected);

// ---- tone generation ----

// One oscillator: a 32-bit phase accumulator whose top (32 - Shift) bits index the wave table.
struct MediaToneOsc {
  uint32_t Phase;
  uint32_t Increment;
  uint32_t Shift;
  int32_t Amplitude;
  const int16_t* Table;
};
struct MediaDtmfTonePair {
  MediaToneOsc Low;
  MediaToneOsc High;
};

struct MediaWaveTable {
  int16_t* Buffer;
  uint32_t Exponent;  // 2^Exponent samples
  void (*Build)(int16_t* buffer, uint32_t exponent);
  std::atomic<bool> Built;
};
extern MediaWaveTable MediaSineTable;     // 8192 samples
extern MediaWaveTable MediaSilenceTable;  // 2 samples

// The table, built on first use (once per process).
const int16_t* MediaWaveTableGet(MediaWaveTable* table);
// One period of 2^k samples, peak +32767 at a quarter and -32767 at three quarters.
void MediaSineTableBuild(int16_t* buffer, uint32_t k);
void MediaZeroTableBuild(int16_t* buffer, uint32_t k);

// Q32 phase increments of the eight frequencies at this rate.
void MediaDtmfPhaseIncrements(uint32_t out[8], uint32_t rate);
// 17 pairs: digits 0-9, A-D, *, #, and silence.
void MediaDtmfToneTableBuild(MediaDtmfTonePair table[17], uint32_t rate);
// Sets the oscillator pair for a digit character; 1 for a DTMF character, 0 (silent pair) else.
int MediaDtmfToneLookup(MediaDtmfTonePair* pair, uint32_t rate, char character);
