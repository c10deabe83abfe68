// The provider's HTTP endpoints on the public TLS listener: POST /v1/token,
// POST /v1/introspect, POST /v1/revoke, GET and POST /v1/userinfo,
// GET /.well-known/openid-configuration, GET /v1/keys and
// GET /v1/service-documentation.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "keyfold/internal/auth/account.h"
#include "keyfold/internal/auth/auth.h"
#include "keyfold/internal/config/config.h"
#include "keyfold/internal/oauth2/provider.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/pkg/jwt/jwt.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/net.h"

namespace keyfold::oauth2 {

// The provider's view of a request: method, content type, authorization and
// the decoded form (body for POST, query for GET).
HttpInput InputOf(const net::Request& req);

// A well-formed "host[:port]" (DNS name, IPv4 or bracketed IPv6), or none.
std::optional<std::string> ValidHost(std::string_view host);
// A prefix of plain path segments ("/a/b" or empty), or none.
std::optional<std::string> ValidPrefix(std::string_view prefix);

class TokenHandler {
 public:
  TokenHandler(std::shared_ptr<Provider> provider, logging::Logger log,
               std::shared_ptr<auth::UserInfoer> user, const config::Configuration& conf,
               std::shared_ptr<auth::ClientMapper> mapper)
      : provider(std::move(provider)),
        Log(std::move(log)),
        User(std::move(user)),
        Conf(conf),
        Mapper(std::move(mapper)) {}

  void RegisterRoutes(router::Router& router);
  void Handle(net::Request& req, net::Response& res);

  std::shared_ptr<Provider> provider;
  logging::Logger Log;
  std::shared_ptr<auth::UserInfoer> User;
  const config::Configuration& Conf;
  std::shared_ptr<auth::ClientMapper> Mapper;
};

class IntrospectHandler {
 public:
  IntrospectHandler(std::shared_ptr<Provider> provider, logging::Logger log)
      : provider(std::move(provider)), Log(std::move(log)) {}
  void RegisterRoutes(router::Router& router);
  void Handle(net::Request& req, net::Response& res);

  std::shared_ptr<Provider> provider;
  logging::Logger Log;
};

class RevokeTokenHandler {
 public:
  RevokeTokenHandler(std::shared_ptr<Provider> provider, logging::Logger log)
      : provider(std::move(provider)), Log(std::move(log)) {}
  void RegisterRoutes(router::Router& router);
  void Handle(net::Request& req, net::Response& res);

  std::shared_ptr<Provider> provider;
  logging::Logger Log;
};

class UserInfoHandler {
 public:
  UserInfoHandler(logging::Logger log, std::shared_ptr<Provider> provider)
      : Log(std::move(log)), provider(std::move(provider)) {}
  void RegisterRoutes(router::Router& router);
  void GetUserInfoRoute(net::Request& req, net::Response& res);

  logging::Logger Log;
  std::shared_ptr<Provider> provider;
};

class WellKnownHandler {
 public:
  WellKnownHandler(logging::Logger log, const config::Configuration& conf, std::string version)
      : Log(std::move(log)), Conf(conf), Version(std::move(version)) {}
  void RegisterRoutes(router::Router& router);
  void GetOpenIDConfiguration(net::Request& req, net::Response& res);
  // The discovery document for a request host and prefix (both already valid).
  nlohmann::ordered_json Document(const std::string& host, const std::string& prefix) const;

  logging::Logger Log;
  const config::Configuration& Conf;
  std::string Version;
};

// The mutual-TLS base: the base with its port replaced by `mtlsPort`; a base
// without a port stays as it is.
std::string MtlsBase(const std::string& base, int mtlsPort);

class JWKsHandler {
 public:
  JWKsHandler(logging::Logger log, std::vector<jwt::KeyPtr> keys)
      : Log(std::move(log)), RsaKeys(std::move(keys)) {}
  void RegisterRoutes(router::Router& router);
  void GetJWKsHandler(net::Request& req, net::Response& res);

  logging::Logger Log;
  std::vector<jwt::KeyPtr> RsaKeys;
  std::shared_mutex mutex;
};

// Key id of a signing key: the lower-case hex SHA-256 (64 characters) of its
// public half as a DER SubjectPublicKeyInfo.
util::Result<std::string> GetKid(const jwt::KeyPtr& key);

// The public keys as JSON Web Keys; a key whose id cannot be computed is
// logged and left out.
std::vector<jwt::Jwk> GetJwks(const logging::Logger& log, const std::vector<jwt::KeyPtr>& keys);

// The documentation page: an HTML file whose only placeholder is {{.Host}}.
class ServiceDocumentationHandler {
 public:
  void RegisterRoutes(router::Router& router);
  void GetServiceDocumentationRoute(net::Request& req, net::Response& res);

  std::optional<std::string> page;  // none when the template could not be loaded
};

// Reads "service_documentation.tmpl" from the template folder.
util::Result<ServiceDocumentationHandler> NewServiceDoumentationHandler(const std::string& templateDir);

}  // namespace keyfold::oauth2
