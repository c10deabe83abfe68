// C declarations of the kernel's type definitions (types.def): message groups, SYSTEM message ids,
// field ids, trace ids, enumerations and records.
#pragma once

#include <cstdint>

typedef int32_t KER_T_HANDLE;
typedef int32_t KER_T_IE_ID;
typedef int32_t KER_T_IE_LEN;
typedef uint16_t KER_T_TRACE_ID;

enum KER_MESS_GROUP : uint16_t {
#define KER_DEF_GROUP(number, NAME) KER_MESS_GROUP_##NAME = number,
#include "zrlib/core/kernel/types.def"
};

enum KER_MESS_ENUM_SYSTEM : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/core/kernel/types.def"
};

enum KER_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/core/kernel/types.def"
};

enum KER_TRACE_IDS : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#define KER_DEF_MESS_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/core/kernel/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/core/kernel/types.def"

// The trace id of a message of group and id: -1 when not traced.
int16_t KerMessTraceIdOf(uint16_t group, uint16_t id);
