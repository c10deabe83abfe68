// The PBX access point's core: everything between one telephone channel's line-side audio and its
// switching side that is not moving messages. It hosts the MFT channel objects (DTMF detectors and
// generators, FSK stand-ins) its users start by commands, feeds the shared spectrum analyser with
// the line-side samples, keeps the telephone-event bookkeeping of both sides, and lets the running
// generator write over the audio that goes to the line.
//
// The element around it hands in what arrives (line-side audio and events, PBX-side audio and
// events, commands) and receives what leaves through MediaApHost: reports to users and telephone
// events sent towards the line. Everything runs on the element's scheduled object; the core takes no
// lock of its own.
//
// Calls: zrlib/media/dsp (analyser, DTMF pieces, tone tables), zrlib/core/kernel (field copies).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "zrlib/media/dsp/MediaDtmf.h"
#include "zrlib/media/media/MediaTypes.h"

// DtmfMode bits of the configuration.
enum MEDIA_B_PBX_DTMF_MODE : uint32_t {
  MEDIA_B_PBX_DTMF_MODE_DET_INBAND = 1,
  MEDIA_B_PBX_DTMF_MODE_DET_EVENT = 2,
  MEDIA_B_PBX_DTMF_MODE_DET_STACK = 4,
  MEDIA_B_PBX_DTMF_MODE_GEN_INBAND = 8,
  MEDIA_B_PBX_DTMF_MODE_GEN_EVENT = 16,
  MEDIA_B_PBX_DTMF_MODE_GEN_STACK = 32,
};

enum CDRI3_E_MEDIA_PBX_AP_MFT_TYPE : int32_t {
  CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF = 0,
  CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_FSK = 1,
  CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_MFT = 2,
};
enum CDRI3_E_MEDIA_PBX_AP_MFT_MODE : int32_t {
  CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR = 0,
  CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR = 1,
};
enum CDRI3_E_MEDIA_PBX_AP_MFT_CMD : int32_t {
  CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START = 0,
  CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP = 1,
  CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA = 2,
  CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF = 3,
  CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DELAY = 4,
};

struct CDRI3_S_MEDIA_PBX_AP_MFT_CMD {
  int32_t Type;
  int32_t Mode;
  int32_t Cmd;
};
static_assert(sizeof(CDRI3_S_MEDIA_PBX_AP_MFT_CMD) == 12);

struct CDRI3_S_MEDIA_PBX_AP_CONFIG {
  MEDIA_S_AUDIO_FORMAT AudioFormat;
  uint32_t DtmfMode;
};

// A command as the element found it in a CONTROL_REQ: the command, the data field (digits to
// generate) and the delay field, each optional.
struct MediaApMftRequest {
  CDRI3_S_MEDIA_PBX_AP_MFT_CMD Cmd;
  const char* Data;  // null when the field is missing
  uint32_t DataLen;
  const uint32_t* DelayMs;  // null when the field is missing
};

// What leaves the core. Report: a CONTROL_REQ to the user with the command and, for DATA, the one
// digit (len 1). LineEvent: a telephone event to send on the line side, in order with the audio.
struct MediaApHost {
  void* Context;
  void (*Report)(void* context, uint64_t user, const CDRI3_S_MEDIA_PBX_AP_MFT_CMD* cmd, const char* data,
                 uint32_t len);
  void (*LineEvent)(void* context, const MEDIA_S_PBX_EVENT* event);
};

struct MediaPbxAp;
struct MediaApMftObj;

// The kind's routines; a kind leaves the positions it does without null.
struct MediaApMftOps {
  MediaApMftObj* (*Create)();
  void (*Start)(MediaApMftObj* obj);
  void (*Release)(MediaApMftObj* obj);
  int (*Stop)(MediaApMftObj* obj);  // 1: free at once
  int (*Delay)(MediaApMftObj* obj, uint32_t ms);
  void (*Begin)(MediaApMftObj* obj);
  void (*EventEnd)(MediaApMftObj* obj);
  // Writes over n bytes of outgoing S16 audio; returns the bytes it wrote (fewer: it has finished).
  uint32_t (*Produce)(MediaApMftObj* obj, int16_t* samples, uint32_t bytes);
  void (*EventTick)(MediaApMftObj* obj, uint32_t samples);
  void (*Flush)(MediaApMftObj* obj);
  void (*Reset)(MediaApMftObj* obj);
  void (*AnalysisStep)(MediaApMftObj* obj, uint32_t samples);
};

