// C declarations of the port stack's type definitions (types.def): message ids of APIPSCOMMON (71)
// and PS_PORT (72) and of the CP and MS messages it speaks, field ids, trace ids, enumerations and
// records. Include with the repository root as include root.
#pragma once

#include <cstdint>
#include <cstring>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/util/KerUtil.h"

typedef int32_t PS_T_VIRT_ADDR;
typedef int32_t CP_CR;

enum PS_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/sip/portstack/types.def"
};

enum PS_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sip/portstack/types.def"
};

enum PS_TRACE_ID : uint32_t {
#define KER_DEF_TRACE_ID(number, NAME) PS_TRACE_ID_##NAME = number,
#include "zrlib/sip/portstack/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sip/portstack/types.def"

static_assert(sizeof(IE_S_CAUSE) == 16);

// The stack's own cause in the Spec bytes of an IE_S_CAUSE: Q.850 {Location, Value}, GSM {Type,
// Value} or SIP {Value}, each a 32-bit value.
inline int32_t PsCauseSpec(const IE_S_CAUSE* c, int i) {
  int32_t v;
  memcpy(&v, c->Spec + 4 * i, 4);
  return v;
}
inline void PsCauseSetSpec(IE_S_CAUSE* c, int i, int32_t v) {
  memcpy(c->Spec + 4 * i, &v, 4);
}
static_assert(sizeof(PS_S_COMMON_CAUSE_TABLE_HEAD) == 24);
static_assert(sizeof(PS_S_COMMON_CAUSE_TABLE_ITEM) == 52);
