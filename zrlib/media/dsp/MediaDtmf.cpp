/*
 * Turns spectrum peaks into debounced DTMF digits, and digit characters into oscillator pairs. For
 * detection, MediaDtmfDetSetup comes first: it converts Hz, dB and milliseconds into the Q32
 * values and sample counts read by the pair search and the debouncer, which keeps its state in the
 * same struct. For generation, a lookup copies two oscillators pointing into process-wide wave
 * tables, filled on first use under the kernel lock.
 */
#include "zrlib/media/dsp/MediaDtmf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zrlib/core/kernel/KerContainers.h"

const double MediaDtmfFrequencies[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};

namespace {

uint32_t Q32Frequency(double hz, uint32_t rate) {
  return MediaQ32FromFraction(hz / rate);
}

uint32_t SamplesForMs(uint32_t rate, uint32_t ms) {
  return static_cast<uint32_t>(uint64_t{rate} * ms / 1000);
}

}  // namespace

void MediaDtmfBandsSetup(MediaDtmfBand* bands, const MediaDtmfDetSettings* settings) {
  for (int i = 0; i < 8; i++) {
    const double f = MediaDtmfFrequencies[i];
    // At a tolerance of 0.03 the 697 Hz band spans 676.09 to 717.91 Hz. The pair search needs
    // bands that do not overlap, so the tolerance must stay below about 0.049.
    bands[i].Low = Q32Frequency(f * (1.0 - settings->FrequencyTolerance), settings->SampleRate);
    bands[i].High = Q32Frequency(f * (1.0 + settings->FrequencyTolerance), settings->SampleRate);
  }
}

void MediaDtmfDetSetup(MediaDtmfDetParams* params, const MediaDtmfDetSettings* settings) {
  std::memset(params, 0, sizeof(*params));
  params->Analyser = settings->Analyser;
  const double threshold = std::pow(10.0, settings->ThresholdDb / 20.0) / 1.115;
  // Levels are powers, so the amplitude ratio is squared: -20 dB gives 0.1 / 1.115 = 0.0897,
  // stored as 0.00804 in Q32.
  params->LevelThreshold = MediaQ32FromFraction(threshold * threshold);
  params->TwistThreshold = MediaQ32FromFraction(std::pow(10.0, settings->TwistDb / 10.0));
  params->LowEdge = Q32Frequency(settings->LowEdgeHz, settings->SampleRate);
  params->HighEdge = Q32Frequency(settings->HighEdgeHz, settings->SampleRate);
  params->BandCount = 8;
  // Bands points into this same struct, so a bytewise copy of params would still read the
  // original's table.
  params->Bands = params->BandTable;
  MediaDtmfBandsSetup(params->BandTable, settings);
  const double sidelobe = std::pow(10.0, settings->SidelobeDb / 10.0) * 4294967296.0;
  params->SidelobeLevel = MediaQ32Round(std::min(sidelobe, 4294967295.0));
  params->OperationalSamples = SamplesForMs(settings->SampleRate, settings->OperationalMs);
  params->InterruptSamples = SamplesForMs(settings->SampleRate, settings->InterruptMs);
  params->PauseSamples = SamplesForMs(settings->SampleRate, settings->PauseMs);
}

// Peaks must be sorted by rising frequency, since both edge scans stop at the first peak past
// their limit. out may be partly written when 0 is returned, and 1 does not promise one row plus
// one column: two row peaks also pass.
int MediaSpectrumFindPair(const MediaSpectrumAnalyser* analyser, const MediaDtmfDetParams* params,
                          MediaDtmfPeak out[2]) {
  const MediaSpectrumPeak* peaks = analyser->Peaks;
  const uint32_t count = analyser->PeakCount;
  uint32_t first = 0;
  while (first < count && peaks[first].Frequency <= params->LowEdge) first++;
  uint32_t end = first;
  uint32_t strongest = 0;
  while (end < count && peaks[end].Frequency <= params->HighEdge) {
    strongest = std::max(strongest, peaks[end].Level);
    end++;
  }
  // With a twist of -10 dB and a strongest level of 1000000 this is 100000; a peak at 100000 is
  // ignored, one at 100001 counts.
  const uint32_t relative = static_cast<uint32_t>((uint64_t{strongest} * params->TwistThreshold) >> 32);
  uint32_t found = 0;
  for (uint32_t i = first; i < end; i++) {
    if (peaks[i].Level <= relative) continue;
    if (found == 2) return 0;  // a third tone
    uint32_t band = 0;
    while (band < params->BandCount && peaks[i].Frequency > params->Bands[band].High) band++;
    if (band == params->BandCount || peaks[i].Frequency < params->Bands[band].Low) return 0;  // in a gap
    out[found++] = {band, peaks[i].Frequency, peaks[i].Level};
  }
  if (found != 2) return 0;
  // Both kept peaks are above relative, so once relative reaches the threshold they pass without a
  // comparison.
  if (relative >= params->LevelThreshold) return 1;
  return out[0].Level >= params->LevelThreshold && out[1].Level >= params->LevelThreshold ? 1 : 0;
}

