// C declarations of the source elements' type definitions (types.def).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/bus/strm/StrmTypes.h"

enum KER_MEDIA_GEN_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/gen/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/gen/types.def"

static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_GEN_CTRL) == 148);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG) == 36);
