// C declarations of the SDP session model's type definitions (types.def): the field ids of an
// SDP_IE_SESSION tree, its records and enumerations, the codec format-parameter records and the SRTP
// key store. The codec ids and records that lower modules read come from zrlib/core/siptypes/SipTypes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/siptypes/SipTypes.h"

enum KER_SDP_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sip/sdp/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sip/sdp/types.def"

enum : uint32_t {
  SDP_CONN_ADDR_FIXED_SIZE = offsetof(SDP_S_CONN_ADDR, Fqdn),  // 36: the fields before the text
  SDP_RTP_SECURITY_KEY_ATTRIB_SIZE = 16,
  SDP_RTP_SECURITY_AES_CM_SALT_SIZE = 14,
  SDP_A_RTP_SECURITY_KEY_STORE = 128,
  SDP_RTCP_FB_TEXT_MAX = 63,
};

static_assert(offsetof(SDP_S_CONN_ADDR, Fqdn) == 36);
static_assert(sizeof(SDP_S_SESSION_ATTRIB) == 48);
static_assert(sizeof(SDP_S_MEDIA_ATTRIB) == 20);
static_assert(sizeof(SDP_S_RTP_SECURITY_ATTRIB) == 24);
static_assert(sizeof(SDP_S_RTP_SECURITY_KEY_STORE) == 148);
static_assert(sizeof(SDP_S_RTP_H265_ATTRIB) == 84);
