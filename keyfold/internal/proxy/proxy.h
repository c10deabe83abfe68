// The proxy rule of outgoing requests: the video-management server's proxy
// settings when the feature switch UseVqsProxy says so, otherwise the
// system's rule, which on Linux is the proxy environment (https_proxy,
// http_proxy, no_proxy). Loopback destinations never use a proxy.
#pragma once

#include "keyfold/pkg/configuration/configuration.h"
#include "keyfold/pkg/util/result.h"

#include <functional>
#include <optional>
#include <string>

namespace keyfold::proxy {

// Given an outgoing request's URL: the proxy URL to use, nullopt to go
// direct, or an error.
using Rule = std::function<util::Result<std::optional<std::string>>(const std::string& url)>;

struct Proxy {
  Rule Func;  // absent: every request goes direct

  // The proxy for a URL under this rule.
  util::Result<std::optional<std::string>> For(const std::string& url) const;
};

// The video-management server's proxy settings: type 0 direct, 1 fixed proxy
// at address (host:port), other types the system rule.
struct ProxySettings {
  int type = 2;
  std::string address;
};
using ProxySettingsReader = std::function<util::Result<ProxySettings>()>;

struct Factory {
  const configuration::Features& features;
  ProxySettingsReader readProxySettings;  // may be empty: settings unreadable

  Proxy GetProxy() const;
};

// A factory reading the video-management server's proxy settings from its
// registry values.
Factory NewFactory(const configuration::Features& features);

// The system rule, reading the proxy environment at each call.
Rule SystemRule();

}  // namespace keyfold::proxy
