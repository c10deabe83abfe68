/*
 * Runs an update agent whose passes hand work to each other through registry values. Start makes
 * one round of passes, then sets up a registry watcher, a detection thread and a time-zone thread.
 * The detection loop compares installed versions with fetched metadata and records a newer one as
 * DetectedVersion; the watcher's actions then run the download, install, scheduling, check-now and
 * unused passes. Scheduled jobs join the same path by setting DownloadNow and UpdateNow. mutex_
 * keeps detection, the unused check and self-uninstall apart, while smaller locks cover timers and
 * the current download. The destructor has to close off scheduled jobs and request a stop before
 * it joins any thread.
 */
#include "renovo/pkg/upgrader/upgrader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <shared_mutex>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/prettyprint/prettyprint.h"

// POSIX leaves this declaration to the program; RunUninstallCommand uses it to pass on this
// process's environment.
extern char** environ;

namespace renovo::upgrader {

using std::chrono::milliseconds;

// For group and app "g/a" and track "stable" this gives "g/a/amd64/windows/stable", the form in
// which DetectUpdates asks for metadata.
std::string TargetName(const std::string& groupAppID, const std::string& track) {
  return errors::Sprintf("%s/amd64/windows/%s", groupAppID, track);
}

// db_ is initialised from s_, not from `settings`, which has been moved from by then. This relies
// on s_ being declared before db_ in the class, since members are initialised in declaration
// order.
Upgrader::Upgrader(UpgraderSettings settings) : s_(std::move(settings)), db_(*s_.db) {
  if (!s_.exitProcess) {
    // _Exit runs no destructors and no exit handlers, so other threads may still be running and
    // mutex_ may still be held when it is called. Nothing would flush the log after it, hence the
    // wait first.
    s_.exitProcess = [](int code) {
      log::WaitForLogging();
      std::_Exit(code);
    };
  }
  // Links the caller's stop signal to the engine's own stop source. The threads watch only stop_,
  // so the destructor can end them even when the caller's context was never cancelled.
  forwardStop_.emplace(s_.ctx, std::function<void()>([this] { stop_.request_stop(); }));
}

Upgrader::~Upgrader() {
  {
    // Scheduled jobs hold this lock shared for their whole run, so taking it exclusively waits for
    // a running job and turns away later ones before any member is torn down.
    std::unique_lock guard(callbackGuard_->lock);
    callbackGuard_->alive = false;
  }
  stop_.request_stop();
  watcher_.reset();
  if (detectionThread_.joinable()) detectionThread_.join();
  if (timezoneThread_.joinable()) timezoneThread_.join();
  std::vector<std::pair<std::shared_ptr<OneShotTimer>, std::thread>> threads;
  {
    std::lock_guard guard(mutex_);
    // Both timers are stopped before the joins below; otherwise a join would last until the
    // timer's full delay had passed. mutex_ is released again first because UninstallSelf, running
    // on a timer thread, needs it to finish.
    if (scheduledInstallRetry_) scheduledInstallRetry_->Stop();
    if (uninstallSelfTimer_) uninstallSelfTimer_->Stop();
  }
  // A callback that is still running may arm no further timer (see ArmTimer), so this ends.
  for (;;) {
    {
      // The threads are swapped out and joined without timersLock_, since a callback that calls
      // ArmTimer needs that lock before it can end.
      std::lock_guard guard(timersLock_);
      threads.swap(timerThreads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.second.join();
    threads.clear();
  }
}

// Runs `fn` once on a thread of its own after `after`, unless the timer is stopped sooner. The
// handle is shared between the caller and the thread, so a caller may drop it while the thread
// still uses it. CheckUnused calls this with mutex_ held, so the lock order is mutex_, then
// timersLock_.
std::shared_ptr<Upgrader::OneShotTimer> Upgrader::ArmTimer(milliseconds after, std::function<void()> fn) {
  auto timer = std::make_shared<OneShotTimer>();
  std::lock_guard guard(timersLock_);
  // Tested under the same lock that guards the insertion, so once the destructor has requested the
  // stop and taken the list, no thread can be added to it. The caller still gets a non-null
  // handle, already marked as ended.
  if (stop_.stop_requested()) {
    timer->stopped = true;
    timer->done = true;
    return timer;
  }
  // Threads of timers that ended are joined here, so finished ones do not pile up.
  std::erase_if(timerThreads_, [](auto& entry) {
    // Only a thread that has set `done` is joined, which keeps the join short while timersLock_ is
    // held. It also means that a callback arming a new timer can't join itself, as its own entry
    // isn't done yet.
    if (!entry.first->done) return false;
    entry.second.join();
    return true;
  });
  timerThreads_.emplace_back(timer, [timer, after, fn = std::move(fn)] {
    {
      std::unique_lock lock(timer->m);
      // wait_for returns the predicate's value: false means the time ran out without a stop, and
      // only then does the timer count as fired. Spurious wake-ups just continue the wait.
      if (!timer->cv.wait_for(lock, after, [&] { return timer->stopped; })) timer->fired = true;
    }
    // Runs after timer->m has been released, because a callback may stop its own timer, as
    // UninstallSelf does.
    if (timer->fired) fn();
    timer->done = true;
  });
  return timer;
}

// Waits for `d` or until a stop is requested, and returns true if the engine should end. The
// predicate is constantly false, so only the timeout or the stop token ends the wait; the mutex
// and condition variable are local because nobody notifies them.
bool Upgrader::SleepOrStop(milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto token = stop_.get_token();
  cv.wait_for(lock, token, d, [] { return false; });
  return token.stop_requested();
}

// Has a lock of its own so that a scheduled job can ask without waiting for mutex_, which
// DetectUpdates holds through its whole metadata request.
std::string Upgrader::DownloadingNow() const {
  std::lock_guard guard(downloadingLock_);
  return downloadingNow_;
}

void Upgrader::SetDownloadingNow(const std::string& id) {
  std::lock_guard guard(downloadingLock_);
  downloadingNow_ = id;
}

// Accepts only a path already in normal form below the download folder. With the folder "/dl",
// "/dl/a.exe" passes; "/dl-old/a.exe" fails because the prefix includes the slash, and
// "/dl/../etc/a" fails because it normalises to "/etc/a". The test is on text alone: no link is
// resolved and the file need not exist. An empty folder setting matches nothing.
bool Upgrader::IsAgentDownload(const std::string& path) const {
  if (s_.downloadDir.empty() || path.rfind(s_.downloadDir + "/", 0) != 0) return false;
  return std::filesystem::path(path).lexically_normal().string() == path;
}

bool Upgrader::UninstallPending() {
  std::lock_guard guard(mutex_);
  return uninstallSelfTimer_ && uninstallSelfTimer_->Pending();
}

bool Upgrader::InstallRetryPending() {
  std::lock_guard guard(mutex_);
  return scheduledInstallRetry_ && scheduledInstallRetry_->Pending();
}

// The order matters: CleanRegistry clears entries whose downloaded file is gone before
// InstallNewVersions looks at them. The passes run on each call, but the watcher and detection
// thread are created once. The watcher comes first so that it is there when the detection thread
// begins to write values.
void Upgrader::Start() {
  s_.timeZoneHelper->SetCachedTimezone();
  CleanRegistry();
  CheckScheduling();
  CheckNotaryConnection();
  InstallNewVersions();
  (void)CheckUnused();
  std::call_once(once_, [this] {
    registry::WatchActions actions{[this] { DownloadNewVersions(); }, [this] { InstallNewVersions(); },
                                   [this] { CheckScheduling(); }, [this] { CheckNotaryConnection(); },
                                   [this] { CheckUnusedWithRetry(); }};
    watcher_ = registry::StartWatchRoutine(db_, stop_.get_token(), std::move(actions), s_.watchOptions);
    StartGetUpdatesRoutine();
  });
  MonitorTimezonesAndRestartAgent();
}

// --- detection -------------------------------------------------------------------------

void Upgrader::StartGetUpdatesRoutine() {
  detectionThread_ = std::thread([this] {
    log::RecoverIfPanicAndExitGracefully("getUpdatesRoutine", [this] {
      // A version detected before the start (the agent stopped before its download, or a
      // detection at start before the watcher existed) changes nothing when found again,
      // so it would never reach the watcher: one download pass takes it up now.
      DownloadNewVersions();
      for (;;) {
        // The first detection happens at once and the wait follows it. A failed pass is only
        // logged; the next try comes after the normal interval.
        if (auto err = DetectUpdates(); !err.ok()) log::Warnf("Failed to get updates, err: %s", err);
        if (SleepOrStop(s_.interval)) {
          log::Infof("Context cancelled leaving upgrader");
          return;
        }
        log::Debugf("Checking for new updates");
      }
    });
  });
}

// Builds the "group/app" identifier and picks the track. A missing group or app ID is an error,
// wrapped with %w so that callers can still recognise it with IsNotFound. A missing, unreadable or
// empty track is no error and falls back to `defaultTrack`.
errors::Result<Upgrader::Identifiers> Upgrader::GetUpdateIdentifiers(const std::string& id,
                                                                     const std::string& defaultTrack) {
  auto group = db_.GetValue(id, "GroupName");
  if (!group.ok()) return errors::Errorf("failed to get group name: %w", group.error());
  auto appID = db_.GetValue(id, "AppId");
  if (!appID.ok()) return errors::Errorf("failed to get app id: %w", appID.error());
  std::string track;
  auto trackValue = db_.GetValue(id, "Track");
  if (!trackValue.ok()) {
    log::Infof("Failed to get track for app %s: %s", id, trackValue.error());
  } else {
    track = *trackValue;
  }
  if (track.empty()) {
    track = defaultTrack;
    log::Infof("Using default track: %s", track);
  }
  return Identifiers{errors::Sprintf("%s/%s", *group, *appID), track};
}

// Deletes an entry only if its identifiers are still missing after a delay, which gives an entry
// that is still being written time to become complete. An error other than "not found" keeps the
// entry, since it doesn't prove that the values are absent. DetectUpdates calls this with mutex_
// held.
void Upgrader::RemoveAppWithMissingIndentifiers(const std::string& id) {
  std::this_thread::sleep_for(s_.missingIdentifiersDelay);
  auto ids = GetUpdateIdentifiers(id, s_.track);
  if (ids.ok() || !errors::IsNotFound(ids.error())) return;
  log::Warnf(
      "Removing app from registry since it did not contain update identifiers for installation ID %s: %s", id,
      ids.error());
  if (auto err = db_.DeleteApplicationData(id); !err.ok())
    log::Warnf("Failed to delete app %s from registry, err: %s", id, err);
}

// Tells whether the stored value differed from `version`; an equal value is not written again. A
// missing value counts as empty, so clearing an entry that never had a detected version does
// nothing and returns false.
bool Upgrader::SetDetectedVersion(const std::string& id, const std::string& appName,
                                  const std::string& version) {
  std::string current;
  auto detected = db_.GetValueUpdateConfig(id, "DetectedVersion");
  if (detected.ok()) {
    current = *detected;
  } else if (!errors::IsNotFound(detected.error())) {
    log::Warnf("Failed to get DetectedVersion from registry for %s, err: %s", appName, detected.error());
  }
  if (current == version) return false;
  if (auto err = db_.SetValueUpdateConfig(id, "DetectedVersion", version); !err.ok()) {
    log::Warnf("Failed to set DetectedVersion in registry for %s, err: %s", appName, err);
  }
  return true;
}

void Upgrader::SetLastErrInReg(const std::string& text, const std::string& id, const std::string& version) {
  if (auto err = db_.SetValueUpdateConfig(id, "LastError", text); !err.ok()) {
    log::Warnf("Failed to set lastError in registry to '%s' for app: %s, version: %s, err: %s", text, id,
               version, err);
  }
}

void Upgrader::SetTempProperties(const std::string& groupAppID, const std::string& version) {
  // Log lines still in the queue belong to the previous application, so they are drained before
  // the properties change. ResetTempProperties waits for the same reason.
  log::WaitForLogging();
  if (!s_.insightsProp) return;
  s_.insightsProp->SetTempProperty("groupAppID", groupAppID);
  s_.insightsProp->SetTempProperty("appVersion", version);
}

void Upgrader::ResetTempProperties() {
  log::WaitForLogging();
  if (s_.insightsProp) s_.insightsProp->ResetTempProperties();
}

// Works in two steps: it collects one target per readable installation and fetches metadata for
// them all, then matches each returned record against the installations by group/app and track.
// One installation with unreadable values is skipped and doesn't end the pass. mutex_ is held
// throughout, so callers must not hold it.
errors::Error Upgrader::DetectUpdates() {
  std::lock_guard guard(mutex_);
  s_.metricsLogger->Heartbeat(s_.track);
  auto apps = db_.ListApplications();
  if (!apps.ok()) return errors::Errorf("failed to list apps in detectUpdates: %s", apps.error());
  std::vector<std::string> targets;
  for (const auto& id : *apps) {
    auto ids = GetUpdateIdentifiers(id, s_.track);
    if (!ids.ok()) {
      if (errors::IsNotFound(ids.error())) {
        RemoveAppWithMissingIndentifiers(id);
      } else {
        log::Warnf("Failed to get track and app ID from registry for installation ID %s: %s", id,
                   ids.error());
      }
      continue;
    }
    targets.push_back(TargetName(ids->groupAppID, ids->track));
  }
  auto records = s_.metadataGetter->GetInstallerMetaData(targets);
  // Written before the failure return below, so the registry shows the outcome of the latest
  // request whether it succeeded or failed.
  if (auto err = db_.SetCommonValue("BackendError", records.ok() ? "NoError" : "CommunicationError");
      !err.ok()) {
    log::Warnf("Could not set backendError key in registry, err: %s", err);
  }
  if (!records.ok()) return errors::Errorf("failed to get installer metadata: %s", records.error());

  auto installers = *records;
  PutAgentFirst(
      installers, s_.updateAgentGroupAppID, s_.track, [](const auto& r) { return r.groupAppID; },
      [](const auto& r) { return r.track; });
  errors::Error result;
  for (const auto& record : installers) {
    // The list is read again for each record because applications may have come or gone since the
    // request. A failure leaves the loop with break, not return, so that the temporary log
    // properties are still reset.
    auto current = db_.ListApplications();
    if (!current.ok()) {
      result = errors::Errorf("failed to list apps in detectUpdates: %w", current.error());
      break;
    }
    for (const auto& id : *current) {
      auto ids = GetUpdateIdentifiers(id, s_.track);
      if (!ids.ok()) {
        log::Infof("Failed to get identifiers, err: %s", ids.error());
        continue;
      }
      auto version = db_.GetValue(id, "Version");
      if (!version.ok()) {
        log::Infof("Failed to get current version for app: %s, %s", id, version.error());
        continue;
      }
      SetTempProperties(ids->groupAppID, *version);
      if (record.groupAppID != ids->groupAppID || record.track != ids->track) continue;
      if (IsNewVersion(*version, record.version)) {
        // The error and download state are reset only when the detected version changes. If 1.1
        // was already recorded for an installed 1.0, finding 1.1 again leaves a download in
        // progress or a recorded error alone.
        if (SetDetectedVersion(id, record.name, record.version)) {
          ResetLastErr(id, record.version);
          ResetDownloadState(id, record.name);
          log::Infof("There is a new version for %s, version: %s, old version: %s", record.name,
                     record.version, *version);
        }
      } else {
        log::Debugf("App %s is already up-to-date %s", record.name, *version);
        // Clears a detected version left from before the update was installed, so that scheduled
        // jobs no longer see an update waiting.
        SetDetectedVersion(id, record.name, "");
        ResetDownloadState(id, record.name);
        ResetLastErr(id, *version);
      }
    }
  }
  ResetTempProperties();
  return result;
}

void Upgrader::CheckNotaryConnection() {
  auto apps = db_.ListApplications();
  if (!apps.ok()) {
    log::Errorf("Failed to list applications when checking notary connection: %s", apps.error());
    return;
  }
  bool asked = false;
  for (const auto& id : *apps) {
    auto value = db_.GetValueUpdateConfig(id, "CheckNow");
    if (!value.ok() || *value != "yes") continue;
    // The request is set back before detection runs, so a "yes" written during the pass isn't
    // overwritten by it. Two applications asking together cause a single pass, as DetectUpdates
    // covers all of them anyway.
    if (auto err = db_.SetValueUpdateConfig(id, "CheckNow", "no"); !err.ok()) {
      log::Warnf("Could not set checkNow value back to 'no', err: %s", err);
    }
    asked = true;
  }
  if (asked) (void)DetectUpdates();
}

// --- schedules -------------------------------------------------------------------------

void Upgrader::CheckScheduling() {
  auto apps = db_.ListApplications();
  if (!apps.ok()) {
    log::Errorf("Failed to list applications when checking scheduling: %s", apps.error());
    return;
  }
  for (const auto& id : *apps) {
    std::string expression = db_.GetValueUpdateConfig(id, "Schedule").value_or("");
    // Adds a seconds field when the setting says schedules come without one: "30 2 * * *" becomes
    // "0 30 2 * * *". An empty expression stays empty and is still handed to UpdateSchedule, so
    // that a cleared schedule is reported too.
    if (!expression.empty() && !s_.secondsSupported) expression = "0 " + expression;
    auto [changed, err] = s_.sched->UpdateSchedule(id, expression, GetScheduleTriggeredFunc(id));
    if (!err.ok()) {
      log::Warnf("Error updating schedule for installationID: %s, err: %s", id, err);
      continue;
    }
    if (expression.empty() || !changed) continue;
    auto text = prettyprint::FormatTime(expression);
    if (!text.ok()) {
      log::Debugf("Failed to create pretty printed time from cronExpression: %s", expression);
    } else if (!text->empty()) {
      log::Infof("Next scheduled run for installationID: %s, is at %s", id, *text);
    }
  }
}

// Builds the job for one installation. It installs nothing itself: it sets registry values that
// ask for the download or the install. `guard` is captured apart from `this` because it must be
// readable after the engine has gone, and no member may be touched before `alive` has been
// checked.
std::function<void()> Upgrader::GetScheduleTriggeredFunc(const std::string& instID) {
  // The schedule table outlives the engine; a job that fires after the engine ended does nothing.
  return [this, instID, guard = callbackGuard_] {
    std::shared_lock alive(guard->lock);
    if (!guard->alive) return;
    const std::string newVersion = db_.GetValueUpdateConfig(instID, "NewVersion").value_or("");
    const std::string detected = db_.GetValueUpdateConfig(instID, "DetectedVersion").value_or("");
    if (newVersion.empty() && detected.empty()) {
      log::Infof("No new version available for %s when attempting scheduled update", instID);
      return;
    }
    auto version = db_.GetValue(instID, "Version");
    if (!version.ok()) {
      log::Warnf("Failed to get Version from registry when starting scheduled update: %s, err: %s", instID,
                 version.error());
      return;
    }
    auto updateNowSet = [&] {
      // "always" counts as already set, so a lasting request is not replaced by a single "yes".
      auto updateNow = db_.GetValueUpdateConfig(instID, "UpdateNow");
      return updateNow.ok() && (*updateNow == "yes" || *updateNow == "always");
    };
    auto askInstall = [&] {
      if (updateNowSet()) return;
      if (auto err = db_.SetValueUpdateConfig(instID, "UpdateNow", "yes"); !err.ok()) {
        log::Warnf("Failed to set updateNow to yes when starting scheduled update: %s, err: %s", instID, err);
      }
    };
    // The downloaded version is used only if it is also the latest detected one. With 1.0
    // installed and 1.1 both downloaded and detected, asking for the install is enough; if 1.2 has
    // been detected since, the code goes on to request that download first.
    if (!newVersion.empty() && IsNewVersion(*version, newVersion) && newVersion == detected) {
      askInstall();
      return;
    }
    if (detected.empty() || !IsNewVersion(*version, detected)) {
      log::Infof("App %s is already up-to-date %s when attempting scheduled update", instID, *version);
      return;
    }
    // Skips the request if one is already set or this installation is being downloaded right now,
    // so the same download isn't asked for twice.
    if (GetDownloadNow(instID) == "no" && DownloadingNow() != instID) {
      if (auto err = db_.SetValueUpdateConfig(instID, "DownloadNow", "yes"); !err.ok()) {
        log::Warnf("Failed to set downloadNow to yes when starting scheduled update: %s, err: %s", instID,
                   err);
      }
    }
    askInstall();
  };
}

// --- unused check, self-uninstall, clean-up ----------------------------------------------

errors::Result<int> GetNbrOfManagedApps(const registry::Store& db) {
  auto apps = db.ListApplications();
  if (!apps.ok()) return errors::Errorf("failed to list applications, err: %w", apps.error());
  int count = 0;
  for (const auto& id : *apps) {
    auto appID = db.GetValue(id, "AppId");
    if (appID.ok()) {
      ++count;
    } else if (!errors::IsNotFound(appID.error())) {
      return errors::Errorf("failed to get AppId value, err: %w", appID.error());
    }
  }
  return count;
}

// A count of 0 or 1 arms the uninstall timer and 2 or more cancels it. A timer already pending is
// left as it is, so repeated registry changes do not push the deadline back.
errors::Error Upgrader::CheckUnused() {
  std::lock_guard guard(mutex_);
  auto count = GetNbrOfManagedApps(db_);
  if (!count.ok()) {
    log::Errorf("Failed to get number of managed apps, err: %s", count.error());
    return count.error();
  }
  if (*count <= 1) {
    if (!uninstallSelfTimer_ || !uninstallSelfTimer_->Pending()) {
      uninstallSelfTimer_ = ArmTimer(s_.unusedLimit, [this] { UninstallSelf(); });
    }
  } else if (uninstallSelfTimer_) {
    uninstallSelfTimer_->Stop();
    uninstallSelfTimer_.reset();
  }
  return {};
}

// Tries up to ten times, 100 ms apart, so about a second in all. If the count still can't be read,
// a pending uninstall is cancelled, because the state it was based on can no longer be confirmed.
void Upgrader::CheckUnusedWithRetry() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (CheckUnused().ok()) return;
    std::this_thread::sleep_for(milliseconds(100));
  }
  log::Errorf("Failed to check unused after retry, giving up");
  std::lock_guard guard(mutex_);
  if (uninstallSelfTimer_ && uninstallSelfTimer_->Pending()) {
    uninstallSelfTimer_->Stop();
    uninstallSelfTimer_.reset();
    log::Warnf("Stopped uninstall timer since we failed to check unused");
  }
}

void Upgrader::UninstallSelf() {
  std::lock_guard guard(mutex_);
  // The timer may have fired just before the destructor began, so the stop is checked once mutex_
  // has been obtained.
  if (stop_.stop_requested()) return;
  if (uninstallSelfTimer_) {
    uninstallSelfTimer_->Stop();
    uninstallSelfTimer_.reset();
  }
  // Counts afresh, since an application may have been added after the timer was armed. A failed
  // count aborts the uninstall.
  auto count = GetNbrOfManagedApps(db_);
  if (!count.ok()) {
    log::Errorf("Failed to get number of managed apps when trying to uninstall self, aborting: %s",
                count.error());
    return;
  }
  if (*count > 1) {
    log::Infof("Not uninstalling self since number of managed apps are %d", *count);
    return;
  }
  auto command = db_.GetUninstallCommand(s_.agentInstallationID);
  if (!command.ok()) {
    log::Errorf("Failed to read path to uninstall exe when uninstalling self: %s", command.error());
    return;
  }
  s_.metricsLogger->UnusedUninstall(s_.track);
  // Flushed before the uninstaller starts, as that may end this process before the metric is sent.
  s_.metricsLogger->Flush();
  log::Infof("Uninstalling self due to unused state");
  auto result = RunUninstallCommand(*command);
  if (!result.err.ok()) log::Errorf("Failed to uninstall: %s, output: %s", result.err, result.log);
}

void Upgrader::CleanRegistry() {
  auto apps = db_.ListApplications();
  if (!apps.ok()) {
    log::Warnf("Failed to list applications when cleaning registry");
    return;
  }
  for (const auto& id : *apps) {
    auto newVersion = db_.GetValueUpdateConfig(id, "NewVersion");
    auto filePath = db_.GetValueUpdateConfig(id, "FilePath");
    if (!newVersion.ok() || !filePath.ok() || newVersion->empty() || filePath->empty()) continue;
    struct stat st;
    // Only ENOENT shows that the file is gone. After any other failure, such as a denied access,
    // the entry is kept. errno is read only when stat has failed.
    if (::stat(filePath->c_str(), &st) == 0 || errno != ENOENT) continue;
    if (auto err = db_.SetValueUpdateConfig(id, "NewVersion", ""); !err.ok()) {
      log::Warnf("Failed to unset NewVersion when cleaning up registry on agent startup, err: %s", err);
      return;
    }
    if (auto err = db_.SetValueUpdateConfig(id, "FilePath", ""); !err.ok()) {
      log::Warnf("Failed to unset FilePath when cleaning up registry on agent startup, err: %s", err);
    }
    if (auto err = db_.SetValueUpdateConfig(id, "DownloadProgress", ""); !err.ok()) {
      log::Warnf("Failed to unset DownloadProgress when cleaning up registry on agent startup, err: %s", err);
    }
  }
}

// --- time-zone watch ---------------------------------------------------------------------

void Upgrader::MonitorTimezonesAndRestartAgent() {
  if (timezoneThread_.joinable()) return;  // one watch per engine
  timezoneThread_ = std::thread([this] {
    log::RecoverIfPanicAndExitGracefully("monitorTimezonesAndRestartAgent", [this] {
      for (;;) {
        if (SleepOrStop(s_.refreshTimezoneInterval)) return;
        if (!s_.timeZoneHelper->HasTimezoneChanged()) continue;
        // Asked only after a real zone change, because IsServiceAllowedToRestart also updates the
        // stored restart count.
        if (!IsServiceAllowedToRestart(std::chrono::system_clock::now())) continue;
        // A running pass finishes first; the lock is never given back.
        mutex_.lock();
        log::Infof("Timezone has changed, restarting Update Agent service...");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        s_.exitProcess(kTimezoneRestartExitCode);
        return;
      }
    });
  });
}

// Decides from the stored RestartCount whether another restart is allowed. A missing value is
// passed on as "none yet", while any other read error refuses the restart. The new value must be
// stored before permission is given; if restarts went uncounted, the limit would have no effect.
bool Upgrader::IsServiceAllowedToRestart(std::chrono::system_clock::time_point now) {
  std::optional<std::string> current;
  auto value = db_.GetCommonValue("RestartCount");
  if (value.ok()) {
    current = *value;
  } else if (!errors::IsNotFound(value.error())) {
    log::Warnf("Failed to get RestartCountKey, err: %s", value.error());
    return false;
  }
  auto decision = timezones::EvaluateRestart(current, now, s_.allowedAgentRestarts);
  if (decision.newValue) {
    if (auto err = db_.SetCommonValue("RestartCount", *decision.newValue); !err.ok()) {
      log::Warnf(decision.writeFailure, err);
      return false;
    }
  }
  if (!decision.message.empty()) {
    switch (decision.level) {
      case timezones::LogLevel::kDebug:
        log::Debugf("%s", decision.message);
        break;
      case timezones::LogLevel::kInfo:
        log::Infof("%s", decision.message);
        break;
      case timezones::LogLevel::kWarn:
        log::Warnf("%s", decision.message);
        break;
      case timezones::LogLevel::kError:
        log::Errorf("%s", decision.message);
        break;
    }
  }
  return decision.allow;
}

namespace {

// The folder holding the last step of `relative` below `base`, reached without following any
// link; `last` receives that step. -1 with errno on failure.
int OpenParentBelow(const std::string& base, const std::string& relative, std::string& last) {
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  for (size_t slash; dir >= 0 && (slash = relative.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const int next = ::openat(dir, relative.substr(start, slash - start).c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the value from openat is kept for the caller. The same is done in
    // OpenBelow and RemoveBelow.
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  last = relative.substr(start);
  return dir;
}

}  // namespace

// Opens the file for reading, or returns -1 with errno. O_NOFOLLOW covers the last step, so a link
// in that place fails instead of being followed. The caller owns the descriptor.
int OpenBelow(const std::string& base, const std::string& relative) {
  std::string last;
  const int dir = OpenParentBelow(base, relative, last);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

// unlinkat with no flags removes a file, or a link itself rather than its target; it fails on a
// folder.
int RemoveBelow(const std::string& base, const std::string& relative) {
  std::string last;
  const int dir = OpenParentBelow(base, relative, last);
  if (dir < 0) return -1;
  const int rc = ::unlinkat(dir, last.c_str(), 0);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return rc;
}

// --- uninstaller runs --------------------------------------------------------------------

installer::RunResult RunUninstallCommand(const std::string& command) {
  std::string path = command;
  while (!path.empty() && path.front() == '"') path.erase(0, 1);
  while (!path.empty() && path.back() == '"') path.pop_back();
  if (path.empty() || path[0] != '/')
    return {"", errors::Errorf("uninstall command %q is not an absolute path", path)};
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return {"", errors::Errorf("failed to open uninstaller %s: %w", path, errors::FromErrno(errno))};
  struct stat st;
  bool statOk = ::fstat(fd, &st) == 0;
  ::close(fd);
  // Requires a regular file owned by root or the effective user, with no write permission for
  // group or others: mode 0755 & 022 is 0 and passes, while 0775 & 022 is 020 and is refused.
  if (!statOk || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & 022) != 0) {
    return {"", errors::Errorf(
                    "uninstaller %s is not a file that only its owner, the administrator, may change", path)};
  }
  int pipeFds[2];
  // Both ends are closed on exec; the copies made by adddup2 are not, so the child keeps only its
  // stdout and stderr. The parent closes its write end after the spawn, otherwise read would never
  // report the end of the output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {"", errors::FromErrno(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::string arg = "/VERYSILENT";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    // posix_spawn returns the error number instead of setting errno, so `rc` is what gets
    // converted.
    return {"", errors::Errorf("fork/exec %s: %w", path, errors::FromErrno(rc))};
  }
  std::string output;
  char buf[4096];
  for (;;) {
    // The pipe is drained before waitpid, because a child that fills it would block and never
    // exit. Reading ends once every holder of the write end has closed it; an interrupted read is
    // repeated.
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {output, {}};
  if (WIFEXITED(status)) return {output, errors::Errorf("exit status %d", WEXITSTATUS(status))};
  // Without WUNTRACED, waitpid reports only a child that exited or was killed, so a signal is what
  // remains here: a child killed by signal 9 gives "signal: 9".
  return {output, errors::Errorf("signal: %d", WTERMSIG(status))};
}

}  // namespace renovo::upgrader
