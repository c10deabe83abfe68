// The video-management server's settings in the registry store: its API
// port, certificate and key, its proxy, its friendly name and the
// development feature toggles. Values are read afresh at every call.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace keyfold::vqs {

// The server key (with the subkey "Protected" holding the API key) and the
// key of the development feature toggles.
inline constexpr std::string_view kServerKey = "HKLM\\SOFTWARE\\Tarv\\TARV Lumestra Server";
inline constexpr std::string_view kProtectedKey = "HKLM\\SOFTWARE\\Tarv\\TARV Lumestra Server\\Protected";
inline constexpr std::string_view kAppContextKey = "HKLM\\SOFTWARE\\Microsoft\\.NETFramework\\AppContext";
inline constexpr std::string_view kFeatureTogglePrefix = "Switch.Tarv.DevelopmentFeatures.";

struct ApiSettings {
  std::string ApiKey;
  int ApiPort = 0;  // PortNumberBase + 4
  std::string CertificatePath;
};

struct ProxySettings {
  uint64_t ProxyType = 0;
  std::string ProxyAddress;  // host:port, an IPv6 host in square brackets
};

// ExternalApiKey, PortNumberBase and ExternalApiPublicCertificatePath; the
// first failure (a missing key or value, or a port base that puts the API
// port outside 1-65535) is returned.
util::Result<ApiSettings> ReadApiSettings();
// ProxyType, ProxyHost and ProxyPort, in that order.
util::Result<ProxySettings> ReadProxySettings();
util::Result<std::string> ReadServerFriendlyName();
// True only when the toggle's value is exactly "true".
bool HasFeatureToggle(std::string_view name);

}  // namespace keyfold::vqs
