// The update engine of the update agent.
//
// Applications register under `Deployments`; the engine finds newer installers for them in
// the update repository (at an interval and on `CheckNow`), downloads and checks them
// (`DownloadNow`, `VerifyDownloadNow`), runs them (`UpdateNow`), follows their cron
// `Schedule`s, uninstalls the agent when nothing else is managed, clears download values
// that point to missing files at start, and ends the process when the machine's time zone
// changes so that the service manager starts it again with the new zone. All coordination
// goes through registry values; one engine lock keeps detection, downloads, installs, the
// unused check and the self-uninstall from overlapping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "renovo/pkg/cloud/app_insight_logger.h"
#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/cloud/metrics_logger.h"
#include "renovo/pkg/download/downloader.h"
#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/installer/installer.h"
#include "renovo/pkg/installermeta/installermeta.h"
#include "renovo/pkg/registry/registry.h"
#include "renovo/pkg/registry/watcher.h"
#include "renovo/pkg/signature/verify.h"
#include "renovo/pkg/timezones/timezones.h"
#include "renovo/pkg/upgrader/scheduling.h"
#include "renovo/pkg/upgrader/version_checker.h"

namespace renovo::upgrader {

inline constexpr std::string_view kUpdateAgentGroupAppID = "renovo/UpdateAgent";
// The exit status of the time-zone restart: not 0, so that the service unit, which restarts
// the agent after any failure exit, brings it back with the new zone.
inline constexpr int kTimezoneRestartExitCode = 75;

// Temporary properties of the telemetry log sink.
class InsightsProperties {
 public:
  virtual ~InsightsProperties() = default;
  virtual void ResetTempProperties() = 0;
  virtual void SetTempProperty(const std::string& name, const std::string& value) = 0;
};

// The properties of an AppInsightLogger, or none at all when telemetry is off.
class AppInsightProperties : public InsightsProperties {
 public:
  explicit AppInsightProperties(std::shared_ptr<cloud::AppInsightLogger> sink) : sink_(std::move(sink)) {}
  void ResetTempProperties() override {
    if (sink_) sink_->ResetTempProperties();
  }
  void SetTempProperty(const std::string& name, const std::string& value) override {
    if (sink_) sink_->SetTempProperty(name, value);
  }

 private:
  std::shared_ptr<cloud::AppInsightLogger> sink_;
};

// Everything the engine is built from. The pointers must outlive the engine.
struct UpgraderSettings {
  std::stop_token ctx;
  std::string agentID;
  std::string updateAgentGroupAppID = std::string(kUpdateAgentGroupAppID);
  std::chrono::milliseconds interval = std::chrono::hours(6);
  std::chrono::milliseconds refreshTimezoneInterval = std::chrono::hours(1);
  std::string track;
  std::string os = "windows";
  std::string arch = "amd64";
  std::optional<registry::Registry> db;  // required
  download::DownloadLimiter* downloader = nullptr;
  installermeta::AppMetadataGetter* metadataGetter = nullptr;
  installer::InstallerExec* installer = nullptr;
  cloud::MetricsLogger* metricsLogger = nullptr;
  Scheduler* sched = nullptr;
  timezones::TimeZoneHelper* timeZoneHelper = nullptr;
  InsightsProperties* insightsProp = nullptr;
  std::string agentInstallationID;
  std::chrono::milliseconds unusedLimit = std::chrono::seconds(3600);
  bool secondsSupported = false;
  int allowedAgentRestarts = 10;
  signature::Verifier verifier;

  // The folder the file downloader writes into: only installers below it are run.
  std::string downloadDir;
  // How long the install pass waits for a new agent version to replace this one.
  std::chrono::milliseconds selfUpdateWait = std::chrono::hours(1);
  // The pause before an application without identifiers is looked at again.
  std::chrono::milliseconds missingIdentifiersDelay = std::chrono::milliseconds(500);
  // Ends the process; by default after the log handler has written its queue.
  std::function<void(int)> exitProcess;
  registry::WatchOptions watchOptions;
};

class Upgrader {
 public:
  explicit Upgrader(UpgraderSettings settings);
  // Stops the engine's threads and timers and waits for them.
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // The start-up sequence; returns after starting the engine's threads. Runs once.
  void Start();

  // One detection pass.
  errors::Error DetectUpdates();
  // The check-now request.
  void CheckNotaryConnection();
  // One download pass.
  void DownloadNewVersions();
  // One install pass.
  void InstallNewVersions();
  // The schedule check.
  void CheckScheduling();
  // The unused check; the watcher's variant retries ten times.
  errors::Error CheckUnused();
  void CheckUnusedWithRetry();
  // Clears download values that point to missing files; run at start before any pass.
  void CleanRegistry();
  // The restart budget of `RestartCount` at `now` (UTC).
  bool IsServiceAllowedToRestart(std::chrono::system_clock::time_point now);

  // The schedule callback of one application.
  std::function<void()> GetScheduleTriggeredFunc(const std::string& instID);

  // For tests: whether a countdown to the self-uninstall or an install retry is pending.
  bool UninstallPending();
  bool InstallRetryPending();

 private:
  // A one-shot timer whose thread the engine owns. Stop is harmless after the timer fired.
  class OneShotTimer {
   public:
    // True when the timer had not fired yet.
    bool Stop() {
      std::lock_guard guard(m);
      bool pending = !fired && !stopped;
      stopped = true;
      cv.notify_all();
      return pending;
    }
    bool Pending() {
      std::lock_guard guard(m);
      return !fired && !stopped;
    }

