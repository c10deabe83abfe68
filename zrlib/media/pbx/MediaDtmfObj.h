// The DTMF detector and generator, the working MFT objects of the PBX access point; the FSK kinds
// are stand-ins without signal processing.
//
// The detector reads the line side in-band (the shared analyser, every 2 ms) and out-of-band
// (telephone events), debounces and reports each digit once. On top of the spectral debouncer it
// times the tone itself: the analyser's window spans 32 ms at 8 kHz, so a pair stays visible for
// longer than it sounds; a digit is reported only once the loud 2 ms blocks under it add up to more
// than the operational time.
//
// The generator plays its digits as 65 ms of tone pair and 65 ms of silence each over the audio
// towards the line, optionally with telephone events.
#pragma once

#include <string>

#include "zrlib/media/pbx/MediaPbxAp.h"

// Hop blocks the detector remembers: a window of 2048 samples at 48 kHz spans 22 hops.
constexpr uint32_t kMediaDtmfEnergyHistory = 32;

struct MediaDtmfDetector : MediaApMftObj {
  bool EventListening = false;
  bool InBand = false;
  MediaDtmfDetParams Params{};
  bool SuppressedFlag = false;
  bool DigitOn = false;  // a digit was counted as running (suppression count raised)
  int64_t DelayCountdown = 0;
  // Tone timing of the in-band candidate.
  double Energy[kMediaDtmfEnergyHistory]{};
  uint32_t EnergyPos = 0;
  uint32_t EnergyCount = 0;
  double ToneMax = 0;
  int64_t ToneSamples = 0;
  uint32_t HeldDigit = 0;  // confirmed by the debouncer, waiting for the tone time
  bool Reported = false;   // the running digit was reported (its end is reported too)
};

struct MediaDtmfGenerator : MediaApMftObj {
  bool HoldsData = false;  // a DATA command was queued
  std::string Digits;      // the DATA command's digits
  bool Running = false;
  bool EventBegun = false;
  MEDIA_S_PBX_EVENT Event{};
  MediaDtmfTonePair Pair{};
  size_t Next = 0;  // next digit
  uint32_t PhaseLeft = 0;
  uint32_t ToneBytes = 0;
  uint32_t PauseBytes = 0;
  bool TonePhase = false;
};

extern const MediaApMftOps kMediaDtmfDetectorOps;
extern const MediaApMftOps kMediaDtmfGeneratorOps;
extern const MediaApMftOps kMediaFskDetectorOps;
extern const MediaApMftOps kMediaFskGeneratorOps;

// The detector's fixed settings at a rate.
MediaDtmfDetSettings MediaDtmfDetectorSettings(MediaSpectrumAnalyser* analyser, uint32_t sampleRate);
// Sends the END of the generator's telephone event when one has begun.
void MediaDtmfGenEventEnd(MediaDtmfGenerator* g);
// Telephone-event code of a digit character: its index in "0123456789*#ABCD", 'a'-'d' as 'A'-'D';
// -1 for any other character (it plays as silence and sends no event).
int32_t MediaDtmfEventCode(char digit);