// Reports a digit once its operational time has run out, and 255 once it has been absent for the
// pause time, so 0 and 255 cannot be digit codes. Countdowns must fall below zero: with 320
// operational samples and steps of 160, the third matching step after the first detection reports.
uint32_t MediaDtmfDigitStep(MediaDtmfDetParams* p, uint32_t elapsed, uint32_t detected) {
  switch (p->State) {
    case 0:  // idle
      if (detected != 0) {
        p->State = 1;
        p->Countdown = p->OperationalSamples;
        p->Digit = detected;
      }
      return 0;
    case 1:  // confirming
      p->Countdown -= elapsed;
      if (detected != p->Digit) {
        p->State = 2;
        p->InterruptCountdown = p->InterruptSamples;
      } else if (p->Countdown < 0) {
        p->State = 3;
        return p->Digit;
      }
      return 0;
    case 2:  // interrupted
      p->Countdown -= elapsed;
      p->InterruptCountdown -= elapsed;
      // The operational time also runs during the gap, so a digit returning after it expired is
      // reported at once. Testing the match first lets it return even as the gap limit runs out.
      if (detected == p->Digit) {
        if (p->Countdown < 0) {
          p->State = 3;
          return p->Digit;
        }
        p->State = 1;
      } else if (p->InterruptCountdown < 0) {
        p->State = 0;
      }
      return 0;
    case 3:  // on: only silence ends it
      if (detected == 0) {
        p->State = 4;
        p->Countdown = p->PauseSamples;
      }
      return 0;
    case 4:  // pausing
      // The same digit coming back restarts the pause and is not reported again; a different digit
      // counts as silence here.
      if (detected == p->Digit) {
        p->Countdown = p->PauseSamples;
        return 0;
      }
      p->Countdown -= elapsed;
      if (p->Countdown < 0) {
        p->State = 0;
        return 255;
      }
      return 0;
    default:
      p->State = 0;
      return 0;
  }
}

// ---- wave tables ----

namespace {

// sin(pi/2 x i/64) in Q31, i = 0..64; the last point is held just below 1.0.
struct QuarterSine {
  int32_t Points[65];
  QuarterSine() {
    for (int i = 0; i <= 64; i++) {
      double v = std::round(std::sin(M_PI / 2.0 * i / 64.0) * 2147483648.0);
      Points[i] = static_cast<int32_t>(std::min(v, 2147483647.0));
    }
  }
};
const QuarterSine quarterSine;

int16_t Q31To16(int32_t v) {
  // Rounding from 0x7FFF8000 up would give 32768, which does not fit, so these values are
  // truncated to 32767.
  if (v >= 0x7FFF8000) return static_cast<int16_t>(v >> 16);
  return static_cast<int16_t>((int64_t{v} + 0x8000) >> 16);
}

int16_t sineBuffer[8192];
int16_t silenceBuffer[2];

}  // namespace

MediaWaveTable MediaSineTable{sineBuffer, 13, MediaSineTableBuild, false};
MediaWaveTable MediaSilenceTable{silenceBuffer, 1, MediaZeroTableBuild, false};

// Fills the first quarter, mirrors it into the second and negates both for the rest, so k must be
// at least 2. For k = 13 a quarter has 2048 samples, with linear interpolation in steps of 1/32
// between stored points.
void MediaSineTableBuild(int16_t* buffer, uint32_t k) {
  const uint32_t n = 1u << k;
  const uint32_t q = n / 4;
  const int32_t* p = quarterSine.Points;
  if (q > 64) {
    const uint32_t step = q / 64;
    for (uint32_t j = 0; j < 64; j++) {
      const int64_t start = p[j];
      const int64_t diff = int64_t{p[j + 1]} - start;
      buffer[j * step] = Q31To16(p[j]);
      for (uint32_t s = 1; s < step; s++)
        buffer[j * step + s] = Q31To16(static_cast<int32_t>(start + diff * s / step));
    }
  } else {
    for (uint32_t i = 0; i < q; i++) buffer[i] = Q31To16(p[i * (64 / q)]);
  }
  for (uint32_t i = 0; i < q; i++) buffer[2 * q - i] = buffer[i];
  buffer[q] = 32767;
  for (uint32_t i = 0; i < 2 * q; i++) buffer[2 * q + i] = static_cast<int16_t>(-buffer[i]);
}

