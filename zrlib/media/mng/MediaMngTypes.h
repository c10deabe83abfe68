// C declarations of the MEDIA message group (types.def): message ids, field ids, enumerations and
// records of the media manager's endpoint reports and of the net source's database questions.
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaTypes.h"

enum KER_MESS_ENUM_MEDIA_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/media/mng/types.def"
};

enum KER_MEDIA_MNG_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/media/mng/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/mng/types.def"

static_assert(sizeof(MEDIA_S_AUDIO_ENDPOINT_DESC) == 12);
static_assert(sizeof(MEDIA_S_NET_SOURCE_INFO) == 16);
static_assert(sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO) == 20);
