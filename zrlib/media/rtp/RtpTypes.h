// C declarations of the RTP engine's type definitions (types.def): the SRTP crypto suites, the
// props of a sender the server element offers and the received-packet descriptor field. The key
// fields (SDP_S_RTP_SECURITY_KEY, IEs 624 and 625) come from the SIP stack's definitions.
// Include with the repository root as include root.
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/core/siptypes/SipTypes.h"

enum KER_RTP_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/rtp/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/rtp/types.def"

static_assert(sizeof(MEDIA_S_RTP_AUDIO_PROPS) == 32);
static_assert(sizeof(MEDIA_S_RTCP_RB) == 28);
static_assert(sizeof(MEDIA_S_RTP_TRACE_DESC) == 28);
static_assert(sizeof(MEDIA_S_RTCP_Z4OS) == 20);
