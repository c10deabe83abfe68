/*
 * Turns log entries into telemetry traces and passes them to a shared client. Log calls Record,
 * which filters by level, maps the severity, trims the message and merges the properties, and then
 * queues the result with Track. The identity fields are const after construction; only the
 * temporary properties change, and tempMu_ guards them.
 */
#include "renovo/pkg/cloud/app_insight_logger.h"

namespace renovo::cloud {

AppInsightLogger::AppInsightLogger(std::string correlationID, std::string agentID, std::string os,
                                   std::string arch, std::string track, std::string groupAppID,
                                   std::string version, std::shared_ptr<TelemetryClient> client,
                                   logger::LogLevel level)
    : client_(std::move(client)),
      agentId_(std::move(agentID)),
      level_(level),
      correlationId_(std::move(correlationID)),
      os_(std::move(os)),
      arch_(std::move(arch)),
      track_(std::move(track)),
      groupAppId_(std::move(groupAppID)),
      version_(std::move(version)) {}

std::optional<TraceItem> AppInsightLogger::Record(const logger::LogEntry& entry) {
  if (entry.level < level_) return std::nullopt;
  // Indexed by the numeric log level, so the order here must follow the order of logger::LogLevel.
  static constexpr SeverityLevel kSeverity[] = {SeverityLevel::Verbose, SeverityLevel::Information,
                                                SeverityLevel::Warning, SeverityLevel::Error};
  TraceItem item;
  item.time = std::chrono::system_clock::now();
  item.severity = kSeverity[static_cast<int>(entry.level)];
  // Keeps the end of the message: 5000 bytes lose the first one, 4999 pass unchanged. The cut
  // counts bytes and may split a UTF-8 character, which the client replaces when it serializes.
  item.message = entry.message.size() >= kMaxMsgLength
                     ? entry.message.substr(entry.message.size() - (kMaxMsgLength - 1))
                     : entry.message;
  // The type is searched in the full message, so a marker that the cut removed still counts.
  item.properties = {{"level", std::string(logger::LogLevelName(entry.level))},
                     {"version", version_},
                     {"os", os_},
                     {"architecture", arch_},
                     {"track", track_},
                     {"groupAppID", groupAppId_},
                     {"correlationId", correlationId_},
                     {"agentID", agentId_},
                     {"type", entry.message.find("[Notary]:") != std::string::npos ? "notary" : "default"}};
  std::lock_guard lock(tempMu_);
  if (tempProperties_) {
    // Assigned last, so a temporary property overrides an identity property of the same name.
    for (const auto& [name, value] : *tempProperties_) item.properties[name] = value;
  }
  return item;
}

void AppInsightLogger::Log(const logger::LogEntry& entry) {
  if (auto item = Record(entry)) client_->Track(*item);
}

void AppInsightLogger::Close() {
  client_->Close();
}

void AppInsightLogger::SetTempProperty(const std::string& name, const std::string& value) {
  std::lock_guard lock(tempMu_);
  if (tempProperties_) (*tempProperties_)[name] = value;
}

void AppInsightLogger::ResetTempProperties() {
  std::lock_guard lock(tempMu_);
  // emplace creates the map on the first call and swaps in an empty one later; from then on
  // SetTempProperty takes effect.
  tempProperties_.emplace();
}

}  // namespace renovo::cloud
