/*
 * Appends log bytes to one current file and, when a write would pass the size limit, moves that
 * file aside under a timed name, starts a fresh one and deletes surplus old ones. Writers hold mu_
 * shared and claim room by raising size_ atomically, then write. Rotation holds mu_ exclusively
 * because it replaces fd_, and a writer that needed it goes back to claim room again.
 */
#include "keyfold/pkg/logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace keyfold::logging {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(std::string folder, std::string role, uint64_t maxSize, int maxBackups)
    : folder_(std::move(folder)),
      role_(std::move(role)),
      path_(folder_ + "/" + role_ + ".log"),
      maxSize_(maxSize),
      maxBackups_(maxBackups) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(const std::string& folder,
                                                               const std::string& role, uint64_t maxSize,
                                                               int maxBackups) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return util::Errorf("can't make directories for new logfile: {}", ec.message());
    // Sets exactly 0700 whatever the umask left; a folder that already existed keeps its mode.
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  std::unique_ptr<RotatingFile> file(new RotatingFile(folder, role, maxSize, maxBackups));
  if (auto st = file->OpenCurrent(); !st) return st.error();
  return file;
}

util::Status RotatingFile::OpenCurrent() {
  // O_APPEND puts each write at the end of the file, so threads sharing fd_ don't overwrite one
  // another.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return util::Errorf("can't open new logfile: open {}: {}", path_, std::strerror(errno));
  struct stat info {};
  size_ = ::fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  return {};
}

namespace {

std::string RotationTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &utc);
  char out[48];
  // The padded milliseconds give a fixed 23 characters, which RemoveOldBackups needs to match
  // names and sort them by age.
  std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(millis));
  return out;
}

}  // namespace

util::Status RotatingFile::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Two rotations in one millisecond would share a name; wait for the next.
  std::string rotated = folder_ + "/" + role_ + "-" + RotationTime() + ".log";
  for (std::error_code ec; fs::exists(rotated, ec);) {
    ::usleep(1000);
    rotated = folder_ + "/" + role_ + "-" + RotationTime() + ".log";
  }
  // ENOENT means there is nothing to move, as after a rotation that renamed the file but couldn't
  // open a new one. fd_ stays -1 after a failure, so the next Write tries again.
  if (::rename(path_.c_str(), rotated.c_str()) != 0 && errno != ENOENT) {
    return util::Errorf("can't rename log file: {}", std::strerror(errno));
  }
  if (auto st = OpenCurrent(); !st) return st;
  RemoveOldBackups();
  return {};
}

void RotatingFile::RemoveOldBackups() {
  // Rotated names carry a sortable UTC time, so name order is age order.
  std::vector<std::string> backups;
  std::string prefix = role_ + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    std::string name = entry.path().filename().string();
    // 23 is the length of the time stamp and 4 that of ".log". The exact length keeps out the
    // files of a role "a-b" when this role is "a".
    if (name.size() == prefix.size() + 23 + 4 && name.rfind(prefix, 0) == 0 && name.ends_with(".log")) {
      backups.push_back(name);
    }
  }
  if (static_cast<int>(backups.size()) <= maxBackups_) return;
  std::sort(backups.begin(), backups.end());
  for (size_t i = 0; i + static_cast<size_t>(maxBackups_) < backups.size(); ++i) {
    fs::remove(fs::path(folder_) / backups[i], ec);
  }
}

util::Status RotatingFile::Write(std::string_view bytes) {
  // Even an empty file couldn't hold such a write, so the loop below would rotate for ever.
  if (bytes.size() > maxSize_) {
    return util::Errorf("write length {} exceeds maximum file size {}", bytes.size(), maxSize_);
  }
  for (;;) {
    {
      // This lock must be released before the exclusive one is requested, or the thread would wait
      // for itself.
      std::shared_lock writing(mu_);
      uint64_t size = size_.load();
      while (fd_ >= 0 && size + bytes.size() <= maxSize_) {
        // A failed exchange reloads size, so the fit is tested again. With a limit of 100 and 62
        // bytes reserved, 62 more make 124 and the loop ends in a rotation. The shared lock is
        // held until WriteAll returns, so fd_ can't be closed during the write.
        if (size_.compare_exchange_weak(size, size + bytes.size())) return WriteAll(bytes);
      }
    }
    std::unique_lock rotating(mu_);
    // Another thread may have rotated meanwhile.
    if (fd_ < 0 || size_.load() + bytes.size() > maxSize_) {
      if (auto st = Rotate(); !st) return st;
    }
  }
}

util::Status RotatingFile::WriteAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Errorf("write {}: {}", path_, std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace keyfold::logging
