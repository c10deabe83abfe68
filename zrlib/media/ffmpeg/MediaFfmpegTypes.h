// C declarations of the FFmpeg elements' type definitions (types.def).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"

enum KER_MEDIA_FFMPEG_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/ffmpeg/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/ffmpeg/types.def"

static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_PROPS) == 16);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG) == 16);
