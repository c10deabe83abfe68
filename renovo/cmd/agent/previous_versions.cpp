// Removal of older agent versions: every agent version is a service of its own, so a new
// version runs the uninstallers of the older ones before it starts its engine.
#include <thread>

#include "renovo/cmd/agent/agent.h"
#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/upgrader/upgrader.h"

namespace renovo::agent {
namespace {

// Holds the original `CommonPath` while it carries the "__" mark, so that a run cut off in
// the middle can be undone at the next start.
constexpr std::string_view kCommonPathBackup = "CommonPathBeforeUpgrade";

}  // namespace

// With CommonPath at "/a__" and a backup of "/a", this writes "/a" back. When no backup can be
// read, CommonPath is left alone.
void RestoreCommonPath(const registry::Store& db) {
  auto original = db.GetCommonValue(kCommonPathBackup);
  if (!original.ok()) return;
  // On failure the backup is kept, so the next start can try again; it is cleared only after the
  // original value has been written.
  if (auto err = db.SetCommonValue("CommonPath", *original); !err.ok()) {
    log::Warnf("failed to reset common path to original value during upgrade of Update Agent: %s", err);
    return;
  }
  log::Infof("Restored common path after an interrupted removal of a previous version");
  (void)db.SetCommonValue(kCommonPathBackup, "");
}

// Goes through all registered applications and carries on after a failure, so one stuck version
// does not keep the others from being removed. failure is overwritten each time, so the returned
// error describes the last one.
errors::Error UninstallPreviousVersions(const registry::Store& db, installer::InstallerExec& runner,
                                        cloud::MetricsLogger& metrics, const std::string& track,
                                        std::chrono::milliseconds pause) {
  auto apps = db.ListApplications();
  if (!apps.ok()) return apps.error();
  errors::Error failure;
  for (const auto& entry : *apps) {
    // The running agent has the same group and app id as the older versions, so without this test
    // it would uninstall itself.
    if (entry == kInstallationID) continue;
    // An entry without an app id or group name cannot be recognised as an agent, so it is skipped
    // without counting as a failure.
    auto appID = db.GetValue(entry, "AppId");
    if (!appID.ok()) {
      log::Infof("Could not get app id: %s", appID.error());
      continue;
    }
    auto group = db.GetValue(entry, "GroupName");
    if (!group.ok()) {
      log::Infof("Could not get group name: %s", group.error());
      continue;
    }
    if (*group + "/" + *appID != kAgentGroupAppID) continue;
    // From here on the entry is known to be an older agent, so a missing value that the removal
    // needs counts as a failure. Name and Version may be missing.
    auto previousID = db.GetValue(entry, "InstallationId");
    if (!previousID.ok()) {
      log::Errorf("Failed to get previous installation id: %s", previousID.error());
      failure = previousID.error();
      continue;
    }
    std::string name;
    if (auto n = db.GetValue(entry, "Name"); n.ok()) {
      name = *n;
    } else {
      log::Infof("Failed to get name %s continue anyway", n.error());
    }
    log::Infof("Found previous version: name: %s, installaion id: %s", name, *previousID);
    std::string command;
    // A command found here is run later as it is. If there is none, the MSI uninstall key must
    // exist, and command stays empty to select UninstallMSI below.
    auto inno = db.GetUninstallCommand(*previousID);
    if (inno.ok()) {
      command = *inno;
    } else {
      log::Errorf("Failed to find inno uninstall command: %s, %s, err: %s", *previousID, entry, inno.error());
      auto msi = db.DoesUninstallKeyExist(*previousID, name);
      if (!msi.ok() || !*msi) {
        log::Infof("Failed to check msi uninstall key: %s, %s, err: %s", *previousID, entry,
                   msi.ok() ? errors::Error() : msi.error());
        failure = errors::New("failed to find a way to uninstall the application");
        continue;
      }
    }
    std::string oldVersion;
    if (auto v = db.GetValue(entry, "Version"); v.ok()) {
      oldVersion = *v;
    } else {
      log::Infof("Failed to get old version for %s, err: %s", entry, v.error());
    }
    auto commonPath = db.GetCommonValue("CommonPath");
    if (!commonPath.ok()) {
      log::Infof("Failed to get common path, err: %s", commonPath.error());
      failure = commonPath.error();
      continue;
    }
    // The backup is written before the mark. A run cut off between the two leaves an unmarked path
    // and an equal backup, which is harmless to restore; the other way round, the original could
    // be lost.
    errors::Error markErr = db.SetCommonValue(kCommonPathBackup, *commonPath);
    if (markErr.ok()) markErr = db.SetCommonValue("CommonPath", *commonPath + "__");
    if (!markErr.ok()) {
      log::Infof("Failed to set common path, err: %s", markErr);
      failure = markErr;
      continue;
    }
    // Waits once for each version, after the mark is in place. The clock starts after this, so the
    // pause is not part of the reported duration.
    std::this_thread::sleep_for(pause);
    log::Infof("Uninstalling previous version: %s, %s", name, *previousID);
    const auto start = std::chrono::steady_clock::now();
    installer::RunResult run =
        command.empty() ? runner.UninstallMSI(name, *previousID) : upgrader::RunUninstallCommand(command);
    // The path is put back before the uninstaller's result is looked at, so that a failed run does
    // not leave the mark behind. If this write fails, the backup is not cleared.
    if (auto err = db.SetCommonValue("CommonPath", *commonPath); !err.ok()) {
      log::Warnf("failed to reset common path to original value during upgrade of Update Agent: %s", err);
    } else {
      (void)db.SetCommonValue(kCommonPathBackup, "");
    }
    if (!run.err.ok()) {
      metrics.Count(cloud::Metric::UninstallFailure, kProductName, kAgentGroupAppID, oldVersion, "windows",
                    "amd64", track, cloud::GetErrorType(run.err));
      log::Errorf("Failed to uninstall previous version: %s, output: %s", run.err, run.log);
      failure = errors::Errorf("failed to uninstall previous version: %w, output: %s", run.err, run.log);
      continue;
    }
    metrics.Count(cloud::Metric::UninstallSuccess, kProductName, kAgentGroupAppID, oldVersion, "windows",
                  "amd64", track, cloud::ErrorType::NoErrorType);
    // The duration is reported only for successful runs; a failed one is counted with its error
    // type instead.
    metrics.Value(cloud::Metric::UninstallDuration,
                  cloud::DurationSeconds(std::chrono::steady_clock::now() - start), kProductName,
                  kAgentGroupAppID, oldVersion, "windows", "amd64", track);
    log::Infof("Uninstalled previous version: %s, installation id: %s", name, *previousID);
  }
  // Any recorded failure makes the whole call fail, even when other versions were removed, and
  // RunEngine then returns without building the engine.
  if (!failure.ok()) return errors::Errorf("failed to uninstall previous versions: %w", failure);
  return {};
}

}  // namespace renovo::agent
