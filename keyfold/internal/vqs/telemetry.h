// The video-management server's telemetry settings, which decide whether and
// where the launcher may send anonymous usage data.
#pragma once

#include "keyfold/internal/vqs/api_caller.h"

#include <memory>
#include <string>

namespace keyfold::vqs {

inline constexpr std::string_view kTelemetryMethodPath = "TelemetryFacade/GetServerTelemetrySettings";
inline constexpr std::chrono::seconds kTelemetryTimeout{30};

struct TelemetrySettings {
  bool MayShareAnonymousData = false;
  std::string SessionId;
  std::string UserId;
  std::string DeploymentEnvironment;
};

// Member names matched without regard to case; missing members stay false
// or empty; a member of another type is a decoding error.
util::Result<TelemetrySettings> DecodeTelemetrySettings(const std::string& body);

class TelemetryApi {
 public:
  virtual ~TelemetryApi() = default;
  virtual util::Result<TelemetrySettings> GetServerTelemetrySettings() = 0;
};

class DefaultTelemetryApi : public TelemetryApi {
 public:
  explicit DefaultTelemetryApi(std::shared_ptr<DefaultApiCaller> caller) : caller_(std::move(caller)) {}
  // Asks the server afresh, within 30 seconds; the body is decoded whatever
  // the status. Failures are logged ("Failed to call <path>", "Failed to
  // decode json. <error>") and returned.
  util::Result<TelemetrySettings> GetServerTelemetrySettings() override;

 private:
  std::shared_ptr<DefaultApiCaller> caller_;
};

}  // namespace keyfold::vqs
