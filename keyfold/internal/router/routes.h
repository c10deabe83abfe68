// Where the identity provider's packages add their routes and long-lived
// objects. Start-up (keyfold/cmd/keyfold) calls SetUpServices once, after the
// rate limiter is made, and RegisterRoutes once the three routers exist; each
// package adds one line to each function it needs in routes.cpp.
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
  Services(const config::Configuration& cfg, logging::Logger log, std::string ver,
           std::function<void(std::function<void()>)> blocking)
      : configuration(cfg),
        logger(std::move(log)),
        version(std::move(ver)),
        runBlocking(std::move(blocking)) {}

  const config::Configuration& configuration;
  logging::Logger logger;
  std::string version;
  // Runs slow work (account logon, bcrypt, key generation) off the I/O threads.
  std::function<void(std::function<void()>)> runBlocking;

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

// Makes the packages' long-lived objects in start-up order: request
// validator, embedded database, archiver, audit client, token store, signing
// key, OAuth 2.0 provider, client-account mapper. A package that cannot start
// logs a fatal entry (which ends the process).
void SetUpServices(Services& services);

// Registers every package's routes: first the mutual-TLS routes (client
// registration, backup), then the public routes (authorization, token,
// introspection, revocation, discovery, key set, user info, service
// documentation, notices), then the local routes (tokenizer).
void RegisterRoutes(const Routes& routes, Services& services);

}  // namespace keyfold::router
