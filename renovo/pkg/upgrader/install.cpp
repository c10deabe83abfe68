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
  const auto& c = a.UpdateConfig;
  return errors::Sprintf("{%s %s %s %s %s {%s %s %s %s %s}}", a.InstallationID, a.GroupAppID, a.Track, a.Name,
                         a.Version, c.UpdateNow, c.DownloadNow, c.NewVersion, c.DetectedVersion, c.FilePath);
}

std::string DescribeArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out + "]";
}

}  // namespace

errors::Result<std::vector<registry::ApplicationData>> ListApplicationData(const registry::Store& db) {
  auto apps = db.ListApplications();
  if (!apps) return apps.error();
  std::vector<registry::ApplicationData> out;
  for (const auto& id : *apps) {
    auto data = db.GetApplicationData(id);
    if (!data) {
      log::Debugf("Missing application data required for an update, for %s: %s", id, data.error());
      continue;
    }
    out.push_back(std::move(*data));
  }
  return out;
}

void Upgrader::removeScheduledInstallRetry() {
  if (scheduledInstallRetry_ && scheduledInstallRetry_->Stop()) log::Debugf("Cancelled retry of updates");
}

void Upgrader::scheduleInstallRetry() {
  removeScheduledInstallRetry();
  scheduledInstallRetry_ = armTimer(s_.interval, [this] {
    if (!stop_.stop_requested()) installNewVersions();
  });
  log::Debugf("Scheduled a retry of updates in %s", s_.interval);
}

void Upgrader::installNewVersions() {
  std::unique_lock lock(mutex_);
  removeScheduledInstallRetry();
  auto apps = ListApplicationData(db_);
  if (!apps) {
    log::Errorf("Failed to list apps in installNewVersions: %s", apps.error());
    return;
  }
  auto records = std::move(*apps);
  putAgentFirst(
      records, s_.updateAgentGroupAppID, s_.track, [](const auto& r) { return r.GroupAppID; },
      [](const auto& r) { return r.Track; });
  bool lockWasReleased = false;
  for (const auto& listed : records) {
    if (stop_.stop_requested()) break;
    // After the wait for a new agent version other passes may have changed the records.
    auto app = listed;
    if (lockWasReleased) {
      auto fresh = db_.GetApplicationData(listed.InstallationID);
      if (!fresh) continue;
      app = std::move(*fresh);
    }
    lockWasReleased = installOne(app, lock) || lockWasReleased;
  }
  resetTempProperties();
}

// Opens the downloaded installer without following links, checks that it is the agent's own
// download, checks its digest on that descriptor and runs exactly that file: the runner gets a
// link to the open descriptor, so the bytes that were checked are the bytes that run.
installer::RunResult Upgrader::runVerifiedInstaller(const registry::ApplicationData& app,
                                                    const installermeta::Installer& record,
                                                    errors::Error& checkErr) {
  const std::string& path = app.UpdateConfig.FilePath;
  if (!isAgentDownload(path)) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("%s is not an installer the agent downloaded", path));
    return {};
  }
  int fd = OpenBelow(s_.downloadDir, path.substr(s_.downloadDir.size() + 1));
  if (fd < 0) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("open %s: %w", path, errors::FromErrno(errno)));
    return {};
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("%s is not a file only the agent may change", path));
    return {};
  }
  if (auto err = s_.verifier.Verify(fd, record.Hash)) {
    checkErr = cloud::VerifyHashError(err);
    return {};
  }
  if (::fchmod(fd, 0700) != 0) {
    checkErr = cloud::OpenInstallerError(errors::Errorf("chmod %s: %w", path, errors::FromErrno(errno)));
    return {};
  }
  namespace fs = std::filesystem;
  const fs::path runDir = fs::path(s_.downloadDir) / (".run-" + random::Generate(12));
  if (::mkdir(runDir.c_str(), 0700) != 0) {
    checkErr =
        cloud::OpenInstallerError(errors::Errorf("mkdir %s: %w", runDir.string(), errors::FromErrno(errno)));
    return {};
  }
  const fs::path link = runDir / fs::path(path).filename();
  const std::string target = errors::Sprintf("/proc/%d/fd/%d", static_cast<int>(::getpid()), fd);
  installer::RunResult result;
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    checkErr =
        cloud::OpenInstallerError(errors::Errorf("link %s: %w", link.string(), errors::FromErrno(errno)));
  } else {
    result = s_.installer->Install(link.string(), record.Args, record.Hash);
  }
  std::error_code ec;
  fs::remove_all(runDir, ec);
  return result;
}

