/*
 * Runs the tone detectors and generators of one PBX access point. Commands create, feed and stop
 * the objects; line audio and line events go to the detectors, while queued generators write one
 * after another into the outgoing samples. MediaApOpen must come before the first START, since the
 * objects read the format and DTMF mode as they start. Detectors can free themselves inside a
 * callback, so loops that call them walk a copy of the list. While generators play, an event
 * passing from the PBX side is ended towards the line and begun again afterwards.
 */
#include "zrlib/media/pbx/MediaPbxAp.h"

#include <algorithm>
#include <cstring>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/media/pbx/MediaDtmfObj.h"

const char kMediaDtmfKeypad[17] = "147*2580369#ABCD";
const char kMediaDtmfEventCodes[17] = "0123456789*#ABCD";

namespace {

// Rates the analysis is built for: the ring must hold at least a hop and the window fit the
// history the detectors keep.
constexpr uint32_t kMaxSampleRate = 384000;

const MediaApMftOps* KindOps(int32_t type, int32_t mode) {
  if (type == CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF) {
    if (mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR) return &kMediaDtmfDetectorOps;
    if (mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR) return &kMediaDtmfGeneratorOps;
  } else if (type == CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_FSK) {
    if (mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR) return &kMediaFskDetectorOps;
    if (mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR) return &kMediaFskGeneratorOps;
  }
  return nullptr;
}

// Guards the index into Objects, which is the mode itself; MediaApMftCommand must ask before its
// lookup.
bool ValidMode(int32_t mode) {
  return mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR || mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR;
}

// Calls fn for every detector listening to events. Works on a copy: a detector may free itself.
template <typename Fn>
void ForEventListeners(MediaPbxAp* ap, Fn fn) {
  // The copied pointers stay good only as long as a callback frees no detector but its own.
  const auto detectors = ap->Objects[CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR];
  for (MediaApMftObj* obj : detectors) {
    if (obj->Type != CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF) continue;
    if (static_cast<MediaDtmfDetector*>(obj)->EventListening) fn(obj);
  }
}

const MEDIA_S_PBX_EVENT* EventOf(const void* field) { return static_cast<const MEDIA_S_PBX_EVENT*>(field); }

// Sends a copy of a stored event with another appearance.
void SendStored(MediaPbxAp* ap, int32_t appearance) {
  if (!ap->StoredPassEvent) return;
  // Changed in a local copy, so the stored event keeps the appearance it came with.
  MEDIA_S_PBX_EVENT event = *EventOf(ap->StoredPassEvent);
  event.Appearance = appearance;
  MediaApGenEventSend(ap, &event);
}

void EventEnd(MediaPbxAp* ap) {
  ap->EventDigitOn = false;
  ap->EventDigit = 0;
  ForEventListeners(ap, [](MediaApMftObj* obj) { obj->Ops->EventEnd(obj); });
  // With no current event left, a repeated END finds nothing to match and is ignored.
  KerIeCloneReplace(&ap->CurrentEvent, nullptr);
}

}  // namespace

void MediaApInit(MediaPbxAp* ap, const MediaApHost* host) { ap->Host = *host; }

int MediaApOpen(MediaPbxAp* ap, const CDRI3_S_MEDIA_PBX_AP_CONFIG* config) {
  // The sign is tested before the cast, which would turn a negative rate into a huge one. A
  // refusal leaves the access point's format and mode as they were.
  if (!config || config->AudioFormat.SampleRate <= 0 || uint32_t(config->AudioFormat.SampleRate) > kMaxSampleRate)
    return 0;
  ap->Format = config->AudioFormat;
  ap->DtmfMode = config->DtmfMode;
  return 1;
}

void MediaApDestroy(MediaPbxAp* ap) {
  for (auto& list : ap->Objects) {
    while (!list.empty()) {
      MediaApMftObj* obj = list.back();
      obj->User = 0;  // no reports while the access point goes
      // Releasing the running generator starts the next queued one, which the loop then releases
      // in its turn; MediaApMftFree shortens the list on every pass.
      obj->Ops->Release(obj);
      MediaApMftFree(obj);
    }
  }
  if (ap->Analyser) MediaSpectrumDestroy(ap->Analyser);
  ap->Analyser = nullptr;
  KerIeCloneReplace(&ap->CurrentEvent, nullptr);
  // Dropped after the loop, because the release of the last generator may still send this event as
  // a BEGIN.
  KerIeCloneReplace(&ap->StoredPassEvent, nullptr);
}

