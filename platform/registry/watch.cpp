// Change notification over inotify. A subtree watch puts one inotify watch on every key
// folder below the watched key and adds watches for key folders as they appear.
//
// What the store's writes look like to inotify:
//   a value write           IN_MOVED_TO ".values" in the key's folder
//   a key created           IN_MOVED_TO (or IN_CREATE for a parent made on the way) of a folder
//   a key deleted           IN_MOVED_FROM of a folder (it moves to the root's .trash)
// Other dot-files (".values.tmp", ".new-…") are the store's scaffolding and are ignored.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "platform/registry/internal.h"
#include "platform/registry/registry.h"

namespace tarv::platform::registry {

namespace fs = std::filesystem;
using detail::errno_error;
using detail::make_error;

namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

class InotifyWatcher final : public Watcher {
 public:
  static Result<std::unique_ptr<InotifyWatcher>> start(const detail::ResolvedKey& key,
                                                       WatchScope scope) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return errno_error("cannot start a change watch", errno);
    std::unique_ptr<InotifyWatcher> watcher(new InotifyWatcher(fd, scope, key.display, key.dir));
    std::vector<Change> ignored;
    if (auto st = watcher->add_folder(key.dir, key.display, ignored); !st) return st.error();
    return watcher;
  }

  ~InotifyWatcher() override { ::close(fd_); }

  int fd() const override { return fd_; }

  Result<std::vector<Change>> wait(std::optional<std::chrono::milliseconds> timeout) override {
    return wait_or_stop(timeout, -1);
  }

  // As wait, but also returns (with no changes) once `stop_fd` becomes readable.
  Result<std::vector<Change>> wait_or_stop(std::optional<std::chrono::milliseconds> timeout,
                                           int stop_fd) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    while (true) {
      if (auto st = drain(); !st) return st.error();
      if (!pending_.empty()) {
        std::vector<Change> changes;
        changes.swap(pending_);
        return changes;
      }
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0)
          return make_error(Errc::timeout, "no change of " + top_ + " within the time-out");
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, wait_ms);
      if (n < 0 && errno != EINTR) return errno_error("change watch failed", errno);
      if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return std::vector<Change>{};
    }
  }

 private:
  InotifyWatcher(int fd, WatchScope scope, std::string top, fs::path top_dir)
      : fd_(fd), scope_(scope), top_(std::move(top)), top_dir_(std::move(top_dir)) {}

  // Watches `dir` and, for a subtree watch, every key folder below it. Keys found below
  // a folder that appeared after the watch started are reported as created, since their
  // own creation events came before their parent was watched.
  Status add_folder(const fs::path& dir, const std::string& display,
                    std::vector<Change>& found) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kFolderEvents);
    if (wd < 0) return errno_error("cannot watch " + display, errno);
    folders_[wd] = Folder{dir, display};
    if (scope_ != WatchScope::subtree) return {};
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (file.empty() || file[0] == '.' || !it->is_directory(ec)) continue;
      std::string child = display + "\\" + detail::decode_escaped(file);
      found.push_back({Change::Kind::key_created, child});
      // A folder that vanished meanwhile is no error: its deletion is reported anyway.
      (void)add_folder(it->path(), child, found);
    }
    return {};
  }

  void forget_below(const std::string& display) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      const std::string& path = it->second.display;
      bool below = path == display ||
                   (path.size() > display.size() && path.compare(0, display.size(), display) == 0 &&
                    path[display.size()] == '\\');
      if (below) {
        ::inotify_rm_watch(fd_, it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void record(Change change) {
    if (std::find_if(pending_.begin(), pending_.end(), [&](const Change& c) {
          return c.kind == change.kind && c.key == change.key;
        }) == pending_.end())
      pending_.push_back(std::move(change));
  }

  // Reads every queued inotify event into pending_.
  Status drain() {
    alignas(inotify_event) char buffer[16384];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {};
        return errno_error("change watch failed", errno);
      }
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        handle(*event, event->len ? std::string(event->name) : std::string());
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

  void handle(const inotify_event& event, const std::string& name) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost; all a watcher can say is that something changed. Keys created
      // meanwhile still need their watches (adding a watch twice is harmless).
      record({Change::Kind::values_changed, top_});
      if (scope_ == WatchScope::subtree && !folders_.empty()) {
        std::vector<Change> ignored;
        (void)add_folder(top_dir_, top_, ignored);
      }
      return;
    }
    auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return;
    const std::string display = folder->second.display;
    const fs::path dir = folder->second.dir;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (display == top_) {
        record({Change::Kind::key_deleted, top_});
        // The tree is on its way out; what happens to its files is no change of a key.
        forget_below(top_);
      }
      return;
    }
    if (name == detail::kValuesFile) {
      if (event.mask & (IN_MOVED_TO | IN_DELETE)) record({Change::Kind::values_changed, display});
      return;
    }
    if (name.empty() || name[0] == '.' || !(event.mask & IN_ISDIR)) return;
    std::string child = display + "\\" + detail::decode_escaped(name);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      record({Change::Kind::key_created, child});
      if (scope_ == WatchScope::subtree) {
        std::vector<Change> found;
        if (add_folder(dir / name, child, found)) {
          for (auto& change : found) record(std::move(change));
        }
      }
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      record({Change::Kind::key_deleted, child});
      forget_below(child);
    }
  }

  int fd_;
  WatchScope scope_;
  std::string top_;
  fs::path top_dir_;
  struct Folder {
    fs::path dir;
    std::string display;  // key path
  };
  std::unordered_map<int, Folder> folders_;  // by watch descriptor
  std::vector<Change> pending_;
};

