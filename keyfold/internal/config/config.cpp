/*
 * Describes the configuration record to the generic readers and supplies the values that do not
 * come from them. A record starts in NewConfiguration, is filled through the pointers that Schema
 * hands out, and is then completed by ApplyDefaults and AddRuntimeConfig. The last two belong
 * after the readers: one looks for fields still at zero, the other overwrites its fields whatever
 * they hold.
 */
#include "keyfold/internal/config/config.h"

#include <unistd.h>

#include <filesystem>

namespace keyfold::config {

using configuration::Field;
using configuration::Section;

// Each field entry gives a name, a file key, an environment variable and a pointer to the member
// that receives the value. The pointers are tied to this object, so a copy of the record needs its
// own Schema() call. Names and file keys may repeat between sections: JWTKeysRotationInterval
// appears under both Server and Tokenizer, with a different environment variable and target in
// each. A new setting needs both a struct member and an entry here.
configuration::Schema Configuration::Schema() {
  // These must be references. With plain auto the pointers below would refer to local copies that
  // are gone once the function returns.
  auto& s = Server;
  auto& e = Ehr;
  auto& c = Certificates;
  auto& t = Tokenizer;
  auto& cl = Cloud;
  return {
      Section{
          "Server",
          "idp-oidc",
          {
              {"Port", "", "IDP_OIDC_PORT", &s.Port},
              {"MtlsPort", "", "IDP_OIDC_MTLS_PORT", &s.MtlsPort},
              {"ParentApplicationProductName", "", "PARENT_APP_PRODUCT_NAME",
               &s.ParentApplicationProductName},
              {"ExternalIP", "external-ip", "EXTERNAL_IP", &s.ExternalIP},
              {"LogMode", "log-mode", "IDP_OIDC_LOG_MODE", &s.LogMode},
              {"MaxContentLength", "max-content-length", "IDP_OIDC_MAX_CONTENT_LENGTH", &s.MaxContentLength},
              {"JWTKeysRotationInterval", "jwt-keys-rotation-interval", "IDP_OIDC_JWT_KEYS_ROTATION_INTERVAL",
               &s.JWTKeysRotationInterval},
              {"RefreshTokenTimeout", "refresh-token-timeout", "IDP_OIDC_REFRESH_TOKEN_TIMEOUT",
               &s.RefreshTokenTimeout},
              {"RefreshTokenMaxLifetime", "refresh-token-max-lifetime", "IDP_OIDC_REFRESH_TOKEN_MAX_LIFETIME",
               &s.RefreshTokenMaxLifetime},
              {"AccessTokenExpiry", "access-token-expiry", "IDP_OIDC_ACCESS_TOKEN_EXPIRY",
               &s.AccessTokenExpiry},
              {"AuthSessionExpiry", "auth-session-expiry", "IDP_OIDC_AUTH_SESSION_EXPIRY",
               &s.AuthSessionExpiry},
              {"CodeExchangeExpiry", "code-exchange-expiry", "IDP_OIDC_CODE_EXCHANGE_EXPIRY",
               &s.CodeExchangeExpiry},
              {"LimitBucketSize", "limit-bucket-size", "IDP_OIDC_LIMIT_BUCKET_SIZE", &s.LimitBucketSize},
              {"LimitRefillRate", "limit-refill-rate", "IDP_OIDC_LIMIT_REFILL_RATE", &s.LimitRefillRate},
              {"AccessControlAllowOrigin", "access-control-allow-origin",
               "IDP_OIDC_ACCESS_CONTROL_ALLOW_ORIGIN", &s.AccessControlAllowOrigin},
              {"DataDir", "", "IDP_OIDC_DATA_DIR", &s.DataDir},
              {"TemplateDir", "", "", &s.TemplateDir},
              {"Version", "", "", &s.Version},
              {"PublicClientTTL", "public-client-ttl", "IDP_OIDC_PUBLIC_CLIENT_TTL", &s.PublicClientTTL},
              {"OtelCollectorAddress", "", "OTEL_COLLECTOR_ADDRESS", &s.OtelCollectorAddress},
              {"ListenAddress", "listen-address", "IDP_OIDC_LISTEN_ADDRESS", &s.ListenAddress},
          }},
      Section{"Ehr",
              "smart-on-fhir",
              {
                  {"ClientID", "client-id", "SMART_ON_FHIR_CLIENT_ID", &e.ClientID},
                  {"IssuerURIs", "issuer-allow-list", "SMART_ON_FHIR_ISSUER_ALLOW_LIST", &e.IssuerURIs},
              }},
      Section{"Certificates",
              "certificates",
              {
                  {"CAFile", "ca-cert-file", "CA_CERT_FILE", &c.CAFile},
                  {"ServerCertFile", "server-cert-file", "SERVER_CERT_FILE", &c.ServerCertFile},
                  {"ServerKeyFile", "server-key-file", "SERVER_KEY_FILE", &c.ServerKeyFile},
                  {"ClientCertFile", "client-cert-file", "CLIENT_CERT_FILE", &c.ClientCertFile},
                  {"ClientKeyFile", "client-key-file", "CLIENT_KEY_FILE", &c.ClientKeyFile},
              }},
      Section{"Authentication", "authentication", {{"Provider", "provider", "", &Authentication.Provider}}},
      Section{"LocalAuth",
              "local-auth",
              {
                  {"LoginAttemptThreshold", "login-attempt-threshold", "IDP_OIDC_LOGIN_ATTEMPT_THRESHOLD",
                   &LocalAuth.LoginAttemptThreshold},
                  {"LoginLockoutBaseDuration", "login-base-modifier", "IDP_OIDC_LOGIN_BASE_MODIFIER",
                   &LocalAuth.LoginLockoutBaseDuration},
              }},
      Section{"Tokenizer",
              "tokenizer",
              {
                  {"JWTKeysRotationInterval", "jwt-keys-rotation-interval",
                   "TOKENIZER_JWT_KEYS_ROTATION_INTERVAL", &t.JWTKeysRotationInterval},
                  {"Port", "", "TOKENIZER_PORT", &t.Port},
              }},
      Section{"Features", "features", Features.Fields()},
      Section{"Cloud",
              "cloud",
              {
                  {"Environment", "", "", &cl.Environment},
                  {"JwkUrl", "", "", &cl.JwkUrl},
                  {"MinimumRefreshInterval", "", "", &cl.MinimumRefreshInterval},
                  {"RefreshTimeout", "", "", &cl.RefreshTimeout},
                  {"AcceptableSkew", "acceptable-skew", "", &cl.AcceptableSkew},
              }},
  };
}

// These four values are set before any reader runs, and ApplyDefaults does not touch them. A zero
// that a reader stores in one of them therefore stays zero, unlike the durations handled there.
Configuration NewConfiguration() {
  Configuration cfg;
  cfg.Server.PublicClientTTL = 24h;
  cfg.Cloud.MinimumRefreshInterval = 24h;
  cfg.Cloud.RefreshTimeout = 5s;
  cfg.Cloud.AcceptableSkew = 300s;
  return cfg;
}

void ApplyDefaults(Configuration& cfg) {
  // Zero stands for "not set", so an explicit zero cannot be told apart from a missing value: an
  // AccessTokenExpiry of 0 becomes one hour. Nonzero values are kept, which makes a second call
  // harmless. Durations not listed below, such as RefreshTokenMaxLifetime and AuthSessionExpiry,
  // stay at zero if nothing set them.
  auto orDefault = [](Duration& value, Duration fallback) {
    if (value.count() == 0) value = fallback;
  };
  orDefault(cfg.Server.AccessTokenExpiry, 1h);
  orDefault(cfg.Server.RefreshTokenTimeout, 24h * 30);
  orDefault(cfg.Server.CodeExchangeExpiry, 15min);
  if (cfg.Server.DataDir.empty()) cfg.Server.DataDir = ".";
}

// The word is placed in the host name unchanged, so "stage" and "prod" lead to different hosts.
std::string CloudJwkUrl(const std::string& environment) {
  return "https://authorizer." + environment + ".cloud.tarv.example/jwks";
}

namespace {

// Resolves the link Linux keeps to the running executable, so the result does not depend on the
// working directory: /opt/app/bin/idp gives /opt/app/bin. If the link cannot be read the result is
// ".", and the template folder becomes "./ui", relative to the working directory.
std::string ProgramFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

}  // namespace

// All three fields are assigned unconditionally, so values read for them earlier are lost.
void AddRuntimeConfig(Configuration& cfg, CloudStagingProbe cloudStaging) {
  cfg.Server.TemplateDir = (std::filesystem::path(ProgramFolder()) / "ui").string();
  // The null test comes first because the probe is optional; without one the environment is
  // "prod".
  cfg.Cloud.Environment = (cloudStaging != nullptr && cloudStaging()) ? "stage" : "prod";
  // Built from the word just chosen, so this has to follow the line above.
  cfg.Cloud.JwkUrl = CloudJwkUrl(cfg.Cloud.Environment);
}

}  // namespace keyfold::config