// One per user and Mode.
struct MediaApMftObj {
  virtual ~MediaApMftObj() = default;
  MediaPbxAp* Ap = nullptr;
  const MediaApMftOps* Ops = nullptr;
  int32_t Type = 0;
  int32_t Mode = 0;
  uint64_t User = 0;  // 0 once the user stopped it while its work goes on
};

struct MediaPbxAp {
  MediaApHost Host{};
  MEDIA_S_AUDIO_FORMAT Format{};
  uint32_t DtmfMode = 0;
  uint32_t ConsumerCount = 0;
  bool EventDigitOn = false;
  uint32_t RunningGenerators = 0;
  std::vector<MediaApMftObj*> Objects[2];  // by Mode: detectors, generators
  std::deque<MediaApMftObj*> GeneratorQueue;
  MediaApMftObj* RunningGenerator = nullptr;
  // Spectrum analysis shared by the in-band detectors.
  MediaSpectrumAnalyser* Analyser = nullptr;
  uint32_t AnalyserUsers = 0;
  uint32_t HopSamples = 0;
  uint32_t HopLeft = 0;
  std::vector<MediaApMftObj*> Listeners;
  // The line side's telephone event in progress (a field copy), its elapsed samples and digit.
  void* CurrentEvent = nullptr;
  uint32_t EventElapsed = 0;
  char EventDigit = 0;
  // The last PBX-side event passed through, held until its END.
  void* StoredPassEvent = nullptr;
  bool Generating = false;
  uint32_t SuppressionCount = 0;
  std::vector<MediaApMftObj*> Suppressed;
};

// Keypad order of a (row, column) band pair, and the telephone-event code order.
extern const char kMediaDtmfKeypad[17];
extern const char kMediaDtmfEventCodes[17];

void MediaApInit(MediaPbxAp* ap, const MediaApHost* host);
// Takes the configuration; 0 (OPEN_ERROR, CONFIG_INVALID) without one or with a rate the analysis
// cannot run at (0 or above 384000 Hz).
int MediaApOpen(MediaPbxAp* ap, const CDRI3_S_MEDIA_PBX_AP_CONFIG* config);
// Releases and frees every MFT object, the analyser and the event copies.
void MediaApDestroy(MediaPbxAp* ap);

// A user's command. Returns 0 when a START names no object kind (the user then got a CONF report
// with that Type and Mode), else 1.
int MediaApMftCommand(MediaPbxAp* ap, uint64_t user, const MediaApMftRequest* request);

// Line side: one MEDIA_IE_PBX_EVENT field (data of a message field: header 8 bytes before it), a
// RESYNC or LOST stream report, audio samples (S16 mono), and the end of the line-side stream.
void MediaApLineEvent(MediaPbxAp* ap, const MEDIA_S_PBX_EVENT* eventField);
void MediaApLineResync(MediaPbxAp* ap);
void MediaApFeedAnalyser(MediaPbxAp* ap, const int16_t* samples, uint32_t count);
void MediaApLineInactive(MediaPbxAp* ap);

// PBX side: an event field on its way to the line. 1 when the message is to be consumed (held back
// while digits are generated).
int MediaApPrimaryEvent(MediaPbxAp* ap, const MEDIA_S_PBX_EVENT* eventField);
// Hands outgoing audio (S16) to the running generators, which write over it in place.
void MediaApMixGenerators(MediaPbxAp* ap, int16_t* samples, uint32_t bytes);

// The smallest power of two of at least 256 with SampleRate / N at most 35.
uint32_t MediaApAnalyserSize(uint32_t sampleRate);
// Created by the first in-band detector, destroyed with its last user.
int MediaApAnalyserAcquire(MediaPbxAp* ap);
void MediaApAnalyserRelease(MediaPbxAp* ap);
// One analysis over the ring and the listeners' steps.
void MediaApSpectrumRun(MediaPbxAp* ap);
// The generator queue moves on: the next one starts, or the stored pass-through event resumes.
void MediaApGenNext(MediaPbxAp* ap);
// Ends a generator that held a DATA command (running or queued) and reports CONF to its user.
void MediaApGenFinish(MediaApMftObj* generator);
void MediaApGenEventSend(MediaPbxAp* ap, const MEDIA_S_PBX_EVENT* event);
void MediaApReport(MediaApMftObj* obj, int32_t cmd, const char* data, uint32_t len);
// Unlinks an object from its Mode's list and frees it (after its Release ran).
void MediaApMftFree(MediaApMftObj* obj);
