// The update agent's environment: production or staging, chosen by the `Env` value of the
// agent's own `Deployments` entry, selects the repository address, the repository's trust
// pins and the telemetry key; the release track comes from the same entry.
//
// Uses: renovo/pkg/errors; the registry store through a GetValue function.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "renovo/pkg/errors/errors.h"

namespace renovo::config {

// Reads one value of an application's `Deployments` entry (the registry store's GetValue).
using GetValueFunc =
    std::function<errors::Result<std::string>(std::string_view installationId, std::string_view valueName)>;

// Telemetry instrumentation keys; an empty key turns telemetry off.
inline constexpr std::string_view kAppInsightInstrumentationProdKey = "7d5b3c91-e2f6-4a0d-b8c3-51e9d6a4f270";
inline constexpr std::string_view kAppInsightInstrumentationStageKey = "0c9e6a27-b4d1-4f83-a5e2-c63b8d1f9e04";

// Repository base addresses; installer downloads lie below their "installers/" path.
inline constexpr std::string_view kRepositoryProdURL = "https://renovo.tarv-dededidazuvade.com/";
inline constexpr std::string_view kRepositoryStageURL = "https://renovo-stage.tarv-dededidazuvade.com/";

// Trust pins: repository name to the ids (SHA-256, lower-case hex) of its pinned root certificates.
using TrustPins = std::map<std::string, std::vector<std::string>>;
const TrustPins& TrustPinningCertProd();
const TrustPins& TrustPinningCertStage();

class Config {
 public:
  Config(GetValueFunc db, std::string installID, std::string defaultEnv, std::string defaultTrack);

  // The `Env` value (cached after the first successful read); {"", false} when unreadable.
  std::pair<std::string, bool> GetEnv();
  // The `Track` value, the same way.
  std::pair<std::string, bool> GetTrack();
  std::string GetEnvOrDefault();
  std::string GetTrackOrDefault();

  // "stage" in any letter case selects staging, anything else production.
  std::string GetAppInsightInstrumentationKey();
  std::string GetInstallersURL();
  TrustPins GetTrustPinningCert();

 private:
  std::pair<std::string, bool> Cached(std::string& cache, std::string_view valueName);
  bool IsStage();

  GetValueFunc db_;
  const std::string installId_;
  const std::string defaultEnv_;
  const std::string defaultTrack_;
  std::mutex mutex_;  // guards the caches
  std::string env_;
  std::string track_;
};

}  // namespace renovo::config
