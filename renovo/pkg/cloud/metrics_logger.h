// Telemetry metrics of the update agent: one metric per event (download, install,
// uninstall, heartbeat), sent through the telemetry client with the agent's identity.
//
// Uses: the telemetry client; the registry store through a GetCommonValue function.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/cloud/telemetry.h"
#include "renovo/pkg/errors/errors.h"

namespace renovo::cloud {

enum class Metric : int {
  InstallStarted = 0,
  InstallSuccess = 1,
  UninstallSuccess = 2,
  InstallFailure = 3,
  UninstallFailure = 4,
  DownloadSuccess = 5,
  DownloadFailure = 6,
  InstallDuration = 7,
  UninstallDuration = 8,
  DownloadDuration = 9,
  Heartbeat = 10,
  UnusedUninstall = 11,
};

// The metric's name on the wire ("InstallStarted", ...).
std::string_view String(Metric metric);

// Seconds with a fraction, as durations are sent.
double DurationSeconds(std::chrono::nanoseconds d);

// Reads one value of `Update Agent Common` (the registry store's GetCommonValue).
using GetCommonValueFunc = std::function<errors::Result<std::string>(std::string_view name)>;

class MetricsLogger {
 public:
  virtual ~MetricsLogger() = default;
  // One metric with value 1 and the error kind ("NoError" for successes).
  virtual void Count(Metric metric, std::string_view name, std::string_view groupAppID,
                     std::string_view version, std::string_view os, std::string_view arch,
                     std::string_view track, ErrorType errType) = 0;
  virtual void Value(Metric metric, double value, std::string_view name, std::string_view groupAppID,
                     std::string_view version, std::string_view os, std::string_view arch,
                     std::string_view track) = 0;
  virtual void Heartbeat(std::string_view track) = 0;
  virtual void UnusedUninstall(std::string_view track) = 0;
  virtual void Flush() = 0;
};

// Sends nothing and reads nothing: used when no telemetry key is configured.
class NopMetricsLogger : public MetricsLogger {
 public:
  void Count(Metric, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
             std::string_view, ErrorType) override {}
  void Value(Metric, double, std::string_view, std::string_view, std::string_view, std::string_view,
             std::string_view, std::string_view) override {}
  void Heartbeat(std::string_view) override {}
  void UnusedUninstall(std::string_view) override {}
  void Flush() override {}
};

// The host name of the computer, or "Unknown hostname".
std::string GetHostname();

class TelemetryMetricsLogger : public MetricsLogger {
 public:
  // The host name is read once here; `AllowPersonalMetrics` is read anew for every item.
  TelemetryMetricsLogger(std::shared_ptr<TelemetryClient> client, std::string version,
                         std::string correlationID, std::string agentID, std::string agentTrack,
                         GetCommonValueFunc db, std::string hostname = GetHostname());

  void Count(Metric metric, std::string_view name, std::string_view groupAppID, std::string_view version,
             std::string_view os, std::string_view arch, std::string_view track, ErrorType errType) override;
  void Value(Metric metric, double value, std::string_view name, std::string_view groupAppID,
             std::string_view version, std::string_view os, std::string_view arch,
             std::string_view track) override;
  void Heartbeat(std::string_view track) override;
  void UnusedUninstall(std::string_view track) override;
  void Flush() override;

 private:
  std::map<std::string, std::string> Properties(std::string_view name, std::string_view groupAppID,
                                                std::string_view version, std::string_view os,
                                                std::string_view arch, std::string_view track);
  void AgentEvent(Metric metric, std::string_view track);

  const std::shared_ptr<TelemetryClient> client_;
  const std::string version_;
  const std::string correlationId_;
  const std::string agentId_;
  const std::string agentTrack_;
  const std::string hostname_;
  const GetCommonValueFunc db_;
};

}  // namespace renovo::cloud
