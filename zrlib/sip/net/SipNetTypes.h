// C declarations of SIP-Net's type definitions (types.def): SIP_STACK (77) message ids, field ids,
// the object trace id, enumerations and records. Include with the repository root as include root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/netaddr/NetAddr.h"

enum SIP_STACK_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/sip/net/types.def"
};

enum SIP_STACK_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sip/net/types.def"
};

enum SIP_STACK_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/sip/net/types.def"
};

enum SIP_STACK_TRACE_ID : uint32_t {
#define KER_DEF_TRACE_ID(number, NAME) SIP_STACK_TRACE_ID_##NAME = number,
#include "zrlib/sip/net/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sip/net/types.def"

static_assert(sizeof(SIP_STACK_S_TERM_TYPE_PARS) == 32);
static_assert(sizeof(SIP_STACK_S_TRACE_ADDR) == 12);
static_assert(offsetof(SIP_STACK_NETITF_S_TRANS_ID_PACKED, Texts) == 12);
