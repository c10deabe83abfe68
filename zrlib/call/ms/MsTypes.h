// C declarations of the short-message records (types.def beside this file): the MSD message ids,
// the field ids, the send mask and the message-list parameters.
#pragma once

#include <cstdint>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/Ker.h"

// The MS and MSD ids share one enumeration: they are told apart by their group.
enum MS_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) NAME = number,
#include "zrlib/call/ms/types.def"
};
enum MS_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/call/ms/types.def"
};
enum MS_TRACE_ID : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/call/ms/types.def"
};
// clang-format off
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/call/ms/types.def"
// clang-format on

static_assert(sizeof(MS_S_SMB) == 16);
static_assert(sizeof(MS_IE_S_READ_PARS) == 36);
