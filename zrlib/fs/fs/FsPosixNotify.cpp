/*
 * Watches folders below a root descriptor with inotify and passes the changes to a sink as
 * notifications. Run is the loop of one thread: it hands inotify events to Dispatch, which pairs
 * the two halves of a rename and calls Report for each watch concerned, and it runs the jobs
 * queued by Post. The watches and the table of inotify descriptors have no lock, so AddWatch and
 * RemoveWatch must come in as such jobs once Run is going. The job queue and the stop mark are
 * shared between threads under a mutex. One inotify descriptor can serve several watches, each
 * with its own prefix for the folder.
 */
#include "zrlib/fs/fs/FsPosixNotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsPosixStorage.h"

namespace {

// IN_ONLYDIR refuses anything but a folder, and IN_EXCL_UNLINK ends events for files already
// unlinked but still open. IN_DONT_FOLLOW must not be added, because AddFolder names the folder
// through a link in /proc.
constexpr uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr size_t kChangeBuffer = 32768;

}  // namespace

// One request of a client, owned by watches_. The entries in targets_ point at it without owning
// it, so they must be dropped before it is freed.
struct FsPosixNotify::Watch {
  uint64_t id;
  std::string path;  // watched folder below the root, as given
  std::vector<std::string> filter;
  uint32_t flags;
  uint64_t destination;
  std::string userData;
  // The client has been told of the overflow once and gets nothing more through this watch;
  // nothing here sets the mark back.
  bool silent = false;  // after an overflow
  std::set<int> wds;

  // Compares the part after the last dot without regard to case. With the filter "jpg", "a.JPG"
  // passes while "a.jpg.bak" and "README" do not. Entries carry no dot, and an empty filter lets
  // every name pass.
  bool Passes(std::string_view name) const {
    if (filter.empty()) return true;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = name.substr(dot + 1);
    for (const auto& f : filter)
      if (f.size() == ext.size() && strncasecmp(f.data(), ext.data(), f.size()) == 0) return true;
    return false;
  }
  // Joins with a slash only where one is needed: "photos" and "2024/" give "photos/2024/". For the
  // root itself the result is empty, and AddFolder opens "." instead.
  std::string Folder(const std::string& relative) const {
    std::string p = path;
    if (!p.empty() && p.back() != '/' && !relative.empty()) p += '/';
    return p + relative;
  }
};

