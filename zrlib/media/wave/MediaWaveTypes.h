// C declarations of the WAVE element's type definitions (types.def).
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/StrmTypes.h"

enum KER_MEDIA_WAVE_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/wave/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/wave/types.def"

static_assert(sizeof(CDRI3_S_MEDIA_WAVE_CONFIG) == 12);
