// C declarations of the media engine's type definitions (types.def), beside the format records and
// enumerations that the framework utilities and the stream framework define.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/bus/strm/StrmTypes.h"

enum KER_MEDIA_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/media/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/media/types.def"

// "Not set" in any format, configuration or time field.
enum : int32_t { MEDIA_NOT_SET = -1 };
// The count values that close the enumerations (no table entry).
enum : int32_t {
  MEDIA_E_SAMPLE_FORMAT_MAX = 6,
  MEDIA_E_AUDIO_CHANNEL_LAYOUT_MAX = 5,
  MEDIA_E_AUDIO_CODING_MAX = 16
};

static_assert(sizeof(MEDIA_S_AUDIO_FORMAT) == 12);
static_assert(sizeof(MEDIA_S_AUDIO_CODEC_FORMAT) == 32);
static_assert(offsetof(MEDIA_S_AUDIO_CODEC_FORMAT, PacketTime) == 24);
static_assert(sizeof(MEDIA_S_STREAM_REPORT) == 24);
static_assert(sizeof(MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG) == 72);
static_assert(sizeof(MEDIA_S_PBX_EVENT) == 20);
static_assert(sizeof(MEDIA_S_TELEPHONY_PBX_EVENT) == sizeof(MEDIA_S_TONE_PBX_EVENT));
