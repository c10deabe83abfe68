#include "keyfold/pkg/configuration/configuration.h"

namespace keyfold::configuration {

std::vector<Field> Features::Fields() {
  return {
      {"UseVqsProxy", "", "USE_VQS_PROXY", &UseVqsProxy},
      {"UseTelemetry", "", "USE_TELEMETRY", &UseTelemetry},
      {"UseAuditLogs", "", "USE_AUDIT_LOGS", &UseAuditLogs},
      {"UseAlarmLogs", "", "USE_ALARM_LOGS", &UseAlarmLogs},
  };
}

Status OriginDecoder::Decode(const std::string&) { return {}; }
Status ReadConfigFile(const Schema&, const std::string&) { return {}; }
Status ReadConfigFromEnv(const Schema&) { return {}; }
Status WriteConfigToFile(const Schema&, const std::string&) { return {}; }
std::string ToJson(const Schema&) { return "{}"; }
std::string ToText(const Schema&) { return "{}"; }

}  // namespace keyfold::configuration
