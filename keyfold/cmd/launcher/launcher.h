// The launcher of the identity provider: checks the embedded database with
// the validator, restores it from the newest system backup archive when the
// check fails, starts "TARV Keyfold.main" as its child, forwards the first
// stop signal to it, reports heart-beats and crashes as telemetry when that
// is switched on, and ends with the child's exit code. Both child programs
// are taken from the folder of the launcher's own executable.
#pragma once

#include "keyfold/cmd/launcher/child_process.h"
#include "keyfold/cmd/launcher/interrupts.h"
#include "keyfold/internal/filesystem/filesystem.h"
#include "keyfold/internal/proxy/proxy.h"
#include "keyfold/internal/telemetry/telemetry.h"
#include "keyfold/pkg/configuration/configuration.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace keyfold::launcher {

inline constexpr const char* kVersion = "7.0.0";
inline constexpr const char* kRole = "TARV Keyfold.launcher";
inline constexpr const char* kValidatorProgram = "TARV Keyfold.database-validator";
inline constexpr const char* kMainProgram = "TARV Keyfold.main";
inline constexpr const char* kMainRole = "TARV Keyfold.main";

inline constexpr const char* kPreviousCopyAlarm =
    "TARV Keyfold database was replaced with a previous copy because the current one was corrupted. "
    "Contact support if you are having problems connecting using the web client.";
inline constexpr const char* kNewOneAlarm =
    "TARV Keyfold database was replaced with a new one because it was corrupted. "
    "Contact support if you are having problems connecting using the web client.";

// Posts system alarm entries in the background.
class AlarmApi {
 public:
  virtual ~AlarmApi() = default;
  virtual void Send(std::string message) = 0;
};

// What the launcher needs of the video-management server.
class VqsServices {
 public:
  virtual ~VqsServices() = default;
  virtual util::Result<std::shared_ptr<AlarmApi>> NewAlarmApi(const logging::Logger& log) = 0;
  virtual util::Result<std::shared_ptr<telemetry::TelemetryApi>> NewTelemetryApi(
      const logging::Logger& log) = 0;
};

struct LauncherOptions {
  std::string dataDir;     // IDP_OIDC_DATA_DIR as given, possibly empty
  std::string programDir;  // the folder holding the child programs
  std::string tempDir;     // the system's temporary folder
  std::chrono::seconds heartBeatInterval{86'400};
};

class Launcher {
 public:
  Launcher(LauncherOptions options, logging::Logger log, VqsServices& vqs, InterruptForwarder& interrupts);
  ~Launcher();

  // The whole run; returns the launcher's exit code.
  int Run();

  // Runs the validator; an error (its standard error as text) when the database failed the check.
  util::Status CheckDatabaseState();
  // The feature switches from the top level of the configuration file and the environment.
  util::Result<configuration::Features> GetFeatures();
  // Empties the database folder, then brings back the newest system backup unless standalone.
  void RestoreDatabaseFromBackup();
  void RemoveCorruptedDatabase();
  void SendAlarmLog(const std::string& message);

  const std::string& ConfigPath() const { return configPath_; }

 private:
  void StartTelemetry(const configuration::Features& features);
  void SendHeartBeat();
  void SendTelemetryException(const std::string& exitCode, const std::string& stdErr);
  void StopTelemetry();
  util::Result<std::string> ExtractLogs();
  // The working folder's database files, or "" when the restore cannot go on.
  std::string UnpackNewestSystemBackup(const std::string& workFolder);

  LauncherOptions options_;
  logging::Logger log_;
  VqsServices& vqs_;
  InterruptForwarder& interrupts_;
  std::string configPath_;
  filesystem::FileSystemHelper fs_;
  std::shared_ptr<AlarmApi> alarm_;

  // Telemetry runs on its own thread: set-up, the heart-beat at start and every interval.
  std::chrono::system_clock::time_point startTime_;
  std::thread telemetryThread_;
  std::mutex telemetryMutex_;
  std::condition_variable telemetryChanged_;
  bool telemetrySetUpDone_ = false;
  bool telemetryStop_ = false;
  std::shared_ptr<telemetry::TelemetrySender> sender_;
};

// "2024-05-01 13:45:10.123 +0000 UTC": the start time of the heart-beat, trailing fraction zeros dropped.
std::string FormatStartTime(std::chrono::system_clock::time_point time);
// Hours between the two moments with two decimals.
std::string FormatUptimeHours(std::chrono::system_clock::time_point start,
                              std::chrono::system_clock::time_point now);
// True for the texts a boolean setting accepts as true ("1", "t", "T", "TRUE", "true", "True").
bool IsStandalone(const char* value);

}  // namespace keyfold::launcher
