// The install pass and its retry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/random/random.h"
#include "renovo/pkg/upgrader/upgrader.h"

namespace renovo::upgrader {
namespace {

// An application record as the messages print it.
std::string Describe(const registry::ApplicationData& a) {
  const auto& c = a.updateConfig;
  return errors::Sprintf("{%s %s %s %s %s {%s %s %s %s %s}}", a.installationID, a.groupAppID, a.track, a.name,
                         a.version, c.updateNow, c.downloadNow, c.newVersion, c.detectedVersion, c.filePath);
}

// Joins the arguments with single spaces inside brackets: "-q" and "-y" give "[-q -y]", and no
// arguments give "[]".
std::string DescribeArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out + "]";
}

}  // namespace

// Only a failure to list the applications is an error. An application whose record cannot be read
// is left out, so one incomplete entry does not keep the others from being updated.
errors::Result<std::vector<registry::ApplicationData>> ListApplicationData(const registry::Store& db) {
  auto apps = db.ListApplications();
  if (!apps.ok()) return apps.error();
  std::vector<registry::ApplicationData> out;
  for (const auto& id : *apps) {
    auto data = db.GetApplicationData(id);
    if (!data.ok()) {
      log::Debugf("Missing application data required for an update, for %s: %s", id, data.error());
      continue;
    }
    out.push_back(std::move(*data));
  }
  return out;
}

// The timer is null until a first retry has been scheduled.
void Upgrader::RemoveScheduledInstallRetry() {
  if (scheduledInstallRetry_ && scheduledInstallRetry_->Stop()) log::Debugf("Cancelled retry of updates");
}

// Replaces a pending retry, so several failing applications in one pass lead to a single new pass.
// InstallOne calls this with mutex_ held and the callback takes mutex_ again in
// InstallNewVersions, so the callback must not run on the calling thread.
void Upgrader::ScheduleInstallRetry() {
  RemoveScheduledInstallRetry();
  scheduledInstallRetry_ = ArmTimer(s_.interval, [this] {
    if (!stop_.stop_requested()) InstallNewVersions();
  });
  log::Debugf("Scheduled a retry of updates in %s", s_.interval);
}

void Upgrader::InstallNewVersions() {
  // A unique_lock and not a lock_guard, because InstallOne releases it while waiting for a new
  // agent version.
  std::unique_lock lock(mutex_);
  // This pass goes through every application, so it already does the work of a pending retry.
  RemoveScheduledInstallRetry();
  auto apps = ListApplicationData(db_);
  if (!apps.ok()) {
    log::Errorf("Failed to list apps in installNewVersions: %s", apps.error());
    return;
  }
  auto records = std::move(*apps);
  PutAgentFirst(
      records, s_.updateAgentGroupAppID, s_.track, [](const auto& r) { return r.groupAppID; },
      [](const auto& r) { return r.track; });
  bool lockWasReleased = false;
  for (const auto& listed : records) {
    // Checked between applications: a stop lets the current install finish and starts no further
    // one.
    if (stop_.stop_requested()) break;
    // After the wait for a new agent version other passes may have changed the records.
    auto app = listed;
    // Once the lock has been released, the records listed at the start may be stale for all
    // remaining applications, so each is read again. One that can no longer be read is skipped.
    if (lockWasReleased) {
      auto fresh = db_.GetApplicationData(listed.installationID);
      if (!fresh.ok()) continue;
      app = std::move(*fresh);
    }
    // InstallOne has to stand on the left: with the operands swapped, `||` would skip the call for
    // every application after the first release.
    lockWasReleased = InstallOne(app, lock) || lockWasReleased;
  }
  ResetTempProperties();
}

