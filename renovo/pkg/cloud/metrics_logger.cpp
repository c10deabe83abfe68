/*
 * Turns download, install, uninstall and agent events into metric items and hands them to the
 * shared telemetry client, which queues them and sends them from its own thread. Count and Value
 * describe one application and take their properties from Properties; Heartbeat and
 * UnusedUninstall describe the agent itself and go through AgentEvent, which never reads the
 * store. The fields are const after construction, so the methods here take no lock of their own.
 */
#include "renovo/pkg/cloud/metrics_logger.h"

#include <unistd.h>

namespace renovo::cloud {

std::string_view String(Metric metric) {
  switch (metric) {
    case Metric::InstallStarted:
      return "InstallStarted";
    case Metric::InstallSuccess:
      return "InstallSuccess";
    case Metric::UninstallSuccess:
      return "UninstallSuccess";
    case Metric::InstallFailure:
      return "InstallFailure";
    case Metric::UninstallFailure:
      return "UninstallFailure";
    case Metric::DownloadSuccess:
      return "DownloadSuccess";
    case Metric::DownloadFailure:
      return "DownloadFailure";
    case Metric::InstallDuration:
      return "InstallDuration";
    case Metric::UninstallDuration:
      return "UninstallDuration";
    case Metric::DownloadDuration:
      return "DownloadDuration";
    case Metric::Heartbeat:
      return "Heartbeat";
    case Metric::UnusedUninstall:
      return "UnusedUninstall";
  }
  // Only a value outside the enumerators gets here; its metric would be sent with an empty name.
  return "";
}

// Splits off whole seconds and adds the rest as a fraction: 1500 ms gives 1 + 500000000 / 1e9 =
// 1.5. The cast truncates toward zero, so a negative duration also adds up correctly.
double DurationSeconds(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
}

std::string GetHostname() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends even a truncated name.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Unknown hostname";
  return name;
}

TelemetryMetricsLogger::TelemetryMetricsLogger(std::shared_ptr<TelemetryClient> client, std::string version,
                                               std::string correlationID, std::string agentID,
                                               std::string agentTrack, GetCommonValueFunc db,
                                               std::string hostname)
    : client_(std::move(client)),
      version_(std::move(version)),
      correlationId_(std::move(correlationID)),
      agentId_(std::move(agentID)),
      agentTrack_(std::move(agentTrack)),
      hostname_(std::move(hostname)),
      db_(std::move(db)) {}

std::map<std::string, std::string> TelemetryMetricsLogger::Properties(
    std::string_view name, std::string_view groupAppID, std::string_view version, std::string_view os,
    std::string_view arch, std::string_view track) {
  std::map<std::string, std::string> p{
      {"appName", std::string(name)},    {"groupAppID", std::string(groupAppID)},
      {"agentVersion", version_},        {"appVersion", std::string(version)},
      {"os", std::string(os)},           {"architecture", std::string(arch)},
      {"track", std::string(track)},     {"agentTrack", agentTrack_},
      {"correlationId", correlationId_}, {"agentId", agentId_}};
  // The host name is sent only when the store returns exactly "true". A missing store function, a
  // failed read or any other text leaves it out. The store is asked on each call, so a changed
  // setting applies from the next application metric on.
  auto allowed = db_ ? db_("AllowPersonalMetrics") : errors::Result<std::string>(errors::New("no store"));
  if (allowed.ok() && allowed.value() == "true") p["hostname"] = hostname_;
  return p;
}

void TelemetryMetricsLogger::Count(Metric metric, std::string_view name, std::string_view groupAppID,
                                   std::string_view version, std::string_view os, std::string_view arch,
                                   std::string_view track, ErrorType errType) {
  MetricItem item{std::string(String(metric)), 1, Properties(name, groupAppID, version, os, arch, track)};
  // Added for counts only; metrics from Value carry no errType.
  item.properties["errType"] = std::string(String(errType));
  client_->Track(item);
}

void TelemetryMetricsLogger::Value(Metric metric, double value, std::string_view name,
                                   std::string_view groupAppID, std::string_view version, std::string_view os,
                                   std::string_view arch, std::string_view track) {
  // Name, value and properties are given in the order of MetricItem's fields; the time is left to
  // its default, the moment of this call.
  client_->Track(
      MetricItem{std::string(String(metric)), value, Properties(name, groupAppID, version, os, arch, track)});
}

void TelemetryMetricsLogger::AgentEvent(Metric metric, std::string_view track) {
  // Builds its own short property set, so neither the host name nor the correlation ID is
  // included.
  client_->Track(MetricItem{std::string(String(metric)),
                            1,
                            {{"agentId", agentId_},
                             {"agentVersion", version_},
                             {"track", std::string(track)},
                             {"agentTrack", agentTrack_}}});
}

void TelemetryMetricsLogger::Heartbeat(std::string_view track) {
  AgentEvent(Metric::Heartbeat, track);
}
void TelemetryMetricsLogger::UnusedUninstall(std::string_view track) {
  AgentEvent(Metric::UnusedUninstall, track);
}
void TelemetryMetricsLogger::Flush() {
  // Only requests a send; the client does the work on its thread and this call does not wait for
  // it.
  client_->Flush();
}

}  // namespace renovo::cloud
