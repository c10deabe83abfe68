// C declarations of the SIP stack's type definitions (types.def) that other modules read: SDP codec
// ids and records, SRTP key fields and the base records of a parsed SIP message.
// Include with the repository root as include root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/netaddr/NetAddr.h"

enum KER_SIP_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/core/siptypes/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/core/siptypes/types.def"

static_assert(sizeof(SDP_S_CODEC_ATTRIB) == 24);
static_assert(sizeof(SDP_S_RTP_OPUS_ATTRIB) == 32);
static_assert(sizeof(SDP_S_RTP_SECURITY_KEY) == 16);