// Opens the downloaded installer without following links, checks that it is the agent's own
// download, checks its digest on that descriptor and runs exactly that file: the runner gets a
// link to the open descriptor, so the bytes that were checked are the bytes that run.
installer::RunResult Upgrader::RunVerifiedInstaller(const registry::ApplicationData& app,
                                                    const installermeta::Installer& record,
                                                    errors::Error& checkErr) {
  // Whatever stops the file before it is run is reported in checkErr with an empty result, while a
  // failure of the installer itself comes back in the result. InstallOne discards the download for
  // the first kind and keeps it for the second.
  const std::string& path = app.updateConfig.filePath;
  if (!IsAgentDownload(path)) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("%s is not an installer the agent downloaded", path));
    return {};
  }
  int fd = OpenBelow(s_.downloadDir, path.substr(s_.downloadDir.size() + 1));
  if (fd < 0) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("open %s: %w", path, errors::FromErrno(errno)));
    return {};
  }
  // The descriptor must stay open until Install has returned, since the link made below leads to
  // it. The closer also covers the early returns.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Accepts only a regular file that belongs to the agent's user and that neither group nor others
  // can write. Mode 0755 masked with 022 gives 0 and passes; 0775 gives 020 and is refused, as
  // another account could change the bytes after the digest check.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("%s is not a file only the agent may change", path));
    return {};
  }
  if (auto err = s_.verifier.Verify(fd, record.hash); !err.ok()) {
    checkErr = cloud::VerifyHashError(err);
    return {};
  }
  // The execute permission is given only after the digest has matched, and through the descriptor,
  // so it goes to the very file that was hashed.
  if (::fchmod(fd, 0700) != 0) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("chmod %s: %w", path, errors::FromErrno(errno)));
    return {};
  }
  namespace fs = std::filesystem;
  // mkdir fails if the name exists, so the folder is new and open to the agent's user alone.
  // Inside it the link can keep the download's own file name.
  const fs::path runDir = fs::path(s_.downloadDir) / (".run-" + random::Generate(12));
  if (::mkdir(runDir.c_str(), 0700) != 0) {
    checkErr =
        cloud::OpenInstallerError(errors::Errorf("mkdir %s: %w", runDir.string(), errors::FromErrno(errno)));
    return {};
  }
  const fs::path link = runDir / fs::path(path).filename();
  // Process 812 with descriptor 9 gives "/proc/812/fd/9". The number is needed because
  // "/proc/self" would mean whichever process follows the link, not the agent that holds the
  // descriptor.
  const std::string target = errors::Sprintf("/proc/%d/fd/%d", static_cast<int>(::getpid()), fd);
  installer::RunResult result;
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    checkErr =
        cloud::OpenInstallerError(errors::Errorf("link %s: %w", link.string(), errors::FromErrno(errno)));
  } else {
    result = s_.installer->Install(link.string(), record.args, record.hash);
  }
  std::error_code ec;
  // Removes the link and not the file behind it. The error code overload keeps a failed cleanup
  // from throwing and losing the result.
  fs::remove_all(runDir, ec);
  return result;
}

