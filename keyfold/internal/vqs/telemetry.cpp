/*
 * Fetches the telemetry settings from the video-management server and decodes them.
 * GetServerTelemetrySettings makes the GET through the shared caller and hands the reply body to
 * DecodeTelemetrySettings, which fills a default-initialised struct member by member. A transport
 * or decoding error is logged and returned to the caller.
 */
#include "keyfold/internal/vqs/telemetry.h"

#include <algorithm>
#include <cctype>

namespace keyfold::vqs {
namespace {

// Names of different length compare unequal. The casts matter because std::tolower is undefined
// for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

util::Result<TelemetrySettings> DecodeTelemetrySettings(const std::string& body) {
  // With exceptions switched off, a syntax error comes back as a discarded value.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return util::Error("invalid JSON in the telemetry settings");
  if (!json.is_object()) return util::Error("the telemetry settings are not a JSON object");
  TelemetrySettings settings;
  // Members come in sorted name order, so of two names differing only in case the later one wins:
  // "sessionid" overrides "SessionId". A null leaves the value as it was.
  for (const auto& [name, value] : json.items()) {
    // Stays null for an unknown member, which is then skipped whatever its type.
    std::string* text = nullptr;
    if (SameName(name, "MayShareAnonymousData")) {
      if (value.is_null()) continue;
      if (!value.is_boolean()) return util::Errorf("cannot read {} as a boolean", name);
      settings.MayShareAnonymousData = value.get<bool>();
      continue;
    }
    if (SameName(name, "SessionId")) text = &settings.SessionId;
    if (SameName(name, "UserId")) text = &settings.UserId;
    if (SameName(name, "DeploymentEnvironment")) text = &settings.DeploymentEnvironment;
    if (!text || value.is_null()) continue;
    if (!value.is_string()) return util::Errorf("cannot read {} as a string", name);
    *text = value.get<std::string>();
  }
  return settings;
}

// Needs a non-null caller, which is dereferenced at once.
util::Result<TelemetrySettings> DefaultTelemetryApi::GetServerTelemetrySettings() {
  const auto& log = caller_->Log();
  auto response = caller_->Get(CallContext::WithTimeout(kTelemetryTimeout), kTelemetryMethodPath);
  if (!response) {
    log.Warn(fmt::format("Failed to call {}", kTelemetryMethodPath));
    return response.error();
  }
  auto settings = DecodeTelemetrySettings(response->body);
  if (!settings) log.Warn("Failed to decode json. " + settings.error().Text());
  return settings;
}

}  // namespace keyfold::vqs
