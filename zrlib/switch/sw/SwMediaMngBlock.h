// The switch's media elements (MEDIA_AV_MATRIX, MEDIA_WAVE, MEDIA_RTP, MEDIA_PBX_AP) as a block of the "MediaMng" thread
// (zrlib/media/mng); QovPro puts it in the thread's init block.
#pragma once

#include "zrlib/media/mng/MediaMng.h"

const MediaMngBlock* SwMediaMngBlock();