FsPosixNotify::FsPosixNotify(int rootFd, Sink sink)
    : rootFd_(rootFd), sink_(std::move(sink)), buffer_(kChangeBuffer) {
  // Must not block: Dispatch reads until nothing is left and would otherwise hang in its last
  // read.
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Closes only the two descriptors made here; rootFd_ belongs to the caller and must stay open as
// long as this object is used.
FsPosixNotify::~FsPosixNotify() {
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

// Adds one folder and, for a recursive watch, those below it. relative is empty or ends with a
// slash, since it becomes the prefix of the reported names.
FS_E_RESULT FsPosixNotify::AddFolder(Watch& watch, const std::string& relative) {
  std::string folder = watch.Folder(relative);
  int fd = FsOpenAt2(rootFd_, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return FsErrnoToResult(errno);
  // inotify takes a path and not a descriptor. Going through /proc watches exactly the folder that
  // was opened, even if its name is changed meanwhile.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // For a folder already watched the kernel returns the same descriptor and replaces its mask, so
  // all watches have to use the same kMask.
  int wd = inotify_add_watch(inotifyFd_, proc.c_str(), kMask);
  if (wd < 0) {
    // Saved because close may change errno. ENOSPC means here that the user's limit of inotify
    // watches is reached, not that a disk is full.
    int err = errno;
    close(fd);
    return err == ENOSPC ? FS_E_RESULT_NO_RESOURCES : FsErrnoToResult(err);
  }
  targets_[wd].push_back(Target{&watch, relative});
  watch.wds.insert(wd);
  if (watch.flags & FS_B_STORAGE_NOTIFY_FLAGS_RECURSIVE) {
    // The folder is watched before it is listed, so a subfolder created in between still raises an
    // event. From here on dir owns fd and closedir closes it; only if fdopendir fails does the
    // close below do so.
    if (DIR* dir = fdopendir(fd)) {
      while (dirent* e = readdir(dir)) {
        if (e->d_type != DT_DIR || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // The result is ignored, so a subfolder that vanished or cannot be opened does not fail
        // the whole watch.
        AddFolder(watch, relative + e->d_name + "/");
      }
      closedir(dir);
      return FS_E_RESULT_OK;
    }
  }
  close(fd);
  return FS_E_RESULT_OK;
}

// Writes id only on success. The filter is split at commas and empty parts are dropped: "jpg,,png"
// gives two entries, and "," gives none, so everything passes.
FS_E_RESULT FsPosixNotify::AddWatch(std::string_view path, std::string_view filter, uint32_t flags,
                                    uint64_t destination, std::string userData, uint64_t& id) {
  if (watches_.size() >= FS_NOTIFY_MAX_WATCHES) return FS_E_RESULT_NO_RESOURCES;
  FS_E_RESULT result = FsPathCheck(path);
  if (result != FS_E_RESULT_OK) return result;
  auto watch = std::make_unique<Watch>();
  watch->id = nextId_++;
  watch->path = std::string(path);
  watch->flags = flags;
  watch->destination = destination;
  watch->userData = std::move(userData);
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view f = filter.substr(0, comma);
    if (!f.empty()) watch->filter.emplace_back(f);
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
  }
  result = AddFolder(*watch, "");
  if (result != FS_E_RESULT_OK) {
    for (int wd : std::set<int>(watch->wds)) DropTarget(wd, watch.get());
    return result;
  }
  id = watch->id;
  // The map holds the watch by pointer, so its address, which targets_ already refers to, stays
  // the same.
  watches_[id] = std::move(watch);
  return FS_E_RESULT_OK;
}

void FsPosixNotify::DropTarget(int wd, const Watch* watch) {
  auto it = targets_.find(wd);
  // Not an error: Dispatch has already removed the entry if the kernel ended the watch, while the
  // set of the watch still lists the descriptor.
  if (it == targets_.end()) return;
  std::erase_if(it->second, [&](const Target& t) { return t.watch == watch; });
  // The descriptor may serve other watches too, so it is given back to the kernel only with its
  // last target.
  if (it->second.empty()) {
    inotify_rm_watch(inotifyFd_, wd);
    targets_.erase(it);
  }
}

FS_E_RESULT FsPosixNotify::RemoveWatch(uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return FS_E_RESULT_PATH_NOT_FOUND;
  for (int wd : it->second->wds) DropTarget(wd, it->second.get());
  watches_.erase(it);
  return FS_E_RESULT_OK;
}

// A full event queue loses events without telling which folders they concerned, so each watch not
// yet silent is told.
void FsPosixNotify::Overflow() {
  for (auto& [id, watch] : watches_) {
    if (watch->silent) continue;
    watch->silent = true;
    FsNotification n;
    n.Destination = watch->destination;
    n.UserData = watch->userData;
    n.Result = FS_E_RESULT_OVERFLOW;
    sink_(n);
  }
}

// Reports one change of a watched folder; pendingOld is the paired old name of a rename.
void FsPosixNotify::Report(Watch& watch, const std::string& prefix, const inotify_event& e,
                           const inotify_event* pendingOld, const Target* oldTarget) {
  std::string name = prefix + e.name;
  std::string oldName = pendingOld ? oldTarget->prefix + pendingOld->name : std::string();
  std::string lead;
  // With this flag names start at the root and not at the watched folder: for the watch "docs",
  // "a/x.txt" becomes "docs/a/x.txt".
  if (watch.flags & FS_B_STORAGE_NOTIFY_FLAGS_FULL_PATH) {
    lead = watch.path;
    if (!lead.empty() && lead.back() != '/') lead += '/';
  }
  // A change whose name would exceed the path limit is dropped, not cut short.
  if (lead.size() + name.size() > FS_PATH_MAX || lead.size() + oldName.size() > FS_PATH_MAX) return;

  FsNotification n;
  n.Destination = watch.destination;
  n.UserData = watch.userData;
  auto send = [&](FS_E_STORAGE_NOTIFY_ACTION action, const std::string& a, const std::string& b) {
    n.Action = action;
    n.Name = lead + a;
    n.OldName = b.empty() ? std::string() : lead + b;
    sink_(n);
  };
  // An IN_MOVED_FROM without a partner means the entry left the watched folders. For a paired
  // rename e is the IN_MOVED_TO event, so this does not apply.
  bool removed = (e.mask & IN_DELETE) || ((e.mask & IN_MOVED_FROM) && pendingOld == nullptr);
  if (removed) {
    if (watch.Passes(e.name)) send(FS_E_STORAGE_NOTIFY_ACTION_REMOVE, name, "");
    return;
  }
  struct statx st;
  std::string child = watch.Folder(name);
  // Describes a link itself and not what it points to. If the entry is already gone again, there
  // is nothing left to describe and the change is dropped.
  if (statx(rootFd_, child.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return;
  bool dir = S_ISDIR(st.stx_mode);
  n.HasInfo = true;
  FsFillItem(st, n.Info);

  if (dir) {
    if ((watch.flags & FS_B_STORAGE_NOTIFY_FLAGS_RECURSIVE) && (e.mask & (IN_CREATE | IN_MOVED_TO)) &&
        !pendingOld)
      AddFolder(watch, name + "/");
    if (pendingOld) {
      if (watch.flags &
          FS_B_STORAGE_NOTIFY_FLAGS_RECURSIVE) {  // subfolder watches keep their inode: rename them
        // After renaming "a" to "b", the prefix "a/x/" becomes "b/x/". The slash at the end of
        // from keeps a neighbour such as "ab/" from matching.
        std::string from = oldName + "/", to = name + "/";
        for (auto& [wd, list] : targets_)
          for (auto& t : list)
            if (t.watch == &watch && t.prefix.starts_with(from)) t.prefix = to + t.prefix.substr(from.size());
      }
      send(FS_E_STORAGE_NOTIFY_ACTION_RENAME, name, oldName);
    }
    return;
  }
  // A rename can cross the filter. With "jpg", "a.tmp" to "a.jpg" is reported as ADD, "a.jpg" to
  // "a.bak" as REMOVE of the old name, and a rename where neither name passes not at all.
  bool passes = watch.Passes(e.name);
  if (pendingOld) {
    bool oldPasses = watch.Passes(pendingOld->name);
    if (passes)
      send(oldPasses ? FS_E_STORAGE_NOTIFY_ACTION_RENAME : FS_E_STORAGE_NOTIFY_ACTION_ADD, name,
           oldPasses ? oldName : "");
    else if (oldPasses) {
      // The information was read from the new name and does not describe the removed one.
      n.HasInfo = false;
      send(FS_E_STORAGE_NOTIFY_ACTION_REMOVE, oldName, "");
    }
    return;
  }
  if (passes)
    send((e.mask & IN_MODIFY) ? FS_E_STORAGE_NOTIFY_ACTION_MODIFY : FS_E_STORAGE_NOTIFY_ACTION_ADD, name, "");
}

void FsPosixNotify::Dispatch() {
  for (;;) {
    ssize_t len = read(inotifyFd_, buffer_.data(), buffer_.size());
    // Ends normally with EAGAIN once the queue is empty.
    if (len <= 0) return;
    std::vector<const inotify_event*> events;
    for (ssize_t off = 0; off < len;) {
      auto* e = reinterpret_cast<const inotify_event*>(buffer_.data() + off);
      events.push_back(e);
      // len counts the name with its padding zeros, so the step must use it and not the length of
      // the name.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    for (size_t i = 0; i < events.size(); ++i) {
      const inotify_event& e = *events[i];
      if (e.mask & IN_Q_OVERFLOW) {
        Overflow();
        continue;
      }
      // The kernel has ended this watch, after the folder was deleted or DropTarget gave it back.
      if (e.mask & IN_IGNORED) {
        targets_.erase(e.wd);
        continue;
      }
      // An event without a name concerns the watched folder itself, not an entry in it.
      if (e.len == 0) continue;
      const inotify_event* next = i + 1 < events.size() ? events[i + 1] : nullptr;
      // Both halves must follow each other within one read and share a cookie. Otherwise they are
      // handled separately, as a removal and an addition.
      bool paired =
          (e.mask & IN_MOVED_FROM) && next && (next->mask & IN_MOVED_TO) && next->cookie == e.cookie;
      auto it = targets_.find(e.wd);
      if (it == targets_.end()) {
        if (paired) ++i;
        continue;
      }
      // A copy, because Report can add folders and rename prefixes in targets_ while this list is
      // being walked.
      std::vector<Target> from = it->second;
      if (!paired) {
        for (const Target& t : from)
          if (!t.watch->silent) Report(*t.watch, t.prefix, e, nullptr, nullptr);
        continue;
      }
      ++i;
      auto to = targets_.find(next->wd);
      for (const Target& t : from) {
        if (t.watch->silent) continue;
        const Target* newTarget = nullptr;
        if (to != targets_.end())
          for (const Target& u : to->second)
            if (u.watch == t.watch) newTarget = &u;
        if (newTarget) {
          // Copied for the same reason: Report takes the prefix by reference and may change the
          // entry it came from.
          Target moved = *newTarget;
          Report(*t.watch, moved.prefix, *next, &e, &t);
        } else {
          Report(*t.watch, t.prefix, e, nullptr, nullptr);  // moved out of this watch
        }
      }
      if (to != targets_.end())  // moved in from another folder of the storage
        for (const Target& u : std::vector<Target>(to->second)) {
          bool known = false;
          // Watches that also cover the source folder were served above; the others see only the
          // arrival and get it as an addition.
          for (const Target& t : from) known = known || t.watch == u.watch;
          if (!known && !u.watch->silent) Report(*u.watch, u.prefix, *next, nullptr, nullptr);
        }
    }
  }
}

// May be called from any thread. The job runs later on the thread of Run, in the order of posting.
void FsPosixNotify::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    jobs_.push_back(std::move(job));
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void FsPosixNotify::Stop() {
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    // Jobs queued before the stop still run, because Run looks at this mark only after RunJobs.
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void FsPosixNotify::RunJobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(jobsMu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so a job may call Post itself and other threads are not held up.
    job();
  }
}

// Blocks until Stop is called or exitFd becomes readable; a negative exitFd means that only Stop
// ends it.
void FsPosixNotify::Run(int exitFd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = inotifyFd_;
  epoll_ctl(ep, EPOLL_CTL_ADD, inotifyFd_, &ev);
  ev.data.fd = wakeFd_;
  epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd_, &ev);
  if (exitFd >= 0) {
    ev.data.fd = exitFd;
    epoll_ctl(ep, EPOLL_CTL_ADD, exitFd, &ev);
  }
  bool running = true;
  while (running) {
    epoll_event ready[3];
    int n = epoll_wait(ep, ready, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == exitFd)
        running = false;
      else if (fd == inotifyFd_)
        Dispatch();
      else {
        // The counter is reset before the jobs run. Several posts may share one wake-up, and a
        // post that comes later raises the counter again, so no job is left lying.
        uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
        RunJobs();
        std::lock_guard<std::mutex> lock(jobsMu_);
        if (stop_) running = false;
      }
    }
  }
  close(ep);
}
