/*
 * Performs the file and folder operations of one storage on a Linux directory tree, with sizes
 * optionally counted against a quota. Paths are resolved from the descriptor of the storage root
 * through openat2, so a path or link cannot lead outside it. Operations that create, rename or
 * delete an entry first open its parent folder and then act on the last name alone. An open file
 * carries its state in FsOpenFile: OpenFile sets the descriptor and sizes, reads, writes and seeks
 * use them, and CloseFile settles the charge. Failures leave as errno values translated to
 * FS_E_RESULT.
 */
#include "zrlib/fs/fs/FsPosixStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zrlib/fs/fs/FsPath.h"

// Grants as much of want as the limit still allows and books it at once, under one lock, so two
// writers cannot be given the same room. With limit_ 100 and used_ 90, a request for 25 gets 10;
// with used_ already at 120 the clamp gives 0. A negative limit_ means no limit.
int64_t FsQuota::Reserve(int64_t want) {
  if (want <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t grant = want;
  if (limit_ >= 0) grant = std::clamp<int64_t>(limit_ - used_, 0, want);
  used_ += grant;
  return grant;
}

// Books a change without checking the limit, so used_ may pass it; a negative delta gives room
// back.
void FsQuota::Charge(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  used_ += delta;
}

int64_t FsQuota::Used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

// Codes without a case, ENOSPC among them, end as UNKNOWN. STORAGE_FULL is produced by the size
// arithmetic in SeekFile and WriteFile, not here.
FS_E_RESULT FsErrnoToResult(int err) {
  switch (err) {
    case ENOENT:
      return FS_E_RESULT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    // Opening a folder for writing fails with EISDIR, so callers see it as denied access.
    case EISDIR:
      return FS_E_RESULT_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY:
      return FS_E_RESULT_SHARING_VIOLATION;
    case ENOTEMPTY:
      return FS_E_RESULT_DIR_NOT_EMPTY;
    case EEXIST:
      return FS_E_RESULT_ALREADY_EXISTS;
    // A folder expected where there is none, and what the resolution under the root refuses.
    case ENOTDIR:
    case EXDEV:
    case ELOOP:
    case ENAMETOOLONG:
      return FS_E_RESULT_INVALID_PATH;
    default:
      return FS_E_RESULT_UNKNOWN;
  }
}

namespace {

// RESOLVE_BENEATH refuses absolute paths and any ".." or link that climbs above the starting
// folder; links that stay below it are still followed. RESOLVE_NO_MAGICLINKS refuses the /proc
// style links that jump straight to an open file.
constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

}  // namespace

// Returns a descriptor the caller owns, or -1 with errno set.
int FsOpenAt2(int dirFd, const char* path, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 rejects a nonzero mode when no file can be created, unlike open, which ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolve;
  int fd;
  // The kernel answers EAGAIN when a rename or mount elsewhere raced with the resolution and it
  // could not prove the path stayed beneath; trying again is the expected reaction.
  do fd = static_cast<int>(syscall(SYS_openat2, dirFd, path, &how, sizeof how));
  while (fd < 0 && errno == EAGAIN);
  return fd;
}

namespace {

// Owns one descriptor and closes it on scope exit; a negative value means it holds none. In a
// return statement the result is computed before the destructors run, so errno is read before
// close can change it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the held descriptor first, so fd must be a different one.
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Hands ownership to the caller; the destructor then has nothing to close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Converts to 100 ns units since 1601. One second and 250 ns after the start of 1970 becomes
// 116444736010000002; the last 50 ns are dropped.
int64_t FileTime(const statx_timestamp& t) {
  constexpr int64_t kEpochDelta = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01
  return (t.tv_sec + kEpochDelta) * 10000000LL + t.tv_nsec / 100;
}

// Attributes without a mode bit of their own live in this extended attribute (decimal text).
constexpr const char* kAttributesXattr = "user.fs.attributes";
// Mask applied both when the attribute is written and when it is read, so other bits in the stored
// number are ignored.
constexpr uint32_t kXattrAttributes = FS_B_STORAGE_ITEM_ATTRIBUTES_HIDDEN |
                                      FS_B_STORAGE_ITEM_ATTRIBUTES_SYSTEM |
                                      FS_B_STORAGE_ITEM_ATTRIBUTES_TEMPORARY;

// Gives path-based calls such as chmod and setxattr a way to reach a file held by an O_PATH
// descriptor, which their descriptor variants refuse. The path is valid only while fd stays open.
std::string ProcPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// n is the return value of the getxattr call: a missing attribute (-1) or an empty one (0) counts
// as no attributes. The text must end in a zero byte, which callers ensure by zeroing the buffer
// and offering one byte less than its size.
uint32_t XattrText(const char* text, ssize_t n) {
  return n > 0 ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) & kXattrAttributes : 0;
}

uint32_t ReadXattrAttributes(int fd) {
  char text[16] = {};
  return XattrText(text, getxattr(ProcPath(fd).c_str(), kAttributesXattr, text, sizeof text - 1));
}

// Describes a link itself rather than its target. With an empty name and AT_EMPTY_PATH it
// describes dirFd. The creation time is requested but may not be delivered, so stx_mask has to be
// checked before using it.
int StatAt(int dirFd, const char* name, int flags, struct statx& st) {
  return statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st);
}