void MediaApReport(MediaApMftObj* obj, int32_t cmd, const char* data, uint32_t len) {
  // User is 0 for a detector that outlives its STOP and for objects being destroyed; both end
  // without a report.
  if (obj->User == 0 || !obj->Ap->Host.Report) return;
  const CDRI3_S_MEDIA_PBX_AP_MFT_CMD report{obj->Type, obj->Mode, cmd};
  obj->Ap->Host.Report(obj->Ap->Host.Context, obj->User, &report, data, len);
}

void MediaApGenEventSend(MediaPbxAp* ap, const MEDIA_S_PBX_EVENT* event) {
  if (ap->Host.LineEvent) ap->Host.LineEvent(ap->Host.Context, event);
}

// Takes the object off the Objects list alone. Release must run first, to clear it from the
// listener, suppression and generator lists.
void MediaApMftFree(MediaApMftObj* obj) {
  auto& list = obj->Ap->Objects[obj->Mode];
  list.erase(std::remove(list.begin(), list.end(), obj), list.end());
  delete obj;
}

int MediaApMftCommand(MediaPbxAp* ap, uint64_t user, const MediaApMftRequest* request) {
  const CDRI3_S_MEDIA_PBX_AP_MFT_CMD& cmd = request->Cmd;
  MediaApMftObj* obj = nullptr;
  if (ValidMode(cmd.Mode)) {
    for (MediaApMftObj* candidate : ap->Objects[cmd.Mode])
      if (candidate->User == user) obj = candidate;
  }
  if (obj) {
    switch (cmd.Cmd) {
      case CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP:
        if (obj->Ops->Stop(obj) == 1) {
          obj->Ops->Release(obj);
          MediaApMftFree(obj);
        } else {
          // The detector is in a digit or delay; without a user it reports nothing more and frees
          // itself when that is over.
          obj->User = 0;
        }
        break;
      case CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA:
        if (obj->Mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR) {
          // Fits FSK generators too, since both generator tables create this type.
          auto* generator = static_cast<MediaDtmfGenerator*>(obj);
          // A further DATA while one is held plays after it, as one string.
          if (request->Data) generator->Digits.append(request->Data, request->DataLen);
          // Queued once however many DATA commands come before it has finished.
          if (!generator->HoldsData) {
            generator->HoldsData = true;
            ap->GeneratorQueue.push_back(obj);
          }
          // If another generator runs, MediaApGenFinish starts this one when its turn comes.
          if (!ap->RunningGenerator) MediaApGenNext(ap);
        }
        break;
      case CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DELAY:
        if (request->DelayMs && obj->Ops->Delay) obj->Ops->Delay(obj, *request->DelayMs);
        break;
      default:
        break;  // START and CONF of an existing object
    }
    return 1;
  }
  // A STOP, DATA or DELAY for an object that is already gone counts as done.
  if (cmd.Cmd != CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START) return 1;
  const MediaApMftOps* ops = KindOps(cmd.Type, cmd.Mode);
  if (!ops) {
    if (ap->Host.Report) {
      // There is no object to report through, so the refusal goes straight to the host, as a CONF
      // with no data.
      const CDRI3_S_MEDIA_PBX_AP_MFT_CMD refusal{cmd.Type, cmd.Mode, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF};
      ap->Host.Report(ap->Host.Context, user, &refusal, nullptr, 0);
    }
    return 0;
  }
  obj = ops->Create();
  // Ap must be set before Start, which reads the format and mode through it.
  obj->Ap = ap;
  obj->Ops = ops;
  obj->Type = cmd.Type;
  obj->Mode = cmd.Mode;
  obj->User = user;
  ap->Objects[cmd.Mode].push_back(obj);
  ops->Start(obj);
  // The BEGIN of the running event came before this detector existed, so it is passed on now;
  // otherwise it would get ticks for an event it never began.
  if (cmd.Mode == CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR && cmd.Type == CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF &&
      ap->EventDigitOn && static_cast<MediaDtmfDetector*>(obj)->EventListening)
    ops->Begin(obj);
  return 1;
}

// ---- line side ----

