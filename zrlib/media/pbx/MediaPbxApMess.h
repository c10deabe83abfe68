// The access point's messages: the fields of its configuration, commands and reports, and the
// routines that take a control request, a line-side data message or a PBX-side data message apart
// for the core, and build a report. The element's class table calls these from its Control, TxData
// and send slots.
//
// Calls: the core (MediaPbxAp.h), zrlib/bus/strm (data segments), the kernel (message fields).
#pragma once

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/media/pbx/MediaPbxAp.h"

enum : int32_t {
  CDRI3_IE_MEDIA_PBX_AP_CONFIG = 230,
  CDRI3_IE_MEDIA_PBX_AP_MFT_CMD = 237,
  CDRI3_IE_MEDIA_PBX_AP_MFT_DELAY = 238,
  CDRI3_IE_MEDIA_PBX_AP_MFT_DATA = 239,
  CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD = 240,
};

// One digit for the generator of the access point: its symbol and how long it sounds (ms).
struct CDRI3_S_MEDIA_PBX_AP_DTMF_GEN_CMD {
  char Symbol;
  uint32_t Duration;
};

// The configuration field of an open request, or null when it is missing or short.
const CDRI3_S_MEDIA_PBX_AP_CONFIG* MediaApConfigOf(KerMess* request);
// The first command of a CONTROL_REQ with its data and delay fields, run for the request's source.
// 0 when the request holds no command or a START was refused.
int MediaApControl(MediaPbxAp* ap, KerMess* request);
// A CONTROL_REQ report: the command and, when len > 0, the data field.
KerMess* MediaApReportMess(const CDRI3_S_MEDIA_PBX_AP_MFT_CMD* cmd, const char* data, uint32_t len);
// Line-side input: telephone events and RESYNC/LOST reports of a message without audio, or the
// audio of a data message (S16 mono) for the detectors.
void MediaApLineMess(MediaPbxAp* ap, KerMess* m);
// PBX-side message on its way to the line: the running generators write over its audio in place;
// the events of a message without audio are kept. 1 when the message is to be consumed (an event
// held back while digits are generated).
int MediaApPbxMess(MediaPbxAp* ap, KerMess* m);
