// C declarations of the device streams' type definitions (types.def).
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/mixer/MediaMixerTypes.h"

// KER_DEF_IE keeps just the name and number here; CONTENTS is dropped.
enum KER_MEDIA_ALSA_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/alsa/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/alsa/types.def"

// A changed field or padding in these message records stops the build.
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG) == 52);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_RENDER_STATS) == 80);
