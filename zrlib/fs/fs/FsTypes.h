// C declarations of the storage service's type definitions (types.def): message ids, field ids,
// result and operation codes, item records; plus the in-memory item the storage classes return.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrlib/bus/strm/StrmTypes.h"  // FS_E_FILE_DISPOSITION, FS_B_FILE_FLAGS and the FS file records

enum KER_FS_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/fs/fs/types.def"
};

enum KER_FS_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/fs/fs/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/fs/fs/types.def"

static_assert(sizeof(FS_S_STORAGE_ITEM_INFO) == 48);
static_assert(offsetof(FS_S_STORAGE_ITEM, Path) == 48);
static_assert(sizeof(FS_S_STORAGE_USAGE) == 16);

// Access mode of an open file.
enum : uint32_t { FS_FILE_MODE_READ = 1, FS_FILE_MODE_WRITE = 2 };

// Seek origins of file operations: 0 leaves the position alone.
enum : uint32_t { FS_SEEK_NONE = 0, FS_SEEK_BEGIN = 1, FS_SEEK_CURRENT = 2, FS_SEEK_END = 3 };

// Longest path text in bytes (the item record holds 1024 with its terminator).
inline constexpr size_t FS_PATH_MAX = 1023;

// One result item: times are file times (100 ns units since 1601-01-01).
struct FsStorageItem {
  FS_E_STORAGE_ITEM_TYPE Type = FS_E_STORAGE_ITEM_TYPE_FILE;
  int64_t Size = 0;
  uint32_t Attributes = 0;
  int64_t CreateTime = 0;
  int64_t ModifyTime = 0;
  int64_t AccessTime = 0;
  std::string Path;
};

struct FsStorageUsage {
  int64_t Total = 0;
  int64_t Free = 0;
};

const char* FsResultName(FS_E_RESULT result);

static_assert(sizeof(FS_S_PHY_STORAGE_DB_SETUP) == 112);
static_assert(offsetof(FS_S_PHY_STORAGE_DB_SETUP, UseQuota) == 16);
static_assert(offsetof(FS_S_PHY_STORAGE_DB_SETUP, Share) == 32);
static_assert(offsetof(FS_S_PHY_STORAGE_DB_SETUP, Name) == 96);
static_assert(sizeof(FS_S_PHY_STORAGE_STATS) == 48);
static_assert(sizeof(FS_STORAGE_STATE_CONTENTS) == 52);
static_assert(sizeof(FS_S_FILE_DB_CONFIG) == 32);
static_assert(offsetof(FS_S_DB_CREATE_FILE_DESC, FileDesc) == 16);
static_assert(offsetof(FS_S_DB_CREATE_FILE_DESC, FileDesc.Name) == 44);
static_assert(sizeof(FS_S_DB_CREATE_FILE_DESC) == 1072);
static_assert(sizeof(FS_S_LOG_STORAGE_DB_SETUP) == 24);
static_assert(sizeof(FS_S_LOG_STORAGE_MAP_DB_SETUP) == 40);
static_assert(sizeof(FS_S_LOG_STORAGE_STATS) == 32);
static_assert(sizeof(FS_S_FILE_MAINTENANCE_INFO) == 24);
