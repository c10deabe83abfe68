// The download pass, the verify request, the digest check and the download-state resets.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/upgrader/upgrader.h"

namespace renovo::upgrader {
namespace {

// Writes the downloader's progress into `DownloadProgress`.
class RegistryProgressReporter : public download::ProgressReporter {
 public:
  // The store is held by reference and must outlive the reporter. DownloadOne keeps the reporter
  // on its stack for the length of one download, so the Download call must not keep using the
  // pointer after it returns.
  RegistryProgressReporter(const registry::Store& db, std::string installationID)
      : db_(db), installationID_(std::move(installationID)) {}

  // Progress is only informative: a failed check, an unknown size or a failed registry write is
  // logged and the download is left to run on.
  void ReportProgress(int64_t current, int64_t total, errors::Error err) override {
    if (!err.ok()) {
      log::Warnf("Failed to check download progress for app: %s, err: %s", installationID_, err);
      return;
    }
    // A total of zero or less would give a fraction no reader can use, so the last stored progress
    // stays in place.
    if (total <= 0) {
      log::Warnf("Download progress for app: %s has no total size: %d", installationID_, total);
      return;
    }
    // The stored text is bytes done over bytes expected; current 512 and total 2048 give
    // "512/2048".
    const std::string text = errors::Sprintf("%d/%d", current, total);
    if (auto werr = db_.SetValueUpdateConfig(installationID_, "DownloadProgress", text); !werr.ok()) {
      log::Warnf("Failed to set DownloadProgress in registry to '%s' for app: %s, err: %s", text,
                 installationID_, werr);
    }
  }

