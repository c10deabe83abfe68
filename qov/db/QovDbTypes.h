// The audio data model's enumerations and the records rows embed (types.def), for code that reads
// them without the DB layer (the cache, the managers). QovDb.h includes it.
#pragma once

#include <cstdint>

// types.def undefines the record macros at its end: the expansion comes right before it.
// clang-format off
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "qov/db/types.def"
// clang-format on
