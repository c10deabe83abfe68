// Declarations made from the security module's types.def: message ids, field ids and enumerations.
// Include with zrlib/ as include root.
#pragma once
#include <cstdint>

#include "zrlib/core/kernel/KerTypes.h"

enum SEC_X509_MNG_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) X509_MNG_MESS_##NAME = number,
#include "zrlib/sec/sec/types.def"
};
enum SEC_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sec/sec/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sec/sec/types.def"
