// The PBX access point (MEDIA_PBX_AP) in zr-media-graph: its request from the configuration keys,
// its control statements and the reports it sends its user.
#pragma once

#include <string>

#include "strm/Strm.h"
#include "zrlib/media/tool/graph.h"

namespace mediagraph {

// Builds the access point's request into slot; false for other kinds.
bool BuildPbxApRequest(KerMess** slot, const GraphElement& element, int32_t type);

// Sends "CMD TYPE MODE [DIGITS] [delay=MS]" (CMD START, STOP, DATA or DELAY; TYPE DTMF, FSK or MFT;
// MODE DETECTOR or GENERATOR) to the access point. false with a reason for a statement it cannot
// read.
bool SendPbxApControl(StrmClient* ap, const GraphControl& control, std::string* error);

// "CMD TYPE MODE [DATA]" of an access point's report, or empty for another message.
std::string DescribePbxApReport(KerMess* m);

extern const char* const kPbxApUsage;

}  // namespace mediagraph
