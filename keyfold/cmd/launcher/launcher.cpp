/*
 * Runs the identity provider's main program as a child, after making sure its database is usable,
 * and ends with that child's result. Run first checks the database and, on failure, empties its
 * folder and tries a backup; then it starts the child, hands it to the interrupt forwarder and
 * reads the feature switches. Telemetry lives on one thread that creates sender_, publishes it
 * under telemetryMutex_ and sends heart-beats until telemetryStop_ is set. When the child ends,
 * Run waits for that set-up, joins the thread and then uses the sender itself for the crash report
 * or the closing call.
 */
#include "keyfold/cmd/launcher/launcher.h"

#include "keyfold/cmd/launcher/system_backup.h"
#include "keyfold/internal/files/files.h"
#include "keyfold/internal/storage/archiver.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/pkg/util/util.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace keyfold::launcher {

namespace fs = std::filesystem;

std::string FormatStartTime(std::chrono::system_clock::time_point time) {
  // Split into whole seconds and a remainder: 1'500'000'000 ns gives second 1 and rest
  // 500'000'000, which becomes ".500000000", is trimmed to ".5" and prints as "1970-01-01
  // 00:00:01.5 +0000 UTC".
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  auto seconds = std::chrono::sys_seconds(std::chrono::seconds(nanos / 1'000'000'000));
  std::string fraction;
  // A whole second gets no fraction at all. With a nonzero rest the trimming loop always meets a
  // digit other than zero before it reaches the point.
  if (long long rest = nanos % 1'000'000'000; rest != 0) {
    fraction = fmt::format(".{:09d}", rest);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{:%Y-%m-%d %H:%M:%S}{} +0000 UTC", seconds, fraction);
}

std::string FormatUptimeHours(std::chrono::system_clock::time_point start,
                              std::chrono::system_clock::time_point now) {
  // The conversion to a floating-point count of hours keeps the fraction, so 5400 seconds become
  // 1.5 and print as "1.50".
  std::chrono::duration<double, std::ratio<3600>> hours = now - start;
  return fmt::format("{:.2f}", hours.count());
}

bool IsStandalone(const char* value) {
  // getenv gives null for an unset variable, which counts as not standalone; a string_view must
  // not be built from null.
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Launcher::Launcher(LauncherOptions options, logging::Logger log, VqsServices& vqs,
                   InterruptForwarder& interrupts)
    : options_(std::move(options)), log_(std::move(log)), vqs_(vqs), interrupts_(interrupts) {
  // Without a data directory the path stays relative, and the child, which gets it as its -conf
  // argument, resolves it against the working directory it inherits.
  configPath_ = options_.dataDir.empty() ? "iam.yaml" : (fs::path(options_.dataDir) / "iam.yaml").string();
}

Launcher::~Launcher() {
  // The telemetry thread uses this object's members, and destroying a std::thread that is still
  // joinable ends the process, so it is joined here if Run has not done so.
  StopTelemetry();
}

util::Status Launcher::CheckDatabaseState() {
  auto started = ChildProcess::Start((fs::path(options_.programDir) / kValidatorProgram).string(),
                                     {"-datapath", options_.dataDir});
  if (!started.ok()) {
    // Without a verdict the database is kept: a missing tool must not cost the clients.
    log_.Warn(started.error().Text());
    return {};
  }
  // Shared, because the interrupt forwarder keeps its own reference to each child it watches.
  std::shared_ptr<ChildProcess> validator = std::move(started).value();
  log_.Info(fmt::format("Started database-validator process with pid '{}'", validator->Pid()));
  interrupts_.Watch(validator);
  auto exitCode = validator->Wait();
  // A failed wait is reported as an error too, so Run treats it like a damaged database and starts
  // the restore.
  if (!exitCode.ok()) return exitCode.error();
  // Exit codes 1 and 2 alone condemn the database. Any other result passes, for example 3, or the
  // -1 of a validator ended by a signal, and the files are then kept.
  if (*exitCode == 1 || *exitCode == 2) return util::Error(validator->StdErr());
  return {};
}

util::Result<configuration::Features> Launcher::GetFeatures() {
  configuration::Features features;
  // The schema refers to the fields of the local features, so the two reads below fill in the
  // object that is returned.
  configuration::Schema schema{{"", "", features.Fields()}};
  if (auto st = configuration::ReadConfigFile(schema, configPath_); !st)
    return util::Errorf("error while parsing configuration: {}", st.error().Text());
  if (auto st = configuration::ReadConfigFromEnv(schema); !st)
    return util::Errorf("error while reading configuration from environment: {}", st.error().Text());
  log_.Info(
      fmt::format("loaded configuration: {{UseVqsProxy:{} UseTelemetry:{} UseAuditLogs:{} UseAlarmLogs:{}}}",
                  features.UseVqsProxy, features.UseTelemetry, features.UseAuditLogs, features.UseAlarmLogs));
  return features;
}

void Launcher::RemoveCorruptedDatabase() {
  log_.Info("Removing the corrupted database");
  const std::string dbPath = storage::GetDbPath(options_.dataDir);
  std::string lastFailure;
  std::error_code ec;
  fs::directory_iterator it(dbPath, ec);
  if (ec) {
    log_.Warn(fmt::format("Error while openning '{}': {}", dbPath, ec.message()));
    lastFailure = ec.message();
  } else {
    std::vector<fs::path> entries;
    // The entries are collected before anything is deleted, since it is unspecified whether a
    // directory iterator notices removals made while it runs. The folder itself stays; its
    // contents go.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) {
      log_.Warn(fmt::format("Error reading the filenames of '{}': {}", dbPath, ec.message()));
      lastFailure = ec.message();
    } else {
      for (const auto& entry : entries) {
        // Each entry has its own error code, so one that cannot be removed does not stop the rest.
        // The summary below names just the last failure.
        std::error_code removeError;
        fs::remove_all(entry, removeError);
        if (removeError) {
          log_.Warn(fmt::format("File '{}'  could not be removed: '{}'", entry.filename().string(),
                                removeError.message()));
          lastFailure = removeError.message();
        }
      }
    }
  }
  if (!lastFailure.empty()) {
    log_.Warn(fmt::format("Failed to remove one or more corrupted database files: {}", lastFailure));
  } else {
    log_.Info("The corrupted datatabase was removed successfully");
  }
}

std::string Launcher::UnpackNewestSystemBackup(const std::string& workFolder) {
  const char* archives = std::getenv("BACKUP_ARCHIVES_PATH");
  const std::string backupFolder = archives != nullptr ? archives : "";
  VqsSystemBackupFileHelper helper(fs_);
  auto name = helper.FindLastVqsBackup(backupFolder, BackupType::System, log_);
  if (!name.ok()) {
    log_.Warn(name.error().Text());
    return "";
  }
  if (auto st = filesystem::Unzip((fs::path(backupFolder) / *name).string(), workFolder, log_); !st) {
    log_.Warn(fmt::format("Failed while trying to extract the contents of '{}' in '{}': {}", *name,
                          workFolder, st.error().Text()));
    return "";
  }
  const std::string databaseFolder = (fs::path(workFolder) / "Components" / "tarv_iam").string();
  auto empty = fs_.IsFolderEmpty(databaseFolder);
  // A folder that cannot be listed and an empty one end the same way; the order of the test keeps
  // the value from being read when there is an error.
  if (!empty.ok() || *empty) {
    log_.Info(fmt::format("The folder '{}' does not contain *.bak file : {}", databaseFolder,
                          empty.ok() ? "" : empty.error().Text()));
    return "";
  }
  return databaseFolder;
}

void Launcher::RestoreDatabaseFromBackup() {
  RemoveCorruptedDatabase();
  // A standalone installation stops with the emptied folder: no backup is looked for and no alarm
  // is sent.
  if (IsStandalone(std::getenv("IS_STANDALONE"))) return;

  bool restored = false;
  if (!fs_.Exists(options_.tempDir)) {
    log_.Warn(fmt::format("The folder '{}' does not exist", options_.tempDir));
  } else if (auto work = filesystem::MakeTempFolder(options_.tempDir, "keyfold-restore"); !work.ok()) {
    log_.Warn(work.error().Text());
  } else {
    const std::string databaseFolder = UnpackNewestSystemBackup(*work);
    if (!databaseFolder.empty()) {
      log_.Info("Restoring the database from a backup");
      if (auto st = storage::RestoreDbBackup(databaseFolder, options_.dataDir, log_); !st) {
        log_.Warn(fmt::format("Restoring the database failed, {}", st.error().Text()));
      } else {
        log_.Info("The database was restored");
        log_.Info("Checking the restored database");
        // Unpacking without an error does not prove the data sound, so the validator runs again on
        // the result. A validator that cannot be started counts as a pass here as well, and the
        // restored copy is kept.
        if (CheckDatabaseState().ok()) {
          log_.Info("The restored database check succeeded");
          restored = true;
        } else {
          log_.Warn(
              "The restored database was corrupted, cleaning up the folder and starting with a new database");
          RemoveCorruptedDatabase();
        }
      }
    }
    // The private working folder never outlives the restore.
    std::error_code ec;
    fs::remove_all(*work, ec);
    if (ec) log_.Warn(fmt::format("failed to cleanup '{}'", *work));
  }
  // Reached on each path except standalone. No temporary folder, no usable archive, a failed
  // restore and a failed second check all leave restored false and announce a new database.
  SendAlarmLog(restored ? kPreviousCopyAlarm : kNewOneAlarm);
}

void Launcher::SendAlarmLog(const std::string& message) {
  // Read afresh here, because during a restore Run has not loaded the features yet.
  auto features = GetFeatures();
  if (!features.ok()) {
    log_.Warn(fmt::format("error while trying to get the features '{}'", features.error().Text()));
    return;
  }
  if (!features->UseAlarmLogs) {
    log_.Info("configured not to send alarm logs");
    return;
  }
  auto api = vqs_.NewAlarmApi(log_);
  if (!api.ok()) {
    log_.Warn(fmt::format("error while creating a new alarm api '{}'", api.error().Text()));
    return;
  }
  log_.Info("Sending alarm log to vqs");
  alarm_ = *api;  // kept, so the post finishes in the background while the launcher goes on
  alarm_->Send(message);
}

void Launcher::StartTelemetry(const configuration::Features& features) {
  // Set before the thread exists, so the thread can read it without a lock.
  startTime_ = std::chrono::system_clock::now();
  // features is captured by value: the caller's object goes out of scope in Run while this thread
  // is still working.
  telemetryThread_ = std::thread([this, features] {
    log_.Info("starting telemetry service...");
    proxy::Proxy chosen = proxy::NewFactory(features).GetProxy();
    std::shared_ptr<telemetry::TelemetrySender> sender;
    util::Status failed;
    if (auto api = vqs_.NewTelemetryApi(log_); !api.ok()) {
      log_.Warn("failed to create telemetry api caller");
      failed = api.error();
    } else if (auto created = telemetry::TelemetrySender::New(kVersion, *api, chosen.Func, log_);
               !created.ok()) {
      log_.Warn("failed to initialize telemetry service");
      failed = created.error();
    } else {
      log_.Info("telemetry service started");
      sender = *created;
    }
    if (!failed.ok()) log_.Warn(fmt::format("could not initialize telemetry {}", failed.error().Text()));
    {
      // The flag is set after a failure too, with a null sender, so Run's wait for the set-up ends
      // either way.
      std::lock_guard lock(telemetryMutex_);
      sender_ = sender;
      telemetrySetUpDone_ = true;
    }
    telemetryChanged_.notify_all();
    if (!sender) return;
    SendHeartBeat();
    std::unique_lock lock(telemetryMutex_);
    while (!telemetryStop_) {
      // True means a stop was requested; false means the whole interval passed and a heart-beat is
      // due. The predicate makes spurious wake-ups harmless.
      if (telemetryChanged_.wait_for(lock, options_.heartBeatInterval, [this] { return telemetryStop_; }))
        break;
      // Sending happens without the lock, so a slow request does not hold up Run or StopTelemetry
      // at the mutex. A stop set meanwhile is seen by the loop condition.
      lock.unlock();
      SendHeartBeat();
      lock.lock();
    }
  });
}

void Launcher::SendHeartBeat() {
  telemetry::Properties properties{
      {"ServiceStartedUtcTime", FormatStartTime(startTime_)},
      {"ServiceUptimeHours", FormatUptimeHours(startTime_, std::chrono::system_clock::now())}};
  log_.Info("sending heartbeat telemetry");
  // No lock is needed: this runs on the telemetry thread, the one that wrote sender_, and after it
  // was found non-null.
  sender_->SendEvent("ComponentHeartbeat", "KeyfoldHeartBeat", properties);
}

void Launcher::StopTelemetry() {
  {
    std::unique_lock lock(telemetryMutex_);
    // Covers telemetry that was never started and the second call, from the destructor, after Run
    // has already joined the thread.
    if (!telemetryThread_.joinable()) return;
    // Changed under the mutex so the thread cannot miss the notification between testing the
    // predicate and going to sleep. The join comes after the lock is released, because the thread
    // needs the mutex to wake up and leave.
    telemetryStop_ = true;
  }
  telemetryChanged_.notify_all();
  telemetryThread_.join();
}

util::Result<std::string> Launcher::ExtractLogs() {
  std::string logsFolder = options_.dataDir.empty() ? "logs" : (fs::path(options_.dataDir) / "logs").string();
  // The log read here belongs to the main program, not to the launcher, since it is the main
  // program's crash that is reported.
  auto lines = files::ReadLinesInReverse((fs::path(logsFolder) / (std::string(kMainRole) + ".log")).string(),
                                         10, 4096);
  if (!lines.ok()) return lines.error();
  // Log lines may hold bytes that are not valid UTF-8, on which dump would throw by default; this
  // handler puts the replacement character in their place.
  return nlohmann::json(*lines).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Launcher::SendTelemetryException(const std::string& exitCode, const std::string& stdErr) {
  log_.Info("Sending telemetry");
  log_.Info(fmt::format("Exit code is {}", exitCode));
  log_.Info(fmt::format("Stderr is {}", stdErr));
  auto logs = ExtractLogs();
  // If the log cannot be read, the error text takes its place and the report still goes out.
  sender_->TrackException(
      "Application crashed",
      {{"ExitCode", exitCode}, {"StdErr", stdErr}, {"Logs", logs.ok() ? *logs : logs.error().Text()}});
  log_.Info("Finished sending telemetry");
  sender_->Close();
}

int Launcher::Run() {
  log_.Info(fmt::format("starting launcher (version: {}).", util::Quote(kVersion)));
  // A failed check does not end the run: whatever the restore achieves, the main program is
  // started afterwards. Both finish before that start, so the folder is not emptied under a
  // running child.
  if (auto st = CheckDatabaseState(); !st) {
    log_.Warn(fmt::format("The database check failed: {}", st.error().Text()));
    RestoreDatabaseFromBackup();
  } else {
    log_.Info("The database check succeeded");
  }

  auto started =
      ChildProcess::Start((fs::path(options_.programDir) / kMainProgram).string(), {"-conf", configPath_});
  if (!started.ok()) {
    log_.Fatal(started.error().Text());
  }
  std::shared_ptr<ChildProcess> child = std::move(started).value();
  // Watched at once, so a stop request reaches the identity provider even while telemetry is being set up.
  interrupts_.Watch(child);

  bool telemetryOn = false;
  if (auto features = GetFeatures(); !features.ok()) {
    log_.Warn(features.error().Text());
  } else if (features->UseTelemetry) {
    telemetryOn = true;
    StartTelemetry(*features);
  }
  log_.Info(fmt::format("Started process with pid '{}'", child->Pid()));

  auto exitCode = child->Wait();
  std::shared_ptr<telemetry::TelemetrySender> sender;
  if (telemetryOn) {
    // A child may crash before the telemetry thread has its sender; waiting for the set-up lets
    // that crash be reported too. The telemetryOn test matters, as without the thread nothing
    // would set the flag and the wait would never end.
    std::unique_lock lock(telemetryMutex_);
    telemetryChanged_.wait(lock, [this] { return telemetrySetUpDone_; });
    sender = sender_;
  }
  // Joined before the sender is used below, so no heart-beat overlaps the crash report or follows
  // Close.
  StopTelemetry();

  if (exitCode.ok() && *exitCode == 0) {
    if (sender) sender->Close();
    log_.Info("Exiting without errors");
    return 0;
  }
  // Covers nonzero exit codes and the -1 of a child ended by a signal, which main returns and the
  // parent process sees as 255.
  if (exitCode.ok()) {
    if (sender) SendTelemetryException(std::to_string(*exitCode), child->StdErr());
    log_.Info(fmt::format("Exiting launcher with exit code {}", *exitCode));
    return *exitCode;
  }
  // Waiting itself failed, so there is no exit code to pass on; the report says so and the
  // launcher ends with 1.
  if (sender) SendTelemetryException("Unavailable", child->StdErr());
  log_.Info(fmt::format("Exiting launcher with error {}", exitCode.error().Text()));
  return 1;
}

}  // namespace keyfold::launcher
