/*
 * Downloads one installer over HTTPS into a freshly emptied folder, checks its hash and counts
 * failures per installation. Download checks the arguments, prepares the folder and opens the
 * file; DownloadToFile picks the secret and repeats after server errors; SendOnce makes one
 * request, whose body OnBody writes up to the signed size while ProgressTracker watches the file
 * grow. One descriptor serves writing, progress and verification, so it stays open until the
 * verifier has returned or a failure is cleaned up. DownloadLimiter wraps a Downloader and keeps
 * its counts under one mutex.
 */
#include "renovo/pkg/download/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>

#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/fileops/fileops.h"
#include "renovo/pkg/log/log.h"

namespace renovo::download {
namespace {

namespace fs = std::filesystem;
using errors::Error;
using errors::Result;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folder and file names come from registry values and repository metadata;
// each must stay a single entry below the download folder.
bool IsPlainName(const std::string& name) {
  // A slash would add levels, and joining an absolute name would even replace the path to its
  // left. A NUL would end the name early in the c_str() given to open. An empty name passes here,
  // so Download has to refuse it first.
  return name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// State of one request, shared by SendOnce and OnBody. limitReached and writeErrno tell why OnBody
// broke off, because libcurl reports CURLE_WRITE_ERROR for both.
struct Sink {
  CURL* handle;
  int fd;
  int64_t limit;
  int64_t written = 0;
  bool limitReached = false;
  int writeErrno = 0;
};

// libcurl calls this for each piece of the body, and a return other than n ends the transfer. With
// a limit of 17 and a first piece of 26 bytes, 17 are written, limitReached is set and 0 is
// returned. A body of exactly 17 bytes ends normally.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // the body of a refusal is not kept
  const size_t wanted =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), sink->limit - sink->written));
  size_t done = 0;
  while (done < wanted) {
    const ssize_t w = ::write(sink->fd, data + done, wanted - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->writeErrno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink->written += static_cast<int64_t>(done);
  if (wanted < n) {
    // Bytes beyond the signed size are not read at all.
    sink->limitReached = true;
    return 0;
  }
  return n;
}

// Runs the transfer on a multi handle so that a stop request ends it at once.
// Returns CURLE_ABORTED_BY_CALLBACK when stopped.
CURLcode Perform(CURL* handle, const std::stop_token& stop) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    // Wakes the poll below from the thread that requests the stop. Leaving the inner scope ends
    // the registration, waiting for a callback still running, before the handles are taken apart.
    std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // Looked at before the stop request, so a transfer that has just finished keeps its own
      // result.
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  // The easy handle belongs to SendOnce, which still reads the response code from it, so it is
  // only detached here.
  curl_multi_remove_handle(multi.get(), handle);
  return result;
}

// Runs TrackProgress on a thread of its own until stopped.
class ProgressTracker {
 public:
  // Without a reporter no thread is started, and Stop then has nothing to join. The thread does
  // not own fd or reporter, so both must outlive the tracker.
  ProgressTracker(int fd, int64_t total, ProgressReporter* reporter, std::chrono::milliseconds interval) {
    if (reporter == nullptr) return;
    thread_ = std::jthread([=](std::stop_token done) { TrackProgress(done, fd, total, reporter, interval); });
  }
  ~ProgressTracker() { Stop(); }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

}  // namespace

void TrackProgress(std::stop_token done, int fd, int64_t total, ProgressReporter* reporter,
                   std::chrono::milliseconds interval) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> held(lock);
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      reporter->ReportProgress(static_cast<int64_t>(st.st_size), total, {});
    } else {
      reporter->ReportProgress(0, 0,
                               errors::Errorf("failed to get file info: err: %w", errors::FromErrno(errno)));
    }
    // The predicate is always false, so only the interval or the stop request ends the wait, not a
    // spurious wakeup. The mutex guards no data; waiting merely requires one.
    wake.wait_for(held, done, interval, [] { return false; });
    if (done.stop_requested()) return;
  }
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return errors::Errorf("failed to call statvfs(): %w", errors::FromErrno(errno));
  // f_bavail counts blocks of f_frsize bytes: 12800 blocks of 4096 bytes give 52428800.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

FileDownloader::FileDownloader(DownloaderSettings settings, SignVerifier verifier)
    : settings_(std::move(settings)), verifier_(std::move(verifier)) {
  if (!settings_.freeSpace) settings_.freeSpace = freeSpace;
}

void FileDownloader::ErrCleanUp(int& fd, const std::string& path) {
  const int closing = fd;
  // This is the caller's variable: -1 tells the Closer in Download that the descriptor is gone, so
  // its number, perhaps reused by then, is not closed a second time.
  fd = -1;
  if (::close(closing) != 0) {
    log::Warnf("Failed to close downloaded file: %s, err: %s", path, errors::FromErrno(errno).Text());
    return;
  }
  if (auto err = fileops::RetryRemove(path, settings_.removeFileAttempts, settings_.removeFileInterval);
      !err.ok()) {
    log::Warnf("Clean up, failed to remove downloaded file: %s", path);
  }
}

