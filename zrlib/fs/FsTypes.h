// Result codes, operation codes and item records of the storage service, shared by the storage
// classes and their clients.
#pragma once
#include <cstdint>
#include <string>

enum FS_E_RESULT : int32_t {
  FS_RESULT_OK = 0,
  FS_RESULT_PENDING = 1,
  FS_RESULT_UNKNOWN = 2,
  FS_RESULT_CANCEL = 3,
  FS_RESULT_OVERFLOW = 4,
  FS_RESULT_NO_RESOURCES = 5,
  FS_RESULT_ALREADY_EXISTS = 6,
  FS_RESULT_ACCESS_DENIED = 7,
  FS_RESULT_SHARING_VIOLATION = 8,
  FS_RESULT_IO_ERROR = 9,
  FS_RESULT_INVALID_POINTER = 10,
  FS_RESULT_DIR_NOT_EMPTY = 11,
  FS_RESULT_INVALID_PATH = 12,
  FS_RESULT_PATH_NOT_FOUND = 13,
  FS_RESULT_STORAGE_FULL = 14,
  FS_RESULT_STORAGE_CLOSED = 15,
  FS_RESULT_STORAGE_UNSUPPORTED_OP = 16,
  FS_RESULT_STORAGE_UNAVAILABLE = 17,
  FS_RESULT_STORAGE_NOT_FOUND = 18,
  FS_RESULT_STORAGE_MOUNT_ERROR = 19,
  FS_RESULT_STORAGE_INVALID_FORMAT = 20,
};

enum FS_E_STORAGE_OP : uint32_t {
  FS_OP_MOUNT = 0, FS_OP_UNMOUNT, FS_OP_FORMAT, FS_OP_GET_USAGE, FS_OP_OPEN_FILE, FS_OP_SEEK_FILE,
  FS_OP_READ_FILE, FS_OP_WRITE_FILE, FS_OP_CLOSE_FILE, FS_OP_OPEN_DIR, FS_OP_GET_DIR_ITEM,
  FS_OP_CLOSE_DIR, FS_OP_RENAME, FS_OP_SET_INFO, FS_OP_GET_INFO, FS_OP_DELETE_FILE,
  FS_OP_CREATE_DIR, FS_OP_DELETE_DIR, FS_OP_DELETE_DIR_TREE, FS_OP_GET_DIR_TREE_USAGE,
  FS_OP_ADD_NOTIFY, FS_OP_REMOVE_NOTIFY, FS_OP_LIST, FS_OP_UNZIP, FS_OP_SYNC,
};

enum FS_E_FILE_DISPOSITION : int32_t {
  FS_DISP_CREATE_ALWAYS = 0,
  FS_DISP_CREATE_NEW = 1,
  FS_DISP_OPEN_ALWAYS = 2,
  FS_DISP_OPEN_EXISTING = 3,
  FS_DISP_TRUNCATE_EXISTING = 4,
};

enum : uint32_t { FS_FILE_FLAG_ONE_SHOT = 1, FS_FILE_FLAG_WRITE_THROUGH = 2, FS_FILE_FLAG_DB_EVIDENCE = 4 };
enum : uint32_t { FS_FILE_MODE_READ = 1, FS_FILE_MODE_WRITE = 2 };

enum FS_E_STORAGE_ITEM_TYPE : uint32_t { FS_ITEM_FILE = 1, FS_ITEM_DIR = 2, FS_ITEM_VOLUME = 3 };

// FS_B_STORAGE_ITEM_ATTRIBUTES
enum : uint32_t { FS_ATTR_READONLY = 1, FS_ATTR_HIDDEN = 2, FS_ATTR_SYSTEM = 4, FS_ATTR_TEMPORARY = 8 };

// Seek origins of file operations: 0 leaves the position alone.
enum : uint32_t { FS_SEEK_NONE = 0, FS_SEEK_BEGIN = 1, FS_SEEK_CURRENT = 2, FS_SEEK_END = 3 };

// Longest path text in bytes (the item record holds 1024 with its terminator).
inline constexpr size_t FS_PATH_MAX = 1023;

// One result item: times are file times (100 ns units since 1601-01-01).
struct FsStorageItem {
  FS_E_STORAGE_ITEM_TYPE Type = FS_ITEM_FILE;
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
