// Installer downloads of the update agent. FileDownloader fetches one
// installer over HTTPS (libcurl) into its own folder below the download
// folder, writing at most the signed size, reporting progress once a second,
// checking the SHA-512 digest and removing the file on any failure; every
// failure carries an error kind of renovo/pkg/cloud. DownloadLimiter wraps a
// downloader and refuses a version of an application that has failed five
// times, for 24 hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "renovo/pkg/errors/errors.h"

namespace renovo::download {

inline constexpr int64_t kMaxAllowedBytes = 2147483648;  // 2 GiB, itself allowed
inline constexpr int64_t kExtraDiskSpace = 52428800;     // 50 MiB beyond the size
inline constexpr int kDefaultRemoveFileAttempts = 5;
inline constexpr std::chrono::milliseconds kDefaultRemoveFileInterval{2000};
inline constexpr int kDefaultDownloadAttempts = 1;
inline constexpr std::chrono::milliseconds kDefaultDownloadInterval{2000};
inline constexpr std::chrono::hours kReqDownloadTimeout{3};

// Receives progress from the downloader's progress thread.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void ReportProgress(int64_t current, int64_t total, errors::Error err) = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Returns the path of the downloaded and verified file.
  virtual errors::Result<std::string> Download(std::stop_token stop, const std::string& fileName,
                                               const std::string& url, const std::string& expectedHash,
                                               int64_t sizeBytes, const std::string& folder,
                                               const std::string& subfolder, ProgressReporter* reporter) = 0;
};

// The digest check: `fd` is positioned at the start of the downloaded file.
using SignVerifier = std::function<errors::Error(int fd, const std::string& expectedHash)>;

struct DownloaderSettings {
  std::string downloadDir;
  std::chrono::milliseconds reqTimeout = kReqDownloadTimeout;
  int removeFileAttempts = kDefaultRemoveFileAttempts;
  std::chrono::milliseconds removeFileInterval = kDefaultRemoveFileInterval;
  int downloadAttempts = kDefaultDownloadAttempts;
  std::chrono::milliseconds downloadInterval = kDefaultDownloadInterval;
  std::chrono::milliseconds progressInterval{1000};
  // Base addresses (ending in "/") of the staging and production repositories;
  // installers below "<base>installers/" are private and need the secret.
  std::vector<std::string> repositoryBaseURLs;
  // The Secret common value, read when a private installer is fetched.
  std::function<errors::Result<std::string>()> secret;
  // Bytes available to the agent on the filesystem of a path; statvfs when empty.
  std::function<errors::Result<uint64_t>(const std::string& path)> freeSpace;
  std::optional<std::string> caPem;  // trusted roots as PEM; none: the system's roots
};

class FileDownloader : public Downloader {
 public:
  FileDownloader(DownloaderSettings settings, SignVerifier verifier);
  errors::Result<std::string> Download(std::stop_token stop, const std::string& fileName,
                                       const std::string& url, const std::string& expectedHash,
                                       int64_t sizeBytes, const std::string& folder,
                                       const std::string& subfolder, ProgressReporter* reporter) override;

 private:
  errors::Error DownloadToFile(std::stop_token stop, const std::string& url, int fd, int64_t size,
                               ProgressReporter* reporter);
  errors::Error SendOnce(std::stop_token stop, const std::string& url, const std::string* authorization,
                         int fd, int64_t size, long* status);
  void ErrCleanUp(int& fd, const std::string& path);

  DownloaderSettings settings_;
  SignVerifier verifier_;
};

// Reports the size of the file `fd` against `total` every interval until `done`. The first report
// comes at once, however early `done` is given: the signal is looked at only between reports.
void TrackProgress(std::stop_token done, int fd, int64_t total, ProgressReporter* reporter,
                   std::chrono::milliseconds interval);

// Bytes available to an unprivileged caller on the filesystem holding `path`.
errors::Result<uint64_t> freeSpace(const std::string& path);

class DownloadLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  DownloadLimiter(Downloader& downloader, int maxAttempts, std::chrono::milliseconds errTimeout,
                  Clock now = std::chrono::system_clock::now);

  bool IsDownloadAllowed(const std::string& installationID, const std::string& version);
  // Holds the lock for the whole download; a failure counts against the version,
  // a success forgets the application's failures.
  errors::Result<std::string> Download(std::stop_token stop, const std::string& fileName,
                                       const std::string& installationID, const std::string& newVersion,
                                       const std::string& url, const std::string& expectedHash,
                                       int64_t sizeBytes, const std::string& folder,
                                       const std::string& subfolder, ProgressReporter* reporter);

 private:
  struct DownloadStats {
    std::string version;
    int attempts = 0;
    std::optional<std::chrono::system_clock::time_point> failedDate;
  };
  void AddErr(const std::string& installationID, const std::string& version);

  Downloader& downloader_;
  const int maxAttempts_;
  const std::chrono::milliseconds errTimeout_;
  Clock now_;
  std::mutex mutex_;
  std::map<std::string, DownloadStats> results_;
};

}  // namespace renovo::download
