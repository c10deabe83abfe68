/*
 * Decides for each outgoing URL whether the request goes direct or through a proxy. GetProxy picks
 * one rule from the feature switch and the server's settings, and falls back to the environment
 * rule when those settings cannot be read or used. The environment rule parses the URL, lets
 * loopback and no_proxy hosts go direct, and otherwise returns the proxy variable that belongs to
 * the scheme.
 */
#include "keyfold/internal/proxy/proxy.h"

#include "keyfold/internal/vqs/settings.h"
#include "keyfold/pkg/net/net.h"
#include "keyfold/pkg/util/util.h"

#include <algorithm>
#include <cstdlib>

namespace keyfold::proxy {

util::Result<std::optional<std::string>> Proxy::For(const std::string& url) const {
  if (!Func) return std::optional<std::string>();
  return Func(url);
}

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
};

util::Result<UrlParts> ParseUrl(const std::string& url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0)
    return util::Errorf("invalid URL {}", util::Quote(url));
  UrlParts parts;
  parts.scheme = util::ToLower(url.substr(0, schemeEnd));
  std::string rest = url.substr(schemeEnd + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 host holds colons itself, so its port is looked for only after the bracket:
  // "[::1]:9000" gives "::1" and "9000".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return util::Errorf("invalid URL {}", util::Quote(url));
    parts.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') parts.port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) parts.port = authority.substr(colon + 1);
  }
  if (parts.host.empty()) return util::Errorf("invalid URL {}", util::Quote(url));
  parts.host = util::ToLower(parts.host);
  return parts;
}

std::string Env(const char* lower, const char* upper) {
  // An empty variable counts as unset, so an empty lower-case one still lets the upper-case one
  // apply.
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return {};
}

// no_proxy entries: "*", a host, ".domain" or "domain" (matching its
// subdomains too), each optionally with ":port".
bool Bypassed(const UrlParts& url, const std::string& noProxy) {
  for (auto entry : util::Split(noProxy, ",")) {
    std::string e = util::ToLower(std::string(util::TrimSpace(entry)));
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string port;
    // Only a lone colon separates a port; an IPv6 entry such as "fe80::1" has several and stays
    // whole.
    if (size_t colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) {
      port = e.substr(colon + 1);
      e = e.substr(0, colon);
    }
    if (!port.empty() && port != url.port) continue;
    if (e.front() == '.') e.erase(0, 1);
    // The added dot keeps matches on label borders: the entry "b.example" covers "a.b.example" but
    // not "ab.example".
    if (url.host == e || (url.host.size() > e.size() && url.host.ends_with("." + e))) return true;
  }
  return false;
}

}  // namespace

Rule SystemRule() {
  return [](const std::string& url) -> util::Result<std::optional<std::string>> {
    auto parts = ParseUrl(url);
    if (!parts) return parts.error();
    if (parts->host == "localhost" || net::IsLoopback(parts->host)) return std::optional<std::string>();
    std::string proxy =
        parts->scheme == "https" ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", "HTTP_PROXY");
    if (proxy.empty() || Bypassed(*parts, Env("no_proxy", "NO_PROXY"))) return std::optional<std::string>();
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return std::optional<std::string>(proxy);
  };
}

Proxy Factory::GetProxy() const {
  if (!features.UseVqsProxy) return Proxy{SystemRule()};
  ProxySettings settings;
  if (readProxySettings) {
    auto read = readProxySettings();
    // On a failed read the default type 2 stays, which ends in the system rule.
    if (read) settings = *read;
  }
  if (settings.type == 0) return Proxy{};
  if (settings.type == 1) {
    std::string fixed = "http://" + settings.address;
    auto parsed = ParseUrl(fixed);
    if (!parsed) return Proxy{SystemRule()};
    return Proxy{[fixed](const std::string&) -> util::Result<std::optional<std::string>> {
      return std::optional<std::string>(fixed);
    }};
  }
  return Proxy{SystemRule()};
}

Factory NewFactory(const configuration::Features& features) {
  return Factory{
      features, []() -> util::Result<ProxySettings> {
        auto read = vqs::ReadProxySettings();
        if (!read) return read.error();
        // Capping comes before the narrowing: 4294967296 becomes 2, where a bare cast to int would
        // give 0, the direct type.
        return ProxySettings{static_cast<int>(std::min<uint64_t>(read->ProxyType, 2)), read->ProxyAddress};
      }};
}

}  // namespace keyfold::proxy
