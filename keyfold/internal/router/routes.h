// The three routers of the listeners and the services container: the
// long-lived objects of the packages, kept by type, and the stop functions of
// their background tasks. Start-up (keyfold/cmd/keyfold/wiring.h) fills them.
//
// A package keeps the objects other packages use (the client store, the
// OAuth 2.0 provider, ...) in Services by type:
//   services.Put(std::make_shared<storage::EmbeddedDatabase>(...));
//   auto db = services.Get<storage::EmbeddedDatabase>();  // null when absent
#pragma once

#include "keyfold/internal/config/config.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/rsa_keys/rsa_keys.h"

#include <array>
#include <cstdint>

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace keyfold::router {

// The three routers of the listeners.
struct Routes {
  Router& publicTls;   // every IPv4 interface at Server.Port
  Router& publicMtls;  // every IPv4 interface at Server.MtlsPort, client certificate verified
  Router& localTls;    // 127.0.0.1 at Tokenizer.Port
};

struct Services {
  Services(const config::Configuration& cfg, logging::Logger log, std::string ver)
      : configuration(cfg), logger(std::move(log)), version(std::move(ver)) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const config::Configuration& configuration;
  logging::Logger logger;
  std::string version;

  // Stops a background task at shutdown (tickers of the value-log clean-up,
  // the login-session sweep, the key rotation); run before the servers stop.
  void OnShutdown(std::function<void()> stop) { shutdownHooks_.push_back(std::move(stop)); }
  void RunShutdownHooks() {
    for (auto& stop : shutdownHooks_) stop();
    shutdownHooks_.clear();
  }

  template <class T>
  void Put(std::shared_ptr<T> object) {
    objects_[std::type_index(typeid(T))] = std::move(object);
  }
  template <class T>
  std::shared_ptr<T> Get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::function<void()>> shutdownHooks_;
};

// What start-up makes afresh at every start for the OAuth 2.0 provider:
// services.Get<SigningMaterial>() before the provider is built.
struct SigningMaterial {
  rsa_keys::RSAKey signingKey;             // RSA 2048, the only key of GET /v1/keys
  std::array<uint8_t, 32> globalSecret{};  // the provider's HMAC secret
};

}  // namespace keyfold::router
