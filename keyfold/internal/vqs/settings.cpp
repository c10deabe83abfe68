/*
 * Reads the video-management server's configuration from the registry store. Each public reader
 * opens the store, checks that the keys it needs exist, then fetches its values one after another.
 * The readers that return a Result stop at the first failure and pass its error on, while
 * HasFeatureToggle turns failures into false. Nothing is cached between calls.
 */
#include "keyfold/internal/vqs/settings.h"

#include "platform/registry/registry.h"

namespace keyfold::vqs {
namespace {

namespace registry = tarv::platform::registry;

// Carries over just the message, so callers deal with one error type whichever registry call
// failed.
util::Error RegistryError(const registry::Error& error) {
  return util::Error(error.message);
}

util::Result<registry::Registry> OpenStore() {
  auto store = registry::Registry::open();
  if (!store) return RegistryError(store.error());
  return std::move(*store);
}

// Opening a key that is not there fails as the registry reports it.
util::Status OpenKey(const registry::Registry& store, std::string_view key) {
  // Tests presence and keeps no handle; the reads that follow name the full key again. Checking
  // first gives a missing key its own message instead of a failed value read.
  if (store.key_exists(key)) return {};
  return util::Errorf("registry key {} not found", key);
}

util::Result<std::string> ReadString(const registry::Registry& store, std::string_view key,
                                     std::string_view name) {
  auto value = store.get_string(key, name);
  if (!value) return RegistryError(value.error());
  return *value;
}

util::Result<uint64_t> ReadNumber(const registry::Registry& store, std::string_view key,
                                  std::string_view name) {
  auto value = store.get_number(key, name);
  if (!value) return RegistryError(value.error());
  return *value;
}

}  // namespace

// The order of the reads decides which error is reported when several settings are missing: both
// keys first, then the API key, the port base and the certificate path.
util::Result<ApiSettings> ReadApiSettings() {
  auto store = OpenStore();
  if (!store) return store.error();
  if (auto st = OpenKey(*store, kServerKey); !st) return st.error();
  if (auto st = OpenKey(*store, kProtectedKey); !st) return st.error();
  auto apiKey = ReadString(*store, kProtectedKey, "ExternalApiKey");
  if (!apiKey) return apiKey.error();
  auto portBase = ReadNumber(*store, kServerKey, "PortNumberBase");
  if (!portBase) return portBase.error();
  // The API listens four ports above the base: a base of 65531 gives 65535 and is accepted, 65532
  // would give 65536 and is refused.
  if (*portBase + 4 > 65535) return util::Errorf("invalid port number base {}", *portBase);
  auto certificatePath = ReadString(*store, kServerKey, "ExternalApiPublicCertificatePath");
  if (!certificatePath) return certificatePath.error();
  return ApiSettings{std::move(*apiKey), static_cast<int>(*portBase + 4), std::move(*certificatePath)};
}

util::Result<ProxySettings> ReadProxySettings() {
  auto store = OpenStore();
  if (!store) return store.error();
  if (auto st = OpenKey(*store, kServerKey); !st) return st.error();
  auto type = ReadNumber(*store, kServerKey, "ProxyType");
  if (!type) return type.error();
  auto host = ReadString(*store, kServerKey, "ProxyHost");
  if (!host) return host.error();
  auto port = ReadNumber(*store, kServerKey, "ProxyPort");
  if (!port) return port.error();
  // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 8080 becomes "[::1]:8080", while "proxy" becomes "proxy:8080".
  std::string address = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  return ProxySettings{*type, address + ":" + std::to_string(*port)};
}

util::Result<std::string> ReadServerFriendlyName() {
  auto store = OpenStore();
  if (!store) return store.error();
  if (auto st = OpenKey(*store, kServerKey); !st) return st.error();
  return ReadString(*store, kServerKey, "serverFriendlyName");
}

// A store that cannot be opened, a missing key and a missing value all read as off. The comparison
// is case-sensitive, so "True" is off too.
bool HasFeatureToggle(std::string_view name) {
  auto store = OpenStore();
  if (!store || !store->key_exists(kAppContextKey)) return false;
  auto value = store->get_string(kAppContextKey, std::string(kFeatureTogglePrefix) + std::string(name));
  return value && *value == "true";
}

}  // namespace keyfold::vqs