bool IsDotName(const char* n) {
  return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// Enumerates a folder given by a descriptor it does not own, skipping "." and "..".
template <class Fn>
bool ForEachEntry(int dirFd, Fn fn) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is used and the caller's
  // stays open.
  int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = fdopendir(dup);
  if (dir == nullptr) {
    close(dup);
    return false;
  }
  // The duplicate shares its read position with dirFd; without the rewind a second enumeration of
  // the same descriptor would start where the first ended.
  rewinddir(dir);
  while (dirent* e = readdir(dir)) {
    if (IsDotName(e->d_name)) continue;
    // A callback returning false ends the loop early, yet the function still returns true: false
    // is kept for an enumeration that could not start.
    if (!fn(e->d_name)) break;
  }
  closedir(dir);
  return true;
}

}  // namespace

// Fills everything but Path. Whatever is not a folder, links included, is typed as a file, and a
// creation time the file system does not supply becomes 0.
void FsFillItem(const struct statx& st, FsStorageItem& item) {
  bool dir = S_ISDIR(st.stx_mode);
  item.Type = dir ? FS_E_STORAGE_ITEM_TYPE_DIR : FS_E_STORAGE_ITEM_TYPE_FILE;
  item.Size = dir ? 0 : static_cast<int64_t>(st.stx_size);
  // READONLY means nobody has a write bit: mode 0444 sets it, 0644 does not. This assignment
  // overwrites Attributes, so bits from the extended attribute must be added afterwards, as
  // GetInfo does.
  item.Attributes =
      (st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) ? 0u : uint32_t{FS_B_STORAGE_ITEM_ATTRIBUTES_READONLY};
  item.CreateTime = (st.stx_mask & STATX_BTIME) ? FileTime(st.stx_btime) : 0;
  item.ModifyTime = FileTime(st.stx_mtime);
  item.AccessTime = FileTime(st.stx_atime);
}

