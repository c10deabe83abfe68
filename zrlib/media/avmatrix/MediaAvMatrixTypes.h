// C declarations of the AV matrix's type definitions (types.def).
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"

enum KER_MEDIA_AV_MATRIX_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/avmatrix/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/avmatrix/types.def"

static_assert(sizeof(CDRI3_S_MEDIA_AV_MATRIX_CONFIG) == 12);
static_assert(sizeof(MEDIA_S_AV_MATRIX_AUDIO_STATE) == 32);
static_assert(sizeof(MEDIA_S_AV_MATRIX_ENDPOINT_STATS) == 40);

// Message ids of the endpoint trace records (group CDRI3_TRACE).
enum : uint16_t { MEDIA_AV_MATRIX_TRACE_AUDIO_STATE = 60, MEDIA_AV_MATRIX_TRACE_ENDPOINT_STATS = 68 };