// Makes one request and sorts its outcome. An empty error means that the server answered and
// `status` decides; an error means that no answer came or that the body of a 200 broke off.
Error FileDownloader::SendOnce(std::stop_token stop, const std::string& url, const std::string* authorization,
                               int fd, int64_t size, long* status) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return errors::New("failed to create an HTTP handle");
  CURL* h = handle.get();
  Sink sink{h, fd, size};
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (authorization != nullptr)
    headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
  // libcurl stores only a pointer to the list, so this owner keeps it alive until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, but only to HTTPS, and libcurl drops the
  // Authorization header when a redirect leaves the host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Covers the whole transfer, body included, not just the wait for an answer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.reqTimeout.count()));
  curl_blob ca{};
  if (settings_.caPem) {
    ca = {const_cast<char*>(settings_.caPem->data()), settings_.caPem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = Perform(h, stop);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  // Breaking off at the signed size counts as success: the file then holds exactly that many
  // bytes, and the hash check decides whether they are right.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.limitReached)) return {};

  std::string detail = errorText[0] != 0 ? errorText : curl_easy_strerror(rc);
  if (rc == CURLE_ABORTED_BY_CALLBACK) detail = "the service is stopping";
  if (sink.writeErrno != 0) detail = errors::FromErrno(sink.writeErrno).Text();
  const Error cause = errors::Errorf("Get \"%s\": %s", url, detail);
  // Tested before the timeout: once a 200 has arrived, a timeout, a stop or a failed write is a
  // download file error. With a timeout of 500 ms, an answer held back for 1500 ms leaves status 0
  // and becomes a timeout error instead.
  if (*status == 200) {
    return cloud::DownloadFileError(
        errors::Errorf("failed to copy download to a temp file, err: %s", cause.Text()));
  }
  if (*status != 0) return {};  // an answer other than 200; its status decides
  if (rc == CURLE_OPERATION_TIMEDOUT) return cloud::TimeoutError(cause);
  return cloud::ConnectionError(cause);
}

Error FileDownloader::DownloadToFile(std::stop_token stop, const std::string& url, int fd, int64_t size,
                                     ProgressReporter* reporter) {
  Error last;
  // A setting of zero or less still gives one attempt. A repeat can use fd as it is, since only
  // the body of a 200 is written and a 200 never leads to a repeat.
  for (int attempt = 0; attempt < std::max(1, settings_.downloadAttempts); ++attempt) {
    std::optional<std::string> authorization;
    for (const auto& base : settings_.repositoryBaseURLs) {
      // Other paths of a repository get no secret. An empty base is passed over, as it would match
      // an address that merely begins with "installers/".
      if (!base.empty() && url.rfind(base + "installers/", 0) == 0) {
        auto secret = settings_.secret ? settings_.secret()
                                       : Result<std::string>(errors::New("no secret source configured"));
        if (!secret.ok()) {
          return errors::Errorf("tried to download a private installer without a valid secret, err: %w",
                                secret.error());
        }
        authorization = *secret;
        break;
      }
    }
    long status = 0;
    Error err;
    {
      // Leaving the block joins the tracker's thread, so the closing report below comes after its
      // last one and never overlaps it.
      ProgressTracker tracker(fd, size, reporter, settings_.progressInterval);
      err = SendOnce(stop, url, authorization ? &*authorization : nullptr, fd, size, &status);
    }
    if (!err.ok()) return err;
    if (status == 200) {
      if (reporter != nullptr) reporter->ReportProgress(size, size, {});
      return {};
    }
    last = cloud::ResponseError(errors::Errorf("response code was not ok. Status code %d", status));
    // Answers below 500, such as 404, are final; 500 and above go on to the pause and the next
    // attempt.
    if (status < 500) return last;
    std::this_thread::sleep_for(settings_.downloadInterval);
  }
  return last;
}

Result<std::string> FileDownloader::Download(std::stop_token stop, const std::string& fileName,
                                             const std::string& url, const std::string& expectedHash,
                                             int64_t sizeBytes, const std::string& folder,
                                             const std::string& subfolder, ProgressReporter* reporter) {
  if (fileName.empty()) return errors::New("missing file name");
  if (url.empty()) return errors::New("missing file url");
  if (sizeBytes > kMaxAllowedBytes) {
    return cloud::FileTooBigError(
        errors::Errorf("not allowed to download file with size %d bytes, maximum allowed is %d bytes",
                       sizeBytes, kMaxAllowedBytes));
  }
  if (sizeBytes < 0) return errors::Errorf("invalid file size %d", sizeBytes);
  if (folder.empty()) return errors::New("missing folder");
  if (subfolder.empty()) return errors::New("missing subfolder");
  for (const auto* name : {&fileName, &folder, &subfolder}) {
    if (!IsPlainName(*name)) return errors::Errorf("invalid name %q for a download folder or file", *name);
  }

  const fs::path dir = fs::path(settings_.downloadDir) / folder / subfolder;
  std::error_code ec;
  // Drops earlier installers, so the folder holds one download at a time. The name checks must
  // come first, since a name such as ".." would aim this elsewhere.
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errors::Errorf("failed to remove old download dir: %w",
                          errors::FromCode(ec.value(), ec.message()));
  }
  fs::create_directories(dir, ec);
  if (ec)
    return errors::Errorf("failed to create download dir: %w", errors::FromCode(ec.value(), ec.message()));

  // Measured where the file will be written.
  if (auto available = settings_.freeSpace(dir.string());
      available.ok() &&
      *available < static_cast<uint64_t>(sizeBytes) + static_cast<uint64_t>(kExtraDiskSpace)) {
    // A file of 17 bytes needs 52428817 available bytes; one fewer ends here. If the measurement
    // itself fails, the check is skipped and the download goes on.
    return cloud::NoDiskSpaceError(errors::Errorf(
        "not enough space on disk %s to download %s, remaining space %d", dir.string(), url, *available));
  }

  const std::string path = (dir / fileName).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Errorf("failed to create temp file: %w", errors::FromErrno(errno));
  // Closes fd on the paths that do not go through ErrCleanUp, success included. Being a reference,
  // it sees the -1 stored there.
  struct Closer {
    int& fd;
    const std::string& path;
    ~Closer() {
      if (fd >= 0 && ::close(fd) != 0) {
        log::Warnf("Failed to close downloaded file: %s, err: %s", path, errors::FromErrno(errno).Text());
      }
    }
  } closer{fd, path};

  if (auto err = DownloadToFile(stop, url, fd, sizeBytes, reporter); !err.ok()) {
    ErrCleanUp(fd, path);
    return errors::Errorf("download to file: %s, failed: %w", path, err);
  }
  // Writing left the offset behind the data, but the verifier expects the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    // Saved first, because the cleanup makes system calls that may change errno.
    const Error err = errors::FromErrno(errno);
    ErrCleanUp(fd, path);
    return errors::Errorf("failed to set seek to 0, %w", err);
  }
  if (auto err = verifier_(fd, expectedHash); !err.ok()) {
    ErrCleanUp(fd, path);
    return cloud::VerifyHashError(errors::Errorf("hash verification failed for {%s}, %w", path, err));
  }
  return path;
}

