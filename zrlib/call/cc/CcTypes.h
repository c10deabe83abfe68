// C declarations of the shared call records (types.def beside this file): call addresses, the
// call-back init element, CC_S_ADR, destination information and call-leg properties, and the ids of
// the CC and CCD messages that call processing exchanges with call control.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

enum CC_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) NAME = number,
#include "zrlib/call/cc/types.def"
};
enum CC_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/call/cc/types.def"
};
enum CC_TRACE_ID : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/call/cc/types.def"
};
// clang-format off
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/call/cc/types.def"
// clang-format on

static_assert(sizeof(CP_CALL_ADDRESS_ATTR) == 20);
static_assert(sizeof(CP_S_CALL_ADDRESS) == 276);
static_assert(sizeof(IE_S_CB_LEG_INIT) == 88);
static_assert(offsetof(IE_S_CB_LEG_INIT, AddressAttr) == 24);
static_assert(offsetof(IE_S_CB_LEG_INIT, AddressText) == 48);
static_assert(offsetof(IE_S_CB_LEG_INIT, Tag) == 72);
static_assert(sizeof(IE_S_CB_INIT) == 208);
static_assert(offsetof(IE_S_CB_INIT, Flags) == 176);
static_assert(sizeof(IE_S_DEST_INFO) == 140);
static_assert(sizeof(IE_S_CALL_LEG_PROPERTIES) == 176);
static_assert(offsetof(IE_S_HOLD_ADDRESS_INFO, Addr) == 144);

// The fixed part of the wire call address, before its text.
constexpr uint32_t kCcCallAddressFixed = sizeof(CP_CALL_ADDRESS_ATTR);
// The fixed part of the hold information, before the address text (DstInfoValid, DstInfo, Attr).
constexpr uint32_t kCcHoldAddressInfoFixed = 4 + sizeof(IE_S_DEST_INFO) + sizeof(CP_CALL_ADDRESS_ATTR);
// Longest call address text (the in-memory Info holds it and a zero).
constexpr uint32_t kCcCallAddressInfoMax = 255;
