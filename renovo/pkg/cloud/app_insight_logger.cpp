#include "renovo/pkg/cloud/app_insight_logger.h"

namespace renovo::cloud {

AppInsightLogger::AppInsightLogger(std::string correlationID, std::string agentID, std::string os,
                                   std::string arch, std::string track, std::string groupAppID,
                                   std::string version, std::shared_ptr<TelemetryClient> client,
                                   logger::LogLevel level)
    : client_(std::move(client)),
      agent_id_(std::move(agentID)),
      level_(level),
      correlation_id_(std::move(correlationID)),
      os_(std::move(os)),
      arch_(std::move(arch)),
      track_(std::move(track)),
      group_app_id_(std::move(groupAppID)),
      version_(std::move(version)) {}

std::optional<TraceItem> AppInsightLogger::Record(const logger::LogEntry& entry) {
  if (entry.Level < level_) return std::nullopt;
  static constexpr SeverityLevel kSeverity[] = {SeverityLevel::Verbose, SeverityLevel::Information,
                                                SeverityLevel::Warning, SeverityLevel::Error};
  TraceItem item;
  item.time = std::chrono::system_clock::now();
  item.severity = kSeverity[static_cast<int>(entry.Level)];
  item.message = entry.Message.size() >= kMaxMsgLength
                     ? entry.Message.substr(entry.Message.size() - (kMaxMsgLength - 1))
                     : entry.Message;
  item.properties = {{"level", std::string(logger::LogLevelName(entry.Level))},
                     {"version", version_},
                     {"os", os_},
                     {"architecture", arch_},
                     {"track", track_},
                     {"groupAppID", group_app_id_},
                     {"correlationId", correlation_id_},
                     {"agentID", agent_id_},
                     {"type", entry.Message.find("[Notary]:") != std::string::npos ? "notary" : "default"}};
  std::lock_guard lock(temp_mu_);
  if (temp_properties_) {
    for (const auto& [name, value] : *temp_properties_) item.properties[name] = value;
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
  std::lock_guard lock(temp_mu_);
  if (temp_properties_) (*temp_properties_)[name] = value;
}

void AppInsightLogger::ResetTempProperties() {
  std::lock_guard lock(temp_mu_);
  temp_properties_.emplace();
}

}  // namespace renovo::cloud
