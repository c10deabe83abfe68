// The PBX access point (MEDIA_PBX_AP) in zr-media-graph: its request from the configuration keys,
// its control statements and the reports it sends its user.
#pragma once

#include <functional>
#include <string>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

// Builds the access point's request into slot; false for other kinds.
bool BuildPbxApRequest(KerMess** slot, const GraphElement& element, int32_t type);

// Sends "CMD TYPE MODE [DIGITS] [delay=MS]" (CMD START, STOP, DATA or DELAY; TYPE DTMF, FSK or MFT;
// MODE DETECTOR or GENERATOR) to the access point. false with a reason for a statement it cannot
// read.
bool SendPbxApControl(StrmClient* ap, const GraphControl& control, std::string* error);

// "CMD TYPE MODE [DATA]" of an access point's report, or empty for another message.
std::string DescribePbxApReport(KerMess* m);

// The cross-connect (MEDIA_PBX_XCON): its request, and "OP [MODE] SRC [DST] [window=MS]" (OP CONNECT,
// DISCONNECT, MUTE_RX, MUTE_TX, UNMUTE_RX, UNMUTE_TX, SET_PROGRESS_WINDOW or DELETE_CONFERENCE; MODE
// STD_STREAM, PROGRESS or IMMEDIATELY for CONNECT; SRC and DST element names or conf:N). handleOf
// gives an element's handle.
bool BuildPbxXconRequest(KerMess** slot, const GraphElement& element, int32_t type);
bool SendPbxXconControl(StrmClient* xcon, const GraphControl& control,
                        const std::function<KER_T_HANDLE(const std::string&)>& handleOf, std::string* error);

extern const char* const kPbxApUsage;
extern const char* const kPbxXconUsage;

}  // namespace mediagraph