// Installs the downloaded version of one application. `lock` must hold mutex_ on entry and holds
// it again on return; true means it was released in between, so the caller's records may be stale.
bool Upgrader::InstallOne(const registry::ApplicationData& app, std::unique_lock<std::mutex>& lock) {
  const auto& cfg = app.updateConfig;
  SetTempProperties(app.groupAppID, app.version);
  if (cfg.updateNow != "yes" && cfg.updateNow != "always") return false;
  if (!IsNewVersion(app.version, cfg.newVersion)) {
    log::Debugf("App %s is already up-to-date %s", Describe(app), app.version);
    return false;
  }
  const std::string& id = app.installationID;
  const std::string target = TargetName(app.groupAppID, app.track);
  auto records = s_.metadataGetter->GetInstallerMetaData({target});
  if (!records.ok()) {
    SetLastErrInReg(errors::Sprintf("Install:%s", "CommunicationError"), id, cfg.newVersion);
    return false;
  }
  if (records->size() != 1) {
    log::Errorf("Wrong number of installers for target name %s", target);
    return false;
  }
  const installermeta::Installer& record = records->front();
  // "yes" allows one attempt and is taken back before the installer runs. `cfg` is a copy and
  // still says "yes", which is why only "always" leads to a retry further down.
  if (cfg.updateNow == "yes") {
    if (auto err = db_.SetValueUpdateConfig(id, "UpdateNow", "no"); !err.ok()) {
      log::Errorf("Failed to set UpdateNow in registry for %s, err: %s", Describe(app), err);
    }
  }
  log::Infof("Updating %s to version: %s. id: %s, fp: %s, args: %s", app.name, cfg.newVersion, app.groupAppID,
             cfg.filePath, DescribeArgs(record.args));
  s_.metricsLogger->Count(cloud::Metric::InstallStarted, app.name, app.groupAppID, cfg.newVersion, s_.os,
                          s_.arch, app.track, cloud::ErrorType::NoErrorType);
  // Started before the checks, so the reported duration includes hashing the file.
  const auto start = std::chrono::steady_clock::now();
  errors::Error checkErr;
  installer::RunResult run = RunVerifiedInstaller(app, record, checkErr);
  if (!checkErr.ok()) {
    const auto type = cloud::GetErrorType(checkErr);
    if (type == cloud::ErrorType::VerifyHashErrorType) {
      // The digest comes from the metadata as it is now. If that has moved from the downloaded 1.4
      // to 1.5, a mismatch is expected and is not logged as an error; the download is discarded
      // either way.
      if (cfg.newVersion == record.version) {
        log::Errorf("Failed to verify hash for %s, version: %s, err: %s", app.name, cfg.newVersion, checkErr);
      }
      ResetDownloadState(id, app.name);
    } else if (type == cloud::ErrorType::OpenInstallerErrorType) {
      ResetDownloadState(id, app.name);
    }
    s_.metricsLogger->Count(cloud::Metric::InstallFailure, app.name, app.groupAppID, cfg.newVersion, s_.os,
                            s_.arch, app.track, type);
    SetLastErrInReg(errors::Sprintf("Install:%s", cloud::String(type)), id, cfg.newVersion);
    return false;
  }
  if (!run.err.ok()) {
    const auto type = cloud::GetErrorType(run.err);
    log::Warnf("Failed to update %s, to version: %s. id: %s, err: %s, output:\n %s", app.name, cfg.newVersion,
               app.groupAppID, run.err, run.log);
    s_.metricsLogger->Count(cloud::Metric::InstallFailure, app.name, app.groupAppID, cfg.newVersion, s_.os,
                            s_.arch, app.track, type);
    SetLastErrInReg(errors::Sprintf("Install:%s", cloud::String(type)), id, cfg.newVersion);
    // The download is kept after a failed run, so the retry can use the same file.
    if (cfg.updateNow == "always") ScheduleInstallRetry();
    return false;
  }
  const bool isAgent = app.groupAppID == s_.updateAgentGroupAppID;
  // For the agent itself the Version value is left alone here; only other applications get the new
  // version written.
  if (!isAgent) {
    if (auto err = db_.SetValue(id, "Version", cfg.newVersion); !err.ok()) {
      log::Errorf("Failed to set the new Version in registry for %s, err: %s", Describe(app), err);
    }
  }
  SetDetectedVersion(id, app.name, "");
  ResetDownloadState(id, app.name);
  ResetLastErr(id, cfg.newVersion);
  // ResetDownloadState normally has deleted the file already, so ENOENT is the usual outcome here.
  // The path is still known because `cfg` is the copy read before the reset.
  if (IsAgentDownload(cfg.filePath) &&
      RemoveBelow(s_.downloadDir, cfg.filePath.substr(s_.downloadDir.size() + 1)) != 0 && errno != ENOENT) {
    log::Warnf("Failed to remove file %s after successful update: err: %s", cfg.filePath,
               errors::FromErrno(errno));
  }
  s_.metricsLogger->Value(cloud::Metric::InstallDuration,
                          cloud::DurationSeconds(std::chrono::steady_clock::now() - start), app.name,
                          app.groupAppID, cfg.newVersion, s_.os, s_.arch, app.track);
  s_.metricsLogger->Count(cloud::Metric::InstallSuccess, app.name, app.groupAppID, cfg.newVersion, s_.os,
                          s_.arch, app.track, cloud::ErrorType::NoErrorType);
  log::Infof("Updated %s to version: %s, id: %s,", app.name, cfg.newVersion, app.groupAppID);
  if (isAgent) {
    log::Infof("Flushing logs/metrics to backend, new version %s should uninstall this version shortly",
               cfg.newVersion);
    // Done before the wait, because the new version may end this process at any time during it.
    s_.metricsLogger->Flush();
    // The new version stops this one; the engine lock is given back meanwhile so that the
    // other passes and a service stop are not held up by the wait.
    lock.unlock();
    bool stopped = SleepOrStop(s_.selfUpdateWait);
    lock.lock();
    // The full wait went by without a stop request, so the new version has not taken over and this
    // one carries on with the pass.
    if (!stopped) {
      log::Errorf("New version %s of us should have started and uninstalled this version: %s", cfg.newVersion,
                  app.version);
    }
    return true;
  }
  return false;
}

}  // namespace renovo::upgrader
