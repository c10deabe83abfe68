// The launcher's link to the video-management server: system alarm entries
// and telemetry settings through the server's local API client.
#pragma once

#include "keyfold/cmd/launcher/launcher.h"

namespace keyfold::launcher {

class DefaultVqsServices : public VqsServices {
 public:
  util::Result<std::shared_ptr<AlarmApi>> NewAlarmApi(const logging::Logger& log) override;
  util::Result<std::shared_ptr<telemetry::TelemetryApi>> NewTelemetryApi(const logging::Logger& log) override;
};

}  // namespace keyfold::launcher
