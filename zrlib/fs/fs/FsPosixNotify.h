// Change watches of one local-folder storage: one inotify instance per storage, read on the
// storage's notify thread ("Fn-<storage>"), which runs Run(). Subscriptions are added and removed
// only on that thread: other threads hand them over with Post(), which wakes the loop.
//
// Reporting rules, per subscription (a folder, an optional extension filter, flags):
// - a file created, changed or removed is ADD, MODIFY or REMOVE when its name passes the filter;
// - a folder created is not reported; a renamed folder is RENAME (new and old name);
// - a file renamed inside the watched folder: RENAME when the old name passed the filter, else ADD
//   of the new name when it passes; REMOVE of the old name when only the old one passed. A file
//   moved in is ADD, moved out REMOVE;
// - when the kernel queue overflows every subscription gets one OVERFLOW and then stays silent
//   until it is removed and added again.
// RECURSIVE watches every subfolder too (names then hold the subfolder path); FULL_PATH puts the
// watched path and one '/' before every name.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zrlib/fs/fs/FsTypes.h"

// Watches per storage (the table of the notify thread holds 64 entries, two of them fixed).
inline constexpr size_t FS_NOTIFY_MAX_WATCHES = 62;

struct FsNotification {
  uint64_t Destination = 0;  // who receives it (the storage stream's handle)
  std::string UserData;
  FS_E_RESULT Result = FS_E_RESULT_OK;  // OVERFLOW for lost changes (no names then)
  FS_E_STORAGE_NOTIFY_ACTION Action = FS_E_STORAGE_NOTIFY_ACTION_ADD;
  std::string Name, OldName;
  bool HasInfo = false;  // Info holds the examined child (not for REMOVE)
  FsStorageItem Info;
};

class FsPosixNotify {
 public:
  using Sink = std::function<void(const FsNotification&)>;

  // rootFd is the storage root (not owned; it must outlive this object).
  FsPosixNotify(int rootFd, Sink sink);
  ~FsPosixNotify();
  FsPosixNotify(const FsPosixNotify&) = delete;
  FsPosixNotify& operator=(const FsPosixNotify&) = delete;

  bool Ok() const { return inotifyFd_ >= 0 && wakeFd_ >= 0; }

  // Notify thread only. filter: comma-separated extensions without the dot, empty = everything.
  FS_E_RESULT AddWatch(std::string_view path, std::string_view filter, uint32_t flags, uint64_t destination,
                       std::string userData, uint64_t& id);
  FS_E_RESULT RemoveWatch(uint64_t id);
  // Reads and reports what the kernel has queued, without waiting.
  void Dispatch();

  // Runs the notify loop until Stop() or until exitFd (when >= 0) becomes readable.
  void Run(int exitFd);
  // Any thread: runs job on the notify thread.
  void Post(std::function<void()> job);
  void Stop();

 private:
  struct Watch;
  struct Target {
    Watch* watch;
    std::string prefix;  // subfolder below the watched folder, "" or ending with '/'
  };
  FS_E_RESULT AddFolder(Watch& watch, const std::string& relative);
  void DropTarget(int wd, const Watch* watch);
  void Report(Watch& watch, const std::string& folder, const struct inotify_event& e,
              const struct inotify_event* pendingOld, const Target* oldTarget);
  void Overflow();
  void RunJobs();

  int rootFd_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  Sink sink_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::unique_ptr<Watch>> watches_;
  std::map<int, std::vector<Target>> targets_;  // inotify watch descriptor -> subscriptions
  std::vector<char> buffer_;

  std::mutex jobsMu_;
  std::deque<std::function<void()>> jobs_;  // guarded by jobsMu_
  bool stop_ = false;                       // guarded by jobsMu_
};