void MediaApLineEvent(MediaPbxAp* ap, const MEDIA_S_PBX_EVENT* field) {
  const MEDIA_S_PBX_EVENT* current = ap->CurrentEvent ? EventOf(ap->CurrentEvent) : nullptr;
  switch (field->Appearance) {
    case MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN:
      KerIeCloneReplace(&ap->CurrentEvent, field);
      ap->EventDigitOn = true;
      ap->EventElapsed = 0;
      ap->EventDigit = 0;
      if (field->Type == MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT) {
        MEDIA_S_TELEPHONY_PBX_EVENT telephony;
        std::memcpy(&telephony, &field->Spec, sizeof telephony);
        // The code indexes a table of 16 characters: 11 gives '#'. Any other code leaves the digit
        // at 0, and the listeners are still told of the event.
        if (telephony.Event >= 0 && telephony.Event < 16) ap->EventDigit = kMediaDtmfEventCodes[telephony.Event];
      }
      ForEventListeners(ap, [](MediaApMftObj* obj) { obj->Ops->Begin(obj); });
      break;
    case MEDIA_E_PBX_EVENT_APPEARANCE_END:
      // An END of another type than the current event does not end it.
      if (current && current->Type == field->Type) EventEnd(ap);
      break;
    case MEDIA_E_PBX_EVENT_APPEARANCE_CONTINUED:
      if (current && current->Type == field->Type) KerIeCloneReplace(&ap->CurrentEvent, field);
      break;
    default:
      break;
  }
}

void MediaApLineResync(MediaPbxAp* ap) {
  ap->EventDigitOn = false;
  ap->EventDigit = 0;
  KerIeCloneReplace(&ap->CurrentEvent, nullptr);
  if (ap->Analyser) {
    // Samples from before the break must not share a window with those after it; the hop starts
    // over for the same reason.
    std::memset(ap->Analyser->Ring, 0, size_t{ap->Analyser->Size} * sizeof(double));
    ap->HopLeft = ap->HopSamples;
  }
  const auto detectors = ap->Objects[CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR];
  for (MediaApMftObj* obj : detectors)
    if (obj->Ops->Reset) obj->Ops->Reset(obj);
}

void MediaApLineInactive(MediaPbxAp* ap) {
  const auto detectors = ap->Objects[CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR];
  for (MediaApMftObj* obj : detectors)
    if (obj->Ops->Flush) obj->Ops->Flush(obj);
}

void MediaApFeedAnalyser(MediaPbxAp* ap, const int16_t* samples, uint32_t count) {
  if (ap->ConsumerCount == 0 || count == 0) return;
  if (ap->EventDigitOn) {
    ap->EventElapsed += count;
    // Events are ticked once for the whole buffer, before its samples reach the ring.
    ForEventListeners(ap, [count](MediaApMftObj* obj) { obj->Ops->EventTick(obj, count); });
  }
  // Read after the ticks, since a tick can free the last in-band detector and the analyser with
  // it.
  MediaSpectrumAnalyser* analyser = ap->Analyser;
  if (!analyser) return;
  auto* ring = static_cast<double*>(analyser->Ring);
  for (uint32_t i = 0; i < count; i++) {
    // Brings 16-bit samples into the range from -1 to just below 1.
    ring[analyser->RingPos] = samples[i] / 32768.0;
    if (++analyser->RingPos == analyser->Size) analyser->RingPos = 0;
    // At 8000 Hz a hop is 16 samples, so a 160-sample buffer runs ten analyses. A partly filled
    // hop carries over to the next call.
    if (--ap->HopLeft == 0) {
      ap->HopLeft = ap->HopSamples;
      MediaApSpectrumRun(ap);
      if (!ap->Analyser) return;  // its last listener went during the step
    }
  }
}

uint32_t MediaApAnalyserSize(uint32_t sampleRate) {
  // Doubles until the rate divided by the size is at most 35: 8000 stays at 256, while 16000
  // passes 35 * 256 = 8960 and gets 512.
  uint32_t size = 256;
  while (sampleRate > 35u * size) size *= 2;
  return size;
}

int MediaApAnalyserAcquire(MediaPbxAp* ap) {
  if (!ap->Analyser) {
    const uint32_t rate = uint32_t(ap->Format.SampleRate);
    const MediaSpectrumConfig config{MediaApAnalyserSize(rate), MEDIA_SPECTRUM_DOUBLE, MEDIA_SPECTRUM_WINDOW_HAMMING,
                                     MediaDbToQ32(-8.1), MediaSpectrumPeakOffset};
    ap->Analyser = MediaSpectrumCreate(&config);
    // No user is counted on failure, so the caller has nothing to release.
    if (!ap->Analyser) return 0;
    // A hop is 2 ms. Rates below 500 would give 0, and the countdown would step past zero without
    // ever meeting it.
    ap->HopSamples = std::max(1u, rate / 500);
    ap->HopLeft = ap->HopSamples;
  }
  ap->AnalyserUsers++;
  return 1;
}

