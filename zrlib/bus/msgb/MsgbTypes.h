// C declarations of the message bus's type definitions (types.def): the ids of the MSGB_CHAN and
// MSGB_MNG groups, field ids, enumerations, flag words and records with their byte layouts.
// Include with zrlib/ as include root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

enum KER_MSGB_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/bus/msgb/types.def"
};

enum KER_MSGB_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/bus/msgb/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/bus/msgb/types.def"

// The byte layouts the peer reads.
static_assert(sizeof(KER_MSGB_S_CONNECT_RESULT) == 12);
static_assert(sizeof(KER_MSGB_S_THREAD_TYPE_PAIR) == 8);
static_assert(sizeof(KER_MSGB_S_SHARED_MEM_INFO) == 72);
static_assert(sizeof(KER_MSGB_S_CORE_ACCESS_RIGHTS) == 8);