// The O_PATH descriptor serves only as the starting point for resolution. A failed open is not
// reported here but leaves rootFd_ negative. The quota is not owned, and null turns accounting
// off.
FsPosixStorage::FsPosixStorage(const std::string& root, FsQuota* quota) : quota_(quota) {
  rootFd_ = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

FsPosixStorage::~FsPosixStorage() {
  if (rootFd_ >= 0) close(rootFd_);
}

void FsPosixStorage::Charge(int64_t delta) {
  if (quota_ != nullptr && delta != 0) quota_->Charge(delta);
}

// Returns a descriptor the caller owns, or -1 with the reason in result. An empty path stands for
// the root itself, passed as "." because openat2 does not accept an empty name.
int FsPosixStorage::OpenBeneath(std::string_view path, uint64_t flags, uint64_t mode, FS_E_RESULT& result) {
  result = FsPathCheck(path);
  if (result != FS_E_RESULT_OK) return -1;
  std::string text = path.empty() ? std::string(".") : std::string(path);
  int fd = FsOpenAt2(rootFd_, text.c_str(), flags, mode);
  if (fd < 0) result = FsErrnoToResult(errno);
  return fd;
}

// Splits off the last component and opens the folder holding it: "a/b/" gives name "b" in folder
// "a", and "b" gives the root as folder. The name itself is not resolved, so a following unlinkat
// or renameat2 acts on a link, not on its target.
int FsPosixStorage::OpenParent(std::string_view path, std::string& name, FS_E_RESULT& result) {
  result = FsPathCheck(path);
  if (result != FS_E_RESULT_OK) return -1;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The root has no entry in a parent below the root, so it cannot be created, renamed or deleted
  // this way.
  if (name.empty() || name == ".") {
    result = FS_E_RESULT_INVALID_PATH;
    return -1;
  }
  return OpenBeneath(parent, O_PATH | O_DIRECTORY, 0, result);
}

// For "a/b/c.txt" this creates "a/b"; a path without a slash needs no folder besides the root.
FS_E_RESULT FsPosixStorage::MakeParents(std::string_view path) {
  FS_E_RESULT result = FsPathCheck(path);
  if (result != FS_E_RESULT_OK) return result;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return FS_E_RESULT_OK;
  return MakeDirs(path.substr(0, slash));
}

// Walks down one component at a time, creating what is missing and continuing from the folder just
// opened. Folders made before a failure stay.
FS_E_RESULT FsPosixStorage::MakeDirs(std::string_view rest) {
  FS_E_RESULT result = FsPathCheck(rest);
  if (result != FS_E_RESULT_OK) return result;
  // Starts from a duplicate because dir closes its descriptor at every step, and rootFd_ has to
  // survive.
  Fd dir(fcntl(rootFd_, F_DUPFD_CLOEXEC, 0));
  while (!rest.empty()) {
    size_t end = rest.find('/');
    std::string part(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    // EEXIST and EACCES are not final here: if the folder is already there the open below
    // succeeds, and otherwise that open supplies the error. An existing plain file in this place
    // ends as INVALID_PATH.
    if (mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST && errno != EACCES)
      return FsErrnoToResult(errno);
    int next = FsOpenAt2(dir.get(), part.c_str(), O_PATH | O_DIRECTORY, 0);
    if (next < 0) return FsErrnoToResult(errno);
    dir.reset(next);
  }
  return FS_E_RESULT_OK;
}

FS_E_RESULT FsPosixStorage::GetUsage(FsStorageUsage& usage) {
  struct statvfs vfs;
  if (fstatvfs(rootFd_, &vfs) != 0) return FsErrnoToResult(errno);
  usage.Total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  // f_bavail counts the blocks open to unprivileged users, so Free can be smaller than the total
  // of unused blocks.
  usage.Free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return FS_E_RESULT_OK;
}

FS_E_RESULT FsPosixStorage::Position(FsOpenFile& file, uint32_t origin, int64_t offset) {
  // Indexed directly by origin, so the order must match the FS_SEEK values; slot 0 is never used
  // because FS_SEEK_NONE returns first.
  static const int kWhence[] = {0, SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin == FS_SEEK_NONE || origin > FS_SEEK_END) return FS_E_RESULT_OK;
  if (lseek(file.Fd, offset, kWhence[origin]) < 0) return FsErrnoToResult(errno);
  return FS_E_RESULT_OK;
}

// Opens or creates a file as file.Disposition, Mode and Flags ask, charges the size change to the
// quota and optionally positions it. On success file.Fd is owned by file until CloseFile.
FS_E_RESULT FsPosixStorage::OpenFile(std::string_view path, FsOpenFile& file, uint32_t seekOrigin,
                                     int64_t offset) {
  uint64_t flags = 0;
  bool creating = true;
  switch (file.Disposition) {
    case FS_E_FILE_DISPOSITION_CREATE_ALWAYS:
      flags = O_CREAT | O_TRUNC;
      break;
    case FS_E_FILE_DISPOSITION_CREATE_NEW:
      flags = O_CREAT | O_EXCL;
      break;
    case FS_E_FILE_DISPOSITION_OPEN_ALWAYS:
      flags = O_CREAT;
      break;
    case FS_E_FILE_DISPOSITION_TRUNCATE_EXISTING:
      flags = O_TRUNC, creating = false;
      break;
    // Other dispositions open an existing file only and create neither it nor its parents.
    default:
      creating = false;
      break;
  }
  bool read = file.Mode & FS_FILE_MODE_READ, write = file.Mode & FS_FILE_MODE_WRITE;
  // With neither mode bit set the file is opened for reading.
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (file.Flags & FS_B_FILE_FLAGS_WRITE_THROUGH) flags |= O_DSYNC;

  // Only the size before the open is needed (to charge the difference), not the whole item.
  int64_t oldSize = 0;
  FS_E_RESULT result = FS_E_RESULT_OK;
  {
    // This has to run before the real open, since O_TRUNC destroys the old size. A missing file or
    // a folder counts as 0, so the failure code is of no interest.
    FS_E_RESULT ignored;
    Fd existing(OpenBeneath(path, O_PATH, 0, ignored));
    struct statx st;
    if (existing.get() >= 0 && StatAt(existing.get(), "", AT_EMPTY_PATH, st) == 0 && !S_ISDIR(st.stx_mode))
      oldSize = static_cast<int64_t>(st.stx_size);
  }
  if (creating && (result = MakeParents(path)) != FS_E_RESULT_OK) return result;

  file.CurrentSize = 0;
  file.ChargedSize = 0;
  Fd fd(OpenBeneath(path, flags, 0666, result));
  if (fd.get() < 0) {
    // An existing file refused by CREATE_NEW keeps the unmapped code callers expect.
    return file.Disposition == FS_E_FILE_DISPOSITION_CREATE_NEW && result == FS_E_RESULT_ALREADY_EXISTS
               ? FS_E_RESULT_UNKNOWN
               : result;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return FsErrnoToResult(errno);
  // A folder can be opened read-only without an error, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return FS_E_RESULT_ACCESS_DENIED;
  // Truncating a file of 500 bytes charges -500; opening one unchanged charges 0.
  Charge(st.st_size - oldSize);
  // Lent to Position only: fd still owns the descriptor and closes it if positioning fails, which
  // is why file.Fd then goes back to -1.
  file.Fd = fd.get();
  if ((result = Position(file, seekOrigin, offset)) != FS_E_RESULT_OK) {
    file.Fd = -1;
    return result;
  }
  file.CurrentSize = file.ChargedSize = st.st_size;
  file.Fd = fd.release();
  return FS_E_RESULT_OK;
}

// Moves the position and, when it lands past the end, reserves the gap in advance. With 100 bytes
// charged, MaxSize 120 and a seek to 150, 20 bytes are granted, ChargedSize becomes 120 and the
// result is STORAGE_FULL, while the position stays at 150.
FS_E_RESULT FsPosixStorage::SeekFile(FsOpenFile& file, uint32_t origin, int64_t offset) {
  struct stat st;
  if (fstat(file.Fd, &st) != 0) return FsErrnoToResult(errno);
  // ChargedSize may exceed the size on disk after an earlier seek; taking the larger value avoids
  // charging that room twice.
  int64_t base = std::max<int64_t>(st.st_size, file.ChargedSize);
  FS_E_RESULT result = Position(file, origin, offset);
  if (result != FS_E_RESULT_OK) return result;
  int64_t pos = lseek(file.Fd, 0, SEEK_CUR);
  if (pos <= base) return FS_E_RESULT_OK;
  int64_t gap = pos - base;
  int64_t want = std::min(gap, std::max<int64_t>(file.MaxSize - base, 0));
  int64_t grant = quota_ != nullptr ? quota_->Reserve(want) : want;
  file.ChargedSize = base + grant;
  return grant < gap ? FS_E_RESULT_STORAGE_FULL : FS_E_RESULT_OK;
}

// Reaching the end of the file is not an error: the result is OK with transferred 0.
FS_E_RESULT FsPosixStorage::ReadFile(FsOpenFile& file, void* buffer, uint32_t length, uint32_t& transferred,
                                     uint32_t origin, int64_t offset) {
  transferred = 0;
  FS_E_RESULT result = Position(file, origin, offset);
  if (result != FS_E_RESULT_OK) return result;
  ssize_t n;
  do n = read(file.Fd, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) return FsErrnoToResult(errno);
  transferred = static_cast<uint32_t>(n);
  return FS_E_RESULT_OK;
}

// Writes as much as MaxSize and the quota permit, from the front of the buffer. A shortened write
// returns STORAGE_FULL with the written count in transferred, so callers must look at both.
FS_E_RESULT FsPosixStorage::WriteFile(FsOpenFile& file, const void* buffer, uint32_t length,
                                      uint32_t& transferred, uint32_t origin, int64_t offset) {
  transferred = 0;
  struct stat st;
  if (fstat(file.Fd, &st) != 0) return FsErrnoToResult(errno);
  FS_E_RESULT result = Position(file, origin, offset);
  if (result != FS_E_RESULT_OK) return result;
  int64_t pos = lseek(file.Fd, 0, SEEK_CUR);
  if (pos < 0) return FsErrnoToResult(errno);

  // Only bytes beyond what is already charged for the file need a grant.
  int64_t base = std::max<int64_t>(st.st_size, file.ChargedSize);
  // Example: 100 bytes charged, position 90, length 30 and MaxSize 110 give want 20, allowed 10
  // and, if the quota agrees, grant 10. Then 30 - (20 - 10) = 20 bytes are written, up to 110.
  int64_t want = std::max<int64_t>(pos + length - base, 0);
  int64_t allowed = std::min(want, std::max<int64_t>(file.MaxSize - base, 0));
  int64_t grant = quota_ != nullptr ? quota_->Reserve(allowed) : allowed;
  int64_t toWrite = static_cast<int64_t>(length) - (want - grant);
  if (grant < want) result = FS_E_RESULT_STORAGE_FULL;
  // Nothing fits, for instance when the position lies beyond all granted room. The grant may still
  // be positive then and must go back.
  if (toWrite <= 0) {
    Charge(-grant);
    return result;
  }
  ssize_t n;
  do n = write(file.Fd, buffer, static_cast<size_t>(toWrite));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    Charge(-grant);
    return FsErrnoToResult(errno);
  }
  int64_t end = pos + n;
  // Returns the part of the grant the file did not grow into. If only 5 of the 20 bytes above were
  // written, the end is 95, growth past 100 is 0 and all 10 are returned.
  Charge(-(grant - std::max<int64_t>(end - base, 0)));
  // Never lowered here, so room reserved by an earlier seek stays charged until CloseFile.
  file.ChargedSize = std::max(base, end);
  file.CurrentSize = std::max(file.CurrentSize, end);
  if (n < toWrite) result = FS_E_RESULT_STORAGE_FULL;
  transferred = static_cast<uint32_t>(n);
  return result;
}

// Settles the quota, then stores the final position and size in file, which must happen while the
// descriptor is still open.
FS_E_RESULT FsPosixStorage::CloseFile(FsOpenFile& file) {
  struct stat st;
  int64_t size = fstat(file.Fd, &st) == 0 ? st.st_size : 0;
  if (file.ChargedSize > size) Charge(size - file.ChargedSize);  // seek room never written
  file.Position = std::max<int64_t>(lseek(file.Fd, 0, SEEK_CUR), 0);
  file.CurrentSize = size;
  file.ChargedSize = size;
  int rc = close(file.Fd);
  // Cleared even when close reports an error, because Linux has released the descriptor by then
  // and the number may be reused.
  file.Fd = -1;
  return rc == 0 ? FS_E_RESULT_OK : FsErrnoToResult(errno);
}

// path is the new name and source the current one. Missing parent folders are not created, and the
// quota is untouched since no bytes are added or freed.
FS_E_RESULT FsPosixStorage::Rename(std::string_view path, std::string_view source) {
  FS_E_RESULT result;
  std::string to, from;
  Fd toDir(OpenParent(path, to, result));
  if (toDir.get() < 0) return result;
  Fd fromDir(OpenParent(source, from, result));
  if (fromDir.get() < 0) return result;
  // RENAME_NOREPLACE makes an existing target fail with ALREADY_EXISTS; silently replacing it
  // would also leave its size charged.
  if (renameat2(fromDir.get(), from.c_str(), toDir.get(), to.c_str(), RENAME_NOREPLACE) != 0)
    return FsErrnoToResult(errno);
  return FS_E_RESULT_OK;
}

// Follows a link that stays under the root and describes its target, unlike List. The O_PATH open
// needs no read permission on the file, so an unreadable one can still be described.
FS_E_RESULT FsPosixStorage::GetInfo(std::string_view path, FsStorageItem& item) {
  FS_E_RESULT result;
  Fd fd(OpenBeneath(path, O_PATH, 0, result));
  if (fd.get() < 0) return result;
  struct statx st;
  if (StatAt(fd.get(), "", AT_EMPTY_PATH, st) != 0) return FsErrnoToResult(errno);
  FsFillItem(st, item);
  // A file or folder is read through a descriptor of its own (cheaper than the /proc link);
  // other kinds are never opened for reading.
  uint32_t attributes;
  FS_E_RESULT ignored;
  // O_NONBLOCK and O_NOCTTY keep the open from waiting or acquiring a terminal if the path has
  // come to name something else since the check above.
  Fd readable(S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode)
                  ? OpenBeneath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, ignored)
                  : -1);
  if (readable.get() >= 0) {
    char text[16] = {};
    attributes = XattrText(text, fgetxattr(readable.get(), kAttributesXattr, text, sizeof text - 1));
  } else {
    // Reached for other kinds and for files that could not be opened for reading.
    attributes = ReadXattrAttributes(fd.get());
  }
  // SYSTEM is kept but, like links, not reported.
  item.Attributes |= attributes & (FS_B_STORAGE_ITEM_ATTRIBUTES_HIDDEN | FS_B_STORAGE_ITEM_ATTRIBUTES_TEMPORARY);
  item.Path = std::string(path);
  return FS_E_RESULT_OK;
}

