/*
 * Resolves the agent's environment and release track through a supplied read function and keeps
 * the values in memory. Both getters go through Cached, the constructor's defaults step in when a
 * read fails, and IsStage turns the environment into the one decision behind the key, the address
 * and the pins. Once a non-empty value has been read, later changes in the store go unnoticed by
 * that object.
 */
#include "renovo/pkg/config/config.h"

#include <cctype>

namespace renovo::config {

const TrustPins& TrustPinningCertProd() {
  static const TrustPins pins{{"tarv", {"3f9a2c7e1b8d4f60a5c3e9b1d7f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8"}}};
  return pins;
}

const TrustPins& TrustPinningCertStage() {
  static const TrustPins pins{{"tarv", {"b1e4d7a0c3f6b9e2d5a8c1f4b7e0d3a6c9f2b5e8d1a4c7f0b3e6d9a2c5f8b1e4"}}};
  return pins;
}

Config::Config(GetValueFunc db, std::string installID, std::string defaultEnv, std::string defaultTrack)
    : db_(std::move(db)),
      installId_(std::move(installID)),
      defaultEnv_(std::move(defaultEnv)),
      defaultTrack_(std::move(defaultTrack)) {}

std::pair<std::string, bool> Config::Cached(std::string& cache, std::string_view valueName) {
  // Held during the db_ call as well, so the read function must not call back into this object's
  // getters: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  // Empty means "not read yet". A value stored as empty is thus reported as found but read again
  // on the next call.
  if (!cache.empty()) return {cache, true};
  auto value = db_(installId_, valueName);
  if (!value.ok()) return {"", false};
  cache = value.value();
  return {cache, true};
}

std::pair<std::string, bool> Config::GetEnv() {
  return Cached(env_, "Env");
}
std::pair<std::string, bool> Config::GetTrack() {
  return Cached(track_, "Track");
}

std::string Config::GetEnvOrDefault() {
  auto [env, found] = GetEnv();
  return found ? env : defaultEnv_;
}

std::string Config::GetTrackOrDefault() {
  auto [track, found] = GetTrack();
  return found ? track : defaultTrack_;
}

bool Config::IsStage() {
  std::string env = GetEnvOrDefault();
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : env) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return env == "stage";
}

std::string Config::GetAppInsightInstrumentationKey() {
  return std::string(IsStage() ? kAppInsightInstrumentationStageKey : kAppInsightInstrumentationProdKey);
}

std::string Config::GetInstallersURL() {
  return std::string(IsStage() ? kRepositoryStageURL : kRepositoryProdURL);
}

TrustPins Config::GetTrustPinningCert() {
  return IsStage() ? TrustPinningCertStage() : TrustPinningCertProd();
}

}  // namespace renovo::config
