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
#include "types.def"
};

enum KER_MESS_ENUM_SYSTEM : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "types.def"
};

enum KER_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "types.def"
};

enum KER_TRACE_IDS : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#define KER_DEF_MESS_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "types.def"
};

#define KER_DEF_ENUM_BEGIN(ENUM) enum ENUM : int32_t {
#define KER_DEF_ENUM_VALUE(ENUM, NAME, value) ENUM##_##NAME = value,
#define KER_DEF_ENUM_END(ENUM) \
  }                            \
  ;
#define KER_DEF_RECORD_BEGIN(RECORD) struct RECORD {
#define KER_DEF_FIELD(RECORD, TYPE, NAME) TYPE NAME;
#define KER_DEF_FIELD_ARRAY(RECORD, TYPE, NAME, COUNT) TYPE NAME[COUNT];
#define KER_DEF_RECORD_END(RECORD) \
  }                                \
  ;
#include "types.def"

// The trace id of a message of group and id: -1 when not traced.
int16_t KerMessTraceIdOf(uint16_t group, uint16_t id);
