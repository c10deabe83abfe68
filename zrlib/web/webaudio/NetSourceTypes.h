// C declarations of the internet radio source's type definitions (types.def).
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/mixer/MediaMixerTypes.h"

enum KER_WEBAUDIO_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/web/webaudio/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/web/webaudio/types.def"

static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG) == 24);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_STATS) == 80);
