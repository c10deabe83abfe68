// C declarations of the call-processing thread's type definitions (types.def beside this file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/call/cc/CcTypes.h"
// The CP, SW and port ids both sides of a port speak are the port stack's.
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/switch/sw/SwTypes.h"
#include "zrlib/core/util/KerUtil.h"

enum CP_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) NAME = number,
#include "zrlib/call/cp/types.def"
};
enum CP_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/call/cp/types.def"
};
enum CP_TRACE_ID : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/call/cp/types.def"
};
// clang-format off
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/call/cp/types.def"
// clang-format on

static_assert(sizeof(SW_S_REF_CHANNEL) == 20);
static_assert(sizeof(IE_S_CAUSE) == 16);

// CP_IE_CALL_LEG_INFO: the fixed part, then at most this many held references.
constexpr uint32_t CP_CALL_LEG_INFO_FIXED = offsetof(IE_S_CALL_LEG_INFO, OpHoldedCRs);
constexpr int32_t CP_CALL_LEG_INFO_MAX_HOLDED = 1000;
// CC_IE_RING_PATTERN (IE_S_RING_PATTERN), numbered by the call-control DB module that sends it.
constexpr int32_t CP_CC_IE_RING_PATTERN = 1132;

// Service types of the kernel's thread-type table that CP binds and serves.
enum : uint32_t {
  CP_SERVICE_DB = 26,
  CP_SERVICE_SW = 32,
  CP_SERVICE_CP = 34,
  CP_SERVICE_CC = 38,
  CP_SERVICE_MS = 39,
};
// Client ports of the CP thread, in creation order.
enum : int32_t { CP_PORT_CC = 0, CP_PORT_SW = 1, CP_PORT_MS = 2, CP_PORT_DB = 3, CP_PORT_COUNT = 4 };
constexpr uint32_t CP_CR_NONE = 0xFFFFFFFFu;
