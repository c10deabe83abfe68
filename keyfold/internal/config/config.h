// The identity provider's configuration record: eight sections filled from
// built-in defaults, the YAML file iam.yaml and the environment (readers in
// keyfold/pkg/configuration), plus the values set at run time.
#pragma once

#include "keyfold/pkg/configuration/configuration.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace keyfold::config {

using configuration::Duration;
using namespace std::chrono_literals;

struct ServerConfiguration {
  int Port = 0;
  int MtlsPort = 0;
  std::string ParentApplicationProductName;
  std::string ExternalIP;
  std::string LogMode;
  int64_t MaxContentLength = 0;
  Duration JWTKeysRotationInterval{0};
  Duration RefreshTokenTimeout{0};
  Duration RefreshTokenMaxLifetime{0};
  Duration AccessTokenExpiry{0};
  Duration AuthSessionExpiry{0};
  Duration CodeExchangeExpiry{0};
  int LimitBucketSize = 0;
  double LimitRefillRate = 0;
  configuration::OriginDecoder AccessControlAllowOrigin;
  std::string DataDir;
  std::string TemplateDir;
  std::string Version;
  Duration PublicClientTTL{0};
  std::string OtelCollectorAddress;
  // Where the public TLS and mutual-TLS listeners listen: empty for every
  // IPv4 interface, or one address such as 127.0.0.1.
  std::string ListenAddress;
};

struct EhrConfiguration {
  std::string ClientID;
  std::vector<std::string> IssuerURIs;
};

struct CertificatesConfiguration {
  std::string CAFile;
  std::string ServerCertFile;
  std::string ServerKeyFile;
  std::string ClientCertFile;
  std::string ClientKeyFile;
};

struct AuthenticationConfiguration {
  std::string Provider;  // "local-auth" or "smart-on-fhir"
};

struct LocalAuthConfiguration {
  int LoginAttemptThreshold = 0;
  Duration LoginLockoutBaseDuration{0};
};

struct TokenizerConfiguration {
  Duration JWTKeysRotationInterval{0};
  int Port = 0;
};

struct CloudConfiguration {
  std::string Environment;  // "stage" or "prod"
  std::string JwkUrl;
  Duration MinimumRefreshInterval{0};
  Duration RefreshTimeout{0};
  Duration AcceptableSkew{0};
};

struct Configuration {
  ServerConfiguration Server;
  EhrConfiguration Ehr;
  CertificatesConfiguration Certificates;
  AuthenticationConfiguration Authentication;
  LocalAuthConfiguration LocalAuth;
  TokenizerConfiguration Tokenizer;
  configuration::Features Features;
  CloudConfiguration Cloud;

  // The field table of the record, for the readers and the JSON writer.
  // The pointers refer to this record; do not keep the schema past it.
  configuration::Schema Schema();
};

// NewConfiguration returns the record with its four built-in defaults:
// public-client lifetime 24 h, cloud key-set minimum refresh interval 24 h,
// refresh timeout 5 s and acceptable clock skew 300 s.
Configuration NewConfiguration();

// Whether the video-management server's "CloudStaging" feature toggle is on.
// Replaceable so that tests and the server API client can supply it.
using CloudStagingProbe = bool (*)();

// ApplyDefaults fills what the file and environment left at zero with the
// values in force: access tokens 1 hour, refresh tokens 30 days, codes 15
// minutes, and the working directory as the data directory.
void ApplyDefaults(Configuration& cfg);

// AddRuntimeConfig sets the values decided at run time: TemplateDir (the
// folder of the running program joined with "ui"), Cloud.Environment and
// Cloud.JwkUrl.
void AddRuntimeConfig(Configuration& cfg, CloudStagingProbe cloudStaging = nullptr);

// The cloud authorizer's key-set address for an environment word.
std::string CloudJwkUrl(const std::string& environment);

}  // namespace keyfold::config
