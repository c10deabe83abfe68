// C declarations of the progress programs' type definitions (types.def): the environment and
// command fields of a parsed program, the actions, spoken parameters and their formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/switch/sw/SwTypes.h"

enum SW_PROGRESS_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/switch/progress/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/switch/progress/types.def"

// SW_S_PROGRESS_CMD_INFO Flags.
enum : uint32_t { SW_PROGRESS_CMD_INFO_F_SHARED = 1, SW_PROGRESS_CMD_INFO_F_AUTO_DELETE = 2 };

// The command field's fixed part; the zero-terminated name follows it.
constexpr uint32_t SW_PROGRESS_CMD_FIXED = offsetof(SW_S_PROGRESS_CMD, FileName);
static_assert(SW_PROGRESS_CMD_FIXED == 52);
static_assert(offsetof(SW_S_PROGRESS_CMD, Tone) == 36 && offsetof(SW_S_PROGRESS_CMD, FileId) == 48);

// The storage services a command plays from (FS_E_LOG_STORAGE_SERVICE): the built-in prompts and
// the recorded programs.
enum : int32_t { SW_PROGRESS_STORAGE_LOCALES = 2, SW_PROGRESS_STORAGE_PROGRESS = 3 };
