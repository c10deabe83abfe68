// C declarations of the SIP Stack DB service's type definitions (types.def): the SIP_STACK (77)
// message ids of the service, the fields of port configurations and user answers, and their
// records. SIP-Net's own ids and records (users, keep-alive, secure modes) come with
// zrlib/sip/net/SipNetTypes.h, which this header includes. Include with the repository root as
// include root.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/net/SipNetTypes.h"

enum SIP_DB_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/sip/db/types.def"
};

enum SIP_DB_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sip/db/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sip/db/types.def"

static_assert(sizeof(SIP_STACK_S_CFG_NETITF) == 28 * 4);
static_assert(sizeof(SIP_STACK_S_CFG_TLS_SRV) == 7 * 4);