// Applies times, mode and stored attributes in turn. A failing step does not stop the later ones,
// and the last failure is the one returned. CreateTime is not applied.
FS_E_RESULT FsPosixStorage::SetInfo(std::string_view path, const FsStorageItem& props) {
  FS_E_RESULT result;
  Fd fd(OpenBeneath(path, O_PATH, 0, result));
  if (fd.get() < 0) return result;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return FsErrnoToResult(errno);
  // The descriptor was resolved under the root; its /proc link names exactly that file.
  std::string proc = ProcPath(fd.get());
  auto toTimespec = [](int64_t fileTime) {
    // A file time of 0 or less leaves the existing time unchanged.
    timespec ts{0, UTIME_OMIT};
    if (fileTime > 0) {
      int64_t unix100ns = fileTime - 116444736000000000LL;
      ts.tv_sec = unix100ns / 10000000;
      ts.tv_nsec = (unix100ns % 10000000) * 100;
      // Times before 1970 give a negative remainder, but tv_nsec must lie in 0 to 999999999. One
      // unit before 1970 turns from 0 s and -100 ns into -1 s and 999999900 ns.
      if (ts.tv_nsec < 0) ts.tv_sec -= 1, ts.tv_nsec += 1000000000;
    }
    return ts;
  };
  timespec times[2] = {toTimespec(props.AccessTime), toTimespec(props.ModifyTime)};
  if (utimensat(AT_FDCWD, proc.c_str(), times, 0) != 0) result = FsErrnoToResult(errno);

  // Setting READONLY removes the write bits of owner, group and others; clearing it restores only
  // the owner's. So 0664 becomes 0444 and then 0644.
  mode_t mode = st.st_mode & 07777;
  mode = (props.Attributes & FS_B_STORAGE_ITEM_ATTRIBUTES_READONLY) ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)
                                                                    : mode | S_IWUSR;
  if (mode != (st.st_mode & 07777) && chmod(proc.c_str(), mode) != 0) result = FsErrnoToResult(errno);

  // With no bits to store the attribute is removed instead of written as 0. ENOTSUP and EPERM are
  // tolerated in both branches, so a file system without user attributes does not make the call
  // fail.
  uint32_t extra = props.Attributes & kXattrAttributes;
  if (extra != 0) {
    std::string text = std::to_string(extra);
    if (setxattr(proc.c_str(), kAttributesXattr, text.data(), text.size(), 0) != 0 && errno != ENOTSUP &&
        errno != EPERM)
      result = FsErrnoToResult(errno);
  } else if (removexattr(proc.c_str(), kAttributesXattr) != 0 && errno != ENODATA && errno != ENOTSUP &&
             errno != EPERM) {
    result = FsErrnoToResult(errno);
  }
  return result;
}

