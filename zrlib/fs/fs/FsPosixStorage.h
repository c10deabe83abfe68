// File storage on a local folder or a mounted share: the storage operations of one storage root,
// run synchronously on the caller's thread (the storage worker).
//
// Every path is relative to the root and is checked (FsPathCheck) and then resolved from the
// root's directory descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so neither
// ".." nor a symbolic link can reach outside the root. Errors come back as FS_E_RESULT codes.
//
// Growth of files is charged to an FsQuota before it happens; a short grant writes only the granted
// bytes and reports STORAGE_FULL. Shrinking and deletions give the bytes back.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zrlib/fs/fs/FsTypes.h"

// Usage of a storage against its quota (Limit < 0: no quota). Thread-safe. The storage service
// charges its operation records instead (a derived quota per record).
class FsQuota {
 public:
  explicit FsQuota(int64_t limit = -1) : limit_(limit) {}
  virtual ~FsQuota() = default;
  // Grants at most the free room (never less than 0) and charges the grant.
  virtual int64_t Reserve(int64_t want);
  // Adds a signed change of the bytes on disk (returns of unused grants are negative changes).
  virtual void Charge(int64_t delta);
  int64_t Used() const;
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;
  mutable std::mutex mu_;
  int64_t used_ = 0;  // guarded by mu_
};

// An open file of a storage.
struct FsOpenFile {
  int Fd = -1;
  uint32_t Mode = 0;   // FS_FILE_MODE_*
  uint32_t Flags = 0;  // FS_FILE_FLAG_*
  FS_E_FILE_DISPOSITION Disposition = FS_E_FILE_DISPOSITION_OPEN_EXISTING;
  int64_t CurrentSize = 0;
  // Bytes charged for this file: its size plus the room granted for seeks past the end that no
  // write has filled yet (given back on close).
  int64_t ChargedSize = 0;
  int64_t MaxSize = INT64_MAX;
  int64_t Position = 0;  // where the file stood when it was closed
  // The physical storage of the map the file was opened on through a logical storage.
  FS_S_PHY_STORAGE_KEY PhyKey{-1, -1};
};

FS_E_RESULT FsErrnoToResult(int err);
// Type, size (0 for a folder), READONLY from the write bits and the three times of an item.
void FsFillItem(const struct statx& st, FsStorageItem& item);
// openat2 below dirFd (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, close-on-exec); -1 with errno.
int FsOpenAt2(int dirFd, const char* path, uint64_t flags, uint64_t mode);

class FsPosixStorage {
 public:
  // Opens the root folder; Ok() is false when it cannot be opened.
  FsPosixStorage(const std::string& root, FsQuota* quota);
  ~FsPosixStorage();
  FsPosixStorage(const FsPosixStorage&) = delete;
  FsPosixStorage& operator=(const FsPosixStorage&) = delete;

  bool Ok() const { return rootFd_ >= 0; }
  int RootFd() const { return rootFd_; }
  // The quota the following operations charge (null: none).
  void UseQuota(FsQuota* quota) { quota_ = quota; }

  FS_E_RESULT GetUsage(FsStorageUsage& usage);
  FS_E_RESULT OpenFile(std::string_view path, FsOpenFile& file, uint32_t seekOrigin = FS_SEEK_NONE,
                       int64_t offset = 0);
  FS_E_RESULT SeekFile(FsOpenFile& file, uint32_t origin, int64_t offset);
  FS_E_RESULT ReadFile(FsOpenFile& file, void* buffer, uint32_t length, uint32_t& transferred,
                       uint32_t origin = FS_SEEK_NONE, int64_t offset = 0);
  FS_E_RESULT WriteFile(FsOpenFile& file, const void* buffer, uint32_t length, uint32_t& transferred,
                        uint32_t origin = FS_SEEK_NONE, int64_t offset = 0);
  FS_E_RESULT CloseFile(FsOpenFile& file);
  // Moves source to path; never replaces an existing path.
  FS_E_RESULT Rename(std::string_view path, std::string_view source);
  FS_E_RESULT GetInfo(std::string_view path, FsStorageItem& item);
  // Sets ModifyTime and AccessTime (0 keeps a time; the creation time cannot be set) and the
  // attributes: READONLY clears the write bits (its absence gives the owner write back); HIDDEN,
  // SYSTEM and TEMPORARY are kept in a user extended attribute where the file system allows one.
  FS_E_RESULT SetInfo(std::string_view path, const FsStorageItem& props);
  FS_E_RESULT List(std::string_view path, std::vector<FsStorageItem>& items);
  FS_E_RESULT DeleteFile(std::string_view path);
  FS_E_RESULT CreateDir(std::string_view path);
  FS_E_RESULT DeleteDir(std::string_view path);
  FS_E_RESULT DeleteDirTree(std::string_view path);
  FS_E_RESULT GetDirTreeUsage(std::string_view path, FsStorageUsage& usage);
  // Extracts the zip archive at source into the folder path (made when missing). Entries whose
  // names leave the folder, links and special entries are skipped (INVALID_PATH); a folder that
  // already exists is ALREADY_EXISTS and keeps its content. Every byte is charged as written:
  // the quota or maxBytes in total stops the extraction with STORAGE_FULL.
  FS_E_RESULT Unzip(std::string_view path, std::string_view source, int64_t maxBytes = kUnzipMaxBytes);

  static constexpr int64_t kUnzipMaxBytes = int64_t{4} << 30;

 private:
  // Opens path below the root (checked first); -1 with result set on failure.
  int OpenBeneath(std::string_view path, uint64_t flags, uint64_t mode, FS_E_RESULT& result);
  // Opens the parent folder of path and gives the last component in name.
  int OpenParent(std::string_view path, std::string& name, FS_E_RESULT& result);
  // Creates the missing folders of the parent of path.
  FS_E_RESULT MakeParents(std::string_view path);
  // Creates every folder of path, the last one included.
  FS_E_RESULT MakeDirs(std::string_view path);
  FS_E_RESULT Position(FsOpenFile& file, uint32_t origin, int64_t offset);
  FS_E_RESULT DeleteTreeAt(int dirFd, FS_E_RESULT& recorded);
  void Charge(int64_t delta);

  int rootFd_ = -1;
  FsQuota* quota_;
};
