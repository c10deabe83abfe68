// Call monitoring: call processing has a call leg recorded (SW_CONTROL MONITOR_CHAN_ON_REQ,
// MONITOR_CHAN_OFF_REQ, MONITOR_CHAN_CHANGE_REQ). The switch keeps one monitor channel (type MONITOR
// 6, no port, no owner thread) per call leg, asks its database side for the recording file
// (DB_MONITOR_CREATE_RECORD_REQ, service VOICEREC 5, a name template the file storage expands),
// connects the monitored channel's audio into the monitor and starts the monitor's recorder on the
// file it is answered (DB_MONITOR_CREATE_RECORD_CONF). Every failure is reported to call processing
// as MONITOR_CHAN_ERROR_IND with cause MONITOR_NOT_READY (20), and the monitor then frees itself.
//
// The module registers its handler with the switch thread (SwMonitorRegister) before the thread
// runs. Switch thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrlib/switch/sw/SwRecorder.h"

// Fields of call processing's requests (its own definitions sit above the switch); the call
// addresses are the port stack's (PS_CP_IE_CALLING_ADDRESS, PS_CP_IE_CALLED_ADDRESS, PsCallAddress).
enum : int32_t {
  SW_CP_IE_SW_MONITOR_INFO = 994,
  SW_AOC_IE_CALL_REF = 1222,
};
// Where Presentation lies in a call address's Attr {Scheme, Type, Plan, Presentation, Screening}.
enum : uint32_t { SW_CALL_ADDRESS_PRESENTATION_OFFSET = 12 };
enum : int32_t { SW_PRESENTATION_RESTRICTED = 2, SW_PRESENTATION_NUMBER_NOT_AVAILABLE = 3 };
// IE_S_SW_MONITOR_INFO.
struct SwMonitorInfo {
  int32_t IsIncoming, UserId, PortId, LanguageId;
};
enum : int32_t { SW_CAUSE_MONITOR_NOT_READY = 20, SW_FS_SERVICE_VOICEREC = 5 };
enum : uint32_t { SW_MONITOR_REQUESTED = 1, SW_MONITOR_RUNNING = 4 };

struct SwMonitor {
  SwRecorder Recorder;
  int16_t LanguageId = 0;
  SW_S_CHANNEL Monitored{-1, -1};
  uint32_t Flags = 0;
  bool FreeAsked = false;
  // The sources the matrix feeds the running recorder from (each attached once).
  std::vector<SwMixerPort*> Heard;
};

const SwChannelClass* SwMonitorClass();
// The monitor of a channel of this class, or null.
SwMonitor* SwMonitorOf(SwChannel* ch);

// The recording's file-name template for the switch's global flags (SW2_B_GLOBAL_FLAGS): short
// names "%D%Svr_%T.<ext>", else "%D%Svr_%L_<call ref>_%N_<calling>_<called>.<ext>" ("wav" with
// MONITOR_RECORD_WAVE, else "pcm"). A withheld calling number is written "anonymous"; every "%" of
// an inserted text is doubled, so the storage's markers come from the template alone.
std::string SwMonitorTemplate(uint32_t globalFlags, int32_t callRef, const std::string& calling,
                              bool callingWithheld, const std::string& called);

// SW_CONTROL MONITOR_CHAN_* requests and SW2_PRIVATE DB_MONITOR_CREATE_RECORD_CONF; 1 when taken.
int SwMonitorHandle(SwContext* c, KerMess* m);
// Registers the handler with the switch thread (start-up, before the thread runs).
void SwMonitorRegister();
