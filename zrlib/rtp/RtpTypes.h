// C declarations of the RTP engine's type definitions (types.def): the SRTP crypto suites. The key
// fields (SDP_S_RTP_SECURITY_KEY, IEs 624 and 625) come from the SIP stack's definitions.
// Include with the repository root as include root.
#pragma once

#include <cstdint>

#include "kernel/KerDefRecords.inc"
#include "zrlib/rtp/types.def"
#include "zrlib/sip/SipTypes.h"
