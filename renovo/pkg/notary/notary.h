// Repository client of the update agent: reads installer targets from the
// update repository (The Update Framework in the notary dialect, behind
// registry token authentication). Every call builds its own transport,
// authorisers and metadata client; only the metadata cache in trustDir
// persists between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/notary/transport.h"
#include "renovo/pkg/notary/tuf.h"

namespace renovo::notary {

// The collection that holds every installer.
inline constexpr const char* kCollection = "tarv";

struct Hashes {
  std::string sha256;  // raw digest bytes; empty when the metadata has none
  std::string sha512;
};

struct Custom {
  std::string appID, appName, architecture;
  std::vector<std::string> args;
  std::string downloadURL, fileName, os, track, version;
};

struct Target {
  std::string name;
  Hashes hashes;
  int64_t length = 0;
  Custom custom;
};

struct ClientOptions {
  AgentIDSource agentID;  // the AgentID common value, read for every request
  RetryPolicy retry;
  std::chrono::milliseconds pingTimeout{10000};
  std::chrono::milliseconds connectTimeout{30000};
  // Where "the system's roots" are read from when no root set is given; none:
  // the operating system's trust store.
  std::optional<std::string> systemRootsPem;
};

// caCertPem: the trusted TLS roots as PEM, or none for the system's roots.
errors::Result<std::vector<Target>> GetTargets(const std::vector<std::string>& names,
                                               const std::string& trustDir, const std::string& serverURL,
                                               const TrustPins& certs,
                                               const std::optional<std::string>& caCertPem,
                                               const ClientOptions& options);

// The metadata client over the repository's transport; without a transport
// (the ping answered neither 2xx nor 401) it answers from its cache.
errors::Result<std::unique_ptr<Repository>> CreateRepo(const std::string& serverURL,
                                                       const std::string& trustDir, const TrustPins& certs,
                                                       const std::optional<std::string>& caCertPem,
                                                       const ClientOptions& options);

// Custom data of a target, members matched in any letter case.
errors::Result<Custom> DecodeCustom(const nlohmann::json& custom);

}  // namespace renovo::notary