bool Upgrader::installOne(const registry::ApplicationData& app, std::unique_lock<std::mutex>& lock) {
  const auto& cfg = app.UpdateConfig;
  setTempProperties(app.GroupAppID, app.Version);
  if (cfg.UpdateNow != "yes" && cfg.UpdateNow != "always") return false;
  if (!isNewVersion(app.Version, cfg.NewVersion)) {
    log::Debugf("App %s is already up-to-date %s", Describe(app), app.Version);
    return false;
  }
  const std::string& id = app.InstallationID;
  const std::string target = TargetName(app.GroupAppID, app.Track);
  auto records = s_.metadataGetter->GetInstallerMetaData({target});
  if (!records) {
    setLastErrInReg(errors::Sprintf("Install:%s", "CommunicationError"), id, cfg.NewVersion);
    return false;
  }
  if (records->size() != 1) {
    log::Errorf("Wrong number of installers for target name %s", target);
    return false;
  }
  const installermeta::Installer& record = records->front();
  if (cfg.UpdateNow == "yes") {
    if (auto err = db_.SetValueUpdateConfig(id, "UpdateNow", "no")) {
      log::Errorf("Failed to set UpdateNow in registry for %s, err: %s", Describe(app), err);
    }
  }
  log::Infof("Updating %s to version: %s. id: %s, fp: %s, args: %s", app.Name, cfg.NewVersion, app.GroupAppID,
             cfg.FilePath, DescribeArgs(record.Args));
  s_.metricsLogger->Count(cloud::Metric::InstallStarted, app.Name, app.GroupAppID, cfg.NewVersion, s_.os,
                          s_.arch, app.Track, cloud::ErrorType::NoErrorType);
  const auto start = std::chrono::steady_clock::now();
  errors::Error checkErr;
  installer::RunResult run = runVerifiedInstaller(app, record, checkErr);
  if (checkErr) {
    const auto type = cloud::GetErrorType(checkErr);
    if (type == cloud::ErrorType::VerifyHashErrorType) {
      if (cfg.NewVersion == record.Version) {
        log::Errorf("Failed to verify hash for %s, version: %s, err: %s", app.Name, cfg.NewVersion, checkErr);
      }
      resetDownloadState(id, app.Name);
    } else if (type == cloud::ErrorType::OpenInstallerErrorType) {
      resetDownloadState(id, app.Name);
    }
    s_.metricsLogger->Count(cloud::Metric::InstallFailure, app.Name, app.GroupAppID, cfg.NewVersion, s_.os,
                            s_.arch, app.Track, type);
    setLastErrInReg(errors::Sprintf("Install:%s", cloud::String(type)), id, cfg.NewVersion);
    return false;
  }
  if (run.err) {
    const auto type = cloud::GetErrorType(run.err);
    log::Warnf("Failed to update %s, to version: %s. id: %s, err: %s, output:\n %s", app.Name, cfg.NewVersion,
               app.GroupAppID, run.err, run.log);
    s_.metricsLogger->Count(cloud::Metric::InstallFailure, app.Name, app.GroupAppID, cfg.NewVersion, s_.os,
                            s_.arch, app.Track, type);
    setLastErrInReg(errors::Sprintf("Install:%s", cloud::String(type)), id, cfg.NewVersion);
    if (cfg.UpdateNow == "always") scheduleInstallRetry();
    return false;
  }
  const bool isAgent = app.GroupAppID == s_.updateAgentGroupAppID;
  if (!isAgent) {
    if (auto err = db_.SetValue(id, "Version", cfg.NewVersion)) {
      log::Errorf("Failed to set the new Version in registry for %s, err: %s", Describe(app), err);
    }
  }
  setDetectedVersion(id, app.Name, "");
  resetDownloadState(id, app.Name);
  resetLastErr(id, cfg.NewVersion);
  if (isAgentDownload(cfg.FilePath) &&
      RemoveBelow(s_.downloadDir, cfg.FilePath.substr(s_.downloadDir.size() + 1)) != 0 && errno != ENOENT) {
    log::Warnf("Failed to remove file %s after successful update: err: %s", cfg.FilePath,
               errors::FromErrno(errno));
  }
  s_.metricsLogger->Value(cloud::Metric::InstallDuration,
                          cloud::DurationSeconds(std::chrono::steady_clock::now() - start), app.Name,
                          app.GroupAppID, cfg.NewVersion, s_.os, s_.arch, app.Track);
  s_.metricsLogger->Count(cloud::Metric::InstallSuccess, app.Name, app.GroupAppID, cfg.NewVersion, s_.os,
                          s_.arch, app.Track, cloud::ErrorType::NoErrorType);
  log::Infof("Updated %s to version: %s, id: %s,", app.Name, cfg.NewVersion, app.GroupAppID);
  if (isAgent) {
    log::Infof("Flushing logs/metrics to backend, new version %s should uninstall this version shortly",
               cfg.NewVersion);
    s_.metricsLogger->Flush();
    // The new version stops this one; the engine lock is given back meanwhile so that the
    // other passes and a service stop are not held up by the wait.
    lock.unlock();
    bool stopped = sleepOrStop(s_.selfUpdateWait);
    lock.lock();
    if (!stopped) {
      log::Errorf("New version %s of us should have started and uninstalled this version: %s", cfg.NewVersion,
                  app.Version);
    }
    return true;
  }
  return false;
}

}  // namespace renovo::upgrader
