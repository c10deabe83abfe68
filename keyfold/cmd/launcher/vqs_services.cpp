/*
 * Fits the server's API client to the interfaces the launcher works with. Each factory method
 * first asks vqs for a client and returns its error unchanged if there is none. Otherwise it
 * passes the client to a small adapter, handed out as a shared pointer to the interface, so
 * callers do not depend on vqs types.
 */
#include "keyfold/cmd/launcher/vqs_services.h"

#include "keyfold/internal/vqs/alarm.h"
#include "keyfold/internal/vqs/telemetry.h"

namespace keyfold::launcher {

namespace {

class VqsAlarm : public AlarmApi {
 public:
  explicit VqsAlarm(std::shared_ptr<vqs::DefaultAlarmApi> api) : api_(std::move(api)) {}
  void Send(std::string message) override { api_->Send(std::move(message)); }

 private:
  std::shared_ptr<vqs::DefaultAlarmApi> api_;
};

class VqsTelemetry : public telemetry::TelemetryApi {
 public:
  explicit VqsTelemetry(std::shared_ptr<vqs::DefaultApiCaller> caller) : api_(std::move(caller)) {}
  util::Result<telemetry::ServerTelemetrySettings> GetServerTelemetrySettings() override {
    auto settings = api_.GetServerTelemetrySettings();
    if (!settings.ok()) return settings.error();
    // The values are given by position, so their order must follow that of the fields in
    // telemetry::ServerTelemetrySettings; a new field needs its place here too.
    return telemetry::ServerTelemetrySettings{settings->MayShareAnonymousData, settings->SessionId,
                                              settings->UserId, settings->DeploymentEnvironment};
  }

 private:
  vqs::DefaultTelemetryApi api_;
};

}  // namespace

util::Result<std::shared_ptr<AlarmApi>> DefaultVqsServices::NewAlarmApi(const logging::Logger& log) {
  auto api = vqs::NewAlarmApi(log);
  if (!api.ok()) return api.error();
  return std::shared_ptr<AlarmApi>(std::make_shared<VqsAlarm>(*api));
}

util::Result<std::shared_ptr<telemetry::TelemetryApi>> DefaultVqsServices::NewTelemetryApi(
    const logging::Logger& log) {
  auto caller = vqs::NewApiCaller(log);
  if (!caller.ok()) return caller.error();
  return std::shared_ptr<telemetry::TelemetryApi>(std::make_shared<VqsTelemetry>(*caller));
}

}  // namespace keyfold::launcher