DownloadLimiter::DownloadLimiter(Downloader& downloader, int maxAttempts,
                                 std::chrono::milliseconds errTimeout, Clock now)
    : downloader_(downloader), maxAttempts_(maxAttempts), errTimeout_(errTimeout), now_(std::move(now)) {}

// With a maximum of five, four failures still allow the version; the fifth refuses it until more
// than errTimeout_ has passed. Download does not ask this itself, so the caller has to. The call
// waits while a download holds the mutex.
bool DownloadLimiter::IsDownloadAllowed(const std::string& installationID, const std::string& version) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = results_.find(installationID);
  if (it == results_.end() || it->second.version != version || it->second.attempts < maxAttempts_)
    return true;
  if (it->second.failedDate && now_() > *it->second.failedDate + errTimeout_) {
    it->second = DownloadStats{version, 0, std::nullopt};
    return true;
  }
  return false;
}

// The caller must hold mutex_, which cannot be locked twice by one thread.
void DownloadLimiter::AddErr(const std::string& installationID, const std::string& version) {
  auto it = results_.find(installationID);
  if (it != results_.end() && it->second.version == version) {
    // Equality sets the date once: with a maximum of five, a sixth failure does not extend the
    // refusal.
    if (++it->second.attempts == maxAttempts_) it->second.failedDate = now_();
    return;
  }
  // There is one record per installation, so a failure of another version overwrites the old count
  // and begins at 1.
  results_[installationID] = DownloadStats{version, 1, std::nullopt};
}

Result<std::string> DownloadLimiter::Download(std::stop_token stop, const std::string& fileName,
                                              const std::string& installationID,
                                              const std::string& newVersion, const std::string& url,
                                              const std::string& expectedHash, int64_t sizeBytes,
                                              const std::string& folder, const std::string& subfolder,
                                              ProgressReporter* reporter) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto result =
      downloader_.Download(stop, fileName, url, expectedHash, sizeBytes, folder, subfolder, reporter);
  if (result.ok()) {
    results_.erase(installationID);
  } else {
    // Any kind of error counts, a bad argument as much as a refused connection.
    AddErr(installationID, newVersion);
  }
  return result;
}

}  // namespace renovo::download