void MediaApAnalyserRelease(MediaPbxAp* ap) {
  // The last user destroys the analyser, and the next acquire builds a new one.
  if (ap->AnalyserUsers == 0 || --ap->AnalyserUsers > 0) return;
  MediaSpectrumDestroy(ap->Analyser);
  ap->Analyser = nullptr;
}

void MediaApSpectrumRun(MediaPbxAp* ap) {
  if (ap->Listeners.empty()) return;
  // One analysis serves all listeners, and none is made when the list is empty.
  MediaSpectrumAnalyse(ap->Analyser);
  const auto listeners = ap->Listeners;
  for (MediaApMftObj* obj : listeners) {
    // An earlier listener's step may have freed this one (it left the list first).
    if (std::find(ap->Listeners.begin(), ap->Listeners.end(), obj) == ap->Listeners.end()) continue;
    obj->Ops->AnalysisStep(obj, ap->HopSamples);
  }
}

// ---- PBX side and generators ----

int MediaApPrimaryEvent(MediaPbxAp* ap, const MEDIA_S_PBX_EVENT* field) {
  switch (field->Appearance) {
    case MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN:
    case MEDIA_E_PBX_EVENT_APPEARANCE_CONTINUED:
      // Stored while generators play as well, so the BEGIN sent afterwards carries the newest
      // event, and one that ended meanwhile is not begun again.
      KerIeCloneReplace(&ap->StoredPassEvent, field);
      break;
    case MEDIA_E_PBX_EVENT_APPEARANCE_END:
      KerIeCloneReplace(&ap->StoredPassEvent, nullptr);
      break;
    default:
      break;
  }
  return ap->Generating ? 1 : 0;
}

void MediaApGenNext(MediaPbxAp* ap) {
  if (ap->RunningGenerator) return;
  if (!ap->GeneratorQueue.empty()) {
    // The generator stays at the front of the queue while it runs; MediaApGenFinish takes it out.
    auto* generator = static_cast<MediaDtmfGenerator*>(ap->GeneratorQueue.front());
    ap->RunningGenerator = generator;
    generator->Running = true;
    ap->RunningGenerators++;
    // The passing event is ended once for a whole run of generators, not again between queued
    // ones.
    if (!ap->Generating) {
      ap->Generating = true;
      SendStored(ap, MEDIA_E_PBX_EVENT_APPEARANCE_END);
    }
    generator->Ops->Begin(generator);
    return;
  }
  if (ap->Generating) {
    SendStored(ap, MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN);
    ap->Generating = false;
  }
}

// Serves both as the Release callback and as the normal end of the digits. The object itself
// remains, so its user may send DATA again.
void MediaApGenFinish(MediaApMftObj* obj) {
  auto* generator = static_cast<MediaDtmfGenerator*>(obj);
  if (!generator->HoldsData) return;  // ends silently
  MediaPbxAp* ap = obj->Ap;
  const bool wasRunning = generator->Running;
  if (wasRunning) {
    ap->RunningGenerators--;
    // Must be cleared before MediaApGenNext, which returns at once while a generator is set.
    ap->RunningGenerator = nullptr;
    generator->Running = false;
    MediaDtmfGenEventEnd(generator);
  }
  generator->HoldsData = false;
  generator->Digits.clear();
  auto& queue = ap->GeneratorQueue;
  // Must come before MediaApGenNext, or this generator would be picked from the front again.
  queue.erase(std::remove(queue.begin(), queue.end(), obj), queue.end());
  if (wasRunning) MediaApGenNext(ap);
  MediaApReport(obj, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF, nullptr, 0);
}

void MediaApMixGenerators(MediaPbxAp* ap, int16_t* samples, uint32_t bytes) {
  while (bytes >= 2 && ap->RunningGenerator) {
    MediaApMftObj* generator = ap->RunningGenerator;
    const uint32_t written = generator->Ops->Produce(generator, samples, bytes);
    // A full buffer means more may follow. A short one ends the generator, and the next fills the
    // rest: 200 of 320 bytes written leave 120. With no generator left, the remaining samples stay
    // as they were.
    if (written >= bytes) return;
    MediaApGenFinish(generator);
    samples += written / 2;
    bytes -= written;
  }
}