// Runs the callback on its own thread; an eventfd tells the thread to stop.
class ThreadSubscription final : public Subscription {
 public:
  ThreadSubscription(std::unique_ptr<InotifyWatcher> watcher, int stop_fd,
                     std::function<void(const std::vector<Change>&)> on_change)
      : watcher_(std::move(watcher)), stop_fd_(stop_fd), on_change_(std::move(on_change)) {
    thread_ = std::thread([this] { run(); });
  }

  ~ThreadSubscription() override {
    std::uint64_t one = 1;
    ssize_t written = ::write(stop_fd_, &one, sizeof one);
    (void)written;  // an eventfd write cannot fail short of overflow
    thread_.join();
    ::close(stop_fd_);
  }

 private:
  void run() {
    while (true) {
      auto changes = watcher_->wait_or_stop(std::nullopt, stop_fd_);
      if (!changes) {
        // A broken watch cannot recover; wait for the stop request.
        pollfd stop{stop_fd_, POLLIN, 0};
        ::poll(&stop, 1, -1);
        return;
      }
      if (changes->empty()) return;  // stop requested
      on_change_(*changes);
    }
  }

  std::unique_ptr<InotifyWatcher> watcher_;
  int stop_fd_;
  std::function<void(const std::vector<Change>&)> on_change_;
  std::thread thread_;
};

Result<std::unique_ptr<InotifyWatcher>> start_watch(const fs::path& root, std::string_view key,
                                                    WatchScope scope) {
  auto resolved = detail::resolve(root, key);
  if (!resolved) return resolved.error();
  return InotifyWatcher::start(*resolved, scope);
}

}  // namespace

Result<std::unique_ptr<Watcher>> Registry::watch(std::string_view key, WatchScope scope) const {
  auto watcher = start_watch(root_, key, scope);
  if (!watcher) return watcher.error();
  return std::unique_ptr<Watcher>(std::move(*watcher));
}

Result<std::unique_ptr<Subscription>> Registry::subscribe(
    std::string_view key, WatchScope scope,
    std::function<void(const std::vector<Change>&)> on_change) const {
  auto watcher = start_watch(root_, key, scope);
  if (!watcher) return watcher.error();
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return errno_error("cannot start a change watch", errno);
  return std::unique_ptr<Subscription>(
      new ThreadSubscription(std::move(*watcher), stop_fd, std::move(on_change)));
}

}  // namespace tarv::platform::registry