void MediaZeroTableBuild(int16_t* buffer, uint32_t k) {
  std::memset(buffer, 0, sizeof(int16_t) << k);
}

const int16_t* MediaWaveTableGet(MediaWaveTable* table) {
  if (!table->Built.load(std::memory_order_acquire)) {
    KerLockGuard lock;
    // Tested again because another thread may have built the table before this one got the lock;
    // the release store publishes the finished samples.
    if (!table->Built.load(std::memory_order_relaxed)) {
      table->Build(table->Buffer, table->Exponent);
      table->Built.store(true, std::memory_order_release);
    }
  }
  return table->Buffer;
}

// ---- DTMF tone tables ----

void MediaDtmfPhaseIncrements(uint32_t out[8], uint32_t rate) {
  for (int i = 0; i < 8; i++) out[i] = Q32Frequency(MediaDtmfFrequencies[i], rate);
}

namespace {

// Row and column of each table entry 0-15: digits 0-9, A-D, *, #.
constexpr uint8_t kRow[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 1, 2, 3, 3, 3};
// Entry 7 has row 2 and column 0, so it plays 852 and 1209 Hz.
constexpr uint8_t kColumn[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 3, 3, 3, 0, 2};
constexpr int32_t kLowAmplitude = 16566;
constexpr int32_t kHighAmplitude = 20855;

int EntryOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'D') return 10 + (c - 'A');
  if (c >= 'a' && c <= 'd') return 10 + (c - 'a');
  if (c == '*') return 14;
  if (c == '#') return 15;
  return 16;
}

struct CachedToneTable {
  uint32_t Rate;
  std::atomic<bool> Built;
  MediaDtmfTonePair Table[17];
};
CachedToneTable cachedToneTables[2] = {{8000, false, {}}, {16000, false, {}}};

}  // namespace

void MediaDtmfToneTableBuild(MediaDtmfTonePair table[17], uint32_t rate) {
  uint32_t increments[8];
  MediaDtmfPhaseIncrements(increments, rate);
  const int16_t* sine = MediaWaveTableGet(&MediaSineTable);
  const uint32_t sineShift = 32 - MediaSineTable.Exponent;
  for (int e = 0; e < 16; e++) {
    table[e].Low = {0, increments[kRow[e]], sineShift, kLowAmplitude, sine};
    table[e].High = {0, increments[4 + kColumn[e]], sineShift, kHighAmplitude, sine};
  }
  const int16_t* silence = MediaWaveTableGet(&MediaSilenceTable);
  const uint32_t silenceShift = 32 - MediaSilenceTable.Exponent;
  table[16].Low = {0, 0, silenceShift, 0, silence};
  table[16].High = table[16].Low;
}

int MediaDtmfToneLookup(MediaDtmfTonePair* pair, uint32_t rate, char character) {
  const int entry = EntryOf(character);
  const MediaDtmfTonePair* table = nullptr;
  for (auto& cached : cachedToneTables) {
    if (cached.Rate != rate) continue;
    if (!cached.Built.load(std::memory_order_acquire)) {
      // Two threads may both build here; the later one finds Built set under the lock and drops
      // its own copy.
      MediaDtmfTonePair built[17];
      MediaDtmfToneTableBuild(built, rate);  // takes the kernel lock itself for the wave tables
      KerLockGuard lock;
      if (!cached.Built.load(std::memory_order_relaxed)) {
        std::copy(built, built + 17, cached.Table);
        cached.Built.store(true, std::memory_order_release);
      }
    }
    table = cached.Table;
  }
  MediaDtmfTonePair local[17];
  if (!table) {
    // Tables for other rates are rebuilt on the stack at each call, so the entry is copied into
    // pair.
    MediaDtmfToneTableBuild(local, rate);
    table = local;
  }
  *pair = table[entry];
  // Unsigned wrap puts the phase one increment before zero, so adding the increment once brings it
  // to exactly 0.
  pair->Low.Phase = 0u - pair->Low.Increment;
  pair->High.Phase = 0u - pair->High.Increment;
  return entry < 16 ? 1 : 0;
}