    std::mutex m;
    std::condition_variable cv;
    bool stopped = false, fired = false;
    std::atomic<bool> done{false};
  };

  struct Identifiers {
    std::string groupAppID;
    std::string track;
  };

  errors::Result<Identifiers> GetUpdateIdentifiers(const std::string& installationID,
                                                   const std::string& defaultTrack);
  void RemoveAppWithMissingIndentifiers(const std::string& installationID);
  bool SetDetectedVersion(const std::string& installationID, const std::string& appName,
                          const std::string& version);
  void SetLastErrInReg(const std::string& text, const std::string& installationID,
                       const std::string& version);
  void ResetLastErr(const std::string& installationID, const std::string& version) {
    SetLastErrInReg("", installationID, version);
  }
  void SetTempProperties(const std::string& groupAppID, const std::string& version);
  void ResetTempProperties();

  // Download pass helpers.
  std::tuple<bool, std::string, errors::Error> AlreadyDownloaded(const std::string& installationID,
                                                                 const std::string& version);
  std::string GetDownloadNow(const std::string& installationID);
  std::string GetVerifyDownloadNow(const std::string& installationID);
  void VerifyDownload(const std::string& installationID, const std::string& groupAppID,
                      const std::string& track, const std::string& detectedVersion);
  errors::Error PrepareInstallation(const std::string& installationID, const std::string& fp,
                                    const installermeta::Installer& record);
  void DownloadOne(const std::string& app);

 public:
  // The digest check of a downloaded file: OpenInstallerError or VerifyHashError.
  errors::Error VerifyHash(const std::string& filePath, const std::string& hash);
  void ResetNewVersion(const std::string& installationID, const std::string& appName);
  void ResetFilePath(const std::string& installationID, const std::string& appName);
  void ResetDownloadProgress(const std::string& installationID, const std::string& appName);
  void ResetDownloadState(const std::string& installationID, const std::string& appName);
  void ResetVerifyDownloadNow(const std::string& installationID, const std::string& appName);

 private:
  // Install pass helpers.
  void ScheduleInstallRetry();
  void RemoveScheduledInstallRetry();
  // Returns whether the engine lock was given back meanwhile.
  bool InstallOne(const registry::ApplicationData& app, std::unique_lock<std::mutex>& lock);
  installer::RunResult RunVerifiedInstaller(const registry::ApplicationData& app,
                                            const installermeta::Installer& record, errors::Error& checkErr);

  // True for a path below the download folder, without "." or ".." steps.
  bool IsAgentDownload(const std::string& path) const;
  void UninstallSelf();
  void StartGetUpdatesRoutine();
  void MonitorTimezonesAndRestartAgent();
  std::shared_ptr<OneShotTimer> ArmTimer(std::chrono::milliseconds after, std::function<void()> fn);
  // Waits for `d` or the stop signal; true when stopped.
  bool SleepOrStop(std::chrono::milliseconds d);
  std::string DownloadingNow() const;
  void SetDownloadingNow(const std::string& id);

  // Tells callbacks that run on threads the engine does not own whether the engine still lives.
  struct CallbackGuard {
    std::shared_mutex lock;
    bool alive = true;
  };

  UpgraderSettings s_;
  std::shared_ptr<CallbackGuard> callbackGuard_ = std::make_shared<CallbackGuard>();
  const registry::Registry db_;
  std::stop_source stop_;  // raised by the engine's own end or by the caller's signal
  std::optional<std::stop_callback<std::function<void()>>> forwardStop_;
  std::once_flag once_;
  std::mutex mutex_;  // the engine lock
  mutable std::mutex downloadingLock_;
  std::string downloadingNow_;
  std::shared_ptr<OneShotTimer> scheduledInstallRetry_;
  std::shared_ptr<OneShotTimer> uninstallSelfTimer_;
  std::mutex timersLock_;
  std::vector<std::pair<std::shared_ptr<OneShotTimer>, std::thread>> timerThreads_;
  std::unique_ptr<registry::WatchRoutine> watcher_;
  std::thread detectionThread_;
  std::thread timezoneThread_;
};

// Count of managed applications: entries under `Deployments` whose `AppId` reads.
errors::Result<int> GetNbrOfManagedApps(const registry::Store& db);

// The complete records of all applications, in list order.
errors::Result<std::vector<registry::ApplicationData>> ListApplicationData(const registry::Store& db);

// The repository target name of an application: "%s/amd64/windows/%s".
std::string TargetName(const std::string& groupAppID, const std::string& track);

// Moves the first record after the first position that matches the group/app id and track
// to the front.
template <class Records, class GetGroup, class GetTrack>
void PutAgentFirst(Records& records, const std::string& groupAppID, const std::string& track, GetGroup group,
                   GetTrack trackOf) {
  for (size_t i = 1; i < records.size(); ++i) {
    if (group(records[i]) == groupAppID && trackOf(records[i]) == track) {
      std::swap(records[0], records[i]);
      return;
    }
  }
}

// Open for reading and removal of `relative` below the folder `base` without following any
// link on the way (a link as the last step is removed itself, never its target). They return
// what open and unlink return, with errno set.
int OpenBelow(const std::string& base, const std::string& relative);
int RemoveBelow(const std::string& base, const std::string& relative);

// Runs an uninstaller named by an uninstall entry's command: double quotes removed from both
// ends, the result must be an absolute path to a regular file owned by root (or this
// process's user) that nobody else may write; it runs with the single argument
// "/VERYSILENT" as an argument vector, never through a shell. Returns the output (standard
// output and error together) and the error.
installer::RunResult RunUninstallCommand(const std::string& command);

}  // namespace renovo::upgrader
