// C declarations of the database layer's type definitions (types.def): message ids of its groups,
// field ids, trace ids, enumerations and the thread type, plus the records that travel in memory
// between the areas and the database (images and time-stamp ranges).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

enum DB_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) GROUP##_##NAME = number,
#include "zrlib/db/db/types.def"
};

enum DB_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/db/db/types.def"
};

enum DB_TRACE_ID : uint32_t {
#define KER_DEF_TRACE_ID(number, NAME) DB_TRACE_ID_##NAME = number,
#include "zrlib/db/db/types.def"
};

enum DB_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/db/db/types.def"
};

#define KER_DEF_ENUM_BEGIN(ENUM) enum ENUM : int32_t {
#define KER_DEF_ENUM_VALUE(ENUM, NAME, value) ENUM##_##NAME = value,
#define KER_DEF_ENUM_END(ENUM) \
  }                            \
  ;
#include "zrlib/db/db/types.def"

typedef uint64_t KER_T_TIME_STAMP;

// A byte block held by pointer.
struct DBITF_S_IMAGE {
  uint32_t Size;
  void* pData;
};

// A time-stamp (or date) range; bound types are DBITF_E_RANGE_TYPE.
struct DBITF_S_TIME_STAMP_RANGE {
  uint32_t FromType;
  KER_T_TIME_STAMP From;
  uint32_t ToType;
  KER_T_TIME_STAMP To;
};

// The largest time stamp written (9999-01-01 00:00:00) and the open end of schedulers.
constexpr uint64_t DB_TIME_STAMP_MAX = 2650152384000000000ULL;
