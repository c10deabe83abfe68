// C declarations of the PBX cross-connect's type definitions (types.def): the operation field and
// the records of trace 101 (MEDIA_PBX_XCON_OP).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/media/pbx/types.def"

constexpr uint32_t kMediaPbxTraceXconOp = 101;

static_assert(sizeof(CDRI3_S_MEDIA_PBX_XCON_OP) == 8);
static_assert(sizeof(MEDIA_S_PBX_TRACE_XCON_OP_DATA) == 80);