 private:
  const registry::Store& db_;
  const std::string installationID_;
};

}  // namespace

// Compares the stored NewVersion with the version asked for and hands the stored text back for the
// caller's log line. A missing value is the normal state before a first download and gives false
// without an error. After ResetNewVersion the value is empty, so with "1.5" asked for the result
// is false as well.
std::tuple<bool, std::string, errors::Error> Upgrader::AlreadyDownloaded(const std::string& id,
                                                                         const std::string& version) {
  auto newVersion = db_.GetValueUpdateConfig(id, "NewVersion");
  if (!newVersion.ok()) {
    if (errors::IsNotFound(newVersion.error())) return {false, "", {}};
    return {false, "", errors::Errorf("failed to get new version from registry: %w", newVersion.error())};
  }
  return {*newVersion == version, *newVersion, {}};
}

// Reduces the registry value to "yes", "always" or "no". The match is exact, so "Yes", an empty
// value and a failed read all end as "no" and start no download.
std::string Upgrader::GetDownloadNow(const std::string& id) {
  auto value = db_.GetValueUpdateConfig(id, "DownloadNow");
  if (value.ok() && (*value == "yes" || *value == "always")) return *value;
  return "no";
}

// Unlike DownloadNow this has no "always": a request for verification holds for one check, and
// DownloadOne resets it afterwards.
std::string Upgrader::GetVerifyDownloadNow(const std::string& id) {
  auto value = db_.GetValueUpdateConfig(id, "VerifyDownloadNow");
  return value.ok() && *value == "yes" ? "yes" : "no";
}

// Hashes the file through a descriptor opened below the download folder. The IsAgentDownload check
// has to come first, because the substr that follows throws when the path is shorter than the
// folder prefix. Failures before hashing carry the open-installer type and a digest mismatch the
// verify-hash type, which VerifyDownload turns into the reported text.
errors::Error Upgrader::VerifyHash(const std::string& filePath, const std::string& hash) {
  if (!IsAgentDownload(filePath)) {
    return cloud::OpenInstallerError(errors::Errorf("%s is not an installer the agent downloaded", filePath));
  }
  // Drops the folder and one separator to get a relative name: with downloadDir "/var/dl", the
  // path "/var/dl/app.run" becomes "app.run".
  int fd = OpenBelow(s_.downloadDir, filePath.substr(s_.downloadDir.size() + 1));
  if (fd < 0) {
    return cloud::OpenInstallerError(errors::Errorf("open %s: %w", filePath, errors::FromErrno(errno)));
  }
  // The result is kept while the descriptor is closed, so that both outcomes release it.
  errors::Error err = s_.verifier.Verify(fd, hash);
  ::close(fd);
  if (!err.ok()) return cloud::VerifyHashError(err);
  return {};
}

// Checks an already downloaded installer again, against the digest the metadata gives now.
// DownloadOne calls it with mutex_ held and only when NewVersion equals the detected version.
void Upgrader::VerifyDownload(const std::string& id, const std::string& groupAppID, const std::string& track,
                              const std::string& detectedVersion) {
  const std::string target = TargetName(groupAppID, track);
  auto records = s_.metadataGetter->GetInstallerMetaData({target});
  if (!records.ok()) {
    SetLastErrInReg(errors::Sprintf("Verify:%s", "CommunicationError"), id, detectedVersion);
    return;
  }
  if (records->size() != 1) {
    log::Errorf("Wrong number of installers for target name %s", target);
    if (records->empty()) return;
  }
  const installermeta::Installer& record = records->front();
  // The record's digest belongs to the record's version, so it can be compared with the file on
  // disk only when that is also the detected version.
  if (record.version == detectedVersion) {
    std::string path;
    auto filePath = db_.GetValueUpdateConfig(id, "FilePath");
    if (filePath.ok()) {
      path = *filePath;
    } else {
      log::Errorf("Failed to get file path for app %s, err: %s", id, filePath.error());
    }
    if (auto err = VerifyHash(path, record.hash); !err.ok()) {
      log::Errorf("Failed to verify download for app %s, err: %s", record.groupAppID, err);
      // The state is dropped together with the file, so a later download pass no longer takes this
      // version as downloaded and may fetch it again.
      ResetDownloadState(id, record.name);
      SetLastErrInReg(errors::Sprintf("Verify:%s", cloud::String(cloud::GetErrorType(err))), id,
                      detectedVersion);
    } else {
      SetLastErrInReg("NoError", id, detectedVersion);
    }
    return;
  }
  // The metadata has moved on, for example from a detected 1.4 to 1.5. The new version is recorded
  // and the 1.4 download is discarded, which leaves NewVersion empty and lets a later pass fetch
  // 1.5.
  log::Infof("Detected version (%s) was not the latest version (%s)", detectedVersion, record.version);
  SetDetectedVersion(id, record.name, record.version);
  ResetDownloadState(id, record.name);
  SetLastErrInReg(errors::Sprintf("Verify:%s", "VerifyHashFailed"), id, record.version);
}

// FilePath is written before NewVersion because NewVersion is what marks the download as complete.
// If the first write fails, NewVersion is still empty from the reset in DownloadOne and
// AlreadyDownloaded goes on answering false.
errors::Error Upgrader::PrepareInstallation(const std::string& id, const std::string& fp,
                                            const installermeta::Installer& record) {
  if (auto err = db_.SetValueUpdateConfig(id, "FilePath", fp); !err.ok()) {
    return errors::Errorf("failed to set file path %s in registry %s, err: %s", fp, record.groupAppID, err);
  }
  if (auto err = db_.SetValueUpdateConfig(id, "NewVersion", record.version); !err.ok()) {
    return errors::Errorf("failed to set new version in registry %s, %s from: %s err: %s", record.groupAppID,
                          record.name, record.downloadURL, err);
  }
  return {};
}

void Upgrader::DownloadNewVersions() {
  // Held for the whole pass, downloads included. InstallNewVersions takes the same mutex, so an
  // install never runs while this pass replaces or deletes files.
  std::lock_guard guard(mutex_);
  auto apps = db_.ListApplications();
  if (!apps.ok()) {
    log::Errorf("Failed to list apps in downloadNewVersions: %s", apps.error());
    return;
  }
  for (const auto& app : *apps) {
    DownloadOne(app);
    // DownloadOne returns early in many places, so the marker is cleared here, where every one of
    // those paths comes by.
    SetDownloadingNow("");
  }
  ResetTempProperties();
}

// Takes one application through the pass: read its registry values, clear leftovers if there is
// nothing newer, handle a version that is already on disk, and only then ask for permission and
// download. The order of the checks matters, as several of them change the registry.
void Upgrader::DownloadOne(const std::string& app) {
  auto ids = GetUpdateIdentifiers(app, s_.track);
  if (!ids.ok()) {
    log::Infof("Failed to get identifiers for app, err: %s, %s", app, ids.error());
    return;
  }
  auto detected = db_.GetValueUpdateConfig(app, "DetectedVersion");
  if (!detected.ok()) {
    // A missing DetectedVersion just means that no update is known, hence the lower log level.
    if (errors::IsNotFound(detected.error())) {
      log::Debugf("No new version was detected for app: %s", app);
    } else {
      log::Warnf("Failed to get detected version for app: %s, %s", app, detected.error());
    }
    return;
  }
  auto version = db_.GetValue(app, "Version");
  if (!version.ok()) {
    log::Infof("Failed to get current version for app: %s, %s", app, version.error());
    return;
  }
  auto name = db_.GetValue(app, "Name");
  if (!name.ok()) {
    log::Infof("Failed to get app name for app: %s, %s", app, name.error());
    return;
  }
  SetTempProperties(ids->groupAppID, *version);
  // What was detected is no longer newer than what is installed, for instance after an update by
  // other means. The detected version, any finished download with its file, and the last error are
  // all out of date and are cleared.
  if (!IsNewVersion(*version, *detected)) {
    SetDetectedVersion(app, *name, "");
    ResetDownloadState(app, *name);
    ResetLastErr(app, *version);
    return;
  }
  auto [same, newVersion, checkErr] = AlreadyDownloaded(app, *detected);
  // A failed read leaves `same` false, so the pass goes on as if nothing had been downloaded.
  if (!checkErr.ok())
    log::Debugf("Failed to check if app %s already has been downloaded, err: %s", app, checkErr);
  if (same) {
    log::Debugf(
        "App %s is version %s, available for download is %s, but NewVersion in registry already is %s", *name,
        *version, *detected, newVersion);
    // The version is already on disk, so the only work left is a requested verification. The
    // request is reset after the check, and the pass ends here even when the check discarded the
    // file; a new download waits for a later pass.
    if (GetVerifyDownloadNow(app) == "yes") {
      VerifyDownload(app, ids->groupAppID, ids->track, *detected);
      ResetVerifyDownloadNow(app, *name);
    }
    return;
  }
  // The detected version is not on disk, so a pending verification request has nothing to check
  // and is dropped.
  ResetVerifyDownloadNow(app, *name);
  // Asked before DownloadNow is consumed, so a "yes" written during a ban stays in the registry
  // and takes effect once the ban is over.
  if (!s_.downloader->IsDownloadAllowed(app, *detected)) {
    log::Warnf("App %s tried to download too many times, has been temporarily banned", *name);
    return;
  }
  const std::string downloadNow = GetDownloadNow(app);
  if (downloadNow == "no") return;
  // "yes" is good for one attempt and is taken back before the download starts, so a failure is
  // not repeated on every pass. "always" is left in place.
  if (downloadNow == "yes") {
    if (auto err = db_.SetValueUpdateConfig(app, "DownloadNow", "no"); !err.ok()) {
      log::Warnf("Could not set DownloadNow to no in registry, err: %s", err);
    }
  }
  SetDownloadingNow(app);
  const std::string target = TargetName(ids->groupAppID, ids->track);
  auto records = s_.metadataGetter->GetInstallerMetaData({target});
  if (!records.ok()) {
    SetLastErrInReg(errors::Sprintf("Download:%s", "CommunicationError"), app, *detected);
    return;
  }
  if (records->size() != 1) {
    log::Errorf("Wrong number of installers for target name %s", target);
    return;
  }
  const installermeta::Installer& record = records->front();
  // The metadata is fresher than the last detection, so its version replaces the stored one and is
  // the one downloaded.
  if (record.version != *detected) SetDetectedVersion(app, record.name, record.version);
  log::Infof("Downloading: %s version: %s", record.name, record.version);
  // Exactly one slash is required, since the two halves are passed to the downloader separately:
  // "tools/editor" gives "tools" and "editor", while "tools" and "tools/editor/x" are refused.
  const auto slash = record.groupAppID.find('/');
  if (slash == std::string::npos || record.groupAppID.find('/', slash + 1) != std::string::npos) {
    log::Errorf("Incorrect format for GroupAppID: %s", record.groupAppID);
    return;
  }
  RegistryProgressReporter reporter(db_, app);
  // The previous download is given up before the new one starts. NewVersion goes first, so that it
  // never names a version whose file ResetFilePath has already deleted.
  ResetNewVersion(app, *name);
  ResetFilePath(app, *name);
  ResetLastErr(app, *version);
  const auto start = std::chrono::steady_clock::now();
  // The stop token lets a service stop reach a download in progress, which matters because mutex_
  // is held all the while.
  auto fp = s_.downloader->Download(stop_.get_token(), record.file, app, record.version, record.downloadURL,
                                    record.hash, record.size, record.groupAppID.substr(0, slash),
                                    record.groupAppID.substr(slash + 1), &reporter);
  if (!fp.ok()) {
    const auto type = cloud::GetErrorType(fp.error());
    log::Warnf("Failed to download app %s, %s from: %s err: %s", record.groupAppID, record.name,
               record.downloadURL, fp.error());
    SetLastErrInReg(errors::Sprintf("Download:%s", cloud::String(type)), app, record.version);
    // NewVersion and FilePath were emptied before the download, so the partial progress is the
    // only state left to clear.
    ResetDownloadProgress(app, *name);
    s_.metricsLogger->Count(cloud::Metric::DownloadFailure, record.name, ids->groupAppID, record.version,
                            record.os, record.architecture, ids->track, type);
    return;
  }
  log::Infof("Downloaded new version for app %s, version: %s, fp: %s", record.name, record.version, *fp);
  SetLastErrInReg("NoError", app, record.version);
  s_.metricsLogger->Count(cloud::Metric::DownloadSuccess, record.name, ids->groupAppID, record.version,
                          record.os, record.architecture, ids->track, cloud::ErrorType::NoErrorType);
  s_.metricsLogger->Value(cloud::Metric::DownloadDuration,
                          cloud::DurationSeconds(std::chrono::steady_clock::now() - start), record.name,
                          ids->groupAppID, record.version, record.os, record.architecture, ids->track);
  if (auto err = PrepareInstallation(app, *fp, record); !err.ok())
    log::Errorf("failed to complete download, err: %s", err);
}

// --- resets --------------------------------------------------------------------------------

namespace {

// The value, or empty after logging a read failure other than not-found.
std::string ReadForReset(const registry::Store& db, const std::string& id, const char* name,
                         std::string_view failure, const std::string& appName) {
  // Missing and unreadable values both come back as empty, and the callers then write nothing.
  // `failure` is a format string that must take the application name and the error, in that order.
  auto value = db.GetValueUpdateConfig(id, name);
  if (value.ok()) return *value;
  if (!errors::IsNotFound(value.error())) log::Warnf(failure, appName, value.error());
  return "";
}

}  // namespace

void Upgrader::ResetNewVersion(const std::string& id, const std::string& appName) {
  if (ReadForReset(db_, id, "NewVersion", "Failed to get NewVersion from registry for %s, err: %s", appName)
          .empty()) {
    return;
  }
  if (auto err = db_.SetValueUpdateConfig(id, "NewVersion", ""); !err.ok()) {
    log::Warnf("Failed to unset NewVersion in registry for %s, err: %s", appName, err);
  }
}

void Upgrader::ResetDownloadProgress(const std::string& id, const std::string& appName) {
  if (ReadForReset(db_, id, "DownloadProgress",
                   "Failed to get DownloadProgress from registry for %s, err: %s", appName)
          .empty()) {
    return;
  }
  if (auto err = db_.SetValueUpdateConfig(id, "DownloadProgress", ""); !err.ok()) {
    log::Warnf("Failed to unset DownloadProgress in registry for %s, err: %s", appName, err);
  }
}

// Clears the value and deletes the file it named. The path is read first, because after the write
// the registry no longer knows which file to remove.
void Upgrader::ResetFilePath(const std::string& id, const std::string& appName) {
  const std::string path =
      ReadForReset(db_, id, "FilePath", "Failed to get FilePath from registry for %s, err: %s", appName);
  if (path.empty()) return;
  if (auto err = db_.SetValueUpdateConfig(id, "FilePath", ""); !err.ok()) {
    log::Warnf("Failed to unset FilePath in registry for %s, err: %s", appName, err);
  }
  // Only the agent's own downloads are removed, never a file a registry value points elsewhere.
  if (!IsAgentDownload(path)) return;
  // A file that is already gone is the wanted result, so ENOENT is not reported.
  if (RemoveBelow(s_.downloadDir, path.substr(s_.downloadDir.size() + 1)) != 0 && errno != ENOENT) {
    log::Warnf("Failed to remove file %s: err: %s", path, errors::FromErrno(errno));
  }
}

// NewVersion is emptied before the file is deleted, so an interruption in between leaves a stray
// file and not a version that looks downloaded without one.
void Upgrader::ResetDownloadState(const std::string& id, const std::string& appName) {
  ResetDownloadProgress(id, appName);
  ResetNewVersion(id, appName);
  ResetFilePath(id, appName);
}

void Upgrader::ResetVerifyDownloadNow(const std::string& id, const std::string& appName) {
  const std::string value = ReadForReset(
      db_, id, "VerifyDownloadNow", "Failed to get VerifyDownloadNow from registry for %s, err: %s", appName);
  // Here the resting value is "no" and not empty. A missing value is not created, and any other
  // text, not only "yes", is set back to "no".
  if (value.empty() || value == "no") return;
  if (auto err = db_.SetValueUpdateConfig(id, "VerifyDownloadNow", "no"); !err.ok()) {
    log::Warnf("Failed to reset VerifyDownloadNow to no for %s, err: %s", appName, err);
  }
}

}  // namespace renovo::upgrader
