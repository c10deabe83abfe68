// C declarations of the switch's type definitions (types.def) beside the channel ids and fields it
// shares with the port stack (PsTypes.h). Include with the repository root as include root.
#pragma once

#include <cstdint>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/portstack/PsTypes.h"

enum SW_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/switch/sw/types.def"
};

enum SW_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/switch/sw/types.def"
};

enum SW_TRACE_ID : uint32_t {
#define KER_DEF_TRACE_ID(number, NAME) SW_TRACE_ID_##NAME = number,
#include "zrlib/switch/sw/types.def"
};

enum SW_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/switch/sw/types.def"
};

// The parts of an RTP port update (PORT_UPDATE_REQ). The database side writes them into the first
// four bytes of the SW_IE_PORT_INFO Spec with SW_SDP_PORT_PARTS_GIVEN; an update without that bit
// carries every part.
enum : uint32_t {
  SW_SDP_PORT_PART_ALL = 1,
  SW_SDP_PORT_PART_INTERFACES = 2,
  SW_SDP_PORT_PART_CODECS = 4,
  SW_SDP_PORT_PART_CRYPTO = 8,
  SW_SDP_PORT_PARTS_GIVEN = 0x80000000u,
};

// SW2_B_GLOBAL_FLAGS
enum : uint32_t { SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES = 1, SW2_GLOBAL_MONITOR_RECORD_WAVE = 2 };

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/switch/sw/types.def"

static_assert(sizeof(SW_S_CHANNEL_SELECT_SDP) == 20);
static_assert(sizeof(SW_S_CHANNEL_SELECT_SS) == 32);
static_assert(sizeof(SW_S_PORT_INFO) == 24);
static_assert(sizeof(SW2_S_SDP_PORT_ITF_INFO) == 76);
static_assert(sizeof(SW_S_REF_CHANNEL) == 20);
static_assert(sizeof(SW2_S_SDP_PORT_CRYPTO_INFO) == 48);
