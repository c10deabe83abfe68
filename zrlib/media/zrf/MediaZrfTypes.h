// C declarations of the ZRF elements' type definitions (types.def).
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/mixer/MediaMixerTypes.h"

enum KER_MEDIA_ZRF_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/zrf/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/zrf/types.def"

static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_HEADER) == 24);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG) == 40);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG) == 20);

// "ZRFX" read as a little-endian 32-bit number.
constexpr uint32_t MEDIA_ZRF_CONTROL = uint32_t('Z') | uint32_t('R') << 8 | uint32_t('F') << 16 | uint32_t('X') << 24;