// Appends to items without clearing it. Path holds the bare entry name, and of the attributes only
// READONLY is filled in, as the extended attribute is not read per entry.
FS_E_RESULT FsPosixStorage::List(std::string_view path, std::vector<FsStorageItem>& items) {
  FS_E_RESULT result;
  Fd dir(OpenBeneath(path, O_RDONLY | O_DIRECTORY, 0, result));
  if (dir.get() < 0) return result;
  bool ok = ForEachEntry(dir.get(), [&](const char* name) {
    struct statx st;
    // An entry that cannot be examined, such as one deleted meanwhile, is left out without failing
    // the listing.
    if (StatAt(dir.get(), name, 0, st) == 0) {
      FsStorageItem item;
      FsFillItem(st, item);
      item.Path = name;
      items.push_back(std::move(item));
    }
    return true;
  });
  return ok ? FS_E_RESULT_OK : FsErrnoToResult(errno);
}

FS_E_RESULT FsPosixStorage::DeleteFile(std::string_view path) {
  FS_E_RESULT result;
  std::string name;
  Fd dir(OpenParent(path, name, result));
  if (dir.get() < 0) return result;
  struct statx st;
  // The size must be taken before the unlink but is given back only once that succeeded. Links and
  // other kinds count as 0.
  int64_t size = StatAt(dir.get(), name.c_str(), 0, st) == 0 && S_ISREG(st.stx_mode) ? st.stx_size : 0;
  if (unlinkat(dir.get(), name.c_str(), 0) != 0) return FsErrnoToResult(errno);
  Charge(-size);
  return FS_E_RESULT_OK;
}

