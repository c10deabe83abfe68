/*
 * Recognises and plays DTMF digits for a PBX access point through tables of callbacks that the
 * access point calls. Audio hops and telephone events both pass through the debouncer
 * MediaDtmfDigitStep, and its result goes to DetReport, which reports digits and keeps the
 * suppression count shared by the detectors of one access point. A detector stopped in the middle
 * of a digit or delay lives on without a user and frees itself later, so a step that returns true
 * has left a dangling pointer. The generator turns its digit string into alternating tone and
 * pause phases that carry over from one buffer to the next.
 */
#include "zrlib/media/pbx/MediaDtmfObj.h"

#include <algorithm>
#include <cstring>

namespace {

// A hop block counts as tone while its energy is within 10 dB of the loudest block of the candidate.
constexpr double kToneBlockRatio = 0.1;

// The cast is unchecked; it holds because these callbacks sit in tables whose Create makes this
// very type.
MediaDtmfDetector* Det(MediaApMftObj* obj) { return static_cast<MediaDtmfDetector*>(obj); }
MediaDtmfGenerator* Gen(MediaApMftObj* obj) { return static_cast<MediaDtmfGenerator*>(obj); }

template <typename T>
void Remove(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// The suppression count falls; at 0 every suppressed detector may report again.
void Unsuppress(MediaPbxAp* ap) {
  // With two detectors in a digit the count is 2: the first end leaves 1 and the flags stay, the
  // second reaches 0 and clears them.
  if (ap->SuppressionCount > 0) ap->SuppressionCount--;
  if (ap->SuppressionCount > 0) return;
  for (MediaApMftObj* obj : ap->Suppressed) Det(obj)->SuppressedFlag = false;
  ap->Suppressed.clear();
}

// ---- detector ----

// A digit on and a running delay each hold one suppression count: both end and give it back.
void EndDigitAndDelay(MediaDtmfDetector* d) {
  // Both counts are held at once when a delay was ordered during a digit; a digit that starts
  // during a delay takes over the delay's count instead.
  if (d->DigitOn) Unsuppress(d->Ap);
  if (d->DelayCountdown > 0) Unsuppress(d->Ap);
  d->DigitOn = false;
  d->DelayCountdown = 0;
}

MediaApMftObj* DetCreate() { return new MediaDtmfDetector(); }

void DetStart(MediaApMftObj* obj) {
  MediaDtmfDetector* d = Det(obj);
  MediaPbxAp* ap = obj->Ap;
  // When no analyser can be had the detector still starts, with events alone if the mode allows
  // them. Each source taken adds its own consumer count, which DetRelease gives back by the same
  // flags.
  if ((ap->DtmfMode & MEDIA_B_PBX_DTMF_MODE_DET_INBAND) && MediaApAnalyserAcquire(ap)) {
    d->InBand = true;
    ap->ConsumerCount++;
  }
  const MediaDtmfDetSettings settings = MediaDtmfDetectorSettings(ap->Analyser, uint32_t(ap->Format.SampleRate));
  MediaDtmfDetSetup(&d->Params, &settings);
  if (ap->DtmfMode & MEDIA_B_PBX_DTMF_MODE_DET_EVENT) {
    d->EventListening = true;
    ap->ConsumerCount++;
  }
  if (d->InBand) ap->Listeners.push_back(obj);
  // A detector started during another's digit or delay stays mute until the count is back at 0.
  if (ap->SuppressionCount > 0) {
    ap->Suppressed.push_back(obj);
    d->SuppressedFlag = true;
  }
}

// Undoes DetStart but does not free the object. The flags are cleared as the counts fall, so a
// second call lowers nothing twice.
void DetRelease(MediaApMftObj* obj) {
  MediaDtmfDetector* d = Det(obj);
  MediaPbxAp* ap = obj->Ap;
  if (d->InBand) {
    Remove(ap->Listeners, obj);
    ap->ConsumerCount--;
    MediaApAnalyserRelease(ap);
    d->InBand = false;
  }
  if (d->EventListening) {
    ap->ConsumerCount--;
    d->EventListening = false;
  }
  // The list holds plain pointers, so the object must be out of it before MediaApMftFree.
  Remove(ap->Suppressed, obj);
  d->SuppressedFlag = false;
  EndDigitAndDelay(d);
}

// Frees a detector whose user is gone once no digit and no delay runs; true when it did.
bool DetFreeIfDone(MediaDtmfDetector* d) {
  // User becomes 0 when a STOP meets a busy detector. After a true result the caller must not
  // touch d again.
  if (d->User != 0 || d->DigitOn || d->DelayCountdown > 0) return false;
  DetRelease(d);
  MediaApMftFree(d);
  return true;
}

// A debouncer result: 0 nothing, a digit, or 255 for its end. True when the detector freed itself.
bool DetReport(MediaDtmfDetector* d, uint32_t result) {
  MediaPbxAp* ap = d->Ap;
  if (result == 0) return false;
  if (result != 255) {
    // A second digit without an end between them is dropped, so one digit holds one count.
    if (d->DigitOn) return false;
    if (d->DelayCountdown > 0)
      d->DelayCountdown = 0;  // the digit takes over the delay's count
    else
      ap->SuppressionCount++;
    d->DigitOn = true;
    // A suppressed detector still follows the digit and holds its count; only the report is left
    // out.
    if (!d->SuppressedFlag) {
      const char digit = static_cast<char>(result);
      MediaApReport(d, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, &digit, 1);
    }
    return false;
  }
  // The debouncer also ends digits that were held back for too short a tone. They raised no count,
  // so none is given back.
  if (!d->DigitOn) return false;
  d->DigitOn = false;
  Unsuppress(ap);
  return DetFreeIfDone(d);
}

bool DetDelayStep(MediaDtmfDetector* d, uint32_t samples) {
  if (d->DelayCountdown <= 0) return false;
  // The countdown is signed and may pass below zero. A delay of 100 ms at 8000 Hz is 800 samples
  // and ends on the 50th hop of 16.
  d->DelayCountdown -= samples;
  if (d->DelayCountdown > 0) return false;
  d->DelayCountdown = 0;
  Unsuppress(d->Ap);
  return DetFreeIfDone(d);
}

// 1 lets the STOP command release the detector at once; 0 makes it clear User and leave the
// freeing to DetFreeIfDone.
int DetStop(MediaApMftObj* obj) { return !Det(obj)->DigitOn && Det(obj)->DelayCountdown <= 0 ? 1 : 0; }

int DetDelay(MediaApMftObj* obj, uint32_t ms) {
  MediaDtmfDetector* d = Det(obj);
  const int64_t samples = int64_t{ms} * obj->Ap->Format.SampleRate / 1000;
  if (samples <= 0) return 0;  // nothing to wait for: no count to hold
  // A new delay replaces what is left of a running one, so only the first takes a suppression
  // count.
  if (d->DelayCountdown <= 0) obj->Ap->SuppressionCount++;
  d->DelayCountdown = samples;
  return 0;
}

// Energy of the newest hop block in the analyser's ring.
double HopEnergy(const MediaSpectrumAnalyser* a, uint32_t hop) {
  const auto* ring = static_cast<const double*>(a->Ring);
  double sum = 0;
  uint32_t pos = a->RingPos;
  for (uint32_t i = 0; i < hop; i++) {
    // RingPos is the next slot to write, so the step back comes before the read; from 0 it wraps
    // to Size - 1.
    pos = pos == 0 ? a->Size - 1 : pos - 1;
    sum += ring[pos] * ring[pos];
  }
  return sum;
}

// The energy of the hop block i steps before the newest one in the detector's history.
double RecentEnergy(const MediaDtmfDetector* d, uint32_t i) {
  // EnergyPos is the next slot to write. Adding the history length first keeps the unsigned sum
  // from going below zero: position 0 and i = 0 give slot 31. i must stay below 32.
  return d->Energy[(d->EnergyPos + kMediaDtmfEnergyHistory - 1 - i) % kMediaDtmfEnergyHistory];
}

bool IsToneBlock(const MediaDtmfDetector* d, double energy) {
  // The test for more than 0 keeps silence out while ToneMax is still 0.
  return energy > 0 && energy >= d->ToneMax * kToneBlockRatio;
}

void DetAnalysisStep(MediaApMftObj* obj, uint32_t hop) {
  MediaDtmfDetector* d = Det(obj);
  MediaPbxAp* ap = obj->Ap;
  const MediaSpectrumAnalyser* a = ap->Analyser;
  MediaDtmfPeak pair[2];
  uint32_t digit = 0;
  if (MediaSpectrumFindPair(a, &d->Params, pair)) {
    const uint32_t strong = std::max(pair[0].Level, pair[1].Level);
    const uint32_t weak = std::min(pair[0].Level, pair[1].Level);
    // SidelobeLevel is a fraction of 2^32, hence the 64-bit product: a value of 2^31 would ask for
    // a weak peak of at least half the strong one.
    const bool sidelobeOk = weak >= ((uint64_t{strong} * d->Params.SidelobeLevel) >> 32);
    // One peak must lie in the low group and one in the high group. Bands 1 and 5 give index 1 + 4
    // * 1 = 5, the keypad's '5'.
    if (sidelobeOk && pair[0].Band < 4 && pair[1].Band >= 4)
      digit = static_cast<uint8_t>(kMediaDtmfKeypad[pair[0].Band + 4 * (pair[1].Band - 4)]);
  }

  // Tone timing: the blocks of the window before the candidate began count too.
  const double energy = HopEnergy(a, hop);
  d->Energy[d->EnergyPos] = energy;
  d->EnergyPos = (d->EnergyPos + 1) % kMediaDtmfEnergyHistory;
  // Rounded up to whole hops: 256 samples at hop 16 are 16 blocks. Older energies lie outside the
  // analysed window and must not count.
  const uint32_t windowBlocks = std::min(kMediaDtmfEnergyHistory, (a->Size + hop - 1) / hop);
  d->EnergyCount = std::min(d->EnergyCount + 1, windowBlocks);

  // Kept from before the step, because the change from 0 to nonzero is what marks a new candidate.
  const uint32_t before = d->Params.State;
  uint32_t result = MediaDtmfDigitStep(&d->Params, hop, digit);
  if (before == 0 && d->Params.State != 0) {
    d->ToneMax = 0;
    // The maximum must be complete before the blocks are judged against it. Six loud blocks of 16
    // samples start the tone time at 96.
    for (uint32_t i = 0; i < d->EnergyCount; i++) d->ToneMax = std::max(d->ToneMax, RecentEnergy(d, i));
    d->ToneSamples = 0;
    for (uint32_t i = 0; i < d->EnergyCount; i++)
      if (IsToneBlock(d, RecentEnergy(d, i))) d->ToneSamples += hop;
    d->HeldDigit = 0;
  } else if (d->Params.State != 0 || result == 255) {
    // Blocks already counted are not judged again when the maximum rises.
    d->ToneMax = std::max(d->ToneMax, energy);
    if (IsToneBlock(d, energy)) d->ToneSamples += hop;
  }
  const bool toneLongEnough = d->ToneSamples > int64_t{d->Params.OperationalSamples};
  if (result != 0 && result != 255 && !toneLongEnough) {
    d->HeldDigit = result;  // the pair was seen long enough, the tone not yet
    result = 0;
  } else if (result == 0 && d->HeldDigit != 0 && toneLongEnough) {
    result = d->HeldDigit;
    d->HeldDigit = 0;
  } else if (result == 255) {
    d->HeldDigit = 0;  // a digit never reported ends unseen
  }
  // True means d is gone, so the delay step must not follow.
  if (DetReport(d, result)) return;
  DetDelayStep(d, hop);
}

void DetBegin(MediaApMftObj* obj) {
  MediaDtmfDetector* d = Det(obj);
  // The event takes over: off the list, the detector gets no analysis steps that would feed the
  // same debouncer from the audio. EventDigit is 0 for an event without a known digit.
  if (d->InBand) Remove(obj->Ap->Listeners, obj);
  d->HeldDigit = 0;
  DetReport(d, MediaDtmfDigitStep(&d->Params, 0, uint8_t(obj->Ap->EventDigit)));
}

void DetEventEnd(MediaApMftObj* obj) {
  MediaDtmfDetector* d = Det(obj);
  if (d->InBand) {
    obj->Ap->Listeners.push_back(obj);
    return;  // the digit ends through the debouncer once the pause has passed
  }
  // Nothing feeds the debouncer of an event-only detector after the event: the digit ends here.
  d->Params.State = 0;
  DetReport(d, 255);
}

void DetEventTick(MediaApMftObj* obj, uint32_t samples) {
  MediaDtmfDetector* d = Det(obj);
  // The digit stays the same for the whole event, and the buffer length stands in for the hop as
  // the debouncer's clock.
  if (DetReport(d, MediaDtmfDigitStep(&d->Params, samples, uint8_t(obj->Ap->EventDigit)))) return;
  DetDelayStep(d, samples);
}

// Ends a running digit and delay; true when the detector freed itself.
bool DetEndAll(MediaDtmfDetector* d, bool mayFree) {
  d->Params.State = 0;
  d->HeldDigit = 0;
  EndDigitAndDelay(d);
  return mayFree && DetFreeIfDone(d);
}

void DetFlush(MediaApMftObj* obj) { DetEndAll(Det(obj), true); }
void DetReset(MediaApMftObj* obj) {
  // The access point zeroes the sample ring on a resync, so the energies measured before it no
  // longer apply.
  Det(obj)->EnergyCount = 0;
  DetEndAll(Det(obj), false);
}

// ---- generator ----

MediaApMftObj* GenCreate() { return new MediaDtmfGenerator(); }

void GenStart(MediaApMftObj* obj) {
  MediaDtmfGenerator* g = Gen(obj);
  // The size in bytes of 65 ms of 16-bit samples: 8000 * 65 / 1000 = 520 samples, 1040 bytes.
  // Doubling last keeps it even.
  const uint32_t bytes = uint32_t(obj->Ap->Format.SampleRate) * 65 / 1000 * 2;
  g->ToneBytes = bytes;
  g->PauseBytes = bytes;
}

int GenStop(MediaApMftObj*) { return 1; }
int GenDelay(MediaApMftObj*, uint32_t) { return 0; }

void GenBegin(MediaApMftObj* obj) {
  MediaDtmfGenerator* g = Gen(obj);
  g->Next = 0;
  // An empty phase outside a tone makes the first GenProduce call fetch a digit right away.
  g->PhaseLeft = 0;
  g->TonePhase = false;
}

inline int32_t OscStep(MediaToneOsc* osc) {
  osc->Phase += osc->Increment;
  // Amplitude counts in 1/65536, so 32768 halves the table value. The phase moves before the read.
  return (int32_t{osc->Table[osc->Phase >> osc->Shift]} * osc->Amplitude) >> 16;
}

// Overwrites the buffer and returns less than asked only when the digits have run out. With
// 1040-byte phases and 320-byte buffers, the fourth buffer gets the last 80 bytes of tone and 240
// of silence.
uint32_t GenProduce(MediaApMftObj* obj, int16_t* samples, uint32_t bytes) {
  MediaDtmfGenerator* g = Gen(obj);
  MediaPbxAp* ap = obj->Ap;
  const uint32_t wanted = bytes & ~1u;
  uint32_t written = 0;
  while (written < wanted) {
    if (g->PhaseLeft == 0) {
      if (g->TonePhase) {
        g->TonePhase = false;
        g->PhaseLeft = g->PauseBytes;
        MediaDtmfGenEventEnd(g);
      } else {
        // Reached after a pause has fully played, so the last digit keeps its silence too.
        if (g->Next >= g->Digits.size()) return written;
        const char digit = g->Digits[g->Next++];
        MediaDtmfToneLookup(&g->Pair, uint32_t(ap->Format.SampleRate), digit);
        g->TonePhase = true;
        g->PhaseLeft = g->ToneBytes;
        const int32_t code = MediaDtmfEventCode(digit);
        if ((ap->DtmfMode & MEDIA_B_PBX_DTMF_MODE_GEN_EVENT) && code >= 0) {
          // The event stays in the generator because MediaDtmfGenEventEnd sends it again as the
          // END.
          g->Event = MEDIA_S_PBX_EVENT{};
          g->Event.Type = MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT;
          g->Event.Appearance = MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN;
          const MEDIA_S_TELEPHONY_PBX_EVENT telephony{code, 12, 0};
          std::memcpy(&g->Event.Spec, &telephony, sizeof telephony);
          MediaApGenEventSend(ap, &g->Event);
          g->EventBegun = true;
        }
      }
      if (g->PhaseLeft == 0) continue;
    }
    const uint32_t chunk = std::min(g->PhaseLeft, wanted - written);
    int16_t* out = samples + written / 2;
    // Without the in-band mode the tone phase is silent but still runs, which gives the telephone
    // event its length.
    if (g->TonePhase && (ap->DtmfMode & MEDIA_B_PBX_DTMF_MODE_GEN_INBAND)) {
      for (uint32_t i = 0; i < chunk / 2; i++) {
        const int32_t sum = OscStep(&g->Pair.Low) + OscStep(&g->Pair.High);
        out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
      }
    } else {
      std::memset(out, 0, chunk);
    }
    written += chunk;
    g->PhaseLeft -= chunk;
  }
  // Counts an odd last byte as written, so the caller does not take the generator for finished.
  return bytes;
}

// ---- FSK stand-ins ----

void Nothing(MediaApMftObj*) {}
int StopNow(MediaApMftObj*) { return 1; }
uint32_t ProduceNothing(MediaApMftObj*, int16_t*, uint32_t) { return 0; }

}  // namespace

// The slots go by position. The access point tests Delay, Flush and Reset for null before a call
// and no other slot, so another null must be one its calls cannot reach.
const MediaApMftOps kMediaDtmfDetectorOps{DetCreate,  DetStart,     DetRelease, DetStop,  DetDelay,
                                          DetBegin,   DetEventEnd,  nullptr,    DetEventTick, DetFlush,
                                          DetReset,   DetAnalysisStep};
const MediaApMftOps kMediaDtmfGeneratorOps{GenCreate, GenStart, MediaApGenFinish, GenStop, GenDelay, GenBegin,
                                           nullptr,   GenProduce, nullptr,         nullptr, nullptr,  nullptr};
// The FSK detector never counts as a consumer, so it has nothing to leave either.
const MediaApMftOps kMediaFskDetectorOps{DetCreate, Nothing, Nothing, StopNow, nullptr, nullptr,
                                         nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr};
// Produce returns 0, so a DATA command ends at the next mix and is confirmed without any sound.
const MediaApMftOps kMediaFskGeneratorOps{GenCreate, Nothing,        MediaApGenFinish, StopNow, nullptr, Nothing,
                                          nullptr,   ProduceNothing, nullptr,          nullptr, nullptr, nullptr};

MediaDtmfDetSettings MediaDtmfDetectorSettings(MediaSpectrumAnalyser* analyser, uint32_t sampleRate) {
  return MediaDtmfDetSettings{analyser, sampleRate, 0.03, -36.0, -12.0, 480.0, 3400.0, -6.0, 30, 20, 30};
}

void MediaDtmfGenEventEnd(MediaDtmfGenerator* g) {
  // Called at the end of a tone and again when the generator finishes; the flag lets one END go
  // out for one BEGIN.
  if (!g->EventBegun) return;
  g->Event.Appearance = MEDIA_E_PBX_EVENT_APPEARANCE_END;
  MediaApGenEventSend(g->Ap, &g->Event);
  g->EventBegun = false;
}

int32_t MediaDtmfEventCode(char digit) {
  if (digit >= 'a' && digit <= 'd') digit = static_cast<char>(digit - 'a' + 'A');
  // strchr also finds the terminating zero, which would turn digit 0 into code 16, hence the test.
  // 'b' becomes 'B' and gives 13.
  const char* at = digit ? std::strchr(kMediaDtmfEventCodes, digit) : nullptr;
  return at ? int32_t(at - kMediaDtmfEventCodes) : -1;
}
