// Declarations made from the security interface's types.def: SECITF message ids, field ids,
// statuses and enumerations, plus the variable-length permission field.
#pragma once
#include <cstdint>

#include "zrlib/core/kernel/KerTypes.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/sec/sec/SecTypes.h"

enum SECITF_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) SECITF_MESS_##NAME = number,
#include "zrlib/sec/secitf/types.def"
};
enum SECITF_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sec/secitf/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sec/secitf/types.def"

// SECITF_IE_PERMISSION: three 32-bit values, then the zero-terminated Par text (field length 13 +
// text length).
struct SEC_S_PERMISSION {
  int32_t ObjectType;
  int32_t ObjectId;  // -1: the object type as a whole
  int32_t Permission;
  char Par[1];
};
constexpr uint32_t kSecPermissionHead = 12;

// The realm every installation has (Id 0).
constexpr const char* kSecItfDefaultRealm = "ZrLibRealm";
