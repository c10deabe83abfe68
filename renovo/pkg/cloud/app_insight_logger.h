// The log sink that sends every log entry as a telemetry trace, with the agent's identity
// as properties and temporary properties that the update engine sets per application.
//
// Uses: the telemetry client and renovo/pkg/log.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "renovo/pkg/cloud/telemetry.h"
#include "renovo/pkg/log/logger.h"

namespace renovo::cloud {

// Messages of this many bytes or more are cut to their last kMaxMsgLength - 1 bytes.
inline constexpr size_t kMaxMsgLength = 5000;

class AppInsightLogger : public logger::Logger {
 public:
  AppInsightLogger(std::string correlationID, std::string agentID, std::string os, std::string arch,
                   std::string track, std::string groupAppID, std::string version,
                   std::shared_ptr<TelemetryClient> client, logger::LogLevel level);

  void Log(const logger::LogEntry& entry) override;
  // Asks the client to send what is pending and stop, without waiting.
  void Close() override;

  // Sets one temporary property; ignored until the first ResetTempProperties.
  void SetTempProperty(const std::string& name, const std::string& value);
  // Replaces the temporary properties by an empty set.
  void ResetTempProperties();

  // The trace record sent for an entry, or nothing when the entry's level is too low.
  std::optional<TraceItem> Record(const logger::LogEntry& entry);

 private:
  const std::shared_ptr<TelemetryClient> client_;
  const std::string agentId_;
  const logger::LogLevel level_;
  const std::string correlationId_, os_, arch_, track_, groupAppId_, version_;
  std::mutex tempMu_;  // the engine sets properties while the log thread sends
  std::optional<std::map<std::string, std::string>> tempProperties_;
};

}  // namespace renovo::cloud
