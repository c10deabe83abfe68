// C declarations of the audio mixer's type definitions (types.def).
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/gen/MediaGenTypes.h"

// Expands types.def twice, first into numbered identifiers, then after KerDefRecords.inc into the
// mixer's records, whose sizes are pinned at compile time.
enum KER_MEDIA_MIXER_IE_ID : int32_t {
// CONTENTS is dropped in this pass, so an entry yields just its enumerator.
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/mixer/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/mixer/types.def"

// An edit to types.def that changes the size of one of these records stops the build here.
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL) == 24);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_MIXER_CONFIG) == 48);
static_assert(sizeof(MEDIA_S_JITTER_STATS) == 28);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_MIXER_INPUT_STATS) == 60);
