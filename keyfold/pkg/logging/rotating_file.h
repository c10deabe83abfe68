// A log file that is renamed to <role>-<UTC time>.log and started afresh when
// a write would make it larger than its limit; the newest rotated files are
// kept up to a count, older ones deleted. An existing file is appended to.
// Threads write at the same time (each write reserves its room in the file
// first and appends whole); only a rotation holds the others back.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace keyfold::logging {

class RotatingFile {
 public:
  static constexpr uint64_t kMaxSize = 10ull * 1024 * 1024;
  static constexpr int kMaxBackups = 10;

  // Opens (creating the folder 0700 and the file 0600 when missing)
  // <folder>/<role>.log.
  static util::Result<std::unique_ptr<RotatingFile>> Open(const std::string& folder, const std::string& role,
                                                          uint64_t maxSize = kMaxSize,
                                                          int maxBackups = kMaxBackups);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the bytes whole, rotating first when they would not fit.
  util::Status Write(std::string_view bytes);
  const std::string& path() const { return path_; }

 private:
  RotatingFile(std::string folder, std::string role, uint64_t maxSize, int maxBackups);
  util::Status OpenCurrent();
  util::Status Rotate();
  void RemoveOldBackups();

  util::Status WriteAll(std::string_view bytes);

  std::shared_mutex mu_;  // shared while writing, exclusive to rotate
  std::string folder_;
  std::string role_;
  std::string path_;
  uint64_t maxSize_;
  int maxBackups_;
  int fd_ = -1;
  std::atomic<uint64_t> size_ = 0;  // bytes written or reserved
};

}  // namespace keyfold::logging