// Creates the last component only: a missing parent is PATH_NOT_FOUND and an existing entry
// ALREADY_EXISTS, where MakeDirs would accept both.
FS_E_RESULT FsPosixStorage::CreateDir(std::string_view path) {
  FS_E_RESULT result;
  std::string name;
  Fd dir(OpenParent(path, name, result));
  if (dir.get() < 0) return result;
  return mkdirat(dir.get(), name.c_str(), 0777) == 0 ? FS_E_RESULT_OK : FsErrnoToResult(errno);
}

// Removes an empty folder only; a filled one gives DIR_NOT_EMPTY.
FS_E_RESULT FsPosixStorage::DeleteDir(std::string_view path) {
  FS_E_RESULT result;
  std::string name;
  Fd dir(OpenParent(path, name, result));
  if (dir.get() < 0) return result;
  return unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0 ? FS_E_RESULT_OK : FsErrnoToResult(errno);
}

// Deletes the content of one folder; the first failure is kept in recorded, ends the enumeration
// of the folder it happened in and stops any further folder removal.
FS_E_RESULT FsPosixStorage::DeleteTreeAt(int dirFd, FS_E_RESULT& recorded) {
  bool ok = ForEachEntry(dirFd, [&](const char* name) {
    struct statx st;
    // An entry that cannot be examined is passed over; if it still exists, removing the folder
    // around it fails and records that.
    if (StatAt(dirFd, name, 0, st) != 0) return true;
    if (S_ISDIR(st.stx_mode)) {
      // O_NOFOLLOW matters if the folder is swapped for a link after the check above: the deletion
      // must not continue in the link's target.
      Fd sub(FsOpenAt2(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
      if (sub.get() < 0) {
        recorded = FsErrnoToResult(errno);
        return true;
      }
      DeleteTreeAt(sub.get(), recorded);
      if (recorded == FS_E_RESULT_OK && unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
        recorded = FsErrnoToResult(errno);
      return true;
    }
    if (unlinkat(dirFd, name, 0) != 0) {
      recorded = FsErrnoToResult(errno);
      return false;
    }
    // Charged file by file, so the quota stays in step when the deletion ends halfway.
    if (S_ISREG(st.stx_mode)) Charge(-static_cast<int64_t>(st.stx_size));
    return true;
  });
  if (!ok && recorded == FS_E_RESULT_OK) recorded = FsErrnoToResult(errno);
  return recorded;
}

FS_E_RESULT FsPosixStorage::DeleteDirTree(std::string_view path) {
  FS_E_RESULT result;
  std::string name;
  Fd parent(OpenParent(path, name, result));
  if (parent.get() < 0) return result;
  // A link named as the tree is refused rather than followed.
  Fd dir(FsOpenAt2(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (dir.get() < 0) return FsErrnoToResult(errno);
  FS_E_RESULT recorded = FS_E_RESULT_OK;
  DeleteTreeAt(dir.get(), recorded);
  // The recursion empties the folder but cannot remove it, since that takes a descriptor of its
  // parent.
  if (recorded == FS_E_RESULT_OK && unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
    recorded = FsErrnoToResult(errno);
  return recorded;
}

namespace {

// Sum of the file sizes below a folder; failures inside subfolders are skipped.
int64_t TreeSize(int dirFd, FS_E_RESULT* result) {
  int64_t total = 0;
  bool ok = ForEachEntry(dirFd, [&](const char* name) {
    struct statx st;
    if (StatAt(dirFd, name, 0, st) != 0) {
      // Only the top level passes a result pointer. The loop goes on, so a total is still produced
      // beside the error.
      if (result != nullptr) *result = FsErrnoToResult(errno);
      return true;
    }
    if (S_ISREG(st.stx_mode)) {
      total += static_cast<int64_t>(st.stx_size);
    } else if (S_ISDIR(st.stx_mode)) {
      Fd sub(FsOpenAt2(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
      if (sub.get() >= 0) total += TreeSize(sub.get(), nullptr);
    }
    return true;
  });
  if (!ok && result != nullptr) *result = FsErrnoToResult(errno);
  return total;
}

}  // namespace

// Fills Total and leaves Free at its default. Total is set even when an error is returned and then
// covers what could be read.
FS_E_RESULT FsPosixStorage::GetDirTreeUsage(std::string_view path, FsStorageUsage& usage) {
  FS_E_RESULT result;
  usage = FsStorageUsage{};
  Fd dir(OpenBeneath(path, O_RDONLY | O_DIRECTORY, 0, result));
  if (dir.get() < 0) return result;
  usage.Total = TreeSize(dir.get(), &result);
  return result;
}

// Returns the constant's name without its prefix, such as "OK", or null for a value not listed, so
// callers have to handle null.
const char* FsResultName(FS_E_RESULT result) {
  switch (result) {
// Builds the case label and the string from one token, so the two cannot drift apart; a new result
// code needs one more entry below.
#define FS_RESULT_CASE(N) \
  case FS_E_RESULT_##N:   \
    return #N;
    FS_RESULT_CASE(OK)
    FS_RESULT_CASE(PENDING) FS_RESULT_CASE(UNKNOWN) FS_RESULT_CASE(CANCEL) FS_RESULT_CASE(OVERFLOW)
        FS_RESULT_CASE(NO_RESOURCES) FS_RESULT_CASE(ALREADY_EXISTS) FS_RESULT_CASE(ACCESS_DENIED)
            FS_RESULT_CASE(SHARING_VIOLATION) FS_RESULT_CASE(IO_ERROR) FS_RESULT_CASE(INVALID_POINTER)
                FS_RESULT_CASE(DIR_NOT_EMPTY) FS_RESULT_CASE(INVALID_PATH) FS_RESULT_CASE(PATH_NOT_FOUND)
                    FS_RESULT_CASE(STORAGE_FULL) FS_RESULT_CASE(STORAGE_CLOSED)
                        FS_RESULT_CASE(STORAGE_UNSUPPORTED_OP) FS_RESULT_CASE(STORAGE_UNAVAILABLE)
                            FS_RESULT_CASE(STORAGE_NOT_FOUND) FS_RESULT_CASE(STORAGE_MOUNT_ERROR)
                                FS_RESULT_CASE(STORAGE_INVALID_FORMAT)
#undef FS_RESULT_CASE
  }
  return nullptr;
}
